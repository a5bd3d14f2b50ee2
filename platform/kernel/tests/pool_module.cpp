// A separately loaded module that allocates pool, as a driver would.
#include <wdm.h>

extern "C" PVOID ModuleAllocate(ULONG tag, SIZE_T size) {
  return ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
}

extern "C" VOID ModuleFree(PVOID p, ULONG tag) { ExFreePoolWithTag(p, tag); }
