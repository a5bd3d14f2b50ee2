// The simulated machine: clock, scheduler bookkeeping, threads, verifier
// reports and the trace buffer.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include <string.h>

#include "kernel_internal.h"

// Sanitizers as GCC and Clang announce them.
#if defined(__SANITIZE_ADDRESS__)
#define TVQ7_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
// Setting the macro here and again under __has_feature lets later code test one name whichever way
// the compiler announces the sanitizer.
#define TVQ7_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(TVQ7_ASAN)
#define TVQ7_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(TVQ7_TSAN)
#define TVQ7_TSAN 1
#endif
#endif

#if defined(TVQ7_TSAN)
// With the value 0 the constructor leaves fibers false whatever the options or TVQ7_FIBERS say, so
// a deterministic schedule then runs each simulated thread on its own host thread and passes the
// turn through condition variables. The Boost context header is not needed in that case.
#define TVQ7_FIBERS_BUILT 0
#else
#define TVQ7_FIBERS_BUILT 1
#include <boost/context/detail/fcontext.hpp>
#endif
#if defined(TVQ7_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tvq7sim {

namespace {
std::atomic<Machine *> g_current{nullptr};
// The constructor increments this before use, so the first machine gets generation 1 and the
// default 0 in a ThreadLocal matches no machine. Comparing generations is how state left in a host
// thread by an earlier machine is told from live state.
std::atomic<uint64_t> g_generation{0};
// Raised in the constructor and lowered at shutdown by whoever clears the machine's deterministic
// flag. The exchange(false) there makes sure it is lowered only once. The mutex hook reads it to
// send contended locks straight to the C library when it is zero.
std::atomic<int> g_deterministic{0};  // machines on the deterministic schedule
// Status a wait returns when the machine ends the thread.
constexpr NTSTATUS kExitWait = (NTSTATUS)0xE0000001L;

// The library is loaded with the program (never opened later): its
// thread-local state can sit in the static block.
__attribute__((tls_model("initial-exec"))) thread_local ThreadLocal t_host;
// The running fiber's state on the scheduler's host thread (null: the
// host's own, which is the main thread's).
__attribute__((tls_model("initial-exec"))) thread_local ThreadLocal *t_fiber = nullptr;

// The host thread fibers run on, while a machine runs them.
std::atomic<bool> g_fiberActive{false};
pthread_t g_fiberHost{};
}  // namespace

// The result depends on which fiber is current, because SwitchToLocked changes t_fiber at each
// switch. A reference taken by a fiber stays that fiber's own across a switch, since it points
// into its _KTHREAD and not into the host thread's storage.
ThreadLocal &Tls() {
  ThreadLocal *f = t_fiber;
  return f ? *f : t_host;
}

// Inside a machine the value belongs to the simulated thread, so fibers sharing a host thread do
// not see each other's entries; a thread_local would mix them. Without a machine the host thread's
// own map is used. A key seen for the first time yields an empty pointer for the caller to fill.
// Current() may register the calling thread and take mu, so do not call this with mu held from an
// unregistered thread.
std::shared_ptr<void> &ThreadStorage(const void *key) {
  MachineImpl *impl = CurrentImpl();
  if (impl) return impl->Current()->storage[key];
  thread_local std::unordered_map<const void *, std::shared_ptr<void>> outside;
  return outside[key];
}

MachineImpl *CurrentImpl() {
  Machine *m = g_current.load(std::memory_order_acquire);
  return m ? &m->Impl() : nullptr;
}

MachineImpl &RequireImpl(const char *routine) {
  MachineImpl *impl = CurrentImpl();
  if (!impl) {
    fprintf(stderr, "tvq7sim: %s called without a tvq7sim::Machine\n", routine);
    abort();
  }
  return *impl;
}

std::string Hex(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Formats into a 512-byte buffer first and returns that when the text fits. Longer text is
// formatted again into a string of exactly n characters; for n = 600 the second call writes 601
// bytes, the last being the terminator the string already reserves. The argument list has to be
// restarted because the first pass consumed it. An encoding error gives an empty string.
std::string Format(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
  std::string out((size_t)n, '\0');
  va_start(ap, format);
  vsnprintf(&out[0], (size_t)n + 1, format, ap);
  va_end(ap);
  return out;
}

std::string IrqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    case HIGH_LEVEL: return "HIGH_LEVEL";
    default: return Format("IRQL %u", irql);
  }
}

// Takes the lowest byte first and replaces unprintable bytes with a dot. For example 0x64636261
// gives "abcd", and 0x00636261 gives "abc.".
std::string TagToString(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = (char)((tag >> (8 * i)) & 0xFF);  // memory order, as pool tools show it
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

std::string ModuleOf(const void *address) {
  Dl_info info;
  if (address && dladdr(address, &info) && info.dli_fname) return info.dli_fname;
  return std::string();
}

// Names a code address as file name plus offset from the module's load base, which stays the same
// from run to run even when the module is loaded elsewhere. The nearest exported symbol is added
// when dladdr knows one. An address in no known module is printed as a bare pointer, and null as
// an unknown caller.
static std::string SiteOf(const void *caller) {
  if (!caller) return "(unknown caller)";
  Dl_info info;
  if (!dladdr(caller, &info) || !info.dli_fname) return Hex(caller);
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  std::string s = Format("%s+0x%lx", file.substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
                         (unsigned long)((const char *)caller - (const char *)info.dli_fbase));
  if (info.dli_sname)
    s += Format(" (near %s)", info.dli_sname);
  return s;
}

// Runs addr2line in a child process on each call, so it is much slower than reading site. Each
// failure on the way (no caller, no module, no tool, no debug information) falls back to the plain
// site. Paths containing a single quote are refused because the path is placed between single
// quotes in the shell command.
std::string Violation::Location() const {
  if (!caller) return site;
  Dl_info info;
  if (!dladdr(caller, &info) || !info.dli_fname) return site;
  // The return address points after the call; look up the call itself.
  unsigned long offset = (unsigned long)((const char *)caller - (const char *)info.dli_fbase) - 1;
  std::string path = info.dli_fname;
  if (path.empty() || path.find('\'') != std::string::npos) return site;
  std::string cmd = Format("addr2line -C -f -i -e '%s' 0x%lx 2>/dev/null", path.c_str(), offset);
  FILE *pipe = popen(cmd.c_str(), "r");
  if (!pipe) return site;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  // addr2line prints several lines, and more of them for inlined calls. They are joined with
  // spaces so that the location stays on one line.
  std::replace(out.begin(), out.end(), '\n', ' ');
  if (out.empty() || out.find("??") == 0) return site;
  return out + "[" + site + "]";
}

std::string Violation::Describe() const {
  return "verifier: " + check + ": " + message + " — call site " + site;
}

// ---------------------------------------------------------------------------
// MachineImpl
// ---------------------------------------------------------------------------
static void InitHeader(DISPATCHER_HEADER *h, UCHAR type, LONG state) {
  h->Lock = 0;
  h->Type = type;
  h->SignalState = state;
  InitializeListHead(&h->WaitListHead);
}

// Brings out-of-range options into range, sets up the processors and the work queue, and registers
// the constructing thread as the main thread holding the first turn. It starts no thread; Start
// does that once the machine can be found through CurrentImpl. The two random sources get separate
// streams of the one seed, so drawing timer lateness does not shift the scheduling picks.
MachineImpl::MachineImpl(Machine *o, const MachineOptions &opts)
    : owner(o), options(opts), generation(++g_generation),
      scheduleRandom(MixSeed(opts.seed, "scheduler")), timerRandom(MixSeed(opts.seed, "timers")) {
  wallStart = std::chrono::steady_clock::now();
  deterministic = options.schedule == Schedule::Deterministic;
  InitializeListHead(&workQueue);
  if (options.clockTick < 1) options.clockTick = 1;
  if (options.timerLateness < 0) options.timerLateness = 0;
  if (options.performanceFrequency < 1) options.performanceFrequency = 1;
  resolution = options.clockTick;
  if (options.processors < 1) options.processors = 1;
  if (options.processors > 64) options.processors = 64;
  for (unsigned i = 0; i < options.processors; ++i) {
    auto p = std::make_unique<Processor>();
    p->number = i;
    InitializeListHead(&p->queue);
    InitHeader(&p->work.Header, EventSynchronizationObject, 0);
    // The idle event starts signalled because a fresh processor has an empty queue and runs
    // nothing. A wait for it made before the first DPC therefore returns at once.
    InitHeader(&p->idle.Header, EventNotificationObject, 1);
    processors.push_back(std::move(p));
  }
  InitHeader(&workCount.Header, SemaphoreObject, 0);
  workCount.Limit = MAXLONG;
  std::lock_guard<std::mutex> lock(mu);
  mainThread = NewThreadLocked(ThreadKind::Main, "main");
  mainThread->host = pthread_self();
  // The main thread takes the turn directly and is never put on the ready list here, since it is
  // already running. Fibers need the build, the option and the environment all to agree;
  // TVQ7_FIBERS=0 turns them off and leaves the deterministic schedule on host threads.
  if (deterministic) {
    baton = mainThread;
    g_deterministic.fetch_add(1);
    const char *fiberEnv = getenv("TVQ7_FIBERS");
    fibers = TVQ7_FIBERS_BUILT && options.fibers && !(fiberEnv && strcmp(fiberEnv, "0") == 0);
  }
  if (fibers) {
    fiberHost = pthread_self();
    running = mainThread;
    g_fiberHost = fiberHost;
    g_fiberActive.store(true, std::memory_order_release);
    // A stack overflow on a fiber is reported from the host's signal stack.
    stack_t current;
    // An alternate signal stack is installed only when the host thread has none, so one set up by
    // somebody else stays in place. hostAltStack remains null in that case, and Shutdown then
    // knows there is nothing to take down.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      stack_t alt;
      memset(&alt, 0, sizeof alt);
      alt.ss_size = 64 * 1024;
      alt.ss_sp = hostAltStack = malloc(alt.ss_size);
      if (alt.ss_sp && sigaltstack(&alt, nullptr) != 0) {
        free(hostAltStack);
        hostAltStack = nullptr;
      }
    }
  } else if (deterministic) {
    const char *pin = getenv("TVQ7_PIN");
    cpu_set_t allowed;
    if ((!pin || strcmp(pin, "0") != 0) &&
        sched_getaffinity(0, sizeof mainAffinity, &mainAffinity) == 0) {
      // One turn at a time: keeping them all on one host processor saves
      // waking an idle one at every hand-over. Processes spread by id.
      allowed = mainAffinity;
      int count = CPU_COUNT(&allowed);
      // Chooses the pick-th allowed processor, counting only the set bits. With processors 0, 2, 4
      // and 6 allowed and process id 10, pick is 10 % 4 = 2, and the loop skips 0 and 2 and
      // settles on 4.
      int pick = count ? (int)((unsigned)getpid() % (unsigned)count) : 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && count; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (pick-- == 0) {
          pinCpu = cpu;
          pinned = true;
          break;
        }
      }
      PinCurrentThread();
    }
  }
  // The constructing thread must use its own host state, not a fiber pointer left from before.
  // Filling in generation and self makes Current() return mainThread on this thread instead of
  // registering it as an outside thread.
  t_fiber = nullptr;
  ThreadLocal &tl = Tls();
  tl.generation = generation;
  tl.self = mainThread;
  tl.irql = PASSIVE_LEVEL;
  tl.heldCount = 0;
}

// Releases the host memory of blocks still recorded in the pool, then empties the quarantine. The
// records hold the raw pointer malloc returned, which is what free needs, while the map's key is
// the address the caller was given.
MachineImpl::~MachineImpl() {
  std::lock_guard<std::mutex> lock(poolMu);
  for (auto &entry : pool) free(entry.second.raw);
  pool.clear();
  DrainQuarantine(0);
}

// Holds mu across the whole launch. New host threads stop at mu in ThreadBody, and fibers run only
// when they get a turn, so neither can see a half-filled processor list or a Processor whose
// thread pointer is still null.
void MachineImpl::Start() {
  std::unique_lock<std::mutex> lock(mu);
  for (auto &owned : processors) {
    Processor *p = owned.get();
    p->thread = NewThreadLocked(ThreadKind::Service, Format("DPC processor %u", p->number));
    p->thread->processor = p->number;
    LaunchThread(p->thread, [this, p] { DpcThreadMain(p); });
  }
  StartWorkerLocked();
  if (options.clock == ClockMode::RealTime) clockThread = std::thread([this] { ClockThreadMain(); });
  if (options.watchdogSeconds > 0) watchdogThread = std::thread([this] { WatchdogMain(); });
}

namespace {
const int kStackSignal = SIGRTMIN + 5;

// Runs on the thread being examined, interrupted by StackSummary's signal. The frames are written
// first and the count is published with release order, so a reader that sees a count of zero or
// more also sees the frames. A thread with no simulated identity leaves the count alone, and the
// reader then times out.
void OnStackSignal(int, siginfo_t *, void *) {
  ThreadLocal &tl = Tls();
  _KTHREAD *t = tl.self;
  if (!t) return;
  int n = backtrace(t->frames, (int)(sizeof t->frames / sizeof t->frames[0]));
  t->frameCount.store(n, std::memory_order_release);
}
}  // namespace

// Is the file a position-dependent executable (its addresses are absolute)?
static bool IsFixedExecutable(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char header[18] = {};
  size_t n = fread(header, 1, sizeof header, f);
  fclose(f);
  return n == sizeof header && memcmp(header, "\177ELF", 4) == 0 && header[16] == 2 /* ET_EXEC */;
}

// "function (file:line) [module+0xoffset]" for each return address, from
// the debug information (one addr2line run per module); what dladdr knows
// where there is none.
std::vector<std::string> DescribeFrames(const std::vector<const void *> &frames) {
  // Each result starts as the plain module and offset, and is replaced only when debug information
  // names a function. Frames that cannot be looked up therefore keep a usable text, and out keeps
  // the order and length of frames.
  std::vector<std::string> out(frames.size());
  std::map<std::string, std::vector<size_t>> byModule;
  std::vector<unsigned long> lookup(frames.size(), 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    out[i] = SiteOf(frames[i]);
    Dl_info info;
    if (!frames[i] || !dladdr(frames[i], &info) || !info.dli_fname || !*info.dli_fname) continue;
    std::string path = info.dli_fname;
    if (path.find('\'') != std::string::npos) continue;
    // A return address is just past its call: look the call up.
    unsigned long address = (unsigned long)frames[i] - 1;
    // addr2line expects link-time addresses. In a position-independent module that is the offset
    // from the load base; in a fixed executable the run-time address is already the right one, so
    // nothing is subtracted.
    if (!IsFixedExecutable(path)) address -= (unsigned long)info.dli_fbase;
    lookup[i] = address;
    // Frames are grouped by module and remembered by index. One child process then resolves the
    // whole group, and each answer goes back to its place in the stack.
    byModule[path].push_back(i);
  }
  for (auto &module : byModule) {
    std::string cmd = Format("addr2line -C -f -i -a -e '%s'", module.first.c_str());
    for (size_t i : module.second) cmd += Format(" 0x%lx", lookup[i]);
    cmd += " 2>/dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) continue;
    std::vector<std::string> lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    pclose(pipe);
    // Per address: the address, then function and file:line for it and for
    // each function it was inlined into, innermost first.
    size_t at = 0;
    // The -a option prints each address on a line starting with 0x, which separates the answers.
    // For a call inlined once the lines are the address, inner function, inner place, outer
    // function, outer place, so the inner loop steps two lines at a time until the next address.
    // Should the output end early, the remaining frames keep their fallback text.
    for (size_t i : module.second) {
      while (at < lines.size() && lines[at].compare(0, 2, "0x") != 0) ++at;
      if (at++ >= lines.size()) break;
      std::string site = SiteOf(frames[i]);
      size_t near = site.find(" (near ");
      // The nearest exported symbol is dropped from the site, because the function name from the
      // debug information takes its place and may differ from it.
      if (near != std::string::npos) site.erase(near);
      std::string described;
      for (; at + 1 < lines.size() && lines[at].compare(0, 2, "0x") != 0; at += 2) {
        const std::string &function = lines[at];
        std::string where = lines[at + 1];
        size_t cut = where.find(" (discriminator");
        if (cut != std::string::npos) where.erase(cut);
        size_t slash = where.rfind('/');
        if (slash != std::string::npos) where.erase(0, slash + 1);
        if (function.empty() || function == "??") continue;
        if (!described.empty()) described += "\n      inlined into ";
        described += function;
        if (!where.empty() && where[0] != '?') described += " (" + where + ")";
      }
      if (!described.empty()) out[i] = described + " [" + site + "]";
    }
  }
  return out;
}

// Takes mu itself on fibers, so it must be called without it. A fiber that is switched out has no
// host thread to interrupt, and only the place of its last wait can be told. For a thread on a
// host thread, a signal makes it record its own frames, and this function waits up to 50 times 10
// ms for them.
std::string MachineImpl::StackSummary(_KTHREAD *t) {
  pthread_t host = t->os.joinable() ? t->os.Handle() : t->host;
  if (fibers && (t->fiber || t == mainThread)) {
    const void *at;
    bool isRunning;
    {
      std::lock_guard<std::mutex> lock(mu);
      isRunning = running == t;
      at = t->suspendedAt;
    }
    if (!isRunning) {
      // Its stack is parked: where its last wait was called.
      return at ? "    (switched out; its last wait was called from " + DescribeFrames({at})[0] + ")\n"
                : "    (switched out)\n";
    }
    host = fiberHost;
  } else if (!t->os.joinable() && t != mainThread) {
    return "    (no stack)\n";
  }
  // The count is set to -1 before the signal is sent, so an old stack summary cannot be mistaken
  // for the new one.
  t->frameCount.store(-1);
  if (pthread_kill(host, kStackSignal) != 0) return "    (no stack)\n";
  for (int i = 0; i < 50 && t->frameCount.load(std::memory_order_acquire) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int n = t->frameCount.load(std::memory_order_acquire);
  if (n < 0) return "    (stack not taken)\n";
  // Skip the signal frames.
  std::vector<const void *> frames;
  for (int i = 2; i < n; ++i) frames.push_back(t->frames[i]);
  std::string s;
  for (const std::string &frame : DescribeFrames(frames)) s += "    " + frame + "\n";
  return s;
}

// Polls every 50 ms of wall-clock time and remembers since when simulated time has stood still.
// The period starts again when the time moves, when nobody is runnable, during shutdown, or while
// the main thread merely computes. After watchdogSeconds it reports the live threads; if nothing
// changes by twice that, it ends the process. With a limit of 5 the report comes at about 5
// seconds and the abort at about 10.
void MachineImpl::WatchdogMain() {
  {
    void *warm[4];
    backtrace(warm, 4);  // loads the unwinder before any signal needs it
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(kStackSignal, &sa, nullptr);
  }
  auto limit = std::chrono::duration<double>(options.watchdogSeconds);
  LONGLONG lastTime = CurrentTime();
  auto since = std::chrono::steady_clock::now();
  bool reported = false;
  uint64_t lastCalls = platformCalls.load();
  std::unique_lock<std::mutex> wlock(watchdogMu);
  while (!watchdogStop) {
    watchdogCv.wait_for(wlock, std::chrono::milliseconds(50));
    if (watchdogStop) break;
    LONGLONG nowTime = CurrentTime();
    uint64_t calls = platformCalls.load(std::memory_order_relaxed);
    bool idle, mainOnly;
    {
      std::lock_guard<std::mutex> lock(mu);
      idle = runnable == 0 || shuttingDown;
      mainOnly = deterministic ? baton == mainThread : runnable == 1 && !mainThread->wait.active;
    }
    // The test's own thread computing between platform calls is no spin.
    bool computing = mainOnly && calls == lastCalls;
    // The call count is refreshed on each poll, so "computing" means no platform call since the
    // previous poll, not since the period began. A main thread that keeps making platform calls
    // without letting time pass does count as standing still.
    lastCalls = calls;
    auto wall = std::chrono::steady_clock::now();
    if (nowTime != lastTime || idle || computing) {
      lastTime = nowTime;
      since = wall;
      reported = false;
      continue;
    }
    if (wall - since < (reported ? 2 * limit : limit)) continue;
    if (reported) {
      fprintf(stderr, "tvq7sim: watchdog: simulated time still stands at %lld; ending the run\n",
              (long long)nowTime);
      abort();
    }
    reported = true;
    // The thread pointers are collected under mu and examined afterwards one by one, because
    // StackSummary takes mu itself and may wait half a second for a signal. Outside threads are
    // left out since they do not hold up the clock.
    std::vector<_KTHREAD *> live;
    std::string report = Format(
        "simulated time has stood at %.6f s for %.1f wall-clock seconds while threads ran:",
        (double)nowTime / kSecond, options.watchdogSeconds);
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto &owned : threads) {
        _KTHREAD *t = owned.get();
        if (t->ended || t->kind == ThreadKind::External) continue;
        live.push_back(t);
      }
    }
    // Taking stacks and reporting can be slow and may run the violation handler. watchdogMu is
    // released meanwhile so that Shutdown can set the stop flag, which the loop sees when it comes
    // round again.
    wlock.unlock();
    for (_KTHREAD *t : live) {
      std::string state;
      {
        std::lock_guard<std::mutex> lock(mu);
        state = DescribeWaitLocked(t);
        if (deterministic && baton == t) state += " (has the turn)";
        else if (t->inReady) state += " (ready, waiting for its turn)";
      }
      report += "\n  '" + t->name + "': " + state + "\n" + StackSummary(t);
    }
    Report("watchdog", report, nullptr);
    wlock.lock();
  }
}

// Ends the simulated threads by turning their current wait into a ThreadExit and marking them so
// that later blocking waits throw too. On host threads the turn-taking is dropped first, so they
// unwind side by side and are joined; on fibers they are run to their end one after another. It
// must run on the thread that made the machine, because the fibers are resumed from the main
// thread's turn.
void MachineImpl::Shutdown() {
  std::vector<std::string> leftovers;
  {
    std::unique_lock<std::mutex> lock(mu);
    shuttingDown = true;
    if (!fibers) {
      // Threads end on their own host threads at once from here on.
      if (deterministic.exchange(false)) g_deterministic.fetch_sub(1);
      for (_KTHREAD *t : ready) t->inReady = false;
      ready.clear();
      readyCount.store(0);
      for (auto &owned : threads) owned->cv.notify_all();
    }
    for (auto &owned : threads) {
      _KTHREAD *t = owned.get();
      if (t == mainThread || t->ended || t->kind == ThreadKind::External) continue;
      if (t->kind == ThreadKind::System || t->kind == ThreadKind::StandIn)
        leftovers.push_back(t->name + " (" + DescribeWaitLocked(t) + ")");
      // exitRequested catches threads that are not waiting now: a thread not yet started skips its
      // body, and a running one ends at its next wait that would block. A thread already waiting
      // is released with kExitWait, which WaitLocked turns into ThreadExit.
      t->exitRequested = true;
      if (t->wait.active) SatisfyLocked(t, kExitWait);
    }
    clockCv.notify_all();
    if (fibers) RunFibersToEndLocked(lock);
  }
  {
    // The stop flag is set under watchdogMu so the watchdog cannot miss it between its check and
    // its wait. By now mu has been released, which matters because the watchdog takes mu while it
    // polls and could not be joined otherwise.
    std::lock_guard<std::mutex> wlock(watchdogMu);
    watchdogStop = true;
  }
  watchdogCv.notify_all();
  if (watchdogThread.joinable()) watchdogThread.join();
  // The descriptions were taken under mu while the waits were still in place, and are reported
  // only now because Report may call the user's handler, which must be free to use the machine's
  // functions.
  for (const std::string &name : leftovers)
    Report("thread running at shutdown", "thread " + name + " had not ended when the machine shut down",
           nullptr);
  for (auto &owned : threads)
    if (owned->os.joinable()) owned->os.join();
  if (clockThread.joinable()) clockThread.join();
  if (fibers) {
    // From here the mutex hook treats this host thread like any other. It has to come after the
    // fibers have run out, since until then two of them could still compete for one recursive
    // mutex.
    g_fiberActive.store(false, std::memory_order_release);
    if (hostAltStack) {
      stack_t off;
      memset(&off, 0, sizeof off);
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      free(hostAltStack);
      hostAltStack = nullptr;
    }
  }
}

// Lets every fiber run until it has ended (each wait of theirs now ends the
// thread), on the main thread's turn.
void MachineImpl::RunFibersToEndLocked(std::unique_lock<std::mutex> &lock) {
  // In each round another ready thread gets the turn, and the main thread queues up behind it and
  // switches away until it is picked again. The loop ends when all fibers are gone, or when some
  // are left but none is ready, because then nobody in the machine could wake them. Those are
  // named on standard error.
  for (;;) {
    bool live = false;
    for (auto &owned : threads)
      if (owned->fiber && !owned->fiberGone) live = true;
    if (!live || ready.empty()) break;
    HandOffLocked();
    MakeReadyLocked(mainThread);
    FiberAwaitLocked(lock, mainThread);
  }
  for (auto &owned : threads)
    if (owned->fiber && !owned->fiberGone)
      fprintf(stderr, "tvq7sim: thread '%s' did not end at shutdown; its stack is left\n",
              owned->name.c_str());
  if (deterministic.exchange(false)) g_deterministic.fetch_sub(1);
  for (_KTHREAD *t : ready) t->inReady = false;
  ready.clear();
  readyCount.store(0);
  // Frees the stacks of the fibers that have ended. This is possible only now that the main thread
  // is back on its own stack.
  ReapLocked();
}

// Time is counted in units of 100 nanoseconds. In real-time mode it follows the wall clock since
// construction; otherwise it is the simulated clock, which moves only when nobody is runnable, so
// a long computation takes no simulated time.
LONGLONG MachineImpl::CurrentTime() const {
  if (options.clock == ClockMode::RealTime) {
    auto elapsed = std::chrono::steady_clock::now() - wallStart;
    return (LONGLONG)(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
  }
  return now.load(std::memory_order_acquire);
}

// A relative time-out of -50 at time 200 gives deadline 250. An absolute 1500 with a boot time of
// 1000 gives 500, raised to the current time if that has already passed. A zero time-out gives the
// current time, which WaitLocked treats as a poll: it takes a signalled object and otherwise
// returns STATUS_TIMEOUT without blocking.
LONGLONG MachineImpl::DeadlineFrom(const LARGE_INTEGER *timeout) const {
  if (!timeout) return kInfinite;
  LONGLONG t = timeout->QuadPart;
  LONGLONG current = CurrentTime();
  if (t < 0) {
    // Relative; saturate far future.
    if (-t > (LONGLONG)0x3FFFFFFFFFFFFFFFLL) return kInfinite;
    return current - t;
  }
  if (t == 0) return current;
  LONGLONG deadline = t - options.bootSystemTime;
  return deadline < current ? current : deadline;
}

// Both maps are ordered by time first, so only their first entries have to be compared. kInfinite
// is -1 and would look like the earliest time, which is why it is tested by itself before the
// comparison.
LONGLONG MachineImpl::NextDeadlineLocked() const {
  LONGLONG next = kInfinite;
  if (!timers.empty()) next = timers.begin()->first.first;
  if (!timeouts.empty()) {
    LONGLONG t = timeouts.begin()->first.first;
    if (next == kInfinite || t < next) next = t;
  }
  return next;
}

// A mutex is available to its owner even while its state is zero or below, which is what allows
// recursive acquisition. Other objects depend on the state alone.
bool MachineImpl::SignaledFor(DISPATCHER_HEADER *h, _KTHREAD *t) const {
  if (h->Type == MutantObject) return h->SignalState > 0 || ((PKMUTANT)h)->OwnerThread == t;
  return h->SignalState > 0;
}

// Applies the side effect of a successful wait. Synchronization events and timers reset, a
// semaphore loses one count, and a mutex goes from 1 to 0 at the first acquisition and to -1 when
// its owner takes it again. Notification objects and threads stay signalled for later waiters.
// Call it only after SignaledFor has agreed, since it checks nothing itself.
void MachineImpl::ConsumeLocked(DISPATCHER_HEADER *h, _KTHREAD *t) {
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      __atomic_store_n(&h->SignalState, 0, __ATOMIC_RELAXED);  // read unlocked by KeReadState*
      break;
    case SemaphoreObject:
      h->SignalState--;
      break;
    case MutantObject: {
      PKMUTANT m = (PKMUTANT)h;
      if (m->OwnerThread != t) {
        // The order is noted before the mutex joins the owner's list, so the list holds just what
        // the thread had already. The report is only queued here, because mu is held. A recursive
        // acquisition adds no edge and no second list entry.
        if (Verifying()) NoteOrderOfWaitableLocked(t, m, "mutex", t->wait.caller);
        m->OwnerThread = t;
        InsertTailList(&t->OwnedMutants, &m->MutantListEntry);
      }
      m->Abandoned = FALSE;
      h->SignalState--;
      break;
    }
    default:
      break;
  }
}

static bool IsAbandoned(DISPATCHER_HEADER *h) {
  return h->Type == MutantObject && ((PKMUTANT)h)->Abandoned;
}

// Ends a wait that must be active: it unlinks each wait block and the time-out, so neither a later
// signal nor a deadline can end the same wait twice. The woken thread counts as runnable at once,
// before it really runs, which keeps the clock from moving on in between. On the deterministic
// schedule it only joins the ready list and waits for its turn.
void MachineImpl::SatisfyLocked(_KTHREAD *t, NTSTATUS result) {
  WaitState &w = t->wait;
  for (ULONG i = 0; i < w.count; ++i) RemoveEntryList(&w.blocks[i].WaitListEntry);
  if (w.deadline != kInfinite) timeouts.erase(w.deadlineKey);
  w.active = false;
  w.satisfied = true;
  w.result = result;
  if (t->kind != ThreadKind::External) {
    ++runnable;
    if (deterministic) {
      MakeReadyLocked(t);
      // Nobody holds the turn (everyone was blocked and an outside thread
      // or the real-time clock woke this one): it starts the round again.
      if (!baton) HandOffLocked();
      return;
    }
  }
  t->cv.notify_one();
}

// Walks the waiters in order of arrival until the object is used up. A semaphore at 2 with three
// waiters releases the first two and leaves the third, a synchronization event releases one, and a
// notification event releases them all because it is never consumed.
void MachineImpl::SignalLocked(DISPATCHER_HEADER *h) {
restart:
  for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
    if (h->SignalState <= 0) return;
    PKWAIT_BLOCK wb = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
    _KTHREAD *t = wb->Thread;
    WaitState &w = t->wait;
    if (w.type == WaitAny) {
      if (!SignaledFor(h, t)) continue;
      // The status carries the index of the object within the wait. A mutex that is second in the
      // list gives 1, or 0x81 when its owner ended without releasing it.
      NTSTATUS status = (IsAbandoned(h) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + wb->WaitKey;
      ConsumeLocked(h, t);
      SatisfyLocked(t, status);
      // SatisfyLocked has just taken this wait's blocks off their lists, so the current entry can
      // no longer be used to find the next one. The walk therefore starts again from the head.
      goto restart;
    }
    // A wait for all objects takes nothing until each of them is available to the thread. Only
    // then are they consumed together, so a partly satisfied wait never holds an object back from
    // others.
    bool all = true;
    for (ULONG i = 0; i < w.count && all; ++i)
      all = SignaledFor((DISPATCHER_HEADER *)w.blocks[i].Object, t);
    if (!all) continue;
    for (ULONG i = 0; i < w.count; ++i) ConsumeLocked((DISPATCHER_HEADER *)w.blocks[i].Object, t);
    SatisfyLocked(t, STATUS_SUCCESS);
    goto restart;
  }
}

NTSTATUS MachineImpl::WaitLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t, ULONG count,
                                 PVOID *objects, WAIT_TYPE type, LONGLONG deadline,
                                 PKWAIT_BLOCK blocks, const char *routine, const void *caller) {
  // Set before anything is consumed, because ConsumeLocked uses it as the place of acquisition
  // when it notes the lock order.
  t->wait.caller = caller;
  if (count > 0) {
    if (type == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        DISPATCHER_HEADER *h = (DISPATCHER_HEADER *)objects[i];
        if (SignaledFor(h, t)) {
          NTSTATUS status = (IsAbandoned(h) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + (NTSTATUS)i;
          ConsumeLocked(h, t);
          return status;
        }
      }
    } else {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i)
        all = SignaledFor((DISPATCHER_HEADER *)objects[i], t);
      if (all) {
        for (ULONG i = 0; i < count; ++i) ConsumeLocked((DISPATCHER_HEADER *)objects[i], t);
        return STATUS_SUCCESS;
      }
    }
  }
  // Comes after the attempt to take signalled objects, so a thread asked to end still gets what is
  // free now and leaves only where it would block. The main thread never ends this way.
  if (t->exitRequested && t != mainThread) throw ThreadExit{STATUS_SUCCESS};
  if (deadline != kInfinite && deadline <= CurrentTime()) return STATUS_TIMEOUT;
  // Only single-object waits are searched for a cycle, because a wait for several objects might be
  // ended by one outside the cycle. This runs before the wait is queued, so the search starts from
  // the object passed in and not from the thread's wait blocks.
  if (count == 1 && Verifying() && t->kind != ThreadKind::External) {
    bool mainInCycle = false;
    std::string cycle = WaitCycleLocked(t, objects[0], &mainInCycle);
    if (!cycle.empty()) {
      // Would never end: reported now, whatever timers are pending. One
      // wait of the cycle ends as if it had timed out so the test goes on:
      // the main thread's if it takes part (as for a deadlock of all),
      // else this one.
      lock.unlock();
      Report("deadlock", "threads wait for each other's locks: " + cycle, caller);
      lock.lock();
      if (!mainInCycle || t == mainThread) return STATUS_TIMEOUT;
      if (mainThread->wait.active) SatisfyLocked(mainThread, STATUS_TIMEOUT);
    }
  }

  WaitState &w = t->wait;
  w.type = type;
  w.count = count;
  // Without a caller's array the blocks built into the thread are used. They stay linked into the
  // objects' lists until SatisfyLocked removes them, so a caller's array must live as long as the
  // wait.
  w.blocks = blocks ? blocks : t->WaitBlock;
  w.deadline = deadline;
  w.routine = routine;
  w.caller = caller;
  w.satisfied = false;
  w.active = true;
  for (ULONG i = 0; i < count; ++i) {
    KWAIT_BLOCK &wb = w.blocks[i];
    wb.Thread = t;
    wb.Object = objects[i];
    wb.NextWaitBlock = (i + 1 < count) ? &w.blocks[i + 1] : &w.blocks[0];
    wb.WaitKey = (USHORT)i;
    wb.WaitType = (UCHAR)type;
    wb.BlockState = 0;
    InsertTailList(&((DISPATCHER_HEADER *)objects[i])->WaitListHead, &wb.WaitListEntry);
  }
  if (deadline != kInfinite) {
    // The sequence number keeps keys distinct and orders equal deadlines by registration. Two
    // waits until time 500 expire in the order they began.
    w.deadlineKey = DeadlineKey(deadline, ++deadlineSeq);
    timeouts[w.deadlineKey] = t;
    if (options.clock == ClockMode::RealTime) clockCv.notify_one();
  }
  BlockLocked(lock, t);
  // This status is set only by Shutdown. The exception unwinds the routine's frames back to
  // ThreadBody, so the waiting code never sees the private value.
  if (w.result == kExitWait) throw ThreadExit{STATUS_SUCCESS};
  return w.result;
}

NTSTATUS MachineImpl::Wait(ULONG count, PVOID *objects, WAIT_TYPE type, LONGLONG deadline,
                           PKWAIT_BLOCK blocks, const char *routine, const void *caller) {
  _KTHREAD *t = Current();
  NTSTATUS status;
  {
    std::unique_lock<std::mutex> lock(mu);
    status = WaitLocked(lock, t, count, objects, type, deadline, blocks, routine, caller);
  }
  // Waits that took a mutex may have queued lock order findings. They can be reported only here,
  // after mu has been released.
  FlushOrderReports();
  return status;
}

// A lone thread sleeping shows the path: runnable drops to 0, AllBlockedLocked moves the clock to
// its deadline and satisfies the wait, the thread becomes ready, HandOffLocked picks it again, and
// it carries on without any host wait. Outside threads are not counted and hold no turn, so they
// simply sleep on their condition variable.
void MachineImpl::BlockLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t) {
  if (t->kind != ThreadKind::External) {
    --runnable;
    // The turn stays with this thread while it moves the clock, so what the
    // clock wakes is all ready before the next pick.
    if (runnable == 0) AllBlockedLocked(lock);
    if (deterministic && baton == t) HandOffLocked();
    if (fibers) {
      t->suspendedAt = t->wait.caller;
      FiberAwaitLocked(lock, t);
      return;
    }
    if (deterministic) {
      while (deterministic && !(t->wait.satisfied && baton == t)) t->cv.wait(lock);
      // Shutdown can clear the deterministic flag while the thread sleeps. Turns no longer matter
      // then, but the wait must still have been satisfied before the thread may go on.
      if (!deterministic)
        while (!t->wait.satisfied) t->cv.wait(lock);
      return;
    }
  }
  while (!t->wait.satisfied) t->cv.wait(lock);
}

// Folds the value in byte by byte, lowest byte first, so the result depends on the order of the
// calls as well as on the values. Two runs with equal hashes can be taken to have made the same
// picks at the same simulated times.
void MachineImpl::HashLocked(uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    traceHash ^= (value >> (8 * i)) & 0xFF;
    traceHash *= 0x100000001B3ULL;
  }
}

// The flag keeps a thread from being listed twice, which would give it two chances in the seeded
// pick and leave a stale entry after its turn.
void MachineImpl::MakeReadyLocked(_KTHREAD *t) {
  if (t->inReady) return;
  t->inReady = true;
  ready.push_back(t);
  readyCount.store(ready.size(), std::memory_order_release);
}

// Draws no random number when only one thread is ready, so each draw stands for a real choice.
// With nobody ready the turn belongs to no one until SatisfyLocked starts the round again. Thread
// id and simulated time go into the trace hash at each hand-over, so changing how often this is
// called changes the hash.
void MachineImpl::HandOffLocked() {
  if (ready.empty()) {
    baton = nullptr;
    return;
  }
  size_t i = ready.size() == 1 ? 0 : (size_t)scheduleRandom.Below(ready.size());
  _KTHREAD *next = ready[i];
  ready.erase(ready.begin() + (ptrdiff_t)i);
  readyCount.store(ready.size(), std::memory_order_release);
  next->inReady = false;
  if (baton != next) ++switches;
  baton = next;
  HashLocked(next->id);
  HashLocked((uint64_t)now.load(std::memory_order_relaxed));
  if (!fibers)
    next->cv.notify_one();
  else if (hostWaiting)
    hostCv.notify_one();
}

void MachineImpl::AwaitTurnLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t) {
  if (fibers) {
    FiberAwaitLocked(lock, t);
    return;
  }
  while (deterministic && baton != t) t->cv.wait(lock);
}

#if TVQ7_FIBERS_BUILT
namespace bctx = boost::context::detail;

namespace {
// The transfer lives in this frame, so a pointer to it stays valid while FiberEntry copies it. The
// indirection lets the member function take a plain void pointer.
void FiberStart(bctx::transfer_t transfer) { MachineImpl::FiberEntry(&transfer); }

// Back on a fiber after a switch: the one that switched here keeps its
// context for its next turn.
void Resumed(bctx::transfer_t transfer, _KTHREAD *self) {
  // The data passed across a switch is the thread that gave up the host thread. Its context is
  // known only after the jump, so the side that was switched to has to store it.
  _KTHREAD *from = (_KTHREAD *)transfer.data;
  from->context = transfer.fctx;
#if defined(TVQ7_ASAN)
  const void *bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(self->fakeStack, &bottom, &size);
  if (!from->fiber && !from->stackBottom) {
    from->stackBottom = bottom;  // the host thread's own stack
    from->stackSize = size;
  }
#else
  (void)self;
#endif
  // An ended fiber is marked gone from the stack of its successor, the first moment at which its
  // own stack is surely no longer in use. ReapLocked waits for this mark before it unmaps the
  // stack.
  if (from->fiber && from->ended) from->fiberGone = true;
}
}  // namespace

// running and t_fiber change before the jump because the target reads them as soon as it resumes:
// Tls() must already give its own state, and a new fiber finds itself through running. The saved
// context is cleared since it is good for one jump only. The jump returns when some other thread
// switches back, perhaps not the one switched to, and Resumed then files that thread's context.
void MachineImpl::SwitchToLocked(_KTHREAD *from, _KTHREAD *to) {
  running = to;
  t_fiber = to->fiber ? &to->fls : nullptr;
  void *target = to->context;
  to->context = nullptr;
#if defined(TVQ7_ASAN)
  // An ended fiber never comes back: its fake frames go.
  __sanitizer_start_switch_fiber(from->ended ? nullptr : &from->fakeStack, to->stackBottom,
                                 to->stackSize);
#endif
  bctx::transfer_t back = bctx::jump_fcontext(target, from);
  Resumed(back, from);
}

// First code on a new fiber's stack. It learns the machine from the thread that switched here and
// its own identity from running, and stores the other's context before anything else. mu is held
// on entry and is adopted by ThreadBody.
void MachineImpl::FiberEntry(void *transfer) {
  bctx::transfer_t first = *(bctx::transfer_t *)transfer;
  _KTHREAD *from = (_KTHREAD *)first.data;
  MachineImpl *impl = from->machine;
  _KTHREAD *self = impl->running;
  Resumed(first, self);
  // Called in place: nothing on this stack is destroyed after its last switch.
  self->fiberBody();  // ends with the thread's last switch
  fprintf(stderr, "tvq7sim: fiber '%s' came back after its end\n", self->name.c_str());
  abort();
}
#else
// These stand in where fibers are not built. The machine's fibers flag is false in such a build,
// so reaching them means the scheduler's state is broken.
void MachineImpl::SwitchToLocked(_KTHREAD *, _KTHREAD *) { abort(); }
void MachineImpl::FiberEntry(void *) { abort(); }
#endif

// Returns only when t has the turn. mu stays locked across a switch of stacks and is released by
// whichever fiber runs next; that is allowed because they all run on one host thread, the owner of
// the mutex. After each switch back the turn is checked again, since the thread may have been
// resumed from another place.
void MachineImpl::FiberAwaitLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t) {
  while (baton != t) {
    if (!baton) {
      // Nobody may run: an outside thread or the real-time clock wakes one.
      hostWaiting = true;
      hostCv.wait(lock);
      hostWaiting = false;
      continue;
    }
    SwitchToLocked(t, baton);
  }
}

// One in kSwitchOdds switch points hands the turn to another ready thread.
constexpr uint64_t kSwitchOdds = 4;

// Host code outside the machine and threads of an earlier machine pass through untouched. The
// random draw decides whether an ordinary switch point changes threads: one in four on average,
// and only when somebody else is ready. A forced call skips the draw, which spinning threads need
// to be sure of progress.
void MachineImpl::Yield(bool forced) {
  ThreadLocal &tl = Tls();
  _KTHREAD *t = tl.self;
  if (!t || tl.generation != generation || t->kind == ThreadKind::External) return;
  if (fibers && baton == t) {
    // Only the fiber with the turn draws, and others change the turn only
    // while nobody has it: most switch points need no lock.
    if (readyCount.load(std::memory_order_acquire) == 0) {
      if (forced) sched_yield();
      return;
    }
    if (!forced && scheduleRandom.Below(kSwitchOdds) != 0) return;
    // Without this the second test under the lock would draw again, making a switch one in sixteen
    // and shifting the random sequence.
    forced = true;  // drawn already
  }
  // While this is above zero the mutex hook takes contended mutexes in the ordinary way. Otherwise
  // a lock taken inside the scheduler could call Yield again from within itself.
  tl.inScheduler++;
  bool handed = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (deterministic && baton == t && !ready.empty() &&
        (forced || scheduleRandom.Below(kSwitchOdds) == 0)) {
      // The order matters: the pick is made before this thread joins the ready list, so it cannot
      // pick itself and another thread surely runs.
      HandOffLocked();
      MakeReadyLocked(t);
      AwaitTurnLocked(lock, t);
      handed = true;
    }
  }
  tl.inScheduler--;
  // Nobody else of the machine may run: the one in the way is outside it.
  if (forced && !handed) sched_yield();
}

void MachineImpl::PinCurrentThread() {
  if (!pinned) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(pinCpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Moves simulated time straight to the next deadline, which is why idle periods cost no wall-clock
// time. It repeats because an expired timer may wake nobody, for instance when nothing waits for
// it and it has no DPC. It stops once somebody is runnable. With no deadline left at all, nothing
// inside the machine can ever wake a thread, and that is handled as a deadlock.
void MachineImpl::AllBlockedLocked(std::unique_lock<std::mutex> &lock) {
  while (runnable == 0) {
    LONGLONG next = NextDeadlineLocked();
    if (next == kInfinite) {
      DeadlockLocked(lock);
      return;
    }
    if (options.clock == ClockMode::RealTime) return;  // the clock thread expires it
    // The clock only moves forward. A deadline that already lies in the past is expired at the
    // present time.
    if (next > now.load(std::memory_order_relaxed)) now.store(next, std::memory_order_release);
    ExpireLocked(next);
  }
}

void MachineImpl::ExpireLocked(LONGLONG time) {
  // Timers go before time-outs, so a wait for a timer whose own time-out falls on the same instant
  // succeeds instead of timing out. Each timer is taken out of the map before it is signalled, and
  // the first entry is read afresh each round because a periodic timer puts itself back.
  while (!timers.empty() && timers.begin()->first.first <= time) {
    auto it = timers.begin();
    PKTIMER timer = it->second;
    LONGLONG due = it->first.first;
    timers.erase(it);
    timer->Header.Inserted = FALSE;
    timer->Header.SignalState = 1;
    SignalLocked(&timer->Header);
    (void)due;
    // The next period counts from the nominal due time and not from the moment of firing, so tick
    // rounding and lateness do not add up over many periods. SignalLocked only marks threads as
    // ready while mu is held, so the stored value cannot have been changed by a woken thread.
    LONGLONG nominal = (LONGLONG)(ULONG_PTR)timer->TimerListEntry.Blink;
    if (timer->Period) InsertTimerLocked(timer, nominal + (LONGLONG)timer->Period * kMillisecond);
    if (timer->Dpc) {
      // The DPC gets the system time split into its low and high 32 bits. A time of 0x500000002
      // arrives as the arguments 2 and 5.
      LONGLONG system = options.bootSystemTime + time;
      InsertDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)(ULONG)system,
                      (PVOID)(ULONG_PTR)(ULONG)(system >> 32), timer->Processor);
    }
  }
  while (!timeouts.empty() && timeouts.begin()->first.first <= time)
    SatisfyLocked(timeouts.begin()->second, STATUS_TIMEOUT);
}

// Rounds up to a multiple of the tick. With a tick of 10, time 21 becomes (21 + 9) / 10 * 10 = 30,
// while 20 stays 20. Zero and negative times, and machines without clock ticks, keep the time
// unchanged.
LONGLONG MachineImpl::TickAfter(LONGLONG time) const {
  LONGLONG tick = resolution.load(std::memory_order_relaxed);
  if (!options.clockTicks || tick <= 1 || time <= 0) return time;
  return (time + tick - 1) / tick * tick;
}

// A timer that is already due fires now, without rounding or lateness. Otherwise the result is the
// tick plus 0 to timerLateness inclusive, which is why 1 is added for Below. Each such timer uses
// up one draw from timerRandom, so the order in which timers are set affects later fire times.
LONGLONG MachineImpl::FireTimeLocked(LONGLONG due) {
  LONGLONG current = CurrentTime();
  if (!options.clockTicks || due <= current) return due < current ? current : due;
  return TickAfter(due) + (LONGLONG)timerRandom.Below((uint64_t)options.timerLateness + 1);
}

// The timer must not be in the map already, because it would be entered under a second key and the
// first would be lost. The map key is kept in the timer itself: the fire time in DueTime and the
// sequence number in TimerListEntry.Flink, with the nominal due time in Blink. Those list fields
// are not real links and must never be walked as a list.
void MachineImpl::InsertTimerLocked(PKTIMER timer, LONGLONG due) {
  LONGLONG fire = FireTimeLocked(due);
  DeadlineKey key(fire, ++deadlineSeq);
  timer->DueTime.QuadPart = (ULONGLONG)fire;
  timer->TimerListEntry.Flink = (PLIST_ENTRY)(ULONG_PTR)key.second;
  timer->TimerListEntry.Blink = (PLIST_ENTRY)(ULONG_PTR)due;
  timer->Header.Inserted = TRUE;
  timers[key] = timer;
  if (options.clock == ClockMode::RealTime) clockCv.notify_one();
}

// Rebuilds the map key from the fields InsertTimerLocked filled in, so DueTime and TimerListEntry
// must not change while the timer is set. Returns whether the timer was set, and a timer that has
// expired or was cancelled before gives false.
bool MachineImpl::RemoveTimerLocked(PKTIMER timer) {
  if (!timer->Header.Inserted) return false;
  DeadlineKey key((LONGLONG)timer->DueTime.QuadPart, (uint64_t)(ULONG_PTR)timer->TimerListEntry.Flink);
  auto it = timers.find(key);
  if (it != timers.end() && it->second == timer) timers.erase(it);
  timer->Header.Inserted = FALSE;
  return true;
}

// Serves real-time mode, where the clock runs by itself. It sleeps until the earliest deadline, or
// without limit when there is none, and is notified when a timer or time-out is added, since the
// new one may be earlier. Deadlines are in 100-nanosecond units, hence the factor.
void MachineImpl::ClockThreadMain() {
  std::unique_lock<std::mutex> lock(mu);
  while (!shuttingDown) {
    ExpireLocked(CurrentTime());
    LONGLONG next = NextDeadlineLocked();
    if (next == kInfinite) {
      clockCv.wait(lock);
    } else {
      clockCv.wait_until(lock, wallStart + std::chrono::nanoseconds(next * 100));
    }
  }
}

static const char *ObjectKind(DISPATCHER_HEADER *h) {
  switch (h->Type) {
    case EventNotificationObject: return "notification event";
    case EventSynchronizationObject: return "synchronization event";
    case MutantObject: return "mutex";
    case SemaphoreObject: return "semaphore";
    case ThreadObject: return "thread";
    case TimerNotificationObject: return "notification timer";
    case TimerSynchronizationObject: return "synchronization timer";
    default: return "object";
  }
}

// Reads the wait blocks and owners of another thread, so mu must be held. A thread without an
// active wait is called running even if it is only ready and has not had its turn.
std::string MachineImpl::DescribeWaitLocked(_KTHREAD *t) const {
  const WaitState &w = t->wait;
  if (!w.active) return "running";
  std::string s = w.routine;
  if (w.count) {
    s += w.count > 1 ? (w.type == WaitAll ? " for all of " : " for any of ") : " for ";
    for (ULONG i = 0; i < w.count; ++i) {
      DISPATCHER_HEADER *h = (DISPATCHER_HEADER *)w.blocks[i].Object;
      if (i) s += ", ";
      s += ObjectKind(h);
      if (h->Type == ThreadObject)
        s += " '" + ((_KTHREAD *)h)->name + "'";
      else
        s += " " + Hex(h);
      if (h->Type == MutantObject && ((PKMUTANT)h)->OwnerThread)
        s += " (owned by '" + ((PKMUTANT)h)->OwnerThread->name + "')";
    }
  }
  s += w.deadline == kInfinite ? ", no time-out" : Format(", until %lld", (long long)w.deadline);
  if (w.caller) s += ", called from " + SiteOf(w.caller);
  return s;
}

// Who a wait for a mutex or a resource waits on: the mutex's owner; the
// resource's exclusive owner, and for an exclusive wait its sharers too.
static size_t WaitOwners(_KTHREAD *t, const WaitState &w, PVOID object, _KTHREAD **owners,
                         size_t max, std::string *what) {
  // The number of owners never exceeds max. The thread itself is left out: owning the mutex it
  // asks for is a recursive acquisition, and a cycle needs at least one other thread.
  size_t n = 0;
  if (w.resource) {
    PERESOURCE r = w.resource;
    *what = Format("resource %s (%s)", Hex(r).c_str(), w.exclusive ? "exclusive" : "shared");
    if (r->ExclusiveOwner && r->ExclusiveOwner != t && n < max) owners[n++] = r->ExclusiveOwner;
    if (w.exclusive)
      for (int i = 0; i < TVQ7_RESOURCE_SHARERS && n < max; ++i)
        if (r->ShareCounts[i] && r->Sharers[i] && r->Sharers[i] != t) owners[n++] = r->Sharers[i];
    return n;
  }
  DISPATCHER_HEADER *h = (DISPATCHER_HEADER *)object;
  if (!h || h->Type != MutantObject) return 0;
  *what = "mutex " + Hex(h);
  _KTHREAD *owner = ((PKMUTANT)h)->OwnerThread;
  if (owner && owner != t && n < max) owners[n++] = owner;
  return n;
}

// Depth-first through the waits: a path of lock waits from cur back to start.
bool MachineImpl::WaitCyclePathLocked(_KTHREAD *start, _KTHREAD *cur, const WaitState &w,
                                      PVOID object, int depth, std::string *path,
                                      bool *mainInCycle) const {
  // Bounds the search, since a cycle that does not include start would otherwise be followed for
  // ever.
  if (depth > 16) return false;
  _KTHREAD *owners[TVQ7_RESOURCE_SHARERS + 1];
  std::string what;
  size_t n = WaitOwners(cur, w, object, owners, sizeof owners / sizeof owners[0], &what);
  for (size_t i = 0; i < n; ++i) {
    _KTHREAD *owner = owners[i];
    // Each level contributes one step and the caller puts its own in front. If A waits for a mutex
    // of B, and B for one of A, the result reads "'A' waits for ... (owned by 'B'); 'B' waits for
    // ... (owned by 'A')".
    std::string step = Format("'%s' waits for %s (owned by '%s')", cur->name.c_str(), what.c_str(),
                              owner->name.c_str());
    if (owner == start) {
      *path = step;
      return true;
    }
    const WaitState &next = owner->wait;
    // Only an owner blocked on a single object carries the chain further. One that is running may
    // still release the lock, and one waiting for several objects might be woken by another of
    // them.
    if (!next.active || next.count != 1) continue;
    std::string rest;
    if (WaitCyclePathLocked(start, owner, next, next.blocks[0].Object, depth + 1, &rest, mainInCycle)) {
      if (owner == mainThread) *mainInCycle = true;
      *path = step + "; " + rest;
      return true;
    }
  }
  return false;
}

std::string MachineImpl::WaitCycleLocked(_KTHREAD *t, PVOID object, bool *mainInCycle) const {
  *mainInCycle = t == mainThread;
  std::string path;
  if (!WaitCyclePathLocked(t, t, t->wait, object, 0, &path, mainInCycle)) return std::string();
  return path;
}

// With orderMu held; the finding's text, or "" when the order is fine.
std::string MachineImpl::OrderFindingLocked(const void *held, const void *taken, const char *kind,
                                            const void *caller) {
  // Locks are nodes and "taken while holding" is a directed edge. Taking B under A adds A to B;
  // taking A under B later adds B to A, and the path from A to B found then is the inversion. An
  // edge seen before returns early, so the search runs only for new pairs. The new edge is kept
  // even when it closes a cycle.
  if (held == taken) return std::string();
  auto &edges = order[held];
  if (edges.count(taken)) return std::string();
  edges[taken] = OrderEdge{caller};
  if (!OrderPathLocked(taken, held, 0)) return std::string();
  // The pair is put in a fixed order by address, so an inversion between two locks is reported
  // once, whichever side is met first.
  auto key = held < taken ? std::make_pair(held, taken) : std::make_pair(taken, held);
  if (!inversionsReported.insert(key).second) return std::string();
  // A place can be given only if the opposite order was a direct edge. With A to B and B to C
  // known, taking A under C is an inversion by way of B, and the message then says the order went
  // through other locks.
  const void *otherCaller = nullptr;
  auto back = order.find(taken);
  if (back != order.end() && back->second.count(held)) otherCaller = back->second[held].caller;
  return Format("%s %s taken while holding %s; the opposite order was taken before%s%s", kind,
                Hex(taken).c_str(), Hex(held).c_str(), otherCaller ? " at " : "",
                otherCaller ? SiteOf(otherCaller).c_str() : " (through other locks)");
}

// Builds the message under orderMu but reports after releasing it, so a violation handler that
// takes locks cannot run into a lock held here.
void MachineImpl::NoteOrder(const void *held, const void *taken, const char *kind,
                            const void *caller) {
  std::string message;
  {
    std::lock_guard<std::mutex> lock(orderMu);
    message = OrderFindingLocked(held, taken, kind, caller);
  }
  if (!message.empty()) Report("lock order inversion", message, caller);
}

// For callers that hold mu, where running a violation handler could try to take mu again. The
// locks are nested as mu, then orderMu, and code holding orderMu must not take mu.
void MachineImpl::NoteOrderLocked(const void *held, const void *taken, const char *kind,
                                  const void *caller) {
  std::lock_guard<std::mutex> lock(orderMu);
  std::string message = OrderFindingLocked(held, taken, kind, caller);
  if (!message.empty()) orderReports.emplace_back(message, caller);
}

void MachineImpl::NoteOrderOfWaitableLocked(_KTHREAD *t, const void *taken, const char *kind,
                                            const void *caller) {
  for (PLIST_ENTRY e = t->OwnedMutants.Flink; e != &t->OwnedMutants; e = e->Flink)
    NoteOrderLocked(CONTAINING_RECORD(e, KMUTANT, MutantListEntry), taken, kind, caller);
  for (PERESOURCE r : t->resources) NoteOrderLocked(r, taken, kind, caller);
}

// Swaps the queue out under the lock and reports from the local copy, so findings added meanwhile
// are kept for the next flush. Call it with neither mu nor orderMu held.
void MachineImpl::FlushOrderReports() {
  std::vector<std::pair<std::string, const void *>> reports;
  {
    std::lock_guard<std::mutex> lock(orderMu);
    if (orderReports.empty()) return;
    reports.swap(orderReports);
  }
  for (auto &r : reports) Report("lock order inversion", r.first, r.second);
}

// Depth-first search without a record of visited nodes; the depth bound is what ends it when the
// graph has cycles, which it can since inverted edges are kept. An inversion through a longer
// chain than the bound goes unnoticed.
bool MachineImpl::OrderPathLocked(const void *from, const void *to, int depth) {
  if (from == to) return true;
  if (depth > 32) return false;
  auto it = order.find(from);
  if (it == order.end()) return false;
  for (auto &edge : it->second)
    if (OrderPathLocked(edge.first, to, depth + 1)) return true;
  return false;
}

// Drops the nodes and edges for locks inside a memory range, end excluded. Without this a new lock
// at a reused address would inherit the order of the old one and cause false inversions.
void MachineImpl::ForgetLocksIn(const char *begin, const char *end) {
  auto inside = [&](const void *p) { return (const char *)p >= begin && (const char *)p < end; };
  std::lock_guard<std::mutex> lock(orderMu);
  for (auto it = order.begin(); it != order.end();) {
    if (inside(it->first)) {
      it = order.erase(it);
      continue;
    }
    for (auto e = it->second.begin(); e != it->second.end();)
      e = inside(e->first) ? it->second.erase(e) : std::next(e);
    ++it;
  }
}

// Service threads appear in the report but are never victims, because idle DPC processors and
// workers wait without a time-out as their normal state. The lock is released for the report, so
// afterwards both the runnable count and each victim's wait are checked again. The victims see
// STATUS_TIMEOUT even though their wait had no time-out.
void MachineImpl::DeadlockLocked(std::unique_lock<std::mutex> &lock) {
  std::string report = "every thread is blocked and no timer or time-out is pending:";
  std::vector<_KTHREAD *> victims;
  const void *caller = nullptr;
  for (auto &owned : threads) {
    _KTHREAD *t = owned.get();
    if (t->ended || t->kind == ThreadKind::External) continue;
    report += "\n  '" + t->name + "': " + DescribeWaitLocked(t);
    if (t->wait.active && t->kind != ThreadKind::Service) victims.push_back(t);
  }
  // Let the test go on: end the main thread's wait, or else every blocked
  // thread's, as if it had timed out. Reported first, while all still wait.
  if (mainThread->wait.active) victims.assign(1, mainThread);
  if (!victims.empty()) caller = victims.front()->wait.caller;
  lock.unlock();
  Report("deadlock", report, caller);
  lock.lock();
  if (runnable != 0) return;  // something outside the machine stepped in
  for (_KTHREAD *t : victims)
    if (t->wait.active) SatisfyLocked(t, STATUS_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
_KTHREAD *MachineImpl::NewThreadLocked(ThreadKind kind, std::string name) {
  ReapLocked();
  auto owned = std::make_unique<_KTHREAD>();
  _KTHREAD *t = owned.get();
  InitHeader(&t->Header, ThreadObject, 0);
  InitializeListHead(&t->OwnedMutants);
  t->machine = this;
  t->kind = kind;
  t->id = nextThreadId++;
  t->name = std::move(name);
  // Threads run on the processors after the first, which takes timer DPCs.
  ULONG n = (ULONG)options.processors;
  // With four processors, thread id 5 goes to 1 + 5 % 3 = 3, and the result is never 0. With a
  // single processor all threads share number 0.
  t->processor = n > 1 ? 1 + (ULONG)(t->id % (n - 1)) : 0;
  threads.push_back(std::move(owned));
  if (kind != ThreadKind::External) {
    ++runnable;
    if (deterministic && kind != ThreadKind::Main) MakeReadyLocked(t);
  }
  {
    std::lock_guard<std::mutex> olock(objectMu);
    ObjectRecord &rec = objects[(PVOID)t];
    rec.type = *PsThreadType;
    rec.refs = 1;
  }
  return t;
}

// Gives back the stacks of ended threads, while the _KTHREAD objects stay in the list so that
// pointers and handles to them still lead somewhere. A host thread is not joined by itself, and a
// fiber's stack is freed only after another one has taken over.
void MachineImpl::ReapLocked() {
  for (auto &owned : threads) {
    _KTHREAD *t = owned.get();
    if (t->ended && !t->reaped && t->os.joinable() && !t->os.IsCurrent()) {
      t->os.join();
      t->reaped = true;
    }
    if (t->fiber && t->fiberGone && !t->reaped) {
#if defined(TVQ7_ASAN)
      // Its frames' poison would greet the next stack mapped there.
      if (t->stack.Bottom()) ASAN_UNPOISON_MEMORY_REGION(t->stack.Bottom(), t->stack.Size());
#endif
      t->stack.Free();
      t->reaped = true;
    }
  }
}

// Stack of a simulated thread: a few kernel stacks (24 KB each) and room
// for the stand-in's own frames (verifier reports, trace formatting).
// Sanitizer builds need far more and keep the host's default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 0;
#else
constexpr size_t kThreadStack = 128 * 1024;
#endif
// An overrun is noticed only if it touches this region. A frame larger than the region could step
// over it without a fault.
constexpr size_t kGuard = 64 * 1024;
// A fiber's: the same in the default build; sanitizer builds' frames are
// many times larger.
#if defined(TVQ7_ASAN)
constexpr size_t kFiberStack = 4 * 1024 * 1024;
#else
constexpr size_t kFiberStack = 128 * 1024;
#endif

size_t MachineImpl::ThreadStackSize() const { return kThreadStack; }

// Guard regions of live simulated threads, looked up by the fault handler.
struct GuardSlot {
  // A low of 0 means the slot is free, and 1 means it is claimed but not filled in yet. The
  // handler accepts an address only between low and high, and high is still 0 in a claimed slot,
  // so a half-filled slot matches nothing.
  std::atomic<uintptr_t> low{0}, high{0};
  char name[64];
};
namespace {
GuardSlot g_guards[512];
struct sigaction g_previousSegv;
std::atomic<bool> g_segvInstalled{false};

// Uses only strlen and write, because stdio and allocation are not allowed in a signal handler. It
// repeats after a short write and gives up silently on an error.
void WriteAll(const char *s) {
  size_t n = strlen(s);
  while (n) {
    ssize_t w = write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

// Tells a stack overflow from other faults by looking the address up in the guard slots, without
// any lock, since the faulting thread may hold some. A fault that belongs to no guard region goes
// on to the handler installed earlier.
void OnSegv(int signal, siginfo_t *info, void *context) {
  uintptr_t address = (uintptr_t)info->si_addr;
  for (GuardSlot &g : g_guards) {
    uintptr_t low = g.low.load(std::memory_order_acquire);
    if (low && address >= low && address < g.high.load(std::memory_order_acquire)) {
      WriteAll("tvq7sim: verifier: stack overflow: simulated thread '");
      WriteAll(g.name);
      WriteAll("' ran past its kernel-sized stack (a routine's locals are too large)\n");
      abort();
    }
  }
  // Not ours: as the handler before would have.
  if (g_previousSegv.sa_flags & SA_SIGINFO) {
    if (g_previousSegv.sa_sigaction) g_previousSegv.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previousSegv.sa_handler == SIG_IGN) return;
  if (g_previousSegv.sa_handler != SIG_DFL) {
    g_previousSegv.sa_handler(signal);
    return;
  }
  ::signal(SIGSEGV, SIG_DFL);  // the fault repeats and ends the process
}

// The first caller installs the handler and later ones return at once. SA_ONSTACK is essential: on
// an overflow the normal stack has no room for the handler's frame, so each thread with a guarded
// stack needs an alternate signal stack as well.
void InstallSegvHandler() {
  bool expected = false;
  if (!g_segvInstalled.compare_exchange_strong(expected, true)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_previousSegv);
}
}  // namespace

// Claims a slot by swapping 0 for 1, fills in name and high, and stores the real low last to make
// the slot visible to the handler. With all 512 slots in use it returns null; the guard pages
// still stop an overflow, but the report no longer names the thread.
GuardSlot *ClaimGuardSlot(uintptr_t low, uintptr_t high, const std::string &name) {
  for (GuardSlot &g : g_guards) {
    uintptr_t zero = 0;
    if (g.low.load() == 0 && g.low.compare_exchange_strong(zero, 1)) {
      snprintf(g.name, sizeof g.name, "%s", name.c_str());
      g.high.store(high, std::memory_order_release);
      g.low.store(low, std::memory_order_release);
      return &g;
    }
  }
  return nullptr;
}

// Clears high first, so the range is empty before low marks the slot as free for the next claim.
void ReleaseGuardSlot(GuardSlot *slot) {
  if (!slot) return;
  slot->high.store(0, std::memory_order_release);
  slot->low.store(0, std::memory_order_release);
}

// The mapping is laid out as guard, then stack, because stacks grow downward into the guard. A 128
// KB stack maps 192 KB, with the usable part beginning 64 KB in. Free the old stack before
// allocating again, as the pointers are overwritten.
bool GuardedStack::Allocate(size_t size, const std::string &name) {
  InstallSegvHandler();
  mapSize_ = size + kGuard;
  map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    return false;
  }
  mprotect(map_, kGuard, PROT_NONE);
  base_ = (char *)map_ + kGuard;
  size_ = size;
  slot_ = ClaimGuardSlot((uintptr_t)map_, (uintptr_t)base_, name);
  return true;
}

// Must not run on the stack it unmaps. The slot is released before the memory, so a later fault in
// a reused address range is not blamed on this thread. Calling it twice, or without a stack, does
// nothing.
void GuardedStack::Free() {
  if (!map_) return;
  ReleaseGuardSlot(slot_);
  slot_ = nullptr;
  munmap(map_, mapSize_);
  map_ = nullptr;
  base_ = nullptr;
  size_ = 0;
}

HostThread::~HostThread() {
  if (joinable()) join();
}

// The new thread gets a pointer to this object, which therefore has to stay in place and outlive
// it. If the mapping fails the host's default stack is used and the thread runs without a named
// guard region. Failing to create the thread ends the process, because the machine already counts
// it as runnable.
void HostThread::Start(std::function<void()> body, size_t stack, const std::string &name) {
  body_ = std::move(body);
  name_ = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack) {
    InstallSegvHandler();
    guard_ = kGuard;
    mapSize_ = stack + guard_;
    map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
    } else {
      mprotect(map_, guard_, PROT_NONE);
      pthread_attr_setstack(&attr, (char *)map_ + guard_, stack);
    }
  }
  started_ = pthread_create(&thread_, &attr, Entry, this) == 0;
  pthread_attr_destroy(&attr);
  if (!started_) {
    fprintf(stderr, "tvq7sim: cannot start a host thread for '%s'\n", name.c_str());
    abort();
  }
}

// An alternate signal stack belongs to one thread, so each guarded host thread sets up its own and
// disables it before freeing the memory. The body is destroyed before that, so an overflow in the
// destructors of what it captured is still reported.
void *HostThread::Entry(void *self) {
  HostThread *h = (HostThread *)self;
  GuardSlot *slot = nullptr;
  stack_t alt;
  alt.ss_sp = nullptr;
  if (h->map_) {
    slot = ClaimGuardSlot((uintptr_t)h->map_, (uintptr_t)h->map_ + h->guard_, h->name_);
    // The fault handler needs a stack of its own.
    alt.ss_size = 64 * 1024;
    alt.ss_sp = malloc(alt.ss_size);
    alt.ss_flags = 0;
    if (alt.ss_sp) sigaltstack(&alt, nullptr);
  }
  h->body_();
  h->body_ = nullptr;
  if (alt.ss_sp) {
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(alt.ss_sp);
  }
  ReleaseGuardSlot(slot);
  return nullptr;
}

// The stack is unmapped only after pthread_join, since the thread runs on it to its very end. A
// second call, or one on a thread that was never started, returns at once.
void HostThread::join() {
  if (!joinable()) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
  if (map_) munmap(map_, mapSize_);
  map_ = nullptr;
}

bool HostThread::IsCurrent() const { return started_ && pthread_equal(thread_, pthread_self()); }

void MachineImpl::LaunchThread(_KTHREAD *t, std::function<void()> body) {
#if TVQ7_FIBERS_BUILT
  if (fibers) {
    // Runs at its first turn.
    if (!t->stack.Allocate(kFiberStack, t->name)) {
      fprintf(stderr, "tvq7sim: no stack for '%s'\n", t->name.c_str());
      abort();
    }
    t->fiber = true;
    t->stackBottom = t->stack.Bottom();
    t->stackSize = t->stack.Size();
    t->fiberBody = [this, t, body = std::move(body)]() mutable { ThreadBody(t, std::move(body)); };
    // The context is given the top of the stack because it grows downward. Nothing runs yet: the
    // thread is already on the ready list, and FiberStart is entered at the first switch to it.
    t->context = bctx::make_fcontext(t->stack.Top(), t->stack.Size(), FiberStart);
    return;
  }
#endif
  // Called with mu held: the new thread takes mu before it runs, so t->os is
  // assigned first.
  t->os.Start([this, t, body = std::move(body)]() mutable { ThreadBody(t, std::move(body)); },
              ThreadStackSize(), t->name);
}

// Frame for the whole life of a simulated thread: it sets up the thread-local state, waits for the
// first turn, runs the body, checks what was left behind, and ends the thread.
// PsTerminateSystemThread and shutdown both arrive here as ThreadExit. An exit asked for before
// the first turn skips the body.
void MachineImpl::ThreadBody(_KTHREAD *t, std::function<void()> body) {
  ThreadLocal &tl = Tls();
  tl.generation = generation;
  tl.self = t;
  tl.irql = PASSIVE_LEVEL;
  tl.heldCount = 0;
  PinCurrentThread();
  bool exitRequested;
  {
    // A fiber starts on its turn, with the dispatcher lock its switch passed on.
    std::unique_lock<std::mutex> lock = t->fiber ? std::unique_lock<std::mutex>(mu, std::adopt_lock)
                                                 : std::unique_lock<std::mutex>(mu);
    AwaitTurnLocked(lock, t);
    exitRequested = t->exitRequested;
  }
  try {
    if (!exitRequested) body();
  } catch (const ThreadExit &e) {
    t->exitStatus = e.status;
  }
  // Destroys what the body captured while the thread still counts as running and has the turn, so
  // the destructors may use the platform. On a fiber it must happen here, because the last switch
  // never returns to unwind this frame.
  body = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    exitRequested = t->exitRequested;
  }
  // Threads ended by shutdown are not checked, since they were cut off in the middle of a wait and
  // may rightly have been holding something.
  if (t->kind != ThreadKind::Service && !exitRequested) {
    if (tl.irql != PASSIVE_LEVEL)
      Report("thread ended at raised IRQL",
             "thread '" + t->name + "' ended at " + IrqlName(tl.irql), nullptr);
    if (tl.heldCount)
      Report("thread ended holding a spin lock",
             Format("thread '%s' ended holding %zu spin lock(s)", t->name.c_str(), tl.heldCount),
             nullptr);
  }
  tl.irql = PASSIVE_LEVEL;
  tl.heldCount = 0;
  std::unique_lock<std::mutex> lock(mu);
  if (!IsListEmpty(&t->OwnedMutants) && !t->exitRequested) {
    // Reported while the thread still counts as running, before waiters see
    // the mutex abandoned.
    lock.unlock();
    Report("thread ended owning a mutex", "thread '" + t->name + "' ended while it owned a mutex",
           nullptr);
    lock.lock();
  }
  // On a fiber the lock object is never destroyed: mu passes to the next fiber, and this frame
  // disappears with the stack. On a host thread the lock is released when the function returns.
  EndThreadLocked(lock, t);
  if (t->fiber) FiberAwaitLocked(lock, t);  // its last switch: never comes back
}

// Gives up owned mutexes first and then signals the thread object, so a thread that waits for the
// end also finds the mutexes released. An abandoned mutex becomes free at once however often it
// was taken: a state of -2 after three acquisitions goes straight to 1.
void MachineImpl::EndThreadLocked(std::unique_lock<std::mutex> &lock, _KTHREAD *t) {
  while (!IsListEmpty(&t->OwnedMutants)) {
    PKMUTANT m = CONTAINING_RECORD(RemoveHeadList(&t->OwnedMutants), KMUTANT, MutantListEntry);
    m->OwnerThread = nullptr;
    m->Abandoned = TRUE;
    m->Header.SignalState = 1;
    SignalLocked(&m->Header);
  }
  if (t->kind == ThreadKind::System || t->kind == ThreadKind::StandIn) {
    // The reference a running thread holds on itself goes before anyone
    // sees it ended.
    std::lock_guard<std::mutex> olock(objectMu);
    auto it = objects.find((PVOID)t);
    if (it != objects.end() && it->second.refs > 0) it->second.refs--;
  }
  // Waiters are satisfied before runnable is lowered. If one of them wakes, the count never
  // reaches zero here and simulated time does not move on before it has run.
  t->ended = true;
  t->Header.SignalState = 1;
  SignalLocked(&t->Header);
  --runnable;
  if (runnable == 0 && !shuttingDown) AllBlockedLocked(lock);
  if (deterministic && baton == t) HandOffLocked();
}

// Returns the calling thread's object, registering an unknown host thread as an outside one. The
// generation test makes a thread that outlived an earlier machine register anew instead of using a
// stale pointer. Registration takes mu, so an unregistered thread must not call this while holding
// it.
_KTHREAD *MachineImpl::Current() {
  ThreadLocal &tl = Tls();
  if (tl.generation == generation && tl.self) return tl.self;
  std::lock_guard<std::mutex> lock(mu);
  _KTHREAD *t = NewThreadLocked(ThreadKind::External, "outside thread");
  tl.generation = generation;
  tl.self = t;
  tl.irql = PASSIVE_LEVEL;
  tl.heldCount = 0;
  return t;
}

// ---------------------------------------------------------------------------
// Verifier and trace
// ---------------------------------------------------------------------------
void MachineImpl::Report(const std::string &check, const std::string &message, const void *caller) {
  Violation v;
  v.check = check;
  v.message = message;
  v.caller = caller;
  v.module = ModuleOf(caller);
  v.site = SiteOf(caller);
  ViolationHandler h;
  {
    std::lock_guard<std::mutex> lock(violationMu);
    violations.push_back(v);
    h = handler;
  }
  if (h)
    h(v);
  else
    fprintf(stderr, "%s\n", v.Describe().c_str());
}

void Violate(const char *check, const std::string &message, const void *caller) {
  MachineImpl *impl = CurrentImpl();
  if (impl) {
    if (impl->Verifying()) impl->Report(check, message, caller);
    return;
  }
  fprintf(stderr, "verifier: %s: %s (no machine)\n", check, message.c_str());
}

// Keeps the newest traceCapacity records. With a capacity of 3, the fourth record pushes out the
// first.
void MachineImpl::AddTrace(TraceRecord record) {
  std::lock_guard<std::mutex> lock(traceMu);
  if (traceEcho)
    fprintf(stderr, "[%12.6f] %s\n", (double)record.time / kSecond, record.message.c_str());
  trace.push_back(std::move(record));
  while (trace.size() > options.traceCapacity) trace.pop_front();
}

// ---------------------------------------------------------------------------
// Machine
// ---------------------------------------------------------------------------
static MachineOptions Resolve(MachineOptions options) {
  if (options.seed == MachineOptions().seed) options.seed = SeedFromEnvironment(options.seed);
  if (options.schedule == Schedule::Default) {
    const char *env = getenv("TVQ7_SCHEDULE");
    options.schedule = env && strcmp(env, "concurrent") == 0 ? Schedule::Concurrent
                                                              : Schedule::Deterministic;
  }
  return options;
}

Machine::Machine(MachineOptions options) {
  if (g_current.load()) {
    fprintf(stderr, "tvq7sim: only one Machine may exist at a time\n");
    abort();
  }
  // The machine is made current before its threads start, because DPC and worker threads look it
  // up through CurrentImpl. Its options are already settled at that point.
  impl_ = std::make_unique<MachineImpl>(this, Resolve(options));
  g_current.store(this, std::memory_order_release);
  impl_->Start();
}

// The machine stays current during Shutdown, since threads that are ending still call platform
// functions. Only when they are gone is the pointer cleared and the implementation destroyed. The
// affinity given back is that of the calling thread, so this belongs on the thread that made the
// machine.
Machine::~Machine() {
  impl_->Shutdown();
  if (impl_->pinned) sched_setaffinity(0, sizeof impl_->mainAffinity, &impl_->mainAffinity);
  g_current.store(nullptr, std::memory_order_release);
  impl_.reset();
}

Machine *Machine::Current() { return g_current.load(std::memory_order_acquire); }
uint64_t Machine::Seed() const { return impl_->options.seed; }
uint64_t Machine::DeriveSeed(const char *stream) const { return MixSeed(impl_->options.seed, stream); }
// Answers from the chosen option and not from the live flag, which Shutdown clears while threads
// are still ending.
bool Machine::Deterministic() const { return impl_->options.schedule == Schedule::Deterministic; }

uint64_t Machine::TraceHash() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->traceHash;
}

// Multiplies in 128 bits so that a long time and a high frequency do not overflow before the
// division. With a frequency of 1000, half a second gives 500.
LONGLONG Machine::PerformanceCounterAt(LONGLONG time) const {
  return (LONGLONG)((__int128)time * impl_->options.performanceFrequency / kSecond);
}

LONGLONG Machine::ClockResolution() const { return impl_->resolution.load(); }

uint64_t Machine::SwitchCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->switches;
}

void SwitchPoint() { Switch(); }

// Base 0 accepts decimal, 0x and leading-zero octal, so "0x10" is 16 and "010" is 8. Trailing
// characters or a value out of range lead to a message and the fallback; an unset or empty
// variable gives the fallback silently.
uint64_t SeedFromEnvironment(uint64_t fallback) {
  const char *env = getenv("TVQ7_SEED");
  if (!env || !*env) return fallback;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(env, &end, 0);
  if (errno || !end || *end) {
    fprintf(stderr, "tvq7sim: TVQ7_SEED=%s is not a number; using seed %llu\n", env,
            (unsigned long long)fallback);
    return fallback;
  }
  return (uint64_t)v;
}

// Turns one seed and a stream name into an independent seed for each purpose. The name is hashed
// byte by byte, combined with the seed, and passed through two generator steps so that similar
// inputs end up far apart. A null name counts as an empty one. Changing this function changes the
// schedule of each recorded seed.
uint64_t MixSeed(uint64_t seed, const char *stream) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const char *p = stream ? stream : ""; *p; ++p) {
    h ^= (unsigned char)*p;
    h *= 0x100000001B3ULL;
  }
  Random r(seed ^ h);
  r.Next();
  return r.Next();
}
const MachineOptions &Machine::Options() const { return impl_->options; }
LONGLONG Machine::Now() const { return impl_->CurrentTime(); }

void Machine::RunFor(LONGLONG duration) {
  if (duration < 0) duration = 0;
  RunUntil(impl_->CurrentTime() + duration);
}

// A wait for no objects with a deadline. While the caller is blocked the other threads run and the
// clock advances as they block, until the caller's time-out expires. A time that has already been
// reached returns at once.
void Machine::RunUntil(LONGLONG time) {
  impl_->Wait(0, nullptr, WaitAny, time, nullptr, "Machine::RunFor", __builtin_return_address(0));
}

// The thread object now has two references: its own, dropped in EndThreadLocked, and the one for
// the returned Thread, dropped in Join. Both mu and the new reference are taken before the launch,
// so the thread cannot end and lose its object first.
Thread Machine::StartThread(std::string name, std::function<void()> body) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  _KTHREAD *t = impl_->NewThreadLocked(ThreadKind::StandIn, std::move(name));
  {
    std::lock_guard<std::mutex> olock(impl_->objectMu);
    impl_->objects[(PVOID)t].refs++;  // the Thread's reference
  }
  impl_->LaunchThread(t, std::move(body));
  return Thread(t, impl_->generation);
}

std::string Machine::ThreadName(PKTHREAD thread) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return thread ? thread->name : std::string();
}

void Machine::SetCurrentThreadName(std::string name) {
  _KTHREAD *t = impl_->Current();
  std::lock_guard<std::mutex> lock(impl_->mu);
  t->name = std::move(name);
}

size_t Machine::LiveThreadCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  size_t n = 0;
  for (auto &t : impl_->threads)
    if (!t->ended && (t->kind == ThreadKind::System || t->kind == ThreadKind::StandIn)) ++n;
  return n;
}

static const void *ModuleBase(const void *address) {
  Dl_info info;
  if (address && dladdr(address, &info)) return info.dli_fbase;
  return nullptr;
}

// Looks for timers, DPCs, work items and threads that would still call into the module containing
// the given address. Pending work is taken off its queues, while running routines and system
// threads can only be reported. An address in no module gives an empty list. Findings become
// violations only after mu is released, each with the routine of the first finding as its call
// site.
std::vector<std::string> Machine::CheckModuleUnload(const void *moduleAddress) {
  MachineImpl &m = *impl_;
  const void *base = ModuleBase(moduleAddress);
  std::vector<std::string> found;
  if (!base) return found;
  auto ours = [&](const void *routine) { return routine && ModuleBase(routine) == base; };
  auto name = [](const void *routine) {
    Dl_info info;
    return routine && dladdr(routine, &info) && info.dli_sname ? std::string(info.dli_sname)
                                                               : Hex(routine);
  };
  const void *caller = nullptr;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    for (auto it = m.timers.begin(); it != m.timers.end();) {
      PKTIMER timer = it->second;
      // Steps on before the timer is removed, because RemoveTimerLocked erases its entry from this
      // same map.
      ++it;
      if (timer->Dpc && ours((const void *)timer->Dpc->DeferredRoutine)) {
        m.RemoveTimerLocked(timer);
        found.push_back("timer " + Hex(timer) + " still set, for DPC routine " +
                        name((const void *)timer->Dpc->DeferredRoutine) + " (cancelled)");
        caller = caller ? caller : (const void *)timer->Dpc->DeferredRoutine;
      }
    }
    for (auto &cpu : m.processors) {
      for (PLIST_ENTRY e = cpu->queue.Flink; e != &cpu->queue;) {
        PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        e = e->Flink;
        if (ours((const void *)dpc->DeferredRoutine)) {
          RemoveEntryList(&dpc->DpcListEntry);
          dpc->DpcData = nullptr;
          found.push_back("DPC " + Hex(dpc) + " still queued, routine " +
                          name((const void *)dpc->DeferredRoutine) + " (removed)");
          caller = caller ? caller : (const void *)dpc->DeferredRoutine;
        }
      }
    }
    for (PLIST_ENTRY e = m.workQueue.Flink; e != &m.workQueue;) {
      PWORK_QUEUE_ITEM item = CONTAINING_RECORD(e, WORK_QUEUE_ITEM, List);
      e = e->Flink;
      if (ours((const void *)item->WorkerRoutine)) {
        RemoveEntryList(&item->List);
        // The item is fully taken back: its link is cleared, and the semaphore loses the count
        // that stood for it. Otherwise a worker would be woken for an item no longer in the queue.
        item->List.Flink = nullptr;
        m.workCount.Header.SignalState--;
        found.push_back("work item " + Hex(item) + " still queued, routine " +
                        name((const void *)item->WorkerRoutine) + " (removed)");
        caller = caller ? caller : (const void *)item->WorkerRoutine;
      }
    }
    for (auto &owned : m.threads) {
      _KTHREAD *t = owned.get();
      if (t->ended) continue;
      if (ours(t->runningRoutine)) {
        found.push_back(Format("%s routine %s still running on '%s'",
                               m.IsDpcThread(t) ? "DPC" : "work item", name(t->runningRoutine).c_str(),
                               t->name.c_str()));
        caller = caller ? caller : t->runningRoutine;
      }
      if (t->kind == ThreadKind::System && ours(t->startRoutine)) {
        found.push_back("system thread '" + t->name + "' still running (" + m.DescribeWaitLocked(t) + ")");
        caller = caller ? caller : t->startRoutine;
      }
    }
  }
  for (const std::string &f : found) ReportViolation("work pending at driver unload", f, caller);
  return found;
}

bool Machine::VerifierEnabled() const { return impl_->options.verifier; }

void Machine::SetViolationHandler(ViolationHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->violationMu);
  impl_->handler = std::move(handler);
}

std::vector<Violation> Machine::Violations() const {
  std::lock_guard<std::mutex> lock(impl_->violationMu);
  return impl_->violations;
}

size_t Machine::ViolationCount() const {
  std::lock_guard<std::mutex> lock(impl_->violationMu);
  return impl_->violations.size();
}

void Machine::ClearViolations() {
  std::lock_guard<std::mutex> lock(impl_->violationMu);
  impl_->violations.clear();
}

void Machine::ReportViolation(const std::string &check, const std::string &message,
                              const void *caller) {
  if (impl_->Verifying()) impl_->Report(check, message, caller);
}

std::vector<TraceRecord> Machine::Trace() const {
  std::lock_guard<std::mutex> lock(impl_->traceMu);
  return std::vector<TraceRecord>(impl_->trace.begin(), impl_->trace.end());
}

void Machine::ClearTrace() {
  std::lock_guard<std::mutex> lock(impl_->traceMu);
  impl_->trace.clear();
}

void Machine::SetTraceEcho(bool echo) {
  std::lock_guard<std::mutex> lock(impl_->traceMu);
  impl_->traceEcho = echo;
}

bool VerifyIrqlAtMost(KIRQL maximum, const char *routine, const void *caller) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql <= maximum) return true;
  Violate("IRQL too high",
          Format("%s called at %s; it runs at %s or below", routine, IrqlName(irql).c_str(),
                 IrqlName(maximum).c_str()),
          caller);
  return false;
}

void ReportViolation(const std::string &check, const std::string &message, const void *caller) {
  MachineImpl *impl = CurrentImpl();
  if (impl && impl->Verifying()) impl->Report(check, message, caller);
}

// ---------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------
Thread::Thread(Thread &&other) noexcept : thread_(other.thread_), generation_(other.generation_) {
  other.thread_ = nullptr;
}

// Joins the thread held so far before taking the other one, so an assignment may block until that
// thread has ended. The source is left empty, and joining or destroying it then does nothing.
Thread &Thread::operator=(Thread &&other) noexcept {
  if (this != &other) {
    if (thread_) Join();
    thread_ = other.thread_;
    generation_ = other.generation_;
    other.thread_ = nullptr;
  }
  return *this;
}

Thread::~Thread() {
  if (thread_) Join();
}

// thread_ is cleared first, which makes a second Join and the destructor harmless. The generation
// test covers a Thread that outlives its machine, whose object pointer must no longer be touched.
// Otherwise the call waits without a time-out and then drops the reference StartThread took.
void Thread::Join() {
  _KTHREAD *t = thread_;
  if (!t) return;
  thread_ = nullptr;
  MachineImpl *impl = CurrentImpl();
  if (!impl || impl->generation != generation_) return;  // its machine is gone
  PVOID object = t;
  // A deadlock report may end this wait early; the thread is then left to
  // the machine's shutdown.
  impl->Wait(1, &object, WaitAny, kInfinite, nullptr, "Thread::Join", __builtin_return_address(0));
  ObfDereferenceObject(object);
}

}  // namespace tvq7sim

namespace tvq7sim {
// On the deterministic schedule pausing would never help, because the lock's holder cannot run
// until the spinner gives up its turn. On real threads the first 63 calls only pause the
// processor, and later ones offer it to other host threads.
void SpinPause(unsigned &spins) {
  MachineImpl *impl = CurrentImpl();
  if (impl && impl->deterministic.load(std::memory_order_relaxed)) {
    impl->Yield(true);
    return;
  }
  if (++spins < 64)
    __builtin_ia32_pause();
  else
    sched_yield();
}
}  // namespace tvq7sim

// Host mutexes of the stand-in's parts (host controller, device models,
// tests) may be held across a switch point. On the deterministic schedule a
// thread that finds one taken lets the others run until it is free, instead
// of blocking the host thread that holds the turn. On fibers the holder may
// be another fiber of this very host thread: a recursive mutex would let it
// in, so which fiber holds those is kept here.
// (ThreadSanitizer has its own hook there; its builds run concurrently.)
#ifndef __SANITIZE_THREAD__
namespace {
using MutexCall = int (*)(pthread_mutex_t *);
std::atomic<MutexCall> g_hostLock{nullptr};
std::atomic<MutexCall> g_hostUnlock{nullptr};

// The C library's own functions, taken from the library itself: a sanitizer
// runtime in front of it hooks the names too.
MutexCall ResolveLibc(std::atomic<MutexCall> &slot, const char *name) {
  MutexCall call = slot.load(std::memory_order_acquire);
  if (call) return call;
  void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc) call = (MutexCall)dlvsym(libc, name, "GLIBC_2.2.5");
  if (!call) {
    static const char kMessage[] = "tvq7sim: the C library's pthread mutex functions are not found\n";
    (void)!write(2, kMessage, sizeof kMessage - 1);
    abort();
  }
  slot.store(call, std::memory_order_release);
  return call;
}
MutexCall HostLock() { return ResolveLibc(g_hostLock, "pthread_mutex_lock"); }
MutexCall HostUnlock() { return ResolveLibc(g_hostUnlock, "pthread_mutex_unlock"); }
// Looks the functions up while the program loads, so the search normally does not happen in the
// middle of some later lock call. A lock taken before this initializer runs resolves them on
// demand.
const MutexCall g_resolvedAtLoad = HostLock();
const MutexCall g_unlockResolvedAtLoad = HostUnlock();

// Recursive host mutexes held by fibers (touched only on the fiber host).
struct RecursiveHold {
  pthread_mutex_t *mutex;
  // A fiber is told apart by the address of its thread-local state, which is distinct for each
  // fiber and stays the same throughout its life.
  const void *holder;  // the fiber's thread-local state
  unsigned depth;
};
constexpr int kRecursiveHolds = 256;
RecursiveHold g_recursive[kRecursiveHolds];
int g_recursiveCount = 0;

// Reads the mutex type from glibc's internal layout: the low two bits of __kind. The bits above
// them hold other attributes and have to be masked off.
bool IsRecursive(const pthread_mutex_t *mutex) {
  return (mutex->__data.__kind & 3) == PTHREAD_MUTEX_RECURSIVE_NP;
}

bool OnFiberHost() {
  return tvq7sim::g_fiberActive.load(std::memory_order_relaxed) &&
         pthread_equal(pthread_self(), tvq7sim::g_fiberHost);
}

RecursiveHold *FindHold(pthread_mutex_t *mutex) {
  for (int i = 0; i < g_recursiveCount; ++i)
    if (g_recursive[i].mutex == mutex) return &g_recursive[i];
  return nullptr;
}

// Another fiber of this host has it: let the others run until it is free.
int FiberRecursiveLock(pthread_mutex_t *mutex) {
  const void *me = &tvq7sim::Tls();
  for (;;) {
    RecursiveHold *hold = FindHold(mutex);
    if (hold && hold->holder == me) {
      int r = HostLock()(mutex);
      if (r == 0) hold->depth++;
      return r;
    }
    if (!hold) {
      // Blocking here would stop the host thread and with it every fiber, so the lock is only
      // tried. Errors other than EBUSY go back to the caller.
      int r = pthread_mutex_trylock(mutex);  // EBUSY: another host thread has it
      if (r == 0) {
        if (g_recursiveCount == kRecursiveHolds) {
          static const char kMessage[] = "tvq7sim: too many recursive host mutexes held by fibers\n";
          (void)!write(2, kMessage, sizeof kMessage - 1);
          abort();
        }
        g_recursive[g_recursiveCount++] = RecursiveHold{mutex, me, 1};
        return 0;
      }
      if (r != EBUSY) return r;
    }
    tvq7sim::MachineImpl *impl = tvq7sim::CurrentImpl();
    if (impl) impl->Yield(true);
    else sched_yield();
  }
}
}  // namespace

static int tvq7_host_mutex_lock(pthread_mutex_t *mutex) { return HostLock()(mutex); }

// Replaces the C library's function for the program. A free mutex is taken by the first trylock
// without further checks. When it is taken, a simulated thread on the deterministic schedule
// yields and tries again, since blocking with the turn in hand would keep the holder from ever
// running. Everybody else blocks in the normal way.
extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex) {
  if (tvq7sim::g_fiberActive.load(std::memory_order_relaxed) && IsRecursive(mutex) && OnFiberHost())
    return FiberRecursiveLock(mutex);
  int r = pthread_mutex_trylock(mutex);
  if (r != EBUSY) return r;
  if (tvq7sim::g_deterministic.load(std::memory_order_relaxed) == 0) return tvq7_host_mutex_lock(mutex);
  tvq7sim::ThreadLocal &tl = tvq7sim::Tls();
  tvq7sim::MachineImpl *impl = tvq7sim::CurrentImpl();
  // The dispatcher lock is taken for a moment by threads waking to see
  // whether it is their turn: that is no switch point.
  if (!impl || tl.inScheduler || tl.generation != impl->generation || !tl.self ||
      tl.self->kind == tvq7sim::ThreadKind::External || mutex == impl->mu.native_handle())
    return tvq7_host_mutex_lock(mutex);
  for (;;) {
    // Checked in each round because Shutdown may clear the flag while this thread is trying.
    // Threads then run freely, and ordinary blocking works again.
    if (!impl->deterministic.load(std::memory_order_relaxed)) return tvq7_host_mutex_lock(mutex);
    impl->Yield(true);
    r = pthread_mutex_trylock(mutex);
    if (r != EBUSY) return r;
  }
}

// The table entry is removed before the real unlock. At depth 0 the last entry is moved into the
// gap, so the used entries stay contiguous: removing the first of three leaves the third and the
// second. No other fiber can come in between, as there is no switch point before the real unlock.
extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) {
  if (g_recursiveCount && IsRecursive(mutex) && pthread_equal(pthread_self(), tvq7sim::g_fiberHost)) {
    RecursiveHold *hold = FindHold(mutex);
    if (hold && --hold->depth == 0) *hold = g_recursive[--g_recursiveCount];
  }
  return HostUnlock()(mutex);
}
#endif  // __SANITIZE_THREAD__
