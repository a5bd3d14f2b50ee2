/*
 * Sends control requests and transfers straight to the simulated audio device and compares its
 * answers with what its descriptors promise. Most tests build a device from a named model,
 * configure it, and then check both the reply on the wire and the state seen through the
 * accessors. Requests the device does not support must stall and leave earlier settings alone. The
 * last tests attach a recording host as well, to watch wakes, frame ticks and connection changes.
 */
#include <gtest/gtest.h>

#include "device_helpers.h"

namespace tvq7hw {
namespace {

using namespace test;
constexpr USBD_STATUS kOk = USBD_STATUS_SUCCESS, kStall = USBD_STATUS_STALL_PID;

// Builds wIndex for a class request to an entity: the ID goes in the high byte and the control
// interface in the low one. Entity(42) is 0x2A00.
uint16_t Entity(uint8_t id, uint8_t controlInterface = 0) { return uint16_t(id << 8 | controlInterface); }
// Builds wValue for a class request: selector high, channel low, with channel 0 as the master.
// Control(0x02, 3) is 0x0203.
uint16_t Control(uint8_t selector, uint8_t channel = 0) { return uint16_t(selector << 8 | channel); }

// GET_DESCRIPTOR carries the descriptor type in the high byte of wValue and the index in the low
// byte, so 0x0302 asks for string 2. String 0 is the list of languages, here only 0x0409.
TEST(AudioDevice, ServesItsDescriptorsAndStrings) {
  AudioDevice d(Model("0A12"));
  const DeviceDescriptors &m = Model("0A12").descriptors;
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0100, 0, 18).data, m.device);
  // A host usually reads these 9 bytes first to learn the total length. The device must cut its
  // answer to the requested length, and in the next request, with room for 4096 bytes, return no
  // more than it has.
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0200, 0, 9).data, Bytes(m.configuration.begin(), m.configuration.begin() + 9));
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0200, 0, 4096).data, m.configuration);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0300, 0, 255).data, (Bytes{4, 3, 0x09, 0x04}));
  // Two header bytes and two UTF-16 characters of two bytes each make a length of 6.
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0302, 0x0409, 255).data, (Bytes{6, 3, 'Q', 0, '7', 0}));
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0309, 0x0409, 255).status, kStall);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0600, 0, 10).data.size(), 10u);  // high-speed capable
  AudioDevice fs(Model("uac1"), tvq7sim::UsbSpeed::Full);
  EXPECT_EQ(Request(fs, 0x80, 0x06, 0x0600, 0, 10).status, kStall);  // a 1.1 device has no qualifier
}

// SET_INTERFACE has the alternate in wValue and the interface in wIndex. It is refused until
// SET_CONFIGURATION has succeeded, which is why the first request stalls although interface 1 has
// an alternate 1.
TEST(AudioDevice, ConfigurationAndAlternateSettings) {
  AudioDevice d(Model("0A12"));
  EXPECT_EQ(Request(d, 0x01, 0x0B, 1, 1, 0).status, kStall);  // not configured yet
  EXPECT_EQ(Request(d, 0x00, 0x09, 2, 0, 0).status, kStall);  // no such configuration
  Configure(d);
  EXPECT_EQ(Request(d, 0x80, 0x08, 0, 0, 1).data, Bytes{1});
  EXPECT_EQ(Request(d, 0x01, 0x0B, 6, 1, 0).status, kOk);
  EXPECT_EQ(d.AlternateSetting(1), 6);
  EXPECT_EQ(Request(d, 0x81, 0x0A, 0, 1, 1).data, Bytes{6});
  EXPECT_EQ(Request(d, 0x01, 0x0B, 7, 1, 0).status, kStall);  // alternates 0..6 only
  EXPECT_EQ(Request(d, 0x01, 0x0B, 0, 9, 0).status, kStall);  // no interface 9
  // The two refused requests must not have disturbed the alternate chosen before them.
  EXPECT_EQ(d.AlternateSetting(1), 6);
  Configure(d);  // configuring again puts every interface back on alternate 0
  EXPECT_EQ(d.AlternateSetting(1), 0);
}

TEST(AudioDevice, ClockSelectorAnsweredFromItsDescriptor) {
  AudioDevice d(Model("0A14"));
  Configure(d);
  // Selector pins count from 1, so 1 is the first source and 0 is out of range, as is 3 on a
  // selector with two pins.
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x01), Entity(42), 1).data, Bytes{1});
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01), Entity(42), 1, {2}).status, kOk);
  EXPECT_EQ(d.SelectorPin(42), 2);
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x01), Entity(42), 1).data, Bytes{2});
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01), Entity(42), 1, {3}).status, kStall);  // two pins
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01), Entity(42), 1, {0}).status, kStall);
  // The streams follow the selected source.
  EXPECT_EQ(Request(d, 0x01, 0x0B, 1, 1, 0).status, kOk);
  // Marked valid beforehand, so that the check does not depend on the state in which clock 41
  // starts.
  d.SetClockValid(41, true);
  EXPECT_EQ(d.StreamRate(1), d.ClockRate(41));
}

// A RANGE reply is a 2-byte count followed by 12 bytes per subrange: minimum, maximum and
// resolution, 4 bytes each. Nine subranges take 2 + 12 * 9 = 110 bytes.
TEST(AudioDevice, ClockRangeAndRate) {
  AudioDevice d(Model("0A14"));
  Configure(d);
  // First the count, then the whole list.
  Reply head = Request(d, 0xA1, 0x02, Control(0x01), Entity(40), 16);
  ASSERT_EQ(head.status, kOk);
  ASSERT_EQ(head.data.size(), 16u);
  EXPECT_EQ(FromLe(head.data, 0, 2), 9u);
  Reply all = Request(d, 0xA1, 0x02, Control(0x01), Entity(40), 2 + 12 * 9);
  ASSERT_EQ(all.data.size(), 2u + 12 * 9);
  EXPECT_EQ(FromLe(all.data, 2, 4), 32000u);
  // The ninth subrange starts at 2 + 12 * 8 = 98, so its maximum is at 102 and its resolution at
  // 106.
  EXPECT_EQ(FromLe(all.data, 2 + 12 * 8 + 4, 4), 384000u);
  EXPECT_EQ(FromLe(all.data, 2 + 12 * 8 + 8, 4), 0u);

  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x01), Entity(40), 4).data, Le(48000, 4));
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01), Entity(40), 4, Le(96000, 4)).status, kOk);
  EXPECT_EQ(d.ClockRate(40), 96000u);
  // 64000 lies between the lowest and the highest rate but is not one of those offered, so it is
  // refused and 96000 stays.
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01), Entity(40), 4, Le(64000, 4)).status, kStall);
  EXPECT_EQ(d.ClockRate(40), 96000u);
  // The external clock's frequency can be read, not set.
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01), Entity(41), 4, Le(96000, 4)).status, kStall);
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x01), Entity(41), 4).data, Le(48000, 4));

  // A subrange with a resolution.
  AudioDevice s(Model("uac2_clock_selector"));
  Configure(s);
  // One subrange from 44100 (0xAC44) to 48000 (0xBB80) in steps of 3900 (0x0F3C). As 44100 + 3900
  // = 48000, these two are the only rates, and 46000 falls between the steps.
  EXPECT_EQ(Request(s, 0xA1, 0x02, Control(0x01), Entity(21), 14).data,
            (Bytes{1, 0, 0x44, 0xAC, 0, 0, 0x80, 0xBB, 0, 0, 0x3C, 0x0F, 0, 0}));
  EXPECT_EQ(Request(s, 0x21, 0x01, Control(0x01), Entity(21), 4, Le(44100, 4)).status, kOk);
  EXPECT_EQ(Request(s, 0x21, 0x01, Control(0x01), Entity(21), 4, Le(46000, 4)).status, kStall);
}

TEST(AudioDevice, ClockValidity) {
  AudioDevice d(Model("0A12"));
  Configure(d);
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02), Entity(10), 1).data, Bytes{1});
  d.SetClockValid(10, false);  // a clock that never locks
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02), Entity(10), 1).data, Bytes{0});
  // Validity is kept per clock: clearing it on clock 10 leaves clock 11 valid.
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02), Entity(11), 1).data, Bytes{1});
  // Without the validity control the request stalls.
  AudioDevice r(Model("uac2_render_only"), tvq7sim::UsbSpeed::Full);
  Configure(r);
  EXPECT_EQ(Request(r, 0xA1, 0x01, Control(0x02), Entity(5), 1).status, kStall);
}

// Volumes are signed 16-bit numbers in steps of 1/256 dB, sent low byte first. That makes -6 dB
// equal to -1536, or 0xFA00 on the wire.
TEST(AudioDevice, FeatureUnitMuteAndVolume) {
  AudioDevice d(Model("0A14"));
  Configure(d);
  // Sets the range itself so that the expected reply is known: -25600 is 0x9C00, 1536 is 0x0600
  // and the step of 256 is 0x0100.
  d.SetVolumeRange(5, -100 * 256, 6 * 256, 256);
  Reply range = Request(d, 0xA1, 0x02, Control(0x02, 3), Entity(5), 8);
  EXPECT_EQ(range.data, (Bytes{1, 0, 0x00, 0x9C, 0x00, 0x06, 0x00, 0x01}));
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x02, 3), Entity(5), 2, Le(uint16_t(-6 * 256), 2)).status, kOk);
  EXPECT_EQ(d.Volume(5, 3), -6 * 256);
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02, 3), Entity(5), 2).data, Le(0xFA00, 2));
  // 0x8000 is the code for silence, not a level. It has to be accepted although, read as a number,
  // it lies below the minimum of -25600.
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x02, 0), Entity(5), 2, Le(0x8000, 2)).status, kOk);  // silence
  EXPECT_EQ(d.Volume(5, 0), int16_t(0x8000));
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01, 0), Entity(5), 1, {1}).status, kOk);
  EXPECT_TRUE(d.Mute(5, 0));
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x01, 0), Entity(5), 1).data, Bytes{1});
  // One request that must stall, with the reason shown when it does not.
  struct Refused {
    const char *why;
    uint8_t type, request;
    uint16_t value, index, length;
  } refused[] = {
      {"channel past the unit", 0xA1, 0x01, Control(0x02, 9), Entity(5), 2},
      {"mute has no range", 0xA1, 0x02, Control(0x01, 0), Entity(5), 8},
      {"input volume is read-only", 0x21, 0x01, Control(0x02, 1), Entity(6), 2},
      {"no mute on input channels", 0xA1, 0x01, Control(0x01, 1), Entity(6), 1},
      {"unknown entity", 0xA1, 0x01, Control(0x02, 0), Entity(77), 2},
      {"wrong control interface", 0xA1, 0x01, Control(0x02, 0), Entity(5, 1), 2},
      {"set with no data", 0x21, 0x01, Control(0x02, 0), Entity(5), 0},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.why);
    // The zero-filled data is as long as the request says, so a SET is not refused for want of
    // data, except in the row that has a length of 0 on purpose.
    EXPECT_EQ(Request(d, r.type, r.request, r.value, r.index, r.length, Bytes(r.length, 0)).status, kStall);
  }
  // The same control that refused a SET in the table can be read, so it was the writing that was
  // refused and not the control.
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02, 1), Entity(6), 2).status, kOk);
}

TEST(AudioDevice, ConnectorOfATerminal) {
  AudioDevice d(Model("0A14"));
  Configure(d);
  // The connector reply has 6 bytes: the number of channels, a 4-byte channel map and a string
  // index. Only the first byte is checked; it drops from 8 to 0 when the jack is pulled.
  Reply r = Request(d, 0xA1, 0x01, Control(0x02), Entity(3), 6);
  ASSERT_EQ(r.data.size(), 6u);
  EXPECT_EQ(r.data[0], 8);
  d.SetConnected(3, false);
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02), Entity(3), 6).data[0], 0);
  EXPECT_EQ(Request(d, 0xA1, 0x01, Control(0x02), Entity(1), 6).status, kStall);  // no connector control
}

// Audio class 1.0 has separate requests for the current value, minimum, maximum and resolution
// (0x81 to 0x84) where 2.0 has one RANGE request. The sampling rate belongs to the endpoint, so
// wIndex holds an endpoint address there and the rate takes 3 bytes.
TEST(AudioDevice, Uac1FeatureUnitAndEndpointRate) {
  AudioDevice d(Model("uac1"), tvq7sim::UsbSpeed::Full);
  Configure(d, {{1, 1}, {2, 1}});
  EXPECT_EQ(Request(d, 0xA1, 0x81, Control(0x01, 0), Entity(2), 1).data, Bytes{0});
  EXPECT_EQ(Request(d, 0x21, 0x01, Control(0x01, 0), Entity(2), 1, {1}).status, kOk);
  EXPECT_TRUE(d.Mute(2, 0));
  EXPECT_EQ(Request(d, 0xA1, 0x81, Control(0x01, 1), Entity(2), 1).status, kStall);  // volume only
  // From -127 dB to 0 dB in steps of 128, which is half a decibel.
  EXPECT_EQ(Request(d, 0xA1, 0x82, Control(0x02, 1), Entity(2), 2).data, Le(uint16_t(-127 * 256), 2));
  EXPECT_EQ(Request(d, 0xA1, 0x83, Control(0x02, 1), Entity(2), 2).data, Le(0, 2));
  EXPECT_EQ(Request(d, 0xA1, 0x84, Control(0x02, 1), Entity(2), 2).data, Le(128, 2));
  EXPECT_EQ(Request(d, 0xA1, 0x02, Control(0x02, 1), Entity(2), 8).status, kStall);  // no RANGE in 1.0

  EXPECT_EQ(d.StreamRate(1), 44100u);
  EXPECT_EQ(Request(d, 0x22, 0x01, 0x0100, 0x01, 3, Le(48000, 3)).status, kOk);
  EXPECT_EQ(d.StreamRate(1), 48000u);
  EXPECT_EQ(Request(d, 0xA2, 0x81, 0x0100, 0x01, 3).data, Le(48000, 3));
  EXPECT_EQ(Request(d, 0x22, 0x01, 0x0100, 0x01, 3, Le(32000, 3)).status, kStall);  // not offered
  // The capture endpoint has no sampling frequency control: it tells its rate only.
  EXPECT_EQ(Request(d, 0x22, 0x01, 0x0100, 0x82, 3, Le(48000, 3)).status, kStall);
  EXPECT_EQ(Request(d, 0xA2, 0x81, 0x0100, 0x82, 3).data, Le(44100, 3));
}

// The vendor request has the mode in wValue and the streaming interface in wIndex. Each of the two
// interfaces keeps its own mode: putting 1 back to mode 0 leaves 2 in mode 1.
TEST(AudioDevice, StreamingModeVendorRequest) {
  AudioDevice d(Model("0A12"));
  Configure(d);
  EXPECT_EQ(Request(d, 0x41, 0x00, 1, 1, 0).status, kOk);
  EXPECT_EQ(Request(d, 0x41, 0x00, 1, 2, 0).status, kOk);
  EXPECT_EQ(d.StreamingMode(1), 1);
  EXPECT_EQ(Request(d, 0x41, 0x00, 0, 1, 0).status, kOk);
  EXPECT_EQ(d.StreamingMode(1), 0);
  EXPECT_EQ(d.StreamingMode(2), 1);
  EXPECT_EQ(Request(d, 0x41, 0x00, 1, 0, 0).status, kStall);  // the control interface
  EXPECT_EQ(Request(d, 0x41, 0x00, 2, 1, 0).status, kStall);  // no such mode
  EXPECT_EQ(Request(d, 0x41, 0x01, 1, 1, 0).status, kStall);
  AudioDevice pro(Model("0A14"));
  Configure(pro);
  EXPECT_EQ(Request(pro, 0x41, 0x00, 0, 1, 0).status, kStall);  // no native DSD
}

// Injected faults are kept per endpoint and used up one transfer at a time; after the given number
// the endpoint works normally again. Endpoint 0 stands for control requests.
TEST(AudioDevice, FaultInjection) {
  AudioDevice d(Model("0A12"));
  FakeHost host;
  d.OnAttach(&host);
  Configure(d, {{1, 1}});

  d.FailNextTransfers(0, 2, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0100, 0, 18).status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0100, 0, 18).status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0100, 0, 18).status, kOk);

  using Fault = tvq7sim::UsbCompletionFault;
  // Three kinds of fault wait on three endpoints at once, and using up one must not touch the
  // others.
  d.FailNextTransfers(0x81, 2, USBD_STATUS_XACT_ERROR);
  d.DropCompletions(0x01, 1);
  d.DelayCompletions(0x82, 1, 5);
  for (int i = 0; i < 2; i++) {
    Fault f = d.OnTransferCompleting(0x81);
    EXPECT_EQ(f.kind, Fault::Fail);
    EXPECT_EQ(f.status, USBD_STATUS_XACT_ERROR);
  }
  EXPECT_EQ(d.OnTransferCompleting(0x81).kind, Fault::None);
  EXPECT_EQ(d.OnTransferCompleting(0x01).kind, Fault::Drop);
  EXPECT_EQ(d.OnTransferCompleting(0x01).kind, Fault::None);
  Fault late = d.OnTransferCompleting(0x82);
  EXPECT_EQ(late.kind, Fault::Delay);
  EXPECT_EQ(late.frames, 5u);
  EXPECT_EQ(d.OnTransferCompleting(0x82).kind, Fault::None);

  // An isochronous endpoint has no handshake: it never stalls.
  uint8_t packet[24] = {};
  d.StallEndpoint(0x01);
  EXPECT_FALSE(d.IsHalted(0x01));
  EXPECT_EQ(d.IsoOut(0x01, 100, packet, 24), kOk);
  // GET_STATUS on an endpoint returns two bytes, and bit 0 of the first is the halt flag.
  EXPECT_EQ(Request(d, 0x82, 0x00, 0, 0x01, 2).data, (Bytes{0, 0}));
  EXPECT_EQ(d.IsoOut(0x01, 101, packet, 24), kOk);
  // A bulk endpoint stalls until the host clears the halt.
  d.StallEndpoint(0x03);
  EXPECT_EQ(d.BulkOut(0x03, packet, 4), kStall);
  EXPECT_EQ(Request(d, 0x82, 0x00, 0, 0x03, 2).data, (Bytes{1, 0}));
  // CLEAR_FEATURE with feature 0, the endpoint halt, is how a host ends a stall.
  EXPECT_EQ(Request(d, 0x02, 0x01, 0, 0x03, 0).status, kOk);
  EXPECT_FALSE(d.IsHalted(0x03));
  EXPECT_EQ(d.BulkOut(0x03, packet, 4), kOk);
  d.StallEndpoint(0x03);
  EXPECT_EQ(d.BulkOut(0x03, packet, 4), kStall);

  // Gone from the bus.
  d.Unplug();
  EXPECT_FALSE(d.IsConnected());
  EXPECT_EQ(host.connectionChanges, 1);
  EXPECT_EQ(Request(d, 0x80, 0x06, 0x0100, 0, 18).status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(d.IsoOut(0x01, 102, packet, 24), USBD_STATUS_DEV_NOT_RESPONDING);
  ULONG actual = 0;
  EXPECT_EQ(d.BulkIn(0x83, packet, 4, &actual), USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST(AudioDevice, MidiPacketsBothWays) {
  AudioDevice d(Model("0A14"));
  FakeHost host;
  d.OnAttach(&host);
  Configure(d);
  // Three USB-MIDI event packets of four bytes. The high half of the first byte is the cable, so
  // 0x19 is a note-on on cable 1.
  const uint8_t out[12] = {0x09, 0x90, 60, 100, 0x19, 0x90, 62, 90, 0x08, 0x80, 60, 0};
  // Set before the transfer, because received packets are stamped with the host's current
  // microframe.
  host.microframe = 40;
  EXPECT_EQ(d.BulkOut(0x03, out, 12), kOk);
  auto got = d.MidiReceived(0x03);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].bytes[0], 0x19);  // cable 1
  EXPECT_EQ(got[1].microframe, 40u);

  uint8_t buffer[512];
  ULONG actual = 0;
  EXPECT_EQ(d.BulkIn(0x83, buffer, 512, &actual), tvq7sim::kUsbNak);
  const uint8_t a[4] = {0x09, 0x90, 64, 1}, b[4] = {0x18, 0xF8, 0, 0};
  // Scripted with the later packet first, to show that due time decides the order and not the
  // order of the calls. The ticks asked for are the due microframes divided by 8: 100 and 10.
  d.ScriptMidiIn(0x83, 800, b);
  d.ScriptMidiIn(0x83, 80, a);
  EXPECT_TRUE(host.wakes.empty());
  EXPECT_EQ(host.ticks, (std::vector<ULONGLONG>{100, 10}));
  EXPECT_EQ(d.OnFrame(5), 10u);  // wants the frame of the first packet
  EXPECT_EQ(d.BulkIn(0x83, buffer, 512, &actual), tvq7sim::kUsbNak);
  host.microframe = 80;
  // Cleared so that the next check sees only the wake caused by frame 10.
  host.wakes.clear();
  d.OnFrame(10);
  EXPECT_EQ(host.wakes, std::vector<UCHAR>{0x83});
  EXPECT_EQ(d.BulkIn(0x83, buffer, 512, &actual), kOk);
  ASSERT_EQ(actual, 4u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(a, a + 4));
  // The packet for microframe 800 is still held back, though the buffer had room for it.
  EXPECT_EQ(d.MidiPending(0x83), 1u);
  host.microframe = 900;
  EXPECT_EQ(d.BulkIn(0x83, buffer, 512, &actual), kOk);
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(b, b + 4));
  EXPECT_EQ(d.BulkOut(0x83, out, 4), kStall);  // an IN endpoint
  host.wakes.clear();
  // Microframe 10 is long past at 900, so the device wakes the endpoint at once instead of waiting
  // for a frame.
  d.ScriptMidiIn(0x83, 10, a);  // already due
  EXPECT_EQ(host.wakes, std::vector<UCHAR>{0x83});
}

}  // namespace
}  // namespace tvq7hw
