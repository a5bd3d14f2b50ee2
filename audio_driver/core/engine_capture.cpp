// Streaming engine, capture: the capture thread, capture submission, the
// completion and the capture DPC with its timing check, and the coupled-mode
// alignment that counts captured frames into render transfers.
#include "adapter.h"

#include "tvq7_trace.h"
#include "usbaudio.h"

namespace {

// These three codes mean that a pipe reset cannot help. Both the submit and the completion path
// answer them by setting Stop, where other failures set only Restart.
BOOLEAN IsDeviceGone(NTSTATUS Status) {
  return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DELETE_PENDING || Status == STATUS_DEVICE_NOT_CONNECTED;
}

// Samples the event without waiting or consuming it, so it can be called from the DPC.
BOOLEAN IsSet(KEVENT *Event) { return KeReadStateEvent(Event) != 0; }

}  // namespace

VOID CUSBAudioAdapter::CaptureThread(PVOID Context) {
  static_cast<CUSBAudioAdapter *>(Context)->CaptureLoop();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Keeps the capture slots filled and owns pipe recovery, because aborting, resetting and waiting
// for Idle cannot be done in the DPC. A successful completion resubmits its own transfer and keeps
// its slot, so in steady flow this thread sleeps on Slots. It wakes when SkipCapture hands a slot
// back.
VOID CUSBAudioAdapter::CaptureLoop() {
  ENGINE_DIRECTION &x = m_Engine.Dir[ENGINE_CAPTURE];
  PSTREAMING_INTERFACE stream = m_Model.GetCaptureStream();
  PUSBD_PIPE_INFORMATION pipe = stream ? stream->DataPipe : NULL;
  for (;;) {
    KeWaitForSingleObject(&x.Slots, Executive, KernelMode, FALSE, NULL);
    PVOID objects[3] = {&x.Stop, &x.Restart, &x.Go};
    // WaitAny reports the lowest signalled index, so Stop wins over Restart and Restart over Go.
    // Setting Stop and Restart together therefore ends the loop instead of recovering the pipe.
    NTSTATUS which = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    if (which == STATUS_WAIT_0) {
      KeReleaseSemaphore(&x.Slots, IO_NO_INCREMENT, 1, FALSE);
      KeWaitForSingleObject(&x.Idle, Executive, KernelMode, FALSE, NULL);
      if (pipe) m_Model.ResetPipe(pipe);
      break;
    }
    if (which == STATUS_WAIT_0 + 1) {
      // No transfer is sent in this pass, so the slot just taken goes back. Without this each
      // restart would lose one slot for good.
      KeReleaseSemaphore(&x.Slots, IO_NO_INCREMENT, 1, FALSE);
      // The abort makes pending transfers complete. Restart is still set meanwhile, so
      // SubmitCapture drops them instead of sending them again, and Idle can be reached before the
      // pipe is reset.
      if (pipe) m_Model.AbortPipe(pipe);
      KeWaitForSingleObject(&x.Idle, Executive, KernelMode, FALSE, NULL);
      if (pipe) m_Model.ResetPipe(pipe);
      KIRQL irql;
      KeAcquireSpinLock(&x.SubmitLock, &irql);
      // The old schedule is void after the reset; the flag makes the next submission take a new
      // start frame from the bus clock.
      x.RestartFlag = TRUE;
      KeReleaseSpinLock(&x.SubmitLock, irql);
      // With Started clear, TimingCheck takes the next completion as a new baseline and does not
      // count the pause as lost transfers.
      KeClearEvent(&x.Started);
      // Cleared only once the pipe and the schedule flag are ready, since clearing it lets
      // SubmitCapture send again.
      KeClearEvent(&x.Restart);
      m_Engine.Stats.Direction[ENGINE_CAPTURE].Restarts++;
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "capture restarted");
      // Render must line up with capture again.
      if (m_Engine.Coupled) KeSetEvent(&m_Engine.Dir[ENGINE_RENDER].Restart, IO_NO_INCREMENT, FALSE);
      continue;
    }
    // Counted before the submission, because the transfer may complete, or be skipped and counted
    // down, before SubmitCapture returns.
    CountUp(ENGINE_CAPTURE);
    SubmitCapture(NULL);
  }
}

// The single way out for a transfer that will not be sent: frees what exists, returns the slot and
// undoes CountUp. NULL is allowed when the allocation itself failed. The caller must not touch
// Transfer afterwards.
VOID CUSBAudioAdapter::SkipCapture(PENGINE_TRANSFER Transfer) {
  ENGINE_DIRECTION &x = m_Engine.Dir[ENGINE_CAPTURE];
  if (Transfer) {
    if (Transfer->Buffer) ExFreePoolWithTag(Transfer->Buffer, USBAUDIO_POOL_TAG);
    ExFreeToNPagedLookasideList(m_Engine.TransferLookaside, Transfer);
  }
  m_Engine.Stats.Direction[ENGINE_CAPTURE].SkippedTransfers++;
  KeReleaseSemaphore(&x.Slots, IO_NO_INCREMENT, 1, FALSE);
  CountDown(ENGINE_CAPTURE);
}

// Sends one capture transfer, either a new one (NULL, from the thread) or a completed one reused
// by ProcessCapture. The caller must already hold a slot and a count for it. Each early exit goes
// through SkipCapture, which gives both back.
VOID CUSBAudioAdapter::SubmitCapture(PENGINE_TRANSFER Transfer) {
  ENGINE_DIRECTION &x = m_Engine.Dir[ENGINE_CAPTURE];
  // In coupled mode a cleared Go does not stop transfers already circulating; only Stop or Restart
  // does.
  if (IsSet(&x.Stop) || (!m_Engine.Coupled && !IsSet(&x.Go)) || IsSet(&x.Restart) || !m_Engine.TransferLookaside) {
    SkipCapture(Transfer);
    return;
  }
  if (!Transfer) {
    Transfer = (PENGINE_TRANSFER)ExAllocateFromNPagedLookasideList(m_Engine.TransferLookaside);
    if (!Transfer) {
      SkipCapture(NULL);
      return;
    }
    RtlZeroMemory(Transfer, sizeof(*Transfer));
    Transfer->Adapter = this;
  }
  // A zeroed new transfer always allocates here. A reused one does so only if TransferBytes has
  // changed since, so the buffer matches the current geometry. A size of zero leaves Buffer NULL
  // and the transfer is skipped.
  if (!Transfer->Buffer || Transfer->BufferBytes != x.TransferBytes) {
    if (Transfer->Buffer) ExFreePoolWithTag(Transfer->Buffer, USBAUDIO_POOL_TAG);
    Transfer->Buffer = x.TransferBytes ? ExAllocatePoolWithTag(CUSBCL::PoolType(), x.TransferBytes, USBAUDIO_POOL_TAG)
                                       : NULL;
    Transfer->BufferBytes = Transfer->Buffer ? x.TransferBytes : 0;
    if (!Transfer->Buffer) {
      SkipCapture(Transfer);
      return;
    }
  }
  Transfer->RequestedBytes = x.TransferBytes;
  ULONG u = g_TransferSettings.PacketsPerCaptureTransfer;
  KIRQL irql;
  // Held from reading the clock until the transfer is handed over, so that the thread and the DPC
  // cannot pick the same start frame or submit out of order.
  KeAcquireSpinLock(&x.SubmitLock, &irql);
  ULONG frame = QueryBusFrame();
  ULONG start;
  if (x.RestartFlag || !x.HaveStartFrame) {
    start = frame + ENGINE_CAPTURE_LEAD_FRAMES;
    x.RestartFlag = FALSE;
    m_Engine.Stats.Direction[ENGINE_CAPTURE].FirstStartFrame = start;
    m_Engine.Stats.Direction[ENGINE_CAPTURE].FirstStartBusFrame = frame;
  } else {
    ULONG previous = x.NextStartFrame;
    start = previous + u;
    // The second test guards against counter wrap. With previous 1000, u 4 and bus frame 1010,
    // start 1004 has passed, so capture resumes at 1017. With previous 0xFFFFFFFE, start wraps to
    // 2; it is below the bus frame but also below previous, so it is not taken as late.
    if (start < frame && previous < start) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "capture late: frame %u, start %u", frame, start);
      start = frame + ENGINE_CAPTURE_LEAD_FRAMES;
      m_Engine.Stats.Direction[ENGINE_CAPTURE].LateResubmits++;
    }
  }
  // Holds the start of the transfer being submitted; the following call adds u to it.
  x.NextStartFrame = start;
  x.HaveStartFrame = TRUE;
  Transfer->StartFrame = start;
  NTSTATUS status = m_Model.RecvIsoIn(Transfer->Buffer, x.TransferBytes, start, CaptureCompletion, Transfer);
  KeReleaseSpinLock(&x.SubmitLock, irql);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "capture submission failed 0x%08x", (unsigned)status);
    // A device that is gone ends the thread instead of restarting it forever.
    if (IsDeviceGone(status)) KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
    // Set before SkipCapture releases the slot, so the thread it wakes finds Restart and does not
    // submit to the failed pipe again.
    KeSetEvent(&x.Restart, IO_NO_INCREMENT, FALSE);
    SkipCapture(Transfer);
  }
}

VOID CUSBAudioAdapter::QueueCompleted(ULONG Direction, NTSTATUS Status, ULONG ByteCount, ULONG StartFrame,
                                      PVOID Context, ULONG DurationMs) {
  PENGINE_TRANSFER t = static_cast<PENGINE_TRANSFER>(Context);
  CUSBAudioAdapter *self = t->Adapter;
  ENGINE_DIRECTION &x = self->m_Engine.Dir[Direction];
  // The clock is read on completion, not in the DPC, so DPC delay does not look like a gap on the
  // bus.
  t->CompletionFrame = self->QueryBusFrame();
  t->Status = Status;
  t->TransferredBytes = ByteCount;
  t->StartFrame = StartFrame;
  t->Duration = DurationMs;
  KIRQL irql;
  KeAcquireSpinLock(&x.CompletedLock, &irql);
  BOOLEAN wasEmpty = IsListEmpty(&x.Completed);
  InsertTailList(&x.Completed, &t->Links);
  KeReleaseSpinLock(&x.CompletedLock, irql);
  // One DPC is enough for a burst, since it drains the list until empty. Testing for empty under
  // the lock ensures that an entry added after the last removal queues a new one.
  if (wasEmpty) KeInsertQueueDpc(&x.Dpc, NULL, NULL);
}

// Takes the oldest completed transfer, or returns NULL when none is left. Must run at
// DISPATCH_LEVEL, as the lock is taken without raising the IRQL.
PENGINE_TRANSFER CUSBAudioAdapter::NextCompleted(ULONG Direction) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  KeAcquireSpinLockAtDpcLevel(&x.CompletedLock);
  PLIST_ENTRY entry = IsListEmpty(&x.Completed) ? NULL : RemoveHeadList(&x.Completed);
  KeReleaseSpinLockFromDpcLevel(&x.CompletedLock);
  return entry ? CONTAINING_RECORD(entry, ENGINE_TRANSFER, Links) : NULL;
}

VOID CUSBAudioAdapter::CaptureCompletion(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context,
                                         ULONG DurationMs) {
  QueueCompleted(ENGINE_CAPTURE, Status, ByteCount, StartFrame, Context, DurationMs);
}

VOID CUSBAudioAdapter::CaptureDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  CUSBAudioAdapter *self = static_cast<CUSBAudioAdapter *>(Context);
  while (PENGINE_TRANSFER t = self->NextCompleted(ENGINE_CAPTURE)) self->ProcessCapture(t);
}

// Judges the gap between two completions. Capture passes 8 * u and u: with u 4, a gap of 32 frames
// or more is a loss, 5 to 31 is only traced, and up to 4 is normal.
BOOLEAN CUSBAudioAdapter::TimingCheck(ULONG Direction, PENGINE_TRANSFER Transfer, ULONG Threshold,
                                      ULONG TraceThreshold) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  BOOLEAN lost = FALSE;
  if (IsSet(&x.Started)) {
    // Unsigned subtraction keeps the distance right when the frame counter wraps.
    ULONG d = Transfer->CompletionFrame - x.LastCompletionFrame;
    if (d >= Threshold) {
      lost = TRUE;
      m_Engine.Stats.Direction[Direction].LostTransfers++;
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "direction %u: %u frames since the last completion", Direction,
                  d);
      // Turning success into an error sends ProcessCapture down its failure path, which restarts
      // the pipe. An error already present is kept.
      if (NT_SUCCESS(Transfer->Status)) Transfer->Status = STATUS_UNEXPECTED_IO_ERROR;
    } else if (d > TraceThreshold) {
      TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "direction %u: gap of %u frames", Direction, d);
    }
  } else {
    // The first completion after a start or restart has nothing to be measured against; it only
    // marks the direction as running.
    KeSetEvent(&x.Started, IO_NO_INCREMENT, FALSE);
  }
  x.LastCompletionFrame = Transfer->CompletionFrame;
  return lost;
}

VOID CUSBAudioAdapter::ProcessCapture(PENGINE_TRANSFER Transfer) {
  USBAUDIO_ENGINE &e = m_Engine;
  ENGINE_DIRECTION &x = e.Dir[ENGINE_CAPTURE];
  ULONG u = g_TransferSettings.PacketsPerCaptureTransfer;
  // Must come before the status test below, because it can change the status.
  TimingCheck(ENGINE_CAPTURE, Transfer, ENGINE_CAPTURE_SLOTS * u, u);
  ENGINE_DIRECTION_STATISTICS &stats = e.Stats.Direction[ENGINE_CAPTURE];
  stats.Completions++;
  if (!NT_SUCCESS(Transfer->Status)) {
    stats.FailedTransfers++;
    if (IsDeviceGone(Transfer->Status)) KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
    if (!Transfer->TransferredBytes)
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "capture failed 0x%08x without data",
                  (unsigned)Transfer->Status);
    KeSetEvent(&x.Restart, IO_NO_INCREMENT, FALSE);
  } else {
    ULONG bytes = Transfer->TransferredBytes;
    if (bytes > Transfer->RequestedBytes) bytes = Transfer->RequestedBytes;  // never past the buffer
    stats.Bytes += bytes;
    CaptureForAsioRender(Transfer, bytes);
    AlignmentStep(bytes);
    if (e.Coupled && IsSet(&e.Dir[ENGINE_RENDER].Started) && x.BytesPerFrame) {
      // Whole frames above or below nominal: with 8 bytes per frame and 352 nominal, 360 bytes
      // give +1 and 344 give -1. The signed casts keep a short transfer negative. Results outside
      // the slack limits are ignored.
      LONG extra = ((LONG)bytes - (LONG)x.NominalBytes) / (LONG)x.BytesPerFrame;
      if (extra >= x.NegativeSlack && extra <= x.PositiveSlack) {
        KeAcquireSpinLockAtDpcLevel(&e.AccumulatorLock);
        e.Accumulator += extra;
        e.Stats.Accumulator = e.Accumulator;
        KeReleaseSpinLockFromDpcLevel(&e.AccumulatorLock);
      }
    }
    CaptureDataPaths(Transfer, bytes);
  }
  if (e.Observer)
    e.Observer(e.ObserverContext, ENGINE_CAPTURE, Transfer->Status, Transfer->TransferredBytes, x.BytesPerFrame,
               Transfer->StartFrame, 0);
  // Last step, because the buffer may be refilled or freed from here on. After a failure Restart
  // is already set, so this call drops the transfer and returns its slot to the thread.
  SubmitCapture(Transfer);
}

// ---------------------------------------------------------------------------
// Coupled-mode alignment
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::AlignmentStep(ULONG CapturedBytes) {
  USBAUDIO_ENGINE &e = m_Engine;
  // Cheap exit for normal streaming; the flag is tested again under the lock, since
  // CoupledAlignment may clear it in between.
  if (!e.Aligning) return;
  ENGINE_DIRECTION &c = e.Dir[ENGINE_CAPTURE], &r = e.Dir[ENGINE_RENDER];
  ULONG u = g_TransferSettings.PacketsPerCaptureTransfer;
  // Capture transfers that make up one render transfer: 8 ms with u 2 gives 4.
  ULONG per = g_TransferSettings.RenderMsPerTransfer / (u ? u : 1);
  if (!per) per = 1;  // capture transfers longer than a render transfer
  // Locks nest as AlignmentLock, RenderListLock, AccumulatorLock. Keep this order, which
  // CoupledAlignment also follows, to avoid deadlock.
  KeAcquireSpinLockAtDpcLevel(&e.AlignmentLock);
  if (e.Aligning && c.BytesPerFrame && r.BytesPerFrame) {
    KeAcquireSpinLockAtDpcLevel(&e.RenderListLock);
    PLIST_ENTRY current = e.AlignmentContext;
    // Reached when the free list was empty as alignment began. The event is set here too, so that
    // the waiting thread does not hang.
    if (current == &e.FreeRender || !current) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "alignment ran past the free render contexts");
      e.Aligning = FALSE;
      e.Stats.AlignmentsAbandoned++;
      KeSetEvent(&e.AlignmentDone, IO_NO_INCREMENT, FALSE);
    } else {
      PENGINE_TRANSFER t = CONTAINING_RECORD(current, ENGINE_TRANSFER, Links);
      // Converts captured bytes to render bytes through whole frames: 384 bytes at 8 per frame are
      // 48 frames, or 192 bytes at 4 per render frame.
      t->CountedBytes += CapturedBytes / c.BytesPerFrame * r.BytesPerFrame;
      if (++e.AlignmentTransfers >= per) {
        e.AlignmentTransfers = 0;
        if (current->Flink == &e.FreeRender) {
          KeAcquireSpinLockAtDpcLevel(&e.AccumulatorLock);
          // The last free context is full, so its surplus becomes the starting accumulator: 1544
          // counted against 1536 nominal at 8 bytes per frame gives +1.
          e.Accumulator = ((LONG)t->CountedBytes - (LONG)r.NominalBytes) / (LONG)r.BytesPerFrame;
          e.Stats.Accumulator = e.Accumulator;
          KeReleaseSpinLockFromDpcLevel(&e.AccumulatorLock);
          e.Aligning = FALSE;
          e.Stats.AlignmentsDone++;
          KeSetEvent(&e.AlignmentDone, IO_NO_INCREMENT, FALSE);
        } else {
          e.AlignmentContext = current->Flink;
        }
      }
    }
    KeReleaseSpinLockFromDpcLevel(&e.RenderListLock);
  }
  KeReleaseSpinLockFromDpcLevel(&e.AlignmentLock);
}

// Arms the counting that AlignmentStep does in the capture DPC, then blocks until it finishes, is
// abandoned or a direction stops. The wait has no timeout, so call it below DISPATCH_LEVEL.
VOID CUSBAudioAdapter::CoupledAlignment() {
  USBAUDIO_ENGINE &e = m_Engine;
  KIRQL irql;
  KeAcquireSpinLock(&e.AlignmentLock, &irql);
  KeAcquireSpinLockAtDpcLevel(&e.RenderListLock);
  for (PLIST_ENTRY p = e.FreeRender.Flink; p != &e.FreeRender; p = p->Flink)
    CONTAINING_RECORD(p, ENGINE_TRANSFER, Links)->CountedBytes = 0;
  e.AlignmentContext = e.FreeRender.Flink;
  e.AlignmentTransfers = 0;
  e.Aligning = TRUE;
  // Cleared before the locks are released; otherwise a step that finished at once could have its
  // signal wiped out and the wait would miss it.
  KeClearEvent(&e.AlignmentDone);
  KeReleaseSpinLockFromDpcLevel(&e.RenderListLock);
  KeReleaseSpinLock(&e.AlignmentLock, irql);

  PVOID objects[3] = {&e.AlignmentDone, &e.Dir[ENGINE_CAPTURE].Stop, &e.Dir[ENGINE_RENDER].Stop};
  NTSTATUS which = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
  // Render cannot align without capture, so a capture stop is passed on to render.
  if (which == STATUS_WAIT_0 + 1) KeSetEvent(&e.Dir[ENGINE_RENDER].Stop, IO_NO_INCREMENT, FALSE);
  if (which != STATUS_WAIT_0) {
    KeAcquireSpinLock(&e.AlignmentLock, &irql);
    // After a stop, later capture completions must no longer count into the render contexts.
    // Taking the lock also waits for a step in progress.
    e.Aligning = FALSE;
    KeReleaseSpinLock(&e.AlignmentLock, irql);
  }
}
