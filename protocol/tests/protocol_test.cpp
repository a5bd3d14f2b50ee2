// The channel protocol compiled for the kernel and for user mode: the same
// codes, sizes and bytes on both sides.
#include <gtest/gtest.h>

#include "protocol_side.h"

namespace {

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i + 1);
  return out;
}

TEST(ChannelProtocol, CodesAreTheFourteenBufferedFunctionsWithoutFunction5) {
  const std::vector<uint32_t> expected = {0x222000, 0x222004, 0x222008, 0x22200C, 0x222010, 0x222018, 0x22201C,
                                          0x222020, 0x222024, 0x222028, 0x22202C, 0x222030, 0x222034, 0x222038};
  EXPECT_EQ(KernelSideView().codes, expected);
  EXPECT_EQ(UserSideView().codes, expected);
}

TEST(ChannelProtocol, RecordsArePackedLittleEndianOnBothSides) {
  for (const ProtocolView &v : {KernelSideView(), UserSideView()}) {
    EXPECT_EQ(v.rateRangeSize, 8u);
    EXPECT_EQ(v.formatQuerySize, 22u);
    EXPECT_EQ(v.prepareSize, 20u);
    // Each record was filled with counting bytes in field order.
    EXPECT_EQ(v.rateRangeBytes, Counting(8));
    EXPECT_EQ(v.formatQueryBytes, Counting(22));
    EXPECT_EQ(v.prepareBytes, Counting(20));
  }
}

}  // namespace
