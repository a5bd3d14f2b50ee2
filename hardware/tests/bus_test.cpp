// The device model on the simulated bus: plugged into the host controller and
// reached through the USB stack the way a driver reaches it.
#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tvq7hw/audio_device.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"

namespace tvq7hw {
namespace {

class BusTest : public tvq7sim::MachineTest {
 protected:
  static NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    return status;
  }
};

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

TEST_F(BusTest, InterfaceModelsSplitIntoAudioAndMidiFunctions) {
  for (const DeviceModel &m : BuiltInModels()) {
    SCOPED_TRACE(m.name);
    tvq7sim::HostController hc;
    AudioDevice device(m);
    ASSERT_EQ(hc.Plug(device), STATUS_SUCCESS);
    auto functions = hc.Functions(device);
    ASSERT_EQ(functions.size(), 2u);
    const auto &ids = functions[0].hardwareIds;
    EXPECT_NE(std::find(ids.begin(), ids.end(), Wide(m.hardwareId)), ids.end());
    EXPECT_EQ(functions[0].firstInterface, 0);
    EXPECT_EQ(functions[0].interfaceCount, 3);
    EXPECT_EQ(functions[1].firstInterface, 3);
    hc.Unplug(device);
  }
}

TEST_F(BusTest, ClassRequestThroughTheStack) {
  tvq7sim::HostController hc;
  AudioDevice device(*FindModel("0A12"));
  ASSERT_EQ(hc.Plug(device), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = hc.Functions(device)[0].pdo;
  ASSERT_NE(pdo, nullptr);
  // Sampling-frequency RANGE of the render clock, first the head.
  URB urb = {};
  uint8_t buffer[16] = {};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x02, 0x0100, 10 << 8, buffer,
                        nullptr, sizeof buffer, nullptr);
  ASSERT_EQ(SubmitSync(pdo, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 16u);
  EXPECT_EQ(buffer[0], 10);  // ten rates
  EXPECT_EQ(buffer[2] | (buffer[3] << 8) | (buffer[4] << 16), 44100);

  // A request the device refuses comes back as the stack reports a stall.
  URB bad = {};
  UsbBuildVendorRequest(&bad, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x02, 0x0100, 99 << 8, buffer,
                        nullptr, sizeof buffer, nullptr);
  EXPECT_EQ(SubmitSync(pdo, &bad), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bad.UrbHeader.Status, USBD_STATUS_STALL_PID);

  device.Unplug();
  machine().RunFor(5 * tvq7sim::kMillisecond);
  EXPECT_FALSE(hc.IsPlugged(device) && device.IsConnected());
}

}  // namespace
}  // namespace tvq7hw
