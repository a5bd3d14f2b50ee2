// Internal state of the simulated machine, shared by the kernel stand-in's
// sources. Nothing here is visible to drivers or tests.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tvq7sim/machine.h"
#include "tvq7sim/objects.h"

namespace tvq7sim {

constexpr LONGLONG kInfinite = -1;
constexpr size_t kMaxHeldSpinLocks = 32;

// Thrown out of a platform wait to end a thread (PsTerminateSystemThread, or
// a thread still blocked when the machine shuts down).
struct ThreadExit {
  NTSTATUS status;
};

enum class ThreadKind { Main, System, StandIn, Service, External };

// State a simulated thread keeps as a host thread keeps thread-local state.
// On fibers several simulated threads share one host thread, so each has
// its own copy, made current at every switch.
struct ThreadLocal {
  uint64_t generation = 0;  // machine generation the fields belong to
  _KTHREAD *self = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  PKSPIN_LOCK held[kMaxHeldSpinLocks] = {};
  size_t heldCount = 0;
  int inScheduler = 0;  // inside the scheduler: host mutexes are taken as they are
  std::atomic<PKSPIN_LOCK> spinningOn{nullptr};  // the spin lock it waits for
};
ThreadLocal &Tls();

// A kernel-sized stack with a guard region below it (for a fiber), known to
// the fault handler so an overflow is reported by thread name.
class GuardedStack {
 public:
  GuardedStack() = default;
  ~GuardedStack() { Free(); }
  GuardedStack(const GuardedStack &) = delete;
  GuardedStack &operator=(const GuardedStack &) = delete;
  bool Allocate(size_t size, const std::string &name);
  void Free();
  char *Bottom() const { return base_; }
  size_t Size() const { return size_; }
  char *Top() const { return base_ + size_; }

 private:
  void *map_ = nullptr;
  size_t mapSize_ = 0;
  char *base_ = nullptr;
  size_t size_ = 0;
  struct GuardSlot *slot_ = nullptr;
};

// A host thread for a simulated one, on a small stack of its own with a
// guard region below it, so that a routine whose locals would not fit a
// kernel stack stops with a report instead of corrupting memory.
class HostThread {
 public:
  HostThread() = default;
  ~HostThread();
  HostThread(const HostThread &) = delete;
  HostThread &operator=(const HostThread &) = delete;
  // stack 0: the host's default (sanitizer builds).
  void Start(std::function<void()> body, size_t stack, const std::string &name);
  bool joinable() const { return started_ && !joined_; }
  pthread_t Handle() const { return thread_; }
  void join();
  bool IsCurrent() const;

 private:
  static void *Entry(void *self);
  pthread_t thread_{};
  bool started_ = false, joined_ = false;
  std::function<void()> body_;
  void *map_ = nullptr;
  size_t mapSize_ = 0;
  size_t guard_ = 0;
  std::string name_;
};

// Deadline key: time, then order of registration.
using DeadlineKey = std::pair<LONGLONG, uint64_t>;

struct WaitState {
  bool active = false;
  bool satisfied = false;
  bool abortable = true;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  PKWAIT_BLOCK blocks = nullptr;
  NTSTATUS result = STATUS_SUCCESS;
  LONGLONG deadline = kInfinite;
  DeadlineKey deadlineKey{0, 0};
  const char *routine = "";
  const void *caller = nullptr;
  // Waits in ExAcquireResource*: the resource, and whether exclusive.
  struct _ERESOURCE *resource = nullptr;
  bool exclusive = false;
};

}  // namespace tvq7sim

// The thread object. Starts with the dispatcher header so it can be waited on.
struct _KTHREAD {
  DISPATCHER_HEADER Header;
  KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS + 1];
  LIST_ENTRY OwnedMutants;

  tvq7sim::MachineImpl *machine = nullptr;
  tvq7sim::ThreadKind kind = tvq7sim::ThreadKind::External;
  std::string name;
  uint64_t id = 0;
  std::condition_variable cv;
  tvq7sim::WaitState wait;
  bool ended = false;
  bool exitRequested = false;
  bool reaped = false;
  KPRIORITY priority = 8;
  LONG baseIncrement = 0;
  NTSTATUS exitStatus = STATUS_SUCCESS;
  bool inReady = false;  // deterministic schedule: waiting for its turn
  const void *startRoutine = nullptr;  // system threads
  const void *runningRoutine = nullptr;  // DPC or work item routine it runs now
  pthread_t host{};  // main and outside threads (others: os.Handle())
  std::vector<struct _ERESOURCE *> resources;  // executive resources it holds
  void *frames[24] = {};  // stack summary taken for the watchdog
  std::atomic<int> frameCount{-1};
  ULONG processor = 0;   // where it runs (DPC processors: their own)
  tvq7sim::HostThread os;
  // Per-thread storage of the stand-in's user-mode parts (ThreadStorage).
  std::unordered_map<const void *, std::shared_ptr<void>> storage;

  // ---- on fibers ----
  bool fiber = false;            // runs as a fiber of the scheduler's host thread
  bool fiberGone = false;        // ended and switched away for good
  void *context = nullptr;       // saved context while it does not run
  tvq7sim::GuardedStack stack;
  std::function<void()> fiberBody;
  tvq7sim::ThreadLocal fls;      // its thread-local state
  void *fakeStack = nullptr;     // AddressSanitizer's, while switched out
  const void *stackBottom = nullptr;  // for the sanitizer (main: the host's)
  size_t stackSize = 0;
  const void *suspendedAt = nullptr;  // where it last gave up the host thread
};

namespace tvq7sim {

// Seeded random source (splitmix64).
struct Random {
  uint64_t state = 0;
  explicit Random(uint64_t seed = 0) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
};
uint64_t MixSeed(uint64_t seed, const char *stream);

struct PoolRecord {
  SIZE_T size = 0;
  ULONG tag = 0;
  POOL_TYPE type = NonPagedPool;
  const void *caller = nullptr;
  LONGLONG time = 0;
  uint64_t sequence = 0;  // allocation order
  std::string module;
  void *raw = nullptr;           // what malloc returned
  const void *lookaside = nullptr;  // owning lookaside list
  bool cached = false;           // sitting in its lookaside list
};

struct ObjectRecord {
  POBJECT_TYPE type = nullptr;
  LONG refs = 0;
  ObjectDestroy destroy = nullptr;
  PVOID context = nullptr;
};

struct HandleRecord {
  PVOID object = nullptr;
  ACCESS_MASK access = 0;
};

class MachineImpl {
 public:
  explicit MachineImpl(Machine *owner, const MachineOptions &options);
  ~MachineImpl();

  void Start();     // service threads
  void Shutdown();  // from ~Machine

  Machine *owner;
  MachineOptions options;
  uint64_t generation;

  // ---- dispatcher (all under mu) ----
  std::mutex mu;
  std::atomic<LONGLONG> now{0};
  int runnable = 0;
  uint64_t deadlineSeq = 0;
  bool shuttingDown = false;
  std::map<DeadlineKey, PKTIMER> timers;
  std::map<DeadlineKey, _KTHREAD *> timeouts;
  std::vector<std::unique_ptr<_KTHREAD>> threads;
  _KTHREAD *mainThread = nullptr;
  std::chrono::steady_clock::time_point wallStart;
  std::condition_variable clockCv;  // real-time mode
  std::thread clockThread;
  uint64_t nextThreadId = 1;

  LONGLONG CurrentTime() const;
  // Converts a Windows time-out (NULL, 0, relative < 0, absolute > 0) to an
  // interrupt-time deadline; kInfinite for none.
  LONGLONG DeadlineFrom(const LARGE_INTEGER *timeout) const;

  // Waits for objects (count 0 with a deadline: a delay). Throws ThreadExit
  // when the thread must end.
  NTSTATUS WaitLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t, ULONG count,
                      PVOID *objects, WAIT_TYPE type, LONGLONG deadline, PKWAIT_BLOCK blocks,
                      const char *routine, const void *caller);
  NTSTATUS Wait(ULONG count, PVOID *objects, WAIT_TYPE type, LONGLONG deadline,
                PKWAIT_BLOCK blocks, const char *routine, const void *caller);
  // After an object's signal state rose: satisfy whatever waits it can.
  void SignalLocked(DISPATCHER_HEADER *header);
  void SatisfyLocked(_KTHREAD *t, NTSTATUS result);
  bool SignaledFor(DISPATCHER_HEADER *h, _KTHREAD *t) const;
  void ConsumeLocked(DISPATCHER_HEADER *h, _KTHREAD *t);
  void BlockLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t);
  void AllBlockedLocked(std::unique_lock<std::mutex> &lock);
  void ExpireLocked(LONGLONG time);
  LONGLONG NextDeadlineLocked() const;
  void DeadlockLocked(std::unique_lock<std::mutex> &lock);
  std::string DescribeWaitLocked(_KTHREAD *t) const;
  void AddRunnableLocked() { ++runnable; }

  // ---- deterministic schedule (under mu) ----
  std::atomic<bool> deterministic{false};  // cleared at shutdown: threads then end freely
  _KTHREAD *baton = nullptr;   // the one simulated thread allowed to run
  std::vector<_KTHREAD *> ready;  // runnable, waiting for their turn
  std::atomic<size_t> readyCount{0};  // its size, read without mu
  Random scheduleRandom;
  uint64_t traceHash = 0xCBF29CE484222325ULL;
  uint64_t switches = 0;
  bool pinned = false;  // simulated threads held to one host processor
  int pinCpu = 0;
  cpu_set_t mainAffinity;  // the main thread's, given back at shutdown
  void MakeReadyLocked(_KTHREAD *t);
  // The holder gives up its turn: a seeded pick among the ready ones.
  void HandOffLocked();
  void AwaitTurnLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t);
  // At a switch point: maybe (or, forced, surely) let another ready thread run.
  void Yield(bool forced);
  void HashLocked(uint64_t value);
  void PinCurrentThread();

  // ---- fibers: the deterministic schedule on one host thread ----
  // Every simulated thread is a fiber of the host thread that made the
  // machine; a hand-over is a switch of stacks, with mu passed along.
  bool fibers = false;
  pthread_t fiberHost{};
  _KTHREAD *running = nullptr;    // the fiber on the host thread now
  std::condition_variable hostCv;  // the host waits here while nobody has the turn
  bool hostWaiting = false;
  void *hostAltStack = nullptr;   // the fault handler's stack on the host thread
  // Runs others until t has the turn again (mu held throughout).
  void FiberAwaitLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t);
  void SwitchToLocked(_KTHREAD *from, _KTHREAD *to);
  static void FiberEntry(void *transfer);
  void RunFibersToEndLocked(std::unique_lock<std::mutex> &lock);
  void ClockThreadMain();

  // Watchdog: simulated time standing still while someone runs.
  std::thread watchdogThread;
  std::atomic<uint64_t> platformCalls{0};  // switch points passed, for the watchdog
  std::mutex watchdogMu;
  std::condition_variable watchdogCv;
  bool watchdogStop = false;
  void WatchdogMain();
  std::string StackSummary(_KTHREAD *t);

  // Threads.
  _KTHREAD *NewThreadLocked(ThreadKind kind, std::string name);
  void LaunchThread(_KTHREAD *t, std::function<void()> body);
  size_t ThreadStackSize() const;
  void ThreadBody(_KTHREAD *t, std::function<void()> body);
  void EndThreadLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t);
  _KTHREAD *Current();  // this OS thread's object (created for outsiders)
  void ReapLocked();

  // Timers. A timer keeps its nominal due time (for the next period) in
  // TimerListEntry.Blink; DueTime is when it fires.
  Random timerRandom;
  std::atomic<LONGLONG> resolution{0};
  std::map<std::string, LONGLONG> resolutionRequests;  // by module
  LONGLONG TickAfter(LONGLONG time) const;  // first tick at or after time
  LONGLONG FireTimeLocked(LONGLONG due);    // tick plus seeded lateness
  void InsertTimerLocked(PKTIMER timer, LONGLONG due);
  bool RemoveTimerLocked(PKTIMER timer);

  // DPC processors: one queue and one thread each.
  struct Processor {
    ULONG number = 0;
    LIST_ENTRY queue;
    bool running = false;
    KEVENT work;  // synchronization: DPCs queued
    KEVENT idle;  // notification: queue empty and none running
    _KTHREAD *thread = nullptr;
  };
  std::vector<std::unique_ptr<Processor>> processors;
  // Queues on the DPC's target processor, else on processor (the caller's).
  bool InsertDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2, ULONG processor);
  void DpcThreadMain(Processor *p);
  bool IsDpcThread(const _KTHREAD *t) const;
  ULONG ProcessorCount() const { return (ULONG)processors.size(); }

  // Worker threads.
  LIST_ENTRY workQueue;
  KSEMAPHORE workCount;
  int idleWorkers = 0;
  int workers = 0;
  void StartWorkerLocked();
  void WorkerMain();

  // ---- lock order: which lock was taken while holding which ----
  struct OrderEdge {
    const void *caller;  // where it was first seen
  };
  std::mutex orderMu;
  std::unordered_map<const void *, std::unordered_map<const void *, OrderEdge>> order;
  std::set<std::pair<const void *, const void *>> inversionsReported;
  // Notes that 'taken' was acquired while 'held' was held; reports an
  // inversion when the reverse order was seen before. Needs orderMu free.
  void NoteOrder(const void *held, const void *taken, const char *kind, const void *caller);
  // Same, with mu held: the report waits for FlushOrderReports.
  void NoteOrderLocked(const void *held, const void *taken, const char *kind, const void *caller);
  std::vector<std::pair<std::string, const void *>> orderReports;  // under orderMu
  void FlushOrderReports();
  // Everything t holds that a wait could be for: mutexes and resources.
  void NoteOrderOfWaitableLocked(_KTHREAD *t, const void *taken, const char *kind, const void *caller);
  std::string OrderFindingLocked(const void *held, const void *taken, const char *kind,
                                 const void *caller);
  bool OrderPathLocked(const void *from, const void *to, int depth);
  void ForgetLocksIn(const char *begin, const char *end);
  // A wait for a mutex that closes a cycle of mutex waits: its description.
  // A wait for a mutex or a resource that closes a cycle of such waits:
  // its description ("" when there is none).
  std::string WaitCycleLocked(_KTHREAD *t, PVOID object, bool *mainInCycle) const;
  bool WaitCyclePathLocked(_KTHREAD *start, _KTHREAD *cur, const WaitState &w, PVOID object,
                           int depth, std::string *path, bool *mainInCycle) const;

  // ---- verifier ----
  std::mutex violationMu;
  std::vector<Violation> violations;
  ViolationHandler handler;
  void Report(const std::string &check, const std::string &message, const void *caller);
  bool Verifying() const { return options.verifier; }

  // ---- trace ----
  mutable std::mutex traceMu;
  std::deque<TraceRecord> trace;
  bool traceEcho = false;
  void AddTrace(TraceRecord record);

  // ---- pool ----
  mutable std::mutex poolMu;
  std::unordered_map<const void *, PoolRecord> pool;
  std::deque<const void *> quarantine;
  struct Freed {
    void *raw;
    size_t size;
  };
  std::unordered_map<const void *, Freed> quarantined;
  std::unordered_set<const void *> lookasides;
  std::function<bool(const PoolRequest &)> poolInjector;
  uint64_t poolSequence = 0;
  void *Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void *caller, bool zero,
                 const char *routine);
  void Free(PVOID p, ULONG tag, bool checkTag, const void *caller, const char *routine);
  void CheckFreedRangeLocked(const char *begin, const char *end, const void *caller);
  void DrainQuarantine(size_t keep);

  // ---- objects and handles ----
  std::mutex objectMu;
  std::unordered_map<PVOID, ObjectRecord> objects;
  std::unordered_map<HANDLE, HandleRecord> handles;
  ULONG_PTR nextHandle = 0;
};

// The current machine's implementation, or nullptr.
MachineImpl *CurrentImpl();
// Same, but aborts with a message when there is none.
MachineImpl &RequireImpl(const char *routine);

// Verifier helper usable without a machine.
void Violate(const char *check, const std::string &message, const void *caller);

// A switch point of the deterministic schedule (maybe run another thread).
inline void Switch() {
  MachineImpl *impl = CurrentImpl();
  if (!impl) return;
  impl->platformCalls.fetch_add(1, std::memory_order_relaxed);
  if (impl->deterministic.load(std::memory_order_relaxed)) impl->Yield(false);
}
// A spinning thread lets the others run (surely, when one is ready).
void SpinPause(unsigned &spins);

// Raw spin used by the interlocked list routines (no IRQL bookkeeping).
void RawAcquire(volatile ULONG_PTR *lock);
void RawRelease(volatile ULONG_PTR *lock);

std::string Hex(const void *p);
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string IrqlName(KIRQL irql);

}  // namespace tvq7sim
