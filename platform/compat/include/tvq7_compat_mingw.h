// Force-included first in every translation unit of the Windows cross-build
// (MinGW-w64). It smooths over the few places where MinGW's Windows and DDK
// headers do not compile as C++ or lack a declaration that the WDK has, so
// that driver sources read exactly as they would with the WDK.
//
// Kernel targets are compiled with TVQ7_KERNEL_MODE defined; everything here
// that touches the DDK headers is limited to them.
#pragma once

#if !defined(__MINGW32__)
#error "tvq7_compat_mingw.h belongs to the MinGW-w64 build only"
#endif

#if defined(TVQ7_KERNEL_MODE)

// MinGW's intrin.h defines InterlockedBitTestAndSet/Reset, and the DDK's
// wdm.h defines them again with a different signature (a hard error in C++).
// Keep intrin.h's copies out; wdm.h's are the kernel's ones.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// The DDK's COM headers (punknown.h, portcls.h, ks.h) use the winnt.h
// declaration specifiers, which kernel builds never see.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

// ksmedia.h names TCHAR in one structure; kernel code has no tchar.h.
typedef char TCHAR;

// portcls.h names the WaveRT hardware records that MinGW's ksmedia.h does not
// define. Nothing here uses WaveRT; pointer parameters need only the name.
typedef struct _KSRTAUDIO_HWLATENCY KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
typedef struct _KSRTAUDIO_HWREGISTER KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

// Windows 8 no-execute pool and mapping flags the WDK defines and MinGW's
// wdm.h does not (values as in the WDK).
#ifndef POOL_NX_ALLOCATION
#define POOL_NX_ALLOCATION 512
#endif
#ifndef MdlMappingNoWrite
#define MdlMappingNoWrite 0x80000000
#endif
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

// MinGW's RTL_CONSTANT_STRING initialises the non-const Buffer from a string
// literal, which C++ refuses. ntdef.h is self-contained, so take it now and
// redefine the macro with the const cast the WDK's form has.
#include <ntdef.h>
#ifdef __cplusplus
template <class T> struct tvq7_unconst { typedef T type; };
template <class T> struct tvq7_unconst<const T> { typedef T type; };
#undef RTL_CONSTANT_STRING
#define RTL_CONSTANT_STRING(s)                                        \
  {                                                                   \
    (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s),          \
        const_cast<tvq7_unconst<__typeof__((s)[0])>::type *>(s)       \
  }
#endif

#endif  // TVQ7_KERNEL_MODE
