// The PnP manager with a small function driver linked into the test: load,
// AddDevice, start, interfaces, opens through interface paths, buffered and
// direct I/O, power, removal, unload and the pool left behind.
#include <cstring>

#include "io_fixture.h"
#include "tvq7sim/objects.h"

namespace {

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}: the audio interface class.
const GUID kAudioClass = {0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
// Ties the allocation made in FakeAddDevice to the per-tag pool count that the unplug test looks
// up.
const ULONG kTag = 'rDkF';

// What the driver saw and what it is told to do; reset by each test.
struct DriverScript {
  // Holds PnP minor names plus CREATE, CLEANUP and CLOSE in order of arrival. Reads, writes,
  // controls and power requests are not logged, so tests can compare the whole list.
  std::vector<std::string> log;
  int entries = 0;
  int unloads = 0;
  bool vetoQueryRemove = false;
  // Makes REMOVE_DEVICE skip freeing the extension's buffer.
  bool leak = false;
  bool directIo = false;
  // Makes REMOVE_DEVICE skip both the detach and the delete, so the device outlives its removal.
  bool keepAttached = false;
  bool leakIrp = false;
  // Kept so that the test can free the request itself once the leak has been reported.
  PIRP leakedIrp = nullptr;
  std::u16string lastFileName;
  ULONG settingRead = 0;
  // Starts as STATUS_PENDING so that a ReadSampleRate that never ran cannot pass for a successful
  // one.
  NTSTATUS settingStatus = STATUS_PENDING;
  SYSTEM_POWER_STATE systemPower = PowerSystemUnspecified;
  DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;
  // The zero-length read now waiting. FakeIo sets it and CancelHeldRead clears it, both under
  // lock.
  PIRP heldRead = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  KSPIN_LOCK lock = 0;
};
// Global because the driver entry points receive no test context. Options that FakeAddDevice
// reads, such as directIo and leakIrp, must be set before the device arrives.
DriverScript g;

// Lives inside the device object that IoCreateDevice allocates, so it vanishes with IoDeleteDevice
// and everything it owns has to be released before that.
struct FakeExtension {
  // The device directly below, as returned by the attach: the target for forwarded requests and
  // the argument for the detach.
  PDEVICE_OBJECT lower;
  // Kept apart from lower because IoOpenDeviceRegistryKey accepts only the physical device object.
  PDEVICE_OBJECT pdo;
  PVOID buffer;
  // The string buffers are allocated by IoRegisterDeviceInterface and freed in REMOVE_DEVICE, one
  // for each reference string.
  UNICODE_STRING links[2];
};

// Valid only for a device made by FakeAddDevice; a PDO has no FakeExtension behind it.
FakeExtension *X(PDEVICE_OBJECT d) { return static_cast<FakeExtension *>(d->DeviceExtension); }

// Returns the status argument instead of rereading the IRP, which may be gone once
// IoCompleteRequest has run. Callers must not touch the IRP afterwards either.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Halts completion at this driver, so the IRP belongs to the code in ForwardAndWait again and
  // must be completed a second time.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and gets it back. The caller still owns it on return and must finish it with
// Complete, as the start and capabilities cases do.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Copying, not skipping, keeps this driver's own stack location, which the completion routine
  // needs and which the caller reads afterwards.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  // If the lower driver finishes at once, SignalEvent has already run and no wait is needed. When
  // it returns pending, the wait also keeps the stack-based event alive until it is signalled.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Hands over the IRP for good: the lower driver reuses this stack location, no completion routine
// is set, and the IRP may be freed before the call returns.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(X(device)->lower, irp);
}

void ReadSampleRate(PDEVICE_OBJECT pdo) {
  HANDLE key;
  // The result goes into g.settingStatus at both steps, so a test sees the failure of whichever
  // came last. A failed open leaves no key to close.
  g.settingStatus = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(g.settingStatus)) return;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"SampleRate");
  // The value arrives behind a 12-byte header, so a 4-byte DWORD needs 16 of these 64 bytes. The
  // alignment allows the cast to the header structure.
  alignas(8) UCHAR buf[64];
  ULONG got;
  g.settingStatus = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, sizeof(buf), &got);
  if (NT_SUCCESS(g.settingStatus))
    std::memcpy(&g.settingRead, reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf)->Data, 4);
  ZwClose(key);
}

const char *MinorName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE: return "START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE_DEVICE";
    case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
    case IRP_MN_QUERY_CAPABILITIES: return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "QUERY_PNP_DEVICE_STATE";
    // A request the tests do not expect shows up in the log as this word and breaks the exact
    // comparison.
    default: return "other";
  }
}

// Handles each PnP request in one of three ways: completing it here, passing it down for good, or
// sending it down, waiting and then completing it. The minor code is logged first, so a vetoed
// request is recorded too.
NTSTATUS FakePnp(PDEVICE_OBJECT device, PIRP irp) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  FakeExtension *x = X(device);
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  g.log.push_back(MinorName(minor));
  switch (minor) {
    case IRP_MN_START_DEVICE: {
      // Start runs from the bottom of the stack upwards: the lower devices must have started
      // before this driver reads its settings or announces interfaces.
      NTSTATUS status = ForwardAndWait(x->lower, irp);
      if (NT_SUCCESS(status)) {
        ReadSampleRate(x->pdo);
        // Interfaces are registered in FakeAddDevice but enabled only here, so nobody can open a
        // device that failed to start. Array order gives watchers wave_48000 before topology.
        for (auto &link : x->links) IoSetDeviceInterfaceState(&link, TRUE);
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A veto ends the request at this driver without telling the lower ones; the manager then
      // sends CANCEL_REMOVE_DEVICE.
      if (g.vetoQueryRemove) return Complete(irp, STATUS_DEVICE_BUSY);
      // PnP requests start out as STATUS_NOT_SUPPORTED, so a driver that handles one must set
      // success before passing it down.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      // The links are disabled but not freed, because the REMOVE_DEVICE that follows goes through
      // them again.
      for (auto &link : x->links) IoSetDeviceInterfaceState(&link, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
      for (auto &link : x->links) {
        // After a surprise removal the link is already disabled; disabling it again still returns
        // success.
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The status is saved because the IRP must not be read after this. Passing down comes before
      // the detach, while the lower device is still attached.
      NTSTATUS status = PassDown(device, irp);
      // Must come before IoDeleteDevice, since x itself is part of the device being deleted.
      if (!g.leak) ExFreePoolWithTag(x->buffer, kTag);
      if (!g.keepAttached) {
        // IoDetachDevice takes the device below, not the one being removed, so x->lower is read
        // before the delete.
        IoDetachDevice(x->lower);
        IoDeleteDevice(device);
      }
      return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      NTSTATUS status = ForwardAndWait(x->lower, irp);
      // The lower driver fills in the capabilities, so they can be checked only after the wait.
      // The current stack location is still this driver's, since it was copied down.
      EXPECT_TRUE(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK);
      return Complete(irp, status);
    }
    // Other minors, CANCEL_REMOVE_DEVICE among them, travel down with their status unchanged, so
    // the lower driver's answer stands.
    default:
      irp->IoStatus.Status = irp->IoStatus.Status;
      return PassDown(device, irp);
  }
}

NTSTATUS FakePower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction == IRP_MN_SET_POWER) {
    // State is a union; Type tells whether it holds a system or a device state.
    if (sp->Parameters.Power.Type == SystemPowerState)
      g.systemPower = sp->Parameters.Power.State.SystemState;
    else {
      g.devicePower = sp->Parameters.Power.State.DeviceState;
      PoSetPowerState(device, DevicePowerState, sp->Parameters.Power.State);
    }
  }
  // Called while the IRP still points at this driver's stack location, so it has to precede the
  // skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(X(device)->lower, irp);
}

VOID CancelHeldRead(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager calls a cancel routine with the cancel spin lock held and the earlier IRQL
  // stored in the IRP. Releasing it first avoids holding two locks at once.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL old;
  KeAcquireSpinLock(&g.lock, &old);
  // The comparison keeps a different read that has since taken the slot from being dropped.
  if (g.heldRead == irp) g.heldRead = nullptr;
  KeReleaseSpinLock(&g.lock, old);
  // Completion runs the originator's callback, so it happens after both locks are released.
  Complete(irp, STATUS_CANCELLED);
}

NTSTATUS FakeIo(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
      g.log.push_back("CREATE");
      // The name is a counted string with its length in bytes, hence the division by 2. A null
      // buffer is replaced by an empty literal to give an empty name.
      g.lastFileName = std::u16string(sp->FileObject->FileName.Buffer ? sp->FileObject->FileName.Buffer : u"",
                                      sp->FileObject->FileName.Length / 2);
      return Complete(irp, g.lastFileName == u"\\refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
    case IRP_MJ_CLEANUP: g.log.push_back("CLEANUP"); return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE: g.log.push_back("CLOSE"); return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ: {
      ULONG n = sp->Parameters.Read.Length;
      if (n == 0) {  // a read that waits until it is cancelled
        // The pending mark and the STATUS_PENDING return go together; the mark is made while this
        // code still owns the IRP.
        IoMarkIrpPending(irp);
        KIRQL old;
        KeAcquireSpinLock(&g.lock, &old);
        g.heldRead = irp;
        IoSetCancelRoutine(irp, CancelHeldRead);
        KeReleaseSpinLock(&g.lock, old);
        return STATUS_PENDING;
      }
      // Must match the flag FakeAddDevice put on the device: DO_DIRECT_IO supplies an MDL, while
      // DO_BUFFERED_IO supplies a system buffer.
      UCHAR *p = g.directIo ? static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                            : static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
      // Each byte holds its own index, wrapping after 255, so a 16-byte read ends in 15.
      for (ULONG i = 0; i < n; ++i) p[i] = UCHAR(i);
      return Complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_WRITE: {
      ULONG n = sp->Parameters.Write.Length;
      const UCHAR *p = g.directIo
                           ? static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
      ULONG sum = 0;
      for (ULONG i = 0; i < n; ++i) sum += p[i];
      // Reports the sum of the bytes instead of their count, which shows that the contents
      // arrived: writing 0, 1, 2, 3 yields 6, where a count would be 4.
      return Complete(irp, STATUS_SUCCESS, sum);
    }
    case IRP_MJ_DEVICE_CONTROL: {
      // Echo: output = input reversed (buffered method).
      ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
      ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
      // The reply is as long as the input, so 4 bytes in with room for 2 out fails and reports
      // zero bytes.
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      UCHAR *b = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
      // Input and output share one system buffer, so the reversal is done in place. For "abcd", i
      // = 0 swaps a and d, i = 1 swaps b and c, giving "dcba"; an odd length leaves its middle
      // byte alone.
      for (ULONG i = 0; i < in / 2; ++i) std::swap(b[i], b[in - 1 - i]);
      return Complete(irp, STATUS_SUCCESS, in);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Builds the function device on top of the PDO. It only registers the interfaces; enabling them
// waits for START_DEVICE.
NTSTATUS FakeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FakeExtension), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  FakeExtension *x = X(fdo);
  std::memset(x, 0, sizeof(*x));
  g.fdo = fdo;
  x->pdo = pdo;
  x->buffer = ExAllocatePoolWithTag(NonPagedPoolNx, 128, kTag);
  UNICODE_STRING refs[2];
  RtlInitUnicodeString(&refs[0], u"wave_48000");
  RtlInitUnicodeString(&refs[1], u"topology");
  for (int i = 0; i < 2; ++i) IoRegisterDeviceInterface(pdo, &kAudioClass, &refs[i], &x->links[i]);
  x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Sized for the lower device's stack, as for a request the driver would send down itself.
  // Nothing in the driver frees it.
  if (g.leakIrp) g.leakedIrp = IoAllocateIrp(x->lower->StackSize, FALSE);
  // The I/O manager looks at these flags to decide how read and write buffers reach FakeIo.
  // DO_POWER_PAGABLE asks for power requests at PASSIVE_LEVEL.
  fdo->Flags |= (g.directIo ? DO_DIRECT_IO : DO_BUFFERED_IO) | DO_POWER_PAGABLE;
  // IoCreateDevice sets this flag, and a device created in AddDevice must clear it itself once it
  // is ready, after the attach and the other flags.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID FakeUnload(PDRIVER_OBJECT) { g.unloads++; }

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  g.entries++;
  // The registry path is a counted string, so it is compared by Length and not by a terminator.
  EXPECT_EQ(std::u16string(registryPath->Buffer, registryPath->Length / 2),
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\fakedrv");
  for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
    driver->MajorFunction[m] = FakeIo;
  driver->MajorFunction[IRP_MJ_PNP] = FakePnp;
  driver->MajorFunction[IRP_MJ_POWER] = FakePower;
  driver->DriverExtension->AddDevice = FakeAddDevice;
  driver->DriverUnload = FakeUnload;
  return STATUS_SUCCESS;
}

class PnpTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    // Clears counters, log and options before the package is installed, so nothing carries over
    // from an earlier test.
    g = DriverScript{};
    tvq7sim::DriverPackage pkg;
    pkg.service = u"fakedrv";
    // Has no REV part, so it equals the second hardware ID that NewPdo gives, not the first.
    pkg.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&MI_00"};
    pkg.entry = FakeDriverEntry;
    ASSERT_EQ(P().InstallDriver(pkg), STATUS_SUCCESS);
  }
  // Looks up the current manager on every call, so it stays right after a test replaces the
  // machine.
  tvq7sim::Pnp &P() { return tvq7sim::Pnp::Current(); }
  PDEVICE_OBJECT NewPdo(const char16_t *instance = u"6&1a2b3c4d&0&0000") {
    tvq7sim::DeviceDescription d;
    // Ordered from most to least specific. The first one forms the instance path and the interface
    // link; the second one matches the package.
    d.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&REV_0100&MI_00", u"USB\\VID_3E0B&PID_0A12&MI_00"};
    d.compatibleIds = {u"USB\\Class_01&SubClass_01&Prot_20"};
    d.instanceId = instance;
    return P().CreatePdo(d, nullptr);
  }
  // Finds the link by its reference string and returns an empty string when there is none, so
  // tests call it only after the device has arrived.
  std::u16string WaveLink() {
    auto list = P().Interfaces(kAudioClass);
    for (auto &e : list)
      if (e.referenceString == u"wave_48000") return e.symbolicLink;
    return u"";
  }
};

TEST_F(PnpTest, ArrivalLoadsStartsAndPublishesInterfaces) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::Started);
  EXPECT_TRUE(P().IsDriverLoaded(u"fakedrv"));
  EXPECT_EQ(g.entries, 1);
  EXPECT_EQ(g.log, (std::vector<std::string>{"START_DEVICE", "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE"}));
  // The link is the instance path with its backslashes turned into #, then the class GUID in lower
  // case, then the reference string after a backslash.
  EXPECT_EQ(WaveLink(), u"\\??\\USB#VID_3E0B&PID_0A12&REV_0100&MI_00#6&1a2b3c4d&0&0000#"
                        u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_48000");
  EXPECT_EQ(P().Interfaces(kAudioClass).size(), 2u);
  EXPECT_EQ(P().InstancePath(pdo), u"USB\\VID_3E0B&PID_0A12&REV_0100&MI_00\\6&1a2b3c4d&0&0000");
  // The stored value includes its terminator: 8 characters of 2 bytes make 16, the same as sizeof
  // the literal.
  EXPECT_EQ(tvq7sim::Registry::Current().GetValue(
                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + P().InstancePath(pdo), u"Service")
                ->data.size(),
            sizeof(u"fakedrv"));
}

TEST_F(PnpTest, DriverReadsSeededDeviceParametersThroughItsPdo) {
  PDEVICE_OBJECT pdo = NewPdo();
  std::u16string key = P().DeviceParametersKey(pdo);
  EXPECT_EQ(key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_3E0B&PID_0A12&REV_0100&MI_00\\"
                 u"6&1a2b3c4d&0&0000\\Device Parameters");
  // Has to be written before arrival, because the driver reads it while handling START_DEVICE.
  tvq7sim::Registry::Current().SetDword(key, u"SampleRate", 96000);
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(g.settingStatus, STATUS_SUCCESS);
  EXPECT_EQ(g.settingRead, 96000u);
  HANDLE h;
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h), STATUS_SUCCESS);
  ZwClose(h);
  // The top of the stack is the driver's own device, not the PDO, so the call is refused and also
  // recorded as a violation.
  EXPECT_EQ(IoOpenDeviceRegistryKey(P().TopOf(pdo), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(TakeViolation("not a physical device object"));
}

TEST_F(PnpTest, OpenThroughTheInterfacePathGivesTheRestAsFileName) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  std::u16string wave = WaveLink();
  // Swaps the last component for a name the driver never registered. The open still succeeds,
  // because the link is found by the part before it and the rest goes to the driver.
  std::u16string asio = wave.substr(0, wave.rfind(u'\\')) + u"\\asio";
  {
    tvq7sim::File f;
    ASSERT_EQ(tvq7sim::File::Open(asio, &f), STATUS_SUCCESS);
    EXPECT_EQ(g.lastFileName, u"\\asio");
    // The link names the PDO, so the file object points there even though the driver on top
    // handled the create.
    EXPECT_EQ(f.Object()->DeviceObject, pdo);
    tvq7sim::File w;
    // substr(4) drops the four characters of the kernel prefix so that the user-mode one can take
    // their place.
    ASSERT_EQ(tvq7sim::File::Open(u"\\\\?\\" + wave.substr(4), &w), STATUS_SUCCESS);  // user-mode spelling
    EXPECT_EQ(g.lastFileName, u"\\wave_48000");
    tvq7sim::File refused;
    EXPECT_EQ(tvq7sim::File::Open(wave.substr(0, wave.rfind(u'\\')) + u"\\refuse", &refused), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(refused.IsOpen());
  }
  // A refused create gets no close.
  int creates = 0, cleanups = 0, closes = 0;
  // Three opens reached the driver; the two that succeeded were closed when f and w left the scope
  // above.
  for (auto &e : g.log) {
    creates += e == "CREATE";
    cleanups += e == "CLEANUP";
    closes += e == "CLOSE";
  }
  EXPECT_EQ(creates, 3);
  EXPECT_EQ(cleanups, 2);
  EXPECT_EQ(closes, 2);
  tvq7sim::File none;
  EXPECT_EQ(tvq7sim::File::Open(u"\\??\\USB#nothing\\asio", &none), STATUS_OBJECT_NAME_NOT_FOUND);
}

class IoMethods : public PnpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IoMethods, ReadWriteAndControlMoveTheCallersBytes) {
  // Set before the arrival, since FakeAddDevice turns it into a device flag only once.
  g.directIo = GetParam();
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  tvq7sim::File f;
  ASSERT_EQ(tvq7sim::File::Open(WaveLink(), &f), STATUS_SUCCESS);
  UCHAR buf[16] = {};
  ULONG_PTR got = 0;
  ASSERT_EQ(f.Read(buf, sizeof(buf), &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(buf[15], 15);
  ASSERT_EQ(f.Write(buf, 4, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 0u + 1 + 2 + 3);
  char in[4] = {'a', 'b', 'c', 'd'}, out[8] = {};
  // The method is part of the control code, so this call uses the system buffer even when the
  // device does direct I/O.
  ASSERT_EQ(f.DeviceControl(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), in, 4, out, 8,
                            &got),
            STATUS_SUCCESS);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(out, 4), "dcba");
  EXPECT_EQ(f.DeviceControl(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), in, 4, out, 2,
                            &got),
            STATUS_BUFFER_TOO_SMALL);
}

INSTANTIATE_TEST_SUITE_P(BufferedAndDirect, IoMethods, ::testing::Values(false, true));

TEST_F(PnpTest, OverlappedReadIsCancelledThroughItsRequest) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  tvq7sim::File f;
  ASSERT_EQ(tvq7sim::File::Open(WaveLink(), &f), STATUS_SUCCESS);
  tvq7sim::IoResult result;
  std::shared_ptr<tvq7sim::File::Request> request;
  UCHAR buf[1];
  // Length 0 selects the read that FakeIo holds, so the callback has not run when this returns.
  EXPECT_EQ(f.SubmitRead(buf, 0, [&result](const tvq7sim::IoResult &r) { result = r; }, &request), STATUS_PENDING);
  EXPECT_EQ(result.status, STATUS_PENDING);
  // The cancel routine completes the read before Cancel returns, so the next line can check the
  // result without waiting.
  EXPECT_TRUE(tvq7sim::File::Cancel(request));
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_FALSE(tvq7sim::File::Cancel(request));  // already done
}

TEST_F(PnpTest, ARequestHasLetGoOfItsFileWhenItsOriginatorHearsOfTheEnd) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  tvq7sim::File f;
  ASSERT_EQ(tvq7sim::File::Open(WaveLink(), &f), STATUS_SUCCESS);
  PFILE_OBJECT file = f.Object();
  // Starts at -1, which no real count can be, so a callback that never ran is noticed.
  LONG refsAtEnd = -1;
  std::shared_ptr<tvq7sim::File::Request> request;
  UCHAR buf[1];
  ASSERT_EQ(f.SubmitRead(buf, 0, [&](const tvq7sim::IoResult &) { refsAtEnd = tvq7sim::ObjectReferenceCount(file); },
                         &request),
            STATUS_PENDING);
  EXPECT_EQ(tvq7sim::ObjectReferenceCount(file), 2);  // the handle's and the request's
  EXPECT_TRUE(tvq7sim::File::Cancel(request));
  // Closing the handle now closes the file at once, whoever ended the request.
  EXPECT_EQ(refsAtEnd, 1);
}

TEST_F(PnpTest, VetoedQueryRemoveIsCancelledAndTheDeviceKeepsRunning) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  g.log.clear();
  g.vetoQueryRemove = true;
  // The driver's own veto status comes back to the caller, and no REMOVE_DEVICE is sent.
  EXPECT_EQ(P().QueryRemoveAndRemove(pdo), STATUS_DEVICE_BUSY);
  EXPECT_EQ(g.log, (std::vector<std::string>{"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"}));
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::Started);
  g.vetoQueryRemove = false;
  g.log.clear();
  EXPECT_EQ(P().QueryRemoveAndRemove(pdo), STATUS_SUCCESS);
  EXPECT_EQ(g.log, (std::vector<std::string>{"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"}));
  EXPECT_EQ(g.unloads, 1);
  EXPECT_FALSE(P().IsDriverLoaded(u"fakedrv"));
  // Still present on the bus: it can start again, with a fresh load.
  EXPECT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(g.entries, 2);
}

TEST_F(PnpTest, UnplugSendsSurpriseRemovalThenRemoveAndUnloadsWithNoPoolLeft) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  // Saved before the unplug, because afterwards no interface is listed to take it from.
  std::u16string wave = WaveLink();
  g.log.clear();
  EXPECT_EQ(P().Unplug(pdo), STATUS_SUCCESS);
  EXPECT_EQ(g.log, (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
  EXPECT_EQ(g.unloads, 1);
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::Deleted);
  EXPECT_TRUE(P().Interfaces(kAudioClass, true).empty());
  // The tag must be absent from the map altogether, which shows the buffer from FakeAddDevice was
  // freed.
  EXPECT_EQ(M().PoolCountByTag().count(kTag), 0u);
  tvq7sim::File f;
  EXPECT_EQ(tvq7sim::File::Open(wave, &f), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, DriverStaysLoadedUntilItsLastDeviceIsGone) {
  // Different instance IDs keep the two devices' paths and links apart. They share one driver load
  // but publish two interfaces each, four in all.
  PDEVICE_OBJECT a = NewPdo(u"6&1&0&1"), b = NewPdo(u"6&1&0&2");
  ASSERT_EQ(P().DeviceArrived(a), STATUS_SUCCESS);
  ASSERT_EQ(P().DeviceArrived(b), STATUS_SUCCESS);
  EXPECT_EQ(g.entries, 1);
  EXPECT_EQ(P().Interfaces(kAudioClass).size(), 4u);
  P().Unplug(a);
  EXPECT_EQ(g.unloads, 0);
  EXPECT_TRUE(P().IsDriverLoaded(u"fakedrv"));
  P().Unplug(b);
  EXPECT_EQ(g.unloads, 1);
}

TEST_F(PnpTest, PoolLeftAtUnloadIsReportedByTag) {
  g.leak = true;
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  P().Unplug(pdo);
  // The driver skipped its free, so its buffer is still allocated when the unload check runs.
  EXPECT_TRUE(TakeViolation("pool leaked at driver unload"));
}

TEST_F(PnpTest, DeviceLeftAttachedAtRemovalIsReported) {
  g.keepAttached = true;
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  P().Unplug(pdo);
  EXPECT_TRUE(TakeViolation("device not detached at removal"));
  EXPECT_EQ(g.unloads, 0);
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::Removed);  // kept while something is attached
  P().Shutdown();
  EXPECT_TRUE(TakeViolation("driver could not unload"));
  // Tidy up what the faulty driver left.
  IoDetachDevice(pdo);
  // g.fdo is the test's only way to reach the device the driver kept. It is detached first and
  // then deleted, after which the second Shutdown can finish the removal.
  IoDeleteDevice(g.fdo);
  P().Shutdown();
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::Deleted);
}

TEST_F(PnpTest, SystemAndDevicePowerReachTheDriver) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(P().QuerySystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(P().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(g.systemPower, PowerSystemSleeping3);
  EXPECT_EQ(P().SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(g.devicePower, PowerDeviceD3);
  EXPECT_EQ(P().DevicePowerState(pdo), PowerDeviceD3);
  EXPECT_EQ(P().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(P().SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(P().DevicePowerState(pdo), PowerDeviceD0);
  // PowerDeviceMaximum marks the end of the enumeration and is not a state a device can enter.
  EXPECT_EQ(P().SetDevicePower(pdo, PowerDeviceMaximum), STATUS_INVALID_PARAMETER);
}

TEST_F(PnpTest, DeviceWithoutMatchingDriverDoesNotStart) {
  tvq7sim::DeviceDescription d;
  d.hardwareIds = {u"USB\\VID_1234&PID_5678"};
  PDEVICE_OBJECT pdo = P().CreatePdo(d, nullptr);
  EXPECT_EQ(P().DeviceArrived(pdo), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::StartFailed);
  // No package matches the ID, so the driver was never even loaded.
  EXPECT_EQ(g.entries, 0);
}

TEST_F(PnpTest, BusDispatchSeesRequestsSentToThePdo) {
  std::vector<UCHAR> seen;
  tvq7sim::DeviceDescription d;
  d.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&MI_00"};
  // Records PnP minors and leaves the answers to the default dispatch. It holds seen by reference,
  // so the vector must outlive the requests sent to this PDO, the unplug at the end included.
  PDEVICE_OBJECT pdo = P().CreatePdo(d, [&seen](PDEVICE_OBJECT p, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_PNP) seen.push_back(sp->MinorFunction);
    return tvq7sim::Pnp::DefaultPdoDispatch(p, irp);
  });
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE}));
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(P().TopOf(pdo));
  EXPECT_EQ(base, pdo);
  // IoGetDeviceAttachmentBaseRef returns a referenced object, and the caller has to release it.
  ObDereferenceObject(base);
  ULONG_PTR info = 0;
  EXPECT_EQ(P().SendPnp(pdo, IRP_MN_QUERY_ID,
                        [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = BusQueryHardwareIDs; }, &info),
            STATUS_SUCCESS);
  ASSERT_NE(info, 0u);
  // Hardware IDs come back as a list of terminated strings; building a string from the pointer
  // reads just the first.
  EXPECT_EQ(std::u16string(reinterpret_cast<PWSTR>(info)), u"USB\\VID_3E0B&PID_0A12&MI_00");
  // The answer to an ID query is pool memory that the one who asked must free.
  ExFreePool(reinterpret_cast<PVOID>(info));
  EXPECT_EQ(P().Unplug(pdo), STATUS_SUCCESS);  // while the dispatch's captures live
  EXPECT_EQ(seen.back(), IRP_MN_REMOVE_DEVICE);
}

TEST_F(PnpTest, IrpLeftAtUnloadIsReported) {
  g.leakIrp = true;
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  P().Unplug(pdo);
  EXPECT_TRUE(TakeViolation("IRPs leaked at driver unload"));
  // Freed by the test only after the report; freeing it earlier would leave nothing to detect.
  IoFreeIrp(g.leakedIrp);
}

TEST_F(PnpTest, InterfaceStateChangesAreListedAndWatched) {
  PDEVICE_OBJECT pdo = NewPdo();
  std::vector<std::pair<std::u16string, bool>> seen;
  // The callback writes to a local vector, so the watch is ended before the test returns.
  int watch = P().WatchInterfaces([&seen](const tvq7sim::InterfaceEntry &e) {
    seen.emplace_back(e.referenceString, e.enabled);
  });
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, bool>>{{u"wave_48000", true}, {u"topology", true}}));
  std::u16string wave = WaveLink();
  UNICODE_STRING link;
  link.Buffer = const_cast<PWSTR>(wave.c_str());
  // Lengths are in bytes, without the terminator. The buffer belongs to wave, which must stay
  // unchanged while link is used.
  link.Length = link.MaximumLength = USHORT(wave.size() * 2);
  // Repeating a change is not symmetric: enabling twice reports that the name exists, while
  // disabling twice succeeds.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  PZZWSTR list = nullptr;
  ASSERT_EQ(IoGetDeviceInterfaces(&kAudioClass, nullptr, 0, &list), STATUS_SUCCESS);
  std::u16string first(list);
  EXPECT_NE(first.find(u"\\topology"), std::u16string::npos);
  // The list ends with an empty string, so a zero right after the first terminator means there is
  // no second entry.
  EXPECT_EQ(list[first.size() + 1], 0);  // only the enabled one
  ExFreePool(list);
  ASSERT_EQ(IoGetDeviceInterfaces(&kAudioClass, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list), STATUS_SUCCESS);
  EXPECT_NE(std::u16string(list + first.size() + 1).size(), 0u);
  ExFreePool(list);
  // The other interface of the device keeps the shared link alive.
  tvq7sim::File f;
  EXPECT_EQ(tvq7sim::File::Open(wave, &f), STATUS_SUCCESS);
  f.Close();
  UNICODE_STRING bogus;
  RtlInitUnicodeString(&bogus, u"\\??\\USB#none#{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(IoSetDeviceInterfaceState(&bogus, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  P().UnwatchInterfaces(watch);
}

}  // namespace

namespace {

TEST_F(PnpTest, MachineEndingWithDevicesStillPresentLeavesNothingBehind) {
  PDEVICE_OBJECT pdo = NewPdo();
  ASSERT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
  // No Shutdown: the next machine drops this one's stacks (checked by the
  // sanitizer build's leak report).
  machine_.reset();
  // Built after the old machine is gone. P() now finds the new manager, which must know neither
  // the old interfaces nor the old driver.
  machine_ = std::make_unique<tvq7sim::Machine>();
  EXPECT_TRUE(P().Interfaces(kAudioClass, true).empty());
  EXPECT_FALSE(P().IsDriverLoaded(u"fakedrv"));
}

}  // namespace
