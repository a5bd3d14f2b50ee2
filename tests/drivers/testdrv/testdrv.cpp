// A small WDM function driver for the platform tests: it attaches to a PDO,
// forwards START synchronously, runs one worker thread while started, passes
// power requests down, and on request commits one deliberate fault
// (testdrv_ioctl.h) so that each verifier check can be seen firing.
#include <wdm.h>

#include "testdrv_ioctl.h"

namespace {

// Per-device state, living inside the device object that AddDevice creates. It disappears with
// IoDeleteDevice, so the worker thread, which holds a pointer to it, must have ended by then.
struct TESTDRV_EXTENSION {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;
  // The device returned by the attach call; requests go to this one, not to Pdo, because other
  // drivers may sit in between.
  PDEVICE_OBJECT Lower;
  PVOID Buffer;  // TESTDRV_BUFFER_SIZE bytes, freed at removal

  KSPIN_LOCK Lock;   // guards Stop and Deferred; also the fault lock
  KEVENT WakeEvent;  // synchronization event: wakes the worker thread
  PVOID Thread;      // referenced worker thread object while started
  BOOLEAN Stop;
  PIRP Deferred;  // a request the worker thread completes
};
typedef TESTDRV_EXTENSION *PTESTDRV_EXTENSION;

PTESTDRV_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PTESTDRV_EXTENSION>(device->DeviceExtension);
}

// Returns the status it was given rather than reading it back, since the IRP may be freed as soon
// as IoCompleteRequest is called. Callers can therefore end with "return CompleteRequest(...)" and
// must not touch the IRP afterwards.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// --- worker thread ----------------------------------------------------------

KSTART_ROUTINE WorkerThread;
// Each wake-up takes the deferred request and the stop flag in one locked step, then acts on the
// copies. The event carries no data: two signals before the thread runs merge into one wake-up, so
// both fields are looked at every time.
VOID WorkerThread(PVOID context) {
  PTESTDRV_EXTENSION ext = static_cast<PTESTDRV_EXTENSION>(context);
  for (;;) {
    KeWaitForSingleObject(&ext->WakeEvent, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    PIRP irp = ext->Deferred;
    // Emptying the slot under the lock makes this thread the sole owner of the request and lets
    // the next one be queued.
    ext->Deferred = NULL;
    BOOLEAN stop = ext->Stop;
    KeReleaseSpinLock(&ext->Lock, irql);
    // Done after the lock is released, because completion can run other drivers' completion
    // routines. A request found together with Stop is still completed, as cancelled, before the
    // loop ends.
    if (irp) CompleteRequest(irp, stop ? STATUS_CANCELLED : STATUS_SUCCESS, 0);
    if (stop) break;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Called once the lower drivers have started the device. On success ext->Thread holds a reference
// that StopWorker later waits on and drops.
NTSTATUS StartWorker(PTESTDRV_EXTENSION ext) {
  // An earlier StopWorker leaves this TRUE, and a new thread would then exit at its first wake-up.
  ext->Stop = FALSE;
  HANDLE handle;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, WorkerThread, ext);
  if (!NT_SUCCESS(status)) return status;
  // Turns the handle into an object reference, which stays usable in whatever process context
  // removal runs; the handle itself is no longer needed and is closed at once.
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                     &ext->Thread, NULL);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // The thread runs without a reference to wait on; stop it and give up.
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    ext->Stop = TRUE;
    KeReleaseSpinLock(&ext->Lock, irql);
    KeSetEvent(&ext->WakeEvent, IO_NO_INCREMENT, FALSE);
    // Null tells StopWorker that there is nothing to wait for, and the deferring fault that there
    // is no worker to serve it.
    ext->Thread = NULL;
  }
  return status;
}

// Safe to call more than once (surprise removal, then removal).
void StopWorker(PTESTDRV_EXTENSION ext) {
  // Null means never started or already stopped; without this test the second call would wait on a
  // reference already dropped.
  if (!ext->Thread) return;
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  // Must be set before the event: a worker woken first could read FALSE, go back to waiting and
  // leave the wait below hanging.
  ext->Stop = TRUE;
  KeReleaseSpinLock(&ext->Lock, irql);
  KeSetEvent(&ext->WakeEvent, IO_NO_INCREMENT, FALSE);
  // Waits for the thread itself to end, not just for the flag to be seen, so that afterwards
  // nothing in it uses the extension.
  KeWaitForSingleObject(ext->Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(ext->Thread);
  ext->Thread = NULL;
}

// --- deliberate faults ------------------------------------------------------

// A wait with a non-zero time-out on an event nobody sets.
void WaitOneMillisecond() {
  // May live on the stack because the wait is over before the function returns, and a KernelMode
  // wait keeps the stack resident.
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10 * 1000;  // 1 ms, relative
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

// Thread body for the thread-creation fault; it uses no context, so it needs nothing kept alive
// except the driver image.
KSTART_ROUTINE ExitAtOnce;
VOID ExitAtOnce(PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }

// Returns how the control request ended; *completed tells whether the fault
// already completed it.
NTSTATUS CommitFault(PTESTDRV_EXTENSION ext, PIRP irp, ULONG fault, bool *completed) {
  *completed = false;
  KIRQL irql;
  switch (fault) {
    case TESTDRV_FAULT_NONE:
      return STATUS_SUCCESS;

    case TESTDRV_FAULT_WAIT_AT_DISPATCH:
      // The raise and the lower bracket the wait, so the caller gets its own IRQL back.
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      WaitOneMillisecond();
      KeLowerIrql(irql);
      return STATUS_SUCCESS;

    case TESTDRV_FAULT_WAIT_HOLDING_SPIN_LOCK:
      // Differs from the case above in that the IRQL is raised by taking the lock, the same one
      // the worker needs for its snapshot.
      KeAcquireSpinLock(&ext->Lock, &irql);
      WaitOneMillisecond();
      KeReleaseSpinLock(&ext->Lock, irql);
      return STATUS_SUCCESS;

    case TESTDRV_FAULT_RELEASE_UNHELD_SPIN_LOCK: {
      KSPIN_LOCK lock;
      KeInitializeSpinLock(&lock);
      // KeReleaseSpinLock lowers the IRQL to the value it is given, so raising it by hand first
      // leaves the IRQL balanced although the lock was never acquired.
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      KeReleaseSpinLock(&lock, irql);
      return STATUS_SUCCESS;
    }

    case TESTDRV_FAULT_COMPLETE_TWICE:
      CompleteRequest(irp, STATUS_SUCCESS, 0);
      CompleteRequest(irp, STATUS_SUCCESS, 0);
      *completed = true;
      return STATUS_SUCCESS;

    case TESTDRV_FAULT_PENDING_UNMARKED: {
      // Without a worker nobody would empty the slot and the request would never end. The caller
      // completes it with this status instead.
      if (!ext->Thread) return STATUS_DEVICE_NOT_READY;
      KeAcquireSpinLock(&ext->Lock, &irql);
      // There is a single slot; overwriting an occupied one would lose the earlier request. Test
      // and store share one lock hold, so two callers cannot both find it free.
      bool busy = ext->Deferred != NULL;
      if (!busy) ext->Deferred = irp;
      KeReleaseSpinLock(&ext->Lock, irql);
      // *completed is still false here, so the new request is completed as busy while the earlier
      // one stays with the worker.
      if (busy) return STATUS_DEVICE_BUSY;
      // Missing on purpose: IoMarkIrpPending(irp).
      KeSetEvent(&ext->WakeEvent, IO_NO_INCREMENT, FALSE);
      *completed = true;
      // The worker may already have completed the request by now, so from the event on the IRP is
      // left alone.
      return STATUS_PENDING;
    }

    case TESTDRV_FAULT_DOUBLE_FREE: {
      PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 32, TESTDRV_POOL_TAG);
      if (!block) return STATUS_INSUFFICIENT_RESOURCES;
      ExFreePoolWithTag(block, TESTDRV_POOL_TAG);
      ExFreePoolWithTag(block, TESTDRV_POOL_TAG);
      return STATUS_SUCCESS;
    }

    case TESTDRV_FAULT_FREE_WRONG_TAG: {
      PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 32, TESTDRV_POOL_TAG);
      if (!block) return STATUS_INSUFFICIENT_RESOURCES;
      ExFreePoolWithTag(block, 'gaTW');
      return STATUS_SUCCESS;
    }

    case TESTDRV_FAULT_LEAK:
      // The pointer is tested and then dropped, so nothing can free the block later.
      return ExAllocatePoolWithTag(NonPagedPoolNx, TESTDRV_LEAK_SIZE, TESTDRV_POOL_TAG)
                 ? STATUS_SUCCESS
                 : STATUS_INSUFFICIENT_RESOURCES;

    case TESTDRV_FAULT_REGISTRY_AT_DISPATCH: {
      HANDLE key = NULL;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      NTSTATUS status = IoOpenDeviceRegistryKey(ext->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
      KeLowerIrql(irql);
      // Closed only after the IRQL is back down, because ZwClose needs PASSIVE_LEVEL. The outcome
      // of the open does not change the reported status.
      if (NT_SUCCESS(status)) ZwClose(key);
      return STATUS_SUCCESS;
    }

    case TESTDRV_FAULT_THREAD_AT_DISPATCH: {
      HANDLE handle = NULL;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      NTSTATUS status =
          PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ExitAtOnce, NULL);
      KeLowerIrql(irql);
      if (NT_SUCCESS(status)) {
        // The thread runs this image's code: wait for it before going on.
        PVOID thread;
        // SYNCHRONIZE is all the access a wait needs. The wait uses the object reference, so the
        // handle can be closed separately below.
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode,
                                                 &thread, NULL))) {
          KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
          ObDereferenceObject(thread);
        }
        ZwClose(handle);
      }
      return STATUS_SUCCESS;
    }

    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// --- dispatch routines ------------------------------------------------------

DRIVER_DISPATCH DispatchCreateClose;
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
  return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

DRIVER_DISPATCH DispatchDeviceControl;
// Accepts one control code, whose input starts with a ULONG choosing the fault. Whether the
// request is completed here depends on what CommitFault reports through its flag.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_TESTDRV_FAULT)
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  // Both tests come before the read below: the length must cover a whole ULONG, and the buffer
  // pointer must not be null. Longer input is accepted and the rest ignored.
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
      !irp->AssociatedIrp.SystemBuffer)
    return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);

  // Copied out first, because the system buffer belongs to the request and goes away when a fault
  // completes it.
  ULONG fault = *static_cast<const ULONG *>(irp->AssociatedIrp.SystemBuffer);
  bool completed;
  NTSTATUS status = CommitFault(ExtensionOf(device), irp, fault, &completed);
  // The request has been completed or handed to the worker, so only the status may be returned;
  // completing it here would be one time too many.
  if (completed) return status;
  return CompleteRequest(irp, status, 0);
}

IO_COMPLETION_ROUTINE SignalForwarded;
NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the dispatch routine owns the IRP again
}

// Sends the request down and waits until the lower drivers are done with it.
NTSTATUS ForwardAndWait(PTESTDRV_EXTENSION ext, PIRP irp) {
  // On the stack, so this function must not return while the completion routine can still signal
  // it; the wait below ensures that for a pending request.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Copied rather than skipped, because the completion routine is stored in the next stack
  // location and needs one of its own.
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The three TRUE values call the routine on success, error and cancellation; if one were
  // missing, the wait could last forever.
  IoSetCompletionRoutine(irp, SignalForwarded, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(ext->Lower, irp);
  // If the call did not pend, its return value is already the final status. Otherwise that value
  // says only STATUS_PENDING, and the result is read from the IRP after the wait.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = irp->IoStatus.Status;
  }
  return status;
}

// For requests this driver needs no result from: the lower driver reuses this stack location and,
// once called, owns the IRP.
NTSTATUS PassDown(PTESTDRV_EXTENSION ext, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->Lower, irp);
}

DRIVER_DISPATCH DispatchPnp;
// Order depends on direction: start lets the lower drivers go first and then starts the worker,
// while removal stops the worker before passing the request down.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PTESTDRV_EXTENSION ext = ExtensionOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = ForwardAndWait(ext, irp);
      // The worker starts only if the lower drivers succeeded; otherwise their failure is what the
      // request is completed with.
      if (NT_SUCCESS(status)) status = StartWorker(ext);
      return CompleteRequest(irp, status, 0);
    }

    // Stops the worker but keeps the buffer, the attachment and the device object, which the later
    // remove request still needs.
    case IRP_MN_SURPRISE_REMOVAL:
      StopWorker(ext);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ext, irp);

    case IRP_MN_REMOVE_DEVICE: {
      StopWorker(ext);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The status is kept in a local because the IRP may be gone after this call. Passing down
      // comes before detaching, since the lower device must still be attached to receive the
      // request.
      NTSTATUS status = PassDown(ext, irp);
      IoDetachDevice(ext->Lower);
      ExFreePoolWithTag(ext->Buffer, TESTDRV_POOL_TAG);
      ext->Buffer = NULL;
      // Last, because ext lies inside the device object and is used up to the line above.
      IoDeleteDevice(device);
      return status;
    }

    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      // A PnP request the driver handles must carry success before it travels down.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ext, irp);

    default:
      // Unhandled minor codes keep the status they came with, so the lower drivers can tell that
      // nobody above answered.
      return PassDown(ext, irp);
  }
}

DRIVER_DISPATCH DispatchPower;
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  // Has to come before the stack location is skipped, while the current location is still this
  // driver's.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ExtensionOf(device)->Lower, irp);
}

DRIVER_ADD_DEVICE AddDevice;
// Acquires the device object, the buffer and the attachment in that order, and each failure undoes
// what was acquired before it.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(driver, sizeof(TESTDRV_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;

  PTESTDRV_EXTENSION ext = ExtensionOf(fdo);
  RtlZeroMemory(ext, sizeof(*ext));
  ext->Self = fdo;
  ext->Pdo = pdo;
  KeInitializeSpinLock(&ext->Lock);
  // A synchronization event resets itself when it releases the worker, so each signal gives at
  // most one pass of its loop.
  KeInitializeEvent(&ext->WakeEvent, SynchronizationEvent, FALSE);

  // Allocated before attaching, so a failure here has no attachment to undo.
  ext->Buffer = ExAllocatePoolWithTag(NonPagedPoolNx, TESTDRV_BUFFER_SIZE, TESTDRV_POOL_TAG);
  if (!ext->Buffer) {
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ext->Lower) {
    ExFreePoolWithTag(ext->Buffer, TESTDRV_POOL_TAG);
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }

  // DO_POWER_PAGABLE asks for power requests at PASSIVE_LEVEL; DO_BUFFERED_IO concerns reads and
  // writes, not control codes, which carry their own method.
  fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // Cleared last: until then the I/O manager refuses opens and further attachments, so nobody
  // meets a half-built device.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

DRIVER_UNLOAD DriverUnload;
// Nothing to free here, since per-device resources are released by the remove request.
VOID DriverUnload(PDRIVER_OBJECT) { DbgPrint("testdrv: unload\n"); }

}  // namespace

extern "C" DRIVER_INITIALIZE DriverEntry;
// Only fills in the entry points; devices are created later, in AddDevice. Major functions not set
// here keep the I/O manager's default, which fails the request with STATUS_INVALID_DEVICE_REQUEST.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNREFERENCED_PARAMETER(registry_path);
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
