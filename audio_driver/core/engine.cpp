// Streaming engine: start and stop of USB streaming per direction, device
// format selection, the clock wait, arming, and shutdown.
#include "adapter.h"

#include "tvq7_trace.h"
#include "iso.h"
#include "usbaudio.h"

namespace {

// Starts and stops USB streaming for render and capture, counting users so that only the first
// start and the last stop touch the device. A start runs under m_FormatMutex and goes through
// fixed steps: stop leftover threads, select the device format, set the semaphores, create the
// threads once the clock is valid, then arm each direction and wait for its first completion. In
// lock-step mode both directions go through this together and their user counts stay equal. The
// events Stop, Go, Started and Idle carry the control between these methods and the streaming
// threads. This table is indexed by ENGINE_RENDER (0) and ENGINE_CAPTURE (1).
const ULONG kDirectionOf[2] = {USBAUDIO_DIRECTION_RENDER, USBAUDIO_DIRECTION_CAPTURE};

// Both list heads live in one pool block, which InitializeEngine allocates with room to align
// them.
struct ENGINE_LOOKASIDE_LISTS {
  NPAGED_LOOKASIDE_LIST Transfer;
  NPAGED_LOOKASIDE_LIST Block;
};
const ULONG kLookasideAlignment = alignof(ENGINE_LOOKASIDE_LISTS);

// Kernel timeouts count in 100 ns units and a negative value means relative to now: 1 ms becomes
// -10000.
LARGE_INTEGER RelativeMs(LONGLONG Ms) {
  LARGE_INTEGER t;
  t.QuadPart = -Ms * 10000;
  return t;
}

// Bits 5..4 of bmAttributes give the usage type of an isochronous endpoint, and 2 means implicit
// feedback data. 0x25 gives 2 and matches; 0x05 gives 0 and does not. A NULL endpoint does not
// match.
BOOLEAN IsImplicitFeedbackDataEndpoint(const USB_ENDPOINT_DESCRIPTOR *Endpoint) {
  return Endpoint && ((Endpoint->bmAttributes >> 4) & 3) == 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::InitializeEngine() {
  USBAUDIO_ENGINE &e = m_Engine;
  for (ULONG d = 0; d < 2; ++d) {
    ENGINE_DIRECTION &x = e.Dir[d];
    if (x.Thread) continue;  // a second Init keeps a running direction alone
    x.Users = 0;
    // At rest Stop and Idle are signalled, as there is no thread to stop and nothing outstanding;
    // Go, Restart and Started are clear.
    KeInitializeEvent(&x.Stop, NotificationEvent, TRUE);
    KeInitializeEvent(&x.Go, NotificationEvent, FALSE);
    KeInitializeEvent(&x.Restart, NotificationEvent, FALSE);
    KeInitializeEvent(&x.Started, NotificationEvent, FALSE);
    KeInitializeEvent(&x.Idle, NotificationEvent, TRUE);
    LONG slots = d == ENGINE_CAPTURE ? ENGINE_CAPTURE_SLOTS : (LONG)g_TransferSettings.RenderTransfersInFlight;
    // A semaphore needs a limit above zero, so a setting of 0 or less becomes one slot.
    if (slots <= 0) slots = 1;
    KeInitializeSemaphore(&x.Slots, slots, slots);
    KeInitializeSpinLock(&x.CountLock);
    KeInitializeSpinLock(&x.SubmitLock);
    KeInitializeSpinLock(&x.CompletedLock);
    InitializeListHead(&x.Completed);
    x.Outstanding = 0;
    KeInitializeDpc(&x.Dpc, d == ENGINE_CAPTURE ? CaptureDpc : RenderDpc, this);
  }
  // The feedback, alignment and render list state below is shared with the render thread, so it is
  // left alone while that thread exists.
  if (e.Dir[ENGINE_RENDER].Thread) return;
  KeInitializeEvent(&e.FeedbackIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&e.FeedbackGo, NotificationEvent, FALSE);
  KeInitializeSemaphore(&e.FeedbackSlots, 0, ENGINE_FEEDBACK_SLOTS);
  KeInitializeSpinLock(&e.FeedbackCountLock);
  KeInitializeEvent(&e.AlignmentDone, NotificationEvent, FALSE);
  KeInitializeSpinLock(&e.AlignmentLock);
  KeInitializeSpinLock(&e.AccumulatorLock);
  KeInitializeSpinLock(&e.RenderListLock);
  InitializeListHead(&e.FreeRender);
  // The lookaside lists are created once and outlive repeated calls, until DeleteEngine.
  if (!e.LookasideBlock) {
    e.LookasideBlock =
        ExAllocatePoolWithTag(CUSBCL::PoolType(), sizeof(ENGINE_LOOKASIDE_LISTS) + kLookasideAlignment, USBAUDIO_POOL_TAG);
    if (e.LookasideBlock) {
      // Rounding up stays inside the block because it was allocated one alignment larger. With an
      // alignment of 64, a block at 0x1010 puts the lists at 0x1040 and uses 48 of the 64 spare
      // bytes.
      ENGINE_LOOKASIDE_LISTS *lists =
          reinterpret_cast<ENGINE_LOOKASIDE_LISTS *>(ALIGN_UP_BY(e.LookasideBlock, kLookasideAlignment));
      e.TransferLookaside = &lists->Transfer;
      e.BlockLookaside = &lists->Block;
      ExInitializeNPagedLookasideList(e.TransferLookaside, NULL, NULL, CUSBCL::PoolType(), sizeof(ENGINE_TRANSFER),
                                      USBAUDIO_POOL_TAG, 0);
      ExInitializeNPagedLookasideList(e.BlockLookaside, NULL, NULL, CUSBCL::PoolType(), sizeof(DATA_BLOCK),
                                      USBAUDIO_POOL_TAG, 0);
    } else {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "no memory for the engine's lookaside lists");
    }
  }
}

// Every transfer and block must be back on its list and the threads must have ended before this
// runs. Clearing LookasideBlock makes a second call harmless and lets InitializeEngine create the
// lists again.
VOID CUSBAudioAdapter::DeleteEngine() {
  USBAUDIO_ENGINE &e = m_Engine;
  if (e.LookasideBlock) {
    ExDeleteNPagedLookasideList(e.TransferLookaside);
    ExDeleteNPagedLookasideList(e.BlockLookaside);
    // The address freed is the one the pool returned, not the aligned one the lists use.
    ExFreePoolWithTag(e.LookasideBlock, USBAUDIO_POOL_TAG);
    e.LookasideBlock = NULL;
  }
}

// Coupled means that capture data tells the render rate: either the model reports a common clock,
// or the data endpoint of capture alternate setting 1 is marked as implicit feedback. The count is
// checked first because alternate setting 1 need not exist.
BOOLEAN CUSBAudioAdapter::IsCoupledMode() {
  if (m_Model.IsCommonClock()) return TRUE;
  PSTREAMING_INTERFACE capture = m_Model.GetCaptureStream();
  return capture && capture->AltSettingCount > 1 &&
         IsImplicitFeedbackDataEndpoint(capture->AltSettings[1].DataEndpoint);
}

// Returns 0 when the bus interface offers no QueryBusTime, which a caller can't tell from a real
// frame 0.
ULONG CUSBAudioAdapter::QueryBusFrame() {
  const USB_BUS_INTERFACE_USBDI_V1 *bus = m_Model.GetBusInterfaceCopy();
  ULONG frame = 0;
  if (bus->QueryBusTime) bus->QueryBusTime(bus->BusContext, &frame);
  return frame;
}

// Counts one more outstanding item. Idle is cleared on the step from 0 to 1, under the same lock
// as the count, so event and count can't disagree when completions run at the same time.
VOID CUSBAudioAdapter::CountUp(ULONG Direction) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  KIRQL irql;
  KeAcquireSpinLock(&x.CountLock, &irql);
  if (x.Outstanding++ == 0) KeClearEvent(&x.Idle);
  KeReleaseSpinLock(&x.CountLock, irql);
}

VOID CUSBAudioAdapter::CountDown(ULONG Direction) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  KIRQL irql;
  KeAcquireSpinLock(&x.CountLock, &irql);
  // Only the step from 1 to 0 signals Idle. A surplus call at 0 is ignored, as the unsigned count
  // would otherwise wrap and Idle would stay clear.
  if (x.Outstanding > 0 && --x.Outstanding == 0) KeSetEvent(&x.Idle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&x.CountLock, irql);
}

// Same scheme as CountUp, with a count, lock and idle event of its own for the feedback transfers.
VOID CUSBAudioAdapter::FeedbackCountUp() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Engine.FeedbackCountLock, &irql);
  if (m_Engine.FeedbackOutstanding++ == 0) KeClearEvent(&m_Engine.FeedbackIdle);
  KeReleaseSpinLock(&m_Engine.FeedbackCountLock, irql);
}

VOID CUSBAudioAdapter::FeedbackCountDown() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Engine.FeedbackCountLock, &irql);
  if (m_Engine.FeedbackOutstanding > 0 && --m_Engine.FeedbackOutstanding == 0)
    KeSetEvent(&m_Engine.FeedbackIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&m_Engine.FeedbackCountLock, irql);
}

UCHAR CUSBAudioAdapter::RenderFillByte() {
  // Native DSD idles on its own pattern; PCM and float on zeros.
  return m_Model.GetStreamingMode() != 0 ? 0x69 : 0x00;
}

// ---------------------------------------------------------------------------
// Device format
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::SelectDeviceFormat(ULONG Direction) {
  ULONG direction = kDirectionOf[Direction];
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  if (!m_Model.GetStream(direction)) return STATUS_INVALID_DEVICE_REQUEST;
  // A format that is still selected is kept. ResetDeviceFormat clears TransferBytes to make sure
  // that the next start selects afresh.
  if (m_Model.GetCurrentAlternateSetting(direction) != 0 && x.TransferBytes) return STATUS_SUCCESS;
  USHORT tag = m_Model.GetStreamingMode() == 0 ? 3 : 1;
  // The pending rate is used only while no current rate is set.
  ULONG rate = m_SampleRate ? m_SampleRate : m_PendingSampleRate;
  ULONG channels = 0, bits = 0;
  NTSTATUS status = m_Model.GetBestFormat(direction, tag, rate, &channels, &bits);
  // In streaming mode 0 tag 3 is tried first, and tag 1 only if the device has no match. Other
  // errors are returned without a second try.
  if (status == STATUS_NO_MATCH && tag == 3) {
    tag = 1;
    status = m_Model.GetBestFormat(direction, tag, rate, &channels, &bits);
  }
  if (!NT_SUCCESS(status)) return status;
  ULONG period = Direction == ENGINE_RENDER ? g_TransferSettings.RenderMsPerTransfer
                                            : g_TransferSettings.PacketsPerCaptureTransfer;
  ULONG matched = 0, container = 0, bytes = 0, nominal = 0;
  LONG negative = 0, positive = 0;
  // Only the coupled call fills in the nominal size and the two slacks; otherwise they stay 0.
  if (m_Engine.Coupled) {
    status = m_Model.SelectStreamingFormat(direction, tag, channels, bits, rate, period, &matched, &container, &nominal,
                                           &negative, &positive, &bytes);
  } else {
    status = m_Model.SelectStreamingFormat(direction, tag, channels, bits, rate, period, &matched, &container, &bytes);
  }
  if (!NT_SUCCESS(status)) return status;
  if (!bytes) return STATUS_UNSUCCESSFUL;
  x.FormatTag = tag;
  x.Channels = matched;
  x.Bits = container;
  // Uses the channels and container size actually matched, not those asked for: 2 channels in
  // 24-bit containers make 2 * 24 / 8 = 6 bytes.
  x.BytesPerFrame = matched * container / 8;
  x.Rate = rate;
  x.TransferBytes = bytes;
  x.NominalBytes = nominal;
  x.NegativeSlack = negative;
  x.PositiveSlack = positive;
  FORMAT_RECORD &r = m_DeviceFormat[Direction == ENGINE_RENDER ? 0 : 1];
  r.FormatTag = tag;
  r.Channels = matched;
  r.BitsPerSample = container;
  r.SampleRate = rate;
  r.BytesPerFrame = x.BytesPerFrame;
  if (!x.BytesPerFrame) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

VOID CUSBAudioAdapter::ResetDeviceFormat(ULONG Direction) {
  ULONG direction = kDirectionOf[Direction];
  if (!m_Model.GetStream(direction)) return;
  ULONG channels = 0, bits = 0, bytes = 0;
  // All zeros select alternate setting 0. A failure is only traced, so that a stop always runs to
  // its end.
  NTSTATUS s = m_Model.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, &channels, &bits, &bytes);
  if (!NT_SUCCESS(s))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "alternate 0 of direction %u failed 0x%08x", Direction,
                (unsigned)s);
  m_Engine.Dir[Direction].TransferBytes = 0;
}

// Decides which side may submit first. It re-initializes semaphores, so no thread may be waiting
// on them; StartUsbStreaming stops the render thread before it calls this.
VOID CUSBAudioAdapter::SetRenderSemaphores() {
  USBAUDIO_ENGINE &e = m_Engine;
  // The feedback pipe exists once the render format is selected.
  PSTREAMING_INTERFACE stream = m_Model.GetRenderStream();
  e.ExplicitFeedback = !m_Model.IsCommonClock() && stream && stream->FeedbackPipe;
  e.PacketHeaders = m_Model.HasVendorProduct(PACKET_HEADER_VENDOR_ID, PACKET_HEADER_PRODUCT_ID);
  LONG n = (LONG)g_TransferSettings.RenderTransfersInFlight;
  if (e.ExplicitFeedback) {
    // With explicit feedback the feedback slots start full and the render slots empty, so a waiter
    // for a render slot blocks until one is released.
    KeInitializeSemaphore(&e.FeedbackSlots, ENGINE_FEEDBACK_SLOTS, ENGINE_FEEDBACK_SLOTS);
    KeInitializeSemaphore(&e.Dir[ENGINE_RENDER].Slots, 0, n);
    e.WaitingForFeedback = 1;
  } else {
    // Without explicit feedback it is the reverse: all n render slots are free at once and no
    // feedback slot can be taken.
    KeInitializeSemaphore(&e.FeedbackSlots, 0, ENGINE_FEEDBACK_SLOTS);
    KeInitializeSemaphore(&e.Dir[ENGINE_RENDER].Slots, n, n);
    e.WaitingForFeedback = 0;
  }
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::StartEngineThread(ULONG Direction) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  KeClearEvent(&x.Stop);
  // The clock must report valid before transfers can move.
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due = RelativeMs(ENGINE_CLOCK_WAIT_MS);
  KeSetTimer(&timer, due, NULL);
  BOOLEAN stable = FALSE;
  for (;;) {
    // The clock is tested before the timer, so it is checked at least once, and then about every
    // millisecond until the time is up.
    if (m_Model.IsClockStable(kDirectionOf[Direction])) {
      stable = TRUE;
      break;
    }
    if (KeReadStateTimer(&timer)) break;
    LARGE_INTEGER poll = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
  }
  // The timer lives on this stack and must be out of the system's timer queue before the method
  // returns.
  KeCancelTimer(&timer);
  if (!stable) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "clock of direction %u not valid", Direction);
    KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  HANDLE handle = NULL;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                         Direction == ENGINE_CAPTURE ? CaptureThread : RenderThread, this);
  if (!NT_SUCCESS(status)) {
    KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
    return status;
  }
  PVOID object = NULL;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
  // The object reference, not the handle, keeps the thread object valid for the wait in
  // StopEngineThread.
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // The thread runs without a pointer to wait on: stop it and let it go.
    KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
    return status;
  }
  x.Thread = (PKTHREAD)object;
  return STATUS_SUCCESS;
}

VOID CUSBAudioAdapter::StopEngineThread(ULONG Direction) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  // Taking the pointer atomically makes sure that only one caller waits for the thread and drops
  // its reference; a later call finds NULL and returns.
  PKTHREAD thread = (PKTHREAD)InterlockedExchangePointer((PVOID volatile *)&x.Thread, NULL);
  if (!thread) return;
  KeSetEvent(&x.Stop, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&x.Go);
  if (Direction == ENGINE_RENDER && KeGetCurrentIrql() <= APC_LEVEL) {
    LARGE_INTEGER t = RelativeMs(ENGINE_RENDER_IDLE_WAIT_MS);
    // Gives outstanding render transfers a limited time to finish; the result is ignored and the
    // stop goes on either way.
    KeWaitForSingleObject(&x.Idle, Executive, KernelMode, FALSE, &t);
  }
  // This wait has no timeout, so the thread must leave its loop when Stop is set, and the thread
  // itself must never call this method.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(thread);
  KeClearEvent(&x.Started);
}

// Lets a created thread begin streaming and waits until it reports Started. Stop ends the wait
// early with STATUS_CANCELLED, so a shutdown does not have to sit out the timeout.
NTSTATUS CUSBAudioAdapter::ArmAndWait(ULONG Direction) {
  ENGINE_DIRECTION &x = m_Engine.Dir[Direction];
  // Cleared before Go is set; the other way round, a quick first completion could be wiped out and
  // the wait would time out.
  KeClearEvent(&x.Started);
  KIRQL irql;
  // Render start frames are kept under the render list lock.
  PKSPIN_LOCK lock = Direction == ENGINE_CAPTURE ? &x.SubmitLock : &m_Engine.RenderListLock;
  KeAcquireSpinLock(lock, &irql);
  // Set before Go, so the thread sees the restart request as soon as it is let through.
  x.RestartFlag = TRUE;
  KeReleaseSpinLock(lock, irql);
  if (Direction == ENGINE_CAPTURE) {
    KeSetEvent(&x.Go, IO_NO_INCREMENT, FALSE);
  } else {
    KeSetEvent(&x.Go, 8, FALSE);
    KeAcquireSpinLock(&m_Engine.AccumulatorLock, &irql);
    m_Engine.Accumulator = 0;
    KeReleaseSpinLock(&m_Engine.AccumulatorLock, irql);
  }
  PVOID objects[2] = {&x.Started, &x.Stop};
  LARGE_INTEGER t = RelativeMs(ENGINE_STARTED_WAIT_MS);
  // Two objects fit in the thread's built-in wait blocks, so no array has to be passed.
  NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &t, NULL);
  if (status == STATUS_WAIT_0 + 1) return STATUS_CANCELLED;
  // A timeout is only traced and still counts as a start: a slow device does not fail the stream.
  if (status == STATUS_TIMEOUT)
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "direction %u saw no completion yet", Direction);
  m_Engine.Stats.Direction[Direction].Starts++;
  return STATUS_SUCCESS;
}

VOID CUSBAudioAdapter::ShutdownDirection(ULONG Direction) {
  // The thread goes first, so nothing is using the pipe when alternate setting 0 is selected.
  StopEngineThread(Direction);
  ResetDeviceFormat(Direction);
  // The direction's WDM data queue goes with it.
  if (Direction == ENGINE_CAPTURE) FlushCaptureBuffers();
  else FlushRenderData();
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::StartUsbStreaming(BOOLEAN Capture) {
  USBAUDIO_ENGINE &e = m_Engine;
  ENGINE_DIRECTION &render = e.Dir[ENGINE_RENDER], &capture = e.Dir[ENGINE_CAPTURE];
  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  // The DPCs read the mode while anything streams: set it only from idle.
  if (!render.Users && !capture.Users) {
    // Both modes are fixed here until the last user has gone; a change of m_BothDirections in
    // between takes effect at the next start from idle.
    e.LockStep = m_BothDirections;
    e.Coupled = e.LockStep && IsCoupledMode();
  }

  ULONG first, last;  // directions being started
  if (e.LockStep) {
    // In lock-step mode one start counts for both directions. Unequal counts mean that the pairing
    // is broken, so the start is refused.
    if (render.Users != capture.Users) {
      status = STATUS_UNSUCCESSFUL;
    } else if (render.Users) {
      // Already running: from 1 and 1 the counts go to 2 and 2, and the device is not touched.
      render.Users++;
      capture.Users++;
      KeReleaseMutex(&m_FormatMutex, FALSE);
      return STATUS_SUCCESS;
    }
    first = ENGINE_RENDER;
    last = ENGINE_CAPTURE;
  } else {
    ULONG d = Capture ? ENGINE_CAPTURE : ENGINE_RENDER;
    if (!m_Model.GetStream(kDirectionOf[d])) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (e.Dir[d].Users) {
      e.Dir[d].Users++;
      KeReleaseMutex(&m_FormatMutex, FALSE);
      return STATUS_SUCCESS;
    }
    // With one direction, first and last are equal, so the loops below run once. In lock-step mode
    // they run from render (0) to capture (1).
    first = last = d;
  }
  if (!NT_SUCCESS(status)) {
    KeReleaseMutex(&m_FormatMutex, FALSE);
    return status;
  }

  // A clean state: leftover threads go first.
  for (ULONG d = first; d <= last; ++d) StopEngineThread(d);
  // Checked under the mutex, before any format is selected, so a removed device gets no new
  // threads.
  if (KeReadStateEvent(&m_RemovalEvent)) {
    KeReleaseMutex(&m_FormatMutex, FALSE);
    return STATUS_DELETE_PENDING;
  }
  for (ULONG d = first; d <= last; ++d) {
    KIRQL irql;
    KeAcquireSpinLock(&e.Dir[d].SubmitLock, &irql);
    // Frame numbers of an earlier run mean nothing now; the first transfer has to find a new start
    // frame.
    e.Dir[d].NextStartFrame = 0;
    e.Dir[d].HaveStartFrame = FALSE;
    e.Dir[d].RestartFlag = TRUE;
    KeReleaseSpinLock(&e.Dir[d].SubmitLock, irql);
  }
  // Capture first: in lock-step mode render follows it.
  if (last == ENGINE_CAPTURE) status = SelectDeviceFormat(ENGINE_CAPTURE);
  if (NT_SUCCESS(status) && first == ENGINE_RENDER) status = SelectDeviceFormat(ENGINE_RENDER);
  if (NT_SUCCESS(status) && first == ENGINE_RENDER) SetRenderSemaphores();
  if (NT_SUCCESS(status) && last == ENGINE_CAPTURE) status = StartEngineThread(ENGINE_CAPTURE);
  if (NT_SUCCESS(status) && first == ENGINE_RENDER) status = StartEngineThread(ENGINE_RENDER);
  // Arming comes after both threads exist, and render is armed only once capture has started or
  // its wait has timed out.
  if (NT_SUCCESS(status) && last == ENGINE_CAPTURE) status = ArmAndWait(ENGINE_CAPTURE);
  if (NT_SUCCESS(status) && first == ENGINE_RENDER) status = ArmAndWait(ENGINE_RENDER);
  if (NT_SUCCESS(status)) {
    // Users are counted only after every step has succeeded, so a failed start needs no matching
    // stop.
    for (ULONG d = first; d <= last; ++d) e.Dir[d].Users++;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "USB streaming start failed 0x%08x", (unsigned)status);
    // Undoes all directions of this start, however far each got; StopEngineThread does nothing for
    // one without a thread.
    for (ULONG d = first; d <= last; ++d) {
      StopEngineThread(d);
      ResetDeviceFormat(d);
    }
  }
  KeReleaseMutex(&m_FormatMutex, FALSE);
  return status;
}

// Takes back one start. The device is shut down only with the last user: counts of 2 and 2 go to 1
// and 1, and the next stop ends streaming. A stop without users is traced and still returns
// success.
NTSTATUS CUSBAudioAdapter::StopUsbStreaming(BOOLEAN Capture) {
  USBAUDIO_ENGINE &e = m_Engine;
  ENGINE_DIRECTION &render = e.Dir[ENGINE_RENDER], &capture = e.Dir[ENGINE_CAPTURE];
  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  if (e.LockStep) {
    if (render.Users != capture.Users) {
      status = STATUS_UNSUCCESSFUL;
    } else if (render.Users == 1) {
      render.Users = capture.Users = 0;
      // Render goes down before capture, the reverse of the start, as render follows capture in
      // lock-step mode.
      ShutdownDirection(ENGINE_RENDER);
      ShutdownDirection(ENGINE_CAPTURE);
    } else if (render.Users == 0) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "USB streaming stop without users");
    } else {
      render.Users--;
      capture.Users--;
    }
  } else {
    ULONG d = Capture ? ENGINE_CAPTURE : ENGINE_RENDER;
    if (e.Dir[d].Users == 0) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "USB streaming stop of direction %u without users", d);
    } else if (--e.Dir[d].Users == 0) {
      ShutdownDirection(d);
    }
  }
  KeReleaseMutex(&m_FormatMutex, FALSE);
  return status;
}

// Reads the counts without the mutex, so the answer is a snapshot that a start or stop may
// overtake.
BOOLEAN CUSBAudioAdapter::IsUsbStreamingRunning() {
  return m_Engine.Dir[ENGINE_RENDER].Users != 0 || m_Engine.Dir[ENGINE_CAPTURE].Users != 0;
}

// A WDM stream's start: USB streaming, then the converter between its
// format and the device's.
NTSTATUS CUSBAudioAdapter::StartStream(BOOLEAN Capture) {
  NTSTATUS status = StartUsbStreaming(Capture);
  if (!NT_SUCCESS(status)) return status;
  // Comes second because the device format is known only after streaming has started. If no
  // converter is found, the start is given back so that the user count stays right.
  status = SelectStreamConverter(Capture);
  if (!NT_SUCCESS(status)) StopUsbStreaming(Capture);
  return status;
}

NTSTATUS CUSBAudioAdapter::StopStream(BOOLEAN Capture) {
  StopUsbStreaming(Capture);
  ResetStreamConverter(Capture);
  // Flushes even when other users keep the direction running; ShutdownDirection does so only for
  // the last one.
  if (Capture) FlushCaptureBuffers();
  else FlushRenderData();
  return STATUS_SUCCESS;
}
