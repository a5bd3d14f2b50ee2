// The activity gate on the simulated machine, in virtual time.
#include "activity_gate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tvq7sim/gtest_machine.h"

namespace {

using tvq7sim::kMillisecond;

// The gate may be entered and left at DISPATCH_LEVEL, but waiting for it to drain blocks, so the
// fixture moves only chosen calls into a DPC while the test body stays able to wait.
class ActivityGateTest : public tvq7sim::MachineTest {
 protected:
  // Runs fn in a DPC (DISPATCH_LEVEL) and waits until it has run.
  template <class Fn>
  void AtDispatch(Fn fn) {
    // Both this context and the KDPC live on the stack frame. The wait at the end of the function
    // keeps the frame alive until the DPC has finished with them.
    struct Context {
      Fn *fn;
      KEVENT done;
    } context{&fn, {}};
    KeInitializeEvent(&context.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
          auto *ctx = static_cast<Context *>(c);
          EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
          (*ctx->fn)();
          // This must stay the last use of the context: once the event is set, the waiting thread
          // may return and its frame is gone.
          KeSetEvent(&ctx->done, IO_NO_INCREMENT, FALSE);
        },
        &context);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
  }
};

TEST_F(ActivityGateTest, EnterAndLeaveAtDispatchLevel) {
  CActivityGate gate(TRUE);
  BOOLEAN entered = FALSE;
  AtDispatch([&] { entered = gate.EnterGate(); });
  EXPECT_TRUE(entered);
  AtDispatch([&] { gate.LeaveGate(); });
  // Virtual time advances only when something waits, so an unchanged clock shows that the close
  // did not block.
  const LONGLONG before = machine().Now();
  gate.CloseGateAndWait();  // nobody inside: returns at once
  EXPECT_EQ(machine().Now(), before);
}

TEST_F(ActivityGateTest, CloseWaitsForTheLastRequestToLeave) {
  CActivityGate gate(TRUE);
  ASSERT_TRUE(gate.EnterGate());
  ASSERT_TRUE(gate.EnterGate());
  std::atomic<bool> closed{false};
  std::atomic<LONGLONG> closedAt{0};
  // CloseGateAndWait blocks while requests are inside, so it needs a thread of its own; the test
  // body then lets the requests out one by one.
  tvq7sim::Thread closer = machine().StartThread("closer", [&] {
    gate.CloseGateAndWait();
    closedAt = machine().Now();
    closed = true;
  });
  machine().RunFor(10 * kMillisecond);
  EXPECT_FALSE(closed) << "two requests inside";
  // The refused entry must not count as a request inside: the two leaves below balance the two
  // entries above, and the closer has to return after exactly those.
  EXPECT_FALSE(gate.EnterGate()) << "closing refuses new requests at once";
  gate.LeaveGate();
  machine().RunFor(10 * kMillisecond);
  EXPECT_FALSE(closed) << "one request still inside";
  // Taken just before the last leave. Equality with closedAt shows that this leave itself wakes
  // the closer, with no polling delay.
  const LONGLONG lastLeave = machine().Now();
  AtDispatch([&] { gate.LeaveGate(); });
  closer.Join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(closedAt.load(), lastLeave);
}

TEST_F(ActivityGateTest, ClosedGateRefusesUntilReopened) {
  CActivityGate gate(TRUE);
  gate.CloseGateAndWait();
  EXPECT_FALSE(gate.EnterGate());
  // Starts as TRUE so that the FALSE checked below can only have come from the gate.
  BOOLEAN entered = TRUE;
  AtDispatch([&] { entered = gate.EnterGate(); });
  EXPECT_FALSE(entered);
  gate.ReopenGate();
  ASSERT_TRUE(gate.EnterGate());
  gate.LeaveGate();
}

TEST_F(ActivityGateTest, GateInitialisedClosedRefusesUntilReopened) {
  CActivityGate gate(FALSE);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gate.EnterGate());
  gate.ReopenGate();
  EXPECT_TRUE(gate.EnterGate());
  gate.LeaveGate();
  // Initialising again puts the gate back into the closed state, although it had been opened in
  // between.
  gate.Initialize(FALSE);
  EXPECT_FALSE(gate.EnterGate());
}

TEST_F(ActivityGateTest, ExtraLeaveDoesNotWedgeTheGate) {
  CActivityGate gate(TRUE);
  gate.LeaveGate();  // unbalanced: ignored, not wrapped
  ASSERT_TRUE(gate.EnterGate());
  gate.LeaveGate();
  const LONGLONG before = machine().Now();
  gate.CloseGateAndWait();
  EXPECT_EQ(machine().Now(), before);
}

}  // namespace
