// A small scriptable USB device and descriptor builders for the stack tests.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "tvq7sim/usb_device.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

Bytes DeviceDescriptor(USHORT vid, USHORT pid, UCHAR cls = 0, UCHAR sub = 0, UCHAR prot = 0,
                       USHORT bcdUSB = 0x0200, USHORT bcdDevice = 0x0100);

// Builds a configuration descriptor set; wTotalLength and bNumInterfaces are
// filled by Build().
class ConfigBuilder {
 public:
  ConfigBuilder &Iad(UCHAR first, UCHAR count, UCHAR cls, UCHAR sub, UCHAR prot);
  ConfigBuilder &Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR sub = 0,
                           UCHAR prot = 0);
  ConfigBuilder &Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval);
  ConfigBuilder &Raw(const Bytes &bytes);
  Bytes Build() const;

 private:
  Bytes body_;
};

struct OutPacket {
  UCHAR endpoint;
  ULONGLONG microframe;
  LONGLONG time;  // machine time of the call
  Bytes data;
};

struct ControlRecord {
  tvq7sim::UsbSetup setup;
  Bytes data;  // OUT data stage
  LONGLONG time;
};

class TestDevice : public tvq7sim::UsbDevice {
 public:
  TestDevice(Bytes device, Bytes config, tvq7sim::UsbSpeed speed);

  std::vector<uint8_t> DeviceDescriptor() const override { return device_; }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return config_; }
  tvq7sim::UsbSpeed Speed() const override { return speed_; }
  bool IsConnected() const override;

  USBD_STATUS Control(const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) override;
  USBD_STATUS IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) override;
  USBD_STATUS IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength,
                    ULONG *actual) override;
  USBD_STATUS BulkOut(UCHAR endpoint, const uint8_t *data, ULONG length) override;
  USBD_STATUS BulkIn(UCHAR endpoint, uint8_t *buffer, ULONG maxLength, ULONG *actual) override;
  ULONGLONG OnFrame(ULONGLONG frame) override;
  tvq7sim::UsbCompletionFault OnTransferCompleting(UCHAR endpoint) override;
  void OnAttach(tvq7sim::UsbDeviceHost *host) override;
  void OnSuspend(bool suspended) override;
  std::vector<bool> Suspends() const;  // OnSuspend calls, in order
  void OnDetach() override;

  // Scripting (any thread).
  void QueueBulkIn(UCHAR endpoint, Bytes packet);  // wakes the endpoint
  void Stall(UCHAR endpoint, bool stalled = true);
  void SetIsoInLength(std::function<ULONG(UCHAR endpoint, ULONGLONG microframe, ULONG maxLength)> length);
  void FailIsoPackets(UCHAR endpoint, int count, USBD_STATUS status);
  void SetCompletionFault(UCHAR endpoint, tvq7sim::UsbCompletionFault fault, int count = 1);
  void SetBulkOutNak(UCHAR endpoint, bool nak);  // while set, OUT packets are refused
  void SetControlNak(bool nak);                  // while set, control requests get no answer
  void Disconnect();                             // unplugs itself
  void TickAt(ULONGLONG frame);

  // Observations.
  std::vector<OutPacket> IsoOutPackets() const;
  std::vector<OutPacket> BulkOutPackets() const;
  std::vector<ControlRecord> Controls() const;
  std::vector<ULONGLONG> Ticks() const;
  UCHAR Configuration() const;
  UCHAR Alternate(UCHAR interfaceNumber) const;
  bool Attached() const;

 private:
  mutable std::mutex mu_;
  Bytes device_, config_;
  tvq7sim::UsbSpeed speed_;
  tvq7sim::UsbDeviceHost *host_ = nullptr;
  bool connected_ = true;
  UCHAR configuration_ = 0;
  std::map<UCHAR, UCHAR> alternate_;
  std::map<UCHAR, bool> stalled_;
  std::map<UCHAR, bool> outNak_;
  std::map<UCHAR, std::deque<Bytes>> bulkIn_;
  std::map<UCHAR, std::pair<int, USBD_STATUS>> isoFail_;
  std::map<UCHAR, std::pair<int, tvq7sim::UsbCompletionFault>> completionFault_;
  std::function<ULONG(UCHAR, ULONGLONG, ULONG)> isoInLength_;
  std::vector<OutPacket> isoOut_, bulkOut_;
  std::vector<ControlRecord> controls_;
  bool controlNak_ = false;
  std::vector<bool> suspends_;
  std::vector<ULONGLONG> ticks_;
  ULONGLONG tickAt_ = tvq7sim::kNoFrameTick;
};

// Isochronous IN packet bytes the test device produces: byte i of the packet
// at microframe u is (u + i) & 0xFF.
inline uint8_t IsoInByte(ULONGLONG microframe, ULONG index) { return uint8_t((microframe + index) & 0xFF); }

}  // namespace usbtest
