// User-mode client of the I/O test driver, the same code on the stand-in and
// against the real kernel32: it opens the device overlapped, echoes through
// each control method, reads and writes, holds and cancels a read, and closes
// with a request in flight.
#pragma once

#include <windows.h>

#include <string>

// Empty on success, else what went wrong.
std::string RunIoClient(const WCHAR *devicePath);
