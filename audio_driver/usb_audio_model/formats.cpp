// Streaming formats: published data ranges, format questions, and switching a
// stream to a format with its packet geometry.
#include "usbaudio.h"

#include "tvq7_guid.h"
#include "tvq7_trace.h"

// Older kernel-streaming headers lack the signal-processing mode attribute.
#ifndef STATIC_KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE
#define STATIC_KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE \
  0xe1f89eb5, 0x5f46, 0x419b, 0x96, 0x7b, 0xff, 0x67, 0x70, 0xb9, 0x84, 0x01
#endif

namespace {

const GUID kTypeAudio = TVQ7_GUID(STATIC_KSDATAFORMAT_TYPE_AUDIO);
const GUID kSubtypePcm = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_PCM);
const GUID kSubtypeAlaw = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_ALAW);
const GUID kSubtypeMulaw = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_MULAW);
const GUID kSpecifierWaveFormatEx = TVQ7_GUID(STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);

// The attribute list that closes a published list of ranges.
KSATTRIBUTE g_SignalProcessingModeAttribute = {sizeof(KSATTRIBUTE), 0,
                                               TVQ7_GUID(STATIC_KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)};
PKSATTRIBUTE g_RangeAttributes[] = {&g_SignalProcessingModeAttribute};
// SelectFormat never sees this list; it travels as an extra entry at the end of a stream's
// DataRanges, after the last real range. IntersectDataRange recognises it by this address, so
// there must be one shared instance, and its count of 1 must match the array above.
KSATTRIBUTE_LIST g_RangeAttributeList = {1, g_RangeAttributes};

// Each alternate pays for one pointer and one range, 8 + 88 = 96 bytes with 64-bit pointers.
// BuildDataRanges puts all pointers first and all ranges behind them in a single block.
const ULONG kRangeSlotBytes = sizeof(PKSDATARANGE) + sizeof(KSDATARANGE_AUDIO);
static_assert(kRangeSlotBytes == 96, "one pointer and one range per alternate");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "audio data range");

// Format fields (descriptor lengths were checked when the alternate table was built).
namespace uac2 {
// In class 2 the format type, the format bitmap and the channel count come from the general
// descriptor; in class 1 all but the format tag come from the format descriptor. The two
// namespaces keep these offsets apart, so pick the accessor by m_IsUAC2 and pass it the right
// descriptor.
UCHAR FormatType(const UCHAR *General) { return General[5]; }
ULONG Formats(const UCHAR *General) { return DescriptorDword(General, 6); }
UCHAR Channels(const UCHAR *General) { return General[10]; }
UCHAR SubslotSize(const UCHAR *Format) { return Format[4]; }
UCHAR BitResolution(const UCHAR *Format) { return Format[5]; }
}  // namespace uac2

namespace uac1 {
USHORT FormatTag(const UCHAR *General) { return DescriptorWord(General, 5); }
UCHAR FormatType(const UCHAR *Format) { return Format[3]; }
UCHAR Channels(const UCHAR *Format) { return Format[4]; }
UCHAR SubframeSize(const UCHAR *Format) { return Format[5]; }
UCHAR BitResolution(const UCHAR *Format) { return Format[6]; }
UCHAR RateCount(const UCHAR *Format) { return Format[7]; }
// Rates are three-byte little-endian values from offset 8 on, so index 1 starts at offset 11. The
// bytes 44 AC 00 read as 0xAC44, which is 44100 Hz.
ULONG Rate(const UCHAR *Format, ULONG Index) { return DescriptorTriple(Format, 8 + 3 * Index); }

// Lowest and highest rate a type I descriptor offers.
VOID RateBounds(const UCHAR *Format, PULONG Low, PULONG High) {
  ULONG count = RateCount(Format);
  // A rate count of 0 marks a continuous range: the descriptor then holds two entries, the lower
  // limit followed by the upper one.
  if (count == 0) {
    *Low = Rate(Format, 0);
    *High = Rate(Format, 1);
    return;
  }
  *Low = *High = Rate(Format, 0);
  // Discrete rates need not be sorted, so each entry is compared with both bounds.
  for (ULONG i = 1; i < count; ++i) {
    ULONG r = Rate(Format, i);
    if (r < *Low) *Low = r;
    if (r > *High) *High = r;
  }
}

// With a continuous range any value between the limits counts, both ends included. With a list the
// value must be an exact entry: 44100 is refused by a list of 32000 and 48000, though it lies
// between the bounds that RateBounds reports.
BOOLEAN OffersRate(const UCHAR *Format, ULONG Value) {
  ULONG count = RateCount(Format);
  if (count == 0) return Rate(Format, 0) <= Value && Value <= Rate(Format, 1);
  for (ULONG i = 0; i < count; ++i) {
    if (Rate(Format, i) == Value) return TRUE;
  }
  return FALSE;
}
}  // namespace uac1

// Sub-format of a class 2 bmFormats or class 1 wFormatTag; FALSE when none applies.
BOOLEAN SubFormatOf(BOOLEAN Uac2, ULONG Formats, GUID *SubFormat, BOOLEAN *IsFloat) {
  *IsFloat = FALSE;
  ULONG kind;  // 1 PCM, 3 float, 4 A-law, 5 mu-law
  if (Uac2) {
    // bmFormats is a bitmap and may name several formats at once; the lowest group of set bits
    // wins. For example 0x05 (PCM and float) yields kind 1, PCM.
    kind = (Formats & 3) ? 1 : (Formats & 4) ? 3 : (Formats & 8) ? 4 : (Formats & 0x10) ? 5 : 0;
  } else {
    // wFormatTag is a number, not a bitmap. Tags 1 and 2 (PCM and 8-bit PCM) both become kind 1,
    // and 3 to 5 already equal their kind.
    kind = (Formats == 1 || Formats == 2) ? 1 : (Formats >= 3 && Formats <= 5) ? Formats : 0;
  }
  switch (kind) {
    case 1:
      *SubFormat = kSubtypePcm;
      return TRUE;
    // Float shares the PCM sub-format. The flag is what lets BuildDataRanges tell the two apart
    // and publish float alternates with 24 bits.
    case 3:
      *SubFormat = kSubtypePcm;
      *IsFloat = TRUE;
      return TRUE;
    case 4:
      *SubFormat = kSubtypeAlaw;
      return TRUE;
    case 5:
      *SubFormat = kSubtypeMulaw;
      return TRUE;
    default:
      return FALSE;
  }
}

// Turns the exponent in bInterval into a count of bus intervals, 2^(bInterval - 1): 1 gives 1, 4
// gives 8. Values above 16 are held at 16, which gives 32768 and keeps the shift in range; a
// missing endpoint or a zero interval counts as 1.
ULONG IntervalUnits(const USB_ENDPOINT_DESCRIPTOR *Endpoint) {
  ULONG interval = Endpoint ? Endpoint->bInterval : 1;
  if (interval < 2) return 1;
  if (interval > 16) interval = 16;
  return 1u << (interval - 1);
}

}  // namespace

// NULL stands for a missing stream, an alternate beyond the table, or an alternate without this
// descriptor. The loops below rely on that and skip an alternate when a descriptor they need is
// NULL.
PUCHAR CUSBAudioCL::GetGeneral(PSTREAMING_INTERFACE Stream, ULONG Alternate) const {
  return Stream && Alternate < Stream->AltSettingCount ? Stream->AltSettings[Alternate].General : NULL;
}

PUCHAR CUSBAudioCL::GetFormat(PSTREAMING_INTERFACE Stream, ULONG Alternate) const {
  return Stream && Alternate < Stream->AltSettingCount ? Stream->AltSettings[Alternate].Format : NULL;
}

// ---------------------------------------------------------------------------
// Data ranges
// ---------------------------------------------------------------------------
VOID CUSBAudioCL::FreeDataRanges(PSTREAMING_INTERFACE Stream) {
  if (!Stream) return;
  if (Stream->DataRanges) ExFreePoolWithTag(Stream->DataRanges, USBAUDIO_POOL_TAG);
  Stream->DataRanges = NULL;
  Stream->DataRangeCount = 0;
}

// Rebuilds the published ranges from the alternate table, at most one per alternate. The old block
// is freed first, so pointers taken from an earlier DataRanges are invalid after this call, even
// when the allocation fails.
NTSTATUS CUSBAudioCL::BuildDataRanges(PSTREAMING_INTERFACE Stream) {
  if (!Stream) return STATUS_INVALID_PARAMETER;
  FreeDataRanges(Stream);
  ULONG slots = Stream->AltSettingCount;
  ULONG bytes = slots * kRangeSlotBytes;
  PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(PoolType(), bytes, USBAUDIO_POOL_TAG));
  if (!block) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no memory for %u data ranges", slots);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroing also clears the padding at the end of each range, which the byte-wise duplicate check
  // further down compares along with the fields.
  RtlZeroMemory(block, bytes);
  PKSDATARANGE *pointers = reinterpret_cast<PKSDATARANGE *>(block);
  // The ranges begin right behind the full pointer array. With 4 alternates the block has 384
  // bytes: pointers in the first 32, ranges from offset 32 on.
  PKSDATARANGE_AUDIO ranges = reinterpret_cast<PKSDATARANGE_AUDIO>(block + slots * sizeof(PKSDATARANGE));
  Stream->DataRanges = pointers;
  Stream->DataRangeCount = 0;
  ULONG published = 0;

  // Alternate 0 is left out, so at most slots - 1 ranges are published. The pointer slot that
  // stays free is the one the attribute list takes after the loop.
  for (ULONG i = 1; i < slots; ++i) {
    PUCHAR general = GetGeneral(Stream, i);
    PUCHAR format = GetFormat(Stream, i);
    if (!general || !format) continue;
    KSDATARANGE_AUDIO range;
    RtlZeroMemory(&range, sizeof(range));
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = kTypeAudio;
    range.DataRange.Specifier = kSpecifierWaveFormatEx;
    ULONG formats;
    if (m_IsUAC2) {
      if (uac2::FormatType(general) != 1) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_MODEL, "alternate %u: format type %u not published", i,
                    uac2::FormatType(general));
        continue;
      }
      formats = uac2::Formats(general);
      range.MaximumChannels = uac2::Channels(general);
      // Publishes the valid bits of a sample, whereas GetFormatLimits and GetBestFormat report
      // container sizes. A 24-bit sample in a 4-byte subslot is 24 here and 32 there.
      range.MinimumBitsPerSample = range.MaximumBitsPerSample = uac2::BitResolution(format);
      // Class 2 format descriptors carry no rates, so they come from the stream's clock. Without a
      // clock both limits stay 0, and a fixed sample rate then drops the alternate below.
      CUSBAudioClockEntity *clock = GetStreamClock(Stream);
      if (clock) {
        clock->GetSampleRateRange(&range.MinimumSampleFrequency, &range.MaximumSampleFrequency, 0, 0xFFFFFFFF);
      }
    } else {
      if (uac1::FormatType(format) != 1) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_MODEL, "alternate %u: format type %u not published", i,
                    uac1::FormatType(format));
        continue;
      }
      formats = uac1::FormatTag(general);
      range.MaximumChannels = uac1::Channels(format);
      range.MinimumBitsPerSample = range.MaximumBitsPerSample = uac1::BitResolution(format);
      uac1::RateBounds(format, &range.MinimumSampleFrequency, &range.MaximumSampleFrequency);
      // Windows wave formats hold 8-bit PCM as unsigned samples, while tag 1 in a one-byte
      // subframe means signed ones. Such an alternate is not published; tag 2 is the unsigned kind
      // and passes.
      if (uac1::SubframeSize(format) == 1 && formats == 1) continue;  // 8-bit PCM in a signed container
    }
    BOOLEAN isFloat;
    if (SubFormatOf(m_IsUAC2, formats, &range.DataRange.SubFormat, &isFloat)) {
      if (isFloat) range.MinimumBitsPerSample = range.MaximumBitsPerSample = 24;
    } else {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MODEL, "alternate %u: formats 0x%x have no sub-format", i, formats);
    }
    // With a fixed rate, alternates whose range does not contain it are dropped and the rest
    // shrink to that single rate.
    if (m_IsUAC2 && m_FixedSampleRate) {
      if (m_FixedSampleRate < range.MinimumSampleFrequency || m_FixedSampleRate > range.MaximumSampleFrequency) {
        continue;
      }
      range.MinimumSampleFrequency = range.MaximumSampleFrequency = m_FixedSampleRate;
      // Alternates that differed only in their rates become identical once the rate is fixed, so a
      // range equal to one already published is skipped. The comparison covers the whole
      // structure, which is why the local range is zeroed before it is filled.
      BOOLEAN duplicate = FALSE;
      for (ULONG k = 0; k < published && !duplicate; ++k) {
        duplicate = RtlCompareMemory(&ranges[k], &range, sizeof(range)) == sizeof(range);
      }
      if (duplicate) continue;
    }
    // Ranges are stored by publish order, not by alternate number. After a skipped alternate the
    // two differ, so an index into DataRanges must not be used as an alternate setting.
    ranges[published] = range;
    pointers[published] = &ranges[published].DataRange;
    ++published;
  }

  // KSDATARANGE_ATTRIBUTES on a range tells kernel streaming that the next pointer leads to an
  // attribute list and not to a range. The flag and the extra entry therefore go together, and
  // DataRangeCount includes the list: 3 ranges give a count of 4.
  if (published && RtlIsNtDdiVersionAvailable(0x06030000)) {
    ranges[published - 1].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    pointers[published] = reinterpret_cast<PKSDATARANGE>(&g_RangeAttributeList);
    ++published;
  }
  Stream->DataRangeCount = published;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Format questions
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::GetFormatLimits(ULONG Direction, PULONG MaximumChannels, PULONG MinimumBits, PULONG MaximumBits,
                                      PULONG MinimumRate, PULONG MaximumRate) {
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  if (!stream || !MaximumChannels || !MinimumBits || !MaximumBits || !MinimumRate || !MaximumRate) {
    return STATUS_INVALID_PARAMETER;
  }
  *MaximumChannels = *MinimumBits = *MaximumBits = *MinimumRate = *MaximumRate = 0;
  if (m_IsUAC2) {
    CUSBAudioClockEntity *clock = GetStreamClock(stream);
    if (clock) clock->GetSampleRateRange(MinimumRate, MaximumRate, 0, 0xFFFFFFFF);
  }
  for (ULONG i = 0; i < stream->AltSettingCount; ++i) {
    PUCHAR general = GetGeneral(stream, i);
    PUCHAR format = GetFormat(stream, i);
    if (!general || !format) continue;
    ULONG channels, bits;
    if (m_IsUAC2) {
      if (uac2::FormatType(general) != 1) continue;
      channels = uac2::Channels(general);
      bits = uac2::SubslotSize(format) * 8u;
    } else {
      if (uac1::FormatType(format) != 1) continue;
      channels = uac1::Channels(format);
      bits = uac1::SubframeSize(format) * 8u;
      ULONG low, high;
      uac1::RateBounds(format, &low, &high);
      // A minimum of 0 means that nothing has been recorded yet, so the first alternate sets it;
      // the minimum of the bits below works the same way.
      if (*MinimumRate == 0 || low < *MinimumRate) *MinimumRate = low;
      if (high > *MaximumRate) *MaximumRate = high;
    }
    if (channels > *MaximumChannels) *MaximumChannels = channels;
    if (*MinimumBits == 0 || bits < *MinimumBits) *MinimumBits = bits;
    if (bits > *MaximumBits) *MaximumBits = bits;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetBestFormat(ULONG Direction, USHORT FormatTag, ULONG Rate, PULONG Channels, PULONG Bits) {
  if (FormatTag != 1 && FormatTag != 3) return STATUS_NOT_SUPPORTED;
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
  if (!Channels || !Bits) return STATUS_INVALID_PARAMETER;
  if (m_IsUAC2) {
    CUSBAudioClockEntity *clock = GetStreamClock(stream);
    ULONG low = 0, high = 0;
    // This tests the rate against the outer limits of the clock and not against single rates.
    // MatchAlternateSetting later asks the clock about the exact rate, so a rate accepted here can
    // still be refused there.
    if (!clock || !NT_SUCCESS(clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF)) || Rate < low || Rate > high) {
      return STATUS_NO_MATCH;
    }
  }
  BOOLEAN found = FALSE;
  ULONG bestSize = 0, bestChannels = 0;
  for (ULONG i = 0; i < stream->AltSettingCount; ++i) {
    PUCHAR general = GetGeneral(stream, i);
    PUCHAR format = GetFormat(stream, i);
    if (!general || !format) continue;
    ULONG size, channels;
    if (m_IsUAC2) {
      if (uac2::FormatType(general) != 1) continue;
      ULONG formats = uac2::Formats(general);
      if (!(FormatTag == 1 ? (formats & 3) : (formats & 4))) continue;
      size = uac2::SubslotSize(format);
      channels = uac2::Channels(general);
    } else {
      if (uac1::FormatType(format) != 1) continue;
      USHORT tag = uac1::FormatTag(general);
      if (!(FormatTag == 1 ? (tag == 1 || tag == 2) : tag == 3)) continue;
      if (!uac1::OffersRate(format, Rate)) continue;
      size = uac1::SubframeSize(format);
      channels = uac1::Channels(format);
    }
    // Only a strictly larger container replaces the choice, so among equals the first alternate
    // wins, whatever its channel count. With 2 channels of 2 bytes, 2 of 3 and 8 of 3, the result
    // is 2 channels and 24 bits.
    if (!found || size > bestSize) {
      found = TRUE;
      bestSize = size;
      bestChannels = channels;
    }
  }
  if (!found) return STATUS_NO_MATCH;
  *Channels = bestChannels;
  *Bits = bestSize * 8;
  return STATUS_SUCCESS;
}

// Checks a request against the published ranges and narrows its rate limits to what the device
// offers. The rate parameters are read and written; channels and bits are read only. The first
// range that fits decides, so BuildDataRanges must have run before.
NTSTATUS CUSBAudioCL::IntersectDataRange(ULONG Direction, PULONG Channels, PULONG MaximumBits, PULONG MinimumBits,
                                         PULONG MinimumRate, PULONG MaximumRate) {
  if (!Channels || !MaximumBits || !MinimumBits || !MinimumRate || !MaximumRate) return STATUS_INVALID_PARAMETER;
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  if (!stream || !stream->DataRanges) return STATUS_NO_MATCH;
  for (ULONG i = 0; i < stream->DataRangeCount; ++i) {
    PKSDATARANGE entry = stream->DataRanges[i];
    // The attribute list shares the pointer array with the ranges but has another layout, so it
    // must be passed over before the cast.
    if (entry == reinterpret_cast<PKSDATARANGE>(&g_RangeAttributeList)) continue;
    PKSDATARANGE_AUDIO range = reinterpret_cast<PKSDATARANGE_AUDIO>(entry);
    // The channel count must equal that of the range, except that a stereo request also accepts a
    // range with more than two channels.
    BOOLEAN channelsFit =
        *Channels == range->MaximumChannels || (*Channels == 2 && range->MaximumChannels > 2);
    // For bits an overlap of the two intervals is enough, while the requested rates must lie
    // completely inside the range.
    BOOLEAN bitsFit = range->MaximumBitsPerSample >= *MinimumBits && *MaximumBits >= range->MinimumBitsPerSample;
    BOOLEAN ratesFit =
        *MinimumRate >= range->MinimumSampleFrequency && *MaximumRate <= range->MaximumSampleFrequency;
    if (!channelsFit || !bitsFit || !ratesFit) continue;

    if (m_IsUAC2) {
      CUSBAudioClockEntity *clock = GetStreamClock(stream);
      ULONG low = 0, high = 0;
      // The clock looks for its rates within the requested limits. When it fails or reports 0, the
      // request is left as it was and still counts as a match.
      if (clock && NT_SUCCESS(clock->GetSampleRateRange(&low, &high, *MinimumRate, *MaximumRate)) && low && high) {
        *MinimumRate = low;
        *MaximumRate = high;
      }
      return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG requestedMin = *MinimumRate, requestedMax = *MaximumRate;
    ULONG newMin = requestedMin, newMax = requestedMax;
    BOOLEAN haveMin = FALSE, haveMax = FALSE;
    // Class 1 rates belong to the alternates, so all of them are searched for the lowest rate not
    // below the request's minimum and the highest not above its maximum. A request of 40000 to
    // 48000 against the list 32000, 44100, 48000 becomes 44100 to 48000.
    for (ULONG a = 1; a < stream->AltSettingCount; ++a) {
      PUCHAR format = GetFormat(stream, a);
      if (!format || uac1::FormatType(format) != 1) {
        status = STATUS_INVALID_PARAMETER;
        continue;
      }
      ULONG count = uac1::RateCount(format);
      // A continuous range has two entries, of which the first can only serve as minimum and the
      // second only as maximum. If the range is 8000 to 48000 and the request is exactly 44100,
      // neither entry qualifies and the request stays unchanged.
      ULONG candidates = count ? count : 2;
      for (ULONG k = 0; k < candidates; ++k) {
        ULONG rate = uac1::Rate(format, k);
        BOOLEAN lowCandidate = count ? TRUE : k == 0;
        BOOLEAN highCandidate = count ? TRUE : k == 1;
        if (lowCandidate && rate >= requestedMin && (!haveMin || rate < newMin)) {
          newMin = rate;
          haveMin = TRUE;
        }
        if (highCandidate && rate <= requestedMax && (!haveMax || rate > newMax)) {
          newMax = rate;
          haveMax = TRUE;
        }
      }
    }
    *MinimumRate = newMin;
    *MaximumRate = newMax;
    return status;
  }
  return STATUS_NO_MATCH;
}

// Picks the alternate for a format: an exact match of channels and valid bits ends the search,
// otherwise the best fallback is returned. Success therefore does not mean that the request was
// met, and callers must use the returned channels and container size. For some class 1 streams the
// search itself switches the interface for a moment.
NTSTATUS CUSBAudioCL::MatchAlternateSetting(PSTREAMING_INTERFACE Stream, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                            ULONG Rate, PULONG MatchedChannels, PULONG ContainerBits,
                                            PULONG Alternate) {
  if (!MatchedChannels || !ContainerBits || !Alternate) return STATUS_INVALID_PARAMETER;
  // A zero in any of the three values asks for the idle setting, alternate 0. This comes before
  // the stream and clock checks, so idling works without either.
  if (!Channels || !Bits || !Rate) {
    *MatchedChannels = Channels;
    *ContainerBits = 0;
    *Alternate = 0;
    return STATUS_SUCCESS;
  }
  if (!Stream) return STATUS_INVALID_PARAMETER;
  if (m_IsUAC2) {
    CUSBAudioClockEntity *clock = GetStreamClock(Stream);
    NTSTATUS status = clock ? clock->IsSampleRateSupported(Rate) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "rate %u not supported by the clock: 0x%08x", Rate, status);
      return status;
    }
  }

  BOOLEAN haveFallback = FALSE;
  ULONG fallbackChannels = 0, fallbackBits = 0, fallback = 0;
  // Unlike the format questions above, this search also demands a data endpoint, because the
  // result is going to be streamed on.
  for (ULONG n = 1; n < Stream->AltSettingCount; ++n) {
    const ALT_SETTING_DESCRIPTORS &alt = Stream->AltSettings[n];
    PUCHAR general = alt.General;
    PUCHAR format = alt.Format;
    if (!alt.DataEndpoint || !general || !format) continue;
    ULONG channels, resolution, subslot;
    if (m_IsUAC2) {
      if (uac2::FormatType(general) != 1) continue;
      ULONG formats = uac2::Formats(general);
      BOOLEAN tagFits = (FormatTag == 1 && (formats & 3)) || (FormatTag == 3 && (formats & 4)) ||
                        (FormatTag == 6 && (formats & 8)) || (FormatTag == 7 && (formats & 0x10));
      resolution = uac2::BitResolution(format);
      BOOLEAN resolutionFits = resolution == 8 ? (formats & 2) != 0 : (formats & 5) != 0;
      if (!tagFits || !resolutionFits) continue;
      channels = uac2::Channels(general);
      subslot = uac2::SubslotSize(format);
    } else {
      if (uac1::FormatType(format) != 1) continue;
      USHORT tag = uac1::FormatTag(general);
      BOOLEAN tagFits = (FormatTag == 1 && (tag == 1 || tag == 2)) || (FormatTag == 3 && tag == 3) ||
                        (FormatTag == 6 && tag == 4) || (FormatTag == 7 && tag == 5);
      resolution = uac1::BitResolution(format);
      BOOLEAN resolutionFits = resolution == 8 ? tag == 2 : (tag == 1 || tag == 3);
      if (!tagFits || !resolutionFits || !uac1::OffersRate(format, Rate)) continue;
      // Bit 0 of this endpoint descriptor field says that the sampling frequency can be set.
      // Without it the host cannot choose among the listed rates, so finding the rate in the list
      // is not enough.
      BOOLEAN hasFrequencyControl = alt.EndpointGeneral && (alt.EndpointGeneral[3] & 1);
      if (uac1::RateCount(format) >= 2 && Stream->Direction == 1 && !hasFrequencyControl) {
        // The device decides which listed rate it runs at: ask it.
        UCHAR previous = Stream->CurrentAlternate;
        BOOLEAN switched = FALSE;
        NTSTATUS status = STATUS_SUCCESS;
        // The endpoint exists only while its alternate is selected, so the interface has to be
        // switched before the question can be asked. If the alternate is already current, nothing
        // is switched and nothing has to be undone.
        if (previous != n) {
          status = SelectAlternate(Stream->bInterfaceNumber, (UCHAR)n);
          switched = NT_SUCCESS(status);
        }
        UCHAR current[3] = {0, 0, 0};
        if (NT_SUCCESS(status)) {
          // Class request GET_CUR for the sampling frequency control of the endpoint. The answer
          // has three bytes, lowest first.
          status = ControlRequest(0xA2, 0x81, 0x0100, alt.DataEndpoint->bEndpointAddress, sizeof(current), current);
        }
        // The earlier alternate is selected again before the answer is judged, so that both
        // outcomes leave the loop with the same selection.
        if (switched) {
          SelectAlternate(Stream->bInterfaceNumber, previous);
          BindStreamingPipes();  // the interface information was replaced
        }
        ULONG answer = current[0] | (current[1] << 8) | (current[2] << 16);
        // A failed switch, a failed request and a different rate all just rule out this alternate;
        // the search goes on with the next one.
        if (!NT_SUCCESS(status) || answer != Rate) continue;
      }
      channels = uac1::Channels(format);
      subslot = uac1::SubframeSize(format);
    }
    if (channels == Channels && resolution == Bits) {
      *MatchedChannels = Channels;
      *ContainerBits = subslot * 8;
      *Alternate = n;
      return STATUS_SUCCESS;
    }
    // A later alternate replaces the fallback if it has no fewer channels and no smaller
    // container, so equal ones go to the later. After 2 channels of 16 bits, 2 of 24 takes over,
    // but 1 of 32 does not. The requested values play no part in this, so the fallback can also be
    // smaller than the request.
    if (!haveFallback || (channels >= fallbackChannels && subslot * 8 >= fallbackBits)) {
      haveFallback = TRUE;
      fallbackChannels = channels;
      fallbackBits = subslot * 8;
      fallback = n;
    }
  }
  if (!haveFallback) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no alternate for tag %u, %u channels, %u bits, %u Hz", FormatTag,
                Channels, Bits, Rate);
    return STATUS_NOT_SUPPORTED;
  }
  *MatchedChannels = fallbackChannels;
  *ContainerBits = fallbackBits;
  *Alternate = fallback;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Selecting a format
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::SelectFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample, ULONG Rate,
                                   BOOLEAN UseRatePattern, PULONG MatchedChannels, PULONG ContainerBits,
                                   PULONG MaximumBytesPerMs) {
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  if (!stream) return STATUS_INVALID_PARAMETER;
  BOOLEAN render = Direction == USBAUDIO_DIRECTION_RENDER;
  BOOLEAN format = Channels && BitsPerSample && Rate;

  // Feedback from the previous format would be a wrong packet size for the new rate, so it is
  // dropped before anything else changes. The lock covers the two values that are also written
  // under it elsewhere.
  if (render && stream->FeedbackPipe) {
    KIRQL irql;
    KeAcquireSpinLock(&stream->FeedbackLock, &irql);
    stream->FeedbackValue = 0;
    stream->LatestFeedbackValue = 0;
    KeReleaseSpinLock(&stream->FeedbackLock, irql);
    stream->LastRawFeedbackValue = 0;
  }
  // A new format starts its packets on whole samples.
  if (render) stream->FeedbackFraction = 0;
  // The pattern is looked up before the device is touched, so an unsupported render rate is
  // refused without any switch.
  if (UseRatePattern && render && format) {
    const RATE_PATTERN *pattern = FindRatePattern(Rate);
    if (!pattern) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "render cannot run at %u Hz", Rate);
      return STATUS_NOT_SUPPORTED;
    }
    m_RenderRatePattern = pattern;
  }

  ULONG channels = 0, containerBits = 0, alternate = 0;
  NTSTATUS status =
      MatchAlternateSetting(stream, FormatTag, Channels, BitsPerSample, Rate, &channels, &containerBits, &alternate);
  if (!NT_SUCCESS(status)) return status;

  // A class 2 rate belongs to the clock and not to the endpoint, so it can be set before the
  // alternate that will use it is selected.
  if (m_IsUAC2 && format) {
    CUSBAudioClockEntity *clock = GetStreamClock(stream);
    status = clock ? clock->SetSampleRate(Rate) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) return status;
  }
  if (alternate != stream->CurrentAlternate) {
    status = SelectAlternate(stream->bInterfaceNumber, (UCHAR)alternate);
    if (!NT_SUCCESS(status)) return status;
    stream->CurrentAlternate = (UCHAR)alternate;
  }
  // Runs even if the alternate did not change here, because the match above may have switched the
  // interface back and forth.
  status = BindStreamingPipes();
  if (!NT_SUCCESS(status)) return status;

  const ALT_SETTING_DESCRIPTORS &alt = stream->AltSettings[alternate];
  // A class 1 rate is a control of the data endpoint, so this must follow the selection of the
  // alternate. The rate goes out as three bytes, lowest first: 44100 is sent as 44 AC 00.
  if (!m_IsUAC2 && format && alt.EndpointGeneral && (alt.EndpointGeneral[3] & 1) && alt.DataEndpoint) {
    UCHAR frequency[3] = {(UCHAR)Rate, (UCHAR)(Rate >> 8), (UCHAR)(Rate >> 16)};
    status = ControlRequest(0x22, 0x01, 0x0100, alt.DataEndpoint->bEndpointAddress, sizeof(frequency), frequency);
    if (!NT_SUCCESS(status)) return status;
  }

  ULONG interval = 1;
  ULONG perMs = 0;
  if (format && alt.DataEndpoint) {
    interval = IntervalUnits(alt.DataEndpoint);
    ULONG frameBytes = channels * (containerBits / 8);
    // The product needs 64 bits: 192000 Hz with an interval of 32768 is about 6.3 billion. At high
    // speed the interval counts microframes, 8000 per second, otherwise frames, 1000 per second.
    ULONGLONG units = (ULONGLONG)Rate * interval;
    ULONG perSecond = IsHighSpeed() ? 8000 : 1000;
    // The division comes first so that a packet holds whole frames. With 44100 Hz, 4-byte frames
    // and an interval of 8 microframes, 352800 / 8000 gives 44 frames and a remainder, so nominal
    // is 176 bytes.
    ULONG nominal = (ULONG)(frameBytes * (units / perSecond));
    BOOLEAN even = units % perSecond == 0;
    stream->BytesPerFrame = frameBytes;
    stream->NominalPacketBytes = nominal;
    // An uneven rate alternates between the rounded-down size and one frame more: 176 to 180 bytes
    // at 44100 Hz. An even rate gets one frame of tolerance on both sides, so 48000 Hz with
    // nominal 192 allows 188 to 196. The size test keeps the unsigned subtraction from wrapping.
    stream->MinPacketBytes = even && nominal >= frameBytes ? nominal - frameBytes : nominal;
    stream->MaxPacketBytes = nominal + frameBytes;
    stream->EvenRate = even;
    stream->SampleRate = Rate;
    USHORT maxPacket = alt.DataEndpoint->wMaxPacketSize;
    if (IsHighSpeed()) {
      // Intervals are powers of two, so 8 / interval is exact up to 8; longer ones are counted as
      // one packet per millisecond, which is an upper bound.
      ULONG packetsPerMs = interval > 7 ? 1 : 8 / interval;
      // At high speed bits 11 and 12 of wMaxPacketSize hold the additional transactions per
      // microframe and the lower 11 bits the size. 0x1400 means 3 transactions of 1024 bytes,
      // which at 8 packets makes 24576 bytes per millisecond.
      perMs = packetsPerMs * (((maxPacket >> 11) & 3) + 1) * (maxPacket & 0x7FF);
    } else {
      perMs = maxPacket;
    }
  } else {
    // An idle stream has no packet geometry. The zero frame size is what the second
    // SelectStreamingFormat tests before it divides.
    stream->BytesPerFrame = stream->NominalPacketBytes = stream->MinPacketBytes = stream->MaxPacketBytes = 0;
    stream->EvenRate = FALSE;
    stream->SampleRate = 0;
  }
  // GetNominalFeedback reads this interval for render, so it has to be stored before the caller
  // computes the feedback start value.
  if (UseRatePattern && render) {
    m_PatternPosition = 0;
    m_PacketIntervalMicroframes = interval;
  }
  *MatchedChannels = channels;
  *ContainerBits = containerBits;
  *MaximumBytesPerMs = perMs;
  return STATUS_SUCCESS;
}

// Version for streams that follow the rate pattern. The three results are optional, and the last
// one is the largest number of bytes that a period of PeriodMs can carry.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                                            ULONG Rate, ULONG PeriodMs, PULONG MatchedChannels, PULONG ContainerBits,
                                            PULONG MaximumBytesPerPeriod) {
  ULONG channels = 0, bits = 0, perMs = 0;
  NTSTATUS status = SelectFormat(Direction, FormatTag, Channels, BitsPerSample, Rate, TRUE, &channels, &bits, &perMs);
  if (!NT_SUCCESS(status)) return status;
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  // SelectFormat has just cleared the feedback. Seeding it with the nominal value gives the render
  // stream a usable rate until the device reports its own.
  if (stream->FeedbackPipe && m_RenderStream && m_RenderStream->FeedbackPipe) {
    ULONG nominal = GetNominalFeedback(Direction);
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderStream->FeedbackLock, &irql);
    m_RenderStream->LatestFeedbackValue = nominal;
    KeReleaseSpinLock(&m_RenderStream->FeedbackLock, irql);
  }
  if (MatchedChannels) *MatchedChannels = channels;
  if (ContainerBits) *ContainerBits = bits;
  if (MaximumBytesPerPeriod) *MaximumBytesPerPeriod = PeriodMs * perMs;
  return STATUS_SUCCESS;
}

// Version without a rate pattern, which also tells how far a period may deviate from its nominal
// size, in frames: the negative slack is zero or below, the positive one zero or above.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                                            ULONG Rate, ULONG PeriodMs, PULONG MatchedChannels, PULONG ContainerBits,
                                            PULONG NominalBytesPerPeriod, PLONG NegativeSlackFrames,
                                            PLONG PositiveSlackFrames, PULONG MaximumBytesPerPeriod) {
  ULONG channels = 0, bits = 0, perMs = 0;
  NTSTATUS status = SelectFormat(Direction, FormatTag, Channels, BitsPerSample, Rate, FALSE, &channels, &bits, &perMs);
  if (!NT_SUCCESS(status)) return status;
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  // Must come after SelectFormat, which has updated CurrentAlternate. In idle the alternate may
  // have no data endpoint, and the interval is then 1.
  ULONG interval = IntervalUnits(stream->AltSettings[stream->CurrentAlternate].DataEndpoint);
  ULONG perMsPackets = IsHighSpeed() ? (interval > 7 ? 1 : 8 / interval) : 1;
  // Packets per period. For 10 ms of 44100 Hz with 4-byte frames and one packet per millisecond,
  // nominal and minimum are 1760 bytes and maximum is 1800, so the slack is 0 and +10 frames.
  ULONG scale = PeriodMs * perMsPackets;
  ULONG nominal = stream->NominalPacketBytes * scale;
  ULONG minimum = stream->MinPacketBytes * scale;
  ULONG maximum = stream->MaxPacketBytes * scale;
  ULONG frameBytes = stream->BytesPerFrame;
  // In idle the frame size is 0 and the slack cannot be computed, so callers that idle a stream
  // through this version must pass NULL for both slack pointers. The stream has already been
  // switched at this point.
  if (frameBytes == 0 && (NegativeSlackFrames || PositiveSlackFrames)) return STATUS_INVALID_PARAMETER;
  if (MatchedChannels) *MatchedChannels = channels;
  if (ContainerBits) *ContainerBits = bits;
  if (NominalBytesPerPeriod) *NominalBytesPerPeriod = nominal;
  if (NegativeSlackFrames) *NegativeSlackFrames = -(LONG)((nominal - minimum) / frameBytes);
  if (PositiveSlackFrames) *PositiveSlackFrames = (LONG)((maximum - nominal) / frameBytes);
  if (MaximumBytesPerPeriod) *MaximumBytesPerPeriod = PeriodMs * perMs;
  return STATUS_SUCCESS;
}

ULONG CUSBAudioCL::GetCurrentAlternateSetting(ULONG Direction) {
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  return stream ? stream->CurrentAlternate : 0;
}

// Expected samples per packet as a 16.16 fixed-point number, from the rate that SelectFormat
// stored; an idle stream gives 0. At full speed 48000 Hz is 48.0, or 3145728.
ULONG CUSBAudioCL::GetNominalFeedback(ULONG Direction) {
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  if (!stream) return 0;
  // From 65536 Hz on the product no longer fits in 32 bits, hence the wide type.
  ULONGLONG value = (ULONGLONG)stream->SampleRate * 65536 / 1000;
  if (IsHighSpeed()) {
    ULONG divisor = 8;
    if (Direction == USBAUDIO_DIRECTION_RENDER) {
      // At high speed the value per millisecond is divided by the packets in it. Render with an
      // interval of 4 microframes has 2 packets, so 48000 Hz gives 24.0. An interval of 0 or above
      // 8 leaves the value per millisecond.
      divisor = m_PacketIntervalMicroframes && m_PacketIntervalMicroframes <= 8 ? 8 / m_PacketIntervalMicroframes : 1;
    }
    value /= divisor;
  }
  return (ULONG)value;
}

// ---------------------------------------------------------------------------
// Streaming mode (vendor request per streaming interface)
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::SetStreamingMode(USHORT Mode) {
  for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s; s = s->Next) {
    NTSTATUS status = ControlRequest(0x41, 0x00, Mode, s->bInterfaceNumber, 0, NULL);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "streaming mode %u on interface %u: 0x%08x", Mode,
                  s->bInterfaceNumber, status);
      return status;
    }
    // Recorded only after the device has accepted it, since RestoreStreamingMode sends this value
    // again.
    s->StreamingMode = Mode;
  }
  return STATUS_SUCCESS;
}

// Reads the first interface alone, which speaks for all of them as long as SetStreamingMode has
// succeeded on each.
USHORT CUSBAudioCL::GetStreamingMode() { return m_StreamingInterfaces ? m_StreamingInterfaces->StreamingMode : 0; }

// Sends each interface its own recorded mode, so interfaces with different modes get back what
// they had. The records themselves are not changed.
NTSTATUS CUSBAudioCL::RestoreStreamingMode() {
  for (PSTREAMING_INTERFACE s = m_StreamingInterfaces; s; s = s->Next) {
    NTSTATUS status = ControlRequest(0x41, 0x00, s->StreamingMode, s->bInterfaceNumber, 0, NULL);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "streaming mode restore on interface %u: 0x%08x",
                  s->bInterfaceNumber, status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Completion check of capture transfers
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::ValidateIsoUrb(NTSTATUS Status, PURB Urb, PTRANSFER_CONTEXT Context) {
  UNREFERENCED_PARAMETER(Context);
  if (!Urb || Urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER || !NT_SUCCESS(Status) ||
      !(Urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) {
    return Status;
  }
  ULONG packets = Urb->UrbIsochronousTransfer.NumberOfPackets;
  // Counts the packet entries that the URB length really covers, at 12 bytes each, so the loop
  // cannot read past the URB if NumberOfPackets is larger. The comparison first keeps a short
  // length from wrapping in the subtraction.
  ULONG room = Urb->UrbHeader.Length >= USBCL_ISO_URB_SIZE(0) ? (Urb->UrbHeader.Length - USBCL_ISO_URB_SIZE(0)) / 12
                                                               : 0;
  if (packets > room) packets = room;
  PSTREAMING_INTERFACE capture = m_CaptureStream;
  for (ULONG k = 0; k < packets; ++k) {
    ULONG length = Urb->UrbIsochronousTransfer.IsoPacket[k].Length;
    if (!capture) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MODEL, "capture transfer without a capture stream");
      break;
    }
    // The limits are those SelectFormat stored for the current capture format: with 176 to 180
    // bytes, an empty packet or one of 184 bytes fails. One such packet is enough to fail the
    // transfer, but the loop goes on so that each gets its own trace line.
    if (length < capture->MinPacketBytes || length > capture->MaxPacketBytes) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MODEL, "capture packet %u of %u bytes outside %u..%u", k, length,
                  capture->MinPacketBytes, capture->MaxPacketBytes);
      Status = STATUS_UNEXPECTED_IO_ERROR;
    }
  }
  return Status;
}
