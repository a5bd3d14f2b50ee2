// Volume levels of the filter's volume node, answered from memory; changes
// reach the device from a worker thread so property requests never wait for
// the bus.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "tvq7_kcrt.h"

class CUSBAudioFeatureUnit;

// One cached channel; all values in 1/65536 dB.
typedef struct _VOLUME_CHANNEL {
  LONG Minimum;
  LONG Maximum;
  LONG Step;
  LONG Level;     // 0x80000000 = silence
  UCHAR Pending;  // level not yet written to the device
} VOLUME_CHANNEL, *PVOLUME_CHANNEL;

// Passes in a row the worker tries before it gives up writing.
#define USBAUDIO_VOLUME_WRITE_PASSES 10

class CUSBAudioVolumeCache : public CPoolObject {
 public:
  CUSBAudioVolumeCache();
  virtual ~CUSBAudioVolumeCache();

  NTSTATUS AttachVolumeNode(const PCFILTER_DESCRIPTOR *Filter);
  VOID DetachVolumeNode();

  NTSTATUS GetChannelCount(ULONG NodeId, PULONG ChannelCount);
  NTSTATUS GetLevelRange(ULONG NodeId, LONG Channel, PLONG Minimum, PLONG Maximum, PLONG Step);
  NTSTATUS GetLevel(ULONG NodeId, LONG Channel, PLONG Level);
  // Channel -1 sets every channel.
  NTSTATUS SetLevel(ULONG NodeId, LONG Channel, LONG Level);
  NTSTATUS IsMasterOnly(ULONG NodeId, PBOOLEAN MasterOnly);

  // Node id of the cached volume node, ULONG(-1) when none.
  ULONG GetVolumeNodeId() const { return m_VolumeNodeId; }

 private:
  NTSTATUS Fill(CUSBAudioFeatureUnit *Unit);
  VOID Empty();
  NTSTATUS StartWorker();
  VOID StopWorker();
  // Checks shared by the queries; on success the mutex is held.
  NTSTATUS EnterRequest(ULONG NodeId, LONG Channel, LONG LowestChannel, const VOID *Output);
  static VOID WorkerRoutine(PVOID Context);
  VOID Worker();
  BOOLEAN WritePending();

  BOOLEAN m_WorkerRunning;
  PKTHREAD m_WorkerThread;
  KGUARDED_MUTEX m_Mutex;
  KEVENT m_WakeEvent;
  ULONG m_VolumeNodeId;
  CUSBAudioFeatureUnit *m_Unit;
  BOOLEAN m_MasterOnly;
  ULONG m_ChannelCount;
  PVOLUME_CHANNEL m_Channels;
};
