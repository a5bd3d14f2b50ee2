// USB-MIDI event packets: the rings that hold them, the render parser that
// turns a MIDI byte stream into packets and the capture side that turns
// packets back into bytes. No allocation here: callers own the ring storage.
#pragma once

#include <wdm.h>

// "MSUA" as pool tools show it: MIDI queues and transfer buffers.
#define MIDI_POOL_TAG ((ULONG)'M' | ((ULONG)'S' << 8) | ((ULONG)'U' << 16) | ((ULONG)'A' << 24))

// Trace flag of the MIDI byte/packet conversion.
#define TRACE_FLAG_MIDI_EVENTS 0x00000010

#define MIDI_PACKET_BYTES 4
// Ring sizes in packets (each holds one less).
#define MIDI_RENDER_QUEUE_PACKETS 2048
#define MIDI_CAPTURE_QUEUE_PACKETS 1024

// MIDI bytes an event packet carries, by code index number.
extern const UCHAR g_MidiCinByteCount[16];

// Packet byte 0.
inline UCHAR MidiPacketHeader(UCHAR Cable, UCHAR Cin) { return (UCHAR)(((Cable & 0xF) << 4) | (Cin & 0xF)); }

// A ring of 4-byte packets under its own spin lock. Empty when the indexes
// are equal; full when one more write would make them equal.
struct MIDI_PACKET_RING {
  PUCHAR Packets;  // Capacity x 4 bytes
  ULONG Capacity;
  ULONG ReadIndex;
  ULONG WriteIndex;
  KSPIN_LOCK Lock;
  ULONG Dropped;  // packets lost to overflow (capture rings)
};

VOID MidiRingInitialize(MIDI_PACKET_RING *Ring, PUCHAR Storage, ULONG Capacity);
ULONG MidiRingCount(MIDI_PACKET_RING *Ring);
// Render side: FALSE when the ring is full (nothing stored).
BOOLEAN MidiRingPut(MIDI_PACKET_RING *Ring, const UCHAR Packet[4]);
// Capture side: a full ring loses its oldest packet. TRUE when one was lost.
BOOLEAN MidiRingPutOverwrite(MIDI_PACKET_RING *Ring, const UCHAR Packet[4]);
// Whole packets into Buffer while 4 bytes of room remain; bytes copied.
ULONG MidiRingTake(MIDI_PACKET_RING *Ring, PUCHAR Buffer, ULONG Room);
// Drops every queued packet.
VOID MidiRingReset(MIDI_PACKET_RING *Ring);
// Capture read: the MIDI bytes of the oldest packets (byte 0 of a stored
// packet holds the CIN) into Buffer; stops when fewer than 3 bytes of room
// remain. Length below 3 reads nothing.
ULONG MidiRingReadBytes(MIDI_PACKET_RING *Ring, PUCHAR Buffer, ULONG Length);

// Render parser state of one stream.
struct MIDI_OUTPUT_PARSER {
  UCHAR PendingRealTime;  // 0 = none
  UCHAR RunningStatus;    // 0 = none, 0xF0 inside system exclusive
  USHORT Count;           // bytes of the packet being built; 3 = complete
  UCHAR Cin;
  UCHAR Bytes[3];
  ULONG DroppedBytes;     // malformed input thrown away (for traces and tests)
};

VOID MidiParserReset(MIDI_OUTPUT_PARSER *Parser);
// Drops running status and a message still being built; keeps a finished
// packet and a real-time byte that wait for room.
VOID MidiParserRestart(MIDI_OUTPUT_PARSER *Parser);

// Puts a finished packet somewhere; FALSE when there is no room (the parser
// keeps it and offers it again on the next call).
typedef BOOLEAN (*PMIDI_SEND_PACKET)(PVOID Context, const UCHAR Packet[4]);

// Consumes MIDI bytes into packets for Cable; returns the bytes consumed.
// Stops early only when Send refuses a packet.
ULONG MidiParseBytes(MIDI_OUTPUT_PARSER *Parser, UCHAR Cable, const UCHAR *Bytes, ULONG Length,
                     PMIDI_SEND_PACKET Send, PVOID SendContext);

// Capture delivery: every whole packet of Data goes to the ring of its cable
// (byte 0 keeps only the CIN); cables without a ring (none running, or a
// number the device does not have) lose theirs. Returns the packets stored.
#define MIDI_MAX_CABLES 16
ULONG MidiDeliverPackets(const UCHAR *Data, ULONG Length, MIDI_PACKET_RING *const RingByCable[MIDI_MAX_CABLES]);
