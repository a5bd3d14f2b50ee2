// The interface models and test devices, one descriptor per builder call.
#include "tvq7hw/models.h"

#include <algorithm>
#include <cctype>

#include "tvq7hw/descriptor_builder.h"

namespace tvq7hw {
namespace {

// Builds the USB descriptors and clock profiles of two audio interfaces and four test devices, and
// finds them by name. Each builder fills a DeviceModel: strings and device descriptor first, then
// a configuration described call by call to a ConfigBuilder, so the order of calls matters. The
// audio 2.0 builders share AddStream for their streaming interfaces, and IsoPacketSize sizes the
// isochronous data endpoints. Entity IDs tie the parts together: terminals, units and streams name
// each other by ID, and the profile's clocks repeat the clock source IDs. The finished models sit
// in two static lists that FindModel searches.
constexpr uint16_t kVendor = 0x3E0B;

// Interface classes and protocols.
constexpr uint8_t kAudio = 0x01, kVendorClass = 0xFF;
constexpr uint8_t kAudioControl = 0x01, kAudioStreaming = 0x02, kMidiStreaming = 0x03;
// Interface protocol of audio 2.0; the audio 1.0 and MIDI interfaces below pass 0x00 instead.
constexpr uint8_t kIpVersion2 = 0x20;

// Terminal types.
constexpr uint16_t kUsbStreaming = 0x0101, kMicrophone = 0x0201, kSpeaker = 0x0301,
                   kHeadphones = 0x0302, kLineConnector = 0x0603;

// Endpoint attributes: transfer type | synchronisation | usage.
constexpr uint8_t kIsoAsync = 0x05, kIsoAdaptive = 0x09, kIsoSync = 0x0D;
// Bits 1..0 hold the transfer type, 3..2 the synchronisation, 5..4 the usage: 0x11 is usage 01,
// synchronisation 00, type 01.
constexpr uint8_t kIsoFeedback = 0x11;          // no synchronisation, feedback usage
constexpr uint8_t kIsoAsyncImplicit = 0x25;     // asynchronous, implicit feedback data
constexpr uint8_t kIsoNoSync = 0x01;            // audio 1.0 synch endpoint
constexpr uint8_t kBulk = 0x02;

// Clock source attributes and controls.
constexpr uint8_t kExternalClock = 0x00, kInternalFixed = 0x01, kInternalProgrammable = 0x03;
constexpr uint8_t kFreqRwValidR = 0x07;  // frequency read/write, validity read-only
constexpr uint8_t kFreqRValidR = 0x05;   // frequency read-only, validity read-only
constexpr uint8_t kFreqR = 0x01;         // frequency read-only, no validity control

// Terminal bmControls: connector control read-only.
constexpr uint16_t kConnectorRead = 0x0004;
// Feature unit bmaControls (two bits per control, mute first).
constexpr uint32_t kMuteVolumeRw = 0x0000000F, kVolumeRead = 0x00000004;
// Stereo front left/right.
constexpr uint32_t kStereo = 0x00000003;

// Largest packet of an alternate: one frame above the rate's share of a
// (micro)frame, in up to three transactions at high speed.
uint16_t IsoPacketSize(uint32_t maxRate, bool highSpeed, uint32_t frameBytes, uint32_t extra = 0) {
  // The division drops the fraction and the extra frame covers it: 44100 Hz at full speed is 44.1
  // frames per frame time, so room for 45 is reserved. At 768000 Hz, high speed, 8-byte frames:
  // (96 + 1) * 8 = 776 bytes.
  const uint32_t bytes = (maxRate / (highSpeed ? 8000 : 1000) + 1) * frameBytes + extra;
  if (bytes <= 1024) return uint16_t(bytes);
  const uint32_t transactions = (bytes + 1023) / 1024;
  // Bits 12..11 carry the additional transactions, bits 10..0 the bytes of each, rounded up. 1568
  // bytes need 2 transactions of 784, giving 0x0B10. The total must stay within 3072 bytes, since
  // the field can express no more than three transactions, and only high speed allows more than
  // one.
  return uint16_t(((transactions - 1) << 11) | ((bytes + transactions - 1) / transactions));
}

// Expresses each single rate as a range whose minimum and maximum are equal with a step of 0, the
// form in which audio 2.0 clocks report discrete rates. The order given is kept.
std::vector<RateRange> Discrete(std::initializer_list<uint32_t> rates) {
  std::vector<RateRange> out;
  for (uint32_t r : rates) out.push_back({r, r, 0});
  return out;
}

// One format of a streaming interface: the format bits, the bytes a sample occupies and how many
// of its bits are valid. {kPcm, 4, 24} is a 24-bit sample in a 4-byte slot.
struct Alt {
  uint32_t formats;
  uint8_t subslot, bits;
};

// An audio 2.0 streaming interface: the zero-bandwidth alternate, then one
// alternate per format, each with its data endpoint and, when given, a
// feedback endpoint.
struct Stream {
  // The defaults describe a stereo high-speed render stream on interface 1, endpoint 0x01, so
  // builders set just what differs.
  uint8_t interfaceClass = kAudio;
  uint8_t number = 1;
  uint8_t terminal = 1;
  uint8_t channels = 2;
  uint32_t channelConfig = kStereo;
  uint8_t endpoint = 0x01;
  uint8_t attributes = kIsoAsync;
  // Must be the highest rate the stream's clock can reach, because every alternate's packet size
  // is derived from it.
  uint32_t maxRate = 48000;
  bool highSpeed = true;
  uint32_t packetHeader = 0;  // bytes in front of every packet
  uint8_t feedback = 0;       // feedback endpoint address, 0 = none
  // Feedback is a 4-byte value at high speed and a 3-byte one at full speed, so a stream with
  // highSpeed off must change this too.
  uint16_t feedbackSize = 4;
  // An exponent: 2^(4-1) = 8 microframes between feedback packets, or 1 ms.
  uint8_t feedbackInterval = 4;
};

// Emits alternate 0 without endpoints, then numbers the formats from 1 in list order, so
// reordering a list changes which alternate a host must select. Within an alternate the
// class-specific endpoint descriptor must directly follow the data endpoint it describes, which is
// why the feedback endpoint comes last.
void AddStream(ConfigBuilder &c, const Stream &s, std::initializer_list<Alt> alts) {
  c.Interface(s.number, 0, s.interfaceClass, kAudioStreaming, kIpVersion2);
  uint8_t alt = 1;
  for (const Alt &a : alts) {
    c.Interface(s.number, alt++, s.interfaceClass, kAudioStreaming, kIpVersion2);
    c.Add(uac2::AsGeneral(s.terminal, 0, /*bFormatType*/ 1, a.formats, s.channels, s.channelConfig));
    c.Add(uac2::FormatTypeI(a.subslot, a.bits));
    c.Endpoint(s.endpoint, s.attributes, IsoPacketSize(s.maxRate, s.highSpeed, s.channels * a.subslot, s.packetHeader), 1);
    c.Add(uac2::IsoEndpointGeneral());
    if (s.feedback) c.Endpoint(s.feedback, kIsoFeedback, s.feedbackSize, s.feedbackInterval);
  }
}

// Builds a model with separate render and capture clocks, so both directions can run at different
// rates. Interfaces 0 to 2 form the audio function and 3 to 4 the MIDI function.
DeviceModel Model0A12() {
  DeviceModel m;
  m.name = "0A12";
  // The vendor and product IDs must agree with the device descriptor below; MI_00 is the first
  // interface of the audio function.
  m.hardwareId = "USB\\VID_3E0B&PID_0A12&MI_00";
  m.description = "Q7: high-speed audio 2.0, asynchronous render with explicit feedback, capture, "
                  "PCM 16/24/32, float, native DSD, MIDI one cable each way";
  m.descriptors.strings = {{1, u"TARVO"}, {2, u"Q7"}, {3, u"Q7A12-000001"}, {4, u"Q7 Audio"}, {5, u"Q7 MIDI"}};
  // Class 0xEF, subclass 0x02, protocol 0x01 announce interface associations, which let the host
  // split the device into an audio and a MIDI function.
  m.descriptors.device = DeviceDescriptor(0x0200, 0xEF, 0x02, 0x01, 64, kVendor, 0x0A12, 0x0100,
                                          /*iManufacturer*/ 1, /*iProduct*/ 2, /*iSerialNumber*/ 3);

  // Clocks and terminals share one ID space within the audio function, so no value may repeat
  // across the two enums. Class requests address an entity by this ID.
  enum : uint8_t { kRenderClock = 10, kCaptureClock = 11 };
  enum : uint8_t { kItUsb = 1, kOtLine = 2, kItLine = 3, kOtUsb = 4 };
  const uint32_t kMaxRate = 768000;

  ConfigBuilder c(1, 0x80, 250);
  c.Iad(0, 3, kAudio, 0x00, kIpVersion2, 4);
  c.Interface(0, 0, kAudio, kAudioControl, kIpVersion2, 4);
  c.Header(uac2::AcHeader(/*bCategory: pro-audio*/ 0x0A), uac2::kAcHeaderLengthOffset);
  c.Add(uac2::ClockSource(kRenderClock, kInternalProgrammable, kFreqRwValidR));
  c.Add(uac2::ClockSource(kCaptureClock, kInternalProgrammable, kFreqRwValidR));
  // Directions are seen from the device: the USB input terminal receives what the host plays and
  // feeds the line output, while the line input feeds the USB output terminal for capture.
  c.Add(uac2::InputTerminal(kItUsb, kUsbStreaming, 0, kRenderClock, 2, kStereo));
  c.Add(uac2::OutputTerminal(kOtLine, kLineConnector, 0, kItUsb, kRenderClock, kConnectorRead));
  c.Add(uac2::InputTerminal(kItLine, kLineConnector, 0, kCaptureClock, 2, kStereo, kConnectorRead));
  c.Add(uac2::OutputTerminal(kOtUsb, kUsbStreaming, 0, kItLine, kCaptureClock));

  // Render: 16, 24 (3 and 4 byte slots), 32-bit PCM, float, raw data for DSD,
  // with a feedback endpoint read every 8 microframes.
  Stream render;
  render.terminal = kItUsb;
  render.maxRate = kMaxRate;
  // The feedback endpoint is IN and shares endpoint number 1 with the OUT data endpoint 0x01.
  render.feedback = 0x81;
  // These become alternates 1 to 6. The 4-byte slots need 97 * 8 = 776 bytes per packet, so one
  // transaction per microframe is enough even at 768 kHz.
  AddStream(c, render, {{uac2::kPcm, 2, 16}, {uac2::kPcm, 3, 24}, {uac2::kPcm, 4, 24},
                        {uac2::kPcm, 4, 32}, {uac2::kIeeeFloat, 4, 32}, {uac2::kRawData, 4, 32}});
  // Capture: the same formats but the 4-byte 24-bit slot.
  Stream capture;
  capture.number = 2;
  capture.terminal = kOtUsb;
  capture.endpoint = 0x82;
  capture.maxRate = kMaxRate;
  AddStream(c, capture, {{uac2::kPcm, 2, 16}, {uac2::kPcm, 3, 24}, {uac2::kPcm, 4, 32},
                         {uac2::kIeeeFloat, 4, 32}, {uac2::kRawData, 4, 32}});

  // MIDI: its own control interface, then one cable each way.
  c.Iad(3, 2, kAudio, kMidiStreaming, 0x00, 5);
  c.Interface(3, 0, kAudio, kAudioControl, 0x00, 5);
  // The MIDI function uses an audio 1.0 header, whose list names the streaming interfaces it owns:
  // here interface 4.
  c.Header(uac1::AcHeader({4}), uac1::kAcHeaderLengthOffset);
  c.Interface(4, 0, kAudio, kMidiStreaming, 0x00, 5);
  c.Header(midi::MsHeader(), midi::kMsHeaderLengthOffset);
  c.Add(midi::InJack(midi::kEmbedded, 1));
  c.Add(midi::InJack(midi::kExternal, 2));
  // Each pair is a source jack and its pin: external input 2 feeds embedded output 3 towards the
  // host, and embedded input 1 feeds external output 4.
  c.Add(midi::OutJack(midi::kEmbedded, 3, {{2, 1}}));
  c.Add(midi::OutJack(midi::kExternal, 4, {{1, 1}}));
  c.AudioEndpoint(0x03, kBulk, 512, 0, 0, 0);
  // An endpoint lists the embedded jacks it serves: the OUT endpoint delivers to input jack 1, the
  // IN endpoint below collects from output jack 3.
  c.Add(midi::MsEndpoint({1}));
  c.AudioEndpoint(0x83, kBulk, 512, 0, 0, 0);
  c.Add(midi::MsEndpoint({3}));
  m.descriptors.configuration = c.Build();

  // The top rate must not exceed kMaxRate, or packets would outgrow the endpoints declared above.
  const auto rates = Discrete({44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000});
  // Keyed by the clock source IDs of the descriptors; the last value of each entry is one of its
  // listed rates.
  m.profile.clocks = {{kRenderClock, rates, 48000}, {kCaptureClock, rates, 48000}};
  m.profile.streamingModeRequest = true;
  return m;
}

// Builds an eight-channel model in which every terminal takes its clock from the selector, so
// render and capture share one rate and one source.
DeviceModel Model0A14() {
  DeviceModel m;
  m.name = "0A14";
  m.hardwareId = "USB\\VID_3E0B&PID_0A14&MI_00";
  m.description = "Q7 Pro: high-speed audio 2.0, clock selector over internal and external clocks, "
                  "8 in / 8 out, feature units, implicit feedback, MIDI two cables each way";
  m.descriptors.strings = {{1, u"TARVO"}, {2, u"Q7 Pro"}, {3, u"Q7A14-000001"}, {4, u"Q7 Pro Audio"},
                           {5, u"Q7 Pro MIDI"}, {6, u"Internal"}, {7, u"Word Clock"}};
  m.descriptors.device = DeviceDescriptor(0x0200, 0xEF, 0x02, 0x01, 64, kVendor, 0x0A14, 0x0100, 1, 2, 3);

  enum : uint8_t { kInternal = 40, kExternal = 41, kSelector = 42 };
  enum : uint8_t { kItUsb = 1, kOtLine = 2, kItLine = 3, kOtUsb = 4, kFuOut = 5, kFuIn = 6 };
  const uint32_t kMaxRate = 384000;
  const uint8_t kChannels = 8;

  ConfigBuilder c(1, 0xC0, 50);
  c.Iad(0, 3, kAudio, 0x00, kIpVersion2, 4);
  c.Interface(0, 0, kAudio, kAudioControl, kIpVersion2, 4);
  c.Header(uac2::AcHeader(/*bCategory: I/O box*/ 0x08), uac2::kAcHeaderLengthOffset);
  // The last argument is a string index: 6 names this source "Internal" and 7 names the other
  // "Word Clock".
  c.Add(uac2::ClockSource(kInternal, kInternalProgrammable, kFreqRwValidR, 0, 6));
  c.Add(uac2::ClockSource(kExternal, kExternalClock, kFreqRValidR, 0, 7));
  // Selector pins count from 1 in list order: pin 1 is the internal clock, pin 2 the external one.
  c.Add(uac2::ClockSelector(kSelector, {kInternal, kExternal}, /*selector read/write*/ 0x03));
  // A channel configuration of 0 gives the eight channels no predefined speaker positions; the
  // streams below must say the same.
  c.Add(uac2::InputTerminal(kItUsb, kUsbStreaming, 0, kSelector, kChannels, 0));
  // Output volume per channel and master, input volume on the master only.
  c.Add(uac2::FeatureUnit(kFuOut, kItUsb, std::vector<uint32_t>(kChannels + 1, kMuteVolumeRw)));
  // The source is the feature unit, not the USB terminal, which places volume and mute in the
  // render path.
  c.Add(uac2::OutputTerminal(kOtLine, kLineConnector, 0, kFuOut, kSelector, kConnectorRead));
  c.Add(uac2::InputTerminal(kItLine, kLineConnector, 0, kSelector, kChannels, 0, kConnectorRead));
  // Element 0 is the master and 1 to 8 are the channels. The channels' volume can be read but not
  // set; the next line makes the master's mute and volume writable.
  std::vector<uint32_t> inControls(kChannels + 1, kVolumeRead);
  inControls[0] = kMuteVolumeRw;
  c.Add(uac2::FeatureUnit(kFuIn, kItLine, inControls));
  c.Add(uac2::OutputTerminal(kOtUsb, kUsbStreaming, 0, kFuIn, kSelector));

  // Render follows the device clock as capture shows it (implicit feedback).
  for (uint8_t number : {1, 2}) {
    Stream st;
    st.number = number;
    st.terminal = number == 1 ? kItUsb : kOtUsb;
    st.channels = kChannels;
    st.channelConfig = 0;
    st.endpoint = number == 1 ? 0x01 : 0x82;
    // The capture data endpoint doubles as the feedback source, so render declares no feedback
    // endpoint. This works because both streams run from the same selected clock.
    st.attributes = number == 1 ? kIsoAsync : kIsoAsyncImplicit;
    st.maxRate = kMaxRate;
    // At 384 kHz a microframe holds up to 49 frames. Eight channels in 4-byte slots make 1568
    // bytes, sent as two transactions of 784; 16-bit samples need 784 bytes in a single one.
    AddStream(c, st, {{uac2::kPcm, 2, 16}, {uac2::kPcm, 3, 24}, {uac2::kPcm, 4, 32}, {uac2::kIeeeFloat, 4, 32}});
  }

  c.Iad(3, 2, kAudio, kMidiStreaming, 0x00, 5);
  c.Interface(3, 0, kAudio, kAudioControl, 0x00, 5);
  c.Header(uac1::AcHeader({4}), uac1::kAcHeaderLengthOffset);
  c.Interface(4, 0, kAudio, kMidiStreaming, 0x00, 5);
  c.Header(midi::MsHeader(), midi::kMsHeaderLengthOffset);
  c.Add(midi::InJack(midi::kEmbedded, 1));
  c.Add(midi::InJack(midi::kEmbedded, 2));
  c.Add(midi::InJack(midi::kExternal, 3));
  c.Add(midi::InJack(midi::kExternal, 4));
  c.Add(midi::OutJack(midi::kEmbedded, 5, {{3, 1}}));
  c.Add(midi::OutJack(midi::kEmbedded, 6, {{4, 1}}));
  c.Add(midi::OutJack(midi::kExternal, 7, {{1, 1}}));
  c.Add(midi::OutJack(midi::kExternal, 8, {{2, 1}}));
  c.AudioEndpoint(0x03, kBulk, 512, 0, 0, 0);
  // The position in the list is the cable number: cable 0 goes to embedded jack 1 and cable 1 to
  // jack 2. On the IN endpoint, jacks 5 and 6 are cables 0 and 1.
  c.Add(midi::MsEndpoint({1, 2}));
  c.AudioEndpoint(0x83, kBulk, 512, 0, 0, 0);
  c.Add(midi::MsEndpoint({5, 6}));
  m.descriptors.configuration = c.Build();

  // Only the two sources have entries, as the selector has no rate of its own. The external clock
  // offers fewer rates, so switching to it can rule out a rate such as 32000 or 384000.
  m.profile.clocks = {
      {kInternal, Discrete({32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}), 48000},
      {kExternal, Discrete({44100, 48000, 88200, 96000, 176400, 192000}), 48000},
  };
  return m;
}

// Builds the audio 1.0 device directly, without AddStream, because its format and endpoint
// descriptors differ from audio 2.0. The sampling rates stand in the format descriptors, so no
// profile clocks are filled in.
DeviceModel FixtureUac1() {
  DeviceModel m;
  m.name = "uac1";
  m.description = "full-speed audio 1.0: feature unit, endpoint sampling frequency, synch endpoint, "
                  "discrete and continuous rates, an 8-bit alternate";
  m.descriptors.strings = {{1, u"TARVO"}, {2, u"UAC1 test device"}};
  m.descriptors.device = DeviceDescriptor(0x0110, 0x00, 0x00, 0x00, 8, kVendor, 0x0B01, 0x0100, 1, 2, 0);

  ConfigBuilder c(1, 0x80, 50);
  c.Interface(0, 0, kAudio, kAudioControl, 0x00);
  c.Header(uac1::AcHeader({1, 2}), uac1::kAcHeaderLengthOffset);
  c.Add(uac1::InputTerminal(1, kUsbStreaming, 0, 2, kStereo));
  // Audio 1.0 spends one bit per control, not two: 0x03 is mute and volume on the master, 0x02
  // volume alone on left and right.
  c.Add(uac1::FeatureUnit(2, 1, /*bControlSize*/ 1, {/*master: mute, volume*/ 0x03, /*L*/ 0x02, /*R*/ 0x02}));
  c.Add(uac1::OutputTerminal(3, kSpeaker, 0, 2));
  c.Add(uac1::InputTerminal(4, kMicrophone, 0, 2, kStereo));
  c.Add(uac1::OutputTerminal(5, kUsbStreaming, 0, 4));

  // Render: asynchronous, rate feedback on synch endpoint 0x83.
  c.Interface(1, 0, kAudio, kAudioStreaming, 0x00);
  c.Interface(1, 1, kAudio, kAudioStreaming, 0x00);
  c.Add(uac1::AsGeneral(1, 1, /*PCM*/ 1));
  c.Add(uac1::FormatTypeI(2, 2, 16, {44100, 48000}));
  // The last argument links the data endpoint to its synch endpoint 0x83. The size is (48 + 1) * 4
  // = 196 bytes.
  c.AudioEndpoint(0x01, kIsoAsync, IsoPacketSize(48000, false, 4), 1, 0, 0x83);
  c.Add(uac1::IsoEndpointGeneral(/*sampling frequency control*/ 0x01));
  // The refresh value is an exponent: 2^2 = 4 ms between 3-byte feedback values.
  c.AudioEndpoint(0x83, kIsoNoSync, 3, 1, /*bRefresh*/ 2, 0);
  c.Interface(1, 2, kAudio, kAudioStreaming, 0x00);
  c.Add(uac1::AsGeneral(1, 1, 1));
  c.Add(uac1::FormatTypeI(2, 3, 24, {44100, 48000, 96000}));
  // This alternate reaches 96 kHz, so its packet is sized for that rate: (96 + 1) * 6 = 582 bytes.
  c.AudioEndpoint(0x01, kIsoAsync, IsoPacketSize(96000, false, 6), 1, 0, 0x83);
  c.Add(uac1::IsoEndpointGeneral(0x01));
  c.AudioEndpoint(0x83, kIsoNoSync, 3, 1, 2, 0);

  // Capture: two discrete rates without the sampling frequency control, and
  // an 8-bit mono alternate over a continuous range.
  c.Interface(2, 0, kAudio, kAudioStreaming, 0x00);
  c.Interface(2, 1, kAudio, kAudioStreaming, 0x00);
  c.Add(uac1::AsGeneral(5, 1, 1));
  c.Add(uac1::FormatTypeI(2, 2, 16, {44100, 48000}));
  c.AudioEndpoint(0x82, kIsoAsync, IsoPacketSize(48000, false, 4), 1, 0, 0);
  c.Add(uac1::IsoEndpointGeneral(0x00));
  c.Interface(2, 2, kAudio, kAudioStreaming, 0x00);
  c.Add(uac1::AsGeneral(5, 1, 1));
  c.Add(uac1::FormatTypeIContinuous(1, 1, 8, 8000, 48000));
  // Sized for the top of the continuous range, 49 one-byte frames; lower rates fill less of the
  // packet.
  c.AudioEndpoint(0x82, kIsoAsync, IsoPacketSize(48000, false, 1), 1, 0, 0);
  c.Add(uac1::IsoEndpointGeneral(0x01));
  m.descriptors.configuration = c.Build();
  return m;
}

// Builds a device whose available rates depend on the chosen clock source, since the two sources
// have no rate in common.
DeviceModel FixtureClockSelector() {
  DeviceModel m;
  m.name = "uac2_clock_selector";
  m.description = "high-speed audio 2.0 with a clock selector over an internal source (44.1-48 kHz "
                  "in 3900 Hz steps) and an external one (88.2, 96 kHz); render synchronous";
  m.descriptors.strings = {{1, u"TARVO"}, {2, u"Clock selector test device"}};
  m.descriptors.device = DeviceDescriptor(0x0200, 0x00, 0x00, 0x00, 64, kVendor, 0x0B02, 0x0100, 1, 2, 0);

  ConfigBuilder c(1, 0x80, 100);
  c.Interface(0, 0, kAudio, kAudioControl, kIpVersion2);
  c.Header(uac2::AcHeader(0x08), uac2::kAcHeaderLengthOffset);
  // The selector precedes the sources it names, so a parser must resolve IDs after reading all
  // entities, not while reading them.
  c.Add(uac2::ClockSelector(20, {21, 22}, 0x03));
  c.Add(uac2::ClockSource(21, kInternalProgrammable, kFreqRwValidR));
  c.Add(uac2::ClockSource(22, kExternalClock, kFreqRValidR));
  c.Add(uac2::InputTerminal(1, kUsbStreaming, 0, 20, 2, kStereo));
  c.Add(uac2::OutputTerminal(2, kLineConnector, 0, 1, 20));
  c.Add(uac2::InputTerminal(3, kLineConnector, 0, 20, 2, kStereo));
  c.Add(uac2::OutputTerminal(4, kUsbStreaming, 0, 3, 20));
  for (uint8_t number : {1, 2}) {
    Stream st;
    st.number = number;
    st.terminal = number == 1 ? 1 : 4;
    st.endpoint = number == 1 ? 0x01 : 0x82;
    // Synchronous render is locked to the bus timing and therefore needs no feedback endpoint,
    // explicit or implicit.
    st.attributes = number == 1 ? kIsoSync : kIsoAsync;
    // Covers the faster, external source: (96000 / 8000 + 1) * 8 = 104 bytes per packet.
    st.maxRate = 96000;
    AddStream(c, st, {{uac2::kPcm, 4, 24}});
  }
  m.descriptors.configuration = c.Build();
  // The internal range holds exactly two rates, 44100 and 44100 + 3900 = 48000, which checks that
  // a nonzero step is handled.
  m.profile.clocks = {{21, {{44100, 48000, 3900}}, 48000}, {22, Discrete({88200, 96000}), 96000}};
  return m;
}

// Builds the smallest audio 2.0 topology here: one fixed clock, one input and one output terminal,
// one streaming interface and no capture.
DeviceModel FixtureRenderOnly() {
  DeviceModel m;
  m.name = "uac2_render_only";
  m.description = "full-speed audio 2.0, render only, fixed 48 kHz clock, explicit feedback";
  m.descriptors.strings = {{1, u"TARVO"}, {2, u"Render-only test device"}};
  m.descriptors.device = DeviceDescriptor(0x0110, 0xEF, 0x02, 0x01, 64, kVendor, 0x0B03, 0x0100, 1, 2, 0);

  ConfigBuilder c(1, 0x80, 100);
  c.Iad(0, 2, kAudio, 0x00, kIpVersion2);
  c.Interface(0, 0, kAudio, kAudioControl, kIpVersion2);
  c.Header(uac2::AcHeader(0x04), uac2::kAcHeaderLengthOffset);
  c.Add(uac2::ClockSource(5, kInternalFixed, kFreqR));
  c.Add(uac2::InputTerminal(1, kUsbStreaming, 0, 5, 2, kStereo));
  c.Add(uac2::OutputTerminal(2, kHeadphones, 0, 1, 5));
  Stream st;
  // Full speed sends one packet per 1 ms frame, so sizes come from 48000 / 1000 + 1 = 49 frames:
  // 294 bytes at 24 bits, 196 at 16.
  st.highSpeed = false;
  st.feedback = 0x81;
  st.feedbackSize = 3;
  st.feedbackInterval = 1;
  // Alternate 1 is the 24-bit format here and alternate 2 the 16-bit one, so code cannot take a
  // format from the alternate number.
  AddStream(c, st, {{uac2::kPcm, 3, 24}, {uac2::kPcm, 2, 16}});
  m.descriptors.configuration = c.Build();
  m.profile.clocks = {{5, Discrete({48000}), 48000}};
  return m;
}

// Builds a device with audio 2.0 descriptors under class 0xFF, which a host matching on the audio
// class will not recognise by itself.
DeviceModel FixtureVendorClass() {
  DeviceModel m;
  m.name = "vendor_class";
  m.description = "audio 2.0 descriptors under the vendor-specific interface class; adaptive render "
                  "whose OUT packets carry a 4-byte length header";
  m.descriptors.strings = {{1, u"TARVO"}, {2, u"Vendor-class test device"}};
  m.descriptors.device = DeviceDescriptor(0x0200, 0x00, 0x00, 0x00, 64, kVendor, 0x5B3A, 0x0100, 1, 2, 0);

  ConfigBuilder c(1, 0x80, 100);
  c.Interface(0, 0, kVendorClass, kAudioControl, kIpVersion2);
  c.Header(uac2::AcHeader(0x01), uac2::kAcHeaderLengthOffset);
  c.Add(uac2::ClockSource(9, kInternalProgrammable, kFreqRwValidR));
  c.Add(uac2::InputTerminal(1, kUsbStreaming, 0, 9, 2, kStereo));
  c.Add(uac2::OutputTerminal(2, kSpeaker, 0, 1, 9));
  Stream st;
  st.interfaceClass = kVendorClass;
  st.attributes = kIsoAdaptive;
  st.maxRate = 96000;
  // Adds 4 bytes to every packet size: 13 * 4 + 4 = 56 at 16 bits and 13 * 6 + 4 = 82 at 24 bits.
  // It belongs with outPacketHeader in the profile below; change both together.
  st.packetHeader = 4;
  AddStream(c, st, {{uac2::kPcm, 2, 16}, {uac2::kPcm, 3, 24}});
  m.descriptors.configuration = c.Build();
  m.profile.clocks = {{9, Discrete({44100, 48000, 96000}), 48000}};
  m.profile.outPacketHeader = true;
  return m;
}

// Compares without regard to case. The sizes are checked first because std::equal reads as many
// characters of b as a has. The cast keeps negative char values away from std::tolower, which is
// undefined for them.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

}  // namespace

// Builds the models on the first call and returns the same list afterwards, so references and
// pointers into it stay valid while the program runs.
const std::vector<DeviceModel> &BuiltInModels() {
  static const std::vector<DeviceModel> models = {Model0A12(), Model0A14()};
  return models;
}

const std::vector<DeviceModel> &FixtureModels() {
  static const std::vector<DeviceModel> models = {FixtureUac1(), FixtureClockSelector(), FixtureRenderOnly(),
                                                  FixtureVendorClass()};
  return models;
}

// Searches the built-in models before the fixtures and returns the first match by name or hardware
// ID, or null. The pointer refers to the static lists and must not be freed. Fixtures without a
// hardware ID are matched by name alone; otherwise an empty query would match their empty ID.
const DeviceModel *FindModel(std::string_view nameOrHardwareId) {
  for (const auto *list : {&BuiltInModels(), &FixtureModels()})
    for (const DeviceModel &m : *list)
      if (SameName(m.name, nameOrHardwareId) || (!m.hardwareId.empty() && SameName(m.hardwareId, nameOrHardwareId)))
        return &m;
  return nullptr;
}

// Lists in ascending order every discrete rate of the two built-in models: the ten of 0A12 plus
// 32000, which only 0A14 offers.
const std::vector<uint32_t> &PcmRates() {
  static const std::vector<uint32_t> rates = {32000, 44100, 48000, 88200, 96000, 176400,
                                              192000, 352800, 384000, 705600, 768000};
  return rates;
}

}  // namespace tvq7hw
