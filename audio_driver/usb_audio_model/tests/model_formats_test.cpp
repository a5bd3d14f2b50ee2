// Published data ranges, format questions and format selection.
#include <cstring>
#include <iterator>

#include "model_test_util.h"
#include "rate_pattern.h"
#include "tvq7_guid.h"

namespace tvq7test {
namespace {

using Subrange = AudioResponder::Subrange;

const GUID kPcmGuid = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_PCM);
const GUID kAlawGuid = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_ALAW);
const GUID kMulawGuid = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_MULAW);
// The expected SubFormat of an alternate whose format bits match none of the subtypes above. Such
// an alternate is still published, as the 0x80000000 entry in DataRangesOfClassTwoAlternates
// shows.
const GUID kNullGuid = {};

// The cast is unchecked, so i must be below DataRangeCount and must not be the attribute list that
// closes the array on Windows 10. The tests assert the count before they index.
PKSDATARANGE_AUDIO Range(PSTREAMING_INTERFACE s, ULONG i) {
  return reinterpret_cast<PKSDATARANGE_AUDIO>(s->DataRanges[i]);
}

// Class 2.0 device with one render interface of the given alternates.
Bytes Render2(const std::vector<Alt2> &alts) {
  ConfigBuilder b;
  AddControl2(b);
  // Interface 1 carries the stream on endpoint 0x01; bit 7 is clear, so it is an OUT endpoint and
  // becomes the render stream. Alternates are numbered from 1 in the order of alts, and alternate
  // 0 is the idle setting, so the second element is alternate 2 in the expectations below.
  AddStream2(b, 1, 1, 0x01, alts);
  return b.Build();
}

// subslot is the container size in bytes and bits the valid bits inside it: Pcm(2, 4, 24) is
// stereo with 24 valid bits in 32-bit containers. Fields not set here keep the defaults of Alt2.
// Despite the name it also builds float, A-law and mu-law alternates, through formats.
Alt2 Pcm(uint8_t channels, uint8_t subslot, uint8_t bits, uint32_t formats = u2::kPcm) {
  Alt2 a;
  a.channels = channels;
  a.subslot = subslot;
  a.bits = bits;
  a.formats = formats;
  return a;
}

// Windows 8 answers no to the 8.1 query: no attribute list.
tvq7sim::MachineOptions Windows8() {
  tvq7sim::MachineOptions o;
  o.ntddiVersion = 0x06020000;
  return o;
}

// Runs the model on the Windows 8 options, so DataRangeCount counts audio ranges alone. On the
// default machine an attribute list adds one more entry, and the exact counts in these tests would
// not hold.
class FormatTest : public ModelTest {
 public:
  FormatTest() : ModelTest(Windows8()) {}
};

// Keeps the default machine options, under which the model does publish the attribute list.
class FormatTestWin10 : public ModelTest {};

TEST_F(FormatTest, DataRangesOfClassTwoAlternates) {
  ASSERT_EQ(Parse(Render2({Pcm(2, 2, 16), Pcm(2, 4, 32, u2::kIeeeFloat), Pcm(8, 4, 24), Pcm(2, 1, 8, u2::kPcm8),
                           Pcm(1, 1, 8, 0x08), Pcm(1, 1, 8, 0x10), Pcm(2, 4, 24, 0x80000000)})),
            STATUS_SUCCESS);
  // The published limits come from the lowest and the highest bound over all subranges. The gap
  // between 48000 and 96000 does not show: each range below reads 44100 to 192000.
  ClockRanges({{44100, 48000, 3900}, {96000, 192000, 96000}});
  PSTREAMING_INTERFACE s = model().GetRenderStream();
  ASSERT_EQ(model().BuildDataRanges(s), STATUS_SUCCESS);
  struct Expected {
    ULONG channels, bits;
    GUID subformat;
  };
  // One entry for each alternate, in order. The 32-bit float alternate appears as 24-bit PCM, and
  // valid bits count here rather than the container, so 24 bits in a 4-byte subslot give 24.
  // Format bit 0x08 gives A-law and 0x10 mu-law.
  const Expected expected[] = {{2, 16, kPcmGuid}, {2, 24, kPcmGuid},  {8, 24, kPcmGuid}, {2, 8, kPcmGuid},
                               {1, 8, kAlawGuid}, {1, 8, kMulawGuid}, {2, 24, kNullGuid}};
  // Must stop the test on a mismatch, since the loop reads seven entries of DataRanges.
  ASSERT_EQ(s->DataRangeCount, 7u);
  for (ULONG i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    PKSDATARANGE_AUDIO r = Range(s, i);
    // The size of KSDATARANGE_AUDIO: 64 bytes of KSDATARANGE and five ULONGs make 84, padded to 88
    // for its 8-byte alignment.
    EXPECT_EQ(r->DataRange.FormatSize, 88u);
    EXPECT_EQ(r->DataRange.Flags, 0u);
    EXPECT_TRUE(IsEqualGUID(r->DataRange.MajorFormat, GUID TVQ7_GUID(STATIC_KSDATAFORMAT_TYPE_AUDIO)));
    EXPECT_TRUE(IsEqualGUID(r->DataRange.Specifier, GUID TVQ7_GUID(STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)));
    EXPECT_TRUE(IsEqualGUID(r->DataRange.SubFormat, expected[i].subformat));
    EXPECT_EQ(r->MaximumChannels, expected[i].channels);
    EXPECT_EQ(r->MinimumBitsPerSample, expected[i].bits);
    EXPECT_EQ(r->MaximumBitsPerSample, expected[i].bits);
    EXPECT_EQ(r->MinimumSampleFrequency, 44100u);
    EXPECT_EQ(r->MaximumSampleFrequency, 192000u);
  }
}

TEST_F(FormatTest, AlternatesWithoutTypeOneOrDescriptorsAreNotPublished) {
  ConfigBuilder b;
  AddControl2(b);
  AddStream2(b, 1, 1, 0x01, {Pcm(2, 2, 16)});
  b.Interface(1, 2, kAudio, kStreaming, 0x20);  // format type II
  b.Add(u2::AsGeneral(1, 0, 2, 1, 2, 0));
  b.Add(u2::FormatTypeI(2, 16));
  b.Endpoint(0x01, kIsoAsync, 100, 1);
  b.Interface(1, 3, kAudio, kStreaming, 0x20);  // no FORMAT_TYPE
  b.Add(u2::AsGeneral(1, 0, 1, 1, 2, 0));
  b.Endpoint(0x01, kIsoAsync, 100, 1);
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}});
  ASSERT_EQ(model().BuildDataRanges(model().GetRenderStream()), STATUS_SUCCESS);
  // Alternate 1 alone remains. Alternates that cannot be published are skipped and do not fail the
  // build.
  EXPECT_EQ(model().GetRenderStream()->DataRangeCount, 1u);
  EXPECT_EQ(model().BuildDataRanges(nullptr), STATUS_INVALID_PARAMETER);
}

// With a fixed rate set, a class 2.0 range is published when the clock's limits enclose that rate,
// bounds included, and then has the fixed rate as both minimum and maximum.
TEST_F(FormatTest, FixedRatePinsEveryRange) {
  struct Case {
    std::vector<Subrange> ranges;
    ULONG published;
  };
  // Three alternates give at most two ranges, because the first two are equal. 48000 lies within
  // 44100 to 192000, so 2 are published; a minimum of 48001 or a maximum of 47999 leaves it
  // outside by one, so none are.
  const Case cases[] = {{{{44100, 192000, 100}}, 2},
                        {{{88200, 192000, 100}}, 0},
                        {{{48000, 192000, 100}}, 2},   // the fixed rate is the minimum
                        {{{44100, 48000, 100}}, 2},    // ... the maximum
                        {{{48001, 192000, 100}}, 0},
                        {{{44100, 47999, 100}}, 0}};
  for (const Case &c : cases) {
    // The second alternate's range equals the first one's and is dropped.
    ASSERT_EQ(Parse(Render2({Pcm(2, 4, 24), Pcm(2, 4, 24), Pcm(2, 2, 16)})), STATUS_SUCCESS);
    ClockRanges(c.ranges);
    // Has to come before BuildDataRanges, which puts the fixed rate into the ranges it builds.
    model().SetFixedSampleRate(48000);
    PSTREAMING_INTERFACE s = model().GetRenderStream();
    // Having no range to publish is still a success; the count tells the two outcomes apart.
    ASSERT_EQ(model().BuildDataRanges(s), STATUS_SUCCESS);
    ASSERT_EQ(s->DataRangeCount, c.published);
    for (ULONG i = 0; i < s->DataRangeCount; ++i) {
      EXPECT_EQ(Range(s, i)->MinimumSampleFrequency, 48000u);
      EXPECT_EQ(Range(s, i)->MaximumSampleFrequency, 48000u);
    }
  }
}

TEST_F(FormatTestWin10, AttributeListClosesTheRanges) {
  ASSERT_EQ(Parse(Render2({Pcm(2, 2, 16), Pcm(2, 4, 24)})), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}});
  PSTREAMING_INTERFACE s = model().GetRenderStream();
  ASSERT_EQ(model().BuildDataRanges(s), STATUS_SUCCESS);
  // Two audio ranges and the attribute list, which takes a slot of its own in DataRanges and is
  // included in the count.
  ASSERT_EQ(s->DataRangeCount, 3u);
  EXPECT_EQ(Range(s, 0)->DataRange.Flags, 0u);
  // The flag tells kernel streaming that the next array entry is an attribute list and not another
  // range. It therefore belongs on the range directly before the list, here the last one.
  EXPECT_EQ(Range(s, 1)->DataRange.Flags, ULONG(KSDATARANGE_ATTRIBUTES));
  auto *list = reinterpret_cast<PKSATTRIBUTE_LIST>(s->DataRanges[2]);
  ASSERT_EQ(list->Count, 1u);
  // The size of a bare KSATTRIBUTE: two ULONGs and a 16-byte GUID, with no data behind it.
  EXPECT_EQ(list->Attributes[0]->Size, 24u);
  EXPECT_EQ(list->Attributes[0]->Flags, 0u);
  EXPECT_TRUE(IsEqualGUID(list->Attributes[0]->Attribute, GUID TVQ7_GUID(STATIC_KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)));
  // The intersection walks past the list.
  ULONG channels = 2, maxBits = 24, minBits = 24, minRate = 48000, maxRate = 48000;
  // IntersectDataRange takes maxBits before minBits, while GetFormatLimits takes minBits first.
  // All of them are ULONG pointers, so a swapped pair compiles without a word.
  EXPECT_EQ(model().IntersectDataRange(USBAUDIO_DIRECTION_RENDER, &channels, &maxBits, &minBits, &minRate, &maxRate),
            STATUS_SUCCESS);
}

TEST_F(FormatTest, ClassOneRanges) {
  ConfigBuilder b = Uac1RenderControl();
  struct Alt {
    uint16_t tag;
    uint8_t subframe, bits;
    std::vector<uint32_t> rates;  // two entries and continuous: low, high
    bool continuous;
  };
  // Five alternates give four ranges, because 8-bit data under tag 1 is dropped. From the second
  // range on, index and alternate number drift apart: Range(s, 1) is alternate 3, and Range(s, 3)
  // is alternate 5, the mu-law one.
  const Alt alts[] = {
      {1, 2, 16, {48000, 44100, 96000}, false},  // discrete: smallest and largest
      {1, 1, 8, {8000, 16000}, false},           // 8-bit PCM: not published
      {2, 1, 8, {8000, 8000}, false},            // PCM8: published
      {3, 4, 32, {8000, 96000}, true},           // float: 24-bit PCM
      {5, 1, 8, {8000, 8000}, false},            // mu-law
  };
  uint8_t n = 1;
  for (const Alt &a : alts) {
    b.Interface(1, n++, kAudio, kStreaming, 0);
    b.Add(u1::AsGeneral(1, 1, a.tag));
    if (a.continuous) {
      b.Add(u1::FormatTypeIContinuous(2, a.subframe, a.bits, a.rates[0], a.rates[1]));
    } else if (a.rates.size() == 3) {
      b.Add(u1::FormatTypeI(2, a.subframe, a.bits, {a.rates[0], a.rates[1], a.rates[2]}));
    } else {
      // Reads two rates whatever the row holds, so a row needs at least two; a single-rate row
      // lists its rate twice. Four or more would be cut to the first two.
      b.Add(u1::FormatTypeI(2, a.subframe, a.bits, {a.rates[0], a.rates[1]}));
    }
    b.AudioEndpoint(0x01, kIsoAdaptive, 196, 1, 0, 0);
  }
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  PSTREAMING_INTERFACE s = model().GetRenderStream();
  model().SetFixedSampleRate(22050);  // not applied to class 1.0 ranges
  ASSERT_EQ(model().BuildDataRanges(s), STATUS_SUCCESS);
  ASSERT_EQ(s->DataRangeCount, 4u);
  // The minimum is found by value and not by position: 44100 is the second rate in the descriptor.
  EXPECT_EQ(Range(s, 0)->MinimumSampleFrequency, 44100u);
  EXPECT_EQ(Range(s, 0)->MaximumSampleFrequency, 96000u);
  EXPECT_EQ(Range(s, 0)->MaximumBitsPerSample, 16u);
  EXPECT_EQ(Range(s, 1)->MaximumBitsPerSample, 8u);
  EXPECT_EQ(Range(s, 2)->MaximumBitsPerSample, 24u);
  EXPECT_EQ(Range(s, 2)->MinimumSampleFrequency, 8000u);
  EXPECT_EQ(Range(s, 2)->MaximumSampleFrequency, 96000u);
  EXPECT_TRUE(IsEqualGUID(Range(s, 3)->DataRange.SubFormat, kMulawGuid));
}

TEST_F(FormatTest, FormatLimits) {
  ASSERT_EQ(Parse(Render2({Pcm(2, 2, 16), Pcm(8, 4, 24), Pcm(2, 3, 24)})), STATUS_SUCCESS);
  ClockRanges({{44100, 48000, 3900}, {176400, 192000, 15600}});
  ULONG channels, minBits, maxBits, minRate, maxRate;
  // Answered from the alternates and the clock; BuildDataRanges has not run here.
  ASSERT_EQ(model().GetFormatLimits(USBAUDIO_DIRECTION_RENDER, &channels, &minBits, &maxBits, &minRate, &maxRate),
            STATUS_SUCCESS);
  EXPECT_EQ(channels, 8u);
  EXPECT_EQ(minBits, 16u);
  // Bit limits count containers, not valid bits: the 24-bit alternate in a 4-byte subslot gives
  // 32, the one in a 3-byte subslot 24. The published data ranges report 24 for both.
  EXPECT_EQ(maxBits, 32u);
  EXPECT_EQ(minRate, 44100u);
  EXPECT_EQ(maxRate, 192000u);
  // There is no capture stream on this device. GetBestFormat answers the same situation with
  // STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_EQ(model().GetFormatLimits(USBAUDIO_DIRECTION_CAPTURE, &channels, &minBits, &maxBits, &minRate, &maxRate),
            STATUS_INVALID_PARAMETER);

  ASSERT_EQ(Parse(StandardUac1({8000, 48000})), STATUS_SUCCESS);
  ASSERT_EQ(model().GetFormatLimits(USBAUDIO_DIRECTION_CAPTURE, &channels, &minBits, &maxBits, &minRate, &maxRate),
            STATUS_SUCCESS);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(minBits, 16u);
  EXPECT_EQ(minRate, 8000u);
  EXPECT_EQ(maxRate, 48000u);
}

// GetBestFormat takes the widest container among the alternates that fit the tag and whose rates
// include the one asked for. On a tie the first one stays, even against the same width listed
// later; the fallback of MatchAlternateSetting does the opposite.
TEST_F(FormatTest, BestFormat) {
  ASSERT_EQ(Parse(Render2({Pcm(2, 2, 16), Pcm(6, 4, 24), Pcm(2, 4, 32), Pcm(2, 4, 32, u2::kIeeeFloat)})),
            STATUS_SUCCESS);
  ClockRanges({{44100, 96000, 100}});
  ULONG channels = 0, bits = 0;
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, 48000, &channels, &bits), STATUS_SUCCESS);
  EXPECT_EQ(channels, 6u);  // the earlier of the two 4-byte alternates
  EXPECT_EQ(bits, 32u);
  // Tag 3 leaves just the float alternate, so the answer moves from 6 channels to 2.
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 3, 48000, &channels, &bits), STATUS_SUCCESS);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, 192000, &channels, &bits), STATUS_NO_MATCH);
  // The clock's bounds themselves are in range.
  for (ULONG rate : {44100u, 96000u}) {
    // Cleared so that a 32 left by an earlier call cannot satisfy the check below.
    channels = bits = 0;
    EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, rate, &channels, &bits), STATUS_SUCCESS) << rate;
    EXPECT_EQ(bits, 32u);
  }
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, 44099, &channels, &bits), STATUS_NO_MATCH);
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, 96001, &channels, &bits), STATUS_NO_MATCH);
  // An unknown tag is told apart from a known tag without a fitting alternate: tag 2 gives
  // STATUS_NOT_SUPPORTED, while a rate out of range gives STATUS_NO_MATCH.
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 2, 48000, &channels, &bits), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 48000, &channels, &bits),
            STATUS_INVALID_DEVICE_REQUEST);

  // Class 1.0: only alternates that offer the rate.
  ASSERT_EQ(Parse(StandardUac1({44100})), STATUS_SUCCESS);
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, 44100, &channels, &bits), STATUS_SUCCESS);
  EXPECT_EQ(bits, 16u);
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, 48000, &channels, &bits), STATUS_NO_MATCH);
  EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 3, 44100, &channels, &bits), STATUS_NO_MATCH);
}

// For class 2.0 the requested rates have to lie within the outer limits of the clock, 44100 to
// 96000 here, and then come back unchanged. A minimum of 32000 is refused and not raised to 44100.
TEST_F(FormatTest, IntersectionFitsAndNarrowsTheRates) {
  ASSERT_EQ(Parse(Render2({Pcm(8, 4, 24)})), STATUS_SUCCESS);
  ClockRanges({{44100, 48000, 3900}, {88200, 96000, 7800}});
  ASSERT_EQ(model().BuildDataRanges(model().GetRenderStream()), STATUS_SUCCESS);
  struct Case {
    ULONG channels, minBits, maxBits, minRate, maxRate;
    NTSTATUS expected;
    ULONG newMin, newMax;
  };
  // In the second row 46000 and 90000 fall between the clock's discrete rates and still pass,
  // since just the outer limits count. Two channels are accepted on an 8-channel range, but four
  // are not. The published 24 bits must lie within the requested span: 16 to 24 passes, 8 to 16
  // and 32 to 32 fail.
  const Case cases[] = {
      {2, 16, 24, 44100, 96000, STATUS_SUCCESS, 44100, 96000},  // 2 channels fit 8
      {8, 24, 24, 46000, 90000, STATUS_SUCCESS, 46000, 90000},
      {8, 24, 24, 48000, 48000, STATUS_SUCCESS, 48000, 48000},
      {4, 24, 24, 44100, 48000, STATUS_NO_MATCH, 0, 0},
      {8, 32, 32, 44100, 48000, STATUS_NO_MATCH, 0, 0},
      {8, 8, 16, 44100, 48000, STATUS_NO_MATCH, 0, 0},
      {8, 24, 24, 32000, 48000, STATUS_NO_MATCH, 0, 0},
  };
  for (const Case &c : cases) {
    // The model writes its answer through these pointers, so each case works on copies of its row.
    ULONG channels = c.channels, minBits = c.minBits, maxBits = c.maxBits, minRate = c.minRate, maxRate = c.maxRate;
    EXPECT_EQ(model().IntersectDataRange(USBAUDIO_DIRECTION_RENDER, &channels, &maxBits, &minBits, &minRate, &maxRate),
              c.expected)
        << c.channels << " " << c.minRate;
    // The outputs are compared on success alone; the zeros in the failing rows are fillers.
    if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(minRate, c.newMin);
      EXPECT_EQ(maxRate, c.newMax);
    }
  }
  ULONG x = 2;
  EXPECT_EQ(model().IntersectDataRange(USBAUDIO_DIRECTION_RENDER, &x, &x, nullptr, &x, &x), STATUS_INVALID_PARAMETER);
}

TEST_F(FormatTest, ClassOneIntersectionNarrowsToOfferedRates) {
  ASSERT_EQ(Parse(StandardUac1({32000, 44100, 48000, 96000})), STATUS_SUCCESS);
  ASSERT_EQ(model().BuildDataRanges(model().GetRenderStream()), STATUS_SUCCESS);
  struct Case {
    ULONG minRate, maxRate, newMin, newMax;
  };
  // Unlike a class 2.0 clock, a class 1.0 list moves the bounds inwards to rates it contains. For
  // 40000 to 50000 the smallest listed rate not below 40000 is 44100, and the largest not above
  // 50000 is 48000.
  const Case cases[] = {
      {40000, 50000, 44100, 48000},
      {44100, 48000, 44100, 48000},  // bounds that are offered rates stay
      {32000, 96000, 32000, 96000},
      {44100, 44100, 44100, 44100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.minRate << ".." << c.maxRate);
    ULONG channels = 2, maxBits = 16, minBits = 16, minRate = c.minRate, maxRate = c.maxRate;
    EXPECT_EQ(model().IntersectDataRange(USBAUDIO_DIRECTION_RENDER, &channels, &maxBits, &minBits, &minRate, &maxRate),
              STATUS_SUCCESS);
    EXPECT_EQ(minRate, c.newMin);
    EXPECT_EQ(maxRate, c.newMax);
  }
}

// A class 1.0 alternate with a continuous rate range offers its bounds.
TEST_F(FormatTest, ClassOneContinuousRangeOffersItsBounds) {
  ConfigBuilder b = Uac1RenderControl();
  b.Interface(1, 1, kAudio, kStreaming, 0);
  b.Add(u1::AsGeneral(1, 1, 1));
  b.Add(u1::FormatTypeIContinuous(2, 2, 16, 8000, 48000));
  b.AudioEndpoint(0x01, kIsoAdaptive, 196, 1, 0, 0);
  ASSERT_EQ(Parse(b.Build(), Device(0x1209, 1, 0x0110), FakeUsbBus::Options{false, false}), STATUS_SUCCESS);
  struct Case {
    ULONG rate;
    NTSTATUS match;
  };
  // One hertz outside either bound fails, and the two methods report it differently:
  // MatchAlternateSetting with STATUS_NOT_SUPPORTED, GetBestFormat with STATUS_NO_MATCH.
  for (const Case &c : {Case{8000, STATUS_SUCCESS}, Case{48000, STATUS_SUCCESS}, Case{7999, STATUS_NOT_SUPPORTED},
                        Case{48001, STATUS_NOT_SUPPORTED}}) {
    SCOPED_TRACE(c.rate);
    ULONG channels = 0, bits = 0, alt = 99;
    EXPECT_EQ(model().MatchAlternateSetting(model().GetRenderStream(), 1, 2, 16, c.rate, &channels, &bits, &alt),
              c.match);
    EXPECT_EQ(model().GetBestFormat(USBAUDIO_DIRECTION_RENDER, 1, c.rate, &channels, &bits),
              NT_SUCCESS(c.match) ? STATUS_SUCCESS : STATUS_NO_MATCH);
  }
}

// Alternates for the matching rules.
struct MatchCase {
  const char *what;
  std::vector<Alt2> alts;
  USHORT tag;
  ULONG channels, bits;
  NTSTATUS expected;
  // Compared when expected is a success. containerBits is the subslot size times 8, so 24 valid
  // bits in 4 bytes give 32. alternate counts from 1 in the order of alts; 0 is the idle setting.
  ULONG matchedChannels, containerBits, alternate;
};

// FormatTest already brings in the gtest fixture base, so the parameter comes from
// WithParamInterface; TestWithParam would add a second testing::Test base.
class MatchTest : public FormatTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTest, ChoosesTheAlternate) {
  const MatchCase &c = GetParam();
  ASSERT_EQ(Parse(Render2(c.alts)), STATUS_SUCCESS);
  ClockRanges({{44100, 192000, 100}});
  // 99 is no alternate of these devices. It shows up a match that succeeds without writing its
  // result, which a start value of 0 would hide in the empty-format case.
  ULONG channels = 0, bits = 0, alt = 99;
  EXPECT_EQ(model().MatchAlternateSetting(model().GetRenderStream(), c.tag, c.channels, c.bits, 44100, &channels,
                                          &bits, &alt),
            c.expected);
  if (NT_SUCCESS(c.expected)) {
    EXPECT_EQ(channels, c.matchedChannels);
    EXPECT_EQ(bits, c.containerBits);
    EXPECT_EQ(alt, c.alternate);
  }
}

// An alternate with the requested channels and bits ends the search. Otherwise the fallback
// prefers more channels, then the wider container: asking for 2 channels of 16 bits from {2, 24
// bits} and {8, 24 bits} gives 8 channels and alternate 2. The exact-match row puts a larger
// alternate after the exact one to show that it is not considered.
INSTANTIATE_TEST_SUITE_P(
    Rules, MatchTest,
    ::testing::Values(
        MatchCase{"24 bits in a 4-byte subslot", {Pcm(2, 4, 24)}, 1, 2, 24, STATUS_SUCCESS, 2, 32, 1},
        MatchCase{"fallback: most channels, then widest", {Pcm(2, 3, 24), Pcm(8, 3, 24)}, 1, 2, 16, STATUS_SUCCESS,
                  8, 24, 2},
        MatchCase{"among equals the later wins", {Pcm(2, 4, 24), Pcm(2, 4, 24)}, 1, 2, 16, STATUS_SUCCESS, 2, 32, 2},
        MatchCase{"exact match wins at once", {Pcm(2, 4, 32), Pcm(2, 2, 16), Pcm(8, 4, 32)}, 1, 2, 16,
                  STATUS_SUCCESS, 2, 16, 2},
        MatchCase{"float only for tag 3", {Pcm(2, 4, 32, u2::kIeeeFloat)}, 1, 2, 32, STATUS_NOT_SUPPORTED, 0, 0, 0},
        MatchCase{"tag 3 takes float", {Pcm(2, 4, 32), Pcm(2, 4, 32, u2::kIeeeFloat)}, 3, 2, 32, STATUS_SUCCESS, 2,
                  32, 2},
        MatchCase{"8 bits needs PCM8", {Pcm(2, 1, 8)}, 1, 2, 8, STATUS_NOT_SUPPORTED, 0, 0, 0},
        MatchCase{"PCM8 for 8 bits", {Pcm(2, 1, 8, u2::kPcm8)}, 1, 2, 8, STATUS_SUCCESS, 2, 8, 1},
        MatchCase{"A-law tag 6 never fits a non-8-bit PCM rule", {Pcm(1, 1, 8, 0x08)}, 6, 1, 8, STATUS_NOT_SUPPORTED,
                  0, 0, 0},
        MatchCase{"empty format is alternate 0", {Pcm(2, 4, 24)}, 1, 0, 0, STATUS_SUCCESS, 0, 0, 0}));

TEST_F(FormatTest, MatchNeedsTheClockToTakeTheRate) {
  ASSERT_EQ(Parse(Render2({Pcm(2, 4, 24)})), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}});
  ULONG channels, bits, alt;
  // The alternate fits in channels and bits; the clock, which offers 48000 alone, is what refuses
  // 44100. The outputs start uninitialised and are not read after the failure.
  EXPECT_EQ(model().MatchAlternateSetting(model().GetRenderStream(), 1, 2, 24, 44100, &channels, &bits, &alt),
            STATUS_NOT_SUPPORTED);
}

// Packet geometry after a selection.
struct GeometryCase {
  bool highSpeed;
  // The endpoint's bInterval, an exponent: a packet is due each 2^(interval - 1) bus intervals. At
  // high speed, 1 means every 125 us microframe, 2 every second one and 4 one packet per
  // millisecond.
  uint8_t interval;
  uint32_t rate;
  ULONG frameBytes;  // 2 channels of (frameBytes / 2) bytes
  ULONG nominal, minimum, maximum;
  bool even;
  // Follows the endpoint's packet size of 200 and not the rate: 8 packets per millisecond give
  // 1600, 4 give 800 and 1 gives 200.
  ULONG perMs;  // maximum bytes per millisecond
};

class GeometryTest : public FormatTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryTest, FollowsRateAndInterval) {
  const GeometryCase &c = GetParam();
  // Half a frame is one channel's container, and all its bits are valid: 6-byte frames give
  // subslot 3 and 24 bits. The request below asks for frameBytes * 4 bits, which is the same
  // number, so the match is exact.
  Alt2 alt = Pcm(2, uint8_t(c.frameBytes / 2), uint8_t(c.frameBytes / 2 * 8));
  alt.interval = c.interval;
  alt.maxPacket = 200;
  FakeUsbBus::Options options;
  options.highSpeed = c.highSpeed;
  ASSERT_EQ(Parse(Render2({alt}), Device(), options), STATUS_SUCCESS);
  ASSERT_EQ(model().Configure(), STATUS_SUCCESS);
  // A clock that takes any whole rate from 8000 to 768000 leaves the alternate and the bus speed
  // to decide the result.
  ClockRanges({{8000, 768000, 1}});
  ULONG channels = 0, bits = 0, maxBytes = 0;
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, c.frameBytes * 4, c.rate, 10, &channels,
                                          &bits, &maxBytes),
            STATUS_SUCCESS);
  PSTREAMING_INTERFACE s = model().GetRenderStream();
  EXPECT_EQ(s->BytesPerFrame, c.frameBytes);
  EXPECT_EQ(s->NominalPacketBytes, c.nominal);
  EXPECT_EQ(s->MinPacketBytes, c.minimum);
  EXPECT_EQ(s->MaxPacketBytes, c.maximum);
  EXPECT_EQ(s->EvenRate, c.even);
  EXPECT_EQ(s->SampleRate, c.rate);
  // The transfer size asked for is 10 ms, so the first table row expects 10 * 1600 = 16000 bytes.
  EXPECT_EQ(maxBytes, 10 * c.perMs);
  EXPECT_EQ(model().GetCurrentAlternateSetting(USBAUDIO_DIRECTION_RENDER), 1u);
}

// Nominal is the whole number of frames per packet. 48000 Hz at high speed is 6 frames of 4 bytes,
// 24; an even rate may run one frame under or over, 20 to 28. 44100 Hz is 5.5125 frames: nominal
// and minimum are 5 frames, 20 bytes, and the maximum is 6 frames, 24. With interval 4 a packet
// covers 1 ms, 44.1 frames of 8 bytes, which gives 352 to 360.
INSTANTIATE_TEST_SUITE_P(Table, GeometryTest,
                         ::testing::Values(GeometryCase{true, 1, 48000, 4, 24, 20, 28, true, 1600},
                                           GeometryCase{true, 1, 44100, 4, 20, 20, 24, false, 1600},
                                           GeometryCase{true, 2, 48000, 4, 48, 44, 52, true, 800},
                                           GeometryCase{true, 4, 44100, 8, 352, 352, 360, false, 200},
                                           GeometryCase{false, 1, 44100, 4, 176, 176, 180, false, 200},
                                           GeometryCase{false, 1, 48000, 6, 288, 282, 294, true, 200}));

TEST_F(FormatTest, SelectingAFormatSetsClockAlternateAndPipes) {
  Alt2 alt = Pcm(2, 4, 24);
  // Gives the second alternate a feedback endpoint, which is what makes FeedbackPipe non-null
  // after the selection.
  alt.feedback = 0x81;
  ASSERT_EQ(ParseAndConfigure(Render2({Pcm(2, 2, 16), alt})), STATUS_SUCCESS);
  ClockRanges({{44100, 192000, 100}});
  PSTREAMING_INTERFACE s = model().GetRenderStream();
  // A leftover from an earlier stream; selecting a format has to reset it, as checked further
  // down.
  s->LastRawFeedbackValue = 0x60000;
  bus().controlCalls.clear();
  ULONG channels = 0, bits = 0, maxBytes = 0;
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 24, 96000, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  EXPECT_EQ(bits, 32u);
  EXPECT_EQ(bus().Audio().rates[0x10], 96000u);
  // Pairs of interface and alternate: interface 1 now runs alternate 2, the 24-bit one.
  EXPECT_EQ(bus().selectedAlternates.back(), (std::pair<UCHAR, UCHAR>{1, 2}));
  ASSERT_NE(s->DataPipe, nullptr);
  ASSERT_NE(s->FeedbackPipe, nullptr);
  // The rate goes to the clock before the alternate is selected.
  EXPECT_EQ(bus().controlCalls.back().setup.bmRequestType, 0x21);

  // Selecting the same alternate again does not touch the interface.
  size_t selects = bus().selectedAlternates.size();
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 24, 48000, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  EXPECT_EQ(bus().selectedAlternates.size(), selects);
  // Nominal feedback at 48000 Hz, high speed, one microframe: 6.0 samples.
  EXPECT_EQ(s->LatestFeedbackValue, 0x60000u);
  EXPECT_EQ(s->LastRawFeedbackValue, 0u);

  // All zero: alternate 0 and no geometry.
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 0, 0, 0, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  EXPECT_EQ(bus().selectedAlternates.back(), (std::pair<UCHAR, UCHAR>{1, 0}));
  // The selection of alternate 0 takes the pipe away, so callers must fetch DataPipe again after
  // each change of format.
  EXPECT_EQ(s->DataPipe, nullptr);
  EXPECT_EQ(s->NominalPacketBytes, 0u);
  EXPECT_EQ(s->BytesPerFrame, 0u);
  EXPECT_EQ(maxBytes, 0u);
}

TEST_F(FormatTest, RenderRateOutsideThePatternsFailsBeforeAnyRequest) {
  ASSERT_EQ(ParseAndConfigure(Render2({Pcm(2, 4, 24)})), STATUS_SUCCESS);
  ClockRanges({{8000, 768000, 1}});
  bus().controlCalls.clear();
  size_t selects = bus().selectedAlternates.size();
  ULONG channels, bits, maxBytes;
  // The clock accepts 64000, but g_RatePatterns has no row for it, and a render stream needs one
  // to size its packets. The lookup comes before any request, so clock and interface stay as they
  // were.
  EXPECT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 24, 64000, 8, &channels, &bits, &maxBytes),
            STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(bus().controlCalls.empty());
  EXPECT_EQ(bus().selectedAlternates.size(), selects);
  EXPECT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 2, 24, 48000, 8, &channels, &bits, &maxBytes),
            STATUS_INVALID_PARAMETER);
}

TEST_F(FormatTest, FailuresLeaveEarlierStepsInPlace) {
  ASSERT_EQ(ParseAndConfigure(Render2({Pcm(2, 4, 24)})), STATUS_SUCCESS);
  ClockRanges({{8000, 768000, 1}});
  // Stalls the interface selection and lets every other URB through, so the failure strikes after
  // the clock request has succeeded.
  bus().failUrb = [](USHORT function) {
    return function == URB_FUNCTION_SELECT_INTERFACE ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
  };
  ULONG channels, bits, maxBytes;
  EXPECT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 24, 96000, 8, &channels, &bits, &maxBytes),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bus().Audio().rates[0x10], 96000u);  // the clock keeps the new rate
  // The failed selection is not recorded: the model still reports alternate 0, although the clock
  // has moved. A caller that gives up here has to set the old rate itself if it wants it back.
  EXPECT_EQ(model().GetCurrentAlternateSetting(USBAUDIO_DIRECTION_RENDER), 0u);
}

TEST_F(FormatTest, SynchronousFormGivesPeriodAndSlack) {
  ConfigBuilder b;
  AddControl2(b);
  AddStream2(b, 1, 1, 0x01, {Pcm(2, 2, 16)});
  Alt2 capture = Pcm(2, 2, 16);
  capture.attributes = kIsoImplicit;
  AddStream2(b, 2, 5, 0x82, {capture});
  ASSERT_EQ(ParseAndConfigure(b.Build()), STATUS_SUCCESS);
  ClockRanges({{8000, 768000, 1}});
  struct Case {
    uint32_t rate;
    ULONG nominal;
    LONG negative, positive;
  };
  // 4-byte frames, 2 ms periods at high speed: 16 packets.
  for (Case c : {Case{48000, 16 * 24, -16, 16}, Case{44100, 16 * 20, 0, 16}}) {
    ULONG channels, bits, nominal, maxBytes;
    LONG negative, positive;
    ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 2, 16, c.rate, 2, &channels, &bits,
                                            &nominal, &negative, &positive, &maxBytes),
              STATUS_SUCCESS);
    EXPECT_EQ(nominal, c.nominal);
    EXPECT_EQ(negative, c.negative);
    EXPECT_EQ(positive, c.positive);
    // 2 ms of 8 packets, each with the full endpoint packet size of 200 bytes: 3200.
    EXPECT_EQ(maxBytes, 2u * 8 * 200);
  }
  // Empty format with slack asked for: no frame size to count in.
  ULONG channels, bits, nominal, maxBytes;
  LONG negative, positive;
  EXPECT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 0, 0, 0, 2, &channels, &bits, &nominal,
                                          &negative, &positive, &maxBytes),
            STATUS_INVALID_PARAMETER);
  // With null slack pointers the frame size is not needed, and the empty format goes through.
  EXPECT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 0, 0, 0, 2, &channels, &bits, &nominal,
                                          nullptr, nullptr, &maxBytes),
            STATUS_SUCCESS);
}

TEST_F(FormatTest, NominalFeedback) {
  ASSERT_EQ(ParseAndConfigure(StandardUac2()), STATUS_SUCCESS);
  ClockRanges({{8000, 768000, 1}});
  // Before a format is selected there is no rate, and the answer is 0.
  EXPECT_EQ(model().GetNominalFeedback(USBAUDIO_DIRECTION_RENDER), 0u);
  ULONG channels, bits, maxBytes;
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 24, 44100, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  // Frames per microframe in 16.16 fixed point, rounded down: 44100 Hz is 5.5125 frames, which
  // gives 361267, or 0x58333. The ull matters in the same formula below, where 96000 * 65536 does
  // not fit in 32 bits.
  EXPECT_EQ(model().GetNominalFeedback(USBAUDIO_DIRECTION_RENDER), ULONG(44100ull * 65536 / 1000 / 8));
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 2, 24, 96000, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  EXPECT_EQ(model().GetNominalFeedback(USBAUDIO_DIRECTION_CAPTURE), ULONG(96000ull * 65536 / 1000 / 8));
}

TEST_F(FormatTest, ClassOneEndpointRate) {
  ASSERT_EQ(ParseAndConfigure(StandardUac1({44100, 48000})), STATUS_SUCCESS);
  ULONG channels, bits, maxBytes;
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 16, 48000, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  // A class 1.0 device has no clock entity: the rate is set on the data endpoint itself.
  EXPECT_EQ(bus().Audio().endpointRates[0x01], 48000u);
  // A reference into the recorded calls, so its checks have to come before the next selection,
  // which may add to them.
  const ControlCall &set = bus().controlCalls.back();
  EXPECT_EQ(set.setup.bmRequestType, 0x22);
  EXPECT_EQ(set.setup.wValue, 0x0100);
  EXPECT_EQ(set.setup.wIndex, 0x01);
  // The sampling frequency travels as three bytes, low byte first: 48000 is 0x00BB80.
  EXPECT_EQ(set.data, (std::vector<uint8_t>{0x80, 0xBB, 0x00}));
  // 32000 has a row in the pattern table, so it is the alternates' rate list that refuses it.
  EXPECT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 16, 32000, 8, &channels, &bits, &maxBytes),
            STATUS_NOT_SUPPORTED);
}

TEST_F(FormatTest, ClassOneCaptureWithoutFrequencyControlAsksTheDevice) {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  b.Header(u1::AcHeader({1}), u1::kAcHeaderLengthOffset);
  b.Add(u1::OutputTerminal(5, kUsbStreaming, 0, 5));
  b.Interface(1, 0, kAudio, kStreaming, 0);
  // Two equal alternates, so the checks below can tell whether the search stops at the first one
  // that fits.
  for (uint8_t alt : {1, 2}) {
    b.Interface(1, alt, kAudio, kStreaming, 0);
    b.Add(u1::AsGeneral(5, 1, 1));
    b.Add(u1::FormatTypeI(2, 2, 16, {44100, 48000}));
    b.AudioEndpoint(0x82, kIsoAsync, 196, 1, 0, 0);
    // The attributes 0x00 announce no sampling frequency control. A rate in the descriptor's list
    // is then not enough, and the model asks the endpoint what it really runs at.
    b.Add(u1::IsoEndpointGeneral(0x00));
  }
  ASSERT_EQ(ParseAndConfigure(b.Build()), STATUS_SUCCESS);
  bus().Audio().endpointRates[0x82] = 48000;
  ULONG channels, bits, alt;
  PSTREAMING_INTERFACE s = model().GetCaptureStream();
  EXPECT_EQ(model().MatchAlternateSetting(s, 1, 2, 16, 48000, &channels, &bits, &alt), STATUS_SUCCESS);
  EXPECT_EQ(alt, 1u);
  // Selected for the question, then back to alternate 0.
  EXPECT_EQ(bus().selectedAlternates, (std::vector<std::pair<UCHAR, UCHAR>>{{1, 0}, {1, 1}, {1, 0}}));
  // A single GET_CUR of the sampling frequency on endpoint 0x82: alternate 1 answered 48000, and
  // alternate 2 was not asked.
  EXPECT_EQ(bus().CountCalls(0xA2, 0x81, 0x0100, 0x82), 1u);
  // 44100 is in the descriptor's list, but the device answers 48000, and the answer decides.
  EXPECT_EQ(model().MatchAlternateSetting(s, 1, 2, 16, 44100, &channels, &bits, &alt), STATUS_NOT_SUPPORTED);
}

TEST_F(FormatTest, StreamingModeRequests) {
  ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
  EXPECT_EQ(model().GetStreamingMode(), 0);
  EXPECT_EQ(model().SetStreamingMode(1), STATUS_SUCCESS);
  // A vendor request to an interface, with the mode in wValue and the interface in wIndex; it goes
  // out once for each streaming interface, 1 and 2.
  EXPECT_EQ(bus().CountCalls(0x41, 0x00, 1, 1), 1u);
  EXPECT_EQ(bus().CountCalls(0x41, 0x00, 1, 2), 1u);
  EXPECT_EQ(model().GetStreamingMode(), 1);
  bus().controlCalls.clear();
  EXPECT_EQ(model().RestoreStreamingMode(), STATUS_SUCCESS);
  EXPECT_EQ(bus().CountCalls(0x41, 0x00, 1, 1), 1u);
  // From here on the simulated device refuses the request.
  bus().Audio().streamingMode = false;
  EXPECT_EQ(model().SetStreamingMode(0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(model().GetStreamingMode(), 1);  // nothing recorded
  // Two calls from RestoreStreamingMode, counted since the clear above, and one from the refused
  // SetStreamingMode, which did not go on to interface 2.
  EXPECT_EQ(bus().controlCalls.size(), 3u);  // stopped at the first interface
}

TEST_F(FormatTest, CapturePacketsOutsideTheGeometryFailTheTransfer) {
  ASSERT_EQ(ParseAndConfigure(StandardUac2()), STATUS_SUCCESS);
  ClockRanges({{8000, 768000, 1}});
  ULONG channels, bits, maxBytes;
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 2, 24, 44100, 8, &channels, &bits, &maxBytes),
            STATUS_SUCCESS);
  // 44100 Hz at high speed: 5 or 6 frames of 8 bytes.
  alignas(8) uint8_t storage[USBCL_ISO_URB_SIZE(3)] = {};
  PURB urb = reinterpret_cast<PURB>(storage);
  urb->UrbHeader.Length = USBCL_ISO_URB_SIZE(3);
  urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
  urb->UrbIsochronousTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
  urb->UrbIsochronousTransfer.NumberOfPackets = 3;
  // 40 and 48 bytes are 5 and 6 frames and pass; 56 is 7 frames, more than a packet can hold at
  // this rate, and fails the whole transfer.
  ULONG lengths[3] = {40, 48, 56};
  for (int k = 0; k < 3; ++k) urb->UrbIsochronousTransfer.IsoPacket[k].Length = lengths[k];
  EXPECT_EQ(model().ValidateIsoUrb(STATUS_SUCCESS, urb, nullptr), STATUS_UNEXPECTED_IO_ERROR);
  urb->UrbIsochronousTransfer.IsoPacket[2].Length = 48;
  EXPECT_EQ(model().ValidateIsoUrb(STATUS_SUCCESS, urb, nullptr), STATUS_SUCCESS);
  // A transfer that has already failed keeps its own status, even when its packet lengths are
  // fine.
  EXPECT_EQ(model().ValidateIsoUrb(STATUS_CANCELLED, urb, nullptr), STATUS_CANCELLED);
  // Without the IN flag the URB counts as an output transfer, and its packet lengths are not
  // judged: even a packet of 1 byte passes.
  urb->UrbIsochronousTransfer.TransferFlags = 0;
  urb->UrbIsochronousTransfer.IsoPacket[2].Length = 1;
  EXPECT_EQ(model().ValidateIsoUrb(STATUS_SUCCESS, urb, nullptr), STATUS_SUCCESS);
}

TEST(RatePatternTest, TableFollowsTheRule) {
  struct Row {
    ULONG rate, fullLength, highLength;
    std::vector<USHORT> highStart;
  };
  // The lengths are the shortest runs that hold whole frames. 44100 Hz is 44.1 frames per
  // millisecond, whole after 10, and 5.5125 per microframe, whole after 80. highStart lists just
  // the first entries of a pattern.
  const Row rows[] = {
      {768000, 1, 1, {96}},          {705600, 5, 5, {89, 88, 88, 88, 88}}, {384000, 1, 1, {48}},
      {352800, 5, 10, {45, 44, 44}}, {192000, 1, 1, {24}},                 {176400, 5, 20, {23, 22, 22}},
      {96000, 1, 1, {12}},           {88200, 5, 40, {12, 11, 11}},         {48000, 1, 1, {6}},
      {44100, 10, 80, {6, 6, 5, 6, 5, 6, 5}}, {32000, 1, 1, {4}},          {22050, 20, 160, {3, 3, 3, 3, 2}},
      {16000, 1, 1, {2}},            {11025, 40, 320, {2, 1, 2, 1, 1, 2}}, {8000, 1, 1, {1}},
  };
  // Has to stop the test on a mismatch, since the loop uses one index for both tables.
  ASSERT_EQ(std::size(rows), size_t(RATE_PATTERN_COUNT));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const RATE_PATTERN &p = g_RatePatterns[i];
    SCOPED_TRACE(rows[i].rate);
    EXPECT_EQ(p.Rate, rows[i].rate);
    EXPECT_EQ(p.FullSpeedLength, rows[i].fullLength);
    EXPECT_EQ(p.HighSpeedLength, rows[i].highLength);
    for (size_t k = 0; k < rows[i].highStart.size(); ++k) EXPECT_EQ(p.HighSpeedPattern[k], rows[i].highStart[k]);
    // A whole pattern plays exactly its share of the rate.
    ULONG fullSum = 0, highSum = 0;
    for (ULONG k = 0; k < p.FullSpeedLength; ++k) fullSum += p.FullSpeedPattern[k];
    for (ULONG k = 0; k < p.HighSpeedLength; ++k) highSum += p.HighSpeedPattern[k];
    // Multiplied out so that no division can round an error away: for 44100 the 10 entries add up
    // to 441, and 441 * 1000 equals 44100 * 10.
    EXPECT_EQ(ULONGLONG(fullSum) * 1000, ULONGLONG(p.Rate) * p.FullSpeedLength);
    EXPECT_EQ(ULONGLONG(highSum) * 8000, ULONGLONG(p.Rate) * p.HighSpeedLength);
    EXPECT_EQ(FindRatePattern(p.Rate), &p);
  }
  const RATE_PATTERN *p = FindRatePattern(705600);
  // 705.6 frames per millisecond: three packets of 706 and two of 705 make 3528, which is 5 *
  // 705.6.
  EXPECT_EQ(std::vector<USHORT>(p->FullSpeedPattern, p->FullSpeedPattern + 5),
            (std::vector<USHORT>{706, 705, 706, 705, 706}));
  EXPECT_EQ(FindRatePattern(64000), nullptr);
}

}  // namespace
}  // namespace tvq7test
