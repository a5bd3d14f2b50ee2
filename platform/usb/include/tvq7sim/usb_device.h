// The device side of the simulated USB bus: what a simulated device implements
// and the host controller drives. Not for driver code.
//
// Time units:
//   machine time   100 ns (tvq7sim::Machine::Now(), KeQueryInterruptTime)
//   frame          1 ms   = 10000 machine units; the unit of StartFrame and
//                         QueryBusTime (their 32-bit values are the low bits)
//   microframe     125 us = 1250 machine units; bus microframe number =
//                         frame * 8 + microframe within the frame
// Bus time 0 is the moment the host controller started; frame f begins at
// machine time HostController::FrameStartTime(f).
//
// Threading: every UsbDevice call is made by the host controller's own
// simulated thread, one call at a time. A device that is also driven from
// elsewhere (a test injecting faults, say) guards its own state. Calls must not
// block; the UsbDeviceHost callbacks take no lock and may be called from
// anywhere, also from inside a UsbDevice call.
#pragma once

#include <stdint.h>

#include <vector>

#include <usb.h>

namespace tvq7sim {

enum class UsbSpeed { Full, High };

constexpr LONGLONG kFrameTime = 10000;       // one frame in machine time units
constexpr LONGLONG kMicroframeTime = 1250;   // one microframe in machine time units
constexpr ULONG kMicroframesPerFrame = 8;
constexpr ULONGLONG kNoFrameTick = ~0ull;    // OnFrame: no further tick wanted

// A bulk or interrupt endpoint that has nothing to give, or cannot take data
// now, answers kUsbNak; the controller retries after WakeEndpoint.
constexpr USBD_STATUS kUsbNak = USBD_STATUS_PENDING;

// Setup packet of a control transfer, fields as on the wire.
struct UsbSetup {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};

// What a device may call on the controller it is attached to. Any thread, any
// time, also from inside a service call; cheap and non-blocking.
class UsbDeviceHost {
 public:
  // Endpoint (address with direction bit, e.g. 0x81) has IN data now, or room
  // for OUT data after a NAK.
  virtual void WakeEndpoint(UCHAR endpointAddress) = 0;
  // IsConnected() changed (the device unplugged itself, e.g. fault injection).
  virtual void ConnectionChanged() = 0;
  // Current bus microframe (see the units above).
  virtual ULONGLONG CurrentMicroframe() const = 0;
  // Asks for an OnFrame call at the start of `frame` (or the next frame if it
  // has begun), as if OnFrame had returned it.
  virtual void RequestFrameTick(ULONGLONG frame) = 0;

 protected:
  ~UsbDeviceHost() = default;
};

// Fault a device may put on a transfer that is about to complete.
struct UsbCompletionFault {
  enum Kind {
    None,   // complete normally
    Delay,  // complete `frames` frames later than due
    Drop,   // never complete (until the pipe is aborted or the device goes)
    Fail,   // complete with `status` as the URB status (its NTSTATUS mapped)
  } kind = None;
  ULONG frames = 0;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // The 18-byte device descriptor and the whole configuration descriptor set
  // (wTotalLength bytes) of the device's configuration, as the device returns
  // them. The hub reads them once at attach to name the device's functions
  // and to learn its endpoints; URBs that read descriptors go to Control().
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;
  // Speed the device runs at on this bus; fixed while attached.
  virtual UsbSpeed Speed() const = 0;
  // False once the device is unplugged; the controller then fails everything
  // with the device-gone statuses and the hub removes its functions.
  virtual bool IsConnected() const { return true; }

  // A control transfer on the default pipe, standard requests included
  // (GET_DESCRIPTOR for device, configuration and string descriptors,
  // SET_CONFIGURATION, SET_INTERFACE, GET_INTERFACE, CLEAR_FEATURE
  // ENDPOINT_HALT, ...): the device itself answers them. `data` holds wLength
  // bytes: the data stage for host-to-device requests, room for the answer for
  // device-to-host ones. Set *actual to the bytes moved (at most wLength).
  // Return USBD_STATUS_SUCCESS, USBD_STATUS_STALL_PID for a request the device
  // refuses, or another USBD error to inject a fault.
  virtual USBD_STATUS Control(const UsbSetup &setup, uint8_t *data, ULONG *actual) = 0;

  // Isochronous OUT: one call per packet, in bus order, at the start of the
  // frame holding `microframe` (all microframes of a frame are served at the
  // frame's start: go by the argument, not the clock). At full speed
  // microframe is a multiple of 8. `length` may be 0. A non-success status is
  // reported in the packet's Status.
  virtual USBD_STATUS IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) {
    return USBD_STATUS_STALL_PID;
  }
  // Isochronous IN: fill at most maxLength bytes (the room the transfer has
  // for this packet, at most the endpoint's packet size), set *actual. The
  // returned status becomes the packet's Status, *actual its Length.
  virtual USBD_STATUS IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength,
                            ULONG *actual) {
    *actual = 0;
    return USBD_STATUS_STALL_PID;
  }

  // Bulk or interrupt OUT: one packet of at most wMaxPacketSize bytes (a
  // transfer is cut into packets). USBD_STATUS_SUCCESS: taken; kUsbNak: not
  // now, offer it again after WakeEndpoint; USBD_STATUS_STALL_PID: the
  // endpoint halts until the host resets it; other errors fail the transfer.
  virtual USBD_STATUS BulkOut(UCHAR endpoint, const uint8_t *data, ULONG length) {
    return USBD_STATUS_STALL_PID;
  }
  // Bulk or interrupt IN: one packet. kUsbNak: nothing yet (call WakeEndpoint
  // when there is); success with *actual <= maxLength, where a packet shorter
  // than wMaxPacketSize ends the transfer. STALL_PID and errors as for OUT.
  virtual USBD_STATUS BulkIn(UCHAR endpoint, uint8_t *buffer, ULONG maxLength, ULONG *actual) {
    *actual = 0;
    return USBD_STATUS_STALL_PID;
  }

  // Frame tick, at the start of frame `frame` before that frame's service
  // calls, at most once a frame: for every frame in which the controller
  // serves this device and for the frame the previous call asked for. Frames
  // in between may be skipped. Return the next frame wanted, or kNoFrameTick.
  virtual ULONGLONG OnFrame(ULONGLONG frame) { return kNoFrameTick; }

  // Asked once for every transfer on a non-default endpoint as it is about to
  // complete (for fault injection).
  virtual UsbCompletionFault OnTransferCompleting(UCHAR endpoint) { return {}; }

  // The port was suspended (every function of the device left D0) or
  // resumed. While suspended the controller serves none of its endpoints:
  // isochronous packets of those frames fail, other transfers wait.
  virtual void OnSuspend(bool suspended) {}

  // Attached to a controller (host valid until OnDetach), or detached from it.
  virtual void OnAttach(UsbDeviceHost *host) {}
  virtual void OnDetach() {}
};

}  // namespace tvq7sim
