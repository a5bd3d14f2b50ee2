// The MIDI adapter: the USB device layer of one device, its power
// management, and the miniport that gets its power notifications.
#include "midi_driver.h"

#include "tvq7_trace.h"

const GUID IID_IMidiAdapter = {0xA3D05E71, 0x26B9, 0x4C8F, {0x9E, 0x14, 0x5B, 0x07, 0xC2, 0xD8, 0xF6, 0x13}};

POOL_TYPE g_MidiPoolType = NonPagedPool;

// Windows 8 reports version 6.2 and is the first release to know NonPagedPoolNx. So 6.1 keeps
// NonPagedPool, while 6.2 and 10.0 select the no-execute pool. A failed version query also keeps
// NonPagedPool, which exists on every release.
VOID MidiChoosePoolType() {
  RTL_OSVERSIONINFOW version;
  RtlZeroMemory(&version, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  g_MidiPoolType = NonPagedPool;
  if (NT_SUCCESS(RtlGetVersion(&version)) &&
      (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
    g_MidiPoolType = NonPagedPoolNx;
  }
}

// The power state starts at D0, so a first PowerChangeState to D0 records nothing new but is still
// passed on to the miniport.
CMidiAdapter::CMidiAdapter(PUNKNOWN OuterUnknown)
    : CMidiUnknown(OuterUnknown),
      m_Miniport(NULL),
      m_PendingPowerDown(0),
      m_PowerState(PowerDeviceD0),
      m_SurpriseRemoved(0),
      m_Pdo(NULL),
      m_Fdo(NULL) {}

CMidiAdapter::~CMidiAdapter() {}

NTSTATUS CMidiAdapter::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  // IUnknown is answered through the IMidiAdapter base because the class inherits IUnknown along
  // two paths, and callers compare that pointer to identify the object.
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMidiAdapter)) {
    *Object = static_cast<IMidiAdapter *>(this);
  } else if (IsEqualGUID(Iid, IID_IAdapterPowerManagement)) {
    *Object = static_cast<IAdapterPowerManagement *>(this);
  } else {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

// Each step runs only if the one before succeeded, and the first failure is both traced and
// returned.
NTSTATUS CMidiAdapter::Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) {
  m_Pdo = PhysicalDeviceObject;
  m_Fdo = FunctionalDeviceObject;
  NTSTATUS status = m_Usb.Initialize(PhysicalDeviceObject, FunctionalDeviceObject);
  if (NT_SUCCESS(status)) status = m_Usb.ParseMidiStreamingInterface();
  if (NT_SUCCESS(status)) {
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = m_Usb.CreateInterfaceList(&count);
    if (!list) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      status = m_Usb.ConfigurationRequest(list, count);
      // The list belongs to this method and is freed whether or not the configuration request
      // succeeded.
      ExFreePool(list);
    }
  }
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_DRIVER, "MIDI device not started: 0x%08x", status);
  return status;
}

void CMidiAdapter::SetMiniport(CMidiMiniport *Miniport) { m_Miniport = Miniport; }

void CMidiAdapter::NotifySurpriseRemoval() {
  m_SurpriseRemoved = 1;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_MIDI_DRIVER, "MIDI device surprise-removed");
}

NTSTATUS CMidiAdapter::GetSerialNumberString(USHORT LanguageId, PVOID Buffer, ULONG BufferSize) {
  return m_Usb.GetSerialNumberString(LanguageId, Buffer, BufferSize);
}

void CMidiAdapter::PowerChangeState(POWER_STATE NewState) {
  ULONG state = (ULONG)NewState.DeviceState;
  // A repeated or out-of-range state leaves the stored state and the pending mark alone.
  if (state != m_PowerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) {
    m_PowerState = state;
    m_PendingPowerDown = 0;
    // PowerDeviceD0 has the value 1, so 4 is traced as D3.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_MIDI_DRIVER, "MIDI device power D%u", state - 1);
  }
  // The miniport is told on every call, even when nothing was recorded above, so it has to cope
  // with repeated states.
  if (m_Miniport) m_Miniport->PowerChange(state);
}

NTSTATUS CMidiAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery) {
  // The query is never refused. It only leaves a mark, which PowerChangeState clears once it
  // records a new state.
  if (NewStateQuery.DeviceState != PowerDeviceD0) m_PendingPowerDown = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CMidiAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
  if (PowerDeviceCaps) PowerDeviceCaps->SurpriseRemovalOK = TRUE;
  return STATUS_SUCCESS;
}
