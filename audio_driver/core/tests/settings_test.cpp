// The driver's settings in the device's hardware key, with the driver linked
// into the test so that the values it derived can be read back: every value
// with its default and what a bad stored value gets. Also the adapter's and
// the miniport's unknowns and the operations that need no running stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapter.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/registry.h"
#include "wave_miniport.h"

// Checks the driver's settings by running its start path in a simulated machine and then reading
// the global `g_TransferSettings`, the adapter object and the registry key. Each table case goes
// through the same steps: plug a model behind a chosen host controller, write values into the key,
// start, compare. The key is found through the device object that `Plug` yields, so plugging comes
// first, and values must be stored before the start that reads them. The remaining tests share the
// fixture but call driver functions directly or create the adapter and miniport without starting a
// device.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

using tvq7sim::DeviceState;
using tvq7sim::Pnp;

// A stored value: a DWORD, or raw bytes of a type.
struct Stored {
  const char16_t *name;
  ULONG type;
  std::vector<uint8_t> data;
};

// Copies the four bytes in memory order, so on the little-endian target `Dword(8)` gives 8, 0, 0,
// 0.
std::vector<uint8_t> Dword(ULONG v) {
  return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
}

// The defaults describe a start with nothing stored on a model without DSD, so a case sets only
// the fields that differ.
struct SettingsCase {
  const char *name;
  const char *model;
  std::vector<Stored> stored;
  ULONG pciVendor = 0x8086;
  USB_CONTROLLER_FLAVOR flavor = USB_HcGeneric;
  // Expected.
  bool starts = true;
  ULONG renderMs = 8, inFlight = 8, contexts = 8, packets = 1;
  bool dsd = false;
  LONG dump = 0;
  // Expected content of "SampleRate" after the start. With nothing stored it is still 48000,
  // because the start writes the default back.
  ULONG storedRate = 48000;
};

// googletest prints a failing parameter with this operator; without it the struct would appear as
// raw bytes.
std::ostream &operator<<(std::ostream &os, const SettingsCase &c) { return os << c.name; }

class DriverSettingsTest : public tvq7sim::MachineTest, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  // Returns void because the ASSERT macros return from the function they stand in. `modelName`
  // must be one that `FindModel` knows, as the result is dereferenced.
  void Plug(const char *modelName, ULONG pciVendor, USB_CONTROLLER_FLAVOR flavor) {
    const tvq7hw::DeviceModel *model = tvq7hw::FindModel(modelName);
    tvq7sim::HostControllerOptions options;
    options.pciVendorId = pciVendor;
    options.flavor = flavor;
    controller_ = std::make_unique<tvq7sim::HostController>(options);
    device_ = std::make_unique<tvq7hw::AudioDevice>(*model);
    ASSERT_EQ(controller_->Plug(*device_), STATUS_SUCCESS);
    pdo_ = controller_->FunctionPdo(*device_, tvq7sim::ToU16(model->hardwareId.c_str()));
    ASSERT_NE(pdo_, nullptr);
  }
  NTSTATUS Start() {
    // The INF is installed once per test, so another call would only announce the device again.
    // Passing `DriverEntry` makes the install use the driver linked into this binary.
    if (!installed_) {
      std::string error;
      EXPECT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
      installed_ = true;
    }
    return pnp().DeviceArrived(pdo_);
  }
  // The order matters: unplug while the controller and device still exist, shut PnP down, and only
  // then count. A port class object still alive at that point means a leaked reference. The null
  // checks serve tests that never call `Plug`.
  ~DriverSettingsTest() override {
    if (controller_ && device_ && controller_->IsPlugged(*device_)) controller_->Unplug(*device_);
    pnp().Shutdown();
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  }
  Pnp &pnp() { return Pnp::Current(); }
  tvq7sim::Registry &registry() { return tvq7sim::Registry::Current(); }
  CUSBAudioAdapter *Adapter() {
    PDEVICE_OBJECT fdo = pnp().TopOf(pdo_);
    // When the top of the stack is the PDO itself, no driver device object sits above it and there
    // is no extension to read, so the result is null.
    return fdo && fdo != pdo_ ? static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter) : nullptr;
  }

  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool installed_ = false;
};

TEST_P(DriverSettingsTest, TheDeviceStartsWithTheSettingsItsKeyHolds) {
  const SettingsCase &c = GetParam();
  Plug(c.model, c.pciVendor, c.flavor);
  std::u16string key = pnp().DeviceParametersKey(pdo_);
  // `SetBinary` takes the type separately from the bytes, which lets a case store a value whose
  // length or type does not fit what the driver expects.
  for (const Stored &s : c.stored) registry().SetBinary(key, s.name, s.data, s.type);
  // The settings are a process-wide global that outlives a test. Zeroing them ensures that the
  // non-zero values checked below come from this start and not from an earlier case.
  g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
  NTSTATUS status = Start();
  // A case that must not start ends here, since the checks below need a started device with an
  // adapter.
  if (!c.starts) {
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(pnp().StateOf(pdo_), DeviceState::Started);
    return;
  }
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(g_TransferSettings.RenderMsPerTransfer, c.renderMs);
  EXPECT_EQ(g_TransferSettings.RenderTransfersInFlight, c.inFlight);
  EXPECT_EQ(g_TransferSettings.RenderContexts, c.contexts);
  EXPECT_EQ(g_TransferSettings.CaptureTransfersInFlight, 8u);
  EXPECT_EQ(g_TransferSettings.PacketsPerCaptureTransfer, c.packets);
  EXPECT_EQ(g_TransferSettings.DumpCapture, c.dump);
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_EQ(Adapter()->IsDsdSupported() != FALSE, c.dsd);
  EXPECT_EQ(registry().GetDword(key, u"SampleRate"), c.storedRate);
  // Only "SampleRate" is ever written at start.
  for (const char16_t *unwritten : {u"ForceOldFashionedTransfer", u"IN URB Size", u"DSDNativeModeSupported",
                                    u"gDumpCapture", u"USB Margin"}) {
    bool stored = false;
    // Wrapping the name in a `u16string` compares the text; two bare pointers would compare
    // addresses. A value must exist afterwards exactly when the case stored it, so the start may
    // neither create nor delete one.
    for (const Stored &s : c.stored) stored = stored || std::u16string(s.name) == unwritten;
    EXPECT_EQ(registry().GetValue(key, unwritten).has_value(), stored) << tvq7sim::ToUtf8(unwritten);
  }
}

// 34 characters plus the terminator at two bytes each make 70 bytes, far more than the four of a
// DWORD.
std::vector<uint8_t> LongString() {
  std::u16string s = u"forty-eight thousand hertz, please";
  const uint8_t *b = reinterpret_cast<const uint8_t *>(s.c_str());
  return std::vector<uint8_t>(b, b + (s.size() + 1) * 2);
}

SettingsCase Case(const char *name, const char *model, std::vector<Stored> stored) {
  SettingsCase c;
  c.name = name;
  c.model = model;
  c.stored = std::move(stored);
  return c;
}

std::vector<SettingsCase> Cases() {
  std::vector<SettingsCase> cases;
  {
    auto c = Case("no values on 0A12", "0A12", {});
    c.dsd = true;  // the device takes streaming mode 0
    cases.push_back(c);
  }
  cases.push_back(Case("no values on 0A14", "0A14", {}));  // no mode request: no DSD
  {
    // Turning this on replaces 8 ms, 8 in flight and 8 contexts with 2, 3 and 7.
    auto c = Case("old-fashioned on", "0A14", {{u"ForceOldFashionedTransfer", REG_DWORD, Dword(1)}});
    c.renderMs = 2, c.inFlight = 3, c.contexts = 7;
    cases.push_back(c);
  }
  {
    // Only the top bit is set, so a check of the low byte, or for a value above zero as a signed
    // number, would wrongly see it as off.
    auto c = Case("any non-zero is on", "0A14", {{u"ForceOldFashionedTransfer", REG_DWORD, Dword(0x80000000)}});
    c.renderMs = 2, c.inFlight = 3, c.contexts = 7;
    cases.push_back(c);
  }
  {
    // The length decides, not the registry type: four bytes of REG_BINARY count as the DWORD 1.
    auto c = Case("on from a four-byte binary", "0A14", {{u"ForceOldFashionedTransfer", REG_BINARY, {1, 0, 0, 0}}});
    c.renderMs = 2, c.inFlight = 3, c.contexts = 7;
    cases.push_back(c);
  }
  // With no stored value the controller picks the default: OHCI from either of these two vendors
  // behaves as if the setting were on.
  for (ULONG vendor : {0x1002u, 0x1022u}) {
    auto c = Case(vendor == 0x1002 ? "absent on 1002 OHCI" : "absent on 1022 OHCI", "0A14", {});
    c.pciVendor = vendor, c.flavor = OHCI_Generic;
    c.renderMs = 2, c.inFlight = 3, c.contexts = 7;
    cases.push_back(c);
  }
  {
    // Same controller as a case above that turns the mode on, but the stored 0 is an explicit
    // choice and keeps 8, 8 and 8.
    auto c = Case("stored off wins over the controller", "0A14", {{u"ForceOldFashionedTransfer", REG_DWORD, Dword(0)}});
    c.pciVendor = 0x1022, c.flavor = OHCI_Generic;
    cases.push_back(c);
  }
  {
    // With the next case this shows that both conditions are needed: OHCI from another vendor, or
    // a listed vendor without OHCI, leaves the mode off.
    auto c = Case("absent on another OHCI", "0A14", {});
    c.pciVendor = 0x8086, c.flavor = OHCI_Generic;
    cases.push_back(c);
  }
  {
    auto c = Case("absent on 1022 generic", "0A14", {});
    c.pciVendor = 0x1022, c.flavor = USB_HcGeneric;
    cases.push_back(c);
  }
  // `packets` keeps its default of 1, so a stored 0 is raised to 1 and not used as it is.
  cases.push_back(Case("IN URB Size 0 is 1", "0A14", {{u"IN URB Size", REG_DWORD, Dword(0)}}));
  {
    auto c = Case("IN URB Size 8", "0A14", {{u"IN URB Size", REG_DWORD, Dword(8)}});
    c.packets = 8;
    cases.push_back(c);
  }
  {
    // The two bytes would read as 8 if they were padded to a DWORD. The expected 1 shows that a
    // short value is dropped whole.
    auto c = Case("IN URB Size too short keeps 1", "0A14", {{u"IN URB Size", REG_BINARY, {8, 0}}});
    cases.push_back(c);
  }
  {
    // The stored value overrides what the model would give: on for 0A14, which has no DSD by
    // default, and off for 0A12 below, which has it.
    auto c = Case("DSD stored on", "0A14", {{u"DSDNativeModeSupported", REG_DWORD, Dword(1)}});
    c.dsd = true;
    cases.push_back(c);
  }
  cases.push_back(Case("DSD stored off", "0A12", {{u"DSDNativeModeSupported", REG_DWORD, Dword(0)}}));
  {
    // `ULONG(-2)` is stored as 0xFFFFFFFE and must come back as the signed -2, not reduced to 0 or
    // 1.
    auto c = Case("gDumpCapture negative", "0A14", {{u"gDumpCapture", REG_DWORD, Dword(ULONG(-2))}});
    c.dump = -2;
    cases.push_back(c);
  }
  {
    auto c = Case("a stored rate in the table", "0A14", {{u"SampleRate", REG_DWORD, Dword(192000)}});
    c.storedRate = 192000;
    cases.push_back(c);
  }
  {
    // An unsupported rate fails the start; there is no fall back to 48000, unlike the short "IN
    // URB Size" above, which keeps its default.
    auto c = Case("a rate outside the table", "0A14", {{u"SampleRate", REG_DWORD, Dword(22050)}});
    c.starts = false;
    cases.push_back(c);
  }
  {
    // A stored 0 is a bad rate, not the same as an absent value, which would give 48000.
    auto c = Case("a rate of 0", "0A14", {{u"SampleRate", REG_DWORD, Dword(0)}});
    c.starts = false;
    cases.push_back(c);
  }
  {
    auto c = Case("a rate as a long string", "0A14", {{u"SampleRate", REG_SZ, LongString()}});
    c.starts = false;
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Values, DriverSettingsTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SettingsCase> &info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so "IN URB
                           // Size 8" becomes `IN_URB_Size_8`. Case names must stay distinct after
                           // this. The cast is needed because `isalnum` is undefined for negative
                           // values.
                           for (const char *p = info.param.name; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

// A suite of its own, because googletest does not allow TEST_F and TEST_P in one suite. No
// parameter exists here, so these tests must not call `GetParam`.
class DriverObjectsTest : public DriverSettingsTest {};

TEST_F(DriverObjectsTest, TheUsbMarginKeepsTheLastValueReadUntilUnload) {
  Plug("0A14", 0x8086, USB_HcGeneric);
  std::u16string key = pnp().DeviceParametersKey(pdo_);
  // Clears what an earlier start or test may have left in the global, so that the 0 checked after
  // the failed read is known to be this one.
  g_TransferSettings.UsbMargin = 0;
  EXPECT_EQ(ReadUsbMarginSetting(pdo_), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(g_TransferSettings.UsbMargin, 0u);
  registry().SetDword(key, u"USB Margin", 40);
  EXPECT_EQ(ReadUsbMarginSetting(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(g_TransferSettings.UsbMargin, 40u);
  tvq7sim::Registry::Key k;
  ASSERT_EQ(registry().OpenKey(key, &k), STATUS_SUCCESS);
  ASSERT_EQ(registry().DeleteValue(k, u"USB Margin"), STATUS_SUCCESS);
  EXPECT_EQ(ReadUsbMarginSetting(pdo_), STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed read leaves the setting alone: 40 survives the deletion of its value and does not
  // return to 0.
  EXPECT_EQ(g_TransferSettings.UsbMargin, 40u);
}

TEST_F(DriverObjectsTest, WaveNamesCoverTheSevenRates) {
  const ULONG rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
  for (ULONG r : rates) {
    PCWSTR name = WaveSubdeviceName(r);
    ASSERT_NE(name, nullptr) << r;
    // The cast gives the driver's wide string the character type of the expected one, so that
    // contents are compared: 44100 must give "wave_44100".
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name)), u"wave_" + tvq7sim::ToU16(std::to_string(r).c_str()));
  }
  for (ULONG r : {0u, 22050u, 352800u, 384000u, 2822400u}) EXPECT_EQ(WaveSubdeviceName(r), nullptr) << r;
}

// An outer unknown that counts what the aggregated object forwards to it.
class COuter : public IUnknown {
 public:
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *object) override {
    queries++;
    *object = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
  virtual ~COuter() = default;
  // `refs` starts at 1 for the test's own reference. The object lives on the stack, so `Release`
  // only counts and never deletes.
  int queries = 0, refs = 1;
};

struct IidCase {
  const char *name;
  const GUID *iid;
  bool answered;
};

TEST_F(DriverObjectsTest, TheAdaptersUnknownAnswersItsInterfacesOnly) {
  PUNKNOWN unknown = nullptr;
  ASSERT_EQ(CreateUSBAudioAdapter(&unknown, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
  const IidCase cases[] = {{"IUnknown", &IID_IUnknown, true},
                           {"adapter", &IID_IUSBAudioAdapter, true},
                           {"power", &IID_IAdapterPowerManagement, true},
                           {"miniport", &IID_IMiniport, false},
                           {"power notify", &IID_IPowerNotify, false},
                           {"pin count", &IID_IPinCount, false}};
  for (const IidCase &c : cases) {
    // A non-null start value proves that a refused query itself clears the pointer.
    PVOID object = reinterpret_cast<PVOID>(1);
    NTSTATUS status = unknown->QueryInterface(*c.iid, &object);
    EXPECT_EQ(status, c.answered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(object != nullptr, c.answered) << c.name;
    // A successful query adds a reference. Without this release the final `Release` of the unknown
    // could not return 0.
    if (object) static_cast<PUNKNOWN>(object)->Release();
  }
  // The unknown is first taken as the `IUSBAudioAdapter` base, so that the static_cast can apply
  // the right offset to reach the whole object.
  auto *adapter = static_cast<CUSBAudioAdapter *>(reinterpret_cast<IUSBAudioAdapter *>(unknown));
  DEVICE_CAPABILITIES caps = {};
  EXPECT_EQ(adapter->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
  EXPECT_TRUE(caps.SurpriseRemovalOK);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  EXPECT_EQ(adapter->QueryPowerChangeState(d3), STATUS_SUCCESS);
  EXPECT_EQ(adapter->GetSampleRate(nullptr), STATUS_INVALID_PARAMETER);
  // Starts at 5 so that the 0 below shows the count being written even though the call fails.
  ULONG count = 5;
  EXPECT_EQ(adapter->GetSignalProcessingModes(0, nullptr, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(adapter->GetSignalProcessingModes(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(adapter->SelectStreamingMode(0), STATUS_SUCCESS);  // no DSD: mode 0 needs no request
  EXPECT_EQ(adapter->SelectStreamingMode(1), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(adapter->ChangeSampleRate(48000, nullptr), STATUS_INVALID_PARAMETER);  // no model, no rates
  EXPECT_EQ(unknown->Release(), 0u);

  // Aggregated: the interfaces' unknown methods go to the outer object.
  COuter outer;
  ASSERT_EQ(CreateUSBAudioAdapter(&unknown, &outer, NonPagedPoolNx), STATUS_SUCCESS);
  auto *inner = static_cast<CUSBAudioAdapter *>(reinterpret_cast<IUSBAudioAdapter *>(unknown));
  PVOID object = nullptr;
  // Goes to `COuter`, which counts the query and refuses it. The AddRef and Release that follow
  // take `refs` from 1 to 2 and back to 1.
  inner->QueryInterface(IID_IUSBAudioAdapter, &object);
  inner->AddRef();
  inner->Release();
  EXPECT_EQ(outer.queries, 1);
  EXPECT_EQ(outer.refs, 1);
  EXPECT_EQ(inner->NonDelegatingQueryInterface(IID_IAdapterPowerManagement, &object), STATUS_SUCCESS);
  EXPECT_EQ(outer.refs, 2);  // the reference went to the outer object
  // Gives back the reference that the non-delegating query took on the outer object, by hand, as
  // nothing calls `Release` through `object`.
  outer.refs--;
  // The object's own count is separate from the outer one and still holds just the creation
  // reference, so one release brings it to 0.
  EXPECT_EQ(inner->NonDelegatingRelease(), 0u);
}

TEST_F(DriverObjectsTest, TheMiniportsUnknownAnswersItsInterfacesOnly) {
  PUNKNOWN unknown = nullptr;
  ASSERT_EQ(CreateUSBAudioWaveMiniport(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
  const IidCase cases[] = {{"IUnknown", &IID_IUnknown, true},
                           {"own", &IID_IUSBAudioMiniport, true},
                           {"miniport", &IID_IMiniport, true},
                           {"wave cyclic", &IID_IMiniportWaveCyclic, true},
                           {"power notify", &IID_IPowerNotify, true},
                           {"pin count", &IID_IPinCount, false},
                           {"adapter", &IID_IUSBAudioAdapter, false},
                           {"port", &IID_IPortWaveCyclic, false}};
  for (const IidCase &c : cases) {
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(unknown->QueryInterface(*c.iid, &object), c.answered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER)
        << c.name;
    EXPECT_EQ(object != nullptr, c.answered) << c.name;
    if (object) static_cast<PUNKNOWN>(object)->Release();
  }
  auto *miniport = static_cast<CUSBAudioWaveMiniport *>(reinterpret_cast<IUSBAudioMiniport *>(unknown));
  // Non-null for the same reason as in the query loop: the failing call has to reset it.
  PPCFILTER_DESCRIPTOR description = reinterpret_cast<PPCFILTER_DESCRIPTOR>(1);
  EXPECT_EQ(miniport->GetDescription(&description), STATUS_UNSUCCESSFUL);  // no adapter yet
  EXPECT_EQ(description, nullptr);
  // Without a stream nothing that names a direction does anything.
  EXPECT_FALSE(miniport->EnterStream(FALSE));
  miniport->NotifyPort(TRUE);
  EXPECT_EQ(miniport->UnregisterFilter(nullptr), STATUS_UNSUCCESSFUL);  // no port
  // Power states outside D0..D3 change nothing.
  struct PowerStep {
    DEVICE_POWER_STATE to, expect;
  };
  // The order carries the test. D3 comes first, so the two invalid states must leave D3 in place,
  // and D0 and D2 afterwards show that valid changes still take effect.
  const PowerStep steps[] = {{PowerDeviceD3, PowerDeviceD3},
                             {PowerDeviceMaximum, PowerDeviceD3},
                             {PowerDeviceUnspecified, PowerDeviceD3},
                             {PowerDeviceD0, PowerDeviceD0},
                             {PowerDeviceD2, PowerDeviceD2}};
  for (const PowerStep &s : steps) {
    POWER_STATE p;
    p.DeviceState = s.to;
    miniport->PowerChangeNotify(p);
    EXPECT_EQ(miniport->PowerState(), s.expect) << int(s.to);
  }
  EXPECT_EQ(unknown->Release(), 0u);
}

}  // namespace
