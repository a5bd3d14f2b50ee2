/*
 * Generates a test signal in which a frame's bytes reveal its number, and checks a returned stream
 * against it. SignalWriter numbers frames consecutively from 1 and renders them through
 * SignalFrame. SignalChecker works backwards: Decode guesses a frame number from the first channel
 * alone, then Feed renders that frame again and compares the bytes, which covers the other
 * channels and the padding bits too. Rendering and decoding must therefore stay exact inverses for
 * each format. The checker keeps its position between Feed calls, so stream data has to arrive in
 * order.
 */
#include "asio_signal.h"

#include <cstring>

namespace tvq7tool {

namespace {

// Prime to both periods, so the channels of one frame all hold different codes and a swapped
// channel does not match.
constexpr uint64_t kChannelStep = 4099;
// Consecutive frames step through the whole code range (so that a short run
// has samples near full scale too); prime to 2^16 - 1 and 2^24 - 1.
constexpr uint64_t kFrameStep = 40507;

// x with x * a = 1 (mod m), for a prime to m.
uint64_t Inverse(uint64_t a, uint64_t m) {
  // Extended Euclid, keeping t * a = r (mod m). For a = 3, m = 7 it ends with t = -2, which the
  // return lifts to 5, and 3 * 5 = 15 = 1 (mod 7).
  int64_t t = 0, newT = 1, r = int64_t(m), newR = int64_t(a % m);
  while (newR) {
    int64_t q = r / newR;
    int64_t x = t - q * newT;
    t = newT;
    newT = x;
    x = r - q * newR;
    r = newR;
    newR = x;
  }
  return uint64_t(t < 0 ? t + int64_t(m) : t);
}

// Stops at 24 bits even in 32-bit containers, because a float holds each signed 24-bit integer
// exactly.
uint32_t CodeBits(const SignalFormat &f) { return f.bytesPerSample == 2 ? 16 : 24; }

uint32_t SignificantBits(const SignalFormat &f) {
  const uint32_t container = 8 * f.bytesPerSample;
  return f.isFloat || !f.bits || f.bits > container ? container : f.bits;
}

void Store(uint8_t *p, uint32_t bytes, uint32_t raw) {
  for (uint32_t i = 0; i < bytes; i++) p[i] = uint8_t(raw >> (8 * i));
}

uint32_t Load(const uint8_t *p, uint32_t bytes) {
  uint32_t raw = 0;
  for (uint32_t i = 0; i < bytes; i++) raw |= uint32_t(p[i]) << (8 * i);
  return raw;
}

// Code of channel c in frame n: 1 .. 2^w - 1.
uint32_t Code(uint64_t n, uint32_t c, uint32_t w) {
  // Reducing n first keeps the product far below 64 bits. Frame 1, channel 0 at 16 bits gives
  // 40508, stored as -25028.
  const uint64_t period = (uint64_t(1) << w) - 1;
  return uint32_t(1 + (n % period * kFrameStep + c * kChannelStep) % period);
}

void StoreCode(const SignalFormat &f, uint8_t *p, uint32_t code) {
  const uint32_t w = CodeBits(f);
  // The code as a signed w-bit value.
  const int32_t value = int32_t(code << (32 - w)) >> (32 - w);
  if (f.isFloat) {
    const float x = float(value) / float(uint32_t(1) << (w - 1));
    uint32_t raw;
    std::memcpy(&raw, &x, 4);
    Store(p, 4, raw);
    return;
  }
  Store(p, f.bytesPerSample, uint32_t(value) << (8 * f.bytesPerSample - w));
}

// The code a sample holds, or 0 when it cannot be one.
uint32_t LoadCode(const SignalFormat &f, const uint8_t *p) {
  const uint32_t w = CodeBits(f);
  const uint32_t raw = Load(p, f.bytesPerSample);
  if (f.isFloat) {
    float x;
    std::memcpy(&x, &raw, 4);
    const float scaled = x * float(uint32_t(1) << (w - 1));
    // Written as a negated range test so that NaN fails too, and done before the conversion to
    // int32_t, which is undefined for values out of range.
    if (!(scaled >= -float(uint32_t(1) << (w - 1)) && scaled < float(uint32_t(1) << (w - 1)))) return 0;
    const int32_t value = int32_t(scaled);
    if (float(value) != scaled) return 0;
    return uint32_t(value) & ((uint32_t(1) << w) - 1);
  }
  // Drops the padding bits unseen; Feed's byte comparison catches any that are set.
  return (raw >> (8 * f.bytesPerSample - w)) & ((uint32_t(1) << w) - 1);
}

}  // namespace

bool SignalFormat::Valid() const {
  if (!channels || channels > 64) return false;
  if (isFloat) return bytesPerSample == 4;
  return bytesPerSample >= 2 && bytesPerSample <= 4;
}

void SignalFrame(const SignalFormat &f, SignalPattern pattern, uint64_t n, uint8_t *out) {
  for (uint32_t c = 0; c < f.channels; c++) {
    uint8_t *p = out + c * f.bytesPerSample;
    if (pattern == SignalPattern::FrameCode) {
      StoreCode(f, p, Code(n, c, CodeBits(f)));
      continue;
    }
    // The device's counting source: n * channels + c in the significant
    // bits, left-aligned; a float container carries the raw word.
    const uint32_t bits = SignificantBits(f);
    // The cast wraps at 2^32, and the mask below is skipped for 32 bits because a shift by 32 is
    // undefined.
    uint32_t v = uint32_t(n * f.channels + c);
    if (bits < 32) v &= (uint32_t(1) << bits) - 1;
    Store(p, f.bytesPerSample, f.isFloat ? v : v << (8 * f.bytesPerSample - bits));
  }
}

uint64_t SignalWriter::Fill(uint8_t *out, uint32_t frames) {
  const uint64_t first = next_;
  for (uint32_t k = 0; k < frames; k++) SignalFrame(format_, SignalPattern::FrameCode, next_++, out + k * format_.FrameBytes());
  return first;
}

bool SignalChecker::IsSilence(const uint8_t *frame) const {
  for (uint32_t i = 0; i < format_.FrameBytes(); i++)
    if (frame[i]) return false;
  return true;
}

uint64_t SignalChecker::Decode(const uint8_t *frame, uint64_t hint) const {
  uint64_t residue, period;
  if (pattern_ == SignalPattern::FrameCode) {
    const uint32_t code = LoadCode(format_, frame);
    if (!code) return 0;
    period = (uint64_t(1) << CodeBits(format_)) - 1;
    // Undoes Code for channel 0: subtract 1, then multiply by the inverse of the frame step.
    residue = (code - 1) % period * Inverse(kFrameStep, period) % period;  // n mod period
  } else {
    const uint32_t bits = SignificantBits(format_);
    uint32_t raw = Load(frame, format_.bytesPerSample);
    if (!format_.isFloat) raw >>= 8 * format_.bytesPerSample - bits;
    if (raw % format_.channels) return 0;
    // n * channels mod 2^bits = raw: n = raw / channels mod 2^bits / channels
    // (for channel counts that divide 2^bits; others repeat less often).
    period = (bits >= 32 ? (uint64_t(1) << 32) : (uint64_t(1) << bits)) / format_.channels;
    residue = (raw / format_.channels) % period;
  }
  // The candidate nearest the hint, at least 1.
  uint64_t n = residue ? residue : period;
  // With period 65535, residue 100 and hint 131000, n first becomes 65635, then 131170, which is
  // only 170 away.
  if (hint > n) {
    n += (hint - n) / period * period;
    if (hint - n > n + period - hint) n += period;
  }
  return n;
}

// Counts each bad frame, but a break only on the step from matching to not matching.
void SignalChecker::Break(const std::string &what) {
  bad_++;
  if (!inStep_) return;
  inStep_ = false;
  if (breaks_++ == 0) firstBreak_ = what;
}

void SignalChecker::Feed(const uint8_t *data, uint32_t frames, uint64_t writtenSoFar) {
  const uint32_t fb = format_.FrameBytes();
  scratch_.resize(fb);
  for (uint32_t k = 0; k < frames; k++, read_++) {
    const uint8_t *frame = data + size_t(k) * fb;
    if (!locked_) {
      if (IsSilence(frame)) {
        leading_++;
        continue;
      }
      uint64_t n = Decode(frame, writtenSoFar ? writtenSoFar : 1);
      // The nearest candidate can lie beyond what was written, and a frame cannot come back before
      // it was written, so whole periods come off.
      if (pattern_ == SignalPattern::FrameCode && writtenSoFar) {
        const uint64_t period = (uint64_t(1) << CodeBits(format_)) - 1;
        while (n > writtenSoFar && n > period) n -= period;
      }
      if (n) SignalFrame(format_, pattern_, n, scratch_.data());
      if (!n || std::memcmp(scratch_.data(), frame, fb) != 0) {
        Break("frame " + std::to_string(read_) + " read back is neither silence nor a frame of the signal");
        leading_++;
        continue;
      }
      locked_ = true;
      inStep_ = true;
      expect_ = n;
      // read_ counts from 0 and n from 1: frame 1 found at position 300 is a trip of 300. The
      // frame then falls through and is matched below.
      minTrip_ = maxTrip_ = int64_t(read_) - int64_t(n - 1);
    }
    SignalFrame(format_, pattern_, expect_, scratch_.data());
    if (std::memcmp(scratch_.data(), frame, fb) == 0) {
      const int64_t trip = int64_t(read_) - int64_t(expect_ - 1);
      if (trip < minTrip_) minTrip_ = trip;
      if (trip > maxTrip_) maxTrip_ = trip;
      matched_++;
      expect_++;
      inStep_ = true;
      continue;
    }
    // Out of step: where does the stream stand now?
    const uint64_t n = IsSilence(frame) ? 0 : Decode(frame, expect_);
    if (n) SignalFrame(format_, pattern_, n, scratch_.data());
    if (n && std::memcmp(scratch_.data(), frame, fb) == 0) {
      Break("frame " + std::to_string(read_) + " read back is frame " + std::to_string(n) + " of the signal, " +
            "frame " + std::to_string(expect_) + " was due");
      expect_ = n + 1;
      matched_++;
      inStep_ = true;  // found again
    } else {
      Break("frame " + std::to_string(read_) + " read back is " + (n ? "damaged" : "silence or damaged") +
            ", frame " + std::to_string(expect_) + " of the signal was due");
      // Assumes the bad frame took its successor's place in line, so a single damaged frame costs
      // one break and the next one matches.
      expect_++;
    }
  }
}

}  // namespace tvq7tool
