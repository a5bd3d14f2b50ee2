// Kernel executive section of the stand-in WDM header: IRQL, spin locks,
// interlocked operations and lists, dispatcher objects, waits, DPCs, work
// items, system threads, objects and handles, pool, lookaside lists, MDLs,
// time, debug output, version and Rtl string/memory routines.
//
// Included from wdm.h; never include it directly. Names, signatures and
// numeric values are the 64-bit Windows ones. The simulated machine
// (tvq7sim::Machine) implements every routine declared here.
#pragma once

#include <string.h>

#ifndef DECLSPEC_ALIGN
// An earlier definition wins because of the guard. The attribute form is accepted between the
// struct or union keyword and its tag, which is where the aligned types below place it.
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#endif
#ifndef RESTRICTED_POINTER
#define RESTRICTED_POINTER
#endif

typedef short CSHORT;
typedef char CCHAR;
typedef const char *PCCH;
// KAFFINITY, like KIRQL, LIST_ENTRY, PAGE_SIZE and the other base names used below, has to be
// defined before this point is reached.
typedef KAFFINITY *PKAFFINITY;

// Types that other sections define in full.
struct _IRP;
// Only the pointer type is usable until the full structure has been seen; dereferencing or taking
// sizeof here would not compile.
typedef struct _IRP *PIRP;
struct _OBJECT_ATTRIBUTES;
typedef struct _OBJECT_ATTRIBUTES *POBJECT_ATTRIBUTES;
struct _OBJECT_TYPE;
typedef struct _OBJECT_TYPE *POBJECT_TYPE;
struct _KTHREAD;
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
struct _ETHREAD;
typedef struct _ETHREAD *PETHREAD;
struct _EPROCESS;
typedef struct _EPROCESS *PEPROCESS;
typedef struct _KPROCESS *PKPROCESS;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
// Same value as PASSIVE_LEVEL, so the two are interchangeable in comparisons.
#define LOW_LEVEL 0
#define APC_LEVEL 1
// From this level up the scheduler cannot switch threads on the processor, so code must not block
// or touch pageable memory. Spin lock holders and DPC routines run here.
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
// Three names share 14 and two share 15, so a comparison cannot tell them apart, and using two
// equal ones as case labels in one switch fails to compile.
#define IPI_LEVEL 14
#define DRS_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
// Returns the level in force before the call. NewIrql must not be below the current level; going
// down is the job of KeLowerIrql.
NTKERNELAPI KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
// Pass the level that the matching raise returned, so that nested raises unwind in reverse order.
NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
// Stores the previous level through OldIrql, so that argument must be a valid pointer to a KIRQL
// that lives until the matching KeLowerIrql.
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// ---------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// One node in the queue of a queued spin lock. Other processors follow and write these links,
// hence the volatile pointers, and the node must stay in place until its lock is released.
typedef struct _KSPIN_LOCK_QUEUE {
  struct _KSPIN_LOCK_QUEUE *volatile Next;
  PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Supplied by the caller, normally as a local variable. Use one handle for each acquisition and
// pass the same one to the release; sharing a handle between two held locks would overwrite the
// queue node and the saved level.
typedef struct _KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK_QUEUE LockQueue;
  // The level to return to is kept here, which is why the release routine takes only the handle
  // and no IRQL argument.
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

// Must run once before the first acquire. Putting the lock back to its free state while someone
// holds it would let a second owner in.
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and returns the old level, which the caller hands to KeReleaseSpinLock.
// The lock is not recursive: acquiring it again on the same processor spins for good.
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines. It leaves the IRQL alone, so it
// pairs with KeReleaseSpinLockFromDpcLevel; the other release would set a level that was not saved
// here.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// TRUE means the lock was free at that moment. The answer may be stale at once, so it can hint
// when to try but cannot replace an acquire.
NTKERNELAPI BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

// Waiters are served in arrival order and each spins on its own queue node rather than on the
// shared lock word. Do not mix these routines with the ordinary acquire and release on the same
// lock.
NTKERNELAPI VOID FASTCALL KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock,
                                                         PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID FASTCALL KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
// Variant for callers already at DISPATCH_LEVEL; pair it with the FromDpcLevel release below,
// which does not change the IRQL.
NTKERNELAPI VOID FASTCALL KeAcquireInStackQueuedSpinLockAtDpcLevel(
    PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID FASTCALL KeReleaseInStackQueuedSpinLockFromDpcLevel(
    PKLOCK_QUEUE_HANDLE LockHandle);

// ---------------------------------------------------------------------------
// Interlocked operations (full barriers, as on x64)
// ---------------------------------------------------------------------------
#ifdef __cplusplus
}  // extern "C"
#endif

// Returns the value after the addition: an Addend of 4 becomes 5 and 5 is returned.
static inline LONG InterlockedIncrement(LONG volatile *Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the value after the subtraction, so with a reference count exactly one caller sees 0 and
// can do the cleanup. Reading the count again afterwards instead would be a race.
static inline LONG InterlockedDecrement(LONG volatile *Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns what was stored before, so the swap and the knowledge of the old value are one
// indivisible step.
static inline LONG InterlockedExchange(LONG volatile *Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, unlike InterlockedAdd below. With 10 in memory and a
// Value of 5, this one returns 10 and InterlockedAdd returns 15; both leave 15 behind.
static inline LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedAdd(LONG volatile *Addend, LONG Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns the value found in memory whether or not the store took place; the caller detects
// success by comparing the result with its Comparand. With 7 in memory, Comparand 7 and Exchange 9
// store 9 and return 7, while Comparand 3 stores nothing and also returns 7.
static inline LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange,
                                              LONG Comparand) {
  // On a mismatch the builtin writes the value it found into the local Comparand; on a match
  // Comparand already equals the old value, so returning it is right both ways. The 0 asks for the
  // strong form: a weak one may fail spuriously, and the result would then look like success with
  // nothing stored.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
// Returns the bits as they were before the change, so a caller can tell whether it was the one to
// set a flag: with 0x1 in memory, a Value of 0x4 returns 0x1 and leaves 0x5.
static inline LONG InterlockedOr(LONG volatile *Destination, LONG Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
// Returns the old bits. To clear a flag pass its complement, and test the flag in the result to
// learn whether it had been set.
static inline LONG InterlockedAnd(LONG volatile *Destination, LONG Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
// Returns the old bits. Applying the same Value twice restores the original content.
static inline LONG InterlockedXor(LONG volatile *Destination, LONG Value) {
  return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
// The 64-bit forms follow the same return rules as the 32-bit ones: increment, decrement and add
// give the new value, while the exchange, or and and forms give the old one.
static inline LONG64 InterlockedIncrement64(LONG64 volatile *Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedDecrement64(LONG64 volatile *Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedExchange64(LONG64 volatile *Target, LONG64 Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedExchangeAdd64(LONG64 volatile *Addend, LONG64 Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedAdd64(LONG64 volatile *Addend, LONG64 Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Works as the 32-bit version does: the builtin refreshes the local Comparand on a mismatch, so
// the old memory value is returned in both outcomes.
static inline LONG64 InterlockedCompareExchange64(LONG64 volatile *Destination,
                                                  LONG64 Exchange, LONG64 Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
static inline LONG64 InterlockedOr64(LONG64 volatile *Destination, LONG64 Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedAnd64(LONG64 volatile *Destination, LONG64 Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
// Swapping in NULL is a simple way to hand over ownership: of several racing callers, one receives
// the old pointer and the rest get NULL.
static inline PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// The result is the pointer found in memory. For one-time setup with a NULL Comparand, a non-NULL
// result means another thread was first, and the caller must dispose of its own object.
static inline PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination,
                                                      PVOID Exchange, PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
static inline SHORT InterlockedIncrement16(SHORT volatile *Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline SHORT InterlockedDecrement16(SHORT volatile *Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// A full fence for compiler and processor. It also keeps a later load from passing an earlier
// store, the one reordering that x64 otherwise permits for ordinary memory.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// A spinning processor: on the simulated machine's one-at-a-time schedule
// the others get to run, or the spin would never end.
#ifdef __cplusplus
extern "C"
#endif
    void TvqSimSpinning(void);
// Hand-written spin loops need this in their body, since a loop that merely rereads a variable
// gives the simulated scheduler no chance to run the processor it is waiting for. The comma makes
// the whole a single expression, usable wherever a statement or operand fits.
#define YieldProcessor() (__builtin_ia32_pause(), TvqSimSpinning())
// Code that may be paged out: the verifier checks the IRQL it runs at.
#ifdef __cplusplus
extern "C"
#endif
    void TvqSimPagedCode(void);
// Place it at the start of a function so the check happens before any pageable access. It expands
// to a real call whatever DBG is set to, unlike KdPrint.
#define PAGED_CODE() TvqSimPagedCode()

// ---------------------------------------------------------------------------
// Doubly and singly linked lists
// ---------------------------------------------------------------------------
static inline VOID InitializeListHead(PLIST_ENTRY ListHead) {
  // A head that points to itself is the empty list. Both links matter: IsListEmpty reads Flink,
  // and InsertTailList reads Blink even when nothing has been inserted yet.
  ListHead->Flink = ListHead->Blink = ListHead;
}
// Only reads one link and takes no lock, so the answer holds only while the caller keeps others
// from changing the list.
static inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) {
  return (BOOLEAN)(ListHead->Flink == ListHead);
}
// Needs no head, because the neighbours are found through the entry itself. Returns TRUE when the
// list is now empty: removing A from head H finds H on both sides, while with A and B queued the
// neighbours are H and B and the result is FALSE.
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY Blink = Entry->Blink;
  PLIST_ENTRY Flink = Entry->Flink;
  // Only the neighbours are relinked; the entry keeps its old pointers. Removing it a second time
  // would write through them and damage the list, unless it was reinitialised as a head in
  // between.
  Blink->Flink = Flink;
  Flink->Blink = Blink;
  return (BOOLEAN)(Flink == Blink);
}
// On an empty list this returns ListHead itself, not NULL. Check IsListEmpty first, or the caller
// will treat the head as an entry and compute a bogus containing record.
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Flink;
  PLIST_ENTRY Flink = Entry->Flink;
  ListHead->Flink = Flink;
  Flink->Blink = ListHead;
  return Entry;
}
// Mirror image of RemoveHeadList, with the same rule: an empty list yields the head itself.
static inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Blink;
  PLIST_ENTRY Blink = Entry->Blink;
  ListHead->Blink = Blink;
  Blink->Flink = ListHead;
  return Entry;
}
// Together with RemoveHeadList this gives first-in, first-out order. The entry must not be on a
// list already, since its links are overwritten without unlinking it.
static inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  // The old tail is read before the head is changed. In an empty list it is the head itself, so
  // the store through Blink->Flink sets the head's own Flink and no special case is needed.
  PLIST_ENTRY Blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = Blink;
  Blink->Flink = Entry;
  ListHead->Blink = Entry;
}
// Together with RemoveHeadList this gives last-in, first-out order. An empty list needs no special
// case here either, as Flink is then the head.
static inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY Flink = ListHead->Flink;
  Entry->Flink = Flink;
  Entry->Blink = ListHead;
  Flink->Blink = Entry;
  ListHead->Flink = Entry;
}
// Joins a ring of entries that has no head of its own; ListToAppend is its first entry and that
// entry's Blink is its last. Head H with A, plus the ring B, C, becomes H, A, B, C. Passing a list
// head would splice the head in as if it were an entry.
static inline VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend) {
  PLIST_ENTRY ListEnd = ListHead->Blink;
  ListHead->Blink->Flink = ListToAppend;
  ListHead->Blink = ListToAppend->Blink;
  // Must come before the next store: ListToAppend->Blink still names the last appended entry here,
  // and the next line replaces it with the old tail.
  ListToAppend->Blink->Flink = ListHead;
  ListToAppend->Blink = ListEnd;
}
// Returns NULL on an empty list, unlike RemoveHeadList. There is no locking, so callers must
// serialise it with PushEntryList.
static inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
  PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
  if (FirstEntry != NULL) ListHead->Next = FirstEntry->Next;
  return FirstEntry;
}
static inline VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
  // The new entry takes over the old chain before the head moves; in the other order the old first
  // entry would be lost.
  Entry->Next = ListHead->Next;
  ListHead->Next = Entry;
}

// Sequenced singly linked lists: 16-byte aligned as on x64.
typedef struct DECLSPEC_ALIGN(16) _SLIST_ENTRY {
  // The pointer takes 8 bytes, but the alignment rounds the structure up to 16. Memory used as an
  // entry must itself start on a 16-byte boundary.
  struct _SLIST_ENTRY *Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

// The same 16 bytes seen as two plain 64-bit words or as bit fields, so a whole header can be
// compared and swapped at once. Code should change it only through the SList routines.
typedef union DECLSPEC_ALIGN(16) _SLIST_HEADER {
  struct {
    ULONGLONG Alignment;
    ULONGLONG Region;
  };
  struct {
    // Sixteen bits, so depths up to 65535 can be represented; this matches the USHORT returned by
    // ExQueryDepthSList.
    ULONGLONG Depth : 16;
    // A change counter lets a compare-and-swap notice that the list was modified even when the
    // same entry is back at the front. Without one, a pop could install a stale next pointer.
    ULONGLONG Sequence : 48;
    ULONGLONG Reserved : 4;
    // Sixty bits are enough for an entry address because 16-byte alignment leaves its low four
    // bits zero.
    ULONGLONG NextEntry : 60;
  } HeaderX64;
} SLIST_HEADER, *PSLIST_HEADER;

#ifdef __cplusplus
extern "C" {
#endif

// Returns the entry that was first before the call, or NULL if the list was empty. Lists handled
// this way must be reached under the same spin lock everywhere; the unlocked helpers above do not
// take it.
NTKERNELAPI PLIST_ENTRY FASTCALL ExInterlockedInsertHeadList(PLIST_ENTRY ListHead,
                                                             PLIST_ENTRY ListEntry,
                                                             PKSPIN_LOCK Lock);
// Returns the previous last entry, or NULL if the list was empty, so NULL tells the caller that it
// queued the first item.
NTKERNELAPI PLIST_ENTRY FASTCALL ExInterlockedInsertTailList(PLIST_ENTRY ListHead,
                                                             PLIST_ENTRY ListEntry,
                                                             PKSPIN_LOCK Lock);
// Returns NULL when the list is empty, where RemoveHeadList would return the head.
NTKERNELAPI PLIST_ENTRY FASTCALL ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead,
                                                             PKSPIN_LOCK Lock);
NTKERNELAPI PSINGLE_LIST_ENTRY FASTCALL ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead,
                                                                  PKSPIN_LOCK Lock);
NTKERNELAPI PSINGLE_LIST_ENTRY FASTCALL ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                                                   PSINGLE_LIST_ENTRY ListEntry,
                                                                   PKSPIN_LOCK Lock);

NTKERNELAPI VOID NTAPI InitializeSListHead(PSLIST_HEADER SListHead);
// Returns the previous first entry, or NULL when the list was empty. Needs no spin lock, but the
// header must have been initialised and both arguments must be 16-byte aligned.
NTKERNELAPI PSLIST_ENTRY FASTCALL InterlockedPushEntrySList(PSLIST_HEADER ListHead,
                                                            PSLIST_ENTRY ListEntry);
// Returns NULL on an empty list. Entries must stay readable even after they are popped, since
// another processor in the middle of its own pop may still read their Next field.
NTKERNELAPI PSLIST_ENTRY FASTCALL InterlockedPopEntrySList(PSLIST_HEADER ListHead);
// Detaches the whole chain in one step and returns its first entry; the caller then walks Next
// until NULL and owns what it finds.
NTKERNELAPI PSLIST_ENTRY FASTCALL InterlockedFlushSList(PSLIST_HEADER ListHead);
NTKERNELAPI USHORT NTAPI ExQueryDepthSList(PSLIST_HEADER SListHead);
#define QueryDepthSList(Head) ExQueryDepthSList(Head)
#define ExInitializeSListHead(Head) InitializeSListHead(Head)
// The Lock argument is dropped without being evaluated. Do not count on this call to hold that
// lock on behalf of other data.
#define ExInterlockedPushEntrySList(Head, Entry, Lock) InterlockedPushEntrySList(Head, Entry)
#define ExInterlockedPopEntrySList(Head, Lock) InterlockedPopEntrySList(Head)
#define ExInterlockedFlushSList(Head) InterlockedFlushSList(Head)

// ---------------------------------------------------------------------------
// Dispatcher objects
// ---------------------------------------------------------------------------
// Object types kept in DISPATCHER_HEADER.Type.
typedef enum _KOBJECTS {
  // The first two values equal NotificationEvent (0) and SynchronizationEvent (1) of EVENT_TYPE
  // below, so renumbering either enumeration would break that match.
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  GateObject = 7,
  // The two timer kinds follow the order of TIMER_TYPE with an offset of 8: NotificationTimer 0
  // gives 8 and SynchronizationTimer 1 gives 9.
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
} KOBJECTS;

// Stands first in the event, semaphore, mutant and timer structures below, so a wait routine can
// take any of them as a PVOID and find the type and state at the same place. Keep it the first
// member.
typedef struct _DISPATCHER_HEADER {
  union {
    struct {
      UCHAR Type;
      UCHAR Signalling;
      UCHAR Size;
      UCHAR Inserted;
    };
    // Covers the same four bytes as Type, Signalling, Size and Inserted, so a store through it
    // replaces all four.
    volatile LONG Lock;
  };
  // The semaphore and mutant structures have no count field of their own, so their count lives
  // here. For an event it is simply signalled or not.
  LONG SignalState;
  // Head of the wait blocks queued on this object, linked through KWAIT_BLOCK.WaitListEntry. It
  // points into itself when empty, so an initialised object must not be copied or moved.
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// A notification event stays signalled and lets every waiter through until it is reset; a
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// WaitAll is 0 and WaitAny is 1. Swapping them compiles without complaint but changes when
// KeWaitForMultipleObjects returns.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  // The seven reasons from here repeat the first seven in the same order, offset by 7: Executive
  // is 0 and WrExecutive 7, UserRequest is 6 and WrUserRequest 13.
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest,
  WrEventPair,
  WrQueue,
  WrLpcReceive,
  WrLpcReply,
  WrVirtualMemory,
  WrPageOut,
  WrRendezvous,
  WrKeyedEvent,
  WrTerminated,
  WrProcessInSwap,
  WrCpuRateControl,
  WrCalloutStack,
  WrKernel,
  WrResource,
  WrPushLock,
  WrMutex,
  WrQuantumEnd,
  WrDispatchInt,
  WrPreempted,
  WrYieldExecution,
  WrFastMutex,
  WrGuardedMutex,
  WrRundown,
  // Equals the number of reasons, 37, as long as new ones are added directly before it and none is
  // given an explicit value.
  MaximumWaitReason
} KWAIT_REASON;

// Up to this many objects, KeWaitForMultipleObjects can be called with a NULL WaitBlockArray;
// beyond it the caller supplies one block for each object, up to MAXIMUM_WAIT_OBJECTS.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// Ties one waiting thread to one object. A thread waiting on several objects uses one block for
// each, chained through NextWaitBlock, while each block also sits on its object's wait list.
typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  struct _KTHREAD *Thread;
  PVOID Object;
  struct _KWAIT_BLOCK *NextWaitBlock;
  USHORT WaitKey;
  UCHAR WaitType;
  volatile UCHAR BlockState;
  LONG SpareLong;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  // Upper bound for the count, fixed by KeInitializeSemaphore; the current count is in the header.
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// KMUTANT and KMUTEX are two names for this one structure, so pointers to either convert freely.
typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  // The owner may acquire the mutex again without blocking, and only the owner may release it.
  // Each acquire needs its own release.
  struct _KTHREAD *RESTRICTED_POINTER OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// Declared ahead because KTIMER and the timer prototypes mention it. In C, a struct first named
// inside a parameter list would be a separate type local to that prototype.
struct _KDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;
  LIST_ENTRY TimerListEntry;
  struct _KDPC *Dpc;
  ULONG Processor;
  // Milliseconds between expirations, or 0 for a timer that fires once. This unit differs from the
  // due time, which is in 100 ns steps.
  ULONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, nonzero if it was already signalled. Wait is TRUE only when the
// caller goes straight into a wait call, because the routine then returns with the IRQL still
// raised; otherwise pass FALSE.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Returns the previous state; KeClearEvent does the same reset without reporting it and suits
// callers that ignore the answer.
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
// Releases those waiting at this moment and then resets the event. A thread that starts waiting
// just afterwards misses it, so a pulse cannot carry a condition that must not be lost.
NTKERNELAPI LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Count is the starting value, from 0 up to Limit. A start of 0 makes the first wait block until
// someone releases the semaphore.
NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Raising the count above the limit is refused (a verifier report, count
// unchanged) where Windows raises STATUS_SEMAPHORE_LIMIT_EXCEEDED.
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment,
                                          LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// The mutex starts out unowned, so the initialising thread has to acquire it like any other.
NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous state; 0 means this release made the mutex free, while a negative value
// means the owner still holds nested acquisitions.
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// A negative DueTime is relative and a positive one an absolute system time: -10000 units of 100
// ns is 1 ms from now. Setting a queued timer replaces its old due time and returns TRUE;
// otherwise the result is FALSE. Dpc may be NULL if the timer is only waited on.
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, struct _KDPC *Dpc);
// The units are mixed: DueTime -20000000 with Period 500 fires first after 2 s and then every 500
// ms. A periodic timer runs until it is cancelled or set again.
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period,
                                       struct _KDPC *Dpc);
// TRUE means the timer was still queued. A DPC that it has already queued is not withdrawn, so
// before freeing memory the DPC uses, cancel the timer and then call KeFlushQueuedDpcs.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// A NULL Timeout waits without limit, while a pointer to zero only tests the object and returns at
// once. STATUS_TIMEOUT counts as success under NT_SUCCESS, so compare with STATUS_SUCCESS to know
// that the object was obtained.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);
// With WaitAny the status carries the index of the satisfying object, counted from STATUS_WAIT_0.
// WaitBlockArray is working storage for the wait and must remain valid until the call returns.
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[],
                                                    WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                                    KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                    PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// Takes a pointer with the same sign rule as the timers: a 50 ms delay is -500000. It blocks the
// thread, so it belongs below DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);

// ---------------------------------------------------------------------------
// DPCs
// ---------------------------------------------------------------------------
struct _KDPC;
// Runs at DISPATCH_LEVEL, so it must not block or touch pageable memory. DeferredContext was fixed
// by KeInitializeDpc, and the two system arguments come from the call that queued it.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

// The storage belongs to the caller, must be nonpaged, and must remain valid while the DPC is
// queued, since the queue links through DpcListEntry inside it.
typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  volatile PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                       PVOID DeferredContext);
// Returns FALSE when the DPC is already queued, and the new arguments are then discarded. Two
// requests may thus lead to one run, so the routine should drain all pending work rather than
// handle one item per call.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1,
                                           PVOID SystemArgument2);
// Takes back a DPC that has not started; one that is already running is not stopped or waited for.
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
// Returns once the DPCs queued before the call have run, which makes it the last step before their
// memory or code goes away. Call it at PASSIVE_LEVEL.
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
NTKERNELAPI VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// Below DISPATCH_LEVEL the thread can move to another processor right after the call, so use the
// number for per-processor data only at that level or above.
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID);
typedef struct _PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
NTKERNELAPI ULONG NTAPI KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);

// ---------------------------------------------------------------------------
// Work items (executive worker threads, PASSIVE_LEVEL)
// ---------------------------------------------------------------------------
typedef VOID WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE *PWORKER_THREAD_ROUTINE;

// The item stays with the caller but must not be freed or queued again until its routine has been
// called. The routine receives only Parameter, so to free the item it must be able to reach it
// from there.
typedef struct _WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  volatile PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue,
  DelayedWorkQueue,
  HyperCriticalWorkQueue,
  NormalWorkQueue,
  BackgroundWorkQueue,
  RealTimeWorkQueue,
  SuperCriticalWorkQueue,
  MaximumWorkQueue,
  // A base rather than a queue of its own: the wanted thread priority is added to it.
  CustomPriorityWorkQueue = 32
} WORK_QUEUE_TYPE;

// Item is evaluated three times, so pass an expression without side effects. The do-while wrapper
// makes it one statement, fit for an unbraced if with an else.
#define ExInitializeWorkItem(Item, Routine, Context) \
  do {                                               \
    (Item)->WorkerRoutine = (Routine);               \
    (Item)->Parameter = (Context);                   \
    (Item)->List.Flink = NULL;                       \
  } while (0)

// Pass an item prepared with ExInitializeWorkItem that is not queued already; its List field is
// used for the queue.
NTKERNELAPI VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

// ---------------------------------------------------------------------------
// Access rights, objects and handles
// ---------------------------------------------------------------------------
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
// The union of the four rights above without SYNCHRONIZE: 0x10000, 0x20000, 0x40000 and 0x80000
// add up to 0xF0000. STANDARD_RIGHTS_ALL adds SYNCHRONIZE and reaches 0x1F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
// The low 16 bits mean something different for each object type; the standard rights start above
// them.
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L
// Works out to 0x1FFFFF: the standard rights, SYNCHRONIZE and every type-specific bit.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// A pointer to the type pointer, so pass *PsThreadType, not PsThreadType, to
// ObReferenceObjectByHandle.
extern POBJECT_TYPE *PsThreadType;

// On success the object carries a new reference that the caller must drop with
// ObDereferenceObject. This turns the handle from PsCreateSystemThread into an object to wait on;
// the handle can be closed right after.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType,
                                                     KPROCESSOR_MODE AccessMode, PVOID *Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
// The object may be destroyed when the last reference goes, so do not use the pointer after giving
// up your own.
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
// Closes the handle only; references obtained through ObReferenceObjectByHandle remain and keep
// the object alive.
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------
// System threads
// ---------------------------------------------------------------------------
typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE *PKSTART_ROUTINE;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// A count, not a usable priority: the highest valid value is HIGH_PRIORITY, 31.
#define MAXIMUM_PRIORITY 32

// Pseudo-handles that refer to whichever process or thread uses them. The LONG_PTR cast widens -1
// and -2 to full pointer size with their sign before the conversion to HANDLE.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

// The returned handle must be closed by the caller, which does not end the thread. To wait for its
// exit, reference the thread object first, then wait on that object before freeing StartContext or
// unloading code.
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes,
                                                HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                                PKSTART_ROUTINE StartRoutine,
                                                PVOID StartContext);
// Ends the calling thread only, so a driver stops a worker by signalling it and letting the worker
// call this itself.
NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(VOID);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
// Increment is relative to the process's base priority, whereas KeSetPriorityThread takes an
// absolute priority.
NTKERNELAPI LONG NTAPI KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);
NTKERNELAPI KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);
// Holds off normal kernel APCs for the current thread until the matching leave. Calls nest and
// must balance; executive resources are to be acquired inside such a region.
NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID);
NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID);

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = NonPagedPool,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  MaxPoolType = 7,
  NonPagedPoolBase = 0,
  // The values combine as bits: 1 marks paged pool, 4 cache alignment, 32 session pool and 512
  // no-execute. For example 33 is session plus paged, 516 is no-execute plus aligned, and 544 is
  // no-execute plus session.
  NonPagedPoolSession = 32,
  PagedPoolSession = 33,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
  NonPagedPoolSessionNx = 544,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
// These flags are for ExAllocatePool2 and are not POOL_TYPE values: 1 is PagedPool there but the
// quota flag here. This name shares its bit with POOL_FLAG_USE_QUOTA because it marks the start of
// a range, not a flag of its own.
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
// ExAllocatePool2 zeroes memory unless this is given, the reverse of ExAllocatePoolWithTag, which
// leaves old content in place.
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
#define POOL_FLAG_REQUIRED_END 0x0000000080000000ULL

// Flags of the lookaside initialisers.
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16
// Same value as NonPagedPoolNx, so the no-execute bit reads alike in a pool type and in these
// flags.
#define POOL_NX_ALLOCATION 512

// Returns NULL on failure, and the block's content is undefined until written.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Tag must match the one used for the allocation. Each block is freed once, and the pointer is
// dead afterwards.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// ---------------------------------------------------------------------------
// Lookaside lists
// ---------------------------------------------------------------------------
typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION *PALLOCATE_FUNCTION;
typedef VOID FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION *PFREE_FUNCTION;

struct _LOOKASIDE_LIST_EX;
// The Ex callbacks also receive the list itself, so one embedded in a larger structure can lead
// the callback to its surrounding state.
typedef PVOID ALLOCATE_FUNCTION_EX(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                   struct _LOOKASIDE_LIST_EX *Lookaside);
typedef ALLOCATE_FUNCTION_EX *PALLOCATE_FUNCTION_EX;
typedef VOID FREE_FUNCTION_EX(PVOID Buffer, struct _LOOKASIDE_LIST_EX *Lookaside);
typedef FREE_FUNCTION_EX *PFREE_FUNCTION_EX;

// The 64-byte alignment starts each list on its own cache line and also meets the 16-byte need of
// ListHead.
typedef struct DECLSPEC_ALIGN(64) _GENERAL_LOOKASIDE {
  SLIST_HEADER ListHead;
  USHORT Depth;
  USHORT MaximumDepth;
  ULONG TotalAllocates;
  // Allocations the list could not serve and passed on to the allocate routine; TotalAllocates
  // minus this is the number of hits.
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  // One slot with two signatures. Which member is valid depends on the list's kind: the Ex
  // initialiser takes the Ex callbacks and the other two take the plain ones.
  union {
    PALLOCATE_FUNCTION_EX AllocateEx;
    PALLOCATE_FUNCTION Allocate;
  };
  union {
    PFREE_FUNCTION_EX FreeEx;
    PFREE_FUNCTION Free;
  };
  LIST_ENTRY ListEntry;
  ULONG LastTotalAllocates;
  ULONG LastAllocateMisses;
  ULONG Future[2];
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

typedef struct _GENERAL_LOOKASIDE_POOL {
  GENERAL_LOOKASIDE L;
} GENERAL_LOOKASIDE_POOL, *PGENERAL_LOOKASIDE_POOL;

// Same content as PAGED_LOOKASIDE_LIST but a distinct type, so the compiler rejects handing a list
// to the routines of the other kind.
typedef struct DECLSPEC_ALIGN(64) _NPAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

typedef struct DECLSPEC_ALIGN(64) _PAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

typedef struct _LOOKASIDE_LIST_EX {
  GENERAL_LOOKASIDE_POOL L;
} LOOKASIDE_LIST_EX, *PLOOKASIDE_LIST_EX;

// This flag and the next contradict each other, so give at most one.
#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL 0x00000001UL
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002UL
// Uses a macro defined just below, which works because expansion happens at the point of use. The
// result is 8, the end of the Next pointer, not the padded 16 bytes of SLIST_ENTRY.
#define LOOKASIDE_MINIMUM_BLOCK_SIZE (RTL_SIZEOF_THROUGH_FIELD(SLIST_ENTRY, Next))
#define RTL_SIZEOF_THROUGH_FIELD(type, field) \
  (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))

// NULL for Allocate or Free selects the default pool routines. Depth is reserved and should be 0.
NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                                       PALLOCATE_FUNCTION Allocate,
                                                       PFREE_FUNCTION Free, ULONG Flags,
                                                       SIZE_T Size, ULONG Tag, USHORT Depth);
// Frees the blocks cached in the list. Blocks still handed out are not included, so return them
// first, and do this before the list's own memory is released.
NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// Returns NULL if the list is empty and the pool is exhausted. A recycled block still holds
// earlier data, so initialise it on each allocation.
NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

NTKERNELAPI VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
                                                      PALLOCATE_FUNCTION Allocate,
                                                      PFREE_FUNCTION Free, ULONG Flags,
                                                      SIZE_T Size, ULONG Tag, USHORT Depth);
NTKERNELAPI VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// Unlike the two older initialisers this one can fail, so check the status before using or
// deleting the list.
NTKERNELAPI NTSTATUS NTAPI ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside,
                                                       PALLOCATE_FUNCTION_EX Allocate,
                                                       PFREE_FUNCTION_EX Free,
                                                       POOL_TYPE PoolType, ULONG Flags,
                                                       SIZE_T Size, ULONG Tag, USHORT Depth);
NTKERNELAPI VOID NTAPI ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry);
NTKERNELAPI VOID NTAPI ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);

// ---------------------------------------------------------------------------
// Memory descriptor lists
// ---------------------------------------------------------------------------
typedef ULONG PFN_NUMBER, *PPFN_NUMBER;

// Fixed header of a variable-sized object: the page frame numbers follow it directly in memory, so
// sizeof(MDL) is less than what a usable MDL occupies. MmSizeOfMdl gives the full figure.
typedef struct _MDL {
  struct _MDL *Next;
  CSHORT Size;
  CSHORT MdlFlags;
  struct _EPROCESS *Process;
  // Meaningful only while MdlFlags says that the buffer is mapped or comes from nonpaged pool.
  PVOID MappedSystemVa;
  // The page-aligned start of the buffer, with the remainder in ByteOffset. A buffer at 0x12345678
  // has StartVa 0x12345000 and ByteOffset 0x678, which MmGetMdlVirtualAddress adds together again.
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_PARENT_MAPPED_SYSTEM_VA 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
// This is the sign bit of the CSHORT MdlFlags. Testing it with & works, since sign extension keeps
// the bit, but comparing the masked value for equality with 0x8000 does not.
#define MDL_INTERNAL 0x8000
#define MDL_MAPPING_FLAGS                                                            \
  (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL |       \
   MDL_PARTIAL_HAS_BEEN_MAPPED | MDL_PARENT_MAPPED_SYSTEM_VA | MDL_IO_SPACE)

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;
// Flags that may be or-ed into the page priority.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
  MmHardwareCoherentCached,
  MmNonCachedUnordered,
  MmUSWCCached,
  MmMaximumCacheType,
  MmNotMapped = -1
} MEMORY_CACHING_TYPE;

// Must agree with PAGE_SIZE: shifting by 12 divides by 4096.
#define PAGE_SHIFT 12L
// Keeps the part of the address within its page, so 0x1234 gives 0x234, while PAGE_ALIGN gives the
// other part, 0x1000.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
// Counts the pages touched, not Size divided by the page size: 2 bytes at offset 0xFFF give 0xFFF
// + 2 + 0xFFF = 0x2000, hence 2 pages. A Size of 0 gives 0 at a page start but 1 at any other
// offset.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
  ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
// Mdl + 1 steps over the whole header to the array stored right behind it.
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
// Reuses an existing mapping and otherwise creates one, so repeated calls do not map twice. FALSE
// for BugCheckOnFailure means a failed mapping gives NULL, which the caller must check. Mdl is
// evaluated more than once, so it must have no side effects.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                 \
  (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))     \
       ? ((Mdl)->MappedSystemVa)                                                    \
       : (MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE,   \
                                       (ULONG)(Priority))))

// With an IRP the MDL becomes its MdlAddress (SecondaryBuffer FALSE) or is
// chained after the IRP's last MDL (TRUE).
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                     BOOLEAN ChargeQuota, PIRP Irp);
// Releases the descriptor, not the buffer it describes; the buffer keeps its own lifetime.
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);
// Fills in the page array and sets MDL_SOURCE_IS_NONPAGED_POOL with the system address, so
// MmGetSystemAddressForMdlSafe then takes its first branch and maps nothing.
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                                     KPROCESSOR_MODE AccessMode,
                                                     MEMORY_CACHING_TYPE CacheType,
                                                     PVOID RequestedAddress,
                                                     ULONG BugCheckOnFailure, ULONG Priority);
// BaseAddress is the address the mapping call returned. An MDL built for nonpaged pool has no
// mapping of its own to undo.
NTKERNELAPI VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
NTKERNELAPI SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length);

// ---------------------------------------------------------------------------
// Time (100 ns units)
// ---------------------------------------------------------------------------
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Counts from system start and is not moved by clock adjustments, so use it for intervals.
// KeQuerySystemTime follows the wall clock and can jump.
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
// Returns ticks, not time. Multiply by KeQueryTimeIncrement to get 100 ns units: at an increment
// of 156250, 64 ticks make 10000000 units, or 1 s.
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount);
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
NTKERNELAPI ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
// Takes microseconds and keeps the processor busy instead of blocking, so keep the delay short;
// KeDelayExecutionThread is for longer ones.
NTKERNELAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// ---------------------------------------------------------------------------
// Debug output
// ---------------------------------------------------------------------------
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
// Marks a Level argument as a ready-made bit mask. Without it, levels 0 to 31 are bit numbers, so
// DPFLTR_INFO_LEVEL, 3, selects bit 0x8.
#define DPFLTR_MASK 0x80000000
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVAUDIO_ID 79

// The attribute has the compiler check the arguments against the format string, which is argument
// 1 here and argument 3 in DbgPrintEx.
NTSYSAPI ULONG __attribute__((format(printf, 1, 2))) DbgPrint(PCSTR Format, ...);
NTSYSAPI ULONG __attribute__((format(printf, 3, 4)))
DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list arglist);
NTSYSAPI VOID NTAPI DbgBreakPoint(VOID);
#if DBG
// Call it with double parentheses, as in KdPrint(("n=%d\n", n)): the inner pair makes the variable
// argument list a single macro argument and becomes the call's own parentheses.
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#else
// Expands to nothing, so the arguments are not evaluated; keep side effects out of them.
#define KdPrint(_x_)
#define KdPrintEx(_x_)
#endif
#ifndef ASSERT
// Discards exp without evaluating it, so a call with a needed effect must not stand inside ASSERT.
// A definition made earlier takes precedence.
#define ASSERT(exp) ((void)0)
#endif
#define NT_ASSERT(exp) ASSERT(exp)

// ---------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------
#define NTDDI_WIN7 0x06010000
// The high half holds major and minor version, 0x0602 for 6.2, so versions can be ordered with
// plain numeric comparison.
#define NTDDI_WIN8 0x06020000
#define NTDDI_WINBLUE 0x06030000
#define NTDDI_WIN10 0x0A000000
#define NTDDI_WIN10_VB 0x0A000008
#ifndef NTDDI_VERSION
// Applies only when the build has not chosen a target version.
#define NTDDI_VERSION NTDDI_WIN10
#endif

typedef struct _OSVERSIONINFOW {
  // The caller sets this to the size of the structure it passes before calling RtlGetVersion,
  // which tells the plain form from the extended one.
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// Begins with the same fields as OSVERSIONINFOW in the same order, so a pointer to it can be cast
// for RtlGetVersion. Keep the shared part identical in both.
typedef struct _OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

NTSYSAPI NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
NTSYSAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);
NTKERNELAPI BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion,
                                       PULONG BuildNumber, PUNICODE_STRING CSDVersion);

// ---------------------------------------------------------------------------
// Rtl memory and strings
// ---------------------------------------------------------------------------
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The fill byte comes last here but second in memset, so the macro swaps the two arguments.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// The ranges must not overlap, as with memcpy; use RtlMoveMemory when they might.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Nonzero means equal, the opposite sense of memcmp.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// Returns the number of leading bytes that match, not an ordering: abcd against abxd gives 2. The
// blocks are equal when the result is Length.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

// Only points the descriptor at SourceString without copying, so the source must outlive it.
// Lengths are in bytes: three characters give Length 6 and MaximumLength 8. A NULL source gives an
// empty string.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI NTSTATUS NTAPI RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString,
                                               PCWSTR SourceString);
NTSYSAPI VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString);
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// Copies at most MaximumLength bytes and cuts off the rest without reporting it, so size the
// destination first. Its Buffer must already exist.
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString);
// Returns STATUS_BUFFER_TOO_SMALL and leaves Destination as it was when the result would not fit;
// the buffer is not enlarged.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
// String1 is the prefix and String2 the string examined; reversing them asks a different question.
NTSYSAPI BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1,
                                              PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// A Base of 0 lets a prefix such as 0x in the text choose the base; without a prefix the number is
// decimal.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base,
                                                  PULONG Value);
// For buffers that an Rtl routine allocated. A string set up by RtlInitUnicodeString points at the
// caller's memory and must not be passed here.
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---------------------------------------------------------------------------
// Guarded mutex (separate block, added for the volume cache): here a
// dispatcher mutex, which like the real one keeps normal kernel APCs off
// while held. Callers stay at or below APC_LEVEL.
// ---------------------------------------------------------------------------
typedef struct _KGUARDED_MUTEX {
  KMUTEX Mutex;
} KGUARDED_MUTEX, *PKGUARDED_MUTEX;

inline VOID KeInitializeGuardedMutex(PKGUARDED_MUTEX Mutex) { KeInitializeMutex(&Mutex->Mutex, 0); }
// The wait has no timeout and is neither alertable nor in user mode, so it returns only once the
// mutex is held; that is why the status is not looked at. Release from the same thread.
inline VOID KeAcquireGuardedMutex(PKGUARDED_MUTEX Mutex) {
  KeWaitForSingleObject(&Mutex->Mutex, Executive, KernelMode, FALSE, NULL);
}
// FALSE because no wait call follows directly, so the routine does not return at raised IRQL.
inline VOID KeReleaseGuardedMutex(PKGUARDED_MUTEX Mutex) { KeReleaseMutex(&Mutex->Mutex, FALSE); }
// --- end of guarded mutex ---

// ---------------------------------------------------------------------------
// Executive resources (shared or exclusive). The stand-in keeps its state in
// the fields below; callers treat the structure as opaque.
// ---------------------------------------------------------------------------
#define TVQ7_RESOURCE_SHARERS 16
typedef struct _ERESOURCE {
  KEVENT Changed;  // set at every release; waiters look again
  PKTHREAD ExclusiveOwner;
  // Separate from the owner pointer so that the owning thread can acquire repeatedly; each acquire
  // is balanced by one ExReleaseResourceLite.
  ULONG ExclusiveCount;
  ULONG ExclusiveWaiters;
  // Parallel to ShareCounts: the same index gives a thread and its number of shared acquisitions.
  // There is room for 16 different threads at once.
  PKTHREAD Sharers[TVQ7_RESOURCE_SHARERS];
  ULONG ShareCounts[TVQ7_RESOURCE_SHARERS];
  ULONG Initialized;
} ERESOURCE, *PERESOURCE;

#ifdef __cplusplus
extern "C" {
#endif
NTKERNELAPI NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource);
// Call this before the memory holding the resource is freed, when no thread owns it or waits for
// it.
NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource);
// With Wait FALSE it returns FALSE instead of blocking, so the result must be checked before
// touching the protected data; with TRUE it waits. Enter a critical region first.
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait);
// Undoes one acquisition, shared or exclusive, by the calling thread. Leave the critical region
// only after this.
NTKERNELAPI VOID FASTCALL ExReleaseResourceLite(PERESOURCE Resource);
NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource);
// Returns a count for the calling thread, not a BOOLEAN, and an exclusive hold counts as well; 0
// means the thread has no access.
NTKERNELAPI ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource);
#ifdef __cplusplus
}  // extern "C"
#endif
