// Filter descriptions built from the interface models and from small devices,
// each read back as tables of pins, nodes and connections.
#include <portcls.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "filter.h"
#include "filter_test_support.h"
#include "tvq7sim/gtest_machine.h"

namespace {

using namespace filtertest;
using tvq7hw::Bytes;
namespace uac2 = tvq7hw::uac2;

// Checks the filter descriptions that BuildFilter makes for PortCls. The table-driven test builds
// a scripted device per row, turns the resulting pins, nodes and connections into text and
// compares that with the row's strings. Two more fixture tests look inside the records of model
// 0A14 and fail its pool allocations one at a time, and a plain test covers the lookup from USB
// terminal type to node GUID. A description is built on a live ModelOnBus, read, then given back
// through FreeFilter.
constexpr uint32_t kMuteVolumeRw = Uac2Control(0, 3) | Uac2Control(1, 3);

// Two channels with mask 0x03, front left and front right, so the devices made from these helpers
// are stereo.
Bytes It(uint8_t id, uint16_t type) { return uac2::InputTerminal(id, type, 0, kClock, 2, 0x03); }
Bytes Ot(uint8_t id, uint16_t type, uint8_t source) { return uac2::OutputTerminal(id, type, 0, source, kClock); }
// The three words are the master controls and then one word for each of the two channels that It
// declares. The channel word is repeated, so a control given there is present on both channels.
Bytes Fu(uint8_t id, uint8_t source, uint32_t master, uint32_t channels = 0) {
  return uac2::FeatureUnit(id, source, {master, channels, channels});
}

// The device is held as a function because the table is a namespace-scope object, set up before a
// test fixture exists; calling make inside the test builds it on the running machine. The three
// strings are compared whole, so the order of lines matters as much as their content.
struct Device {
  const char *name;
  std::function<std::unique_ptr<ModelOnBus>()> make;
  const char *pins;
  const char *nodes;
  const char *connections;
};

// The result of FindModel is dereferenced directly, so the name must be one it knows.
std::unique_ptr<ModelOnBus> Model(const char *name) {
  return std::make_unique<ModelOnBus>(*tvq7hw::FindModel(name));
}
// render and capture are the ids of the USB streaming terminals in entities, with 0 for a
// direction the device lacks. The order of entities matters: the expected pins are numbered in
// that order.
std::unique_ptr<ModelOnBus> Small(std::vector<Bytes> entities, uint8_t render, uint8_t capture) {
  return std::make_unique<ModelOnBus>(Uac2Device(entities, render, capture), Uac2Profile());
}

// In "node 3.1" the first number is the node and the second its pin: 1 takes the signal in, 0
// gives it out. Expected nodes start with the ADC and DAC, where present, followed by the units'
// nodes in descriptor order. Capture connections come before render ones. Inside a feature unit
// the signal runs from the highest node to the lowest, so volume (node 3) feeds mute (node 2).
const Device kDevices[] = {
    {"0A12: no feature units",
     [] { return Model("0A12"); },
     "pin 0: streaming in, category AUDIO, 7 ranges, IT(1)\n"
     "pin 1: bridge out, category LINE_CONNECTOR, 1 range, OT(2)\n"
     "pin 2: bridge in, category LINE_CONNECTOR, 1 range, IT(3)\n"
     "pin 3: streaming out, category AUDIO, 6 ranges, OT(4)\n",
     "node 0: ADC\n"
     "node 1: DAC\n",
     // capture: line in -> ADC -> capture pin; render: render pin -> DAC -> line out
     "pin 2 -> node 0.1\n"
     "node 0.0 -> pin 3\n"
     "pin 0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
    {"0A14: feature units both ways",
     [] { return Model("0A14"); },
     "pin 0: streaming in, category AUDIO, 5 ranges, IT(1)\n"
     "pin 1: bridge out, category LINE_CONNECTOR, 1 range, OT(2)\n"
     "pin 2: bridge in, category LINE_CONNECTOR, 1 range, IT(3)\n"
     "pin 3: streaming out, category AUDIO, 5 ranges, OT(4)\n",
     "node 0: ADC\n"
     "node 1: DAC\n"
     "node 2: MUTE, Feature(5)\n"
     "node 3: VOLUME, Feature(5)\n"
     "node 4: MUTE, Feature(6)\n"
     "node 5: VOLUME, Feature(6)\n",
     // line in -> ADC -> volume -> mute -> capture; render -> volume -> mute -> DAC -> line out
     "pin 2 -> node 0.1\n"
     "node 0.0 -> node 5.1\n"
     "node 5.0 -> node 4.1\n"
     "node 4.0 -> pin 3\n"
     "pin 0 -> node 3.1\n"
     "node 3.0 -> node 2.1\n"
     "node 2.0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
    {"audio 1.0: one-bit controls",
     [] { return Model("uac1"); },
     "pin 0: streaming in, category AUDIO, 3 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n"
     "pin 2: bridge in, category MICROPHONE, 1 range, IT(4)\n"
     "pin 3: streaming out, category AUDIO, 2 ranges, OT(5)\n",
     "node 0: ADC\n"
     "node 1: DAC\n"
     "node 2: MUTE, Feature(2)\n"
     "node 3: VOLUME, Feature(2)\n",
     "pin 2 -> node 0.1\n"
     "node 0.0 -> pin 3\n"
     "pin 0 -> node 3.1\n"
     "node 3.0 -> node 2.1\n"
     "node 2.0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
    {"render only: no ADC, one chain",
     [] { return Model("uac2_render_only"); },
     "pin 0: streaming in, category AUDIO, 3 ranges, IT(1)\n"
     "pin 1: bridge out, category HEADPHONES, 1 range, OT(2)\n",
     "node 0: DAC\n",
     "pin 0 -> node 0.1\n"
     "node 0.0 -> pin 1\n"},
    {"capture only: no DAC",
     [] { return Small({It(3, kMicrophone), Fu(6, 3, kMuteVolumeRw), Ot(4, kUsbStreaming, 6)}, 0, 4); },
     "pin 0: bridge in, category MICROPHONE, 1 range, IT(3)\n"
     "pin 1: streaming out, category AUDIO, 2 ranges, OT(4)\n",
     "node 0: ADC\n"
     "node 1: MUTE, Feature(6)\n"
     "node 2: VOLUME, Feature(6)\n",
     "pin 0 -> node 0.1\n"
     "node 0.0 -> node 2.1\n"
     "node 2.0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
    {"mixer unit in the chain: it and what it feeds are in no chain",
     [] {
       // Unit 5 takes its input from mixer 7, so both get nodes (1 to 3) yet appear in no
       // connection. The render pin goes straight to the DAC, which keeps the path from pin 0 to
       // pin 1 whole.
       return Small({It(1, kUsbStreaming), Uac2MixerUnit(7, 1), Fu(5, 7, kMuteVolumeRw), Ot(3, kSpeaker, 5)}, 1, 0);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n",
     "node 0: DAC\n"
     "node 1: DEV_SPECIFIC, Dummy(7)\n"
     "node 2: MUTE, Feature(5)\n"
     "node 3: VOLUME, Feature(5)\n",
     "pin 0 -> node 0.1\n"
     "node 0.0 -> pin 1\n"},
    {"tone controls only: one tone node",
     [] {
       // Control 2 is bass, readable only, and control 4 is treble, readable and writable. They
       // share a single TONE node; the next row shows that bass alone is enough to get one.
       return Small({It(1, kUsbStreaming), Fu(5, 1, Uac2Control(2, 1) | Uac2Control(4, 3)), Ot(3, kSpeaker, 5)}, 1,
                    0);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n",
     "node 0: DAC\n"
     "node 1: TONE, Feature(5)\n",
     "pin 0 -> node 1.1\n"
     "node 1.0 -> node 0.1\n"
     "node 0.0 -> pin 1\n"},
    {"bass only: one tone node",
     [] { return Small({It(1, kUsbStreaming), Fu(5, 1, Uac2Control(2, 1)), Ot(3, kSpeaker, 5)}, 1, 0); },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n",
     "node 0: DAC\n"
     "node 1: TONE, Feature(5)\n",
     "pin 0 -> node 1.1\n"
     "node 1.0 -> node 0.1\n"
     "node 0.0 -> pin 1\n"},
    {"capture streaming terminal before its source: the source pin heads the chain",
     [] {
       // Terminal 5 is listed before its source, terminal 4, so the streaming pin gets number 2
       // and the microphone pin number 3. The capture chain must still start at pin 3: signal
       // direction decides, not pin number.
       return Small({It(1, kUsbStreaming), Ot(3, kSpeaker, 1), Ot(5, kUsbStreaming, 4), It(4, kMicrophone)}, 1, 5);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n"
     "pin 2: streaming out, category AUDIO, 2 ranges, OT(5)\n"
     "pin 3: bridge in, category MICROPHONE, 1 range, IT(4)\n",
     "node 0: ADC\n"
     "node 1: DAC\n",
     "pin 3 -> node 0.1\n"
     "node 0.0 -> pin 2\n"
     "pin 0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
    {"feature unit without listed controls: no node, and the unit it feeds is cut off",
     [] {
       // Unit 5 offers only a volume that cannot be read, so it gets no node. Unit 8 has a usable
       // mute and does get node 1, but its source has no node to connect from, so node 1 stays
       // unconnected and pin 0 feeds the DAC directly.
       return Small({It(1, kUsbStreaming), Fu(5, 1, Uac2Control(1, 2) /*volume write-only*/),
                     Fu(8, 5, Uac2Control(0, 3)), Ot(3, kSpeaker, 8)},
                    1, 0);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n",
     "node 0: DAC\n"
     "node 1: MUTE, Feature(8)\n",
     "pin 0 -> node 0.1\n"
     "node 0.0 -> pin 1\n"},
    {"controls 6 to 14: AGC, delay, loudness and device-specific nodes",
     [] {
       // Controls 10 and 14 sit in the word repeated for both channels, yet each gives one node,
       // not one per channel. Five controls therefore make nodes 1 to 5 in ascending control
       // order, and the chain passes them from 5 down to 1.
       return Small({It(1, kUsbStreaming),
                     Fu(5, 1, Uac2Control(6, 1) | Uac2Control(7, 1) | Uac2Control(9, 1), Uac2Control(10, 1) |
                                                                                            Uac2Control(14, 3)),
                     Ot(3, kSpeaker, 5)},
                    1, 0);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n",
     "node 0: DAC\n"
     "node 1: AGC, Feature(5)\n"
     "node 2: DELAY, Feature(5)\n"
     "node 3: LOUDNESS, Feature(5)\n"
     "node 4: DEV_SPECIFIC, Feature(5)\n"
     "node 5: DEV_SPECIFIC, Feature(5)\n",
     "pin 0 -> node 5.1\n"
     "node 5.0 -> node 4.1\n"
     "node 4.0 -> node 3.1\n"
     "node 3.0 -> node 2.1\n"
     "node 2.0 -> node 1.1\n"
     "node 1.0 -> node 0.1\n"
     "node 0.0 -> pin 1\n"},
    {"two bridge pins each way: the first of each joins its chain",
     [] {
       // Outputs 3 and 4 both hang off unit 5, but only pin 1 is connected; pin 2 is described and
       // left out of the connections. On the capture side pin 3 feeds the ADC, while pin 4, whose
       // terminal 7 feeds nothing, is left out too.
       return Small({It(1, kUsbStreaming), Fu(5, 1, kMuteVolumeRw), Ot(3, kSpeaker, 5), Ot(4, kHeadphones, 5),
                     It(6, kLineConnector), It(7, kSpdif), Ot(8, kUsbStreaming, 6)},
                    1, 8);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category SPEAKER, 1 range, OT(3)\n"
     "pin 2: bridge out, category HEADPHONES, 1 range, OT(4)\n"
     "pin 3: bridge in, category LINE_CONNECTOR, 1 range, IT(6)\n"
     "pin 4: bridge in, category SPDIF_INTERFACE, 1 range, IT(7)\n"
     "pin 5: streaming out, category AUDIO, 2 ranges, OT(8)\n",
     "node 0: ADC\n"
     "node 1: DAC\n"
     "node 2: MUTE, Feature(5)\n"
     "node 3: VOLUME, Feature(5)\n",
     "pin 3 -> node 0.1\n"
     "node 0.0 -> pin 5\n"
     "pin 0 -> node 3.1\n"
     "node 3.0 -> node 2.1\n"
     "node 2.0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
    {"terminal types without a node type: bridge pins without category",
     [] {
       // A missing category must not cost a terminal its pin or its place in the chain: pins 1 and
       // 2 have none and are still connected. Type 0x0710 is there as a contrast, close to 0x0720
       // but with a category.
       return Small({It(1, kUsbStreaming), Ot(3, 0x0100, 1), It(6, 0x0720), It(7, 0x0710), Ot(8, kUsbStreaming, 6)},
                    1, 8);
     },
     "pin 0: streaming in, category AUDIO, 2 ranges, IT(1)\n"
     "pin 1: bridge out, category none, 1 range, OT(3)\n"
     "pin 2: bridge in, category none, 1 range, IT(6)\n"
     "pin 3: bridge in, category RADIO_RECEIVER, 1 range, IT(7)\n"
     "pin 4: streaming out, category AUDIO, 2 ranges, OT(8)\n",
     "node 0: ADC\n"
     "node 1: DAC\n",
     "pin 2 -> node 0.1\n"
     "node 0.0 -> pin 4\n"
     "pin 0 -> node 1.1\n"
     "node 1.0 -> pin 1\n"},
};

class FilterBuildTest : public tvq7sim::MachineTest {};

TEST_F(FilterBuildTest, Tables) {
  for (const Device &d : kDevices) {
    SCOPED_TRACE(d.name);
    std::unique_ptr<ModelOnBus> bus = d.make();
    ASSERT_EQ(bus->status(), STATUS_SUCCESS);
    // Left uninitialised on purpose of the check: what the tables show can only have been written
    // by BuildFilter.
    PCFILTER_DESCRIPTOR filter;
    ASSERT_EQ(bus->model().BuildFilter(&filter), STATUS_SUCCESS);
    EXPECT_EQ(PinTable(filter), d.pins);
    EXPECT_EQ(NodeTable(filter), d.nodes);
    EXPECT_EQ(ConnectionTable(filter), d.connections);
    // Each row gives its description back before its model goes away at the end of the loop body.
    CUSBAudioCL::FreeFilter(&filter);
  }
}

// The records as PortCls reads them: fixed members, record sizes, the shared
// bridge range and the automation tables of the mute and volume nodes.
TEST_F(FilterBuildTest, RecordsAsThePortReadsThem) {
  // This model has streaming and bridge pins in both directions and mute and volume nodes. The pin
  // numbers below rely on its order: 0 streaming in, 1 bridge out, 2 bridge in, 3 streaming out.
  ModelOnBus bus(*tvq7hw::FindModel("0A14"));
  ASSERT_EQ(bus.status(), STATUS_SUCCESS);
  PCFILTER_DESCRIPTOR filter;
  ASSERT_EQ(bus.model().BuildFilter(&filter), STATUS_SUCCESS);

  EXPECT_EQ(filter.Version, 0u);
  // The size is that of the driver's own record, in which the port's descriptor is the member Pin
  // (Node for nodes). A changed record layout can change these numbers.
  EXPECT_EQ(filter.PinSize, 144u);
  EXPECT_EQ(filter.NodeSize, 144u);
  EXPECT_EQ(filter.CategoryCount, 0u);
  EXPECT_EQ(filter.Categories, nullptr);
  ASSERT_NE(filter.AutomationTable, nullptr);
  ASSERT_EQ(filter.AutomationTable->PropertyCount, 1u);
  const PCPROPERTY_ITEM &component = filter.AutomationTable->Properties[0];
  EXPECT_TRUE(IsEqualGUID(*component.Set, KSPROPSETID_General));
  EXPECT_EQ(component.Id, (ULONG)KSPROPERTY_GENERAL_COMPONENTID);
  // No SET flag: the component id can be read but not written, unlike the mute and volume
  // properties further down.
  EXPECT_EQ(component.Flags, (ULONG)(PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT));

  // Streaming pin: one instance, the render stream's own ranges.
  const PCPIN_DESCRIPTOR &render = UsbAudioFilterPin(&filter, 0)->Pin;
  // At most one open instance of the pin, and a minimum of 0, so the filter does not need the pin
  // to be open.
  EXPECT_EQ(render.MaxGlobalInstanceCount, 1u);
  EXPECT_EQ(render.MaxFilterInstanceCount, 1u);
  EXPECT_EQ(render.MinFilterInstanceCount, 0u);
  EXPECT_EQ(render.AutomationTable, nullptr);
  EXPECT_EQ(render.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
  // Compares addresses: the pin points at the stream's own array, not at a copy, so that array has
  // to stay in place for as long as the description is used.
  EXPECT_EQ(render.KsPinDescriptor.DataRanges, bus.model().GetRenderStream()->DataRanges);
  EXPECT_EQ(render.KsPinDescriptor.DataRangesCount, bus.model().GetRenderStream()->DataRangeCount);
  EXPECT_EQ(render.KsPinDescriptor.MediumsCount, 0u);
  EXPECT_EQ(render.KsPinDescriptor.Name, nullptr);
  for (ULONG i = 0; i < filter.PinCount; ++i) {
    const KSPIN_DESCRIPTOR &ks = UsbAudioFilterPin(&filter, i)->Pin.KsPinDescriptor;
    ASSERT_EQ(ks.InterfacesCount, 1u);
    EXPECT_TRUE(IsEqualGUID(ks.Interfaces[0].Set, KSINTERFACESETID_Standard));
    EXPECT_EQ(ks.Interfaces[0].Id, (ULONG)KSINTERFACE_STANDARD_STREAMING);
    EXPECT_EQ(ks.Interfaces[0].Flags, 0u);
  }

  // Bridge pin: no instances, the one analog range.
  // PortCls steps by PinSize, not by the size of PCPIN_DESCRIPTOR.
  const PCPIN_DESCRIPTOR &lineOut = UsbAudioFilterPin(&filter, 1)->Pin;
  // A limit of 0 means a client can never open this pin; it only stands for the physical
  // connector.
  EXPECT_EQ(lineOut.MaxGlobalInstanceCount, 0u);
  EXPECT_EQ(lineOut.MaxFilterInstanceCount, 0u);
  EXPECT_EQ(lineOut.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_BRIDGE);
  ASSERT_EQ(lineOut.KsPinDescriptor.DataRangesCount, 1u);
  const KSDATARANGE &analog = *lineOut.KsPinDescriptor.DataRanges[0];
  // 64 is the bare KSDATARANGE: four 4-byte fields and three 16-byte GUIDs, with no channel or
  // rate limits after it.
  EXPECT_EQ(analog.FormatSize, 64u);
  EXPECT_TRUE(IsEqualGUID(analog.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
  EXPECT_TRUE(IsEqualGUID(analog.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
  EXPECT_TRUE(IsEqualGUID(analog.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
  // Same address for both bridge pins, so the range belongs to neither and a change made for one
  // would show in the other.
  EXPECT_EQ(UsbAudioFilterPin(&filter, 2)->Pin.KsPinDescriptor.DataRanges[0], &analog);

  // Mute and volume nodes carry their property; the others none.
  for (ULONG i = 0; i < filter.NodeCount; ++i) {
    const PCNODE_DESCRIPTOR &node = UsbAudioFilterNode(&filter, i)->Node;
    EXPECT_EQ(node.Flags, 0u);
    EXPECT_EQ(node.Name, nullptr);
    // In this model nodes 2 to 5 take this branch and the ADC and DAC, nodes 0 and 1, take the
    // other.
    if (IsEqualGUID(*node.Type, KSNODETYPE_MUTE) || IsEqualGUID(*node.Type, KSNODETYPE_VOLUME)) {
      ASSERT_NE(node.AutomationTable, nullptr);
      ASSERT_EQ(node.AutomationTable->PropertyCount, 1u);
      const PCPROPERTY_ITEM &item = node.AutomationTable->Properties[0];
      EXPECT_TRUE(IsEqualGUID(*item.Set, KSPROPSETID_Audio));
      EXPECT_EQ(item.Id, IsEqualGUID(*node.Type, KSNODETYPE_MUTE) ? (ULONG)KSPROPERTY_AUDIO_MUTE
                                                                  : (ULONG)KSPROPERTY_AUDIO_VOLUMELEVEL);
      EXPECT_EQ(item.Flags, (ULONG)(PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET |
                                    PCPROPERTY_ITEM_FLAG_BASICSUPPORT));
    } else {
      EXPECT_EQ(node.AutomationTable, nullptr);
    }
  }
  CUSBAudioCL::FreeFilter(&filter);
  // After the free the descriptor reads as empty, so no pointer to released records is left in
  // Pins.
  EXPECT_EQ(filter.Pins, nullptr);
  EXPECT_EQ(filter.PinCount, 0u);
}

// Needs no simulated machine, as it only looks up constants. The expected GUIDs differ in the
// first field alone, which is 0xDFF219E0 plus the terminal type: 0x0301 gives 0xDFF21CE1.
TEST(FilterNodeTypes, TerminalTypeMapping) {
  struct Row {
    // Several rows sit on both sides of a group's end, such as 0x0206 with a GUID and 0x0207
    // without, to catch a range that is one too long or too short.
    USHORT type;
    const char *guid;  // nullptr: no node type
  } rows[] = {
      {0x0100, nullptr},
      {0x0101, nullptr},
      {0x0200, nullptr},
      {0x0201, "DFF21BE1-F70F-11D0-B917-00A0C9223196"},  // microphone
      {0x0206, "DFF21BE6-F70F-11D0-B917-00A0C9223196"},
      {0x0207, nullptr},
      {0x0301, "DFF21CE1-F70F-11D0-B917-00A0C9223196"},  // speaker
      {0x0307, "DFF21CE7-F70F-11D0-B917-00A0C9223196"},
      {0x0308, nullptr},
      {0x0405, "DFF21DE5-F70F-11D0-B917-00A0C9223196"},
      {0x0406, nullptr},
      {0x0503, "DFF21EE3-F70F-11D0-B917-00A0C9223196"},
      {0x0504, nullptr},
      {0x0601, "DFF21FE1-F70F-11D0-B917-00A0C9223196"},
      {0x0607, "DFF21FE7-F70F-11D0-B917-00A0C9223196"},
      {0x0608, nullptr},
      {0x0709, "DFF220E9-F70F-11D0-B917-00A0C9223196"},  // VCR audio
      {0x0713, "DFF220F3-F70F-11D0-B917-00A0C9223196"},  // synthesizer
      {0x0714, nullptr},
      {0xFFFF, nullptr},
  };
  for (const Row &r : rows) {
    // The trace prints the type in decimal, so a failure in row 0x0301 shows as 769.
    SCOPED_TRACE(r.type);
    const GUID *g = UsbAudioTerminalNodeType(r.type);
    if (!r.guid) {
      EXPECT_EQ(g, nullptr);
      continue;
    }
    ASSERT_NE(g, nullptr);
    // The text form takes 36 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)g->Data1, g->Data2,
                  g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
                  g->Data4[7]);
    EXPECT_STREQ(text, r.guid);
  }
  // Ties the digits above to the constant from the system headers.
  EXPECT_TRUE(IsEqualGUID(*UsbAudioTerminalNodeType(0x0301), KSNODETYPE_SPEAKER));
}

// Every pool allocation of the build failing in turn: the array failures give
// STATUS_INSUFFICIENT_RESOURCES with nothing left allocated; a data-range
// failure is returned with the description still built.
TEST_F(FilterBuildTest, OutOfMemoryAtEachAllocation) {
  ModelOnBus bus(*tvq7hw::FindModel("0A14"));
  ASSERT_EQ(bus.status(), STATUS_SUCCESS);
  PCFILTER_DESCRIPTOR filter;
  // A first build and free, without failures, lets the model set up what it keeps between builds,
  // such as the streams' data ranges. The baseline taken afterwards includes that, so later growth
  // means a leak.
  ASSERT_EQ(bus.model().BuildFilter(&filter), STATUS_SUCCESS);
  CUSBAudioCL::FreeFilter(&filter);
  const size_t baseline = machine().PoolAllocations().size();

  // These flags prove that the loop reached each kind of failure; without them it could pass
  // having met only one.
  bool sawArrayFailure = false, sawRangeFailure = false, sawRangeFailureReported = false;
  // Has no fixed end: it stops at the first build that makes fewer than failAt allocations. If a
  // build made 5, passes 1 to 5 would each fail one and pass 6 would run undisturbed and leave the
  // loop.
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    int seen = 0;
    machine().SetPoolFailureInjector([&](const tvq7sim::PoolRequest &r) {
      // The tag is tested first, so only the driver's own requests are counted. The equality fails
      // exactly one of them; later requests in the same build succeed.
      return r.tag == USBAUDIO_POOL_TAG && ++seen == failAt;
    });
    NTSTATUS status = bus.model().BuildFilter(&filter);
    // Removed at once, because the lambda holds references to seen and failAt, and seen ends with
    // this pass.
    machine().SetPoolFailureInjector(nullptr);
    if (seen < failAt) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      CUSBAudioCL::FreeFilter(&filter);
      break;
    }
    // The status alone cannot tell the cases apart, since a failed range list returns the same
    // code with 4 pins in place. With no pins the build has cleaned up after itself, so this
    // branch does not call FreeFilter.
    if (status == STATUS_INSUFFICIENT_RESOURCES && filter.PinCount == 0) {
      sawArrayFailure = true;
      EXPECT_EQ(filter.Pins, nullptr);
      EXPECT_EQ(filter.Nodes, nullptr);
      EXPECT_EQ(filter.Connections, nullptr);
      EXPECT_EQ(filter.NodeCount, 0u);
      EXPECT_EQ(filter.ConnectionCount, 0u);
    } else {
      // In a stream's data ranges: the build goes on and the rest stands.
      // A failed range list is reported; a failed clock range read only
      // leaves ranges out.
      sawRangeFailure = true;
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << status;
      if (status == STATUS_INSUFFICIENT_RESOURCES) sawRangeFailureReported = true;
      EXPECT_EQ(filter.PinCount, 4u);
      // Four connections each way: pin, converter, volume, mute, pin is a chain of five members
      // and so four links.
      EXPECT_EQ(filter.ConnectionCount, 8u);
      // Needed even when the status is an error, because the description was built and still owns
      // its arrays.
      CUSBAudioCL::FreeFilter(&filter);
    }
    // Ranges are rebuilt on the next build; nothing else may stay behind.
    EXPECT_LE(machine().PoolAllocations().size(), baseline);
  }
  EXPECT_TRUE(sawArrayFailure);
  EXPECT_TRUE(sawRangeFailure);
  // Kept apart from sawRangeFailure, which is also set when the build returns success with some
  // ranges left out.
  EXPECT_TRUE(sawRangeFailureReported);
}

}  // namespace
