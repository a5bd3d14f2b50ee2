// Controls of a USB Audio feature unit: which channel has which control, and
// the class requests that read and write mute and volume.
#include "usbaudio.h"

#include "tvq7_trace.h"
#include "feature_unit.h"
#include "filter.h"

// Descriptor layout: bUnitID at 3, bSourceID at 4; USB Audio 2.0 has a 32-bit
// bmaControls per channel from byte 5, USB Audio 1.0 a bControlSize at byte 5
// and bControlSize bytes per channel from byte 6.
ULONG CUSBAudioFeatureUnit::GetNumChannels() {
  // The count includes channel 0, the master channel, so valid channel numbers run from 0 to the
  // count minus one.
  ULONG length = GetDescriptorLength();
  // Besides the control words there are six bytes, the last being the string index after the
  // array. A length of 18 gives (18 - 6) / 4 = 3: master plus two channels.
  if (GetOwner()->IsUAC2()) return length >= 6 ? (length - 6) / 4 : 0;
  ULONG controlSize = ReadByte(5);
  // These tests prevent a division by zero and an unsigned wrap in the subtraction below. With
  // one-byte controls, a length of 10 gives three channels.
  if (controlSize == 0 || length < 7) return 0;
  return (length - 7) / controlSize;
}

// The channel test comes first because the descriptor offsets below are computed from Channel and
// would otherwise run past the control array.
BOOLEAN CUSBAudioFeatureUnit::IsControlPresent(ULONG Channel, ULONG ControlIndex, ULONG Access) {
  if (Channel >= GetNumChannels()) return FALSE;
  if (GetOwner()->IsUAC2()) {
    // A 32-bit word holds 16 two-bit fields, so a higher index would shift beyond it.
    if (ControlIndex > 15) return FALSE;
    ULONG controls = ReadDword(5 + 4 * Channel);
    // All requested bits must be set. Volume with read and write access wants 0x0C, so a read-only
    // volume field, 0x04, fails, while a read-only request for it passes.
    ULONG wanted = (Access & 3) << (2 * ControlIndex);
    return (controls & wanted) == wanted;
  }
  // One bit per control; a present control is readable and writable.
  ULONG controlSize = ReadByte(5);
  ULONG bitmap = 0;
  // Bytes are joined low byte first: 0x03 then 0x01 gives 0x0103. Bytes after the fourth are
  // ignored, which keeps the shift below 32.
  for (ULONG k = 0; k < controlSize && k < 4; ++k) bitmap |= (ULONG)ReadByte(6 + Channel * controlSize + k) << (8 * k);
  return ControlIndex < 32 && (bitmap & (1u << ControlIndex)) != 0;
}

// Only readable controls count, so a control that can merely be written gets no node from
// AddUnitNodes.
BOOLEAN CUSBAudioFeatureUnit::AnyChannelHasControl(ULONG ControlIndex) {
  ULONG channels = GetNumChannels();
  if (channels > 255) channels = 255;
  for (ULONG channel = 0; channel < channels; ++channel)
    if (IsControlPresent(channel, ControlIndex, USBAUDIO_ACCESS_READ)) return TRUE;
  return FALSE;
}

BOOLEAN CUSBAudioFeatureUnit::HasVolume(ULONG Channel, BOOLEAN Readable, BOOLEAN Writable) {
  ULONG access = (Readable ? USBAUDIO_ACCESS_READ : 0) | (Writable ? USBAUDIO_ACCESS_WRITE : 0);
  return IsControlPresent(Channel, USBAUDIO_FU_VOLUME, access);
}

// Mute and volume accessors all go through here. The request and its length are checked first,
// then the channel's access bits, and only then is the device asked, so a refused call causes no
// USB traffic.
NTSTATUS CUSBAudioFeatureUnit::FeatureRequest(ULONG Channel, ULONG ControlIndex, BOOLEAN Get, UCHAR Request,
                                              PVOID Buffer, USHORT Length) {
  BOOLEAN uac2 = GetOwner()->IsUAC2();
  BOOLEAN allowed;
  if (ControlIndex == USBAUDIO_FU_MUTE) {
    allowed = Request == USBAUDIO_REQUEST_CUR && Length == 1;
  } else if (ControlIndex == USBAUDIO_FU_VOLUME && uac2) {
    // A range reply with one subrange is a two-byte count plus three two-byte values, hence 8.
    allowed = (Request == USBAUDIO_REQUEST_CUR && Length == 2) || (Request == USBAUDIO_REQUEST_RANGE && Length == 8);
  } else if (ControlIndex == USBAUDIO_FU_VOLUME) {
    // The four codes CUR, MIN, MAX and RES are consecutive, 1 to 4, which makes a range test
    // enough.
    allowed = Request >= USBAUDIO_REQUEST_CUR && Request <= USBAUDIO_REQUEST_RES && Length == 2;
  } else {
    allowed = FALSE;
  }
  if (!allowed || !Buffer) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "feature unit %ld: control %lu request %u length %u refused",
                (long)GetID(), (unsigned long)ControlIndex, (unsigned)Request, (unsigned)Length);
    return STATUS_NOT_SUPPORTED;
  }
  // The channel is sent as one byte, so a larger number would be truncated to a different channel.
  if (Channel > 255 ||
      !IsControlPresent(Channel, ControlIndex, Get ? USBAUDIO_ACCESS_READ : USBAUDIO_ACCESS_WRITE)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "feature unit %ld: channel %lu has no %s control %lu",
                (long)GetID(), (unsigned long)Channel, Get ? "readable" : "writable", (unsigned long)ControlIndex);
    return STATUS_NOT_SUPPORTED;
  }
  // USB Audio 1.0 marks reads in the request code itself: CUR is 0x81 when read and 0x01 when
  // written. USB Audio 2.0 uses the same code both ways and relies on the request type for
  // direction.
  UCHAR bRequest = (UCHAR)((!uac2 && Get) ? (0x80 | Request) : Request);
  return GetOwner()->ClassRequest(Get ? UAC_GET_REQUEST : UAC_SET_REQUEST, bRequest, (UCHAR)(ControlIndex + 1),
                                  (UCHAR)Channel, (UCHAR)GetID(), Length, Buffer);
}

// The caller's value changes only on success, so a cached value survives a failed read.
NTSTATUS CUSBAudioFeatureUnit::GetMute(ULONG Channel, PUCHAR Mute) {
  if (!Mute) return STATUS_INVALID_PARAMETER;
  UCHAR value = 0;
  NTSTATUS status = FeatureRequest(Channel, USBAUDIO_FU_MUTE, TRUE, USBAUDIO_REQUEST_CUR, &value, 1);
  if (NT_SUCCESS(status)) *Mute = value;
  return status;
}

// The one-byte parameter itself serves as the transfer buffer.
NTSTATUS CUSBAudioFeatureUnit::SetMute(ULONG Channel, UCHAR Mute) {
  return FeatureRequest(Channel, USBAUDIO_FU_MUTE, FALSE, USBAUDIO_REQUEST_CUR, &Mute, 1);
}

// Two-byte values travel little-endian.
static SHORT ReadShort(const UCHAR *Bytes) { return (SHORT)(USHORT)(Bytes[0] | (Bytes[1] << 8)); }

NTSTATUS CUSBAudioFeatureUnit::GetVolume(ULONG Channel, PSHORT Volume) {
  if (!Volume) return STATUS_INVALID_PARAMETER;
  UCHAR bytes[2] = {0, 0};
  NTSTATUS status = FeatureRequest(Channel, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_CUR, bytes, sizeof(bytes));
  if (NT_SUCCESS(status)) *Volume = ReadShort(bytes);
  return status;
}

NTSTATUS CUSBAudioFeatureUnit::SetVolume(ULONG Channel, SHORT Volume) {
  // Low byte first, the inverse of ReadShort: -256, which is -1 dB, is 0xFF00 and is sent as 0x00,
  // 0xFF.
  UCHAR bytes[2] = {(UCHAR)((USHORT)Volume & 0xFF), (UCHAR)((USHORT)Volume >> 8)};
  return FeatureRequest(Channel, USBAUDIO_FU_VOLUME, FALSE, USBAUDIO_REQUEST_CUR, bytes, sizeof(bytes));
}

// The three outputs are written together after every request has succeeded, so a caller never sees
// a partly updated range.
NTSTATUS CUSBAudioFeatureUnit::GetVolumeRange(ULONG Channel, PSHORT Minimum, PSHORT Maximum, PUSHORT Resolution) {
  if (!Minimum || !Maximum || !Resolution) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  if (GetOwner()->IsUAC2()) {
    // wNumSubRanges, then the first subrange's wMIN, wMAX, wRES.
    UCHAR bytes[8] = {0};
    // One request fetches the whole range. The reply length has room for one subrange, so further
    // subranges are not reported.
    status = FeatureRequest(Channel, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_RANGE, bytes, sizeof(bytes));
    if (!NT_SUCCESS(status)) return status;
    *Minimum = ReadShort(bytes + 2);
    *Maximum = ReadShort(bytes + 4);
    *Resolution = (USHORT)ReadShort(bytes + 6);
    return STATUS_SUCCESS;
  }
  UCHAR minimum[2] = {0}, maximum[2] = {0}, resolution[2] = {0};
  // Here the limits and the step take separate requests, and the first failure skips the rest.
  status = FeatureRequest(Channel, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_MIN, minimum, 2);
  if (NT_SUCCESS(status)) status = FeatureRequest(Channel, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_MAX, maximum, 2);
  if (NT_SUCCESS(status))
    status = FeatureRequest(Channel, USBAUDIO_FU_VOLUME, TRUE, USBAUDIO_REQUEST_RES, resolution, 2);
  if (!NT_SUCCESS(status)) return status;
  *Minimum = ReadShort(minimum);
  *Maximum = ReadShort(maximum);
  *Resolution = (USHORT)ReadShort(resolution);
  return STATUS_SUCCESS;
}
