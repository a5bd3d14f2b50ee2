// Stand-in for the Windows kernel (WDM) header: names, types, signatures and
// numeric values as on 64-bit Windows. Implemented by the simulated machine.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#include "tvq7_wide.h"

#ifdef __cplusplus
#define EXTERN_C extern "C"
#else
#define EXTERN_C extern
#endif

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
#define VOID void
typedef void *PVOID;
typedef void *HANDLE, **PHANDLE;
typedef char CHAR, *PCHAR, *PSTR;
typedef const char *PCSTR, *PCSZ;
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE, BOOLEAN, *PBOOLEAN;
typedef short SHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD, *PWORD;
// The 32-bit types are built on int32_t and uint32_t because plain long is 64 bits wide on LP64
// hosts. Using long here would change structure layouts and the sign test in NT_SUCCESS.
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG, DWORD, *PDWORD;
typedef int INT;
typedef unsigned int UINT, *PUINT;
typedef int64_t LONGLONG, *PLONGLONG, LONG64, *PLONG64;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, *PULONG64, DWORD64;
typedef int64_t LONG_PTR, *PLONG_PTR, INT_PTR;
typedef uint64_t ULONG_PTR, *PULONG_PTR, UINT_PTR, SIZE_T, *PSIZE_T, DWORD_PTR;
typedef int64_t SSIZE_T;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef ULONG_PTR KAFFINITY;
// WCHAR is a 16-bit unit, so counts given in bytes are twice the number of units. A character
// outside the basic plane takes two units.
typedef char16_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef const char16_t *PCWSTR, *LPCWSTR;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef CHAR KPRIORITY_INCREMENT;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef ULONG_PTR ERESOURCE_THREAD;
typedef LONGLONG USN;
typedef ULONG LOGICAL;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define FASTCALL
#define DECLSPEC_NOINLINE __attribute__((noinline))
// Forces inlining even in unoptimised builds, where a plain inline function would normally become
// a real call.
#define FORCEINLINE inline __attribute__((always_inline))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define _Function_class_(x)
#define _IRQL_requires_max_(x)
#define _Use_decl_annotations_
#define __drv_dispatchType(x)
#define DRIVER_INITIALIZE_DECL

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from the address of a member to the start of the structure around it, by subtracting
// the member's offset. For Buffer in a UNICODE_STRING, which lies at offset 8, an address of
// 0x1008 gives 0x1000. The address must point into a real instance of that type.
#define CONTAINING_RECORD(address, type, field) \
  ((type *)((PCHAR)(address) - (ULONG_PTR)(&((type *)0)->field)))
// Works on true arrays. A pointer argument still compiles but yields a meaningless count: a PWSTR
// gives 8 / 2 = 4 whatever it points to.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define RTL_FIELD_SIZE(type, field) (sizeof(((type *)0)->field))
// Adds alignment - 1 and then clears the low bits, so alignment must be a power of two. With
// PAGE_SIZE, 0x1001 becomes 0x2000, while 0x1000 reaches 0x1FFF and is masked back to 0x1000.
#define ALIGN_UP_BY(length, alignment) \
  (((ULONG_PTR)(length) + (alignment) - 1) & ~((ULONG_PTR)(alignment) - 1))
#define PAGE_SIZE 0x1000
#define MAXULONG 0xffffffffUL
#define MAXUSHORT 0xffff
#define MAXLONG 0x7fffffffL

// The halves overlay QuadPart in little-endian order, low half first. The sign lives in HighPart
// alone: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID *LPCGUID;
typedef const GUID &REFGUID;
typedef GUID IID, CLSID;
typedef const GUID &REFIID;
typedef const GUID &REFCLSID;

#ifdef __cplusplus
// Compares raw bytes. This is exact because the fields add up to 4 + 2 + 2 + 8 = 16 bytes with no
// padding whose contents could differ between equal values.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(&a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(&b);
  for (unsigned i = 0; i < sizeof(GUID); ++i)
    if (x[i] != y[i]) return false;
  return true;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#endif
#define IsEqualIID IsEqualGUID

// DEFINE_GUID declares; with INITGUID defined it also defines (selectany).
#ifdef INITGUID
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C __attribute__((weak)) const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
// Without INITGUID this is a declaration, so some source in the program must include the header
// with INITGUID defined or uses of the name will not link. The defining form is weak, which lets
// several sources define the same GUID without a duplicate symbol error.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) EXTERN_C const GUID name
#endif

// Links of a circular list by Windows convention: the head is itself a LIST_ENTRY, and in an empty
// list both of its pointers refer to the head. Entries are embedded in larger structures and
// mapped back with CONTAINING_RECORD.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *Flink;
  struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// A counted string: Buffer need not end in a zero, so code must stop at Length and not search for
// a terminator. The USHORT byte counts limit a string to 32767 characters.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING;

// Needs an array or literal, since sizeof on a pointer would give wrong lengths. For u"abc",
// Length is 8 - 2 = 6 and MaximumLength is 8. The cast drops const, so the resulting Buffer must
// not be written through.
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

// ---------------------------------------------------------------------------
// Status values (the real numeric values)
// ---------------------------------------------------------------------------
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits of a status hold its severity. The cast to ULONG makes the shift fill with
// zeros; a signed shift of an error code would give -1 and never match 3. STATUS_BUFFER_OVERFLOW
// shifts to 2, a warning, and STATUS_UNSUCCESSFUL to 3, an error.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_WAIT_63 ((NTSTATUS)0x0000003FL)
#define STATUS_ABANDONED ((NTSTATUS)0x00000080L)
#define STATUS_ABANDONED_WAIT_0 ((NTSTATUS)0x00000080L)
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// Positive, so NT_SUCCESS accepts it although the operation has not finished. Callers must test
// for it explicitly before reading results; STATUS_TIMEOUT passes NT_SUCCESS in the same way.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_REPARSE ((NTSTATUS)0x00000104L)
#define STATUS_MORE_ENTRIES ((NTSTATUS)0x00000105L)
// A warning, so NT_SUCCESS rejects it, yet on Windows it usually means that part of the data was
// returned. STATUS_BUFFER_TOO_SMALL is the error used when not even the fixed part fits.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_DATA_OVERRUN ((NTSTATUS)0xC000003CL)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_INVALID_PARAMETER_3 ((NTSTATUS)0xC00000F1L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_MUTANT_NOT_OWNED ((NTSTATUS)0xC0000046L)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED ((NTSTATUS)0xC0000047L)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define STATUS_UNEXPECTED_IO_ERROR ((NTSTATUS)0xC00000E9L)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
// Has error severity but is not a failure when a completion routine returns it: it stops the
// completion walk and leaves the IRP with the driver that owns the routine.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_INVALID_USER_BUFFER ((NTSTATUS)0xC00000E8L)
#define STATUS_TRANSACTION_ABORTED ((NTSTATUS)0xC000020FL)
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)

// The rest of the kernel interface, one section a file.
#if __has_include("wdm_ke.h")
#include "wdm_ke.h"  // IRQL, locks, interlocked, dispatcher objects, DPCs, threads, pool, time, tracing
#endif
#if __has_include("wdm_io.h")
#include "wdm_io.h"  // I/O manager, IRPs, device and driver objects, PnP, power, registry, interfaces
#endif
