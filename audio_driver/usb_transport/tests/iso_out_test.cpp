// Render transfer layouts as the device receives them, one transfer at a time.
#include <numeric>
#include <string>

#include "iso_rig.h"
#include "tvq7sim/io.h"

namespace isotest {
namespace {

using tvq7sim::kMillisecond;
using Lengths = std::vector<ULONG>;

class IsoOutTest : public IsoRig {
 protected:
  // Transfers go one at a time, each sent after the last completed: each
  // starts the stream afresh, as on a controller that restarts late streams.
  IsoOutTest() { controllerOptions.lateIso = tvq7sim::HostControllerOptions::LateIso::RestartStream; }
  // Sends one render transfer of counting audio, waits for it and returns
  // the packet lengths the device was served.
  Lengths SendOne(ULONG bytes, ULONG ms, bool keepBytes = false) {
    device().Record(keepBytes);
    FillCounting(buffer_.data(), bytes, model().GetRenderStream()->BytesPerFrame, 0);
    Collector done;
    NTSTATUS status = model().SendIsoOut(buffer_.data(), NULL, bytes, ms, Collector::Callback, &done);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return {};
    EXPECT_TRUE(WaitFor(done.Done(), 200 * kMillisecond));
    last_ = done.Take();
    return PacketLengths();
  }
  Lengths PacketLengths() {
    Lengths lengths;
    for (const auto &p : device().Packets()) lengths.push_back(p.length);
    return lengths;
  }
  void SetFeedback(ULONG value) {
    PSTREAMING_INTERFACE render = model().GetRenderStream();
    KIRQL irql;
    KeAcquireSpinLock(&render->FeedbackLock, &irql);
    render->FeedbackValue = value;
    KeReleaseSpinLock(&render->FeedbackLock, irql);
  }
  static ULONG Sum(const Lengths &l) { return std::accumulate(l.begin(), l.end(), 0u); }

  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(16384);
  std::vector<Completion> last_;
};

const RATE_PATTERN &Pattern(ULONG rate) { return *FindRatePattern(rate); }

TEST_F(IsoOutTest, PatternContinuesFromTransferToTransferAtHighSpeed) {
  Start(BuildRigModel({}), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  ASSERT_FALSE(model().IsRenderSynchronous());
  // 64 microframes of 44100 Hz: 353 frames of 4 bytes.
  ASSERT_EQ(model().GetBytesForFrames(8, 0), 1412u);
  EXPECT_EQ(model().GetBytesForFrames(8, 0), 1412u);  // nothing moved
  Lengths first = SendOne(1412, 8);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(Lengths(first.begin(), first.begin() + 5), (Lengths{24, 24, 20, 24, 20}));
  EXPECT_EQ(Sum(first), 1412u);
  ASSERT_EQ(last_.size(), 1u);
  EXPECT_EQ(last_[0].status, STATUS_SUCCESS);
  EXPECT_EQ(last_[0].bytes, 1412u);
  EXPECT_EQ(last_[0].duration, 8u);
  EXPECT_EQ(last_[0].irql, DISPATCH_LEVEL);

  // The next transfer starts at position 64 of the 80-entry pattern.
  const RATE_PATTERN &p = Pattern(44100);
  ULONG expected = 0;
  for (ULONG k = 0; k < 64; ++k) expected += 4 * p.HighSpeedPattern[(64 + k) % 80];
  ASSERT_EQ(model().GetBytesForFrames(8, 0), expected);
  Lengths second = SendOne(expected, 8);
  ASSERT_EQ(second.size(), 64u);
  for (ULONG k = 0; k < 64; ++k) EXPECT_EQ(second[k], 4u * p.HighSpeedPattern[(64 + k) % 80]) << k;
}

TEST_F(IsoOutTest, SelectingAFormatAgainRestartsThePattern) {
  Start(BuildRigModel({}), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  const RATE_PATTERN &p = Pattern(44100);
  Lengths start, continued;
  for (ULONG k = 0; k < 8; ++k) {
    start.push_back(4 * p.HighSpeedPattern[k]);
    continued.push_back(4 * p.HighSpeedPattern[64 + k]);
  }
  ASSERT_NE(start, continued);
  ASSERT_EQ(SendOne(model().GetBytesForFrames(8, 0), 8).size(), 64u);  // now at position 64
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  EXPECT_EQ(model().GetBytesForFrames(1, 0), std::accumulate(start.begin(), start.end(), 0u));
  EXPECT_EQ(SendOne(model().GetBytesForFrames(1, 0), 1), start);
}

TEST_F(IsoOutTest, PatternRoundsUpToWholeMillisecondsWithEmptyPackets) {
  Start(BuildRigModel({}), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000, 24), STATUS_SUCCESS);  // 8-byte frames
  EXPECT_EQ(SendOne(300, 8), (Lengths{48, 48, 48, 48, 48, 48, 12, 0}));
}

TEST_F(IsoOutTest, PatternAtFullSpeedTakesOnePacketPerFrame) {
  Start(BuildRigModel({}), UsbSpeed::Full);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  const RATE_PATTERN &p = Pattern(44100);
  ULONG position = 0;
  for (int transfer = 0; transfer < 3; ++transfer) {
    ULONG bytes = model().GetBytesForFrames(8, 0);
    Lengths l = SendOne(bytes, 8);
    ASSERT_EQ(l.size(), 8u);
    for (ULONG k = 0; k < 8; ++k, position = (position + 1) % 10) EXPECT_EQ(l[k], 4u * p.FullSpeedPattern[position]);
  }
}

TEST_F(IsoOutTest, LongerServiceIntervalPacksSeveralMicroframesPerPacket) {
  RigDevice layout;
  layout.renderInterval = 2;  // every second microframe
  Start(BuildRigModel(layout), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  EXPECT_EQ(model().GetIntervalUnits(USBAUDIO_DIRECTION_RENDER, 3), 6u);
  const RATE_PATTERN &p = Pattern(44100);
  ULONG bytes = model().GetBytesForFrames(8, 0);
  EXPECT_EQ(bytes, 1412u);
  Lengths l = SendOne(bytes, 8);
  ASSERT_EQ(l.size(), 32u);
  for (ULONG k = 0; k < 32; ++k) EXPECT_EQ(l[k], 4u * (p.HighSpeedPattern[2 * k] + p.HighSpeedPattern[2 * k + 1]));
}

TEST_F(IsoOutTest, IntervalUnitsFollowTheCurrentAlternate) {
  Start(BuildRigModel({}), UsbSpeed::High);
  EXPECT_EQ(model().GetIntervalUnits(USBAUDIO_DIRECTION_RENDER, 8), 0u);  // alternate 0: no endpoint
  EXPECT_EQ(model().GetIntervalUnits(USBAUDIO_DIRECTION_CAPTURE, 8), 0u);  // no capture stream
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  EXPECT_EQ(model().GetIntervalUnits(USBAUDIO_DIRECTION_RENDER, 8), 8u);
}

TEST_F(IsoOutTest, SynchronousPacketsFollowTheByteCount) {
  RigDevice layout;
  layout.capture = true;
  layout.sharedClock = true;
  Start(BuildRigModel(layout), UsbSpeed::High);
  ASSERT_TRUE(model().IsRenderSynchronous());
  struct Case {
    ULONG rate, bytes;
    Lengths lengths;
  } cases[] = {
      // 48000 Hz: nominal 24, one frame 4 bytes, even rate.
      {48000, 196, {28, 24, 24, 24, 24, 24, 24, 24}},
      {48000, 188, {24, 24, 24, 24, 24, 24, 24, 20}},
      {48000, 192, {24, 24, 24, 24, 24, 24, 24, 24}},
      {48000, 100, {24, 24, 24, 24, 4, 0, 0, 0}},
      {48000, 200, {28, 28, 24, 24, 24, 24, 24, 24}},
      {48000, 184, {24, 24, 24, 24, 24, 24, 20, 20}},  // two frames short
      {48000, 224, {28, 28, 28, 28, 28, 28, 28, 28}},  // one frame more in every packet
      {48000, 228, {24, 24, 24, 24, 24, 24, 24, 24, 24, 12, 0, 0, 0, 0, 0, 0}},  // beyond that: by nominal packets
      // 44100 Hz: nominal 20, not even: a shortfall is taken by nominal packets.
      {44100, 180, {24, 24, 24, 24, 24, 20, 20, 20}},
      {44100, 176, {24, 24, 24, 24, 20, 20, 20, 20}},
      {44100, 156, {20, 20, 20, 20, 20, 20, 20, 16}},
  };
  ULONG rate = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bytes << " bytes");
    if (c.rate != rate) {
      ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, rate = c.rate, 16, 1), STATUS_SUCCESS);
    }
    EXPECT_EQ(SendOne(c.bytes, 1), c.lengths);
  }
  // Two milliseconds: sixteen packets.
  EXPECT_EQ(SendOne(360, 2), (Lengths{24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 20, 20, 20, 20, 20, 20}));
  EXPECT_EQ(device().RenderStatistics(0x01).malformedPackets, 0u);
}

TEST_F(IsoOutTest, SynchronousModeIsChosenByClockOrImplicitFeedback) {
  struct Case {
    const char *name;
    RigDevice layout;
    bool synchronous;
  } cases[] = {
      {"shared clock", [] { RigDevice d; d.capture = d.sharedClock = true; return d; }(), true},
      {"implicit feedback capture", [] { RigDevice d; d.capture = d.implicitCapture = true; return d; }(), true},
      {"own capture clock", [] { RigDevice d; d.capture = true; return d; }(), false},
      {"render only", RigDevice(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(BuildRigModel(c.layout), UsbSpeed::High);
    EXPECT_EQ(model().IsRenderSynchronous(), c.synchronous);
    TearDown();
  }
  Start(*tvq7hw::FindModel("0A14"), UsbSpeed::High);
  EXPECT_TRUE(model().IsRenderSynchronous());
  TearDown();
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High);
  EXPECT_FALSE(model().IsRenderSynchronous());
}

TEST_F(IsoOutTest, FeedbackValueSizesThePackets) {
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000, 16, 1), STATUS_SUCCESS);
  PSTREAMING_INTERFACE render = model().GetRenderStream();
  ASSERT_NE(render->FeedbackPipe, nullptr);
  ASSERT_EQ(render->BytesPerFrame, 4u);

  SetFeedback(0x60000);  // 6.0 samples per microframe
  EXPECT_EQ(model().GetBytesForFrames(1, 0x60000), 192u);
  EXPECT_EQ(SendOne(192, 1), (Lengths{24, 24, 24, 24, 24, 24, 24, 24}));
  SetFeedback(0x58000);  // 5.5: the fraction alternates 20- and 24-byte packets
  EXPECT_EQ(model().GetBytesForFrames(1, 0x58000), 176u);
  EXPECT_EQ(SendOne(176, 1), (Lengths{20, 24, 20, 24, 20, 24, 20, 24}));
  EXPECT_EQ(render->FeedbackFraction, 0u);

  // A count that ends inside a millisecond: spread evenly, fraction kept.
  SetFeedback(0x54000);  // 5.25: 5, 5, 5, 6 twice, the fraction back at 0
  EXPECT_EQ(SendOne(168, 1), (Lengths{20, 20, 20, 24, 20, 20, 20, 24}));
  SetFeedback(0x60000);
  EXPECT_EQ(SendOne(100, 1), (Lengths{16, 12, 12, 12, 12, 12, 12, 12}));
  EXPECT_EQ(render->FeedbackFraction, 0u);
}

TEST_F(IsoOutTest, FeedbackFractionCarriesAcrossTransfers) {
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000, 16, 1), STATUS_SUCCESS);
  const ULONG f = 0x55555;  // 5.3333 samples per microframe
  SetFeedback(f);
  ULONGLONG frames = 0;
  for (int k = 0; k < 12; ++k) {
    ULONG bytes = model().GetBytesForFrames(1, f);
    Lengths l = SendOne(bytes, 1);
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(Sum(l), bytes);
    for (ULONG length : l) EXPECT_TRUE(length == 20 || length == 24) << length;
    frames += bytes / 4;
  }
  EXPECT_EQ(frames, (12ull * 8 * f) >> 16);
  EXPECT_EQ(model().GetRenderStream()->FeedbackFraction, ULONG((12ull * 8 * f) & 0xFFFF));

  // Selecting a format again mid-fraction starts from whole samples: the same
  // millisecond as the very first one.
  ASSERT_NE(model().GetRenderStream()->FeedbackFraction, 0u);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000, 16, 1), STATUS_SUCCESS);
  EXPECT_EQ(model().GetRenderStream()->FeedbackFraction, 0u);
  SetFeedback(f);
  EXPECT_EQ(model().GetBytesForFrames(1, f), ULONG((8ull * f) >> 16) * 4);
  EXPECT_EQ(SendOne(168, 1), (Lengths{20, 20, 20, 24, 20, 20, 24, 20}));
  EXPECT_EQ(model().GetRenderStream()->FeedbackFraction, ULONG((8ull * f) & 0xFFFF));
}

TEST_F(IsoOutTest, PacketHeaderDeviceGetsCountedPackets) {
  Start(*tvq7hw::FindModel("vendor_class"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  // Twelve bytes in the first packet; the rest of the millisecond carries
  // counts of 0.
  Lengths l = SendOne(12, 8, true);
  EXPECT_EQ(l, (Lengths{16, 4, 4, 4, 4, 4, 4, 4}));
  auto packets = device().Packets();
  ASSERT_EQ(packets.size(), 8u);
  std::vector<uint8_t> expected = {0x0C, 0, 0, 0};
  expected.insert(expected.end(), buffer_.begin(), buffer_.begin() + 12);
  EXPECT_EQ(packets[0].bytes, expected);
  for (ULONG k = 1; k < 8; ++k) EXPECT_EQ(packets[k].bytes, (std::vector<uint8_t>{0, 0, 0, 0})) << k;
  EXPECT_EQ(last_[0].bytes, 4u * 8 + 12);

  // A whole millisecond: eight packets of 24 audio bytes behind their counts.
  l = SendOne(192, 8, true);
  EXPECT_EQ(l, Lengths(8, 28));
  packets = device().Packets();
  for (ULONG k = 0; k < packets.size(); ++k) {
    ASSERT_EQ(packets[k].bytes.size(), 28u);
    EXPECT_EQ(packets[k].bytes[0], 24u);
    EXPECT_TRUE(std::equal(packets[k].bytes.begin() + 4, packets[k].bytes.end(), buffer_.begin() + 24 * k));
  }
  tvq7hw::RenderStats stats = device().RenderStatistics(0x01);
  EXPECT_EQ(stats.malformedPackets, 0u);
  EXPECT_EQ(stats.framesReceived, 3u + 48u);
  machine().RunFor(kMillisecond);
  EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), 0u);
}

// Where the audio ends inside a millisecond: the packets after it carry
// counts of 0 and move the pattern while a count and a byte still fit in the
// buffer of 4 bytes per packet plus the audio; the last packet gets the four
// zeroed bytes that are left and does not move it.
TEST_F(IsoOutTest, PacketHeaderCountsAfterTheAudioEnds) {
  Start(*tvq7hw::FindModel("vendor_class"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  const RATE_PATTERN &p = Pattern(44100);
  ASSERT_EQ(p.HighSpeedPattern[0] + p.HighSpeedPattern[1] + p.HighSpeedPattern[2], 17u);
  struct Case {
    ULONG bytes;
    Lengths lengths;
    ULONG stepsMoved;
  } cases[] = {
      // Three steps of audio (6, 6, 5 frames), four counts of 0, the end.
      {68, {28, 28, 24, 4, 4, 4, 4, 4}, 7},
      // The whole millisecond: every packet has audio, every step is taken
      // (and the lengths show where the pattern stands).
      {0, {}, 8},
      // One frame, cut from the first step.
      {4, {8, 4, 4, 4, 4, 4, 4, 4}, 7},
      {0, {}, 8},
  };
  ULONG position = 0;
  for (const Case &c : cases) {
    ULONG bytes = c.bytes;
    Lengths lengths = c.lengths;
    if (!bytes) {
      bytes = model().GetBytesForFrames(1, 0);
      for (ULONG k = 0; k < 8; ++k) lengths.push_back(4 + 4 * p.HighSpeedPattern[(position + k) % 80]);
    }
    SCOPED_TRACE(testing::Message() << bytes << " bytes at pattern position " << position);
    Lengths l = SendOne(bytes, 1, true);
    const std::vector<uint8_t> sent(buffer_.begin(), buffer_.begin() + bytes);
    EXPECT_EQ(l, lengths);
    ASSERT_EQ(last_.size(), 1u);
    EXPECT_EQ(last_[0].bytes, 4u * 8 + bytes);
    // Count, then audio, packet after packet: the audio comes out whole.
    std::vector<uint8_t> audio;
    for (const auto &packet : device().Packets()) {
      ASSERT_GE(packet.bytes.size(), 4u);
      ULONG count = packet.bytes[0] | packet.bytes[1] << 8 | packet.bytes[2] << 16 | ULONG(packet.bytes[3]) << 24;
      EXPECT_EQ(count, packet.bytes.size() - 4);
      audio.insert(audio.end(), packet.bytes.begin() + 4, packet.bytes.end());
    }
    EXPECT_EQ(audio, sent);
    position = (position + c.stepsMoved) % 80;
    ULONG next = 0;
    for (ULONG k = 0; k < 8; ++k) next += 4 * p.HighSpeedPattern[(position + k) % 80];
    EXPECT_EQ(model().GetBytesForFrames(1, 0), next);
  }
  EXPECT_EQ(device().RenderStatistics(0x01).malformedPackets, 0u);
}

TEST_F(IsoOutTest, PacketHeadersAreReadThroughTheMdl) {
  Start(*tvq7hw::FindModel("vendor_class"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  auto *data = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPoolNx, 192, 'tsT1'));
  ASSERT_NE(data, nullptr);
  FillCounting(data, 192, 4, 1000);
  PMDL mdl = IoAllocateMdl(data, 192, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  device().Record(true);
  Collector done;
  ASSERT_EQ(model().SendIsoOut(NULL, mdl, 192, 8, Collector::Callback, &done), STATUS_SUCCESS);
  EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), 1u);  // held by the transfer in flight
  ASSERT_TRUE(WaitFor(done.Done(), 200 * kMillisecond));
  machine().RunFor(kMillisecond);  // the completion frees it after the callback
  EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), 0u);
  auto packets = device().Packets();
  ASSERT_EQ(packets.size(), 8u);
  for (ULONG k = 0; k < 8; ++k) {
    ASSERT_EQ(packets[k].bytes.size(), 28u);
    EXPECT_EQ(packets[k].bytes[0], 24u);
    EXPECT_TRUE(std::equal(packets[k].bytes.begin() + 4, packets[k].bytes.end(), data + 24 * k)) << k;
  }
  IoFreeMdl(mdl);
  ExFreePoolWithTag(data, 'tsT1');
}

TEST_F(IsoOutTest, TransfersThatCannotBeLaidOutAreRefused) {
  Start(BuildRigModel({}), UsbSpeed::High);
  // No alternate with a data endpoint yet.
  EXPECT_EQ(model().SendIsoOut(buffer_.data(), NULL, 192, 8, Collector::Callback, nullptr), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  device().Record(false);
  ULONG before = model().GetBytesForFrames(8, 0);
  struct Case {
    ULONG bytes, ms;
  } cases[] = {{0, 8}, {2 * 1412, 8}, {1u << 30, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(model().SendIsoOut(buffer_.data(), NULL, c.bytes, c.ms, Collector::Callback, nullptr),
              STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(model().GetBytesForFrames(8, 0), before);  // the pattern did not move

  // Explicit feedback: a value of 0 never reaches the byte count.
  TearDown();
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  device().Record(false);
  SetFeedback(0);
  EXPECT_EQ(model().SendIsoOut(buffer_.data(), NULL, 192, 1, Collector::Callback, nullptr), STATUS_INVALID_PARAMETER);

  // Synchronous: more milliseconds than one transfer holds.
  TearDown();
  RigDevice layout;
  layout.capture = layout.sharedClock = true;
  Start(BuildRigModel(layout), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000, 16, 1), STATUS_SUCCESS);
  device().Record(false);
  EXPECT_EQ(model().SendIsoOut(buffer_.data(), NULL, 16 * 192, 16, Collector::Callback, nullptr),
            STATUS_INVALID_PARAMETER);
  machine().RunFor(20 * kMillisecond);
  EXPECT_TRUE(device().Packets().empty());
}

TEST_F(IsoOutTest, NoRenderStreamMeansNotSupported) {
  RigDevice layout;
  layout.render = false;
  layout.capture = true;
  Start(BuildRigModel(layout), UsbSpeed::High);
  EXPECT_EQ(model().SendIsoOut(buffer_.data(), NULL, 192, 8, Collector::Callback, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(model().SendIsoOutAtFrame(buffer_.data(), NULL, 192, 8, Collector::Callback, nullptr, 100),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(model().GetBytesForFrames(8, 0), 0u);
}

TEST_F(IsoOutTest, ShortageReturnsEverythingAndKeepsThePattern) {
  Start(*tvq7hw::FindModel("vendor_class"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  ULONG before = model().GetBytesForFrames(8, 0);
  std::vector<Shortage> shortages = TransferShortages();
  shortages.push_back({"header buffer", [](const tvq7sim::PoolRequest &r) { return r.tag == PACKET_HEADER_POOL_TAG; }});
  ExpectShortagesRefused(shortages, [&](Collector &c) {
    NTSTATUS status = model().SendIsoOut(buffer_.data(), NULL, before, 8, Collector::Callback, &c);
    EXPECT_EQ(model().GetBytesForFrames(8, 0), before);  // the pattern did not move
    EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), 0u);
    return status;
  });
  // And then it goes out as it would have.
  Lengths l = SendOne(before, 8);
  ASSERT_EQ(l.size(), 64u);
  EXPECT_EQ(l[0], 4u + 24u);
}

// A render transfer refused for want of an IRP, after its layout was
// computed: the pattern position and the feedback fraction stay where they
// were, so the next transfer lays out exactly what it would have without the
// refusal. Transfer A is in flight (holding the only IRP), B is refused, C
// follows; the same run without B is the reference.
struct RefusedSubmit {
  const char *what;
  const char *model;  // built-in model, or nullptr for the rig's pattern device
  ULONG rate;
  ULONG feedback;  // 16.16 samples per microframe, 0 in pattern mode
  ULONG ms;
  bool atFrame;  // B sent with SendIsoOutAtFrame
};

void PrintTo(const RefusedSubmit &row, std::ostream *os) { *os << row.what; }

class IsoOutRefusedSubmit : public IsoOutTest, public ::testing::WithParamInterface<RefusedSubmit> {
 protected:
  struct Outcome {
    Lengths lengths;  // of A then C
    ULONG fraction = 0;
    ULONG nextBytes = 0;  // what a transfer after C would carry
  };
  void Run(bool refuseB, Outcome *out) {
    const RefusedSubmit &c = GetParam();
    // No idle IRPs: the pool is filled at start-up until an allocation fails.
    bool refusedOnce = false;
    tvq7sim::SetIrpFailureInjector([&](const tvq7sim::IrpRequest &r) {
      if (refusedOnce || std::string(r.routine) != "IoAllocateIrp") return false;
      return refusedOnce = true;
    });
    Start(c.model ? *tvq7hw::FindModel(c.model) : BuildRigModel({}), UsbSpeed::High);
    tvq7sim::SetIrpFailureInjector(nullptr);
    ASSERT_TRUE(refusedOnce);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, c.rate, 16, c.ms), STATUS_SUCCESS);
    PSTREAMING_INTERFACE render = model().GetRenderStream();
    if (c.feedback) {
      ASSERT_NE(render->FeedbackPipe, nullptr);
      SetFeedback(c.feedback);
    } else {
      ASSERT_EQ(render->FeedbackPipe, nullptr);
    }
    device().Record(false);
    std::vector<uint8_t> a(16384), cbuf(16384);
    Collector done;
    done.Expect(2);
    const ULONG aBytes = model().GetBytesForFrames(c.ms, c.feedback);
    ASSERT_EQ(model().SendIsoOut(a.data(), NULL, aBytes, c.ms, Collector::Callback, &done), STATUS_SUCCESS);
    const ULONG bytes = model().GetBytesForFrames(c.ms, c.feedback);
    if (refuseB) {
      const ULONG fraction = render->FeedbackFraction;
      tvq7sim::SetIrpFailureInjector([](const tvq7sim::IrpRequest &) { return true; });
      Collector never;
      const NTSTATUS status =
          c.atFrame ? model().SendIsoOutAtFrame(a.data() + 8192, NULL, bytes, c.ms, Collector::Callback, &never,
                                                hc().CurrentFrame() + 2 * c.ms + 4)
                    : model().SendIsoOut(a.data() + 8192, NULL, bytes, c.ms, Collector::Callback, &never);
      tvq7sim::SetIrpFailureInjector(nullptr);
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(render->FeedbackFraction, fraction);
      EXPECT_EQ(model().GetBytesForFrames(c.ms, c.feedback), bytes);
      EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), c.model && std::string(c.model) == "vendor_class" ? 1u : 0u)
          << "only A's header buffer";
      machine().RunFor(kMillisecond);
      EXPECT_EQ(never.Count(), 0u);
    }
    ASSERT_EQ(model().SendIsoOut(cbuf.data(), NULL, bytes, c.ms, Collector::Callback, &done), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(done.Done(), 200 * kMillisecond));
    for (const Completion &k : done.Take()) EXPECT_EQ(k.status, STATUS_SUCCESS);
    out->lengths = PacketLengths();
    out->fraction = render->FeedbackFraction;
    out->nextBytes = model().GetBytesForFrames(c.ms, c.feedback);
    TearDown();
  }
};

TEST_P(IsoOutRefusedSubmit, KeepsThePatternAndTheFraction) {
  Outcome reference, refused;
  ASSERT_NO_FATAL_FAILURE(Run(false, &reference));
  ASSERT_NO_FATAL_FAILURE(Run(true, &refused));
  EXPECT_EQ(refused.lengths, reference.lengths);
  EXPECT_EQ(refused.fraction, reference.fraction);
  EXPECT_EQ(refused.nextBytes, reference.nextBytes);
  ASSERT_FALSE(reference.lengths.empty());
  if (GetParam().feedback) {
    EXPECT_NE(reference.fraction, 0u) << "the row must end mid-fraction";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IsoOutRefusedSubmit,
    ::testing::Values(RefusedSubmit{"pattern", nullptr, 44100, 0, 8, false},
                      RefusedSubmit{"pattern_at_frame", nullptr, 44100, 0, 8, true},
                      RefusedSubmit{"pattern_with_headers", "vendor_class", 44100, 0, 8, false},
                      RefusedSubmit{"feedback", "0A12", 48000, 0x55555, 1, false},
                      RefusedSubmit{"feedback_at_frame", "0A12", 48000, 0x55555, 1, true}),
    [](const ::testing::TestParamInfo<RefusedSubmit> &info) { return std::string(info.param.what); });

TEST_F(IsoOutTest, AtFrameStartsWhereItIsTold) {
  Start(BuildRigModel({}), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  machine().RunFor(10 * kMillisecond);
  ULONG frame = hc().CurrentFrame() + 5;
  device().Record(false);
  Collector done;
  ASSERT_EQ(model().SendIsoOutAtFrame(buffer_.data(), NULL, 1536, 8, Collector::Callback, &done, frame),
            STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor(done.Done(), 200 * kMillisecond));
  auto seen = done.Take();
  EXPECT_EQ(seen[0].status, STATUS_SUCCESS);
  EXPECT_EQ(seen[0].startFrame, frame);
  auto packets = device().Packets();
  ASSERT_EQ(packets.size(), 64u);
  EXPECT_EQ(packets[0].microframe, ULONGLONG(frame) * 8);
}

}  // namespace
}  // namespace isotest
