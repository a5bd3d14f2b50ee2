// tvq7sim describe: boots the simulated machine with one device, lets the
// audio driver's model parse and configure it, and prints the model as JSON.
//
//   tvq7sim describe [--model NAME | --device FILE] [--full-speed]
//
// Exit codes: 0 the model was built, 2 the driver refused the device (the
// JSON still shows how far it got), 1 bad arguments or an unusable file.
#include <stdio.h>
#include <string.h>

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
#endif
// --- end of filter description ---

namespace tvq7tool {

namespace {

// ---------------------------------------------------------------------------
// A small ordered JSON tree; objects holding only scalars print on one line.
// ---------------------------------------------------------------------------
class Json {
 public:
  enum Kind { Null, Number, String, Bool, Array, Object };

  Json() = default;
  static Json Num(long long v) {
    Json j(Number);
    j.text_ = std::to_string(v);
    return j;
  }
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

  Json &Add(const std::string &key, Json value) {
    members_.emplace_back(key, std::move(value));
    return *this;
  }
  Json &Push(Json value) {
    members_.emplace_back(std::string(), std::move(value));
    return *this;
  }

  std::string Print(int indent = 0) const {
    std::string out;
    Write(out, indent);
    return out;
  }

 private:
  explicit Json(Kind kind) : kind_(kind) {}

  // Holds only scalars, or lists of scalars.
  bool Flat() const {
    for (const auto &m : members_) {
      if (m.second.kind_ == Object && !m.second.members_.empty()) return false;
      if (m.second.kind_ == Array) {
        for (const auto &e : m.second.members_)
          if (e.second.kind_ == Array || e.second.kind_ == Object) return false;
      }
    }
    return true;
  }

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
    if (members_.empty()) {
      out += open;
      out += close;
      return;
    }
    bool flat = Flat();
    std::string pad(indent + 2, ' ');
    out += open;
    for (size_t i = 0; i < members_.size(); ++i) {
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

  Kind kind_ = Null;
  std::string text_;
  std::vector<std::pair<std::string, Json>> members_;
};

// The description the started driver published, when describe shows it.
const PCFILTER_DESCRIPTOR *g_StartedFilter = nullptr;

std::string Hex(unsigned value, int digits, bool prefix) {
  char buf[16];
  snprintf(buf, sizeof buf, prefix ? "0x%0*X" : "%0*X", digits, value);
  return buf;
}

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

Json Endpoint(const USB_ENDPOINT_DESCRIPTOR *endpoint) {
  return endpoint ? Json::Str(Hex(endpoint->bEndpointAddress, 2, true)) : Json();
}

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

Json Alternate(CUSBAudioCL &model, PSTREAMING_INTERFACE s, ULONG i) {
  const ALT_SETTING_DESCRIPTORS &a = s->AltSettings[i];
  bool uac2 = model.IsUAC2();
  Json alt = Json::Obj();
  alt.Add("alt", Json::Num(i));
  const UCHAR *g = a.General, *f = a.Format;
  Json channels, subslot, bits, formats = Json::List();
  // Format fields as each class release lays them out (type I).
  if (g && f && (uac2 ? g[5] == 1 : f[3] == 1)) {
    channels = Json::Num(uac2 ? g[10] : f[4]);
    subslot = Json::Num(uac2 ? f[4] : f[5]);
    bits = Json::Num(uac2 ? f[5] : f[6]);
  }
  if (g) formats = FormatNames(uac2, uac2 ? DescriptorDword(g, 6) : DescriptorWord(g, 5));
  alt.Add("channels", channels).Add("subslot_bytes", subslot).Add("bits", bits).Add("formats", formats);
  alt.Add("data_endpoint", Endpoint(a.DataEndpoint)).Add("feedback_endpoint", Endpoint(a.FeedbackEndpoint));
  if (a.DataEndpoint) {
    USHORT w = a.DataEndpoint->wMaxPacketSize;
    alt.Add("max_packet", Json::Num((w & 0x7FF) * (((w >> 11) & 3) + 1)));
    alt.Add("interval", Json::Num(a.DataEndpoint->bInterval));
  } else {
    alt.Add("max_packet", Json()).Add("interval", Json());
  }
  return alt;
}

Json DataRanges(PSTREAMING_INTERFACE s) {
  const GUID pcm = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
  const GUID alaw = {STATIC_KSDATAFORMAT_SUBTYPE_ALAW};
  const GUID mulaw = {STATIC_KSDATAFORMAT_SUBTYPE_MULAW};
  Json list = Json::List();
  for (ULONG i = 0; i < s->DataRangeCount; ++i) {
    auto *r = reinterpret_cast<PKSDATARANGE_AUDIO>(s->DataRanges[i]);
    if (r->DataRange.FormatSize != sizeof(KSDATARANGE_AUDIO)) continue;  // the closing attribute list
    Json sub;
    if (IsEqualGUID(r->DataRange.SubFormat, pcm)) sub = Json::Str("PCM");
    if (IsEqualGUID(r->DataRange.SubFormat, alaw)) sub = Json::Str("ALAW");
    if (IsEqualGUID(r->DataRange.SubFormat, mulaw)) sub = Json::Str("MULAW");
    list.Push(Json::Obj()
                  .Add("channels", Json::Num(r->MaximumChannels))
                  .Add("min_bits", Json::Num(r->MinimumBitsPerSample))
                  .Add("max_bits", Json::Num(r->MaximumBitsPerSample))
                  .Add("subformat", sub)
                  .Add("min_rate", Json::Num(r->MinimumSampleFrequency))
                  .Add("max_rate", Json::Num(r->MaximumSampleFrequency)));
  }
  return list;
}

Json Entities(CUSBAudioCL &model) {
  Json list = Json::List();
  for (CUSBAudioEntity *e = model.GetFirstEntity(); e; e = e->GetNext()) {
    char name[32];
    e->GetName(name, sizeof name);
    Json entity = Json::Obj();
    entity.Add("id", Json::Num(e->GetID())).Add("name", Json::Str(name));
    if (e->GetSourceID() != -1) entity.Add("source", Json::Num(e->GetSourceID()));
    if (e->IsTerminal()) {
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

Json InterfaceOf(PSTREAMING_INTERFACE s) { return s ? Json::Num(s->bInterfaceNumber) : Json(); }

Json Describe(CUSBAudioCL &model, const tvq7hw::DeviceDescriptors &d, bool highSpeed, NTSTATUS status) {
  Json root = Json::Obj();
  root.Add("vid", Json::Str(Hex(d.VendorId(), 4, false)));
  root.Add("pid", Json::Str(Hex(d.ProductId(), 4, false)));
  root.Add("high_speed", Json::Boolean(highSpeed));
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
    stream.Add("data_ranges", DataRanges(s));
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
  if (NT_SUCCESS(status) && g_StartedFilter) filter = *g_StartedFilter;
  if (NT_SUCCESS(status)) {
    if (!g_StartedFilter) model.BuildFilter(&filter);
    auto guidText = [](const GUID *g) {
      char buf[40];
      snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g->Data1, g->Data2,
               g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
               g->Data4[7]);
      return Json::Str(buf);
    };
    auto end = [](ULONG node) { return node == PCFILTER_NODE ? -1LL : (long long)node; };
    Json pins = Json::List(), nodes = Json::List(), connections = Json::List();
    for (ULONG i = 0; i < filter.PinCount; ++i) {
      const KSPIN_DESCRIPTOR &ks = UsbAudioFilterPin(&filter, i)->Pin.KsPinDescriptor;
      pins.Push(Json::Obj()
                    .Add("id", Json::Num(i))
                    .Add("kind", Json::Str(ks.Communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge" : "streaming"))
                    .Add("dataflow", Json::Str(ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out"))
                    .Add("category", ks.Category ? guidText(ks.Category) : Json())
                    .Add("data_ranges", Json::Num(ks.DataRangesCount)));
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
    if (!g_StartedFilter) CUSBAudioCL::FreeFilter(&filter);
  }
  root.Add("filter", filterJson);
#endif
  // --- end of filter description ---
  return root;
}

int Usage(FILE *out) {
  fprintf(out,
          "usage: tvq7sim describe [--model NAME | --device FILE] [--full-speed]\n\n"
          "Plugs one simulated device, lets the audio driver's model parse and configure it\n"
          "and prints the model as JSON.\n\n"
          "  --model NAME   a built-in model (0A12, the default, or 0A14) or test device\n"
          "  --device FILE  a descriptor dump: raw (device then configuration descriptor)\n"
          "                 or `lsusb -v` text\n"
          "  --full-speed   attach at full speed (default: high speed for bcdUSB 2.00 and up)\n\n"
          "exit codes: 0 model built, 2 the driver refused the device, 1 bad arguments or file\n");
  return out == stdout ? 0 : 1;
}

}  // namespace

int DescribeMain(int argc, char **argv) {
  std::string modelName = "0A12", deviceFile;
  bool fullSpeed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--full-speed") {
      fullSpeed = true;
    } else if ((arg == "--model" || arg == "--device") && i + 1 < argc) {
      (arg == "--model" ? modelName : deviceFile) = argv[++i];
    } else {
      fprintf(stderr, "tvq7sim describe: unknown or incomplete option '%s'\n\n", arg.c_str());
      return Usage(stderr);
    }
  }

  tvq7hw::DeviceDescriptors descriptors;
  tvq7hw::DeviceProfile profile;
  if (!deviceFile.empty()) {
    tvq7hw::LoadResult loaded = tvq7hw::LoadDescriptorFile(deviceFile);
    if (!loaded) {
      fprintf(stderr, "tvq7sim describe: %s\n", loaded.error.ToString().c_str());
      return 1;
    }
    descriptors = loaded.descriptors;
  } else {
    const tvq7hw::DeviceModel *model = tvq7hw::FindModel(modelName);
    if (!model) {
      fprintf(stderr, "tvq7sim describe: no model named '%s'\n", modelName.c_str());
      return 1;
    }
    descriptors = model->descriptors;
    profile = model->profile;
  }
  bool highSpeed = !fullSpeed && descriptors.BcdUsb() >= 0x0200;

  tvq7sim::Machine machine;
  std::vector<std::string> violations;
  machine.SetViolationHandler([&violations](const tvq7sim::Violation &v) { violations.push_back(v.Describe()); });
  int exitCode = 0;
  {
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
    if (CUSBAudioAdapter *adapter = rig.Adapter()) {
      status = STATUS_SUCCESS;
      g_StartedFilter = adapter->GetFilterDescription();
      json = Describe(*adapter->Model(), descriptors, adapter->Model()->IsHighSpeed() != FALSE, status).Print();
      g_StartedFilter = nullptr;
    }
    refusedDescriptors = !rig.Error().empty();
    rig.Unplug();
#endif
    // The driver refused the device: how far the model got, on the
    // driver-less rig.
    std::optional<tvq7sim::FunctionDriverHost> host;
    if (json.empty() && !refusedDescriptors)
      host.emplace(
        controller, device,
        [&](PDEVICE_OBJECT lower) {
          model = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBAudioCL();
          if (!model) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            return STATUS_SUCCESS;
          }
          status = model->ParseDescriptors(lower, 16);
          if (NT_SUCCESS(status)) status = model->Configure();
          if (NT_SUCCESS(status)) {
            for (PSTREAMING_INTERFACE s = model->GetStreamingInterfaces(); s; s = s->Next) model->BuildDataRanges(s);
          }
          json = Describe(*model, descriptors, model->IsHighSpeed() != FALSE, status).Print();
          return STATUS_SUCCESS;
        },
        [&] {
          delete model;
          model = nullptr;
        });
    if (refusedDescriptors || (host && host->Status() == STATUS_DEVICE_DATA_ERROR)) {
      fprintf(stderr, "tvq7sim describe: the USB stack refused the descriptors%s%s\n",
              violations.empty() ? "" : ": ", violations.empty() ? "" : violations.front().c_str());
      violations.clear();
      exitCode = 1;
    } else if (json.empty()) {
      fprintf(stderr, "tvq7sim describe: the device did not start: %s\n",
              StatusName(host ? host->Status() : status).c_str());
      exitCode = 1;
    } else {
      printf("%s\n", json.c_str());
      exitCode = NT_SUCCESS(status) ? 0 : 2;
    }
    if (host) host->Unplug();
  }
  tvq7sim::Pnp::Current().Shutdown();
  for (const std::string &v : violations) fprintf(stderr, "tvq7sim describe: verifier: %s\n", v.c_str());
  return exitCode;
}

}  // namespace tvq7tool
