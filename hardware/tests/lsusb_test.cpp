#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <algorithm>

#include "tvq7hw/models.h"

namespace tvq7hw {
namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kFixtures = TVQ7HW_FIXTURES;
const std::string kData = TVQ7HW_TEST_DATA;

// What tests/data/handwritten.lsusb.txt shows, byte by byte.
const Bytes kHandwritten = {
    0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x34, 0x12, 0xcd, 0xab, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
    0x09, 0x02, 0x70, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,              // configuration
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,              // audio control
    0x09, 0x24, 0x01, 0x00, 0x01, 0x1e, 0x00, 0x01, 0x01,              // header 1.00
    0x0c, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,  // input terminal
    0x09, 0x24, 0x03, 0x02, 0x01, 0x03, 0x00, 0x01, 0x00,              // output terminal
    0x04, 0x41, 0x01, 0x02,                                            // shown as a dump
    0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,              // streaming, alternate 0
    0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,              // alternate 1
    0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,                          // general
    0x0b, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xbb, 0x00,  // format type I, 48 kHz
    0x06, 0x24, 0x05, 0xaa, 0xbb, 0xcc,                                // unknown subtype
    0x0b, 0x05, 0x01, 0x09, 0xc4, 0x00, 0x01, 0x00, 0x00, 0xde, 0xad,  // endpoint with junk
    0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,                          // endpoint general
};

TEST(LsusbText, CheckedInFilesMatchTheModels) {
  for (const auto *list : {&BuiltInModels(), &FixtureModels()}) {
    for (const DeviceModel &m : *list) {
      SCOPED_TRACE(m.name + " (regenerate with tvq7hw_fixtures hardware/fixtures)");
      const std::string bin = ReadFile(kFixtures + "/" + m.name + ".bin");
      EXPECT_EQ(Bytes(bin.begin(), bin.end()), m.descriptors.RawBytes());
      EXPECT_EQ(ReadFile(kFixtures + "/" + m.name + ".lsusb.txt"), FormatLsusbText(m.descriptors));
    }
  }
}

TEST(LsusbText, EveryModelReadsBackToTheSameBytes) {
  for (const auto *list : {&BuiltInModels(), &FixtureModels()}) {
    for (const DeviceModel &m : *list) {
      SCOPED_TRACE(m.name);
      LoadResult text = LoadDescriptorFile(kFixtures + "/" + m.name + ".lsusb.txt");
      LoadResult raw = LoadDescriptorFile(kFixtures + "/" + m.name + ".bin");
      ASSERT_TRUE(text.ok) << text.error.ToString();
      ASSERT_TRUE(raw.ok) << raw.error.ToString();
      EXPECT_EQ(text.descriptors.RawBytes(), raw.descriptors.RawBytes());
      EXPECT_EQ(text.descriptors.RawBytes(), m.descriptors.RawBytes());
      EXPECT_EQ(text.descriptors.strings, m.descriptors.strings);
    }
  }
}

TEST(LsusbText, HandwrittenDumpWithDumpsJunkAndExplanations) {
  LoadResult r = ParseLsusbText(ReadFile(kData + "/handwritten.lsusb.txt"));
  ASSERT_TRUE(r.ok) << r.error.ToString();
  EXPECT_EQ(r.descriptors.RawBytes(), kHandwritten);
  EXPECT_EQ(r.descriptors.strings.at(1), u"Example");
  EXPECT_EQ(r.descriptors.strings.at(2), u"Audio Thing");
}

struct BadText {
  const char *name;
  std::string from, to;
  std::string lineOf;  // the error names the line holding this text
  const char *message;
};

TEST(LsusbText, MalformedTextNamesTheLine) {
  const std::string good = ReadFile(kData + "/handwritten.lsusb.txt");
  const BadText cases[] = {
      {"bLength differs", "bLength                12", "bLength                13", "", "rebuilds to 12 bytes but its bLength is 13"},
      {"total length differs", "wTotalLength       0x0070", "wTotalLength       0x0071", "wTotalLength       0x0071",
       "wTotalLength is 113 but the descriptors shown add up to 112"},
      {"value not a number", "bSourceID               1", "bSourceID             one", "bSourceID             one",
       "cannot be read back"},
      {"field without a size", "bRefresh                0", "Mult                    0", "Mult                    0",
       "cannot be mapped back"},
      {"value too large", "bTerminalID             1", "bTerminalID           300", "bTerminalID           300",
       "does not fit in 1 byte"},
      {"bad version", "bcdADC               1.00", "bcdADC                  1", "bcdADC                  1",
       "not a version number"},
      {"lsusb gave up", "Warning: Junk at end of descriptor (2 bytes):\n          de ad \n",
       "Warning: Descriptor too short\n", "Warning: Descriptor too short", "could not show"},
      {"dump length", "** UNRECOGNIZED:  04 41 01 02", "** UNRECOGNIZED:  05 41 01 02", "** UNRECOGNIZED:  05",
       "bLength is 5"},
      {"unknown descriptor", "    Interface Descriptor:\n      bLength                 9\n      bDescriptorType         4\n      bInterfaceNumber        1\n      bAlternateSetting       0",
       "    Frobnicator Descriptor:\n      bWhat                   1\n    Interface Descriptor:\n      bLength                 9\n      bDescriptorType         4\n      bInterfaceNumber        1\n      bAlternateSetting       0",
       "Frobnicator Descriptor:", "cannot rebuild the bytes of 'Frobnicator Descriptor:'"},
      {"no device", "Device Descriptor:", "Gadget Descriptor:", "", "no 'Device Descriptor:'"},
      {"binary", "iSerial                 0", std::string("iSerial \0               0", 25), "iSerial ", "binary data"},
      {"missing junk bytes", "          de ad \n", "", "Warning: Junk", "junk at the end of the descriptor are missing"},
  };
  for (const BadText &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    LoadResult r = ParseLsusbText(text);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.where, LoadError::Where::Line);
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << r.error.ToString();
    if (!c.lineOf.empty()) {
      const size_t pos = text.find(c.lineOf);
      ASSERT_NE(pos, std::string::npos);
      const size_t line = 1 + std::count(text.begin(), text.begin() + pos, '\n');
      EXPECT_EQ(r.error.position, line) << r.error.ToString();
    }
  }
}

TEST(LsusbText, OnlyTheFirstConfigurationIsUsed) {
  const DeviceModel *m = FindModel("uac2_render_only");
  ASSERT_NE(m, nullptr);
  std::string text = FormatLsusbText(m->descriptors);
  const size_t status = text.find("Device Status:");
  // A second configuration after the first one is ignored.
  text.insert(status, "  Configuration Descriptor:\n    bLength                 9\n    bDescriptorType         2\n");
  LoadResult r = ParseLsusbText(text);
  ASSERT_TRUE(r.ok) << r.error.ToString();
  EXPECT_EQ(r.descriptors.RawBytes(), m->descriptors.RawBytes());
}

}  // namespace
}  // namespace tvq7hw
