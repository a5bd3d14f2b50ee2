// Faults the device model injects as hardware shows them: bad isochronous
// packets, an unplug that takes a few frames, a clock that loses lock,
// measured feedback, MIDI at its own pace.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "device_helpers.h"

namespace tvq7hw::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr USBD_STATUS kOk = USBD_STATUS_SUCCESS;

TEST(DeviceFaults, PacketErrorsAtASeededRate) {
  struct Case {
    double rate;
    uint64_t seed;
  } cases[] = {{0, 1}, {0.1, 1}, {0.1, 2}, {1, 3}};
  std::map<uint64_t, std::vector<USBD_STATUS>> bySeed;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " seed " << c.seed);
    AudioDevice d(Model("0A12"));
    Configure(d, {{1, 1}, {2, 1}});
    d.SetPacketErrorRate(c.rate, c.seed);
    uint8_t b[1024];
    std::vector<USBD_STATUS> seen;
    size_t bad = 0;
    for (uint64_t mf = 0; mf < 4000; ++mf) {
      ULONG actual = 99;
      const USBD_STATUS st = d.IsoIn(0x82, mf, b, sizeof b, &actual);
      seen.push_back(st);
      if (st == kOk) continue;
      ++bad;
      EXPECT_TRUE(st == USBD_STATUS_BABBLE_DETECTED || st == USBD_STATUS_CRC || st == USBD_STATUS_DATA_OVERRUN);
      EXPECT_EQ(actual, 0u);  // a bad packet carries nothing
    }
    EXPECT_NEAR(double(bad), c.rate * 4000, 4000 * 0.03 + 1);
    const CaptureStats s = d.CaptureStatistics(0x82);
    EXPECT_EQ(s.packetErrors, bad);
    EXPECT_EQ(s.framesSent + s.framesDropped, 48000u / 2);  // every frame accounted for
    // OUT has no handshake: the host sees success, the device loses the packet.
    Bytes out(24);
    size_t discarded = 0;
    for (uint64_t mf = 0; mf < 400; ++mf) EXPECT_EQ(d.IsoOut(0x01, mf, out.data(), 24), kOk);
    discarded = d.RenderStatistics(0x01).discardedPackets;
    EXPECT_NEAR(double(discarded), c.rate * 400, 400 * 0.06 + 1);
    if (c.rate == 0.1) bySeed[c.seed] = seen;
  }
  EXPECT_NE(bySeed[1], bySeed[2]);
  // The same seed gives the same errors.
  AudioDevice again(Model("0A12"));
  Configure(again, {{1, 1}, {2, 1}});
  again.SetPacketErrorRate(0.1, 1);
  uint8_t b[1024];
  for (uint64_t mf = 0; mf < 4000; ++mf) {
    ULONG actual = 0;
    ASSERT_EQ(again.IsoIn(0x82, mf, b, sizeof b, &actual), bySeed[1][mf]) << mf;
  }
}

TEST(DeviceFaults, UnplugHasAWindowOfTransactionErrors) {
  AudioDevice d(Model("0A14"));
  FakeHost host;
  d.OnAttach(&host);
  Configure(d, {{1, 1}, {2, 1}});
  host.microframe = 80;  // frame 10
  d.Unplug(4);
  EXPECT_TRUE(d.IsConnected());
  EXPECT_EQ(host.connectionChanges, 0);
  EXPECT_EQ(host.ticks.back(), 14u);
  uint8_t b[512];
  ULONG actual = 0;
  EXPECT_EQ(d.IsoIn(0x82, 81, b, sizeof b, &actual), USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(d.BulkIn(0x83, b, 64, &actual), USBD_STATUS_XACT_ERROR);
  const uint8_t note[4] = {0x09, 0x90, 60, 100};
  EXPECT_EQ(d.BulkOut(0x03, note, 4), USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0100, 0, 18).status, USBD_STATUS_XACT_ERROR);
  d.OnFrame(13);
  EXPECT_TRUE(d.IsConnected());
  d.OnFrame(14);
  EXPECT_FALSE(d.IsConnected());
  EXPECT_EQ(host.connectionChanges, 1);
  EXPECT_EQ(d.IsoIn(0x82, 120, b, sizeof b, &actual), USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST(DeviceFaults, InvalidClockStopsStreaming) {
  AudioDevice d(Model("0A12"));
  FakeHost host;
  d.OnAttach(&host);
  Configure(d, {{1, 1}, {2, 1}});
  d.SetCaptureSource(0x82, {CaptureSource::Counting});
  uint8_t b[1024];
  Bytes out(24, 0x11);
  ULONG actual = 0;
  for (uint64_t mf = 0; mf < 16; ++mf) ASSERT_EQ(d.IsoOut(0x01, mf, out.data(), 24), kOk);
  EXPECT_GT(d.FifoFrames(0x01), 0u);
  // Every clock source invalid: whichever the streams run from.
  for (uint8_t id = 1; id < 255; ++id) d.SetClockValid(id, false);
  ASSERT_EQ(d.IsoIn(0x82, 16, b, sizeof b, &actual), kOk);
  EXPECT_EQ(actual, 0u);
  ASSERT_EQ(d.IsoOut(0x01, 17, out.data(), 24), kOk);
  EXPECT_EQ(d.FifoFrames(0x01), 0u);
  EXPECT_EQ(d.RenderStatistics(0x01).discardedPackets, 1u);
  EXPECT_EQ(d.CaptureStatistics(0x82).emptyPackets, 1u);
  // Back: the streams start afresh.
  for (uint8_t id = 1; id < 255; ++id) d.SetClockValid(id, true);
  ASSERT_EQ(d.IsoIn(0x82, 18, b, sizeof b, &actual), kOk);
  EXPECT_EQ(actual, 6u * 4);
  ASSERT_EQ(d.IsoOut(0x01, 19, out.data(), 24), kOk);
  EXPECT_EQ(d.FifoFrames(0x01), 6u);
}

// The 0A12's explicit feedback: 48 kHz at high speed, 6.0 samples a microframe.
std::vector<uint32_t> Feedback(AudioDevice &d, int count) {
  std::vector<uint32_t> values;
  uint8_t b[8];
  for (int k = 0; k < count; ++k) {
    ULONG actual = 0;
    EXPECT_EQ(d.IsoIn(0x81, uint64_t(k) * 8, b, 4, &actual), kOk);
    values.push_back(FromLe(Bytes(b, b + actual), 0, 4));
  }
  return values;
}

TEST(DeviceFaults, FeedbackIsMeasuredQuantisedAndJittered) {
  struct Case {
    uint32_t quantum, jitter;
  } cases[] = {{0, 0}, {256, 0}, {256, 40}, {1, 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "quantum " << c.quantum << " jitter " << c.jitter);
    AudioDevice d(Model("0A12"));
    Configure(d, {{1, 1}});
    d.SetClockErrorPpm(37);
    d.SetPacketErrorRate(0, 5);
    d.SetFeedbackQuirks(c.quantum, c.jitter);
    const double exact = 6.0 * (1 + 37e-6) * 65536;
    std::vector<uint32_t> v = Feedback(d, 2000);
    double sum = 0;
    std::set<uint32_t> distinct(v.begin(), v.end());
    for (uint32_t x : v) {
      sum += x;
      EXPECT_NEAR(double(x), exact, double(c.quantum + c.jitter) + 1);
      if (c.quantum > 1 && !c.jitter) {
        EXPECT_EQ(x % c.quantum, 0u);
      }
    }
    EXPECT_NEAR(sum / v.size(), exact, c.jitter ? 10.0 : 0.5);  // the mean is the rate
    EXPECT_EQ(distinct.size() > 1, c.quantum > 1 || c.jitter > 0);
  }
}

// 0A14: MIDI OUT on 0x03, IN on 0x83, cables 0 and 1.
class MidiTest : public testing::Test {
 protected:
  void SetUp() override {
    d_.OnAttach(&host_);
    Configure(d_);
  }
  // Offers a packet of `events` note-ons on `cable` at microframe mf.
  USBD_STATUS Send(uint64_t mf, uint8_t cable, int events) {
    host_.microframe = mf;
    Bytes p;
    for (int k = 0; k < events; ++k) p.insert(p.end(), {uint8_t(cable << 4 | 0x09), 0x90, uint8_t(k), 100});
    return d_.BulkOut(0x03, p.data(), ULONG(p.size()));
  }
  AudioDevice d_{Model("0A14")};
  FakeHost host_;
};

TEST_F(MidiTest, OutIsPacedAtMidiSpeedPerCable) {
  d_.SetMidiTransmitBuffer(30);
  EXPECT_EQ(Send(0, 0, 8), kOk);                    // 24 bytes: an empty buffer takes it
  EXPECT_EQ(Send(0, 0, 3), tvq7sim::kUsbNak);        // 24 + 9 > 30
  EXPECT_EQ(host_.ticks.back(), 1u);                // asks to be woken next frame
  EXPECT_EQ(Send(0, 1, 3), kOk);                    // another cable has its own buffer
  // A byte leaves every 320 us: 22 of the 24 still held after 875 us, 21
  // after 1 ms, and 21 + 9 fits.
  EXPECT_EQ(Send(7, 0, 3), tvq7sim::kUsbNak);
  d_.OnFrame(1);
  EXPECT_EQ(host_.wakes.back(), 0x03);              // offered again
  EXPECT_EQ(Send(8, 0, 3), kOk);
  // Offered as fast as it takes them, it takes 3125 bytes a second.
  uint64_t mf = 24, accepted = 0;
  while (mf < 8000) {
    if (Send(mf, 0, 1) == kOk) accepted += 3;
    mf += 1;
  }
  EXPECT_NEAR(double(accepted), 3125.0 * (8000 - 24) / 8000, 6.0);
  // Empty event packets carry nothing and are always taken.
  host_.microframe = 8000;
  const uint8_t empty[8] = {};
  EXPECT_EQ(d_.BulkOut(0x03, empty, 8), kOk);
}

TEST_F(MidiTest, EchoComesBackAtTheDevicesPace) {
  d_.SetMidiEcho(true);
  ASSERT_EQ(Send(80, 1, 2), kOk);  // two 3-byte events on cable 1 at 10 ms
  uint8_t b[64];
  ULONG actual = 0;
  EXPECT_EQ(d_.BulkIn(0x83, b, 64, &actual), tvq7sim::kUsbNak);
  // The first is out after 960 us (7.68 microframes), the second 960 us later.
  host_.microframe = 88;
  ASSERT_EQ(d_.BulkIn(0x83, b, 64, &actual), kOk);
  ASSERT_EQ(actual, 4u);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x19, 0x90, 0, 100}));
  host_.microframe = 95;
  EXPECT_EQ(d_.BulkIn(0x83, b, 64, &actual), tvq7sim::kUsbNak);
  host_.microframe = 96;
  ASSERT_EQ(d_.BulkIn(0x83, b, 64, &actual), kOk);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x19, 0x90, 1, 100}));
  // Off: nothing comes back.
  d_.SetMidiEcho(false);
  ASSERT_EQ(Send(200, 0, 1), kOk);
  host_.microframe = 400;
  EXPECT_EQ(d_.BulkIn(0x83, b, 64, &actual), tvq7sim::kUsbNak);
}

TEST_F(MidiTest, InPacketsAsRealInterfacesSendThem) {
  const uint8_t note[4] = {0x09, 0x90, 64, 1};
  uint8_t b[64];
  ULONG actual = 0;
  // Padded: the packet is filled with empty event packets.
  d_.SetMidiInQuirks(true, 0);
  d_.ScriptMidiIn(0x83, 0, note);
  ASSERT_EQ(d_.BulkIn(0x83, b, 64, &actual), kOk);
  ASSERT_EQ(actual, 64u);
  EXPECT_EQ(Bytes(b, b + 4), Bytes(note, note + 4));
  EXPECT_EQ(Bytes(b + 4, b + 64), Bytes(60, 0));
  // Nothing to send: a zero-length packet instead of a NAK.
  d_.SetMidiInQuirks(false, 1);
  EXPECT_EQ(d_.BulkIn(0x83, b, 64, &actual), kOk);
  EXPECT_EQ(actual, 0u);
  d_.SetMidiInQuirks(false, 0);
  EXPECT_EQ(d_.BulkIn(0x83, b, 64, &actual), tvq7sim::kUsbNak);
}

}  // namespace
}  // namespace tvq7hw::test
