// The hub: composite devices split into function PDOs with their ids, a
// driver stack on a function, unplug, and the USBD client handle.
#include <gtest/gtest.h>

#include <usbbusif.h>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using tvq7sim::kMillisecond;
using tvq7sim::UsbSpeed;

// An audio function under an association (control, two streaming
// interfaces) and a MIDI streaming interface of its own.
Bytes CompositeConfig() {
  // The association covers interfaces 0 to 2 and leaves interface 3 outside it, which is where the
  // expected split into functions of three interfaces and one interface comes from. The third
  // argument of Interface equals the number of Endpoint calls that follow it, so change the two
  // together. Alternate 0 of the streaming interfaces 1 and 2 has no endpoints; their pipes exist
  // only in alternate 1.
  return ConfigBuilder()
      .Iad(0, 3, 0x01, 0x00, 0x20)
      .Interface(0, 0, 0, 0x01, 0x01, 0x20)
      .Interface(1, 0, 0, 0x01, 0x02, 0x20)
      .Interface(1, 1, 2, 0x01, 0x02, 0x20)
      .Endpoint(0x01, 0x05, 392, 1)
      .Endpoint(0x81, 0x11, 4, 4)
      .Interface(2, 0, 0, 0x01, 0x02, 0x20)
      .Interface(2, 1, 1, 0x01, 0x02, 0x20)
      .Endpoint(0x82, 0x05, 392, 1)
      .Interface(3, 0, 2, 0x01, 0x03, 0x00)
      .Endpoint(0x03, USB_ENDPOINT_TYPE_BULK, 512, 0)
      .Endpoint(0x83, USB_ENDPOINT_TYPE_BULK, 512, 0)
      .Build();
}

class HubTest : public UsbStackTest {
 protected:
  // A derived destructor body runs before the base destructor, so the controller goes while the
  // rest of the fixture still exists.
  ~HubTest() override { hc_.reset(); }
};

TEST_F(HubTest, CompositeDeviceSplitsIntoFunctionsWithTheirIds) {
  // The last argument, 0x0105, comes back as REV_0105 in the second hardware id.
  TestDevice device(DeviceDescriptor(0x3E0B, 0x0A12, 0xEF, 0x02, 0x01, 0x0200, 0x0105), CompositeConfig(),
                    UsbSpeed::High);
  ASSERT_EQ(STATUS_SUCCESS, hc().Plug(device));
  auto functions = hc().Functions(device);
  // An ASSERT, because the checks below index both entries.
  ASSERT_EQ(2u, functions.size());
  EXPECT_EQ((std::vector<std::u16string>{u"USB\\VID_3E0B&PID_0A12&MI_00", u"USB\\VID_3E0B&PID_0A12&REV_0105&MI_00"}),
            functions[0].hardwareIds);
  // The ids drop one field at a time, from the most specific to the bare class. SubClass_01 is the
  // value of interface 0; the association itself was built with 0x00 there.
  EXPECT_EQ((std::vector<std::u16string>{u"USB\\Class_01&SubClass_01&Prot_20", u"USB\\Class_01&SubClass_01",
                                         u"USB\\Class_01"}),
            functions[0].compatibleIds);
  EXPECT_EQ(0, functions[0].firstInterface);
  EXPECT_EQ(3, functions[0].interfaceCount);
  // The MI_ number is the function's first interface, 3, and not its index in the list, 1.
  EXPECT_EQ(u"USB\\VID_3E0B&PID_0A12&MI_03", functions[1].hardwareIds[0]);
  EXPECT_EQ(u"USB\\Class_01&SubClass_03&Prot_00", functions[1].compatibleIds[0]);
  EXPECT_EQ(1, functions[1].interfaceCount);
  EXPECT_NE(functions[0].instanceId, functions[1].instanceId);
  // Looked up by device id, as PnP compares names; no id names the first.
  EXPECT_EQ(functions[1].pdo, hc().FunctionPdo(device, u"usb\\vid_3e0b&pid_0a12&mi_03"));
  EXPECT_EQ(functions[0].pdo, hc().FunctionPdo(device, u""));
  // Interface 1 lies inside the first function, so it has no PDO of its own and the lookup gives
  // null.
  EXPECT_EQ(nullptr, hc().FunctionPdo(device, u"USB\\VID_3E0B&PID_0A12&MI_01"));
  // No driver is installed for them.
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, functions[0].arrivalStatus);
  std::u16string path = tvq7sim::Pnp::Current().InstancePath(functions[0].pdo);
  // The instance path is the first hardware id, a backslash and the instance id.
  EXPECT_EQ(u"USB\\VID_3E0B&PID_0A12&MI_00\\" + functions[0].instanceId, path);
  hc().Unplug(device);
}

// Two ways to avoid the split: a single interface under device class 0, and a device class of 0xFF
// even though the configuration has four interfaces. The ids then carry no MI_ part. The
// compatible id is built from the interface in the first case and from the device descriptor in
// the second.
TEST_F(HubTest, DeviceWithOneInterfaceOrADeviceClassIsOneFunction) {
  struct Case {
    UCHAR deviceClass;
    Bytes config;
    const char16_t *compatible;
  } cases[] = {
      {0x00, ConfigBuilder().Interface(0, 0, 0, 0x01, 0x01, 0x00).Build(), u"USB\\Class_01&SubClass_01&Prot_00"},
      {0xFF, CompositeConfig(), u"USB\\Class_FF&SubClass_00&Prot_00"},
  };
  for (const Case &c : cases) {
    TestDevice device(DeviceDescriptor(0x1111, 0x2222, c.deviceClass), c.config, UsbSpeed::Full);
    ASSERT_EQ(STATUS_SUCCESS, hc().Plug(device));
    auto functions = hc().Functions(device);
    ASSERT_EQ(1u, functions.size());
    EXPECT_EQ(u"USB\\VID_1111&PID_2222", functions[0].hardwareIds[0]);
    EXPECT_EQ(u"USB\\VID_1111&PID_2222&REV_0100", functions[0].hardwareIds[1]);
    EXPECT_EQ(c.compatible, functions[0].compatibleIds[0]);
    // The device is a local of the loop body, so it is unplugged before the pass ends and destroys
    // it.
    hc().Unplug(device);
    EXPECT_FALSE(hc().IsPlugged(device));
  }
}

// Both PDOs stand for one physical device with one active configuration. The test reads the
// descriptor through one function, configures through the other, then selects again through the
// first and checks that nothing already set up was undone.
TEST_F(HubTest, EveryFunctionSeesTheWholeConfigurationAndSharesIt) {
  Bytes config = CompositeConfig();
  TestDevice device(DeviceDescriptor(0x3E0B, 0x0A12, 0xEF, 0x02, 0x01), config, UsbSpeed::High);
  PDEVICE_OBJECT audio = Plug(device, 0);
  PDEVICE_OBJECT midi = hc().Functions(device)[1].pdo;
  std::vector<uint8_t> buffer(1024);
  // Zeroed storage for the whole URB union, although the request built in it uses just the control
  // descriptor member.
  std::vector<unsigned char> storage(sizeof(URB), 0);
  PURB urb = reinterpret_cast<PURB>(storage.data());
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, buffer.data(), nullptr, ULONG(buffer.size()), nullptr);
  ASSERT_EQ(STATUS_SUCCESS, SubmitSync(midi, urb));
  // On return TransferBufferLength holds the bytes delivered rather than the 1024 asked for, so it
  // cuts the buffer to the descriptor. The request went to the MIDI PDO, yet the audio interfaces
  // are in the answer too.
  EXPECT_EQ(config, Bytes(buffer.begin(), buffer.begin() + urb->UrbControlDescriptorRequest.TransferBufferLength));
  // The audio function configures the device and opens a streaming setting...
  auto audioRecords = SelectConfiguration(audio, config);
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(audio, 1, 1, 2));
  EXPECT_EQ(1, device.Alternate(1));
  // Taken after the audio setup, so that the loop at the end looks at just the control requests
  // caused by the MIDI function's selection.
  size_t controls = device.Controls().size();
  // ... and the MIDI function's select-configuration leaves it alone.
  auto midiRecords = SelectConfiguration(midi, config);
  // One record per interface of the device, including the three that belong to the audio function.
  ASSERT_EQ(4u, midiRecords.size());
  EXPECT_EQ(1, device.Alternate(1));
  EXPECT_EQ(1, Info(midiRecords[1])->AlternateSetting);
  // Alternate 1 of this interface has two endpoints, but the record given to the MIDI function
  // lists none of them.
  EXPECT_EQ(0u, Info(midiRecords[1])->NumberOfPipes);  // the audio function's pipes
  EXPECT_EQ(2u, Info(midiRecords[3])->NumberOfPipes);
  EXPECT_EQ(0x83, Info(midiRecords[3])->Pipes[1].EndpointAddress);
  for (size_t i = controls; i < device.Controls().size(); ++i)
    EXPECT_NE(USB_REQUEST_SET_CONFIGURATION, device.Controls()[i].setup.bRequest);
  hc().Unplug(device);
}

// A pass-through function driver that remembers the PnP requests it saw.
struct SeenPnp {
  // Kept in order of arrival; the unplug test relies on the last entry being the remove request.
  std::vector<UCHAR> minors;
  NTSTATUS lateStatus = STATUS_PENDING;  // a request sent on surprise removal, before passing it down
  USBD_STATUS lateUsbd = 0;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
};
// Global because the driver callbacks get no pointer to the test. The test that uses it resets it
// before installing the driver.
SeenPnp g_seen;

// The device extension holds a single pointer, the next lower device. No completion routine is
// set, so the stack location can be skipped, and the IRP must not be touched once IoCallDriver has
// been called.
NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  auto *lower = *static_cast<PDEVICE_OBJECT *>(fdo->DeviceExtension);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS PnpDispatch(PDEVICE_OBJECT fdo, PIRP irp) {
  auto *lower = *static_cast<PDEVICE_OBJECT *>(fdo->DeviceExtension);
  // Copied now because it is needed again after the IRP has been passed down, when the IRP may
  // already be gone.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  g_seen.minors.push_back(minor);
  if (minor == IRP_MN_SURPRISE_REMOVAL) {
    std::vector<unsigned char> storage(sizeof(URB), 0);
    PURB urb = reinterpret_cast<PURB>(storage.data());
    urb->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    // Sent before the removal itself goes down, while this device is still attached. The results
    // go to g_seen because the test can look at them only after Unplug returns.
    g_seen.lateStatus = UsbStackTest::SubmitSync(lower, urb);
    g_seen.lateUsbd = urb->UrbHeader.Status;
  }
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(lower, irp);
  // The lower device handles the removal first; then this one detaches and is deleted. Deleting it
  // frees the extension, which is why the lower pointer was copied to a local.
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  // The extension is sized for exactly one pointer, the one PassDown and PnpDispatch read back.
  NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  *static_cast<PDEVICE_OBJECT *>(fdo->DeviceExtension) = lower;
  // A driver that creates a device in AddDevice has to clear this flag itself once the device is
  // ready.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  g_seen.lower = lower;
  g_seen.fdo = fdo;
  return STATUS_SUCCESS;
}

NTSTATUS PassDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Fill the table first and override PnP afterwards; in the other order the loop would replace
  // PnpDispatch.
  for (auto &f : driver->MajorFunction) f = PassDown;
  driver->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

TEST_F(HubTest, DriverStartsOnItsFunctionAndUnplugEndsItsTransfers) {
  g_seen = SeenPnp();
  tvq7sim::DriverPackage package;
  package.service = u"usbpass";
  package.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&MI_03"};
  package.entry = PassDriverEntry;
  // Installed before the plug, so the MIDI function finds its driver on arrival. The hardware id
  // names MI_03, which leaves the audio function without one.
  ASSERT_EQ(STATUS_SUCCESS, tvq7sim::Pnp::Current().InstallDriver(package));
  Bytes config = CompositeConfig();
  TestDevice device(DeviceDescriptor(0x3E0B, 0x0A12, 0xEF, 0x02, 0x01), config, UsbSpeed::High);
  ASSERT_EQ(STATUS_SUCCESS, hc().Plug(device));
  auto functions = hc().Functions(device);
  EXPECT_EQ(STATUS_SUCCESS, functions[1].arrivalStatus);
  // Nothing sits between the driver and the PDO, so the attach returned the PDO itself.
  ASSERT_EQ(functions[1].pdo, g_seen.lower);
  // Requests go through the driver's device object, as its own would.
  auto records = SelectConfiguration(g_seen.fdo, config);
  USBD_PIPE_HANDLE in = Info(records[3])->Pipes[1].PipeHandle;
  std::vector<uint8_t> buffer(64);
  AsyncRequest pending;
  BuildBulk(pending, in, true, buffer, USBD_SHORT_TRANSFER_OK);
  Send(g_seen.fdo, pending);
  machine().RunFor(5 * kMillisecond);
  // The test gives the device no data to send, so the bulk IN request is still waiting after 5 ms
  // and is there for the unplug to end.
  EXPECT_FALSE(pending.completed);
  hc().Unplug(device);
  // There is no Wait here: Unplug must have completed the request by the time it returns.
  ASSERT_TRUE(pending.completed);
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, pending.status);
  EXPECT_EQ(USBD_STATUS_DEVICE_GONE, pending.Urb()->UrbHeader.Status);
  EXPECT_NE(std::find(g_seen.minors.begin(), g_seen.minors.end(), IRP_MN_SURPRISE_REMOVAL), g_seen.minors.end());
  // A request sent during surprise removal fails with another NTSTATUS than the one that was
  // already pending, although both URBs say DEVICE_GONE.
  EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, g_seen.lateStatus);
  EXPECT_EQ(USBD_STATUS_DEVICE_GONE, g_seen.lateUsbd);
  EXPECT_EQ(IRP_MN_REMOVE_DEVICE, g_seen.minors.back());
  EXPECT_FALSE(device.Attached());
  EXPECT_EQ(tvq7sim::DeviceState::Deleted, tvq7sim::Pnp::Current().StateOf(functions[1].pdo));
}

TEST_F(HubTest, DeviceThatUnplugsItselfEndsItsTransfersAndFunctions) {
  Bytes config = CompositeConfig();
  TestDevice device(DeviceDescriptor(0x3E0B, 0x0A14, 0xEF, 0x02, 0x01), config, UsbSpeed::High);
  PDEVICE_OBJECT audio = Plug(device, 0);
  auto records = SelectConfiguration(audio, config);
  std::vector<unsigned char> record;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(audio, 2, 1, 1, &record));
  USBD_PIPE_HANDLE capture = Info(record)->Pipes[0].PipeHandle;
  // Eight packets at one per microframe make one high-speed frame.
  std::vector<uint8_t> buffer(8 * 392);
  std::vector<ULONG> offsets(8);
  for (ULONG k = 0; k < 8; ++k) offsets[k] = k * 392;
  AsyncRequest inFlight;
  BuildIso(inFlight, capture, true, 8, buffer, offsets, USBD_START_ISO_TRANSFER_ASAP);
  Send(audio, inFlight);
  // The device drops off the bus by itself.
  device.Disconnect();
  Wait(inFlight);
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, inFlight.status);
  EXPECT_EQ(USBD_STATUS_DEVICE_GONE, inFlight.Urb()->UrbHeader.Status);
  // The hub removes its functions.
  for (int i = 0; i < 100 && hc().IsPlugged(device); ++i) machine().RunFor(kMillisecond);
  EXPECT_FALSE(hc().IsPlugged(device));
}

TEST_F(HubTest, ClientHandleReportsTheConnectionSpeed) {
  for (UsbSpeed speed : {UsbSpeed::High, UsbSpeed::Full}) {
    TestDevice device(DeviceDescriptor(0x3E0B, 0x0A12, 0xEF, 0x02, 0x01), CompositeConfig(), speed);
    PDEVICE_OBJECT midi = Plug(device, 1);
    USBD_HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, USBD_CreateHandle(midi, midi, USBD_CLIENT_CONTRACT_VERSION_602, 'ABSU', &handle));
    // A nonzero start value shows that the query writes 0, also when it answers that the
    // capability is not supported.
    ULONG result = 7;
    NTSTATUS high = USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0,
                                            nullptr, &result);
    EXPECT_EQ(speed == UsbSpeed::High ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, high);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0,
                                      nullptr, nullptr));
    USBD_CloseHandle(handle);
    hc().Unplug(device);
  }
  USBD_HANDLE handle = nullptr;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, USBD_CreateHandle(nullptr, nullptr, 0x602, 'ABSU', &handle));
}

TEST_F(HubTest, UnusableDescriptorsAreRefused) {
  Bytes config = CompositeConfig();
  // Byte 2 is the low byte of the length, so this works as long as the size plus ten fits in one
  // byte.
  config[2] = UCHAR(config.size() + 10);  // wTotalLength past the data
  TestDevice device(DeviceDescriptor(0x3E0B, 0x0A12), config, UsbSpeed::High);
  // The refusal must show up twice: as the status of Plug and as a reported violation.
  EXPECT_VIOLATION("usb device rejected", EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, hc().Plug(device)));
  EXPECT_FALSE(hc().IsPlugged(device));
  // The device is a local of this body, so the controller is destroyed before it.
  hc_.reset();
}

}  // namespace
}  // namespace usbtest
