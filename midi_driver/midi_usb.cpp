// The USB device layer as the MIDI driver builds it: connection speed from the
// USB stack's capabilities, the MIDIStreaming interface with its embedded
// jacks and bulk endpoints, and bulk transfers completed at DISPATCH_LEVEL.
#include "usbcl.h"

#include "tvq7_trace.h"

#ifndef USBCL_MIDI
#error "the MIDI driver's device layer is built with USBCL_MIDI"
#endif

// Trace flag of the MIDI transport.
#define TRACE_FLAG_MIDI_USB 0x00000020

// After this long waiting for the last completions at teardown, say so.
#define MIDI_TEARDOWN_WARN_MS 1000

namespace {

// Class-specific descriptor types and MIDIStreaming subtypes.
const UCHAR kCsInterface = 0x24;
// Descriptor types are compared with byte 1 of a descriptor and subtypes with byte 2.
const UCHAR kCsEndpoint = 0x25;
const UCHAR kSuperSpeedCompanion = 0x30;
const UCHAR kMsHeader = 0x01;
const UCHAR kMidiInJack = 0x02;
const UCHAR kMidiOutJack = 0x03;
// Has the same value as kMsHeader because subtypes are numbered separately for each descriptor
// type. Byte 2 therefore means something only after byte 1 has been compared with kCsInterface or
// kCsEndpoint.
const UCHAR kMsGeneral = 0x01;
const UCHAR kJackEmbedded = 0x01;
// A device with more embedded jacks in either direction is refused as a whole; the extra cables
// are not cut off.
const ULONG kMaxCablesPerDirection = 2;

// One bulk transfer in flight (the first five fields of TRANSFER_CONTEXT).
struct BULK_CONTEXT {
  // Allocated by SubmitBulkTransfer. BulkCompletion frees it and clears this pointer before the
  // callback runs.
  PURB Urb;
  PUSBD_PIPE_INFORMATION Pipe;
  PUSBCL_BULK_CALLBACK Callback;
  PVOID CallbackContext;
  CUSBCL *Owner;
};
// Five pointers of 8 bytes give 40, so this holds only in a 64-bit build and breaks when a field
// is added.
static_assert(sizeof(BULK_CONTEXT) == 40, "bulk transfer context");

// The pool block is allocated larger by this much, so that the list head can be moved up to an
// aligned address and still fit.
const ULONG kLookasideAlignment = alignof(NPAGED_LOOKASIDE_LIST);

}  // namespace

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT TargetDeviceObject, PDEVICE_OBJECT OwnerDeviceObject) {
  if (!TargetDeviceObject) return STATUS_INVALID_PARAMETER;
  m_LowerDeviceObject = TargetDeviceObject;
  m_IrpStackSize = TargetDeviceObject->StackSize;

  // The list is made once and kept if a later step fails. A repeated call finds the block and
  // reuses it, and FreeMidiResources is what gives it back.
  if (!m_BulkLookasideBlock) {
    m_BulkLookasideBlock =
        ExAllocatePoolWithTag(PoolType(), sizeof(NPAGED_LOOKASIDE_LIST) + kLookasideAlignment, USBAUDIO_POOL_TAG);
    if (!m_BulkLookasideBlock) return STATUS_INSUFFICIENT_RESOURCES;
    // With an alignment of 16, for example, a block at 0x1008 puts the list at 0x1010 and uses 8
    // of the spare bytes. Keep both pointers: the list is used through the aligned one, but the
    // pool can only free the original one.
    m_BulkContextLookaside =
        reinterpret_cast<PNPAGED_LOOKASIDE_LIST>(ALIGN_UP_BY(m_BulkLookasideBlock, kLookasideAlignment));
    ExInitializeNPagedLookasideList(m_BulkContextLookaside, NULL, NULL, PoolType(), sizeof(BULK_CONTEXT),
                                    USBAUDIO_POOL_TAG, 0);
  }

  NTSTATUS status = GetBusInterface();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "no USBDI bus interface: 0x%08x", status);
    return status;
  }
  status = QueryUsbSpeed(OwnerDeviceObject ? OwnerDeviceObject : TargetDeviceObject);
  if (!NT_SUCCESS(status)) return status;
  status = ReadDescriptors();
  if (!NT_SUCCESS(status)) return status;

  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_MIDI_USB, "%s, vendor 0x%04x product 0x%04x",
              m_SuperSpeed ? "Super speed" : m_HighSpeed ? "High speed" : "Full/Low speed",
              (ULONG)m_DeviceDescriptor.idVendor, (ULONG)m_DeviceDescriptor.idProduct);
  return STATUS_SUCCESS;
}

// Asks the USB stack through a temporary USBD handle, which is closed again before returning. A
// capability query that fails is not an error here; it only leaves the speed flag FALSE.
NTSTATUS CUSBCL::QueryUsbSpeed(PDEVICE_OBJECT OwnerDeviceObject) {
  USBD_HANDLE handle = NULL;
  NTSTATUS status = USBD_CreateHandle(OwnerDeviceObject, m_LowerDeviceObject, USBD_CLIENT_CONTRACT_VERSION_602,
                                      USBAUDIO_POOL_TAG, &handle);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "no USBD handle: 0x%08x", status);
    return status;
  }
  ULONG length = 0;
  m_HighSpeed = FALSE;
  m_SuperSpeed = FALSE;
  if (NT_SUCCESS(USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0,
                                         NULL, &length))) {
    // Super speed is asked for only once high speed is confirmed, so a super speed connection has
    // both flags set. Code that tells the speeds apart must test m_SuperSpeed first, as the trace
    // in Initialize does.
    m_HighSpeed = TRUE;
    if (NT_SUCCESS(USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0,
                                           NULL, &length))) {
      m_SuperSpeed = TRUE;
    }
  }
  USBD_CloseHandle(handle);
  return STATUS_SUCCESS;
}

// A transfer's callback may tell its loop it is idle while the completion
// still has the IRP and the context to give back: the halt then returns
// before the last completion has finished with this object. Wait for it
// before anything it touches is freed.
VOID CUSBCL::WaitForBulkCompletions() {
  // Sleeping is not allowed above PASSIVE_LEVEL, so there the method can only report the count and
  // return without waiting.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    if (m_OutstandingRequests)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "%d bulk transfers in flight at teardown",
                  (int)m_OutstandingRequests);
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -10000;  // 1 ms
  // Exchanging 0 for 0 changes nothing and serves as an atomic read. The loop has no time limit:
  // after 1000 sleeps of at least 1 ms it traces once and goes on waiting, because returning early
  // would let the caller free memory that a completion still uses.
  for (ULONG waited = 0; InterlockedCompareExchange(&m_OutstandingRequests, 0, 0) != 0; ++waited) {
    if (waited == MIDI_TEARDOWN_WARN_MS)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "bulk transfers still in flight at teardown");
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

// Call this only after WaitForBulkCompletions has seen the count reach zero, since BulkCompletion
// returns its context to this list. The list must be deleted before the block that holds it is
// freed. Clearing both pointers makes a second call do nothing and makes SubmitBulkTransfer refuse
// new work.
VOID CUSBCL::FreeMidiResources() {
  if (m_BulkLookasideBlock) {
    ExDeleteNPagedLookasideList(m_BulkContextLookaside);
    ExFreePoolWithTag(m_BulkLookasideBlock, USBAUDIO_POOL_TAG);
    m_BulkLookasideBlock = NULL;
    m_BulkContextLookaside = NULL;
  }
}

// ---------------------------------------------------------------------------
// MIDIStreaming interface
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::ParseMidiStreamingInterface() {
  // Results of an earlier parse are dropped first, so a device refused at one of the next checks
  // does not keep old endpoints or jack counts.
  m_EmbeddedInJacks = m_EmbeddedOutJacks = 0;
  m_MidiStreamingInterface = NULL;
  m_InEndpoint = m_OutEndpoint = NULL;
  CUSBDescriptorSet set = Descriptors();

  PUSB_INTERFACE_DESCRIPTOR ms = NULL;
  for (PUSB_INTERFACE_DESCRIPTOR i = set.FindInterface(set.Base(), -1, 0, 1, 3); i;
       i = set.FindInterface(set.Next(i), -1, 0, 1, 3)) {
    if (i->bInterfaceProtocol == 0) {
      ms = i;
      break;
    }
  }
  if (!ms) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "no MIDIStreaming interface");
    return STATUS_NOT_SUPPORTED;
  }
  // One bulk IN and one bulk OUT endpoint are needed, so fewer than two cannot work.
  if (ms->bNumEndpoints < 2) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "MIDIStreaming interface with %u endpoints",
                ms->bNumEndpoints);
    return STATUS_NOT_SUPPORTED;
  }

  // The class-specific header has to be the very next descriptor after the interface. Bytes 3 and
  // 4 hold the release, 0x0100 for 1.0, and bytes 5 and 6 the total length used below.
  PUCHAR header = reinterpret_cast<PUCHAR>(set.Next(ms));
  if (!header || header[1] != kCsInterface || DescriptorByte(header, 2) != kMsHeader ||
      !DescriptorHasField(header, 5, 2) || DescriptorWord(header, 3) != 0x0100) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "no MIDIStreaming 1.0 header");
    return STATUS_NOT_SUPPORTED;
  }
  // The header's total length bounds the class-specific block. Devices
  // differ in whether it counts the endpoints too, so the jack walk ends at
  // the first descriptor that is not class-specific either way.
  ULONG total = DescriptorWord(header, 5);
  // The total comes from the device, so it is cut to the bytes really present and then to the end
  // of this interface. A total of 101 with 60 bytes left gives a block of 60.
  ULONG room = (ULONG)(set.End() - header);
  PUCHAR blockEnd = header + (total < room ? total : room);
  PUCHAR interfaceEnd = set.InterfaceBlockEnd(ms);
  if (blockEnd > interfaceEnd) blockEnd = interfaceEnd;

  PUCHAR cursor = reinterpret_cast<PUCHAR>(set.Next(header));
  // Where the endpoint search will begin. It moves past each accepted jack, so it ends up at the
  // descriptor that stopped the walk, or at the end of the set when nothing follows.
  PUCHAR scanFrom = cursor ? cursor : set.End();
  for (PUCHAR d = cursor; d && d < blockEnd && d[1] == kCsInterface; d = reinterpret_cast<PUCHAR>(set.Next(d))) {
    UCHAR subtype = DescriptorByte(d, 2);
    if ((subtype == kMidiInJack || subtype == kMidiOutJack) && DescriptorHasField(d, 3, 1)) {
      // External jacks are accepted but not counted; only embedded ones become cables. A subtype
      // other than the two jack kinds, or a jack too short to hold its type byte, refuses the
      // device.
      if (d[3] == kJackEmbedded) {
        if (subtype == kMidiInJack) {
          ++m_EmbeddedInJacks;
        } else {
          ++m_EmbeddedOutJacks;
        }
      }
    } else {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "MIDIStreaming descriptor subtype 0x%02x not supported",
                  subtype);
      return STATUS_NOT_SUPPORTED;
    }
    PUSB_COMMON_DESCRIPTOR next = set.Next(d);
    scanFrom = next ? reinterpret_cast<PUCHAR>(next) : set.End();
  }

  // Endpoints: only the MIDIStreaming interface's own (other interfaces may
  // follow it), each followed by its MS_GENERAL descriptor.
  for (PUSB_COMMON_DESCRIPTOR d = set.Find(scanFrom, interfaceEnd, USB_ENDPOINT_DESCRIPTOR_TYPE); d;
       d = set.Find(set.Next(d), interfaceEnd, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
    if (!CUSBDescriptorSet::IsEndpoint(d)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "endpoint descriptor of %u bytes", d->bLength);
      return STATUS_NOT_SUPPORTED;
    }
    PUCHAR general = reinterpret_cast<PUCHAR>(set.Next(d));
    // On super speed a companion descriptor sits between the endpoint and its class-specific
    // descriptor, so one is stepped over.
    if (general && general[1] == kSuperSpeedCompanion) general = reinterpret_cast<PUCHAR>(set.Next(general));
    if (!general || general[1] != kCsEndpoint || DescriptorByte(general, 2) != kMsGeneral) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "endpoint without MS_GENERAL descriptor");
      return STATUS_NOT_SUPPORTED;
    }
    PUSB_ENDPOINT_DESCRIPTOR ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
    // Bit 7 of the address is the direction: 0x81 is an IN endpoint, 0x01 an OUT endpoint. If a
    // direction occurs more than once, the last one found is kept.
    if (ep->bEndpointAddress & 0x80) {
      m_InEndpoint = ep;
    } else {
      m_OutEndpoint = ep;
    }
  }

  // Both directions must have an endpoint, but a jack count of zero passes.
  if (!m_InEndpoint || !m_OutEndpoint || m_EmbeddedOutJacks > kMaxCablesPerDirection ||
      m_EmbeddedInJacks > kMaxCablesPerDirection) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_USB, "MIDIStreaming: IN %p, OUT %p, %u embedded IN, %u OUT jacks",
                m_InEndpoint, m_OutEndpoint, m_EmbeddedInJacks, m_EmbeddedOutJacks);
    m_InEndpoint = m_OutEndpoint = NULL;
    m_EmbeddedInJacks = m_EmbeddedOutJacks = 0;
    return STATUS_NOT_SUPPORTED;
  }
  // Set only after every check has passed, so a non-null pointer means the endpoints and counts
  // belong to an accepted interface.
  m_MidiStreamingInterface = ms;
  // Jacks are named from the device's side: an embedded IN jack takes data from the host and is a
  // render cable, an embedded OUT jack is a capture cable.
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_MIDI_USB, "MIDIStreaming interface %u: %u render, %u capture cables",
              ms->bInterfaceNumber, m_EmbeddedInJacks, m_EmbeddedOutJacks);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Serial number
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::GetSerialNumberString(USHORT LanguageId, PVOID Buffer, ULONG BufferSize) {
  // An index of 0 means the device has no serial number string. Four bytes are the least that hold
  // the two-byte descriptor header and one UTF-16 character.
  if (!Buffer || BufferSize <= 3 || !m_DeviceDescriptor.iSerialNumber) return STATUS_UNSUCCESSFUL;
  // The languages as the device lists them now, read whole into a buffer of
  // their greatest size: its own length byte is not trusted.
  UCHAR langs[256];
  RtlZeroMemory(langs, sizeof(langs));
  ULONG langBytes = 0;
  if (!NT_SUCCESS(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, langs, 255, &langBytes))) return STATUS_UNSUCCESSFUL;
  // The smaller of the bytes received and the length the descriptor claims is used. Below 4 there
  // is not even one language ID after the two header bytes.
  if (langBytes > langs[0]) langBytes = langs[0];
  if (langBytes < 4) return STATUS_UNSUCCESSFUL;
  USHORT language = LanguageId;
  // Language 0 means the caller has no preference and gets the first one listed. Any other value
  // must be in the device's list, or the call fails before the string is requested.
  if (language == 0) {
    language = (USHORT)(langs[2] | (langs[3] << 8));
  } else {
    BOOLEAN listed = FALSE;
    // IDs start at offset 2 and take two bytes each. Testing at + 1 leaves out an odd last byte:
    // with 7 bytes, the IDs at 2 and 4 are read and byte 6 is ignored.
    for (ULONG at = 2; at + 1 < langBytes; at += 2) {
      if ((USHORT)(langs[at] | (langs[at + 1] << 8)) == LanguageId) listed = TRUE;
    }
    if (!listed) return STATUS_UNSUCCESSFUL;
  }
  ULONG size = BufferSize > 0xFFFF ? 0xFFFF : BufferSize;
  RtlZeroMemory(Buffer, size);
  ULONG transferred = 0;
  // The transferred count is not handed back. The buffer receives the whole string descriptor, so
  // the text starts after its two header bytes.
  return GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, m_DeviceDescriptor.iSerialNumber, language, Buffer, size,
                       &transferred);
}

// ---------------------------------------------------------------------------
// Bulk transfers
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::SubmitBulkTransfer(PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length, BOOLEAN In,
                                    PUSBCL_BULK_CALLBACK Callback, PVOID CallbackContext) {
  // A failure returned from here means nothing was sent and the callback will not run, so the
  // caller must mark its loop idle itself. Once the IRP is sent the result is STATUS_SUCCESS, and
  // the transfer's real outcome reaches only the callback. Buffer is not copied and must stay
  // valid until then.
  if (!Pipe || !m_BulkContextLookaside) return STATUS_INVALID_PARAMETER;
  BULK_CONTEXT *context = static_cast<BULK_CONTEXT *>(ExAllocateFromNPagedLookasideList(m_BulkContextLookaside));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(context, sizeof(*context));
  context->Callback = Callback;
  context->CallbackContext = CallbackContext;
  context->Owner = this;
  context->Pipe = Pipe;
  // The URB built below has the bulk or interrupt layout, which does not fit an isochronous pipe.
  if (Pipe->PipeType == UsbdPipeTypeIsochronous) {
    ExFreeToNPagedLookasideList(m_BulkContextLookaside, context);
    return STATUS_NOT_SUPPORTED;
  }
  PURB urb = static_cast<PURB>(
      ExAllocatePoolWithTag(PoolType(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), USBAUDIO_POOL_TAG));
  if (!urb) {
    ExFreeToNPagedLookasideList(m_BulkContextLookaside, context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = Pipe->PipeHandle;
  // A device may answer with fewer bytes than asked for; this flag lets such a short read complete
  // as a success.
  urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_SHORT_TRANSFER_OK | (In ? USBD_TRANSFER_DIRECTION_IN : 0);
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = Buffer;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Length;
  context->Urb = urb;

  PIRP irp = AllocatePoolIrp();
  if (!irp) {
    ExFreePoolWithTag(urb, USBAUDIO_POOL_TAG);
    ExFreeToNPagedLookasideList(m_BulkContextLookaside, context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, BulkCompletion, context, TRUE, TRUE, TRUE);
  // Counted before the IRP is sent, because the completion may run before IoCallDriver returns and
  // would otherwise decrement first.
  InterlockedIncrement(&m_OutstandingRequests);
  // The returned status is ignored on purpose: the completion routine is set for success, error
  // and cancel, so a failed IRP also arrives there. From here on the context, URB and IRP belong
  // to BulkCompletion.
  IoCallDriver(m_LowerDeviceObject, irp);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::BulkCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  BULK_CONTEXT *context = static_cast<BULK_CONTEXT *>(Context);
  if (!context || !context->Urb || !context->Owner) return STATUS_MORE_PROCESSING_REQUIRED;
  CUSBCL *self = context->Owner;
  PURB urb = context->Urb;
  NTSTATUS status = Irp->IoStatus.Status;
  ULONG bytes = 0;
  if (NT_SUCCESS(status)) {
    // The USB stack has replaced the requested length with the number of bytes actually moved. On
    // failure the count stays 0.
    bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MIDI_USB, "bulk transfer on 0x%02x failed: 0x%08x, USBD 0x%08x",
                context->Pipe ? context->Pipe->EndpointAddress : 0, status, (ULONG)urb->UrbHeader.Status);
  }
  // Everything needed from the URB has been read by now, so it can go before the callback.
  ExFreePoolWithTag(urb, USBAUDIO_POOL_TAG);
  context->Urb = NULL;
  // The callback may submit the next transfer from here. That raises the outstanding count before
  // this transfer lowers it, so the count does not touch zero between two transfers of a running
  // loop.
  if (context->Callback) context->Callback(status, bytes, context->CallbackContext);
  ExFreeToNPagedLookasideList(self->m_BulkContextLookaside, context);
  self->FreePoolIrp(Irp);
  // Must stay the last use of self. Once the count is zero, WaitForBulkCompletions can return and
  // the object and its list may be freed.
  InterlockedDecrement(&self->m_OutstandingRequests);
  // The IRP has already been freed, so the I/O manager must be told to stop processing it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
