// Clocks as a real machine shows them: a performance counter that is not
// 10 MHz, interrupt and system time that move in clock ticks, timers that fire
// on a tick and a little late, and drivers that may ask for shorter ticks.
#include <wdm.h>

#include <atomic>
#include <set>

#include "sim_time.h"
#include "tvq7sim/gtest_machine.h"

namespace {

using tvq7sim::kMicrosecond;
using tvq7sim::kMillisecond;
using tvq7sim::kSecond;
using tvq7test::Relative;

// Counted in 100 ns units. 64 of these make exactly one second, which the last TickCase depends
// on.
constexpr LONGLONG kTick = 156250;  // 15.625 ms

class ClockTest : public tvq7sim::MachineTest {};

TEST_F(ClockTest, PerformanceCounterIsNotTenMegahertzAndFollowsEveryMicrosecond) {
  LARGE_INTEGER freq;
  LARGE_INTEGER a = KeQueryPerformanceCounter(&freq);
  EXPECT_NE(freq.QuadPart, 10000000);
  EXPECT_EQ(freq.QuadPart, machine().Options().performanceFrequency);
  machine().RunFor(10 * kMicrosecond);
  LARGE_INTEGER b = KeQueryPerformanceCounter(nullptr);
  EXPECT_EQ(b.QuadPart - a.QuadPart, freq.QuadPart / 100000);  // 10 us worth of counts
  EXPECT_EQ(b.QuadPart, machine().PerformanceCounterAt(machine().Now()));
}

TEST(ClockOptionsTest, PerformanceFrequencyIsSettable) {
  tvq7sim::MachineOptions o;
  o.performanceFrequency = 24000000;
  tvq7sim::Machine m(o);
  LARGE_INTEGER freq;
  KeQueryPerformanceCounter(&freq);
  EXPECT_EQ(freq.QuadPart, 24000000);
  // The count below is compared as it stands, not as a difference, so the test also needs a new
  // machine's counter to start at zero.
  m.RunFor(kSecond);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, 24000000);
}

// The ticked value is the last tick boundary at or before the time. For example, 25.625 ms lies
// between ticks at 15.625 and 31.25 ms, so the answer is 15.625 ms.
struct TickCase {
  LONGLONG at;       // simulated time
  LONGLONG ticked;   // what KeQueryInterruptTime answers then
};

class TickedTimeTest : public ClockTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TickedTimeTest, InterruptAndSystemTimeMoveInTicksThePreciseFormsDoNot) {
  const TickCase &c = GetParam();
  machine().RunUntil(c.at);
  EXPECT_EQ(KeQueryInterruptTime(), (ULONGLONG)c.ticked);
  LARGE_INTEGER sys, precise;
  KeQuerySystemTime(&sys);
  KeQuerySystemTimePrecise(&precise);
  // Taking off the boot time puts system time on the same scale as interrupt time, so one expected
  // value serves for both and they must step together.
  EXPECT_EQ(sys.QuadPart - machine().Options().bootSystemTime, c.ticked);
  EXPECT_EQ(precise.QuadPart - machine().Options().bootSystemTime, c.at);
  ULONG64 qpc = 0;
  // The counter value handed back must belong to the same instant as the returned time, so it is
  // checked against the counter at c.at.
  EXPECT_EQ(KeQueryInterruptTimePrecise(&qpc), (ULONGLONG)c.at);
  EXPECT_EQ((LONGLONG)qpc, machine().PerformanceCounterAt(c.at));
}

INSTANTIATE_TEST_SUITE_P(Times, TickedTimeTest,
                         ::testing::Values(TickCase{kMillisecond, 0}, TickCase{kTick - 1, 0},
                                           TickCase{kTick, kTick},
                                           TickCase{kTick + 10 * kMillisecond, kTick},
                                           TickCase{kSecond, 64 * kTick}));

// Written by the DPC and read by the test's thread. A value of -1 in at means that the DPC has not
// run.
struct TimerLog {
  std::atomic<int> runs{0};
  std::atomic<LONGLONG> at{-1};
};

VOID LogTimer(PKDPC, PVOID context, PVOID, PVOID) {
  auto *log = static_cast<TimerLog *>(context);
  // The precise form is needed here, because the ticked one would round away the lateness being
  // measured.
  log->at = (LONGLONG)KeQueryInterruptTimePrecise(nullptr);
  log->runs++;
}

// Sets a one-shot timer and returns how long after the call its DPC ran. Timer, DPC and log live
// on this stack frame, so the DPC has to be finished before the function returns.
LONGLONG FireTime(tvq7sim::Machine &m, LONGLONG due) {
  KTIMER timer;
  KDPC dpc;
  TimerLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogTimer, &log);
  LONGLONG start = m.Now();
  KeSetTimer(&timer, Relative(due), &dpc);
  // Rounding up to a tick adds less than one tick, and the second leaves room for the lateness.
  m.RunFor(due + 2 * kTick);
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.runs, 1);
  return log.at - start;
}

TEST_F(ClockTest, TimerFiresOnTheTickAfterItsDueTimeAndALittleLate) {
  LONGLONG lateness = machine().Options().timerLateness;
  LONGLONG fired = FireTime(machine(), 20 * kMillisecond);
  // Started at zero, 20 ms falls between the ticks at 15.625 and 31.25 ms, so the timer must wait
  // for the second one.
  EXPECT_GE(fired, 2 * kTick);
  EXPECT_LE(fired, 2 * kTick + lateness);
}

TEST(ClockSeedTest, TimerLatenessFollowsTheSeed) {
  std::set<LONGLONG> seen;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    tvq7sim::MachineOptions o;
    o.seed = seed;
    tvq7sim::Machine m(o);
    seen.insert(FireTime(m, 20 * kMillisecond));
  }
  // Two seeds may happen to give the same lateness, so four different values out of six are
  // enough.
  EXPECT_GE(seen.size(), 4u);
  tvq7sim::MachineOptions o;
  o.seed = 3;
  LONGLONG first, second;
  {
    // The block ends this machine before the next one with the same seed is made.
    tvq7sim::Machine m(o);
    first = FireTime(m, 20 * kMillisecond);
  }
  {
    tvq7sim::Machine m(o);
    second = FireTime(m, 20 * kMillisecond);
  }
  EXPECT_EQ(first, second);
}

TEST_F(ClockTest, PeriodicTimerShorterThanATickRunsOncePerTick) {
  KTIMER timer;
  KDPC dpc;
  TimerLog log;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeInitializeDpc(&dpc, LogTimer, &log);
  KeSetTimerEx(&timer, Relative(10 * kMillisecond), 10, &dpc);
  machine().RunFor(kSecond);
  KeCancelTimer(&timer);
  KeFlushQueuedDpcs();
  // One second holds 64 ticks, so a 10 ms period gives about 64 runs and not 100. The range leaves
  // room for lateness at either end.
  EXPECT_GE(log.runs, 60);
  EXPECT_LE(log.runs, 65);
}

TEST_F(ClockTest, DriverAskingForShorterTicksGetsThemUntilItLetsGo) {
  EXPECT_EQ(machine().ClockResolution(), kTick);
  EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);  // 1 ms
  EXPECT_EQ(machine().ClockResolution(), 10000);
  machine().RunUntil(25 * kMillisecond);
  // 25 ms is a multiple of 1 ms but not of 15.625 ms, so this holds only with the shorter tick.
  EXPECT_EQ(KeQueryInterruptTime(), (ULONGLONG)(25 * kMillisecond));
  LONGLONG fired = FireTime(machine(), 2500 * kMicrosecond);
  // The call starts at 25 ms and is due at 27.5 ms, so the next 1 ms tick is at 28 ms, 3 ms after
  // the start.
  EXPECT_GE(fired, 3 * kMillisecond);
  EXPECT_LE(fired, 3 * kMillisecond + machine().Options().timerLateness);
  EXPECT_EQ(ExSetTimerResolution(1, TRUE), 5000u);  // 0.5 ms at best
  // With FALSE the first argument does not choose a resolution. This one call ends both requests
  // above.
  EXPECT_EQ(ExSetTimerResolution(0, FALSE), (ULONG)kTick);
  EXPECT_EQ(machine().ClockResolution(), kTick);
}

// A system thread's delay ends on a tick like a timer; the test's own
// thread (a stand-in, not driver code) keeps exact time.
TEST_F(ClockTest, SystemThreadDelaysEndOnATick) {
  std::atomic<LONGLONG> took{-1};
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(
                &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) {
                  LONGLONG start = (LONGLONG)KeQueryInterruptTimePrecise(nullptr);
                  LARGE_INTEGER interval = Relative(kMillisecond);
                  KeDelayExecutionThread(KernelMode, FALSE, &interval);
                  *static_cast<std::atomic<LONGLONG> *>(context) =
                      (LONGLONG)KeQueryInterruptTimePrecise(nullptr) - start;
                },
                &took),
            STATUS_SUCCESS);
  PVOID thread;
  // The wait takes an object, not a handle, so the handle is turned into a referenced pointer.
  // Both the reference and the handle have to be given up afterwards.
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  ZwClose(handle);
  // The 1 ms delay begins at time zero and is held until the first tick, with no lateness added.
  EXPECT_EQ(took, kTick);
  LONGLONG start = machine().Now();
  machine().RunFor(kMillisecond);
  EXPECT_EQ(machine().Now() - start, kMillisecond);
}

}  // namespace
