// The MIDI driver: adapter, miniport and streams.
#pragma once

#include <wdm.h>
#include <ntddk.h>
#include <portcls_midi.h>

#include "midi_events.h"
#include "midi_transfer.h"
#include "usbcl.h"

// "PcCr" as pool tools show it: adapter and miniport objects.
#define MIDI_OBJECT_POOL_TAG ((ULONG)'P' | ((ULONG)'c' << 8) | ((ULONG)'C' << 16) | ((ULONG)'r' << 24))

#define TRACE_FLAG_MIDI_DRIVER 0x00000080

// Capture and render cables the driver serves at most, each way.
#define MIDI_MAX_CABLES_PER_DIRECTION 2

// Pool type of the driver's allocations, chosen at driver entry.
extern POOL_TYPE g_MidiPoolType;
VOID MidiChoosePoolType();

class CMidiMiniport;

// {A3D05E71-26B9-4C8F-9E14-5B07C2D8F613}
extern const GUID IID_IMidiAdapter;

// Non-delegating unknown of the driver's objects, with an optional outer
// unknown that the delegating methods forward to.
class CMidiUnknown : public CPoolObject {
 public:
  // The count starts at 1, so the creator already holds a reference and must release it.
  explicit CMidiUnknown(PUNKNOWN OuterUnknown) : m_Outer(OuterUnknown), m_References(1) {}
  virtual ~CMidiUnknown() {}
  // The three NonDelegating methods act on this object itself. An outer unknown has to use them to
  // reach the inner object, because the ordinary ones forward back to it and would recurse.
  virtual NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) = 0;
  virtual ULONG NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&m_References); }
  virtual ULONG NonDelegatingRelease() {
    // The new count is kept in a local because the members are gone after the delete. Only the
    // call that brings the count to 0 sees n == 0, so two racing releases can't both delete.
    LONG n = InterlockedDecrement(&m_References);
    if (n == 0) delete this;
    return (ULONG)n;
  }

 protected:
  // Held without a reference: the outer object owns this one, and counting it here would form a
  // cycle that keeps both alive. NULL means the object stands alone and the delegating methods use
  // its own count.
  PUNKNOWN m_Outer;
  volatile LONG m_References;
};

// The delegating IUnknown of a class deriving from CMidiUnknown.
#define IMP_MIDI_UNKNOWN()                                                                         \
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override {                    \
    return m_Outer ? m_Outer->QueryInterface(Iid, Object) : NonDelegatingQueryInterface(Iid, Object); \
  }                                                                                                \
  STDMETHODIMP_(ULONG) AddRef() override { return m_Outer ? m_Outer->AddRef() : NonDelegatingAddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return m_Outer ? m_Outer->Release() : NonDelegatingRelease(); }

#undef INTERFACE
#define INTERFACE IMidiAdapter
// Calls go through the vtable in declaration order, so adding, removing or moving a method means
// rebuilding everything that uses the interface.
DECLARE_INTERFACE_(IMidiAdapter, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, Init)(THIS_ PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) PURE;
  STDMETHOD_(void, SetMiniport)(THIS_ CMidiMiniport * Miniport) PURE;
  STDMETHOD_(void, NotifySurpriseRemoval)(THIS) PURE;
  // Keeps its place in the vtable. Removing it would shift the slots of the two methods that
  // follow.
  STDMETHOD_(void, Reserved)(THIS) PURE;
  STDMETHOD_(NTSTATUS, GetSerialNumberString)(THIS_ USHORT LanguageId, PVOID Buffer, ULONG BufferSize) PURE;
  STDMETHOD_(CUSBCL *, GetUsbDevice)(THIS) PURE;

 protected:
  // Protected and not virtual, so nobody can delete the adapter through this interface. Its
  // lifetime ends through Release.
  ~IMidiAdapter() {}
};
#undef INTERFACE
typedef IMidiAdapter *PMIDIADAPTER;

// ---------------------------------------------------------------------------
// Adapter
// ---------------------------------------------------------------------------
class CMidiAdapter : public IMidiAdapter, public IAdapterPowerManagement, public CMidiUnknown {
 public:
  explicit CMidiAdapter(PUNKNOWN OuterUnknown);
  ~CMidiAdapter() override;

  // The class inherits IUnknown from both interfaces. This one set of methods overrides both
  // copies, so either pointer reaches the same count.
  IMP_MIDI_UNKNOWN()
  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) override;

  // IMidiAdapter
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) override;
  STDMETHODIMP_(void) SetMiniport(CMidiMiniport *Miniport) override;
  STDMETHODIMP_(void) NotifySurpriseRemoval() override;
  STDMETHODIMP_(void) Reserved() override {}
  STDMETHODIMP_(NTSTATUS) GetSerialNumberString(USHORT LanguageId, PVOID Buffer, ULONG BufferSize) override;
  // The pointer leads to a member of the adapter and carries no reference of its own, so it is
  // valid only as long as the adapter is.
  STDMETHODIMP_(CUSBCL *) GetUsbDevice() override { return &m_Usb; }

  // IAdapterPowerManagement
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

  ULONG DevicePowerState() const { return m_PowerState; }
  BOOLEAN IsSurpriseRemoved() const { return m_SurpriseRemoved; }
  ULONG PendingPowerDown() const { return m_PendingPowerDown; }

 private:
  CUSBCL m_Usb;
  // NULL until SetMiniport is called. No reference is taken, so the pointer must be reset before
  // the miniport goes away, or the next power change would call into freed memory.
  CMidiMiniport *m_Miniport;
  ULONG m_PendingPowerDown;
  // A DEVICE_POWER_STATE value, from 1 for D0 to 4 for D3, not the number in the D name.
  ULONG m_PowerState;
  UCHAR m_SurpriseRemoved;
  PDEVICE_OBJECT m_Pdo;
  PDEVICE_OBJECT m_Fdo;
};

// ---------------------------------------------------------------------------
// Miniport and streams
// ---------------------------------------------------------------------------
class CMidiMiniportStream;

struct MIDI_SLOT {
  ULONG State;  // 0 stopped, 1 acquired or paused, 2 running
  CMidiMiniportStream *Stream;
};

// The two locks suit different work. Code holding the spin lock runs at DISPATCH_LEVEL and must
// not wait or touch paged memory, while the mutex may be held across waits but has to be acquired
// below that level. Both must sit in nonpaged memory, and so must the miniport that contains them.
struct MIDI_DIRECTION {
  MIDI_SLOT Slots[MIDI_MAX_CABLES_PER_DIRECTION];
  KSPIN_LOCK SlotLock;
  KMUTEX StateMutex;
};

// Pins, nodes and connections of the filter, at most 2 cables each way.
#define MIDI_MAX_PINS (4 * MIDI_MAX_CABLES_PER_DIRECTION)
// With 2 cables each way this gives 12 connections and 8 pins: for up to 4 cables, room for 3
// connections and 2 pins each.
#define MIDI_MAX_CONNECTIONS (6 * MIDI_MAX_CABLES_PER_DIRECTION)

// All render cables share one packet queue, which works because the upper four bits of a packet's
// first byte carry its cable number. Capture is split instead: each stream has its own ring, so a
// slow reader on one cable does not use up another's room.
class CMidiMiniport final : public IMiniportMidi, public CMidiUnknown, public CMidiTransferOwner {
 public:
  explicit CMidiMiniport(PUNKNOWN OuterUnknown);
  ~CMidiMiniport() override;

  IMP_MIDI_UNKNOWN()
  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) override;

  // IMiniport
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description) override;
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                ULONG OutputBufferLength, PVOID ResultantFormat,
                                                PULONG ResultantFormatLength) override;
  // IMiniportMidi
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                               PSERVICEGROUP *ServiceGroup) override;
  // Empty, so no data movement may depend on the port calling it.
  STDMETHODIMP_(void) Service() override {}
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                                    BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP *ServiceGroup) override;

  // From the adapter: the device's new power state.
  VOID PowerChange(ULONG DeviceState);

  // CMidiTransferOwner
  CUSBCL *TransferDevice() override { return m_Usb; }
  VOID DeliverInput(const UCHAR *Data, ULONG Length) override;
  ULONG TakeOutput(PUCHAR Buffer, ULONG Room) override;
  VOID ResetOutput() override;

  // For the streams.
  NTSTATUS ChangeState(CMidiMiniportStream *Stream, KSSTATE From, KSSTATE To);
  VOID FreeSlot(CMidiMiniportStream *Stream);
  // Puts a render packet into the queue; FALSE when it is full.
  BOOLEAN QueueRenderPacket(const UCHAR Packet[4]);
  VOID KickOutput();

  ULONG CaptureCables() const { return m_CaptureCables; }
  ULONG RenderCables() const { return m_RenderCables; }
  MIDI_TRANSFER *InTransfer() { return &m_In; }
  MIDI_TRANSFER *OutTransfer() { return &m_Out; }

 private:
  NTSTATUS BuildFilterDescription();

  PPORTMIDI m_Port;
  PMIDIADAPTER m_Adapter;
  CUSBCL *m_Usb;
  PSERVICEGROUP m_ServiceGroup;
  // A ring works on storage supplied by its caller, 4 bytes for each packet, so the buffer has to
  // outlive every use of the ring.
  PUCHAR m_RenderStorage;
  MIDI_PACKET_RING m_RenderQueue;
  ULONG m_CaptureCables;  // NC
  ULONG m_RenderCables;   // NR
  MIDI_TRANSFER m_In;
  MIDI_TRANSFER m_Out;
  MIDI_DIRECTION m_Capture;
  MIDI_DIRECTION m_Render;

  // A filter descriptor refers to its pins, nodes and connections by pointer. Keeping the tables
  // and name GUIDs as members makes them live as long as the miniport, where tables local to the
  // building method would leave the port with dangling pointers.
  PCFILTER_DESCRIPTOR m_Filter;
  PCPIN_DESCRIPTOR m_Pins[MIDI_MAX_PINS];
  PCNODE_DESCRIPTOR m_Nodes[MIDI_MAX_PINS];
  PCCONNECTION_DESCRIPTOR m_Connections[MIDI_MAX_CONNECTIONS];
  GUID m_CaptureNames[MIDI_MAX_CABLES_PER_DIRECTION];
  GUID m_RenderNames[MIDI_MAX_CABLES_PER_DIRECTION];
};

// One class serves both directions, with m_Capture telling which. A capture stream hands out bytes
// from its own ring, and a render stream turns written bytes into packets with its parser.
class CMidiMiniportStream final : public IMiniportMidiStream, public CMidiUnknown {
 public:
  CMidiMiniportStream(PUNKNOWN OuterUnknown, CMidiMiniport *Miniport);
  ~CMidiMiniportStream() override;

  IMP_MIDI_UNKNOWN()
  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) override;

  // Separate from the constructor, which can't return a status. A stream must not be used until
  // this has succeeded.
  NTSTATUS Initialize(UCHAR Cable, BOOLEAN Capture);

  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
  STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
  STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

  UCHAR Cable() const { return m_Cable; }
  BOOLEAN IsCapture() const { return m_Capture; }
  MIDI_PACKET_RING *CaptureQueue() { return &m_Queue; }
  // A new run starts without running status or a half-built message; bytes
  // already taken and reported written (a finished packet, a real-time byte)
  // still go out.
  VOID ResetParser() { MidiParserRestart(&m_Parser); }

 private:
  // Static because the parser takes a plain function and a context pointer. FALSE means the packet
  // was not taken: the parser then reports how many bytes it consumed, and the caller offers the
  // rest again later.
  static BOOLEAN SendPacket(PVOID Context, const UCHAR Packet[4]);

  CMidiMiniport *m_Miniport;
  UCHAR m_Cable;
  BOOLEAN m_Capture;
  KSSTATE m_State;
  PUCHAR m_QueueStorage;
  // One packet slot stays unused, so a ring set up for 16 packets holds at most 15, or 45 MIDI
  // bytes at 3 bytes a packet.
  MIDI_PACKET_RING m_Queue;
  // Kept per stream because running status belongs to one cable. In 90 3C 64 3E 64 the second note
  // has no status byte and reuses 90; with a shared parser, a status byte from another cable in
  // between would change its meaning.
  MIDI_OUTPUT_PARSER m_Parser;
  BOOLEAN m_QueuedAny;
};

// The driver's own miniport creation (not PcNewMiniport).
NTSTATUS CreateMidiMiniport(PUNKNOWN *Unknown, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// Driver entry points (midi_entry.cpp).
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
