// Audio-control entities: identity, names, linking and terminal controls.
#include "usbaudio.h"

#include "tvq7_trace.h"

VOID CUSBAudioEntity::Dump() {
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_MODEL, "entity bLength %u type 0x%02x subtype 0x%02x id %u",
              m_Descriptor[0], m_Descriptor[1], m_Descriptor[2], m_Descriptor[3]);
}

// The ID is an unsigned byte, so results run from 0 to 255, and the -1 that GetClockSourceID can
// return never matches one.
LONG CUSBAudioEntity::GetID() { return m_Descriptor[3]; }

// A clock multiplier gives FALSE here, so AsClockEntity returns NULL for it, although IsUnitEntity
// in filter.cpp keeps multipliers out of the units as well.
BOOLEAN CUSBAudioEntity::IsClockEntity() const {
  return m_Owner->IsUAC2() && (GetSubtype() == UAC_CLOCK_SOURCE || GetSubtype() == UAC_CLOCK_SELECTOR);
}

CUSBAudioClockEntity *CUSBAudioEntity::AsClockEntity() {
  // The walk creates exactly these classes for these subtypes.
  return IsClockEntity() ? static_cast<CUSBAudioClockEntity *>(this) : NULL;
}

// Writes the prefix and the decimal ID in brackets: "Clock" with ID 12 gives "Clock(12)". Prefix
// must point to a terminated string. A short buffer still receives a terminated, cut-off name
// along with the error.
NTSTATUS CUSBAudioEntity::FormatName(PCHAR Buffer, ULONG BufferLength, const char *Prefix) {
  if (!Buffer || BufferLength == 0) return STATUS_BUFFER_TOO_SMALL;
  char text[32];
  ULONG length = 0;
  // The prefix stops at 24 characters, which keeps room for the brackets and up to four digits. A
  // cut here is not reported in the status.
  for (const char *p = Prefix; *p && length < sizeof(text) - 8; ++p) text[length++] = *p;
  text[length++] = '(';
  char digits[4];
  ULONG count = 0;
  ULONG id = (ULONG)GetID();
  // Digits come out lowest first and are copied back in reverse. The do loop lets ID 0 yield "0".
  do {
    digits[count++] = (char)('0' + id % 10);
    id /= 10;
  } while (id && count < sizeof(digits));
  while (count) text[length++] = digits[--count];
  text[length++] = ')';
  // One byte is kept for the terminator: the nine characters of "Clock(12)" need ten bytes, and a
  // buffer of nine gets eight characters.
  ULONG copy = length < BufferLength ? length : BufferLength - 1;
  RtlCopyMemory(Buffer, text, copy);
  Buffer[copy] = 0;
  return copy == length ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS CUSBAudioClockEntity::Link() { return GetOwner()->IsUAC2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

// ---------------------------------------------------------------------------
// Terminals
// ---------------------------------------------------------------------------
BOOLEAN CUSBAudioTerminal::HasControl(ULONG ControlIndex) {
  if (!GetOwner()->IsUAC2() || ControlIndex >= 8) return FALSE;
  // Each control has two bits: 1 is read-only, 3 is readable and writable. For control 1, controls
  // of 0x0C give 3 and count as present.
  ULONG bits = (GetControls() >> (2 * ControlIndex)) & 3;
  return bits == 1 || bits == 3;
}

// Three results: 1 connected, 0 not connected, -1 when the terminal has no readable connector
// control or the request fails.
LONG CUSBAudioTerminal::IsConnected() {
  const ULONG kConnectorControl = 1;
  const UCHAR kConnectorSelector = 0x02;
  if (!HasControl(kConnectorControl)) return -1;
  UCHAR cluster[6];
  NTSTATUS status = GetOwner()->ClassRequest(UAC_GET_REQUEST, UAC_REQUEST_CUR, kConnectorSelector, 0,
                                             (UCHAR)GetID(), sizeof(cluster), cluster);
  if (!NT_SUCCESS(status)) return -1;
  return cluster[0] ? 1 : 0;
}

// On failure m_ClockEntity is left NULL, so the clock must already be findable through the owner
// when this runs.
NTSTATUS CUSBAudioTerminal::LinkClock(LONG ClockID) {
  m_ClockEntity = GetOwner()->FindEntity(ClockID);
  if (!m_ClockEntity) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "terminal %d: no clock entity %d", GetID(), ClockID);
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}

// USB Audio 1.0 has no clock entities, so linking succeeds there without setting a clock.
NTSTATUS CUSBAudioInputTerminal::Link() {
  if (!GetOwner()->IsUAC2()) return STATUS_SUCCESS;
  return LinkClock(GetClockSourceID());
}

LONG CUSBAudioInputTerminal::GetClockSourceID() { return GetOwner()->IsUAC2() ? ReadByte(7) : -1; }

ULONG CUSBAudioInputTerminal::GetControls() { return GetOwner()->IsUAC2() ? ReadWord(14) : 0; }

// The source is resolved before the clock, so a clock failure leaves m_SourceEntity set.
NTSTATUS CUSBAudioOutputTerminal::Link() {
  m_SourceEntity = GetOwner()->FindEntity(GetSourceID());
  if (!m_SourceEntity) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "output terminal %d: no source %d", GetID(), GetSourceID());
    return STATUS_NOT_SUPPORTED;
  }
  if (!GetOwner()->IsUAC2()) return STATUS_SUCCESS;
  return LinkClock(GetClockSourceID());
}

LONG CUSBAudioOutputTerminal::GetClockSourceID() { return GetOwner()->IsUAC2() ? ReadByte(8) : -1; }

ULONG CUSBAudioOutputTerminal::GetControls() { return GetOwner()->IsUAC2() ? ReadWord(9) : 0; }

NTSTATUS CUSBAudioFeatureUnit::Link() {
  m_SourceEntity = GetOwner()->FindEntity(GetSourceID());
  if (!m_SourceEntity) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODEL, "feature unit %d: no source %d", GetID(), GetSourceID());
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}
