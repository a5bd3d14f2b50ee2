// CUSBAudioAdapter: device initialisation, client arbitration, stream format
// records, streaming mode, the sampling-rate change, power and removal.
#include "adapter.h"

#include "device_values.h"
#include "sample_converter.h"
#include "tvq7_trace.h"
#include "tvq7_wide.h"
#include "wave_miniport.h"

POOL_TYPE g_UsbAudioPoolType = NonPagedPool;
ULONG g_UsbAudioPagePriority = NormalPagePriority;

namespace {

// Indices into m_ClientFormat and m_InUse. The model is addressed with the USBAUDIO_DIRECTION
// values instead.
const ULONG kRender = 0, kCapture = 1;

// KSCATEGORY_AUDIO comes first in each table, so a count of 1 publishes that category alone;
// BuildFilterDescription relies on this.
const GUID kCategoriesAll[] = {STATIC_KSCATEGORY_AUDIO, STATIC_KSCATEGORY_RENDER, STATIC_KSCATEGORY_CAPTURE};
const GUID kCategoriesRender[] = {STATIC_KSCATEGORY_AUDIO, STATIC_KSCATEGORY_RENDER};
const GUID kCategoriesCapture[] = {STATIC_KSCATEGORY_AUDIO, STATIC_KSCATEGORY_CAPTURE};

// bmAttributes usage bits 5..4 of an implicit-feedback data endpoint.
BOOLEAN IsImplicitFeedbackEndpoint(const USB_ENDPOINT_DESCRIPTOR *Endpoint) {
  // For example, 0x25 shifted right by 4 gives 2, an implicit-feedback data endpoint, while 0x05
  // gives 0. A null endpoint counts as not implicit.
  return Endpoint && ((Endpoint->bmAttributes >> 4) & 3) == 2;
}

}  // namespace

// On success the caller owns the one reference the constructor sets; on failure *Unknown is NULL,
// unless Unknown itself was null.
NTSTATUS CreateUSBAudioAdapter(PUNKNOWN *Unknown, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = NULL;
  CUSBAudioAdapter *adapter = new (PoolType, USBAUDIO_OBJECT_TAG) CUSBAudioAdapter(OuterUnknown);
  if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
  // The creation reference is the non-delegating one.
  *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<IUSBAudioAdapter *>(adapter));
  return STATUS_SUCCESS;
}

CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN OuterUnknown)
    : m_OuterUnknown(OuterUnknown),
      m_References(1),
      m_Gate(FALSE),
      m_PhysicalDeviceObject(NULL),
      m_FunctionalDeviceObject(NULL),
      m_PowerState(PowerDeviceUnspecified),
      m_Miniport(NULL),
      m_OldFashioned(FALSE),
      m_SampleRate(0),
      m_PendingSampleRate(0),
      m_BothDirections(FALSE),
      m_NativeDsd(0),
      m_HaveFilter(FALSE),
      m_CaptureClients(0),
      m_RenderClients(0),
      m_ExclusiveDsd(0),
      m_AsioRunning(0),
      m_AsioRunner(NULL),
      m_AsioBufferPercent(0),
      m_ExclusiveOwner(0),
      m_Removed(FALSE) {
  RtlZeroMemory(m_ClientFormat, sizeof(m_ClientFormat));
  RtlZeroMemory(m_DeviceFormat, sizeof(m_DeviceFormat));
  RtlZeroMemory(m_InUse, sizeof(m_InUse));
  RtlZeroMemory(&m_Filter, sizeof(m_Filter));
  KeInitializeMutex(&m_FormatMutex, 0);
  // A notification event that is never reset here: once removal sets it, every later
  // SetStreamFormat sees it.
  KeInitializeEvent(&m_RemovalEvent, NotificationEvent, FALSE);
  KeInitializeSpinLock(&m_ArbitrationLock);
  KeInitializeMutex(&m_ChannelMutex, 0);
  KeInitializeSpinLock(&m_AsioRunningLock);
  RtlZeroMemory(&m_Engine, sizeof(m_Engine));
  InitializeEngine();
  InitializeDataPaths();
}

CUSBAudioAdapter::~CUSBAudioAdapter() {
  // Capture buffers and render data are flushed while the engine still exists; the engine is
  // deleted last.
  FreeFilterDescription();
  FlushCaptureBuffers();
  FlushRenderData();
  DeleteEngine();
  // The embedded model goes with the object.
}

// ---------------------------------------------------------------------------
// Unknown
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IUSBAudioAdapter)) {
    *Object = static_cast<IUSBAudioAdapter *>(this);
  } else if (IsEqualGUID(Iid, IID_IAdapterPowerManagement)) {
    *Object = static_cast<IAdapterPowerManagement *>(this);
  } else {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  // Reached only when an interface was found, so a refused query adds no reference.
  static_cast<IUSBAudioAdapter *>(this)->AddRef();
  return STATUS_SUCCESS;
}

ULONG CUSBAudioAdapter::NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&m_References); }

ULONG CUSBAudioAdapter::NonDelegatingRelease() {
  // The new count is kept in a local, because m_References no longer exists once the object has
  // deleted itself.
  LONG n = InterlockedDecrement(&m_References);
  if (n == 0) delete this;
  return (ULONG)n;
}

// ---------------------------------------------------------------------------
// Init
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) {
  if (!PhysicalDeviceObject || !FunctionalDeviceObject) return STATUS_INVALID_PARAMETER;
  m_PhysicalDeviceObject = PhysicalDeviceObject;
  m_FunctionalDeviceObject = FunctionalDeviceObject;
  m_PowerState = PowerDeviceD0;
  // Init starts from blank format records and no direction in use, whatever was recorded before.
  RtlZeroMemory(m_ClientFormat, sizeof(m_ClientFormat));
  RtlZeroMemory(m_DeviceFormat, sizeof(m_DeviceFormat));
  RtlZeroMemory(m_InUse, sizeof(m_InUse));
  m_Gate.ReopenGate();

  // Parsing must come before configuring, and everything below asks the model, so a failure of
  // either ends Init.
  NTSTATUS status = m_Model.ParseDescriptors(PhysicalDeviceObject, 16);
  if (NT_SUCCESS(status)) status = m_Model.Configure();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "the function model failed 0x%08x", (unsigned)status);
    return status;
  }

  ReadTransferSettings(PhysicalDeviceObject, m_Model.GetControllerInfo());
  m_OldFashioned = g_TransferSettings.OldFashioned;
  // The constructor has already done this once; it is repeated now that the transfer settings have
  // been read.
  InitializeEngine();

  ULONG dsd = 0;
  // A stored setting decides. Without one the device is probed: if it accepts a switch to mode 0,
  // it is taken to support native DSD.
  if (NT_SUCCESS(ReadDsdSetting(PhysicalDeviceObject, &dsd))) {
    m_NativeDsd = dsd != 0;
  } else {
    m_NativeDsd = NT_SUCCESS(m_Model.SetStreamingMode(0)) ? 1 : 0;
  }
  ReadDumpSetting(PhysicalDeviceObject);
  m_BothDirections = m_Model.GetRenderStream() && m_Model.GetCaptureStream();

  // A rate of 0 means that no rate is fixed: the checks in SetStreamFormat and IntersectFormat are
  // skipped for it.
  status = ReadSampleRateSetting(PhysicalDeviceObject, &m_SampleRate);
  if (!NT_SUCCESS(status)) return status;
  m_PendingSampleRate = 0;

  // A refused clock is only traced; the device still starts.
  NTSTATUS clock = m_Model.SetFixedSampleRate(m_SampleRate);
  if (!NT_SUCCESS(clock))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "setting the clock to %u failed 0x%08x", (unsigned)m_SampleRate,
                (unsigned)clock);
  m_ExclusiveOwner = 0;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Arbitration
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::AcquireStreaming(BOOLEAN Capture, BOOLEAN Render, BOOLEAN ExclusiveDsd) {
  // An exclusive DSD client shuts out everybody else, and can itself enter only while both counts
  // are zero. Both directions are granted together or not at all, under one hold of the spin lock.
  // For example, with one render client an exclusive request gets STATUS_DEVICE_BUSY, while an
  // ordinary capture request succeeds.
  KIRQL irql;
  NTSTATUS status = STATUS_SUCCESS;
  KeAcquireSpinLock(&m_ArbitrationLock, &irql);
  if (m_ExclusiveDsd) {
    status = STATUS_DEVICE_BUSY;
  } else if (ExclusiveDsd && (m_CaptureClients || m_RenderClients)) {
    status = STATUS_DEVICE_BUSY;
  } else {
    if (Capture) m_CaptureClients++;
    if (Render) m_RenderClients++;
    // This branch runs only while the flag is 0, so an ordinary client writing 0 cannot take
    // exclusivity from a holder.
    m_ExclusiveDsd = ExclusiveDsd ? 1 : 0;
  }
  KeReleaseSpinLock(&m_ArbitrationLock, irql);
  return status;
}

NTSTATUS CUSBAudioAdapter::ReleaseStreaming(BOOLEAN Capture, BOOLEAN Render) {
  KIRQL irql;
  KeAcquireSpinLock(&m_ArbitrationLock, &irql);
  if (Capture) {
    // The count is unsigned; without this test an unmatched release would wrap it to a huge value
    // and block exclusive use.
    if (m_CaptureClients) m_CaptureClients--;
    else TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "capture release with no client");
  }
  if (Render) {
    if (m_RenderClients) m_RenderClients--;
    else TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "render release with no client");
  }
  if (m_ExclusiveDsd && (m_CaptureClients || m_RenderClients))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "DSD released with clients left");
  // Any release clears the flag. That fits because an exclusive client is the only one admitted
  // while it is set.
  m_ExclusiveDsd = 0;
  KeReleaseSpinLock(&m_ArbitrationLock, irql);
  return STATUS_SUCCESS;
}

// The pointer is stored without taking a reference, so ChangeSampleRate adds its own before using
// it.
VOID CUSBAudioAdapter::SetMiniport(IUSBAudioMiniport *Miniport) { m_Miniport = Miniport; }

VOID CUSBAudioAdapter::ForgetMiniport(IUSBAudioMiniport *Miniport) {
  // Clears the pointer only if it still names this miniport, so an old one that goes late cannot
  // wipe out its successor.
  InterlockedCompareExchangePointer((PVOID volatile *)&m_Miniport, NULL, Miniport);
}

// ---------------------------------------------------------------------------
// Stream formats
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                           ULONG Rate) {
  // The mutex covers the records and the in-use flags of both directions, since one direction's
  // check reads the other's record. A refused format leaves the record as it was.
  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG d = Capture ? kCapture : kRender, other = Capture ? kRender : kCapture;
  if (KeReadStateEvent(&m_RemovalEvent)) {
    status = STATUS_DELETE_PENDING;
  } else {
    // Data left from the earlier stream is dropped first, even if the new format is then refused.
    if (Capture) FlushCaptureBuffers();
    else FlushRenderData();
    FORMAT_RECORD &r = m_ClientFormat[d];
    // With channels, bits and rate unchanged the checks are skipped and the direction is only
    // marked in use.
    if (r.Channels != Channels || r.BitsPerSample != Bits || r.SampleRate != Rate) {
      BOOLEAN sharedClock = FALSE;
      PSTREAMING_INTERFACE render = m_Model.GetRenderStream(), capture = m_Model.GetCaptureStream();
      if (render && capture) {
        // Without UAC2 the two streams are always treated as sharing a clock. With UAC2 they share
        // one only if both report the same clock and it is not null.
        sharedClock = !m_Model.IsUAC2() ||
                      (m_Model.GetStreamClock(render) && m_Model.GetStreamClock(render) == m_Model.GetStreamClock(capture));
      }
      // Three grounds for refusal: a rate other than the fixed one, a shared clock that the other
      // active direction runs at a different rate, or an unsupported sample format. With no fixed
      // rate and render active at 48000 on a shared clock, capture at 44100 is refused.
      if ((m_SampleRate && Rate != m_SampleRate) ||
          (sharedClock && m_InUse[other] && m_ClientFormat[other].SampleRate != Rate) ||
          !IsSampleFormatSupported(FormatTag, Bits)) {
        status = STATUS_NO_MATCH;
      } else {
        r.FormatTag = FormatTag;
        r.Channels = Channels;
        r.BitsPerSample = Bits;
        r.SampleRate = Rate;
        // Two channels of 24 bits give 2 * 24 / 8 = 6 bytes.
        r.BytesPerFrame = Channels * Bits / 8;
      }
    }
    if (NT_SUCCESS(status)) m_InUse[d] = TRUE;
  }
  KeReleaseMutex(&m_FormatMutex, FALSE);
  return status;
}

// Closing first takes this direction out of use, so its old format does not stand in the way. The
// mutex is released between the two steps, and if the new format is refused the direction stays
// closed: the old format is not brought back.
NTSTATUS CUSBAudioAdapter::ChangeStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                              ULONG Rate) {
  CloseStreamFormat(Capture);
  return SetStreamFormat(Capture, FormatTag, Channels, Bits, Rate);
}

NTSTATUS CUSBAudioAdapter::CloseStreamFormat(BOOLEAN Capture) {
  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  ULONG d = Capture ? kCapture : kRender;
  // The in-use flag drops at once, but the format record may have to stay, as decided below.
  m_InUse[d] = FALSE;
  BOOLEAN together = m_Model.IsCommonClock();
  PSTREAMING_INTERFACE capture = m_Model.GetCaptureStream();
  // AltSettings[1] exists only when the count exceeds 1, hence the order of the tests. An
  // implicit-feedback capture endpoint ties the directions together even without a common clock.
  if (capture && capture->AltSettingCount > 1 && IsImplicitFeedbackEndpoint(capture->AltSettings[1].DataEndpoint))
    together = TRUE;
  if (together) {
    // Tied directions keep both records until neither is in use. Closing render while capture runs
    // leaves the render record in place; closing capture then clears both.
    if (!m_InUse[kRender] && !m_InUse[kCapture]) RtlZeroMemory(m_ClientFormat, sizeof(m_ClientFormat));
  } else {
    RtlZeroMemory(&m_ClientFormat[d], sizeof(m_ClientFormat[d]));
  }
  KeReleaseMutex(&m_FormatMutex, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::IntersectFormat(ULONG PinId, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                                           PULONG MinimumRate, PULONG MaximumRate) {
  if (!Channels || !MinimumBits || !MaximumBits || !MinimumRate || !MaximumRate) return STATUS_INVALID_PARAMETER;
  // With a fixed rate the requested range must already be that single rate: 44100 to 48000 does
  // not match a fixed 48000.
  if (m_SampleRate && (*MinimumRate != m_SampleRate || *MaximumRate != m_SampleRate)) return STATUS_NO_MATCH;
  PUSBAUDIO_FILTER_ELEMENT pin = m_HaveFilter ? UsbAudioFilterPin(&m_Filter, PinId) : NULL;
  if (!pin) return STATUS_NO_MATCH;
  // Data flowing into the pin comes from the host, so it is the render direction.
  ULONG direction =
      pin->Pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN ? USBAUDIO_DIRECTION_RENDER : USBAUDIO_DIRECTION_CAPTURE;
  return m_Model.IntersectDataRange(direction, Channels, MaximumBits, MinimumBits, MinimumRate, MaximumRate);
}

NTSTATUS CUSBAudioAdapter::SelectStreamingMode(USHORT Mode) {
  // Without native DSD mode 0 is the only one, and asking for it succeeds without reaching the
  // device.
  if (!m_NativeDsd) return Mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
  // Tested before the busy check, so asking for the current mode succeeds even while streaming.
  if (Mode == m_Model.GetStreamingMode()) return STATUS_SUCCESS;
  if (IsUsbStreamingRunning()) return STATUS_DEVICE_BUSY;
  return m_Model.SetStreamingMode(Mode);
}

NTSTATUS CUSBAudioAdapter::GetSignalProcessingModes(ULONG PinId, GUID *Modes, PULONG Count) {
  if (!Count) return STATUS_INVALID_PARAMETER;
  PUSBAUDIO_FILTER_ELEMENT pin = m_HaveFilter ? UsbAudioFilterPin(&m_Filter, PinId) : NULL;
  if (!pin) {
    *Count = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (pin->Pin.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
    *Count = 0;
    return STATUS_NOT_SUPPORTED;
  }
  // A caller may learn the size in two ways: a null Modes succeeds with a count of 1, while a
  // buffer with a count of 0 gets the same count with STATUS_BUFFER_TOO_SMALL.
  if (Modes && *Count == 0) {
    *Count = 1;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (Modes) {
    // AUDIO_SIGNALPROCESSINGMODE_DEFAULT, which MinGW's headers lack.
    static const GUID kDefaultMode = {0xc18e2f7e, 0x933d, 0x4965, {0xb7, 0xd1, 0x1e, 0xef, 0x22, 0x8d, 0x2a, 0xf3}};
    Modes[0] = kDefaultMode;
  }
  *Count = 1;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sampling rate
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::GetSampleRate(PULONG Rate) {
  if (!Rate) return STATUS_INVALID_PARAMETER;
  *Rate = m_SampleRate;
  return STATUS_SUCCESS;
}

// The rate changes only with the filter out of the way: check that nothing streams, unregister the
// filter, switch the clock and store the rate, then register the filter again. Every refusal comes
// before the unregistering, so a refused call leaves rate and filter untouched.
NTSTATUS CUSBAudioAdapter::ChangeSampleRate(ULONG Rate, PULONG Output) {
  if (Output) *Output = 0;
  if (Rate == m_SampleRate) return STATUS_SUCCESS;
  if (!NT_SUCCESS(m_Model.IsSampleRateAvailable(Rate))) return STATUS_INVALID_PARAMETER;

  // Taking the mutex makes the check wait for a format change or a start in progress.
  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  BOOLEAN busy = IsUsbStreamingRunning();
  KeReleaseMutex(&m_FormatMutex, FALSE);
  if (busy) return STATUS_DEVICE_BUSY;

  IUSBAudioMiniport *miniport = m_Miniport;
  if (!miniport) return STATUS_DEVICE_NOT_READY;
  // Unregistering releases the miniport; keep it alive across the call.
  miniport->AddRef();
  miniport->UnregisterFilter(m_FunctionalDeviceObject);
  m_Miniport = NULL;
  miniport->Release();

  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  // The new rate stands even if the clock or the stored setting fails; both failures are only
  // traced.
  m_SampleRate = Rate;
  NTSTATUS s = m_Model.SetFixedSampleRate(Rate);
  if (!NT_SUCCESS(s)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "clock at %u failed 0x%08x", (unsigned)Rate, (unsigned)s);
  s = WriteDeviceSetting(m_PhysicalDeviceObject, WIDE("SampleRate"), Rate);
  if (!NT_SUCCESS(s)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "storing the rate failed 0x%08x", (unsigned)s);
  KeReleaseMutex(&m_FormatMutex, FALSE);

  // Comes after the new rate is in place, because IntersectFormat answers from m_SampleRate.
  s = RegisterWaveSubdevice(m_FunctionalDeviceObject, this);
  if (!NT_SUCCESS(s))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "registering the filter again failed 0x%08x", (unsigned)s);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::GetSampleRateRange(PULONG Minimum, PULONG Maximum) {
  if (!Minimum || !Maximum) return STATUS_INVALID_PARAMETER;
  ULONG direction;
  // When both streams exist the render limits stand for the device.
  if (m_Model.GetRenderStream()) direction = USBAUDIO_DIRECTION_RENDER;
  else if (m_Model.GetCaptureStream()) direction = USBAUDIO_DIRECTION_CAPTURE;
  else return STATUS_INVALID_DEVICE_REQUEST;
  ULONG channels, minBits, maxBits;
  return m_Model.GetFormatLimits(direction, &channels, &minBits, &maxBits, Minimum, Maximum);
}

// ---------------------------------------------------------------------------
// Filter description
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::BuildFilterDescription() {
  // Drops an earlier description, so building again does not leak it.
  FreeFilterDescription();
  NTSTATUS status = m_Model.BuildFilter(&m_Filter);
  // A failure that still produced pins or nodes is kept and marked as present, so that it gets
  // freed later. The failing status is returned all the same, so an error does not prove that
  // there is no description.
  if (!m_Filter.Pins && !m_Filter.Nodes && !NT_SUCCESS(status)) return status;
  m_HaveFilter = TRUE;
  // The interface categories the filter is published under.
  BOOLEAN render = m_Model.GetRenderStream() != NULL, capture = m_Model.GetCaptureStream() != NULL;
  m_Filter.Categories = render && capture ? kCategoriesAll : render ? kCategoriesRender : kCategoriesCapture;
  // With neither stream the capture table is used with a count of 1, which leaves only its first
  // entry, the general audio category.
  m_Filter.CategoryCount = render && capture ? 3 : (render || capture) ? 2 : 1;
  return status;
}

VOID CUSBAudioAdapter::FreeFilterDescription() {
  // Makes a second call harmless, as when the destructor follows an earlier free.
  if (!m_HaveFilter) return;
  CUSBAudioCL::FreeFilter(&m_Filter);
  RtlZeroMemory(&m_Filter, sizeof(m_Filter));
  m_HaveFilter = FALSE;
}

// The pointer leads into this object and its contents last only until the next build or free.
PPCFILTER_DESCRIPTOR CUSBAudioAdapter::GetFilterDescription() { return m_HaveFilter ? &m_Filter : NULL; }

// ---------------------------------------------------------------------------
// Removal and power
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::OnDeviceRemoval() {
  if (m_Removed) return;
  m_Removed = TRUE;
  // Set before anything is waited for, so that SetStreamFormat calls from now on fail with
  // STATUS_DELETE_PENDING and no new format is accepted during the teardown.
  KeSetEvent(&m_RemovalEvent, IO_NO_INCREMENT, FALSE);
  // Waits for callers already inside the gate, so it has to come before the shutdown and the stop
  // loops below. Those loops end only because each StopUsbStreaming takes one user off the count.
  m_Gate.CloseGateAndWait();
  AsioShutdown();
  // A start in progress ends (it sees the device go) before the counts are read.
  KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, NULL);
  KeReleaseMutex(&m_FormatMutex, FALSE);
  while (UsbStreamingUsers(FALSE)) StopUsbStreaming(FALSE);
  while (UsbStreamingUsers(TRUE)) StopUsbStreaming(TRUE);
}

void CUSBAudioAdapter::PowerChangeState(POWER_STATE NewState) {
  if (NewState.DeviceState == m_PowerState) return;
  m_PowerState = NewState.DeviceState;
  // Leaving D0 only records the state; the work is done on the way back.
  if (NewState.DeviceState != PowerDeviceD0) return;
  // The loop relies on the capture value directly following the render value.
  for (ULONG d = USBAUDIO_DIRECTION_RENDER; d <= USBAUDIO_DIRECTION_CAPTURE; ++d) {
    if (!m_Model.GetStream(d)) continue;
    ULONG channels = 0, bits = 0, bytes = 0;
    // All-zero parameters select the zero-bandwidth setting, so no stream holds bus bandwidth
    // after waking. One stream's failure does not keep the other from being reset.
    NTSTATUS s = m_Model.SelectStreamingFormat(d, 0, 0, 0, 0, 0, &channels, &bits, &bytes);
    if (!NT_SUCCESS(s)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "zero bandwidth at D0 failed 0x%08x", (unsigned)s);
  }
  if (m_NativeDsd) m_Model.RestoreStreamingMode();
}

NTSTATUS CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

NTSTATUS CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES Capabilities) {
  // Tells Windows that the device may be unplugged without a warning to the user.
  if (Capabilities) Capabilities->SurpriseRemovalOK = TRUE;
  return STATUS_SUCCESS;
}
