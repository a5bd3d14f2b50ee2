// What the real stack does with requests that do not go their normal way:
// cancelled URBs, control transfers a device never answers, interfaces the
// bus has no periodic bandwidth for.
#include <gtest/gtest.h>

#include <cstring>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using tvq7sim::kMillisecond;
using tvq7sim::UsbSpeed;

constexpr UCHAR kBulkIn = 0x81;
constexpr UCHAR kIsoOut = 0x02;

class RequestsTest : public UsbStackTest {
 protected:
  // Interface 0: a bulk IN endpoint; interface 1: alternate 1 with an
  // isochronous OUT endpoint of `isoPacket` (wMaxPacketSize, with its extra
  // transactions bits).
  void Rig(USHORT isoPacket = 512, std::unique_ptr<TestDevice> *device = nullptr, PDEVICE_OBJECT *pdo = nullptr) {
    Bytes config = ConfigBuilder()
                       .Interface(0, 0, 1, 0xFF)
                       .Endpoint(kBulkIn, USB_ENDPOINT_TYPE_BULK, 512, 0)
                       .Interface(1, 0, 0, 0xFF)
                       .Interface(1, 1, 1, 0xFF)
                       .Endpoint(kIsoOut, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, isoPacket, 1)
                       .Build();
    if (!device) device = &device_;
    if (!pdo) pdo = &pdo_;
    *device = std::make_unique<TestDevice>(DeviceDescriptor(0x1234, 0x0003, 0xFF), config, UsbSpeed::High);
    *pdo = Plug(**device);
    auto records = SelectConfiguration(*pdo, config);
    ASSERT_EQ(2u, records.size());
    if (pdo == &pdo_) bulkIn_ = Info(records[0])->Pipes[0].PipeHandle;
  }
  void BuildIso(AsyncRequest &r, USBD_PIPE_HANDLE pipe, std::vector<uint8_t> &buffer) {
    std::vector<ULONG> offsets;
    for (ULONG k = 0; k < 8; ++k) offsets.push_back(k * 24);
    UsbStackTest::BuildIso(r, pipe, false, 8, buffer, offsets, USBD_START_ISO_TRANSFER_ASAP);
  }
  // A GET_STATUS on the default pipe with the given timeout.
  static void BuildControlEx(AsyncRequest &r, ULONG timeoutMs, std::vector<uint8_t> &buffer) {
    r.urbStorage.assign(sizeof(URB), 0);
    auto &x = r.Urb()->UrbControlTransferEx;
    x.Hdr.Length = sizeof(struct _URB_CONTROL_TRANSFER_EX);
    x.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER_EX;
    x.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
    x.TransferBuffer = buffer.data();
    x.TransferBufferLength = ULONG(buffer.size());
    x.Timeout = timeoutMs;
    const UCHAR setup[8] = {0x80, USB_REQUEST_GET_STATUS, 0, 0, 0, 0, 2, 0};
    std::memcpy(x.SetupPacket, setup, 8);
  }
  ~RequestsTest() override {
    hc_.reset();
    device_.reset();
  }

  std::unique_ptr<TestDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  USBD_PIPE_HANDLE bulkIn_ = nullptr;
};

TEST_F(RequestsTest, CancelledUrbsCompleteCancelled) {
  Rig();
  std::vector<unsigned char> record;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 1, 1, 1, &record));
  USBD_PIPE_HANDLE iso = Info(record)->Pipes[0].PipeHandle;
  std::vector<uint8_t> bulkBuffer(512), isoBuffer(8 * 24), statusBuffer(2);
  // A bulk read the device has nothing for, an isochronous transfer well
  // ahead of its frames (behind eight others), a control transfer the
  // device does not answer.
  AsyncRequest bulk, control;
  std::vector<AsyncRequest> before(8);
  AsyncRequest isoLast;
  BuildBulk(bulk, bulkIn_, true, bulkBuffer, USBD_SHORT_TRANSFER_OK);
  for (auto &r : before) {
    BuildIso(r, iso, isoBuffer);
    Send(pdo_, r);
  }
  BuildIso(isoLast, iso, isoBuffer);
  device_->SetControlNak(true);
  BuildControlEx(control, 0, statusBuffer);
  Send(pdo_, bulk);
  Send(pdo_, isoLast);
  Send(pdo_, control);
  machine().RunFor(2 * kMillisecond);
  for (AsyncRequest *r : {&bulk, &isoLast, &control}) {
    SCOPED_TRACE(r == &bulk ? "bulk" : r == &isoLast ? "isochronous" : "control");
    EXPECT_FALSE(r->completed);
    EXPECT_TRUE(IoCancelIrp(r->irp));
    Wait(*r);
    EXPECT_EQ(STATUS_CANCELLED, r->status);
    EXPECT_EQ(USBD_STATUS_CANCELED, r->Urb()->UrbHeader.Status);
  }
  // The isochronous transfers before it were not touched.
  for (auto &r : before) {
    Wait(r);
    EXPECT_EQ(STATUS_SUCCESS, r.status);
  }
  EXPECT_EQ(8u * 8, device_->IsoOutPackets().size());
  // A completed request is not cancelled again.
  device_->SetControlNak(false);
  AsyncRequest done;
  BuildControlEx(done, 0, statusBuffer);
  Send(pdo_, done);
  Wait(done);
  EXPECT_EQ(STATUS_SUCCESS, done.status);
  EXPECT_FALSE(IoCancelIrp(done.irp));
}

TEST_F(RequestsTest, ControlTransferTimesOut) {
  struct Case {
    ULONG timeoutMs;
    bool answered;  // the device answers after 30 ms
    NTSTATUS status;
    USBD_STATUS usbd;
  } cases[] = {
      {10, false, STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT},
      {100, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      {0, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS},  // no timeout: waits for the answer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    hc_.reset();
    Rig();
    device_->SetControlNak(true);
    std::vector<uint8_t> buffer(2);
    AsyncRequest r;
    BuildControlEx(r, c.timeoutMs, buffer);
    LONGLONG sent = machine().Now();
    Send(pdo_, r);
    machine().RunFor(30 * kMillisecond);
    device_->SetControlNak(false);
    Wait(r);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.usbd, r.Urb()->UrbHeader.Status);
    if (!c.answered) {
      EXPECT_GE(r.time - sent, LONGLONG(c.timeoutMs) * kMillisecond);
      EXPECT_LT(r.time - sent, LONGLONG(c.timeoutMs + 3) * kMillisecond);
    }
  }
}

TEST_F(RequestsTest, InterfaceWithoutPeriodicBandwidthIsRefused) {
  // Three 1024-byte transactions a microframe each: two do not fit in the
  // 6000 bytes of a microframe the bus gives periodic transfers.
  const USHORT big = USHORT((2 << 11) | 1024);
  Rig(big);
  USBD_CONFIGURATION_HANDLE first = configurationHandle_;
  std::unique_ptr<TestDevice> second;
  PDEVICE_OBJECT secondPdo = nullptr;
  Rig(big, &second, &secondPdo);
  USBD_CONFIGURATION_HANDLE other = configurationHandle_;
  std::vector<unsigned char> record;
  configurationHandle_ = first;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 1, 1, 1, &record));
  size_t controlsBefore = second->Controls().size();
  std::vector<unsigned char> refused;
  USBD_STATUS usbd = 0;
  configurationHandle_ = other;
  EXPECT_EQ(STATUS_UNSUCCESSFUL, SelectInterface(secondPdo, 1, 1, 1, &refused, &usbd));
  EXPECT_EQ(USBD_STATUS_NO_BANDWIDTH, usbd);
  EXPECT_EQ(controlsBefore, second->Controls().size()) << "the device was asked";
  // Once the first gives its bandwidth back the second fits.
  configurationHandle_ = first;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 1, 0, 0, &record));
  configurationHandle_ = other;
  EXPECT_EQ(STATUS_SUCCESS, SelectInterface(secondPdo, 1, 1, 1, &refused));
  // The same interface again counts once: reselecting it fits.
  EXPECT_EQ(STATUS_SUCCESS, SelectInterface(secondPdo, 1, 1, 1, &refused));
  hc_.reset();
  second.reset();
}

NTSTATUS PowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends IRP_MN_SET_POWER for a device power state down to the PDO.
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_POWER;
  sp->MinorFunction = IRP_MN_SET_POWER;
  sp->Parameters.Power.Type = DevicePowerState;
  sp->Parameters.Power.State.DeviceState = state;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, PowerDone, &done, TRUE, TRUE, TRUE);
  PoCallDriver(pdo, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

TEST_F(RequestsTest, DevicePowerReachesTheDevice) {
  Rig();
  std::vector<unsigned char> record;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 1, 1, 1, &record));
  USBD_PIPE_HANDLE iso = Info(record)->Pipes[0].PipeHandle;
  std::vector<uint8_t> buffer(8 * 24);
  EXPECT_EQ(STATUS_SUCCESS, SetDevicePower(pdo_, PowerDeviceD3));
  EXPECT_EQ(std::vector<bool>{true}, device_->Suspends());
  // A suspended port serves nothing: its frames pass, the packets fail.
  AsyncRequest r;
  BuildIso(r, iso, buffer);
  Send(pdo_, r);
  Wait(r);
  EXPECT_EQ(USBD_STATUS_ISOCH_REQUEST_FAILED, r.Urb()->UrbHeader.Status);
  EXPECT_EQ(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, r.Urb()->UrbIsochronousTransfer.IsoPacket[0].Status);
  EXPECT_EQ(0u, device_->IsoOutPackets().size());
  // A control request waits for the resume.
  std::vector<uint8_t> status(2);
  AsyncRequest control;
  BuildControlEx(control, 0, status);
  Send(pdo_, control);
  machine().RunFor(20 * kMillisecond);
  EXPECT_FALSE(control.completed);
  EXPECT_EQ(STATUS_SUCCESS, SetDevicePower(pdo_, PowerDeviceD0));
  EXPECT_EQ((std::vector<bool>{true, false}), device_->Suspends());
  Wait(control);
  EXPECT_EQ(STATUS_SUCCESS, control.status);
  AsyncRequest again;
  BuildIso(again, iso, buffer);
  Send(pdo_, again);
  Wait(again);
  EXPECT_EQ(STATUS_SUCCESS, again.status);
  EXPECT_EQ(8u, device_->IsoOutPackets().size());
}

}  // namespace
}  // namespace usbtest
