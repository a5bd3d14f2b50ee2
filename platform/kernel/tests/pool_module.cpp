// A separately loaded module that allocates pool, as a driver would.
#include <wdm.h>

extern "C" PVOID ModuleAllocate(ULONG tag, SIZE_T size) {
  return ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
}

extern "C" VOID ModuleFree(PVOID p, ULONG tag) { ExFreePoolWithTag(p, tag); }

// A system thread routine built like driver code (no exceptions).
extern "C" VOID ModuleThread(PVOID context) {
  LONG *stage = (LONG *)context;
  InterlockedExchange(stage, 1);
  PsTerminateSystemThread(STATUS_SUCCESS);
  InterlockedExchange(stage, 2);
}
