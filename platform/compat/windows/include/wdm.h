// The DDK's wdm.h, then the few C++ corrections it needs. This directory
// precedes the DDK's in kernel targets of the Windows build, so ntddk.h and
// the other DDK headers get the same wdm.h.
#pragma once

#include_next <wdm.h>

#ifdef __cplusplus
// Since Windows 8 the priority is a ULONG so that MdlMappingNoExecute and
// MdlMappingNoWrite can be or-ed in; MinGW still declares the enum, which C++
// will not take an or-ed value for. Same import, the WDK's parameter type.
extern "C" NTKERNELAPI PVOID NTAPI tvq7_MmMapLockedPagesSpecifyCache(
    PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
    PVOID BaseAddress, ULONG BugCheckOnFailure, ULONG Priority)
    __asm__("MmMapLockedPagesSpecifyCache");
inline PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                          MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                          ULONG BugCheckOnFailure, ULONG Priority) {
  return tvq7_MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, CacheType,
                                           BaseAddress, BugCheckOnFailure, Priority);
}
#endif
