// The wave miniport: the WaveCyclic miniport of the one wave filter, and the
// interface the adapter and the streaming engine call it through.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "activity_gate.h"
#include "adapter.h"
#include "filter.h"
#include "tvq7_kcrt.h"
#include "volume_cache.h"

class CUSBAudioWaveStream;

// The port asks for signal-processing modes through an interface that only
// newer Windows headers name; where its identifier is unknown the miniport
// goes without it.
#if defined(TVQ7_HAVE_MINIPORT_AUDIO_SIGNAL_PROCESSING)
#define USBAUDIO_SIGNAL_PROCESSING 1
#define USBAUDIO_SIGNAL_PROCESSING_BASE , public IMiniportAudioSignalProcessing
#else
#define USBAUDIO_SIGNAL_PROCESSING 0
#define USBAUDIO_SIGNAL_PROCESSING_BASE
#endif

// Identity the filter reports (KSPROPERTY_GENERAL_COMPONENTID).
// {7A3C5E19-4B2D-4F86-9E01-C2D8A6B4F357}
#define USBAUDIO_COMPONENT_PRODUCT \
  { 0x7a3c5e19, 0x4b2d, 0x4f86, { 0x9e, 0x01, 0xc2, 0xd8, 0xa6, 0xb4, 0xf3, 0x57 } }
// {E4B82F61-39D7-4C5A-8A2E-1F6D05C9B873}
#define USBAUDIO_COMPONENT_NAME \
  { 0xe4b82f61, 0x39d7, 0x4c5a, { 0x8a, 0x2e, 0x1f, 0x6d, 0x05, 0xc9, 0xb8, 0x73 } }

// {4D2A7C15-93E8-4F61-B0A4-7E1C5D9F2B38}
TVQ7_DEFINE_IID(IID_IUSBAudioMiniport, 0x4d2a7c15, 0x93e8, 0x4f61, 0xb0, 0xa4, 0x7e, 0x1c, 0x5d, 0x9f, 0x2b, 0x38);

DECLARE_INTERFACE_(IUSBAudioMiniport, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(VOID, NotifyPort)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(VOID, SilenceConsumed)(THIS_ BOOLEAN Capture, PVOID Buffer, ULONG ByteCount) PURE;
  STDMETHOD_(VOID, AdvancePosition)(THIS_ BOOLEAN Capture, ULONG ByteCount, ULONG Milliseconds) PURE;
  STDMETHOD_(VOID, ResyncPosition)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(BOOLEAN, EnterStream)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(VOID, LeaveStream)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(VOID, RequeueRender)(THIS_ BOOLEAN Capture, ULONG ByteCount, ULONG Milliseconds) PURE;
  STDMETHOD_(VOID, RestartCapture)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(NTSTATUS, UnregisterFilter)(THIS_ PDEVICE_OBJECT DeviceObject) PURE;

 protected:
  ~IUSBAudioMiniport() = default;
};

class CUSBAudioWaveMiniport : public IUSBAudioMiniport,
                              public IMiniportWaveCyclic,
                              public IPowerNotify USBAUDIO_SIGNAL_PROCESSING_BASE,
                              public CPoolObject {
 public:
  explicit CUSBAudioWaveMiniport(PUNKNOWN OuterUnknown);
  virtual ~CUSBAudioWaveMiniport();

  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);
  ULONG NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&m_References); }
  ULONG NonDelegatingRelease();

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override {
    return m_OuterUnknown ? m_OuterUnknown->QueryInterface(Iid, Object) : NonDelegatingQueryInterface(Iid, Object);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_OuterUnknown ? m_OuterUnknown->AddRef() : NonDelegatingAddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    return m_OuterUnknown ? m_OuterUnknown->Release() : NonDelegatingRelease();
  }

  // IMiniport / IMiniportWaveCyclic
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description) override;
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                ULONG OutputBufferLength, PVOID ResultantFormat,
                                                PULONG ResultantFormatLength) override;
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                    ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel,
                                    PSERVICEGROUP *ServiceGroup) override;

  // IPowerNotify
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;

#if USBAUDIO_SIGNAL_PROCESSING
  // IMiniportAudioSignalProcessing
  STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) override;
#endif

  // IUSBAudioMiniport
  STDMETHODIMP_(VOID) NotifyPort(BOOLEAN Capture) override;
  STDMETHODIMP_(VOID) SilenceConsumed(BOOLEAN Capture, PVOID Buffer, ULONG ByteCount) override;
  STDMETHODIMP_(VOID) AdvancePosition(BOOLEAN Capture, ULONG ByteCount, ULONG Milliseconds) override;
  STDMETHODIMP_(VOID) ResyncPosition(BOOLEAN Capture) override;
  STDMETHODIMP_(BOOLEAN) EnterStream(BOOLEAN Capture) override;
  STDMETHODIMP_(VOID) LeaveStream(BOOLEAN Capture) override;
  STDMETHODIMP_(VOID) RequeueRender(BOOLEAN Capture, ULONG ByteCount, ULONG Milliseconds) override;
  STDMETHODIMP_(VOID) RestartCapture(BOOLEAN Capture) override;
  STDMETHODIMP_(NTSTATUS) UnregisterFilter(PDEVICE_OBJECT DeviceObject) override;

  DEVICE_POWER_STATE PowerState() const { return m_PowerState; }
  CUSBAudioVolumeCache *VolumeCache() { return &m_VolumeCache; }
  PUSBAUDIOADAPTER Adapter() const { return m_Adapter; }
  PPCFILTER_DESCRIPTOR Filter() const { return m_Filter; }
  // The stream of a direction goes: its slot and gate are closed and cleared.
  VOID StreamGone(CUSBAudioWaveStream *Stream, BOOLEAN Capture);

  // Property handlers (the automation tables name them).
  NTSTATUS ComponentIdProperty(PPCPROPERTY_REQUEST Request);
  NTSTATUS MuteProperty(PPCPROPERTY_REQUEST Request);
  NTSTATUS VolumeProperty(PPCPROPERTY_REQUEST Request);

 private:
  // The direction's stream inside its gate (LeaveDirection after use), or NULL.
  CUSBAudioWaveStream *EnterDirection(BOOLEAN Capture);
  VOID LeaveDirection(BOOLEAN Capture) { m_StreamGate[Capture ? 1 : 0].LeaveGate(); }

  PUNKNOWN m_OuterUnknown;
  volatile LONG m_References;
  PPORTWAVECYCLIC m_Port;
  PUSBAUDIOADAPTER m_Adapter;
  PPCFILTER_DESCRIPTOR m_Filter;
  CUSBAudioVolumeCache m_VolumeCache;  // attached to the description
  CUSBAudioWaveStream *volatile m_Stream[2];  // per direction (render, capture); no reference
  CActivityGate m_StreamGate[2];
  KMUTEX m_StreamLock;  // creation and removal of streams
  DEVICE_POWER_STATE m_PowerState;
};

// Creation function of the miniport (one reference on its non-delegating unknown).
NTSTATUS CreateUSBAudioWaveMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
