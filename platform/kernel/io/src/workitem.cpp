// I/O work items on the executive worker threads. A queued item holds a
// reference on its device object so the driver stays loaded until it ran.
#include <cstdlib>
#include <cstring>

#include "io_internal.h"

using tvq7sim::ReportViolation;
using tvq7sim::VerifyIrqlAtMost;

// Runs driver callbacks on worker threads, one pending run per work item. Both queueing routines
// go through Queue, which marks the item, stores the callback and hands RunWorkItem to the
// executive queue. The queued flag is the shared state: it is set on queueing, cleared just before
// the callback, and tested before an item is freed.
struct _IO_WORKITEM {
  WORK_QUEUE_ITEM item;
  PVOID ioObject;
  PIO_WORKITEM_ROUTINE routine;
  PIO_WORKITEM_ROUTINE_EX routineEx;
  PVOID context;
  volatile LONG queued;
  bool allocated;
};

namespace {

void RunWorkItem(PVOID parameter) {
  auto *w = static_cast<PIO_WORKITEM>(parameter);
  // Everything is copied out before the flag is cleared, because from then on the item may be
  // queued again with other values, or freed.
  PVOID object = w->ioObject;
  PIO_WORKITEM_ROUTINE routine = w->routine;
  PIO_WORKITEM_ROUTINE_EX routineEx = w->routineEx;
  PVOID context = w->context;
  // Cleared before the call so that the routine may queue or free its own item.
  InterlockedExchange(&w->queued, 0);
  // The routine may free the item; nothing of it is touched afterwards.
  if (routineEx)
    routineEx(object, context, w);
  else
    routine(static_cast<PDEVICE_OBJECT>(object), context);
  ObDereferenceObject(object);
}

void Queue(PIO_WORKITEM w, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routineEx, WORK_QUEUE_TYPE type,
           PVOID context, const void *caller) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem", caller);
  if (!w) return;
  // The atomic exchange lets only one of two racing callers go on; the loser leaves the pending
  // callback untouched.
  if (InterlockedCompareExchange(&w->queued, 1, 0) != 0) {
    ReportViolation("work item queued twice", "IoQueueWorkItem on a work item that is still queued", caller);
    return;
  }
  w->routine = routine;
  w->routineEx = routineEx;
  w->context = context;
  // Taken before queueing, as the worker may run and drop it at once.
  ObReferenceObject(w->ioObject);
  ExInitializeWorkItem(&w->item, RunWorkItem, w);
  ExQueueWorkItem(&w->item, type);
}

}  // namespace

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem", __builtin_return_address(0));
  // Zeroed memory leaves queued at 0, so the first Queue call succeeds.
  auto *w = static_cast<PIO_WORKITEM>(std::calloc(1, sizeof(IO_WORKITEM)));
  if (!w) return nullptr;
  w->ioObject = DeviceObject;
  w->allocated = true;
  return w;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem", caller);
  if (!IoWorkItem) return;
  // A pending item is reported and kept, since the worker will still read it.
  if (IoWorkItem->queued) {
    ReportViolation("work item freed while queued", "IoFreeWorkItem on a work item that has not run yet", caller);
    return;
  }
  std::free(IoWorkItem);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  Queue(IoWorkItem, WorkerRoutine, nullptr, QueueType, Context, __builtin_return_address(0));
}

VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                       PVOID Context) {
  Queue(IoWorkItem, nullptr, WorkerRoutine, QueueType, Context, __builtin_return_address(0));
}

// The structure is private to this code, so drivers that supply their own storage for
// IoInitializeWorkItem ask for its size here.
ULONG IoSizeofWorkItem(VOID) { return sizeof(IO_WORKITEM); }

VOID IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem) {
  std::memset(IoWorkItem, 0, sizeof(IO_WORKITEM));
  IoWorkItem->ioObject = IoObject;
}

VOID IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem->queued)
    ReportViolation("work item freed while queued", "IoUninitializeWorkItem on a work item that has not run yet",
                    __builtin_return_address(0));
}

}  // extern "C"
