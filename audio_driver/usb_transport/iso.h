// Shared definitions of the isochronous transfer builders.
#pragma once

#include "usbaudio.h"

// Trace flag of the isochronous builders and completions.
#define TRACE_FLAG_ISO 0x00000040

// Pool tag of the per-transfer packet header buffers: "BPMT" as pool tools
// show it (bytes in memory order).
#define PACKET_HEADER_POOL_TAG ((ULONG)'B' | ((ULONG)'P' << 8) | ((ULONG)'M' << 16) | ((ULONG)'T' << 24))

// Devices whose OUT packets start with a 4-byte count of their audio bytes.
#define PACKET_HEADER_VENDOR_ID 0x3E0B
#define PACKET_HEADER_PRODUCT_ID 0x5B3A
#define PACKET_HEADER_BYTES 4

// Feedback values on the wire: 10.14 in three bytes, 16.16 in four.
#define FEEDBACK_BYTES_10_14 3
#define FEEDBACK_BYTES_16_16 4
// The engine accepts a measured value within one sample of the nominal.
#define FEEDBACK_WINDOW 0x10000
