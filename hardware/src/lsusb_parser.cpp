// Rebuilds descriptor bytes from `lsusb -v` text.
//
// lsusb prints one heading per descriptor ("Endpoint Descriptor:") and then
// every field of it, one per line, two columns deeper than the heading; lines
// deeper still explain a field (bit names, "Transfer Type ...") and carry no
// bytes of their own. A field's size follows from its name's prefix (b, w, d,
// t, bcd, id, i) and, for bitmaps, from the number of hex digits lsusb prints.
// Descriptors lsusb cannot decode appear as hex dumps and are taken from those.
// Every rebuilt descriptor must come out exactly bLength bytes long, and the
// configuration exactly wTotalLength, or the text is refused.
#include <cctype>
#include <optional>

#include "tvq7hw/descriptors.h"

namespace tvq7hw {
namespace {

const char *const kHeadings[] = {
    "Device Descriptor:",
    "Configuration Descriptor:",
    "Interface Association:",
    "Interface Descriptor:",
    "Endpoint Descriptor:",
    "AudioControl Interface Descriptor:",
    "AudioStreaming Interface Descriptor:",
    "AudioStreaming Endpoint Descriptor:",
    "MIDIStreaming Interface Descriptor:",
    "MIDIStreaming Endpoint Descriptor:",
    "HID Device Descriptor:",
};

struct Line {
  size_t number = 0;
  size_t indent = 0;
  std::string_view text;  // without indentation and trailing blanks
};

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
  std::string name;      // without index
  std::string value;     // the printed value token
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

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool UpperAt(const std::string &s, size_t i) { return i < s.size() && std::isupper(uint8_t(s[i])); }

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
    size_t indent = 0;
    std::string heading;
    Bytes bytes;
    size_t expectJunkLine = 0;  // a hex line is due after a "Junk at end" warning
  };

  bool Fail(size_t line, std::string message) {
    if (error_.message.empty()) error_ = {LoadError::Where::Line, line, std::move(message), {}};
    return false;
  }
  bool Finish();  // closes the pending descriptor
  bool AddField(const Line &line, const Field &f);
  bool HandleLine(const Line &line);

  std::optional<Pending> cur_;
  enum class Phase { BeforeDevice, Device, Configuration, Done } phase_ = Phase::BeforeDevice;
  DeviceDescriptors out_;
  bool haveConfig_ = false;
  size_t totalLengthLine_ = 0;
  uint32_t totalLength_ = 0;
  uint32_t lastElCapsSize_ = 0;
  LoadError error_;
};

bool Parser::Finish() {
  if (!cur_) return true;
  Pending p = std::move(*cur_);
  cur_.reset();
  if (p.expectJunkLine) return Fail(p.expectJunkLine, "the bytes announced as junk at the end of the descriptor are missing");
  if (p.bytes.empty()) return Fail(p.line, "'" + p.heading + "' has no fields");
  if (p.bytes[0] != p.bytes.size())
    return Fail(p.line, "'" + p.heading + "' rebuilds to " + std::to_string(p.bytes.size()) +
                            " bytes but its bLength is " + std::to_string(p.bytes[0]));
  if (p.heading == "Device Descriptor:") {
    if (p.bytes.size() != 18) return Fail(p.line, "the device descriptor must be 18 bytes");
    out_.device = std::move(p.bytes);
  } else {
    out_.configuration.insert(out_.configuration.end(), p.bytes.begin(), p.bytes.end());
  }
  return true;
}

bool Parser::AddField(const Line &line, const Field &f) {
  const std::string &n = f.name;
  const std::string &v = f.value;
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
    if (!parseNumber()) return Fail(line.number, "field '" + n + "' has a value '" + v + "' that cannot be read back");
    if (StartsWith(n, "id") && UpperAt(n, 2)) {
      size = 2;
    } else if (n == "bmElementCaps") {
      size = lastElCapsSize_;  // printed with a fixed width whatever its size
    } else if ((StartsWith(n, "bm") || StartsWith(n, "Bm")) && (UpperAt(n, 2) || (n.size() > 3 && n[2] == 'a' && UpperAt(n, 3)))) {
      if (!hex) {
        size = 1;
      } else if (hexDigits % 2 == 0 && hexDigits >= 2 && hexDigits <= 8) {
        size = hexDigits / 2;
      } else {
        return Fail(line.number, "bitmap '" + n + "' printed with " + std::to_string(hexDigits) + " hex digits");
      }
    } else if ((StartsWith(n, "ba") || StartsWith(n, "Ba")) && UpperAt(n, 2)) {
      size = 1;
    } else if ((n[0] == 'b' || n[0] == 'i') && UpperAt(n, 1)) {
      size = 1;
    } else if ((StartsWith(n, "wa") && UpperAt(n, 2)) || (n[0] == 'w' && UpperAt(n, 1))) {
      size = 2;
    } else if ((StartsWith(n, "dw") && UpperAt(n, 2)) || (n[0] == 'd' && UpperAt(n, 1))) {
      size = 4;
    } else if (n[0] == 't' && UpperAt(n, 1)) {
      size = 3;
    } else {
      return Fail(line.number, "field '" + n + "' cannot be mapped back to descriptor bytes");
    }
  }
  if (size == 0 || (size < 8 && value >> (8 * size)))
    return Fail(line.number, "field '" + n + "' value " + v + " does not fit in " + std::to_string(size) + " byte(s)");
  if (n == "bElCapsSize") lastElCapsSize_ = uint32_t(value);
  if (n == "wTotalLength" && cur_->heading == "Configuration Descriptor:") {
    totalLength_ = uint32_t(value);
    totalLengthLine_ = line.number;
  }
  // A string index followed by its text.
  if (n[0] == 'i' && UpperAt(n, 1) && value != 0 && !f.rest.empty())
    out_.strings[uint8_t(value)] = Utf8To16(f.rest);
  for (size_t i = 0; i < size; i++) cur_->bytes.push_back(uint8_t(value >> (8 * i)));
  return true;
}

bool Parser::HandleLine(const Line &line) {
  const std::string_view t = line.text;
  const bool isHeading = [&] {
    for (const char *h : kHeadings)
      if (t == h) return true;
    return false;
  }();

  if (phase_ == Phase::BeforeDevice) {
    if (t != "Device Descriptor:") return true;
    phase_ = Phase::Device;
  }
  if (phase_ == Phase::Device && t == "Configuration Descriptor:") {
    if (!Finish()) return false;
    phase_ = Phase::Configuration;
  } else if (phase_ == Phase::Configuration &&
             (line.indent == 0 || t == "Configuration Descriptor:")) {
    // Past the first configuration: qualifier, status, BOS, the next device.
    if (!Finish()) return false;
    phase_ = Phase::Done;
    return true;
  }

  if (isHeading) {
    if (!Finish()) return false;
    if (t == "Configuration Descriptor:") haveConfig_ = true;
    cur_ = Pending{line.number, line.indent, std::string(t), {}, 0};
    return true;
  }

  // A descriptor lsusb did not decode: "** UNRECOGNIZED:  07 24 ...".
  const size_t colon = t.find(':');
  if (colon != std::string_view::npos && (t.find("UNRECOGNIZED") < colon || t.find("INTERFACE CLASS") < colon)) {
    auto bytes = HexBytes(t.substr(colon + 1));
    if (!bytes || bytes->size() < 2)
      return Fail(line.number, "hex dump of an unrecognised descriptor cannot be read");
    if (!Finish()) return false;
    if ((*bytes)[0] != bytes->size())
      return Fail(line.number, "unrecognised descriptor dump has " + std::to_string(bytes->size()) +
                                   " bytes but its bLength is " + std::to_string((*bytes)[0]));
    if (phase_ != Phase::Configuration) return Fail(line.number, "descriptor dump outside the configuration");
    out_.configuration.insert(out_.configuration.end(), bytes->begin(), bytes->end());
    return true;
  }

  if (!cur_) {
    if (phase_ == Phase::Configuration && t.back() == ':')
      return Fail(line.number, "cannot rebuild the bytes of '" + std::string(t) + "'");
    if (phase_ == Phase::Configuration && line.indent > 2)
      return Fail(line.number, "'" + std::string(t) + "' is outside any descriptor lsusb decoded");
    return true;
  }

  // Rest of a descriptor lsusb could not decode ("Invalid desc subtype: 00 11").
  if (colon != std::string_view::npos && t.find("Invalid desc") == 0) {
    auto bytes = HexBytes(t.substr(colon + 1));
    if (!bytes) return Fail(line.number, "hex dump after '" + std::string(t.substr(0, colon)) + "' cannot be read");
    cur_->bytes.insert(cur_->bytes.end(), bytes->begin(), bytes->end());
    return true;
  }
  if (t.find("Junk at end of descriptor") != std::string_view::npos) {
    cur_->expectJunkLine = line.number;
    return true;
  }
  if (cur_->expectJunkLine) {
    auto bytes = HexBytes(t);
    if (!bytes) return Fail(line.number, "expected the hex bytes of the junk at the end of the descriptor");
    cur_->bytes.insert(cur_->bytes.end(), bytes->begin(), bytes->end());
    cur_->expectJunkLine = 0;
    return true;
  }
  if (t.find("Warning:") != std::string_view::npos)
    return Fail(line.number, "lsusb could not show this descriptor whole (" + std::string(t) + ")");

  const size_t fieldIndent = cur_->indent + 2;
  if (line.indent == fieldIndent) {
    auto f = ParseField(t);
    if (!f) return Fail(line.number, "cannot read '" + std::string(t) + "' as a field of '" + cur_->heading + "'");
    return AddField(line, *f);
  }
  if (line.indent > fieldIndent || (line.indent > cur_->indent && t.back() == ':')) return true;  // explanation
  if (t.back() == ':') return Fail(line.number, "cannot rebuild the bytes of '" + std::string(t) + "'");
  return Fail(line.number, "cannot place '" + std::string(t) + "' in any descriptor");
}

LoadResult Parser::Run(std::string_view text) {
  size_t number = 0;
  size_t start = 0;
  while (start <= text.size() && phase_ != Phase::Done) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    number++;
    size_t indent = 0;
    while (indent < raw.size() && (raw[indent] == ' ' || raw[indent] == '\t')) indent++;
    size_t last = raw.size();
    while (last > indent && std::isspace(uint8_t(raw[last - 1]))) last--;
    if (last == indent) {
      if (end == text.size()) break;
      continue;
    }
    for (size_t i = indent; i < last; i++) {
      if (raw[i] == '\0') {
        LoadResult r;
        r.error = {LoadError::Where::Line, number, "binary data in lsusb text", {}};
        return r;
      }
    }
    if (!HandleLine({number, indent, raw.substr(indent, last - indent)})) break;
    if (end == text.size()) break;
  }
  LoadResult r;
  if (error_.message.empty() && !Finish()) {
  }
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
  return r;
}

}  // namespace

LoadResult ParseLsusbText(std::string_view text) { return Parser().Run(text); }

}  // namespace tvq7hw
