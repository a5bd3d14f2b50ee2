// System threads, work items, handles, the token ring across thread, DPC and
// work item, deadlock reports and shutdown.
#include <wdm.h>

#include <atomic>
#include <string>
#include <vector>

#include "sim_time.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/objects.h"

namespace {

using tvq7sim::ClockMode;
using tvq7sim::kMillisecond;
using tvq7sim::kSecond;

using tvq7test::Relative;

// Runs system threads, timers, DPCs, work items and waits on a simulated machine, and checks the
// times, IRQLs, reference counts and violation reports that come out. Delay sleeps on the
// machine's clock, and the token ring uses it to hold the token. The ring's three callbacks share
// one Ring and pass control on through a timer, a work queue and an event. The deadlock tests
// block threads on purpose, read the report, then free the helper so that it can be joined. The
// shutdown tests build their own machines.
void Delay(LONGLONG duration) {
  LARGE_INTEGER interval = Relative(duration);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---------------------------------------------------------------------------
// Token ring: system thread -> timer DPC -> work item -> system thread ...
// Each holder keeps the token for 10 ms before passing it on.
// ---------------------------------------------------------------------------
constexpr LONGLONG kHold = 10 * kMillisecond;

// Shared without a lock: whoever holds the token is the one that touches the fields, and passes it
// on as its last act. The test keeps this on its stack, so it must not return before the ring
// thread has ended.
struct Ring {
  LONG rounds = 0;
  LONG roundsWanted = 0;
  KEVENT toThread;
  KTIMER timer;
  KDPC dpc;
  WORK_QUEUE_ITEM work;
  std::vector<LONGLONG> threadTimes, dpcTimes, workTimes;
  // Both start at values the test does not expect, so a callback that did not run fails the IRQL
  // checks.
  KIRQL dpcIrql = PASSIVE_LEVEL, workIrql = HIGH_LEVEL;
  LONGLONG endTime = 0;
};

// Notes the time on arrival, before its hold. It may sleep because work items run at
// PASSIVE_LEVEL.
VOID RingWork(PVOID context) {
  Ring *r = (Ring *)context;
  r->workTimes.push_back((LONGLONG)KeQueryInterruptTime());
  r->workIrql = KeGetCurrentIrql();
  Delay(kHold);
  KeSetEvent(&r->toThread, 0, FALSE);
}

// A DPC runs at DISPATCH_LEVEL and must not block, so it keeps the token for no time and queues
// the work item at once. The 10 ms before it are the timer's.
VOID RingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  Ring *r = (Ring *)context;
  r->dpcTimes.push_back((LONGLONG)KeQueryInterruptTime());
  r->dpcIrql = KeGetCurrentIrql();
  // The same item is set up again in each round. By then the previous run has finished its hold
  // and set the event that led to this round.
  ExInitializeWorkItem(&r->work, RingWork, r);
  ExQueueWorkItem(&r->work, DelayedWorkQueue);
}

VOID RingThread(PVOID context) {
  Ring *r = (Ring *)context;
  for (;;) {
    KeWaitForSingleObject(&r->toThread, Executive, KernelMode, FALSE, nullptr);
    r->threadTimes.push_back((LONGLONG)KeQueryInterruptTime());
    // The time is recorded before this test, so the last arrival leaves one more entry in
    // threadTimes than there are rounds.
    if (r->rounds == r->roundsWanted) {
      r->endTime = (LONGLONG)KeQueryInterruptTime();
      // Does not return, so this is the way out of the loop.
      PsTerminateSystemThread(STATUS_SUCCESS);
    }
    r->rounds++;
    Delay(kHold);
    // The timer fires once, 10 ms after the thread's own hold, so the DPC runs 20 ms after the
    // token reached the thread.
    KeSetTimer(&r->timer, Relative(kHold), &r->dpc);
  }
}

struct RingCase {
  const char *name;
  ClockMode clock;
  LONGLONG duration;
};

class TokenRingTest : public tvq7sim::MachineTest, public ::testing::WithParamInterface<RingCase> {
 protected:
  // Static because the result is needed for the base class constructor, before this object exists.
  static tvq7sim::MachineOptions OptionsFor(const RingCase &c) {
    tvq7sim::MachineOptions o;
    o.clock = c.clock;
    o.clockTicks = false;  // exact hop times
    return o;
  }
  TokenRingTest() : MachineTest(OptionsFor(GetParam())) {}
};

TEST_P(TokenRingTest, PassesTheTokenForTheWholeSimulatedDuration) {
  const RingCase &c = GetParam();
  Ring r;
  // A round lasts 30 ms: 10 held by the thread, 10 on the timer and 10 in the work item. Ten
  // minutes give 20000 rounds and 990 ms give 33. The division drops any remainder, so a duration
  // for the virtual clock must be a multiple of 30 ms to match the end time exactly.
  r.roundsWanted = (LONG)(c.duration / (3 * kHold));
  // A synchronization event resets itself when it releases the thread, so each set starts one
  // round and no more.
  KeInitializeEvent(&r.toThread, SynchronizationEvent, FALSE);
  KeInitializeTimer(&r.timer);
  KeInitializeDpc(&r.dpc, RingDpc, &r);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RingThread,
                                 &r),
            STATUS_SUCCESS);
  PVOID thread;
  // The wait needs the object rather than the handle. The reference taken here is separate from
  // the handle, and both are given back below.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  // Read before the first set, while the thread has no token, so round 0 starts at this time on
  // the virtual clock.
  LONGLONG start = machine().Now();
  KeSetEvent(&r.toThread, 0, FALSE);
  // A thread object becomes signalled when the thread ends. After that, the ring's fields can be
  // read without a race.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

  ASSERT_EQ(r.rounds, r.roundsWanted);
  ASSERT_EQ(r.dpcTimes.size(), (size_t)r.rounds);
  ASSERT_EQ(r.workTimes.size(), (size_t)r.rounds);
  ASSERT_EQ(r.threadTimes.size(), (size_t)r.rounds + 1);
  EXPECT_EQ(r.dpcIrql, DISPATCH_LEVEL);
  EXPECT_EQ(r.workIrql, PASSIVE_LEVEL);
  for (LONG i = 0; i < r.rounds; ++i) {
    LONGLONG toDpc = r.dpcTimes[i] - r.threadTimes[i];
    LONGLONG toWork = r.workTimes[i] - r.dpcTimes[i];
    // Compares with the arrival of the next round, which is why the extra entry in threadTimes is
    // needed.
    LONGLONG toThread = r.threadTimes[i + 1] - r.workTimes[i];
    if (c.clock == ClockMode::Virtual) {
      // Exact: each hop takes its hold time, passing the token takes none.
      ASSERT_EQ(r.threadTimes[i] - start, 3 * kHold * i) << "round " << i;
      ASSERT_EQ(toDpc, 2 * kHold);  // held, then the timer
      ASSERT_EQ(toWork, 0);
      ASSERT_EQ(toThread, kHold);
    } else {
      // On the real clock a wait may end late but not early, so only lower bounds hold.
      ASSERT_GE(toDpc, 2 * kHold);
      ASSERT_GE(toWork, 0);
      ASSERT_GE(toThread, kHold);
    }
  }
  if (c.clock == ClockMode::Virtual)
    EXPECT_EQ(r.endTime - start, c.duration);
  else
    EXPECT_GE(r.endTime - start, 3 * kHold * r.roundsWanted);
}

// The last argument puts the case name into the test name, so it has to be a single word without
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Clocks, TokenRingTest,
    ::testing::Values(RingCase{"VirtualTenMinutes", ClockMode::Virtual, 600 * kSecond},
                      RingCase{"RealTimeOneSecond", ClockMode::RealTime, 990 * kMillisecond}),
    [](const ::testing::TestParamInfo<RingCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// System threads and handles
// ---------------------------------------------------------------------------
class ThreadTest : public tvq7sim::MachineTest {};

struct Worker {
  KEVENT go;
  // 1 means the thread has started and 2 that it was woken. 3 would mean that
  // PsTerminateSystemThread had returned.
  std::atomic<int> stage{0};
  KIRQL irql = HIGH_LEVEL;
};

VOID WorkerThread(PVOID context) {
  Worker *w = (Worker *)context;
  w->irql = KeGetCurrentIrql();
  w->stage = 1;
  KeWaitForSingleObject(&w->go, Executive, KernelMode, FALSE, nullptr);
  w->stage = 2;
  PsTerminateSystemThread(STATUS_SUCCESS);
  w->stage = 3;  // never reached
}

TEST_F(ThreadTest, SystemThreadRunsAtPassiveAndIsWaitableThroughItsHandle) {
  Worker w;
  KeInitializeEvent(&w.go, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  CLIENT_ID id{};
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id, WorkerThread, &w),
            STATUS_SUCCESS);
  EXPECT_NE(id.UniqueThread, nullptr);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(tvq7sim::ObjectReferenceCount(thread), 3);  // running, handle, ours
  // The timed wait gives the worker time to reach its own wait, and shows that a running thread's
  // object is not signalled.
  LARGE_INTEGER timeout = Relative(50 * kMillisecond);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(w.stage.load(), 1);
  // The worker stores irql before the atomic stage, so having seen stage 1 makes this plain field
  // readable here.
  EXPECT_EQ(w.irql, PASSIVE_LEVEL);
  KeSetEvent(&w.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(w.stage.load(), 2);
  // The reference for running went away with the thread: 3 - 1 leaves the handle's and ours.
  EXPECT_EQ(tvq7sim::ObjectReferenceCount(thread), 2);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(tvq7sim::OpenHandleCount(), 0u);
  EXPECT_EQ(machine().LiveThreadCount(), 0u);
}

TEST_F(ThreadTest, HandleLookupsRefuseWrongTypesAndClosedHandles) {
  static _OBJECT_TYPE otherType = {"Other"};
  int body;
  tvq7sim::ObjectCreate(&body, &otherType, nullptr, nullptr);
  HANDLE other = tvq7sim::HandleCreate(&body, GENERIC_ALL);
  // Starts non-null, so the check after the failed lookup proves that the call cleared it.
  PVOID object = &body;
  EXPECT_EQ(ObReferenceObjectByHandle(other, 0, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
  // With no type given there is no type check, so the closed handle itself is what gets refused.
  EXPECT_EQ(ObReferenceObjectByHandle(other, 0, nullptr, KernelMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  // The second close both raises a violation and returns the error status, and both are checked.
  EXPECT_VIOLATION("invalid handle", EXPECT_EQ(ZwClose(other), STATUS_INVALID_HANDLE));
  // NtCurrentThread() is a pseudo handle that was not opened, yet the lookup takes a real
  // reference, which has to be given back.
  EXPECT_EQ(ObReferenceObjectByHandle(NtCurrentThread(), 0, *PsThreadType, KernelMode, &object,
                                      nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(object, KeGetCurrentThread());
  ObDereferenceObject(object);
}

TEST_F(ThreadTest, LastDereferenceDestroysAnObject) {
  static _OBJECT_TYPE type = {"Counted"};
  // Static so that the lambda, which captures nothing, can reach it. It is set to 0 below because
  // a repeated run in the same process would find the old count.
  static int destroyed;
  destroyed = 0;
  int body;
  tvq7sim::ObjectCreate(&body, &type, [](PVOID, PVOID) { destroyed++; }, nullptr);
  // Creation leaves one reference, so this makes 2, and the handle below makes 3. HandleLookup
  // adds none, as the next dereference returns 3 - 1 = 2. The second leaves 1, which is the
  // handle's.
  EXPECT_EQ(ObReferenceObject(&body), 2);
  HANDLE h = tvq7sim::HandleCreate(&body, 0);
  EXPECT_EQ(tvq7sim::HandleLookup(h, &type), &body);
  EXPECT_EQ(ObDereferenceObject(&body), 2);
  EXPECT_EQ(ObDereferenceObject(&body), 1);
  EXPECT_EQ(destroyed, 0);
  // Closing the handle drops the last reference and runs the destroy callback.
  ZwClose(h);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(tvq7sim::ObjectIsKnown(&body));
  EXPECT_VIOLATION("bad object reference", ObDereferenceObject(&body));
}

TEST_F(ThreadTest, PrioritiesAreAccepted) {
  PKTHREAD self = KeGetCurrentThread();
  KPRIORITY old = KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
  // Each call returns the previous setting, so this one restores the old priority and also proves
  // that the first one took effect. The base priority pair below works the same way.
  EXPECT_EQ(KeSetPriorityThread(self, old), LOW_REALTIME_PRIORITY);
  EXPECT_EQ(KeSetBasePriorityThread(self, 2), 0);
  EXPECT_EQ(KeSetBasePriorityThread(self, 0), 2);
}

// ---------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------
struct Item {
  WORK_QUEUE_ITEM item;
  // A null pointer here or in the next field skips that step of RunItem.
  KEVENT *waitFor = nullptr;
  KEVENT *setWhenDone = nullptr;
  std::atomic<bool> ran{false};
  KIRQL irql = HIGH_LEVEL;
  PKTHREAD thread = nullptr;
};

VOID RunItem(PVOID context) {
  Item *i = (Item *)context;
  i->irql = KeGetCurrentIrql();
  i->thread = KeGetCurrentThread();
  if (i->waitFor) KeWaitForSingleObject(i->waitFor, Executive, KernelMode, FALSE, nullptr);
  // Set before the event, so that a thread woken by the event finds it true.
  i->ran = true;
  if (i->setWhenDone) KeSetEvent(i->setWhenDone, 0, FALSE);
}

TEST_F(ThreadTest, WorkItemsRunAtPassiveAndABlockedOneDoesNotStallTheRest) {
  KEVENT released, done;
  KeInitializeEvent(&released, NotificationEvent, FALSE);
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The blocked item is queued first and waits for an event that the second one sets. With a
  // single worker that waits in place, the releaser would not get its turn and the test would
  // hang.
  Item blocked, releaser, last;
  blocked.waitFor = &released;
  releaser.setWhenDone = &released;
  last.waitFor = &released;
  last.setWhenDone = &done;
  KIRQL old = KeRaiseIrqlToDpcLevel();  // queueing is allowed at DISPATCH_LEVEL
  for (Item *i : {&blocked, &releaser, &last}) {
    ExInitializeWorkItem(&i->item, RunItem, i);
    ExQueueWorkItem(&i->item, DelayedWorkQueue);
  }
  KeLowerIrql(old);
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  // The last item alone sets done, so the blocked one may not have finished yet. This short run
  // lets it.
  machine().RunFor(kMillisecond);
  for (Item *i : {&blocked, &releaser, &last}) {
    EXPECT_TRUE(i->ran.load());
    EXPECT_EQ(i->irql, PASSIVE_LEVEL);
    EXPECT_NE(i->thread, KeGetCurrentThread());
  }
  // The clock shows just the 1 ms run above, so queueing and waiting took no simulated time.
  EXPECT_EQ(machine().Now(), kMillisecond);
}

// ---------------------------------------------------------------------------
// Deadlock and shutdown
// ---------------------------------------------------------------------------
TEST_F(ThreadTest, DeadlockIsReportedNamingEachThreadInsteadOfHanging) {
  // Nothing sets never, which makes main's wait hopeless. release is kept apart so that the helper
  // can be freed after the report.
  KEVENT never, release;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  auto stuck = machine().StartThread("stuck helper", [&] {
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  });
  NTSTATUS status = STATUS_PENDING;
  // Both threads wait without a time-out and nothing is left that could wake them. The machine
  // reports this and ends main's wait instead of hanging.
  EXPECT_VIOLATION("deadlock",
                   status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr));
  // The abandoned wait returns STATUS_TIMEOUT although no time-out was passed.
  EXPECT_EQ(status, STATUS_TIMEOUT);
  auto seen = violations().Seen();
  ASSERT_FALSE(seen.empty());
  const std::string &report = seen.back().message;
  EXPECT_NE(report.find("'main': KeWaitForSingleObject for notification event"), std::string::npos)
      << report;
  EXPECT_NE(report.find("'stuck helper': KeWaitForSingleObject"), std::string::npos) << report;
  EXPECT_NE(report.find("'DPC processor 0': idle"), std::string::npos) << report;
  // The helper is still blocked after the report, so it has to be woken before the join.
  KeSetEvent(&release, 0, FALSE);
  stuck.Join();
}

TEST_F(ThreadTest, MutexCycleIsReportedWithItsOwners) {
  KMUTEX a, b;
  KeInitializeMutex(&a, 0);
  KeInitializeMutex(&b, 0);
  KEVENT bTaken;
  KeInitializeEvent(&bTaken, NotificationEvent, FALSE);
  KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
  auto other = machine().StartThread("other", [&] {
    KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&bTaken, 0, FALSE);
    KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&a, FALSE);
    KeReleaseMutex(&b, FALSE);
  });
  // Makes sure the other thread owns b before main asks for it. Without this main could get b at
  // once, and there would be no cycle.
  KeWaitForSingleObject(&bTaken, Executive, KernelMode, FALSE, nullptr);
  // Closes the cycle: main owns a and wants b, while the other thread owns b and wants a.
  EXPECT_VIOLATION("deadlock", KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr));
  const std::string report = violations().Seen().back().message;
  EXPECT_NE(report.find("(owned by 'other')"), std::string::npos) << report;
  EXPECT_NE(report.find("(owned by 'main')"), std::string::npos) << report;
  // Main's wait for b was given up, so a is all it owns. Releasing it lets the other thread take
  // a, release both and end.
  KeReleaseMutex(&a, FALSE);
  other.Join();
}

// Resource waits are in the same graph: a sharer waiting for a mutex holds
// up an exclusive waiter that owns the mutex.
TEST_F(ThreadTest, ResourceCycleIsReportedWithItsHolders) {
  ERESOURCE r;
  ExInitializeResourceLite(&r);
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  KEVENT shared;
  KeInitializeEvent(&shared, NotificationEvent, FALSE);
  KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
  auto other = machine().StartThread("other", [&] {
    ExAcquireResourceSharedLite(&r, TRUE);
    KeSetEvent(&shared, 0, FALSE);
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&m, FALSE);
    ExReleaseResourceLite(&r);
  });
  KeWaitForSingleObject(&shared, Executive, KernelMode, FALSE, nullptr);
  machine().RunFor(tvq7sim::kMillisecond);  // the other one waits for the mutex by now
  // The failed acquire returns FALSE, so main does not hold the resource and must not release it.
  // Giving back the mutex below is what lets the sharer go on.
  EXPECT_VIOLATION("deadlock", EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r, TRUE)));
  const std::string report = violations().Seen().back().message;
  EXPECT_NE(report.find("'main' waits for resource"), std::string::npos) << report;
  EXPECT_NE(report.find("(exclusive) (owned by 'other')"), std::string::npos) << report;
  EXPECT_NE(report.find("'other' waits for mutex"), std::string::npos) << report;
  EXPECT_NE(report.find("(owned by 'main')"), std::string::npos) << report;
  KeReleaseMutex(&m, FALSE);
  other.Join();
  // Deleted after the join, when the sharer has released it.
  ExDeleteResourceLite(&r);
}

TEST(MachineShutdown, EndsThreadsStillBlockedAndReportsThem) {
  // Declared outside the block, because the handler still adds to it while the machine is being
  // destroyed. The event is outside too, since the thread waits on it until then.
  std::vector<tvq7sim::Violation> seen;
  KEVENT never;
  {
    tvq7sim::Machine m;
    m.SetViolationHandler([&](const tvq7sim::Violation &v) { seen.push_back(v); });
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID e) {
                                     KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr);
                                   },
                                   &never),
              STATUS_SUCCESS);
    // Lets the new thread run as far as its wait.
    m.RunFor(kMillisecond);
    // Closing the handle does not end the thread, so it is still blocked when the machine goes
    // away.
    ZwClose(h);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].check, "thread running at shutdown");
  EXPECT_EQ(tvq7sim::Machine::Current(), nullptr);
}

TEST(MachineShutdown, MachinesCanFollowEachOther) {
  for (int i = 0; i < 3; ++i) {
    tvq7sim::Machine m;
    EXPECT_EQ(tvq7sim::Machine::Current(), &m);
    // From the second pass on, this shows that the IRQL left raised by the previous machine does
    // not carry over.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    m.RunFor(kSecond);
    // Each machine starts its clock at zero, so the time is one second in every pass and does not
    // add up.
    EXPECT_EQ(m.Now(), kSecond);
    KIRQL old = KeRaiseIrqlToDpcLevel();  // left raised: the next machine starts afresh
    (void)old;
  }
}

}  // namespace
