// Render transfers: how the bytes of one isochronous OUT transfer are cut into
// packets, one packet per service interval of the render data endpoint.
#include "iso.h"

#include "tvq7_trace.h"

namespace {

// Lays out consecutive packets: each starts where the previous one ended and
// takes at most the bytes that are left. An OUT packet is as long as the
// distance to the next packet's offset, so the offsets are the whole layout.
class PacketWriter {
 public:
  PacketWriter(PURB Urb, ULONG Bytes)
      : m_Packets(Urb->UrbIsochronousTransfer.IsoPacket), m_Count(0), m_Offset(0), m_Left(Bytes) {}

  VOID Add(ULONG Size) {
    ULONG take = Size < m_Left ? Size : m_Left;
    m_Packets[m_Count].Offset = m_Offset;
    m_Packets[m_Count].Length = 0;
    m_Offset += take;
    m_Left -= take;
    ++m_Count;
  }
  ULONG Left() const { return m_Left; }

 private:
  PUSBD_ISO_PACKET_DESCRIPTOR m_Packets;
  ULONG m_Count;
  ULONG m_Offset;
  ULONG m_Left;
};

// Bytes of one pattern packet: up to Steps pattern entries from *Position,
// bounded by Left. The position moves past the entries taken; with nothing
// left it stays.
ULONG TakePatternPacket(const USHORT *Pattern, ULONG Length, ULONG Steps, ULONG FrameBytes, ULONG Left,
                        PULONG Position) {
  ULONG size = 0;
  for (ULONG s = 0; s < Steps && size < Left; ++s) {
    ULONG step = Pattern[*Position] * FrameBytes;
    size += step < Left - size ? step : Left - size;
    if (++*Position == Length) *Position = 0;
  }
  return size;
}

// Packets rounded up to whole milliseconds.
ULONG RoundUpPackets(ULONG Packets, ULONG PerMs) { return (Packets + PerMs - 1) / PerMs * PerMs; }

VOID WriteLittleEndian32(PUCHAR Where, ULONG Value) {
  Where[0] = (UCHAR)Value;
  Where[1] = (UCHAR)(Value >> 8);
  Where[2] = (UCHAR)(Value >> 16);
  Where[3] = (UCHAR)(Value >> 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------
ULONG CUSBAudioCL::RenderStepsPerPacket() const {
  if (!IsHighSpeed()) return 1;  // one packet per frame
  ULONG interval = m_PacketIntervalMicroframes;
  // Longer service intervals are served once a millisecond.
  if (interval < 1) return 1;
  return interval > 8 ? 8 : interval;
}

ULONG CUSBAudioCL::RenderPacketsPerMs() const { return IsHighSpeed() ? 8 / RenderStepsPerPacket() : 1; }

ULONG CUSBAudioCL::GetRenderPattern(const USHORT **Pattern, PULONG Length) const {
  *Pattern = NULL;
  *Length = 0;
  if (!m_RenderRatePattern) return 0;
  if (IsHighSpeed()) {
    *Pattern = m_RenderRatePattern->HighSpeedPattern;
    *Length = m_RenderRatePattern->HighSpeedLength;
  } else {
    *Pattern = m_RenderRatePattern->FullSpeedPattern;
    *Length = m_RenderRatePattern->FullSpeedLength;
  }
  return m_PatternPosition < *Length ? m_PatternPosition : 0;
}

BOOLEAN CUSBAudioCL::IsRenderSynchronous() {
  if (IsCommonClock()) return TRUE;
  PSTREAMING_INTERFACE capture = GetCaptureStream();
  if (!capture || capture->AltSettingCount < 2) return FALSE;
  PUSB_ENDPOINT_DESCRIPTOR endpoint = capture->AltSettings[1].DataEndpoint;
  return endpoint && ((endpoint->bmAttributes >> 4) & 3) == 2;
}

ULONG CUSBAudioCL::GetIntervalUnits(ULONG Direction, ULONG Count) {
  PSTREAMING_INTERFACE stream = GetStream(Direction);
  if (!stream || stream->CurrentAlternate >= stream->AltSettingCount) return 0;
  PUSB_ENDPOINT_DESCRIPTOR endpoint = stream->AltSettings[stream->CurrentAlternate].DataEndpoint;
  if (!endpoint || endpoint->bInterval < 1 || endpoint->bInterval > 16) return 0;
  return Count << (endpoint->bInterval - 1);
}

ULONG CUSBAudioCL::GetBytesForFrames(ULONG Milliseconds, ULONG FeedbackValue) {
  PSTREAMING_INTERFACE render = GetRenderStream();
  if (!render || !render->BytesPerFrame) return 0;
  ULONG frameBytes = render->BytesPerFrame;
  ULONGLONG packets = (ULONGLONG)Milliseconds * RenderPacketsPerMs();
  if (render->FeedbackPipe) {
    // The feedback value counts samples per service interval, one packet each.
    ULONGLONG total = (render->FeedbackFraction & 0xFFFF) + packets * FeedbackValue;
    return (ULONG)((total >> 16) * frameBytes);
  }
  const USHORT *pattern;
  ULONG length;
  ULONG position = GetRenderPattern(&pattern, &length);
  if (!pattern || !length) return 0;
  ULONGLONG steps = packets * RenderStepsPerPacket();
  ULONGLONG frames = 0;
  for (ULONGLONG k = 0; k < steps; ++k) {
    frames += pattern[position];
    if (++position == length) position = 0;
  }
  return (ULONG)(frames * frameBytes);
}

// ---------------------------------------------------------------------------
// Synchronous mode: the byte count follows the capture stream; packets are
// nominal, one frame longer or one frame shorter.
// ---------------------------------------------------------------------------
ULONG CUSBAudioCL::LayoutSynchronous(PURB Urb, ULONG ByteCount, ULONG Milliseconds) {
  PSTREAMING_INTERFACE render = GetRenderStream();
  ULONG nominal = render->NominalPacketBytes;
  ULONG frameBytes = render->BytesPerFrame;
  ULONG shortBytes = render->EvenRate ? nominal - frameBytes : nominal;
  ULONG perMs = RenderPacketsPerMs();
  ULONGLONG period = (ULONGLONG)Milliseconds * perMs;
  if (period > USBCL_MAX_ISO_PACKETS) return 0;

  LONGLONG extra = ((LONGLONG)ByteCount - (LONGLONG)(period * nominal)) / (LONGLONG)frameBytes;
  ULONGLONG byNominal = ((ULONGLONG)ByteCount + nominal - 1) / nominal;
  ULONGLONG longs = 0, nominals = 0, shorts = 0;
  if (extra < 0 && extra >= -(LONGLONG)period) {
    if (render->EvenRate) {
      shorts = (ULONGLONG)(-extra);
      nominals = period - shorts;
    } else {
      nominals = byNominal;
    }
  } else if (extra <= 0 || extra > (LONGLONG)period) {
    nominals = byNominal;
  } else {
    longs = (ULONGLONG)extra;
    nominals = period - longs;
  }
  ULONGLONG total = longs + nominals + shorts;
  if (total > USBCL_MAX_ISO_PACKETS) return 0;
  // Whole milliseconds: short packets take what is left, usually nothing.
  ULONG packets = RoundUpPackets((ULONG)total, perMs);
  shorts += packets - total;
  if (packets == 0 || packets > USBCL_MAX_ISO_PACKETS) return 0;

  PacketWriter writer(Urb, ByteCount);
  for (ULONGLONG k = 0; k < longs; ++k) writer.Add(nominal + frameBytes);
  for (ULONGLONG k = 0; k < nominals; ++k) writer.Add(nominal);
  for (ULONGLONG k = 0; k < shorts; ++k) writer.Add(shortBytes);
  return packets;
}

// ---------------------------------------------------------------------------
// Explicit-feedback mode: each packet carries the whole samples of the feedback
// value plus the fraction carried over from the packets before.
// ---------------------------------------------------------------------------
ULONG CUSBAudioCL::LayoutFeedback(PURB Urb, ULONG ByteCount) {
  PSTREAMING_INTERFACE render = GetRenderStream();
  KIRQL irql;
  KeAcquireSpinLock(&render->FeedbackLock, &irql);
  ULONG feedback = render->FeedbackValue;
  KeReleaseSpinLock(&render->FeedbackLock, irql);
  ULONG frameBytes = render->BytesPerFrame;
  ULONG perMs = RenderPacketsPerMs();

  // Count on a copy of the accumulator. A value too small to reach the bytes
  // within one URB gives no layout rather than an endless count.
  ULONG fraction = render->FeedbackFraction & 0xFFFF;
  ULONGLONG bytes = 0;
  ULONG counted = 0;
  while (bytes < ByteCount) {
    if (counted == USBCL_MAX_ISO_PACKETS) return 0;
    ULONGLONG sum = (ULONGLONG)feedback + fraction;
    bytes += (sum >> 16) * frameBytes;
    fraction = (ULONG)(sum & 0xFFFF);
    ++counted;
  }
  ULONG packets = RoundUpPackets(counted, perMs);
  if (packets == 0 || packets > USBCL_MAX_ISO_PACKETS) return 0;

  PacketWriter writer(Urb, ByteCount);
  if (packets != counted) {
    // Spread the frames evenly; the accumulator stays as it was.
    ULONG frames = ByteCount / frameBytes;
    for (ULONG k = 0; k < packets; ++k) writer.Add((frames / packets + (k < frames % packets ? 1 : 0)) * frameBytes);
    return packets;
  }
  fraction = render->FeedbackFraction & 0xFFFF;
  for (ULONG k = 0; k < packets; ++k) {
    if (writer.Left() == 0) {
      writer.Add(0);
      continue;
    }
    ULONGLONG sum = (ULONGLONG)feedback + fraction;
    fraction = (ULONG)(sum & 0xFFFF);
    writer.Add((ULONG)((sum >> 16) * frameBytes));
    render->FeedbackFraction = fraction;
  }
  return packets;
}

// ---------------------------------------------------------------------------
// Pattern mode: the rate's sample pattern, continued from one URB to the next.
// ---------------------------------------------------------------------------
ULONG CUSBAudioCL::CountPatternPackets(ULONG ByteCount) {
  const USHORT *pattern;
  ULONG length;
  ULONG position = GetRenderPattern(&pattern, &length);
  if (!pattern || !length) return 0;
  ULONG frameBytes = GetRenderStream()->BytesPerFrame;
  ULONG steps = RenderStepsPerPacket();
  ULONGLONG bytes = 0;
  ULONG taken = 0;
  while (bytes < ByteCount) {
    if (taken == USBCL_MAX_ISO_PACKETS * steps) return 0;
    bytes += (ULONGLONG)pattern[position] * frameBytes;
    if (++position == length) position = 0;
    ++taken;
  }
  ULONG packets = RoundUpPackets((taken + steps - 1) / steps, RenderPacketsPerMs());
  return packets <= USBCL_MAX_ISO_PACKETS ? packets : 0;
}

ULONG CUSBAudioCL::LayoutPattern(PURB Urb, ULONG ByteCount) {
  ULONG packets = CountPatternPackets(ByteCount);
  if (!packets) return 0;
  const USHORT *pattern;
  ULONG length;
  ULONG position = GetRenderPattern(&pattern, &length);
  ULONG frameBytes = GetRenderStream()->BytesPerFrame;
  ULONG steps = RenderStepsPerPacket();

  PacketWriter writer(Urb, ByteCount);
  for (ULONG k = 0; k < packets; ++k) {
    // Once the bytes are used up the position stays: trailing packets are empty.
    writer.Add(TakePatternPacket(pattern, length, steps, frameBytes, writer.Left(), &position));
  }
  m_PatternPosition = position;
  return packets;
}

NTSTATUS CUSBAudioCL::LayoutPatternWithHeaders(PURB Urb, PUCHAR Source, PUCHAR Headers, ULONG HeaderBytes,
                                               ULONG Packets, ULONG ByteCount) {
  if (!Headers) return STATUS_UNSUCCESSFUL;
  const USHORT *pattern;
  ULONG length;
  ULONG position = GetRenderPattern(&pattern, &length);
  ULONG frameBytes = GetRenderStream()->BytesPerFrame;
  ULONG steps = RenderStepsPerPacket();
  PUSBD_ISO_PACKET_DESCRIPTOR packets = Urb->UrbIsochronousTransfer.IsoPacket;

  // Every packet starts with the count of the audio bytes behind it and
  // covers all of its pattern steps. A packet after the audio is used up
  // carries a count of 0 and still moves the pattern (a device reading the
  // counts keeps time by them). Counts are written while at least a count
  // and one byte fit; a packet after that starts where the writing stopped
  // and runs to the end of the buffer, which is zeroed so it reads as a count
  // of 0 as well. The transfer is the whole buffer: 4 bytes per packet and
  // the audio.
  ULONG written = 0;
  ULONG left = ByteCount;
  for (ULONG k = 0; k < Packets; ++k) {
    packets[k].Offset = written;
    packets[k].Length = 0;
    if (HeaderBytes - written < PACKET_HEADER_BYTES + 1) continue;
    ULONG count = 0;
    for (ULONG s = 0; s < steps; ++s) {
      ULONG step = pattern[position] * frameBytes;
      count += step < left - count ? step : left - count;
      if (++position == length) position = 0;
    }
    // Cannot happen with a buffer of 4 bytes per packet plus the audio; kept
    // so a miscount never writes past it.
    if (count > HeaderBytes - written - PACKET_HEADER_BYTES) count = HeaderBytes - written - PACKET_HEADER_BYTES;
    WriteLittleEndian32(Headers + written, count);
    RtlCopyMemory(Headers + written + PACKET_HEADER_BYTES, Source, count);
    Source += count;
    left -= count;
    written += PACKET_HEADER_BYTES + count;
  }
  RtlZeroMemory(Headers + written, HeaderBytes - written);
  m_PatternPosition = position;
  Urb->UrbIsochronousTransfer.TransferBufferLength = HeaderBytes;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Building and sending
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioCL::SendIsoOut(PVOID Buffer, PMDL Mdl, ULONG ByteCount, ULONG Milliseconds,
                                 PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext) {
  return BuildIsoOut(Buffer, Mdl, ByteCount, Milliseconds, Callback, CallbackContext, TRUE, 0);
}

NTSTATUS CUSBAudioCL::SendIsoOutAtFrame(PVOID Buffer, PMDL Mdl, ULONG ByteCount, ULONG Milliseconds,
                                        PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext, ULONG StartFrame) {
  return BuildIsoOut(Buffer, Mdl, ByteCount, Milliseconds, Callback, CallbackContext, FALSE, StartFrame);
}

NTSTATUS CUSBAudioCL::BuildIsoOut(PVOID Buffer, PMDL Mdl, ULONG ByteCount, ULONG Milliseconds,
                                  PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext, BOOLEAN Asap,
                                  ULONG StartFrame) {
  PSTREAMING_INTERFACE render = GetRenderStream();
  if (!render || !render->DataPipe) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "render transfer without a render data pipe");
    return STATUS_NOT_SUPPORTED;
  }
  if (!render->BytesPerFrame || !render->NominalPacketBytes) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "render transfer without a render format");
    return STATUS_INVALID_DEVICE_STATE;
  }

  PTRANSFER_CONTEXT context = AllocateTransferContext();
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  context->Pipe = render->DataPipe;
  context->Callback = Callback;
  context->CallbackContext = CallbackContext;
  PURB urb = AllocateIsoUrb();
  if (!urb) {
    FreeTransferContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, USBCL_ISO_URB_ENTRY_SIZE);
  struct _URB_ISOCH_TRANSFER *iso = &urb->UrbIsochronousTransfer;
  iso->TransferBuffer = Buffer;
  iso->TransferBufferMDL = Mdl;
  iso->TransferBufferLength = ByteCount;

  // A transfer that does not go out must not move the pattern or the fraction.
  ULONG savedPosition = m_PatternPosition;
  ULONG savedFraction = render->FeedbackFraction;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG packets = 0;
  PUCHAR headers = NULL;
  if (IsRenderSynchronous()) {
    packets = LayoutSynchronous(urb, ByteCount, Milliseconds);
  } else if (render->FeedbackPipe) {
    packets = LayoutFeedback(urb, ByteCount);
  } else if (!m_RenderRatePattern) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "render transfer without a rate pattern");
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (HasVendorProduct(PACKET_HEADER_VENDOR_ID, PACKET_HEADER_PRODUCT_ID)) {
    packets = CountPatternPackets(ByteCount);
    ULONG headerBytes = PACKET_HEADER_BYTES * packets + ByteCount;
    if (packets) {
      PUCHAR source = static_cast<PUCHAR>(Buffer);
      if (!source && Mdl) source = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority));
      headers = source ? static_cast<PUCHAR>(ExAllocatePoolWithTag(PoolType(), headerBytes, PACKET_HEADER_POOL_TAG))
                       : NULL;
      if (!headers) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "no packet header buffer of %u bytes", headerBytes);
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        status = LayoutPatternWithHeaders(urb, source, headers, headerBytes, packets, ByteCount);
        iso->TransferBuffer = headers;
        iso->TransferBufferMDL = NULL;
        context->ExtraBuffer = headers;
        context->ExtraBufferLength = headerBytes;
      }
    }
  } else {
    packets = LayoutPattern(urb, ByteCount);
  }
  if (NT_SUCCESS(status) && !packets) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "%u render bytes in %u ms do not make one transfer", ByteCount,
                Milliseconds);
    status = STATUS_INVALID_PARAMETER;
  }

  if (NT_SUCCESS(status)) {
    urb->UrbHeader.Length = (USHORT)USBCL_ISO_URB_SIZE(packets);
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso->PipeHandle = render->DataPipe->PipeHandle;
    iso->TransferFlags = Asap ? USBD_START_ISO_TRANSFER_ASAP : 0;
    iso->StartFrame = Asap ? 0 : StartFrame;
    iso->NumberOfPackets = packets;
    status = SubmitUrbAsync(urb, context);
  }
  if (!NT_SUCCESS(status)) {
    m_PatternPosition = savedPosition;
    render->FeedbackFraction = savedFraction;
    if (headers) ExFreePoolWithTag(headers, PACKET_HEADER_POOL_TAG);
    FreeIsoUrb(urb);
    FreeTransferContext(context);
  }
  return status;
}
