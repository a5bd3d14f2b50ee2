// CPositionTracker: the reported position runs linearly from where it was
// towards the end of the last reported transfer, reaching it when that
// transfer's duration has passed.
#include "position_tracker.h"

CPositionTracker::CPositionTracker()
    : m_Capture(FALSE),
      m_BufferSize(0),
      m_Frequency(1),
      m_Position(0),
      m_Target(0),
      m_LastTime(0),
      m_TargetTime(0),
      m_StartTime(0),
      m_TransferDuration(0),
      m_Resync(1) {
  KeInitializeSpinLock(&m_Lock);
}

VOID CPositionTracker::Reset(ULONG BufferSize, BOOLEAN Capture) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  m_BufferSize = BufferSize;
  m_Capture = Capture;
  m_Position = m_Target = 0;
  m_LastTime = m_TargetTime = m_StartTime = 0;
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  m_Frequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  m_Resync = 1;
  m_TransferDuration = 0;
  KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CPositionTracker::SetResync() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  m_Resync = 1;
  KeReleaseInStackQueuedSpinLock(&lock);
}

// Both counts lose the same whole buffers, so their distance stays.
VOID CPositionTracker::Rebase() {
  if (!m_BufferSize) return;
  ULONGLONG low = m_Position < m_Target ? m_Position : m_Target;
  ULONGLONG laps = low / m_BufferSize;
  m_Position -= laps * m_BufferSize;
  m_Target -= laps * m_BufferSize;
}

ULONGLONG CPositionTracker::PositionAt(LONGLONG Now) {
  if (m_LastTime >= Now) return m_Position;
  if (Now >= m_TargetTime || m_LastTime == m_TargetTime) {
    // The interpolation goes on from here: a later advance must not start
    // from an older position and step back.
    m_Position = m_Target;
    m_LastTime = Now;
    return m_Target;
  }
  ULONGLONG span = (ULONGLONG)(m_TargetTime - m_LastTime);
  ULONGLONG after = (ULONGLONG)(Now - m_LastTime);
  // Position <= target; the distance is at most a few buffers and the
  // times at most a transfer apart, so this stays within 64 bits.
  ULONGLONG result = m_Position + (after * (m_Target - m_Position)) / span;
  m_Position = result;
  m_LastTime = Now;
  return result;
}

VOID CPositionTracker::Advance(ULONG Bytes, ULONG Milliseconds) {
  LONGLONG now = KeQueryPerformanceCounter(NULL).QuadPart;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  if (m_Resync) {
    m_Resync = 0;
    m_Position = m_Target;
    m_LastTime = now;
    m_Target += Bytes;
    m_TargetTime = now + (LONGLONG)Milliseconds * m_Frequency / 1000;
    m_StartTime = now;
    m_TransferDuration = Milliseconds;
  } else {
    // Continue from the position reported at this instant.
    PositionAt(now);
    m_Target += Bytes;
    m_TargetTime = now + (LONGLONG)m_TransferDuration * m_Frequency / 1000;
  }
  Rebase();
  KeReleaseInStackQueuedSpinLock(&lock);
}

ULONG CPositionTracker::GetPosition() {
  LONGLONG now = KeQueryPerformanceCounter(NULL).QuadPart;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  Rebase();
  ULONGLONG result = PositionAt(now);
  ULONG position = m_BufferSize ? (ULONG)(result % m_BufferSize) : 0;
  KeReleaseInStackQueuedSpinLock(&lock);
  return position;
}
