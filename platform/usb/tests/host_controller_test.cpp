// Requests on the default pipe, configuration, bulk and interrupt transfers,
// stalls, abort and reset, the controller's own requests and the bus
// interface.
#include <gtest/gtest.h>

#include <usbbusif.h>
#include <usbuser.h>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using tvq7sim::kMillisecond;
using tvq7sim::UsbSpeed;

// Bit 7 of an endpoint address is the direction: 0x03 is OUT endpoint 3, while 0x84 and 0x85 are
// IN endpoints 4 and 5.
constexpr UCHAR kBulkOut = 0x03;
constexpr UCHAR kBulkIn = 0x84;
constexpr UCHAR kIntIn = 0x85;

// Interface 0 carries the three pipes most tests use, and their order here fixes the Pipes indexes
// that Rig reads. Interface 1 has an empty alternate 0 and an alternate 1 with one isochronous IN
// endpoint, which gives the alternate-setting test something to switch between.
Bytes BulkConfig(USHORT maxPacket) {
  return ConfigBuilder()
      .Interface(0, 0, 3, 0xFF)
      .Endpoint(kBulkOut, USB_ENDPOINT_TYPE_BULK, maxPacket, 0)
      .Endpoint(kBulkIn, USB_ENDPOINT_TYPE_BULK, maxPacket, 0)
      .Endpoint(kIntIn, USB_ENDPOINT_TYPE_INTERRUPT, 8, 4)
      .Interface(1, 0, 0, 0xFF)
      .Interface(1, 1, 1, 0xFF)
      .Endpoint(0x86, USB_ENDPOINT_TYPE_ISOCHRONOUS, 200, 1)
      .Build();
}

// Each test calls Rig first to plug in a configured device. Tests that change options_ do so
// before that call.
class StackTest : public UsbStackTest {
 protected:
  // Plugs in the device, selects its configuration and keeps the pipe handles. The default 512
  // bytes is the high-speed bulk packet size; full-speed tests pass 64. A failed ASSERT here
  // leaves Rig alone, not the test that called it.
  void Rig(UsbSpeed speed = UsbSpeed::High, USHORT maxPacket = 512) {
    config_ = BulkConfig(maxPacket);
    device_ = std::make_unique<TestDevice>(DeviceDescriptor(0x1234, 0x0002, 0xFF), config_, speed);
    pdo_ = Plug(*device_);
    records_ = SelectConfiguration(pdo_, config_);
    ASSERT_EQ(2u, records_.size());
    bulkOut_ = Info(records_[0])->Pipes[0].PipeHandle;
    bulkIn_ = Info(records_[0])->Pipes[1].PipeHandle;
    intIn_ = Info(records_[0])->Pipes[2].PipeHandle;
  }
  // Members of this class are destroyed before those of the base, so device_ would go first while
  // the controller still existed. Resetting by hand takes the controller down before the device it
  // was attached to.
  ~StackTest() override {
    hc_.reset();
    device_.reset();
  }

  // Sends one class or vendor request on the default pipe and waits for it. The vector is the
  // source for OUT and the destination for IN, and its size becomes the requested length. The
  // optional outputs return the URB status and the length the URB holds after completion.
  NTSTATUS ClassRequest(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                        std::vector<uint8_t> &data, USBD_STATUS *usbd = nullptr, ULONG *length = nullptr) {
    // A full, zeroed URB is reserved although the request uses just one member of the union, so
    // whatever the builder leaves alone is zero.
    std::vector<unsigned char> storage(sizeof(URB), 0);
    PURB urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index,
                          data.empty() ? nullptr : data.data(), nullptr, ULONG(data.size()), nullptr);
    NTSTATUS status = SubmitSync(pdo_, urb);
    if (usbd) *usbd = urb->UrbHeader.Status;
    if (length) *length = urb->UrbControlVendorClassRequest.TransferBufferLength;
    return status;
  }

  Bytes config_;
  std::unique_ptr<TestDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  // One variable-length interface record per interface, in configuration order, kept as raw bytes
  // and read through Info.
  std::vector<std::vector<unsigned char>> records_;
  USBD_PIPE_HANDLE bulkOut_ = nullptr, bulkIn_ = nullptr, intIn_ = nullptr;
};

TEST_F(StackTest, SelectConfigurationFillsInterfaceAndPipeInformation) {
  Rig();
  // The device itself must have received the selection; a filled-in URB alone would not prove
  // that.
  EXPECT_EQ(1, device_->Configuration());
  const USBD_INTERFACE_INFORMATION *i0 = Info(records_[0]);
  EXPECT_EQ(0, i0->InterfaceNumber);
  EXPECT_EQ(0xFF, i0->Class);
  EXPECT_NE(nullptr, i0->InterfaceHandle);
  ASSERT_EQ(3u, i0->NumberOfPipes);
  // Listed in the order BulkConfig adds the endpoints, since pipe k is compared with entry k.
  struct {
    UCHAR address;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
  } expected[] = {{kBulkOut, UsbdPipeTypeBulk, 512, 0}, {kBulkIn, UsbdPipeTypeBulk, 512, 0},
                  {kIntIn, UsbdPipeTypeInterrupt, 8, 4}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(expected[k].address, i0->Pipes[k].EndpointAddress);
    EXPECT_EQ(expected[k].type, i0->Pipes[k].PipeType);
    EXPECT_EQ(expected[k].maxPacket, i0->Pipes[k].MaximumPacketSize);
    EXPECT_EQ(expected[k].interval, i0->Pipes[k].Interval);
    EXPECT_NE(nullptr, i0->Pipes[k].PipeHandle);
  }
  // Interface 1 at alternate 0 has no bandwidth.
  EXPECT_EQ(1, Info(records_[1])->InterfaceNumber);
  EXPECT_EQ(0u, Info(records_[1])->NumberOfPipes);
  EXPECT_NE(nullptr, configurationHandle_);
}

// Switches interface 1 to alternate 1 and back, then uses the pipe handle saved in between. The
// device's own alternate is checked after each switch, so both sides must agree.
TEST_F(StackTest, SelectInterfaceChangesTheAlternateAndRetiresOldHandles) {
  Rig();
  std::vector<unsigned char> record;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 1, 1, 1, &record));
  EXPECT_EQ(1, device_->Alternate(1));
  ASSERT_EQ(1u, Info(record)->NumberOfPipes);
  EXPECT_EQ(0x86, Info(record)->Pipes[0].EndpointAddress);
  EXPECT_EQ(UsbdPipeTypeIsochronous, Info(record)->Pipes[0].PipeType);
  // The record is 24 bytes for the interface plus 24 for its single pipe.
  EXPECT_EQ(24u + 24u, Info(record)->Length);
  // Copied out now because the next selection retires the pipe it names.
  USBD_PIPE_HANDLE iso = Info(record)->Pipes[0].PipeHandle;
  ASSERT_EQ(STATUS_SUCCESS, SelectInterface(pdo_, 1, 0, 0));
  EXPECT_EQ(0, device_->Alternate(1));
  // The alternate-1 pipe is gone.
  std::vector<uint8_t> buffer(8 * 200);
  AsyncRequest r;
  BuildIso(r, iso, true, 8, buffer, std::vector<ULONG>(8, 0), USBD_START_ISO_TRANSFER_ASAP);
  Send(pdo_, r);
  // The status is checked without waiting, so the refusal has to complete within Send.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, r.status);
  EXPECT_EQ(USBD_STATUS_INVALID_PIPE_HANDLE, r.Urb()->UrbHeader.Status);
  // An alternate the interface does not have, and a record too small for it.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, SelectInterface(pdo_, 1, 7, 1));
  // Alternate 1 has one endpoint, but the record is built with room for no pipes.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, SelectInterface(pdo_, 1, 1, 0));
}

// The URB function alone decides bmRequestType: 0x80 for IN, plus 0x20 for class or 0x40 for
// vendor, plus the recipient 0 to 3. A class request to an interface is 0x80 + 0x20 + 0x01 = 0xA1.
TEST_F(StackTest, ClassAndVendorRequests) {
  Rig();
  struct Case {
    USHORT function;
    UCHAR bmRequestType;  // as it reaches the device (IN)
  } cases[] = {{URB_FUNCTION_CLASS_DEVICE, 0xA0},    {URB_FUNCTION_CLASS_INTERFACE, 0xA1},
               {URB_FUNCTION_CLASS_ENDPOINT, 0xA2},  {URB_FUNCTION_CLASS_OTHER, 0xA3},
               {URB_FUNCTION_VENDOR_DEVICE, 0xC0},   {URB_FUNCTION_VENDOR_INTERFACE, 0xC1},
               {URB_FUNCTION_VENDOR_ENDPOINT, 0xC2}, {URB_FUNCTION_VENDOR_OTHER, 0xC3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    std::vector<uint8_t> data(6, 0);
    ULONG length = 0;
    ASSERT_EQ(STATUS_SUCCESS, ClassRequest(c.function, true, 0x01, 0x0100, 0x0A00, data, nullptr, &length));
    EXPECT_EQ(6u, length);
    // The test device answers with bytes counting up from 0xA0, so both the content and the order
    // of the returned data are checked.
    EXPECT_EQ((Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}), data);
    ControlRecord last = device_->Controls().back();
    EXPECT_EQ(c.bmRequestType, last.setup.bmRequestType);
    EXPECT_EQ(0x01, last.setup.bRequest);
    EXPECT_EQ(0x0100, last.setup.wValue);
    EXPECT_EQ(0x0A00, last.setup.wIndex);
    EXPECT_EQ(6, last.setup.wLength);
  }
  std::vector<uint8_t> out = {1, 2, 3};
  ASSERT_EQ(STATUS_SUCCESS, ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0200, 0x0001, out));
  // The same class and interface bits as 0xA1, without the 0x80 that marks IN.
  EXPECT_EQ(0x21, device_->Controls().back().setup.bmRequestType);
  EXPECT_EQ(out, device_->Controls().back().data);
  // A request the device refuses stalls.
  USBD_STATUS usbd = 0;
  // The two layers report differently: the URB names the stall, while the IRP carries a general
  // failure.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, ClassRequest(URB_FUNCTION_CLASS_INTERFACE, true, 0xFF, 0, 0, out, &usbd));
  EXPECT_EQ(USBD_STATUS_STALL_PID, usbd);
}

// Asks for more and for less than a descriptor holds. The URB must come back with the bytes
// actually transferred, so a 255-byte buffer for string 2 returns 6: a 2-byte header and two
// 16-bit characters.
TEST_F(StackTest, DescriptorRequestsReachTheDevice) {
  Rig();
  struct Case {
    UCHAR type, index;
    USHORT language;
    ULONG length, expected;
  } cases[] = {{USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, 18},
               {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, 9},
               {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 255, 0},  // whole set (filled below)
               {USB_STRING_DESCRIPTOR_TYPE, 0, 0, 4, 4},
               {USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, 255, 6}};
  // The size of the whole set depends on BulkConfig, so it is taken from the built bytes and not
  // written into the table.
  cases[2].expected = ULONG(config_.size());
  for (const Case &c : cases) {
    std::vector<uint8_t> buffer(c.length);
    std::vector<unsigned char> storage(sizeof(URB), 0);
    PURB urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), c.type, c.index, c.language,
                                 buffer.data(), nullptr, c.length, nullptr);
    ASSERT_EQ(STATUS_SUCCESS, SubmitSync(pdo_, urb));
    EXPECT_EQ(c.expected, urb->UrbControlDescriptorRequest.TransferBufferLength);
    // The second byte of a descriptor is its type, so this shows the buffer was filled with the
    // right kind.
    EXPECT_EQ(c.type, buffer[1]);
    // wValue holds the type in the high byte and the index in the low one: string 2 gives 0x0302.
    EXPECT_EQ(USHORT(c.type << 8 | c.index), device_->Controls().back().setup.wValue);
    EXPECT_EQ(c.language, device_->Controls().back().setup.wIndex);
  }
}

// A bulk IN with no data stays pending without an error, then ends at the first packet below the
// maximum size even though the buffer has room left.
TEST_F(StackTest, BulkInWaitsForDataAndEndsOnAShortPacket) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  Rig();
  std::vector<uint8_t> buffer(1024);
  AsyncRequest r;
  BuildBulk(r, bulkIn_, true, buffer, USBD_SHORT_TRANSFER_OK);
  Send(pdo_, r);
  machine().RunFor(50 * kMillisecond);
  EXPECT_FALSE(r.completed);  // the device NAKs: nothing to give
  LONGLONG queued = machine().Now();
  // At 512 bytes per packet this is one full packet and one of 4 bytes. The short one ends the
  // 1024-byte request at 516.
  device_->QueueBulkIn(kBulkIn, Bytes(512 + 4, 0x5A));
  Wait(r);
  EXPECT_EQ(STATUS_SUCCESS, r.status);
  EXPECT_EQ(516u, r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
  // Once data is there, the waiting request must finish within one frame; it is not restarted or
  // delayed further.
  EXPECT_LE(r.time - queued, tvq7sim::kFrameTime);
  // The completion routine ran at DISPATCH_LEVEL, so a driver's routine may not block there.
  EXPECT_EQ(DISPATCH_LEVEL, r.irql);
}

// The same short packet as a permitted one, but without USBD_SHORT_TRANSFER_OK it turns into an
// error. The byte count still reports the 4 bytes that arrived.
TEST_F(StackTest, ShortPacketWithoutShortTransferOkFails) {
  Rig();
  std::vector<uint8_t> buffer(64);
  device_->QueueBulkIn(kBulkIn, Bytes(4, 1));
  AsyncRequest r;
  BuildBulk(r, bulkIn_, true, buffer, 0);
  Send(pdo_, r);
  Wait(r);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, r.status);
  EXPECT_EQ(USBD_STATUS_ERROR_SHORT_TRANSFER, r.Urb()->UrbHeader.Status);
  EXPECT_EQ(4u, r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
}

// At 64 bytes per packet, 150 bytes go out as 64 + 64 + 22. While the endpoint answers NAK the
// request stays pending, and it carries on when the NAK is lifted.
TEST_F(StackTest, BulkOutIsCutIntoPacketsAndWaitsOutANak) {
  Rig(UsbSpeed::Full, 64);
  std::vector<uint8_t> buffer(150);
  // Every byte differs from the others, so a packet cut at the wrong offset or sent twice would
  // show up in the comparison.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i);
  device_->SetBulkOutNak(kBulkOut, true);
  AsyncRequest r;
  BuildBulk(r, bulkOut_, false, buffer, 0);
  Send(pdo_, r);
  machine().RunFor(20 * kMillisecond);
  EXPECT_FALSE(r.completed);
  device_->SetBulkOutNak(kBulkOut, false);
  Wait(r);
  EXPECT_EQ(STATUS_SUCCESS, r.status);
  EXPECT_EQ(150u, r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
  auto packets = device_->BulkOutPackets();
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(64u, packets[0].data.size());
  EXPECT_EQ(64u, packets[1].data.size());
  // The last packet holds bytes 128 to 149, the remaining 22.
  EXPECT_EQ(Bytes(buffer.begin() + 128, buffer.end()), packets[2].data);
}

// Follows one halt through its life: the first transfer meets the stall on the bus, the next is
// refused because the pipe is already halted, and a reset with clear-stall makes the pipe usable
// again.
TEST_F(StackTest, StalledEndpointFailsUntilReset) {
  Rig();
  device_->Stall(kBulkOut);
  std::vector<uint8_t> buffer(16, 7);
  AsyncRequest a, b, c, reset;
  BuildBulk(a, bulkOut_, false, buffer, 0);
  Send(pdo_, a);
  Wait(a);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, a.status);
  EXPECT_EQ(USBD_STATUS_STALL_PID, a.Urb()->UrbHeader.Status);
  EXPECT_EQ(1u, hc().EndpointStats(*device_, kBulkOut).stalls);
  BuildBulk(b, bulkOut_, false, buffer, 0);
  Send(pdo_, b);
  // There is no Wait before this check, so a request on a halted pipe has to be completed inside
  // Send.
  EXPECT_EQ(USBD_STATUS_ENDPOINT_HALTED, b.Urb()->UrbHeader.Status);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, b.status);
  BuildPipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkOut_);
  Send(pdo_, reset);
  Wait(reset);
  EXPECT_EQ(STATUS_SUCCESS, reset.status);
  // The reset must also reach the device as a CLEAR_FEATURE request; otherwise the host would
  // resume while the endpoint went on stalling.
  ControlRecord clear = device_->Controls().back();
  // 0x02 is a standard OUT request addressed to an endpoint, and wIndex names that endpoint.
  EXPECT_EQ(0x02, clear.setup.bmRequestType);
  EXPECT_EQ(USB_REQUEST_CLEAR_FEATURE, clear.setup.bRequest);
  EXPECT_EQ(kBulkOut, clear.setup.wIndex);
  BuildBulk(c, bulkOut_, false, buffer, 0);
  Send(pdo_, c);
  Wait(c);
  EXPECT_EQ(STATUS_SUCCESS, c.status);
}

// No IN data is queued, so both transfers stay pending. The reset is refused as busy for as long
// as they do, which means a driver has to abort the pipe first and reset it afterwards.
TEST_F(StackTest, ResetWithTransfersPendingIsBusyAbortCancelsThem) {
  Rig();
  std::vector<uint8_t> b1(64), b2(64);
  AsyncRequest r1, r2, reset, abort;
  BuildBulk(r1, bulkIn_, true, b1, USBD_SHORT_TRANSFER_OK);
  BuildBulk(r2, bulkIn_, true, b2, USBD_SHORT_TRANSFER_OK);
  Send(pdo_, r1);
  Send(pdo_, r2);
  BuildPipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkIn_);
  Send(pdo_, reset);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, reset.status);
  EXPECT_EQ(USBD_STATUS_ERROR_BUSY, reset.Urb()->UrbHeader.Status);
  BuildPipeRequest(abort, URB_FUNCTION_ABORT_PIPE, bulkIn_);
  Send(pdo_, abort);
  EXPECT_EQ(STATUS_PENDING, abort.dispatchStatus);
  Wait(abort);
  // Checked right after the abort completes, without waiting for r1 and r2: both cancelled
  // transfers must be back by the time the abort reports success.
  ASSERT_TRUE(r1.completed && r2.completed);
  EXPECT_EQ(STATUS_CANCELLED, r1.status);
  EXPECT_EQ(USBD_STATUS_CANCELED, r2.Urb()->UrbHeader.Status);
  EXPECT_EQ(STATUS_SUCCESS, abort.status);
  // With the pipe empty the reset is accepted. The same request object is built again for this
  // second try.
  BuildPipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE, bulkIn_);
  Send(pdo_, reset);
  EXPECT_EQ(STATUS_SUCCESS, reset.status);
}

// Abort and reset may take time to finish, so they belong at PASSIVE_LEVEL. Calling them at
// DISPATCH_LEVEL must be reported as a violation and must also fail the request.
TEST_F(StackTest, PipeRequestsAbovePassiveLevelAreRefused) {
  Rig();
  for (USHORT function : {URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}) {
    AsyncRequest r;
    BuildPipeRequest(r, function, bulkIn_);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_VIOLATION("IRQL too high", Send(pdo_, r));
    // IRQL is lowered before the results are checked, so the raised stretch covers the one call
    // under test.
    KeLowerIrql(old);
    // A refused request still has to be completed, or its sender would wait forever.
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, r.status) << function;
  }
}

// All three packets are queued in advance, so the endpoint's interval is what spaces the
// completions and not the supply of data.
TEST_F(StackTest, InterruptEndpointIsServedAtItsInterval) {
  options_ = tvq7sim::HostControllerOptions::Ideal();  // the schedule itself
  Rig(UsbSpeed::Full, 64);
  // Full-speed bInterval 4: one packet every 4 frames.
  for (int i = 0; i < 3; ++i) device_->QueueBulkIn(kIntIn, Bytes(8, uint8_t(i)));
  std::vector<LONGLONG> times;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> buffer(8);
    AsyncRequest r;
    BuildBulk(r, intIn_, true, buffer, USBD_SHORT_TRANSFER_OK);
    Send(pdo_, r);
    Wait(r);
    // The fill value is the packet's number, so this also checks that packets arrive in the order
    // they were queued.
    EXPECT_EQ(Bytes(8, uint8_t(i)), buffer);
    times.push_back(r.time);
  }
  // This is a lower bound: each request is sent after the previous one completed, so it may miss a
  // slot but may not be served early.
  EXPECT_GE(times[1] - times[0], 4 * tvq7sim::kFrameTime);
  EXPECT_GE(times[2] - times[1], 4 * tvq7sim::kFrameTime);
}

// Every case starts from a valid bulk IN request and spoils one field, so the expected status can
// be traced to that field.
TEST_F(StackTest, MalformedRequestsAreRefused) {
  Rig();
  std::vector<uint8_t> buffer(64);
  struct Case {
    const char *what;
    std::function<void(PURB)> spoil;
    USBD_STATUS usbd;
    NTSTATUS status;
  } cases[] = {
      {"unknown function", [](PURB u) { u->UrbHeader.Function = 0x0016; }, USBD_STATUS_INVALID_URB_FUNCTION,
       STATUS_INVALID_PARAMETER},
      {"short URB", [](PURB u) { u->UrbHeader.Length = 100; }, USBD_STATUS_INVALID_PARAMETER,
       STATUS_INVALID_PARAMETER},
      {"stale pipe", [](PURB u) { u->UrbBulkOrInterruptTransfer.PipeHandle = (USBD_PIPE_HANDLE)0x10; },
       USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
      {"wrong direction", [](PURB u) { u->UrbBulkOrInterruptTransfer.TransferFlags = 0; },
       USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {"no buffer", [](PURB u) { u->UrbBulkOrInterruptTransfer.TransferBuffer = nullptr; },
       USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AsyncRequest r;
    BuildBulk(r, bulkIn_, true, buffer, USBD_SHORT_TRANSFER_OK);
    // Spoiled after building, since BuildBulk has filled in the header and pipe fields by then.
    c.spoil(r.Urb());
    Send(pdo_, r);
    EXPECT_TRUE(r.completed);
    // The dispatch result itself must carry the error, not STATUS_PENDING followed by a later
    // failure.
    EXPECT_EQ(c.status, r.dispatchStatus);
    EXPECT_EQ(c.usbd, r.Urb()->UrbHeader.Status);
  }
  // An IRP without a URB.
  AsyncRequest none;
  none.urbStorage.clear();
  // Assembled by hand so that Argument1, where the URB pointer belongs, can be left null.
  // StackSize gives the IRP one stack location for each device from pdo_ downwards.
  none.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
  KeInitializeEvent(&none.done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(none.irp);
  sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sp->Parameters.Others.Argument1 = nullptr;
  IoSetCompletionRoutine(none.irp, OnAsyncDone, &none, TRUE, TRUE, TRUE);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoCallDriver(pdo_, none.irp));
}

// Compares the frame number returned through a URB with the controller's own, then checks that
// this frame really contains the present moment.
TEST_F(StackTest, CurrentFrameNumberFollowsTheClock) {
  Rig();
  // The extra 300 moves the clock off a whole millisecond, so the question falls inside a frame
  // and not neatly on a multiple.
  machine().RunFor(37 * kMillisecond + 300);
  std::vector<unsigned char> storage(sizeof(URB), 0);
  PURB urb = reinterpret_cast<PURB>(storage.data());
  urb->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
  urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
  ASSERT_EQ(STATUS_SUCCESS, SubmitSync(pdo_, urb));
  EXPECT_EQ(hc().CurrentFrame(), urb->UrbGetCurrentFrameNumber.FrameNumber);
  // The frame under way, on the bus's own (drifting) clock.
  EXPECT_LE(hc().FrameStartTime(hc().CurrentFrame()), machine().Now());
  // Together with the check above this says start(n) <= now < start(n + 1).
  EXPECT_GT(hc().FrameStartTime(hc().CurrentFrame() + 1), machine().Now());
  // One frame of tolerance, because the bus clock drifts against the machine's.
  EXPECT_NEAR(double(hc().CurrentFrame()), 37.0, 1.0);
}

// Learns the controller's name through the device, opens the controller by that name and asks it
// for its information. The options are set before Rig so that the answers can be recognised.
TEST_F(StackTest, ControllerNameAndInformation) {
  options_.pciVendorId = 0x1022;
  options_.flavor = OHCI_Generic;
  Rig();
  // The driver's way: learn the length, then read the name.
  auto ask = [&](std::vector<unsigned char> &buffer) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, pdo_, nullptr, 0, nullptr, 0,
                                             TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = buffer.data();
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument2 = (PVOID)(ULONG_PTR)buffer.size();
    NTSTATUS status = IoCallDriver(pdo_, irp);
    if (status == STATUS_PENDING) {
      // The dispatch status says nothing about the outcome when it is pending, so the final status
      // is read from the status block after the event is signalled.
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    return status;
  };
  // Six bytes hold the 4-byte ActualLength and one 16-bit character. The call succeeds although
  // the name does not fit, which is how the needed length is learned.
  std::vector<unsigned char> small(6, 0);
  ASSERT_EQ(STATUS_SUCCESS, ask(small));
  ULONG actual = reinterpret_cast<PUSB_HUB_NAME>(small.data())->ActualLength;
  // ActualLength is in bytes, while size() counts 16-bit characters.
  EXPECT_EQ(hc().ControllerName().size() * 2, actual);
  // The 4 extra bytes hold the ActualLength field in front of the name.
  std::vector<unsigned char> full(actual + 4, 0);
  ASSERT_EQ(STATUS_SUCCESS, ask(full));
  auto *hub = reinterpret_cast<PUSB_HUB_NAME>(full.data());
  // The string borrows the characters inside full and takes its length from the count, so no
  // terminator is needed but full has to stay alive.
  UNICODE_STRING name = {USHORT(hub->ActualLength), USHORT(hub->ActualLength), hub->HubName};
  EXPECT_EQ(hc().ControllerName(), std::u16string(hub->HubName, hub->HubName + actual / 2));
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT controller = nullptr;
  // This takes a reference on the file object, which keeps the controller device usable until the
  // ObDereferenceObject at the end.
  ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &controller));
  USBUSER_CONTROLLER_INFO_0 request = {};
  request.Header.UsbUserRequest = USBUSER_GET_CONTROLLER_INFO_0;
  request.Header.RequestBufferLength = sizeof(request);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, &request, sizeof(request), &request,
                                           sizeof(request), FALSE, &event, &iosb);
  NTSTATUS status = IoCallDriver(controller, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  EXPECT_EQ(UsbUserSuccess, request.Header.UsbUserStatusCode);
  // A 16-byte header plus 24 bytes of controller information makes 40.
  EXPECT_EQ(40u, request.Header.ActualBufferLength);
  EXPECT_EQ(0x1022u, request.Info0.PciVendorId);
  EXPECT_EQ(OHCI_Generic, request.Info0.ControllerFlavor);
  EXPECT_EQ(4u, request.Info0.NumberOfRootPorts);
  // An unknown request code is answered in the header.
  request.Header.UsbUserRequest = 0x77;
  // A notification event stays signalled after a wait, so without clearing it the next wait would
  // return before the second request had finished.
  KeClearEvent(&event);
  irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, &request, sizeof(request), &request,
                                      sizeof(request), FALSE, &event, &iosb);
  if (IoCallDriver(controller, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(UsbUserInvalidRequestCode, request.Header.UsbUserStatusCode);
  ObDereferenceObject(file);
}

// Queries version 1 of the bus interface, calls its routines and gives it back. The routines take
// BusContext from the returned structure, so nothing in bus can be used before the query has
// succeeded.
TEST_F(StackTest, BusInterfaceVersionOne) {
  Rig();
  USB_BUS_INTERFACE_USBDI_V1 bus = {};
  // The interface is written straight into bus. Version and size are parameters so that the
  // refused combinations can be tried with the same code.
  auto query = [&](USHORT version, USHORT size) {
    return tvq7sim::Pnp::Current().SendPnp(pdo_, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
      sp->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
      sp->Parameters.QueryInterface.Version = version;
      sp->Parameters.QueryInterface.Size = size;
      sp->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    });
  };
  ASSERT_EQ(STATUS_SUCCESS, query(USB_BUSIF_USBDI_VERSION_1, sizeof(bus)));
  // The complete version 1 structure has 72 bytes when pointers are 8 bytes wide.
  EXPECT_EQ(72, bus.Size);
  EXPECT_EQ(1, bus.Version);
  EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
  machine().RunFor(12 * kMillisecond);
  ULONG frame = 0;
  EXPECT_EQ(STATUS_SUCCESS, bus.QueryBusTime(bus.BusContext, &frame));
  // The simulated clock does not move between the two readings, so they must be equal.
  EXPECT_EQ(hc().CurrentFrame(), frame);
  USBD_VERSION_INFORMATION version = {};
  ULONG caps = 1;
  bus.GetUSBDIVersion(bus.BusContext, &version, &caps);
  EXPECT_EQ(0x200u, version.Supported_USB_Version);
  EXPECT_EQ(STATUS_NOT_SUPPORTED, bus.SubmitIsoOutUrb(bus.BusContext, nullptr));
  USB_BUS_INFORMATION_LEVEL_0 level0 = {};
  ULONG length = sizeof(level0), actual = 0;
  EXPECT_EQ(STATUS_SUCCESS, bus.QueryBusInformation(bus.BusContext, 0, &level0, &length, &actual));
  // The figure corresponds to the 480 Mb/s of a high-speed bus.
  EXPECT_EQ(480000u, level0.TotalBandwidth);
  // A successful query leaves one reference with the caller, and InterfaceDereference returns it.
  // Leaving that call out would keep the count at 1.
  EXPECT_EQ(1, hc().Functions(*device_)[0].busInterfaceReferences);
  bus.InterfaceDereference(bus.BusContext);
  EXPECT_EQ(0, hc().Functions(*device_)[0].busInterfaceReferences);
  // Too small a buffer, and a version not offered.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, query(USB_BUSIF_USBDI_VERSION_1, 64));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, query(USB_BUSIF_USBDI_VERSION_2, sizeof(bus)));
}

// The counterpart of the high-speed answer above: the same routine must report false when the
// device is plugged in at full speed.
TEST_F(StackTest, FullSpeedDeviceSaysSo) {
  Rig(UsbSpeed::Full, 64);
  USB_BUS_INTERFACE_USBDI_V1 bus = {};
  ASSERT_EQ(STATUS_SUCCESS,
            tvq7sim::Pnp::Current().SendPnp(pdo_, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
              sp->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
              sp->Parameters.QueryInterface.Version = 1;
              sp->Parameters.QueryInterface.Size = sizeof(bus);
              sp->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
            }));
  EXPECT_FALSE(bus.IsDeviceHighSpeed(bus.BusContext));
  // The query took a reference, so it is given back here even though a single call was made.
  bus.InterfaceDereference(bus.BusContext);
}

// With no transfers pending the controller must not run frame by frame: ten simulated seconds pass
// without a tick reaching the device. A tick the device asks for still arrives, and on time.
TEST_F(StackTest, AnIdleBusDoesNotTick) {
  Rig();
  // Activity left over from plugging in and configuring is allowed to settle before the tick count
  // is taken as the baseline.
  machine().RunFor(20 * kMillisecond);
  size_t before = device_->Ticks().size();
  LONGLONG start = machine().Now();
  machine().RunFor(10 * tvq7sim::kSecond);
  EXPECT_EQ(before, device_->Ticks().size());
  // Idle time still has to pass in full, by exactly the ten seconds requested.
  EXPECT_EQ(start + 10 * tvq7sim::kSecond, machine().Now());
  // A tick the device asks for comes at its frame.
  ULONGLONG at = hc().CurrentFrame() + 25;
  device_->TickAt(at);
  machine().RunFor(50 * kMillisecond);
  auto ticks = device_->Ticks();
  // Exactly one more tick: the request is served once and does not set the bus ticking again.
  ASSERT_EQ(before + 1, ticks.size());
  EXPECT_EQ(at, ticks.back());
}

}  // namespace
}  // namespace usbtest
