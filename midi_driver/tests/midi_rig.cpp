/*
 * Builds the descriptors of a small simulated USB MIDI device from a MidiLayout. MidiDevice writes
 * the audio control interface, then the MIDIStreaming interface with its jacks and endpoints, then
 * the interfaces the layout adds. Jack ids come from one running counter, so the order of the jack
 * loops fixes the ids that the source lists and endpoints refer to. The header total is patched
 * last, because it needs the finished offsets.
 */
#include "midi_rig.h"

namespace midirig {

namespace {

void AddEndpoint(tvq7hw::ConfigBuilder &c, const MidiLayout &l, uint8_t address, std::initializer_list<uint8_t> jacks) {
  c.AudioEndpoint(address, 0x02, l.packetSize, 0, 0, 0);
  if (l.companions) c.Add(Bytes{6, 0x30, 0, 0, 0, 0});
  if (l.msGeneral) c.Add(tvq7hw::midi::MsEndpoint(jacks));
}

}  // namespace

tvq7hw::DeviceDescriptors MidiDevice(const MidiLayout &l) {
  namespace m = tvq7hw::midi;
  tvq7hw::ConfigBuilder c(1, 0x80, 50);
  c.Interface(0, 0, 1, 1, 0);
  if (l.audioAfter) {
    // The numbers listed have to match what next gives the audio interface below: 2 straight after
    // the MIDI one, 3 when HID takes 2.
    c.Header(tvq7hw::uac1::AcHeader({1, uint8_t(l.hidAfter ? 3 : 2)}), tvq7hw::uac1::kAcHeaderLengthOffset);
  } else {
    c.Header(tvq7hw::uac1::AcHeader({1}), tvq7hw::uac1::kAcHeaderLengthOffset);
  }
  c.Interface(1, 0, 1, l.midiStreaming ? 3 : 0xFF, 0);
  c.Header(m::MsHeader(l.bcdMSC), m::kMsHeaderLengthOffset);
  uint8_t id = 1;
  for (int i = 0; i < l.embeddedIn; ++i) c.Add(m::InJack(m::kEmbedded, id++));
  for (int i = 0; i < l.external; ++i) c.Add(m::InJack(m::kExternal, id++));
  for (int i = 0; i < l.embeddedOut; ++i) c.Add(m::OutJack(m::kEmbedded, id++, {{uint8_t(l.embeddedIn + 1), 1}}));
  for (int i = 0; i < l.external; ++i) c.Add(m::OutJack(m::kExternal, id++, {{1, 1}}));
  if (l.element) c.Add(Bytes{7, 0x24, 0x04, 0x40, 1, 1, 1});
  AddEndpoint(c, l, 0x01, {1});
  // The first embedded OUT jack. With one embedded and one external jack each way, the IN jacks
  // are 1 and 2, so this is 1 + 1 + 1 = 3.
  if (l.inEndpoint) AddEndpoint(c, l, 0x81, {uint8_t(l.embeddedIn + l.external + 1)});
  uint8_t next = 2;
  if (l.hidAfter) {
    c.Interface(next++, 0, 0x03, 0, 0);
    c.Add(Bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x20, 0});
    c.Endpoint(0x82, 0x03, 8, 10);
  }
  if (l.audioAfter) {
    c.Interface(next, 0, 1, 2, 0);
    c.Interface(next, 1, 1, 2, 0);
    c.Endpoint(0x03, 0x05, 192, 1);
  }
  Bytes config = c.Build();

  if (l.headerCountsEndpoints) {
    // The MIDIStreaming header's total then runs to the end of the last
    // class-specific endpoint descriptor of its interface.
    size_t header = 0, end = 0;
    bool inside = false;
    for (const auto &d : tvq7hw::SplitDescriptors(config)) {
      if (d.type == 0x04) {
        inside = d.at(5) == 1 && d.at(6) == 3;
        continue;
      }
      if (!inside) continue;
      if (d.type == 0x24 && d.subtype() == 0x01) header = d.offset;
      end = d.offset + d.length;
    }
    uint16_t total = uint16_t(end - header);
    config[header + m::kMsHeaderLengthOffset] = uint8_t(total);
    config[header + m::kMsHeaderLengthOffset + 1] = uint8_t(total >> 8);
  }

  tvq7hw::DeviceDescriptors d;
  d.device = tvq7hw::DeviceDescriptor(0x0200, 0, 0, 0, 64, 0x1209, 0x7A0D, 0x0100, 1, 2, 3);
  d.configuration = config;
  d.strings = {{1, u"Test"}, {2, u"MIDI"}, {3, u"SN-0042"}};
  return d;
}

}  // namespace midirig
