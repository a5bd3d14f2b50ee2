// Descriptor sets a broken or hostile device may present: the model reads
// nothing outside the configuration copy, never loops, and either treats the
// broken descriptor as missing or refuses the device.
#include "model_test_util.h"

namespace tvq7test {
namespace {

class RobustnessTest : public ModelTest {};

Bytes WithByte(Bytes config, size_t offset, uint8_t value) {
  config.at(offset) = value;
  return config;
}

Bytes Truncated(Bytes config, size_t length) {
  config.resize(length);
  config[2] = uint8_t(length);
  config[3] = uint8_t(length >> 8);
  return config;
}

// A clock topology with selectors; terminals and streams left out.
Bytes Clocks(const std::vector<Bytes> &entities) {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  for (const Bytes &e : entities) b.Add(e);
  return b.Build();
}

struct BrokenCase {
  const char *what;
  std::function<Bytes()> config;
  NTSTATUS expected;
};

class BrokenDescriptorTest : public RobustnessTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenDescriptorTest, IsMissingOrRefused) {
  const BrokenCase &c = GetParam();
  NTSTATUS status = Parse(c.config());
  EXPECT_EQ(status, c.expected) << c.what;
  if (NT_SUCCESS(status) && c.expected == STATUS_SUCCESS && std::string(c.what).find("bLength") != std::string::npos) {
    EXPECT_TRUE(EntityNames(model()).empty());
    EXPECT_EQ(model().GetStreamingInterfaceCount(), 0u);
  }
}

const Bytes kStandard = StandardUac2();
const size_t kHeader = FindOffset(kStandard, 0x24, 0x01);
const size_t kClock = FindOffset(kStandard, 0x24, 0x0A);
const size_t kFeature = FindOffset(kStandard, 0x24, 0x06);
const size_t kGeneral = FindOffset(kStandard, 0x24, 0x01, 1);  // first AS_GENERAL

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenDescriptorTest,
    ::testing::Values(
        // The control block's total length reaches past the block.
        BrokenCase{"header total length past its block",
                   [] { return WithByte(kStandard, kHeader + 7, 0x40); }, STATUS_NOT_SUPPORTED},
        BrokenCase{"header too short for its total length",
                   [] {
                     ConfigBuilder b;
                     b.Interface(0, 0, kAudio, kControl, 0x20);
                     b.Add({6, 0x24, 0x01, 0x00, 0x02, 0x08});
                     return b.Build();
                   },
                   STATUS_NOT_SUPPORTED},
        // bLength 0 or 1 in the middle ends the configuration there: the
        // clock and everything after it is missing, which leaves a function
        // without entities or streams.
        BrokenCase{"zero bLength inside the control block", [] { return WithByte(kStandard, kClock, 0); },
                   STATUS_SUCCESS},
        BrokenCase{"bLength 1", [] { return WithByte(kStandard, kClock, 1); }, STATUS_SUCCESS},
        // ... and inside the streaming interfaces: the capture interface
        // loses its alternate 1.
        BrokenCase{"zero bLength at the capture alternate 1",
                   [] { return WithByte(kStandard, FindOffset(kStandard, 0x04, 0xFF, 4), 0); }, STATUS_NOT_SUPPORTED},
        // The feature unit's length runs past the configuration: the set ends before it.
        BrokenCase{"descriptor running past the configuration",
                   [] { return WithByte(Truncated(kStandard, kFeature + 6), kFeature, 0xFF); }, STATUS_NOT_SUPPORTED},
        BrokenCase{"configuration cut inside the streaming interfaces",
                   [] { return Truncated(kStandard, kGeneral + 5); }, STATUS_NOT_SUPPORTED},
        // AS_GENERAL too short for bNrChannels: treated as missing.
        BrokenCase{"short AS_GENERAL", [] { return WithByte(kStandard, kGeneral, 8); }, STATUS_NOT_SUPPORTED},
        BrokenCase{"selector naming itself",
                   [] { return Clocks({u2::ClockSource(0x10, 3, 7), u2::ClockSelector(0x20, {0x10, 0x20}, 3)}); },
                   STATUS_NOT_SUPPORTED},
        BrokenCase{"selectors naming each other",
                   [] {
                     return Clocks({u2::ClockSelector(0x20, {0x21}, 3), u2::ClockSelector(0x21, {0x20}, 3)});
                   },
                   STATUS_NOT_SUPPORTED},
        BrokenCase{"selector chain nine deep",
                   [] {
                     std::vector<Bytes> e{u2::ClockSource(0x10, 3, 7)};
                     for (uint8_t i = 0; i < 9; ++i) e.push_back(u2::ClockSelector(0x20 + i, {uint8_t(i ? 0x1F + i : 0x10)}, 3));
                     return Clocks(e);
                   },
                   STATUS_NOT_SUPPORTED},
        BrokenCase{"selector chain two deep", [] {
                     return Clocks({u2::ClockSource(0x10, 3, 7), u2::ClockSelector(0x20, {0x10}, 3),
                                    u2::ClockSelector(0x21, {0x20, 0x10}, 3)});
                   },
                   STATUS_SUCCESS},
        BrokenCase{"selector fan-out too wide",
                   [] {
                     // Eight selectors each naming the next one four times: 4^7 paths.
                     std::vector<Bytes> e{u2::ClockSource(0x10, 3, 7)};
                     for (uint8_t i = 0; i < 8; ++i) {
                       uint8_t next = i == 7 ? 0x10 : uint8_t(0x21 + i);
                       e.push_back(u2::ClockSelector(0x20 + i, {next, next, next, next}, 3));
                     }
                     return Clocks(e);
                   },
                   STATUS_NOT_SUPPORTED}));

TEST_F(RobustnessTest, ShortEntityIsSkipped) {
  // A class 2.0 input terminal of 12 bytes has no bmControls: not created, so
  // the output terminal naming it as its source fails to link.
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 3, 7));
  b.Add({12, 0x24, 0x02, 1, 0x01, 0x01, 0, 0x10, 2, 3, 0, 0});
  b.Add(u2::OutputTerminal(3, kSpeaker, 0, 1, 0x10));
  EXPECT_EQ(Parse(b.Build()), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(EntityNames(model()), (std::vector<std::string>{"ClockSource(16)", "OT(3)"}));

  // CS_INTERFACE of two bytes has no subtype: the walk ends.
  ConfigBuilder c;
  c.Interface(0, 0, kAudio, kControl, 0x20);
  c.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  c.Add({2, 0x24});
  c.Add(u2::ClockSource(0x10, 3, 7));
  EXPECT_EQ(Parse(c.Build()), STATUS_SUCCESS);
  EXPECT_TRUE(EntityNames(model()).empty());
}

TEST_F(RobustnessTest, SelectorPinsAreCutToTheDescriptor) {
  // bNrInPins says 40, the descriptor holds two pins.
  Bytes selector = u2::ClockSelector(0x20, {0x10, 0x11}, 3);
  selector[4] = 40;
  ASSERT_EQ(Parse(Clocks({u2::ClockSource(0x10, 3, 7), u2::ClockSource(0x11, 3, 7), selector})), STATUS_SUCCESS);
  auto *s = static_cast<CUSBAudioClockSelector *>(model().FindEntity(0x20));
  // bmControls and iClockSelector follow the two pins: 4 bytes of room.
  EXPECT_EQ(s->GetNumPins(), 4u);
  EXPECT_EQ(s->GetSourceID(3), 0);
  EXPECT_EQ(s->GetSourceID(4), -1);
  bus().Audio().ranges[0x10] = {{48000, 48000, 0}};
  bus().Audio().ranges[0x11] = {{48000, 48000, 0}};
  // Pin 3 names no clock: a rate question ends at it.
  EXPECT_EQ(s->IsSampleRateSupported(44100), STATUS_NOT_SUPPORTED);
}

TEST_F(RobustnessTest, ClassOneRateTableOverrunningItsDescriptor) {
  Bytes config = StandardUac1({44100, 48000});
  size_t format = FindOffset(config, 0x24, 0x02, 2);  // after the two input terminals
  config[format + 7] = 9;  // nine rates claimed, two present
  ASSERT_EQ(Parse(config), STATUS_SUCCESS);
  PSTREAMING_INTERFACE s = model().GetRenderStream();
  EXPECT_EQ(s->AltSettings[1].Format, nullptr);
  ASSERT_EQ(model().BuildDataRanges(s), STATUS_SUCCESS);
  EXPECT_EQ(s->DataRangeCount, 0u);
  EXPECT_EQ(model().IsSampleRateAvailable(44100), STATUS_SUCCESS);  // the capture stream is intact
}

TEST_F(RobustnessTest, RangeAnswersLongerOrShorterThanAnnounced) {
  ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
  // First answer: 2 subranges; second: claims 5000 but the buffer holds 2.
  int reads = 0;
  bus().onControl = [&reads](const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) {
    std::vector<uint8_t> a = {2, 0, 0x44, 0xAC, 0, 0, 0x80, 0xBB, 0, 0, 0x3C, 0x0F, 0, 0,
                              0, 0x77, 1, 0, 0, 0x77, 1, 0, 0, 0, 0, 0};
    if (reads++ > 0) {
      a[0] = 0x88;
      a[1] = 0x13;
    }
    *actual = std::min<ULONG>(setup.wLength, ULONG(a.size()));
    std::copy(a.begin(), a.begin() + *actual, data);
    return USBD_STATUS_SUCCESS;
  };
  auto *clock = static_cast<CUSBAudioClockSource *>(model().FindEntity(0x10));
  ULONG min = 0, max = 0;
  EXPECT_EQ(clock->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_SUCCESS);
  EXPECT_EQ(min, 44100u);
  EXPECT_EQ(max, 96000u);
  // An answer shorter than asked leaves the rest zero, never stale.
  reads = 0;
  bus().onControl = [](const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) {
    data[0] = 3;  // three subranges announced, the second read returns only the count
    data[1] = 0;
    *actual = 2;
    return USBD_STATUS_SUCCESS;
  };
  EXPECT_EQ(clock->IsSampleRateSupported(0), STATUS_SUCCESS);  // 0..0 subranges
  EXPECT_EQ(clock->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
}

TEST_F(RobustnessTest, ConfigurationReadsThatDoNotAddUp) {
  struct Case {
    const char *what;
    std::function<ULONG(UCHAR, ULONG, ULONG, int)> length;
    std::function<Bytes()> config;
  };
  const Case cases[] = {
      {"second configuration read short",
       [](UCHAR type, ULONG requested, ULONG available, int read) {
         return type == USB_CONFIGURATION_DESCRIPTOR_TYPE && read == 1 ? requested - 1 : std::min(requested, available);
       },
       [] { return StandardUac2(); }},
      {"device descriptor short",
       [](UCHAR type, ULONG requested, ULONG available, int) {
         return type == USB_DEVICE_DESCRIPTOR_TYPE ? 8 : std::min(requested, available);
       },
       [] { return StandardUac2(); }},
      {"string descriptor 0 short",
       [](UCHAR type, ULONG requested, ULONG available, int) {
         return type == USB_STRING_DESCRIPTOR_TYPE ? 2 : std::min(requested, available);
       },
       [] { return StandardUac2(); }},
      {"total length below the configuration descriptor", nullptr,
       [] {
         Bytes c = StandardUac2();
         c[2] = 5;
         c[3] = 0;
         c.resize(5);
         return c;
       }},
  };
  for (const Case &c : cases) {
    Attach(c.config());
    bus().descriptorLength = c.length;
    EXPECT_EQ(ParseAttached(), STATUS_NOT_SUPPORTED) << c.what;
  }

  // A device whose second read carries another total length than the first.
  Bytes config = StandardUac2();
  Attach(config);
  bus().descriptorSource = [config](UCHAR type, int read) {
    Bytes c;
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && read == 1) {
      c = config;
      c[2] = uint8_t(c[2] + 100);
    }
    return c;
  };
  EXPECT_EQ(ParseAttached(), STATUS_NOT_SUPPORTED);
}

TEST_F(RobustnessTest, OutOfPoolFailsCleanly) {
  // Every allocation of the parse in turn fails; the parse reports it and the
  // model is still destroyed without leaks (the machine's verifier checks).
  for (int failAt = 0; failAt < 40; ++failAt) {
    Attach(StandardUac2());
    int n = 0;
    machine().SetPoolFailureInjector([&n, failAt](const tvq7sim::PoolRequest &r) {
      return r.tag == USBAUDIO_POOL_TAG && n++ == failAt;
    });
    NTSTATUS status = ParseAttached();
    if (NT_SUCCESS(status)) status = model().Configure();
    machine().SetPoolFailureInjector(nullptr);
    Detach();
    EXPECT_EQ(ModelAllocations(), 0u) << failAt;
    if (failAt < n) {
      EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_SUCCESS || status == STATUS_NOT_SUPPORTED)
          << failAt << ": 0x" << std::hex << status;
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
      break;
    }
  }
}

}  // namespace
}  // namespace tvq7test
