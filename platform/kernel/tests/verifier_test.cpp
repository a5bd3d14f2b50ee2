// Each verifier check fires on a deliberate fault, names the call site, and
// leaves the machine usable.
#include <wdm.h>

#include <functional>
#include <string>

#include "sim_time.h"
#include "tvq7sim/gtest_machine.h"

namespace {

using tvq7sim::kMillisecond;

using tvq7test::Relative;

// One row of the test table. The name becomes part of the gtest name, so it must be unique and
// limited to letters, digits and underscores. The check text is matched against the recorded
// violation, and several rows may share one text, as the "IRQL too high" rows do.
struct Fault {
  const char *name;
  const char *check;
  // Commits the misuse on the machine it is given, and holds further expectations about what the
  // refused call returned or left behind.
  std::function<void(tvq7sim::Machine &)> provoke;
};

// MachineTest supplies machine() and violations(), while WithParamInterface supplies the row
// through GetParam().
class VerifierTest : public tvq7sim::MachineTest, public ::testing::WithParamInterface<Fault> {};

// Runs one row inside EXPECT_VIOLATION, then reads the recorded violations to see where the fault
// was placed. The last part proves that the IRQL is back to normal and that the clock still runs.
TEST_P(VerifierTest, FiresNamesTheCallSiteAndLeavesTheMachineUsable) {
  const Fault &f = GetParam();
  EXPECT_VIOLATION(f.check, f.provoke(machine()));
  auto seen = violations().Seen();
  // An ASSERT rather than an EXPECT, because seen.back() below needs at least one element.
  ASSERT_FALSE(seen.empty());
  bool named = false;
  // The flag is overwritten, not accumulated, so when a row records the same check more than once
  // the last matching entry decides.
  for (const auto &v : seen)
    if (v.check == f.check) named = v.site.find("kernel_tests") != std::string::npos;
  EXPECT_TRUE(named) << seen.back().Describe();
  // Still a working machine at PASSIVE_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // The comparison is exact: running for one millisecond must move the clock by one millisecond,
  // neither less nor more.
  LONGLONG before = machine().Now();
  machine().RunFor(kMillisecond);
  EXPECT_EQ(machine().Now(), before + kMillisecond);
}

// A DPC is entered at DISPATCH_LEVEL and must return there. This one drops the old level and
// returns at HIGH_LEVEL.
VOID DpcLeavesIrqlRaised(PKDPC, PVOID, PVOID, PVOID) {
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
}

// Returns still owning the lock passed as its context. The AtDpcLevel form fits because a DPC
// already runs at DISPATCH_LEVEL.
VOID DpcKeepsLock(PKDPC, PVOID context, PVOID, PVOID) {
  KeAcquireSpinLockAtDpcLevel((PKSPIN_LOCK)context);
}

// Discards the previous level, so the work item returns at DISPATCH_LEVEL although it was entered
// at PASSIVE_LEVEL.
VOID WorkLeavesIrqlRaised(PVOID) { KeRaiseIrqlToDpcLevel(); }

// The KDPC lives on this stack frame, so the flush is required: it waits until the routine has
// run, and without it the queue could refer to a dead object.
void RunDpc(PKDEFERRED_ROUTINE routine, PVOID context) {
  KDPC dpc;
  KeInitializeDpc(&dpc, routine, context);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
}

// The test body expects PASSIVE_LEVEL after each row, so a lambda that raises the IRQL itself
// lowers it again, directly or through a release call. Objects live on the lambda's stack in many
// rows, so threads, timers and work items that use them must be finished before it returns.
const Fault kFaults[] = {
    {"WaitAtDispatchWithTimeout", "wait at raised IRQL",
     [](tvq7sim::Machine &m) {
       KEVENT e;
       KeInitializeEvent(&e, NotificationEvent, FALSE);
       // A non-zero timeout is what makes this wait a fault. With a zero timeout the same call
       // would be a legal poll at DISPATCH_LEVEL.
       LARGE_INTEGER timeout = Relative(10 * kMillisecond);
       KIRQL old = KeRaiseIrqlToDpcLevel();
       LONGLONG before = m.Now();
       // Refused as a poll: no time passes at DISPATCH_LEVEL.
       EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
       EXPECT_EQ(m.Now(), before);
       KeLowerIrql(old);
     }},
    {"WaitHoldingSpinLock", "wait while holding a spin lock",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KEVENT e;
       KeInitializeEvent(&e, NotificationEvent, FALSE);
       KIRQL old;
       KeAcquireSpinLock(&lock, &old);
       // The event is not signalled and the null timeout means forever, so a wait that was really
       // carried out would hang. STATUS_TIMEOUT shows that it was refused.
       EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
       // The refused wait leaves the lock owned, so this is a correct release that also restores
       // the old IRQL.
       KeReleaseSpinLock(&lock, old);
     }},
    {"DelayAtDispatch", "IRQL too high",
     [](tvq7sim::Machine &) {
       LARGE_INTEGER interval = Relative(kMillisecond);
       KIRQL old = KeRaiseIrqlToDpcLevel();
       // A delay blocks the thread, which is allowed up to APC_LEVEL and not at DISPATCH_LEVEL.
       KeDelayExecutionThread(KernelMode, FALSE, &interval);
       KeLowerIrql(old);
     }},
    {"ReleaseLockNotHeld", "spin lock released but not held",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       // Raised first so that the release happens at the proper IRQL and missing ownership is the
       // only fault. The release then lowers to the old level.
       KIRQL old = KeRaiseIrqlToDpcLevel();
       KeReleaseSpinLock(&lock, old);
     }},
    {"ReleaseLockHeldByAnotherThread", "spin lock released but not held",
     [](tvq7sim::Machine &m) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KEVENT held, release;
       KeInitializeEvent(&held, NotificationEvent, FALSE);
       KeInitializeEvent(&release, NotificationEvent, FALSE);
       // The holder spins at DISPATCH_LEVEL, where it may not block on an event, so it is told to
       // go on through an atomic flag.
       std::atomic<bool> releasing{false};
       auto holder = m.StartThread("holder", [&] {
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         KeSetEvent(&held, 0, FALSE);
         while (!releasing) YieldProcessor();
         KeReleaseSpinLock(&lock, old);
       });
       // Waits until the other thread owns the lock. Otherwise the release below could meet a free
       // lock, which is the previous row's case.
       KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
       // Filled in by hand to look like the handle of an earlier acquire, which lets this thread
       // call release for a lock it did not take.
       KLOCK_QUEUE_HANDLE handle;
       handle.LockQueue.Lock = &lock;
       handle.OldIrql = PASSIVE_LEVEL;
       KIRQL old = KeRaiseIrqlToDpcLevel();
       KeReleaseInStackQueuedSpinLock(&handle);
       EXPECT_FALSE(KeTestSpinLock(&lock));  // the holder still has it
       KeLowerIrql(old);
       // The holder may go on only after the lock was tested above. Join comes before the end of
       // the lambda because the thread uses the lock, the event and the flag by reference.
       releasing = true;
       holder.Join();
     }},
    {"ReleaseLockAtWrongIrql", "spin lock released at the wrong IRQL",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old = KeRaiseIrqlToDpcLevel();
       KeAcquireSpinLockAtDpcLevel(&lock);
       KIRQL dispatch;
       // Moves from DISPATCH_LEVEL to HIGH_LEVEL, so the release below runs at the wrong level.
       // The saved value is DISPATCH_LEVEL, which the release takes as the level to return to.
       KeRaiseIrql(HIGH_LEVEL, &dispatch);
       KeReleaseSpinLock(&lock, dispatch);
       // KeTestSpinLock gives TRUE for a free lock, so the release took effect although it was
       // reported.
       EXPECT_TRUE(KeTestSpinLock(&lock));
       KeLowerIrql(old);
     }},
    {"AcquireAtDpcLevelFromPassive", "spin lock used below DISPATCH_LEVEL",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       // The IRQL is still PASSIVE_LEVEL here, and this form does not raise it, which is the
       // fault.
       KeAcquireSpinLockAtDpcLevel(&lock);
       // Raises before the release so that the second half of the pair is correct and adds no
       // fault of its own.
       KIRQL old = KeRaiseIrqlToDpcLevel();
       KeReleaseSpinLockFromDpcLevel(&lock);
       KeLowerIrql(old);
     }},
    {"AcquireRecursively", "spin lock acquired recursively",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KLOCK_QUEUE_HANDLE outer, inner;
       KeAcquireInStackQueuedSpinLock(&lock, &outer);
       KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &inner);  // would spin forever
       // One release is enough to free the lock, as the test below confirms: the refused inner
       // acquire left no second ownership, and its handle is not released.
       KeReleaseInStackQueuedSpinLock(&outer);
       EXPECT_TRUE(KeTestSpinLock(&lock));
     }},
    {"LowerIrqlUpwards", "IRQL raised by a lowering call",
     [](tvq7sim::Machine &) { KeLowerIrql(DISPATCH_LEVEL); }},
    {"RaiseIrqlDownwards", "IRQL lowered by a raising call",
     [](tvq7sim::Machine &) {
       KIRQL old = KeRaiseIrqlToDpcLevel(), ignored;
       // Asks a raising call to go from DISPATCH_LEVEL down to PASSIVE_LEVEL. The level must stay
       // as it was, so the final lowering call starts from DISPATCH_LEVEL.
       KeRaiseIrql(PASSIVE_LEVEL, &ignored);
       EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
       KeLowerIrql(old);
     }},
    {"LowerIrqlHoldingLock", "IRQL lowered while holding a spin lock",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old;
       KeAcquireSpinLock(&lock, &old);
       // Lowers the IRQL by hand while the lock is still owned, instead of letting the release do
       // it.
       KeLowerIrql(PASSIVE_LEVEL);
       // Goes back to DISPATCH_LEVEL so that the release is legal. The saved value is the level
       // the faulty call left, and the release returns to it.
       KIRQL again = KeRaiseIrqlToDpcLevel();
       KeReleaseSpinLock(&lock, again);
     }},
    {"PagedPoolAtDispatch", "IRQL too high",
     [](tvq7sim::Machine &) {
       KIRQL old = KeRaiseIrqlToDpcLevel();
       // Paged pool may be allocated up to APC_LEVEL. The call must return null, so there is no
       // block to free.
       EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, 'Test'), nullptr);
       KeLowerIrql(old);
     }},
    {"ThreadCreationAtDispatch", "IRQL too high",
     [](tvq7sim::Machine &) {
       HANDLE h;
       KIRQL old = KeRaiseIrqlToDpcLevel();
       NTSTATUS status = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                              [](PVOID) {}, nullptr);
       KeLowerIrql(old);
       // Allows for both outcomes, since the call may be reported and still create the thread. In
       // that case the thread must have ended and its handle be closed before the row is over.
       if (NT_SUCCESS(status)) {
         PVOID t;
         // A wait takes an object pointer, not a handle, hence the conversion. The reference it
         // adds is dropped after the wait, separately from the handle.
         ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &t, nullptr);
         KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
         ObDereferenceObject(t);
         ZwClose(h);
       }
     }},
    {"PassiveOnlyRoutineAtApc", "IRQL too high",
     [](tvq7sim::Machine &) {
       KIRQL old;
       // APC_LEVEL is one step above PASSIVE_LEVEL, the smallest possible overstep of the limit.
       KeRaiseIrql(APC_LEVEL, &old);
       // Calls the check directly with a routine name. It returns false above the limit and, once
       // the level is lowered, true at the limit itself.
       EXPECT_FALSE(tvq7sim::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey"));
       KeLowerIrql(old);
       EXPECT_TRUE(tvq7sim::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey"));
     }},
    {"PoolFreedTwice", "pool freed twice",
     [](tvq7sim::Machine &) {
       PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'Test');
       ExFreePoolWithTag(p, 'Test');
       // The pointer is already stale here. The check has to recognise the address without relying
       // on the block still being allocated.
       ExFreePoolWithTag(p, 'Test');
     }},
    {"PoolFreedWithWrongTag", "pool freed with the wrong tag",
     [](tvq7sim::Machine &m) {
       PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'Test');
       // Same four letters as the allocation tag in another order, so the tags differ.
       ExFreePoolWithTag(p, 'Tset');
       EXPECT_TRUE(m.PoolAllocations().empty());  // freed all the same
     }},
    {"FreeOfNonPoolMemory", "bad pool free",
     [](tvq7sim::Machine &) {
       // Static storage, so the address did not come from a pool allocation.
       static char notPool[16];
       ExFreePool(notPool);
     }},
    {"PoolFreedWithActiveTimer", "pool freed while in use",
     [](tvq7sim::Machine &m) {
       PKTIMER timer = (PKTIMER)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), 'Test');
       KeInitializeTimer(timer);
       // Due in 5 ms, but the block that contains the timer is freed at once.
       KeSetTimer(timer, Relative(5 * kMillisecond), nullptr);
       ExFreePoolWithTag(timer, 'Test');
       // Runs 10 ms, past the 5 ms due time, so a timer still queued would expire inside freed
       // memory during this call.
       m.RunFor(10 * kMillisecond);  // the timer was cancelled, nothing touches the block
     }},
    {"LookasideEntryFreedTwice", "lookaside misuse",
     [](tvq7sim::Machine &) {
       NPAGED_LOOKASIDE_LIST list;
       ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 56, 'Test', 0);
       PVOID e = ExAllocateFromNPagedLookasideList(&list);
       ExFreeToNPagedLookasideList(&list, e);
       // The first free gave the entry back to the list, so this caller no longer owns it.
       ExFreeToNPagedLookasideList(&list, e);
       ExDeleteNPagedLookasideList(&list);
     }},
    {"LookasideEntryFreedToAnotherList", "lookaside misuse",
     [](tvq7sim::Machine &) {
       NPAGED_LOOKASIDE_LIST a, b;
       ExInitializeNPagedLookasideList(&a, nullptr, nullptr, 0, 56, 'Test', 0);
       ExInitializeNPagedLookasideList(&b, nullptr, nullptr, 0, 56, 'Test', 0);
       PVOID e = ExAllocateFromNPagedLookasideList(&a);
       // The entry came from the other list, and a lookaside entry must go back where it was
       // allocated. The correct free follows before both lists are deleted.
       ExFreeToNPagedLookasideList(&b, e);
       ExFreeToNPagedLookasideList(&a, e);
       ExDeleteNPagedLookasideList(&a);
       ExDeleteNPagedLookasideList(&b);
     }},
    {"LookasideUsedAfterDelete", "lookaside misuse",
     [](tvq7sim::Machine &) {
       NPAGED_LOOKASIDE_LIST list;
       ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 56, 'Test', 0);
       ExDeleteNPagedLookasideList(&list);
       // A deleted list must hand out null, not memory.
       EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
     }},
    {"PoolFreedWithLiveLookaside", "pool freed while in use",
     [](tvq7sim::Machine &) {
       auto list = (PNPAGED_LOOKASIDE_LIST)ExAllocatePoolWithTag(
           NonPagedPoolNx, sizeof(NPAGED_LOOKASIDE_LIST), 'Test');
       ExInitializeNPagedLookasideList(list, nullptr, nullptr, 0, 56, 'Test', 0);
       // Frees the block without ExDeleteNPagedLookasideList, while the list inside it is still
       // initialized.
       ExFreePoolWithTag(list, 'Test');
     }},
    {"MutexReleasedByNonOwner", "mutex released by a thread that does not own it",
     [](tvq7sim::Machine &) {
       KMUTEX mutex;
       KeInitializeMutex(&mutex, 0);
       // A free mutex has state 1, and KeReleaseMutex returns the previous state. The state read
       // afterwards is 1 again, so the refused release did not count it up to 2.
       EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 1);
       EXPECT_EQ(KeReadStateMutex(&mutex), 1);
     }},
    {"WaitOnUninitializedObject", "wait on an uninitialized object",
     [](tvq7sim::Machine &) {
       // Zero-filled but not passed to KeInitializeEvent. The wait has no timeout, so it must fail
       // with a status instead of blocking.
       KEVENT zeroed{};
       EXPECT_EQ(KeWaitForSingleObject(&zeroed, Executive, KernelMode, FALSE, nullptr),
                 STATUS_INVALID_PARAMETER);
     }},
    {"ManyObjectsWithoutWaitBlocks", "bad wait",
     [](tvq7sim::Machine &) {
       // Four objects are one more than THREAD_WAIT_OBJECTS, which is 3. Up to that number a
       // thread's built-in wait blocks serve, beyond it the caller must pass an array, and here it
       // is null.
       KEVENT e[4];
       PVOID objects[4];
       for (int i = 0; i < 4; ++i) {
         // Created signalled, so an accepted wait would succeed at once. The error status can then
         // come only from the argument check.
         KeInitializeEvent(&e[i], NotificationEvent, TRUE);
         objects[i] = &e[i];
       }
       EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                          nullptr),
                 STATUS_INVALID_PARAMETER);
     }},
    {"DpcReturnsAtRaisedIrql", "DPC returned at the wrong IRQL",
     [](tvq7sim::Machine &) { RunDpc(DpcLeavesIrqlRaised, nullptr); }},
    {"DpcReturnsHoldingLock", "DPC returned holding a spin lock",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       // The lock can live on this stack because RunDpc returns after the DPC has finished.
       RunDpc(DpcKeepsLock, &lock);
     }},
    {"WorkItemReturnsAtRaisedIrql", "work item returned at raised IRQL",
     [](tvq7sim::Machine &m) {
       WORK_QUEUE_ITEM item;
       ExInitializeWorkItem(&item, WorkLeavesIrqlRaised, nullptr);
       ExQueueWorkItem(&item, DelayedWorkQueue);
       // Gives a worker time to run the item, which must be done before its stack storage
       // disappears.
       m.RunFor(kMillisecond);
     }},
    {"WorkItemQueuedTwice", "work item queued twice",
     [](tvq7sim::Machine &m) {
       KEVENT gate;
       KeInitializeEvent(&gate, NotificationEvent, FALSE);
       // Keep every worker busy so the item stays queued.
       struct Blocker {
         WORK_QUEUE_ITEM item;
       };
       // A lambda passed as a plain function pointer cannot capture, so the workers reach the gate
       // through static storage.
       static KEVENT *g;
       g = &gate;
       // The row depends on 16 blockers being enough to occupy the delayed workers. With an idle
       // worker left, the item could be taken between the two queue calls and no fault would
       // occur.
       Blocker blockers[16];
       for (auto &b : blockers) {
         ExInitializeWorkItem(&b.item, [](PVOID) {
           KeWaitForSingleObject(g, Executive, KernelMode, FALSE, nullptr);
         }, nullptr);
         ExQueueWorkItem(&b.item, DelayedWorkQueue);
       }
       WORK_QUEUE_ITEM item;
       ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
       ExQueueWorkItem(&item, DelayedWorkQueue);
       ExQueueWorkItem(&item, DelayedWorkQueue);
       // A notification event stays signalled, so one set releases all the blockers. The run after
       // it lets them and the item finish while their storage still exists.
       KeSetEvent(&gate, 0, FALSE);
       m.RunFor(kMillisecond);
     }},
    // Two spin locks taken in both orders, at different times: no hang
    // today, a deadlock on two processors some day.
    {"SpinLockOrderInversion", "lock order inversion",
     [](tvq7sim::Machine &) {
       KSPIN_LOCK a, b;
       KeInitializeSpinLock(&a);
       KeInitializeSpinLock(&b);
       KIRQL old;
       KeAcquireSpinLock(&a, &old);
       KeAcquireSpinLockAtDpcLevel(&b);
       KeReleaseSpinLockFromDpcLevel(&b);
       KeReleaseSpinLock(&a, old);
       // Both locks are free again by now, so taking b before a cannot hang. The report has to
       // come from remembering the earlier order.
       KeAcquireSpinLock(&b, &old);
       KeAcquireSpinLockAtDpcLevel(&a);
       KeReleaseSpinLockFromDpcLevel(&a);
       KeReleaseSpinLock(&b, old);
     }},
    {"MutexOrderInversion", "lock order inversion",
     [](tvq7sim::Machine &) {
       KMUTEX a, b;
       KeInitializeMutex(&a, 0);
       KeInitializeMutex(&b, 0);
       // Waiting on a mutex acquires it. One thread takes the pair in both orders, so nothing
       // blocks here either.
       KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
       KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
       KeReleaseMutex(&b, FALSE);
       KeReleaseMutex(&a, FALSE);
       KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
       KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
       KeReleaseMutex(&a, FALSE);
       KeReleaseMutex(&b, FALSE);
     }},
    // Each thread waits for the mutex the other owns while a periodic timer
    // keeps the clock going: reported at once, not when time runs out.
    {"MutexCycleWhileTimersPend", "deadlock",
     [](tvq7sim::Machine &m) {
       KMUTEX a, b;
       KeInitializeMutex(&a, 0);
       KeInitializeMutex(&b, 0);
       KTIMER ticker;
       KeInitializeTimer(&ticker);
       // First due after 1 ms and then each millisecond, so there is always a future event and the
       // machine cannot find the deadlock by running out of work.
       KeSetTimerEx(&ticker, Relative(kMillisecond), 1, nullptr);
       KEVENT owned;
       KeInitializeEvent(&owned, NotificationEvent, FALSE);
       KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
       // Takes b, announces it, then blocks on a, which the main thread already owns. That is the
       // first half of the cycle.
       auto other = m.StartThread("other", [&] {
         KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
         KeSetEvent(&owned, 0, FALSE);
         // The wait may end with a failure status once the deadlock is reported, so the mutex is
         // released only if it was really acquired.
         if (KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0)
           KeReleaseMutex(&a, FALSE);
         KeReleaseMutex(&b, FALSE);
       });
       KeWaitForSingleObject(&owned, Executive, KernelMode, FALSE, nullptr);
       m.RunFor(kMillisecond);  // the other one waits for a by now
       // Closes the cycle: this thread owns a and asks for b, while the other owns b and asks for
       // a.
       if (KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0)
         KeReleaseMutex(&b, FALSE);
       KeReleaseMutex(&a, FALSE);
       other.Join();
       // A periodic timer stays queued until it is cancelled, so this must happen before the stack
       // object goes away.
       KeCancelTimer(&ticker);
     }},
    // The same with resources: each thread waits for the resource the other
    // holds (one of them shared), reported at once.
    {"ResourceCycleWhileTimersPend", "deadlock",
     [](tvq7sim::Machine &m) {
       ERESOURCE a, b;
       ExInitializeResourceLite(&a);
       ExInitializeResourceLite(&b);
       KTIMER ticker;
       KeInitializeTimer(&ticker);
       KeSetTimerEx(&ticker, Relative(kMillisecond), 1, nullptr);
       KEVENT held;
       KeInitializeEvent(&held, NotificationEvent, FALSE);
       ExAcquireResourceExclusiveLite(&a, TRUE);
       auto other = m.StartThread("other", [&] {
         // A shared hold is enough to block the exclusive request that the main thread makes
         // below.
         ExAcquireResourceSharedLite(&b, TRUE);
         KeSetEvent(&held, 0, FALSE);
         if (ExAcquireResourceSharedLite(&a, TRUE)) ExReleaseResourceLite(&a);
         ExReleaseResourceLite(&b);
       });
       KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
       m.RunFor(kMillisecond);  // the other one waits for a by now
       // This request closes the cycle. The function returns a BOOLEAN, and the resource is
       // released only when it was granted.
       if (ExAcquireResourceExclusiveLite(&b, TRUE)) ExReleaseResourceLite(&b);
       ExReleaseResourceLite(&a);
       other.Join();
       KeCancelTimer(&ticker);
       // Resources must be deleted before their memory is reused, and only after the join, when
       // the other thread has let go of them.
       ExDeleteResourceLite(&a);
       ExDeleteResourceLite(&b);
     }},
    // A cycle through a mutex and a resource.
    {"ResourceAndMutexCycleWhileTimersPend", "deadlock",
     [](tvq7sim::Machine &m) {
       ERESOURCE resource;
       ExInitializeResourceLite(&resource);
       KMUTEX mutex;
       KeInitializeMutex(&mutex, 0);
       KTIMER ticker;
       KeInitializeTimer(&ticker);
       KeSetTimerEx(&ticker, Relative(kMillisecond), 1, nullptr);
       KEVENT owned;
       KeInitializeEvent(&owned, NotificationEvent, FALSE);
       ExAcquireResourceExclusiveLite(&resource, TRUE);
       auto other = m.StartThread("other", [&] {
         KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
         KeSetEvent(&owned, 0, FALSE);
         if (ExAcquireResourceSharedLite(&resource, TRUE)) ExReleaseResourceLite(&resource);
         KeReleaseMutex(&mutex, FALSE);
       });
       KeWaitForSingleObject(&owned, Executive, KernelMode, FALSE, nullptr);
       m.RunFor(kMillisecond);  // the other one waits for the resource by now
       // Closes the cycle across two lock kinds: this thread holds the resource and wants the
       // mutex, the other holds the mutex and wants the resource.
       if (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0)
         KeReleaseMutex(&mutex, FALSE);
       ExReleaseResourceLite(&resource);
       other.Join();
       KeCancelTimer(&ticker);
       ExDeleteResourceLite(&resource);
     }},
    {"ResourceAndMutexOrderInversion", "lock order inversion",
     [](tvq7sim::Machine &) {
       ERESOURCE resource;
       ExInitializeResourceLite(&resource);
       KMUTEX mutex;
       KeInitializeMutex(&mutex, 0);
       // First order is resource, then mutex. The second pass reverses it and takes the resource
       // exclusive instead of shared, so the order must be tracked across lock kinds and modes.
       ExAcquireResourceSharedLite(&resource, TRUE);
       KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
       KeReleaseMutex(&mutex, FALSE);
       ExReleaseResourceLite(&resource);
       KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
       ExAcquireResourceExclusiveLite(&resource, TRUE);
       ExReleaseResourceLite(&resource);
       KeReleaseMutex(&mutex, FALSE);
       ExDeleteResourceLite(&resource);
     }},
    {"ResourceExclusiveWhileHeldShared", "resource acquired exclusive while held shared",
     [](tvq7sim::Machine &) {
       ERESOURCE resource;
       ExInitializeResourceLite(&resource);
       ExAcquireResourceSharedLite(&resource, TRUE);
       // An exclusive request would have to wait for the caller's own shared hold to end, so with
       // waiting allowed it could not finish. It must return FALSE, which leaves one hold to
       // release.
       EXPECT_FALSE(ExAcquireResourceExclusiveLite(&resource, TRUE));
       ExReleaseResourceLite(&resource);
       ExDeleteResourceLite(&resource);
     }},
    {"ResourceReleasedButNotHeld", "resource released but not held",
     [](tvq7sim::Machine &) {
       ERESOURCE resource;
       ExInitializeResourceLite(&resource);
       ExReleaseResourceLite(&resource);
       ExDeleteResourceLite(&resource);
     }},
    {"PagedCodeAtDispatchLevel", "paged code above APC_LEVEL",
     [](tvq7sim::Machine &) {
       KIRQL old = KeRaiseIrqlToDpcLevel();
       // The macro checks that the current IRQL is at most APC_LEVEL, and DISPATCH_LEVEL is one
       // above that.
       PAGED_CODE();
       KeLowerIrql(old);
     }},
};

// Creates one test for each table row, so a new row needs no other registration.
INSTANTIATE_TEST_SUITE_P(Checks, VerifierTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                           // Uses the row's name instead of an index, so a test name ends in, for
                           // example, "/DelayAtDispatch" and can be filtered by it.
                           return std::string(info.param.name);
                         });

// A fixture without a parameter, for tests of the report itself rather than of one table row.
class VerifierReportTest : public tvq7sim::MachineTest {};

// Looks for the file name alone in the location text, so moving this code to another line does not
// break the test.
TEST_F(VerifierReportTest, LocationGivesTheSourceLine) {
  EXPECT_VIOLATION("IRQL raised by a lowering call", KeLowerIrql(DISPATCH_LEVEL));
  std::string where = violations().Seen().back().Location();
  EXPECT_NE(where.find("verifier_test.cpp"), std::string::npos) << where;
}

// Reports a violation whose check is named by the caller. The count is still 1 after
// EXPECT_VIOLATION, so the macro leaves the record in place until ClearViolations drops it.
TEST_F(VerifierReportTest, StandInCodeReportsThroughTheMachine) {
  EXPECT_VIOLATION("IRP completed twice",
                   machine().ReportViolation("IRP completed twice", "test", nullptr));
  EXPECT_EQ(machine().ViolationCount(), 1u);
  machine().ClearViolations();
  EXPECT_EQ(machine().ViolationCount(), 0u);
}

// Builds its own machine instead of using the fixture, because the verifier is switched off
// through the constructor options. Releasing an unowned mutex is reported in the table above, but
// here the count must stay 0.
TEST(VerifierOff, ChecksAreSilentWithoutTheVerifier) {
  tvq7sim::MachineOptions options;
  options.verifier = false;
  tvq7sim::Machine m(options);
  KeLowerIrql(PASSIVE_LEVEL);
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(m.ViolationCount(), 0u);
}

}  // namespace
