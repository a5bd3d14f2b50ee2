// The port-class framework towards an adapter driver: registration, the
// start routine, subdevices and their interfaces, creates, power, removal
// and the reference counts of what it hands out. A small adapter driver of
// the test's own drives it through the PnP stand-in.
#include <portcls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/io.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"

namespace {

using tvq7sim::Pnp;

// What the test driver saw, in order.
std::vector<std::string> g_log;
// Set by StartDevice, so it stays null until a test has brought the device up with DeviceArrived.
PDEVICE_OBJECT g_fdo = nullptr;
NTSTATUS g_startStatus = STATUS_SUCCESS;  // what the start routine returns after its work
// Set before DeviceArrived, this makes StartDevice keep its creation reference on the port and
// pass it over in g_leakedPort; the test then owns that reference and must release it.
bool g_leakPort = false;
// Makes StartDevice create a service group that nobody releases; the test gets its reference
// through g_leakedGroup.
bool g_leakGroup = false;
PSERVICEGROUP g_leakedGroup = nullptr;
PPORT g_leakedPort = nullptr;
// The unload routine the framework installed, saved by Entry so that Unload can chain to it.
PDRIVER_UNLOAD g_pcUnload = nullptr;
class CTestMiniport;
// Holds no reference. The destructor clears it, so it is null once the miniport StartDevice made
// is gone.
CTestMiniport *g_miniport = nullptr;

// The framework's area must come first: Reserve covers its 512 bytes, so Marker lies at offset 512
// and the whole structure takes 516 bytes.
struct TEST_EXTENSION {
  UCHAR Reserve[PORT_CLASS_DEVICE_EXTENSION_SIZE];
  ULONG Marker;
};

// Both objects are static because the caller keeps using the pointer after GetDescription has
// returned. The filter gets one interface in each of the two categories; the remaining fields stay
// zero.
const PCFILTER_DESCRIPTOR *Description() {
  static const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
  static PCFILTER_DESCRIPTOR d = {};
  d.CategoryCount = 2;
  d.Categories = categories;
  return &d;
}

// Starts with a count of 1 that belongs to whoever called new. It reaches IUnknown through both
// bases, so a conversion to IUnknown has to name the base it goes through.
class CTestMiniport : public IMiniportWaveCyclic, public IPowerNotify {
 public:
  // Being noexcept, a null from the pool makes the new expression yield null instead of running
  // the constructor on it.
  static void *operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tseT'); }
  static void operator delete(void *p) noexcept { ExFreePool(p); }
  // Reached from Release when the count hits zero. It gives back the port reference taken in Init;
  // port_ is still null if Init was not called.
  virtual ~CTestMiniport() {
    g_log.push_back("miniport destroyed");
    // RegistrationChecksItsArguments makes a second miniport that is not stored here; without the
    // comparison its end would clear the pointer to the first.
    if (g_miniport == this) g_miniport = nullptr;
    if (port_) port_->Release();
  }
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    // IUnknown, IMiniport and IMiniportWaveCyclic get the same pointer, which keeps the object's
    // identity stable. IPowerNotify is the second base and sits at another address, so it needs
    // its own cast.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
      *object = static_cast<IMiniportWaveCyclic *>(this);
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
      *object = static_cast<IPowerNotify *>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    // The caller owns this reference; the failing branch has returned before it is taken.
    AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because refs_ no longer exists after delete this.
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *description) override {
    g_log.push_back("GetDescription");
    *description = const_cast<PPCFILTER_DESCRIPTOR>(Description());
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // The miniport holds the port from here on, while the port holds the miniport, as StartDevice
  // drops its own reference. The two keep each other alive until the port lets go, for instance
  // when its subdevice is unregistered.
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC port) override {
    g_log.push_back(adapter ? "Init with adapter" : "Init");
    port_ = port;
    port_->AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM *, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                                    PDMACHANNEL *, PSERVICEGROUP *) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
    // PowerDeviceUnspecified is 0 and PowerDeviceD0 is 1, so the enumerator is one above the
    // state's number: PowerDeviceD3 is 4 and logs as "D3".
    g_log.push_back("miniport power D" + std::to_string(int(state.DeviceState) - 1));
  }
  PPORTWAVECYCLIC port_ = nullptr;

 private:
  volatile LONG refs_ = 1;
};

// StartDevice drops its reference before returning, so afterwards the power registration is what
// keeps this object alive; its destruction is logged when the device is removed.
class CTestAdapter : public IAdapterPowerManagement {
 public:
  static void *operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tseT'); }
  static void operator delete(void *p) noexcept { ExFreePool(p); }
  virtual ~CTestAdapter() { g_log.push_back("adapter destroyed"); }
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
      *object = this;
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override {
    g_log.push_back("adapter power D" + std::to_string(int(state.DeviceState) - 1));
  }
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override {
    caps->SurpriseRemovalOK = TRUE;
    // This entry is how the start test knows that the framework asked for capabilities.
    g_log.push_back("capabilities");
    return STATUS_SUCCESS;
  }

 private:
  volatile LONG refs_ = 1;
};

// Each step runs only if those before it succeeded, and a failure falls through to the releases at
// the end. That way the same code cleans up whichever call fails, which the injection tests depend
// on.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources) {
  g_log.push_back(resources ? "start with resources" : "start");
  g_fdo = fdo;
  static_cast<TEST_EXTENSION *>(fdo->DeviceExtension)->Marker = 0x1234;
  auto *adapter = new CTestAdapter();
  NTSTATUS status = PcRegisterAdapterPowerManagement(adapter, fdo);
  PPORT port = nullptr;
  if (NT_SUCCESS(status)) status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (NT_SUCCESS(status)) {
    auto *miniport = new CTestMiniport();
    g_miniport = miniport;
    // The cast picks one of the miniport's two IUnknown bases; the plain pointer would be
    // ambiguous.
    status = port->Init(fdo, nullptr, static_cast<IMiniportWaveCyclic *>(miniport), adapter, resources);
    g_log.push_back("port Init returned");
    // Dropped whether or not Init succeeded: after success the port's reference keeps the miniport
    // alive, after failure this one may be the last.
    miniport->Release();
  }
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, const_cast<PWCHAR>(WIDE("wave_48000")), port);
  // A registered port stays alive without this reference. The pointer is null if PcNewPort failed
  // or was skipped.
  if (port && !g_leakPort) port->Release();
  if (g_leakPort) g_leakedPort = port;
  if (g_leakGroup) PcNewServiceGroup(&g_leakedGroup, nullptr);
  adapter->Release();
  // A failed step takes precedence over the status a test asks for.
  return NT_SUCCESS(status) ? g_startStatus : status;
}

// The 1 is the largest number of subdevices, used up by wave_48000. The size passed includes the
// framework's own area, not just the driver's fields.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  return PcAddAdapterDevice(driver, pdo, StartDevice, 1, sizeof(TEST_EXTENSION));
}

PDRIVER_DISPATCH g_pcCreate = nullptr;
// Runs ahead of the framework's create handler and answers one name itself; other names go on to
// the handler saved by Entry.
NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // FileName is counted in bytes and need not end in a null, so the length is divided by the size
  // of a WCHAR: "\asio" has 10 bytes and gives 5 characters.
  std::u16string name(reinterpret_cast<const char16_t *>(file->FileName.Buffer),
                      file->FileName.Length / sizeof(WCHAR));
  if (name == u"\\asio") {
    g_log.push_back("driver create \\asio");
    irp->IoStatus.Status = STATUS_ACCESS_DENIED;
    // The request is finished here and must not be touched or passed on afterwards. The returned
    // status has to equal the one stored in it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_ACCESS_DENIED;
  }
  return g_pcCreate(device, irp);
}

VOID Unload(PDRIVER_OBJECT driver) {
  g_log.push_back("driver unload");
  if (g_pcUnload) g_pcUnload(driver);
}

// PcInitializeAdapterDriver fills in the driver object, so the hooks go in after it. Each old
// pointer is saved before it is replaced; otherwise Create and Unload would chain to themselves.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NTSTATUS status = PcInitializeAdapterDriver(driver, path, AddDevice);
  if (!NT_SUCCESS(status)) return status;
  g_pcCreate = driver->MajorFunction[IRP_MJ_CREATE];
  driver->MajorFunction[IRP_MJ_CREATE] = Create;
  g_pcUnload = driver->DriverUnload;
  driver->DriverUnload = Unload;
  return status;
}

// Compares whole entries, not parts of them, and says nothing about order or how often an entry
// occurs.
bool Logged(const std::string &what) {
  for (const auto &l : g_log)
    if (l == what) return true;
  return false;
}

class PortClsTest : public tvq7sim::MachineTest {
 protected:
  // The globals outlive a test, so they are reset here. The driver is installed and the device
  // object created, but nothing starts until DeviceArrived, which leaves tests time to set a leak
  // flag or an injector first.
  PortClsTest() {
    g_log.clear();
    g_fdo = nullptr;
    g_startStatus = STATUS_SUCCESS;
    g_leakPort = false;
    g_leakedPort = nullptr;
    g_leakGroup = false;
    g_leakedGroup = nullptr;
    tvq7sim::DriverPackage package;
    package.service = u"pctest";
    package.hardwareIds = {u"USB\\VID_1111&PID_2222&MI_00"};
    package.entry = Entry;
    pnp().InstallDriver(package);
    tvq7sim::DeviceDescription d;
    // Has to equal the package's hardware ID, or the driver would not be matched to the device.
    d.hardwareIds = {u"USB\\VID_1111&PID_2222&MI_00"};
    d.instanceId = u"7&1&0&0000";
    pdo_ = pnp().CreatePdo(d, Pnp::DefaultPdoDispatch);
  }
  ~PortClsTest() override { pnp().Shutdown(); }
  Pnp &pnp() { return Pnp::Current(); }
  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(PortClsTest, StartPublishesTheFilterUnderItsNameInEveryCategory) {
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(pnp().StateOf(pdo_), tvq7sim::DeviceState::Started);
  // Port Init runs the miniport's Init, then asks for the description.
  std::vector<std::string> order(g_log.begin(), g_log.begin() + 4);
  EXPECT_EQ(order, (std::vector<std::string>{"start with resources", "Init with adapter", "GetDescription",
                                             "port Init returned"}));
  // Only its presence is checked, as its place in the log is not part of the expected order.
  EXPECT_TRUE(Logged("capabilities"));
  auto audio = pnp().Interfaces(KSCATEGORY_AUDIO);
  auto render = pnp().Interfaces(KSCATEGORY_RENDER);
  ASSERT_EQ(audio.size(), 1u);
  ASSERT_EQ(render.size(), 1u);
  EXPECT_EQ(audio[0].referenceString, u"wave_48000");
  EXPECT_TRUE(audio[0].enabled);
  // The name has 10 characters and the backslash makes 11, hence the offset from the end.
  EXPECT_EQ(audio[0].symbolicLink.substr(audio[0].symbolicLink.size() - 11), u"\\wave_48000");
  auto subdevices = tvq7sim::portcls::Subdevices(g_fdo);
  ASSERT_EQ(subdevices.size(), 1u);
  EXPECT_EQ(subdevices[0].name, u"wave_48000");
  // The driver's fields follow the framework's 512 bytes.
  EXPECT_EQ(PORT_CLASS_DEVICE_EXTENSION_SIZE, 512u);
  EXPECT_EQ(static_cast<TEST_EXTENSION *>(g_fdo->DeviceExtension)->Marker, 0x1234u);
}

TEST_F(PortClsTest, FilterCreatesCarryTheNameAndAsioReachesTheDriver) {
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  std::u16string link = pnp().Interfaces(KSCATEGORY_AUDIO)[0].symbolicLink;
  tvq7sim::File filter;
  ASSERT_EQ(tvq7sim::File::Open(link, &filter), STATUS_SUCCESS);
  EXPECT_NE(filter.Object()->FsContext, nullptr);
  EXPECT_EQ(filter.Object()->FsContext2, nullptr);
  // Cuts the link at its last backslash, dropping "\wave_48000", and puts another name on the same
  // device.
  std::u16string asio = link.substr(0, link.rfind(u'\\')) + u"\\asio";
  tvq7sim::File channel;
  EXPECT_EQ(tvq7sim::File::Open(asio, &channel), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(Logged("driver create \\asio"));
  tvq7sim::File other;
  // The driver's Create lets this name through, so the refusal comes from the framework, which has
  // no such subdevice.
  EXPECT_EQ(tvq7sim::File::Open(link.substr(0, link.rfind(u'\\')) + u"\\wave_44100", &other),
            STATUS_OBJECT_NAME_NOT_FOUND);
  filter.Close();
}

TEST_F(PortClsTest, UnregisterWithdrawsTheInterfacesAndReleasesTheMiniport) {
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  ASSERT_NE(g_miniport, nullptr);
  PPORTWAVECYCLIC port = g_miniport->port_;
  // g_miniport->port_ is only borrowed. Unregistering destroys the miniport and its reference with
  // it, so the test needs its own to go on using the port.
  port->AddRef();
  PUNREGISTERSUBDEVICE unregister = nullptr;
  ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID *>(&unregister)), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(g_fdo, port), STATUS_SUCCESS);
  EXPECT_TRUE(Logged("miniport destroyed"));
  EXPECT_TRUE(pnp().Interfaces(KSCATEGORY_AUDIO).empty());
  EXPECT_FALSE(pnp().Interfaces(KSCATEGORY_AUDIO, true).empty());  // registered, disabled
  EXPECT_TRUE(tvq7sim::portcls::Subdevices(g_fdo).empty());
  EXPECT_EQ(unregister->UnregisterSubdevice(g_fdo, port), STATUS_NOT_FOUND);
  unregister->Release();
  port->Release();
  // Only the power registration is left.
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
}

TEST_F(PortClsTest, RemovalReleasesEverythingAndUnloadChains) {
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  EXPECT_GE(tvq7sim::portcls::LiveObjects(), 1u);
  ASSERT_EQ(pnp().Unplug(pdo_), STATUS_SUCCESS);
  EXPECT_TRUE(Logged("miniport destroyed"));
  EXPECT_TRUE(Logged("adapter destroyed"));
  EXPECT_TRUE(Logged("driver unload"));
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  // Passing true lists disabled interfaces too, so empty means the registrations are gone, unlike
  // after UnregisterSubdevice.
  EXPECT_TRUE(pnp().Interfaces(KSCATEGORY_AUDIO, true).empty());
}

TEST_F(PortClsTest, APortTheDriverKeepsIsReportedAtRemoval) {
  // StartDevice reads the flag, so it must be set before the device arrives.
  g_leakPort = true;
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  EXPECT_VIOLATION("port-class object leaked", pnp().Unplug(pdo_));
  g_leakedPort->Release();
}

TEST_F(PortClsTest, AnObjectTheDriverKeepsIsReportedWhenItUnloads) {
  g_leakGroup = true;
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  // Not bound to the device: the framework's unload routine, which the
  // driver's own chains to, finds it.
  EXPECT_VIOLATION("port-class object leaked", pnp().Unplug(pdo_));
  EXPECT_TRUE(Logged("driver unload"));
  g_leakedGroup->Release();
}

TEST_F(PortClsTest, PowerRequestsReachTheAdapterAndTheMiniports) {
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  // Drops the entries from the start so that the whole log can be compared.
  g_log.clear();
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  // Going down, the miniport is told before the adapter; coming up, the adapter is first, so the
  // miniport is notified while the adapter is powered.
  EXPECT_EQ(g_log, (std::vector<std::string>{"miniport power D3", "adapter power D3", "adapter power D0",
                                             "miniport power D0"}));
  g_log.clear();
  // System sleep reaches the driver as the same device transitions, D3 and then D0.
  ASSERT_EQ(pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"miniport power D3", "adapter power D3", "adapter power D0",
                                             "miniport power D0"}));
}

TEST_F(PortClsTest, RegistrationChecksItsArguments) {
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  PPORT port = nullptr;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  // A port not initialised cannot be registered.
  EXPECT_EQ(PcRegisterSubdevice(g_fdo, const_cast<PWCHAR>(WIDE("other")), port), STATUS_INVALID_DEVICE_REQUEST);
  auto *miniport = new CTestMiniport();
  ASSERT_EQ(port->Init(g_fdo, nullptr, static_cast<IMiniportWaveCyclic *>(miniport), nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(port->Init(g_fdo, nullptr, static_cast<IMiniportWaveCyclic *>(miniport), nullptr, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);  // once only
  miniport->Release();
  std::u16string longName(300, u'x');
  struct NameCase {
    const char *what;
    const WCHAR *name;
    NTSTATUS status;
  };
  // The first four names are refused for their form. "WAVE_48000" differs only in case from the
  // name StartDevice registered, and its collision is reported although the device is also full.
  // "other" is valid and free, so only the limit of one subdevice stops it.
  const NameCase cases[] = {
      {"null", nullptr, STATUS_INVALID_PARAMETER},
      {"empty", WIDE(""), STATUS_INVALID_PARAMETER},
      {"with a backslash", WIDE("wave\\x"), STATUS_INVALID_PARAMETER},
      {"too long", reinterpret_cast<const WCHAR *>(longName.c_str()), STATUS_INVALID_PARAMETER},
      {"taken, in other case", WIDE("WAVE_48000"), STATUS_OBJECT_NAME_COLLISION},
      {"beyond the device's one subdevice", WIDE("other"), STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const NameCase &c : cases)
    EXPECT_EQ(PcRegisterSubdevice(g_fdo, const_cast<PWCHAR>(c.name), port), c.status) << c.what;
  EXPECT_EQ(PcRegisterSubdevice(nullptr, const_cast<PWCHAR>(WIDE("x")), port), STATUS_INVALID_PARAMETER);
  port->Release();
}

TEST_F(PortClsTest, FrameworkCallsAboveTheirIrqlAreReported) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  PPORT port = nullptr;
  PSERVICEGROUP group = nullptr;
  // The inner check runs inside the violation check, so the call must both report the IRQL and
  // return an error.
  EXPECT_VIOLATION("IRQL too high", EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_INVALID_DEVICE_STATE));
  EXPECT_VIOLATION("IRQL too high", EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INVALID_DEVICE_STATE));
  KeLowerIrql(old);
}

struct InjectCase {
  const char *routine;
};
class PortClsInjectTest : public PortClsTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(PortClsInjectTest, AFailingCallFailsTheStartWithNothingLeft) {
  std::string routine = GetParam().routine;
  // The lambda holds its own copy of the name and compares text, not pointers. A success status
  // lets the call go ahead as usual.
  tvq7sim::portcls::SetFailureInjector([routine](const char *r) {
    return routine == r ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  });
  EXPECT_EQ(pnp().DeviceArrived(pdo_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(pnp().StateOf(pdo_), tvq7sim::DeviceState::Started);
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  EXPECT_TRUE(pnp().Interfaces(KSCATEGORY_AUDIO, true).empty());
  // The injector is set globally, so it is removed before later calls can meet it.
  tvq7sim::portcls::SetFailureInjector(nullptr);
}

// PcAddAdapterDevice fails in AddDevice, before StartDevice can run; the others fail at different
// depths of StartDevice and so exercise different parts of its cleanup.
INSTANTIATE_TEST_SUITE_P(Routines, PortClsInjectTest,
                         ::testing::Values(InjectCase{"PcNewPort"}, InjectCase{"IPort::Init"},
                                           InjectCase{"PcRegisterSubdevice"},
                                           InjectCase{"PcRegisterAdapterPowerManagement"},
                                           InjectCase{"PcAddAdapterDevice"}));

// A factory for the MIDI class that really hands out a wave-cyclic port. It calls back into the
// framework while PcNewPort is running it, so both registration and port creation must tolerate
// being re-entered.
NTSTATUS FakeMidiPort(PPORT *port) {
  PPORT wave = nullptr;
  NTSTATUS status = tvq7sim::portcls::RegisterPortClass(CLSID_PortMidi, FakeMidiPort);  // already there
  EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
  status = PcNewPort(&wave, CLSID_PortWaveCyclic);
  *port = wave;
  return status;
}

TEST_F(PortClsTest, ASecondPortTypePlugsIntoPcNewPort) {
  PPORT port = nullptr;
  // No factory is registered for this class yet; the same call succeeds once there is one.
  EXPECT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(tvq7sim::portcls::RegisterPortClass(CLSID_PortMidi, FakeMidiPort), STATUS_SUCCESS);
  ASSERT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
  ASSERT_NE(port, nullptr);
  port->Release();
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
}

// Lives on the test's stack, so Release only counts and does not delete. The initial count of 1
// stands for the test itself.
class CountingSink : public IServiceSink {
 public:
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *o) override {
    *o = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs)); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&refs)); }
  STDMETHODIMP_(void) RequestService() override {
    irql = KeGetCurrentIrql();
    calls++;
  }
  virtual ~CountingSink() = default;
  volatile LONG refs = 1;
  int calls = 0;
  KIRQL irql = PASSIVE_LEVEL;
};

TEST_F(PortClsTest, ServiceGroupsCallTheirMembersAtDispatchLevel) {
  PSERVICEGROUP group = nullptr;
  ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
  CountingSink sink;
  ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
  // One reference is the test's, the other the group's; RemoveMember brings the count back to 1.
  EXPECT_EQ(sink.refs, 2);
  PPORT port = nullptr;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  PPORTWAVECYCLIC wave = nullptr;
  ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID *>(&wave)), STATUS_SUCCESS);
  wave->Notify(group);
  // Lets simulated time pass so that the notification is delivered before the counters are read.
  machine().RunFor(tvq7sim::kMillisecond);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.irql, DISPATCH_LEVEL);
  group->RemoveMember(&sink);
  EXPECT_EQ(sink.refs, 1);
  // QueryInterface and PcNewPort each gave a reference to the port, so both pointers are released.
  wave->Release();
  port->Release();
  group->Release();
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  PUNKNOWN none = nullptr;
  EXPECT_EQ(PcNewServiceGroup(&group, none), STATUS_SUCCESS);
  group->Release();
}

}  // namespace
