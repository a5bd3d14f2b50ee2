// The hub's reading of a device's descriptors: interfaces, alternate settings,
// endpoints and interface associations, and the split of a composite device
// into functions. Input comes from the device and is checked byte by byte.
#pragma once

#include <wdm.h>
#include <usb.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace tvq7sim {
namespace usb {

struct EndpointInfo {
  UCHAR address = 0;
  UCHAR attributes = 0;
  USHORT wMaxPacketSize = 0;
  UCHAR interval = 0;
};

struct AltInfo {
  UCHAR number = 0;
  UCHAR alternate = 0;
  UCHAR cls = 0, subClass = 0, protocol = 0;
  UCHAR numEndpoints = 0;  // as declared
  std::vector<EndpointInfo> endpoints;  // the endpoint descriptors that follow it
  std::vector<uint8_t> extra;           // other descriptors up to the next interface
};

struct IadInfo {
  UCHAR first = 0, count = 0;
  UCHAR cls = 0, subClass = 0, protocol = 0;
};

struct ConfigInfo {
  UCHAR value = 0;
  UCHAR numInterfaces = 0;
  std::vector<AltInfo> alts;
  std::vector<IadInfo> iads;

  const AltInfo *Find(UCHAR number, UCHAR alternate) const;
  const AltInfo *First(UCHAR number) const;  // alternate 0, else the first listed
  std::vector<UCHAR> InterfaceNumbers() const;  // ascending, unique
};

// False, with the reason naming the byte offset, for a descriptor set that is
// not a well-formed configuration.
bool ParseConfiguration(const std::vector<uint8_t> &raw, ConfigInfo *config, std::string *error);
bool ParseDeviceDescriptor(const std::vector<uint8_t> &raw, USB_DEVICE_DESCRIPTOR *device, std::string *error);

struct FunctionLayout {
  std::vector<UCHAR> interfaces;  // ascending
  UCHAR first = 0;
  UCHAR cls = 0, subClass = 0, protocol = 0;  // of the first interface
};

// The split the composite driver makes; empty for a device that is not
// composite (one function covering the whole device).
bool IsComposite(const USB_DEVICE_DESCRIPTOR &device, const ConfigInfo &config);
std::vector<FunctionLayout> SplitFunctions(const ConfigInfo &config);

// Pipe facts derived from an endpoint descriptor at a bus speed.
USBD_PIPE_TYPE PipeTypeOf(const EndpointInfo &endpoint);
USHORT EffectiveMaxPacket(const EndpointInfo &endpoint, bool highSpeed);
// Service period in microframes (0 for control and bulk).
ULONG PeriodMicroframes(const EndpointInfo &endpoint, bool highSpeed);

}  // namespace usb
}  // namespace tvq7sim
