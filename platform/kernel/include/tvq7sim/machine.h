// The simulated machine behind the kernel stand-in. Tests, hardware models and
// tools use it; driver code never does.
//
//   tvq7sim::Machine m;                  // becomes the current machine
//   m.RunFor(10 * tvq7sim::kSecond);     // the calling thread sleeps in simulated time
//
// Every thread that blocks in a platform wait (KeWaitForSingleObject and the
// rest, Machine::SleepFor, Thread::Join) takes part in the clock. In virtual
// mode time stands still while any simulated thread runs and jumps to the
// earliest deadline once all of them are blocked; with no deadline left the
// machine reports a deadlock instead of hanging.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvq7sim {

// Simulated time, in 100 ns units like KeQueryInterruptTime.
constexpr LONGLONG kMicrosecond = 10;
constexpr LONGLONG kMillisecond = 10 * 1000;
constexpr LONGLONG kSecond = 10 * 1000 * 1000;

enum class ClockMode { Virtual, RealTime };

// How simulated threads and DPCs share the host.
//   Deterministic: one of them runs at a time; at each platform call where a
//     real machine could switch (waits, lock acquires and releases, event
//     sets, IRQL lowering, DPC queueing, IoCallDriver, completion) a choice
//     drawn from the seed decides who runs next. Same seed, same run.
//   Concurrent: every one on its own host thread at once (for ThreadSanitizer).
//   Default: TVQ7_SCHEDULE ("deterministic" or "concurrent") if set, else
//     Deterministic.
enum class Schedule { Default, Deterministic, Concurrent };

struct MachineOptions {
  ClockMode clock = ClockMode::Virtual;
  bool verifier = true;
  // What RtlGetVersion and RtlIsNtDdiVersionAvailable answer.
  ULONG majorVersion = 10;
  ULONG minorVersion = 0;
  ULONG buildNumber = 19045;
  ULONG ntddiVersion = 0x0A00000B;
  // System time at boot (100 ns since 1601): 2024-01-01 00:00 UTC.
  LONGLONG bootSystemTime = 133485408000000000LL;
  size_t traceCapacity = 100000;
  unsigned processors = 4;
  // Drives every seeded choice of the machine and of the stand-in parts that
  // derive their streams from it (Machine::DeriveSeed). The default seed is
  // fixed; TVQ7_SEED in the environment replaces it.
  uint64_t seed = 1;
  Schedule schedule = Schedule::Default;
  // The deterministic schedule runs every simulated thread as a fiber of the
  // host thread that made the machine, so a hand-over is a switch of stacks
  // rather than of host threads. false (or TVQ7_FIBERS=0): one host thread
  // each, passing the turn between them. Builds for ThreadSanitizer have no
  // fibers.
  bool fibers = true;
  // Clocks. The performance counter and the precise time queries follow
  // simulated time exactly; KeQueryInterruptTime and KeQuerySystemTime move
  // in clock ticks, and timers fire on a tick, up to timerLateness after it
  // (seeded). A driver may ask for shorter ticks (ExSetTimerResolution).
  LONGLONG performanceFrequency = 3579545;  // Hz
  LONGLONG clockTick = 156250;              // 15.625 ms
  LONGLONG timerLateness = 200 * kMicrosecond;
  // false: no ticks; time queries and timers are exact (tests of dispatcher
  // ordering that count in exact times).
  bool clockTicks = true;
  // Wall-clock seconds simulated time may stand still while someone runs
  // (a spin, a loop without platform calls) before the watchdog reports
  // every thread with its stack; twice that and the process ends. 0: off.
  double watchdogSeconds = 60;
};

// One verifier finding.
struct Violation {
  std::string check;    // short name, e.g. "wait at raised IRQL"
  std::string message;  // what happened
  const void *caller = nullptr;
  std::string module;   // file of the module the call came from
  std::string site;     // "module+0xoffset (symbol)"
  // Source location of the call site (runs addr2line; slow, for reports).
  std::string Location() const;
  std::string Describe() const;
};
using ViolationHandler = std::function<void(const Violation &)>;

enum class TraceKind { Event, DbgPrint };
struct TraceRecord {
  LONGLONG time = 0;
  TraceKind kind = TraceKind::Event;
  ULONG level = 0;  // TRACE_LEVEL_* for events, DPFLTR level for DbgPrintEx
  ULONG flags = 0;  // trace flags for events, component id for DbgPrintEx
  std::string message;
  std::string file;
  int line = 0;
};

struct PoolAllocation {
  const void *address = nullptr;
  SIZE_T size = 0;
  ULONG tag = 0;
  POOL_TYPE type = NonPagedPool;
  std::string module;  // module the allocating call came from
  const void *caller = nullptr;
  LONGLONG time = 0;
};

// A pool request, for fault injection.
struct PoolRequest {
  POOL_TYPE type;
  SIZE_T size;
  ULONG tag;
  const void *caller;
};

// Tag as pool tools show it: its bytes in memory order, so the constant
// 'ABSU' reads "USBA" (Windows code writes tags reversed).
std::string TagToString(ULONG tag);
// File name of the module holding an address ("" if none).
std::string ModuleOf(const void *address);

class MachineImpl;

// A stand-in thread started by Machine::StartThread.
class Thread {
 public:
  Thread() = default;
  Thread(Thread &&other) noexcept;
  Thread &operator=(Thread &&other) noexcept;
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;
  ~Thread();  // joins when still joinable
  // Waits (a platform wait) until the thread has ended.
  void Join();
  bool Joinable() const { return thread_ != nullptr; }
  PKTHREAD Object() const { return thread_; }

 private:
  friend class Machine;
  Thread(PKTHREAD thread, unsigned long long generation)
      : thread_(thread), generation_(generation) {}
  PKTHREAD thread_ = nullptr;
  unsigned long long generation_ = 0;  // of the machine that owns thread_
};

class Machine {
 public:
  explicit Machine(MachineOptions options = MachineOptions());
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine *Current();
  const MachineOptions &Options() const;

  // Seeds and replay.
  uint64_t Seed() const;
  // A seed of its own for a named stand-in part ("usb host controller",
  // "device model"), fixed by the machine seed and the name.
  uint64_t DeriveSeed(const char *stream) const;
  bool Deterministic() const;
  // Hash of the order in which simulated threads and DPCs ran, and when.
  uint64_t TraceHash() const;
  // Number of hand-overs from one simulated thread or DPC to another.
  uint64_t SwitchCount() const;

  // The performance counter is the reference clock other clocks (the USB
  // frame clock) drift against: its value at a simulated time.
  LONGLONG PerformanceCounterAt(LONGLONG time) const;
  // Current clock tick (100 ns): clockTick unless a driver asked for less.
  LONGLONG ClockResolution() const;

  // Clock.
  LONGLONG Now() const;  // interrupt time
  void RunFor(LONGLONG duration);
  void RunUntil(LONGLONG time);
  void SleepFor(LONGLONG duration) { RunFor(duration); }

  // Stand-in threads (host controller, device models, user mode). They take
  // part in the clock and block only in platform waits.
  Thread StartThread(std::string name, std::function<void()> body);
  // Name of a thread object (system threads: "system thread N").
  std::string ThreadName(PKTHREAD thread) const;
  void SetCurrentThreadName(std::string name);
  size_t LiveThreadCount() const;

  // Verifier.
  bool VerifierEnabled() const;
  void SetViolationHandler(ViolationHandler handler);
  std::vector<Violation> Violations() const;
  size_t ViolationCount() const;
  void ClearViolations();
  // For other parts of the stand-in (I/O manager, bus drivers).
  void ReportViolation(const std::string &check, const std::string &message, const void *caller);

  // Trace buffer (TraceEvents, DbgPrint, DbgPrintEx).
  std::vector<TraceRecord> Trace() const;
  void ClearTrace();
  // Echo every trace record to stderr as it is recorded.
  void SetTraceEcho(bool echo);

  // Pool. Outstanding allocations, oldest first.
  std::vector<PoolAllocation> PoolAllocations() const;
  // Outstanding allocations whose allocating call came from the module that
  // holds moduleAddress (any address inside a driver .so).
  std::vector<PoolAllocation> PoolAllocationsOfModule(const void *moduleAddress) const;
  std::vector<PoolAllocation> PoolAllocationsOfModule(const std::string &modulePath) const;
  // Count of outstanding allocations by tag.
  std::map<ULONG, size_t> PoolCountByTag() const;
  size_t PoolBytesOutstanding() const;
  // A driver module unloads: reports (and takes off the queues) its timers
  // still set, DPCs and work items still queued or running, and its system
  // threads still running. Returns what it found.
  std::vector<std::string> CheckModuleUnload(const void *moduleAddress);

  // Return true from the injector to make that allocation fail.
  void SetPoolFailureInjector(std::function<bool(const PoolRequest &)> injector);

  MachineImpl &Impl() { return *impl_; }

 private:
  std::unique_ptr<MachineImpl> impl_;
};

// A point where a real machine could run someone else. Platform calls have
// one built in; stand-in parts (host controller, device models) add their own
// where hardware would interleave. No-op in the concurrent schedule.
void SwitchPoint();

// Storage of the calling simulated thread, by key, for what a host thread
// would keep thread-local: simulated threads may share one host thread.
// Outside a machine, the host thread's own.
std::shared_ptr<void> &ThreadStorage(const void *key);

// The seed a machine takes when its options leave the default: TVQ7_SEED if
// set (decimal or 0x hex), else fallback.
uint64_t SeedFromEnvironment(uint64_t fallback = 1);

// Verifier check for routines with an IRQL ceiling; reports a violation
// naming the routine and its caller and returns false when the current IRQL
// is above maximum.
bool VerifyIrqlAtMost(KIRQL maximum, const char *routine,
                      const void *caller = __builtin_return_address(0));

// Report a verifier finding on the current machine (no-op without one).
void ReportViolation(const std::string &check, const std::string &message,
                     const void *caller = __builtin_return_address(0));

}  // namespace tvq7sim
