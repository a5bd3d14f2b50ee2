// Transfers from the device: capture audio, and the explicit feedback that says
// how many samples per service interval the device consumes.
#include "iso.h"

#include "tvq7_trace.h"

// Only picks the pipe and leaves the transfer to the base class. A missing capture stream and a
// stream without a data pipe give different status codes.
NTSTATUS CUSBAudioCL::RecvIsoIn(PVOID Buffer, ULONG Length, ULONG StartFrame, PUSBCL_TRANSFER_CALLBACK Callback,
                                PVOID CallbackContext) {
  PSTREAMING_INTERFACE capture = GetCaptureStream();
  if (!capture) return STATUS_INVALID_PARAMETER;
  if (!capture->DataPipe) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "capture transfer without a capture data pipe");
    return STATUS_NOT_SUPPORTED;
  }
  return CUSBCL::RecvIsoIn(capture->DataPipe, Buffer, Length, StartFrame, Callback, CallbackContext);
}

// ---------------------------------------------------------------------------
// Feedback
// ---------------------------------------------------------------------------
ULONG CUSBAudioCL::GetFeedbackBufferSize() {
  PSTREAMING_INTERFACE render = GetRenderStream();
  PUSBD_PIPE_INFORMATION pipe = render ? render->FeedbackPipe : NULL;
  if (!pipe) return 0;
  ULONG packetSize = pipe->MaximumPacketSize;
  // At full speed the buffer holds four packets, whatever the interval of the pipe.
  if (!IsHighSpeed()) return 4 * packetSize;
  // Four milliseconds of feedback packets.
  ULONG interval = pipe->Interval;
  if (interval < 1) interval = 1;
  // The limits keep the shift below between 0 and 3. At high speed interval n means one packet
  // every 2^(n-1) microframes, so a millisecond holds 2^(4-n) of them: with 4-byte packets,
  // interval 1 gives 4 * 4 * 8 = 128 bytes and interval 4 gives 16.
  if (interval > 4) interval = 4;
  return 4 * packetSize * (1u << (4 - interval));
}

// Both values are 16.16 samples per service interval. The lower bound is tested by adding to
// Value, since subtracting from a nominal below one sample would wrap, and the sums are 64 bits
// wide so they cannot overflow. A nominal of 0x60000 (6 samples) accepts 0x50000 to 0x70000, both
// ends included; values below one sample fail in any case.
BOOLEAN CUSBAudioCL::IsFeedbackInWindow(ULONG Value, ULONG Nominal) {
  return Value >= FEEDBACK_WINDOW && (ULONGLONG)Value + FEEDBACK_WINDOW >= Nominal &&
         Value <= (ULONGLONG)Nominal + FEEDBACK_WINDOW;
}

// The 0 that DecodeFeedback returns when it found nothing usable lies below the window, so it
// turns into the nominal here as well.
ULONG CUSBAudioCL::AcceptFeedback(ULONG Value) {
  ULONG nominal = GetNominalFeedback(USBAUDIO_DIRECTION_RENDER);
  return IsFeedbackInWindow(Value, nominal) ? Value : nominal;
}

NTSTATUS CUSBAudioCL::RecvFeedback(PVOID Buffer, ULONG Length, PUSBCL_TRANSFER_CALLBACK Callback,
                                   PVOID CallbackContext) {
  PSTREAMING_INTERFACE render = GetRenderStream();
  PUSBD_PIPE_INFORMATION pipe = render ? render->FeedbackPipe : NULL;
  if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous || !Buffer || !Length) return STATUS_INVALID_PARAMETER;
  ULONG packetSize = pipe->MaximumPacketSize;
  if (!packetSize) return STATUS_INVALID_PARAMETER;
  // A last partial packet counts as a whole one: 10 bytes in 4-byte packets make 3. DecodeFeedback
  // repeats this calculation to find the packets again.
  ULONG packets = Length <= packetSize ? 1 : (Length + packetSize - 1) / packetSize;
  if (packets > USBCL_MAX_ISO_PACKETS) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "feedback read of %u bytes needs %u packets", Length, packets);
    return STATUS_INVALID_PARAMETER;
  }

  // Until the IRP is sent, each failure below has to free what was taken before it. Afterwards the
  // context, URB and IRP belong to the completion routine.
  PTRANSFER_CONTEXT context = AllocateTransferContext();
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  context->Pipe = pipe;
  context->Callback = Callback;
  context->CallbackContext = CallbackContext;
  // No extra buffer: the length asked for bounds what the completion reads.
  context->ExtraBufferLength = Length;
  PURB urb = AllocateIsoUrb();
  if (!urb) {
    FreeTransferContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  BuildIsoInUrb(urb, pipe, Buffer, Length, 0, packets);
  context->Urb = urb;

  PIRP irp = AllocatePoolIrp();
  if (!irp) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "no IRP for a feedback read");
    FreeIsoUrb(urb);
    FreeTransferContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // Registered for success, error and cancel alike, because the routine is what frees the three
  // and tells the caller.
  IoSetCompletionRoutine(irp, _RecvFeedbackCompletionRoutine, context, TRUE, TRUE, TRUE);
  // The read may complete before this call returns, so context, urb and irp must not be touched
  // after it. STATUS_SUCCESS only means that the read was sent; its outcome reaches the callback.
  IoCallDriver(GetLowerDeviceObject(), irp);
  return STATUS_SUCCESS;
}

// The averaged value of one completed feedback read. Only what the read asked
// for is looked at: the packets it laid out, each at most one packet size long.
ULONG CUSBAudioCL::DecodeFeedback(PURB Urb, PTRANSFER_CONTEXT Context) {
  PSTREAMING_INTERFACE render = GetRenderStream();
  if (!render) return 0;
  struct _URB_ISOCH_TRANSFER *iso = &Urb->UrbIsochronousTransfer;
  // A transfer that brought no bytes leaves the last decoded value in force.
  if (iso->TransferBufferLength == 0) return render->LastRawFeedbackValue;
  PUCHAR data = static_cast<PUCHAR>(iso->TransferBuffer);
  if (!data && iso->TransferBufferMDL) {
    data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(iso->TransferBufferMDL, NormalPagePriority));
  }
  if (!data) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "feedback buffer not mapped");
    return 0;
  }
  ULONG requested = Context->ExtraBufferLength;
  ULONG packetSize = Context->Pipe->MaximumPacketSize;
  ULONG packets = requested <= packetSize ? 1 : (requested + packetSize - 1) / packetSize;
  // The URB's own packet count is a second limit, so the loop stays within the descriptors it
  // holds.
  if (packets > iso->NumberOfPackets) packets = iso->NumberOfPackets;
  ULONG nominal = GetNominalFeedback(USBAUDIO_DIRECTION_RENDER);

  // Stands in for empty packets, starting with the newest value of earlier reads and replaced by
  // each good value of this one.
  ULONG previous = render->LastRawFeedbackValue;
  BOOLEAN decoded = FALSE;
  ULONGLONG sum = 0;
  ULONG count = 0;
  for (ULONG k = 0; k < packets; ++k) {
    const USBD_ISO_PACKET_DESCRIPTOR &packet = iso->IsoPacket[k];
    if (USBD_ERROR(packet.Status)) continue;
    ULONG offset = k * packetSize;
    ULONG length = packet.Length;
    // The subtraction cannot wrap, as every packet counted above starts before the end of the
    // request. With 10 bytes in 4-byte packets, packet 2 starts at 8 and may claim at most 2.
    if (length > packetSize || length > requested - offset) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ISO, "feedback packet %u claims %u bytes", k, length);
      continue;
    }
    const UCHAR *bytes = data + offset;
    ULONG value;
    // An empty packet repeats the previous value and weighs in the average like a received one,
    // provided that value is inside the window.
    if (length == 0) {
      value = previous;
    } else if (length == FEEDBACK_BYTES_10_14) {
      // The shift by two turns 10.14 into 16.16: bytes 00 80 01 are 0x018000, which becomes
      // 0x060000, or 6 samples.
      value = ((ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16)) << 2;
    } else if (length == FEEDBACK_BYTES_16_16) {
      value = (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
    } else {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ISO, "feedback packet %u of %u bytes skipped", k, length);
      continue;
    }
    // A value far from the nominal says nothing about the device clock; it
    // would only pull the average away from the good ones.
    if (!IsFeedbackInWindow(value, nominal)) {
      if (length) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ISO, "feedback 0x%08x outside the window of 0x%08x", value,
                    nominal);
      }
      continue;
    }
    // Only a value really received becomes the new previous one; a repeated value does not count
    // as decoded.
    if (length) {
      previous = value;
      decoded = TRUE;
    }
    sum += value;
    ++count;
  }
  // Keeps the newest value rather than the average, for the empty packets of the next read. A read
  // that decoded nothing leaves it unchanged.
  if (decoded) render->LastRawFeedbackValue = previous;
  // Packets of 0x60000, 0x60200 and an empty one, which repeats 0x60200, average to 0x60155. With
  // no usable packet the result is 0.
  return count ? (ULONG)(sum / count) : 0;
}

NTSTATUS CUSBAudioCL::_RecvFeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(Context);
  if (!context || !context->Urb || !context->Owner) return STATUS_MORE_PROCESSING_REQUIRED;
  // Only this class starts feedback reads.
  CUSBAudioCL *owner = static_cast<CUSBAudioCL *>(context->Owner);
  PURB urb = context->Urb;
  NTSTATUS status = Irp->IoStatus.Status;
  ULONG value = 0;
  ULONG startFrame = 0;
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ISO, "feedback read failed: 0x%08x, USBD status 0x%08x, packet 0x%08x",
                status, (ULONG)urb->UrbHeader.Status, (ULONG)urb->UrbIsochronousTransfer.IsoPacket[0].Status);
  } else {
    startFrame = urb->UrbIsochronousTransfer.StartFrame;
    value = owner->DecodeFeedback(urb, context);
  }
  // Runs on failure too, then with value and start frame 0, and before the frees, while the
  // context still holds the callback.
  if (context->Callback) context->Callback(status, value, startFrame, context->CallbackContext, 0);
  owner->FreeIsoUrb(urb);
  owner->FreeTransferContext(context);
  owner->FreePoolIrp(Irp);
  // The IRP has just gone back to its pool, so the I/O manager must stop processing it; any other
  // status would let it go on with a freed IRP.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
