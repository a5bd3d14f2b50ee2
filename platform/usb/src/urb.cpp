// The function PDOs: internal device controls (URBs, controller name, port
// status) and the PnP requests a bus driver answers.
#include "host_controller_impl.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

#include "tvq7sim/pnp.h"
#include "usb_internal.h"

namespace tvq7sim {

using namespace usb;

namespace {

// Limits on the packets in one isochronous URB, picked by bus speed in QueueIso. At high speed
// with a period of one microframe, 1024 packets cover 128 frames of 8 microframes.
constexpr ULONG kMaxFullSpeedPackets = 255;
constexpr ULONG kMaxHighSpeedPackets = 1024;

// Gives the address the controller reads or writes. The MDL wins when both are present, and it
// must describe at least `length` bytes. A zero length succeeds with *out left null, so callers
// must cope with a null buffer after success. A failed mapping or a null plain buffer returns
// false.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR *out) {
  *out = nullptr;
  if (length == 0) return true;
  if (mdl) {
    if (MmGetMdlByteCount(mdl) < length) return false;
    *out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  } else {
    *out = static_cast<PUCHAR>(buffer);
  }
  return *out != nullptr;
}

// The handle is just a map key and is not dereferenced, so a stale or invented value yields null
// instead of a bad access. The pointer is good only until the pipe is closed, so look it up again
// after letting go of mu.
Pipe *FindPipe(Slot &s, PVOID handle) {
  auto it = s.pipes.find(handle);
  return it == s.pipes.end() ? nullptr : it->second.get();
}

// Standard request recipients by URB function.
UCHAR RecipientOf(USHORT function) {
  // The result goes into the low bits of bmRequestType. Whatever is not listed counts as a device
  // request, so a new interface, endpoint or other function has to be added here to be addressed
  // properly.
  switch (function) {
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
      return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
      return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
      return BMREQUEST_TO_OTHER;
    default:
      return BMREQUEST_TO_DEVICE;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipes
// ---------------------------------------------------------------------------
void HostControllerImpl::CloseInterfacePipes(Slot &s, UCHAR interfaceNumber) {
  // Transfers hold raw Pipe pointers, so the pipe's transfers are aborted before erase destroys
  // it. erase returns the next entry, which keeps the loop valid while the map shrinks.
  for (auto it = s.pipes.begin(); it != s.pipes.end();) {
    if (it->second->interfaceNumber == interfaceNumber) {
      AbortPipe(s, *it->second, USBD_STATUS_CANCELED, STATUS_CANCELLED);
      it = s.pipes.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// Opens one pipe per endpoint and records the setting as current. Callers close the interface's
// old pipes first; otherwise both sets would sit in s.pipes under different handles.
void CreatePipes(Slot &s, const AltInfo &alt) {
  for (const EndpointInfo &e : alt.endpoints) {
    auto p = std::make_unique<Pipe>();
    // One counter serves every device, stepping 0x7E0000, 0x7E0010 and so on. A reopened endpoint
    // therefore gets a new handle, and FindPipe no longer finds the one a driver kept from before.
    static std::atomic<uintptr_t> next{0x7E0000};
    p->handle = reinterpret_cast<PVOID>(next.fetch_add(0x10));
    p->endpoint = e;
    p->interfaceNumber = alt.number;
    p->type = PipeTypeOf(e);
    p->maxPacket = EffectiveMaxPacket(e, s.highSpeed);
    p->period = PeriodMicroframes(e, s.highSpeed);
    p->in = (e.address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    p->queue = s.hc->QueueFor(s, e.address);
    PVOID h = p->handle;
    s.pipes[h] = std::move(p);
  }
  s.alternate[alt.number] = alt.alternate;
  // Unlike pipe handles, the interface handle is made once and kept through later changes of
  // setting and configuration.
  if (!s.interfaceHandle.count(alt.number)) {
    static std::atomic<uintptr_t> next{0x1F0000};
    s.interfaceHandle[alt.number] = reinterpret_cast<PVOID>(next.fetch_add(0x10));
  }
}

// Writes the answer into the caller's record. The pipes of `alt` must already be open, and the
// record must have room for one entry per endpoint; callers compare info->Length with
// GET_USBD_INTERFACE_SIZE beforehand.
void FillInterface(Slot &s, const AltInfo &alt, PUSBD_INTERFACE_INFORMATION info) {
  info->InterfaceNumber = alt.number;
  info->AlternateSetting = alt.alternate;
  info->Class = alt.cls;
  info->SubClass = alt.subClass;
  info->Protocol = alt.protocol;
  info->Reserved = 0;
  info->InterfaceHandle = s.interfaceHandle[alt.number];
  info->NumberOfPipes = ULONG(alt.endpoints.size());
  for (size_t k = 0; k < alt.endpoints.size(); ++k) {
    USBD_PIPE_INFORMATION &pi = info->Pipes[k];
    Pipe *found = nullptr;
    // The map is ordered by handle, so each endpoint is searched for by interface and address.
    // That keeps info->Pipes in the order of the setting's endpoints, which drivers index by.
    for (auto &entry : s.pipes)
      if (entry.second->interfaceNumber == alt.number && entry.second->endpoint.address == alt.endpoints[k].address)
        found = entry.second.get();
    pi.MaximumPacketSize = found->maxPacket;
    pi.EndpointAddress = found->endpoint.address;
    pi.Interval = found->endpoint.interval;
    pi.PipeType = found->type;
    pi.PipeHandle = found->handle;
    // A nonzero limit set by the caller is kept; just a zero is replaced by the default.
    if (pi.MaximumTransferSize == 0) pi.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  }
}

}  // namespace

// Makes `alt` the open setting and fills the record. If it is open already, its pipes keep their
// handles and queued transfers, whereas SelectInterface replaces them even then.
USBD_STATUS HostControllerImpl::OpenInterface(Slot &s, const AltInfo &alt, PUSBD_INTERFACE_INFORMATION info) {
  auto current = s.alternate.find(alt.number);
  if (current == s.alternate.end() || current->second != alt.alternate) {
    CloseInterfacePipes(s, alt.number);
    CreatePipes(s, alt);
  }
  FillInterface(s, alt, info);
  return USBD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
USBD_STATUS HostControllerImpl::SelectConfiguration(Transfer &t) {
  // Runs as the transfer's `run` work, not in the submitter's call. The order is: parse the
  // records, check them all, configure the device, then open the pipes and write the answers back
  // into the URB.
  Function &fn = *t.function;
  Slot &s = *fn.slot;
  auto &sc = t.urb->UrbSelectConfiguration;
  ULONG actual = 0;
  // A null descriptor asks for the unconfigured state. On a composite device the other functions
  // still use the shared configuration, so there just the returned handle is cleared.
  if (!sc.ConfigurationDescriptor) {
    if (!s.composite && s.configured) {
      UsbSetup setup = {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
      // The device is asked first; if it reports an error, the pipes and the configured flag stay
      // as they were.
      USBD_STATUS status = s.device->Control(setup, nullptr, &actual);
      if (USBD_ERROR(status)) return status;
      for (UCHAR n : s.config.InterfaceNumbers()) CloseInterfacePipes(s, n);
      s.alternate.clear();
      s.configured = false;
    }
    sc.ConfigurationHandle = nullptr;
    return USBD_STATUS_SUCCESS;
  }
  PUSB_CONFIGURATION_DESCRIPTOR cd = sc.ConfigurationDescriptor;
  if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      cd->bConfigurationValue != s.config.value)
    return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
  PUCHAR begin = reinterpret_cast<PUCHAR>(&sc.Interface);
  PUCHAR end = reinterpret_cast<PUCHAR>(t.urb) + t.urb->UrbHeader.Length;
  std::vector<PUSBD_INTERFACE_INFORMATION> records;
  // The records have variable length and lie back to back up to the end of the URB. The loop
  // condition makes sure a record's fixed part is inside the URB before its Length is read.
  for (PUCHAR p = begin; end - p >= LONG(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes));) {
    auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    if (info->Length == 0) break;
    // The lower bound guarantees that the walk moves forward, and the upper bound keeps the whole
    // record inside the URB, so later writes to it stay in the caller's memory.
    if (info->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) || info->Length > end - p)
      return USBD_STATUS_INVALID_PARAMETER;
    records.push_back(info);
    p += info->Length;
  }
  if (records.empty()) return USBD_STATUS_INVALID_PARAMETER;
  // Check every record before the device is touched.
  std::vector<const AltInfo *> chosen, others;
  for (PUSBD_INTERFACE_INFORMATION info : records) {
    // A function of a composite device owns just the interfaces in its layout; on any other device
    // the single function owns them all.
    bool owned = !s.composite || std::count(fn.layout.interfaces.begin(), fn.layout.interfaces.end(),
                                            info->InterfaceNumber) > 0;
    UCHAR alternate = info->AlternateSetting;
    // For another function's interface the caller's AlternateSetting is ignored: the current
    // setting is used, or 0 when nothing is configured yet. A function can't switch its
    // neighbour's interface this way.
    if (!owned && s.configured) alternate = s.alternate[info->InterfaceNumber];
    if (!owned && !s.configured) alternate = 0;
    const AltInfo *alt = s.config.Find(info->InterfaceNumber, alternate);
    if (!alt) return USBD_STATUS_INTERFACE_NOT_FOUND;
    // Room for pipes is demanded of owned interfaces alone, because records of foreign ones are
    // answered with no pipes.
    if (owned && info->Length < GET_USBD_INTERFACE_SIZE(alt->endpoints.size())) return USBD_STATUS_BUFFER_TOO_SMALL;
    // `chosen` and `others` run parallel to `records`. A null in `chosen` marks an interface of
    // another function, while `others` keeps its setting for the answer.
    chosen.push_back(owned ? alt : nullptr);
    others.push_back(alt);
  }
  for (const AltInfo *alt : chosen)
    if (alt && !PeriodicFits(s, *alt)) return USBD_STATUS_NO_BANDWIDTH;
  // A composite device is configured once, by whichever function comes
  // first; the other functions share that configuration.
  if (!s.composite || !s.configured) {
    UsbSetup setup = {0x00, USB_REQUEST_SET_CONFIGURATION, s.config.value, 0, 0};
    USBD_STATUS status = s.device->Control(setup, nullptr, &actual);
    // A NAK is passed on as it is instead of becoming a failed configuration. No host state has
    // changed at this point, so the whole method can be run again from the top.
    if (status == kUsbNak) return status;
    if (USBD_ERROR(status)) return USBD_STATUS_SET_CONFIG_FAILED;
    // SET_CONFIGURATION puts every interface of a USB device at alternate setting 0. The host side
    // follows: all old pipes go, the recorded settings are cleared, and setting 0 of each
    // interface is opened.
    for (UCHAR n : s.config.InterfaceNumbers()) CloseInterfacePipes(s, n);
    s.alternate.clear();
    for (UCHAR n : s.config.InterfaceNumbers())
      if (const AltInfo *a = s.config.Find(n, 0)) CreatePipes(s, *a);
    s.configured = true;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!chosen[i]) {
      // Another function's interface: named, its pipes are not this one's.
      const AltInfo &alt = s.composite && s.alternate.count(others[i]->number)
                               ? *s.config.Find(others[i]->number, s.alternate[others[i]->number])
                               : *others[i];
      // The record gets the setting the interface has now, which may have come from the
      // configuration just made or from its own function earlier.
      PUSBD_INTERFACE_INFORMATION info = records[i];
      info->AlternateSetting = alt.alternate;
      info->Class = alt.cls;
      info->SubClass = alt.subClass;
      info->Protocol = alt.protocol;
      info->InterfaceHandle = s.interfaceHandle[alt.number];
      info->NumberOfPipes = 0;
      continue;
    }
    const AltInfo &alt = *chosen[i];
    auto current = s.alternate.find(alt.number);
    // SET_INTERFACE is sent just for a change. Straight after configuration, a record asking for
    // setting 0 causes no request, while one asking for 2 sends it, and OpenInterface then swaps
    // the pipes.
    if (current == s.alternate.end() || current->second != alt.alternate) {
      UsbSetup setup = {0x01, USB_REQUEST_SET_INTERFACE, alt.alternate, alt.number, 0};
      USBD_STATUS status = s.device->Control(setup, nullptr, &actual);
      if (USBD_ERROR(status)) return status;
    }
    OpenInterface(s, alt, records[i]);
  }
  sc.ConfigurationHandle = s.configurationHandle;
  return USBD_STATUS_SUCCESS;
}

// Periodic bandwidth: what the isochronous and interrupt endpoints of every
// device of the bus's speed may move in one (micro)frame, with the
// alternate `alt` in place of what its interface has now. The budget is the
// share of the bus real controllers give to periodic transfers.
bool HostControllerImpl::PeriodicFits(Slot &slot, const AltInfo &alt) {
  // Isochronous and interrupt endpoints share one budget. Each counts with its full packet size
  // whatever its period, so the sum is the worst case in which all of them fall into the same
  // (micro)frame.
  auto periodic = [](const EndpointInfo &e) {
    USBD_PIPE_TYPE type = PipeTypeOf(e);
    return type == UsbdPipeTypeIsochronous || type == UsbdPipeTypeInterrupt;
  };
  ULONG load = 0;
  for (const EndpointInfo &e : alt.endpoints)
    if (periodic(e)) load += EffectiveMaxPacket(e, slot.highSpeed);
  for (auto &sp : slots_) {
    Slot &s = *sp;
    // Devices of the other speed have a separate budget, and unplugged or vanished ones no longer
    // take any.
    if (!s.plugged || s.gone || s.highSpeed != slot.highSpeed) continue;
    for (auto &entry : s.pipes) {
      const Pipe &p = *entry.second;
      // The pipes that `alt` would replace are left out; counting them as well would refuse a mere
      // switch between two large settings.
      if (&s == &slot && p.interfaceNumber == alt.number) continue;
      if (periodic(p.endpoint)) load += p.maxPacket;
    }
  }
  // Bytes per microframe at high speed, 7500 * 80 / 100 = 6000, and per frame at full speed, 1500
  // * 90 / 100 = 1350. At full speed, endpoints of 1023 and 300 bytes add up to 1323 and fit;
  // another of 64 makes 1387 and is refused. A load equal to the budget fits.
  const ULONG budget = slot.highSpeed ? 7500 * 80 / 100 : 1500 * 90 / 100;
  return load <= budget;
}

USBD_STATUS HostControllerImpl::SelectInterface(Transfer &t) {
  Slot &s = *t.function->slot;
  auto &si = t.urb->UrbSelectInterface;
  // The caller must hand back the handle that SelectConfiguration returned, and the device must
  // still be configured when this runs, which can be later than the submission.
  if (!s.configured || si.ConfigurationHandle != s.configurationHandle) return USBD_STATUS_INVALID_PARAMETER;
  PUSBD_INTERFACE_INFORMATION info = &si.Interface;
  // Can't wrap below zero: SubmitUrb has already refused URBs that end before Interface.Pipes.
  ULONG room = t.urb->UrbHeader.Length - ULONG(FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface));
  if (info->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) || info->Length > room)
    return USBD_STATUS_INVALID_PARAMETER;
  const AltInfo *alt = s.config.Find(info->InterfaceNumber, info->AlternateSetting);
  if (!alt) return USBD_STATUS_INTERFACE_NOT_FOUND;
  if (info->Length < GET_USBD_INTERFACE_SIZE(alt->endpoints.size())) return USBD_STATUS_BUFFER_TOO_SMALL;
  // Refused before the device hears of it: the interface keeps its setting.
  if (!PeriodicFits(s, *alt)) return USBD_STATUS_NO_BANDWIDTH;
  ULONG actual = 0;
  UsbSetup setup = {0x01, USB_REQUEST_SET_INTERFACE, alt->alternate, alt->number, 0};
  USBD_STATUS status = s.device->Control(setup, nullptr, &actual);
  // On an error or a NAK the old pipes and the recorded setting are still in place, because
  // closing starts after the device has accepted the change.
  if (USBD_ERROR(status) || status == kUsbNak) return status;
  // New pipes even for the same setting: the endpoints start afresh.
  CloseInterfacePipes(s, alt->number);
  CreatePipes(s, *alt);
  FillInterface(s, *alt, info);
  return USBD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------
void HostControllerImpl::QueueControl(Slot &s, Transfer *t) {
  t->kind = Transfer::Control;
  // Work starts at the next frame boundary at the earliest: a request queued during frame 100 is
  // due in frame 101. The deque keeps the order of submission.
  t->dueFrame = NowFrame() + 1;
  s.control.push_back(t);
}

USBD_STATUS HostControllerImpl::QueueBulk(Slot &s, Transfer *t) {
  auto &b = t->urb->UrbBulkOrInterruptTransfer;
  // Each check comes before the pipe is changed, so on an error the transfer is in no list and the
  // caller still owns it. After success the pipe's list refers to it and the caller must release
  // its unique_ptr.
  Pipe *p = FindPipe(s, b.PipeHandle);
  if (!p) return USBD_STATUS_INVALID_PIPE_HANDLE;
  if (p->type != UsbdPipeTypeBulk && p->type != UsbdPipeTypeInterrupt) return USBD_STATUS_INVALID_PARAMETER;
  bool in = (b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  if (in != p->in) return USBD_STATUS_INVALID_PARAMETER;
  if (!ResolveBuffer(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &t->buffer))
    return USBD_STATUS_INVALID_PARAMETER;
  // Tested after the arguments, so a malformed request on a halted pipe reports the bad parameter
  // rather than the halt.
  if (p->halted) return USBD_STATUS_ENDPOINT_HALTED;
  t->kind = Transfer::Bulk;
  t->pipe = p;
  t->in = in;
  t->shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
  t->length = b.TransferBufferLength;
  // Just the first transfer in an empty queue sets the ready frame. Later ones line up behind it
  // and must not put off work that is already under way.
  if (p->transfers.empty()) p->readyFrame = NowFrame() + 1;
  p->transfers.push_back(t);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostControllerImpl::QueueIso(Slot &s, Transfer *t) {
  auto &iso = t->urb->UrbIsochronousTransfer;
  Pipe *p = FindPipe(s, iso.PipeHandle);
  if (!p) return USBD_STATUS_INVALID_PIPE_HANDLE;
  if (p->type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PARAMETER;
  ULONG n = iso.NumberOfPackets;
  if (n == 0 || n > (s.highSpeed ? kMaxHighSpeedPackets : kMaxFullSpeedPackets)) return USBD_STATUS_INVALID_PARAMETER;
  // Comes after the limit on n, which keeps the product small, and before the first read of
  // IsoPacket, which would otherwise run past the URB.
  if (t->urb->UrbHeader.Length < FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket) +
                                      n * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
    return USBD_STATUS_INVALID_PARAMETER;
  bool in = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  if (in != p->in) return USBD_STATUS_INVALID_PARAMETER;
  // At high speed a transfer covers whole frames.
  if (s.highSpeed && p->period <= kMicroframesPerFrame && n % (kMicroframesPerFrame / p->period) != 0)
    return USBD_STATUS_INVALID_PARAMETER;
  ULONG length = iso.TransferBufferLength;
  if (!ResolveBuffer(iso.TransferBuffer, iso.TransferBufferMDL, length, &t->buffer))
    return USBD_STATUS_INVALID_PARAMETER;
  t->packets.resize(n);
  for (ULONG k = 0; k < n; ++k) {
    ULONG offset = iso.IsoPacket[k].Offset;
    // A packet ends where the next one begins, and the last one ends at the buffer's length.
    // Offsets 0, 192 and 384 with a length of 576 give three packets of 192 bytes.
    ULONG next = k + 1 < n ? iso.IsoPacket[k + 1].Offset : length;
    // Offsets may repeat, which makes an empty packet, but may not go backwards.
    if (k > 0 && offset < iso.IsoPacket[k - 1].Offset) return USBD_STATUS_INVALID_PARAMETER;
    IsoPacket &pk = t->packets[k];
    pk.offset = offset;
    if (!in) {
      // OUT packets are checked strictly, since each byte between two offsets is to be sent: they
      // must lie inside the buffer and fit the endpoint's packet size.
      if (offset > length || next < offset || next > length) return USBD_STATUS_INVALID_PARAMETER;
      pk.size = next - offset;
      if (pk.size > p->maxPacket) return USBD_STATUS_INVALID_PARAMETER;
    } else {
      ULONG limit = std::min(next, length);
      // IN packets get room that is clipped instead of refused. With a packet size of 200, offsets
      // 0 and 512 and a length of 600, the rooms are 200 and 88. An offset past the buffer's end
      // leaves no room.
      pk.size = offset >= limit ? 0 : std::min<ULONG>(p->maxPacket, limit - offset);
    }
  }
  // Where the transfer goes on the bus. The controller needs it some
  // microframes ahead: `ready` is the first microframe it can still serve,
  // `earliest` the first whole frame from there.
  ULONGLONG nowMicroframe = NowMicroframe();
  ULONGLONG nowFrame = nowMicroframe / kMicroframesPerFrame;
  ULONGLONG ready = nowMicroframe + options.schedulingThreshold;
  // Rounds up to a frame boundary. With 8 microframes per frame, now = 805 and a threshold of 2,
  // `ready` is 807 and `earliest` is 808, the start of frame 101.
  ULONGLONG earliest = (ready + kMicroframesPerFrame - 1) / kMicroframesPerFrame * kMicroframesPerFrame;
  ULONGLONG start;
  const bool failLate = options.lateIso == HostControllerOptions::LateIso::FailLatePackets;
  if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    // Fail-late keeps the sequence while some packet of the transfer can
    // still make its frame; one that is late as a whole starts it again.
    const ULONGLONG last = p->nextAsap + ULONGLONG(n - 1) * p->period;
    const bool someOnTime = last / kMicroframesPerFrame * kMicroframesPerFrame >= earliest;
    if (p->asapValid && (p->nextAsap >= earliest || (failLate && someOnTime))) {
      start = p->nextAsap;
    } else {
      // A first transfer, or the first after a pipe reset, has no sequence to lose and is not
      // counted as a restart.
      if (p->asapValid) ++s.stats[p->endpoint.address].asapRestarts;
      start = earliest;
    }
  } else {
    // The subtraction is done in 32 bits, so it survives the wrap of the frame number: with the
    // current frame at 0xFFFFFFFE, a StartFrame of 3 is 5 frames ahead.
    LONG ahead = LONG(iso.StartFrame - ULONG(nowFrame));
    if (ahead < 1 || ahead >= USBD_ISO_START_FRAME_RANGE) return USBD_STATUS_BAD_START_FRAME;
    // Adding the distance to the 64-bit frame recovers the full frame number that the caller's
    // 32-bit value stands for.
    start = (nowFrame + ULONGLONG(ahead)) * kMicroframesPerFrame;
  }
  // Bus time is treated as half-open ranges, so transfers may touch but not overlap. Eight packets
  // of period 1 from 816 take 816 to 823, and another transfer may start at 824. front() and
  // back() exist because transfers without packets are refused above.
  ULONGLONG span = ULONGLONG(n) * p->period;
  for (Transfer *other : p->transfers) {
    ULONGLONG a = other->packets.front().microframe;
    ULONGLONG b = other->packets.back().microframe + p->period;
    if (start < b && a < start + span) return USBD_STATUS_BAD_START_FRAME;
  }
  // Packets the controller can no longer reach fail: those whose time has
  // passed are not even handed to the hardware.
  ULONG late = 0;
  for (ULONG k = 0; k < n; ++k) {
    IsoPacket &pk = t->packets[k];
    pk.microframe = start + ULONGLONG(k) * p->period;
    // Lateness is judged by whole frames. With now = 805 and earliest = 808, packets at 803 and
    // 806 are both late: the first has already passed and gets the USBPORT status, the second is
    // merely too close to be scheduled.
    if (pk.microframe / kMicroframesPerFrame * kMicroframesPerFrame < earliest) {
      pk.status = pk.microframe < nowMicroframe ? USBD_STATUS_ISO_NA_LATE_USBPORT : USBD_STATUS_ISO_NOT_ACCESSED_LATE;
      pk.late = true;
      ++late;
    }
  }
  // Packet times rise with the index, so the late ones form a prefix and their count is the index
  // of the first packet to read and serve.
  t->nextServe = t->nextRead = late;
  if (late) {
    UsbEndpointStats &st = s.stats[p->endpoint.address];
    st.latePackets += late;
    st.packetErrors += late;
  }
  // The transfer completes in the frame after its last packet: one ending at microframe 823, in
  // frame 102, completes in 103. The second bound covers transfers that are late as a whole, which
  // still wait for the next frame.
  t->completeFrame = std::max(t->packets.back().microframe / kMicroframesPerFrame + 1, nowFrame + 1);
  // Written back so that a caller using ASAP learns where its transfer was placed.
  iso.StartFrame = ULONG(start / kMicroframesPerFrame);
  iso.ErrorCount = 0;
  t->kind = Transfer::Iso;
  t->pipe = p;
  t->in = in;
  t->length = length;
  if (!in) t->snapshot.assign(length, 0);
  // Inserts before the first transfer that starts later, which keeps the list in bus order. Equal
  // starts can't occur after the overlap check.
  auto pos = std::find_if(p->transfers.begin(), p->transfers.end(),
                          [start](Transfer *o) { return o->packets.front().microframe > start; });
  p->transfers.insert(pos, t);
  // The end of the sequence does not move back. With nextAsap at 900, a transfer placed explicitly
  // at 840 for 8 microframes leaves it at 900, so the next ASAP transfer doesn't land on packets
  // already scheduled.
  p->nextAsap = p->asapValid ? std::max(p->nextAsap, start + span) : start + span;
  p->asapValid = true;
  // Must follow the setup of the snapshot and of nextRead, so that late packets are skipped and
  // the bytes have somewhere to go.
  if (!in) ReadOutPackets(*t, nowFrame);
  return USBD_STATUS_SUCCESS;
}

namespace {
VOID CancelUrb(PDEVICE_OBJECT, PIRP irp) {
  // IoCancelIrp calls the routine with the cancel spin lock held. It is released before
  // CancelTransfer, which takes a mutex and may have to wait.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  static_cast<HostControllerImpl *>(irp->Tail.Overlay.DriverContext[0])->CancelTransfer(irp);
}
}  // namespace

// IoCancelIrp on a pending URB: it ends now, unless it has already ended.
void HostControllerImpl::CancelTransfer(PIRP irp) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto &sp : slots_) {
    Slot &s = *sp;
    // Works on a copy of the pointers and returns after the first match, so the loop doesn't
    // depend on what Finish or End does to the lists. If the IRP is found nowhere, it has already
    // ended and nothing happens.
    std::vector<Transfer *> all(s.control.begin(), s.control.end());
    all.insert(all.end(), s.delayed.begin(), s.delayed.end());
    for (auto &entry : s.pipes) all.insert(all.end(), entry.second->transfers.begin(), entry.second->transfers.end());
    for (Transfer *t : all)
      if (t->irp == irp) {
        if (t->kind == Transfer::Control) {
          Finish(t, USBD_STATUS_CANCELED, STATUS_CANCELLED, true);
        } else {
          End(s, t, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        }
        return;
      }
  }
}

// Each path ends in one of two ways. `fail` writes the URB status and completes the IRP at once,
// also for requests that succeed immediately. Queued requests mark the IRP pending, give up
// ownership of the Transfer and return through `pending`. Until then the unique_ptr frees the
// Transfer on every early return.
NTSTATUS HostControllerImpl::SubmitUrb(Function *fn, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  PURB urb = static_cast<PURB>(sp->Parameters.Others.Argument1);
  if (!urb) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lock(mu);
  Slot &s = *fn->slot;
  auto fail = [&](USBD_STATUS status, NTSTATUS ntStatus) {
    // The status is written before completion, because the URB may be reused or freed as soon as
    // the IRP completes. The lock is dropped first, since a completion routine may submit another
    // URB and mu is not recursive.
    urb->UrbHeader.Status = status;
    lock.unlock();
    return CompleteIrp(irp, ntStatus);
  };
  auto failUsbd = [&](USBD_STATUS status) { return fail(status, UsbdStatusToNtStatus(status)); };
  if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
  // A removed function and a vanished device share the USBD status but differ in NTSTATUS, and
  // removal is tested first.
  if (fn->removed || fn->deleted) return fail(USBD_STATUS_DEVICE_GONE, STATUS_DELETE_PENDING);
  if (s.gone) return fail(USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
  const USHORT function = urb->UrbHeader.Function;
  const USHORT length = urb->UrbHeader.Length;
  auto t = std::make_unique<Transfer>();
  t->irp = irp;
  t->urb = urb;
  t->function = fn;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  // Queued: cancellable from now until it completes.
  auto pending = [&](bool cancellable = true) {
    bool cancelled = false;
    if (cancellable) {
      // Stored before the cancel routine is set, because CancelUrb reads the controller from here
      // and can run as soon as the routine is in place.
      irp->Tail.Overlay.DriverContext[0] = this;
      IoSetCancelRoutine(irp, CancelUrb);
      // Covers an IRP cancelled before the routine was set, for which IoCancelIrp had nothing to
      // call. Getting the routine back non-null means this thread must do the cancelling; null
      // means CancelUrb has taken it over.
      cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    }
    // Whatever was queued is due at the next frame at the earliest.
    WakeFor(FrameStart(NowFrame() + 1));
    lock.unlock();
    // Called after the unlock because CancelTransfer locks mu itself. From the unlock on, the IRP
    // may complete on another thread, so the URB is not touched again.
    if (cancelled) CancelTransfer(irp);
    return STATUS_PENDING;
  };
  // A request on the default pipe: setup packet, data stage of `dataLength`
  // bytes, the transferred count written back to *lengthField.
  auto control = [&](size_t minimumLength, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                     PVOID buffer, PMDL mdl, ULONG dataLength, ULONG *lengthField) {
    // The setup packet's length field has 16 bits, so a data stage of more than 65535 bytes can't
    // be expressed.
    if (length < minimumLength || dataLength > MAXUSHORT) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
    if (!ResolveBuffer(buffer, mdl, dataLength, &t->buffer)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
    t->length = dataLength;
    t->in = (bmRequestType & 0x80) != 0;
    UsbSetup setup = {bmRequestType, bRequest, wValue, wIndex, USHORT(dataLength)};
    // Runs later, so the setup packet is captured by value. lengthField points into the URB, which
    // stays valid while the IRP is pending.
    t->run = [setup, lengthField](Transfer &x) {
      ULONG actual = 0;
      // Gives the device a valid address when the request has no data buffer.
      uint8_t scratch = 0;
      USBD_STATUS status = x.function->slot->device->Control(setup, x.buffer ? x.buffer : &scratch, &actual);
      if (actual > x.length) actual = x.length;
      // A successful OUT reports the full length whatever count the device gave; IN requests and
      // failures report the actual count. An IN request for 64 bytes answered with 18 reports 18.
      if (lengthField) *lengthField = (x.in || USBD_ERROR(status)) ? actual : x.length;
      return status;
    };
    // Marked before the transfer is queued and while mu is held, as the IRP has to be marked
    // pending before another thread can complete it.
    IoMarkIrpPending(irp);
    QueueControl(s, t.release());
    return pending();
  };
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE: {
      // A configuration request may end before the interface records, which is enough for
      // deconfiguring. An interface request must hold the fixed part of its record, which
      // SelectInterface reads at once.
      size_t minimum = function == URB_FUNCTION_SELECT_INTERFACE
                           ? FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes)
                           : FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
      if (length < minimum) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      if (function == URB_FUNCTION_SELECT_CONFIGURATION)
        t->run = [this](Transfer &x) { return SelectConfiguration(x); };
      else
        t->run = [this](Transfer &x) { return SelectInterface(x); };
      IoMarkIrpPending(irp);
      QueueControl(s, t.release());
      return pending();
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
      auto &r = urb->UrbControlDescriptorRequest;
      bool get = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                 function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                 function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
      // The request value carries the descriptor type in the high byte and the index in the low
      // one: configuration descriptor 0 gives 0x0200.
      return control(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), UCHAR((get ? 0x80 : 0) | RecipientOf(function)),
                     get ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR,
                     USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId, r.TransferBuffer,
                     r.TransferBufferMDL, r.TransferBufferLength, &r.TransferBufferLength);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
      auto &r = urb->UrbControlFeatureRequest;
      bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE || function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                 function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
      // Feature requests have no data stage, hence the null buffer, the zero length and no count
      // to write back.
      return control(sizeof(struct _URB_CONTROL_FEATURE_REQUEST), RecipientOf(function),
                     set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, r.FeatureSelector, r.Index, nullptr,
                     nullptr, 0, nullptr);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
      auto &r = urb->UrbControlGetStatusRequest;
      // A USB status answer is exactly two bytes, so any other size is refused before it reaches
      // the device.
      if (r.TransferBufferLength != sizeof(USHORT)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      return control(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST), UCHAR(0x80 | RecipientOf(function)),
                     USB_REQUEST_GET_STATUS, 0, r.Index, r.TransferBuffer, r.TransferBufferMDL,
                     r.TransferBufferLength, &r.TransferBufferLength);
    }
    case URB_FUNCTION_GET_CONFIGURATION: {
      auto &r = urb->UrbControlGetConfigurationRequest;
      return control(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST), 0x80, USB_REQUEST_GET_CONFIGURATION, 0,
                     0, r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &r.TransferBufferLength);
    }
    case URB_FUNCTION_GET_INTERFACE: {
      auto &r = urb->UrbControlGetInterfaceRequest;
      return control(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST), 0x81, USB_REQUEST_GET_INTERFACE, 0,
                     r.Interface, r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength,
                     &r.TransferBufferLength);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      auto &r = urb->UrbControlVendorClassRequest;
      bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                    function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
      UCHAR type = UCHAR((vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5);
      UCHAR dir = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
      // Direction is bit 7, type bits 5 and 6, recipient the low bits: a class IN request to an
      // interface is 0x80 | 0x20 | 0x01 = 0xA1. The mask 0x1F lets the caller's reserved bits add
      // to the recipient but not alter type or direction.
      UCHAR bm = UCHAR(dir | type | RecipientOf(function) | (r.RequestTypeReservedBits & 0x1F));
      return control(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), bm, r.Request, r.Value, r.Index,
                     r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &r.TransferBufferLength);
    }
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: {
      auto &r = urb->UrbControlTransfer;
      if (function == URB_FUNCTION_CONTROL_TRANSFER_EX) {
        auto &x = urb->UrbControlTransferEx;
        if (length < sizeof(struct _URB_CONTROL_TRANSFER_EX)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
        if (x.PipeHandle && !FindPipe(s, x.PipeHandle)) return failUsbd(USBD_STATUS_INVALID_PIPE_HANDLE);
        // The transfer flags decide the direction and override bit 7 of the setup packet: 0x21
        // with the IN flag becomes 0xA1. The setup packet's own length bytes are likewise ignored
        // in favour of TransferBufferLength.
        UCHAR bm = UCHAR((x.SetupPacket[0] & 0x7F) | ((x.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0));
        // Milliseconds become 100 ns units, so 5 gives 50000. The time counts from submission,
        // including the wait in the queue; zero leaves timeoutAt at 0.
        if (x.Timeout) t->timeoutAt = Machine::Current()->Now() + LONGLONG(x.Timeout) * 10000;
        return control(sizeof(struct _URB_CONTROL_TRANSFER_EX), bm, x.SetupPacket[1],
                       USHORT(x.SetupPacket[2] | (x.SetupPacket[3] << 8)),
                       USHORT(x.SetupPacket[4] | (x.SetupPacket[5] << 8)), x.TransferBuffer, x.TransferBufferMDL,
                       x.TransferBufferLength, &x.TransferBufferLength);
      }
      // The length is tested before PipeHandle is read. A URB that is too short skips both checks
      // and is refused by `control` below.
      if (length >= sizeof(struct _URB_CONTROL_TRANSFER) && r.PipeHandle && !FindPipe(s, r.PipeHandle))
        return failUsbd(USBD_STATUS_INVALID_PIPE_HANDLE);
      if (length >= sizeof(struct _URB_CONTROL_TRANSFER) && r.PipeHandle &&
          FindPipe(s, r.PipeHandle)->type != UsbdPipeTypeControl)
        return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      UCHAR bm = UCHAR((r.SetupPacket[0] & 0x7F) | ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0));
      return control(sizeof(struct _URB_CONTROL_TRANSFER), bm, r.SetupPacket[1],
                     USHORT(r.SetupPacket[2] | (r.SetupPacket[3] << 8)),
                     USHORT(r.SetupPacket[4] | (r.SetupPacket[5] << 8)), r.TransferBuffer, r.TransferBufferMDL,
                     r.TransferBufferLength, &r.TransferBufferLength);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      if (length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      USBD_STATUS status = QueueBulk(s, t.get());
      if (USBD_ERROR(status)) return failUsbd(status);
      // Marked once queueing has succeeded, since a refused IRP is completed at once. mu is still
      // held, so CancelTransfer can't get at the transfer in between.
      IoMarkIrpPending(irp);
      t.release();
      return pending();
    }
    case URB_FUNCTION_ISOCH_TRANSFER: {
      // Checks just the part before the packet array, enough to read NumberOfPackets; QueueIso
      // then checks the array against that count.
      if (length < FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      USBD_STATUS status = QueueIso(s, t.get());
      if (USBD_ERROR(status)) return failUsbd(status);
      IoMarkIrpPending(irp);
      t.release();
      return pending();
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
      // Pipe requests wait inside the stack: PASSIVE_LEVEL only, as on Windows.
      if (!tvq7sim::VerifyIrqlAtMost(PASSIVE_LEVEL, "URB pipe request", nullptr))
        return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      if (length < sizeof(struct _URB_PIPE_REQUEST)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      PVOID handle = urb->UrbPipeRequest.PipeHandle;
      Pipe *p = FindPipe(s, handle);
      if (!p) return failUsbd(USBD_STATUS_INVALID_PIPE_HANDLE);
      if (function == URB_FUNCTION_ABORT_PIPE) {
        // The aborted transfers complete first, then the abort itself.
        IoMarkIrpPending(irp);
        AbortPipe(s, *p, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        t->pipe = p;  // completes on the pipe's processor, behind what it aborted
        Finish(t.release(), USBD_STATUS_SUCCESS, STATUS_SUCCESS, true);
        // No cancel routine is set: the request has been handed to Finish and sits in no list that
        // cancelling could take it from.
        return pending(false);
      }
      bool busy = !p->transfers.empty();
      // Transfers whose completion was put off by a fault have left the pipe's list but still
      // refer to the pipe, so they count as busy too.
      for (Transfer *d : s.delayed) busy = busy || d->pipe == p;
      if (function != URB_FUNCTION_SYNC_CLEAR_STALL && busy) return failUsbd(USBD_STATUS_ERROR_BUSY);
      if (function == URB_FUNCTION_SYNC_RESET_PIPE) {
        // Resets the host's side alone and completes at once, with no request to the device.
        // Clearing asapValid makes the next ASAP transfer start a new sequence.
        p->halted = false;
        p->asapValid = false;
        p->nak = false;
        return fail(USBD_STATUS_SUCCESS, STATUS_SUCCESS);
      }
      bool resetHost = function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
      // Captures the handle, not the pipe: a select request queued earlier may close the pipe
      // before this runs, and the lookup then fails cleanly instead of using a dangling pointer.
      t->run = [handle, resetHost](Transfer &x) {
        Slot &slot = *x.function->slot;
        Pipe *pipe = FindPipe(slot, handle);
        if (!pipe) return USBD_STATUS_INVALID_PIPE_HANDLE;
        if (resetHost) {
          pipe->halted = false;
          pipe->asapValid = false;
          pipe->nak = false;
        }
        // Isochronous endpoints have no handshake and can't stall, so there is nothing to clear on
        // the device.
        if (pipe->type == UsbdPipeTypeIsochronous) return USBD_STATUS_SUCCESS;
        ULONG actual = 0;
        UsbSetup setup = {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->endpoint.address, 0};
        return slot.device->Control(setup, nullptr, &actual);
      };
      IoMarkIrpPending(irp);
      QueueControl(s, t.release());
      return pending();
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
      if (length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) return failUsbd(USBD_STATUS_INVALID_PARAMETER);
      // Cut to 32 bits, the same width as StartFrame, so a driver can add a distance to it and
      // pass the sum to an isochronous transfer.
      urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(NowFrame());
      return fail(USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    default:
      return failUsbd(USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

// ---------------------------------------------------------------------------
// PDO dispatch
// ---------------------------------------------------------------------------
NTSTATUS HostControllerImpl::DispatchPdo(Function *fn, PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
      case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(fn, irp);
      case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        auto *answer = static_cast<PUSB_HUB_NAME>(sp->Parameters.Others.Argument1);
        ULONG room = ULONG(reinterpret_cast<ULONG_PTR>(sp->Parameters.Others.Argument2));
        if (!answer || room < FIELD_OFFSET(USB_HUB_NAME, HubName) + sizeof(WCHAR))
          return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG bytes = ULONG(name.size() * sizeof(WCHAR));
        // Copies what fits, rounded down to whole characters: with room for 15 bytes and a 4-byte
        // header, 11 remain and 10 are copied.
        ULONG copy = std::min<ULONG>(bytes, (room - FIELD_OFFSET(USB_HUB_NAME, HubName)) & ~1u);
        // Holds the size of the whole name even when less was copied, so a caller can see that its
        // buffer was too small although the request succeeds.
        answer->ActualLength = bytes;
        std::memcpy(answer->HubName, name.data(), copy);
        return CompleteIrp(irp, STATUS_SUCCESS, FIELD_OFFSET(USB_HUB_NAME, HubName) + copy);
      }
      case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto *flags = static_cast<PULONG>(sp->Parameters.Others.Argument1);
        if (!flags) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        std::unique_lock<std::mutex> lock(mu);
        *flags = fn->slot->gone ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
        lock.unlock();
        return CompleteIrp(irp, STATUS_SUCCESS);
      }
      default:
        return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    }
  }
  if (sp->MajorFunction == IRP_MJ_POWER && sp->MinorFunction == IRP_MN_SET_POWER &&
      sp->Parameters.Power.Type == DevicePowerState) {
    // The port is suspended once every function of the device is below D0.
    Slot &s = *fn->slot;
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn->lowPower = sp->Parameters.Power.State.DeviceState != PowerDeviceD0;
      bool all = true;
      for (auto &f : s.functions) all = all && f->lowPower;
      // Acts just when the combined state flips. With two functions, the first going to D3 changes
      // nothing, the second suspends the port, and either one returning to D0 resumes it.
      changed = all != s.suspended && s.plugged && !s.gone;
      if (changed) s.suspended = all;
    }
    if (changed) {
      bool now = s.suspended;
      // The device is told on the controller thread and after mu has been released. The power IRP
      // itself goes on to the default dispatch at the end.
      RunOnController([&s, now] { s.device->OnSuspend(now); });
    }
  }
  if (sp->MajorFunction == IRP_MJ_PNP) {
    switch (sp->MinorFunction) {
      case IRP_MN_QUERY_INTERFACE: {
        if (!sp->Parameters.QueryInterface.InterfaceType ||
            !IsEqualGUID(*sp->Parameters.QueryInterface.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
          break;
        USHORT version = sp->Parameters.QueryInterface.Version;
        USHORT size = sp->Parameters.QueryInterface.Size;
        auto *bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(sp->Parameters.QueryInterface.Interface);
        if (version > USB_BUSIF_USBDI_VERSION_1) break;  // newer versions are not offered
        // A version 0 caller has a smaller structure. The full version 1 table is built below, and
        // just the first `need` bytes are copied, so nothing is written past the caller's buffer.
        USHORT need = version == USB_BUSIF_USBDI_VERSION_0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                                                           : sizeof(USB_BUS_INTERFACE_USBDI_V1);
        if (!bus || size < need) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        USB_BUS_INTERFACE_USBDI_V1 v1 = {};
        v1.Size = need;
        v1.Version = version;
        v1.BusContext = fn;
        v1.InterfaceReference = fn->busInterface.InterfaceReference;
        v1.InterfaceDereference = fn->busInterface.InterfaceDereference;
        v1.GetUSBDIVersion = fn->busInterface.GetUSBDIVersion;
        v1.QueryBusTime = fn->busInterface.QueryBusTime;
        v1.SubmitIsoOutUrb = fn->busInterface.SubmitIsoOutUrb;
        v1.QueryBusInformation = fn->busInterface.QueryBusInformation;
        v1.IsDeviceHighSpeed = fn->busInterface.IsDeviceHighSpeed;
        std::memcpy(bus, &v1, need);
        // The reference is taken on the caller's behalf before the interface is handed out; the
        // caller gives it back through InterfaceDereference.
        v1.InterfaceReference(fn);
        return CompleteIrp(irp, STATUS_SUCCESS);
      }
      case IRP_MN_START_DEVICE: {
        // The guard ends with the case's braces, so mu is free again before the default dispatch
        // runs. The same holds for the two removal cases below.
        std::lock_guard<std::mutex> lock(mu);
        fn->removed = false;
        break;
      }
      case IRP_MN_SURPRISE_REMOVAL: {
        std::lock_guard<std::mutex> lock(mu);
        // Refuses new URBs from here on but leaves the pending ones alone; those are ended by the
        // remove request or by their own completion.
        fn->removed = true;
        break;
      }
      case IRP_MN_REMOVE_DEVICE: {
        // Whatever the driver left pending ends now.
        std::lock_guard<std::mutex> lock(mu);
        // Set under the same lock as FailAll, so no URB can be queued between the refusal and the
        // clean-up.
        fn->removed = true;
        FailAll(*fn->slot, fn, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        break;
      }
      default:
        break;
    }
  }
  // Reached by the power and PnP requests handled above as well as by everything not recognised;
  // the cases that break have done their part but not completed the IRP.
  return Pnp::DefaultPdoDispatch(pdo, irp);
}

}  // namespace tvq7sim
