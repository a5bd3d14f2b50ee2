// The hub's reading of descriptor sets and its split of composite devices.
#include <gtest/gtest.h>

#include "descriptors.h"
#include "test_device.h"

namespace usbtest {
namespace {

using tvq7sim::usb::ConfigInfo;
using tvq7sim::usb::FunctionLayout;

// Each case changes one spot in a good set. The configuration descriptor fills bytes 0 to 8, the
// interface starts at 9 and the endpoint at 18. Byte 13 is therefore bNumEndpoints (9 + 4) and
// byte 20 is bEndpointAddress (18 + 2).
TEST(Descriptors, MalformedSetsAreRefusedNamingTheOffset) {
  Bytes good = ConfigBuilder().Interface(0, 0, 1, 0xFF).Endpoint(0x81, 2, 64, 0).Build();
  struct Case {
    const char *what;
    std::function<void(Bytes &)> spoil;
    const char *error;
  } cases[] = {
      {"short header", [](Bytes &b) { b.resize(5); }, "byte 5: configuration descriptor shorter than 9 bytes"},
      {"total too long", [](Bytes &b) { b[2] = UCHAR(b.size() + 1); }, "wTotalLength runs past the data"},
      {"zero length", [](Bytes &b) { b[9] = 0; }, "byte 9: descriptor with bLength below 2"},
      {"overlong endpoint", [](Bytes &b) { b[18] = 40; }, "byte 18: descriptor runs past wTotalLength"},
      {"short interface", [](Bytes &b) { b[9] = 4; }, "byte 9: interface descriptor shorter than 9 bytes"},
      {"missing endpoint", [](Bytes &b) { b[13] = 2; }, "fewer endpoint descriptors than bNumEndpoints"},
      {"endpoint zero", [](Bytes &b) { b[20] = 0x80; }, "byte 18: endpoint descriptor for endpoint 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps one case's damage out of the next.
    Bytes b = good;
    c.spoil(b);
    ConfigInfo config;
    std::string error;
    EXPECT_FALSE(tvq7sim::usb::ParseConfiguration(b, &config, &error));
    // The expected text need only occur somewhere in the message, so wording around it may change.
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
  ConfigInfo config;
  std::string error;
  // The untouched set has to parse, which shows that the refusals above come from the single
  // change in each case.
  ASSERT_TRUE(tvq7sim::usb::ParseConfiguration(good, &config, &error)) << error;
  ASSERT_EQ(1u, config.alts.size());
  EXPECT_EQ(64, config.alts[0].endpoints[0].wMaxPacketSize);
}

// Reduces each function to its list of interface numbers so tests can compare plain vectors. It
// uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<std::vector<UCHAR>> Split(const Bytes &bytes) {
  ConfigInfo config;
  std::string error;
  EXPECT_TRUE(tvq7sim::usb::ParseConfiguration(bytes, &config, &error)) << error;
  std::vector<std::vector<UCHAR>> result;
  for (const FunctionLayout &f : tvq7sim::usb::SplitFunctions(config)) result.push_back(f.interfaces);
  return result;
}

TEST(Descriptors, AssociationsGroupInterfaces) {
  Bytes b = ConfigBuilder()
                .Interface(0, 0, 0, 0x03)  // a lone HID interface first
                .Iad(1, 3, 0x01, 0x00, 0x20)
                .Interface(1, 0, 0, 0x01, 0x01, 0x20)
                .Interface(2, 0, 0, 0x01, 0x02, 0x20)
                .Interface(3, 0, 0, 0x01, 0x02, 0x20)
                .Interface(4, 0, 0, 0x01, 0x03)
                .Build();
  // The association starts at interface 1 and spans 3, giving {1, 2, 3}. Interface 4 has the same
  // class but lies outside that range, so it stands alone.
  EXPECT_EQ((std::vector<std::vector<UCHAR>>{{0}, {1, 2, 3}, {4}}), Split(b));
}

TEST(Descriptors, LegacyAudioFunctionTakesItsCollection) {
  // A 1.0 control interface whose header names interfaces 1 and 2; 3 is on its own.
  Bytes header = {10, 0x24, 0x01, 0x00, 0x01, 0x28, 0x00, 2, 1, 2};
  Bytes b = ConfigBuilder()
                .Interface(0, 0, 0, 0x01, 0x01)
                .Raw(header)
                .Interface(1, 0, 0, 0x01, 0x02)
                .Interface(2, 0, 0, 0x01, 0x03)
                .Interface(3, 0, 0, 0x01, 0x02)
                .Build();
  // Interface 3 has the same class and subclass as interface 1, so it is the header's list (count
  // 2, then 1 and 2) that keeps it out.
  EXPECT_EQ((std::vector<std::vector<UCHAR>>{{0, 1, 2}, {3}}), Split(b));
  // Without a collection the streaming interfaces that follow belong to it.
  Bytes v2 = ConfigBuilder()
                 .Interface(0, 0, 0, 0x01, 0x01, 0x20)
                 .Raw({9, 0x24, 0x01, 0x00, 0x02, 0x08, 0x40, 0x00, 0x00})
                 .Interface(1, 0, 0, 0x01, 0x02, 0x20)
                 .Interface(2, 0, 0, 0x01, 0x03)
                 .Build();
  // Interface 2 differs from interface 1 in subclass and protocol, and it becomes a function of
  // its own.
  EXPECT_EQ((std::vector<std::vector<UCHAR>>{{0, 1}, {2}}), Split(v2));
}

TEST(Descriptors, EndpointFacts) {
  using tvq7sim::usb::EndpointInfo;
  // Bits 11 and 12 hold the extra transactions per microframe: 2 extra make 3 x 1024 = 3072 bytes.
  // A high-speed bInterval of 4 means 2^(4-1) = 8 microframes.
  EndpointInfo hsIso{0x01, 0x05, USHORT((2 << 11) | 1024), 4};
  EXPECT_EQ(3072, tvq7sim::usb::EffectiveMaxPacket(hsIso, true));
  EXPECT_EQ(8u, tvq7sim::usb::PeriodMicroframes(hsIso, true));
  // A full-speed isochronous bInterval of 1 is one frame, which is 8 microframes.
  EndpointInfo fsIso{0x01, 0x05, 192, 1};
  EXPECT_EQ(8u, tvq7sim::usb::PeriodMicroframes(fsIso, false));
  // A full-speed interrupt interval is given in frames, so the result is 8 x 8 = 64 microframes.
  EndpointInfo fsInt{0x81, 0x03, 8, 10};
  EXPECT_EQ(64u, tvq7sim::usb::PeriodMicroframes(fsInt, false));  // 8 frames, the power of two below 10
  EndpointInfo zero{0x01, 0x01, 64, 0};
  EXPECT_EQ(1u, tvq7sim::usb::PeriodMicroframes(zero, true));  // bInterval 0 served as 1
}

}  // namespace
}  // namespace usbtest
