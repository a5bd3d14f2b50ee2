// MIDI byte streams to USB-MIDI event packets and back, as tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "midi_events.h"
#include "tvq7sim/gtest_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "90 40 7F" -> bytes.
Bytes Hex(const std::string &text) {
  // Any character that is not a hex digit ends a number, and digits tells whether there is one to
  // store, so doubled separators add no bytes. More than two digits keep the low byte.
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) {
      if (digits) out.push_back(uint8_t(value));
      value = 0;
      digits = 0;
      continue;
    }
    value = value * 16 + unsigned(v);
    ++digits;
  }
  if (digits) out.push_back(uint8_t(value));
  return out;
}

// Packets as "(9) 90 40 7F" with the cable in front when it is not 0.
std::string Show(const std::vector<Bytes> &packets) {
  std::string out;
  for (const Bytes &p : packets) {
    char text[32];
    // The header holds the cable above and the packet kind below: 19 91 40 7F becomes 1:(9) 91 40
    // 7F, while cable 0 is left out.
    if (p[0] >> 4)
      std::snprintf(text, sizeof(text), "%s%u:(%X) %02X %02X %02X", out.empty() ? "" : " ", p[0] >> 4, p[0] & 0xF,
                    p[1], p[2], p[3]);
    else
      std::snprintf(text, sizeof(text), "%s(%X) %02X %02X %02X", out.empty() ? "" : " ", p[0] & 0xF, p[1], p[2], p[3]);
    out += text;
  }
  return out;
}

std::string ShowBytes(const Bytes &b) {
  std::string out;
  for (uint8_t x : b) {
    char text[4];
    std::snprintf(text, sizeof(text), "%s%02X", out.empty() ? "" : " ", x);
    out += text;
  }
  return out;
}

// A sink that takes packets up to a limit.
struct Sink {
  std::vector<Bytes> packets;
  size_t limit = SIZE_MAX;
  // Handed to the parser as its callback, hence static with the sink passed as the context. A
  // refused packet is not stored, and FALSE makes the parser hold on to it and offer it again.
  static BOOLEAN Send(PVOID context, const UCHAR packet[4]) {
    auto *s = static_cast<Sink *>(context);
    if (s->packets.size() >= s->limit) return FALSE;
    s->packets.push_back(Bytes(packet, packet + 4));
    return TRUE;
  }
};

// The parser lives as long as the test, so running status and half-built messages carry over from
// one Parse to the next unless the test resets it.
class MidiEventsTest : public tvq7sim::MachineTest {
 protected:
  MidiEventsTest() { MidiParserReset(&parser_); }

  std::vector<Bytes> Parse(const Bytes &in, UCHAR cable = 0) {
    Sink sink;
    EXPECT_EQ(MidiParseBytes(&parser_, cable, in.data(), ULONG(in.size()), Sink::Send, &sink), in.size());
    return sink.packets;
  }

  // Packets back to bytes the way a capture stream reads them.
  Bytes ReadBack(const std::vector<Bytes> &packets, ULONG readSize = 64) {
    std::vector<UCHAR> storage(MIDI_CAPTURE_QUEUE_PACKETS * 4);
    MIDI_PACKET_RING ring;
    MidiRingInitialize(&ring, storage.data(), MIDI_CAPTURE_QUEUE_PACKETS);
    Bytes out;
    size_t next = 0;
    // Filling and reading alternate, so lists longer than the ring pass through it. readSize has
    // to be at least 3: with less room a read returns 0 bytes and the loop would not end.
    while (next < packets.size() || MidiRingCount(&ring)) {
      // The ring holds one packet less than its size. Stopping there keeps the overwriting put
      // from losing the oldest packet, which the Dropped check at the end confirms.
      while (next < packets.size() && MidiRingCount(&ring) < MIDI_CAPTURE_QUEUE_PACKETS - 1) {
        UCHAR p[4] = {UCHAR(packets[next][0] & 0xF), packets[next][1], packets[next][2], packets[next][3]};
        MidiRingPutOverwrite(&ring, p);
        ++next;
      }
      std::vector<UCHAR> buffer(readSize);
      ULONG n = MidiRingReadBytes(&ring, buffer.data(), readSize);
      EXPECT_LE(n, readSize);
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(ring.Dropped, 0u);
    return out;
  }

  MIDI_OUTPUT_PARSER parser_;
};

// Bytes written -> packets produced (cable 0).
struct ConversionCase {
  const char *name;
  const char *in;
  const char *packets;
};

// Kinds 8 to E repeat the high nibble of the status, 4 starts or continues a system exclusive, 5,
// 6 and 7 end it with one, two or three bytes, and F is real time. Whether stray data survives
// depends on running status: C0 05 07 sends 07 as a second program change, while F1 10 20 loses
// the 20, as a system message leaves no status to run on. In the last row 03 and 04 stay in the
// parser, waiting for a third byte.
const ConversionCase kConversions[] = {
    {"note on, running status", "90 40 7F 40 00", "(9) 90 40 7F (9) 90 40 00"},
    {"note off", "80 3C 00", "(8) 80 3C 00"},
    {"poly pressure", "A0 3C 20", "(A) A0 3C 20"},
    {"control change", "B0 07 64", "(B) B0 07 64"},
    {"program change", "C0 05", "(C) C0 05 00"},
    {"program change, running status", "C0 05 06", "(C) C0 05 00 (C) C0 06 00"},
    {"channel pressure", "D3 10", "(D) D3 10 00"},
    {"pitch bend", "E0 00 40", "(E) E0 00 40"},
    {"sysex of 3 then 3", "F0 7E 7F 09 01 F7", "(4) F0 7E 7F (7) 09 01 F7"},
    {"sysex in one packet", "F0 01 F7", "(7) F0 01 F7"},
    {"sysex ending alone", "F0 01 02 F7", "(4) F0 01 02 (5) F7 00 00"},
    {"empty sysex", "F0 F7", "(6) F0 F7 00"},
    {"time code", "F1 10", "(2) F1 10 00"},
    {"song select", "F3 05", "(2) F3 05 00"},
    {"song position", "F2 01 02", "(3) F2 01 02"},
    {"tune request", "F6", "(5) F6 00 00"},
    {"clock", "F8", "(F) F8 00 00"},
    {"start", "FA", "(F) FA 00 00"},
    {"continue", "FB", "(F) FB 00 00"},
    {"stop", "FC", "(F) FC 00 00"},
    {"active sensing", "FE", "(F) FE 00 00"},
    {"reset", "FF", "(F) FF 00 00"},
    {"undefined real time", "F9 FD", "(F) F9 00 00 (F) FD 00 00"},
    {"real time inside a note", "90 40 F8 7F", "(F) F8 00 00 (9) 90 40 7F"},
    {"real time inside sysex", "F0 01 F8 02 F7", "(F) F8 00 00 (4) F0 01 02 (5) F7 00 00"},
    {"real time keeps running status", "90 40 7F F8 41 7F", "(9) 90 40 7F (F) F8 00 00 (9) 90 41 7F"},
    {"status ends sysex", "F0 01 02 03 90 40 7F", "(4) F0 01 02 (6) 03 F7 00 (9) 90 40 7F"},
    {"sysex ended by sysex", "F0 01 F0 02 F7", "(7) F0 01 F7 (7) F0 02 F7"},
    {"data after tune request dropped", "F6 40", "(5) F6 00 00"},
    {"data after time code dropped", "F1 10 20", "(2) F1 10 00"},
    {"data after sysex dropped", "F0 01 F7 05", "(7) F0 01 F7"},
    {"data after program change restarts it", "C0 05 07", "(C) C0 05 00 (C) C0 07 00"},
    {"stray data dropped", "40 41 90 40 7F", "(9) 90 40 7F"},
    {"undefined F4 dropped", "F4 40 90 40 7F", "(9) 90 40 7F"},
    {"undefined F5 dropped", "F5 01 02", ""},
    {"stray F7 dropped", "F7 80 3C 00", "(8) 80 3C 00"},
    {"unfinished note dropped", "90 40 80 3C 00", "(8) 80 3C 00"},
    {"unfinished song position dropped", "F2 01 F6", "(5) F6 00 00"},
    {"unterminated sysex keeps its tail", "F0 01 02 03 04", "(4) F0 01 02"},
};

class ConversionTable : public MidiEventsTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTable, BytesToPackets) {
  const ConversionCase &c = GetParam();
  EXPECT_EQ(Show(Parse(Hex(c.in))), c.packets) << c.in;
}

// The same bytes split at every point give the same packets.
TEST_P(ConversionTable, SplitWritesGiveTheSamePackets) {
  const ConversionCase &c = GetParam();
  Bytes in = Hex(c.in);
  // Both ends are included, so one of the two writes is empty in the first and last rounds. The
  // reset is needed because a row can leave running status or an unfinished message behind.
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    MidiParserReset(&parser_);
    std::vector<Bytes> all = Parse(Bytes(in.begin(), in.begin() + cut));
    std::vector<Bytes> rest = Parse(Bytes(in.begin() + cut, in.end()));
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(Show(all), c.packets) << c.in << " cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ConversionTable, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<ConversionCase> &info) {
                           // Test names may hold letters, digits and underscores, so everything
                           // else becomes an underscore: "note on, running status" turns into
                           // note_on__running_status. Rows whose names differ in punctuation alone
                           // would collide.
                           std::string n;
                           for (const char *p = info.param.name; *p; ++p)
                             n += (isalnum((unsigned char)*p) ? *p : '_');
                           return n;
                         });

// Packets -> bytes a capture stream reads: running status comes back
// expanded, real time where it went out.
struct RoundTripCase {
  const char *in;
  const char *out;
};

// In the last row the clock comes out before the note it was written into, because the note
// becomes a packet only when 7F completes it.
const RoundTripCase kRoundTrips[] = {
    {"90 40 7F 40 00 41 7F", "90 40 7F 90 40 00 90 41 7F"},
    {"C0 05 06 D0 10 11", "C0 05 C0 06 D0 10 D0 11"},
    {"E0 00 40 B0 07 64 A0 3C 20 80 3C 00", "E0 00 40 B0 07 64 A0 3C 20 80 3C 00"},
    {"F1 10 F2 01 02 F3 05 F6", "F1 10 F2 01 02 F3 05 F6"},
    {"F0 7E 7F 09 01 F7 F8 FA FC", "F0 7E 7F 09 01 F7 F8 FA FC"},
    {"90 40 F8 7F", "F8 90 40 7F"},
};

TEST_F(MidiEventsTest, RoundTrips) {
  for (const RoundTripCase &c : kRoundTrips) {
    MidiParserReset(&parser_);
    EXPECT_EQ(ShowBytes(ReadBack(Parse(Hex(c.in)))), c.out) << c.in;
  }
}

// System exclusive of every length from 1 to 300 data bytes (and none):
// start/continue packets of 3, one end packet, the same bytes back.
TEST_F(MidiEventsTest, SysExOfEveryLength) {
  for (size_t n = 0; n <= 300; ++n) {
    Bytes message{0xF0};
    for (size_t i = 0; i < n; ++i) message.push_back(uint8_t((i * 7 + n) & 0x7F));
    message.push_back(0xF7);
    MidiParserReset(&parser_);
    std::vector<Bytes> packets = Parse(message);
    // The message has n + 2 bytes, rounded up to packets of three. With n = 4 that is 6 bytes, (6
    // + 2) / 3 = 2 packets, and the last has kind 4 + 5 % 3 + 1 = 7. With n = 2 the F7 is left
    // alone: 4 + 3 % 3 + 1 = 5.
    ASSERT_EQ(packets.size(), (message.size() + 2) / 3) << n;
    for (size_t k = 0; k + 1 < packets.size(); ++k) ASSERT_EQ(packets[k][0], 0x4) << n << " packet " << k;
    EXPECT_EQ(packets.back()[0], 0x4 + (message.size() - 1) % 3 + 1) << n;
    EXPECT_EQ(ReadBack(packets, 16), message) << n;
  }
}

// A real-time byte at every position of a message is sent at once and takes
// nothing from the message around it.
TEST_F(MidiEventsTest, RealTimeAtEveryPosition) {
  const Bytes messages[] = {Hex("90 40 7F"), Hex("F0 01 02 03 04 05 06 07 F7"), Hex("F2 01 02"), Hex("C0 05")};
  for (const Bytes &message : messages) {
    for (size_t at = 0; at <= message.size(); ++at) {
      Bytes in = message;
      in.insert(in.begin() + at, 0xFE);
      MidiParserReset(&parser_);
      Bytes out = ReadBack(Parse(in));
      ASSERT_EQ(out.size(), in.size()) << ShowBytes(in);
      size_t rt = 0;
      while (rt < out.size() && out[rt] != 0xFE) ++rt;
      // The byte may come out earlier than it was written but not later. Inserted at index 2 of 90
      // 40 7F it is read at index 0, as the note is still incomplete. 0xFE occurs in none of the
      // messages, so the first one found is the inserted one.
      ASSERT_LE(rt, at) << ShowBytes(in);
      out.erase(out.begin() + rt);
      EXPECT_EQ(out, message) << ShowBytes(in);
    }
  }
}

TEST_F(MidiEventsTest, CableGoesIntoTheHighNibble) {
  EXPECT_EQ(Show(Parse(Hex("90 40 7F F8"), 1)), "1:(9) 90 40 7F 1:(F) F8 00 00");
}

// A sink that refuses: the parser keeps what it consumed and sends it first
// on the next call; nothing is lost or doubled.
TEST_F(MidiEventsTest, RefusedPacketsAreOfferedAgain) {
  Bytes in = Hex("90 40 7F F8 41 7F F0 01 02 03 04 F7 C0 05");
  const char *expected = "(9) 90 40 7F (F) F8 00 00 (9) 90 41 7F (4) F0 01 02 (7) 03 04 F7 (C) C0 05 00";
  std::vector<Bytes> all;
  size_t offset = 0;
  int calls = 0;
  while (offset < in.size() || calls == 0) {
    Sink sink;
    sink.limit = 1;  // one packet per call
    // With one packet accepted per call, n can be less than what was offered, and the next call
    // continues at the first byte not consumed.
    ULONG n = MidiParseBytes(&parser_, 0, in.data() + offset, ULONG(in.size() - offset), Sink::Send, &sink);
    offset += n;
    all.insert(all.end(), sink.packets.begin(), sink.packets.end());
    ASSERT_LT(++calls, 100);
  }
  Sink last;
  MidiParseBytes(&parser_, 0, nullptr, 0, Sink::Send, &last);  // flush what is left
  all.insert(all.end(), last.packets.begin(), last.packets.end());
  EXPECT_EQ(Show(all), expected);
}

TEST_F(MidiEventsTest, FullSinkConsumesNothing) {
  Sink sink;
  sink.limit = 0;
  Bytes in = Hex("90 40 7F");
  // The first two bytes only build; the third completes the packet, which
  // cannot go out: all three are consumed and the packet waits.
  EXPECT_EQ(MidiParseBytes(&parser_, 0, in.data(), 3, Sink::Send, &sink), 3u);
  Bytes more = Hex("91 40 7F");
  // With a packet waiting the parser takes nothing new, not even bytes that would merely start a
  // message; the caller has to offer them again.
  EXPECT_EQ(MidiParseBytes(&parser_, 0, more.data(), 3, Sink::Send, &sink), 0u);
  sink.limit = SIZE_MAX;
  EXPECT_EQ(MidiParseBytes(&parser_, 0, more.data(), 3, Sink::Send, &sink), 3u);
  EXPECT_EQ(Show(sink.packets), "(9) 90 40 7F (9) 91 40 7F");
}

// A restart forgets running status and a half-built message, but not what
// was already taken and waits for room.
TEST_F(MidiEventsTest, RestartKeepsWhatWasTaken) {
  Sink full;
  full.limit = 0;
  Bytes in = Hex("90 40 7F F8");
  EXPECT_EQ(MidiParseBytes(&parser_, 0, in.data(), 3, Sink::Send, &full), 3u);  // note waits
  MidiParserRestart(&parser_);
  // The waiting note leaves first. 41 and 7F have no status to attach to and are dropped, and C0
  // starts a message that needs one more byte.
  EXPECT_EQ(Show(Parse(Hex("41 7F C0"))), "(9) 90 40 7F");  // no running status any more
  MidiParserRestart(&parser_);                              // drops the half-built C0
  EXPECT_EQ(Show(Parse(Hex("05 90 01 02"))), "(9) 90 01 02");
}

// ---------------------------------------------------------------------------
// Rings
// ---------------------------------------------------------------------------
TEST_F(MidiEventsTest, RenderRingHoldsOneLessThanItsSize) {
  std::vector<UCHAR> storage(MIDI_RENDER_QUEUE_PACKETS * 4);
  MIDI_PACKET_RING ring;
  MidiRingInitialize(&ring, storage.data(), MIDI_RENDER_QUEUE_PACKETS);
  UCHAR p[4] = {0x09, 0x90, 0x40, 0x7F};
  for (int i = 0; i < MIDI_RENDER_QUEUE_PACKETS - 1; ++i) ASSERT_TRUE(MidiRingPut(&ring, p)) << i;
  EXPECT_FALSE(MidiRingPut(&ring, p));
  EXPECT_EQ(MidiRingCount(&ring), ULONG(MIDI_RENDER_QUEUE_PACKETS - 1));
  UCHAR buffer[64];
  // Taking 64 bytes frees 16 slots, so the put that was refused before now succeeds.
  EXPECT_EQ(MidiRingTake(&ring, buffer, 64), 64u);
  EXPECT_TRUE(MidiRingPut(&ring, p));
  MidiRingReset(&ring);
  EXPECT_EQ(MidiRingCount(&ring), 0u);
}

struct TakeCase {
  ULONG queued, room, bytes;
};

TEST_F(MidiEventsTest, TakeCopiesWholePacketsThatFit) {
  // Packets are taken whole, 4 bytes each: 7 bytes of room take one and 3 take none, while 4
  // queued packets fill 16 of 64 bytes.
  const TakeCase cases[] = {{20, 64, 64}, {4, 64, 16}, {20, 7, 4}, {20, 3, 0}, {0, 64, 0}, {3, 12, 12}};
  for (const TakeCase &c : cases) {
    std::vector<UCHAR> storage(64 * 4);
    MIDI_PACKET_RING ring;
    MidiRingInitialize(&ring, storage.data(), 64);
    for (ULONG i = 0; i < c.queued; ++i) {
      UCHAR p[4] = {0x09, 0x90, UCHAR(i), 0x7F};
      MidiRingPut(&ring, p);
    }
    // Four more bytes than the room, filled with a marker, catch a copy that goes past the end.
    std::vector<UCHAR> buffer(c.room + 4, 0xEE);
    EXPECT_EQ(MidiRingTake(&ring, buffer.data(), c.room), c.bytes) << c.queued << " " << c.room;
    EXPECT_EQ(buffer[c.room], 0xEE);  // nothing past the room
    for (ULONG k = 0; k < c.bytes / 4; ++k) EXPECT_EQ(buffer[k * 4 + 2], k);
  }
}

TEST_F(MidiEventsTest, CaptureRingLosesItsOldest) {
  std::vector<UCHAR> storage(MIDI_CAPTURE_QUEUE_PACKETS * 4);
  MIDI_PACKET_RING ring;
  MidiRingInitialize(&ring, storage.data(), MIDI_CAPTURE_QUEUE_PACKETS);
  // The ring keeps one packet less than its size, so the last 10 of these size + 9 puts each push
  // out the oldest.
  for (int i = 0; i < MIDI_CAPTURE_QUEUE_PACKETS + 9; ++i) {
    UCHAR p[4] = {0x0C, 0xC0, UCHAR(i & 0x7F), 0};
    MidiRingPutOverwrite(&ring, p);
  }
  EXPECT_EQ(MidiRingCount(&ring), ULONG(MIDI_CAPTURE_QUEUE_PACKETS - 1));
  EXPECT_EQ(ring.Dropped, 10u);
  UCHAR buffer[4];
  // A program change reads as two bytes. The 2 bytes of room left are fewer than the 3 a message
  // can need, so the next packet stays in the ring.
  ASSERT_EQ(MidiRingReadBytes(&ring, buffer, 4), 2u);
  EXPECT_EQ(buffer[1], 10u);  // 0..9 were lost
}

TEST_F(MidiEventsTest, ReadNeedsRoomForAWholeMessage) {
  std::vector<UCHAR> storage(16 * 4);
  MIDI_PACKET_RING ring;
  MidiRingInitialize(&ring, storage.data(), 16);
  UCHAR p[4] = {0x09, 0x90, 0x40, 0x7F};
  MidiRingPut(&ring, p);
  MidiRingPut(&ring, p);
  UCHAR buffer[8] = {};
  // A message is not split to fit: with 2 bytes of room for a 3-byte note the read returns 0 and
  // both packets stay queued.
  EXPECT_EQ(MidiRingReadBytes(&ring, buffer, 2), 0u);
  EXPECT_EQ(MidiRingCount(&ring), 2u);
  // 5 bytes of room: one message, then fewer than 3 remain.
  EXPECT_EQ(MidiRingReadBytes(&ring, buffer, 5), 3u);
  EXPECT_EQ(MidiRingReadBytes(&ring, buffer, 5), 3u);
}

TEST_F(MidiEventsTest, PacketsWithoutBytesReadAsNothing) {
  std::vector<UCHAR> storage(16 * 4);
  MIDI_PACKET_RING ring;
  MidiRingInitialize(&ring, storage.data(), 16);
  // Kinds 0 and 1 yield no bytes, even where the packet has some, as 12 34 56 does. They still
  // leave the ring, including the one behind the F6, so they cannot block what follows.
  const UCHAR packets[][4] = {{0x0, 0, 0, 0}, {0x1, 0x12, 0x34, 0x56}, {0x5, 0xF6, 0, 0}, {0x0, 0, 0, 0}};
  for (const auto &p : packets) MidiRingPut(&ring, p);
  UCHAR buffer[16] = {};
  EXPECT_EQ(MidiRingReadBytes(&ring, buffer, sizeof(buffer)), 1u);
  EXPECT_EQ(buffer[0], 0xF6);
  EXPECT_EQ(MidiRingCount(&ring), 0u);
}

// Delivery: each packet to its cable's ring; other cables, numbers beyond
// the device's and a trailing part-packet are dropped without touching the
// streams that are there.
TEST_F(MidiEventsTest, DeliveryKeepsCablesApart) {
  std::vector<UCHAR> s0(16 * 4), s1(16 * 4);
  MIDI_PACKET_RING r0, r1;
  MidiRingInitialize(&r0, s0.data(), 16);
  MidiRingInitialize(&r1, s1.data(), 16);
  // The index is the cable number from the packet header. Entries not listed are null, which marks
  // a cable without a stream.
  MIDI_PACKET_RING *rings[MIDI_MAX_CABLES] = {&r0, &r1};
  Bytes data = Hex("09 90 40 7F  19 91 41 7F  F9 99 42 7F  29 92 43 7F  0C C0 05 00  00 00 00 00  1F F8 00 00  0B B0");
  // Of seven whole packets, those for cables 15 and 2 are dropped, and 0B B0 is too short to be
  // one. The all-zero packet counts as delivered to cable 0 but reads as nothing there, so it is
  // missing from the bytes below.
  EXPECT_EQ(MidiDeliverPackets(data.data(), ULONG(data.size()), rings), 5u);
  UCHAR buffer[32];
  ULONG n = MidiRingReadBytes(&r0, buffer, sizeof(buffer));
  EXPECT_EQ(ShowBytes(Bytes(buffer, buffer + n)), "90 40 7F C0 05");
  n = MidiRingReadBytes(&r1, buffer, sizeof(buffer));
  EXPECT_EQ(ShowBytes(Bytes(buffer, buffer + n)), "91 41 7F F8");
}

}  // namespace
