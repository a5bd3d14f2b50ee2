// Requests on file objects as the I/O manager builds them for callers outside
// the kernel drivers.
#include <cstring>
#include <list>

#include "pnp_impl.h"

using namespace tvq7sim::io;

namespace tvq7sim {

// Ties a caller's handle to an IRP it does not own. Cancel reads irp and the completion clears it,
// both under lock, so a handle kept after the request has finished is harmless to cancel.
struct File::Request {
  std::recursive_mutex lock;  // a cancel routine may complete the request inside Cancel
  PIRP irp = nullptr;  // null once completed
};

namespace {

// In-flight requests of each file object, for CancelAll.
std::mutex g_inflightLock;
// A multimap, because one file object can have several requests under way. An entry goes in before
// the IRP is sent and comes out in its completion.
std::multimap<PFILE_OBJECT, std::shared_ptr<File::Request>> g_inflight;

}  // namespace

File::~File() { Close(); }

File::File(File &&other) noexcept : file_(other.file_) { other.file_ = nullptr; }

File &File::operator=(File &&other) noexcept {
  // Without this test a self-move would close the very file it is meant to keep.
  if (this != &other) {
    Close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

NTSTATUS File::Open(const std::u16string &path, File *file, ACCESS_MASK access, KPROCESSOR_MODE mode) {
  // The old file is closed before the new path is even resolved, so after a failed open the object
  // is empty rather than still on its former device.
  file->Close();
  PDEVICE_OBJECT device;
  std::u16string rest;
  NTSTATUS status = ResolvePath(path, &device, &rest);
  if (!NT_SUCCESS(status)) return status;
  return CreateFile(device, rest, access, mode, &file->file_);
}

// Order matters: cleanup tells the driver the handle is gone, then leftover requests are
// cancelled, then the reference is dropped. IRP_MJ_CLOSE follows once no request still holds the
// file.
void File::Close() {
  if (!file_) return;
  PFILE_OBJECT f = file_;
  // Cleared first, so a second Close, or the destructor after it, does nothing.
  file_ = nullptr;
  if (!Machine::Current()) return;  // its machine is gone, and the device with it
  CleanupFile(f);
  // What the driver left in flight past cleanup is cancelled, as when the
  // threads that issued it end; IRP_MJ_CLOSE waits for the last of it.
  CancelAllOf(f);
  ObDereferenceObject(f);
}

// Builds an IRP for a read, write or device control and sends it to the top of the stack. If it is
// refused before the send, done is not called; once sent, done gets the result at completion,
// which may be before this function returns.
NTSTATUS File::Submit(UCHAR major, ULONG code, const void *input, ULONG inputLength, void *output,
                      ULONG outputLength, LONGLONG offset, Completion done, std::shared_ptr<Request> *request) {
  if (!file_) return STATUS_INVALID_HANDLE;
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file_);
  PIRP irp = AllocateIrp(top->StackSize, IrpOrigin::Internal, nullptr);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IrpState *s = StateOf(irp);
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file_;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->FileObject = file_;
  NTSTATUS status = STATUS_SUCCESS;
  if (major == IRP_MJ_DEVICE_CONTROL) {
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    status = BuildRequestBuffers(irp, METHOD_FROM_CTL_CODE(code), const_cast<void *>(input), inputLength, output,
                                 outputLength);
  } else {
    bool read = major == IRP_MJ_READ;
    void *buffer = read ? output : const_cast<void *>(input);
    ULONG length = read ? outputLength : inputLength;
    // Parameters.Read and Parameters.Write have the same layout, so filling one serves both major
    // functions.
    sp->Parameters.Read.Length = length;
    sp->Parameters.Read.ByteOffset.QuadPart = offset;
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    if (top->Flags & DO_BUFFERED_IO) {
      // Reads come back through the system buffer; writes go in through it.
      status = BuildRequestBuffers(irp, METHOD_BUFFERED, read ? nullptr : buffer, read ? 0 : length,
                                   read ? buffer : nullptr, read ? length : 0);
      // A transfer of zero bytes has no system buffer; the caller's pointer is passed on instead.
      if (NT_SUCCESS(status) && !irp->AssociatedIrp.SystemBuffer && length == 0) irp->UserBuffer = buffer;
    } else if (top->Flags & DO_DIRECT_IO) {
      // The buffer goes in the output slot for reads and writes alike, with no separate input.
      status = BuildRequestBuffers(irp, METHOD_OUT_DIRECT, nullptr, 0, buffer, length);
    } else {
      // Neither buffered nor direct: the driver gets the caller's pointer as it is.
      irp->UserBuffer = buffer;
    }
  }
  if (!NT_SUCCESS(status)) {
    DiscardUnsentIrp(irp);
    return status;
  }
  auto req = std::make_shared<Request>();
  req->irp = irp;
  PFILE_OBJECT fileObject = file_;
  // Held through the IRP's state, so the file object outlives the request even if Close runs
  // meanwhile.
  ObReferenceObject(fileObject);
  s->fileReference = fileObject;
  {
    // Registered before the send, since the driver may complete the IRP inside IoCallDriver and
    // the callback must find the entry to remove it.
    std::lock_guard<std::mutex> lock(g_inflightLock);
    g_inflight.emplace(fileObject, req);
  }
  s->onFinished = [req, fileObject, done](PIRP finished) {
    {
      std::lock_guard<std::recursive_mutex> lock(req->lock);
      req->irp = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(g_inflightLock);
      // The file object alone does not identify the request, so the entry is matched by its
      // Request pointer.
      auto range = g_inflight.equal_range(fileObject);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == req) {
          g_inflight.erase(it);
          break;
        }
    }
    IoResult r;
    r.status = finished->IoStatus.Status;
    r.information = finished->IoStatus.Information;
    // Called with neither lock held, so the callback may itself submit or cancel requests.
    if (done) done(r);
  };
  if (request) *request = req;
  return IoCallDriver(top, irp);
}

// Turns Submit into a blocking call. The event tells a request that was refused before sending,
// where it is still unset, from one that completed at once, where the result is already stored.
NTSTATUS File::Wait(UCHAR major, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                    LONGLONG offset, ULONG_PTR *information) {
  struct Sync {
    KEVENT event;
    IoResult result;
  };
  auto sync = std::make_shared<Sync>();
  KeInitializeEvent(&sync->event, NotificationEvent, FALSE);
  NTSTATUS status = Submit(major, code, input, inputLength, output, outputLength, offset,
                           [sync](const IoResult &r) {
                             sync->result = r;
                             KeSetEvent(&sync->event, IO_NO_INCREMENT, FALSE);
                           },
                           nullptr);
  if (information) *information = 0;
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&sync->event, Executive, KernelMode, FALSE, nullptr);
  } else if (!KeReadStateEvent(&sync->event)) {
    return status;  // refused before it was sent
  }
  if (information) *information = sync->result.information;
  return sync->result.status;
}

NTSTATUS File::Read(void *buffer, ULONG length, ULONG_PTR *information, LONGLONG offset) {
  return Wait(IRP_MJ_READ, 0, nullptr, 0, buffer, length, offset, information);
}

NTSTATUS File::Write(const void *buffer, ULONG length, ULONG_PTR *information, LONGLONG offset) {
  return Wait(IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, offset, information);
}

NTSTATUS File::DeviceControl(ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                             ULONG_PTR *information) {
  return Wait(IRP_MJ_DEVICE_CONTROL, code, input, inputLength, output, outputLength, 0, information);
}

NTSTATUS File::SubmitRead(void *buffer, ULONG length, Completion done, std::shared_ptr<Request> *request,
                          LONGLONG offset) {
  return Submit(IRP_MJ_READ, 0, nullptr, 0, buffer, length, offset, std::move(done), request);
}

NTSTATUS File::SubmitWrite(const void *buffer, ULONG length, Completion done, std::shared_ptr<Request> *request,
                           LONGLONG offset) {
  return Submit(IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, offset, std::move(done), request);
}

NTSTATUS File::SubmitDeviceControl(ULONG code, const void *input, ULONG inputLength, void *output,
                                   ULONG outputLength, Completion done, std::shared_ptr<Request> *request) {
  return Submit(IRP_MJ_DEVICE_CONTROL, code, input, inputLength, output, outputLength, 0, std::move(done), request);
}

// False means there is no request, it has already completed, or IoCancelIrp found no cancel
// routine to call. True does not mean the request has finished; the completion callback reports
// that.
bool File::Cancel(const std::shared_ptr<Request> &request) {
  if (!request) return false;
  // Holding the request lock keeps the IRP from being freed under us: the
  // completion clears irp under the same lock before the IRP goes away.
  std::lock_guard<std::recursive_mutex> lock(request->lock);
  if (!request->irp) return false;
  return IoCancelIrp(request->irp) != FALSE;
}

void File::CancelAll() { CancelAllOf(file_); }

void File::CancelAllOf(PFILE_OBJECT file) {
  if (!file) return;
  // Works on a copy of the list, because cancelling may complete a request on this thread, and its
  // callback takes g_inflightLock and erases from the map.
  std::vector<std::shared_ptr<Request>> requests;
  {
    std::lock_guard<std::mutex> lock(g_inflightLock);
    auto range = g_inflight.equal_range(file);
    for (auto it = range.first; it != range.second; ++it) requests.push_back(it->second);
  }
  for (auto &r : requests) Cancel(r);
}

}  // namespace tvq7sim
