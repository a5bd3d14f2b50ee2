// Rebuilds descriptor bytes from `lsusb -v` text, as users paste it.
//
// lsusb prints one heading per descriptor ("Endpoint Descriptor:") and then
// its fields, one per line ("bLength  9"); other lines explain a field (bit
// names, "Transfer Type ..."), are lsusb's own notes, or belong to sections
// outside the configuration (device qualifier, status, BOS). A field's size
// follows from its name's prefix (b, w, d, t, bcd, id, i) and, for bitmaps,
// from the number of hex digits lsusb prints. Descriptors lsusb cannot decode
// appear as hex dumps and are taken from those.
//
// Pasted text loses its layout (mail clients turn spaces into non-breaking
// ones, editors shift lines), so structure comes from headings and field
// names, never from indentation.
//
// Descriptors of the audio and MIDI functions, and the device and
// configuration descriptors, must rebuild to exactly their bLength or the text
// is refused naming the line. Elsewhere a descriptor whose fields lsusb hides
// keeps the length lsusb shows, zero-filled, with a note. The configuration
// must come out exactly wTotalLength long.
#include <algorithm>
#include <cctype>
#include <optional>

#include "tvq7hw/descriptors.h"

namespace tvq7hw {
namespace {

// Headings of the descriptors the drivers read.
const char *const kAudioHeadings[] = {
    "AudioControl Interface Descriptor:", "AudioStreaming Interface Descriptor:",
    "AudioControl Endpoint Descriptor:",  "AudioStreaming Endpoint Descriptor:",
    "MIDIStreaming Interface Descriptor:", "MIDIStreaming Endpoint Descriptor:",
};

// Communications class descriptors: lsusb shows their fields but neither
// their length nor their type, which follow from the heading.
struct CdcHeading {
  const char *heading;
  uint8_t subtype;
};
const CdcHeading kCdcHeadings[] = {
    {"CDC Header:", 0x00},   {"CDC Call Management:", 0x01}, {"CDC ACM:", 0x02},
    {"CDC Union:", 0x06},    {"CDC Ethernet:", 0x0F},        {"CDC NCM:", 0x1A},
    {"CDC MBIM:", 0x1B},     {"CDC MBIM Extended:", 0x1C},
};

struct Line {
  size_t number = 0;
  std::string_view text;  // without surrounding blanks
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool UpperAt(const std::string &s, size_t i) { return i < s.size() && std::isupper(uint8_t(s[i])); }

int CdcSubtype(const std::string &heading) {
  for (const CdcHeading &c : kCdcHeadings)
    if (heading == c.heading) return c.subtype;
  return -1;
}

bool IsHexPair(std::string_view t) {
  return t.size() == 2 && std::isxdigit(uint8_t(t[0])) && std::isxdigit(uint8_t(t[1]));
}

// "07 24 01 ..." -> bytes; nullopt when anything else is there.
std::optional<Bytes> HexBytes(std::string_view t) {
  Bytes out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && t[i] == ' ') i++;
    if (i == t.size()) break;
    size_t j = i;
    while (j < t.size() && t[j] != ' ') j++;
    std::string_view tok = t.substr(i, j - i);
    if (!IsHexPair(tok)) return std::nullopt;
    out.push_back(uint8_t(std::stoul(std::string(tok), nullptr, 16)));
    i = j;
  }
  return out;
}

struct Field {
  std::string name;       // without index
  std::string value;      // the printed value token
  std::string_view rest;  // what lsusb printed after the value (a string, a name)
};

// "bmaControls( 1)     0x0000000f" or "tSamFreq[ 0]   48000" or "bLength  9".
std::optional<Field> ParseField(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (std::isalnum(uint8_t(t[i])) || t[i] == '_')) i++;
  if (i == 0) return std::nullopt;
  Field f;
  f.name = std::string(t.substr(0, i));
  if (i < t.size() && (t[i] == '(' || t[i] == '[')) {
    const char close = t[i] == '(' ? ')' : ']';
    size_t j = i + 1;
    while (j < t.size() && (t[j] == ' ' || std::isdigit(uint8_t(t[j])))) j++;
    if (j == t.size() || t[j] != close) return std::nullopt;
    i = j + 1;
  }
  if (i == t.size() || t[i] != ' ') return std::nullopt;
  while (i < t.size() && t[i] == ' ') i++;
  size_t j = i;
  while (j < t.size() && t[j] != ' ') j++;
  if (i == j) return std::nullopt;
  f.value = std::string(t.substr(i, j - i));
  while (j < t.size() && t[j] == ' ') j++;
  f.rest = t.substr(j);
  return f;
}

// Bytes a field takes, from its name; 0 when the name says nothing.
size_t SizeFromName(const std::string &n) {
  if (StartsWith(n, "bcd")) return 2;
  if (StartsWith(n, "id") && UpperAt(n, 2)) return 2;
  if ((StartsWith(n, "ba") || StartsWith(n, "Ba")) && UpperAt(n, 2)) return 1;
  if ((n[0] == 'b' || n[0] == 'i') && UpperAt(n, 1)) return 1;
  if ((StartsWith(n, "wa") && UpperAt(n, 2)) || (n[0] == 'w' && UpperAt(n, 1))) return 2;
  if ((StartsWith(n, "dw") && UpperAt(n, 2)) || (n[0] == 'd' && UpperAt(n, 1))) return 4;
  if (n[0] == 't' && UpperAt(n, 1)) return 3;
  return 0;
}

bool IsBitmapName(const std::string &n) {
  return (StartsWith(n, "bm") || StartsWith(n, "Bm")) && (UpperAt(n, 2) || (n.size() > 3 && n[2] == 'a' && UpperAt(n, 3)));
}

// A line that reads as a field: a field name, or a name in lsusb's style
// ("bFoo", "Mult") followed by a number. Explanations are words ("Transfer
// Type  Isochronous", "Will Not Detach", "PCM").
bool LooksLikeField(const Field &f) {
  if (f.name == "MaxPower" || SizeFromName(f.name) || IsBitmapName(f.name)) return true;
  return std::isdigit(uint8_t(f.value[0])) && f.name.size() > 1 && std::islower(uint8_t(f.name[1]));
}

// "Bus 001 Device 002: ID 1234:abcd ...", the line lsusb starts a device with.
bool IsBusLine(std::string_view t) {
  if (!StartsWith(t, "Bus ")) return false;
  size_t i = 4;
  while (i < t.size() && std::isdigit(uint8_t(t[i]))) i++;
  return i > 4 && StartsWith(t.substr(i), " Device ");
}

std::string Hex4(uint16_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 3; i >= 0; i--) s += kDigits[(v >> (4 * i)) & 0xF];
  return s;
}

std::u16string Utf8To16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > 1) {
      c &= 0x3F >> (n - 1);
      for (size_t k = 1; k < n && i + k < s.size(); k++) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    }
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

class Parser {
 public:
  LoadResult Run(std::string_view text);

 private:
  struct Pending {
    size_t line = 0;
    std::string heading;
    Bytes bytes;
    bool dump = false;           // a hex dump, possibly wrapped over lines
    size_t expectJunkLine = 0;   // a hex line is due after a "Junk at end" warning
    size_t warningLine = 0;      // lsusb warned it could not show the descriptor whole
    size_t hiddenLine = 0;       // a field whose bytes cannot be told; the rest is unknown
    std::string hiddenField;
    bool lengthFirst = false;    // the first field is bLength
  };

  bool Fail(size_t line, std::string message) {
    if (error_.message.empty()) error_ = {LoadError::Where::Line, line, std::move(message), {}};
    return false;
  }
  void Note(size_t line, std::string message) { notes_.push_back("line " + std::to_string(line) + ": " + message); }
  bool Strict(const Pending &p) const;
  bool Finish();  // closes the pending descriptor
  bool AddField(const Line &line, const Field &f);
  bool HandleLine(const Line &line);
  bool EndOfDevice(const Line &line, const std::string &what);
  bool StartDescriptor(const Line &line, bool dump, Bytes bytes);

  std::optional<Pending> cur_;
  enum class Phase { BeforeDevice, Device, After, Done } phase_ = Phase::BeforeDevice;
  DeviceDescriptors out_;
  bool haveConfig_ = false;
  size_t totalLengthLine_ = 0;
  uint32_t totalLength_ = 0;
  uint32_t lastElCapsSize_ = 0;
  uint8_t ifClass_ = 0;        // class of the interface the descriptors belong to
  bool inInterface_ = false;
  size_t warningLine_ = 0;     // a "Descriptor too short" warning not yet placed
  std::string warningText_;
  LoadError error_;
  std::vector<std::string> notes_;
};

// Descriptors that must come out whole: device, configuration, and those of
// the audio and MIDI functions.
bool Parser::Strict(const Pending &p) const {
  if (p.heading == "Device Descriptor:" || p.heading == "Configuration Descriptor:") return true;
  for (const char *h : kAudioHeadings)
    if (p.heading == h) return true;
  // Until its class is known, an interface may be the audio function's.
  if (p.heading == "Interface Descriptor:") return p.bytes.size() <= 5 || p.bytes[5] == 1;
  if (p.heading == "Interface Association:") return p.bytes.size() <= 4 || p.bytes[4] == 1;
  return inInterface_ && ifClass_ == 1;
}

bool Parser::Finish() {
  if (!cur_) return true;
  Pending p = std::move(*cur_);
  cur_.reset();
  const bool strict = Strict(p);
  if (p.heading == "Interface Descriptor:" && p.bytes.size() > 5) {
    inInterface_ = true;
    ifClass_ = p.bytes[5];
  }
  if (p.expectJunkLine) return Fail(p.expectJunkLine, "the bytes announced as junk at the end of the descriptor are missing");
  if (p.bytes.empty() && !p.dump) {
    if (p.heading == "Device Descriptor:" || p.heading == "Configuration Descriptor:")
      return Fail(p.line, "'" + p.heading + "' has no fields");
    // Otherwise a line ending in a colon with nothing under it explains something.
    if (strict && Contains(p.heading, "Descriptor")) return Fail(p.line, "cannot rebuild the bytes of '" + p.heading + "'");
    return true;
  }
  if (!p.dump && !p.lengthFirst && !strict && CdcSubtype(p.heading) >= 0) {
    const size_t length = 3 + p.bytes.size();
    if (length > 255) return Fail(p.line, "'" + p.heading + "' shows more than a descriptor holds");
    p.bytes.insert(p.bytes.begin(), {uint8_t(length), desc::kCsInterface, uint8_t(CdcSubtype(p.heading))});
    p.lengthFirst = true;
  }
  if (p.dump) {
    // A dump cut short on its way: outside the audio and MIDI functions the
    // rest is zeros.
    const size_t shown = p.bytes.size(), length = p.bytes[0];
    if (shown != length && strict)
      return Fail(p.line, "descriptor dump has " + std::to_string(shown) + " bytes but its bLength is " +
                              std::to_string(length));
    if (shown != length) {
      p.bytes.resize(length);
      Note(p.line, "the dump shows " + std::to_string(shown) + " of its " + std::to_string(length) +
                       " bytes; the other " + std::to_string(length - shown) + " are set to zero");
    }
  } else if (!p.lengthFirst) {
    if (strict) return Fail(p.line, "cannot rebuild the bytes of '" + p.heading + "'");
    return Fail(p.line, "'" + p.heading + "' shows no bLength, so its size cannot be told");
  } else if (p.bytes[0] != p.bytes.size()) {
    const size_t shown = p.bytes.size(), length = p.bytes[0];
    if (p.warningLine && shown > length) {
      // lsusb printed fields past a short descriptor's end: they are not its bytes.
      p.bytes.resize(length);
      Note(p.warningLine, "'" + p.heading + "' is " + std::to_string(length) + " bytes; the " +
                              std::to_string(shown - length) + " shown past its end are not used");
    } else if (strict) {
      if (p.warningLine && shown < length)
        return Fail(p.warningLine, "lsusb could not show this descriptor whole (" + warningText_ + ")");
      if (p.hiddenLine)
        return Fail(p.hiddenLine, "field '" + p.hiddenField + "' cannot be mapped back to descriptor bytes");
      return Fail(p.line, "'" + p.heading + "' rebuilds to " + std::to_string(shown) + " bytes but its bLength is " +
                              std::to_string(length));
    } else if (length < 2) {
      return Fail(p.line, "'" + p.heading + "' has a bLength of " + std::to_string(length));
    } else {
      p.bytes.resize(length);
      if (shown < length)
        Note(p.line, "'" + p.heading + "' shows " + std::to_string(shown) + " of its " + std::to_string(length) +
                         " bytes; the other " + std::to_string(length - shown) + " are set to zero");
      else
        Note(p.line, "'" + p.heading + "' shows " + std::to_string(shown - length) +
                         " bytes more than its bLength; they are not used");
    }
  } else if (p.hiddenLine && strict) {
    return Fail(p.hiddenLine, "field '" + p.hiddenField + "' cannot be mapped back to descriptor bytes");
  }
  if (p.heading == "Device Descriptor:") {
    if (p.bytes.size() != 18) return Fail(p.line, "the device descriptor must be 18 bytes");
    out_.device = std::move(p.bytes);
  } else {
    if (phase_ != Phase::Device || out_.device.empty() || !haveConfig_)
      return Fail(p.line, "'" + p.heading + "' outside the configuration");
    out_.configuration.insert(out_.configuration.end(), p.bytes.begin(), p.bytes.end());
  }
  return true;
}

bool Parser::AddField(const Line &line, const Field &f) {
  const std::string &n = f.name;
  const std::string &v = f.value;
  if (cur_->hiddenLine) return true;  // past a field of unknown size
  uint64_t value = 0;
  size_t size = 0;
  bool hex = StartsWith(v, "0x");
  size_t hexDigits = 0;

  auto parseNumber = [&]() -> bool {
    const char *s = v.c_str() + (hex ? 2 : 0);
    if (!*s) return false;
    for (const char *c = s; *c; c++) {
      if (hex ? !std::isxdigit(uint8_t(*c)) : !std::isdigit(uint8_t(*c))) return false;
    }
    hexDigits = hex ? v.size() - 2 : 0;
    if (hexDigits > 16 || (!hex && v.size() > 19)) return false;
    value = std::stoull(s, nullptr, hex ? 16 : 10);
    return true;
  };

  if (n == "MaxPower") {
    // "500mA": units of 2 mA, 8 mA for SuperSpeed devices.
    if (v.size() < 3 || v.substr(v.size() - 2) != "mA") return Fail(line.number, "MaxPower '" + v + "' is not in mA");
    std::string digits = v.substr(0, v.size() - 2);
    if (digits.size() > 9) return Fail(line.number, "MaxPower '" + v + "' is not in mA");
    for (char c : digits)
      if (!std::isdigit(uint8_t(c))) return Fail(line.number, "MaxPower '" + v + "' is not in mA");
    const uint32_t unit = out_.BcdUsb() >= 0x0300 ? 8 : 2;
    const uint64_t ma = std::stoull(digits);
    if (ma % unit) return Fail(line.number, "MaxPower " + digits + " mA is not a multiple of " + std::to_string(unit) + " mA");
    value = ma / unit;
    size = 1;
  } else if (StartsWith(n, "bcd")) {
    // "%2x.%02x"
    size_t dot = v.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 2 || v.size() != dot + 3)
      return Fail(line.number, "field '" + n + "' value '" + v + "' is not a version number");
    for (size_t i = 0; i < v.size(); i++)
      if (i != dot && !std::isxdigit(uint8_t(v[i])))
        return Fail(line.number, "field '" + n + "' value '" + v + "' is not a version number");
    value = (std::stoul(v.substr(0, dot), nullptr, 16) << 8) | std::stoul(v.substr(dot + 1), nullptr, 16);
    size = 2;
  } else {
    if (!parseNumber()) {
      if (!Strict(*cur_)) {
        // Shown in a form of its own ("48.000000MHz"): the rest is unknown.
        cur_->hiddenLine = line.number;
        cur_->hiddenField = n;
        return true;
      }
      return Fail(line.number, "field '" + n + "' has a value '" + v + "' that cannot be read back");
    }
    if (n == "bmElementCaps") {
      size = lastElCapsSize_;  // printed with a fixed width whatever its size
    } else if (IsBitmapName(n)) {
      if (!hex) {
        size = 1;
      } else if (hexDigits % 2 == 0 && hexDigits >= 2 && hexDigits <= 8) {
        size = hexDigits / 2;
      } else {
        return Fail(line.number, "bitmap '" + n + "' printed with " + std::to_string(hexDigits) + " hex digits");
      }
    } else {
      size = SizeFromName(n);
    }
    if (size == 0) {
      // The rest of this descriptor cannot be placed; decided when it closes.
      cur_->hiddenLine = line.number;
      cur_->hiddenField = n;
      return true;
    }
  }
  if (size == 0 || (size < 8 && value >> (8 * size)))
    return Fail(line.number, "field '" + n + "' value " + v + " does not fit in " + std::to_string(size) + " byte(s)");
  if (cur_->bytes.empty()) cur_->lengthFirst = n == "bLength";
  if (n == "bElCapsSize") lastElCapsSize_ = uint32_t(value);
  if (n == "wTotalLength" && cur_->heading == "Configuration Descriptor:") {
    totalLength_ = uint32_t(value);
    totalLengthLine_ = line.number;
  }
  // A string index followed by its text.
  if (n[0] == 'i' && UpperAt(n, 1) && value != 0 && !f.rest.empty())
    out_.strings[uint8_t(value)] = Utf8To16(f.rest);
  for (size_t i = 0; i < size; i++) cur_->bytes.push_back(uint8_t(value >> (8 * i)));
  // A union lists all its subordinate interfaces on one line.
  if (n == "bSlaveInterface") {
    std::string_view rest = f.rest;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find(' '), rest.size());
      const std::string number(rest.substr(0, end));
      if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(number) > 255)
        return Fail(line.number, "'" + std::string(line.text) + "' lists something that is not an interface number");
      cur_->bytes.push_back(uint8_t(std::stoul(number)));
      rest = rest.substr(end);
      while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    }
  }
  return true;
}

// Text past the first device's configuration: the rest is not read.
bool Parser::EndOfDevice(const Line &line, const std::string &what) {
  if (!Finish()) return false;
  Note(line.number, what);
  phase_ = Phase::Done;
  return true;
}

bool Parser::StartDescriptor(const Line &line, bool dump, Bytes bytes) {
  if (!Finish()) return false;
  cur_ = Pending{};
  cur_->line = line.number;
  cur_->heading = dump ? std::string(line.text.substr(0, line.text.find(':') + 1)) : std::string(line.text);
  cur_->bytes = std::move(bytes);
  cur_->dump = dump;
  if (warningLine_) {
    cur_->warningLine = warningLine_;
    warningLine_ = 0;
  }
  return true;
}

bool Parser::HandleLine(const Line &line) {
  const std::string_view t = line.text;

  // A second device, pasted after the first.
  if (IsBusLine(t) || t == "Device Descriptor:") {
    if (phase_ == Phase::BeforeDevice) {
      if (IsBusLine(t)) return true;
    } else {
      return EndOfDevice(line, "a second device starts here; only the first one (ID " + Hex4(out_.VendorId()) + ":" +
                                   Hex4(out_.ProductId()) + ") is used ('lsusb -v -d VID:PID' shows one device)");
    }
  }
  if (phase_ == Phase::BeforeDevice) {
    if (t != "Device Descriptor:") return true;
    phase_ = Phase::Device;
    return StartDescriptor(line, false, {});
  }
  if (phase_ == Phase::After) return true;

  // Sections lsusb prints after the configuration.
  if (StartsWith(t, "Device Qualifier") || StartsWith(t, "Device Status:") ||
      StartsWith(t, "Binary Object Store Descriptor") || StartsWith(t, "Other Speed Configuration") ||
      StartsWith(t, "Debug descriptor") || StartsWith(t, "Debug Descriptor") || StartsWith(t, "Hub Descriptor:")) {
    if (!Finish()) return false;
    phase_ = Phase::After;
    return true;
  }
  if (t == "Configuration Descriptor:") {
    if (haveConfig_) {
      if (!Finish()) return false;
      Note(line.number, "a second configuration starts here; only the first one is used");
      phase_ = Phase::After;
      return true;
    }
    if (!StartDescriptor(line, false, {})) return false;
    haveConfig_ = true;
    return true;
  }

  // lsusb's warnings. Its notes ("Couldn't open device, ...", "can't get
  // debug descriptor: ...") read as explanations below.
  if (StartsWith(t, "Warning:") && Contains(t, "Junk at end of descriptor")) {
    if (!cur_) return Fail(line.number, "'" + std::string(t) + "' outside any descriptor");
    cur_->expectJunkLine = line.number;
    return true;
  }
  if (StartsWith(t, "junk at descriptor end:")) {
    auto bytes = HexBytes(t.substr(t.find(':') + 1));
    if (!cur_ || !bytes) return Fail(line.number, "cannot read the junk bytes of '" + std::string(t) + "'");
    cur_->bytes.insert(cur_->bytes.end(), bytes->begin(), bytes->end());
    return true;
  }
  if (cur_ && cur_->expectJunkLine) {
    // Without its bytes the descriptor fails when it closes.
    if (auto bytes = HexBytes(t)) {
      cur_->bytes.insert(cur_->bytes.end(), bytes->begin(), bytes->end());
      cur_->expectJunkLine = 0;
      return true;
    }
  }
  if (StartsWith(t, "Warning:")) {
    // "Descriptor too short" and the like: lsusb may have shown fields past
    // the descriptor's end, or fewer than it has. It belongs to the open
    // descriptor when that is still short of its length, else to the next.
    warningText_ = std::string(t);
    if (cur_ && !cur_->dump && !cur_->bytes.empty() && cur_->bytes.size() < cur_->bytes[0])
      cur_->warningLine = line.number;
    else
      warningLine_ = line.number;
    return true;
  }

  // A descriptor lsusb did not decode: "** UNRECOGNIZED:  07 24 ...".
  const size_t colon = t.find(':');
  if (colon != std::string_view::npos && (t.find("UNRECOGNIZED") < colon || t.find("INTERFACE CLASS") < colon)) {
    auto bytes = HexBytes(t.substr(colon + 1));
    if (!bytes || bytes->size() < 2) return Fail(line.number, "hex dump of an unrecognised descriptor cannot be read");
    if ((*bytes)[0] < bytes->size())
      return Fail(line.number, "unrecognised descriptor dump has " + std::to_string(bytes->size()) +
                                   " bytes but its bLength is " + std::to_string((*bytes)[0]));
    return StartDescriptor(line, true, std::move(*bytes));
  }
  // A dump wrapped over more lines.
  if (cur_ && cur_->dump && cur_->bytes.size() < cur_->bytes[0]) {
    auto bytes = HexBytes(t);
    if (bytes && cur_->bytes.size() + bytes->size() <= cur_->bytes[0]) {
      cur_->bytes.insert(cur_->bytes.end(), bytes->begin(), bytes->end());
      return true;
    }
  }
  // Rest of a descriptor lsusb could not decode ("Invalid desc subtype: 00 11").
  if (colon != std::string_view::npos && StartsWith(t, "Invalid desc")) {
    auto bytes = HexBytes(t.substr(colon + 1));
    if (!bytes) return Fail(line.number, "hex dump after '" + std::string(t.substr(0, colon)) + "' cannot be read");
    if (!cur_) return Fail(line.number, "'" + std::string(t.substr(0, colon)) + "' outside any descriptor");
    cur_->bytes.insert(cur_->bytes.end(), bytes->begin(), bytes->end());
    return true;
  }

  // A heading: the standard ones, the class-specific ones, and any other
  // (one with nothing under it, like HID's "Report Descriptors:", explains).
  if (t.back() == ':') return StartDescriptor(line, false, {});

  auto f = ParseField(t);
  if (f && LooksLikeField(*f)) {
    if (!cur_) return Fail(line.number, "'" + std::string(t) + "' is outside any descriptor lsusb decoded");
    if (cur_->dump) return Fail(line.number, "cannot place '" + std::string(t) + "' in any descriptor");
    if (warningLine_) {
      cur_->warningLine = warningLine_;
      warningLine_ = 0;
    }
    return AddField(line, *f);
  }
  return true;  // an explanation of a field, or lsusb's notes
}

LoadResult Parser::Run(std::string_view input) {
  // Non-breaking spaces and tabs are blanks like any other.
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); i++) {
    if (uint8_t(input[i]) == 0xC2 && i + 1 < input.size() && uint8_t(input[i + 1]) == 0xA0) {
      text += ' ';
      i++;
    } else {
      text += input[i] == '\t' ? ' ' : input[i];
    }
  }
  size_t number = 0;
  size_t start = 0;
  while (start <= text.size() && phase_ != Phase::Done) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view raw = std::string_view(text).substr(start, end - start);
    start = end + 1;
    number++;
    size_t first = 0;
    while (first < raw.size() && std::isspace(uint8_t(raw[first]))) first++;
    size_t last = raw.size();
    while (last > first && std::isspace(uint8_t(raw[last - 1]))) last--;
    for (size_t i = first; i < last; i++) {
      if (raw[i] == '\0') {
        LoadResult r;
        r.error = {LoadError::Where::Line, number, "binary data in lsusb text", {}};
        return r;
      }
    }
    if (last == first) {
      if (end == text.size()) break;
      continue;
    }
    if (!HandleLine({number, raw.substr(first, last - first)})) break;
    if (end == text.size()) break;
  }
  LoadResult r;
  if (error_.message.empty()) Finish();
  if (!error_.message.empty()) {
    r.error = error_;
    return r;
  }
  if (out_.device.empty()) {
    r.error = {LoadError::Where::Line, number, "no 'Device Descriptor:' in the text", {}};
    return r;
  }
  if (!haveConfig_ || out_.configuration.size() < 9) {
    r.error = {LoadError::Where::Line, number, "no configuration descriptor in the text", {}};
    return r;
  }
  if (out_.configuration.size() != totalLength_) {
    r.error = {LoadError::Where::Line, totalLengthLine_,
               "wTotalLength is " + std::to_string(totalLength_) + " but the descriptors shown add up to " +
                   std::to_string(out_.configuration.size()) + " bytes",
               {}};
    return r;
  }
  // The rebuilt set must pass the same checks as a raw file.
  Bytes raw = out_.RawBytes();
  r = ParseRawDescriptors(raw.data(), raw.size());
  if (!r.ok) {
    r.error.message = "rebuilt descriptors are malformed at byte " + std::to_string(r.error.position) + ": " + r.error.message;
    r.error.where = LoadError::Where::Line;
    r.error.position = totalLengthLine_;
    return r;
  }
  r.descriptors.strings = std::move(out_.strings);
  r.notes = std::move(notes_);
  return r;
}

}  // namespace

LoadResult ParseLsusbText(std::string_view text) { return Parser().Run(text); }

}  // namespace tvq7hw
