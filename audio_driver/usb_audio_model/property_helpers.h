// Helpers the miniports' property handlers answer kernel-streaming property
// requests with.
#pragma once

#include <wdm.h>
#include <portcls.h>

// Value type (a VT_ number) for FillBasicSupport when the description names
// none.
#define USBAUDIO_NO_VARTYPE ((USHORT)0xFFFF)

// Answers a basic-support request: the full 40-byte description when the
// value buffer holds it, only the access flags when it holds 4 bytes.
NTSTATUS FillBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, USHORT Type);

// Checks the value and instance sizes of a GET or SET request against the
// sizes the property needs; a zero-size value buffer asks for the size.
NTSTATUS ValidatePropertyValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG ValueSize, ULONG InstanceSize);
