// Property handlers for programs that build filter descriptions but never
// serve property requests (the tests and tvq7sim describe); in the driver
// the wave miniport provides them.
#include "filter.h"

NTSTATUS NTAPI UsbAudioPropertyHandlerComponentId(PPCPROPERTY_REQUEST) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS NTAPI UsbAudioPropertyHandlerMute(PPCPROPERTY_REQUEST) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS NTAPI UsbAudioPropertyHandlerVolume(PPCPROPERTY_REQUEST) { return STATUS_INVALID_DEVICE_REQUEST; }
