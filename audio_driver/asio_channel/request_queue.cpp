/*
 * Parks IRPs until an audio ring can supply or take their data, which may need several calls. A
 * serving call takes the oldest request it can claim, copies what the ring allows, then completes
 * it or puts it back with its progress in IoStatus.Information. One spin lock guards the list,
 * while the cancel routine pointer in the IRP decides ownership: whoever clears a non-null pointer
 * completes the request. A system thread drains queued writes each time it is signalled.
 */
#include "request_queue.h"

#include "tvq7_trace.h"

#define TRACE_FLAG_CHANNEL_QUEUE 0x00000200

namespace {

// Where a queued request keeps its data and its queue.
PUCHAR &BufferOf(PIRP irp) { return reinterpret_cast<PUCHAR &>(irp->Tail.Overlay.DriverContext[0]); }
ULONG LengthOf(PIRP irp) { return ULONG(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1])); }
CAsioRequestQueue *QueueOf(PIRP irp) { return static_cast<CAsioRequestQueue *>(irp->Tail.Overlay.DriverContext[2]); }

// Reports no bytes even when part of the buffer was already transferred. The IRP may be gone once
// IoCompleteRequest returns, so the result is a constant.
NTSTATUS CompleteCancelled(PIRP irp) {
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_CANCELLED;
}

}  // namespace

CAsioRequestQueue::CAsioRequestQueue() {
  KeInitializeSpinLock(&m_Lock);
  InitializeListHead(&m_List);
}

// Runs with the system cancel lock held and the routine pointer already cleared, so this call
// alone may complete the IRP. The other methods leave such an entry linked, which keeps the
// removal here valid.
VOID CAsioRequestQueue::CancelRoutine(PDEVICE_OBJECT, PIRP Irp) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  CAsioRequestQueue *queue = QueueOf(Irp);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&queue->m_Lock, &lock);
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  KeReleaseInStackQueuedSpinLock(&lock);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHANNEL_QUEUE, "queued request cancelled");
  CompleteCancelled(Irp);
}

NTSTATUS CAsioRequestQueue::Queue(PIRP Irp, PVOID Buffer, ULONG Length) {
  Irp->Tail.Overlay.DriverContext[0] = Buffer;
  Irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(ULONG_PTR(Length));
  Irp->Tail.Overlay.DriverContext[2] = this;
  Irp->IoStatus.Information = 0;
  // Marked before the entry becomes visible, since another processor may complete the IRP once the
  // lock is released.
  IoMarkIrpPending(Irp);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  InsertTailList(&m_List, &Irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(Irp, CancelRoutine);
  // IoCancelIrp sets Cancel before it fetches the routine, so storing the routine first and
  // testing Cancel second misses no cancel. If the second exchange returns null, the cancel
  // routine is on its way and will unlink the entry.
  if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
    // Cancelled before it was queued, and its cancel routine will not run.
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteCancelled(Irp);
    return STATUS_PENDING;  // marked pending: the I/O manager sees the completion
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return STATUS_PENDING;
}

PIRP CAsioRequestQueue::TakeHead() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  PIRP taken = nullptr;
  for (PLIST_ENTRY e = m_List.Flink; e != &m_List; e = e->Flink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // One whose cancel routine is on the way is left for it to remove.
    if (IoSetCancelRoutine(irp, nullptr)) {
      RemoveEntryList(e);
      taken = irp;
      break;
    }
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return taken;
}

VOID CAsioRequestQueue::PutBack(PIRP Irp) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  // The head position keeps the remaining bytes ahead of later requests. A cancel that came while
  // the request was off the list found no routine to call, hence the same Cancel test as in Queue.
  InsertHeadList(&m_List, &Irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(Irp, CancelRoutine);
  if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteCancelled(Irp);
    return;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

ULONG CAsioRequestQueue::CancelMatching(PFILE_OBJECT File) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  for (PLIST_ENTRY e = m_List.Flink; e != &m_List;) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // Step on first: moving the entry to the other list overwrites its links.
    e = e->Flink;
    if (File && IoGetCurrentIrpStackLocation(irp)->FileObject != File) continue;
    if (!IoSetCancelRoutine(irp, nullptr)) continue;  // its cancel routine ends it
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InsertTailList(&taken, &irp->Tail.Overlay.ListEntry);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  ULONG n = 0;
  // Completed after the lock is dropped, because completion can run code that comes back into this
  // queue.
  while (!IsListEmpty(&taken)) {
    CompleteCancelled(CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry));
    ++n;
  }
  return n;
}

ULONG CAsioRequestQueue::CancelAll() { return CancelMatching(nullptr); }

ULONG CAsioRequestQueue::CancelFile(PFILE_OBJECT File) { return File ? CancelMatching(File) : 0; }

BOOLEAN CAsioRequestQueue::IsEmpty() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  const BOOLEAN empty = IsListEmpty(&m_List) ? TRUE : FALSE;
  KeReleaseInStackQueuedSpinLock(&lock);
  return empty;
}

VOID CAsioRequestQueue::ServeReads(CAudioRing *Capture, CAudioRing *Render, LONG volatile *Waiting) {
  const BOOLEAN withRender = Render && Render->IsAllocated();
  for (;;) {
    PIRP irp = TakeHead();
    if (!irp) break;
    if (!Capture->IsStarted()) {
      PutBack(irp);
      if (Waiting) InterlockedExchange(Waiting, 1);
      break;
    }
    ULONG done = ULONG(irp->IoStatus.Information);
    const ULONG length = LengthOf(irp);
    // Resumes where the last call stopped: with 8 bytes stored, a read of 12 gets 8 and goes back,
    // and the next call asks for 4 at offset 8.
    done += Capture->Read(BufferOf(irp) + done, length - done, FALSE);
    irp->IoStatus.Information = done;
    if (done < length) {
      PutBack(irp);
      break;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_SOUND_INCREMENT);
    // Output begins once the first input buffer has been delivered.
    if (withRender && !Render->IsStarted()) Render->Start();
  }
  if (withRender) CAudioRing::BalanceDebts(Capture, Render);
}

VOID CAsioRequestQueue::ServeWrites(CAudioRing *Render) {
  for (;;) {
    PIRP irp = TakeHead();
    if (!irp) break;
    ULONG done = ULONG(irp->IoStatus.Information);
    const ULONG length = LengthOf(irp);
    done += Render->Write(BufferOf(irp) + done, length - done, FALSE);
    irp->IoStatus.Information = done;
    if (done < length) {
      PutBack(irp);
      // The ring is full: playing may begin.
      if (!Render->IsStarted()) Render->Start();
      break;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// --- the write thread ----------------------------------------------------------

CAsioWriteThread::CAsioWriteThread() : m_Thread(nullptr), m_Queue(nullptr), m_Render(nullptr) {
  KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
  // Resets on each wake and merges repeated signals. One wake is enough because ServeWrites goes
  // on until no request can be taken or one does not fit.
  KeInitializeEvent(&m_QueuedEvent, SynchronizationEvent, FALSE);
}

CAsioWriteThread::~CAsioWriteThread() { Stop(); }

NTSTATUS CAsioWriteThread::Start(CAsioRequestQueue *Queue, CAudioRing *Render) {
  if (m_Thread) return STATUS_SUCCESS;
  if (!Queue || !Render) return STATUS_INVALID_PARAMETER;
  m_Queue = Queue;
  m_Render = Render;
  KeClearEvent(&m_StopEvent);
  HANDLE handle;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadMain, this);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL_QUEUE, "write thread not created: 0x%08x", (unsigned)status);
    return status;
  }
  PVOID thread = nullptr;
  // The wait in Stop needs an object pointer, and the reference keeps the thread object valid
  // after the handle is closed.
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // Without a reference it cannot be waited for: stop it and say so. It
    // only waits on this object's events, which outlive it until Stop.
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL_QUEUE, "write thread not referenced: 0x%08x", (unsigned)status);
    return status;
  }
  m_Thread = thread;
  return STATUS_SUCCESS;
}

// The wait has no timeout, so call this below DISPATCH_LEVEL and not from the write thread itself.
// A pass of ServeWrites under way finishes first.
VOID CAsioWriteThread::Stop() {
  if (!m_Thread) return;
  KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(m_Thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(m_Thread);
  m_Thread = nullptr;
}

VOID CAsioWriteThread::Signal() { KeSetEvent(&m_QueuedEvent, IO_NO_INCREMENT, FALSE); }

VOID CAsioWriteThread::ThreadMain(PVOID Context) {
  CAsioWriteThread *self = static_cast<CAsioWriteThread *>(Context);
  PVOID events[2] = {&self->m_StopEvent, &self->m_QueuedEvent};
  for (;;) {
    // Stop is at index 0, so it wins when both events are set.
    NTSTATUS status = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (status != STATUS_WAIT_1) break;  // stop, or a failed wait
    self->m_Queue->ServeWrites(self->m_Render);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}
