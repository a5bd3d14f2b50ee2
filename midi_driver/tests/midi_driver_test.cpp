// The MIDI driver end to end: Plug and Play loads it for the MIDI function of
// a simulated device, the port-class MIDI port opens its pins, and what the
// device model received and sent is checked byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "midi_driver.h"
#include "midi_function_host.h"
#include "midi_rig.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/portcls_midi.h"

namespace {

using tvq7sim::kMillisecond;
using tvq7sim::portcls::MidiPin;
using Bytes = std::vector<uint8_t>;

// Sends MIDI through the driver in a simulated machine and compares what arrives at the other end:
// packets at the device model for output, bytes on the capture pins for input. Plug builds the
// controller and the device and records the device objects; Open needs the upper one, so a test
// plugs first. Traffic moves while RunFor advances the simulated time. TearDown closes pins,
// unplugs and shuts Plug and Play down in that order before it counts the driver's pool tags, so
// each test on this fixture also checks for leaks.
class MidiDriverTest : public tvq7sim::MachineTest {
 protected:
  explicit MidiDriverTest(tvq7sim::MachineOptions options = {}) : tvq7sim::MachineTest(options) {
    tvq7sim::portcls::RegisterMidiPort();
  }

  void TearDown() override {
    pins_.clear();
    // Both pointers are null when a test plugged nothing or reset them itself, as the allocation
    // test does. A device the test has already unplugged gets a second Unplug here.
    if (controller_ && device_) controller_->Unplug(*device_);
    // Shutdown comes before the pool counts, so memory the driver frees as late as its unload is
    // not taken for a leak.
    tvq7sim::Pnp::Current().Shutdown();
    controller_.reset();
    std::map<ULONG, size_t> pool = machine().PoolCountByTag();
    EXPECT_EQ(pool[MIDI_POOL_TAG], 0u);
    EXPECT_EQ(pool[MIDI_OBJECT_POOL_TAG], 0u);
    EXPECT_EQ(pool[USBAUDIO_POOL_TAG], 0u);
  }

  // Plugs the device; Plug and Play starts the MIDI driver on its MIDI
  // function, installed by its INF (a dump's function is bound by hand).
  NTSTATUS Plug(std::unique_ptr<tvq7hw::AudioDevice> device, bool byHand = false) {
    tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
    std::string error;
    // The INF is installed once per fixture. The allocation test plugs again and again, and its
    // later rounds rely on the installation outliving Pnp::Shutdown.
    if (!installed_) {
      EXPECT_EQ(pnp.InstallInf(TVQ7MIDI_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
    }
    installed_ = true;
    controller_ = std::make_unique<tvq7sim::HostController>();
    device_ = std::make_unique<midirig::RecordingDevice>(std::move(device));
    NTSTATUS status = controller_->Plug(*device_);
    // This return and the one for a missing MIDI function leave pdo_ and fdo_ as they were, null
    // on a first plug. A start that fails further down still sets both, so a test can ask for the
    // device's state afterwards.
    if (!NT_SUCCESS(status)) return status;
    std::vector<tvq7sim::UsbFunctionInfo> functions = controller_->Functions(*device_);
    const tvq7sim::UsbFunctionInfo *midi = tvq7sim::FindMidiFunction(functions, device_->ConfigurationDescriptor());
    if (!midi) return STATUS_NO_SUCH_DEVICE;
    pdo_ = midi->pdo;
    // By hand, BindDriver names the service and DeviceArrived then runs the start; a failed
    // binding skips it. On the other path the device already arrived during Plug, and the status
    // stored then is picked up.
    if (byHand) {
      status = pnp.BindDriver(pdo_, u"tvq7midi");
      if (NT_SUCCESS(status)) status = pnp.DeviceArrived(pdo_);
    } else {
      status = midi->arrivalStatus;
    }
    fdo_ = pnp.TopOf(pdo_);
    return status;
  }
  NTSTATUS PlugModel(const char *name) { return Plug(std::make_unique<tvq7hw::AudioDevice>(*tvq7hw::FindModel(name))); }

  // The pin is owned by pins_, and the raw pointer stays valid while the vector grows, until pins_
  // is cleared. A failed open is reported without stopping the test and gives nullptr, so callers
  // assert on the result.
  MidiPin *Open(ULONG pin, KSSTATE state = KSSTATE_RUN) {
    std::unique_ptr<MidiPin> p;
    NTSTATUS status = MidiPin::Open(fdo_, u"Midi", pin, &p);
    EXPECT_EQ(status, STATUS_SUCCESS) << "pin " << pin;
    if (!p) return nullptr;
    EXPECT_EQ(p->SetState(state), STATUS_SUCCESS);
    pins_.push_back(std::move(p));
    return pins_.back().get();
  }

  // The device sends these packets at the next frame.
  void DeviceSends(std::initializer_list<std::array<uint8_t, 4>> packets) {
    // Eight microframes of 125 us make one frame. All packets of a call share it, and the tests
    // count on them arriving in list order.
    uint64_t mf = controller_->CurrentMicroframe() + 8;
    for (const auto &p : packets) device_->Inner().ScriptMidiIn(0x83, mf, p.data());
  }

  // Packets the device received on its OUT endpoint, as text.
  std::string Received() {
    // Covers everything received since the device was made, not since the last call, so a test
    // that writes several times compares one string for all of it.
    std::string out;
    for (const auto &p : device_->Inner().MidiReceived(0x03)) {
      char text[24];
      std::snprintf(text, sizeof(text), "%s%02X %02X %02X %02X", out.empty() ? "" : " | ", p.bytes[0], p.bytes[1],
                    p.bytes[2], p.bytes[3]);
      out += text;
    }
    return out;
  }

  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<midirig::RecordingDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::vector<std::unique_ptr<MidiPin>> pins_;
  bool installed_ = false;
};

TEST_F(MidiDriverTest, TheInfNamesThePorts) {
  ASSERT_EQ(PlugModel("0A12"), STATUS_SUCCESS);
  tvq7sim::Registry &r = tvq7sim::Registry::Current();
  tvq7sim::Registry::Key key;
  ASSERT_EQ(r.OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\"
                      u"{D94E27A3-51BC-4F08-B6E2-0C8A73F1E461}",
                      &key),
            STATUS_SUCCESS);
  tvq7sim::Registry::Value v;
  ASSERT_EQ(r.QueryValue(key, u"Name", &v), STATUS_SUCCESS);
  // The value is raw UTF-16 data, two bytes to a character, and may include its terminator. The
  // name is therefore cut at the first null; without one, find gives npos and all of it is
  // compared.
  std::u16string name(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
  EXPECT_EQ(name.substr(0, name.find(u'\0')), u"TARVO Q7 MIDI Out 2");
}

// A device no INF model names: its MIDIStreaming function bound by hand.
TEST_F(MidiDriverTest, ADumpsMidiFunctionBoundByHand) {
  midirig::MidiLayout l;
  l.hidAfter = true;
  l.headerCountsEndpoints = true;
  tvq7hw::AudioDevice::Options o;
  o.speed = l.speed;
  ASSERT_EQ(Plug(std::make_unique<tvq7hw::AudioDevice>(midirig::MidiDevice(l), o), true), STATUS_SUCCESS);
  MidiPin *out = Open(0);
  ASSERT_TRUE(out);
  out->Write({0x90, 0x40, 0x7F});
  machine().RunFor(5 * kMillisecond);
  auto got = device_->Inner().MidiReceived(0x01);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes[1], 0x90);
}

TEST_F(MidiDriverTest, StartsOnTheMidiFunctionWithItsSubdevice) {
  ASSERT_EQ(PlugModel("0A14"), STATUS_SUCCESS);
  ASSERT_TRUE(tvq7sim::Pnp::Current().IsDriverLoaded(u"tvq7midi"));
  auto subdevices = tvq7sim::portcls::Subdevices(fdo_);
  ASSERT_EQ(subdevices.size(), 1u);
  EXPECT_EQ(subdevices[0].name, u"Midi");
  // Audio, render and capture, each under the reference name.
  ASSERT_EQ(subdevices[0].interfaces.size(), 3u);
  for (const auto &link : subdevices[0].interfaces) EXPECT_EQ(link.substr(link.size() - 5), u"\\Midi");
  EXPECT_EQ(tvq7sim::Pnp::Current().Interfaces(KSCATEGORY_AUDIO).size(), 1u);
  std::vector<tvq7sim::TraceRecord> trace = machine().Trace();
  bool entry = false;
  for (const auto &r : trace) entry |= r.message == "UsbAudio!DriverEntry\n";
  EXPECT_TRUE(entry);
}

// Pins of 0A14 (2 cables each way): 0-1 render, 2-3 capture bridges, 4-5
// capture, 6-7 render bridges.
TEST_F(MidiDriverTest, StreamingPinsOpenOnceBridgePinsNever) {
  ASSERT_EQ(PlugModel("0A14"), STATUS_SUCCESS);
  struct Case {
    ULONG pin;
    NTSTATUS status;
    bool capture;
  };
  const Case cases[] = {{0, STATUS_SUCCESS, false}, {1, STATUS_SUCCESS, false},         {2, STATUS_INVALID_PARAMETER, 0},
                        {3, STATUS_INVALID_PARAMETER, 0}, {4, STATUS_SUCCESS, true},    {5, STATUS_SUCCESS, true},
                        {6, STATUS_INVALID_PARAMETER, 0}, {7, STATUS_INVALID_PARAMETER, 0}, {8, STATUS_INVALID_PARAMETER, 0}};
  // Opened pins are kept alive here so that pin 1 is still in use when it is opened a second time
  // below.
  std::vector<std::unique_ptr<MidiPin>> open;
  for (const Case &c : cases) {
    std::unique_ptr<MidiPin> p;
    EXPECT_EQ(MidiPin::Open(fdo_, u"Midi", c.pin, &p), c.status) << c.pin;
    if (p) {
      EXPECT_EQ(p->IsCapture(), c.capture);
      open.push_back(std::move(p));
    }
  }
  std::unique_ptr<MidiPin> again;
  EXPECT_EQ(MidiPin::Open(fdo_, u"Midi", 1, &again), STATUS_ACCESS_DENIED);
  open.erase(open.begin() + 1);  // cable 1 closed: it opens again
  EXPECT_EQ(MidiPin::Open(fdo_, u"Midi", 1, &again), STATUS_SUCCESS);
}

TEST_F(MidiDriverTest, RenderBytesReachTheDeviceAsTheirPackets) {
  ASSERT_EQ(PlugModel("0A14"), STATUS_SUCCESS);
  MidiPin *cable0 = Open(0);
  MidiPin *cable1 = Open(1);
  ASSERT_TRUE(cable0 && cable1);
  // The last two bytes carry no status: running status makes them a second message with 0x90, and
  // the device must see that status written out.
  cable0->Write({0x90, 0x40, 0x7F, 0x40, 0x00});
  machine().RunFor(5 * kMillisecond);
  cable1->Write({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
  machine().RunFor(5 * kMillisecond);
  cable0->Write({0xC0, 0x05, 0xF8});
  machine().RunFor(5 * kMillisecond);
  // The high nibble of a header is the cable, the low nibble the kind of packet: 14 starts a
  // system exclusive on cable 1, 17 ends it with three bytes, 0F is a single real-time byte.
  // Unused bytes are zero.
  EXPECT_EQ(Received(), "09 90 40 7F | 09 90 40 00 | 14 F0 7E 7F | 17 09 01 F7 | 0C C0 05 00 | 0F F8 00 00");
}

// Each render cable of each model: bytes in, exactly these packets at the device.
struct RenderCase {
  const char *model;
  ULONG cable;
  Bytes in;
  const char *packets;
};

class RenderTable : public MidiDriverTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderTable, ExactPacketsAtTheDevice) {
  const RenderCase &c = GetParam();
  ASSERT_EQ(PlugModel(c.model), STATUS_SUCCESS);
  MidiPin *out = Open(c.cable);
  ASSERT_TRUE(out);
  out->Write(c.in);
  machine().RunFor(50 * kMillisecond);
  EXPECT_EQ(Received(), c.packets);
}

// In the last case a note arrives inside an unfinished system exclusive. The driver closes it with
// an F7 of its own, so the waiting 03 goes out as 16 03 F7 00 before the note.
INSTANTIATE_TEST_SUITE_P(
    Cables, RenderTable,
    ::testing::Values(
        RenderCase{"0A12", 0, {0x90, 0x40, 0x7F, 0x40, 0x00}, "09 90 40 7F | 09 90 40 00"},
        RenderCase{"0A12", 0, {0xF0, 0x01, 0x02, 0xF7, 0xF6}, "04 F0 01 02 | 05 F7 00 00 | 05 F6 00 00"},
        RenderCase{"0A14", 0, {0xE0, 0x00, 0x40, 0xF8}, "0E E0 00 40 | 0F F8 00 00"},
        RenderCase{"0A14", 1, {0xB3, 0x07, 0x64, 0x08, 0x40}, "1B B3 07 64 | 1B B3 08 40"},
        RenderCase{"0A14", 1, {0xF0, 0x01, 0x02, 0x03, 0x90, 0x40, 0x7F}, "14 F0 01 02 | 16 03 F7 00 | 19 90 40 7F"}));

TEST_F(MidiDriverTest, DevicePacketsComeBackOnTheirCaptureCable) {
  ASSERT_EQ(PlugModel("0A14"), STATUS_SUCCESS);
  MidiPin *in0 = Open(4);
  MidiPin *in1 = Open(5);
  ASSERT_TRUE(in0 && in1);
  machine().RunFor(2 * kMillisecond);
  // A note off on cable 0 splits the system exclusive on cable 1, and each cable must still come
  // out whole. The end packet 16 contributes two bytes, 03 and F7, and its zero is left out.
  DeviceSends({{0x09, 0x90, 0x40, 0x7F},
               {0x1B, 0xB1, 0x07, 0x64},
               {0x29, 0x92, 0x40, 0x7F},  // cable 2: the device has none
               {0x00, 0x00, 0x00, 0x00},  // padding
               {0x14, 0xF0, 0x01, 0x02},
               {0x08, 0x80, 0x40, 0x00},
               {0x16, 0x03, 0xF7, 0x00}});
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(in0->ReceivedBytes(), (Bytes{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}));
  EXPECT_EQ(in1->ReceivedBytes(), (Bytes{0xB1, 0x07, 0x64, 0xF0, 0x01, 0x02, 0x03, 0xF7}));
}

TEST_F(MidiDriverTest, PausedCaptureCableDropsItsPackets) {
  ASSERT_EQ(PlugModel("0A14"), STATUS_SUCCESS);
  MidiPin *in0 = Open(4);
  MidiPin *in1 = Open(5, KSSTATE_PAUSE);
  ASSERT_TRUE(in0 && in1);
  machine().RunFor(2 * kMillisecond);
  // The paused cable's packet goes first, which shows that dropping it does not hold up the one
  // behind it.
  DeviceSends({{0x19, 0x91, 0x40, 0x7F}, {0x09, 0x90, 0x40, 0x7F}});
  machine().RunFor(5 * kMillisecond);
  ASSERT_EQ(in1->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(in0->ReceivedBytes(), (Bytes{0x90, 0x40, 0x7F}));
  EXPECT_TRUE(in1->ReceivedBytes().empty());
}

// Both models: what a render cable writes, echoed by the device on the same
// cable, reads back identical on the capture cable.
class EchoTable : public MidiDriverTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EchoTable, RoundTripPerCable) {
  ASSERT_EQ(PlugModel(GetParam()), STATUS_SUCCESS);
  const tvq7hw::DeviceModel &model = *tvq7hw::FindModel(GetParam());
  ULONG cables = std::string(model.name) == "0A14" ? 2 : 1;
  std::vector<MidiPin *> out, in;
  for (ULONG c = 0; c < cables; ++c) out.push_back(Open(c));
  // Pins come in groups of one per cable: render, capture bridges, capture, render bridges.
  // Capture therefore starts at twice the cable count, pin 2 on 0A12 and pin 4 on 0A14.
  for (ULONG c = 0; c < cables; ++c) in.push_back(Open(cables * 2 + c));
  std::vector<Bytes> sent(cables);
  for (ULONG c = 0; c < cables; ++c) {
    // Each message has its own status byte. With running status the bytes read back would be more
    // than those written, since capture writes the status out.
    sent[c] = {0x90, uint8_t(0x30 + c), 0x7F, 0xF0};
    for (int i = 0; i < 40; ++i) sent[c].push_back(uint8_t((i * 3 + c) & 0x7F));
    sent[c].insert(sent[c].end(), {0xF7, 0xB0, 0x07, uint8_t(c), 0xFE});
    out[c]->Write(sent[c]);
  }
  size_t echoed = 0;
  for (int ms = 0; ms < 50; ++ms) {
    machine().RunFor(kMillisecond);
    // The list keeps growing, so echoed marks how far it has been copied back. The header goes
    // back unchanged, and with it the cable number.
    auto got = device_->Inner().MidiReceived(0x03);
    for (; echoed < got.size(); ++echoed)
      device_->Inner().ScriptMidiIn(0x83, controller_->CurrentMicroframe() + 8, got[echoed].bytes);
  }
  for (ULONG c = 0; c < cables; ++c) EXPECT_EQ(in[c]->ReceivedBytes(), sent[c]) << "cable " << c;
}

INSTANTIATE_TEST_SUITE_P(Models, EchoTable, ::testing::Values("0A12", "0A14"));

// The device's own echo at 31250 baud, with the IN packets real devices send:
// padded with empty event packets, or zero-length when there is nothing.
struct EchoCase {
  const char *model;
  bool pad;
  double zeroLength;
};

class DeviceEchoTable : public MidiDriverTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(DeviceEchoTable, EveryCableReadsBackWhatItWrote) {
  const EchoCase &c = GetParam();
  ASSERT_EQ(PlugModel(c.model), STATUS_SUCCESS);
  device_->Inner().SetMidiEcho(true);
  device_->Inner().SetMidiInQuirks(c.pad, c.zeroLength);
  ULONG cables = std::string(c.model) == "0A14" ? 2 : 1;
  std::vector<MidiPin *> out, in;
  for (ULONG k = 0; k < cables; ++k) out.push_back(Open(k));
  for (ULONG k = 0; k < cables; ++k) in.push_back(Open(cables * 2 + k));
  std::vector<Bytes> sent(cables);
  for (ULONG k = 0; k < cables; ++k) {
    // The 100 notes make 300 bytes, the system exclusive 202, the clock and the program change 3:
    // 505 bytes a cable, or 161.6 ms at 320 us each.
    for (int i = 0; i < 100; ++i) sent[k].insert(sent[k].end(), {uint8_t(0x90 + k), uint8_t(i), 0x40});
    sent[k].push_back(0xF0);
    for (int i = 0; i < 200; ++i) sent[k].push_back(uint8_t((i + k) & 0x7F));
    sent[k].insert(sent[k].end(), {0xF7, 0xF8, uint8_t(0xC0 + k), 0x05});
    out[k]->Write(sent[k]);
  }
  // 500 bytes a cable at 320 us a byte: about 160 ms.
  machine().RunFor(400 * kMillisecond);
  for (ULONG k = 0; k < cables; ++k) EXPECT_EQ(in[k]->ReceivedBytes(), sent[k]) << "cable " << k;
  // The pace is the device's: the last byte cannot come back before 160 ms.
  std::vector<tvq7sim::portcls::MidiBytes> got = in[0]->Received();
  ASSERT_FALSE(got.empty());
  // The span runs from the first bytes received to the last, so it is a little shorter than the
  // whole transmission; 150 ms leaves room for that.
  EXPECT_GE(got.back().time - got.front().time, 150 * kMillisecond);
}

INSTANTIATE_TEST_SUITE_P(Quirks, DeviceEchoTable,
                         ::testing::Values(EchoCase{"0A12", false, 0}, EchoCase{"0A14", false, 0},
                                           EchoCase{"0A14", true, 0}, EchoCase{"0A14", false, 0.5},
                                           EchoCase{"0A12", true, 1.0}));

TEST_F(MidiDriverTest, InputRunsAgainAfterTheDeviceReturnsToD0) {
  ASSERT_EQ(PlugModel("0A12"), STATUS_SUCCESS);
  MidiPin *in = Open(2);
  ASSERT_TRUE(in);
  machine().RunFor(2 * kMillisecond);
  // One failed transfer is enough to stop the input. The first note is lost with it; the second is
  // scripted while nothing reads and stays with the device until power returns.
  device_->Inner().FailNextTransfers(0x83, 1, USBD_STATUS_DEV_NOT_RESPONDING);
  DeviceSends({{0x09, 0x90, 0x40, 0x7F}});
  machine().RunFor(5 * kMillisecond);
  DeviceSends({{0x09, 0x90, 0x41, 0x7F}});
  machine().RunFor(5 * kMillisecond);
  EXPECT_TRUE(in->ReceivedBytes().empty());  // reception stopped
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  ASSERT_EQ(pnp.SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(pnp.SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(in->ReceivedBytes(), (Bytes{0x90, 0x41, 0x7F}));
}

TEST_F(MidiDriverTest, UnplugDuringTraffic) {
  ASSERT_EQ(PlugModel("0A14"), STATUS_SUCCESS);
  MidiPin *out = Open(0);
  MidiPin *in = Open(4);
  ASSERT_TRUE(out && in);
  for (int i = 0; i < 10; ++i) {
    out->Write({0x90, uint8_t(i), 0x7F});
    DeviceSends({{0x09, 0x90, uint8_t(i), 0x7F}});
    machine().RunFor(kMillisecond);
  }
  controller_->Unplug(*device_);
  // The pin outlives the device: a write is refused with a status, and bytes captured before the
  // unplug can still be read.
  EXPECT_EQ(out->Write({0x80, 0x40, 0x00}), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(in->ReceivedBytes().empty());
  pins_.clear();
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
}

// Unsupported MIDIStreaming layouts keep the device from starting.
TEST_F(MidiDriverTest, UnsupportedLayoutFailsTheStart) {
  midirig::MidiLayout l;
  l.embeddedOut = 3;
  tvq7hw::AudioDevice::Options o;
  o.speed = l.speed;
  EXPECT_EQ(Plug(std::make_unique<tvq7hw::AudioDevice>(midirig::MidiDevice(l), o), true), STATUS_NOT_SUPPORTED);
  EXPECT_NE(tvq7sim::Pnp::Current().StateOf(pdo_), tvq7sim::DeviceState::Started);
}

// A MIDI subdevice that cannot be installed leaves a started device without it.
TEST_F(MidiDriverTest, FailedSubdeviceStillStartsTheDevice) {
  // Fails one routine by name and lets the others through. The name is compared as text because
  // equal literals need not share an address.
  tvq7sim::portcls::SetFailureInjector(
      [](const char *routine) { return std::string(routine) == "PcRegisterSubdevice" ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS; });
  ASSERT_EQ(PlugModel("0A12"), STATUS_SUCCESS);
  tvq7sim::portcls::SetFailureInjector(nullptr);
  EXPECT_EQ(tvq7sim::Pnp::Current().StateOf(pdo_), tvq7sim::DeviceState::Started);
  EXPECT_TRUE(tvq7sim::portcls::Subdevices(fdo_).empty());
  std::unique_ptr<MidiPin> p;
  EXPECT_EQ(MidiPin::Open(fdo_, u"Midi", 0, &p), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MidiDriverTest, SurpriseRemovalIsRecordedThenPassedOn) {
  ASSERT_EQ(PlugModel("0A12"), STATUS_SUCCESS);
  machine().ClearTrace();
  controller_->Unplug(*device_);
  std::vector<tvq7sim::TraceRecord> trace = machine().Trace();
  bool recorded = false, unloaded = false;
  for (const auto &r : trace) {
    recorded |= r.message.find("MIDI device surprise-removed") != std::string::npos;
    // The driver may be unloaded with its last device or only at Shutdown, so the trace is
    // searched after each and either place counts.
    unloaded |= r.message == "UsbAudio!DriverUnload\n";
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(tvq7sim::Pnp::Current().StateOf(pdo_), tvq7sim::DeviceState::Deleted);
  tvq7sim::Pnp::Current().Shutdown();
  trace = machine().Trace();
  for (const auto &r : trace) unloaded |= r.message == "UsbAudio!DriverUnload\n";
  EXPECT_TRUE(unloaded);
}

// Start with each allocation of the driver failed in turn: the start fails
// or goes on without what it could not have, and nothing is left behind.
TEST_F(MidiDriverTest, EveryFailedAllocationOfTheStartLeavesNothing) {
  int rounds = 0;
  // Round n refuses the driver's allocation number n, counted from 0, and tears everything down
  // again. The first round that finishes without reaching its number ends the loop.
  for (int fail = 0;; ++fail) {
    ++rounds;
    int seen = 0;
    bool failed = false;
    // The lambda refers to locals of this round, so it has to be removed before they go out of
    // scope. Requests with other tags pass uncounted.
    machine().SetPoolFailureInjector([&](const tvq7sim::PoolRequest &r) {
      if (r.tag != MIDI_POOL_TAG && r.tag != MIDI_OBJECT_POOL_TAG && r.tag != USBAUDIO_POOL_TAG) return false;
      if (seen++ != fail) return false;
      failed = true;
      return true;
    });
    NTSTATUS status = PlugModel("0A14");
    // From here on allocations succeed, so a subdevice that did get installed must open its pins
    // even though something was refused during the start.
    machine().SetPoolFailureInjector(nullptr);
    if (NT_SUCCESS(status) && !tvq7sim::portcls::Subdevices(fdo_).empty()) {
      MidiPin *out = Open(0);
      MidiPin *in = Open(4);
      if (out && in) {
        out->Write({0x90, 0x40, 0x7F});
        machine().RunFor(5 * kMillisecond);
      }
    }
    pins_.clear();
    controller_->Unplug(*device_);
    tvq7sim::Pnp::Current().Shutdown();
    std::map<ULONG, size_t> pool = machine().PoolCountByTag();
    ASSERT_EQ(pool[MIDI_POOL_TAG] + pool[MIDI_OBJECT_POOL_TAG] + pool[USBAUDIO_POOL_TAG], 0u) << "allocation " << fail;
    device_.reset();
    controller_.reset();
    if (!failed) break;  // every allocation has failed once
    ASSERT_LT(fail, 200);
  }
  // If the tags matched no request, the first round would end the loop with no failure tried at
  // all; this count rules that out.
  EXPECT_GT(rounds, 10);
}

// The version the system reports picks the pool type.
struct VersionCase {
  ULONG major, minor;
  POOL_TYPE pool;
};

TEST(MidiPoolType, Windows7UsesNonPagedPoolLaterNx) {
  // 6.1 and 6.2 are the two sides of the limit. 10.0 has a minor version below 2 and 5.2 one equal
  // to 2, so a choice by the minor version alone would get both wrong.
  for (const VersionCase &c : {VersionCase{6, 1, NonPagedPool}, VersionCase{6, 2, NonPagedPoolNx},
                               VersionCase{10, 0, NonPagedPoolNx}, VersionCase{5, 2, NonPagedPool}}) {
    tvq7sim::MachineOptions o;
    o.majorVersion = c.major;
    o.minorVersion = c.minor;
    // The machine reports the version that the choice depends on, so it must exist before the
    // call; each case gets a new one.
    tvq7sim::Machine m(o);
    MidiChoosePoolType();
    EXPECT_EQ(g_MidiPoolType, c.pool) << c.major << "." << c.minor;
  }
}

}  // namespace
