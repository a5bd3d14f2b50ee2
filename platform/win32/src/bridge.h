// What the user-mode stand-in (kernel32.cpp, which sees only windows.h) asks
// of the simulated machine (bridge.cpp, which sees only the kernel headers).
// Plain C++ types only, so neither side sees the other's headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvq7w32 {

// The machine objects belong to (0 without one); handles of another machine
// are stale.
uintptr_t CurrentMachineId();

// --- waitable objects -------------------------------------------------------
// A dispatcher object of the machine: an event the stand-in owns, or a
// thread.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void *Object() = 0;  // the kernel dispatcher object
};

class Event : public Waitable {
 public:
  static std::shared_ptr<Event> Create(bool manualReset, bool initialState);
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual void Pulse() = 0;
  virtual bool IsSet() = 0;
};

// Waits in simulated time. timeoutMs: UINT32_MAX for ever. Returns the index
// of the object that ended the wait (0 for all of them), or -1 on time-out.
int Wait(Waitable *const *objects, unsigned count, bool waitAll, uint32_t timeoutMs);
void Sleep(uint32_t milliseconds);
// Simulated time since the machine started, in 100 ns units.
int64_t Now();

// --- threads ----------------------------------------------------------------
class Thread : public Waitable {
 public:
  // A machine thread running body, taking part in the clock.
  static std::shared_ptr<Thread> Start(const std::string &name, std::function<void()> body);
  virtual bool Ended() = 0;
};
// Identifies the calling thread (its kernel thread object).
uintptr_t CurrentThreadId();
// The calling thread's own storage, by key: what a host thread keeps
// thread-local (simulated threads may share a host thread).
std::shared_ptr<void> &ThreadStorage(const void *key);

// --- files ------------------------------------------------------------------
enum class IoKind { Read, Write, Control };

struct IoRequest {
  IoKind kind = IoKind::Read;
  uint32_t code = 0;  // control code
  const void *input = nullptr;
  uint32_t inputLength = 0;
  void *output = nullptr;
  uint32_t outputLength = 0;
  int64_t offset = 0;
};

// Runs once when a request that reached the driver has ended: status and
// bytes, after the caller's buffers have their data back.
using IoDone = std::function<void(int32_t status, uint64_t information)>;

class File {
 public:
  virtual ~File() = default;
  // Sends the request. The result is what the driver's dispatch routine
  // returned (0x103 while in flight), or the reason it was never sent, in
  // which case done does not run. done may run before Submit returns, on any
  // thread. *token names the request for Cancel.
  virtual int32_t Submit(const IoRequest &request, IoDone done, std::shared_ptr<void> *token) = 0;
  // IoCancelIrp if still in flight.
  virtual void Cancel(const std::shared_ptr<void> &token) = 0;
  // IRP_MJ_CLEANUP; cancels what is left; IRP_MJ_CLOSE when the last request
  // has ended.
  virtual void Close() = 0;
  // Whether the device behind the file is in D0, as the power manager
  // recorded it; the NTSTATUS (a device that is gone fails).
  virtual int32_t DevicePowerOn(bool *on) = 0;
};

// path: an NT path ("\??\...", "\Device\..."). Returns the NTSTATUS.
int32_t OpenFile(const std::u16string &path, uint32_t access, std::unique_ptr<File> *file);

}  // namespace tvq7w32
