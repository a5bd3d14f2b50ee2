// tvq7sim describe: boots the simulated machine with one device, lets the
// audio driver's model parse and configure it, and prints the model as JSON.
//
//   tvq7sim describe [--model NAME | --device FILE] [--rates LIST] [--full-speed]
//   tvq7sim describe --list-models
//
// Exit codes (commands.h): 0 the model was built, 2 the driver refused the
// device (the JSON, when there is one, shows how far it got), 1 bad arguments
// or an unusable file.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "function_host.h"
#ifdef TVQ7SIM_DEVICES
#include "adapter.h"
#include "driver_rig.h"
#endif
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "usbaudio.h"
// --- filter description ---
#ifdef TVQ7SIM_DESCRIBE_FILTER
#include "filter.h"
#include "tvq7_guid.h"
#endif
// --- end of filter description ---

namespace tvq7tool {

namespace {

// ---------------------------------------------------------------------------
// A small ordered JSON tree; objects holding only scalars print on one line.
// ---------------------------------------------------------------------------
class Json {
 public:
  // Object and Array both keep their children in members_; for an Array the key half of each pair
  // stays empty and is not printed.
  enum Kind { Null, Number, String, Bool, Array, Object };

  Json() = default;
  // Numbers are stored as finished decimal text, so Write copies them out unchanged. The long long
  // parameter takes a full 32-bit ULONG without it turning negative.
  static Json Num(long long v) {
    Json j(Number);
    j.text_ = std::to_string(v);
    return j;
  }
  // Keeps the raw text; escaping is left to Quote at print time, so callers must not escape
  // anything themselves.
  static Json Str(const std::string &v) {
    Json j(String);
    j.text_ = v;
    return j;
  }
  static Json Boolean(bool v) {
    Json j(Bool);
    j.text_ = v ? "true" : "false";
    return j;
  }
  static Json List() { return Json(Array); }
  static Json Obj() { return Json(Object); }

  // Appends without looking for an existing key, so adding a key twice prints it twice, and keys
  // come out in the order they were added. The returned reference allows chaining on a temporary
  // such as Obj().Add(...). That temporary ends with the full expression, so the result must be
  // copied, as Push and Add do by taking their argument by value, and not held as a reference.
  Json &Add(const std::string &key, Json value) {
    members_.emplace_back(key, std::move(value));
    return *this;
  }
  Json &Push(Json value) {
    members_.emplace_back(std::string(), std::move(value));
    return *this;
  }

  // The indent applies to continuation lines and the closing bracket; the first line is not
  // padded, so a caller that wants it indented must write the spaces first.
  std::string Print(int indent = 0) const {
    std::string out;
    Write(out, indent);
    return out;
  }

 private:
  explicit Json(Kind kind) : kind_(kind) {}

  // Holds only scalars, or lists of scalars.
  bool Flat() const {
    // Looks two levels down: a non-empty object among the members, or a list that itself holds a
    // list or object, forces the multi-line form. Empty objects count as scalars because they
    // print as {}. The members of a flat node are therefore flat too, which keeps Write from
    // breaking a line in the middle of a one-line node.
    for (const auto &m : members_) {
      if (m.second.kind_ == Object && !m.second.members_.empty()) return false;
      if (m.second.kind_ == Array) {
        for (const auto &e : m.second.members_)
          if (e.second.kind_ == Array || e.second.kind_ == Object) return false;
      }
    }
    return true;
  }

  // Escapes quotes, backslashes and control characters; other bytes, including those of multi-byte
  // UTF-8 sequences, pass through untouched. Where char is signed, bytes from 0x80 up are
  // negative, so the cast to unsigned char below keeps them from being taken for control
  // characters.
  static void Quote(std::string &out, const std::string &s) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += c;
      }
    }
    out += '"';
  }

  void Write(std::string &out, int indent) const {
    switch (kind_) {
      case Null:
        out += "null";
        return;
      case Number:
      case Bool:
        out += text_;
        return;
      case String:
        Quote(out, text_);
        return;
      case Array:
      case Object:
        break;
    }
    const char open = kind_ == Array ? '[' : '{', close = kind_ == Array ? ']' : '}';
    // An empty container prints as [] or {} at once; the multi-line layout below would otherwise
    // have nothing to put between its brackets.
    if (members_.empty()) {
      out += open;
      out += close;
      return;
    }
    bool flat = Flat();
    std::string pad(indent + 2, ' ');
    out += open;
    for (size_t i = 0; i < members_.size(); ++i) {
      // The separator goes before each member but the first, so there is no trailing comma, which
      // JSON forbids. In the multi-line form the newline follows it and takes the place of the
      // space.
      if (i) out += flat ? ", " : ",";
      if (!flat) {
        out += '\n';
        out += pad;
      }
      if (kind_ == Object) {
        Quote(out, members_[i].first);
        out += ": ";
      }
      members_[i].second.Write(out, indent + 2);
    }
    if (!flat) {
      out += '\n';
      out += std::string(indent, ' ');
    }
    out += close;
  }

  // A default-constructed Json is null, which the functions below use to mean "not present" while
  // still printing the key.
  Kind kind_ = Null;
  // Printable text for Number and Bool, unescaped text for String, unused for the other kinds.
  std::string text_;
  std::vector<std::pair<std::string, Json>> members_;
};

// The description the started driver published, when describe shows it.
const PCFILTER_DESCRIPTOR *g_StartedFilter = nullptr;

// The digits argument is a minimum width, padded with zeros and not a limit: Hex(0x81, 4, false)
// gives 0081 and Hex(0x81, 2, true) gives 0x81. The longest result for the widths used here, 0x
// and eight digits, fits the buffer with its terminator.
std::string Hex(unsigned value, int digits, bool prefix) {
  char buf[16];
  snprintf(buf, sizeof buf, prefix ? "0x%0*X" : "%0*X", digits, value);
  return buf;
}

// Looks the status up by exact value and falls back to eight hex digits, so a code absent from the
// table is still reported: 0xC0000022 prints as that number. A status that should appear by name
// has to be added to the table.
std::string StatusName(NTSTATUS status) {
  struct Name {
    NTSTATUS status;
    const char *name;
  };
  static const Name kNames[] = {
      {STATUS_SUCCESS, "STATUS_SUCCESS"},
      {STATUS_PENDING, "STATUS_PENDING"},
      {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
      {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
      {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
      {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
      {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
      {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
      {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
      {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
      {STATUS_CANCELLED, "STATUS_CANCELLED"},
      {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR"},
      {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
      {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
      {STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING"},
  };
  for (const Name &n : kNames)
    if (n.status == status) return n.name;
  return Hex(ULONG(status), 8, true);
}

// The address is printed with its direction bit, so IN endpoint 1 shows as 0x81 and OUT endpoint 1
// as 0x01. A missing endpoint becomes null.
Json Endpoint(const USB_ENDPOINT_DESCRIPTOR *endpoint) {
  return endpoint ? Json::Str(Hex(endpoint->bEndpointAddress, 2, true)) : Json();
}

// Class 2 gives a bitmap, so several names can come out: 0x80000005 yields PCM, IEEE_FLOAT and
// TYPE_I_RAW_DATA, and 0 yields an empty list. Class 1 gives a single tag, so the list has exactly
// one entry: 1 yields PCM, and a tag outside 1 to 5 such as 0x1001 is shown as hex.
Json FormatNames(bool uac2, ULONG formats) {
  Json list = Json::List();
  if (uac2) {
    static const char *const kBits[] = {"PCM", "PCM8", "IEEE_FLOAT", "ALAW", "MULAW"};
    for (int bit = 0; bit < 32; ++bit) {
      if (!(formats & (1u << bit))) continue;
      if (bit < 5) {
        list.Push(Json::Str(kBits[bit]));
      } else if (bit == 31) {
        list.Push(Json::Str("TYPE_I_RAW_DATA"));
      } else {
        list.Push(Json::Str("bit" + std::to_string(bit)));
      }
    }
  } else {
    static const char *const kTags[] = {nullptr, "PCM", "PCM8", "IEEE_FLOAT", "ALAW", "MULAW"};
    list.Push(Json::Str(formats >= 1 && formats <= 5 ? kTags[formats] : Hex(formats, 4, true)));
  }
  return list;
}

// The sub-format a class 2 bmFormats or class 1 wFormatTag streams, in the
// order the driver picks it; nullptr when none applies.
const char *StreamedFormat(bool uac2, ULONG formats) {
  // The order of the tests decides when several bits are set: 0x5 offers PCM and float and gives
  // PCM. Both PCM and PCM8 (mask 3) count as PCM, as they do in the class 1 table below.
  if (uac2) {
    return (formats & 3) ? "PCM" : (formats & 4) ? "IEEE_FLOAT" : (formats & 8) ? "ALAW" : (formats & 0x10) ? "MULAW" : nullptr;
  }
  static const char *const kTags[] = {nullptr, "PCM", "PCM", "IEEE_FLOAT", "ALAW", "MULAW"};
  // Tag 0 passes the bound check and picks the nullptr entry, so it gives the same answer as a tag
  // above 5.
  return formats <= 5 ? kTags[formats] : nullptr;
}

// What the alternate's class descriptors say, read within their lengths.
struct AltFormat {
  int type = -1;  // bFormatType; -1 without a FORMAT_TYPE descriptor
  // In these fields -1 means that the descriptor is absent, too short or does not carry the value;
  // OrNull turns that into a JSON null.
  int channels = -1, subslot = -1, bits = -1;
  int maxBitRate = -1, samplesPerFrame = -1;  // type II
  ULONG formats = 0;
  bool hasGeneral = false;
};

// Either descriptor pointer in the alternate may be null. Byte offsets differ between the two
// audio classes, so each read chooses its offset by uac2.
AltFormat ReadAltFormat(bool uac2, const ALT_SETTING_DESCRIPTORS &a) {
  const UCHAR *g = a.General, *f = a.Format;
  // Byte 0 of a descriptor is its own length, and an index at or past it reads as -1 rather than
  // running into the next descriptor. With a length of 6, index 5 is read and index 6 gives -1.
  auto at = [](const UCHAR *d, ULONG i) { return d && i < d[0] ? int(d[i]) : -1; };
  // Little-endian 16-bit value, or -1 if either byte is outside the descriptor: bytes 0x80 0x01
  // give 0x0180, or 384.
  auto word = [&at](const UCHAR *d, ULONG i) { return at(d, i) < 0 || at(d, i + 1) < 0 ? -1 : at(d, i) | (at(d, i + 1) << 8); };
  AltFormat out;
  if (g) {
    out.hasGeneral = true;
    out.formats = uac2 ? DescriptorDword(g, 6) : DescriptorWord(g, 5);
  }
  // A class 2 AS_GENERAL descriptor also carries the format type, at byte 5, so the type can be
  // known without a FORMAT_TYPE descriptor. The remaining fields then stay at -1 because of the
  // return below, even the channel count that AS_GENERAL holds.
  if (f) out.type = at(f, 3);
  else if (uac2 && g) out.type = at(g, 5);
  if (!f) return out;
  // Class 2 keeps the channel count in AS_GENERAL; class 1 in types I and III.
  switch (out.type) {
    case 1:
    case 3:
      out.channels = uac2 ? at(g, 10) : at(f, 4);
      out.subslot = uac2 ? at(f, 4) : at(f, 5);
      out.bits = uac2 ? at(f, 5) : at(f, 6);
      break;
    // Type II is compressed audio, described by bit rate and frame length instead of subslot and
    // bit depth, so those two stay -1. In class 1 the channel count stays -1 as well.
    case 2:
      if (uac2) out.channels = at(g, 10);
      out.maxBitRate = word(f, 4);
      out.samplesPerFrame = word(f, 6);
      break;
    default:
      break;
  }
  return out;
}

Json OrNull(int v) { return v < 0 ? Json() : Json::Num(v); }

// Builds the JSON for one alternate. Keys are kept with a null value where the descriptors lack
// the data, except the two type II fields, which appear for that type alone.
Json Alternate(CUSBAudioCL &model, PSTREAMING_INTERFACE s, ULONG i) {
  const ALT_SETTING_DESCRIPTORS &a = s->AltSettings[i];
  const bool uac2 = model.IsUAC2();
  const AltFormat f = ReadAltFormat(uac2, a);
  Json alt = Json::Obj();
  alt.Add("alt", Json::Num(i));
  alt.Add("format_type", OrNull(f.type));
  // The driver streams format type I only; the others are shown, not used.
  alt.Add("used", Json::Boolean(f.type == 1));
  alt.Add("channels", OrNull(f.channels)).Add("subslot_bytes", OrNull(f.subslot)).Add("bits", OrNull(f.bits));
  if (f.type == 2) {
    alt.Add("max_bit_rate_kbps", OrNull(f.maxBitRate));
    alt.Add(uac2 ? "slots_per_frame" : "samples_per_frame", OrNull(f.samplesPerFrame));
  }
  // Class 2 bmFormats bits mean other formats under other format types.
  Json formats = Json::List();
  // The bit names in FormatNames belong to type I, so for a higher class 2 type the bitmap is
  // printed raw. Without an AS_GENERAL descriptor the list stays empty.
  if (f.hasGeneral && uac2 && f.type > 1) formats.Push(Json::Str(Hex(f.formats, 8, true)));
  else if (f.hasGeneral) formats = FormatNames(uac2, f.formats);
  alt.Add("formats", formats);
  alt.Add("data_endpoint", Endpoint(a.DataEndpoint)).Add("feedback_endpoint", Endpoint(a.FeedbackEndpoint));
  if (a.DataEndpoint) {
    USHORT w = a.DataEndpoint->wMaxPacketSize;
    // Bits 0 to 10 hold the packet size and bits 11 and 12 the extra transactions per microframe
    // at high speed. 0x1400 is 1024 bytes with 2 extra transactions, so 1024 * 3 = 3072 bytes.
    alt.Add("max_packet", Json::Num((w & 0x7FF) * (((w >> 11) & 3) + 1)));
    alt.Add("interval", Json::Num(a.DataEndpoint->bInterval));
  } else {
    alt.Add("max_packet", Json()).Add("interval", Json());
  }
  return alt;
}

// Data ranges in a kernel-streaming list: a range flagged with attributes is
// followed by its attribute list, which is not a range.
template <typename Visit>
ULONG ForEachRange(const PKSDATARANGE *ranges, ULONG count, Visit visit) {
  ULONG n = 0;
  for (ULONG i = 0; i < count; ++i) {
    visit(ranges[i]);
    ++n;
    if (ranges[i]->Flags & KSDATARANGE_ATTRIBUTES) ++i;
  }
  return n;
}

// A data range names the sub-format it publishes ("ks_subformat") and the one
// the device streams ("subformat"): float alternates are published as 24-bit
// PCM and converted. Ranges follow the type I alternates in order, so each is
// matched to the next alternate with its channels and bits.
Json DataRanges(CUSBAudioCL &model, PSTREAMING_INTERFACE s) {
  const GUID pcm = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_PCM);
  const GUID flt = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  const GUID alaw = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_ALAW);
  const GUID mulaw = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_MULAW);
  const bool uac2 = model.IsUAC2();
  Json list = Json::List();
  // Starts past alternate 0, which by USB audio convention is the idle setting without an audio
  // stream. The variable lives outside the visitor, so the search for each range resumes after the
  // alternate matched by the previous one.
  ULONG next = 1;
  ForEachRange(s->DataRanges, s->DataRangeCount, [&](PKSDATARANGE dr) {
    // The cast holds because the ranges here are audio ranges, whose first member is the general
    // KSDATARANGE; the channel, bit and rate limits follow it.
    auto *r = reinterpret_cast<PKSDATARANGE_AUDIO>(dr);
    Json ks;
    if (IsEqualGUID(r->DataRange.SubFormat, pcm)) ks = Json::Str("PCM");
    if (IsEqualGUID(r->DataRange.SubFormat, flt)) ks = Json::Str("IEEE_FLOAT");
    if (IsEqualGUID(r->DataRange.SubFormat, alaw)) ks = Json::Str("ALAW");
    if (IsEqualGUID(r->DataRange.SubFormat, mulaw)) ks = Json::Str("MULAW");
    // Falls back to the published sub-format when no alternate matches or the matching one names
    // no known format.
    Json streamed = ks;
    // Suppose alternates 1 to 3 are stereo 16-bit PCM, 24-bit PCM and 32-bit float, published as
    // ranges of 16, 24 and 24 bits. The first two ranges take alternates 1 and 2. The third starts
    // at alternate 3, where float counts as 24, and so reports IEEE_FLOAT as subformat with PCM as
    // ks_subformat. Restarting at 1 for every range would match alternate 2 again and hide the
    // float one.
    for (; next < s->AltSettingCount; ++next) {
      const AltFormat f = ReadAltFormat(uac2, s->AltSettings[next]);
      if (f.type != 1 || ULONG(f.channels) != r->MaximumChannels) continue;
      const char *name = StreamedFormat(uac2, f.formats);
      const bool isFloat = name && !strcmp(name, "IEEE_FLOAT");
      if (ULONG(isFloat ? 24 : f.bits) != r->MinimumBitsPerSample) continue;
      if (name) streamed = Json::Str(name);
      // Steps past the matched alternate before leaving, because break skips the loop's own
      // increment; otherwise two equal ranges would both be matched to it.
      ++next;
      break;
    }
    list.Push(Json::Obj()
                  .Add("channels", Json::Num(r->MaximumChannels))
                  .Add("min_bits", Json::Num(r->MinimumBitsPerSample))
                  .Add("max_bits", Json::Num(r->MaximumBitsPerSample))
                  .Add("subformat", streamed)
                  .Add("ks_subformat", ks)
                  .Add("min_rate", Json::Num(r->MinimumSampleFrequency))
                  .Add("max_rate", Json::Num(r->MaximumSampleFrequency)));
  });
  return list;
}

// Walks the model's entity list in its own order. The keys source, clock, terminal_type and inputs
// are left out where they do not apply, so a reader of the JSON must test for them.
Json Entities(CUSBAudioCL &model) {
  Json list = Json::List();
  for (CUSBAudioEntity *e = model.GetFirstEntity(); e; e = e->GetNext()) {
    char name[32];
    e->GetName(name, sizeof name);
    Json entity = Json::Obj();
    entity.Add("id", Json::Num(e->GetID())).Add("name", Json::Str(name));
    if (e->GetSourceID() != -1) entity.Add("source", Json::Num(e->GetSourceID()));
    if (e->IsTerminal()) {
      // The downcasts here and for the clock selector rest on the type tests just before them; a
      // new entity kind needs its own test before a cast.
      auto *t = static_cast<CUSBAudioTerminal *>(e);
      if (t->GetClockSourceID() != -1) entity.Add("clock", Json::Num(t->GetClockSourceID()));
      entity.Add("terminal_type", Json::Str(Hex(t->GetTerminalType(), 4, true)));
    }
    if (e->IsClockEntity() && e->GetSubtype() == UAC_CLOCK_SELECTOR) {
      auto *selector = static_cast<CUSBAudioClockSelector *>(e);
      Json inputs = Json::List();
      for (ULONG pin = 0; pin < selector->GetNumPins(); ++pin) inputs.Push(Json::Num(selector->GetSourceID(pin)));
      entity.Add("inputs", inputs);
    }
    list.Push(entity);
  }
  return list;
}

// Null when the model holds no such stream, for example no capture stream on an output-only
// device.
Json InterfaceOf(PSTREAMING_INTERFACE s) { return s ? Json::Num(s->bInterfaceNumber) : Json(); }

// Where the clocks' rates came from: "model" (a built-in model's own),
// "user" (--rates), "default" (a dump without --rates) or "descriptors" (a
// dump without class 2 clock sources: its descriptors list its rates).
struct ClockRates {
  // Points at a string literal and is compared with strcmp, so a new source name must also be
  // considered where Describe decides whether to print the rates.
  const char *from = "model";
  std::vector<uint32_t> rates;  // for "user" and "default"
};

// Must also work on a model whose parsing or configuration failed: it prints whatever entities and
// streams exist, and status tells how far to trust them. It reads the model's lists directly, so
// the model must stay alive until it returns; the Json result holds its own copies.
Json Describe(CUSBAudioCL &model, const tvq7hw::DeviceDescriptors &d, bool highSpeed, NTSTATUS status,
              const ClockRates &clockRates) {
  Json root = Json::Obj();
  root.Add("vid", Json::Str(Hex(d.VendorId(), 4, false)));
  root.Add("pid", Json::Str(Hex(d.ProductId(), 4, false)));
  root.Add("high_speed", Json::Boolean(highSpeed));
  root.Add("rates_from", Json::Str(clockRates.from));
  Json rates;
  // The list is printed for "user" and "default" alone. For "descriptors" the vector may still
  // hold the 48000 default or the user's rates, which no clock received, so clock_rates stays
  // null.
  if (strcmp(clockRates.from, "model") && strcmp(clockRates.from, "descriptors")) {
    rates = Json::List();
    for (uint32_t r : clockRates.rates) rates.Push(Json::Num(r));
  }
  root.Add("clock_rates", rates);
  root.Add("uac", model.GetAudioControlInterface() ? Json::Num(model.IsUAC2() ? 2 : 1) : Json());
  root.Add("status", Json::Str(StatusName(status)));
  root.Add("common_clock", Json::Boolean(model.IsCommonClock()));
  root.Add("entities", Entities(model));
  Json streams = Json::List();
  for (PSTREAMING_INTERFACE s = model.GetStreamingInterfaces(); s; s = s->Next) {
    Json stream = Json::Obj();
    stream.Add("interface", Json::Num(s->bInterfaceNumber));
    stream.Add("direction", Json::Str(s->Direction ? "capture" : "render"));
    stream.Add("terminal", s->Terminal ? Json::Num(s->Terminal->GetID()) : Json());
    Json alternates = Json::List();
    for (ULONG i = 0; i < s->AltSettingCount; ++i) alternates.Push(Alternate(model, s, i));
    stream.Add("alternates", alternates);
    stream.Add("data_ranges", DataRanges(model, s));
    streams.Push(stream);
  }
  root.Add("streams", streams);
  root.Add("render_stream", InterfaceOf(model.GetRenderStream()));
  root.Add("capture_stream", InterfaceOf(model.GetCaptureStream()));
  // --- filter description ---
#ifdef TVQ7SIM_DESCRIBE_FILTER
  // The wave filter described from the model: pins, nodes and connections
  // (-1 stands for a filter pin); null when the model was not built.
  Json filterJson;
  PCFILTER_DESCRIPTOR filter;
  // A structure copy: the tables it points to still belong to the started driver. Using the
  // published description shows what the driver registered, whereas the branch below builds a new
  // one for a model without a driver.
  if (NT_SUCCESS(status) && g_StartedFilter) filter = *g_StartedFilter;
  if (NT_SUCCESS(status)) {
    if (!g_StartedFilter) model.BuildFilter(&filter);
    auto guidText = [](const GUID *g) {
      // The text form is 38 characters with braces and hyphens, so 40 bytes hold it and the
      // terminator.
      char buf[40];
      snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g->Data1, g->Data2,
               g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
               g->Data4[7]);
      return Json::Str(buf);
    };
    // PCFILTER_NODE is an all-ones ULONG; without the mapping it would print as 4294967295.
    auto end = [](ULONG node) { return node == PCFILTER_NODE ? -1LL : (long long)node; };
    Json pins = Json::List(), nodes = Json::List(), connections = Json::List();
    for (ULONG i = 0; i < filter.PinCount; ++i) {
      const KSPIN_DESCRIPTOR &ks = UsbAudioFilterPin(&filter, i)->Pin.KsPinDescriptor;
      pins.Push(Json::Obj()
                    .Add("id", Json::Num(i))
                    .Add("kind", Json::Str(ks.Communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge" : "streaming"))
                    .Add("dataflow", Json::Str(ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out"))
                    .Add("category", ks.Category ? guidText(ks.Category) : Json())
                    .Add("data_ranges", Json::Num(ForEachRange(ks.DataRanges, ks.DataRangesCount, [](PKSDATARANGE) {}))));
    }
    for (ULONG i = 0; i < filter.NodeCount; ++i) {
      PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(&filter, i);
      nodes.Push(Json::Obj()
                     .Add("id", Json::Num(i))
                     .Add("type", Json::Str(UsbAudioNodeTypeName(node->Node.Type)))
                     .Add("unit", node->Entity ? Json::Num(node->Entity->GetID()) : Json()));
    }
    for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
      const PCCONNECTION_DESCRIPTOR &c = filter.Connections[i];
      connections.Push(Json::Obj()
                           .Add("from_node", Json::Num(end(c.FromNode)))
                           .Add("from_pin", Json::Num(c.FromNodePin))
                           .Add("to_node", Json::Num(end(c.ToNode)))
                           .Add("to_pin", Json::Num(c.ToNodePin)));
    }
    filterJson = Json::Obj().Add("pins", pins).Add("nodes", nodes).Add("connections", connections);
    // Only a filter built above is released. Freeing the copy of a started filter would release
    // tables that the driver still uses.
    if (!g_StartedFilter) CUSBAudioCL::FreeFilter(&filter);
  }
  root.Add("filter", filterJson);
#endif
  // --- end of filter description ---
  return root;
}

int Usage(FILE *out) {
  fprintf(out,
          "usage: tvq7sim describe [--model NAME | --device FILE] [--rates LIST] [--full-speed]\n"
          "       tvq7sim describe --list-models\n\n"
          "Plugs one simulated device, lets the audio driver's model parse and configure it\n"
          "and prints the model as JSON.\n\n"
          "  --model NAME   a built-in model (0A12, the default, or 0A14) or test device\n"
          "  --device FILE  a descriptor dump: raw (device then configuration descriptor)\n"
          "                 or `lsusb -v` text\n"
          "  --rates LIST   sampling rates in Hz the device's clocks offer, such as\n"
          "                 44100,48000,96000 (default for a dump: 48000; a model offers its own)\n"
          "  --full-speed   attach at full speed (default: high speed for bcdUSB 2.00 and up)\n"
          "  --list-models  print the built-in models and test devices as JSON\n\n"
          "%s",
          kExitCodesHelp);
  // The stream chosen by the caller also decides the exit code: help that was asked for goes to
  // stdout and succeeds, help after a bad argument goes to stderr and reports a usage error.
  return out == stdout ? kExitDone : kExitUsage;
}

int ListModels() {
  Json models = Json::List();
  auto add = [&models](const std::vector<tvq7hw::DeviceModel> &list, const char *kind) {
    for (const tvq7hw::DeviceModel &m : list) {
      models.Push(Json::Obj()
                      .Add("name", Json::Str(m.name))
                      .Add("kind", Json::Str(kind))
                      .Add("vid", Json::Str(Hex(m.descriptors.VendorId(), 4, false)))
                      .Add("pid", Json::Str(Hex(m.descriptors.ProductId(), 4, false)))
                      .Add("hardware_id", m.hardwareId.empty() ? Json() : Json::Str(m.hardwareId))
                      .Add("description", Json::Str(m.description)));
    }
  };
  add(tvq7hw::BuiltInModels(), "built-in");
  add(tvq7hw::FixtureModels(), "test device");
  printf("%s\n", Json::Obj().Add("models", models).Print().c_str());
  return kExitDone;
}

// "44100,48000": rates in Hz, sorted, without repeats; false on anything else.
bool ParseRates(const std::string &text, std::vector<uint32_t> *rates, std::string *bad) {
  size_t at = 0;
  for (;;) {
    // With no further comma, find returns npos and min turns it into the text length, so the last
    // item runs to the end and the test against text.size() below ends the loop.
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    *bad = item;
    // Rejects empty items, so an empty text, a trailing comma or two commas in a row fail. The
    // digit test excludes signs and spaces, and ten characters are enough for 4294967295 while
    // keeping stoull from overflowing and throwing.
    if (item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long rate = std::stoull(item);
    if (rate == 0 || rate > 0xFFFFFFFFull) return false;
    rates->push_back(uint32_t(rate));
    if (comma == text.size()) break;
    at = comma + 1;
  }
  std::sort(rates->begin(), rates->end());
  // unique drops adjacent repeats only, hence the sort first: 48000,44100,48000 becomes 44100 and
  // 48000. The limit below is checked afterwards, so repeats do not count against it.
  rates->erase(std::unique(rates->begin(), rates->end()), rates->end());
  // One clock's RANGE answer (a 2-byte count and 12 bytes a subrange) fits a
  // control transfer.
  const size_t kMaxRates = (0xFFFF - 2) / 12;
  // The limit is 65533 / 12 = 5461 ranges, which take 2 + 5461 * 12 = 65534 bytes, within the
  // 16-bit length of a control transfer.
  if (rates->size() > kMaxRates) {
    *bad = std::to_string(rates->size()) + " rates, more than a clock's answer carries (" + std::to_string(kMaxRates) + ")";
    return false;
  }
  return true;
}

// Every class 2 clock source of the configuration offers `rates`, starting at
// 48000 when offered, else at the lowest.
tvq7hw::DeviceProfile ProfileWithRates(const tvq7hw::DeviceDescriptors &d, const std::vector<uint32_t> &rates) {
  tvq7hw::DeviceProfile profile;
  std::vector<tvq7hw::RateRange> ranges;
  // Each rate is a subrange of its own with equal minimum and maximum and a step of 0, so the
  // rates between two listed ones are not offered.
  for (uint32_t r : rates) ranges.push_back({r, r, 0});
  const uint32_t initial = std::count(rates.begin(), rates.end(), 48000u) ? 48000 : 0;
  uint8_t cls = 0, subclass = 0, protocol = 0;
  for (const tvq7hw::DescriptorView &v : tvq7hw::SplitDescriptors(d.configuration)) {
    // Class-specific descriptors do not name their interface; they belong to the interface
    // descriptor before them. Its class, subclass and protocol are therefore remembered here, and
    // a clock source counts only under audio (1), audio control (1), version 2.0 (0x20). The
    // length tests keep the byte reads within the descriptor. The result has no clocks for a class
    // 1 device, which DescribeMain checks for.
    if (v.type == tvq7hw::desc::kInterface && v.length >= 9) {
      cls = v.at(5);
      subclass = v.at(6);
      protocol = v.at(7);
    } else if (v.type == tvq7hw::desc::kCsInterface && cls == 1 && subclass == 1 && protocol == 0x20 &&
               v.subtype() == UAC_CLOCK_SOURCE && v.length >= 4) {
      profile.clocks.push_back({v.at(3), ranges, initial});
    }
  }
  return profile;
}

}  // namespace

int DescribeMain(int argc, char **argv) {
  std::string modelName, deviceFile, ratesText;
  // haveRates is kept apart from the text so that an empty --rates value is reported as an error
  // and not taken as absent. An empty --model or --device value, by contrast, counts as not given.
  bool fullSpeed = false, haveRates = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help and the model list act as soon as they are reached, so later arguments are not
    // examined, while a bad argument before them still wins.
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--list-models") return ListModels();
    if (arg == "--full-speed") {
      fullSpeed = true;
    } else if ((arg == "--model" || arg == "--device" || arg == "--rates") && i + 1 < argc) {
      (arg == "--model" ? modelName : arg == "--device" ? deviceFile : ratesText) = argv[++i];
      if (arg == "--rates") haveRates = true;
    } else {
      fprintf(stderr, "tvq7sim describe: unknown or incomplete option '%s'\n\n", arg.c_str());
      return Usage(stderr);
    }
  }
  if (!modelName.empty() && !deviceFile.empty()) {
    fprintf(stderr, "tvq7sim describe: --model and --device both name a device; give one\n");
    return kExitUsage;
  }
  ClockRates clockRates;
  if (haveRates) {
    std::string bad;
    if (!ParseRates(ratesText, &clockRates.rates, &bad)) {
      // Tells the two kinds of failure apart by the text of the message. A rejected item cannot
      // contain this string, since items are cut at commas; changing the wording in ParseRates
      // means changing it here.
      if (bad.find(" rates, ") != std::string::npos)
        fprintf(stderr, "tvq7sim describe: --rates: %s\n", bad.c_str());
      else
        fprintf(stderr, "tvq7sim describe: --rates: '%s' is not a sampling rate in Hz\n", bad.c_str());
      return kExitUsage;
    }
    clockRates.from = "user";
  }

  tvq7hw::DeviceDescriptors descriptors;
  tvq7hw::DeviceProfile profile;
  if (!deviceFile.empty()) {
    tvq7hw::LoadResult loaded = tvq7hw::LoadDescriptorFile(deviceFile);
    if (!loaded) {
      fprintf(stderr, "tvq7sim describe: %s\n", loaded.error.ToString().c_str());
      return kExitUsage;
    }
    // Notes and warnings go to stderr so that stdout holds nothing but the JSON.
    for (const std::string &note : loaded.notes) fprintf(stderr, "tvq7sim describe: %s: %s\n", deviceFile.c_str(), note.c_str());
    descriptors = loaded.descriptors;
    if (!haveRates) {
      clockRates.from = "default";
      clockRates.rates = {48000};
    }
    profile = ProfileWithRates(descriptors, clockRates.rates);
    // Without a class 2 clock source the rates have nowhere to go, so the origin is changed from
    // "user" or "default" to "descriptors" to keep the printed JSON truthful.
    if (profile.clocks.empty()) {
      if (haveRates)
        fprintf(stderr, "tvq7sim describe: --rates has no clock to go to: the device has no audio 2.0 clock source\n");
      clockRates.from = "descriptors";
    }
    for (const tvq7hw::DeviceModel &m : tvq7hw::BuiltInModels()) {
      if (!haveRates && m.descriptors.VendorId() == descriptors.VendorId() &&
          m.descriptors.ProductId() == descriptors.ProductId())
        fprintf(stderr,
                "tvq7sim describe: %04X:%04X is the built-in model %s; a dump's clocks offer 48000 Hz only "
                "unless --rates names others (--model %s offers the model's own)\n",
                descriptors.VendorId(), descriptors.ProductId(), m.name.c_str(), m.name.c_str());
    }
  } else {
    const tvq7hw::DeviceModel *model = tvq7hw::FindModel(modelName.empty() ? "0A12" : modelName);
    if (!model) {
      fprintf(stderr, "tvq7sim describe: no model named '%s' (--list-models names them)\n", modelName.c_str());
      return kExitUsage;
    }
    descriptors = model->descriptors;
    profile = model->profile;
    if (haveRates) {
      const tvq7hw::DeviceProfile user = ProfileWithRates(descriptors, clockRates.rates);
      // Replaces the clocks and keeps the rest of the model's profile.
      profile.clocks = user.clocks;
    }
  }
  bool highSpeed = !fullSpeed && descriptors.BcdUsb() >= 0x0200;

  // Declared outside the block below so that it outlives the controller, the device and the
  // drivers, which are destroyed at the closing brace.
  tvq7sim::Machine machine;
  std::vector<std::string> violations;
  machine.SetViolationHandler([&violations](const tvq7sim::Violation &v) { violations.push_back(v.Describe()); });
  int exitCode = 0;
  {
    // Declaration order matters here: the device, the rig and the host are destroyed in reverse,
    // before the controller they refer to.
    tvq7sim::HostController controller;
    tvq7hw::AudioDevice::Options options;
    options.speed = highSpeed ? tvq7sim::UsbSpeed::High : tvq7sim::UsbSpeed::Full;
    options.profile = profile;
    options.keepSamples = false;
    tvq7hw::AudioDevice device(descriptors, options);

    CUSBAudioCL *model = nullptr;
    NTSTATUS status = STATUS_PENDING;
    std::string json;
    bool refusedDescriptors = false;
#ifdef TVQ7SIM_DEVICES
    // The real driver, started through Plug and Play: its adapter's model.
    AudioDriverRig rig(controller, device, descriptors.configuration);
    // A null adapter means that the driver did not start; json then stays empty, which sends the
    // flow to the driver-less host below.
    if (CUSBAudioAdapter *adapter = rig.Adapter()) {
      status = STATUS_SUCCESS;
      g_StartedFilter = adapter->GetFilterDescription();
      // Describe runs before rig.Unplug because it reads the adapter's model and filter; the
      // finished text no longer depends on them.
      json = Describe(*adapter->Model(), descriptors, adapter->Model()->IsHighSpeed() != FALSE, status, clockRates)
                 .Print();
      // Cleared at once, so that a later Describe on the driver-less host builds its own filter
      // and does not use a pointer into an unplugged driver.
      g_StartedFilter = nullptr;
    }
    refusedDescriptors = !rig.Error().empty();
    rig.Unplug();
#endif
    // The driver refused the device: how far the model got, on the
    // driver-less rig.
    std::optional<tvq7sim::FunctionDriverHost> host;
    // Runs when no JSON was made yet and the descriptors themselves were not refused. The first
    // callback builds and prints the model and the second deletes it; both work through variables
    // of this function, which must outlive the host.
    if (json.empty() && !refusedDescriptors)
      host.emplace(
        controller, device,
        [&](PDEVICE_OBJECT lower) {
          model = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBAudioCL();
          if (!model) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            // The callback reports success to the host even when the model failed. The model's own
            // result travels in status, so host->Status() stands for trouble outside the model.
            return STATUS_SUCCESS;
          }
          status = model->ParseDescriptors(lower, 16);
          // Each step needs the one before: Configure works on the parsed model, and the data
          // ranges are built for a configured one. After a failure the remaining steps are
          // skipped, but Describe still runs to show what was reached.
          if (NT_SUCCESS(status)) status = model->Configure();
          if (NT_SUCCESS(status)) {
            for (PSTREAMING_INTERFACE s = model->GetStreamingInterfaces(); s; s = s->Next) model->BuildDataRanges(s);
          }
          json = Describe(*model, descriptors, model->IsHighSpeed() != FALSE, status, clockRates).Print();
          return STATUS_SUCCESS;
        },
        [&] {
          delete model;
          model = nullptr;
        });
    if (refusedDescriptors || (host && host->Status() == STATUS_DEVICE_DATA_ERROR)) {
      fprintf(stderr, "tvq7sim describe: the USB stack refused the descriptors%s%s\n",
              violations.empty() ? "" : ": ", violations.empty() ? "" : violations.front().c_str());
      // The first violation has just been printed as the reason; clearing the list keeps the loop
      // at the end from reporting the refusal again.
      violations.clear();
      exitCode = kExitRefused;
    } else if (json.empty()) {
      fprintf(stderr, "tvq7sim describe: the device did not start: %s\n",
              StatusName(host ? host->Status() : status).c_str());
      exitCode = kExitRefused;
    } else {
      printf("%s\n", json.c_str());
      // JSON was printed in either case; the exit code alone separates a complete model from one
      // that the driver refused partway.
      exitCode = NT_SUCCESS(status) ? kExitDone : kExitRefused;
    }
    // Unplugged while the device and controller still exist, since both are destroyed at the end
    // of this block.
    if (host) host->Unplug();
  }
  tvq7sim::Pnp::Current().Shutdown();
  // Printed last so that violations raised during unplug and shutdown are included. They do not
  // alter the exit code.
  for (const std::string &v : violations) fprintf(stderr, "tvq7sim describe: verifier: %s\n", v.c_str());
  return exitCode;
}

}  // namespace tvq7tool
