// The channel's pending reads (served from the capture ring after each
// capture transfer) or pending writes (copied into the render ring by the
// write thread when there is no capture ring). Each request carries the
// system address and length of its data; IoStatus.Information is how far it
// has got. Queued requests can be cancelled at any time (CancelIo, a closing
// handle, the end of the thread that issued them).
#pragma once

#include <wdm.h>

#include "audio_ring.h"

class CAsioRequestQueue {
 public:
  CAsioRequestQueue();

  // Marks the request pending and queues it, or completes it with
  // STATUS_CANCELLED if it was cancelled already; STATUS_PENDING either way.
  // Buffer: the system address of its Length bytes.
  NTSTATUS Queue(PIRP Irp, PVOID Buffer, ULONG Length);

  // Completes every queued request (of one file object, or all) with
  // STATUS_CANCELLED and no bytes; returns how many.
  ULONG CancelAll();
  ULONG CancelFile(PFILE_OBJECT File);
  BOOLEAN IsEmpty();

  // Serves queued reads in order from the capture ring: each takes what the
  // ring holds and completes once its whole buffer is filled; the render
  // ring starts when the first read completes. Nothing is taken while the
  // capture ring is not started: *Waiting is set instead. Balances the two
  // rings' debts afterwards when there is a render ring.
  VOID ServeReads(CAudioRing *Capture, CAudioRing *Render, LONG volatile *Waiting);

  // Copies queued writes in order into the render ring, completing each once
  // all of it is stored. When one does not fit, the ring is full: it is
  // started if it was not, and the rest waits for the next call.
  VOID ServeWrites(CAudioRing *Render);

 private:
  PIRP TakeHead();
  VOID PutBack(PIRP Irp);  // at the head
  ULONG CancelMatching(PFILE_OBJECT File);
  static VOID CancelRoutine(PDEVICE_OBJECT Device, PIRP Irp);

  KSPIN_LOCK m_Lock;
  LIST_ENTRY m_List;
};

// The thread that feeds queued writes into the render ring of render-only
// streaming. It runs at passive level from Start to Stop.
class CAsioWriteThread {
 public:
  CAsioWriteThread();
  ~CAsioWriteThread();  // stops

  NTSTATUS Start(CAsioRequestQueue *Queue, CAudioRing *Render);
  // Sets the stop event and waits until the thread has ended. Harmless when
  // not running.
  VOID Stop();
  BOOLEAN IsRunning() { return m_Thread != nullptr; }
  // A write was queued, or the render side took data out of the ring.
  VOID Signal();

 private:
  static VOID ThreadMain(PVOID Context);

  KEVENT m_StopEvent;    // notification
  KEVENT m_QueuedEvent;  // synchronization
  PVOID m_Thread;        // referenced thread object while running
  CAsioRequestQueue *m_Queue;
  CAudioRing *m_Render;
};
