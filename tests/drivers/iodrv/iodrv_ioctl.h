// Control codes of the I/O test driver, for its kernel side and for user
// mode (after wdm.h or windows.h).
#pragma once

#if !defined(CTL_CODE)
#include <winioctl.h>
#endif

// Echo: the output receives the input reversed; Information = input length.
// Output shorter than input: STATUS_BUFFER_TOO_SMALL.
#define IOCTL_IODRV_ECHO_BUFFERED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_IODRV_ECHO_OUT_DIRECT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_IODRV_ECHO_NEITHER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_NEITHER, FILE_ANY_ACCESS)
// Sums the input and the buffer described by the MDL into the statistics;
// Information 0.
#define IOCTL_IODRV_SUM_IN_DIRECT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_IN_DIRECT, FILE_ANY_ACCESS)
// How requests end: IODRV_MODE (in, ULONG).
#define IOCTL_IODRV_SET_MODE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Ends every held request with the ULONG status given (none: success).
#define IOCTL_IODRV_RELEASE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The file name the handle was opened with; a short output gets what fits
// and STATUS_BUFFER_OVERFLOW.
#define IOCTL_IODRV_GET_NAME CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
// IODRV_STATS (out).
#define IOCTL_IODRV_GET_STATS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Held like a read; ends with its output filled with 0xA5.
#define IOCTL_IODRV_HOLD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Needs read access to the handle.
#define IOCTL_IODRV_READ_ACCESS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x909, METHOD_BUFFERED, FILE_READ_ACCESS)

// Deliberate faults: a driver that trusts lengths and keeps user pointers.
// Writes 64 bytes into the system buffer whatever its length.
#define IOCTL_IODRV_FAULT_TRUST_LENGTH CTL_CODE(FILE_DEVICE_UNKNOWN, 0x920, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Keeps the output pointer of this METHOD_NEITHER request ...
#define IOCTL_IODRV_FAULT_KEEP_POINTER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x921, METHOD_NEITHER, FILE_ANY_ACCESS)
// ... and copies 16 bytes from it, at offset 16, into this one's output.
#define IOCTL_IODRV_FAULT_READ_KEPT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x922, METHOD_BUFFERED, FILE_ANY_ACCESS)

enum IODRV_MODE {
  IODRV_MODE_AT_ONCE = 0,  // reads, writes and HOLD complete in their dispatch routine
  IODRV_MODE_HOLD = 1,     // held (cancellable) until RELEASE, cleanup or cancel
  IODRV_MODE_DELAY = 2,    // held until a timer 'Delay' ms after they came
  IODRV_MODE_HOLD_PAST_CLEANUP = 3,  // as HOLD, but cleanup leaves them to be cancelled
};

typedef struct IODRV_MODE_REQUEST {
  ULONG Mode;
  ULONG DelayMs;
} IODRV_MODE_REQUEST;

typedef struct IODRV_STATS {
  ULONG Creates;
  ULONG Cleanups;
  ULONG Closes;
  ULONG Cancelled;     // held requests ended by their cancel routine
  ULONG CleanedUp;     // held requests ended by cleanup of their handle
  ULONG Held;          // requests held now
  ULONG LastWriteLength;
  ULONG LastWriteSum;  // byte sum of the last write or in-direct request
  ULONG ReadMethod;    // 0 buffered, 1 direct, 2 neither: the device's read/write method
  ULONG LastCloseBeforeCleanup;  // 1 if a close ever came before its handle's cleanup
} IODRV_STATS;

// Reads return byte i of the request as (ByteOffset + i) & 0xFF.
