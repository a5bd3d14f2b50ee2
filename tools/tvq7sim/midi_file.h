// Standard MIDI files (type 0 and 1) read into one time-ordered stream of
// MIDI bytes: tracks merged by time, meta events dropped, system exclusive
// kept, running status kept where the merged stream still allows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvq7tool {

struct MidiFileEvent {
  uint64_t tick = 0;
  double seconds = 0;          // from the file's tempo map
  std::vector<uint8_t> bytes;  // as they go on the wire
};

struct MidiFile {
  int format = 0;
  int tracks = 0;
  int division = 0;  // ticks per quarter note, or the raw SMPTE word
  std::vector<MidiFileEvent> events;
  double durationSeconds = 0;
  // The merged stream, event after event.
  std::vector<uint8_t> Stream() const;
};

// false and a message naming the offset for a file this reader cannot use.
bool ParseMidiFile(const std::vector<uint8_t> &data, MidiFile *out, std::string *error);
bool ReadMidiFile(const std::string &path, MidiFile *out, std::string *error);

// The stream with every status byte written out (running status expanded).
std::vector<uint8_t> ExpandRunningStatus(const std::vector<uint8_t> &stream);

}  // namespace tvq7tool
