// Windows build only: a driver image that includes every platform header the
// drivers use and references the import of each routine they call from
// portcls.sys and usbd.sys, so the clash fixes and our portcls.sys import
// library are proven at link time before the real drivers need them.
#include <ntddk.h>
#include <wdm.h>

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>

#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>

#include "tvq7_kcrt.h"
#include "tvq7_wide.h"

namespace {

// A pool-allocated class with virtual functions: brings in the runtime's
// delete and pure-virtual handler the way driver classes do.
class CBase : public CPoolObject {
 public:
  virtual ~CBase() {}
  virtual NTSTATUS Run() = 0;
};

class CDerived : public CBase {
 public:
  NTSTATUS Run() override { return STATUS_SUCCESS; }
};

PVOID volatile g_sink;

}  // namespace

extern "C" DRIVER_INITIALIZE DriverEntry;
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  // Never true at run time; the branch keeps every reference without calling it.
  if (driver == NULL && registry_path == NULL) {
    g_sink = (PVOID)PcAddAdapterDevice;
    g_sink = (PVOID)PcInitializeAdapterDriver;
    g_sink = (PVOID)PcNewPort;
    g_sink = (PVOID)PcNewMiniport;
    g_sink = (PVOID)PcRegisterSubdevice;
    g_sink = (PVOID)PcRegisterAdapterPowerManagement;
    g_sink = (PVOID)PcNewServiceGroup;
    g_sink = (PVOID)PcDispatchIrp;
    g_sink = (PVOID)PcRegisterPhysicalConnection;
    g_sink = (PVOID)PcCompleteIrp;
    g_sink = (PVOID)PcForwardIrpSynchronous;
    g_sink = (PVOID)PcGetTimeInterval;
    g_sink = (PVOID)USBD_ParseConfigurationDescriptorEx;
    g_sink = (PVOID)USBD_ParseDescriptors;
    g_sink = (PVOID)USBD_CreateConfigurationRequestEx;
    g_sink = (PVOID)USBD_QueryBusTime;
    g_sink = (PVOID)RtlIsNtDdiVersionAvailable;
    g_sink = (PVOID)RtlGetVersion;
  }

  CBase *object = new (NonPagedPoolNx, 'kChL') CDerived();
  NTSTATUS status = object ? object->Run() : STATUS_INSUFFICIENT_RESOURCES;
  delete object;

  static const UNICODE_STRING kName = RTL_CONSTANT_STRING(WIDE("linkcheck"));
  DbgPrint("%wZ\n", &kName);
  return status;
}
