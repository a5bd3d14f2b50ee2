/*
 * Answers basic-support queries and checks buffer sizes before a handler touches the value. Both
 * functions speak to the caller through ValueSize as well as the status: on return it holds the
 * bytes written, the size needed, or 0 on a size error. Only a successful size check leaves
 * ValueSize as it came in.
 */
#include "property_helpers.h"

#include "tvq7_trace.h"
#include "filter.h"

// A handler reports the bytes it returns in the request's value size, which
// the port passes back to the caller.
static VOID ReportBytes(PPCPROPERTY_REQUEST PropertyRequest, ULONG Bytes) { PropertyRequest->ValueSize = Bytes; }

NTSTATUS FillBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, USHORT Type) {
  if (!PropertyRequest) return STATUS_INVALID_PARAMETER;
  ULONG size = PropertyRequest->ValueSize;
  PVOID value = PropertyRequest->Value;
  // The larger form is tested first, since a buffer of this size would pass the ULONG test below
  // as well.
  if (value && size >= sizeof(KSPROPERTY_DESCRIPTION)) {
    PKSPROPERTY_DESCRIPTION description = (PKSPROPERTY_DESCRIPTION)value;
    RtlZeroMemory(description, sizeof(*description));
    description->AccessFlags = AccessFlags;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (Type != USBAUDIO_NO_VARTYPE) {
      description->PropTypeSet.Set = KSPROPTYPESETID_General;
      description->PropTypeSet.Id = Type;
      description->PropTypeSet.Flags = 0;
    }
    description->MembersListCount = 0;
    description->Reserved = 0;
    ReportBytes(PropertyRequest, sizeof(KSPROPERTY_DESCRIPTION));
    return STATUS_SUCCESS;
  }
  if (value && size >= sizeof(ULONG)) {
    *(PULONG)value = AccessFlags;
    ReportBytes(PropertyRequest, sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_FILTER, "basic support: value buffer of %lu bytes",
              (unsigned long)size);
  ReportBytes(PropertyRequest, 0);
  return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS ValidatePropertyValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG ValueSize, ULONG InstanceSize) {
  if (!PropertyRequest) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  // A size query gets its answer before the instance size is looked at, so it succeeds in
  // reporting the size whatever InstanceSize is.
  if (PropertyRequest->ValueSize == 0) {
    ReportBytes(PropertyRequest, ValueSize);
    return STATUS_BUFFER_OVERFLOW;
  }
  // The value size must match exactly: for a 4-byte property, 2 gives STATUS_BUFFER_TOO_SMALL and
  // 8 gives STATUS_UNSUCCESSFUL, as does a null Value of the right size.
  if (PropertyRequest->ValueSize < ValueSize || PropertyRequest->InstanceSize < InstanceSize) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else if (PropertyRequest->ValueSize == ValueSize && PropertyRequest->Value) {
    return STATUS_SUCCESS;
  } else {
    status = STATUS_UNSUCCESSFUL;
  }
  // Traced before ReportBytes, which overwrites the size the message shows.
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_FILTER,
              "property sizes: value %lu (needs %lu), instance %lu (needs %lu): 0x%08x",
              (unsigned long)PropertyRequest->ValueSize, (unsigned long)ValueSize,
              (unsigned long)PropertyRequest->InstanceSize, (unsigned long)InstanceSize, (unsigned)status);
  ReportBytes(PropertyRequest, 0);
  return status;
}
