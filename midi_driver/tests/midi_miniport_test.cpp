// The MIDI miniport and its streams on their own: filter description, pin to
// cable mapping, stream states and the render queue, over a started device
// layer with a stand-in port and adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "midi_driver.h"
#include "midi_function_host.h"
#include "midi_rig.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"

namespace {

using midirig::MidiLayout;
using tvq7sim::kMillisecond;

// Stands in for the port driver. It is a fixture member, so Release only counts and never deletes.
// The count starts at 1 for the fixture's own hold, and TearDown expects the miniport to have
// brought it back to exactly that.
class FakePort final : public IPortMidi {
 public:
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *o) override {
    *o = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                         PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Init in this fixture leaves the caller's service group alone, so a notification has to come
  // with null; a group here fails the running test.
  STDMETHODIMP_(VOID) Notify(PSERVICEGROUP group) override {
    EXPECT_EQ(group, nullptr);
    ++notifies;
  }
  STDMETHODIMP_(NTSTATUS) RegisterServiceGroup(PSERVICEGROUP) override { return STATUS_SUCCESS; }
  std::atomic<int> refs{1}, notifies{0};
};

// Stands in for the adapter: it gives out the device layer through GetUsbDevice and notes which
// miniport has signed on. Like FakePort it counts references without deleting itself.
class FakeAdapter final : public IMidiAdapter {
 public:
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *o) override {
    // A single interface is answered, so even IUnknown is refused. The reference added here
    // belongs to the caller, and TearDown fails if it is not given back.
    if (IsEqualGUID(iid, IID_IMidiAdapter)) {
      *o = static_cast<IMidiAdapter *>(this);
      ++refs;
      return STATUS_SUCCESS;
    }
    *o = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
  // Keeps the bare pointer without a reference, so this fake does not hold the miniport alive and
  // can watch it sign off.
  STDMETHODIMP_(void) SetMiniport(CMidiMiniport *m) override { miniport = m; }
  STDMETHODIMP_(void) NotifySurpriseRemoval() override {}
  STDMETHODIMP_(void) Reserved() override {}
  STDMETHODIMP_(NTSTATUS) GetSerialNumberString(USHORT, PVOID, ULONG) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP_(CUSBCL *) GetUsbDevice() override { return usb; }
  CUSBCL *usb = nullptr;
  CMidiMiniport *miniport = nullptr;
  std::atomic<int> refs{1};
};

class MidiMiniportTest : public tvq7sim::MachineTest {
 protected:
  // Goes from the top layer down: streams, miniport, then the host whose remove handler deletes
  // the device layer, then the controller the host was built on. The pool count comes last,
  // because before that a live object would look like a leak.
  void TearDown() override {
    for (PMINIPORTMIDISTREAM s : streams_) s->Release();
    streams_.clear();
    if (miniport_) {
      // Zero shows that this was the last reference, so no released stream has left one behind.
      // The null check above covers a Start that ended before the miniport was created.
      EXPECT_EQ(miniport_->Release(), 0u);
    }
    EXPECT_EQ(adapter_.miniport, nullptr);  // the miniport signed off
    EXPECT_EQ(port_.refs, 1);
    EXPECT_EQ(adapter_.refs, 1);
    host_.reset();
    controller_.reset();
    EXPECT_EQ(machine().PoolCountByTag()[MIDI_POOL_TAG], 0u);
  }

  // Brings up the simulated stack, then the miniport on top of it. The ASSERTs here end only
  // Start, not the calling test, so miniport_ stays null when the host or the creation fails.
  void Start(const MidiLayout &layout) {
    MidiChoosePoolType();
    controller_ = std::make_unique<tvq7sim::HostController>();
    tvq7hw::AudioDevice::Options o;
    o.speed = layout.speed;
    device_ = std::make_unique<tvq7hw::AudioDevice>(midirig::MidiDevice(layout), o);
    host_ = std::make_unique<tvq7sim::MidiFunctionHost>(
        *controller_, *device_,
        [this](PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo) {
          // The host calls this as the device starts. Parsing needs a successful Initialize, and
          // the configuration request needs the interface list built from what was parsed. The
          // status returned is what host_->Status() is checked against below.
          usb_ = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBCL();
          NTSTATUS status = usb_->Initialize(pdo, fdo);
          if (NT_SUCCESS(status)) status = usb_->ParseMidiStreamingInterface();
          ULONG count = 0;
          PUSBD_INTERFACE_LIST_ENTRY list = NT_SUCCESS(status) ? usb_->CreateInterfaceList(&count) : nullptr;
          if (list) {
            status = usb_->ConfigurationRequest(list, count);
            // The list belongs to the caller and is done with once the request returns, whether or
            // not that succeeded.
            ExFreePool(list);
          }
          return status;
        },
        [this] {
          delete usb_;
          usb_ = nullptr;
        });
    ASSERT_EQ(host_->Status(), STATUS_SUCCESS);
    adapter_.usb = usb_;
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateMidiMiniport(&unknown, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
    // These casts check nothing at run time: they rest on CreateMidiMiniport returning the
    // IUnknown base of its IMiniportMidi part. As no QueryInterface is involved, miniport_ holds
    // just the reference from creation, which TearDown gives back.
    miniport_ = static_cast<PMINIPORTMIDI>(static_cast<IMiniportMidi *>(static_cast<CMidiMiniport *>(
        static_cast<IMiniportMidi *>(unknown))));
    // A marker that is never dereferenced; it only shows whether Init writes to its group
    // argument.
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(0x1);  // left untouched
    ASSERT_EQ(miniport_->Init(&adapter_, nullptr, &port_, &group), STATUS_SUCCESS);
    EXPECT_EQ(group, reinterpret_cast<PSERVICEGROUP>(0x1));
    EXPECT_EQ(adapter_.miniport, static_cast<CMidiMiniport *>(miniport_));
  }

  // Opens a stream and checks the status against the expected one. A stream that was opened goes
  // into streams_, which owns its reference until TearDown. A refused call returns null, and a
  // mismatch does not stop the test, so callers check the pointer before using it.
  PMINIPORTMIDISTREAM NewStream(ULONG pin, BOOLEAN capture, NTSTATUS expected = STATUS_SUCCESS) {
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    // All zero: the opens that succeed in these tests do so without a filled-in format.
    KSDATAFORMAT format = {};
    EXPECT_EQ(miniport_->NewStream(&stream, nullptr, NonPagedPoolNx, pin, capture, &format, &group), expected)
        << "pin " << pin;
    // A group handed back carries a reference for the caller. Nothing here uses it, so it is
    // released at once.
    if (group) group->Release();
    if (stream) streams_.push_back(stream);
    return stream;
  }
  // Ends at the first refused step and returns its status, leaving the stream in the last state it
  // accepted. The states have to be listed one by one: from STOP to RUN takes ACQUIRE, PAUSE, RUN.
  NTSTATUS Walk(PMINIPORTMIDISTREAM s, std::initializer_list<KSSTATE> states) {
    for (KSSTATE k : states) {
      NTSTATUS status = s->SetState(k);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  std::unique_ptr<tvq7sim::MidiFunctionHost> host_;
  CUSBCL *usb_ = nullptr;
  FakePort port_;
  FakeAdapter adapter_;
  PMINIPORTMIDI miniport_ = nullptr;
  // One owned reference per entry. A test that releases a stream itself has to take it out first,
  // or TearDown releases it twice.
  std::vector<PMINIPORTMIDISTREAM> streams_;
};

// Shortens a GUID to its first field and last byte, which is enough to tell the cables' pin names
// apart: 6B1F0D42-40 for the first and 6B1F0D42-41 for the second. A null pointer gives "none".
std::string GuidText(const GUID *g) {
  if (!g) return "none";
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%02X", unsigned(g->Data1), g->Data4[7]);
  return text;
}

// One line per pin: flow, communication, instances, category, name.
std::string Pins(const PCFILTER_DESCRIPTOR *d) {
  std::string out;
  for (ULONG i = 0; i < d->PinCount; ++i) {
    const PCPIN_DESCRIPTOR &p = d->Pins[i];
    const KSPIN_DESCRIPTOR &k = p.KsPinDescriptor;
    char line[160];
    // For example "0:in sink 111 DFF220F3-96 none stream|", where 111 is the global maximum, the
    // filter maximum and the filter minimum of instances. The last word comes from the first data
    // range alone, so a pin needs at least one.
    std::snprintf(line, sizeof(line), "%u:%s %s %u%u%u %s %s %s|", i, k.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out",
                  k.Communication == KSPIN_COMMUNICATION_SINK ? "sink" : "bridge", p.MaxGlobalInstanceCount,
                  p.MaxFilterInstanceCount, p.MinFilterInstanceCount, GuidText(k.Category).c_str(),
                  GuidText(k.Name).c_str(), k.DataRanges[0]->FormatSize == 96 ? "stream" : "bus");
    out += line;
  }
  return out;
}

// Writes each connection as from>to, with F for the filter itself: "F.0>0.1 " leads from filter
// pin 0 to pin 1 of node 0. The trailing space is part of the text, so the expected strings end
// with one too.
std::string Connections(const PCFILTER_DESCRIPTOR *d) {
  std::string out;
  auto node = [](ULONG n) { return n == PCFILTER_NODE ? std::string("F") : std::to_string(n); };
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR &c = d->Connections[i];
    out += node(c.FromNode) + "." + std::to_string(c.FromNodePin) + ">" + node(c.ToNode) + "." +
           std::to_string(c.ToNodePin) + " ";
  }
  return out;
}

// The cable counts of a layout and the texts that Pins and Connections should give for it. Render
// cables come from embedded IN jacks and capture cables from embedded OUT jacks, named from the
// device's side.
struct FilterCase {
  const char *name;
  int render, capture;
  const char *pins;
  const char *connections;
};

// Pins run in four groups: render sinks, capture bridges, capture sinks, render bridges. With two
// cables each way these are 0-1, 2-3, 4-5 and 6-7. Node n sits behind pin n, so render cable 0
// runs F.0, node 0, node 6, F.6, and capture cable 0 runs F.2, node 2, node 4, F.4.
const FilterCase kFilters[] = {
    {"one cable each way", 1, 1,
     "0:in sink 111 DFF220F3-96 none stream|1:in bridge 000 6994AD04-96 6B1F0D42-40 bus|"
     "2:out sink 111 DFF220F3-96 none stream|3:out bridge 000 6994AD04-96 D94E27A3-60 bus|",
     "F.0>0.1 F.1>1.1 1.0>2.1 2.0>F.2 0.0>3.1 3.0>F.3 "},
    {"two cables each way", 2, 2,
     "0:in sink 111 DFF220F3-96 none stream|1:in sink 111 DFF220F3-96 none stream|"
     "2:in bridge 000 6994AD04-96 6B1F0D42-40 bus|3:in bridge 000 6994AD04-96 6B1F0D42-41 bus|"
     "4:out sink 111 DFF220F3-96 none stream|5:out sink 111 DFF220F3-96 none stream|"
     "6:out bridge 000 6994AD04-96 D94E27A3-60 bus|7:out bridge 000 6994AD04-96 D94E27A3-61 bus|",
     "F.0>0.1 F.1>1.1 F.2>2.1 F.3>3.1 2.0>4.1 4.0>F.4 3.0>5.1 5.0>F.5 0.0>6.1 6.0>F.6 1.0>7.1 7.0>F.7 "},
    {"render only", 1, 0, "0:in sink 111 DFF220F3-96 none stream|1:out bridge 000 6994AD04-96 D94E27A3-60 bus|",
     "F.0>0.1 0.0>1.1 1.0>F.1 "},
};

class FilterTable : public MidiMiniportTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTable, PinsNodesAndConnections) {
  const FilterCase &c = GetParam();
  MidiLayout l;
  l.embeddedIn = c.render;
  l.embeddedOut = c.capture;
  Start(l);
  PPCFILTER_DESCRIPTOR d = nullptr;
  ASSERT_EQ(miniport_->GetDescription(&d), STATUS_SUCCESS);
  EXPECT_EQ(Pins(d), c.pins);
  EXPECT_EQ(d->NodeCount, d->PinCount);
  for (ULONG n = 0; n < d->NodeCount; ++n) EXPECT_EQ(d->Nodes[n].Type->Data1, 0x265E0C3Fu);
  EXPECT_EQ(Connections(d), c.connections);
  EXPECT_EQ(d->CategoryCount, 0u);
  EXPECT_EQ(d->AutomationTable, nullptr);
  // With this status PortCls falls back on the port driver's own intersection. The null arguments
  // show that the answer does not depend on them.
  EXPECT_EQ(miniport_->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FilterTable, ::testing::ValuesIn(kFilters),
                         [](const ::testing::TestParamInfo<FilterCase> &info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so "render
                           // only" becomes render_only. The cast is there because isalnum is
                           // undefined for negative char values.
                           for (const char *p = info.param.name; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

// Two cables each way give pins 0 to 7. The four sinks open first and stay open in streams_, so
// the later attempts meet cables that are in use.
TEST_F(MidiMiniportTest, PinsMapToCablesAndEachCableOpensOnce) {
  MidiLayout l;
  l.embeddedIn = l.embeddedOut = 2;
  Start(l);
  NewStream(0, FALSE);
  NewStream(1, FALSE);
  NewStream(4, TRUE);
  NewStream(5, TRUE);
  NewStream(0, FALSE, STATUS_ACCESS_DENIED);
  NewStream(6, FALSE, STATUS_ACCESS_DENIED);  // render bridge of cable 0: the cable is taken
  NewStream(2, TRUE, STATUS_ACCESS_DENIED);   // capture bridge of cable 0
  // Pin 8 is the first one past the end. The largest ULONG has to be refused as well, and not wrap
  // round to a pin that exists.
  NewStream(8, FALSE, STATUS_INVALID_PARAMETER);
  NewStream(0xFFFFFFFF, TRUE, STATUS_INVALID_PARAMETER);
}

TEST_F(MidiMiniportTest, OnlyTheNeighbouringStatesFollowEachOther) {
  Start(MidiLayout());
  PMINIPORTMIDISTREAM s = NewStream(0, FALSE);
  ASSERT_NE(s, nullptr);
  // From each state, every target: the allowed steps and the rest refused.
  const KSSTATE order[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
  KSSTATE current = KSSTATE_STOP;
  // Walks one state at a time, since longer jumps are what the test expects to be refused. KSSTATE
  // values run from STOP 0 to RUN 3, so plus or minus one is the next state.
  auto moveTo = [&](KSSTATE target) {
    while (current != target) {
      KSSTATE next = KSSTATE(current < target ? current + 1 : current - 1);
      ASSERT_EQ(s->SetState(next), STATUS_SUCCESS);
      current = next;
    }
  };
  for (KSSTATE from : order) {
    for (KSSTATE to : order) {
      moveTo(from);
      // From PAUSE (2) only ACQUIRE (1) and RUN (3) count. Of the 16 pairs 6 are allowed; the 10
      // refused ones include asking for the state the stream is already in.
      bool neighbour = (to == from + 1) || (to + 1 == from);
      NTSTATUS status = s->SetState(to);
      if (neighbour) {
        EXPECT_EQ(status, STATUS_SUCCESS) << from << " -> " << to;
        current = to;
      } else {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << from << " -> " << to;
        // Unchanged: the neighbouring steps from `from` still work.
        if (from != KSSTATE_RUN) {
          // One step up works only if the refused call left the state alone. current follows it,
          // so the next moveTo starts from where the stream really is.
          ASSERT_EQ(s->SetState(KSSTATE(from + 1)), STATUS_SUCCESS);
          current = KSSTATE(from + 1);
        }
      }
    }
  }
  moveTo(KSSTATE_STOP);
}

TEST_F(MidiMiniportTest, FullRenderQueueTakesNothingUntilTheLoopSends) {
  Start(MidiLayout());
  PMINIPORTMIDISTREAM s = NewStream(0, FALSE);
  ASSERT_EQ(Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);  // loop not running: nothing drains
  UCHAR note[3] = {0x90, 0x40, 0x7F};
  ULONG written = 0;
  for (int i = 0; i < MIDI_RENDER_QUEUE_PACKETS; ++i) {
    // The mask keeps the note number a valid MIDI data byte, below 0x80; it repeats every 128
    // notes.
    note[1] = UCHAR(i & 0x7F);
    ASSERT_EQ(s->Write(note, 3, &written), STATUS_SUCCESS);
    ASSERT_EQ(written, 3u) << i;  // the 2048th waits inside the stream
  }
  // A full queue is reported by the count, not by the status: the call succeeds with nothing
  // taken, and the caller has to offer the same bytes again.
  ASSERT_EQ(s->Write(note, 3, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(device_->MidiReceived(0x01).size(), 0u);
  // Running: the OUT loop empties the queue, and writes are taken again.
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // 2047 notes of 3 bytes, at 10 bits a byte on the wire, are 61410 bits, or 1.97 s at 31250 baud.
  machine().RunFor(3 * tvq7sim::kSecond);  // 2047 notes at 31250 baud: about 2 s
  // One short of the notes taken: the packet held inside the stream is not in the queue, so the
  // loop does not see it until another write comes.
  EXPECT_EQ(device_->MidiReceived(0x01).size(), size_t(MIDI_RENDER_QUEUE_PACKETS - 1));
  ASSERT_EQ(s->Write(note, 3, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 3u);
  machine().RunFor(50 * kMillisecond);
  auto got = device_->MidiReceived(0x01);
  // 2047 from the queue, the one held in the stream and the one just written make 2049.
  ASSERT_EQ(got.size(), size_t(MIDI_RENDER_QUEUE_PACKETS + 1));
  EXPECT_EQ(got[MIDI_RENDER_QUEUE_PACKETS - 1].bytes[2], (MIDI_RENDER_QUEUE_PACKETS - 1) & 0x7F);
}

TEST_F(MidiMiniportTest, WrongDirectionAndMissingArgumentsAreRefused) {
  Start(MidiLayout());
  PMINIPORTMIDISTREAM out = NewStream(0, FALSE);
  PMINIPORTMIDISTREAM in = NewStream(2, TRUE);
  UCHAR buffer[16] = {0x90, 0x40, 0x7F};
  // A value Write would not produce, so the zero checked below must have been stored by the
  // refused call.
  ULONG n = 99;
  EXPECT_EQ(in->Write(buffer, 3, &n), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out->Read(buffer, sizeof(buffer), &n), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(out->Write(nullptr, 3, &n), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(in->Read(buffer, sizeof(buffer), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out->SetFormat(nullptr), STATUS_SUCCESS);
}

TEST_F(MidiMiniportTest, MiniportAndStreamAnswerTheirInterfacesOnly) {
  Start(MidiLayout());
  PMINIPORTMIDISTREAM stream = NewStream(0, FALSE);
  struct Case {
    const GUID *iid;
    bool miniport, stream;
  };
  for (const Case &c : {Case{&IID_IUnknown, true, true}, Case{&IID_IMiniport, true, false},
                        Case{&IID_IMiniportMidi, true, false}, Case{&IID_IMiniportMidiStream, false, true},
                        Case{&IID_IPortMidi, false, false}, Case{&IID_IMidiAdapter, false, false}}) {
    for (PUNKNOWN object : {static_cast<PUNKNOWN>(miniport_), static_cast<PUNKNOWN>(stream)}) {
      // The same loop serves both objects; comparing the pointer picks the column that applies.
      bool expected = object == static_cast<PUNKNOWN>(miniport_) ? c.miniport : c.stream;
      // A non-null marker, so that finding null after a refusal proves the call cleared it.
      PVOID out = reinterpret_cast<PVOID>(0x1);
      NTSTATUS status = object->QueryInterface(*c.iid, &out);
      EXPECT_EQ(status, expected ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
      if (expected) {
        // A successful query adds a reference. Without this release the counts in TearDown would
        // not reach zero.
        static_cast<PUNKNOWN>(out)->Release();
      } else {
        EXPECT_EQ(out, nullptr);
      }
    }
  }
}

// A stream released while running walks itself down: the loop halts, the
// transfer buffer goes, the slot opens again.
TEST_F(MidiMiniportTest, ReleasedRunningStreamStopsItsLoop) {
  Start(MidiLayout());
  PMINIPORTMIDISTREAM in = NewStream(2, TRUE);
  ASSERT_EQ(Walk(in, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), STATUS_SUCCESS);
  CMidiMiniport *m = static_cast<CMidiMiniport *>(miniport_);
  machine().RunFor(5 * kMillisecond);
  EXPECT_TRUE(m->InTransfer()->Running);
  // Running says the loop is on, idle says that no transfer is in flight. The device has nothing
  // to send here, so the IN transfer stays pending.
  EXPECT_FALSE(IsTransferIdle(m->InTransfer()));
  // The test gives up the reference itself, so TearDown must not find the stream here.
  streams_.clear();
  // The checks below follow without running the machine further, so the loop has to be fully
  // stopped by the time Release returns.
  EXPECT_EQ(in->Release(), 0u);
  EXPECT_FALSE(m->InTransfer()->Running);
  EXPECT_TRUE(IsTransferIdle(m->InTransfer()));
  EXPECT_EQ(m->InTransfer()->Buffer, nullptr);
  NewStream(2, TRUE);  // the cable is free again
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Adapter: interfaces and power management on their own
// ---------------------------------------------------------------------------
class MidiAdapterTest : public tvq7sim::MachineTest {};

TEST_F(MidiAdapterTest, AnswersItsInterfacesOnly) {
  MidiChoosePoolType();
  // Created without an outer object, so the non-delegating calls below act on the adapter's own
  // reference count.
  CMidiAdapter *adapter = new (NonPagedPoolNx, MIDI_OBJECT_POOL_TAG) CMidiAdapter(nullptr);
  ASSERT_NE(adapter, nullptr);
  struct Case {
    const GUID *iid;
    NTSTATUS status;
  };
  for (const Case &c : {Case{&IID_IUnknown, STATUS_SUCCESS}, Case{&IID_IMidiAdapter, STATUS_SUCCESS},
                        Case{&IID_IAdapterPowerManagement, STATUS_SUCCESS}, Case{&IID_IMiniportMidi, STATUS_INVALID_PARAMETER},
                        Case{&IID_IPort, STATUS_INVALID_PARAMETER}}) {
    PVOID object = reinterpret_cast<PVOID>(0x1);
    EXPECT_EQ(adapter->NonDelegatingQueryInterface(*c.iid, &object), c.status);
    if (NT_SUCCESS(c.status)) {
      ASSERT_NE(object, nullptr);
      // Gives back the reference from the query, so that the release at the end reaches zero.
      static_cast<PUNKNOWN>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
  EXPECT_EQ(adapter->NonDelegatingRelease(), 0u);
}

TEST_F(MidiAdapterTest, PowerDownIsNeverVetoedAndStatesAreKept) {
  MidiChoosePoolType();
  CMidiAdapter *adapter = new (NonPagedPoolNx, MIDI_OBJECT_POOL_TAG) CMidiAdapter(nullptr);
  EXPECT_EQ(adapter->DevicePowerState(), ULONG(PowerDeviceD0));
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  EXPECT_EQ(adapter->QueryPowerChangeState(state), STATUS_SUCCESS);
  EXPECT_EQ(adapter->PendingPowerDown(), 0u);
  state.DeviceState = PowerDeviceD3;
  EXPECT_EQ(adapter->QueryPowerChangeState(state), STATUS_SUCCESS);
  // The query only announces the power down. PowerChangeState then records D3 and clears the
  // announcement.
  EXPECT_EQ(adapter->PendingPowerDown(), 1u);
  adapter->PowerChangeState(state);  // no miniport registered: only recorded
  EXPECT_EQ(adapter->DevicePowerState(), ULONG(PowerDeviceD3));
  EXPECT_EQ(adapter->PendingPowerDown(), 0u);
  state.DeviceState = PowerDeviceD0;
  adapter->PowerChangeState(state);
  EXPECT_EQ(adapter->DevicePowerState(), ULONG(PowerDeviceD0));
  DEVICE_CAPABILITIES caps = {};
  EXPECT_EQ(adapter->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
  EXPECT_TRUE(caps.SurpriseRemovalOK);
  EXPECT_FALSE(adapter->IsSurpriseRemoved());
  adapter->NotifySurpriseRemoval();
  EXPECT_TRUE(adapter->IsSurpriseRemoved());
  UCHAR buffer[8];
  EXPECT_EQ(adapter->GetSerialNumberString(0, buffer, sizeof(buffer)), STATUS_UNSUCCESSFUL);  // not started
  EXPECT_EQ(adapter->NonDelegatingRelease(), 0u);
}

}  // namespace
