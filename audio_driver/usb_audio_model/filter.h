// The wave filter's description as the function model builds it: pin and node
// records that PortCls reads as PCPIN_DESCRIPTOR / PCNODE_DESCRIPTOR arrays,
// with the driver's own members behind them.
#pragma once

#include <wdm.h>
#include <portcls.h>

class CUSBAudioEntity;

// Trace flag of the filter description and the feature-unit controls.
#define TRACE_FLAG_FILTER 0x00000010

// One pin or node of the description; both kinds are chain elements.
typedef struct _USBAUDIO_FILTER_ELEMENT {
  union {
    PCPIN_DESCRIPTOR Pin;
    PCNODE_DESCRIPTOR Node;
  };
  CUSBAudioEntity *Entity;  // terminal of a pin, unit of a node; NULL for the converters
  ULONG Id;                 // pin or node id (the array index)
  ULONG IsPin;
  struct _USBAUDIO_FILTER_ELEMENT *Previous;  // chain link
  struct _USBAUDIO_FILTER_ELEMENT *Next;
} USBAUDIO_FILTER_ELEMENT, *PUSBAUDIO_FILTER_ELEMENT;

static_assert(sizeof(USBAUDIO_FILTER_ELEMENT) == 144, "pin and node records are 144 bytes");
static_assert(FIELD_OFFSET(USBAUDIO_FILTER_ELEMENT, Pin) == 0 && FIELD_OFFSET(USBAUDIO_FILTER_ELEMENT, Node) == 0,
              "records start with the port-class descriptor");

// Record of a pin or node id, or NULL when the description has no such id.
inline PUSBAUDIO_FILTER_ELEMENT UsbAudioFilterPin(const PCFILTER_DESCRIPTOR *Filter, ULONG PinId) {
  if (!Filter || !Filter->Pins || PinId >= Filter->PinCount || Filter->PinSize != sizeof(USBAUDIO_FILTER_ELEMENT))
    return NULL;
  return (PUSBAUDIO_FILTER_ELEMENT)Filter->Pins + PinId;
}
inline PUSBAUDIO_FILTER_ELEMENT UsbAudioFilterNode(const PCFILTER_DESCRIPTOR *Filter, ULONG NodeId) {
  if (!Filter || !Filter->Nodes || NodeId >= Filter->NodeCount || Filter->NodeSize != sizeof(USBAUDIO_FILTER_ELEMENT))
    return NULL;
  return (PUSBAUDIO_FILTER_ELEMENT)Filter->Nodes + NodeId;
}

// Short name of a node type ("VOLUME", "MUTE", "ADC", ...); "UNKNOWN" for others.
const char *UsbAudioNodeTypeName(const GUID *Type);

// Node type GUID of a USB terminal type, or NULL when the type has none.
const GUID *UsbAudioTerminalNodeType(USHORT TerminalType);

// Property handlers of the wave miniport that the description's automation
// tables name: the filter's component id, mute nodes and volume nodes.
NTSTATUS NTAPI UsbAudioPropertyHandlerComponentId(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS NTAPI UsbAudioPropertyHandlerMute(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS NTAPI UsbAudioPropertyHandlerVolume(PPCPROPERTY_REQUEST PropertyRequest);
