// IRPs: allocation, dispatch, completion, cancellation and the requests the
// I/O manager builds for kernel callers.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "io_internal.h"
#include "state.h"

using tvq7sim::ReportViolation;
using tvq7sim::VerifyIrqlAtMost;
using namespace tvq7sim::io;

namespace tvq7sim {
namespace io {
#if defined(__SANITIZE_THREAD__)
// Runs the life of an IRP: allocation, delivery down a device stack, completion back up,
// cancellation and release. Each IRP has an IrpState, reached through StateOf, which records what
// happened at every stack location so that breaches of the driver rules can be reported.
// IofCallDriver steps CurrentLocation down and IofCompleteRequest steps it up again, running
// completion routines on the way. If no routine keeps the IRP, Finish ends it according to its
// origin. The IoBuild functions prepare requests whose buffers FinishBufferedIo later copies back
// or releases.
extern "C" void AnnotateBenignRaceSized(const char *file, int line, const volatile void *address, unsigned long size,
                                        const char *description);
#endif

namespace {

// Freed IRPs stay readable for a while so that a late second completion or
// free is reported instead of touching reused memory.
constexpr size_t kQuarantine = 1024;

// Memory of an IRP the I/O manager allocated: this header, then the IRP.
struct IrpHeader {
  // Owned by this header. It is deleted together with the IRP's memory when the IRP leaves the
  // quarantine, not when the IRP is freed.
  IrpState *state;
  // Pads the header to 16 bytes, which the assertion below depends on.
  void *reserved;
};
static_assert(sizeof(IrpHeader) == 16, "the IRP after the header stays 16-byte aligned");

// Valid only when kIrpHasHeader is set in AllocationFlags. For memory a driver supplied itself
// this would point at whatever lies in front of it.
IrpHeader *HeaderOf(PIRP irp) { return reinterpret_cast<IrpHeader *>(irp) - 1; }

// The lock guards the three containers, not the IrpState objects they lead to, which have a lock
// of their own.
struct IrpTables {
  std::mutex lock;
  std::deque<PIRP> quarantine;
  // State of IRPs in memory the I/O manager did not allocate (IoInitializeIrp).
  std::unordered_map<PIRP, std::unique_ptr<IrpState>> foreign;
  // Live IRPs allocated by IoAllocateIrp for drivers, by allocating caller.
  std::unordered_map<PIRP, const void *> live;
};

// Allocated once and never destroyed, so an IRP call made while the process is shutting down still
// finds the tables.
IrpTables &Tables() {
  static IrpTables *t = new IrpTables;
  return *t;
}

// Wipes the packet but carries AllocationFlags across, so the caller must set that byte first.
// Otherwise an allocated IRP would lose its header mark, or driver memory would seem to have one.
void InitializeIrpFields(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  UCHAR flags = irp->AllocationFlags;
  std::memset(irp, 0, packetSize);
#if defined(__SANITIZE_THREAD__)
  // Drivers read Cancel without a lock right after IoSetCancelRoutine while
  // IoCancelIrp may be setting it: whoever loses the exchange of the cancel
  // routine acts on it, so either value read is handled.
  AnnotateBenignRaceSized(__FILE__, __LINE__, &irp->Cancel, sizeof(irp->Cancel), "IRP cancel flag");
#endif
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // One above the highest location, meaning nobody owns the IRP yet. With a stack size of 2 this
  // is 3, and the first two calls move it to 2 and then 1.
  irp->CurrentLocation = CHAR(stackSize + 1);
  irp->AllocationFlags = flags;
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation =
      reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<unsigned char *>(irp) + sizeof(IRP)) + stackSize;
}

// Leaves origin, allocator and nextEpoch alone. Because nextEpoch keeps counting across a reuse, a
// dispatch routine that returns late can still tell its own delivery from a newer one.
void ResetState(IrpState *s, CCHAR stackSize) {
  s->freed = false;
  s->finished = false;
  // Location numbers start at 1 and index the vector directly. Two extra entries cover the unused
  // index 0 and the position just above the top.
  s->locations.assign(size_t(stackSize) + 2, LocationState{});
  s->userOutput = nullptr;
  s->userOutputLength = 0;
  s->copyOut = false;
  s->ownedMdl = nullptr;
  s->fileReference = nullptr;
  s->onFinished = nullptr;
}

// A fresh IRP, or one whose top completion routine kept it, stands at StackCount + 1 and counts as
// free. Between a call down and the end of completion the location is at most StackCount, so a
// driver still owns it.
bool InUse(PIRP irp) { return irp->CurrentLocation <= irp->StackCount || irp->CancelRoutine != nullptr; }

}  // namespace

// True when the test's injector refuses this request.
bool IrpRefused(const char *routine, CCHAR stackSize, const void *caller) {
  MachineState &st = State();
  std::function<bool(const IrpRequest &)> injector;
  {
    std::lock_guard<std::mutex> lock(st.irpInjectorLock);
    // Copied under the lock and called after it is released, so the injector may itself call
    // SetIrpFailureInjector without deadlocking.
    injector = st.irpInjector;
  }
  return injector && injector(IrpRequest{routine, stackSize, caller});
}

// Returns an IRP that no driver owns yet, or null when memory runs out. A stack size below 1 is
// raised to 1, so there is at least one location to send to.
PIRP AllocateIrp(CCHAR stackSize, IrpOrigin origin, const void *caller) {
  if (stackSize < 1) stackSize = 1;
  USHORT size = IoSizeOfIrp(stackSize);
  // The size is rounded up because aligned_alloc expects a multiple of the alignment. For example,
  // a 280-byte IRP plus the 16-byte header makes 296, which becomes 304.
  void *mem = std::aligned_alloc(16, (sizeof(IrpHeader) + size + 15) / 16 * 16);
  if (!mem) return nullptr;
  IrpHeader *h = static_cast<IrpHeader *>(mem);
  h->state = new IrpState;
  PIRP irp = reinterpret_cast<PIRP>(h + 1);
  // Must come before InitializeIrpFields, which preserves this byte, and before any StateOf call,
  // which uses it to find the header.
  irp->AllocationFlags = kIrpHasHeader;
  InitializeIrpFields(irp, size, stackSize);
  ResetState(h->state, stackSize);
  h->state->origin = origin;
  h->state->allocator = caller;
  // Only IRPs that a driver has to free itself are tracked as outstanding. Finish releases the
  // other origins.
  if (origin == IrpOrigin::Driver) {
    std::lock_guard<std::mutex> lock(Tables().lock);
    Tables().live[irp] = caller;
  }
  return irp;
}

// Allocated IRPs find their state through the header without taking a lock. Others get an entry in
// the foreign table, created on first use, so calling this on memory that is not an IRP would add
// a bogus entry.
IrpState *StateOf(PIRP irp) {
  if (irp->AllocationFlags & kIrpHasHeader) return HeaderOf(irp)->state;
  IrpTables &t = Tables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto &slot = t.foreign[irp];
  if (!slot) {
    slot = std::make_unique<IrpState>();
    ResetState(slot.get(), irp->StackCount);
  }
  // The same memory may have been initialized again with a larger stack, so the vector grows to
  // match before anyone indexes it.
  if (slot->locations.size() < size_t(irp->StackCount) + 2) slot->locations.resize(size_t(irp->StackCount) + 2);
  return slot.get();
}

// Only for IRPs with a header. The memory joins the quarantine, and once that holds more than 1024
// entries the oldest is really released, so a freed IRP stays readable until the 1024th free after
// it.
void FreeIrpMemory(PIRP irp) {
  IrpTables &t = Tables();
  PIRP evict = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    // Does nothing for synchronous and internal IRPs, which were never entered here.
    t.live.erase(irp);
    t.quarantine.push_back(irp);
    if (t.quarantine.size() > kQuarantine) {
      evict = t.quarantine.front();
      t.quarantine.pop_front();
    }
  }
  StateOf(irp)->freed = true;
  // The type marks a live IRP. Clearing it makes later calls fail their type check, and the freed
  // flag then lets them report a use after free instead of random memory.
  irp->Type = 0;
  if (evict) {
    IrpHeader *h = HeaderOf(evict);
    delete h->state;
    std::free(h);
  }
}

// Matches on the module that contains the allocating address, so any address inside the driver
// will do. The list is a snapshot: the IRPs in it may be freed once the lock is released.
std::vector<PIRP> OutstandingIrpList(const void *moduleAddress) {
  std::string module = ModuleOf(moduleAddress);
  IrpTables &t = Tables();
  std::lock_guard<std::mutex> lock(t.lock);
  std::vector<PIRP> out;
  for (const auto &e : t.live)
    if (ModuleOf(e.second) == module) out.push_back(e.first);
  return out;
}

namespace {

bool CheckIrp(PIRP irp, const char *routine, const void *caller) {
  if (!irp) {
    ReportViolation("invalid IRP", std::string(routine) + " with a null IRP", caller);
    return false;
  }
  if (irp->Type != IO_TYPE_IRP) {
    // The header flag is tested first, because StateOf on memory without a header would create a
    // foreign entry for it.
    bool freed = (irp->AllocationFlags & kIrpHasHeader) && StateOf(irp)->freed;
    ReportViolation(freed ? "IRP used after free" : "invalid IRP",
                    std::string(routine) + (freed ? " on an IRP that was freed" : " on memory that is not an IRP"),
                    caller);
    return false;
  }
  return true;
}

// Copies output back and releases the buffer and MDL the I/O manager attached. Pointers are
// cleared as they are released, so a second run finds nothing left to free.
void FinishBufferedIo(PIRP irp, IrpState *s) {
  // Warnings (STATUS_BUFFER_OVERFLOW) still return their data; errors do not.
  if (s->copyOut && irp->AssociatedIrp.SystemBuffer && s->userOutput && !NT_ERROR(irp->IoStatus.Status)) {
    ULONG_PTR n = irp->IoStatus.Information;
    if (n > s->userOutputLength) {
      ReportViolation("IRP information too large",
                      "IoStatus.Information " + std::to_string(n) + " exceeds the output buffer of " +
                          std::to_string(s->userOutputLength) + " bytes",
                      nullptr);
      // A driver may claim more than the caller has room for. With an 8-byte output buffer and
      // Information of 12, the excess is reported and 8 bytes are copied.
      n = s->userOutputLength;
    }
    std::memcpy(s->userOutput, irp->AssociatedIrp.SystemBuffer, n);
  }
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
    std::free(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  if (s->ownedMdl) {
    // A driver may have put another MDL in the IRP. Only the one built here is detached and freed.
    if (irp->MdlAddress == s->ownedMdl) irp->MdlAddress = nullptr;
    IoFreeMdl(s->ownedMdl);
    s->ownedMdl = nullptr;
  }
}

// Completion has walked past the last stack location.
void Finish(PIRP irp, IrpState *s, CCHAR boost) {
  switch (s->origin) {
    case IrpOrigin::Driver:
      ReportViolation("IRP completed to the I/O manager",
                      "an IRP from IoAllocateIrp completed without a completion routine that keeps it", nullptr);
      // The IRP is not freed, since its memory still belongs to the driver that allocated it. The
      // flag makes another completion report an error.
      s->finished = true;
      return;
    case IrpOrigin::Synchronous: {
      FinishBufferedIo(irp, s);
      s->finished = true;
      // The status block is filled before the event is set, so a waiter that wakes finds the final
      // status there.
      if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
      PKEVENT event = irp->UserEvent;
      FreeIrpMemory(irp);
      // Comes last, because the woken thread may return at once and take the event and status
      // block with it if they live on its stack. The pointer was read before the IRP was freed.
      if (event) KeSetEvent(event, boost, FALSE);
      return;
    }
    case IrpOrigin::Internal: {
      FinishBufferedIo(irp, s);
      s->finished = true;
      std::function<void(PIRP)> done = std::move(s->onFinished);
      // The request lets go of its file object before its originator hears
      // of the end (on Windows both happen in the requesting thread): a
      // caller that closes its handle on seeing the end closes the file.
      PFILE_OBJECT file = s->fileReference;
      s->fileReference = nullptr;
      if (file) ObDereferenceObject(file);
      // The callback can still read the IRP's status but must not free the IRP, which happens
      // right after it returns.
      if (done) done(irp);
      FreeIrpMemory(irp);
      return;
    }
  }
}

}  // namespace
}  // namespace io

size_t OutstandingIrpsOfModule(const void *moduleAddress) { return io::OutstandingIrpList(moduleAddress).size(); }

// Replaces the previous injector. An empty function turns refusals off.
void SetIrpFailureInjector(std::function<bool(const IrpRequest &)> injector) {
  io::MachineState &st = io::State();
  std::lock_guard<std::mutex> lock(st.irpInjectorLock);
  st.irpInjector = std::move(injector);
}

}  // namespace tvq7sim

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  // Taken in the exported function itself so that it names the driver's code. Violation reports
  // and the outstanding list both use it.
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp", caller);
  if (IrpRefused("IoAllocateIrp", StackSize, caller)) return nullptr;
  return AllocateIrp(StackSize, IrpOrigin::Driver, caller);
}

VOID IoFreeIrp(PIRP Irp) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp", caller);
  if (!Irp) return;
  if (Irp->Type != IO_TYPE_IRP) {
    bool freed = (Irp->AllocationFlags & kIrpHasHeader) && StateOf(Irp)->freed;
    ReportViolation(freed ? "IRP freed twice" : "invalid IRP",
                    freed ? "IoFreeIrp on an IRP already freed" : "IoFreeIrp on memory that is not an IRP", caller);
    return;
  }
  // Memory set up with IoInitializeIrp has no header, so it can be neither quarantined nor
  // released here.
  if (!(Irp->AllocationFlags & kIrpHasHeader)) {
    ReportViolation("invalid IRP", "IoFreeIrp on an IRP that IoAllocateIrp did not allocate", caller);
    return;
  }
  if (InUse(Irp)) {
    ReportViolation("IRP freed while in use",
                    "IoFreeIrp on an IRP that a driver still owns (not completed, or a cancel routine is set)", caller);
    return;
  }
  // Buffers the I/O manager attached (IoBuildAsynchronousFsdRequest) go with it.
  IrpState *s = StateOf(Irp);
  // Freeing should only release the attached buffer and MDL. With the flag cleared, nothing is
  // written to the caller's output memory, which may no longer exist.
  s->copyOut = false;
  FinishBufferedIo(Irp, s);
  FreeIrpMemory(Irp);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  // The caller's memory may hold anything, and InitializeIrpFields would keep a stray header bit
  // that sends StateOf to a header that is not there.
  Irp->AllocationFlags = 0;
  InitializeIrpFields(Irp, PacketSize, StackSize);
  IrpState *s = StateOf(Irp);
  ResetState(s, StackSize);
}

// Makes a finished IRP ready to send again, with the same size, stack depth and origin. It keeps
// its place in the outstanding list. Completion routines, buffers and MDL pointers are forgotten,
// so the owner must release those first.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  const void *caller = __builtin_return_address(0);
  if (!CheckIrp(Irp, "IoReuseIrp", caller)) return;
  if (InUse(Irp)) {
    ReportViolation("IRP reused while in use", "IoReuseIrp on an IRP that a driver still owns", caller);
    return;
  }
  IrpState *s = StateOf(Irp);
  CCHAR stackSize = Irp->StackCount;
  InitializeIrpFields(Irp, Irp->Size, stackSize);
  IrpOrigin origin = s->origin;
  const void *allocator = s->allocator;
  ResetState(s, stackSize);
  s->origin = origin;
  s->allocator = allocator;
  // Set last because initializing the fields zeroes the status.
  Irp->IoStatus.Status = Iostatus;
}

// Hands the IRP to the next lower location and calls the driver's dispatch routine, then compares
// the returned status with the pending mark. Misuse caught before the location moves is reported
// and refused, leaving the IRP with the caller.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  const void *caller = __builtin_return_address(0);
  tvq7sim::SwitchPoint();
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) {
    ReportViolation("IRQL too high", "IoCallDriver called above DISPATCH_LEVEL", caller);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (!CheckIrp(Irp, "IoCallDriver", caller)) return STATUS_INVALID_PARAMETER;
  if (!DeviceObject || !DeviceObject->DriverObject) {
    ReportViolation("invalid device object", "IoCallDriver with no device object", caller);
    return STATUS_INVALID_PARAMETER;
  }
  // Location 1 is the lowest. An IRP with two locations can be sent down twice, from 3 to 2 and
  // from 2 to 1, and a third call stops here.
  if (Irp->CurrentLocation <= 1) {
    ReportViolation("no more IRP stack locations", "IoCallDriver on an IRP with no stack location left", caller);
    return STATUS_INVALID_PARAMETER;
  }
  IrpState *s = StateOf(Irp);
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  int location = Irp->CurrentLocation;
  PIO_STACK_LOCATION sp = Irp->Tail.Overlay.CurrentStackLocation;
  // Completion reads this back to tell a driver's completion routine which device it is running
  // for.
  sp->DeviceObject = DeviceObject;
  uint32_t epoch;
  {
    std::lock_guard<std::mutex> lock(s->lock);
    s->locations[location] = LocationState{};
    s->locations[location].entered = true;
    // Gives this delivery its own number, which is compared again once the dispatch routine has
    // returned.
    epoch = s->locations[location].epoch = ++s->nextEpoch;
  }
  UCHAR major = sp->MajorFunction;
  PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[major] : nullptr;
  NTSTATUS status;
  if (!dispatch) {
    // A driver without a routine for this function fails the request. It is completed here so that
    // the completion routines above still run.
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    status = dispatch(DeviceObject, Irp);
  }
  const void *routine = reinterpret_cast<const void *>(dispatch);
  if (KeGetCurrentIrql() != irql) {
    ReportViolation("IRQL changed by dispatch routine", "a dispatch routine returned at a different IRQL", routine);
  }
  // Pending rules: STATUS_PENDING exactly when the location was marked.
  bool missing = false, unexpected = false;
  {
    // The IRP may already have been completed and freed by now. For an allocated one, the
    // quarantine keeps its state readable.
    std::lock_guard<std::mutex> lock(s->lock);
    LocationState &ls = s->locations[location];
    // Sent through this location again (reused from a completion routine)
    // before this call returned: the flags describe that later delivery.
    if (ls.epoch != epoch) return status;
    // Completion zeroes the stack location, including its Control byte, so after completion only
    // the recorded mark can be trusted.
    bool marked = ls.completed ? ls.markedAtCompletion
                               : (__atomic_load_n(&sp->Control, __ATOMIC_RELAXED) & SL_PENDING_RETURNED) != 0;
    if (status == STATUS_PENDING && !marked) {
      // A driver that passes on STATUS_PENDING from below may leave the marking to its completion
      // routine. That cannot be judged yet, so IofCompleteRequest settles it when the walk reaches
      // this location.
      if (ls.lowerPending && !ls.completed) {
        ls.deferredCheck = true;  // its completion routine may still mark it
        ls.dispatch = routine;
      }
      else
        missing = true;
    } else if (status != STATUS_PENDING && marked) {
      unexpected = true;
    }
    // Tells the sender's location that the call it made is pending. If location 1 returns
    // STATUS_PENDING, location 2 is flagged. The originator above the top has no location, so
    // nothing is recorded for it.
    if (status == STATUS_PENDING && location + 1 < int(s->locations.size()) && location + 1 <= Irp->StackCount)
      s->locations[location + 1].lowerPending = true;
  }
  if (missing)
    ReportViolation("STATUS_PENDING without IoMarkIrpPending",
                    "a dispatch routine returned STATUS_PENDING without marking the IRP pending", routine);
  if (unexpected)
    ReportViolation("IoMarkIrpPending without STATUS_PENDING",
                    "a dispatch routine marked the IRP pending but returned another status", routine);
  return status;
}

// Walks from the current location to the top, running each completion routine whose conditions
// match. A routine that returns STATUS_MORE_PROCESSING_REQUIRED stops the walk and takes the IRP
// back. Otherwise the walk ends in Finish.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  const void *caller = __builtin_return_address(0);
  tvq7sim::SwitchPoint();
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    ReportViolation("IRQL too high", "IoCompleteRequest called above DISPATCH_LEVEL", caller);
    return;
  }
  if (!Irp) {
    ReportViolation("invalid IRP", "IoCompleteRequest with a null IRP", caller);
    return;
  }
  if (Irp->Type != IO_TYPE_IRP) {
    bool freed = (Irp->AllocationFlags & kIrpHasHeader) && StateOf(Irp)->freed;
    ReportViolation(freed ? "IRP completed twice" : "invalid IRP",
                    freed ? "IoCompleteRequest on an IRP whose completion already finished"
                          : "IoCompleteRequest on memory that is not an IRP",
                    caller);
    return;
  }
  IrpState *s = StateOf(Irp);
  if (Irp->CurrentLocation > Irp->StackCount || s->finished) {
    ReportViolation("IRP completed twice", "IoCompleteRequest on an IRP that no driver owns any more", caller);
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    ReportViolation("IRP completed with STATUS_PENDING", "IoCompleteRequest with IoStatus.Status STATUS_PENDING",
                    caller);
    // A completed request needs a final status. Failure is substituted so that the routines above
    // and the originator do not see it as still pending.
    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  }
  // IoCancelIrp on another processor may be exchanging it right now.
  if (__atomic_load_n((PDRIVER_CANCEL *)&Irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
    ReportViolation("IRP completed with a cancel routine", "IoCompleteRequest while a cancel routine is still set",
                    caller);
    // Removed so that a later IoCancelIrp does not call into a driver that has already let go of
    // the IRP.
    IoSetCancelRoutine(Irp, nullptr);
  }

  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  for (;;) {
    int location = Irp->CurrentLocation;
    UCHAR control = __atomic_load_n(&sp->Control, __ATOMIC_RELAXED);
    PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
    PVOID context = sp->Context;
    bool deferredMissing = false;
    const void *pendingRoutine = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->lock);
      LocationState &ls = s->locations[location];
      // Recorded before any completion routine runs, since that routine may free or resend the IRP
      // while the dispatch routine has yet to return.
      ls.completed = true;
      ls.markedAtCompletion = (control & SL_PENDING_RETURNED) != 0;
      if (ls.deferredCheck && !ls.markedAtCompletion) deferredMissing = true;
      pendingRoutine = ls.dispatch;
      ls.deferredCheck = false;
    }
    if (deferredMissing)
      ReportViolation("STATUS_PENDING without IoMarkIrpPending",
                      "a driver returned STATUS_PENDING from below but its completion did not mark the IRP pending",
                      pendingRoutine);
    // Tells the next completion routine whether the driver below marked the IRP pending, so that
    // it can mark its own location too.
    Irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    UCHAR major = sp->MajorFunction;
    // Clears the routine, context and control flags so that a resent IRP does not run them again.
    // They were copied out above, and the major function stays for completion routines to read.
    std::memset(sp, 0, sizeof(*sp));
    sp->MajorFunction = major;
    bool atTop = Irp->CurrentLocation > Irp->StackCount;
    NTSTATUS st = Irp->IoStatus.Status;
    bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                              (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // A routine is stored in the location below the driver that set it, so its device is found
      // one location up. The originator has no location and gets null.
      PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      NTSTATUS r = routine(device, Irp, context);
      // The routine owns the IRP now and may have freed it, so nothing here may touch it again.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (Irp->PendingReturned && !atTop) {
      // With no routine to do it, the pending mark is carried up to the next location. At the top
      // there is none, and marking would write past the stack.
      IoMarkIrpPending(Irp);
    }
    if (atTop) break;
    sp = IoGetCurrentIrpStackLocation(Irp);
  }
  Irp->CurrentLocation++;  // past the top: a second completion is detectable
  Irp->Tail.Overlay.CurrentStackLocation++;
  Finish(Irp, s, PriorityBoost);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
  // The driver image stays loaded until every device is gone, so the plain
  // form is enough here.
  IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------
namespace {
// One lock for every IRP, as the cancel spin lock is system-wide.
KSPIN_LOCK g_cancelLock = 0;
}

extern "C" {

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

// Sets the cancel flag and calls the cancel routine if one is set. Returns FALSE when there is
// none, leaving the driver to notice the flag itself.
BOOLEAN IoCancelIrp(PIRP Irp) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp", caller);
  if (!CheckIrp(Irp, "IoCancelIrp", caller)) return FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken. A driver that installs its routine just after the exchange
  // can then still find the flag set and cancel the request itself.
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  if (Irp->CurrentLocation > Irp->StackCount) {
    IoReleaseCancelSpinLock(irql);
    ReportViolation("cancel routine on a completed IRP", "an IRP with no owning driver had a cancel routine", caller);
    return FALSE;
  }
  // The routine is called with the cancel lock held and must release it with this saved IRQL.
  Irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
  // The cancel routine may have completed and freed the IRP, so it is not touched again.
  return TRUE;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Requests built for kernel callers
// ---------------------------------------------------------------------------
namespace tvq7sim {
namespace io {
namespace {

constexpr int kStalePool = 0xCD;

// Attaches the caller's buffers as the transfer method requires, using the next stack location
// because the IRP has not been sent. On failure, whatever was attached earlier stays on the IRP,
// and the caller must discard it.
void SetupBuffers(PIRP irp, IrpState *s, ULONG method, PVOID input, ULONG inputLength, PVOID output,
                  ULONG outputLength, bool *ok) {
  *ok = true;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  switch (method) {
    case METHOD_BUFFERED: {
      // Input and output share one buffer, sized for the larger. With 4 bytes in and 16 out it has
      // 16 bytes: 4 of input, then 12 of filler.
      ULONG len = inputLength > outputLength ? inputLength : outputLength;
      if (len) {
        void *buf = std::malloc(len);
        if (!buf) {
          *ok = false;
          return;
        }
        // Past the input the system buffer holds whatever the pool held: a
        // driver that returns bytes it never wrote returns garbage.
        std::memset(buf, kStalePool, len);
        if (input && inputLength) std::memcpy(buf, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = buf;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        if (output && outputLength) {
          irp->Flags |= IRP_INPUT_OPERATION;
          s->copyOut = true;
          s->userOutput = output;
          s->userOutputLength = outputLength;
        }
      }
      irp->UserBuffer = output;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
      if (input && inputLength) {
        void *buf = std::calloc(1, inputLength);
        if (!buf) {
          *ok = false;
          return;
        }
        std::memcpy(buf, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = buf;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (output && outputLength) {
        // The MDL describes the caller's own memory, so the driver's data lands there directly and
        // no copy back is set up.
        PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, nullptr);
        if (!mdl) {
          *ok = false;
          return;
        }
        MmBuildMdlForNonPagedPool(mdl);
        irp->MdlAddress = mdl;
        s->ownedMdl = mdl;
      }
      irp->UserBuffer = output;
      break;
    }
    default:  // METHOD_NEITHER
      // The raw pointers are passed through, so there is nothing to copy or release at completion.
      sp->Parameters.DeviceIoControl.Type3InputBuffer = input;
      irp->UserBuffer = output;
      break;
  }
}

// For requests that were never sent. It releases the attached memory and the IRP without writing a
// status, setting an event or running a callback.
void DiscardIrp(PIRP irp, IrpState *s) {
  if (irp->AssociatedIrp.SystemBuffer && (irp->Flags & IRP_DEALLOCATE_BUFFER)) std::free(irp->AssociatedIrp.SystemBuffer);
  irp->AssociatedIrp.SystemBuffer = nullptr;
  if (s->ownedMdl) IoFreeMdl(s->ownedMdl);
  s->ownedMdl = nullptr;
  irp->MdlAddress = nullptr;
  irp->CurrentLocation = CHAR(irp->StackCount + 1);
  FreeIrpMemory(irp);
}

}  // namespace

// A failure leaves the IRP with the caller, who can release it and any partly attached buffers
// with DiscardUnsentIrp.
NTSTATUS BuildRequestBuffers(PIRP irp, ULONG method, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
  bool ok;
  SetupBuffers(irp, StateOf(irp), method, input, inputLength, output, outputLength, &ok);
  return ok ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void DiscardUnsentIrp(PIRP irp) { DiscardIrp(irp, StateOf(irp)); }

}  // namespace io
}  // namespace tvq7sim

extern "C" {

// The IRP is freed by its completion, so the caller sends it and waits on the event but does not
// free it. Returns null for a missing device, a refusal by the injector or lack of memory.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", caller);
  if (!DeviceObject) return nullptr;
  if (IrpRefused("IoBuildDeviceIoControlRequest", DeviceObject->StackSize, caller)) return nullptr;
  PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpOrigin::Synchronous, caller);
  if (!irp) return nullptr;
  IrpState *s = StateOf(irp);
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  bool ok;
  // The transfer method is the low two bits of the control code.
  SetupBuffers(irp, s, METHOD_FROM_CTL_CODE(IoControlCode), InputBuffer, InputBufferLength, OutputBuffer,
               OutputBufferLength, &ok);
  if (!ok) {
    DiscardIrp(irp, s);
    return nullptr;
  }
  return irp;
}

// Shared by the synchronous and asynchronous builders, which differ in origin and event. Only
// reads and writes get a length, offset and buffer. The device's flags choose between a system
// buffer, an MDL and the bare pointer in UserBuffer.
static PIRP BuildFsdRequest(const char *routine, ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                            ULONG Length, PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock,
                            IrpOrigin origin, const void *caller) {
  if (!DeviceObject) return nullptr;
  if (IrpRefused(routine, DeviceObject->StackSize, caller)) return nullptr;
  PIRP irp = AllocateIrp(DeviceObject->StackSize, origin, caller);
  if (!irp) return nullptr;
  IrpState *s = StateOf(irp);
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = UCHAR(MajorFunction);
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    // Used for writes as well, because the Read and Write parameters have the same layout in the
    // stack location.
    sp->Parameters.Read.Length = Length;
    if (StartingOffset) sp->Parameters.Read.ByteOffset = *StartingOffset;
    irp->UserBuffer = Buffer;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
      // A zero length still allocates one byte, so a null result can only mean that memory ran
      // out.
      void *buf = std::calloc(1, Length ? Length : 1);
      if (!buf) {
        DiscardIrp(irp, s);
        return nullptr;
      }
      if (MajorFunction == IRP_MJ_WRITE && Buffer) std::memcpy(buf, Buffer, Length);
      irp->AssociatedIrp.SystemBuffer = buf;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (MajorFunction == IRP_MJ_READ) {
        irp->Flags |= IRP_INPUT_OPERATION;
        // When a synchronous read finishes, FinishBufferedIo copies back the bytes the driver
        // reported, at most Length.
        s->copyOut = true;
        s->userOutput = Buffer;
        s->userOutputLength = Length;
      }
    } else if ((DeviceObject->Flags & DO_DIRECT_IO) && Buffer && Length) {
      PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, nullptr);
      if (!mdl) {
        DiscardIrp(irp, s);
        return nullptr;
      }
      MmBuildMdlForNonPagedPool(mdl);
      irp->MdlAddress = mdl;
      s->ownedMdl = mdl;
    }
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest", caller);
  PIRP irp = BuildFsdRequest("IoBuildSynchronousFsdRequest", MajorFunction, DeviceObject, Buffer, Length,
                             StartingOffset, IoStatusBlock, IrpOrigin::Synchronous, caller);
  // The IRP has not been sent yet, so adding the event after building it is early enough for
  // Finish to find it.
  if (irp) irp->UserEvent = Event;
  return irp;
}

// There is no event parameter, and the Driver origin means the IRP counts as outstanding for the
// caller's module until it is freed.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(DISPATCH_LEVEL, "IoBuildAsynchronousFsdRequest", caller);
  // The caller's completion routine frees it with IoFreeIrp, as on Windows.
  return BuildFsdRequest("IoBuildAsynchronousFsdRequest", MajorFunction, DeviceObject, Buffer, Length,
                         StartingOffset, IoStatusBlock, IrpOrigin::Driver, caller);
}

}  // extern "C"
