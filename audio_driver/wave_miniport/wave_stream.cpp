// CUSBAudioWaveStream: format, state, position and the cyclic buffer of one
// pin, and the handover of buffer regions to the streaming engine.
#include "wave_stream.h"

#include "adapter.h"
#include "tvq7_trace.h"
#include "wave_miniport.h"

namespace {

// A format some client names 176000 Hz means the 176.4 kHz family.
const ULONG kRate176000 = 176000, kRate176400 = 176400;

}  // namespace

// Checks a client's format and reduces it to the few numbers the stream and the adapter use. Init
// and SetFormat both come through here. Sizes are tested before the fields behind them are read,
// since FormatSize is the only statement of how long the structure is.
NTSTATUS UsbAudioReadStreamFormat(const KSDATAFORMAT *DataFormat, PUSBAUDIO_STREAM_FORMAT Format) {
  if (!DataFormat || !Format) return STATUS_INVALID_PARAMETER;
  if (DataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
      !IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return STATUS_INVALID_PARAMETER;
  const WAVEFORMATEX *wave = &((const KSDATAFORMAT_WAVEFORMATEX *)DataFormat)->WaveFormatEx;
  USHORT tag = wave->wFormatTag;
  switch (tag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_IEEE_FLOAT:
    case WAVE_FORMAT_ALAW:
    case WAVE_FORMAT_MULAW:
      break;
    case WAVE_FORMAT_EXTENSIBLE: {
      // Both lengths must cover the extension before SubFormat is read: 64 + 40 = 104 bytes in
      // all, and 22 in cbSize.
      if (DataFormat->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE) ||
          wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
        return STATUS_INVALID_PARAMETER;
      // The subtype replaces the extensible tag, so the adapter is told the sample type itself. A
      // subtype outside these four is refused.
      const GUID &sub = ((const WAVEFORMATEXTENSIBLE *)(DataFormat + 1))->SubFormat;
      if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_PCM)) tag = USBAUDIO_TAG_PCM;
      else if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) tag = USBAUDIO_TAG_FLOAT;
      else if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_ALAW)) tag = USBAUDIO_TAG_ALAW;
      else if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_MULAW)) tag = USBAUDIO_TAG_MULAW;
      else return STATUS_NOT_SUPPORTED;
      break;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
  // The buffer, the positions and the converters all count in whole frames
  // of this block.
  if (wave->nChannels == 0 || wave->nSamplesPerSec == 0 || wave->wBitsPerSample == 0 ||
      wave->wBitsPerSample % 8 != 0 || wave->nBlockAlign == 0 ||
      (ULONG)wave->nBlockAlign != (ULONG)wave->nChannels * (wave->wBitsPerSample / 8))
    return STATUS_INVALID_PARAMETER;
  // Written only after the last check, so a refused format leaves the caller's structure
  // untouched. For 2 channels of 24 bits only a block of 2 x 3 = 6 bytes gets this far; 8 is
  // refused.
  Format->FormatTag = tag;
  Format->Channels = wave->nChannels;
  Format->BitsPerSample = wave->wBitsPerSample;
  Format->SampleRate = wave->nSamplesPerSec;
  Format->BlockAlign = wave->nBlockAlign;
  return STATUS_SUCCESS;
}

CUSBAudioWaveStream::CUSBAudioWaveStream(CUSBAudioWaveMiniport *Miniport, ULONG Pin, BOOLEAN Capture)
    : m_References(1),
      m_Miniport(Miniport),
      m_Pin(Pin),
      m_Capture(Capture),
      m_StateWord(KSSTATE_STOP),
      m_ServiceGroup(NULL),
      m_Buffer(NULL),
      m_AllocatedSize(0),
      m_BufferSize(0),
      m_NotificationFrames(0),
      m_QueueOffset(0),
      m_FirstTransfer(0),
      m_LatencyBytes(0),
      m_Running(FALSE),
      m_Notifying(0),
      m_Acquired(TRUE),  // the miniport acquired the direction for it
      m_FormatSet(FALSE) {
  RtlZeroMemory(&m_Format, sizeof(m_Format));
  KeInitializeMutex(&m_ControlLock, 0);
  // The stream keeps the miniport alive until the end of Teardown. The miniport's slot holds no
  // reference back, so the two do not form a cycle.
  static_cast<IUSBAudioMiniport *>(m_Miniport)->AddRef();
}

CUSBAudioWaveStream::~CUSBAudioWaveStream() { Teardown(); }

// Undoes whatever Init and the state changes achieved, also after an Init that failed halfway; the
// flags and NULL pointers tell which steps apply. The order matters: streaming stops first, then
// the format is closed, the engine's way in is shut, the direction is given back, and only then is
// the buffer freed.
VOID CUSBAudioWaveStream::Teardown() {
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  // Down to stop the way the port would walk it.
  while (State() != KSSTATE_STOP) {
    KSSTATE next = State() == KSSTATE_RUN ? KSSTATE_PAUSE : State() == KSSTATE_PAUSE ? KSSTATE_ACQUIRE : KSSTATE_STOP;
    // If a step down is refused, the state is set anyway. Without that the loop would try the same
    // step for ever.
    if (!NT_SUCCESS(SetState(next))) SetStateWord(next);
  }
  if (m_FormatSet && adapter) adapter->CloseStreamFormat(m_Capture);
  m_FormatSet = FALSE;
  // Engine calls reach the stream through the miniport's direction gate and use m_Buffer, so the
  // gate has to be closed before the buffer goes.
  m_Miniport->StreamGone(this, m_Capture);
  if (m_Acquired && adapter) adapter->ReleaseStreaming(m_Capture, !m_Capture);
  m_Acquired = FALSE;
  if (m_Buffer) ExFreePoolWithTag(m_Buffer, USBAUDIO_POOL_TAG);
  m_Buffer = NULL;
  m_AllocatedSize = m_BufferSize = 0;
  if (m_ServiceGroup) m_ServiceGroup->Release();
  m_ServiceGroup = NULL;
  // Comes last, because every step above goes through m_Miniport or the adapter it holds.
  static_cast<IUSBAudioMiniport *>(m_Miniport)->Release();
}

NTSTATUS CUSBAudioWaveStream::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniportWaveCyclicStream)) {
    *Object = static_cast<IMiniportWaveCyclicStream *>(this);
  } else if (IsEqualGUID(Iid, IID_IDmaChannel)) {
    *Object = static_cast<IDmaChannel *>(this);
  } else {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

ULONG CUSBAudioWaveStream::Release() {
  LONG n = InterlockedDecrement(&m_References);
  if (n == 0) delete this;
  return (ULONG)n;
}

// Frames are rounded down before they become bytes: 44100 Hz with 4-byte frames gives 4410 x 4 =
// 17640, and 11025 Hz gives 1102 x 4 = 4408. A size beyond 32 bits comes back as 0, which Init and
// SetFormat refuse.
ULONG CUSBAudioWaveStream::HundredMsBytes(const USBAUDIO_STREAM_FORMAT &Format) const {
  // Whole frames, so the buffer end never splits one.
  ULONGLONG bytes = (ULONGLONG)Format.SampleRate * 100 / 1000 * Format.BlockAlign;
  return bytes > MAXULONG ? 0 : (ULONG)bytes;
}

ULONG CUSBAudioWaveStream::ComputeLatencyBytes() const {
  // Capture: 8 transfers of "IN URB Size" packets; render: N transfers of P ms.
  ULONG packets = g_TransferSettings.PacketsPerCaptureTransfer ? g_TransferSettings.PacketsPerCaptureTransfer : 1;
  ULONG ms = m_Capture ? 8 * packets
                       : g_TransferSettings.RenderTransfersInFlight * g_TransferSettings.RenderMsPerTransfer;
  // Each capture packet counts as one millisecond. With 4 packets, 48000 Hz and 6-byte frames that
  // is 8 x 4 = 32 ms, or 6 x 32 x 48 = 9216 bytes. The rate is cut to whole frames per
  // millisecond, so 44100 Hz counts as 44. SetBufferSize uses the result as its lower limit.
  ULONGLONG bytes = (ULONGLONG)m_Format.BlockAlign * ms * (m_Format.SampleRate / 1000);
  return bytes > MAXULONG ? MAXULONG : (ULONG)bytes;
}

// An early return leaves what was done so far in the members. NewStream then releases the stream,
// and Teardown cleans up.
NTSTATUS CUSBAudioWaveStream::Init(const KSDATAFORMAT *DataFormat, PSERVICEGROUP *ServiceGroup) {
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  if (!adapter || !ServiceGroup) return STATUS_INVALID_PARAMETER;
  *ServiceGroup = NULL;
  m_Running.Initialize(FALSE);
  NTSTATUS status = PcNewServiceGroup(&m_ServiceGroup, NULL);
  if (!NT_SUCCESS(status)) {
    m_ServiceGroup = NULL;
    return status;
  }
  USBAUDIO_STREAM_FORMAT format;
  status = UsbAudioReadStreamFormat(DataFormat, &format);
  if (!NT_SUCCESS(status)) return status;
  ULONG size = HundredMsBytes(format);
  if (!size) return STATUS_INVALID_PARAMETER;
  // The adapter's rate and sample-format checks come before the memory.
  status = adapter->SetStreamFormat(m_Capture, format.FormatTag, format.Channels, format.BitsPerSample,
                                    format.SampleRate);
  if (!NT_SUCCESS(status)) return status;
  // Noted at once, so that a failed allocation below still makes Teardown close the format in the
  // adapter.
  m_FormatSet = TRUE;
  m_Format = format;
  status = AllocateBuffer(size, NULL);
  if (!NT_SUCCESS(status)) return status;
  m_Tracker.Reset(m_BufferSize, m_Capture);
  m_LatencyBytes = ComputeLatencyBytes();
  // One reference stays with the stream and one goes to the caller.
  m_ServiceGroup->AddRef();
  *ServiceGroup = m_ServiceGroup;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IMiniportWaveCyclicStream
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioWaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  if (!adapter) return STATUS_INVALID_DEVICE_REQUEST;
  KeWaitForSingleObject(&m_ControlLock, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  USBAUDIO_STREAM_FORMAT format;
  if (State() == KSSTATE_RUN || !NT_SUCCESS(UsbAudioReadStreamFormat(DataFormat, &format))) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    // Mapped before the size is computed, so the buffer holds 17640 frames for 100 ms rather than
    // 17600.
    if (format.SampleRate == kRate176000) format.SampleRate = kRate176400;
    ULONG size = HundredMsBytes(format);
    BOOLEAN paused = State() == KSSTATE_PAUSE;
    if (!size) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
      // In pause the adapter is already streaming and holds regions of the old buffer, so it must
      // stop before that buffer can be replaced.
      if (paused) adapter->StopStream(m_Capture);
      status = adapter->ChangeStreamFormat(m_Capture, format.FormatTag, format.Channels, format.BitsPerSample,
                                           format.SampleRate);
      PUCHAR buffer = NULL;
      if (NT_SUCCESS(status)) {
        // The new buffer is allocated while the old one still exists. If that fails, the stream
        // keeps a buffer that fits its old format.
        buffer = (PUCHAR)ExAllocatePoolWithTag(g_UsbAudioPoolType, size, USBAUDIO_POOL_TAG);
        if (!buffer) status = STATUS_INSUFFICIENT_RESOURCES;
      }
      if (NT_SUCCESS(status)) {
        RtlZeroMemory(buffer, size);
        if (m_Buffer) ExFreePoolWithTag(m_Buffer, USBAUDIO_POOL_TAG);
        m_Buffer = buffer;
        m_AllocatedSize = m_BufferSize = size;
        m_QueueOffset = 0;
        m_FirstTransfer = 0;
        m_Format = format;
        m_Tracker.Reset(m_BufferSize, m_Capture);
        m_LatencyBytes = ComputeLatencyBytes();
      } else {
        // The stream keeps its old format, in the adapter too.
        NTSTATUS back = adapter->ChangeStreamFormat(m_Capture, m_Format.FormatTag, m_Format.Channels,
                                                    m_Format.BitsPerSample, m_Format.SampleRate);
        if (!NT_SUCCESS(back))
          TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "old stream format not restored 0x%08x", (unsigned)back);
      }
      // A paused stream is restarted after a failed change too, then with the old format and
      // buffer, because it was stopped above in either case.
      if (paused) {
        NTSTATUS started = StartStreaming();
        if (!NT_SUCCESS(started)) {
          // Not streaming any more: a later pause-to-acquire must not stop
          // somebody else's streaming.
          TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "restart after format change failed 0x%08x",
                      (unsigned)started);
          SetStateWord(KSSTATE_ACQUIRE);
          // An earlier error from the format change itself is the one reported.
          if (NT_SUCCESS(status)) status = started;
        }
      }
    }
  }
  KeReleaseMutex(&m_ControlLock, FALSE);
  return status;
}

ULONG CUSBAudioWaveStream::SetNotificationFreq(ULONG Interval, PULONG FrameSize) {
  // An interval of 10 ms at 44100 Hz is 441 frames, or 1764 bytes with 4-byte frames. The interval
  // is returned as it came, so the port sees its request accepted unchanged.
  ULONGLONG frames = (ULONGLONG)Interval * m_Format.SampleRate / 1000;
  if (frames > MAXULONG) frames = MAXULONG;
  m_NotificationFrames = (ULONG)frames;
  ULONGLONG bytes = frames * m_Format.BlockAlign;
  if (FrameSize) *FrameSize = bytes > MAXULONG ? MAXULONG : (ULONG)bytes;
  return Interval;
}

// Called with m_ControlLock held and an adapter present; SetState and SetFormat see to both.
// Queueing starts again at the beginning of the buffer.
NTSTATUS CUSBAudioWaveStream::StartStreaming() {
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  m_FirstTransfer = 1;
  m_QueueOffset = 0;
  NTSTATUS status = adapter->StartStream(m_Capture);
  if (!NT_SUCCESS(status)) return status;
  if (m_Capture) {
    m_Tracker.Reset(m_BufferSize, TRUE);
    // Capture needs space before the first sound arrives, so the whole buffer is handed over now
    // and CopyFrom returns the parts that were read. Render queues nothing here; its data starts
    // with RequeueRender.
    if (m_Buffer && m_BufferSize) adapter->QueueCaptureBuffer(m_Buffer, m_BufferSize, FALSE);
  }
  return STATUS_SUCCESS;
}

// Only steps between neighbouring states are taken, so stop to pause directly is refused. The
// state word changes after the step has succeeded; a failed start therefore leaves the stream in
// acquire. The lock keeps SetFormat from swapping the buffer during a step.
NTSTATUS CUSBAudioWaveStream::SetState(KSSTATE NewState) {
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  if ((ULONG)NewState > (ULONG)KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&m_ControlLock, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  KSSTATE from = State();
  if (NewState == from) {
    // nothing to do
  } else if (from == KSSTATE_STOP && NewState == KSSTATE_ACQUIRE) {
    m_Tracker.Reset(m_BufferSize, m_Capture);
    m_QueueOffset = 0;
  } else if (from == KSSTATE_ACQUIRE && NewState == KSSTATE_STOP) {
    m_Tracker.Reset(m_BufferSize, m_Capture);
    m_QueueOffset = 0;
  } else if (from == KSSTATE_ACQUIRE && NewState == KSSTATE_PAUSE) {
    status = adapter ? StartStreaming() : STATUS_INVALID_DEVICE_REQUEST;
  } else if (from == KSSTATE_PAUSE && NewState == KSSTATE_ACQUIRE) {
    // Without an adapter this step still succeeds, so the way down to stop stays open.
    status = adapter ? adapter->StopStream(m_Capture) : STATUS_SUCCESS;
  } else if (from == KSSTATE_PAUSE && NewState == KSSTATE_RUN) {
    // Marked before the gate opens, so a call that enters the running gate finds the mark already
    // set.
    m_Tracker.SetResync();
    m_Running.ReopenGate();
  } else if (from == KSSTATE_RUN && NewState == KSSTATE_PAUSE) {
    // Waits for RequeueRender and for callers between EnterStream and LeaveStream, so none of them
    // is still at work when pause is reported.
    m_Running.CloseGateAndWait();
  } else {
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) SetStateWord(NewState);
  else TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "state %u to %u refused 0x%08x", (unsigned)from,
                   (unsigned)NewState, (unsigned)status);
  KeReleaseMutex(&m_ControlLock, FALSE);
  return status;
}

NTSTATUS CUSBAudioWaveStream::GetPosition(PULONG Position) {
  if (!Position) return STATUS_INVALID_PARAMETER;
  // The tracker's byte count is cut to a frame boundary: 1003 with 4-byte frames becomes 1000.
  ULONG position = m_Tracker.GetPosition();
  // Whole frames: the port copies from and to here.
  if (m_Format.BlockAlign) position -= position % m_Format.BlockAlign;
  *Position = position;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioWaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
  if (!PhysicalPosition) return STATUS_INVALID_PARAMETER;
  // Converts bytes to units of 100 ns. At 4 bytes x 48000 Hz = 192000 per second, 288000 bytes are
  // one whole second and a rest of 96000, which gives 10000000 + 5000000 = 15000000. The check
  // below also prevents a division by zero.
  LONGLONG perSecond = (LONGLONG)m_Format.BlockAlign * m_Format.SampleRate;
  if (perSecond <= 0) return STATUS_INVALID_DEVICE_REQUEST;
  LONGLONG value = *PhysicalPosition;
  // Whole seconds first: value x 10^7 alone would overflow for long streams.
  *PhysicalPosition = value / perSecond * 10000000 + value % perSecond * 10000000 / perSecond;
  return STATUS_SUCCESS;
}

void CUSBAudioWaveStream::Silence(PVOID Buffer, ULONG ByteCount) {
  if (!Buffer || !ByteCount) return;
  // 8-bit PCM is unsigned with its middle at 0x80; wider PCM and float are silent at zero.
  RtlFillMemory(Buffer, ByteCount, m_Format.BitsPerSample == 8 ? 0x80 : 0x00);
}

// ---------------------------------------------------------------------------
// IDmaChannel: the cyclic buffer in system memory
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioWaveStream::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS) {
  if (BufferSize == 0) return STATUS_INVALID_PARAMETER;
  // The engine holds regions of the buffer while the direction streams.
  if (State() >= KSSTATE_PAUSE) return STATUS_INVALID_DEVICE_REQUEST;
  // The old buffer is freed only once the new one exists, so a failed allocation changes nothing.
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(g_UsbAudioPoolType, BufferSize, USBAUDIO_POOL_TAG);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, BufferSize);
  if (m_Buffer) ExFreePoolWithTag(m_Buffer, USBAUDIO_POOL_TAG);
  m_Buffer = buffer;
  m_AllocatedSize = m_BufferSize = BufferSize;
  m_QueueOffset = 0;
  m_FirstTransfer = 0;
  m_Tracker.Reset(m_BufferSize, m_Capture);
  return STATUS_SUCCESS;
}

void CUSBAudioWaveStream::FreeBuffer() {
  if (State() >= KSSTATE_PAUSE) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "buffer not freed while streaming");
    return;
  }
  if (m_Buffer) ExFreePoolWithTag(m_Buffer, USBAUDIO_POOL_TAG);
  // NULL and size 0 keep Teardown from freeing it again and make InBuffer, and with it the copies,
  // refuse all addresses.
  m_Buffer = NULL;
  m_AllocatedSize = m_BufferSize = 0;
  m_Tracker.Reset(0, m_Capture);
}

ULONG CUSBAudioWaveStream::TransferCount() { return m_BufferSize; }
ULONG CUSBAudioWaveStream::MaximumBufferSize() { return HundredMsBytes(m_Format); }
// The allocated size stays as it is when SetBufferSize shortens the part in use, so the buffer can
// later grow back up to it.
ULONG CUSBAudioWaveStream::AllocatedBufferSize() { return m_AllocatedSize; }
ULONG CUSBAudioWaveStream::BufferSize() { return m_BufferSize; }

void CUSBAudioWaveStream::SetBufferSize(ULONG BufferSize) {
  // An unsuitable size is ignored without an error; the port can read the outcome from
  // BufferSize(). With 17640 bytes allocated, 4-byte frames and a latency below the request, 10001
  // becomes 10000. The memory is not reallocated.
  if (BufferSize > m_AllocatedSize || BufferSize < m_LatencyBytes || BufferSize == 0) return;
  if (State() >= KSSTATE_PAUSE) return;  // regions of it are with the engine
  if (m_Format.BlockAlign) BufferSize -= BufferSize % m_Format.BlockAlign;
  if (!BufferSize) return;
  m_BufferSize = BufferSize;
  m_QueueOffset = 0;
  m_Tracker.Reset(m_BufferSize, m_Capture);
}

PVOID CUSBAudioWaveStream::SystemAddress() { return m_Buffer; }

PHYSICAL_ADDRESS CUSBAudioWaveStream::PhysicalAddress() {
  PHYSICAL_ADDRESS address;
  // This is the virtual address in the form of a physical one, not an address a device could use
  // for DMA.
  address.QuadPart = (LONGLONG)(ULONG_PTR)m_Buffer;
  return address;
}

PADAPTER_OBJECT CUSBAudioWaveStream::GetAdapterObject() { return NULL; }

BOOLEAN CUSBAudioWaveStream::InBuffer(PVOID Address, ULONG Bytes) const {
  if (!m_Buffer || !Address) return FALSE;
  ULONG_PTR start = (ULONG_PTR)m_Buffer, at = (ULONG_PTR)Address;
  // Compares distances instead of adding Bytes to the address, so a huge count cannot wrap around.
  // In a buffer of 17640 bytes, offset 17600 accepts 40 bytes and refuses 41. The end address with
  // 0 bytes passes, which is why CopyTo and CopyFrom exclude it themselves.
  return at >= start && at - start <= m_BufferSize && Bytes <= m_BufferSize - (at - start);
}

void CUSBAudioWaveStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
  // Destination is in the cyclic buffer; the copy wraps at its end.
  if (!ByteCount) return;
  if (!Source || !InBuffer(Destination, 0) || Destination == m_Buffer + m_BufferSize || ByteCount > m_BufferSize) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "copy of %lu bytes outside the buffer", (unsigned long)ByteCount);
    return;
  }
  ULONG offset = (ULONG)((PUCHAR)Destination - m_Buffer);
  // With a buffer of 17640 bytes, 1000 bytes at offset 17000 split into 640 up to the end and 360
  // from the start. The limit on ByteCount keeps the second part from running into the first.
  ULONG first = m_BufferSize - offset < ByteCount ? m_BufferSize - offset : ByteCount;
  RtlCopyMemory(m_Buffer + offset, Source, first);
  if (ByteCount > first) RtlCopyMemory(m_Buffer, (PUCHAR)Source + first, ByteCount - first);
}

void CUSBAudioWaveStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
  // Source is in the cyclic buffer; what was read becomes capture space.
  if (!ByteCount) return;
  if (!Destination || !InBuffer(Source, 0) || Source == m_Buffer + m_BufferSize || ByteCount > m_BufferSize) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "copy of %lu bytes outside the buffer", (unsigned long)ByteCount);
    return;
  }
  ULONG offset = (ULONG)((PUCHAR)Source - m_Buffer);
  ULONG first = m_BufferSize - offset < ByteCount ? m_BufferSize - offset : ByteCount;
  RtlCopyMemory(Destination, m_Buffer + offset, first);
  if (ByteCount > first) RtlCopyMemory((PUCHAR)Destination + first, m_Buffer, ByteCount - first);
  // Only a streaming direction has its space with the engine; before that
  // the whole buffer goes to it at once.
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  if (!m_Capture || !adapter || State() < KSSTATE_PAUSE) return;
  // Queued only after the copy, because the engine may overwrite the space from here on. The
  // pieces go back in the order they were read, so the engine fills them in the same order.
  adapter->QueueCaptureBuffer(m_Buffer + offset, first, FALSE);
  if (ByteCount > first) adapter->QueueCaptureBuffer(m_Buffer, ByteCount - first, FALSE);
}

// ---------------------------------------------------------------------------
// The engine's side
// ---------------------------------------------------------------------------
VOID CUSBAudioWaveStream::NotifyPort(PPORTWAVECYCLIC Port) {
  // One notification at a time; another processor's is enough.
  if (InterlockedCompareExchange(&m_Notifying, 1, 0) != 0) return;
  if (m_ServiceGroup) Port->Notify(m_ServiceGroup);
  // Until this is cleared every other notification is dropped, so it must follow on each path that
  // set it.
  InterlockedExchange(&m_Notifying, 0);
}

VOID CUSBAudioWaveStream::SilenceConsumed(PVOID Buffer, ULONG ByteCount) {
  if (!InBuffer(Buffer, ByteCount)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "consumed region outside the buffer");
    return;
  }
  // If the port writes nothing new here, the next pass plays silence instead of the old sound.
  Silence(Buffer, ByteCount);
}

VOID CUSBAudioWaveStream::RequeueRender(ULONG ByteCount, ULONG) {
  // Regions go to the engine only while the stream runs: handed over in
  // pause they would pile up unplayed and be played late, or twice.
  if (!m_Running.EnterGate()) return;
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  ULONG size = m_BufferSize;
  m_FirstTransfer = 0;
  if (adapter && m_Buffer && size) {
    // At most one full buffer is handed over per call, cut to whole frames, so no byte is queued
    // twice in one go.
    ULONG n = ByteCount < size ? ByteCount : size;
    if (m_Format.BlockAlign) n -= n % m_Format.BlockAlign;
    ULONG offset = m_QueueOffset % size;
    // With a size of 17640, offset 17000 and 1000 bytes, 640 go out from the end and 360 from the
    // start, and m_QueueOffset becomes 360. Each queued region is contiguous, as SilenceConsumed
    // needs it.
    ULONG first = size - offset < n ? size - offset : n;
    if (first) adapter->QueueRenderData(m_Buffer + offset, first);
    if (n > first) adapter->QueueRenderData(m_Buffer, n - first);
    m_QueueOffset = (ULONG)(((ULONGLONG)offset + n) % size);
  }
  m_Running.LeaveGate();
}

VOID CUSBAudioWaveStream::RestartCapture() {
  // The engine holds its capture list lock.
  PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
  // Position and queue start over together, so the tracker's zero matches the first byte the
  // engine fills next.
  m_Tracker.Reset(m_BufferSize, TRUE);
  if (adapter && m_Buffer && m_BufferSize) adapter->QueueCaptureBuffer(m_Buffer, m_BufferSize, TRUE);
}
