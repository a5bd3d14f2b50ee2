// The driver's picture of the USB audio function: audio-control entities,
// streaming interfaces with their alternate settings, clocks and formats.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>

#include "usbcl.h"
#include "rate_pattern.h"

// Trace flag of the audio function model.
#define TRACE_FLAG_MODEL 0x00000002

// Directions of the stream operations.
#define USBAUDIO_DIRECTION_RENDER 0
#define USBAUDIO_DIRECTION_CAPTURE 1

// Audio class codes used by the model.
#define USB_AUDIO_CLASS 0x01
#define USB_VENDOR_SPECIFIC_CLASS 0xFF
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL 0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING 0x02
#define USB_AUDIO_CS_INTERFACE 0x24
#define USB_AUDIO_CS_ENDPOINT 0x25

// Audio-control descriptor subtypes.
#define UAC_HEADER 0x01
#define UAC_INPUT_TERMINAL 0x02
#define UAC_OUTPUT_TERMINAL 0x03
#define UAC_MIXER_UNIT 0x04
#define UAC_SELECTOR_UNIT 0x05
#define UAC_FEATURE_UNIT 0x06
#define UAC_PROCESSING_UNIT_V1 0x07
#define UAC_EFFECT_UNIT 0x07
#define UAC_CLOCK_SOURCE 0x0A
#define UAC_CLOCK_SELECTOR 0x0B
#define UAC_CLOCK_MULTIPLIER 0x0C

// Audio-streaming descriptor subtypes.
#define UAC_AS_GENERAL 0x01
#define UAC_FORMAT_TYPE 0x02
#define UAC_EP_GENERAL 0x01

// Class requests.
#define UAC_REQUEST_CUR 0x01
#define UAC_REQUEST_RANGE 0x02
#define UAC_GET_REQUEST 0xA1
#define UAC_SET_REQUEST 0x21

// Terminal type of a USB streaming terminal.
#define UAC_TERMINAL_USB_STREAMING 0x0101

class CUSBAudioCL;
class CUSBAudioClockEntity;

// ---------------------------------------------------------------------------
// Entities. Each holds a pointer to its class-specific descriptor inside the
// configuration copy; the walk only creates an entity whose descriptor is long
// enough for the fields its class reads.
// ---------------------------------------------------------------------------
class CUSBAudioEntity : public CPoolObject {
 public:
  CUSBAudioEntity(CUSBAudioCL *Owner, PUCHAR Descriptor) : m_Next(NULL), m_Descriptor(Descriptor), m_Owner(Owner) {}
  virtual ~CUSBAudioEntity() {}

  virtual NTSTATUS Link() = 0;
  virtual VOID Dump();
  virtual LONG GetID();
  // Diagnostic name into Buffer (always terminated when BufferLength > 0).
  virtual NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) = 0;
  // Entity feeding this one (for a selector: the one on input pin Position,
  // counted from 0); -1 when there is none.
  virtual LONG GetSourceID(ULONG Position = 0) = 0;

  CUSBAudioEntity *GetNext() const { return m_Next; }
  PUCHAR GetDescriptor() const { return m_Descriptor; }
  CUSBAudioCL *GetOwner() const { return m_Owner; }
  UCHAR GetDescriptorLength() const { return m_Descriptor[0]; }
  UCHAR GetSubtype() const { return m_Descriptor[2]; }
  BOOLEAN IsTerminal() const {
    return GetSubtype() == UAC_INPUT_TERMINAL || GetSubtype() == UAC_OUTPUT_TERMINAL;
  }
  // A clock source or clock selector (only under USB Audio 2.0).
  BOOLEAN IsClockEntity() const;
  CUSBAudioClockEntity *AsClockEntity();

  // Descriptor fields, read only inside the descriptor's bLength (0 beyond).
  UCHAR ReadByte(ULONG Offset) const { return DescriptorByte(m_Descriptor, Offset); }
  USHORT ReadWord(ULONG Offset) const { return DescriptorWord(m_Descriptor, Offset); }
  ULONG ReadDword(ULONG Offset) const { return DescriptorDword(m_Descriptor, Offset); }

 protected:
  NTSTATUS FormatName(PCHAR Buffer, ULONG BufferLength, const char *Prefix);

 private:
  friend class CUSBAudioCL;
  CUSBAudioEntity *m_Next;
  PUCHAR m_Descriptor;
  CUSBAudioCL *m_Owner;
};

// A unit the driver does not model: mixer, selector, effect, extension,
// clock multiplier and the like.
class CUSBAudioDummyUnit : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;
  NTSTATUS Link() override { return STATUS_SUCCESS; }
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override { return FormatName(Buffer, BufferLength, "Dummy"); }
  LONG GetSourceID(ULONG Position = 0) override { return -1; }
};

class CUSBAudioClockEntity : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;
  NTSTATUS Link() override;

  virtual NTSTATUS GetCurrentSampleRate(PULONG Rate) = 0;
  virtual NTSTATUS GetSampleRateRange(PULONG Minimum, PULONG Maximum, ULONG LowerBound, ULONG UpperBound) = 0;
  virtual NTSTATUS IsSampleRateSupported(ULONG Rate) = 0;
  virtual NTSTATUS SetSampleRate(ULONG Rate) = 0;
  virtual BOOLEAN IsValid() = 0;

 protected:
  NTSTATUS ClockRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, USHORT Length, PVOID Buffer);
};

class CUSBAudioClockSource : public CUSBAudioClockEntity {
 public:
  using CUSBAudioClockEntity::CUSBAudioClockEntity;
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override {
    return FormatName(Buffer, BufferLength, "ClockSource");
  }
  LONG GetSourceID(ULONG Position = 0) override { return -1; }

  NTSTATUS GetCurrentSampleRate(PULONG Rate) override;
  NTSTATUS GetSampleRateRange(PULONG Minimum, PULONG Maximum, ULONG LowerBound, ULONG UpperBound) override;
  NTSTATUS IsSampleRateSupported(ULONG Rate) override;
  NTSTATUS SetSampleRate(ULONG Rate) override;
  BOOLEAN IsValid() override;

  UCHAR GetControls() const { return ReadByte(5); }

 private:
  // Reads the RANGE answer into a pool buffer the caller frees.
  NTSTATUS ReadRanges(PUCHAR *Ranges, PULONG Count);
};

class CUSBAudioClockSelector : public CUSBAudioClockEntity {
 public:
  using CUSBAudioClockEntity::CUSBAudioClockEntity;
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override {
    return FormatName(Buffer, BufferLength, "ClockSelector");
  }
  LONG GetSourceID(ULONG Position = 0) override;

  NTSTATUS GetCurrentSampleRate(PULONG Rate) override;
  NTSTATUS GetSampleRateRange(PULONG Minimum, PULONG Maximum, ULONG LowerBound, ULONG UpperBound) override;
  NTSTATUS IsSampleRateSupported(ULONG Rate) override;
  NTSTATUS SetSampleRate(ULONG Rate) override;
  BOOLEAN IsValid() override;

  NTSTATUS GetSelector(PUCHAR Pin);
  NTSTATUS SetSelector(UCHAR Pin);

  // Input pins the descriptor really holds (bNrInPins cut to its length).
  ULONG GetNumPins() const;
  // The clock entity on a 1-based input pin, or NULL.
  CUSBAudioClockEntity *GetInput(ULONG Pin);
};

class CUSBAudioTerminal : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;

  virtual LONG GetClockSourceID() = 0;
  virtual ULONG GetControls() = 0;
  virtual BOOLEAN HasControl(ULONG ControlIndex);
  // 1 connected, 0 not, -1 unknown.
  virtual LONG IsConnected();

  USHORT GetTerminalType() const { return ReadWord(4); }
  // The clock entity named by bCSourceID (USB Audio 2.0), or NULL.
  CUSBAudioEntity *GetClockEntity() const { return m_ClockEntity; }

 protected:
  NTSTATUS LinkClock(LONG ClockID);
  CUSBAudioEntity *m_ClockEntity = NULL;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
 public:
  using CUSBAudioTerminal::CUSBAudioTerminal;
  NTSTATUS Link() override;
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override { return FormatName(Buffer, BufferLength, "IT"); }
  LONG GetSourceID(ULONG Position = 0) override { return -1; }
  LONG GetClockSourceID() override;
  ULONG GetControls() override;
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
 public:
  using CUSBAudioTerminal::CUSBAudioTerminal;
  NTSTATUS Link() override;
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override { return FormatName(Buffer, BufferLength, "OT"); }
  LONG GetSourceID(ULONG Position = 0) override { return ReadByte(7); }
  LONG GetClockSourceID() override;
  ULONG GetControls() override;

  CUSBAudioEntity *GetSourceEntity() const { return m_SourceEntity; }

 private:
  CUSBAudioEntity *m_SourceEntity = NULL;
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;
  NTSTATUS Link() override;
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override { return FormatName(Buffer, BufferLength, "Feature"); }
  LONG GetSourceID(ULONG Position = 0) override { return ReadByte(4); }

  CUSBAudioEntity *GetSourceEntity() const { return m_SourceEntity; }

  // --- feature unit controls ---
  // Channels including the master channel 0.
  ULONG GetNumChannels();
  // Access: 1 read, 2 write, 3 both.
  BOOLEAN IsControlPresent(ULONG Channel, ULONG ControlIndex, ULONG Access);
  BOOLEAN AnyChannelHasControl(ULONG ControlIndex);
  BOOLEAN HasVolume(ULONG Channel, BOOLEAN Readable, BOOLEAN Writable);
  NTSTATUS GetMute(ULONG Channel, PUCHAR Mute);
  NTSTATUS SetMute(ULONG Channel, UCHAR Mute);
  NTSTATUS GetVolume(ULONG Channel, PSHORT Volume);
  NTSTATUS SetVolume(ULONG Channel, SHORT Volume);
  NTSTATUS GetVolumeRange(ULONG Channel, PSHORT Minimum, PSHORT Maximum, PUSHORT Resolution);
  // The one path of all feature-unit requests (Request: USBAUDIO_REQUEST_*).
  NTSTATUS FeatureRequest(ULONG Channel, ULONG ControlIndex, BOOLEAN Get, UCHAR Request, PVOID Buffer,
                          USHORT Length);
  // --- end of feature unit controls ---

 private:
  CUSBAudioEntity *m_SourceEntity = NULL;
};

class CUSBAudioProcessingUnit : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;
  NTSTATUS Link() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetName(PCHAR Buffer, ULONG BufferLength) override {
    return FormatName(Buffer, BufferLength, "Processing");
  }
  LONG GetSourceID(ULONG Position = 0) override { return -1; }
};

// ---------------------------------------------------------------------------
// Streaming interfaces
// ---------------------------------------------------------------------------

// Descriptors of one alternate setting; each points into the configuration
// copy or is NULL.
typedef struct _ALT_SETTING_DESCRIPTORS {
  PUSB_INTERFACE_DESCRIPTOR Interface;
  PUSB_ENDPOINT_DESCRIPTOR DataEndpoint;
  PUCHAR General;          // AS_GENERAL
  PUCHAR Format;           // FORMAT_TYPE
  PUCHAR EndpointGeneral;  // class-specific EP_GENERAL after the data endpoint
  PUSB_ENDPOINT_DESCRIPTOR FeedbackEndpoint;
} ALT_SETTING_DESCRIPTORS, *PALT_SETTING_DESCRIPTORS;

typedef struct _STREAMING_INTERFACE {
  struct _STREAMING_INTERFACE *Next;
  UCHAR bInterfaceNumber;
  UCHAR Direction;  // 1 IN (capture), 0 OUT (render)
  UCHAR CurrentAlternate;
  PALT_SETTING_DESCRIPTORS AltSettings;
  ULONG AltSettingCount;
  CUSBAudioTerminal *Terminal;
  PUSBD_PIPE_INFORMATION DataPipe;
  // Packet geometry of the selected format.
  ULONG BytesPerFrame;
  ULONG NominalPacketBytes;
  ULONG MinPacketBytes;
  ULONG MaxPacketBytes;
  BOOLEAN EvenRate;
  PUSBD_PIPE_INFORMATION FeedbackPipe;
  ULONG FeedbackValue;        // in use, 16.16
  ULONG LatestFeedbackValue;  // 16.16, under FeedbackLock
  KSPIN_LOCK FeedbackLock;
  ULONG LastRawFeedbackValue;
  ULONG FeedbackFraction;  // 16-bit fraction accumulator
  ULONG SampleRate;
  // Published data ranges: one allocation, pointers then ranges.
  PKSDATARANGE *DataRanges;
  ULONG DataRangeCount;
  USHORT StreamingMode;
} STREAMING_INTERFACE, *PSTREAMING_INTERFACE;

// ---------------------------------------------------------------------------
// CUSBAudioCL
// ---------------------------------------------------------------------------
class CUSBAudioCL : public CUSBCL {
 public:
  CUSBAudioCL();
  ~CUSBAudioCL() override;

  NTSTATUS ValidateIsoUrb(NTSTATUS Status, PURB Urb, PTRANSFER_CONTEXT Context) override;
  virtual NTSTATUS ParseDescriptors(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount);
  virtual NTSTATUS Configure();
  virtual NTSTATUS EnumerateStreamingInterfaces();
  virtual NTSTATUS ParseStreamingInterface(PSTREAMING_INTERFACE Stream);

  CUSBAudioEntity *FindEntity(LONG EntityID);
  NTSTATUS BindStreamingPipes();
  NTSTATUS ClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, UCHAR ChannelNumber,
                        UCHAR EntityID, USHORT Length, PVOID Buffer);
  BOOLEAN IsUAC2() const { return m_IsUAC2; }

  // Clock domain.
  BOOLEAN IsClockStable(ULONG Direction);
  NTSTATUS IsSampleRateAvailable(ULONG Rate);
  NTSTATUS SetFixedSampleRate(ULONG Rate);
  ULONG GetFixedSampleRate() const { return m_FixedSampleRate; }
  // The clock entity a stream runs from (USB Audio 2.0), or NULL.
  CUSBAudioClockEntity *GetStreamClock(PSTREAMING_INTERFACE Stream);

  // Streaming formats.
  NTSTATUS BuildDataRanges(PSTREAMING_INTERFACE Stream);
  VOID FreeDataRanges(PSTREAMING_INTERFACE Stream);
  NTSTATUS GetFormatLimits(ULONG Direction, PULONG MaximumChannels, PULONG MinimumBits, PULONG MaximumBits,
                           PULONG MinimumRate, PULONG MaximumRate);
  NTSTATUS GetBestFormat(ULONG Direction, USHORT FormatTag, ULONG Rate, PULONG Channels, PULONG Bits);
  NTSTATUS IntersectDataRange(ULONG Direction, PULONG Channels, PULONG MaximumBits, PULONG MinimumBits,
                              PULONG MinimumRate, PULONG MaximumRate);
  NTSTATUS MatchAlternateSetting(PSTREAMING_INTERFACE Stream, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                 ULONG Rate, PULONG MatchedChannels, PULONG ContainerBits, PULONG Alternate);
  // Asynchronous form.
  NTSTATUS SelectStreamingFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample, ULONG Rate,
                                 ULONG PeriodMs, PULONG MatchedChannels, PULONG ContainerBits,
                                 PULONG MaximumBytesPerPeriod);
  // Synchronous form.
  NTSTATUS SelectStreamingFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample, ULONG Rate,
                                 ULONG PeriodMs, PULONG MatchedChannels, PULONG ContainerBits,
                                 PULONG NominalBytesPerPeriod, PLONG NegativeSlackFrames, PLONG PositiveSlackFrames,
                                 PULONG MaximumBytesPerPeriod);
  ULONG GetCurrentAlternateSetting(ULONG Direction);
  ULONG GetNominalFeedback(ULONG Direction);
  NTSTATUS SetStreamingMode(USHORT Mode);
  USHORT GetStreamingMode();
  NTSTATUS RestoreStreamingMode();

  // The model.
  CUSBAudioEntity *GetFirstEntity() const { return m_Entities; }
  PSTREAMING_INTERFACE GetStreamingInterfaces() const { return m_StreamingInterfaces; }
  ULONG GetStreamingInterfaceCount() const { return m_StreamingInterfaceCount; }
  PSTREAMING_INTERFACE GetRenderStream() const { return m_RenderStream; }
  PSTREAMING_INTERFACE GetCaptureStream() const { return m_CaptureStream; }
  PSTREAMING_INTERFACE GetStream(ULONG Direction) const {
    return Direction == USBAUDIO_DIRECTION_RENDER ? m_RenderStream
           : Direction == USBAUDIO_DIRECTION_CAPTURE ? m_CaptureStream
                                                     : NULL;
  }
  BOOLEAN IsCommonClock() const { return m_CommonClock; }
  PUSB_INTERFACE_DESCRIPTOR GetAudioControlInterface() const { return m_AudioControlInterface; }
  UCHAR GetAudioControlInterfaceNumber() const {
    return m_AudioControlInterface ? m_AudioControlInterface->bInterfaceNumber : 0;
  }
  // Interface class of the audio function's interfaces (vendor specific on
  // some devices).
  UCHAR GetAudioInterfaceClass() const;
  BOOLEAN HasVendorProduct(USHORT VendorId, USHORT ProductId) const {
    return GetDeviceDescriptor()->idVendor == VendorId && GetDeviceDescriptor()->idProduct == ProductId;
  }

  // --- filter description ---
  // Pins, nodes and connections from the entities (also rebuilds both
  // streams' data ranges). The record owns the arrays; FreeFilter frees them.
  NTSTATUS BuildFilter(PPCFILTER_DESCRIPTOR Filter);
  static VOID FreeFilter(PPCFILTER_DESCRIPTOR Filter);
  // --- end of filter description ---

  // --- isochronous transfers ---
  // Render transfers on the render data pipe, packets sized from the capture
  // stream (synchronous), the feedback value or the rate pattern.
  NTSTATUS SendIsoOut(PVOID Buffer, PMDL Mdl, ULONG ByteCount, ULONG Milliseconds, PUSBCL_TRANSFER_CALLBACK Callback,
                      PVOID CallbackContext);
  NTSTATUS SendIsoOutAtFrame(PVOID Buffer, PMDL Mdl, ULONG ByteCount, ULONG Milliseconds,
                             PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext, ULONG StartFrame);
  // Render bytes for that many milliseconds; moves neither the pattern position
  // nor the fraction accumulator.
  ULONG GetBytesForFrames(ULONG Milliseconds, ULONG FeedbackValue);
  ULONG GetIntervalUnits(ULONG Direction, ULONG Count);
  // Render packets follow the capture stream (shared clock or implicit feedback).
  BOOLEAN IsRenderSynchronous();

  // Capture transfers on the capture data pipe.
  using CUSBCL::RecvIsoIn;
  NTSTATUS RecvIsoIn(PVOID Buffer, ULONG Length, ULONG StartFrame, PUSBCL_TRANSFER_CALLBACK Callback,
                     PVOID CallbackContext);
  // One read of the render feedback pipe; the callback gets the averaged value
  // (16.16) in place of a byte count.
  NTSTATUS RecvFeedback(PVOID Buffer, ULONG Length, PUSBCL_TRANSFER_CALLBACK Callback, PVOID CallbackContext);
  ULONG GetFeedbackBufferSize();
  // The value render sizing may use: a measured one within one sample of the
  // nominal, otherwise the nominal.
  ULONG AcceptFeedback(ULONG Value);

 private:
  NTSTATUS BuildIsoOut(PVOID Buffer, PMDL Mdl, ULONG ByteCount, ULONG Milliseconds, PUSBCL_TRANSFER_CALLBACK Callback,
                       PVOID CallbackContext, BOOLEAN Asap, ULONG StartFrame);
  // Packet layouts: each fills the URB's packet offsets and returns the packet
  // count (0: the bytes do not fit one URB).
  ULONG LayoutSynchronous(PURB Urb, ULONG ByteCount, ULONG Milliseconds);
  ULONG LayoutFeedback(PURB Urb, ULONG ByteCount);
  ULONG LayoutPattern(PURB Urb, ULONG ByteCount);
  ULONG CountPatternPackets(ULONG ByteCount);
  NTSTATUS LayoutPatternWithHeaders(PURB Urb, PUCHAR Source, PUCHAR Headers, ULONG HeaderBytes, ULONG Packets,
                                    ULONG ByteCount);
  // The render pattern of the bus speed; returns the position in it.
  ULONG GetRenderPattern(const USHORT **Pattern, PULONG Length) const;
  // Pattern steps (microframes, or frames at full speed) per render packet and
  // render packets per millisecond.
  ULONG RenderStepsPerPacket() const;
  ULONG RenderPacketsPerMs() const;
  static BOOLEAN IsFeedbackInWindow(ULONG Value, ULONG Nominal);
  static NTSTATUS _RecvFeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  ULONG DecodeFeedback(PURB Urb, PTRANSFER_CONTEXT Context);

 public:
  // --- end of isochronous transfers ---

 protected:
  NTSTATUS WalkEntities(PUCHAR Header, PUCHAR HeaderEnd);
  CUSBAudioEntity *CreateEntity(PUCHAR Descriptor);
  NTSTATUS CheckClockTopology();
  BOOLEAN IsEndpointUsable(const USB_ENDPOINT_DESCRIPTOR *Endpoint) const;
  // A class-specific descriptor of the stream's alternate, or NULL when the
  // alternate lacks it or it is too short for the fields the model reads.
  PUCHAR GetGeneral(PSTREAMING_INTERFACE Stream, ULONG Alternate) const;
  PUCHAR GetFormat(PSTREAMING_INTERFACE Stream, ULONG Alternate) const;
  NTSTATUS SelectFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample, ULONG Rate,
                        BOOLEAN UseRatePattern, PULONG MatchedChannels, PULONG ContainerBits,
                        PULONG MaximumBytesPerMs);

 private:
  VOID FreeStreamingInterface(PSTREAMING_INTERFACE Stream);

  // Members in this order.
  ULONG m_FixedSampleRate;
  BOOLEAN m_IsUAC2;
  PUSB_INTERFACE_DESCRIPTOR m_AudioControlInterface;
  CUSBAudioEntity *m_Entities;
  ULONG m_StreamingInterfaceCount;
  PSTREAMING_INTERFACE m_StreamingInterfaces;
  PSTREAMING_INTERFACE m_RenderStream;
  PSTREAMING_INTERFACE m_CaptureStream;
  BOOLEAN m_CommonClock;

 protected:
  // Render rate pattern, position and packet interval (microframes).
  const RATE_PATTERN *m_RenderRatePattern;
  ULONG m_PatternPosition;
  ULONG m_PacketIntervalMicroframes;
};
