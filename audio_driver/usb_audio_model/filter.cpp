// The wave filter's description from the entity graph: terminals become pins,
// feature-unit controls and other units become nodes, and two signal chains
// (capture: device inputs to the capture pin; render: render pin to device
// outputs) give the connections.
#include "usbaudio.h"

#include "tvq7_guid.h"
#include "tvq7_trace.h"
#include "feature_unit.h"
#include "filter.h"

// ---------------------------------------------------------------------------
// Constant parts of the description
// ---------------------------------------------------------------------------
static const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, UsbAudioPropertyHandlerComponentId},
};
// This table serves the filter as a whole; the mute and volume tables below are attached to
// individual nodes by AddUnitNodes.
DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomation, FilterProperties);

static const PCPROPERTY_ITEM MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     UsbAudioPropertyHandlerMute},
};
DEFINE_PCAUTOMATION_TABLE_PROP(MuteAutomation, MuteProperties);

static const PCPROPERTY_ITEM VolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     UsbAudioPropertyHandlerVolume},
};
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeAutomation, VolumeProperties);

static const KSPIN_INTERFACE PinInterface = {
    {{TVQ7_GUID(STATICGUIDOF(KSINTERFACESETID_Standard)), KSINTERFACE_STANDARD_STREAMING, 0}}};

// Shared by all bridge pins; PortCls only reads it.
static KSDATARANGE BridgeDataRange = {{sizeof(KSDATARANGE),
                                       0,
                                       0,
                                       0,
                                       TVQ7_GUID(STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)),
                                       TVQ7_GUID(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)),
                                       TVQ7_GUID(STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE))}};
// KSPIN_DESCRIPTOR takes an array of pointers, so even the single shared range needs this
// one-element array.
static PKSDATARANGE const BridgeDataRanges[] = {&BridgeDataRange};

// ---------------------------------------------------------------------------
// Node types
// ---------------------------------------------------------------------------
namespace {

// USB terminal types that have a node type: {DFF2xxxx-F70F-11D0-B917-00A0C9223196}
// with xxxx = 0x19E0 + type.
struct TERMINAL_TYPE_SPAN {
  // A span covers First to First + Count - 1: {0x0301, 7} means 0x0301 to 0x0307.
  USHORT First;
  USHORT Count;
};
constexpr TERMINAL_TYPE_SPAN TerminalTypeSpans[] = {
    {0x0201, 6}, {0x0301, 7}, {0x0401, 5}, {0x0501, 3}, {0x0601, 7}, {0x0701, 19},
};
// This sizes the GUID array and must equal the sum of the counts above, now 47. A span added there
// needs its count added here too.
constexpr ULONG TerminalTypeCount = 6 + 7 + 5 + 3 + 7 + 19;

// The GUIDs are computed at compile time and kept in static storage, so pointers into the table
// can be placed in pin descriptors without anyone owning or freeing them.
struct TERMINAL_NODE_TYPES {
  GUID Types[TerminalTypeCount];
  constexpr TERMINAL_NODE_TYPES() : Types() {
    ULONG n = 0;
    for (const TERMINAL_TYPE_SPAN &span : TerminalTypeSpans) {
      for (USHORT i = 0; i < span.Count; ++i, ++n) {
        // The GUIDs are packed in span order without gaps, the order UsbAudioTerminalNodeType
        // relies on. Type 0x0201 gives 0x19E0 + 0x0201 = 0x1BE1 as the variable part.
        Types[n] = GUID TVQ7_GUID(DEFINE_USB_TERMINAL_GUID(span.First + i));
      }
    }
  }
};
constexpr TERMINAL_NODE_TYPES TerminalNodeTypes;

struct NODE_TYPE_NAME {
  const GUID *Type;
  const char *Name;
};
const NODE_TYPE_NAME NodeTypeNames[] = {
    {&KSNODETYPE_VOLUME, "VOLUME"},
    {&KSNODETYPE_MUTE, "MUTE"},
    {&KSNODETYPE_ADC, "ADC"},
    {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_TONE, "TONE"},
    {&KSNODETYPE_EQUALIZER, "EQUALIZER"},
    {&KSNODETYPE_AGC, "AGC"},
    {&KSNODETYPE_DELAY, "DELAY"},
    {&KSNODETYPE_LOUDNESS, "LOUDNESS"},
    {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"},
};

}  // namespace

// Returns a pointer into the static table, or NULL for a type outside the spans. BuildFilter
// stores that NULL as the bridge pin's category.
const GUID *UsbAudioTerminalNodeType(USHORT TerminalType) {
  ULONG n = 0;
  for (const TERMINAL_TYPE_SPAN &span : TerminalTypeSpans) {
    if (TerminalType >= span.First && TerminalType < span.First + span.Count)
      return &TerminalNodeTypes.Types[n + (TerminalType - span.First)];
    // n counts the GUIDs of the spans already passed. For type 0x0302 the first span adds 6 and
    // the offset in the second is 1, so entry 7 is returned.
    n += span.Count;
  }
  return NULL;
}

// The result is never NULL, even for a NULL or unlisted type, so it can go straight into a trace
// format.
const char *UsbAudioNodeTypeName(const GUID *Type) {
  if (Type) {
    for (const NODE_TYPE_NAME &entry : NodeTypeNames)
      if (IsEqualGUID(*Type, *entry.Type)) return entry.Name;
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------
// Chains: doubly linked lists of pin and node records
// ---------------------------------------------------------------------------
namespace {

// A chain owns no memory. Its elements are records inside the pin and node arrays, joined through
// their Previous and Next fields, and each record can be in only one chain at a time.
struct CHAIN {
  PUSBAUDIO_FILTER_ELEMENT Head;
};

VOID ChainInsertHead(CHAIN *Chain, PUSBAUDIO_FILTER_ELEMENT Element) {
  Element->Previous = NULL;
  Element->Next = Chain->Head;
  if (Chain->Head) Chain->Head->Previous = Element;
  Chain->Head = Element;
}

// Finds the tail by walking the list, since only the head is stored. An empty chain is passed to
// ChainInsertHead because there is no tail to link to.
VOID ChainAppend(CHAIN *Chain, PUSBAUDIO_FILTER_ELEMENT Element) {
  if (!Chain->Head) {
    ChainInsertHead(Chain, Element);
    return;
  }
  PUSBAUDIO_FILTER_ELEMENT tail = Chain->Head;
  while (tail->Next) tail = tail->Next;
  tail->Next = Element;
  Element->Previous = tail;
  Element->Next = NULL;
}

// Needs no chain argument, since inserting after an element can never change the head. After must
// already be linked.
VOID ChainInsertAfter(PUSBAUDIO_FILTER_ELEMENT After, PUSBAUDIO_FILTER_ELEMENT Element) {
  Element->Previous = After;
  Element->Next = After->Next;
  // The old successor must be relinked before After->Next is overwritten.
  if (After->Next) After->Next->Previous = Element;
  After->Next = Element;
}

VOID ChainInsertBefore(CHAIN *Chain, PUSBAUDIO_FILTER_ELEMENT Before, PUSBAUDIO_FILTER_ELEMENT Element) {
  if (Chain->Head == Before) {
    ChainInsertHead(Chain, Element);
    return;
  }
  // Before is not the head here, so its Previous is set, provided that it belongs to this chain.
  ChainInsertAfter(Before->Previous, Element);
}

// The sole element of a chain has neither neighbour, so only the comparison with the heads can
// recognise it.
BOOLEAN IsLinked(const CHAIN *Capture, const CHAIN *Render, PUSBAUDIO_FILTER_ELEMENT Element) {
  return Element->Previous || Element->Next || Capture->Head == Element || Render->Head == Element;
}

// A chain of n elements has n - 1 connections; empty and one-element chains have none. BuildFilter
// sizes the connection array with this count.
ULONG ChainConnections(const CHAIN *Chain) {
  ULONG count = 0;
  for (PUSBAUDIO_FILTER_ELEMENT e = Chain->Head; e && e->Next; e = e->Next) ++count;
  return count;
}

// First element from Start on whose entity has the id.
PUSBAUDIO_FILTER_ELEMENT FindEntityFrom(PUSBAUDIO_FILTER_ELEMENT Start, LONG EntityId) {
  for (PUSBAUDIO_FILTER_ELEMENT e = Start; e; e = e->Next)
    if (e->Entity && e->Entity->GetID() == EntityId) return e;
  return NULL;
}

// Which chain end a terminal pin takes.
enum PIN_ROLE { RENDER_STREAMING, CAPTURE_STREAMING, BRIDGE_IN, BRIDGE_OUT, PIN_ROLES };

}  // namespace

// A unit is any entity that is neither a terminal nor (USB Audio 2.0) a
// clock entity.
static BOOLEAN IsUnitEntity(CUSBAudioCL *Model, CUSBAudioEntity *Entity) {
  if (Entity->IsTerminal()) return FALSE;
  UCHAR subtype = Entity->GetSubtype();
  // The test is a range over the subtypes from clock source to multiplier, and applies only to USB
  // Audio 2.0.
  if (Model->IsUAC2() && subtype >= UAC_CLOCK_SOURCE && subtype <= UAC_CLOCK_MULTIPLIER) return FALSE;
  return TRUE;
}

// Fills node records for one unit (only counts them when Nodes is NULL).
static VOID AddUnitNodes(CUSBAudioEntity *Entity, PUSBAUDIO_FILTER_ELEMENT Nodes, PULONG Count) {
  // Count is both the running total and the next free index. BuildFilter calls this once to count
  // and once to fill, so both passes must make the same decisions or the second would overrun the
  // array.
  auto add = [&](const GUID *Type, const PCAUTOMATION_TABLE *Automation) {
    if (Nodes) {
      PUSBAUDIO_FILTER_ELEMENT node = &Nodes[*Count];
      node->Node.Flags = 0;
      node->Node.AutomationTable = Automation;
      node->Node.Type = Type;
      node->Node.Name = NULL;
      node->Entity = Entity;
      // The ID is the index in the node array, as the connections need it. Units start after the
      // converters: with both an ADC and a DAC, the first unit node has ID 2.
      node->Id = *Count;
      node->IsPin = 0;
    }
    ++*Count;
  };
  // Units other than feature units get one generic node without an automation table, so they
  // appear in the topology but offer no properties.
  if (Entity->GetSubtype() != UAC_FEATURE_UNIT) {
    add(&KSNODETYPE_DEV_SPECIFIC, NULL);
    return;
  }
  CUSBAudioFeatureUnit *unit = static_cast<CUSBAudioFeatureUnit *>(Entity);
  // One node stands for the control on all channels; it is enough that one channel has it. Only
  // mute and volume nodes get property handlers.
  if (unit->AnyChannelHasControl(USBAUDIO_FU_MUTE)) add(&KSNODETYPE_MUTE, &MuteAutomation);
  if (unit->AnyChannelHasControl(USBAUDIO_FU_VOLUME)) add(&KSNODETYPE_VOLUME, &VolumeAutomation);
  // Bass, mid, treble and bass boost share a single tone node, however many of them are present.
  if (unit->AnyChannelHasControl(USBAUDIO_FU_BASS) || unit->AnyChannelHasControl(USBAUDIO_FU_MID) ||
      unit->AnyChannelHasControl(USBAUDIO_FU_TREBLE) || unit->AnyChannelHasControl(USBAUDIO_FU_BASS_BOOST))
    add(&KSNODETYPE_TONE, NULL);
  if (unit->AnyChannelHasControl(USBAUDIO_FU_GRAPHIC_EQUALIZER)) add(&KSNODETYPE_EQUALIZER, NULL);
  if (unit->AnyChannelHasControl(USBAUDIO_FU_AUTOMATIC_GAIN)) add(&KSNODETYPE_AGC, NULL);
  if (unit->AnyChannelHasControl(USBAUDIO_FU_DELAY)) add(&KSNODETYPE_DELAY, NULL);
  if (unit->AnyChannelHasControl(USBAUDIO_FU_LOUDNESS)) add(&KSNODETYPE_LOUDNESS, NULL);
  // Controls without a node type of their own get a separate generic node each, unlike the shared
  // tone node above.
  for (ULONG control = USBAUDIO_FU_INPUT_GAIN; control <= USBAUDIO_FU_OVERFLOW; ++control)
    if (unit->AnyChannelHasControl(control)) add(&KSNODETYPE_DEV_SPECIFIC, NULL);
}

// NULL means either no records or no memory, so callers test the count as well. The zero fill
// matters: converter nodes leave Entity unset, and IsLinked needs Previous and Next to start as
// NULL.
static PVOID AllocateRecords(ULONG Count, ULONG Size) {
  if (Count == 0) return NULL;
  // The count is widened before the multiplication so that on 64-bit builds the product is not
  // limited to 32 bits.
  SIZE_T bytes = (SIZE_T)Count * Size;
  PVOID p = ExAllocatePoolWithTag(CUSBCL::PoolType(), bytes, USBAUDIO_POOL_TAG);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

static VOID TraceDescription(const PCFILTER_DESCRIPTOR *Filter) {
  for (ULONG i = 0; i < Filter->PinCount; ++i) {
    PUSBAUDIO_FILTER_ELEMENT pin = UsbAudioFilterPin(Filter, i);
    const KSPIN_DESCRIPTOR &ks = pin->Pin.KsPinDescriptor;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FILTER, "pin %lu: %s %s, terminal %ld, %lu data ranges",
                (unsigned long)i, ks.Communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge" : "streaming",
                ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out", (long)pin->Entity->GetID(),
                (unsigned long)ks.DataRangesCount);
  }
  for (ULONG i = 0; i < Filter->NodeCount; ++i) {
    PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(Filter, i);
    // The converter nodes belong to no entity and are traced with unit -1.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FILTER, "node %lu: %s, unit %ld", (unsigned long)i,
                UsbAudioNodeTypeName(node->Node.Type), node->Entity ? (long)node->Entity->GetID() : -1L);
  }
  for (ULONG i = 0; i < Filter->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR &c = Filter->Connections[i];
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FILTER, "connection %lu: node %ld pin %lu -> node %ld pin %lu",
                (unsigned long)i, (long)c.FromNode, (unsigned long)c.FromNodePin, (long)c.ToNode,
                (unsigned long)c.ToNodePin);
  }
}

// Works on a partly built description, because each array is tested separately. The descriptor
// structure itself stays with the caller, and the data ranges stay with their streaming
// interfaces. Clearing the fields makes a repeated call find nothing to free.
VOID CUSBAudioCL::FreeFilter(PPCFILTER_DESCRIPTOR Filter) {
  if (!Filter) return;
  if (Filter->Pins) ExFreePoolWithTag((PVOID)Filter->Pins, USBAUDIO_POOL_TAG);
  if (Filter->Nodes) ExFreePoolWithTag((PVOID)Filter->Nodes, USBAUDIO_POOL_TAG);
  if (Filter->Connections) ExFreePoolWithTag((PVOID)Filter->Connections, USBAUDIO_POOL_TAG);
  Filter->Pins = NULL;
  Filter->PinCount = 0;
  Filter->Nodes = NULL;
  Filter->NodeCount = 0;
  Filter->Connections = NULL;
  Filter->ConnectionCount = 0;
}

// Two kinds of failure leave different states. If an allocation for the description fails,
// everything is released and that status is returned. If only the data ranges fail, the
// description is complete and usable for tracing and lookup, but the return value is still the
// error.
NTSTATUS CUSBAudioCL::BuildFilter(PPCFILTER_DESCRIPTOR Filter) {
  if (!Filter) return STATUS_INVALID_PARAMETER;
  // Zeroing lets FreeFilter run after a failure at any step. It also drops earlier pointers, so a
  // description built before must be freed first.
  RtlZeroMemory(Filter, sizeof(*Filter));

  // Data ranges first; a failure is the result but the build goes on (that
  // pin then publishes no ranges).
  NTSTATUS result = STATUS_SUCCESS;
  PSTREAMING_INTERFACE streams[] = {GetRenderStream(), GetCaptureStream()};
  for (PSTREAMING_INTERFACE stream : streams) {
    if (!stream) continue;
    // This has to precede the pins, which copy each stream's range pointer and count.
    NTSTATUS status = BuildDataRanges(stream);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "data ranges of interface %u: 0x%08x",
                  (unsigned)stream->bInterfaceNumber, (unsigned)status);
      FreeDataRanges(stream);
      // If both streams fail, the later one, capture, determines the result.
      result = status;
    }
  }

  Filter->Version = 0;
  Filter->AutomationTable = &FilterAutomation;
  // The stride is that of the larger private record, so PortCls steps over the chain fields when
  // it indexes pins and nodes.
  Filter->PinSize = sizeof(USBAUDIO_FILTER_ELEMENT);
  Filter->NodeSize = sizeof(USBAUDIO_FILTER_ELEMENT);

  NTSTATUS status = STATUS_SUCCESS;
  CHAIN capture = {NULL};
  CHAIN render = {NULL};
  // A single-pass loop, so that a failed allocation can break to the common cleanup below.
  do {
    // Pins, one per terminal.
    ULONG pinCount = 0;
    for (CUSBAudioEntity *e = GetFirstEntity(); e; e = e->GetNext())
      if (e->IsTerminal()) ++pinCount;
    PUSBAUDIO_FILTER_ELEMENT pins =
        (PUSBAUDIO_FILTER_ELEMENT)AllocateRecords(pinCount, sizeof(USBAUDIO_FILTER_ELEMENT));
    if (pinCount && !pins) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    // Stored at once so that a later break lets FreeFilter release the array. FreeFilter passes
    // this same pointer to the pool, so Pin must stay at the start of the record.
    Filter->Pins = pins ? &pins->Pin : NULL;
    Filter->PinCount = pinCount;

    // Each chain end takes one pin: with more than one terminal of a kind,
    // the first in descriptor order joins the chain and the others stay
    // unconnected, so every chain remains a simple list.
    PUSBAUDIO_FILTER_ELEMENT roles[PIN_ROLES] = {NULL, NULL, NULL, NULL};
    ULONG j = 0;
    for (CUSBAudioEntity *e = GetFirstEntity(); e; e = e->GetNext()) {
      if (!e->IsTerminal()) continue;
      CUSBAudioTerminal *terminal = static_cast<CUSBAudioTerminal *>(e);
      // Input and output are seen from inside the device: an input terminal brings audio into it,
      // whether from the host or from a microphone.
      BOOLEAN input = terminal->GetSubtype() == UAC_INPUT_TERMINAL;
      USHORT type = terminal->GetTerminalType();
      PUSBAUDIO_FILTER_ELEMENT pin = &pins[j];
      KSPIN_DESCRIPTOR &ks = pin->Pin.KsPinDescriptor;
      pin->Entity = terminal;
      pin->Id = j;
      pin->IsPin = 1;
      ks.InterfacesCount = 1;
      ks.Interfaces = &PinInterface;
      ks.MediumsCount = 0;
      ks.Mediums = NULL;
      PIN_ROLE role;
      if (type == UAC_TERMINAL_USB_STREAMING) {
        // An input terminal of the USB streaming type receives what the host plays, so it takes
        // the render stream; an output terminal takes the capture stream.
        PSTREAMING_INTERFACE stream = input ? GetRenderStream() : GetCaptureStream();
        // One open stream at a time is allowed on the pin, and opening it is optional.
        pin->Pin.MaxGlobalInstanceCount = 1;
        pin->Pin.MaxFilterInstanceCount = 1;
        pin->Pin.MinFilterInstanceCount = 0;
        pin->Pin.AutomationTable = NULL;
        ks.Communication = KSPIN_COMMUNICATION_SINK;
        ks.Category = &KSCATEGORY_AUDIO;
        ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        ks.DataRangesCount = stream && stream->DataRanges ? stream->DataRangeCount : 0;
        // The ranges are borrowed from the stream, so they must remain allocated for as long as
        // the description is in use.
        ks.DataRanges = stream ? stream->DataRanges : NULL;
        role = input ? RENDER_STREAMING : CAPTURE_STREAMING;
      } else {
        ks.DataRangesCount = 1;
        ks.DataRanges = BridgeDataRanges;
        ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
        // The category is NULL when the terminal type has no entry in the table.
        ks.Category = UsbAudioTerminalNodeType(type);
        ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        role = input ? BRIDGE_IN : BRIDGE_OUT;
      }
      if (roles[role]) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_FILTER, "pin %lu (terminal %ld) left out of the chains",
                    (unsigned long)j, (long)terminal->GetID());
      } else {
        roles[role] = pin;
        // Streaming and bridge pins take opposite ends: the render chain starts at its streaming
        // pin, the capture chain at its bridge pin. As each role is filled once, head insertion
        // and appending give the right order whichever terminal comes first.
        switch (role) {
          case RENDER_STREAMING: ChainInsertHead(&render, pin); break;
          case CAPTURE_STREAMING: ChainAppend(&capture, pin); break;
          case BRIDGE_IN: ChainInsertHead(&capture, pin); break;
          default: ChainAppend(&render, pin); break;
        }
      }
      // Pins left out of the chains still use up an index, so each pin's ID stays equal to its
      // array position.
      ++j;
    }

    // Nodes: the converters, then the units' nodes, counted first.
    BOOLEAN adc = capture.Head != NULL;
    // A converter is counted when its chain has any pin at all. If the bridge pin is absent, the
    // node stays in the array but is never linked.
    BOOLEAN dac = render.Head != NULL;
    ULONG nodeCount = (adc ? 1 : 0) + (dac ? 1 : 0);
    for (CUSBAudioEntity *e = GetFirstEntity(); e; e = e->GetNext())
      if (IsUnitEntity(this, e)) AddUnitNodes(e, NULL, &nodeCount);
    PUSBAUDIO_FILTER_ELEMENT nodes =
        (PUSBAUDIO_FILTER_ELEMENT)AllocateRecords(nodeCount, sizeof(USBAUDIO_FILTER_ELEMENT));
    if (nodeCount && !nodes) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    // Like Pins, this pointer must be the start of the allocation, so Node too has to sit at the
    // beginning of the record.
    Filter->Nodes = nodes ? &nodes->Node : NULL;
    Filter->NodeCount = nodeCount;
    ULONG n = 0;
    PUSBAUDIO_FILTER_ELEMENT adcNode = NULL, dacNode = NULL;
    if (adc) {
      // Entity stays NULL from the zero fill, so the linking loop skips the converters and
      // FindEntityFrom cannot match them.
      adcNode = &nodes[n];
      adcNode->Node.Type = &KSNODETYPE_ADC;
      adcNode->Id = n++;
    }
    if (dac) {
      dacNode = &nodes[n];
      dacNode->Node.Type = &KSNODETYPE_DAC;
      dacNode->Id = n++;
    }
    for (CUSBAudioEntity *e = GetFirstEntity(); e; e = e->GetNext())
      if (IsUnitEntity(this, e)) AddUnitNodes(e, nodes, &n);

    // Each unit node goes directly after the element of its source entity,
    // so the nodes of one unit end up in reverse order of creation.
    for (ULONG i = 0; i < nodeCount; ++i) {
      // Nodes are placed in array order, so the source's pin or node must already be in a chain.
      // If a pin feeds a unit whose mute was created before its volume, mute goes in first and
      // volume then lands in front of it: pin, volume, mute.
      PUSBAUDIO_FILTER_ELEMENT node = &nodes[i];
      if (!node->Entity) continue;
      LONG source = node->Entity->GetSourceID();
      PUSBAUDIO_FILTER_ELEMENT found = FindEntityFrom(capture.Head, source);
      // The capture chain has priority, and the render chain is searched only when capture has no
      // match.
      if (!found) found = FindEntityFrom(render.Head, source);
      // Elements linked to the following node are in one of the chains
      // already; looking there too keeps unlinked nodes out.
      if (!found && i + 1 < nodeCount && IsLinked(&capture, &render, &nodes[i + 1]))
        found = FindEntityFrom(&nodes[i + 1], source);
      if (found) {
        // Next to the source, the node splits an existing link, so the chain's end pin stays last.
        ChainInsertAfter(found, node);
      } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FILTER, "node %lu: source %ld is in no chain",
                    (unsigned long)i, (long)source);
      }
    }

    // Converters next to the bridge pins.
    if (adcNode && roles[BRIDGE_IN]) ChainInsertAfter(roles[BRIDGE_IN], adcNode);
    // The converters are placed after the units because unit nodes fed by the bridge pin are also
    // inserted directly behind it; an ADC placed earlier would be pushed away from the pin. The
    // finished capture order is bridge pin, ADC, unit nodes, streaming pin.
    if (dacNode && roles[BRIDGE_OUT]) ChainInsertBefore(&render, roles[BRIDGE_OUT], dacNode);

    // Connections between neighbours, capture chain first.
    ULONG connectionCount = ChainConnections(&capture) + ChainConnections(&render);
    PCCONNECTION_DESCRIPTOR *connections =
        (PCCONNECTION_DESCRIPTOR *)AllocateRecords(connectionCount, sizeof(PCCONNECTION_DESCRIPTOR));
    // A NULL array is legitimate when no chain has two elements.
    if (connectionCount && !connections) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    ULONG c = 0;
    CHAIN *chains[] = {&capture, &render};
    // Nodes and pins outside both chains are never visited here, so they stay in the description
    // without connections.
    for (CHAIN *chain : chains) {
      for (PUSBAUDIO_FILTER_ELEMENT from = chain->Head; from && from->Next; from = from->Next) {
        PUSBAUDIO_FILTER_ELEMENT to = from->Next;
        // PCFILTER_NODE means the filter itself, with the pin number naming one of its external
        // pins. Filter pin 0 feeding node 3 becomes: from PCFILTER_NODE pin 0, to node 3 pin 1.
        connections[c].FromNode = from->IsPin ? PCFILTER_NODE : from->Id;
        connections[c].FromNodePin = from->IsPin ? from->Id : 0;
        connections[c].ToNode = to->IsPin ? PCFILTER_NODE : to->Id;
        // On a node, pin 1 is the input and pin 0 the output, which is why the two ends use
        // different constants.
        connections[c].ToNodePin = to->IsPin ? to->Id : 1;
        ++c;
      }
    }
    Filter->Connections = connections;
    Filter->ConnectionCount = connectionCount;
  } while (FALSE);

  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "filter description: 0x%08x", (unsigned)status);
    // Pins and nodes already stored in Filter are released here. Data ranges built at the start
    // are not, since they belong to the streams.
    FreeFilter(Filter);
    return status;
  }
  TraceDescription(Filter);
  // Not necessarily success: this carries a data range failure recorded before the pins were
  // built.
  return result;
}
