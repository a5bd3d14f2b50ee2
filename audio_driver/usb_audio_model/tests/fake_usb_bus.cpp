/*
 * Plays the bus side of a USB device from byte arrays, so driver code can run without hardware.
 * IRPs sent to the PDO arrive in Dispatch, which hands out the bus interface or passes URBs to
 * SubmitUrb. From there descriptors are served from the stored bytes, interfaces are filled in by
 * FillInterface, and control requests go to a test's hook or to AudioResponder. Calls and
 * selections are logged for tests to check, and Replace swaps the device under the same PDO.
 */
#include "fake_usb_bus.h"

#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

#include "tvq7sim/pnp.h"

namespace tvq7test {

namespace {

// Little-endian read of up to 4 bytes, starting from the last: 80 BB 00 gives 0x00BB80, which is
// 48000.
uint32_t Le(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The reverse of Le; bits above the n bytes are dropped.
void PutLe(uint8_t *p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Copies an answer into the data stage.
ULONG Answer(uint8_t *data, USHORT wLength, const std::vector<uint8_t> &answer) {
  // A host may ask for less than the full answer, such as only the 2-byte count of a RANGE block,
  // and then gets just its beginning.
  ULONG n = std::min<ULONG>(wLength, ULONG(answer.size()));
  std::memcpy(data, answer.data(), n);
  return n;
}

}  // namespace

// Requests are sorted by type, then recipient, then by the entity in wIndex. Whatever matches no
// branch stalls with no bytes transferred, as a real device does for an unsupported control.
USBD_STATUS AudioResponder::operator()(const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) {
  *actual = 0;
  // Bit 7 is the direction, bits 5 and 6 the type, the low five bits the recipient: 0xA1 is a
  // class read from an interface.
  UCHAR type = (setup.bmRequestType >> 5) & 3;
  UCHAR recipient = setup.bmRequestType & 0x1F;
  bool in = setup.bmRequestType & 0x80;
  if (type == 2) {  // vendor: the streaming-mode request
    return streamingMode && setup.bRequest == 0 && !in ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
  }
  if (recipient == 2) {  // UAC1 endpoint sampling frequency
    uint8_t ep = uint8_t(setup.wIndex);
    if ((setup.wValue >> 8) != 1) return USBD_STATUS_STALL_PID;
    if (!in && setup.bRequest == 0x01 && setup.wLength == 3) {  // SET_CUR
      endpointRates[ep] = Le(data, 3);
      *actual = 3;
      return USBD_STATUS_SUCCESS;
    }
    // An endpoint without a rate stalls the read until one is set, by SET_CUR or by the test.
    if (in && setup.bRequest == 0x81 && endpointRates.count(ep)) {
      std::vector<uint8_t> v(3);
      PutLe(v.data(), endpointRates[ep], 3);
      *actual = Answer(data, setup.wLength, v);
      return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
  }
  // The high byte of wIndex names the entity. The interface number in the low byte is not checked.
  uint8_t entity = uint8_t(setup.wIndex >> 8);
  uint8_t selector = uint8_t(setup.wValue >> 8);
  // Comes before every entity branch, so a failing entity stalls for reads and writes alike.
  if (failing.count(entity)) return USBD_STATUS_STALL_PID;
  std::vector<uint8_t> answer;
  // An entry in ranges is what makes an entity a clock source. The same request and selector
  // numbers serve other entities too, so the branches below tell them apart by this entry and by
  // wLength: 4 for a frequency, 1 for a selector position.
  if (in && setup.bRequest == 0x02 && selector == 1 && ranges.count(entity)) {  // SAM_FREQ RANGE
    const auto &r = ranges[entity];
    // A 2-byte count, then 12 bytes for each range: three ranges take 38 bytes, and the second
    // starts at offset 14.
    answer.resize(2 + 12 * r.size());
    PutLe(answer.data(), uint32_t(r.size()), 2);
    for (size_t i = 0; i < r.size(); ++i) {
      PutLe(&answer[2 + 12 * i], r[i].min, 4);
      PutLe(&answer[6 + 12 * i], r[i].max, 4);
      PutLe(&answer[10 + 12 * i], r[i].res, 4);
    }
  } else if (setup.bRequest == 0x01 && selector == 1 && setup.wLength == 4 && ranges.count(entity)) {  // SAM_FREQ
    if (!in) {
      uint32_t rate = Le(data, 4);
      // A refused rate stalls before anything is stored, so a later read still gives the previous
      // rate.
      if (refusedRates.count({entity, rate})) return USBD_STATUS_STALL_PID;
      rates[entity] = rate;
      *actual = 4;
      return USBD_STATUS_SUCCESS;
    }
    answer.resize(4);
    PutLe(answer.data(), rates.count(entity) ? rates[entity] : 48000, 4);
  } else if (in && setup.bRequest == 0x01 && selector == 2 && ranges.count(entity)) {  // CLOCK_VALID
    // A clock without an entry counts as valid.
    answer = {valid.count(entity) ? valid[entity] : uint8_t(1)};
  } else if (setup.bRequest == 0x01 && selector == 1 && setup.wLength == 1) {  // clock selector CUR
    if (!in) {
      selectors[entity] = data[0];
      *actual = 1;
      return USBD_STATUS_SUCCESS;
    }
    // Selector positions count from 1, which is also the default.
    answer = {selectors.count(entity) ? selectors[entity] : uint8_t(1)};
  } else if (in && setup.bRequest == 0x01 && selector == 2 && connectors.count(entity)) {  // connector
    // The first byte is the number of connected channels, the other five stay zero.
    answer.assign(6, 0);
    answer[0] = connectors[entity];
  } else {
    return USBD_STATUS_STALL_PID;
  }
  *actual = Answer(data, setup.wLength, answer);
  return USBD_STATUS_SUCCESS;
}

FakeUsbBus::FakeUsbBus(const tvq7hw::Bytes &device, const tvq7hw::Bytes &configuration, Options options)
    : device_(device), configuration_(configuration), options_(options) {
  // The callback holds this object's address, so the object must stay where it is for as long as
  // the PDO is in use. The destructor unplugs the PDO.
  tvq7sim::DeviceDescription description;
  description.hardwareIds = {u"USB\\VID_FAKE&PID_FAKE"};
  pdo_ = tvq7sim::Pnp::Current().CreatePdo(description, [this](PDEVICE_OBJECT, PIRP irp) { return Dispatch(irp); });
  pdo_->StackSize = 1;
}

// Clears the logs and counters but keeps the PDO, the audio responder, the test hooks and the bus
// interface reference count. A caller that wants fresh audio answers must reset the responder
// itself.
void FakeUsbBus::Replace(const tvq7hw::Bytes &device, const tvq7hw::Bytes &configuration, Options options) {
  device_ = device;
  configuration_ = configuration;
  options_ = options;
  controlCalls.clear();
  selectedAlternates.clear();
  configuredInterfaces.clear();
  selectConfigurations = 0;
  descriptorReads_.clear();
  nextHandle_ = 0x1000;
}

FakeUsbBus::~FakeUsbBus() {
  if (pdo_) tvq7sim::Pnp::Current().Unplug(pdo_);
}

// Matches four setup fields and leaves wLength out. Stalled requests count too, since they are
// logged with their status.
size_t FakeUsbBus::CountCalls(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex) const {
  return size_t(std::count_if(controlCalls.begin(), controlCalls.end(), [&](const ControlCall &c) {
    return c.setup.bmRequestType == bmRequestType && c.setup.bRequest == bRequest && c.setup.wValue == wValue &&
           c.setup.wIndex == wIndex;
  }));
}

VOID FakeUsbBus::Reference(PVOID context) { static_cast<FakeUsbBus *>(context)->busInterfaceReferences++; }
VOID FakeUsbBus::Dereference(PVOID context) { static_cast<FakeUsbBus *>(context)->busInterfaceReferences--; }
// Reads the options at call time, so an interface handed out earlier reports the new speed after
// Replace.
BOOLEAN FakeUsbBus::IsHighSpeed(PVOID context) { return static_cast<FakeUsbBus *>(context)->options_.highSpeed; }
NTSTATUS FakeUsbBus::QueryBusTime(PVOID, PULONG frame) {
  *frame = 0;
  return STATUS_SUCCESS;
}

NTSTATUS FakeUsbBus::Dispatch(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status already in the IRP, so a request that no branch handles is completed
  // with it unchanged.
  NTSTATUS status = irp->IoStatus.Status;
  if (sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_QUERY_INTERFACE &&
      IsEqualGUID(*sp->Parameters.QueryInterface.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) {
    auto *bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(sp->Parameters.QueryInterface.Interface);
    // The caller's structure must have room for version 1, or the fill below would write past it.
    if (sp->Parameters.QueryInterface.Size < sizeof(*bus) || sp->Parameters.QueryInterface.Version < 1) {
      status = STATUS_NOT_SUPPORTED;
    } else {
      std::memset(bus, 0, sizeof(*bus));
      bus->Size = sizeof(*bus);
      bus->Version = USB_BUSIF_USBDI_VERSION_1;
      bus->BusContext = this;
      bus->InterfaceReference = Reference;
      bus->InterfaceDereference = Dereference;
      bus->QueryBusTime = QueryBusTime;
      bus->IsDeviceHighSpeed = IsHighSpeed;
      // The query itself takes a reference, which the caller gives back through
      // InterfaceDereference.
      Reference(this);
      status = STATUS_SUCCESS;
    }
  } else if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
      case IOCTL_INTERNAL_USB_SUBMIT_URB:
        status = SubmitUrb(static_cast<PURB>(sp->Parameters.Others.Argument1));
        break;
      case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        if (!options_.controllerName) {
          status = STATUS_NOT_SUPPORTED;
          break;
        }
        auto *name = static_cast<PUSB_HUB_NAME>(sp->Parameters.Others.Argument1);
        ULONG room = ULONG(reinterpret_cast<ULONG_PTR>(sp->Parameters.Others.Argument2));
        const std::u16string text = u"\\Device\\NoSuchController";
        // The length is in bytes with the terminator, here 50 for 24 characters, and is reported
        // in full even if the buffer is shorter, so a caller can learn the size it needs.
        name->ActualLength = ULONG((text.size() + 1) * 2);
        // The first 4 bytes of the buffer hold ActualLength: 54 bytes leave room for 25
        // characters, 4 or fewer for none.
        ULONG chars = room > 4 ? (room - 4) / 2 : 0;
        for (ULONG i = 0; i < chars && i <= text.size(); ++i) name->HubName[i] = i < text.size() ? text[i] : 0;
        status = STATUS_SUCCESS;
        break;
      }
      default:
        status = STATUS_NOT_SUPPORTED;
    }
  } else if (sp->MajorFunction == IRP_MJ_PNP || sp->MajorFunction == IRP_MJ_POWER) {
    // Handed over whole, bypassing the completion below.
    return tvq7sim::Pnp::DefaultPdoDispatch(pdo_, irp);
  }
  // The status goes in before completion. Afterwards the IRP may be gone, so the local copy is
  // returned.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Finds the requested interface and alternate setting, gathers the endpoints that follow it up to
// the next interface descriptor, and fills in the caller's structure. Nothing is written unless
// the setting exists and its pipes fit in room.
USBD_STATUS FakeUsbBus::FillInterface(PUSBD_INTERFACE_INFORMATION info, ULONG room) {
  tvq7hw::DescriptorView alt{};
  bool found = false;
  std::vector<tvq7hw::DescriptorView> endpoints;
  for (const auto &d : tvq7hw::SplitDescriptors(configuration_)) {
    if (d.type == tvq7hw::desc::kInterface && d.length >= 9) {
      if (found) break;
      if (d.at(2) == info->InterfaceNumber && d.at(3) == info->AlternateSetting) {
        alt = d;
        found = true;
      }
    } else if (found && d.type == tvq7hw::desc::kEndpoint && d.length >= 7) {
      endpoints.push_back(d);
    }
  }
  if (!found) return USBD_STATUS_INVALID_PARAMETER;
  // The smaller of the declared and the present endpoint count, so a descriptor that declares too
  // many cannot index past the list.
  ULONG pipes = std::min<ULONG>(alt.at(4), ULONG(endpoints.size()));
  if (GET_USBD_INTERFACE_SIZE(pipes) > room) return USBD_STATUS_INVALID_PARAMETER;
  info->Class = alt.at(5);
  info->SubClass = alt.at(6);
  info->Protocol = alt.at(7);
  // Handles are just counter values, distinct until Replace restarts the counter, and never point
  // at memory.
  info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(nextHandle_++);
  info->NumberOfPipes = pipes;
  for (ULONG i = 0; i < pipes; ++i) {
    const auto &e = endpoints[i];
    USBD_PIPE_INFORMATION &p = info->Pipes[i];
    USHORT w = e.u16(4);
    // Bits 11 and 12 give the extra transactions per microframe: 0x1400 is 1024 bytes with 2
    // extra, so 3072.
    p.MaximumPacketSize = USHORT((w & 0x7FF) * (((w >> 11) & 3) + 1));
    p.EndpointAddress = e.at(2);
    p.Interval = e.at(6);
    p.PipeType = USBD_PIPE_TYPE(e.at(3) & 3);
    p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(nextHandle_++);
    p.MaximumTransferSize = 0x10000;
  }
  return USBD_STATUS_SUCCESS;
}

NTSTATUS FakeUsbBus::SubmitUrb(PURB urb) {
  USHORT function = urb->UrbHeader.Function;
  // An injected failure skips the switch, so the request leaves no trace in the logs or counters.
  USBD_STATUS usbd = failUrb ? failUrb(function) : USBD_STATUS_SUCCESS;
  if (usbd == USBD_STATUS_SUCCESS) {
    switch (function) {
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto &r = urb->UrbControlDescriptorRequest;
        std::vector<uint8_t> source;
        if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
          source = device_;
        } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
          source = configuration_;
        } else if (r.DescriptorType == USB_STRING_DESCRIPTOR_TYPE && r.Index == 0) {
          // String 0 is the language list: length 4, type 3 and the single language 0x0409.
          source = {4, 3, 0x09, 0x04};
        } else {
          usbd = USBD_STATUS_STALL_PID;
          break;
        }
        // Counted from 0 for each descriptor type, which lets a hook treat the first read
        // differently from later ones.
        int read = descriptorReads_[r.DescriptorType]++;
        if (descriptorSource) {
          tvq7hw::Bytes replaced = descriptorSource(r.DescriptorType, read);
          // An empty replacement means the stored descriptor is served.
          if (!replaced.empty()) source = replaced;
        }
        ULONG n = std::min<ULONG>(r.TransferBufferLength, ULONG(source.size()));
        if (descriptorLength) n = descriptorLength(r.DescriptorType, r.TransferBufferLength, ULONG(source.size()), read);
        // A claim beyond the buffer is reported as made (a device or stack
        // that lies), but only what fits is copied.
        const ULONG claimed = n;
        n = std::min<ULONG>({n, r.TransferBufferLength, ULONG(source.size())});
        std::memcpy(r.TransferBuffer, source.data(), n);
        // With a 9-byte buffer and a claim of 300, 9 bytes are copied and 300 reported. A claim
        // that fits the buffer but exceeds the source is cut to what was copied.
        r.TransferBufferLength = claimed > r.TransferBufferLength ? claimed : n;
        break;
      }
      case URB_FUNCTION_SELECT_CONFIGURATION: {
        ++selectConfigurations;
        configuredInterfaces.clear();
        auto &r = urb->UrbSelectConfiguration;
        r.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(nextHandle_++);
        PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
        PUCHAR p = reinterpret_cast<PUCHAR>(&r.Interface);
        // The interface entries lie one after another with varying lengths, bounded by the URB's
        // own length.
        while (p + GET_USBD_INTERFACE_SIZE(0) <= end) {
          auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
          // A length below the minimum ends the walk; a zero would otherwise never advance it.
          if (info->Length < GET_USBD_INTERFACE_SIZE(0)) break;
          configuredInterfaces.push_back(info->InterfaceNumber);
          usbd = FillInterface(info, info->Length);
          if (usbd != USBD_STATUS_SUCCESS) break;
          p += info->Length;
        }
        break;
      }
      case URB_FUNCTION_SELECT_INTERFACE: {
        auto &r = urb->UrbSelectInterface;
        // Logged before the outcome is known, so a refused selection appears too.
        selectedAlternates.push_back({r.Interface.InterfaceNumber, r.Interface.AlternateSetting});
        usbd = FillInterface(&r.Interface, r.Interface.Length);
        break;
      }
      case URB_FUNCTION_CLASS_DEVICE:
      case URB_FUNCTION_CLASS_INTERFACE:
      case URB_FUNCTION_CLASS_ENDPOINT:
      case URB_FUNCTION_CLASS_OTHER:
      case URB_FUNCTION_VENDOR_DEVICE:
      case URB_FUNCTION_VENDOR_INTERFACE:
      case URB_FUNCTION_VENDOR_ENDPOINT:
      case URB_FUNCTION_VENDOR_OTHER: {
        auto &r = urb->UrbControlVendorClassRequest;
        bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                      function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        UCHAR recipient = (function == URB_FUNCTION_CLASS_DEVICE || function == URB_FUNCTION_VENDOR_DEVICE)       ? 0
                          : (function == URB_FUNCTION_CLASS_INTERFACE || function == URB_FUNCTION_VENDOR_INTERFACE) ? 1
                          : (function == URB_FUNCTION_CLASS_ENDPOINT || function == URB_FUNCTION_VENDOR_ENDPOINT)   ? 2
                                                                                                                    : 3;
        bool in = r.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
        // Rebuilds the setup packet from the URB function and flags: a class read from an
        // interface becomes 0x80 | 0x20 | 1 = 0xA1.
        tvq7sim::UsbSetup setup{UCHAR((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) | recipient), r.Request, r.Value,
                                r.Index, USHORT(r.TransferBufferLength)};
        // The handler works on a zeroed copy of wLength bytes, and the caller's buffer is changed
        // only by a successful read.
        std::vector<uint8_t> data(setup.wLength);
        if (!in && setup.wLength) std::memcpy(data.data(), r.TransferBuffer, setup.wLength);
        ULONG actual = 0;
        // A control hook replaces the audio responder entirely rather than running before it.
        usbd = onControl ? onControl(setup, data.data(), &actual) : audio_(setup, data.data(), &actual);
        if (in && usbd == USBD_STATUS_SUCCESS) {
          // A handler may report more than was asked for; the clamp keeps the copy inside both
          // buffers.
          actual = std::min<ULONG>(actual, setup.wLength);
          if (actual) std::memcpy(r.TransferBuffer, data.data(), actual);
          data.resize(actual);
          r.TransferBufferLength = actual;
        }
        // The log keeps the bytes sent for a write and the bytes returned for a successful read.
        controlCalls.push_back({setup, data, usbd});
        break;
      }
      case URB_FUNCTION_ABORT_PIPE:
      case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        break;
      case URB_FUNCTION_ISOCH_TRANSFER:
        if (onIsoTransfer) {
          onIsoTransfer(urb->UrbIsochronousTransfer);
        } else {
          usbd = USBD_STATUS_INVALID_URB_FUNCTION;
        }
        break;
      default:
        usbd = USBD_STATUS_INVALID_URB_FUNCTION;
    }
  }
  urb->UrbHeader.Status = usbd;
  if (usbd == USBD_STATUS_SUCCESS) return STATUS_SUCCESS;
  // Malformed or unsupported URBs map to STATUS_INVALID_PARAMETER, while device failures such as a
  // stall become STATUS_UNSUCCESSFUL. The exact USBD code stays in the URB header.
  return usbd == USBD_STATUS_INVALID_URB_FUNCTION || usbd == USBD_STATUS_INVALID_PARAMETER
             ? STATUS_INVALID_PARAMETER
             : STATUS_UNSUCCESSFUL;
}

}  // namespace tvq7test
