// Samples per (micro)frame for the render rates: the sequence that, repeated,
// plays exactly the rate.
#pragma once

#include <wdm.h>

typedef struct _RATE_PATTERN {
  ULONG Rate;  // Hz
  ULONG FullSpeedLength;
  const USHORT *FullSpeedPattern;  // samples per 1 ms frame
  ULONG HighSpeedLength;
  const USHORT *HighSpeedPattern;  // samples per 125 us microframe
} RATE_PATTERN, *PRATE_PATTERN;

// Entries, highest rate first.
#define RATE_PATTERN_COUNT 15
extern const RATE_PATTERN g_RatePatterns[RATE_PATTERN_COUNT];

// The entry of a rate, or NULL when render cannot run at it.
const RATE_PATTERN *FindRatePattern(ULONG Rate);
