/*
 * Runs the I/O test driver on a simulated machine inside the test process. The constructor hooks
 * up violation reporting before it installs the driver, so findings made during installation are
 * recorded too. Plug then creates a device whose hardware id matches the installed package and
 * remembers it until UnplugAll. Findings arrive through a callback and are read back under one
 * mutex, and the destructor shuts Pnp down before the machine member is destroyed.
 */
#include "win32_rig.h"

#include <wdm.h>

#include <mutex>

#include "tvq7sim/io.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

struct Win32Rig::Impl {
  tvq7sim::Machine machine;
  std::mutex mu;
  std::vector<std::string> violations;
  std::string details;
  std::vector<PDEVICE_OBJECT> pdos;
  int next = 0;
};

Win32Rig::Win32Rig() : impl_(std::make_unique<Impl>()) {
  Impl *impl = impl_.get();
  impl->machine.SetViolationHandler([impl](const tvq7sim::Violation &v) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->violations.push_back(v.check);
    impl->details += v.Describe() + "\n";
  });
  tvq7sim::DriverPackage pkg;
  pkg.service = u"iodrv";
  pkg.hardwareIds = {u"TEST\\IODRV_BUFFERED", u"TEST\\IODRV_DIRECT", u"TEST\\IODRV_NEITHER"};
  pkg.entry = DriverEntry;
  tvq7sim::Pnp::Current().InstallDriver(pkg);
}

Win32Rig::~Win32Rig() { tvq7sim::Pnp::Current().Shutdown(); }

std::u16string Win32Rig::Plug(const std::string &method) {
  tvq7sim::DeviceDescription d;
  d.hardwareIds = {tvq7sim::ToU16(("TEST\\IODRV_" + method).c_str())};
  // The counter keeps instance ids distinct: the first two devices get 1&0&0 and 1&0&1.
  d.instanceId = tvq7sim::ToU16(("1&0&" + std::to_string(impl_->next++)).c_str());
  PDEVICE_OBJECT pdo = tvq7sim::Pnp::Current().CreatePdo(d, nullptr);
  if (!NT_SUCCESS(tvq7sim::Pnp::Current().DeviceArrived(pdo))) return std::u16string();
  impl_->pdos.push_back(pdo);
  for (const tvq7sim::InterfaceEntry &e : tvq7sim::Pnp::Current().AllInterfaces()) {
    if (e.pdo != pdo || !e.enabled) continue;
    std::u16string link = e.symbolicLink;  // "\??\..."
    // Swaps the four-character kernel prefix for the Win32 one and keeps the rest of the link.
    return u"\\\\?\\" + link.substr(4);
  }
  return std::u16string();
}

void Win32Rig::UnplugAll() {
  for (PDEVICE_OBJECT pdo : impl_->pdos) tvq7sim::Pnp::Current().Unplug(pdo);
  impl_->pdos.clear();
}

std::vector<std::string> Win32Rig::Violations() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}

bool Win32Rig::TakeViolation(const std::string &check) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto it = impl_->violations.begin(); it != impl_->violations.end(); ++it)
    if (*it == check) {
      // One matching entry goes per call, so a check that fired twice must be taken twice; the
      // text in details stays.
      impl_->violations.erase(it);
      return true;
    }
  return false;
}

size_t Win32Rig::DriverPoolBlocks() { return impl_->machine.PoolCountByTag()['vdoI']; }

int64_t Win32Rig::NowMs() { return impl_->machine.Now() / tvq7sim::kMillisecond; }

std::string Win32Rig::ViolationDetails() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->details;
}
