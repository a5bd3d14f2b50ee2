// A WDM driver for the user-mode I/O tests: it echoes, sums and fills
// buffers by every transfer method, holds requests in a cancel-safe queue
// (until released, cancelled, cleaned up or a timer fires), remembers the
// name each handle was opened with, and counts create, cleanup and close.
// The read/write method of its device object comes from the hardware id
// ("...DIRECT", "...NEITHER", otherwise buffered). Two control codes commit
// deliberate faults so the tests can show the stand-in catching them.
#include <wdm.h>

#include "iodrv_ioctl.h"
#include "tvq7_wide.h"

namespace {

// Pool tag of the per-handle contexts. The rig counts blocks under the same tag in
// DriverPoolBlocks, so both places must change together.
constexpr ULONG kTag = 'vdoI';
constexpr ULONG kNameChars = 64;

// Per-handle state: DispatchCreate allocates it and hangs it on the file object's FsContext, and
// DispatchClose frees it. Name is not terminated; NameBytes gives its length in bytes.
struct FILE_CONTEXT {
  ULONG NameBytes;
  WCHAR Name[kNameChars];
  BOOLEAN CleanedUp;
};

// Lives in the device object's extension, so it lasts until IoDeleteDevice. Timer and TimerDpc are
// shared by all held requests.
struct IODRV_EXTENSION {
  PDEVICE_OBJECT Lower;
  UNICODE_STRING Interface;
  KSPIN_LOCK Lock;  // guards the queue, the mode and the statistics
  // Held requests in order of arrival, linked through Tail.Overlay.ListEntry. Stats.Held goes up
  // and down with the length of this list.
  LIST_ENTRY Queue;
  IODRV_MODE_REQUEST Mode;
  IODRV_STATS Stats;
  KTIMER Timer;
  KDPC TimerDpc;
  PVOID Kept;  // the fault's kept user pointer
};

// The interface class the tests open the device through.
// {5b1f0e6a-8f43-4c1e-9a0b-2d7c4e6f1a10}
const GUID kInterfaceClass = {0x5b1f0e6a, 0x8f43, 0x4c1e, {0x9a, 0x0b, 0x2d, 0x7c, 0x4e, 0x6f, 0x1a, 0x10}};

IODRV_EXTENSION *Ext(PDEVICE_OBJECT device) { return static_cast<IODRV_EXTENSION *>(device->DeviceExtension); }

// Ends a request and returns the same status, so that a dispatch routine can report what the
// request carries. The request must not be touched afterwards, since completion may free it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// --- the cancel-safe queue -------------------------------------------------

DRIVER_CANCEL CancelHeld;
// Ends one cancelled request. It runs only if neither Hold nor TakeHeld took the cancel routine
// back first, which makes it the sole owner of the completion.
VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  // The system calls a cancel routine with the cancel spin lock held. It is released before Lock
  // is taken, so the two are not nested here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  IODRV_EXTENSION *ext = Ext(device);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  ext->Stats.Held--;
  ext->Stats.Cancelled++;
  KeReleaseSpinLock(&ext->Lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Holds the request (Information already set) until it is released.
NTSTATUS Hold(IODRV_EXTENSION *ext, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  // From here a cancel may start CancelHeld, but that blocks on Lock until the request is queued,
  // so its RemoveEntryList finds a linked entry.
  IoSetCancelRoutine(irp, CancelHeld);
  // A cancel that came before the routine was set would have called nothing, hence this check.
  // Getting the routine back means this path must complete the request; getting null means
  // CancelHeld is already on its way, and the request has to be queued for it to remove.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    KeReleaseSpinLock(&ext->Lock, irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  // Marked while Lock is still held: once it is released, another thread may complete the request.
  // A request marked pending also obliges the dispatch routine to return STATUS_PENDING.
  IoMarkIrpPending(irp);
  InsertTailList(&ext->Queue, &irp->Tail.Overlay.ListEntry);
  ext->Stats.Held++;
  if (ext->Mode.Mode == IODRV_MODE_DELAY) {
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: a delay of 2 ms becomes -20000.
    // Widening before the multiplication keeps large delays from wrapping.
    due.QuadPart = -LONGLONG(ext->Mode.DelayMs) * 10000;
    // Setting a timer that is already running restarts it, so each new held request postpones the
    // release of the earlier ones as well.
    KeSetTimer(&ext->Timer, due, &ext->TimerDpc);
  }
  KeReleaseSpinLock(&ext->Lock, irql);
  return STATUS_PENDING;
}

// Takes the held requests (of one file, or all) whose cancel routine is not
// running; the caller completes them.
void TakeHeld(IODRV_EXTENSION *ext, PFILE_OBJECT file, LIST_ENTRY *out) {
  InitializeListHead(out);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  for (PLIST_ENTRY e = ext->Queue.Flink; e != &ext->Queue;) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // Steps on before the entry can be moved, because InsertTailList below overwrites its links.
    e = e->Flink;
    if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
    // Null means a cancel has claimed the request. It must stay linked, since CancelHeld will
    // remove it and adjust the counts once Lock is free.
    if (!IoSetCancelRoutine(irp, nullptr)) continue;  // its cancel routine has it
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    ext->Stats.Held--;
    InsertTailList(out, &irp->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&ext->Lock, irql);
}

// Works on a private list from TakeHeld, so no lock is held while completions run. Each entry is
// unlinked before completion, as the request's memory may be gone after it.
ULONG CompleteAll(LIST_ENTRY *list, NTSTATUS status) {
  ULONG n = 0;
  while (!IsListEmpty(list)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
    // Requests that end in error return no bytes.
    Complete(irp, status, NT_SUCCESS(status) ? irp->IoStatus.Information : 0);
    ++n;
  }
  return n;
}

KDEFERRED_ROUTINE TimerFired;
// Runs when the delay is over and releases the whole queue, not just the request that set the
// timer. Requests held under an earlier mode go too.
VOID TimerFired(PKDPC, PVOID context, PVOID, PVOID) {
  IODRV_EXTENSION *ext = static_cast<IODRV_EXTENSION *>(context);
  LIST_ENTRY list;
  TakeHeld(ext, nullptr, &list);
  CompleteAll(&list, STATUS_SUCCESS);
}

// --- buffers ------------------------------------------------------------------

// The buffer of a read or write by the device's method; null if it has none.
PVOID TransferBuffer(PDEVICE_OBJECT device, PIRP irp) {
  // The flags were chosen in AddDevice. With neither flag set, the raw user address is returned,
  // which has meaning only in the caller's process.
  if (device->Flags & DO_BUFFERED_IO) return irp->AssociatedIrp.SystemBuffer;
  if (device->Flags & DO_DIRECT_IO)
    return irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute)
                           : nullptr;
  return irp->UserBuffer;
}

void Reverse(const UCHAR *in, ULONG n, UCHAR *out) {
  for (ULONG i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

ULONG Sum(const UCHAR *p, ULONG n) {
  ULONG s = 0;
  for (ULONG i = 0; i < n; ++i) s += p[i];
  return s;
}

// --- dispatch routines --------------------------------------------------------

ULONG CurrentMode(IODRV_EXTENSION *ext) {
  // Reads the mode under Lock, then lets go. The caller gets a snapshot that another thread may
  // change before it is used.
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  ULONG mode = ext->Mode.Mode;
  KeReleaseSpinLock(&ext->Lock, irql);
  return mode;
}

DRIVER_DISPATCH DispatchCreate;
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  IODRV_EXTENSION *ext = Ext(device);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  auto *ctx = static_cast<FILE_CONTEXT *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FILE_CONTEXT), kTag));
  if (!ctx) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  RtlZeroMemory(ctx, sizeof(*ctx));
  ULONG bytes = sp->FileObject->FileName.Length;
  // Names beyond 64 characters, 128 bytes, are cut, and NameBytes records the stored length rather
  // than the original one.
  if (bytes > sizeof(ctx->Name)) bytes = sizeof(ctx->Name);
  if (bytes) RtlCopyMemory(ctx->Name, sp->FileObject->FileName.Buffer, bytes);
  ctx->NameBytes = bytes;
  sp->FileObject->FsContext = ctx;
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  ext->Stats.Creates++;
  KeReleaseSpinLock(&ext->Lock, irql);
  return Complete(irp, STATUS_SUCCESS, 0);
}

DRIVER_DISPATCH DispatchCleanup;
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  IODRV_EXTENSION *ext = Ext(device);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (auto *ctx = static_cast<FILE_CONTEXT *>(file->FsContext)) ctx->CleanedUp = TRUE;
  LIST_ENTRY list;
  // In the mode that skips TakeHeld the list must still be a valid empty one, because CompleteAll
  // walks it regardless and then returns 0.
  InitializeListHead(&list);
  // Takes the requests of this file object alone; those held for other handles stay queued. In
  // HOLD_PAST_CLEANUP mode they stay too, until a release, a cancel, the timer or the device's
  // removal ends them.
  if (CurrentMode(ext) != IODRV_MODE_HOLD_PAST_CLEANUP) TakeHeld(ext, file, &list);
  ULONG n = CompleteAll(&list, STATUS_CANCELLED);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  ext->Stats.Cleanups++;
  ext->Stats.CleanedUp += n;
  KeReleaseSpinLock(&ext->Lock, irql);
  return Complete(irp, STATUS_SUCCESS, 0);
}

DRIVER_DISPATCH DispatchClose;
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  IODRV_EXTENSION *ext = Ext(device);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  auto *ctx = static_cast<FILE_CONTEXT *>(file->FsContext);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  ext->Stats.Closes++;
  // Checked before the context is freed. The flag is set by DispatchCleanup, so finding it clear
  // here means that close came first; the statistic then stays set.
  if (ctx && !ctx->CleanedUp) ext->Stats.LastCloseBeforeCleanup = 1;
  KeReleaseSpinLock(&ext->Lock, irql);
  if (ctx) ExFreePoolWithTag(ctx, kTag);
  file->FsContext = nullptr;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS EndOrHold(IODRV_EXTENSION *ext, PIRP irp, ULONG_PTR information) {
  // Stored before the request is held, because CompleteAll later takes the byte count from here if
  // the release succeeds.
  irp->IoStatus.Information = information;
  if (CurrentMode(ext) == IODRV_MODE_AT_ONCE) return Complete(irp, STATUS_SUCCESS, information);
  return Hold(ext, irp);
}

DRIVER_DISPATCH DispatchReadWrite;
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  IODRV_EXTENSION *ext = Ext(device);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Read and write parameters both begin with Length, so the read view serves for writes as well.
  ULONG length = sp->Parameters.Read.Length;
  // An empty transfer ends before the buffer is looked up, since it may have none, and it is not
  // held whatever the mode. An empty write also leaves the statistics alone.
  if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  UCHAR *buffer = static_cast<UCHAR *>(TransferBuffer(device, irp));
  if (!buffer) return Complete(irp, STATUS_INVALID_USER_BUFFER, 0);
  if (sp->MajorFunction == IRP_MJ_READ) {
    // Filled here, in the caller's context, where a neither-method buffer is valid.
    LONGLONG offset = sp->Parameters.Read.ByteOffset.QuadPart;
    // Each byte is the low eight bits of its file position, so a reader can check the offset: 8
    // bytes from offset 250 are 250 to 255, then 0 and 1.
    for (ULONG i = 0; i < length; ++i) buffer[i] = UCHAR((offset + i) & 0xFF);
  } else {
    ULONG sum = Sum(buffer, length);
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    ext->Stats.LastWriteLength = length;
    ext->Stats.LastWriteSum = sum;
    KeReleaseSpinLock(&ext->Lock, irql);
  }
  // The data has already been moved; in the holding modes only the completion waits.
  return EndOrHold(ext, irp, length);
}

DRIVER_DISPATCH DispatchControl;
NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  IODRV_EXTENSION *ext = Ext(device);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID system = irp->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_IODRV_ECHO_BUFFERED: {
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (!in) return Complete(irp, STATUS_SUCCESS, 0);
      // Input and output share the system buffer: reverse in place.
      UCHAR *p = static_cast<UCHAR *>(system);
      // Swaps from both ends inwards: with 5 bytes it exchanges 0 with 4 and 1 with 3, and the
      // middle byte stays. For 0 < in <= out, as checked above, the result fits the caller's
      // output.
      for (ULONG i = 0; i < in / 2; ++i) {
        UCHAR t = p[i];
        p[i] = p[in - 1 - i];
        p[in - 1 - i] = t;
      }
      return Complete(irp, STATUS_SUCCESS, in);
    }
    case IOCTL_IODRV_ECHO_OUT_DIRECT: {
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (!in) return Complete(irp, STATUS_SUCCESS, 0);
      if (!irp->MdlAddress || MmGetMdlByteCount(irp->MdlAddress) < in)
        return Complete(irp, STATUS_INVALID_USER_BUFFER, 0);
      PVOID target = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
      if (!target) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      // With this method the input arrives in the system buffer and the output is the caller's
      // memory mapped through the MDL, so the two differ and no in-place swap is needed.
      Reverse(static_cast<UCHAR *>(system), in, static_cast<UCHAR *>(target));
      return Complete(irp, STATUS_SUCCESS, in);
    }
    case IOCTL_IODRV_ECHO_NEITHER: {
      // Raw caller pointers: only in the caller's context, never kept.
      const UCHAR *source = static_cast<const UCHAR *>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
      UCHAR *target = static_cast<UCHAR *>(irp->UserBuffer);
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (!in) return Complete(irp, STATUS_SUCCESS, 0);
      // The stress test gets here by passing a null input with a non-zero length; that is an error
      // of the request, reported without touching either address.
      if (!source || !target) return Complete(irp, STATUS_INVALID_USER_BUFFER, 0);
      Reverse(source, in, target);
      return Complete(irp, STATUS_SUCCESS, in);
    }
    case IOCTL_IODRV_SUM_IN_DIRECT: {
      // Adds two parts: the system buffer with the input, and the memory behind the MDL. With 4
      // bytes in the first and 10 in the second, the recorded length is 14. The result goes to the
      // statistics, not to the output.
      ULONG sum = system && in ? Sum(static_cast<UCHAR *>(system), in) : 0;
      ULONG length = in;
      if (irp->MdlAddress) {
        PVOID data = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
        if (!data) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        ULONG n = MmGetMdlByteCount(irp->MdlAddress);
        sum += Sum(static_cast<UCHAR *>(data), n);
        length += n;
      }
      KeAcquireSpinLock(&ext->Lock, &irql);
      ext->Stats.LastWriteLength = length;
      ext->Stats.LastWriteSum = sum;
      KeReleaseSpinLock(&ext->Lock, irql);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_IODRV_SET_MODE: {
      if (in < sizeof(IODRV_MODE_REQUEST)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      IODRV_MODE_REQUEST mode = *static_cast<IODRV_MODE_REQUEST *>(system);
      if (mode.Mode > IODRV_MODE_HOLD_PAST_CLEANUP) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      KeAcquireSpinLock(&ext->Lock, &irql);
      // Requests already held stay held; the new mode governs later ones and what the next cleanup
      // does.
      ext->Mode = mode;
      KeReleaseSpinLock(&ext->Lock, irql);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_IODRV_RELEASE: {
      NTSTATUS status = STATUS_SUCCESS;
      // The caller may choose the final status of the held requests; fewer than four bytes of
      // input mean success. STATUS_PENDING is refused below, as a request cannot be completed with
      // it.
      if (in >= sizeof(ULONG)) status = *static_cast<NTSTATUS *>(system);
      if (status == STATUS_PENDING) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      LIST_ENTRY list;
      // A null file takes the requests of all handles on the device, so one handle can release
      // what another has waiting.
      TakeHeld(ext, nullptr, &list);
      CompleteAll(&list, status);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_IODRV_GET_NAME: {
      auto *ctx = static_cast<FILE_CONTEXT *>(sp->FileObject->FsContext);
      ULONG bytes = ctx ? ctx->NameBytes : 0;
      // Copies what fits: a 20-byte name with 8 bytes of room returns 8 bytes and
      // STATUS_BUFFER_OVERFLOW, a warning that tells the caller there is more.
      ULONG n = bytes < out ? bytes : out;
      if (n) RtlCopyMemory(system, ctx->Name, n);
      return Complete(irp, n < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
    }
    case IOCTL_IODRV_GET_STATS: {
      if (out < sizeof(IODRV_STATS)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // Copied under Lock, so the counters in one answer belong to the same moment.
      KeAcquireSpinLock(&ext->Lock, &irql);
      *static_cast<IODRV_STATS *>(system) = ext->Stats;
      KeReleaseSpinLock(&ext->Lock, irql);
      return Complete(irp, STATUS_SUCCESS, sizeof(IODRV_STATS));
    }
    case IOCTL_IODRV_HOLD:
      // Filled before the request may be held, while this routine still owns it. A zero length is
      // skipped because there may be no system buffer then.
      if (out) RtlFillMemory(system, out, 0xA5);
      return EndOrHold(ext, irp, out);
    case IOCTL_IODRV_READ_ACCESS:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_IODRV_FAULT_TRUST_LENGTH:
      if (system) RtlFillMemory(system, 64, 0x5A);  // the fault: 64 whatever the buffer holds
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_IODRV_FAULT_KEEP_POINTER:
      ext->Kept = irp->UserBuffer;  // the fault: kept past the request
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_IODRV_FAULT_READ_KEPT:
      if (out < 16 || !ext->Kept) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      RtlCopyMemory(system, static_cast<UCHAR *>(ext->Kept) + 16, 16);
      return Complete(irp, STATUS_SUCCESS, 16);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

IO_COMPLETION_ROUTINE SignalForwarded;
NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the completion here, so the request stays with this driver and DispatchPnp can complete
  // it a second time, for good.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and returns only when the lower driver is done with it. The event lives
// on this stack, so returning before the completion routine has signalled it would leave a
// dangling pointer.
NTSTATUS ForwardAndWait(IODRV_EXTENSION *ext, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalForwarded, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(ext->Lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

// Quiets the device before it goes. After a surprise removal it runs again for the remove request
// and then finds nothing held by the first run.
void StopDevice(IODRV_EXTENSION *ext) {
  KeCancelTimer(&ext->Timer);
  // The cancelled timer queues no further DPC, and this waits out a TimerFired already queued,
  // which uses the extension that IoDeleteDevice gives up.
  KeFlushQueuedDpcs();
  LIST_ENTRY list;
  TakeHeld(ext, nullptr, &list);
  CompleteAll(&list, STATUS_CANCELLED);
  if (ext->Interface.Buffer) IoSetDeviceInterfaceState(&ext->Interface, FALSE);
}

DRIVER_DISPATCH DispatchPnp;
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  IODRV_EXTENSION *ext = Ext(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The devices below must have started before this one opens its interface to callers, so
      // start is handled on the way back up.
      NTSTATUS status = ForwardAndWait(ext, irp);
      if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&ext->Interface, TRUE);
      return Complete(irp, status, 0);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      StopDevice(ext);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(ext->Lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
      StopDevice(ext);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IoCallDriver(ext->Lower, irp);
      // The extension is still needed here for Interface and Lower, so deleting the device comes
      // last. The request itself belongs to the lower driver by now and is not touched again.
      RtlFreeUnicodeString(&ext->Interface);
      IoDetachDevice(ext->Lower);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(ext->Lower, irp);
    default:
      // Passes the request on with its status unchanged, so that the drivers below see what was
      // set before.
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(ext->Lower, irp);
  }
}

DRIVER_DISPATCH DispatchPower;
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  // Has to be called while the current stack location still belongs to this driver, so before the
  // skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Ext(device)->Lower, irp);
}

// True if the UTF-16 text holds the ASCII word.
bool Contains(const WCHAR *text, ULONG chars, const char *word) {
  // Searches the full length instead of stopping at a null, because a hardware id property is a
  // list of null-terminated strings. The nulls match no letter, so a word is not found across two
  // ids.
  for (ULONG i = 0; i < chars; ++i) {
    ULONG j = 0;
    while (word[j] && i + j < chars && text[i + j] == WCHAR(word[j])) ++j;
    if (!word[j]) return true;
  }
  return false;
}

DRIVER_ADD_DEVICE AddDevice;
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  WCHAR ids[128];
  ULONG got = 0;
  // Ids that do not fit in 128 characters make the call fail, and the device is not added. The
  // length comes back in bytes.
  NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(ids), ids, &got);
  if (!NT_SUCCESS(status)) return status;
  ULONG chars = got / sizeof(WCHAR);
  ULONG flags = DO_BUFFERED_IO, method = 0;
  if (Contains(ids, chars, "NEITHER")) {
    // Neither-method is the absence of both flags, which sends TransferBuffer to the user address.
    // The method number is only reported through the statistics.
    flags = 0;
    method = 2;
  } else if (Contains(ids, chars, "DIRECT")) {
    flags = DO_DIRECT_IO;
    method = 1;
  }

  PDEVICE_OBJECT fdo;
  status = IoCreateDevice(driver, sizeof(IODRV_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                          FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  IODRV_EXTENSION *ext = Ext(fdo);
  RtlZeroMemory(ext, sizeof(*ext));
  KeInitializeSpinLock(&ext->Lock);
  InitializeListHead(&ext->Queue);
  KeInitializeTimer(&ext->Timer);
  KeInitializeDpc(&ext->TimerDpc, TimerFired, ext);
  ext->Stats.ReadMethod = method;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, WIDE("iodrv"));
  // Registers the interface without enabling it; DispatchPnp enables it after a successful start.
  // The reference string becomes the end of the path callers open.
  status = IoRegisterDeviceInterface(pdo, &kInterfaceClass, &reference, &ext->Interface);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(fdo);
    return status;
  }
  // The lock, queue, timer and DPC are ready before the device joins the stack, where requests can
  // reach it.
  ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ext->Lower) {
    RtlFreeUnicodeString(&ext->Interface);
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= flags | DO_POWER_PAGABLE;
  // Cleared last, because the system refuses opens while the flag is set.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

DRIVER_UNLOAD DriverUnload;
// Nothing is left to undo here: what AddDevice set up for a device is released by its remove
// request.
VOID DriverUnload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" DRIVER_INITIALIZE DriverEntry;
// Fills in the dispatch table. Reads and writes share a routine that tells them apart by the major
// function, and major functions not listed keep the system's default handler, which rejects them.
// Devices appear later, through AddDevice.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
