// Seeds and the deterministic schedule: the same seed replays a run event for
// event, another seed interleaves it differently.
#include <pthread.h>
#include <stdlib.h>
#include <wdm.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tvq7sim/gtest_machine.h"

namespace {

using tvq7sim::kMillisecond;

// Checks that a deterministic machine repeats its choices for the same seed, on fibers and on host
// threads alike, and that the seed comes from the options or from TVQ7_SEED. Deterministic builds
// the options that most of the schedule tests share. Contend runs one fixed, contended workload
// and returns an Outcome that tests compare between runs. The last group of tests leaves seeds
// aside and checks where DPCs run, that two processors run them side by side, and that a flush
// waits for each processor.
tvq7sim::MachineOptions Deterministic(uint64_t seed, bool fibers = true) {
  tvq7sim::MachineOptions o;
  o.seed = seed;
  o.schedule = tvq7sim::Schedule::Deterministic;
  o.fibers = fibers;
  return o;
}

// Holds plain copies of the results, so runs can be compared after their machines are gone.
struct Outcome {
  std::vector<int> order;  // who entered the locked section, in order
  uint64_t hash = 0;
  uint64_t switches = 0;
};

// Four threads and a DPC take turns through a spin lock and an event.
Outcome Contend(uint64_t seed, bool fibers = true) {
  Outcome run;
  tvq7sim::Machine m(Deterministic(seed, fibers));
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT tick;
  // No thread waits for this event. Setting it in each round gives the schedule one more place to
  // switch.
  KeInitializeEvent(&tick, SynchronizationEvent, FALSE);
  struct DpcContext {
    Outcome *run;
    PKSPIN_LOCK lock;
  } context{&run, &lock};
  // The DPC, its context and the lock live on this stack frame, so the queue must be drained
  // before the function returns.
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto *ctx = static_cast<DpcContext *>(c);
        // A DPC already runs at DISPATCH_LEVEL, so it takes the lock with the form that leaves the
        // IRQL alone. The workers use the form that raises it.
        KeAcquireSpinLockAtDpcLevel(ctx->lock);
        // 9 stands for the DPC, apart from the workers 0 to 3.
        ctx->run->order.push_back(9);
        KeReleaseSpinLockFromDpcLevel(ctx->lock);
      },
      &context);
  std::vector<tvq7sim::Thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(m.StartThread("worker " + std::to_string(i), [&, i] {
      for (int n = 0; n < 20; ++n) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // The spin lock also guards the vector, which could not take pushes from several threads
        // at once.
        run.order.push_back(i);
        KeReleaseSpinLock(&lock, old);
        KeSetEvent(&tick, IO_NO_INCREMENT, FALSE);
        // All workers share one KDPC. Inserting it while it is still queued adds nothing, so the
        // number of 9s in the order can be below the 80 inserts and depends on the schedule.
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
      }
    }));
  for (auto &t : threads) t.Join();
  // The joins come first so that no worker can queue the DPC again. The flush then lets the last
  // one finish before the results are read.
  KeFlushQueuedDpcs();
  run.hash = m.TraceHash();
  run.switches = m.SwitchCount();
  return run;
}

TEST(ScheduleTest, SameSeedReplaysTheRunEventForEvent) {
  Outcome a = Contend(7), b = Contend(7);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.switches, b.switches);
  // Guards against an empty pass: two runs with no switches at all would also be equal.
  EXPECT_GT(a.switches, 10u);
}

TEST(ScheduleTest, OtherSeedsInterleaveDifferently) {
  Outcome base = Contend(7);
  int differentOrders = 0, differentHashes = 0;
  for (uint64_t seed : {8, 9, 10, 11}) {
    Outcome r = Contend(seed);
    // Each comparison adds 0 or 1, so the sums count the seeds that differ from seed 7.
    differentOrders += r.order != base.order;
    differentHashes += r.hash != base.hash;
  }
  EXPECT_EQ(differentHashes, 4);
  // Two seeds may happen to give the same order of entries, so one match in four is tolerated,
  // while the trace hashes must all differ.
  EXPECT_GE(differentOrders, 3);
}

// Fibers of one host thread and a host thread each make the same choices.
TEST(ScheduleTest, FibersAndHostThreadsRunTheSameSchedule) {
  Outcome fibers = Contend(7, true), threads = Contend(7, false);
  EXPECT_EQ(fibers.order, threads.order);
  EXPECT_EQ(fibers.hash, threads.hash);
  EXPECT_EQ(fibers.switches, threads.switches);
}

TEST(ScheduleTest, FibersShareTheHostThreadThatMadeTheMachine) {
  const char *env = getenv("TVQ7_FIBERS");
  // Fibers count as switched off only when the variable is exactly "0"; unset or any other text
  // leaves them allowed.
  const bool allowed = !(env && std::string(env) == "0");
  for (bool fibers : {true, false}) {
    tvq7sim::Machine m(Deterministic(1, fibers));
    pthread_t host = pthread_self(), seen{};
    // Join returns after the thread body has run, so seen can be read without a lock.
    m.StartThread("fiber", [&] { seen = pthread_self(); }).Join();
#ifdef __SANITIZE_THREAD__
    (void)allowed;
    EXPECT_FALSE(pthread_equal(host, seen));  // no fibers in these builds
#else
    // pthread_equal returns an int that is merely nonzero for a match, so it is turned into a bool
    // before the comparison.
    EXPECT_EQ(pthread_equal(host, seen) != 0, fibers && allowed);
#endif
  }
}

// Locks of the stand-in's own parts may be held across a switch point; the
// thread that finds one taken lets the holder run. On fibers the holder may
// share the host thread, which a recursive mutex would let in again.
template <typename Mutex>
void HostMutexHeldAcrossASwitchPoint(bool fibers) {
  // Each seed tries another interleaving of the same three users.
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    tvq7sim::Machine m(Deterministic(seed, fibers));
    Mutex model;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // inside counts the threads now in the locked section and most keeps its peak. If the mutex
    // let a second user in during the switch, most would reach 2.
    int inside = 0, most = 0;
    std::vector<tvq7sim::Thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.push_back(m.StartThread("model user", [&] {
        for (int n = 0; n < 10; ++n) {
          std::lock_guard<Mutex> hold(model);
          ++inside;
          most = std::max(most, inside);
          KeSetEvent(&event, IO_NO_INCREMENT, FALSE);  // a switch point
          KeClearEvent(&event);
          --inside;
        }
      }));
    for (auto &t : threads) t.Join();
    EXPECT_EQ(most, 1);
  }
}

TEST(ScheduleTest, HostMutexHeldAcrossASwitchPointDoesNotStopTheMachine) {
#ifdef __SANITIZE_THREAD__
  // The skip returns from the test, so the loop below does not run in these builds.
  GTEST_SKIP() << "ThreadSanitizer builds keep host mutexes to themselves";
#endif
  for (bool fibers : {true, false}) {
    // Both modes fail on the same source lines, so the message has to say which one was running.
    SCOPED_TRACE(fibers ? "fibers" : "host threads");
    HostMutexHeldAcrossASwitchPoint<std::mutex>(fibers);
    HostMutexHeldAcrossASwitchPoint<std::recursive_mutex>(fibers);
  }
}

TEST(ScheduleTest, SchedulesAsTheOptionsSay) {
  {
    tvq7sim::MachineOptions o;
    o.schedule = tvq7sim::Schedule::Concurrent;
    // The block ends this machine before the next one is made.
    tvq7sim::Machine m(o);
    EXPECT_FALSE(m.Deterministic());
  }
  tvq7sim::Machine m(Deterministic(3));
  EXPECT_TRUE(m.Deterministic());
  EXPECT_EQ(m.Seed(), 3u);
}

struct SeedCase {
  const char *env;  // nullptr: unset
  uint64_t expected;
};

// Leaves TVQ7_SEED as the run was started with.
class SeedEnvironmentTest : public ::testing::TestWithParam<SeedCase> {
 protected:
  void SetUp() override {
    const char *env = getenv("TVQ7_SEED");
    had_ = env != nullptr;
    if (env) saved_ = env;
  }
  void TearDown() override {
    if (had_)
      setenv("TVQ7_SEED", saved_.c_str(), 1);
    else
      unsetenv("TVQ7_SEED");
  }
  // Tells a variable that was unset from one that was set to empty text, which saved_ alone can't.
  bool had_ = false;
  std::string saved_;
};

TEST_P(SeedEnvironmentTest, DefaultSeedGivesWayToTheEnvironment) {
  const SeedCase &c = GetParam();
  if (c.env)
    setenv("TVQ7_SEED", c.env, 1);
  else
    unsetenv("TVQ7_SEED");
  // The argument is the fallback, returned when the variable is unset, empty or not a number
  // throughout.
  EXPECT_EQ(tvq7sim::SeedFromEnvironment(1), c.expected);
  {
    tvq7sim::Machine m;
    EXPECT_EQ(m.Seed(), c.expected);
  }
  tvq7sim::MachineOptions chosen;
  chosen.seed = 99;  // a seed the test picked stays
  tvq7sim::Machine m(chosen);
  EXPECT_EQ(m.Seed(), 99u);
}

// "0x10" is read as hexadecimal, 16. "12abc" falls back to 1 instead of yielding 12, and the last
// case is the largest 64-bit value.
INSTANTIATE_TEST_SUITE_P(Values, SeedEnvironmentTest,
                         ::testing::Values(SeedCase{nullptr, 1}, SeedCase{"42", 42},
                                           SeedCase{"0x10", 16}, SeedCase{"", 1},
                                           SeedCase{"12abc", 1},
                                           SeedCase{"18446744073709551615", ~0ULL}));

TEST(ScheduleTest, DerivedSeedsDependOnTheMachineSeedAndTheStream) {
  uint64_t a, b, c;
  {
    tvq7sim::Machine m(Deterministic(5));
    a = m.DeriveSeed("usb host controller");
    b = m.DeriveSeed("device model");
    // Asking again for the same name must give the same value, so a derived seed does not depend
    // on how many were asked for before.
    EXPECT_EQ(a, m.DeriveSeed("usb host controller"));
  }
  {
    tvq7sim::Machine m(Deterministic(6));
    c = m.DeriveSeed("usb host controller");
  }
  // a and b differ in name alone, a and c in machine seed alone, so each input is shown to matter
  // by itself.
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Processors
// ---------------------------------------------------------------------------
class ProcessorTest : public tvq7sim::MachineTest, public ::testing::WithParamInterface<int> {};

// -1 matches no processor, so a DPC that did not run fails the checks. The fields are atomic
// because the DPC may run on another thread than the test.
struct Seen {
  std::atomic<int> processor{-1};
  std::atomic<int> processorEx{-1};
};

VOID RecordProcessor(PKDPC, PVOID context, PVOID, PVOID) {
  auto *seen = static_cast<Seen *>(context);
  PROCESSOR_NUMBER number;
  seen->processorEx = (int)KeGetCurrentProcessorNumberEx(&number);
  seen->processor = (int)KeGetCurrentProcessorNumber();
  EXPECT_EQ(number.Number, (UCHAR)seen->processor);
}

TEST_P(ProcessorTest, TargetedDpcRunsOnItsProcessor) {
  Seen seen;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordProcessor, &seen);
  // The target has to be set before the insert, which is when the DPC goes to a processor's queue.
  KeSetTargetProcessorDpc(&dpc, (CCHAR)GetParam());
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // After the flush the DPC has run, so seen can be read and may go out of scope.
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.processor, GetParam());
  EXPECT_EQ(seen.processorEx, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Numbers, ProcessorTest, ::testing::Values(0, 1, 2, 3));

class DpcProcessorTest : public tvq7sim::MachineTest {};

TEST_F(DpcProcessorTest, UntargetedDpcRunsWhereItWasQueued) {
  ULONG here = KeGetCurrentProcessorNumber();
  Seen seen;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordProcessor, &seen);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.processor, (int)here);
  EXPECT_LT(here, KeQueryActiveProcessorCount(nullptr));
}

// Each DPC spins until the other has started: only processors that run
// DPCs side by side get both through.
struct Pair {
  std::atomic<bool> started[2] = {{false}, {false}};
  std::atomic<int> done{0};
};
struct Half {
  Pair *pair;
  int me;
};

VOID WaitForTheOther(PKDPC, PVOID context, PVOID, PVOID) {
  auto *h = static_cast<Half *>(context);
  // Announces itself before it waits. With the order reversed, both DPCs would spin for a flag
  // that neither had set.
  h->pair->started[h->me] = true;
  while (!h->pair->started[1 - h->me]) YieldProcessor();
  h->pair->done++;
}

TEST_F(DpcProcessorTest, DpcsOnTwoProcessorsRunAtOnce) {
  Pair pair;
  Half halves[2] = {{&pair, 0}, {&pair, 1}};
  KDPC dpcs[2];
  for (int i = 0; i < 2; ++i) {
    KeInitializeDpc(&dpcs[i], WaitForTheOther, &halves[i]);
    // Uses processors 1 and 2. On a single processor the first DPC would spin for ever, as the
    // second could not start until it returned.
    KeSetTargetProcessorDpc(&dpcs[i], (CCHAR)(i + 1));
    KeInsertQueueDpc(&dpcs[i], nullptr, nullptr);
  }
  KeFlushQueuedDpcs();
  EXPECT_EQ(pair.done, 2);
}

TEST_F(DpcProcessorTest, TargetBeyondTheLastProcessorIsRefused) {
  KDPC dpc;
  Seen seen;
  KeInitializeDpc(&dpc, RecordProcessor, &seen);
  // The processors are numbered 0 to 3, so 4 is the first value past the end and -1 the first
  // below the start.
  EXPECT_VIOLATION("bad DPC", KeSetTargetProcessorDpc(&dpc, 4));
  EXPECT_VIOLATION("bad DPC", KeSetTargetProcessorDpc(&dpc, -1));
}

TEST_F(DpcProcessorTest, FlushWaitsForEveryProcessor) {
  Seen seen[4];
  KDPC dpcs[4];
  for (int i = 0; i < 4; ++i) {
    KeInitializeDpc(&dpcs[i], RecordProcessor, &seen[i]);
    KeSetTargetProcessorDpc(&dpcs[i], (CCHAR)i);
    KeInsertQueueDpc(&dpcs[i], nullptr, nullptr);
  }
  KeFlushQueuedDpcs();
  // Read straight after the flush: a processor whose DPC was still pending would show -1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].processor, i);
}
