// Object manager of the simulated machine: reference-counted kernel objects
// and the kernel handle table behind ObReferenceObject/ObDereferenceObject,
// ObReferenceObjectByHandle and ZwClose. Other parts of the stand-in (file
// objects, device objects, registry keys) register their objects here so the
// one ZwClose and ObDereferenceObject serve them all.
#pragma once

#include <wdm.h>

// An object type; compare POBJECT_TYPE values by address.
struct _OBJECT_TYPE {
  const char *Name;
};

namespace tvq7sim {

// Called when the last reference goes away.
using ObjectDestroy = void (*)(PVOID object, PVOID context);

// Makes object (any address) a kernel object with one reference.
void ObjectCreate(PVOID object, POBJECT_TYPE type, ObjectDestroy destroy, PVOID context);
bool ObjectIsKnown(PVOID object);
LONG ObjectReferenceCount(PVOID object);  // 0 when unknown
POBJECT_TYPE ObjectTypeOf(PVOID object);  // nullptr when unknown

// A kernel handle for the object; the handle holds a reference that ZwClose
// drops.
HANDLE HandleCreate(PVOID object, ACCESS_MASK grantedAccess);
// The object a handle names, without taking a reference (nullptr when the
// handle is not open or, with a type given, names an object of another type).
PVOID HandleLookup(HANDLE handle, POBJECT_TYPE type = nullptr);
size_t OpenHandleCount();

}  // namespace tvq7sim
