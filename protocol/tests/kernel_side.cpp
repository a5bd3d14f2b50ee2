// The protocol as kernel code sees it.
#include <wdm.h>

#include "protocol_view.inc"

ProtocolView KernelSideView() { return MakeView(); }
