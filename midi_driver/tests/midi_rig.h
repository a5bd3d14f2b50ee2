// Shared pieces of the MIDI driver's tests: small MIDI devices in the
// descriptor layouts real devices use, and a device wrapper that records the
// bulk packets a driver moves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptor_builder.h"
#include "tvq7sim/usb_device.h"

namespace midirig {

using tvq7hw::Bytes;

// A device with an audio control interface, a MIDIStreaming interface with
// OUT endpoint 0x01 and IN endpoint 0x81, and what the fields ask for.
struct MidiLayout {
  uint16_t bcdMSC = 0x0100;
  int embeddedIn = 1;   // render cables
  int embeddedOut = 1;  // capture cables
  int external = 1;     // external jacks each way
  bool element = false;
  bool headerCountsEndpoints = false;  // wTotalLength as in USB MIDI 1.0's own example
  bool hidAfter = false;               // a HID interface with an interrupt IN endpoint follows
  bool audioAfter = false;             // an audio streaming interface with an isochronous endpoint follows
  bool companions = false;             // SuperSpeed endpoint companions after each endpoint
  bool msGeneral = true;               // class-specific endpoint descriptors
  bool inEndpoint = true;
  bool midiStreaming = true;
  uint16_t packetSize = 64;
  tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::Full;
};

tvq7hw::DeviceDescriptors MidiDevice(const MidiLayout &layout);

// Forwards to a simulated device and records every bulk OUT packet's length.
class RecordingDevice : public tvq7sim::UsbDevice {
 public:
  explicit RecordingDevice(std::unique_ptr<tvq7hw::AudioDevice> inner) : inner_(std::move(inner)) {}
  std::vector<uint8_t> DeviceDescriptor() const override { return inner_->DeviceDescriptor(); }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return inner_->ConfigurationDescriptor(); }
  tvq7sim::UsbSpeed Speed() const override { return inner_->Speed(); }
  bool IsConnected() const override { return inner_->IsConnected(); }
  USBD_STATUS Control(const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) override {
    return inner_->Control(setup, data, actual);
  }
  USBD_STATUS IsoOut(UCHAR ep, ULONGLONG mf, const uint8_t *data, ULONG length) override {
    return inner_->IsoOut(ep, mf, data, length);
  }
  USBD_STATUS IsoIn(UCHAR ep, ULONGLONG mf, uint8_t *buffer, ULONG max, ULONG *actual) override {
    return inner_->IsoIn(ep, mf, buffer, max, actual);
  }
  USBD_STATUS BulkOut(UCHAR ep, const uint8_t *data, ULONG length) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      outPackets.push_back(length);
    }
    return inner_->BulkOut(ep, data, length);
  }
  USBD_STATUS BulkIn(UCHAR ep, uint8_t *buffer, ULONG max, ULONG *actual) override {
    return inner_->BulkIn(ep, buffer, max, actual);
  }
  ULONGLONG OnFrame(ULONGLONG frame) override { return inner_->OnFrame(frame); }
  tvq7sim::UsbCompletionFault OnTransferCompleting(UCHAR ep) override { return inner_->OnTransferCompleting(ep); }
  void OnAttach(tvq7sim::UsbDeviceHost *host) override { inner_->OnAttach(host); }
  void OnDetach() override { inner_->OnDetach(); }

  tvq7hw::AudioDevice &Inner() { return *inner_; }
  std::vector<ULONG> OutPackets() {
    std::lock_guard<std::mutex> lock(mu);
    return outPackets;
  }

 private:
  std::mutex mu;
  std::vector<ULONG> outPackets;
  std::unique_ptr<tvq7hw::AudioDevice> inner_;
};

}  // namespace midirig
