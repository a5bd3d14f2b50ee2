// Windows build only: a driver image that includes every platform header the
// drivers use and calls, on a path never taken, the kernel, USB and port-class
// routines they rely on, so that the clash fixes, the signatures and our
// portcls.sys import library are proven at compile and link time.
#define INITGUID
#include <ntddk.h>
#include <wdm.h>
#include <ntstrsafe.h>

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>

#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>

#include "tvq7_kcrt.h"
#include "tvq7_wide.h"

namespace {

// A pool-allocated class with virtual functions: brings in the runtime's
// delete and pure-virtual handler the way driver classes do.
class CBase : public CPoolObject {
 public:
  // Being virtual, it lets DriverEntry delete a CDerived through a CBase pointer; the deleting
  // form of the destructor is also what refers to operator delete.
  virtual ~CBase() {}
  virtual NTSTATUS Run() = 0;
};

// The one concrete class: overriding the pure virtual Run makes it possible to create an object,
// and Run's result becomes the status DriverEntry returns.
class CDerived : public CBase {
 public:
  NTSTATUS Run() override { return STATUS_SUCCESS; }
};

// Storage for the kernel objects that UseKernelRoutines passes by address. No instance is created
// here; the type exists so that those calls have operands of the right type.
struct CONTEXT_BLOCK {
  KSPIN_LOCK Lock;
  KEVENT Event;
  KSEMAPHORE Semaphore;
  KMUTEX Mutex;
  KTIMER Timer;
  KDPC Dpc;
  NPAGED_LOOKASIDE_LIST Lookaside;
  LOOKASIDE_LIST_EX LookasideEx;
  LIST_ENTRY List;
  SLIST_HEADER SList;
};

// Declared through the WDK role type and then defined with the same signature, so a mismatch fails
// to compile and the address can be passed to KeInitializeDpc without a cast.
KDEFERRED_ROUTINE DpcRoutine;
VOID DpcRoutine(PKDPC, PVOID, PVOID, PVOID) {}
IO_WORKITEM_ROUTINE WorkRoutine;
VOID WorkRoutine(PDEVICE_OBJECT, PVOID) {}

// A store to a volatile object must be carried out, so assigning a result or a routine's address
// to it keeps that reference in the image.
PVOID volatile g_sink;
// Never set; the compiler cannot know, so every call below is kept.
CONTEXT_BLOCK *volatile g_context;
// Volatile for the same reason as g_context: the arguments passed to UseKernelRoutines stay
// unknown at compile time.
PDEVICE_OBJECT volatile g_device;
PIRP volatile g_irp;

// Gathers the references in one body, grouped by area. What counts is that each call compiles
// against its header and resolves at link time, so the results are mostly dropped. It relies on
// g_context staying null: the body is not a sequence to run or to copy into a driver.
void UseKernelRoutines(PDEVICE_OBJECT device, PIRP irp, CONTEXT_BLOCK *c) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&c->Lock, &handle);
  KeReleaseInStackQueuedSpinLock(&handle);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&c->Lock, &handle);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
  KeAcquireSpinLockAtDpcLevel(&c->Lock);
  KeReleaseSpinLockFromDpcLevel(&c->Lock);

  KeInitializeSemaphore(&c->Semaphore, 0, 4);
  KeReleaseSemaphore(&c->Semaphore, IO_NO_INCREMENT, 1, FALSE);
  KeInitializeMutex(&c->Mutex, 0);
  KeReleaseMutex(&c->Mutex, FALSE);
  KeResetEvent(&c->Event);
  KeClearEvent(&c->Event);
  KeReadStateEvent(&c->Event);
  LARGE_INTEGER due;
  // Negative means relative, in units of 100 ns: 10000 x 100 ns = 1 ms. The timer, the multiple
  // wait and the delay below share this value.
  due.QuadPart = -10000;
  KeInitializeDpc(&c->Dpc, DpcRoutine, c);
  KeInsertQueueDpc(&c->Dpc, NULL, NULL);
  KeRemoveQueueDpc(&c->Dpc);
  KeInitializeTimerEx(&c->Timer, SynchronizationTimer);
  // The due time is in 100 ns units but the period is in milliseconds: first expiry after 1 ms,
  // then one every 1 ms, each queueing the DPC.
  KeSetTimerEx(&c->Timer, due, 1, &c->Dpc);
  KeCancelTimer(&c->Timer);
  PVOID objects[2] = {&c->Event, &c->Semaphore};
  // One wait block for each entry of objects; the two arrays must grow together with the count
  // passed to the wait.
  KWAIT_BLOCK wait_blocks[2];
  KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &due, wait_blocks);
  KeDelayExecutionThread(KernelMode, FALSE, &due);
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

  // The two NULLs select the default pool allocate and free routines. This older form asks for
  // non-executable memory by flag, whereas the Ex form below takes the pool type as an argument of
  // its own.
  ExInitializeNPagedLookasideList(&c->Lookaside, NULL, NULL, POOL_NX_ALLOCATION, 64, 'kChL', 0);
  PVOID block = ExAllocateFromNPagedLookasideList(&c->Lookaside);
  ExFreeToNPagedLookasideList(&c->Lookaside, block);
  ExDeleteNPagedLookasideList(&c->Lookaside);
  ExInitializeLookasideListEx(&c->LookasideEx, NULL, NULL, NonPagedPoolNx, 0, 64, 'kChL', 0);
  block = ExAllocateFromLookasideListEx(&c->LookasideEx);
  ExFreeToLookasideListEx(&c->LookasideEx, block);
  ExDeleteLookasideListEx(&c->LookasideEx);

  InitializeListHead(&c->List);
  // The interlocked list routines acquire the spin lock themselves, so the caller must not already
  // hold it.
  ExInterlockedInsertTailList(&c->List, &c->List, &c->Lock);
  ExInterlockedRemoveHeadList(&c->List, &c->Lock);
  InitializeSListHead(&c->SList);
  InterlockedPopEntrySList(&c->SList);
  InterlockedFlushSList(&c->SList);
  // Traced through: the increment gives 1, the compare-exchange expects 0 and so leaves 1, and
  // adding 2 gives 3.
  LONG value = 0;
  InterlockedIncrement(&value);
  InterlockedCompareExchange(&value, 1, 0);
  InterlockedExchangeAdd(&value, 2);
  PVOID pointer = NULL;
  InterlockedCompareExchangePointer(&pointer, NULL, NULL);
  LONG64 value64 = 0;
  InterlockedAdd64(&value64, 3);

  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  KeQueryInterruptTime();
  KeQuerySystemTime(&frequency);
  KeStallExecutionProcessor(1);
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%d\n", 1);

  PIO_WORKITEM item = IoAllocateWorkItem(device);
  IoQueueWorkItem(item, WorkRoutine, DelayedWorkQueue, NULL);
  IoFreeWorkItem(item);
  PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, NULL);
  MmBuildMdlForNonPagedPool(mdl);
  g_sink = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
  IoFreeMdl(mdl);
  PIRP own = IoAllocateIrp(4, FALSE);
  IoReuseIrp(own, STATUS_SUCCESS);
  IoFreeIrp(own);
  IO_STATUS_BLOCK iosb;
  // TRUE builds an internal device control request, the kind that carries this control code
  // between drivers.
  IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, NULL, 0, NULL, 0, TRUE,
                                &c->Event, &iosb);
  IoCancelIrp(irp);
  IoSetCancelRoutine(irp, NULL);
  IoMarkIrpPending(irp);

  HANDLE key;
  IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  UNICODE_STRING name = RTL_CONSTANT_STRING(WIDE("SampleRate"));
  ULONG data = 1;
  ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof(data));
  UCHAR info[64];
  ULONG length;
  ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(info), &length);
  ZwClose(key);

  // IoRegisterDeviceInterface allocates the buffer of this string, which is why
  // RtlFreeUnicodeString releases it below.
  UNICODE_STRING link;
  IoRegisterDeviceInterface(device, &KSCATEGORY_AUDIO, &name, &link);
  IoSetDeviceInterfaceState(&link, TRUE);
  WCHAR text[32];
  // The size is counted in characters, not bytes. The result "wave_48000" takes 10 characters plus
  // the terminator, out of 32.
  RtlStringCchPrintfW(text, RTL_NUMBER_OF(text), WIDE("wave_%u"), 48000u);
  // From here on name refers to text instead of the constant, so the append and the integer
  // conversion below write into a local array.
  RtlInitUnicodeString(&name, text);
  RtlCompareUnicodeString(&name, &link, TRUE);
  RtlAppendUnicodeToString(&name, WIDE("x"));
  RtlIntegerToUnicodeString(5, 10, &name);
  RtlFreeUnicodeString(&link);

  // IoGetAttachedDeviceReference returns the top device of the stack with a reference added; the
  // enclosing call drops it again.
  ObDereferenceObject(IoGetAttachedDeviceReference(device));
  PFILE_OBJECT file;
  PDEVICE_OBJECT target;
  IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &target);
  RTL_OSVERSIONINFOW version;
  RtlGetVersion(&version);
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, state);

  // From here on the routines are named but not called. Taking an address is enough to need the
  // import and saves making up arguments or port-class objects.
  g_sink = (PVOID)PcAddAdapterDevice;
  g_sink = (PVOID)PcInitializeAdapterDriver;
  g_sink = (PVOID)PcNewPort;
  g_sink = (PVOID)PcNewMiniport;
  g_sink = (PVOID)PcRegisterSubdevice;
  g_sink = (PVOID)PcRegisterAdapterPowerManagement;
  g_sink = (PVOID)PcNewServiceGroup;
  g_sink = (PVOID)PcDispatchIrp;
  g_sink = (PVOID)PcRegisterPhysicalConnection;
  g_sink = (PVOID)PcCompleteIrp;
  g_sink = (PVOID)PcForwardIrpSynchronous;
  g_sink = (PVOID)PcGetTimeInterval;
  g_sink = (PVOID)USBD_ParseConfigurationDescriptorEx;
  g_sink = (PVOID)USBD_ParseDescriptors;
  g_sink = (PVOID)USBD_CreateConfigurationRequestEx;
  g_sink = (PVOID)USBD_QueryBusTime;
  g_sink = (PVOID)USBD_CalculateUsbBandwidth;
  g_sink = (PVOID)RtlIsNtDdiVersionAvailable;
}

}  // namespace

// Leaves the driver object untouched, so no dispatch or unload routine is registered; the status
// comes from the class test alone.
extern "C" DRIVER_INITIALIZE DriverEntry;
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNREFERENCED_PARAMETER(driver);
  UNREFERENCED_PARAMETER(registry_path);
  // The volatile read finds null, since nothing assigns g_context, and the call is skipped. The
  // test must stay a run-time one, or the compiler could drop the whole body with its references.
  if (g_context) UseKernelRoutines(g_device, g_irp, g_context);

  // This form of new takes the pool type and tag. Its result is tested for null before Run is
  // called, and a failed allocation becomes STATUS_INSUFFICIENT_RESOURCES.
  CBase *object = new (NonPagedPoolNx, 'kChL') CDerived();
  NTSTATUS status = object ? object->Run() : STATUS_INSUFFICIENT_RESOURCES;
  // Needs no test of its own, because deleting a null pointer does nothing.
  delete object;

  // %wZ expects a pointer to a UNICODE_STRING, not to its characters.
  static const UNICODE_STRING kName = RTL_CONSTANT_STRING(WIDE("linkcheck"));
  DbgPrint("%wZ\n", &kName);
  return status;
}
