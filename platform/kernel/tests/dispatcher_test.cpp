// Semantics of the dispatcher objects, waits, timers, DPCs, IRQL and locks,
// all measured in simulated time.
#include <wdm.h>

#include <atomic>
#include <vector>

#include "sim_time.h"
#include "tvq7sim/gtest_machine.h"

namespace {

using tvq7sim::kMillisecond;
using tvq7sim::kSecond;

using tvq7test::Relative;

// Counts in exact times: no clock ticks (their own tests are in clock_test).
tvq7sim::MachineOptions ExactClock() {
  tvq7sim::MachineOptions o;
  // With ticks off, a timer or time-out ends exactly when it is due, so these tests can compare
  // times with EXPECT_EQ instead of a range.
  o.clockTicks = false;
  return o;
}

class DispatcherTest : public tvq7sim::MachineTest {
 protected:
  DispatcherTest() : MachineTest(ExactClock()) {}
  // Starts n threads that each wait once for object and count when woken.
  std::vector<tvq7sim::Thread> StartWaiters(int n, PVOID object, std::atomic<int> &woken) {
    // The threads keep a pointer to the object and a reference to woken, so the caller must join
    // them before either goes out of scope. The helper also moves the clock on by 1 ms, which
    // counts in any absolute time checked later.
    std::vector<tvq7sim::Thread> threads;
    for (int i = 0; i < n; ++i)
      threads.push_back(machine().StartThread("waiter", [object, &woken] {
        EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr),
                  STATUS_WAIT_0);
        woken++;
      }));
    machine().RunFor(kMillisecond);  // all of them are blocked now
    return threads;
  }
};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
struct EventCase {
  const char *name;
  EVENT_TYPE type;
  int waiters;
  int wokenBySet;      // waiters woken by one KeSetEvent
  LONG stateAfterSet;  // signal state after it
};

class EventTest : public DispatcherTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventTest, SetWakesWaitersAsTheTypeSays) {
  const EventCase &c = GetParam();
  KEVENT event;
  // The event starts clear, so the waiters block until the first KeSetEvent.
  KeInitializeEvent(&event, c.type, FALSE);
  std::atomic<int> woken{0};
  auto threads = StartWaiters(c.waiters, &event, woken);
  EXPECT_EQ(woken.load(), 0);
  // KeSetEvent returns the state before the call, which is 0 because nothing has set the event
  // yet.
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  machine().RunFor(kMillisecond);
  EXPECT_EQ(woken.load(), c.wokenBySet);
  // A synchronization event is reset by the waiter it releases, so it reads 0 after waking one.
  // With no waiter to take the signal it stays at 1, and a notification event stays at 1 in either
  // case.
  EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterSet);
  // Release the rest.
  while (woken.load() < c.waiters) {
    // Only the synchronization event with three waiters gets here: one was woken above, so two
    // more sets follow. Time must move between them so that each woken thread can count itself, or
    // the loop would set the event again too early.
    KeSetEvent(&event, 0, FALSE);
    machine().RunFor(kMillisecond);
  }
  for (auto &t : threads) t.Join();
}

INSTANTIATE_TEST_SUITE_P(
    Types, EventTest,
    ::testing::Values(EventCase{"NotificationNoWaiter", NotificationEvent, 0, 0, 1},
                      EventCase{"NotificationWakesAll", NotificationEvent, 3, 3, 1},
                      EventCase{"SynchronizationNoWaiterStaysSet", SynchronizationEvent, 0, 0, 1},
                      EventCase{"SynchronizationWakesOne", SynchronizationEvent, 3, 1, 0}),
    [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, SignalledEventSatisfiesWaitAsTheTypeSays) {
  // A time-out of zero turns each wait into a poll that returns at once, with STATUS_TIMEOUT if
  // the object is clear.
  LARGE_INTEGER zero{};
  KEVENT manual, automatic;
  KeInitializeEvent(&manual, NotificationEvent, TRUE);
  KeInitializeEvent(&automatic, SynchronizationEvent, TRUE);
  // Two polls in a row show that a wait leaves a notification event signalled.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(KeWaitForSingleObject(&manual, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
  // The first wait uses up the signal of the synchronization event, so the second one times out.
  EXPECT_EQ(KeWaitForSingleObject(&automatic, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&automatic, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // KeResetEvent returns the state before the reset. KeClearEvent, used further down, returns
  // nothing, so its effect is read back separately.
  EXPECT_EQ(KeResetEvent(&manual), 1);
  EXPECT_EQ(KeWaitForSingleObject(&manual, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&manual, 0, FALSE);
  KeClearEvent(&manual);
  EXPECT_EQ(KeReadStateEvent(&manual), 0);
  EXPECT_EQ(machine().Now(), 0);  // polls take no time
}

// ---------------------------------------------------------------------------
// Semaphores and mutexes
// ---------------------------------------------------------------------------
TEST_F(DispatcherTest, SemaphoreCountsAndRefusesToPassItsLimit) {
  LARGE_INTEGER zero{};
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 1, 3);
  // The return value is the count before the release: 1, which then becomes 1 + 2 = 3, exactly the
  // limit.
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 1);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 3);
  // Going past the limit is reported as a violation, which the macro expects. The refused release
  // leaves the count at 3 instead of adding part of it.
  EXPECT_VIOLATION("semaphore limit exceeded", EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 3));
  EXPECT_EQ(KeReadStateSemaphore(&sem), 3);
  // Three polls use up the count of 3, so the fourth times out and the waiters started below find
  // nothing to take.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

  std::atomic<int> woken{0};
  auto threads = StartWaiters(3, &sem, woken);
  KeReleaseSemaphore(&sem, 0, 2, FALSE);
  machine().RunFor(kMillisecond);
  EXPECT_EQ(woken.load(), 2);
  // Both released units went to waiters, so none is left over for the third thread, which stays
  // blocked until the next release.
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
  KeReleaseSemaphore(&sem, 0, 1, FALSE);
  for (auto &t : threads) t.Join();
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // A free mutex reads 1, and each acquisition by its owner takes one off, so three of them give 1
  // - 3 = -2.
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateMutex(&mutex), -2);

  LONGLONG acquiredAt = -1;
  auto other = machine().StartThread("other", [&] {
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    acquiredAt = machine().Now();
    KeReleaseMutex(&mutex, FALSE);
  });
  machine().RunFor(kMillisecond);
  // Each release returns the state before it, so the three calls give -2, -1 and 0. The mutex
  // becomes free only at the last, when the releases match the acquisitions.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -2);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  machine().RunFor(kMillisecond);
  EXPECT_EQ(acquiredAt, -1);  // still owned once
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  other.Join();
  // Two runs of 1 ms passed before the last release, and the other thread gets the mutex at that
  // moment.
  EXPECT_EQ(acquiredAt, 2 * kMillisecond);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(DispatcherTest, MutexOfAnEndedOwnerIsAbandoned) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // Ending a thread that still owns a mutex counts as a violation. The owner is joined inside the
  // macro so that the report falls within the part where it is expected.
  EXPECT_VIOLATION("thread ended owning a mutex", {
    auto owner = machine().StartThread("owner", [&] {
      KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    });
    owner.Join();
  });
  // The wait does succeed, but its status tells the new owner that the last one never released the
  // mutex. This thread now owns it and has to release it, which is why the next call returns 0.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr),
            STATUS_ABANDONED_WAIT_0);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
}

// ---------------------------------------------------------------------------
// Multiple waits and time-outs
// ---------------------------------------------------------------------------
struct MultiWaitCase {
  const char *name;
  WAIT_TYPE type;
  // Holds the indexes of the events set before the wait; the others stay clear.
  std::vector<int> signalled;  // of five synchronization events
  size_t count;                // objects waited on
  NTSTATUS expected;
  LONGLONG elapsed;  // simulated time the wait takes (10 ms time-out)
  // Entry i is the expected state of event i once the wait has returned.
  std::vector<LONG> statesAfter;
};

class MultiWaitTest : public DispatcherTest, public ::testing::WithParamInterface<MultiWaitCase> {};

TEST_P(MultiWaitTest, ReturnsTheStatusAndConsumesWhatItShould) {
  const MultiWaitCase &c = GetParam();
  KEVENT events[5];
  PVOID objects[5];
  for (int i = 0; i < 5; ++i) {
    KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
    objects[i] = &events[i];
  }
  for (int i : c.signalled) KeSetEvent(&events[i], 0, FALSE);
  KWAIT_BLOCK blocks[5];
  LARGE_INTEGER timeout = Relative(10 * kMillisecond);
  LONGLONG start = machine().Now();
  // The wait blocks built into a thread cover THREAD_WAIT_OBJECTS objects. A longer list, such as
  // the case with five events, has to bring its own array.
  EXPECT_EQ(KeWaitForMultipleObjects((ULONG)c.count, objects, c.type, Executive, KernelMode, FALSE,
                                     &timeout, c.count > THREAD_WAIT_OBJECTS ? blocks : nullptr),
            c.expected);
  EXPECT_EQ(machine().Now() - start, c.elapsed);
  for (size_t i = 0; i < c.statesAfter.size(); ++i)
    EXPECT_EQ(KeReadStateEvent(&events[i]), c.statesAfter[i]) << "event " << i;
}

// In the first case events 1 and 2 are set: the wait returns index 1 and resets that event alone,
// leaving {0, 0, 1}. In the last case events 0 and 2 are set but 1 never is, so the wait lasts the
// full 10 ms and leaves both signals in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiWaitTest,
    ::testing::Values(
        MultiWaitCase{"AnyTakesTheFirstSignalled", WaitAny, {1, 2}, 3, STATUS_WAIT_1, 0, {0, 0, 1}},
        MultiWaitCase{"AnyOfFiveWithBlockArray", WaitAny, {4}, 5, STATUS_WAIT_0 + 4, 0,
                      {0, 0, 0, 0, 0}},
        MultiWaitCase{"AnyTimesOut", WaitAny, {}, 3, STATUS_TIMEOUT, 10 * kMillisecond, {0, 0, 0}},
        MultiWaitCase{"AllWhenAllAreSignalled", WaitAll, {0, 1, 2}, 3, STATUS_SUCCESS, 0, {0, 0, 0}},
        MultiWaitCase{"AllTimesOutAndConsumesNothing", WaitAll, {0, 2}, 3, STATUS_TIMEOUT,
                      10 * kMillisecond, {1, 0, 1}}),
    [](const ::testing::TestParamInfo<MultiWaitCase> &info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, WaitAllIsSatisfiedOnlyWhenTheLastObjectArrives) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  // The two event types differ on purpose: after the wait the synchronization event must be clear,
  // while the notification event must still be set.
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  LONGLONG wokeAt = -1;
  auto waiter = machine().StartThread("waiter", [&] {
    PVOID objects[2] = {&a, &b};
    status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                      nullptr);
    wokeAt = machine().Now();
  });
  machine().RunFor(5 * kMillisecond);
  // At 5 ms one of the two objects is ready. The waiter must go on sleeping without using up that
  // signal, since another thread could still take it.
  KeSetEvent(&a, 0, FALSE);
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(KeReadStateEvent(&a), 1);  // not taken while b is clear
  KeSetEvent(&b, 0, FALSE);
  waiter.Join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  // The second event is set after two runs of 5 ms, and the waiter wakes at that same instant.
  EXPECT_EQ(wokeAt, 10 * kMillisecond);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 1);
}

// Negative time-outs are relative to now and positive ones are points in system time, both in 100
// ns units. The elapsed field is what the wait should take on the simulated clock.
struct TimeoutCase {
  const char *name;
  LONGLONG timeout;  // as passed; absolute ones are made from the system time
  bool absolute;
  LONGLONG elapsed;
};

class TimeoutTest : public DispatcherTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, TimesOutAfterExactlyTheSimulatedDuration) {
  const TimeoutCase &c = GetParam();
  machine().RunFor(3 * kMillisecond);  // not at zero
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = c.timeout;
  if (c.absolute) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The offset is added to the current system time. An offset of minus one second still gives a
    // positive sum, so it is taken as an absolute time already past and the wait returns at once.
    timeout.QuadPart += now.QuadPart;
  }
  LONGLONG start = machine().Now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(machine().Now() - start, c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TimeoutTest,
    ::testing::Values(TimeoutCase{"Zero", 0, false, 0},
                      TimeoutCase{"RelativeTenMs", -10 * kMillisecond, false, 10 * kMillisecond},
                      TimeoutCase{"RelativeOneHour", -3600 * kSecond, false, 3600 * kSecond},
                      TimeoutCase{"AbsoluteInTwentyFiveMs", 25 * kMillisecond, true,
                                  25 * kMillisecond},
                      TimeoutCase{"AbsoluteInThePast", -kSecond, true, 0}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, DelayAndTimeQueriesFollowTheSimulatedClock) {
  LARGE_INTEGER interval = Relative(1500 * kMillisecond);
  LARGE_INTEGER freq, sys0, sys1, ticks;
  KeQuerySystemTime(&sys0);
  LARGE_INTEGER qpc0 = KeQueryPerformanceCounter(&freq);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  LARGE_INTEGER qpc1 = KeQueryPerformanceCounter(nullptr);
  KeQuerySystemTime(&sys1);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(machine().Now(), 1500 * kMillisecond);
  EXPECT_EQ(KeQueryInterruptTime(), (ULONGLONG)(1500 * kMillisecond));
  // Within one count of the counter.
  EXPECT_NEAR((double)(qpc1.QuadPart - qpc0.QuadPart) * kSecond / freq.QuadPart,
              1500.0 * kMillisecond, (double)kSecond / freq.QuadPart);
  EXPECT_EQ(sys1.QuadPart - sys0.QuadPart, 1500 * kMillisecond);
  // The tick count goes up once per time increment, so the expected value is the number of whole
  // increments in 1.5 s, with the remainder dropped.
  EXPECT_EQ(ticks.QuadPart, 1500 * kMillisecond / (LONGLONG)KeQueryTimeIncrement());
}

// ---------------------------------------------------------------------------
// Timers and DPCs
// ---------------------------------------------------------------------------
struct DpcLog {
  // LogDpc fills this in, and -1 in lastTime or irql means that it has not run. Tests flush the
  // DPC queue or run the clock past the due time before they read it.
  std::atomic<int> runs{0};
  std::atomic<LONGLONG> lastTime{-1};
  std::atomic<int> irql{-1};
  std::vector<int> order;  // appended by DPCs only (one DPC processor)
  PVOID args[2] = {};
};

VOID LogDpc(PKDPC, PVOID context, PVOID arg1, PVOID arg2) {
  DpcLog *log = (DpcLog *)context;
  log->irql = KeGetCurrentIrql();
  log->lastTime = (LONGLONG)KeQueryInterruptTime();
  log->args[0] = arg1;
  log->args[1] = arg2;
  // Raised last, so whoever sees the new count also finds the other values of that run stored.
  log->runs++;
}

TEST_F(DispatcherTest, OneShotTimerSignalsAndRunsItsDpcAtTheDueTime) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  // KeSetTimer returns whether the timer was already set, so the first call gives FALSE.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(20 * kMillisecond), &dpc));
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(machine().Now(), 20 * kMillisecond);
  // The wait above ends when the timer is signalled, which does not prove that its DPC has
  // finished. The flush waits for it before the log is read.
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.runs.load(), 1);
  EXPECT_EQ(log.lastTime.load(), 20 * kMillisecond);
  EXPECT_EQ(log.irql.load(), DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&timer));  // notification timers stay signalled
  machine().RunFor(100 * kMillisecond);
  EXPECT_EQ(log.runs.load(), 1);
}

TEST_F(DispatcherTest, PeriodicTimerRepeatsUntilCancelled) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  // The due time is in 100 ns units but the period is in milliseconds, so both of these mean 10
  // ms.
  KeSetTimerEx(&timer, Relative(10 * kMillisecond), 10, &dpc);
  // Runs fall at 10, 20 and so on up to 100 ms, which makes ten. Stopping at 105 ms keeps the
  // check away from the moment of a run.
  machine().RunFor(105 * kMillisecond);
  EXPECT_EQ(log.runs.load(), 10);
  EXPECT_EQ(log.lastTime.load(), 100 * kMillisecond);
  // A periodic timer stays set after each run, so cancelling returns TRUE. The second cancel finds
  // nothing set and returns FALSE.
  EXPECT_TRUE(KeCancelTimer(&timer));
  machine().RunFor(100 * kMillisecond);
  EXPECT_EQ(log.runs.load(), 10);
  EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(DispatcherTest, CancelledTimerNeverFiresAndResettingMovesIt) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  KeSetTimer(&timer, Relative(10 * kMillisecond), &dpc);
  // Setting a timer again replaces its due time. At 20 ms the old time of 10 ms has passed without
  // a run and the new one of 30 ms is still ahead.
  EXPECT_TRUE(KeSetTimer(&timer, Relative(30 * kMillisecond), &dpc));  // was still set
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(log.runs.load(), 0);
  EXPECT_TRUE(KeCancelTimer(&timer));
  machine().RunFor(50 * kMillisecond);
  EXPECT_EQ(log.runs.load(), 0);
  // Cancelling does not signal the timer, so a thread waiting on it would not be released.
  EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(DispatcherTest, SynchronizationTimerReleasesOneWaiter) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  std::atomic<int> woken{0};
  auto threads = StartWaiters(2, &timer, woken);
  KeSetTimer(&timer, Relative(5 * kMillisecond), nullptr);
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(woken.load(), 1);
  // The waiter that was released also reset the timer, so the second thread needs the timer to be
  // set and to expire again.
  EXPECT_FALSE(KeReadStateTimer(&timer));
  KeSetTimer(&timer, Relative(5 * kMillisecond), nullptr);
  for (auto &t : threads) t.Join();
  EXPECT_EQ(woken.load(), 2);
}

// One queued DPC together with what it should record. The order vector is shared by the DPCs
// without a lock, which works because they run one after another.
struct OrderedDpc {
  KDPC dpc;
  int id;
  std::vector<int> *order;
  PKSPIN_LOCK gate;  // taken and released first, if set
  std::atomic<bool> started{false};
};

VOID OrderDpc(PKDPC, PVOID context, PVOID, PVOID) {
  OrderedDpc *d = (OrderedDpc *)context;
  // Set before the gate is taken, so the test can tell that this DPC has left the queue while it
  // is still held back.
  d->started = true;
  if (d->gate) {
    KeAcquireSpinLockAtDpcLevel(d->gate);
    KeReleaseSpinLockFromDpcLevel(d->gate);
  }
  d->order->push_back(d->id);
}

TEST_F(DispatcherTest, DpcsRunInQueueOrderAndQueueOnlyOnce) {
  std::vector<int> order;
  KSPIN_LOCK gate;
  KeInitializeSpinLock(&gate);
  OrderedDpc first{{}, 1, &order, &gate, {}}, second{{}, 2, &order, nullptr, {}},
      urgent{{}, 3, &order, nullptr, {}};
  KeInitializeDpc(&first.dpc, OrderDpc, &first);
  KeInitializeDpc(&second.dpc, OrderDpc, &second);
  KeInitializeDpc(&urgent.dpc, OrderDpc, &urgent);
  // High importance puts a DPC at the front of the queue instead of the back.
  KeSetImportanceDpc(&urgent.dpc, HighImportance);

  KIRQL old;
  KeAcquireSpinLock(&gate, &old);  // holds the first DPC back
  // While this DPC spins on the gate, the ones queued below cannot start. Without that, the second
  // could run before it is queued again or removed, and those results would depend on timing.
  EXPECT_TRUE(KeInsertQueueDpc(&first.dpc, nullptr, nullptr));
  while (!first.started) YieldProcessor();  // running, not queued any more
  EXPECT_TRUE(KeInsertQueueDpc(&second.dpc, nullptr, nullptr));
  // A DPC that is already queued is not queued again, so a single removal takes it out and the
  // next removal finds nothing.
  EXPECT_FALSE(KeInsertQueueDpc(&second.dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&second.dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&second.dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&second.dpc, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&urgent.dpc, nullptr, nullptr));
  // The gate must be opened before the flush: the flush waits for the first DPC, and that one
  // waits for the gate.
  KeReleaseSpinLock(&gate, old);
  KeFlushQueuedDpcs();
  // The first was already running. The urgent one was queued after the second but went ahead of
  // it.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

TEST_F(DispatcherTest, DpcReceivesItsArguments) {
  KDPC dpc;
  DpcLog log;
  KeInitializeDpc(&dpc, LogDpc, &log);
  // Only the addresses are used, to recognise the arguments, so the variables need no values.
  int a, b;
  KeInsertQueueDpc(&dpc, &a, &b);
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.args[0], &a);
  EXPECT_EQ(log.args[1], &b);
  EXPECT_EQ(log.irql.load(), DISPATCH_LEVEL);
}

// ---------------------------------------------------------------------------
// IRQL and locks
// ---------------------------------------------------------------------------
TEST_F(DispatcherTest, IrqlRaisesAndLowersPerThread) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  KIRQL older = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(older, APC_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // Starts at a level the thread should not report, so PASSIVE_LEVEL below can only have come from
  // the thread itself.
  KIRQL other = HIGH_LEVEL;
  auto t = machine().StartThread("other", [&] { other = KeGetCurrentIrql(); });
  // Join blocks, and a thread may not block at DISPATCH_LEVEL, so the level comes down first. The
  // saved levels are restored in the reverse order of the raises.
  KeLowerIrql(older);
  t.Join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Selects which lock calls a test uses. The classic form gives the old IRQL to the caller, while
// the in-stack form keeps it in the queue handle, which must therefore last until the release.
enum class LockForm { Classic, InStack };

class SpinLockTest : public DispatcherTest, public ::testing::WithParamInterface<LockForm> {};

TEST_P(SpinLockTest, ExcludesOtherThreadsAndRestoresIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // deliberately not atomic
  // Run by two new threads and the test's own, giving 3 * 20000 = 60000 increments. If two threads
  // were ever inside the lock together, an increment could be lost and the total would fall short.
  auto body = [&] {
    for (int i = 0; i < 20000; ++i) {
      if (GetParam() == LockForm::Classic) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        counter++;
        KeReleaseSpinLock(&lock, old);
      } else {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        counter++;
        KeReleaseInStackQueuedSpinLock(&handle);
      }
      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
  };
  auto a = machine().StartThread("a", body);
  auto b = machine().StartThread("b", body);
  body();
  a.Join();
  b.Join();
  EXPECT_EQ(counter, 60000);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_P(SpinLockTest, DpcLevelFormsKeepTheIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // The forms for DPC level neither raise nor restore the IRQL, so the caller must already be at
  // DISPATCH_LEVEL and lower it again afterwards.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  if (GetParam() == LockForm::Classic) {
    KeAcquireSpinLockAtDpcLevel(&lock);
    // KeTestSpinLock returns TRUE when the lock is free, so FALSE here means that it is held.
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
  } else {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
  }
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));
  KeLowerIrql(old);
}

INSTANTIATE_TEST_SUITE_P(Forms, SpinLockTest, ::testing::Values(LockForm::Classic, LockForm::InStack));

// ---------------------------------------------------------------------------
// Interlocked operations and lists
// ---------------------------------------------------------------------------
TEST_F(DispatcherTest, InterlockedOperationsReturnWhatWindowsReturns) {
  LONG v = 5;
  // Increment and decrement return the new value, while the exchange, add, or and and forms below
  // return the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  // The new value comes before the one compared with. Here v is 9 + 3 = 12 and matches, so it
  // becomes 1; the next call compares with 12 again and changes nothing.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 12), 1);  // no exchange
  // 1 | 6 gives 7, then 7 & 3 gives 3, and each call returns the value before its change.
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(v, 3);
  // Too large for 32 bits, so an operation that handled only the lower half would show up.
  LONG64 w = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 0, (1LL << 40) + 1), (1LL << 40) + 1);
  EXPECT_EQ(w, 0);
  int x, y;
  PVOID p = &x;
  EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &y), &y);
  EXPECT_EQ(p, nullptr);
}

TEST_F(DispatcherTest, InterlockedListsKeepOrderAndReportPreviousEntries) {
  LIST_ENTRY head, e[3];
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  InitializeListHead(&head);
  // An insert returns the entry that was last, or first for a head insert, before the call, and
  // null if the list was empty.
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &e[0], &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &e[1], &lock), &e[0]);
  // The list is now e[2], e[0], e[1], which is the order the removals below must follow.
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &e[2], &lock), &e[0]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e[2]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e[0]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e[1]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(DispatcherTest, SListIsLastInFirstOutWithDepth) {
  SLIST_HEADER head;
  SLIST_ENTRY e[3];
  InitializeSListHead(&head);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  for (auto &entry : e) InterlockedPushEntrySList(&head, &entry);
  EXPECT_EQ(QueryDepthSList(&head), 3);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &e[2]);
  EXPECT_EQ(QueryDepthSList(&head), 2);
  // Flushing empties the list in one step and returns its entries still linked, newest first:
  // e[1], then e[0].
  PSLIST_ENTRY all = InterlockedFlushSList(&head);
  EXPECT_EQ(all, &e[1]);
  EXPECT_EQ(all->Next, &e[0]);
  EXPECT_EQ(QueryDepthSList(&head), 0);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST_F(DispatcherTest, SListSurvivesConcurrentPushAndPop) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  // Sized once and never grown, because the list links point straight into this storage.
  std::vector<SLIST_ENTRY> entries(3000);
  auto body = [&](size_t from) {
    for (size_t i = from; i < from + 1000; ++i) {
      InterlockedPushEntrySList(&head, &entries[i]);
      // Each thread has pushed more entries than it has popped whenever it gets here, so the list
      // is not empty and the pop succeeds, though it may take another thread's entry. That makes
      // 3000 pushes less 1500 pops.
      if (i % 2) InterlockedPopEntrySList(&head);
    }
  };
  auto a = machine().StartThread("a", [&] { body(0); });
  auto b = machine().StartThread("b", [&] { body(1000); });
  body(2000);
  a.Join();
  b.Join();
  size_t n = 0;
  // The threads have been joined, so the detached chain can be walked without a lock.
  for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e; e = e->Next) ++n;
  EXPECT_EQ(n, 1500u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Executive resources
// ---------------------------------------------------------------------------
TEST_F(DispatcherTest, ResourceIsSharedByReadersAndExclusiveForAWriter) {
  ERESOURCE resource;
  ASSERT_EQ(ExInitializeResourceLite(&resource), STATUS_SUCCESS);
  // TRUE means wait if needed and FALSE means return at once. The same thread may share the
  // resource more than once, and each time needs its own release.
  EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE));
  EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE));  // recursive
  EXPECT_EQ(ExIsResourceAcquiredSharedLite(&resource), 2u);
  std::atomic<int> readers{0};
  std::atomic<LONGLONG> writerAt{-1};
  auto reader = machine().StartThread("reader", [&] {
    EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, FALSE));  // shared with main
    readers++;
    ExReleaseResourceLite(&resource);
  });
  // The reader is finished before the writer starts, so no waiting writer can affect its request.
  reader.Join();
  EXPECT_EQ(readers, 1);
  auto writer = machine().StartThread("writer", [&] {
    // The attempt without waiting fails while the main thread shares the resource. The next call
    // then blocks until both of the main thread's holds are gone.
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&resource, FALSE));
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&resource, TRUE));
    writerAt = machine().Now();
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&resource));
    ExReleaseResourceLite(&resource);
  });
  machine().RunFor(kMillisecond);
  EXPECT_EQ(writerAt, -1);  // main still shares it
  ExReleaseResourceLite(&resource);
  ExReleaseResourceLite(&resource);
  writer.Join();
  // The clock stood at 1 ms when the last share was released, and the writer gets in without any
  // more time passing.
  EXPECT_EQ(writerAt, kMillisecond);
  EXPECT_EQ(ExDeleteResourceLite(&resource), STATUS_SUCCESS);
}

}  // namespace
