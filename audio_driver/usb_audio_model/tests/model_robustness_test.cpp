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

// A class 2.0 clock selector with any number of inputs.
Bytes Selector(uint8_t id, const std::vector<uint8_t> &sources) {
  Bytes d(7 + sources.size());
  d[0] = uint8_t(d.size());
  d[1] = 0x24;
  d[2] = 0x0B;
  d[3] = id;
  d[4] = uint8_t(sources.size());
  std::copy(sources.begin(), sources.end(), d.begin() + 5);
  d[5 + sources.size()] = 3;  // bmControls; iClockSelector 0
  return d;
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
        // The same chains with the head first in id order, so the walk
        // meets them from the top rather than from what it has seen.
        BrokenCase{"selector chain nine deep, head first",
                   [] {
                     std::vector<Bytes> e{u2::ClockSource(0x10, 3, 7)};
                     for (uint8_t i = 0; i < 9; ++i) e.push_back(u2::ClockSelector(0x20 + i, {uint8_t(i < 8 ? 0x21 + i : 0x10)}, 3));
                     return Clocks(e);
                   },
                   STATUS_NOT_SUPPORTED},
        BrokenCase{"selector chain eight deep",
                   [] {
                     std::vector<Bytes> e{u2::ClockSource(0x10, 3, 7)};
                     for (uint8_t i = 0; i < 8; ++i) e.push_back(u2::ClockSelector(0x20 + i, {uint8_t(i ? 0x1F + i : 0x10)}, 3));
                     return Clocks(e);
                   },
                   STATUS_SUCCESS},
        BrokenCase{"selector chain eight deep, head first",
                   [] {
                     std::vector<Bytes> e{u2::ClockSource(0x10, 3, 7)};
                     for (uint8_t i = 0; i < 8; ++i) e.push_back(u2::ClockSelector(0x20 + i, {uint8_t(i < 7 ? 0x21 + i : 0x10)}, 3));
                     return Clocks(e);
                   },
                   STATUS_SUCCESS},
        // One operation visiting 256 entities, then 257: a selector with one
        // pin to a selector of 200 source pins and 54 (55) more source pins.
        BrokenCase{"selectors visiting 256 entities",
                   [] {
                     std::vector<uint8_t> wide(200, 0x10), top(55, 0x10);
                     top[0] = 0x21;
                     return Clocks({u2::ClockSource(0x10, 3, 7), Selector(0x20, top), Selector(0x21, wide)});
                   },
                   STATUS_SUCCESS},
        BrokenCase{"selectors visiting 257 entities",
                   [] {
                     std::vector<uint8_t> wide(200, 0x10), top(56, 0x10);
                     top[0] = 0x21;
                     return Clocks({u2::ClockSource(0x10, 3, 7), Selector(0x20, top), Selector(0x21, wide)});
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
  // Nine rates claimed or just one more than the two present.
  for (uint8_t claimed : {9, 3}) {
    SCOPED_TRACE(int(claimed));
    Bytes config = StandardUac1({44100, 48000});
    size_t format = FindOffset(config, 0x24, 0x02, 2);  // after the two input terminals
    config[format + 7] = claimed;
    ASSERT_EQ(Parse(config), STATUS_SUCCESS);
    PSTREAMING_INTERFACE s = model().GetRenderStream();
    EXPECT_EQ(s->AltSettings[1].Format, nullptr);
    ASSERT_EQ(model().BuildDataRanges(s), STATUS_SUCCESS);
    EXPECT_EQ(s->DataRangeCount, 0u);
    EXPECT_EQ(model().IsSampleRateAvailable(44100), STATUS_SUCCESS);  // the capture stream is intact
  }
}

// A RANGE answer announcing as many subranges as a control transfer can
// carry is read whole; one more is read up to that many.
TEST_F(RobustnessTest, RangeCountAtAndAboveTheLimit) {
  const ULONG limit = (0xFFFF - 2) / 12;
  for (ULONG announced : {limit, limit + 1, 0xFFFFu}) {
    SCOPED_TRACE(announced);
    ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
    // Every subrange the device has is 48000 only; the last one read is
    // 96000 when all of them fit.
    bus().onControl = [announced](const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) {
      std::vector<uint8_t> a = {uint8_t(announced), uint8_t(announced >> 8)};
      const ULONG subranges = (setup.wLength - 2) / 12;
      for (ULONG i = 0; i < subranges; ++i) {
        const uint32_t rate = i + 1 == limit ? 96000 : 48000;
        for (uint32_t v : {rate, rate, 0u})
          for (int b = 0; b < 4; ++b) a.push_back(uint8_t(v >> (8 * b)));
      }
      *actual = std::min<ULONG>(setup.wLength, ULONG(a.size()));
      std::copy(a.begin(), a.begin() + *actual, data);
      return USBD_STATUS_SUCCESS;
    };
    auto *clock = static_cast<CUSBAudioClockSource *>(model().FindEntity(0x10));
    ULONG min = 0, max = 0;
    EXPECT_EQ(clock->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(min, 48000u);
    EXPECT_EQ(max, 96000u);
  }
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
      {"device descriptor longer than asked",
       [](UCHAR type, ULONG requested, ULONG available, int) {
         return type == USB_DEVICE_DESCRIPTOR_TYPE ? requested + 1 : std::min(requested, available);
       },
       [] { return StandardUac2(); }},
      {"configuration head longer than asked",
       [](UCHAR type, ULONG requested, ULONG available, int read) {
         return type == USB_CONFIGURATION_DESCRIPTOR_TYPE && read == 0 ? requested + 1 : std::min(requested, available);
       },
       [] { return StandardUac2(); }},
      {"configuration longer than asked",
       [](UCHAR type, ULONG requested, ULONG available, int read) {
         return type == USB_CONFIGURATION_DESCRIPTOR_TYPE && read == 1 ? requested + 1 : std::min(requested, available);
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

  // The same by one byte either way, the copy still as long as the first
  // total length said.
  for (int change : {+1, -1}) {
    SCOPED_TRACE(change);
    Attach(config);
    bus().descriptorSource = [config, change](UCHAR type, int read) {
      Bytes c;
      if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && read == 1) {
        c = config;
        const unsigned total = unsigned(c[2] | c[3] << 8) + change;
        c[2] = uint8_t(total);
        c[3] = uint8_t(total >> 8);
      }
      return c;
    };
    EXPECT_EQ(ParseAttached(), STATUS_NOT_SUPPORTED);
  }
}

struct TransferResult {
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  ULONG value = 0;
  static VOID Callback(NTSTATUS status, ULONG value, ULONG, PVOID context, ULONG) {
    auto *r = static_cast<TransferResult *>(context);
    r->status = status;
    r->value = value;
    ++r->calls;
  }
};

// A stack or device that reports more bytes in a packet than the packet had
// room for: the capture data is packed only up to the caller's buffer.
TEST_F(RobustnessTest, CapturePacketClaimingMoreThanItsRoom) {
  ASSERT_EQ(ParseAndConfigure(StandardUac2()), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}});
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_CAPTURE, 1, 2, 24, 48000, 8, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  ASSERT_NE(model().GetCaptureStream()->DataPipe, nullptr);
  const ULONG maxPacket = model().GetCaptureStream()->DataPipe->MaximumPacketSize;
  ASSERT_GT(maxPacket, 48u);
  // Two packets' worth and 8 bytes: the third packet has 8 bytes of room
  // but claims a whole packet.
  const ULONG length = 2 * maxPacket + 8;
  bus().onIsoTransfer = [&](struct _URB_ISOCH_TRANSFER &t) {
    PUCHAR data = static_cast<PUCHAR>(t.TransferBuffer);
    for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
      const ULONG offset = t.IsoPacket[k].Offset;
      const ULONG room = std::min(length, k + 1 < t.NumberOfPackets ? t.IsoPacket[k + 1].Offset : length) - offset;
      for (ULONG i = 0; i < room; ++i) data[offset + i] = uint8_t(k + 1);
      t.IsoPacket[k].Length = k == 2 ? maxPacket : room;
      t.IsoPacket[k].Status = USBD_STATUS_SUCCESS;
    }
  };
  std::vector<uint8_t> buffer(length + 2 * maxPacket, 0xEE);
  TransferResult done;
  ASSERT_EQ(model().RecvIsoIn(buffer.data(), length, 0, TransferResult::Callback, &done), STATUS_SUCCESS);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.value, length);  // the byte count
  for (size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
  EXPECT_EQ(buffer[length - 1], 3);
}

// A feedback packet longer than the endpoint's packet size is not believed,
// even when its length is one the value formats use.
TEST_F(RobustnessTest, FeedbackPacketLongerThanThePacketSize) {
  ConfigBuilder b;
  AddControl2(b);
  b.Interface(1, 0, kAudio, kStreaming, 0x20);
  b.Interface(1, 1, kAudio, kStreaming, 0x20);
  b.Add(u2::AsGeneral(1, 0, 1, u2::kPcm, 2, 0));
  b.Add(u2::FormatTypeI(4, 24));
  b.Endpoint(0x01, kIsoAsync, 200, 1);
  b.Add(u2::IsoEndpointGeneral());
  b.Endpoint(0x81, kIsoFeedback, 3, 4);  // room for the 10.14 form only
  ASSERT_EQ(ParseAndConfigure(b.Build()), STATUS_SUCCESS);
  ClockRanges({{48000, 48000, 0}});
  ASSERT_EQ(model().SelectStreamingFormat(USBAUDIO_DIRECTION_RENDER, 1, 2, 24, 48000, 8, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  ASSERT_NE(model().GetRenderStream()->FeedbackPipe, nullptr);
  // Packet 0 claims the four bytes of a 16.16 value (6.5 samples); the
  // others carry 6.0 samples as 10.14.
  bus().onIsoTransfer = [](struct _URB_ISOCH_TRANSFER &t) {
    PUCHAR data = static_cast<PUCHAR>(t.TransferBuffer);
    const UCHAR sixAsTenFourteen[3] = {0x00, 0x80, 0x01};
    for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
      std::copy(sixAsTenFourteen, sixAsTenFourteen + 3, data + 3 * k);
      t.IsoPacket[k].Length = 3;
      t.IsoPacket[k].Status = USBD_STATUS_SUCCESS;
    }
    const UCHAR sixAndAHalf[4] = {0x00, 0x80, 0x06, 0x00};
    std::copy(sixAndAHalf, sixAndAHalf + 4, data);
    t.IsoPacket[0].Length = 4;
  };
  std::vector<uint8_t> buffer(12);
  TransferResult done;
  ASSERT_EQ(model().RecvFeedback(buffer.data(), 12, TransferResult::Callback, &done), STATUS_SUCCESS);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.value, 0x60000u);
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
