// The per-device adapter object, its interface, the device extension and the
// driver-wide settings of the kernel audio driver.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "activity_gate.h"
#include "asio_transfer.h"
#include "data_paths.h"
#include "engine.h"
#include "tvq7_kcrt.h"
#include "usbaudio.h"

// Trace flag of the driver core.
#define TRACE_FLAG_CORE 0x00000040

// Adapter and miniport objects.
#define USBAUDIO_OBJECT_TAG 'rCcP'  // "PcCr"

struct IUSBAudioMiniport;

// Interface identifiers of the driver's own, defined wherever they are seen.
#if defined(__MINGW32__)
#define TVQ7_DEFINE_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C __declspec(selectany) const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define TVQ7_DEFINE_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C __attribute__((weak)) const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

// {B6F3C1E2-8D47-4A5B-9C1E-5A2F7D3E9B41}
TVQ7_DEFINE_IID(IID_IUSBAudioAdapter, 0xb6f3c1e2, 0x8d47, 0x4a5b, 0x9c, 0x1e, 0x5a, 0x2f, 0x7d, 0x3e, 0x9b, 0x41);

DECLARE_INTERFACE_(IUSBAudioAdapter, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, Init)(THIS_ PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) PURE;
  STDMETHOD_(NTSTATUS, AcquireStreaming)(THIS_ BOOLEAN Capture, BOOLEAN Render, BOOLEAN ExclusiveDsd) PURE;
  STDMETHOD_(NTSTATUS, ReleaseStreaming)(THIS_ BOOLEAN Capture, BOOLEAN Render) PURE;
  STDMETHOD_(VOID, SetMiniport)(THIS_ IUSBAudioMiniport * Miniport) PURE;
  STDMETHOD_(NTSTATUS, SetStreamFormat)(THIS_ BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                        ULONG Rate) PURE;
  STDMETHOD_(NTSTATUS, ChangeStreamFormat)(THIS_ BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                           ULONG Rate) PURE;
  STDMETHOD_(NTSTATUS, CloseStreamFormat)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(NTSTATUS, StartStream)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(NTSTATUS, StopStream)(THIS_ BOOLEAN Capture) PURE;
  STDMETHOD_(VOID, QueueRenderData)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
  STDMETHOD_(VOID, QueueCaptureBuffer)(THIS_ PVOID Buffer, ULONG ByteCount, BOOLEAN LockHeld) PURE;
  STDMETHOD_(VOID, FlushRenderData)(THIS) PURE;
  STDMETHOD_(VOID, FlushCaptureBuffers)(THIS) PURE;
  STDMETHOD_(VOID, OnDeviceRemoval)(THIS) PURE;
  STDMETHOD_(NTSTATUS, IntersectFormat)(THIS_ ULONG PinId, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                                        PULONG MinimumRate, PULONG MaximumRate) PURE;
  STDMETHOD_(NTSTATUS, SelectStreamingMode)(THIS_ USHORT Mode) PURE;
  STDMETHOD_(NTSTATUS, GetSignalProcessingModes)(THIS_ ULONG PinId, GUID * Modes, PULONG Count) PURE;
  STDMETHOD_(NTSTATUS, GetSampleRate)(THIS_ PULONG Rate) PURE;
  STDMETHOD_(NTSTATUS, ChangeSampleRate)(THIS_ ULONG Rate, PULONG Output) PURE;
  STDMETHOD_(NTSTATUS, GetSampleRateRange)(THIS_ PULONG Minimum, PULONG Maximum) PURE;
  STDMETHOD_(NTSTATUS, BuildFilterDescription)(THIS) PURE;
  STDMETHOD_(VOID, FreeFilterDescription)(THIS) PURE;
  STDMETHOD_(PPCFILTER_DESCRIPTOR, GetFilterDescription)(THIS) PURE;
  // Forgets the miniport only when it is the registered one (a miniport
  // destroyed late must not clear its successor).
  STDMETHOD_(VOID, ForgetMiniport)(THIS_ IUSBAudioMiniport * Miniport) PURE;

 protected:
  ~IUSBAudioAdapter() = default;
};
typedef IUSBAudioAdapter *PUSBAUDIOADAPTER;

// The driver's part of the device extension, after the framework's reserve.
typedef struct _ADAPTER_EXTENSION {
  PUSBAUDIOADAPTER Adapter;  // no reference of its own; null until started
  KMUTEX OpenLock;
  ULONG Removing;
} ADAPTER_EXTENSION, *PADAPTER_EXTENSION;

inline PADAPTER_EXTENSION AdapterExtension(PDEVICE_OBJECT FunctionalDeviceObject) {
  return (PADAPTER_EXTENSION)((PUCHAR)FunctionalDeviceObject->DeviceExtension + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

#define ASIO_FILE_CONTEXT_SIGNATURE 0x6173696F  // 'asio'

typedef struct _ASIO_FILE_CONTEXT {
  ULONG Signature;
  IUSBAudioAdapter *Adapter;
  ULONG State;  // 0 closed, 1 open, 2 claimed, 3 prepared, 4 running
} ASIO_FILE_CONTEXT, *PASIO_FILE_CONTEXT;

// Driver-wide values fixed at device start (the last started device's apply).
struct USBAUDIO_TRANSFER_SETTINGS {
  BOOLEAN OldFashioned;
  ULONG RenderMsPerTransfer;       // P
  ULONG RenderTransfersInFlight;   // N
  ULONG RenderContexts;            // contexts allocated at render start
  ULONG CaptureTransfersInFlight;  // 8
  ULONG PacketsPerCaptureTransfer; // "IN URB Size", at least 1
  LONG DumpCapture;                // "gDumpCapture"
  ULONG UsbMargin;                 // "USB Margin", last value read
};
extern USBAUDIO_TRANSFER_SETTINGS g_TransferSettings;
extern POOL_TYPE g_UsbAudioPoolType;
extern ULONG g_UsbAudioPagePriority;
extern PDEVICE_OBJECT g_LastPhysicalDeviceObject;

// Settings: each returns the registry status of the read (defaults applied).
NTSTATUS ReadTransferSettings(PDEVICE_OBJECT PhysicalDeviceObject, const USB_CONTROLLER_INFO_0 *Controller);
NTSTATUS ReadDsdSetting(PDEVICE_OBJECT PhysicalDeviceObject, PULONG Supported);
NTSTATUS ReadDumpSetting(PDEVICE_OBJECT PhysicalDeviceObject);
// "SampleRate": absent gives 48000, written back (a failed write is the result).
NTSTATUS ReadSampleRateSetting(PDEVICE_OBJECT PhysicalDeviceObject, PULONG Rate);
NTSTATUS ReadUsbMarginSetting(PDEVICE_OBJECT PhysicalDeviceObject);

// The wave filter's reference name for a rate, or NULL.
PCWSTR WaveSubdeviceName(ULONG Rate);
NTSTATUS RegisterWaveSubdevice(PDEVICE_OBJECT FunctionalDeviceObject, PUSBAUDIOADAPTER Adapter);

// Start routine registered by AddDevice.
NTSTATUS StartDevice(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

class CUSBAudioAdapter : public IUSBAudioAdapter, public IAdapterPowerManagement, public CPoolObject {
 public:
  explicit CUSBAudioAdapter(PUNKNOWN OuterUnknown);
  virtual ~CUSBAudioAdapter();

  // Non-delegating unknown.
  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);
  ULONG NonDelegatingAddRef();
  ULONG NonDelegatingRelease();

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override {
    return m_OuterUnknown ? m_OuterUnknown->QueryInterface(Iid, Object) : NonDelegatingQueryInterface(Iid, Object);
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return m_OuterUnknown ? m_OuterUnknown->AddRef() : NonDelegatingAddRef();
  }
  STDMETHODIMP_(ULONG) Release() override {
    return m_OuterUnknown ? m_OuterUnknown->Release() : NonDelegatingRelease();
  }

  // IUSBAudioAdapter
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) override;
  STDMETHODIMP_(NTSTATUS) AcquireStreaming(BOOLEAN Capture, BOOLEAN Render, BOOLEAN ExclusiveDsd) override;
  STDMETHODIMP_(NTSTATUS) ReleaseStreaming(BOOLEAN Capture, BOOLEAN Render) override;
  STDMETHODIMP_(VOID) SetMiniport(IUSBAudioMiniport *Miniport) override;
  STDMETHODIMP_(NTSTATUS) SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                          ULONG Rate) override;
  STDMETHODIMP_(NTSTATUS) ChangeStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                             ULONG Rate) override;
  STDMETHODIMP_(NTSTATUS) CloseStreamFormat(BOOLEAN Capture) override;
  STDMETHODIMP_(NTSTATUS) StartStream(BOOLEAN Capture) override;
  STDMETHODIMP_(NTSTATUS) StopStream(BOOLEAN Capture) override;
  STDMETHODIMP_(VOID) QueueRenderData(PVOID Buffer, ULONG ByteCount) override;
  STDMETHODIMP_(VOID) QueueCaptureBuffer(PVOID Buffer, ULONG ByteCount, BOOLEAN LockHeld) override;
  STDMETHODIMP_(VOID) FlushRenderData() override;
  STDMETHODIMP_(VOID) FlushCaptureBuffers() override;
  STDMETHODIMP_(VOID) OnDeviceRemoval() override;
  STDMETHODIMP_(NTSTATUS) IntersectFormat(ULONG PinId, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                                          PULONG MinimumRate, PULONG MaximumRate) override;
  STDMETHODIMP_(NTSTATUS) SelectStreamingMode(USHORT Mode) override;
  STDMETHODIMP_(NTSTATUS) GetSignalProcessingModes(ULONG PinId, GUID *Modes, PULONG Count) override;
  STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG Rate) override;
  STDMETHODIMP_(NTSTATUS) ChangeSampleRate(ULONG Rate, PULONG Output) override;
  STDMETHODIMP_(NTSTATUS) GetSampleRateRange(PULONG Minimum, PULONG Maximum) override;
  STDMETHODIMP_(NTSTATUS) BuildFilterDescription() override;
  STDMETHODIMP_(VOID) FreeFilterDescription() override;
  STDMETHODIMP_(PPCFILTER_DESCRIPTOR) GetFilterDescription() override;
  STDMETHODIMP_(VOID) ForgetMiniport(IUSBAudioMiniport *Miniport) override;

  // IAdapterPowerManagement
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES Capabilities) override;

  // For tests and the engine to come.
  CUSBAudioCL *Model() { return &m_Model; }
  DEVICE_POWER_STATE PowerState() const { return m_PowerState; }
  BOOLEAN IsDsdSupported() const { return m_NativeDsd != 0; }
  BOOLEAN RemovalSeen() const { return m_Removed; }
  IUSBAudioMiniport *RegisteredMiniport() const { return m_Miniport; }
  // Data paths: bytes queued by the WDM render stream, the ASIO render path.
  ULONG RenderQueuedBytes();
  CAsioRenderPath *AsioRenderPath() { return &m_AsioRender; }

  // Streaming engine: USB streaming of a direction for its clients.
  NTSTATUS StartUsbStreaming(BOOLEAN Capture);
  NTSTATUS StopUsbStreaming(BOOLEAN Capture);
  LONG UsbStreamingUsers(BOOLEAN Capture) const { return m_Engine.Dir[Capture ? ENGINE_CAPTURE : ENGINE_RENDER].Users; }
  const ENGINE_STATISTICS &EngineStatistics() const { return m_Engine.Stats; }
  VOID SetTransferObserver(PENGINE_TRANSFER_OBSERVER Observer, PVOID Context) {
    m_Engine.ObserverContext = Context;
    m_Engine.Observer = Observer;
  }
  BOOLEAN IsLockStep() const { return m_Engine.LockStep; }
  BOOLEAN IsCoupled() const { return m_Engine.Coupled; }
  BOOLEAN HasExplicitFeedback() const { return m_Engine.ExplicitFeedback; }

  // Private channel: the device-wide transfer state (rings, queue, write
  // thread) and whether the channel runs (between a good start and a stop).
  CAsioTransfer *AsioTransfer() { return &m_AsioTransfer; }
  BOOLEAN IsAsioClaimed() { return InterlockedCompareExchange(&m_ExclusiveOwner, 0, 0) != 0 ? TRUE : FALSE; }
  BOOLEAN IsAsioRunning() { return InterlockedCompareExchange(&m_AsioRunning, 0, 0) != 0 ? TRUE : FALSE; }
  // Where the buffer size lies between the host's smallest and largest, 0..100
  // (stored at prepare).
  ULONG AsioBufferPercent() const { return m_AsioBufferPercent; }

  // ASIO render path (data_paths.cpp): set up at a channel start when a render
  // ring exists, torn down at stop and when a start fails.
  NTSTATUS SetUpAsioRenderPath(ULONG Percent);
  VOID TearDownAsioRenderPath();

  // Private channel requests (asio_channel.cpp).
  NTSTATUS ChannelAdmit(PASIO_FILE_CONTEXT Context);
  NTSTATUS ChannelControl(PASIO_FILE_CONTEXT Context, PIRP Irp);
  NTSTATUS ChannelReadWrite(PASIO_FILE_CONTEXT Context, PIRP Irp, BOOLEAN Write);
  NTSTATUS ChannelCleanup(PASIO_FILE_CONTEXT Context, PIRP Irp);
  VOID ChannelClose(PASIO_FILE_CONTEXT Context);

 private:
  // Running USB streaming in either direction (the engine's reference counts).
  BOOLEAN IsUsbStreamingRunning();

  // Engine internals (engine*.cpp).
  VOID InitializeEngine();
  VOID DeleteEngine();
  BOOLEAN IsCoupledMode();
  ULONG QueryBusFrame();
  NTSTATUS SelectDeviceFormat(ULONG Direction);
  VOID ResetDeviceFormat(ULONG Direction);
  VOID SetRenderSemaphores();
  NTSTATUS StartEngineThread(ULONG Direction);
  VOID StopEngineThread(ULONG Direction);
  NTSTATUS ArmAndWait(ULONG Direction);
  VOID ShutdownDirection(ULONG Direction);
  VOID CountUp(ULONG Direction);
  VOID CountDown(ULONG Direction);
  VOID FeedbackCountUp();
  VOID FeedbackCountDown();
  static VOID CaptureThread(PVOID Context);
  static VOID RenderThread(PVOID Context);
  VOID CaptureLoop();
  VOID RenderLoop();
  VOID SubmitCapture(PENGINE_TRANSFER Transfer);
  VOID SkipCapture(PENGINE_TRANSFER Transfer);
  // Both directions: a completion joins its list, the DPC drains it.
  static VOID QueueCompleted(ULONG Direction, NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context,
                             ULONG DurationMs);
  PENGINE_TRANSFER NextCompleted(ULONG Direction);
  static VOID CaptureCompletion(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs);
  static KDEFERRED_ROUTINE CaptureDpc;
  VOID ProcessCapture(PENGINE_TRANSFER Transfer);
  BOOLEAN TimingCheck(ULONG Direction, PENGINE_TRANSFER Transfer, ULONG Threshold, ULONG TraceThreshold);
  VOID AlignmentStep(ULONG CapturedBytes);
  VOID CoupledAlignment();
  VOID ArmRender();
  NTSTATUS AllocateRenderContexts();
  VOID FreeRenderContexts();
  VOID BuildRenderTransfer(PENGINE_TRANSFER Transfer);
  static VOID RenderCompletion(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs);
  static KDEFERRED_ROUTINE RenderDpc;
  static IO_WORKITEM_ROUTINE RenderWorkItem;
  VOID ProcessRender(PENGINE_TRANSFER Transfer);
  VOID StartFeedbackRead(PENGINE_TRANSFER Transfer);
  VOID EndFeedbackRead(PENGINE_TRANSFER Transfer);
  static VOID FeedbackCompletion(NTSTATUS Status, ULONG Value, ULONG StartFrame, PVOID Context, ULONG Unused);
  static IO_WORKITEM_ROUTINE FeedbackWorkItem;
  // Data paths (data_paths.cpp), called by the engine at fixed points.
  VOID InitializeDataPaths();
  PDATA_BLOCK NewDataBlock(PVOID Buffer, ULONG ByteCount);
  VOID FreeBlocks(PLIST_ENTRY Head, PKSPIN_LOCK Lock, PULONG QueuedBytes);
  NTSTATUS SelectStreamConverter(BOOLEAN Capture);
  VOID ResetStreamConverter(BOOLEAN Capture);
  ULONG WdmFrameBytes(ULONG Direction);
  VOID FillRenderTransfer(PENGINE_TRANSFER Transfer, BOOLEAN Reused, PRENDER_FILL Fill);
  VOID RenderTransferSubmitted(PENGINE_TRANSFER Transfer, BOOLEAN Submitted, PRENDER_FILL Fill);
  VOID RetireRenderTransfer(PENGINE_TRANSFER Transfer);
  VOID ResetAsioRingsAtRestart();
  LONG ComputeAsioRenderMargin(ULONG Percent);
  VOID RecomputeAsioRenderMargin();
  VOID RenderThreadEnding();
  VOID CaptureForAsioRender(PENGINE_TRANSFER Transfer, ULONG ByteCount);
  VOID CaptureDataPaths(PENGINE_TRANSFER Transfer, ULONG ByteCount);
  UCHAR RenderFillByte();

  // Private channel internals (asio_channel.cpp), inside the channel mutex.
  NTSTATUS AsioPrepare(const struct AsioPrepareRequest *Request);
  NTSTATUS AsioStart(PASIO_FILE_CONTEXT Runner);
  NTSTATUS AsioStop();
  VOID AsioUnprepare();
  NTSTATUS AsioQueryFormat(USHORT FormatTag, ULONG Rate, PULONG RenderChannels, PULONG RenderBits,
                           PULONG CaptureChannels, PULONG CaptureBits);
  NTSTATUS AsioSetSampleRate(ULONG Rate);
  // Removal: the stream stops and the rings go.
  VOID AsioShutdown();

  struct FORMAT_RECORD {
    USHORT FormatTag;
    ULONG Channels;
    ULONG BitsPerSample;
    ULONG SampleRate;
    ULONG BytesPerFrame;
  };

  // Members in this order.
  PUNKNOWN m_OuterUnknown;
  volatile LONG m_References;
  CActivityGate m_Gate;
  CUSBAudioCL m_Model;
  PDEVICE_OBJECT m_PhysicalDeviceObject;
  PDEVICE_OBJECT m_FunctionalDeviceObject;
  DEVICE_POWER_STATE m_PowerState;
  IUSBAudioMiniport *m_Miniport;
  BOOLEAN m_OldFashioned;
  FORMAT_RECORD m_ClientFormat[2];  // [0] render, [1] capture
  FORMAT_RECORD m_DeviceFormat[2];
  BOOLEAN m_InUse[2];
  ULONG m_SampleRate;
  ULONG m_PendingSampleRate;
  BOOLEAN m_BothDirections;
  ULONG m_NativeDsd;
  KMUTEX m_FormatMutex;
  KEVENT m_RemovalEvent;
  USBAUDIO_ENGINE m_Engine;
  PCFILTER_DESCRIPTOR m_Filter;
  BOOLEAN m_HaveFilter;
  KSPIN_LOCK m_ArbitrationLock;
  ULONG m_CaptureClients;
  ULONG m_RenderClients;
  ULONG m_ExclusiveDsd;
  KMUTEX m_ChannelMutex;
  volatile LONG m_AsioRunning;
  KSPIN_LOCK m_AsioRunningLock;
  PASIO_FILE_CONTEXT m_AsioRunner;  // the handle that started it (under the running lock)
  ULONG m_AsioBufferPercent;
  CAsioTransfer m_AsioTransfer;
  volatile LONG m_ExclusiveOwner;
  BOOLEAN m_Removed;
  // Data paths: the WDM queues, the WDM converters ([0] render, [1]
  // capture) and the ASIO render path.
  KSPIN_LOCK m_RenderQueueLock;
  LIST_ENTRY m_RenderQueue;
  ULONG m_RenderQueuedBytes;
  KSPIN_LOCK m_CaptureQueueLock;
  LIST_ENTRY m_CaptureQueue;
  SAMPLE_CONVERTER m_WdmConverter[2];
  volatile LONG m_WdmFrameBytes[2];  // client bytes a frame while the stream's converter is set
  CAsioRenderPath m_AsioRender;
};

// Creates the adapter (one reference, on its non-delegating unknown).
NTSTATUS CreateUSBAudioAdapter(PUNKNOWN *Unknown, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// Private channel seam: the admission of a new handle, and the handlers per
// major function (null where the channel has none).
NTSTATUS UsbAudioChannelAdmit(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context);
typedef NTSTATUS (*USBAUDIO_CHANNEL_HANDLER)(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context, PIRP Irp);
USBAUDIO_CHANNEL_HANDLER UsbAudioChannelHandler(UCHAR MajorFunction);
// Channel state walk-down at close (inside the adapter's gate).
VOID UsbAudioChannelClose(PUSBAUDIOADAPTER Adapter, PASIO_FILE_CONTEXT Context);
