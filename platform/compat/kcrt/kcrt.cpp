// The C++ runtime a kernel image needs, for the Windows build: the image links
// no C or C++ runtime (-nostdlib), so what the compiler and the DDK headers
// expect from one is here. The Linux stand-in gets all of this from the host.
#include <ntddk.h>

#include <new>

#include "kcrt_version.h"

namespace {
// Tag of allocations through the global operator new; driver code allocates
// through tvq7_kcrt.h with its own tags, so this one showing up is a finding.
const ULONG kGlobalNewTag = 'wenK';
}  // namespace

// --- global new and delete on pool --------------------------------------------
// Deleting destructors of classes that do not derive from CPoolObject call the
// global delete; blocks may carry any tag, so free them without a tag check.

void *operator new(size_t size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, kGlobalNewTag); }
void *operator new[](size_t size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, kGlobalNewTag); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return ExAllocatePoolWithTag(NonPagedPoolNx, size, kGlobalNewTag);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return ExAllocatePoolWithTag(NonPagedPoolNx, size, kGlobalNewTag);
}

void operator delete(void *p) noexcept {
  if (p) ExFreePool(p);
}
void operator delete[](void *p) noexcept {
  if (p) ExFreePool(p);
}
void operator delete(void *p, size_t) noexcept {
  if (p) ExFreePool(p);
}
void operator delete[](void *p, size_t) noexcept {
  if (p) ExFreePool(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  if (p) ExFreePool(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  if (p) ExFreePool(p);
}

extern "C" {

// --- virtual calls that must never happen ------------------------------------

[[noreturn]] static void FatalCall(ULONG_PTR what) {
  KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, (ULONG_PTR)STATUS_NOT_IMPLEMENTED, what,
               (ULONG_PTR)__builtin_return_address(0), 0);
}

void __cxa_pure_virtual(void) { FatalCall(1); }
void __cxa_deleted_virtual(void) { FatalCall(2); }

// --- static destructors ---------------------------------------------------------
// A kernel image has no exit: nothing would run registered destructors at
// unload, so registration is accepted and dropped. Driver code keeps no
// objects with static storage and non-trivial destructors (and no dynamic
// initialisers: nothing would run them; the import check refuses images that
// have any).
int atexit(void (*)(void)) { return 0; }

// --- the WDK's version helpers (a static library there) -----------------------

static bool RunningVersion(tvq7kcrt::OsVersion *os) {
  RTL_OSVERSIONINFOEXW info;
  RtlZeroMemory(&info, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (!NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)))) return false;
  os->Major = info.dwMajorVersion;
  os->Minor = info.dwMinorVersion;
  os->ServicePackMajor = info.wServicePackMajor;
  os->Build = info.dwBuildNumber;
  return true;
}

BOOLEAN WdmlibRtlIsNtDdiVersionAvailable(ULONG Version) {
  tvq7kcrt::OsVersion os;
  return RunningVersion(&os) && tvq7kcrt::VersionReaches(os, Version);
}

BOOLEAN WdmlibRtlIsServicePackVersionInstalled(ULONG Version) {
  tvq7kcrt::OsVersion os;
  if (!RunningVersion(&os)) return FALSE;
  // The exact release: same major and minor, service pack at least the one named.
  return os.Major == ((Version >> 24) & 0xFF) && os.Minor == ((Version >> 16) & 0xFF) &&
         tvq7kcrt::VersionReaches(os, Version);
}

}  // extern "C"
