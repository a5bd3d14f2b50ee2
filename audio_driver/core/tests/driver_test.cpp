// The audio driver end to end on the PnP stand-in: the built-in models
// plugged into the simulated host controller, tvq7audio loaded from its
// module, started, used through its adapter and the file interface, powered
// down and up, removed and unloaded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapter.h"
#include "wave_miniport.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/io.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/registry.h"

namespace {

using tvq7sim::DeviceState;
using tvq7sim::Pnp;

// Each test gets a fresh instance whose parameter names the device model. The constructor plugs
// that model in without a driver, a test calls Install() to start it, and the destructor unplugs
// it and checks that no port class object is left. A test may therefore end in any device state,
// started, removed or already unplugged.
class AudioDriverTest : public tvq7sim::MachineTest, public ::testing::WithParamInterface<const char *> {
 protected:
  // The checks here are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  AudioDriverTest() {
    // The parameter has to be a name FindModel knows, because the result is dereferenced to build
    // the device.
    model_ = tvq7hw::FindModel(GetParam());
    controller_ = std::make_unique<tvq7sim::HostController>();
    device_ = std::make_unique<tvq7hw::AudioDevice>(*model_);
    // Plugged before the driver is installed: the device waits without one.
    EXPECT_EQ(controller_->Plug(*device_), STATUS_SUCCESS);
    hardwareId_ = tvq7sim::ToU16(model_->hardwareId.c_str());
    // A device can expose several functions, so the one to drive is found by comparing its first
    // hardware id with the model's. Later ids of a function are not looked at.
    for (const auto &f : controller_->Functions(*device_))
      if (!f.hardwareIds.empty() && tvq7sim::NameEquals(f.hardwareIds[0], hardwareId_)) pdo_ = f.pdo;
    // A test device of one function has no interface model's id.
    if (!pdo_ && model_->hardwareId.empty() && !controller_->Functions(*device_).empty())
      pdo_ = controller_->Functions(*device_).front().pdo;
    EXPECT_NE(pdo_, nullptr);
  }
  // Several tests unplug the device themselves, hence the check before Unplug. The order matters:
  // unplug, shut the PnP side down, then count live objects, since objects still held by a running
  // driver would otherwise be counted as left over. The controller and the device are still alive
  // here, as members are destroyed after this body.
  ~AudioDriverTest() override {
    if (controller_->IsPlugged(*device_)) controller_->Unplug(*device_);
    pnp().Shutdown();
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  }

  Pnp &pnp() { return Pnp::Current(); }
  tvq7sim::Registry &registry() { return tvq7sim::Registry::Current(); }
  // The key can be used before a driver is installed, which lets a test store a SampleRate for the
  // first start to find.
  std::u16string Key() { return pnp().DeviceParametersKey(pdo_); }

  // The package as Windows installs it: by its INF, the image next to it.
  NTSTATUS Install() {
    // The INF goes in once per fixture. Later calls only repeat the arrival, so a test can call
    // Install() in a loop to try the start again and again. The result is that of the arrival; a
    // failing INF is reported by the EXPECT alone.
    if (!pnp().DriverLoadCount(u"tvq7audio") && !installed_) {
      // The image directory is the module path up to its last slash: "out/driver.sys" gives "out".
      std::string module = TVQ7AUDIO_MODULE, error;
      EXPECT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, module.substr(0, module.rfind('/')), &error), STATUS_SUCCESS) << error;
      installed_ = true;
    }
    return pnp().DeviceArrived(pdo_);
  }

  // With no function device attached, the top of the stack is the PDO itself or null. The PDO
  // carries no adapter extension, so both cases return null instead of reading one.
  PUSBAUDIOADAPTER Adapter() {
    PDEVICE_OBJECT fdo = pnp().TopOf(pdo_);
    return fdo && fdo != pdo_ ? AdapterExtension(fdo)->Adapter : nullptr;
  }

  // Enabled audio interfaces' reference strings.
  std::vector<std::u16string> Published(const GUID &category = KSCATEGORY_AUDIO) {
    // Interfaces() is called without its second argument, so names that are registered but
    // disabled are left out. A name missing here can still exist.
    std::vector<std::u16string> out;
    for (const auto &e : pnp().Interfaces(category)) out.push_back(e.referenceString);
    return out;
  }

  // Not owned; it points at the model FindModel returned.
  const tvq7hw::DeviceModel *model_ = nullptr;
  // Declared before device_, so the device is destroyed first. The destructor has unplugged it by
  // then.
  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  std::u16string hardwareId_;
  // Found once in the constructor and not owned. Tests go on using it after a removal, to ask for
  // the state or to start the device again.
  PDEVICE_OBJECT pdo_ = nullptr;
  // Set once the INF was handed over, so that a driver unloaded after a failed start does not
  // cause a second installation.
  bool installed_ = false;
};

// Nothing is stored under the key beforehand, so the start has to choose 48000 itself and write it
// back as a REG_DWORD.
TEST_P(AudioDriverTest, AStartWithoutARatePublishesWave48000AndStoresIt) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  EXPECT_EQ(pnp().StateOf(pdo_), DeviceState::Started);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_48000"});
  // The same name in the render and the capture category shows that one filter serves both
  // directions.
  EXPECT_EQ(Published(KSCATEGORY_RENDER), std::vector<std::u16string>{u"wave_48000"});
  EXPECT_EQ(Published(KSCATEGORY_CAPTURE), std::vector<std::u16string>{u"wave_48000"});
  auto value = registry().GetValue(Key(), u"SampleRate");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, ULONG(REG_DWORD));
  EXPECT_EQ(registry().GetDword(Key(), u"SampleRate"), 48000u);
  bool entry = false;
  // The newline is part of the traced message, so the comparison needs it.
  for (const auto &t : machine().Trace()) entry = entry || t.message == "UsbAudio!DriverEntry\n";
  EXPECT_TRUE(entry);
}

TEST_P(AudioDriverTest, TheInfNamesTheFiltersInterfaces) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  auto entries = pnp().Interfaces(KSCATEGORY_AUDIO);
  ASSERT_EQ(entries.size(), 1u);
  UNICODE_STRING link;
  // The string borrows the characters of entries[0], which has to outlive the open below.
  link.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(entries[0].symbolicLink.c_str()));
  // Lengths of a UNICODE_STRING count bytes, not characters, and leave out a terminator: a link of
  // 10 characters has Length 20.
  link.Length = link.MaximumLength = USHORT(entries[0].symbolicLink.size() * sizeof(WCHAR));
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FriendlyName");
  // Has to hold the header of KEY_VALUE_PARTIAL_INFORMATION as well as the text; a value that does
  // not fit would fail the query.
  UCHAR buffer[256];
  ULONG got = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &got), STATUS_SUCCESS);
  // Building the string from a bare pointer relies on the stored value ending in a zero character.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(
                reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data)),
            u"TARVO Q7 Audio");
  ZwClose(key);
  auto desc = registry().GetValue(pnp().DriverKey(pdo_), u"DriverDesc");
  ASSERT_TRUE(desc.has_value());
}

TEST_P(AudioDriverTest, AStoredRateOutsideTheNameTableFailsTheStart) {
  // Stored before Install() so that the very first start reads it. The value is a well-formed
  // DWORD; what fails the start is that no filter name belongs to 22050.
  registry().SetDword(Key(), u"SampleRate", 22050);
  EXPECT_NE(Install(), STATUS_SUCCESS);
  EXPECT_NE(pnp().StateOf(pdo_), DeviceState::Started);
  EXPECT_TRUE(Published().empty());
  // The failed start leaves the driver without a device, so it must not stay loaded.
  EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
}

TEST_P(AudioDriverTest, AStoredRateInTheTableNamesTheFilter) {
  registry().SetDword(Key(), u"SampleRate", 96000);
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_96000"});
}

TEST_P(AudioDriverTest, ARateChangeRegistersTheFilterAgainUnderTheNewName) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  // Starts at 7 so that the 0 expected below can only come from the call writing it.
  ULONG out = 7;
  // Changing to the rate already in use succeeds, and a rate that is not supported is refused. The
  // single wave_48000 afterwards shows that neither touched the registered filter.
  EXPECT_EQ(adapter->ChangeSampleRate(48000, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(adapter->ChangeSampleRate(12345, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_48000"});
  auto *object = static_cast<CUSBAudioAdapter *>(adapter);
  IUSBAudioMiniport *before = object->RegisteredMiniport();
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(adapter->ChangeSampleRate(96000, &out), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_96000"});
  // A new miniport for the new filter, its volume node cached again.
  IUSBAudioMiniport *after = object->RegisteredMiniport();
  ASSERT_NE(after, nullptr);
  // ULONG(-1) stands for "no volume node". The loop stops at the first one it finds, and the
  // comparison with the cache also holds for a filter without such a node, provided the cache
  // reports the same value.
  ULONG volumeNode = ULONG(-1);
  const PCFILTER_DESCRIPTOR *filter = adapter->GetFilterDescription();
  ASSERT_NE(filter, nullptr);
  for (ULONG i = 0; i < filter->NodeCount && volumeNode == ULONG(-1); ++i)
    if (IsEqualGUID(*UsbAudioFilterNode(filter, i)->Node.Type, KSNODETYPE_VOLUME)) volumeNode = i;
  EXPECT_EQ(static_cast<CUSBAudioWaveMiniport *>(after)->VolumeCache()->GetVolumeNodeId(), volumeNode);
  // This model must have a volume node. Without this check, two values of ULONG(-1) would satisfy
  // the comparison above.
  if (std::string(GetParam()) == "0A14") {
    EXPECT_NE(volumeNode, ULONG(-1));
  }
  EXPECT_EQ(registry().GetDword(Key(), u"SampleRate"), 96000u);
  ULONG rate = 0;
  EXPECT_EQ(adapter->GetSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 96000u);
  // The third rate of this test: 48000, 96000 and 44100 each registered a name, which makes the 3
  // counted below with disabled interfaces included.
  ASSERT_EQ(adapter->ChangeSampleRate(44100, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_44100"});
  // The old names stay registered but disabled.
  EXPECT_EQ(pnp().Interfaces(KSCATEGORY_AUDIO, true).size(), 3u);
}

// The first two flags of AcquireStreaming are the two directions, the same pair ReleaseStreaming
// takes, and the third asks for DSD. The steps walk through normal streams blocking DSD, then DSD
// blocking normal streams.
TEST_P(AudioDriverTest, DsdNeedsTheDeviceToItself) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->AcquireStreaming(FALSE, TRUE, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->AcquireStreaming(TRUE, FALSE, FALSE), STATUS_SUCCESS);
  // Refused although it claims neither direction itself: streams held by others are enough.
  EXPECT_EQ(adapter->AcquireStreaming(FALSE, FALSE, TRUE), STATUS_DEVICE_BUSY);
  adapter->ReleaseStreaming(FALSE, TRUE);
  // One direction was released but the other is still held, so DSD stays refused until the next
  // release.
  EXPECT_EQ(adapter->AcquireStreaming(TRUE, TRUE, TRUE), STATUS_DEVICE_BUSY);
  adapter->ReleaseStreaming(TRUE, FALSE);
  EXPECT_EQ(adapter->AcquireStreaming(TRUE, TRUE, TRUE), STATUS_SUCCESS);
  // While DSD holds the device, a normal stream and a second DSD claim are both turned away.
  EXPECT_EQ(adapter->AcquireStreaming(FALSE, TRUE, FALSE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(adapter->AcquireStreaming(FALSE, FALSE, TRUE), STATUS_DEVICE_BUSY);
  adapter->ReleaseStreaming(TRUE, TRUE);
  // ReleaseStreaming has no DSD flag. This success shows that releasing both directions ended the
  // exclusive hold too.
  EXPECT_EQ(adapter->AcquireStreaming(FALSE, TRUE, FALSE), STATUS_SUCCESS);
  adapter->ReleaseStreaming(FALSE, TRUE);
}

TEST_P(AudioDriverTest, StreamFormatsFollowTheCurrentRate) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  // The same format passes on the next line at 48000, so the mismatch comes from the rate alone.
  // Likewise 13 bits fail below where 16 bits pass at the same rate.
  EXPECT_EQ(adapter->SetStreamFormat(FALSE, 1, 2, 24, 44100), STATUS_NO_MATCH);
  EXPECT_EQ(adapter->SetStreamFormat(FALSE, 1, 2, 24, 48000), STATUS_SUCCESS);
  EXPECT_EQ(adapter->SetStreamFormat(TRUE, 1, 2, 13, 48000), STATUS_NO_MATCH);
  EXPECT_EQ(adapter->SetStreamFormat(TRUE, 1, 2, 16, 48000), STATUS_SUCCESS);
  EXPECT_EQ(adapter->CloseStreamFormat(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->CloseStreamFormat(FALSE), STATUS_SUCCESS);
}

TEST_P(AudioDriverTest, FilterHandlesOpenByNameAndTheChannelIsRoutedToTheDriver) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  auto entries = pnp().Interfaces(KSCATEGORY_AUDIO);
  ASSERT_EQ(entries.size(), 1u);
  std::u16string link = entries[0].symbolicLink;
  // Cuts the reference string off the link: a link ending in \wave_48000 leaves the part before
  // that backslash, to which other names can be appended.
  std::u16string base = link.substr(0, link.rfind(u'\\'));
  tvq7sim::File filter;
  EXPECT_EQ(tvq7sim::File::Open(link, &filter), STATUS_SUCCESS);
  // The private channel opens by its name in any letter case.
  for (const char16_t *name : {u"\\asio", u"\\ASIO", u"\\AsIo"}) {
    tvq7sim::File channel;
    EXPECT_EQ(tvq7sim::File::Open(base + name, &channel), STATUS_SUCCESS) << tvq7sim::ToUtf8(name);
  }
  // Names that are not the channel's go to the framework.
  for (const char16_t *name : {u"\\asio2", u"\\asi", u"\\wave_44100"}) {
    tvq7sim::File other;
    EXPECT_EQ(tvq7sim::File::Open(base + name, &other), STATUS_OBJECT_NAME_NOT_FOUND) << tvq7sim::ToUtf8(name);
  }
  // A filter handle's requests never reach the channel's handlers.
  ULONG_PTR got = 0;
  // The same control code succeeds on a handle the channel owns, in
  // ChannelRequestsReachTheChannelAndRefusalsCarryNoBytes, so the refusal here depends on the
  // handle and not on the code.
  EXPECT_EQ(filter.DeviceControl(0x222000, nullptr, 0, nullptr, 0, &got), STATUS_INVALID_DEVICE_REQUEST);
  filter.Close();
}

TEST_P(AudioDriverTest, PowerDownAndUpReachTheAdapter) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  auto *object = static_cast<CUSBAudioAdapter *>(adapter);
  EXPECT_EQ(object->PowerState(), PowerDeviceD0);
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(object->PowerState(), PowerDeviceD3);
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(object->PowerState(), PowerDeviceD0);
  // The system going to sleep has to take the device to D3 by itself, with no device power request
  // from the test.
  ASSERT_EQ(pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(object->PowerState(), PowerDeviceD3);
  ASSERT_EQ(pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(object->PowerState(), PowerDeviceD0);
  // A power cycle must not take the filter's interface away or rename it.
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_48000"});
  // Back at D0 both streaming interfaces went to zero bandwidth without a failure.
  for (const auto &t : machine().Trace())
    EXPECT_EQ(t.message.find("zero bandwidth at D0 failed"), std::string::npos) << t.message;
}

TEST_P(AudioDriverTest, RemovalUnloadsWithNothingLeft) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  // Shows that the counter really counts while the driver runs, which gives the 0 after the
  // removal its meaning.
  EXPECT_GT(tvq7sim::portcls::LiveObjects(), 0u);
  ASSERT_EQ(pnp().QueryRemoveAndRemove(pdo_), STATUS_SUCCESS);
  // The device is still plugged in, so its state is Removed and it can arrive again; after an
  // unplug the tests expect Deleted.
  EXPECT_EQ(pnp().StateOf(pdo_), DeviceState::Removed);
  EXPECT_EQ(pnp().QueryRemoveAndRemove(pdo_), STATUS_INVALID_DEVICE_STATE);  // a second removal
  EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  EXPECT_TRUE(Published().empty());
  bool unload = false;
  for (const auto &t : machine().Trace()) unload = unload || t.message == "UsbAudio!DriverUnload\n";
  EXPECT_TRUE(unload);
  // And it starts again.
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_48000"});
}

TEST_P(AudioDriverTest, SurpriseRemovalAfterQueryRemoveShutsDownOnce) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  auto *object = static_cast<CUSBAudioAdapter *>(Adapter());
  std::u16string link = pnp().Interfaces(KSCATEGORY_AUDIO)[0].symbolicLink;
  std::u16string asio = link.substr(0, link.rfind(u'\\')) + u"\\asio";
  // The query alone marks the removal as seen. Cancelling it brings the device back to PnP but
  // does not clear the mark, which is why the channel open fails afterwards.
  ASSERT_EQ(pnp().SendPnp(pdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(object->RemovalSeen());
  ASSERT_EQ(pnp().SendPnp(pdo_, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  // Once a removal was seen, channel opens fail for good.
  tvq7sim::File channel;
  EXPECT_EQ(tvq7sim::File::Open(asio, &channel), STATUS_DELETE_PENDING);
  // The removal now runs on an adapter that already saw one, and still has to end with the driver
  // unloaded.
  controller_->Unplug(*device_);  // surprise removal, then removal
  EXPECT_EQ(pnp().StateOf(pdo_), DeviceState::Deleted);
  EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
}

// Without a query beforehand, the surprise removal is the first the adapter hears of its end.
TEST_P(AudioDriverTest, SurpriseRemovalWhileStarted) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  controller_->Unplug(*device_);
  EXPECT_EQ(pnp().StateOf(pdo_), DeviceState::Deleted);
  EXPECT_TRUE(Published().empty());
  EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
}

// Fails one framework routine at a time on the same device. Each pass begins from what the
// previous failure left, so anything left behind would also disturb the following passes.
TEST_P(AudioDriverTest, EachFailingFrameworkCallLeavesTheDeviceStoppedWithNothingLeft) {
  for (const char *routine : {"PcNewPort", "IPort::Init", "PcRegisterSubdevice", "PcRegisterAdapterPowerManagement",
                              "PcAddAdapterDevice", "PcInitializeAdapterDriver"}) {
    SCOPED_TRACE(routine);
    std::string name = routine;
    // The lambda keeps its own copy of the name, and comparing through std::string compares the
    // text rather than the pointers.
    tvq7sim::portcls::SetFailureInjector(
        [name](const char *r) { return name == r ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS; });
    EXPECT_NE(Install(), STATUS_SUCCESS);
    EXPECT_NE(pnp().StateOf(pdo_), DeviceState::Started);
    EXPECT_TRUE(Published().empty());
    EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  }
  // Cleared before the last arrival, which must succeed: the failures above have not damaged the
  // device for a normal start.
  tvq7sim::portcls::SetFailureInjector(nullptr);
  EXPECT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
}

TEST_P(AudioDriverTest, NoMemoryAtEachAllocationOfTheStartLeavesNothing) {
  // Fails the n-th pool allocation of the start, for every n until the start
  // needs fewer.
  int failed = 0;
  // The loop normally ends at the break, once a start makes no n-th allocation. 400 only bounds
  // it.
  for (int n = 0; n < 400; ++n) {
    int count = 0;
    bool hit = false;
    // The injector refers to locals of this pass, so it has to be taken out before they go out of
    // scope.
    machine().SetPoolFailureInjector([&](const tvq7sim::PoolRequest &) {
      // With n = 3, requests 0, 1 and 2 go through, the fourth fails, and later ones pass again
      // because count has moved on. One start thus sees exactly one failure.
      if (count++ != n) return false;
      hit = true;
      return true;
    });
    NTSTATUS status = Install();
    // Taken out right after the start, so that the checks and the removal below run with memory
    // available.
    machine().SetPoolFailureInjector(nullptr);
    if (!hit) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      break;
    }
    if (NT_SUCCESS(status)) {
      // A failure the start survives (traced and ignored); remove to go on.
      ASSERT_EQ(pnp().QueryRemoveAndRemove(pdo_), STATUS_SUCCESS);
      continue;
    }
    failed++;
    EXPECT_NE(pnp().StateOf(pdo_), DeviceState::Started);
    EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio")) << "allocation " << n;
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u) << "allocation " << n;
  }
  // Keeps the test from passing with hardly a failure exercised: at least six different
  // allocations must have made the start fail.
  EXPECT_GT(failed, 5);
}

// Also covers the AudioDriverTest cases defined further down, since googletest combines tests and
// parameters only when it is initialized.
INSTANTIATE_TEST_SUITE_P(Models, AudioDriverTest, ::testing::Values("0A12", "0A14"));

// A device the INF does not name: no driver until one is bound to it.
class AudioDriverOtherDeviceTest : public AudioDriverTest {};

TEST_P(AudioDriverOtherDeviceTest, StaysWithoutADriverUntilBoundByHand) {
  // The INF itself installs without an error inside Install(); it is the arrival that finds no
  // driver for this device.
  EXPECT_EQ(Install(), STATUS_NO_SUCH_DEVICE);
  EXPECT_NE(pnp().StateOf(pdo_), DeviceState::Started);
  // Binding does not start the device; the arrival after it does.
  ASSERT_EQ(pnp().BindDriver(pdo_, u"tvq7audio"), STATUS_SUCCESS);
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_48000"});
}

INSTANTIATE_TEST_SUITE_P(Models, AudioDriverOtherDeviceTest, ::testing::Values("uac1"));

// Descriptors the hub takes but the function model cannot: the audio control
// header claims more class-specific bytes than the configuration holds.
class UnparseableDeviceTest : public tvq7sim::MachineTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(UnparseableDeviceTest, LeavesTheDeviceStoppedWithNothingLeft) {
  const tvq7hw::DeviceModel *model = tvq7hw::FindModel(GetParam());
  // A copy, so that the patch does not reach the model other tests use.
  tvq7hw::DeviceDescriptors d = model->descriptors;
  bool patched = false;
  // Walks the configuration descriptor by descriptor, each beginning with its own length. The
  // bound of i + 7 keeps the highest byte touched, at + 1 with at = i + 6, inside the array.
  for (size_t i = 0; i + 7 < d.configuration.size() && !patched;) {
    uint8_t len = d.configuration[i];
    // A length of 0 would never advance the walk, and a descriptor needs at least its length and
    // type bytes.
    if (len < 2) break;
    // CS_INTERFACE (0x24), HEADER (0x01) of the audio control interface.
    if (d.configuration[i + 1] == 0x24 && d.configuration[i + 2] == 0x01) {
      // Finds wTotalLength of the header. The two bytes at i + 3 are the audio class version, low
      // byte first: 00 02 is version 2.0, where a category byte comes before the length and puts
      // it at i + 6. Otherwise it is at i + 5.
      size_t at = model->descriptors.configuration[i + 3] == 0x00 && d.configuration[i + 4] == 0x02 ? i + 6 : i + 5;
      // Low byte first, FF 7F reads as 0x7FFF, or 32767 bytes.
      d.configuration[at] = 0xFF;
      d.configuration[at + 1] = 0x7F;
      // Ends the walk at the first match. In an audio streaming interface the same type and
      // subtype bytes mark a different descriptor, which must stay as it is.
      patched = true;
    }
    i += len;
  }
  // Without a patched header the rest would start an ordinary device.
  ASSERT_TRUE(patched);
  {
    // The scope destroys the device and the controller before the PnP side is shut down.
    tvq7sim::HostController controller;
    tvq7hw::AudioDevice::Options options;
    // The device is built from bare descriptors here, so the model's profile has to be passed
    // separately.
    options.profile = model->profile;
    tvq7hw::AudioDevice device(d, options);
    std::string module = TVQ7AUDIO_MODULE, error;
    // Unlike in AudioDriverTest, the driver is installed before the device is plugged in, so the
    // start is attempted during Plug(). Plugging succeeds all the same, and the outcome of the
    // start is read from arrivalStatus.
    ASSERT_EQ(Pnp::Current().InstallInf(TVQ7AUDIO_INF, module.substr(0, module.rfind('/')), &error), STATUS_SUCCESS);
    ASSERT_EQ(controller.Plug(device), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = controller.Functions(device).front().pdo;
    EXPECT_EQ(controller.Functions(device).front().arrivalStatus, STATUS_NOT_SUPPORTED);
    EXPECT_NE(Pnp::Current().StateOf(pdo), DeviceState::Started);
    // Asks for disabled interfaces too, so this shows that none was registered at all, not just
    // that none is enabled.
    EXPECT_TRUE(Pnp::Current().Interfaces(KSCATEGORY_AUDIO, true).empty());
    EXPECT_FALSE(Pnp::Current().IsDriverLoaded(u"tvq7audio"));
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
    controller.Unplug(device);
  }
  Pnp::Current().Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Models, UnparseableDeviceTest, ::testing::Values("0A12", "0A14"));

}  // namespace

namespace {

// The same fixture under its own name, so that these tests run with one model instead of both.
class AudioDriverHandleTest : public AudioDriverTest {};

TEST_P(AudioDriverHandleTest, AFilterHandleOpenAcrossARateChangeClosesCleanly) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  tvq7sim::File filter;
  ASSERT_EQ(tvq7sim::File::Open(pnp().Interfaces(KSCATEGORY_AUDIO)[0].symbolicLink, &filter), STATUS_SUCCESS);
  ASSERT_EQ(Adapter()->ChangeSampleRate(96000, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_96000"});
  // Counted after the rate change, while the open handle still keeps the old port alive. Only then
  // can the drop after Close() be put down to that port.
  size_t withHandle = tvq7sim::portcls::LiveObjects();
  filter.Close();
  EXPECT_LT(tvq7sim::portcls::LiveObjects(), withHandle);  // the old port went with its last handle
}

INSTANTIATE_TEST_SUITE_P(Models, AudioDriverHandleTest, ::testing::Values("0A14"));

}  // namespace

namespace {

TEST_P(AudioDriverHandleTest, AFilterHandleOpenAtRemovalLeavesNothingBehind) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  tvq7sim::File filter;
  ASSERT_EQ(tvq7sim::File::Open(pnp().Interfaces(KSCATEGORY_AUDIO)[0].symbolicLink, &filter), STATUS_SUCCESS);
  // The handle is still open when the device goes. The objects must be gone and the driver
  // unloaded before the handle is closed, and the late Close() must still work.
  controller_->Unplug(*device_);
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
  filter.Close();
}

}  // namespace

namespace {

// A handle the private channel owns (its context in FsContext2) reaches the
// channel's handlers; what they refuse the routing completes with no bytes.
TEST_P(AudioDriverHandleTest, ChannelRequestsReachTheChannelAndRefusalsCarryNoBytes) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  tvq7sim::File handle;
  ASSERT_EQ(tvq7sim::File::Open(pnp().Interfaces(KSCATEGORY_AUDIO)[0].symbolicLink, &handle), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  // Taken from the pool because the channel's close frees it; a context on the stack could not be
  // used here.
  auto *context = static_cast<PASIO_FILE_CONTEXT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ASIO_FILE_CONTEXT), 'ABSU'));
  ASSERT_NE(context, nullptr);
  context->Signature = ASIO_FILE_CONTEXT_SIGNATURE;
  context->Adapter = adapter;
  context->State = 1;
  adapter->AddRef();  // the reference a channel open takes
  PVOID filterContext = handle.Object()->FsContext;
  // Turns an ordinary filter handle into one the routing takes for the channel's.
  handle.Object()->FsContext2 = context;
  UCHAR buffer[16];
  // Preset to 99 so that a refusal which leaves the byte count untouched is noticed.
  ULONG_PTR got = 99;
  EXPECT_EQ(handle.Read(buffer, sizeof buffer, &got), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(got, 0u);
  got = 99;
  EXPECT_EQ(handle.Write(buffer, sizeof buffer, &got), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(got, 0u);
  got = 99;
  EXPECT_EQ(handle.DeviceControl(0x222014, nullptr, 0, buffer, 8, &got), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(handle.DeviceControl(0x222000, nullptr, 0, buffer, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 8u);
  // A context without the signature is the framework's.
  context->Signature = 0x12345678;
  // The different status tells who answered: the channel refuses a read with STATUS_UNSUCCESSFUL,
  // the framework with STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_EQ(handle.Read(buffer, sizeof buffer, &got), STATUS_INVALID_DEVICE_REQUEST);
  // Has to be restored before the close, which must find the channel's context in order to free it
  // and drop the adapter reference.
  context->Signature = ASIO_FILE_CONTEXT_SIGNATURE;
  // The close frees the context and drops the reference; the filter's part
  // of the handle goes with the device.
  (void)filterContext;
  handle.Close();
  controller_->Unplug(*device_);
  EXPECT_FALSE(pnp().IsDriverLoaded(u"tvq7audio"));
}

}  // namespace

namespace {

TEST_P(AudioDriverTest, StreamingModeFollowsNativeDsdSupport) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  auto *adapter = static_cast<CUSBAudioAdapter *>(Adapter());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->SelectStreamingMode(0), STATUS_SUCCESS);
  // Without native DSD only mode 0 is accepted, and the rest of the test does not apply.
  if (!adapter->IsDsdSupported()) {
    EXPECT_EQ(adapter->SelectStreamingMode(1), STATUS_NOT_SUPPORTED);
    return;
  }
  ASSERT_EQ(adapter->SelectStreamingMode(1), STATUS_SUCCESS);
  // Asks the simulated device rather than the driver, so the mode must really have reached every
  // streaming interface.
  for (PSTREAMING_INTERFACE s = adapter->Model()->GetStreamingInterfaces(); s; s = s->Next)
    EXPECT_EQ(device_->StreamingMode(s->bInterfaceNumber), 1u) << int(s->bInterfaceNumber);
  // Back at D0 the device hears the mode again.
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  for (PSTREAMING_INTERFACE s = adapter->Model()->GetStreamingInterfaces(); s; s = s->Next)
    EXPECT_EQ(device_->StreamingMode(s->bInterfaceNumber), 1u) << int(s->bInterfaceNumber);
  // Going back to 0 after 1 shows that the device follows the switch in both directions.
  ASSERT_EQ(adapter->SelectStreamingMode(0), STATUS_SUCCESS);
  for (PSTREAMING_INTERFACE s = adapter->Model()->GetStreamingInterfaces(); s; s = s->Next)
    EXPECT_EQ(device_->StreamingMode(s->bInterfaceNumber), 0u) << int(s->bInterfaceNumber);
}

}  // namespace

namespace {

TEST_P(AudioDriverTest, ARateChangeWhoseRegistrationFailsStillReportsSuccess) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  // Only the registration of the new filter fails; the rate change itself goes through.
  tvq7sim::portcls::SetFailureInjector(
      [](const char *r) { return std::string(r) == "PcRegisterSubdevice" ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS; });
  EXPECT_EQ(adapter->ChangeSampleRate(96000, nullptr), STATUS_SUCCESS);
  tvq7sim::portcls::SetFailureInjector(nullptr);
  // The old filter was withdrawn before the new one failed to register, so no interface is left,
  // yet the new rate is stored.
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(registry().GetDword(Key(), u"SampleRate"), 96000u);
  // The next change brings the filter back.
  EXPECT_EQ(adapter->ChangeSampleRate(44100, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Published(), std::vector<std::u16string>{u"wave_44100"});
}

}  // namespace

namespace {

TEST_P(AudioDriverTest, SignalProcessingModesOfEachPin) {
  ASSERT_EQ(Install(), STATUS_SUCCESS);
  PUSBAUDIOADAPTER adapter = Adapter();
  const PCFILTER_DESCRIPTOR *filter = adapter->GetFilterDescription();
  ASSERT_NE(filter, nullptr);
  const GUID defaultMode = {STATIC_AUDIO_SIGNALPROCESSINGMODE_DEFAULT};
  // Runs one past the last pin on purpose, to cover the first invalid pin number.
  for (ULONG pin = 0; pin <= filter->PinCount; ++pin) {
    SCOPED_TRACE(pin);
    GUID modes[2] = {};
    // Goes in as the room in the array and comes back as the number of modes, or as 0 on a refused
    // pin.
    ULONG count = 2;
    NTSTATUS status = adapter->GetSignalProcessingModes(pin, modes, &count);
    if (pin == filter->PinCount) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(count, 0u);
      continue;
    }
    if (UsbAudioFilterPin(filter, pin)->Pin.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
      EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(count, 0u);
      continue;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(IsEqualGUID(modes[0], defaultMode));
    // A buffer with no room is an error that still reports the count needed. A null buffer,
    // further down, is a plain question for the count and succeeds.
    count = 0;
    EXPECT_EQ(adapter->GetSignalProcessingModes(pin, modes, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 0;
    EXPECT_EQ(adapter->GetSignalProcessingModes(pin, nullptr, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
  }
  // The count pointer is required even when no buffer is given.
  EXPECT_EQ(adapter->GetSignalProcessingModes(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
