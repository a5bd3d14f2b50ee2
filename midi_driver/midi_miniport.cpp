// The MIDI miniport and its streams: filter description, stream states that
// drive the bulk transfer loops, render bytes to packets, packets to capture
// bytes.
#include "midi_driver.h"

#include "tvq7_trace.h"

namespace {

// Category of the streaming pins and type of every node (a MIDI jack).
const GUID kStreamPinCategory = {0xDFF220F3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kMidiJackNode = {0x265E0C3F, 0xFA39, 0x4DF3, {0xAB, 0x04, 0xBE, 0x01, 0xB9, 0x1E, 0x29, 0x9A}};
// Bridge pin names; the cable number is added to the last byte.
const GUID kCaptureBridgeName = {0x6B1F0D42, 0x93A7, 0x4C5E, {0xA1, 0xD8, 0x3E, 0x7C, 0x20, 0xF5, 0xA9, 0x40}};
const GUID kRenderBridgeName = {0xD94E27A3, 0x51BC, 0x4F08, {0xB6, 0xE2, 0x0C, 0x8A, 0x73, 0xF1, 0xE4, 0x60}};

// A GUID initializer from a STATIC_ list of its eleven fields.
#define MIDI_GUID_FIELDS(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  { l, w1, w2, { b1, b2, b3, b4, b5, b6, b7, b8 } }
// The extra macro layer lets a STATIC_ list expand into its eleven fields before MIDI_GUID_FIELDS
// counts its arguments.
#define MIDI_GUID(...) MIDI_GUID_FIELDS(__VA_ARGS__)

// The range of the pins that clients open. The mask 0xFFFF has a bit set for each of the 16 MIDI
// channels.
const KSDATARANGE_MUSIC kStreamRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, MIDI_GUID(STATIC_KSDATAFORMAT_TYPE_MUSIC),
      MIDI_GUID(STATIC_KSDATAFORMAT_SUBTYPE_MIDI), MIDI_GUID(STATIC_KSDATAFORMAT_SPECIFIER_NONE)}},
    MIDI_GUID(STATIC_KSMUSIC_TECHNOLOGY_PORT),
    0,
    0,
    0xFFFF};
// The range of the bridge pins, which stand for the physical jacks and carry no client stream.
const KSDATARANGE kBusRange = {{sizeof(KSDATARANGE), 0, 0, 0, MIDI_GUID(STATIC_KSDATAFORMAT_TYPE_MUSIC),
                                MIDI_GUID(STATIC_KSDATAFORMAT_SUBTYPE_MIDI_BUS),
                                MIDI_GUID(STATIC_KSDATAFORMAT_SPECIFIER_NONE)}};
PKSDATARANGE const kStreamRanges[] = {(PKSDATARANGE)&kStreamRange};
PKSDATARANGE const kBusRanges[] = {(PKSDATARANGE)&kBusRange};

// IRQL-safe wait on a kernel mutex at PASSIVE_LEVEL.
VOID Lock(KMUTEX *Mutex) { KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, NULL); }
// Has to run on the thread that called Lock, since a kernel mutex belongs to its thread.
VOID Unlock(KMUTEX *Mutex) { KeReleaseMutex(Mutex, FALSE); }

// SlotLock guards the slot table for short accesses at raised IRQL. StateMutex covers a whole
// state change, including transfer calls made with the spin lock released.
VOID InitializeDirection(MIDI_DIRECTION *D) {
  RtlZeroMemory(D->Slots, sizeof(D->Slots));
  KeInitializeSpinLock(&D->SlotLock);
  KeInitializeMutex(&D->StateMutex, 0);
}

// Instances is 1 for a streaming pin, so each cable has one client at a time, and 0 for a bridge
// pin, which can't be opened.
VOID FillPin(PCPIN_DESCRIPTOR *Pin, ULONG Instances, PKSDATARANGE const *Ranges, KSPIN_DATAFLOW Flow,
             KSPIN_COMMUNICATION Communication, const GUID *Category, const GUID *Name) {
  RtlZeroMemory(Pin, sizeof(*Pin));
  Pin->MaxGlobalInstanceCount = Instances;
  Pin->MaxFilterInstanceCount = Instances;
  Pin->MinFilterInstanceCount = Instances;
  Pin->KsPinDescriptor.DataRangesCount = 1;
  Pin->KsPinDescriptor.DataRanges = Ranges;
  Pin->KsPinDescriptor.DataFlow = Flow;
  Pin->KsPinDescriptor.Communication = Communication;
  Pin->KsPinDescriptor.Category = Category;
  Pin->KsPinDescriptor.Name = Name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Miniport
// ---------------------------------------------------------------------------
NTSTATUS CreateMidiMiniport(PUNKNOWN *Unknown, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = NULL;
  CMidiMiniport *miniport = new (PoolType, MIDI_OBJECT_POOL_TAG) CMidiMiniport(OuterUnknown);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // The creation reference becomes the caller's.
  *Unknown = static_cast<PUNKNOWN>(static_cast<IMiniportMidi *>(miniport));
  return STATUS_SUCCESS;
}

// Leaves null pointers and a ring without storage, so the destructor also works on a miniport
// whose Init never ran or failed.
CMidiMiniport::CMidiMiniport(PUNKNOWN OuterUnknown)
    : CMidiUnknown(OuterUnknown),
      m_Port(NULL),
      m_Adapter(NULL),
      m_Usb(NULL),
      m_ServiceGroup(NULL),
      m_RenderStorage(NULL),
      m_CaptureCables(0),
      m_RenderCables(0) {
  // The ring gets its storage in Init; until then puts are refused and takes return nothing.
  MidiRingInitialize(&m_RenderQueue, NULL, 0);
  MidiTransferInitialize(&m_In, this, TRUE);
  MidiTransferInitialize(&m_Out, this, FALSE);
  InitializeDirection(&m_Capture);
  InitializeDirection(&m_Render);
  RtlZeroMemory(&m_Filter, sizeof(m_Filter));
  RtlZeroMemory(m_Pins, sizeof(m_Pins));
  RtlZeroMemory(m_Nodes, sizeof(m_Nodes));
  RtlZeroMemory(m_Connections, sizeof(m_Connections));
}

CMidiMiniport::~CMidiMiniport() {
  // The adapter must not call into a miniport that is gone.
  if (m_Adapter) {
    m_Adapter->SetMiniport(NULL);
    m_Adapter->Release();
  }
  // The transfer owner was detached from the adapter above, so what is left here are the
  // references and the memory taken in Init.
  if (m_ServiceGroup) m_ServiceGroup->Release();
  if (m_Port) m_Port->Release();
  if (m_RenderStorage) ExFreePoolWithTag(m_RenderStorage, MIDI_POOL_TAG);
}

// IUnknown, IMiniport and IMiniportMidi are all answered with the same interface pointer. The
// added reference belongs to the caller.
NTSTATUS CMidiMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportMidi)) {
    *Object = static_cast<IMiniportMidi *>(this);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *Object = NULL;
  return STATUS_INVALID_PARAMETER;
}

// Hands out a pointer into this object, not a copy, so the description is valid only while the
// miniport lives and must not change once Init has built it.
NTSTATUS CMidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description) {
  if (!Description) return STATUS_INVALID_PARAMETER;
  *Description = &m_Filter;
  return STATUS_SUCCESS;
}

NTSTATUS CMidiMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
  // This status leaves the format intersection to the port driver's default handling.
  return STATUS_NOT_IMPLEMENTED;
}

// Takes the references and memory the miniport needs, in steps that each run only if the previous
// ones succeeded. One failure block undoes whatever was reached.
NTSTATUS CMidiMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                             PSERVICEGROUP *ServiceGroup) {
  UNREFERENCED_PARAMETER(ResourceList);
  UNREFERENCED_PARAMETER(ServiceGroup);
  if (!UnknownAdapter || !Port) return STATUS_INVALID_PARAMETER;
  // A non-null m_Port marks the miniport as initialised; NewStream relies on the same test.
  if (m_Port) return STATUS_INVALID_DEVICE_REQUEST;
  m_Port = Port;
  m_Port->AddRef();

  // The query's reference is kept in m_Adapter until the destructor or the failure block below
  // releases it.
  NTSTATUS status = UnknownAdapter->QueryInterface(IID_IMidiAdapter, reinterpret_cast<PVOID *>(&m_Adapter));
  if (NT_SUCCESS(status) && !m_Adapter) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    m_Adapter->SetMiniport(this);
    m_Usb = m_Adapter->GetUsbDevice();
    if (!m_Usb) status = STATUS_INVALID_DEVICE_STATE;
  }
  if (NT_SUCCESS(status)) {
    // Jack directions are seen from the device: its OUT jacks feed capture and its IN jacks take
    // render data. Both counts are limited to the size of the per-cable arrays.
    m_CaptureCables = m_Usb->GetEmbeddedOutJackCount();
    m_RenderCables = m_Usb->GetEmbeddedInJackCount();
    if (m_CaptureCables > MIDI_MAX_CABLES_PER_DIRECTION) m_CaptureCables = MIDI_MAX_CABLES_PER_DIRECTION;
    if (m_RenderCables > MIDI_MAX_CABLES_PER_DIRECTION) m_RenderCables = MIDI_MAX_CABLES_PER_DIRECTION;
    status = PcNewServiceGroup(&m_ServiceGroup, NULL);
  }
  if (NT_SUCCESS(status)) {
    // One queue of 2048 x 4 = 8192 bytes serves all render cables; the cable number in byte 0 of
    // each packet tells them apart.
    m_RenderStorage = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(g_MidiPoolType, MIDI_RENDER_QUEUE_PACKETS * MIDI_PACKET_BYTES, MIDI_POOL_TAG));
    if (!m_RenderStorage) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    MidiRingInitialize(&m_RenderQueue, m_RenderStorage, MIDI_RENDER_QUEUE_PACKETS);
    MidiTransferInitialize(&m_In, this, TRUE);
    MidiTransferInitialize(&m_Out, this, FALSE);
    status = BuildFilterDescription();
  }
  // Puts the members back as the constructor left them. Clearing each pointer keeps the destructor
  // from releasing it twice, and the null m_Port lets Init be called again.
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_DRIVER, "MIDI miniport Init failed: 0x%08x", status);
    if (m_RenderStorage) ExFreePoolWithTag(m_RenderStorage, MIDI_POOL_TAG);
    m_RenderStorage = NULL;
    MidiRingInitialize(&m_RenderQueue, NULL, 0);
    if (m_ServiceGroup) m_ServiceGroup->Release();
    m_ServiceGroup = NULL;
    if (m_Adapter) {
      m_Adapter->SetMiniport(NULL);
      m_Adapter->Release();
    }
    m_Adapter = NULL;
    m_Usb = NULL;
    m_Port->Release();
    m_Port = NULL;
    return status;
  }
  return STATUS_SUCCESS;
}

// Pins are laid out in four blocks: render streams, capture bridges, capture streams, render
// bridges. With one render and two capture cables these are pin 0, pins 1 and 2, pins 3 and 4, and
// pin 5. NewStream decodes the same order, so both have to change together.
NTSTATUS CMidiMiniport::BuildFilterDescription() {
  const ULONG nr = m_RenderCables, nc = m_CaptureCables;
  for (ULONG c = 0; c < MIDI_MAX_CABLES_PER_DIRECTION; ++c) {
    m_CaptureNames[c] = kCaptureBridgeName;
    // Cable 2 of the capture side, for example, gets 0x40 + 2 = 0x42 as its last byte.
    m_CaptureNames[c].Data4[7] = (UCHAR)(kCaptureBridgeName.Data4[7] + c);
    m_RenderNames[c] = kRenderBridgeName;
    m_RenderNames[c].Data4[7] = (UCHAR)(kRenderBridgeName.Data4[7] + c);
  }
  for (ULONG r = 0; r < nr; ++r) {
    FillPin(&m_Pins[r], 1, kStreamRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &kStreamPinCategory, NULL);
    FillPin(&m_Pins[nr + 2 * nc + r], 0, kBusRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE,
            &KSCATEGORY_AUDIO, &m_RenderNames[r]);
  }
  for (ULONG c = 0; c < nc; ++c) {
    FillPin(&m_Pins[nr + c], 0, kBusRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, &KSCATEGORY_AUDIO,
            &m_CaptureNames[c]);
    FillPin(&m_Pins[nr + nc + c], 1, kStreamRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
            &kStreamPinCategory, NULL);
  }
  const ULONG pins = 2 * (nr + nc);
  // Each pin has one node with the same index, which is why pin numbers double as node numbers in
  // the connections below.
  for (ULONG n = 0; n < pins; ++n) {
    m_Nodes[n].Flags = 0;
    m_Nodes[n].AutomationTable = NULL;
    m_Nodes[n].Type = &kMidiJackNode;
    m_Nodes[n].Name = NULL;
  }
  ULONG k = 0;
  // The fields are source node, source pin, target node and target pin. With PCFILTER_NODE the pin
  // is a filter pin; on a jack node pin 1 is the input and pin 0 the output.
  for (ULONG r = 0; r < nr; ++r) m_Connections[k++] = {PCFILTER_NODE, r, r, 1};
  for (ULONG c = 0; c < nc; ++c) m_Connections[k++] = {PCFILTER_NODE, nr + c, nr + c, 1};
  for (ULONG c = 0; c < nc; ++c) {
    // Capture runs from the bridge jack node to the stream jack node and out of the stream pin.
    // For one render and two capture cables, cable 0 goes 1 to 3.
    m_Connections[k++] = {nr + c, 0, nr + nc + c, 1};
    m_Connections[k++] = {nr + nc + c, 0, PCFILTER_NODE, nr + nc + c};
  }
  for (ULONG r = 0; r < nr; ++r) {
    // Render runs the other way, from the stream jack node to the bridge jack node; in the same
    // example, 0 to 5.
    m_Connections[k++] = {r, 0, nr + 2 * nc + r, 1};
    m_Connections[k++] = {nr + 2 * nc + r, 0, PCFILTER_NODE, nr + 2 * nc + r};
  }
  RtlZeroMemory(&m_Filter, sizeof(m_Filter));
  m_Filter.Version = 0;
  m_Filter.AutomationTable = NULL;
  m_Filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
  m_Filter.PinCount = pins;
  m_Filter.Pins = m_Pins;
  m_Filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  m_Filter.NodeCount = pins;
  m_Filter.Nodes = m_Nodes;
  // Three connections per cable, so k is 9 for one render and two capture cables.
  m_Filter.ConnectionCount = k;
  m_Filter.Connections = m_Connections;
  m_Filter.CategoryCount = 0;
  m_Filter.Categories = NULL;
  return STATUS_SUCCESS;
}

// Builds the stream, works out its cable from the pin number and claims that cable's slot. The
// caller receives the stream's creation reference and an added reference on the shared service
// group; on failure both outputs stay null.
NTSTATUS CMidiMiniport::NewStream(PMINIPORTMIDISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                                  BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP *ServiceGroup) {
  UNREFERENCED_PARAMETER(PoolType);
  UNREFERENCED_PARAMETER(DataFormat);
  if (!Stream || !ServiceGroup) return STATUS_INVALID_PARAMETER;
  *Stream = NULL;
  *ServiceGroup = NULL;
  if (!m_Port) return STATUS_INVALID_DEVICE_STATE;
  CMidiMiniportStream *stream =
      new (g_MidiPoolType, USBAUDIO_POOL_TAG) CMidiMiniportStream(OuterUnknown, this);
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;

  const ULONG nr = m_RenderCables, nc = m_CaptureCables;
  ULONG cable;
  // Each subtraction is reached only when the tests before it failed, so it can't wrap. With one
  // render and two capture cables, pin 4 fails the first two tests and gives 4 - 1 - 2 = 1, the
  // second capture cable.
  if (Pin < nr) {
    cable = Pin;
  } else if (Pin - nr < nc) {
    cable = Pin - nr;
  } else if (Pin - nr - nc < nc) {
    cable = Pin - nr - nc;
  } else if (Pin - nr - 2 * nc < nr) {
    cable = Pin - nr - 2 * nc;
  } else {
    stream->NonDelegatingRelease();
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = stream->Initialize((UCHAR)cable, Capture);
  if (!NT_SUCCESS(status)) {
    // A stream that failed to initialise has no queue storage, so its destructor leaves the slots
    // alone.
    stream->NonDelegatingRelease();
    return status;
  }
  MIDI_DIRECTION *d = Capture ? &m_Capture : &m_Render;
  KIRQL irql;
  KeAcquireSpinLock(&d->SlotLock, &irql);
  // Test and claim happen under one hold of the lock, so two opens of the same cable can't both
  // succeed.
  BOOLEAN taken = d->Slots[cable].Stream != NULL;
  if (!taken) {
    d->Slots[cable].Stream = stream;
    d->Slots[cable].State = 0;
  }
  KeReleaseSpinLock(&d->SlotLock, irql);
  if (taken) {
    // The destructor calls FreeSlot, which compares the stream pointer and so leaves the slot of
    // the present owner untouched.
    stream->NonDelegatingRelease();
    return STATUS_ACCESS_DENIED;
  }
  *Stream = stream;
  m_ServiceGroup->AddRef();
  *ServiceGroup = m_ServiceGroup;
  return STATUS_SUCCESS;
}

// Waits for SlotLock, which DeliverInput holds while it fills the queues. Once this returns, no
// delivery can still be using the stream's ring.
VOID CMidiMiniport::FreeSlot(CMidiMiniportStream *Stream) {
  MIDI_DIRECTION *d = Stream->IsCapture() ? &m_Capture : &m_Render;
  KIRQL irql;
  KeAcquireSpinLock(&d->SlotLock, &irql);
  MIDI_SLOT *slot = &d->Slots[Stream->Cable()];
  if (slot->Stream == Stream) {
    slot->Stream = NULL;
    slot->State = 0;
  }
  KeReleaseSpinLock(&d->SlotLock, irql);
}

// All cables of a direction share one transfer loop. The first stream to acquire prepares it, the
// first to run starts it, the last to pause halts it and the last to stop releases it. A slot's
// State is 0 when stopped, 1 when acquired or paused and 2 when running.
NTSTATUS CMidiMiniport::ChangeState(CMidiMiniportStream *Stream, KSSTATE From, KSSTATE To) {
  const BOOLEAN capture = Stream->IsCapture();
  MIDI_DIRECTION *d = capture ? &m_Capture : &m_Render;
  MIDI_TRANSFER *t = capture ? &m_In : &m_Out;
  const ULONG cable = Stream->Cable();
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;

  // Held to the end, so no other stream of this direction can change state between the survey of
  // the slots and the transfer call based on it. Needs PASSIVE_LEVEL.
  Lock(&d->StateMutex);
  BOOLEAN anyAcquired = FALSE, anyRunning = FALSE;
  KeAcquireSpinLock(&d->SlotLock, &irql);
  for (ULONG c = 0; c < MIDI_MAX_CABLES_PER_DIRECTION; ++c) {
    // The stream's own slot is skipped, so both flags describe only the others. If cable 0 pauses
    // while cable 1 runs, anyRunning is true and the loop goes on.
    if (c == cable) continue;
    if (d->Slots[c].State > 0) anyAcquired = TRUE;
    if (d->Slots[c].State == 2) anyRunning = TRUE;
  }
  KeReleaseSpinLock(&d->SlotLock, irql);

  // Steps between ACQUIRE and PAUSE match no branch below and keep this value.
  ULONG slotState = d->Slots[cable].State;
  if (From == KSSTATE_STOP && To == KSSTATE_ACQUIRE) {
    // The only step whose failure rejects the change; the slot then keeps its old state.
    if (!anyAcquired) status = PrepareTransfer(t);
    slotState = 1;
  } else if (From == KSSTATE_PAUSE && To == KSSTATE_RUN) {
    if (!capture) Stream->ResetParser();
    slotState = 2;
  } else if (From == KSSTATE_RUN && To == KSSTATE_PAUSE) {
    slotState = 1;
  } else if (From == KSSTATE_ACQUIRE && To == KSSTATE_STOP) {
    slotState = 0;
  }
  if (NT_SUCCESS(status)) {
    KeAcquireSpinLock(&d->SlotLock, &irql);
    // Written before the transfer calls: on a start the first input already finds the cable
    // running, and on a pause input that arrives during the halt is no longer queued for it.
    if (d->Slots[cable].Stream == Stream) d->Slots[cable].State = slotState;
    KeReleaseSpinLock(&d->SlotLock, irql);
    // Transfers start and stop outside the slot lock.
    if (From == KSSTATE_PAUSE && To == KSSTATE_RUN && !anyRunning) {
      // A loop that doesn't start is only traced, so the stream still enters RUN.
      NTSTATUS start = StartTransfer(t);
      if (!NT_SUCCESS(start))
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_DRIVER, "MIDI %s loop did not start: 0x%08x",
                    capture ? "input" : "output", start);
    } else if (From == KSSTATE_RUN && To == KSSTATE_PAUSE && !anyRunning) {
      HaltTransfer(t);
    } else if (From == KSSTATE_ACQUIRE && To == KSSTATE_STOP && !anyAcquired) {
      ReleaseTransfer(t);
    }
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_DRIVER, "MIDI %s transfer not prepared: 0x%08x",
                capture ? "input" : "output", status);
  }
  Unlock(&d->StateMutex);
  return status;
}

// Acts only on the return to D0 and only on the input loop. The mutex keeps the resume from
// crossing a capture state change.
VOID CMidiMiniport::PowerChange(ULONG DeviceState) {
  Lock(&m_Capture.StateMutex);
  if (DeviceState == PowerDeviceD0) ResumeTransfer(&m_In);
  Unlock(&m_Capture.StateMutex);
}

// Collects the rings of the running capture cables, sorts the packets into them and then tells the
// port. SlotLock stays held during delivery so that a stream can't give up its slot and free its
// queue meanwhile. Each ring's own lock is taken inside it, so code holding a ring lock must not
// ask for SlotLock.
VOID CMidiMiniport::DeliverInput(const UCHAR *Data, ULONG Length) {
  MIDI_PACKET_RING *rings[MIDI_MAX_CABLES] = {};
  KIRQL irql;
  KeAcquireSpinLock(&m_Capture.SlotLock, &irql);
  for (ULONG c = 0; c < m_CaptureCables; ++c) {
    MIDI_SLOT *slot = &m_Capture.Slots[c];
    // A paused or merely acquired stream gets no ring, so its packets are lost rather than queued.
    if (slot->State == 2 && slot->Stream) rings[c] = slot->Stream->CaptureQueue();
  }
  ULONG stored = MidiDeliverPackets(Data, Length, rings);
  KeReleaseSpinLock(&m_Capture.SlotLock, irql);
  // Compares whole packets only: a Length of 10 counts as 2.
  if (stored < Length / MIDI_PACKET_BYTES)
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_MIDI_DRIVER, "MIDI input: %u of %u packets for no running cable",
                Length / MIDI_PACKET_BYTES - stored, Length / MIDI_PACKET_BYTES);
  // Called after the lock is released, and also when nothing was stored.
  m_Port->Notify(NULL);
}

// Returns bytes, a multiple of 4, with the packets of all render cables in the order they were
// queued.
ULONG CMidiMiniport::TakeOutput(PUCHAR Buffer, ULONG Room) { return MidiRingTake(&m_RenderQueue, Buffer, Room); }

// Empties the shared queue, so waiting packets of all render cables are lost.
VOID CMidiMiniport::ResetOutput() { MidiRingReset(&m_RenderQueue); }

// FALSE means the queue is full; the parser then keeps the packet and Write reports fewer bytes.
BOOLEAN CMidiMiniport::QueueRenderPacket(const UCHAR Packet[4]) { return MidiRingPut(&m_RenderQueue, Packet); }

VOID CMidiMiniport::KickOutput() {
  // While the output loop isn't running nothing is started here, and the packets wait in the
  // render queue.
  if (m_Out.Running) StartTransfer(&m_Out);
}

// ---------------------------------------------------------------------------
// Stream
// ---------------------------------------------------------------------------
CMidiMiniportStream::CMidiMiniportStream(PUNKNOWN OuterUnknown, CMidiMiniport *Miniport)
    : CMidiUnknown(OuterUnknown),
      m_Miniport(Miniport),
      m_Cable(0),
      m_Capture(FALSE),
      m_State(KSSTATE_STOP),
      m_QueueStorage(NULL),
      m_QueuedAny(FALSE) {
  MidiRingInitialize(&m_Queue, NULL, 0);
  MidiParserReset(&m_Parser);
  // MidiParserReset doesn't touch this counter.
  m_Parser.DroppedBytes = 0;
}

NTSTATUS CMidiMiniportStream::Initialize(UCHAR Cable, BOOLEAN Capture) {
  m_Cable = Cable;
  m_Capture = Capture ? TRUE : FALSE;
  m_State = KSSTATE_STOP;
  // Allocated for render streams too, although only capture reads from it, because the destructor
  // takes a non-null pointer as the sign of an initialised stream. The size is 1024 x 4 = 4096
  // bytes, room for 1023 packets.
  m_QueueStorage = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(g_MidiPoolType, MIDI_CAPTURE_QUEUE_PACKETS * MIDI_PACKET_BYTES, MIDI_POOL_TAG));
  if (!m_QueueStorage) return STATUS_INSUFFICIENT_RESOURCES;
  MidiRingInitialize(&m_Queue, m_QueueStorage, MIDI_CAPTURE_QUEUE_PACKETS);
  return STATUS_SUCCESS;
}

CMidiMiniportStream::~CMidiMiniportStream() {
  if (m_QueueStorage) {  // initialised: walk down and give the slot back
    // The KSSTATE values are consecutive, so subtracting 1 gives the next lower state: RUN, PAUSE,
    // ACQUIRE, STOP. Going through SetState lets the miniport halt and release the transfers if
    // this was the last stream. The break prevents an endless loop when a step is refused.
    while (m_State != KSSTATE_STOP) {
      if (!NT_SUCCESS(SetState((KSSTATE)(m_State - 1)))) break;
    }
    // Has to come before the storage is freed, since DeliverInput finds the ring through the slot.
    m_Miniport->FreeSlot(this);
    ExFreePoolWithTag(m_QueueStorage, MIDI_POOL_TAG);
  }
}

NTSTATUS CMidiMiniportStream::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniportMidiStream)) {
    *Object = static_cast<IMiniportMidiStream *>(this);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *Object = NULL;
  return STATUS_INVALID_PARAMETER;
}

// Any format is accepted and ignored, as the stream handles MIDI bytes in one way only.
NTSTATUS CMidiMiniportStream::SetFormat(PKSDATAFORMAT DataFormat) {
  UNREFERENCED_PARAMETER(DataFormat);
  return STATUS_SUCCESS;
}

NTSTATUS CMidiMiniportStream::SetState(KSSTATE State) {
  const KSSTATE from = m_State;
  // Only single steps up or down are allowed. A jump from STOP to RUN is refused, and so is a
  // request for the current state.
  BOOLEAN allowed = (from == KSSTATE_STOP && State == KSSTATE_ACQUIRE) ||
                    (from == KSSTATE_ACQUIRE && State == KSSTATE_PAUSE) ||
                    (from == KSSTATE_PAUSE && State == KSSTATE_RUN) || (from == KSSTATE_RUN && State == KSSTATE_PAUSE) ||
                    (from == KSSTATE_PAUSE && State == KSSTATE_ACQUIRE) ||
                    (from == KSSTATE_ACQUIRE && State == KSSTATE_STOP);
  if (!allowed) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = m_Miniport->ChangeState(this, from, State);
  // Updated only on success, so a failed step can be tried again from the same state.
  if (NT_SUCCESS(status)) m_State = State;
  return status;
}

// The parser's Send callback, with the stream as Context. It notes that something was queued so
// that Write can start the output once for the whole buffer.
BOOLEAN CMidiMiniportStream::SendPacket(PVOID Context, const UCHAR Packet[4]) {
  CMidiMiniportStream *self = static_cast<CMidiMiniportStream *>(Context);
  if (!self->m_Miniport->QueueRenderPacket(Packet)) return FALSE;
  self->m_QueuedAny = TRUE;
  return TRUE;
}

// Success doesn't mean that everything was taken: when the render queue fills up, BytesWritten is
// smaller than BytesToWrite and the caller has to offer the rest again. A null buffer with zero
// bytes is accepted and retries a packet the parser still holds.
NTSTATUS CMidiMiniportStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) {
  if (!BytesWritten) return STATUS_INVALID_PARAMETER;
  *BytesWritten = 0;
  if (m_Capture) return STATUS_INVALID_DEVICE_REQUEST;
  if (!BufferAddress && BytesToWrite) return STATUS_INVALID_PARAMETER;
  m_QueuedAny = FALSE;
  *BytesWritten = MidiParseBytes(&m_Parser, m_Cable, static_cast<const UCHAR *>(BufferAddress), BytesToWrite,
                                 SendPacket, this);
  // Also needed after a partial write, since draining the queue is what makes room for the rest.
  if (m_QueuedAny) m_Miniport->KickOutput();
  return STATUS_SUCCESS;
}

// An empty queue or a buffer under 3 bytes gives success with zero bytes read. Whole messages are
// copied, so the buffer may not be filled to the end.
NTSTATUS CMidiMiniportStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) {
  if (!BytesRead) return STATUS_INVALID_PARAMETER;
  *BytesRead = 0;
  if (!m_Capture) return STATUS_INVALID_DEVICE_REQUEST;
  if (!BufferAddress) return STATUS_INVALID_PARAMETER;
  *BytesRead = MidiRingReadBytes(&m_Queue, static_cast<PUCHAR>(BufferAddress), BufferLength);
  return STATUS_SUCCESS;
}
