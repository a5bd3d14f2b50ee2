// The MIDI port: initialisation with its miniport, registration as a
// subdevice, streams opened per pin, render writes from a DPC when their time
// has come, capture reads from a DPC after the miniport's Notify.
#include <deque>
#include <mutex>
#include <set>

#include "framework_internal.h"
#include "tvq7sim/portcls_midi.h"

namespace tvq7sim {
namespace portcls {

namespace {

// KSCATEGORY_RENDER and KSCATEGORY_CAPTURE.
const GUID kCategoryRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kCategoryCapture = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

const LONGLONG kRetryInterval = 10000;  // 1 ms in 100-ns units
// Size of the stack buffer ReadDpc reads into. More waiting data than this takes several reads,
// and each becomes an entry of its own in received.
const ULONG kReadChunk = 512;

class CPortMidi;

std::mutex g_portsLock;
// Pins keep a plain pointer to their port, so this set is how Hold finds out whether that port
// still exists before it touches it.
std::set<CPortMidi *> g_ports;

LONGLONG Now() { return Machine::Current() ? Machine::Current()->Now() : 0; }

}  // namespace

// The record a MidiPin owns and its port works on. While the stream is open the port lists it in
// pins_, and the DPCs use the state, the queues and the byte counts under the port's lock_.
// pendingBytes is the total size of the pending entries less the part of the front one already
// written.
struct MidiPin::Impl {
  CPortMidi *port = nullptr;
  PMINIPORTMIDISTREAM stream = nullptr;
  PSERVICEGROUP group = nullptr;
  bool capture = false;
  ULONG pin = 0;
  KSSTATE state = KSSTATE_STOP;  // as the port sees it (RUN only once the stream runs)
  bool closed = false;           // the port dropped the stream (device removed)
  std::deque<MidiBytes> pending;
  size_t offset = 0;  // into pending.front()
  std::vector<MidiBytes> written, received;
  size_t receivedBytes = 0;
  size_t pendingBytes = 0;
};

namespace {

class CPortMidi : public IPortMidi, public PortCommon {
 public:
  CPortMidi() : PortCommon("MIDI port") {
    // The spin lock, DPCs and timer are ready before the port enters g_ports, where other threads
    // can see it.
    KeInitializeSpinLock(&lock_);
    KeInitializeDpc(&readDpc_, ReadDpc, this);
    KeInitializeDpc(&writeDpc_, WriteDpc, this);
    KeInitializeTimerEx(&writeTimer_, NotificationTimer);
    std::lock_guard<std::mutex> lock(g_portsLock);
    g_ports.insert(this);
  }
  ~CPortMidi() override {
    {
      // The port leaves the set first, so Hold no longer returns it during the teardown. After
      // that the timer is cancelled before the DPCs are removed, because its expiry would queue
      // the write DPC again.
      std::lock_guard<std::mutex> lock(g_portsLock);
      g_ports.erase(this);
    }
    KeCancelTimer(&writeTimer_);
    KeRemoveQueueDpc(&readDpc_);
    KeRemoveQueueDpc(&writeDpc_);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
  }

  PUNKNOWN PortUnknown() override { return static_cast<IPortMidi *>(this); }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (QueryCommon(iid, object)) return STATUS_SUCCESS;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortMidi)) {
      *object = static_cast<IPortMidi *>(this);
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
    return InitCommon(DeviceObject, UnknownMiniport, IID_IMiniportMidi, [&](PUNKNOWN miniport) {
      PSERVICEGROUP group = nullptr;
      // The pointer came from a query for IID_IMiniportMidi, which makes this cast valid although
      // it travels as PUNKNOWN.
      NTSTATUS status = static_cast<PMINIPORTMIDI>(miniport)->Init(UnknownAdapter, ResourceList, this, &group);
      if (group) group->Release();  // the port services its streams itself
      return status;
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
    if (ServiceGroup) {
      ServiceGroup->RequestService();
    } else {
      // Without a group the notification concerns the port's own read DPC, which goes through all
      // running capture pins. Notifications that arrive while it is still queued merge into one
      // run.
      KeInsertQueueDpc(&readDpc_, nullptr, nullptr);
    }
  }
  STDMETHODIMP_(NTSTATUS) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override {
    return ServiceGroup ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }

  // A filter without categories of its own is published the way the MIDI
  // port does it: audio, plus render and capture for the streaming pins it has.
  ULONG InterfaceCategories(const GUID **categories) override {
    ULONG n = PortCommon::InterfaceCategories(categories);
    if (n) return n;
    const PCFILTER_DESCRIPTOR *d = Descriptor();
    bool render = false, capture = false;
    for (ULONG i = 0; d && i < d->PinCount; ++i) {
      const PCPIN_DESCRIPTOR *pin = reinterpret_cast<const PCPIN_DESCRIPTOR *>(
          reinterpret_cast<const UCHAR *>(d->Pins) + size_t(i) * (d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR)));
      // Bridge pins lead to hardware and not to clients, so they add no category. A filter with
      // one sink pin flowing in and one flowing out is published under audio, render and capture,
      // which fills the three slots of categories_. That array is a member so that the returned
      // pointer outlives the call.
      if (pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK) continue;
      (pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN ? render : capture) = true;
    }
    n = 0;
    categories_[n++] = KSCATEGORY_AUDIO;
    if (render) categories_[n++] = kCategoryRender;
    if (capture) categories_[n++] = kCategoryCapture;
    *categories = categories_;
    return n;
  }

  // Drops every stream before the miniport goes.
  void ReleaseMiniport() override {
    std::vector<MidiPin::Impl *> pins;
    {
      KIRQL irql;
      KeAcquireSpinLock(&lock_, &irql);
      // Swapping the list out under the lock hides the streams from both DPCs and from Close, so
      // each stream is closed by one side. The closing happens without the lock, since stepping a
      // stream down needs passive level and holding a spin lock raises it.
      pins.swap(pins_);
      KeReleaseSpinLock(&lock_, irql);
    }
    for (MidiPin::Impl *p : pins) CloseStream(p);
    KeCancelTimer(&writeTimer_);
    KeFlushQueuedDpcs();
    PortCommon::ReleaseMiniport();
  }

  // --- for MidiPin ---------------------------------------------------------
  NTSTATUS OpenStream(MidiPin::Impl *p) {
    PMINIPORTMIDI miniport = reinterpret_cast<PMINIPORTMIDI>(Miniport());
    const PCFILTER_DESCRIPTOR *d = Descriptor();
    if (!miniport || !d) return STATUS_DEVICE_NOT_READY;
    if (p->pin >= d->PinCount) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR *pin = reinterpret_cast<const PCPIN_DESCRIPTOR *>(
        reinterpret_cast<const UCHAR *>(d->Pins) + size_t(p->pin) * (d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR)));
    if (pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK) return STATUS_INVALID_PARAMETER;
    // Direction is seen from the filter: data flowing out of it is a recording, so OUT means
    // capture.
    p->capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    KSDATAFORMAT format = {};
    format.FormatSize = sizeof(format);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    NTSTATUS status =
        miniport->NewStream(&p->stream, nullptr, NonPagedPoolNx, p->pin, p->capture ? TRUE : FALSE, &format, &p->group);
    // A failing NewStream may still have handed out a stream or a group, so both are released
    // before the pointers are cleared.
    if (!NT_SUCCESS(status)) {
      if (p->stream) p->stream->Release();
      if (p->group) p->group->Release();
      p->stream = nullptr;
      p->group = nullptr;
      return status;
    }
    if (!p->stream) return STATUS_UNSUCCESSFUL;
    p->stream->SetFormat(&format);
    // This pointer carries no reference, so an open pin does not keep its port alive. The record
    // enters pins_ last, when the DPCs can find it complete.
    p->port = this;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    pins_.push_back(p);
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
  }

  // One state step of a stream.
  NTSTATUS Step(MidiPin::Impl *p, KSSTATE next) {
    if (p->closed || !p->stream) return STATUS_DEVICE_NOT_CONNECTED;
    if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IMiniportMidiStream::SetState", __builtin_return_address(0)))
      return STATUS_INVALID_DEVICE_STATE;
    KIRQL irql;
    // The state is lowered before the stream hears of it. Both DPCs hold lock_ while they read or
    // write, so once the lock has been taken here no transfer is under way and none will start.
    if (p->state == KSSTATE_RUN) {  // no more reads or writes once it leaves RUN
      KeAcquireSpinLock(&lock_, &irql);
      p->state = next;
      KeReleaseSpinLock(&lock_, irql);
    }
    NTSTATUS status = p->stream->SetState(next);
    KeAcquireSpinLock(&lock_, &irql);
    if (NT_SUCCESS(status)) {
      p->state = next;
    } else if (next != KSSTATE_RUN && p->state == next) {
      p->state = KSSTATE_RUN;  // the stream stayed in RUN
    }
    KeReleaseSpinLock(&lock_, irql);
    if (NT_SUCCESS(status) && next == KSSTATE_RUN) {
      // Entering RUN queues the DPC at once: render data queued earlier may already be due, and a
      // capture stream may already have bytes to read.
      KeInsertQueueDpc(p->capture ? &readDpc_ : &writeDpc_, nullptr, nullptr);
    }
    return status;
  }

  void Queue(MidiPin::Impl *p, MidiBytes bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    p->pendingBytes += bytes.bytes.size();
    // Entries go out in the order they were queued, whatever their times. If one for time 500 is
    // followed by one for time 100, both wait until 500.
    p->pending.push_back(std::move(bytes));
    KeReleaseSpinLock(&lock_, irql);
    KeInsertQueueDpc(&writeDpc_, nullptr, nullptr);
  }

  void Close(MidiPin::Impl *p) {
    // Finding the record in pins_ decides who closes the stream. If ReleaseMiniport has already
    // taken the list, the record is not there and nothing is done here.
    bool mine = false;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (size_t i = 0; i < pins_.size(); ++i) {
      if (pins_[i] == p) {
        pins_.erase(pins_.begin() + long(i));
        mine = true;
        break;
      }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (mine) CloseStream(p);
  }

  KSPIN_LOCK lock_;

 private:
  void CloseStream(MidiPin::Impl *p) {
    // Steps down one state at a time, from RUN through PAUSE and ACQUIRE to STOP. If the stream
    // refuses a step the walk ends, and the stream is released from the state it is in.
    while (p->stream && p->state != KSSTATE_STOP) {
      if (!NT_SUCCESS(Step(p, KSSTATE(p->state - 1)))) break;
    }
    if (p->stream) p->stream->Release();
    if (p->group) p->group->Release();
    p->stream = nullptr;
    p->group = nullptr;
    p->closed = true;
  }

  static VOID ReadDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *self = static_cast<CPortMidi *>(context);
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    for (MidiPin::Impl *p : self->pins_) {
      if (!p->capture || p->state != KSSTATE_RUN || !p->stream) continue;
      UCHAR buffer[kReadChunk];
      // Reads until the stream fails or reports 0 bytes, so a single notification is enough for
      // any amount of waiting data. The entries get the time at which they were read, not the time
      // at which they were played.
      for (;;) {
        ULONG n = 0;
        if (!NT_SUCCESS(p->stream->Read(buffer, sizeof(buffer), &n)) || n == 0) break;
        if (n > sizeof(buffer)) {
          ReportViolation("MIDI stream read overrun", "Read reported more bytes than the buffer holds",
                          __builtin_return_address(0));
          n = sizeof(buffer);
        }
        MidiBytes got;
        got.time = Now();
        got.bytes.assign(buffer, buffer + n);
        p->received.push_back(std::move(got));
        p->receivedBytes += n;
      }
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
  }

  static VOID WriteDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *self = static_cast<CPortMidi *>(context);
    LONGLONG now = Now();
    // Earliest time at which some pin needs this DPC again; -1 means no pin does and the timer is
    // left alone.
    LONGLONG next = -1;
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    for (MidiPin::Impl *p : self->pins_) {
      if (p->capture || p->state != KSSTATE_RUN || !p->stream) continue;
      while (!p->pending.empty()) {
        MidiBytes &front = p->pending.front();
        // An entry that is not due yet blocks the ones behind it and proposes its own time for the
        // timer.
        if (front.time > now) {
          if (next < 0 || front.time < next) next = front.time;
          break;
        }
        ULONG rest = ULONG(front.bytes.size() - p->offset);
        ULONG n = 0;
        NTSTATUS status = rest ? p->stream->Write(front.bytes.data() + p->offset, rest, &n) : STATUS_SUCCESS;
        if (n > rest) {
          ReportViolation("MIDI stream write overrun", "Write consumed more bytes than it was given",
                          __builtin_return_address(0));
          n = rest;
        }
        if (n) {
          MidiBytes took;
          took.time = now;
          took.bytes.assign(front.bytes.begin() + long(p->offset), front.bytes.begin() + long(p->offset + n));
          p->written.push_back(std::move(took));
        }
        // If Write takes 3 of 10 bytes, offset becomes 3, pendingBytes drops by 3 and the
        // remaining 7 are offered 1 ms later. An empty entry skips Write, compares 0 with 0 below
        // and is simply popped.
        p->offset += n;
        p->pendingBytes -= n;
        if (p->offset >= front.bytes.size()) {
          p->pending.pop_front();
          p->offset = 0;
          continue;
        }
        if (!NT_SUCCESS(status) || n < rest) {  // the stream is full: offer the rest again later
          LONGLONG retry = now + kRetryInterval;
          if (next < 0 || retry < next) next = retry;
          break;
        }
      }
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    if (next >= 0) {
      LARGE_INTEGER due;
      // A negative due time is relative. With now at 50000 and next at 60000 the timer gets
      // -10000, which is 1 ms. All pins share the one timer, so setting it again replaces the
      // earlier due time.
      due.QuadPart = -(next > now ? next - now : 1);
      KeSetTimer(&self->writeTimer_, due, &self->writeDpc_);
    }
  }

  GUID categories_[3] = {};
  KDPC readDpc_;
  KDPC writeDpc_;
  KTIMER writeTimer_;
  std::vector<MidiPin::Impl *> pins_;
};

// The live port a pin belongs to, with a reference; nullptr once it is gone.
CPortMidi *Hold(MidiPin::Impl *p) {
  std::lock_guard<std::mutex> lock(g_portsLock);
  // The count is checked because a port whose last reference has gone stays in the set until its
  // destructor erases it. The reference taken here is the caller's to release.
  if (!p->port || !g_ports.count(p->port) || p->port->References() <= 0) return nullptr;
  p->port->AddRefObject();
  return p->port;
}

NTSTATUS CreateMidiPort(PPORT *port) {
  auto *p = new CPortMidi();
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  *port = static_cast<IPortMidi *>(p);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RegisterMidiPort() {
  NTSTATUS status = RegisterPortClass(CLSID_PortMidi, CreateMidiPort);
  // A class that is registered already counts as success, so this can be called repeatedly.
  return status == STATUS_OBJECT_NAME_COLLISION ? STATUS_SUCCESS : status;
}

// ---------------------------------------------------------------------------
// MidiPin
// ---------------------------------------------------------------------------
NTSTATUS MidiPin::Open(PDEVICE_OBJECT fdo, const std::u16string &name, ULONG pin, std::unique_ptr<MidiPin> *out) {
  out->reset();
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "MIDI pin create", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  CPortMidi *port = nullptr;
  {
    portcls::State &s = Current();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    Device *device = DeviceOf(fdo);
    if (!device) return STATUS_NO_SUCH_DEVICE;
    for (Subdevice &sd : device->subdevices) {
      // The search ends at the first subdevice with this name. If that one is no MIDI port, port
      // stays null and the result is the same as for an unknown name.
      if (sd.name != name) continue;
      IPortMidi *midi = nullptr;
      if (NT_SUCCESS(sd.port->PortUnknown()->QueryInterface(IID_IPortMidi, reinterpret_cast<PVOID *>(&midi))) && midi)
        port = static_cast<CPortMidi *>(midi);  // the query's reference
      break;
    }
  }
  if (!port) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto *impl = new Impl;
  impl->pin = pin;
  NTSTATUS status = port->OpenStream(impl);
  // The query's reference kept the port alive after the state lock was released. It goes back once
  // the stream is open.
  port->ReleaseObject();
  if (!NT_SUCCESS(status)) {
    delete impl;
    return status;
  }
  out->reset(new MidiPin(impl, impl->capture, pin));
  return STATUS_SUCCESS;
}

MidiPin::~MidiPin() {
  // Close needs a living port. If there is none, just the record is freed.
  if (CPortMidi *port = Hold(impl_)) {
    port->Close(impl_);
    port->ReleaseObject();
  }
  delete impl_;
}

NTSTATUS MidiPin::SetState(KSSTATE state) {
  CPortMidi *port = Hold(impl_);
  if (!port) return STATUS_DEVICE_NOT_CONNECTED;
  NTSTATUS status = STATUS_SUCCESS;
  while (NT_SUCCESS(status) && impl_->state != state) {
    // Moves one state per turn, so going from STOP to RUN makes three SetState calls. A failing
    // step ends the loop, and state_ then shows the state the stream actually reached.
    status = port->Step(impl_, KSSTATE(impl_->state < state ? impl_->state + 1 : impl_->state - 1));
  }
  state_ = impl_->state;
  port->ReleaseObject();
  return status;
}

NTSTATUS MidiPin::Write(const std::vector<uint8_t> &bytes, LONGLONG when) {
  if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
  CPortMidi *port = Hold(impl_);
  if (!port) return STATUS_DEVICE_NOT_CONNECTED;
  MidiBytes b;
  // Zero stands for now, so it cannot be given as a time of its own. The bytes stay queued until
  // the stream runs and that time has come.
  b.time = when ? when : Now();
  b.bytes = bytes;
  port->Queue(impl_, std::move(b));
  port->ReleaseObject();
  return STATUS_SUCCESS;
}

size_t MidiPin::PendingBytes() const {
  CPortMidi *port = Hold(impl_);
  if (!port) return 0;
  KIRQL irql;
  KeAcquireSpinLock(&port->lock_, &irql);
  size_t n = impl_->pendingBytes;
  KeReleaseSpinLock(&port->lock_, irql);
  port->ReleaseObject();
  return n;
}

std::vector<MidiBytes> MidiPin::Written() const {
  CPortMidi *port = Hold(impl_);
  // Without a port there is no lock to take, and the record is read directly. What was written
  // stays available after the port has gone, whereas PendingBytes reports 0 then.
  if (!port) return impl_->written;
  KIRQL irql;
  KeAcquireSpinLock(&port->lock_, &irql);
  std::vector<MidiBytes> copy = impl_->written;
  KeReleaseSpinLock(&port->lock_, irql);
  port->ReleaseObject();
  return copy;
}

std::vector<MidiBytes> MidiPin::Received() const {
  CPortMidi *port = Hold(impl_);
  if (!port) return impl_->received;
  KIRQL irql;
  KeAcquireSpinLock(&port->lock_, &irql);
  std::vector<MidiBytes> copy = impl_->received;
  KeReleaseSpinLock(&port->lock_, irql);
  port->ReleaseObject();
  return copy;
}

size_t MidiPin::ReceivedByteCount() const {
  CPortMidi *port = Hold(impl_);
  if (!port) return impl_->receivedBytes;
  KIRQL irql;
  KeAcquireSpinLock(&port->lock_, &irql);
  size_t n = impl_->receivedBytes;
  KeReleaseSpinLock(&port->lock_, irql);
  port->ReleaseObject();
  return n;
}

std::vector<uint8_t> MidiPin::ReceivedBytes() const {
  std::vector<uint8_t> out;
  // Joins the chunks in the order they were read, without their times. It works on the copy from
  // Received(), so no lock is held while the bytes are appended.
  for (const MidiBytes &b : Received()) out.insert(out.end(), b.bytes.begin(), b.bytes.end());
  return out;
}

}  // namespace portcls
}  // namespace tvq7sim
