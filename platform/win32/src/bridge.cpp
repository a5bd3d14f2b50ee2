// The machine side of the user-mode stand-in: events, waits and threads on
// the kernel stand-in's dispatcher objects, and file requests through its I/O
// manager with the caller's buffers held the way Windows holds user memory.
#include "bridge.h"

#include <wdm.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tvq7sim/io.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/objects.h"
#include "tvq7sim/pnp.h"

namespace tvq7w32 {

namespace {
constexpr NTSTATUS kAccessViolation = NTSTATUS(0xC0000005L);
// What freed user memory reads as when a driver looks at it without a
// sanitizer to stop it.
constexpr unsigned char kPoison = 0xDB;
}  // namespace

namespace {
// A machine is told from its successor by a marker object in its object
// table (a new machine may live at the old one's address).
std::mutex g_machineLock;
char g_marker;
_OBJECT_TYPE g_markerType{"Win32"};
uintptr_t g_machineSerial = 0;
uintptr_t g_serials = 0;
}  // namespace

uintptr_t CurrentMachineId() {
  if (!tvq7sim::Machine::Current()) return 0;
  std::lock_guard<std::mutex> lock(g_machineLock);
  if (!g_machineSerial || !tvq7sim::ObjectIsKnown(&g_marker)) {
    tvq7sim::ObjectCreate(&g_marker, &g_markerType, nullptr, nullptr);
    g_machineSerial = ++g_serials;
  }
  return g_machineSerial;
}

// --- events and waits -------------------------------------------------------

namespace {
class EventImpl : public Event {
 public:
  EventImpl(bool manual, bool initial) {
    KeInitializeEvent(&event_, manual ? NotificationEvent : SynchronizationEvent, initial ? TRUE : FALSE);
  }
  void *Object() override { return &event_; }
  void Set() override { KeSetEvent(&event_, IO_NO_INCREMENT, FALSE); }
  void Reset() override { KeClearEvent(&event_); }
  void Pulse() override { KePulseEvent(&event_, IO_NO_INCREMENT, FALSE); }
  bool IsSet() override { return KeReadStateEvent(&event_) != 0; }

 private:
  KEVENT event_;
};
}  // namespace

std::shared_ptr<Event> Event::Create(bool manualReset, bool initialState) {
  return std::make_shared<EventImpl>(manualReset, initialState);
}

int Wait(Waitable *const *objects, unsigned count, bool waitAll, uint32_t timeoutMs) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
  PLARGE_INTEGER t = timeoutMs == UINT32_MAX ? nullptr : &timeout;
  PVOID handles[MAXIMUM_WAIT_OBJECTS];
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return -1;
  for (unsigned i = 0; i < count; ++i) handles[i] = objects[i]->Object();
  NTSTATUS status;
  if (count == 1) {
    status = KeWaitForSingleObject(handles[0], UserRequest, UserMode, FALSE, t);
  } else {
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    status = KeWaitForMultipleObjects(count, handles, waitAll ? WaitAll : WaitAny, UserRequest, UserMode, FALSE, t,
                                      blocks);
  }
  if (status == STATUS_TIMEOUT) return -1;
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + LONG(count)) return int(status - STATUS_WAIT_0);
  return -1;
}

void Sleep(uint32_t milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -LONGLONG(milliseconds) * 10000;
  KeDelayExecutionThread(UserMode, FALSE, &interval);
}

int64_t Now() {
  tvq7sim::Machine *m = tvq7sim::Machine::Current();
  return m ? m->Now() : 0;
}

// --- threads ----------------------------------------------------------------

namespace {
// Threads whose last handle closed while they ran: joined once they end.
struct Orphan {
  uintptr_t machine;
  tvq7sim::Thread thread;
};
std::mutex g_orphanLock;
std::vector<Orphan> g_orphans;

bool ThreadEnded(PVOID object) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

void ReapOrphans() {
  std::vector<Orphan> all, running;
  {
    std::lock_guard<std::mutex> lock(g_orphanLock);
    all.swap(g_orphans);
  }
  // Looked at and joined outside the lock: those that ended return at once.
  // A thread of a machine that is gone went with it (its wrapper knows).
  const uintptr_t machine = CurrentMachineId();
  for (Orphan &o : all)
    if (o.machine == machine && o.thread.Joinable() && !ThreadEnded(o.thread.Object())) running.push_back(std::move(o));
  all.clear();
  std::lock_guard<std::mutex> lock(g_orphanLock);
  for (Orphan &o : running) g_orphans.push_back(std::move(o));
}

class ThreadImpl : public Thread {
 public:
  explicit ThreadImpl(tvq7sim::Thread thread) : machine_(CurrentMachineId()), thread_(std::move(thread)) {}
  ~ThreadImpl() override {
    if (!thread_.Joinable() || machine_ != CurrentMachineId()) return;  // gone with its machine
    if (ThreadEnded(thread_.Object())) return;  // the Thread's destructor joins at once
    std::lock_guard<std::mutex> lock(g_orphanLock);
    g_orphans.push_back(Orphan{machine_, std::move(thread_)});
  }
  void *Object() override { return thread_.Object(); }
  bool Ended() override { return ThreadEnded(thread_.Object()); }

 private:
  uintptr_t machine_;
  tvq7sim::Thread thread_;
};
}  // namespace

std::shared_ptr<Thread> Thread::Start(const std::string &name, std::function<void()> body) {
  tvq7sim::Machine *m = tvq7sim::Machine::Current();
  if (!m) return nullptr;
  ReapOrphans();
  return std::make_shared<ThreadImpl>(m->StartThread(name, std::move(body)));
}

uintptr_t CurrentThreadId() { return reinterpret_cast<uintptr_t>(KeGetCurrentThread()); }

std::shared_ptr<void> &ThreadStorage(const void *key) { return tvq7sim::ThreadStorage(key); }

// --- files ------------------------------------------------------------------

namespace {

// Copies of the caller's buffers that the driver sees in place of the
// caller's memory. They go away (poisoned, then freed) once the request has
// ended, so a driver that keeps a pointer or runs past a length it was given
// touches memory that is no longer the request's, which the sanitizer build
// reports.
struct Shadow {
  void *input = nullptr;
  void *output = nullptr;
  void *callerOutput = nullptr;
  uint32_t inputLength = 0;
  uint32_t outputLength = 0;

  bool Make(const IoRequest &r) {
    if (r.input && r.inputLength) {
      input = std::malloc(r.inputLength);
      if (!input) return false;
      std::memcpy(input, r.input, r.inputLength);
      inputLength = r.inputLength;
    }
    if (r.output && r.outputLength) {
      output = std::malloc(r.outputLength);
      if (!output) return false;
      std::memcpy(output, r.output, r.outputLength);
      callerOutput = r.output;
      outputLength = r.outputLength;
    }
    return true;
  }
  void ReturnOutput() {
    if (output) std::memcpy(callerOutput, output, outputLength);
  }
  void Release() {
    if (input) {
      std::memset(input, kPoison, inputLength);
      std::free(input);
    }
    if (output) {
      std::memset(output, kPoison, outputLength);
      std::free(output);
    }
    input = output = nullptr;
  }
};

class FileImpl : public File {
 public:
  FileImpl() : machine_(CurrentMachineId()), file_(new tvq7sim::File) {}
  ~FileImpl() override {
    // A file of a machine that is gone is left alone: closing it would
    // reach into that machine's freed objects.
    if (CurrentMachineId() == machine_) {
      delete file_;
      return;
    }
    static std::mutex lock;
    static auto *abandoned = new std::vector<tvq7sim::File *>;
    std::lock_guard<std::mutex> guard(lock);
    abandoned->push_back(file_);
  }
  int32_t Submit(const IoRequest &r, IoDone done, std::shared_ptr<void> *token) override {
    // Windows probes the caller's buffers for everything but the control
    // codes that hand the driver raw pointers.
    bool neither = r.kind == IoKind::Control && METHOD_FROM_CTL_CODE(r.code) == METHOD_NEITHER;
    if (!neither && ((!r.input && r.inputLength) || (!r.output && r.outputLength))) return kAccessViolation;
    auto shadow = std::make_shared<Shadow>();
    if (!shadow->Make(r)) {
      shadow->Release();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // METHOD_NEITHER passes null pointers through as they are.
    const void *input = shadow->input ? shadow->input : r.input;
    void *output = shadow->output ? shadow->output : r.output;
    auto finished = [shadow, done](const tvq7sim::IoResult &result) {
      shadow->ReturnOutput();
      shadow->Release();
      if (done) done(result.status, result.information);
    };
    std::shared_ptr<tvq7sim::File::Request> request;
    NTSTATUS status;
    switch (r.kind) {
      case IoKind::Read:
        status = file_->SubmitRead(output, r.outputLength, finished, &request, r.offset);
        break;
      case IoKind::Write:
        status = file_->SubmitWrite(input, r.inputLength, finished, &request, r.offset);
        break;
      default:
        status = file_->SubmitDeviceControl(r.code, input, r.inputLength, output, r.outputLength, finished, &request);
        break;
    }
    if (!request) shadow->Release();  // never sent
    if (token) *token = request;
    return status;
  }
  void Cancel(const std::shared_ptr<void> &token) override {
    tvq7sim::File::Cancel(std::static_pointer_cast<tvq7sim::File::Request>(token));
  }
  void Close() override { file_->Close(); }
  int32_t DevicePowerOn(bool *on) override {
    PFILE_OBJECT object = file_->Object();
    if (!object || !object->DeviceObject) return STATUS_INVALID_HANDLE;
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(object->DeviceObject);
    DEVICE_POWER_STATE state = tvq7sim::Pnp::Current().DevicePowerState(base);
    ObDereferenceObject(base);
    if (state == PowerDeviceUnspecified) return STATUS_NO_SUCH_DEVICE;
    *on = state == PowerDeviceD0;
    return STATUS_SUCCESS;
  }

  uintptr_t machine_;
  tvq7sim::File *file_;
};

}  // namespace

int32_t OpenFile(const std::u16string &path, uint32_t access, std::unique_ptr<File> *file) {
  if (!tvq7sim::Machine::Current()) return STATUS_NO_SUCH_DEVICE;
  auto f = std::make_unique<FileImpl>();
  NTSTATUS status = tvq7sim::File::Open(path, f->file_, access, UserMode);
  if (NT_SUCCESS(status)) *file = std::move(f);
  return status;
}

}  // namespace tvq7w32
