// The USB device layer: synchronous requests at PASSIVE_LEVEL, asynchronous
// transfers completed at DISPATCH_LEVEL.

// This unit holds the definition of the USB bus interface GUID.
#define INITGUID
#include "usbcl.h"

#include "tvq7_trace.h"

// ---------------------------------------------------------------------------
// Descriptor set walk
// ---------------------------------------------------------------------------
PUSB_COMMON_DESCRIPTOR CUSBDescriptorSet::At(PVOID Position) const {
  // Every walk goes through this check, so a descriptor is handed out only if its two header bytes
  // and its full bLength fit in the set. With 5 bytes left, a descriptor claiming 9 gives NULL,
  // and so does one claiming 0 or 1.
  PUCHAR p = static_cast<PUCHAR>(Position);
  if (!m_Base || p < m_Base || p >= End()) return NULL;
  ULONG offset = (ULONG)(p - m_Base);
  // The header must be known to fit before p[0] is read as the length. The subtraction cannot
  // wrap, because p lies below End().
  if (m_Length - offset < sizeof(USB_COMMON_DESCRIPTOR)) return NULL;
  UCHAR length = p[0];
  if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > m_Length - offset) return NULL;
  return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
}

PUSB_COMMON_DESCRIPTOR CUSBDescriptorSet::Next(PVOID Descriptor) const {
  PUSB_COMMON_DESCRIPTOR d = At(Descriptor);
  // At() refuses a bLength below 2, so each step moves forward and a walk over the set must end.
  // The step past the last descriptor lands on End() and gives NULL.
  return d ? At(reinterpret_cast<PUCHAR>(d) + d->bLength) : NULL;
}

PUSB_COMMON_DESCRIPTOR CUSBDescriptorSet::Find(PVOID Start, PVOID Limit, UCHAR DescriptorType) const {
  // The limit is compared with where a descriptor starts, not where it ends. A null limit means
  // the end of the set, and type 0 matches whatever descriptor comes first.
  PUCHAR limit = Limit ? static_cast<PUCHAR>(Limit) : End();
  for (PUSB_COMMON_DESCRIPTOR d = At(Start); d && reinterpret_cast<PUCHAR>(d) < limit; d = Next(d)) {
    if (DescriptorType == 0 || d->bDescriptorType == DescriptorType) return d;
  }
  return NULL;
}

PUCHAR CUSBDescriptorSet::FindClassSpecific(PVOID Start, PVOID Limit, UCHAR DescriptorType, UCHAR Subtype) const {
  PUCHAR limit = Limit ? static_cast<PUCHAR>(Limit) : End();
  // When Next() runs off the set it returns NULL, which At() rejects as lying below the base, so
  // the following Find() ends the loop.
  for (PUSB_COMMON_DESCRIPTOR d = Find(Start, limit, DescriptorType); d; d = Find(Next(d), limit, DescriptorType)) {
    PUCHAR bytes = reinterpret_cast<PUCHAR>(d);
    // The subtype is the third byte, so a two-byte descriptor of the right type is passed over
    // instead of being read past its end.
    if (d->bLength >= 3 && bytes[2] == Subtype) return bytes;
  }
  return NULL;
}

PUSB_INTERFACE_DESCRIPTOR CUSBDescriptorSet::FindInterface(PVOID Start, LONG InterfaceNumber, LONG AlternateSetting,
                                                           LONG InterfaceClass, LONG InterfaceSubClass) const {
  // Returns the first match in descriptor order; -1 in a parameter means that field is not
  // compared. Callers that want the default setting must pass alternate 0, since -1 accepts
  // whichever setting comes first.
  for (PUSB_COMMON_DESCRIPTOR d = At(Start); d; d = Next(d)) {
    if (!IsInterface(d)) continue;
    PUSB_INTERFACE_DESCRIPTOR i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    if ((InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
        (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
        (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
        (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass)) {
      return i;
    }
  }
  return NULL;
}

PUCHAR CUSBDescriptorSet::InterfaceBlockEnd(PUSB_INTERFACE_DESCRIPTOR Interface) const {
  // Each alternate setting has an interface descriptor of its own, so the block ends at the next
  // alternate as well as at the next interface. The result suits the Limit parameter of Find() and
  // FindClassSpecific(), which exclude the descriptor that starts there.
  for (PUSB_COMMON_DESCRIPTOR d = Next(Interface); d; d = Next(d)) {
    if (IsInterface(d)) return reinterpret_cast<PUCHAR>(d);
  }
  return End();
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
namespace {

// Holds the answer of CUSBCL::PoolType() once g_PoolTypeChosen is set; the starting value is not
// used before that.
POOL_TYPE g_PoolType = NonPagedPool;
bool g_PoolTypeChosen = false;

// Both lists live in one nonpaged allocation made by CreateLookasideLists(). The object keeps a
// pointer to each list, and a third to the raw block for freeing.
struct USBCL_LOOKASIDE_LISTS {
  NPAGED_LOOKASIDE_LIST Context;
  NPAGED_LOOKASIDE_LIST IsoUrb;
};
const ULONG kLookasideAlignment = alignof(USBCL_LOOKASIDE_LISTS);

// Bytes of a USB_HUB_NAME that hold only the length and one character.
const ULONG kHubNameProbeSize = 6;
// A controller name longer than this is not believed.
const ULONG kMaxControllerNameBytes = 1024;

// Indexed by the recipient and then by request type minus one, as taken from bmRequestType in
// ControlRequest(). For example 0x21 has type 1 and recipient 1, which selects row 1, column 0:
// URB_FUNCTION_CLASS_INTERFACE. The order of rows and columns must not change.
const USHORT kUrbFunctions[4][2] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
};

// Used by QueryBusInterface(). Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager
// from finishing the IRP, so the sender can still read its status and must free it itself.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

POOL_TYPE CUSBCL::PoolType() {
  if (!g_PoolTypeChosen) {
    // NonPagedPoolNx exists from Windows 8 on (0x06020000); older systems fail allocations with
    // that type, so they get plain NonPagedPool. The version is asked for once and the result is
    // shared by all objects.
    g_PoolType = RtlIsNtDdiVersionAvailable(0x06020000) ? NonPagedPoolNx : NonPagedPool;
    g_PoolTypeChosen = true;
  }
  return g_PoolType;
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------
CUSBCL::CUSBCL()
    : m_HighSpeed(FALSE),
      m_ConfigurationDescriptor(NULL),
      m_ConfigurationLength(0),
      m_LowerDeviceObject(NULL),
      m_ConfigurationHandle(NULL),
      m_InterfaceInfo(NULL),
      m_InterfaceCount(0),
      m_LanguageIds(NULL),
      m_LookasideBlock(NULL),
      m_ContextLookaside(NULL),
      m_IsoUrbLookaside(NULL),
      m_IrpPoolLock(0),
      m_IrpStackSize(1) {
  // The zeroed structures and null pointers let the destructor run after an Initialize() that
  // stopped early: it tests pointers, including InterfaceDereference, before releasing what they
  // stand for.
  RtlZeroMemory(&m_DeviceDescriptor, sizeof(m_DeviceDescriptor));
  RtlZeroMemory(&m_ControllerInfo, sizeof(m_ControllerInfo));
  RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
  KeInitializeMutex(&m_InterfaceMutex, 0);
  InitializeListHead(&m_IdleIrps);
  KeInitializeSpinLock(&m_IrpPoolLock);
}

// Releases what Initialize() and the configuration calls acquired. No transfer may still be in
// flight, because CompleteTransfer() uses the IRP list, the lookaside lists and the bus interface.
CUSBCL::~CUSBCL() {
#ifdef USBCL_MIDI
  // Comes before the teardown below because a completing transfer still returns its IRP and
  // context to the lists that are about to go.
  WaitForBulkCompletions();
#endif
  // The list is emptied without m_IrpPoolLock, which relies on nobody else using the object by
  // now.
  while (!IsListEmpty(&m_IdleIrps)) {
    PLIST_ENTRY entry = RemoveHeadList(&m_IdleIrps);
    IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
  }
  // FreeInterfaceInformation() takes no lock of its own and expects its caller to hold this mutex.
  KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
  FreeInterfaceInformation();
  KeReleaseMutex(&m_InterfaceMutex, FALSE);
  if (m_ConfigurationDescriptor) ExFreePoolWithTag(m_ConfigurationDescriptor, USBAUDIO_POOL_TAG);
  if (m_LanguageIds) ExFreePoolWithTag(m_LanguageIds, USBAUDIO_POOL_TAG);
  // The lists are stored inside the block, so they must be deleted, which also frees their cached
  // entries, before the block itself is freed.
  if (m_LookasideBlock) {
    ExDeleteNPagedLookasideList(m_ContextLookaside);
    ExDeleteNPagedLookasideList(m_IsoUrbLookaside);
    ExFreePoolWithTag(m_LookasideBlock, USBAUDIO_POOL_TAG);
  }
  // Gives back the reference that came with the interface obtained in GetBusInterface().
  if (m_BusInterface.InterfaceDereference) m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
#ifdef USBCL_MIDI
  FreeMidiResources();
#endif
}

NTSTATUS CUSBCL::CreateLookasideLists() {
  // Makes a repeated Initialize() keep the existing lists; initializing them again would lose
  // their cached entries.
  if (m_LookasideBlock) return STATUS_SUCCESS;
  // The spare kLookasideAlignment bytes leave room to round the start up. If the alignment were
  // 16, a block at 0x1008 would place the lists at 0x1010 and use 8 spare bytes. The unrounded
  // pointer is the one kept, since the pool must be given back the address it returned.
  m_LookasideBlock =
      ExAllocatePoolWithTag(PoolType(), sizeof(USBCL_LOOKASIDE_LISTS) + kLookasideAlignment, USBAUDIO_POOL_TAG);
  if (!m_LookasideBlock) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "no memory for the lookaside lists");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  USBCL_LOOKASIDE_LISTS *lists =
      reinterpret_cast<USBCL_LOOKASIDE_LISTS *>(ALIGN_UP_BY(m_LookasideBlock, kLookasideAlignment));
  m_ContextLookaside = &lists->Context;
  m_IsoUrbLookaside = &lists->IsoUrb;
  ExInitializeNPagedLookasideList(m_ContextLookaside, NULL, NULL, PoolType(), sizeof(TRANSFER_CONTEXT),
                                  USBAUDIO_POOL_TAG, 0);
  // Entries have one fixed size, whatever the transfer needs. RecvIsoIn() therefore has to cap the
  // packet count before BuildIsoInUrb() writes into one.
  ExInitializeNPagedLookasideList(m_IsoUrbLookaside, NULL, NULL, PoolType(), USBCL_ISO_URB_ENTRY_SIZE,
                                  USBAUDIO_POOL_TAG, 0);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount) {
  // On failure at a later step nothing is undone here; what was acquired stays in the members
  // until the destructor releases it.
  if (!LowerDeviceObject) return STATUS_INVALID_PARAMETER;
  m_LowerDeviceObject = LowerDeviceObject;
  // Must be set before FillIrpPool(), which allocates IRPs with this many stack locations. The
  // lower device's own size is enough because this object uses the next location and needs none
  // for itself.
  m_IrpStackSize = LowerDeviceObject->StackSize;

  NTSTATUS status = CreateLookasideLists();
  if (!NT_SUCCESS(status)) return status;

  // Has no status to check: if the controller cannot be asked, m_ControllerInfo stays zero and the
  // start goes on.
  ReadControllerInfo();
  FillIrpPool(IrpCount ? IrpCount : USBCL_DEFAULT_IRP_COUNT);

  status = GetBusInterface();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "no USBDI bus interface: 0x%08x", status);
    return status;
  }
  status = QueryHighSpeed();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "high-speed query failed: 0x%08x", status);
    return status;
  }
  // Descriptor reads need m_LowerDeviceObject but not the bus interface. Their status becomes the
  // result of the whole start.
  return ReadDescriptors();
}

// Device descriptor, the whole configuration descriptor and the language IDs.
NTSTATUS CUSBCL::ReadDescriptors() {
  // Device descriptor.
  ULONG transferred = 0;
  NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &m_DeviceDescriptor, sizeof(m_DeviceDescriptor),
                         &transferred);
  if (!NT_SUCCESS(status)) return status;
  // An exact match is required. GetDescriptor() reports an overlong answer as one byte more than
  // asked, so it fails this test just as a short one does.
  if (transferred != sizeof(USB_DEVICE_DESCRIPTOR)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "device descriptor of %u bytes", transferred);
    return STATUS_NOT_SUPPORTED;
  }

  // Configuration descriptor: its head, then the whole set.
  USB_CONFIGURATION_DESCRIPTOR head;
  RtlZeroMemory(&head, sizeof(head));
  // The size of the whole set is not known in advance; its first bytes carry wTotalLength, which
  // sizes the second read.
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof(head), &transferred);
  if (!NT_SUCCESS(status)) return status;
  if (transferred != sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "configuration head of %u bytes", transferred);
    return STATUS_NOT_SUPPORTED;
  }
  ULONG total = head.wTotalLength;
  // A total smaller than the head would make the buffer too small for the structure that config is
  // read through, so it is refused before allocating.
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "configuration total length %u too short", total);
    return STATUS_NOT_SUPPORTED;
  }
  // The old copy goes before the new one is read. If a later step fails, the object has no
  // configuration, and ConfigurationRequest(), CreateInterfaceList() and SelectAlternate() refuse
  // to work.
  if (m_ConfigurationDescriptor) {
    ExFreePoolWithTag(m_ConfigurationDescriptor, USBAUDIO_POOL_TAG);
    m_ConfigurationDescriptor = NULL;
    m_ConfigurationLength = 0;
  }
  PUSB_CONFIGURATION_DESCRIPTOR config =
      static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(PoolType(), total, USBAUDIO_POOL_TAG));
  if (!config) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "no memory for %u configuration bytes", total);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(config, total);
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, total, &transferred);
  // A short set is refused even though the buffer was zeroed, since the descriptor walk would
  // otherwise run into bytes the device did not send.
  if (NT_SUCCESS(status) && transferred != total) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "configuration of %u bytes, expected %u", transferred, total);
    status = STATUS_NOT_SUPPORTED;
  }
  // Everything later trusts the copy's own total length: it must be the one
  // that sized the copy.
  if (NT_SUCCESS(status) && config->wTotalLength != total) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "configuration total length changed from %u to %u", total,
                config->wTotalLength);
    status = STATUS_NOT_SUPPORTED;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(config, USBAUDIO_POOL_TAG);
    return status;
  }
  // Stored only after the checks above, so the pointer and m_ConfigurationLength describe the same
  // complete set.
  m_ConfigurationDescriptor = config;
  m_ConfigurationLength = total;

  // Language IDs (string descriptor 0).
  UCHAR langHead[4] = {0, 0, 0, 0};
  // Four bytes cover the length, the type and the first language ID. The length byte then sizes
  // the full read, in the same two steps as for the configuration.
  status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, langHead, sizeof(langHead), &transferred);
  if (!NT_SUCCESS(status)) {
    // A device without strings refuses the request; nothing needs the list.
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "no language IDs: 0x%08x", status);
    return STATUS_SUCCESS;
  }
  if (transferred != sizeof(langHead)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "string descriptor 0 head of %u bytes", transferred);
    return STATUS_NOT_SUPPORTED;
  }
  ULONG langLength = langHead[0];
  if (langLength < sizeof(USB_COMMON_DESCRIPTOR)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "string descriptor 0 of length %u", langLength);
    return STATUS_NOT_SUPPORTED;
  }
  if (m_LanguageIds) {
    ExFreePoolWithTag(m_LanguageIds, USBAUDIO_POOL_TAG);
    m_LanguageIds = NULL;
  }
  // From here on a failure does fail the start, unlike a refusal of the first request: the device
  // has shown that it has the descriptor.
  PUCHAR lang = static_cast<PUCHAR>(ExAllocatePoolWithTag(PoolType(), langLength, USBAUDIO_POOL_TAG));
  if (!lang) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(lang, langLength);
  status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, lang, langLength, &transferred);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(lang, USBAUDIO_POOL_TAG);
    return status;
  }
  m_LanguageIds = reinterpret_cast<PUSB_STRING_DESCRIPTOR>(lang);
  // The IDs follow the two header bytes, low byte first. A descriptor of 6 bytes holds two, at
  // offsets 2 and 4.
  for (ULONG offset = 2; offset + 1 < transferred; offset += 2) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_USBCL, "language id 0x%04x", lang[offset] | (lang[offset + 1] << 8));
  }
  return STATUS_SUCCESS;
}

// On success Transferred is the byte count reported by the bus driver, or Length + 1 when that
// count exceeds Length. On failure it is 0. Callers must compare it themselves, because a short
// read is still a success here.
NTSTATUS CUSBCL::GetDescriptor(UCHAR DescriptorType, UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length,
                               PULONG Transferred) {
  *Transferred = 0;
  // The URB can live on the stack because SubmitUrbSync() does not return until the request has
  // completed.
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb.UrbControlDescriptorRequest.TransferBuffer = Buffer;
  urb.UrbControlDescriptorRequest.TransferBufferLength = Length;
  urb.UrbControlDescriptorRequest.DescriptorType = DescriptorType;
  urb.UrbControlDescriptorRequest.Index = Index;
  urb.UrbControlDescriptorRequest.LanguageId = LanguageId;
  NTSTATUS status = SubmitUrbSync(&urb);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "descriptor type %u read failed: 0x%08x", DescriptorType, status);
    return status;
  }
  // The bus driver overwrites this field, which held the requested size, with the size actually
  // transferred.
  ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
  *Transferred = got <= Length ? got : Length + 1;  // more than asked is never right
  return status;
}

// Works in three stages: ask the lower device for the length of the controller's name, read the
// name, then open that device and query it. Each failure leaves m_ControllerInfo zero and is only
// traced, so callers must accept zeros.
VOID CUSBCL::ReadControllerInfo() {
  RtlZeroMemory(&m_ControllerInfo, sizeof(m_ControllerInfo));

  UCHAR probe[8];
  RtlZeroMemory(probe, sizeof(probe));
  // This request passes the buffer in Argument1 and its size in Argument2. Six bytes hold the
  // 4-byte ActualLength and one character, enough to learn the length.
  NTSTATUS status = SendInternalRequest(m_LowerDeviceObject, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, probe,
                                        reinterpret_cast<PVOID>((ULONG_PTR)kHubNameProbeSize));
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "controller name length unknown: 0x%08x", status);
    return;
  }
  ULONG actual = reinterpret_cast<PUSB_HUB_NAME>(probe)->ActualLength;
  if (actual < sizeof(WCHAR) || actual > kMaxControllerNameBytes) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "controller name length %u not believed", actual);
    return;
  }
  // The extra 4 bytes are for the ActualLength field in front of the characters. A reported length
  // of 40 gives a buffer of 44 bytes, with room for 20 characters.
  ULONG size = actual + 4;
  PUCHAR nameBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PoolType(), size, USBAUDIO_POOL_TAG));
  if (!nameBuffer) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "no memory for the controller name");
    return;
  }
  RtlZeroMemory(nameBuffer, size);
  status = SendInternalRequest(m_LowerDeviceObject, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, nameBuffer,
                               reinterpret_cast<PVOID>((ULONG_PTR)size));
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "controller name read failed: 0x%08x", status);
    ExFreePoolWithTag(nameBuffer, USBAUDIO_POOL_TAG);
    return;
  }
  // The characters are counted up to the first null or the end of the buffer, so the name needs no
  // terminator. The resulting UNICODE_STRING points into nameBuffer, which must outlive its use.
  PWCHAR chars = reinterpret_cast<PUSB_HUB_NAME>(nameBuffer)->HubName;
  USHORT count = 0;
  while ((ULONG)(count + 1) * sizeof(WCHAR) <= size - 4 && chars[count] != 0) ++count;
  UNICODE_STRING name;
  name.Buffer = chars;
  name.Length = (USHORT)(count * sizeof(WCHAR));
  name.MaximumLength = name.Length;

  PFILE_OBJECT file = NULL;
  PDEVICE_OBJECT controller = NULL;
  // The reference returned is on the file object, and it is what keeps the controller device in
  // place. It must be held until the request below is finished.
  status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &controller);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "controller not opened: 0x%08x", status);
    ExFreePoolWithTag(nameBuffer, USBAUDIO_POOL_TAG);
    return;
  }

  USBUSER_CONTROLLER_INFO_0 request;
  RtlZeroMemory(&request, sizeof(request));
  request.Header.UsbUserRequest = USBUSER_GET_CONTROLLER_INFO_0;
  request.Header.RequestBufferLength = sizeof(request);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  RtlZeroMemory(&iosb, sizeof(iosb));
  // The same structure serves as input and output. FALSE makes this an ordinary device control
  // request, unlike the internal ones built by SendInternalRequest(). The I/O manager frees the
  // IRP when it completes, so there is no IoFreeIrp().
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, &request, sizeof(request), &request,
                                           sizeof(request), FALSE, &event, &iosb);
  if (irp) {
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    status = IoCallDriver(controller, irp);
    // The event, the status block and the request are on this stack, so a pending request has to
    // be waited for before returning. Until then the result is not in iosb.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
      status = iosb.Status;
    }
    if (NT_SUCCESS(status)) {
      RtlCopyMemory(&m_ControllerInfo, &request.Info0, sizeof(m_ControllerInfo));
    } else {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "controller information failed: 0x%08x", status);
    }
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "no IRP for the controller information");
  }
  ObDereferenceObject(file);
  ExFreePoolWithTag(nameBuffer, USBAUDIO_POOL_TAG);
}

VOID CUSBCL::FillIrpPool(ULONG IrpCount) {
  for (ULONG i = 0; i < IrpCount; ++i) {
    // A partly filled pool is acceptable because AllocatePoolIrp() allocates a new IRP whenever
    // the list is empty.
    PIRP irp = IoAllocateIrp(m_IrpStackSize, FALSE);
    if (!irp) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "IRP pool filled with %u of %u", i, IrpCount);
      return;
    }
    FreePoolIrp(irp);
  }
}

// On success the caller owns a reference and must release it through InterfaceDereference, as
// QueryHighSpeed() and the destructor do.
NTSTATUS CUSBCL::QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 Interface) {
  PIRP irp = IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // PnP IRPs have to be sent with this status: a driver that does not know the request leaves it
  // alone, so an unanswered query comes back as a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  // Clears the function pointers first, so callers can test them for null after the query.
  RtlZeroMemory(Interface, sizeof(*Interface));

  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Interface);
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;

  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
  // The real result is in the IRP, whether the call pended or not. It can still be read because
  // the completion routine kept the IRP from being finished.
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS CUSBCL::GetBusInterface() {
  // The query overwrites the structure, so a reference from an earlier start must be given back
  // first or it would be lost.
  if (m_BusInterface.InterfaceDereference) m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
  NTSTATUS status = QueryBusInterface(&m_BusInterface);
  // Leaves InterfaceDereference null after a failure, so the destructor does not release a
  // reference that is not held.
  if (!NT_SUCCESS(status)) RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
  return status;
}

NTSTATUS CUSBCL::QueryHighSpeed() {
  USB_BUS_INTERFACE_USBDI_V1 local;
  // Uses a short-lived interface of its own and releases it before returning, so the reference in
  // m_BusInterface is untouched.
  NTSTATUS status = QueryBusInterface(&local);
  if (!NT_SUCCESS(status)) return status;
  // The function pointer may be missing even when the query succeeds. The speed is then unknown
  // and the start fails, since the packet and interval arithmetic depends on m_HighSpeed.
  if (local.IsDeviceHighSpeed) {
    m_HighSpeed = local.IsDeviceHighSpeed(local.BusContext) ? TRUE : FALSE;
  } else {
    status = STATUS_NOT_SUPPORTED;
  }
  if (local.InterfaceDereference) local.InterfaceDereference(local.BusContext);
  return status;
}

// ---------------------------------------------------------------------------
// Configuration and interfaces
// ---------------------------------------------------------------------------
VOID CUSBCL::FreeInterfaceInformation() {
  // The caller must hold m_InterfaceMutex. Entries may be null when a configuration had fewer
  // interfaces than slots or its copying stopped halfway. Clearing the pointer and count makes a
  // second call do nothing.
  if (!m_InterfaceInfo) return;
  for (ULONG i = 0; i < m_InterfaceCount; ++i) {
    if (m_InterfaceInfo[i]) ExFreePoolWithTag(m_InterfaceInfo[i], USBAUDIO_POOL_TAG);
  }
  ExFreePoolWithTag(m_InterfaceInfo, USBAUDIO_POOL_TAG);
  m_InterfaceInfo = NULL;
  m_InterfaceCount = 0;
}

PUSBD_INTERFACE_INFORMATION CUSBCL::CopyInterfaceInformation(const USBD_INTERFACE_INFORMATION *Source,
                                                             ULONG AvailableLength) {
  ULONG length = Source->Length;
  // The order of the tests matters: once the length is known to cover the fixed part, the
  // subtraction cannot wrap. Dividing the remaining bytes, rather than multiplying the pipe count,
  // keeps a huge count from overflowing and passing.
  if (length < USBCL_INTERFACE_INFORMATION_SIZE(0) || length > AvailableLength ||
      Source->NumberOfPipes > (length - USBCL_INTERFACE_INFORMATION_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "interface information of %u bytes with %u pipes", length,
                Source->NumberOfPipes);
    return NULL;
  }
  PUSBD_INTERFACE_INFORMATION copy =
      static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(PoolType(), length, USBAUDIO_POOL_TAG));
  // The copy belongs to the caller. NULL stands for both refused lengths and lack of memory.
  if (copy) RtlCopyMemory(copy, Source, length);
  return copy;
}

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY InterfaceList, ULONG Count) {
  if (!m_ConfigurationDescriptor) return STATUS_UNSUCCESSFUL;
  if (!InterfaceList) return STATUS_INVALID_PARAMETER;
  // Allocates the URB and points each list entry's Interface at its part inside it. The bus driver
  // fills those parts with pipe handles during the request.
  PURB urb = USBD_CreateConfigurationRequestEx(m_ConfigurationDescriptor, InterfaceList);
  if (!urb) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "no select-configuration request");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = SubmitUrbSync(urb);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "select configuration failed: 0x%08x", status);
    ExFreePool(urb);
    return status;
  }
  // SelectAlternate() needs this handle for its own requests, so a configuration has to be
  // selected first.
  m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;

  // Held from dropping the old information until the new set is complete, so FindPipe() and
  // SelectAlternate() do not see a half-built array.
  KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
  FreeInterfaceInformation();
  if (Count) {
    m_InterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION *>(
        ExAllocatePoolWithTag(PoolType(), Count * sizeof(PUSBD_INTERFACE_INFORMATION), USBAUDIO_POOL_TAG));
    if (!m_InterfaceInfo) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      // Zeroed before m_InterfaceCount is set, so that FreeInterfaceInformation() finds either
      // null or an owned copy in each slot, even after an early break.
      RtlZeroMemory(m_InterfaceInfo, Count * sizeof(PUSBD_INTERFACE_INFORMATION));
      m_InterfaceCount = Count;
      // The list may close (an empty entry) before Count entries.
      for (ULONG j = 0; j < Count && InterfaceList[j].InterfaceDescriptor; ++j) {
        if (!InterfaceList[j].Interface) {
          status = STATUS_UNSUCCESSFUL;
          break;
        }
        // The list gives no separate size for an entry, so MAXULONG leaves only the entry's own
        // Length and pipe count to be checked against each other.
        m_InterfaceInfo[j] = CopyInterfaceInformation(InterfaceList[j].Interface, MAXULONG);
        if (!m_InterfaceInfo[j]) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
      }
    }
    // The information is kept completely or not at all. The device stays configured and
    // m_ConfigurationHandle stays set in that case.
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "interface information not kept: 0x%08x", status);
      FreeInterfaceInformation();
    }
  }
  KeReleaseMutex(&m_InterfaceMutex, FALSE);
  // Must come after the copying, because the Interface pointers in the list refer to memory inside
  // this URB. It was allocated by the USBD library, hence the free without this driver's tag.
  ExFreePool(urb);
  return status;
}

// The caller owns the returned list. Its descriptor pointers refer to m_ConfigurationDescriptor,
// so it must not be used after ReadDescriptors() has replaced that copy.
PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(PULONG Count) {
  if (Count) *Count = 0;
  if (!m_ConfigurationDescriptor) return NULL;
  ULONG interfaces = m_ConfigurationDescriptor->bNumInterfaces;
  // One entry more than there are interfaces stays zero and marks the end of the list for the USBD
  // library.
  ULONG bytes = (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  PUSBD_INTERFACE_LIST_ENTRY list =
      static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(PoolType(), bytes, USBAUDIO_POOL_TAG));
  if (!list) return NULL;
  RtlZeroMemory(list, bytes);
  CUSBDescriptorSet set = Descriptors();
  ULONG used = 0;
  for (ULONG number = 0; number < interfaces; ++number) {
    // Starts each interface at alternate 0 and packs the entries, skipping numbers without a
    // descriptor. With three interfaces of which number 1 is missing, 0 and 2 fill the first two
    // entries while Count is still 3; ConfigurationRequest() stops at the empty third.
    PUSB_INTERFACE_DESCRIPTOR d = set.FindInterface(set.Base(), (LONG)number, 0, -1, -1);
    if (d) list[used++].InterfaceDescriptor = d;
  }
  if (Count) *Count = interfaces;
  return list;
}

NTSTATUS CUSBCL::SelectAlternate(UCHAR InterfaceNumber, UCHAR AlternateSetting) {
  if (!m_ConfigurationDescriptor) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  // Held across the whole request, so that the slot found below is still the right one when its
  // contents are replaced.
  KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
  ULONG entry = MAXULONG;
  for (ULONG j = 0; j < m_InterfaceCount; ++j) {
    if (m_InterfaceInfo[j] && m_InterfaceInfo[j]->InterfaceNumber == InterfaceNumber) {
      entry = j;
      break;
    }
  }
  CUSBDescriptorSet set = Descriptors();
  // An interface that the current configuration did not yield is refused without searching;
  // MAXULONG marks that case. Otherwise the descriptor confirms the alternate exists and gives its
  // endpoint count.
  PUSB_INTERFACE_DESCRIPTOR d =
      entry == MAXULONG ? NULL : set.FindInterface(set.Base(), InterfaceNumber, AlternateSetting, -1, -1);
  if (!d) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "interface %u alternate %u not selectable", InterfaceNumber,
                AlternateSetting);
    status = STATUS_INVALID_PARAMETER;
  }
  PURB urb = NULL;
  // The URB ends in a variable number of pipe entries, so its size follows the endpoint count.
  // Without a descriptor the size is computed for 0 endpoints but nothing is allocated.
  ULONG endpoints = d ? d->bNumEndpoints : 0;
  ULONG size = USBCL_SELECT_INTERFACE_URB_SIZE(endpoints);
  if (NT_SUCCESS(status)) {
    urb = static_cast<PURB>(ExAllocatePoolWithTag(PoolType(), size, USBAUDIO_POOL_TAG));
    if (!urb) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = m_ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    info->Length = (USHORT)USBCL_INTERFACE_INFORMATION_SIZE(endpoints);
    info->InterfaceNumber = InterfaceNumber;
    info->AlternateSetting = AlternateSetting;
    status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
      // The bus driver has filled in the pipes of the new setting. They are copied because the URB
      // that holds them is freed below.
      PUSBD_INTERFACE_INFORMATION copy = CopyInterfaceInformation(info, USBCL_INTERFACE_INFORMATION_SIZE(endpoints));
      if (copy) {
        // The old information is freed once its replacement exists, so a failed request leaves the
        // slot as it was. Pipe pointers taken earlier from this slot are no longer valid
        // afterwards.
        ExFreePoolWithTag(m_InterfaceInfo[entry], USBAUDIO_POOL_TAG);
        m_InterfaceInfo[entry] = copy;
      } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    } else {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "select interface %u alternate %u failed: 0x%08x",
                  InterfaceNumber, AlternateSetting, status);
    }
    ExFreePoolWithTag(urb, USBAUDIO_POOL_TAG);
  }
  KeReleaseMutex(&m_InterfaceMutex, FALSE);
  return status;
}

// Returns a pointer into the stored information, not a copy. It holds until that interface gets
// another alternate setting or the configuration is selected again. If several pipes share the
// address, the last one found is returned.
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR EndpointAddress) {
  PUSBD_PIPE_INFORMATION found = NULL;
  KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
  for (ULONG j = 0; j < m_InterfaceCount; ++j) {
    PUSBD_INTERFACE_INFORMATION info = m_InterfaceInfo[j];
    if (!info) continue;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      if (info->Pipes[p].EndpointAddress == EndpointAddress) found = &info->Pipes[p];
    }
  }
  KeReleaseMutex(&m_InterfaceMutex, FALSE);
  return found;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::SendInternalRequest(PDEVICE_OBJECT Target, ULONG IoControlCode, PVOID Argument1, PVOID Argument2) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  RtlZeroMemory(&iosb, sizeof(iosb));
  // TRUE builds an internal device control request. No buffers go through the I/O manager; the
  // arguments are placed directly in the next stack location. This call and the wait below need
  // PASSIVE_LEVEL.
  PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, Target, NULL, 0, NULL, 0, TRUE, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = Argument1;
  next->Parameters.Others.Argument2 = Argument2;
  NTSTATUS status = IoCallDriver(Target, irp);
  // The event and status block are on this stack, so a pending request must be finished before
  // returning. That wait is also what lets callers keep their URBs on the stack.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = iosb.Status;
  }
  return status;
}

NTSTATUS CUSBCL::SubmitUrbSync(PURB Urb) {
  // The URB goes in Argument1, where the bus driver looks for it. Failures are traced here with
  // the USBD status, which says more than the NTSTATUS.
  NTSTATUS status = SendInternalRequest(m_LowerDeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, NULL);
  if (status == STATUS_INSUFFICIENT_RESOURCES) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "no IRP for URB function 0x%x", Urb->UrbHeader.Function);
  } else if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "URB function 0x%x failed: 0x%08x, USBD status 0x%08x",
                Urb->UrbHeader.Function, status, (ULONG)Urb->UrbHeader.Status);
  }
  return status;
}

NTSTATUS CUSBCL::ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                                PVOID Buffer) {
  // Bits 5 and 6 hold the type, the low five bits the recipient and bit 7 the direction. For
  // example 0xA1 is type 1 (class), recipient 1 (interface), device to host.
  ULONG type = (bmRequestType >> 5) & 3;
  ULONG recipient = bmRequestType & 0x1F;
  // Only class and vendor requests to recipients 0 to 3 have an entry in kUrbFunctions, so this
  // test also keeps the table index in range. A null buffer is accepted when no data is to be
  // moved.
  if ((type != 1 && type != 2) || recipient > 3 || (wLength && !Buffer)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "control request type 0x%02x refused", bmRequestType);
    return STATUS_INVALID_PARAMETER;
  }
  BOOLEAN in = (bmRequestType & 0x80) != 0;
  // Bytes the device does not send stay zero rather than stale.
  if (in && wLength) RtlZeroMemory(Buffer, wLength);
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  urb.UrbHeader.Function = kUrbFunctions[recipient][type - 1];
  urb.UrbControlVendorClassRequest.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
  urb.UrbControlVendorClassRequest.TransferBufferLength = wLength;
  urb.UrbControlVendorClassRequest.TransferBuffer = wLength ? Buffer : NULL;
  urb.UrbControlVendorClassRequest.Request = bRequest;
  urb.UrbControlVendorClassRequest.Value = wValue;
  urb.UrbControlVendorClassRequest.Index = wIndex;
  return SubmitUrbSync(&urb);
}

NTSTATUS CUSBCL::PipeRequest(USHORT Function, PUSBD_PIPE_INFORMATION Pipe) {
  if (!Pipe || !Pipe->PipeHandle) return STATUS_INVALID_PARAMETER;
  // The request is waited for, which is not possible at raised IRQL, so callers in a completion
  // path are turned away.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbHeader.Function = Function;
  urb.UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
  return SubmitUrbSync(&urb);
}

NTSTATUS CUSBCL::AbortPipe(PUSBD_PIPE_INFORMATION Pipe) { return PipeRequest(URB_FUNCTION_ABORT_PIPE, Pipe); }

NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION Pipe) {
  // This function code both resets the host's state for the pipe and clears the stall condition at
  // the endpoint.
  return PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe);
}

// ---------------------------------------------------------------------------
// Pipe timing
// ---------------------------------------------------------------------------
NTSTATUS CUSBCL::NormalizePipeInterval(PUSBD_PIPE_INFORMATION Pipe) {
  // Pipes of other types, and a null pipe, need no correction and count as success.
  if (!Pipe || Pipe->PipeType != UsbdPipeTypeIsochronous) return STATUS_SUCCESS;
  UCHAR interval = Pipe->Interval;
  // At high speed the interval is an exponent: 1 to 4 mean a packet every 1, 2, 4 or 8
  // microframes, so at least one per millisecond. At full speed a packet goes in each frame, hence
  // 1.
  if (m_HighSpeed) {
    if (interval == 0) interval = 1;
    if (interval > 4) interval = 4;
  } else {
    interval = 1;
  }
  if (interval == Pipe->Interval) return STATUS_SUCCESS;
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_USBCL, "pipe 0x%02x interval %u taken as %u", Pipe->EndpointAddress,
              Pipe->Interval, interval);
  // The corrected value is stored in the pipe, and the failure status tells the caller that it was
  // changed. A high-speed interval of 6 becomes 4 with STATUS_UNSUCCESSFUL; a second call then
  // returns STATUS_SUCCESS.
  Pipe->Interval = interval;
  return STATUS_UNSUCCESSFUL;
}

// Gives the distance between packets in bus units: microframes at high speed, frames otherwise.
// The result is 0 for a null or non-isochronous pipe.
ULONG CUSBCL::GetPipeIntervalFrames(PUSBD_PIPE_INFORMATION Pipe) {
  if (!Pipe || Pipe->PipeType != UsbdPipeTypeIsochronous) return 0;
  // Devices below USB 2.00 get the interval as a plain count. For others it is an exponent, so 4
  // yields 1 << 3 = 8 units; the clamp to 1..16 keeps the shift within range.
  if (m_DeviceDescriptor.bcdUSB < 0x0200) return Pipe->Interval;
  ULONG interval = Pipe->Interval;
  if (interval < 1) interval = 1;
  if (interval > 16) interval = 16;
  return 1u << (interval - 1);
}

ULONG CUSBCL::PacketsToMilliseconds(ULONG Packets, PUSBD_PIPE_INFORMATION Pipe) {
  // Eight microframes make one millisecond, and a started one counts in full: 10 high-speed
  // packets at interval 1 are 10 units, and (10 + 7) / 8 gives 2 ms.
  ULONG units = Packets * GetPipeIntervalFrames(Pipe);
  return m_HighSpeed ? (units + 7) / 8 : units;
}

// ---------------------------------------------------------------------------
// Asynchronous transfers
// ---------------------------------------------------------------------------
PTRANSFER_CONTEXT CUSBCL::AllocateTransferContext() {
  if (!m_ContextLookaside) return NULL;
  PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(ExAllocateFromNPagedLookasideList(m_ContextLookaside));
  if (context) {
    // Lookaside entries come back with their old contents. CompleteTransfer() tests Callback and
    // ExtraBuffer for null, so stale pointers must be wiped here.
    RtlZeroMemory(context, sizeof(*context));
    context->Owner = this;
  }
  return context;
}

VOID CUSBCL::FreeTransferContext(PTRANSFER_CONTEXT Context) {
  if (Context) ExFreeToNPagedLookasideList(m_ContextLookaside, Context);
}

PURB CUSBCL::AllocateIsoUrb() {
  // The URB is handed out uncleared; BuildIsoInUrb() zeroes the part it uses.
  return m_IsoUrbLookaside ? static_cast<PURB>(ExAllocateFromNPagedLookasideList(m_IsoUrbLookaside)) : NULL;
}

VOID CUSBCL::FreeIsoUrb(PURB Urb) {
  if (Urb) ExFreeToNPagedLookasideList(m_IsoUrbLookaside, Urb);
}

VOID CUSBCL::FreeTransferUrb(PURB Urb) {
  // The function code in the header decides which allocator the URB goes back to. It must
  // therefore be set before the first path that can free the URB, and isochronous URBs must come
  // from AllocateIsoUrb().
  if (Urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
    FreeIsoUrb(Urb);
  } else {
    ExFreePoolWithTag(Urb, USBAUDIO_POOL_TAG);
  }
}

PIRP CUSBCL::AllocatePoolIrp() {
  PIRP irp = NULL;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_IrpPoolLock, &lock);
  // Idle IRPs are chained through their own list entry, which is free for this use while no driver
  // is processing them.
  if (!IsListEmpty(&m_IdleIrps)) irp = CONTAINING_RECORD(RemoveHeadList(&m_IdleIrps), IRP, Tail.Overlay.ListEntry);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (irp) {
    // Clears what the last transfer left in the IRP. It runs after the lock is released, since the
    // IRP already belongs to this caller alone.
    IoReuseIrp(irp, STATUS_SUCCESS);
  } else {
    // An IRP allocated here goes to the idle list after its transfer, so the pool grows to the
    // highest number of transfers in flight at once.
    irp = IoAllocateIrp(m_IrpStackSize, FALSE);
  }
  return irp;
}

VOID CUSBCL::FreePoolIrp(PIRP Irp) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&m_IrpPoolLock, &lock);
  // Added at the tail and taken from the head, so the IRPs are used in turn. TransferCompletion()
  // gets here at DISPATCH_LEVEL, which the spin lock permits.
  InsertTailList(&m_IdleIrps, &Irp->Tail.Overlay.ListEntry);
  KeReleaseInStackQueuedSpinLock(&lock);
}

// On failure nothing was sent, and the URB and context still belong to the caller. On success they
// belong to the completion path and may already be freed when this returns.
NTSTATUS CUSBCL::SubmitUrbAsync(PURB Urb, PTRANSFER_CONTEXT Context) {
  PIRP irp = AllocatePoolIrp();
  if (!irp) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "no IRP for an asynchronous transfer");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Must be set before the IRP is sent, because TransferCompletion() does nothing with a context
  // that lacks a URB or an owner.
  Context->Urb = Urb;
  Context->Owner = this;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = Urb;
  // The three TRUE values request the routine for success, error and cancellation alike, so the
  // transfer's resources are released in each case.
  IoSetCompletionRoutine(irp, TransferCompletion, Context, TRUE, TRUE, TRUE);
  // The return value is not used: the completion routine runs even if the lower driver fails the
  // request at once, and the callback gets the status. Reporting a failure here would make
  // RecvIsoIn() free the URB and context a second time.
  IoCallDriver(m_LowerDeviceObject, irp);
  return STATUS_SUCCESS;
}

VOID CUSBCL::BuildIsoInUrb(PURB Urb, PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length, ULONG StartFrame,
                           ULONG Packets) {
  ULONG size = USBCL_ISO_URB_SIZE(Packets);
  RtlZeroMemory(Urb, size);
  Urb->UrbHeader.Length = (USHORT)size;
  Urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
  struct _URB_ISOCH_TRANSFER *iso = &Urb->UrbIsochronousTransfer;
  iso->PipeHandle = Pipe->PipeHandle;
  // With the ASAP flag the bus driver chooses the first frame itself, so the transfer does not
  // depend on StartFrame still lying ahead.
  iso->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  iso->TransferBuffer = Buffer;
  iso->TransferBufferLength = Length;
  iso->StartFrame = StartFrame;
  iso->NumberOfPackets = Packets;
  // Packets lie one maximum packet size apart. With a size of 100 and a Length of 500, eight
  // packets get the offsets 0 to 400, and the last three all get 500.
  for (ULONG k = 0; k < Packets; ++k) {
    // Packets added to fill whole milliseconds get no room past the buffer.
    ULONG offset = k * Pipe->MaximumPacketSize;
    iso->IsoPacket[k].Offset = offset < Length ? offset : Length;
    iso->IsoPacket[k].Length = 0;
  }
}

// Reads from bulk and interrupt pipes too, despite the name. After success the buffer must stay
// valid until the callback has run; after a failure no callback comes.
NTSTATUS CUSBCL::RecvIsoIn(PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length, ULONG StartFrame,
                           PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext) {
  if (!Pipe || !Buffer) return STATUS_INVALID_PARAMETER;
  ULONG packets = 0;
  ULONG packetSize = Pipe->MaximumPacketSize;
  BOOLEAN iso = Pipe->PipeType == UsbdPipeTypeIsochronous;
  if (iso) {
    if (packetSize == 0) return STATUS_INVALID_PARAMETER;
    // Rounds up so that the last partial packet is counted: 1000 bytes at 192 per packet take 6
    // packets.
    packets = (Length + packetSize - 1) / packetSize;
    if (m_HighSpeed && Pipe->Interval >= 1 && Pipe->Interval <= 4) {
      // Intervals 1 to 4 give 8, 4, 2 or 1 packets per millisecond, and the count is raised to a
      // multiple of that. The 6 packets above become 8 at interval 1 and 6 at interval 3.
      ULONG perMs = 8u >> (Pipe->Interval - 1);
      packets = (packets + perMs - 1) / perMs * perMs;
    }
    // The lookaside URB holds no more packets than this.
    if (packets == 0 || packets > USBCL_MAX_ISO_PACKETS) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "capture request of %u bytes needs %u packets", Length,
                  packets);
      return STATUS_INVALID_PARAMETER;
    }
  }

  PTRANSFER_CONTEXT context = AllocateTransferContext();
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  context->Pipe = Pipe;
  context->Callback = Callback;
  context->CallbackContext = CallbackContext;
  // PackIsoInPackets() later uses this as the limit for packet data.
  context->BufferLength = Length;

  PURB urb;
  if (iso) {
    urb = AllocateIsoUrb();
    if (!urb) {
      FreeTransferContext(context);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildIsoInUrb(urb, Pipe, Buffer, Length, StartFrame, packets);
  } else {
    urb = static_cast<PURB>(
        ExAllocatePoolWithTag(PoolType(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), USBAUDIO_POOL_TAG));
    if (!urb) {
      FreeTransferContext(context);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = Pipe->PipeHandle;
    // Without the short-transfer flag, a device that sends less than Length would make the
    // transfer fail.
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = Buffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Length;
  }

  NTSTATUS status = SubmitUrbAsync(urb, context);
  if (!NT_SUCCESS(status)) {
    // The URB header is filled in by now, so FreeTransferUrb() can tell where the memory came
    // from.
    FreeTransferUrb(urb);
    FreeTransferContext(context);
  }
  return status;
}

// Breaks the build when a field changes the size of the context, which is also the entry size of
// its lookaside list.
static_assert(sizeof(TRANSFER_CONTEXT) == 56, "transfer context lookaside entries");

// Closes the gaps left by packets shorter than their slot, in place, and returns the number of
// bytes now lying together at the start of the buffer.
ULONG CUSBCL::PackIsoInPackets(PURB Urb, ULONG BufferLength) {
  struct _URB_ISOCH_TRANSFER *t = &Urb->UrbIsochronousTransfer;
  PUCHAR buffer = static_cast<PUCHAR>(t->TransferBuffer);
  if (!buffer && t->TransferBufferMDL) {
    buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(t->TransferBufferMDL, NormalPagePriority));
  }
  if (!buffer) return 0;
  ULONG limit = BufferLength ? BufferLength : t->TransferBufferLength;
  ULONG packets = t->NumberOfPackets;
  // Works out how many packet entries of 12 bytes the URB's own length has room for, so the loop
  // does not read beyond them. The comparison keeps the subtraction from wrapping.
  ULONG room = Urb->UrbHeader.Length >= USBCL_ISO_URB_SIZE(0) ? (Urb->UrbHeader.Length - USBCL_ISO_URB_SIZE(0)) / 12
                                                               : 0;
  if (packets > room) packets = room;
  ULONG total = 0;
  for (ULONG k = 0; k < packets; ++k) {
    ULONG offset = t->IsoPacket[k].Offset;
    ULONG length = t->IsoPacket[k].Length;
    // The filler packets from BuildIsoInUrb() have an offset equal to the buffer length and drop
    // out here. This test also keeps the subtraction on the following line from wrapping.
    if (offset >= limit) continue;
    if (length > limit - offset) length = limit - offset;
    // Source and target may overlap, hence a move rather than a copy. Packets at 0, 200 and 400
    // with 180, 200 and 100 bytes end up at 0, 180 and 380, for a total of 480.
    if (length && offset != total) RtlMoveMemory(buffer + total, buffer + offset, length);
    total += length;
  }
  return total;
}

NTSTATUS CUSBCL::TransferCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(Context);
  if (!context || !context->Urb || !context->Owner) return STATUS_MORE_PROCESSING_REQUIRED;
  context->Owner->CompleteTransfer(Irp, context);
  // CompleteTransfer() has already put the IRP back on the idle list, where another transfer may
  // have taken it. The I/O manager must not touch it any more.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Collects the results from the URB, frees it, reports to the callback and then recycles the
// context and the IRP. It can run at DISPATCH_LEVEL, so neither this code nor the callback may
// wait.
VOID CUSBCL::CompleteTransfer(PIRP Irp, PTRANSFER_CONTEXT Context) {
  PURB urb = Context->Urb;
  NTSTATUS status = Irp->IoStatus.Status;
  ULONG bytes = 0;
  ULONG startFrame = 0;
  ULONG duration = 0;
  if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
    struct _URB_ISOCH_TRANSFER *t = &urb->UrbIsochronousTransfer;
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "isochronous transfer failed: 0x%08x, USBD status 0x%08x",
                  status, (ULONG)urb->UrbHeader.Status);
      // A rejected start frame is traced beside the current bus frame, which shows how far apart
      // the two were.
      if ((ULONG)urb->UrbHeader.Status == (ULONG)USBD_STATUS_BAD_START_FRAME && m_BusInterface.QueryBusTime) {
        ULONG frame = 0;
        m_BusInterface.QueryBusTime(m_BusInterface.BusContext, &frame);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_USBCL, "start frame %u, bus frame %u", t->StartFrame, frame);
      }
    } else {
      // Incoming data is packed first, so the callback sees one unbroken run of bytes. An outgoing
      // transfer reports its full buffer length.
      bytes = (t->TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? PackIsoInPackets(urb, Context->BufferLength)
                                                                 : t->TransferBufferLength;
      startFrame = t->StartFrame;
    }
    // Computed for failed transfers too, so the callback learns how much time the request covered
    // even when bytes is 0.
    duration = PacketsToMilliseconds(t->NumberOfPackets, Context->Pipe);
  } else {
    // For these transfers the bus driver has replaced the requested length with the number of
    // bytes moved.
    bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  }
  // May replace the status that the callback receives, and needs the URB, so it has to come before
  // the URB is freed.
  status = ValidateIsoUrb(status, urb, Context);

  FreeTransferUrb(urb);
  Context->Urb = NULL;
  // The callback gets plain values, as the URB is gone by now. The context and IRP are still in
  // use, so a callback that starts the next transfer is given different ones.
  if (Context->Callback) Context->Callback(status, bytes, startFrame, Context->CallbackContext, duration);
  // An extra buffer belongs to the context and is released after the callback, which may still be
  // reading it.
  if (Context->ExtraBuffer) ExFreePool(Context->ExtraBuffer);
  FreeTransferContext(Context);
  // Comes last because the IRP may be reused by another transfer as soon as it is on the list.
  FreePoolIrp(Irp);
}
