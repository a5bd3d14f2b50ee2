// The wave miniport's object: creation, Init, the description, the unknown,
// power notification and unregistration of the filter.
#include "wave_miniport.h"

#include "tvq7_trace.h"

NTSTATUS CreateUSBAudioWaveMiniport(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = NULL;
  CUSBAudioWaveMiniport *miniport = new (PoolType, USBAUDIO_OBJECT_TAG) CUSBAudioWaveMiniport(OuterUnknown);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<IUSBAudioMiniport *>(miniport));
  return STATUS_SUCCESS;
}

CUSBAudioWaveMiniport::CUSBAudioWaveMiniport(PUNKNOWN OuterUnknown)
    : m_OuterUnknown(OuterUnknown),
      m_References(1),
      m_Port(NULL),
      m_Adapter(NULL),
      m_Filter(NULL),
      m_PowerState(PowerDeviceUnspecified) {
  m_Stream[0] = m_Stream[1] = NULL;
  m_StreamGate[0].Initialize(FALSE);
  m_StreamGate[1].Initialize(FALSE);
}

CUSBAudioWaveMiniport::~CUSBAudioWaveMiniport() {
  m_VolumeCache.DetachVolumeNode();
  if (m_Adapter) {
    m_Adapter->ForgetMiniport(this);
    m_Adapter->Release();
  }
  if (m_Port) m_Port->Release();
}

NTSTATUS CUSBAudioWaveMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IUSBAudioMiniport)) {
    *Object = static_cast<IUSBAudioMiniport *>(this);
  } else if (IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportWaveCyclic)) {
    *Object = static_cast<IMiniportWaveCyclic *>(this);
  } else if (IsEqualGUID(Iid, IID_IPowerNotify)) {
    *Object = static_cast<IPowerNotify *>(this);
  } else {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUSBAudioMiniport *>(this)->AddRef();
  return STATUS_SUCCESS;
}

ULONG CUSBAudioWaveMiniport::NonDelegatingRelease() {
  LONG n = InterlockedDecrement(&m_References);
  if (n == 0) delete this;
  return (ULONG)n;
}

NTSTATUS CUSBAudioWaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC Port) {
  if (!UnknownAdapter || !Port) return STATUS_INVALID_PARAMETER;
  m_Port = Port;
  m_Port->AddRef();
  NTSTATUS status = UnknownAdapter->QueryInterface(IID_IUSBAudioAdapter, (PVOID *)&m_Adapter);
  if (NT_SUCCESS(status)) {
    m_PowerState = PowerDeviceD0;
    status = m_Adapter->BuildFilterDescription();
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "filter description incomplete 0x%08x", (unsigned)status);
    m_Filter = m_Adapter->GetFilterDescription();
    status = m_Filter ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) {
    // Volume answered from the cache; a device whose levels cannot be read
    // still starts, without cached volume.
    NTSTATUS volume = m_VolumeCache.AttachVolumeNode(m_Filter);
    if (!NT_SUCCESS(volume))
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CORE, "volume cache not attached 0x%08x", (unsigned)volume);
    m_Adapter->SetMiniport(this);
    return STATUS_SUCCESS;
  }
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

// Pins and their streams come with the streaming work.
NTSTATUS CUSBAudioWaveMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioWaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM *Stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                                          PKSDATAFORMAT, PDMACHANNEL *DmaChannel, PSERVICEGROUP *ServiceGroup) {
  if (Stream) *Stream = NULL;
  if (DmaChannel) *DmaChannel = NULL;
  if (ServiceGroup) *ServiceGroup = NULL;
  return STATUS_NOT_IMPLEMENTED;
}

void CUSBAudioWaveMiniport::PowerChangeNotify(POWER_STATE PowerState) {
  DEVICE_POWER_STATE s = PowerState.DeviceState;
  if (s == m_PowerState || s < PowerDeviceD0 || s > PowerDeviceD3) return;
  m_PowerState = s;
}

// Every operation naming a direction does nothing without a stream there.
VOID CUSBAudioWaveMiniport::NotifyPort(BOOLEAN Capture) {
  CActivityGate &gate = m_StreamGate[Capture ? 1 : 0];
  if (!gate.EnterGate()) return;
  gate.LeaveGate();
}
VOID CUSBAudioWaveMiniport::SilenceConsumed(BOOLEAN Capture, PVOID, ULONG) { NotifyPort(Capture); }
VOID CUSBAudioWaveMiniport::AdvancePosition(BOOLEAN Capture, ULONG, ULONG) { NotifyPort(Capture); }
VOID CUSBAudioWaveMiniport::ResyncPosition(BOOLEAN Capture) { NotifyPort(Capture); }
BOOLEAN CUSBAudioWaveMiniport::EnterStream(BOOLEAN) { return FALSE; }
VOID CUSBAudioWaveMiniport::LeaveStream(BOOLEAN) {}
VOID CUSBAudioWaveMiniport::RequeueRender(BOOLEAN Capture, ULONG, ULONG) { NotifyPort(Capture); }
VOID CUSBAudioWaveMiniport::RestartCapture(BOOLEAN Capture) { NotifyPort(Capture); }

NTSTATUS CUSBAudioWaveMiniport::UnregisterFilter(PDEVICE_OBJECT DeviceObject) {
  if (!m_Port) return STATUS_UNSUCCESSFUL;
  PUNREGISTERSUBDEVICE unregister = NULL;
  NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
  if (!NT_SUCCESS(status)) return status;
  status = unregister->UnregisterSubdevice(DeviceObject, m_Port);
  unregister->Release();
  if (NT_SUCCESS(status)) {
    PPORTWAVECYCLIC port = m_Port;
    m_Port = NULL;
    port->Release();
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "UnregisterSubdevice failed 0x%08x", (unsigned)status);
  }
  return status;
}
