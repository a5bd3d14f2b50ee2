/*
 * Builds small audio 2.0 devices from descriptor bytes, runs the driver's function model on them
 * over a simulated bus, and prints filter descriptions as text. Uac2Device and Uac2Profile supply
 * matching descriptors and clock behaviour, which ModelOnBus turns into a device, plugs in, and
 * has the driver parse and configure, leaving the first failure in its status. Tests must check
 * that status before they use the model, because an early failure leaves no model to refer to. The
 * table functions walk pins, nodes and connections in index order and share the GUID and entity
 * naming helpers, so equal descriptions give equal text.
 */
#include "filter_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "filter.h"
#include "tvq7_guid.h"

namespace filtertest {
namespace {

constexpr uint8_t kAudio = 0x01, kAudioControl = 0x01, kAudioStreaming = 0x02, kIpVersion2 = 0x20;
// Endpoint attributes: the low two bits 01 mean isochronous, the next two the synchronisation
// type. 0x0D has 11 there, synchronous, and 0x05 has 01, asynchronous.
constexpr uint8_t kIsoSync = 0x0D, kIsoAsync = 0x05;

}  // namespace

// The first byte must equal the 15 bytes listed, as descriptors are walked by their length. The
// channel configuration takes four bytes.
tvq7hw::Bytes Uac2MixerUnit(uint8_t unitId, uint8_t sourceId) {
  // bLength, CS_INTERFACE, MIXER_UNIT, bUnitID, bNrInPins, baSourceID,
  // bNrChannels, bmChannelConfig, iChannelNames, bmMixerControls, bmControls,
  // iMixer.
  return {15, 0x24, 0x04, unitId, 1, sourceId, 2, 0x03, 0, 0, 0, 0, 0x00, 0, 0};
}

tvq7hw::DeviceDescriptors Uac2Device(const std::vector<tvq7hw::Bytes> &entities, uint8_t renderTerminal,
                                     uint8_t captureTerminal) {
  tvq7hw::DeviceDescriptors d;
  d.strings = {{1, u"TARVO"}, {2, u"Filter test device"}};
  d.device = tvq7hw::DeviceDescriptor(0x0200, 0x00, 0x00, 0x00, 64, 0x3E0B, 0x0BF0, 0x0100, 1, 2, 0);
  tvq7hw::ConfigBuilder c(1, 0x80, 100);
  c.Interface(0, 0, kAudio, kAudioControl, kIpVersion2);
  c.Header(tvq7hw::uac2::AcHeader(0x08), tvq7hw::uac2::kAcHeaderLengthOffset);
  c.Add(tvq7hw::uac2::ClockSource(kClock, /*internal programmable*/ 0x03, /*freq rw, valid r*/ 0x07));
  for (const tvq7hw::Bytes &e : entities) c.Add(e);
  uint8_t iface = 1;
  // Adds one streaming interface: alternate 0 has no endpoint and so uses no bandwidth, alternate
  // 1 carries the audio. At 48 kHz a high-speed microframe holds 6 frames of 4 bytes, 24 bytes,
  // well within the packet size of 100.
  auto stream = [&](uint8_t terminal, bool render) {
    c.Interface(iface, 0, kAudio, kAudioStreaming, kIpVersion2);
    c.Interface(iface, 1, kAudio, kAudioStreaming, kIpVersion2);
    c.Add(tvq7hw::uac2::AsGeneral(terminal, 0, 1, tvq7hw::uac2::kPcm, 2, 0x03));
    c.Add(tvq7hw::uac2::FormatTypeI(2, 16));
    c.Endpoint(render ? 0x01 : 0x82, render ? kIsoSync : kIsoAsync, 100, 1);
    c.Add(tvq7hw::uac2::IsoEndpointGeneral());
    ++iface;
  };
  // Interface numbers are given out in this order: with both terminals render is 1 and capture 2,
  // with capture alone it is 1.
  if (renderTerminal) stream(renderTerminal, true);
  if (captureTerminal) stream(captureTerminal, false);
  d.configuration = c.Build();
  return d;
}

tvq7hw::DeviceProfile Uac2Profile() {
  tvq7hw::DeviceProfile p;
  // A single subrange from 48000 to 48000 with step 0, which is how a fixed rate is written, and
  // the clock starts at that rate.
  p.clocks = {{kClock, {{48000, 48000, 0}}, 48000}};
  return p;
}

ModelOnBus::ModelOnBus(const tvq7hw::DeviceModel &model) {
  device_ = std::make_unique<tvq7hw::AudioDevice>(model);
  Start();
}

ModelOnBus::ModelOnBus(const tvq7hw::DeviceDescriptors &descriptors, const tvq7hw::DeviceProfile &profile) {
  tvq7hw::AudioDevice::Options options;
  options.profile = profile;
  device_ = std::make_unique<tvq7hw::AudioDevice>(descriptors, options);
  Start();
}

void ModelOnBus::Start() {
  status_ = bus_.Plug(*device_);
  if (!NT_SUCCESS(status_)) return;
  // Set only after a successful plug, so that the destructor does not unplug a device that never
  // got onto the bus.
  plugged_ = true;
  PDEVICE_OBJECT pdo = nullptr;
  // Picks the function that starts at interface 0, where Uac2Device puts the audio control
  // interface.
  for (const tvq7sim::UsbFunctionInfo &f : bus_.Functions(*device_)) {
    if (f.firstInterface == 0) pdo = f.pdo;
  }
  if (!pdo) {
    status_ = STATUS_NO_SUCH_DEVICE;
    return;
  }
  model_ = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBAudioCL();
  if (!model_) {
    status_ = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  // Configure runs only on a parsed model. If either step fails the model object stays allocated
  // and the destructor frees it.
  status_ = model_->ParseDescriptors(pdo, 4);
  if (NT_SUCCESS(status_)) status_ = model_->Configure();
}

void ModelOnBus::Unplug() {
  if (plugged_) bus_.Unplug(*device_);
  plugged_ = false;
}

ModelOnBus::~ModelOnBus() {
  // The model is deleted while the device it was parsed from is still plugged in. The members
  // follow in reverse order of declaration, so the device is destroyed before the bus.
  delete model_;
  Unplug();
}

CUSBAudioFeatureUnit *FeatureUnit(CUSBAudioCL &model, LONG unitId) {
  // The subtype is checked along with the id because the cast is unchecked; an entity of another
  // kind with this id must not pass.
  for (CUSBAudioEntity *e = model.GetFirstEntity(); e; e = e->GetNext())
    if (e->GetSubtype() == UAC_FEATURE_UNIT && e->GetID() == unitId) return static_cast<CUSBAudioFeatureUnit *>(e);
  return nullptr;
}

std::string GuidName(const GUID *guid) {
  if (!guid) return "none";
  struct Named {
    GUID value;
    const char *name;
  };
  static const Named kNames[] = {
      {TVQ7_GUID(STATIC_KSCATEGORY_AUDIO), "AUDIO"},
      {TVQ7_GUID(STATIC_KSNODETYPE_SPEAKER), "SPEAKER"},
      {TVQ7_GUID(STATIC_KSNODETYPE_HEADPHONES), "HEADPHONES"},
      {TVQ7_GUID(STATIC_KSNODETYPE_MICROPHONE), "MICROPHONE"},
      {TVQ7_GUID(STATIC_KSNODETYPE_LINE_CONNECTOR), "LINE_CONNECTOR"},
      {TVQ7_GUID(STATIC_KSNODETYPE_SPDIF_INTERFACE), "SPDIF_INTERFACE"},
      {TVQ7_GUID(STATIC_KSNODETYPE_RADIO_RECEIVER), "RADIO_RECEIVER"},
  };
  // Names are looked up here first, then in the driver's own node type table, and last the GUID is
  // spelled out, so an unexpected GUID shows in a failed comparison instead of being hidden as
  // "UNKNOWN".
  for (const Named &n : kNames)
    if (IsEqualGUID(*guid, n.value)) return n.name;
  const char *type = UsbAudioNodeTypeName(guid);
  if (std::string(type) != "UNKNOWN") return type;
  // The text form takes 38 characters and the terminator, 39 in all.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)guid->Data1,
                guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
                guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  return text;
}

static std::string EntityName(CUSBAudioEntity *entity) {
  if (!entity) return "";
  char name[32] = {};
  entity->GetName(name, sizeof(name));
  return name;
}

std::string PinTable(const PCFILTER_DESCRIPTOR &filter) {
  std::ostringstream out;
  for (ULONG i = 0; i < filter.PinCount; ++i) {
    PUSBAUDIO_FILTER_ELEMENT pin = UsbAudioFilterPin(&filter, i);
    const KSPIN_DESCRIPTOR &ks = pin->Pin.KsPinDescriptor;
    out << "pin " << i << ": " << (ks.Communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge" : "streaming") << ' '
        << (ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out") << ", category " << GuidName(ks.Category) << ", "
        << ks.DataRangesCount << (ks.DataRangesCount == 1 ? " range, " : " ranges, ") << EntityName(pin->Entity)
        << "\n";
  }
  return out.str();
}

std::string NodeTable(const PCFILTER_DESCRIPTOR &filter) {
  std::ostringstream out;
  for (ULONG i = 0; i < filter.NodeCount; ++i) {
    PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(&filter, i);
    out << "node " << i << ": " << GuidName(node->Node.Type);
    if (node->Entity) out << ", " << EntityName(node->Entity);
    out << "\n";
  }
  return out.str();
}

std::string ConnectionTable(const PCFILTER_DESCRIPTOR &filter) {
  std::ostringstream out;
  for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR &c = filter.Connections[i];
    // PCFILTER_NODE stands for the filter itself, so the pin number is then one of the filter's
    // pins; otherwise it belongs to the named node and is printed after a dot.
    if (c.FromNode == PCFILTER_NODE)
      out << "pin " << c.FromNodePin;
    else
      out << "node " << c.FromNode << '.' << c.FromNodePin;
    out << " -> ";
    if (c.ToNode == PCFILTER_NODE)
      out << "pin " << c.ToNodePin;
    else
      out << "node " << c.ToNode << '.' << c.ToNodePin;
    out << "\n";
  }
  return out.str();
}

}  // namespace filtertest
