// Feature-unit controls: which channel has which control under both audio
// class releases, the requests they send, and the requests they refuse before
// touching the bus.
#include <gtest/gtest.h>

#include <memory>

#include "feature_unit.h"
#include "filter_test_support.h"
#include "tvq7sim/gtest_machine.h"

namespace {

using namespace filtertest;
namespace uac2 = tvq7hw::uac2;

// Id of the audio 2.0 feature unit. It goes into the high byte of wIndex, so requests to this unit
// carry 0x0500 on control interface 0.
constexpr uint8_t kUnit = 5;

// Master: mute read/write, volume read-only; channel 1: volume write-only;
// channel 2: volume read/write.
std::unique_ptr<ModelOnBus> Uac2Unit() {
  // Each control takes two bits, where 1 means readable, 2 writable and 3 both. The master word is
  // 3 | 1 << 2 = 0x07, channel 1 is 2 << 2 = 0x08 and channel 2 is 3 << 2 = 0x0C. The tests below
  // depend on these exact rights, so a change here moves the expected values in ControlPresence
  // and RefusedBeforeTheBus.
  return std::make_unique<ModelOnBus>(
      Uac2Device({uac2::InputTerminal(1, kUsbStreaming, 0, kClock, 2, 0x03),
                  uac2::FeatureUnit(kUnit, 1, {Uac2Control(0, 3) | Uac2Control(1, 1), Uac2Control(1, 2),
                                               Uac2Control(1, 3)}),
                  uac2::OutputTerminal(3, kSpeaker, 0, kUnit, kClock)},
                 1, 0),
      Uac2Profile());
}

class FeatureUnitTest : public tvq7sim::MachineTest {};

TEST_F(FeatureUnitTest, ControlPresence) {
  // Access counts only in the audio 2.0 rows: the master volume holds bits 01, so a read is
  // present and a write is not. Audio 1.0 bitmaps have one bit per control and no rights, which is
  // why a write of the master volume is expected there without further proof.
  struct Row {
    const char *device;
    ULONG channel, control, access;
    bool present;
  } rows[] = {
      // audio 2.0: the access bits must all be set in the channel's pair
      {"uac2", 0, USBAUDIO_FU_MUTE, USBAUDIO_ACCESS_READ_WRITE, true},
      {"uac2", 0, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_READ, true},
      {"uac2", 0, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_WRITE, false},
      {"uac2", 1, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_READ, false},
      {"uac2", 1, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_WRITE, true},
      {"uac2", 2, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_READ_WRITE, true},
      {"uac2", 2, USBAUDIO_FU_MUTE, USBAUDIO_ACCESS_READ, false},
      {"uac2", 3, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_READ, false},  // beyond the channels
      {"uac2", 0, 16, USBAUDIO_ACCESS_READ, false},                   // beyond the control pairs
      // audio 1.0 (uac1 fixture: master mute+volume, channels volume): access ignored
      {"uac1", 0, USBAUDIO_FU_MUTE, USBAUDIO_ACCESS_READ_WRITE, true},
      {"uac1", 0, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_WRITE, true},
      {"uac1", 1, USBAUDIO_FU_MUTE, USBAUDIO_ACCESS_READ, false},
      {"uac1", 2, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_READ_WRITE, true},
      {"uac1", 3, USBAUDIO_FU_VOLUME, USBAUDIO_ACCESS_READ, false},
  };
  std::unique_ptr<ModelOnBus> v2 = Uac2Unit();
  ModelOnBus v1(*tvq7hw::FindModel("uac1"));
  ASSERT_EQ(v2->status(), STATUS_SUCCESS);
  ASSERT_EQ(v1.status(), STATUS_SUCCESS);
  CUSBAudioFeatureUnit *unit2 = FeatureUnit(v2->model(), kUnit);
  // The feature unit of the uac1 fixture has id 2, not kUnit.
  CUSBAudioFeatureUnit *unit1 = FeatureUnit(v1.model(), 2);
  ASSERT_TRUE(unit2 && unit1);
  // The count includes the master as channel 0, so two logical channels give 3 and the highest
  // valid channel number is 2.
  EXPECT_EQ(unit2->GetNumChannels(), 3u);
  EXPECT_EQ(unit1->GetNumChannels(), 3u);
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.device << " channel " << r.channel << " control " << r.control
                                    << " access " << r.access);
    // The fourth character of the device name is the release digit: "uac2"[3] is '2' and picks the
    // audio 2.0 unit, anything else picks the 1.0 one.
    CUSBAudioFeatureUnit *unit = r.device[3] == '2' ? unit2 : unit1;
    EXPECT_EQ(unit->IsControlPresent(r.channel, r.control, r.access) != FALSE, r.present);
  }
  EXPECT_TRUE(unit2->AnyChannelHasControl(USBAUDIO_FU_VOLUME));
  EXPECT_FALSE(unit2->AnyChannelHasControl(USBAUDIO_FU_BASS));
  // Both flags set asks for a volume that can be read and written. Channel 2 has bits 11 and
  // passes; channel 1 has only the write bit and fails.
  EXPECT_TRUE(unit2->HasVolume(2, TRUE, TRUE));
  EXPECT_FALSE(unit2->HasVolume(1, TRUE, TRUE));
}

// Audio 1.0 bitmaps of other widths, on the uac1 fixture's unit (10 bytes:
// bControlSize at byte 5, bitmaps from byte 6: 03 02 02, then iFeature 0).
TEST_F(FeatureUnitTest, ClassOneControlSizes) {
  // The unit keeps its 10 bytes, of which 7 are not bitmaps, so 3 bitmap bytes are shared out by
  // bControlSize. Size 1 gives 3 channels, size 2 gives 3 / 2 = 1 with a byte left over, and size
  // 0 must give 0 channels rather than a division by zero. With size 2 the master map is 03 02, or
  // 0x0203 little-endian: bits 0, 1 and 9.
  struct Row {
    uint8_t controlSize;
    ULONG channels;
    ULONG channel, control;
    bool present;
  } rows[] = {
      {0, 0, 0, USBAUDIO_FU_MUTE, false},       // no bitmaps at all
      {0, 0, 0, USBAUDIO_FU_VOLUME, false},
      {2, 1, 0, USBAUDIO_FU_MUTE, true},        // first byte 03
      {2, 1, 0, USBAUDIO_FU_LOUDNESS, true},    // second byte 02: control 9
      {2, 1, 0, USBAUDIO_FU_BASS, false},
      {2, 1, 1, USBAUDIO_FU_VOLUME, false},     // the channel bound
      {1, 3, 2, USBAUDIO_FU_VOLUME, true},      // as built
      {1, 3, 3, USBAUDIO_FU_VOLUME, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "bControlSize " << int(r.controlSize) << " channel " << r.channel
                                    << " control " << r.control);
    // A fresh copy for each row, because the descriptor bytes are patched below and must not carry
    // over into the next row.
    tvq7hw::DeviceModel m = *tvq7hw::FindModel("uac1");
    tvq7hw::Bytes &config = m.descriptors.configuration;
    // Zero serves as "not found": offset 0 holds the configuration descriptor itself, so no unit
    // can start there.
    size_t unit = 0;
    // Steps from descriptor to descriptor by bLength. The test for at least 2 ends the walk on a
    // zero length, which would otherwise loop forever, and p + 2 < size keeps the subtype read
    // inside the buffer. 0x24 with subtype 0x06 is a class-specific feature unit.
    for (size_t p = 0; p + 2 < config.size() && config[p] >= 2; p += config[p])
      if (config[p + 1] == 0x24 && config[p + 2] == 0x06) unit = p;
    ASSERT_NE(unit, 0u);
    ASSERT_EQ(config[unit], 10);
    // Patched before the model is plugged, since the driver reads the descriptors while ModelOnBus
    // is constructed.
    config[unit + 5] = r.controlSize;
    ModelOnBus v1(m);
    ASSERT_EQ(v1.status(), STATUS_SUCCESS);
    CUSBAudioFeatureUnit *fu = FeatureUnit(v1.model(), 2);
    ASSERT_NE(fu, nullptr);
    EXPECT_EQ(fu->GetNumChannels(), r.channels);
    EXPECT_EQ(fu->IsControlPresent(r.channel, r.control, USBAUDIO_ACCESS_READ) != FALSE, r.present);
  }
}

TEST_F(FeatureUnitTest, RefusedBeforeTheBus) {
  std::unique_ptr<ModelOnBus> v2 = Uac2Unit();
  ModelOnBus v1(*tvq7hw::FindModel("uac1"));
  ASSERT_EQ(v2->status(), STATUS_SUCCESS);
  ASSERT_EQ(v1.status(), STATUS_SUCCESS);
  // Each row breaks one rule: a length that does not fit the control, a request the control or the
  // audio class release does not have, a missing control, a missing access right, or a channel
  // past the last one. The other values of a row stay valid, so that the refusal can be put down
  // to that one rule.
  struct Row {
    const char *what;
    bool uac2;
    ULONG channel, control;
    BOOLEAN get;
    UCHAR request;
    USHORT length;
  } rows[] = {
      {"mute with length 2", true, 0, USBAUDIO_FU_MUTE, TRUE, USBAUDIO_REQUEST_CUR, 2},
      {"mute RANGE", true, 0, USBAUDIO_FU_MUTE, TRUE, USBAUDIO_REQUEST_RANGE, 1},
      {"volume CUR with length 1", true, 2, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_CUR, 1},
      {"volume RANGE with length 2", true, 2, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_RANGE, 2},
      {"volume MAX under audio 2.0", true, 2, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_MAX, 2},
      {"volume RANGE under audio 1.0", false, 0, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_RANGE, 8},
      {"bass", true, 0, USBAUDIO_FU_BASS, TRUE, USBAUDIO_REQUEST_CUR, 1},
      {"read of a write-only volume", true, 1, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_CUR, 2},
      {"write of a read-only volume", true, 0, USBAUDIO_FU_VOLUME, FALSE, USBAUDIO_REQUEST_CUR, 2},
      {"mute of a channel without it", false, 1, USBAUDIO_FU_MUTE, TRUE, USBAUDIO_REQUEST_CUR, 1},
      {"channel beyond the unit", true, 3, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_CUR, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ModelOnBus &bus = r.uac2 ? *v2 : v1;
    CUSBAudioFeatureUnit *unit = FeatureUnit(bus.model(), r.uac2 ? kUnit : 2);
    // Taken anew for each row, as plugging and configuring have already put requests in the log.
    // An unchanged size afterwards proves that the refusal came without a transfer.
    const size_t sent = bus.device().ControlLog().size();
    // Eight bytes cover the longest length in the table, the audio 1.0 RANGE row.
    UCHAR buffer[8] = {};
    EXPECT_EQ(unit->FeatureRequest(r.channel, r.control, r.get, r.request, buffer, r.length), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bus.device().ControlLog().size(), sent);
  }
}

// The class requests as the device sees them: wValue = selector << 8 |
// channel, wIndex = unit << 8 | control interface.
TEST_F(FeatureUnitTest, RequestsOnTheWire) {
  std::unique_ptr<ModelOnBus> v2 = Uac2Unit();
  ModelOnBus v1(*tvq7hw::FindModel("uac1"));
  ASSERT_EQ(v2->status(), STATUS_SUCCESS);
  ASSERT_EQ(v1.status(), STATUS_SUCCESS);
  // Returns the requests logged after the mark, leaving out those of enumeration and
  // configuration. The log must not have shrunk since the mark was taken.
  auto sentSince = [](ModelOnBus &bus, size_t from) {
    std::vector<tvq7sim::UsbSetup> log = bus.device().ControlLog();
    return std::vector<tvq7sim::UsbSetup>(log.begin() + from, log.end());
  };
  auto same = [](const tvq7sim::UsbSetup &s, UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
    return s.bmRequestType == type && s.bRequest == request && s.wValue == value && s.wIndex == index &&
           s.wLength == length;
  };

  CUSBAudioFeatureUnit *unit = FeatureUnit(v2->model(), kUnit);
  size_t mark = v2->device().ControlLog().size();
  SHORT minimum, maximum;
  USHORT resolution;
  // One RANGE request brings everything: a 2-byte count and one subrange of three 2-byte values, 8
  // bytes in all.
  ASSERT_EQ(unit->GetVolumeRange(2, &minimum, &maximum, &resolution), STATUS_SUCCESS);
  // Volumes are in steps of 1/256 dB, so this is -127 dB, and the resolution of 128 is half a dB.
  EXPECT_EQ(minimum, -127 * 256);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(resolution, 128);
  ASSERT_EQ(unit->SetMute(0, 1), STATUS_SUCCESS);
  ASSERT_EQ(unit->SetVolume(2, -0x0600), STATUS_SUCCESS);
  std::vector<tvq7sim::UsbSetup> sent = sentSince(*v2, mark);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(same(sent[0], 0xA1, 0x02, 0x0202, kUnit << 8, 8));  // volume RANGE, channel 2
  EXPECT_TRUE(same(sent[1], 0x21, 0x01, 0x0100, kUnit << 8, 1));  // mute CUR, master
  EXPECT_TRUE(same(sent[2], 0x21, 0x01, 0x0202, kUnit << 8, 2));  // volume CUR, channel 2
  EXPECT_TRUE(v2->device().Mute(kUnit, 0));
  EXPECT_EQ(v2->device().Volume(kUnit, 2), -0x0600);
  // Both start at values other than the expected ones, so a read that reports success without
  // storing anything is caught.
  UCHAR mute = 0;
  SHORT volume = 0;
  EXPECT_EQ(unit->GetMute(0, &mute), STATUS_SUCCESS);
  EXPECT_EQ(mute, 1);
  EXPECT_EQ(unit->GetVolume(2, &volume), STATUS_SUCCESS);
  EXPECT_EQ(volume, -0x0600);

  // Audio 1.0: the range is three requests, GET_MIN, GET_MAX, GET_RES.
  CUSBAudioFeatureUnit *unit1 = FeatureUnit(v1.model(), 2);
  mark = v1.device().ControlLog().size();
  ASSERT_EQ(unit1->GetVolumeRange(1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
  sent = sentSince(v1, mark);
  ASSERT_EQ(sent.size(), 3u);
  // wValue 0x0201 is the volume selector 2 with channel 1. Each of the three answers is a single
  // 2-byte value, unlike the 8-byte RANGE block.
  EXPECT_TRUE(same(sent[0], 0xA1, 0x82, 0x0201, 2 << 8, 2));
  EXPECT_TRUE(same(sent[1], 0xA1, 0x83, 0x0201, 2 << 8, 2));
  EXPECT_TRUE(same(sent[2], 0xA1, 0x84, 0x0201, 2 << 8, 2));
}

// A failing request is returned as it comes; a failing range read stops at
// the first of the three requests.
TEST_F(FeatureUnitTest, DeviceFailuresAreReturned) {
  ModelOnBus v1(*tvq7hw::FindModel("uac1"));
  ASSERT_EQ(v1.status(), STATUS_SUCCESS);
  CUSBAudioFeatureUnit *unit = FeatureUnit(v1.model(), 2);
  // One failure is armed before each read, so every check meets exactly one stalled request and
  // the closing GetMute finds the device working.
  v1.device().FailNextTransfers(0, 1, USBD_STATUS_STALL_PID);
  const size_t mark = v1.device().ControlLog().size();
  // 7 marks the outputs as untouched; the checks after the failure look for it.
  SHORT minimum = 7, maximum = 7;
  USHORT resolution = 7;
  EXPECT_EQ(unit->GetVolumeRange(0, &minimum, &maximum, &resolution), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(v1.device().ControlLog().size(), mark + 1);
  EXPECT_EQ(minimum, 7);

  // A failed read leaves the caller's value as it was.
  UCHAR mute = 7;
  v1.device().FailNextTransfers(0, 1, USBD_STATUS_STALL_PID);
  EXPECT_EQ(unit->GetMute(0, &mute), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mute, 7);
  SHORT volume = 7;
  v1.device().FailNextTransfers(0, 1, USBD_STATUS_STALL_PID);
  EXPECT_EQ(unit->GetVolume(0, &volume), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(volume, 7);
  // And then the device answers again.
  EXPECT_EQ(unit->GetMute(0, &mute), STATUS_SUCCESS);
  // Only shows that the marker was overwritten; the mute state itself is not the point here.
  EXPECT_NE(mute, 7);
}

}  // namespace
