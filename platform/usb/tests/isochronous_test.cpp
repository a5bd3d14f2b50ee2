// Isochronous scheduling: start frames, as-soon-as-possible continuation,
// completion time, packet layout, OUT prefetch and the validation rules.
#include <gtest/gtest.h>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using tvq7sim::kMillisecond;
using tvq7sim::UsbSpeed;

// Bit 7 of an endpoint address is the direction: 0x01 is OUT endpoint 1 and 0x82 is IN endpoint 2.
constexpr UCHAR kOut = 0x01;
constexpr UCHAR kIn = 0x82;

// Alternate 0 has no endpoints, so a test must select alternate 1 before it has a pipe. OUT is
// declared before IN, and Rig relies on that order when it picks the handles.
Bytes IsoConfig(USHORT maxPacket, UCHAR interval) {
  return ConfigBuilder()
      .Interface(0, 0, 0, 0xFF)
      .Interface(0, 1, 2, 0xFF)
      .Endpoint(kOut, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, maxPacket, interval)
      .Endpoint(kIn, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, maxPacket, interval)
      .Build();
}

// Tests adjust options_ first and then call Rig, which plugs the device and opens both pipes. A
// test that rigs more than once drops hc_ before the next Rig, so the old controller is gone
// before its device is replaced.
class IsoTest : public UsbStackTest {
 protected:
  // Returns void because ASSERT_EQ needs it. A failed assertion therefore leaves just this
  // function, and the calling test runs on with null pipe handles.
  void Rig(UsbSpeed speed, USHORT maxPacket = 96, UCHAR interval = 1) {
    config_ = IsoConfig(maxPacket, interval);
    device_ = std::make_unique<TestDevice>(DeviceDescriptor(0x1234, 0x0001, 0xFF), config_, speed);
    pdo_ = Plug(*device_);
    // The configuration has to be selected before an alternate setting can be.
    SelectConfiguration(pdo_, config_);
    std::vector<unsigned char> record;
    ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 0, 1, 2, &record));
    // Pipes follow the order of the endpoint descriptors: OUT, then IN.
    out_ = Info(record)->Pipes[0].PipeHandle;
    in_ = Info(record)->Pipes[1].PipeHandle;
    maxPacket_ = Info(record)->Pipes[0].MaximumPacketSize;
  }
  // Equal packets of `size` bytes.
  static std::vector<ULONG> Offsets(ULONG packets, ULONG size) {
    std::vector<ULONG> o(packets);
    // Offsets(3, 24) gives 0, 24, 48. The length of an OUT packet is the distance to the next
    // offset.
    for (ULONG k = 0; k < packets; ++k) o[k] = k * size;
    return o;
  }
  ~IsoTest() override {
    // Order matters. Members of this class would be destroyed before those of the base, so without
    // this line the device would go while the controller still exists.
    hc_.reset();
    device_.reset();
  }

  Bytes config_;
  std::unique_ptr<TestDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  USBD_PIPE_HANDLE out_ = nullptr, in_ = nullptr;
  USHORT maxPacket_ = 0;
};

// An explicit start frame is accepted from 1 to 1023 frames ahead. The cases sit on both sides of
// each limit, and one lies in the past.
TEST_F(IsoTest, StartFrameWindow) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  Rig(UsbSpeed::High);
  // Enough frames go by that five frames back is one that has already run.
  machine().RunFor(50 * kMillisecond);
  struct Case {
    LONG ahead;
    NTSTATUS status;
    USBD_STATUS usbd;
  } cases[] = {
      {-5, STATUS_INVALID_PARAMETER, USBD_STATUS_BAD_START_FRAME},
      {0, STATUS_INVALID_PARAMETER, USBD_STATUS_BAD_START_FRAME},  // the frame under way
      {1, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      {1023, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      {1024, STATUS_INVALID_PARAMETER, USBD_STATUS_BAD_START_FRAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ahead);
    std::vector<uint8_t> buffer(8 * 24, 0x55);
    AsyncRequest r;
    // The cast wraps a negative distance and the unsigned addition wraps it back: with frame 60
    // under way, -5 gives 55.
    ULONG start = hc().CurrentFrame() + ULONG(c.ahead);
    // The flags are 0, without the ASAP flag, so the given start frame counts.
    BuildIso(r, out_, false, 8, buffer, Offsets(8, 24), 0, start);
    Send(pdo_, r);
    if (c.status != STATUS_SUCCESS) {
      // A refusal comes back from the dispatch call itself and the request is complete at once,
      // without running the machine.
      EXPECT_EQ(c.status, r.dispatchStatus);
      EXPECT_TRUE(r.completed);
    } else {
      EXPECT_EQ(STATUS_PENDING, r.dispatchStatus);
      Wait(r);
      // Eight packets at one per microframe fill one frame, so the end of the transfer is the
      // start of frame start + 1. An accepted request also keeps the frame it asked for.
      EXPECT_EQ(start, r.Urb()->UrbIsochronousTransfer.StartFrame);
      // Done at the end of its one frame.
      EXPECT_EQ(hc().FrameStartTime(ULONGLONG(start) + 1), r.time);
    }
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.usbd, r.Urb()->UrbHeader.Status);
  }
}

TEST_F(IsoTest, AsapFollowsTheLastScheduledFrameAndRestartsAfterAGap) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  Rig(UsbSpeed::High);
  machine().RunFor(10 * kMillisecond);
  std::vector<uint8_t> b1(16 * 24), b2(16 * 24), b3(8 * 24);
  AsyncRequest r1, r2, r3;
  // Sixteen packets at eight per frame take two frames.
  BuildIso(r1, out_, false, 16, b1, Offsets(16, 24), USBD_START_ISO_TRANSFER_ASAP);
  BuildIso(r2, out_, false, 16, b2, Offsets(16, 24), USBD_START_ISO_TRANSFER_ASAP);
  ULONG now = hc().CurrentFrame();
  Send(pdo_, r1);
  Send(pdo_, r2);
  // The first transfer covers frames now + 1 and now + 2, the second now + 3 and now + 4. The
  // second therefore completes at the start of now + 5.
  EXPECT_EQ(now + 1, r1.Urb()->UrbIsochronousTransfer.StartFrame);
  EXPECT_EQ(now + 3, r2.Urb()->UrbIsochronousTransfer.StartFrame);  // 16 microframes later
  Wait(r1);
  Wait(r2);
  EXPECT_EQ(hc().FrameStartTime(now + 5), r2.time);
  // The first transfer on a fresh endpoint does not count as a restart.
  EXPECT_EQ(0u, hc().EndpointStats(*device_, kOut).asapRestarts);
  // The stream ran dry: the next ASAP transfer starts at the next frame.
  machine().RunFor(5 * kMillisecond);
  now = hc().CurrentFrame();
  BuildIso(r3, out_, false, 8, b3, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r3);
  Wait(r3);
  EXPECT_EQ(now + 1, r3.Urb()->UrbIsochronousTransfer.StartFrame);
  EXPECT_EQ(1u, hc().EndpointStats(*device_, kOut).asapRestarts);
  // 16 + 16 + 8 packets: the gap cost none.
  EXPECT_EQ(40u, device_->IsoOutPackets().size());
}

// A transfer sent after its predecessor completed, half a frame into the
// frame it should have started in: too late for the scheduling threshold.
TEST_F(IsoTest, LateAsapTransferFailsItsLatePacketsOrRestartsTheStream) {
  using LateIso = tvq7sim::HostControllerOptions::LateIso;
  // B has 16 packets, two frames' worth. When late packets fail, B keeps its place right after A,
  // at offset 1, and loses its whole first frame, 8 packets. When the stream restarts, B moves one
  // frame on, to offset 2, and loses nothing, but one restart is counted.
  struct Case {
    const char *name;
    LateIso mode;
    ULONG startOffset;  // B's start frame after A's
    ULONG errors;
    ULONGLONG restarts;
  } cases[] = {
      {"fail late packets", LateIso::FailLatePackets, 1, 8, 0},
      {"restart the stream", LateIso::RestartStream, 2, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The controller of the previous pass goes before the options change, and the options are then
    // rebuilt from Ideal so that no setting carries over.
    hc_.reset();
    options_ = tvq7sim::HostControllerOptions::Ideal();
    options_.schedulingThreshold = 3;
    options_.lateIso = c.mode;
    Rig(UsbSpeed::High);
    machine().RunFor(10 * kMillisecond);
    std::vector<uint8_t> a(8 * 24, 1), b(16 * 24, 2);
    AsyncRequest ra, rb;
    BuildIso(ra, out_, false, 8, a, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, ra);
    // A fills just frame `first`, so it ends at the start of first + 1, before the moment chosen
    // for sending B.
    Wait(ra);
    const ULONG first = ra.Urb()->UrbIsochronousTransfer.StartFrame;
    // Four microframes into the frame after A: past the threshold.
    machine().RunUntil(hc().FrameStartTime(first + 1) + 4 * tvq7sim::kMicroframeTime);
    BuildIso(rb, out_, false, 16, b, Offsets(16, 24), USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, rb);
    Wait(rb);
    auto &iso = rb.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(first + c.startOffset, iso.StartFrame);
    EXPECT_EQ(STATUS_SUCCESS, rb.status);  // some packets made it
    EXPECT_EQ(c.errors, iso.ErrorCount);
    for (ULONG k = 0; k < 16; ++k) {
      USBD_STATUS expected = USBD_STATUS_SUCCESS;
      // B is sent four microframes into its first frame. Packets 0 to 3 were due before that and
      // get one status; packets 4 to 7 were still to come but are lost with the frame and get the
      // other. Packets 8 to 15 belong to the next frame and succeed.
      if (k < c.errors) expected = k < 4 ? USBD_STATUS_ISO_NA_LATE_USBPORT : USBD_STATUS_ISO_NOT_ACCESSED_LATE;
      EXPECT_EQ(expected, iso.IsoPacket[k].Status) << k;
    }
    tvq7sim::UsbEndpointStats st = hc().EndpointStats(*device_, kOut);
    EXPECT_EQ(c.restarts, st.asapRestarts);
    EXPECT_EQ(c.errors, st.latePackets);
    // Late packets never reach the device: 8 of A and what B could still send.
    EXPECT_EQ(8u + 16u - c.errors, device_->IsoOutPackets().size());
  }
}

// Early in a frame a transfer for the next one still makes it: the
// threshold is fewer microframes than a frame. Later it goes a frame on.
TEST_F(IsoTest, SchedulingThresholdDecidesTheFirstFrame) {
  // microframesBefore is the time left until the next frame when the transfer is sent, and offset
  // is the frame it then gets, counted from the current one. The next frame is reached when the
  // time left is at least the threshold: with threshold 3, three microframes are enough and two
  // give offset 2.
  struct Case {
    ULONG threshold, microframesBefore, offset;
  } cases[] = {
      {1, 1, 1}, {3, 3, 1}, {3, 2, 2}, {7, 7, 1}, {7, 6, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", " << c.microframesBefore << " before");
    hc_.reset();
    options_ = tvq7sim::HostControllerOptions::Ideal();
    options_.schedulingThreshold = c.threshold;
    options_.lateIso = tvq7sim::HostControllerOptions::LateIso::FailLatePackets;
    Rig(UsbSpeed::High);
    machine().RunFor(10 * kMillisecond);
    ULONG now = hc().CurrentFrame();
    // At least one microframe is left in each case, so the send still falls within frame `now`.
    machine().RunUntil(hc().FrameStartTime(now + 1) - c.microframesBefore * tvq7sim::kMicroframeTime);
    std::vector<uint8_t> buffer(8 * 24);
    AsyncRequest r;
    BuildIso(r, out_, false, 8, buffer, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, r);
    Wait(r);
    EXPECT_EQ(now + c.offset, r.Urb()->UrbIsochronousTransfer.StartFrame);
    // Late packets are set to fail here, yet none do: a first transfer is placed on a frame it can
    // reach instead of losing its start.
    EXPECT_EQ(0u, r.Urb()->UrbIsochronousTransfer.ErrorCount);
  }
}

TEST_F(IsoTest, CompletionRunsAtDispatchLevelAtTheEndOfTheLastFrame) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  // At full speed there is one packet per frame, so the four packets below take four frames, now +
  // 1 to now + 4.
  Rig(UsbSpeed::Full, 192);
  machine().RunFor(3 * kMillisecond);
  std::vector<uint8_t> buffer(4 * 192);
  AsyncRequest r;
  BuildIso(r, in_, true, 4, buffer, Offsets(4, 192), USBD_START_ISO_TRANSFER_ASAP);
  ULONG now = hc().CurrentFrame();
  Send(pdo_, r);
  Wait(r);
  EXPECT_EQ(STATUS_SUCCESS, r.status);
  // The completion routine runs at DISPATCH_LEVEL, so a driver's routine may not block or touch
  // pageable memory.
  EXPECT_EQ(DISPATCH_LEVEL, r.irql);
  EXPECT_EQ(now + 1, r.Urb()->UrbIsochronousTransfer.StartFrame);
  EXPECT_EQ(hc().FrameStartTime(now + 5), r.time);  // full speed: one packet a frame
}

TEST_F(IsoTest, InPacketsLandAtMultiplesOfTheMaximumPacketSize) {
  Rig(UsbSpeed::High, 24);
  // Packet lengths vary by microframe: 20, 21, ..., clipped to the room.
  device_->SetIsoInLength([](UCHAR, ULONGLONG microframe, ULONG max) { return ULONG(10 + microframe % 8); });
  // A count of 0 means that no packet is made to fail.
  device_->FailIsoPackets(kIn, 0, USBD_STATUS_SUCCESS);
  std::vector<uint8_t> buffer(8 * 24, 0xEE);
  AsyncRequest r;
  BuildIso(r, in_, true, 8, buffer, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r);
  Wait(r);
  ASSERT_EQ(STATUS_SUCCESS, r.status);
  auto &iso = r.Urb()->UrbIsochronousTransfer;
  // Start frames count milliseconds; the device's callback gets microframes, eight to a frame.
  ULONGLONG first = ULONGLONG(iso.StartFrame) * 8;
  ULONG total = 0;
  for (ULONG k = 0; k < 8; ++k) {
    // Since first is a multiple of 8, packet k brings 10 + k bytes: 10 for packet 0 and 17 for
    // packet 7, so each one fits its 24-byte slot.
    ULONG expected = ULONG(10 + (first + k) % 8);
    EXPECT_EQ(expected, iso.IsoPacket[k].Length) << k;
    EXPECT_EQ(USBD_STATUS_SUCCESS, iso.IsoPacket[k].Status);
    for (ULONG i = 0; i < expected; ++i) ASSERT_EQ(IsoInByte(first + k, i), buffer[k * 24 + i]) << k << " " << i;
    // The packet's data is shorter than its slot, and the next packet still starts at its own
    // offset instead of closing the gap.
    EXPECT_EQ(0xEE, buffer[k * 24 + expected]);  // the rest of the slot untouched
    total += expected;
  }
  // The length counts the bytes received, 10 + 11 + ... + 17 = 108, and not the 192 of the buffer.
  EXPECT_EQ(total, iso.TransferBufferLength);
  EXPECT_EQ(0u, iso.ErrorCount);
}

TEST_F(IsoTest, OutPacketSizesComeFromConsecutiveOffsets) {
  Rig(UsbSpeed::High, 28);
  // 192 bytes in all. The last packet has no next offset, so the buffer's length ends it: 192 -
  // 172 = 20.
  std::vector<uint8_t> buffer(24 * 6 + 28 + 20);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i);
  std::vector<ULONG> offsets = {0, 28, 52, 76, 100, 124, 148, 172};  // 28, 24 x6, 20
  AsyncRequest r;
  BuildIso(r, out_, false, 8, buffer, offsets, USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r);
  Wait(r);
  ASSERT_EQ(STATUS_SUCCESS, r.status);
  auto packets = device_->IsoOutPackets();
  ASSERT_EQ(8u, packets.size());
  ULONGLONG first = ULONGLONG(r.Urb()->UrbIsochronousTransfer.StartFrame) * 8;
  std::vector<size_t> sizes = {28, 24, 24, 24, 24, 24, 24, 20};
  for (size_t k = 0; k < 8; ++k) {
    // The packets go out in consecutive microframes, whatever their sizes.
    EXPECT_EQ(first + k, packets[k].microframe);
    EXPECT_EQ(sizes[k], packets[k].data.size());
    EXPECT_EQ(Bytes(buffer.begin() + offsets[k], buffer.begin() + offsets[k] + sizes[k]), packets[k].data);
  }
}

TEST_F(IsoTest, OutBytesAreReadOnePrefetchFrameBeforeTheirFrame) {
  Rig(UsbSpeed::High, 24);
  machine().RunFor(2 * kMillisecond);
  // Four frames ahead: frame F+4 is read at the start of F+3.
  ULONG start = hc().CurrentFrame() + 4;
  std::vector<uint8_t> buffer(8 * 24, 0x11);
  AsyncRequest r;
  BuildIso(r, out_, false, 8, buffer, Offsets(8, 24), 0, start);
  Send(pdo_, r);
  // Stops one time unit before the read; the second RunUntil stops one unit after it. The two
  // writes thus fall on either side of the same instant.
  machine().RunUntil(hc().FrameStartTime(start - 1) - 1);
  std::fill(buffer.begin(), buffer.begin() + 24, 0x22);  // in time
  machine().RunUntil(hc().FrameStartTime(start - 1) + 1);
  std::fill(buffer.begin() + 24, buffer.begin() + 48, 0x33);  // too late
  Wait(r);
  auto packets = device_->IsoOutPackets();
  ASSERT_EQ(8u, packets.size());
  EXPECT_EQ(Bytes(24, 0x22), packets[0].data);
  EXPECT_EQ(Bytes(24, 0x11), packets[1].data);
  // Counts the 24 bytes of packet 1 that changed after they were read. The write to packet 0 came
  // before the read and does not count.
  EXPECT_EQ(24u, hc().EndpointStats(*device_, kOut).lateBytes);
}

TEST_F(IsoTest, PrefetchDistanceIsConfigurable) {
  // With 0 the data is read at the start of its own frame, one frame later than in the test above.
  options_.outPrefetchFrames = 0;
  Rig(UsbSpeed::Full, 64);
  ULONG start = hc().CurrentFrame() + 3;
  std::vector<uint8_t> buffer(64, 0x11);
  AsyncRequest r;
  BuildIso(r, out_, false, 1, buffer, {0}, 0, start);
  Send(pdo_, r);
  // One time unit before the frame starts. With a prefetch of one frame this write would already
  // come too late.
  machine().RunUntil(hc().FrameStartTime(start) - 1);
  std::fill(buffer.begin(), buffer.end(), 0x44);  // still heard: read at its own frame
  Wait(r);
  ASSERT_EQ(1u, device_->IsoOutPackets().size());
  EXPECT_EQ(Bytes(64, 0x44), device_->IsoOutPackets()[0].data);
  EXPECT_EQ(0u, hc().EndpointStats(*device_, kOut).lateBytes);
}

struct BadIso {
  // Both the test's name and a switch: the body compares it with "direction", "offsets" and others
  // to decide what to spoil. If a string is changed in one place only, its case sends a valid
  // transfer and fails.
  const char *what;
  UsbSpeed speed;
  UCHAR interval;
  bool in;
  ULONG packets;
  ULONG packetSize;
  USBD_STATUS usbd;
};

class IsoValidationTest : public IsoTest, public ::testing::WithParamInterface<BadIso> {};

// A case is bad in one of two ways: its numbers break a rule by themselves, or they describe a
// valid transfer of 8 packets of 24 bytes that is spoiled in one field after it is built. Since
// one thing is wrong at a time, the refusal can be traced to that rule.
TEST_P(IsoValidationTest, RefusedWithTheStacksStatus) {
  const BadIso &c = GetParam();
  Rig(c.speed, 96, c.interval);
  // At least one byte and one offset, so that the case with no packets still has real arrays to
  // point to.
  std::vector<uint8_t> buffer(std::max<ULONG>(1, c.packets * c.packetSize));
  AsyncRequest r;
  std::vector<ULONG> offsets = Offsets(std::max<ULONG>(c.packets, 1), c.packetSize);
  BuildIso(r, c.in ? in_ : out_, c.in, c.packets, buffer, offsets, USBD_START_ISO_TRANSFER_ASAP);
  // Flipping the bit makes the URB claim IN on the OUT pipe.
  if (std::string(c.what) == "direction") r.Urb()->UrbIsochronousTransfer.TransferFlags ^= USBD_TRANSFER_DIRECTION_IN;
  if (std::string(c.what) == "pipe handle") r.Urb()->UrbIsochronousTransfer.PipeHandle = (USBD_PIPE_HANDLE)0x1234;
  // The offsets become 0, 48, 24, 72 and so on, which no longer ascend.
  if (std::string(c.what) == "offsets") std::swap(r.Urb()->UrbIsochronousTransfer.IsoPacket[1].Offset,
                                                  r.Urb()->UrbIsochronousTransfer.IsoPacket[2].Offset);
  // For 8 packets the length becomes 140 + 12 * 7 = 224, while the URB still says 8 packets.
  if (std::string(c.what) == "urb length") r.Urb()->UrbHeader.Length = USHORT(140 + 12 * (c.packets - 1));
  if (std::string(c.what) == "no buffer") r.Urb()->UrbIsochronousTransfer.TransferBuffer = nullptr;
  Send(pdo_, r);
  // Checked without a Wait: validation refuses the request during dispatch, before anything is
  // scheduled.
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(c.usbd, r.Urb()->UrbHeader.Status);
  EXPECT_EQ(tvq7sim::UsbdStatusToNtStatus(c.usbd), r.status);
  // The two USBD codes used in the cases map to the same NTSTATUS, so a driver has to read the URB
  // to tell them apart.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, r.status);
  EXPECT_TRUE(device_->IsoOutPackets().empty());
}

// The count cases use 1-byte packets so that the size is within bounds. 1032 is 129 whole frames,
// so the whole-frame rule is met and the count alone is at fault. Twelve packets at interval 1 and
// six at interval 2 (four a frame) both make one and a half frames. 97 is one byte above the 96
// that Rig sets.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsoValidationTest,
    ::testing::Values(BadIso{"no packets", UsbSpeed::High, 1, false, 0, 24, USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"256 at full speed", UsbSpeed::Full, 1, false, 256, 1, USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"1032 at high speed", UsbSpeed::High, 1, false, 1032, 1, USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"not whole frames, interval 1", UsbSpeed::High, 1, false, 12, 24,
                             USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"not whole frames, interval 2", UsbSpeed::High, 2, true, 6, 24,
                             USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"OUT packet above the maximum", UsbSpeed::High, 1, false, 8, 97,
                             USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"direction", UsbSpeed::High, 1, false, 8, 24, USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"pipe handle", UsbSpeed::High, 1, false, 8, 24, USBD_STATUS_INVALID_PIPE_HANDLE},
                      BadIso{"offsets", UsbSpeed::High, 1, false, 8, 24, USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"urb length", UsbSpeed::High, 1, false, 8, 24, USBD_STATUS_INVALID_PARAMETER},
                      BadIso{"no buffer", UsbSpeed::High, 1, false, 8, 24, USBD_STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<BadIso> &info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "256 at full
      // speed" becomes 256_at_full_speed. The strings must still differ after the replacement.
      std::string name = info.param.what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(IsoTest, PacketCountRulesFollowTheInterval) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  // Interval 2 (every second microframe): 4 packets a frame; interval 4 (8
  // microframes) and longer: any count.
  for (UCHAR interval : {2, 4, 5}) {
    SCOPED_TRACE(int(interval));
    hc_.reset();
    Rig(UsbSpeed::High, 96, interval);
    // Three is not a multiple of the eight packets that interval 1 would need, so the longer
    // intervals really are tested with a free count.
    ULONG packets = interval == 2 ? 4 : 3;
    std::vector<uint8_t> buffer(packets * 96);
    AsyncRequest r;
    BuildIso(r, in_, true, packets, buffer, Offsets(packets, 96), USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, r);
    Wait(r);
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    // The interval is an exponent: 2, 4 and 5 mean a packet every 2, 8 and 16 microframes.
    ULONG period = 1u << (interval - 1);
    // The microframe of the last packet; the transfer ends with the frame that holds it. At
    // interval 4 the third packet lies 16 microframes in, which is frame start + 2, so the
    // completion is due at the start of start + 3.
    ULONGLONG last = ULONGLONG(r.Urb()->UrbIsochronousTransfer.StartFrame) * 8 + (packets - 1) * period;
    EXPECT_EQ(hc().FrameStartTime(last / 8 + 1), r.time);
  }
}

TEST_F(IsoTest, PacketErrors) {
  Rig(UsbSpeed::High, 24);
  std::vector<uint8_t> buffer(8 * 24);
  // Two bad packets: the transfer still succeeds and counts them.
  device_->FailIsoPackets(kIn, 2, USBD_STATUS_CRC);
  AsyncRequest r;
  BuildIso(r, in_, true, 8, buffer, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r);
  Wait(r);
  EXPECT_EQ(STATUS_SUCCESS, r.status);
  EXPECT_EQ(2u, r.Urb()->UrbIsochronousTransfer.ErrorCount);
  // The failures hit the next packets in order, here 0 and 1; packet 2 is good again.
  EXPECT_EQ(USBD_STATUS_CRC, r.Urb()->UrbIsochronousTransfer.IsoPacket[0].Status);
  EXPECT_EQ(USBD_STATUS_SUCCESS, r.Urb()->UrbIsochronousTransfer.IsoPacket[2].Status);
  // Every packet bad: the request fails.
  device_->FailIsoPackets(kIn, 8, USBD_STATUS_CRC);
  AsyncRequest all;
  BuildIso(all, in_, true, 8, buffer, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, all);
  Wait(all);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, all.status);
  // The URB's own status says that the whole request failed; the CRC code that caused it is not
  // repeated there.
  EXPECT_EQ(USBD_STATUS_ISOCH_REQUEST_FAILED, all.Urb()->UrbHeader.Status);
  EXPECT_EQ(8u, all.Urb()->UrbIsochronousTransfer.ErrorCount);
}

// Three faults in turn on the same IN pipe: a completion that comes late, one that reports failure
// and one that does not come at all. Each transfer has ended before the next one reuses the
// buffer.
TEST_F(IsoTest, CompletionFaults) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  Rig(UsbSpeed::Full, 64);
  std::vector<uint8_t> buffer(64);
  tvq7sim::UsbCompletionFault delay;
  delay.kind = tvq7sim::UsbCompletionFault::Delay;
  delay.frames = 5;
  device_->SetCompletionFault(kIn, delay);
  AsyncRequest r;
  BuildIso(r, in_, true, 1, buffer, {0}, USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r);
  Wait(r);
  // One full-speed packet would end at the start of the next frame, StartFrame + 1; the delay adds
  // five frames to that.
  EXPECT_EQ(hc().FrameStartTime(r.Urb()->UrbIsochronousTransfer.StartFrame + 1 + 5), r.time);

  tvq7sim::UsbCompletionFault fail;
  fail.kind = tvq7sim::UsbCompletionFault::Fail;
  fail.status = USBD_STATUS_XACT_ERROR;
  device_->SetCompletionFault(kIn, fail);
  AsyncRequest f;
  BuildIso(f, in_, true, 1, buffer, {0}, USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, f);
  Wait(f);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, f.status);
  EXPECT_EQ(USBD_STATUS_XACT_ERROR, f.Urb()->UrbHeader.Status);
  // A failed transfer carries no good packet.
  EXPECT_EQ(1u, f.Urb()->UrbIsochronousTransfer.ErrorCount);
  EXPECT_EQ(USBD_STATUS_XACT_ERROR, f.Urb()->UrbIsochronousTransfer.IsoPacket[0].Status);
  EXPECT_EQ(0u, f.Urb()->UrbIsochronousTransfer.TransferBufferLength);

  tvq7sim::UsbCompletionFault drop;
  drop.kind = tvq7sim::UsbCompletionFault::Drop;
  device_->SetCompletionFault(kIn, drop);
  AsyncRequest d;
  BuildIso(d, in_, true, 1, buffer, {0}, USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, d);
  // A normal transfer would be done after about two frames, so 100 ms is ample to show that this
  // one does not complete.
  machine().RunFor(100 * kMillisecond);
  EXPECT_FALSE(d.completed);
  // Only an abort brings it back.
  AsyncRequest abort;
  // The abort is also what lets the test end: the request and its buffer are locals and must not
  // go out of scope while the transfer is pending.
  BuildPipeRequest(abort, URB_FUNCTION_ABORT_PIPE, in_);
  Send(pdo_, abort);
  Wait(abort);
  ASSERT_TRUE(d.completed);
  EXPECT_EQ(STATUS_CANCELLED, d.status);
  EXPECT_EQ(USBD_STATUS_CANCELED, d.Urb()->UrbHeader.Status);
  EXPECT_EQ(STATUS_SUCCESS, abort.status);
}

TEST_F(IsoTest, AbortCancelsPendingTransfersBeforeItCompletes) {
  Rig(UsbSpeed::High, 24);
  std::vector<uint8_t> b1(8 * 24), b2(8 * 24);
  AsyncRequest r1, r2, abort;
  // Ten frames ahead, so that neither transfer has begun when the abort arrives.
  BuildIso(r1, out_, false, 8, b1, Offsets(8, 24), 0, hc().CurrentFrame() + 10);
  BuildIso(r2, out_, false, 8, b2, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r1);
  Send(pdo_, r2);
  // An ASAP transfer queues behind the last scheduled frame even when that lies in the future:
  // after the one frame at + 10 comes + 11.
  EXPECT_EQ(hc().CurrentFrame() + 11, r2.Urb()->UrbIsochronousTransfer.StartFrame);
  BuildPipeRequest(abort, URB_FUNCTION_ABORT_PIPE, out_);
  Send(pdo_, abort);
  Wait(abort);
  EXPECT_TRUE(r1.completed);
  EXPECT_TRUE(r2.completed);
  EXPECT_EQ(STATUS_CANCELLED, r1.status);
  EXPECT_EQ(STATUS_CANCELLED, r2.status);
  // The cancelled transfers complete no later than the abort, so once the abort is done a driver
  // can take back their buffers.
  EXPECT_LE(r1.time, abort.time);
  EXPECT_TRUE(device_->IsoOutPackets().empty());
  // The schedule starts afresh.
  AsyncRequest r3;
  BuildIso(r3, out_, false, 8, b1, Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
  ULONG now = hc().CurrentFrame();
  Send(pdo_, r3);
  // Had the abort left the old schedule in place, this transfer would be queued behind the
  // cancelled ones instead of starting at the next frame.
  EXPECT_EQ(now + 1, r3.Urb()->UrbIsochronousTransfer.StartFrame);
  Wait(r3);
}

TEST_F(IsoTest, OverlappingStartFrameIsRefused) {
  Rig(UsbSpeed::High, 24);
  std::vector<uint8_t> b1(16 * 24), b2(8 * 24);
  AsyncRequest r1, r2;
  ULONG start = hc().CurrentFrame() + 5;
  BuildIso(r1, out_, false, 16, b1, Offsets(16, 24), 0, start);
  // The first transfer has 16 packets and holds frames start and start + 1, so this one collides
  // with its second frame.
  BuildIso(r2, out_, false, 8, b2, Offsets(8, 24), 0, start + 1);
  Send(pdo_, r1);
  Send(pdo_, r2);
  // Read right after Send: the refusal does not wait for the frame to come.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, r2.status);
  EXPECT_EQ(USBD_STATUS_BAD_START_FRAME, r2.Urb()->UrbHeader.Status);
  // The accepted transfer is still running and uses local buffers, so it has to finish before the
  // test returns.
  Wait(r1);
}

TEST_F(IsoTest, ReusedIrpsStreamWithoutGaps) {
  // Three milliseconds ahead outlast the usual completion latency, not a
  // spike of several milliseconds: none here.
  options_.latencySpikeEvery = 0;
  Rig(UsbSpeed::High, 24);
  // Three requests kept in flight, each resubmitted from the test thread as
  // it completes: 60 transfers back to back.
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(8 * 24, 0));
  AsyncRequest r[3];
  for (int i = 0; i < 3; ++i) {
    BuildIso(r[i], out_, false, 8, buffers[i], Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, r[i]);
  }
  // One transfer is one frame long, so the transfer completed in round n must have started n
  // frames after the first.
  ULONG expected = r[0].Urb()->UrbIsochronousTransfer.StartFrame;
  for (int n = 0; n < 60; ++n) {
    // The requests complete in the order they were sent, so n % 3 picks the oldest one in flight,
    // and the same index finds its buffer.
    AsyncRequest &q = r[n % 3];
    Wait(q);
    ASSERT_EQ(STATUS_SUCCESS, q.status);
    EXPECT_EQ(expected + ULONG(n), q.Urb()->UrbIsochronousTransfer.StartFrame);
    // The request is rebuilt only after its Wait; until then the stack still owns the IRP and the
    // URB.
    BuildIso(q, out_, false, 8, buffers[n % 3], Offsets(8, 24), USBD_START_ISO_TRANSFER_ASAP);
    Send(pdo_, q);
  }
  // Three requests are still in flight after the loop, the ones sent in its last three rounds.
  for (auto &q : r) Wait(q);
  EXPECT_EQ(0u, hc().EndpointStats(*device_, kOut).asapRestarts);
  // 3 first sends and 60 resubmissions make 63 transfers of 8 packets, 504 in all.
  EXPECT_EQ(63u * 8, hc().EndpointStats(*device_, kOut).packets);
}

}  // namespace
}  // namespace usbtest
