/*
 * Sets up a simulated machine, installs the audio driver package in it, plugs in a modelled USB
 * audio device and reports what the device and the driver counted. A SimMachine must exist before
 * an AsioRig, because the rig works on the current Pnp. The AsioRig constructor runs the set-up in
 * order: load descriptors, find endpoints, install, plug, pick the audio function, attach the
 * observer. Later calls read that state through Impl, and Adapter() is the gate to the driver's
 * objects. Unplug takes a last snapshot, which Counts returns from then on.
 */
#include "asio_rig.h"

#include <wdm.h>

#include <cstring>
#include <mutex>

#include "adapter.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"

namespace tvq7tool {

// --- machine ------------------------------------------------------------------

struct SimMachine::Impl {
  // Declared first, so by default it would be destroyed after mu and violations, which the
  // violation handler uses. ~SimMachine therefore resets it by hand while both still exist.
  std::unique_ptr<tvq7sim::Machine> machine;
  mutable std::mutex mu;
  std::vector<std::string> violations;
};

SimMachine::SimMachine(const Options &options) : impl_(std::make_unique<Impl>()) {
  tvq7sim::MachineOptions o;
  o.seed = options.seed;
  o.clock = options.realTime ? tvq7sim::ClockMode::RealTime : tvq7sim::ClockMode::Virtual;
  // Without a watchdog the trace is also set to 1000 entries; otherwise both settings keep the
  // defaults of MachineOptions.
  if (options.noWatchdog) {
    o.watchdogSeconds = 0;
    o.traceCapacity = 1000;
  }
  if (options.concurrent) o.schedule = tvq7sim::Schedule::Concurrent;
  impl_->machine = std::make_unique<tvq7sim::Machine>(o);
  // The handler keeps this bare pointer. Impl stays at one heap address for the life of the
  // SimMachine, which can be neither copied nor assigned.
  Impl *impl = impl_.get();
  impl_->machine->SetViolationHandler([impl](const tvq7sim::Violation &v) {
    // The text is built before the lock is taken, so mu covers only the append.
    std::string described = v.Describe();
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->violations.push_back(described);
  });
}

SimMachine::~SimMachine() {
  // Shutdown works on the current machine's Pnp, so it has to come before the machine is reset.
  tvq7sim::Pnp::Current().Shutdown();
  impl_->machine.reset();
}

uint64_t SimMachine::Seed() const { return impl_->machine->Seed(); }
size_t SimMachine::PoolBytes() const { return impl_->machine->PoolBytesOutstanding(); }
size_t SimMachine::ViolationCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations.size();
}
std::vector<std::string> SimMachine::Violations() const {
  // The copy is made under the lock, so the caller can walk its vector while the handler goes on
  // appending to the original.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}
void SimMachine::ClearViolations() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->violations.clear();
}
// Machine time is in units of 100 ns: 15000 units are 1500 us, and RunForUs multiplies by 10 to go
// the other way.
int64_t SimMachine::NowUs() const { return impl_->machine->Now() / 10; }
void SimMachine::RunForUs(int64_t us) { impl_->machine->RunFor(us * 10); }

// --- device ---------------------------------------------------------------------

namespace {

// Where a streaming endpoint sits in the configuration.
struct EndpointPlace {
  // 0 means no endpoint found. It cannot clash with a streaming endpoint, since USB reserves
  // endpoint 0 for control transfers.
  UCHAR address = 0;
  int interfaceNumber = -1;
};

// The first isochronous data endpoint of each direction (feedback endpoints
// left out), and the audio control interface of the audio function.
void FindEndpoints(const std::vector<uint8_t> &configuration, EndpointPlace *render, EndpointPlace *capture,
                   int *control) {
  // Endpoint descriptors do not name their interface; they belong to the interface descriptor
  // before them. This variable carries that number forward through the walk.
  int interfaceNumber = -1;
  *control = -1;
  for (const auto &d : tvq7hw::SplitDescriptors(configuration)) {
    if (d.type == tvq7hw::desc::kInterface && d.length >= 9) {
      interfaceNumber = d.at(2);
      // Takes the first interface at alternate setting 0 whose class is audio (0x01) or
      // vendor-specific (0xFF) and whose subclass is 0x01, audio control.
      if (*control < 0 && d.at(3) == 0 && (d.at(5) == 0x01 || d.at(5) == 0xFF) && d.at(6) == 0x01)
        *control = interfaceNumber;
    }
    if (d.type != tvq7hw::desc::kEndpoint || d.length < 7) continue;
    const UCHAR address = d.at(2), attributes = d.at(3);
    if ((attributes & 0x03) != 0x01) continue;    // isochronous only
    if (((attributes >> 4) & 0x03) == 1) continue;  // explicit feedback
    // Bit 7 of the address gives the direction: 0x81 is IN and goes to capture, 0x01 is OUT and
    // goes to render. Only the first match is kept, so the same endpoint repeated in later
    // alternate settings changes nothing.
    EndpointPlace &place = (address & 0x80) ? *capture : *render;
    if (!place.address) place = EndpointPlace{address, interfaceNumber};
  }
}

// bBitResolution of the format in the given alternate setting; 0 if none.
uint32_t BitsOf(const std::vector<uint8_t> &configuration, int interfaceNumber, int alternate) {
  // True while the walk is between the wanted interface and alternate setting and the next
  // interface descriptor, so formats of other settings are passed over.
  bool inside = false;
  for (const auto &d : tvq7hw::SplitDescriptors(configuration)) {
    if (d.type == tvq7hw::desc::kInterface && d.length >= 9) inside = d.at(2) == interfaceNumber && d.at(3) == alternate;
    // Looks for a class-specific interface descriptor (0x24) of subtype FORMAT_TYPE (0x02) with
    // format type I (0x01). The length tells the audio versions apart: with 6 bytes the resolution
    // is at offset 5, with 8 or more at offset 6.
    if (!inside || d.type != 0x24 || d.length < 6 || d.at(2) != 0x02 || d.at(3) != 0x01) continue;
    if (d.length == 6) return d.at(5);   // audio 2.0: subslot, resolution
    if (d.length >= 8) return d.at(6);   // audio 1.0: channels, subframe, resolution
  }
  return 0;
}

}  // namespace

struct AsioRig::Impl {
  Options options;
  std::string error;
  tvq7hw::DeviceDescriptors descriptors;
  std::string modelName;
  std::unique_ptr<tvq7sim::HostController> controller;
  std::unique_ptr<tvq7hw::AudioDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS start = STATUS_PENDING;
  EndpointPlace render, capture;
  bool plugged = false;
  bool observing = false;
  DeviceCounts last;  // counted at the unplug
  bool haveLast = false;
  mutable std::mutex mu;
  std::vector<TransferEvent> events;

  // Asks Pnp for the device state on every call instead of caching the pointer, so a device that
  // has stopped yields null. A top object equal to the pdo means that no driver object sits above
  // it, and gives null too.
  CUSBAudioAdapter *Adapter() const {
    if (!plugged || !pdo || !NT_SUCCESS(start)) return nullptr;
    tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
    if (pnp.StateOf(pdo) != tvq7sim::DeviceState::Started) return nullptr;
    PDEVICE_OBJECT fdo = pnp.TopOf(pdo);
    if (!fdo || fdo == pdo) return nullptr;
    return static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter);
  }

  // The engine's transfer observer; context is the Impl registered by the constructor. It reads
  // the render FIFO level at the time of the call, before taking the lock.
  static VOID Completed(PVOID context, ULONG direction, NTSTATUS status, ULONG bytes, ULONG bytesPerFrame,
                        ULONG startFrame, ULONG) {
    Impl *impl = static_cast<Impl *>(context);
    TransferEvent e;
    e.timeUs = tvq7sim::Machine::Current()->Now() / 10;
    e.capture = direction == ENGINE_CAPTURE;
    e.bytes = bytes;
    // 1152 bytes at 8 bytes per frame give 144 frames; a frame size of 0 gives 0 instead of a
    // division by zero.
    e.frames = bytesPerFrame ? bytes / bytesPerFrame : 0;
    e.startFrame = startFrame;
    e.status = ULONG(status);
    e.fifoFrames = impl->render.address ? impl->device->FifoFrames(impl->render.address) : 0;
    std::lock_guard<std::mutex> lock(impl->mu);
    // Caps the trace at 4,000,000 events. Later ones are dropped until TakeTransferEvents empties
    // the list.
    if (impl->events.size() < 4'000'000) impl->events.push_back(e);
  }

  // Gathers three sources: the device's own statistics, the host controller's late bytes while
  // plugged, and the driver's counters while the adapter is started. What has no source keeps its
  // default, so the debt counts stay at -1 without an adapter.
  DeviceCounts Count() const {
    DeviceCounts c;
    if (device && render.address) {
      tvq7hw::RenderStats r = device->RenderStatistics(render.address);
      c.framesPlayed = r.framesPlayed;
      c.underruns = r.underruns;
      c.underrunFrames = r.underrunFrames;
      c.overruns = r.overruns;
      if (plugged) c.lateBytes = controller->EndpointStats(*device, render.address).lateBytes;
    }
    if (device && capture.address) {
      tvq7hw::CaptureStats s = device->CaptureStatistics(capture.address);
      c.framesRecorded = s.framesSent;
      c.captureFramesDropped = s.framesDropped;
    }
    if (CUSBAudioAdapter *adapter = Adapter()) {
      const ENGINE_STATISTICS &s = adapter->EngineStatistics();
      // Restarts and lost transfers are summed over the engine's two directions.
      for (int d = 0; d < 2; ++d) {
        c.restarts += s.Direction[d].Restarts;
        c.lostTransfers += s.Direction[d].LostTransfers;
      }
      CAsioTransfer *t = adapter->AsioTransfer();
      c.captureDebtEvents = int64_t(t->CaptureRing().DebtEvents());
      // The total includes the capture ring's share: 2 capture events and 3 render events give
      // captureDebtEvents 2 and debtEvents 5.
      c.debtEvents = c.captureDebtEvents + int64_t(t->RenderRing().DebtEvents());
    }
    return c;
  }
};

AsioRig::AsioRig(const Options &options) : impl_(std::make_unique<Impl>()) {
  // Each early return below leaves plugged false, so Adapter() gives null and Unplug does nothing.
  // Only the failures that set error are reported through Error(); a function that does not start
  // shows in StartStatus().
  Impl &r = *impl_;
  r.options = options;
  tvq7hw::DeviceProfile profile;
  if (!options.deviceFile.empty()) {
    tvq7hw::LoadResult loaded = tvq7hw::LoadDescriptorFile(options.deviceFile);
    if (!loaded) {
      r.error = loaded.error.ToString();
      return;
    }
    r.descriptors = loaded.descriptors;
    r.modelName = options.deviceFile;
  } else {
    const tvq7hw::DeviceModel *model = tvq7hw::FindModel(options.model.empty() ? "0A12" : options.model);
    if (!model) {
      r.error = "no model named '" + options.model + "'";
      return;
    }
    r.descriptors = model->descriptors;
    profile = model->profile;
    r.modelName = model->name;
  }
  int control = -1;
  FindEndpoints(r.descriptors.configuration, &r.render, &r.capture, &control);

  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  // The package is installed when the driver has not been loaded yet, and on every rig that brings
  // its own driverEntry. A name collision is accepted, so a second rig on the same machine can go
  // on with the package already there.
  if (!pnp.DriverLoadCount(u"tvq7audio") || options.driverEntry) {
    std::string error;
    NTSTATUS s = pnp.InstallInf(options.inf, options.moduleDir.empty() ? "/unused" : options.moduleDir, &error,
                                reinterpret_cast<PDRIVER_INITIALIZE>(options.driverEntry));
    if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_COLLISION) {
      r.error = "the driver package could not be installed: " + error;
      return;
    }
  }
  r.controller = std::make_unique<tvq7sim::HostController>();
  tvq7hw::AudioDevice::Options deviceOptions;
  // High speed needs both a bcdUSB of at least 0x0200 and no request for full speed.
  deviceOptions.speed =
      !options.fullSpeed && r.descriptors.BcdUsb() >= 0x0200 ? tvq7sim::UsbSpeed::High : tvq7sim::UsbSpeed::Full;
  deviceOptions.profile = profile;
  // Loopback needs what was played; the recording only a render-only check
  // (the only check a device without capture allows).
  deviceOptions.keepSamples = true;
  // The limit is 8,000,000 frames, about 166 seconds at 48000 Hz, when the recording is wanted or
  // the device has no capture endpoint. Otherwise it is 0.
  deviceOptions.recordLimitFrames = options.keepPlayed || !r.capture.address ? 8'000'000 : 0;
  r.device = std::make_unique<tvq7hw::AudioDevice>(r.descriptors, deviceOptions);
  r.device->SetClockErrorPpm(options.ppm);
  // Set before the plug, so the capture source is chosen before the driver can start streaming. It
  // needs r.device, which was created just above.
  SetCaptureSignal(options.capture);
  if (!NT_SUCCESS(r.controller->Plug(*r.device))) {
    r.error = "the USB stack refused the descriptors";
    return;
  }
  r.plugged = true;
  std::vector<tvq7sim::UsbFunctionInfo> functions = r.controller->Functions(*r.device);
  if (functions.empty()) {
    r.start = STATUS_NO_SUCH_DEVICE;
    return;
  }
  // Starts from the first function and prefers the one whose interface range holds the audio
  // control interface. With control 2, a function over interfaces 0 to 1 is passed over and one
  // over 2 to 4 is taken.
  const tvq7sim::UsbFunctionInfo *chosen = &functions.front();
  for (const auto &f : functions)
    if (control >= f.firstInterface && control < f.firstInterface + f.interfaceCount) chosen = &f;
  r.pdo = chosen->pdo;
  r.start = chosen->arrivalStatus;
  if (pnp.StateOf(r.pdo) != tvq7sim::DeviceState::Started && r.start == STATUS_NO_SUCH_DEVICE) {
    // No INF model names the device: the driver bound by hand.
    r.start = pnp.BindDriver(r.pdo, u"tvq7audio");
    // Binding only chooses the driver; the arrival is then run again to start the device, and its
    // status becomes the start status.
    if (NT_SUCCESS(r.start)) r.start = pnp.DeviceArrived(r.pdo);
  }
  // The observer gets a bare pointer to Impl. The observing flag makes Unplug take it back before
  // the device goes.
  if (options.traceTransfers)
    if (CUSBAudioAdapter *adapter = r.Adapter()) {
      adapter->SetTransferObserver(Impl::Completed, &r);
      r.observing = true;
    }
}

AsioRig::~AsioRig() { Unplug(); }

const std::string &AsioRig::Error() const { return impl_->error; }
bool AsioRig::Started() const { return impl_->Adapter() != nullptr; }
uint32_t AsioRig::StartStatus() const { return uint32_t(impl_->start); }
std::string AsioRig::ModelName() const { return impl_->modelName; }

std::u16string AsioRig::WaveInterfacePath() const {
  if (!impl_->pdo) return std::u16string();
  for (const tvq7sim::InterfaceEntry &e : tvq7sim::Pnp::Current().Interfaces(KSCATEGORY_AUDIO)) {
    // Only enabled interfaces of this rig's own device count, since the current machine may list
    // others in the same category.
    if (e.pdo != impl_->pdo || !e.enabled) continue;
    if (e.referenceString.compare(0, 4, u"wave") != 0) continue;
    const std::u16string &link = e.symbolicLink;  // "\??\..."
    if (link.size() < 4) continue;
    // The first four characters, the kernel prefix shown above, are swapped for the Win32 prefix
    // that CreateFileW accepts; the rest of the link is unchanged.
    return u"\\\\?\\" + link.substr(4);
  }
  return std::u16string();
}

uint32_t AsioRig::RenderBits() const {
  const Impl &r = *impl_;
  if (!r.device || r.render.interfaceNumber < 0) return 0;
  // The device's current alternate setting picks the format. Setting 0 is taken as not streaming
  // and gives 0 bits.
  int alternate = r.device->AlternateSetting(uint8_t(r.render.interfaceNumber));
  return alternate ? BitsOf(r.descriptors.configuration, r.render.interfaceNumber, alternate) : 0;
}

uint32_t AsioRig::CaptureBits() const {
  const Impl &r = *impl_;
  if (!r.device || r.capture.interfaceNumber < 0) return 0;
  int alternate = r.device->AlternateSetting(uint8_t(r.capture.interfaceNumber));
  return alternate ? BitsOf(r.descriptors.configuration, r.capture.interfaceNumber, alternate) : 0;
}

std::vector<uint8_t> AsioRig::Played(uint32_t bytesPerSample, bool isFloat, uint32_t bits, uint32_t *channels) const {
  std::vector<uint8_t> out;
  *channels = 0;
  const Impl &r = *impl_;
  // The limit of 4 bytes keeps the container within the 32-bit raw word, so every shift below
  // stays under 32.
  if (!r.device || !r.render.address || !bytesPerSample || bytesPerSample > 4) return out;
  tvq7hw::PlayedAudio played = r.device->PlayedFrames(r.render.address);
  *channels = played.channels;
  const uint32_t container = 8 * bytesPerSample;
  // Unknown or too large bit counts are treated as a full container, which makes the alignment
  // shift 0.
  if (!bits || bits > container) bits = container;
  out.resize(played.samples.size() * bytesPerSample);
  for (size_t i = 0; i < played.samples.size(); ++i) {
    uint32_t raw = uint32_t(played.samples[i]);
    // With 24 bits in 4 bytes the shift is 8: sample 0x123456 becomes 0x12345600 and is stored as
    // 00 56 34 12. Float words are stored without a shift.
    if (!isFloat) raw <<= container - bits;
    for (uint32_t b = 0; b < bytesPerSample; ++b) out[i * bytesPerSample + b] = uint8_t(raw >> (8 * b));
  }
  return out;
}

DeviceCounts AsioRig::Counts() const { return impl_->haveLast ? impl_->last : impl_->Count(); }

std::vector<TransferEvent> AsioRig::TakeTransferEvents() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<TransferEvent> v;
  // The swap hands over the whole trace and leaves an empty one in a single locked step, so each
  // event is returned once.
  v.swap(impl_->events);
  return v;
}

bool AsioRig::HasRenderEndpoint() const { return impl_->render.address != 0; }
bool AsioRig::HasCaptureEndpoint() const { return impl_->capture.address != 0; }

void AsioRig::SetCaptureSignal(CaptureSignal signal) {
  Impl &r = *impl_;
  // Without a device or a capture endpoint the call has no effect. The constructor relies on this
  // for render-only devices.
  if (!r.device || !r.capture.address) return;
  tvq7hw::CaptureSource source;
  source.kind = signal == CaptureSignal::Loopback         ? tvq7hw::CaptureSource::Loopback
                : signal == CaptureSignal::DeviceCounting ? tvq7hw::CaptureSource::Counting
                                                          : tvq7hw::CaptureSource::Silence;
  source.loopbackFrom = r.render.address;
  source.delayFrames = r.options.loopbackDelayFrames;
  r.device->SetCaptureSource(r.capture.address, source);
}

void *AsioRig::AdapterObject() const { return impl_->Adapter(); }

bool AsioRig::SetDeviceValue(const std::u16string &name, uint32_t value) {
  if (!impl_->pdo) return false;
  // The value goes into the registry of the current machine under this device's parameters key; a
  // failed write is returned as false.
  std::u16string key = tvq7sim::Pnp::Current().DeviceParametersKey(impl_->pdo);
  return NT_SUCCESS(tvq7sim::Registry::Current().SetDword(key, name, value));
}

void AsioRig::Unplug() {
  Impl &r = *impl_;
  if (!r.plugged) return;
  // Counted while plugged is still true, because Count reads the late bytes and the driver's
  // counters only then. The observer is removed before the flag is cleared for the same reason:
  // Adapter() would give null afterwards. A second call returns at the check above and keeps the
  // first snapshot.
  r.last = r.Count();
  r.haveLast = true;
  if (r.observing)
    if (CUSBAudioAdapter *adapter = r.Adapter()) adapter->SetTransferObserver(nullptr, nullptr);
  r.observing = false;
  r.plugged = false;
  r.controller->Unplug(*r.device);
}

void AsioRig::ShutdownDrivers() { tvq7sim::Pnp::Current().Shutdown(); }

std::u16string ChannelPathOf(const std::u16string &path) {
  // The cut falls before the backslash, so the suffix after "wave", such as the "_48000" of a
  // rate, goes as well.
  size_t at = path.rfind(u"\\wave");
  if (at == std::u16string::npos) return std::u16string();
  return path.substr(0, at) + u"\\asio";
}

}  // namespace tvq7tool
