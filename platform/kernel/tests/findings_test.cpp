// Verifier findings that need more than one call: spin locks that processors
// hold for each other, and work a module leaves behind when it unloads.
#include <dlfcn.h>
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sim_time.h"
#include "tvq7sim/gtest_machine.h"

#ifndef TVQ7_POOL_MODULE
#error TVQ7_POOL_MODULE must name the test module
#endif

namespace {

using tvq7sim::kMillisecond;

class FindingsTest : public tvq7sim::MachineTest {};

TEST_F(FindingsTest, SpinLocksHeldForEachOtherAreADeadlock) {
  KSPIN_LOCK locks[2];
  KeInitializeSpinLock(&locks[0]);
  KeInitializeSpinLock(&locks[1]);
  std::atomic<int> holding{0};
  auto take = [&](int first) {
    KIRQL old;
    KeAcquireSpinLock(&locks[first], &old);
    holding++;
    while (holding < 2) YieldProcessor();
    KeAcquireSpinLockAtDpcLevel(&locks[1 - first]);  // each spins for the other's
    KeReleaseSpinLockFromDpcLevel(&locks[1 - first]);
    KeReleaseSpinLock(&locks[first], old);
  };
  EXPECT_VIOLATION("spin lock released but not held", EXPECT_VIOLATION("deadlock", {
    auto a = machine().StartThread("first", [&] { take(0); });
    auto b = machine().StartThread("second", [&] { take(1); });
    a.Join();
    b.Join();
  }));
  bool named = false;
  for (const auto &v : violations().Seen())
    if (v.check == "deadlock")
      named = v.message.find("spins for") != std::string::npos &&
              v.message.find("'first'") != std::string::npos &&
              v.message.find("'second'") != std::string::npos;
  EXPECT_TRUE(named);
}

struct Module {
  void *handle = dlopen(TVQ7_POOL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ~Module() {
    if (handle) dlclose(handle);
  }
  template <typename F>
  F Get(const char *name) {
    return (F)dlsym(handle, name);
  }
};

struct PendingCase {
  const char *name;
  const char *expected;  // in the finding
};

class UnloadTest : public FindingsTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(UnloadTest, WorkTheModuleLeftIsReported) {
  const PendingCase &c = GetParam();
  Module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  const void *address = (const void *)m.Get<void *>("ModuleDpc");
  KTIMER timer;
  KDPC dpcs[2];
  volatile LONG hold = 1;
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  WORK_QUEUE_ITEM item;
  HANDLE thread = nullptr;
  std::string which = c.name;
  if (which == "Timer") m.Get<VOID (*)(PKTIMER, PKDPC)>("ModuleArmTimer")(&timer, &dpcs[0]);
  if (which == "Dpc") {
    auto queue = m.Get<VOID (*)(PKDPC, volatile LONG *)>("ModuleQueueDpc");
    queue(&dpcs[0], &hold);  // runs, and spins (no time passes meanwhile)
    while (InterlockedCompareExchange((LONG *)&hold, 0, 0) != 2) YieldProcessor();
    queue(&dpcs[1], nullptr);  // waits behind it on the same processor
  }
  if (which == "WorkItem")
    m.Get<VOID (*)(PWORK_QUEUE_ITEM, PKEVENT)>("ModuleQueueWork")(&item, &release);
  if (which == "Thread") {
    ASSERT_EQ(m.Get<NTSTATUS (*)(PHANDLE, PKEVENT)>("ModuleStartThread")(&thread, &release),
              STATUS_SUCCESS);
  }
  if (which != "Dpc") machine().RunFor(kMillisecond);
  std::vector<std::string> found;
  EXPECT_VIOLATION("work pending at driver unload", found = machine().CheckModuleUnload(address));
  std::string all;
  for (auto &f : found) all += f + "\n";
  EXPECT_NE(all.find(c.expected), std::string::npos) << all;
  // Let it all end before the module goes.
  InterlockedExchange((LONG *)&hold, 0);
  KeSetEvent(&release, 0, FALSE);
  if (thread) {
    PVOID object;
    ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(thread);
  }
  machine().RunFor(kMillisecond);
  KeFlushQueuedDpcs();
  if (which == "Timer") {
    EXPECT_FALSE(KeCancelTimer(&timer));  // the check took it off
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnloadTest,
    ::testing::Values(PendingCase{"Timer", "still set, for DPC routine ModuleDpc"},
                      PendingCase{"Dpc", "still queued, routine ModuleDpc"},
                      PendingCase{"Dpc", "DPC routine ModuleDpc still running"},
                      PendingCase{"WorkItem", "work item routine ModuleWaiter still running"},
                      PendingCase{"Thread", "(ModuleWaiter)' still running"}),
    [](const ::testing::TestParamInfo<PendingCase> &info) {
      return std::string(info.param.name) + std::to_string(info.index);
    });

TEST_F(FindingsTest, ModuleWithNothingLeftUnloadsQuietly) {
  Module m;
  ASSERT_NE(m.handle, nullptr);
  EXPECT_TRUE(machine().CheckModuleUnload(m.Get<void *>("ModuleDpc")).empty());
}

}  // namespace

namespace {

// A DPC with a local far larger than a kernel stack.
VOID LargeLocalDpc(PKDPC, PVOID context, PVOID, PVOID) {
  volatile char big[256 * 1024];
  for (size_t i = 0; i < sizeof big; i += 512) big[i] = (char)i;
  *static_cast<volatile int *>(context) = big[512];
}

void RunLargeLocalDpc() {
  tvq7sim::Machine m;
  volatile int out = 0;
  KDPC dpc;
  KeInitializeDpc(&dpc, LargeLocalDpc, (PVOID)&out);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
}

// Clang announces its sanitizers as features only.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TVQ7_LARGE_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TVQ7_LARGE_STACKS 1
#endif

TEST(StackTest, LargeLocalInADpcStopsWithAReport) {
#if defined(TVQ7_LARGE_STACKS)
  GTEST_SKIP() << "sanitizer builds run simulated threads on large stacks";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunLargeLocalDpc(), "stack overflow: simulated thread 'DPC processor [0-9]'");
}

// What a driver routine may use comfortably runs.
VOID ModestLocalDpc(PKDPC, PVOID context, PVOID, PVOID) {
  volatile char buffer[16 * 1024];
  for (size_t i = 0; i < sizeof buffer; i += 512) buffer[i] = 1;
  *static_cast<volatile int *>(context) = buffer[512];
}

TEST(StackTest, KernelSizedLocalsFit) {
  tvq7sim::Machine m;
  volatile int out = 0;
  KDPC dpc;
  KeInitializeDpc(&dpc, ModestLocalDpc, (PVOID)&out);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(out, 1);
}

}  // namespace

namespace {

// A thread spins on a flag nobody else will set in simulated time: the
// watchdog reports every thread with its stack, and the handler lets the
// spinner go so the test ends.
TEST(WatchdogTest, TimeStandingStillWhileAThreadSpinsIsReportedWithStacks) {
  tvq7sim::MachineOptions o;
  o.watchdogSeconds = 0.3;
  tvq7sim::Machine m(o);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<tvq7sim::Violation> seen;
  m.SetViolationHandler([&](const tvq7sim::Violation &v) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(v);
    if (v.check == "watchdog") stop = true;
  });
  auto spinner = m.StartThread("spinner", [&] {
    while (!stop) YieldProcessor();
  });
  spinner.Join();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  const std::string &report = seen[0].message;
  EXPECT_EQ(seen[0].check, "watchdog");
  EXPECT_NE(report.find("'spinner': running"), std::string::npos) << report;
  EXPECT_NE(report.find("'main': Thread::Join"), std::string::npos) << report;
  EXPECT_NE(report.find("'DPC processor 0': idle"), std::string::npos) << report;
  // The spinner's stack, down from the test's own frame.
  size_t at = report.find("\n  'spinner': ");
  std::string section = report.substr(at, report.find("\n  '", at + 1) - at);
  EXPECT_NE(section.find("kernel_tests+0x"), std::string::npos) << section;
  EXPECT_NE(section.find("ThreadBody"), std::string::npos) << section;
  // Frames by function and source line: the spinning lambda of this test.
  EXPECT_NE(section.find("TimeStandingStillWhileAThreadSpinsIsReportedWithStacks_Test::TestBody()::"),
            std::string::npos)
      << section;
  EXPECT_NE(section.find("(findings_test.cpp:"), std::string::npos) << section;
}

TEST(WatchdogTest, QuietWhileTimeMoves) {
  tvq7sim::MachineOptions o;
  o.watchdogSeconds = 0.2;
  tvq7sim::Machine m(o);
  size_t count = 0;
  m.SetViolationHandler([&](const tvq7sim::Violation &) { ++count; });
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500))
    m.RunFor(tvq7sim::kMillisecond);
  EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

TEST(WatchdogTest, QuietWhileTheTestComputesWithoutPlatformCalls) {
  tvq7sim::MachineOptions o;
  o.watchdogSeconds = 0.2;
  tvq7sim::Machine m(o);
  size_t count = 0;
  m.SetViolationHandler([&](const tvq7sim::Violation &) { ++count; });
  volatile uint64_t sum = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) sum = sum + 1;
  EXPECT_EQ(count, 0u);
}

}  // namespace
