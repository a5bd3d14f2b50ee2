// Stand-in for the Win32 user-mode header (the stand-in build only; the
// Windows build uses the real one): the types, values and kernel32 routines
// that user-mode code here calls, with Windows' names and signatures. Files
// reach the simulated kernel's I/O manager; waits, sleeps and threads run in
// the machine's simulated time.
#pragma once

#if defined(NT_SUCCESS) && !defined(TVQ7_WIN32_ALLOW_KERNEL_HEADERS)
#error "user-mode code does not include the kernel headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "tvq7_wide.h"
#include "winerror.h"

#ifdef __cplusplus
// kernel32.cpp defines these routines inside extern "C", so C++ callers must declare them with C
// linkage or their calls would not link to them.
#define TVQ7_EXTERN_C extern "C"
#else
#define TVQ7_EXTERN_C extern
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY
#define VOID void
#define CONST const

typedef int BOOL, *PBOOL, *LPBOOL;
typedef unsigned char BYTE, *PBYTE, *LPBYTE, UCHAR, *PUCHAR, BOOLEAN;
typedef unsigned short WORD, *PWORD, USHORT, *PUSHORT;
// Fixed-width types keep DWORD and LONG at 32 bits on hosts where long has 64, so masks, wraps and
// structure layouts come out as on Windows.
typedef uint32_t DWORD, *PDWORD, *LPDWORD, ULONG, *PULONG, UINT32;
typedef int32_t LONG, *PLONG, INT32;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG, LONG64, INT64;
typedef uint64_t ULONGLONG, ULONG64, DWORD64, UINT64;
typedef int64_t LONG_PTR, INT_PTR;
// These are 64 bits wide, so a pointer or handle survives a cast to ULONG_PTR and back on a 64-bit
// host.
typedef uint64_t ULONG_PTR, UINT_PTR, DWORD_PTR, SIZE_T, *PULONG_PTR, *PSIZE_T;
typedef void *PVOID, *LPVOID, *HANDLE, **PHANDLE, *LPHANDLE;
typedef const void *LPCVOID;
typedef char CHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
// Two-byte units as on Windows, also where the host's wchar_t has four bytes. kernel32.cpp builds
// std::u16string straight from such pointers.
typedef char16_t WCHAR, *PWSTR, *LPWSTR;
typedef const char16_t *PCWSTR, *LPCWSTR;
typedef LONG HRESULT;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

// With the low half first, the halves overlay QuadPart on a little-endian host: a QuadPart of
// 0x100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// CreateFileW fails with this value, while CreateEventW, CreateMutexW and CreateThread fail with
// null. A caller must test for the one its routine returns.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Equal to UINT32_MAX, the value for which the bridge's Wait sets no time-out, so a wait can pass
// it on unchanged.
#define INFINITE 0xFFFFFFFF
// A wait on more handles than this fails with ERROR_INVALID_PARAMETER. With at most 64 handles,
// the success results 0 to 0x3F and the abandoned results 0x80 to 0xBF stay apart from each other
// and from 0xC0 and 0x102.
#define MAXIMUM_WAIT_OBJECTS 64

// Status values that reach user mode through OVERLAPPED and waits.
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define STATUS_USER_APC ((DWORD)0x000000C0L)
#define STATUS_TIMEOUT ((DWORD)0x00000102L)
#define STATUS_PENDING ((DWORD)0x00000103L)
// The same number as STATUS_PENDING, 0x103 or 259. A thread that returns 259 itself therefore
// looks as if it were still running to a caller that goes by the exit code alone.
#define STILL_ACTIVE STATUS_PENDING

#define WAIT_OBJECT_0 (STATUS_WAIT_0 + 0)
// The index of the mutex is added to this base: 0x82 means that the wait took the mutex at index 2
// and that its previous owner ended without releasing it. The caller owns the mutex all the same.
#define WAIT_ABANDONED (STATUS_ABANDONED_WAIT_0 + 0)
#define WAIT_ABANDONED_0 (STATUS_ABANDONED_WAIT_0 + 0)
#define WAIT_IO_COMPLETION STATUS_USER_APC
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

// Access rights, sharing, creation.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define SYNCHRONIZE 0x00100000L
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x1F0003
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS 0x1F0001
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// CreateFileW checks that the disposition lies between CREATE_NEW and TRUNCATE_EXISTING; the value
// has no other effect on how a device is opened.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// Without this flag, a handle carries one request at a time and the submitting call waits for its
// end. With it, a call that passes an OVERLAPPED may return while the request is still in flight.
#define FILE_FLAG_OVERLAPPED 0x40000000
// CreateThread refuses this flag with ERROR_NOT_SUPPORTED.
#define CREATE_SUSPENDED 0x00000004

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The caller owns this structure and must keep it in place until the request has ended, because
// the end of the request writes the status and byte count through the pointer given at submission.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;      // status: STATUS_PENDING while in flight
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      // The two halves of the 64-bit file offset: Offset 0x10 with OffsetHigh 1 means 0x100000010.
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  // May be null, in which case the end of the request signals the file handle. The low bit is
  // masked off before the handle is looked up. ReadFileEx and WriteFileEx do not look at this
  // field.
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// The request's end stores Internal from another thread; read it the same way.
#define HasOverlappedIoCompleted(lpOverlapped) \
  (((DWORD)__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE)) != STATUS_PENDING)

// Runs on the thread that submitted the request, and not before that thread enters an alertable
// wait or sleep.
typedef VOID(WINAPI *LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                      LPOVERLAPPED lpOverlapped);
typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
typedef VOID(CALLBACK *PAPCFUNC)(ULONG_PTR Parameter);

typedef struct _RTL_CRITICAL_SECTION_DEBUG *PRTL_CRITICAL_SECTION_DEBUG;
// The lock itself lives in a heap object that LockSemaphore points to. OwningThread,
// RecursionCount and LockCount are copies for readers, so writing them neither takes nor frees the
// lock.
typedef struct _RTL_CRITICAL_SECTION {
  PRTL_CRITICAL_SECTION_DEBUG DebugInfo;
  // -1 while the section is free, otherwise the number of threads counted as waiting when the
  // fields were last updated.
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

// Errors.
TVQ7_EXTERN_C DWORD WINAPI GetLastError(VOID);
TVQ7_EXTERN_C VOID WINAPI SetLastError(DWORD dwErrCode);

// Handles and files.
TVQ7_EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject);
TVQ7_EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                        DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
TVQ7_EXTERN_C BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                   LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
TVQ7_EXTERN_C BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                    LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
TVQ7_EXTERN_C BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                     LPOVERLAPPED lpOverlapped,
                                     LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
TVQ7_EXTERN_C BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                      LPOVERLAPPED lpOverlapped,
                                      LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
TVQ7_EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                          DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                          LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
TVQ7_EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                              LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Covers the requests that the calling thread submitted, and succeeds even if there are none to
// cancel.
TVQ7_EXTERN_C BOOL WINAPI CancelIo(HANDLE hFile);
// Covers requests from all threads. A null lpOverlapped matches each request on the handle, and
// ERROR_NOT_FOUND reports that nothing was left to cancel.
TVQ7_EXTERN_C BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// TRUE in *pfOn while the device behind the file handle is in D0.
TVQ7_EXTERN_C BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL *pfOn);

// Events and waits.
TVQ7_EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                         BOOL bInitialState, LPCWSTR lpName);
TVQ7_EXTERN_C HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
TVQ7_EXTERN_C BOOL WINAPI SetEvent(HANDLE hEvent);
TVQ7_EXTERN_C BOOL WINAPI ResetEvent(HANDLE hEvent);
TVQ7_EXTERN_C BOOL WINAPI PulseEvent(HANDLE hEvent);
TVQ7_EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
TVQ7_EXTERN_C DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
TVQ7_EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD nCount, CONST HANDLE *lpHandles, BOOL bWaitAll,
                                                  DWORD dwMilliseconds);
TVQ7_EXTERN_C DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, CONST HANDLE *lpHandles, BOOL bWaitAll,
                                                    DWORD dwMilliseconds, BOOL bAlertable);
TVQ7_EXTERN_C HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                         LPCWSTR lpName);
TVQ7_EXTERN_C HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
TVQ7_EXTERN_C BOOL WINAPI ReleaseMutex(HANDLE hMutex);
TVQ7_EXTERN_C VOID WINAPI Sleep(DWORD dwMilliseconds);
TVQ7_EXTERN_C DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
TVQ7_EXTERN_C DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

// Critical sections (a waiting thread waits in simulated time).
TVQ7_EXTERN_C VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TVQ7_EXTERN_C BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                                DWORD dwSpinCount);
// Frees the heap state made by the initialize call, so no thread may still be inside the section
// or waiting for it.
TVQ7_EXTERN_C VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TVQ7_EXTERN_C VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TVQ7_EXTERN_C BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TVQ7_EXTERN_C VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Threads.
TVQ7_EXTERN_C HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                         LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                         DWORD dwCreationFlags, LPDWORD lpThreadId);
TVQ7_EXTERN_C BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
TVQ7_EXTERN_C DWORD WINAPI GetCurrentThreadId(VOID);
TVQ7_EXTERN_C HANDLE WINAPI GetCurrentThread(VOID);

// Time (simulated).
TVQ7_EXTERN_C DWORD WINAPI GetTickCount(VOID);
TVQ7_EXTERN_C ULONGLONG WINAPI GetTickCount64(VOID);
TVQ7_EXTERN_C BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
TVQ7_EXTERN_C BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
