/*
 * Puts the audio driver on a simulated device and keeps it there for the object's lifetime. The
 * constructor does the work in order: package, plug, choice of the audio function, and a bind by
 * hand if Plug and Play found no driver. It stops at the first step that fails and leaves the
 * outcome in members, so callers check those before they ask for the adapter.
 */
#include "driver_rig.h"

#include "adapter.h"
#include "tvq7hw/descriptors.h"
#include "tvq7sim/pnp.h"

namespace tvq7tool {

namespace {

// Number of the first alternate-0 audio control interface (class audio or
// vendor specific), or -1.
int AudioControlInterface(const std::vector<uint8_t> &configuration) {
  for (const auto &d : tvq7hw::SplitDescriptors(configuration)) {
    if (d.type == tvq7hw::desc::kInterface && d.length >= 9 && d.at(3) == 0 && (d.at(5) == 0x01 || d.at(5) == 0xFF) &&
        d.at(6) == 0x01)
      return d.at(2);
  }
  return -1;
}

}  // namespace

AudioDriverRig::AudioDriverRig(tvq7sim::HostController &controller, tvq7sim::UsbDevice &device,
                               const std::vector<uint8_t> &configuration)
    : controller_(controller), device_(device) {
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  if (!pnp.DriverLoadCount(u"tvq7audio")) {
    std::string error;
    NTSTATUS s = pnp.InstallInf(TVQ7AUDIO_INF, TVQ7AUDIO_MODULE_DIR, &error);
    // A name collision counts as success: the package is already there.
    if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_COLLISION) {
      error_ = "the driver package could not be installed: " + error;
      return;
    }
  }
  NTSTATUS status = controller_.Plug(device_);
  if (!NT_SUCCESS(status)) {
    error_ = "the USB stack refused the descriptors";
    return;
  }
  plugged_ = true;
  std::vector<tvq7sim::UsbFunctionInfo> functions = controller_.Functions(device_);
  if (functions.empty()) {
    start_ = STATUS_NO_SUCH_DEVICE;
    return;
  }
  // The function whose interface range holds the control interface is taken: first interface 2
  // with a count of 3 covers 2 to 4. With control at -1 nothing matches and the first function
  // stays.
  const tvq7sim::UsbFunctionInfo *chosen = &functions.front();
  int control = AudioControlInterface(configuration);
  for (const auto &f : functions)
    if (control >= f.firstInterface && control < f.firstInterface + f.interfaceCount) chosen = &f;
  pdo_ = chosen->pdo;
  start_ = chosen->arrivalStatus;
  if (pnp.StateOf(pdo_) != tvq7sim::DeviceState::Started && start_ == STATUS_NO_SUCH_DEVICE) {
    // No INF model names the device: bind the driver to its audio function.
    boundByHand_ = true;
    start_ = pnp.BindDriver(pdo_, u"tvq7audio");
    if (NT_SUCCESS(start_)) start_ = pnp.DeviceArrived(pdo_);
  }
}

AudioDriverRig::~AudioDriverRig() { Unplug(); }

CUSBAudioAdapter *AudioDriverRig::Adapter() const {
  if (!pdo_ || !NT_SUCCESS(start_)) return nullptr;
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  if (pnp.StateOf(pdo_) != tvq7sim::DeviceState::Started) return nullptr;
  PDEVICE_OBJECT fdo = pnp.TopOf(pdo_);
  // With no device object above the PDO there is no driver extension to read an adapter from.
  if (!fdo || fdo == pdo_) return nullptr;
  return static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter);
}

void AudioDriverRig::Unplug() {
  if (!plugged_) return;
  // Cleared first, so the destructor does nothing after an explicit Unplug().
  plugged_ = false;
  controller_.Unplug(device_);
}

}  // namespace tvq7tool
