// The volume cache against the simulated device, in virtual time: the two
// cache forms, levels reaching the device only from the worker, the retry
// limit when the device refuses writes, and detach while a write is pending.
#include <gtest/gtest.h>

#include <memory>

#include "feature_unit.h"
#include "filter.h"
#include "filter_test_support.h"
#include "tvq7sim/gtest_machine.h"
#include "volume_cache.h"

namespace {

using namespace filtertest;
namespace uac2 = tvq7hw::uac2;
using tvq7sim::kMillisecond;

constexpr uint8_t kUnit = 5;
constexpr uint32_t kRw = 3, kReadOnly = 1;

// Render path through one feature unit whose volume bits are given per
// channel, master first.
std::unique_ptr<ModelOnBus> Device(uint32_t master, uint32_t left, uint32_t right) {
  return std::make_unique<ModelOnBus>(
      Uac2Device({uac2::InputTerminal(1, kUsbStreaming, 0, kClock, 2, 0x03),
                  uac2::FeatureUnit(kUnit, 1,
                                    {Uac2Control(0, 3) | Uac2Control(1, master), Uac2Control(1, left),
                                     Uac2Control(1, right)}),
                  uac2::OutputTerminal(3, kSpeaker, 0, kUnit, kClock)},
                 1, 0),
      Uac2Profile());
}

// Volume writes (SET CUR of the volume control) the device has seen.
size_t VolumeWrites(ModelOnBus &bus) {
  size_t n = 0;
  for (const tvq7sim::UsbSetup &s : bus.device().ControlLog())
    if (s.bmRequestType == 0x21 && s.bRequest == 0x01 && (s.wValue >> 8) == 0x02) ++n;
  return n;
}

class VolumeCacheTest : public tvq7sim::MachineTest {
 protected:
  // Builds the filter of the device and attaches a cache to it.
  void Attach(ModelOnBus &bus, NTSTATUS expected = STATUS_SUCCESS) {
    ASSERT_EQ(bus.status(), STATUS_SUCCESS);
    ASSERT_EQ(bus.model().BuildFilter(&filter_), STATUS_SUCCESS);
    cache_ = std::unique_ptr<CUSBAudioVolumeCache>(new (NonPagedPoolNx, 'ABSU') CUSBAudioVolumeCache());
    ASSERT_TRUE(cache_);
    ASSERT_EQ(cache_->AttachVolumeNode(&filter_), expected);
    node_ = cache_->GetVolumeNodeId();
  }
  void TearDown() override {
    cache_.reset();
    CUSBAudioCL::FreeFilter(&filter_);
  }

  PCFILTER_DESCRIPTOR filter_ = {};
  std::unique_ptr<CUSBAudioVolumeCache> cache_;
  ULONG node_ = 0;
};

TEST_F(VolumeCacheTest, MasterOnlyAndPerChannelForms) {
  struct Row {
    const char *name;
    uint32_t master, left, right;
    bool masterOnly;
    ULONG channels;
  } rows[] = {
      {"master 11, channels 01: master only", kRw, kReadOnly, kReadOnly, true, 1},
      {"master 11, channels 11: per channel wins", kRw, kRw, kRw, false, 2},
      {"master 01, channels 11: per channel", kReadOnly, kRw, kRw, false, 2},
      {"master 11, one channel 01: master only", kRw, kRw, kReadOnly, true, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<ModelOnBus> bus = Device(r.master, r.left, r.right);
    // Device levels before the attach: silence on the first cached channel.
    CUSBAudioFeatureUnit *unit = FeatureUnit(bus->model(), kUnit);
    ASSERT_EQ(unit->SetVolume(r.masterOnly ? 0 : 1, (SHORT)0x8000), STATUS_SUCCESS);
    if (!r.masterOnly) {
      ASSERT_EQ(unit->SetVolume(2, -0x0600), STATUS_SUCCESS);
    }
    Attach(*bus);

    // The volume node of the description, its channels and ranges.
    PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(&filter_, node_);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(IsEqualGUID(*node->Node.Type, KSNODETYPE_VOLUME));
    BOOLEAN masterOnly = 2;
    ULONG channels = 0;
    EXPECT_EQ(cache_->IsMasterOnly(node_, &masterOnly), STATUS_SUCCESS);
    EXPECT_EQ(masterOnly != FALSE, r.masterOnly);
    EXPECT_EQ(cache_->GetChannelCount(node_, &channels), STATUS_SUCCESS);
    EXPECT_EQ(channels, r.channels);
    LONG minimum, maximum, step, level;
    for (ULONG c = 0; c < channels; ++c) {
      EXPECT_EQ(cache_->GetLevelRange(node_, c, &minimum, &maximum, &step), STATUS_SUCCESS);
      EXPECT_EQ(minimum, -127 * 65536);
      EXPECT_EQ(maximum, 0);
      EXPECT_EQ(step, 128 * 256);
    }
    // 0x8000 on the device reads back as silence; -6 dB as -6 dB.
    EXPECT_EQ(cache_->GetLevel(node_, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ((ULONG)level, 0x80000000u);
    if (!r.masterOnly) {
      EXPECT_EQ(cache_->GetLevel(node_, 1, &level), STATUS_SUCCESS);
      EXPECT_EQ((ULONG)level, 0xFFFA0000u);
    }
    TearDown();
  }
}

TEST_F(VolumeCacheTest, LevelsReachTheDeviceOnlyFromTheWorker) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  Attach(*bus);
  const LONGLONG before = machine().Now();
  const size_t writes = VolumeWrites(*bus);
  ASSERT_EQ(cache_->SetLevel(node_, 0, (LONG)0xFFFA0000), STATUS_SUCCESS);  // -6 dB
  // SetLevel neither waited nor wrote; the cache answers at once.
  EXPECT_EQ(machine().Now(), before);
  LONG level = 0;
  EXPECT_EQ(cache_->GetLevel(node_, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ((ULONG)level, 0xFFFA0000u);
  EXPECT_EQ(bus->device().Volume(kUnit, 1), 0);

  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(bus->device().Volume(kUnit, 1), (int16_t)0xFA00);
  EXPECT_EQ(bus->device().Volume(kUnit, 2), 0);
  EXPECT_EQ(VolumeWrites(*bus), writes + 1);

  // Every channel at once; -1/512 dB truncates to 0 on the wire.
  ASSERT_EQ(cache_->SetLevel(node_, -1, (LONG)0xFFFFFF80), STATUS_SUCCESS);
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(bus->device().Volume(kUnit, 1), 0);
  EXPECT_EQ(bus->device().Volume(kUnit, 2), 0);
  EXPECT_EQ(VolumeWrites(*bus), writes + 3);

  // The cached value again changes nothing and wakes nobody.
  ASSERT_EQ(cache_->SetLevel(node_, -1, (LONG)0xFFFFFF80), STATUS_SUCCESS);
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(VolumeWrites(*bus), writes + 3);

  // Silence travels as 0x8000.
  ASSERT_EQ(cache_->SetLevel(node_, 1, (LONG)0x80000000), STATUS_SUCCESS);
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(bus->device().Volume(kUnit, 2), (int16_t)0x8000);
}

TEST(VolumeUnits, Conversions) {
  struct Row {
    LONG level;
    SHORT device;
  } toDevice[] = {
      {(LONG)0xFFFA0000, (SHORT)0xFA00},  // -6 dB
      {(LONG)0xFFFFFF80, 0},              // -1/512 dB truncates toward zero
      {0x00000080, 0},                    // +1/512 dB
      {(LONG)0xFFFFFF00, -1},             // -1/256 dB
      {(LONG)0x80000000, (SHORT)0x8000},  // silence
      {0x7FFFFFFF, 0x7FFF},               // beyond the device's reach: saturates
      {(LONG)0x80000001, -0x7FFF},
  };
  for (const Row &r : toDevice) EXPECT_EQ(UsbAudioLevelToDevice(r.level), r.device) << r.level;
  EXPECT_EQ((ULONG)UsbAudioDeviceToLevel((SHORT)0x8000), 0x80000000u);
  EXPECT_EQ(UsbAudioDeviceToLevel((SHORT)0xFA00), (LONG)0xFFFA0000);
  EXPECT_EQ(UsbAudioDeviceToLevel(0x7FFF), 0x7FFF * 256);
  EXPECT_EQ(UsbAudioDeviceToStep(0xFFFF), 0xFFFF * 256);
}

// A device that refuses every write: ten passes in a row, then the worker
// ends; levels stay cached until the cache is attached again.
TEST_F(VolumeCacheTest, TenPassesWhenTheDeviceRefusesWrites) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  Attach(*bus);
  const size_t writes = VolumeWrites(*bus);
  bus->device().FailNextTransfers(0, 1000, USBD_STATUS_STALL_PID);
  ASSERT_EQ(cache_->SetLevel(node_, -1, -3 * 65536), STATUS_SUCCESS);
  machine().RunFor(200 * kMillisecond);
  EXPECT_EQ(VolumeWrites(*bus), writes + USBAUDIO_VOLUME_WRITE_PASSES);

  ASSERT_EQ(cache_->SetLevel(node_, 0, -4 * 65536), STATUS_SUCCESS);
  machine().RunFor(200 * kMillisecond);
  EXPECT_EQ(VolumeWrites(*bus), writes + USBAUDIO_VOLUME_WRITE_PASSES);
  LONG level = 0;
  EXPECT_EQ(cache_->GetLevel(node_, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -4 * 65536);

  // The device takes writes again; a new attach reads its levels back.
  bus->device().FailNextTransfers(0, 0, USBD_STATUS_SUCCESS);
  ASSERT_EQ(cache_->AttachVolumeNode(&filter_), STATUS_SUCCESS);
  EXPECT_EQ(cache_->GetLevel(node_, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, 0);
  ASSERT_EQ(cache_->SetLevel(node_, 1, -5 * 65536), STATUS_SUCCESS);
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(bus->device().Volume(kUnit, 2), -5 * 256);
}

// Detach with a write in flight: it waits for the request to complete, and
// the worker is gone afterwards.
TEST_F(VolumeCacheTest, DetachWhileAWriteIsPending) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  Attach(*bus);
  ASSERT_EQ(cache_->SetLevel(node_, 0, -2 * 65536), STATUS_SUCCESS);
  // Long enough for the worker to send the request, which the bus serves at
  // the next frame start.
  machine().RunFor(1);
  EXPECT_EQ(bus->device().Volume(kUnit, 1), 0);
  const size_t threads = machine().LiveThreadCount();
  const LONGLONG before = machine().Now();
  cache_->DetachVolumeNode();
  EXPECT_GT(machine().Now(), before);
  EXPECT_EQ(bus->device().Volume(kUnit, 1), -2 * 256);
  EXPECT_EQ(machine().LiveThreadCount(), threads - 1);
  EXPECT_EQ(cache_->GetVolumeNodeId(), (ULONG)-1);
  ULONG channels;
  EXPECT_EQ(cache_->GetChannelCount(node_, &channels), STATUS_INVALID_DEVICE_REQUEST);
}

// Detach while the worker retries against a device that refuses writes: the
// retries stop at once.
TEST_F(VolumeCacheTest, DetachDuringRetries) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  Attach(*bus);
  const size_t writes = VolumeWrites(*bus);
  bus->device().FailNextTransfers(0, 1000, USBD_STATUS_STALL_PID);
  ASSERT_EQ(cache_->SetLevel(node_, 0, -2 * 65536), STATUS_SUCCESS);
  machine().RunFor(3 * kMillisecond);
  const size_t tried = VolumeWrites(*bus) - writes;
  EXPECT_GT(tried, 0u);
  EXPECT_LT(tried, (size_t)USBAUDIO_VOLUME_WRITE_PASSES);
  const LONGLONG before = machine().Now();
  cache_->DetachVolumeNode();
  EXPECT_LE(machine().Now() - before, 2 * kMillisecond);
  EXPECT_LE(VolumeWrites(*bus) - writes, tried + 1);
}

TEST_F(VolumeCacheTest, RequestChecks) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  Attach(*bus);
  LONG a, b, c;
  ULONG count;
  BOOLEAN masterOnly;
  struct Row {
    const char *what;
    NTSTATUS status, expected;
  } rows[] = {
      {"another node", cache_->GetLevel(node_ + 1, 0, &a), STATUS_INVALID_DEVICE_REQUEST},
      {"no output", cache_->GetLevel(node_, 0, nullptr), STATUS_INVALID_PARAMETER},
      {"no range output", cache_->GetLevelRange(node_, 0, &a, nullptr, &c), STATUS_INVALID_PARAMETER},
      {"no count output", cache_->GetChannelCount(node_, nullptr), STATUS_INVALID_PARAMETER},
      {"channel -1 read", cache_->GetLevel(node_, -1, &a), STATUS_INVALID_PARAMETER},
      {"channel -2 set", cache_->SetLevel(node_, -2, 0), STATUS_INVALID_PARAMETER},
      {"channel at the count", cache_->GetLevelRange(node_, 2, &a, &b, &c), STATUS_INVALID_DEVICE_REQUEST},
      {"set at the count", cache_->SetLevel(node_, 2, 0), STATUS_INVALID_DEVICE_REQUEST},
      {"set on another node", cache_->SetLevel(node_ + 1, 0, 0), STATUS_INVALID_DEVICE_REQUEST},
      {"master-only query", cache_->IsMasterOnly(node_, &masterOnly), STATUS_SUCCESS},
      {"count", cache_->GetChannelCount(node_, &count), STATUS_SUCCESS},
  };
  for (const Row &r : rows) EXPECT_EQ(r.status, r.expected) << r.what;
}

// No volume node: the attach succeeds with an empty cache that refuses
// every request.
TEST_F(VolumeCacheTest, FilterWithoutVolumeNode) {
  ModelOnBus bus(*tvq7hw::FindModel("0A12"));
  Attach(bus);
  EXPECT_EQ(node_, (ULONG)-1);
  LONG level;
  ULONG count;
  EXPECT_EQ(cache_->GetLevel(node_, 0, &level), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(cache_->GetChannelCount(node_, &count), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(cache_->SetLevel(node_, -1, 0), STATUS_INVALID_DEVICE_REQUEST);
}

// A volume node whose volume is read-only everywhere: nothing to cache.
TEST_F(VolumeCacheTest, ReadOnlyVolumeLeavesTheCacheEmpty) {
  std::unique_ptr<ModelOnBus> bus = Device(kReadOnly, kReadOnly, kReadOnly);
  Attach(*bus);
  ULONG count;
  EXPECT_EQ(cache_->GetChannelCount(node_, &count), STATUS_INVALID_DEVICE_REQUEST);
}

// The device refuses the range read: the attach fails, nothing stays.
TEST_F(VolumeCacheTest, FillFailure) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  ASSERT_EQ(bus->status(), STATUS_SUCCESS);
  ASSERT_EQ(bus->model().BuildFilter(&filter_), STATUS_SUCCESS);
  cache_ = std::unique_ptr<CUSBAudioVolumeCache>(new (NonPagedPoolNx, 'ABSU') CUSBAudioVolumeCache());
  bus->device().FailNextTransfers(0, 1, USBD_STATUS_STALL_PID);
  const size_t threads = machine().LiveThreadCount();
  EXPECT_EQ(cache_->AttachVolumeNode(&filter_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(cache_->GetVolumeNodeId(), (ULONG)-1);
  EXPECT_EQ(machine().LiveThreadCount(), threads);
  // The next attach works.
  EXPECT_EQ(cache_->AttachVolumeNode(&filter_), STATUS_SUCCESS);
  EXPECT_NE(cache_->GetVolumeNodeId(), (ULONG)-1);
}

}  // namespace

namespace {

// Failed passes are counted in a row: a success starts the count again, so
// two bursts of refusals each shorter than the limit both end in the write.
TEST_F(VolumeCacheTest, FailureCountStartsAgainAfterASuccess) {
  std::unique_ptr<ModelOnBus> bus = Device(kRw, kRw, kRw);
  Attach(*bus);
  const ULONG burst = USBAUDIO_VOLUME_WRITE_PASSES - 1;
  bus->device().FailNextTransfers(0, burst, USBD_STATUS_STALL_PID);
  ASSERT_EQ(cache_->SetLevel(node_, 0, -2 * 65536), STATUS_SUCCESS);
  machine().RunFor(200 * kMillisecond);
  ASSERT_EQ(bus->device().Volume(kUnit, 1), -2 * 256);
  bus->device().FailNextTransfers(0, burst, USBD_STATUS_STALL_PID);
  ASSERT_EQ(cache_->SetLevel(node_, 0, -3 * 65536), STATUS_SUCCESS);
  machine().RunFor(200 * kMillisecond);
  EXPECT_EQ(bus->device().Volume(kUnit, 1), -3 * 256);
}

// Two feature units with volume in the render path: the cache serves the
// first volume node of the description.
TEST_F(VolumeCacheTest, FirstVolumeNodeIsKept) {
  constexpr uint8_t kSecond = 6;
  const uint32_t volume = Uac2Control(1, kRw);
  ModelOnBus bus(Uac2Device({uac2::InputTerminal(1, kUsbStreaming, 0, kClock, 2, 0x03),
                             uac2::FeatureUnit(kUnit, 1, {volume, 0, 0}),
                             uac2::FeatureUnit(kSecond, kUnit, {volume, 0, 0}),
                             uac2::OutputTerminal(3, kSpeaker, 0, kSecond, kClock)},
                            1, 0),
                 Uac2Profile());
  Attach(bus);
  ULONG first = (ULONG)-1, volumeNodes = 0;
  for (ULONG id = 0; id < filter_.NodeCount; ++id) {
    PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(&filter_, id);
    if (!node->Node.Type || !IsEqualGUID(*node->Node.Type, KSNODETYPE_VOLUME)) continue;
    if (first == (ULONG)-1) first = id;
    ++volumeNodes;
  }
  ASSERT_EQ(volumeNodes, 2u);
  EXPECT_EQ(node_, first);
  ASSERT_EQ(cache_->SetLevel(node_, 0, -2 * 65536), STATUS_SUCCESS);
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(bus.device().Volume(kUnit, 0), -2 * 256);
  EXPECT_EQ(bus.device().Volume(kSecond, 0), 0);
}

}  // namespace
