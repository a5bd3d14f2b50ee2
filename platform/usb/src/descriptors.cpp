/*
 * Turns the raw descriptor bytes of a USB device into checked structures and derives from them
 * what the bus needs. Parsing comes first: it walks the configuration descriptor by descriptor and
 * stops at the first fault with a message that says where. The parsed result then feeds the split
 * into functions, while the endpoint helpers at the end are plain calculations on one parsed
 * endpoint and the bus speed. No state is kept between calls.
 */
#include "descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace tvq7sim {
namespace usb {

namespace {

std::string At(size_t offset, const char *what) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "byte %zu: %s", offset, what);
  return buf;
}

}  // namespace

const AltInfo *ConfigInfo::Find(UCHAR number, UCHAR alternate) const {
  for (const AltInfo &a : alts)
    if (a.number == number && a.alternate == alternate) return &a;
  return nullptr;
}

// Null only when no alternate setting has this number. SplitFunctions passes numbers taken from
// alts and so uses the result unchecked.
const AltInfo *ConfigInfo::First(UCHAR number) const {
  if (const AltInfo *a = Find(number, 0)) return a;
  for (const AltInfo &a : alts)
    if (a.number == number) return &a;
  return nullptr;
}

// The set removes the duplicates that several alternate settings of one interface cause and yields
// the numbers in ascending order.
std::vector<UCHAR> ConfigInfo::InterfaceNumbers() const {
  std::set<UCHAR> numbers;
  for (const AltInfo &a : alts) numbers.insert(a.number);
  return std::vector<UCHAR>(numbers.begin(), numbers.end());
}

bool ParseDeviceDescriptor(const std::vector<uint8_t> &raw, USB_DEVICE_DESCRIPTOR *device, std::string *error) {
  if (raw.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
    *error = At(raw.size(), "device descriptor shorter than 18 bytes");
    return false;
  }
  // A bLength above 18 is accepted, and the bytes past the known fields are ignored.
  if (raw[0] < sizeof(USB_DEVICE_DESCRIPTOR) || raw[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
    *error = At(0, "not a device descriptor");
    return false;
  }
  std::memcpy(device, raw.data(), sizeof(*device));
  return true;
}

bool ParseConfiguration(const std::vector<uint8_t> &raw, ConfigInfo *config, std::string *error) {
  *config = ConfigInfo();
  if (raw.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    *error = At(raw.size(), "configuration descriptor shorter than 9 bytes");
    return false;
  }
  if (raw[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || raw[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    *error = At(0, "not a configuration descriptor");
    return false;
  }
  // wTotalLength is little-endian: the bytes 0x29 0x00 give 41. Data in raw beyond that total is
  // ignored.
  size_t total = size_t(raw[2]) | (size_t(raw[3]) << 8);
  if (total > raw.size()) {
    *error = At(raw.size(), "wTotalLength runs past the data");
    return false;
  }
  if (total < raw[0]) {
    *error = At(2, "wTotalLength shorter than the descriptor itself");
    return false;
  }
  config->numInterfaces = raw[4];
  config->value = raw[5];
  AltInfo *current = nullptr;
  for (size_t p = raw[0]; p < total;) {
    if (total - p < 2) {
      *error = At(p, "truncated descriptor header");
      return false;
    }
    UCHAR length = raw[p], type = raw[p + 1];
    // The walk advances by bLength, so 0 would loop forever and 1 would not cover the type byte.
    if (length < 2) {
      *error = At(p, "descriptor with bLength below 2");
      return false;
    }
    // total - p cannot underflow because p stays below total here; the check keeps d[0] to
    // d[length - 1] inside raw.
    if (length > total - p) {
      *error = At(p, "descriptor runs past wTotalLength");
      return false;
    }
    const uint8_t *d = &raw[p];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
        *error = At(p, "interface descriptor shorter than 9 bytes");
        return false;
      }
      AltInfo alt;
      alt.number = d[2];
      alt.alternate = d[3];
      alt.numEndpoints = d[4];
      alt.cls = d[5];
      alt.subClass = d[6];
      alt.protocol = d[7];
      // Find identifies a setting by this pair, so a second copy could never be reached.
      if (config->Find(alt.number, alt.alternate)) {
        *error = At(p, "interface and alternate setting listed twice");
        return false;
      }
      config->alts.push_back(alt);
      // push_back may have moved the elements, so the pointer is taken anew after each insertion.
      current = &config->alts.back();
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        *error = At(p, "endpoint descriptor shorter than 7 bytes");
        return false;
      }
      if (!current) {
        *error = At(p, "endpoint descriptor before any interface");
        return false;
      }
      // Endpoint descriptors beyond the declared bNumEndpoints are skipped; fewer than declared is
      // refused after the walk.
      if (current->endpoints.size() < current->numEndpoints) {
        EndpointInfo ep;
        ep.address = d[2];
        ep.attributes = d[3];
        ep.wMaxPacketSize = USHORT(d[4] | (d[5] << 8));
        ep.interval = d[6];
        if ((ep.address & USB_ENDPOINT_ADDRESS_MASK) == 0) {
          *error = At(p, "endpoint descriptor for endpoint 0");
          return false;
        }
        for (const EndpointInfo &other : current->endpoints)
          if (other.address == ep.address) {
            *error = At(p, "endpoint address used twice in one alternate setting");
            return false;
          }
        current->endpoints.push_back(ep);
      }
    } else if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) {
        *error = At(p, "interface association descriptor shorter than 8 bytes");
        return false;
      }
      IadInfo iad;
      iad.first = d[2];
      iad.count = d[3];
      iad.cls = d[4];
      iad.subClass = d[5];
      iad.protocol = d[6];
      config->iads.push_back(iad);
    } else if (current) {
      // Class-specific descriptors are kept whole, length byte included, so that AudioCollection
      // can walk them the same way. Those before the first interface are dropped.
      current->extra.insert(current->extra.end(), d, d + length);
    }
    p += length;
  }
  for (const AltInfo &a : config->alts)
    if (a.endpoints.size() < a.numEndpoints) {
      *error = "interface " + std::to_string(a.number) + " alternate " + std::to_string(a.alternate) +
               ": fewer endpoint descriptors than bNumEndpoints";
      return false;
    }
  if (config->alts.empty()) {
    *error = At(total, "configuration without interfaces");
    return false;
  }
  return true;
}

// Class 0 leaves the class to the interfaces; the other triple marks devices that use interface
// associations. A single interface is not enough, however many alternate settings it has.
bool IsComposite(const USB_DEVICE_DESCRIPTOR &device, const ConfigInfo &config) {
  bool compositeClass = device.bDeviceClass == 0x00 ||
                        (device.bDeviceClass == USB_DEVICE_CLASS_MISCELLANEOUS && device.bDeviceSubClass == 0x02 &&
                         device.bDeviceProtocol == 0x01);
  return compositeClass && config.InterfaceNumbers().size() > 1;
}

namespace {

// Interfaces an audio control interface of the 1.0 class names in its header.
std::vector<UCHAR> AudioCollection(const AltInfo &control) {
  std::vector<UCHAR> members;
  const std::vector<uint8_t> &x = control.extra;
  // Each step needs a length byte of at least 2 that stays within x, so the loop ends on malformed
  // data instead of reading past it.
  for (size_t p = 0; p + 2 <= x.size() && x[p] >= 2 && p + x[p] <= x.size(); p += x[p]) {
    const uint8_t *d = &x[p];
    if (d[1] != 0x24 || x[p] < 3 || d[2] != 0x01) continue;  // class-specific interface header
    if (x[p] < 8) break;
    USHORT bcdADC = USHORT(d[3] | (d[4] << 8));
    if (bcdADC >= 0x0200) break;  // the 2.0 header carries no collection
    UCHAR count = d[7];
    // The count byte is held against the descriptor's real length: with x[p] = 9 and count = 4
    // only d[8] is read.
    for (UCHAR i = 0; i < count && size_t(8) + i < x[p]; ++i) members.push_back(d[8 + i]);
    break;
  }
  return members;
}

}  // namespace

// Interfaces are given out in two passes: first by the interface associations, then one by one,
// with audio control interfaces pulling in their streaming interfaces. An interface belongs to the
// first function that claims it.
std::vector<FunctionLayout> SplitFunctions(const ConfigInfo &config) {
  std::vector<UCHAR> numbers = config.InterfaceNumbers();
  std::set<UCHAR> present(numbers.begin(), numbers.end());
  std::set<UCHAR> taken;
  std::vector<FunctionLayout> functions;
  auto add = [&](std::vector<UCHAR> members) {
    std::vector<UCHAR> kept;
    // Numbers the configuration does not have and those already taken are dropped; a group left
    // empty makes no function.
    for (UCHAR n : members)
      if (present.count(n) && !taken.count(n)) kept.push_back(n);
    if (kept.empty()) return;
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (UCHAR n : kept) taken.insert(n);
    FunctionLayout f;
    f.interfaces = kept;
    f.first = kept.front();
    const AltInfo *a = config.First(f.first);
    f.cls = a->cls;
    f.subClass = a->subClass;
    f.protocol = a->protocol;
    functions.push_back(f);
  };
  for (const IadInfo &iad : config.iads) {
    std::vector<UCHAR> members;
    // Unsigned arithmetic keeps first = 250 with count = 10 from wrapping: it yields 250 to 255.
    for (unsigned n = iad.first; n < unsigned(iad.first) + iad.count && n < 256; ++n) members.push_back(UCHAR(n));
    add(members);
  }
  for (UCHAR n : numbers) {
    if (taken.count(n)) continue;
    const AltInfo *a = config.First(n);
    std::vector<UCHAR> members = {n};
    if (a->cls == USB_DEVICE_CLASS_AUDIO && a->subClass == 0x01) {
      std::vector<UCHAR> collection = AudioCollection(*a);
      if (!collection.empty()) {
        members.insert(members.end(), collection.begin(), collection.end());
      } else {
        // No collection: the streaming interfaces that follow belong to it.
        for (UCHAR m = UCHAR(n + 1); present.count(m) && !taken.count(m); ++m) {
          const AltInfo *b = config.First(m);
          if (b->cls != USB_DEVICE_CLASS_AUDIO || b->subClass != 0x02) break;
          members.push_back(m);
          // Incrementing 255 would wrap to 0, so the scan ends here.
          if (m == 255) break;
        }
      }
    }
    add(members);
  }
  std::sort(functions.begin(), functions.end(),
            [](const FunctionLayout &a, const FunctionLayout &b) { return a.first < b.first; });
  return functions;
}

USBD_PIPE_TYPE PipeTypeOf(const EndpointInfo &endpoint) {
  switch (endpoint.attributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return UsbdPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK: return UsbdPipeTypeBulk;
    case USB_ENDPOINT_TYPE_INTERRUPT: return UsbdPipeTypeInterrupt;
    default: return UsbdPipeTypeControl;
  }
}

// Bits 0 to 10 hold the packet size and bits 11 and 12 the extra transactions per microframe at
// high speed: 0x1400 is 1024 bytes with 2 extra, giving 3072. The value 3 counts as 2.
USHORT EffectiveMaxPacket(const EndpointInfo &endpoint, bool highSpeed) {
  USHORT size = endpoint.wMaxPacketSize & 0x07FF;
  USBD_PIPE_TYPE type = PipeTypeOf(endpoint);
  if (highSpeed && (type == UsbdPipeTypeIsochronous || type == UsbdPipeTypeInterrupt)) {
    unsigned extra = (endpoint.wMaxPacketSize >> 11) & 3;
    if (extra > 2) extra = 2;
    size = USHORT(size * (1 + extra));
  }
  return size;
}

// High-speed periodic endpoints and full-speed isochronous ones use 2^(bInterval - 1) units: an
// interval of 4 is 8 microframes at high speed but 64 at full speed, where a unit is a frame.
ULONG PeriodMicroframes(const EndpointInfo &endpoint, bool highSpeed) {
  USBD_PIPE_TYPE type = PipeTypeOf(endpoint);
  if (type == UsbdPipeTypeIsochronous || (highSpeed && type == UsbdPipeTypeInterrupt)) {
    unsigned exponent = endpoint.interval < 1 ? 1 : endpoint.interval > 16 ? 16 : endpoint.interval;
    ULONG units = 1u << (exponent - 1);
    return highSpeed ? units : units * 8;
  }
  if (type == UsbdPipeTypeInterrupt) {  // full speed: bInterval frames, served at a power of two
    // Rounded down to a power of two: bInterval 10 gives 8 frames, 64 microframes.
    ULONG frames = endpoint.interval ? endpoint.interval : 1;
    ULONG period = 1;
    while (period * 2 <= frames) period *= 2;
    return period * 8;
  }
  return 0;
}

}  // namespace usb
}  // namespace tvq7sim
