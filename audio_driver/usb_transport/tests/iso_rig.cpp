/*
 * Brings the simulated device, controller and driver model up and down around a test and gathers
 * what asynchronous transfers report. A test starts the rig, selects a format, submits transfers
 * with a Collector as context, then waits on its event while virtual time runs. The collector's
 * mutex guards its list and expected count. Teardown may run mid-test before another Start, and
 * again at the end with nothing started.
 */
#include "iso_rig.h"

#include <stdlib.h>

#include <algorithm>


namespace isotest {

// ---------------------------------------------------------------------------
// IsoRig
// ---------------------------------------------------------------------------
void IsoRig::Start(const tvq7hw::DeviceModel &model, UsbSpeed speed, size_t recordFrames) {
  // A failed assertion returns from this function only; the calling test goes on unless it checks
  // for fatal failures.
  ASSERT_EQ(harness_.Start(model, speed, recordFrames, controllerOptions), STATUS_SUCCESS);
}

NTSTATUS IsoRig::SelectFormat(ULONG direction, ULONG rate, ULONG bits, ULONG periodMs, ULONG channels) {
  return harness_.SelectFormat(direction, rate, bits, periodMs, channels);
}

tvq7sim::MachineOptions SeededOptions(uint64_t seed) {
  tvq7sim::MachineOptions o;
  // With TVQ7_SEED=100, seeds 1, 2, 3 become 100, 101, 102. Base 0 also accepts hex.
  if (const char *env = getenv("TVQ7_SEED")) seed = strtoull(env, nullptr, 0) + seed - 1;
  o.seed = seed;
  return o;
}

bool IsoRig::WaitFor(KEVENT &event, LONGLONG limit) {
  LARGE_INTEGER timeout;
  // Negative means relative to now; a positive value would be an absolute time.
  timeout.QuadPart = -limit;
  // STATUS_TIMEOUT also passes NT_SUCCESS, hence the exact comparison.
  return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

std::vector<Shortage> TransferShortages() {
  // Requests are matched by size alone, whatever their tag.
  return {
      {"transfer context", [](const tvq7sim::PoolRequest &r) { return r.size == sizeof(TRANSFER_CONTEXT); }},
      {"URB", [](const tvq7sim::PoolRequest &r) { return r.size == USBCL_ISO_URB_ENTRY_SIZE; }},
  };
}

void IsoRig::ExpectShortagesRefused(const std::vector<Shortage> &shortages,
                                    const std::function<NTSTATUS(Collector &)> &start) {
  for (const Shortage &s : shortages) {
    SCOPED_TRACE(s.what);
    Collector never;
    machine().SetPoolFailureInjector(s.fail);
    EXPECT_EQ(start(never), STATUS_INSUFFICIENT_RESOURCES);
    machine().SetPoolFailureInjector(nullptr);
    // Time runs while the collector is still alive, so a late callback would be counted.
    machine().RunFor(20 * tvq7sim::kMillisecond);
    EXPECT_EQ(never.Count(), 0u);
  }
}

size_t IsoRig::PoolCount(ULONG tag) {
  auto counts = machine().PoolCountByTag();
  auto it = counts.find(tag);
  return it == counts.end() ? 0 : it->second;
}

void IsoRig::TearDown() {
  // Whatever a failed test left in flight completes before the model goes.
  machine().RunFor(100 * tvq7sim::kMillisecond);
  harness_.DeleteModel();
  EXPECT_EQ(PoolCount(USBAUDIO_POOL_TAG), 0u) << "USB buffers left allocated";
  EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), 0u) << "packet headers left allocated";
  harness_.Reset();
}

// ---------------------------------------------------------------------------
// Collector
// ---------------------------------------------------------------------------
Collector::Collector() { KeInitializeEvent(&done_, NotificationEvent, FALSE); }

VOID Collector::Callback(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs) {
  auto *c = static_cast<Collector *>(Context);
  bool all;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->seen_.push_back({Status, ByteCount, StartFrame, DurationMs, KeGetCurrentIrql()});
    // After Expect(2), the first completion leaves this false and the second makes it true.
    all = c->seen_.size() >= c->expected_;
  }
  // The last touch: the waiter may let the collector go once it is set.
  if (all) KeSetEvent(&c->done_, IO_NO_INCREMENT, FALSE);
}

std::vector<Completion> Collector::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Completion> out;
  out.swap(seen_);
  // A notification event stays set until cleared, so without this the next wait would return at
  // once.
  KeClearEvent(&done_);
  return out;
}

size_t Collector::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

void Collector::Expect(size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  expected_ = count;
  // Covers completions that arrived before this call. An event already set is not cleared, so
  // raise the count before submitting.
  if (seen_.size() >= expected_) KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
}

}  // namespace isotest
