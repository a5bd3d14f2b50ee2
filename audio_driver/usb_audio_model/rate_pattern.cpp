/*
 * Builds, at compile time, the table of samples to play in each 1 ms frame and 125 us microframe,
 * and looks rates up in it. A pattern's length comes from the greatest common divisor, its entries
 * from differences of rounded-up running totals, and the table points into those static arrays.
 */
#include "rate_pattern.h"

namespace {

constexpr ULONG Gcd(ULONG a, ULONG b) { return b ? Gcd(b, a % b) : a; }

// Pattern length: the fewest (micro)frames that hold a whole number of samples.
constexpr ULONG PatternLength(ULONG Rate, ULONG FramesPerSecond) {
  // 44100 Hz at 1000 frames: the divisor is 100, so 10 frames hold exactly 441 samples. At 8000
  // microframes it takes 80.
  return FramesPerSecond / Gcd(Rate, FramesPerSecond);
}

constexpr ULONG CeilDiv(ULONGLONG a, ULONG b) { return (ULONG)((a + b - 1) / b); }

template <ULONG Rate, ULONG FramesPerSecond>
struct Pattern {
  static constexpr ULONG Length = PatternLength(Rate, FramesPerSecond);
  USHORT Samples[Length];
  constexpr Pattern() : Samples() {
    // Entry k = ceil((k + 1) r) - ceil(k r), r = Rate / FramesPerSecond.
    for (ULONG k = 0; k < Length; ++k) {
      // The differences telescope, so the entries add up to the exact total. For 44100 Hz full
      // speed they are 45, then nine times 44: 441.
      Samples[k] = (USHORT)(CeilDiv((ULONGLONG)(k + 1) * Rate, FramesPerSecond) -
                            CeilDiv((ULONGLONG)k * Rate, FramesPerSecond));
    }
  }
};

template <ULONG Rate>
struct RatePatterns {
  static constexpr Pattern<Rate, 1000> Full{};
  static constexpr Pattern<Rate, 8000> High{};
};

// The device expects this order at 705600 Hz full speed rather than the rule's.
constexpr USHORT k705600FullSpeed[5] = {706, 705, 706, 705, 706};

#define RATE_ENTRY(rate)                                                                             \
  {                                                                                                  \
    rate, RatePatterns<rate>::Full.Length, RatePatterns<rate>::Full.Samples,                         \
        RatePatterns<rate>::High.Length, RatePatterns<rate>::High.Samples                            \
  }

}  // namespace

// The rule would give 706, 706, 705, 706, 705 for the 705600 row, so that row is written out. Both
// orders total 3528 samples in 5 frames.
const RATE_PATTERN g_RatePatterns[RATE_PATTERN_COUNT] = {
    RATE_ENTRY(768000),
    {705600, 5, k705600FullSpeed, RatePatterns<705600>::High.Length, RatePatterns<705600>::High.Samples},
    RATE_ENTRY(384000),
    RATE_ENTRY(352800),
    RATE_ENTRY(192000),
    RATE_ENTRY(176400),
    RATE_ENTRY(96000),
    RATE_ENTRY(88200),
    RATE_ENTRY(48000),
    RATE_ENTRY(44100),
    RATE_ENTRY(32000),
    RATE_ENTRY(22050),
    RATE_ENTRY(16000),
    RATE_ENTRY(11025),
    RATE_ENTRY(8000),
};

const RATE_PATTERN *FindRatePattern(ULONG Rate) {
  for (ULONG i = 0; i < RATE_PATTERN_COUNT; ++i) {
    if (g_RatePatterns[i].Rate == Rate) return &g_RatePatterns[i];
  }
  return NULL;
}
