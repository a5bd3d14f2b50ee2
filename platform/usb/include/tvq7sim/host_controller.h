// The simulated USB host controller, its root hub and the USB driver stack
// that serves the physical device objects of the attached devices. Tests,
// hardware models and tools use it; driver code never does.
//
//   tvq7sim::Machine m;
//   tvq7sim::HostController hc;          // controller "\Device\USBFDO-0" on the machine clock
//   MyDevice dev;                        // a tvq7sim::UsbDevice
//   hc.Plug(dev);                        // PDOs per function; PnP starts their drivers
//   m.RunFor(100 * tvq7sim::kMillisecond);
//   hc.Unplug(dev);                      // device-gone completions, surprise removal
//
// A composite device is configured once, by the first function that selects
// the configuration; a later function's select-configuration leaves the other
// functions' interfaces as they are and reports them without pipes.
//
// Bus time: frame f starts at FrameStartTime(f); QueryBusTime and StartFrame
// count frames. The frame clock has its own crystal: it drifts against the
// machine clock by HostControllerOptions::frameClockPpm. Isochronous packets
// of a frame are served at its start, isochronous transfers end on the bus at
// the end of the frame of their last packet, control, bulk and interrupt
// transfers are served (and end) at the next frame start after they became
// ready. Completion routines run in DPCs some time after that (the
// completion latency), on a processor per endpoint.
//
// USBD status to NTSTATUS, as the real stack maps them:
//   USBD_STATUS_SUCCESS                                  STATUS_SUCCESS
//   USBD_STATUS_INVALID_URB_FUNCTION, _INVALID_PARAMETER,
//   _INVALID_PIPE_HANDLE, _BAD_START_FRAME               STATUS_INVALID_PARAMETER
//   USBD_STATUS_INSUFFICIENT_RESOURCES                   STATUS_INSUFFICIENT_RESOURCES
//   USBD_STATUS_NOT_SUPPORTED                            STATUS_NOT_SUPPORTED
//   USBD_STATUS_CANCELED                                 STATUS_CANCELLED
//   USBD_STATUS_TIMEOUT (a control transfer's Timeout)   STATUS_IO_TIMEOUT
//   USBD_STATUS_DEVICE_GONE                              STATUS_NO_SUCH_DEVICE for transfers pending at
//                                                        unplug, STATUS_DEVICE_NOT_CONNECTED for requests
//                                                        after it, STATUS_DELETE_PENDING once the function
//                                                        had its surprise removal or removal
//   any other error (STALL_PID, ENDPOINT_HALTED, ISOCH_REQUEST_FAILED,
//   ERROR_BUSY, ERROR_SHORT_TRANSFER, NO_BANDWIDTH, ...) STATUS_UNSUCCESSFUL
//
// A pending URB may be cancelled (IoCancelIrp): it completes with
// USBD_STATUS_CANCELED / STATUS_CANCELLED. A select-configuration or
// select-interface whose isochronous and interrupt endpoints would take more
// than the periodic share of the bus (80% of a high-speed microframe, 90% of
// a full-speed frame, over every device of that speed) fails with
// USBD_STATUS_NO_BANDWIDTH before the device is asked.
#pragma once

#include <wdm.h>
#include <usb.h>

#include <memory>
#include <string>
#include <vector>

#include "tvq7sim/usb_device.h"

namespace tvq7sim {

struct HostControllerOptions {
  // What USBUSER_GET_CONTROLLER_INFO_0 reports.
  ULONG pciVendorId = 0x8086;
  ULONG pciDeviceId = 0xA36D;
  ULONG pciRevision = 0x10;
  USB_CONTROLLER_FLAVOR flavor = USB_HcGeneric;
  ULONG rootPorts = 4;
  // Isochronous OUT bytes of a packet in frame f are read from the transfer
  // buffer at the start of frame f - outPrefetchFrames (or at submission, when
  // that has passed); later writes are not heard.
  ULONG outPrefetchFrames = 1;

  // Random choices of the controller (latencies, clock drift) follow this
  // seed; 0 takes one from the machine's seed.
  uint64_t seed = 0;
  // Completion routines run this long after the transfer ended on the bus
  // (interrupt moderation and DPC latency): uniform in [min, max], and one
  // completion in latencySpikeEvery (on average) up to latencySpikeMax. The
  // completions of one processor stay in order. What an abort, a cancel, a
  // removal or an unplug ends completes without the latency.
  LONGLONG completionLatencyMin = 60 * 10;    // 60 us
  LONGLONG completionLatencyMax = 450 * 10;   // 450 us
  ULONG latencySpikeEvery = 500;              // 0: never
  LONGLONG latencySpikeMax = 4 * 10000;       // 4 ms
  // An isochronous transfer must reach the controller this many microframes
  // (1 to 7) before its first packet's frame to make it; one that asks for
  // the next frame early in the current one is served.
  ULONG schedulingThreshold = 3;
  // An ASAP transfer that comes too late for the frame after its
  // predecessor: its late packets fail (USBD_STATUS_ISO_NA_LATE_USBPORT for
  // frames already gone, USBD_STATUS_ISO_NOT_ACCESSED_LATE within the
  // threshold) and the stream keeps its frame numbers, or the stream starts
  // again at the next frame it can make (counted in asapRestarts). A
  // transfer late as a whole starts the stream again in either mode.
  enum class LateIso { FailLatePackets, RestartStream } lateIso = LateIso::FailLatePackets;
  // The bus frame clock against the performance counter, in parts per
  // million (positive: bus frames are longer). NaN: drawn from the seed,
  // 10 to 80 ppm either way.
  double frameClockPpm = __builtin_nan("");
  // Processors whose DPCs complete transfers: the default pipe's on the
  // first, each other endpoint on one of the rest in turn. 0: all of them.
  ULONG completionProcessors = 0;

  // Bus timing without latency, drift or threshold surprises (completions
  // at frame boundaries, an ASAP stream that falls behind restarts), for
  // tests that check the schedule itself.
  static HostControllerOptions Ideal() {
    HostControllerOptions o;
    o.completionLatencyMin = o.completionLatencyMax = 0;
    o.latencySpikeEvery = 0;
    o.schedulingThreshold = 1;
    o.lateIso = LateIso::RestartStream;
    o.frameClockPpm = 0;
    o.completionProcessors = 1;
    return o;
  }
};

// Per endpoint of an attached device, over its whole attachment.
struct UsbEndpointStats {
  ULONGLONG transfers = 0;        // completed, any status
  ULONGLONG failedTransfers = 0;  // completed with an error status
  ULONGLONG packets = 0;          // packets moved (isochronous: served)
  ULONGLONG bytes = 0;            // bytes moved either way
  ULONGLONG packetErrors = 0;     // isochronous packets with an error status
  ULONGLONG lateBytes = 0;        // OUT bytes the driver changed after they were read
  ULONGLONG asapRestarts = 0;     // ASAP transfers that could not follow the previous one
  ULONGLONG latePackets = 0;      // isochronous packets that missed their frame (fail-late mode)
  ULONGLONG stalls = 0;
};

// One function of an attached device as the hub presented it to PnP.
struct UsbFunctionInfo {
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<std::u16string> hardwareIds;  // [0] is the device id
  std::vector<std::u16string> compatibleIds;
  std::u16string instanceId;
  UCHAR firstInterface = 0;
  UCHAR interfaceCount = 0;
  NTSTATUS arrivalStatus = STATUS_PENDING;  // what PnP's device arrival returned
  LONG busInterfaceReferences = 0;          // bus interfaces handed out and not dereferenced
};

class HostControllerImpl;

class HostController {
 public:
  explicit HostController(HostControllerOptions options = HostControllerOptions());
  ~HostController();  // unplugs every device, ends the controller thread
  HostController(const HostController &) = delete;
  HostController &operator=(const HostController &) = delete;

  // Attaches a device to a free root port (1-based; 0 = the first free one).
  // The hub reads its descriptors, splits a composite device into functions
  // and reports each function's PDO to PnP, which loads and starts its driver.
  // Fails when the descriptors are unusable or no port is free.
  NTSTATUS Plug(UsbDevice &device, ULONG port = 0);
  // Detaches it: pending transfers end with the device-gone statuses, the
  // PDOs get SURPRISE_REMOVAL and REMOVE_DEVICE through PnP. A device must
  // outlive its attachment: unplug it (or end the controller) before it goes.
  void Unplug(UsbDevice &device);
  bool IsPlugged(const UsbDevice &device) const;

  std::vector<UsbFunctionInfo> Functions(const UsbDevice &device) const;
  // The PDO of the function whose device id is hardwareId (compared as PnP
  // compares names); an empty id names the first function. Null when none.
  PDEVICE_OBJECT FunctionPdo(const UsbDevice &device, const std::u16string &hardwareId) const;
  UsbEndpointStats EndpointStats(const UsbDevice &device, UCHAR endpointAddress) const;

  // Bus time.
  ULONG CurrentFrame() const;             // what QueryBusTime answers (low 32 bits)
  ULONGLONG CurrentMicroframe() const;
  LONGLONG FrameStartTime(ULONGLONG frame) const;  // machine time

  // The controller's device object and the name GET_CONTROLLER_NAME reports.
  PDEVICE_OBJECT ControllerDevice() const;
  std::u16string ControllerName() const;
  const HostControllerOptions &Options() const;

  HostControllerImpl &Impl() { return *impl_; }

 private:
  std::unique_ptr<HostControllerImpl> impl_;
};

// The NTSTATUS the stack completes a request with for a USBD status (the
// table above; device-gone as for a request after the unplug).
NTSTATUS UsbdStatusToNtStatus(USBD_STATUS status);

}  // namespace tvq7sim
