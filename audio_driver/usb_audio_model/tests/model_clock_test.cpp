// Clock entities and the sampling-rate operations of the model.
#include "model_test_util.h"

namespace tvq7test {
namespace {

using Subrange = AudioResponder::Subrange;

class ClockTest : public ModelTest {
 protected:
  // Class 2.0 device whose streams both run from clock 0x20: a selector over
  // sources 0x10 and 0x11 (or source 0x10 itself when there is no selector).
  Bytes SelectorDevice(std::initializer_list<uint8_t> pins, uint8_t validityControls = 0x07) {
    // Both terminals name the selector 0x20 as their clock, and only a render stream is added. The
    // number of pins decides whether the selector has a choice: tests pass one source or two. The
    // default controls 0x07 make the frequency readable and writable and the validity readable.
    ConfigBuilder b;
    b.Interface(0, 0, kAudio, kControl, 0x20);
    b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
    b.Add(u2::ClockSource(0x10, 3, validityControls));
    b.Add(u2::ClockSource(0x11, 3, validityControls));
    b.Add(u2::ClockSelector(0x20, pins, 3));
    b.Add(u2::InputTerminal(1, kUsbStreaming, 0, 0x20, 2, 3));
    b.Add(u2::OutputTerminal(3, kSpeaker, 0, 1, 0x20));
    AddStream2(b, 1, 1, 0x01, {Alt2()});
    return b.Build();
  }
  // Neither the lookup nor the cast is checked, so a test must first parse a device that has a
  // clock source with this id. The same holds for Selector.
  CUSBAudioClockSource &Source(uint8_t id) { return *static_cast<CUSBAudioClockSource *>(model().FindEntity(id)); }
  CUSBAudioClockSelector &Selector() { return *static_cast<CUSBAudioClockSelector *>(model().FindEntity(0x20)); }
  // Counts reads of the selector's position: class request to an interface (0xA1), CUR (0x01),
  // control selector 1, entity 0x20 on interface 0.
  size_t SelectorReads() const { return const_cast<ClockTest *>(this)->bus().CountCalls(0xA1, 0x01, 0x0100, 0x2000); }
};

TEST_F(ClockTest, RateSupportBySubrange) {
  struct Case {
    std::vector<Subrange> ranges;
    uint32_t rate;
    bool supported;
  };
  // A rate is supported when it lies in a subrange and is the lower end plus a whole number of
  // steps. 44100 + 3900 = 48000 fits, 46000 does not; 176400 - 96000 = 80400 is no multiple of
  // 96000. Step 0 stands for a single rate, so a wide subrange with step 0 supports nothing, not
  // even its ends. No subranges at all support no rate.
  const Case cases[] = {
      {{{44100, 48000, 0}}, 44100, false},   {{{44100, 48000, 0}}, 48000, false},
      {{{44100, 48000, 3900}}, 44100, true}, {{{44100, 48000, 3900}}, 48000, true},
      {{{44100, 48000, 3900}}, 46000, false}, {{{48000, 48000, 0}}, 48000, true},
      {{{8000, 16000, 1}}, 11025, true},     {{}, 48000, false},
      {{{32000, 32000, 0}, {44100, 44100, 0}, {96000, 192000, 96000}}, 192000, true},
      {{{32000, 32000, 0}, {96000, 192000, 96000}}, 176400, false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
    ClockRanges(c.ranges);
    NTSTATUS status = Source(0x10).IsSampleRateSupported(c.rate);
    EXPECT_EQ(status, c.supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << c.rate;
    // The ranges are read twice: 16 bytes first, then the whole answer.
    ASSERT_EQ(bus().controlCalls.size(), 2u);
    // 16 bytes hold the 2-byte count and one 12-byte subrange. The count then gives the size of
    // the second read: 2 + 12 * 3 = 38 for three subranges, and 2 when there are none.
    EXPECT_EQ(bus().controlCalls[0].setup.wLength, 16);
    EXPECT_EQ(bus().controlCalls[1].setup.wLength, 2 + 12 * c.ranges.size());
    EXPECT_EQ(bus().controlCalls[1].setup.bRequest, 0x02);
    EXPECT_EQ(bus().controlCalls[1].setup.wValue, 0x0100);
  }
}

TEST_F(ClockTest, RateRangeOfASource) {
  struct Case {
    std::vector<Subrange> ranges;
    uint32_t lower, upper;
    uint32_t min, max;
  };
  // The result spans all subranges whatever their order, lowest minimum to highest maximum.
  // Cutting ignores the step: 46000 is returned as the minimum although 44100 + 3900 * n never
  // meets it. A subrange outside the bounds drops out, and if none is left the call still succeeds
  // with 0 and 0.
  const Case cases[] = {
      {{{44100, 48000, 3900}, {88200, 96000, 7800}, {176400, 192000, 15600}}, 0, 0xFFFFFFFF, 44100, 192000},
      {{{96000, 96000, 0}, {44100, 44100, 0}}, 0, 0xFFFFFFFF, 44100, 96000},
      // Narrower bounds: subranges are cut to them.
      {{{44100, 48000, 3900}, {88200, 96000, 7800}}, 46000, 90000, 46000, 90000},
      {{{44100, 48000, 3900}, {88200, 96000, 7800}}, 88200, 96000, 88200, 96000},
      {{{44100, 48000, 3900}}, 96000, 192000, 0, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
    ClockRanges(c.ranges);
    // Starts at 1 so that the last row proves the zeros are really written.
    ULONG min = 1, max = 1;
    EXPECT_EQ(Source(0x10).GetSampleRateRange(&min, &max, c.lower, c.upper), STATUS_SUCCESS);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
}

TEST_F(ClockTest, SourceRequestsAndFailures) {
  ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
  ClockRanges({{44100, 192000, 100}});
  EXPECT_EQ(Source(0x10).SetSampleRate(96000), STATUS_SUCCESS);
  // Refers to the last logged call, so it is checked before another request can make the log grow.
  const ControlCall &set = bus().controlCalls.back();
  EXPECT_EQ(set.setup.bmRequestType, 0x21);
  EXPECT_EQ(set.setup.wValue, 0x0100);
  EXPECT_EQ(set.setup.wIndex, 0x1000);
  // 96000 is 0x00017700, sent as four bytes with the lowest first.
  EXPECT_EQ(set.data, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}));
  ULONG rate = 0;
  EXPECT_EQ(Source(0x10).GetCurrentSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 96000u);

  // Makes requests to entity 0x10 fail, to show that a failed range read gives the request's
  // status and not "not supported". It is cleared again below, so that the pool test gets past the
  // first read.
  bus().Audio().failing.insert(0x10);
  EXPECT_EQ(Source(0x10).IsSampleRateSupported(96000), STATUS_UNSUCCESSFUL);
  ULONG min, max;
  EXPECT_EQ(Source(0x10).GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_UNSUCCESSFUL);
  bus().Audio().failing.clear();

  // No pool for the range buffer.
  machine().SetPoolFailureInjector([](const tvq7sim::PoolRequest &r) { return r.size == 14; });
  // The 14 bytes the injector turns down are the count and the single subrange, 2 + 12. The
  // injector is removed afterwards so later allocations work again.
  EXPECT_EQ(Source(0x10).IsSampleRateSupported(96000), STATUS_INSUFFICIENT_RESOURCES);
  machine().SetPoolFailureInjector(nullptr);
}

// A clock whose frequency control is read-only may stall the rate write:
// running at the asked rate already is success, any other rate is not. A
// programmable clock's refusal stays a failure.
TEST_F(ClockTest, AFixedClockThatRunsAtTheRateRefusesTheWriteHarmlessly) {
  // The low two bits are the frequency control: 0x05 has 01, read-only, and 0x07 has 11,
  // programmable. Both keep a readable validity control.
  for (uint8_t controls : {uint8_t(0x05), uint8_t(0x07)}) {
    SCOPED_TRACE(int(controls));
    ASSERT_EQ(Parse(SelectorDevice({0x10}, controls)), STATUS_SUCCESS);
    ClockRanges({{48000, 48000, 0}}, 0x10);
    bus().Audio().rates[0x10] = 48000;
    // Both rates are refused, so the status depends only on what the driver makes of the refusal.
    // The fixed clock reads back 48000: asked for 48000 it succeeds, asked for 44100 it fails.
    bus().Audio().refusedRates.insert({0x10, 48000});
    bus().Audio().refusedRates.insert({0x10, 44100});
    size_t before = bus().controlCalls.size();
    bool fixed = controls == 0x05;
    EXPECT_EQ(Source(0x10).SetSampleRate(48000), fixed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    // The write goes out either way; only the fixed clock is asked what it runs at.
    ASSERT_EQ(bus().controlCalls.size(), before + (fixed ? 2 : 1));
    EXPECT_EQ(bus().controlCalls[before].setup.bmRequestType, 0x21);
    if (fixed) {
      EXPECT_EQ(bus().controlCalls[before + 1].setup.bmRequestType, 0xA1);
    }
    EXPECT_EQ(Source(0x10).SetSampleRate(44100), STATUS_UNSUCCESSFUL);
  }
}

TEST_F(ClockTest, ValidityControl) {
  struct Case {
    uint8_t controls;   // bmControls of the source
    int answer;         // CLOCK_VALID answer, -1: the request fails
    bool valid;
    size_t requests;
  };
  // Bits 2 and 3 are the validity control, and bit 2 is its read right: 0x08 has only bit 3 and is
  // not asked. When the question is asked but the request fails, the clock counts as invalid.
  const Case cases[] = {
      {0x00, 0, true, 0}, {0x08, 0, true, 0},   // bit 2 clear: valid without asking
      {0x04, 1, true, 1}, {0x07, 0, false, 1}, {0x07, -1, false, 1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Parse(SelectorDevice({0x10}, c.controls)), STATUS_SUCCESS);
    ClockRanges({{48000, 48000, 0}});
    if (c.answer < 0) {
      bus().Audio().failing.insert(0x10);
    } else {
      bus().Audio().valid[0x10] = uint8_t(c.answer);
    }
    EXPECT_EQ(Source(0x10).IsValid(), c.valid) << int(c.controls);
    // Counts only reads of control selector 2, the validity, so rate requests do not disturb the
    // number.
    EXPECT_EQ(bus().CountCalls(0xA1, 0x01, 0x0200, 0x1000), c.requests);
  }
}

TEST_F(ClockTest, SelectorWithOnePinNeverReadsItsPosition) {
  ASSERT_EQ(Parse(SelectorDevice({0x11})), STATUS_SUCCESS);
  ClockRanges({{44100, 44100, 0}}, 0x11);
  bus().Audio().rates[0x11] = 44100;
  ULONG rate = 0;
  EXPECT_EQ(Selector().GetCurrentSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 44100u);
  // With a single pin there is nothing to choose, so the position is known without a request. Pins
  // count from 1, which is what GetSelector then reports.
  EXPECT_EQ(SelectorReads(), 0u);
  UCHAR pin = 0;
  EXPECT_EQ(Selector().GetSelector(&pin), STATUS_SUCCESS);
  EXPECT_EQ(pin, 1);
}

TEST_F(ClockTest, SelectorFollowsTheDevicesPosition) {
  ASSERT_EQ(Parse(SelectorDevice({0x10, 0x11})), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}}, 0x10);
  ClockRanges({{44100, 44100, 0}}, 0x11);
  bus().Audio().rates[0x10] = 48000;
  bus().Audio().rates[0x11] = 44100;
  // Position 2 is the second pin, source 0x11, so the rate must come from there.
  bus().Audio().selectors[0x20] = 2;
  ULONG rate = 0;
  EXPECT_EQ(Selector().GetCurrentSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(SelectorReads(), 1u);

  // Validity of the selected source only.
  bus().Audio().valid[0x10] = 0;
  // Source 0x10 is invalid but not selected, so the selector stays valid until the position moves
  // to 1.
  EXPECT_TRUE(Selector().IsValid());
  bus().Audio().selectors[0x20] = 1;
  EXPECT_FALSE(Selector().IsValid());
  // A position past the pins selects nothing.
  bus().Audio().selectors[0x20] = 3;
  EXPECT_FALSE(Selector().IsValid());
  // A position outside the pins and a failed position read stay apart: the first gives
  // STATUS_NOT_SUPPORTED, the second the failure of the request. IsValid answers false to both.
  EXPECT_EQ(Selector().GetCurrentSampleRate(&rate), STATUS_NOT_SUPPORTED);
  bus().Audio().failing.insert(0x20);
  EXPECT_EQ(Selector().GetCurrentSampleRate(&rate), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(Selector().IsValid());
}

TEST_F(ClockTest, SelectorSetsTheSourceBeforeSwitchingToIt) {
  ASSERT_EQ(Parse(SelectorDevice({0x10, 0x11})), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}}, 0x10);
  // Only this source reaches 96000: 44100 + 519 * 100. The selector has to move to pin 2.
  ClockRanges({{44100, 192000, 100}}, 0x11);
  EXPECT_EQ(Selector().SetSampleRate(96000), STATUS_SUCCESS);
  ASSERT_GE(bus().controlCalls.size(), 2u);
  // The last two calls must be the rate of source 0x11 and then the switch to pin 2. The other
  // order would run the streams from the new source at its old rate for a while.
  const ControlCall &setRate = bus().controlCalls[bus().controlCalls.size() - 2];
  const ControlCall &setPin = bus().controlCalls.back();
  EXPECT_EQ(setRate.setup.bmRequestType, 0x21);
  EXPECT_EQ(setRate.setup.wIndex, 0x1100);
  EXPECT_EQ(setPin.setup.bmRequestType, 0x21);
  EXPECT_EQ(setPin.setup.wIndex, 0x2000);
  EXPECT_EQ(setPin.data, (std::vector<uint8_t>{2}));
  EXPECT_EQ(bus().Audio().rates[0x11], 96000u);
  // No rate of source 0x10 was set.
  EXPECT_EQ(bus().CountCalls(0x21, 0x01, 0x0100, 0x1000), 0u);

  // The first source taking the rate wins.
  bus().controlCalls.clear();
  EXPECT_EQ(Selector().SetSampleRate(48000), STATUS_SUCCESS);
  EXPECT_EQ(bus().Audio().selectors[0x20], 1);
  // A source that refuses to be set is passed over.
  bus().Audio().refusedRates.insert({0x10, 48000});
  // 48000 is also on the grid of source 0x11, 44100 + 39 * 100, so after the refusal by 0x10 the
  // second pin takes over.
  EXPECT_EQ(Selector().SetSampleRate(48000), STATUS_SUCCESS);
  EXPECT_EQ(bus().Audio().selectors[0x20], 2);
  // Nobody offers it: the last failure.
  EXPECT_EQ(Selector().SetSampleRate(8000), STATUS_NOT_SUPPORTED);
}

TEST_F(ClockTest, SelectorRatesCombineItsInputs) {
  ASSERT_EQ(Parse(SelectorDevice({0x10, 0x11})), STATUS_SUCCESS);
  ClockRanges({{48000, 96000, 48000}}, 0x10);
  ClockRanges({{44100, 88200, 44100}}, 0x11);
  // Each of these rates comes from one source only, 88200 from 0x11 and 96000 from 0x10, so one
  // input that takes the rate is enough. The combined range takes its minimum from one source and
  // its maximum from the other, and does not promise the rates in between.
  EXPECT_EQ(Selector().IsSampleRateSupported(88200), STATUS_SUCCESS);
  EXPECT_EQ(Selector().IsSampleRateSupported(96000), STATUS_SUCCESS);
  EXPECT_EQ(Selector().IsSampleRateSupported(32000), STATUS_NOT_SUPPORTED);
  ULONG min = 0, max = 0;
  EXPECT_EQ(Selector().GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_SUCCESS);
  EXPECT_EQ(min, 44100u);
  EXPECT_EQ(max, 96000u);
}

TEST_F(ClockTest, SelectorInputThatIsNoClockCountsAsMissing) {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 3, 7));
  b.Add(u2::InputTerminal(1, kUsbStreaming, 0, 0x20, 2, 3));
  b.Add(u2::ClockSelector(0x20, {0x01, 0x10}, 3));  // pin 1 names the terminal
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}});
  // Pin 2 is a real source that offers 48000, and still the selector refuses: one input that
  // cannot be resolved to a clock fails support, setting and range alike.
  EXPECT_EQ(Selector().IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Selector().SetSampleRate(48000), STATUS_NOT_SUPPORTED);
  ULONG min, max;
  EXPECT_EQ(Selector().GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_NOT_SUPPORTED);
  bus().Audio().selectors[0x20] = 1;
  EXPECT_FALSE(Selector().IsValid());
  // ... and so does a terminal clock naming something else.
  EXPECT_EQ(model().GetStreamClock(model().GetRenderStream()), nullptr);
}

TEST_F(ClockTest, ClockStabilityOfAStream) {
  ASSERT_EQ(Parse(SelectorDevice({0x10, 0x11})), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}}, 0x10);
  ClockRanges({{48000, 48000, 0}}, 0x11);
  bus().Audio().selectors[0x20] = 2;
  // Stability follows the selected source: position 2 leads to 0x11, whose validity alone changes
  // the answer.
  bus().Audio().valid[0x11] = 0;
  EXPECT_FALSE(model().IsClockStable(USBAUDIO_DIRECTION_RENDER));
  bus().Audio().valid[0x11] = 1;
  EXPECT_TRUE(model().IsClockStable(USBAUDIO_DIRECTION_RENDER));
  // No capture stream here: not stable rather than a crash.
  EXPECT_FALSE(model().IsClockStable(USBAUDIO_DIRECTION_CAPTURE));

  ASSERT_EQ(Parse(StandardUac1()), STATUS_SUCCESS);
  // The class 1.0 device counts as stable without a single request on the bus.
  EXPECT_TRUE(model().IsClockStable(USBAUDIO_DIRECTION_RENDER));
  EXPECT_TRUE(bus().controlCalls.empty());
}

TEST_F(ClockTest, RateAvailability) {
  // Class 2.0: the capture stream's clock.
  ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
  ClockRanges({{44100, 48000, 3900}});
  EXPECT_EQ(model().IsSampleRateAvailable(48000), STATUS_SUCCESS);
  // 47000 is inside the subrange but 2900 above its start, not a multiple of 3900. The model
  // reports STATUS_INVALID_PARAMETER here, where the clock source itself says
  // STATUS_NOT_SUPPORTED.
  EXPECT_EQ(model().IsSampleRateAvailable(47000), STATUS_INVALID_PARAMETER);

  // Class 1.0: the alternates' rates, discrete or continuous.
  struct Case {
    std::vector<uint32_t> discrete;  // empty: continuous 8000..48000
    uint32_t rate;
    NTSTATUS expected;
  };
  // Discrete rates must match exactly. A continuous range takes any rate between its bounds, upper
  // bound included. A discrete row must have exactly two rates, since the loop reads both by
  // index.
  const Case cases[] = {
      {{44100, 48000}, 44100, STATUS_SUCCESS},
      {{44100, 48000}, 32000, STATUS_INVALID_PARAMETER},
      {{}, 22050, STATUS_SUCCESS},
      {{}, 48000, STATUS_SUCCESS},
      {{}, 96000, STATUS_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    ConfigBuilder b = Uac1RenderControl();
    b.Interface(1, 1, kAudio, kStreaming, 0);
    b.Add(u1::AsGeneral(1, 1, 1));
    if (c.discrete.empty()) {
      b.Add(u1::FormatTypeIContinuous(2, 2, 16, 8000, 48000));
    } else {
      b.Add(u1::FormatTypeI(2, 2, 16, {c.discrete[0], c.discrete[1]}));
    }
    // 196 bytes are 49 frames of 4 bytes, one more than the 48 that a full-speed frame needs at 48
    // kHz.
    b.AudioEndpoint(0x01, kIsoAdaptive, 196, 1, 0, 0);
    ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
    EXPECT_EQ(model().IsSampleRateAvailable(c.rate), c.expected) << c.rate;
  }

  // No stream at all.
  ConfigBuilder none;
  AddControl2(none);
  ASSERT_EQ(Parse(none.Build()), STATUS_SUCCESS);
  // Without a stream there is nothing to check the rate against, and the status differs from the
  // one for a rate that is not offered.
  EXPECT_EQ(model().IsSampleRateAvailable(48000), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ClockTest, FixedSampleRate) {
  ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
  ClockRanges({{44100, 192000, 100}});
  EXPECT_EQ(model().SetFixedSampleRate(96000), STATUS_SUCCESS);
  EXPECT_EQ(model().GetFixedSampleRate(), 96000u);
  // Render and capture share the clock: it is set once for each.
  EXPECT_EQ(bus().CountCalls(0x21, 0x01, 0x0100, 0x1000), 2u);
  // 88200 is on the grid, 44100 + 441 * 100, so the failure comes from the refused write. The new
  // rate is kept all the same: GetFixedSampleRate tells what was asked for, not what the device
  // accepted.
  bus().Audio().refusedRates.insert({0x10, 88200});
  EXPECT_EQ(model().SetFixedSampleRate(88200), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(model().GetFixedSampleRate(), 88200u);

  // Class 1.0 keeps the rate and reports the failure.
  ASSERT_EQ(Parse(StandardUac1()), STATUS_SUCCESS);
  // No request goes out in this case, so the failure is the model's own answer and not the
  // device's.
  EXPECT_EQ(model().SetFixedSampleRate(48000), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(model().GetFixedSampleRate(), 48000u);
  EXPECT_TRUE(bus().controlCalls.empty());
}

}  // namespace
}  // namespace tvq7test
