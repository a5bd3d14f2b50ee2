// The USB headers on their own: sizes the drivers rely on, request codes and
// the URB build helpers.
#include <wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>
#include <usbuser.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Pins the binary layout and constants of the USB headers, then runs the inline URB builders on
// local storage and reads the fields back. No device, controller or machine is involved. The sizes
// are written as a fixed part plus a part per packet or pipe, so 64 isochronous packets give 152 +
// 12 * 64 = 920 bytes. Those sums hold for 64-bit pointers.
TEST(UsbHeaders, SizesDriversBuildRequestsFrom) {
  EXPECT_EQ(136u, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  EXPECT_EQ(128u, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  EXPECT_EQ(152u + 12u * 64u, GET_ISO_URB_SIZE(64));
  EXPECT_EQ(920u, GET_ISO_URB_SIZE(64));
  EXPECT_EQ(56u + 24u * 3u, GET_SELECT_INTERFACE_REQUEST_SIZE(3));
  EXPECT_EQ(24u + 24u * 3u, GET_USBD_INTERFACE_SIZE(3));
  EXPECT_EQ(72u, sizeof(USB_BUS_INTERFACE_USBDI_V1));
  EXPECT_EQ(24u, sizeof(USB_CONTROLLER_INFO_0));
  EXPECT_EQ(40u, sizeof(USBUSER_CONTROLLER_INFO_0));
  EXPECT_EQ(6u, FIELD_OFFSET(USB_HUB_NAME, HubName) + sizeof(WCHAR));
}

TEST(UsbHeaders, RequestCodes) {
  // Control codes pack device type, function and method: 0x22 in the high word, function 0 and
  // method 3 give 0x220003. In 0x220424 the function is 0x109, shifted left by two.
  EXPECT_EQ(0x220003u, IOCTL_INTERNAL_USB_SUBMIT_URB);
  EXPECT_EQ(0x220424u, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME);
  EXPECT_EQ(0x220438u, IOCTL_USB_USER_REQUEST);
  // Direction IN is bit 0 and the ASAP flag is bit 2, so together they make 5.
  EXPECT_EQ(5u, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  EXPECT_TRUE(USBD_ERROR(USBD_STATUS_BAD_START_FRAME));
  // USBD_STATUS is signed, so the cast keeps the comparison unsigned.
  EXPECT_EQ(0xC0000A00u, (ULONG)USBD_STATUS_BAD_START_FRAME);
  EXPECT_TRUE(USBD_SUCCESS(USBD_STATUS_SUCCESS));
  EXPECT_TRUE(USBD_PENDING(USBD_STATUS_PENDING));
  EXPECT_TRUE(USBD_HALTED(USBD_STATUS_STALL_PID));
}

TEST(UsbHeaders, SelectInterfaceBuilderSizesTheInterfaceRecord) {
  // The byte array is accessed as a URB, which contains pointers and so needs their alignment.
  alignas(8) unsigned char storage[sizeof(URB) + GET_SELECT_INTERFACE_REQUEST_SIZE(2)] = {};
  PURB urb = reinterpret_cast<PURB>(storage);
  const USHORT length = (USHORT)GET_SELECT_INTERFACE_REQUEST_SIZE(2);
  UsbBuildSelectInterfaceRequest(urb, length, (USBD_CONFIGURATION_HANDLE)0x1234, 3, 1);
  EXPECT_EQ(URB_FUNCTION_SELECT_INTERFACE, urb->UrbHeader.Function);
  EXPECT_EQ(104u, urb->UrbHeader.Length);
  // The interface record starts 32 bytes into the request, so its length is 104 - 32 = 72.
  EXPECT_EQ(24u + 2u * 24u, urb->UrbSelectInterface.Interface.Length);
  EXPECT_EQ(3u, urb->UrbSelectInterface.Interface.InterfaceNumber);
  EXPECT_EQ(1u, urb->UrbSelectInterface.Interface.AlternateSetting);
}

TEST(UsbHeaders, VendorRequestBuilder) {
  URB urb;
  std::memset(&urb, 0, sizeof(urb));
  UCHAR data[4] = {};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, 0x01, 0x0100, 0x0A00, data, nullptr, sizeof(data), nullptr);
  EXPECT_EQ(136u, urb.UrbHeader.Length);
  EXPECT_EQ(0x01u, urb.UrbControlVendorClassRequest.Request);
  EXPECT_EQ(0x0100u, urb.UrbControlVendorClassRequest.Value);
  EXPECT_EQ(0x0A00u, urb.UrbControlVendorClassRequest.Index);
  EXPECT_EQ(4u, urb.UrbControlVendorClassRequest.TransferBufferLength);
}

TEST(UsbHeaders, SetupPacketBitFields) {
  USB_DEFAULT_PIPE_SETUP_PACKET setup;
  std::memset(&setup, 0, sizeof(setup));
  // 0xA1 is binary 1 01 00001: direction in bit 7, type in bits 6 and 5, recipient in the low five
  // bits.
  setup.bmRequestType.B = 0xA1;  // device-to-host, class, interface
  EXPECT_EQ(1u, setup.bmRequestType.Dir);
  EXPECT_EQ(BMREQUEST_CLASS, setup.bmRequestType.Type);
  EXPECT_EQ(BMREQUEST_TO_INTERFACE, setup.bmRequestType.Recipient);
}

}  // namespace
