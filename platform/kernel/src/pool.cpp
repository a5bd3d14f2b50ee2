// Pool with tags and per-module accounting, lookaside lists and MDLs.
#include <stdlib.h>

#include <algorithm>
#include <string.h>

#include "kernel_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a freed block keeps its bytes but is marked inaccessible, so an
// instrumented access to it is reported where it happens.
#define TVQ7_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TVQ7_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without the sanitizer the freed bytes are overwritten with 0xDD, so stale reads see a fixed
// pattern. There is no mark to lift later, hence the empty counterpart below.
#define TVQ7_POISON(p, n) memset((p), 0xDD, (n))
#define TVQ7_UNPOISON(p, n) ((void)0)
#endif

using namespace tvq7sim;

namespace {

// Freed blocks held back from the host heap. The free that raises the number to 4097 releases the
// oldest one.
constexpr size_t kQuarantineEntries = 4096;
// A list that holds 255 entries still caches the next one; at 256 the freed entry is released
// instead.
constexpr USHORT kLookasideMaximumDepth = 256;
// Free masks this bit out of both tags before comparing, so a tag that differs in this bit alone
// still matches.
constexpr ULONG kProtectedPoolBit = 0x80000000UL;
constexpr ULONG kMdlTag = 'Mdl ';
// ExAllocatePool takes no tag, so its blocks are recorded under this one and counted together in
// PoolCountByTag.
constexpr ULONG kNoTag = 'None';

// The low bit of POOL_TYPE marks paged memory: PagedPool is 1 and its cache-aligned form 5, while
// NonPagedPoolNx is 512. The answer picks the IRQL limit for allocating and freeing.
bool IsPaged(POOL_TYPE type) { return ((ULONG)type & 1) != 0; }

std::string TagText(ULONG tag) { return "'" + TagToString(tag) + "'"; }

}  // namespace

namespace tvq7sim {

// Shared path of the pool allocators, MDLs and lookaside misses. It checks IRQL and type, asks the
// failure injector, then takes host memory and records it in pool under its address. A refusal at
// one of these steps gives null and leaves no record.
void *MachineImpl::Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void *caller, bool zero,
                            const char *routine) {
  // Touching paged memory may need a page fault, which cannot be served at DISPATCH_LEVEL, so
  // paged requests have the lower limit.
  KIRQL ceiling = IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL;
  if (!VerifyIrqlAtMost(ceiling, routine, caller)) return nullptr;
  // The mask keeps the three low bits, so variants that differ only in higher bits are judged
  // alike. NonPagedPoolNx, 512, masks to 0 and passes.
  if ((type & 7) == NonPagedPoolMustSucceed || (type & 7) == DontUseThisType ||
      (type & 7) == NonPagedPoolCacheAlignedMustS) {
    Violate("bad pool type", Format("%s with pool type %d", routine, (int)type), caller);
    return nullptr;
  }
  std::function<bool(const PoolRequest &)> injector;
  {
    // The injector is copied under the lock and called after its release, so it may query the pool
    // itself; poolMu is not recursive.
    std::lock_guard<std::mutex> lock(poolMu);
    injector = poolInjector;
  }
  if (injector && injector(PoolRequest{type, size, tag, caller})) return nullptr;
  // Cache-line aligned, so structures with cache-aligned members (lookaside
  // lists) embedded in pool objects are properly aligned for the compiler.
  size_t alignment = 64;
  void *raw = nullptr;
  // A request for 0 bytes reserves one, so it still gets an address of its own, while the record
  // keeps size 0.
  if (posix_memalign(&raw, alignment, size ? size : 1) != 0) return nullptr;
  // Blocks not asked to be zeroed get 0xCD, so code that counts on zeros does not find them by
  // luck.
  memset(raw, zero ? 0 : 0xCD, size);
  PoolRecord rec;
  rec.size = size;
  rec.tag = tag;
  rec.type = type;
  rec.caller = caller;
  rec.time = CurrentTime();
  rec.module = ModuleOf(caller);
  rec.raw = raw;
  std::lock_guard<std::mutex> lock(poolMu);
  // Numbered under the lock, so sequence gives the order in which blocks entered the pool;
  // PoolAllocations sorts by it.
  rec.sequence = ++poolSequence;
  pool[raw] = std::move(rec);
  return raw;
}

// Returns the oldest freed blocks to the host heap until at most keep remain. The caller must hold
// poolMu, as Free does, because both quarantine containers are changed here.
void MachineImpl::DrainQuarantine(size_t keep) {
  while (quarantine.size() > keep) {
    const void *p = quarantine.front();
    quarantine.pop_front();
    auto it = quarantined.find(p);
    if (it == quarantined.end()) continue;
    // The mark must be lifted over the same size that was poisoned, and before free hands the
    // memory back for other uses.
    TVQ7_UNPOISON(it->second.raw, it->second.size);
    free(it->second.raw);
    quarantined.erase(it);
  }
}

// Looks for kernel objects that still live in a block about to be freed. It takes mu and then
// poolMu itself, one after the other, so the caller must hold neither.
void MachineImpl::CheckFreedRangeLocked(const char *begin, const char *end, const void *caller) {
  // The range is half open: for a block at 0x1000 of 0x40 bytes, an object at 0x103F is inside and
  // one at 0x1040 is not. Only the start address of an object is tested.
  auto inside = [&](const void *p) { return (const char *)p >= begin && (const char *)p < end; };
  // Findings are collected as text under the locks and reported after both are released.
  std::vector<std::string> findings;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = timers.begin(); it != timers.end();) {
      PKTIMER timer = it->second;
      // Step on before the timer is removed, so that dropping its entry cannot invalidate the
      // iterator.
      ++it;
      if (inside(timer)) {
        RemoveTimerLocked(timer);
        findings.push_back("an active timer " + Hex(timer) + " (cancelled)");
      }
    }
    for (auto &cpu : processors)
      for (PLIST_ENTRY e = cpu->queue.Flink; e != &cpu->queue;) {
        PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        // The next link is read first, since unlinking and clearing the DPC would otherwise break
        // the walk. Removal keeps the queue from pointing into freed memory.
        e = e->Flink;
        if (inside(dpc)) {
          RemoveEntryList(&dpc->DpcListEntry);
          dpc->DpcData = nullptr;
          findings.push_back("a queued DPC " + Hex(dpc) + " (removed)");
        }
      }
    for (PLIST_ENTRY e = workQueue.Flink; e != &workQueue;) {
      PWORK_QUEUE_ITEM item = CONTAINING_RECORD(e, WORK_QUEUE_ITEM, List);
      e = e->Flink;
      if (inside(item)) {
        RemoveEntryList(&item->List);
        // The count drops by one with each unlinked item, so that it stays in step with the queue.
        workCount.Header.SignalState--;
        findings.push_back("a queued work item " + Hex(item) + " (removed)");
      }
    }
    for (auto &owned : threads) {
      // Waits are only reported. The thread's wait blocks are left as they are, unlike timers,
      // DPCs and work items, which are taken out.
      const WaitState &w = owned->wait;
      if (!w.active) continue;
      for (ULONG i = 0; i < w.count; ++i)
        if (inside(w.blocks[i].Object))
          findings.push_back("an object " + Hex(w.blocks[i].Object) + " that thread '" +
                             owned->name + "' waits on");
    }
  }
  {
    std::lock_guard<std::mutex> lock(poolMu);
    // A list header inside the block is reported but stays registered in lookasides.
    for (const void *l : lookasides)
      if (inside(l)) findings.push_back("a lookaside list " + Hex(l) + " not deleted");
  }
  for (const std::string &f : findings)
    Violate("pool freed while in use", Format("freed block %s holds %s", Hex(begin).c_str(), f.c_str()),
            caller);
}

// Shared path for pool frees. It looks the block up, reports misuse, runs the in-use checks and
// moves the block to quarantine. ExFreePool and lookaside releases pass checkTag as false because
// they have no tag to compare.
void MachineImpl::Free(PVOID p, ULONG tag, bool checkTag, const void *caller, const char *routine) {
  if (!p) {
    Violate("bad pool free", Format("%s(NULL)", routine), caller);
    return;
  }
  // Work goes on with a copy of the record, because the lock has to be dropped:
  // CheckFreedRangeLocked takes poolMu again and would deadlock.
  PoolRecord copy;
  bool found = false, twice = false, cached = false;
  {
    std::lock_guard<std::mutex> lock(poolMu);
    auto it = pool.find(p);
    if (it != pool.end()) {
      found = true;
      copy = it->second;
      cached = it->second.cached;
    } else {
      // An address in quarantine was freed recently, which tells a double free from a pointer that
      // was no pool block.
      twice = quarantined.count(p) != 0;
    }
  }
  if (!found) {
    if (twice)
      Violate("pool freed twice", Format("%s on %s, which was freed before", routine, Hex(p).c_str()),
              caller);
    else
      Violate("bad pool free", Format("%s on %s, which is not a pool block", routine, Hex(p).c_str()),
              caller);
    return;
  }
  // The block sits on a lookaside list's free chain. Freeing it here would leave the chain
  // pointing at freed memory, so it is refused.
  if (cached) {
    Violate("pool freed twice",
            Format("%s on %s, which was already freed to its lookaside list", routine,
                   Hex(p).c_str()),
            caller);
    return;
  }
  // When this check fails the block stays allocated and keeps its record.
  if (!VerifyIrqlAtMost(IsPaged(copy.type) ? APC_LEVEL : DISPATCH_LEVEL, routine, caller)) return;
  // A wrong tag is reported, but the block is freed all the same.
  if (checkTag && (tag & ~kProtectedPoolBit) != (copy.tag & ~kProtectedPoolBit))
    Violate("pool freed with the wrong tag",
            Format("%s on %s with tag %s; it was allocated with tag %s", routine, Hex(p).c_str(),
                   TagText(tag).c_str(), TagText(copy.tag).c_str()),
            caller);
  if (Verifying()) {
    // This must run before the block is poisoned, since unlinking a timer, DPC or work item writes
    // into the block itself.
    CheckFreedRangeLocked((const char *)p, (const char *)p + copy.size, caller);
    ForgetLocksIn((const char *)p, (const char *)p + copy.size);
  }
  std::lock_guard<std::mutex> lock(poolMu);
  auto it = pool.find(p);
  if (it == pool.end()) return;  // raced with another free, reported there
  void *raw = it->second.raw;
  pool.erase(it);
  TVQ7_POISON(raw, copy.size);
  // Freed blocks stay reserved for a while so a second free of the same
  // address is recognised rather than hitting a new allocation.
  quarantine.push_back(p);
  // The deque gives the release order and the map answers lookups by address, so both must gain
  // the block together.
  quarantined[p] = Freed{raw, copy.size};
  DrainQuarantine(kQuarantineEntries);
}

}  // namespace tvq7sim

// ---------------------------------------------------------------------------
// Lookaside lists (one implementation for the three forms)
// ---------------------------------------------------------------------------
namespace {

enum class LookasideForm { NPaged, Paged, Ex };

// Fills in a list header and registers its address in lookasides, which the other list routines
// check before use. A null allocate or free routine means the pool is used directly.
void LookasideInit(PGENERAL_LOOKASIDE L, void *allocate, void *free, LookasideForm form,
                   POOL_TYPE type, SIZE_T size, ULONG tag, const void *caller) {
  MachineImpl &impl = RequireImpl("lookaside list");
  InitializeSListHead(&L->ListHead);
  L->Depth = 4;
  L->MaximumDepth = kLookasideMaximumDepth;
  L->TotalAllocates = L->AllocateMisses = L->TotalFrees = L->FreeMisses = 0;
  L->Type = type;
  L->Tag = tag;
  // A cached entry holds the chain link in its own first bytes, so it must be at least that large.
  // With a 16-byte SLIST_ENTRY, a list of 8-byte entries gets 16.
  L->Size = (ULONG)(size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : size);
  L->Allocate = (PALLOCATE_FUNCTION)allocate;
  L->Free = (PFREE_FUNCTION)free;
  L->ListEntry.Flink = L->ListEntry.Blink = nullptr;
  L->LastTotalAllocates = L->LastAllocateMisses = 0;
  // The form is kept here because the Ex callbacks take other arguments than the plain ones;
  // LookasideAllocate and ReleaseEntry read it to choose the call.
  L->Future[0] = (ULONG)form;
  L->Future[1] = 0;
  bool twice;
  {
    std::lock_guard<std::mutex> lock(impl.poolMu);
    // insert yields false in second when the address is already registered, meaning the list was
    // not deleted since its last initialization.
    twice = !impl.lookasides.insert(L).second;
  }
  if (twice)
    Violate("lookaside misuse",
            Format("lookaside list %s initialized again while live", Hex(L).c_str()), caller);
}

// Tests only the address against the registered lists and does not read the header, so it can be
// asked about memory that was never initialized.
bool LookasideLive(PGENERAL_LOOKASIDE L, const char *routine, const void *caller) {
  MachineImpl &impl = RequireImpl(routine);
  bool live;
  {
    std::lock_guard<std::mutex> lock(impl.poolMu);
    live = impl.lookasides.count(L) != 0;
  }
  if (!live)
    Violate("lookaside misuse",
            Format("%s on %s, which is not an initialized lookaside list", routine, Hex(L).c_str()),
            caller);
  return live;
}

// Gives one entry up for good, through the list's own free routine or else to the pool. The entry
// must no longer be marked cached, or Free would report it as freed twice and keep it.
void ReleaseEntry(PGENERAL_LOOKASIDE L, PVOID entry, const void *caller) {
  if ((LookasideForm)L->Future[0] == LookasideForm::Ex) {
    if (L->FreeEx) {
      L->FreeEx(entry, (PLOOKASIDE_LIST_EX)L);
      return;
    }
  } else if (L->Free) {
    L->Free(entry);
    return;
  }
  RequireImpl("lookaside list").Free(entry, 0, false, caller, "lookaside list free");
}

// Takes a cached entry if there is one, otherwise makes a new one through the list's callback or
// the pool. TotalAllocates minus AllocateMisses is thus the number of hits.
PVOID LookasideAllocate(PGENERAL_LOOKASIDE L, const char *routine, const void *caller) {
  if (!LookasideLive(L, routine, caller)) return nullptr;
  MachineImpl &impl = RequireImpl(routine);
  if (!VerifyIrqlAtMost(IsPaged(L->Type) ? APC_LEVEL : DISPATCH_LEVEL, routine, caller))
    return nullptr;
  __atomic_fetch_add(&L->TotalAllocates, 1, __ATOMIC_RELAXED);  // counted on several processors at once
  PVOID entry = InterlockedPopEntrySList(&L->ListHead);
  if (entry) {
    std::lock_guard<std::mutex> lock(impl.poolMu);
    auto it = impl.pool.find(entry);
    // The entry is in use again, so a later free of it is legitimate. Its lookaside field keeps
    // naming this list.
    if (it != impl.pool.end()) it->second.cached = false;
    return entry;
  }
  __atomic_fetch_add(&L->AllocateMisses, 1, __ATOMIC_RELAXED);  // counted on several processors at once
  // AllocateEx and Allocate share storage in the WDK layout, so the stored form decides which
  // signature applies.
  if ((LookasideForm)L->Future[0] == LookasideForm::Ex && L->AllocateEx)
    entry = L->AllocateEx(L->Type, L->Size, L->Tag, (PLOOKASIDE_LIST_EX)L);
  else if ((LookasideForm)L->Future[0] != LookasideForm::Ex && L->Allocate)
    entry = L->Allocate(L->Type, L->Size, L->Tag);
  else
    entry = impl.Allocate(L->Type, L->Size, L->Tag, caller, false, routine);
  if (entry) {
    std::lock_guard<std::mutex> lock(impl.poolMu);
    auto it = impl.pool.find(entry);
    // The owner is noted so LookasideFree can spot an entry returned to another list. Memory that
    // a callback took from elsewhere has no pool record and goes unmarked.
    if (it != impl.pool.end()) it->second.lookaside = L;
  }
  return entry;
}

// Checks an entry against its pool record, then either caches it or releases it. On a reported
// problem the entry is left alone and the counters do not move.
void LookasideFree(PGENERAL_LOOKASIDE L, PVOID entry, const char *routine, const void *caller) {
  if (!LookasideLive(L, routine, caller)) return;
  MachineImpl &impl = RequireImpl(routine);
  if (!entry) {
    Violate("lookaside misuse", Format("%s with a NULL entry", routine), caller);
    return;
  }
  std::string problem;
  bool keep = ExQueryDepthSList(&L->ListHead) < L->MaximumDepth;
  {
    std::lock_guard<std::mutex> lock(impl.poolMu);
    auto it = impl.pool.find(entry);
    if (it != impl.pool.end()) {
      PoolRecord &rec = it->second;
      // The checks run from the most specific: already cached, owned by another list, or a plain
      // pool block too small to serve. With a list size of 64, a plain block of 48 bytes is
      // refused and one of 80 is adopted.
      if (rec.cached)
        problem = "entry " + Hex(entry) + " freed twice";
      else if (rec.lookaside && rec.lookaside != L)
        problem = "entry " + Hex(entry) + " belongs to lookaside list " + Hex(rec.lookaside);
      else if (!rec.lookaside && rec.size < L->Size)
        problem = Format("entry %s of %zu bytes is smaller than the list's %u", Hex(entry).c_str(),
                         (size_t)rec.size, L->Size);
      else {
        rec.lookaside = L;
        // Set before the push below. Once pushed, the entry may be popped on another processor,
        // and a later mark would brand an entry in use as cached.
        rec.cached = keep;
      }
    } else if (impl.quarantined.count(entry)) {
      problem = "entry " + Hex(entry) + " was already freed to pool";
    }
  }
  if (!problem.empty()) {
    Violate("lookaside misuse", Format("%s: %s", routine, problem.c_str()), caller);
    return;
  }
  __atomic_fetch_add(&L->TotalFrees, 1, __ATOMIC_RELAXED);  // counted on several processors at once
  if (keep) {
    InterlockedPushEntrySList(&L->ListHead, (PSLIST_ENTRY)entry);
    return;
  }
  __atomic_fetch_add(&L->FreeMisses, 1, __ATOMIC_RELAXED);  // counted on several processors at once
  ReleaseEntry(L, entry, caller);
}

// Detaches the whole chain in one step, then releases the entries one by one. It takes poolMu for
// each entry, so the caller must not hold it.
void LookasideFlush(PGENERAL_LOOKASIDE L, const void *caller) {
  MachineImpl &impl = RequireImpl("lookaside list");
  PSLIST_ENTRY e = InterlockedFlushSList(&L->ListHead);
  while (e) {
    // The link lies inside the entry, so it has to be read before the release poisons that memory.
    PSLIST_ENTRY next = e->Next;
    {
      std::lock_guard<std::mutex> lock(impl.poolMu);
      auto it = impl.pool.find(e);
      // Without clearing the mark, Free would take the entry for a double free and refuse it.
      if (it != impl.pool.end()) it->second.cached = false;
    }
    ReleaseEntry(L, e, caller);
    e = next;
  }
}

void LookasideDelete(PGENERAL_LOOKASIDE L, const char *routine, const void *caller) {
  if (!LookasideLive(L, routine, caller)) return;
  MachineImpl &impl = RequireImpl(routine);
  // Flush before taking the lock: releasing entries locks poolMu too.
  LookasideFlush(L, caller);
  std::lock_guard<std::mutex> lock(impl.poolMu);
  impl.lookasides.erase(L);
  // Entries still out keep their records; a later free to this list is
  // reported as misuse, and they show as leaks.
}

}  // namespace

extern "C" {

// The return address is taken here, in the exported function, so it points into the calling
// module. Taken any deeper, the block would be charged to the kernel code.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return RequireImpl("ExAllocatePoolWithTag")
      .Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0), false,
                "ExAllocatePoolWithTag");
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return RequireImpl("ExAllocatePool")
      .Allocate(PoolType, NumberOfBytes, kNoTag, __builtin_return_address(0), false,
                "ExAllocatePool");
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return RequireImpl("ExAllocatePoolZero")
      .Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0), true,
                "ExAllocatePoolZero");
}

// Maps the flags to a pool type. Memory is zeroed unless POOL_FLAG_UNINITIALIZED is given, the
// reverse of ExAllocatePoolWithTag.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
  const void *caller = __builtin_return_address(0);
  POOL_TYPE type;
  // With several pool flags set the first match wins: paged, then nonpaged, then executable.
  if (Flags & POOL_FLAG_PAGED)
    type = PagedPool;
  else if (Flags & POOL_FLAG_NON_PAGED)
    type = NonPagedPoolNx;
  else if (Flags & POOL_FLAG_NON_PAGED_EXECUTE)
    type = NonPagedPool;
  else {
    Violate("bad pool type", "ExAllocatePool2 without a pool type flag", caller);
    return nullptr;
  }
  // Adding 4 gives the cache-aligned form: PagedPool 1 becomes 5, NonPagedPoolNx 512 becomes 516.
  if (Flags & POOL_FLAG_CACHE_ALIGNED) type = (POOL_TYPE)(type | 4);
  return RequireImpl("ExAllocatePool2")
      .Allocate(type, NumberOfBytes, Tag, caller, !(Flags & POOL_FLAG_UNINITIALIZED),
                "ExAllocatePool2");
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  RequireImpl("ExFreePoolWithTag").Free(P, Tag, true, __builtin_return_address(0), "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID P) {
  RequireImpl("ExFreePool").Free(P, 0, false, __builtin_return_address(0), "ExFreePool");
}

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                     USHORT Depth) {
  LookasideInit(&Lookaside->L, (void *)Allocate, (void *)Free, LookasideForm::NPaged,
                (Flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool, Size, Tag,
                __builtin_return_address(0));
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  LookasideDelete(&Lookaside->L, "ExDeleteNPagedLookasideList", __builtin_return_address(0));
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  return LookasideAllocate(&Lookaside->L, "ExAllocateFromNPagedLookasideList",
                           __builtin_return_address(0));
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  LookasideFree(&Lookaside->L, Entry, "ExFreeToNPagedLookasideList", __builtin_return_address(0));
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                    USHORT Depth) {
  const void *caller = __builtin_return_address(0);
  // The result is not used: the routine returns nothing, and the list is initialized either way.
  VerifyIrqlAtMost(APC_LEVEL, "ExInitializePagedLookasideList", caller);
  LookasideInit(&Lookaside->L, (void *)Allocate, (void *)Free, LookasideForm::Paged, PagedPool, Size,
                Tag, caller);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
  LookasideDelete(&Lookaside->L, "ExDeletePagedLookasideList", __builtin_return_address(0));
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
  return LookasideAllocate(&Lookaside->L, "ExAllocateFromPagedLookasideList",
                           __builtin_return_address(0));
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  LookasideFree(&Lookaside->L, Entry, "ExFreeToPagedLookasideList", __builtin_return_address(0));
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
                                     SIZE_T Size, ULONG Tag, USHORT Depth) {
  const void *caller = __builtin_return_address(0);
  if (!VerifyIrqlAtMost(DISPATCH_LEVEL, "ExInitializeLookasideListEx", caller))
    return STATUS_INVALID_DEVICE_STATE;
  // Bad arguments are turned down before the header is written or registered.
  if (Depth != 0 || (Flags & ~(EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL |
                               EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE)))
    return STATUS_INVALID_PARAMETER;
  LookasideInit(&Lookaside->L.L, (void *)Allocate, (void *)Free, LookasideForm::Ex, PoolType, Size,
                Tag, caller);
  return STATUS_SUCCESS;
}

VOID ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  LookasideDelete(&Lookaside->L.L, "ExDeleteLookasideListEx", __builtin_return_address(0));
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  return LookasideAllocate(&Lookaside->L.L, "ExAllocateFromLookasideListEx",
                           __builtin_return_address(0));
}

VOID ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry) {
  LookasideFree(&Lookaside->L.L, Entry, "ExFreeToLookasideListEx", __builtin_return_address(0));
}

VOID ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  const void *caller = __builtin_return_address(0);
  // A flushed list stays registered and can be used on, unlike a deleted one.
  if (LookasideLive(&Lookaside->L.L, "ExFlushLookasideListEx", caller))
    LookasideFlush(&Lookaside->L.L, caller);
}

// ---------------------------------------------------------------------------
// MDLs
// ---------------------------------------------------------------------------
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
  // One page frame number follows the header for each page touched, not for each page's worth of
  // bytes. With 4 KB pages, 0x20 bytes at offset 0xFF0 reach 0x1010 and need two.
  return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                   BOOLEAN ChargeQuota, PIRP Irp) {
  const void *caller = __builtin_return_address(0);
  SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
  if (size > 0x7FFF) return nullptr;  // MDL Size is a CSHORT
  PMDL mdl = (PMDL)RequireImpl("IoAllocateMdl")
                 .Allocate(NonPagedPoolNx, size, kMdlTag, caller, true, "IoAllocateMdl");
  if (!mdl) return nullptr;
  mdl->Next = nullptr;
  mdl->Size = (CSHORT)size;
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  // StartVa is the page start and ByteOffset the rest; together they give back the address, 0x5010
  // as 0x5000 and 0x10.
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteCount = Length;
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
  // The frame numbers are derived from the virtual address, not from physical memory: StartVa
  // 0x5000 gives 5, 6 and so on.
  for (ULONG i = 0; i < pages; ++i)
    pfn[i] = (PFN_NUMBER)(((ULONG_PTR)mdl->StartVa >> PAGE_SHIFT) + i);
  if (Irp) {
    // A primary buffer becomes the IRP's MdlAddress, replacing what was there. A secondary one
    // goes to the end of the chain, or starts it when the IRP has none.
    if (!SecondaryBuffer || !Irp->MdlAddress) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL last = Irp->MdlAddress;
      while (last->Next) last = last->Next;
      last->Next = mdl;
    }
  }
  return mdl;
}

// Frees this MDL alone. Next is not followed and the IRP is not changed, so a chain must be walked
// by the caller.
VOID IoFreeMdl(PMDL Mdl) {
  RequireImpl("IoFreeMdl").Free(Mdl, kMdlTag, true, __builtin_return_address(0), "IoFreeMdl");
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  const void *caller = __builtin_return_address(0);
  MachineImpl &impl = RequireImpl("MmBuildMdlForNonPagedPool");
  PMDL mdl = MemoryDescriptorList;
  const char *va = (const char *)MmGetMdlVirtualAddress(mdl);
  bool paged = false;
  {
    std::lock_guard<std::mutex> lock(impl.poolMu);
    // The address may lie in the middle of a block, so a lookup by key would miss it and the
    // blocks are searched by range. An address outside the pool is not reported.
    for (auto &entry : impl.pool) {
      const char *b = (const char *)entry.first;
      if (va >= b && va < b + entry.second.size) {
        paged = IsPaged(entry.second.type);
        break;
      }
    }
  }
  if (paged)
    Violate("MDL misuse",
            Format("MmBuildMdlForNonPagedPool on %s, which lies in paged pool", Hex(va).c_str()),
            caller);
  // The system address is the original address, since the simulated kernel shares one address
  // space with the buffer.
  mdl->MappedSystemVa = (PVOID)va;
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Maps nothing new: it returns the buffer's own address, for kernel mode only, and needs the pages
// locked or described as nonpaged pool beforehand.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  const void *caller = __builtin_return_address(0);
  PMDL mdl = MemoryDescriptorList;
  if (AccessMode != KernelMode) return nullptr;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    Violate("MDL misuse", "MmMapLockedPagesSpecifyCache on an MDL whose pages are not locked",
            caller);
    return nullptr;
  }
  PVOID va = MmGetMdlVirtualAddress(mdl);
  mdl->MappedSystemVa = va;
  // The flag means a mapping that must be undone, so it is not set for nonpaged pool, which is
  // always mapped.
  if (!(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return va;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Pool statistics
// ---------------------------------------------------------------------------
namespace tvq7sim {

// Copies the parts of a record meant for callers. Bookkeeping such as the sequence and the cached
// mark stays inside.
static PoolAllocation ToInfo(const void *address, const PoolRecord &rec) {
  PoolAllocation a;
  a.address = address;
  a.size = rec.size;
  a.tag = rec.tag;
  a.type = rec.type;
  a.module = rec.module;
  a.caller = rec.caller;
  a.time = rec.time;
  return a;
}

// Returns a snapshot, oldest block first. Entries cached on a lookaside list still have records
// and are included, as they are in the counts and totals below.
std::vector<PoolAllocation> Machine::PoolAllocations() const {
  std::lock_guard<std::mutex> lock(impl_->poolMu);
  std::vector<std::pair<uint64_t, PoolAllocation>> sorted;
  for (auto &entry : impl_->pool)
    sorted.emplace_back(entry.second.sequence, ToInfo(entry.first, entry.second));
  // The pool is keyed by address, which says nothing about age, hence the sort on the sequence
  // number.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<PoolAllocation> out;
  for (auto &entry : sorted) out.push_back(std::move(entry.second));
  return out;
}

// Filters the full snapshot by exact module path. The entries can be moved because the snapshot is
// a temporary.
std::vector<PoolAllocation> Machine::PoolAllocationsOfModule(const std::string &modulePath) const {
  std::vector<PoolAllocation> out;
  for (PoolAllocation &a : PoolAllocations())
    if (a.module == modulePath) out.push_back(std::move(a));
  return out;
}

// Accepts an address within a module and resolves it the same way Allocate resolves a caller.
std::vector<PoolAllocation> Machine::PoolAllocationsOfModule(const void *moduleAddress) const {
  return PoolAllocationsOfModule(ModuleOf(moduleAddress));
}

std::map<ULONG, size_t> Machine::PoolCountByTag() const {
  std::lock_guard<std::mutex> lock(impl_->poolMu);
  std::map<ULONG, size_t> out;
  for (auto &entry : impl_->pool) out[entry.second.tag]++;
  return out;
}

// Sums the requested sizes. Quarantined blocks have left the pool and do not count.
size_t Machine::PoolBytesOutstanding() const {
  std::lock_guard<std::mutex> lock(impl_->poolMu);
  size_t n = 0;
  for (auto &entry : impl_->pool) n += entry.second.size;
  return n;
}

// The injector makes an allocation fail by returning true; an empty function turns it off. An
// Allocate already under way may still use the copy it took earlier.
void Machine::SetPoolFailureInjector(std::function<bool(const PoolRequest &)> injector) {
  std::lock_guard<std::mutex> lock(impl_->poolMu);
  impl_->poolInjector = std::move(injector);
}

}  // namespace tvq7sim
