// IRQL, spin locks, interlocked lists, dispatcher objects and waits, timers,
// DPCs, work items, system threads, objects and handles.
#include <dlfcn.h>
#include <sched.h>

#include "kernel_internal.h"

using namespace tvq7sim;

namespace {

// Runs kernel threads, waits, DPCs and work items on ordinary threads, and hands broken rules to
// Violate. IRQL and held spin locks live in each thread's ThreadLocal; dispatcher objects, timers
// and queues are guarded by mu, object records and handles by objectMu. Waits pass from the Ke
// routines through DoWait, which checks them, into MachineImpl; a state change sets SignalState
// and calls SignalLocked under mu. Queued DPCs and work items are run by DpcThreadMain and
// WorkerMain with mu dropped. Entry points take the return address and pass it down, so that a
// report points at the driver.
constexpr int kMaxWorkers = 16;
// KeInitializeDpc stores this in Type and KeInsertQueueDpc tests it, so a merely zeroed DPC is
// reported and not queued.
constexpr UCHAR kDpcObject = 0x13;

// The address of this object is the type's identity: ObReferenceObjectByHandle compares pointers
// and does not look at the name.
_OBJECT_TYPE g_threadType = {"Thread"};
// PsThreadType points at this pointer, so callers write *PsThreadType to get the type itself.
POBJECT_TYPE g_threadTypePointer = &g_threadType;

// This thread's per-machine state, registered with the current machine.
ThreadLocal &Self() {
  ThreadLocal &tl = Tls();
  MachineImpl *impl = CurrentImpl();
  // A differing generation means that this thread was last registered with another machine.
  // Current() is called for the registration, and its result is not needed. With no current
  // machine the state is returned as it is.
  if (impl && tl.generation != impl->generation) impl->Current();
  return tl;
}

// The address of the thread's state serves as the owner value in a lock. It is not zero, so 0 can
// mean free, and SpinCycle casts it back to reach the holder.
ULONG_PTR OwnerId(ThreadLocal &tl) { return (ULONG_PTR)&tl; }

void InitHeader(DISPATCHER_HEADER *h, UCHAR type, LONG state) {
  h->Lock = 0;
  h->Type = type;
  h->Signalling = 0;
  h->Size = 0;
  h->Inserted = 0;
  h->SignalState = state;
  // An empty list links to itself, so both links are non-null from here on; HeaderLooksInitialized
  // relies on that.
  InitializeListHead(&h->WaitListHead);
}

// A plausibility test: zeroed memory fails on the null links, and other kinds of object fail when
// their Type lies above the last timer type.
bool HeaderLooksInitialized(const DISPATCHER_HEADER *h) {
  return h && h->WaitListHead.Flink && h->WaitListHead.Blink &&
         (h->Type <= TimerSynchronizationObject);
}

void Spin(volatile ULONG_PTR *lock, ULONG_PTR me) {
  unsigned spins = 0;
  for (;;) {
    // A failed exchange writes the value it found into expected. Without the reset to 0, the next
    // try could match the holder's id and take a lock that is still held.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    SpinPause(spins);
  }
}

// Each holder in the chain spins for a lock the next one holds: the
// description when the chain comes back to this thread.
std::string SpinCycle(ThreadLocal &tl, PKSPIN_LOCK lock) {
  std::string s;
  PKSPIN_LOCK cur = lock;
  // The limit ends a walk that gets into a cycle without this thread. Example: A holds L1 and
  // spins for L2, while B holds L2 and spins for L1. A starts at L2, finds B, follows it to L1,
  // finds itself there and returns the text.
  for (int steps = 0; steps < 16 && cur; ++steps) {
    auto *owner = (ThreadLocal *)__atomic_load_n(cur, __ATOMIC_ACQUIRE);
    // A free lock breaks the chain, as does a holder that is not spinning; the empty string then
    // means no deadlock.
    if (!owner) return std::string();
    s += Format("spin lock %s is held by '%s'", Hex(cur).c_str(),
                owner->self ? owner->self->name.c_str() : "?");
    if (owner == &tl) return s;
    s += ", which spins for ";
    cur = owner->spinningOn.load(std::memory_order_acquire);
  }
  return std::string();
}

// Spins for a verified spin lock; false (after a report) when the holders
// spin for each other, which on Windows would hang the processors.
bool SpinChecked(ThreadLocal &tl, PKSPIN_LOCK lock, const char *routine, const void *caller) {
  ULONG_PTR me = OwnerId(tl);
  unsigned spins = 0, checks = 0;
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      // Cleared on success, or other threads walking the chain would take this thread for one
      // still waiting.
      tl.spinningOn.store(nullptr, std::memory_order_release);
      return true;
    }
    // Published before the chain is walked, so that the other threads of a cycle can follow it
    // through this one.
    tl.spinningOn.store(lock, std::memory_order_release);
    // The chain is walked on failed tries 64, 128 and so on, which keeps short contention cheap.
    if ((++checks & 63) == 0) {
      std::string cycle = SpinCycle(tl, lock);
      if (!cycle.empty()) {
        tl.spinningOn.store(nullptr, std::memory_order_release);
        Violate("deadlock", Format("%s spins forever: %s", routine, cycle.c_str()), caller);
        return false;
      }
    }
    SpinPause(spins);
  }
}

// Takes the lock for this thread; false (after a report) when it already
// holds it, which on Windows would spin forever.
bool AcquireLock(PKSPIN_LOCK lock, const char *routine, const void *caller) {
  Switch();
  ThreadLocal &tl = Self();
  ULONG_PTR me = OwnerId(tl);
  // A relaxed load is enough: this thread's own id is stored by this thread alone, and a thread
  // sees its own writes.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    Violate("spin lock acquired recursively",
            Format("%s on spin lock %s that this thread already holds", routine, Hex(lock).c_str()),
            caller);
    return false;
  }
  if (!SpinChecked(tl, lock, routine, caller)) return false;
  MachineImpl *impl = CurrentImpl();
  if (impl && impl->Verifying()) {
    size_t n = tl.heldCount < kMaxHeldSpinLocks ? tl.heldCount : kMaxHeldSpinLocks;
    // Notes the order from each recorded lock to the new one. This runs before the new lock joins
    // the list, so it is not paired with itself.
    for (size_t i = 0; i < n; ++i) impl->NoteOrder(tl.held[i], lock, "spin lock", caller);
  }
  // The array stops at kMaxHeldSpinLocks while heldCount goes on counting, so code that walks held
  // must clamp the count first.
  if (tl.heldCount < kMaxHeldSpinLocks) tl.held[tl.heldCount] = lock;
  tl.heldCount++;
  return true;
}

bool ReleaseLock(PKSPIN_LOCK lock, const char *routine, const void *caller) {
  ThreadLocal &tl = Self();
  ULONG_PTR me = OwnerId(tl);
  // A null lock is not read; it counts as not held and ends in the report below.
  ULONG_PTR owner = lock ? __atomic_load_n(lock, __ATOMIC_RELAXED) : 0;
  if (!lock || owner != me) {
    Violate("spin lock released but not held",
            Format("%s on spin lock %s %s", routine, Hex(lock).c_str(),
                   owner ? "held by another thread" : "that is not held"),
            caller);
    return false;
  }
  size_t n = tl.heldCount < kMaxHeldSpinLocks ? tl.heldCount : kMaxHeldSpinLocks;
  // Locks may be released in another order than they were taken, so the entry is searched from the
  // newest and later ones move down: [A, B, C] without B becomes [A, C].
  for (size_t i = n; i-- > 0;) {
    if (tl.held[i] == lock) {
      for (size_t j = i; j + 1 < n; ++j) tl.held[j] = tl.held[j + 1];
      break;
    }
  }
  if (tl.heldCount) tl.heldCount--;
  // The release store makes what was written under the lock visible to the next thread that
  // acquires it.
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  Switch();
  return true;
}

// An equal level is accepted. A level above the current one is reported and ignored, while
// lowering below DISPATCH_LEVEL with spin locks held is reported and still carried out.
void LowerTo(ThreadLocal &tl, KIRQL irql, const char *routine, const void *caller) {
  if (irql > tl.irql) {
    Violate("IRQL raised by a lowering call",
            Format("%s to %s from %s", routine, IrqlName(irql).c_str(), IrqlName(tl.irql).c_str()),
            caller);
    return;
  }
  if (irql < DISPATCH_LEVEL && tl.heldCount)
    Violate("IRQL lowered while holding a spin lock",
            Format("%s to %s with %zu spin lock(s) held", routine, IrqlName(irql).c_str(),
                   tl.heldCount),
            caller);
  tl.irql = irql;
}

// Returns the level to restore later. If the new level is below the current one, the call is
// reported and the IRQL stays, so the returned value is still the true level.
KIRQL RaiseTo(ThreadLocal &tl, KIRQL irql, const char *routine, const void *caller) {
  KIRQL old = tl.irql;
  if (irql < old) {
    Violate("IRQL lowered by a raising call",
            Format("%s to %s from %s", routine, IrqlName(irql).c_str(), IrqlName(old).c_str()),
            caller);
    return old;
  }
  tl.irql = irql;
  return old;
}

// Spin lock acquisition raises to DISPATCH_LEVEL; above it the IRQL stays
// (and that is reported).
KIRQL RaiseForLock(ThreadLocal &tl, const char *routine, const void *caller) {
  KIRQL old = tl.irql;
  if (old > DISPATCH_LEVEL)
    Violate("spin lock acquired above DISPATCH_LEVEL",
            Format("%s at %s", routine, IrqlName(old).c_str()), caller);
  else
    tl.irql = DISPATCH_LEVEL;
  return old;
}

// Reports without stopping anything: the callers go on to release the lock.
void CheckReleaseIrql(ThreadLocal &tl, const char *routine, const void *caller) {
  if (tl.irql != DISPATCH_LEVEL)
    Violate("spin lock released at the wrong IRQL",
            Format("%s at %s; spin locks are released at DISPATCH_LEVEL", routine,
                   IrqlName(tl.irql).c_str()),
            caller);
}

// Unlike RaiseForLock this leaves the IRQL alone. The routines for DPC level count on the caller
// having raised it, and they continue after the report.
void CheckDpcLevel(ThreadLocal &tl, const char *routine, const void *caller) {
  if (tl.irql < DISPATCH_LEVEL)
    Violate("spin lock used below DISPATCH_LEVEL",
            Format("%s at %s", routine, IrqlName(tl.irql).c_str()), caller);
}

// The common path of single, multiple and delay waits. While verifying, a wait that would block
// under a spin lock or at raised IRQL is reported and its deadline is cut to the current time, so
// that it does not block for good. Malformed waits are reported and refused.
NTSTATUS DoWait(ULONG count, PVOID *objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                PKWAIT_BLOCK blocks, const char *routine, const void *caller) {
  MachineImpl &impl = RequireImpl(routine);
  Switch();
  ThreadLocal &tl = Self();
  LONGLONG deadline = impl.DeadlineFrom(timeout);
  // A poll is a wait whose deadline has already come. It is allowed at DISPATCH_LEVEL, even with a
  // spin lock held, but not above that level.
  bool poll = deadline != kInfinite && deadline <= impl.CurrentTime();
  if (impl.Verifying()) {
    if (!poll && tl.heldCount) {
      Violate("wait while holding a spin lock",
              Format("%s with a non-zero time-out while %zu spin lock(s) are held", routine,
                     tl.heldCount),
              caller);
      deadline = impl.CurrentTime();
    } else if ((!poll && tl.irql >= DISPATCH_LEVEL) || tl.irql > DISPATCH_LEVEL) {
      Violate("wait at raised IRQL",
              Format("%s with %s time-out at %s", routine, poll ? "a zero" : "a non-zero",
                     IrqlName(tl.irql).c_str()),
              caller);
      deadline = impl.CurrentTime();
    }
    if (type != WaitAll && type != WaitAny) {
      Violate("bad wait", Format("%s with wait type %d", routine, (int)type), caller);
      return STATUS_INVALID_PARAMETER;
    }
    // A thread has room for THREAD_WAIT_OBJECTS wait blocks of its own; more objects need the
    // caller's array, up to MAXIMUM_WAIT_OBJECTS.
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && !blocks)) {
      Violate("bad wait",
              Format("%s for %u objects %s", routine, count,
                     count > MAXIMUM_WAIT_OBJECTS ? "(more than MAXIMUM_WAIT_OBJECTS)"
                                                  : "without a wait block array"),
              caller);
      return STATUS_INVALID_PARAMETER;
    }
    // The mutex is taken for one object at a time and dropped before a report is made.
    for (ULONG i = 0; i < count; ++i) {
      bool initialized;
      {
        std::lock_guard<std::mutex> lock(impl.mu);  // waiters change the list heads
        initialized = HeaderLooksInitialized((DISPATCHER_HEADER *)objects[i]);
      }
      if (!initialized) {
        Violate("wait on an uninitialized object",
                Format("%s on %s, which is not an initialized dispatcher object", routine,
                       Hex(objects[i]).c_str()),
                caller);
        return STATUS_INVALID_PARAMETER;
      }
    }
  } else if (count > THREAD_WAIT_OBJECTS && !blocks) {
    return STATUS_INVALID_PARAMETER;
  }
  // Time-outs of driver threads run on the clock tick like timers.
  if (deadline != kInfinite && tl.self &&
      (tl.self->kind == ThreadKind::System ||
       (tl.self->kind == ThreadKind::Service && tl.irql < DISPATCH_LEVEL)))
    deadline = impl.TickAfter(deadline);
  return impl.Wait(count, objects, type, deadline, blocks, routine, caller);
}

// Runs fn with mu held and returns its result. A std::mutex is not recursive, so fn must not call
// a routine that takes mu again, such as another user of Locked.
template <typename Fn>
auto Locked(Fn fn) -> decltype(fn(std::declval<MachineImpl &>())) {
  MachineImpl &impl = RequireImpl("dispatcher");
  std::lock_guard<std::mutex> lock(impl.mu);
  return fn(impl);
}

}  // namespace

namespace tvq7sim {

// These raw locks keep no list of held locks, check no IRQL and do not look for recursion. The
// calling thread must not hold the lock already, or it would spin for itself.
void RawAcquire(volatile ULONG_PTR *lock) { Spin(lock, OwnerId(Tls())); }
void RawRelease(volatile ULONG_PTR *lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

// A targeted DPC keeps its processor number + 1 in Number (0: untargeted).
bool MachineImpl::InsertDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2, ULONG processor) {
  // DpcData doubles as the queued flag. A second insert before the DPC has been taken off the
  // queue is refused, and its arguments are dropped.
  if (dpc->DpcData) return false;
  // A Number of 3 selects processor 2, and 0 falls back to the processor passed in. An index the
  // machine does not have goes to processor 0.
  ULONG target = dpc->Number ? (ULONG)dpc->Number - 1 : processor;
  if (target >= ProcessorCount()) target = 0;
  Processor &p = *processors[target];
  dpc->DpcData = &p.queue;
  dpc->SystemArgument1 = arg1;
  dpc->SystemArgument2 = arg2;
  // High importance goes to the front of the queue and so runs next; other DPCs run in the order
  // they were queued.
  if (dpc->Importance == HighImportance)
    InsertHeadList(&p.queue, &dpc->DpcListEntry);
  else
    InsertTailList(&p.queue, &dpc->DpcListEntry);
  // Clearing idle together with the insert makes KeFlushQueuedDpcs wait for this DPC; the
  // processor's thread sets it again when it finds its queue empty.
  p.idle.Header.SignalState = 0;
  p.work.Header.SignalState = 1;
  SignalLocked(&p.work.Header);
  return true;
}

bool MachineImpl::IsDpcThread(const _KTHREAD *t) const {
  for (auto &p : processors)
    if (p->thread == t) return true;
  return false;
}

// The loop holds mu at its top and drops it around the DPC routine, so that the routine may itself
// queue DPCs or set events and timers, which take mu.
void MachineImpl::DpcThreadMain(Processor *p) {
  ThreadLocal &tl = Tls();
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (IsListEmpty(&p->queue)) {
      // The queue is empty and the last routine has returned, so flushers may go on. After the
      // wait the queue is tested again, because KeRemoveQueueDpc may have taken out the entry that
      // caused the wake-up.
      p->running = false;
      p->idle.Header.SignalState = 1;
      SignalLocked(&p->idle.Header);
      PVOID object = &p->work;
      WaitLocked(lock, p->thread, 1, &object, WaitAny, kInfinite, nullptr,
                 "idle, waiting for DPCs", nullptr);
      continue;
    }
    PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&p->queue), KDPC, DpcListEntry);
    // What the call needs is copied, and DpcData cleared, before mu is dropped. The routine may
    // queue the same DPC again or free its memory, so dpc is not read after the call.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    dpc->DpcData = nullptr;
    p->running = true;
    p->thread->runningRoutine = (const void *)routine;
    lock.unlock();
    tl.irql = DISPATCH_LEVEL;
    tl.heldCount = 0;
    routine(dpc, context, arg1, arg2);
    if (tl.irql != DISPATCH_LEVEL)
      Violate("DPC returned at the wrong IRQL",
              Format("a DPC routine returned at %s", IrqlName(tl.irql).c_str()), (void *)routine);
    if (tl.heldCount)
      Violate("DPC returned holding a spin lock",
              Format("a DPC routine returned holding %zu spin lock(s)", tl.heldCount),
              (void *)routine);
    // Restored after the checks, so that a level or lock count left behind by one routine is not
    // blamed on the next.
    tl.irql = DISPATCH_LEVEL;
    tl.heldCount = 0;
    Switch();
    lock.lock();
    p->thread->runningRoutine = nullptr;
  }
}

// The caller holds mu. The count rises first, so with two workers present the new thread is named
// "worker thread 3".
void MachineImpl::StartWorkerLocked() {
  ++workers;
  _KTHREAD *t = NewThreadLocked(ThreadKind::Service, Format("worker thread %d", workers));
  LaunchThread(t, [this] { WorkerMain(); });
}

void MachineImpl::WorkerMain() {
  ThreadLocal &tl = Tls();
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    // ExQueueWorkItem raises workCount by one for each item it inserts, so a satisfied wait stands
    // for one entry and the head is removed without testing for an empty queue.
    PVOID object = &workCount;
    WaitLocked(lock, tl.self, 1, &object, WaitAny, kInfinite, nullptr,
               "idle, waiting for work items", nullptr);
    PWORK_QUEUE_ITEM item = CONTAINING_RECORD(RemoveHeadList(&workQueue), WORK_QUEUE_ITEM, List);
    // A null Flink is what ExQueueWorkItem takes for "not queued". It is cleared and the routine
    // and parameter are copied before the call, so the routine may queue the item again or free
    // it.
    item->List.Flink = nullptr;
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    tl.self->runningRoutine = (const void *)routine;
    lock.unlock();
    tl.irql = PASSIVE_LEVEL;
    tl.heldCount = 0;
    routine(parameter);
    if (tl.irql != PASSIVE_LEVEL)
      Violate("work item returned at raised IRQL",
              Format("a work item routine returned at %s", IrqlName(tl.irql).c_str()),
              (void *)routine);
    if (tl.heldCount)
      Violate("work item returned holding a spin lock",
              Format("a work item routine returned holding %zu spin lock(s)", tl.heldCount),
              (void *)routine);
    tl.irql = PASSIVE_LEVEL;
    tl.heldCount = 0;
    Switch();
    lock.lock();
    tl.self->runningRoutine = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Objects and handles
// ---------------------------------------------------------------------------
void ObjectCreate(PVOID object, POBJECT_TYPE type, ObjectDestroy destroy, PVOID context) {
  MachineImpl &impl = RequireImpl("ObjectCreate");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  // operator[] also finds a record left from an earlier object at this address, so every field is
  // set anew. The single reference belongs to the creator.
  ObjectRecord &rec = impl.objects[object];
  rec.type = type;
  rec.refs = 1;
  rec.destroy = destroy;
  rec.context = context;
}

bool ObjectIsKnown(PVOID object) {
  MachineImpl &impl = RequireImpl("ObjectIsKnown");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  return impl.objects.count(object) != 0;
}

// Gives 0 both for an unknown object and for one whose count has run out but whose record remains.
// The count can change as soon as the mutex is dropped.
LONG ObjectReferenceCount(PVOID object) {
  MachineImpl &impl = RequireImpl("ObjectReferenceCount");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  auto it = impl.objects.find(object);
  return it == impl.objects.end() ? 0 : it->second.refs;
}

POBJECT_TYPE ObjectTypeOf(PVOID object) {
  MachineImpl &impl = RequireImpl("ObjectTypeOf");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  auto it = impl.objects.find(object);
  return it == impl.objects.end() ? nullptr : it->second.type;
}

// The handle takes a reference of its own, which ZwClose gives back; the caller's reference is not
// used up. An object without a record yields a null handle.
HANDLE HandleCreate(PVOID object, ACCESS_MASK grantedAccess) {
  MachineImpl &impl = RequireImpl("HandleCreate");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  auto it = impl.objects.find(object);
  if (it == impl.objects.end()) return nullptr;
  it->second.refs++;
  // Kernel handles have the top bit set, as on Windows.
  HANDLE h = (HANDLE)(ULONG_PTR)(0xFFFFFFFF80000000ULL + 4 * ++impl.nextHandle);
  // Handle values step by 4: a counter of 1 gives 0xFFFFFFFF80000004, and 2 gives
  // 0xFFFFFFFF80000008.
  impl.handles[h] = HandleRecord{object, grantedAccess};
  return h;
}

// Returns a borrowed pointer without adding a reference, so something else must keep the object
// alive while it is used. A null type skips the type check; a wrong type and an unknown handle
// both give null.
PVOID HandleLookup(HANDLE handle, POBJECT_TYPE type) {
  MachineImpl &impl = RequireImpl("HandleLookup");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  auto it = impl.handles.find(handle);
  if (it == impl.handles.end()) return nullptr;
  if (type) {
    auto obj = impl.objects.find(it->second.object);
    if (obj == impl.objects.end() || obj->second.type != type) return nullptr;
  }
  return it->second.object;
}

size_t OpenHandleCount() {
  MachineImpl &impl = RequireImpl("OpenHandleCount");
  std::lock_guard<std::mutex> lock(impl.objectMu);
  return impl.handles.size();
}

}  // namespace tvq7sim

// Drops one reference and destroys the object when the last one goes. The decision is made under
// objectMu, but the callback runs after it is released, because a callback that dereferences
// another object would take the same mutex again.
static LONG_PTR Dereference(PVOID object, const void *caller) {
  MachineImpl &impl = RequireImpl("ObDereferenceObject");
  ObjectDestroy destroy = nullptr;
  PVOID context = nullptr;
  LONG refs = 0;
  bool known = false, bad = false;
  {
    std::lock_guard<std::mutex> lock(impl.objectMu);
    auto it = impl.objects.find(object);
    known = it != impl.objects.end();
    if (!known || it->second.refs <= 0) {
      bad = true;
    } else {
      refs = --it->second.refs;
      // With a callback, the record is erased first and the object is already unknown when the
      // callback runs. Without one, the record stays at 0 references, and a further dereference is
      // reported as having none left.
      if (refs == 0 && it->second.destroy) {
        destroy = it->second.destroy;
        context = it->second.context;
        impl.objects.erase(it);
      }
    }
  }
  if (bad) {
    Violate("bad object reference",
            Format("ObDereferenceObject on %s, %s", Hex(object).c_str(),
                   known ? "which has no reference left" : "which is not a kernel object"),
            caller);
    return 0;
  }
  if (destroy) destroy(object, context);
  return refs;
}

extern "C" {

POBJECT_TYPE *PsThreadType = &g_threadTypePointer;

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
void TvqSimPagedCode(void) {
  KIRQL irql = Self().irql;
  // APC_LEVEL itself passes, since page faults can still be served there; DISPATCH_LEVEL is the
  // first level refused.
  if (irql > APC_LEVEL)
    Violate("paged code above APC_LEVEL",
            Format("PAGED_CODE() in a routine running at %s", IrqlName(irql).c_str()),
            __builtin_return_address(0));
}

void TvqSimSpinning(void) {
  unsigned spins = 64;
  SpinPause(spins);
}

KIRQL KeGetCurrentIrql(VOID) { return Self().irql; }

// Drivers reach this through the KeRaiseIrql macro, hence the name in the report. The return
// address is taken here because inside RaiseTo it would point into this code and not at the
// driver.
KIRQL KfRaiseIrql(KIRQL NewIrql) {
  return RaiseTo(Self(), NewIrql, "KeRaiseIrql", __builtin_return_address(0));
}

VOID KeLowerIrql(KIRQL NewIrql) {
  LowerTo(Self(), NewIrql, "KeLowerIrql", __builtin_return_address(0));
  Switch();
}

KIRQL KeRaiseIrqlToDpcLevel(VOID) {
  return RaiseTo(Self(), DISPATCH_LEVEL, "KeRaiseIrqlToDpcLevel", __builtin_return_address(0));
}

// ---------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// Just a snapshot: the lock may change hands right after the load, so a TRUE result does not
// replace an acquire.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
  return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0;
}

// Raises the IRQL before taking the lock, so that the lock is not held below DISPATCH_LEVEL. The
// returned level belongs in the matching KeReleaseSpinLock. After a reported recursion or deadlock
// the routine still returns, without having taken the lock.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  const void *caller = __builtin_return_address(0);
  KIRQL old = RaiseForLock(Self(), "KeAcquireSpinLock", caller);
  AcquireLock(SpinLock, "KeAcquireSpinLock", caller);
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  const void *caller = __builtin_return_address(0);
  ThreadLocal &tl = Self();
  CheckReleaseIrql(tl, "KeReleaseSpinLock", caller);
  // The lock goes before the IRQL is lowered. In the other order LowerTo would still count it as
  // held and report the return to PASSIVE_LEVEL.
  ReleaseLock(SpinLock, "KeReleaseSpinLock", caller);
  LowerTo(tl, NewIrql, "KeReleaseSpinLock", caller);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  const void *caller = __builtin_return_address(0);
  CheckDpcLevel(Self(), "KeAcquireSpinLockAtDpcLevel", caller);
  AcquireLock(SpinLock, "KeAcquireSpinLockAtDpcLevel", caller);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  const void *caller = __builtin_return_address(0);
  CheckDpcLevel(Self(), "KeReleaseSpinLockFromDpcLevel", caller);
  ReleaseLock(SpinLock, "KeReleaseSpinLockFromDpcLevel", caller);
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  const void *caller = __builtin_return_address(0);
  // The handle carries the old IRQL and the lock to the release, so both calls must get the same
  // handle. Waiters spin on the lock word as for an ordinary spin lock; they do not queue on their
  // handles, and Next stays null.
  LockHandle->OldIrql = RaiseForLock(Self(), "KeAcquireInStackQueuedSpinLock", caller);
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  AcquireLock(SpinLock, "KeAcquireInStackQueuedSpinLock", caller);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
  const void *caller = __builtin_return_address(0);
  ThreadLocal &tl = Self();
  CheckReleaseIrql(tl, "KeReleaseInStackQueuedSpinLock", caller);
  ReleaseLock(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock", caller);
  LowerTo(tl, LockHandle->OldIrql, "KeReleaseInStackQueuedSpinLock", caller);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                              PKLOCK_QUEUE_HANDLE LockHandle) {
  const void *caller = __builtin_return_address(0);
  ThreadLocal &tl = Self();
  CheckDpcLevel(tl, "KeAcquireInStackQueuedSpinLockAtDpcLevel", caller);
  // Recorded for completeness of the handle: the matching release from DPC level takes just the
  // lock from it and leaves the IRQL alone.
  LockHandle->OldIrql = tl.irql;
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  AcquireLock(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel", caller);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
  const void *caller = __builtin_return_address(0);
  CheckDpcLevel(Self(), "KeReleaseInStackQueuedSpinLockFromDpcLevel", caller);
  ReleaseLock(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel", caller);
}

// ---------------------------------------------------------------------------
// Interlocked lists
// ---------------------------------------------------------------------------
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  RawAcquire(Lock);
  // Read before the insert, so a null result tells the caller that the list was empty until now.
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  RawRelease(Lock);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  RawAcquire(Lock);
  // The head's Blink is the last entry; after the insert it would already be the new one.
  PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  RawRelease(Lock);
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  RawAcquire(Lock);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  RawRelease(Lock);
  return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  RawAcquire(Lock);
  // PopEntryList returns null for an empty list and leaves the head as it is, so no test is needed
  // here.
  PSINGLE_LIST_ENTRY first = PopEntryList(ListHead);
  RawRelease(Lock);
  return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                              PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  RawAcquire(Lock);
  PSINGLE_LIST_ENTRY first = ListHead->Next;
  PushEntryList(ListHead, ListEntry);
  RawRelease(Lock);
  return first;
}

// SLIST header: Alignment holds depth (16 bits) and sequence; Region the
// first entry, whose low bit (entries are 16-byte aligned) doubles as a lock.
static ULONGLONG LockSList(PSLIST_HEADER head) {
  unsigned spins = 0;
  for (;;) {
    // The exchange succeeds just when the low bit was clear, so region is then the plain address
    // of the first entry and can be returned unchanged. While the bit is set, other threads keep
    // spinning.
    ULONGLONG region = __atomic_load_n(&head->Region, __ATOMIC_RELAXED);
    if (!(region & 1) && __atomic_compare_exchange_n(&head->Region, &region, region | 1, false,
                                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return region;
    SpinPause(spins);
  }
}

// One store both installs the new first entry and clears the lock bit. The address must therefore
// have a clear low bit; 0 stands for an empty list.
static void UnlockSList(PSLIST_HEADER head, ULONGLONG first) {
  __atomic_store_n(&head->Region, first, __ATOMIC_RELEASE);
}

VOID InitializeSListHead(PSLIST_HEADER SListHead) {
  SListHead->Alignment = 0;
  SListHead->Region = 0;
}

// The depth is read without the list lock (ExQueryDepthSList), so the
// header's depth half is always read and written atomically.
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
  ULONGLONG first = LockSList(ListHead);
  ListEntry->Next = (PSLIST_ENTRY)first;
  ULONGLONG a = __atomic_load_n(&ListHead->Alignment, __ATOMIC_RELAXED);
  // Example: depth 2 at sequence 5 is stored as 0x50002, and a push turns it into 0x60003. The
  // mask keeps a depth that passes 65535 from spilling into the sequence; it wraps to 0.
  ULONGLONG depth = (a & 0xFFFF) + 1, sequence = (a >> 16) + 1;
  __atomic_store_n(&ListHead->Alignment, (sequence << 16) | (depth & 0xFFFF), __ATOMIC_RELAXED);
  UnlockSList(ListHead, (ULONGLONG)ListEntry);
  return (PSLIST_ENTRY)first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
  ULONGLONG first = LockSList(ListHead);
  PSLIST_ENTRY entry = (PSLIST_ENTRY)first;
  if (!entry) {
    // The header was locked even though there is nothing to pop, so it must be unlocked; storing 0
    // keeps the list empty.
    UnlockSList(ListHead, 0);
    return nullptr;
  }
  ULONGLONG a = __atomic_load_n(&ListHead->Alignment, __ATOMIC_RELAXED);
  ULONGLONG depth = (a & 0xFFFF) - 1, sequence = (a >> 16) + 1;
  __atomic_store_n(&ListHead->Alignment, (sequence << 16) | (depth & 0xFFFF), __ATOMIC_RELAXED);
  // entry->Next is read while the list is still locked, so no other thread can have popped the
  // entry and reused its memory in between.
  UnlockSList(ListHead, (ULONGLONG)entry->Next);
  return entry;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
  ULONGLONG first = LockSList(ListHead);
  ULONGLONG sequence = (__atomic_load_n(&ListHead->Alignment, __ATOMIC_RELAXED) >> 16) + 1;
  // The caller gets the whole chain, linked through Next. The low 16 bits become 0 for the depth,
  // and the sequence moves on by one.
  __atomic_store_n(&ListHead->Alignment, sequence << 16, __ATOMIC_RELAXED);
  UnlockSList(ListHead, 0);
  return (PSLIST_ENTRY)first;
}

USHORT ExQueryDepthSList(PSLIST_HEADER SListHead) {
  return (USHORT)(__atomic_load_n(&SListHead->Alignment, __ATOMIC_ACQUIRE) & 0xFFFF);
}

// ---------------------------------------------------------------------------
// Events, semaphores, mutexes
// ---------------------------------------------------------------------------
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  // A synchronization event lets one waiter through and resets itself; a notification event stays
  // signalled until it is reset.
  InitHeader(&Event->Header,
             Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
             State ? 1 : 0);
}

// Event states are stored atomically: KeReadStateEvent reads them without
// the dispatcher lock.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent", __builtin_return_address(0));
  LONG previous = Locked([&](MachineImpl &impl) {
    // Read under mu together with the change, so two threads setting the event at once cannot both
    // see it as unset unless it was reset or consumed in between.
    LONG previous = Event->Header.SignalState;
    __atomic_store_n(&Event->Header.SignalState, 1, __ATOMIC_RELAXED);
    impl.SignalLocked(&Event->Header);
    return previous;
  });
  Switch();
  return previous;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent", __builtin_return_address(0));
  LONG previous = Locked([&](MachineImpl &impl) {
    LONG previous = Event->Header.SignalState;
    __atomic_store_n(&Event->Header.SignalState, 1, __ATOMIC_RELAXED);
    impl.SignalLocked(&Event->Header);
    // Back to 0 within the same hold of mu: SignalLocked has dealt with the threads already
    // waiting, and a wait that begins later finds the event unset.
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELAXED);
    return previous;
  });
  Switch();
  return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent", __builtin_return_address(0));
  return Locked([&](MachineImpl &) {
    LONG previous = Event->Header.SignalState;
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELAXED);
    return previous;
  });
}

// Differs from KeResetEvent in that it neither returns the previous state nor checks the IRQL.
VOID KeClearEvent(PRKEVENT Event) {
  Locked([&](MachineImpl &) {
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELAXED);
    return 0;
  });
}

LONG KeReadStateEvent(PRKEVENT Event) {
  return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST);
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  InitHeader(&Semaphore->Header, SemaphoreObject, Count);
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                        BOOLEAN Wait) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore", caller);
  bool exceeded = false;
  LONG previous = Locked([&](MachineImpl &impl) {
    LONG count = Semaphore->Header.SignalState;
    // Written as a subtraction so that count + Adjustment cannot overflow. With a limit of 5, a
    // count of 4 and an adjustment of 2, 4 > 3 holds and the release is refused. An adjustment of
    // 0 or less is refused as well.
    if (Adjustment <= 0 || count > Semaphore->Limit - Adjustment) {
      exceeded = true;
      return count;
    }
    Semaphore->Header.SignalState = count + Adjustment;
    impl.SignalLocked(&Semaphore->Header);
    return count;
  });
  if (exceeded)
    Violate("semaphore limit exceeded",
            Format("KeReleaseSemaphore by %d on a semaphore at %d of limit %d (count left unchanged)",
                   Adjustment, previous, Semaphore->Limit),
            caller);
  Switch();
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  return __atomic_load_n(&Semaphore->Header.SignalState, __ATOMIC_SEQ_CST);
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  // A state of 1 means free. An owned mutex is at 0 or below, lower by one for each nested
  // acquire.
  InitHeader(&Mutex->Header, MutantObject, 1);
  InitializeListHead(&Mutex->MutantListEntry);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex", caller);
  MachineImpl &impl = RequireImpl("KeReleaseMutex");
  _KTHREAD *self = impl.Current();
  bool owned = true;
  std::string owner;
  LONG previous;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    previous = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != self) {
      owned = false;
      // The name is copied while mu is held, because the owner may change as soon as it is dropped
      // and the report is made later.
      owner = Mutex->OwnerThread ? "'" + Mutex->OwnerThread->name + "'" : "no thread";
    } else {
      // A mutex acquired twice stands at -1. The first release brings it to 0 and the thread still
      // owns it; the second brings it to 1, which clears the owner, takes the mutex off its list
      // and lets waiters try.
      Mutex->Header.SignalState = previous + 1;
      if (Mutex->Header.SignalState == 1) {
        RemoveEntryList(&Mutex->MutantListEntry);
        // Linking the entry to itself puts it back in the state KeInitializeMutex left, ready for
        // the next owner.
        InitializeListHead(&Mutex->MutantListEntry);
        Mutex->OwnerThread = nullptr;
        impl.SignalLocked(&Mutex->Header);
      }
    }
  }
  if (!owned)
    Violate("mutex released by a thread that does not own it",
            Format("KeReleaseMutex on %s by '%s'; it is owned by %s", Hex(Mutex).c_str(),
                   self->name.c_str(), owner.c_str()),
            caller);
  Switch();
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  return __atomic_load_n(&Mutex->Header.SignalState, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  return DoWait(1, &Object, WaitAny, Timeout, nullptr, "KeWaitForSingleObject",
                __builtin_return_address(0));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
  return DoWait(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects",
                __builtin_return_address(0));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
  const void *caller = __builtin_return_address(0);
  // At too high an IRQL the delay is reported and skipped, and the caller still gets success.
  if (!VerifyIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread", caller)) return STATUS_SUCCESS;
  if (!Interval) {
    Violate("bad wait", "KeDelayExecutionThread without an interval", caller);
    return STATUS_INVALID_PARAMETER;
  }
  // A delay is a wait on no objects, so running into the time-out is its normal end and is turned
  // into success.
  NTSTATUS status = DoWait(0, nullptr, WaitAny, Interval, nullptr, "KeDelayExecutionThread", caller);
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------
VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  InitHeader(&Timer->Header,
             Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
  Timer->Dpc = nullptr;
  Timer->Processor = 0;
  Timer->Period = 0;
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx", caller);
  // A negative period is reported and then treated as 0, so the timer is still set and fires once.
  if (Period < 0) {
    Violate("bad timer", Format("KeSetTimerEx with period %d", Period), caller);
    Period = 0;
  }
  ULONG processor = KeGetCurrentProcessorNumber();
  return Locked([&](MachineImpl &impl) {
    // A timer that is already set is taken out first, since its due time, period and DPC are about
    // to change. The return value says whether that was the case.
    BOOLEAN wasSet = impl.RemoveTimerLocked(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Processor = (UCHAR)processor;
    Timer->Period = (ULONG)Period;
    LONGLONG due = impl.DeadlineFrom(&DueTime);
    // A due time that comes out as infinite is replaced by the current time, so the timer is due
    // at once.
    impl.InsertTimerLocked(Timer, due == kInfinite ? impl.CurrentTime() : due);
    return wasSet;
  });
}

// The same steps as KeSetTimerEx with a period of 0, written out so that reports carry this
// routine's name and the driver's own address.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer", caller);
  ULONG processor = KeGetCurrentProcessorNumber();
  return Locked([&](MachineImpl &impl) {
    BOOLEAN wasSet = impl.RemoveTimerLocked(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Processor = (UCHAR)processor;
    Timer->Period = 0;
    LONGLONG due = impl.DeadlineFrom(&DueTime);
    impl.InsertTimerLocked(Timer, due == kInfinite ? impl.CurrentTime() : due);
    return wasSet;
  });
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer", __builtin_return_address(0));
  return Locked([&](MachineImpl &impl) { return (BOOLEAN)impl.RemoveTimerLocked(Timer); });
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_SEQ_CST) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// DPCs
// ---------------------------------------------------------------------------
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = kDpcObject;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  // Tested before anything is linked: a DPC without a routine or with the wrong type would
  // otherwise fail later, on the DPC thread, far from the caller at fault.
  if (Dpc->Type != kDpcObject || !Dpc->DeferredRoutine) {
    Violate("bad DPC", Format("KeInsertQueueDpc on %s, which is not an initialized DPC",
                              Hex(Dpc).c_str()),
            __builtin_return_address(0));
    return FALSE;
  }
  ULONG processor = KeGetCurrentProcessorNumber();
  BOOLEAN queued = Locked([&](MachineImpl &impl) {
    return (BOOLEAN)impl.InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2, processor);
  });
  Switch();
  return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  return Locked([&](MachineImpl &) {
    // DpcData tells whether the DPC is still on a queue. DpcThreadMain clears it before calling
    // the routine, so FALSE can also mean that the routine is running right now.
    if (!Dpc->DpcData) return (BOOLEAN)FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    return (BOOLEAN)TRUE;
  });
}

VOID KeFlushQueuedDpcs(VOID) {
  const void *caller = __builtin_return_address(0);
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs", caller)) return;
  MachineImpl &impl = RequireImpl("KeFlushQueuedDpcs");
  // Waits for one processor after the other. Each idle event is set when that processor's thread
  // finds its queue empty, which is after its last routine has returned.
  for (auto &p : impl.processors) {
    PVOID object = &p->idle;
    impl.Wait(1, &object, WaitAny, kInfinite, nullptr, "KeFlushQueuedDpcs", caller);
  }
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = (UCHAR)Importance; }

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
  MachineImpl &impl = RequireImpl("KeSetTargetProcessorDpc");
  if (Number < 0 || (ULONG)Number >= impl.ProcessorCount()) {
    Violate("bad DPC",
            Format("KeSetTargetProcessorDpc to processor %d of %u", (int)Number, impl.ProcessorCount()),
            __builtin_return_address(0));
    return;
  }
  // Stored one higher, so that processor 0 becomes 1 and stays distinct from the untargeted 0.
  // InsertDpcLocked reads it, so a DPC already queued stays where it is.
  Dpc->Number = (USHORT)(Number + 1);
}

ULONG KeGetCurrentProcessorNumber(VOID) {
  MachineImpl *impl = CurrentImpl();
  // Outside a machine the answer is processor 0.
  if (!impl) return 0;
  return impl->Current()->processor;
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber) {
  ULONG n = KeGetCurrentProcessorNumber();
  if (ProcNumber) {
    ProcNumber->Group = 0;
    ProcNumber->Number = (UCHAR)n;
    ProcNumber->Reserved = 0;
  }
  return n;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
  MachineImpl *impl = CurrentImpl();
  ULONG n = impl ? impl->options.processors : 1;
  // The mask has one bit per processor: 4 processors give 0xF. From 64 on the shift would be
  // undefined, so all bits are set directly.
  if (ActiveProcessors) *ActiveProcessors = n >= 64 ? ~(KAFFINITY)0 : (((KAFFINITY)1 << n) - 1);
  return n;
}

// ---------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem", caller);
  if (!WorkItem || !WorkItem->WorkerRoutine) {
    Violate("bad work item", "ExQueueWorkItem with no worker routine", caller);
    return;
  }
  MachineImpl &impl = RequireImpl("ExQueueWorkItem");
  bool twice = false;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    // A non-null link means that the item is still queued. The item must therefore start with a
    // null link, which ExInitializeWorkItem provides; inserting it twice would corrupt the list.
    if (WorkItem->List.Flink) {
      twice = true;
    } else {
      InsertTailList(&impl.workQueue, &WorkItem->List);
      // The item is linked and the count raised under one hold of mu, so a worker that sees the
      // count also finds the item.
      impl.workCount.Header.SignalState++;
      impl.SignalLocked(&impl.workCount.Header);
      // Items nobody took at once: every worker is busy, so add one, as
      // the system does, to keep a blocked work item from stalling the rest.
      if (impl.workCount.Header.SignalState > 0 && impl.workers < kMaxWorkers && !impl.shuttingDown)
        impl.StartWorkerLocked();
    }
  }
  if (twice)
    Violate("work item queued twice",
            Format("ExQueueWorkItem on %s, which is already queued", Hex(WorkItem).c_str()), caller);
  Switch();
}

// ---------------------------------------------------------------------------
// System threads
// ---------------------------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread", caller);
  if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
  MachineImpl &impl = RequireImpl("PsCreateSystemThread");
  _KTHREAD *t;
  {
    std::unique_lock<std::mutex> lock(impl.mu);
    std::string name = Format("system thread %llu", (unsigned long long)impl.nextThreadId);
    // dladdr finds names of dynamic symbols; for a routine without one, the thread keeps its plain
    // numbered name.
    Dl_info info;
    if (dladdr((void *)StartRoutine, &info) && info.dli_sname)
      name += Format(" (%s)", info.dli_sname);
    t = impl.NewThreadLocked(ThreadKind::System, name);
    t->startRoutine = (const void *)StartRoutine;
    // The routine and context are captured by value, because the new thread may still be starting
    // when this call has returned.
    impl.LaunchThread(t, [StartRoutine, StartContext] { StartRoutine(StartContext); });
  }
  *ThreadHandle = HandleCreate(t, DesiredAccess);
  if (ClientId) {
    ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)4;
    // The same calculation as in PsGetCurrentThreadId, so the two agree: an internal id of 3 shows
    // up as 12.
    ClientId->UniqueThread = (HANDLE)(ULONG_PTR)(t->id * 4);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  MachineImpl &impl = RequireImpl("PsTerminateSystemThread");
  _KTHREAD *t = impl.Current();
  if (t->kind != ThreadKind::System && t->kind != ThreadKind::StandIn) {
    Violate("bad thread termination", "PsTerminateSystemThread outside a system thread",
            __builtin_return_address(0));
    return STATUS_INVALID_PARAMETER;
  }
  // Leaves by an exception, so control does not come back to the caller. Code between here and the
  // thread's start must let ThreadExit pass.
  throw ThreadExit{ExitStatus};
}

PKTHREAD KeGetCurrentThread(VOID) {
  MachineImpl *impl = CurrentImpl();
  return impl ? impl->Current() : nullptr;
}

PETHREAD PsGetCurrentThread(VOID) { return (PETHREAD)KeGetCurrentThread(); }

HANDLE PsGetCurrentThreadId(VOID) {
  PKTHREAD t = KeGetCurrentThread();
  return (HANDLE)(ULONG_PTR)(t ? t->id * 4 : 0);
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  // A priority out of range is reported and left unset; the old one is returned either way.
  if (Priority < 1 || Priority > HIGH_PRIORITY)
    Violate("bad thread priority", Format("KeSetPriorityThread to %d", Priority),
            __builtin_return_address(0));
  return Locked([&](MachineImpl &) {
    KPRIORITY old = Thread->priority;
    if (Priority >= 1 && Priority <= HIGH_PRIORITY) Thread->priority = Priority;
    return old;
  });
}

LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
  return Locked([&](MachineImpl &) {
    LONG old = Thread->baseIncrement;
    Thread->baseIncrement = Increment;
    return old;
  });
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
  return Locked([&](MachineImpl &) { return Thread->priority; });
}

VOID KeEnterCriticalRegion(VOID) {}
VOID KeLeaveCriticalRegion(VOID) {}

// ---------------------------------------------------------------------------
// Objects and handles
// ---------------------------------------------------------------------------
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID *Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
  MachineImpl &impl = RequireImpl("ObReferenceObjectByHandle");
  if (!Object) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  PVOID object = nullptr;
  ACCESS_MASK granted = THREAD_ALL_ACCESS;
  // The pseudo-handle for the current thread has no entry in the handle table, so it is resolved
  // here. A type, if given, must then be the thread type.
  if (Handle == NtCurrentThread()) {
    if (ObjectType && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    object = impl.Current();
  } else {
    std::lock_guard<std::mutex> lock(impl.objectMu);
    auto it = impl.handles.find(Handle);
    if (it == impl.handles.end()) return STATUS_INVALID_HANDLE;
    auto obj = impl.objects.find(it->second.object);
    if (obj == impl.objects.end()) return STATUS_INVALID_HANDLE;
    if (ObjectType && obj->second.type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    object = it->second.object;
    granted = it->second.access;
  }
  {
    // objectMu was released after the lookup, so the record is searched again before its count is
    // raised; if it has gone meanwhile, the call fails. The reference added here is the caller's
    // to drop.
    std::lock_guard<std::mutex> lock(impl.objectMu);
    auto obj = impl.objects.find(object);
    if (obj == impl.objects.end()) return STATUS_INVALID_HANDLE;
    obj->second.refs++;
  }
  if (HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = granted;
  }
  *Object = object;
  return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
  MachineImpl &impl = RequireImpl("ObReferenceObject");
  {
    std::lock_guard<std::mutex> lock(impl.objectMu);
    auto it = impl.objects.find(Object);
    // The count must be above 0: an object whose last reference is gone cannot be brought back by
    // referencing it.
    if (it != impl.objects.end() && it->second.refs > 0) return ++it->second.refs;
  }
  Violate("bad object reference",
          Format("ObReferenceObject on %s, which is not a live kernel object", Hex(Object).c_str()),
          __builtin_return_address(0));
  return 0;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  return Dereference(Object, __builtin_return_address(0));
}

NTSTATUS ZwClose(HANDLE Handle) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwClose", caller);
  MachineImpl &impl = RequireImpl("ZwClose");
  PVOID object = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl.objectMu);
    auto it = impl.handles.find(Handle);
    if (it != impl.handles.end()) {
      object = it->second.object;
      // Erased under the mutex, so of two threads closing the same handle just one finds it and
      // drops its reference.
      impl.handles.erase(it);
    }
  }
  if (!object) {
    Violate("invalid handle", Format("ZwClose on %s, which is not an open handle", Hex(Handle).c_str()),
            caller);
    return STATUS_INVALID_HANDLE;
  }
  // Called after objectMu is released because Dereference takes it itself. The object lives on if
  // others still reference it.
  Dereference(object, caller);
  return STATUS_SUCCESS;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Executive resources
// ---------------------------------------------------------------------------
namespace {

// Set by ExInitializeResourceLite as its last step and cleared by ExDeleteResourceLite, so
// CheckResource also catches use after deletion.
constexpr ULONG kResourceMagic = 0x52455351;  // initialized

// Returns the thread's slot or -1. A slot counts as used by its non-zero share count, so the
// pointer alone is not enough.
int SharerSlot(PERESOURCE r, PKTHREAD t) {
  for (int i = 0; i < TVQ7_RESOURCE_SHARERS; ++i)
    if (r->Sharers[i] == t && r->ShareCounts[i]) return i;
  return -1;
}

bool SharedByOthers(PERESOURCE r, PKTHREAD t) {
  for (int i = 0; i < TVQ7_RESOURCE_SHARERS; ++i)
    if (r->ShareCounts[i] && r->Sharers[i] != t) return true;
  return false;
}

bool CheckResource(PERESOURCE r, const char *routine, const void *caller) {
  if (r && r->Initialized == kResourceMagic) return true;
  Violate("bad resource", Format("%s on %s, which is not an initialized resource", routine, Hex(r).c_str()),
          caller);
  return false;
}

// A resource is listed once however often the thread acquires it; ForgetHeld removes it when the
// last acquire has been released.
void NoteHeld(_KTHREAD *t, PERESOURCE r) {
  for (PERESOURCE held : t->resources)
    if (held == r) return;
  t->resources.push_back(r);
}

void ForgetHeld(_KTHREAD *t, PERESOURCE r) {
  for (auto it = t->resources.begin(); it != t->resources.end(); ++it)
    if (*it == r) {
      t->resources.erase(it);
      return;
    }
}

// Grants the resource shared or exclusive under mu, waiting on Changed as long as it cannot.
// Returns FALSE when wait is off and the resource is busy, when the thread would wait for itself,
// or after a report.
BOOLEAN Acquire(PERESOURCE r, BOOLEAN wait, bool exclusive, const char *routine, const void *caller) {
  if (!VerifyIrqlAtMost(APC_LEVEL, routine, caller) || !CheckResource(r, routine, caller)) return FALSE;
  MachineImpl &impl = RequireImpl(routine);
  Switch();
  _KTHREAD *t = impl.Current();
  bool sharedByMe = false;
  BOOLEAN granted = FALSE;
  {
    std::unique_lock<std::mutex> lock(impl.mu);
    bool waiting = false;
    for (;;) {
      int mine = SharerSlot(r, t);
      if (exclusive) {
        if (r->ExclusiveOwner == t) {
          r->ExclusiveCount++;
          granted = TRUE;
        } else if (mine >= 0) {
          sharedByMe = true;  // would wait for itself forever
        } else if (!r->ExclusiveOwner && !SharedByOthers(r, t)) {
          if (impl.Verifying()) impl.NoteOrderOfWaitableLocked(t, r, "resource", caller);
          r->ExclusiveOwner = t;
          r->ExclusiveCount = 1;
          NoteHeld(t, r);
          granted = TRUE;
        }
      } else {
        if (r->ExclusiveOwner == t) {
          r->ExclusiveCount++;  // an exclusive owner may take it shared as well
          // New sharers stand back while an exclusive request is waiting, or a stream of them
          // could hold it off forever. A thread that already shares may still nest, as the
          // exclusive waiter is waiting for that very thread.
          granted = TRUE;
        } else if (!r->ExclusiveOwner && (mine >= 0 || r->ExclusiveWaiters == 0)) {
          if (mine < 0) {
            // If all slots are taken, mine stays -1 and the request is treated like any other busy
            // resource.
            for (int i = 0; i < TVQ7_RESOURCE_SHARERS && mine < 0; ++i)
              if (!r->ShareCounts[i]) mine = i;
          }
          if (mine >= 0) {
            if (!r->ShareCounts[mine] && impl.Verifying())
              impl.NoteOrderOfWaitableLocked(t, r, "resource", caller);
            r->Sharers[mine] = t;
            r->ShareCounts[mine]++;
            NoteHeld(t, r);
            granted = TRUE;
          }
        }
      }
      // After a wake-up the whole test runs again, since Changed says just that somebody released
      // something and another thread may have been faster.
      if (granted || sharedByMe || !wait) break;
      if (exclusive && !waiting) {
        // Counted once per call however many times the loop goes round, and taken back after the
        // loop.
        r->ExclusiveWaiters++;
        waiting = true;
      }
      // Reset under mu, before the wait. A release needs mu as well, so it can come only after
      // this and sets the event again; no wake-up is lost.
      r->Changed.Header.SignalState = 0;
      PVOID object = &r->Changed;
      // Known to the wait-for graph while it waits.
      struct Waiting {
        WaitState &w;
        ~Waiting() { w.resource = nullptr; }
      } waitingFor{t->wait};
      t->wait.resource = r;
      t->wait.exclusive = exclusive;
      NTSTATUS status = impl.WaitLocked(lock, t, 1, &object, WaitAny, kInfinite, nullptr, routine, caller);
      if (status == STATUS_TIMEOUT) break;  // a deadlock report ended the wait
    }
    if (waiting) r->ExclusiveWaiters--;
  }
  // The order was noted under mu; the reports are given out here, after it has been released.
  impl.FlushOrderReports();
  if (sharedByMe)
    Violate("resource acquired exclusive while held shared",
            Format("%s on resource %s, which this thread holds shared; it would wait for itself", routine,
                   Hex(r).c_str()),
            caller);
  return granted;
}

}  // namespace

extern "C" {

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
  // Clearing the structure first means no owner, no sharers and no waiters; the event is set up
  // afterwards, as it needs a valid list head.
  memset(Resource, 0, sizeof *Resource);
  KeInitializeEvent(&Resource->Changed, NotificationEvent, FALSE);
  Resource->Initialized = kResourceMagic;
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE Resource) {
  const void *caller = __builtin_return_address(0);
  if (!CheckResource(Resource, "ExDeleteResourceLite", caller)) return STATUS_INVALID_PARAMETER;
  bool held = Locked([&](MachineImpl &) {
    bool any = Resource->ExclusiveOwner != nullptr;
    for (int i = 0; i < TVQ7_RESOURCE_SHARERS; ++i) any = any || Resource->ShareCounts[i];
    return any;
  });
  if (held)
    Violate("resource deleted while held", Format("ExDeleteResourceLite on %s, which is still held",
                                                  Hex(Resource).c_str()),
            caller);
  // Cleared even if the resource was still held, so that later calls on it are reported as uses of
  // an uninitialized resource.
  Resource->Initialized = 0;
  return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
  return Acquire(Resource, Wait, true, "ExAcquireResourceExclusiveLite", __builtin_return_address(0));
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) {
  return Acquire(Resource, Wait, false, "ExAcquireResourceSharedLite", __builtin_return_address(0));
}

VOID FASTCALL ExReleaseResourceLite(PERESOURCE Resource) {
  const void *caller = __builtin_return_address(0);
  if (!VerifyIrqlAtMost(DISPATCH_LEVEL, "ExReleaseResourceLite", caller) ||
      !CheckResource(Resource, "ExReleaseResourceLite", caller))
    return;
  MachineImpl &impl = RequireImpl("ExReleaseResourceLite");
  _KTHREAD *t = impl.Current();
  bool owned = Locked([&](MachineImpl &m) {
    // An exclusive owner's shared acquires were added to ExclusiveCount too, so its releases all
    // count down here. An exclusive followed by a shared acquire makes 2 and takes two releases.
    if (Resource->ExclusiveOwner == t) {
      if (--Resource->ExclusiveCount == 0) {
        Resource->ExclusiveOwner = nullptr;
        ForgetHeld(t, Resource);
      }
    } else {
      int mine = SharerSlot(Resource, t);
      if (mine < 0) return false;
      if (--Resource->ShareCounts[mine] == 0) {
        Resource->Sharers[mine] = nullptr;
        ForgetHeld(t, Resource);
      }
    }
    // Signalled on each successful release, even when the thread still holds the resource; the
    // waiters test for themselves whether they can go on.
    Resource->Changed.Header.SignalState = 1;
    m.SignalLocked(&Resource->Changed.Header);
    return true;
  });
  if (!owned)
    Violate("resource released but not held",
            Format("ExReleaseResourceLite on %s, which this thread does not hold", Hex(Resource).c_str()),
            caller);
  Switch();
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
  MachineImpl &impl = RequireImpl("ExIsResourceAcquiredExclusiveLite");
  _KTHREAD *t = impl.Current();
  return Locked([&](MachineImpl &) { return (BOOLEAN)(Resource->ExclusiveOwner == t); });
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
  MachineImpl &impl = RequireImpl("ExIsResourceAcquiredSharedLite");
  _KTHREAD *t = impl.Current();
  return Locked([&](MachineImpl &) {
    // Exclusive ownership counts as shared access too, with its own nesting count; 0 means that
    // this thread holds nothing.
    if (Resource->ExclusiveOwner == t) return Resource->ExclusiveCount;
    int mine = SharerSlot(Resource, t);
    return mine < 0 ? 0u : Resource->ShareCounts[mine];
  });
}

}  // extern "C"
