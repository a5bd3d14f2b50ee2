// State of the streaming engine: the per-direction threads, events,
// semaphores, completion lists and DPCs that keep isochronous transfers in
// flight, and the counters the engine keeps about itself.
#pragma once

#include <wdm.h>

// Trace flag of the streaming engine.
#define TRACE_FLAG_ENGINE 0x00000080

class CUSBAudioAdapter;

#define ENGINE_RENDER 0
#define ENGINE_CAPTURE 1

// Capture transfers in flight (Q) and the feedback read slots.
#define ENGINE_CAPTURE_SLOTS 8
#define ENGINE_FEEDBACK_SLOTS 8
// First capture transfer after a (re)start: this many frames ahead.
#define ENGINE_CAPTURE_LEAD_FRAMES 7
// How long a start polls the clock and waits for its first completion.
#define ENGINE_CLOCK_WAIT_MS 100
#define ENGINE_STARTED_WAIT_MS 10000
#define ENGINE_RENDER_IDLE_WAIT_MS 1000
#define ENGINE_RESTART_PAUSE_MS 25

// One transfer in flight (lookaside entry).
typedef struct _ENGINE_TRANSFER {
  PVOID Buffer;
  PMDL Mdl;  // render only
  ULONG RequestedBytes;
  ULONG CompletionFrame;
  NTSTATUS Status;
  ULONG TransferredBytes;
  ULONG StartFrame;
  ULONG Duration;
  CUSBAudioAdapter *Adapter;
  LIST_ENTRY Links;  // free list or completion list
  ULONG CountedBytes;  // coupled-mode alignment
  PIO_WORKITEM WorkItem;
  ULONG BufferBytes;  // room of Buffer
  BOOLEAN Owned;      // render: one of the thread's contexts
  // Render: queued at the host controller, on the ASIO render path's list.
  LIST_ENTRY InFlight;
  BOOLEAN InFlightQueued;
} ENGINE_TRANSFER, *PENGINE_TRANSFER;

// WDM data block of the data paths (lookaside entry).
typedef struct _DATA_BLOCK {
  LIST_ENTRY Links;
  PUCHAR Address;
  ULONG Remaining;
} DATA_BLOCK, *PDATA_BLOCK;

// Counters of one direction since the adapter was created.
typedef struct _ENGINE_DIRECTION_STATISTICS {
  ULONGLONG Completions;
  ULONGLONG FailedTransfers;
  ULONGLONG LostTransfers;    // timing failures
  ULONGLONG Restarts;         // pipe abort/reset and re-arm
  ULONGLONG Bytes;
  ULONGLONG ScheduleBreaks;   // start frames off the planned schedule (not after a restart)
  ULONGLONG LateResubmits;    // capture fell behind the bus and started again at frame + 7
  ULONGLONG SkippedTransfers;
  ULONG FirstStartFrame;      // of the last (re)start
  ULONG FirstStartBusFrame;   // the bus frame read for it
  ULONG Starts;               // direction started from stopped
} ENGINE_DIRECTION_STATISTICS;

typedef struct _ENGINE_STATISTICS {
  ENGINE_DIRECTION_STATISTICS Direction[2];  // [ENGINE_RENDER], [ENGINE_CAPTURE]
  ULONGLONG FeedbackReads;
  ULONGLONG FeedbackFailures;
  ULONGLONG FeedbackReplaced;  // out of the window, given the nominal value
  ULONG LastFeedback;
  ULONG AlignmentsDone;
  ULONG AlignmentsAbandoned;
  LONG Accumulator;
} ENGINE_STATISTICS;

// Observer of completed transfers (diagnostics): direction, bytes, start
// frame and the feedback value in use; called at DISPATCH_LEVEL.
typedef VOID (*PENGINE_TRANSFER_OBSERVER)(PVOID Context, ULONG Direction, NTSTATUS Status, ULONG Bytes,
                                          ULONG BytesPerFrame, ULONG StartFrame, ULONG Feedback);

struct ENGINE_DIRECTION {
  volatile LONG Users;
  PKTHREAD volatile Thread;
  KEVENT Stop;
  KEVENT Go;
  KEVENT Restart;
  KEVENT Started;
  KEVENT Idle;
  KSEMAPHORE Slots;
  KSPIN_LOCK CountLock;
  LONG Outstanding;
  // Start frames, guarded by SubmitLock.
  KSPIN_LOCK SubmitLock;
  ULONG NextStartFrame;
  BOOLEAN RestartFlag;
  BOOLEAN HaveStartFrame;
  ULONG LastCompletionFrame;
  // Device format and transfer geometry.
  USHORT FormatTag;
  ULONG Channels;
  ULONG Bits;
  ULONG BytesPerFrame;
  ULONG Rate;
  ULONG TransferBytes;  // T_r / T_c
  ULONG NominalBytes;   // coupled
  LONG NegativeSlack;
  LONG PositiveSlack;
  // Completed transfers waiting for the DPC.
  LIST_ENTRY Completed;
  KSPIN_LOCK CompletedLock;
  KDPC Dpc;
};

struct USBAUDIO_ENGINE {
  ENGINE_DIRECTION Dir[2];
  // Feedback reads.
  KEVENT FeedbackIdle;
  KEVENT FeedbackGo;
  KSEMAPHORE FeedbackSlots;
  LONG FeedbackOutstanding;
  KSPIN_LOCK FeedbackCountLock;
  volatile LONG WaitingForFeedback;  // the next good value releases N render slots
  // Coupled mode.
  KEVENT AlignmentDone;
  KSPIN_LOCK AlignmentLock;
  BOOLEAN Aligning;
  PLIST_ENTRY AlignmentContext;  // current render context being counted
  ULONG AlignmentTransfers;      // capture transfers counted into it
  KSPIN_LOCK AccumulatorLock;
  LONG Accumulator;
  // Render contexts.
  KSPIN_LOCK RenderListLock;
  LIST_ENTRY FreeRender;
  PENGINE_TRANSFER *RenderContexts;
  ULONG RenderContextCount;
  // Lookaside lists (their own block: the list type wants more alignment
  // than pool gives an embedding object).
  PVOID LookasideBlock;
  PNPAGED_LOOKASIDE_LIST TransferLookaside;
  PNPAGED_LOOKASIDE_LIST BlockLookaside;
  BOOLEAN LockStep;
  BOOLEAN Coupled;
  BOOLEAN ExplicitFeedback;
  BOOLEAN PacketHeaders;
  ENGINE_STATISTICS Stats;
  PENGINE_TRANSFER_OBSERVER Observer;
  PVOID ObserverContext;
};
