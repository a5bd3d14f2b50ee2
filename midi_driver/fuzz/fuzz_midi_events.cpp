// libFuzzer target: any bytes written to a render stream, any packets from
// the device. The parser never emits a packet it could not have built, the
// capture side never reads more than the packets carry, and cables stay apart.
#include <wdm.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "midi_events.h"
#include "tvq7sim/machine.h"

namespace {

struct Sink {
  std::vector<UCHAR> packets;
  size_t limit;
  static BOOLEAN Send(PVOID context, const UCHAR packet[4]) {
    Sink *s = static_cast<Sink *>(context);
    if (s->packets.size() / 4 >= s->limit) return FALSE;
    s->packets.insert(s->packets.end(), packet, packet + 4);
    return TRUE;
  }
};

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One machine for the process; nothing here waits, so its threads may run
  // as they like.
  static tvq7sim::Machine *machine = [] {
    tvq7sim::MachineOptions options;
    options.traceCapacity = 1000;
    // One machine serves every input, each in no simulated time: time standing
    // still for minutes is how fuzzing looks, not a hang.
    options.watchdogSeconds = 0;
    options.schedule = tvq7sim::Schedule::Concurrent;
    return new tvq7sim::Machine(options);
  }();
  (void)machine;
  if (size < 2) return 0;
  const UCHAR cable = data[0] & 0xF;
  const size_t limit = data[1];  // packets the sink takes per call (0: none)
  data += 2;
  size -= 2;

  // Render: bytes to packets, offered in pieces as the port does.
  MIDI_OUTPUT_PARSER parser;
  MidiParserReset(&parser);
  Sink sink{{}, limit ? limit : 1};
  size_t consumed = 0;
  int stuck = 0;
  while (consumed < size && stuck < 4) {
    size_t before = sink.packets.size();
    ULONG n = MidiParseBytes(&parser, cable, data + consumed, ULONG(size - consumed), Sink::Send, &sink);
    Check(n <= size - consumed);
    consumed += n;
    if (!n && sink.packets.size() == before) ++stuck;
    sink.limit += limit ? limit : 1;
  }
  for (size_t k = 0; k < sink.packets.size(); k += 4) {
    UCHAR cin = sink.packets[k] & 0xF;
    Check((sink.packets[k] >> 4) == cable);
    Check(cin >= 0x2);  // never an empty or reserved packet
  }
  // Every packet's bytes were in the input, apart from implied ends of
  // system exclusive.
  Check(sink.packets.size() / 4 <= size + 1);

  // Capture: the same bytes as device packets into two cables' rings.
  std::vector<UCHAR> s0(16 * 4), s1(16 * 4);
  MIDI_PACKET_RING r0, r1;
  MidiRingInitialize(&r0, s0.data(), 16);
  MidiRingInitialize(&r1, s1.data(), 16);
  MIDI_PACKET_RING *rings[MIDI_MAX_CABLES] = {&r0, &r1};
  ULONG stored = MidiDeliverPackets(data, ULONG(size), rings);
  Check(stored <= size / 4);
  UCHAR buffer[64];
  ULONG room = size ? 3 + data[0] % 61 : 3;
  for (MIDI_PACKET_RING *r : {&r0, &r1}) {
    ULONG total = 0;
    for (ULONG n; (n = MidiRingReadBytes(r, buffer, room)) != 0;) {
      Check(n <= room);
      total += n;
    }
    Check(total <= 3 * 15);
    Check(MidiRingCount(r) == 0 || room < 3);
  }
  return 0;
}
