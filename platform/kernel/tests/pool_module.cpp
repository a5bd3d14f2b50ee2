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

// Work a driver forgets at unload.
extern "C" VOID ModuleDpc(PKDPC, PVOID context, PVOID, PVOID) {
  volatile LONG *hold = (volatile LONG *)context;  // 1: spin (2 once started) until 0
  if (!hold) return;
  InterlockedCompareExchange((LONG *)hold, 2, 1);
  while (InterlockedCompareExchange((LONG *)hold, 0, 0)) YieldProcessor();
}

extern "C" VOID ModuleArmTimer(PKTIMER timer, PKDPC dpc) {
  KeInitializeTimer(timer);
  KeInitializeDpc(dpc, ModuleDpc, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -10000000;  // 1 s
  KeSetTimer(timer, due, dpc);
}

extern "C" VOID ModuleQueueDpc(PKDPC dpc, volatile LONG *hold) {
  KeInitializeDpc(dpc, ModuleDpc, (PVOID)hold);
  KeSetTargetProcessorDpc(dpc, 1);
  KeInsertQueueDpc(dpc, nullptr, nullptr);
}

extern "C" VOID ModuleWaiter(PVOID context) {
  KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

extern "C" VOID ModuleQueueWork(PWORK_QUEUE_ITEM item, PKEVENT release) {
  ExInitializeWorkItem(item, ModuleWaiter, release);
  ExQueueWorkItem(item, DelayedWorkQueue);
}

extern "C" NTSTATUS ModuleStartThread(PHANDLE handle, PKEVENT release) {
  return PsCreateSystemThread(handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ModuleWaiter, release);
}
