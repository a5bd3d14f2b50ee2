// The chooser: picks the routine pair for a stream once, so the per-packet
// loops never test a format.
#include "sample_converter.h"

#include "converter_tables.h"

#include <cpuid.h>

namespace {

// Table index of a (tag, bits) pair, or -1.
int FormatIndex(ULONG FormatTag, ULONG BitsPerSample) {
  // Both tag and width must match, because width alone is ambiguous: 32 bits is index 2 with the
  // PCM tag but index 3 with the float tag.
  if (FormatTag == SAMPLE_TAG_PCM) {
    switch (BitsPerSample) {
      case 16: return SAMPLE_FORMAT_PCM16;
      case 24: return SAMPLE_FORMAT_PCM24;
      case 32: return SAMPLE_FORMAT_PCM32;
    }
  } else if (FormatTag == SAMPLE_TAG_IEEE_FLOAT && BitsPerSample == 32) {
    return SAMPLE_FORMAT_FLOAT32;
  }
  return -1;
}

}  // namespace

// Only XMM registers are used at either level, so nothing beyond the state
// the system already keeps for kernel code is touched.
const CONVERTER_SET *BestConverterSet() {
  unsigned int eax, ebx, ecx, edx;
  // __get_cpuid returns 0 when the leaf is unavailable, so ecx is read only after it has been
  // filled. Both bits are required because the faster set uses SSSE3 byte shuffles as well as
  // SSE4.1.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) && (ecx & bit_SSE4_1))
    return &g_ConvertersSse41;
  return &g_ConvertersSse2;
}

BOOLEAN IsSampleFormatSupported(ULONG FormatTag, ULONG BitsPerSample) {
  return FormatIndex(FormatTag, BitsPerSample) >= 0 ? TRUE : FALSE;
}

NTSTATUS SelectConverterFromSet(const CONVERTER_SET *Set, PSAMPLE_CONVERTER Converter, ULONG DeviceFormatTag,
                                ULONG SourceFormatTag, ULONG SourceBitsPerSample, ULONG SourceChannels,
                                ULONG DestinationFormatTag, ULONG DestinationBitsPerSample,
                                ULONG DestinationChannels, ULONG Mode) {
  const CONVERTER_PAIR *pair;
  // Pass-through skips the format table: one routine pair serves it, so each tag must be PCM and
  // both widths must be 32.
  if (Mode == SAMPLE_CONVERTER_MODE_PASSTHROUGH) {
    if (DeviceFormatTag != SAMPLE_TAG_PCM || SourceFormatTag != SAMPLE_TAG_PCM ||
        DestinationFormatTag != SAMPLE_TAG_PCM || SourceBitsPerSample != 32 || DestinationBitsPerSample != 32)
      return STATUS_NOT_SUPPORTED;
    pair = Set->PassThrough;
  } else if (Mode == SAMPLE_CONVERTER_MODE_NORMAL) {
    // The device tag alone picks the arithmetic. The stream's own tags do not matter here, so
    // float samples may still run through the integer half.
    int half;
    if (DeviceFormatTag == SAMPLE_TAG_PCM)
      half = 0;
    else if (DeviceFormatTag == SAMPLE_TAG_IEEE_FLOAT)
      half = 1;
    else
      return STATUS_NOT_SUPPORTED;
    const int source = FormatIndex(SourceFormatTag, SourceBitsPerSample);
    const int destination = FormatIndex(DestinationFormatTag, DestinationBitsPerSample);
    // This test must precede the table lookup, since an index of -1 would read outside the table.
    if (source < 0 || destination < 0) return STATUS_NOT_SUPPORTED;
    // The destination index comes before the source index. For example, a PCM device with a 24-bit
    // source and a float destination uses entry [0][3][1].
    pair = &(*Set->Table)[half][destination][source];
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  // Nothing is stored until every refusal has been passed, which is what keeps the caller's record
  // intact on STATUS_NOT_SUPPORTED.
  Converter->MixRoutine = pair->Mix;
  Converter->CopyRoutine = pair->Copy;
  Converter->DestinationChannels = DestinationChannels;
  Converter->SourceChannels = SourceChannels;
  return STATUS_SUCCESS;
}

NTSTATUS SelectConverter(PSAMPLE_CONVERTER Converter, ULONG DeviceFormatTag, ULONG SourceFormatTag,
                         ULONG SourceBitsPerSample, ULONG SourceChannels, ULONG DestinationFormatTag,
                         ULONG DestinationBitsPerSample, ULONG DestinationChannels, ULONG Mode) {
  return SelectConverterFromSet(BestConverterSet(), Converter, DeviceFormatTag, SourceFormatTag,
                                SourceBitsPerSample, SourceChannels, DestinationFormatTag,
                                DestinationBitsPerSample, DestinationChannels, Mode);
}

VOID ResetConverter(PSAMPLE_CONVERTER Converter) {
  Converter->MixRoutine = nullptr;
  Converter->CopyRoutine = nullptr;
  Converter->DestinationChannels = 0;
  Converter->SourceChannels = 0;
}

VOID RunMixConverter(const SAMPLE_CONVERTER *Converter, PVOID Destination, const VOID *Source,
                     ULONG FrameCount) {
  // The routine is null after ResetConverter, and the call then leaves the destination unwritten.
  // A record that was neither selected nor reset holds indeterminate pointers and must not be run.
  if (Converter->MixRoutine)
    Converter->MixRoutine(Destination, Converter->DestinationChannels, Source, Converter->SourceChannels,
                          FrameCount);
}

VOID RunCopyConverter(const SAMPLE_CONVERTER *Converter, PVOID Destination, const VOID *Source,
                      ULONG FrameCount) {
  if (Converter->CopyRoutine)
    Converter->CopyRoutine(Destination, Converter->DestinationChannels, Source, Converter->SourceChannels,
                           FrameCount);
}
