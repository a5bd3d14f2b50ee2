// What a user-mode kernel-streaming client sees: the identifiers, records and
// control codes of a filter's properties, pin creation and streaming, and
// KsCreatePin. Names, values and 64-bit layouts as on Windows.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <string>

#ifndef GUID_DEFINED
#define GUID_DEFINED
// The guard lets a Windows header that already defined GUID win. The layout is 16 bytes without
// padding, which the record sizes asserted further down count on.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
typedef const GUID &REFGUID_KS;

// Equal only when all 16 bytes match: three fields one by one, then the last eight bytes as a
// single 64-bit value.
inline bool KsGuidEqual(const GUID &a, const GUID &b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         *reinterpret_cast<const uint64_t *>(a.Data4) == *reinterpret_cast<const uint64_t *>(b.Data4);
}

namespace ksuser {
constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr GUID KSPROPSETID_Connection = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID KSINTERFACESETID_Standard = {0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID KSMEDIUMSETID_Standard = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The PCM and float subtypes differ from each other in Data1 alone, 1 against 3.
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010,
                                                  {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE,
                                                      {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
}  // namespace ksuser

#define FILE_DEVICE_KS 0x0000002f
// METHOD_NEITHER hands the driver the caller's own buffer addresses, so the buffers must stay in
// place until the request has completed. The access bits differ for writes and reads: the codes
// come out as 0x2F0003, 0x2F8013 and 0x2F4017.
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_WRITE_STREAM CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// The direction is seen from the filter: a render pin takes data in, a capture pin gives data out.
#define KSPIN_DATAFLOW_IN 1
#define KSPIN_DATAFLOW_OUT 2
#define KSPIN_COMMUNICATION_SINK 1
#define KSPIN_COMMUNICATION_BOTH 3
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSDATARANGE_ATTRIBUTES 0x2

// The position in the list is the property id on the wire, from 0 to 7, so DATAINTERSECTION is 4.
// Inserting or reordering a name would change the requests sent.
enum {
  KSPROPERTY_PIN_CINSTANCES,
  KSPROPERTY_PIN_CTYPES,
  KSPROPERTY_PIN_DATAFLOW,
  KSPROPERTY_PIN_DATARANGES,
  KSPROPERTY_PIN_DATAINTERSECTION,
  KSPROPERTY_PIN_INTERFACES,
  KSPROPERTY_PIN_MEDIUMS,
  KSPROPERTY_PIN_COMMUNICATION,
};
enum { KSPROPERTY_CONNECTION_STATE, KSPROPERTY_CONNECTION_PRIORITY, KSPROPERTY_CONNECTION_DATAFORMAT,
       KSPROPERTY_CONNECTION_ALLOCATORFRAMING };
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_POSITION 5
#define KSPROPERTY_AUDIO_MUTE 13

typedef enum { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN } KSSTATE;

// One 24-byte record serves four uses. In a property request Flags says get or set; in an
// interface or medium it is left zero here.
typedef struct {
  GUID Set;
  ULONG Id;
  ULONG Flags;
} KSPROPERTY, KSIDENTIFIER, KSPIN_INTERFACE, KSPIN_MEDIUM;

typedef struct {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
} KSP_PIN;

typedef struct {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
} KSP_NODE;

// Size counts this header together with the items behind it: one 88-byte audio range gives 8 + 88
// = 96.
typedef struct {
  ULONG Size;
  ULONG Count;
} KSMULTIPLE_ITEM;

// FormatSize covers the whole record, including whatever follows these 64 bytes, so a reader knows
// how far the format extends.
typedef struct {
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
} KSDATAFORMAT, KSDATARANGE;

// The fields end at 64 + 5 * 4 = 84 bytes; the alignment rounds the size up to 88.
typedef struct alignas(8) {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO;

#pragma pack(push, 1)
// Packing keeps this record at 18 bytes instead of 20, so the extensible fields follow directly:
// 18 + 2 + 4 + 16 = 40, and 104 with the data format in front.
typedef struct {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} KS_WAVEFORMATEX;

typedef struct {
  KS_WAVEFORMATEX Format;
  WORD wValidBitsPerSample;
  DWORD dwChannelMask;
  GUID SubFormat;
} KS_WAVEFORMATEXTENSIBLE;

typedef struct {
  KSDATAFORMAT DataFormat;
  KS_WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#pragma pack(pop)

typedef struct {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
} KSPRIORITY;

// Four bytes of padding precede PinToHandle in a 64-bit build: 24 + 24 + 4 + 4 + 8 + 8 = 72.
typedef struct {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
} KSPIN_CONNECT;

typedef struct {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME;

// FrameExtent is the size of the buffer at Data and DataUsed the part that holds data. A write
// sets both; a read starts with DataUsed at 0 and finds the recorded byte count there afterwards.
typedef struct {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;
} KSSTREAM_HEADER;

#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004

typedef struct {
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
} KSAUDIO_POSITION;

typedef struct {
  ULONG OptionsFlags;
  ULONG PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
} KSALLOCATOR_FRAMING;

// These records travel as raw bytes, so a changed size must stop the build rather than shift
// fields at run time.
static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY");
static_assert(sizeof(KSPIN_CONNECT) == 72, "KSPIN_CONNECT");
static_assert(sizeof(KSSTREAM_HEADER) == 56, "KSSTREAM_HEADER");
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "KSDATAFORMAT_WAVEFORMATEXTENSIBLE");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO");

// Creates a pin below the filter opened from filterPath (the filter's handle
// names the filter, here by its path): the connect record and the data format
// (connect->... followed by format->FormatSize bytes). Returns a Win32 error.
DWORD KsCreatePin(const std::u16string &filterPath, const KSPIN_CONNECT *connect, const KSDATAFORMAT *format,
                  DWORD access, PHANDLE pin);
