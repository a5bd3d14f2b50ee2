// The protocol as user-mode code sees it.
#include <windows.h>

#include "protocol_view.inc"

ProtocolView UserSideView() { return MakeView(); }
