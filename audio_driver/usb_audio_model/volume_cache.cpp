/*
 * Keeps a feature unit's volume levels in memory so that reads and sets need no device request of
 * their own. Attaching a filter finds its first usable volume node, reads ranges and current
 * levels from the device and starts a system thread. A set stores the level, marks the channel
 * pending and signals the wake event; the thread then writes pending channels to the unit. The
 * guarded mutex protects the records and the running flag, but is not held during device writes.
 * Detaching ends the thread before it frees the records.
 */
#include "volume_cache.h"

#include "usbaudio.h"
#include "tvq7_trace.h"
#include "feature_unit.h"
#include "filter.h"

// Node ids run from 0 to NodeCount - 1, so this value stands for no node. A request carrying it
// passes the id comparison on an empty cache, but the zero channel count still rejects it.
#define NO_VOLUME_NODE ((ULONG)-1)

CUSBAudioVolumeCache::CUSBAudioVolumeCache()
    : m_WorkerRunning(FALSE),
      m_WorkerThread(NULL),
      m_VolumeNodeId(NO_VOLUME_NODE),
      m_Unit(NULL),
      m_MasterOnly(FALSE),
      m_ChannelCount(0),
      m_Channels(NULL) {
  KeInitializeGuardedMutex(&m_Mutex);
  KeInitializeEvent(&m_WakeEvent, NotificationEvent, FALSE);
}

CUSBAudioVolumeCache::~CUSBAudioVolumeCache() { DetachVolumeNode(); }

VOID CUSBAudioVolumeCache::Empty() {
  if (m_Channels) ExFreePoolWithTag(m_Channels, USBAUDIO_POOL_TAG);
  m_Channels = NULL;
  m_ChannelCount = 0;
  m_MasterOnly = FALSE;
  m_Unit = NULL;
  m_VolumeNodeId = NO_VOLUME_NODE;
}

// A filter without a usable volume node, or a NULL filter, still starts the worker and succeeds;
// requests then fail because there are no channels.
NTSTATUS CUSBAudioVolumeCache::AttachVolumeNode(const PCFILTER_DESCRIPTOR *Filter) {
  DetachVolumeNode();

  for (ULONG id = 0; Filter && id < Filter->NodeCount; ++id) {
    PUSBAUDIO_FILTER_ELEMENT node = UsbAudioFilterNode(Filter, id);
    // The subtype check has to precede the static_cast below, which does no checking itself.
    if (!node || !node->Node.Type || !IsEqualGUID(*node->Node.Type, KSNODETYPE_VOLUME) || !node->Entity ||
        node->Entity->GetSubtype() != UAC_FEATURE_UNIT)
      continue;
    m_VolumeNodeId = id;
    NTSTATUS status = Fill(static_cast<CUSBAudioFeatureUnit *>(node->Entity));
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "volume node %lu: cache fill 0x%08x", (unsigned long)id,
                  (unsigned)status);
      DetachVolumeNode();
      return status;
    }
    break;
  }

  NTSTATUS status = StartWorker();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "volume worker: 0x%08x", (unsigned)status);
    DetachVolumeNode();
  }
  return status;
}

// The order matters: the worker uses m_Unit and the records, so it must have ended before Empty
// frees them.
VOID CUSBAudioVolumeCache::DetachVolumeNode() {
  StopWorker();
  Empty();
}

// Per-channel volume wins over the master channel; a unit with neither
// leaves the cache empty.
NTSTATUS CUSBAudioVolumeCache::Fill(CUSBAudioFeatureUnit *Unit) {
  BOOLEAN master = Unit->HasVolume(0, TRUE, TRUE);
  ULONG channels = Unit->GetNumChannels();
  ULONG perChannel = 0;
  // GetNumChannels includes master channel 0. With 3, channels 1 and 2 must both have readable and
  // writable volume, giving two records. If channel 2 lacks it, perChannel falls to 0 and a single
  // master record is used, provided the master has volume.
  if (channels > 1) {
    perChannel = channels - 1;
    for (ULONG channel = 1; channel < channels; ++channel) {
      if (!Unit->HasVolume(channel, TRUE, TRUE)) {
        perChannel = 0;
        break;
      }
    }
  }
  if (!perChannel && !master) return STATUS_SUCCESS;

  ULONG count = perChannel ? perChannel : 1;
  PVOLUME_CHANNEL records =
      (PVOLUME_CHANNEL)ExAllocatePoolWithTag(CUSBCL::PoolType(), count * sizeof(VOLUME_CHANNEL), USBAUDIO_POOL_TAG);
  if (!records) return STATUS_NO_MEMORY;
  RtlZeroMemory(records, count * sizeof(VOLUME_CHANNEL));
  m_Channels = records;
  m_ChannelCount = count;
  m_MasterOnly = perChannel == 0;
  m_Unit = Unit;

  for (ULONG i = 0; i < count; ++i) {
    // Records count from 0 while device channels count from 1 after the master, so record 0 is
    // device channel 1, or channel 0 in master-only mode.
    ULONG deviceChannel = m_MasterOnly ? 0 : i + 1;
    SHORT minimum, maximum, volume;
    USHORT resolution;
    NTSTATUS status = Unit->GetVolumeRange(deviceChannel, &minimum, &maximum, &resolution);
    if (NT_SUCCESS(status)) status = Unit->GetVolume(deviceChannel, &volume);
    if (!NT_SUCCESS(status)) {
      Empty();
      return status;
    }
    records[i].Minimum = UsbAudioDeviceToLevel(minimum);
    records[i].Maximum = UsbAudioDeviceToLevel(maximum);
    records[i].Step = UsbAudioDeviceToStep(resolution);
    records[i].Level = UsbAudioDeviceToLevel(volume);
    // The level was just read from the device, so there is nothing to write back.
    records[i].Pending = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioVolumeCache::StartWorker() {
  if (m_WorkerThread) return STATUS_DEVICE_BUSY;
  KeAcquireGuardedMutex(&m_Mutex);
  m_WorkerRunning = TRUE;
  // StopWorker leaves the event signalled, even when no thread ran, so it is reset before a new
  // thread waits on it.
  KeClearEvent(&m_WakeEvent);
  KeReleaseGuardedMutex(&m_Mutex);

  HANDLE handle;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, WorkerRoutine, this);
  if (NT_SUCCESS(status)) {
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, (PVOID *)&m_WorkerThread,
                                       NULL);
    if (!NT_SUCCESS(status)) m_WorkerThread = NULL;
    // The object reference keeps the thread waitable for StopWorker, so the handle is no longer
    // needed.
    ZwClose(handle);
  }
  return status;
}

VOID CUSBAudioVolumeCache::StopWorker() {
  KeAcquireGuardedMutex(&m_Mutex);
  m_WorkerRunning = FALSE;
  KeSetEvent(&m_WakeEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseGuardedMutex(&m_Mutex);
  // The wait comes after the mutex is released because the worker needs it to read the flag. A
  // worker that has already given up leaves its thread object signalled, so the wait returns at
  // once.
  if (m_WorkerThread) {
    KeWaitForSingleObject(m_WorkerThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(m_WorkerThread);
    m_WorkerThread = NULL;
  }
}

VOID CUSBAudioVolumeCache::WorkerRoutine(PVOID Context) {
  static_cast<CUSBAudioVolumeCache *>(Context)->Worker();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CUSBAudioVolumeCache::Worker() {
  ULONG failedPasses = 0;
  for (;;) {
    KeWaitForSingleObject(&m_WakeEvent, Executive, KernelMode, FALSE, NULL);
    KeAcquireGuardedMutex(&m_Mutex);
    BOOLEAN running = m_WorkerRunning;
    // The event is cleared before the pass, so a level set during the pass signals it again and
    // causes another one.
    if (running) KeClearEvent(&m_WakeEvent);
    KeReleaseGuardedMutex(&m_Mutex);
    if (!running) return;

    if (WritePending()) {
      failedPasses = 0;
      continue;
    }
    if (++failedPasses >= USBAUDIO_VOLUME_WRITE_PASSES) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_FILTER, "volume worker: %lu failed passes, levels stay cached",
                  (unsigned long)failedPasses);
      return;
    }
    // Pending channels would otherwise wait for the next SetLevel. Going round the loop also
    // checks the running flag between retries.
    KeSetEvent(&m_WakeEvent, IO_NO_INCREMENT, FALSE);
  }
}

// One pass over the channels; FALSE when a write failed (that channel is
// pending again and the pass stops there).
BOOLEAN CUSBAudioVolumeCache::WritePending() {
  for (ULONG i = 0;; ++i) {
    KeAcquireGuardedMutex(&m_Mutex);
    if (i >= m_ChannelCount) {
      KeReleaseGuardedMutex(&m_Mutex);
      return TRUE;
    }
    BOOLEAN pending = m_Channels[i].Pending != 0;
    LONG level = m_Channels[i].Level;
    // Cleared before the write, so a newer level set while the request is under way marks the
    // channel again and is not lost.
    m_Channels[i].Pending = 0;
    ULONG deviceChannel = m_MasterOnly ? 0 : i + 1;
    KeReleaseGuardedMutex(&m_Mutex);
    if (!pending) continue;

    NTSTATUS status = m_Unit->SetVolume(deviceChannel, UsbAudioLevelToDevice(level));
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_FILTER, "volume channel %lu: write 0x%08x",
                  (unsigned long)deviceChannel, (unsigned)status);
      KeAcquireGuardedMutex(&m_Mutex);
      // Only the mark is restored; the retry reads Level afresh and sends the newest value.
      m_Channels[i].Pending = 1;
      KeReleaseGuardedMutex(&m_Mutex);
      return FALSE;
    }
  }
}

// On success this returns with the mutex held and the caller must release it; on failure it is not
// held.
NTSTATUS CUSBAudioVolumeCache::EnterRequest(ULONG NodeId, LONG Channel, LONG LowestChannel, const VOID *Output) {
  if (NodeId != m_VolumeNodeId) return STATUS_INVALID_DEVICE_REQUEST;
  if (!Output) return STATUS_INVALID_PARAMETER;
  if (Channel < LowestChannel) return STATUS_INVALID_PARAMETER;
  KeAcquireGuardedMutex(&m_Mutex);
  if (m_ChannelCount == 0 || (Channel >= 0 && (ULONG)Channel >= m_ChannelCount)) {
    KeReleaseGuardedMutex(&m_Mutex);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioVolumeCache::GetChannelCount(ULONG NodeId, PULONG ChannelCount) {
  NTSTATUS status = EnterRequest(NodeId, 0, 0, ChannelCount);
  if (!NT_SUCCESS(status)) return status;
  *ChannelCount = m_ChannelCount;
  KeReleaseGuardedMutex(&m_Mutex);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioVolumeCache::GetLevelRange(ULONG NodeId, LONG Channel, PLONG Minimum, PLONG Maximum, PLONG Step) {
  // Three output pointers are folded into one, so a single NULL among them fails the request.
  NTSTATUS status = EnterRequest(NodeId, Channel, 0, (Minimum && Maximum && Step) ? Minimum : NULL);
  if (!NT_SUCCESS(status)) return status;
  *Minimum = m_Channels[Channel].Minimum;
  *Maximum = m_Channels[Channel].Maximum;
  *Step = m_Channels[Channel].Step;
  KeReleaseGuardedMutex(&m_Mutex);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioVolumeCache::GetLevel(ULONG NodeId, LONG Channel, PLONG Level) {
  NTSTATUS status = EnterRequest(NodeId, Channel, 0, Level);
  if (!NT_SUCCESS(status)) return status;
  *Level = m_Channels[Channel].Level;
  KeReleaseGuardedMutex(&m_Mutex);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioVolumeCache::SetLevel(ULONG NodeId, LONG Channel, LONG Level) {
  // Channel -1 is accepted here and means every channel. There is no output pointer to check, so
  // this fills that argument.
  NTSTATUS status = EnterRequest(NodeId, Channel, -1, this);
  if (!NT_SUCCESS(status)) return status;
  BOOLEAN changed = FALSE;
  for (ULONG i = 0; i < m_ChannelCount; ++i) {
    if (Channel >= 0 && (ULONG)Channel != i) continue;
    // An unchanged level causes no device write. Several sets made before the worker reaches the
    // channel collapse into one write of the last level.
    if (m_Channels[i].Level == Level) continue;
    m_Channels[i].Level = Level;
    m_Channels[i].Pending = 1;
    changed = TRUE;
  }
  if (changed) KeSetEvent(&m_WakeEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseGuardedMutex(&m_Mutex);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioVolumeCache::IsMasterOnly(ULONG NodeId, PBOOLEAN MasterOnly) {
  NTSTATUS status = EnterRequest(NodeId, 0, 0, MasterOnly);
  if (!NT_SUCCESS(status)) return status;
  *MasterOnly = m_MasterOnly;
  KeReleaseGuardedMutex(&m_Mutex);
  return STATUS_SUCCESS;
}
