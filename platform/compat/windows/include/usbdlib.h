// MinGW-w64's usbdlib.h declares the USBD routines without C linkage, so C++
// callers would look for mangled names that usbd.sys does not export. This
// directory precedes the DDK's in kernel targets of the Windows build.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
#include_next <usbdlib.h>
#ifdef __cplusplus
}
#endif
