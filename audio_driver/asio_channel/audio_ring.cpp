/*
 * Keeps a byte ring under one spin lock, with a signed debt that holds both sides in step when one
 * falls behind. A lenient write that finds too little room makes the debt positive, and later
 * reads pay it with fill bytes. A lenient read that runs short makes it negative, and later writes
 * pay it by storing less. An input ring takes no writes and an output ring gives no reads until
 * Start; a reset clears both the debt and the started flag.
 */
#include "audio_ring.h"

#include "tvq7_trace.h"

#define TRACE_FLAG_AUDIO_RING 0x00000100

namespace {

// The debt saturates here: a side that stays away for good must not wrap it
// into a debt of the other sign.
const LONGLONG kDebtLimit = MAXLONG;

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

CAudioRing::CAudioRing()
    : m_Size(0),
      m_Fill(0),
      m_FrameBytes(0),
      m_Debt(0),
      m_WriteOffset(0),
      m_ReadOffset(0),
      m_Buffer(nullptr),
      m_AllocatedBytes(0),
      m_InitialFill(0),
      m_Started(0),
      m_FillByte(AUDIO_RING_PCM_FILL),
      m_IsInput(0),
      m_DebtEvents(0) {
  KeInitializeSpinLock(&m_Lock);
}

CAudioRing::~CAudioRing() { Free(); }

// The pool is allocated outside the lock, between a first hold that looks for an existing ring and
// a second that installs the new one. Calls for the same ring must therefore not overlap.
NTSTATUS CAudioRing::Allocate(POOL_TYPE PoolType, ULONG Size, ULONG FrameBytes, UCHAR FillByte, BOOLEAN IsInput) {
  if (Size == 0 || FrameBytes == 0 || Size > MAXULONG - 3) return STATUS_INVALID_PARAMETER;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  const BOOLEAN exists = m_Size != 0 ? TRUE : FALSE;
  KeReleaseInStackQueuedSpinLock(&lock);
  if (exists) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_AUDIO_RING, "ring allocated twice");
    return STATUS_UNSUCCESSFUL;
  }
  // Rounds up to a multiple of four, 10 to 12 for example; the limit on Size above keeps the
  // addition from wrapping. m_Size keeps the unrounded value, so offsets wrap at 10.
  const ULONG bytes = (Size + 3) & ~3UL;
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PoolType, bytes, AUDIO_RING_POOL_TAG));
  if (!buffer) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_AUDIO_RING, "no pool for a ring of %lu bytes", (unsigned long)Size);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlFillMemory(buffer, bytes, FillByte);
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  m_Buffer = buffer;
  m_AllocatedBytes = bytes;
  m_Size = Size;
  m_FrameBytes = FrameBytes;
  m_FillByte = FillByte;
  m_IsInput = IsInput ? 1 : 0;
  m_InitialFill = 0;
  m_Fill = 0;
  m_WriteOffset = 0;
  m_ReadOffset = 0;
  m_Debt = 0;
  m_Started = 0;
  KeReleaseInStackQueuedSpinLock(&lock);
  return STATUS_SUCCESS;
}

VOID CAudioRing::Free() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  // The buffer is detached under the lock and freed after it, so a read or write that comes later
  // finds no buffer and returns 0.
  PUCHAR buffer = m_Buffer;
  m_Buffer = nullptr;
  m_AllocatedBytes = 0;
  m_Size = 0;
  m_Fill = 0;
  m_WriteOffset = 0;
  m_ReadOffset = 0;
  m_Debt = 0;
  m_Started = 0;
  m_InitialFill = 0;
  KeReleaseInStackQueuedSpinLock(&lock);
  if (buffer) ExFreePoolWithTag(buffer, AUDIO_RING_POOL_TAG);
}

VOID CAudioRing::ResetLocked(ULONG InitialFill) {
  m_InitialFill = Min(InitialFill, m_Size);
  m_Fill = m_InitialFill;
  // A completely filled ring wraps the write offset to 0, and the modulo is skipped for a ring
  // without memory.
  m_WriteOffset = m_Size ? m_InitialFill % m_Size : 0;
  m_ReadOffset = 0;
  m_Debt = 0;
  m_Started = 0;
  if (m_Buffer) RtlFillMemory(m_Buffer, m_AllocatedBytes, m_FillByte);
}

VOID CAudioRing::Reset(ULONG InitialFill) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  ResetLocked(InitialFill);
  KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAudioRing::Reset() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  ResetLocked(m_InitialFill);
  KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAudioRing::Start() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  m_Started = 1;
  KeReleaseInStackQueuedSpinLock(&lock);
}

BOOLEAN CAudioRing::IsStarted() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  const BOOLEAN started = m_Started ? TRUE : FALSE;
  KeReleaseInStackQueuedSpinLock(&lock);
  return started;
}

VOID CAudioRing::AddDebtLocked(LONGLONG Delta) {
  LONGLONG debt = LONGLONG(m_Debt) + Delta;
  if (debt > kDebtLimit) debt = kDebtLimit;
  if (debt < -kDebtLimit) debt = -kDebtLimit;
  m_Debt = LONG(debt);
}

// Returns how many bytes count as accepted. A write that is not lenient leaves the rest to the
// caller and creates no debt.
ULONG CAudioRing::Write(const VOID *Data, ULONG Length, BOOLEAN Lenient) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  if (!m_Buffer || (m_IsInput && !m_Started)) {
    KeReleaseInStackQueuedSpinLock(&lock);
    return 0;
  }
  const UCHAR *source = static_cast<const UCHAR *>(Data);
  ULONG n = Length;
  ULONG dropped = 0;
  if (m_Debt < 0) {
    // The reader already went past these bytes; the block's head is stored.
    dropped = Min(n, ULONG(-LONGLONG(m_Debt)));
    m_Debt += LONG(dropped);
    n -= dropped;
  }
  const ULONG stored = Min(n, m_Size - m_Fill);
  if (Lenient && stored < n) {
    // With 100 bytes free and 200 to store, the debt grows by 100. Bytes are left over only once a
    // negative debt is fully paid, so the two signs never mix here.
    AddDebtLocked(LONGLONG(n - stored));
    InterlockedIncrement(&m_DebtEvents);
  }
  // Copies in two pieces at the end of the buffer: 300 bytes at offset 900 of 1000 go as 100 there
  // and 200 at the start, and the offset becomes 200.
  ULONG first = Min(stored, m_Size - m_WriteOffset);
  if (first) RtlCopyMemory(m_Buffer + m_WriteOffset, source, first);
  if (stored > first) RtlCopyMemory(m_Buffer, source + first, stored - first);
  m_WriteOffset = (m_WriteOffset + stored) % m_Size;
  m_Fill += stored;
  KeReleaseInStackQueuedSpinLock(&lock);
  // Dropped bytes count as accepted, so the caller does not offer them again.
  return stored + dropped;
}

ULONG CAudioRing::Read(VOID *Data, ULONG Length, BOOLEAN Lenient) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  if (!m_Buffer || (!m_IsInput && !m_Started)) {
    KeReleaseInStackQueuedSpinLock(&lock);
    return 0;
  }
  UCHAR *target = static_cast<UCHAR *>(Data);
  ULONG owed = 0;
  if (m_Debt > 0) {
    // With a debt of 100, a read of 300 bytes starts with 100 fill bytes and takes at most 200
    // from the ring.
    owed = Min(Length, ULONG(m_Debt));
    if (owed) RtlFillMemory(target, owed, m_FillByte);
    m_Debt -= LONG(owed);
  }
  const ULONG taken = Min(Length - owed, m_Fill);
  // A short lenient read leaves its shortfall for the writer to drop, on
  // top of what it still owes from earlier short reads.
  if (Lenient && owed + taken < Length) {
    AddDebtLocked(-LONGLONG(Length - owed - taken));
    InterlockedIncrement(&m_DebtEvents);
  }
  ULONG first = Min(taken, m_Size - m_ReadOffset);
  if (first) RtlCopyMemory(target + owed, m_Buffer + m_ReadOffset, first);
  if (taken > first) RtlCopyMemory(target + owed + first, m_Buffer, taken - first);
  m_ReadOffset = (m_ReadOffset + taken) % m_Size;
  m_Fill -= taken;
  KeReleaseInStackQueuedSpinLock(&lock);
  return owed + taken;
}

// Cancels opposite debts of a ring pair against each other once one exceeds its ring's size. The
// capture lock is taken first; code that needs both must keep this order or risk a deadlock.
VOID CAudioRing::BalanceDebts(CAudioRing *Capture, CAudioRing *Render) {
  if (!Capture || !Render || Capture == Render) return;
  KLOCK_QUEUE_HANDLE captureLock, renderLock;
  KeAcquireInStackQueuedSpinLock(&Capture->m_Lock, &captureLock);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&Render->m_Lock, &renderLock);
  const LONGLONG c = Capture->m_Debt, r = Render->m_Debt;
  const ULONGLONG cMagnitude = c < 0 ? ULONGLONG(-c) : ULONGLONG(c);
  const ULONGLONG rMagnitude = r < 0 ? ULONGLONG(-r) : ULONGLONG(r);
  const bool opposite = (c < 0 && r > 0) || (c > 0 && r < 0);
  const bool large = cMagnitude > Capture->m_Size || rMagnitude > Render->m_Size;
  if (opposite && large && Capture->m_FrameBytes && Render->m_FrameBytes) {
    const ULONGLONG cFrames = cMagnitude / Capture->m_FrameBytes;
    const ULONGLONG rFrames = rMagnitude / Render->m_FrameBytes;
    // The debt that is smaller in frames moves. Capture at +4800 with 6-byte frames owes 800
    // frames, render at -2000 with 4-byte frames owes 500: render goes to 0 and capture to 4800 -
    // 500 * 6 = 1800.
    CAudioRing *from = cFrames <= rFrames ? Capture : Render;
    CAudioRing *to = from == Capture ? Render : Capture;
    const ULONGLONG frames = from == Capture ? cFrames : rFrames;
    // Only whole frames are carried over, which keeps channels aligned; a remainder below one
    // frame is forgotten.
    const LONGLONG moved = LONGLONG(frames * to->m_FrameBytes);
    to->AddDebtLocked(from->m_Debt < 0 ? -moved : moved);
    from->m_Debt = 0;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&renderLock);
  KeReleaseInStackQueuedSpinLock(&captureLock);
}

// Each getter reads under the lock, but the value may be outdated once it returns.
#define AUDIO_RING_LOCKED_GETTER(Type, Name, Expression) \
  Type CAudioRing::Name() {                               \
    KLOCK_QUEUE_HANDLE lock;                              \
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);       \
    const Type value = (Expression);                      \
    KeReleaseInStackQueuedSpinLock(&lock);                \
    return value;                                         \
  }

AUDIO_RING_LOCKED_GETTER(ULONG, Size, m_Size)
AUDIO_RING_LOCKED_GETTER(ULONG, Fill, m_Fill)
AUDIO_RING_LOCKED_GETTER(LONG, Debt, m_Debt)
AUDIO_RING_LOCKED_GETTER(ULONG, FrameBytes, m_FrameBytes)
AUDIO_RING_LOCKED_GETTER(UCHAR, FillByte, m_FillByte)
AUDIO_RING_LOCKED_GETTER(BOOLEAN, IsInput, BOOLEAN(m_IsInput ? TRUE : FALSE))
