// A scripted USB device node for the model's descriptor tests and the fuzzer:
// a physical device object that answers URBs at once from a descriptor set,
// and class and vendor requests through a responder the test sets up. No host
// controller, no frames: every request completes inside IoCallDriver.
#pragma once

#include <wdm.h>
#include <usb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tvq7hw/descriptors.h"
#include "tvq7sim/usb_device.h"

namespace tvq7test {

struct ControlCall {
  tvq7sim::UsbSetup setup;
  std::vector<uint8_t> data;  // host-to-device data, or the answer given
  USBD_STATUS status;
};

// Answers the class requests of an audio device from a small table: clock
// ranges, current rates, validity and selector positions; UAC1 endpoint rates.
struct AudioResponder {
  struct Subrange {
    uint32_t min, max, res;
  };
  std::map<uint8_t, std::vector<Subrange>> ranges;  // by clock id
  std::map<uint8_t, uint32_t> rates;                // current rate by clock id
  std::map<uint8_t, uint8_t> valid;                 // CLOCK_VALID by clock id (default 1)
  std::map<uint8_t, uint8_t> selectors;             // selector position by id (default 1)
  std::map<uint8_t, uint32_t> endpointRates;        // UAC1 endpoint sampling frequency by address
  std::map<uint8_t, uint8_t> connectors;            // connector bNrChannels by terminal id
  std::set<uint8_t> failing;                        // entity ids whose requests stall
  std::set<std::pair<uint8_t, uint32_t>> refusedRates;  // (clock id, rate) a SET refuses
  bool streamingMode = true;                        // answers the vendor mode request

  USBD_STATUS operator()(const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual);
};

class FakeUsbBus {
 public:
  struct Options {
    bool highSpeed = true;
    bool controllerName = false;  // answer GET_CONTROLLER_NAME (no controller behind it)
  };
  FakeUsbBus(const tvq7hw::Bytes &device, const tvq7hw::Bytes &configuration, Options options);
  FakeUsbBus(const tvq7hw::Bytes &device, const tvq7hw::Bytes &configuration)
      : FakeUsbBus(device, configuration, Options()) {}
  ~FakeUsbBus();
  FakeUsbBus(const FakeUsbBus &) = delete;
  FakeUsbBus &operator=(const FakeUsbBus &) = delete;

  PDEVICE_OBJECT Pdo() const { return pdo_; }
  // Another device behind the same node (the recorded requests are cleared).
  void Replace(const tvq7hw::Bytes &device, const tvq7hw::Bytes &configuration, Options options);

  // Class and vendor requests (default: an AudioResponder with no tables).
  std::function<USBD_STATUS(const tvq7sim::UsbSetup &, uint8_t *, ULONG *)> onControl;
  AudioResponder &Audio() { return audio_; }
  // Bytes a descriptor read returns, given what it asked for and what the
  // descriptor holds (default: the smaller). More than was asked is reported
  // as the transferred length, with only the asked bytes copied.
  std::function<ULONG(UCHAR type, ULONG requested, ULONG available, int readIndex)> descriptorLength;
  // Bytes to serve for a descriptor read instead of the descriptor (empty: no change).
  std::function<tvq7hw::Bytes(UCHAR type, int readIndex)> descriptorSource;
  // Answers an isochronous transfer at once: the hook fills the packets'
  // lengths and statuses (and the data) as it likes, true to the buffer or
  // not. Without a hook such transfers are refused.
  std::function<void(struct _URB_ISOCH_TRANSFER &)> onIsoTransfer;
  // Fails the request with this USBD status when it returns one other than success.
  std::function<USBD_STATUS(USHORT urbFunction)> failUrb;

  // What the node saw.
  std::vector<ControlCall> controlCalls;     // class and vendor requests
  std::vector<std::pair<UCHAR, UCHAR>> selectedAlternates;  // (interface, alternate) per SELECT_INTERFACE
  int selectConfigurations = 0;
  std::vector<UCHAR> configuredInterfaces;   // interfaces of the last SELECT_CONFIGURATION
  int busInterfaceReferences = 0;
  // Requests with this setup seen so far.
  size_t CountCalls(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex) const;

 private:
  NTSTATUS Dispatch(PIRP irp);
  NTSTATUS SubmitUrb(PURB urb);
  USBD_STATUS FillInterface(PUSBD_INTERFACE_INFORMATION info, ULONG room);
  static VOID Reference(PVOID context);
  static VOID Dereference(PVOID context);
  static BOOLEAN IsHighSpeed(PVOID context);
  static NTSTATUS QueryBusTime(PVOID context, PULONG frame);

  tvq7hw::Bytes device_, configuration_;
  Options options_;
  AudioResponder audio_;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::map<UCHAR, int> descriptorReads_;
  std::vector<std::vector<uint8_t>> pipes_;  // keeps pipe handles unique
  uintptr_t nextHandle_ = 0x1000;
};

}  // namespace tvq7test
