// The wave miniport's object: creation, Init, the description, the unknown,
// data-range intersection, stream creation, power notification, signal-
// processing modes, the engine's calls and unregistration of the filter.
#include "wave_miniport.h"

#include "tvq7_trace.h"
#include "wave_stream.h"

namespace {

// Size of the format a successful intersection writes.
const ULONG kIntersectionSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
// 64 bytes of KSDATAFORMAT plus 40 of WAVEFORMATEXTENSIBLE. DataRangeIntersection puts the second
// directly behind the first, so a change of packing stops the build here instead of shifting the
// fields a client reads.
static_assert(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE) == 104, "intersection result is 104 bytes");

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }
ULONG Max(ULONG a, ULONG b) { return a > b ? a : b; }

}  // namespace

// The class identifier is ignored. On success the caller owns the one reference the constructor
// sets; if the allocation fails, *Unknown is already NULL.
NTSTATUS CreateUSBAudioWaveMiniport(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = NULL;
  CUSBAudioWaveMiniport *miniport = new (PoolType, USBAUDIO_OBJECT_TAG) CUSBAudioWaveMiniport(OuterUnknown);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<IUSBAudioMiniport *>(miniport));
  return STATUS_SUCCESS;
}

// The outer unknown is kept without a reference, as aggregation demands: a reference back to the
// owner would keep both objects alive for good. The pointers Init fills start as NULL, and the
// destructor relies on that when Init failed or never ran.
CUSBAudioWaveMiniport::CUSBAudioWaveMiniport(PUNKNOWN OuterUnknown)
    : m_OuterUnknown(OuterUnknown),
      m_References(1),
      m_Port(NULL),
      m_Adapter(NULL),
      m_Filter(NULL),
      m_PowerState(PowerDeviceUnspecified) {
  m_Stream[0] = m_Stream[1] = NULL;
  // Both direction gates start closed. NewStream opens one only when its stream is in the slot, so
  // earlier engine calls find nothing and return.
  m_StreamGate[0].Initialize(FALSE);
  m_StreamGate[1].Initialize(FALSE);
  KeInitializeMutex(&m_StreamLock, 0);
}

CUSBAudioWaveMiniport::~CUSBAudioWaveMiniport() {
  // The cache lets go of the volume node first, while the adapter that supplied the description is
  // still referenced.
  m_VolumeCache.DetachVolumeNode();
  if (m_Adapter) {
    // The adapter was given this pointer by SetMiniport and has to drop it before the memory goes,
    // and while the reference needed for the call is still held.
    m_Adapter->ForgetMiniport(this);
    m_Adapter->Release();
  }
  if (m_Port) m_Port->Release();
}

NTSTATUS CUSBAudioWaveMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  // Each interface is a separate base with its own vtable, so the pointer must be cast to exactly
  // the base asked for. IUnknown always gets the same base, since callers compare that pointer to
  // tell objects apart.
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IUSBAudioMiniport)) {
    *Object = static_cast<IUSBAudioMiniport *>(this);
  } else if (IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportWaveCyclic)) {
    *Object = static_cast<IMiniportWaveCyclic *>(this);
  } else if (IsEqualGUID(Iid, IID_IPowerNotify)) {
    *Object = static_cast<IPowerNotify *>(this);
#if USBAUDIO_SIGNAL_PROCESSING
  } else if (IsEqualGUID(Iid, IID_IMiniportAudioSignalProcessing)) {
    *Object = static_cast<IMiniportAudioSignalProcessing *>(this);
#endif
  } else {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUSBAudioMiniport *>(this)->AddRef();
  return STATUS_SUCCESS;
}

ULONG CUSBAudioWaveMiniport::NonDelegatingRelease() {
  // The count stays in a local, because no member may be read after the delete.
  LONG n = InterlockedDecrement(&m_References);
  if (n == 0) delete this;
  return (ULONG)n;
}

NTSTATUS CUSBAudioWaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC Port) {
  if (!UnknownAdapter || !Port) return STATUS_INVALID_PARAMETER;
  if (m_Adapter || m_Port) return STATUS_INVALID_DEVICE_REQUEST;  // initialised once
  m_Port = Port;
  m_Port->AddRef();
  NTSTATUS status = UnknownAdapter->QueryInterface(IID_IUSBAudioAdapter, (PVOID *)&m_Adapter);
  if (NT_SUCCESS(status)) {
    m_PowerState = PowerDeviceD0;
    // A failed build is only logged. What decides is whether the adapter has a description to hand
    // out: Init goes on with an incomplete one and fails only on NULL.
    status = m_Adapter->BuildFilterDescription();
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "filter description incomplete 0x%08x", (unsigned)status);
    m_Filter = m_Adapter->GetFilterDescription();
    status = m_Filter ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  } else {
    m_Adapter = NULL;
  }
  if (NT_SUCCESS(status)) {
    // Volume answered from the cache; a device whose levels cannot be read
    // still starts, without cached volume.
    NTSTATUS volume = m_VolumeCache.AttachVolumeNode(m_Filter);
    if (!NT_SUCCESS(volume))
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "volume cache not attached 0x%08x", (unsigned)volume);
    // The adapter is told last, when nothing can fail any more, so the cleanup below needs no
    // ForgetMiniport.
    m_Adapter->SetMiniport(this);
    return STATUS_SUCCESS;
  }
  // Both pointers go back to NULL, so the destructor does not release them again and another Init
  // is not refused as a second one.
  if (m_Adapter) m_Adapter->Release();
  m_Adapter = NULL;
  m_Port->Release();
  m_Port = NULL;
  m_Filter = NULL;
  return status;
}

NTSTATUS CUSBAudioWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description) {
  if (!Description) return STATUS_INVALID_PARAMETER;
  *Description = m_Adapter ? m_Adapter->GetFilterDescription() : NULL;
  return *Description ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------
// Data-range intersection
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioWaveMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                      PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                      PVOID ResultantFormat, PULONG ResultantFormatLength) {
  if (!DataRange || !MatchingDataRange || !ResultantFormatLength) return STATUS_INVALID_PARAMETER;
  // The client's range is only as long as it says (at least the header).
  if (DataRange->FormatSize < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
  // No room for a result means a size query. It gets 104 before the ranges are compared, so this
  // answer does not promise a match. A buffer that is present but short fails below without the
  // length being written.
  if (!ResultantFormat || OutputBufferLength == 0) {
    *ResultantFormatLength = kIntersectionSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (OutputBufferLength < kIntersectionSize) return STATUS_BUFFER_TOO_SMALL;
  // Both ranges must be audio ranges to be read as such.
  if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) || MatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
    return STATUS_NO_MATCH;
  if (!m_Adapter) return STATUS_NO_MATCH;
  const KSDATARANGE_AUDIO *client = (const KSDATARANGE_AUDIO *)DataRange;
  const KSDATARANGE_AUDIO *own = (const KSDATARANGE_AUDIO *)MatchingDataRange;
  if (client->MaximumChannels <= 1) return STATUS_NO_MATCH;

  // The overlap has the larger minimum and the smaller maximum. A client with 8 channels, 16 to 32
  // bits and 44100 to 192000 Hz against an own range of 2 channels, 16 to 24 bits and 44100 to
  // 96000 Hz leaves 2 channels, 16 to 24 bits and 44100 to 96000 Hz.
  ULONG channels = Min(client->MaximumChannels, own->MaximumChannels);
  ULONG minBits = Max(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
  ULONG maxBits = Min(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
  ULONG minRate = Max(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
  ULONG maxRate = Min(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
  // The adapter gets the limits by address and can change them, so the test for an empty overlap
  // (minimum above maximum) has to follow this call.
  NTSTATUS status = m_Adapter->IntersectFormat(PinId, &channels, &minBits, &maxBits, &minRate, &maxRate);
  if (!NT_SUCCESS(status)) return STATUS_NO_MATCH;
  if (minRate > maxRate || minBits > maxBits || maxRate == 0 || maxBits < 8 || channels == 0) return STATUS_NO_MATCH;
  // The format must fit its 16-bit fields.
  if (channels > 0xFFFF || maxBits > 0xFFFF || (ULONGLONG)channels * maxBits / 8 > 0xFFFF) return STATUS_NO_MATCH;

  RtlZeroMemory(ResultantFormat, kIntersectionSize);
  // Major format, subtype and specifier come from the own range. Its FormatSize describes a range,
  // not this result, and is replaced.
  PKSDATAFORMAT format = (PKSDATAFORMAT)ResultantFormat;
  *format = own->DataRange;
  format->FormatSize = kIntersectionSize;
  format->Flags = 0;
  // The result takes the top of the overlap. With 2 channels, 24 bits and 96000 Hz a frame is 24 x
  // 2 / 8 = 6 bytes and a second 576000. The cast loses nothing, as the value was held against
  // 0xFFFF above.
  USHORT blockAlign = (USHORT)(maxBits * channels / 8);
  format->SampleSize = blockAlign;
  PWAVEFORMATEXTENSIBLE wave = (PWAVEFORMATEXTENSIBLE)(format + 1);
  wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave->Format.nChannels = (WORD)channels;
  wave->Format.nSamplesPerSec = maxRate;
  wave->Format.wBitsPerSample = (WORD)maxBits;
  // Valid bits equal the container size, so 24-bit samples are packed in 3 bytes, not padded to 4.
  wave->Samples.wValidBitsPerSample = (WORD)maxBits;
  wave->Format.nBlockAlign = blockAlign;
  wave->Format.nAvgBytesPerSec = maxRate * blockAlign;
  // 40 - 18 = 22 bytes beyond the plain WAVEFORMATEX. UsbAudioReadStreamFormat demands at least
  // this many from an extensible format.
  wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave->dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
  wave->SubFormat = own->DataRange.SubFormat;
  *ResultantFormatLength = kIntersectionSize;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioWaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM *Stream, PUNKNOWN, POOL_TYPE, ULONG Pin,
                                          BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel,
                                          PSERVICEGROUP *ServiceGroup) {
  if (!Stream || !DmaChannel || !ServiceGroup) return STATUS_INVALID_PARAMETER;
  *Stream = NULL;
  *DmaChannel = NULL;
  *ServiceGroup = NULL;
  if (!m_Adapter || !DataFormat) return STATUS_INVALID_PARAMETER;
  // Only a streaming pin of the direction asked for carries a stream.
  PUSBAUDIO_FILTER_ELEMENT pin = UsbAudioFilterPin(m_Filter, Pin);
  // Directions are seen from the filter: data flowing out of the pin is captured sound, so
  // KSPIN_DATAFLOW_OUT must go with Capture TRUE.
  if (!pin || pin->Pin.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK ||
      (pin->Pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT) != (Capture != FALSE)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "stream on pin %lu (capture %u) refused", (unsigned long)Pin,
                (unsigned)Capture);
    return STATUS_INVALID_PARAMETER;
  }
  ULONG d = Capture ? 1 : 0;
  // Held until the slot is filled, so two calls for one direction cannot both find it empty.
  KeWaitForSingleObject(&m_StreamLock, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  CUSBAudioWaveStream *stream = NULL;
  if (m_Stream[d]) {
    status = STATUS_INSUFFICIENT_RESOURCES;  // one stream per direction
  } else {
    // The direction is taken before the stream exists, and the stream's constructor records it as
    // acquired. Only a failed allocation has to give it back here; otherwise Teardown does.
    status = m_Adapter->AcquireStreaming(Capture, !Capture, FALSE);
  }
  if (NT_SUCCESS(status)) {
    stream = new (g_UsbAudioPoolType, USBAUDIO_POOL_TAG) CUSBAudioWaveStream(this, Pin, Capture);
    if (!stream) {
      m_Adapter->ReleaseStreaming(Capture, !Capture);
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  PSERVICEGROUP group = NULL;
  if (stream) {
    // The stream undoes its own acquisition when it goes.
    status = stream->Init(DataFormat, &group);
    if (!NT_SUCCESS(status)) {
      // Dropping the only reference runs Teardown, which calls StreamGone and so takes
      // m_StreamLock again on this thread. A kernel mutex lets its owner do that; a lock that does
      // not nest would deadlock. The slot does not hold this stream yet, so StreamGone leaves slot
      // and gate alone.
      stream->Release();
      stream = NULL;
    }
  }
  if (stream) {
    m_Stream[d] = stream;
    // The gate opens after the slot is written, because EnterDirection reads the slot as soon as
    // it is inside.
    m_StreamGate[d].ReopenGate();
  }
  KeReleaseMutex(&m_StreamLock, FALSE);
  if (!stream) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "new %s stream failed 0x%08x", Capture ? "capture" : "render",
                (unsigned)status);
    return status;
  }
  // The creation reference goes with the stream interface; the DMA channel
  // and the service group carry their own.
  *Stream = static_cast<IMiniportWaveCyclicStream *>(stream);
  stream->AddRef();
  *DmaChannel = static_cast<IDmaChannel *>(stream);
  *ServiceGroup = group;
  return STATUS_SUCCESS;
}

VOID CUSBAudioWaveMiniport::StreamGone(CUSBAudioWaveStream *Stream, BOOLEAN Capture) {
  ULONG d = Capture ? 1 : 0;
  KeWaitForSingleObject(&m_StreamLock, Executive, KernelMode, FALSE, NULL);
  if (m_Stream[d] == Stream) {
    // The gate shuts first and lets engine calls already inside finish. Clearing the slot is then
    // the last step before Teardown may free what those calls use.
    m_StreamGate[d].CloseGateAndWait();
    m_Stream[d] = NULL;
  }
  KeReleaseMutex(&m_StreamLock, FALSE);
}

// A stream returned means the gate is held and the caller owes LeaveDirection; NULL means nothing
// is held, even if the gate was entered and the slot was empty. The gate is what keeps the stream
// alive, as the slot holds no reference.
CUSBAudioWaveStream *CUSBAudioWaveMiniport::EnterDirection(BOOLEAN Capture) {
  ULONG d = Capture ? 1 : 0;
  if (!m_StreamGate[d].EnterGate()) return NULL;
  CUSBAudioWaveStream *stream = m_Stream[d];
  if (!stream) m_StreamGate[d].LeaveGate();
  return stream;
}

// ---------------------------------------------------------------------------
// Power and signal-processing modes
// ---------------------------------------------------------------------------
void CUSBAudioWaveMiniport::PowerChangeNotify(POWER_STATE PowerState) {
  // Read as a number: a state outside the enumeration is refused, not used.
  ULONG s = 0;
  RtlCopyMemory(&s, &PowerState, sizeof(s) < sizeof(PowerState) ? sizeof(s) : sizeof(PowerState));
  // PowerDeviceD0 to PowerDeviceD3 are 1 to 4, so 0 (unspecified) or 5 leaves the recorded state
  // as it was.
  if (s == (ULONG)m_PowerState || s < (ULONG)PowerDeviceD0 || s > (ULONG)PowerDeviceD3) return;
  m_PowerState = (DEVICE_POWER_STATE)s;
}

#if USBAUDIO_SIGNAL_PROCESSING
NTSTATUS CUSBAudioWaveMiniport::GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) {
  if (!NumSignalProcessingModes) return STATUS_INVALID_PARAMETER;
  if (!m_Adapter) {
    *NumSignalProcessingModes = 0;
    return STATUS_INVALID_PARAMETER;
  }
  return m_Adapter->GetSignalProcessingModes(Pin, SignalProcessingMode, NumSignalProcessingModes);
}
#endif

// ---------------------------------------------------------------------------
// The engine's calls: every one names a direction and does nothing without a
// stream there.
// ---------------------------------------------------------------------------
VOID CUSBAudioWaveMiniport::NotifyPort(BOOLEAN Capture) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return;
  PPORTWAVECYCLIC port = m_Port;
  if (port) stream->NotifyPort(port);
  LeaveDirection(Capture);
}

VOID CUSBAudioWaveMiniport::SilenceConsumed(BOOLEAN Capture, PVOID Buffer, ULONG ByteCount) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return;
  stream->SilenceConsumed(Buffer, ByteCount);
  LeaveDirection(Capture);
}

VOID CUSBAudioWaveMiniport::AdvancePosition(BOOLEAN Capture, ULONG ByteCount, ULONG Milliseconds) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return;
  stream->AdvancePosition(ByteCount, Milliseconds);
  LeaveDirection(Capture);
}

VOID CUSBAudioWaveMiniport::ResyncPosition(BOOLEAN Capture) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return;
  stream->ResyncPosition();
  LeaveDirection(Capture);
}

// Two gates are passed in turn. The direction gate covers only this call; the stream's running
// gate stays held when TRUE is returned, and the caller must give it back with LeaveStream. After
// FALSE nothing is held and LeaveStream must not be called.
BOOLEAN CUSBAudioWaveMiniport::EnterStream(BOOLEAN Capture) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return FALSE;
  BOOLEAN running = stream->EnterRunning();
  LeaveDirection(Capture);
  return running;
}

// The stream cannot go while the caller is inside its running gate: its
// destruction first waits for the gate on the way from run to pause.
VOID CUSBAudioWaveMiniport::LeaveStream(BOOLEAN Capture) {
  // Read without EnterDirection: a refused entry there would leave the running gate held, and the
  // change from run to pause would wait for good.
  CUSBAudioWaveStream *stream = m_Stream[Capture ? 1 : 0];
  if (stream) stream->LeaveRunning();
  else TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "LeaveStream without a stream");
}

VOID CUSBAudioWaveMiniport::RequeueRender(BOOLEAN Capture, ULONG ByteCount, ULONG Milliseconds) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return;
  stream->RequeueRender(ByteCount, Milliseconds);
  LeaveDirection(Capture);
}

VOID CUSBAudioWaveMiniport::RestartCapture(BOOLEAN Capture) {
  CUSBAudioWaveStream *stream = EnterDirection(Capture);
  if (!stream) return;
  stream->RestartCapture();
  LeaveDirection(Capture);
}

NTSTATUS CUSBAudioWaveMiniport::UnregisterFilter(PDEVICE_OBJECT DeviceObject) {
  if (!m_Port) return STATUS_UNSUCCESSFUL;
  PUNREGISTERSUBDEVICE unregister = NULL;
  NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
  if (!NT_SUCCESS(status)) return status;
  status = unregister->UnregisterSubdevice(DeviceObject, m_Port);
  unregister->Release();
  // On failure the port stays referenced, so the call can be repeated. On success the member is
  // cleared, so later notifications find no port and the destructor does not release it a second
  // time.
  if (NT_SUCCESS(status)) {
    PPORTWAVECYCLIC port = m_Port;
    m_Port = NULL;
    port->Release();
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "UnregisterSubdevice failed 0x%08x", (unsigned)status);
  }
  return status;
}
