// The private channel's transfer state: the capture and render rings, the
// queue of pending reads (with a capture ring) or writes (render only), the
// flag that a read found the capture ring not started, the prepared
// streaming mode, and the write thread of render-only streaming. The owner
// checks that the channel runs (and holds its activity gate) before it hands
// requests here, and stops the USB directions itself.
#pragma once

#include <wdm.h>

#include "audio_ring.h"
#include "request_queue.h"

class CAsioTransfer {
 public:
  CAsioTransfer();
  ~CAsioTransfer();  // stops the write thread, ends queued requests, frees the rings

  CAudioRing &CaptureRing() { return m_Capture; }
  CAudioRing &RenderRing() { return m_Render; }
  CAsioRequestQueue &Queue() { return m_Queue; }

  // The data of a read or write request: the system buffer when the device
  // object uses buffered I/O, else the system address of the request's MDL
  // (mapped at PagePriority if it is not yet). Null when there is none or it
  // cannot be mapped; a raw caller pointer is never used.
  static PVOID RequestBuffer(PDEVICE_OBJECT Device, PIRP Irp, ULONG PagePriority);

  // IRP_MJ_READ on a running channel: queued (STATUS_PENDING) to be served
  // from the capture ring. STATUS_INVALID_DEVICE_REQUEST without a capture
  // ring, STATUS_UNSUCCESSFUL when the buffer cannot be mapped; the caller
  // completes those with Information 0.
  NTSTATUS Read(PDEVICE_OBJECT Device, PIRP Irp, ULONG PagePriority);
  // IRP_MJ_WRITE on a running channel. With a capture ring the whole buffer
  // goes into the render ring at once: STATUS_SUCCESS with Information = the
  // bytes the ring accepted (the caller completes it). Render only: queued
  // for the write thread (STATUS_PENDING). Errors as for Read.
  NTSTATUS Write(PDEVICE_OBJECT Device, PIRP Irp, ULONG PagePriority);

  // After a capture transfer put data into the capture ring (DISPATCH_LEVEL).
  VOID ServeReads();
  // Set when a read found the capture ring not started; the capture ring is
  // started only while it is set.
  BOOLEAN IsWaiting() { return InterlockedCompareExchange(&m_Waiting, 0, 0) != 0 ? TRUE : FALSE; }
  VOID ClearWaiting() { InterlockedExchange(&m_Waiting, 0); }

  // The render side took data out of the render ring.
  VOID RenderConsumed();

  NTSTATUS StartWriteThread();
  VOID StopWriteThread();

  // Stopping, in two steps around the owner's own: first the write thread
  // ends, every queued request ends with STATUS_CANCELLED and no bytes and
  // the waiting flag is cleared; once the USB directions have stopped, each
  // ring starts over with its initial fill.
  VOID StopRequests();
  VOID ResetRings();
  // Cleanup of one handle: its queued requests end.
  VOID CancelFile(PFILE_OBJECT File) { m_Queue.CancelFile(File); }

  // Unprepare: the rings go, the mode returns to PCM and format tag 1.
  VOID FreeRings();

  USHORT Dsd() { return m_Dsd; }
  USHORT FormatTag() { return m_FormatTag; }
  VOID SetMode(USHORT Dsd, USHORT FormatTag) {
    m_Dsd = Dsd;
    m_FormatTag = FormatTag;
  }

 private:
  CAsioTransfer(const CAsioTransfer &) = delete;
  CAsioTransfer &operator=(const CAsioTransfer &) = delete;

  CAudioRing m_Capture;
  CAudioRing m_Render;
  CAsioRequestQueue m_Queue;
  LONG volatile m_Waiting;
  USHORT m_Dsd;
  USHORT m_FormatTag;
  CAsioWriteThread m_WriteThread;
};
