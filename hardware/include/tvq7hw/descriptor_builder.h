// Builders for descriptor sets: one call per descriptor, arguments in the
// order of the descriptor's fields. Lengths and counts that follow from the
// layout (wTotalLength of the configuration and of class-specific headers,
// bNumInterfaces, bNumEndpoints, bLength) are filled in by Build().
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "tvq7hw/descriptors.h"

namespace tvq7hw {

Bytes DeviceDescriptor(uint16_t bcdUSB, uint8_t deviceClass, uint8_t deviceSubClass,
                       uint8_t deviceProtocol, uint8_t maxPacketSize0, uint16_t idVendor,
                       uint16_t idProduct, uint16_t bcdDevice, uint8_t iManufacturer,
                       uint8_t iProduct, uint8_t iSerialNumber, uint8_t numConfigurations = 1);

class ConfigBuilder {
 public:
  // bMaxPower in units of 2 mA.
  explicit ConfigBuilder(uint8_t configurationValue = 1, uint8_t attributes = 0x80,
                         uint8_t maxPower = 250, uint8_t iConfiguration = 0);

  // Any descriptor, taken as it stands (bLength included).
  ConfigBuilder &Add(const Bytes &descriptor);
  ConfigBuilder &Iad(uint8_t firstInterface, uint8_t interfaceCount, uint8_t functionClass,
                     uint8_t functionSubClass, uint8_t functionProtocol, uint8_t iFunction = 0);
  // bNumEndpoints is counted from the endpoints that follow.
  ConfigBuilder &Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass,
                           uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                           uint8_t iInterface = 0);
  ConfigBuilder &Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                          uint8_t interval);
  // The 9-byte form with bRefresh and bSynchAddress (audio 1.0, MIDI).
  ConfigBuilder &AudioEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                               uint8_t interval, uint8_t refresh, uint8_t synchAddress);
  // A class-specific header whose 16-bit total length at lengthOffset covers
  // itself and the class-specific interface descriptors that follow it.
  ConfigBuilder &Header(const Bytes &descriptor, size_t lengthOffset);

  Bytes Build() const;

 private:
  Bytes bytes_;
  std::vector<std::pair<size_t, size_t>> headers_;  // (descriptor offset, length field offset)
  uint8_t configurationValue_, attributes_, maxPower_, iConfiguration_;
};

// Audio class 2.0 descriptors.
namespace uac2 {
Bytes AcHeader(uint8_t category, uint8_t controls = 0, uint16_t bcdADC = 0x0200);
constexpr size_t kAcHeaderLengthOffset = 6;
Bytes ClockSource(uint8_t clockId, uint8_t attributes, uint8_t controls,
                  uint8_t assocTerminal = 0, uint8_t iClockSource = 0);
Bytes ClockSelector(uint8_t clockId, std::initializer_list<uint8_t> sources, uint8_t controls,
                    uint8_t iClockSelector = 0);
Bytes InputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                    uint8_t clockId, uint8_t channels, uint32_t channelConfig,
                    uint16_t controls = 0, uint8_t iChannelNames = 0, uint8_t iTerminal = 0);
Bytes OutputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                     uint8_t sourceId, uint8_t clockId, uint16_t controls = 0,
                     uint8_t iTerminal = 0);
// controls: master channel first.
Bytes FeatureUnit(uint8_t unitId, uint8_t sourceId, const std::vector<uint32_t> &controls,
                  uint8_t iFeature = 0);
Bytes SelectorUnit(uint8_t unitId, std::initializer_list<uint8_t> sources, uint8_t controls = 0,
                   uint8_t iSelector = 0);
Bytes AsGeneral(uint8_t terminalLink, uint8_t controls, uint8_t formatType, uint32_t formats,
                uint8_t channels, uint32_t channelConfig, uint8_t iChannelNames = 0);
Bytes FormatTypeI(uint8_t subslotSize, uint8_t bitResolution);
Bytes IsoEndpointGeneral(uint8_t attributes = 0, uint8_t controls = 0,
                         uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0);

// bmFormats bits of format type I.
constexpr uint32_t kPcm = 0x00000001;
constexpr uint32_t kPcm8 = 0x00000002;
constexpr uint32_t kIeeeFloat = 0x00000004;
constexpr uint32_t kRawData = 0x80000000;
}  // namespace uac2

// Audio class 1.0 descriptors.
namespace uac1 {
Bytes AcHeader(std::initializer_list<uint8_t> streamingInterfaces, uint16_t bcdADC = 0x0100);
constexpr size_t kAcHeaderLengthOffset = 5;
Bytes InputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                    uint8_t channels, uint16_t channelConfig, uint8_t iChannelNames = 0,
                    uint8_t iTerminal = 0);
Bytes OutputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                     uint8_t sourceId, uint8_t iTerminal = 0);
// controls: one bitmap of controlSize bytes per channel, master first.
Bytes FeatureUnit(uint8_t unitId, uint8_t sourceId, uint8_t controlSize,
                  const std::vector<uint32_t> &controls, uint8_t iFeature = 0);
Bytes AsGeneral(uint8_t terminalLink, uint8_t delay, uint16_t formatTag);
Bytes FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution,
                  std::initializer_list<uint32_t> rates);
Bytes FormatTypeIContinuous(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution,
                            uint32_t lowerRate, uint32_t upperRate);
Bytes IsoEndpointGeneral(uint8_t attributes, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0);
}  // namespace uac1

// MIDI streaming 1.0 descriptors.
namespace midi {
Bytes MsHeader(uint16_t bcdMSC = 0x0100);
constexpr size_t kMsHeaderLengthOffset = 5;
constexpr uint8_t kEmbedded = 0x01;
constexpr uint8_t kExternal = 0x02;
Bytes InJack(uint8_t jackType, uint8_t jackId, uint8_t iJack = 0);
// sources: (bSourceID, bSourcePin) per input pin.
Bytes OutJack(uint8_t jackType, uint8_t jackId,
              std::initializer_list<std::pair<uint8_t, uint8_t>> sources, uint8_t iJack = 0);
Bytes MsEndpoint(std::initializer_list<uint8_t> embeddedJacks);
}  // namespace midi

}  // namespace tvq7hw
