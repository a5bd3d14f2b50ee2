// Fixture for the USB stack tests: a machine, a host controller and helpers
// that send URBs to a function's PDO the way a driver does.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "test_device.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/pnp.h"

namespace usbtest {

// One request in flight with a completion routine, as a streaming driver sends it.
struct AsyncRequest {
  // Owned by the request: allocated by the first Send(), reused by later ones and freed by the
  // destructor.
  PIRP irp = nullptr;
  // The IRP points into this buffer, so it must not be resized or rebuilt while the request is in
  // flight.
  std::vector<unsigned char> urbStorage;
  // Initialised by Send(), so waiting on a request that was never sent is invalid.
  KEVENT done;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  KIRQL irql = 0;
  ULONG processor = 0;
  LONGLONG time = 0;
  // What IoCallDriver returned, kept apart from status, which the completion routine takes from
  // the IRP.
  NTSTATUS dispatchStatus = STATUS_PENDING;
  PURB Urb() { return reinterpret_cast<PURB>(urbStorage.data()); }
  // The completion routine writes through a pointer to this object, so a sent request must
  // complete before it is destroyed.
  ~AsyncRequest() {
    if (irp) IoFreeIrp(irp);
  }
};

// Holds the state that successive helper calls share: options_ feeds the controller built by hc(),
// and SelectConfiguration() leaves the handle that SelectInterface() needs. Asynchronous requests
// go through a Build function, then Send(), then Wait().
class UsbStackTest : public tvq7sim::MachineTest {
 public:
  ~UsbStackTest() override { hc_.reset(); }

  tvq7sim::HostController &hc() {
    // Options are read only here. Changing options_ later has no effect until hc_ is reset and
    // hc() is called again.
    if (!hc_) hc_ = std::make_unique<tvq7sim::HostController>(options_);
    return *hc_;
  }

  PDEVICE_OBJECT Plug(TestDevice &device, size_t function = 0) {
    EXPECT_EQ(STATUS_SUCCESS, hc().Plug(device));
    auto functions = hc().Functions(device);
    // An index past the device's functions yields null instead of reading outside the list.
    return function < functions.size() ? functions[function].pdo : nullptr;
  }

  static NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, PURB urb) {  // PASSIVE_LEVEL
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The I/O manager frees an IRP built this way when it completes, so it is not freed here,
    // unlike those in AsyncRequest.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    // event and iosb are on this stack, so a pending request must be waited for before returning.
    // Otherwise the returned status is already final.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    return status;
  }

  static NTSTATUS OnAsyncDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *r = static_cast<AsyncRequest *>(context);
    r->status = irp->IoStatus.Status;
    r->irql = KeGetCurrentIrql();
    r->processor = KeGetCurrentProcessorNumber();
    r->time = tvq7sim::Machine::Current()->Now();
    r->completed = true;
    // Signalled last, so that a woken waiter finds all the result fields filled in.
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from processing the IRP further, which leaves it with the AsyncRequest
    // for reuse or freeing.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Sends the URB in r (allocating or reusing its IRP).
  static void Send(PDEVICE_OBJECT pdo, AsyncRequest &r) {
    if (!r.irp) {
      r.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    } else {
      IoReuseIrp(r.irp, STATUS_NOT_SUPPORTED);
    }
    // Clears the signal left by an earlier send; without this Wait() would return at once. The
    // other results keep their old values until the new completion.
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.completed = false;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(r.irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    sp->Parameters.Others.Argument1 = r.Urb();
    // The three TRUE flags request the callback on success, error and cancel, so done is signalled
    // however the request ends.
    IoSetCompletionRoutine(r.irp, OnAsyncDone, &r, TRUE, TRUE, TRUE);
    r.dispatchStatus = IoCallDriver(pdo, r.irp);
  }

  static void Wait(AsyncRequest &r) { KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr); }

  // Selects the configuration with every interface at alternate 0 and returns
  // the interface records the stack filled in.
  std::vector<std::vector<unsigned char>> SelectConfiguration(PDEVICE_OBJECT pdo, Bytes config,
                                                              NTSTATUS expected = STATUS_SUCCESS) {
    // The interface descriptors listed below point into this copy, and being a member it outlives
    // the call.
    configCopy_ = config;
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configCopy_.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG n = 0; n < cd->bNumInterfaces; ++n) {
      // Looks up numbers 0 to bNumInterfaces - 1 at alternate 0; a number with no such descriptor
      // is left out of the list.
      PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1);
      if (d) list.push_back({d, nullptr});
    }
    // A null descriptor ends the list for the library.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    EXPECT_NE(nullptr, urb);
    EXPECT_EQ(expected, SubmitSync(pdo, urb));
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    std::vector<std::vector<unsigned char>> result;
    // The Interface pointers lead into the URB, so the variable-length records are copied out
    // before it is freed.
    for (auto &e : list)
      if (e.Interface) {
        auto *p = reinterpret_cast<unsigned char *>(e.Interface);
        result.emplace_back(p, p + e.Interface->Length);
      }
    ExFreePool(urb);
    return result;
  }

  // Gives a view into the vector, valid only while record is alive and unmodified.
  static const USBD_INTERFACE_INFORMATION *Info(const std::vector<unsigned char> &record) {
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION *>(record.data());
  }

  // Selects an alternate setting; returns the status and the record.
  NTSTATUS SelectInterface(PDEVICE_OBJECT pdo, UCHAR number, UCHAR alternate, UCHAR pipes,
                           std::vector<unsigned char> *record = nullptr, USBD_STATUS *usbd = nullptr) {
    // The request size depends on the pipe count: two pipes need 56 + 2 * 24 = 104 bytes. The
    // storage is at least a whole URB because it is accessed through that type, but the request
    // states its real size.
    size_t size = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
    std::vector<unsigned char> storage(std::max(size, sizeof(URB)), 0);
    PURB urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, USHORT(size), configurationHandle_, number, alternate);
    NTSTATUS status = SubmitSync(pdo, urb);
    if (usbd) *usbd = urb->UrbHeader.Status;
    // The record is copied whatever the status, so a caller has to check the returned status
    // before using its pipes.
    if (record) {
      auto *p = reinterpret_cast<unsigned char *>(&urb->UrbSelectInterface.Interface);
      record->assign(p, p + urb->UrbSelectInterface.Interface.Length);
    }
    return status;
  }

  // Sets only packet offsets; an OUT packet's length follows from the next offset or the buffer
  // end. With 192 bytes and offsets 24 apart, the last packet starts at 168 and has 24 bytes. The
  // buffer is used in place and must live until completion, and offsets needs at least packets
  // entries.
  static void BuildIso(AsyncRequest &r, USBD_PIPE_HANDLE pipe, bool in, ULONG packets, std::vector<uint8_t> &buffer,
                       const std::vector<ULONG> &offsets, ULONG flags, ULONG startFrame = 0) {
    r.urbStorage.assign(GET_ISO_URB_SIZE(packets) + sizeof(URB), 0);
    auto &iso = r.Urb()->UrbIsochronousTransfer;
    iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
    iso.TransferBuffer = buffer.data();
    iso.TransferBufferLength = ULONG(buffer.size());
    iso.StartFrame = startFrame;
    iso.NumberOfPackets = packets;
    for (ULONG k = 0; k < packets; ++k) iso.IsoPacket[k].Offset = offsets[k];
  }

  static void BuildBulk(AsyncRequest &r, USBD_PIPE_HANDLE pipe, bool in, std::vector<uint8_t> &buffer, ULONG flags) {
    r.urbStorage.assign(sizeof(URB), 0);
    UsbBuildInterruptOrBulkTransferRequest(r.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           buffer.data(), nullptr, ULONG(buffer.size()),
                                           flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0), nullptr);
  }

  // For requests whose only parameter is a pipe handle, with the URB function code chosen by the
  // caller.
  static void BuildPipeRequest(AsyncRequest &r, USHORT function, USBD_PIPE_HANDLE pipe) {
    r.urbStorage.assign(sizeof(URB), 0);
    r.Urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    r.Urb()->UrbHeader.Function = function;
    r.Urb()->UrbPipeRequest.PipeHandle = pipe;
  }

  // Must be set before the first hc() call to take effect.
  tvq7sim::HostControllerOptions options_;
  std::unique_ptr<tvq7sim::HostController> hc_;
  Bytes configCopy_;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
};

}  // namespace usbtest
