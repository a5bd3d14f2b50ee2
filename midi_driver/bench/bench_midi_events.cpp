// MIDI bytes per second through the render parser, the packet ring and the
// capture read: the whole byte -> packet -> byte path of the driver.
#include <benchmark/benchmark.h>
#include <wdm.h>

#include <vector>

#include "midi_events.h"
#include "tvq7sim/machine.h"

namespace {

struct RingSink {
  MIDI_PACKET_RING *ring;
  static BOOLEAN Send(PVOID context, const UCHAR packet[4]) {
    return MidiRingPut(static_cast<RingSink *>(context)->ring, packet);
  }
};

// A mix of what a sequencer sends: notes with running status, controllers,
// clock bytes and a system-exclusive dump.
std::vector<UCHAR> Stream(bool sysex) {
  std::vector<UCHAR> s;
  if (sysex) {
    s.push_back(0xF0);
    for (int i = 0; i < 4094; ++i) s.push_back(UCHAR(i & 0x7F));
    s.push_back(0xF7);
    return s;
  }
  for (int i = 0; i < 512; ++i) {
    s.insert(s.end(), {0x90, UCHAR(i & 0x7F), 0x64, UCHAR((i + 4) & 0x7F), 0x64, 0xF8});
    s.insert(s.end(), {0xB0, 0x07, UCHAR(i & 0x7F)});
  }
  return s;
}

void BytePacketByte(benchmark::State &state) {
  tvq7sim::Machine machine;
  std::vector<UCHAR> in = Stream(state.range(0) != 0);
  std::vector<UCHAR> render(MIDI_RENDER_QUEUE_PACKETS * 4), capture(MIDI_CAPTURE_QUEUE_PACKETS * 4);
  MIDI_PACKET_RING renderRing, captureRing;
  MidiRingInitialize(&renderRing, render.data(), MIDI_RENDER_QUEUE_PACKETS);
  MidiRingInitialize(&captureRing, capture.data(), MIDI_CAPTURE_QUEUE_PACKETS);
  MIDI_PACKET_RING *rings[MIDI_MAX_CABLES] = {&captureRing};
  MIDI_OUTPUT_PARSER parser;
  MidiParserReset(&parser);
  RingSink sink{&renderRing};
  UCHAR transfer[512];
  std::vector<UCHAR> out(4096);
  size_t bytes = 0;
  for (auto _ : state) {
    ULONG offset = 0;
    while (offset < in.size()) {
      offset += MidiParseBytes(&parser, 0, in.data() + offset, ULONG(in.size() - offset), RingSink::Send, &sink);
      // The OUT loop's take, the device's echo, the IN delivery, the port's read.
      for (ULONG n; (n = MidiRingTake(&renderRing, transfer, sizeof(transfer))) != 0;) {
        MidiDeliverPackets(transfer, n, rings);
        while (MidiRingReadBytes(&captureRing, out.data(), ULONG(out.size())) != 0) {
        }
      }
    }
    bytes += in.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["midi_bytes_per_s"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BytePacketByte)->Arg(0)->Arg(1)->ArgNames({"sysex"});

}  // namespace

BENCHMARK_MAIN();
