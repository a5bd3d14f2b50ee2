// Stand-in for the kernel-mode COM basics that port-class drivers use:
// IUnknown with NTSTATUS QueryInterface, the interface declaration macros and
// the STDMETHOD family. Names and signatures as on 64-bit Windows.
#pragma once

#include <wdm.h>

#ifndef __cplusplus
#error "the port-class stand-in is C++ only"
#endif

// Interface declaration macros (C++ form).
#ifndef interface
#define interface struct
#endif
#define STDMETHODCALLTYPE
#define STDMETHODVCALLTYPE
#define STDAPICALLTYPE
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) interface iface
#define DECLARE_INTERFACE_(iface, baseiface) interface iface : public baseiface
#define DECLSPEC_NOVTABLE

// GUIDs of these headers are defined (weakly) wherever they are seen, so the
// stand-in needs no separate definition unit.
#define TVQ7_DEFINE_GUID_ALWAYS(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C __attribute__((weak)) const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

TVQ7_DEFINE_GUID_ALWAYS(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x46);

#undef INTERFACE
#define INTERFACE IUnknown
DECLARE_INTERFACE(IUnknown) {
  STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
  STDMETHOD_(ULONG, AddRef)(THIS) PURE;
  STDMETHOD_(ULONG, Release)(THIS) PURE;
  // Objects go away through Release, never through an interface pointer; a
  // protected destructor keeps the vtable layout of the real interface.
 protected:
  ~IUnknown() = default;
};
#undef INTERFACE

typedef IUnknown *PUNKNOWN;

// The IUnknown methods every derived interface repeats.
#define DEFINE_ABSTRACT_UNKNOWN()                                                  \
  STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) \
  PURE;                                                                            \
  STDMETHOD_(ULONG, AddRef)(THIS) PURE;                                            \
  STDMETHOD_(ULONG, Release)(THIS) PURE;

// Object creation callback of the port-class framework.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);
