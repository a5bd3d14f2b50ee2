// A pin's stream: the WaveCyclic stream and, in the same object, the DMA
// channel whose cyclic buffer the port copies client audio into and out of.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "activity_gate.h"
#include "position_tracker.h"
#include "tvq7_kcrt.h"

class CUSBAudioWaveMiniport;

// Format tags the streams accept (and the extensible sub-formats map onto).
#define USBAUDIO_TAG_PCM 1
#define USBAUDIO_TAG_FLOAT 3
#define USBAUDIO_TAG_ALAW 6
#define USBAUDIO_TAG_MULAW 7

// The client format a stream runs with.
typedef struct _USBAUDIO_STREAM_FORMAT {
  USHORT FormatTag;
  USHORT Channels;
  USHORT BitsPerSample;
  ULONG SampleRate;
  USHORT BlockAlign;
} USBAUDIO_STREAM_FORMAT, *PUSBAUDIO_STREAM_FORMAT;

// Reads and checks a wave data format from a client: STATUS_SUCCESS and the
// format, or STATUS_INVALID_PARAMETER (malformed) / STATUS_NOT_SUPPORTED
// (a tag or sub-format the streams do not carry).
NTSTATUS UsbAudioReadStreamFormat(const KSDATAFORMAT *DataFormat, PUSBAUDIO_STREAM_FORMAT Format);

class CUSBAudioWaveStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CPoolObject {
 public:
  CUSBAudioWaveStream(CUSBAudioWaveMiniport *Miniport, ULONG Pin, BOOLEAN Capture);
  virtual ~CUSBAudioWaveStream();

  // Service group, format, buffer, adapter format record, tracker.
  NTSTATUS Init(const KSDATAFORMAT *DataFormat, PSERVICEGROUP *ServiceGroup);

  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override {
    return NonDelegatingQueryInterface(Iid, Object);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_References); }
  STDMETHODIMP_(ULONG) Release() override;

  // IMiniportWaveCyclicStream
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FrameSize) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
  STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override;
  STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
  STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override;

  // IDmaChannel
  STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
  STDMETHODIMP_(void) FreeBuffer() override;
  STDMETHODIMP_(ULONG) TransferCount() override;
  STDMETHODIMP_(ULONG) MaximumBufferSize() override;
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override;
  STDMETHODIMP_(ULONG) BufferSize() override;
  STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override;
  STDMETHODIMP_(PVOID) SystemAddress() override;
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;
  STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
  STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

  // Called by the miniport for the engine (inside the direction's gate).
  VOID NotifyPort(PPORTWAVECYCLIC Port);
  VOID SilenceConsumed(PVOID Buffer, ULONG ByteCount);
  VOID AdvancePosition(ULONG ByteCount, ULONG Milliseconds) { m_Tracker.Advance(ByteCount, Milliseconds); }
  VOID ResyncPosition() { m_Tracker.SetResync(); }
  BOOLEAN EnterRunning() { return m_Running.EnterGate(); }
  VOID LeaveRunning() { m_Running.LeaveGate(); }
  VOID RequeueRender(ULONG ByteCount, ULONG Milliseconds);
  VOID RestartCapture();

  // Read at dispatch level by the copies; changed under the control lock.
  ULONG Pin() const { return m_Pin; }
  KSSTATE State() const { return (KSSTATE)InterlockedCompareExchange(const_cast<volatile LONG *>(&m_StateWord), 0, 0); }
  ULONG LatencyBytes() const { return m_LatencyBytes; }
  ULONG NotificationFrames() const { return m_NotificationFrames; }
  const USBAUDIO_STREAM_FORMAT &Format() const { return m_Format; }

 private:
  NTSTATUS StartStreaming();
  VOID SetStateWord(KSSTATE State) { InterlockedExchange(&m_StateWord, (LONG)State); }
  ULONG HundredMsBytes(const USBAUDIO_STREAM_FORMAT &Format) const;
  ULONG ComputeLatencyBytes() const;
  // Whether [Address, Address + Bytes) lies inside the current buffer.
  BOOLEAN InBuffer(PVOID Address, ULONG Bytes) const;
  VOID Teardown();

  volatile LONG m_References;
  CUSBAudioWaveMiniport *m_Miniport;  // referenced
  ULONG m_Pin;
  BOOLEAN m_Capture;
  volatile LONG m_StateWord;
  PSERVICEGROUP m_ServiceGroup;  // referenced
  PUCHAR m_Buffer;
  ULONG m_AllocatedSize;
  ULONG m_BufferSize;
  USBAUDIO_STREAM_FORMAT m_Format;
  ULONG m_NotificationFrames;
  ULONG m_QueueOffset;
  ULONG m_FirstTransfer;
  ULONG m_LatencyBytes;
  CActivityGate m_Running;
  CPositionTracker m_Tracker;
  volatile LONG m_Notifying;
  KMUTEX m_ControlLock;  // state and format changes
  // What Init reached, undone by the destructor.
  BOOLEAN m_Acquired;
  BOOLEAN m_FormatSet;
};
