// I/O requests from outside the kernel drivers: what the user-mode stand-in's
// CreateFile/ReadFile/WriteFile/DeviceIoControl/CloseHandle and tests use to
// reach a device through its name or device-interface path.
//
//   tvq7sim::File f;
//   NTSTATUS s = tvq7sim::File::Open(u"\\??\\USB#VID_3E0B&PID_0A12&MI_00#...#{guid}\\asio", &f);
//   ULONG rate; ULONG_PTR got;
//   s = f.DeviceControl(0x222008, nullptr, 0, &rate, sizeof(rate), &got);
//
// Requests are built as Windows builds them for a user-mode caller
// (RequestorMode UserMode): buffered or direct I/O by the device object's
// flags for reads and writes and by the control code's method for device
// controls. Synchronous calls wait in a platform wait; Submit returns at once
// and reports the end through a callback (overlapped I/O).
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>

namespace tvq7sim {

struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

class File {
 public:
  File() = default;
  ~File();  // closes
  File(File &&other) noexcept;
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  // path: a device name ("\Device\X"), a link ("\??\X", "\DosDevices\X") or a
  // device-interface path, with anything after the device's own name
  // becoming the file object's FileName.
  static NTSTATUS Open(const std::u16string &path, File *file, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE,
                       KPROCESSOR_MODE mode = UserMode);

  bool IsOpen() const { return file_ != nullptr; }
  PFILE_OBJECT Object() const { return file_; }

  NTSTATUS Read(void *buffer, ULONG length, ULONG_PTR *information = nullptr, LONGLONG offset = 0);
  NTSTATUS Write(const void *buffer, ULONG length, ULONG_PTR *information = nullptr, LONGLONG offset = 0);
  NTSTATUS DeviceControl(ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                         ULONG_PTR *information = nullptr);

  // Asynchronous forms. The callback runs in the completing context (maybe
  // at DISPATCH_LEVEL, maybe before Submit* returns); buffers must stay valid
  // until it has run. The return value is what the driver's dispatch routine
  // returned (STATUS_PENDING for a request still in flight). *request names
  // the in-flight request for Cancel.
  using Completion = std::function<void(const IoResult &)>;
  struct Request;
  NTSTATUS SubmitRead(void *buffer, ULONG length, Completion done, std::shared_ptr<Request> *request = nullptr,
                      LONGLONG offset = 0);
  NTSTATUS SubmitWrite(const void *buffer, ULONG length, Completion done,
                       std::shared_ptr<Request> *request = nullptr, LONGLONG offset = 0);
  NTSTATUS SubmitDeviceControl(ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                               Completion done, std::shared_ptr<Request> *request = nullptr);
  // IoCancelIrp on the request if it is still in flight; true if a cancel
  // routine was called.
  static bool Cancel(const std::shared_ptr<Request> &request);
  // Cancels every request of this file still in flight (CancelIo).
  void CancelAll();

  // IRP_MJ_CLEANUP; then the requests still in flight are cancelled, and
  // IRP_MJ_CLOSE follows once no request holds the file object.
  void Close();

 private:
  static void CancelAllOf(PFILE_OBJECT file);
  NTSTATUS Submit(UCHAR major, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                  LONGLONG offset, Completion done, std::shared_ptr<Request> *request);
  NTSTATUS Wait(UCHAR major, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                LONGLONG offset, ULONG_PTR *information);
  PFILE_OBJECT file_ = nullptr;
};

// Object namespace: device names and symbolic links of the current machine.
NTSTATUS ResolveDevicePath(const std::u16string &path, PDEVICE_OBJECT *device, std::u16string *rest);
// Outstanding IRPs allocated from the module holding moduleAddress.
size_t OutstandingIrpsOfModule(const void *moduleAddress);

// An IRP a kernel caller asks for: IoAllocateIrp or one of the IoBuild*
// requests (the stand-in's own requests are never refused).
struct IrpRequest {
  const char *routine;  // "IoAllocateIrp", "IoBuildDeviceIoControlRequest", ...
  CCHAR stackSize;
  const void *caller;
};
// Return true from the injector to make that request fail (NULL), as memory
// pressure would; the current machine's setting, nullptr to stop.
void SetIrpFailureInjector(std::function<bool(const IrpRequest &)> injector);

}  // namespace tvq7sim
