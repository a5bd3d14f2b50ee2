#!/usr/bin/env bash
# Checks the kernel images of the Windows cross-build:
#   - each imports only from the kernel images allowed for it (table below),
#   - subsystem native, entered at DriverEntry, relocatable and NX,
#   - no static constructors (nothing in a driver image would run them),
#   - a valid image checksum.
# Usage: scripts/check-windows-imports.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${NM:-x86_64-w64-mingw32-nm}
here=$(cd "$(dirname "$0")" && pwd)

# Allowed DLLs per driver. A driver listed here but not built yet is skipped;
# a built driver missing here fails. REQUIRED drivers must be present.
declare -A allowed=(
  [testdrv]="ntoskrnl.exe hal.dll"
  [iodrv]="ntoskrnl.exe hal.dll"
  [linkcheck]="ntoskrnl.exe hal.dll portcls.sys ks.sys usbd.sys"
  [tvq7audio]="ntoskrnl.exe hal.dll portcls.sys ks.sys usbd.sys"
  [tvq7midi]="ntoskrnl.exe hal.dll portcls.sys ks.sys usbd.sys"
)
required=(testdrv linkcheck)

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

[[ -d $build ]] || { echo "no build directory: $build" >&2; exit 2; }
mapfile -t images < <(find "$build" -name '*.sys' -type f | sort)

declare -A seen=()
for image in "${images[@]}"; do
  name=$(basename "$image" .sys)
  seen[$name]=1
  if [[ -z ${allowed[$name]+x} ]]; then
    fail "$name.sys: not in the table of allowed imports in $0"
    continue
  fi
  header=$("$objdump" -p "$image")
  symbols=$("$nm" "$image")

  mapfile -t dlls < <(awk '/DLL Name:/ {print tolower($3)}' <<<"$header" | sort -u)
  echo "$name.sys imports: ${dlls[*]:-(none)}"
  for dll in "${dlls[@]}"; do
    [[ " ${allowed[$name]} " == *" $dll "* ]] || fail "$name.sys: imports from $dll (allowed: ${allowed[$name]})"
  done

  subsystem=$(awk '$1 == "Subsystem" {print $2}' <<<"$header")
  [[ $subsystem == 00000001 ]] || fail "$name.sys: subsystem $subsystem, not native (1)"

  entry_rva=$(awk '$1 == "AddressOfEntryPoint" {print $2}' <<<"$header")
  image_base=$(awk '$1 == "ImageBase" {print $2}' <<<"$header")
  driver_entry=$(awk '$3 == "DriverEntry" {print $1}' <<<"$symbols")
  if [[ -z $driver_entry ]]; then
    fail "$name.sys: no DriverEntry symbol"
  elif (( 16#$image_base + 16#$entry_rva != 16#$driver_entry )); then
    fail "$name.sys: entry point at RVA $entry_rva, DriverEntry at $driver_entry"
  fi

  for flag in DYNAMIC_BASE NX_COMPAT; do
    grep -qw "$flag" <<<"$header" || fail "$name.sys: $flag not set"
  done
  grep -qw DLL <<<"$(awk '/^Characteristics/,/^$/' <<<"$header" | sed 1d)" &&
    fail "$name.sys: marked as a DLL"

  # The linker brackets .ctors with two sentinels (16 bytes); more means a
  # global with a dynamic initialiser.
  ctor=$(awk '$3 == "__CTOR_LIST__" {print $1}' <<<"$symbols")
  dtor=$(awk '$3 == "__DTOR_LIST__" {print $1}' <<<"$symbols")
  if [[ -n $ctor && -n $dtor ]] && (( 16#$dtor - 16#$ctor > 16 )); then
    fail "$name.sys: has static constructors"
  fi
done

# One interpreter for all images; it names each image whose checksum is wrong.
if ((${#images[@]})) && command -v python3 >/dev/null; then
  while read -r bad; do
    [[ -n $bad ]] && fail "$(basename "$bad"): bad image checksum"
  done < <(python3 "$here/../cmake/pe_checksum.py" --verify "${images[@]}" 2>&1 | cut -d: -f1)
fi

for name in "${required[@]}"; do
  [[ -n ${seen[$name]+x} ]] || fail "$name.sys: not built"
done
for name in "${!allowed[@]}"; do
  [[ -n ${seen[$name]+x} ]] || echo "($name.sys not built yet: skipped)"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "kernel images: ${#images[@]} checked"
