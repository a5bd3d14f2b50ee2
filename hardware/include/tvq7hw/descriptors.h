// Descriptor sets of simulated USB devices: the device descriptor and the
// whole configuration descriptor, as a device returns them, plus the strings
// it answers. Loaded from raw bytes or from `lsusb -v` text, written back as
// either. Plain C++: no platform needed, so tools and fuzzers can use it.
//
// No function here throws: failures come back as a LoadError naming the byte
// offset (raw input) or the line (text input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tvq7hw {

using Bytes = std::vector<uint8_t>;

struct DeviceDescriptors {
  Bytes device;         // 18 bytes
  Bytes configuration;  // wTotalLength bytes
  // String descriptors by index (index 0, the language list, is implied:
  // 0x0409 whenever any string exists).
  std::map<uint8_t, std::u16string> strings;

  // Device descriptor followed by the configuration, the raw file form.
  Bytes RawBytes() const;
  uint16_t VendorId() const;
  uint16_t ProductId() const;
  uint16_t BcdUsb() const;
};

struct LoadError {
  enum class Where { None, Offset, Line };
  Where where = Where::None;
  size_t position = 0;  // byte offset or 1-based line number
  std::string message;  // what is wrong, without the position
  std::string source;   // file name, when loaded from a file

  // "file: offset 27: ..." / "line 40: ..." / the message alone.
  std::string ToString() const;
};

struct LoadResult {
  bool ok = false;
  DeviceDescriptors descriptors;
  LoadError error;
  // What the loader changed or left out, one line each ("line 12: ..."),
  // for standard error.
  std::vector<std::string> notes;
  explicit operator bool() const { return ok; }
};

// Raw form: the 18-byte device descriptor immediately followed by the whole
// configuration descriptor. The descriptor chain must tile the configuration
// exactly (every bLength >= 2 and inside wTotalLength); standard interface and
// endpoint descriptors must be at least their standard size.
LoadResult ParseRawDescriptors(const uint8_t *data, size_t size);

// `lsusb -v` text of one device, as users paste it; its first configuration is
// used (a second device or configuration after it is left out, with a note).
// Fields are rebuilt from the printed values, descriptors lsusb shows only as
// a hex dump are taken from the dump. Strings printed after string indexes
// are kept. Outside the audio and MIDI functions a descriptor whose fields
// lsusb hides keeps its length, zero-filled, with a note; the audio and MIDI
// functions' descriptors must rebuild exactly or the text is refused.
LoadResult ParseLsusbText(std::string_view text);

// Largest raw set: the device descriptor and a configuration of the largest
// wTotalLength.
constexpr size_t kMaxRawDescriptorBytes = 18 + 65535;
// Largest file read at all: `lsusb -v` of the busiest device is far smaller.
constexpr size_t kMaxDescriptorFileBytes = 8u << 20;

// Picks the raw or the text form by content.
LoadResult LoadDescriptorBytes(const Bytes &contents);
// Reads at most kMaxDescriptorFileBytes (pipes and devices included; a FIFO
// nobody writes to reads as empty). Errors name the file and carry the
// system's error text.
LoadResult LoadDescriptorFile(const std::string &path);

// `lsusb -v` style text of a descriptor set (what ParseLsusbText reads back).
std::string FormatLsusbText(const DeviceDescriptors &descriptors);

// One descriptor inside a configuration.
struct DescriptorView {
  size_t offset = 0;
  const uint8_t *data = nullptr;
  uint8_t length = 0;
  uint8_t type = 0;
  uint8_t subtype() const { return length > 2 ? data[2] : 0; }
  uint8_t at(size_t i) const { return i < length ? data[i] : 0; }
  uint16_t u16(size_t i) const { return uint16_t(at(i) | (at(i + 1) << 8)); }
  uint32_t u24(size_t i) const { return at(i) | (at(i + 1) << 8) | (uint32_t(at(i + 2)) << 16); }
  uint32_t u32(size_t i) const { return u24(i) | (uint32_t(at(i + 3)) << 24); }
};

// Splits a configuration into its descriptors; stops (without error) at the
// first descriptor that is shorter than 2 bytes or runs past the end.
std::vector<DescriptorView> SplitDescriptors(const Bytes &configuration);

// USB descriptor types used across the simulator.
namespace desc {
constexpr uint8_t kDevice = 0x01;
constexpr uint8_t kConfiguration = 0x02;
constexpr uint8_t kString = 0x03;
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kInterfaceAssociation = 0x0B;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint8_t kSsEndpointCompanion = 0x30;
}  // namespace desc

}  // namespace tvq7hw
