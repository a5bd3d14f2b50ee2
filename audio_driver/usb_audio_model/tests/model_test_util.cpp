/*
 * Builds the byte-exact configuration descriptors that model tests feed to the parser, and runs
 * the model against a fake bus serving them. The builders append to a ConfigBuilder in wire order,
 * so each class-specific or endpoint descriptor belongs to the interface alternate added before
 * it. The fixture methods then go from Attach, which pairs a new bus with a new unparsed model,
 * through ParseAttached to Configure.
 */
#include "model_test_util.h"

namespace tvq7test {

Bytes Device(uint16_t vendor, uint16_t product, uint16_t bcdUsb) {
  return tvq7hw::DeviceDescriptor(bcdUsb, 0xEF, 0x02, 0x01, 64, vendor, product, 0x0100, 0, 0, 0);
}

void AddStream2(ConfigBuilder &b, uint8_t number, uint8_t terminal, uint8_t endpoint, const std::vector<Alt2> &alts,
                uint8_t interfaceClass) {
  b.Interface(number, 0, interfaceClass, kStreaming, 0x20);
  uint8_t alternate = 1;
  for (const Alt2 &a : alts) {
    b.Interface(number, alternate++, interfaceClass, kStreaming, 0x20);
    b.Add(u2::AsGeneral(terminal, 0, 1, a.formats, a.channels, 0));
    b.Add(u2::FormatTypeI(a.subslot, a.bits));
    b.Endpoint(endpoint, a.attributes, a.maxPacket, a.interval);
    b.Add(u2::IsoEndpointGeneral());
    // Must follow the data endpoint within the same alternate; a zero address leaves the alternate
    // without feedback.
    if (a.feedback) b.Endpoint(a.feedback, kIsoFeedback, 4, 4);
  }
}

void AddControl2(ConfigBuilder &b, uint8_t interfaceClass, uint8_t clockControls) {
  b.Interface(0, 0, interfaceClass, kControl, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 0x03, clockControls));
  b.Add(u2::InputTerminal(1, kUsbStreaming, 0, 0x10, 2, 3));
  // Two bits per control, master first: 0x0F makes mute and volume writable on the master, 0x0C
  // only volume on each channel.
  b.Add(u2::FeatureUnit(2, 1, {0x0F, 0x0C, 0x0C}));
  b.Add(u2::OutputTerminal(3, kSpeaker, 0, 2, 0x10));
  b.Add(u2::InputTerminal(4, kMicrophone, 0, 0x10, 2, 3));
  b.Add(u2::OutputTerminal(5, kUsbStreaming, 0, 4, 0x10));
}

Bytes StandardUac2() {
  ConfigBuilder b;
  AddControl2(b);
  Alt2 render;
  render.feedback = 0x81;
  AddStream2(b, 1, 1, 0x01, {render});
  AddStream2(b, 2, 5, 0x82, {Alt2()});
  return b.Build();
}

Bytes StandardUac1(std::initializer_list<uint32_t> rates) {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  b.Header(u1::AcHeader({1, 2}), u1::kAcHeaderLengthOffset);
  b.Add(u1::InputTerminal(1, kUsbStreaming, 0, 2, 3));
  b.Add(u1::OutputTerminal(3, kSpeaker, 0, 1));
  b.Add(u1::InputTerminal(4, kMicrophone, 0, 2, 3));
  b.Add(u1::OutputTerminal(5, kUsbStreaming, 0, 4));
  for (uint8_t number : {1, 2}) {
    bool render = number == 1;
    b.Interface(number, 0, kAudio, kStreaming, 0);
    b.Interface(number, 1, kAudio, kStreaming, 0);
    b.Add(u1::AsGeneral(render ? 1 : 5, 1, 1));
    b.Add(u1::FormatTypeI(2, 2, 16, rates));
    // 196 bytes hold 49 stereo 16-bit frames of 4 bytes, one more than 48 kHz needs in 1 ms.
    b.AudioEndpoint(render ? 0x01 : 0x82, kIsoAdaptive, 196, 1, 0, 0);
    b.Add(u1::IsoEndpointGeneral(0x01));
  }
  return b.Build();
}

ConfigBuilder Uac1RenderControl() {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  b.Header(u1::AcHeader({1}), u1::kAcHeaderLengthOffset);
  b.Add(u1::InputTerminal(1, kUsbStreaming, 0, 2, 3));
  b.Interface(1, 0, kAudio, kStreaming, 0);
  return b;
}

size_t FindOffset(const Bytes &config, uint8_t type, uint8_t subtype, int nth) {
  for (const auto &d : tvq7hw::SplitDescriptors(config)) {
    // The short circuit lowers nth only on a match, so nth = 1 skips the first match and returns
    // the second.
    if (d.type == type && (subtype == 0xFF || d.subtype() == subtype) && nth-- == 0) return d.offset;
  }
  // Not fatal: the test is marked failed but runs on with offset 0.
  ADD_FAILURE() << "no descriptor of type " << int(type) << " subtype " << int(subtype);
  return 0;
}

std::vector<std::string> EntityNames(CUSBAudioCL &model) {
  std::vector<std::string> names;
  for (CUSBAudioEntity *e = model.GetFirstEntity(); e; e = e->GetNext()) {
    char name[32];
    e->GetName(name, sizeof(name));
    names.push_back(name);
  }
  return names;
}

FakeUsbBus &ModelTest::Attach(const Bytes &config, const Bytes &device, FakeUsbBus::Options options) {
  // The old model goes before the bus it was parsed from, and the old bus before its replacement
  // is built.
  delete model_;
  bus_.reset();
  bus_ = std::make_unique<FakeUsbBus>(device, config, options);
  model_ = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBAudioCL();
  return *bus_;
}

// Needs a prior Attach; tests can adjust the bus between the two calls.
NTSTATUS ModelTest::ParseAttached() { return model_->ParseDescriptors(bus_->Pdo(), 16); }

NTSTATUS ModelTest::Parse(const Bytes &config, const Bytes &device, FakeUsbBus::Options options) {
  Attach(config, device, options);
  return ParseAttached();
}

NTSTATUS ModelTest::ParseAndConfigure(const Bytes &config, const Bytes &device) {
  NTSTATUS status = Parse(config, device);
  return NT_SUCCESS(status) ? model_->Configure() : status;
}

}  // namespace tvq7test
