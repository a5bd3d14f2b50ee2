// The device model on the simulated bus: plugged into the host controller and
// reached through the USB stack the way a driver reaches it.
#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

  // Configures the device through the audio function (every interface at
  // alternate 0), then selects `alternate` of `number`; returns its first pipe.
  static USBD_PIPE_HANDLE OpenStream(PDEVICE_OBJECT pdo, const DeviceModel &m, UCHAR number, UCHAR alternate) {
    std::vector<uint8_t> config = m.descriptors.configuration;
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG n = 0; n < cd->bNumInterfaces; ++n)
      if (PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1))
        list.push_back({d, nullptr});
    list.push_back({nullptr, nullptr});
    PURB select = USBD_CreateConfigurationRequestEx(cd, list.data());
    if (!select) return nullptr;
    const NTSTATUS status = SubmitSync(pdo, select);
    USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);
    EXPECT_EQ(status, STATUS_SUCCESS);
    const ULONG size = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes) + 4 * sizeof(USBD_PIPE_INFORMATION);
    std::vector<uint8_t> storage(std::max<size_t>(size, sizeof(URB)));
    PURB urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, USHORT(size), handle, number, alternate);
    EXPECT_EQ(SubmitSync(pdo, urb), STATUS_SUCCESS);
    return urb->UrbSelectInterface.Interface.NumberOfPipes ? urb->UrbSelectInterface.Interface.Pipes[0].PipeHandle
                                                            : nullptr;
  }

  // One isochronous OUT transfer as soon as possible, equal packets; waits
  // for its completion.
  static NTSTATUS SendIso(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, std::vector<uint8_t> &buffer, ULONG packets) {
    std::vector<uint8_t> storage(GET_ISO_URB_SIZE(packets) + sizeof(URB));
    auto &iso = reinterpret_cast<PURB>(storage.data())->UrbIsochronousTransfer;
    iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBuffer = buffer.data();
    iso.TransferBufferLength = ULONG(buffer.size());
    iso.NumberOfPackets = packets;
    for (ULONG k = 0; k < packets; ++k) iso.IsoPacket[k].Offset = ULONG(k * buffer.size() / packets);
    return SubmitSync(pdo, reinterpret_cast<PURB>(storage.data()));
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

// MIDI through the stack: a bulk OUT transfer the device cannot buffer yet
// waits (NAKed, retried) until the cable has sent what it holds; echoed
// events come back on the IN endpoint at the cable's pace.
TEST_F(BusTest, MidiOutIsPacedAndEchoedThroughTheStack) {
  const DeviceModel &m = *FindModel("0A14");
  tvq7sim::HostController hc;
  AudioDevice device(m);
  device.SetMidiEcho(true);
  ASSERT_EQ(hc.Plug(device), STATUS_SUCCESS);
  PDEVICE_OBJECT midi = hc.Functions(device)[1].pdo;
  std::vector<uint8_t> config = m.descriptors.configuration;
  auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  // Every interface of the configuration: the MIDI function's get pipes.
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  for (LONG n = 0; n < cd->bNumInterfaces; ++n)
    if (PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1))
      list.push_back({d, nullptr});
  list.push_back({nullptr, nullptr});
  PURB select = USBD_CreateConfigurationRequestEx(cd, list.data());
  ASSERT_EQ(SubmitSync(midi, select), STATUS_SUCCESS);
  USBD_PIPE_HANDLE out = nullptr, in = nullptr;
  for (const auto &entry : list)
    for (ULONG k = 0; entry.Interface && k < entry.Interface->NumberOfPipes; ++k) {
      const USBD_PIPE_INFORMATION &p = entry.Interface->Pipes[k];
      if (p.PipeType == UsbdPipeTypeBulk) (p.EndpointAddress & 0x80 ? in : out) = p.PipeHandle;
    }
  ExFreePool(select);
  ASSERT_TRUE(out && in);
  // Three transfers of 30 note-ons (90 bytes on cable 0, 28.8 ms on the wire).
  std::vector<uint8_t> events;
  for (int k = 0; k < 30; ++k) events.insert(events.end(), {0x09, 0x90, uint8_t(k), 100});
  std::vector<LONGLONG> done;
  for (int t = 0; t < 3; ++t) {
    URB urb = {};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out, events.data(),
                                           nullptr, ULONG(events.size()), 0, nullptr);
    ASSERT_EQ(SubmitSync(midi, &urb), STATUS_SUCCESS);
    done.push_back(machine().Now());
  }
  EXPECT_GE(done[1] - done[0], 28 * tvq7sim::kMillisecond);
  EXPECT_GE(done[2] - done[1], 28 * tvq7sim::kMillisecond);
  EXPECT_LE(done[2] - done[0], 64 * tvq7sim::kMillisecond);
  EXPECT_EQ(device.MidiReceived(0x03).size(), 90u);
  // The echoes: all 90 back, read as they arrive (short transfers).
  size_t echoed = 0;
  std::vector<uint8_t> buffer(512);
  while (echoed < 90 * 4) {
    URB urb = {};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in, buffer.data(),
                                           nullptr, ULONG(buffer.size()),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    ASSERT_EQ(SubmitSync(midi, &urb), STATUS_SUCCESS);
    ULONG got = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    ASSERT_LT(got, buffer.size());  // short: what had arrived
    for (ULONG b = 0; b + 4 <= got; b += 4) {
      EXPECT_EQ(buffer[b], 0x09);
      EXPECT_EQ(buffer[b + 2], uint8_t((echoed / 4) % 30));
      echoed += 4;
    }
  }
  // The last echo comes once all 270 bytes are out: 86.4 ms after the first
  // transfer was taken.
  EXPECT_GE(machine().Now() - done[0], 86 * tvq7sim::kMillisecond);
  hc.Unplug(device);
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

// A stream whose only transfer falls within one frame is still played out at
// the device's own pace, and the FIFO running dry counts once.
TEST_F(BusTest, RenderFifoDrainsWithoutFurtherTransfers) {
  struct Case {
    tvq7sim::UsbSpeed speed;
    ULONG packets;  // one frame's worth
  } cases[] = {{tvq7sim::UsbSpeed::High, 8}, {tvq7sim::UsbSpeed::Full, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.packets);
    const DeviceModel &model = *FindModel("0A12");
    tvq7sim::HostController hc;
    AudioDevice device(model, c.speed);
    ASSERT_EQ(hc.Plug(device), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = hc.Functions(device)[0].pdo;
    USBD_PIPE_HANDLE out = OpenStream(pdo, model, 1, 1);  // 16-bit stereo, 48 kHz
    ASSERT_NE(out, nullptr);
    // 1 ms of stereo frames, each sample its own index.
    auto burst = [](int16_t first) {
      std::vector<uint8_t> b;
      for (int16_t i = 0; i < 96; i++) {
        const int16_t v = int16_t(first + i);
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
      }
      return b;
    };
    std::vector<uint8_t> first = burst(1);
    ASSERT_EQ(SendIso(pdo, out, first, c.packets), STATUS_SUCCESS);
    machine().RunFor(20 * tvq7sim::kMillisecond);
    RenderStats s = device.RenderStatistics(0x01);
    EXPECT_EQ(s.framesReceived, 48u);
    EXPECT_EQ(s.framesPlayed, 48u);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_EQ(device.FifoFrames(0x01), 0u);
    machine().RunFor(100 * tvq7sim::kMillisecond);
    EXPECT_EQ(device.RenderStatistics(0x01).underruns, 1u);

    // Audio after the gap plays after the silence the gap left.
    std::vector<uint8_t> second = burst(1001);
    ASSERT_EQ(SendIso(pdo, out, second, c.packets), STATUS_SUCCESS);
    machine().RunFor(20 * tvq7sim::kMillisecond);
    s = device.RenderStatistics(0x01);
    EXPECT_EQ(s.framesPlayed, 96u);
    EXPECT_EQ(s.underruns, 2u);
    EXPECT_EQ(device.FifoFrames(0x01), 0u);
    const PlayedAudio played = device.PlayedFrames(0x01);
    ASSERT_EQ(played.Frames(), 96u);
    for (size_t i = 0; i < 192; i++) ASSERT_EQ(played.samples[i], int32_t(i < 96 ? 1 + i : 1001 + i - 96)) << i;
    hc.Unplug(device);
  }
}

}  // namespace
}  // namespace tvq7hw
