// Installation files: parsing, choosing a driver by hardware ids, the
// registry an install applies, and binding a driver by hand.
#include <cstdio>
#include <fstream>

#include "inf.h"
#include "io_fixture.h"

namespace {

using tvq7sim::io::InfFile;
using tvq7sim::io::ParseInf;

const char *kInf = R"(; a small driver package
[Version]
Signature="$Windows NT$"
Class=MEDIA
ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}
Provider=%Mfg%

[Manufacturer]
%Mfg%=Models,NTamd64

[Models.NTamd64]
%Desc%=Dev.Install,USB\VID_1111&PID_0001&MI_00,USB\VID_1111&PID_0002&MI_00

[Dev.Install.NTamd64]
AddReg=Dev.AddReg

[Dev.AddReg]
HKR,,AssociatedFilters,,"wdmaud,redbook"
HKR,Drivers\wave,Count,0x00010001,3
HKR,,List,0x00010000,"a","b"

[Dev.Install.NTamd64.HW]
AddReg=Dev.HW.AddReg

[Dev.HW.AddReg]
HKR,,Preset,0x00010001,7
HKR,,Kept,0x00010003,1

[Dev.Install.NTamd64.Interfaces]
AddInterface=%KSCATEGORY_AUDIO%,"wave_48000",Dev.I

[Dev.I]
AddReg=Dev.I.AddReg

[Dev.I.AddReg]
HKR,,FriendlyName,,%Wave%

[Dev.Install.NTamd64.Services]
AddService=infdrv,0x00000002,Dev.Service

[Dev.Service]
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\infdrv.sys

[Strings]
Mfg="Maker"
Desc="A device; with a semicolon"
Wave="The wave filter"
KSCATEGORY_AUDIO="{6994AD04-93EF-11D0-A3CC-00A0C9223196}"
)";

// One edit that must make the good package fail to parse. Only the first match of from is changed,
// so it is written long enough to pick the right spot: the bad interface class case includes
// ="{6994AD04 to hit the string definition and not the earlier %KSCATEGORY_AUDIO% use.
struct BadCase {
  const char *name;
  std::string from, to;  // replaced in kInf
  const char *error;     // part of the message
};

// Changes the first match only, and returns the text unchanged when from does not occur, so a
// caller that depends on the edit has to check that it happened.
std::string Replace(std::string s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(InfParse, TheSmallPackageReadsWhole) {
  InfFile inf;
  std::string error;
  ASSERT_TRUE(ParseInf(kInf, &inf, &error)) << error;
  // The single model line lists two ids and yields two models, in the order the ids are written.
  ASSERT_EQ(inf.models.size(), 2u);
  EXPECT_EQ(inf.models[1].hardwareId, u"USB\\VID_1111&PID_0002&MI_00");
  EXPECT_EQ(inf.models[0].description, u"A device; with a semicolon");
  const auto &install = inf.installs.at(inf.models[0].install);
  EXPECT_EQ(install.section, u"Dev.Install.NTamd64");
  EXPECT_EQ(install.service, u"infdrv");
  // Directory id 12 is the system's drivers directory, which is why %12%\infdrv.sys comes out
  // below \SystemRoot\System32\drivers.
  EXPECT_EQ(install.serviceBinary, u"\\SystemRoot\\System32\\drivers\\infdrv.sys");
  EXPECT_EQ(install.addReg.size(), 3u);
  EXPECT_EQ(install.hwAddReg.size(), 2u);
  ASSERT_EQ(install.interfaces.size(), 1u);
  EXPECT_EQ(install.interfaces[0].reference, u"wave_48000");
  EXPECT_EQ(inf.provider, u"Maker");
}

TEST(InfParse, MalformedFilesAreRefusedWithTheirLine) {
  const BadCase cases[] = {
      {"no signature", "Signature=\"$Windows NT$\"", "Signature=\"$Other$\"", "Signature"},
      {"no version", "[Version]", "[Versions]", "[Version]"},
      {"unknown string", "%Desc%=Dev.Install", "%Nope%=Dev.Install", "no string named %Nope%"},
      {"missing install", "=Dev.Install,USB", "=Dev.Missing,USB", "no install section [Dev.Missing]"},
      {"missing services", "[Dev.Install.NTamd64.Services]", "[Other.Services]", "Services"},
      {"unterminated quote", "\"wdmaud,redbook\"", "\"wdmaud,redbook", "line 18: unterminated quote"},
      {"bad interface class", "KSCATEGORY_AUDIO=\"{6994AD04", "KSCATEGORY_AUDIO=\"{6994AD0X", "bad interface class"},
      {"bad flags", "0x00010001,3", "0x0001zz01,3", "bad AddReg flags"},
      {"no service binary", "ServiceBinary=%12%\\infdrv.sys", "", "ServiceBinary"},
      {"model without id", "%Desc%=Dev.Install,USB\\VID_1111&PID_0001&MI_00,USB\\VID_1111&PID_0002&MI_00",
       "%Desc%=Dev.Install", "hardware id"},
  };
  for (const BadCase &c : cases) {
    std::string text = Replace(kInf, c.from, c.to);
    // If kInf changes and from no longer matches, the text would still be the good package.
    // Stopping here names the stale case instead of blaming the parser.
    ASSERT_NE(text, kInf) << c.name;
    InfFile inf;
    std::string error;
    EXPECT_FALSE(ParseInf(text, &inf, &error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(InfParse, ThePackagesOwnFileReads) {
  std::ifstream in(TVQ7AUDIO_INF, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  InfFile inf;
  std::string error;
  ASSERT_TRUE(ParseInf(text, &inf, &error)) << error;
  ASSERT_EQ(inf.models.size(), 2u);
  EXPECT_EQ(inf.models[0].hardwareId, u"USB\\VID_3E0B&PID_0A12&MI_00");
  EXPECT_EQ(inf.models[1].hardwareId, u"USB\\VID_3E0B&PID_0A14&MI_00");
  const auto &install = inf.installs.at(inf.models[0].install);
  EXPECT_EQ(install.service, u"tvq7audio");
  EXPECT_EQ(install.interfaces.size(), 21u);  // seven rate names in three categories
}

// ---------------------------------------------------------------------------
// Installing through PnP
// ---------------------------------------------------------------------------
NTSTATUS Passthrough(PDEVICE_OBJECT device, PIRP irp);

struct EXT {
  PDEVICE_OBJECT lower;
};

// Called once the driver is chosen for a PDO: it creates the FDO, attaches it on top and keeps the
// device below for Passthrough. DO_DEVICE_INITIALIZING has to be cleared here, since the I/O
// manager does that only for devices created in the driver's entry routine.
NTSTATUS InfAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(driver, sizeof(EXT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  static_cast<EXT *>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS Passthrough(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = static_cast<EXT *>(device->DeviceExtension)->lower;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Decided before the IRP goes down, because the lower driver may complete it and the IRP and its
  // stack location must not be read after IoCallDriver.
  bool remove = sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE;
  if (sp->MajorFunction == IRP_MJ_PNP) irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(lower, irp);
  // The lower devices handle the remove first; only then does this layer detach and delete itself.
  // lower was copied out of the extension earlier, and the extension goes away with the device.
  if (remove) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  return status;
}

VOID InfUnload(PDRIVER_OBJECT) {}

NTSTATUS InfEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every major function gets the same routine, so a request this driver has no interest in still
  // reaches the PDO.
  for (auto &f : driver->MajorFunction) f = Passthrough;
  driver->DriverExtension->AddDevice = InfAddDevice;
  driver->DriverUnload = InfUnload;
  return STATUS_SUCCESS;
}

class InfInstallTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    path_ = ::testing::TempDir() + "infdrv_test.inf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a test hands its path to InstallInf.
    std::ofstream(path_) << kInf;
  }
  void TearDown() override {
    IoTest::TearDown();
    std::remove(path_.c_str());
  }
  // Makes a PDO whose one hardware id is the given string. It does not announce the device: the
  // driver search starts when the test calls DeviceArrived.
  PDEVICE_OBJECT Device(const char16_t *id) {
    tvq7sim::DeviceDescription d;
    d.hardwareIds = {id};
    d.instanceId = u"9&1&0";
    return tvq7sim::Pnp::Current().CreatePdo(d, tvq7sim::Pnp::DefaultPdoDispatch);
  }
  std::string path_;
};

TEST_F(InfInstallTest, ADeviceTheInfNamesGetsTheDriverAndItsRegistry) {
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  std::string error;
  ASSERT_EQ(pnp.InstallInf(path_, "/nowhere", &error, InfEntry), STATUS_SUCCESS) << error;
  // This is the second id on the model line, so the test also shows that matching does not stop at
  // the first model.
  PDEVICE_OBJECT pdo = Device(u"USB\\VID_1111&PID_0002&MI_00");
  ASSERT_EQ(pnp.DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(pnp.StateOf(pdo), tvq7sim::DeviceState::Started);
  tvq7sim::Registry &r = tvq7sim::Registry::Current();
  std::u16string driverKey = pnp.DriverKey(pdo);
  auto filters = r.GetValue(driverKey, u"AssociatedFilters");
  ASSERT_TRUE(filters.has_value());
  // An empty flags field means a plain string, and the comma inside the quotes belongs to the
  // value instead of starting a new field.
  EXPECT_EQ(filters->type, ULONG(REG_SZ));
  EXPECT_EQ(r.GetDword(driverKey + u"\\Drivers\\wave", u"Count"), 3u);
  EXPECT_EQ(r.GetValue(driverKey, u"List")->type, ULONG(REG_MULTI_SZ));
  // The size is in bytes and includes the terminator: 19 characters plus the null make 20 UTF-16
  // units, or 40 bytes. The recorded section name is the decorated one, with .NTamd64.
  EXPECT_EQ(r.GetValue(driverKey, u"InfSection")->data.size(), sizeof(u"Dev.Install.NTamd64"));
  // Entries from the .HW section land in the device's parameters key, while those of the plain
  // install section went to the driver key above.
  EXPECT_EQ(r.GetDword(pnp.DeviceParametersKey(pdo), u"Preset"), 7u);
  EXPECT_FALSE(r.GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\infdrv", u"ImagePath")
                   ->data.empty());
  // The interface key the INF filled is the one its link opens.
  const GUID audio = {0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
  UNICODE_STRING ref, link = {};
  RtlInitUnicodeString(&ref, u"wave_48000");
  // The class and reference string must be the ones in the AddInterface line, as together they
  // select the interface whose key is opened. The call allocates the link's buffer, which is why
  // the test frees it at the end.
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &audio, &ref, &link), STATUS_SUCCESS);
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FriendlyName");
  UCHAR buffer[256];
  ULONG got = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &got), STATUS_SUCCESS);
  auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(info->Data)), u"The wave filter");
  ZwClose(key);
  RtlFreeUnicodeString(&link);
}

TEST_F(InfInstallTest, ADeviceNoInfNamesStaysWithoutADriverUntilBoundByHand) {
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  ASSERT_EQ(pnp.InstallInf(path_, "/nowhere", nullptr, InfEntry), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = Device(u"USB\\VID_2222&PID_0001&MI_00");
  // No model lists this id, so arrival fails, but the PDO stays usable: after BindDriver names an
  // installed service, a second DeviceArrived on the same PDO starts it.
  EXPECT_EQ(pnp.DeviceArrived(pdo), STATUS_NO_SUCH_DEVICE);
  EXPECT_NE(pnp.StateOf(pdo), tvq7sim::DeviceState::Started);
  EXPECT_EQ(pnp.BindDriver(pdo, u"nosuch"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(pnp.BindDriver(pdo, u"infdrv"), STATUS_SUCCESS);
  ASSERT_EQ(pnp.DeviceArrived(pdo), STATUS_SUCCESS);
  EXPECT_EQ(pnp.StateOf(pdo), tvq7sim::DeviceState::Started);
  // The service's first model's install section applied.
  EXPECT_EQ(tvq7sim::Registry::Current().GetDword(pnp.DeviceParametersKey(pdo), u"Preset"), 7u);
}

TEST_F(InfInstallTest, AnUnreadableOrMalformedInfInstallsNothing) {
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  std::string error;
  EXPECT_EQ(pnp.InstallInf(path_ + ".missing", "/nowhere", &error, InfEntry), STATUS_OBJECT_NAME_NOT_FOUND);
  // Opening the stream again truncates the good file that SetUp wrote, so InstallInf finds only
  // the altered text.
  std::ofstream(path_) << Replace(kInf, "[Manufacturer]", "[Makers]");
  EXPECT_EQ(pnp.InstallInf(path_, "/nowhere", &error, InfEntry), STATUS_INVALID_PARAMETER);
  EXPECT_NE(error.find("[Manufacturer]"), std::string::npos) << error;
  EXPECT_FALSE(pnp.IsDriverLoaded(u"infdrv"));
  // The good package would match this id, so the failed arrival shows that neither refused install
  // left a model behind.
  PDEVICE_OBJECT pdo = Device(u"USB\\VID_1111&PID_0001&MI_00");
  EXPECT_EQ(pnp.DeviceArrived(pdo), STATUS_NO_SUCH_DEVICE);
}

}  // namespace
