/*
 * Builds one small audio device in memory, damages copies of it byte by byte, and checks what the
 * raw parser makes of them. A raw dump here is the 18-byte device descriptor followed directly by
 * the configuration, so offsets into the configuration are shifted by 18. The same loader is then
 * tried on files, where content decides between binary and lsusb text. Splitting a configuration
 * into its descriptors is tested both on built data and on bytes written by hand.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tvq7hw/descriptor_builder.h"
#include "tvq7hw/models.h"

namespace tvq7hw {
namespace {

// Gives 85 bytes: 18 for the device, then a 67-byte configuration made of 9 + 9 + 9 + 8 + 9 + 9 +
// 7 + 7. The error offsets in the malformed cases rest on this layout, above all on the 7-byte
// endpoint at the end, so adding or moving a descriptor shifts them.
Bytes SmallDevice() {
  DeviceDescriptors d;
  d.device = DeviceDescriptor(0x0200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 0, 0, 0);
  ConfigBuilder c;
  c.Interface(0, 0, 0x01, 0x01, 0x20);
  c.Header(uac2::AcHeader(0x08), uac2::kAcHeaderLengthOffset);
  c.Add(uac2::ClockSource(1, 0x03, 0x07));
  c.Interface(1, 0, 0x01, 0x02, 0x20);
  c.Interface(1, 1, 0x01, 0x02, 0x20);
  c.Endpoint(0x01, 0x05, 200, 1);
  c.Endpoint(0x81, 0x11, 4, 4);
  d.configuration = c.Build();
  return d.RawBytes();
}

TEST(ConfigBuilder, FillsLengthsAndCounts) {
  const Bytes raw = SmallDevice();
  const Bytes config(raw.begin() + 18, raw.end());
  EXPECT_EQ(config[2] | (config[3] << 8), int(config.size()));
  // Three interface descriptors were added, but two of them are alternates of interface 1, and the
  // count is of interface numbers.
  EXPECT_EQ(config[4], 2);  // interfaces 0 and 1
  auto all = SplitDescriptors(config);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[2].u16(6), 9 + 8);   // header covers itself and the clock source
  EXPECT_EQ(all[4].at(4), 0);        // alternate 0: no endpoints
  EXPECT_EQ(all[5].at(4), 2);        // alternate 1: two endpoints
}

TEST(RawDescriptors, EveryModelRoundTrips) {
  for (const auto *list : {&BuiltInModels(), &FixtureModels()}) {
    for (const DeviceModel &m : *list) {
      SCOPED_TRACE(m.name);
      const Bytes raw = m.descriptors.RawBytes();
      LoadResult r = ParseRawDescriptors(raw.data(), raw.size());
      ASSERT_TRUE(r.ok) << r.error.ToString();
      EXPECT_EQ(r.descriptors.device, m.descriptors.device);
      EXPECT_EQ(r.descriptors.configuration, m.descriptors.configuration);
    }
  }
}

// One way to damage the device. The offset counts from the start of the whole dump, device
// descriptor included, and the message needs to be only a part of the reported one.
struct Malformed {
  const char *name;
  std::function<void(Bytes &)> change;
  size_t offset;
  const char *message;
};

TEST(RawDescriptors, MalformedInputNamesTheOffset) {
  const size_t total = SmallDevice().size();
  // A constant, so the lambdas can use it without a capture. The total is computed at run time,
  // which is why the cases that write near the end capture by reference.
  const size_t cfg = 18;
  const Malformed cases[] = {
      {"empty", [](Bytes &b) { b.clear(); }, 0, "device descriptor truncated"},
      {"short device", [](Bytes &b) { b.resize(10); }, 10, "device descriptor truncated"},
      {"device bLength", [](Bytes &b) { b[0] = 17; }, 0, "bLength is 17"},
      {"device type", [](Bytes &b) { b[1] = 2; }, 1, "bDescriptorType"},
      {"no configuration", [](Bytes &b) { b.resize(22); }, 22, "configuration descriptor truncated"},
      {"configuration type", [](Bytes &b) { b[cfg + 1] = 4; }, cfg + 1, "expected 0x02"},
      {"configuration bLength", [](Bytes &b) { b[cfg] = 8; }, cfg, "at least 9"},
      {"total length short", [](Bytes &b) { b[cfg + 2] = 4; b[cfg + 3] = 0; }, cfg + 2, "shorter than"},
      {"truncated configuration", [](Bytes &b) { b.resize(b.size() - 3); }, total - 3, "configuration truncated"},
      {"trailing bytes", [](Bytes &b) { b.push_back(0); b.push_back(0); }, total, "after the end"},
      {"zero bLength", [](Bytes &b) { b[cfg + 9] = 0; }, cfg + 9, "below 2"},
      {"descriptor past end", [&](Bytes &b) { b[total - 7] = 9; }, total - 7, "runs past the end"},
      {"short interface", [](Bytes &b) { b[cfg + 9] = 5; }, cfg + 9, "interface descriptor bLength 5"},
      {"short endpoint", [&](Bytes &b) { b[total - 7] = 4; }, total - 7, "endpoint descriptor bLength 4"},
      {"nested configuration", [](Bytes &b) { b[cfg + 10] = 2; }, cfg + 10, "unexpected configuration"},
  };
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since the change edits the bytes in place.
    Bytes b = SmallDevice();
    c.change(b);
    LoadResult r = ParseRawDescriptors(b.data(), b.size());
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.where, LoadError::Where::Offset);
    EXPECT_EQ(r.error.position, c.offset) << r.error.ToString();
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << r.error.ToString();
  }
}

TEST(RawDescriptors, FilesAreDetectedByContent) {
  const std::string dir = TVQ7HW_FIXTURES;
  LoadResult raw = LoadDescriptorFile(dir + "/uac1.bin");
  LoadResult text = LoadDescriptorFile(dir + "/uac1.lsusb.txt");
  ASSERT_TRUE(raw.ok) << raw.error.ToString();
  ASSERT_TRUE(text.ok) << text.error.ToString();
  EXPECT_EQ(raw.descriptors.RawBytes(), text.descriptors.RawBytes());

  LoadResult missing = LoadDescriptorFile(dir + "/no-such-file.bin");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.error.ToString().find("no-such-file.bin"), std::string::npos);

  // Five bytes that do not look like lsusb text are read as a raw dump, so the error counts bytes
  // instead of naming a line.
  LoadResult garbage = LoadDescriptorBytes(Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_FALSE(garbage.ok);
  EXPECT_EQ(garbage.error.ToString(), "offset 5: device descriptor truncated: 5 of 18 bytes");
}

TEST(RawDescriptors, SplitStopsAtABrokenDescriptor) {
  // A 9-byte configuration and a 9-byte interface, then two bytes, 0 and 7, that give no
  // descriptor.
  Bytes config = {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0, 0, 7};
  EXPECT_EQ(SplitDescriptors(config).size(), 2u);  // the last one runs past the end
  // Clears the interface's bLength. A length of zero cannot lead on to a next descriptor, so only
  // the configuration before it is returned.
  config[9] = 0;
  EXPECT_EQ(SplitDescriptors(config).size(), 1u);
}

}  // namespace
}  // namespace tvq7hw
