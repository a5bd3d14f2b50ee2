/*
 * Turns the bytes of a MIDI file into one list of timed events that can be sent down a single
 * wire. Each track is read into raw events that always hold their full status byte, while tempo
 * changes from all tracks go into one shared map. The raw events are then sorted by time, given
 * seconds through that map, and stripped of a status byte where the wire would still imply it.
 * Timing has to wait until every track is read, since a later track may still add a tempo.
 * Malformed input ends the parse with a message.
 */
#include "midi_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

namespace tvq7tool {

namespace {

// One event before the merge. bytes starts with the status even where the file left it out, so the
// merge can drop or keep it without looking back.
struct Raw {
  uint64_t tick;
  int track;
  // Position within its own track, which keeps simultaneous events of one track in file order
  // after the sort.
  size_t order;
  bool runningStatus;  // the file left the status out
  uint8_t status;      // channel status, 0 for other events
  std::vector<uint8_t> bytes;
};

std::string At(size_t offset, const std::string &what) {
  char text[48];
  std::snprintf(text, sizeof(text), "offset %zu: ", offset);
  return text + what;
}

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Cursor over one track's part of the file. at_ never passes end_, so end_ - at_ cannot wrap. It
// refers to the caller's vector, which must outlive it.
class Reader {
 public:
  Reader(const std::vector<uint8_t> &d, size_t begin, size_t end) : d_(d), at_(begin), end_(end) {}
  bool Done() const { return at_ >= end_; }
  size_t Offset() const { return at_; }
  bool Byte(uint8_t *b) {
    if (at_ >= end_) return false;
    *b = d_[at_++];
    return true;
  }
  bool Peek(uint8_t *b) const {
    if (at_ >= end_) return false;
    *b = d_[at_];
    return true;
  }
  // Variable-length quantity: at most 4 bytes.
  bool Vlq(uint32_t *v, std::string *error) {
    *v = 0;
    // Seven bits per byte, high bits first, with bit 7 set on all but the last: 81 48 gives 1 *
    // 128 + 72 = 200.
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!Byte(&b)) {
        *error = At(at_, "file ends inside a variable-length number");
        return false;
      }
      *v = (*v << 7) | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    *error = At(at_, "variable-length number longer than 4 bytes");
    return false;
  }
  bool Bytes(uint32_t n, std::vector<uint8_t> *out, std::string *error) {
    if (n > end_ - at_) {
      *error = At(at_, "event of " + std::to_string(n) + " bytes runs past the end of its track");
      return false;
    }
    out->insert(out->end(), d_.begin() + long(at_), d_.begin() + long(at_ + n));
    at_ += n;
    return true;
  }

 private:
  const std::vector<uint8_t> &d_;
  size_t at_, end_;
};

// Data bytes after a channel status.
int DataBytes(uint8_t status) { return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2; }

// Appends one track's events and adds its tempo changes to the shared map. Positions are absolute
// ticks, summed from the deltas, so that tracks can be compared. *error must be empty on entry:
// the meta branch relies on that to tell whether Vlq() has already set a message.
bool ReadTrack(const std::vector<uint8_t> &d, size_t begin, size_t end, int track, std::vector<Raw> *events,
               std::map<uint64_t, uint32_t> *tempos, std::string *error) {
  Reader r(d, begin, end);
  uint64_t tick = 0;
  uint8_t running = 0;
  size_t order = 0;
  while (!r.Done()) {
    uint32_t delta;
    if (!r.Vlq(&delta, error)) return false;
    tick += delta;
    uint8_t b;
    size_t eventAt = r.Offset();
    // Only peeked at: under running status this byte is already the first data byte and must stay
    // unread for the loop below.
    if (!r.Peek(&b)) {
      *error = At(eventAt, "file ends after a delta time");
      return false;
    }
    Raw e{tick, track, order++, false, 0, {}};
    if (b == 0xFF) {  // meta
      r.Byte(&b);
      uint8_t type;
      uint32_t length;
      if (!r.Byte(&type) || !r.Vlq(&length, error)) {
        if (error->empty()) *error = At(eventAt, "file ends inside a meta event");
        return false;
      }
      std::vector<uint8_t> data;
      if (!r.Bytes(length, &data, error)) return false;
      // Microseconds per quarter note in three bytes: 07 A1 20 is 500000, or 120 beats per minute.
      // A second tempo on the same tick replaces the first, also across tracks.
      if (type == 0x51 && length == 3) (*tempos)[tick] = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
      if (type == 0x2F) return true;  // end of track
      continue;
    }
    if (b == 0xF0 || b == 0xF7) {  // system exclusive, or an escape of raw bytes
      r.Byte(&b);
      uint32_t length;
      if (!r.Vlq(&length, error)) return false;
      // The length in the file does not count the F0, so it is put back here. After F7 only the
      // bytes that follow are sent, not the F7 itself.
      if (b == 0xF0) e.bytes.push_back(0xF0);
      if (!r.Bytes(length, &e.bytes, error)) return false;
      // System exclusive ends running status: a data byte right after it is an error.
      running = 0;
      events->push_back(std::move(e));
      continue;
    }
    // FF, F0 and F7 are handled above, so this catches the other system statuses, F1 to FE.
    if (b >= 0xF1) {
      char text[64];
      std::snprintf(text, sizeof(text), "status 0x%02X is not allowed in a MIDI file", b);
      *error = At(eventAt, text);
      return false;
    }
    uint8_t status = running;
    if (b & 0x80) {
      r.Byte(&b);
      status = b;
      running = b;
    } else if (!running) {
      *error = At(eventAt, "data byte without a status");
      return false;
    } else {
      e.runningStatus = true;
    }
    e.status = status;
    e.bytes.push_back(status);
    for (int i = 0; i < DataBytes(status); ++i) {
      uint8_t x;
      if (!r.Byte(&x)) {
        *error = At(r.Offset(), "file ends inside a channel message");
        return false;
      }
      if (x & 0x80) {
        *error = At(r.Offset() - 1, "status byte where a data byte belongs");
        return false;
      }
      e.bytes.push_back(x);
    }
    events->push_back(std::move(e));
  }
  return true;  // a track without its end-of-track event ends with its chunk
}

}  // namespace

std::vector<uint8_t> MidiFile::Stream() const {
  std::vector<uint8_t> out;
  for (const MidiFileEvent &e : events) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

// On failure *out may hold header fields but no events, as those are added only once all tracks
// have been read.
bool ParseMidiFile(const std::vector<uint8_t> &d, MidiFile *out, std::string *error) {
  *out = MidiFile();
  error->clear();
  if (d.size() < 14 || std::string(d.begin(), d.begin() + 4) != "MThd") {
    *error = "not a standard MIDI file (no MThd header)";
    return false;
  }
  uint32_t headerLength = Be32(&d[4]);
  // The size check above guarantees 14 bytes, so size - 8 cannot wrap. A header longer than 6
  // bytes is accepted and its extra bytes are skipped.
  if (headerLength < 6 || headerLength > d.size() - 8) {
    *error = At(4, "header length " + std::to_string(headerLength) + " is not usable");
    return false;
  }
  out->format = d[8] << 8 | d[9];
  out->tracks = d[10] << 8 | d[11];
  out->division = d[12] << 8 | d[13];
  if (out->format > 1) {
    *error = "MIDI file format " + std::to_string(out->format) + " is not supported (only 0 and 1)";
    return false;
  }
  if (out->tracks == 0 || (out->format == 0 && out->tracks != 1)) {
    *error = "format " + std::to_string(out->format) + " with " + std::to_string(out->tracks) + " tracks";
    return false;
  }
  // Both forms end up as a divisor below. The first test catches 0 and 8000, the second an SMPTE
  // word whose ticks per frame are 0.
  if ((out->division & 0x7FFF) == 0 || ((out->division & 0x8000) && (out->division & 0xFF) == 0)) {
    *error = "time division of 0";
    return false;
  }

  std::vector<Raw> raw;
  std::map<uint64_t, uint32_t> tempos;
  size_t at = 8 + headerLength;
  int found = 0;
  while (found < out->tracks) {
    // at never passes the end of the data: the header check and the chunk check below both bound
    // it, so the subtraction cannot wrap.
    if (d.size() - at < 8) {
      *error = "file ends after " + std::to_string(found) + " of " + std::to_string(out->tracks) + " tracks";
      return false;
    }
    uint32_t length = Be32(&d[at + 4]);
    if (length > d.size() - at - 8) {
      *error = At(at, "chunk of " + std::to_string(length) + " bytes runs past the end of the file");
      return false;
    }
    if (std::string(d.begin() + long(at), d.begin() + long(at + 4)) == "MTrk") {
      if (!ReadTrack(d, at + 8, at + 8 + length, found, &raw, &tempos, error)) return false;
      ++found;
    }  // other chunks are skipped
    at += 8 + length;
  }

  // Ties on a tick go to the lower track number, then to file order within the track.
  std::stable_sort(raw.begin(), raw.end(), [](const Raw &a, const Raw &b) {
    return a.tick != b.tick ? a.tick < b.tick : a.track != b.track ? a.track < b.track : a.order < b.order;
  });

  // Ticks to seconds through the tempo map (SMPTE divisions have fixed ticks).
  auto seconds = [&](uint64_t tick) {
    if (out->division & 0x8000) {
      // The high byte holds the negated frame rate: E7 28 is 25 frames of 40 ticks, so tick 500
      // falls at 0.5 s.
      int fps = -int(int8_t(out->division >> 8));
      if (fps <= 0) fps = 30;
      return double(tick) / (double(fps) * (out->division & 0xFF));
    }
    double s = 0, tpq = out->division;
    uint64_t last = 0;
    uint32_t tempo = 500000;
    // Adds up each stretch at the tempo that held during it. With 480 ticks per quarter and a
    // change to 250000 at tick 480, tick 960 falls at 0.5 + 0.25 = 0.75 s.
    for (const auto &t : tempos) {
      if (t.first >= tick) break;
      s += double(t.first - last) * tempo / 1e6 / tpq;
      last = t.first;
      tempo = t.second;
    }
    return s + double(tick - last) * tempo / 1e6 / tpq;
  };

  uint8_t wireStatus = 0;  // running status of the merged stream
  for (Raw &e : raw) {
    MidiFileEvent m;
    m.tick = e.tick;
    m.seconds = seconds(e.tick);
    if (e.status) {
      // Keep the file's running status only where the merged stream carries
      // the same status; otherwise the byte goes out.
      bool omit = e.runningStatus && wireStatus == e.status;
      // The first byte is the status, so starting one later leaves it out. If track 0 relies on 90
      // but track 1 has just sent 91, the 90 is written.
      m.bytes.assign(e.bytes.begin() + (omit ? 1 : 0), e.bytes.end());
      wireStatus = e.status;
    } else {
      m.bytes = e.bytes;
      // After system exclusive or raw bytes the receiver's running status can't be relied on, so
      // the next channel message carries its own.
      wireStatus = 0;
    }
    // Ends up as the time of the last event kept. Meta events were dropped, so silence before an
    // end-of-track mark does not count.
    out->durationSeconds = m.seconds;
    out->events.push_back(std::move(m));
  }
  return true;
}

bool ReadMidiFile(const std::string &path, MidiFile *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!ParseMidiFile(data, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Makes streams comparable however they were abbreviated: 90 3C 40 3E 40 becomes 90 3C 40 90 3E
// 40.
std::vector<uint8_t> ExpandRunningStatus(const std::vector<uint8_t> &s) {
  std::vector<uint8_t> out;
  uint8_t running = 0;
  int needed = 0;  // data bytes still due for the current channel message
  for (uint8_t b : s) {
    if (b >= 0xF8) {  // real time: no effect on running status
      out.push_back(b);
      continue;
    }
    if (b & 0x80) {
      // Statuses F0 to F7 clear the running status, so the data bytes of system exclusive pass
      // through without one being inserted.
      running = b < 0xF0 ? b : 0;
      needed = running ? DataBytes(running) : 0;
      out.push_back(b);
      continue;
    }
    // The previous message is complete, so this data byte starts a new one under the same status.
    if (needed == 0 && running) {
      out.push_back(running);
      needed = DataBytes(running);
    }
    out.push_back(b);
    if (needed) --needed;
  }
  return out;
}

}  // namespace tvq7tool
