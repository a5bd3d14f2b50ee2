// Data paths between the clients and the transfers: the WDM render and
// capture queues, the converters per stream, what a render transfer carries
// (silence, WDM audio, ASIO audio), where captured bytes go (the ASIO capture
// ring, every WDM capture block), and the ASIO render path that writes ASIO
// output into render transfers already queued, a margin ahead of the point
// being played.
#include "adapter.h"

#include "data_paths.h"
#include "tvq7_trace.h"
#include "usbaudio.h"
#include "wave_miniport.h"

namespace {

// Moves audio between client buffers, ASIO rings and USB transfers. A render transfer is filled,
// registered as in flight, submitted and later retired, while a capture completion feeds the
// capture ring and the WDM blocks. ASIO output takes one of two routes: without a capture ring, or
// with old-fashioned transfers, it is mixed while a transfer is filled; otherwise capture
// completions pace it into transfers already in flight. That second route rests on the margin, a
// byte distance from the start of the oldest transfer in flight, which captures raise and retired
// render transfers lower. The margin, scratch buffer and in-flight list share one spin lock, and
// each WDM queue has its own.
BOOLEAN IsSet(KEVENT *Event) { return KeReadStateEvent(Event) != 0; }

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// The margin saturates here instead of wrapping when one side stays away.
const LONGLONG kMarginLimit = MAXLONG / 2;

// Takes a LONGLONG so that callers can add or subtract in 64 bits first; a sum made in LONG could
// wrap before the limit is applied.
LONG ClampMargin(LONGLONG Margin) {
  if (Margin > kMarginLimit) return LONG(kMarginLimit);
  if (Margin < -kMarginLimit) return LONG(-kMarginLimit);
  return LONG(Margin);
}

// "gDumpCapture": 16 bytes an event.
VOID DumpBytes(const char *What, const UCHAR *Bytes, ULONG Length) {
  static const char kHex[] = "0123456789abcdef";
  for (ULONG at = 0; at < Length; at += 16) {
    // A byte takes five characters, such as "0x1f,", so a full line needs 80 plus the terminator.
    char line[16 * 5 + 1];
    ULONG n = Min(16, Length - at), k = 0;
    for (ULONG i = 0; i < n; ++i) {
      line[k++] = '0';
      line[k++] = 'x';
      line[k++] = kHex[Bytes[at + i] >> 4];
      line[k++] = kHex[Bytes[at + i] & 15];
      line[k++] = ',';
    }
    line[k] = 0;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_PATHS, "%s +%u: %s", What, at, line);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Margin
// ---------------------------------------------------------------------------
LONG AsioRenderMargin(ULONG FrameBytes, ULONG Rate, ULONG Percent, ULONG TransfersInFlight, ULONG MsPerTransfer,
                      ULONG PacketsPerCaptureTransfer, ULONG UsbMarginFrames) {
  const LONGLONG fb = FrameBytes;
  if (!fb) return 0;
  // A nonzero setting replaces the whole calculation, including the lower bound applied at the
  // end.
  if (UsbMarginFrames) {
    LONGLONG bytes = fb * LONGLONG(UsbMarginFrames);
    // Cut to the largest multiple of the frame size that fits a LONG; with 8-byte frames that is
    // 2147483640.
    if (bytes > MAXLONG) bytes = MAXLONG / fb * fb;
    return LONG(bytes);
  }
  const LONGLONG pct = Percent > 100 ? 100 : Percent;
  const LONGLONG k = Rate / 1000;
  // Milliseconds of render queue beyond the transfer playing, less one
  // capture transfer; none left when capture transfers are that long.
  LONGLONG c = LONGLONG(TransfersInFlight ? TransfersInFlight - 1 : 0) * MsPerTransfer -
               LONGLONG(PacketsPerCaptureTransfer);
  if (c < 0) c = 0;
  const LONGLONG d = c < 16 ? c : 16;
  // The lower bound in bytes: 72, 112 or 216 frames by rate. At 48000 with 8-byte frames it is
  // 576.
  const LONGLONG f = fb * (Rate <= 48000 ? 72 : Rate <= 96000 ? 112 : 216);
  LONGLONG margin;
  if (pct == 100) {
    // Full percent allows up to 40 ms of queue where the scale below stops at 16, so the result
    // can jump between 99 and 100. With 40 ms available, 48000 and 8-byte frames, it is 15360
    // bytes, against an upper end of 6144 for the scale.
    margin = k * (c < 40 ? c : 40) * fb;
  } else {
    const LONGLONG D = d * k * fb;
    // From f at 0 % to D at 100 %, in whole frames; a queue too short for f
    // keeps f.
    const LONGLONG step = D > f ? (D - f) * pct / 100 : 0;
    // Example: 3 transfers of 8 ms, 1 packet per capture transfer, 48000, 8-byte frames and 50
    // percent. c is 2 * 8 - 1 = 15, D is 15 * 48 * 8 = 5760 and f is 576, so step is 2592 and the
    // margin is 3168 bytes, or 396 frames.
    margin = fb * ((f + step + fb / 2) / fb);
  }
  // Matters for the 100 percent branch, which gives 0 when c is 0.
  if (margin < f) margin = f;
  return ClampMargin(margin);
}

// ---------------------------------------------------------------------------
// CAsioRenderPath
// ---------------------------------------------------------------------------
CAsioRenderPath::CAsioRenderPath()
    : m_Margin(0),
      m_Scratch(NULL),
      m_ScratchBytes(0),
      m_Active(FALSE),
      m_SetUp(FALSE),
      m_FirstPassDone(FALSE),
      m_ExpectedFrame(0),
      m_Percent(0) {
  KeInitializeSpinLock(&m_Lock);
  // A notification event stays set until it is cleared, so it serves as a flag that the margin is
  // running. It is set in Retire and cleared by a margin reset or a teardown.
  KeInitializeEvent(&m_Started, NotificationEvent, FALSE);
  ResetConverter(&m_Converter);
  InitializeListHead(&m_InFlight);
  RtlZeroMemory(&m_Stats, sizeof(m_Stats));
}

CAsioRenderPath::~CAsioRenderPath() { TearDown(); }

// Drops any earlier setup, then prepares the converter and scratch buffer before taking the lock
// and publishes them together under it. A failure therefore leaves the path torn down. The margin
// is not set here: an active path needs a ResetMargin afterwards, as SetUpAsioRenderPath does.
NTSTATUS CAsioRenderPath::SetUp(USHORT DeviceTag, ULONG Channels, ULONG Bits, USHORT Mode, ULONG ScratchBytes,
                                BOOLEAN Active, ULONG Percent) {
  TearDown();
  SAMPLE_CONVERTER converter;
  ResetConverter(&converter);
  // Source and target formats are the same because the ring already holds device-format samples;
  // the converter is there to mix them in.
  NTSTATUS status = SelectConverter(&converter, DeviceTag, DeviceTag, Bits, Channels, DeviceTag, Bits, Channels, Mode);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DATA_PATHS, "no ASIO render converter for tag %u, %u bits: 0x%08x",
                DeviceTag, Bits, (unsigned)status);
    return status;
  }
  PUCHAR scratch =
      ScratchBytes ? static_cast<PUCHAR>(ExAllocatePoolWithTag(CUSBCL::PoolType(), ScratchBytes, USBAUDIO_POOL_TAG))
                   : NULL;
  // A ScratchBytes of 0 ends here too and is reported as a lack of resources.
  if (!scratch) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DATA_PATHS, "no scratch buffer of %u bytes", ScratchBytes);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  m_Converter = converter;
  m_Scratch = scratch;
  m_ScratchBytes = ScratchBytes;
  m_Percent = Percent > 100 ? 100 : Percent;
  m_Active = Active;
  m_SetUp = TRUE;
  KeReleaseSpinLock(&m_Lock, irql);
  return STATUS_SUCCESS;
}

// Takes the buffer pointer away under the lock and frees it afterwards. The users of the scratch
// buffer hold the same lock for as long as they touch it, so none can still be reading it at the
// free. The in-flight list stays, since transfers are registered whether or not ASIO is in use. A
// second call finds NULL and frees nothing.
VOID CAsioRenderPath::TearDown() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  PUCHAR scratch = m_Scratch;
  m_Scratch = NULL;
  m_ScratchBytes = 0;
  m_Active = FALSE;
  m_SetUp = FALSE;
  KeClearEvent(&m_Started);
  ResetConverter(&m_Converter);
  KeReleaseSpinLock(&m_Lock, irql);
  if (scratch) ExFreePoolWithTag(scratch, USBAUDIO_POOL_TAG);
}

// Active is narrower than set up: SetUpAsioRenderPath passes it as TRUE when a capture ring
// exists, so a render-only path is set up but not active.
BOOLEAN CAsioRenderPath::IsActive() { return ReadLocked(m_Active); }

BOOLEAN CAsioRenderPath::IsSetUp() { return ReadLocked(m_SetUp); }

ULONG CAsioRenderPath::Percent() { return ReadLocked(m_Percent); }

LONG CAsioRenderPath::Margin() { return ReadLocked(m_Margin); }

// The caller holds m_Lock. Clearing m_Started freezes the margin at the new value until a later
// Retire finds a read waiting and starts it again, with a new expected frame and a new first pass.
VOID CAsioRenderPath::ResetMarginLocked(LONG Margin) {
  m_Margin = Margin;
  m_Stats.LowestMargin = Margin;
  m_Stats.MarginResets++;
  KeClearEvent(&m_Started);
  m_FirstPassDone = FALSE;
  m_ExpectedFrame = 0;
}

VOID CAsioRenderPath::ResetMargin(LONG Margin) {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  ResetMarginLocked(Margin);
  KeReleaseSpinLock(&m_Lock, irql);
}

// Appends at the tail, so the head is the oldest transfer and margin offsets count from there. The
// flag makes a second call for a queued transfer do nothing; inserting it twice would corrupt the
// list.
VOID CAsioRenderPath::Register(PENGINE_TRANSFER Transfer) {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (!Transfer->InFlightQueued) {
    InsertTailList(&m_InFlight, &Transfer->InFlight);
    Transfer->InFlightQueued = TRUE;
  }
  KeReleaseSpinLock(&m_Lock, irql);
}

// Takes back a registration when the submission failed; otherwise the margin would count the bytes
// of a transfer that is not going to play.
VOID CAsioRenderPath::Unregister(PENGINE_TRANSFER Transfer) {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (Transfer->InFlightQueued) {
    RemoveEntryList(&Transfer->InFlight);
    Transfer->InFlightQueued = FALSE;
  }
  KeReleaseSpinLock(&m_Lock, irql);
}

// Removes a completed transfer, moves the margin and decides whether the margin starts now.
// Returns TRUE when the caller must start the capture ring, which is thus done after m_Lock is
// released.
BOOLEAN CAsioRenderPath::Retire(PENGINE_TRANSFER Transfer, BOOLEAN OldFashioned, BOOLEAN ReadWaiting,
                                ULONG MsPerTransfer) {
  BOOLEAN startCapture = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (Transfer->InFlightQueued) {
    if (m_InFlight.Flink != &Transfer->InFlight)
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS, "render transfer completed out of order");
    RemoveEntryList(&Transfer->InFlight);
    Transfer->InFlightQueued = FALSE;
    // m_Started is tested before the block below can set it, so the transfer that starts the
    // margin is not subtracted: the initial margin counts from the transfer behind it.
    if (IsSet(&m_Started) && !OldFashioned) {
      // The origin moves to the next transfer, so the distance shrinks by the size of this one. A
      // margin of 3168 drops to 96 after 3072 bytes have played, and eight captures worth 384
      // bytes bring it back to 3168.
      m_Margin = ClampMargin(LONGLONG(m_Margin) - Transfer->RequestedBytes);
      if (m_Margin < m_Stats.LowestMargin) m_Stats.LowestMargin = m_Margin;
      if (m_Margin < 0) {
        m_Stats.NegativeMargins++;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS,
                    "ASIO render margin %d: the output came too late for the transfer playing", m_Margin);
      }
    }
  }
  if (m_Active && !IsSet(&m_Started) && ReadWaiting) {
    KeSetEvent(&m_Started, IO_NO_INCREMENT, FALSE);
    // The bus frame just after this transfer. One that started at frame 1000 and lasts 8 ms gives
    // 1008, which the first capture to complete is compared with.
    m_ExpectedFrame = Transfer->StartFrame + MsPerTransfer;
    m_FirstPassDone = FALSE;
    m_Stats.CaptureRingStarts++;
    startCapture = TRUE;
  }
  KeReleaseSpinLock(&m_Lock, irql);
  return startCapture;
}

// Empties the list when the render thread ends. The flags are cleared as well, so that a later
// Retire or Unregister does not unlink an entry that is no longer in the list.
VOID CAsioRenderPath::ForgetInFlight() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  while (!IsListEmpty(&m_InFlight)) {
    PENGINE_TRANSFER t = CONTAINING_RECORD(RemoveHeadList(&m_InFlight), ENGINE_TRANSFER, InFlight);
    t->InFlightQueued = FALSE;
  }
  KeReleaseSpinLock(&m_Lock, irql);
}

// Mixes Bytes of whole frames from Source into the queued transfers from
// byte offset m_Margin of the oldest one on; returns the bytes placed.
ULONG CAsioRenderPath::PlaceLocked(const UCHAR *Source, ULONG Bytes, ULONG FrameBytes) {
  // The margin must not be negative here, or the cast would give a huge offset; CaptureCompleted
  // checks this first.
  ULONG offset = ULONG(m_Margin), placed = 0;
  for (PLIST_ENTRY p = m_InFlight.Flink; p != &m_InFlight && placed < Bytes; p = p->Flink) {
    PENGINE_TRANSFER t = CONTAINING_RECORD(p, ENGINE_TRANSFER, InFlight);
    ULONG size = Min(t->RequestedBytes, t->BufferBytes);
    // With a margin of 3168 and transfers of 3072 bytes, the first is skipped and mixing starts at
    // byte 96 of the second.
    if (offset >= size) {
      offset -= size;
      continue;
    }
    // Limited by the room left in this transfer and by the source left, both in whole frames. When
    // the list runs out, the remainder stays unplaced and the caller counts it as beyond.
    ULONG frames = Min((size - offset) / FrameBytes, (Bytes - placed) / FrameBytes);
    if (frames) RunMixConverter(&m_Converter, static_cast<PUCHAR>(t->Buffer) + offset, Source + placed, frames);
    placed += frames * FrameBytes;
    offset = 0;  // the next transfer from its start
  }
  return placed;
}

// Runs the ASIO output at the pace of capture: for the time one capture covers, it takes as many
// render frames from the ring and mixes them in at the margin. RenderBytes is that amount, already
// converted to render frames by the caller.
VOID CAsioRenderPath::CaptureCompleted(CAudioRing *Render, ULONG RenderBytes, ULONG RenderFrameBytes, ULONG NextFrame,
                                       ULONG Rate, ULONG PacketsPerCaptureTransfer) {
  if (!Render || !RenderFrameBytes) return;
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (m_Active && m_Scratch) {
    m_Stats.CaptureHooks++;
    ULONG a = Min(RenderBytes, m_ScratchBytes) / RenderFrameBytes * RenderFrameBytes;
    // The ring is read even before the margin has started; what is taken then is not placed, which
    // keeps the ring moving along with capture.
    ULONG c = a ? Render->Read(m_Scratch, a, TRUE) : 0;
    if (IsSet(&m_Started)) {
      if (!m_FirstPassDone) {
        // Done once after a start. If this capture does not end at the frame where the starting
        // render transfer ended, the two directions are out of step, and the margin is raised by
        // about one capture transfer.
        if (NextFrame != m_ExpectedFrame) {
          LONGLONG frames = (LONGLONG(Rate) + 500) * PacketsPerCaptureTransfer / 1000;
          m_Margin = ClampMargin(m_Margin + frames * RenderFrameBytes);
          m_Stats.FirstPassCorrections++;
        }
        m_FirstPassDone = TRUE;
      }
      c = c / RenderFrameBytes * RenderFrameBytes;
      if (m_Margin >= 0) {
        ULONG placed = PlaceLocked(m_Scratch, c, RenderFrameBytes);
        m_Stats.BytesPlaced += placed;
        m_Stats.BytesBeyond += c - placed;
      } else {
        // With a negative margin the place for these bytes has already played, so they are dropped
        // and counted as late.
        m_Stats.BytesLate += c;
      }
      // Grows by the captured amount a, not by the bytes c that the ring delivered. A short read
      // then leaves a gap in the output and does not shift later audio. It follows the placement
      // because this chunk starts at the old margin.
      m_Margin = ClampMargin(LONGLONG(m_Margin) + a);
    }
  }
  KeReleaseSpinLock(&m_Lock, irql);
}

// The route without a margin: mixes ring data straight into a transfer being filled. It takes
// m_Lock because it shares the scratch buffer with CaptureCompleted. If the path is not set up
// there is no scratch buffer, so the ring is left unread and 0 is returned.
ULONG CAsioRenderPath::MixFromRing(CAudioRing *Render, PUCHAR Buffer, ULONG Bytes, ULONG RenderFrameBytes) {
  if (!Render || !RenderFrameBytes) return 0;
  ULONG got = 0;
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (m_Scratch) {
    ULONG n = Min(Bytes, m_ScratchBytes) / RenderFrameBytes * RenderFrameBytes;
    got = n ? Render->Read(m_Scratch, n, TRUE) : 0;
    ULONG frames = got / RenderFrameBytes;
    if (frames) RunMixConverter(&m_Converter, Buffer, m_Scratch, frames);
  }
  KeReleaseSpinLock(&m_Lock, irql);
  return got;
}

// ---------------------------------------------------------------------------
// WDM queues
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::InitializeDataPaths() {
  KeInitializeSpinLock(&m_RenderQueueLock);
  InitializeListHead(&m_RenderQueue);
  m_RenderQueuedBytes = 0;
  KeInitializeSpinLock(&m_CaptureQueueLock);
  InitializeListHead(&m_CaptureQueue);
  ResetConverter(&m_WdmConverter[0]);
  ResetConverter(&m_WdmConverter[1]);
  // A client frame size of 0 means that no converter is selected, and both data paths then move no
  // WDM audio.
  m_WdmFrameBytes[0] = m_WdmFrameBytes[1] = 0;
}

ULONG CUSBAudioAdapter::WdmFrameBytes(ULONG Direction) {
  // Exchanging 0 for 0 leaves the value as it is, which makes this an atomic read.
  return (ULONG)InterlockedCompareExchange(&m_WdmFrameBytes[Direction], 0, 0);
}

// Describes a client buffer without copying it, so the memory must stay valid until the block is
// used up or flushed. An empty buffer, a device being removed or a failed allocation gives NULL,
// and the callers then drop the request without reporting it.
PDATA_BLOCK CUSBAudioAdapter::NewDataBlock(PVOID Buffer, ULONG ByteCount) {
  if (!Buffer || !ByteCount) return NULL;
  if (IsSet(&m_RemovalEvent)) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_PATHS, "data block refused: the device is going away");
    return NULL;
  }
  PNPAGED_LOOKASIDE_LIST list = m_Engine.BlockLookaside;
  PDATA_BLOCK block = list ? static_cast<PDATA_BLOCK>(ExAllocateFromNPagedLookasideList(list)) : NULL;
  if (!block) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS, "no data block for %u bytes: dropped", ByteCount);
    return NULL;
  }
  block->Address = static_cast<PUCHAR>(Buffer);
  block->Remaining = ByteCount;
  return block;
}

VOID CUSBAudioAdapter::QueueRenderData(PVOID Buffer, ULONG ByteCount) {
  PDATA_BLOCK block = NewDataBlock(Buffer, ByteCount);
  if (!block) return;
  KIRQL irql;
  KeAcquireSpinLock(&m_RenderQueueLock, &irql);
  InsertTailList(&m_RenderQueue, &block->Links);
  // Changed under the same lock as the list, so that the total matches the bytes waiting in it.
  m_RenderQueuedBytes += ByteCount;
  KeReleaseSpinLock(&m_RenderQueueLock, irql);
}

// LockHeld must be TRUE when the caller already owns the capture queue lock. Spin locks are not
// recursive, so taking it again would deadlock.
VOID CUSBAudioAdapter::QueueCaptureBuffer(PVOID Buffer, ULONG ByteCount, BOOLEAN LockHeld) {
  PDATA_BLOCK block = NewDataBlock(Buffer, ByteCount);
  if (!block) return;
  if (LockHeld) {
    // From a capture overrun: the capture data path holds the lock.
    InsertTailList(&m_CaptureQueue, &block->Links);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_CaptureQueueLock, &irql);
  InsertTailList(&m_CaptureQueue, &block->Links);
  KeReleaseSpinLock(&m_CaptureQueueLock, irql);
}

// Moves the blocks to a local list under the lock and frees them after releasing it, which keeps
// the hold time short. The client memory behind them is not touched. QueuedBytes may be NULL, as
// for capture, which keeps no total.
VOID CUSBAudioAdapter::FreeBlocks(PLIST_ENTRY Head, PKSPIN_LOCK Lock, PULONG QueuedBytes) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql;
  KeAcquireSpinLock(Lock, &irql);
  while (!IsListEmpty(Head)) InsertTailList(&taken, RemoveHeadList(Head));
  if (QueuedBytes) *QueuedBytes = 0;
  KeReleaseSpinLock(Lock, irql);
  while (!IsListEmpty(&taken)) {
    PDATA_BLOCK block = CONTAINING_RECORD(RemoveHeadList(&taken), DATA_BLOCK, Links);
    ExFreeToNPagedLookasideList(m_Engine.BlockLookaside, block);
  }
}

VOID CUSBAudioAdapter::FlushRenderData() { FreeBlocks(&m_RenderQueue, &m_RenderQueueLock, &m_RenderQueuedBytes); }

VOID CUSBAudioAdapter::FlushCaptureBuffers() { FreeBlocks(&m_CaptureQueue, &m_CaptureQueueLock, NULL); }

ULONG CUSBAudioAdapter::RenderQueuedBytes() {
  KIRQL irql;
  KeAcquireSpinLock(&m_RenderQueueLock, &irql);
  ULONG bytes = m_RenderQueuedBytes;
  KeReleaseSpinLock(&m_RenderQueueLock, irql);
  return bytes;
}

// ---------------------------------------------------------------------------
// Converters per stream
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::SelectStreamConverter(BOOLEAN Capture) {
  ULONG d = Capture ? 1 : 0;
  const FORMAT_RECORD &client = m_ClientFormat[d];
  const FORMAT_RECORD &device = m_DeviceFormat[d];
  SAMPLE_CONVERTER converter;
  ResetConverter(&converter);
  if (!client.Channels) {
    // No format recorded: nothing of a client to convert.
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS, "direction %u starts without a client format", d);
    // Success lets the direction start without a client; the frame size of 0 keeps its WDM queue
    // out of the transfers.
    ResetStreamConverter(Capture);
    return STATUS_SUCCESS;
  }
  NTSTATUS status;
  if (Capture) {
    // Capture converts from device to client and render the other way round, so the source and
    // target arguments swap while the first one stays the device tag.
    status = SelectConverter(&converter, device.FormatTag, device.FormatTag, device.BitsPerSample, device.Channels,
                             client.FormatTag, client.BitsPerSample, client.Channels, SAMPLE_CONVERTER_MODE_NORMAL);
  } else {
    status = SelectConverter(&converter, device.FormatTag, client.FormatTag, client.BitsPerSample, client.Channels,
                             device.FormatTag, device.BitsPerSample, device.Channels, SAMPLE_CONVERTER_MODE_NORMAL);
  }
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DATA_PATHS,
                "no converter for direction %u: client tag %u/%u bits, device tag %u/%u bits: 0x%08x", d,
                client.FormatTag, client.BitsPerSample, device.FormatTag, device.BitsPerSample, (unsigned)status);
    return status;
  }
  // The engine reads the record only inside the stream's running gate,
  // which is closed while the stream starts and stops; the client frame
  // size it reads at any time (the format record may change meanwhile).
  m_WdmConverter[d] = converter;
  // Published after the converter is stored, because a nonzero size tells the data paths that they
  // can convert.
  InterlockedExchange(&m_WdmFrameBytes[d], (LONG)client.BytesPerFrame);
  return STATUS_SUCCESS;
}

VOID CUSBAudioAdapter::ResetStreamConverter(BOOLEAN Capture) {
  ULONG d = Capture ? 1 : 0;
  // The reverse of the selection order: the size goes to 0 before the converter is cleared.
  InterlockedExchange(&m_WdmFrameBytes[d], 0);
  ResetConverter(&m_WdmConverter[d]);
}

// ---------------------------------------------------------------------------
// Render transfer content (under the render list lock)
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::FillRenderTransfer(PENGINE_TRANSFER Transfer, BOOLEAN Reused, PRENDER_FILL Fill) {
  ENGINE_DIRECTION &x = m_Engine.Dir[ENGINE_RENDER];
  const ULONG B = Transfer->RequestedBytes;
  const ULONG fb = x.BytesPerFrame;
  const ULONG cb = WdmFrameBytes(0);
  const ULONG p = g_TransferSettings.RenderMsPerTransfer;
  PUCHAR buffer = static_cast<PUCHAR>(Transfer->Buffer);
  // Cleared before any return, because RenderTransferSubmitted reads these fields whatever
  // happened here.
  Fill->StreamRan = FALSE;
  Fill->Wanted = 0;
  Fill->Placed = 0;
  IUSBAudioMiniport *miniport = m_Miniport;
  if (!fb) return;

  // WDM: the stream hands over the region that matches this transfer, then
  // as much of the queue as fits is mixed in and silenced at its source.
  ULONG o = cb ? B / fb * cb : 0;
  // o is the transfer's length in client bytes: 3072 bytes of 8-byte frames are 384 frames, or
  // 1536 bytes for a client with 4-byte frames.
  if (Reused && miniport && o) miniport->RequeueRender(FALSE, o, p);
  // A successful EnterStream is not undone in this method. StreamRan records it, and
  // RenderTransferSubmitted calls the matching LeaveStream after the submission.
  if (miniport && miniport->EnterStream(FALSE)) {
    Fill->StreamRan = TRUE;
    Fill->Wanted = o;
    ULONG framesLeft = B / fb;
    PUCHAR out = buffer;
    // This form does not raise the IRQL, so it relies on the caller already being at
    // DISPATCH_LEVEL, as it is under the render list lock.
    KeAcquireSpinLockAtDpcLevel(&m_RenderQueueLock);
    while (cb && Fill->Placed < o && framesLeft && !IsListEmpty(&m_RenderQueue)) {
      PDATA_BLOCK block = CONTAINING_RECORD(m_RenderQueue.Flink, DATA_BLOCK, Links);
      ULONG n = Min(block->Remaining, o - Fill->Placed);
      ULONG frames = Min(n / cb, framesLeft);
      if (frames) {
        ULONG bytes = frames * cb;
        RunMixConverter(&m_WdmConverter[0], out, block->Address, frames);
        miniport->SilenceConsumed(FALSE, block->Address, bytes);
        if (g_TransferSettings.DumpCapture == -1) DumpBytes("render from client", block->Address, bytes);
        block->Address += bytes;
        block->Remaining -= bytes;
        out += frames * fb;
        framesLeft -= frames;
        Fill->Placed += bytes;
        // The total is unsigned, so it is set to 0 where a subtraction would wrap to a huge value.
        if (m_RenderQueuedBytes < bytes) {
          TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS, "render queue total %u below %u", m_RenderQueuedBytes,
                      bytes);
          m_RenderQueuedBytes = 0;
        } else {
          m_RenderQueuedBytes -= bytes;
        }
      }
      // A tail below one frame is thrown away, which also ensures that the loop moves on. A
      // 10-byte block with 4-byte frames gives two frames, and its last 2 bytes leave the total
      // with it.
      if (block->Remaining < cb || !frames) {
        // Done, or a tail shorter than one frame.
        RemoveEntryList(&block->Links);
        if (m_RenderQueuedBytes < block->Remaining) m_RenderQueuedBytes = 0;
        else m_RenderQueuedBytes -= block->Remaining;
        ExFreeToNPagedLookasideList(m_Engine.BlockLookaside, block);
      }
    }
    KeReleaseSpinLockFromDpcLevel(&m_RenderQueueLock);
  }

  // ASIO without the margin: render only, or old-fashioned transfers.
  CAudioRing &render = m_AsioTransfer.RenderRing();
  BOOLEAN captureRing = m_AsioTransfer.CaptureRing().IsAllocated();
  // The counterpart of the test in CaptureForAsioRender: the ring is read here or there, not in
  // both places for the same setup. Transfers that are not reused carry no ASIO audio from here.
  if (Reused && render.IsAllocated() && (!captureRing || m_OldFashioned)) {
    ULONG got = m_AsioRender.MixFromRing(&render, buffer, B, fb);
    if (got) {
      if (captureRing) CAudioRing::BalanceDebts(&m_AsioTransfer.CaptureRing(), &render);
      else m_AsioTransfer.RenderConsumed();
    }
  }
  if (g_TransferSettings.DumpCapture == -2) DumpBytes("render transfer", buffer, B);
  // Comes before the submission, so the transfer is in the list by the time it can complete. From
  // here on captures may mix into its buffer.
  m_AsioRender.Register(Transfer);
}

// Second half of FillRenderTransfer, called once the outcome of the submission is known. The
// client's position moves just for data that was really handed to the bus.
VOID CUSBAudioAdapter::RenderTransferSubmitted(PENGINE_TRANSFER Transfer, BOOLEAN Submitted, PRENDER_FILL Fill) {
  if (!Submitted) m_AsioRender.Unregister(Transfer);
  if (!Fill->StreamRan) return;
  IUSBAudioMiniport *miniport = m_Miniport;
  if (!miniport) return;
  if (Submitted) {
    // With nothing placed, the port is still notified but the position stays where it is.
    if (!Fill->Placed) miniport->NotifyPort(FALSE);
    else miniport->AdvancePosition(FALSE, Fill->Placed, g_TransferSettings.RenderMsPerTransfer);
  }
  // Reached after a failed submission too; without it the EnterStream made during the fill would
  // stay open.
  miniport->LeaveStream(FALSE);
}

// ---------------------------------------------------------------------------
// Render completion and restart
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::RetireRenderTransfer(PENGINE_TRANSFER Transfer) {
  if (m_AsioRender.Retire(Transfer, m_OldFashioned, m_AsioTransfer.IsWaiting(),
                          g_TransferSettings.RenderMsPerTransfer)) {
    m_AsioTransfer.CaptureRing().Start();
  }
}

VOID CUSBAudioAdapter::ResetAsioRingsAtRestart() {
  // Other setups keep their ring contents over a restart and rely on a recomputed margin.
  if (m_OldFashioned) m_AsioTransfer.ResetRings();
}

LONG CUSBAudioAdapter::ComputeAsioRenderMargin(ULONG Percent) {
  ENGINE_DIRECTION &x = m_Engine.Dir[ENGINE_RENDER];
  return AsioRenderMargin(x.BytesPerFrame, x.Rate, Percent, g_TransferSettings.RenderTransfersInFlight,
                          g_TransferSettings.RenderMsPerTransfer, g_TransferSettings.PacketsPerCaptureTransfer,
                          g_TransferSettings.UsbMargin);
}

// Resets with the percentage kept since SetUp. This also clears the started flag, so the margin
// waits for the next render completion that finds a read waiting.
VOID CUSBAudioAdapter::RecomputeAsioRenderMargin() {
  if (!m_AsioRender.IsActive()) return;
  m_AsioRender.ResetMargin(ComputeAsioRenderMargin(m_AsioRender.Percent()));
}

VOID CUSBAudioAdapter::RenderThreadEnding() { m_AsioRender.ForgetInFlight(); }

// ---------------------------------------------------------------------------
// Capture completion (capture DPC)
// ---------------------------------------------------------------------------
VOID CUSBAudioAdapter::CaptureForAsioRender(PENGINE_TRANSFER Transfer, ULONG ByteCount) {
  // Old-fashioned transfers and render-only setups had their ASIO audio mixed in during the fill.
  if (m_OldFashioned || !m_AsioRender.IsActive()) return;
  const ULONG cfb = m_Engine.Dir[ENGINE_CAPTURE].BytesPerFrame;
  const ENGINE_DIRECTION &r = m_Engine.Dir[ENGINE_RENDER];
  if (!cfb || !r.BytesPerFrame) return;
  CAudioRing &render = m_AsioTransfer.RenderRing();
  ULONG u = g_TransferSettings.PacketsPerCaptureTransfer;
  // Converts by frames, since the two directions can differ in frame size: 384 captured bytes at 8
  // a frame are 48 frames, or 768 bytes at 16 a frame. The frame passed is the one just after this
  // capture.
  m_AsioRender.CaptureCompleted(&render, ByteCount / cfb * r.BytesPerFrame, r.BytesPerFrame, Transfer->StartFrame + u,
                                r.Rate, u);
  if (m_AsioTransfer.CaptureRing().IsAllocated()) CAudioRing::BalanceDebts(&m_AsioTransfer.CaptureRing(), &render);
  else m_AsioTransfer.RenderConsumed();
}

// Delivers one capture to ASIO first and then to WDM. Both read from the transfer buffer, so
// neither takes data away from the other.
VOID CUSBAudioAdapter::CaptureDataPaths(PENGINE_TRANSFER Transfer, ULONG ByteCount) {
  ENGINE_DIRECTION &x = m_Engine.Dir[ENGINE_CAPTURE];
  if (!IsSet(&x.Go)) return;
  const ULONG fb = x.BytesPerFrame;
  if (!fb) return;
  // Whole frames only: a torn frame would shift every later one.
  const ULONG b = ByteCount / fb * fb;
  const UCHAR *source = static_cast<const UCHAR *>(Transfer->Buffer);
  if (b != ByteCount)
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS, "capture of %u bytes is not whole %u-byte frames",
                ByteCount, fb);
  if (g_TransferSettings.DumpCapture == 2) DumpBytes("capture transfer", source, b);

  // ASIO capture ring and the reads queued on it.
  CAudioRing &ring = m_AsioTransfer.CaptureRing();
  if (ring.IsAllocated()) {
    // With an active render path the ring is started by a render completion instead, which ties
    // its start to the margin.
    if (!m_AsioRender.IsActive() && m_AsioTransfer.IsWaiting() && !ring.IsStarted()) ring.Start();
    if (b) ring.Write(source, b, TRUE);
    // Comes after the write, so that waiting reads can be given the bytes of this transfer.
    m_AsioTransfer.ServeReads();
  }

  // WDM capture blocks.
  IUSBAudioMiniport *miniport = m_Miniport;
  if (!miniport || !miniport->EnterStream(TRUE)) return;
  const ULONG cb = WdmFrameBytes(1);
  ULONG placed = 0;
  KeAcquireSpinLockAtDpcLevel(&m_CaptureQueueLock);
  if (IsListEmpty(&m_CaptureQueue)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DATA_PATHS, "capture overrun: no capture space left");
    // Runs with the capture queue lock held, so blocks queued from inside it must pass LockHeld.
    // This transfer's audio is lost to the WDM client, as placed stays 0.
    miniport->RestartCapture(TRUE);
  } else if (cb) {
    // The captured frames in client bytes: 768 bytes at 8 a frame are 96 frames, or 384 bytes for
    // a client with 4-byte frames. What finds no block is dropped.
    const ULONG g = b / fb * cb;
    while (placed < g && !IsListEmpty(&m_CaptureQueue)) {
      PDATA_BLOCK block = CONTAINING_RECORD(m_CaptureQueue.Flink, DATA_BLOCK, Links);
      ULONG n = Min(block->Remaining, g - placed);
      ULONG frames = n / cb;
      if (frames) {
        ULONG bytes = frames * cb;
        RunCopyConverter(&m_WdmConverter[1], block->Address, source, frames);
        if (g_TransferSettings.DumpCapture == 1) DumpBytes("capture to client", block->Address, bytes);
        source += frames * fb;
        block->Address += bytes;
        block->Remaining -= bytes;
        placed += bytes;
      }
      // A block is released once it cannot hold another frame, so a few bytes at its end may stay
      // unwritten.
      if (block->Remaining < cb || !frames) {
        RemoveEntryList(&block->Links);
        ExFreeToNPagedLookasideList(m_Engine.BlockLookaside, block);
      }
    }
  }
  miniport->AdvancePosition(TRUE, placed, Transfer->Duration);
  KeReleaseSpinLockFromDpcLevel(&m_CaptureQueueLock);
  // Called after the lock is released, so that a client reacting by queueing another buffer can
  // take it.
  miniport->NotifyPort(TRUE);
  miniport->LeaveStream(TRUE);
}

// ---------------------------------------------------------------------------
// ASIO start and stop
// ---------------------------------------------------------------------------
NTSTATUS CUSBAudioAdapter::SetUpAsioRenderPath(ULONG Percent) {
  CAudioRing &render = m_AsioTransfer.RenderRing();
  // Without a render ring there is nothing to set up, which counts as success.
  if (!render.IsAllocated()) return STATUS_SUCCESS;
  const ENGINE_DIRECTION &r = m_Engine.Dir[ENGINE_RENDER];
  const ENGINE_DIRECTION &c = m_Engine.Dir[ENGINE_CAPTURE];
  const BOOLEAN captureRing = m_AsioTransfer.CaptureRing().IsAllocated();
  if (!r.BytesPerFrame || !r.TransferBytes) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG scratch = r.TransferBytes;
  if (captureRing && !m_OldFashioned) {
    if (!c.BytesPerFrame || !c.TransferBytes) return STATUS_INVALID_DEVICE_REQUEST;
    // On the paced route one read covers a single capture, so the buffer holds that many render
    // frames: 384 bytes at 8 a frame give 48 frames, or 768 bytes at 16. The other route needs
    // room for a whole render transfer.
    scratch = c.TransferBytes / c.BytesPerFrame * r.BytesPerFrame;
  }
  NTSTATUS status = m_AsioRender.SetUp(r.FormatTag, r.Channels, r.Bits, m_AsioTransfer.Dsd() ? 1 : 0, scratch,
                                       captureRing, Percent);
  if (!NT_SUCCESS(status)) return status;
  if (captureRing) {
    // Under the render list lock, as a render restart computes it.
    KIRQL irql;
    // ResetMargin takes m_Lock inside this lock, the same order as when a fill registers its
    // transfer; the opposite order could deadlock.
    KeAcquireSpinLock(&m_Engine.RenderListLock, &irql);
    m_AsioRender.ResetMargin(ComputeAsioRenderMargin(Percent));
    KeReleaseSpinLock(&m_Engine.RenderListLock, irql);
  }
  return STATUS_SUCCESS;
}

// Transfers in flight stay registered, as the render stream may go on for a WDM client.
VOID CUSBAudioAdapter::TearDownAsioRenderPath() { m_AsioRender.TearDown(); }
