// Bulk transfer loops. Completions run at DISPATCH_LEVEL and submit the next
// transfer straight away; prepare, halt and release run at PASSIVE_LEVEL.
#include "midi_transfer.h"

#include "midi_events.h"
#include "tvq7_trace.h"

#define TRACE_FLAG_MIDI_TRANSFER 0x00000040

namespace {

VOID InCallback(NTSTATUS Status, ULONG ByteCount, PVOID Context);
VOID OutCallback(NTSTATUS Status, ULONG ByteCount, PVOID Context);

VOID SignalIdle(MIDI_TRANSFER *T) { KeSetEvent(&T->Idle, IO_NO_INCREMENT, FALSE); }

VOID InCallback(NTSTATUS Status, ULONG ByteCount, PVOID Context) {
  MIDI_TRANSFER *t = static_cast<MIDI_TRANSFER *>(Context);
  // Never more than the buffer holds, whatever the stack reports.
  if (!NT_SUCCESS(Status)) ByteCount = 0;
  if (ByteCount > t->Length) ByteCount = t->Length;
  t->Owner->DeliverInput(t->Buffer, ByteCount);
  if (!NT_SUCCESS(Status)) {
    InterlockedIncrement(&t->Failed);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_TRANSFER, "MIDI input stopped: 0x%08x", Status);
    SignalIdle(t);
    return;
  }
  ReceiveNext(t);
}

VOID OutCallback(NTSTATUS Status, ULONG ByteCount, PVOID Context) {
  UNREFERENCED_PARAMETER(ByteCount);
  MIDI_TRANSFER *t = static_cast<MIDI_TRANSFER *>(Context);
  if (!NT_SUCCESS(Status)) {
    InterlockedIncrement(&t->Failed);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_TRANSFER, "MIDI output failed, queue dropped: 0x%08x", Status);
    KIRQL irql;
    KeAcquireSpinLock(&t->Lock, &irql);
    t->Owner->ResetOutput();
    SignalIdle(t);
    KeReleaseSpinLock(&t->Lock, irql);
    return;
  }
  SendNext(t, TRUE);
}

}  // namespace

VOID MidiTransferInitialize(MIDI_TRANSFER *Transfer, CMidiTransferOwner *Owner, BOOLEAN In) {
  RtlZeroMemory(Transfer, sizeof(*Transfer));
  Transfer->Owner = Owner;
  Transfer->In = In ? 1 : 0;
  KeInitializeEvent(&Transfer->Idle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&Transfer->Lock);
}

BOOLEAN IsTransferIdle(MIDI_TRANSFER *Transfer) { return KeReadStateEvent(&Transfer->Idle) != 0; }

NTSTATUS PrepareTransfer(MIDI_TRANSFER *T) {
  if (T->Buffer) return STATUS_UNSUCCESSFUL;
  CUSBCL *usb = T->Owner->TransferDevice();
  PUSB_ENDPOINT_DESCRIPTOR ep = usb ? (T->In ? usb->GetInEndpoint() : usb->GetOutEndpoint()) : NULL;
  if (!ep) return STATUS_UNSUCCESSFUL;
  const UCHAR *bytes = reinterpret_cast<const UCHAR *>(ep);
  PUSBD_PIPE_INFORMATION pipe = usb->FindPipe(bytes[2]);
  // Bits 12:11 mean nothing for bulk endpoints.
  USHORT length = (USHORT)((bytes[4] | (bytes[5] << 8)) & 0x7FF);
  if (!pipe || length < MIDI_PACKET_BYTES) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_TRANSFER, "endpoint 0x%02x: pipe %p, packet size %u", bytes[2],
                pipe, length);
    return STATUS_UNSUCCESSFUL;
  }
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(CUSBCL::PoolType(), length, MIDI_POOL_TAG));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, length);
  T->Pipe = pipe;
  T->Length = length;
  T->Buffer = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS StartTransfer(MIDI_TRANSFER *T) {
  if (!T->Buffer) return STATUS_UNSUCCESSFUL;
  if (T->Running) return T->In ? STATUS_SUCCESS : SendNext(T, FALSE);
  InterlockedExchange(&T->Running, 1);
  return T->In ? ReceiveNext(T) : SendNext(T, FALSE);
}

NTSTATUS ReceiveNext(MIDI_TRANSFER *T) {
  if (!T->Running) {
    SignalIdle(T);
    return STATUS_UNSUCCESSFUL;
  }
  KeClearEvent(&T->Idle);
  InterlockedIncrement(&T->Submitted);
  NTSTATUS status =
      T->Owner->TransferDevice()->SubmitBulkTransfer(T->Pipe, T->Buffer, T->Length, TRUE, InCallback, T);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_TRANSFER, "MIDI input not submitted: 0x%08x", status);
    SignalIdle(T);
  }
  return status;
}

// Continuing: called by the completion of this direction's transfer in
// flight. Otherwise (a writer's kick) it sends only when the loop is idle,
// and taking the idle state is one step under the lock, so two writers
// never both start a transfer.
NTSTATUS SendNext(MIDI_TRANSFER *T, BOOLEAN Continuing) {
  if (!T->Running) {
    if (Continuing) SignalIdle(T);
    return STATUS_UNSUCCESSFUL;
  }
  KIRQL irql;
  KeAcquireSpinLock(&T->Lock, &irql);
  if (!Continuing && !KeReadStateEvent(&T->Idle)) {
    KeReleaseSpinLock(&T->Lock, irql);
    return STATUS_SUCCESS;  // the transfer in flight sends the rest when it completes
  }
  ULONG taken = T->Owner->TakeOutput(T->Buffer, T->Length);
  if (!taken) {
    SignalIdle(T);
    KeReleaseSpinLock(&T->Lock, irql);
    return STATUS_SUCCESS;
  }
  KeClearEvent(&T->Idle);
  KeReleaseSpinLock(&T->Lock, irql);

  InterlockedIncrement(&T->Submitted);
  NTSTATUS status = T->Owner->TransferDevice()->SubmitBulkTransfer(T->Pipe, T->Buffer, taken, FALSE, OutCallback, T);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_TRANSFER, "MIDI output not submitted, queue dropped: 0x%08x",
                status);
    KeAcquireSpinLock(&T->Lock, &irql);
    T->Owner->ResetOutput();
    SignalIdle(T);
    KeReleaseSpinLock(&T->Lock, irql);
  }
  return status;
}

NTSTATUS HaltTransfer(MIDI_TRANSFER *T) {
  InterlockedExchange(&T->Running, 0);
  if (!T->Pipe) return STATUS_SUCCESS;
  CUSBCL *usb = T->Owner->TransferDevice();
  // A completion that was already resubmitting when the flag fell can put
  // one more transfer on the pipe after the first abort: abort again
  // while waiting, never longer than the limit in all.
  const ULONG slices = 10;
  for (ULONG k = 0; k < slices; ++k) {
    usb->AbortPipe(T->Pipe);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)MIDI_HALT_WAIT_MS * 10000 / slices;
    if (KeWaitForSingleObject(&T->Idle, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) break;
  }
  if (!IsTransferIdle(T)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_TRANSFER, "MIDI %s transfer did not come back",
                T->In ? "input" : "output");
  }
  usb->ResetPipe(T->Pipe);
  return STATUS_SUCCESS;
}

VOID ReleaseTransfer(MIDI_TRANSFER *T) {
  if (!T->Buffer) return;
  if (!IsTransferIdle(T)) {
    // The stack still owns the buffer: freeing it now would let the device
    // write into freed pool.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_TRANSFER, "MIDI transfer still in flight: buffer kept");
    return;
  }
  ExFreePoolWithTag(T->Buffer, MIDI_POOL_TAG);
  T->Buffer = NULL;
  T->Length = 0;
  T->Pipe = NULL;
}

VOID ResumeTransfer(MIDI_TRANSFER *T) {
  if (T->In && T->Running && T->Buffer && IsTransferIdle(T)) ReceiveNext(T);
}
