// The descriptor walk, entity linking, streaming interfaces and configuration.
#include "model_test_util.h"

namespace tvq7test {
namespace {

// Each test assembles raw configuration descriptors with a builder, has the fixture parse them
// into the model, and then checks the returned status together with the entities, links and
// streams that resulted. Tests that need pipes use the fixture's parse-and-configure step instead
// and also read what the fake bus recorded. Tables of cases parse anew on each pass, so pointers
// into the model are fetched again after the parse and not carried from one pass to the next.
class DescriptorTest : public ModelTest {};

TEST_F(DescriptorTest, StandardClass2DeviceBuildsItsModel) {
  ASSERT_EQ(Parse(StandardUac2()), STATUS_SUCCESS);
  EXPECT_TRUE(model().IsUAC2());
  EXPECT_EQ(EntityNames(model()),
            (std::vector<std::string>{"ClockSource(16)", "IT(1)", "Feature(2)", "OT(3)", "IT(4)", "OT(5)"}));
  // The downcast is unchecked and relies on the name list above having shown id 3 to be an output
  // terminal. A null result stays null through static_cast, so the assertion below still catches a
  // missing entity.
  auto *ot = static_cast<CUSBAudioOutputTerminal *>(model().FindEntity(3));
  ASSERT_NE(ot, nullptr);
  EXPECT_EQ(ot->GetSourceEntity(), model().FindEntity(2));
  EXPECT_EQ(ot->GetClockEntity(), model().FindEntity(0x10));
  EXPECT_EQ(ot->GetTerminalType(), kSpeaker);
  EXPECT_EQ(static_cast<CUSBAudioFeatureUnit *>(model().FindEntity(2))->GetSourceEntity(), model().FindEntity(1));

  ASSERT_EQ(model().GetStreamingInterfaceCount(), 2u);
  PSTREAMING_INTERFACE render = model().GetRenderStream();
  PSTREAMING_INTERFACE capture = model().GetCaptureStream();
  ASSERT_NE(render, nullptr);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(render->bInterfaceNumber, 1);
  EXPECT_EQ(render->Direction, 0);
  // A stream links to the terminal on its USB side. Playback enters the device through input
  // terminal 1, not through the speaker terminal 3, and recording leaves it through output
  // terminal 5.
  EXPECT_EQ(render->Terminal, model().FindEntity(1));
  EXPECT_EQ(capture->bInterfaceNumber, 2);
  EXPECT_EQ(capture->Direction, 1);
  EXPECT_EQ(capture->Terminal, model().FindEntity(5));
  // The count includes alternate 0, which carries no endpoints, so a stream with one usable format
  // has two alternates and its data starts at index 1.
  ASSERT_EQ(render->AltSettingCount, 2u);
  EXPECT_EQ(render->AltSettings[0].DataEndpoint, nullptr);
  ASSERT_NE(render->AltSettings[1].DataEndpoint, nullptr);
  EXPECT_EQ(render->AltSettings[1].DataEndpoint->bEndpointAddress, 0x01);
  ASSERT_NE(render->AltSettings[1].FeedbackEndpoint, nullptr);
  // Bit 7 of an endpoint address marks the IN direction. Feedback for a playback stream runs
  // against the data, so 0x81 is endpoint 1 IN beside the data endpoint 0x01 OUT.
  EXPECT_EQ(render->AltSettings[1].FeedbackEndpoint->bEndpointAddress, 0x81);
  EXPECT_NE(render->AltSettings[1].General, nullptr);
  EXPECT_NE(render->AltSettings[1].Format, nullptr);
  EXPECT_NE(render->AltSettings[1].EndpointGeneral, nullptr);
  EXPECT_EQ(capture->AltSettings[1].FeedbackEndpoint, nullptr);
  EXPECT_TRUE(model().IsCommonClock());
}

// Which class each audio-control subtype becomes, by release.
struct SubtypeCase {
  // A null name stands for an empty entity list. The unit under test comes first, so when it ends
  // the walk, the dummy unit behind it is not reached either.
  uint8_t subtype;
  const char *uac2;  // name, or nullptr when the walk ends there
  const char *uac1;
};

class EntitySubtypeTest : public ModelTest, public ::testing::WithParamInterface<SubtypeCase> {};

Bytes WithUnit(uint16_t bcdADC, uint8_t subtype) {
  // A unit of the subtype with id 9, then a dummy (mixer) unit with id 8 that
  // is only reached when the walk goes on.
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  if (bcdADC == 0x0200) {
    // The total length sits at byte 6 of a 2.0 header but at byte 5 of a 1.0 header. Header and
    // offset must therefore come from the same namespace.
    b.Header(u2::AcHeader(0x08, 0, bcdADC), u2::kAcHeaderLengthOffset);
  } else {
    b.Header(u1::AcHeader({}, bcdADC), u1::kAcHeaderLengthOffset);
  }
  // One zero-filled body of 18 bytes serves for all subtypes. Its zero fields name no entity that
  // exists here, so this unit is good for checking which class is built but not for checking
  // links.
  b.Add({18, 0x24, subtype, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  b.Add({8, 0x24, 0x04, 8, 0, 0, 0, 0});
  return b.Build();
}

TEST_P(EntitySubtypeTest, BecomesItsClassOrEndsTheWalk) {
  const SubtypeCase &c = GetParam();
  for (uint16_t bcdADC : {0x0200, 0x0100}) {
    SCOPED_TRACE(bcdADC);
    const char *expected = bcdADC == 0x0200 ? c.uac2 : c.uac1;
    // The status is deliberately left out, because the unit has no valid source or clock. What
    // matters is which entities were created, and that can be read whether or not linking
    // succeeded.
    Parse(WithUnit(bcdADC, c.subtype));
    std::vector<std::string> names = EntityNames(model());
    if (!expected) {
      EXPECT_TRUE(names.empty()) << names.size();
    } else {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], expected);
      // Names come in descriptor order, not sorted by id, so unit 9 is first and unit 8 second.
      // Seeing the second one proves that the walk went on past the unit under test.
      EXPECT_EQ(names[1], "Dummy(8)");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntitySubtypeTest,
    ::testing::Values(SubtypeCase{0x00, nullptr, nullptr}, SubtypeCase{0x01, nullptr, nullptr},
                      SubtypeCase{0x02, "IT(9)", "IT(9)"}, SubtypeCase{0x03, "OT(9)", "OT(9)"},
                      SubtypeCase{0x04, "Dummy(9)", "Dummy(9)"}, SubtypeCase{0x05, "Dummy(9)", "Dummy(9)"},
                      SubtypeCase{0x06, "Feature(9)", "Feature(9)"}, SubtypeCase{0x07, "Dummy(9)", "Processing(9)"},
                      SubtypeCase{0x08, "Dummy(9)", "Dummy(9)"}, SubtypeCase{0x09, "Dummy(9)", nullptr},
                      SubtypeCase{0x0A, "ClockSource(9)", nullptr}, SubtypeCase{0x0B, "ClockSelector(9)", nullptr},
                      SubtypeCase{0x0C, "Dummy(9)", nullptr}, SubtypeCase{0x0D, "Dummy(9)", nullptr},
                      SubtypeCase{0x0E, nullptr, nullptr}, SubtypeCase{0x20, nullptr, nullptr}));

TEST_F(DescriptorTest, ReleaseIsDecidedByTheHeaderVersion) {
  // 0x0100 reads the total length at byte 5 and ends the walk at a clock.
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  b.Header(u1::AcHeader({}), u1::kAcHeaderLengthOffset);
  b.Add(u1::InputTerminal(1, kUsbStreaming, 0, 2, 3));
  b.Add(u2::ClockSource(0x10, 3, 7));
  // This terminal is valid for 1.0 but stands behind the clock source that ends the walk, so it
  // must be absent from the expected names.
  b.Add(u1::OutputTerminal(3, kSpeaker, 0, 1));
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  EXPECT_FALSE(model().IsUAC2());
  EXPECT_EQ(EntityNames(model()), (std::vector<std::string>{"IT(1)"}));

  // Any version but 0x0200 is the 1.0 model.
  ConfigBuilder c;
  c.Interface(0, 0, kAudio, kControl, 0);
  // The header keeps the 1.0 layout although it states 0x0201, since that is how the model reads
  // anything other than 0x0200.
  c.Header(u1::AcHeader({}, 0x0201), u1::kAcHeaderLengthOffset);
  c.Add(u1::InputTerminal(1, kUsbStreaming, 0, 2, 3));
  ASSERT_EQ(Parse(c.Build()), STATUS_SUCCESS);
  EXPECT_FALSE(model().IsUAC2());
}

TEST_F(DescriptorTest, UnknownSubtypeEndsTheWalkBeforeALaterClock) {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add({6, 0x24, 0x0E, 7, 0, 0});
  b.Add(u2::ClockSource(0x10, 3, 7));
  // An unknown subtype is not an error: parsing succeeds and whatever stood before it is kept,
  // which is nothing in this case.
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  EXPECT_TRUE(EntityNames(model()).empty());
}

// The result of linking is that of the last entity. Output terminal 3 names the absent source 0x55
// and fails the parse when it comes last. With input terminal 1 behind it, whose clock 0x10
// exists, the parse succeeds.
TEST_F(DescriptorTest, OnlyTheLastLinkDecidesTheWalk) {
  struct Case {
    bool brokenLast;
    NTSTATUS expected;
  };
  for (Case c : {Case{true, STATUS_NOT_SUPPORTED}, Case{false, STATUS_SUCCESS}}) {
    ConfigBuilder b;
    b.Interface(0, 0, kAudio, kControl, 0);
    b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
    b.Add(u2::ClockSource(0x10, 3, 7));
    b.Add(u2::OutputTerminal(3, kSpeaker, 0, /*source*/ 0x55, 0x10));  // no entity 0x55
    if (!c.brokenLast) b.Add(u2::InputTerminal(1, kUsbStreaming, 0, 0x10, 2, 3));
    EXPECT_EQ(Parse(b.Build()), c.expected) << c.brokenLast;
  }
}

TEST_F(DescriptorTest, LinkFailuresOfEachKind) {
  struct Case {
    const char *what;
    Bytes entity;
  };
  // Each entity breaks exactly one link. The output terminal, for example, names 0x10 as its
  // source, which exists, so only its clock 0x11 can be the cause of the failure.
  const Case cases[] = {
      {"input terminal without its clock", u2::InputTerminal(1, kUsbStreaming, 0, 0x11, 2, 3)},
      {"output terminal without its clock", u2::OutputTerminal(3, kSpeaker, 0, 0x10, 0x11)},
      {"feature unit without its source", u2::FeatureUnit(2, 0x33, {0x03})},
  };
  for (const Case &c : cases) {
    ConfigBuilder b;
    b.Interface(0, 0, kAudio, kControl, 0);
    b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
    b.Add(u2::ClockSource(0x10, 3, 7));
    // The broken entity has to stay the last descriptor, because a later entity that links well
    // would turn the result into success.
    b.Add(c.entity);
    EXPECT_EQ(Parse(b.Build()), STATUS_NOT_SUPPORTED) << c.what;
  }
  // A class 1.0 processing unit never links.
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0);
  b.Header(u1::AcHeader({}), u1::kAcHeaderLengthOffset);
  // The status differs from that of a broken link: this unit answers STATUS_NOT_IMPLEMENTED. It is
  // the only entity, so its answer is also the answer of the parse.
  b.Add({13, 0x24, 0x07, 6, 1, 0, 1, 1, 2, 3, 0, 0, 0});
  EXPECT_EQ(Parse(b.Build()), STATUS_NOT_IMPLEMENTED);
}

TEST_F(DescriptorTest, MissingControlInterfaceOrHeader) {
  ConfigBuilder noControl;
  // An interface of another class gives the parser no audio control interface to start from.
  noControl.Interface(0, 0, 0xFE, 0x01, 0);
  EXPECT_EQ(Parse(noControl.Build()), STATUS_NOT_SUPPORTED);

  ConfigBuilder noHeader;
  noHeader.Interface(0, 0, kAudio, kControl, 0);
  // The clock source is well formed, but without a header there is neither a release nor a total
  // length to walk by.
  noHeader.Add(u2::ClockSource(0x10, 3, 7));
  EXPECT_EQ(Parse(noHeader.Build()), STATUS_NOT_SUPPORTED);

  // The control interface may have any number, but only alternate 0 counts.
  ConfigBuilder numbered;
  // If alternate 1 were accepted, the reported number would be 3 and not 5. The header is put
  // behind interface 5 only.
  numbered.Interface(3, 1, kAudio, kControl, 0);
  numbered.Interface(5, 0, kAudio, kControl, 0);
  numbered.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  ASSERT_EQ(Parse(numbered.Build()), STATUS_SUCCESS);
  EXPECT_EQ(model().GetAudioControlInterfaceNumber(), 5);
}

TEST_F(DescriptorTest, AlternatesAreCountedUpToTheFirstMissingOne) {
  ConfigBuilder b;
  AddControl2(b);
  AddStream2(b, 1, 1, 0x01, {Alt2()});
  // Alternate 3 exists, alternate 2 does not.
  b.Interface(1, 3, kAudio, kStreaming, 0x20);
  b.Add(u2::AsGeneral(1, 0, 1, u2::kPcm, 2, 0));
  b.Add(u2::FormatTypeI(2, 16));
  b.Endpoint(0x01, kIsoAsync, 100, 1);
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  // Alternates 0 and 1 are counted and the search stops at the missing 2, so alternate 3 stays out
  // even though it is complete. This keeps the index into AltSettings equal to the alternate
  // number.
  EXPECT_EQ(model().GetRenderStream()->AltSettingCount, 2u);
}

TEST_F(DescriptorTest, StreamingInterfacesFollowTheControlInterfaceWithoutAGap) {
  ConfigBuilder b;
  AddControl2(b);
  AddStream2(b, 1, 1, 0x01, {Alt2()});
  AddStream2(b, 3, 5, 0x82, {Alt2()});  // interface 2 is missing
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  // The control interface is number 0, so streams are looked for at 1, then 2, and the search ends
  // there. Interface 3 would have been the capture stream. Without it there is no pair, which is
  // why the common clock flag is false below.
  EXPECT_EQ(model().GetStreamingInterfaceCount(), 1u);
  EXPECT_EQ(model().GetCaptureStream(), nullptr);
  EXPECT_FALSE(model().IsCommonClock());
}

TEST_F(DescriptorTest, EndpointUsabilityByInterval) {
  struct Case {
    bool highSpeed;
    uint8_t interval;
    uint8_t attributes;
    bool usable;
  };
  // At high speed an isochronous interval n means 2^(n-1) microframes: 4 gives 8 microframes, or 1
  // ms, and is still usable, while 5 gives 16, or 2 ms, and is not. At full speed the limit lies
  // between 15 and 16. The bulk row shows that its interval of 9 does not rule it out, and an
  // interval of 0 is accepted.
  const Case cases[] = {
      {true, 1, kIsoAsync, true},     {true, 4, kIsoAsync, true},    {true, 5, kIsoAsync, false},
      {false, 15, kIsoAsync, true},   {false, 16, kIsoAsync, false}, {true, 9, 0x02 /*bulk*/, true},
      {true, 0, kIsoAsync, true},
  };
  for (const Case &c : cases) {
    ConfigBuilder b;
    AddControl2(b);
    Alt2 alt;
    alt.interval = c.interval;
    alt.attributes = c.attributes;
    alt.feedback = 0x81;
    AddStream2(b, 1, 1, 0x01, {alt});
    FakeUsbBus::Options options;
    options.highSpeed = c.highSpeed;
    // An unusable data endpoint does not fail the parse. It is left out of the alternate, so code
    // that uses an alternate has to expect a null DataEndpoint.
    ASSERT_EQ(Parse(b.Build(), Device(), options), STATUS_SUCCESS);
    const ALT_SETTING_DESCRIPTORS &a = model().GetRenderStream()->AltSettings[1];
    EXPECT_EQ(a.DataEndpoint != nullptr, c.usable)
        << "high speed " << c.highSpeed << " interval " << int(c.interval);
    // The feedback endpoint (interval 4) is usable either way.
    EXPECT_NE(a.FeedbackEndpoint, nullptr);
  }
}

TEST_F(DescriptorTest, ClassTwoEndpointRoles) {
  ConfigBuilder b;
  AddControl2(b);
  b.Interface(1, 0, kAudio, kStreaming, 0x20);
  b.Interface(1, 1, kAudio, kStreaming, 0x20);
  b.Add(u2::AsGeneral(1, 0, 1, u2::kPcm, 2, 0));
  b.Add(u2::FormatTypeI(4, 24));
  b.Endpoint(0x81, kIsoFeedback, 4, 4);   // feedback first
  b.Endpoint(0x02, kIsoAsync, 100, 5);    // unusable data endpoint
  b.Endpoint(0x03, kIsoImplicit, 100, 1);  // implicit-feedback data: a data endpoint
  b.Endpoint(0x84, kIsoFeedback, 4, 4);   // a second feedback endpoint is ignored
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  // The stream is taken from the list and not asked for as the render stream, because its first
  // endpoint, 0x81, makes it count as capture although the chosen data endpoint 0x03 is OUT.
  const ALT_SETTING_DESCRIPTORS &a = model().GetStreamingInterfaces()->AltSettings[1];
  ASSERT_NE(a.DataEndpoint, nullptr);
  EXPECT_EQ(a.DataEndpoint->bEndpointAddress, 0x03);
  ASSERT_NE(a.FeedbackEndpoint, nullptr);
  EXPECT_EQ(a.FeedbackEndpoint->bEndpointAddress, 0x81);
  // The direction comes from the first endpoint of alternate 1.
  EXPECT_EQ(model().GetStreamingInterfaces()->Direction, 1);
}

TEST_F(DescriptorTest, ClassOneSynchEndpoint) {
  struct Case {
    bool audioForm;  // 9-byte data endpoint
    uint8_t synchAddress;
    uint8_t synchAttributes;
    bool synchFirst;  // described before the data endpoint
    bool expected;
  };
  // In the attributes, bits 1:0 hold the transfer type, bits 3:2 the synchronisation type and bits
  // 5:4 the usage. So 0x05 is isochronous with synchronisation bits 01 and is refused, while 0x11
  // is isochronous with usage 01 and is accepted. In every row the address must also equal the
  // synch address of the data endpoint.
  const Case cases[] = {
      {true, 0x81, 0x01, false, true},    // named and plain isochronous
      {true, 0x83, 0x01, false, false},   // another address
      {true, 0x81, 0x05, false, false},   // synchronisation bits set
      {false, 0x81, 0x01, false, false},  // 7-byte data endpoint has no synch address
      {true, 0x81, 0x11, false, true},    // marked as feedback (usage bits 01)
      {true, 0x81, 0x11, true, true},     // described first
      {true, 0x83, 0x11, true, false},    // described first, another address
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "synch " << int(c.synchAddress) << " attributes " << int(c.synchAttributes)
                                    << (c.synchFirst ? " first" : ""));
    ConfigBuilder b = Uac1RenderControl();
    // Only alternate 1 is added here; the control part comes from the helper above.
    b.Interface(1, 1, kAudio, kStreaming, 0);
    b.Add(u1::AsGeneral(1, 1, 1));
    b.Add(u1::FormatTypeI(2, 2, 16, {48000}));
    // Described first, the synch endpoint appears before the data endpoint that names it. The
    // match must therefore not depend on the data endpoint having been seen already.
    if (c.synchFirst) b.AudioEndpoint(0x81, c.synchAttributes, 3, 1, 2, 0);
    if (c.audioForm) {
      // The packet size follows from the format: 48000 Hz is 48 frames per millisecond, two
      // channels of 2 bytes make 4 bytes a frame, so 192 bytes. One spare frame for an
      // asynchronous endpoint gives 196.
      b.AudioEndpoint(0x01, kIsoAsync, 196, 1, 0, c.synchAddress);
    } else {
      b.Endpoint(0x01, kIsoAsync, 196, 1);
    }
    if (!c.synchFirst) b.AudioEndpoint(0x81, c.synchAttributes, 3, 1, 2, 0);
    ASSERT_EQ(Parse(b.Build(), Device(0x1209, 1, 0x0110), FakeUsbBus::Options{false, false}), STATUS_SUCCESS);
    const ALT_SETTING_DESCRIPTORS &a = model().GetStreamingInterfaces()->AltSettings[1];
    ASSERT_NE(a.DataEndpoint, nullptr);
    EXPECT_EQ(a.DataEndpoint->bEndpointAddress, 0x01);
    EXPECT_EQ(a.FeedbackEndpoint != nullptr, c.expected);
    if (a.FeedbackEndpoint) {
      EXPECT_EQ(a.FeedbackEndpoint->bEndpointAddress, 0x81);
    }
  }
}

TEST_F(DescriptorTest, StreamingInterfaceRequirements) {
  struct Case {
    const char *what;
    std::function<void(ConfigBuilder &)> stream;
  };
  // Having no streaming interface at all is accepted by other tests here, but one that is present
  // must be complete: an alternate 1 with endpoints and AS_GENERAL, and a link to a terminal. A
  // link to an entity of another kind fails just like a link to nothing.
  const Case cases[] = {
      {"no alternate 1", [](ConfigBuilder &b) { b.Interface(1, 0, kAudio, kStreaming, 0x20); }},
      {"alternate 1 without endpoints",
       [](ConfigBuilder &b) {
         b.Interface(1, 0, kAudio, kStreaming, 0x20);
         b.Interface(1, 1, kAudio, kStreaming, 0x20);
         b.Add(u2::AsGeneral(1, 0, 1, u2::kPcm, 2, 0));
       }},
      {"no AS_GENERAL",
       [](ConfigBuilder &b) {
         b.Interface(1, 0, kAudio, kStreaming, 0x20);
         b.Interface(1, 1, kAudio, kStreaming, 0x20);
         b.Endpoint(0x01, kIsoAsync, 100, 1);
       }},
      {"terminal link to nothing",
       [](ConfigBuilder &b) { AddStream2(b, 1, 0x44, 0x01, {Alt2()}); }},
      {"terminal link to a feature unit",
       [](ConfigBuilder &b) { AddStream2(b, 1, 2, 0x01, {Alt2()}); }},
  };
  for (const Case &c : cases) {
    ConfigBuilder b;
    AddControl2(b);
    c.stream(b);
    EXPECT_EQ(Parse(b.Build()), STATUS_NOT_SUPPORTED) << c.what;
  }
}

TEST_F(DescriptorTest, VendorSpecificInterfaceClassOnListedDevices) {
  struct Case {
    uint16_t vendor, product;
    uint8_t interfaceClass;
    NTSTATUS expected;
  };
  // The expected interface class depends on vendor and product, and it replaces the audio class
  // instead of being allowed beside it: a device listed for 0xFF is refused with the audio class.
  // The last pair is treated as an ordinary device in this respect.
  const Case cases[] = {
      {0x3E0B, 0x5B3A, 0xFF, STATUS_SUCCESS},        {0x6C21, 0x2F58, 0xFF, STATUS_SUCCESS},
      {0x3E0B, 0x5B3A, kAudio, STATUS_NOT_SUPPORTED}, {0x1209, 0x7A01, 0xFF, STATUS_NOT_SUPPORTED},
      {0x4D96, 0x0007, kAudio, STATUS_SUCCESS},      {0x4D96, 0x0007, 0xFF, STATUS_NOT_SUPPORTED},
  };
  for (const Case &c : cases) {
    ConfigBuilder b;
    AddControl2(b, c.interfaceClass);
    // The control and the streaming interfaces get the same class, so a refused row does not show
    // which of the two was turned down.
    AddStream2(b, 1, 1, 0x01, {Alt2()}, c.interfaceClass);
    NTSTATUS status = Parse(b.Build(), Device(c.vendor, c.product));
    EXPECT_EQ(status, c.expected) << std::hex << c.vendor << "/" << c.product;
    if (NT_SUCCESS(status)) {
      EXPECT_NE(model().GetRenderStream(), nullptr);
    }
  }
}

TEST_F(DescriptorTest, CommonClockFlag) {
  struct Case {
    uint8_t renderClock, captureClock;
    bool expected;
  };
  // The flag compares the clocks of the terminals that the two streams link to, input terminal 1
  // and output terminal 5. Both clock sources are present in both cases, so only the terminals'
  // choice makes the difference.
  for (Case c : {Case{0x10, 0x10, true}, Case{0x10, 0x11, false}}) {
    ConfigBuilder b;
    b.Interface(0, 0, kAudio, kControl, 0x20);
    b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
    b.Add(u2::ClockSource(0x10, 3, 7));
    b.Add(u2::ClockSource(0x11, 3, 7));
    b.Add(u2::InputTerminal(1, kUsbStreaming, 0, c.renderClock, 2, 3));
    b.Add(u2::OutputTerminal(3, kSpeaker, 0, 1, c.renderClock));
    b.Add(u2::InputTerminal(4, kMicrophone, 0, c.captureClock, 2, 3));
    b.Add(u2::OutputTerminal(5, kUsbStreaming, 0, 4, c.captureClock));
    AddStream2(b, 1, 1, 0x01, {Alt2()});
    AddStream2(b, 2, 5, 0x82, {Alt2()});
    ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
    EXPECT_EQ(model().IsCommonClock(), c.expected);
  }
  // Class 1.0: any render and capture pair share the clock.
  ASSERT_EQ(Parse(StandardUac1()), STATUS_SUCCESS);
  EXPECT_TRUE(model().IsCommonClock());
}

TEST_F(DescriptorTest, ConfigureSelectsControlAndStreamingInterfaces) {
  ASSERT_EQ(ParseAndConfigure(StandardUac2()), STATUS_SUCCESS);
  EXPECT_EQ(bus().selectConfigurations, 1);
  EXPECT_EQ(bus().configuredInterfaces, (std::vector<UCHAR>{0, 1, 2}));
  // Alternate 0 is selected explicitly on each streaming interface, in order, but not on the
  // control interface.
  EXPECT_EQ(bus().selectedAlternates, (std::vector<std::pair<UCHAR, UCHAR>>{{1, 0}, {2, 0}}));
  EXPECT_EQ(model().GetRenderStream()->DataPipe, nullptr);  // alternate 0 has no endpoints
  EXPECT_EQ(model().GetCurrentAlternateSetting(USBAUDIO_DIRECTION_RENDER), 0u);
}

TEST_F(DescriptorTest, ConfigureOnListedDevicesUsesTheWholeConfiguration) {
  // Interface 2 is a MIDI interface: only the listed devices select it too.
  struct Case {
    uint16_t vendor, product;
    std::vector<UCHAR> interfaces;
  };
  // The interface lists differ only in number 2. The parse succeeds for both devices, so an
  // interface that is not a streaming one is simply passed over.
  const Case cases[] = {{0x4D96, 0x0007, {0, 1, 2}}, {0x1209, 0x0001, {0, 1}}};
  for (const Case &c : cases) {
    ConfigBuilder b;
    AddControl2(b);
    AddStream2(b, 1, 1, 0x01, {Alt2()});
    b.Interface(2, 0, kAudio, 0x03, 0);
    ASSERT_EQ(ParseAndConfigure(b.Build(), Device(c.vendor, c.product)), STATUS_SUCCESS);
    EXPECT_EQ(bus().configuredInterfaces, c.interfaces) << std::hex << c.vendor;
  }
}

TEST_F(DescriptorTest, BindStreamingPipesNeedsEveryEndpointsPipe) {
  ASSERT_EQ(ParseAndConfigure(StandardUac2()), STATUS_SUCCESS);
  PSTREAMING_INTERFACE render = model().GetRenderStream();
  // Alternate 1 is not selected on the bus: its pipes are unknown.
  render->CurrentAlternate = 1;
  EXPECT_EQ(model().BindStreamingPipes(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(render->DataPipe, nullptr);
  ASSERT_EQ(model().SelectAlternate(1, 1), STATUS_SUCCESS);
  EXPECT_EQ(model().BindStreamingPipes(), STATUS_SUCCESS);
  ASSERT_NE(render->DataPipe, nullptr);
  EXPECT_EQ(render->DataPipe->EndpointAddress, 0x01);
  ASSERT_NE(render->FeedbackPipe, nullptr);
  EXPECT_EQ(render->FeedbackPipe->EndpointAddress, 0x81);
}

// Binding looks up the pipes of the current alternate: each pipe it cannot
// find fails the binding on its own, and one the alternate does not have is
// cleared.
TEST_F(DescriptorTest, BindingFollowsTheCurrentAlternate) {
  // Alternate 1 gets this description with feedback endpoint 0x81, and alternate 2 the default one
  // without feedback. Moving from 1 to 2 thus leaves a feedback pipe that has to be cleared.
  Alt2 withFeedback;
  withFeedback.feedback = 0x81;
  struct Case {
    const char *what;
    UCHAR alternate;
    UCHAR hiddenPipe;  // pipe renamed so it is not found (0 = none)
    NTSTATUS status;
    bool data, feedback;
  };
  const Case cases[] = {
      {"data and feedback", 1, 0, STATUS_SUCCESS, true, true},
      {"data pipe missing", 1, 0x01, STATUS_NOT_SUPPORTED, false, true},
      {"feedback pipe missing", 1, 0x81, STATUS_NOT_SUPPORTED, true, false},
      {"alternate without feedback endpoint", 2, 0, STATUS_SUCCESS, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConfigBuilder b;
    AddControl2(b);
    AddStream2(b, 1, 1, 0x01, {withFeedback, Alt2()});
    ASSERT_EQ(ParseAndConfigure(b.Build()), STATUS_SUCCESS);
    PSTREAMING_INTERFACE render = model().GetRenderStream();
    // Bound to alternate 1 first, so a stale pipe would show.
    ASSERT_EQ(model().SelectAlternate(1, 1), STATUS_SUCCESS);
    render->CurrentAlternate = 1;
    ASSERT_EQ(model().BindStreamingPipes(), STATUS_SUCCESS);
    ASSERT_NE(render->FeedbackPipe, nullptr);
    if (c.alternate != 1) {
      ASSERT_EQ(model().SelectAlternate(1, c.alternate), STATUS_SUCCESS);
    }
    render->CurrentAlternate = c.alternate;
    if (c.hiddenPipe) {
      ASSERT_NE(model().FindPipe(c.hiddenPipe), nullptr);
      // FindPipe matches by address, so changing the address in place hides the pipe; 0x0F belongs
      // to no endpoint of this configuration. This must come after the first binding, which needs
      // both pipes, and after the last selection.
      model().FindPipe(c.hiddenPipe)->EndpointAddress = 0x0F;
    }
    EXPECT_EQ(model().BindStreamingPipes(), c.status);
    EXPECT_EQ(render->DataPipe != nullptr, c.data);
    // Both pipes are checked even when binding fails: the one that was found stays bound, and only
    // the missing one is null.
    EXPECT_EQ(render->FeedbackPipe != nullptr, c.feedback);
  }
}

// Configuring again puts every stream back on alternate 0, without pipes.
TEST_F(DescriptorTest, ConfigureAgainReturnsEveryStreamToAlternateZero) {
  ASSERT_EQ(ParseAndConfigure(StandardUac2()), STATUS_SUCCESS);
  for (PSTREAMING_INTERFACE s = model().GetStreamingInterfaces(); s; s = s->Next) {
    // Every stream is moved off alternate 0 first, on the bus and in its own record. Otherwise the
    // checks after the second Configure would hold without it having done anything.
    ASSERT_EQ(model().SelectAlternate(s->bInterfaceNumber, 1), STATUS_SUCCESS);
    s->CurrentAlternate = 1;
  }
  ASSERT_EQ(model().BindStreamingPipes(), STATUS_SUCCESS);
  ASSERT_NE(model().GetCaptureStream()->DataPipe, nullptr);
  // The model is configured again without a new parse, so the streams are the same ones and their
  // old pipe pointers have to be dropped.
  ASSERT_EQ(model().Configure(), STATUS_SUCCESS);
  for (PSTREAMING_INTERFACE s = model().GetStreamingInterfaces(); s; s = s->Next) {
    SCOPED_TRACE(int(s->bInterfaceNumber));
    EXPECT_EQ(s->CurrentAlternate, 0);
    EXPECT_EQ(s->DataPipe, nullptr);
    EXPECT_EQ(s->FeedbackPipe, nullptr);
  }
}

// With two streaming interfaces of a direction, the first one plays or
// records; with two data endpoints in an alternate, the first one carries it.
TEST_F(DescriptorTest, FirstStreamAndFirstDataEndpointWin) {
  ConfigBuilder b;
  AddControl2(b);
  AddStream2(b, 1, 1, 0x01, {Alt2()});
  AddStream2(b, 2, 5, 0x82, {Alt2()});
  // Interfaces 3 and 4 repeat the directions of 1 and 2 with other endpoint addresses, so the
  // interface number alone tells which stream was picked.
  AddStream2(b, 3, 1, 0x03, {Alt2()});
  AddStream2(b, 4, 5, 0x84, {Alt2()});
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  EXPECT_EQ(model().GetRenderStream()->bInterfaceNumber, 1);
  EXPECT_EQ(model().GetCaptureStream()->bInterfaceNumber, 2);

  struct Case {
    const char *what;
    bool uac2;
  };
  for (const Case &c : {Case{"class 2.0", true}, Case{"class 1.0", false}}) {
    SCOPED_TRACE(c.what);
    ConfigBuilder d;
    if (c.uac2) {
      AddControl2(d);
      d.Interface(1, 0, kAudio, kStreaming, 0x20);
      d.Interface(1, 1, kAudio, kStreaming, 0x20);
      d.Add(u2::AsGeneral(1, 0, 1, u2::kPcm, 2, 0));
      d.Add(u2::FormatTypeI(4, 24));
      d.Endpoint(0x01, kIsoAsync, 100, 1);
      // Both endpoints are usable and alike except for their address, so only their order can
      // decide between them.
      d.Endpoint(0x03, kIsoAsync, 100, 1);
      ASSERT_EQ(Parse(d.Build()), STATUS_SUCCESS);
    } else {
      d = Uac1RenderControl();
      d.Interface(1, 1, kAudio, kStreaming, 0);
      d.Add(u1::AsGeneral(1, 1, 1));
      d.Add(u1::FormatTypeI(2, 2, 16, {48000}));
      // A synch address of 0 names no feedback endpoint, which leaves both endpoints as plain
      // candidates for the data.
      d.AudioEndpoint(0x01, kIsoAsync, 196, 1, 0, 0);
      d.AudioEndpoint(0x03, kIsoAsync, 196, 1, 0, 0);
      ASSERT_EQ(Parse(d.Build(), Device(0x1209, 1, 0x0110), FakeUsbBus::Options{false, false}), STATUS_SUCCESS);
    }
    const ALT_SETTING_DESCRIPTORS &a = model().GetStreamingInterfaces()->AltSettings[1];
    ASSERT_NE(a.DataEndpoint, nullptr);
    EXPECT_EQ(a.DataEndpoint->bEndpointAddress, 0x01);
  }
}

TEST_F(DescriptorTest, ClassRequestAddressesEntityAndControlInterface) {
  ConfigBuilder b;
  // A control interface number other than 0 is needed here, since 0 would not show whether the
  // number reaches the request.
  b.Interface(4, 0, kAudio, kControl, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 3, 7));
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  UCHAR value[4] = {};
  // The handler only reports four bytes as transferred and leaves the buffer alone, because the
  // test looks at the setup packet and not at the data.
  bus().onControl = [](const tvq7sim::UsbSetup &, uint8_t *, ULONG *actual) {
    *actual = 4;
    return USBD_STATUS_SUCCESS;
  };
  EXPECT_EQ(model().ClassRequest(0xA1, 0x01, 0x02, 0x03, 0x10, 4, value), STATUS_SUCCESS);
  ASSERT_EQ(bus().controlCalls.size(), 1u);
  EXPECT_EQ(bus().controlCalls[0].setup.bmRequestType, 0xA1);
  // The control selector goes into the high byte and the channel into the low byte: selector 0x02
  // and channel 0x03 give 0x0203. The index is packed the same way, entity 0x10 above interface 4,
  // giving 0x1004.
  EXPECT_EQ(bus().controlCalls[0].setup.wValue, 0x0203);
  EXPECT_EQ(bus().controlCalls[0].setup.wIndex, 0x1004);
  EXPECT_EQ(bus().controlCalls[0].setup.wLength, 4);
}

TEST_F(DescriptorTest, ConnectorControlOfTerminals) {
  struct Case {
    uint16_t controls;  // bmControls; bits 3:2 are the connector control
    uint8_t answer;     // bNrChannels the device reports (0xFF: request fails)
    LONG expected;
    size_t requests;
  };
  // The two connector bits decide whether the device is asked at all. 00 and 10 (0x0008) give -1
  // with no request, while 01 (0x0004) and 11 (0x000C) send one. An answer of 2 channels then
  // means connected (1), 0 channels means not connected (0), and a failed request gives -1, the
  // same as unknown.
  const Case cases[] = {
      {0x0000, 2, -1, 0}, {0x0008, 2, -1, 0}, {0x0004, 2, 1, 1},
      {0x000C, 0, 0, 1},  {0x000C, 0xFF, -1, 1},
  };
  for (const Case &c : cases) {
    ConfigBuilder b;
    b.Interface(0, 0, kAudio, kControl, 0x20);
    b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
    b.Add(u2::ClockSource(0x10, 3, 7));
    b.Add(u2::InputTerminal(7, 0x0603, 0, 0x10, 2, 3, c.controls));
    ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
    if (c.answer != 0xFF) bus().Audio().connectors[7] = c.answer;
    auto *terminal = static_cast<CUSBAudioTerminal *>(model().FindEntity(7));
    EXPECT_EQ(terminal->IsConnected(), c.expected) << std::hex << c.controls;
    // The value 0x0200 is control selector 2 on channel 0, and the index 0x0700 is terminal 7 on
    // interface 0. The expected counts are for one pass, so they rely on each parse starting with
    // an empty record of calls.
    EXPECT_EQ(bus().CountCalls(0xA1, 0x01, 0x0200, 0x0700), c.requests);
  }
  // Class 1.0 terminals have no controls.
  ASSERT_EQ(Parse(StandardUac1()), STATUS_SUCCESS);
  auto *terminal = static_cast<CUSBAudioTerminal *>(model().FindEntity(1));
  EXPECT_EQ(terminal->GetClockSourceID(), -1);
  EXPECT_EQ(terminal->GetControls(), 0u);
  EXPECT_EQ(terminal->IsConnected(), -1);
}

TEST_F(DescriptorTest, SelectorReportsItsInputsAsSources) {
  ConfigBuilder b;
  b.Interface(0, 0, kAudio, kControl, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 3, 7));
  b.Add(u2::ClockSource(0x11, 3, 7));
  b.Add(u2::ClockSelector(0x20, {0x10, 0x11}, 3));
  ASSERT_EQ(Parse(b.Build()), STATUS_SUCCESS);
  CUSBAudioEntity *selector = model().FindEntity(0x20);
  EXPECT_EQ(selector->GetSourceID(0), 0x10);
  EXPECT_EQ(selector->GetSourceID(1), 0x11);
  // The selector has two inputs, so index 2 is past the end and must give -1 instead of the byte
  // that follows the list. A clock source has no input and gives -1 at the default index.
  EXPECT_EQ(selector->GetSourceID(2), -1);
  EXPECT_EQ(model().FindEntity(0x10)->GetSourceID(), -1);
  EXPECT_TRUE(selector->IsClockEntity());
}

}  // namespace
}  // namespace tvq7test
