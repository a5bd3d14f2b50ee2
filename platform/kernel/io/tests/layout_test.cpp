// Sizes and offsets of the I/O structures that driver code touches, as on
// 64-bit Windows (checked against the MinGW DDK headers; DEVICE_OBJECT keeps
// the 16-byte alignment of the Windows kit).
#include <gtest/gtest.h>
#include <wdm.h>

#include <cstddef>

// The compiler evaluates each of these checks, so a size, offset or constant that drifts stops the
// build with the quoted name instead of failing at run time. Offsets are pinned besides total
// sizes because two members can trade places without changing the size. Drivers read these fields
// straight from memory, so both sides must agree on every byte.
static_assert(sizeof(IRP) == 208, "IRP");
static_assert(offsetof(IRP, AssociatedIrp.SystemBuffer) == 24, "IRP.AssociatedIrp");
static_assert(offsetof(IRP, IoStatus) == 48, "IRP.IoStatus");
static_assert(offsetof(IRP, CancelRoutine) == 104, "IRP.CancelRoutine");
static_assert(offsetof(IRP, UserBuffer) == 112, "IRP.UserBuffer");
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 120, "IRP.DriverContext");
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 168, "IRP.ListEntry");
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 184, "IRP.CurrentStackLocation");
static_assert(sizeof(IO_STACK_LOCATION) == 72, "IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24, "IoControlCode");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 32, "Type3InputBuffer");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 24, "Power.State");
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 40, "DeviceObject");
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == 48, "FileObject");
// 336 is 21 times 16, so the size also depends on the alignment kept for this structure.
static_assert(sizeof(DEVICE_OBJECT) == 336, "DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 64, "DeviceExtension");
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 76, "StackSize");
static_assert(offsetof(DEVICE_OBJECT, DeviceObjectExtension) == 312, "DeviceObjectExtension");
static_assert(sizeof(DRIVER_OBJECT) == 336, "DRIVER_OBJECT");
// The table has 28 entries of 8 bytes, and 112 + 224 gives the 336 checked above.
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 112, "MajorFunction");
static_assert(sizeof(FILE_OBJECT) == 216, "FILE_OBJECT");
static_assert(offsetof(FILE_OBJECT, FsContext2) == 32, "FsContext2");
static_assert(offsetof(FILE_OBJECT, FileName) == 88, "FileName");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES");
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24, "KEY_VALUE_FULL_INFORMATION");
// Data follows three ULONGs, hence 12; sizeof would also count the one-byte array and its padding.
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "KEY_VALUE_PARTIAL_INFORMATION");
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48, "OBJECT_ATTRIBUTES");
static_assert(sizeof(INTERFACE) == 32, "INTERFACE");
// Device type 0x22 shifted left by 16 gives 0x220000, and function 0x800 shifted left by 2 adds
// 0x2000; method and access add zero.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x222000, "CTL_CODE");
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x222038, "CTL_CODE");
static_assert(KEY_ALL_ACCESS == 0xF003F && KEY_READ == 0x20019 && KEY_WRITE == 0x20006, "key rights");
static_assert(IRP_MJ_PNP == 0x1b && IRP_MN_SURPRISE_REMOVAL == 0x17 && IRP_MN_QUERY_INTERFACE == 0x08, "codes");

// Running this proves nothing more; it gives the compile-time checks a visible entry in the test
// run.
TEST(IoLayout, MatchesWindows) { SUCCEED(); }
