// The bulk IN and OUT transfer loops of the MIDI driver: one transfer per
// direction in flight, IN for every capture cable, OUT for every render cable.
#pragma once

#include "usbcl.h"

// What a transfer loop needs from the miniport that owns it.
class CMidiTransferOwner {
 public:
  // The device layer the loops transfer through.
  virtual CUSBCL *TransferDevice() = 0;
  // Received event packets (DISPATCH_LEVEL); Length is already bounded by the buffer.
  virtual VOID DeliverInput(const UCHAR *Data, ULONG Length) = 0;
  // Whole packets for the next OUT transfer into Buffer; bytes taken.
  virtual ULONG TakeOutput(PUCHAR Buffer, ULONG Room) = 0;
  // Drops every packet queued for output.
  virtual VOID ResetOutput() = 0;

 protected:
  ~CMidiTransferOwner() {}
};

struct MIDI_TRANSFER {
  CMidiTransferOwner *Owner;
  PUSBD_PIPE_INFORMATION Pipe;
  PUCHAR Buffer;  // MSUA
  USHORT Length;  // the endpoint's wMaxPacketSize
  UCHAR In;       // 1 = IN, 0 = OUT
  volatile LONG Running;
  KEVENT Idle;  // signalled while no transfer of this direction is in flight
  KSPIN_LOCK Lock;
  // Counters for traces and tests.
  volatile LONG Submitted;
  volatile LONG Failed;
};

// How long HaltTransfer waits for an aborted transfer to come back.
#define MIDI_HALT_WAIT_MS 1000

VOID MidiTransferInitialize(MIDI_TRANSFER *Transfer, CMidiTransferOwner *Owner, BOOLEAN In);
NTSTATUS PrepareTransfer(MIDI_TRANSFER *Transfer);
NTSTATUS StartTransfer(MIDI_TRANSFER *Transfer);
NTSTATUS ReceiveNext(MIDI_TRANSFER *Transfer);
NTSTATUS SendNext(MIDI_TRANSFER *Transfer, BOOLEAN Continuing);
NTSTATUS HaltTransfer(MIDI_TRANSFER *Transfer);
VOID ReleaseTransfer(MIDI_TRANSFER *Transfer);
// The device is back in D0: a running IN loop that stopped on a failure
// receives again.
VOID ResumeTransfer(MIDI_TRANSFER *Transfer);
BOOLEAN IsTransferIdle(MIDI_TRANSFER *Transfer);
