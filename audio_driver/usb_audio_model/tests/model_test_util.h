// Shared pieces of the model tests: descriptor fixtures built one descriptor a
// line, and a fixture that parses them through a scripted device node.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_usb_bus.h"
#include "tvq7hw/descriptor_builder.h"
#include "tvq7sim/gtest_machine.h"
#include "usbaudio.h"

namespace tvq7test {

using tvq7hw::Bytes;
using tvq7hw::ConfigBuilder;
namespace u1 = tvq7hw::uac1;
namespace u2 = tvq7hw::uac2;

constexpr uint8_t kAudio = 0x01;
constexpr uint8_t kControl = 0x01;
constexpr uint8_t kStreaming = 0x02;
constexpr uint8_t kIso = 0x01;
constexpr uint8_t kIsoAsync = 0x05;     // isochronous, asynchronous, data
constexpr uint8_t kIsoAdaptive = 0x09;  // isochronous, adaptive, data
constexpr uint8_t kIsoSync = 0x0D;      // isochronous, synchronous, data
constexpr uint8_t kIsoFeedback = 0x11;  // isochronous, feedback
constexpr uint8_t kIsoImplicit = 0x25;  // isochronous, asynchronous, implicit-feedback data
constexpr uint16_t kUsbStreaming = 0x0101;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kMicrophone = 0x0201;

Bytes Device(uint16_t vendor = 0x1209, uint16_t product = 0x7A01, uint16_t bcdUsb = 0x0200);

// One PCM alternate of a class 2.0 streaming interface.
struct Alt2 {
  uint8_t channels = 2;
  uint8_t subslot = 4;
  uint8_t bits = 24;
  uint32_t formats = u2::kPcm;
  uint16_t maxPacket = 200;
  uint8_t interval = 1;
  uint8_t attributes = kIsoAsync;
  uint8_t feedback = 0;  // feedback endpoint address, 0 = none
};

// A streaming interface: alternate 0 without endpoints, then one alternate per
// entry, each with its data endpoint (and feedback endpoint).
void AddStream2(ConfigBuilder &b, uint8_t number, uint8_t terminal, uint8_t endpoint, const std::vector<Alt2> &alts,
                uint8_t interfaceClass = kAudio);

// Audio control interface of a plain class 2.0 device: clock source 0x10,
// render chain IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker), capture chain
// IT 4 (microphone) -> OT 5 (USB streaming). The clock source's controls
// default to a readable validity control.
void AddControl2(ConfigBuilder &b, uint8_t interfaceClass = kAudio, uint8_t clockControls = 0x07);

// The whole class 2.0 device: control, render interface 1 (OUT 0x01, feedback
// 0x81) and capture interface 2 (IN 0x82).
Bytes StandardUac2();

// A class 1.0 device: IT 1 (USB streaming) -> OT 3 (speaker), IT 4 (mic) ->
// OT 5 (USB streaming); render interface 1 (OUT 0x01, 16-bit stereo at the
// given rates), capture interface 2 (IN 0x82).
Bytes StandardUac1(std::initializer_list<uint32_t> rates = {44100, 48000});

// A class 1.0 control interface with IT 1 (USB streaming) and alternate 0 of
// render interface 1; the caller adds the alternates.
ConfigBuilder Uac1RenderControl();

// Offset of the n-th descriptor of the type (and subtype, when not 0xFF).
size_t FindOffset(const Bytes &config, uint8_t type, uint8_t subtype = 0xFF, int nth = 0);

// Names of the entities in list order, as GetName gives them.
std::vector<std::string> EntityNames(CUSBAudioCL &model);

class ModelTest : public tvq7sim::MachineTest {
 protected:
  explicit ModelTest(tvq7sim::MachineOptions options = tvq7sim::MachineOptions()) : MachineTest(options) {}
  void TearDown() override {
    Detach();
    EXPECT_EQ(ModelAllocations(), 0u) << "pool left allocated by the model";
  }

  void Detach() {
    delete model_;
    model_ = nullptr;
    bus_.reset();
  }
  size_t ModelAllocations() {
    auto counts = machine().PoolCountByTag();
    auto it = counts.find(USBAUDIO_POOL_TAG);
    return it == counts.end() ? 0 : it->second;
  }

  // A scripted node with the descriptors; the model is created (not parsed yet).
  FakeUsbBus &Attach(const Bytes &config, const Bytes &device = Device(),
                     FakeUsbBus::Options options = FakeUsbBus::Options());
  NTSTATUS Parse(const Bytes &config, const Bytes &device = Device(),
                 FakeUsbBus::Options options = FakeUsbBus::Options());
  NTSTATUS ParseAttached();
  NTSTATUS ParseAndConfigure(const Bytes &config, const Bytes &device = Device());

  CUSBAudioCL &model() { return *model_; }
  FakeUsbBus &bus() { return *bus_; }
  // Class 2.0 clock 0x10 offering these subranges.
  void ClockRanges(std::vector<AudioResponder::Subrange> ranges, uint8_t clock = 0x10) {
    bus_->Audio().ranges[clock] = std::move(ranges);
  }

 private:
  std::unique_ptr<FakeUsbBus> bus_;
  CUSBAudioCL *model_ = nullptr;
};

}  // namespace tvq7test
