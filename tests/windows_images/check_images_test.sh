#!/usr/bin/env bash
# Feeds scripts/check-windows-imports.sh small kernel images built with
# MinGW-w64, one fault each, and expects it to refuse every one of them (and
# to accept the sound image). Exit 77 (skipped) without the cross compiler.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "no $cxx: skipped"; exit 77; }
command -v python3 >/dev/null || { echo "no python3: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cflags=(-std=c++17 -O2 -fno-exceptions -fno-rtti)
native=(-nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--dynamicbase -Wl,--nxcompat)

# Just enough of the kernel's declarations; the checks look at images only.
prelude='extern "C" __declspec(dllimport) unsigned long DbgPrint(const char *, ...);'
cat >"$work/good.cpp" <<SRC
$prelude
extern "C" long DriverEntry(void *, void *) { DbgPrint("x\n"); return 0; }
extern "C" long Other(void *, void *) { return 0; }
SRC
cat >"$work/crt.cpp" <<SRC
$prelude
extern "C" int puts(const char *);
extern "C" long DriverEntry(void *, void *) { puts("x"); return 0; }
SRC
cat >"$work/ctor.cpp" <<SRC
$prelude
struct S { S() { DbgPrint("constructed\n"); } };
S s;
extern "C" long DriverEntry(void *, void *) { return 0; }
SRC
for src in good crt ctor; do
  "$cxx" "${cflags[@]}" -c "$work/$src.cpp" -o "$work/$src.o" || exit 1
done

# image NAME OBJECT LINK-OPTIONS...
image() {
  local out=$1 obj=$2
  shift 2
  "$cxx" "$work/$obj.o" -o "$out" "$@" -lntoskrnl || return 1
  python3 "$root/cmake/pe_checksum.py" "$out"
}

# case NAME EXPECTED-MESSAGE (empty: must pass); builds the images in a
# directory of its own through the commands on stdin.
failures=0
run_case() {
  local name=$1 expect=$2 dir=$work/$1
  mkdir -p "$dir"
  (cd "$dir" && source /dev/stdin) || { echo "FAIL $name: could not build its images"; failures=$((failures + 1)); return; }
  local output rc
  output=$(bash "$root/scripts/check-windows-imports.sh" "$dir" 2>&1)
  rc=$?
  if [[ -z $expect ]]; then
    if ((rc == 0)); then
      echo "ok   $name"
    else
      echo "FAIL $name: refused a sound image:"
      echo "$output"
      failures=$((failures + 1))
    fi
  elif ((rc == 0)) || [[ $output != *"$expect"* ]]; then
    echo "FAIL $name: expected a refusal naming '$expect', got rc=$rc:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# Adds one to the stored checksum (PE header offset at 0x3C, CheckSum 88 bytes on).
corrupt='import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
o = struct.unpack_from("<I", d, 0x3C)[0] + 88
struct.pack_into("<I", d, o, (struct.unpack_from("<I", d, o)[0] + 1) & 0xFFFFFFFF)
open(sys.argv[1], "wb").write(d)'

# The sound image, linked once; cases copy it under the required names.
image "$work/sound.sys" good "${native[@]}" -Wl,--entry,DriverEntry || exit 1
good="cp '$work/sound.sys' testdrv.sys"
good_lc="cp '$work/sound.sys' linkcheck.sys"

run_case sound "" <<<"$good; $good_lc"
run_case crt_import "imports from msvcrt.dll" \
  <<<"image testdrv.sys crt \"\${native[@]}\" -Wl,--entry,DriverEntry -lmsvcrt; $good_lc"
run_case static_constructor "static constructors" \
  <<<"image testdrv.sys ctor \"\${native[@]}\" -Wl,--entry,DriverEntry; $good_lc"
run_case wrong_entry "entry point" \
  <<<"image testdrv.sys good \"\${native[@]}\" -Wl,--entry,Other; $good_lc"
run_case console_subsystem "not native" \
  <<<"image testdrv.sys good -nostdlib -nostartfiles -Wl,--subsystem,console -Wl,--dynamicbase -Wl,--nxcompat -Wl,--entry,DriverEntry; $good_lc"
run_case not_nx "NX_COMPAT not set" \
  <<<"image testdrv.sys good -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--dynamicbase -Wl,--disable-nxcompat -Wl,--entry,DriverEntry; $good_lc"
run_case dll "marked as a DLL" \
  <<<"image testdrv.sys good \"\${native[@]}\" -shared -Wl,--entry,DriverEntry; $good_lc"
run_case bad_checksum "bad image checksum" <<<"$good; $good_lc; python3 -c '$corrupt' testdrv.sys"
run_case unknown_driver "not in the table" <<<"$good; $good_lc; cp testdrv.sys stray.sys"
run_case missing_required "linkcheck.sys: not built" <<<"$good"

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
