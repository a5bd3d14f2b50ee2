// Sample converters between client formats and device packet formats.
//
// Render mixes the client's samples into a packet buffer that starts as
// silence (so several sources can be summed); capture copies packet samples
// into the client's buffer. The pair is chosen once per stream; each routine
// is a loop specialised for its pair, safe at DISPATCH_LEVEL (no allocation,
// no lock, only the two buffers are touched).
#pragma once

#include <wdm.h>

// Sample format indices of the converter table.
#define SAMPLE_FORMAT_PCM16 0   // 16-bit signed
#define SAMPLE_FORMAT_PCM24 1   // 24-bit signed, packed little-endian in 3 bytes
#define SAMPLE_FORMAT_PCM32 2   // 32-bit signed
#define SAMPLE_FORMAT_FLOAT32 3 // IEEE float, 32-bit
#define SAMPLE_FORMAT_COUNT 4

// Format tags as in WAVEFORMATEX.wFormatTag.
#define SAMPLE_TAG_PCM 1
#define SAMPLE_TAG_IEEE_FLOAT 3

// Converter modes.
#define SAMPLE_CONVERTER_MODE_NORMAL 0
#define SAMPLE_CONVERTER_MODE_PASSTHROUGH 1  // 32-bit words copied unchanged (native DSD)

// (destination, destination channels, source, source channels, frames).
// Channels 0 .. min(dst, src) - 1 of each frame are processed; further
// destination channels are left as they are, further source channels skipped.
typedef VOID SAMPLE_CONVERT_ROUTINE(PVOID Destination, ULONG DestinationChannels, const VOID *Source,
                                    ULONG SourceChannels, ULONG FrameCount);
typedef SAMPLE_CONVERT_ROUTINE *PSAMPLE_CONVERT_ROUTINE;

typedef struct _SAMPLE_CONVERTER {
  PSAMPLE_CONVERT_ROUTINE MixRoutine;   // adds into the destination, saturating
  PSAMPLE_CONVERT_ROUTINE CopyRoutine;  // overwrites the destination
  ULONG DestinationChannels;
  ULONG SourceChannels;
} SAMPLE_CONVERTER, *PSAMPLE_CONVERTER;

// TRUE for (1, 16|24|32) and (3, 32).
BOOLEAN IsSampleFormatSupported(ULONG FormatTag, ULONG BitsPerSample);

// Picks the pair for a stream. DeviceFormatTag selects the integer (1) or
// float (3) arithmetic. STATUS_NOT_SUPPORTED leaves the record as it was.
NTSTATUS SelectConverter(PSAMPLE_CONVERTER Converter, ULONG DeviceFormatTag, ULONG SourceFormatTag,
                         ULONG SourceBitsPerSample, ULONG SourceChannels, ULONG DestinationFormatTag,
                         ULONG DestinationBitsPerSample, ULONG DestinationChannels, ULONG Mode);

// Clears the record; running a cleared record does nothing.
VOID ResetConverter(PSAMPLE_CONVERTER Converter);

VOID RunMixConverter(const SAMPLE_CONVERTER *Converter, PVOID Destination, const VOID *Source,
                     ULONG FrameCount);
VOID RunCopyConverter(const SAMPLE_CONVERTER *Converter, PVOID Destination, const VOID *Source,
                      ULONG FrameCount);
