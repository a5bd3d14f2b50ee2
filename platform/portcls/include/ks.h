// Stand-in for the kernel-streaming header: identifiers, property
// descriptions, data formats and ranges, attributes and pin descriptors.
// Names, numeric values, GUID values and 64-bit layouts as on Windows.
#pragma once

#include <wdm.h>

#include "tvq7_guid.h"

// ---------------------------------------------------------------------------
// GUID declaration forms used by the kernel-streaming headers.
//   #define STATIC_KSFOO 0x..., 0x..., ...          initializer list
//   DEFINE_GUIDSTRUCT("...", KSFOO);               the named GUID
//   #define KSFOO DEFINE_GUIDNAMED(KSFOO)          how code refers to it
// Here every named GUID is defined (weakly) where it is seen.
// ---------------------------------------------------------------------------
#ifndef STATICGUIDOF
#define STATICGUIDOF(guid) STATIC_##guid
#endif
#ifndef DEFINE_GUIDEX
// Pastes STATIC_ onto the name to find the initializer list, so that macro must be defined first.
// KSPROPSETID_Pin, for example, is filled from STATIC_KSPROPSETID_Pin. The weak attribute lets
// many source files include this header and still link to one definition.
#define DEFINE_GUIDEX(name) \
  EXTERN_C __attribute__((weak)) const GUID name = TVQ7_GUID(STATICGUIDOF(name))
#endif
// The string is dropped. The value comes from the STATIC_ list alone, so a changed string changes
// nothing.
#define DEFINE_GUIDSTRUCT(guid, name) DEFINE_GUIDEX(name)
// Expands to the bare name. A macro is not expanded again inside its own expansion, so defining
// KSFOO this way ends at the variable KSFOO.
#define DEFINE_GUIDNAMED(name) name

#ifndef SIZEOF_ARRAY
// Valid for true arrays only. For a pointer it would divide the pointer size by the element size.
#define SIZEOF_ARRAY(ar) (sizeof(ar) / sizeof((ar)[0]))
#endif

// Eleven values, as in the other lists: one of 32 bits, two of 16 bits and eight bytes.
#define STATIC_GUID_NULL 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
DEFINE_GUIDSTRUCT("00000000-0000-0000-0000-000000000000", GUID_NULL);
#define GUID_NULL DEFINE_GUIDNAMED(GUID_NULL)

// ---------------------------------------------------------------------------
// Identifiers (property, method and event requests)
// ---------------------------------------------------------------------------
typedef struct {
  // The union exists for alignment. A GUID and two ULONGs need 4 bytes, while the LONGLONG raises
  // it to 8, and the size stays 16 + 4 + 4 = 24 bytes.
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
} KSIDENTIFIER, *PKSIDENTIFIER;

// Three names for one type, so the compiler does not notice when a method is passed where a
// property is expected.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;

// These are separate bits for the Flags field of the identifier, so test them with a mask. A
// topology request, for example, may carry GET and TOPOLOGY together as 0x10000001.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// The 24-byte request followed by the node it is aimed at. Reserved brings the size to 32 bytes, a
// multiple of the 8-byte alignment.
typedef struct {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

// Same layout as KSP_NODE, as is KSE_NODE below, because the three request types are one struct.
typedef struct {
  KSMETHOD Method;
  ULONG NodeId;
  ULONG Reserved;
} KSM_NODE, *PKSM_NODE;

typedef struct {
  KSEVENT Event;
  ULONG NodeId;
  ULONG Reserved;
} KSE_NODE, *PKSE_NODE;

// Type set of property values (the Id is a VARTYPE).
#define STATIC_KSPROPTYPESETID_General \
  0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("97E99BA0-BDEA-11CF-A5D6-28DB04C10000", KSPROPTYPESETID_General);
#define KSPROPTYPESETID_General DEFINE_GUIDNAMED(KSPROPTYPESETID_General)

// Property value types used with KSPROPTYPESETID_General (the OLE variant
// type numbers; kernel headers give the enum but no VARTYPE type).
enum VARENUM {
  // The values are written out because the numbering has gaps, such as from 5 to 11 and from 11 to
  // 16.
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

// Header of a variable-length answer. DescriptionSize covers the whole description including what
// follows, and MembersListCount tells how many member lists come after these 40 bytes.
typedef struct {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

// Alternatives, not bits: 3 means values, although it equals ranges combined with stepped ranges.
// Compare for equality.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003

// Unlike the member kinds above, these are bits and may be combined.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

// Precedes each member list. MembersFlags takes one of the KSPROPERTY_MEMBER_ kinds and Flags
// takes the KSPROPERTY_MEMBER_FLAG_ bits, which are easy to swap because their low values
// coincide.
typedef struct {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

typedef union {
  // Signed and unsigned views of the same 8 bytes. A signed minimum of -1 reads as 0xFFFFFFFF
  // through the unsigned view, so both sides must agree on the value type.
  struct {
    LONG SignedMinimum;
    LONG SignedMaximum;
  };
  struct {
    ULONG UnsignedMinimum;
    ULONG UnsignedMaximum;
  };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef union {
  struct {
    LONGLONG SignedMinimum;
    LONGLONG SignedMaximum;
  };
  struct {
    ULONGLONG UnsignedMinimum;
    ULONGLONG UnsignedMaximum;
  };
} KSPROPERTY_BOUNDS_LONGLONG, *PKSPROPERTY_BOUNDS_LONGLONG;

// Delta, reserved field and bounds take 4 + 4 + 8 = 16 bytes.
typedef struct {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// The delta is already 8 bytes wide, so no reserved field is needed before the bounds: 8 + 16 = 24
// bytes.
typedef struct {
  ULONGLONG SteppingDelta;
  KSPROPERTY_BOUNDS_LONGLONG Bounds;
} KSPROPERTY_STEPPING_LONGLONG, *PKSPROPERTY_STEPPING_LONGLONG;

// ---------------------------------------------------------------------------
// General property set
// ---------------------------------------------------------------------------
#define STATIC_KSPROPSETID_General \
  0x1464EDA5, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT("1464EDA5-6A8F-11D1-9AA7-00A0C9223196", KSPROPSETID_General);
#define KSPROPSETID_General DEFINE_GUIDNAMED(KSPROPSETID_General)

typedef enum { KSPROPERTY_GENERAL_COMPONENTID } KSPROPERTY_GENERAL;

// Four GUIDs and two ULONGs, 72 bytes without padding.
typedef struct {
  GUID Manufacturer;
  GUID Product;
  GUID Component;
  GUID Name;
  ULONG Version;
  ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

// ---------------------------------------------------------------------------
// Pin property set, topology set and categories
// ---------------------------------------------------------------------------
#define STATIC_KSPROPSETID_Pin \
  0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("8C134960-51AD-11CF-878A-94F801C10000", KSPROPSETID_Pin);
#define KSPROPSETID_Pin DEFINE_GUIDNAMED(KSPROPSETID_Pin)

#define STATIC_KSPROPSETID_Topology \
  0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("720D4AC0-7533-11D0-A5D6-28DB04C10000", KSPROPSETID_Topology);
#define KSPROPSETID_Topology DEFINE_GUIDNAMED(KSPROPSETID_Topology)

#define STATIC_KSCATEGORY_BRIDGE \
  0x085AFF00, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("085AFF00-62CE-11CF-A5D6-28DB04C10000", KSCATEGORY_BRIDGE);
#define KSCATEGORY_BRIDGE DEFINE_GUIDNAMED(KSCATEGORY_BRIDGE)

#define STATIC_KSCATEGORY_CAPTURE \
  0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT("65E8773D-8F56-11D0-A3B9-00A0C9223196", KSCATEGORY_CAPTURE);
#define KSCATEGORY_CAPTURE DEFINE_GUIDNAMED(KSCATEGORY_CAPTURE)

// Differs from the capture category in one digit, 3E against 3D in the first field, so compare
// whole GUIDs.
#define STATIC_KSCATEGORY_RENDER \
  0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT("65E8773E-8F56-11D0-A3B9-00A0C9223196", KSCATEGORY_RENDER);
#define KSCATEGORY_RENDER DEFINE_GUIDNAMED(KSCATEGORY_RENDER)

// ---------------------------------------------------------------------------
// Pin interfaces and mediums
// ---------------------------------------------------------------------------
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
// Interfaces and mediums are plain identifiers: Set names the family and Id selects a member of
// it.
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

#define STATIC_KSINTERFACESETID_Standard \
  0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("1A8766A0-62CE-11CF-A5D6-28DB04C10000", KSINTERFACESETID_Standard);
#define KSINTERFACESETID_Standard DEFINE_GUIDNAMED(KSINTERFACESETID_Standard)

// Numbered from 0 in this order. The numbers are used as the Id within KSINTERFACESETID_Standard,
// so new entries must not be inserted in between.
typedef enum {
  KSINTERFACE_STANDARD_STREAMING,
  KSINTERFACE_STANDARD_LOOPED_STREAMING,
  KSINTERFACE_STANDARD_CONTROL
} KSINTERFACE_STANDARD;

#define STATIC_KSMEDIUMSETID_Standard \
  0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("4747B320-62CE-11CF-A5D6-28DB04C10000", KSMEDIUMSETID_Standard);
#define KSMEDIUMSETID_Standard DEFINE_GUIDNAMED(KSMEDIUMSETID_Standard)

#define KSMEDIUM_TYPE_ANYINSTANCE 0

// Starts at 1, so a zero-filled descriptor names neither direction.
typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
  KSPIN_COMMUNICATION_NONE,
  KSPIN_COMMUNICATION_SINK,
  KSPIN_COMMUNICATION_SOURCE,
  KSPIN_COMMUNICATION_BOTH,
  KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// Numbered 0 to 3 from stopped to running, so states can be compared by order, as in KSSTATE_PAUSE
// < KSSTATE_RUN.
typedef enum { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN } KSSTATE, *PKSSTATE;

// ---------------------------------------------------------------------------
// Data formats, ranges and attributes
// ---------------------------------------------------------------------------
typedef union {
  // A header of 4 * 4 + 3 * 16 = 64 bytes, used for both a format and a range.
  struct {
    // Counts the whole structure, including format-specific data that follows the header, so it
    // can be larger than 64.
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  // Raises the alignment to 8 bytes, as in KSIDENTIFIER, without changing the size.
  LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

// Each flag comes as a bit number and a mask made from it. Bit 1 gives mask 2 and bit 2 gives mask
// 4, so the Flags field needs the mask and not the bit number.
#define KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION 0
#define KSDATAFORMAT_TEMPORAL_COMPRESSION (1 << KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION)
#define KSDATAFORMAT_BIT_ATTRIBUTES 1
#define KSDATAFORMAT_ATTRIBUTES (1 << KSDATAFORMAT_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_ATTRIBUTES 1
#define KSDATARANGE_ATTRIBUTES (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES 2
#define KSDATARANGE_REQUIRED_ATTRIBUTES (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)

#define KSATTRIBUTE_REQUIRED 0x00000001

typedef struct {
  // Covers this 24-byte header plus any data that follows it for the given attribute.
  ULONG Size;
  ULONG Flags;
  GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;

typedef struct {
  ULONG Count;
  // An array of Count pointers rather than of structures, because attributes may differ in size.
  PKSATTRIBUTE *Attributes;
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

// The wildcards have no GUID of their own. All three are GUID_NULL, so the field a value stands in
// tells which one is meant.
#define STATIC_KSDATAFORMAT_TYPE_WILDCARD STATIC_GUID_NULL
#define KSDATAFORMAT_TYPE_WILDCARD GUID_NULL
#define STATIC_KSDATAFORMAT_SUBTYPE_WILDCARD STATIC_GUID_NULL
#define KSDATAFORMAT_SUBTYPE_WILDCARD GUID_NULL
#define STATIC_KSDATAFORMAT_SPECIFIER_WILDCARD STATIC_GUID_NULL
#define KSDATAFORMAT_SPECIFIER_WILDCARD GUID_NULL

#define STATIC_KSDATAFORMAT_SUBTYPE_NONE \
  0xE436EB8E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
// A real, non-zero GUID, so "none" does not compare equal to the wildcard.
DEFINE_GUIDSTRUCT("E436EB8E-524F-11CE-9F53-0020AF0BA770", KSDATAFORMAT_SUBTYPE_NONE);
#define KSDATAFORMAT_SUBTYPE_NONE DEFINE_GUIDNAMED(KSDATAFORMAT_SUBTYPE_NONE)

#define STATIC_KSDATAFORMAT_SPECIFIER_NONE \
  0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT("0F6417D6-C318-11D0-A43F-00A0C9223196", KSDATAFORMAT_SPECIFIER_NONE);
#define KSDATAFORMAT_SPECIFIER_NONE DEFINE_GUIDNAMED(KSDATAFORMAT_SPECIFIER_NONE)

// ---------------------------------------------------------------------------
// Pin descriptor
// ---------------------------------------------------------------------------
typedef struct {
  // The arrays here are given as a count and a pointer, and the two must be changed together.
  ULONG InterfacesCount;
  const KSPIN_INTERFACE *Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM *Mediums;
  ULONG DataRangesCount;
  // An array of pointers, unlike Interfaces and Mediums, which are arrays of structures. Ranges
  // can carry extra data after the header, so they have no common element size to step by.
  const PKSDATARANGE *DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID *Category;
  const GUID *Name;
  union {
    // Overlaps ConstrainedDataRangesCount, so setting Reserved to 0 also means no constrained
    // ranges. On 64-bit the pointer starts 8 bytes into the struct and is not covered by it.
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE *ConstrainedDataRanges;
    };
  };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR *PCKSPIN_DESCRIPTOR;

// Node identifier meaning "the filter itself" in topology connections.
#define KSFILTER_NODE ((ULONG)-1)

// Event entries are opaque to drivers of this package.
struct _KSEVENT_ENTRY;
// The type is left incomplete, so code can pass pointers to it but cannot create one or look
// inside.
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
