// Software trace events for driver code, on both builds:
//
//   TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USB, "submit failed 0x%08x", status);
//
// Levels are the usual event-tracing ones; flags are each driver's own bits.
// Linux: recorded, with time, level, flags and file:line, into the simulated
// machine's trace buffer that tests read. Windows: printed with DbgPrintEx.
// Tracing never changes behaviour.
#pragma once

#ifndef TRACE_LEVEL_NONE
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
#endif

#if defined(_WIN32)

#include <wdm.h>

// Errors and warnings map to their debugger filter levels, the rest to info.
#define TVQ7_TRACE_DPFLTR_LEVEL(level)                               \
  ((level) <= TRACE_LEVEL_ERROR     ? DPFLTR_ERROR_LEVEL             \
   : (level) == TRACE_LEVEL_WARNING ? DPFLTR_WARNING_LEVEL           \
                                    : DPFLTR_INFO_LEVEL)
#define TraceEvents(level, flags, fmt, ...)                                              \
  ((void)(flags), (void)DbgPrintEx(DPFLTR_IHVDRIVER_ID, TVQ7_TRACE_DPFLTR_LEVEL(level), \
                                   fmt "\n", ##__VA_ARGS__))

#else

#ifdef __cplusplus
extern "C" {
#endif
void tvq7_TraceEvent(unsigned level, unsigned flags, const char *file, int line,
                     const char *format, ...) __attribute__((format(printf, 5, 6)));
#ifdef __cplusplus
}
#endif

#define TraceEvents(level, flags, fmt, ...) \
  tvq7_TraceEvent((level), (flags), __FILE__, __LINE__, fmt, ##__VA_ARGS__)

#endif
