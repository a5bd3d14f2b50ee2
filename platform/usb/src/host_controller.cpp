// The simulated host controller: bus time, the schedule of every endpoint of
// the attached devices, and the completion of their requests.
#include "host_controller_impl.h"

#include <usbdlib.h>
#include <usbioctl.h>
#include <usbuser.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <set>

#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"
#include "usb_internal.h"

namespace tvq7sim {

using namespace usb;

namespace {

// All ones means no frame at all, since min() then lets a real frame win; shifted right by one it
// is the largest LONGLONG and serves as the same mark for times.
constexpr ULONGLONG kNever = ~0ull;

// Every live controller, for the USBD client routines.
std::mutex g_registryMu;
// Guarded by g_registryMu. LookUpUsbClient takes a controller's mu while holding it, so code that
// already holds a mu must not take the registry lock.
std::set<HostControllerImpl *> g_controllers;

std::atomic<uintptr_t> g_nextHandle{0x5B000};
PVOID NewHandle() { return reinterpret_cast<PVOID>(g_nextHandle.fetch_add(0x10)); }

// One driver object serves every controller device.
DRIVER_OBJECT g_driverObject;
std::once_flag g_driverOnce;

// The device extension holds just a pointer to the controller object, which the constructor stores
// right after IoCreateDevice.
NTSTATUS ControllerDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto *hc = *static_cast<HostControllerImpl **>(device->DeviceExtension);
  return hc->DispatchController(device, irp);
}

PDRIVER_OBJECT ControllerDriver() {
  // call_once lets several controllers be constructed at the same time and still fills the shared
  // driver object a single time. The name buffer is static because the UNICODE_STRING keeps
  // pointing to it.
  std::call_once(g_driverOnce, [] {
    std::memset(&g_driverObject, 0, sizeof g_driverObject);
    g_driverObject.Type = IO_TYPE_DRIVER;
    g_driverObject.Size = sizeof(DRIVER_OBJECT);
    static WCHAR name[] = WIDE("\\Driver\\usbhcsim");
    RtlInitUnicodeString(&g_driverObject.DriverName, name);
    for (auto &f : g_driverObject.MajorFunction) f = ControllerDispatch;
  });
  return &g_driverObject;
}

std::u16string ToU16(const char *s) {
  std::u16string r;
  // The cast to unsigned char stops a byte such as 0xE9 from being sign-extended to 0xFFE9.
  for (; *s; ++s) r.push_back(char16_t(static_cast<unsigned char>(*s)));
  return r;
}

std::u16string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::u16string Format(const char *format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return ToU16(buf);
}

// FNV-1a over the four bytes of every value, lowest byte first, so the result does not depend on
// the host's byte order.
uint32_t Fnv(std::initializer_list<uint32_t> values) {
  uint32_t h = 2166136261u;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 16777619u;
  return h;
}

VOID CompletionDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto *queue = static_cast<CompletionQueue *>(context);
  queue->hc->CompletionDpc(*queue);
}

// SplitMix64: the state moves by a fixed odd step, so every starting state, 0 included, gives a
// usable sequence.
uint64_t SplitMix(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}


// Bus interface routines; the context is the function.
Function *FunctionOf(PVOID context) { return static_cast<Function *>(context); }

VOID BusReference(PVOID context) {
  if (context) FunctionOf(context)->references.fetch_add(1);
}
VOID BusDereference(PVOID context) {
  if (context) FunctionOf(context)->references.fetch_sub(1);
}
VOID BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
  USBD_GetUSBDIVersion(version);
  if (capabilities) *capabilities = 0;
}
NTSTATUS BusQueryBusTime(PVOID context, PULONG currentFrame) {
  if (!context) return STATUS_INVALID_PARAMETER;
  if (currentFrame) *currentFrame = ULONG(FunctionOf(context)->slot->hc->NowFrame());
  return STATUS_SUCCESS;
}
NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }
// Level 0 returns the bandwidth figures and level 1 adds the controller name, copied without a
// terminator. For \Device\USBFDO-0 the name takes 16 characters, 32 bytes. A buffer that holds the
// fixed part but not the whole name gets as much as fits, together with STATUS_BUFFER_TOO_SMALL
// and the full size in actualLength.
NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength,
                                PULONG actualLength) {
  if (!context || !bufferLength) return STATUS_INVALID_PARAMETER;
  Function *f = FunctionOf(context);
  ULONG total = f->slot->highSpeed ? 480000u : 12000u;  // bits per millisecond
  std::u16string name = f->slot->hc->name;
  ULONG nameBytes = ULONG(name.size() * sizeof(WCHAR));
  ULONG need = level == 0 ? ULONG(sizeof(USB_BUS_INFORMATION_LEVEL_0))
                          : ULONG(FIELD_OFFSET(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString)) + nameBytes;
  if (level > 1) return STATUS_NOT_SUPPORTED;
  if (actualLength) *actualLength = need;
  if (!buffer || *bufferLength < (level == 0 ? sizeof(USB_BUS_INFORMATION_LEVEL_0)
                                             : FIELD_OFFSET(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString)))
    return STATUS_BUFFER_TOO_SMALL;
  auto *info = static_cast<PUSB_BUS_INFORMATION_LEVEL_1>(buffer);
  info->TotalBandwidth = total;
  info->ConsumedBandwidth = 0;
  if (level == 1) {
    info->ControllerNameLength = nameBytes;
    ULONG room = *bufferLength - ULONG(FIELD_OFFSET(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString));
    // Masking the lowest bit keeps the copy to whole UTF-16 units: 7 bytes of room copy 6.
    std::memcpy(info->ControllerNameUnicodeString, name.data(), std::min(room, nameBytes) & ~1u);
    if (room < nameBytes) return STATUS_BUFFER_TOO_SMALL;
  }
  *bufferLength = need;
  return STATUS_SUCCESS;
}
BOOLEAN BusIsDeviceHighSpeed(PVOID context) { return context && FunctionOf(context)->slot->highSpeed; }

// OUT endpoints use bits 0 to 15 and IN endpoints bits 16 to 31: 0x02 is bit 2 and 0x81 is bit 17.
ULONG WakeBit(UCHAR address) {
  return 1u << ((address & USB_ENDPOINT_ADDRESS_MASK) + ((address & USB_ENDPOINT_DIRECTION_MASK) ? 16 : 0));
}

}  // namespace

// Codes without a case are split by USBD_ERROR: a stall becomes STATUS_UNSUCCESSFUL, a code that
// is no error STATUS_SUCCESS.
NTSTATUS UsbdStatusToNtStatus(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BAD_START_FRAME: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    default: return USBD_ERROR(status) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
}

// Walks down from any device in the stack to its PDO and looks for a live function that owns it.
// Deleted functions are skipped, so a driver asking after removal gets false, with info left
// untouched.
bool LookUpUsbClient(PDEVICE_OBJECT target, UsbClientHandleInfo *info) {
  PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(target);
  if (!pdo) return false;
  bool found = false;
  {
    std::lock_guard<std::mutex> registry(g_registryMu);
    for (HostControllerImpl *hc : g_controllers) {
      std::lock_guard<std::mutex> lock(hc->mu);
      for (auto &slot : hc->SlotsForLookup())
        for (auto &f : slot->functions)
          if (f->pdo == pdo && !f->deleted) {
            info->pdo = pdo;
            info->highSpeed = slot->highSpeed;
            found = true;
          }
    }
  }
  // IoGetDeviceAttachmentBaseRef returned a referenced object, so the reference is dropped on both
  // outcomes.
  ObDereferenceObject(pdo);
  return found;
}

// ---------------------------------------------------------------------------
// Device callbacks
// ---------------------------------------------------------------------------
void DeviceHost::WakeEndpoint(UCHAR endpointAddress) {
  // Only atomics and the event are touched, never mu: the device may call this from a callback
  // that the controller thread makes with mu held. TakeWakes picks the bits up on the thread's
  // next pass.
  slot_->wakeMask.fetch_or(WakeBit(endpointAddress));
  slot_->hc->Wake();
}

void DeviceHost::ConnectionChanged() {
  slot_->connectionChanged = true;
  slot_->hc->Wake();
}

ULONGLONG DeviceHost::CurrentMicroframe() const { return slot_->hc->NowMicroframe(); }

void DeviceHost::RequestFrameTick(ULONGLONG frame) {
  // An atomic minimum: a request for frame 300 replaces 500, but 700 leaves it. A failed exchange
  // reloads seen, so the comparison is made again with the current value.
  ULONGLONG seen = slot_->requestedTick.load();
  while (frame < seen && !slot_->requestedTick.compare_exchange_weak(seen, frame)) {
  }
  slot_->hc->WakeFor(slot_->hc->FrameStart(frame));
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------
HostControllerImpl::HostControllerImpl(HostControllerOptions o) : options(o) {
  Machine *m = Machine::Current();
  t0_ = m->Now();
  KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
  // Starts signalled because no completion is waiting yet; Deliver clears it and DeliverDue sets
  // it again.
  KeInitializeEvent(&delivered_, NotificationEvent, TRUE);
  int nameIndex = 0;
  {
    // Choosing the name and joining the set happen under one lock, so two controllers constructed
    // together cannot both take USBFDO-0.
    std::lock_guard<std::mutex> registry(g_registryMu);
    for (bool used = true; used; ++nameIndex) {
      used = false;
      std::u16string candidate = Format("\\Device\\USBFDO-%d", nameIndex);
      for (HostControllerImpl *hc : g_controllers) used = used || hc->name == candidate;
      if (!used) name = candidate;
    }
    --nameIndex;
    g_controllers.insert(this);
  }
  // One seed per controller of the machine, by its name.
  rng_ = options.seed;
  if (!rng_) {
    char stream[48];
    std::snprintf(stream, sizeof stream, "usb host controller %d", nameIndex);
    rng_ = m->DeriveSeed(stream);
  }
  // NaN asks for a drawn clock error: 10.00 to 80.00 ppm in steps of 0.01, with the sign taken
  // from a second draw.
  if (std::isnan(options.frameClockPpm)) {
    double ppm = 10.0 + double(Random() % 7001) / 100.0;
    options.frameClockPpm = (Random() & 1) ? ppm : -ppm;
  }
  options.schedulingThreshold = std::clamp<ULONG>(options.schedulingThreshold, 1, 7);
  frameDen_ = 1000000000;
  // frameNum_ / frameDen_ is the length of a frame on the machine's clock. The drift is kept in
  // parts per billion, so +50 ppm makes the factor exactly 1.00005 and the frames slightly longer.
  frameNum_ = __int128(kFrameTime) * (1000000000 + std::llround(options.frameClockPpm * 1000.0));
  ULONG processors = std::max(1u, m->Options().processors);
  ULONG n = options.completionProcessors ? std::min(options.completionProcessors, processors) : processors;
  for (ULONG i = 0; i < n; ++i) {
    auto q = std::make_unique<CompletionQueue>();
    q->hc = this;
    // The DPC keeps a raw pointer to the queue, which stays put because the vector holds it
    // through a unique_ptr.
    KeInitializeDpc(&q->dpc, CompletionDpcRoutine, q.get());
    KeSetTargetProcessorDpc(&q->dpc, CCHAR(i));
    queues_.push_back(std::move(q));
  }
  UNICODE_STRING deviceName;
  deviceName.Buffer = const_cast<PWSTR>(name.c_str());
  deviceName.Length = USHORT(name.size() * sizeof(WCHAR));
  deviceName.MaximumLength = deviceName.Length;
  NTSTATUS status = IoCreateDevice(ControllerDriver(), sizeof(HostControllerImpl *), &deviceName,
                                   FILE_DEVICE_CONTROLLER, 0, FALSE, &controllerDevice);
  if (NT_SUCCESS(status)) {
    *static_cast<HostControllerImpl **>(controllerDevice->DeviceExtension) = this;
    controllerDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  } else {
    controllerDevice = nullptr;
  }
  thread_ = m->StartThread("usb host controller", [this] { ThreadBody(); });
}

HostControllerImpl::~HostControllerImpl() {
  std::vector<UsbDevice *> plugged;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto &s : slots_)
      if (s->plugged) plugged.push_back(s->device);
  }
  // Unplug takes mu itself, so the devices are collected first and unplugged without it.
  for (UsbDevice *d : plugged) Unplug(*d);
  WaitDelivered();
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping_ = true;
  }
  Wake();
  thread_.Join();
  for (Thread &t : helpers_) t.Join();
  // No completion DPC may still run once the queues are destroyed along with this object.
  KeFlushQueuedDpcs();
  {
    std::lock_guard<std::mutex> registry(g_registryMu);
    g_controllers.erase(this);
  }
  if (controllerDevice) IoDeleteDevice(controllerDevice);
}

void HostControllerImpl::Wake() { KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE); }

void HostControllerImpl::WakeFor(LONGLONG at) {
  // kAwake means the thread is running and will work out its next deadline anyway, so it needs no
  // event.
  LONGLONG until = sleepingUntil_.load();
  if (until != kAwake && at < until) Wake();
}

// The 128-bit product is needed: multiplied by 10^9, a 64-bit count of 100 ns units would overflow
// after about 15 minutes.
ULONGLONG HostControllerImpl::FrameAt(LONGLONG time) const {
  return time <= t0_ ? 0 : ULONGLONG(__int128(time - t0_) * frameDen_ / frameNum_);
}

ULONGLONG HostControllerImpl::NowMicroframe() const {
  LONGLONG now = Machine::Current()->Now();
  return now <= t0_ ? 0 : ULONGLONG(__int128(now - t0_) * frameDen_ * kMicroframesPerFrame / frameNum_);
}

// Rounds up where FrameAt rounds down, so FrameAt(FrameStart(f)) is f and the thread, woken at
// that time, finds the frame already begun.
LONGLONG HostControllerImpl::FrameStart(ULONGLONG frame) const {
  return t0_ + LONGLONG((__int128(frame) * frameNum_ + frameDen_ - 1) / frameDen_);
}

uint64_t HostControllerImpl::Random() { return SplitMix(rng_); }

// Uniform between both limits, ends included. With latencySpikeEvery = 100, about one draw in 100
// lands instead between the upper limit and latencySpikeMax. The limits are put in order first, so
// the modulus is at least 1.
LONGLONG HostControllerImpl::DrawLatency() {
  LONGLONG lo = std::max<LONGLONG>(0, options.completionLatencyMin);
  LONGLONG hi = std::max(lo, options.completionLatencyMax);
  if (options.latencySpikeEvery && Random() % options.latencySpikeEvery == 0 && options.latencySpikeMax > hi)
    return hi + LONGLONG(Random() % uint64_t(options.latencySpikeMax - hi + 1));
  return lo + LONGLONG(Random() % uint64_t(hi - lo + 1));
}

// Queue 0 serves endpoint 0 and the rest are dealt out in turn: with four queues the endpoints get
// 1, 2, 3, 1. The choice is remembered per slot and address, so an endpoint asked for again keeps
// its queue.
ULONG HostControllerImpl::QueueFor(Slot &slot, UCHAR endpointAddress) {
  const ULONG n = ULONG(queues_.size());
  if (n <= 1 || (endpointAddress & USB_ENDPOINT_ADDRESS_MASK) == 0) return 0;
  auto it = slot.queueOf.find(endpointAddress);
  if (it != slot.queueOf.end()) return it->second;
  ULONG q = 1 + nextQueue_++ % (n - 1);
  slot.queueOf[endpointAddress] = q;
  return q;
}

// Runs the call on the controller thread and waits for it, which keeps such device callbacks from
// overlapping with bus work. It must not be used from that thread, which would wait for itself, or
// with mu held.
void HostControllerImpl::RunOnController(std::function<void()> call) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(mu);
    calls_.push_back({std::move(call), &done});
  }
  Wake();
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// The caller holds mu. Earlier attachments of the same device can still be in slots_, no longer
// plugged, and are passed over.
Slot *HostControllerImpl::SlotOf(const UsbDevice &device) const {
  for (auto &s : slots_)
    if (s->device == &device && s->plugged) return s.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Plug and unplug
// ---------------------------------------------------------------------------
NTSTATUS HostControllerImpl::Plug(UsbDevice &device, ULONG port) {
  // The descriptors are read and checked first, then the slot and its functions are built under
  // mu, the device is told of its attachment, and at last the PDOs are created and reported. A
  // driver that fails to start does not fail the plug; its result is in that function's
  // arrivalStatus.
  auto slot = std::make_unique<Slot>();
  slot->hc = this;
  slot->device = &device;
  std::string error;
  bool ok = false;
  RunOnController([&] {
    std::vector<uint8_t> dd = device.DeviceDescriptor();
    slot->configurationRaw = device.ConfigurationDescriptor();
    slot->highSpeed = device.Speed() == UsbSpeed::High;
    ok = ParseDeviceDescriptor(dd, &slot->deviceDescriptor, &error) &&
         ParseConfiguration(slot->configurationRaw, &slot->config, &error);
  });
  if (!ok) {
    Machine::Current()->ReportViolation("usb device rejected", "device descriptors unusable: " + error, nullptr);
    return STATUS_DEVICE_DATA_ERROR;
  }
  Slot *s = slot.get();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Checked under the same lock that guards setting plugged, so two plugs of one device cannot
    // both succeed.
    if (SlotOf(device)) return STATUS_DEVICE_BUSY;
    std::set<ULONG> used;
    for (auto &other : slots_)
      if (other->plugged) used.insert(other->port);
    if (port == 0) {
      // With ports 1 and 2 in use this stops at 3; when all are in use it ends at rootPorts + 1,
      // which the next check refuses.
      for (port = 1; port <= options.rootPorts && used.count(port); ++port) {
      }
    }
    if (port == 0 || port > options.rootPorts || used.count(port)) return STATUS_INSUFFICIENT_RESOURCES;
    s->port = port;
    s->composite = IsComposite(s->deviceDescriptor, s->config);
    s->configurationHandle = NewHandle();
    s->plugged = true;
    std::vector<FunctionLayout> layouts;
    if (s->composite) {
      layouts = SplitFunctions(s->config);
    } else {
      FunctionLayout whole;
      whole.interfaces = s->config.InterfaceNumbers();
      whole.first = whole.interfaces.front();
      layouts.push_back(whole);
    }
    const USB_DEVICE_DESCRIPTOR &d = s->deviceDescriptor;
    // Instance ids of composite functions do not name the port, so the port goes into the hash to
    // tell equal devices on two ports apart.
    uint32_t hash = Fnv({uint32_t(reinterpret_cast<uintptr_t>(this)), port, d.idVendor, d.idProduct});
    for (const FunctionLayout &layout : layouts) {
      auto f = std::make_unique<Function>();
      f->slot = s;
      f->layout = layout;
      f->busInterface.InterfaceReference = BusReference;
      f->busInterface.InterfaceDereference = BusDereference;
      f->busInterface.GetUSBDIVersion = BusGetUsbdiVersion;
      f->busInterface.QueryBusTime = BusQueryBusTime;
      f->busInterface.SubmitIsoOutUrb = BusSubmitIsoOutUrb;
      f->busInterface.QueryBusInformation = BusQueryBusInformation;
      f->busInterface.IsDeviceHighSpeed = BusIsDeviceHighSpeed;
      UsbFunctionInfo &info = f->info;
      info.firstInterface = layout.first;
      info.interfaceCount = UCHAR(layout.interfaces.size());
      if (s->composite) {
        // For vendor 0x1234, product 0x5678 and interface 2 the first id is
        // USB\VID_1234&PID_5678&MI_02. FunctionPdo compares with this first entry alone, so the
        // order matters.
        info.hardwareIds = {Format("USB\\VID_%04X&PID_%04X&MI_%02X", d.idVendor, d.idProduct, layout.first),
                            Format("USB\\VID_%04X&PID_%04X&REV_%04X&MI_%02X", d.idVendor, d.idProduct,
                                   d.bcdDevice, layout.first)};
        info.compatibleIds = {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", layout.cls, layout.subClass,
                                     layout.protocol),
                              Format("USB\\Class_%02X&SubClass_%02X", layout.cls, layout.subClass),
                              Format("USB\\Class_%02X", layout.cls)};
        info.instanceId = Format("6&%08X&0&%04X", hash, layout.first);
      } else {
        UCHAR cls = d.bDeviceClass, sub = d.bDeviceSubClass, prot = d.bDeviceProtocol;
        // Device class 0 leaves the class to the interfaces, so the first interface supplies all
        // three codes.
        if (cls == 0) {
          const AltInfo *a = s->config.First(layout.first);
          cls = a->cls;
          sub = a->subClass;
          prot = a->protocol;
        }
        info.hardwareIds = {Format("USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct),
                            Format("USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice)};
        info.compatibleIds = {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, prot),
                              Format("USB\\Class_%02X&SubClass_%02X", cls, sub), Format("USB\\Class_%02X", cls)};
        info.instanceId = Format("5&%08X&0&%u", hash, port);
      }
      s->functions.push_back(std::move(f));
    }
    slots_.push_back(std::move(slot));
  }
  // Done before the PDOs exist, so that the device has its host when a driver's first request
  // comes in.
  RunOnController([s] { s->device->OnAttach(&s->host); });
  // PDOs are created and reported outside the lock: their drivers start now
  // and send requests that the controller thread serves.
  Pnp &pnp = Pnp::Current();
  for (auto &f : s->functions) {
    DeviceDescription description;
    description.hardwareIds = f->info.hardwareIds;
    description.compatibleIds = f->info.compatibleIds;
    description.instanceId = f->info.instanceId;
    description.description = u"USB Device";
    description.location = Format("Port_#%04u.Hub_#0001", s->port);
    description.address = s->port;
    Function *fp = f.get();
    PDEVICE_OBJECT pdo = pnp.CreatePdo(
        description, [this, fp](PDEVICE_OBJECT device, PIRP irp) { return DispatchPdo(fp, device, irp); });
    // LookUpUsbClient reads pdo under mu from other threads.
    std::lock_guard<std::mutex> lock(mu);
    f->pdo = pdo;
    f->info.pdo = pdo;
  }
  for (auto &f : s->functions) {
    if (!f->pdo) continue;
    NTSTATUS status = pnp.DeviceArrived(f->pdo);
    std::lock_guard<std::mutex> lock(mu);
    f->info.arrivalStatus = status;
  }
  return STATUS_SUCCESS;
}

// The caller holds mu. The flag makes the thread skip the slot and turns a second call into a
// no-op, while FailAll ends everything outstanding at once.
void HostControllerImpl::Gone(Slot &slot) {
  if (slot.gone) return;
  slot.gone = true;
  FailAll(slot, nullptr, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
}

// pnp.Unplug runs without mu because drivers may send or cancel requests while they are removed.
// Marking the function deleted afterwards hides it from LookUpUsbClient.
void HostControllerImpl::RemoveFunctions(Slot &slot) {
  Pnp &pnp = Pnp::Current();
  for (auto &f : slot.functions) {
    if (f->pdo && !f->deleted) pnp.Unplug(f->pdo);
    std::lock_guard<std::mutex> lock(mu);
    f->deleted = true;
  }
}

// Requests are failed first, then the drivers are removed, and OnDetach comes last, on the
// controller thread. For a device that is not plugged SlotOf finds nothing and the call returns.
void HostControllerImpl::Unplug(UsbDevice &device) {
  Slot *slot;
  {
    std::lock_guard<std::mutex> lock(mu);
    slot = SlotOf(device);
    if (!slot) return;
    Gone(*slot);
  }
  RemoveFunctions(*slot);
  RunOnController([slot] {
    if (slot->plugged) slot->device->OnDetach();
    slot->plugged = false;
  });
  // Transfers the unplug failed have been handed back by the time it returns.
  WaitDelivered();
  // A completion already handed to a DPC may still be running, so the DPCs are flushed too.
  KeFlushQueuedDpcs();
}

// ---------------------------------------------------------------------------
// The controller thread
// ---------------------------------------------------------------------------
void HostControllerImpl::ThreadBody() {
  // Each round runs queued calls, takes in device signals, processes the frames that have work up
  // to the present, hands out due completions and sleeps until the next deadline. mu is released
  // only during queued calls and while asleep, so the devices' data and frame callbacks run with
  // mu held.
  Machine::Current()->SetCurrentThreadName("usb host controller");
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    sleepingUntil_.store(kAwake);
    while (!calls_.empty()) {
      Call c = std::move(calls_.front());
      calls_.pop_front();
      lock.unlock();
      c.call();
      // The event lives on the stack of the caller, which may return once it is set, so nothing
      // touches it afterwards.
      KeSetEvent(c.done, IO_NO_INCREMENT, FALSE);
      lock.lock();
    }
    if (stopping_) break;
    for (auto &s : slots_) {
      if (!s->plugged || s->gone) continue;
      // exchange clears the flag before the device is asked, so a change signalled after the
      // question is seen next round.
      if (s->connectionChanged.exchange(false) && !s->device->IsConnected()) {
        Gone(*s);
        Slot *sp = s.get();
        // Removal needs a thread of its own: drivers being removed may send requests that this
        // thread serves, and RunOnController from here would wait for itself.
        helpers_.push_back(Machine::Current()->StartThread("usb hub", [this, sp] {
          RemoveFunctions(*sp);
          RunOnController([sp] {
            if (sp->plugged) sp->device->OnDetach();
            sp->plugged = false;
          });
        }));
        continue;
      }
      TakeWakes(*s);
    }
    ULONGLONG now = NowFrame();
    for (ULONGLONG f = NextWorkFrame(); f != kNever && f <= now; f = NextWorkFrame()) {
      ProcessFrame(f);
      lastProcessed_ = f;
      anyProcessed_ = true;
    }
    ULONGLONG next = NextWorkFrame();
    LONGLONG until = DeliverDue();
    if (next != kNever) until = std::min(until, FrameStart(next));
    // A call queued after this check sets wake_, and the event stays set until the wait below
    // consumes it.
    if (!calls_.empty() || stopping_) continue;
    // Published before the last look at what devices asked for: a request
    // after this look sees the time and wakes the thread if it needs to.
    sleepingUntil_.store(until);
    bool asked = false;
    for (auto &sp : slots_)
      if (sp->plugged && !sp->gone)
        asked = asked || sp->requestedTick.load() != kNoFrameTick || sp->wakeMask.load() != 0 ||
                sp->connectionChanged.load();
    if (asked) continue;
    lock.unlock();
    if (until == LONGLONG(kNever >> 1)) {
      KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
    } else {
      LARGE_INTEGER timeout;
      LONGLONG delta = until - Machine::Current()->Now();
      timeout.QuadPart = -(delta > 0 ? delta : 0);
      if (delta > 0) KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &timeout);
    }
    lock.lock();
  }
}

void HostControllerImpl::TakeWakes(Slot &slot) {
  ULONGLONG tick = slot.requestedTick.exchange(kNoFrameTick);
  // A tick asked for in the current or a past frame moves to the next one, and the earliest
  // outstanding request wins.
  if (tick != kNoFrameTick) slot.requestedFrame = std::min(slot.requestedFrame, std::max(tick, NowFrame() + 1));
  uint32_t mask = slot.wakeMask.exchange(0);
  if (!mask) return;
  ULONGLONG ready = NowFrame() + 1;
  for (auto &entry : slot.pipes) {
    Pipe &p = *entry.second;
    if ((mask & WakeBit(p.endpoint.address)) && p.nak) {
      p.nak = false;
      p.readyFrame = ready;
    }
  }
}

// Finds the earliest frame in which an attached device has something to do, or kNever. Suspended
// ports contribute no control, bulk or interrupt work, but their isochronous packets still count,
// since ProcessFrame must mark them as missed.
ULONGLONG HostControllerImpl::NextWorkFrame() {
  ULONGLONG next = kNever;
  auto consider = [&next](ULONGLONG f) { next = std::min(next, f); };
  const ULONGLONG prefetch = options.outPrefetchFrames;
  for (auto &sp : slots_) {
    Slot &s = *sp;
    if (!s.plugged || s.gone) continue;
    if (s.tickFrame != kNoFrameTick) consider(s.tickFrame);
    if (s.requestedFrame != kNoFrameTick) consider(s.requestedFrame);
    if (!s.control.empty() && !s.suspended) consider(s.control.front()->dueFrame);
    for (Transfer *t : s.delayed)
      if (!t->dropped) consider(t->completeFrame);
    for (auto &entry : s.pipes) {
      Pipe &p = *entry.second;
      if (p.type == UsbdPipeTypeIsochronous) {
        for (Transfer *t : p.transfers) {
          if (t->dropped) continue;
          if (!p.in && t->nextRead < t->packets.size()) {
            // OUT data is fetched ahead of its bus time: a packet in microframe 805 belongs to
            // frame 100 and with a prefetch of 2 is read in frame 98.
            ULONGLONG f = t->packets[t->nextRead].microframe / kMicroframesPerFrame;
            consider(f > prefetch ? f - prefetch : 0);
          }
          if (t->nextServe < t->packets.size())
            consider(t->packets[t->nextServe].microframe / kMicroframesPerFrame);
          else
            consider(t->completeFrame);
        }
      } else if (!p.halted && !p.nak && !p.transfers.empty() && !s.suspended) {
        consider(std::max(p.readyFrame, p.nextServiceFrame));
      }
    }
  }
  // Keeps a frame from being processed twice or out of order: work found for frame 50 after 50 was
  // processed moves to 51.
  if (next != kNever && anyProcessed_ && next <= lastProcessed_) next = lastProcessed_ + 1;
  return next;
}

// Copies OUT packets into the snapshot at the time the controller would fetch them. The device is
// given the snapshot, so later writes by the driver do not reach it and FinishIso can count them.
void HostControllerImpl::ReadOutPackets(Transfer &t, ULONGLONG throughFrame) {
  const ULONGLONG prefetch = options.outPrefetchFrames;
  while (t.nextRead < t.packets.size()) {
    IsoPacket &pk = t.packets[t.nextRead];
    ULONGLONG f = pk.microframe / kMicroframesPerFrame;
    if ((f > prefetch ? f - prefetch : 0) > throughFrame) break;
    if (pk.size) std::memcpy(t.snapshot.data() + pk.offset, t.buffer + pk.offset, pk.size);
    ++t.nextRead;
  }
}

// Called with mu held, for one frame that has work. The order within a slot matters: the device is
// ticked before it is given data, packets go out in bus order, and isochronous completions are
// made after the frame's traffic.
void HostControllerImpl::ProcessFrame(ULONGLONG frame) {
  // 1. Isochronous OUT data due to be fetched by now.
  for (auto &sp : slots_) {
    if (!sp->plugged || sp->gone) continue;
    for (auto &entry : sp->pipes)
      if (entry.second->type == UsbdPipeTypeIsochronous && !entry.second->in)
        for (Transfer *t : entry.second->transfers) ReadOutPackets(*t, frame);
  }
  for (auto &sp : slots_) {
    Slot &s = *sp;
    if (!s.plugged || s.gone) continue;
    // 2. Which packets of this frame are there; tick the device first.
    struct Due {
      ULONGLONG microframe;
      Pipe *pipe;
      Transfer *t;
    };
    std::vector<Due> due;
    bool busy = !s.control.empty() && s.control.front()->dueFrame <= frame;
    for (auto &entry : s.pipes) {
      Pipe &p = *entry.second;
      if (p.type == UsbdPipeTypeIsochronous) {
        for (Transfer *t : p.transfers)
          for (size_t i = t->nextServe; i < t->packets.size() && t->packets[i].microframe / 8 <= frame; ++i)
            due.push_back({t->packets[i].microframe, &p, t});
      } else if (!p.halted && !p.nak && !p.transfers.empty() && p.readyFrame <= frame &&
                 p.nextServiceFrame <= frame) {
        busy = true;
      }
    }
    if (!due.empty() || busy || s.tickFrame <= frame || s.requestedFrame <= frame) {
      if (s.requestedFrame <= frame) s.requestedFrame = kNoFrameTick;
      s.tickFrame = s.device->OnFrame(frame);
    }
    // A transfer's entries must stay in packet order because the loop below takes the packet from
    // nextServe, not from the entry; stable_sort keeps the order of equal keys.
    std::stable_sort(due.begin(), due.end(), [](const Due &a, const Due &b) {
      return a.microframe != b.microframe ? a.microframe < b.microframe
                                          : a.pipe->endpoint.address < b.pipe->endpoint.address;
    });
    // 3. Isochronous packets in bus order (none to a suspended port).
    for (const Due &d : due) {
      Transfer &t = *d.t;
      IsoPacket &pk = t.packets[t.nextServe];
      UsbEndpointStats &st = s.stats[d.pipe->endpoint.address];
      // Packets for a suspended port are used up with an error, so that the transfer can still
      // complete.
      if (s.suspended) {
        pk.status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        ++st.packetErrors;
        ++t.nextServe;
        continue;
      }
      uint8_t scratch = 0;
      if (d.pipe->in) {
        ULONG actual = 0;
        PUCHAR where = pk.size ? t.buffer + pk.offset : &scratch;
        USBD_STATUS status = s.device->IsoIn(d.pipe->endpoint.address, pk.microframe, where, pk.size, &actual);
        // A device that claims 200 bytes for a 192-byte packet is cut to 192 and marked as
        // overrun, unless it already reported an error.
        if (actual > pk.size) {
          actual = pk.size;
          if (USBD_SUCCESS(status)) status = USBD_STATUS_DATA_OVERRUN;
        }
        pk.actual = actual;
        pk.status = status;
        st.bytes += actual;
      } else {
        if (t.nextRead <= t.nextServe) ReadOutPackets(t, frame + options.outPrefetchFrames);
        const uint8_t *data = pk.size ? t.snapshot.data() + pk.offset : &scratch;
        pk.status = s.device->IsoOut(d.pipe->endpoint.address, pk.microframe, data, pk.size);
        st.bytes += pk.size;
      }
      ++st.packets;
      if (USBD_ERROR(pk.status)) ++st.packetErrors;
      ++t.nextServe;
    }
    // 4. Default-pipe work.
    while (!s.control.empty() && s.control.front()->dueFrame <= frame && !s.gone && !s.suspended) {
      Transfer *t = s.control.front();
      USBD_STATUS status = t->run(*t);
      if (status == kUsbNak) {
        // No answer: tried again next frame, until its timeout if it has one;
        // the requests behind it wait.
        if (t->timeoutAt && Machine::Current()->Now() >= t->timeoutAt) {
          Finish(t, USBD_STATUS_TIMEOUT, STATUS_IO_TIMEOUT);
          continue;
        }
        t->dueFrame = frame + 1;
        break;
      }
      Finish(t, status, UsbdStatusToNtStatus(status));
    }
    // 5. Bulk and interrupt endpoints.
    std::vector<Pipe *> pipes;
    for (auto &entry : s.pipes) pipes.push_back(entry.second.get());
    for (Pipe *p : pipes)
      if (p->type != UsbdPipeTypeIsochronous && !s.suspended) ServeBulk(s, *p, frame);
    // 6. Completions due at this frame's start.
    for (auto &entry : s.pipes) {
      Pipe &p = *entry.second;
      if (p.type != UsbdPipeTypeIsochronous) continue;
      // Collected first because FinishIso removes the transfer from the list being walked.
      std::vector<Transfer *> ready;
      for (Transfer *t : p.transfers)
        if (!t->dropped && t->nextServe == t->packets.size() && t->completeFrame <= frame) ready.push_back(t);
      for (Transfer *t : ready)
        if (AskFault(s, t, frame)) FinishIso(s, t, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    std::vector<Transfer *> late;
    for (Transfer *t : s.delayed)
      if (!t->dropped && t->completeFrame <= frame) late.push_back(t);
    for (Transfer *t : late) {
      USBD_STATUS status = t->failStatus;
      t->failStatus = USBD_STATUS_SUCCESS;
      t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->done;
      Finish(t, status, UsbdStatusToNtStatus(status));
    }
  }
}

// True when the transfer completes now; otherwise the fault put it off.
bool HostControllerImpl::AskFault(Slot &s, Transfer *t, ULONGLONG frame) {
  // The device is asked once per transfer, so a delayed one completes when its new frame comes.
  if (t->faultAsked) return true;
  t->faultAsked = true;
  UsbCompletionFault fault = s.device->OnTransferCompleting(t->pipe->endpoint.address);
  switch (fault.kind) {
    case UsbCompletionFault::Delay:
      t->completeFrame = frame + fault.frames;
      return fault.frames == 0;
    case UsbCompletionFault::Drop:
      t->dropped = true;
      return false;
    case UsbCompletionFault::Fail:
      t->failStatus = USBD_ERROR(fault.status) ? fault.status : USBD_STATUS_ISOCH_REQUEST_FAILED;
      return true;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Bulk and interrupt
// ---------------------------------------------------------------------------
void HostControllerImpl::ServeBulk(Slot &s, Pipe &p, ULONGLONG frame) {
  // The caller holds mu. Packets move until the device answers NAK, the pipe halts, no transfer is
  // left or this frame's budget is spent: one pass for interrupt, 104 for bulk at high speed and
  // 19 at full speed.
  if (p.halted || p.nak || p.transfers.empty() || p.readyFrame > frame || p.nextServiceFrame > frame) return;
  bool interrupt = p.type == UsbdPipeTypeInterrupt;
  int budget = interrupt ? 1 : (s.highSpeed ? 104 : 19);
  UsbEndpointStats &st = s.stats[p.endpoint.address];
  while (budget-- > 0 && !p.transfers.empty() && !s.gone) {
    Transfer *t = p.transfers.front();
    ULONG room = t->length - t->done;
    ULONG chunk = std::min<ULONG>(p.maxPacket, room);
    if (t->in && room == 0) {
      BulkDone(s, t, USBD_STATUS_SUCCESS, frame);
      continue;
    }
    ULONG actual = 0;
    USBD_STATUS status;
    uint8_t scratch = 0;
    PUCHAR where = chunk ? t->buffer + t->done : &scratch;
    if (t->in) {
      status = s.device->BulkIn(p.endpoint.address, where, chunk, &actual);
      if (USBD_SUCCESS(status) && status != kUsbNak && actual > chunk) {
        actual = chunk;
        status = USBD_STATUS_DATA_OVERRUN;
      }
    } else {
      status = s.device->BulkOut(p.endpoint.address, where, chunk);
      actual = chunk;
    }
    if (status == kUsbNak) {
      // NAK parks the pipe: NextWorkFrame ignores it until TakeWakes, after a WakeEndpoint, or
      // AbortPipe clears the flag.
      p.nak = true;
      break;
    }
    if (status == USBD_STATUS_STALL_PID) {
      ++st.stalls;
      p.halted = true;
      BulkDone(s, t, USBD_STATUS_STALL_PID, frame);
      // A halted endpoint serves nothing more, so the transfers behind the stalled one are failed
      // too, with a status of their own.
      while (!p.transfers.empty()) {
        Transfer *rest = p.transfers.front();
        rest->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = rest->done;
        Finish(rest, USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
      }
      break;
    }
    if (USBD_ERROR(status)) {
      BulkDone(s, t, status, frame);
      continue;
    }
    t->done += actual;
    ++st.packets;
    st.bytes += actual;
    // A packet shorter than the maximum ends an IN transfer early: with 512-byte packets and a
    // length of 2048, packets of 512 and 100 finish it at 612 bytes, as a success only with
    // shortOk.
    if (t->in && actual < p.maxPacket && t->done < t->length) {
      BulkDone(s, t, t->shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER, frame);
    } else if (t->done >= t->length) {
      BulkDone(s, t, USBD_STATUS_SUCCESS, frame);
    }
  }
  // The next turn comes a full period later, even after a NAK: 64 microframes are 8 frames, and
  // periods below a frame count as one.
  if (interrupt) p.nextServiceFrame = frame + std::max<ULONG>(1, p.period / kMicroframesPerFrame);
}

// Lets the device put off, drop or fail a completion that ServeBulk is about to make. A delayed or
// dropped transfer moves to the slot's delayed list, so the pipe goes on to the next one; a
// dropped one stays there until it is ended from outside.
void HostControllerImpl::BulkDone(Slot &s, Transfer *t, USBD_STATUS status, ULONGLONG frame) {
  UsbCompletionFault fault = s.device->OnTransferCompleting(t->pipe->endpoint.address);
  if (fault.kind == UsbCompletionFault::Fail)
    status = USBD_ERROR(fault.status) ? fault.status : USBD_STATUS_DEV_NOT_RESPONDING;
  if ((fault.kind == UsbCompletionFault::Delay && fault.frames) || fault.kind == UsbCompletionFault::Drop) {
    Detach(t);
    t->failStatus = status;
    t->completeFrame = frame + fault.frames;
    t->dropped = fault.kind == UsbCompletionFault::Drop;
    s.delayed.push_back(t);
    return;
  }
  t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->done;
  Finish(t, status, UsbdStatusToNtStatus(status));
}

// ---------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------
void HostControllerImpl::Detach(Transfer *t) {
  // Called with mu held. Removing from a list that lacks the transfer does nothing, so the same
  // steps serve a queued, a delayed and a control transfer.
  Slot &s = *t->function->slot;
  if (t->pipe) t->pipe->transfers.remove(t);
  s.delayed.remove(t);
  auto it = std::find(s.control.begin(), s.control.end(), t);
  if (it != s.control.end()) s.control.erase(it);
}

// Takes the transfer off its lists, fills in the URB and the IRP and passes the IRP to its
// completion queue. t is deleted here, so a caller must not use it afterwards. immediate skips the
// random latency, not the ordering in Deliver.
void HostControllerImpl::Finish(Transfer *t, USBD_STATUS status, NTSTATUS ntStatus, bool immediate) {
  Detach(t);
  IoSetCancelRoutine(t->irp, nullptr);  // a cancel from now on finds nothing to end
  const ULONG queue = t->pipe ? t->pipe->queue : 0;
  if (t->pipe && t->kind != Transfer::Control) {
    UsbEndpointStats &st = t->function->slot->stats[t->pipe->endpoint.address];
    ++st.transfers;
    if (USBD_ERROR(status)) ++st.failedTransfers;
  }
  t->urb->UrbHeader.Status = status;
  t->irp->IoStatus.Status = ntStatus;
  t->irp->IoStatus.Information = 0;
  PIRP irp = t->irp;
  delete t;
  LONGLONG now = Machine::Current()->Now();
  Deliver(queue, irp, immediate ? now : now + DrawLatency());
}

void HostControllerImpl::Deliver(ULONG index, PIRP irp, LONGLONG at) {
  CompletionQueue &q = *queues_[index < queues_.size() ? index : 0];
  // A completion does not overtake an earlier one of its queue: if the last is due at 500, one
  // drawn for 480 is also set to 500.
  at = std::max(at, q.last);
  q.last = at;
  if (q.waiting.empty() && at <= Machine::Current()->Now()) {
    {
      // waiting is guarded by mu and ready by doneMu_, since the DPC drains ready without taking
      // mu.
      std::lock_guard<std::mutex> lock(doneMu_);
      q.ready.push_back(irp);
    }
    KeInsertQueueDpc(&q.dpc, nullptr, nullptr);
    return;
  }
  q.waiting.push_back({irp, at});
  KeClearEvent(&delivered_);
  WakeFor(at);
}

// Called with mu held. Returns the time at which the next waiting completion is due, or the
// largest LONGLONG if none waits.
LONGLONG HostControllerImpl::DeliverDue() {
  const LONGLONG now = Machine::Current()->Now();
  LONGLONG next = LONGLONG(kNever >> 1);
  bool any = false;
  for (auto &qp : queues_) {
    CompletionQueue &q = *qp;
    bool moved = false;
    while (!q.waiting.empty() && q.waiting.front().at <= now) {
      {
        std::lock_guard<std::mutex> lock(doneMu_);
        q.ready.push_back(q.waiting.front().irp);
      }
      q.waiting.pop_front();
      moved = true;
    }
    // One insertion is enough for several IRPs because CompletionDpc empties the whole ready list.
    if (moved) KeInsertQueueDpc(&q.dpc, nullptr, nullptr);
    if (!q.waiting.empty()) {
      any = true;
      next = std::min(next, q.waiting.front().at);
    }
  }
  if (!any) KeSetEvent(&delivered_, IO_NO_INCREMENT, FALSE);
  return next;
}

// Waits until the completions queued so far have gone to their DPCs.
void HostControllerImpl::WaitDelivered() {
  // The target is the latest due time at the moment of the call, so completions queued later with
  // a later time do not prolong the wait.
  LONGLONG target;
  {
    std::lock_guard<std::mutex> lock(mu);
    target = 0;
    for (auto &q : queues_)
      if (!q->waiting.empty()) target = std::max(target, q->waiting.back().at);
    if (!target) return;
  }
  for (;;) {
    LARGE_INTEGER timeout;
    LONGLONG delta = target - Machine::Current()->Now();
    // At least one unit, because a timeout of 0 would return at once and make the loop spin.
    timeout.QuadPart = -std::max<LONGLONG>(delta, 1);
    KeWaitForSingleObject(&delivered_, Executive, KernelMode, FALSE, &timeout);
    std::lock_guard<std::mutex> lock(mu);
    bool left = false;
    for (auto &q : queues_) left = left || (!q->waiting.empty() && q->waiting.front().at <= target);
    if (!left) return;
  }
}

// Settles each packet first and then the whole: the transfer's own failure wins, otherwise it
// fails only if every packet did. With 8 packets and 3 errors it succeeds with an ErrorCount of 3.
// An error status passed in, as from End, is kept.
void HostControllerImpl::FinishIso(Slot &s, Transfer *t, USBD_STATUS status, NTSTATUS ntStatus, bool immediate) {
  auto &iso = t->urb->UrbIsochronousTransfer;
  ULONG errors = 0, received = 0;
  UsbEndpointStats &st = s.stats[t->pipe->endpoint.address];
  // A transfer failed as a whole fails every packet it carried: a failed
  // transfer never reports only good packets.
  const USBD_STATUS failed = !USBD_ERROR(t->failStatus)                              ? USBD_STATUS_SUCCESS
                             : t->failStatus == USBD_STATUS_ISOCH_REQUEST_FAILED ? USBD_STATUS_XACT_ERROR
                                                                                   : t->failStatus;
  for (size_t i = 0; i < t->packets.size(); ++i) {
    IsoPacket &pk = t->packets[i];
    if (i >= t->nextServe && pk.status == USBD_STATUS_NOT_ACCESSED && USBD_ERROR(status))
      pk.status = status;  // never reached the bus
    if (USBD_ERROR(failed) && USBD_SUCCESS(pk.status)) {
      pk.status = failed;
      pk.actual = 0;
    }
    if (USBD_ERROR(pk.status)) ++errors;
    if (t->in) {
      iso.IsoPacket[i].Length = pk.actual;
      received += pk.actual;
    } else if (i < t->nextRead && pk.size && !pk.late) {
      // What the driver wrote after the controller had fetched it.
      const uint8_t *now = t->buffer + pk.offset;
      const uint8_t *then = t->snapshot.data() + pk.offset;
      for (ULONG b = 0; b < pk.size; ++b) st.lateBytes += now[b] != then[b];
    }
    iso.IsoPacket[i].Status = pk.status;
  }
  iso.ErrorCount = errors;
  if (t->in) iso.TransferBufferLength = received;
  if (status == USBD_STATUS_SUCCESS) {
    if (USBD_ERROR(t->failStatus)) {
      status = t->failStatus;
    } else if (errors == t->packets.size()) {
      status = USBD_STATUS_ISOCH_REQUEST_FAILED;
    }
    ntStatus = UsbdStatusToNtStatus(status);
  }
  Finish(t, status, ntStatus, immediate);
}

// Completes IRPs without holding a lock, because IoCompleteRequest runs completion routines that
// may send new requests and so reach Deliver, which takes doneMu_ itself.
void HostControllerImpl::CompletionDpc(CompletionQueue &q) {
  for (;;) {
    PIRP irp;
    {
      std::lock_guard<std::mutex> lock(doneMu_);
      if (q.ready.empty()) return;
      irp = q.ready.front();
      q.ready.pop_front();
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Ends a transfer before its time (abort, removal, device gone).
void HostControllerImpl::End(Slot &s, Transfer *t, USBD_STATUS status, NTSTATUS ntStatus) {
  // Isochronous transfers go through FinishIso because their unserved packets must get a status
  // too; both paths skip the latency.
  if (t->kind == Transfer::Iso) {
    FinishIso(s, t, status, ntStatus, true);
  } else {
    t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->done;
    Finish(t, status, ntStatus, true);
  }
}

void HostControllerImpl::AbortPipe(Slot &s, Pipe &p, USBD_STATUS status, NTSTATUS ntStatus) {
  // Copied first, since End removes each transfer from these lists. Delayed and dropped transfers
  // belong to the pipe as well and are ended with the others.
  std::vector<Transfer *> ending(p.transfers.begin(), p.transfers.end());
  for (Transfer *t : s.delayed)
    if (t->pipe == &p) ending.push_back(t);
  for (Transfer *t : ending) End(s, t, status, ntStatus);
  p.asapValid = false;
  p.nak = false;
}

// With only set, just that function's transfers end, so the other functions of a composite device
// keep theirs; null ends all transfers of the slot.
void HostControllerImpl::FailAll(Slot &s, Function *only, USBD_STATUS status, NTSTATUS ntStatus) {
  for (auto &entry : s.pipes) {
    Pipe &p = *entry.second;
    std::vector<Transfer *> mine;
    for (Transfer *t : p.transfers)
      if (!only || t->function == only) mine.push_back(t);
    for (Transfer *t : s.delayed)
      if (t->pipe == &p && (!only || t->function == only)) mine.push_back(t);
    for (Transfer *t : mine) End(s, t, status, ntStatus);
  }
  std::vector<Transfer *> control;
  for (Transfer *t : s.control)
    if (!only || t->function == only) control.push_back(t);
  // Finish rather than End, as End writes a length into the bulk member of the URB.
  for (Transfer *t : control) Finish(t, status, ntStatus, true);
}

// ---------------------------------------------------------------------------
// The controller device: IOCTL_USB_USER_REQUEST
// ---------------------------------------------------------------------------
NTSTATUS HostControllerImpl::DispatchController(PDEVICE_OBJECT, PIRP irp) {
  // Faults in the request itself are reported in the header with STATUS_SUCCESS, so that the
  // header is copied back to the caller. NTSTATUS failures are kept for an unsupported IRP or
  // control code and for buffers too small to hold a header.
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_USB_USER_REQUEST)
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto *header = static_cast<PUSBUSER_REQUEST_HEADER>(irp->AssociatedIrp.SystemBuffer);
  if (!header || in < sizeof(USBUSER_REQUEST_HEADER) || out < sizeof(USBUSER_REQUEST_HEADER))
    return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
  ULONG room = std::min(in, out);
  if (header->RequestBufferLength > room || header->RequestBufferLength < sizeof(USBUSER_REQUEST_HEADER)) {
    header->UsbUserStatusCode = UsbUserInvalidHeaderParameter;
    header->ActualBufferLength = 0;
    return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USBUSER_REQUEST_HEADER));
  }
  if (header->UsbUserRequest != USBUSER_GET_CONTROLLER_INFO_0) {
    header->UsbUserStatusCode = UsbUserInvalidRequestCode;
    header->ActualBufferLength = 0;
    return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USBUSER_REQUEST_HEADER));
  }
  // Set before the size check: a caller that sends only the 16-byte header learns that 40 bytes
  // are needed.
  header->ActualBufferLength = sizeof(USBUSER_CONTROLLER_INFO_0);
  if (header->RequestBufferLength < sizeof(USBUSER_CONTROLLER_INFO_0)) {
    header->UsbUserStatusCode = UsbUserBufferTooSmall;
    return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USBUSER_REQUEST_HEADER));
  }
  auto *request = reinterpret_cast<PUSBUSER_CONTROLLER_INFO_0>(header);
  request->Info0.PciVendorId = options.pciVendorId;
  request->Info0.PciDeviceId = options.pciDeviceId;
  request->Info0.PciRevision = options.pciRevision;
  request->Info0.NumberOfRootPorts = options.rootPorts;
  request->Info0.ControllerFlavor = options.flavor;
  request->Info0.HcFeatureFlags = 0;
  header->UsbUserStatusCode = UsbUserSuccess;
  return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USBUSER_CONTROLLER_INFO_0));
}

// ---------------------------------------------------------------------------
// Public face
// ---------------------------------------------------------------------------
HostController::HostController(HostControllerOptions options)
    : impl_(std::make_unique<HostControllerImpl>(options)) {}
HostController::~HostController() = default;

NTSTATUS HostController::Plug(UsbDevice &device, ULONG port) { return impl_->Plug(device, port); }
void HostController::Unplug(UsbDevice &device) { impl_->Unplug(device); }

bool HostController::IsPlugged(const UsbDevice &device) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->SlotOf(device) != nullptr;
}

// Returns copies made under mu, each with the reference count of that moment; a device that is not
// plugged gives an empty list.
std::vector<UsbFunctionInfo> HostController::Functions(const UsbDevice &device) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<UsbFunctionInfo> result;
  if (Slot *s = impl_->SlotOf(device))
    for (auto &f : s->functions) {
      UsbFunctionInfo info = f->info;
      info.busInterfaceReferences = f->references.load();
      result.push_back(info);
    }
  return result;
}

// An empty hardwareId selects the first function, the one with the lowest interface number.
PDEVICE_OBJECT HostController::FunctionPdo(const UsbDevice &device, const std::u16string &hardwareId) const {
  for (const UsbFunctionInfo &f : Functions(device))
    if (hardwareId.empty() || (!f.hardwareIds.empty() && NameEquals(f.hardwareIds[0], hardwareId))) return f.pdo;
  return nullptr;
}

UsbEndpointStats HostController::EndpointStats(const UsbDevice &device, UCHAR endpointAddress) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The last attachment of the device counts, plugged or not.
  for (auto it = impl_->SlotsForLookup().rbegin(); it != impl_->SlotsForLookup().rend(); ++it)
    if ((*it)->device == &device) {
      auto st = (*it)->stats.find(endpointAddress);
      // An endpoint without recorded traffic gives zeroed or default statistics through the
      // fallback, and the lookup by find adds no entry for it.
      return st == (*it)->stats.end() ? UsbEndpointStats() : st->second;
    }
  return UsbEndpointStats();
}

ULONG HostController::CurrentFrame() const { return ULONG(impl_->NowFrame()); }
ULONGLONG HostController::CurrentMicroframe() const { return impl_->NowMicroframe(); }
LONGLONG HostController::FrameStartTime(ULONGLONG frame) const { return impl_->FrameStart(frame); }
PDEVICE_OBJECT HostController::ControllerDevice() const { return impl_->controllerDevice; }
std::u16string HostController::ControllerName() const { return impl_->name; }
const HostControllerOptions &HostController::Options() const { return impl_->options; }

}  // namespace tvq7sim
