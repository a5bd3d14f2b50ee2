/*
 * Simulates a USB device for the stack tests. Descriptor builders produce the raw bytes a
 * TestDevice is constructed with, and the host side then drives it through control, isochronous
 * and bulk calls. A test scripts replies by queueing data, stalls, NAKs and faults, and afterwards
 * reads back what was logged. One non-recursive mutex guards the state both sides share, so calls
 * out to the attached host are made after it is released.
 */
#include "test_device.h"

#include <algorithm>
#include <cstring>

#include "tvq7sim/machine.h"

namespace usbtest {

// Multi-byte fields go out low byte first, so vid 0x1234 becomes 0x34, 0x12. Endpoint 0 takes
// 64-byte packets, the manufacturer and product strings have indexes 1 and 2, there is no serial
// string, and one configuration is declared.
Bytes DeviceDescriptor(USHORT vid, USHORT pid, UCHAR cls, UCHAR sub, UCHAR prot, USHORT bcdUSB, USHORT bcdDevice) {
  return {18,
          USB_DEVICE_DESCRIPTOR_TYPE,
          UCHAR(bcdUSB),
          UCHAR(bcdUSB >> 8),
          cls,
          sub,
          prot,
          64,
          UCHAR(vid),
          UCHAR(vid >> 8),
          UCHAR(pid),
          UCHAR(pid >> 8),
          UCHAR(bcdDevice),
          UCHAR(bcdDevice >> 8),
          1,
          2,
          0,
          1};
}

ConfigBuilder &ConfigBuilder::Iad(UCHAR first, UCHAR count, UCHAR cls, UCHAR sub, UCHAR prot) {
  Bytes d = {8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, first, count, cls, sub, prot, 0};
  body_.insert(body_.end(), d.begin(), d.end());
  return *this;
}

// The endpoint count is written as given, so the caller must follow with that many Endpoint calls.
ConfigBuilder &ConfigBuilder::Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR sub,
                                        UCHAR prot) {
  Bytes d = {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, sub, prot, 0};
  body_.insert(body_.end(), d.begin(), d.end());
  return *this;
}

// maxPacket is the whole wMaxPacketSize field, including the extra-transaction bits: (2 << 11) |
// 1024 is 0x1400 and is stored as 0x00, 0x14.
ConfigBuilder &ConfigBuilder::Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
  Bytes d = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, UCHAR(maxPacket), UCHAR(maxPacket >> 8), interval};
  body_.insert(body_.end(), d.begin(), d.end());
  return *this;
}

ConfigBuilder &ConfigBuilder::Raw(const Bytes &bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Prepends the configuration header, whose total length and interface count are only known once
// the body is complete.
Bytes ConfigBuilder::Build() const {
  // Keyed by interface number so that alternate settings count once: interface 0 plus interface 1
  // with alternates 0 and 1 gives 2, not 3.
  std::map<UCHAR, bool> numbers;
  // Steps from descriptor to descriptor by their length byte. A length below 2 ends the walk,
  // since a zero length would never advance.
  for (size_t p = 0; p + 2 <= body_.size() && body_[p] >= 2; p += body_[p])
    if (body_[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) numbers[body_[p + 2]] = true;
  size_t total = 9 + body_.size();
  const UCHAR header[9] = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, UCHAR(total), UCHAR(total >> 8),
                           UCHAR(numbers.size()), 1, 0, 0x80, 50};
  // Sized once and filled: appending to a 9-byte vector trips GCC's bounds
  // analysis of the reallocation at -O3.
  Bytes out(total);
  std::copy(header, header + 9, out.begin());
  std::copy(body_.begin(), body_.end(), out.begin() + 9);
  return out;
}

TestDevice::TestDevice(Bytes device, Bytes config, tvq7sim::UsbSpeed speed)
    : device_(std::move(device)), config_(std::move(config)), speed_(speed) {}

bool TestDevice::IsConnected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

USBD_STATUS TestDevice::Control(const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns before the request is logged, so attempts answered with NAK do not appear in
  // Controls().
  if (controlNak_) return tvq7sim::kUsbNak;
  ControlRecord record{setup, {}, tvq7sim::Machine::Current()->Now()};
  // Only OUT requests carry data from the host; for IN requests the buffer is still to be filled.
  if (!(setup.bmRequestType & 0x80)) record.data.assign(data, data + setup.wLength);
  controls_.push_back(record);
  *actual = 0;
  // Cuts a reply to wLength, as a device must: a host asking for 9 bytes of a 50-byte
  // configuration gets just the header and learns the total length from it.
  auto answer = [&](const Bytes &bytes) {
    *actual = ULONG(std::min<size_t>(bytes.size(), setup.wLength));
    std::memcpy(data, bytes.data(), *actual);
    return USBD_STATUS_SUCCESS;
  };
  if ((setup.bmRequestType & 0x60) == 0) {  // standard
    switch (setup.bRequest) {
      case USB_REQUEST_GET_DESCRIPTOR: {
        UCHAR type = UCHAR(setup.wValue >> 8), index = UCHAR(setup.wValue);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) return answer(device_);
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) return answer(config_);
        // String 0 is the list of supported languages, here only 0x0409, US English. Other indexes
        // return a generated name, so index 2 reads "T2".
        if (type == USB_STRING_DESCRIPTOR_TYPE && index == 0) return answer({4, 3, 0x09, 0x04});
        if (type == USB_STRING_DESCRIPTOR_TYPE) return answer({6, 3, 'T', 0, UCHAR('0' + index), 0});
        return USBD_STATUS_STALL_PID;
      }
      case USB_REQUEST_SET_CONFIGURATION:
        configuration_ = UCHAR(setup.wValue);
        // Configuring puts each interface back to alternate 0 and clears the endpoint halts.
        alternate_.clear();
        stalled_.clear();
        return USBD_STATUS_SUCCESS;
      case USB_REQUEST_SET_INTERFACE:
        alternate_[UCHAR(setup.wIndex)] = UCHAR(setup.wValue);
        return USBD_STATUS_SUCCESS;
      case USB_REQUEST_GET_INTERFACE:
        // An interface that was never set gets a fresh map entry, which is 0, the default
        // alternate.
        return answer({alternate_[UCHAR(setup.wIndex)]});
      case USB_REQUEST_CLEAR_FEATURE:
        // wIndex holds the endpoint address with its direction bit, the same key Stall() uses, so
        // the host's clear-halt request undoes a stall set by the test.
        if ((setup.bmRequestType & 0x1F) == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
          stalled_[UCHAR(setup.wIndex)] = false;
          return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
      case USB_REQUEST_GET_STATUS:
        return answer({0, 0});
      default:
        return USBD_STATUS_STALL_PID;
    }
  }
  // Class and vendor requests: request 0xFF is refused; IN requests answer
  // wLength bytes 0xA0, 0xA1, ...
  if (setup.bRequest == 0xFF) return USBD_STATUS_STALL_PID;
  if (setup.bmRequestType & 0x80) {
    Bytes bytes(setup.wLength);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xA0 + i);
    return answer(bytes);
  }
  *actual = setup.wLength;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS TestDevice::IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) {
  std::lock_guard<std::mutex> lock(mu_);
  // Logged before the failure check, so packets made to fail still show up in IsoOutPackets().
  isoOut_.push_back({endpoint, microframe, tvq7sim::Machine::Current()->Now(), Bytes(data, data + length)});
  auto &fail = isoFail_[endpoint];
  if (fail.first > 0) {
    --fail.first;
    return fail.second;
  }
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS TestDevice::IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength,
                              ULONG *actual) {
  std::lock_guard<std::mutex> lock(mu_);
  // The length callback runs with the mutex held and must not call back into this device. Without
  // a callback each packet is full length.
  ULONG n = isoInLength_ ? isoInLength_(endpoint, microframe, maxLength) : maxLength;
  if (n > maxLength) n = maxLength;
  for (ULONG i = 0; i < n; ++i) buffer[i] = IsoInByte(microframe, i);
  *actual = n;
  auto &fail = isoFail_[endpoint];
  // A failed packet reports zero bytes although the buffer has already been written.
  if (fail.first > 0) {
    --fail.first;
    *actual = 0;
    return fail.second;
  }
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS TestDevice::BulkOut(UCHAR endpoint, const uint8_t *data, ULONG length) {
  std::lock_guard<std::mutex> lock(mu_);
  // A halt takes precedence over NAK, and neither outcome logs the packet.
  if (stalled_[endpoint]) return USBD_STATUS_STALL_PID;
  if (outNak_[endpoint]) return tvq7sim::kUsbNak;
  bulkOut_.push_back({endpoint, 0, tvq7sim::Machine::Current()->Now(), Bytes(data, data + length)});
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS TestDevice::BulkIn(UCHAR endpoint, uint8_t *buffer, ULONG maxLength, ULONG *actual) {
  std::lock_guard<std::mutex> lock(mu_);
  *actual = 0;
  if (stalled_[endpoint]) return USBD_STATUS_STALL_PID;
  auto &queue = bulkIn_[endpoint];
  // No queued data means NAK, whereas a queued empty packet is delivered as a successful
  // zero-length transfer.
  if (queue.empty()) return tvq7sim::kUsbNak;
  Bytes &front = queue.front();
  ULONG n = ULONG(std::min<size_t>(front.size(), maxLength));
  std::memcpy(buffer, front.data(), n);
  *actual = n;
  // What did not fit stays at the front for the next read: 700 queued bytes read with a 512-byte
  // limit arrive as 512, then 188.
  front.erase(front.begin(), front.begin() + n);
  if (front.empty()) queue.pop_front();
  return USBD_STATUS_SUCCESS;
}

ULONGLONG TestDevice::OnFrame(ULONGLONG frame) {
  std::lock_guard<std::mutex> lock(mu_);
  ticks_.push_back(frame);
  // The requested tick is one-shot. After TickAt(100), frames below 100 keep returning 100; the
  // first frame at or past 100 clears it, even if 100 itself was skipped.
  if (tickAt_ != tvq7sim::kNoFrameTick && tickAt_ <= frame) tickAt_ = tvq7sim::kNoFrameTick;
  return tickAt_;
}

tvq7sim::UsbCompletionFault TestDevice::OnTransferCompleting(UCHAR endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = completionFault_.find(endpoint);
  // Each fault entry is used up by its count; after that, completions get the default value again.
  if (it == completionFault_.end() || it->second.first <= 0) return {};
  --it->second.first;
  return it->second.second;
}

void TestDevice::OnAttach(tvq7sim::UsbDeviceHost *host) {
  std::lock_guard<std::mutex> lock(mu_);
  host_ = host;
}

void TestDevice::OnDetach() {
  std::lock_guard<std::mutex> lock(mu_);
  host_ = nullptr;
}

void TestDevice::QueueBulkIn(UCHAR endpoint, Bytes packet) {
  tvq7sim::UsbDeviceHost *host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bulkIn_[endpoint].push_back(std::move(packet));
    host = host_;
  }
  // Called outside the lock because a host that called straight back into BulkIn would deadlock on
  // it. Before attachment there is no host to wake and the packet simply waits in the queue.
  if (host) host->WakeEndpoint(endpoint);
}

void TestDevice::Stall(UCHAR endpoint, bool stalled) {
  std::lock_guard<std::mutex> lock(mu_);
  stalled_[endpoint] = stalled;
}

void TestDevice::SetIsoInLength(std::function<ULONG(UCHAR, ULONGLONG, ULONG)> length) {
  std::lock_guard<std::mutex> lock(mu_);
  isoInLength_ = std::move(length);
}

void TestDevice::FailIsoPackets(UCHAR endpoint, int count, USBD_STATUS status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever count was left, so a count of 0 ends the failures early.
  isoFail_[endpoint] = {count, status};
}

void TestDevice::SetCompletionFault(UCHAR endpoint, tvq7sim::UsbCompletionFault fault, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  completionFault_[endpoint] = {count, fault};
}

void TestDevice::SetBulkOutNak(UCHAR endpoint, bool nak) {
  tvq7sim::UsbDeviceHost *host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    outNak_[endpoint] = nak;
    host = host_;
  }
  // Only lifting the NAK wakes the endpoint, as only then can a waiting transfer proceed.
  if (host && !nak) host->WakeEndpoint(endpoint);
}

void TestDevice::Disconnect() {
  tvq7sim::UsbDeviceHost *host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the host is notified, so that an IsConnected() call made in response already
    // sees the device gone.
    connected_ = false;
    host = host_;
  }
  if (host) host->ConnectionChanged();
}

void TestDevice::TickAt(ULONGLONG frame) {
  tvq7sim::UsbDeviceHost *host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tickAt_ = frame;
    host = host_;
  }
  if (host) host->RequestFrameTick(frame);
}

std::vector<OutPacket> TestDevice::IsoOutPackets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return isoOut_;
}
std::vector<OutPacket> TestDevice::BulkOutPackets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bulkOut_;
}
void TestDevice::OnSuspend(bool suspended) {
  std::lock_guard<std::mutex> lock(mu_);
  suspends_.push_back(suspended);
}

std::vector<bool> TestDevice::Suspends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return suspends_;
}

void TestDevice::SetControlNak(bool nak) {
  std::lock_guard<std::mutex> lock(mu_);
  // Does not wake the host: a pending control transfer is answered the next time Control() is
  // called.
  controlNak_ = nak;
}

std::vector<ControlRecord> TestDevice::Controls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return controls_;
}
std::vector<ULONGLONG> TestDevice::Ticks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ticks_;
}
UCHAR TestDevice::Configuration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configuration_;
}
UCHAR TestDevice::Alternate(UCHAR interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses find because operator[] would insert an entry, which a const method cannot do.
  auto it = alternate_.find(interfaceNumber);
  return it == alternate_.end() ? 0 : it->second;
}
bool TestDevice::Attached() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_ != nullptr;
}

}  // namespace usbtest
