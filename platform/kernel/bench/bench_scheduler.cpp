// Scheduler speed: simulated seconds per wall-clock second on a machine
// with 1000 timer wake-ups per simulated second, on either schedule.
#include <benchmark/benchmark.h>
#include <wdm.h>

#include <atomic>

#include "tvq7sim/machine.h"

namespace {

// Times how fast the simulated machine advances while a 1 ms periodic timer keeps waking
// something. The first argument picks who is woken, a waiting thread or a DPC, and both add to one
// shared atomic count. Each iteration runs one simulated second.
enum Waker { kThread = 0, kDpc = 1 };
enum Mode { kDeterministic = 0, kConcurrent = 1 };

struct Load {
  KTIMER timer;
  KDPC dpc;
  std::atomic<long> wakeups{0};
  std::atomic<bool> stop{false};
};

VOID CountDpc(PKDPC, PVOID context, PVOID, PVOID) { ((Load *)context)->wakeups++; }

void SchedulerTimerWakeups(benchmark::State &state) {
  tvq7sim::MachineOptions options;
  options.schedule = state.range(1) == kConcurrent ? tvq7sim::Schedule::Concurrent
                                                   : tvq7sim::Schedule::Deterministic;
  tvq7sim::Machine machine(options);
  ExSetTimerResolution(10000, TRUE);  // 1 ms ticks, as a driver asks for them
  Load load;
  // A synchronization timer resets when it satisfies a wait; a notification timer would stay
  // signaled and let the waiter loop spin.
  KeInitializeTimerEx(&load.timer, SynchronizationTimer);
  KeInitializeDpc(&load.dpc, CountDpc, &load);
  bool dpc = state.range(0) == kDpc;
  LARGE_INTEGER due;
  // Negative means relative to now: -10000 units of 100 ns is 1 ms ahead.
  due.QuadPart = -tvq7sim::kMillisecond;
  KeSetTimerEx(&load.timer, due, 1, dpc ? &load.dpc : nullptr);  // 1 ms period
  tvq7sim::Thread waiter;
  if (!dpc)
    waiter = machine.StartThread("timer waiter", [&] {
      while (!load.stop) {
        KeWaitForSingleObject(&load.timer, Executive, KernelMode, FALSE, nullptr);
        load.wakeups++;
      }
    });
  for (auto _ : state) machine.RunFor(tvq7sim::kSecond);
  // The timer must still be running here: its next expiry releases the waiter to see stop.
  // Cancelled first, it could leave Join waiting forever.
  load.stop = true;
  machine.RunFor(2 * tvq7sim::kMillisecond);
  KeCancelTimer(&load.timer);
  if (waiter.Joinable()) waiter.Join();
  // A queued CountDpc holds a pointer to load, which lives on this stack.
  KeFlushQueuedDpcs();
  state.counters["sim_seconds_per_wall_second"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["wakeups_per_sim_second"] =
      benchmark::Counter((double)load.wakeups / (double)state.iterations());
}

BENCHMARK(SchedulerTimerWakeups)
    ->ArgsProduct({{kThread, kDpc}, {kDeterministic, kConcurrent}})
    ->ArgNames({"dpc", "concurrent"})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
