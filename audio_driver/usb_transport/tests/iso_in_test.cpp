// Capture transfers and feedback reads through the simulated USB stack.
#include "iso_rig.h"

namespace isotest {
namespace {

using tvq7sim::kMillisecond;
using Scripted = RecordingDevice::Scripted;

// Emits the lowest `bytes` bytes of the value, low byte first, as feedback travels on the bus:
// Le(0x61000, 4) gives 00 10 06 00.
std::vector<uint8_t> Le(ULONG value, size_t bytes) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < bytes; ++k) out.push_back(uint8_t(value >> (8 * k)));
  return out;
}
// Packet length tells the two feedback formats apart: four bytes carry 16.16, three bytes carry
// 10.14.
Scripted Value16(ULONG value) { return {Le(value, 4)}; }
Scripted Value10(ULONG value) { return {Le(value, 3)}; }
// A successful packet of length zero, which the decoder treats differently from a packet that
// failed.
Scripted Empty() { return {{}}; }

class IsoInTest : public IsoRig {
 protected:
  // Transfers go one at a time, each sent after the last completed: each
  // starts the stream afresh, as on a controller that restarts late streams.
  IsoInTest() { controllerOptions.lateIso = tvq7sim::HostControllerOptions::LateIso::RestartStream; }
  // One feedback read of the usual size; its completion.
  Completion ReadFeedback() {
    // The size comes from the model, so a read always covers the feedback packets of four
    // milliseconds, whatever the endpoint's interval. Without a feedback endpoint it would be
    // zero, and callers avoid that case.
    std::vector<uint8_t> buffer(model().GetFeedbackBufferSize());
    Collector done;
    EXPECT_EQ(model().RecvFeedback(buffer.data(), ULONG(buffer.size()), Collector::Callback, &done), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(done.Done(), 100 * kMillisecond));
    auto seen = done.Take();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Completion{} : seen[0];
  }
  // One capture transfer of `ms` milliseconds into buffer.
  Completion Capture(std::vector<uint8_t> &buffer, ULONG ms) {
    // Eight packets per millisecond holds for a high-speed endpoint served every microframe, as
    // the rigs here are. The 0xEE fill makes bytes that were never written stand out.
    buffer.assign(ms * 8 * model().GetCaptureStream()->DataPipe->MaximumPacketSize, 0xEE);
    Collector done;
    EXPECT_EQ(model().RecvIsoIn(buffer.data(), ULONG(buffer.size()), 0, Collector::Callback, &done), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(done.Done(), 100 * kMillisecond));
    auto seen = done.Take();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Completion{} : seen[0];
  }
};

TEST_F(IsoInTest, FeedbackBufferHoldsFourMilliseconds) {
  auto withFeedback = [](UCHAR interval) {
    RigDevice d;
    d.feedback = true;
    d.feedbackInterval = interval;
    return BuildRigModel(d);
  };
  // The expected size is 4 bytes times 4 ms times the packets per millisecond: one packet gives
  // 16, eight give 128 and four give 64. Intervals are exponents, so 1 means every microframe and
  // 2 every second one.
  struct Case {
    const char *name;
    tvq7hw::DeviceModel model;
    UsbSpeed speed;
    ULONG bytes;
  } cases[] = {
      {"0A12 high speed, every millisecond", *tvq7hw::FindModel("0A12"), UsbSpeed::High, 16},
      {"0A12 full speed", *tvq7hw::FindModel("0A12"), UsbSpeed::Full, 16},
      {"every microframe", withFeedback(1), UsbSpeed::High, 4 * 4 * 8},
      {"every second microframe", withFeedback(2), UsbSpeed::High, 4 * 4 * 4},
      {"no feedback endpoint", BuildRigModel({}), UsbSpeed::High, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.model, c.speed);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
    EXPECT_EQ(model().GetFeedbackBufferSize(), c.bytes);
    if (c.bytes) {
      // What the device reports at 48 kHz: 6.0 per microframe or 48.0 per frame.
      Completion read = ReadFeedback();
      EXPECT_EQ(read.status, STATUS_SUCCESS);
      // Both speeds are reported as 16.16: 48000 / 8000 = 6 gives 0x60000, and 48000 / 1000 = 48
      // gives 0x300000.
      EXPECT_EQ(read.bytes, c.speed == UsbSpeed::High ? 0x60000u : 0x300000u);
      EXPECT_EQ(read.irql, DISPATCH_LEVEL);
      EXPECT_EQ(read.duration, 0u);
      EXPECT_NE(read.startFrame, 0u);
    }
    // Ends this case's device so that the next Start begins afresh. The framework calls TearDown
    // once more after the test, so it has to tolerate a second call.
    TearDown();
  }
}

TEST_F(IsoInTest, FullSpeedFeedbackIsTenFourteen) {
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::Full);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  // The device sends 66 06 0B: 44.1 samples per frame.
  Completion read = ReadFeedback();
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  // The three bytes form 0x0B0666 in 10.14. Shifting left by two turns that into 16.16: 0x2C1998.
  EXPECT_EQ(read.bytes, 0x2C1998u);
  EXPECT_EQ(model().GetRenderStream()->LastRawFeedbackValue, 0x2C1998u);
}

// A render endpoint served every second microframe: the device reports
// samples per service interval, or, with the quirk, per microframe.
TEST_F(IsoInTest, FeedbackUnitsAsTheDeviceReportsThem) {
  // At 48 kHz a microframe takes 6 samples, and a service interval of two microframes takes 12,
  // hence 0x60000 and 0xC0000.
  struct Case {
    bool perMicroframe;
    ULONG raw;
  } cases[] = {{false, 0xC0000}, {true, 0x60000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.perMicroframe ? "per microframe" : "per service interval");
    RigDevice layout;
    layout.feedback = true;
    layout.renderInterval = 2;
    Start(BuildRigModel(layout), UsbSpeed::High);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
    device().SetFeedbackQuirks(0, 0, c.perMicroframe);
    uint8_t b[4] = {};
    ULONG actual = 0;
    // The device model is asked directly, not through a feedback read, so the bytes are what it
    // puts on the bus before any conversion by the driver.
    ASSERT_EQ(device().IsoIn(0x81, hc().CurrentMicroframe(), b, 4, &actual), USBD_STATUS_SUCCESS);
    ASSERT_EQ(actual, 4u);
    EXPECT_EQ(ULONG(b[0] | b[1] << 8 | b[2] << 16 | ULONG(b[3]) << 24), c.raw);
    TearDown();
  }
}

TEST_F(IsoInTest, FeedbackPacketsAreDecodedAndAveraged) {
  RigDevice layout;
  layout.feedback = true;
  layout.feedbackPacketSize = 8;  // room for packets of odd lengths
  Start(BuildRigModel(layout), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  // Four packets of 8 bytes. Each case below scripts exactly four, so no scripted packet is left
  // over for the next case.
  ASSERT_EQ(model().GetFeedbackBufferSize(), 32u);  // four packets
  const ULONG six = 0x60000, sixTwo = 0x63333;
  struct Case {
    const char *name;
    std::vector<Scripted> packets;
    ULONG value;
    // The last packet value that was accepted, in 16.16 and before averaging. The model is not
    // restarted between cases, so this carries over and the order of the table matters: "nothing
    // usable" keeps 0x63333 from the case before it, and the all-empty read then repeats that
    // value.
    ULONG lastRaw;
  } cases[] = {
      // Before any value a zero-length packet has nothing to repeat.
      {"leading empty packet", {Empty(), Value16(six), Empty(), Value16(six)}, six, six},
      {"16.16", {Value16(0x00061000), Value16(0x00061000), Value16(0x00061000), Value16(0x00061000)}, 0x61000,
       0x61000},
      {"10.14", {Value10(0x018000), Value10(0x018000), Value10(0x018800), Value10(0x018800)}, 0x61000, 0x62000},
      // 4, 0, 4, 7 bytes: the empty packet repeats the first, the 7-byte one is skipped.
      {"lengths 4 0 4 7",
       {Value16(six), Empty(), Value16(0x61000), Scripted{std::vector<uint8_t>(7, 0x11)}},
       (six + six + 0x61000) / 3,
       0x61000},
      {"out of the window",
       {Value16(six), Value16(0x90000), Value16(0x40000), Value16(six)}, six, six},
      {"packet errors", {Scripted{Le(0x50000, 4), USBD_STATUS_CRC}, Value16(sixTwo), Value16(sixTwo), Value16(sixTwo)},
       sixTwo, sixTwo},
      {"nothing usable", {Value16(0x90000), Value16(0), Value16(0xFFFFFFFF), Scripted{{1, 2}}}, 0, sixTwo},
      {"no bytes at all", {Empty(), Empty(), Empty(), Empty()}, sixTwo, sixTwo},
  };
  // Two results worked through: in the 10.14 case the packets become 0x60000 twice and 0x62000
  // twice, with mean 0x61000 and last raw value 0x62000. In "lengths 4 0 4 7" three values count,
  // and their mean rounds down to 0x60555. The CRC case uses 0x50000, which lies inside the
  // window, so only the packet's status can exclude it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    device().Script(0x81, c.packets);
    Completion read = ReadFeedback();
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.bytes, c.value);
    EXPECT_EQ(model().GetRenderStream()->LastRawFeedbackValue, c.lastRaw);
  }
}

TEST_F(IsoInTest, FailedFeedbackReadReportsZero) {
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  // Just one transfer fails, so the second read below shows that the pipe still works afterwards.
  device().FailNextTransfers(0x81, 1, USBD_STATUS_ISOCH_REQUEST_FAILED);
  Completion read = ReadFeedback();
  EXPECT_FALSE(NT_SUCCESS(read.status));
  // Zero lies outside the accepted window, so a completion can pass its value on to AcceptFeedback
  // without looking at the status first.
  EXPECT_EQ(read.bytes, 0u);
  EXPECT_EQ(read.startFrame, 0u);
  EXPECT_EQ(model().AcceptFeedback(read.bytes), 0x60000u);  // the engine falls back to the nominal
  read = ReadFeedback();
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.bytes, 0x60000u);
}

TEST_F(IsoInTest, AcceptedFeedbackLiesWithinOneSampleOfTheNominal) {
  // The window includes both ends: around 6.0 it runs from 0x50000 to 0x70000. A value outside is
  // replaced by the nominal, not clamped to the nearer end, so 7.5 becomes 6.0 and not 7.0.
  struct Case {
    UsbSpeed speed;
    ULONG value, accepted;
  } cases[] = {
      {UsbSpeed::High, 0x63333, 0x63333},  // 6.2 at 48 kHz
      {UsbSpeed::High, 0x78000, 0x60000},  // 7.5
      {UsbSpeed::High, 0x50000, 0x50000},  // one sample below
      {UsbSpeed::High, 0x4FFFF, 0x60000},
      {UsbSpeed::High, 0x70000, 0x70000},  // one sample above
      {UsbSpeed::High, 0x70001, 0x60000},
      {UsbSpeed::High, 0, 0x60000},
      {UsbSpeed::High, 0xFFFFFFFF, 0x60000},
      {UsbSpeed::Full, 0x308000, 0x308000},  // 48.5 per frame
      {UsbSpeed::Full, 0x1000, 0x300000},
  };
  UsbSpeed started = UsbSpeed::Full;
  bool any = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    // The device is restarted only when the speed changes, so rows of one speed are kept together.
    // The flag forces the first start whatever the initial speed says.
    if (!any || c.speed != started) {
      if (any) TearDown();
      Start(*tvq7hw::FindModel("0A12"), started = c.speed);
      ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
      any = true;
    }
    EXPECT_EQ(model().AcceptFeedback(c.value), c.accepted);
  }
}

TEST_F(IsoInTest, FeedbackReadsThatCannotBeMadeAreRefused) {
  Start(BuildRigModel({}), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  uint8_t buffer[1024];
  EXPECT_EQ(model().RecvFeedback(buffer, 16, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);
  TearDown();

  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High);
  // Alternate 0: no feedback pipe yet.
  EXPECT_EQ(model().RecvFeedback(buffer, 16, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  EXPECT_EQ(model().RecvFeedback(nullptr, 16, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(model().RecvFeedback(buffer, 0, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);
  // 260 bytes would make 65 four-byte packets. The buffer has room for them, so it is the packet
  // count that is refused.
  EXPECT_EQ(model().RecvFeedback(buffer, 65 * 4, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);
  ExpectShortagesRefused(TransferShortages(), [&](Collector &c) {
    return model().RecvFeedback(buffer, 16, Collector::Callback, &c);
  });
  // One byte more than a packet takes a second packet.
  device().Script(0x81, {Value16(0x61000), Value16(0x63000)});
  std::vector<uint8_t> five(5);
  Collector done;
  ASSERT_EQ(model().RecvFeedback(five.data(), 5, Collector::Callback, &done), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor(done.Done(), 100 * kMillisecond));
  // One byte is no valid feedback length, so that packet is skipped. Had 0x63000 counted as well,
  // the mean would be 0x62000.
  EXPECT_EQ(done.Take()[0].bytes, 0x61000u);  // the second packet had one byte of room
}

TEST_F(IsoInTest, CapturePacketsArePackedWithoutGaps) {
  RigDevice layout;
  layout.capture = true;
  Start(BuildRigModel(layout), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_CAPTURE, 44100, 16, 1), STATUS_SUCCESS);
  tvq7hw::CaptureSource counting;
  // The source numbers its samples in sequence across both channels, so a lost, repeated or
  // shifted frame shows up in the data.
  counting.kind = tvq7hw::CaptureSource::Counting;
  device().SetCaptureSource(0x82, counting);
  // Back to back, as the engine keeps them.
  const ULONG transfers = 4;
  ULONG length = 8 * model().GetCaptureStream()->DataPipe->MaximumPacketSize;
  // All buffers exist before the first submission and stay in place, because the transfers write
  // into them until the last has completed.
  std::vector<std::vector<uint8_t>> buffers(transfers, std::vector<uint8_t>(length, 0xEE));
  Collector done;
  // Announces the count before anything is sent, so that the wait below covers all four
  // completions.
  done.Expect(transfers);
  for (auto &b : buffers) {
    ASSERT_EQ(model().RecvIsoIn(b.data(), length, 0, Collector::Callback, &done), STATUS_SUCCESS);
  }
  ASSERT_TRUE(WaitFor(done.Done(), 100 * kMillisecond));
  auto seen = done.Take();
  ASSERT_EQ(seen.size(), transfers);
  ULONGLONG frames = 0;
  // Pairing completion t with buffer t relies on transfers completing in the order they were sent.
  for (ULONG t = 0; t < transfers; ++t) {
    const Completion &c = seen[t];
    const std::vector<uint8_t> &buffer = buffers[t];
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.duration, 1u);
    EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    // 44 or 45 frames a millisecond, packed from the start of the buffer and
    // following on from the transfer before.
    ASSERT_TRUE(c.bytes == 44 * 4 || c.bytes == 45 * 4) << c.bytes;
    // Frame n holds 2n on the left and 2n + 1 on the right, modulo 65536. The running total
    // carries across transfers: after a first one of 44 frames, the second must begin with 88 and
    // 89.
    for (ULONG f = 0; f < c.bytes / 4; ++f) {
      ULONG left = buffer[4 * f] | (buffer[4 * f + 1] << 8);
      ULONG right = buffer[4 * f + 2] | (buffer[4 * f + 3] << 8);
      ASSERT_EQ(left, (2 * (frames + f)) & 0xFFFF) << f;
      ASSERT_EQ(right, (2 * (frames + f) + 1) & 0xFFFF) << f;
    }
    frames += c.bytes / 4;
  }
  // The device sent no frame that is missing from the buffers.
  EXPECT_EQ(device().CaptureStatistics(0x82).framesSent, frames);
}

TEST_F(IsoInTest, CapturePacketOutsideTheGeometryFailsTheTransfer) {
  RigDevice layout;
  layout.capture = true;
  Start(BuildRigModel(layout), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_CAPTURE, 44100, 16, 1), STATUS_SUCCESS);
  // 20 % fast: packets of 6 and 7 frames where at most 6 are allowed.
  device().SetClockErrorPpm(200000);
  std::vector<uint8_t> buffer;
  // 44100 Hz plus 20 % is 52920 Hz, about 6.6 frames per microframe. The eight packets of one
  // millisecond therefore cannot all stay within 6 frames, and the transfer is bound to contain an
  // oversized one.
  Completion c = Capture(buffer, 1);
  EXPECT_EQ(c.status, STATUS_UNEXPECTED_IO_ERROR);
  // A frame is 4 bytes here, two channels of 16 bits. The byte count stays meaningful although the
  // status is a failure.
  EXPECT_EQ(c.bytes, device().CaptureStatistics(0x82).framesSent * 4);  // still the packed data
}

TEST_F(IsoInTest, CaptureNeedsACaptureDataPipe) {
  Start(BuildRigModel({}), UsbSpeed::High);
  uint8_t buffer[256];
  EXPECT_EQ(model().RecvIsoIn(buffer, sizeof(buffer), 0, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);
  TearDown();
  RigDevice layout;
  layout.capture = true;
  Start(BuildRigModel(layout), UsbSpeed::High);
  // This device does have a capture stream, but no format has been selected, so there is no data
  // pipe yet. The status differs from that of a device without capture.
  EXPECT_EQ(model().RecvIsoIn(buffer, sizeof(buffer), 0, Collector::Callback, nullptr), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace isotest
