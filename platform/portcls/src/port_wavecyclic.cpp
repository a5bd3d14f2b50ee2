// The WaveCyclic port: initialisation with its miniport and registration as
// a subdevice. Pins and streams come with the kernel-streaming machinery.
#include "framework_internal.h"

namespace tvq7sim {
namespace portcls {

namespace {

class CPortWaveCyclic : public IPortWaveCyclic, public PortCommon {
 public:
  CPortWaveCyclic() : PortCommon("WaveCyclic port") {}

  PUNKNOWN PortUnknown() override { return static_cast<IPortWaveCyclic *>(this); }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (QueryCommon(iid, object)) return STATUS_SUCCESS;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortWaveCyclic)) {
      *object = static_cast<IPortWaveCyclic *>(this);
      AddRefObject();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefObject(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseObject(); }

  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                               PRESOURCELIST ResourceList) override {
    return InitCommon(DeviceObject, UnknownMiniport, IID_IMiniportWaveCyclic, [&](PUNKNOWN miniport) {
      return static_cast<PMINIPORTWAVECYCLIC>(miniport)->Init(UnknownAdapter, ResourceList, this);
    });
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                            PULONG result) override {
    return GetDevicePropertyCommon(property, length, buffer, result);
  }
  STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *key, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                         PULONG) override {
    if (key) *key = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(VOID) Notify(PSERVICEGROUP ServiceGroup) override {
    if (ServiceGroup) ServiceGroup->RequestService();
  }
  STDMETHODIMP_(NTSTATUS) NewSlaveDmaChannel(PDMACHANNELSLAVE *channel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG,
                                             BOOLEAN, DMA_SPEED) override {
    if (channel) *channel = nullptr;
    return STATUS_NOT_SUPPORTED;  // a USB function has no system DMA
  }
  STDMETHODIMP_(NTSTATUS) NewMasterDmaChannel(PDMACHANNEL *channel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                                              DMA_WIDTH, DMA_SPEED) override {
    if (channel) *channel = nullptr;
    return STATUS_NOT_SUPPORTED;
  }
};

}  // namespace

NTSTATUS CreateWaveCyclicPort(PPORT *port) {
  auto *p = new CPortWaveCyclic();
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  *port = static_cast<IPortWaveCyclic *>(p);
  return STATUS_SUCCESS;
}

}  // namespace portcls
}  // namespace tvq7sim
