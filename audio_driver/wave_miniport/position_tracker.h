// Play or record position of a wave stream, interpolated in time between
// the transfer completions the engine reports.
#pragma once

#include <wdm.h>

class CPositionTracker {
 public:
  CPositionTracker();

  // Buffer size in bytes; position, target and times back to 0, next
  // advance restarts the interpolation.
  VOID Reset(ULONG BufferSize, BOOLEAN Capture);
  // The next advance restarts the interpolation from the last target.
  VOID SetResync();
  // A transfer of `Bytes` client bytes lasting `Milliseconds` was reported.
  VOID Advance(ULONG Bytes, ULONG Milliseconds);
  // Byte offset into the cyclic buffer now (below the buffer size).
  ULONG GetPosition();

  ULONG BufferSize() const { return m_BufferSize; }

 private:
  // Interpolated position at `Now`, under the lock.
  ULONGLONG PositionAt(LONGLONG Now);
  VOID Rebase();

  KSPIN_LOCK m_Lock;
  BOOLEAN m_Capture;
  ULONG m_BufferSize;
  LONGLONG m_Frequency;
  // Byte counts kept below a few buffer sizes (both reduced together).
  ULONGLONG m_Position;
  ULONGLONG m_Target;
  LONGLONG m_LastTime;
  LONGLONG m_TargetTime;
  LONGLONG m_StartTime;
  ULONG m_TransferDuration;  // ms
  ULONG m_Resync;
};
