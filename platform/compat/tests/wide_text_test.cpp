// Wide text on the Linux build: the compile-time checks shared with the
// Windows build, and the bytes a wide string puts in memory (what reaches the
// registry and the device), which must be little-endian UTF-16.
#include "wide_text_checks.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

struct Utf16Case {
  const char *label;
  UNICODE_STRING string;
  std::vector<unsigned char> bytes;  // without the terminator
};

// RTL_CONSTANT_STRING at namespace scope, as driver code writes it.
const UNICODE_STRING kSampleRate = RTL_CONSTANT_STRING(WIDE("SampleRate"));
const UNICODE_STRING kKey = RTL_CONSTANT_STRING(WIDE("Q7 Driver"));
const UNICODE_STRING kUmlautEuro = RTL_CONSTANT_STRING(WIDE("\u00e4\u20ac"));
const UNICODE_STRING kClef = RTL_CONSTANT_STRING(WIDE("\U0001D11E"));
const UNICODE_STRING kEmpty = RTL_CONSTANT_STRING(WIDE(""));

class WideBytesTest : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(WideBytesTest, LittleEndianUtf16WithTerminator) {
  const Utf16Case &c = GetParam();
  ASSERT_EQ(c.string.Length, c.bytes.size());
  EXPECT_EQ(c.string.MaximumLength, c.bytes.size() + sizeof(WCHAR));
  std::vector<unsigned char> have(c.bytes.size());
  if (!have.empty()) memcpy(have.data(), c.string.Buffer, have.size());
  EXPECT_EQ(have, c.bytes);
  EXPECT_EQ(c.string.Buffer[c.string.Length / sizeof(WCHAR)], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WideBytesTest,
    ::testing::Values(
        Utf16Case{"ascii", kSampleRate,
                  {'S', 0, 'a', 0, 'm', 0, 'p', 0, 'l', 0, 'e', 0, 'R', 0, 'a', 0, 't', 0, 'e', 0}},
        Utf16Case{"space", kKey, {'Q', 0, '7', 0, ' ', 0, 'D', 0, 'r', 0, 'i', 0, 'v', 0, 'e', 0, 'r', 0}},
        Utf16Case{"bmp", kUmlautEuro, {0xE4, 0x00, 0xAC, 0x20}},
        Utf16Case{"surrogate_pair", kClef, {0x34, 0xD8, 0x1E, 0xDD}},
        Utf16Case{"empty", kEmpty, {}}),
    [](const ::testing::TestParamInfo<Utf16Case> &info) { return std::string(info.param.label); });

TEST(WideText, ConstantStringPointsAtTheLiteralItself) {
  static const WCHAR kText[] = WIDE("wave_");
  const UNICODE_STRING s = RTL_CONSTANT_STRING(kText);
  EXPECT_EQ(s.Buffer, kText);
  EXPECT_EQ(s.Length, 10);
  EXPECT_EQ(s.MaximumLength, 12);
}

}  // namespace
