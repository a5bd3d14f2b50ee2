// Bus timing as real controllers show it: completions some time after the
// bus is done with a transfer, a frame clock of its own, seeded choices.
#include <gtest/gtest.h>

#include <set>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using tvq7sim::kMillisecond;
using tvq7sim::UsbSpeed;

// Checks when transfers complete and how the frame clock runs, by sending isochronous transfers to
// a scripted high-speed device and comparing recorded completion times and processors with the
// controller's options. The controller is created on first use from options_, so a test sets its
// options first, then calls Rig() to plug the device and open its two pipes. Loops that try
// several option sets drop the old controller at the top of each pass. The seed test builds its
// own machines instead of using the fixture.
constexpr UCHAR kOut = 0x01;
constexpr UCHAR kIn = 0x82;

class TimingTest : public UsbStackTest {
 protected:
  // Alternate 0 has no endpoints, so the pipes exist only after alternate 1 is selected. Pipe
  // order follows the descriptors: OUT first, then IN. A failed ASSERT leaves only this function,
  // not the calling test.
  void Rig() {
    config_ = ConfigBuilder()
                  .Interface(0, 0, 0, 0xFF)
                  .Interface(0, 1, 2, 0xFF)
                  .Endpoint(kOut, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, 96, 1)
                  .Endpoint(kIn, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, 96, 1)
                  .Build();
    device_ = std::make_unique<TestDevice>(DeviceDescriptor(0x1234, 0x0002, 0xFF), config_, UsbSpeed::High);
    pdo_ = Plug(*device_);
    SelectConfiguration(pdo_, config_);
    std::vector<unsigned char> record;
    ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 0, 1, 2, &record));
    out_ = Info(record)->Pipes[0].PipeHandle;
    in_ = Info(record)->Pipes[1].PipeHandle;
  }
  // One-frame transfers one after another: how long after the end of its
  // frame each completion came.
  std::vector<LONGLONG> Delays(int count) {
    std::vector<LONGLONG> delays;
    // Eight packets of 24 bytes, one per microframe, fill exactly one frame.
    std::vector<uint8_t> buffer(8 * 24);
    std::vector<ULONG> offsets;
    for (ULONG k = 0; k < 8; ++k) offsets.push_back(k * 24);
    for (int i = 0; i < count; ++i) {
      AsyncRequest r;
      BuildIso(r, out_, false, 8, buffer, offsets, USBD_START_ISO_TRANSFER_ASAP);
      Send(pdo_, r);
      Wait(r);
      EXPECT_EQ(STATUS_SUCCESS, r.status);
      // StartFrame + 1 is the first frame after the transfer, so its start time is the moment the
      // bus finished with the data.
      delays.push_back(r.time - hc().FrameStartTime(r.Urb()->UrbIsochronousTransfer.StartFrame + 1));
      machine().RunFor(2 * kMillisecond);
    }
    return delays;
  }
  // device_ belongs to this class and would be destroyed before the base destructor runs, while
  // the controller still refers to it. The controller therefore goes first.
  ~TimingTest() override {
    hc_.reset();
    device_.reset();
  }

  Bytes config_;
  std::unique_ptr<TestDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  USBD_PIPE_HANDLE out_ = nullptr, in_ = nullptr;
};

TEST_F(TimingTest, CompletionsComeAfterALatencyWithJitter) {
  struct Case {
    const char *name;
    ULONG spikeEvery;
    bool spikes;
  } cases[] = {{"no spikes", 0, false}, {"a spike now and then", 4, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A live controller would keep the previous options, and Rig() is about to replace the device
    // it is attached to.
    hc_.reset();
    options_ = tvq7sim::HostControllerOptions();
    options_.latencySpikeEvery = c.spikeEvery;
    Rig();
    std::vector<LONGLONG> delays = Delays(60);
    std::set<LONGLONG> distinct(delays.begin(), delays.end());
    EXPECT_GT(distinct.size(), 20u) << "no jitter";
    size_t beyond = 0;
    for (LONGLONG d : delays) {
      EXPECT_GE(d, options_.completionLatencyMin);
      EXPECT_LE(d, c.spikes ? options_.latencySpikeMax : options_.completionLatencyMax);
      // Adds 1 for each delay above the normal maximum. Without spikes the bound above already
      // requires zero; with them at least one of the 60 must exceed it.
      beyond += d > options_.completionLatencyMax;
    }
    EXPECT_EQ(c.spikes, beyond > 0);
  }
}

TEST_F(TimingTest, FrameClockDriftsAgainstTheMachineClock) {
  struct Case {
    double ppm;
    // Positive ppm makes frames longer: 10000000 * (1 + 100 / 1000000) = 10001000, and -250 ppm
    // gives 9997500.
    LONGLONG thousandFrames;  // machine time
  } cases[] = {{0, 10000000}, {100, 10001000}, {-250, 9997500}, {12.5, 10000125}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ppm);
    hc_.reset();
    options_ = tvq7sim::HostControllerOptions();
    options_.frameClockPpm = c.ppm;
    LONGLONG t0 = hc().FrameStartTime(0);
    EXPECT_EQ(c.thousandFrames, hc().FrameStartTime(1000) - t0);
    // One time unit before the boundary the counter must still read 999, and exactly on it 1000,
    // which pins the rounding to the start of the frame.
    machine().RunUntil(t0 + c.thousandFrames - 1);
    EXPECT_EQ(999u, hc().CurrentFrame());
    machine().RunUntil(t0 + c.thousandFrames);
    EXPECT_EQ(1000u, hc().CurrentFrame());
    EXPECT_EQ(8000u, hc().CurrentMicroframe());
  }
}

// How long 100000 frames of a fresh machine's controller last.
LONGLONG SeededFrames(uint64_t seed) {
  tvq7sim::MachineOptions o;
  o.seed = seed;
  // The controller takes no machine argument, so the machine must exist first; being declared
  // later, the controller is also destroyed first. Over 100000 frames of 10000 units, a drift of 1
  // ppm already shows as 1000 units.
  tvq7sim::Machine m(o);
  tvq7sim::HostController hc;
  return hc.FrameStartTime(100000) - hc.FrameStartTime(0);
}

TEST(TimingSeedTest, DefaultDriftIsNotZeroAndFollowsTheSeed) {
  // Seeds other than the default one, which TVQ7_SEED would replace.
  LONGLONG a = SeededFrames(11), again = SeededFrames(11), b = SeededFrames(12);
  EXPECT_NE(a, 100000 * tvq7sim::kFrameTime);
  EXPECT_NE(b, 100000 * tvq7sim::kFrameTime);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
}

TEST_F(TimingTest, OneEndpointCompletesInOrderWhateverTheLatencies) {
  options_.latencySpikeEvery = 3;
  Rig();
  std::vector<uint8_t> buffer(8 * 24);
  std::vector<ULONG> offsets;
  for (ULONG k = 0; k < 8; ++k) offsets.push_back(k * 24);
  constexpr int kInFlight = 12;
  // Sized once and never resized, because each pending IRP carries the address of its element as
  // completion context.
  std::vector<AsyncRequest> r(kInFlight);
  for (int i = 0; i < kInFlight; ++i) {
    BuildIso(r[i], out_, false, 8, buffer, offsets, USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, r[i]);
  }
  for (auto &x : r) Wait(x);
  for (int i = 1; i < kInFlight; ++i) {
    EXPECT_EQ(r[i - 1].Urb()->UrbIsochronousTransfer.StartFrame + 1, r[i].Urb()->UrbIsochronousTransfer.StartFrame);
    // A transfer delayed by a spike must hold back the later ones on its endpoint. Equal times are
    // allowed, since several may then complete together.
    EXPECT_LE(r[i - 1].time, r[i].time) << i;
  }
}

VOID NoteProcessor(PKDPC, PVOID context, PVOID, PVOID) {
  *static_cast<LONG *>(context) = LONG(KeGetCurrentProcessorNumber());
}

// Whether the machine runs a DPC on the processor it was aimed at.
bool MachineHonoursTargetProcessors(tvq7sim::Machine &machine) {
  KDPC dpc;
  // -1 tells a DPC that never ran from one that ran on processor 0.
  LONG seen = -1;
  KeInitializeDpc(&dpc, NoteProcessor, &seen);
  KeSetTargetProcessorDpc(&dpc, 1);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // dpc and seen live on this stack frame, so the DPC has to run before the function returns.
  KeFlushQueuedDpcs();
  machine.RunFor(kMillisecond);
  return seen == 1;
}

TEST_F(TimingTest, EndpointsCompleteOnTheirOwnProcessors) {
  if (!MachineHonoursTargetProcessors(machine())) GTEST_SKIP() << "the machine runs every DPC on one processor";
  struct Case {
    ULONG processors;
    // Whether the OUT and IN completions must land on different processors. With a single
    // completion processor they have to share it.
    bool apart;
  } cases[] = {{0, true}, {1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.processors);
    hc_.reset();
    options_ = tvq7sim::HostControllerOptions();
    options_.completionProcessors = c.processors;
    Rig();
    std::vector<uint8_t> out(8 * 24), in(8 * 96);
    std::vector<ULONG> outOffsets, inOffsets;
    for (ULONG k = 0; k < 8; ++k) {
      outOffsets.push_back(k * 24);
      inOffsets.push_back(k * 96);
    }
    AsyncRequest a, b, setup;
    BuildIso(a, out_, false, 8, out, outOffsets, USBD_START_ISO_TRANSFER_ASAP);
    BuildIso(b, in_, true, 8, in, inOffsets, USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, a);
    Send(pdo_, b);
    Wait(a);
    Wait(b);
    EXPECT_EQ(c.apart, a.processor != b.processor);
    if (c.apart) {
      EXPECT_NE(0u, a.processor);  // the default pipe's processor is the first
      EXPECT_NE(0u, b.processor);
    }
  }
}

}  // namespace
}  // namespace usbtest
