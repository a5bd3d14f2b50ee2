// The WaveCyclic port towards a miniport, with a small miniport of the
// test's own: pins created by data intersection and checked formats, state
// changes walked step by step, the service routine copying client audio into
// and out of the cyclic buffer around the stream's position (silence where
// the client gave nothing), properties routed through the automation tables,
// streams stopped before power-down and at removal, nothing left behind.
#include <portcls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/io.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/portcls_wave.h"

namespace {

using tvq7sim::Pnp;

// Streams and the miniport write here in call order. Tests compare the whole list or its last
// entry, and clear it just before the step they measure so that earlier entries don't count.
std::vector<std::string> g_log;
PDEVICE_OBJECT g_fdo = nullptr;
class CFakeStream;
// Borrowed pointers: the stream's constructor fills its slot and its destructor empties it,
// without a reference count. A test may use an entry while the pin is open.
CFakeStream *g_stream[2] = {};  // render, capture
// Success switches the injected failure off whatever g_failAt holds, so the fixture resets just
// this one.
NTSTATUS g_failState = STATUS_SUCCESS;  // what SetState(g_failAt) returns
KSSTATE g_failAt = KSSTATE_RUN;
// False makes NewStream return a stream with no buffer (size 0), which leaves the allocation to
// the port.
bool g_allocateInNewStream = true;
std::vector<std::string> g_handlerCalls;

// The port class keeps its own data at the start of the device extension, so the size given to
// PcAddAdapterDevice must cover at least this reserve.
struct TEST_EXTENSION {
  UCHAR Reserve[PORT_CLASS_DEVICE_EXTENSION_SIZE];
};

// The state value is the index, so the names must stay in the enum's order, and only 0 to 3 may
// come in.
const char *Name(KSSTATE s) {
  static const char *names[] = {"stop", "acquire", "pause", "run"};
  return names[s];
}

// --- the miniport's stream: its own cyclic buffer, a position the test sets --
class CFakeStream : public IMiniportWaveCyclicStream, public IDmaChannel {
 public:
  // Being noexcept, a null from the pool makes the new expression yield null without running the
  // constructor.
  static void *operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tseT'); }
  static void operator delete(void *p) noexcept { ExFreePool(p); }
  // The object starts with one reference, which belongs to whoever called new; NewStream passes it
  // on as *stream.
  CFakeStream(bool capture, ULONG blockAlign, ULONG rate) : capture_(capture), blockAlign_(blockAlign), rate_(rate) {
    g_stream[capture ? 1 : 0] = this;
    PcNewServiceGroup(&group_, nullptr);
  }
  virtual ~CFakeStream() {
    g_log.push_back(std::string(capture_ ? "capture" : "render") + " stream destroyed");
    // A newer stream of the same direction may already have taken the slot, so it is emptied only
    // if it still points here.
    if (g_stream[capture_ ? 1 : 0] == this) g_stream[capture_ ? 1 : 0] = nullptr;
    FreeBuffer();
    if (group_) group_->Release();
  }
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    // The two base interfaces sit at different addresses in the object, so the cast decides which
    // function table the caller gets. IUnknown goes through the same base each time, which keeps
    // the object's identity comparable.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream)) {
      *object = static_cast<IMiniportWaveCyclicStream *>(this);
    } else if (IsEqualGUID(iid, IID_IDmaChannel)) {
      *object = static_cast<IDmaChannel *>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    // The returned pointer carries its own reference, which the caller must release.
    AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }
  // IMiniportWaveCyclicStream
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
  // Takes any interval as it is and answers with its size in bytes. The division comes before the
  // block align, so the result is whole frames: 10 ms at 48000 with 4-byte frames is 480 * 4 =
  // 1920.
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG frameSize) override {
    *frameSize = interval * rate_ / 1000 * blockAlign_;
    return interval;
  }
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override {
    // Refused before the log and state_ are touched, so g_log shows just the steps the stream
    // accepted.
    if (state == g_failAt && !NT_SUCCESS(g_failState)) return g_failState;
    g_log.push_back(std::string(capture_ ? "capture " : "render ") + Name(state));
    state_ = state;
    return STATUS_SUCCESS;
  }
  // position_ runs on without wrapping and is reduced here: 20000 in a 19200-byte buffer reads as
  // 800. With no buffer the answer is 0, which also avoids a division by zero.
  STDMETHODIMP_(NTSTATUS) GetPosition(PULONG position) override {
    *position = size_ ? ULONG(position_.load() % size_) : 0;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(void) Silence(PVOID buffer, ULONG bytes) override {
    // Zero bytes are silence for the signed 16 and 24 bit PCM that the pins offer.
    std::memset(buffer, 0, bytes);
    silenced_ += bytes;
  }
  // IDmaChannel
  STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) override {
    if (!size) return STATUS_INVALID_PARAMETER;
    // The old buffer goes first, so a failed allocation leaves the stream with no buffer and both
    // sizes 0 rather than with the old one.
    FreeBuffer();
    buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, 'fBsT'));
    if (!buffer_) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer_, 0x55, size);  // not silence: the port must silence what it did not fill
    size_ = allocated_ = size;
    return STATUS_SUCCESS;
  }
  // May be called repeatedly and without a buffer; AllocateBuffer and the destructor both rely on
  // that. Clearing the sizes makes GetPosition answer 0 afterwards.
  STDMETHODIMP_(void) FreeBuffer() override {
    if (buffer_) ExFreePoolWithTag(buffer_, 'fBsT');
    buffer_ = nullptr;
    size_ = allocated_ = 0;
  }
  STDMETHODIMP_(ULONG) TransferCount() override { return size_; }
  // 100 ms of audio: 4 * 48000 / 10 = 19200 bytes for 16 bit stereo at 48000.
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return blockAlign_ * rate_ / 10; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return allocated_; }
  STDMETHODIMP_(ULONG) BufferSize() override { return size_; }
  STDMETHODIMP_(void) SetBufferSize(ULONG size) override {
    // Sizes from 10 ms (1920 bytes for 16 bit stereo at 48000) up to the allocation are taken;
    // others are ignored without an error. The caller has to read BufferSize to learn what holds.
    if (size <= allocated_ && size >= blockAlign_ * rate_ / 100) size_ = size;
  }
  STDMETHODIMP_(PVOID) SystemAddress() override { return buffer_; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override {
    PHYSICAL_ADDRESS a;
    // Simply the virtual address as a number; no mapping is looked up, so it serves as a value and
    // not as a real bus address.
    a.QuadPart = LONGLONG(reinterpret_cast<ULONG_PTR>(buffer_));
    return a;
  }
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
  STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG bytes) override {
    // A non-fatal check: a call at a lower IRQL fails the test, but the copy still takes place and
    // the run goes on.
    EXPECT_GE(KeGetCurrentIrql(), DISPATCH_LEVEL) << "the port copies from its service routine";
    std::memcpy(destination, source, bytes);
  }
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG bytes) override {
    std::memcpy(destination, source, bytes);
  }

  // The test moves the position (bytes, wraps at the buffer size) and
  // notifies as the engine would.
  void Advance(ULONG bytes) { position_ += bytes; }
  // The stream's own reference, released in the destructor. The fixture passes this group to the
  // port's Notify to stand for the interrupt.
  PSERVICEGROUP group_ = nullptr;
  PUCHAR buffer_ = nullptr;
  // size_ is the part in use and can shrink through SetBufferSize; allocated_ stays at what the
  // pool gave. size_ never exceeds allocated_.
  ULONG size_ = 0, allocated_ = 0;
  std::atomic<ULONGLONG> position_{0};  // the test moves it, the service routine reads it
  // Bytes silenced through this stream, added up over its whole life; a stop does not reset it.
  ULONGLONG silenced_ = 0;
  KSSTATE state_ = KSSTATE_STOP;

 private:
  bool capture_;
  ULONG blockAlign_, rate_;
  volatile LONG refs_ = 1;
};

// --- the filter -------------------------------------------------------------
NTSTATUS NTAPI VolumeHandler(PPCPROPERTY_REQUEST r) {
  // Tests compare this text literally. The instance size counts the bytes behind the node
  // property, so a request with a channel and a reserved word logs 8. The stream part appears when
  // the request came in on a pin handle.
  g_handlerCalls.push_back("node " + std::to_string(r->Node) + " verb " + std::to_string(r->Verb) + " instance " +
                           std::to_string(r->InstanceSize) + (r->MinorTarget ? " with stream" : ""));
  if (r->ValueSize < sizeof(LONG)) {
    r->ValueSize = sizeof(LONG);
    return r->ValueSize ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
  }
  *static_cast<LONG *>(r->Value) = r->Verb == KSPROPERTY_TYPE_GET ? -0x60000 : 0;
  // Tells the port how many bytes to report back; the property test reads it as the returned
  // length.
  r->ValueSize = sizeof(LONG);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ComponentHandler(PPCPROPERTY_REQUEST r) {
  g_handlerCalls.push_back("filter verb " + std::to_string(r->Verb));
  if (r->ValueSize < sizeof(KSCOMPONENTID)) return STATUS_INVALID_PARAMETER;
  KSCOMPONENTID id = {};
  // A recognisable value with the rest left zero: the test knows by the 7 that the answer came
  // from this handler.
  id.Version = 7;
  std::memcpy(r->Value, &id, sizeof(id));
  r->ValueSize = sizeof(id);
  return STATUS_SUCCESS;
}

// Refuses on purpose, with a status that differs from the port's STATUS_NOT_FOUND. The test can
// then tell a handler that was called and said no from a property that no table lists.
NTSTATUS NTAPI LatencyHandler(PPCPROPERTY_REQUEST r) {
  g_handlerCalls.push_back(std::string("pin latency") + (r->MinorTarget ? " with stream" : "") +
                           (r->Node == ULONG(-1) ? "" : " node"));
  return STATUS_NOT_SUPPORTED;
}

// Attached to pin 0 alone, so the same request on the filter handle finds nothing.
const PCPROPERTY_ITEM kPinItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, KSPROPERTY_TYPE_GET, LatencyHandler}};
// The macro takes the item count from the array itself, so the array must be defined before it and
// cannot be a pointer.
DEFINE_PCAUTOMATION_TABLE_PROP(kPinTable, kPinItems);

const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, VolumeHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeTable, kVolumeItems);
// Get is the only verb listed: a set must be refused by the port before the handler is reached,
// which one of the bad-request cases checks.
const PCPROPERTY_ITEM kFilterItems[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, ComponentHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterTable, kFilterItems);

// Up to 2 channels, 16 to 24 bits, and 48000 alone since both frequency limits are equal. The
// filter's pins and the client's query both start from it, so a query has to widen it to differ.
KSDATARANGE_AUDIO MakeRange() {
  KSDATARANGE_AUDIO r = {};
  r.DataRange.FormatSize = sizeof(r);
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = 2;
  r.MinimumBitsPerSample = 16;
  r.MaximumBitsPerSample = 24;
  r.MinimumSampleFrequency = r.MaximumSampleFrequency = 48000;
  return r;
}
// The range carries an attribute list, which follows it in the array.
KSDATARANGE_AUDIO MakeRangeWithAttributes() {
  KSDATARANGE_AUDIO r = MakeRange();
  // This flag is what tells the port that the next array entry is an attribute list. Without it
  // the list would be read as another range.
  r.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
  return r;
}
KSDATARANGE_AUDIO g_range = MakeRangeWithAttributes();
KSATTRIBUTE g_modeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE g_attributes[] = {&g_modeAttribute};
KSATTRIBUTE_LIST g_attributeList = {1, g_attributes};
// Two entries but one range: the second is the attribute list behind a cast. DataRangesCount must
// still be 2, while a client asking for the ranges sees a count of 1 with the attributes after it.
PKSDATARANGE g_ranges[] = {&g_range.DataRange, reinterpret_cast<PKSDATARANGE>(&g_attributeList)};
KSDATARANGE g_bridgeRange = {};
PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};
// The filter offers this interface and MakeConnect asks for it; a connect with another interface
// id gets STATUS_NO_MATCH.
const KSPIN_INTERFACE kInterface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};

const PCFILTER_DESCRIPTOR *Description() {
  // Static because GetDescription hands out a pointer into these tables, which must stay valid
  // after the call. A repeated call writes the same values again.
  static PCPIN_DESCRIPTOR pins[3] = {};
  static PCNODE_DESCRIPTOR nodes[1] = {};
  static PCFILTER_DESCRIPTOR d = {};
  static const GUID categories[] = {KSCATEGORY_AUDIO};
  // Pin 0 takes the client's render data, pin 1 delivers capture data, and pin 2 is a bridge that
  // no client can open.
  for (int i = 0; i < 3; ++i) {
    KSPIN_DESCRIPTOR &k = pins[i].KsPinDescriptor;
    // One instance for a streaming pin: a second open must fail with STATUS_DEVICE_BUSY until the
    // first is closed.
    pins[i].MaxGlobalInstanceCount = pins[i].MaxFilterInstanceCount = i < 2 ? 1 : 0;
    k.InterfacesCount = 1;
    k.Interfaces = &kInterface;
    // Must match the array chosen on the next line; the 2 includes the attribute list.
    k.DataRangesCount = i < 2 ? 2 : 1;
    k.DataRanges = i < 2 ? g_ranges : g_bridgeRanges;
    // Direction as seen from the filter: data flows in at the render pin and out at the capture
    // pin.
    k.DataFlow = i == 1 ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    k.Communication = i < 2 ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_BRIDGE;
    k.Category = &KSCATEGORY_AUDIO;
  }
  pins[0].AutomationTable = &kPinTable;
  nodes[0].Type = &KSNODETYPE_VOLUME;
  nodes[0].AutomationTable = &kVolumeTable;
  d.AutomationTable = &kFilterTable;
  // The entry size is the step the port uses to walk the pin array, so it must be that of the
  // array's real element type. NodeSize does the same for the nodes.
  d.PinSize = sizeof(PCPIN_DESCRIPTOR);
  d.PinCount = 3;
  d.Pins = pins;
  d.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  d.NodeCount = 1;
  d.Nodes = nodes;
  d.CategoryCount = 1;
  d.Categories = categories;
  return &d;
}

// The second interface lets the port find the power callback through QueryInterface, so the log
// can show where device power changes fall among the stream steps.
class CFakeMiniport : public IMiniportWaveCyclic, public IPowerNotify {
 public:
  static void *operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tseT'); }
  static void operator delete(void *p) noexcept { ExFreePool(p); }
  virtual ~CFakeMiniport() {
    g_log.push_back("miniport destroyed");
    // Gives back the reference taken in Init. Port and miniport refer to each other, so neither
    // goes until the port lets go of the miniport.
    if (port_) port_->Release();
  }
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    // IMiniportWaveCyclic derives from IMiniport, so one pointer serves all three ids;
    // IPowerNotify needs its own.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
      *object = static_cast<IMiniportWaveCyclic *>(this);
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
      *object = static_cast<IPowerNotify *>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *description) override {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(Description());
    return STATUS_SUCCESS;
  }
  // Channels and bits: the smaller maximum; the rate: the range's.
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE own, ULONG length,
                                                PVOID result, PULONG actual) override {
    g_log.push_back("intersection pin " + std::to_string(pin));
    // Has to come before the cast below: a shorter client range has no audio fields to read.
    if (client->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    auto *c = reinterpret_cast<PKSDATARANGE_AUDIO>(client);
    auto *o = reinterpret_cast<PKSDATARANGE_AUDIO>(own);
    // The rates must overlap. A client range of 44100 to 48000 meets the pin's 48000; one of 96000
    // to 96000 does not.
    if (c->MaximumSampleFrequency < o->MinimumSampleFrequency || c->MinimumSampleFrequency > o->MaximumSampleFrequency)
      return STATUS_NO_MATCH;
    *actual = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    // The needed size is already in *actual, so an empty buffer serves as a size query. A buffer
    // that is present but too short gets a different status.
    if (!length) return STATUS_BUFFER_OVERFLOW;
    if (length < *actual) return STATUS_BUFFER_TOO_SMALL;
    auto *f = static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(result);
    std::memset(f, 0, sizeof(*f));
    // A data range and a data format share one header type, so the range can be copied as the
    // start of the answer. A wildcard major type on the pin takes the client's header instead.
    f->DataFormat = own->MajorFormat == GUID_NULL ? *client : *own;
    // The copied header still holds the range's size, so it must be overwritten with that of the
    // full format.
    f->DataFormat.FormatSize = sizeof(*f);
    WAVEFORMATEXTENSIBLE &w = f->WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // For a client asking for up to 8 channels and 32 bits this gives 2 channels and, below, 24
    // bits.
    w.Format.nChannels = WORD(c->MaximumChannels < o->MaximumChannels ? c->MaximumChannels : o->MaximumChannels);
    w.Format.wBitsPerSample = WORD(c->MaximumBitsPerSample < o->MaximumBitsPerSample ? c->MaximumBitsPerSample
                                                                                    : o->MaximumBitsPerSample);
    w.Format.nSamplesPerSec = o->MaximumSampleFrequency;
    // 2 channels of 24 bits make 6 bytes a frame, and 288000 bytes a second at 48000. The port
    // refuses a format in which these disagree, so they are derived and not set apart.
    w.Format.nBlockAlign = WORD(w.Format.nChannels * w.Format.wBitsPerSample / 8);
    w.Format.nAvgBytesPerSec = w.Format.nSamplesPerSec * w.Format.nBlockAlign;
    // The bytes that WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX: 40 - 18.
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = w.Format.wBitsPerSample;
    w.dwChannelMask = 3;
    w.SubFormat = own->SubFormat;
    f->DataFormat.SampleSize = w.Format.nBlockAlign;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
    port_ = port;
    // port_ is used long after Init returns, by the fixture's Notify among others, so the miniport
    // needs its own reference.
    port_->AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM *stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                                    PKSDATAFORMAT format, PDMACHANNEL *dma, PSERVICEGROUP *group) override {
    // The wave format lies directly behind the data format header. Nothing is checked here, as the
    // port is expected to have refused bad formats before this call.
    auto *wf = reinterpret_cast<PWAVEFORMATEX>(format + 1);
    g_log.push_back("NewStream pin " + std::to_string(pin) + " " + std::to_string(wf->nChannels) + "x" +
                    std::to_string(wf->wBitsPerSample) + " " + std::to_string(wf->nSamplesPerSec));
    auto *s = new CFakeStream(capture != FALSE, wf->nBlockAlign, wf->nSamplesPerSec);
    // 100 ms, the same as MaximumBufferSize: 4 * 48000 / 10 = 19200 bytes.
    if (g_allocateInNewStream) s->AllocateBuffer(wf->nBlockAlign * wf->nSamplesPerSec / 10, nullptr);
    *stream = s;
    // *stream and *dma point to the same object but are released separately. The first takes the
    // reference from new, the second needs this one.
    s->AddRef();
    *dma = s;
    // The caller gets a reference of its own to the group, apart from the one the stream drops in
    // its destructor.
    s->group_->AddRef();
    *group = s->group_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
    // PowerDeviceD0 has the value 1, so one is taken off to print D0 as 0 and D3 as 3.
    g_log.push_back("miniport power D" + std::to_string(int(state.DeviceState) - 1));
  }
  PPORTWAVECYCLIC port_ = nullptr;

 private:
  volatile LONG refs_ = 1;
};
// Borrowed, set when the device starts. It holds no reference, so it may be used only while the
// port still keeps the miniport.
CFakeMiniport *g_miniport = nullptr;

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources) {
  // Kept for the unregister test, which has to name the device object.
  g_fdo = fdo;
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (NT_SUCCESS(status)) {
    auto *miniport = new CFakeMiniport();
    g_miniport = miniport;
    status = port->Init(fdo, nullptr, static_cast<IMiniportWaveCyclic *>(miniport), nullptr, resources);
    // Drops the reference from new. After a successful Init the port's reference keeps the
    // miniport alive.
    miniport->Release();
  }
  // Registered only after Init succeeded, since from here on clients can open the filter.
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, const_cast<PWCHAR>(WIDE("wave_48000")), port);
  // The local reference goes on success and failure alike; a registered port is held by its
  // registration.
  if (port) port->Release();
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  return PcAddAdapterDevice(driver, pdo, StartDevice, 1, sizeof(TEST_EXTENSION));
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return PcInitializeAdapterDriver(driver, path, AddDevice); }

// --- client side ------------------------------------------------------------
KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format(WORD channels, WORD bits, ULONG rate) {
  // Produces a format whose fields all agree, so that a refusal can be put down to the arguments
  // or to the one field a test changes afterwards.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEXTENSIBLE &w = f.WaveFormatExt;
  w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = channels;
  w.Format.wBitsPerSample = bits;
  w.Format.nSamplesPerSec = rate;
  // 2 channels of 16 bits give 4 bytes a frame, and 192000 bytes a second at 48000 on the next
  // line.
  w.Format.nBlockAlign = WORD(channels * bits / 8);
  w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
  w.Format.cbSize = 22;
  w.Samples.wValidBitsPerSample = bits;
  w.dwChannelMask = 3;
  w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.SampleSize = w.Format.nBlockAlign;
  return f;
}

// An open carries its connect record in the file name: the pin GUID followed by two upper-case hex
// digits a byte, high half first, so 0x2F becomes "2F". The record holds many zero bytes, which a
// name could not carry so plainly.
std::u16string PinName(const void *connectAndFormat, size_t bytes) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string name = u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}";
  auto *p = static_cast<const UCHAR *>(connectAndFormat);
  for (size_t i = 0; i < bytes; ++i) {
    name.push_back(digits[p[i] >> 4]);
    name.push_back(digits[p[i] & 15]);
  }
  return name;
}

// The record and its format go out as one block, format last, since OpenPin encodes the struct's
// bytes as they lie in memory.
struct Connect {
  KSPIN_CONNECT connect;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
};

Connect MakeConnect(ULONG pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE &format) {
  // Zeroing leaves PinToHandle null, which the port requires: a connect to another pin is refused.
  Connect c = {};
  c.connect.Interface = kInterface;
  c.connect.Medium.Set = KSMEDIUMSETID_Standard;
  c.connect.PinId = pin;
  c.connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
  c.format = format;
  return c;
}

// Brings a device from installation to a started state with its filter open, and takes it down
// after the test. Each test therefore starts from a fresh device, and each also ends with a check
// that no port objects are left.
class WavePortTest : public tvq7sim::MachineTest {
 protected:
  WavePortTest() {
    // The globals outlive a test, so they are reset before the device starts and begins to write
    // to them.
    g_log.clear();
    g_handlerCalls.clear();
    g_fdo = nullptr;
    g_stream[0] = g_stream[1] = nullptr;
    g_failState = STATUS_SUCCESS;
    g_allocateInNewStream = true;
    tvq7sim::DriverPackage package;
    package.service = u"wavetest";
    package.hardwareIds = {u"USB\\VID_1111&PID_3333&MI_00"};
    package.entry = Entry;
    pnp().InstallDriver(package);
    tvq7sim::DeviceDescription d;
    d.hardwareIds = {u"USB\\VID_1111&PID_3333&MI_00"};
    d.instanceId = u"7&1&0&0001";
    pdo_ = pnp().CreatePdo(d, Pnp::DefaultPdoDispatch);
    // Measured after the device object exists but before the driver attaches, so the removal test
    // compares just what the driver and port took.
    poolBefore_ = machine().PoolBytesOutstanding();
    EXPECT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
    link_ = pnp().Interfaces(KSCATEGORY_AUDIO)[0].symbolicLink;
    EXPECT_EQ(tvq7sim::File::Open(link_, &filter_), STATUS_SUCCESS);
  }
  ~WavePortTest() override {
    filter_.Close();
    // The removal test has already unplugged the device, and a second unplug must not follow.
    if (pnp().StateOf(pdo_) == tvq7sim::DeviceState::Started) pnp().Unplug(pdo_);
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
    pnp().Shutdown();
  }
  Pnp &pnp() { return Pnp::Current(); }

  NTSTATUS OpenPin(const Connect &c, tvq7sim::File *pin) { return OpenPinBytes(&c, sizeof(c), pin); }
  // Takes raw bytes so that a test can send a record cut short.
  NTSTATUS OpenPinBytes(const void *bytes, size_t n, tvq7sim::File *pin) {
    return tvq7sim::File::Open(link_ + PinName(bytes, n), pin);
  }
  template <typename In, typename Out>
  static NTSTATUS Property(tvq7sim::File &f, const In &in, Out *out, ULONG_PTR *got = nullptr) {
    // The whole of In is sent, so a struct that starts with a property header can carry a node id,
    // a pin id or ranges behind it. A null out becomes a zero-length buffer.
    return f.DeviceControl(IOCTL_KS_PROPERTY, &in, sizeof(in), out, out ? sizeof(*out) : 0, got);
  }
  static NTSTATUS SetState(tvq7sim::File &pin, KSSTATE state) {
    KSPROPERTY p = {};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_STATE;
    p.Flags = KSPROPERTY_TYPE_SET;
    // KS passes a property's value in the output buffer for a set too, so the state goes where a
    // get would receive it.
    return Property(pin, p, &state);
  }
  static KSAUDIO_POSITION Position(tvq7sim::File &pin) {
    KSPROPERTY p = {};
    p.Set = KSPROPSETID_Audio;
    p.Id = KSPROPERTY_AUDIO_POSITION;
    p.Flags = KSPROPERTY_TYPE_GET;
    KSAUDIO_POSITION pos = {};
    // Does not stop the test on failure; the caller then gets the zeroed offsets.
    EXPECT_EQ(Property(pin, p, &pos), STATUS_SUCCESS);
    return pos;
  }
  // Notifies as the engine does after a transfer and lets the DPC run.
  void Notify(bool capture) {
    // Needs an open stream in that direction. Tests move the position with Advance first, so that
    // the service routine finds something to do.
    g_miniport->port_->Notify(g_stream[capture ? 1 : 0]->group_);
    machine().RunFor(tvq7sim::kMillisecond);
  }

  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string link_;
  tvq7sim::File filter_;
  size_t poolBefore_ = 0;
};

// A queued stream request and its data.
struct StreamIo {
  // The request refers to this header and to data by address, and the callback captures this
  // object. It must stay in place, with data not resized, until done is set.
  KSSTREAM_HEADER header = {};
  std::vector<UCHAR> data;
  tvq7sim::IoResult result;
  bool done = false;
  NTSTATUS Submit(tvq7sim::File &pin, bool write) {
    header.Size = sizeof(header);
    header.FrameExtent = ULONG(data.size());
    // On a write this says how many bytes are valid. On a read it starts at 0 and the port fills
    // in what it delivered.
    header.DataUsed = write ? ULONG(data.size()) : 0;
    header.Data = data.data();
    return pin.SubmitDeviceControl(write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, &header,
                                   sizeof(header), [this](const tvq7sim::IoResult &r) {
                                     result = r;
                                     done = true;
                                   });
  }
};

TEST_F(WavePortTest, DataIntersectionAsksTheMiniportAndThePinOpensWithItsAnswer) {
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM item;
    KSDATARANGE_AUDIO range;
  } query = {};
  query.pin.Property.Set = KSPROPSETID_Pin;
  query.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  query.pin.Property.Flags = KSPROPERTY_TYPE_GET;
  query.pin.PinId = 0;
  // The size counts the item header as well as the range behind it.
  query.item.Size = sizeof(query.item) + sizeof(query.range);
  query.item.Count = 1;
  query.range = MakeRange();
  // The query is wider than the pin in channels, bits and lowest rate, so the 2, 24 and 48000
  // below can only come from the pin's limits.
  query.range.MaximumChannels = 8;
  query.range.MinimumSampleFrequency = 44100;
  query.range.MaximumBitsPerSample = 32;
  // The size first, then the format.
  ULONG_PTR got = 0;
  EXPECT_EQ(filter_.DeviceControl(IOCTL_KS_PROPERTY, &query, sizeof(query), nullptr, 0, &got), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(got, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
  ASSERT_EQ(Property(filter_, query, &format, &got), STATUS_SUCCESS);
  EXPECT_EQ(format.WaveFormatExt.Format.nChannels, 2);
  EXPECT_EQ(format.WaveFormatExt.Format.wBitsPerSample, 24);
  EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, 48000u);
  // A range the miniport cannot meet.
  query.range.MinimumSampleFrequency = query.range.MaximumSampleFrequency = 96000;
  EXPECT_EQ(Property(filter_, query, &format), STATUS_NO_MATCH);

  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, format), &pin), STATUS_SUCCESS);
  EXPECT_EQ(g_log.back(), "NewStream pin 0 2x24 48000");
  // The pin counts as an instance; a second one is refused.
  KSP_PIN instances = query.pin;
  // The rest of the copied query stays: same property set, same pin, get verb.
  instances.Property.Id = KSPROPERTY_PIN_CINSTANCES;
  KSPIN_CINSTANCES counts = {};
  ASSERT_EQ(Property(filter_, instances, &counts), STATUS_SUCCESS);
  EXPECT_EQ(counts.PossibleCount, 1u);
  EXPECT_EQ(counts.CurrentCount, 1u);
  tvq7sim::File second;
  EXPECT_EQ(OpenPin(MakeConnect(0, format), &second), STATUS_DEVICE_BUSY);
  pin.Close();
  // Read straight after Close without running the machine: the stream is gone by the time the
  // close returns. The next open shows that the instance was given back too.
  EXPECT_EQ(g_log.back(), "render stream destroyed");
  ASSERT_EQ(OpenPin(MakeConnect(0, format), &second), STATUS_SUCCESS);
  second.Close();
}

TEST_F(WavePortTest, PinCreatesTheFilterDoesNotOfferAreRefusedWithoutAStream) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE good = Format(2, 16, 48000);
  struct Case {
    const char *name;
    Connect connect;
    NTSTATUS status;
  };
  std::vector<Case> cases;
  // Each case starts from the good format and changes one thing, so the expected status belongs to
  // that change.
  auto add = [&](const char *name, NTSTATUS status, auto change) {
    Case c{name, MakeConnect(0, good), status};
    change(c.connect);
    cases.push_back(c);
  };
  add("rate not offered", STATUS_NO_MATCH, [](Connect &c) { c.format = Format(2, 16, 44100); });
  add("too many channels", STATUS_NO_MATCH, [](Connect &c) { c.format = Format(6, 16, 48000); });
  add("bits not offered", STATUS_NO_MATCH, [](Connect &c) { c.format = Format(2, 32, 48000); });
  // Both sub-formats change together, so the record is consistent and merely not offered. The case
  // where they disagree expects STATUS_INVALID_PARAMETER instead.
  add("float sub-format", STATUS_NO_MATCH, [](Connect &c) {
    c.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    c.format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  });
  add("block align wrong", STATUS_INVALID_PARAMETER, [](Connect &c) { c.format.WaveFormatExt.Format.nBlockAlign = 3; });
  add("byte rate wrong", STATUS_INVALID_PARAMETER, [](Connect &c) { c.format.WaveFormatExt.Format.nAvgBytesPerSec++; });
  // Claims 40 extra bytes where 22 follow, so the record is too short for its own extension.
  add("extension too short", STATUS_INVALID_PARAMETER, [](Connect &c) { c.format.WaveFormatExt.Format.cbSize = 40; });
  add("sub-formats disagree", STATUS_INVALID_PARAMETER,
      [](Connect &c) { c.format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; });
  add("not audio", STATUS_NO_MATCH, [](Connect &c) { c.format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD; });
  // The filter has pins 0 to 2.
  add("no such pin", STATUS_INVALID_PARAMETER, [](Connect &c) { c.connect.PinId = 9; });
  add("bridge pin", STATUS_INVALID_DEVICE_REQUEST, [](Connect &c) { c.connect.PinId = 2; });
  add("other interface", STATUS_NO_MATCH, [](Connect &c) { c.connect.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING; });
  add("connected to another pin", STATUS_INVALID_PARAMETER,
      [](Connect &c) { c.connect.PinToHandle = reinterpret_cast<HANDLE>(4); });
  for (const Case &c : cases) {
    tvq7sim::File pin;
    EXPECT_EQ(OpenPin(c.connect, &pin), c.status) << c.name;
  }
  // A format cut short, and bytes that are no connect record at all.
  Connect c = MakeConnect(0, good);
  tvq7sim::File pin;
  // 40 bytes of format end inside the 64-byte data format header, before any wave format.
  EXPECT_EQ(OpenPinBytes(&c, sizeof(KSPIN_CONNECT) + 40, &pin), STATUS_INVALID_PARAMETER);
  // The right pin GUID, but what follows it is not hex. The next open has no GUID at all and so
  // counts as an unknown name.
  EXPECT_EQ(tvq7sim::File::Open(link_ + u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}zz", &pin),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(tvq7sim::File::Open(link_ + u"\\other", &pin), STATUS_OBJECT_NAME_NOT_FOUND);
  // No refused create got as far as the miniport.
  for (const std::string &l : g_log) EXPECT_EQ(l.find("NewStream"), std::string::npos) << l;
  EXPECT_EQ(OpenPin(c, &pin), STATUS_SUCCESS);  // and the good one opens
}

TEST_F(WavePortTest, StateChangesWalkEveryStepAndAFailedStepStops) {
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  g_log.clear();
  EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);  // already there: nothing
  EXPECT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"render acquire", "render pause", "render run", "render pause",
                                             "render acquire", "render stop"}));
  // One past KSSTATE_RUN, the highest state.
  EXPECT_EQ(SetState(pin, KSSTATE(4)), STATUS_INVALID_PARAMETER);
  KSPROPERTY get = {};
  get.Set = KSPROPSETID_Connection;
  get.Id = KSPROPERTY_CONNECTION_STATE;
  get.Flags = KSPROPERTY_TYPE_GET;
  KSSTATE state = KSSTATE_RUN;
  ASSERT_EQ(Property(pin, get, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  // A step the stream refuses ends the walk where it was.
  g_failAt = KSSTATE_PAUSE;
  g_failState = STATUS_INSUFFICIENT_RESOURCES;
  // Acquire succeeds and pause is refused, so the pin must report acquire: neither the target nor
  // the state it started from.
  EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(Property(pin, get, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_ACQUIRE);
  g_failState = STATUS_SUCCESS;
  // Streaming requests on a stopped pin, and the wrong direction, are refused.
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  StreamIo io;
  io.data.assign(64, 1);
  EXPECT_EQ(io.Submit(pin, true), STATUS_INVALID_DEVICE_STATE);
  // The pin is also still stopped, so this status shows that the direction is checked before the
  // state.
  EXPECT_EQ(io.Submit(pin, false), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WavePortTest, RenderServiceCopiesAheadOfThePositionAndSilencesTheRest) {
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  CFakeStream *s = g_stream[0];
  ASSERT_NE(s, nullptr);
  const ULONG size = s->size_;  // 100 ms: 19200 bytes
  ASSERT_EQ(size, 19200u);
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  // Paused: the whole buffer is silence, not what it held.
  for (ULONG i = 0; i < size; ++i) ASSERT_EQ(s->buffer_[i], 0) << i;
  // 20 ms queued before the start are in the buffer when it runs.
  StreamIo a;
  // 20 ms at 192000 bytes a second.
  a.data.resize(3840);
  // Neighbouring bytes differ, so data copied to a shifted place would show.
  for (size_t i = 0; i < a.data.size(); ++i) a.data[i] = UCHAR(i * 7 + 1);
  ASSERT_EQ(a.Submit(pin, true), STATUS_PENDING);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  machine().RunFor(tvq7sim::kMillisecond);
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.result.status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(s->buffer_, a.data.data(), a.data.size()), 0);
  KSAUDIO_POSITION pos = Position(pin);
  EXPECT_EQ(pos.PlayOffset, 0u);
  EXPECT_EQ(pos.WriteOffset, 3840u);
  // The port fills up to a notification short of a full cycle; what comes
  // in reach as the position moves is silenced, not left as it was.
  // The stream plays 30 ms: 10 ms beyond the client's data went out as silence.
  for (int i = 0; i < 3; ++i) {
    // Three steps of 10 ms, 5760 bytes in all, against 3840 from the client.
    s->Advance(1920);
    Notify(false);
  }
  EXPECT_EQ(s->buffer_[0], 0);
  EXPECT_EQ(s->buffer_[3839], 0);
  pos = Position(pin);
  // The position moved 5760 bytes, but the play offset counts client data and stops at 3840.
  EXPECT_EQ(pos.PlayOffset, 3840u);
  tvq7sim::portcls::PinStats stats = tvq7sim::portcls::WavePinStats().at(0);
  // 5760 - 3840 bytes, reported as one gap.
  EXPECT_EQ(stats.silenceBytes, 1920u);
  EXPECT_EQ(stats.underruns, 1u);
  // The next data goes at the position, wrapping at the buffer's end.
  for (ULONG moved = 0; moved < size - 5760 - 960; moved += 960) {
    // 13 steps of 960 add 12480 to the 5760 already played. That puts the position at 18240, 960
    // bytes before the end of the buffer.
    s->Advance(960);
    Notify(false);
  }
  StreamIo b;
  b.data.assign(3840, 0x77);
  ASSERT_EQ(b.Submit(pin, true), STATUS_PENDING);
  machine().RunFor(tvq7sim::kMillisecond);
  EXPECT_TRUE(b.done);
  EXPECT_EQ(s->buffer_[size - 961], 0);
  // Of the 3840 bytes, 960 fill the end of the buffer and 2880 go on at its start, so 2879 is the
  // last one written.
  EXPECT_EQ(s->buffer_[size - 960], 0x77);
  EXPECT_EQ(s->buffer_[size - 1], 0x77);
  EXPECT_EQ(s->buffer_[2879], 0x77);
  EXPECT_EQ(s->buffer_[2880], 0);
  pos = Position(pin);
  // Both writes together, 3840 + 3840; the play offset has not moved since.
  EXPECT_EQ(pos.WriteOffset, 7680u);
  EXPECT_EQ(pos.PlayOffset, 3840u);
  // A stop and a new start: the position begins at 0 again.
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  pos = Position(pin);
  EXPECT_EQ(pos.PlayOffset, 0u);
  EXPECT_EQ(pos.WriteOffset, 0u);
  // A request still queued at stop ends cancelled.
  StreamIo c;
  // Twice the buffer, so the request cannot be copied whole and has to stay queued.
  c.data.assign(size * 2, 0x11);
  ASSERT_EQ(c.Submit(pin, true), STATUS_PENDING);
  machine().RunFor(tvq7sim::kMillisecond);
  EXPECT_FALSE(c.done);
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // Checked without running the machine: the request has ended by the time the stop returns.
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.result.status, STATUS_CANCELLED);
}

TEST_F(WavePortTest, CaptureServiceCopiesWhatThePositionPassedAndMarksAnOverrun) {
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(1, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  CFakeStream *s = g_stream[1];
  ASSERT_NE(s, nullptr);
  const ULONG size = s->size_;
  // 251 is prime, so the pattern does not line up with block sizes such as 960 or 1920, and a copy
  // from a wrong offset shows.
  for (ULONG i = 0; i < size; ++i) s->buffer_[i] = UCHAR(i % 251);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  StreamIo a;
  a.data.assign(1920, 0xEE);
  ASSERT_EQ(a.Submit(pin, false), STATUS_PENDING);
  s->Advance(960);  // half of it recorded
  Notify(true);
  EXPECT_FALSE(a.done);
  // Brings the position to 2880, past the 1920 bytes the read asked for.
  s->Advance(1920);
  Notify(true);
  ASSERT_TRUE(a.done);
  EXPECT_EQ(a.result.status, STATUS_SUCCESS);
  EXPECT_EQ(a.header.DataUsed, 1920u);
  EXPECT_EQ(a.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
  for (ULONG i = 0; i < 1920; ++i) ASSERT_EQ(a.data[i], UCHAR(i % 251)) << i;
  // Nobody reads for more than a buffer: the next record says so.
  for (ULONG moved = 0; moved < size + 3840; moved += 1920) {
    // 12 steps make 23040 bytes with no reader, more than the 19200 the buffer holds, so older
    // data is overwritten.
    s->Advance(1920);
    Notify(true);
  }
  StreamIo b;
  b.data.assign(960, 0);
  ASSERT_EQ(b.Submit(pin, false), STATUS_PENDING);
  machine().RunFor(tvq7sim::kMillisecond);
  ASSERT_TRUE(b.done);
  EXPECT_NE(b.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
  tvq7sim::portcls::PinStats stats = tvq7sim::portcls::WavePinStats().at(0);
  // Lower bounds only: how the port divides the loss into overruns is left open.
  EXPECT_GE(stats.overruns, 1u);
  EXPECT_GT(stats.lostBytes, 0u);
  // Bad headers are refused at once.
  StreamIo bad;
  bad.data.assign(3, 0);
  EXPECT_EQ(bad.Submit(pin, false), STATUS_INVALID_PARAMETER);  // not whole frames
  KSSTREAM_HEADER h = {};
  // The size field must agree with the real header, which is longer than 12 bytes.
  h.Size = 12;
  EXPECT_EQ(pin.DeviceControl(IOCTL_KS_READ_STREAM, nullptr, 0, &h, sizeof(h)), STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(WavePortTest, PropertiesReachTheAutomationTablesAndBadOnesAreRefused) {
  struct {
    KSNODEPROPERTY node;
    LONG channel;
    ULONG reserved;
  } volume = {};
  volume.node.Property.Set = KSPROPSETID_Audio;
  volume.node.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  // The topology flag marks a request for a node. The log shows verb 1, so it is taken off before
  // the handler sees the verb.
  volume.node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  volume.node.NodeId = 0;
  LONG level = 0;
  ULONG_PTR got = 0;
  ASSERT_EQ(Property(filter_, volume, &level, &got), STATUS_SUCCESS);
  EXPECT_EQ(level, -0x60000);
  EXPECT_EQ(got, sizeof(LONG));
  KSPROPERTY component = {};
  component.Set = KSPROPSETID_General;
  component.Id = KSPROPERTY_GENERAL_COMPONENTID;
  component.Flags = KSPROPERTY_TYPE_GET;
  KSCOMPONENTID id = {};
  ASSERT_EQ(Property(filter_, component, &id), STATUS_SUCCESS);
  EXPECT_EQ(id.Version, 7u);
  // On a pin handle a node request carries the stream.
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  ASSERT_EQ(Property(pin, volume, &level), STATUS_SUCCESS);
  // A pin's own table answers on its handle, with its stream; the handler's
  // refusal comes back as it is.
  KSPROPERTY latency = {};
  latency.Set = KSPROPSETID_Audio;
  latency.Id = KSPROPERTY_AUDIO_LATENCY;
  latency.Flags = KSPROPERTY_TYPE_GET;
  LONGLONG lat[2] = {};
  EXPECT_EQ(Property(pin, latency, &lat), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Property(filter_, latency, &lat), STATUS_NOT_FOUND);  // not the filter's
  EXPECT_EQ(g_handlerCalls, (std::vector<std::string>{"node 0 verb 1 instance 8", "filter verb 1",
                                                      "node 0 verb 1 instance 8 with stream",
                                                      "pin latency with stream"}));
  // Emptied so that the check after the cases proves that no bad request reached a handler.
  g_handlerCalls.clear();

  struct Case {
    const char *name;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
  };
  auto bytes = [](const auto &v) {
    auto *p = reinterpret_cast<const UCHAR *>(&v);
    return std::vector<UCHAR>(p, p + sizeof(v));
  };
  // Takes the request by value, so a case's change does not carry over to the next.
  auto with = [&](auto v, auto change) {
    change(v);
    return bytes(v);
  };
  std::vector<Case> cases = {
      {"short request", std::vector<UCHAR>(10, 0), 4, STATUS_INVALID_BUFFER_SIZE},
      {"no such node", with(volume, [](auto &v) { v.node.NodeId = 5; }), 4, STATUS_INVALID_PARAMETER},
      {"node request without node id", with(volume, [](auto &) {}), 4, STATUS_INVALID_BUFFER_SIZE},
      {"unknown set", with(component, [](auto &v) { v.Set = KSPROPSETID_Topology; }), 72, STATUS_NOT_FOUND},
      {"set on a get-only item", with(component, [](auto &v) { v.Flags = KSPROPERTY_TYPE_SET; }), 72,
       STATUS_INVALID_DEVICE_REQUEST},
      {"two verbs at once", with(component, [](auto &v) { v.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET; }),
       72, STATUS_INVALID_PARAMETER},
      {"node property the node lacks",
       with(volume, [](auto &v) { v.node.Property.Id = KSPROPERTY_AUDIO_MUTE; }), 4, STATUS_NOT_FOUND},
  };
  // Cuts the third case back to the bare property header, which removes the node id. The index
  // ties this line to the order of the table.
  cases[2].input.resize(sizeof(KSPROPERTY));
  for (const Case &c : cases) {
    std::vector<UCHAR> out(c.outputLength);
    EXPECT_EQ(filter_.DeviceControl(IOCTL_KS_PROPERTY, c.input.data(), ULONG(c.input.size()), out.data(),
                                    ULONG(out.size())),
              c.status)
        << c.name;
  }
  EXPECT_TRUE(g_handlerCalls.empty());
  // The handler's own answer to a short value comes back as it is.
  SHORT small = 0;
  // Two bytes where the handler needs four.
  EXPECT_EQ(Property(filter_, volume, &small), STATUS_BUFFER_TOO_SMALL);
  // Pin data ranges: a count, the range and its attribute list after it.
  KSP_PIN ranges = {};
  ranges.Property.Set = KSPROPSETID_Pin;
  ranges.Property.Id = KSPROPERTY_PIN_DATARANGES;
  ranges.Property.Flags = KSPROPERTY_TYPE_GET;
  // Mirrors the answer's layout: item header, range, then a second item header for the attributes.
  struct {
    KSMULTIPLE_ITEM item;
    KSDATARANGE_AUDIO range;
    KSMULTIPLE_ITEM attributes;
    KSATTRIBUTE attribute;
  } list = {};
  ULONG_PTR listSize = 0;
  ASSERT_EQ(Property(filter_, ranges, &list, &listSize), STATUS_SUCCESS);
  EXPECT_EQ(listSize, sizeof(list));
  EXPECT_EQ(list.item.Size, sizeof(list));
  EXPECT_EQ(list.item.Count, 1u);
  EXPECT_EQ(list.range.MaximumSampleFrequency, 48000u);
  EXPECT_EQ(list.attributes.Count, 1u);
  EXPECT_TRUE(IsEqualGUID(list.attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
  // A format change while running is the stream's to refuse; while stopped
  // the port checks it against the ranges first.
  KSPROPERTY format = {};
  format.Set = KSPROPSETID_Connection;
  format.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
  format.Flags = KSPROPERTY_TYPE_SET;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE other = Format(2, 16, 96000);
  EXPECT_EQ(Property(pin, format, &other), STATUS_NO_MATCH);
  std::vector<UCHAR> huge(1 << 20, 0);  // no format is that long: not even copied
  std::memcpy(huge.data(), &other, sizeof(other));
  EXPECT_EQ(pin.DeviceControl(IOCTL_KS_PROPERTY, &format, sizeof(format), huge.data(), ULONG(huge.size())),
            STATUS_INVALID_PARAMETER);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // A format the pin does offer, so the refusal can come only from the running state. The fake's
  // SetFormat accepts everything, hence the status is the port's, and the same format passes once
  // stopped.
  other = Format(2, 24, 48000);
  EXPECT_EQ(Property(pin, format, &other), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Property(pin, format, &other), STATUS_SUCCESS);
}

TEST_F(WavePortTest, TheClientsBufferRequestGoesToTheDmaChannel) {
  g_allocateInNewStream = false;  // the port allocates
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  CFakeStream *s = g_stream[0];
  // The port allocated the channel's maximum, 100 ms.
  EXPECT_EQ(s->allocated_, 19200u);
  KSPROPERTY framing = {};
  framing.Set = KSPROPSETID_Connection;
  framing.Id = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
  framing.Flags = KSPROPERTY_TYPE_SET;
  KSALLOCATOR_FRAMING f = {};
  f.Frames = 4;
  f.FrameSize = 1920;  // 40 ms
  // 4 * 1920 = 7680 bytes, within what SetBufferSize takes.
  ASSERT_EQ(Property(pin, framing, &f), STATUS_SUCCESS);
  EXPECT_EQ(s->size_, 7680u);
  f.Frames = 1000;  // more than there is: what is allocated
  ASSERT_EQ(Property(pin, framing, &f), STATUS_SUCCESS);
  // SetBufferSize ignores sizes above the allocation, which would leave 7680. To reach 19200 the
  // port has to cut the 1920000 bytes asked for down to the allocation first.
  EXPECT_EQ(s->size_, 19200u);
  framing.Flags = KSPROPERTY_TYPE_GET;
  ASSERT_EQ(Property(pin, framing, &f), STATUS_SUCCESS);
  EXPECT_EQ(f.FrameSize, 1920u);  // the notification interval, 10 ms
  // 19200 / 1920.
  EXPECT_EQ(f.Frames, 10u);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  framing.Flags = KSPROPERTY_TYPE_SET;
  EXPECT_EQ(Property(pin, framing, &f), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(WavePortTest, StreamsAreStoppedBeforePowerDownAndRunAgainAfter) {
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  g_log.clear();
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  // Asked to run while powered down: it runs once power is back.
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pnp().SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  // The stream goes down to acquire, not stop, before the miniport hears of D3. The two requests
  // made while powered down leave no entry; after D0 the stream climbs from acquire to run.
  EXPECT_EQ(g_log, (std::vector<std::string>{"render pause", "render acquire", "miniport power D3",
                                             "miniport power D0", "render pause", "render run"}));
}

TEST_F(WavePortTest, RemovalStopsTheStreamsEndsTheirRequestsAndLeavesNothing) {
  tvq7sim::File render, capture;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &render), STATUS_SUCCESS);
  ASSERT_EQ(OpenPin(MakeConnect(1, Format(2, 16, 48000)), &capture), STATUS_SUCCESS);
  ASSERT_EQ(SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
  StreamIo r, c;
  // 57600 bytes against a buffer of 19200.
  r.data.assign(19200 * 3, 1);  // more than the buffer holds: stays queued
  c.data.assign(1920, 0);
  ASSERT_EQ(r.Submit(render, true), STATUS_PENDING);
  ASSERT_EQ(c.Submit(capture, false), STATUS_PENDING);
  machine().RunFor(tvq7sim::kMillisecond);
  g_log.clear();
  ASSERT_EQ(pnp().Unplug(pdo_), STATUS_SUCCESS);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(c.done);
  EXPECT_EQ(r.result.status, STATUS_CANCELLED);  // the stop ends them
  std::vector<std::string> expected = {"render pause",   "render acquire",          "render stop",
                                       "capture pause",  "capture acquire",         "capture stop"};
  // The destroyed entries are left out here, so the comparison covers just the state steps: render
  // first, then capture, the order in which they were opened.
  std::vector<std::string> steps;
  for (const std::string &l : g_log)
    if (l.find("destroyed") == std::string::npos) steps.push_back(l);
  EXPECT_EQ(steps, expected);
  // The miniport goes at removal, while the client's handles are still open.
  EXPECT_TRUE(std::find(g_log.begin(), g_log.end(), "miniport destroyed") != g_log.end());
  // Requests on the handles that are left fail.
  EXPECT_NE(SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
  // Open handles may still hold memory, so all are closed before the pool is compared with its
  // level before the driver attached.
  render.Close();
  capture.Close();
  filter_.Close();
  EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  EXPECT_EQ(machine().PoolBytesOutstanding(), poolBefore_);
}

TEST_F(WavePortTest, UnregisteringTheFilterDropsItsStreamsFirst) {
  tvq7sim::File pin;
  ASSERT_EQ(OpenPin(MakeConnect(0, Format(2, 16, 48000)), &pin), STATUS_SUCCESS);
  PPORTWAVECYCLIC port = g_miniport->port_;
  // Unregistering destroys the miniport and with it the reference behind port_; this one keeps the
  // port valid until the test releases it.
  port->AddRef();
  PUNREGISTERSUBDEVICE unregister = nullptr;
  ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID *>(&unregister)), STATUS_SUCCESS);
  g_log.clear();
  EXPECT_EQ(unregister->UnregisterSubdevice(g_fdo, port), STATUS_SUCCESS);
  unregister->Release();
  port->Release();
  ASSERT_GE(g_log.size(), 2u);
  EXPECT_EQ(g_log[0], "render stream destroyed");
  // Checked after the test's own references are gone: the stream went first and the miniport last.
  EXPECT_EQ(g_log.back(), "miniport destroyed");
  KSSTATE state = KSSTATE_RUN;
  KSPROPERTY get = {};
  get.Set = KSPROPSETID_Connection;
  get.Id = KSPROPERTY_CONNECTION_STATE;
  get.Flags = KSPROPERTY_TYPE_GET;
  // The client's handle outlives the stream, and a request on it must fail cleanly instead of
  // reaching an object that is gone.
  EXPECT_EQ(Property(pin, get, &state), STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace
