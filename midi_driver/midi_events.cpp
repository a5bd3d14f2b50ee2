// MIDI byte streams to USB-MIDI event packets and back.
#include "midi_events.h"

#include "tvq7_trace.h"

// Codes 0 and 1 carry no bytes, so MidiRingReadBytes consumes such packets without output. No
// entry exceeds 3, which is why 3 bytes of room are enough for whichever packet comes next.
const UCHAR g_MidiCinByteCount[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// ---------------------------------------------------------------------------
// Rings
// ---------------------------------------------------------------------------
VOID MidiRingInitialize(MIDI_PACKET_RING *Ring, PUCHAR Storage, ULONG Capacity) {
  Ring->Packets = Storage;
  // Without storage the capacity is 0. The put functions then store nothing, and the equal indexes
  // make the ring read as empty.
  Ring->Capacity = Storage ? Capacity : 0;
  Ring->ReadIndex = 0;
  Ring->WriteIndex = 0;
  Ring->Dropped = 0;
  KeInitializeSpinLock(&Ring->Lock);
}

ULONG MidiRingCount(MIDI_PACKET_RING *Ring) {
  KIRQL irql;
  KeAcquireSpinLock(&Ring->Lock, &irql);
  // Capacity is added before the subtraction so the unsigned value can't wrap below zero. With
  // Capacity 1024, WriteIndex 3 and ReadIndex 1020 this gives 1027 - 1020 = 7.
  ULONG count = Ring->Capacity ? (Ring->WriteIndex + Ring->Capacity - Ring->ReadIndex) % Ring->Capacity : 0;
  KeReleaseSpinLock(&Ring->Lock, irql);
  return count;
}

BOOLEAN MidiRingPut(MIDI_PACKET_RING *Ring, const UCHAR Packet[4]) {
  KIRQL irql;
  KeAcquireSpinLock(&Ring->Lock, &irql);
  BOOLEAN stored = FALSE;
  if (Ring->Capacity) {
    ULONG next = (Ring->WriteIndex + 1) % Ring->Capacity;
    // One slot stays unused, since filling it would make the indexes equal and the ring look
    // empty. A capacity of 2048 therefore holds 2047 packets.
    if (next != Ring->ReadIndex) {
      RtlCopyMemory(Ring->Packets + Ring->WriteIndex * MIDI_PACKET_BYTES, Packet, MIDI_PACKET_BYTES);
      Ring->WriteIndex = next;
      stored = TRUE;
    }
  }
  KeReleaseSpinLock(&Ring->Lock, irql);
  return stored;
}

BOOLEAN MidiRingPutOverwrite(MIDI_PACKET_RING *Ring, const UCHAR Packet[4]) {
  KIRQL irql;
  KeAcquireSpinLock(&Ring->Lock, &irql);
  BOOLEAN lost = FALSE;
  if (Ring->Capacity) {
    // The slot at WriteIndex is always the unused one, so this copy doesn't damage a queued
    // packet.
    RtlCopyMemory(Ring->Packets + Ring->WriteIndex * MIDI_PACKET_BYTES, Packet, MIDI_PACKET_BYTES);
    Ring->WriteIndex = (Ring->WriteIndex + 1) % Ring->Capacity;
    // Equal indexes after the advance mean the ring was already full; moving ReadIndex on gives up
    // the oldest packet and restores the unused slot.
    if (Ring->WriteIndex == Ring->ReadIndex) {
      Ring->ReadIndex = (Ring->ReadIndex + 1) % Ring->Capacity;
      Ring->Dropped++;
      lost = TRUE;
    }
  }
  KeReleaseSpinLock(&Ring->Lock, irql);
  if (lost) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_EVENTS, "capture queue full: oldest packet lost");
  return lost;
}

ULONG MidiRingTake(MIDI_PACKET_RING *Ring, PUCHAR Buffer, ULONG Room) {
  KIRQL irql;
  KeAcquireSpinLock(&Ring->Lock, &irql);
  ULONG copied = 0;
  // The subtraction can't wrap, because copied grows by 4 only when at least 4 bytes remain. A
  // Room of 10 yields at most 8 bytes.
  while (Room - copied >= MIDI_PACKET_BYTES && Ring->ReadIndex != Ring->WriteIndex) {
    RtlCopyMemory(Buffer + copied, Ring->Packets + Ring->ReadIndex * MIDI_PACKET_BYTES, MIDI_PACKET_BYTES);
    copied += MIDI_PACKET_BYTES;
    Ring->ReadIndex = (Ring->ReadIndex + 1) % Ring->Capacity;
  }
  KeReleaseSpinLock(&Ring->Lock, irql);
  return copied;
}

// Only the indexes go back to 0; the storage, the capacity and the Dropped count stay.
VOID MidiRingReset(MIDI_PACKET_RING *Ring) {
  KIRQL irql;
  KeAcquireSpinLock(&Ring->Lock, &irql);
  Ring->ReadIndex = 0;
  Ring->WriteIndex = 0;
  KeReleaseSpinLock(&Ring->Lock, irql);
}

ULONG MidiRingReadBytes(MIDI_PACKET_RING *Ring, PUCHAR Buffer, ULONG Length) {
  if (!Buffer || Length < 3) return 0;
  KIRQL irql;
  KeAcquireSpinLock(&Ring->Lock, &irql);
  ULONG n = 0;
  while (Ring->ReadIndex != Ring->WriteIndex) {
    const UCHAR *p = Ring->Packets + Ring->ReadIndex * MIDI_PACKET_BYTES;
    ULONG count = g_MidiCinByteCount[p[0] & 0xF];
    for (ULONG k = 0; k < count; ++k) Buffer[n + k] = p[1 + k];
    n += count;
    Ring->ReadIndex = (Ring->ReadIndex + 1) % Ring->Capacity;
    // A packet is taken out whole or left queued, so the loop ends when the next one might not
    // fit. With Length 7 and 3-byte messages it stops after 6 bytes.
    if (Length - n < 3) break;
  }
  KeReleaseSpinLock(&Ring->Lock, irql);
  return n;
}

// ---------------------------------------------------------------------------
// Render parser
// ---------------------------------------------------------------------------
namespace {

// Leaves RunningStatus alone, so later data bytes can still start a message or continue a system
// exclusive.
VOID ClearPacket(MIDI_OUTPUT_PARSER *P) {
  P->Count = 0;
  P->Cin = 0;
  P->Bytes[0] = P->Bytes[1] = P->Bytes[2] = 0;
}

VOID DropMessage(MIDI_OUTPUT_PARSER *P, const char *Why) {
  // Traced first, because the status it prints is cleared below.
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_EVENTS, "MIDI output: %s dropped (status 0x%02x)", Why,
              P->RunningStatus);
  P->DroppedBytes += P->Count;
  P->RunningStatus = 0;
  ClearPacket(P);
}

// Marks the packet complete (Count 3) once its status has all its bytes.
VOID CompleteByStatus(MIDI_OUTPUT_PARSER *P) {
  UCHAR s = P->RunningStatus;
  switch (s & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
      return;  // complete at 3 bytes
    case 0xC0:
    case 0xD0:
      // Two-byte messages go out with a zero third byte: C0 05 becomes C0 05 00. RunningStatus
      // stays, so another data byte starts a new message.
      if (P->Count == 2) P->Count = 3;
      return;
    default:
      break;
  }
  switch (s) {
    case 0xF0:
      return;  // the system-exclusive branch collects the rest
    case 0xF1:
    case 0xF3:
      if (P->Count == 2) {
        P->Cin = 0x2;
        P->Count = 3;
        // System common messages cancel running status; a data byte after this one is dropped
        // until a new status arrives.
        P->RunningStatus = 0;
      }
      return;
    case 0xF2:
      if (P->Count == 3) {
        P->Cin = 0x3;
        P->RunningStatus = 0;
      }
      return;
    case 0xF6:
      P->Cin = 0x5;
      P->Count = 3;
      P->RunningStatus = 0;
      return;
    default:  // 0xF4, 0xF5, a stray 0xF7
      DropMessage(P, "undefined or stray status");
      return;
  }
}

}  // namespace

// DroppedBytes is left as it is, so a new parser needs it zeroed separately, as the stream
// constructor does.
VOID MidiParserReset(MIDI_OUTPUT_PARSER *Parser) {
  Parser->PendingRealTime = 0;
  Parser->RunningStatus = 0;
  ClearPacket(Parser);
}

VOID MidiParserRestart(MIDI_OUTPUT_PARSER *Parser) {
  Parser->RunningStatus = 0;
  if (Parser->Count != 3) {
    Parser->DroppedBytes += Parser->Count;
    ClearPacket(Parser);
  }
}

// Each pass first sends what is waiting, then takes at most one byte. When Send refuses, the
// returned count includes bytes already held in the parser, so the caller goes on after them and
// must not repeat them. A call with no bytes still retries a waiting packet.
ULONG MidiParseBytes(MIDI_OUTPUT_PARSER *P, UCHAR Cable, const UCHAR *Bytes, ULONG Length, PMIDI_SEND_PACKET Send,
                     PVOID SendContext) {
  ULONG consumed = 0;
  if (!Bytes) Length = 0;
  for (;;) {
    if (P->PendingRealTime) {
      UCHAR packet[4] = {MidiPacketHeader(Cable, 0xF), P->PendingRealTime, 0, 0};
      if (!Send(SendContext, packet)) return consumed;
      P->PendingRealTime = 0;
    }
    if (P->Count == 3) {
      UCHAR packet[4] = {MidiPacketHeader(Cable, P->Cin), P->Bytes[0], P->Bytes[1], P->Bytes[2]};
      if (!Send(SendContext, packet)) return consumed;
      ClearPacket(P);
    }
    if (consumed == Length) return consumed;

    UCHAR b = Bytes[consumed];
    if (b >= 0xF8) {  // real time: goes out at once, wherever it falls
      // Count, Bytes and RunningStatus are untouched, so a message interrupted by this byte
      // carries on afterwards.
      P->PendingRealTime = b;
      ++consumed;
      continue;
    }

    if (P->RunningStatus == 0xF0) {
      BOOLEAN end = FALSE;
      if (b >= 0x80) {
        // Any other status ends the message as if 0xF7 had come; it is
        // looked at again once the end has gone out.
        if (b == 0xF7) ++consumed;
        b = 0xF7;
        end = TRUE;
      } else {
        ++consumed;
      }
      // Count is at most 2 here, since a full packet was sent and cleared earlier in this pass.
      P->Bytes[P->Count++] = b;
      if (end) {
        // F0 01 02 03 F7 gives F0 01 02 with code 4, then 03 F7 with Count 2 and so code 6. The
        // code has to be derived before Count is forced to 3.
        P->Cin = (UCHAR)(0x4 + P->Count);  // 5, 6 or 7
        P->Count = 3;
        P->RunningStatus = 0;
      } else if (P->Count == 3) {
        P->Cin = 0x4;
      }
      continue;
    }

    ++consumed;
    if (b >= 0x80) {
      if (P->Count) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_EVENTS, "MIDI output: unfinished message 0x%02x dropped",
                    P->Bytes[0]);
        P->DroppedBytes += P->Count;
      }
      P->RunningStatus = b;
      // For channel messages the code is the high half of the status, 9 for 0x90. CompleteByStatus
      // or the system-exclusive branch replaces it for the others.
      P->Cin = (UCHAR)(b >> 4);
      P->Bytes[0] = b;
      P->Bytes[1] = P->Bytes[2] = 0;
      P->Count = 1;
      CompleteByStatus(P);
      continue;
    }

    // A data byte.
    if (P->Count == 1) {
      P->Bytes[1] = b;
      P->Count = 2;
    } else if (P->Count == 2) {
      P->Bytes[2] = b;
      P->Count = 3;
    } else if (P->RunningStatus >= 0x80 && P->RunningStatus <= 0xEF) {
      // Running status: after 90 3C 40, the bytes 3E 40 build a second packet 90 3E 40.
      P->Bytes[0] = P->RunningStatus;
      P->Cin = (UCHAR)(P->RunningStatus >> 4);
      P->Bytes[1] = b;
      P->Bytes[2] = 0;
      P->Count = 2;
    } else {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_EVENTS, "MIDI output: data byte 0x%02x without status dropped",
                  b);
      P->DroppedBytes++;
      P->RunningStatus = 0;
      continue;
    }
    CompleteByStatus(P);
  }
}

// ---------------------------------------------------------------------------
// Capture delivery
// ---------------------------------------------------------------------------
ULONG MidiDeliverPackets(const UCHAR *Data, ULONG Length, MIDI_PACKET_RING *const RingByCable[MIDI_MAX_CABLES]) {
  if (!Data) return 0;
  ULONG stored = 0;
  // Length - at can't wrap, because at advances only over whole packets. With Length 10 the
  // packets at 0 and 4 are read and the last 2 bytes ignored.
  for (ULONG at = 0; Length - at >= MIDI_PACKET_BYTES; at += MIDI_PACKET_BYTES) {
    const UCHAR *p = Data + at;
    // The high half of byte 0 is 0 to 15, so it stays within the 16 entries.
    MIDI_PACKET_RING *ring = RingByCable[p[0] >> 4];
    if (!ring) continue;
    UCHAR packet[4] = {(UCHAR)(p[0] & 0xF), p[1], p[2], p[3]};
    MidiRingPutOverwrite(ring, packet);
    // Counts packets accepted by a ring, including those that pushed out an older one.
    ++stored;
  }
  return stored;
}
