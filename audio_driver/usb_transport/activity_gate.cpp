/*
 * The count, the closed flag and the idle event change together under one queued spin lock, so the
 * event stays signalled exactly while the count is zero and a closer can wait on it after dropping
 * the lock.
 */
#include "activity_gate.h"

#include "device_values.h"  // trace flag
#include "tvq7_trace.h"

VOID CActivityGate::Initialize(BOOLEAN Open) {
  KeInitializeSpinLock(&m_Lock);
  // Signalled from the start, so a gate nobody has entered closes without waiting.
  KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
  m_Count = 0;
  m_Closed = Open ? FALSE : TRUE;
}

BOOLEAN CActivityGate::EnterGate() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  const BOOLEAN entered = m_Closed ? FALSE : TRUE;
  if (entered) {
    ++m_Count;
    KeClearEvent(&m_IdleEvent);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return entered;
}

VOID CActivityGate::LeaveGate() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  // A leave without an enter must not wrap the count: the gate would never
  // be idle again and closing it would wait for ever.
  const BOOLEAN unbalanced = m_Count == 0 ? TRUE : FALSE;
  if (!unbalanced && --m_Count == 0) KeSetEvent(&m_IdleEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (unbalanced) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE_VALUES, "activity gate left more often than entered");
}

VOID CActivityGate::CloseGateAndWait() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  // Set before the wait, so until a reopen the count can only fall. The lock is released first
  // because a thread cannot block at the DISPATCH_LEVEL it raises to.
  m_Closed = TRUE;
  KeReleaseInStackQueuedSpinLock(&lock);
  KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, nullptr);
}

VOID CActivityGate::ReopenGate() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
  m_Closed = FALSE;
  KeReleaseInStackQueuedSpinLock(&lock);
}
