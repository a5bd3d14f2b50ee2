// Control code and fault selectors of the test driver. The tests send
// IOCTL_TESTDRV_FAULT with one ULONG fault code in the input buffer; the
// driver then commits that one mistake so a verifier check can be seen firing.
#pragma once

#include <wdm.h>

#define TESTDRV_POOL_TAG 'TsDr'

#define IOCTL_TESTDRV_FAULT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_TESTDRV_FAULT == 0x222000, "control code value");

enum TESTDRV_FAULT : ULONG {
  TESTDRV_FAULT_NONE = 0,
  TESTDRV_FAULT_WAIT_AT_DISPATCH = 1,          // non-zero time-out at DISPATCH_LEVEL
  TESTDRV_FAULT_WAIT_HOLDING_SPIN_LOCK = 2,    // non-zero time-out, spin lock held
  TESTDRV_FAULT_RELEASE_UNHELD_SPIN_LOCK = 3,  // at DISPATCH_LEVEL, lock never acquired
  TESTDRV_FAULT_COMPLETE_TWICE = 4,            // the control request itself
  TESTDRV_FAULT_PENDING_UNMARKED = 5,          // STATUS_PENDING, completed later by the worker thread
  TESTDRV_FAULT_DOUBLE_FREE = 6,
  TESTDRV_FAULT_FREE_WRONG_TAG = 7,
  TESTDRV_FAULT_LEAK = 8,                      // one TESTDRV_POOL_TAG block left at unload
  TESTDRV_FAULT_REGISTRY_AT_DISPATCH = 9,      // IoOpenDeviceRegistryKey at DISPATCH_LEVEL
  TESTDRV_FAULT_THREAD_AT_DISPATCH = 10,       // PsCreateSystemThread at DISPATCH_LEVEL
  TESTDRV_FAULT_COUNT = 11
};

// Size of the block AddDevice allocates with TESTDRV_POOL_TAG, and of the
// leaked block.
#define TESTDRV_BUFFER_SIZE 256
#define TESTDRV_LEAK_SIZE 64
