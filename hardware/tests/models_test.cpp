#include <gtest/gtest.h>

#include "tvq7hw/models.h"

namespace tvq7hw {
namespace {

// The class-specific and standard descriptors of a model, by kind.
struct Walk {
  std::vector<DescriptorView> all;
  explicit Walk(const DeviceModel &m) : all(SplitDescriptors(m.descriptors.configuration)) {}
  std::vector<DescriptorView> Of(uint8_t type, int subtype = -1) const {
    std::vector<DescriptorView> out;
    for (const auto &d : all)
      if (d.type == type && (subtype < 0 || d.subtype() == subtype)) out.push_back(d);
    return out;
  }
  // Endpoint descriptors with the given address.
  std::vector<DescriptorView> Endpoints(uint8_t address) const {
    std::vector<DescriptorView> out;
    for (const auto &d : Of(desc::kEndpoint))
      if (d.at(2) == address) out.push_back(d);
    return out;
  }
  size_t Alternates(uint8_t interfaceNumber) const {
    size_t n = 0;
    for (const auto &d : Of(desc::kInterface))
      if (d.at(2) == interfaceNumber) n++;
    return n;
  }
};

const DeviceModel &Model(const char *name) {
  const DeviceModel *m = FindModel(name);
  EXPECT_NE(m, nullptr) << name;
  return *m;
}

TEST(Models, FoundByNameAndHardwareId) {
  EXPECT_EQ(FindModel("0a12"), FindModel("USB\\VID_3E0B&PID_0A12&MI_00"));
  EXPECT_EQ(FindModel("0A14")->descriptors.ProductId(), 0x0A14);
  EXPECT_EQ(FindModel("usb\\vid_3e0b&pid_0a14&mi_00")->name, "0A14");
  EXPECT_EQ(FindModel("0A13"), nullptr);
  for (const DeviceModel &m : BuiltInModels()) {
    EXPECT_EQ(m.descriptors.VendorId(), 0x3E0B);
    EXPECT_EQ(m.descriptors.strings.at(1), u"TARVO");
  }
}

TEST(Models, Q7IsAsynchronousWithExplicitFeedback) {
  const DeviceModel &m = Model("0A12");
  Walk w(m);
  EXPECT_EQ(m.descriptors.BcdUsb(), 0x0200);
  // Audio function in an association, then the MIDI function in its own.
  auto iads = w.Of(desc::kInterfaceAssociation);
  ASSERT_EQ(iads.size(), 2u);
  EXPECT_EQ(iads[0].at(2), 0);
  EXPECT_EQ(iads[0].at(3), 3);
  EXPECT_EQ(iads[1].at(2), 3);
  auto header = w.Of(desc::kCsInterface, 0x01)[0];
  EXPECT_EQ(header.u16(3), 0x0200);
  // Render and capture on different clocks, so render follows the feedback.
  auto clocks = w.Of(desc::kCsInterface, 0x0A);
  ASSERT_EQ(clocks.size(), 2u);
  EXPECT_EQ(w.Alternates(1), 7u);  // zero bandwidth, 16, 24/3, 24/4, 32, float, raw
  EXPECT_EQ(w.Alternates(2), 6u);
  std::vector<DescriptorView> formats;
  for (const auto &d : w.Of(desc::kCsInterface, 0x02))
    if (d.length == 6) formats.push_back(d);
  ASSERT_GE(formats.size(), 6u);
  std::vector<std::pair<int, int>> render;
  for (size_t i = 0; i < 6; i++) render.push_back({formats[i].at(4), formats[i].at(5)});
  EXPECT_EQ(render, (std::vector<std::pair<int, int>>{{2, 16}, {3, 24}, {4, 24}, {4, 32}, {4, 32}, {4, 32}}));
  // Every render alternate: an asynchronous data endpoint and a feedback endpoint.
  for (const auto &e : w.Endpoints(0x01)) EXPECT_EQ(e.at(3), 0x05);
  for (const auto &e : w.Endpoints(0x81)) {
    EXPECT_EQ(e.at(3) & 0x33, 0x11);  // isochronous, feedback usage
    EXPECT_EQ(e.u16(4), 4);
    EXPECT_LE(e.at(6), 4);            // at most one millisecond
  }
  // 768 kHz stereo 32-bit fits one packet per microframe.
  EXPECT_EQ(w.Endpoints(0x01)[3].u16(4), 97 * 8);
  const auto &rates = m.profile.clocks[0].ranges;
  EXPECT_EQ(rates.front().min, 44100u);
  EXPECT_EQ(rates.back().max, 768000u);
  EXPECT_TRUE(m.profile.streamingModeRequest);
}

TEST(Models, Q7ProHasSelectorFeatureUnitsAndImplicitFeedback) {
  const DeviceModel &m = Model("0A14");
  Walk w(m);
  auto sel = w.Of(desc::kCsInterface, 0x0B);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].at(4), 2);  // internal and external
  auto clocks = w.Of(desc::kCsInterface, 0x0A);
  ASSERT_EQ(clocks.size(), 2u);
  EXPECT_EQ(clocks[0].at(4) & 3, 3);  // internal programmable
  EXPECT_EQ(clocks[1].at(4) & 3, 0);  // external
  auto units = w.Of(desc::kCsInterface, 0x06);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ((units[0].length - 6) / 4, 9);  // master and eight channels
  for (int ch = 0; ch <= 8; ch++) EXPECT_EQ(units[0].u32(5 + 4 * ch), 0x0Fu);
  EXPECT_EQ(units[1].u32(5), 0x0Fu);
  EXPECT_EQ(units[1].u32(9), 0x04u);  // input channels: volume read-only
  for (const auto &e : w.Endpoints(0x82)) EXPECT_EQ((e.at(3) >> 4) & 3, 2);  // implicit feedback data
  EXPECT_TRUE(w.Endpoints(0x81).empty());
  // 8 channels of 32 bits at 384 kHz need two transactions per microframe.
  const uint16_t mps = w.Endpoints(0x01)[2].u16(4);
  EXPECT_EQ((mps >> 11) & 3, 1);
  EXPECT_EQ((mps & 0x7FF) * 2, 49 * 32);
  // MIDI: two embedded jacks each way.
  int embIn = 0, embOut = 0;
  uint8_t subclass = 0;
  for (const auto &j : w.all) {
    if (j.type == desc::kInterface) subclass = j.at(6);
    if (subclass != 3 || j.type != desc::kCsInterface || j.length < 4 || j.at(3) != 0x01) continue;
    if (j.subtype() == 0x02 && j.length == 6) embIn++;
    if (j.subtype() == 0x03 && j.length == 9) embOut++;
  }
  EXPECT_EQ(embIn, 2);
  EXPECT_EQ(embOut, 2);
  EXPECT_FALSE(m.profile.streamingModeRequest);
}

TEST(Models, FixturesCoverTheOtherLayouts) {
  Walk uac1(Model("uac1"));
  EXPECT_EQ(uac1.Of(desc::kCsInterface, 0x01)[0].u16(3), 0x0100);
  EXPECT_EQ(uac1.Endpoints(0x01)[0].length, 9);
  EXPECT_EQ(uac1.Endpoints(0x01)[0].at(8), 0x83);  // synch endpoint
  Walk sel(Model("uac2_clock_selector"));
  EXPECT_EQ(sel.Of(desc::kCsInterface, 0x0B).size(), 1u);
  Walk render(Model("uac2_render_only"));
  EXPECT_EQ(render.Alternates(1), 3u);
  EXPECT_EQ(render.Alternates(2), 0u);
  EXPECT_EQ(render.Endpoints(0x81)[0].u16(4), 3);  // full-speed feedback
  const DeviceModel &vendor = Model("vendor_class");
  EXPECT_EQ(vendor.descriptors.ProductId(), 0x5B3A);
  for (const auto &i : Walk(vendor).Of(desc::kInterface)) EXPECT_EQ(i.at(5), 0xFF);
  EXPECT_TRUE(vendor.profile.outPacketHeader);
}

}  // namespace
}  // namespace tvq7hw
