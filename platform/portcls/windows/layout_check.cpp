// Built only in the Windows cross-build: the layout proof against the real
// port-class and kernel-streaming headers.
#include <ntddk.h>
#include <portcls.h>

#include "ks_layout_check.h"
