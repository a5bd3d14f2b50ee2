// Stand-in for the port-class audio framework header: the descriptor records
// a miniport hands to its port (filter, pins, nodes, connections, automation
// tables) and the property request. Names, values and 64-bit layouts as on
// Windows. The framework's interfaces and functions follow in their own
// sections.
#pragma once

#include <wdm.h>
#include <mmreg.h>
#include <punknown.h>
#include <ks.h>
#include <ksmedia.h>

// Node id standing for the filter itself in a connection.
#define PCFILTER_NODE KSFILTER_NODE

// ---------------------------------------------------------------------------
// Automation: properties, methods, events
// ---------------------------------------------------------------------------
struct _PCPROPERTY_REQUEST;
// The name is declared ahead because the types form a ring: a request points to its table row, the
// row holds a handler, and the handler takes a request.
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

typedef NTSTATUS (NTAPI *PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

// One row of a property table. Set and Id together name the property, so the same Id may appear
// again under another Set.
typedef struct {
  const GUID *Set;
  ULONG Id;
  // A mask of the verbs the row answers, built by OR-ing the flags below. They equal the
  // KSPROPERTY_TYPE bits, so a row can be matched against a request without translation.
  ULONG Flags;
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE KSPROPERTY_TYPE_SERIALIZESIZE
#define PCPROPERTY_ITEM_FLAG_SERIALIZE                                        \
  (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW | \
   PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
  // The row has a single handler for all its verbs, which therefore has to branch on the request's
  // Verb.
  PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

struct _PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  PUNKNOWN MinorTarget;  // the stream, for pin requests
  ULONG Node;            // node id, or ULONG(-1) for a filter or pin request
  // The row that matched. A handler shared by several rows reads Set and Id from here to tell
  // which property is meant.
  const PCPROPERTY_ITEM *PropertyItem;
  ULONG Verb;  // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
  ULONG InstanceSize;
  PVOID Instance;  // the request's data after the KSPROPERTY / KSNODEPROPERTY header
  // Size in bytes of the buffer at Value, which is untyped, so a handler must compare the size
  // with the type it expects before casting.
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};

struct _PCMETHOD_REQUEST;
typedef NTSTATUS (NTAPI *PCPFNMETHOD_HANDLER)(struct _PCMETHOD_REQUEST *MethodRequest);

typedef struct _PCMETHOD_ITEM {
  const GUID *Set;
  ULONG Id;
  ULONG Flags;
  PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// Unlike a property request, this record carries no instance data, value buffer or IRP; a method
// handler has only the targets, the node, the row and the verb to work with.
typedef struct _PCMETHOD_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCMETHOD_ITEM *MethodItem;
  ULONG Verb;
} PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;

struct _PCEVENT_REQUEST;
typedef NTSTATUS (NTAPI *PCPFNEVENT_HANDLER)(struct _PCEVENT_REQUEST *EventRequest);

typedef struct _PCEVENT_ITEM {
  const GUID *Set;
  ULONG Id;
  ULONG Flags;
  PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// Adds to the common target and node fields the event entry being acted on and the IRP behind the
// request.
typedef struct _PCEVENT_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCEVENT_ITEM *EventItem;
  PKSEVENT_ENTRY EventEntry;
  ULONG Verb;
  PIRP Irp;
} PCEVENT_REQUEST, *PPCEVENT_REQUEST;

// Three independent arrays, each given as row size, row count and first row. The row size is the
// stride, so a driver may use longer rows of its own as long as they begin with the standard item.
// An absent array is written as 0, 0, NULL.
typedef struct {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM *Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM *Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM *Events;
  ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// PropertyTable must be a true array, not a pointer, or the row count comes out wrong. Five plain
// PCPROPERTY_ITEM rows give size 24 (8 + 4 + 4 + 8 on 64-bit) and count 5. The cast admits longer
// row types, and also hides a row type that does not start with PCPROPERTY_ITEM.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                 \
  const PCAUTOMATION_TABLE AutomationTable = {                                         \
      sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),                           \
      (const PCPROPERTY_ITEM *)PropertyTable, 0, 0, NULL, 0, 0, NULL, 0}

// The initializer is positional: the 0, 0, NULL in the middle fills the method fields, and
// dropping it would shift the event values into them.
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable) \
  const PCAUTOMATION_TABLE AutomationTable = {                                           \
      sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),                             \
      (const PCPROPERTY_ITEM *)PropertyTable, 0, 0, NULL, sizeof(EventTable[0]),         \
      SIZEOF_ARRAY(EventTable), (const PCEVENT_ITEM *)EventTable, 0}

// ---------------------------------------------------------------------------
// Filter description
// ---------------------------------------------------------------------------
typedef struct {
  // Each record is one directed link from an output to an input. FromNode = PCFILTER_NODE,
  // FromNodePin = 0, ToNode = 0, ToNodePin = 1 leads from filter pin 0 into pin 1 of node 0. With
  // PCFILTER_NODE the pin number counts the filter's pins, otherwise the node's own.
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR;

typedef struct {
  // The first two counts are upper limits on open instances, across all filters and within one
  // filter; the third is the least number one filter needs.
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE *AutomationTable;
  // Embedded by value, so it is part of the stride that PinSize must state.
  KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
  ULONG Flags;
  const PCAUTOMATION_TABLE *AutomationTable;
  const GUID *Type;
  const GUID *Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// The root of the static description: everything else hangs off it by pointer, so the arrays it
// names must live as long as the descriptor is in use.
typedef struct {
  ULONG Version;
  const PCAUTOMATION_TABLE *AutomationTable;
  ULONG PinSize;  // PortCls steps through Pins and Nodes by these sizes
  ULONG PinCount;
  // The position in this array is the pin id that later calls such as NewStream and
  // DataRangeIntersection receive; reordering the rows renumbers the pins.
  const PCPIN_DESCRIPTOR *Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR *Nodes;
  // Connections have a count but no size field, so their rows cannot be extended as pins and nodes
  // can.
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR *Connections;
  ULONG CategoryCount;
  // An array of GUID values, not of pointers to GUIDs as in the node descriptor.
  const GUID *Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---------------------------------------------------------------------------
// Framework interfaces and functions
// ---------------------------------------------------------------------------
#define PORTCLASSAPI EXTERN_C

// The framework's part at the start of every adapter device extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// The IID values are compared at run time in QueryInterface. Neighbours differ in a single digit
// of the first field, so a slip here still compiles and shows up only as a failed query or as the
// wrong interface.
TVQ7_DEFINE_GUID_ALWAYS(IID_IMiniport, 0xb4c90a24, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IPort, 0xb4c90a25, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IPortWaveCyclic, 0xb4c90a26, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5,
                        0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IMiniportWaveCyclic, 0xb4c90a27, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
                        0xb5, 0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IMiniportWaveCyclicStream, 0xb4c90a28, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9,
                        0x11, 0xb5, 0x44);
// A class id for PcNewPort, which selects the port type to create; it is not an interface id to
// query for.
TVQ7_DEFINE_GUID_ALWAYS(CLSID_PortWaveCyclic, 0xb4c90a2a, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5,
                        0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IPortMidi, 0xb4c90a40, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IMiniportMidi, 0xb4c90a41, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5,
                        0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IMiniportMidiStream, 0xb4c90a42, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
                        0xb5, 0x44);
TVQ7_DEFINE_GUID_ALWAYS(CLSID_PortMidi, 0xb4c90a43, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
TVQ7_DEFINE_GUID_ALWAYS(IID_IDmaChannel, 0x22c6ac61, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac,
                        0xfe);
TVQ7_DEFINE_GUID_ALWAYS(IID_IResourceList, 0x22c6ac60, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac,
                        0xfe);
TVQ7_DEFINE_GUID_ALWAYS(IID_IServiceSink, 0x22c6ac64, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac,
                        0xfe);
TVQ7_DEFINE_GUID_ALWAYS(IID_IServiceGroup, 0x22c6ac65, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac,
                        0xfe);
TVQ7_DEFINE_GUID_ALWAYS(IID_IRegistryKey, 0xe8da4302, 0xf304, 0x11d0, 0x95, 0x8b, 0x00, 0xc0, 0x4f, 0xb9, 0x25,
                        0xd3);
TVQ7_DEFINE_GUID_ALWAYS(IID_IUnregisterSubdevice, 0x16738177, 0xe199, 0x41f9, 0x9a, 0x87, 0xab, 0xb2, 0xa5, 0x43,
                        0x2f, 0x21);
TVQ7_DEFINE_GUID_ALWAYS(IID_IAdapterPowerManagement, 0x793417d0, 0x35fe, 0x11d1, 0xad, 0x08, 0x00, 0xa0, 0xc9, 0x0a,
                        0xb1, 0xb0);
TVQ7_DEFINE_GUID_ALWAYS(IID_IPowerNotify, 0x3dd648b8, 0x969f, 0x11d1, 0x95, 0xa9, 0x00, 0xc0, 0x4f, 0xb9, 0x25,
                        0xd3);
TVQ7_DEFINE_GUID_ALWAYS(IID_IPinCount, 0x5dadb7dc, 0xa2cb, 0x4540, 0xa4, 0xa8, 0x42, 0x5e, 0xe4, 0xae, 0x90, 0x51);

typedef struct _ADAPTER_OBJECT *PADAPTER_OBJECT;
// The values are ordinals, not sizes: Width16Bits is 1 and Width32Bits is 2, so the width in bytes
// is 1 << value. MaximumDmaWidth (3) is only a bound.
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH, *PDMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED, *PDMA_SPEED;

// Resource list: adapter drivers of USB devices get an empty one.
DECLARE_INTERFACE_(IResourceList, IUnknown) {
  // Redeclaring the inherited methods with identical signatures overrides them in their existing
  // vtable slots and adds none. A changed signature would add a slot and shift the methods after
  // it.
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
 protected:
  ~IResourceList() = default;
};
typedef IResourceList *PRESOURCELIST;

DECLARE_INTERFACE_(IRegistryKey, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
 protected:
  ~IRegistryKey() = default;
};
typedef IRegistryKey *PREGISTRYKEY;

// The receiving side of a service request: an object implements RequestService and is entered in a
// group through AddMember.
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(void, RequestService)(THIS) PURE;
 protected:
  ~IServiceSink() = default;
};
typedef IServiceSink *PSERVICESINK;

// A group is itself a sink, so it can be passed wherever a PSERVICESINK is expected, including as
// a member of another group.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(void, RequestService)(THIS) PURE;
  STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK ServiceSink) PURE;
  // Called before the first RequestDelayedService, so that the group can prepare for delayed
  // requests.
  STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
  STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG Delay) PURE;
  STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
 protected:
  ~IServiceGroup() = default;
};
typedef IServiceGroup *PSERVICEGROUP;

// Covers the life of one DMA buffer: AllocateBuffer first, then sizes, addresses and copies, and
// FreeBuffer at the end. The sizes are ordered: BufferSize is at most AllocatedBufferSize, which
// is at most MaximumBufferSize.
DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, AllocateBuffer)(THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
  STDMETHOD_(void, FreeBuffer)(THIS) PURE;
  STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
  STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
  STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
  STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
  // Changes how much of the allocated buffer is in use; it does not reallocate.
  STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
  // The address the processor uses; the device is programmed with PhysicalAddress instead.
  STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
  STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
  STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
  // Both copy methods take the destination first. The two pointers are PVOID, so swapping them
  // compiles without a warning.
  STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
  STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
 protected:
  ~IDmaChannel() = default;
};
typedef IDmaChannel *PDMACHANNEL;
// Adds no methods here, but stays a distinct type because NewSlaveDmaChannel returns it; it
// converts implicitly to PDMACHANNEL.
DECLARE_INTERFACE_(IDmaChannelSlave, IDmaChannel) {
 protected:
  ~IDmaChannelSlave() = default;
};
typedef IDmaChannelSlave *PDMACHANNELSLAVE;

// Init joins a port from PcNewPort to its miniport and comes before PcRegisterSubdevice. The macro
// is repeated in derived port interfaces and must expand identically in each, to keep the slot
// order.
#define DEFINE_ABSTRACT_PORT()                                                                             \
  STDMETHOD_(NTSTATUS, Init)(THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,        \
                             PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;                    \
  STDMETHOD_(NTSTATUS, GetDeviceProperty)(THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, \
                                          PVOID PropertyBuffer, PULONG ResultLength) PURE;                 \
  STDMETHOD_(NTSTATUS, NewRegistryKey)(THIS_ PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown,          \
                                       ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,                   \
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,           \
                                       PULONG Disposition) PURE;

DECLARE_INTERFACE_(IPort, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  DEFINE_ABSTRACT_PORT()
 protected:
  ~IPort() = default;
};
typedef IPort *PPORT;

// The port a wave miniport receives in its Init. Through it the miniport reports progress with
// Notify and obtains its DMA channels.
DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
  DEFINE_ABSTRACT_UNKNOWN()
  DEFINE_ABSTRACT_PORT()
  STDMETHOD_(VOID, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
  STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)(THIS_ PDMACHANNELSLAVE * DmaChannel, PUNKNOWN OuterUnknown,
                                           PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                           BOOLEAN DemandMode, DMA_SPEED DmaSpeed) PURE;
  STDMETHOD_(NTSTATUS, NewMasterDmaChannel)(THIS_ PDMACHANNEL * DmaChannel, PUNKNOWN OuterUnknown,
                                            PRESOURCELIST ResourceList, ULONG MaximumLength,
                                            BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                            DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) PURE;
 protected:
  ~IPortWaveCyclic() = default;
};
typedef IPortWaveCyclic *PPORTWAVECYCLIC;

// GetDescription hands out a pointer, which PortCommon keeps in descriptor_, so the descriptor
// must outlast the call. ResultantFormat is untyped; OutputBufferLength bounds what may be written
// there and ResultantFormatLength reports the size.
#define DEFINE_ABSTRACT_MINIPORT()                                                                      \
  STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;                  \
  STDMETHOD_(NTSTATUS, DataRangeIntersection)(THIS_ ULONG PinId, PKSDATARANGE DataRange,                \
                                              PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength, \
                                              PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  DEFINE_ABSTRACT_MINIPORT()
 protected:
  ~IMiniport() = default;
};
typedef IMiniport *PMINIPORT;

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
  // Interval is in milliseconds, and the return value is the interval really set. FrameSize
  // receives the bytes per interval: 48000 Hz, 16-bit stereo at 10 ms gives 48000 * 4 * 10 / 1000
  // = 1920.
  STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FrameSize) PURE;
  STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
  // A byte offset within the cyclic buffer, so it wraps to 0 and is not a running total.
  STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONG Position) PURE;
  // Converts in place from bytes to 100-nanosecond units. At 192000 bytes per second, 192000
  // becomes 10000000. The product needs 64 bits before the division.
  STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
  // The fill value depends on the stream's format: 0 for 16-bit PCM, but 0x80 for unsigned 8-bit
  // PCM.
  STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
 protected:
  ~IMiniportWaveCyclicStream() = default;
};
typedef IMiniportWaveCyclicStream *PMINIPORTWAVECYCLICSTREAM;

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
  DEFINE_ABSTRACT_UNKNOWN()
  DEFINE_ABSTRACT_MINIPORT()
  STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
  // A successful call yields three objects: the stream, its DMA channel and its service group.
  // DataFormat is the stream's initial format; SetFormat is for later changes.
  STDMETHOD_(NTSTATUS, NewStream)(THIS_ PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown,
                                  POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                  PDMACHANNEL * DmaChannel, PSERVICEGROUP * ServiceGroup) PURE;
 protected:
  ~IMiniportWaveCyclic() = default;
};
typedef IMiniportWaveCyclic *PMINIPORTWAVECYCLIC;

// PortCommon implements this, so a driver reaches it by querying its port for
// IID_IUnregisterSubdevice.
DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
 protected:
  ~IUnregisterSubdevice() = default;
};
typedef IUnregisterSubdevice *PUNREGISTERSUBDEVICE;

// The query can refuse a new power state through its status; PowerChangeState returns nothing and
// so has no way to report failure.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
  STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
  // The capabilities record belongs to the caller and is adjusted in place.
  STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
 protected:
  ~IAdapterPowerManagement() = default;
};
typedef IAdapterPowerManagement *PADAPTERPOWERMANAGEMENT;

// Implemented by a miniport that wants to follow power changes; the port's PowerChangeNotify
// passes them on.
DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE PowerState) PURE;
 protected:
  ~IPowerNotify() = default;
};
typedef IPowerNotify *PPOWERNOTIFY;

// Signal-processing modes of a miniport's pins. Windows names the interface
// in its newer headers only; the identifier here is the stand-in's own.
TVQ7_DEFINE_GUID_ALWAYS(IID_IMiniportAudioSignalProcessing, 0x2e3d4b9a, 0x71c5, 0x4f08, 0x9b, 0x6e, 0x53, 0xa1, 0xd8,
                        0x0c, 0x47, 0xf2);
// Lets driver code test with the preprocessor whether the interface is declared, since a GUID or a
// struct cannot be tested that way.
#define TVQ7_HAVE_MINIPORT_AUDIO_SIGNAL_PROCESSING 1

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, GetModes)(THIS_ ULONG Pin, GUID * SignalProcessingMode, ULONG * NumSignalProcessingModes) PURE;
 protected:
  ~IMiniportAudioSignalProcessing() = default;
};
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;

// The type of the start callback given to PcAddAdapterDevice; this is where an adapter driver
// creates and registers its ports.
typedef NTSTATUS (NTAPI *PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice);
// MaxObjects limits the subdevices the device can register. A nonzero DeviceExtensionSize must
// include the framework's part: 64 * 8 = 512 bytes on 64-bit, so 40 bytes of driver data need 552,
// starting at offset 512.
PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize);
// Hands the IRP over to the framework; the caller must not touch it afterwards.
PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
PORTCLASSAPI NTSTATUS NTAPI PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
PORTCLASSAPI NTSTATUS NTAPI PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The caller receives a reference and must release it, also when a later step such as Init fails.
PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT *OutPort, REFCLSID ClassId);
PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown);
// Name is a non-const PWCHAR, so a string literal needs a cast. Unknown is the port, already
// initialised.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWCHAR Name, PUNKNOWN Unknown);
PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
PORTCLASSAPI NTSTATUS NTAPI PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                                ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
