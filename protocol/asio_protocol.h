// The private channel between the kernel audio driver and the user-mode
// parts: control codes and the records they carry. The kernel includes it
// after wdm.h, user mode after windows.h; both see the same bytes.
#pragma once

#include <stddef.h>  // offsetof

#if !defined(CTL_CODE)
#include <winioctl.h>  // user mode: CTL_CODE and the method/access values
#endif

#define TVQ7_ASIO_CTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_ASIO_GET_RATE_RANGE TVQ7_ASIO_CTL(0)           // out AsioRateRange
#define IOCTL_ASIO_QUERY_FORMAT TVQ7_ASIO_CTL(1)             // in/out AsioFormatQuery
#define IOCTL_ASIO_GET_SAMPLE_RATE TVQ7_ASIO_CTL(2)          // out ULONG rate
#define IOCTL_ASIO_SET_SAMPLE_RATE TVQ7_ASIO_CTL(3)          // in ULONG rate; out ULONG reset-endpoints (optional)
#define IOCTL_ASIO_GET_DSD_SUPPORT TVQ7_ASIO_CTL(4)          // out ULONG 0/1
// Function 0x805 is not used.
#define IOCTL_ASIO_CLAIM TVQ7_ASIO_CTL(6)                    // open -> claimed
#define IOCTL_ASIO_PREPARE TVQ7_ASIO_CTL(7)                  // in AsioPrepareRequest; claimed -> prepared
#define IOCTL_ASIO_START TVQ7_ASIO_CTL(8)                    // prepared -> running
#define IOCTL_ASIO_STOP TVQ7_ASIO_CTL(9)                     // running -> prepared
#define IOCTL_ASIO_UNPREPARE TVQ7_ASIO_CTL(10)               // prepared -> claimed
#define IOCTL_ASIO_RELEASE TVQ7_ASIO_CTL(11)                 // claimed -> open
#define IOCTL_ASIO_GET_URB_SIZE TVQ7_ASIO_CTL(12)            // out ULONG packets per capture transfer
#define IOCTL_ASIO_READ_URB_SIZE_SETTING TVQ7_ASIO_CTL(13)   // out ULONG stored setting
#define IOCTL_ASIO_WRITE_URB_SIZE_SETTING TVQ7_ASIO_CTL(14)  // in ULONG new setting

// Format tags of the records (as in the wave format tags).
#define ASIO_FORMAT_TAG_PCM 1
#define ASIO_FORMAT_TAG_IEEE_FLOAT 3

#pragma pack(push, 1)

typedef struct AsioRateRange {
  ULONG MinimumRate;  // Hz
  ULONG MaximumRate;  // Hz
} AsioRateRange;

typedef struct AsioFormatQuery {
  USHORT FormatTag;              // in: ASIO_FORMAT_TAG_*
  ULONG SampleRate;              // in: Hz
  ULONG RenderChannels;          // out
  ULONG RenderBitsPerSample;     // out: container bits
  ULONG CaptureChannels;         // out
  ULONG CaptureBitsPerSample;    // out
} AsioFormatQuery;

typedef struct AsioPrepareRequest {
  ULONG FramesPerBuffer;     // not 0
  ULONG InputActive;         // non-zero: capture ring wanted
  ULONG OutputActive;        // non-zero: render ring wanted
  ULONG BufferSizePercent;   // 0..100 between the host's smallest and largest buffer; more counts as 100
  USHORT Dsd;                // 1 = native DSD, 0 = PCM; also the streaming mode selected
  USHORT FormatTag;          // ASIO_FORMAT_TAG_*; any other value is refused
} AsioPrepareRequest;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ULONG) == 4 && sizeof(USHORT) == 2, "record field sizes");

static_assert(IOCTL_ASIO_GET_RATE_RANGE == 0x222000, "control code");
static_assert(IOCTL_ASIO_QUERY_FORMAT == 0x222004, "control code");
static_assert(IOCTL_ASIO_GET_SAMPLE_RATE == 0x222008, "control code");
static_assert(IOCTL_ASIO_SET_SAMPLE_RATE == 0x22200C, "control code");
static_assert(IOCTL_ASIO_GET_DSD_SUPPORT == 0x222010, "control code");
static_assert(IOCTL_ASIO_CLAIM == 0x222018, "control code");
static_assert(IOCTL_ASIO_PREPARE == 0x22201C, "control code");
static_assert(IOCTL_ASIO_START == 0x222020, "control code");
static_assert(IOCTL_ASIO_STOP == 0x222024, "control code");
static_assert(IOCTL_ASIO_UNPREPARE == 0x222028, "control code");
static_assert(IOCTL_ASIO_RELEASE == 0x22202C, "control code");
static_assert(IOCTL_ASIO_GET_URB_SIZE == 0x222030, "control code");
static_assert(IOCTL_ASIO_READ_URB_SIZE_SETTING == 0x222034, "control code");
static_assert(IOCTL_ASIO_WRITE_URB_SIZE_SETTING == 0x222038, "control code");

static_assert(sizeof(AsioRateRange) == 8, "AsioRateRange size");
static_assert(offsetof(AsioRateRange, MinimumRate) == 0 && offsetof(AsioRateRange, MaximumRate) == 4,
              "AsioRateRange layout");

static_assert(sizeof(AsioFormatQuery) == 22, "AsioFormatQuery size");
static_assert(offsetof(AsioFormatQuery, FormatTag) == 0 && offsetof(AsioFormatQuery, SampleRate) == 2 &&
                  offsetof(AsioFormatQuery, RenderChannels) == 6 &&
                  offsetof(AsioFormatQuery, RenderBitsPerSample) == 10 &&
                  offsetof(AsioFormatQuery, CaptureChannels) == 14 &&
                  offsetof(AsioFormatQuery, CaptureBitsPerSample) == 18,
              "AsioFormatQuery layout");

static_assert(sizeof(AsioPrepareRequest) == 20, "AsioPrepareRequest size");
static_assert(offsetof(AsioPrepareRequest, FramesPerBuffer) == 0 && offsetof(AsioPrepareRequest, InputActive) == 4 &&
                  offsetof(AsioPrepareRequest, OutputActive) == 8 &&
                  offsetof(AsioPrepareRequest, BufferSizePercent) == 12 && offsetof(AsioPrepareRequest, Dsd) == 16 &&
                  offsetof(AsioPrepareRequest, FormatTag) == 18,
              "AsioPrepareRequest layout");
#endif
