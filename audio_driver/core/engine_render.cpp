// Streaming engine, render: the render thread with its transfer contexts,
// render transfer building under the render list lock, the render DPC and
// its work-item fallback, and the explicit feedback reads.
#include "adapter.h"

#include "tvq7_trace.h"
#include "iso.h"
#include "usbaudio.h"
#include "wave_miniport.h"

namespace {

// Keeps render audio flowing to the device. A system thread owns start, restart and stop; it takes
// a slot from a semaphore, builds a transfer and submits it. Each completion is queued to a DPC,
// which normally refills and resubmits at once, so the slot and the count taken by the thread stay
// with the transfer until a build is skipped. Errors only set the Stop or Restart event; the
// thread then waits for transfers and feedback reads to drain before it acts. The render list lock
// guards the free contexts and the building of transfers.
BOOLEAN IsDeviceGone(NTSTATUS Status) {
  return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DELETE_PENDING || Status == STATUS_DEVICE_NOT_CONNECTED;
}

BOOLEAN IsSet(KEVENT *Event) { return KeReadStateEvent(Event) != 0; }

// Kernel waits take a negative time as relative, in units of 100 ns: 8 ms becomes -80000.
LARGE_INTEGER RelativeMs(LONGLONG Ms) {
  LARGE_INTEGER t;
  t.QuadPart = -Ms * 10000;
  return t;
}

}  // namespace

VOID CUSBAudioAdapter::RenderThread(PVOID Context) {
  static_cast<CUSBAudioAdapter *>(Context)->RenderLoop();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Partial success is accepted: a context whose entry, buffer or MDL can't be had is left out, and
// the call fails only when none was made. Entries and buffers are nonpaged because they are used
// at DISPATCH_LEVEL.
NTSTATUS CUSBAudioAdapter::AllocateRenderContexts() {
  USBAUDIO_ENGINE &e = m_Engine;
  ULONG bytes = e.Dir[ENGINE_RENDER].TransferBytes;
  // Zero contexts means one for each transfer in flight.
  ULONG count = g_TransferSettings.RenderContexts ? g_TransferSettings.RenderContexts
                                                  : g_TransferSettings.RenderTransfersInFlight;
  e.RenderContextCount = 0;
  if (!e.TransferLookaside || !bytes) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < count; ++i) {
    PENGINE_TRANSFER t = (PENGINE_TRANSFER)ExAllocateFromNPagedLookasideList(e.TransferLookaside);
    if (!t) continue;
    RtlZeroMemory(t, sizeof(*t));
    t->Adapter = this;
    t->Owned = TRUE;
    t->Buffer = ExAllocatePoolWithTag(CUSBCL::PoolType(), bytes, USBAUDIO_POOL_TAG);
    t->Mdl = t->Buffer ? IoAllocateMdl(t->Buffer, bytes, FALSE, FALSE, NULL) : NULL;
    if (!t->Mdl) {
      if (t->Buffer) ExFreePoolWithTag(t->Buffer, USBAUDIO_POOL_TAG);
      ExFreeToNPagedLookasideList(e.TransferLookaside, t);
      continue;
    }
    // Nonpaged memory is resident, so the MDL needs no page locking here and no unlocking before
    // IoFreeMdl.
    MmBuildMdlForNonPagedPool(t->Mdl);
    t->BufferBytes = bytes;
    KIRQL irql;
    KeAcquireSpinLock(&e.RenderListLock, &irql);
    InsertTailList(&e.FreeRender, &t->Links);
    KeReleaseSpinLock(&e.RenderListLock, irql);
    e.RenderContextCount++;
  }
  return e.RenderContextCount ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Sees only contexts on the free list, so it must run after all transfers have come back. The lock
// is held just for the unlinking; the freeing happens outside it.
VOID CUSBAudioAdapter::FreeRenderContexts() {
  USBAUDIO_ENGINE &e = m_Engine;
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&e.RenderListLock, &irql);
    PLIST_ENTRY entry = IsListEmpty(&e.FreeRender) ? NULL : RemoveHeadList(&e.FreeRender);
    KeReleaseSpinLock(&e.RenderListLock, irql);
    if (!entry) break;
    PENGINE_TRANSFER t = CONTAINING_RECORD(entry, ENGINE_TRANSFER, Links);
    IoFreeMdl(t->Mdl);
    ExFreePoolWithTag(t->Buffer, USBAUDIO_POOL_TAG);
    ExFreeToNPagedLookasideList(e.TransferLookaside, t);
  }
  e.RenderContextCount = 0;
}

// Clears Restart before anything new begins, since both build paths refuse to work while it is
// set. With explicit feedback, only FeedbackGo is opened here; render slots follow from the first
// accepted value.
VOID CUSBAudioAdapter::ArmRender() {
  USBAUDIO_ENGINE &e = m_Engine;
  KeClearEvent(&e.Dir[ENGINE_RENDER].Restart);
  if (e.Coupled) CoupledAlignment();
  else if (e.ExplicitFeedback) KeSetEvent(&e.FeedbackGo, IO_NO_INCREMENT, FALSE);
}

// Each pass takes a slot first and only then looks at the events, so Stop and Restart are noticed
// once a slot is free. Transfers in flight provide one: when they complete under either event,
// their rebuild is skipped and the slot released.
VOID CUSBAudioAdapter::RenderLoop() {
  USBAUDIO_ENGINE &e = m_Engine;
  ENGINE_DIRECTION &x = e.Dir[ENGINE_RENDER];
  PSTREAMING_INTERFACE stream = m_Model.GetRenderStream();
  PUSBD_PIPE_INFORMATION pipe = stream ? stream->DataPipe : NULL;
  PUSBD_PIPE_INFORMATION feedbackPipe = stream ? stream->FeedbackPipe : NULL;
  AllocateRenderContexts();
  ArmRender();
  for (;;) {
    PVOID slots[2] = {&x.Slots, &e.FeedbackSlots};
    NTSTATUS slot = KeWaitForMultipleObjects(2, slots, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    BOOLEAN renderSlot = slot == STATUS_WAIT_0;
    // The lowest signalled index wins, so Stop beats Restart and Restart beats Go. Code that sets
    // both Stop and Restart for a lost device relies on this order.
    PVOID objects[3] = {&x.Stop, &x.Restart, &x.Go};
    NTSTATUS which = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    if (which == STATUS_WAIT_0 || which == STATUS_WAIT_0 + 1) {
      // Neither path submits anything, so the slot taken above goes back to the semaphore it came
      // from.
      KeReleaseSemaphore(renderSlot ? &x.Slots : &e.FeedbackSlots, IO_NO_INCREMENT, 1, FALSE);
    }
    if (which == STATUS_WAIT_0) {
      KeWaitForSingleObject(&x.Idle, Executive, KernelMode, FALSE, NULL);
      if (feedbackPipe) {
        // Feedback reads resubmit themselves until go goes away.
        KeClearEvent(&e.FeedbackGo);
        KeWaitForSingleObject(&e.FeedbackIdle, Executive, KernelMode, FALSE, NULL);
      }
      break;
    }
    if (which == STATUS_WAIT_0 + 1) {
      // Restart stays set during this wait, which makes every returning transfer skip its rebuild.
      // Clearing it earlier would let completions resubmit to a pipe about to be reset.
      KeWaitForSingleObject(&x.Idle, Executive, KernelMode, FALSE, NULL);
      if (feedbackPipe) {
        KeClearEvent(&e.FeedbackGo);
        KeWaitForSingleObject(&e.FeedbackIdle, Executive, KernelMode, FALSE, NULL);
      }
      if (pipe) {
        NTSTATUS s = m_Model.ResetPipe(pipe);
        if (!NT_SUCCESS(s)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "render reset failed 0x%08x", (unsigned)s);
      }
      if (e.ExplicitFeedback) {
        // Set only after the old feedback reads have ended, so that a value from before the
        // restart can't release the render slots.
        InterlockedExchange(&e.WaitingForFeedback, 1);
        m_Model.ResetPipe(feedbackPipe);
        // Render transfers wait for the next feedback value again.
        LARGE_INTEGER zero;
        // A zero timeout polls, and the loop takes every remaining slot. FeedbackCompletion later
        // releases a full set; with 8 in flight, 8 left over plus 8 new ones would allow 16.
        zero.QuadPart = 0;
        while (KeWaitForSingleObject(&x.Slots, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS) {
        }
      }
      KeClearEvent(&x.Restart);
      LARGE_INTEGER pause = RelativeMs(ENGINE_RESTART_PAUSE_MS);
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
      ResetAsioRingsAtRestart();
      KIRQL irql;
      KeAcquireSpinLock(&e.RenderListLock, &irql);
      // Changed under the lock because BuildRenderTransfer reads it there. A lock-step stream then
      // picks a fresh start frame, and with Started cleared a coupled one sizes transfers from
      // CountedBytes instead of the accumulator.
      x.RestartFlag = TRUE;
      KeClearEvent(&x.Started);
      RecomputeAsioRenderMargin();
      KeReleaseSpinLock(&e.RenderListLock, irql);
      e.Stats.Direction[ENGINE_RENDER].Restarts++;
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "render restarted");
      ArmRender();
      continue;
    }
    if (renderSlot) {
      // Counted before building, because a skipped build calls CountDown itself.
      CountUp(ENGINE_RENDER);
      BuildRenderTransfer(NULL);
    } else {
      FeedbackCountUp();
      StartFeedbackRead(NULL);
    }
  }
  // The contexts go last, once the drain on the Stop path has put them back on the free list.
  RenderThreadEnding();
  FreeRenderContexts();
}

// Under the render list lock: the next render transfer, from a given context
// (one just completed) or the first free one.
VOID CUSBAudioAdapter::BuildRenderTransfer(PENGINE_TRANSFER Transfer) {
  USBAUDIO_ENGINE &e = m_Engine;
  ENGINE_DIRECTION &x = e.Dir[ENGINE_RENDER];
  PSTREAMING_INTERFACE stream = m_Model.GetRenderStream();
  KIRQL irql;
  KeAcquireSpinLock(&e.RenderListLock, &irql);
  // The completed context joins the tail and the next one is taken from the head, so with spare
  // contexts the transfer built may be another than the one passed in.
  if (Transfer) InsertTailList(&e.FreeRender, &Transfer->Links);
  // Go is cleared as stop is set, so a stopping direction builds nothing
  // whatever the WDM render queue still holds.
  BOOLEAN skip = !IsSet(&x.Go) || IsSet(&x.Stop) || IsSet(&x.Restart) || IsListEmpty(&e.FreeRender);
  PENGINE_TRANSFER t = NULL;
  ULONG bytes = 0;
  RENDER_FILL fill = {};
  if (!skip) {
    t = CONTAINING_RECORD(RemoveHeadList(&e.FreeRender), ENGINE_TRANSFER, Links);
    if (!e.Coupled) {
      ULONG value = 0;
      if (stream && stream->FeedbackPipe) {
        // Freezes the latest value for this transfer, so the size below and the value later shown
        // to the observer come from the same field. The list lock already raised the IRQL, hence
        // the DPC-level variant.
        KeAcquireSpinLockAtDpcLevel(&stream->FeedbackLock);
        stream->FeedbackValue = stream->LatestFeedbackValue;
        value = stream->FeedbackValue;
        KeReleaseSpinLockFromDpcLevel(&stream->FeedbackLock);
      }
      bytes = m_Model.GetBytesForFrames(g_TransferSettings.RenderMsPerTransfer, value);
    } else if (IsSet(&x.Started) && x.NominalBytes) {
      KeAcquireSpinLockAtDpcLevel(&e.AccumulatorLock);
      // Takes as many frames of the accumulated difference as the slack allows and leaves the rest
      // for later transfers. Say the accumulator is 12, PositiveSlack 8, NominalBytes 2304 and a
      // frame 6 bytes: n is 8, 4 remain, and the transfer gets 2304 + 48 = 2352 bytes.
      LONG n = e.Accumulator;
      if (n < x.NegativeSlack) n = x.NegativeSlack;
      if (n > x.PositiveSlack) n = x.PositiveSlack;
      e.Accumulator -= n;
      e.Stats.Accumulator = e.Accumulator;
      KeReleaseSpinLockFromDpcLevel(&e.AccumulatorLock);
      LONG b = (LONG)x.NominalBytes + n * (LONG)x.BytesPerFrame;
      bytes = b > 0 ? (ULONG)b : 0;
    } else {
      bytes = t->CountedBytes;
    }
    // No usable size, for example a coupled context whose CountedBytes is still zero from
    // allocation, asks the thread for a restart rather than sending an empty transfer.
    if (bytes == 0) {
      KeSetEvent(&x.Restart, IO_NO_INCREMENT, FALSE);
      skip = TRUE;
    } else if (bytes > t->BufferBytes) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "render transfer of %u bytes does not fit %u", bytes,
                  t->BufferBytes);
      skip = TRUE;
    }
    if (skip) InsertHeadList(&e.FreeRender, &t->Links);
  }
  if (!skip) {
    t->RequestedBytes = bytes;
    // Fills the whole transfer first, so whatever FillRenderTransfer leaves unwritten plays as
    // idle fill and not as old audio from the reused buffer.
    RtlFillMemory(t->Buffer, bytes, RenderFillByte());
    FillRenderTransfer(t, Transfer != NULL, &fill);
    ULONG p = g_TransferSettings.RenderMsPerTransfer;
    NTSTATUS status;
    if (e.LockStep) {
      ULONG frame = QueryBusFrame();
      ULONG start;
      if (x.RestartFlag || !x.HaveStartFrame) {
        // The current frame is already running, so the first transfer aims at the next one. At bus
        // frame 1000 with 8 ms transfers the starts are 1001, 1009, 1017.
        start = frame + 1;
        x.RestartFlag = FALSE;
        e.Stats.Direction[ENGINE_RENDER].FirstStartFrame = start;
        e.Stats.Direction[ENGINE_RENDER].FirstStartBusFrame = frame;
      } else {
        start = x.NextStartFrame + p;
      }
      // Holds the start of the transfer just built, despite its name; the next build adds p to it.
      x.NextStartFrame = start;
      x.HaveStartFrame = TRUE;
      t->StartFrame = start;
      status = m_Model.SendIsoOutAtFrame(t->Buffer, t->Mdl, bytes, p, RenderCompletion, t, start);
    } else {
      status = m_Model.SendIsoOut(t->Buffer, t->Mdl, bytes, p, RenderCompletion, t);
    }
    // Called for failed submissions too, with the result as an argument, and before the context
    // returns to the free list.
    RenderTransferSubmitted(t, NT_SUCCESS(status), &fill);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "render submission failed 0x%08x", (unsigned)status);
      if (IsDeviceGone(status)) KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
      KeSetEvent(&x.Restart, IO_NO_INCREMENT, FALSE);
      InsertHeadList(&e.FreeRender, &t->Links);
      skip = TRUE;
    }
  }
  if (skip) {
    e.Stats.Direction[ENGINE_RENDER].SkippedTransfers++;
    // Every caller arrives holding a slot and a count, and a skipped build gives both back.
    // CountDown comes last, when the context is already on the free list and the lock is released.
    KeReleaseSemaphore(&x.Slots, IO_NO_INCREMENT, 1, FALSE);
  }
  KeReleaseSpinLock(&e.RenderListLock, irql);
  if (skip) CountDown(ENGINE_RENDER);
}

VOID CUSBAudioAdapter::RenderCompletion(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context,
                                        ULONG DurationMs) {
  QueueCompleted(ENGINE_RENDER, Status, ByteCount, StartFrame, Context, DurationMs);
}

// Queuing a DPC that is already queued has no effect, so one run may stand for several completions
// and must empty the queue.
VOID CUSBAudioAdapter::RenderDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  CUSBAudioAdapter *self = static_cast<CUSBAudioAdapter *>(Context);
  while (PENGINE_TRANSFER t = self->NextCompleted(ENGINE_RENDER)) self->ProcessRender(t);
}

// Runs at DISPATCH_LEVEL, as the DPC-level lock calls require. A successful status leads straight
// to a rebuild; a failed one goes through a work item, or back to the free list if none can be
// allocated.
VOID CUSBAudioAdapter::ProcessRender(PENGINE_TRANSFER Transfer) {
  USBAUDIO_ENGINE &e = m_Engine;
  ENGINE_DIRECTION &x = e.Dir[ENGINE_RENDER];
  ULONG p = g_TransferSettings.RenderMsPerTransfer;
  // The third argument is the length of the full queue: 8 transfers of 8 ms make 64 ms, 3 of 2 ms
  // make 6 ms.
  TimingCheck(ENGINE_RENDER, Transfer, g_TransferSettings.RenderTransfersInFlight * p, p);
  ENGINE_DIRECTION_STATISTICS &stats = e.Stats.Direction[ENGINE_RENDER];
  stats.Completions++;
  RetireRenderTransfer(Transfer);
  BOOLEAN failed = !NT_SUCCESS(Transfer->Status);
  // Devices with packet headers move 4 more bytes a packet than the audio.
  if (failed || Transfer->TransferredBytes < Transfer->RequestedBytes ||
      (!e.PacketHeaders && Transfer->TransferredBytes != Transfer->RequestedBytes)) {
    if (failed) stats.FailedTransfers++;
    if (IsDeviceGone(Transfer->Status)) KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
    KeAcquireSpinLockAtDpcLevel(&e.RenderListLock);
    x.RestartFlag = TRUE;
    KeReleaseSpinLockFromDpcLevel(&e.RenderListLock);
    // A transfer with a good status but a wrong byte count still reaches BuildRenderTransfer
    // below; it finds Restart set, skips, and returns the slot and count.
    KeSetEvent(&x.Restart, IO_NO_INCREMENT, FALSE);
  } else {
    stats.Bytes += Transfer->TransferredBytes;
  }
  if (e.Observer) {
    PSTREAMING_INTERFACE stream = m_Model.GetRenderStream();
    e.Observer(e.ObserverContext, ENGINE_RENDER, Transfer->Status, Transfer->TransferredBytes, x.BytesPerFrame,
               Transfer->StartFrame, stream ? stream->FeedbackValue : 0);
  }
  if (!failed) {
    IUSBAudioMiniport *miniport = m_Miniport;
    if (miniport) {
      // Spin locks don't nest, so NotifyPort must not take the render list lock or call anything
      // that does.
      KeAcquireSpinLockAtDpcLevel(&e.RenderListLock);
      miniport->NotifyPort(FALSE);
      KeReleaseSpinLockFromDpcLevel(&e.RenderListLock);
    }
    BuildRenderTransfer(Transfer);
    return;
  }
  PIO_WORKITEM item = m_FunctionalDeviceObject ? IoAllocateWorkItem(m_FunctionalDeviceObject) : NULL;
  if (item) {
    Transfer->WorkItem = item;
    IoQueueWorkItem(item, RenderWorkItem, DelayedWorkQueue, Transfer);
    return;
  }
  // Does by hand what a skipped build does: context to the list, slot released, Restart set, count
  // lowered. Missing one of these would leave the thread waiting or lose the context.
  KeAcquireSpinLockAtDpcLevel(&e.RenderListLock);
  InsertTailList(&e.FreeRender, &Transfer->Links);
  KeReleaseSemaphore(&x.Slots, IO_NO_INCREMENT, 1, FALSE);
  KeReleaseSpinLockFromDpcLevel(&e.RenderListLock);
  KeSetEvent(&x.Restart, IO_NO_INCREMENT, FALSE);
  CountDown(ENGINE_RENDER);
}

VOID CUSBAudioAdapter::RenderWorkItem(PDEVICE_OBJECT, PVOID Context) {
  PENGINE_TRANSFER t = static_cast<PENGINE_TRANSFER>(Context);
  // Read before the build, because afterwards the transfer may be in flight again or already
  // freed.
  PIO_WORKITEM item = t->WorkItem;
  t->WorkItem = NULL;
  t->Adapter->BuildRenderTransfer(t);
  IoFreeWorkItem(item);
}

// ---------------------------------------------------------------------------
// Feedback reads
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::EndFeedbackRead(PENGINE_TRANSFER Transfer) {
  // NULL is valid and means no transfer could be allocated or none was passed; the slot and count
  // are given back either way. Feedback transfers have no MDL and never join the render free list.
  if (Transfer) {
    if (Transfer->Buffer) ExFreePoolWithTag(Transfer->Buffer, USBAUDIO_POOL_TAG);
    ExFreeToNPagedLookasideList(m_Engine.TransferLookaside, Transfer);
  }
  KeReleaseSemaphore(&m_Engine.FeedbackSlots, IO_NO_INCREMENT, 1, FALSE);
  FeedbackCountDown();
}

// The thread passes NULL to begin a new read; a completion passes its own transfer, which is
// reused with the same slot and count. Every exit without a read in flight goes through
// EndFeedbackRead exactly once.
VOID CUSBAudioAdapter::StartFeedbackRead(PENGINE_TRANSFER Transfer) {
  USBAUDIO_ENGINE &e = m_Engine;
  if (IsSet(&e.Dir[ENGINE_RENDER].Restart) || !IsSet(&e.FeedbackGo) || !e.TransferLookaside) {
    EndFeedbackRead(Transfer);
    return;
  }
  ULONG size = m_Model.GetFeedbackBufferSize();
  if (!Transfer) {
    Transfer = (PENGINE_TRANSFER)ExAllocateFromNPagedLookasideList(e.TransferLookaside);
    if (!Transfer) {
      EndFeedbackRead(NULL);
      return;
    }
    RtlZeroMemory(Transfer, sizeof(*Transfer));
    Transfer->Adapter = this;
    Transfer->Buffer = size ? ExAllocatePoolWithTag(CUSBCL::PoolType(), size, USBAUDIO_POOL_TAG) : NULL;
    Transfer->BufferBytes = Transfer->Buffer ? size : 0;
  }
  // Also catches a reused transfer when the needed size has grown beyond its buffer; the read then
  // ends and a later one allocates afresh.
  if (!Transfer->Buffer || Transfer->BufferBytes < size) {
    EndFeedbackRead(Transfer);
    return;
  }
  NTSTATUS status = m_Model.RecvFeedback(Transfer->Buffer, size, FeedbackCompletion, Transfer);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "feedback read failed 0x%08x", (unsigned)status);
    if (IsDeviceGone(status)) KeSetEvent(&e.Dir[ENGINE_RENDER].Stop, IO_NO_INCREMENT, FALSE);
    EndFeedbackRead(Transfer);
  }
}

VOID CUSBAudioAdapter::FeedbackCompletion(NTSTATUS Status, ULONG Value, ULONG, PVOID Context, ULONG) {
  PENGINE_TRANSFER t = static_cast<PENGINE_TRANSFER>(Context);
  CUSBAudioAdapter *self = t->Adapter;
  USBAUDIO_ENGINE &e = self->m_Engine;
  if (!NT_SUCCESS(Status)) {
    e.Stats.FeedbackFailures++;
    if (IsDeviceGone(Status)) {
      // Render ends instead of restarting, as for its own transfers.
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "feedback read: device gone 0x%08x", (unsigned)Status);
      KeSetEvent(&e.Dir[ENGINE_RENDER].Stop, IO_NO_INCREMENT, FALSE);
    } else
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "feedback read failed 0x%08x", (unsigned)Status);
    // Set before the work item is queued, so that StartFeedbackRead sees it and ends the read
    // instead of resubmitting.
    KeSetEvent(&e.Dir[ENGINE_RENDER].Restart, IO_NO_INCREMENT, FALSE);
    PIO_WORKITEM item = self->m_FunctionalDeviceObject ? IoAllocateWorkItem(self->m_FunctionalDeviceObject) : NULL;
    if (item) {
      t->WorkItem = item;
      IoQueueWorkItem(item, FeedbackWorkItem, DelayedWorkQueue, t);
    } else {
      self->EndFeedbackRead(t);
    }
    return;
  }
  e.Stats.FeedbackReads++;
  // The model may substitute another value for the one received; only the accepted one is stored,
  // and a difference is counted.
  ULONG accepted = self->m_Model.AcceptFeedback(Value);
  if (accepted != Value) e.Stats.FeedbackReplaced++;
  e.Stats.LastFeedback = accepted;
  PSTREAMING_INTERFACE stream = self->m_Model.GetRenderStream();
  if (stream) {
    KIRQL irql;
    KeAcquireSpinLock(&stream->FeedbackLock, &irql);
    // Only the latest value is written here; BuildRenderTransfer copies it to FeedbackValue when
    // it sizes a transfer.
    stream->LatestFeedbackValue = accepted;
    KeReleaseSpinLock(&stream->FeedbackLock, irql);
  }
  // The first value after arming lets render transfers begin.
  if (InterlockedExchange(&e.WaitingForFeedback, 0))
    KeReleaseSemaphore(&e.Dir[ENGINE_RENDER].Slots, IO_NO_INCREMENT, (LONG)g_TransferSettings.RenderTransfersInFlight,
                       FALSE);
  self->StartFeedbackRead(t);
}

VOID CUSBAudioAdapter::FeedbackWorkItem(PDEVICE_OBJECT, PVOID Context) {
  PENGINE_TRANSFER t = static_cast<PENGINE_TRANSFER>(Context);
  // As for render, the item is taken out first, since StartFeedbackRead may free or resubmit the
  // transfer.
  PIO_WORKITEM item = t->WorkItem;
  t->WorkItem = NULL;
  t->Adapter->StartFeedbackRead(t);
  IoFreeWorkItem(item);
}
