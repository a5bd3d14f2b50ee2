/*
 * Runs the audio driver on a simulated machine and lets tests drive it and look inside. Plug()
 * builds the controller and device, writes the registry settings, installs the package and starts
 * the device; the pdo it stores is what later calls work from. Plug and Play and power requests
 * are sent to that pdo, registry calls derive the hardware key from it, and most state queries go
 * through Impl::Adapter() to the driver's own object. Without an adapter those queries return a
 * neutral value, so they may be called before Plug(). Verifier findings gather separately, under a
 * mutex.
 */
#include "channel_rig.h"

#include <wdm.h>

#include <mutex>

#include "adapter.h"
#include "asio_protocol.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/io.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"

// The driver is linked into the test program, and InstallInf() is handed this entry point. C
// linkage has to match the driver's definition.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

struct ChannelRig::Impl {
  // Declared first, so it is constructed before the controller and device and destroyed after
  // them.
  tvq7sim::Machine machine;
  std::mutex mu;
  std::vector<std::string> violations;
  std::string details;
  std::unique_ptr<tvq7sim::HostController> controller;
  std::unique_ptr<tvq7hw::AudioDevice> device;
  PDEVICE_OBJECT pdo = nullptr;

  tvq7sim::Pnp &pnp() { return tvq7sim::Pnp::Current(); }
  // Looks the adapter up afresh on each call, so no pointer is kept across a removal. If the top
  // of the stack is the pdo itself, no driver is attached and the result is null. The cast relies
  // on the audio driver's device being the topmost one.
  CUSBAudioAdapter *Adapter() {
    if (!pdo) return nullptr;
    PDEVICE_OBJECT fdo = pnp().TopOf(pdo);
    return fdo && fdo != pdo ? static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter) : nullptr;
  }
  std::u16string HardwareKey() { return pnp().DeviceParametersKey(pdo); }
};

ChannelRig::ChannelRig() : impl_(std::make_unique<Impl>()) {
  Impl *impl = impl_.get();
  // Captures the Impl pointer, which stays the same for the rig's life. The lock pairs with
  // Violations() and ViolationDetails(), which return copies.
  impl->machine.SetViolationHandler([impl](const tvq7sim::Violation &v) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->violations.push_back(v.check);
    impl->details += v.Describe() + "\n  at " + v.Location() + "\n";
  });
}

ChannelRig::~ChannelRig() {
  // The device has to leave while Plug and Play still works, and both steps need impl_, which is
  // destroyed only after this body.
  Unplug();
  tvq7sim::Pnp::Current().Shutdown();
}

int32_t ChannelRig::Plug(const std::string &modelName,
                         const std::vector<std::pair<std::u16string, uint32_t>> &settings) {
  const tvq7hw::DeviceModel *model = tvq7hw::FindModel(modelName);
  if (!model) return STATUS_NO_SUCH_DEVICE;
  // The transfer settings are driver-wide and outlive a test's driver.
  g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
  impl_->controller = std::make_unique<tvq7sim::HostController>();
  impl_->device = std::make_unique<tvq7hw::AudioDevice>(*model, tvq7sim::UsbSpeed::High);
  // Plugged before the package is installed: the hardware key gets its
  // values before the driver first starts.
  NTSTATUS status = impl_->controller->Plug(*impl_->device);
  if (!NT_SUCCESS(status)) return status;
  // The function's PDO is the one the driver will be bound to, and every later call depends on it.
  impl_->pdo = impl_->controller->FunctionPdo(*impl_->device, tvq7sim::ToU16(model->hardwareId.c_str()));
  if (!impl_->pdo) return STATUS_NO_SUCH_DEVICE;
  for (const auto &s : settings) tvq7sim::Registry::Current().SetDword(impl_->HardwareKey(), s.first, s.second);
  std::string error;
  // Only the status goes back to the caller; the installer's error text stays local.
  status = impl_->pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry);
  if (!NT_SUCCESS(status)) return status;
  // A device no INF model names gets the driver bound by hand.
  if (model->hardwareId.empty()) {
    // Must come before DeviceArrived(), which starts the device with whatever driver is bound by
    // then.
    status = impl_->pnp().BindDriver(impl_->pdo, u"tvq7audio");
    if (!NT_SUCCESS(status)) return status;
  }
  return impl_->pnp().DeviceArrived(impl_->pdo);
}

std::u16string ChannelRig::WavePath() {
  for (const tvq7sim::InterfaceEntry &e : impl_->pnp().Interfaces(KSCATEGORY_AUDIO)) {
    // Skips other devices and disabled interfaces; with no match left the result is an empty path.
    if (e.pdo != impl_->pdo || !e.enabled) continue;
    return u"\\\\?\\" + e.symbolicLink.substr(4);  // "\??\..." as SetupAPI gives it
  }
  return std::u16string();
}

std::u16string ChannelRig::ChannelPath() {
  std::u16string path = WavePath();
  // Searches from the end, so an earlier "\wave" in the path would not be cut. An empty wave path
  // finds nothing and gives an empty channel path.
  size_t at = path.rfind(u"\\wave");
  if (at == std::u16string::npos) return std::u16string();
  return path.substr(0, at) + u"\\asio";
}

int32_t ChannelRig::QueryRemoveThenCancel() {
  NTSTATUS status = impl_->pnp().SendPnp(impl_->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  // Sent even when the query was refused. The caller gets the query's status, not this one.
  impl_->pnp().SendPnp(impl_->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
  return status;
}

int32_t ChannelRig::SurpriseRemoval() { return impl_->pnp().SendPnp(impl_->pdo, IRP_MN_SURPRISE_REMOVAL); }

int32_t ChannelRig::SetDevicePower(int state) {
  return impl_->pnp().SetDevicePower(impl_->pdo, DEVICE_POWER_STATE(state));
}

void ChannelRig::Unplug() {
  // The checks allow a call before Plug() or a second one, as when a test unplugs and the
  // destructor follows.
  if (impl_->controller && impl_->device && impl_->controller->IsPlugged(*impl_->device))
    impl_->controller->Unplug(*impl_->device);
}

int ChannelRig::UsbStreamingUsers(bool capture) {
  CUSBAudioAdapter *a = impl_->Adapter();
  // -1 marks a missing adapter, as 0 is a real count of users.
  return a ? int(a->UsbStreamingUsers(capture ? TRUE : FALSE)) : -1;
}

uint64_t ChannelRig::Completions(bool capture) {
  CUSBAudioAdapter *a = impl_->Adapter();
  return a ? a->EngineStatistics().Direction[capture ? ENGINE_CAPTURE : ENGINE_RENDER].Completions : 0;
}

ChannelRig::Ring ChannelRig::RingState(bool capture) {
  Ring r;
  CUSBAudioAdapter *a = impl_->Adapter();
  if (!a) return r;
  CAudioRing &ring = capture ? a->AsioTransfer()->CaptureRing() : a->AsioTransfer()->RenderRing();
  // Each field is fetched by its own call, so they belong to one moment only while no streaming
  // changes the ring.
  r.size = ring.Size();
  r.fill = ring.Fill();
  r.frameBytes = ring.FrameBytes();
  r.debt = ring.Debt();
  r.fillByte = ring.FillByte();
  r.started = ring.IsStarted() != FALSE;
  return r;
}

std::vector<uint8_t> ChannelRig::TakeRenderRing() {
  CUSBAudioAdapter *a = impl_->Adapter();
  if (!a) return {};
  CAudioRing &ring = a->AsioTransfer()->RenderRing();
  std::vector<uint8_t> bytes(ring.Fill());
  // A render ring gives nothing until started. The strict read then leaves no debt behind, but the
  // ring stays started afterwards.
  ring.Start();
  if (!bytes.empty()) bytes.resize(ring.Read(bytes.data(), ULONG(bytes.size()), FALSE));
  return bytes;
}

uint16_t ChannelRig::PreparedDsd() {
  CUSBAudioAdapter *a = impl_->Adapter();
  return a ? a->AsioTransfer()->Dsd() : 0;
}

uint16_t ChannelRig::PreparedTag() {
  CUSBAudioAdapter *a = impl_->Adapter();
  return a ? a->AsioTransfer()->FormatTag() : 0;
}

uint32_t ChannelRig::BufferPercent() {
  CUSBAudioAdapter *a = impl_->Adapter();
  return a ? a->AsioBufferPercent() : 0;
}

bool ChannelRig::AsioRunning() {
  CUSBAudioAdapter *a = impl_->Adapter();
  return a && a->IsAsioRunning();
}

int ChannelRig::ChannelState() {
  CUSBAudioAdapter *a = impl_->Adapter();
  if (!a) return 0;
  // Tests the furthest state first, since a running channel would also satisfy the checks below.
  // Without an adapter the result is 0.
  if (a->IsAsioRunning()) return 4;
  if (a->AsioTransfer()->CaptureRing().IsAllocated() || a->AsioTransfer()->RenderRing().IsAllocated()) return 3;
  return a->IsAsioClaimed() ? 2 : 1;
}

uint32_t ChannelRig::UsbMarginInForce() { return g_TransferSettings.UsbMargin; }

uint32_t ChannelRig::SampleRate() {
  CUSBAudioAdapter *a = impl_->Adapter();
  ULONG rate = 0;
  if (a) a->GetSampleRate(&rate);
  return rate;
}

// Pool tags read in memory order, so on a little-endian machine the constant 'ABSU' is the tag
// shown as "USBA".
size_t ChannelRig::StreamingPoolBlocks() { return impl_->machine.PoolCountByTag()['ABSU']; }

bool ChannelRig::SetDeviceValue(const std::u16string &name, uint32_t value) {
  return NT_SUCCESS(tvq7sim::Registry::Current().SetDword(impl_->HardwareKey(), name, value));
}

bool ChannelRig::DeviceValue(const std::u16string &name, uint32_t *value) {
  auto v = tvq7sim::Registry::Current().GetDword(impl_->HardwareKey(), name);
  // A missing value leaves *value untouched.
  if (!v) return false;
  *value = *v;
  return true;
}

void ChannelRig::DeleteDeviceValue(const std::u16string &name) {
  tvq7sim::Registry &r = tvq7sim::Registry::Current();
  tvq7sim::Registry::Key key;
  if (NT_SUCCESS(r.OpenKey(impl_->HardwareKey(), &key))) r.DeleteValue(key, name);
}

namespace {
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from completing the IRP further, so the sender can still read its status
  // and must free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

int32_t ChannelRig::SecondCreateOnOneFile(bool *kept) {
  *kept = false;
  std::u16string path = ChannelPath();
  if (path.size() < 4) return STATUS_OBJECT_NAME_NOT_FOUND;
  tvq7sim::File f;
  NTSTATUS status = tvq7sim::File::Open(u"\\??\\" + path.substr(4), &f);
  if (!NT_SUCCESS(status)) return status;
  PFILE_OBJECT file = f.Object();
  PVOID first = file->FsContext2;

  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
  // Built by hand because an ordinary open would make a new file object, while this create has to
  // reuse the existing one.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_CREATE;
  sp->FileObject = file;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  status = IoCallDriver(top, irp);
  // Waits whatever IoCallDriver() returned: the event is on this stack, and the final status is in
  // the IRP, since the call itself may only say pending.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);

  ULONG_PTR got = 0;
  // A successful claim through the same handle proves that the first context still works, beyond
  // its pointer being unchanged.
  NTSTATUS claimed = f.DeviceControl(IOCTL_ASIO_CLAIM, nullptr, 0, nullptr, 0, &got);
  *kept = file->FsContext2 == first && first != nullptr && claimed == STATUS_SUCCESS;
  return status;
}

std::vector<std::string> ChannelRig::Violations() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}

std::string ChannelRig::ViolationDetails() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->details;
}

// Virtual machine time, cut down to whole milliseconds.
int64_t ChannelRig::NowMs() { return impl_->machine.Now() / tvq7sim::kMillisecond; }
