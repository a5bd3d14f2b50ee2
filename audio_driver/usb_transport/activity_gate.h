// A counting gate that fences requests against teardown: each request enters
// (refused once the gate is closed) and leaves; closing waits until the last
// one has left. Enter and leave may run at DISPATCH_LEVEL; closing blocks and
// must run at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

class CActivityGate {
 public:
  explicit CActivityGate(BOOLEAN Open = FALSE) { Initialize(Open); }

  // Count 0, idle, closed unless Open.
  VOID Initialize(BOOLEAN Open);

  // FALSE when closed; otherwise the caller is inside and must LeaveGate.
  BOOLEAN EnterGate();
  VOID LeaveGate();

  // Refuses new entries, then waits for every request inside to leave.
  VOID CloseGateAndWait();
  VOID ReopenGate();

 private:
  KSPIN_LOCK m_Lock;   // guards the three below
  KEVENT m_IdleEvent;  // notification event, signalled while nobody is inside
  ULONG m_Count;
  BOOLEAN m_Closed;
};
