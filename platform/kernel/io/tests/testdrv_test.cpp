// The project's small WDM test driver under the PnP manager, loaded both as a
// module (.so, dlopen) and from its static library, and each of its
// deliberate faults caught by the verifier.
#include "io_fixture.h"
#include "testdrv_ioctl.h"

// Takes a driver through its whole life: SetUp installs its package in the form the test parameter
// names, Arrive creates a device for it, a File opened by the device's name sends it requests, and
// removal unloads it. TestDriver checks the power, removal and reload path and the pool left
// behind. TestDriverFaults asks for one fault per arrival through IOCTL_TESTDRV_FAULT and expects
// the matching report. The file goes out of scope before the device is removed.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

enum class Form { Module, Static };

class TestDriver : public IoTest, public ::testing::WithParamInterface<Form> {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    tvq7sim::DriverPackage pkg;
    pkg.service = u"testdrv";
    // Must match the hardware ID that Arrive gives the device, since that ties the device to this
    // package.
    pkg.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&MI_00"};
    if (GetParam() == Form::Module)
      pkg.modulePath = TESTDRV_MODULE_PATH;
    else
      pkg.entry = DriverEntry;
    ASSERT_EQ(P().InstallDriver(pkg), STATUS_SUCCESS);
  }
  tvq7sim::Pnp &P() { return tvq7sim::Pnp::Current(); }

  // Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  PDEVICE_OBJECT Arrive() {
    tvq7sim::DeviceDescription d;
    d.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&MI_00"};
    d.instanceId = u"6&2f00&0&0000";
    PDEVICE_OBJECT pdo = P().CreatePdo(d, nullptr);
    EXPECT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);
    return pdo;
  }
  std::u16string PdoName(PDEVICE_OBJECT pdo) {
    // The property size is in bytes, hence sizeof(name), 128 for 64 two-byte characters.
    WCHAR name[64];
    ULONG got;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof(name), name, &got),
              STATUS_SUCCESS);
    return name;
  }
  size_t DriverPool() { return M().PoolCountByTag()[TESTDRV_POOL_TAG]; }
};

TEST_P(TestDriver, StartedPoweredRemovedAndUnloadedWithZeroPoolLeft) {
  PDEVICE_OBJECT pdo = Arrive();
  EXPECT_EQ(P().StateOf(pdo), tvq7sim::DeviceState::Started);
  EXPECT_EQ(DriverPool(), 1u);  // its device buffer
  {
    // The inner block ends the life of f before the power changes and the removal below.
    tvq7sim::File f;
    ASSERT_EQ(tvq7sim::File::Open(PdoName(pdo), &f), STATUS_SUCCESS);
    ULONG fault = TESTDRV_FAULT_NONE;
    EXPECT_EQ(f.DeviceControl(IOCTL_TESTDRV_FAULT, &fault, sizeof(fault), nullptr, 0), STATUS_SUCCESS);
  }
  EXPECT_EQ(P().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(P().SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(P().SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(P().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(P().QueryRemoveAndRemove(pdo), STATUS_SUCCESS);
  EXPECT_FALSE(P().IsDriverLoaded(u"testdrv"));
  EXPECT_EQ(DriverPool(), 0u);
  // The same device object arrives again after its removal. A load count of 2 shows that the
  // driver was really loaded anew.
  EXPECT_EQ(P().DeviceArrived(pdo), STATUS_SUCCESS);  // loads again
  EXPECT_EQ(P().DriverLoadCount(u"testdrv"), 2);
  // The second round ends by unplugging instead of a queried removal; that path too must unload
  // the driver and leave no pool.
  EXPECT_EQ(P().Unplug(pdo), STATUS_SUCCESS);
  EXPECT_FALSE(P().IsDriverLoaded(u"testdrv"));
  EXPECT_EQ(DriverPool(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, TestDriver, ::testing::Values(Form::Module, Form::Static),
                         [](const ::testing::TestParamInfo<Form> &i) {
                           return i.param == Form::Module ? "Module" : "Static";
                         });

// check is the name of the report that must appear; a report listed in alsoAllowed may appear but
// is not required.
struct FaultCase {
  ULONG fault;
  const char *check;
  std::vector<std::string> alsoAllowed;  // consequences the fault may leave behind
};

class TestDriverFaults : public TestDriver {
 public:
  // The table is walked inside one test, so its ten faults run once as a module and once
  // statically linked. The last two faults share one check.
  static std::vector<FaultCase> Cases() {
    return {
        {TESTDRV_FAULT_WAIT_AT_DISPATCH, "wait at raised IRQL", {}},
        {TESTDRV_FAULT_WAIT_HOLDING_SPIN_LOCK, "wait while holding a spin lock", {}},
        {TESTDRV_FAULT_RELEASE_UNHELD_SPIN_LOCK, "spin lock released but not held", {}},
        {TESTDRV_FAULT_COMPLETE_TWICE, "IRP completed twice", {}},
        {TESTDRV_FAULT_PENDING_UNMARKED, "STATUS_PENDING without IoMarkIrpPending", {}},
        {TESTDRV_FAULT_DOUBLE_FREE, "pool freed twice", {}},
        {TESTDRV_FAULT_FREE_WRONG_TAG, "pool freed with the wrong tag", {"pool leaked at driver unload"}},
        {TESTDRV_FAULT_LEAK, "pool leaked at driver unload", {}},
        {TESTDRV_FAULT_REGISTRY_AT_DISPATCH, "IRQL too high", {}},
        {TESTDRV_FAULT_THREAD_AT_DISPATCH, "IRQL too high", {}},
    };
  }
};

TEST_P(TestDriverFaults, EachFaultIsCaughtByItsCheck) {
  for (const FaultCase &c : Cases()) {
    // Names the fault in failure messages, as the loop would not show which round failed.
    SCOPED_TRACE("fault " + std::to_string(c.fault));
    PDEVICE_OBJECT pdo = Arrive();
    {
      tvq7sim::File f;
      ASSERT_EQ(tvq7sim::File::Open(PdoName(pdo), &f), STATUS_SUCCESS);
      ULONG fault = c.fault;
      f.DeviceControl(IOCTL_TESTDRV_FAULT, &fault, sizeof(fault), nullptr, 0);
    }
    // Unplugging comes before the check because a leak is reported when the driver unloads.
    P().Unplug(pdo);
    EXPECT_TRUE(TakeViolation(c.check)) << c.check;
    for (const std::string &extra : c.alsoAllowed) TakeViolation(extra);
    EXPECT_EQ(Unexpected(), std::vector<std::string>{});
    // Cleared so that reports from this round cannot count in the next one.
    violations_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, TestDriverFaults, ::testing::Values(Form::Module, Form::Static),
                         [](const ::testing::TestParamInfo<Form> &i) {
                           return i.param == Form::Module ? "Module" : "Static";
                         });

}  // namespace
