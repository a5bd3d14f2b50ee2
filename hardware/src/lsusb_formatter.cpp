// Writes a descriptor set the way `lsusb -v` shows a device: every field of
// the descriptors it knows, the explanations it adds, hex dumps for the rest.
#include <cstdarg>
#include <cstdio>

#include "tvq7hw/descriptors.h"

namespace tvq7hw {
namespace {

// Joins a surrogate pair into one code point, then writes one to four bytes by its size. D83C DFB5
// becomes 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5, written as F0 9F 8E B5.
std::string Utf16To8(const std::u16string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t c = s[i];
    // The pre-increment consumes the second half of the pair, so the loop doesn't visit it again.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The attribute lets the compiler check arguments against the format string, which a variadic
// function can't do itself.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Output beyond 511 characters is cut, so text of unbounded length, such as hex dumps and
  // strings from the device, is joined outside this function.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string HexDump(const uint8_t *p, size_t n) {
  std::string s;
  // Every byte leaves a blank behind it, the last one too.
  for (size_t i = 0; i < n; i++) s += Format("%02x ", p[i]);
  return s;
}

const char *ClassName(uint8_t c) {
  switch (c) {
    case 0x00: return "[unknown]";
    case 0x01: return "Audio";
    case 0x02: return "Communications";
    case 0x03: return "Human Interface Device";
    case 0xEF: return "Miscellaneous Device";
    case 0xFE: return "Application Specific Interface";
    case 0xFF: return "Vendor Specific Class";
  }
  // An empty name makes Printer::Line leave out the explanation, so an unlisted class still shows
  // its number.
  return "";
}

const char *AudioSubclassName(uint8_t s) {
  switch (s) {
    case 1: return "Control Device";
    case 2: return "Streaming";
    case 3: return "MIDI Streaming";
  }
  return "";
}

const char *TerminalTypeName(uint16_t t) {
  switch (t) {
    case 0x0100: return "USB Undefined";
    case 0x0101: return "USB Streaming";
    case 0x01FF: return "USB Vendor Specific";
    case 0x0201: return "Microphone";
    case 0x0301: return "Speaker";
    case 0x0302: return "Headphones";
    case 0x0601: return "Analog Connector";
    case 0x0602: return "Digital Audio Interface";
    case 0x0603: return "Line Connector";
    case 0x0605: return "SPDIF interface";
  }
  return "";
}

// Prints the fields of one descriptor in order, consuming its bytes.
class Printer {
 public:
  // Keeps a reference to the output and a pointer to the bytes; both must outlive the printer.
  Printer(std::string &out, const uint8_t *d, size_t len, int indent)
      : out_(out), d_(d), len_(len), pad_(indent, ' ') {}

  // Take() and Peek() don't check bounds. Callers either ask here first or have compared the
  // descriptor's length with a minimum.
  bool Has(size_t n) const { return pos_ + n <= len_; }
  // Reads little-endian without moving on. The offset counts from the start of the descriptor, not
  // from the current position, and n may be at most 4.
  uint32_t Peek(size_t n, size_t at) const {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v |= uint32_t(d_[at + i]) << (8 * i);
    return v;
  }
  uint32_t Take(size_t n) {
    uint32_t v = Peek(n, pos_);
    pos_ += n;
    return v;
  }
  size_t Pos() const { return pos_; }
  size_t Left() const { return len_ - pos_; }

  // "name     value rest" with the value right-aligned at column 25.
  void Line(const std::string &name, const std::string &value, const std::string &rest = "") {
    std::string l = pad_ + name;
    // The indent isn't counted, so values line up within one descriptor. "bLength" and "18" take 9
    // characters and get 16 blanks between them; from 25 characters on, one blank remains.
    size_t width = name.size() + value.size();
    l += std::string(width < 25 ? 25 - width : 1, ' ');
    l += value;
    if (!rest.empty()) l += " " + rest;
    out_ += l + "\n";
  }
  // Prints and consumes the next field and returns its value, so callers can act on it. An
  // explanation that depends on the value is an argument and thus needed earlier, which is why
  // callers use Peek() or at() for it.
  uint32_t Dec(const std::string &name, size_t n = 1, const std::string &rest = "") {
    uint32_t v = Take(n);
    Line(name, Format("%u", v), rest);
    return v;
  }
  uint32_t Hex(const std::string &name, size_t n, const std::string &rest = "") {
    uint32_t v = Take(n);
    // Two digits per byte, zero-padded, so the width of the field can be seen: a two-byte 1 prints
    // as 0x0001.
    Line(name, Format("0x%0*x", int(2 * n), v), rest);
    return v;
  }
  void Bcd(const std::string &name) {
    uint32_t v = Take(2);
    // The digits are binary-coded decimal, so hexadecimal output shows them as they are: 0x0110
    // prints as " 1.10".
    Line(name, Format("%2x.%02x", v >> 8, v & 0xFF));
  }
  void Str(const std::string &name, const std::map<uint8_t, std::u16string> &strings) {
    uint32_t v = Take(1);
    auto it = strings.find(uint8_t(v));
    // Index 0 means that there is no string. For 0, or an index without a known text, only the
    // number is printed.
    Line(name, Format("%u", v), v && it != strings.end() ? Utf16To8(it->second) : "");
  }
  void Note(const std::string &text, int extra = 2) { out_ += pad_ + std::string(extra, ' ') + text + "\n"; }
  // Bytes left over after the known fields.
  void Junk() {
    if (!Left()) return;
    // Shows bytes the caller had no field for, so no data is lost from the output. Moving to the
    // end makes a second call print nothing.
    Note(Format("Warning: Junk at end of descriptor (%zu bytes):", Left()), 0);
    Note(HexDump(d_ + pos_, Left()), 2);
    pos_ = len_;
  }

 private:
  std::string &out_;
  const uint8_t *d_;
  size_t len_;
  size_t pos_ = 0;
  std::string pad_;
};

// Turns one descriptor set into text. Run() prints the device, then sends each descriptor of the
// configuration to a handler that appends to out_. Class-specific descriptors carry no class of
// their own, so their meaning comes from the state that the last Interface() and Endpoint() calls
// left behind. Use an object for one run, as out_ is never cleared.
class Formatter {
 public:
  explicit Formatter(const DeviceDescriptors &d) : d_(d) {}
  std::string Run();

 private:
  void Heading(int indent, const char *text) { out_ += std::string(indent, ' ') + text + "\n"; }
  void Unrecognized(int indent, const DescriptorView &v) {
    out_ += std::string(indent, ' ') + "** UNRECOGNIZED: " + HexDump(v.data, v.length) + "\n";
  }
  void Device();
  void Configuration(const DescriptorView &v);
  void Association(const DescriptorView &v);
  void Interface(const DescriptorView &v);
  void Endpoint(const DescriptorView &v);
  void AudioControl(const DescriptorView &v);
  void AudioStreaming(const DescriptorView &v);
  void AudioStreamingEndpoint(const DescriptorView &v);
  void MidiStreaming(const DescriptorView &v);
  void MidiEndpoint(const DescriptorView &v);
  bool Fits(const DescriptorView &v, size_t minimum, int indent) {
    if (v.length >= minimum) return true;
    Unrecognized(indent, v);
    return false;
  }
  // UAC2 gives each control two bits, lowest pair first, so the order of the names is the bit
  // order. With bits 0b1101 the first name is read-only and the second read/write; a pair of 00
  // prints nothing.
  void ControlBits(Printer &p, uint32_t bits, std::initializer_list<const char *> names) {
    int i = 0;
    for (const char *n : names) {
      uint32_t b = (bits >> (2 * i++)) & 3;
      if (b) p.Note(Format("%s Control (%s)", n, b == 1 ? "read-only" : b == 3 ? "read/write" : "ILLEGAL VALUE (0b10)"));
    }
  }

  // A reference, so the descriptor set must live until Run() has returned.
  const DeviceDescriptors &d_;
  std::string out_;
  // Class, subclass and protocol of the latest interface descriptor. Protocol 0x20 selects the
  // UAC2 layouts, any other value the UAC1 ones.
  uint8_t ifClass_ = 0, ifSubClass_ = 0, ifProtocol_ = 0;
  bool inInterface_ = false;
  // Tells whether an endpoint has followed the latest interface, which decides where
  // class-specific descriptors belong.
  bool afterEndpoint_ = false;
};

void Formatter::Device() {
  const Bytes &b = d_.device;
  out_ += Format("Bus 001 Device 002: ID %04x:%04x\n", d_.VendorId(), d_.ProductId());
  // The fields below are read without bounds checks and add up to exactly 18 bytes. With any other
  // size only the ID line appears.
  if (b.size() != 18) return;
  Heading(0, "Device Descriptor:");
  Printer p(out_, b.data(), b.size(), 2);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Bcd("bcdUSB");
  // Peeked before Dec() consumes it, because the class name is an argument of that call.
  uint8_t cls = uint8_t(p.Peek(1, p.Pos()));
  p.Dec("bDeviceClass", 1, ClassName(cls));
  p.Dec("bDeviceSubClass", 1, "");
  p.Dec("bDeviceProtocol", 1, "");
  p.Dec("bMaxPacketSize0");
  p.Hex("idVendor", 2, "");
  p.Hex("idProduct", 2, "");
  p.Bcd("bcdDevice");
  p.Str("iManufacturer", d_.strings);
  p.Str("iProduct", d_.strings);
  p.Str("iSerial", d_.strings);
  p.Dec("bNumConfigurations");
}

void Formatter::Configuration(const DescriptorView &v) {
  Heading(2, "Configuration Descriptor:");
  Printer p(out_, v.data, v.length, 4);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Hex("wTotalLength", 2);
  p.Dec("bNumInterfaces");
  p.Dec("bConfigurationValue");
  p.Str("iConfiguration", d_.strings);
  uint32_t a = p.Hex("bmAttributes", 1);
  if (!(a & 0x40)) p.Note("(Bus Powered)");
  if (a & 0x40) p.Note("Self Powered");
  if (a & 0x20) p.Note("Remote Wakeup");
  // The unit is 2 mA, and 8 mA from USB 3.0 on: a stored 50 means 100 mA or 400 mA.
  uint32_t power = p.Take(1) * (d_.BcdUsb() >= 0x0300 ? 8 : 2);
  p.Line("MaxPower", Format("%umA", power));
  p.Junk();
}

// Run() passes only descriptors of at least 8 bytes, which covers every field read here.
void Formatter::Association(const DescriptorView &v) {
  Heading(4, "Interface Association:");
  Printer p(out_, v.data, v.length, 6);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bFirstInterface");
  p.Dec("bInterfaceCount");
  p.Dec("bFunctionClass", 1, ClassName(v.at(4)));
  // Subclass numbers depend on the class, so the audio names apply only when the class is 1.
  p.Dec("bFunctionSubClass", 1, v.at(4) == 1 ? AudioSubclassName(v.at(5)) : "");
  p.Dec("bFunctionProtocol");
  p.Str("iFunction", d_.strings);
  p.Junk();
}

void Formatter::Interface(const DescriptorView &v) {
  // Records the context before printing. Each alternate setting passes here too, so a change of
  // protocol between settings changes the layout used after it.
  ifClass_ = v.at(5);
  ifSubClass_ = v.at(6);
  ifProtocol_ = v.at(7);
  inInterface_ = true;
  // Class-specific interface descriptors are accepted again until the next endpoint.
  afterEndpoint_ = false;
  Heading(4, "Interface Descriptor:");
  Printer p(out_, v.data, v.length, 6);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bInterfaceNumber");
  p.Dec("bAlternateSetting");
  p.Dec("bNumEndpoints");
  p.Dec("bInterfaceClass", 1, ClassName(ifClass_));
  p.Dec("bInterfaceSubClass", 1, ifClass_ == 1 ? AudioSubclassName(ifSubClass_) : "");
  p.Dec("bInterfaceProtocol", 1, "");
  p.Str("iInterface", d_.strings);
  p.Junk();
}

void Formatter::Endpoint(const DescriptorView &v) {
  afterEndpoint_ = true;
  Heading(6, "Endpoint Descriptor:");
  Printer p(out_, v.data, v.length, 8);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  uint8_t addr = v.at(2);
  // The low four bits are the number and bit 7 the direction, so 0x81 prints as EP 1 IN.
  p.Hex("bEndpointAddress", 1, Format(" EP %u %s", addr & 0x0F, addr & 0x80 ? "IN" : "OUT"));
  uint8_t a = uint8_t(p.Dec("bmAttributes"));
  static const char *const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  static const char *const kSync[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
  static const char *const kUsage[] = {"Data", "Feedback", "Implicit feedback Data", "(reserved)"};
  // Three two-bit groups from the bottom: 0x05 is Isochronous, Asynchronous, Data. The masks keep
  // each index within its four names.
  p.Note(Format("Transfer Type            %s", kTypes[a & 3]));
  p.Note(Format("Synch Type               %s", kSync[(a >> 2) & 3]));
  p.Note(Format("Usage Type               %s", kUsage[(a >> 4) & 3]));
  uint16_t mps = uint16_t(p.Peek(2, p.Pos()));
  // Bits 0 to 10 are the packet size and bits 11 and 12 the additional transactions per
  // microframe: 0x1400 gives 3x 1024 bytes.
  p.Hex("wMaxPacketSize", 2, Format(" %ux %u bytes", ((mps >> 11) & 3) + 1, mps & 0x7FF));
  p.Dec("bInterval");
  // The audio form has two more fields; the seven-byte form ends before them.
  if (v.length >= 9) {
    p.Dec("bRefresh");
    p.Dec("bSynchAddress");
  }
  p.Junk();
}

void Formatter::AudioControl(const DescriptorView &v) {
  const bool uac2 = ifProtocol_ == 0x20;
  // Smallest valid length by subtype, where 0 marks a subtype that isn't decoded. For those with
  // lists it is the length with an empty list, so the lists need their own checks. A new case in
  // the switch needs an entry here and in kNames.
  static const size_t kMin2[] = {0, 9, 17, 12, 0, 7, 6, 0, 0, 0, 8, 7};
  static const size_t kMin1[] = {0, 8, 12, 9, 0, 0, 7};
  const uint8_t st = v.subtype();
  const size_t min = uac2 ? (st < 12 ? kMin2[st] : 0) : (st < 7 ? kMin1[st] : 0);
  Heading(6, "AudioControl Interface Descriptor:");
  Printer p(out_, v.data, v.length, 8);
  // Too short or unknown descriptors are dumped from byte 3 on. Run() guarantees those first three
  // bytes, so the subtraction can't wrap.
  if (min == 0 || v.length < min) {
    p.Dec("bLength");
    p.Dec("bDescriptorType");
    p.Dec("bDescriptorSubtype", 1, "(unknown)");
    p.Note("Invalid desc subtype: " + HexDump(v.data + 3, v.length - 3), 0);
    return;
  }
  static const char *const kNames[] = {"", "(HEADER)", "(INPUT_TERMINAL)", "(OUTPUT_TERMINAL)", "",
                                       "(SELECTOR_UNIT)", "(FEATURE_UNIT)", "", "", "",
                                       "(CLOCK_SOURCE)", "(CLOCK_SELECTOR)"};
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bDescriptorSubtype", 1, kNames[st]);
  switch (st) {
    case 1:
      p.Bcd("bcdADC");
      if (uac2) {
        p.Dec("bCategory");
        p.Hex("wTotalLength", 2);
        p.Hex("bmControls", 1);
      } else {
        p.Hex("wTotalLength", 2);
        uint32_t n = p.Dec("bInCollection");
        // The count comes from the data and may exceed the bytes present, so each element is
        // checked.
        for (uint32_t i = 0; i < n && p.Has(1); i++) p.Dec(Format("baInterfaceNr(%u)", i));
      }
      break;
    case 2:
      p.Dec("bTerminalID");
      p.Hex("wTerminalType", 2, TerminalTypeName(uint16_t(p.Peek(2, p.Pos()))));
      p.Dec("bAssocTerminal");
      if (uac2) {
        p.Dec("bCSourceID");
        p.Dec("bNrChannels");
        p.Hex("bmChannelConfig", 4);
        p.Str("iChannelNames", d_.strings);
        uint32_t c = p.Hex("bmControls", 2);
        ControlBits(p, c, {"Copy Protect", "Connector", "Overload", "Cluster", "Underflow", "Overflow"});
      } else {
        p.Dec("bNrChannels");
        p.Hex("wChannelConfig", 2);
        p.Str("iChannelNames", d_.strings);
      }
      p.Str("iTerminal", d_.strings);
      break;
    case 3:
      p.Dec("bTerminalID");
      p.Hex("wTerminalType", 2, TerminalTypeName(uint16_t(p.Peek(2, p.Pos()))));
      p.Dec("bAssocTerminal");
      p.Dec("bSourceID");
      if (uac2) {
        p.Dec("bCSourceID");
        uint32_t c = p.Hex("bmControls", 2);
        ControlBits(p, c, {"Copy Protect", "Connector", "Overload", "Underflow", "Overflow"});
      }
      p.Str("iTerminal", d_.strings);
      break;
    // Reached for UAC2 only, since the UAC1 table has 0 for this subtype.
    case 5: {
      p.Dec("bUnitID");
      uint32_t n = p.Dec("bNrInPins");
      // Three header bytes, the unit, the count and two trailing fields make 7 plus the list; two
      // sources need exactly 9. On a mismatch the remaining bytes go to Junk().
      if (v.length != 7 + n) break;
      for (uint32_t i = 0; i < n; i++) p.Dec(Format("baSourceID(%u)", i));
      p.Hex("bmControls", 1);
      p.Str("iSelector", d_.strings);
      break;
    }
    case 6: {
      p.Dec("bUnitID");
      p.Dec("bSourceID");
      // Six bytes are fixed and the rest is four-byte entries: a length of 18 gives (18 - 6) / 4 =
      // 3.
      size_t size = 4, count = (v.length - 6) / 4;
      if (!uac2) {
        size = p.Dec("bControlSize");
        // Guards the division against 0 and keeps an entry within the 32 bits Take() can return.
        // Length 10 with size 1 gives 3 entries.
        count = size && size <= 4 ? (v.length - 7) / size : 0;
      }
      for (size_t i = 0; i < count; i++) {
        uint32_t c = p.Hex(Format("bmaControls(%zu)", i), size);
        if (uac2) ControlBits(p, c, {"Mute", "Volume", "Bass", "Mid", "Treble", "Graphic Equalizer", "Automatic Gain"});
        else {
          static const char *const k1[] = {"Mute", "Volume", "Bass", "Mid", "Treble", "Graphic Equalizer", "Automatic Gain", "Delay", "Bass Boost", "Loudness"};
          // UAC1 has one bit per control, present or not, instead of the two-bit access of UAC2.
          for (int b = 0; b < 10; b++)
            if (c & (1u << b)) p.Note(Format("%s Control", k1[b]));
        }
      }
      if (p.Has(1)) p.Str("iFeature", d_.strings);
      break;
    }
    case 10: {
      p.Dec("bClockID");
      uint8_t a = v.at(4);
      static const char *const kKinds[] = {"External", "Internal fixed", "Internal variable", "Internal programmable"};
      // The low two bits pick the kind and bit 2 adds the SOF note: 3 is an internal programmable
      // clock, 7 the same one synchronized.
      p.Dec("bmAttributes", 1, Format("%s clock %s", kKinds[a & 3], a & 4 ? "(synchronized to SOF)" : ""));
      uint32_t c = p.Hex("bmControls", 1);
      ControlBits(p, c, {"Clock Frequency", "Clock Validity"});
      p.Dec("bAssocTerminal");
      p.Str("iClockSource", d_.strings);
      break;
    }
    case 11: {
      p.Dec("bClockID");
      uint32_t n = p.Dec("bNrInPins");
      // Same rule as for the selector unit: the list is read only if the length is exactly 7 plus
      // the count.
      if (v.length != 7 + n) break;
      for (uint32_t i = 0; i < n; i++) p.Dec(Format("baCSourceID(%u)", i));
      uint32_t c = p.Hex("bmControls", 1);
      ControlBits(p, c, {"Clock Selector"});
      p.Str("iClockSelector", d_.strings);
      break;
    }
  }
  p.Junk();
}

void Formatter::AudioStreaming(const DescriptorView &v) {
  const bool uac2 = ifProtocol_ == 0x20;
  const uint8_t st = v.subtype();
  Heading(6, "AudioStreaming Interface Descriptor:");
  Printer p(out_, v.data, v.length, 8);
  const size_t min = st == 1 ? (uac2 ? 16 : 7) : st == 2 ? (uac2 ? 6 : 8) : 0;
  // Only format type 1 has the layout decoded below. The length test must come first, as it
  // ensures that byte 3 exists.
  if (!min || v.length < min || (st == 2 && v.at(3) != 1)) {
    p.Dec("bLength");
    p.Dec("bDescriptorType");
    p.Dec("bDescriptorSubtype", 1, "(unknown)");
    p.Note("Invalid desc subtype: " + HexDump(v.data + 3, v.length - 3), 0);
    return;
  }
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bDescriptorSubtype", 1, st == 1 ? "(AS_GENERAL)" : "(FORMAT_TYPE)");
  if (st == 1 && uac2) {
    p.Dec("bTerminalLink");
    uint32_t c = p.Hex("bmControls", 1);
    ControlBits(p, c, {"Active Alternate Setting", "Valid Alternate Setting"});
    p.Dec("bFormatType");
    uint32_t f = p.Hex("bmFormats", 4);
    // The formats are a bit map, so several notes can appear for one setting.
    if (f & 1) p.Note("PCM");
    if (f & 2) p.Note("PCM8");
    if (f & 4) p.Note("IEEE_FLOAT");
    if (f & 0x80000000u) p.Note("TYPE_I_RAW_DATA");
    p.Dec("bNrChannels");
    p.Hex("bmChannelConfig", 4);
    p.Str("iChannelNames", d_.strings);
  } else if (st == 1) {
    p.Dec("bTerminalLink");
    p.Dec("bDelay", 1, "frames");
    uint16_t tag = uint16_t(p.Peek(2, p.Pos()));
    // Unlike the UAC2 bit map, this is a single number, so 3 means IEEE_FLOAT and not PCM with
    // PCM8.
    p.Dec("wFormatTag", 2, tag == 1 ? "PCM" : tag == 2 ? "PCM8" : tag == 3 ? "IEEE_FLOAT" : "");
  } else if (uac2) {
    p.Dec("bFormatType", 1, "(FORMAT_TYPE_I)");
    p.Dec("bSubslotSize");
    p.Dec("bBitResolution");
  } else {
    p.Dec("bFormatType", 1, "(FORMAT_TYPE_I)");
    p.Dec("bNrChannels");
    p.Dec("bSubframeSize");
    p.Dec("bBitResolution");
    // The minimum of 8 bytes ensures that the count at offset 7 is there. Zero means a lower and
    // an upper bound follow; otherwise it is the number of single rates, three bytes each.
    uint32_t n = v.at(7);
    p.Dec("bSamFreqType", 1, n ? "Discrete" : "Continuous");
    if (n == 0 && p.Has(6)) {
      p.Dec("tLowerSamFreq", 3);
      p.Dec("tUpperSamFreq", 3);
    }
    // Stops early when the descriptor holds fewer rates than it announces.
    for (uint32_t i = 0; i < n && p.Has(3); i++) p.Dec(Format("tSamFreq[%2u]", i), 3);
  }
  p.Junk();
}

void Formatter::AudioStreamingEndpoint(const DescriptorView &v) {
  const bool uac2 = ifProtocol_ == 0x20;
  Heading(8, "AudioStreaming Endpoint Descriptor:");
  Printer p(out_, v.data, v.length, 10);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bDescriptorSubtype", 1, "(EP_GENERAL)");
  // The first three fields are already printed, which Run() allows by passing at least 3 bytes;
  // the rest needs the full length.
  if (v.length < (uac2 ? 8u : 7u)) {
    p.Note("Invalid desc subtype: " + HexDump(v.data + 3, v.length - 3), 0);
    return;
  }
  uint32_t a = p.Hex("bmAttributes", 1);
  if (!uac2 && (a & 1)) p.Note("Sampling Frequency");
  if (a & 0x80) p.Note("MaxPacketsOnly");
  if (uac2) {
    uint32_t c = p.Hex("bmControls", 1);
    ControlBits(p, c, {"Pitch", "Data Overrun", "Data Underrun"});
  }
  // UAC2 has bmControls at offset 4, which moves the unit field to 5; in UAC1 it is at 4.
  p.Dec("bLockDelayUnits", 1, v.at(uac2 ? 5 : 4) == 1 ? "Milliseconds" : v.at(uac2 ? 5 : 4) == 2 ? "Decoded PCM samples" : "Undefined");
  p.Hex("wLockDelay", 2);
  p.Junk();
}

void Formatter::MidiStreaming(const DescriptorView &v) {
  const uint8_t st = v.subtype();
  Heading(6, "MIDIStreaming Interface Descriptor:");
  Printer p(out_, v.data, v.length, 8);
  // An out jack must hold its whole list of pairs: one source needs 7 + 2 = 9 bytes. The test for
  // 7 runs before the count at offset 5 is read, and thanks to it the loop below needs no checks.
  const bool ok = (st == 1 && v.length >= 7) || (st == 2 && v.length >= 6) ||
                  (st == 3 && v.length >= 7 && v.length >= 7u + 2u * v.at(5));
  if (!ok) {
    p.Dec("bLength");
    p.Dec("bDescriptorType");
    p.Dec("bDescriptorSubtype", 1, "(unknown)");
    p.Note("Invalid desc subtype: " + HexDump(v.data + 3, v.length - 3), 0);
    return;
  }
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bDescriptorSubtype", 1, st == 1 ? "(HEADER)" : st == 2 ? "(MIDI_IN_JACK)" : "(MIDI_OUT_JACK)");
  if (st == 1) {
    p.Bcd("bcdADC");
    p.Hex("wTotalLength", 2);
  } else {
    uint8_t type = v.at(3);
    p.Dec("bJackType", 1, type == 1 ? "Embedded" : type == 2 ? "External" : "Invalid");
    p.Dec("bJackID");
    if (st == 3) {
      uint32_t n = p.Dec("bNrInputPins");
      for (uint32_t i = 0; i < n; i++) {
        p.Dec(Format("baSourceID(%2u)", i));
        p.Dec(Format("BaSourcePin(%2u)", i));
      }
    }
    p.Str("iJack", d_.strings);
  }
  p.Junk();
}

void Formatter::MidiEndpoint(const DescriptorView &v) {
  Heading(8, "MIDIStreaming Endpoint Descriptor:");
  Printer p(out_, v.data, v.length, 10);
  p.Dec("bLength");
  p.Dec("bDescriptorType");
  p.Dec("bDescriptorSubtype", 1, "(GENERAL)");
  // The first test protects the read of the count in the second. Three jacks need at least 4 + 3 =
  // 7 bytes.
  if (v.length < 4 || v.length < 4u + v.at(3)) {
    p.Note("Invalid desc subtype: " + HexDump(v.data + 3, v.length - 3), 0);
    return;
  }
  uint32_t n = p.Dec("bNumEmbMIDIJack");
  for (uint32_t i = 0; i < n; i++) p.Dec(Format("baAssocJackID(%2u)", i));
  p.Junk();
}

std::string Formatter::Run() {
  Device();
  // The views refer to the bytes in d_.configuration. A malformed descriptor ends the list, so
  // nothing from there on is printed.
  auto all = SplitDescriptors(d_.configuration);
  for (const DescriptorView &v : all) {
    // The first descriptor should be the configuration itself. If it has another type or is too
    // short it is skipped without a line.
    if (v.offset == 0) {
      if (v.length >= 9 && v.type == desc::kConfiguration) Configuration(v);
      continue;
    }
    const bool audio = inInterface_ && ifClass_ == 1;
    // These minimum lengths are what lets the handlers read fixed fields unchecked, so a handler
    // that reads further needs a larger value here.
    if (v.type == desc::kInterfaceAssociation && v.length >= 8) {
      Association(v);
    } else if (v.type == desc::kInterface && v.length >= 9) {
      Interface(v);
    } else if (v.type == desc::kEndpoint && v.length >= 7) {
      Endpoint(v);
    } else if (v.type == desc::kCsInterface && audio && !afterEndpoint_ && v.length >= 3 && ifSubClass_ == 1) {
      AudioControl(v);
    } else if (v.type == desc::kCsInterface && audio && !afterEndpoint_ && v.length >= 3 && ifSubClass_ == 2) {
      AudioStreaming(v);
    } else if (v.type == desc::kCsInterface && audio && !afterEndpoint_ && v.length >= 3 && ifSubClass_ == 3) {
      MidiStreaming(v);
    } else if (v.type == desc::kCsEndpoint && audio && afterEndpoint_ && v.length >= 3 && ifSubClass_ == 2) {
      AudioStreamingEndpoint(v);
    } else if (v.type == desc::kCsEndpoint && audio && afterEndpoint_ && v.length >= 3 && ifSubClass_ == 3) {
      MidiEndpoint(v);
    } else {
      // Indented to the depth of the descriptor it follows, under an endpoint or an interface.
      Unrecognized(afterEndpoint_ ? 8 : 6, v);
    }
  }
  // Fixed text: a stored descriptor set has no live status to ask for, so this is independent of
  // bmAttributes.
  out_ += "Device Status:     0x0000\n  (Bus Powered)\n";
  return out_;
}

}  // namespace

std::string FormatLsusbText(const DeviceDescriptors &descriptors) { return Formatter(descriptors).Run(); }

}  // namespace tvq7hw
