// The data paths between clients and transfers: the ASIO render path that
// writes ASIO output into render transfers already queued at the host
// controller, a margin ahead of the point being played, and the margin
// itself.
#pragma once

#include <wdm.h>

#include "engine.h"
#include "sample_converter.h"

class CAudioRing;

// Trace flag of the data paths.
#define TRACE_FLAG_DATA_PATHS 0x00000800

// The render margin in bytes for render frames of FrameBytes at Rate, the
// prepare's buffer-size Percent (0..100, more is taken as 100), with
// TransfersInFlight render transfers of MsPerTransfer each in flight and
// PacketsPerCaptureTransfer packets per capture transfer. A non-zero
// UsbMarginFrames ("USB Margin") overrides the computed value. Settings the
// formula has no room for (capture transfers as long as the render queue)
// get the 0 % margin; the result is whole frames and never wraps.
LONG AsioRenderMargin(ULONG FrameBytes, ULONG Rate, ULONG Percent, ULONG TransfersInFlight, ULONG MsPerTransfer,
                      ULONG PacketsPerCaptureTransfer, ULONG UsbMarginFrames);

// What building one render transfer did for the WDM render stream.
typedef struct _RENDER_FILL {
  BOOLEAN StreamRan;  // inside the stream's running gate (leave it afterwards)
  ULONG Wanted;       // client bytes the transfer had room for
  ULONG Placed;       // client bytes mixed in
} RENDER_FILL, *PRENDER_FILL;

// Counters of the ASIO render path since the adapter was created.
typedef struct _ASIO_RENDER_STATISTICS {
  ULONGLONG CaptureHooks;     // capture completions that took render ring bytes
  ULONGLONG BytesPlaced;      // ASIO bytes mixed into queued render transfers
  ULONGLONG BytesLate;        // ASIO bytes read while the margin was negative
  ULONGLONG BytesBeyond;      // ASIO bytes past the last queued transfer
  ULONGLONG NegativeMargins;  // render completions that left the margin below 0
  ULONGLONG MarginResets;     // set-ups and render restarts
  ULONGLONG FirstPassCorrections;
  ULONGLONG CaptureRingStarts;  // from render completions
  LONG LowestMargin;          // since the last reset
} ASIO_RENDER_STATISTICS;

// State of the ASIO render path; every member is guarded by Lock. Transfers
// are registered when they go to the host controller and retired when they
// complete, so the in-flight list is the queue the host controller plays.
class CAsioRenderPath {
 public:
  CAsioRenderPath();
  ~CAsioRenderPath();  // frees the scratch buffer

  // ASIO start: the converter for render device frames (Mode 1 passes DSD
  // words through), a scratch buffer of ScratchBytes, and in capture-driven
  // mode (Active) the first margin. STATUS_INSUFFICIENT_RESOURCES without
  // pool; the path then stays torn down.
  NTSTATUS SetUp(USHORT DeviceTag, ULONG Channels, ULONG Bits, USHORT Mode, ULONG ScratchBytes, BOOLEAN Active,
                 ULONG Percent);
  // ASIO stop: inactive, not started, no scratch, converter reset.
  VOID TearDown();

  BOOLEAN IsActive();
  BOOLEAN IsSetUp();
  ULONG Percent();
  LONG Margin();
  // A new margin (set-up and every render restart): the capture ring must be
  // started again from a render completion before bytes are placed.
  VOID ResetMargin(LONG Margin);

  // A render transfer goes to the host controller / did not get there.
  VOID Register(PENGINE_TRANSFER Transfer);
  VOID Unregister(PENGINE_TRANSFER Transfer);
  // A render transfer completed. In capture-driven mode, when a read is
  // waiting and the path has not started, it starts now: the caller starts
  // the capture ring when this returns TRUE. MsPerTransfer gives the frame
  // the next queued transfer starts at.
  BOOLEAN Retire(PENGINE_TRANSFER Transfer, BOOLEAN OldFashioned, BOOLEAN ReadWaiting, ULONG MsPerTransfer);
  // The render thread ends: no transfer is in flight any more.
  VOID ForgetInFlight();

  // Capture-driven mode: RenderBytes of render frames that match the frames
  // just captured come out of the render ring and go into queued transfers
  // the margin ahead. NextFrame = the capture transfer's start frame + U.
  // Rate and PacketsPerCaptureTransfer size the one-time correction when
  // capture and render did not line up as expected.
  VOID CaptureCompleted(CAudioRing *Render, ULONG RenderBytes, ULONG RenderFrameBytes, ULONG NextFrame, ULONG Rate,
                        ULONG PacketsPerCaptureTransfer);
  // Transfer building without the margin (render only, or old-fashioned
  // mode): up to Bytes from the render ring mixed into Buffer. Returns the
  // bytes read.
  ULONG MixFromRing(CAudioRing *Render, PUCHAR Buffer, ULONG Bytes, ULONG RenderFrameBytes);

  const ASIO_RENDER_STATISTICS &Statistics() const { return m_Stats; }

 private:
  CAsioRenderPath(const CAsioRenderPath &) = delete;
  CAsioRenderPath &operator=(const CAsioRenderPath &) = delete;

  VOID ResetMarginLocked(LONG Margin);
  // One member read under the path's lock.
  template <typename T>
  T ReadLocked(const T &Member) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    T value = Member;
    KeReleaseSpinLock(&m_Lock, irql);
    return value;
  }
  ULONG PlaceLocked(const UCHAR *Source, ULONG Bytes, ULONG FrameBytes);

  KSPIN_LOCK m_Lock;
  SAMPLE_CONVERTER m_Converter;
  LONG m_Margin;
  PUCHAR m_Scratch;
  ULONG m_ScratchBytes;
  BOOLEAN m_Active;
  BOOLEAN m_SetUp;
  KEVENT m_Started;
  BOOLEAN m_FirstPassDone;
  ULONG m_ExpectedFrame;
  ULONG m_Percent;
  LIST_ENTRY m_InFlight;  // ENGINE_TRANSFER.InFlight, oldest first
  ASIO_RENDER_STATISTICS m_Stats;
};
