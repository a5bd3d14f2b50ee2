// Standard MIDI file reading: merged streams of the fixtures, and broken
// files refused with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "midi_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes &b) {
  std::string out;
  for (uint8_t x : b) {
    // Room for the separating space, two digits and the terminator.
    char t[4];
    std::snprintf(t, sizeof t, "%s%02X", out.empty() ? "" : " ", x);
    out += t;
  }
  return out;
}

// MIDI files store numbers high byte first, so division 96 becomes 00 60. Format and track count
// fill only their low byte and must stay below 256.
Bytes Header(int format, int tracks, int division) {
  return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format), 0, uint8_t(tracks), uint8_t(division >> 8),
          uint8_t(division)};
}
// The length field carries only its low 16 bits, so events may be at most 65535 bytes. They
// include their delta times, and no end-of-track event is added.
Bytes Track(const Bytes &events) {
  Bytes t;
  t.reserve(8 + events.size());
  for (uint8_t b : {uint8_t('M'), uint8_t('T'), uint8_t('r'), uint8_t('k'), uint8_t(0), uint8_t(0),
                    uint8_t(events.size() >> 8), uint8_t(events.size())})
    t.push_back(b);
  for (uint8_t b : events) t.push_back(b);
  return t;
}
// The header's track count comes from the list and agrees with it; the missing-track case below
// calls Header directly to break that.
Bytes File(int format, int division, std::initializer_list<Bytes> tracks) {
  Bytes f = Header(format, int(tracks.size()), division);
  for (const Bytes &t : tracks)
    for (uint8_t b : Track(t)) f.push_back(b);
  return f;
}

TEST(MidiFile, TwoTracksMergeInTimeOrderWithoutMetaEvents) {
  tvq7tool::MidiFile f;
  std::string error;
  ASSERT_TRUE(tvq7tool::ReadMidiFile(TVQ7_MIDI_FIXTURES "/two_tracks.mid", &f, &error)) << error;
  EXPECT_EQ(f.format, 1);
  EXPECT_EQ(f.tracks, 3);
  // Track 1's running status after a track 2 event needs its status again.
  EXPECT_EQ(Hex(f.Stream()),
            "C0 05 90 3C 64 F0 7E 7F 09 01 F7 91 30 50 90 3E 64 91 31 50 E1 00 40 90 40 64 3C 00 3E 00 40 00 B0 07 "
            "50 E1 30 00 91 31 00 90 43 70 D1 22 33 80 43 40");
  // 500000 us per quarter until tick 960, then 250000: tick 1440 is 1.0 + 0.25 s.
  EXPECT_DOUBLE_EQ(f.events.back().seconds, 1.25);
  // Four messages in the stream above lean on running status: 3C 00, 3E 00, 40 00 and the lone 33
  // after D1 22. Expanding adds one status byte to each.
  EXPECT_EQ(tvq7tool::ExpandRunningStatus(f.Stream()).size(), f.Stream().size() + 4);
}

TEST(MidiFile, TypeZeroKeepsSysExEscapesAndRunningStatus) {
  tvq7tool::MidiFile f;
  std::string error;
  ASSERT_TRUE(tvq7tool::ReadMidiFile(TVQ7_MIDI_FIXTURES "/type0.mid", &f, &error)) << error;
  Bytes s = f.Stream();
  EXPECT_EQ(Hex(Bytes(s.begin(), s.begin() + 8)), "C2 10 92 40 7F 41 7F F0");
  // In stream order: the program change, two notes on sharing a status, 41 bytes beginning with
  // F0, two notes off, F8, and a three-byte A2 message. The last three make up the nine bytes
  // compared below; the inside of the 41 is checked by count alone.
  EXPECT_EQ(s.size(), 2u + 5 + 41 + 5 + 1 + 3);
  EXPECT_EQ(Hex(Bytes(s.end() - 9, s.end())), "82 40 00 41 00 F8 A2 40 20");
}

TEST(MidiFile, ExpandWritesEveryStatusOut) {
  // F8 does not disturb the running 90, so 5 6 still becomes a note. C0 takes a single data byte,
  // so 1 2 turns into two messages, and the SysEx is copied as it is.
  EXPECT_EQ(Hex(tvq7tool::ExpandRunningStatus({0x90, 1, 2, 3, 4, 0xF8, 5, 6, 0xC0, 1, 2, 0xF0, 1, 0xF7})),
            "90 01 02 90 03 04 F8 90 05 06 C0 01 C0 02 F0 01 F7");
}

struct Broken {
  const char *name;
  Bytes file;
  const char *message;
};

TEST(MidiFile, BrokenFilesAreRefusedWithAMessage) {
  Bytes good = File(0, 96, {{0, 0x90, 0x40, 0x7F, 0, 0xFF, 0x2F, 0}});
  // The track still announces 8 bytes but only 5 remain.
  Bytes cut(good.begin(), good.end() - 3);
  // Each message is a part of the expected error, not all of it. In the long delta, four bytes in
  // a row have the top bit set and so ask for a fifth; the SysEx announces 0x10 = 16 bytes where 2
  // follow.
  const Broken cases[] = {
      {"empty", {}, "no MThd"},
      {"not a MIDI file", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E', 0, 0}, "no MThd"},
      {"format 2", File(2, 96, {{0, 0xFF, 0x2F, 0}}), "format 2 is not supported"},
      {"type 0 with two tracks", File(0, 96, {{0, 0xFF, 0x2F, 0}, {0, 0xFF, 0x2F, 0}}), "format 0 with 2 tracks"},
      {"division 0", File(0, 0, {{0, 0xFF, 0x2F, 0}}), "time division of 0"},
      {"missing track", Header(1, 2, 96), "after 0 of 2 tracks"},
      {"chunk past the end", cut, "runs past the end of the file"},
      {"data without status", File(0, 96, {{0, 0x40, 0x7F}}), "data byte without a status"},
      {"long delta", File(0, 96, {{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 2}}), "longer than 4 bytes"},
      {"message cut", File(0, 96, {{0, 0x90, 0x40}}), "inside a channel message"},
      {"status in data", File(0, 96, {{0, 0x90, 0x40, 0x80}}), "status byte where a data byte belongs"},
      {"sysex past track", File(0, 96, {{0, 0xF0, 0x10, 1, 2}}), "runs past the end of its track"},
      {"system common", File(0, 96, {{0, 0xF2, 1, 2}}), "0xF2 is not allowed"},
      {"meta cut", File(0, 96, {{0, 0xFF}}), "inside a meta event"},
  };
  for (const Broken &c : cases) {
    // Fresh for each case, so an earlier case's message cannot satisfy a later one.
    tvq7tool::MidiFile f;
    std::string error;
    EXPECT_FALSE(tvq7tool::ParseMidiFile(c.file, &f, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

TEST(MidiFile, UnknownChunksAndMissingEndOfTrackAreFine) {
  Bytes f = Header(0, 1, 96);
  // An unknown chunk with 2 bytes of data, which the header's count of one track does not include.
  Bytes junk = {'X', 'F', 'I', 'H', 0, 0, 0, 2, 1, 2};
  for (uint8_t b : junk) f.push_back(b);
  // The second note comes 0x60 = 96 ticks later, one quarter at division 96. With no tempo event
  // the MIDI default of 500000 us per quarter applies, giving 0.5 s.
  for (uint8_t b : Track({0, 0x90, 0x40, 0x7F, 0x60, 0x40, 0x00})) f.push_back(b);
  tvq7tool::MidiFile m;
  std::string error;
  ASSERT_TRUE(tvq7tool::ParseMidiFile(f, &m, &error)) << error;
  EXPECT_EQ(Hex(m.Stream()), "90 40 7F 40 00");
  EXPECT_DOUBLE_EQ(m.events.back().seconds, 0.5);
}

}  // namespace
