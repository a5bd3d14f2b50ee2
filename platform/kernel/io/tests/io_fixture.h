// Fixture for the I/O stand-in tests: a virtual-time machine whose verifier
// findings are collected, and small device stacks whose layers run lambdas.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tvq7sim/io.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"

// Each test gets a fresh machine, and whatever the verifier reports is collected by check name. A
// finding that the test does not remove with TakeViolation fails it in TearDown, so a test with no
// such call also asserts that nothing was reported. The mutex is there because findings can come
// from other threads than the test's own.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<tvq7sim::Machine>();
    machine_->SetViolationHandler([this](const tvq7sim::Violation &v) {
      std::lock_guard<std::mutex> lock(mu_);
      violations_.push_back(v.check);
    });
  }
  void TearDown() override {
    // Shutdown comes before the check so that findings raised while devices are torn down count
    // too, and before the reset because it still needs the machine. The seed is copied out for the
    // same reason.
    tvq7sim::Pnp::Current().Shutdown();
    EXPECT_EQ(Unexpected(), std::vector<std::string>{});
    uint64_t seed = machine_->Seed();
    machine_.reset();
    if (HasFailure())
      std::fprintf(stderr, "[  SEED    ] machine seed %llu; replay with TVQ7_SEED=%llu\n",
                   (unsigned long long)seed, (unsigned long long)seed);
  }

  // Takes the named finding off the list; true if it was there.
  bool TakeViolation(const std::string &check) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only one entry is removed, so a check reported twice still leaves one for TearDown to
    // complain about.
    for (auto it = violations_.begin(); it != violations_.end(); ++it) {
      if (*it == check) {
        violations_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> Unexpected() {
    std::lock_guard<std::mutex> lock(mu_);
    return violations_;
  }
  tvq7sim::Machine &M() { return *machine_; }

  std::unique_ptr<tvq7sim::Machine> machine_;
  std::mutex mu_;
  std::vector<std::string> violations_;
};

// A device stack built from lambdas, bottom first.
class LambdaStack {
 public:
  using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT self, PDEVICE_OBJECT lower, PIRP irp)>;

  LambdaStack() {
    for (auto &f : driver_.MajorFunction) f = Thunk;
  }
  ~LambdaStack() {
    // Goes from the top down, detaching each device from the one below before deleting it. Layer
    // was built with placement new, so its destructor is called by hand, while the extension
    // memory still exists.
    for (size_t i = devices_.size(); i-- > 0;) {
      PDEVICE_OBJECT d = devices_[i];
      if (i > 0) IoDetachDevice(devices_[i - 1]);
      static_cast<Layer *>(d->DeviceExtension)->~Layer();
      IoDeleteDevice(d);
    }
  }

  PDEVICE_OBJECT Push(Dispatch dispatch, ULONG flags = 0, const char16_t *name = nullptr) {
    PDEVICE_OBJECT d = nullptr;
    UNICODE_STRING u;
    if (name) RtlInitUnicodeString(&u, name);
    EXPECT_EQ(IoCreateDevice(&driver_, sizeof(Layer), name ? &u : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d),
              STATUS_SUCCESS);
    // The extension is raw memory from IoCreateDevice, and Layer holds a std::function that must
    // be constructed before it is assigned.
    auto *layer = new (d->DeviceExtension) Layer;
    layer->dispatch = std::move(dispatch);
    // The first device pushed is the bottom one and keeps a null lower, so its lambda must
    // complete or hold the IRP, not forward it.
    if (!devices_.empty()) layer->lower = IoAttachDeviceToDeviceStack(d, devices_.back());
    d->Flags |= flags;
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(d);
    return d;
  }
  PDEVICE_OBJECT Top() const { return devices_.back(); }
  PDEVICE_OBJECT At(size_t i) const { return devices_[i]; }

 private:
  struct Layer {
    Dispatch dispatch;
    PDEVICE_OBJECT lower = nullptr;
  };
  static NTSTATUS Thunk(PDEVICE_OBJECT d, PIRP irp) {
    auto *layer = static_cast<Layer *>(d->DeviceExtension);
    return layer->dispatch(d, layer->lower, irp);
  }
  DRIVER_OBJECT driver_ = {};
  std::vector<PDEVICE_OBJECT> devices_;
};

// The IRP may be freed inside IoCompleteRequest, so callers must not touch it afterwards. The
// status is returned to let a dispatch lambda end with this call and return what it completed
// with.
inline NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline std::u16string U(const char *s) { return tvq7sim::ToU16(s); }
