// Test and tool access to the user-mode stand-in (stand-in build only).
#pragma once

#include <cstdint>

namespace tvq7sim {
namespace win32 {

// The Win32 error kernel32 reports for an NTSTATUS (RtlNtStatusToDosError):
// ERROR_MR_MID_NOT_FOUND for a status it has no error for.
uint32_t Win32ErrorFromStatus(int32_t status);

// Handles of the current machine still open (files, events, threads).
size_t OpenHandleCount();

// What the end of the process does to its handles: the requests its
// threads have in flight are cancelled, then every handle is closed (files
// get IRP_MJ_CLEANUP and IRP_MJ_CLOSE). Threads are not stopped; call it
// once they have returned.
void EndProcess();

}  // namespace win32
}  // namespace tvq7sim
