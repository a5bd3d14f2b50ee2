// Building the model from the configuration descriptor, and selecting the
// configuration.
#include "usbaudio.h"

#include "tvq7_trace.h"

namespace {

// Shortest descriptor each entity class can be built from: it must hold every
// fixed field the class reads. A shorter one is treated as missing.
struct ENTITY_KIND {
  // EndWalk stops WalkEntities at that descriptor. Dummy still produces a list entry, so
  // FindEntity can find its ID.
  enum Class { EndWalk, Dummy, InputTerminal, OutputTerminal, FeatureUnit, ClockSource, ClockSelector, Processing };
  Class Kind;
  UCHAR MinimumLength;
};

// The same subtype can mean different things in the two class versions: 0x07 is a processing unit
// in 1.0 but only a dummy in 2.0, and the clock subtypes end the walk in 1.0. EndWalk carries
// length 0, so the kind has to be tested before the length.
ENTITY_KIND EntityKind(BOOLEAN Uac2, UCHAR Subtype) {
  switch (Subtype) {
    case UAC_INPUT_TERMINAL:
      return {ENTITY_KIND::InputTerminal, (UCHAR)(Uac2 ? 16 : 6)};
    case UAC_OUTPUT_TERMINAL:
      return {ENTITY_KIND::OutputTerminal, (UCHAR)(Uac2 ? 11 : 8)};
    case 0x04:
    case 0x05:
    case 0x08:
      return {ENTITY_KIND::Dummy, 4};
    case UAC_FEATURE_UNIT:
      return {ENTITY_KIND::FeatureUnit, (UCHAR)(Uac2 ? 5 : 6)};
    case 0x07:
      return Uac2 ? ENTITY_KIND{ENTITY_KIND::Dummy, 4} : ENTITY_KIND{ENTITY_KIND::Processing, 4};
    case 0x09:
    case 0x0C:
    case 0x0D:
      return Uac2 ? ENTITY_KIND{ENTITY_KIND::Dummy, 4} : ENTITY_KIND{ENTITY_KIND::EndWalk, 0};
    case UAC_CLOCK_SOURCE:
      return Uac2 ? ENTITY_KIND{ENTITY_KIND::ClockSource, 6} : ENTITY_KIND{ENTITY_KIND::EndWalk, 0};
    case UAC_CLOCK_SELECTOR:
      return Uac2 ? ENTITY_KIND{ENTITY_KIND::ClockSelector, 5} : ENTITY_KIND{ENTITY_KIND::EndWalk, 0};
    default:
      return {ENTITY_KIND::EndWalk, 0};
  }
}

// Clock paths: no deeper than this many selectors, and no clock operation
// visits more entities than this.
const ULONG kMaxClockDepth = 8;
const ULONG kMaxClockVisits = 256;

// One remembered result per entity ID. A finished selector counts at least itself, so zero can
// mark an unknown one; the limits of 256 visits and 8 levels fit these narrow types.
struct CLOCK_COST {
  USHORT Visits;  // 0 = not known yet
  UCHAR Height;
};

// Entities one clock operation on Entity visits; MAXULONG when the topology
// loops or is too deep or too wide.
ULONG ClockVisits(CUSBAudioCL *Model, CUSBAudioEntity *Entity, ULONG Depth, CLOCK_COST *Cost, PULONG Height) {
  *Height = 0;
  // Everything but a clock selector is a leaf with one visit and height 0, even an ID that names
  // no entity. The test also guards the cast to CUSBAudioClockSelector below.
  if (!Entity || Entity->GetSubtype() != UAC_CLOCK_SELECTOR || !Entity->IsClockEntity()) return 1;
  // This is also what catches loops: a selector's cost is stored only after all its inputs return,
  // so a selector that feeds itself keeps descending until the depth reaches 8.
  if (Depth >= kMaxClockDepth) return MAXULONG;
  LONG id = Entity->GetID();
  if (Cost[id].Visits) {
    *Height = Cost[id].Height;
    // The remembered height must be tested again, because the same selector may now sit deeper.
    // Height 3 is accepted at depth 5 (5 + 3 = 8) but refused at depth 6.
    return Depth + Cost[id].Height > kMaxClockDepth ? MAXULONG : Cost[id].Visits;
  }
  CUSBAudioClockSelector *selector = static_cast<CUSBAudioClockSelector *>(Entity);
  // The selector counts itself. One with two sources costs 3 visits at height 1; one with two such
  // selectors as inputs costs 7 at height 2.
  ULONG visits = 1;
  ULONG height = 0;
  for (ULONG pin = 0; pin < selector->GetNumPins(); ++pin) {
    ULONG inputHeight;
    ULONG v = ClockVisits(Model, Model->FindEntity(selector->GetSourceID(pin)), Depth + 1, Cost, &inputHeight);
    if (v == MAXULONG) return MAXULONG;
    visits += v;
    // Tested after each input, so the sum stays small and fits the USHORT it is stored in.
    if (visits > kMaxClockVisits) return MAXULONG;
    if (inputHeight + 1 > height) height = inputHeight + 1;
  }
  Cost[id].Visits = (USHORT)visits;
  Cost[id].Height = (UCHAR)height;
  *Height = height;
  return visits;
}

// Shortest class-specific streaming descriptors the model reads.
BOOLEAN IsUsableGeneral(BOOLEAN Uac2, const UCHAR *General) { return General[0] >= (Uac2 ? 11 : 7); }

BOOLEAN IsUsableFormat(BOOLEAN Uac2, const UCHAR *Format) {
  if (Format[0] < 4) return FALSE;
  if (Uac2) return Format[0] >= 6;
  if (Format[3] != 1) return TRUE;  // only the type is read from other format types
  if (Format[0] < 8) return FALSE;
  ULONG rates = Format[7];
  // This covers exactly the bytes IsSampleRateAvailable reads. Three discrete rates need 8 + 9 =
  // 17 bytes; a continuous range needs 14, for two 3-byte limits at offsets 8 and 11.
  return Format[0] >= (rates ? 8 + 3 * rates : 14);
}

}  // namespace

// Only sets an empty state; the work that can fail is in ParseDescriptors. The NULL list heads let
// the destructor run on a model that was never parsed or was parsed only in part.
CUSBAudioCL::CUSBAudioCL()
    : m_FixedSampleRate(0),
      m_IsUAC2(FALSE),
      m_AudioControlInterface(NULL),
      m_Entities(NULL),
      m_StreamingInterfaceCount(0),
      m_StreamingInterfaces(NULL),
      m_RenderStream(NULL),
      m_CaptureStream(NULL),
      m_CommonClock(FALSE),
      m_RenderRatePattern(NULL),
      m_PatternPosition(0),
      m_PacketIntervalMicroframes(1) {}

CUSBAudioCL::~CUSBAudioCL() {
  // Streams go before entities, so none outlives the entity its Terminal points to. In both loops
  // the next pointer is read before its owner is freed.
  while (m_StreamingInterfaces) {
    PSTREAMING_INTERFACE next = m_StreamingInterfaces->Next;
    FreeStreamingInterface(m_StreamingInterfaces);
    m_StreamingInterfaces = next;
  }
  while (m_Entities) {
    CUSBAudioEntity *next = m_Entities->m_Next;
    delete m_Entities;
    m_Entities = next;
  }
}

// Also used for a stream whose parsing failed, where AltSettings is still NULL. The descriptors
// named in the table lie inside the configuration descriptor and are not freed here.
VOID CUSBAudioCL::FreeStreamingInterface(PSTREAMING_INTERFACE Stream) {
  FreeDataRanges(Stream);
  if (Stream->AltSettings) ExFreePoolWithTag(Stream->AltSettings, USBAUDIO_POOL_TAG);
  ExFreePoolWithTag(Stream, USBAUDIO_POOL_TAG);
}

// Two devices, matched by vendor and product, have their audio interfaces looked up under the
// vendor-specific class. Every interface search in the model must use this answer, or those
// devices would appear to have no audio interfaces.
UCHAR CUSBAudioCL::GetAudioInterfaceClass() const {
  return HasVendorProduct(0x3E0B, 0x5B3A) || HasVendorProduct(0x6C21, 0x2F58) ? USB_VENDOR_SPECIFIC_CLASS
                                                                              : USB_AUDIO_CLASS;
}

// With duplicate IDs the first in descriptor order wins, because WalkEntities appends to the end
// of the list.
CUSBAudioEntity *CUSBAudioCL::FindEntity(LONG EntityID) {
  for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) {
    if (e->GetID() == EntityID) return e;
  }
  return NULL;
}

NTSTATUS CUSBAudioCL::ClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, UCHAR ChannelNumber,
                                   UCHAR EntityID, USHORT Length, PVOID Buffer) {
  // The value word holds the control selector in its high byte and the channel in its low byte;
  // the index word holds the entity and the control interface number. Selector 1 on channel 0 of
  // entity 41 at interface 0 is sent as 0x0100 and 0x2900.
  NTSTATUS status = ControlRequest(bmRequestType, bRequest, (USHORT)((ControlSelector << 8) | ChannelNumber),
                                   (USHORT)((EntityID << 8) | GetAudioControlInterfaceNumber()), Length, Buffer);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "class request 0x%02x/0x%02x cs %u ch %u entity %u: 0x%08x",
                bmRequestType, bRequest, ControlSelector, ChannelNumber, EntityID, status);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::ParseDescriptors(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount) {
  // The steps depend on each other: the header's version decides how entities are read, and the
  // entities must exist before clocks can be checked or streams can find their terminals. A
  // failure leaves what was built so far to the destructor.
  NTSTATUS status = Initialize(LowerDeviceObject, IrpCount);
  if (!NT_SUCCESS(status)) return status;

  CUSBDescriptorSet set = Descriptors();
  PUSB_INTERFACE_DESCRIPTOR control =
      set.FindInterface(set.Base(), -1, 0, GetAudioInterfaceClass(), USB_AUDIO_SUBCLASS_AUDIOCONTROL);
  if (!control) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no audio control interface");
    return STATUS_NOT_SUPPORTED;
  }
  m_AudioControlInterface = control;
  PUCHAR controlEnd = set.InterfaceBlockEnd(control);

  PUCHAR header = reinterpret_cast<PUCHAR>(set.Next(control));
  // The header must come directly after the interface descriptor. Five bytes are the least that
  // hold the version word at offset 3.
  if (!header || header >= controlEnd || header[1] != USB_AUDIO_CS_INTERFACE || header[0] < 5 ||
      header[2] != UAC_HEADER) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no audio control header");
    return STATUS_NOT_SUPPORTED;
  }
  // Only exactly 0x0200 is treated as class 2.0; any other version is read as 1.0. The total
  // length sits one byte later in 2.0, which puts a category byte before it.
  m_IsUAC2 = DescriptorWord(header, 3) == 0x0200;
  ULONG totalOffset = m_IsUAC2 ? 6 : 5;
  if (!DescriptorHasField(header, totalOffset, 2)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "audio control header of %u bytes", header[0]);
    return STATUS_NOT_SUPPORTED;
  }
  ULONG total = DescriptorWord(header, totalOffset);
  // The total is compared with the room left in the block, so the end passed to WalkEntities never
  // lies beyond it.
  if ((ULONG)(controlEnd - header) < total) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "audio control total length %u runs past its block", total);
    return STATUS_NOT_SUPPORTED;
  }

  status = WalkEntities(header, header + total);
  if (!NT_SUCCESS(status)) return status;
  status = CheckClockTopology();
  if (!NT_SUCCESS(status)) return status;
  status = EnumerateStreamingInterfaces();
  if (!NT_SUCCESS(status)) return status;

  for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s; s = s->Next) {
    // The terminal ID is byte 3 of the general descriptor in alternate 1. If that descriptor was
    // absent or too short, General is NULL and the whole parse fails.
    PUCHAR general = s->AltSettingCount > 1 ? s->AltSettings[1].General : NULL;
    CUSBAudioEntity *terminal = general ? FindEntity(general[3]) : NULL;
    // Only a terminal can be a stream's end: anything else is as good as none.
    if (!terminal || !terminal->IsTerminal()) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "streaming interface %u has no terminal", s->bInterfaceNumber);
      return STATUS_NOT_SUPPORTED;
    }
    s->Terminal = static_cast<CUSBAudioTerminal *>(terminal);
  }

  m_RenderStream = NULL;
  m_CaptureStream = NULL;
  // The first stream found in each direction is used. Further ones stay in the list and are still
  // configured and bound.
  for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s; s = s->Next) {
    if (s->Direction == 0 && !m_RenderStream) m_RenderStream = s;
    if (s->Direction == 1 && !m_CaptureStream) m_CaptureStream = s;
  }
  m_CommonClock = FALSE;
  if (!m_RenderStream || !m_CaptureStream) return STATUS_SUCCESS;
  // A class 1.0 device with both directions is taken to have one clock. In class 2.0 the two
  // terminals must report the same clock source ID.
  m_CommonClock = !m_IsUAC2 || m_RenderStream->Terminal->GetClockSourceID() ==
                                   m_CaptureStream->Terminal->GetClockSourceID();
  return STATUS_SUCCESS;
}

// NULL can mean an unknown subtype or a failed allocation. WalkEntities rules out the first before
// calling, so there NULL means no memory. The caller must also have checked the descriptor's
// minimum length.
CUSBAudioEntity *CUSBAudioCL::CreateEntity(PUCHAR Descriptor) {
  ENTITY_KIND kind = EntityKind(m_IsUAC2, Descriptor[2]);
  POOL_TYPE pool = PoolType();
  switch (kind.Kind) {
    case ENTITY_KIND::Dummy:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioDummyUnit(this, Descriptor);
    case ENTITY_KIND::InputTerminal:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioInputTerminal(this, Descriptor);
    case ENTITY_KIND::OutputTerminal:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioOutputTerminal(this, Descriptor);
    case ENTITY_KIND::FeatureUnit:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioFeatureUnit(this, Descriptor);
    case ENTITY_KIND::ClockSource:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioClockSource(this, Descriptor);
    case ENTITY_KIND::ClockSelector:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioClockSelector(this, Descriptor);
    case ENTITY_KIND::Processing:
      return new (pool, USBAUDIO_POOL_TAG) CUSBAudioProcessingUnit(this, Descriptor);
    case ENTITY_KIND::EndWalk:
      break;
  }
  return NULL;
}

NTSTATUS CUSBAudioCL::WalkEntities(PUCHAR Header, PUCHAR HeaderEnd) {
  CUSBDescriptorSet set = Descriptors();
  // Appending at the tail keeps the list in descriptor order.
  CUSBAudioEntity **tail = &m_Entities;
  while (*tail) tail = &(*tail)->m_Next;

  for (PUSB_COMMON_DESCRIPTOR d = set.Find(set.Next(Header), HeaderEnd, USB_AUDIO_CS_INTERFACE); d;
       d = set.Find(set.Next(d), HeaderEnd, USB_AUDIO_CS_INTERFACE)) {
    PUCHAR bytes = reinterpret_cast<PUCHAR>(d);
    if (d->bLength < 3) break;  // no subtype: as an unknown one
    ENTITY_KIND kind = EntityKind(m_IsUAC2, bytes[2]);
    // An unknown subtype is not an error: the walk stops and the entities found so far are kept.
    if (kind.Kind == ENTITY_KIND::EndWalk) break;
    // A descriptor that is too short is skipped and the walk goes on, unlike an unknown subtype.
    // References to its ID will then find no entity.
    if (d->bLength < kind.MinimumLength) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MODEL, "entity subtype 0x%02x of %u bytes skipped", bytes[2],
                  d->bLength);
      continue;
    }
    CUSBAudioEntity *entity = CreateEntity(bytes);
    if (!entity) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no memory for an entity; walk ends");
      break;
    }
    *tail = entity;
    tail = &entity->m_Next;
  }

  NTSTATUS status = STATUS_SUCCESS;
  // Linking waits for the complete list, since a descriptor may name an entity that appears after
  // it.
  for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) {
    e->Dump();
    status = e->Link();
  }
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "entity linking failed: 0x%08x", status);
  return status;
}

NTSTATUS CUSBAudioCL::CheckClockTopology() {
  if (!m_IsUAC2) return STATUS_SUCCESS;
  // One entry for each value an ID byte can take. The table is shared by all starting points, so
  // each selector is worked out only once.
  CLOCK_COST cost[256];
  RtlZeroMemory(cost, sizeof(cost));
  // Every ID is tried as a starting point, so selectors that no terminal uses are checked too. The
  // recursive calls in CUSBAudioClockSelector rely on this check to end.
  for (LONG id = 0; id < 256; ++id) {
    ULONG height;
    if (ClockVisits(this, FindEntity(id), 0, cost, &height) == MAXULONG) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "clock selector %d loops or nests too deep", id);
      return STATUS_NOT_SUPPORTED;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::EnumerateStreamingInterfaces() {
  CUSBDescriptorSet set = Descriptors();
  PSTREAMING_INTERFACE *tail = &m_StreamingInterfaces;
  while (*tail) tail = &(*tail)->Next;
  // Streaming interfaces are expected to be numbered without gaps after the control interface; the
  // first number that is missing ends the search. Finding none at all is still a success.
  for (ULONG number = GetAudioControlInterfaceNumber() + 1; number < 256; ++number) {
    if (!set.FindInterface(set.Base(), (LONG)number, 0, GetAudioInterfaceClass(), USB_AUDIO_SUBCLASS_AUDIOSTREAMING)) {
      break;
    }
    PSTREAMING_INTERFACE stream = static_cast<PSTREAMING_INTERFACE>(
        ExAllocatePoolWithTag(PoolType(), sizeof(STREAMING_INTERFACE), USBAUDIO_POOL_TAG));
    if (!stream) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no memory for streaming interface %u", number);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing lets FreeStreamingInterface work on a stream that was parsed only in part, and
    // leaves Terminal NULL until ParseDescriptors sets it.
    RtlZeroMemory(stream, sizeof(*stream));
    KeInitializeSpinLock(&stream->FeedbackLock);
    stream->bInterfaceNumber = (UCHAR)number;
    NTSTATUS status = ParseStreamingInterface(stream);
    if (!NT_SUCCESS(status)) {
      // The stream is not in the list yet, so the destructor would not reach it. Streams already
      // appended are left to the destructor.
      FreeStreamingInterface(stream);
      return status;
    }
    *tail = stream;
    tail = &stream->Next;
    ++m_StreamingInterfaceCount;
  }
  return STATUS_SUCCESS;
}

BOOLEAN CUSBAudioCL::IsEndpointUsable(const USB_ENDPOINT_DESCRIPTOR *Endpoint) const {
  if ((Endpoint->bmAttributes & 3) != USB_ENDPOINT_TYPE_ISOCHRONOUS) return TRUE;
  // At high speed the interval is an exponent: 4 means 2^3 = 8 microframes, or one millisecond,
  // the longest accepted. At other speeds the limit is a plain 15. Endpoints that are not
  // isochronous pass without this test.
  return Endpoint->bInterval <= (IsHighSpeed() ? 4 : 15);
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(PSTREAMING_INTERFACE Stream) {
  CUSBDescriptorSet set = Descriptors();
  const UCHAR cls = GetAudioInterfaceClass();
  const LONG number = Stream->bInterfaceNumber;

  // Alternate 1 is required, because its first endpoint decides the direction of the whole stream.
  PUSB_INTERFACE_DESCRIPTOR first = set.FindInterface(set.Base(), number, 1, cls, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
  if (!first) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "streaming interface %d has no alternate 1", number);
    return STATUS_NOT_SUPPORTED;
  }
  PUCHAR firstEnd = set.InterfaceBlockEnd(first);
  PUSB_COMMON_DESCRIPTOR endpoint = NULL;
  for (PUSB_COMMON_DESCRIPTOR d = set.Find(set.Next(first), firstEnd, USB_ENDPOINT_DESCRIPTOR_TYPE); d;
       d = set.Find(set.Next(d), firstEnd, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
    if (CUSBDescriptorSet::IsEndpoint(d)) {
      endpoint = d;
      break;
    }
  }
  if (first->bNumEndpoints == 0 || !endpoint) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "streaming interface %d alternate 1 has no endpoint", number);
    return STATUS_NOT_SUPPORTED;
  }
  // The top bit of the address marks transfers towards the host: 0x81 gives 1 (capture), 0x02
  // gives 0 (render).
  Stream->Direction = (reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(endpoint)->bEndpointAddress & 0x80) ? 1 : 0;

  // Alternate 0 was found by EnumerateStreamingInterfaces and alternate 1 above, so counting
  // starts at 2. It stops at the first gap: alternates 0, 1, 2 and 4 give a count of 3.
  ULONG count = 2;
  while (count < 256 && set.FindInterface(set.Base(), number, (LONG)count, cls, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)) {
    ++count;
  }
  ULONG bytes = count * sizeof(ALT_SETTING_DESCRIPTORS);
  PALT_SETTING_DESCRIPTORS table =
      static_cast<PALT_SETTING_DESCRIPTORS>(ExAllocatePoolWithTag(PoolType(), bytes, USBAUDIO_POOL_TAG));
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;
  // The endpoint search below keeps the first match by testing for NULL, so the table must start
  // out zeroed.
  RtlZeroMemory(table, bytes);

  for (ULONG i = 0; i < count; ++i) {
    PUSB_INTERFACE_DESCRIPTOR iface =
        set.FindInterface(set.Base(), number, (LONG)i, cls, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    if (!iface) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "streaming interface %d alternate %u missing", number, i);
      // The table is not attached to Stream yet, so FreeStreamingInterface could not release it.
      ExFreePoolWithTag(table, USBAUDIO_POOL_TAG);
      return STATUS_NOT_SUPPORTED;
    }
    ALT_SETTING_DESCRIPTORS &alt = table[i];
    alt.Interface = iface;
    // An alternate without endpoints carries no data; its entry keeps only the interface
    // descriptor, which Configure needs for alternate 0.
    if (iface->bNumEndpoints == 0) continue;
    PUCHAR end = set.InterfaceBlockEnd(iface);

    // Class 1.0 names its synch endpoint from the data endpoint, which may
    // come later in the alternate: the data endpoint is found first, then
    // every endpoint is a synch candidate.
    for (ULONG pass = 0; pass < (m_IsUAC2 ? 1u : 2u); ++pass) {
      // Each pass starts again from the interface descriptor, so the second one also sees
      // endpoints that come before the data endpoint.
      PUSB_COMMON_DESCRIPTOR cursor = set.Next(iface);
      for (ULONG e = 0; e < iface->bNumEndpoints; ++e) {
        PUSB_COMMON_DESCRIPTOR d = set.Find(cursor, end, USB_ENDPOINT_DESCRIPTOR_TYPE);
        while (d && !CUSBDescriptorSet::IsEndpoint(d)) d = set.Find(set.Next(d), end, USB_ENDPOINT_DESCRIPTOR_TYPE);
        if (!d) break;
        PUSB_ENDPOINT_DESCRIPTOR ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
        UCHAR attributes = ep->bmAttributes;
        if (m_IsUAC2) {
          BOOLEAN usable = IsEndpointUsable(ep);
          // Bits 4 and 5 give the usage: 0 is data, 1 is feedback, 2 is data that also serves as
          // implicit feedback. Testing bit 4 alone therefore accepts both 0x05 and 0x25 as data
          // endpoints, while 0x11 goes to the feedback test below.
          if (!(attributes & 0x10) && usable && !alt.DataEndpoint) alt.DataEndpoint = ep;
          if (((attributes >> 4) & 3) == 1 && usable && !alt.FeedbackEndpoint) alt.FeedbackEndpoint = ep;
        } else if (pass == 0) {
          if (!(attributes & 0x10) && !alt.DataEndpoint) alt.DataEndpoint = ep;
        } else if (IsEndpointUsable(ep) && ((attributes >> 2) & 3) == 0 && !alt.FeedbackEndpoint &&
                   alt.DataEndpoint && alt.DataEndpoint->bLength >= 9 &&
                   ep->bEndpointAddress == reinterpret_cast<PUCHAR>(alt.DataEndpoint)[8]) {
          alt.FeedbackEndpoint = ep;
        }
        cursor = set.Next(d);
      }
    }

    PUCHAR general = set.FindClassSpecific(set.Next(iface), end, USB_AUDIO_CS_INTERFACE, UAC_AS_GENERAL);
    // A descriptor that is too short is stored as NULL, so code that uses the table needs only a
    // NULL test before reading the fixed fields.
    alt.General = general && IsUsableGeneral(m_IsUAC2, general) ? general : NULL;
    PUCHAR format = set.FindClassSpecific(set.Next(iface), end, USB_AUDIO_CS_INTERFACE, UAC_FORMAT_TYPE);
    alt.Format = format && IsUsableFormat(m_IsUAC2, format) ? format : NULL;
    if (alt.DataEndpoint) {
      // The search starts after the data endpoint, since its class-specific descriptor follows it.
      PUCHAR endpointGeneral =
          set.FindClassSpecific(set.Next(alt.DataEndpoint), end, USB_AUDIO_CS_ENDPOINT, UAC_EP_GENERAL);
      alt.EndpointGeneral = endpointGeneral && endpointGeneral[0] >= 4 ? endpointGeneral : NULL;
    }
    if ((general && !alt.General) || (format && !alt.Format)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MODEL, "interface %d alternate %u: short class descriptor ignored",
                  number, i);
    }
  }
  // From here on the stream owns the table and FreeStreamingInterface releases it.
  Stream->AltSettings = table;
  Stream->AltSettingCount = count;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::Configure() {
  // The control interface is set by ParseDescriptors, which must therefore have run first.
  if (!m_AudioControlInterface) return STATUS_INVALID_DEVICE_STATE;
  PUSBD_INTERFACE_LIST_ENTRY list;
  ULONG count = 0;
  // Three devices get their list from CreateInterfaceList; for the rest it names only the control
  // interface and the streaming interfaces.
  if (HasVendorProduct(0x3E0B, 0x5B3A) || HasVendorProduct(0x6C21, 0x2F58) || HasVendorProduct(0x4D96, 0x0007)) {
    list = CreateInterfaceList(&count);
  } else {
    count = 1 + m_StreamingInterfaceCount;
    // The extra entry stays zeroed, and its NULL descriptor marks the end of the list. Two
    // streaming interfaces give a count of 3 and room for 4 entries.
    ULONG bytes = (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(PoolType(), bytes, USBAUDIO_POOL_TAG));
    if (list) {
      RtlZeroMemory(list, bytes);
      list[0].InterfaceDescriptor = m_AudioControlInterface;
      ULONG j = 1;
      for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s; s = s->Next) {
        list[j++].InterfaceDescriptor = s->AltSettings[0].Interface;
      }
    }
  }
  if (!list) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no memory for the interface list");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  NTSTATUS status = ConfigurationRequest(list, count);
  // Every stream starts at alternate 0, and the first refusal ends the loop. Pipes are bound only
  // after that, because BindStreamingPipes looks them up by CurrentAlternate.
  for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s && NT_SUCCESS(status); s = s->Next) {
    s->CurrentAlternate = 0;
    status = SelectAlternate(s->bInterfaceNumber, 0);
  }
  if (NT_SUCCESS(status)) status = BindStreamingPipes();
  // Reached on success and failure alike, so the list is released whichever way it was made.
  ExFreePoolWithTag(list, USBAUDIO_POOL_TAG);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "configuration failed: 0x%08x", status);
  return status;
}

NTSTATUS CUSBAudioCL::BindStreamingPipes() {
  NTSTATUS status = STATUS_SUCCESS;
  for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s; s = s->Next) {
    // The result follows CurrentAlternate, so that field must be up to date before the call. An
    // alternate without endpoints leaves both pipes NULL and is not an error.
    const ALT_SETTING_DESCRIPTORS &alt = s->AltSettings[s->CurrentAlternate];
    // Cleared first, so a failed lookup leaves NULL and not a pipe from an earlier setting.
    s->DataPipe = NULL;
    s->FeedbackPipe = NULL;
    if (alt.DataEndpoint) {
      PUSBD_PIPE_INFORMATION pipe = FindPipe(alt.DataEndpoint->bEndpointAddress);
      if (pipe) {
        NormalizePipeInterval(pipe);
        s->DataPipe = pipe;
      } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no pipe for data endpoint 0x%02x",
                    alt.DataEndpoint->bEndpointAddress);
        // The loop carries on after a missing pipe, so the other endpoints are still bound, but
        // the call as a whole reports failure.
        status = STATUS_NOT_SUPPORTED;
      }
    }
    if (alt.FeedbackEndpoint) {
      PUSBD_PIPE_INFORMATION pipe = FindPipe(alt.FeedbackEndpoint->bEndpointAddress);
      if (pipe) {
        NormalizePipeInterval(pipe);
        s->FeedbackPipe = pipe;
      } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no pipe for feedback endpoint 0x%02x",
                    alt.FeedbackEndpoint->bEndpointAddress);
        status = STATUS_NOT_SUPPORTED;
      }
    }
  }
  return status;
}
