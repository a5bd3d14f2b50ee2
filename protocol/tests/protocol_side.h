// What one side (kernel or user mode) sees of the channel protocol, in plain
// types, so a test can compare the two compilations.
#pragma once

#include <cstdint>
#include <vector>

struct ProtocolView {
  std::vector<uint32_t> codes;  // the 14 control codes in function order
  size_t rateRangeSize, formatQuerySize, prepareSize;
  // Records filled field by field from the given values, as bytes.
  std::vector<uint8_t> prepareBytes, formatQueryBytes, rateRangeBytes;
};

ProtocolView KernelSideView();
ProtocolView UserSideView();
