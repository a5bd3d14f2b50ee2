// The USBD library routines on descriptor sets a device may present.
#include <gtest/gtest.h>

#include "test_device.h"
#include "tvq7sim/machine.h"

namespace usbtest {
namespace {

// Runs the USBD parsing and request-building routines over one shared descriptor set and a few
// malformed ones. The set has three interfaces: one with a class-specific descriptor, one with an
// empty and a two-endpoint alternate, and one with two bulk endpoints. Tests take their own copy,
// view it through Cd() and compare returned pointers, lengths and fields. Expected sizes follow
// from this layout, so a change here alters the sums in the tests.
Bytes Sample() {
  return ConfigBuilder()
      .Interface(0, 0, 0, 0x01, 0x01, 0x20)
      .Raw({9, 0x24, 0x01, 0x00, 0x02, 0x08, 0x40, 0x00, 0x00})
      .Interface(1, 0, 0, 0x01, 0x02, 0x20)
      .Interface(1, 1, 2, 0x01, 0x02, 0x20)
      .Endpoint(0x01, 0x05, 392, 1)
      .Endpoint(0x81, 0x11, 4, 4)
      .Interface(2, 0, 2, 0x01, 0x03, 0x00)
      .Endpoint(0x02, 0x02, 512, 0)
      .Endpoint(0x82, 0x02, 512, 0)
      .Build();
}

// The result points into b, so b must outlive it and must not be resized.
PUSB_CONFIGURATION_DESCRIPTOR Cd(Bytes &b) { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b.data()); }

TEST(UsbdLib, ParseConfigurationDescriptorExMatchesAndSkips) {
  Bytes b = Sample();
  auto *cd = Cd(b);
  // -1 matches anything. Class 1, subclass 3 and protocol 0 occur together only in interface 2.
  PUSB_INTERFACE_DESCRIPTOR midi = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, 0, 1, 3, 0);
  ASSERT_NE(nullptr, midi);
  EXPECT_EQ(2, midi->bInterfaceNumber);
  PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 1, -1, -1, -1);
  ASSERT_NE(nullptr, alt1);
  EXPECT_EQ(2, alt1->bNumEndpoints);
  // Interface 1 has alternates 0 and 1 only, so asking for 2 finds nothing.
  EXPECT_EQ(nullptr, USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 2, -1, -1, -1));
  // From a start position past the first match.
  PUSB_INTERFACE_DESCRIPTOR next =
      USBD_ParseConfigurationDescriptorEx(cd, reinterpret_cast<PUCHAR>(alt1) + alt1->bLength, 1, -1, -1, -1, -1);
  // Only interface 2 follows alt1, so a search for interface 1 from there must not wrap back to
  // the start.
  EXPECT_EQ(nullptr, next);
  EXPECT_EQ(alt1, USBD_ParseConfigurationDescriptor(cd, 1, 1));
}

TEST(UsbdLib, ParseDescriptorsStopsAtMalformedOrOverlongDescriptors) {
  Bytes b = Sample();
  // The search skips other descriptor types, and the first endpoint it meets is the one in
  // alternate 1 of interface 1.
  auto *ep = USBD_ParseDescriptors(b.data(), ULONG(b.size()), b.data(), USB_ENDPOINT_DESCRIPTOR_TYPE);
  ASSERT_NE(nullptr, ep);
  EXPECT_EQ(0x01, reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(ep)->bEndpointAddress);
  // Each set starts with a valid 9-byte header. A zero length would never advance the walk, the
  // second set claims 7 bytes with 5 left, and the third ends before the type byte.
  struct Case {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"zero length", {9, 2, 13, 0, 1, 1, 0, 0x80, 50, 0, 5, 1, 2}},
      {"runs past the end", {9, 2, 16, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 1, 8}},
      {"one byte left", {9, 2, 10, 0, 1, 1, 0, 0x80, 50, 7}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nullptr, USBD_ParseDescriptors(c.bytes.data(), ULONG(c.bytes.size()), c.bytes.data(),
                                             USB_ENDPOINT_DESCRIPTOR_TYPE));
  }
  // Starting exactly at the end leaves nothing to read.
  EXPECT_EQ(nullptr, USBD_ParseDescriptors(b.data(), ULONG(b.size()), b.data() + b.size(), -1));
}

TEST(UsbdLib, ConfigurationRequestLayout) {
  // The request is allocated from pool, and this machine keeps the count checked at the end.
  tvq7sim::Machine machine;
  Bytes b = Sample();
  auto *cd = Cd(b);
  USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptor(cd, 0, 0), nullptr},
                                      {USBD_ParseConfigurationDescriptor(cd, 1, 1), nullptr},
                                      {USBD_ParseConfigurationDescriptor(cd, 2, 0), nullptr},
                                      {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
  ASSERT_NE(nullptr, urb);
  EXPECT_EQ(URB_FUNCTION_SELECT_CONFIGURATION, urb->UrbHeader.Function);
  // A fixed 40 bytes, then 24 per interface plus 24 per pipe: 40 + 24 + 72 + 72 = 208.
  EXPECT_EQ(40u + 24u + (24u + 48u) + (24u + 48u), urb->UrbHeader.Length);
  EXPECT_EQ(cd, urb->UrbSelectConfiguration.ConfigurationDescriptor);
  // The call stores in each list entry the address of that interface's record inside the URB.
  EXPECT_EQ(&urb->UrbSelectConfiguration.Interface, list[0].Interface);
  EXPECT_EQ(24u, list[0].Interface->Length);
  // Records are packed by their own Length, so a record without pipes takes only 24 bytes.
  EXPECT_EQ(reinterpret_cast<PUCHAR>(list[0].Interface) + 24, reinterpret_cast<PUCHAR>(list[1].Interface));
  EXPECT_EQ(1, list[1].Interface->InterfaceNumber);
  EXPECT_EQ(1, list[1].Interface->AlternateSetting);
  EXPECT_EQ(2u, list[1].Interface->NumberOfPipes);
  EXPECT_EQ(72u, list[2].Interface->Length);
  ExFreePool(urb);
  USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
  EXPECT_EQ(nullptr, USBD_CreateConfigurationRequestEx(cd, empty));
  USHORT size = 0;
  urb = USBD_CreateConfigurationRequest(cd, &size);
  ASSERT_NE(nullptr, urb);
  // This variant takes alternate 0 throughout, so interface 1 has no pipes and the total is 160
  // instead of 208.
  EXPECT_EQ(40u + 24u + 24u + 72u, size);
  ExFreePool(urb);
  // Both URBs were freed above, so anything left would come from the library, including the
  // refused empty list.
  EXPECT_EQ(0u, machine.PoolBytesOutstanding());
}

TEST(UsbdLib, InterfaceLengthCoversItsDescriptors) {
  Bytes b = Sample();
  auto *cd = Cd(b);
  PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptor(cd, 0, 0);
  // 9 bytes of interface descriptor plus the 9-byte class-specific one; counting stops at the next
  // interface descriptor.
  EXPECT_EQ(18u, USBD_GetInterfaceLength(control, b.data() + b.size()));
  PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptor(cd, 1, 1);
  // The interface and its two 7-byte endpoints: 9 + 7 + 7 = 23.
  EXPECT_EQ(23u, USBD_GetInterfaceLength(alt1, b.data() + b.size()));
}

TEST(UsbdLib, Version) {
  USBD_VERSION_INFORMATION v = {};
  USBD_GetUSBDIVersion(&v);
  EXPECT_EQ(0x600u, v.USBDI_Version);
  // The USB version is binary-coded decimal, so 0x200 means USB 2.0.
  EXPECT_EQ(0x200u, v.Supported_USB_Version);
}

}  // namespace
}  // namespace usbtest
