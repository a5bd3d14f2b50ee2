/*
 * Builds USB descriptor bytes: a device descriptor, a whole configuration, and the audio and MIDI
 * class-specific blocks that go inside one. The descriptor functions chain their fields into a
 * Desc, whose Done() fills in the length byte. ConfigBuilder keeps finished descriptors in call
 * order in bytes_ and notes the place of class headers in headers_. Fields that depend on what
 * follows, namely the endpoint counts, the interface count and the total lengths, stay zero until
 * Build() walks the assembled bytes and patches them.
 */
#include "tvq7hw/descriptor_builder.h"

namespace tvq7hw {
namespace {

// Appends little-endian fields; the first byte (bLength) is set by Done().
class Desc {
 public:
  // Byte 0 is reserved at once so that every later field lands at its final offset.
  Desc(uint8_t type) { b_ = {0, type}; }
  Desc(uint8_t type, uint8_t subtype) { b_ = {0, type, subtype}; }
  Desc &u8(uint32_t v) { b_.push_back(uint8_t(v)); return *this; }
  // The wider writers are built from narrower ones, low part first, and u8 keeps just the low
  // eight bits. So u16(0x1234) appends 34 12, and u24(48000), which is 0xBB80, appends 80 BB 00.
  Desc &u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Desc &u24(uint32_t v) { return u16(v).u8(v >> 16); }
  Desc &u32(uint32_t v) { return u16(v).u16(v >> 16); }
  // For fields whose width is known only at run time. The size must be at most 4, because shifting
  // a 32-bit value by 32 or more is undefined; 0 appends nothing.
  Desc &n(uint32_t v, size_t size) {
    for (size_t i = 0; i < size; i++) u8(v >> (8 * i));
    return *this;
  }
  // The length includes the length byte itself and is stored in eight bits, so it is true only for
  // descriptors of up to 255 bytes.
  Bytes Done() {
    b_[0] = uint8_t(b_.size());
    return b_;
  }

 private:
  Bytes b_;
};

// Overwrites two bytes in place, low byte first, so both must already exist. Just the low 16 bits
// of the value are kept.
void Put16(Bytes &b, size_t at, size_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

}  // namespace

// The fields add up to 18 bytes, the exact length that ParseRawDescriptors demands of a device
// descriptor.
Bytes DeviceDescriptor(uint16_t bcdUSB, uint8_t deviceClass, uint8_t deviceSubClass,
                       uint8_t deviceProtocol, uint8_t maxPacketSize0, uint16_t idVendor,
                       uint16_t idProduct, uint16_t bcdDevice, uint8_t iManufacturer,
                       uint8_t iProduct, uint8_t iSerialNumber, uint8_t numConfigurations) {
  return Desc(desc::kDevice)
      .u16(bcdUSB).u8(deviceClass).u8(deviceSubClass).u8(deviceProtocol).u8(maxPacketSize0)
      .u16(idVendor).u16(idProduct).u16(bcdDevice)
      .u8(iManufacturer).u8(iProduct).u8(iSerialNumber).u8(numConfigurations)
      .Done();
}

ConfigBuilder::ConfigBuilder(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower,
                             uint8_t iConfiguration)
    : configurationValue_(configurationValue), attributes_(attributes), maxPower_(maxPower),
      iConfiguration_(iConfiguration) {}

// Copies the descriptor unchecked behind the earlier ones. The order of calls is the order in the
// output, which matters because Build() assigns endpoints to the interface before them.
ConfigBuilder &ConfigBuilder::Add(const Bytes &descriptor) {
  bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
  return *this;
}

ConfigBuilder &ConfigBuilder::Iad(uint8_t firstInterface, uint8_t interfaceCount,
                                  uint8_t functionClass, uint8_t functionSubClass,
                                  uint8_t functionProtocol, uint8_t iFunction) {
  return Add(Desc(desc::kInterfaceAssociation)
                 .u8(firstInterface).u8(interfaceCount).u8(functionClass)
                 .u8(functionSubClass).u8(functionProtocol).u8(iFunction)
                 .Done());
}

ConfigBuilder &ConfigBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass,
                                        uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                                        uint8_t iInterface) {
  // The zero at offset 4 is a counter: Build() adds one to it for each endpoint descriptor that
  // follows before the next interface.
  return Add(Desc(desc::kInterface)
                 .u8(number).u8(alternate).u8(0 /* bNumEndpoints, counted */)
                 .u8(interfaceClass).u8(interfaceSubClass).u8(interfaceProtocol).u8(iInterface)
                 .Done());
}

ConfigBuilder &ConfigBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                       uint8_t interval) {
  return Add(Desc(desc::kEndpoint).u8(address).u8(attributes).u16(maxPacketSize).u8(interval).Done());
}

ConfigBuilder &ConfigBuilder::AudioEndpoint(uint8_t address, uint8_t attributes,
                                            uint16_t maxPacketSize, uint8_t interval,
                                            uint8_t refresh, uint8_t synchAddress) {
  // Nine bytes instead of the seven that Endpoint() writes; the two extra fields come last, so the
  // shared ones keep their offsets.
  return Add(Desc(desc::kEndpoint)
                 .u8(address).u8(attributes).u16(maxPacketSize).u8(interval)
                 .u8(refresh).u8(synchAddress)
                 .Done());
}

// lengthOffset is where the 16-bit total length sits inside this descriptor: 6 for uac2::AcHeader,
// 5 for uac1::AcHeader and midi::MsHeader.
ConfigBuilder &ConfigBuilder::Header(const Bytes &descriptor, size_t lengthOffset) {
  // The offset must be taken before Add() grows bytes_, or it would point behind the header. It is
  // relative to bytes_, so Build() adds the size of the configuration descriptor.
  headers_.emplace_back(bytes_.size(), lengthOffset);
  return Add(descriptor);
}

// Patches a copy and leaves the builder unchanged, so it can be called again, also after more
// descriptors were added.
Bytes ConfigBuilder::Build() const {
  // The zeros are the total length at offset 2 and the interface count at offset 4, both filled in
  // below.
  Bytes out = Desc(desc::kConfiguration)
                  .u16(0).u8(0).u8(configurationValue_).u8(iConfiguration_)
                  .u8(attributes_).u8(maxPower_)
                  .Done();
  const size_t base = out.size();
  out.insert(out.end(), bytes_.begin(), bytes_.end());

  // Count interfaces (alternate 0) and each interface's endpoints.
  size_t interfaces = 0;
  // Zero means that no interface was seen yet; a real one can't start there, since the
  // configuration descriptor takes the first nine bytes.
  size_t lastInterface = 0;
  // A length below 2 ends the walk, as a zero would keep it on the same spot for ever.
  for (size_t at = base; at + 1 < out.size() && out[at] >= 2; at += out[at]) {
    if (out[at + 1] == desc::kInterface && out[at] >= 9) {
      // Alternate settings are further versions of one interface. Alternate 0 without endpoints
      // followed by alternate 1 with two adds one interface, yet the two endpoints are counted in
      // alternate 1.
      if (out[at + 3] == 0) interfaces++;
      lastInterface = at;
    } else if (out[at + 1] == desc::kEndpoint && lastInterface) {
      out[lastInterface + 4]++;
    }
  }
  out[4] = uint8_t(interfaces);

  // A header's total covers itself and the unbroken run of class-specific interface descriptors
  // after it. A UAC2 header (9), clock source (8), input terminal (17) and output terminal (12)
  // give 46, stored as 2E 00; the next standard descriptor ends the run.
  for (const auto &[offset, field] : headers_) {
    size_t at = base + offset;
    size_t total = 0;
    while (at < out.size() && out[at] >= 2 && out[at + 1] == desc::kCsInterface) {
      total += out[at];
      at += out[at];
    }
    Put16(out, base + offset + field, total);
  }
  // The total includes the nine bytes of the configuration descriptor itself.
  Put16(out, 2, out.size());
  return out;
}

namespace uac2 {

// The 16-bit zero at offset 6 is the total length, which is patched only if the descriptor is
// added through ConfigBuilder::Header().
Bytes AcHeader(uint8_t category, uint8_t controls, uint16_t bcdADC) {
  return Desc(desc::kCsInterface, 0x01).u16(bcdADC).u8(category).u16(0).u8(controls).Done();
}

Bytes ClockSource(uint8_t clockId, uint8_t attributes, uint8_t controls, uint8_t assocTerminal,
                  uint8_t iClockSource) {
  return Desc(desc::kCsInterface, 0x0A)
      .u8(clockId).u8(attributes).u8(controls).u8(assocTerminal).u8(iClockSource)
      .Done();
}

Bytes ClockSelector(uint8_t clockId, std::initializer_list<uint8_t> sources, uint8_t controls,
                    uint8_t iClockSelector) {
  // The list moves the fields behind it, so the length is 7 plus the number of sources, the
  // relation the formatter checks before it reads them.
  Desc d(desc::kCsInterface, 0x0B);
  d.u8(clockId).u8(sources.size());
  for (uint8_t s : sources) d.u8(s);
  return d.u8(controls).u8(iClockSelector).Done();
}

Bytes InputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                    uint8_t clockId, uint8_t channels, uint32_t channelConfig, uint16_t controls,
                    uint8_t iChannelNames, uint8_t iTerminal) {
  // The channel names index goes out before the controls, the reverse of the parameter order.
  return Desc(desc::kCsInterface, 0x02)
      .u8(terminalId).u16(terminalType).u8(assocTerminal).u8(clockId)
      .u8(channels).u32(channelConfig).u8(iChannelNames).u16(controls).u8(iTerminal)
      .Done();
}

Bytes OutputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                     uint8_t sourceId, uint8_t clockId, uint16_t controls, uint8_t iTerminal) {
  return Desc(desc::kCsInterface, 0x03)
      .u8(terminalId).u16(terminalType).u8(assocTerminal).u8(sourceId).u8(clockId)
      .u16(controls).u8(iTerminal)
      .Done();
}

Bytes FeatureUnit(uint8_t unitId, uint8_t sourceId, const std::vector<uint32_t> &controls,
                  uint8_t iFeature) {
  Desc d(desc::kCsInterface, 0x06);
  d.u8(unitId).u8(sourceId);
  // Each entry takes four bytes, two bits per control. Entry 0 is the master channel, so a stereo
  // unit passes three entries and gets 6 + 3 * 4 = 18 bytes.
  for (uint32_t c : controls) d.u32(c);
  return d.u8(iFeature).Done();
}

Bytes SelectorUnit(uint8_t unitId, std::initializer_list<uint8_t> sources, uint8_t controls,
                   uint8_t iSelector) {
  Desc d(desc::kCsInterface, 0x05);
  d.u8(unitId).u8(sources.size());
  for (uint8_t s : sources) d.u8(s);
  return d.u8(controls).u8(iSelector).Done();
}

Bytes AsGeneral(uint8_t terminalLink, uint8_t controls, uint8_t formatType, uint32_t formats,
                uint8_t channels, uint32_t channelConfig, uint8_t iChannelNames) {
  return Desc(desc::kCsInterface, 0x01)
      .u8(terminalLink).u8(controls).u8(formatType).u32(formats)
      .u8(channels).u32(channelConfig).u8(iChannelNames)
      .Done();
}

Bytes FormatTypeI(uint8_t subslotSize, uint8_t bitResolution) {
  return Desc(desc::kCsInterface, 0x02).u8(0x01).u8(subslotSize).u8(bitResolution).Done();
}

Bytes IsoEndpointGeneral(uint8_t attributes, uint8_t controls, uint8_t lockDelayUnits,
                         uint16_t lockDelay) {
  return Desc(desc::kCsEndpoint, 0x01)
      .u8(attributes).u8(controls).u8(lockDelayUnits).u16(lockDelay)
      .Done();
}

}  // namespace uac2

namespace uac1 {

Bytes AcHeader(std::initializer_list<uint8_t> streamingInterfaces, uint16_t bcdADC) {
  Desc d(desc::kCsInterface, 0x01);
  // The zero at offset 5 is the total length, one byte earlier than in UAC2 because there is no
  // category field.
  d.u16(bcdADC).u16(0).u8(streamingInterfaces.size());
  for (uint8_t i : streamingInterfaces) d.u8(i);
  return d.Done();
}

Bytes InputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                    uint8_t channels, uint16_t channelConfig, uint8_t iChannelNames,
                    uint8_t iTerminal) {
  return Desc(desc::kCsInterface, 0x02)
      .u8(terminalId).u16(terminalType).u8(assocTerminal).u8(channels).u16(channelConfig)
      .u8(iChannelNames).u8(iTerminal)
      .Done();
}

Bytes OutputTerminal(uint8_t terminalId, uint16_t terminalType, uint8_t assocTerminal,
                     uint8_t sourceId, uint8_t iTerminal) {
  return Desc(desc::kCsInterface, 0x03)
      .u8(terminalId).u16(terminalType).u8(assocTerminal).u8(sourceId).u8(iTerminal)
      .Done();
}

Bytes FeatureUnit(uint8_t unitId, uint8_t sourceId, uint8_t controlSize,
                  const std::vector<uint32_t> &controls, uint8_t iFeature) {
  Desc d(desc::kCsInterface, 0x06);
  d.u8(unitId).u8(sourceId).u8(controlSize);
  // Entries are cut to controlSize bytes: 0x0100 with size 1 is written as 00, so the size must
  // cover the highest control bit in use.
  for (uint32_t c : controls) d.n(c, controlSize);
  return d.u8(iFeature).Done();
}

Bytes AsGeneral(uint8_t terminalLink, uint8_t delay, uint16_t formatTag) {
  return Desc(desc::kCsInterface, 0x01).u8(terminalLink).u8(delay).u16(formatTag).Done();
}

Bytes FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution,
                  std::initializer_list<uint32_t> rates) {
  Desc d(desc::kCsInterface, 0x02);
  // The rate count doubles as the type of the list. Zero stands for a continuous range, so at
  // least one rate is needed here; FormatTypeIContinuous writes the other form.
  d.u8(0x01).u8(channels).u8(subframeSize).u8(bitResolution).u8(rates.size());
  // Rates take three bytes each: 44100 is 0xAC44 and becomes 44 AC 00.
  for (uint32_t r : rates) d.u24(r);
  return d.Done();
}

Bytes FormatTypeIContinuous(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution,
                            uint32_t lowerRate, uint32_t upperRate) {
  return Desc(desc::kCsInterface, 0x02)
      .u8(0x01).u8(channels).u8(subframeSize).u8(bitResolution).u8(0)
      .u24(lowerRate).u24(upperRate)
      .Done();
}

Bytes IsoEndpointGeneral(uint8_t attributes, uint8_t lockDelayUnits, uint16_t lockDelay) {
  return Desc(desc::kCsEndpoint, 0x01).u8(attributes).u8(lockDelayUnits).u16(lockDelay).Done();
}

}  // namespace uac1

namespace midi {

Bytes MsHeader(uint16_t bcdMSC) {
  // The zero at offset 5 is the total length, to be patched through ConfigBuilder::Header().
  return Desc(desc::kCsInterface, 0x01).u16(bcdMSC).u16(0).Done();
}

Bytes InJack(uint8_t jackType, uint8_t jackId, uint8_t iJack) {
  return Desc(desc::kCsInterface, 0x02).u8(jackType).u8(jackId).u8(iJack).Done();
}

Bytes OutJack(uint8_t jackType, uint8_t jackId,
              std::initializer_list<std::pair<uint8_t, uint8_t>> sources, uint8_t iJack) {
  Desc d(desc::kCsInterface, 0x03);
  d.u8(jackType).u8(jackId).u8(sources.size());
  // Each source is a pair of bytes, so the descriptor is 7 + 2 * n bytes long and iJack moves with
  // n.
  for (const auto &[id, pin] : sources) d.u8(id).u8(pin);
  return d.u8(iJack).Done();
}

Bytes MsEndpoint(std::initializer_list<uint8_t> embeddedJacks) {
  Desc d(desc::kCsEndpoint, 0x01);
  d.u8(embeddedJacks.size());
  for (uint8_t j : embeddedJacks) d.u8(j);
  return d.Done();
}

}  // namespace midi
}  // namespace tvq7hw
