/*
 * Moves audio between client requests and the two rings. Reads wait in the queue until ServeReads
 * fills them from the capture ring. Writes go straight into the render ring if a capture ring
 * exists; otherwise they are queued too, and the write thread, woken by new writes and by
 * RenderConsumed, carries them over. The capture ring thus decides which kind of request the queue
 * holds.
 */
#include "asio_transfer.h"

#include "tvq7_trace.h"

#define TRACE_FLAG_CHANNEL_TRANSFER 0x00000400

CAsioTransfer::CAsioTransfer() : m_Waiting(0), m_Dsd(0), m_FormatTag(1) {}

CAsioTransfer::~CAsioTransfer() {
  // The thread works on the queue and the render ring, so it ends before either is taken apart.
  m_WriteThread.Stop();
  m_Queue.CancelAll();
  FreeRings();
}

PVOID CAsioTransfer::RequestBuffer(PDEVICE_OBJECT Device, PIRP Irp, ULONG PagePriority) {
  if (Device->Flags & DO_BUFFERED_IO) return Irp->AssociatedIrp.SystemBuffer;
  if (!Irp->MdlAddress) return nullptr;
  return MmGetSystemAddressForMdlSafe(Irp->MdlAddress, PagePriority);
}

NTSTATUS CAsioTransfer::Read(PDEVICE_OBJECT Device, PIRP Irp, ULONG PagePriority) {
  if (!m_Capture.IsAllocated()) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
  PVOID buffer = length ? RequestBuffer(Device, Irp, PagePriority) : nullptr;
  // A zero-length request passes with a null buffer.
  if (length && !buffer) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL_TRANSFER, "read buffer of %lu bytes not mapped",
                (unsigned long)length);
    return STATUS_UNSUCCESSFUL;
  }
  return m_Queue.Queue(Irp, buffer, length);
}

NTSTATUS CAsioTransfer::Write(PDEVICE_OBJECT Device, PIRP Irp, ULONG PagePriority) {
  if (!m_Render.IsAllocated()) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
  PVOID buffer = length ? RequestBuffer(Device, Irp, PagePriority) : nullptr;
  if (length && !buffer) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHANNEL_TRANSFER, "write buffer of %lu bytes not mapped",
                (unsigned long)length);
    return STATUS_UNSUCCESSFUL;
  }
  if (m_Capture.IsAllocated()) {
    // The lenient write turns what does not fit into debt: 3072 bytes with 1000 free report 1000,
    // and the request still succeeds.
    Irp->IoStatus.Information = length ? m_Render.Write(buffer, length, TRUE) : 0;
    return STATUS_SUCCESS;
  }
  NTSTATUS status = m_Queue.Queue(Irp, buffer, length);
  // Signalled after queueing, so the woken thread finds the request.
  m_WriteThread.Signal();
  return status;
}

VOID CAsioTransfer::ServeReads() {
  m_Queue.ServeReads(&m_Capture, m_Render.IsAllocated() ? &m_Render : nullptr, &m_Waiting);
}

VOID CAsioTransfer::RenderConsumed() { m_WriteThread.Signal(); }

NTSTATUS CAsioTransfer::StartWriteThread() { return m_WriteThread.Start(&m_Queue, &m_Render); }

VOID CAsioTransfer::StopWriteThread() { m_WriteThread.Stop(); }

VOID CAsioTransfer::StopRequests() {
  m_WriteThread.Stop();
  m_Queue.CancelAll();
  ClearWaiting();
}

VOID CAsioTransfer::ResetRings() {
  if (m_Capture.IsAllocated()) m_Capture.Reset();
  if (m_Render.IsAllocated()) m_Render.Reset();
}

VOID CAsioTransfer::FreeRings() {
  m_WriteThread.Stop();
  m_Capture.Free();
  m_Render.Free();
  m_Dsd = 0;
  m_FormatTag = 1;
}
