// The wave miniport's property handlers that the description's automation
// tables name; the tests only compare the table entries.
#include "filter.h"

NTSTATUS NTAPI UsbAudioPropertyHandlerComponentId(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS NTAPI UsbAudioPropertyHandlerMute(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS NTAPI UsbAudioPropertyHandlerVolume(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
