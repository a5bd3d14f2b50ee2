// Property handlers of the wave filter: the filter's component identity and
// the mute and volume nodes. Every size, node id and channel comes from a
// client and is checked before use.
#include "adapter.h"
#include "feature_unit.h"
#include "filter.h"
#include "property_helpers.h"
#include "tvq7_trace.h"
#include "usbaudio.h"
#include "wave_miniport.h"

namespace {

const GUID kManufacturer = {0xd5a47fa8, 0x6d98, 0x11d1, {0xa2, 0x1a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const GUID kProduct = USBAUDIO_COMPONENT_PRODUCT;
const GUID kName = USBAUDIO_COMPONENT_NAME;

// Both nodes give these flags in every form of their basic-support answer: alone in the short form
// and as AccessFlags inside a description.
const ULONG kNodeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// A full basic-support answer: description, one members header, records.
struct MUTE_BASIC_SUPPORT {
  KSPROPERTY_DESCRIPTION Description;
  KSPROPERTY_MEMBERSHEADER Members;
  KSPROPERTY_STEPPING_LONG Range;
};
// The answer is built at fixed byte offsets, so these sizes are part of its layout: 40 for the
// description, 16 for the members header and 16 for each stepping record, hence 40 + 16 + 16 = 72
// for mute.
static_assert(sizeof(MUTE_BASIC_SUPPORT) == 72, "mute basic support is 72 bytes");
static_assert(sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) == 56, "volume header is 56 bytes");
static_assert(sizeof(KSCOMPONENTID) == 72, "component id is 72 bytes");

// The miniport a request is for (the port holds it while the request runs).
CUSBAudioWaveMiniport *MiniportOf(PPCPROPERTY_REQUEST Request) {
  if (!Request || !Request->MajorTarget) return NULL;
  IUSBAudioMiniport *miniport = NULL;
  if (!NT_SUCCESS(Request->MajorTarget->QueryInterface(IID_IUSBAudioMiniport, (PVOID *)&miniport)) || !miniport)
    return NULL;
  // The reference taken by QueryInterface is dropped at once, so callers must not release the
  // pointer, nor keep it once the request is over.
  miniport->Release();
  return static_cast<CUSBAudioWaveMiniport *>(miniport);
}

// ValueSize is the client's buffer size on the way in and the byte count on the way out. Whoever
// still needs the buffer size must read it before this call overwrites it.
VOID Report(PPCPROPERTY_REQUEST Request, ULONG Bytes) { Request->ValueSize = Bytes; }

// Node and property checks shared by mute and volume: the feature unit
// behind a node of the wanted type, or NULL with the status to return.
CUSBAudioFeatureUnit *NodeUnit(CUSBAudioWaveMiniport *Miniport, PPCPROPERTY_REQUEST Request, ULONG PropertyId,
                               const GUID &NodeType, NTSTATUS *Status) {
  *Status = STATUS_UNSUCCESSFUL;
  // A node of ULONG(-1) means the request addresses the filter itself, not a node. That and a
  // wrong property fail with STATUS_UNSUCCESSFUL, while a bad node fails below with
  // STATUS_INVALID_PARAMETER.
  if (Request->Node == ULONG(-1) || !Request->PropertyItem || !Request->PropertyItem->Set ||
      !IsEqualGUID(*Request->PropertyItem->Set, KSPROPSETID_Audio) || Request->PropertyItem->Id != PropertyId)
    return NULL;
  *Status = STATUS_INVALID_PARAMETER;
  PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(Miniport->Filter(), Request->Node);
  // The order matters: each pointer is tested before it is followed, and the terminal and subtype
  // tests are what make the downcast to CUSBAudioFeatureUnit below valid.
  if (!node || !node->Node.Type || !IsEqualGUID(*node->Node.Type, NodeType) || !node->Entity ||
      node->Entity->IsTerminal() || node->Entity->GetSubtype() != UAC_FEATURE_UNIT)
    return NULL;
  *Status = STATUS_SUCCESS;
  return static_cast<CUSBAudioFeatureUnit *>(node->Entity);
}

// Channel of a GET or SET: value and instance of 4 bytes each.
NTSTATUS ReadChannel(PPCPROPERTY_REQUEST Request, PLONG Channel) {
  // Both handlers read or write a 4-byte Value straight after this succeeds, without a size check
  // of their own. On failure Channel is left as it was.
  NTSTATUS status = ValidatePropertyValueSize(Request, sizeof(LONG), sizeof(LONG));
  if (!NT_SUCCESS(status)) return status;
  if (!Request->Instance) {
    Report(Request, 0);
    return STATUS_INVALID_PARAMETER;
  }
  *Channel = *(const LONG *)Request->Instance;
  return STATUS_SUCCESS;
}

// Basic support in the three sizes a client may ask with: everything, the
// description alone (which still tells the full size) or the access flags.
NTSTATUS FillNodeBasicSupport(PPCPROPERTY_REQUEST Request, USHORT Type, ULONG FullSize,
                              const KSPROPERTY_MEMBERSHEADER &Members, const KSPROPERTY_STEPPING_LONG *Ranges,
                              ULONG RangeCount) {
  // Kept in a local because Report replaces ValueSize. With a full size of 88 (two volume
  // channels), a buffer under 40 bytes goes to FillBasicSupport, 40 to 87 bytes get the
  // description alone, and 88 or more get everything.
  ULONG size = Request->ValueSize;
  if (!Request->Value || size < sizeof(KSPROPERTY_DESCRIPTION)) return FillBasicSupport(Request, kNodeAccess, Type);
  PUCHAR out = (PUCHAR)Request->Value;
  PKSPROPERTY_DESCRIPTION description = (PKSPROPERTY_DESCRIPTION)out;
  // Clears the reserved fields too, so no stale buffer content goes back to the client.
  RtlZeroMemory(description, sizeof(*description));
  description->AccessFlags = kNodeAccess;
  description->DescriptionSize = FullSize;
  description->PropTypeSet.Set = KSPROPTYPESETID_General;
  description->PropTypeSet.Id = Type;
  description->PropTypeSet.Flags = 0;
  description->MembersListCount = 1;
  if (size < FullSize) {
    Report(Request, sizeof(KSPROPERTY_DESCRIPTION));
    return STATUS_SUCCESS;
  }
  RtlCopyMemory(out + sizeof(KSPROPERTY_DESCRIPTION), &Members, sizeof(Members));
  // With Ranges NULL the full size is still reported although the records are not written yet; the
  // caller has to fill them in before it returns success.
  if (Ranges) RtlCopyMemory(out + sizeof(KSPROPERTY_DESCRIPTION) + sizeof(Members), Ranges, RangeCount * sizeof(*Ranges));
  Report(Request, FullSize);
  return STATUS_SUCCESS;
}

// Rounds to a multiple of the step, halves away from zero.
LONGLONG RoundToStep(LONGLONG Level, LONGLONG Step) {
  // A step of 0 would divide by zero below, so a level without a usable step passes through
  // unchanged.
  if (Step <= 0) return Level;
  // Division truncates towards zero and the remainder takes the sign of Level. For -250 and step
  // 100, q is -2 and r is -50; twice 50 reaches the step, so q becomes -3 and the result is -300.
  // For 249 the remainder 49 is too small and the result is 200.
  LONGLONG q = Level / Step, r = Level % Step;
  if (r < 0 ? -r * 2 >= Step : r * 2 >= Step) q += Level < 0 ? -1 : 1;
  return q * Step;
}

}  // namespace

// The handlers in the property table are plain functions, so each one finds the miniport through
// the request's major target and passes the request on to the method that does the work.
NTSTATUS NTAPI UsbAudioPropertyHandlerComponentId(PPCPROPERTY_REQUEST PropertyRequest) {
  CUSBAudioWaveMiniport *miniport = MiniportOf(PropertyRequest);
  return miniport ? miniport->ComponentIdProperty(PropertyRequest) : STATUS_INVALID_PARAMETER;
}

NTSTATUS NTAPI UsbAudioPropertyHandlerMute(PPCPROPERTY_REQUEST PropertyRequest) {
  CUSBAudioWaveMiniport *miniport = MiniportOf(PropertyRequest);
  return miniport ? miniport->MuteProperty(PropertyRequest) : STATUS_INVALID_PARAMETER;
}

NTSTATUS NTAPI UsbAudioPropertyHandlerVolume(PPCPROPERTY_REQUEST PropertyRequest) {
  CUSBAudioWaveMiniport *miniport = MiniportOf(PropertyRequest);
  return miniport ? miniport->VolumeProperty(PropertyRequest) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSBAudioWaveMiniport::ComponentIdProperty(PPCPROPERTY_REQUEST Request) {
  // Basic support is tested before the other verbs, so a request that also carries the GET bit is
  // answered as a support query.
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return FillBasicSupport(Request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, USBAUDIO_NO_VARTYPE);
  if (Request->Verb & KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
  if (!(Request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = ValidatePropertyValueSize(Request, sizeof(KSCOMPONENTID), 0);
  // A size query keeps its answer; any other misfit is a bad parameter.
  if (status == STATUS_BUFFER_OVERFLOW) return status;
  if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
  PKSCOMPONENTID id = (PKSCOMPONENTID)Request->Value;
  RtlZeroMemory(id, sizeof(*id));
  id->Manufacturer = kManufacturer;
  id->Product = kProduct;
  id->Name = kName;
  id->Version = 1;
  id->Revision = 0;
  Report(Request, sizeof(KSCOMPONENTID));
  return STATUS_SUCCESS;
}

// The node is checked first for every verb, so even a basic-support query fails on a node that is
// not a mute node of a feature unit.
NTSTATUS CUSBAudioWaveMiniport::MuteProperty(PPCPROPERTY_REQUEST Request) {
  NTSTATUS status;
  CUSBAudioFeatureUnit *unit = NodeUnit(this, Request, KSPROPERTY_AUDIO_MUTE, KSNODETYPE_MUTE, &status);
  if (!unit) return status;
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    // One uniform record describes all channels, which fits the rule below that only channel 0 can
    // be read or set.
    KSPROPERTY_MEMBERSHEADER members = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1,
                                        KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL |
                                            KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM};
    KSPROPERTY_STEPPING_LONG range;
    RtlZeroMemory(&range, sizeof(range));
    range.SteppingDelta = 1;
    range.Bounds.SignedMinimum = 0;
    range.Bounds.SignedMaximum = 1;
    return FillNodeBasicSupport(Request, VT_BOOL, sizeof(MUTE_BASIC_SUPPORT), members, &range, 1);
  }
  BOOLEAN get = (Request->Verb & KSPROPERTY_TYPE_GET) != 0, set = (Request->Verb & KSPROPERTY_TYPE_SET) != 0;
  // Equal flags mean that neither or both of GET and SET were asked for; past this point exactly
  // one is set, so "not get" means SET.
  if (get == set) return STATUS_INVALID_DEVICE_REQUEST;
  LONG channel = 0;
  status = ReadChannel(Request, &channel);
  if (!NT_SUCCESS(status)) return status;
  // The master mute stands for every channel.
  if (channel != 0) {
    Report(Request, 0);
    return STATUS_NOT_SUPPORTED;
  }
  if (get) {
    // The unit delivers one byte but the client's value is a 4-byte BOOL, so the state is widened
    // and reduced to 0 or 1. SET likewise turns any nonzero value into 1.
    UCHAR mute = 0;
    status = unit->GetMute(0, &mute);
    if (!NT_SUCCESS(status)) {
      Report(Request, 0);
      return status;
    }
    *(PULONG)Request->Value = mute ? 1 : 0;
    Report(Request, sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  status = unit->SetMute(0, *(const ULONG *)Request->Value ? 1 : 0);
  Report(Request, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
  return status;
}

NTSTATUS CUSBAudioWaveMiniport::VolumeProperty(PPCPROPERTY_REQUEST Request) {
  NTSTATUS status;
  CUSBAudioFeatureUnit *unit = NodeUnit(this, Request, KSPROPERTY_AUDIO_VOLUMELEVEL, KSNODETYPE_VOLUME, &status);
  if (!unit) return status;
  // Levels come from the cache; the unit is only the node's check.
  ULONG node = Request->Node;
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    ULONG channels = 0;
    BOOLEAN masterOnly = FALSE;
    status = m_VolumeCache.GetChannelCount(node, &channels);
    if (NT_SUCCESS(status)) status = m_VolumeCache.IsMasterOnly(node, &masterOnly);
    if (!NT_SUCCESS(status)) return status;
    // The bound also keeps the size below small: at most 56 + 255 * 16 = 4136 bytes, so the sum
    // cannot overflow.
    if (channels == 0 || channels > 255) return STATUS_INVALID_DEVICE_REQUEST;  // a feature unit has at most 255
    KSPROPERTY_MEMBERSHEADER members = {
        KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), channels,
        masterOnly ? (ULONG)(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL |
                             KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM)
                   : (ULONG)KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    ULONG full = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                 channels * sizeof(KSPROPERTY_STEPPING_LONG);
    // Ranges may differ from channel to channel, so no records are passed and they are written in
    // place below, without a temporary array.
    status = FillNodeBasicSupport(Request, VT_I4, full, members, NULL, 0);
    // ValueSize now holds the bytes reported, not the buffer size. Less than the full size means a
    // shorter form was given, and there is no room for records.
    if (!NT_SUCCESS(status) || Request->ValueSize < full) return status;
    // The whole answer fits: one stepping record per channel after the header.
    PKSPROPERTY_STEPPING_LONG ranges = (PKSPROPERTY_STEPPING_LONG)((PUCHAR)Request->Value +
                                                                   sizeof(KSPROPERTY_DESCRIPTION) +
                                                                   sizeof(KSPROPERTY_MEMBERSHEADER));
    for (ULONG c = 0; c < channels; ++c) {
      LONG minimum = 0, maximum = 0, step = 0;
      status = m_VolumeCache.GetLevelRange(node, (LONG)c, &minimum, &maximum, &step);
      if (!NT_SUCCESS(status)) {
        // A failure midway leaves some records unwritten, so the full size reported earlier is
        // taken back.
        Report(Request, 0);
        return status;
      }
      ranges[c].SteppingDelta = (ULONG)step;
      ranges[c].Reserved = 0;
      ranges[c].Bounds.SignedMinimum = minimum;
      ranges[c].Bounds.SignedMaximum = maximum;
    }
    return STATUS_SUCCESS;
  }
  BOOLEAN get = (Request->Verb & KSPROPERTY_TYPE_GET) != 0, set = (Request->Verb & KSPROPERTY_TYPE_SET) != 0;
  if (get == set) return STATUS_INVALID_DEVICE_REQUEST;
  LONG channel = 0;
  status = ReadChannel(Request, &channel);
  if (!NT_SUCCESS(status)) return status;
  if (get) {
    LONG level = 0;
    status = m_VolumeCache.GetLevel(node, channel, &level);
    if (!NT_SUCCESS(status)) {
      Report(Request, 0);
      return status;
    }
    *(PLONG)Request->Value = level;
    Report(Request, sizeof(LONG));
    return STATUS_SUCCESS;
  }
  // The range of the channel set (every channel shares the first one's
  // when all are set at once).
  LONG minimum = 0, maximum = 0, step = 0;
  // A negative channel addresses all channels: the range is looked up for channel 0, but SetLevel
  // still receives the negative number.
  status = m_VolumeCache.GetLevelRange(node, channel < 0 ? 0 : channel, &minimum, &maximum, &step);
  if (!NT_SUCCESS(status)) {
    Report(Request, 0);
    return status;
  }
  // Rounding comes before clamping, because a bound need not be a multiple of the step. With
  // minimum -12700 and step 256, a request for -12700 rounds to -12800 and is then clamped back to
  // -12700; the reverse order would leave the range.
  LONGLONG level = RoundToStep(*(const LONG *)Request->Value, step);
  if (level < minimum) level = minimum;
  if (level > maximum) level = maximum;
  // After clamping, the level lies within bounds that are LONG themselves, so the narrowing cast
  // loses nothing.
  status = m_VolumeCache.SetLevel(node, channel, (LONG)level);
  Report(Request, NT_SUCCESS(status) ? sizeof(LONG) : 0);
  return status;
}
