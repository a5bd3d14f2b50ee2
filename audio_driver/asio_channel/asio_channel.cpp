// The private channel's requests: admission and close of a handle, the
// control codes with the handle's state machine, reads and writes while the
// channel runs, cleanup that walks a handle back to open, and the channel's
// part of device removal.
#include "adapter.h"
#include "asio_protocol.h"
#include "device_values.h"
#include "tvq7_trace.h"
#include "tvq7_wide.h"

// Trace flag carried by the messages the channel's own code writes; transfer and ring messages use
// separate flags, so each can be filtered alone.
#define TRACE_FLAG_CHANNEL 0x00000800

namespace {

// States of one handle, in ascending order of what it holds. The order matters: cleanup steps down
// through the values one at a time, and its trace tests for anything above kOpen. A new state has
// to fit into this sequence.
enum : ULONG { kClosed = 0, kOpen = 1, kClaimed = 2, kPrepared = 3, kRunning = 4 };

// Beyond this a ring is refused: a frame count from user mode must not turn
// into a non-paged allocation of any size it likes. Ample for 4096-frame
// buffers of many channels.
const ULONGLONG kMaxRingBytes = 16 * 1024 * 1024;

CUSBAudioAdapter *AdapterOf(PUSBAUDIOADAPTER Adapter) { return static_cast<CUSBAudioAdapter *>(Adapter); }

// The routing code calls through plain function pointers, so these small functions carry the call
// over to the adapter's methods. Read and write share one method and differ only in the last
// argument.
NTSTATUS ChannelControlHandler(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context, PIRP Irp) {
  return AdapterOf(Adapter)->ChannelControl(Context, Irp);
}
NTSTATUS ChannelReadHandler(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context, PIRP Irp) {
  return AdapterOf(Adapter)->ChannelReadWrite(Context, Irp, FALSE);
}
NTSTATUS ChannelWriteHandler(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context, PIRP Irp) {
  return AdapterOf(Adapter)->ChannelReadWrite(Context, Irp, TRUE);
}
NTSTATUS ChannelCleanupHandler(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context, PIRP Irp) {
  return AdapterOf(Adapter)->ChannelCleanup(Context, Irp);
}

// Goes through a byte copy, so the caller's pointer needs no particular alignment. The caller must
// have checked that at least four bytes are there.
ULONG ReadUlong(const VOID *Buffer) {
  ULONG v;
  RtlCopyMemory(&v, Buffer, sizeof(v));
  return v;
}

VOID WriteUlong(VOID *Buffer, ULONG Value) { RtlCopyMemory(Buffer, &Value, sizeof(Value)); }

}  // namespace

// ---------------------------------------------------------------------------
// Seam to request routing
// ---------------------------------------------------------------------------
NTSTATUS UsbAudioChannelAdmit(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context) {
  return AdapterOf(Adapter)->ChannelAdmit(Context);
}

// Returns NULL for a major function the channel does not serve, so the result has to be tested
// before it is called.
USBAUDIO_CHANNEL_HANDLER UsbAudioChannelHandler(UCHAR MajorFunction) {
  switch (MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: return ChannelControlHandler;
    case IRP_MJ_READ: return ChannelReadHandler;
    case IRP_MJ_WRITE: return ChannelWriteHandler;
    case IRP_MJ_CLEANUP: return ChannelCleanupHandler;
    default: return NULL;
  }
}

VOID UsbAudioChannelClose(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context) {
  AdapterOf(Adapter)->ChannelClose(Context);
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::ChannelAdmit(PASIO_FILE_CONTEXT Context) {
  // The gate is entered before anything of the adapter is touched, and every path that got in has
  // to leave it again. A refused entry means the request ends with STATUS_DELETE_PENDING.
  if (!m_Gate.EnterGate()) return STATUS_DELETE_PENDING;
  Context->State = kOpen;
  m_Gate.LeaveGate();
  return STATUS_SUCCESS;
}

VOID CUSBAudioAdapter::ChannelClose(PASIO_FILE_CONTEXT Context) {
  // With the gate refused the state is left as it was.
  if (!m_Gate.EnterGate()) return;
  Context->State = kClosed;
  m_Gate.LeaveGate();
}

// Takes a handle back to kOpen from wherever it stands, under the same mutex as the control codes,
// so no prepare or start can run in between. The three tests follow each other without else: a
// running handle goes 4, 3, 2, 1 and passes through all of them, a claimed one enters at the last.
// A handle that is only open just has its queued requests cancelled. The wait on the mutex has no
// timeout, so this must not be called at DISPATCH_LEVEL.
NTSTATUS CUSBAudioAdapter::ChannelCleanup(PASIO_FILE_CONTEXT Context, PIRP Irp) {
  if (!m_Gate.EnterGate()) return STATUS_DELETE_PENDING;
  KeWaitForSingleObject(&m_ChannelMutex, Executive, KernelMode, FALSE, NULL);
  const ULONG from = Context->State;
  if (Context->State == kRunning) {
    // The result of the stop is not looked at: AsioStop goes through all its steps even when one
    // fails, and the walk back has to continue.
    AsioStop();
    Context->State = kPrepared;
  }
  if (Context->State == kPrepared) {
    AsioUnprepare();
    Context->State = kClaimed;
  }
  if (Context->State == kClaimed) {
    // Gives the claim back only if it is still marked as taken. A mismatch is traced, and the
    // handle becomes open in either case.
    if (InterlockedCompareExchange(&m_ExclusiveOwner, 0, 1) != 1)
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CHANNEL, "cleanup of a claim nobody held");
    Context->State = kOpen;
  }
  // Whatever this handle still has queued ends with it.
  m_AsioTransfer.CancelFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
  KeReleaseMutex(&m_ChannelMutex, FALSE);
  m_Gate.LeaveGate();
  if (from > kOpen) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHANNEL, "cleanup from state %u", (unsigned)from);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Control requests
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::ChannelControl(PASIO_FILE_CONTEXT Context, PIRP Irp) {
  if (!m_Gate.EnterGate()) return STATUS_DELETE_PENDING;
  KeWaitForSingleObject(&m_ChannelMutex, Executive, KernelMode, FALSE, NULL);

  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  // Every code of the channel is buffered: input and output share the
  // system buffer, which exists exactly when either length is non-zero.
  const ULONG inLength = buffer ? sp->Parameters.DeviceIoControl.InputBufferLength : 0;
  const ULONG outLength = buffer ? sp->Parameters.DeviceIoControl.OutputBufferLength : 0;
  ULONG_PTR information = 0;
  NTSTATUS status;

  switch (code) {
    case IOCTL_ASIO_GET_RATE_RANGE: {
      ULONG minimum = 0, maximum = 0;
      if (outLength < sizeof(AsioRateRange)) {
        status = STATUS_INVALID_PARAMETER;
      } else if (NT_SUCCESS(status = GetSampleRateRange(&minimum, &maximum))) {
        // Built as a local record and then copied, so the system buffer stays untouched when the
        // range cannot be read.
        AsioRateRange range = {minimum, maximum};
        RtlCopyMemory(buffer, &range, sizeof(range));
        information = sizeof(range);
      }
      break;
    }
    case IOCTL_ASIO_QUERY_FORMAT: {
      if (inLength < sizeof(AsioFormatQuery) || outLength < sizeof(AsioFormatQuery)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      AsioFormatQuery q;
      // Input and output are the same memory, so the query is copied out before the reply goes in.
      // The format tag and rate the caller sent come back unchanged next to the four filled
      // fields.
      RtlCopyMemory(&q, buffer, sizeof(q));
      // The record is packed: its fields are filled from aligned copies.
      ULONG renderChannels, renderBits, captureChannels, captureBits;
      status = AsioQueryFormat(q.FormatTag, q.SampleRate, &renderChannels, &renderBits, &captureChannels,
                               &captureBits);
      if (NT_SUCCESS(status)) {
        q.RenderChannels = renderChannels;
        q.RenderBitsPerSample = renderBits;
        q.CaptureChannels = captureChannels;
        q.CaptureBitsPerSample = captureBits;
        RtlCopyMemory(buffer, &q, sizeof(q));
        information = sizeof(q);
      }
      break;
    }
    case IOCTL_ASIO_GET_SAMPLE_RATE: {
      ULONG rate = 0;
      if (outLength < sizeof(ULONG)) {
        status = STATUS_INVALID_PARAMETER;
      } else if (NT_SUCCESS(status = GetSampleRate(&rate))) {
        WriteUlong(buffer, rate);
        information = sizeof(ULONG);
      }
      break;
    }
    case IOCTL_ASIO_SET_SAMPLE_RATE: {
      // The rate has to be read here, before the reply below overwrites the same buffer.
      status = inLength < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : AsioSetSampleRate(ReadUlong(buffer));
      // The reset-endpoints word goes back whatever became of the rate.
      if (outLength >= sizeof(ULONG)) {
        WriteUlong(buffer, 0);
        information = sizeof(ULONG);
      }
      break;
    }
    case IOCTL_ASIO_GET_DSD_SUPPORT:
      if (outLength < sizeof(ULONG)) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        WriteUlong(buffer, m_NativeDsd ? 1 : 0);
        information = sizeof(ULONG);
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_ASIO_CLAIM:
      // A handle that already holds the claim fails this state test, while a second handle passes
      // it and then finds the owner word taken, which gives STATUS_DEVICE_BUSY.
      if (Context->State != kOpen) {
        status = STATUS_UNSUCCESSFUL;
      } else if (InterlockedCompareExchange(&m_ExclusiveOwner, 1, 0) != 0) {
        status = STATUS_DEVICE_BUSY;
      } else {
        Context->State = kClaimed;
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_ASIO_PREPARE:
      if (Context->State != kClaimed) {
        status = STATUS_UNSUCCESSFUL;
      } else if (inLength < sizeof(AsioPrepareRequest)) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        AsioPrepareRequest request;
        RtlCopyMemory(&request, buffer, sizeof(request));
        status = AsioPrepare(&request);
        // A failed prepare has undone its own work, so the handle stays claimed and may try again
        // with other parameters.
        if (NT_SUCCESS(status)) Context->State = kPrepared;
      }
      break;
    case IOCTL_ASIO_START:
      if (Context->State != kPrepared) {
        status = STATUS_UNSUCCESSFUL;
      } else if (NT_SUCCESS(status = AsioStart(Context))) {
        Context->State = kRunning;
      }
      break;
    case IOCTL_ASIO_STOP:
      if (Context->State != kRunning) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        NTSTATUS stopped = AsioStop();
        if (!NT_SUCCESS(stopped))
          TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CHANNEL, "stop reported 0x%08x", (unsigned)stopped);
        // Moves on even if a direction reported an error: AsioStop has already cleared the running
        // flag and reset the rings, so kRunning would no longer be true. The client sees success
        // and the error goes to the trace.
        Context->State = kPrepared;
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_ASIO_UNPREPARE:
      if (Context->State != kPrepared) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        AsioUnprepare();
        Context->State = kClaimed;
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_ASIO_RELEASE:
      // Only a claimed handle can release. One that has prepared must unprepare first, otherwise
      // its rings would outlive the claim.
      if (Context->State != kClaimed) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        if (InterlockedCompareExchange(&m_ExclusiveOwner, 0, 1) != 1)
          TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CHANNEL, "release of a claim nobody held");
        Context->State = kOpen;
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_ASIO_GET_URB_SIZE:
      if (outLength < sizeof(ULONG)) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        // This is the value in use from the global transfer settings. The two codes that follow
        // work on the stored device setting instead, and writing it here does not change the value
        // reported by this one.
        WriteUlong(buffer, g_TransferSettings.PacketsPerCaptureTransfer);
        information = sizeof(ULONG);
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_ASIO_READ_URB_SIZE_SETTING: {
      ULONG value = 0;
      if (outLength < sizeof(ULONG)) {
        status = STATUS_INVALID_PARAMETER;
      } else if (NT_SUCCESS(status = ReadDeviceSetting(m_PhysicalDeviceObject, WIDE("IN URB Size"), &value))) {
        WriteUlong(buffer, value);
        information = sizeof(ULONG);
      }
      break;
    }
    case IOCTL_ASIO_WRITE_URB_SIZE_SETTING:
      status = inLength < sizeof(ULONG)
                   ? STATUS_INVALID_PARAMETER
                   : WriteDeviceSetting(m_PhysicalDeviceObject, WIDE("IN URB Size"), ReadUlong(buffer));
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }

  // A failed request reports no bytes. Setting the rate is the exception, since its reply word
  // counts even when the rate was refused.
  if (!NT_SUCCESS(status) && code != IOCTL_ASIO_SET_SAMPLE_RATE) information = 0;
  Irp->IoStatus.Information = information;
  KeReleaseMutex(&m_ChannelMutex, FALSE);
  m_Gate.LeaveGate();
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CHANNEL, "control 0x%08x in state %u: 0x%08x", (unsigned)code,
                (unsigned)Context->State, (unsigned)status);
  return status;
}

// Asks the model for the best format of each direction the device has. A missing stream leaves its
// pair at zero, which AsioPrepare later takes as unusable, while a failure in either existing
// direction fails the whole query. The outputs are not written at all when the rate is
// unavailable, so callers may use them only on success or must preset them.
NTSTATUS CUSBAudioAdapter::AsioQueryFormat(USHORT FormatTag, ULONG Rate, PULONG RenderChannels, PULONG RenderBits,
                                           PULONG CaptureChannels, PULONG CaptureBits) {
  NTSTATUS status = m_Model.IsSampleRateAvailable(Rate);
  if (!NT_SUCCESS(status)) return status;
  *RenderChannels = *RenderBits = *CaptureChannels = *CaptureBits = 0;
  if (m_Model.GetRenderStream()) {
    status = m_Model.GetBestFormat(USBAUDIO_DIRECTION_RENDER, FormatTag, Rate, RenderChannels, RenderBits);
    if (!NT_SUCCESS(status)) return status;
  }
  if (m_Model.GetCaptureStream()) {
    status = m_Model.GetBestFormat(USBAUDIO_DIRECTION_CAPTURE, FormatTag, Rate, CaptureChannels, CaptureBits);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::AsioSetSampleRate(ULONG Rate) {
  // A non-zero m_SampleRate goes through the full rate change. Otherwise the accepted rate is only
  // remembered in m_PendingSampleRate, where AsioPrepare picks it up.
  if (m_SampleRate) {
    ULONG resetEndpoints = 0;
    return ChangeSampleRate(Rate, &resetEndpoints);
  }
  AsioStop();
  NTSTATUS status = m_Model.IsSampleRateAvailable(Rate);
  if (NT_SUCCESS(status)) m_PendingSampleRate = Rate;
  return status;
}

// ---------------------------------------------------------------------------
// Prepare, start, stop, unprepare (inside the channel mutex)
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::AsioPrepare(const AsioPrepareRequest *Request) {
  const ULONG frames = Request->FramesPerBuffer;
  const BOOLEAN in = Request->InputActive != 0, out = Request->OutputActive != 0;
  const USHORT dsd = Request->Dsd, tag = Request->FormatTag;
  if (frames == 0 || (!in && !out)) return STATUS_INVALID_PARAMETER;
  if ((in && !m_Model.GetCaptureStream()) || (out && !m_Model.GetRenderStream())) return STATUS_INVALID_DEVICE_REQUEST;
  // The mode word goes to the device as it stands: only the two it knows.
  if (dsd > 1 || (dsd == 1 && !m_NativeDsd)) return STATUS_INVALID_DEVICE_REQUEST;
  if (tag != ASIO_FORMAT_TAG_PCM && tag != ASIO_FORMAT_TAG_IEEE_FLOAT) return STATUS_INVALID_DEVICE_REQUEST;
  if (dsd == 1 && tag == ASIO_FORMAT_TAG_IEEE_FLOAT) return STATUS_INVALID_DEVICE_REQUEST;

  // The directions are acquired before the mode is touched. From here on every failing path must
  // pass the same pair to ReleaseStreaming.
  NTSTATUS status = AcquireStreaming(in, out, dsd == 1);
  if (!NT_SUCCESS(status)) return status;
  status = SelectStreamingMode(dsd);
  if (!NT_SUCCESS(status)) {
    ReleaseStreaming(in, out);
    return status;
  }

  // While no rate is in force, the one remembered by AsioSetSampleRate decides the format and the
  // ring sizes.
  const ULONG rate = m_SampleRate ? m_SampleRate : m_PendingSampleRate;
  ULONG renderChannels = 0, renderBits = 0, captureChannels = 0, captureBits = 0;
  status = AsioQueryFormat(tag, rate, &renderChannels, &renderBits, &captureChannels, &captureBits);
  // Bytes of one frame over all channels: 2 channels of 24 bits give 2 * 24 / 8 = 6. The
  // multiplication comes first so that nothing is lost by the division.
  ULONG captureFrameBytes = captureChannels * captureBits / 8;
  // Zero without output, which makes the render size below come out as zero for a capture-only
  // stream.
  ULONG renderFrameBytes = out ? renderChannels * renderBits / 8 : 0;
  if (NT_SUCCESS(status) && ((in && captureFrameBytes == 0) || (out && renderFrameBytes == 0)))
    status = STATUS_INVALID_DEVICE_REQUEST;

  ULONGLONG captureBytes = 0, renderBytes = 0;
  if (NT_SUCCESS(status)) {
    // Frames per millisecond, rounded up: 44100 gives 45099 / 1000 = 45, and 48000 gives exactly
    // 48.
    const ULONGLONG perMs = (ULONGLONG(rate) + 999) / 1000;  // D
    // A client buffer shorter than a millisecond still gets a millisecond's worth. At 48000, 32
    // frames count as 48 and 512 stay 512.
    const ULONGLONG m = frames > perMs ? frames : perMs;      // M
    if (in) {
      // Room for three such blocks: 512 frames of 6 bytes need 3 * 512 * 6 = 9216 bytes. The
      // arithmetic is 64 bits wide, so a huge frame count runs into the limit below instead of
      // wrapping to a small size.
      captureBytes = 3 * m * captureFrameBytes;
      renderBytes = 3 * m * renderFrameBytes;
    } else {
      // Without capture the ring must also hold three whole USB transfers. With 20 ms per transfer
      // at 48000 that is 960 frames, which outweighs a 512-frame buffer and gives 3 * 960 * 6 =
      // 17280 bytes.
      const ULONGLONG transfer = perMs * g_TransferSettings.RenderMsPerTransfer;
      renderBytes = 3 * (transfer > m ? transfer : m) * renderFrameBytes;
    }
    // This check also ensures that the casts to ULONG further down lose nothing.
    if (captureBytes > kMaxRingBytes || renderBytes > kMaxRingBytes) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL, "prepare of %u frames refused: rings too large",
                  (unsigned)frames);
      status = STATUS_INVALID_PARAMETER;
    }
  }

  // Silence has a different byte pattern in DSD than in PCM, so the ring is told which one to use
  // when it has to invent data.
  const UCHAR fill = dsd == 1 ? AUDIO_RING_DSD_FILL : AUDIO_RING_PCM_FILL;
  if (NT_SUCCESS(status) && in)
    status = m_AsioTransfer.CaptureRing().Allocate(g_UsbAudioPoolType, ULONG(captureBytes), captureFrameBytes, fill,
                                                   TRUE);
  if (NT_SUCCESS(status) && out)
    status = m_AsioTransfer.RenderRing().Allocate(g_UsbAudioPoolType, ULONG(renderBytes), renderFrameBytes, fill,
                                                  FALSE);
  if (!NT_SUCCESS(status)) {
    // Covers every failure since the mode was selected, including a capture ring that was
    // allocated before the render ring failed. The undo runs in reverse: rings, mode, directions.
    m_AsioTransfer.FreeRings();
    SelectStreamingMode(0);
    ReleaseStreaming(in, out);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL, "prepare failed 0x%08x", (unsigned)status);
    return status;
  }
  m_AsioTransfer.SetMode(dsd, tag);

  if (in && out) {
    ReadUsbMarginSetting(m_PhysicalDeviceObject);
    // Output starts one buffer behind the input.
    ULONGLONG initial = ULONGLONG(frames) * renderFrameBytes;
    // The ring remembers this fill, so each later start begins with the same lead. With 512 frames
    // of 6 bytes it is 3072 of the 9216 bytes. The ring holds at least three times the fill, so
    // the cap is not reached with the sizes computed above.
    m_AsioTransfer.RenderRing().Reset(initial < renderBytes ? ULONG(initial) : ULONG(renderBytes));
  }
  // Percentages above 100 are cut to 100. The value is kept until AsioStart hands it to the render
  // path.
  m_AsioBufferPercent = Request->BufferSizePercent > 100 ? 100 : Request->BufferSizePercent;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHANNEL, "prepared %u frames: capture %u bytes, render %u bytes",
              (unsigned)frames, (unsigned)captureBytes, (unsigned)renderBytes);
  return STATUS_SUCCESS;
}

// Starts the directions whose rings exist, capture first, and opens the channel for reads and
// writes as the very last step. A stream that already runs is reported as success and keeps its
// runner.
NTSTATUS CUSBAudioAdapter::AsioStart(PASIO_FILE_CONTEXT Runner) {
  if (IsAsioRunning()) return STATUS_SUCCESS;
  const BOOLEAN capture = m_AsioTransfer.CaptureRing().IsAllocated();
  const BOOLEAN render = m_AsioTransfer.RenderRing().IsAllocated();
  if (!capture && !render) return STATUS_INVALID_DEVICE_REQUEST;

  BOOLEAN captureStarted = FALSE, renderStarted = FALSE;
  NTSTATUS status = STATUS_SUCCESS;
  if (capture) {
    status = StartUsbStreaming(TRUE);
    captureStarted = NT_SUCCESS(status);
  } else {
    // Without capture, writes are queued and need the thread to carry them into the render ring.
    // With capture they go into the ring directly, so no thread is started.
    status = m_AsioTransfer.StartWriteThread();
  }
  if (NT_SUCCESS(status) && render) {
    status = StartUsbStreaming(FALSE);
    renderStarted = NT_SUCCESS(status);
    if (NT_SUCCESS(status)) status = SetUpAsioRenderPath(m_AsioBufferPercent);
  }

  if (!NT_SUCCESS(status)) {
    // Reached from any point of the start, so the render path may not have been set up and the
    // write thread may not exist. Only the USB directions are guarded by flags.
    TearDownAsioRenderPath();
    if (renderStarted) StopUsbStreaming(FALSE);
    if (captureStarted) StopUsbStreaming(TRUE);
    m_AsioTransfer.StopWriteThread();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL, "start failed 0x%08x", (unsigned)status);
    return status;
  }
  KIRQL irql;
  // Flag and runner change together under the lock that ChannelReadWrite holds while testing them,
  // so no request can see one without the other.
  KeAcquireSpinLock(&m_AsioRunningLock, &irql);
  InterlockedExchange(&m_AsioRunning, 1);
  m_AsioRunner = Runner;
  KeReleaseSpinLock(&m_AsioRunningLock, irql);
  return STATUS_SUCCESS;
}

// Shuts the door first, then empties the house: once the flag is cleared under the lock, no new
// request gets into the queue, and those already there are ended before the USB directions stop.
// Calling it on a stopped channel does nothing and succeeds. An error does not cut the sequence
// short; if both directions fail, the render status is the one returned.
NTSTATUS CUSBAudioAdapter::AsioStop() {
  KIRQL irql;
  KeAcquireSpinLock(&m_AsioRunningLock, &irql);
  // The exchange yields the old value, so of two stops only the one that finds 1 does the work.
  const LONG running = InterlockedExchange(&m_AsioRunning, 0);
  m_AsioRunner = NULL;
  KeReleaseSpinLock(&m_AsioRunningLock, irql);
  if (!running) return STATUS_SUCCESS;

  m_AsioTransfer.StopRequests();
  TearDownAsioRenderPath();
  NTSTATUS status = STATUS_SUCCESS;
  if (m_AsioTransfer.CaptureRing().IsAllocated()) {
    NTSTATUS s = StopUsbStreaming(TRUE);
    if (!NT_SUCCESS(s)) status = s;
  }
  if (m_AsioTransfer.RenderRing().IsAllocated()) {
    NTSTATUS s = StopUsbStreaming(FALSE);
    if (!NT_SUCCESS(s)) status = s;
  }
  // A read the capture path had in hand while the queue was emptied went
  // back into it; with the directions stopped nothing serves it any more.
  m_AsioTransfer.StopRequests();
  // Only now, with both directions stopped, do the rings start over. They stay allocated, so a new
  // start needs no new prepare.
  m_AsioTransfer.ResetRings();
  return status;
}

VOID CUSBAudioAdapter::AsioUnprepare() {
  // The rings are the record of which directions were acquired, so this must be read before
  // FreeRings wipes it. ReleaseStreaming then gets the same pair that AsioPrepare acquired.
  const BOOLEAN capture = m_AsioTransfer.CaptureRing().IsAllocated();
  const BOOLEAN render = m_AsioTransfer.RenderRing().IsAllocated();
  m_AsioTransfer.FreeRings();
  NTSTATUS s = SelectStreamingMode(0);
  if (!NT_SUCCESS(s)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CHANNEL, "back to PCM failed 0x%08x", (unsigned)s);
  ReleaseStreaming(capture, render);
}

// Has no handle to consult and therefore goes by the rings: with none allocated there is nothing
// to unprepare, which also makes a second call pass without releasing twice. The state stored in a
// handle is not changed here.
VOID CUSBAudioAdapter::AsioShutdown() {
  KeWaitForSingleObject(&m_ChannelMutex, Executive, KernelMode, FALSE, NULL);
  AsioStop();
  if (m_AsioTransfer.CaptureRing().IsAllocated() || m_AsioTransfer.RenderRing().IsAllocated()) AsioUnprepare();
  KeReleaseMutex(&m_ChannelMutex, FALSE);
}

// ---------------------------------------------------------------------------
// Reads and writes
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::ChannelReadWrite(PASIO_FILE_CONTEXT Context, PIRP Irp, BOOLEAN Write) {
  if (!m_Gate.EnterGate()) return STATUS_DELETE_PENDING;
  PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
  NTSTATUS status;
  KIRQL irql;
  // Queued under the running lock: a stop that clears the flag finds the
  // request in the queue. Only the handle that started the stream moves its
  // audio.
  KeAcquireSpinLock(&m_AsioRunningLock, &irql);
  if (!m_AsioRunning || m_AsioRunner != Context)
    status = STATUS_UNSUCCESSFUL;
  else if (Write)
    status = m_AsioTransfer.Write(device, Irp, g_UsbAudioPagePriority);
  else
    status = m_AsioTransfer.Read(device, Irp, g_UsbAudioPagePriority);
  // A queued request may be completed by another thread at any time, so nothing from here on
  // touches Irp; only the status is passed back.
  KeReleaseSpinLock(&m_AsioRunningLock, irql);
  m_Gate.LeaveGate();
  return status;
}
