// The WaveCyclic port: initialisation with its miniport, registration as a
// subdevice, the filter's kernel-streaming requests (pin properties, data
// intersection through the miniport, node and filter properties through the
// miniport's automation tables) and its pins. A pin is created below a filter
// handle with a KSPIN_CONNECT and a data format; the port checks them, has
// the miniport create the stream and takes the stream's DMA channel and
// service group. Clients queue KSSTREAM_HEADERs; the port's service routine,
// run at DISPATCH_LEVEL whenever the miniport notifies the service group,
// copies render data into the cyclic buffer ahead of the stream's position
// (silence where the client supplied nothing) and capture data out of it
// behind the position.
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "framework_internal.h"
#include "tvq7sim/portcls_wave.h"
#include "tvq7sim/registry.h"

namespace tvq7sim {
namespace portcls {

namespace {

constexpr ULONG kPinTag = 'nPcP';          // "PcPn"
constexpr ULONG kNotificationMs = 10;      // the port's service interval
constexpr ULONG kDefaultBufferMs = 100;    // a DMA channel the miniport left empty
constexpr ULONG kMaxFormatBytes = 4096;    // no wave format comes near it

const PCPIN_DESCRIPTOR *PinAt(const PCFILTER_DESCRIPTOR *d, ULONG id) {
  // The id can come straight from a client, so the bounds are checked here and callers test for
  // null. The step between descriptors is the filter's own PinSize, which may exceed the structure
  // known here; 0 means the plain size.
  if (!d || id >= d->PinCount || !d->Pins) return nullptr;
  return reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(d->Pins) +
                                                    size_t(id) * (d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR)));
}

const PCNODE_DESCRIPTOR *NodeAt(const PCFILTER_DESCRIPTOR *d, ULONG id) {
  // Follows the same rules as PinAt, with the step taken from NodeSize.
  if (!d || id >= d->NodeCount || !d->Nodes) return nullptr;
  return reinterpret_cast<const PCNODE_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(d->Nodes) +
                                                     size_t(id) * (d->NodeSize ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR)));
}

bool Wildcard(const GUID &g) { return IsEqualGUID(g, GUID_NULL); }
// A null GUID on either side matches anything, so both a pin's range and a client's range can
// leave a field open.
bool GuidMatch(const GUID &a, const GUID &b) { return Wildcard(a) || Wildcard(b) || IsEqualGUID(a, b); }

// Rounds up to a multiple of 8: 84 becomes 88 and 88 stays 88.
ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

// The pin's data ranges without the attribute lists that follow a range
// flagged KSDATARANGE_ATTRIBUTES.
template <typename F>
void ForEachRange(const PCPIN_DESCRIPTOR *pin, F f) {
  const KSPIN_DESCRIPTOR &k = pin->KsPinDescriptor;
  for (ULONG i = 0; k.DataRanges && i < k.DataRangesCount; ++i) {
    const KSDATARANGE *r = k.DataRanges[i];
    if (!r) continue;
    const KSATTRIBUTE_LIST *attributes = nullptr;
    // A flagged range is followed by its attribute list in the next slot of the same array. The
    // extra step over that slot keeps the list from being read as a range. The callback ends the
    // walk by returning false.
    if ((r->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < k.DataRangesCount) {
      attributes = reinterpret_cast<const KSATTRIBUTE_LIST *>(k.DataRanges[i + 1]);
      ++i;
    }
    if (!f(r, attributes)) return;
  }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  // The request may be gone once IoCompleteRequest has been called, so the status returned is the
  // argument and not a field of irp. Callers must not touch irp after this either.
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A wave format record inside a data format, checked for consistency.
// Returns the WAVEFORMATEX or null.
const WAVEFORMATEX *CheckWaveFormat(const KSDATAFORMAT *format, ULONG size, NTSTATUS *why) {
  *why = STATUS_NO_MATCH;
  // The buffer must hold the fixed header before FormatSize can be read, and FormatSize must stay
  // inside the buffer. Bad sizes or fields give STATUS_INVALID_PARAMETER; a well-formed header of
  // another kind keeps STATUS_NO_MATCH. On success *why means nothing.
  if (size < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > size) {
    *why = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  if (!IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
      !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return nullptr;
  if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
    *why = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  auto *wf = reinterpret_cast<const WAVEFORMATEX *>(format + 1);
  // cbSize counts the bytes after the WAVEFORMATEX, and they must lie within the stated format
  // size before the extensible fields are read.
  if (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + wf->cbSize > format->FormatSize) {
    *why = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  // The derived fields must agree with the basic ones. Stereo with 16 bits at 48000 Hz needs a
  // block align of 2 x 2 = 4 and 48000 x 4 = 192000 bytes per second. Later code divides by the
  // block align, so a zero must not get through.
  if (!wf->nChannels || !wf->nSamplesPerSec || !wf->wBitsPerSample || (wf->wBitsPerSample % 8) ||
      wf->nBlockAlign != wf->nChannels * (wf->wBitsPerSample / 8) ||
      wf->nAvgBytesPerSec != wf->nSamplesPerSec * wf->nBlockAlign) {
    *why = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  GUID sub = format->SubFormat;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (wf->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
      *why = STATUS_INVALID_PARAMETER;
      return nullptr;
    }
    auto *x = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wf);
    // Fewer valid bits than the container holds is allowed, for example 24 in 32, but not more.
    // The sub-format is stated twice, in the header and in the record, and both must agree.
    if (x->Samples.wValidBitsPerSample > wf->wBitsPerSample || !IsEqualGUID(x->SubFormat, sub)) {
      *why = STATUS_INVALID_PARAMETER;
      return nullptr;
    }
  } else {
    // The sub-format of a plain tag is the tag's own GUID.
    GUID tagged = KSDATAFORMAT_SUBTYPE_PCM;
    // These GUIDs differ just in Data1, which holds the format tag, so the PCM one serves as a
    // template.
    tagged.Data1 = wf->wFormatTag;
    if (!IsEqualGUID(tagged, sub)) {
      *why = STATUS_INVALID_PARAMETER;
      return nullptr;
    }
  }
  return wf;
}

// Does the format fall in the range?
bool FormatInRange(const KSDATAFORMAT *format, const WAVEFORMATEX *wf, const KSDATARANGE *range) {
  if (!GuidMatch(range->MajorFormat, format->MajorFormat) || !GuidMatch(range->SubFormat, format->SubFormat) ||
      !GuidMatch(range->Specifier, format->Specifier))
    return false;
  // A range too short to carry audio limits sets none, so matching GUIDs are enough.
  if (range->FormatSize < sizeof(KSDATARANGE_AUDIO)) return true;
  auto *a = reinterpret_cast<const KSDATARANGE_AUDIO *>(range);
  ULONG valid = wf->wBitsPerSample;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    valid = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wf)->Samples.wValidBitsPerSample;
  // Zero valid bits are read as the full container size.
  if (!valid) valid = wf->wBitsPerSample;
  // Either the valid bits or the container size may satisfy the bit limits. A format with 24 valid
  // bits in a 32-bit container fits a range of 16 to 24 through the first and a range of 32 to 32
  // through the second.
  return wf->nChannels <= a->MaximumChannels && wf->nSamplesPerSec >= a->MinimumSampleFrequency &&
         wf->nSamplesPerSec <= a->MaximumSampleFrequency &&
         ((valid >= a->MinimumBitsPerSample && valid <= a->MaximumBitsPerSample) ||
          (wf->wBitsPerSample >= a->MinimumBitsPerSample && wf->wBitsPerSample <= a->MaximumBitsPerSample));
}

class CPortWaveCyclic;

// Every WaveCyclic port alive, for the statistics of their pins.
std::mutex g_portsLock;
// The ports enter and leave in their constructor and destructor and are not referenced by the set,
// so a reader has to check the count and take its own reference under g_portsLock.
std::set<CPortWaveCyclic *> g_ports;

// ---------------------------------------------------------------------------
// A pin: one stream of the miniport behind a pin handle.
// ---------------------------------------------------------------------------
class CWavePin : public IServiceSink, public PinFile, public Object {
 public:
  CWavePin(CPortWaveCyclic *port, ULONG id, bool capture);
  ~CWavePin() override;

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
      *object = static_cast<IServiceSink *>(this);
      AddRefObject();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefObject(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseObject(); }

  // IServiceSink: the service group's DPC.
  STDMETHODIMP_(void) RequestService() override;

  // PinFile
  NTSTATUS DeviceControl(PIRP irp) override;
  // Called when the pin's handle goes. It ends the stream and gives back the reference the pin was
  // created with.
  void Close() override;

  NTSTATUS Open(const KSDATAFORMAT *format);
  // Drops the stream (walks it down to stop first); queued requests end
  // with status. Passive level, port mutex held.
  void DropStream(NTSTATUS status);
  // Power: down to acquire before the device powers down, back after.
  void Suspend();
  void Resume();

  ULONG Id() const { return id_; }
  bool Capture() const { return capture_; }
  bool HasStream() const { return stream_ != nullptr; }
  PinStats Stats();

 private:
  NTSTATUS HandleProperty(PIRP irp);
  NTSTATUS PropertyLocked(PIRP irp);
  NTSTATUS Stream(PIRP irp);
  NTSTATUS SetStateLocked(KSSTATE target);
  NTSTATUS Step(KSSTATE next);
  void ResetPositions();
  // Reads the stream's position into the linear counters (lock held).
  void UpdatePosition();
  void ServiceRender(bool prefill);
  void ServiceCapture();
  void CompleteQueued(NTSTATUS status);
  static VOID CancelRoutine(PDEVICE_OBJECT, PIRP irp);

  CPortWaveCyclic *port_;  // one reference
  ULONG id_;
  bool capture_;
  // The stream, its DMA channel and its group are set together in Open and cleared together in
  // DropStream. The group may be null while the stream is there; the channel may not.
  PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
  PDMACHANNEL dma_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  PKSDATAFORMAT format_ = nullptr;
  ULONG blockAlign_ = 1;
  ULONG rate_ = 0;
  // Bytes the stream moves per notification. ServiceRender and ServiceCapture use it as their
  // distance from the stream's position.
  ULONG framing_ = 0;
  bool closed_ = false;     // the handle went
  bool dropped_ = false;    // the stream went (removal, unregistration)
  KSSTATE state_ = KSSTATE_STOP;      // what the stream was last set to
  KSSTATE suspended_ = KSSTATE_STOP;  // state before a power-down
  bool isSuspended_ = false;

  // Guarded by lock_ (the service routine runs at DISPATCH_LEVEL).
  KSPIN_LOCK lock_;
  // Pending IRPs in arrival order. Each holds one reference on the pin, given back when it is
  // completed or cancelled.
  LIST_ENTRY queue_;
  bool running_ = false;  // service copies only while the stream runs
  PUCHAR buffer_ = nullptr;
  ULONG bufferSize_ = 0;
  // The last raw offset inside the buffer, from 0 to bufferSize_ - 1. UpdatePosition turns its
  // changes into the linear position_.
  ULONG lastPosition_ = 0;
  ULONGLONG position_ = 0;   // linear: stream position
  ULONGLONG written_ = 0;    // render: linear end of client data in the buffer
  ULONGLONG valid_ = 0;      // render: linear end of data or silence
  ULONGLONG read_ = 0;       // capture: linear start of unread data
  // For render, clientBytes_ equals base_ + written_ - shift_. Writing data raises the first and
  // third by the same amount, and a silent gap raises written_ and shift_ together. The position
  // property depends on this balance.
  ULONGLONG shift_ = 0;      // render: gaps of silence inserted before client data
  ULONGLONG clientBytes_ = 0;  // client bytes moved since the stop
  ULONGLONG base_ = 0;         // client bytes moved before the buffer last started over
  bool discontinuity_ = false;
  PinStats stats_;
};

// ---------------------------------------------------------------------------
// The port
// ---------------------------------------------------------------------------
class CPortWaveCyclic : public IPortWaveCyclic, public PortCommon {
 public:
  CPortWaveCyclic() : PortCommon("WaveCyclic port") {
    KeInitializeMutex(&mutex_, 0);
    std::lock_guard<std::mutex> lock(g_portsLock);
    g_ports.insert(this);
  }
  ~CPortWaveCyclic() override {
    std::lock_guard<std::mutex> lock(g_portsLock);
    g_ports.erase(this);
  }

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
      // The cast is valid because InitCommon queried the miniport for IID_IMiniportWaveCyclic.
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
    // The port has no DPC of its own; the pins are members of their stream's group and are
    // serviced through it. A notification without a group has no effect.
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

  // --- framework side -------------------------------------------------------
  NTSTATUS CreateChild(PIRP irp, const std::u16string &rest, PinFile **child) override;
  NTSTATUS FilterDeviceControl(PIRP irp) override;
  NTSTATUS FilterProperty(PIRP irp);

  // Streams go before the miniport does (unregistration, removal).
  void ReleaseMiniport() override {
    // Property handlers run with this mutex held, so taking it waits for them to return. The pins
    // stay in the list without a stream, and their later requests end with
    // STATUS_DEVICE_NOT_CONNECTED until the handles are closed.
    Lock();
    for (CWavePin *pin : pins_) pin->DropStream(STATUS_DEVICE_NOT_CONNECTED);
    PortCommon::ReleaseMiniport();
    Unlock();
  }

  // Running streams are walked down before the miniport hears of a lower
  // power state, and back up once it has heard of D0.
  void PowerChangeNotify(POWER_STATE state) override {
    // Any state other than D0 counts as going down. The mutex is free while the miniport is told,
    // so it is held just for the walk over the pins.
    bool down = state.DeviceState != PowerDeviceD0;
    if (down) {
      Lock();
      for (CWavePin *pin : pins_) pin->Suspend();
      Unlock();
    }
    PortCommon::PowerChangeNotify(state);
    if (!down) {
      Lock();
      for (CWavePin *pin : pins_) pin->Resume();
      Unlock();
    }
  }

  // A kernel mutex can be taken again by the thread that owns it, and PropertyLocked relies on
  // that when it locks inside HandleProperty's lock. Each Lock needs its own Unlock. The wait has
  // no time limit, so it must not be made at DISPATCH_LEVEL.
  void Lock() { KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr); }
  void Unlock() { KeReleaseMutex(&mutex_, FALSE); }
  PMINIPORTWAVECYCLIC WaveMiniport() { return reinterpret_cast<PMINIPORTWAVECYCLIC>(Miniport()); }

  // Pins of the port (port mutex held).
  void AddPin(CWavePin *pin) { pins_.push_back(pin); }
  void RemovePin(CWavePin *pin) {
    for (size_t i = 0; i < pins_.size(); ++i)
      if (pins_[i] == pin) {
        pins_.erase(pins_.begin() + long(i));
        return;
      }
  }
  ULONG CountPins(ULONG id);
  std::vector<PinStats> AllStats();

  // Property requests through an automation table; *handled false when the
  // table has no item for the property.
  NTSTATUS RouteProperty(const PCAUTOMATION_TABLE *table, PIRP irp, const KSPROPERTY &p, ULONG verb, ULONG node,
                         PUNKNOWN minor, ULONG headerSize, bool *handled);
  NTSTATUS PinProperty(PIRP irp, const KSPROPERTY &p, ULONG verb);

 private:
  KMUTEX mutex_;
  // Plain pointers without references: a pin enters at the end of a successful Open and is taken
  // out in Close, before it gives up its own reference.
  std::vector<CWavePin *> pins_;
};

// --- property plumbing -------------------------------------------------------
struct PropertyBuffers {
  PVOID in = nullptr;
  ULONG inLength = 0;
  PVOID out = nullptr;
  ULONG outLength = 0;
};

PropertyBuffers BuffersOf(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  PropertyBuffers b;
  // Kernel-streaming control codes pass the caller's pointers through directly, with the property
  // and its instance data as input and the value as output.
  b.in = sp->Parameters.DeviceIoControl.Type3InputBuffer;
  b.inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
  b.out = irp->UserBuffer;
  b.outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
  // A null pointer forces its length to 0, so the later checks need to look at the length alone.
  if (!b.in) b.inLength = 0;
  if (!b.out) b.outLength = 0;
  return b;
}

// Splits the request's flags into its verb; 0 for a request that names none
// or several.
ULONG VerbOf(ULONG flags) {
  // The topology bit says where the property lives and not what to do, so it is masked off first.
  // Get with topology gives get, while get combined with set matches no case and gives 0.
  ULONG v = flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY);
  if (v == KSPROPERTY_TYPE_GET || v == KSPROPERTY_TYPE_SET || v == KSPROPERTY_TYPE_BASICSUPPORT ||
      v == KSPROPERTY_TYPE_SETSUPPORT)
    return v;
  return 0;
}

template <typename T>
NTSTATUS Answer(PIRP irp, const PropertyBuffers &b, const T &value) {
  // An empty output buffer is a question for the size: the answer is STATUS_BUFFER_OVERFLOW with
  // the bytes needed. A buffer that is there but too short is an error and reports no size.
  if (b.outLength == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, sizeof(T));
  if (b.outLength < sizeof(T)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  std::memcpy(b.out, &value, sizeof(T));
  return Complete(irp, STATUS_SUCCESS, sizeof(T));
}

NTSTATUS CPortWaveCyclic::RouteProperty(const PCAUTOMATION_TABLE *table, PIRP irp, const KSPROPERTY &p, ULONG verb,
                                        ULONG node, PUNKNOWN minor, ULONG headerSize, bool *handled) {
  *handled = false;
  if (!table || !table->Properties) return STATUS_NOT_FOUND;
  // Items may be longer than PCPROPERTY_ITEM, so the step comes from the table when it gives one.
  ULONG itemSize = table->PropertyItemSize ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
  const PCPROPERTY_ITEM *item = nullptr;
  for (ULONG i = 0; i < table->PropertyCount; ++i) {
    auto *candidate = reinterpret_cast<const PCPROPERTY_ITEM *>(reinterpret_cast<const UCHAR *>(table->Properties) +
                                                                 size_t(i) * itemSize);
    if (candidate->Set && IsEqualGUID(*candidate->Set, p.Set) && candidate->Id == p.Id) {
      item = candidate;
      break;
    }
  }
  if (!item) return STATUS_NOT_FOUND;
  *handled = true;
  // The question whether the set is supported is answered from the presence of the item and does
  // not reach its handler.
  if (verb == KSPROPERTY_TYPE_SETSUPPORT) return Complete(irp, STATUS_SUCCESS);
  // The item's flags list the verbs it accepts, so a get on an item that allows just set ends
  // here.
  if (!(item->Flags & verb) || !item->Handler) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  PropertyBuffers b = BuffersOf(irp);
  PCPROPERTY_REQUEST request = {};
  request.MajorTarget = Miniport();
  request.MinorTarget = minor;
  request.Node = node;
  request.PropertyItem = item;
  request.Verb = verb;
  // What follows the property header is the handler's instance data. With a 24-byte header and 32
  // bytes of input, InstanceSize is 8 and Instance points at byte 24. Input no longer than the
  // header gives a size of 0 and a null pointer.
  request.InstanceSize = b.inLength > headerSize ? b.inLength - headerSize : 0;
  request.Instance = request.InstanceSize ? static_cast<PUCHAR>(b.in) + headerSize : nullptr;
  request.ValueSize = b.outLength;
  request.Value = b.out;
  request.Irp = irp;
  NTSTATUS status = item->Handler(&request);
  if (status == STATUS_PENDING) return status;  // the handler completes it
  ULONG_PTR information = 0;
  // The handler leaves the number of bytes in ValueSize. An overflow reports it as the size
  // needed, though it exceeds the buffer. A plain success reports it only if it fits the buffer,
  // and 0 otherwise.
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
    information = request.ValueSize <= b.outLength || status == STATUS_BUFFER_OVERFLOW ? request.ValueSize : 0;
  return Complete(irp, status, information);
}

// KSPROPSETID_Pin on the filter.
NTSTATUS CPortWaveCyclic::PinProperty(PIRP irp, const KSPROPERTY &p, ULONG verb) {
  PropertyBuffers b = BuffersOf(irp);
  const PCFILTER_DESCRIPTOR *d = Descriptor();
  if (!d) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  if (verb == KSPROPERTY_TYPE_SETSUPPORT) return Complete(irp, STATUS_SUCCESS);
  if (verb != KSPROPERTY_TYPE_GET) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  // The number of pin types concerns the whole filter, so it is answered before the input is
  // required to name a pin.
  if (p.Id == KSPROPERTY_PIN_CTYPES) return Answer(irp, b, ULONG(d->PinCount));
  if (b.inLength < sizeof(KSP_PIN)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  ULONG id = static_cast<const KSP_PIN *>(b.in)->PinId;
  const PCPIN_DESCRIPTOR *pin = PinAt(d, id);
  if (!pin) return Complete(irp, STATUS_INVALID_PARAMETER);
  const KSPIN_DESCRIPTOR &k = pin->KsPinDescriptor;
  switch (p.Id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
      // The caller already holds this mutex, so this is a nested lock that keeps the count right
      // for any other path into here. The answer pairs the allowed number of instances with the
      // number now open.
      Lock();
      KSPIN_CINSTANCES c = {p.Id == KSPROPERTY_PIN_CINSTANCES ? pin->MaxFilterInstanceCount
                                                              : pin->MaxGlobalInstanceCount,
                            CountPins(id)};
      Unlock();
      return Answer(irp, b, c);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES: return Answer(irp, b, ULONG(pin->MinFilterInstanceCount));
    case KSPROPERTY_PIN_DATAFLOW: return Answer(irp, b, ULONG(k.DataFlow));
    case KSPROPERTY_PIN_COMMUNICATION: return Answer(irp, b, ULONG(k.Communication));
    case KSPROPERTY_PIN_CATEGORY:
      if (!k.Category) return Complete(irp, STATUS_NOT_FOUND);
      return Answer(irp, b, *k.Category);
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS: {
      bool interfaces = p.Id == KSPROPERTY_PIN_INTERFACES;
      const KSIDENTIFIER *list = interfaces ? k.Interfaces : k.Mediums;
      ULONG count = interfaces ? k.InterfacesCount : k.MediumsCount;
      KSIDENTIFIER standard = {};
      if (!list || !count) {
        // Without a list of its own a pin has the standard one.
        standard.Set = interfaces ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard;
        standard.Id = interfaces ? ULONG(KSINTERFACE_STANDARD_STREAMING) : ULONG(KSMEDIUM_TYPE_ANYINSTANCE);
        list = &standard;
        count = 1;
      }
      // The list is a header with the total size and the count, followed by the identifiers
      // without gaps. One identifier of 24 bytes after the 8-byte header gives 32.
      ULONG size = sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSIDENTIFIER);
      if (b.outLength == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, size);
      if (b.outLength < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      auto *m = static_cast<KSMULTIPLE_ITEM *>(b.out);
      m->Size = size;
      m->Count = count;
      std::memcpy(m + 1, list, count * sizeof(KSIDENTIFIER));
      return Complete(irp, STATUS_SUCCESS, size);
    }
    case KSPROPERTY_PIN_DATARANGES: {
      // The first pass measures and the second one writes. Both must round and add in the same
      // order, or the second would run past the size checked between them. An 84-byte range after
      // the 8-byte header ends at 92, so the next item starts at 96.
      ULONG size = sizeof(KSMULTIPLE_ITEM), count = 0;
      ForEachRange(pin, [&](const KSDATARANGE *r, const KSATTRIBUTE_LIST *a) {
        size = Align8(size) + r->FormatSize;
        ++count;
        if (a) {
          size = Align8(size) + sizeof(KSMULTIPLE_ITEM);
          for (ULONG i = 0; i < a->Count; ++i) size = Align8(size) + a->Attributes[i]->Size;
        }
        return true;
      });
      if (b.outLength == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, size);
      if (b.outLength < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      auto *out = static_cast<PUCHAR>(b.out);
      // Clearing the buffer first gives the alignment gaps a defined content.
      std::memset(out, 0, size);
      ULONG at = sizeof(KSMULTIPLE_ITEM);
      ForEachRange(pin, [&](const KSDATARANGE *r, const KSATTRIBUTE_LIST *a) {
        at = Align8(at);
        std::memcpy(out + at, r, r->FormatSize);
        at += r->FormatSize;
        if (a) {
          at = Align8(at);
          auto *list = reinterpret_cast<KSMULTIPLE_ITEM *>(out + at);
          ULONG start = at;
          at += sizeof(KSMULTIPLE_ITEM);
          for (ULONG i = 0; i < a->Count; ++i) {
            at = Align8(at);
            std::memcpy(out + at, a->Attributes[i], a->Attributes[i]->Size);
            at += a->Attributes[i]->Size;
          }
          // The list's size covers its own header, its attributes and the gaps between them, but
          // not the gap in front of the header.
          list->Size = at - start;
          list->Count = a->Count;
        }
        return true;
      });
      auto *m = reinterpret_cast<KSMULTIPLE_ITEM *>(out);
      m->Size = size;
      m->Count = count;
      return Complete(irp, STATUS_SUCCESS, size);
    }
    case KSPROPERTY_PIN_DATAINTERSECTION: {
      // KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges.
      if (b.inLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
      auto *m = reinterpret_cast<const KSMULTIPLE_ITEM *>(static_cast<const UCHAR *>(b.in) + sizeof(KSP_PIN));
      ULONG room = b.inLength - sizeof(KSP_PIN);
      // The client states the length of its list, which has to cover the header and stay within
      // the input that was actually passed.
      if (m->Size < sizeof(KSMULTIPLE_ITEM) || m->Size > room) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
      PMINIPORTWAVECYCLIC miniport = WaveMiniport();
      if (!miniport) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
      ULONG at = sizeof(KSMULTIPLE_ITEM);
      auto *base = reinterpret_cast<const UCHAR *>(m);
      // Client ranges are tried in the order given, and for each one the pin's ranges in the order
      // of its descriptor. The first pair on which the miniport gives a real answer decides, so
      // clients put their preferred range first.
      for (ULONG i = 0; i < m->Count; ++i) {
        at = Align8(at);
        if (at + sizeof(KSDATARANGE) > m->Size) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
        auto *client = reinterpret_cast<const KSDATARANGE *>(base + at);
        // The range's own length is checked against what is left of the list, because it sets the
        // size of the copy and the step to the next range.
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > m->Size - at)
          return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
        // The miniport reads the range in place: give it an aligned copy.
        auto *copy = static_cast<PKSDATARANGE>(ExAllocatePoolWithTag(NonPagedPoolNx, client->FormatSize, kPinTag));
        if (!copy) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        std::memcpy(copy, client, client->FormatSize);
        NTSTATUS result = STATUS_NO_MATCH;
        ULONG actual = 0;
        ForEachRange(pin, [&](const KSDATARANGE *own, const KSATTRIBUTE_LIST *) {
          if (!GuidMatch(own->MajorFormat, copy->MajorFormat) || !GuidMatch(own->SubFormat, copy->SubFormat) ||
              !GuidMatch(own->Specifier, copy->Specifier))
            return true;
          actual = 0;
          // The miniport writes its format straight into the client's buffer. No match and not
          // implemented both mean that the next range is tried; any other status, errors included,
          // ends the search.
          NTSTATUS s = miniport->DataRangeIntersection(id, copy, const_cast<PKSDATARANGE>(own), b.outLength, b.out,
                                                       &actual);
          if (s == STATUS_NO_MATCH || s == STATUS_NOT_IMPLEMENTED) return true;
          result = s;
          return false;
        });
        ExFreePoolWithTag(copy, kPinTag);
        if (result == STATUS_SUCCESS || result == STATUS_BUFFER_OVERFLOW) {
          // A success that claims more bytes than the buffer holds is reported as a buffer that is
          // too small.
          if (result == STATUS_SUCCESS && actual > b.outLength) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
          return Complete(irp, result, actual);
        }
        if (result != STATUS_NO_MATCH) return Complete(irp, result);
        at += client->FormatSize;
      }
      return Complete(irp, STATUS_NO_MATCH);
    }
    default: return Complete(irp, STATUS_NOT_FOUND);
  }
}

NTSTATUS CPortWaveCyclic::FilterDeviceControl(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "kernel-streaming property", __builtin_return_address(0)))
    return Complete(irp, STATUS_INVALID_DEVICE_STATE);
  // The miniport stays while its handlers run: unregistration and removal
  // wait for the port's mutex.
  Lock();
  NTSTATUS status = FilterProperty(irp);
  Unlock();
  return status;
}

NTSTATUS CPortWaveCyclic::FilterProperty(PIRP irp) {
  PropertyBuffers b = BuffersOf(irp);
  if (b.inLength < sizeof(KSPROPERTY)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  KSPROPERTY p;
  // The header is copied, so the flags that are checked and the set and id that are routed come
  // from the same reading of the input.
  std::memcpy(&p, b.in, sizeof(p));
  ULONG verb = VerbOf(p.Flags);
  if (!verb) return Complete(irp, STATUS_INVALID_PARAMETER);
  const PCFILTER_DESCRIPTOR *d = Descriptor();
  if (!d || !Miniport()) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  bool handled = false;
  if (p.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (b.inLength < sizeof(KSP_NODE)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    ULONG node = static_cast<const KSP_NODE *>(b.in)->NodeId;
    const PCNODE_DESCRIPTOR *n = NodeAt(d, node);
    if (!n) return Complete(irp, STATUS_INVALID_PARAMETER);
    NTSTATUS s = RouteProperty(n->AutomationTable, irp, p, verb, node, nullptr, sizeof(KSP_NODE), &handled);
    // handled tells who owns the request. When it is true, RouteProperty or the handler has
    // completed it or will do so, and irp must be left alone. When it is false, nobody has
    // completed it and that happens here.
    return handled ? s : Complete(irp, STATUS_NOT_FOUND);
  }
  // The pin set is answered by the port from the descriptor, ahead of the filter's table, so an
  // entry for this set in that table is not reached.
  if (IsEqualGUID(p.Set, KSPROPSETID_Pin)) return PinProperty(irp, p, verb);
  // Node -1 tells the handler that the request names no node.
  NTSTATUS s = RouteProperty(d->AutomationTable, irp, p, verb, ULONG(-1), nullptr, sizeof(KSPROPERTY), &handled);
  return handled ? s : Complete(irp, STATUS_NOT_FOUND);
}

// --- pin creation --------------------------------------------------------------
bool DecodeHex(const std::u16string &text, std::vector<UCHAR> *out) {
  // Two digits make one byte and either case is accepted: the text 4aF0 gives 0x4A and 0xF0. An
  // odd length fails at once. A bad digit fails midway and leaves the bytes decoded so far in out,
  // so the result must be checked first.
  if (text.size() % 2) return false;
  auto nibble = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(UCHAR(hi * 16 + lo));
  }
  return true;
}

// The name of a pin carries its parameters: the prefix below, then the KSPIN_CONNECT and the data
// format as hex digits. On success the new pin goes to *child with the reference it was created
// with, which its Close gives back.
NTSTATUS CPortWaveCyclic::CreateChild(PIRP, const std::u16string &rest, PinFile **child) {
  *child = nullptr;
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "pin create", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  static const char16_t kPinName[] = u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}";
  // The terminating zero of the literal does not count.
  const size_t nameLength = sizeof(kPinName) / sizeof(char16_t) - 1;
  if (rest.size() < nameLength || !NameEquals(rest.substr(0, nameLength), kPinName))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  std::vector<UCHAR> bytes;
  // The length is limited before decoding, at two digits per byte, so an overlong name costs no
  // memory. After decoding, the bytes must hold both fixed structures.
  if (rest.size() - nameLength > 2 * (sizeof(KSPIN_CONNECT) + kMaxFormatBytes) ||
      !DecodeHex(rest.substr(nameLength), &bytes) || bytes.size() < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
    return STATUS_INVALID_PARAMETER;
  KSPIN_CONNECT connect;
  std::memcpy(&connect, bytes.data(), sizeof(connect));
  ULONG formatBytes = ULONG(bytes.size() - sizeof(KSPIN_CONNECT));
  // The format gets its own pool block, which gives it an aligned start; inside the decoded bytes
  // it follows the connect structure at whatever offset that ends.
  auto *format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, formatBytes, kPinTag));
  if (!format) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(format, bytes.data() + sizeof(KSPIN_CONNECT), formatBytes);
  NTSTATUS status = STATUS_SUCCESS;
  // Held until the pin is listed, so that two creations at the same time cannot both pass the
  // instance limit, and the miniport cannot be released in between.
  Lock();
  const PCFILTER_DESCRIPTOR *d = Descriptor();
  const PCPIN_DESCRIPTOR *pin = PinAt(d, connect.PinId);
  const WAVEFORMATEX *wf = nullptr;
  if (!d || !Miniport()) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else if (!pin) {
    status = STATUS_INVALID_PARAMETER;
  } else if (pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
             pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH) {
    status = STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin has no instances
  } else if (connect.PinToHandle) {
    status = STATUS_INVALID_PARAMETER;  // the pin is a sink: nothing to connect to
  } else {
    const KSPIN_DESCRIPTOR &k = pin->KsPinDescriptor;
    bool interfaceOk = false;
    // A pin without an interface list has the standard streaming interface, the same one
    // PinProperty reports for it.
    if (!k.Interfaces || !k.InterfacesCount) {
      interfaceOk = IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) &&
                    connect.Interface.Id == KSINTERFACE_STANDARD_STREAMING;
    }
    for (ULONG i = 0; k.Interfaces && i < k.InterfacesCount; ++i)
      interfaceOk = interfaceOk || (IsEqualGUID(connect.Interface.Set, k.Interfaces[i].Set) &&
                                    connect.Interface.Id == k.Interfaces[i].Id);
    // Media are compared by set, and the id does not matter. The standard set is accepted for any
    // pin, and so is a null set with id 0.
    bool mediumOk = IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard) ||
                    (Wildcard(connect.Medium.Set) && connect.Medium.Id == 0);
    for (ULONG i = 0; k.Mediums && i < k.MediumsCount; ++i)
      mediumOk = mediumOk || IsEqualGUID(connect.Medium.Set, k.Mediums[i].Set);
    if (!interfaceOk || !mediumOk) {
      status = STATUS_NO_MATCH;
    } else if (!(wf = CheckWaveFormat(format, formatBytes, &status))) {
      // status says why
    } else {
      bool inRange = false;
      // One matching range is enough, and the walk stops at the first.
      ForEachRange(pin, [&](const KSDATARANGE *r, const KSATTRIBUTE_LIST *) {
        inRange = FormatInRange(format, wf, r);
        return !inRange;
      });
      status = inRange ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }
  }
  if (NT_SUCCESS(status)) {
    // The limit is the smaller of the two maxima. With 1 per filter and 4 overall, a second pin
    // gets STATUS_DEVICE_BUSY while the first has its stream.
    ULONG instances = CountPins(connect.PinId);
    // Every handle of a subdevice reaches the same filter: the filter and
    // the global limits count the same pins.
    ULONG limit = pin->MaxFilterInstanceCount < pin->MaxGlobalInstanceCount ? pin->MaxFilterInstanceCount
                                                                             : pin->MaxGlobalInstanceCount;
    if (instances >= limit) {
      status = STATUS_DEVICE_BUSY;
    } else {
      auto *p = new CWavePin(this, connect.PinId, pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT);
      if (!p) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        status = p->Open(format);
        if (NT_SUCCESS(status)) {
          *child = p;
        } else {
          // Open has undone its own work by now, so this gives up the creation reference, and the
          // destructor frees the copy of the format and lets go of the port.
          p->ReleaseObject();
        }
      }
    }
  }
  Unlock();
  // The pin made its own copy in Open, so this one is freed whatever the result.
  ExFreePoolWithTag(format, kPinTag);
  return status;
}

// ---------------------------------------------------------------------------
// CWavePin
// ---------------------------------------------------------------------------
ULONG CPortWaveCyclic::CountPins(ULONG id) {
  ULONG n = 0;
  // A pin whose stream was dropped stays listed until its handle is closed, but it no longer takes
  // up an instance.
  for (CWavePin *pin : pins_)
    if (pin->Id() == id && pin->HasStream()) ++n;
  return n;
}

std::vector<PinStats> CPortWaveCyclic::AllStats() {
  std::vector<PinStats> out;
  // The mutex keeps the list steady, and Stats takes the spin lock of each pin inside it. Locks
  // are nested in this order, mutex first, throughout the port.
  Lock();
  for (CWavePin *pin : pins_) out.push_back(pin->Stats());
  Unlock();
  return out;
}

CWavePin::CWavePin(CPortWaveCyclic *port, ULONG id, bool capture)
    : Object("WaveCyclic pin"), port_(port), id_(id), capture_(capture) {
  // The reference keeps the port, and with it the mutex that Close needs, alive for as long as the
  // pin exists.
  port_->AddRefObject();
  BindDevice(port_->Device());
  KeInitializeSpinLock(&lock_);
  InitializeListHead(&queue_);
}

CWavePin::~CWavePin() {
  if (format_) ExFreePoolWithTag(format_, kPinTag);
  // This can be the port's last reference, so it comes after everything else.
  port_->ReleaseObject();
}

PinStats CWavePin::Stats() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // The counters live in stats_, while the remaining fields are filled in from the members under
  // the same lock, so the snapshot is consistent.
  PinStats s = stats_;
  s.pin = id_;
  s.capture = capture_;
  s.state = ULONG(state_);
  s.bufferBytes = bufferSize_;
  s.clientBytes = clientBytes_;
  KeReleaseSpinLock(&lock_, irql);
  return s;
}

// Port mutex held.
NTSTATUS CWavePin::Open(const KSDATAFORMAT *format) {
  // The caller has run CheckWaveFormat, so FormatSize covers the wave record read below. The copy
  // stays in format_ even if Open fails, and the destructor frees it.
  format_ = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, format->FormatSize, kPinTag));
  if (!format_) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(format_, format, format->FormatSize);
  auto *wf = reinterpret_cast<const WAVEFORMATEX *>(format_ + 1);
  blockAlign_ = wf->nBlockAlign;
  rate_ = wf->nSamplesPerSec;
  PMINIPORTWAVECYCLIC miniport = port_->WaveMiniport();
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  NTSTATUS status =
      miniport->NewStream(&stream, nullptr, NonPagedPoolNx, id_, capture_ ? TRUE : FALSE, format_, &dma, &group);
  // A stream without a DMA channel cannot be serviced, so both are required. The group is optional
  // here and tested wherever it is used.
  if (NT_SUCCESS(status) && (!stream || !dma)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    if (stream) stream->Release();
    if (dma) dma->Release();
    if (group) group->Release();
    return status;
  }
  stream_ = stream;
  dma_ = dma;
  group_ = group;
  // The buffer: what the miniport allocated, or the port's default.
  if (!dma_->AllocatedBufferSize()) {
    ULONG size = dma_->MaximumBufferSize();
    // 100 ms of whole frames. At 48000 Hz with 4-byte frames that is 4 x 4800 = 19200 bytes. A
    // smaller maximum of the channel wins, and a maximum of 0 is taken as no limit.
    ULONG wanted = blockAlign_ * (rate_ * kDefaultBufferMs / 1000);
    if (!size || size > wanted) size = wanted;
    status = dma_->AllocateBuffer(size, nullptr);
  }
  // The buffer has to hold at least one frame. Otherwise bufferSize_ would be rounded down to 0
  // below.
  if (NT_SUCCESS(status) && (!dma_->SystemAddress() || dma_->BufferSize() < blockAlign_))
    status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    ULONG frameSize = 0;
    stream_->SetNotificationFreq(kNotificationMs, &frameSize);
    // If the stream does not name a size, it is worked out from the interval: 10 ms at 48000 Hz
    // are 480 frames, or 1920 bytes with 4-byte frames.
    framing_ = frameSize ? frameSize : blockAlign_ * (rate_ * kNotificationMs / 1000);
    // The group takes a reference on the pin here and may call it right away. buffer_ is still
    // null at this point, so such a call returns without doing anything.
    if (group_) status = group_->AddMember(this);
  }
  if (NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    buffer_ = static_cast<PUCHAR>(dma_->SystemAddress());
    // The size is cut to whole frames so that a frame never wraps around the end: 4098 bytes with
    // 4-byte frames are used as 4096.
    bufferSize_ = dma_->BufferSize() - dma_->BufferSize() % blockAlign_;
    KeReleaseSpinLock(&lock_, irql);
    port_->AddPin(this);
    return STATUS_SUCCESS;
  }
  // The members are set by now, so the common teardown releases the stream, the channel and the
  // group and leaves the group's member list.
  DropStream(STATUS_CANCELLED);
  return status;
}

void CWavePin::Close() {
  port_->Lock();
  closed_ = true;
  DropStream(STATUS_CANCELLED);
  port_->RemovePin(this);
  port_->Unlock();
  // Comes after Unlock, because it may destroy the pin and with it the last reference on the port,
  // whose mutex must not be held then.
  ReleaseObject();
}

void CWavePin::DropStream(NTSTATUS status) {
  if (stream_) {
    // Steps down until stop. A step the stream refuses is counted as done, so the loop ends after
    // at most three turns.
    while (state_ != KSSTATE_STOP)
      if (!NT_SUCCESS(Step(KSSTATE(state_ - 1)))) state_ = KSSTATE(state_ - 1);  // it goes regardless
    if (group_) group_->RemoveMember(this);
  }
  PMINIPORTWAVECYCLICSTREAM stream;
  PDMACHANNEL dma;
  PSERVICEGROUP group;
  KIRQL irql;
  // The pointers are taken out under the lock, so a service routine sees either a complete set or
  // none. The releases follow without the lock, since they may run destructors.
  KeAcquireSpinLock(&lock_, &irql);
  running_ = false;
  stream = stream_;
  dma = dma_;
  group = group_;
  stream_ = nullptr;
  dma_ = nullptr;
  group_ = nullptr;
  buffer_ = nullptr;
  KeReleaseSpinLock(&lock_, irql);
  // A successful step to stop has already ended the queue with STATUS_CANCELLED. The status passed
  // in goes to requests still queued after that, for instance when the stream refused the step.
  CompleteQueued(status);
  if (stream) {
    dropped_ = true;
    dma->Release();
    stream->Release();
    if (group) group->Release();
  }
}

void CWavePin::Suspend() {
  if (isSuspended_) return;
  // The state is noted before the walk down. A running stream is remembered as RUN and passes
  // through PAUSE to ACQUIRE; one at ACQUIRE or below stays where it is.
  suspended_ = state_;
  if (stream_ && state_ > KSSTATE_ACQUIRE) SetStateLocked(KSSTATE_ACQUIRE);
  isSuspended_ = true;
}

void CWavePin::Resume() {
  if (!isSuspended_) return;
  // The flag is cleared first. With it still set, SetStateLocked would just note the target again
  // and report success.
  isSuspended_ = false;
  if (stream_) SetStateLocked(suspended_);
}

// Port mutex held. A skip is walked through state by state, as each step
// has its own work in the stream.
NTSTATUS CWavePin::SetStateLocked(KSSTATE target) {
  if (!stream_) return STATUS_DEVICE_NOT_CONNECTED;
  // While the device is powered down, a request for PAUSE or RUN succeeds without reaching the
  // stream. Lower targets go on to the stream at once.
  if (isSuspended_ && target > KSSTATE_ACQUIRE) {
    suspended_ = target;  // taken up again at power-up
    return STATUS_SUCCESS;
  }
  NTSTATUS status = STATUS_SUCCESS;
  while (NT_SUCCESS(status) && state_ != target) status = Step(KSSTATE(state_ < target ? state_ + 1 : state_ - 1));
  return status;
}

NTSTATUS CWavePin::Step(KSSTATE next) {
  KIRQL irql;
  bool up = next > state_;
  // The service routine is shut out before the stream hears that it leaves RUN. Taking the lock
  // also waits for a service that is under way, so nothing is copied while SetState runs.
  if (!up && state_ == KSSTATE_RUN) {
    KeAcquireSpinLock(&lock_, &irql);
    running_ = false;
    KeReleaseSpinLock(&lock_, irql);
  }
  if (up && next == KSSTATE_RUN && !capture_) {
    // What the client queued before the start is in the buffer when the
    // stream starts taking it.
    KeAcquireSpinLock(&lock_, &irql);
    // running_ is still false here, which would make ServiceRender return at once; the argument
    // lifts that check for this single call.
    ServiceRender(true);
    KeReleaseSpinLock(&lock_, irql);
  }
  NTSTATUS status = stream_->SetState(next);
  if (!NT_SUCCESS(status)) {
    // running_ was cleared above in expectation of success. A stream that refused to leave RUN has
    // to be serviced again.
    if (!up && state_ == KSSTATE_RUN) {
      KeAcquireSpinLock(&lock_, &irql);
      running_ = true;  // still running
      KeReleaseSpinLock(&lock_, irql);
    }
    return status;
  }
  KeAcquireSpinLock(&lock_, &irql);
  state_ = next;
  // Paused from acquire: the stream has set its buffer up afresh (and
  // touches it only once it runs).
  if (up && next == KSSTATE_PAUSE) ResetPositions();
  KeReleaseSpinLock(&lock_, irql);
  if (next == KSSTATE_RUN) {
    KeAcquireSpinLock(&lock_, &irql);
    // Set only after the stream has accepted RUN, so a failed start leaves the service routine
    // idle. The request that follows gives the first service without waiting for a notification.
    running_ = true;
    KeReleaseSpinLock(&lock_, irql);
    if (group_) group_->RequestService();
  }
  if (next == KSSTATE_STOP) {
    // A stopped stream starts at position 0 again.
    KeAcquireSpinLock(&lock_, &irql);
    // Stop is the one state that also forgets the client's totals. Through pause and acquire they
    // carry on, by way of base_.
    clientBytes_ = base_ = 0;
    position_ = written_ = read_ = shift_ = 0;
    KeReleaseSpinLock(&lock_, irql);
    // Stream accepts nothing in the stop state, so after this the queue stays empty until the pin
    // is at least at acquire.
    CompleteQueued(STATUS_CANCELLED);
  }
  return STATUS_SUCCESS;
}

// Lock held. The buffer starts over at its first byte (where the stream
// hands data to the engine and takes it from it from now on); what the
// client sees goes on from where it was. The stream's position is taken as
// it stands: only its movement from here counts.
void CWavePin::ResetPositions() {
  // Step calls this on the way up from acquire to pause. Going from run down to pause leaves the
  // positions alone, so the data in the buffer is still there when the stream runs again.
  lastPosition_ = 0;
  if (stream_ && bufferSize_) {
    ULONG pos = 0;
    if (NT_SUCCESS(stream_->GetPosition(&pos))) lastPosition_ = pos % bufferSize_;
  }
  // Render: the client's data so far counts as played; capture: what was
  // recorded so far counts as taken.
  base_ = capture_ ? base_ + position_ : clientBytes_;
  // With 9600 client bytes moved before, base_ is now 9600 and the linear counters start at 0, so
  // the play offset reported to a render client continues from 9600.
  position_ = written_ = read_ = shift_ = 0;
  valid_ = 0;
  discontinuity_ = false;
  if (!capture_ && buffer_ && bufferSize_) {
    // The whole buffer is silenced and marked valid, so until the client writes, the first cycle
    // plays silence and not old data.
    stream_->Silence(buffer_, bufferSize_);
    valid_ = bufferSize_;
  }
}

void CWavePin::UpdatePosition() {
  ULONG pos = 0;
  if (!NT_SUCCESS(stream_->GetPosition(&pos))) return;
  ULONG size = bufferSize_;
  if (!size) return;
  if (pos >= size) pos %= size;
  // Adding the size before the modulo takes care of the wrap. With size 1000, last position 900
  // and now 100, the stream moved (100 + 1000 - 900) % 1000 = 200 bytes.
  ULONG delta = (pos + size - lastPosition_) % size;
  // More than half the buffer counts as a step back: from 100 to 50 the formula gives 950, read as
  // 50 backwards. This holds as long as the position is read at least once per half buffer, since
  // a longer forward move looks the same.
  if (delta > size / 2) {
    ULONG back = size - delta;
    // A step back larger than the position stops at 0 so that the unsigned counter does not wrap.
    position_ = position_ > back ? position_ - back : 0;
    stats_.backwards++;
  } else {
    position_ += delta;
  }
  lastPosition_ = pos;
}

VOID CWavePin::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
  // The system calls a cancel routine with the cancel spin lock held, and it has to be released
  // here, at the level saved in the IRP.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto *pin = static_cast<CWavePin *>(irp->Tail.Overlay.DriverContext[2]);
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock_, &irql);
  // Waiting for lock_ first lets Stream finish its insertion. If TakeIrp has already unlinked the
  // entry, it was left pointing to itself, and unlinking it once more does no harm.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&pin->lock_, irql);
  Complete(irp, STATUS_CANCELLED, IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength);
  // Gives back the reference Stream took for the queued request, after the last use of the pin.
  pin->ReleaseObject();
}

// Takes the IRPs off the queue whose cancel routine could be cleared onto
// done (lock held); the others are their cancel routine's.
void TakeIrp(PIRP irp, LIST_ENTRY *done) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  // A non-null result means the cancel routine is disarmed and the request belongs to the caller.
  // Null means cancellation has begun and that routine will complete the request, so it must not
  // go onto the done list; otherwise it would be completed twice.
  if (IoSetCancelRoutine(irp, nullptr)) {
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  } else {
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
  }
}

void FinishIrps(LIST_ENTRY *done, NTSTATUS status, CWavePin *pin) {
  while (!IsListEmpty(done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    // The caller must not hold lock_, as completion can run the client's code, which may queue the
    // next request. Each request gives back its reference on the pin, so the caller needs one of
    // its own if it goes on using it.
    Complete(irp, status, IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength);
    pin->ReleaseObject();
  }
}

void CWavePin::CompleteQueued(NTSTATUS status) {
  LIST_ENTRY done;
  // The requests move to a local list under the lock and are completed after it. Requests queued
  // meanwhile go to queue_ and are not part of this round.
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  while (!IsListEmpty(&queue_)) TakeIrp(CONTAINING_RECORD(queue_.Flink, IRP, Tail.Overlay.ListEntry), &done);
  KeReleaseSpinLock(&lock_, irql);
  FinishIrps(&done, status, this);
}

// The headers of a queued stream request, the one being worked on and how
// far into its data.
struct Cursor {
  PKSSTREAM_HEADER headers;
  ULONG count;
  // Both point into the IRP's driver context, so progress survives from one service to the next: a
  // request larger than the buffer is worked off over several rounds.
  ULONG_PTR *index;
  ULONG_PTR *offset;
};

Cursor CursorOf(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  Cursor c;
  c.headers = static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
  // Stream accepts just lengths that are a multiple of the header size, so the division leaves no
  // remainder.
  c.count = sp->Parameters.DeviceIoControl.OutputBufferLength / sizeof(KSSTREAM_HEADER);
  c.index = reinterpret_cast<ULONG_PTR *>(&irp->Tail.Overlay.DriverContext[0]);
  c.offset = reinterpret_cast<ULONG_PTR *>(&irp->Tail.Overlay.DriverContext[1]);
  return c;
}

// Lock held; at DISPATCH_LEVEL.
void CWavePin::ServiceRender(bool prefill) {
  if (!stream_ || !buffer_ || !bufferSize_ || (!running_ && !prefill)) return;
  stats_.services++;
  UpdatePosition();
  const ULONG size = bufferSize_;
  // With the position at 5000 and client data ending at 4000, 1000 bytes of silence were played.
  // shift_ and written_ both grow by 1000, so the next client byte lands at 5000 and the gap does
  // not count as client data.
  if (written_ < position_) {
    // The stream played past the client's data: that much silence went out.
    ULONGLONG gap = position_ - written_;
    // Silence before the client's first byte is a late start and not an underrun, so just the
    // silent bytes are counted then.
    if (clientBytes_) stats_.underruns++;
    stats_.silenceBytes += gap;
    shift_ += gap;
    written_ = position_;
  }
  // Writing stops one notification short of a full cycle, so data just ahead of the stream is not
  // overwritten. With a size of 19200 and a framing of 1920 the limit is 17280 bytes past the
  // position. In small buffers the distance is at most a quarter.
  ULONG guard = framing_ < size / 4 ? framing_ : size / 4;
  ULONGLONG limit = position_ + size - guard;
  limit -= limit % blockAlign_;
  LIST_ENTRY done;
  InitializeListHead(&done);
  while (written_ < limit && !IsListEmpty(&queue_)) {
    PIRP irp = CONTAINING_RECORD(queue_.Flink, IRP, Tail.Overlay.ListEntry);
    Cursor c = CursorOf(irp);
    // All headers are used up, so the request is done. It moves to the local list and is completed
    // once the lock is free.
    if (*c.index >= c.count) {
      TakeIrp(irp, &done);
      continue;
    }
    KSSTREAM_HEADER &h = c.headers[*c.index];
    ULONG left = h.DataUsed - ULONG(*c.offset);
    // A header with no data left, or none to begin with, is skipped. The offset starts at 0 again
    // for the next one.
    if (!left) {
      ++*c.index;
      *c.offset = 0;
      continue;
    }
    ULONG n = left;
    if (ULONGLONG(n) > limit - written_) n = ULONG(limit - written_);
    const UCHAR *source = static_cast<const UCHAR *>(h.Data) + *c.offset;
    ULONG at = ULONG(written_ % size);
    // A copy across the end of the buffer is split. With size 19200, at 19000 and 500 bytes to
    // copy, 200 go to the end and 300 to the start. n is below the size, so two parts are enough.
    ULONG first = n < size - at ? n : size - at;
    dma_->CopyTo(buffer_ + at, const_cast<UCHAR *>(source), first);
    if (n > first) dma_->CopyTo(buffer_, const_cast<UCHAR *>(source + first), n - first);
    written_ += n;
    clientBytes_ += n;
    *c.offset += n;
  }
  if (valid_ < written_) valid_ = written_;
  // Silence fills up to the limit but moves valid_ and not written_. Client data that arrives
  // before the stream gets there still goes right behind the client's last byte and replaces the
  // silence.
  if (valid_ < limit) {
    // Nothing of the client's there yet: silence, not what the buffer held
    // a cycle ago.
    ULONG n = ULONG(limit - valid_);
    ULONG at = ULONG(valid_ % size);
    ULONG first = n < size - at ? n : size - at;
    stream_->Silence(buffer_ + at, first);
    if (n > first) stream_->Silence(buffer_, n - first);
    valid_ = limit;
  }
  if (!IsListEmpty(&done)) {
    // Completion runs without the lock.
    KeReleaseSpinLockFromDpcLevel(&lock_);
    FinishIrps(&done, STATUS_SUCCESS, this);
    // The caller releases the lock itself, so it must be held again on return. The stream may have
    // been dropped in between, which is why nothing is read after this.
    KeAcquireSpinLockAtDpcLevel(&lock_);
  }
}

void CWavePin::ServiceCapture() {
  if (!stream_ || !buffer_ || !bufferSize_ || !running_) return;
  stats_.services++;
  UpdatePosition();
  const ULONG size = bufferSize_;
  // Lost data is found by distance. With size 19200, position 25000 and read_ 4000, the start
  // moves to 25000 - 19200 + 1920 = 7720, and 3720 bytes are counted as lost. The framing is added
  // because the oldest part is the next to be overwritten.
  if (position_ > read_ + size) {
    // The stream wrote over what the client had not taken yet.
    ULONGLONG from = position_ - size + framing_;
    // A framing larger than the buffer would put the start beyond the recorded data.
    if (from > position_) from = position_;
    from -= from % blockAlign_;
    stats_.overruns++;
    stats_.lostBytes += from - read_;
    read_ = from;
    discontinuity_ = true;
  }
  if (read_ > position_) read_ = position_;  // the stream restarted its buffer
  LIST_ENTRY done;
  InitializeListHead(&done);
  // Data is handed out in whole frames, so a partial frame waits for the next service.
  while (read_ + blockAlign_ <= position_ && !IsListEmpty(&queue_)) {
    PIRP irp = CONTAINING_RECORD(queue_.Flink, IRP, Tail.Overlay.ListEntry);
    Cursor c = CursorOf(irp);
    if (*c.index >= c.count) {
      TakeIrp(irp, &done);
      continue;
    }
    KSSTREAM_HEADER &h = c.headers[*c.index];
    // DataUsed serves as the offset within a capture header, so the offset slot of the cursor is
    // not needed here.
    ULONG space = h.FrameExtent - h.DataUsed;
    space -= space % blockAlign_;
    if (!space) {
      ++*c.index;
      continue;
    }
    ULONGLONG ready = position_ - read_;
    ready -= ready % blockAlign_;
    ULONG n = ULONGLONG(space) < ready ? space : ULONG(ready);
    UCHAR *target = static_cast<UCHAR *>(h.Data) + h.DataUsed;
    ULONG at = ULONG(read_ % size);
    ULONG first = n < size - at ? n : size - at;
    dma_->CopyFrom(target, buffer_ + at, first);
    if (n > first) dma_->CopyFrom(target + first, buffer_, n - first);
    // The mark goes on the header that receives the first data after a loss, and is then cleared
    // so that it appears once.
    if (discontinuity_) {
      h.OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
      discontinuity_ = false;
    }
    h.DataUsed += n;
    read_ += n;
    clientBytes_ += n;
  }
  if (!IsListEmpty(&done)) {
    KeReleaseSpinLockFromDpcLevel(&lock_);
    FinishIrps(&done, STATUS_SUCCESS, this);
    KeAcquireSpinLockAtDpcLevel(&lock_);
  }
}

STDMETHODIMP_(void) CWavePin::RequestService() {
  KIRQL irql;
  // Takes the lock in the form that saves the level, so the call works from the group's DPC and
  // from lower levels alike. The service routines may release and retake the lock, but return with
  // it held.
  KeAcquireSpinLock(&lock_, &irql);
  if (capture_) {
    ServiceCapture();
  } else {
    ServiceRender(false);
  }
  KeReleaseSpinLock(&lock_, irql);
}

NTSTATUS CWavePin::Stream(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  bool write = sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_WRITE_STREAM;
  // Writing needs a render pin and reading a capture pin; the two flags are equal in both wrong
  // combinations.
  if (write == capture_) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  ULONG length = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto *headers = static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
  if (!headers || length < sizeof(KSSTREAM_HEADER) || length % sizeof(KSSTREAM_HEADER))
    return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  // All headers are checked before the request is queued, so the service routine can copy without
  // checks. Whole-frame extents also keep the copies on frame boundaries.
  for (ULONG i = 0; i < length / sizeof(KSSTREAM_HEADER); ++i) {
    KSSTREAM_HEADER &h = headers[i];
    if (h.Size != sizeof(KSSTREAM_HEADER)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    if ((h.FrameExtent && !h.Data) || h.FrameExtent % blockAlign_) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (write && (h.DataUsed > h.FrameExtent || h.DataUsed % blockAlign_))
      return Complete(irp, STATUS_INVALID_PARAMETER);
    if (!write) {
      // A capture header starts empty, since ServiceCapture appends at DataUsed and sets the flags
      // itself.
      h.DataUsed = 0;
      h.OptionsFlags = 0;
    }
  }
  // The first two slots are the cursor, header index and byte offset, and the third leads the
  // cancel routine to its pin. They are set before the cancel routine is, as it reads the third.
  irp->Tail.Overlay.DriverContext[0] = nullptr;
  irp->Tail.Overlay.DriverContext[1] = nullptr;
  irp->Tail.Overlay.DriverContext[2] = this;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Requests are taken at acquire and pause too. Render data queued there is copied by the prefill
  // on the way to run.
  if (!stream_ || state_ == KSSTATE_STOP) {
    KeReleaseSpinLock(&lock_, irql);
    return Complete(irp, stream_ ? STATUS_INVALID_DEVICE_STATE : STATUS_DEVICE_NOT_CONNECTED);
  }
  AddRefObject();  // a queued request holds the pin
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelRoutine);
  // Cancellation may have come before the routine was set, in which case nobody would call it. If
  // the routine can be taken back, the request is completed here; if not, the routine is already
  // on its way and waits for lock_, so the request is queued for it to remove.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    KeReleaseSpinLock(&lock_, irql);
    Complete(irp, STATUS_CANCELLED);
    ReleaseObject();
    // The IRP was marked pending above, so STATUS_PENDING has to be returned even though it is
    // complete.
    return STATUS_PENDING;
  }
  InsertTailList(&queue_, &irp->Tail.Overlay.ListEntry);
  bool service = running_;
  PSERVICEGROUP group = group_;
  KeReleaseSpinLock(&lock_, irql);
  // A running stream is serviced at once and not just at the next notification, which shortens the
  // wait for a client that is running late.
  if (service && group) group->RequestService();
  return STATUS_PENDING;
}

NTSTATUS CWavePin::DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY: return HandleProperty(irp);
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM: return Stream(irp);
    case IOCTL_KS_RESET_STATE: {
      // KSRESET_BEGIN ends what is queued.
      port_->Lock();
      bool gone = !stream_;
      // Ends the requests but leaves the state of the stream as it is, so a running stream goes on
      // running.
      if (!gone) CompleteQueued(STATUS_CANCELLED);
      port_->Unlock();
      return Complete(irp, gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
    }
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS CWavePin::HandleProperty(PIRP irp) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "kernel-streaming property", __builtin_return_address(0)))
    return Complete(irp, STATUS_INVALID_DEVICE_STATE);
  // The stream and the miniport stay while the request runs.
  port_->Lock();
  NTSTATUS status = PropertyLocked(irp);
  port_->Unlock();
  return status;
}

NTSTATUS CWavePin::PropertyLocked(PIRP irp) {
  PropertyBuffers b = BuffersOf(irp);
  if (b.inLength < sizeof(KSPROPERTY)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  KSPROPERTY p;
  std::memcpy(&p, b.in, sizeof(p));
  ULONG verb = VerbOf(p.Flags);
  if (!verb) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (!stream_) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  const PCFILTER_DESCRIPTOR *d = port_->Descriptor();
  bool handled = false;
  if (p.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (b.inLength < sizeof(KSP_NODE)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    ULONG node = static_cast<const KSP_NODE *>(b.in)->NodeId;
    const PCNODE_DESCRIPTOR *n = NodeAt(d, node);
    if (!n) return Complete(irp, STATUS_INVALID_PARAMETER);
    // Node handlers on a pin get the stream as minor target, while the same node reached through
    // the filter gets null. That is how a handler can tell the two apart.
    NTSTATUS s = port_->RouteProperty(n->AutomationTable, irp, p, verb, node, stream_, sizeof(KSP_NODE), &handled);
    return handled ? s : Complete(irp, STATUS_NOT_FOUND);
  }
  if (IsEqualGUID(p.Set, KSPROPSETID_Connection)) {
    if (verb == KSPROPERTY_TYPE_SETSUPPORT) return Complete(irp, STATUS_SUCCESS);
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) return Complete(irp, STATUS_NOT_FOUND);
    switch (p.Id) {
      case KSPROPERTY_CONNECTION_STATE: {
        // This is the state the stream was really last set to, so during a power-down it can be
        // lower than the one the client asked for.
        if (verb == KSPROPERTY_TYPE_GET) return Answer(irp, b, KSSTATE(state_));
        if (b.outLength < sizeof(KSSTATE)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG target;
        std::memcpy(&target, b.out, sizeof(target));
        // The value is unsigned, so one comparison covers every number outside STOP to RUN.
        if (target > KSSTATE_RUN) return Complete(irp, STATUS_INVALID_PARAMETER);
        port_->Lock();
        NTSTATUS s = SetStateLocked(KSSTATE(target));
        port_->Unlock();
        return Complete(irp, s);
      }
      case KSPROPERTY_CONNECTION_DATAFORMAT: {
        if (verb == KSPROPERTY_TYPE_GET) {
          if (b.outLength == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, format_->FormatSize);
          if (b.outLength < format_->FormatSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
          std::memcpy(b.out, format_, format_->FormatSize);
          return Complete(irp, STATUS_SUCCESS, format_->FormatSize);
        }
        NTSTATUS why = STATUS_NO_MATCH;
        if (b.outLength < sizeof(KSDATAFORMAT)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        // The length comes from the client and sets the size of the pool block, so it is limited
        // first.
        if (b.outLength > kMaxFormatBytes) return Complete(irp, STATUS_INVALID_PARAMETER);
        auto *copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, b.outLength, kPinTag));
        if (!copy) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        std::memcpy(copy, b.out, b.outLength);
        const WAVEFORMATEX *wf = CheckWaveFormat(copy, b.outLength, &why);
        bool inRange = false;
        const PCPIN_DESCRIPTOR *pin = PinAt(d, id_);
        if (wf && pin)
          ForEachRange(pin, [&](const KSDATARANGE *r, const KSATTRIBUTE_LIST *) {
            inRange = FormatInRange(copy, wf, r);
            return !inRange;
          });
        NTSTATUS s = !wf ? why : !inRange ? STATUS_NO_MATCH : STATUS_SUCCESS;
        port_->Lock();
        if (NT_SUCCESS(s) && !stream_) s = STATUS_DEVICE_NOT_CONNECTED;
        // A format change is refused while the stream runs, because the buffer and all positions
        // are replaced below.
        if (NT_SUCCESS(s) && state_ == KSSTATE_RUN) s = STATUS_INVALID_DEVICE_STATE;
        if (NT_SUCCESS(s)) s = stream_->SetFormat(copy);
        if (NT_SUCCESS(s)) {
          // The stream may have a new buffer for the new format.
          ExFreePoolWithTag(format_, kPinTag);
          // Ownership passes to the pin, and the null keeps the common exit from freeing it. wf
          // points into this same block, so it stays valid for the lines that follow.
          format_ = copy;
          copy = nullptr;
          KIRQL irql;
          KeAcquireSpinLock(&lock_, &irql);
          // Frame size, buffer and positions change in one go under the lock, so a service never
          // works with the old frame size on the new buffer.
          blockAlign_ = wf->nBlockAlign;
          rate_ = wf->nSamplesPerSec;
          buffer_ = static_cast<PUCHAR>(dma_->SystemAddress());
          bufferSize_ = dma_->BufferSize() - dma_->BufferSize() % blockAlign_;
          ResetPositions();
          KeReleaseSpinLock(&lock_, irql);
          ULONG frameSize = 0;
          stream_->SetNotificationFreq(kNotificationMs, &frameSize);
          // Worked out again because both the frame size and the rate may have changed; the rule
          // is the one used in Open.
          framing_ = frameSize ? frameSize : blockAlign_ * (rate_ * kNotificationMs / 1000);
        }
        port_->Unlock();
        if (copy) ExFreePoolWithTag(copy, kPinTag);
        return Complete(irp, s);
      }
      case KSPROPERTY_CONNECTION_ALLOCATORFRAMING: {
        if (verb == KSPROPERTY_TYPE_GET) {
          KSALLOCATOR_FRAMING f = {};
          f.PoolType = NonPagedPoolNx;
          f.FrameSize = framing_;
          // How many notifications fit into the buffer: 19200 bytes with a framing of 1920 give 10
          // frames.
          f.Frames = framing_ ? bufferSize_ / framing_ : 0;
          f.FileAlignment = 0;
          return Answer(irp, b, f);
        }
        // The client asks for a buffer of Frames x FrameSize bytes; the
        // stream decides what it can take.
        if (b.outLength < sizeof(KSALLOCATOR_FRAMING)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        KSALLOCATOR_FRAMING f;
        std::memcpy(&f, b.out, sizeof(f));
        // Multiplied in 64 bits, as the product of two client values may exceed 32.
        ULONGLONG wanted = ULONGLONG(f.Frames) * f.FrameSize;
        port_->Lock();
        NTSTATUS s = STATUS_SUCCESS;
        if (!stream_) {
          s = STATUS_DEVICE_NOT_CONNECTED;
        } else if (state_ > KSSTATE_ACQUIRE) {
          s = STATUS_INVALID_DEVICE_STATE;
        } else if (!wanted) {
          s = STATUS_INVALID_PARAMETER;
        } else {
          ULONG allocated = dma_->AllocatedBufferSize();
          // The request is cut to what is allocated and then to whole frames; 4 frames of 1920
          // bytes ask for 7680. Less than one frame leaves the channel's size alone and still
          // succeeds.
          if (wanted > allocated) wanted = allocated;
          wanted -= wanted % blockAlign_;
          if (wanted) dma_->SetBufferSize(ULONG(wanted));
          KIRQL irql;
          KeAcquireSpinLock(&lock_, &irql);
          // Read back from the channel, as it may have settled on another size than the one asked
          // for.
          bufferSize_ = dma_->BufferSize() - dma_->BufferSize() % blockAlign_;
          KeReleaseSpinLock(&lock_, irql);
        }
        port_->Unlock();
        return Complete(irp, s);
      }
      default: return Complete(irp, STATUS_NOT_FOUND);
    }
  }
  if (IsEqualGUID(p.Set, KSPROPSETID_Audio) && p.Id == KSPROPERTY_AUDIO_POSITION) {
    if (verb != KSPROPERTY_TYPE_GET) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    KSAUDIO_POSITION position = {};
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Brings the position up to date between notifications. At acquire and below the stored
    // counters are reported as they are.
    if (stream_ && state_ > KSSTATE_ACQUIRE) UpdatePosition();
    if (capture_) {
      // For capture, the play offset is how far the stream has recorded and the write offset how
      // far the client has been served.
      position.PlayOffset = base_ + position_;
      position.WriteOffset = base_ + read_;
    } else {
      ULONGLONG played = base_ + (position_ > shift_ ? position_ - shift_ : 0);
      // Inserted silence is taken out and the result is capped at what the client supplied. With
      // position_ 6000, shift_ 1000 and 4000 client bytes, 5000 would count as played, so 4000 is
      // reported.
      position.PlayOffset = played < clientBytes_ ? played : clientBytes_;
      position.WriteOffset = clientBytes_;
    }
    KeReleaseSpinLock(&lock_, irql);
    return Answer(irp, b, position);
  }
  const PCPIN_DESCRIPTOR *pin = PinAt(d, id_);
  // What the port does not answer itself goes to the automation table of the pin's descriptor. A
  // null table counts as not handled.
  NTSTATUS s = port_->RouteProperty(pin ? pin->AutomationTable : nullptr, irp, p, verb, ULONG(-1), stream_,
                                    sizeof(KSPROPERTY), &handled);
  return handled ? s : Complete(irp, STATUS_NOT_FOUND);
}

}  // namespace

std::vector<PinStats> WavePinStats() {
  std::vector<CPortWaveCyclic *> ports;
  {
    std::lock_guard<std::mutex> lock(g_portsLock);
    for (CPortWaveCyclic *p : g_ports) {
      // A port whose count has reached 0 stays listed until its destructor gets g_portsLock, and
      // must not be referenced again.
      if (p->References() <= 0) continue;  // on its way out
      p->AddRefObject();
      ports.push_back(p);
    }
  }
  std::vector<PinStats> out;
  // The ports are asked without g_portsLock, as AllStats waits for the port's mutex. Releasing
  // under the lock could also deadlock: a last release runs the destructor, which takes this
  // non-recursive mutex itself.
  for (CPortWaveCyclic *p : ports) {
    std::vector<PinStats> s = p->AllStats();
    out.insert(out.end(), s.begin(), s.end());
    p->ReleaseObject();
  }
  return out;
}

NTSTATUS CreateWaveCyclicPort(PPORT *port) {
  // The new port goes out with its creation reference, which the caller then owns. new yields null
  // when the pool is exhausted.
  auto *p = new CPortWaveCyclic();
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  *port = static_cast<IPortWaveCyclic *>(p);
  return STATUS_SUCCESS;
}

}  // namespace portcls
}  // namespace tvq7sim
