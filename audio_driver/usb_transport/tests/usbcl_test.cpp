// The USB device layer against the simulated USB stack and device.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "function_host.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptor_builder.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "usbcl.h"

namespace {

using tvq7hw::Bytes;
using tvq7sim::UsbSetup;

// The layer on its own: completions are only counted.
class TestUsbCl : public CUSBCL {
 public:
  // Hook of the layer under test. It copies what the tests want to see out of the URB while it has
  // it, since they look only after the transfer is over, and returns the status it was given so
  // that it never changes an outcome.
  NTSTATUS ValidateIsoUrb(NTSTATUS status, PURB urb, PTRANSFER_CONTEXT) override {
    ++validated;
    lastFunction = urb->UrbHeader.Function;
    // UrbIsochronousTransfer is one member of the URB union and holds packet data only under this
    // function code, so other URBs must not be read through it.
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
      lastOffsets.clear();
      for (ULONG k = 0; k < urb->UrbIsochronousTransfer.NumberOfPackets; ++k)
        lastOffsets.push_back(urb->UrbIsochronousTransfer.IsoPacket[k].Offset);
    }
    return status;
  }
  // Atomic because the hook counts here while a test may be reading. The two plain fields below
  // have no such protection, so tests read them after RunFor has let the transfer finish.
  std::atomic<int> validated{0};
  USHORT lastFunction = 0;
  std::vector<ULONG> lastOffsets;  // packet offsets of the last isochronous transfer
};

// Forwards to a simulated audio device; tests may take over control requests
// and isochronous IN packets.
class ScriptedDevice : public tvq7sim::UsbDevice {
 public:
  // Takes ownership of the inner device. A test that needs it later goes through Inner() or keeps
  // a raw pointer from before the move.
  explicit ScriptedDevice(std::unique_ptr<tvq7hw::AudioDevice> inner) : inner_(std::move(inner)) {}

  std::vector<uint8_t> DeviceDescriptor() const override { return inner_->DeviceDescriptor(); }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return inner_->ConfigurationDescriptor(); }
  tvq7sim::UsbSpeed Speed() const override { return inner_->Speed(); }
  bool IsConnected() const override { return inner_->IsConnected(); }
  // The setup is logged before the hook sees it, so a request the hook answers is counted like any
  // other. The hook runs with mu held: it must not lock mu or call back into this Control, as
  // std::mutex is not recursive.
  USBD_STATUS Control(const UsbSetup &setup, uint8_t *data, ULONG *actual) override {
    std::lock_guard<std::mutex> lock(mu);
    setups.push_back(setup);
    USBD_STATUS status;
    // A hook that returns true must have set status, which has no value before that. Returning
    // false passes the request on to the inner device.
    if (controlHook && controlHook(setup, data, actual, &status)) return status;
    return inner_->Control(setup, data, actual);
  }
  USBD_STATUS IsoOut(UCHAR ep, ULONGLONG mf, const uint8_t *data, ULONG length) override {
    return inner_->IsoOut(ep, mf, data, length);
  }
  // With no scripted lengths the inner device answers. Otherwise the lengths are used in turn,
  // starting over after the last one, and each is cut to the room the host offers.
  USBD_STATUS IsoIn(UCHAR ep, ULONGLONG mf, uint8_t *buffer, ULONG max, ULONG *actual) override {
    std::lock_guard<std::mutex> lock(mu);
    isoInRooms.push_back(max);
    if (isoInLengths.empty()) return inner_->IsoIn(ep, mf, buffer, max, actual);
    // The counter moves on here, before the fill below uses it, so the first packet is number 1.
    // With lengths {24, 10, 17} the third packet has 17 bytes running from 48 to 64. Distinct
    // starts let a test tell which packet a byte came from.
    ULONG n = std::min<ULONG>(isoInLengths[isoInPackets++ % isoInLengths.size()], max);
    for (ULONG i = 0; i < n; ++i) buffer[i] = uint8_t(isoInPackets * 16 + i);
    *actual = n;
    return USBD_STATUS_SUCCESS;
  }
  ULONGLONG OnFrame(ULONGLONG frame) override { return inner_->OnFrame(frame); }
  tvq7sim::UsbCompletionFault OnTransferCompleting(UCHAR ep) override { return inner_->OnTransferCompleting(ep); }
  void OnAttach(tvq7sim::UsbDeviceHost *host) override { inner_->OnAttach(host); }
  void OnDetach() override { inner_->OnDetach(); }

  tvq7hw::AudioDevice &Inner() { return *inner_; }

  // Guards the request log and the isochronous script, which the bus side uses in Control and
  // IsoIn. Tests take it when they read the log between requests.
  std::mutex mu;
  std::vector<UsbSetup> setups;
  // Returns true if it answered the request, with the status, the data and the actual length
  // filled in.
  std::function<bool(const UsbSetup &, uint8_t *, ULONG *, USBD_STATUS *)> controlHook;
  std::vector<ULONG> isoInLengths;  // packet lengths to answer with, in turn
  // Room offered for each isochronous IN packet. Its size is the number of packets the host asked
  // for, including those answered with nothing.
  std::vector<ULONG> isoInRooms;
  // Runs on across transfers and starts again at zero only with a new ScriptedDevice, so the byte
  // pattern depends on all packets scripted before.
  size_t isoInPackets = 0;

 private:
  std::unique_ptr<tvq7hw::AudioDevice> inner_;
};

// A small class 2.0 device: capture interface 1 with an isochronous IN
// endpoint of 24-byte packets.
tvq7hw::DeviceDescriptors CaptureDevice() {
  namespace u2 = tvq7hw::uac2;
  // Clock source 0x10 drives input terminal 4, which feeds output terminal 5, and the streaming
  // interface links to 5. A frame is two channels of 16 bits, 4 bytes, so a full 24-byte packet
  // carries six frames.
  tvq7hw::ConfigBuilder b;
  b.Interface(0, 0, 1, 1, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 3, 7));
  b.Add(u2::InputTerminal(4, 0x0201, 0, 0x10, 2, 3));
  b.Add(u2::OutputTerminal(5, 0x0101, 0, 4, 0x10));
  // Alternate 0 has no endpoint, so the pipe for 0x82 exists only once alternate 1 is selected.
  b.Interface(1, 0, 1, 2, 0x20);
  b.Interface(1, 1, 1, 2, 0x20);
  b.Add(u2::AsGeneral(5, 0, 1, u2::kPcm, 2, 3));
  b.Add(u2::FormatTypeI(2, 16));
  // Address 0x82 is IN endpoint 2; attributes 0x05 make it isochronous and asynchronous. Interval
  // 1 means a packet in every microframe at high speed and in every frame at full speed.
  b.Endpoint(0x82, 0x05, 24, 1);
  b.Add(u2::IsoEndpointGeneral());
  tvq7hw::DeviceDescriptors d;
  // The 1 and 2 near the end are the manufacturer and product string indexes; they must match the
  // entries in d.strings.
  d.device = tvq7hw::DeviceDescriptor(0x0200, 0, 0, 0, 64, 0x1209, 0x7A02, 0x0100, 1, 2, 0);
  d.configuration = b.Build();
  d.strings = {{1, u"Test"}, {2, u"Capture"}};
  return d;
}

// Fixture that puts the layer on a simulated bus. The host's start callback creates the layer and
// its remove callback deletes it, so usb_ is valid from a Start call until host_ is reset or a
// test deletes the layer itself.
class UsbClTest : public tvq7sim::MachineTest {
 protected:
  // The host goes first because it was built on references to the controller and the device. Tests
  // that loop over cases call this themselves and the framework calls it once more at the end;
  // that is harmless, since resetting an empty pointer does nothing and usb_ is already null.
  void TearDown() override {
    host_.reset();  // removal frees the layer
    EXPECT_EQ(usb_, nullptr);
    controller_.reset();
  }

  // Plugs a device and initialises the layer over its audio function.
  NTSTATUS Start(std::unique_ptr<tvq7hw::AudioDevice> device, tvq7sim::HostControllerOptions options = {}) {
    // Built in the order of dependence: the host takes references to both objects, and its
    // callbacks run the layer against them.
    controller_ = std::make_unique<tvq7sim::HostController>(options);
    device_ = std::make_unique<ScriptedDevice>(std::move(device));
    host_ = std::make_unique<tvq7sim::FunctionDriverHost>(
        *controller_, *device_,
        [this](PDEVICE_OBJECT lower) {
          usb_ = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) TestUsbCl();
          lower_ = lower;
          initStatus_ = usb_->Initialize(lower, 0);
          // Succeeds even when Initialize failed, so the layer stays there to be examined. Its own
          // result is in initStatus_, which tests check apart from the value Start returns.
          return STATUS_SUCCESS;
        },
        [this] {
          delete usb_;
          usb_ = nullptr;
        });
    return host_->Status();
  }
  NTSTATUS StartModel(const char *name, tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High,
                      tvq7sim::HostControllerOptions options = {}) {
    return Start(std::make_unique<tvq7hw::AudioDevice>(*tvq7hw::FindModel(name), speed), options);
  }
  NTSTATUS StartCapture(tvq7sim::UsbSpeed speed) {
    tvq7hw::AudioDevice::Options o;
    o.speed = speed;
    return Start(std::make_unique<tvq7hw::AudioDevice>(CaptureDevice(), o));
  }
  // Selects the configuration and alternate 1 of interface 1; the pipe of 0x82.
  PUSBD_PIPE_INFORMATION CapturePipe() {
    // The layer allocates the list and the caller frees it, but only after ConfigurationRequest
    // has used it. Alternate 1 can be selected only once the configuration is set. The checks are
    // EXPECTs because an ASSERT cannot leave a function that returns a value, so callers must test
    // the pipe for null.
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = usb_->CreateInterfaceList(&count);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(usb_->ConfigurationRequest(list, count), STATUS_SUCCESS);
    ExFreePool(list);
    EXPECT_EQ(usb_->SelectAlternate(1, 1), STATUS_SUCCESS);
    return usb_->FindPipe(0x82);
  }

  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<ScriptedDevice> device_;
  std::unique_ptr<tvq7sim::FunctionDriverHost> host_;
  // Not a smart pointer because the host's remove callback does the deleting. Null means that the
  // layer is gone, which TearDown checks.
  TestUsbCl *usb_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  // Stays STATUS_PENDING until a start callback has stored the result of Initialize.
  NTSTATUS initStatus_ = STATUS_PENDING;
};

// Result of one transfer, passed as its callback context. It must outlive the transfer, so tests
// run the machine past the completion before it goes out of scope.
struct Completion {
  std::atomic<int> calls{0};
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 0, startFrame = 0, duration = 0;
  static VOID Callback(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG duration) {
    auto *c = static_cast<Completion *>(context);
    c->status = status;
    c->bytes = bytes;
    c->startFrame = startFrame;
    c->duration = duration;
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Counted last, so that whoever sees the new count finds the other fields filled in.
    c->calls++;
  }
};

TEST_F(UsbClTest, InitializeReadsDescriptorsAndBusFacts) {
  tvq7sim::HostControllerOptions options;
  // Set by the test, so that the value read back below can be traced to the controller's options.
  options.pciVendorId = 0x1033;
  options.flavor = USB_HcGeneric;
  ASSERT_EQ(StartModel("0A12", tvq7sim::UsbSpeed::High, options), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  const tvq7hw::DeviceModel &model = *tvq7hw::FindModel("0A12");
  EXPECT_TRUE(usb_->IsHighSpeed());
  USHORT vendor = usb_->GetDeviceDescriptor()->idVendor;  // packed: read, not referenced
  USHORT product = usb_->GetDeviceDescriptor()->idProduct;
  EXPECT_EQ(vendor, 0x3E0B);
  EXPECT_EQ(product, 0x0A12);
  ASSERT_EQ(usb_->GetConfigurationLength(), model.descriptors.configuration.size());
  EXPECT_EQ(0, memcmp(usb_->GetConfigurationDescriptor(), model.descriptors.configuration.data(),
                      model.descriptors.configuration.size()));
  EXPECT_EQ(usb_->GetControllerInfo()->PciVendorId, 0x1033u);
  EXPECT_EQ(usb_->GetLowerDeviceObject(), lower_);
  EXPECT_NE(usb_->GetBusInterfaceCopy()->QueryBusTime, nullptr);
  // The descriptor reads, in order: device, configuration head and whole, languages.
  std::vector<std::pair<USHORT, USHORT>> reads;
  for (const UsbSetup &s : device_->setups) {
    // Request type 0x80 with request 6 is the standard GET_DESCRIPTOR. The high byte of wValue is
    // the descriptor type: 1 device, 2 configuration, 3 string.
    if (s.bmRequestType == 0x80 && s.bRequest == 6) reads.push_back({s.wValue, s.wLength});
  }
  ASSERT_GE(reads.size(), 5u);
  // Compared from the end, because other descriptor reads may come before the layer's own in the
  // log.
  size_t n = reads.size();
  EXPECT_EQ(reads[n - 5], (std::pair<USHORT, USHORT>{0x0100, 18}));
  // The first 9 bytes are the configuration header, which holds the total length that the next
  // read asks for.
  EXPECT_EQ(reads[n - 4], (std::pair<USHORT, USHORT>{0x0200, 9}));
  EXPECT_EQ(reads[n - 3], (std::pair<USHORT, USHORT>{0x0200, USHORT(model.descriptors.configuration.size())}));
  // String index 0 is the language table: 4 bytes are a 2-byte header and one language ID. The
  // read after it is checked by type only, not by length.
  EXPECT_EQ(reads[n - 2], (std::pair<USHORT, USHORT>{0x0300, 4}));
  EXPECT_EQ(reads[n - 1].first, 0x0300);
  // Every bus interface reference taken is given back when the layer goes.
  host_.reset();
  EXPECT_EQ(usb_, nullptr);
}

TEST_F(UsbClTest, FullSpeedAttachment) {
  ASSERT_EQ(StartModel("0A12", tvq7sim::UsbSpeed::Full), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  EXPECT_FALSE(usb_->IsHighSpeed());
}

TEST_F(UsbClTest, BusInterfaceReferencesAreReturned) {
  ASSERT_EQ(StartModel("0A12"), STATUS_SUCCESS);
  auto functions = controller_->Functions(device_->Inner());
  (void)functions;
  std::vector<tvq7sim::UsbFunctionInfo> live = controller_->Functions(*device_);
  ASSERT_FALSE(live.empty());
  LONG held = 0;
  for (const auto &f : live) held += f.busInterfaceReferences;
  EXPECT_EQ(held, 1);  // the member copy; the speed query's copy was released
  // Deleted while the host is still alive, so the controller can still report on the function.
  // Setting usb_ to null makes the later delete in the remove callback do nothing.
  delete usb_;
  usb_ = nullptr;
  held = 0;
  for (const auto &f : controller_->Functions(*device_)) held += f.busInterfaceReferences;
  EXPECT_EQ(held, 0);
}

// Start is not used here because the hook must be in place before the host is built, as that is
// when Initialize reads the descriptors.
TEST_F(UsbClTest, ShortConfigurationReadFailsTheStart) {
  auto device = std::make_unique<tvq7hw::AudioDevice>(*tvq7hw::FindModel("0A12"));
  // Taken before the move. The object itself stays where it is, now owned by device_.
  tvq7hw::AudioDevice *inner = device.get();
  controller_ = std::make_unique<tvq7sim::HostController>();
  device_ = std::make_unique<ScriptedDevice>(std::move(device));
  device_->controlHook = [&](const UsbSetup &s, uint8_t *data, ULONG *actual, USBD_STATUS *status) {
    // The whole configuration comes one byte short; its first 9 bytes are fine.
    if (s.bmRequestType != 0x80 || s.bRequest != 6 || s.wValue != 0x0200 || s.wLength <= 9) return false;
    *status = inner->Control(s, data, actual);
    // The transfer still succeeds and only its length is short, so the layer has to compare
    // lengths to notice. The test for zero keeps the unsigned count from wrapping.
    if (*actual) --*actual;
    return true;
  };
  host_ = std::make_unique<tvq7sim::FunctionDriverHost>(
      *controller_, *device_,
      [this](PDEVICE_OBJECT lower) {
        usb_ = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) TestUsbCl();
        initStatus_ = usb_->Initialize(lower, 0);
        return STATUS_SUCCESS;
      },
      [this] {
        delete usb_;
        usb_ = nullptr;
      });
  // The partial descriptor must not be left behind either: the getter has to give null after the
  // failure.
  EXPECT_EQ(initStatus_, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(usb_->GetConfigurationDescriptor(), nullptr);
}

TEST_F(UsbClTest, DeviceWithoutStringsStarts) {
  tvq7hw::DeviceDescriptors d = CaptureDevice();
  d.strings.clear();
  // Offsets 14 and 15 of a device descriptor are the manufacturer and product indexes. The serial
  // number index is already 0 in CaptureDevice.
  d.device[14] = d.device[15] = 0;  // no string indexes
  ASSERT_EQ(Start(std::make_unique<tvq7hw::AudioDevice>(d, tvq7hw::AudioDevice::Options())), STATUS_SUCCESS);
  EXPECT_EQ(initStatus_, STATUS_SUCCESS);
}

TEST_F(UsbClTest, ControlRequestTypesAndRecipients) {
  ASSERT_EQ(StartModel("0A12"), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  struct Case {
    // Bits 6 and 5 give the type and the low five bits the recipient. 0x00 and 0x80 are standard
    // requests, 0xE1 has the reserved type 3, and 0x24 is a class request to the reserved
    // recipient 4. The accepted ones are class (0xA0 to 0xA3) and vendor (0xC0, 0x41 to 0x43).
    UCHAR bmRequestType;
    NTSTATUS expected;  // STATUS_INVALID_PARAMETER: refused before the bus
  };
  const Case cases[] = {
      {0x80, STATUS_INVALID_PARAMETER}, {0xE1, STATUS_INVALID_PARAMETER}, {0x24, STATUS_INVALID_PARAMETER},
      {0x00, STATUS_INVALID_PARAMETER}, {0xA0, STATUS_SUCCESS},           {0xA1, STATUS_SUCCESS},
      {0xA2, STATUS_SUCCESS},           {0xA3, STATUS_SUCCESS},           {0xC0, STATUS_SUCCESS},
      {0x41, STATUS_SUCCESS},           {0x42, STATUS_SUCCESS},           {0x43, STATUS_SUCCESS},
  };
  for (const Case &c : cases) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(device_->mu);
      before = device_->setups.size();
    }
    UsbSetup seen{};
    // Answers every request itself, so the result does not depend on what the model supports. The
    // 0x5A shows that data from the bus reaches the caller's buffer, which starts as 0xEE.
    device_->controlHook = [&seen](const UsbSetup &s, uint8_t *data, ULONG *actual, USBD_STATUS *status) {
      seen = s;
      *actual = s.wLength;
      if (s.wLength) data[0] = 0x5A;
      *status = USBD_STATUS_SUCCESS;
      return true;
    };
    UCHAR buffer[2] = {0xEE, 0xEE};
    // Bit 7 is the direction: IN requests read two bytes, OUT requests carry no data and pass a
    // null buffer.
    USHORT length = (c.bmRequestType & 0x80) ? 2 : 0;
    EXPECT_EQ(usb_->ControlRequest(c.bmRequestType, 0x01, 0x0203, 0x0401, length, length ? buffer : nullptr),
              c.expected)
        << std::hex << int(c.bmRequestType);
    size_t after;
    {
      std::lock_guard<std::mutex> lock(device_->mu);
      after = device_->setups.size();
    }
    if (c.expected == STATUS_INVALID_PARAMETER) {
      // Refusal has to happen before anything is sent, so the log must not have grown.
      EXPECT_EQ(after, before);
    } else {
      ASSERT_EQ(after, before + 1);
      EXPECT_EQ(seen.bmRequestType, c.bmRequestType);
      EXPECT_EQ(seen.wValue, 0x0203);
      EXPECT_EQ(seen.wIndex, 0x0401);
      if (length) {
        EXPECT_EQ(buffer[0], 0x5A);
      }
    }
  }
  // The hook refers to `seen`, which ended with its loop pass, so it is removed before another
  // request is made.
  device_->controlHook = nullptr;
  // Data without a buffer.
  EXPECT_EQ(usb_->ControlRequest(0xA1, 0x01, 0, 0, 4, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbClTest, ConfigurationAndAlternates) {
  ASSERT_EQ(StartModel("0A12"), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  // Without a configuration request nothing can be selected.
  EXPECT_EQ(usb_->SelectAlternate(1, 1), STATUS_INVALID_PARAMETER);
  ULONG count = 0;
  PUSBD_INTERFACE_LIST_ENTRY list = usb_->CreateInterfaceList(&count);
  ASSERT_NE(list, nullptr);
  // The list has one entry per interface at alternate 0, in order of number, and then an entry
  // with a null descriptor that ends it.
  EXPECT_EQ(count, usb_->GetConfigurationDescriptor()->bNumInterfaces);
  for (ULONG i = 0; i < count; ++i) {
    ASSERT_NE(list[i].InterfaceDescriptor, nullptr);
    EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, i);
    EXPECT_EQ(list[i].InterfaceDescriptor->bAlternateSetting, 0);
  }
  EXPECT_EQ(list[count].InterfaceDescriptor, nullptr);
  // Only the control interface and interface 1 go into the request.
  USBD_INTERFACE_LIST_ENTRY two[3] = {list[0], list[1], {}};
  // The entries copied into `two` are used after this, so the descriptors they point to must not
  // be part of the freed block.
  ExFreePool(list);
  ASSERT_EQ(usb_->ConfigurationRequest(two, 2), STATUS_SUCCESS);
  EXPECT_NE(usb_->GetConfigurationHandle(), nullptr);
  EXPECT_EQ(usb_->SelectAlternate(2, 1), STATUS_INVALID_PARAMETER);  // not part of the request
  EXPECT_EQ(usb_->SelectAlternate(1, 40), STATUS_INVALID_PARAMETER);  // no such alternate
  // Right after configuration interface 1 is at alternate 0, which has no pipe for 0x01. The pipe
  // appears with alternate 1 and goes again with alternate 0.
  EXPECT_EQ(usb_->FindPipe(0x01), nullptr);
  ASSERT_EQ(usb_->SelectAlternate(1, 1), STATUS_SUCCESS);
  // Asks the device, so that the layer's success is backed by what actually arrived on the bus.
  EXPECT_EQ(device_->Inner().AlternateSetting(1), 1);
  PUSBD_PIPE_INFORMATION pipe = usb_->FindPipe(0x01);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);
  EXPECT_NE(pipe->PipeHandle, nullptr);
  ASSERT_EQ(usb_->SelectAlternate(1, 0), STATUS_SUCCESS);
  EXPECT_EQ(usb_->FindPipe(0x01), nullptr);
}

TEST_F(UsbClTest, PipeIntervalRules) {
  ASSERT_EQ(StartModel("0A12"), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  struct Case {
    USBD_PIPE_TYPE type;
    UCHAR interval;
    NTSTATUS normalised;
    UCHAR after;
    ULONG frames;  // bcdUSB 2.00: 2^(interval - 1)
  };
  // At high speed an interval n means 2^(n - 1) microframes, so 4 gives 8, one millisecond. 6 is
  // brought down to 4 and 0 up to 1, and STATUS_UNSUCCESSFUL reports that the value was changed. A
  // bulk pipe is left alone and has no frame count.
  const Case cases[] = {
      {UsbdPipeTypeIsochronous, 1, STATUS_SUCCESS, 1, 1},
      {UsbdPipeTypeIsochronous, 4, STATUS_SUCCESS, 4, 8},
      {UsbdPipeTypeIsochronous, 6, STATUS_UNSUCCESSFUL, 4, 8},
      {UsbdPipeTypeIsochronous, 0, STATUS_UNSUCCESSFUL, 1, 1},
      {UsbdPipeTypeBulk, 9, STATUS_SUCCESS, 9, 0},
  };
  for (const Case &c : cases) {
    USBD_PIPE_INFORMATION pipe = {};
    pipe.PipeType = c.type;
    pipe.Interval = c.interval;
    EXPECT_EQ(usb_->NormalizePipeInterval(&pipe), c.normalised) << int(c.interval);
    EXPECT_EQ(pipe.Interval, c.after);
    // Read after normalising, so 6 yields the 8 microframes of interval 4 and not 32.
    EXPECT_EQ(usb_->GetPipeIntervalFrames(&pipe), c.frames);
  }
  USBD_PIPE_INFORMATION pipe = {};
  pipe.PipeType = UsbdPipeTypeIsochronous;
  pipe.Interval = 1;
  EXPECT_EQ(usb_->PacketsToMilliseconds(8, &pipe), 1u);
  // Nine microframes are 1.125 ms, rounded up to 2. At interval 4 below, every packet takes a
  // whole millisecond, so three packets take 3.
  EXPECT_EQ(usb_->PacketsToMilliseconds(9, &pipe), 2u);
  pipe.Interval = 4;
  EXPECT_EQ(usb_->PacketsToMilliseconds(3, &pipe), 3u);
}

TEST_F(UsbClTest, FullSpeedIntervalsAreOneFrame) {
  ASSERT_EQ(StartModel("0A12", tvq7sim::UsbSpeed::Full), STATUS_SUCCESS);
  USBD_PIPE_INFORMATION pipe = {};
  pipe.PipeType = UsbdPipeTypeIsochronous;
  pipe.Interval = 4;
  // At full speed the only interval accepted is 1, so 4 is replaced and reported. Each packet then
  // lasts one frame of 1 ms, and five last 5 ms.
  EXPECT_EQ(usb_->NormalizePipeInterval(&pipe), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pipe.Interval, 1);
  EXPECT_EQ(usb_->PacketsToMilliseconds(5, &pipe), 5u);
}

TEST_F(UsbClTest, PipeRequests) {
  ASSERT_EQ(StartCapture(tvq7sim::UsbSpeed::High), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = CapturePipe();
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(usb_->AbortPipe(pipe), STATUS_SUCCESS);
  EXPECT_EQ(usb_->ResetPipe(pipe), STATUS_SUCCESS);
  // A zeroed pipe has no handle and is refused in the same way as a null pointer.
  USBD_PIPE_INFORMATION none = {};
  EXPECT_EQ(usb_->AbortPipe(&none), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(usb_->ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
  KIRQL irql;
  // Both calls have to refuse at DISPATCH_LEVEL, where a thread may not wait. The checks up to
  // KeLowerIrql are EXPECTs, so a failure cannot leave the test with the IRQL still raised.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  EXPECT_EQ(usb_->AbortPipe(pipe), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb_->ResetPipe(pipe), STATUS_UNSUCCESSFUL);
  KeLowerIrql(irql);
}

TEST_F(UsbClTest, CapturePacketsArePackedWithoutGaps) {
  ASSERT_EQ(StartCapture(tvq7sim::UsbSpeed::Full), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = CapturePipe();
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(pipe->MaximumPacketSize, 24);
  // The second packet is short. It is received at offset 24 and the third at 48, but the caller
  // must find them joined, at 24 and 34.
  device_->isoInLengths = {24, 10, 17};
  std::vector<uint8_t> buffer(72, 0xEE);
  Completion done;
  ASSERT_EQ(usb_->RecvIsoIn(pipe, buffer.data(), 72, 0, Completion::Callback, &done), STATUS_SUCCESS);
  // Three frames for the packets, with time to spare for the completion.
  machine().RunFor(10 * tvq7sim::kMillisecond);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.bytes, 24u + 10u + 17u);
  EXPECT_EQ(done.duration, 3u);
  EXPECT_NE(done.startFrame, 0u);
  EXPECT_EQ(usb_->validated, 1);
  EXPECT_EQ(usb_->lastFunction, URB_FUNCTION_ISOCH_TRANSFER);
  std::vector<uint8_t> expected;
  // Rebuilds the pattern of ScriptedDevice::IsoIn, whose packet count starts at 1: the packets
  // begin with 16, 32 and 48. Comparing 51 bytes shows that no gap was left and no byte lost.
  ULONG lengths[3] = {24, 10, 17};
  for (ULONG k = 0; k < 3; ++k) {
    for (ULONG i = 0; i < lengths[k]; ++i) expected.push_back(uint8_t((k + 1) * 16 + i));
  }
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 51), expected);
}

TEST_F(UsbClTest, HighSpeedCaptureFillsWholeMilliseconds) {
  ASSERT_EQ(StartCapture(tvq7sim::UsbSpeed::High), STATUS_SUCCESS);
  ASSERT_EQ(initStatus_, STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = CapturePipe();
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(pipe->Interval, 1);
  device_->isoInLengths = {24};
  std::vector<uint8_t> buffer(192, 0);
  Completion done;
  // 100 bytes of 24-byte packets is five packets, rounded to a millisecond: eight.
  ASSERT_EQ(usb_->RecvIsoIn(pipe, buffer.data(), 100, 0, Completion::Callback, &done), STATUS_SUCCESS);
  machine().RunFor(10 * tvq7sim::kMillisecond);
  ASSERT_EQ(done.calls, 1);
  // One entry per packet on the bus. The five packets needed end in a started millisecond, which
  // is filled up to eight.
  EXPECT_EQ(device_->isoInRooms.size(), 8u);
  EXPECT_EQ(done.duration, 1u);
  // The packets past the caller's buffer get no room in it.
  EXPECT_EQ(done.bytes, 100u);
}

// How a capture request is cut into packets of the endpoint's 24 bytes: the
// packet count rounds up, at high speed to whole milliseconds, and packets
// that only fill the millisecond start at the end of the caller's buffer.
TEST_F(UsbClTest, CaptureTransferLayout) {
  // Offsets are those in the URB, as TestUsbCl recorded them. The distance to the next offset is
  // the room a packet has, so repeated offsets at the end mark packets without any.
  struct Case {
    const char *what;
    tvq7sim::UsbSpeed speed;
    ULONG length;
    std::vector<ULONG> offsets;
  };
  // Shared by both speeds: 64 packets are already eight whole milliseconds at high speed, so
  // nothing is padded.
  const std::vector<ULONG> sixtyFour = [] {
    std::vector<ULONG> o;
    for (ULONG k = 0; k < 64; ++k) o.push_back(24 * k);
    return o;
  }();
  const Case cases[] = {
      {"whole packets", tvq7sim::UsbSpeed::Full, 72, {0, 24, 48}},
      {"a part packet at the end", tvq7sim::UsbSpeed::Full, 50, {0, 24, 48}},
      {"one byte", tvq7sim::UsbSpeed::Full, 1, {0}},
      {"three packets at interval 1", tvq7sim::UsbSpeed::High, 72, {0, 24, 48, 72, 72, 72, 72, 72}},
      {"a part packet, padded", tvq7sim::UsbSpeed::High, 100, {0, 24, 48, 72, 96, 100, 100, 100}},
      {"exactly 64 packets", tvq7sim::UsbSpeed::Full, 64 * 24, sixtyFour},
      {"exactly 64 packets at high speed", tvq7sim::UsbSpeed::High, 64 * 24, sixtyFour},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(StartCapture(c.speed), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION pipe = CapturePipe();
    ASSERT_NE(pipe, nullptr);
    device_->isoInLengths = {24};
    // 64 spare bytes, filled with 0xEE, lie past the length passed to RecvIsoIn and show any write
    // beyond it.
    std::vector<uint8_t> buffer(c.length + 64, 0xEE);
    Completion done;
    ASSERT_EQ(usb_->RecvIsoIn(pipe, buffer.data(), c.length, 0, Completion::Callback, &done), STATUS_SUCCESS);
    // Long enough for the largest case, 64 packets at full speed, which takes 64 ms.
    machine().RunFor(80 * tvq7sim::kMillisecond);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(usb_->lastOffsets, c.offsets);
    EXPECT_EQ(device_->isoInRooms.size(), c.offsets.size());
    // Every packet came full; what fits the caller's buffer is kept.
    EXPECT_EQ(done.bytes, c.length);
    for (size_t i = c.length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
    // Each case needs a new device, as isoInRooms and the packet count would otherwise carry over.
    TearDown();
  }
}

TEST_F(UsbClTest, CaptureRequestsBeyondTheUrbAreRefused) {
  ASSERT_EQ(StartCapture(tvq7sim::UsbSpeed::Full), STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = CapturePipe();
  ASSERT_NE(pipe, nullptr);
  // 65 packets of 24 bytes, one more than the largest request accepted in CaptureTransferLayout.
  std::vector<uint8_t> buffer(24 * 65);
  Completion done;
  EXPECT_EQ(usb_->RecvIsoIn(pipe, buffer.data(), ULONG(buffer.size()), 0, Completion::Callback, &done),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(usb_->RecvIsoIn(pipe, buffer.data(), 0, 0, Completion::Callback, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(usb_->RecvIsoIn(nullptr, buffer.data(), 24, 0, Completion::Callback, &done), STATUS_INVALID_PARAMETER);
  machine().RunFor(5 * tvq7sim::kMillisecond);
  // A refused request is reported by its return value alone; the callback must not run as well, or
  // the caller would handle the same request twice.
  EXPECT_EQ(done.calls, 0);
}

TEST_F(UsbClTest, FailedCaptureReportsNoBytes) {
  ASSERT_EQ(StartCapture(tvq7sim::UsbSpeed::Full), STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = CapturePipe();
  ASSERT_NE(pipe, nullptr);
  // Set on the inner device, which receives it because ScriptedDevice forwards
  // OnTransferCompleting.
  device_->Inner().FailNextTransfers(0x82, 1, USBD_STATUS_ISOCH_REQUEST_FAILED);
  device_->isoInLengths = {24};
  std::vector<uint8_t> buffer(48);
  Completion done;
  ASSERT_EQ(usb_->RecvIsoIn(pipe, buffer.data(), 48, 0, Completion::Callback, &done), STATUS_SUCCESS);
  machine().RunFor(10 * tvq7sim::kMillisecond);
  ASSERT_EQ(done.calls, 1);
  // Submission still succeeds; the failure arrives only with the completion.
  EXPECT_FALSE(NT_SUCCESS(done.status));
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_EQ(done.startFrame, 0u);
  // 48 bytes are two packets of one frame each. The duration is reported even when the transfer
  // failed, while bytes and start frame are zero.
  EXPECT_EQ(done.duration, 2u);
}

TEST_F(UsbClTest, ManyTransfersInFlightReuseThePool) {
  ASSERT_EQ(StartCapture(tvq7sim::UsbSpeed::Full), STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = CapturePipe();
  ASSERT_NE(pipe, nullptr);
  device_->isoInLengths = {24};
  // More than the ten pooled IRPs at once, three rounds.
  std::vector<std::vector<uint8_t>> buffers(14, std::vector<uint8_t>(48));
  // Completion holds an atomic and can be neither copied nor moved, so the vector is created at
  // its full size and must not grow.
  std::vector<Completion> done(14);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      ASSERT_EQ(usb_->RecvIsoIn(pipe, buffers[i].data(), 48, 0, Completion::Callback, &done[i]), STATUS_SUCCESS);
    }
    // 14 transfers of two frames take 28 ms, so 40 ms finish the round before its buffers and
    // contexts are used again.
    machine().RunFor(40 * tvq7sim::kMillisecond);
  }
  for (const Completion &c : done) {
    // The contexts are not cleared between rounds, so one completion per round adds up to 3. A
    // lost or doubled completion would show here.
    EXPECT_EQ(c.calls, 3);
    EXPECT_EQ(c.bytes, 48u);
  }
}

}  // namespace
