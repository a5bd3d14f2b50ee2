// The MIDI driver's USB layer and bulk transfer loops against the simulated
// USB stack and device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "midi_events.h"
#include "midi_function_host.h"
#include "midi_rig.h"
#include "midi_transfer.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "usbcl.h"

namespace {

using midirig::MidiLayout;
using tvq7sim::kMillisecond;

// Stands in for the miniport: a render queue and what the IN loop delivered.
class TestOwner final : public CMidiTransferOwner {
 public:
  // The ring works on storage owned here, 4 bytes for each packet. It holds one packet less than
  // its size. TRUE sets a loop up for IN, FALSE for OUT.
  TestOwner() : storage_(MIDI_RENDER_QUEUE_PACKETS * 4) {
    MidiRingInitialize(&render, storage_.data(), MIDI_RENDER_QUEUE_PACKETS);
    MidiTransferInitialize(&in, this, TRUE);
    MidiTransferInitialize(&out, this, FALSE);
  }
  CUSBCL *TransferDevice() override { return usb; }
  VOID DeliverInput(const UCHAR *data, ULONG length) override {
    // Input is delivered from the transfer's completion, at DISPATCH_LEVEL. The lock pairs with
    // the one in Received, which the test calls from its own side.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    std::lock_guard<std::mutex> lock(mu);
    received.insert(received.end(), data, data + length);
    ++deliveries;
  }
  // The room is in bytes and a packet takes 4, so a 64 byte buffer takes up to 16 packets.
  ULONG TakeOutput(PUCHAR buffer, ULONG room) override { return MidiRingTake(&render, buffer, room); }
  // Called when an OUT transfer fails. The counter lets a test see that the queue was dropped, and
  // how often.
  VOID ResetOutput() override {
    MidiRingReset(&render);
    ++resets;
  }
  // Queues packets and kicks a running OUT loop, as a render write does.
  void Queue(uint32_t count, uint8_t first = 0) {
    for (uint32_t i = 0; i < count; ++i) {
      // A note on for cable 0 whose note number counts up from first, so a test can check order
      // and completeness by the third byte at the device.
      UCHAR p[4] = {0x09, 0x90, UCHAR((first + i) & 0x7F), 0x40};
      ASSERT_TRUE(MidiRingPut(&render, p));
    }
    // Before the loop runs the packets just wait in the ring, so a test can queue a batch first
    // and have one StartTransfer pick it up.
    if (out.Running) StartTransfer(&out);
  }
  std::vector<uint8_t> Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }

  // Set and cleared by the fixture's start and remove handlers; the loops reach the device layer
  // through it.
  CUSBCL *usb = nullptr;
  MIDI_PACKET_RING render;
  MIDI_TRANSFER in, out;
  std::atomic<int> resets{0};
  std::mutex mu;
  std::vector<uint8_t> received;
  int deliveries = 0;

 private:
  std::vector<UCHAR> storage_;
};

// Runs the USB layer and both transfer loops without a miniport. Start builds controller,
// recording device and host; the host's handlers create and destroy the device layer, and owner_
// plays the miniport's part for the loops.
class MidiUsbTest : public tvq7sim::MachineTest {
 protected:
  MidiUsbTest() = default;
  explicit MidiUsbTest(tvq7sim::MachineOptions options) : MachineTest(options) {}
  // Dropping the host runs the remove handler, which has to leave usb null. The host goes before
  // the controller it was built on, and the pool count is taken once nothing should be left.
  void TearDown() override {
    host_.reset();
    EXPECT_EQ(owner_.usb, nullptr);
    controller_.reset();
    EXPECT_EQ(machine().PoolCountByTag()[MIDI_POOL_TAG], 0u);
  }

  NTSTATUS Start(std::unique_ptr<tvq7hw::AudioDevice> device) {
    controller_ = std::make_unique<tvq7sim::HostController>();
    device_ = std::make_unique<midirig::RecordingDevice>(std::move(device));
    host_ = std::make_unique<tvq7sim::MidiFunctionHost>(
        *controller_, *device_,
        [this](PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo) {
          owner_.usb = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBCL();
          NTSTATUS status = owner_.usb->Initialize(pdo, fdo);
          // The parser's own status is kept apart from the host's, so a test can tell a refused
          // layout from a failure in a later step. It stays STATUS_PENDING if parsing was never
          // reached.
          if (NT_SUCCESS(status)) status = parseStatus_ = owner_.usb->ParseMidiStreamingInterface();
          if (NT_SUCCESS(status)) {
            ULONG count = 0;
            PUSBD_INTERFACE_LIST_ENTRY list = owner_.usb->CreateInterfaceList(&count);
            status = list ? owner_.usb->ConfigurationRequest(list, count) : STATUS_INSUFFICIENT_RESOURCES;
            if (list) ExFreePool(list);
          }
          // A start that fails cleans up after itself, so tests of refused layouts end with usb
          // null without relying on the remove handler.
          if (!NT_SUCCESS(status)) {
            delete owner_.usb;
            owner_.usb = nullptr;
          }
          return status;
        },
        [this] {
          // Both loops end before the device layer is deleted, because a transfer in flight still
          // uses it. Only a running loop is halted, but the release is called for each, including
          // one that was never prepared or that the test has already released.
          for (MIDI_TRANSFER *t : {&owner_.in, &owner_.out}) {
            if (t->Running) HaltTransfer(t);
            ReleaseTransfer(t);
          }
          delete owner_.usb;
          owner_.usb = nullptr;
        });
    return host_->Status();
  }
  NTSTATUS StartLayout(const MidiLayout &layout) {
    tvq7hw::AudioDevice::Options o;
    o.speed = layout.speed;
    return Start(std::make_unique<tvq7hw::AudioDevice>(midirig::MidiDevice(layout), o));
  }
  NTSTATUS StartModel(const char *name, tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High) {
    return Start(std::make_unique<tvq7hw::AudioDevice>(*tvq7hw::FindModel(name), speed));
  }
  // Schedules packets for the device to send. All of one call share a microframe; 0 means 8
  // microframes from now, which is 1 ms.
  void Script(uint8_t endpoint, std::initializer_list<std::array<uint8_t, 4>> packets, uint64_t atMicroframe = 0) {
    uint64_t mf = atMicroframe ? atMicroframe : controller_->CurrentMicroframe() + 8;
    for (const auto &p : packets) device_->Inner().ScriptMidiIn(endpoint, mf, p.data());
  }
  size_t PacketsAtDevice(uint8_t endpoint) { return device_->Inner().MidiReceived(endpoint).size(); }
  void AudioHostBesideTheMidiHost();

  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<midirig::RecordingDevice> device_;
  std::unique_ptr<tvq7sim::MidiFunctionHost> host_;
  TestOwner owner_;
  NTSTATUS parseStatus_ = STATUS_PENDING;
};

struct ModelCase {
  const char *model;
  ULONG render, capture;
};

// Starts two known device models. Their cable counts differ while endpoints and interface number
// are the same, so those are fixed in the test.
class ModelTable : public MidiUsbTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTable, StartsWithItsCablesAndEndpoints) {
  const ModelCase &c = GetParam();
  ASSERT_EQ(StartModel(c.model), STATUS_SUCCESS);
  EXPECT_TRUE(owner_.usb->IsHighSpeed());
  EXPECT_FALSE(owner_.usb->IsSuperSpeed());
  EXPECT_EQ(owner_.usb->GetEmbeddedInJackCount(), c.render);
  EXPECT_EQ(owner_.usb->GetEmbeddedOutJackCount(), c.capture);
  EXPECT_EQ(owner_.usb->GetInEndpoint()->bEndpointAddress, 0x83);
  EXPECT_EQ(owner_.usb->GetOutEndpoint()->bEndpointAddress, 0x03);
  EXPECT_EQ(owner_.usb->GetMidiStreamingInterface()->bInterfaceNumber, 4);
  // Finding both pipes shows that the configuration was selected, not just that the descriptors
  // were parsed.
  EXPECT_NE(owner_.usb->FindPipe(0x83), nullptr);
  EXPECT_NE(owner_.usb->FindPipe(0x03), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelTable, ::testing::Values(ModelCase{"0A12", 1, 1}, ModelCase{"0A14", 2, 2}),
                         [](const ::testing::TestParamInfo<ModelCase> &info) { return std::string("m") + info.param.model; });

TEST_F(MidiUsbTest, FullSpeedDeviceIsNotHighSpeed) {
  MidiLayout l;
  ASSERT_EQ(StartLayout(l), STATUS_SUCCESS);
  EXPECT_FALSE(owner_.usb->IsHighSpeed());
  // The host trace is searched as well, so the reported speed and the logged one have to agree.
  std::vector<tvq7sim::TraceRecord> trace = machine().Trace();
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const tvq7sim::TraceRecord &r) {
    return r.message.find("Full/Low speed") != std::string::npos;
  }));
}

// MIDIStreaming layouts: what starts, with how many cables, and what is refused.
struct LayoutCase {
  // The counts are checked only for layouts that start; the refused rows hold zeros.
  const char *name;
  MidiLayout layout;
  NTSTATUS status;
  ULONG render, capture;
};

// Lets each table row state only what differs from the default layout. A lambda without captures
// converts to the plain function pointer taken here.
MidiLayout With(void (*change)(MidiLayout &)) {
  MidiLayout l;
  change(l);
  return l;
}

// The rows mark the limits: two cables a direction start and three are refused, and zero capture
// cables are fine as long as the IN endpoint exists. Interfaces that follow the MIDIStreaming one
// must not disturb the parsing, whichever way the header counts its length.
const LayoutCase kLayouts[] = {
    {"header counts jacks only", MidiLayout(), STATUS_SUCCESS, 1, 1},
    {"header counts endpoints too", With([](MidiLayout &l) { l.headerCountsEndpoints = true; }), STATUS_SUCCESS, 1, 1},
    {"two cables, endpoints counted",
     With([](MidiLayout &l) { l.embeddedIn = l.embeddedOut = 2, l.headerCountsEndpoints = true; }), STATUS_SUCCESS, 2,
     2},
    {"no external jacks", With([](MidiLayout &l) { l.external = 0; }), STATUS_SUCCESS, 1, 1},
    {"render only cables", With([](MidiLayout &l) { l.embeddedOut = 0; }), STATUS_SUCCESS, 1, 0},
    {"HID interface follows", With([](MidiLayout &l) { l.hidAfter = true; }), STATUS_SUCCESS, 1, 1},
    {"audio streaming follows", With([](MidiLayout &l) { l.audioAfter = true; }), STATUS_SUCCESS, 1, 1},
    {"HID follows, endpoints counted", With([](MidiLayout &l) { l.hidAfter = l.headerCountsEndpoints = true; }),
     STATUS_SUCCESS, 1, 1},
    {"SuperSpeed companions", With([](MidiLayout &l) { l.companions = true; }), STATUS_SUCCESS, 1, 1},
    {"three embedded OUT jacks", With([](MidiLayout &l) { l.embeddedOut = 3; }), STATUS_NOT_SUPPORTED, 0, 0},
    {"three embedded IN jacks", With([](MidiLayout &l) { l.embeddedIn = 3; }), STATUS_NOT_SUPPORTED, 0, 0},
    {"element descriptor", With([](MidiLayout &l) { l.element = true; }), STATUS_NOT_SUPPORTED, 0, 0},
    {"one endpoint", With([](MidiLayout &l) { l.inEndpoint = false; }), STATUS_NOT_SUPPORTED, 0, 0},
    {"no MS_GENERAL", With([](MidiLayout &l) { l.msGeneral = false; }), STATUS_NOT_SUPPORTED, 0, 0},
    {"MIDI 2.0 header", With([](MidiLayout &l) { l.bcdMSC = 0x0200; }), STATUS_NOT_SUPPORTED, 0, 0},
    {"no MIDIStreaming interface", With([](MidiLayout &l) { l.midiStreaming = false; }), STATUS_NO_SUCH_DEVICE, 0, 0},
};

class LayoutTable : public MidiUsbTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTable, StartsOrIsRefused) {
  const LayoutCase &c = GetParam();
  EXPECT_EQ(StartLayout(c.layout), c.status);
  if (c.status == STATUS_SUCCESS) {
    ASSERT_NE(owner_.usb, nullptr);
    EXPECT_EQ(owner_.usb->GetEmbeddedInJackCount(), c.render);
    EXPECT_EQ(owner_.usb->GetEmbeddedOutJackCount(), c.capture);
    EXPECT_EQ(owner_.usb->GetInEndpoint()->bEndpointAddress, 0x81);
    EXPECT_EQ(owner_.usb->GetOutEndpoint()->bEndpointAddress, 0x01);
  } else if (c.status == STATUS_NOT_SUPPORTED) {
    // The refusal has to come from the parser. Without this check the same status from a later
    // step would pass too.
    EXPECT_EQ(parseStatus_, STATUS_NOT_SUPPORTED);
  }
}

INSTANTIATE_TEST_SUITE_P(MidiStreaming, LayoutTable, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

TEST_F(MidiUsbTest, SerialNumberString) {
  ASSERT_EQ(StartModel("0A12"), STATUS_SUCCESS);
  UCHAR buffer[64] = {};
  ASSERT_EQ(owner_.usb->GetSerialNumberString(0, buffer, sizeof(buffer)), STATUS_SUCCESS);
  std::u16string text;
  // The result is a USB string descriptor: byte 0 is its length, byte 1 its type, then UTF-16 in
  // little-endian order. The 12 characters expected here make the length 2 + 24 = 26, so i runs
  // from 2 to 24.
  for (ULONG i = 2; i + 1 < buffer[0]; i += 2) text += char16_t(buffer[i] | (buffer[i + 1] << 8));
  EXPECT_EQ(text, u"Q7A12-000001");
  EXPECT_EQ(owner_.usb->GetSerialNumberString(0x0409, buffer, sizeof(buffer)), STATUS_SUCCESS);
  // Language 0 and 0x0409 are answered, while a language the device does not offer fails.
  EXPECT_EQ(owner_.usb->GetSerialNumberString(0x0407, buffer, sizeof(buffer)), STATUS_UNSUCCESSFUL);
  // Three bytes cannot hold the 2 byte header and even one character.
  EXPECT_EQ(owner_.usb->GetSerialNumberString(0, buffer, 3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(owner_.usb->GetSerialNumberString(0, nullptr, 64), STATUS_UNSUCCESSFUL);
}

// An audio host for a second device comes and goes while the MIDI one runs:
// each kind keeps its own driver, and the MIDI removal still reaches its handler.
TEST_F(MidiUsbTest, AudioHostBesideTheMidiHost) { AudioHostBesideTheMidiHost(); }

// The same over seeds whose schedules once let the removal free the device
// layer while the aborted IN transfer's completion still held its IRP.
class SeedTable : public MidiUsbTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  // Static because it runs while the base class is still being given its options. GetParam is
  // static too, so it can be called before this object is complete.
  static tvq7sim::MachineOptions Seeded() {
    tvq7sim::MachineOptions o;
    o.seed = GetParam();
    return o;
  }
  SeedTable() : MidiUsbTest(Seeded()) {}
};

TEST_P(SeedTable, AudioHostBesideTheMidiHost) { AudioHostBesideTheMidiHost(); }

// The end of the range is left out, so seeds 2 to 17 run, 16 in all.
INSTANTIATE_TEST_SUITE_P(Seeds, SeedTable, ::testing::Range<uint64_t>(2, 18),
                         [](const ::testing::TestParamInfo<uint64_t> &info) {
                           return "seed" + std::to_string(info.param);
                         });

void MidiUsbTest::AudioHostBesideTheMidiHost() {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  EXPECT_EQ(host_->Kind(), tvq7sim::HostedFunction::kMidiStreaming);
  // The second device gets its own controller, so the two hosts share only the machine.
  tvq7sim::HostController controller;
  tvq7hw::AudioDevice device(*tvq7hw::FindModel("0A12"), tvq7sim::UsbSpeed::High);
  PDEVICE_OBJECT audioLower = nullptr;
  int audioRemovals = 0;
  {
    // The inner scope ends the audio host while the MIDI host is still running, which is the
    // situation under test.
    tvq7sim::FunctionDriverHost audio(
        controller, device,
        [&](PDEVICE_OBJECT lower) {
          audioLower = lower;
          return STATUS_SUCCESS;
        },
        [&] { ++audioRemovals; });
    ASSERT_EQ(audio.Status(), STATUS_SUCCESS);
    EXPECT_EQ(audio.Kind(), tvq7sim::HostedFunction::kAudioControl);
    EXPECT_NE(audioLower, nullptr);
    EXPECT_NE(audio.Pdo(), host_->Pdo());
  }
  // Exactly one removal reached the audio handler. The check after it shows that the MIDI device
  // layer was not taken down along with it.
  EXPECT_EQ(audioRemovals, 1);
  ASSERT_NE(owner_.usb, nullptr);
  ASSERT_EQ(PrepareTransfer(&owner_.in), STATUS_SUCCESS);
  ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
  // Traffic after the audio host has gone proves that the MIDI stack still works, beyond its
  // pointer being set. The loop is left running on purpose.
  Script(0x81, {{0x09, 0x90, 0x40, 0x7F}});
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(owner_.Received(), (std::vector<uint8_t>{0x09, 0x90, 0x40, 0x7F}));
  // The removal handler halts and frees the loop; TearDown checks it ran.
}

// ---------------------------------------------------------------------------
// Transfer loops
// ---------------------------------------------------------------------------
TEST_F(MidiUsbTest, TwentyPacketsGoOutAsSixteenThenFour) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);  // wMaxPacketSize 64
  ASSERT_EQ(PrepareTransfer(&owner_.out), STATUS_SUCCESS);
  EXPECT_EQ(owner_.out.Length, 64);
  // The loop is not running yet, so all 20 packets are in the ring when StartTransfer takes the
  // first buffer.
  owner_.Queue(20);
  ASSERT_EQ(StartTransfer(&owner_.out), STATUS_SUCCESS);
  machine().RunFor(20 * kMillisecond);
  // 20 packets are 80 bytes: the first transfer fills its 64, the completion sends the remaining
  // 16, and then the empty ring leaves the loop idle.
  EXPECT_EQ(device_->OutPackets(), (std::vector<ULONG>{64, 16}));
  EXPECT_EQ(owner_.out.Submitted, 2);
  auto got = device_->Inner().MidiReceived(0x01);
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes[2], i);
  EXPECT_TRUE(IsTransferIdle(&owner_.out));
  // A later write kicks the idle loop.
  owner_.Queue(3, 20);
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(PacketsAtDevice(0x01), 23u);
  // Halting comes before the release, since the release takes away the buffer that a transfer
  // could still be using.
  HaltTransfer(&owner_.out);
  ReleaseTransfer(&owner_.out);
}

// A writer's kick while a transfer is in flight neither starts a second one
// nor marks the loop idle; the completion sends what was queued meanwhile.
TEST_F(MidiUsbTest, AKickDuringATransferWaitsForItsCompletion) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.out), STATUS_SUCCESS);
  // 16 packets of 4 bytes fill the 64 byte buffer. As notes they are 16 x 30 bits on the wire,
  // about 15 ms.
  owner_.Queue(16);  // one full transfer: at 31250 baud it stays in flight for a while
  ASSERT_EQ(StartTransfer(&owner_.out), STATUS_SUCCESS);
  ASSERT_EQ(owner_.out.Submitted, 1);
  ASSERT_FALSE(IsTransferIdle(&owner_.out));
  EXPECT_EQ(SendNext(&owner_.out, FALSE), STATUS_SUCCESS);  // nothing queued
  EXPECT_FALSE(IsTransferIdle(&owner_.out));
  owner_.Queue(3, 16);  // kicks again
  EXPECT_EQ(SendNext(&owner_.out, FALSE), STATUS_SUCCESS);
  // Still one: the three new packets stay in the ring, because the single buffer is in use until
  // the completion.
  EXPECT_EQ(owner_.out.Submitted, 1);
  machine().RunFor(200 * kMillisecond);
  // The completion of the first transfer sent the other three packets together, giving 16 + 3 = 19
  // at the device.
  EXPECT_EQ(owner_.out.Submitted, 2);
  auto got = device_->Inner().MidiReceived(0x01);
  ASSERT_EQ(got.size(), 19u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes[2], i);
  EXPECT_TRUE(IsTransferIdle(&owner_.out));
  HaltTransfer(&owner_.out);
  ReleaseTransfer(&owner_.out);
}

TEST_F(MidiUsbTest, OutFailureEmptiesTheQueueAndTheNextMessageGoesOut) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.out), STATUS_SUCCESS);
  device_->Inner().FailNextTransfers(0x01, 1, USBD_STATUS_DEV_NOT_RESPONDING);
  // The first transfer takes 16 of the 40 and fails, which leaves 24 behind it in the ring.
  owner_.Queue(40);
  ASSERT_EQ(StartTransfer(&owner_.out), STATUS_SUCCESS);
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(owner_.resets, 1);
  EXPECT_EQ(owner_.out.Failed, 1);
  EXPECT_EQ(MidiRingCount(&owner_.render), 0u);  // the 24 behind the failed transfer are gone
  // The recorder notes a packet before passing it on, so the failed one is counted and nothing
  // followed it.
  EXPECT_EQ(device_->OutPackets().size(), 1u);
  EXPECT_TRUE(IsTransferIdle(&owner_.out));
  // The failure left the loop marked running, so the kick in Queue is enough to send again without
  // a new StartTransfer.
  owner_.Queue(1, 100);
  machine().RunFor(5 * kMillisecond);
  auto got = device_->Inner().MidiReceived(0x01);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().bytes[2], 100);
  EXPECT_EQ(device_->OutPackets().back(), 4u);
  HaltTransfer(&owner_.out);
  ReleaseTransfer(&owner_.out);
}

TEST_F(MidiUsbTest, InDeliversWhatTheDeviceSends) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.in), STATUS_SUCCESS);
  ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
  // Starting twice has to be harmless: a second transfer would share the one buffer.
  EXPECT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);  // already running: nothing more in flight
  Script(0x81, {{0x09, 0x90, 0x40, 0x7F}, {0x08, 0x80, 0x40, 0x00}});
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(owner_.Received(), (std::vector<uint8_t>{0x09, 0x90, 0x40, 0x7F, 0x08, 0x80, 0x40, 0x00}));
  EXPECT_FALSE(IsTransferIdle(&owner_.in));  // the next one waits for data
  // The controller counts finished transfers, the loop counts submitted ones. The difference is
  // the single transfer now waiting for data.
  EXPECT_EQ(controller_->EndpointStats(*device_, 0x81).transfers + 1, ULONGLONG(owner_.in.Submitted));
  HaltTransfer(&owner_.in);
  ReleaseTransfer(&owner_.in);
}

TEST_F(MidiUsbTest, InFailureStopsReceptionUntilRunAgainOrResume) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.in), STATUS_SUCCESS);
  ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
  device_->Inner().FailNextTransfers(0x81, 1, USBD_STATUS_DEV_NOT_RESPONDING);
  Script(0x81, {{0x09, 0x90, 0x40, 0x7F}});
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(owner_.in.Failed, 1);
  // Nothing is in flight after the failure, yet the loop still counts as running. Unlike OUT,
  // where a later write kicks it, nothing restarts IN by itself.
  EXPECT_TRUE(IsTransferIdle(&owner_.in));
  Script(0x81, {{0x09, 0x90, 0x41, 0x7F}});
  machine().RunFor(20 * kMillisecond);
  EXPECT_EQ(device_->Inner().MidiPending(0x81), 1u);  // nobody asks
  EXPECT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);  // still marked running: no restart
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(device_->Inner().MidiPending(0x81), 1u);

  // The device back in D0 receives again.
  ResumeTransfer(&owner_.in);
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(device_->Inner().MidiPending(0x81), 0u);
  std::vector<uint8_t> got = owner_.Received();
  // At least one packet must have arrived; whether the one from the failed transfer did is left
  // open. The note number is the third of the last four bytes, hence size - 2.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[got.size() - 2], 0x41);

  // Failing again, then halted and run again: receives too.
  device_->Inner().FailNextTransfers(0x81, 1, USBD_STATUS_DEV_NOT_RESPONDING);
  Script(0x81, {{0x09, 0x90, 0x42, 0x7F}});
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(owner_.in.Failed, 2);
  Script(0x81, {{0x09, 0x90, 0x43, 0x7F}});
  // The halt clears the running mark, which is what lets the StartTransfer after it submit again.
  // The packet scripted just before is read by the new run.
  HaltTransfer(&owner_.in);
  ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
  machine().RunFor(10 * kMillisecond);
  got = owner_.Received();
  EXPECT_EQ(got[got.size() - 2], 0x43);
  HaltTransfer(&owner_.in);
  ReleaseTransfer(&owner_.in);
}

TEST_F(MidiUsbTest, HaltCancelsAPendingIn) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.in), STATUS_SUCCESS);
  // The first buffer stays in place; a second one would leave it without an owner.
  EXPECT_EQ(PrepareTransfer(&owner_.in), STATUS_UNSUCCESSFUL);  // once
  ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
  machine().RunFor(10 * kMillisecond);
  ASSERT_FALSE(IsTransferIdle(&owner_.in));
  LONGLONG before = machine().Now();
  EXPECT_EQ(HaltTransfer(&owner_.in), STATUS_SUCCESS);
  // The halt has to cancel the pending transfer. The device has nothing to send, so waiting for a
  // normal completion would not end.
  EXPECT_LT(machine().Now() - before, 100 * kMillisecond);
  EXPECT_TRUE(IsTransferIdle(&owner_.in));
  // A cancelled transfer goes through the same failure count as a device error, so a count of 1
  // here does not point to a fault in the device.
  EXPECT_EQ(owner_.in.Failed, 1);  // cancelled
  EXPECT_EQ(owner_.usb->OutstandingRequests(), 0);
  // Halted: what the device sends now stays there.
  Script(0x81, {{0x09, 0x90, 0x40, 0x7F}});
  machine().RunFor(10 * kMillisecond);
  EXPECT_EQ(device_->Inner().MidiPending(0x81), 1u);
  ReleaseTransfer(&owner_.in);
  EXPECT_EQ(owner_.in.Buffer, nullptr);
  EXPECT_EQ(StartTransfer(&owner_.in), STATUS_UNSUCCESSFUL);  // no buffer
}

// Halting while the device sends every frame: a completion may be
// resubmitting just as the loop stops; the halt still ends with nothing in
// flight.
TEST_F(MidiUsbTest, HaltDuringSteadyInputLeavesNothingInFlight) {
  ASSERT_EQ(StartLayout(MidiLayout()), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.in), STATUS_SUCCESS);
  uint64_t mf = controller_->CurrentMicroframe() + 8;
  for (int i = 0; i < 4000; ++i) {
    std::array<uint8_t, 4> p = {0x09, 0x90, uint8_t(i & 0x7F), 0x40};
    // Four microframes apart is one packet every 0.5 ms, so 4000 packets last 2 s, far longer than
    // the 40 rounds run.
    device_->Inner().ScriptMidiIn(0x81, mf + uint64_t(i) * 4, p.data());
  }
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
    // The run length changes from round to round, 0 to 4 ms plus one of three small offsets, so
    // the halt meets the loop at different points. The 15 combinations repeat every 15 rounds, and
    // rounds 0, 15 and 30 halt without any run at all.
    machine().RunFor(LONGLONG(round % 5) * kMillisecond + (round % 3) * 1250);
    EXPECT_EQ(HaltTransfer(&owner_.in), STATUS_SUCCESS);
    ASSERT_TRUE(IsTransferIdle(&owner_.in)) << "round " << round;
    // Checked apart from the idle flag: the loop may look idle while the device layer still counts
    // a request as outstanding.
    ASSERT_EQ(owner_.usb->OutstandingRequests(), 0) << "round " << round;
  }
  ReleaseTransfer(&owner_.in);
  EXPECT_EQ(owner_.in.Buffer, nullptr);
}

TEST_F(MidiUsbTest, UnplugDuringTraffic) {
  ASSERT_EQ(StartModel("0A14"), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.in), STATUS_SUCCESS);
  ASSERT_EQ(PrepareTransfer(&owner_.out), STATUS_SUCCESS);
  // The buffer follows the endpoint's packet size, 512 for this high-speed model against 64 in the
  // layouts above.
  EXPECT_EQ(owner_.out.Length, 512);
  ASSERT_EQ(StartTransfer(&owner_.in), STATUS_SUCCESS);
  ASSERT_EQ(StartTransfer(&owner_.out), STATUS_SUCCESS);
  for (int round = 0; round < 20; ++round) {
    // 20 rounds of 50 are 1000 packets, which fit in the ring even if none were sent, so Queue
    // cannot fail for lack of room.
    owner_.Queue(50, uint8_t(round));
    // One note for each of the two cables; the cable number is the high half of the first byte.
    Script(0x83, {{0x09, 0x90, 0x40, 0x7F}, {0x19, 0x91, 0x40, 0x7F}});
    machine().RunFor(kMillisecond);
  }
  host_->Unplug();  // the remove handler halts, releases and frees
  // Null already here, before TearDown, so the removal ran inside Unplug.
  EXPECT_EQ(owner_.usb, nullptr);
  // Both loops ended (failed by the stack or halted by the removal) and
  // nothing is left in flight.
  EXPECT_TRUE(IsTransferIdle(&owner_.in));
  EXPECT_TRUE(IsTransferIdle(&owner_.out));
  EXPECT_EQ(owner_.in.Buffer, nullptr);
  EXPECT_EQ(owner_.out.Buffer, nullptr);
  EXPECT_GT(PacketsAtDevice(0x03), 0u);
  EXPECT_EQ(machine().PoolCountByTag()[MIDI_POOL_TAG], 0u);
  // The device layer has its own pool tag and is counted separately from the loops' buffers.
  EXPECT_EQ(machine().PoolCountByTag()[USBAUDIO_POOL_TAG], 0u);
}

TEST_F(MidiUsbTest, IsochronousPipeIsRefused) {
  MidiLayout l;
  l.audioAfter = true;
  ASSERT_EQ(StartLayout(l), STATUS_SUCCESS);
  // The audio interface is number 2 when no HID interface comes before it. Its isochronous
  // endpoint is only in alternate 1, so the pipe exists after this call.
  ASSERT_EQ(owner_.usb->SelectAlternate(2, 1), STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION iso = owner_.usb->FindPipe(0x03);
  ASSERT_NE(iso, nullptr);
  UCHAR buffer[16];
  // The refusal has to come before anything is submitted, as the count below shows; no completion
  // routine or context is given.
  EXPECT_EQ(owner_.usb->SubmitBulkTransfer(iso, buffer, 16, FALSE, nullptr, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(owner_.usb->OutstandingRequests(), 0);
}

}  // namespace
