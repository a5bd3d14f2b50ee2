// Test fixture over the isochronous streaming harness: the device, the stack
// and the model brought up per test, with checks of what was left behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "iso_harness.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"

namespace isotest {

using tvq7sim::UsbSpeed;

class Collector;

// A pool shortage for one piece of a transfer.
struct Shortage {
  const char *what;
  std::function<bool(const tvq7sim::PoolRequest &)> fail;
};
// The transfer context, then the URB: in the order a builder takes them, so
// that what a refused attempt gave back to its lookaside list is not reused.
std::vector<Shortage> TransferShortages();

class IsoRig : public tvq7sim::MachineTest {
 protected:
  explicit IsoRig(tvq7sim::MachineOptions options = tvq7sim::MachineOptions()) : MachineTest(options) {}
  void TearDown() override;
  // Starts a transfer under each shortage in turn: each is refused with
  // STATUS_INSUFFICIENT_RESOURCES and its callback never runs.
  void ExpectShortagesRefused(const std::vector<Shortage> &shortages,
                              const std::function<NTSTATUS(Collector &)> &start);

  // Plugs the device in and brings the model up over its first function; the
  // device keeps the first recordFrames frames it plays.
  void Start(const tvq7hw::DeviceModel &model, UsbSpeed speed, size_t recordFrames = 500000);
  // The form of SelectStreamingFormat the driver core would use.
  NTSTATUS SelectFormat(ULONG direction, ULONG rate, ULONG bits = 16, ULONG periodMs = 8, ULONG channels = 2);
  // Runs virtual time until the event is set (at most the limit).
  bool WaitFor(KEVENT &event, LONGLONG limit);

  // The controller Start plugs into: as real ones by default.
  tvq7sim::HostControllerOptions controllerOptions;

  CUSBAudioCL &model() { return *harness_.model(); }
  RecordingDevice &device() { return *harness_.device(); }
  tvq7sim::HostController &hc() { return *harness_.hc(); }
  IsoHarness &harness() { return harness_; }
  size_t PoolCount(ULONG tag);

 private:
  IsoHarness harness_;
};

// Machine options for a seeded run: `seed`, or TVQ7_SEED + seed - 1 when that
// is set (so a soak run walks through seeds).
tvq7sim::MachineOptions SeededOptions(uint64_t seed);

// One completed transfer as its callback saw it.
struct Completion {
  NTSTATUS status;
  ULONG bytes;
  ULONG startFrame;
  ULONG duration;
  KIRQL irql;
};

// Collects completions of single transfers.
class Collector {
 public:
  Collector();
  static VOID Callback(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs);
  KEVENT &Done() { return done_; }
  std::vector<Completion> Take();
  size_t Count();
  // Set the event once this many completions have arrived.
  void Expect(size_t count);

 private:
  std::mutex mu_;
  std::vector<Completion> seen_;
  size_t expected_ = 1;
  KEVENT done_;
};

}  // namespace isotest
