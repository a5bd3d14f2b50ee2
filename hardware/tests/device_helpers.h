// Drives an AudioDevice the way the host controller does, without one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tvq7hw/audio_device.h"

namespace tvq7hw::test {

// Records what the device asks of its host and acts on none of it, so a test decides itself when
// to call OnFrame or offer a transfer again.
class FakeHost : public tvq7sim::UsbDeviceHost {
 public:
  virtual ~FakeHost() = default;
  void WakeEndpoint(UCHAR endpointAddress) override { wakes.push_back(endpointAddress); }
  void ConnectionChanged() override { connectionChanges++; }
  ULONGLONG CurrentMicroframe() const override { return microframe; }
  void RequestFrameTick(ULONGLONG frame) override { ticks.push_back(frame); }
  std::vector<UCHAR> wakes;
  std::vector<ULONGLONG> ticks;
  int connectionChanges = 0;
  // Set by the test; nothing advances it. Eight microframes make a frame, so 80 is frame 10.
  ULONGLONG microframe = 0;
};

struct Reply {
  USBD_STATUS status;
  std::vector<uint8_t> data;
};

// The buffer has exactly the requested length, and the OUT data must not be longer than that. The
// reply is cut to the count the device reports.
inline Reply Request(AudioDevice &d, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length, std::vector<uint8_t> out = {}) {
  std::vector<uint8_t> buffer(length);
  std::copy(out.begin(), out.end(), buffer.begin());
  ULONG actual = 0;
  const USBD_STATUS st = d.Control({type, request, value, index, length}, buffer.data(), &actual);
  buffer.resize(actual);
  return {st, buffer};
}

inline std::vector<uint8_t> Le(uint32_t v, size_t n) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// Bytes past the end count as zero, so a short reply gives a smaller number. At most four bytes
// fit.
inline uint32_t FromLe(const std::vector<uint8_t> &b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); i++) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

// Configured, with the given alternates selected.
inline void Configure(AudioDevice &d, std::initializer_list<std::pair<uint8_t, uint8_t>> alternates = {}) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(Request(d, 0x00, 0x09, 1, 0, 0).status, USBD_STATUS_SUCCESS);
  for (auto [iface, alt] : alternates) ASSERT_EQ(Request(d, 0x01, 0x0B, alt, iface, 0).status, USBD_STATUS_SUCCESS);
}

inline const DeviceModel &Model(const char *name) {
  const DeviceModel *m = FindModel(name);
  if (!m) ADD_FAILURE() << "no model " << name;
  return *m;
}

}  // namespace tvq7hw::test
