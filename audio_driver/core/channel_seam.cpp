// Where the private channel plugs into request routing. The channel itself is
// not built yet: an open is refused as on a device without an adapter, and no
// major function has a handler.
#include "adapter.h"

NTSTATUS UsbAudioChannelAdmit(PUSBAUDIOADAPTER, PASIO_FILE_CONTEXT) { return STATUS_DEVICE_NOT_READY; }

USBAUDIO_CHANNEL_HANDLER UsbAudioChannelHandler(UCHAR) { return NULL; }

VOID UsbAudioChannelClose(PUSBAUDIOADAPTER, PASIO_FILE_CONTEXT Context) { Context->State = 0; }
