// Internal: the per-pair routine tables behind SelectConverter. One table is
// built per instruction-set level; the chooser takes the best the processor
// has. Tests and the benchmark reach the tables directly so every level is
// checked, not only the one this machine would pick.
#pragma once

#include "sample_converter.h"

struct CONVERTER_PAIR {
  PSAMPLE_CONVERT_ROUTINE Mix;
  PSAMPLE_CONVERT_ROUTINE Copy;
};

// [half][destination index][source index]; half 0 = integer device format,
// half 1 = float device format.
typedef CONVERTER_PAIR CONVERTER_TABLE[2][SAMPLE_FORMAT_COUNT][SAMPLE_FORMAT_COUNT];

struct CONVERTER_SET {
  const char *Name;
  const CONVERTER_TABLE *Table;
  const CONVERTER_PAIR *PassThrough;
};

extern const CONVERTER_SET g_ConvertersSse2;   // any x86-64 processor
extern const CONVERTER_SET g_ConvertersSse41;  // SSSE3 and SSE4.1

// The set SelectConverter uses on this processor.
const CONVERTER_SET *BestConverterSet();

// SelectConverter with a given set.
NTSTATUS SelectConverterFromSet(const CONVERTER_SET *Set, PSAMPLE_CONVERTER Converter, ULONG DeviceFormatTag,
                                ULONG SourceFormatTag, ULONG SourceBitsPerSample, ULONG SourceChannels,
                                ULONG DestinationFormatTag, ULONG DestinationBitsPerSample,
                                ULONG DestinationChannels, ULONG Mode);
