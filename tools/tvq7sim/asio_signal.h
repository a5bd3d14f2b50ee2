// The known signal of `tvq7sim asio` and its checker. Every frame written
// carries its own number, in a form that survives the device format (16-bit,
// packed 24-bit or 32-bit PCM, 32-bit float, mixed into silence on the way),
// so each frame read back can be matched to the frame written and its
// distance in the stream measured.
//
// Frame n (counted from 1) holds in channel c the code
//   1 + ((n * 40507 + c * 4099) mod (2^w - 1)),  w = 16 for 16-bit samples, else 24,
// as a signed w-bit value in the sample's top bits (the bits below are 0); a
// float sample holds that value times 2^-(w-1), exactly. No code is 0, so a
// frame of zeros is silence and never a frame of the signal.
//
// The device's own counting source (capture without loopback) is checked
// the same way: sample c of device frame f is f * channels + c wrapped to the
// sample's bits, its raw bits in a float container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvq7tool {

struct SignalFormat {
  uint32_t channels = 2;
  uint32_t bytesPerSample = 4;  // 2, 3 or 4
  bool isFloat = false;         // 32-bit IEEE float (bytesPerSample 4)
  // Significant PCM bits of the device's counting source, left-aligned in
  // the container (0: all of it).
  uint32_t bits = 0;
  uint32_t FrameBytes() const { return channels * bytesPerSample; }
  bool Valid() const;
};

enum class SignalPattern {
  FrameCode,       // what SignalWriter writes
  DeviceCounting,  // the device's counting capture source
};

// The bytes of frame n of a pattern.
void SignalFrame(const SignalFormat &format, SignalPattern pattern, uint64_t n, uint8_t *out);

// Writes consecutive frames of the frame-code pattern, from frame 1.
class SignalWriter {
 public:
  explicit SignalWriter(const SignalFormat &format) : format_(format) {}
  // Fills frames * FrameBytes() bytes; returns the number of the first.
  uint64_t Fill(uint8_t *out, uint32_t frames);
  uint64_t FramesWritten() const { return next_ - 1; }

 private:
  SignalFormat format_;
  uint64_t next_ = 1;
};

// Follows what comes back. Leading silence is skipped; the first frame of
// the pattern fixes where the stream stands, and from then on every frame
// must be the next one, byte for byte. A frame that is not is a break: the
// checker says so once, finds the stream again where it can, and counts it.
class SignalChecker {
 public:
  SignalChecker(const SignalFormat &format, SignalPattern pattern) : format_(format), pattern_(pattern) {}

  // The next frames of the stream read back. writtenSoFar: frames the writer
  // had produced when they came back (a bound for the frame-code pattern; 0
  // for the device's counting).
  void Feed(const uint8_t *data, uint32_t frames, uint64_t writtenSoFar);

  uint64_t FramesRead() const { return read_; }
  uint64_t LeadingSilence() const { return leading_; }
  bool Locked() const { return locked_; }
  // Every frame after the leading silence was the next one, and there was one.
  bool Identical() const { return locked_ && breaks_ == 0; }
  // Stretches out of step (a run of lost, repeated or damaged frames counts
  // once), and the frames in them.
  uint64_t Breaks() const { return breaks_; }
  uint64_t BadFrames() const { return bad_; }
  uint64_t FramesMatched() const { return matched_; }
  // Stream position read minus stream position written of the same frame,
  // over every matched frame (frame-code pattern; both positions count from
  // 0 at the first frame of each side).
  int64_t MinRoundTrip() const { return minTrip_; }
  int64_t MaxRoundTrip() const { return maxTrip_; }
  // The first break, described (empty when none).
  const std::string &FirstBreak() const { return firstBreak_; }

 private:
  bool IsSilence(const uint8_t *frame) const;
  // The frame number this frame would be, near `hint`; 0 when none fits.
  uint64_t Decode(const uint8_t *frame, uint64_t hint) const;
  void Break(const std::string &what);

  SignalFormat format_;
  SignalPattern pattern_;
  uint64_t read_ = 0, leading_ = 0, matched_ = 0, breaks_ = 0, bad_ = 0;
  bool locked_ = false;
  bool inStep_ = true;  // the last frame matched
  uint64_t expect_ = 0;  // number of the next frame
  int64_t minTrip_ = 0, maxTrip_ = 0;
  std::string firstBreak_;
  std::vector<uint8_t> scratch_;
};

}  // namespace tvq7tool
