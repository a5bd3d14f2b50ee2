/*
 * Exercises a device driver from user mode through one overlapped handle. It first sends three
 * echo requests and checks the replies, then switches the driver to holding reads. One held read
 * is ended by CancelIoEx, and a second by closing the handle. The steps depend on this order,
 * since the close uses up the handle. All requests share one event, so each must finish before the
 * next starts.
 */
#include "io_client.h"

#include <cstring>
#include <vector>

#include "iodrv_ioctl.h"

namespace {

std::string Error(const char *what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

// One control request through an overlapped handle, waited for.
bool Control(HANDLE h, HANDLE event, DWORD code, void *in, DWORD inLength, void *out, DWORD outLength, DWORD *got) {
  // The structure can live on this stack frame because a pending request is waited for before
  // returning.
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.hEvent = event;
  if (!DeviceIoControl(h, code, in, inLength, out, outLength, got, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    return GetOverlappedResult(h, &ov, got, TRUE) != FALSE;
  }
  return true;
}

}  // namespace

// Returns an empty string when every step passes, otherwise a message for the first step that
// failed.
std::string RunIoClient(const WCHAR *devicePath) {
  HANDLE h = CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error("CreateFileW");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string result;
  do {
    if (!event) {
      result = Error("CreateEventW");
      break;
    }
    const DWORD codes[] = {IOCTL_IODRV_ECHO_BUFFERED, IOCTL_IODRV_ECHO_OUT_DIRECT, IOCTL_IODRV_ECHO_NEITHER};
    for (DWORD code : codes) {
      unsigned char in[5] = {1, 2, 3, 4, 5}, out[8] = {0};
      DWORD got = 0;
      if (!Control(h, event, code, in, sizeof(in), out, sizeof(out), &got)) {
        result = Error("echo");
        break;
      }
      // The echo comes back reversed: 1 2 3 4 5 must return as 5 4 3 2 1, with got counting 5
      // bytes, not the 8 offered.
      if (got != 5 || out[0] != 5 || out[4] != 1) {
        result = "echo returned the wrong bytes";
        break;
      }
    }
    // The breaks above leave only the for loop, so a failure is passed on here.
    if (!result.empty()) break;

    // A read held by the driver, then cancelled.
    IODRV_MODE_REQUEST mode = {IODRV_MODE_HOLD, 0};
    DWORD got = 0;
    if (!Control(h, event, IOCTL_IODRV_SET_MODE, &mode, sizeof(mode), nullptr, 0, &got)) {
      result = Error("set mode");
      break;
    }
    unsigned char buffer[16];
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    ov.hEvent = event;
    if (ReadFile(h, buffer, sizeof(buffer), nullptr, &ov) || GetLastError() != ERROR_IO_PENDING) {
      result = Error("held read did not pend");
      break;
    }
    if (!CancelIoEx(h, &ov)) {
      result = Error("CancelIoEx");
      break;
    }
    // Waiting matters: CancelIoEx only requests cancellation, and ov and buffer stay in use until
    // the read completes.
    if (GetOverlappedResult(h, &ov, &got, TRUE) || GetLastError() != ERROR_OPERATION_ABORTED) {
      result = Error("cancelled read");
      break;
    }

    // Another held read is left for the close to end.
    std::memset(&ov, 0, sizeof(ov));
    ov.hEvent = event;
    if (ReadFile(h, buffer, sizeof(buffer), nullptr, &ov) || GetLastError() != ERROR_IO_PENDING) {
      result = Error("second held read did not pend");
      break;
    }
    CloseHandle(h);
    // Keeps the cleanup below from closing the handle twice.
    h = INVALID_HANDLE_VALUE;
    // The event is a separate handle, so it can still signal completion after the device handle is
    // gone.
    if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) {
      result = "close did not end the held read";
      break;
    }
    if (GetOverlappedResult(nullptr, &ov, &got, FALSE) || GetLastError() != ERROR_OPERATION_ABORTED) {
      result = Error("read ended by close");
      break;
    }
  } while (false);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (event) CloseHandle(event);
  return result;
}
