// The audio driver's layer over the USB driver stack: descriptors, the
// configuration, pipes, control requests and the asynchronous transfer path.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>
#include <usbuser.h>

#include "tvq7_kcrt.h"

#ifdef USBCL_MIDI
// The MIDI driver's build of this layer is a class of its own: a program
// that links both drivers' code (the tools) must not mix the two.
#define CUSBCL CUSBMidiCL
#define CUSBDescriptorSet CUSBMidiDescriptorSet
#endif

// Pool tag of every USB and streaming buffer: "USBA" as pool tools show it
// (bytes in memory order; spelt out to keep multi-character constants out).
#define USBAUDIO_POOL_TAG ((ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'B' << 16) | ((ULONG)'A' << 24))

// Trace flag of this layer.
#define TRACE_FLAG_USBCL 0x00000001

// IRPs kept in the pool when the caller asks for 0.
#define USBCL_DEFAULT_IRP_COUNT 10

// An isochronous URB from the lookaside list holds at most this many packets.
#define USBCL_MAX_ISO_PACKETS 64

// URB sizes the device layer builds.
#define USBCL_ISO_URB_SIZE(packets) (152 + 12 * (ULONG)(packets))
#define USBCL_ISO_URB_ENTRY_SIZE USBCL_ISO_URB_SIZE(USBCL_MAX_ISO_PACKETS)
#define USBCL_SELECT_INTERFACE_URB_SIZE(endpoints) (56 + 24 * (ULONG)(endpoints))
#define USBCL_INTERFACE_INFORMATION_SIZE(endpoints) (24 + 24 * (ULONG)(endpoints))

class CUSBCL;

// Completion callback of an asynchronous transfer.
typedef VOID (*PUSBCL_TRANSFER_CALLBACK)(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID CallbackContext,
                                         ULONG DurationMs);

#ifdef USBCL_MIDI
// Completion callback of a bulk transfer.
typedef VOID (*PUSBCL_BULK_CALLBACK)(NTSTATUS Status, ULONG ByteCount, PVOID CallbackContext);
#endif

// One asynchronous transfer in flight.
typedef struct _TRANSFER_CONTEXT {
  PURB Urb;
  PUSBD_PIPE_INFORMATION Pipe;
  PUSBCL_TRANSFER_CALLBACK Callback;
  PVOID CallbackContext;
  CUSBCL *Owner;
  PVOID ExtraBuffer;  // freed by the completion
  ULONG ExtraBufferLength;
  // Room of the caller's buffer: the stack overwrites the URB's length with
  // the bytes moved. 0 = the URB's length.
  ULONG BufferLength;
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

// ---------------------------------------------------------------------------
// Bounded walk over a descriptor set. A descriptor is only ever handed out when
// it lies wholly inside the set: bLength of at least 2 and no byte past the
// end. A descriptor that breaks this ends the set (what follows is missing).
// ---------------------------------------------------------------------------
class CUSBDescriptorSet {
 public:
  CUSBDescriptorSet() : m_Base(NULL), m_Length(0) {}
  CUSBDescriptorSet(PVOID Base, ULONG Length) : m_Base(static_cast<PUCHAR>(Base)), m_Length(Base ? Length : 0) {}

  PUCHAR Base() const { return m_Base; }
  PUCHAR End() const { return m_Base + m_Length; }
  ULONG Length() const { return m_Length; }

  // The descriptor at Position when it is whole, else NULL.
  PUSB_COMMON_DESCRIPTOR At(PVOID Position) const;
  // The whole descriptor following Descriptor, else NULL.
  PUSB_COMMON_DESCRIPTOR Next(PVOID Descriptor) const;
  // First whole descriptor of the type (0 = any) starting at or after Start and
  // before Limit (NULL = the end of the set).
  PUSB_COMMON_DESCRIPTOR Find(PVOID Start, PVOID Limit, UCHAR DescriptorType) const;
  // First class-specific descriptor of Type with Subtype at or after Start, before Limit.
  PUCHAR FindClassSpecific(PVOID Start, PVOID Limit, UCHAR DescriptorType, UCHAR Subtype) const;
  // First interface descriptor at or after Start matching the arguments (-1 = any).
  PUSB_INTERFACE_DESCRIPTOR FindInterface(PVOID Start, LONG InterfaceNumber, LONG AlternateSetting,
                                          LONG InterfaceClass, LONG InterfaceSubClass) const;
  // Where the block of an interface descriptor ends: the next interface
  // descriptor, or the end of the set.
  PUCHAR InterfaceBlockEnd(PUSB_INTERFACE_DESCRIPTOR Interface) const;

  static bool IsInterface(const USB_COMMON_DESCRIPTOR *Descriptor) {
    return Descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
           Descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR);
  }
  static bool IsEndpoint(const USB_COMMON_DESCRIPTOR *Descriptor) {
    return Descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
           Descriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR);
  }

 private:
  PUCHAR m_Base;
  ULONG m_Length;
};

// Fields of a class-specific descriptor, read only inside its bLength (a field
// the descriptor is too short to hold reads as 0; callers that must tell the
// difference check HasField first).
inline bool DescriptorHasField(const UCHAR *Descriptor, ULONG Offset, ULONG Size) {
  return Descriptor && Offset + Size <= Descriptor[0];
}
inline UCHAR DescriptorByte(const UCHAR *Descriptor, ULONG Offset) {
  return DescriptorHasField(Descriptor, Offset, 1) ? Descriptor[Offset] : 0;
}
inline USHORT DescriptorWord(const UCHAR *Descriptor, ULONG Offset) {
  return DescriptorHasField(Descriptor, Offset, 2)
             ? (USHORT)(Descriptor[Offset] | (Descriptor[Offset + 1] << 8))
             : (USHORT)0;
}
inline ULONG DescriptorTriple(const UCHAR *Descriptor, ULONG Offset) {
  return DescriptorHasField(Descriptor, Offset, 3)
             ? (ULONG)Descriptor[Offset] | ((ULONG)Descriptor[Offset + 1] << 8) | ((ULONG)Descriptor[Offset + 2] << 16)
             : 0;
}
inline ULONG DescriptorDword(const UCHAR *Descriptor, ULONG Offset) {
  return DescriptorHasField(Descriptor, Offset, 4)
             ? (ULONG)Descriptor[Offset] | ((ULONG)Descriptor[Offset + 1] << 8) |
                   ((ULONG)Descriptor[Offset + 2] << 16) | ((ULONG)Descriptor[Offset + 3] << 24)
             : 0;
}

// ---------------------------------------------------------------------------
// CUSBCL
// ---------------------------------------------------------------------------
class CUSBCL : public CPoolObject {
 public:
  CUSBCL();
  virtual ~CUSBCL();

  // Completion check of isochronous transfers, before the caller's callback.
#ifdef USBCL_MIDI
  // The MIDI driver's layer has no isochronous transfers.
  virtual NTSTATUS ValidateIsoUrb(NTSTATUS Status, PURB Urb, PTRANSFER_CONTEXT Context) { return Status; }
#else
  virtual NTSTATUS ValidateIsoUrb(NTSTATUS Status, PURB Urb, PTRANSFER_CONTEXT Context) = 0;
#endif

  NTSTATUS Initialize(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount);
  NTSTATUS GetBusInterface();
  NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY InterfaceList, ULONG Count);
  PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(PULONG Count);
  NTSTATUS SelectAlternate(UCHAR InterfaceNumber, UCHAR AlternateSetting);
  PUSBD_PIPE_INFORMATION FindPipe(UCHAR EndpointAddress);

  NTSTATUS ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                          PVOID Buffer);
  NTSTATUS SubmitUrbSync(PURB Urb);
  NTSTATUS SubmitUrbAsync(PURB Urb, PTRANSFER_CONTEXT Context);
  NTSTATUS RecvIsoIn(PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length, ULONG StartFrame,
                     PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext);

  NTSTATUS AbortPipe(PUSBD_PIPE_INFORMATION Pipe);
  NTSTATUS ResetPipe(PUSBD_PIPE_INFORMATION Pipe);
  NTSTATUS NormalizePipeInterval(PUSBD_PIPE_INFORMATION Pipe);
  ULONG GetPipeIntervalFrames(PUSBD_PIPE_INFORMATION Pipe);
  ULONG PacketsToMilliseconds(ULONG Packets, PUSBD_PIPE_INFORMATION Pipe);

  // Transfer contexts and isochronous URBs for the transfer builders.
  PTRANSFER_CONTEXT AllocateTransferContext();
  VOID FreeTransferContext(PTRANSFER_CONTEXT Context);
  PURB AllocateIsoUrb();
  VOID FreeIsoUrb(PURB Urb);
  // Fills an isochronous IN URB of Packets packets at k x max packet size;
  // packets past Length get no room.
  static VOID BuildIsoInUrb(PURB Urb, PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length,
                            ULONG StartFrame, ULONG Packets);
  // IRP pool for transfers that install their own completion routine.
  PIRP AllocatePoolIrp();
  VOID FreePoolIrp(PIRP Irp);

  BOOLEAN IsHighSpeed() const { return m_HighSpeed; }
  const USB_DEVICE_DESCRIPTOR *GetDeviceDescriptor() const { return &m_DeviceDescriptor; }
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() const { return m_ConfigurationDescriptor; }
  ULONG GetConfigurationLength() const { return m_ConfigurationLength; }
  CUSBDescriptorSet Descriptors() const { return CUSBDescriptorSet(m_ConfigurationDescriptor, m_ConfigurationLength); }
  const USB_CONTROLLER_INFO_0 *GetControllerInfo() const { return &m_ControllerInfo; }
  PDEVICE_OBJECT GetLowerDeviceObject() const { return m_LowerDeviceObject; }
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() const { return m_ConfigurationHandle; }
  const USB_BUS_INTERFACE_USBDI_V1 *GetBusInterfaceCopy() const { return &m_BusInterface; }

  // Pool type of every allocation (no-execute where the system has it).
  static POOL_TYPE PoolType();

#ifdef USBCL_MIDI
  // --- MIDI driver (midi_driver/midi_usb.cpp) ------------------------------
  // Speeds from the USB stack's connection capabilities; descriptors as
  // above. Owner: the device object the USBD client handle is made for (the
  // target when none is given).
  NTSTATUS Initialize(PDEVICE_OBJECT TargetDeviceObject, PDEVICE_OBJECT OwnerDeviceObject = NULL);
  // Finds the MIDIStreaming interface, counts its embedded jacks and finds
  // its bulk endpoints; STATUS_NOT_SUPPORTED for a layout the driver cannot use.
  NTSTATUS ParseMidiStreamingInterface();
  NTSTATUS SubmitBulkTransfer(PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length, BOOLEAN In,
                              PUSBCL_BULK_CALLBACK Callback, PVOID CallbackContext);
  NTSTATUS GetSerialNumberString(USHORT LanguageId, PVOID Buffer, ULONG BufferSize);
  BOOLEAN IsSuperSpeed() const { return m_SuperSpeed; }
  ULONG GetEmbeddedOutJackCount() const { return m_EmbeddedOutJacks; }
  ULONG GetEmbeddedInJackCount() const { return m_EmbeddedInJacks; }
  PUSB_INTERFACE_DESCRIPTOR GetMidiStreamingInterface() const { return m_MidiStreamingInterface; }
  PUSB_ENDPOINT_DESCRIPTOR GetInEndpoint() const { return m_InEndpoint; }
  PUSB_ENDPOINT_DESCRIPTOR GetOutEndpoint() const { return m_OutEndpoint; }
  LONG OutstandingRequests() const { return m_OutstandingRequests; }
#endif

 protected:
  // Completion routine shared by all asynchronous transfers.
  static NTSTATUS TransferCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

 private:
  VOID ReadControllerInfo();
  VOID FillIrpPool(ULONG IrpCount);
  NTSTATUS QueryHighSpeed();
  NTSTATUS QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 Interface);
  NTSTATUS SendInternalRequest(PDEVICE_OBJECT Target, ULONG IoControlCode, PVOID Argument1, PVOID Argument2);
  NTSTATUS CreateLookasideLists();
  NTSTATUS ReadDescriptors();
  NTSTATUS GetDescriptor(UCHAR DescriptorType, UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length,
                         PULONG Transferred);
  NTSTATUS PipeRequest(USHORT Function, PUSBD_PIPE_INFORMATION Pipe);
  VOID FreeInterfaceInformation();
  static PUSBD_INTERFACE_INFORMATION CopyInterfaceInformation(const USBD_INTERFACE_INFORMATION *Source,
                                                              ULONG AvailableLength);
  VOID CompleteTransfer(PIRP Irp, PTRANSFER_CONTEXT Context);
  static ULONG PackIsoInPackets(PURB Urb, ULONG BufferLength);
  VOID FreeTransferUrb(PURB Urb);

  // Members in this order.
  BOOLEAN m_HighSpeed;
  USB_DEVICE_DESCRIPTOR m_DeviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR m_ConfigurationDescriptor;
  ULONG m_ConfigurationLength;
  USB_CONTROLLER_INFO_0 m_ControllerInfo;
  PDEVICE_OBJECT m_LowerDeviceObject;
  USBD_CONFIGURATION_HANDLE m_ConfigurationHandle;
  PUSBD_INTERFACE_INFORMATION *m_InterfaceInfo;
  ULONG m_InterfaceCount;
  KMUTEX m_InterfaceMutex;
  PUSB_STRING_DESCRIPTOR m_LanguageIds;
  USB_BUS_INTERFACE_USBDI_V1 m_BusInterface;
  // Both lookaside lists live in one separately allocated block: the list
  // type asks for more alignment than pool gives an embedding object.
  PVOID m_LookasideBlock;
  PNPAGED_LOOKASIDE_LIST m_ContextLookaside;
  PNPAGED_LOOKASIDE_LIST m_IsoUrbLookaside;
  LIST_ENTRY m_IdleIrps;
  KSPIN_LOCK m_IrpPoolLock;
  CCHAR m_IrpStackSize;
#ifdef USBCL_MIDI
  NTSTATUS QueryUsbSpeed(PDEVICE_OBJECT OwnerDeviceObject);
  VOID FreeMidiResources();
  VOID WaitForBulkCompletions();
  static NTSTATUS BulkCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  BOOLEAN m_SuperSpeed = FALSE;
  ULONG m_EmbeddedOutJacks = 0;
  ULONG m_EmbeddedInJacks = 0;
  PUSB_INTERFACE_DESCRIPTOR m_MidiStreamingInterface = NULL;
  PUSB_ENDPOINT_DESCRIPTOR m_InEndpoint = NULL;
  PUSB_ENDPOINT_DESCRIPTOR m_OutEndpoint = NULL;
  PNPAGED_LOOKASIDE_LIST m_BulkContextLookaside = NULL;  // in its own aligned block
  PVOID m_BulkLookasideBlock = NULL;
  volatile LONG m_OutstandingRequests = 0;
#endif
};
