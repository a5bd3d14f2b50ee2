// The wave miniport and its streams driven through their interfaces as the
// WaveCyclic port would, on the PnP stand-in with a started adapter: data
// range intersection, stream creation and formats, states, the cyclic
// buffer, positions against what the device really played, capture through
// the buffer, property requests reaching the feature unit, signal-processing
// modes and power notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "position_tracker.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/registry.h"
#include "wave_miniport.h"
#include "wave_stream.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

using tvq7sim::kMillisecond;
using tvq7sim::kSecond;
using tvq7sim::Pnp;

// USB endpoint addresses carry the direction in bit 7: 0x01 is OUT endpoint 1, and 0x82 below is
// IN endpoint 2.
const UCHAR kRenderEndpoint = 0x01;
const UCHAR kCaptureEndpoint = 0x82;
// Pins 0 and 3 are the ones that accept streams. Pin 1 exists on the filter but is used here to
// show that intersection, NewStream and GetModes turn a bridge pin down.
const ULONG kRenderPin = 0, kCapturePin = 3, kBridgeOutPin = 1;

const GUID &kPcm = KSDATAFORMAT_SUBTYPE_PCM;
const GUID &kFloat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
const GUID &kAudio = KSDATAFORMAT_TYPE_AUDIO;
const GUID &kWaveSpecifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
const GUID &kDsoundSpecifier = KSDATAFORMAT_SPECIFIER_DSOUND;
const GUID &kDefaultMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;

// A client's wave format, plain or extensible.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT channels, USHORT bits, ULONG rate,
                                         const GUID &sub = kPcm) {
  // The larger extensible layout is used for both kinds; FormatSize then says how much of it
  // belongs to the format.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
  // Members not assigned below, among them the extensible tail of a plain format, must read as
  // zero and not as stack contents.
  std::memset(&f, 0, sizeof(f));
  f.DataFormat.FormatSize = tag == WAVE_FORMAT_EXTENSIBLE ? sizeof(f) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
  f.DataFormat.MajorFormat = kAudio;
  // With the default argument a plain float format, tag 3, still carries the PCM subformat here.
  // The SetFormat test expects such a format to be read as float, so for plain formats the tag
  // decides.
  f.DataFormat.SubFormat = sub;
  f.DataFormat.Specifier = kWaveSpecifier;
  WAVEFORMATEX &w = f.WaveFormatExt.Format;
  w.wFormatTag = tag;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  // Samples are packed without padding: 2 channels of 24 bits give 2 * 24 / 8 = 6 bytes a frame,
  // and 2 channels of 16 bits give 4.
  w.nBlockAlign = USHORT(channels * bits / 8);
  // The product is unsigned, so the absurd-rate case wraps without undefined behaviour: 0xFFFFFFFF
  // * 4 becomes 0xFFFFFFFC.
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // The extension behind WAVEFORMATEX is 2 bytes of valid bits, 4 of channel mask and 16 of
    // subformat GUID, 22 in all.
    w.cbSize = 22;
    f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
    // Mask 3 is front left plus front right. Other channel counts get 0, which assigns no
    // speakers.
    f.WaveFormatExt.dwChannelMask = channels == 2 ? 3 : 0;
    f.WaveFormatExt.SubFormat = sub;
  }
  return f;
}

// The bounds go in exactly as given, with no ordering check, so that a case can build an empty
// span such as 48001 up to 47999.
KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                              const GUID &specifier = kWaveSpecifier) {
  KSDATARANGE_AUDIO r;
  std::memset(&r, 0, sizeof(r));
  // The size announces a full audio range. Shortened to a bare KSDATARANGE, the same range must be
  // refused, as the test on missing pins shows.
  r.DataRange.FormatSize = sizeof(r);
  r.DataRange.MajorFormat = kAudio;
  r.DataRange.SubFormat = kPcm;
  r.DataRange.Specifier = specifier;
  r.MaximumChannels = channels;
  r.MinimumBitsPerSample = minBits;
  r.MaximumBitsPerSample = maxBits;
  r.MinimumSampleFrequency = minRate;
  r.MaximumSampleFrequency = maxRate;
  return r;
}

// A stream as the port holds it.
struct Stream {
  // A successful NewStream fills all three pointers, and each is a reference that the holder has
  // to give back.
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  // The null checks and the clearing afterwards make this repeatable: it does nothing for a
  // refused stream, and TearDown can call it again on an entry that a test has already released.
  void Release() {
    if (group) group->Release();
    if (dma) dma->Release();
    if (stream) stream->Release();
    group = nullptr;
    dma = nullptr;
    stream = nullptr;
  }
  // Gives the tests the concrete class behind the port's interface, for state, format and latency
  // that they can't ask through it. The cast is unchecked, so it holds only for streams this
  // miniport made; a null stream gives null.
  CUSBAudioWaveStream *Object() const { return static_cast<CUSBAudioWaveStream *>(stream); }
};

// Plug and Start build the chain from device to miniport. The way down is split: TearDown, which
// gtest runs before the destructor, drops the references, and the destructor then removes the
// device and checks for leftovers. A reference taken in a test and not returned shows up there as
// a live object.
class WaveMiniportTest : public tvq7sim::MachineTest {
 protected:
  // Stops short of installing the driver, so that a test can still change the device before the
  // driver starts on it; the volume test sets its range at that point.
  void Plug(const char *modelName) {
    model_ = tvq7hw::FindModel(modelName);
    ASSERT_NE(model_, nullptr);
    controller_ = std::make_unique<tvq7sim::HostController>();
    device_ = std::make_unique<tvq7hw::AudioDevice>(*model_);
    ASSERT_EQ(controller_->Plug(*device_), STATUS_SUCCESS);
    pdo_ = controller_->FunctionPdo(*device_, tvq7sim::ToU16(model_->hardwareId.c_str()));
    ASSERT_NE(pdo_, nullptr);
  }
  void Start(const char *modelName) {
    Plug(modelName);
    // This setting is global to the process, so it is put back before each install and nothing
    // carries over from an earlier test. With these values render runs 8 transfers of 8 ms, the
    // figures that the latency and position checks count on.
    g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
    std::string error;
    ASSERT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
    ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pnp().TopOf(pdo_);
    // The adapter is found through the extension of the device object on top of the stack. The
    // pointer is borrowed: the fixture doesn't release it.
    adapter_ = static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter);
    ASSERT_NE(adapter_, nullptr);
    // Also borrowed. The reference the fixture does own comes from the QueryInterface call below.
    engine_ = adapter_->RegisteredMiniport();
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(engine_->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&miniport_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Streams go before the miniport that made them. Entries which a test released itself hold
    // nulls and are skipped.
    for (Stream &s : streams_) s.Release();
    if (miniport_) miniport_->Release();
    miniport_ = nullptr;
  }
  // The body runs while the members still exist, so the device leaves the controller before either
  // is destroyed. The object count comes last because it must see what outlives the whole
  // shutdown.
  ~WaveMiniportTest() override {
    // A test can end before Plug has created both objects, or with the device already off the
    // controller; in either case there is nothing to unplug.
    if (controller_ && device_ && controller_->IsPlugged(*device_)) controller_->Unplug(*device_);
    pnp().Shutdown();
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  }
  Pnp &pnp() { return Pnp::Current(); }
  CUSBAudioWaveMiniport *Object() { return static_cast<CUSBAudioWaveMiniport *>(engine_); }
  PPCFILTER_DESCRIPTOR Filter() { return Object()->Filter(); }
  // Gives null for a pin the filter doesn't have and for an index past the pin's ranges. The cast
  // takes the entry for an audio range, so the audio fields may be read only on pins whose ranges
  // are of that kind.
  const KSDATARANGE_AUDIO *OwnRange(ULONG pin, ULONG index) {
    PUSBAUDIO_FILTER_ELEMENT p = UsbAudioFilterPin(Filter(), pin);
    if (!p || index >= p->Pin.KsPinDescriptor.DataRangesCount) return nullptr;
    return reinterpret_cast<const KSDATARANGE_AUDIO *>(p->Pin.KsPinDescriptor.DataRanges[index]);
  }
  NTSTATUS NewStream(ULONG pin, BOOLEAN capture, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE &format, Stream *out) {
    // The interface takes a non-const pointer, while callers mostly pass temporaries, so it gets a
    // local copy.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE copy = format;
    return miniport_->NewStream(&out->stream, nullptr, NonPagedPoolNx, pin, capture, &copy.DataFormat, &out->dma,
                                &out->group);
  }
  // A stream the fixture releases at the end.
  Stream &Open(ULONG pin, BOOLEAN capture, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE &format) {
    // The entry is in the list before NewStream runs, so whatever is returned gets released in
    // TearDown even when the expectation fails. A refused stream leaves an entry of nulls.
    streams_.emplace_back();
    EXPECT_EQ(NewStream(pin, capture, format, &streams_.back()), STATUS_SUCCESS);
    return streams_.back();
  }
  // The list has to name every state in between, because SetState refuses to skip one: from stop
  // to run it is acquire, pause, run. The walk ends at the first refusal.
  void Walk(Stream &s, std::initializer_list<KSSTATE> states) {
    for (KSSTATE k : states) ASSERT_EQ(s.stream->SetState(k), STATUS_SUCCESS) << "to state " << k;
  }
  // The streaming counts are back to none: DSD may take the device alone.
  void ExpectNoClients() {
    // The third flag asks for DSD, which is refused with STATUS_DEVICE_BUSY while a stream is
    // counted. The claim is handed back at once, so the probe leaves the counts as it found them.
    EXPECT_EQ(adapter_->AcquireStreaming(FALSE, FALSE, TRUE), STATUS_SUCCESS);
    adapter_->ReleaseStreaming(FALSE, FALSE);
  }

  const tvq7hw::DeviceModel *model_ = nullptr;
  // Members are destroyed in reverse order of declaration, so the device goes before the
  // controller it was plugged into.
  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  CUSBAudioAdapter *adapter_ = nullptr;
  IUSBAudioMiniport *engine_ = nullptr;
  // The fixture's one reference on the miniport. A test that makes the adapter register a new
  // miniport has to release this and fetch both this and engine_ again, as the rate change test
  // does.
  PMINIPORTWAVECYCLIC miniport_ = nullptr;
  std::deque<Stream> streams_;  // references stay valid
};

// ---------------------------------------------------------------------------
// Data-range intersection
// ---------------------------------------------------------------------------
struct IntersectCase {
  const char *name;
  const char *model;
  ULONG pin, range;  // own range of the pin
  KSDATARANGE_AUDIO client;
  // Zero makes the call a size query with a null buffer; any other value is passed on with a
  // buffer behind it.
  ULONG outputSize;
  NTSTATUS status;
  // Read only for cases that succeed; the refused ones fill in zeros. A client that allows as many
  // channels as the pin has gets the pin's count, so 8 against a 2-channel pin gives 2. A stereo
  // client gets 2 on the 8-channel pin as well, while 1 or 6 channels match nothing.
  ULONG channels, bits, rate, blockAlign, mask;
};
// With this gtest prints a failing case by its name and not as a dump of the struct's bytes. The
// other case types have the same operator for the same reason.
std::ostream &operator<<(std::ostream &os, const IntersectCase &c) { return os << c.name; }

class IntersectionTest : public WaveMiniportTest, public ::testing::WithParamInterface<IntersectCase> {};

// Asks for the common format of a client range and one of the pin's own ranges, checks it field by
// field and then opens a stream with it. Intersection and NewStream are thus held to the same idea
// of a valid format.
TEST_P(IntersectionTest, ClientRangeAgainstThePinsRange) {
  const IntersectCase &c = GetParam();
  Start(c.model);
  const KSDATARANGE_AUDIO *own = OwnRange(c.pin, c.range);
  ASSERT_NE(own, nullptr);
  KSDATARANGE_AUDIO client = c.client;
  // The filler makes stray writes visible. One case passes a size of 200 and still expects just
  // 104 bytes to change, with the byte after them left at 0xCD.
  std::vector<UCHAR> out(200, 0xCD);
  ULONG actual = 0;
  NTSTATUS status = miniport_->DataRangeIntersection(c.pin, &client.DataRange, (PKSDATARANGE)&own->DataRange,
                                                     c.outputSize, c.outputSize ? out.data() : nullptr, &actual);
  EXPECT_EQ(status, c.status);
  // A size query is answered with the size needed: 64 bytes of KSDATAFORMAT plus 40 of
  // WAVEFORMATEXTENSIBLE, 104.
  if (status == STATUS_BUFFER_OVERFLOW) {
    EXPECT_EQ(actual, 104u);
  }
  // A refusal leaves no format in the buffer to look at.
  if (status != STATUS_SUCCESS) return;
  EXPECT_EQ(actual, 104u);
  EXPECT_EQ(out[104], 0xCD) << "nothing beyond the format";
  const auto *f = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(out.data());
  EXPECT_EQ(f->DataFormat.FormatSize, 104u);
  // The sample size is that of a whole frame over all channels: 24-bit stereo gives 6.
  EXPECT_EQ(f->DataFormat.SampleSize, c.blockAlign);
  EXPECT_TRUE(IsEqualGUID(f->DataFormat.MajorFormat, kAudio));
  EXPECT_TRUE(IsEqualGUID(f->DataFormat.Specifier, kWaveSpecifier));
  const WAVEFORMATEXTENSIBLE &w = f->WaveFormatExt;
  EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(w.Format.nChannels, c.channels);
  // Container and valid bits must agree, so 24-bit audio is offered packed in 3 bytes and not as
  // 24 valid bits in a 32-bit container.
  EXPECT_EQ(w.Format.wBitsPerSample, c.bits);
  EXPECT_EQ(w.Samples.wValidBitsPerSample, c.bits);
  EXPECT_EQ(w.Format.nSamplesPerSec, c.rate);
  EXPECT_EQ(w.Format.nBlockAlign, c.blockAlign);
  EXPECT_EQ(w.Format.nAvgBytesPerSec, c.rate * c.blockAlign);
  EXPECT_EQ(w.Format.cbSize, 22);
  EXPECT_EQ(w.dwChannelMask, c.mask);
  // The subformat must be the one of the pin's own range.
  EXPECT_TRUE(IsEqualGUID(w.SubFormat, own->DataRange.SubFormat));
  // The result opens a stream on the pin.
  Stream s;
  // A typed copy is handed on, since NewStream takes a non-const format and the buffer is to stay
  // as it was checked.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = *f;
  EXPECT_EQ(miniport_->NewStream(&s.stream, nullptr, NonPagedPoolNx, c.pin, c.pin == kCapturePin, &format.DataFormat,
                                 &s.dma, &s.group),
            STATUS_SUCCESS);
  s.Release();
}

// Both models' streaming pins offer 16, 24 and 32 bits at the current 48 kHz
// (ranges 0, 1, 2); the 0A12 has 2 channels, the 0A14 8.
INSTANTIATE_TEST_SUITE_P(
    Table, IntersectionTest,
    ::testing::Values(
        IntersectCase{"stereo_44k1_48k_16_24_against_24bit_48k", "0A12", kRenderPin, 1,
                      ClientRange(2, 16, 24, 44100, 48000), 104, STATUS_SUCCESS, 2, 24, 48000, 6, 3},
        IntersectCase{"stereo_16bit_0A12_capture", "0A12", kCapturePin, 0, ClientRange(2, 16, 16, 48000, 48000), 104,
                      STATUS_SUCCESS, 2, 16, 48000, 4, 3},
        IntersectCase{"eight_channels_client_on_two_channel_pin", "0A12", kRenderPin, 2,
                      ClientRange(8, 8, 32, 1, 192000), 104, STATUS_SUCCESS, 2, 32, 48000, 8, 3},
        IntersectCase{"eight_channels_0A14_render", "0A14", kRenderPin, 1, ClientRange(8, 16, 32, 8000, 192000), 200,
                      STATUS_SUCCESS, 8, 24, 48000, 24, 0},
        IntersectCase{"eight_channels_0A14_capture_no_mask", "0A14", kCapturePin, 0,
                      ClientRange(8, 16, 16, 48000, 48000), 104, STATUS_SUCCESS, 8, 16, 48000, 16, 0},
        IntersectCase{"stereo_client_on_eight_channel_pin", "0A14", kRenderPin, 2, ClientRange(2, 32, 32, 48000, 48000),
                      104, STATUS_SUCCESS, 2, 32, 48000, 8, 3},
        IntersectCase{"six_channels_on_eight_channel_pin", "0A14", kRenderPin, 1, ClientRange(6, 24, 24, 48000, 48000),
                      104, STATUS_NO_MATCH, 0, 0, 0, 0, 0},
        IntersectCase{"mono_client", "0A12", kCapturePin, 0, ClientRange(1, 16, 16, 48000, 48000), 104,
                      STATUS_NO_MATCH, 0, 0, 0, 0, 0},
        IntersectCase{"mono_client_0A14", "0A14", kRenderPin, 0, ClientRange(1, 16, 32, 44100, 48000), 104,
                      STATUS_NO_MATCH, 0, 0, 0, 0, 0},
        IntersectCase{"dsound_specifier", "0A12", kRenderPin, 0, ClientRange(2, 16, 16, 48000, 48000, kDsoundSpecifier),
                      104, STATUS_NOT_SUPPORTED, 0, 0, 0, 0, 0},
        IntersectCase{"dsound_before_size", "0A14", kRenderPin, 0,
                      ClientRange(2, 16, 16, 48000, 48000, kDsoundSpecifier), 0, STATUS_NOT_SUPPORTED, 0, 0, 0, 0, 0},
        IntersectCase{"size_query", "0A12", kRenderPin, 0, ClientRange(2, 16, 16, 48000, 48000), 0,
                      STATUS_BUFFER_OVERFLOW, 0, 0, 0, 0, 0},
        IntersectCase{"buffer_too_small", "0A12", kRenderPin, 0, ClientRange(2, 16, 16, 48000, 48000), 103,
                      STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0, 0},
        IntersectCase{"rate_other_than_current", "0A12", kRenderPin, 0, ClientRange(2, 16, 16, 44100, 44100), 104,
                      STATUS_NO_MATCH, 0, 0, 0, 0, 0},
        IntersectCase{"rate_96k", "0A14", kCapturePin, 1, ClientRange(8, 24, 24, 96000, 96000), 104, STATUS_NO_MATCH,
                      0, 0, 0, 0, 0},
        IntersectCase{"bits_do_not_overlap", "0A12", kRenderPin, 1, ClientRange(2, 8, 16, 48000, 48000), 104,
                      STATUS_NO_MATCH, 0, 0, 0, 0, 0},
        IntersectCase{"empty_client_rate_span", "0A14", kRenderPin, 0, ClientRange(8, 16, 16, 48001, 47999), 104,
                      STATUS_NO_MATCH, 0, 0, 0, 0, 0},
        IntersectCase{"bridge_pin_range", "0A12", kBridgeOutPin, 0, ClientRange(2, 16, 16, 48000, 48000), 104,
                      STATUS_NO_MATCH, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<IntersectCase> &i) { return std::string(i.param.name); });

// The own range passed along is a valid one from the render pin, so in the first call the pin
// number 99 is the only reason for the refusal.
TEST_F(WaveMiniportTest, IntersectionForAPinTheFilterDoesNotHave) {
  Start("0A12");
  KSDATARANGE_AUDIO client = ClientRange(2, 16, 16, 48000, 48000);
  UCHAR out[104];
  ULONG actual = 0;
  EXPECT_EQ(miniport_->DataRangeIntersection(99, &client.DataRange, (PKSDATARANGE)&OwnRange(kRenderPin, 0)->DataRange,
                                             sizeof(out), out, &actual),
            STATUS_NO_MATCH);
  // A client range shorter than an audio range is not read as one.
  client.DataRange.FormatSize = sizeof(KSDATARANGE);
  // Pin, ranges and buffer would match here: the table gets a size answer for the same pair. The
  // shortened FormatSize alone turns it into no match.
  EXPECT_EQ(miniport_->DataRangeIntersection(kRenderPin, &client.DataRange,
                                             (PKSDATARANGE)&OwnRange(kRenderPin, 0)->DataRange, sizeof(out), out,
                                             &actual),
            STATUS_NO_MATCH);
}

// ---------------------------------------------------------------------------
// Stream creation
// ---------------------------------------------------------------------------
struct NewStreamCase {
  const char *name;
  // The pin and the direction flag are separate so that a case can make them disagree, such as the
  // capture flag on the render pin.
  ULONG pin;
  BOOLEAN capture;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
  ULONG formatSize;  // 0: as built
  NTSTATUS status;
};
std::ostream &operator<<(std::ostream &os, const NewStreamCase &c) { return os << c.name; }

// Works on its own copy and changes this one field, so the average byte rate still fits the
// original frame size. The header no longer agrees with itself, which is what the case needs.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE WithBlockAlign(KSDATAFORMAT_WAVEFORMATEXTENSIBLE f, USHORT blockAlign) {
  f.WaveFormatExt.Format.nBlockAlign = blockAlign;
  return f;
}
KSDATAFORMAT_WAVEFORMATEXTENSIBLE WithSpecifier(KSDATAFORMAT_WAVEFORMATEXTENSIBLE f, const GUID &specifier) {
  f.DataFormat.Specifier = specifier;
  return f;
}

class NewStreamTest : public WaveMiniportTest, public ::testing::WithParamInterface<NewStreamCase> {};

// Opens one stream per case, on a fresh device each time. After a success and after a refusal
// alike, the streaming counts must be back to none at the end.
TEST_P(NewStreamTest, FormatChecks) {
  const NewStreamCase &c = GetParam();
  Start("0A12");
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = c.format;
  // Only the declared size shrinks; the bytes behind it stay in place. The refusal must therefore
  // come from the size and not from what a read beyond it would find.
  if (c.formatSize) format.DataFormat.FormatSize = c.formatSize;
  Stream s;
  NTSTATUS status = miniport_->NewStream(&s.stream, nullptr, NonPagedPoolNx, c.pin, c.capture, &format.DataFormat,
                                         &s.dma, &s.group);
  EXPECT_EQ(status, c.status);
  if (NT_SUCCESS(status)) {
    ASSERT_NE(s.stream, nullptr);
    ASSERT_NE(s.dma, nullptr);
    ASSERT_NE(s.group, nullptr);
    const WAVEFORMATEX &w = c.format.WaveFormatExt.Format;
    // 16-bit stereo at 48 kHz gives 4 * 48000 / 10 = 19200 bytes, 24-bit stereo 28800.
    EXPECT_EQ(s.dma->BufferSize(), w.nBlockAlign * w.nSamplesPerSec / 10) << "100 ms";
    EXPECT_EQ(s.dma->AllocatedBufferSize(), s.dma->BufferSize());
    EXPECT_EQ(s.dma->MaximumBufferSize(), s.dma->BufferSize());
    EXPECT_NE(s.dma->SystemAddress(), nullptr);
  } else {
    // A refused call must leave all three pointers null, so the caller has nothing to release.
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.dma, nullptr);
    EXPECT_EQ(s.group, nullptr);
  }
  s.Release();
  // Catches a failure path that takes a streaming count and doesn't return it.
  ExpectNoClients();
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewStreamTest,
    ::testing::Values(
        NewStreamCase{"pcm16_render", kRenderPin, FALSE, Format(1, 2, 16, 48000), 0, STATUS_SUCCESS},
        NewStreamCase{"pcm24_capture", kCapturePin, TRUE, Format(1, 2, 24, 48000), 0, STATUS_SUCCESS},
        NewStreamCase{"float_render", kRenderPin, FALSE, Format(3, 2, 32, 48000), 0, STATUS_SUCCESS},
        NewStreamCase{"extensible_pcm24", kRenderPin, FALSE, Format(WAVE_FORMAT_EXTENSIBLE, 2, 24, 48000), 0,
                      STATUS_SUCCESS},
        NewStreamCase{"extensible_float", kCapturePin, TRUE, Format(WAVE_FORMAT_EXTENSIBLE, 2, 32, 48000, kFloat), 0,
                      STATUS_SUCCESS},
        NewStreamCase{"rate_not_current", kRenderPin, FALSE, Format(1, 2, 16, 44100), 0, STATUS_NO_MATCH},
        NewStreamCase{"rate_176000_not_mapped", kRenderPin, FALSE, Format(1, 2, 16, 176000), 0, STATUS_NO_MATCH},
        NewStreamCase{"rate_absurd", kRenderPin, FALSE, Format(1, 2, 16, 0xFFFFFFFF), 0, STATUS_NO_MATCH},
        NewStreamCase{"mp3_tag", kRenderPin, FALSE, Format(0x55, 2, 16, 48000), 0, STATUS_NOT_SUPPORTED},
        NewStreamCase{"extensible_unknown_subformat", kRenderPin, FALSE,
                      Format(WAVE_FORMAT_EXTENSIBLE, 2, 16, 48000, kAudio), 0, STATUS_NOT_SUPPORTED},
        NewStreamCase{"extensible_cut_short", kRenderPin, FALSE, Format(WAVE_FORMAT_EXTENSIBLE, 2, 16, 48000),
                      sizeof(KSDATAFORMAT_WAVEFORMATEX), STATUS_INVALID_PARAMETER},
        NewStreamCase{"format_header_only", kRenderPin, FALSE, Format(1, 2, 16, 48000), sizeof(KSDATAFORMAT),
                      STATUS_INVALID_PARAMETER},
        NewStreamCase{"block_align_lies", kRenderPin, FALSE, WithBlockAlign(Format(1, 2, 16, 48000), 60000), 0,
                      STATUS_INVALID_PARAMETER},
        NewStreamCase{"block_align_zero", kCapturePin, TRUE, WithBlockAlign(Format(1, 2, 16, 48000), 0), 0,
                      STATUS_INVALID_PARAMETER},
        NewStreamCase{"no_channels", kRenderPin, FALSE, Format(1, 0, 16, 48000), 0, STATUS_INVALID_PARAMETER},
        NewStreamCase{"dsound_specifier", kRenderPin, FALSE, WithSpecifier(Format(1, 2, 16, 48000), kDsoundSpecifier),
                      0, STATUS_INVALID_PARAMETER},
        NewStreamCase{"bits_8_unsupported", kRenderPin, FALSE, Format(1, 2, 8, 48000), 0, STATUS_NO_MATCH},
        NewStreamCase{"bridge_pin", kBridgeOutPin, TRUE, Format(1, 2, 16, 48000), 0, STATUS_INVALID_PARAMETER},
        NewStreamCase{"capture_flag_on_render_pin", kRenderPin, TRUE, Format(1, 2, 16, 48000), 0,
                      STATUS_INVALID_PARAMETER},
        NewStreamCase{"render_flag_on_capture_pin", kCapturePin, FALSE, Format(1, 2, 16, 48000), 0,
                      STATUS_INVALID_PARAMETER},
        NewStreamCase{"pin_out_of_range", 77, FALSE, Format(1, 2, 16, 48000), 0, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<NewStreamCase> &i) { return std::string(i.param.name); });

// One render and one capture stream live side by side, but a second render stream is refused until
// the first is released. After that the place is free again, for a different format too.
TEST_F(WaveMiniportTest, OneStreamPerDirection) {
  Start("0A12");
  Stream &render = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  Stream &capture = Open(kCapturePin, TRUE, Format(1, 2, 16, 48000));
  ASSERT_NE(render.stream, nullptr);
  ASSERT_NE(capture.stream, nullptr);
  Stream second;
  // The status differs from the STATUS_DEVICE_BUSY that a DSD claim elsewhere causes: here it is
  // the miniport's own place for this direction that is taken.
  EXPECT_EQ(NewStream(kRenderPin, FALSE, Format(1, 2, 16, 48000), &second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(second.stream, nullptr);
  // A DSD client finds the device in use.
  EXPECT_EQ(adapter_->AcquireStreaming(FALSE, FALSE, TRUE), STATUS_DEVICE_BUSY);
  render.Release();
  EXPECT_EQ(NewStream(kRenderPin, FALSE, Format(1, 2, 24, 48000), &second), STATUS_SUCCESS);
  // This stream isn't in the fixture's list, so it has to be released here, before the counts are
  // checked.
  second.Release();
  capture.Release();
  ExpectNoClients();
}

TEST_F(WaveMiniportTest, ABusyDeviceRefusesTheStream) {
  Start("0A12");
  ASSERT_EQ(adapter_->AcquireStreaming(TRUE, TRUE, TRUE), STATUS_SUCCESS);  // an ASIO client with DSD
  Stream s;
  EXPECT_EQ(NewStream(kRenderPin, FALSE, Format(1, 2, 16, 48000), &s), STATUS_DEVICE_BUSY);
  // Given back with the same first two flags it was taken with, so that the check below finds no
  // claim left.
  adapter_->ReleaseStreaming(TRUE, TRUE);
  ExpectNoClients();
}

TEST_F(WaveMiniportTest, StreamInterfaces) {
  Start("0A12");
  Stream &s = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  PVOID p = nullptr;
  // Stream and DMA channel can each be queried for the other, and the answer is the very pointer
  // NewStream returned. Every successful query adds a reference, which the Release after it
  // returns.
  EXPECT_EQ(s.stream->QueryInterface(IID_IDmaChannel, &p), STATUS_SUCCESS);
  EXPECT_EQ(p, static_cast<PVOID>(s.dma));
  s.dma->Release();
  EXPECT_EQ(s.dma->QueryInterface(IID_IMiniportWaveCyclicStream, &p), STATUS_SUCCESS);
  EXPECT_EQ(p, static_cast<PVOID>(s.stream));
  s.stream->Release();
  EXPECT_EQ(s.stream->QueryInterface(IID_IMiniport, &p), STATUS_INVALID_PARAMETER);
  // The variable still held the stream pointer from the query before, so null here shows that a
  // refused query clears its output.
  EXPECT_EQ(p, nullptr);
  // The miniport's own list.
  for (const GUID *iid : {&IID_IUnknown, &IID_IUSBAudioMiniport, &IID_IMiniport, &IID_IMiniportWaveCyclic,
                          &IID_IPowerNotify, &IID_IMiniportAudioSignalProcessing}) {
    PUNKNOWN u = nullptr;
    EXPECT_EQ(engine_->QueryInterface(*iid, (PVOID *)&u), STATUS_SUCCESS);
    ASSERT_NE(u, nullptr);
    u->Release();
  }
  PUNKNOWN u = nullptr;
  EXPECT_EQ(engine_->QueryInterface(IID_IPinCount, (PVOID *)&u), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(u, nullptr);
}

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------
TEST_F(WaveMiniportTest, StatesGoStepByStepAndStartUsbStreamingInPause) {
  // A stream may move to a neighbouring state in the order stop, acquire, pause, run, or stay
  // where it is; every skip in either direction is refused. USB streaming begins on entering pause
  // and ends on the way back to acquire, so pausing a running stream keeps it going.
  Start("0A12");
  Stream &s = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  PMINIPORTWAVECYCLICSTREAM st = s.stream;
  struct Step {
    KSSTATE to;
    NTSTATUS status;
    LONG users;  // render USB streaming users after the step
  };
  // Each row starts from the state the row before left behind, so the order matters: a row added
  // in the middle changes what the later ones test. A refused row keeps the previous state, and
  // its user count with it.
  const Step steps[] = {
      {KSSTATE_RUN, STATUS_INVALID_PARAMETER, 0},     {KSSTATE_PAUSE, STATUS_INVALID_PARAMETER, 0},
      {KSSTATE_STOP, STATUS_SUCCESS, 0},              {KSSTATE_ACQUIRE, STATUS_SUCCESS, 0},
      {KSSTATE_RUN, STATUS_INVALID_PARAMETER, 0},     {KSSTATE_ACQUIRE, STATUS_SUCCESS, 0},
      {KSSTATE_PAUSE, STATUS_SUCCESS, 1},             {KSSTATE_STOP, STATUS_INVALID_PARAMETER, 1},
      {KSSTATE_RUN, STATUS_SUCCESS, 1},               {KSSTATE_ACQUIRE, STATUS_INVALID_PARAMETER, 1},
      {KSSTATE_STOP, STATUS_INVALID_PARAMETER, 1},
      {KSSTATE_PAUSE, STATUS_SUCCESS, 1},             {KSSTATE_RUN, STATUS_SUCCESS, 1},
      {KSSTATE_PAUSE, STATUS_SUCCESS, 1},             {KSSTATE_ACQUIRE, STATUS_SUCCESS, 0},
      {KSSTATE_STOP, STATUS_SUCCESS, 0},
  };
  for (const Step &step : steps) {
    KSSTATE before = s.Object()->State();
    NTSTATUS status = st->SetState(step.to);
    EXPECT_EQ(status, step.status) << before << " -> " << step.to;
    // A refused change must not move the state, not even partway.
    EXPECT_EQ(s.Object()->State(), NT_SUCCESS(status) ? step.to : before);
    EXPECT_EQ(adapter_->UsbStreamingUsers(FALSE), step.users) << before << " -> " << step.to;
    // Time for more than two render transfers of 8 ms, so the next change meets an engine that is
    // really streaming.
    machine().RunFor(20 * kMillisecond);
  }
}

TEST_F(WaveMiniportTest, AStreamReleasedWhileRunningWalksDownToStop) {
  // Neither stream is stopped by SetState: dropping the last references has to end streaming and
  // return the counts. The 8-channel model is used with both directions running at once.
  Start("0A14");
  Stream &render = Open(kRenderPin, FALSE, Format(1, 8, 24, 48000));
  Stream &capture = Open(kCapturePin, TRUE, Format(1, 8, 16, 48000));
  Walk(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
  Walk(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
  machine().RunFor(300 * kMillisecond);
  EXPECT_GT(adapter_->UsbStreamingUsers(FALSE), 0);
  render.Release();
  capture.Release();
  EXPECT_EQ(adapter_->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(adapter_->UsbStreamingUsers(TRUE), 0);
  ExpectNoClients();
  // The engine's calls find no stream now and do nothing.
  engine_->NotifyPort(FALSE);
  // The miniport is still registered with the adapter while both streams are gone, so it must take
  // a late position report or port notification without a stream to apply it to.
  engine_->AdvancePosition(TRUE, 100, 8);
  EXPECT_FALSE(engine_->EnterStream(FALSE));
  EXPECT_FALSE(engine_->EnterStream(TRUE));
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------
TEST_F(WaveMiniportTest, SetFormat) {
  Start("0A12");
  Stream &s = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  CUSBAudioWaveStream *o = s.Object();
  auto f = Format(WAVE_FORMAT_EXTENSIBLE, 2, 24, 48000);
  // In the stop state the new format is taken and the buffer follows it: 100 ms of 24-bit stereo
  // is 6 * 48000 / 10 = 28800 bytes in place of 19200.
  EXPECT_EQ(s.stream->SetFormat(&f.DataFormat), STATUS_SUCCESS);
  EXPECT_EQ(o->Format().BitsPerSample, 24);
  EXPECT_EQ(s.dma->BufferSize(), 28800u);
  // 176000 Hz is taken as 176400, which the adapter refuses at 48 kHz: the
  // stream keeps its format and its buffer.
  PVOID buffer = s.dma->SystemAddress();
  f = Format(1, 2, 16, 176000);
  EXPECT_EQ(s.stream->SetFormat(&f.DataFormat), STATUS_NO_MATCH);
  EXPECT_EQ(o->Format().BitsPerSample, 24);
  EXPECT_EQ(o->Format().SampleRate, 48000u);
  // The unchanged address shows that the refusal came before the old buffer was given up.
  EXPECT_EQ(s.dma->SystemAddress(), buffer);
  EXPECT_EQ(s.dma->BufferSize(), 28800u);
  // Malformed or unsupported tags.
  f = Format(0x55, 2, 16, 48000);
  // SetFormat answers STATUS_INVALID_DEVICE_REQUEST for bad input where NewStream tells the
  // reasons apart: the same tag gets STATUS_NOT_SUPPORTED there, and a zero block align
  // STATUS_INVALID_PARAMETER.
  EXPECT_EQ(s.stream->SetFormat(&f.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
  f = WithBlockAlign(Format(1, 2, 16, 48000), 0);
  EXPECT_EQ(s.stream->SetFormat(&f.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(s.stream->SetFormat(nullptr), STATUS_INVALID_DEVICE_REQUEST);
  // Paused: streaming stops and starts again with the new format.
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE});
  f = Format(3, 2, 32, 48000);
  EXPECT_EQ(s.stream->SetFormat(&f.DataFormat), STATUS_SUCCESS);
  // The data format header says PCM, as Format fills it by default, so this float came from the
  // wave tag.
  EXPECT_EQ(o->Format().FormatTag, USBAUDIO_TAG_FLOAT);
  // The restart must return to exactly one user. A missed stop would show as 2 and a missed start
  // as 0.
  EXPECT_EQ(adapter_->UsbStreamingUsers(FALSE), 1);
  // Running: refused.
  Walk(s, {KSSTATE_RUN});
  f = Format(1, 2, 16, 48000);
  // NewStream accepts this same format at this rate, so the running state alone is the reason for
  // the refusal.
  EXPECT_EQ(s.stream->SetFormat(&f.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(o->Format().FormatTag, USBAUDIO_TAG_FLOAT);
  Walk(s, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
  EXPECT_EQ(adapter_->UsbStreamingUsers(FALSE), 0);
}

// A rate change waits for streaming to end; at 176.4 kHz a format naming
// 176000 Hz is taken as 176400 by SetFormat, not by NewStream.
TEST_F(WaveMiniportTest, RateChangeAnd176000) {
  Start("0A12");
  Stream &s = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  // Pause is enough to block the rate change, since USB streaming already runs there.
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE});
  EXPECT_EQ(adapter_->ChangeSampleRate(176400, nullptr), STATUS_DEVICE_BUSY);
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_STOP});
  s.Release();
  // The change replaces the miniport, so the reference on the old one goes first. Clearing the
  // pointer keeps TearDown from releasing it again if a later assertion ends the test.
  miniport_->Release();
  miniport_ = nullptr;
  ASSERT_EQ(adapter_->ChangeSampleRate(176400, nullptr), STATUS_SUCCESS);
  // The filter was registered again with a new miniport.
  engine_ = adapter_->RegisteredMiniport();
  ASSERT_NE(engine_, nullptr);
  ASSERT_EQ(engine_->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&miniport_), STATUS_SUCCESS);
  // The pin's ranges were built anew and now carry the new current rate.
  EXPECT_EQ(OwnRange(kRenderPin, 0)->MaximumSampleFrequency, 176400u);
  Stream t;
  // NewStream takes the rate literally: 176000 is not the current 176400, so it doesn't match.
  EXPECT_EQ(NewStream(kRenderPin, FALSE, Format(1, 2, 16, 176000), &t), STATUS_NO_MATCH);
  Stream &u = Open(kRenderPin, FALSE, Format(1, 2, 16, 176400));
  auto f = Format(1, 2, 24, 176000);
  EXPECT_EQ(u.stream->SetFormat(&f.DataFormat), STATUS_SUCCESS);
  EXPECT_EQ(u.Object()->Format().SampleRate, 176400u);
  // A tenth of a second at 176400 Hz is 17640 frames, at 6 bytes each for 24-bit stereo 105840
  // bytes. At a literal 176000 Hz it would be 105600.
  EXPECT_EQ(u.dma->BufferSize(), 17640u * 6);
}

// ---------------------------------------------------------------------------
// The cyclic buffer
// ---------------------------------------------------------------------------
TEST_F(WaveMiniportTest, CyclicBuffer) {
  Start("0A12");
  Stream &s = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  PDMACHANNEL dma = s.dma;
  // 100 ms of 16-bit stereo at 48 kHz: 4800 frames of 4 bytes.
  const ULONG size = 19200;
  EXPECT_EQ(dma->BufferSize(), size);
  EXPECT_EQ(dma->TransferCount(), size);
  EXPECT_EQ(dma->GetAdapterObject(), nullptr);
  // No DMA adapter stands behind the channel, so the physical address is simply the virtual one as
  // a number.
  EXPECT_EQ(dma->PhysicalAddress().QuadPart, (LONGLONG)(ULONG_PTR)dma->SystemAddress());
  // Render engine latency: 8 transfers of 8 ms.
  EXPECT_EQ(s.Object()->LatencyBytes(), 4u * 64 * 48);
  // The size may lie between the engine's latency, 4 * 64 * 48 = 12288 bytes, and the allocation,
  // 19200, both ends included. A request outside is ignored without an error, so the size has to
  // be read back to know.
  dma->SetBufferSize(4 * 64 * 48 - 4);  // below the latency
  EXPECT_EQ(dma->BufferSize(), size);
  dma->SetBufferSize(size + 4);  // above the allocation
  EXPECT_EQ(dma->BufferSize(), size);
  dma->SetBufferSize(4 * 64 * 48);
  EXPECT_EQ(dma->BufferSize(), 4u * 64 * 48);
  // Back to the full size, because the wrap offsets below are worked out for 19200.
  dma->SetBufferSize(size);
  // Copies wrap at the end.
  PUCHAR buffer = static_cast<PUCHAR>(dma->SystemAddress());
  std::vector<UCHAR> in(400), out(400);
  // The pattern starts at 1 and so differs from cleared memory. Byte 100 holds 101, which the
  // overlong copy below is checked against.
  for (size_t i = 0; i < in.size(); ++i) in[i] = UCHAR(i + 1);
  // The first 100 bytes fill the buffer to its end and the other 300 go to its start. CopyFrom has
  // to follow the same split to get them back in order.
  dma->CopyTo(buffer + size - 100, in.data(), 400);
  EXPECT_EQ(std::memcmp(buffer + size - 100, in.data(), 100), 0);
  EXPECT_EQ(std::memcmp(buffer, in.data() + 100, 300), 0);
  dma->CopyFrom(out.data(), buffer + size - 100, 400);
  EXPECT_EQ(out, in);
  // Outside the buffer, or longer than it: nothing is touched.
  std::vector<UCHAR> big(size + 4, 0xEE);
  dma->CopyTo(buffer, big.data(), size + 4);
  // Position 0 still holds byte 100 of the pattern, 101. The refused copy would have put 0xEE
  // there.
  EXPECT_EQ(buffer[0], 101);
  // One byte past the end counts as outside already. The next call names memory that isn't in the
  // buffer at all, and the CopyFrom after it does the same with the source.
  dma->CopyTo(buffer + size, in.data(), 4);
  dma->CopyTo(big.data(), in.data(), 4);
  EXPECT_EQ(big[0], 0xEE);
  dma->CopyFrom(out.data(), big.data(), 4);
  EXPECT_EQ(out[0], 1);
  // Silence by sample width.
  s.stream->Silence(buffer, 8);
  // This byte held 108 from the wrapped copy, so zero shows that the fill reached the last byte
  // asked for.
  EXPECT_EQ(buffer[7], 0);
  // Allocation.
  EXPECT_EQ(dma->AllocateBuffer(0, nullptr), STATUS_INVALID_PARAMETER);
  // A new allocation takes the place of the old one and sets both sizes. It may be smaller than
  // the latency that bounds SetBufferSize: 9600 against 12288.
  EXPECT_EQ(dma->AllocateBuffer(9600, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(dma->BufferSize(), 9600u);
  EXPECT_EQ(dma->AllocatedBufferSize(), 9600u);
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE});
  EXPECT_EQ(dma->AllocateBuffer(19200, nullptr), STATUS_INVALID_DEVICE_REQUEST) << "the engine holds it";
  // From pause on the engine works on the buffer, so freeing it does nothing and the address
  // stays.
  dma->FreeBuffer();
  EXPECT_NE(dma->SystemAddress(), nullptr);
  // Going back to acquire is enough to free the buffer; the stream needn't stop first.
  Walk(s, {KSSTATE_ACQUIRE});
  dma->FreeBuffer();
  EXPECT_EQ(dma->SystemAddress(), nullptr);
  EXPECT_EQ(dma->BufferSize(), 0u);
}

TEST_F(WaveMiniportTest, EightBitSilenceNotificationAndNormalisedPositions) {
  Start("0A12");
  Stream &s = Open(kCapturePin, TRUE, Format(1, 2, 16, 48000));
  ULONG frameSize = 0;
  // The interval is 10 ms, so a notification falls due every 48000 / 100 = 480 frames, and 480
  // frames of 4 bytes make the 1920 reported as the frame size. The call returns the interval in
  // use.
  EXPECT_EQ(s.stream->SetNotificationFreq(10, &frameSize), 10u);
  EXPECT_EQ(s.Object()->NotificationFrames(), 480u);
  EXPECT_EQ(frameSize, 1920u);
  LONGLONG position = 192000;  // one second of 16-bit stereo
  EXPECT_EQ(s.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 10000000);
  // Multiplying before dividing would overflow: about 6.05e12 bytes times 10000000 is 6e19, beyond
  // the 9.2e18 a LONGLONG holds. The conversion has to come out exact to the last half second,
  // which here is 96000 bytes or 5000000 units of 100 ns.
  position = 192000LL * 3600 * 24 * 365 + 96000;  // a year and a half second
  EXPECT_EQ(s.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 10000000LL * 3600 * 24 * 365 + 5000000);
  EXPECT_EQ(s.stream->NormalizePhysicalPosition(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(s.stream->GetPosition(nullptr), STATUS_INVALID_PARAMETER);
  // Capture latency: 8 transfers of one packet.
  EXPECT_EQ(s.Object()->LatencyBytes(), 4u * 8 * 48);
  // An 8-bit format's silence is 0x80 (the format is the stream's own).
  UCHAR bytes[4] = {1, 2, 3, 4};
  USBAUDIO_STREAM_FORMAT f8;
  auto k = Format(1, 1, 8, 48000);
  // Reading a format and supporting it are separate steps: mono with 8 bits parses well, with one
  // byte a frame, though NewStream finds no match for 8 bits.
  ASSERT_EQ(UsbAudioReadStreamFormat(&k.DataFormat, &f8), STATUS_SUCCESS);
  EXPECT_EQ(f8.BlockAlign, 1);
  // Silence goes by the stream's format, still 16-bit stereo, and not by the format parsed just
  // above. The bytes therefore become 0 and not 0x80.
  s.stream->Silence(bytes, 4);
  EXPECT_EQ(bytes[3], 0);
}

// ---------------------------------------------------------------------------
// Position tracker
// ---------------------------------------------------------------------------
TEST_F(WaveMiniportTest, TrackerMovesSmoothlyBetweenReportsAndNeverBack) {
  CPositionTracker t;
  // 8 ms are 384 frames of 4 bytes, 1536 bytes, so a buffer of 19200 takes twelve and a half
  // reports and the wrap falls in the middle of one.
  const ULONG size = 19200, transfer = 1536;  // 8 ms of 16-bit stereo
  t.Reset(size, FALSE);
  EXPECT_EQ(t.GetPosition(), 0u);
  // The first report comes before any time passes, which gives the tracker a target to move
  // towards. It is the extra one in the reported sum below.
  t.Advance(transfer, 8);
  uint64_t unwrapped = 0, last = 0;
  ULONG previous = 0;
  for (int ms = 1; ms <= 2000; ++ms) {
    machine().RunFor(kMillisecond);
    if (ms % 8 == 0) t.Advance(transfer, 8);
    // A late report now and then: the position waits at its target.
    if (ms % 400 == 0) machine().RunFor(5 * kMillisecond);
    ULONG p = t.GetPosition();
    ASSERT_LT(p, size);
    // Adding the size before the remainder carries the difference over the wrap: from 19000 to 100
    // it is 300 bytes.
    unwrapped += (p + size - previous) % size;
    previous = p;
    // The sum itself can't shrink. A step back of 4 bytes would read as 19196 forwards, and the
    // limit of one transfer below is what catches it.
    ASSERT_GE(unwrapped, last);
    // Between two reports it moves, by at most what one report adds.
    ASSERT_LE(unwrapped - last, uint64_t(transfer)) << ms;
    last = unwrapped;
    // One report before the loop and one every 8 ms: at 8 ms that is 2 * 1536 = 3072. The position
    // may not pass this sum and may trail it by two transfers at most.
    uint64_t reported = uint64_t(ms / 8 + 1) * transfer;
    ASSERT_LE(unwrapped, reported);
    ASSERT_GE(unwrapped + 2 * transfer, reported) << ms;
  }
  // Paused: it reaches the last target and stays; resynced, it goes on
  // from there.
  machine().RunFor(20 * kMillisecond);
  ULONG held = t.GetPosition();
  machine().RunFor(100 * kMillisecond);
  EXPECT_EQ(t.GetPosition(), held);
  // Tells the tracker that reports resume after a gap. The position must then go on from where it
  // was held, without a jump for the time that passed.
  t.SetResync();
  t.Advance(transfer, 8);
  // Half of the 8 ms the report covers, so the position must have left its old place and not yet
  // reached the new target.
  machine().RunFor(4 * kMillisecond);
  ULONG p = t.GetPosition();
  EXPECT_GT((p + size - held) % size, 0u);
  EXPECT_LT((p + size - held) % size, ULONG(transfer));
}

// ---------------------------------------------------------------------------
// Render and capture end to end through the cyclic buffer
// ---------------------------------------------------------------------------
// Frame i of the render signal: its index in two 15-bit halves, so that the
// device's played samples name the stream frame they came from.
void PutFrame(PUCHAR at, uint64_t i, USHORT channels) {
  // One is added so that frame 0 differs from silence, and halves of 15 bits keep both samples
  // positive. Frame 40000 is written as 40001 = 1 * 32768 + 7233, that is low 7233 and high 1. The
  // numbering lasts for 30 bits of frames, over six hours at 48 kHz.
  int16_t lo = int16_t((i + 1) & 0x7FFF), hi = int16_t(((i + 1) >> 15) & 0x7FFF);
  std::memcpy(at, &lo, 2);
  std::memcpy(at + 2, &hi, 2);
  // The index takes up the first two channels, so a frame must have at least those; the others are
  // left silent.
  for (USHORT c = 2; c < channels; ++c) std::memset(at + 2 * c, 0, 2);
}

// The stream frame index a played device frame carries, or -1 for silence.
int64_t PlayedIndex(const tvq7hw::PlayedAudio &played, size_t frame) {
  // The played word holds the bits of a float, so they are copied over and not converted. A 16-bit
  // sample divided by 32768 is exact in a float, and the multiplication brings the integer back.
  auto sample = [&](size_t c) {
    int32_t w = played.samples[frame * played.channels + c];
    float f;
    std::memcpy(&f, &w, 4);
    return int64_t(std::lround(double(f) * 32768.0));
  };
  // Undoes PutFrame: 7233 + (1 << 15) = 40001, less one is frame 40000. Both samples zero can't
  // come from a written frame and mean silence.
  int64_t v = sample(0) + (sample(1) << 15);
  return v ? v - 1 : -1;
}

struct PositionCase {
  const char *name;
  const char *model;
  double ppm;  // the device crystal against the bus
};
std::ostream &operator<<(std::ostream &os, const PositionCase &c) { return os << c.name; }

class PositionTest : public WaveMiniportTest, public ::testing::WithParamInterface<PositionCase> {};

// The test plays the port's part: it writes a numbered signal into the buffer ahead of the
// reported position and then looks up which frame the device played last. The lead of the position
// over that frame must stay within one transfer's width, through a pause and with the device clock
// running fast or slow.
TEST_P(PositionTest, RenderPositionFollowsWhatTheDevicePlays) {
  Start(GetParam().model);
  // At 150 ppm the device plays about 48000 * 0.00015 = 7.2 frames a second more than the bus
  // clock gives, or fewer when negative. The lead must not drift with it.
  device_->SetClockErrorPpm(GetParam().ppm);
  // Taken from the pin, so one test serves both models: 4 bytes a frame for 2 channels, 16 for 8.
  // The buffer is 4800 frames either way.
  const USHORT channels = USHORT(OwnRange(kRenderPin, 0)->MaximumChannels);
  const ULONG align = channels * 2;
  Stream &s = Open(kRenderPin, FALSE, Format(1, channels, 16, 48000));
  const ULONG size = s.dma->BufferSize(), frames = size / align;
  PUCHAR buffer = static_cast<PUCHAR>(s.dma->SystemAddress());
  // The port's part: the buffer full of the signal, kept full ahead of the
  // reported position.
  uint64_t written = 0;
  auto fill = [&](uint64_t upTo) {
    // The count of written frames grows without wrapping and only its place in the buffer wraps,
    // so each frame is written once. When the position moves on by 384 frames, frames 4800 to 5183
    // go to places 0 to 383, which the engine has just finished with.
    for (; written < upTo; ++written) PutFrame(buffer + (written % frames) * align, written, channels);
  };
  fill(frames);
  // Paused longer than the buffer lasts: nothing is handed over yet.
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE});
  machine().RunFor(250 * kMillisecond);
  Walk(s, {KSSTATE_RUN});

  uint64_t position = 0;  // unwrapped, in frames
  ULONG previous = 0;
  size_t seen = 0;
  int64_t playedOffset = 0;  // device frames played before stream frame 0
  // Starting values outside any real lead, so the first measurement replaces both.
  double errorMin = 1e9, errorMax = -1e9;
  int64_t lastPlayed = -1;
  int steadyFrom = 300;  // the start: the first transfers in flight were silence
  bool paused = false;
  const ULONG transferFrames = 8 * 48;
  // TVQ7_POSITION_TRACE=FILE writes reported and played positions every
  // 10 ms as CSV (the columns scripts/plot_position.py draws);
  // TVQ7_POSITION_SECONDS runs longer than the 3 s of the test.
  const char *tracePath = std::getenv("TVQ7_POSITION_TRACE");
  const char *seconds = std::getenv("TVQ7_POSITION_SECONDS");
  // The variable can only lengthen the run; 3 or less, or text that isn't a number, leaves it at
  // 3000 steps.
  const int steps = seconds && std::atoi(seconds) > 3 ? std::atoi(seconds) * 1000 : 3000;
  // The file closes on every way out, including a failed assertion in the loop. With no path or a
  // failed open the pointer is null, the deleter doesn't run and no trace is written.
  std::unique_ptr<FILE, int (*)(FILE *)> trace(tracePath ? std::fopen(tracePath, "w") : nullptr, std::fclose);
  if (trace) std::fprintf(trace.get(), "time_ms,rate,reported_frames,true_frames\n");
  for (int ms = 1; ms <= steps; ++ms) {
    machine().RunFor(kMillisecond);
    ULONG p = 0;
    ASSERT_EQ(s.stream->GetPosition(&p), STATUS_SUCCESS);
    ASSERT_LT(p, size);
    ASSERT_EQ(p % align, 0u) << "whole frames";
    // The unwrapped step in whole frames; the remainder check above makes the division exact.
    ULONG delta = ((p + size - previous) % size) / align;
    // Never backwards (which would read as almost a whole buffer forwards).
    ASSERT_LE(delta, 2 * transferFrames) << "at " << ms << " ms";
    position += delta;
    previous = p;
    // Filling up to one buffer length past the position replaces just the frames reported as taken
    // and leaves those still waiting alone.
    fill(position + frames);
    if (ms % 10) continue;
    // What the device played last, in stream frames: read from the signal
    // for a while after each start, then (long runs, past what the device
    // records) counted on from there.
    uint64_t playedNow = device_->RenderStatistics(kRenderEndpoint).framesPlayed;
    // The default run reads the signal all the way through: the limit is 1800 ms at first, and the
    // pause at 1500 ms moves steadyFrom to 1800 and so the limit to 3300, past the last step. Only
    // longer runs reach the counting branch.
    if (ms < steadyFrom + 1500) {
      tvq7hw::PlayedAudio played = device_->PlayedFrames(kRenderEndpoint);
      // The index of the next unseen frame is kept between rounds, so each recorded frame is
      // checked once and none is passed over.
      for (; seen < played.Frames(); ++seen) {
        int64_t index = PlayedIndex(played, seen);
        // Silence carries no index and is skipped, at the start as well as during the pause. The
        // next signal frame must still follow the last one directly, so a pause may not lose or
        // repeat any.
        if (index < 0) continue;
        if (lastPlayed >= 0) {
          ASSERT_EQ(index, lastPlayed + 1) << "frame " << seen << ": the signal plays without a gap";
        }
        lastPlayed = index;
        // Silence played so far pushes the stream's frames back in the device's count. Renewed
        // with each signal frame, this holds the right shift for the counting branch, including
        // the silence of the pause.
        playedOffset = int64_t(seen) - index;
      }
    } else {
      // The index of the last frame the device counted, moved back by the silence before it.
      lastPlayed = int64_t(playedNow) - 1 - playedOffset;
    }
    // No measuring until some signal has been played and the start, or the restart after the
    // pause, has settled.
    if (lastPlayed < 0 || ms < steadyFrom) continue;
    double error = (double(position) - double(lastPlayed)) / 48.0;  // ms ahead of the playing point
    if (trace)
      std::fprintf(trace.get(), "%d,48000,%llu,%lld\n", ms, (unsigned long long)position, (long long)lastPlayed);
    errorMin = std::min(errorMin, error);
    errorMax = std::max(errorMax, error);
    // This step is a multiple of 10 and past the first 300 ms, so the loop does get here. The 250
    // ms that pass inside the block aren't counted in ms.
    if (ms == 1500 && !paused) {
      // Pause and run again: the position reaches the end of what was
      // handed over and holds; then it goes on from there.
      paused = true;
      uint64_t before = position;
      Walk(s, {KSSTATE_PAUSE});
      // Longer than the 8 ms transfer being played, so the position has arrived at its target
      // before it is read as held.
      machine().RunFor(20 * kMillisecond);
      ULONG held = 0, later = 0;
      s.stream->GetPosition(&held);
      machine().RunFor(230 * kMillisecond);
      s.stream->GetPosition(&later);
      EXPECT_EQ(later, held);
      // Nothing piles up for the engine while paused.
      EXPECT_LE(adapter_->RenderQueuedBytes(), transferFrames * align);
      // What was added since the last reading before the pause, unwrapped as in the loop.
      ULONG moved = ((held + size - previous) % size) / align;
      EXPECT_LE(moved, transferFrames) << "at most the transfer being played";
      // The main loop didn't see this movement, so position and previous are brought up to date by
      // hand. Without that the next delta would count from the old reading and the lead would be
      // off.
      position = before + moved;
      previous = held;
      // The buffer has to be full again before the engine starts taking from it.
      fill(position + frames);
      Walk(s, {KSSTATE_RUN});
      // Silence was played during the pause and transfers of it are still in flight, so measuring
      // waits as long as it did at the start.
      steadyFrom = ms + 300;
    }
  }
  // Guards the test itself: if the loop never reached the pause, its checks would pass unnoticed.
  EXPECT_TRUE(paused);
  EXPECT_GT(lastPlayed, 2 * 48000) << "two seconds and more played";
  RecordProperty("position_lead_min_ms", std::to_string(errorMin));
  RecordProperty("position_lead_max_ms", std::to_string(errorMax));
  std::printf("render position ahead of the playing point: %.2f .. %.2f ms\n", errorMin, errorMax);
  // The position counts what the engine took from the buffer: it leads the
  // playing point by the transfers in flight (7 of 8 ms), steadily, within
  // one transfer.
  EXPECT_LE(errorMax - errorMin, 8.0);
  // A position behind the playing point would report frames as not yet taken that have already
  // been heard.
  EXPECT_GE(errorMin, 0.0) << "never behind what was played";
  // 8 transfers of 8 ms make 64 ms, and 2 ms are allowed on top.
  EXPECT_LE(errorMax, 8.0 * 8 + 2) << "at most the transfers in flight ahead";
  // The count covers the pause as well, so pausing must not leave the endpoint without data.
  EXPECT_EQ(device_->RenderStatistics(kRenderEndpoint).underruns, 0u);
  Walk(s, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
}

INSTANTIATE_TEST_SUITE_P(Models, PositionTest,
                         ::testing::Values(PositionCase{"0A12", "0A12", 0}, PositionCase{"0A14", "0A14", 0},
                                           PositionCase{"0A12_fast_crystal", "0A12", 150},
                                           PositionCase{"0A14_slow_crystal", "0A14", -150}),
                         [](const ::testing::TestParamInfo<PositionCase> &i) { return std::string(i.param.name); });

TEST_F(WaveMiniportTest, CaptureThroughTheBufferAndItsOverrunRestart) {
  Start("0A12");
  tvq7hw::CaptureSource source;
  source.kind = tvq7hw::CaptureSource::Counting;
  // Set before the stream opens, so that counted words are there from the first transfer on.
  device_->SetCaptureSource(kCaptureEndpoint, source);
  Stream &s = Open(kCapturePin, TRUE, Format(3, 2, 32, 48000));  // float: the device's own words
  const ULONG size = s.dma->BufferSize(), align = 8;
  PUCHAR buffer = static_cast<PUCHAR>(s.dma->SystemAddress());
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
  std::vector<uint32_t> read;
  ULONG readAt = 0;
  uint64_t position = 0;
  ULONG previous = 0;
  double lagMin = 1e9, lagMax = -1e9;
  // Reads everything between the last place read and the reported position, across the wrap if
  // need be. Equal positions mean nothing new, so the buffer must never be left for a whole turn
  // between calls; every 5 ms against 100 ms of buffer is well within that.
  auto readUpTo = [&](ULONG p) {
    ULONG bytes = (p + size - readAt) % size;
    std::vector<UCHAR> out(bytes);
    if (bytes) s.dma->CopyFrom(out.data(), buffer + readAt, bytes);
    for (ULONG k = 0; k + 4 <= bytes; k += 4) {
      uint32_t w;
      std::memcpy(&w, &out[k], 4);
      read.push_back(w);
    }
    readAt = p;
  };
  for (int ms = 0; ms < 1000; ++ms) {
    machine().RunFor(kMillisecond);
    ULONG p = 0;
    s.stream->GetPosition(&p);
    position += (p + size - previous) % size;
    previous = p;
    // The comma makes the read part of the condition: it happens on every fifth step from the very
    // first, while the lag is measured only once something was read and 100 ms have passed.
    if (ms % 5 || (readUpTo(p), read.empty()) || ms < 100) continue;
    // The newest frame read against what the device has sent so far.
    uint64_t sent = device_->CaptureStatistics(kCaptureEndpoint).framesSent;
    // Words count channel samples, two to a frame. Word 9 lies in frame 4, so five frames are in
    // hand, and the difference to the frames sent is divided by 48 to give milliseconds.
    double lag = (double(sent) - double(read.back() / 2 + 1)) / 48.0;
    lagMax = std::max(lagMax, lag);
    lagMin = std::min(lagMin, lag);
  }
  std::printf("capture position behind the device: %.2f .. %.2f ms\n", lagMin, lagMax);
  EXPECT_GE(lagMin, 0.0);
  EXPECT_LE(lagMax, 8.0) << "within a transfer's duration and the service period";
  // 40 * 1000 frames are 833 ms at 48 kHz, which leaves some of the second for the start.
  EXPECT_GT(position, 40u * 1000 * align) << "most of a second recorded";
  // The counting source arrives without a gap: each word is the one before
  // plus one (the device counts channel samples).
  size_t gaps = 0;
  for (size_t k = 1; k < read.size(); ++k)
    if (read[k] != read[k - 1] + 1) gaps++;
  // The same 40000 frames in words, two channels each. It keeps the gap check from passing on a
  // short or empty recording.
  EXPECT_GT(read.size(), 40u * 1000 * 2);
  EXPECT_LE(gaps, 1u) << "only where the recording began";
  // The reader stops: the capture space runs out and the position restarts.
  ULONG lowest = size;
  for (int ms = 0; ms < 400; ++ms) {
    machine().RunFor(kMillisecond);
    ULONG p = 0;
    s.stream->GetPosition(&p);
    // By 150 ms more time has passed than the 100 ms the buffer holds, so earlier readings, from
    // before the space ran out, are left aside.
    if (ms > 150) lowest = std::min(lowest, p);
  }
  EXPECT_LT(lowest, size / 2) << "the position started again at the buffer start";
  Walk(s, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
struct PropertyCall {
  ULONG node;
  ULONG verb;
  std::vector<UCHAR> value;
  std::vector<UCHAR> instance;
  ULONG valueSize;     // reported back
  NTSTATUS status;
};

class PropertyTest : public WaveMiniportTest {
 protected:
  // Finds the node's first property, the one these tests use. It gives null for a missing node and
  // for a node without an automation table, which the test on a device without feature units
  // relies on.
  const PCPROPERTY_ITEM *Item(ULONG node) {
    PUSBAUDIO_FILTER_ELEMENT e = UsbAudioFilterNode(Filter(), node);
    if (!e || !e->Node.AutomationTable) return nullptr;
    return &e->Node.AutomationTable->Properties[0];
  }
  // A request as the port routes it: the miniport as major target.
  NTSTATUS Call(const PCPROPERTY_ITEM *item, ULONG node, ULONG verb, void *value, ULONG valueSize, void *instance,
                ULONG instanceSize, ULONG *reported = nullptr) {
    // Zeroed first, so that a handler which looks at a member not set below finds null or zero.
    PCPROPERTY_REQUEST r;
    std::memset(&r, 0, sizeof(r));
    r.MajorTarget = reinterpret_cast<PUNKNOWN>(engine_);
    r.Node = node;
    r.PropertyItem = item;
    r.Verb = verb;
    r.Value = value;
    r.ValueSize = valueSize;
    r.Instance = instance;
    r.InstanceSize = instanceSize;
    // The handler is called directly, with nothing in between to filter the request, so it has to
    // check node, sizes and verb itself.
    NTSTATUS status = item->Handler(&r);
    // The value size goes both ways: the caller's buffer size in, and the bytes written or needed
    // out.
    if (reported) *reported = r.ValueSize;
    return status;
  }
  // The instance data is the channel followed by a zero, 8 bytes in all. Feature unit channel 0 is
  // the master for mute, while the volume node counts its channels from 0.
  NTSTATUS Get(ULONG node, LONG channel, LONG *value, ULONG valueSize = 4) {
    LONG instance[2] = {channel, 0};
    return Call(Item(node), node, KSPROPERTY_TYPE_GET, value, valueSize, instance, sizeof(instance));
  }
  // The instance size can be shortened separately from the data, and the value passed is this
  // function's own copy.
  NTSTATUS Set(ULONG node, LONG channel, LONG value, ULONG instanceSize = 8) {
    LONG instance[2] = {channel, 0};
    return Call(Item(node), node, KSPROPERTY_TYPE_SET, &value, 4, instance, instanceSize);
  }
  // Feature unit requests the device saw.
  size_t SetCurRequests(UCHAR selector, UCHAR unit, UCHAR channel) {
    // Counts in the device's log the class requests that set a current value: type 0x21, request
    // 1, selector and channel in the two bytes of wValue, unit in the high byte of wIndex. For the
    // mute of unit 5 on channel 0, wValue is 0x0100 and the high byte of wIndex 5.
    size_t n = 0;
    for (const auto &s : device_->ControlLog())
      if (s.bmRequestType == 0x21 && s.bRequest == 0x01 && s.wValue == USHORT(selector << 8 | channel) &&
          s.wIndex >> 8 == unit)
        n++;
    return n;
  }
};

// 0A14: node 2 mute and node 3 volume of the output feature unit 5, node 4
// mute and node 5 volume of the input feature unit 6.
const ULONG kMuteNode = 2, kVolumeNode = 3, kInputMuteNode = 4, kInputVolumeNode = 5;

TEST_F(PropertyTest, ComponentId) {
  Start("0A12");
  // This property belongs to the filter and not to a node, so the requests name node ULONG(-1).
  const PCPROPERTY_ITEM *item = &Filter()->AutomationTable->Properties[0];
  KSCOMPONENTID id;
  ULONG reported = 0;
  EXPECT_EQ(Call(item, ULONG(-1), KSPROPERTY_TYPE_GET, &id, sizeof(id), nullptr, 0, &reported), STATUS_SUCCESS);
  // Four GUIDs of 16 bytes and two 4-byte numbers make 72.
  EXPECT_EQ(reported, 72u);
  const GUID manufacturer = {0xd5a47fa8, 0x6d98, 0x11d1, {0xa2, 0x1a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
  const GUID product = USBAUDIO_COMPONENT_PRODUCT, name = USBAUDIO_COMPONENT_NAME, none = {};
  EXPECT_TRUE(IsEqualGUID(id.Manufacturer, manufacturer));
  EXPECT_TRUE(IsEqualGUID(id.Product, product));
  EXPECT_TRUE(IsEqualGUID(id.Component, none));
  EXPECT_TRUE(IsEqualGUID(id.Name, name));
  EXPECT_EQ(id.Version, 1u);
  EXPECT_EQ(id.Revision, 0u);
  // Size query, short and long buffers, SET, basic support.
  EXPECT_EQ(Call(item, ULONG(-1), KSPROPERTY_TYPE_GET, nullptr, 0, nullptr, 0, &reported), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reported, 72u);
  UCHAR big[100];
  // The size has to be exactly 72: both 40 and 100 are refused. Unlike the size query, this
  // refusal reports 0 bytes.
  EXPECT_EQ(Call(item, ULONG(-1), KSPROPERTY_TYPE_GET, big, 40, nullptr, 0, &reported), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reported, 0u);
  EXPECT_EQ(Call(item, ULONG(-1), KSPROPERTY_TYPE_GET, big, 100, nullptr, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(item, ULONG(-1), KSPROPERTY_TYPE_SET, &id, sizeof(id), nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
  KSPROPERTY_DESCRIPTION d;
  EXPECT_EQ(Call(item, ULONG(-1), KSPROPERTY_TYPE_BASICSUPPORT, &d, sizeof(d), nullptr, 0, &reported), STATUS_SUCCESS);
  EXPECT_EQ(reported, 40u);
  // The flags agree with the calls above: GET works and SET is refused.
  EXPECT_EQ(d.AccessFlags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT));
}

TEST_F(PropertyTest, MuteReachesTheFeatureUnit) {
  Start("0A14");
  // Starts at neither 0 nor 1, so the zero expected below must have been written by the GET.
  LONG v = 7;
  EXPECT_EQ(Get(kMuteNode, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Set(kMuteNode, 0, 1), STATUS_SUCCESS);
  EXPECT_TRUE(device_->Mute(5, 0));
  // One SET makes one request on the bus; more would mean that the handler writes again or per
  // channel.
  EXPECT_EQ(SetCurRequests(0x01, 5, 0), 1u);
  EXPECT_EQ(Get(kMuteNode, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Set(kMuteNode, 0, 0), STATUS_SUCCESS);
  EXPECT_FALSE(device_->Mute(5, 0));
  // The input unit's mute is its own.
  EXPECT_EQ(Set(kInputMuteNode, 0, 1), STATUS_SUCCESS);
  EXPECT_TRUE(device_->Mute(6, 0));
  // Both units have a mute on channel 0, so this tells whether the request went to the right one.
  EXPECT_FALSE(device_->Mute(5, 0));

  // Basic support in its three sizes.
  UCHAR out[80];
  ULONG reported = 0;
  EXPECT_EQ(Call(Item(kMuteNode), kMuteNode, KSPROPERTY_TYPE_BASICSUPPORT, out, 80, nullptr, 0, &reported),
            STATUS_SUCCESS);
  // A 40-byte description, a 16-byte members header and one 16-byte stepping record. That puts the
  // header at offset 40 and the record at 56.
  EXPECT_EQ(reported, 72u);
  auto *d = reinterpret_cast<KSPROPERTY_DESCRIPTION *>(out);
  auto *m = reinterpret_cast<KSPROPERTY_MEMBERSHEADER *>(out + 40);
  auto *r = reinterpret_cast<KSPROPERTY_STEPPING_LONG *>(out + 56);
  EXPECT_EQ(d->AccessFlags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
  EXPECT_EQ(d->DescriptionSize, 72u);
  EXPECT_EQ(d->PropTypeSet.Id, ULONG(VT_BOOL));
  EXPECT_EQ(d->MembersListCount, 1u);
  EXPECT_EQ(m->MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
  EXPECT_EQ(m->MembersSize, 16u);
  EXPECT_EQ(m->MembersCount, 1u);
  EXPECT_EQ(m->Flags, 6u);
  EXPECT_EQ(r->SteppingDelta, 1u);
  EXPECT_EQ(r->Bounds.SignedMinimum, 0);
  EXPECT_EQ(r->Bounds.SignedMaximum, 1);
  // With room for the description alone, only that is written. Its DescriptionSize still names 72,
  // so the caller learns how much to ask for next.
  EXPECT_EQ(Call(Item(kMuteNode), kMuteNode, KSPROPERTY_TYPE_BASICSUPPORT, out, 40, nullptr, 0, &reported),
            STATUS_SUCCESS);
  EXPECT_EQ(reported, 40u);
  EXPECT_EQ(d->DescriptionSize, 72u) << "tells the full size";
  // Between 4 and 39 bytes the answer shrinks to the access flags, one ULONG. Below 4 nothing
  // fits, and the request fails.
  EXPECT_EQ(Call(Item(kMuteNode), kMuteNode, KSPROPERTY_TYPE_BASICSUPPORT, out, 12, nullptr, 0, &reported),
            STATUS_SUCCESS);
  EXPECT_EQ(reported, 4u);
  EXPECT_EQ(Call(Item(kMuteNode), kMuteNode, KSPROPERTY_TYPE_BASICSUPPORT, out, 3, nullptr, 0, &reported),
            STATUS_BUFFER_TOO_SMALL);
}

struct BadRequest {
  const char *name;
  // Kept apart from the node so that a case can hand one node's handler a request for another,
  // such as the volume handler for a mute node.
  ULONG itemNode;  // whose automation item is used
  ULONG node;      // node the request names
  ULONG verb;
  LONG channel;
  ULONG valueSize, instanceSize;
  NTSTATUS status;
};
std::ostream &operator<<(std::ostream &os, const BadRequest &c) { return os << c.name; }

class BadPropertyTest : public PropertyTest, public ::testing::WithParamInterface<BadRequest> {};

// Sends one malformed or misdirected request and checks both its status and that the device saw no
// write from it.
TEST_P(BadPropertyTest, IsRefusedAndChangesNothing) {
  const BadRequest &c = GetParam();
  Start("0A14");
  // Requests from starting the device are in the log already; the count below begins after them.
  size_t before = device_->ControlLog().size();
  // The value asks for mute on, so a request that slipped through would show on the device. Four
  // entries leave real memory behind the 8-byte case.
  LONG value[4] = {1, 1, 1, 1};
  LONG instance[2] = {c.channel, 0};
  ULONG reported = 0;
  EXPECT_EQ(Call(Item(c.itemNode), c.node, c.verb, c.valueSize ? value : nullptr, c.valueSize, instance,
                 c.instanceSize, &reported),
            c.status);
  if (c.status == STATUS_BUFFER_OVERFLOW) {
    EXPECT_EQ(reported, 4u) << "the size a GET needs";
  }
  EXPECT_FALSE(device_->Mute(5, 0));
  EXPECT_FALSE(device_->Mute(6, 0));
  machine().RunFor(50 * kMillisecond);  // the volume writer would have written by now
  size_t setCur = 0;
  auto log = device_->ControlLog();
  // Counts class requests from host to device only. Reading the unit's state is no change and may
  // appear in the log.
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].bmRequestType == 0x21) setCur++;
  EXPECT_EQ(setCur, 0u);
}

const ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kBasic = KSPROPERTY_TYPE_BASICSUPPORT;

INSTANTIATE_TEST_SUITE_P(
    Table, BadPropertyTest,
    ::testing::Values(
        BadRequest{"mute_channel_1", kMuteNode, kMuteNode, kSet, 1, 4, 8, STATUS_NOT_SUPPORTED},
        BadRequest{"mute_get_channel_1", kMuteNode, kMuteNode, kGet, 1, 4, 8, STATUS_NOT_SUPPORTED},
        BadRequest{"mute_master_by_minus_one", kMuteNode, kMuteNode, kSet, -1, 4, 8, STATUS_NOT_SUPPORTED},
        BadRequest{"mute_short_value", kMuteNode, kMuteNode, kSet, 0, 2, 8, STATUS_BUFFER_TOO_SMALL},
        BadRequest{"mute_long_value", kMuteNode, kMuteNode, kSet, 0, 8, 8, STATUS_UNSUCCESSFUL},
        BadRequest{"mute_size_query", kMuteNode, kMuteNode, kGet, 0, 0, 8, STATUS_BUFFER_OVERFLOW},
        BadRequest{"mute_short_instance", kMuteNode, kMuteNode, kSet, 0, 4, 2, STATUS_BUFFER_TOO_SMALL},
        BadRequest{"mute_no_node", kMuteNode, ULONG(-1), kSet, 0, 4, 8, STATUS_UNSUCCESSFUL},
        BadRequest{"mute_on_volume_node", kMuteNode, kVolumeNode, kSet, 0, 4, 8, STATUS_INVALID_PARAMETER},
        BadRequest{"mute_on_adc_node", kMuteNode, 0, kSet, 0, 4, 8, STATUS_INVALID_PARAMETER},
        BadRequest{"mute_on_missing_node", kMuteNode, 99, kSet, 0, 4, 8, STATUS_INVALID_PARAMETER},
        BadRequest{"volume_property_on_mute_node", kVolumeNode, kMuteNode, kSet, 0, 4, 8, STATUS_INVALID_PARAMETER},
        BadRequest{"volume_channel_past_the_end", kVolumeNode, kVolumeNode, kSet, 8, 4, 8,
                   STATUS_INVALID_DEVICE_REQUEST},
        BadRequest{"volume_get_channel_past_the_end", kVolumeNode, kVolumeNode, kGet, 8, 4, 8,
                   STATUS_INVALID_DEVICE_REQUEST},
        BadRequest{"volume_negative_channel", kVolumeNode, kVolumeNode, kSet, -2, 4, 8, STATUS_INVALID_PARAMETER},
        BadRequest{"volume_short_value", kVolumeNode, kVolumeNode, kSet, 0, 3, 8, STATUS_BUFFER_TOO_SMALL},
        BadRequest{"volume_no_instance", kVolumeNode, kVolumeNode, kSet, 0, 4, 0, STATUS_BUFFER_TOO_SMALL},
        BadRequest{"volume_no_node", kVolumeNode, ULONG(-1), kGet, 0, 4, 8, STATUS_UNSUCCESSFUL},
        BadRequest{"volume_uncached_node", kVolumeNode, kInputVolumeNode, kSet, 0, 4, 8,
                   STATUS_INVALID_DEVICE_REQUEST},
        BadRequest{"volume_basic_short", kVolumeNode, kVolumeNode, kBasic, 0, 2, 0, STATUS_BUFFER_TOO_SMALL},
        BadRequest{"mute_no_verb", kMuteNode, kMuteNode, 0, 0, 4, 8, STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<BadRequest> &i) { return std::string(i.param.name); });

TEST_F(PropertyTest, VolumeIsCachedRoundedClampedAndWritten) {
  // Start's steps are written out here because the volume range must be on the device before the
  // driver starts.
  Plug("0A14");
  // 1 dB steps (256 in 1/256 dB), -60 .. +6 dB.
  device_->SetVolumeRange(5, -60 * 256, 6 * 256, 256);
  g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
  std::string error;
  ASSERT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
  ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
  adapter_ = static_cast<CUSBAudioAdapter *>(AdapterExtension(pnp().TopOf(pdo_))->Adapter);
  engine_ = adapter_->RegisteredMiniport();
  // Taken into the fixture's member so that TearDown releases it as in the other tests.
  ASSERT_EQ(engine_->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&miniport_), STATUS_SUCCESS);

  // Basic support: one stepping record per channel.
  std::vector<UCHAR> out(56 + 16 * 8 + 8);
  ULONG reported = 0;
  ASSERT_EQ(Call(Item(kVolumeNode), kVolumeNode, kBasic, out.data(), ULONG(out.size()), nullptr, 0, &reported),
            STATUS_SUCCESS);
  // 56 bytes of headers and 8 records of 16 make 184. The buffer has 8 more, so the size reported
  // must be what was written and not what was offered.
  EXPECT_EQ(reported, 56u + 16 * 8);
  auto *d = reinterpret_cast<KSPROPERTY_DESCRIPTION *>(out.data());
  auto *m = reinterpret_cast<KSPROPERTY_MEMBERSHEADER *>(out.data() + 40);
  EXPECT_EQ(d->PropTypeSet.Id, ULONG(VT_I4));
  EXPECT_EQ(d->DescriptionSize, reported);
  EXPECT_EQ(m->MembersCount, 8u);
  EXPECT_EQ(m->Flags, 2u) << "per channel";
  for (ULONG c = 0; c < 8; ++c) {
    auto *r = reinterpret_cast<KSPROPERTY_STEPPING_LONG *>(out.data() + 56 + 16 * c);
    // The device counts in 1/256 dB and the property in 1/65536 dB, so device values are
    // multiplied by 256: a step of 256 becomes 0x10000, and the minimum of -60 dB becomes -60 *
    // 65536.
    EXPECT_EQ(r->SteppingDelta, 0x10000u);
    EXPECT_EQ(r->Bounds.SignedMinimum, -60 * 65536);
    EXPECT_EQ(r->Bounds.SignedMaximum, 6 * 65536);
  }
  EXPECT_EQ(Call(Item(kVolumeNode), kVolumeNode, kBasic, out.data(), 40, nullptr, 0, &reported), STATUS_SUCCESS);
  EXPECT_EQ(reported, 40u);
  EXPECT_EQ(d->DescriptionSize, 56u + 16 * 8);

  // Property channels count from 0, while on the device channel 0 is the master. Property channel
  // 0 is therefore device channel 1.
  struct Case {
    LONG channel, set, cached;
    SHORT device;  // what channel (channel + 1) of unit 5 holds afterwards
  };
  // Values are rounded to whole 1 dB steps of 0x10000 and kept within -60 to +6 dB. 0x7FFF is just
  // under half a step and becomes 0; 0x8000 is half and becomes 0x10000, which the device holds as
  // 0x0100. The last row is the lowest LONG, where adding half a step away from zero would leave
  // the type's range.
  const Case cases[] = {
      {0, -6 * 65536, -6 * 65536, SHORT(0xFA00)},
      {1, 0x8000, 0x10000, 0x0100},               // half a step rounds away from zero
      {6, -0x8000, -0x10000, SHORT(-0x0100)},
      {2, 0x7FFF, 0, 0},
      {3, -100 * 65536, -60 * 65536, SHORT(-60 * 256)},  // clamped to the minimum
      {4, 40 * 65536, 6 * 65536, SHORT(6 * 256)},        // and to the maximum
      {5, LONG(0x80000000), -60 * 65536, SHORT(-60 * 256)},
  };
  // No simulated time passes in this loop, so each GET is answered from the cache, with the
  // rounded and clamped value and not the one that was set.
  for (const Case &c : cases) {
    EXPECT_EQ(Set(kVolumeNode, c.channel, c.set), STATUS_SUCCESS) << c.set;
    LONG v = 0;
    EXPECT_EQ(Get(kVolumeNode, c.channel, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, c.cached) << c.set;
  }
  machine().RunFor(100 * kMillisecond);  // the cache's writer
  // Compared in a second pass, since the device gets its values from the writer after the SETs
  // have returned.
  for (const Case &c : cases) EXPECT_EQ(device_->Volume(5, UCHAR(c.channel + 1)), c.device) << c.set;
  // Every channel at once.
  EXPECT_EQ(Set(kVolumeNode, -1, -3 * 65536), STATUS_SUCCESS);
  machine().RunFor(100 * kMillisecond);
  // Channel -1 reaches all eight. -3 dB is a value none of the rows above left behind, so no
  // channel can pass by keeping its old one.
  for (UCHAR ch = 1; ch <= 8; ++ch) EXPECT_EQ(device_->Volume(5, ch), SHORT(-3 * 256));
}

TEST_F(PropertyTest, ADeviceWithoutFeatureUnitsHasNoMuteOrVolumeNodes) {
  Start("0A12");
  // Item gives null for a node without an automation table, so no node of this filter offers a
  // property.
  for (ULONG n = 0; n < Filter()->NodeCount; ++n) EXPECT_EQ(Item(n), nullptr);
}

// ---------------------------------------------------------------------------
// Signal-processing modes and power
// ---------------------------------------------------------------------------
TEST_F(WaveMiniportTest, SignalProcessingModes) {
  Start("0A14");
  PMINIPORTAUDIOSIGNALPROCESSING sp = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID *)&sp), STATUS_SUCCESS);
  GUID modes[2] = {};
  // The count goes in as the room in the array and comes out as the number of modes.
  ULONG count = 2;
  EXPECT_EQ(sp->GetModes(kRenderPin, modes, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(IsEqualGUID(modes[0], kDefaultMode));
  // With an array but no room for an entry the call fails, yet it still tells how many are needed.
  count = 0;
  EXPECT_EQ(sp->GetModes(kCapturePin, modes, &count), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 5;
  // A null array makes the call a plain question for the number, and it succeeds whatever count
  // was passed in.
  EXPECT_EQ(sp->GetModes(kCapturePin, nullptr, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  count = 5;
  EXPECT_EQ(sp->GetModes(kBridgeOutPin, modes, &count), STATUS_NOT_SUPPORTED);
  // The refusals clear the 5 passed in, so a caller that ignores the status finds no modes to
  // read.
  EXPECT_EQ(count, 0u);
  count = 5;
  EXPECT_EQ(sp->GetModes(42, modes, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sp->GetModes(kRenderPin, modes, nullptr), STATUS_INVALID_PARAMETER);
  sp->Release();
}

TEST_F(WaveMiniportTest, PowerNotificationIsRecordedOnly) {
  Start("0A12");
  Stream &s = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  Walk(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
  PPOWERNOTIFY power = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IPowerNotify, (PVOID *)&power), STATUS_SUCCESS);
  EXPECT_EQ(Object()->PowerState(), PowerDeviceD0);
  POWER_STATE state;
  state.DeviceState = PowerDeviceD3;
  power->PowerChangeNotify(state);
  EXPECT_EQ(Object()->PowerState(), PowerDeviceD3);
  // 9 is no device power state. It is copied in as raw bytes to avoid casting an out-of-range
  // number to the enum, and the miniport must keep the D3 it recorded before.
  ULONG outside = 9;
  std::memcpy(&state, &outside, sizeof(outside));
  power->PowerChangeNotify(state);
  EXPECT_EQ(Object()->PowerState(), PowerDeviceD3);
  // Unspecified is a named value but no state a device can be in, so it is ignored like the one
  // above.
  state.DeviceState = PowerDeviceUnspecified;
  power->PowerChangeNotify(state);
  EXPECT_EQ(Object()->PowerState(), PowerDeviceD3);
  EXPECT_EQ(s.Object()->State(), KSSTATE_RUN) << "streams are the port's to stop";
  state.DeviceState = PowerDeviceD0;
  power->PowerChangeNotify(state);
  EXPECT_EQ(Object()->PowerState(), PowerDeviceD0);
  power->Release();
}

// ---------------------------------------------------------------------------
// Unplugged while playing
// ---------------------------------------------------------------------------
// The device goes away under running streams: its transfers fail as
// device-gone, the engine ends both directions, and the pins close as their
// clients see it (the removal itself follows once they are closed).
TEST_F(WaveMiniportTest, DeviceGoneWhilePlayingAndRecording) {
  Start("0A12");
  Stream &render = Open(kRenderPin, FALSE, Format(1, 2, 16, 48000));
  Stream &capture = Open(kCapturePin, TRUE, Format(1, 2, 16, 48000));
  Walk(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
  Walk(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
  machine().RunFor(200 * kMillisecond);
  // Far more failures than there can be transfers in the time that follows, so none succeeds after
  // this point.
  device_->FailNextTransfers(kRenderEndpoint, 1000000, USBD_STATUS_DEVICE_GONE);
  device_->FailNextTransfers(kCaptureEndpoint, 1000000, USBD_STATUS_DEVICE_GONE);
  machine().RunFor(200 * kMillisecond);
  ULONG p = 0, q = 0;
  // The stream still answers after the device has gone; its position just stands still.
  EXPECT_EQ(render.stream->GetPosition(&p), STATUS_SUCCESS);
  machine().RunFor(50 * kMillisecond);
  EXPECT_EQ(render.stream->GetPosition(&q), STATUS_SUCCESS);
  EXPECT_EQ(p, q) << "no transfer plays any more";
  // For the port both streams are still running, so releasing them has to walk down to stop over
  // an engine that has already ended.
  render.Release();
  capture.Release();
  EXPECT_EQ(adapter_->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(adapter_->UsbStreamingUsers(TRUE), 0);
  ExpectNoClients();
}

}  // namespace
