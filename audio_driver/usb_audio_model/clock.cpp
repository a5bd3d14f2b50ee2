// Clock entities and the sampling-rate operations built on them. Every answer
// is read from the device when asked.
#include "usbaudio.h"

#include "tvq7_trace.h"

namespace {

// Selector numbers are local to an entity type, so frequency and pin selection can both use 0x01;
// the entity ID in the request tells them apart.
const UCHAR kSamplingFrequencyControl = 0x01;
const UCHAR kClockValidControl = 0x02;
const UCHAR kClockSelectorControl = 0x01;

// A RANGE answer as long as a control transfer can carry.
const ULONG kMaxSubranges = (0xFFFF - 2) / 12;

// Assembled byte by byte because a subrange starts at offset 2 + 12 * i, which is not a multiple
// of four. The bytes 80 BB 00 00 give 0x0000BB80, or 48000.
ULONG ReadLe32(const UCHAR *p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

VOID WriteLe32(PUCHAR p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
  p[2] = (UCHAR)(v >> 16);
  p[3] = (UCHAR)(v >> 24);
}

struct SUBRANGE {
  ULONG Minimum, Maximum, Resolution;
};

// Triplets follow a 2-byte count, so index 0 starts at byte 2 and index 1 at byte 14. Nothing is
// checked here: Index must be below the count that ReadRanges returned.
SUBRANGE Subrange(const UCHAR *Ranges, ULONG Index) {
  const UCHAR *p = Ranges + 2 + 12 * Index;
  return {ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8)};
}

}  // namespace

// Clock controls have no channels, so the channel number is always 0. A failure is already traced
// by ClassRequest.
NTSTATUS CUSBAudioClockEntity::ClockRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, USHORT Length,
                                            PVOID Buffer) {
  return GetOwner()->ClassRequest(bmRequestType, bRequest, ControlSelector, 0, (UCHAR)GetID(), Length, Buffer);
}

// ---------------------------------------------------------------------------
// Clock source
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioClockSource::ReadRanges(PUCHAR *Ranges, PULONG Count) {
  *Ranges = NULL;
  *Count = 0;
  // The answer is read twice: this short read only serves to learn the count in its first two
  // bytes, the second fetches all triplets. On success the caller owns the buffer and must free it
  // with USBAUDIO_POOL_TAG; on failure the outputs stay NULL and 0, leaving nothing to free.
  UCHAR head[16];
  NTSTATUS status = ClockRequest(UAC_GET_REQUEST, UAC_REQUEST_RANGE, kSamplingFrequencyControl, sizeof(head), head);
  if (!NT_SUCCESS(status)) return status;
  ULONG count = head[0] | (head[1] << 8);
  if (count > kMaxSubranges) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MODEL, "clock %d reports %u subranges; %u read", GetID(), count,
                kMaxSubranges);
    count = kMaxSubranges;
  }
  // Three subranges need 38 bytes. The cap on count keeps this at 65534 or less, so the cast to
  // USHORT below loses nothing. A count of zero still allocates two bytes, and the caller frees
  // those as well.
  ULONG size = 2 + 12 * count;
  PUCHAR ranges = static_cast<PUCHAR>(ExAllocatePoolWithTag(CUSBCL::PoolType(), size, USBAUDIO_POOL_TAG));
  if (!ranges) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "no memory for %u subranges", count);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = ClockRequest(UAC_GET_REQUEST, UAC_REQUEST_RANGE, kSamplingFrequencyControl, (USHORT)size, ranges);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(ranges, USBAUDIO_POOL_TAG);
    return status;
  }
  // The buffer was sized by the first answer; that count bounds the walk.
  *Ranges = ranges;
  *Count = count;
  return STATUS_SUCCESS;
}

// Rate may be NULL when only the status matters, and it is left untouched if the request fails.
NTSTATUS CUSBAudioClockSource::GetCurrentSampleRate(PULONG Rate) {
  UCHAR value[4];
  NTSTATUS status = ClockRequest(UAC_GET_REQUEST, UAC_REQUEST_CUR, kSamplingFrequencyControl, sizeof(value), value);
  if (NT_SUCCESS(status) && Rate) *Rate = ReadLe32(value);
  return status;
}

// A failed read returns its own status, while STATUS_NOT_SUPPORTED means the ranges were read and
// none holds the rate.
NTSTATUS CUSBAudioClockSource::IsSampleRateSupported(ULONG Rate) {
  PUCHAR ranges;
  ULONG count;
  NTSTATUS status = ReadRanges(&ranges, &count);
  if (!NT_SUCCESS(status)) return status;
  BOOLEAN supported = FALSE;
  for (ULONG i = 0; i < count && !supported; ++i) {
    SUBRANGE r = Subrange(ranges, i);
    // The lower-bound test comes first so that the subtraction cannot wrap. For 8000 to 96000 in
    // steps of 1000, 48000 fits (40000 % 1000 is 0) but 44100 does not (remainder 100). A
    // single-rate subrange ignores its resolution; a wider one with resolution 0 never matches,
    // which also avoids a division by zero.
    supported = r.Minimum <= Rate && Rate <= r.Maximum &&
                (r.Minimum == r.Maximum || (r.Resolution != 0 && (Rate - r.Minimum) % r.Resolution == 0));
  }
  ExFreePoolWithTag(ranges, USBAUDIO_POOL_TAG);
  return supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Subranges are cut to the bounds; one wholly outside them adds nothing, so
// the answer always lies within the bounds (0 and 0 when nothing does).
NTSTATUS CUSBAudioClockSource::GetSampleRateRange(PULONG Minimum, PULONG Maximum, ULONG LowerBound,
                                                  ULONG UpperBound) {
  PUCHAR ranges;
  ULONG count;
  NTSTATUS status = ReadRanges(&ranges, &count);
  if (!NT_SUCCESS(status)) return status;
  ULONG minimum = 0, maximum = 0;
  for (ULONG i = 0; i < count; ++i) {
    SUBRANGE r = Subrange(ranges, i);
    // Inverted subranges are dropped too. With bounds 44100 and 192000, a subrange of 8000 to
    // 48000 is cut to 44100 to 48000.
    if (r.Minimum > r.Maximum || r.Maximum < LowerBound || r.Minimum > UpperBound) continue;
    ULONG low = r.Minimum < LowerBound ? LowerBound : r.Minimum;
    ULONG high = r.Maximum > UpperBound ? UpperBound : r.Maximum;
    // Zero stands for "nothing found yet" in both results.
    if (minimum == 0 || low < minimum) minimum = low;
    if (maximum == 0 || high > maximum) maximum = high;
  }
  ExFreePoolWithTag(ranges, USBAUDIO_POOL_TAG);
  if (Minimum) *Minimum = minimum;
  if (Maximum) *Maximum = maximum;
  return status;
}

NTSTATUS CUSBAudioClockSource::SetSampleRate(ULONG Rate) {
  UCHAR value[4];
  WriteLe32(value, Rate);
  NTSTATUS status = ClockRequest(UAC_SET_REQUEST, UAC_REQUEST_CUR, kSamplingFrequencyControl, sizeof(value), value);
  // A failure counts as final when both frequency control bits are set, because such a clock is
  // programmable. Only the others go on to the read-back below, and if that does not help, the
  // status of the write is what the caller gets.
  if (NT_SUCCESS(status) || (GetControls() & 0x03) == 0x03) return status;
  // A clock whose frequency control is read-only (a fixed clock) may stall
  // the write; running at the asked rate already is all a stream needs.
  ULONG current = 0;
  if (NT_SUCCESS(GetCurrentSampleRate(&current)) && current == Rate) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_MODEL, "clock %d refused %u Hz but runs at it: 0x%08x", GetID(),
                Rate, (unsigned)status);
    return STATUS_SUCCESS;
  }
  return status;
}

BOOLEAN CUSBAudioClockSource::IsValid() {
  // Without this bit the clock offers no validity control to ask, so it is taken as valid without
  // a request. Once asked, a failed request counts as not valid.
  if (!(GetControls() & 0x04)) return TRUE;
  UCHAR valid = 0;
  NTSTATUS status = ClockRequest(UAC_GET_REQUEST, UAC_REQUEST_CUR, kClockValidControl, sizeof(valid), &valid);
  return NT_SUCCESS(status) && valid != 0;
}

// ---------------------------------------------------------------------------
// Clock selector
// ---------------------------------------------------------------------------
ULONG CUSBAudioClockSelector::GetNumPins() const {
  // The claimed pin count is held to the bytes present after offset 5, so GetSourceID cannot read
  // past the descriptor. A descriptor of 8 bytes that claims 6 pins yields 3.
  ULONG pins = ReadByte(4);
  ULONG room = GetDescriptorLength() > 5 ? GetDescriptorLength() - 5u : 0u;
  return pins < room ? pins : room;
}

// Position counts from zero, while the pins used by GetInput, GetSelector and SetSelector count
// from one.
LONG CUSBAudioClockSelector::GetSourceID(ULONG Position) {
  return Position < GetNumPins() ? (LONG)ReadByte(5 + Position) : -1;
}

CUSBAudioClockEntity *CUSBAudioClockSelector::GetInput(ULONG Pin) {
  // Pin 0 must be refused before the subtraction below. This also catches a pin number from the
  // device that is out of range, since GetSelector does not check it.
  if (Pin == 0 || Pin > GetNumPins()) return NULL;
  CUSBAudioEntity *entity = GetOwner()->FindEntity(GetSourceID(Pin - 1));
  return entity ? entity->AsClockEntity() : NULL;
}

NTSTATUS CUSBAudioClockSelector::GetSelector(PUCHAR Pin) {
  ULONG pins = GetNumPins();
  if (pins == 0) return STATUS_UNSUCCESSFUL;
  // With one pin there is nothing to choose, so the device is not asked.
  if (pins == 1) {
    *Pin = 1;
    return STATUS_SUCCESS;
  }
  return ClockRequest(UAC_GET_REQUEST, UAC_REQUEST_CUR, kClockSelectorControl, 1, Pin);
}

NTSTATUS CUSBAudioClockSelector::SetSelector(UCHAR Pin) {
  return ClockRequest(UAC_SET_REQUEST, UAC_REQUEST_CUR, kClockSelectorControl, 1, &Pin);
}

NTSTATUS CUSBAudioClockSelector::GetCurrentSampleRate(PULONG Rate) {
  UCHAR pin = 0;
  NTSTATUS status = GetSelector(&pin);
  if (!NT_SUCCESS(status)) return status;
  // The input may itself be a selector, in which case the call goes down another level.
  // CheckClockTopology has refused loops, so the descent ends.
  CUSBAudioClockEntity *input = GetInput(pin);
  if (!input) return STATUS_NOT_SUPPORTED;
  return input->GetCurrentSampleRate(Rate);
}

BOOLEAN CUSBAudioClockSelector::IsValid() {
  UCHAR pin = 0;
  if (!NT_SUCCESS(GetSelector(&pin))) return FALSE;
  CUSBAudioClockEntity *input = GetInput(pin);
  return input ? input->IsValid() : FALSE;
}

NTSTATUS CUSBAudioClockSelector::IsSampleRateSupported(ULONG Rate) {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  // All pins are tried, not just the selected one, because SetSampleRate can switch to whichever
  // input offers the rate. A pin that leads to no clock entity ends the search.
  for (ULONG pin = 1; pin <= GetNumPins(); ++pin) {
    CUSBAudioClockEntity *input = GetInput(pin);
    if (!input) return STATUS_NOT_SUPPORTED;
    status = input->IsSampleRateSupported(Rate);
    if (NT_SUCCESS(status)) return status;
  }
  return status;
}

NTSTATUS CUSBAudioClockSelector::GetSampleRateRange(PULONG Minimum, PULONG Maximum, ULONG LowerBound,
                                                    ULONG UpperBound) {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  ULONG minimum = 0, maximum = 0;
  for (ULONG pin = 1; pin <= GetNumPins(); ++pin) {
    CUSBAudioClockEntity *input = GetInput(pin);
    if (!input) return STATUS_NOT_SUPPORTED;
    // Reset for each pin, so an input that fails or has nothing within the bounds adds nothing.
    // The result is an outer span: inputs of 44100 to 48000 and 88200 to 96000 give 44100 to
    // 96000, though 64000 is in neither. IsSampleRateSupported gives the exact answer.
    ULONG low = 0, high = 0;
    status = input->GetSampleRateRange(&low, &high, LowerBound, UpperBound);
    if (low && (minimum == 0 || low < minimum)) minimum = low;
    if (high > maximum) maximum = high;
  }
  if (Minimum) *Minimum = minimum;
  if (Maximum) *Maximum = maximum;
  return status;
}

NTSTATUS CUSBAudioClockSelector::SetSampleRate(ULONG Rate) {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  for (ULONG pin = 1; pin <= GetNumPins(); ++pin) {
    CUSBAudioClockEntity *input = GetInput(pin);
    if (!input) return STATUS_NOT_SUPPORTED;
    status = input->IsSampleRateSupported(Rate);
    // The rate is set before the selector moves, so the device is switched only to an input that
    // has accepted it. A failure in any step goes on to the next pin, and an input that was
    // already set keeps its new rate.
    if (NT_SUCCESS(status)) status = input->SetSampleRate(Rate);
    if (NT_SUCCESS(status)) status = SetSelector((UCHAR)pin);
    if (NT_SUCCESS(status)) return status;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Model operations
// ---------------------------------------------------------------------------
CUSBAudioClockEntity *CUSBAudioCL::GetStreamClock(PSTREAMING_INTERFACE Stream) {
  if (!Stream || !Stream->Terminal) return NULL;
  CUSBAudioEntity *clock = Stream->Terminal->GetClockEntity();
  return clock ? clock->AsClockEntity() : NULL;
}

BOOLEAN CUSBAudioCL::IsClockStable(ULONG Direction) {
  // Class 1.0 has no clock entities, so there is nothing to ask. In class 2.0 a stream that is
  // missing or has no clock counts as unstable.
  if (!m_IsUAC2) return TRUE;
  CUSBAudioClockEntity *clock = GetStreamClock(GetStream(Direction));
  return clock ? clock->IsValid() : FALSE;
}

NTSTATUS CUSBAudioCL::IsSampleRateAvailable(ULONG Rate) {
  // Only one stream is consulted: capture if there is one, otherwise render.
  PSTREAMING_INTERFACE stream = m_CaptureStream ? m_CaptureStream : m_RenderStream;
  if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
  if (m_IsUAC2) {
    CUSBAudioClockEntity *clock = GetStreamClock(stream);
    return clock && NT_SUCCESS(clock->IsSampleRateSupported(Rate)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  if (stream->AltSettingCount < 2) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 1; i < stream->AltSettingCount; ++i) {
    PUCHAR format = GetFormat(stream, i);
    if (!format || format[3] != 1) continue;
    // A nonzero count means that many 3-byte rates from byte 8; zero means one continuous range,
    // with the minimum at byte 8 and the maximum at byte 11. IsUsableFormat has checked that the
    // descriptor is long enough for either form.
    ULONG rates = format[7];
    if (rates) {
      for (ULONG k = 0; k < rates; ++k) {
        if (DescriptorTriple(format, 8 + 3 * k) == Rate) return STATUS_SUCCESS;
      }
    } else if (DescriptorTriple(format, 8) <= Rate && Rate <= DescriptorTriple(format, 11)) {
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSBAudioCL::SetFixedSampleRate(ULONG Rate) {
  BOOLEAN failed = FALSE;
  // Both directions are tried even if the first fails, and one failure makes the whole call fail.
  // Class 1.0 streams always take the failing path.
  PSTREAMING_INTERFACE streams[2] = {m_RenderStream, m_CaptureStream};
  for (ULONG i = 0; i < 2; ++i) {
    if (!streams[i]) continue;
    NTSTATUS status;
    if (m_IsUAC2) {
      CUSBAudioClockEntity *clock = GetStreamClock(streams[i]);
      status = clock ? clock->SetSampleRate(Rate) : STATUS_NOT_SUPPORTED;
    } else {
      status = STATUS_NOT_IMPLEMENTED;
    }
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "fixed rate %u on interface %u: 0x%08x", Rate,
                  streams[i]->bInterfaceNumber, status);
      failed = TRUE;
    }
  }
  // Stored even when a stream refused the rate, so this field does not prove that the device runs
  // at it.
  m_FixedSampleRate = Rate;
  return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
