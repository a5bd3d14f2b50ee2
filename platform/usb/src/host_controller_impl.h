// Inner state of the simulated host controller.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>

#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "descriptors.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/machine.h"

namespace tvq7sim {

class HostControllerImpl;

namespace usb {

struct Slot;
struct Function;
struct Transfer;

struct Pipe {
  PVOID handle = nullptr;
  EndpointInfo endpoint;
  UCHAR interfaceNumber = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  USHORT maxPacket = 0;
  ULONG period = 0;  // microframes
  bool in = false;
  bool halted = false;
  std::list<Transfer *> transfers;  // pending: isochronous by start, others in order
  bool asapValid = false;
  ULONGLONG nextAsap = 0;  // microframe after the last scheduled packet
  bool nak = false;        // waiting for the device to wake the endpoint
  ULONGLONG readyFrame = 0;
  ULONGLONG nextServiceFrame = 0;  // interrupt endpoints
  ULONG queue = 0;                  // completion queue (processor) of the endpoint
};

struct IsoPacket {
  ULONGLONG microframe = 0;
  ULONG offset = 0;
  ULONG size = 0;  // OUT: bytes to send; IN: room
  USBD_STATUS status = USBD_STATUS_NOT_ACCESSED;
  ULONG actual = 0;
  bool late = false;  // missed its frame: never read, never served
};

struct Transfer {
  enum Kind { Control, Bulk, Iso } kind = Control;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Function *function = nullptr;
  Pipe *pipe = nullptr;
  PUCHAR buffer = nullptr;
  ULONG length = 0;
  bool in = false;
  bool shortOk = false;
  // Control-type work, run on the controller thread at dueFrame.
  std::function<USBD_STATUS(Transfer &)> run;
  ULONGLONG dueFrame = 0;
  LONGLONG timeoutAt = 0;  // machine time a NAKed control transfer gives up (0: never)
  // Bulk and interrupt.
  ULONG done = 0;
  // Isochronous.
  std::vector<IsoPacket> packets;
  std::vector<uint8_t> snapshot;  // OUT bytes as read
  size_t nextRead = 0, nextServe = 0;
  ULONGLONG completeFrame = 0;
  // Completion faults.
  bool faultAsked = false;
  bool dropped = false;
  USBD_STATUS failStatus = USBD_STATUS_SUCCESS;
};

struct Function {
  Slot *slot = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  FunctionLayout layout;
  UsbFunctionInfo info;
  bool removed = false;   // surprise removal or removal seen
  bool lowPower = false;  // set to D1-D3
  bool deleted = false;   // PDO gone
  std::atomic<LONG> references{0};
  USB_BUS_INTERFACE_USBDI_V1 busInterface{};
};

struct Slot;

class DeviceHost final : public UsbDeviceHost {
 public:
  explicit DeviceHost(Slot *slot) : slot_(slot) {}
  void WakeEndpoint(UCHAR endpointAddress) override;
  void ConnectionChanged() override;
  ULONGLONG CurrentMicroframe() const override;
  void RequestFrameTick(ULONGLONG frame) override;

 private:
  Slot *slot_;
};

struct Slot {
  HostControllerImpl *hc = nullptr;
  UsbDevice *device = nullptr;
  ULONG port = 0;
  bool highSpeed = false;
  USB_DEVICE_DESCRIPTOR deviceDescriptor{};
  std::vector<uint8_t> configurationRaw;
  ConfigInfo config;
  bool composite = false;
  bool plugged = false;
  bool gone = false;
  bool configured = false;
  bool suspended = false;  // every function below D0: the port is suspended
  PVOID configurationHandle = nullptr;
  std::map<UCHAR, UCHAR> alternate;  // interface number -> current alternate setting
  std::map<UCHAR, PVOID> interfaceHandle;
  std::map<PVOID, std::unique_ptr<Pipe>> pipes;  // open pipes by handle
  std::map<UCHAR, UsbEndpointStats> stats;
  std::vector<std::unique_ptr<Function>> functions;
  std::deque<Transfer *> control;
  std::list<Transfer *> delayed;  // completions put off (or dropped) by a fault
  ULONGLONG tickFrame = kNoFrameTick;      // what OnFrame last asked for
  ULONGLONG requestedFrame = kNoFrameTick;  // what RequestFrameTick asked for
  std::atomic<uint32_t> wakeMask{0};
  std::atomic<bool> connectionChanged{false};
  std::atomic<ULONGLONG> requestedTick{kNoFrameTick};
  std::map<UCHAR, ULONG> queueOf;  // endpoint address -> completion queue
  DeviceHost host{this};
};

// Completions of one processor: waiting for their time, then handed to the
// processor's DPC in order.
struct CompletionQueue {
  HostControllerImpl *hc = nullptr;
  struct Waiting {
    PIRP irp;
    LONGLONG at;
  };
  std::deque<Waiting> waiting;  // under HostControllerImpl::mu
  LONGLONG last = 0;            // delivery time of the latest entry
  std::deque<PIRP> ready;       // under doneMu_
  KDPC dpc;
};

}  // namespace usb

class HostControllerImpl {
 public:
  explicit HostControllerImpl(HostControllerOptions options);
  ~HostControllerImpl();

  NTSTATUS Plug(UsbDevice &device, ULONG port);
  void Unplug(UsbDevice &device);
  usb::Slot *SlotOf(const UsbDevice &device) const;

  // Bus time.
  ULONGLONG FrameAt(LONGLONG time) const;
  ULONGLONG NowFrame() const { return FrameAt(Machine::Current()->Now()); }
  ULONGLONG NowMicroframe() const;
  LONGLONG FrameStart(ULONGLONG frame) const;

  // Requests from the function PDOs and the controller device.
  NTSTATUS DispatchPdo(usb::Function *function, PDEVICE_OBJECT pdo, PIRP irp);
  NTSTATUS DispatchController(PDEVICE_OBJECT device, PIRP irp);

  void Wake();
  // Wakes the controller thread when it sleeps past `at` (machine time).
  void WakeFor(LONGLONG at);
  void CancelTransfer(PIRP irp);
  void CompletionDpc(usb::CompletionQueue &queue);
  ULONG QueueFor(usb::Slot &slot, UCHAR endpointAddress);

  const std::vector<std::unique_ptr<usb::Slot>> &SlotsForLookup() const { return slots_; }

  HostControllerOptions options;
  PDEVICE_OBJECT controllerDevice = nullptr;
  std::u16string name;
  mutable std::mutex mu;

 private:
  void ThreadBody();
  void RunOnController(std::function<void()> call);
  void ProcessFrame(ULONGLONG frame);
  ULONGLONG NextWorkFrame();
  void TakeWakes(usb::Slot &slot);
  void Gone(usb::Slot &slot);
  void RemoveFunctions(usb::Slot &slot);

  // URB handling (called with mu held).
  NTSTATUS SubmitUrb(usb::Function *function, PIRP irp);
  USBD_STATUS QueueIso(usb::Slot &slot, usb::Transfer *t);
  USBD_STATUS QueueBulk(usb::Slot &slot, usb::Transfer *t);
  void QueueControl(usb::Slot &slot, usb::Transfer *t);
  USBD_STATUS SelectConfiguration(usb::Transfer &t);
  USBD_STATUS SelectInterface(usb::Transfer &t);
  bool PeriodicFits(usb::Slot &slot, const usb::AltInfo &alt);
  USBD_STATUS OpenInterface(usb::Slot &slot, const usb::AltInfo &alt, PUSBD_INTERFACE_INFORMATION info);
  void CloseInterfacePipes(usb::Slot &slot, UCHAR interfaceNumber);
  void AbortPipe(usb::Slot &slot, usb::Pipe &pipe, USBD_STATUS status, NTSTATUS ntStatus);
  void ReadOutPackets(usb::Transfer &t, ULONGLONG throughFrame);
  void ServeBulk(usb::Slot &slot, usb::Pipe &pipe, ULONGLONG frame);
  void BulkDone(usb::Slot &slot, usb::Transfer *t, USBD_STATUS status, ULONGLONG frame);
  bool AskFault(usb::Slot &slot, usb::Transfer *t, ULONGLONG frame);
  void FinishIso(usb::Slot &slot, usb::Transfer *t, USBD_STATUS status, NTSTATUS ntStatus, bool immediate = false);
  // Completes the transfer: after the completion latency, or (immediate)
  // as soon as what its queue holds before it has gone.
  void Finish(usb::Transfer *t, USBD_STATUS status, NTSTATUS ntStatus, bool immediate = false);
  void Deliver(ULONG queue, PIRP irp, LONGLONG at);
  LONGLONG DeliverDue();  // hands due completions to their DPCs; the next time one is due (or kNever)
  void WaitDelivered();
  LONGLONG DrawLatency();
  uint64_t Random();
  void End(usb::Slot &slot, usb::Transfer *t, USBD_STATUS status, NTSTATUS ntStatus);
  void Detach(usb::Transfer *t);
  void FailAll(usb::Slot &slot, usb::Function *only, USBD_STATUS status, NTSTATUS ntStatus);

  // Controller side.
  LONGLONG t0_ = 0;
  // Frame length in machine time: frameNum_ / frameDen_.
  __int128 frameNum_ = kFrameTime, frameDen_ = 1;
  uint64_t rng_ = 0;
  ULONG nextQueue_ = 0;
  ULONGLONG lastProcessed_ = 0;
  bool anyProcessed_ = false;
  bool stopping_ = false;
  KEVENT wake_;
  Thread thread_;
  std::vector<Thread> helpers_;
  std::vector<std::unique_ptr<usb::Slot>> slots_;
  struct Call {
    std::function<void()> call;
    PKEVENT done;
  };
  std::deque<Call> calls_;
  std::atomic<bool> wakesPending_{false};
  // Until when the controller thread sleeps; kAwake while it runs (it looks
  // at all work again before it sleeps).
  static constexpr LONGLONG kAwake = LLONG_MIN;
  std::atomic<LONGLONG> sleepingUntil_{kAwake};

  // Completions, delivered in order per queue by the queue's DPC.
  std::mutex doneMu_;
  std::vector<std::unique_ptr<usb::CompletionQueue>> queues_;
  KEVENT delivered_;  // set while no completion waits for its time
};

}  // namespace tvq7sim
