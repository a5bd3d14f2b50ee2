// The known signal of `tvq7sim asio` on its own: what the writer puts out
// comes back through the checker identical in every device format, a delay
// is measured as the round trip, and a lost, repeated or damaged frame is a
// break the checker counts and recovers from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "asio_signal.h"

namespace {

using tvq7tool::SignalChecker;
using tvq7tool::SignalFormat;
using tvq7tool::SignalFrame;
using tvq7tool::SignalPattern;
using tvq7tool::SignalWriter;

struct FormatCase {
  const char *name;
  SignalFormat format;
};

const FormatCase kFormats[] = {
    {"pcm16_stereo", {2, 2, false, 0}}, {"pcm24_packed_stereo", {2, 3, false, 0}},
    {"pcm32_stereo", {2, 4, false, 0}}, {"float_stereo", {2, 4, true, 0}},
    {"pcm16_eight", {8, 2, false, 0}},  {"float_eight", {8, 4, true, 0}},
};

class SignalTest : public testing::TestWithParam<FormatCase> {
 protected:
  const SignalFormat &format() const { return GetParam().format; }
  std::vector<uint8_t> Frames(SignalWriter &w, uint32_t frames) {
    std::vector<uint8_t> v(size_t(frames) * format().FrameBytes());
    w.Fill(v.data(), frames);
    return v;
  }
};

TEST_P(SignalTest, WrittenFramesComeBackIdenticalAfterLeadingSilence) {
  SignalWriter w(format());
  SignalChecker c(format(), SignalPattern::FrameCode);
  // 37 frames of silence first: the loop's round trip.
  std::vector<uint8_t> silence(37 * format().FrameBytes(), 0);
  c.Feed(silence.data(), 37, 0);
  std::vector<uint8_t> all;
  for (int block = 0; block < 40; ++block) {
    std::vector<uint8_t> b = Frames(w, 64);
    c.Feed(b.data(), 64, w.FramesWritten());
  }
  EXPECT_TRUE(c.Identical()) << c.FirstBreak();
  EXPECT_EQ(c.LeadingSilence(), 37u);
  EXPECT_EQ(c.FramesMatched(), 40u * 64);
  EXPECT_EQ(c.MinRoundTrip(), 37);
  EXPECT_EQ(c.MaxRoundTrip(), 37);
}

TEST_P(SignalTest, EveryFrameAndChannelDiffersAndNoneIsSilence) {
  const SignalFormat &f = format();
  std::vector<uint8_t> a(f.FrameBytes()), b(f.FrameBytes()), zero(f.bytesPerSample, 0);
  for (uint64_t n = 1; n < 3000; ++n) {
    SignalFrame(f, SignalPattern::FrameCode, n, a.data());
    SignalFrame(f, SignalPattern::FrameCode, n + 1, b.data());
    EXPECT_NE(a, b);
    for (uint32_t ch = 0; ch < f.channels; ++ch)
      EXPECT_NE(std::memcmp(a.data() + ch * f.bytesPerSample, zero.data(), f.bytesPerSample), 0) << n << " " << ch;
  }
}

TEST_P(SignalTest, SurvivesMixingIntoSilence) {
  // Render data is added into transfers that hold silence: for float the
  // sum 0.0 + x, for PCM a saturating add to 0; both must leave the bits.
  const SignalFormat &f = format();
  std::vector<uint8_t> frame(f.FrameBytes());
  for (uint64_t n = 1; n < 70000; n += 7) {
    SignalFrame(f, SignalPattern::FrameCode, n, frame.data());
    for (uint32_t ch = 0; ch < f.channels; ++ch) {
      uint8_t *p = frame.data() + ch * f.bytesPerSample;
      if (f.isFloat) {
        float x, zero = 0.0f;
        std::memcpy(&x, p, 4);
        float sum = zero + x;
        EXPECT_EQ(std::memcmp(&sum, p, 4), 0) << n;
        EXPECT_FALSE(x == 0.0f);
      }
    }
  }
}

TEST_P(SignalTest, ALostRepeatedOrDamagedFrameIsABreak) {
  const SignalFormat &f = format();
  const uint32_t fb = f.FrameBytes();
  struct Fault {
    const char *name;
    int kind;  // 0 drop, 1 repeat, 2 damage
  } faults[] = {{"drop", 0}, {"repeat", 1}, {"damage", 2}};
  for (const Fault &fault : faults) {
    SCOPED_TRACE(fault.name);
    SignalWriter w(f);
    SignalChecker c(f, SignalPattern::FrameCode);
    std::vector<uint8_t> b = Frames(w, 256);
    std::vector<uint8_t> got(b.begin(), b.begin() + 100 * fb);
    if (fault.kind == 0) got.insert(got.end(), b.begin() + 101 * fb, b.end());
    if (fault.kind == 1) {
      got.insert(got.end(), b.begin() + 99 * fb, b.begin() + 100 * fb);
      got.insert(got.end(), b.begin() + 100 * fb, b.end());
    }
    if (fault.kind == 2) {
      got.insert(got.end(), b.begin() + 100 * fb, b.end());
      got[100 * fb + fb - 1] ^= 0x40;  // the last channel's top byte
    }
    c.Feed(got.data(), uint32_t(got.size() / fb), w.FramesWritten());
    EXPECT_FALSE(c.Identical());
    // One stretch out of step, however many frames it takes to find the
    // stream again.
    EXPECT_EQ(c.Breaks(), 1u);
    EXPECT_GE(c.BadFrames(), 1u);
    EXPECT_LE(c.BadFrames(), 2u);
    EXPECT_NE(c.FirstBreak().find("frame 100"), std::string::npos) << c.FirstBreak();
    // Found again: the rest matches.
    EXPECT_GE(c.FramesMatched(), 250u);
  }
}

TEST_P(SignalTest, TheCodeWrapsWithoutABreak) {
  // 16-bit codes repeat after 65535 frames (24-bit ones much later): the
  // checker follows the stream across.
  SignalWriter w(format());
  SignalChecker c(format(), SignalPattern::FrameCode);
  for (int block = 0; block < 200000 / 512; ++block) {
    std::vector<uint8_t> b = Frames(w, 512);
    c.Feed(b.data(), 512, w.FramesWritten());
  }
  EXPECT_TRUE(c.Identical()) << c.FirstBreak();
  EXPECT_EQ(c.MaxRoundTrip(), 0);
}

TEST_P(SignalTest, TheDevicesCountingSourceIsFollowedFromAnyFrame) {
  const SignalFormat &f = format();
  SignalChecker c(f, SignalPattern::DeviceCounting);
  std::vector<uint8_t> b(size_t(f.FrameBytes()) * 1000);
  // Starting in the middle, across the 16-bit wrap.
  const uint64_t first = 65536 / f.channels - 300;
  for (uint32_t k = 0; k < 1000; ++k) SignalFrame(f, SignalPattern::DeviceCounting, first + k, b.data() + k * f.FrameBytes());
  c.Feed(b.data(), 1000, 0);
  EXPECT_TRUE(c.Identical()) << c.FirstBreak();
  EXPECT_EQ(c.FramesMatched(), 1000u);
  // Frame 500 lost.
  SignalChecker d(f, SignalPattern::DeviceCounting);
  std::vector<uint8_t> gap(b.begin(), b.begin() + 500 * f.FrameBytes());
  gap.insert(gap.end(), b.begin() + 501 * f.FrameBytes(), b.end());
  d.Feed(gap.data(), 999, 0);
  EXPECT_EQ(d.Breaks(), 1u) << d.FirstBreak();
  EXPECT_EQ(d.BadFrames(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SignalTest, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

TEST(Signal, ThirtyTwoBitPcmKeepsItsCodeWhenOnly24BitsAreHeard) {
  // A render slot of 4 bytes with 24 significant bits played into a 32-bit
  // capture: the low byte is gone, the code is not.
  SignalFormat f{2, 4, false, 0};
  SignalWriter w(f);
  SignalChecker c(f, SignalPattern::FrameCode);
  std::vector<uint8_t> b(256 * f.FrameBytes());
  w.Fill(b.data(), 256);
  for (size_t i = 0; i < b.size(); i += 4) b[i] = 0;
  c.Feed(b.data(), 256, w.FramesWritten());
  EXPECT_TRUE(c.Identical()) << c.FirstBreak();
}

TEST(Signal, CountingWithFewerSignificantBitsThanItsContainer) {
  SignalFormat f{2, 4, false, 24};
  std::vector<uint8_t> frame(8);
  SignalFrame(f, SignalPattern::DeviceCounting, 5, frame.data());
  // Sample 0 is 10, sample 1 is 11, each shifted to the top 24 bits.
  EXPECT_EQ(frame, (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00}));
}

TEST(Signal, EveryStretchOutOfStepIsOneBreak) {
  SignalFormat f{2, 4, true, 0};
  SignalWriter w(f);
  std::vector<uint8_t> b(1000 * f.FrameBytes());
  w.Fill(b.data(), 1000);
  // Two stretches of silence inside the stream: 10 frames and 1 frame.
  std::fill(b.begin() + 200 * f.FrameBytes(), b.begin() + 210 * f.FrameBytes(), 0);
  std::fill(b.begin() + 600 * f.FrameBytes(), b.begin() + 601 * f.FrameBytes(), 0);
  SignalChecker c(f, SignalPattern::FrameCode);
  c.Feed(b.data(), 1000, w.FramesWritten());
  EXPECT_EQ(c.Breaks(), 2u);
  EXPECT_EQ(c.BadFrames(), 11u);
  EXPECT_EQ(c.FramesMatched(), 989u);
}

TEST(Signal, FormatsTheCheckerCannotCarryAreInvalid) {
  EXPECT_FALSE((SignalFormat{0, 4, false, 0}.Valid()));
  EXPECT_FALSE((SignalFormat{2, 1, false, 0}.Valid()));
  EXPECT_FALSE((SignalFormat{2, 3, true, 0}.Valid()));
  EXPECT_TRUE((SignalFormat{8, 3, false, 0}.Valid()));
}

}  // namespace
