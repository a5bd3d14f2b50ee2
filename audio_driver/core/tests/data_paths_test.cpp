// The data paths end to end on the PnP stand-in: a test producer registered
// as the miniport hands regions of its cyclic buffers to the adapter as a
// wave stream does, the ASIO side is played through the adapter's transfer
// state (rings, queued reads from a file), and what the device model played
// and recorded is compared sample by sample. Plus the render margin as a
// table.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "data_paths.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/io.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/registry.h"
#include "test_producer.h"
#include "wave_miniport.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

using tvq7sim::kMillisecond;
using tvq7sim::kSecond;
using tvq7sim::Pnp;

const UCHAR kRenderEndpoint = 0x01;
const UCHAR kCaptureEndpoint = 0x82;

// ---------------------------------------------------------------------------
// Margin
// ---------------------------------------------------------------------------
struct MarginCase {
  const char *name;
  ULONG frameBytes, rate, percent, n, p, u, usbMargin;
  LONG bytes;
};
std::ostream &operator<<(std::ostream &os, const MarginCase &c) { return os << c.name; }

class MarginTest : public ::testing::TestWithParam<MarginCase> {};

TEST_P(MarginTest, TheMarginIsWholeFramesBetweenItsBounds) {
  const MarginCase &c = GetParam();
  LONG m = AsioRenderMargin(c.frameBytes, c.rate, c.percent, c.n, c.p, c.u, c.usbMargin);
  EXPECT_EQ(m, c.bytes);
  EXPECT_EQ(m % LONG(c.frameBytes), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarginTest,
    ::testing::Values(
        // 48 kHz, 24-bit stereo, the default transfers (N 8, P 8, U 1).
        MarginCase{"pct0_48k_24bit", 6, 48000, 0, 8, 8, 1, 0, 432},
        MarginCase{"pct50_48k_24bit", 6, 48000, 50, 8, 8, 1, 0, 2520},
        MarginCase{"pct100_48k_24bit_is_40ms", 6, 48000, 100, 8, 8, 1, 0, 1920 * 6},
        MarginCase{"pct_over_100_is_100", 6, 48000, 250, 8, 8, 1, 0, 1920 * 6},
        MarginCase{"usb_margin_64_frames", 6, 48000, 50, 8, 8, 1, 64, 64 * 6},
        MarginCase{"usb_margin_64_frames_at_pct100", 6, 48000, 100, 8, 8, 1, 64, 64 * 6},
        MarginCase{"usb_margin_huge_stays_positive", 6, 48000, 0, 8, 8, 1, 0xFFFFFFFF, LONG(MAXLONG / 6 * 6)},
        MarginCase{"pct0_96k_float_stereo", 8, 96000, 0, 8, 8, 1, 0, 112 * 8},
        MarginCase{"pct0_192k_float_stereo", 8, 192000, 0, 8, 8, 1, 0, 216 * 8},
        MarginCase{"pct100_192k_8ch_float", 32, 192000, 100, 8, 8, 1, 0, 192 * 40 * 32},
        // Old-fashioned transfers: N 3, P 2, so c = 3 ms.
        MarginCase{"old_fashioned_pct50", 6, 48000, 50, 3, 2, 1, 0, 648},
        MarginCase{"old_fashioned_pct100", 6, 48000, 100, 3, 2, 1, 0, 864},
        // Eight packets a capture transfer: c = 48, d = 16.
        MarginCase{"in_urb_size_8_pct50", 6, 48000, 50, 8, 8, 8, 0, 2520},
        // Capture transfers about as long as the render queue: the 0 % margin.
        MarginCase{"in_urb_size_55_d_below_f", 6, 48000, 50, 8, 8, 55, 0, 432},
        MarginCase{"in_urb_size_55_pct100", 6, 48000, 100, 8, 8, 55, 0, 432},
        MarginCase{"in_urb_size_56_no_queue_left", 6, 48000, 50, 8, 8, 56, 0, 432},
        MarginCase{"in_urb_size_57_would_wrap", 6, 48000, 50, 8, 8, 57, 0, 432},
        MarginCase{"in_urb_size_huge", 6, 48000, 100, 8, 8, 100000, 0, 432},
        MarginCase{"old_fashioned_in_urb_size_4", 6, 48000, 100, 3, 2, 4, 0, 432}),
    [](const ::testing::TestParamInfo<MarginCase> &i) { return std::string(i.param.name); });

using tvq7test::ClientFormat;
using tvq7test::FakeMiniport;
using tvq7test::RenderSample16;

uint32_t FloatWord(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------
class DataPathTest : public tvq7sim::MachineTest {
 protected:
  void Plug(const char *modelName, tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High) {
    model_ = tvq7hw::FindModel(modelName);
    ASSERT_NE(model_, nullptr);
    controller_ = std::make_unique<tvq7sim::HostController>();
    device_ = std::make_unique<tvq7hw::AudioDevice>(*model_, speed);
    ASSERT_EQ(controller_->Plug(*device_), STATUS_SUCCESS);
    pdo_ = controller_->FunctionPdo(*device_, tvq7sim::ToU16(model_->hardwareId.c_str()));
    ASSERT_NE(pdo_, nullptr);
  }
  void Start() {
    g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
    std::string error;
    ASSERT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
    // A device no INF model names gets the driver bound by hand.
    if (model_->hardwareId.empty()) {
      ASSERT_EQ(pnp().BindDriver(pdo_, u"tvq7audio"), STATUS_SUCCESS);
    }
    ASSERT_EQ(pnp().DeviceArrived(pdo_), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pnp().TopOf(pdo_);
    adapter_ = static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter);
    ASSERT_NE(adapter_, nullptr);
    original_ = adapter_->RegisteredMiniport();
    fake_ = std::make_unique<FakeMiniport>(adapter_);
    adapter_->SetMiniport(fake_.get());
    // Device frames as the engine will choose them (float at 48 kHz when
    // offered, else integer PCM).
    for (ULONG d : {USBAUDIO_DIRECTION_RENDER, USBAUDIO_DIRECTION_CAPTURE}) {
      if (!adapter_->Model()->GetStream(d)) continue;
      ULONG ch = 0, bits = 0;
      if (adapter_->Model()->GetBestFormat(d, 3, 48000, &ch, &bits) != STATUS_SUCCESS) {
        ASSERT_EQ(adapter_->Model()->GetBestFormat(d, 1, 48000, &ch, &bits), STATUS_SUCCESS);
      }
      (d == USBAUDIO_DIRECTION_RENDER ? renderChannels_ : captureChannels_) = ch;
      (d == USBAUDIO_DIRECTION_RENDER ? renderFrameBytes_ : captureFrameBytes_) = ch * bits / 8;
    }
  }
  void TearDown() override {
    if (file_.IsOpen()) file_.Close();
    if (adapter_) {
      CAsioTransfer *t = adapter_->AsioTransfer();
      adapter_->TearDownAsioRenderPath();
      t->StopRequests();
      while (adapter_->UsbStreamingUsers(TRUE)) adapter_->StopUsbStreaming(TRUE);
      while (adapter_->UsbStreamingUsers(FALSE)) adapter_->StopUsbStreaming(FALSE);
      t->FreeRings();
      adapter_->SetMiniport(original_);
    }
    if (testDevice_) IoDeleteDevice(testDevice_);
    current_ = nullptr;
  }
  ~DataPathTest() override {
    if (controller_ && device_ && controller_->IsPlugged(*device_)) controller_->Unplug(*device_);
    pnp().Shutdown();
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  }
  Pnp &pnp() { return Pnp::Current(); }

  // The WDM side: format, start as a stream starts, then run.
  void StartWdm(BOOLEAN capture, const ClientFormat &f) {
    ASSERT_EQ(adapter_->SetStreamFormat(capture, f.tag, f.channels, f.bits, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->StartStream(capture), STATUS_SUCCESS);
    if (capture) fake_->QueueWholeCaptureBuffer();
    fake_->Run(capture, true);
  }
  void StopWdm(BOOLEAN capture) {
    fake_->Run(capture, false);
    EXPECT_EQ(adapter_->StopStream(capture), STATUS_SUCCESS);
  }

  // The ASIO side: rings as a prepare makes them for `frames` a buffer,
  // reads through a file of a test device, as the channel queues them.
  void PrepareAsio(bool in, bool out, ULONG frames, bool dsd = false) {
    CAsioTransfer *t = adapter_->AsioTransfer();
    ULONG m = std::max<ULONG>(frames, 48);
    const UCHAR fill = dsd ? AUDIO_RING_DSD_FILL : AUDIO_RING_PCM_FILL;
    if (in) {
      ASSERT_EQ(t->CaptureRing().Allocate(NonPagedPoolNx, 3 * m * captureFrameBytes_, captureFrameBytes_, fill, TRUE),
                STATUS_SUCCESS);
    }
    if (out) {
      ULONG ringFrames = in ? 3 * m : 3 * std::max<ULONG>(48 * 8, m);
      ASSERT_EQ(t->RenderRing().Allocate(NonPagedPoolNx, ringFrames * renderFrameBytes_, renderFrameBytes_, fill,
                                         FALSE),
                STATUS_SUCCESS);
      if (in) t->RenderRing().Reset(frames * renderFrameBytes_);
    }
    t->SetMode(dsd ? 1 : 0, !dsd && renderFrameBytes_ == renderChannels_ * 4 ? 3 : 1);
    bufferFrames_ = frames;
    if (in) OpenReadFile();
  }
  void StartAsio(ULONG percent) {
    ASSERT_EQ(adapter_->StartUsbStreaming(TRUE), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->StartUsbStreaming(FALSE), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->SetUpAsioRenderPath(percent), STATUS_SUCCESS);
  }
  void StopAsio() {
    adapter_->TearDownAsioRenderPath();
    adapter_->AsioTransfer()->StopRequests();
    EXPECT_EQ(adapter_->StopUsbStreaming(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->StopUsbStreaming(FALSE), STATUS_SUCCESS);
    adapter_->AsioTransfer()->ResetRings();
  }

  void OpenReadFile() {
    current_ = this;
    for (auto &f : driver_.MajorFunction) f = Dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\DataPathAsio");
    ASSERT_EQ(IoCreateDevice(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &testDevice_), STATUS_SUCCESS);
    testDevice_->Flags |= DO_DIRECT_IO;
    testDevice_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(tvq7sim::File::Open(u"\\Device\\DataPathAsio", &file_), STATUS_SUCCESS);
  }
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    CAsioTransfer *t = current_->adapter_->AsioTransfer();
    if (sp->MajorFunction == IRP_MJ_READ) status = t->Read(device, irp, NormalPagePriority);
    else if (sp->MajorFunction == IRP_MJ_WRITE) status = t->Write(device, irp, NormalPagePriority);
    else if (sp->MajorFunction == IRP_MJ_CLEANUP) t->CancelFile(sp->FileObject);
    if (status == STATUS_PENDING) return status;
    if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  // An ASIO client on a thread of its own: two reads of a buffer each in
  // flight; each completed read is a buffer switch, which writes the next
  // output buffer (frame j of output: OutputSample(j, c)) when `out`.
  struct Read {
    std::vector<uint8_t> data;
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
  };
  static float OutputSample(uint64_t j, ULONG c, ULONG channels) {
    return float(1 + (j * channels + c) % (1 << 23)) / float(1 << 24);
  }
  void RunAsioClient(bool out, LONGLONG duration, float constant = 0) {
    stopClient_ = false;
    const ULONG readBytes = bufferFrames_ * captureFrameBytes_;
    tvq7sim::Thread client = machine().StartThread("asio client", [&, out, readBytes, constant] {
      Read reads[2];
      auto submit = [&](Read &r) {
        r.data.assign(readBytes, 0);
        r.done = false;
        file_.SubmitRead(r.data.data(), readBytes, [&r](const tvq7sim::IoResult &io) {
          r.status = io.status;
          r.done = true;
        });
      };
      submit(reads[0]);
      submit(reads[1]);
      int next = 0;
      std::vector<uint8_t> output(bufferFrames_ * renderFrameBytes_);
      while (!stopClient_) {
        Read &r = reads[next];
        if (!r.done) {
          machine().SleepFor(100 * 10);  // 100 us
          continue;
        }
        if (r.status != STATUS_SUCCESS) break;
        captured_.insert(captured_.end(), r.data.begin(), r.data.end());
        if (out) {
          for (ULONG k = 0; k < bufferFrames_; ++k, ++written_)
            for (ULONG c = 0; c < renderChannels_; ++c) {
              float v = constant != 0 ? constant : OutputSample(written_, c, renderChannels_);
              std::memcpy(&output[k * renderFrameBytes_ + c * 4], &v, 4);
            }
          ULONG_PTR got = 0;
          EXPECT_EQ(file_.Write(output.data(), ULONG(output.size()), &got), STATUS_SUCCESS);
          EXPECT_EQ(got, output.size());
        }
        submit(r);
        next ^= 1;
      }
      adapter_->AsioTransfer()->StopRequests();
      for (Read &r : reads)
        while (!r.done) machine().SleepFor(100 * 10);
    });
    machine().RunFor(duration);
    stopClient_ = true;
    client.Join();
  }

  // Played frames from the first non-silent one.
  std::vector<std::vector<uint32_t>> PlayedFromFirstSound() {
    tvq7hw::PlayedAudio played = device_->PlayedFrames(kRenderEndpoint);
    std::vector<std::vector<uint32_t>> frames;
    bool sound = false;
    for (size_t f = 0; f < played.Frames(); ++f) {
      std::vector<uint32_t> frame(played.channels);
      bool any = false;
      for (uint32_t c = 0; c < played.channels; ++c) {
        frame[c] = uint32_t(played.samples[f * played.channels + c]);
        any |= frame[c] != 0;
      }
      sound |= any;
      if (sound) frames.push_back(frame);
    }
    return frames;
  }

  static DataPathTest *current_;
  const tvq7hw::DeviceModel *model_ = nullptr;
  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  CUSBAudioAdapter *adapter_ = nullptr;
  IUSBAudioMiniport *original_ = nullptr;
  std::unique_ptr<FakeMiniport> fake_;
  ULONG renderChannels_ = 0, captureChannels_ = 0;
  ULONG renderFrameBytes_ = 0, captureFrameBytes_ = 0, bufferFrames_ = 0;
  DRIVER_OBJECT driver_ = {};
  PDEVICE_OBJECT testDevice_ = nullptr;
  tvq7sim::File file_;
  std::atomic<bool> stopClient_{false};
  std::vector<uint8_t> captured_;
  uint64_t written_ = 0;
};

DataPathTest *DataPathTest::current_ = nullptr;

class DataPathModelTest : public DataPathTest, public ::testing::WithParamInterface<const char *> {};

#if defined(__SANITIZE_THREAD__)
const LONGLONG kRun = kSecond;
#else
const LONGLONG kRun = 3 * kSecond;
#endif
// Frames a run plays at least, start-up included.
const size_t kMinFrames = size_t(kRun / kMillisecond) * 48 * 3 / 4;

// ---------------------------------------------------------------------------
// WDM render
// ---------------------------------------------------------------------------
TEST_P(DataPathModelTest, WdmRenderDataReachesTheDeviceSampleForSample) {
  Plug(GetParam());
  Start();
  // 16-bit stereo on the 0A12, 24-bit on every channel of the 0A14.
  ClientFormat f = renderChannels_ == 2 ? ClientFormat{1, 2, 16} : ClientFormat{1, renderChannels_, 24};
  fake_->SetRender(f);
  StartWdm(FALSE, f);
  machine().RunFor(kRun);
  auto played = PlayedFromFirstSound();
  ASSERT_GT(played.size(), kMinFrames);
  size_t mismatches = 0;
  for (size_t j = 0; j < played.size(); ++j)
    for (ULONG c = 0; c < renderChannels_; ++c) {
      int32_t s = RenderSample16(j, c);
      float expected = f.bits == 16 ? float(s) / 32768.0f : float(s * 256) / 8388608.0f;
      if (played[j][c] != FloatWord(expected) && mismatches++ < 5)
        ADD_FAILURE() << "frame " << j << " channel " << c << ": " << std::hex << played[j][c] << " instead of "
                      << FloatWord(expected);
    }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(device_->RenderStatistics(kRenderEndpoint).underruns, 0u);
  StopWdm(FALSE);
  // Every client byte consumed was silenced at its source and counted.
  EXPECT_EQ(fake_->silenced_.load(), fake_->advancedBytes_[0].load());
  EXPECT_GE(fake_->advancedBytes_[0].load(), played.size() * f.BlockAlign());
  EXPECT_EQ(adapter_->RenderQueuedBytes(), 0u);
  EXPECT_EQ(fake_->inside_.load(), 0);
}

TEST_P(DataPathModelTest, AStreamThatStopsSupplyingPlaysSilenceAndNotifiesOncePerTransfer) {
  Plug(GetParam());
  Start();
  ClientFormat f{1, 2, 16};
  fake_->SetRender(f, 0x2000);
  StartWdm(FALSE, f);
  machine().RunFor(500 * kMillisecond);
  const ENGINE_STATISTICS &s = adapter_->EngineStatistics();
  // Supplying: each transfer advances the position; the port hears of each
  // completion.
  uint64_t n0 = fake_->notifies_[0], a0 = fake_->advances_[0], c0 = s.Direction[ENGINE_RENDER].Completions;
  machine().RunFor(500 * kMillisecond);
  uint64_t completions = s.Direction[ENGINE_RENDER].Completions - c0;
  EXPECT_NEAR(double(fake_->advances_[0] - a0), double(completions), 2);
  EXPECT_NEAR(double(fake_->notifies_[0] - n0), double(completions), 2);
  // Starving: no position, one more notification per transfer.
  fake_->supply_ = false;
  machine().RunFor(100 * kMillisecond);
  size_t playedBefore = device_->PlayedFrames(kRenderEndpoint).Frames();
  n0 = fake_->notifies_[0];
  a0 = fake_->advances_[0];
  c0 = s.Direction[ENGINE_RENDER].Completions;
  machine().RunFor(500 * kMillisecond);
  completions = s.Direction[ENGINE_RENDER].Completions - c0;
  ASSERT_GT(completions, 50u);
  EXPECT_EQ(fake_->advances_[0] - a0, 0u);
  EXPECT_NEAR(double(fake_->notifies_[0] - n0), 2.0 * double(completions), 2);
  tvq7hw::PlayedAudio played = device_->PlayedFrames(kRenderEndpoint);
  ASSERT_GT(played.Frames(), playedBefore + 20000);
  size_t sound = 0;
  for (size_t i = playedBefore * played.channels; i < played.samples.size(); ++i) sound += played.samples[i] != 0;
  EXPECT_EQ(sound, 0u);
  // And before it stopped supplying, the constant played.
  EXPECT_EQ(uint32_t(played.samples[(playedBefore - 30000) * played.channels]), FloatWord(0x2000 / 32768.0f));
  StopWdm(FALSE);
}

// ---------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------
// Counting capture words: sample c of frame f is f * channels + c.
size_t CountingBreaks(const std::vector<uint8_t> &bytes, ULONG clientChannels, ULONG deviceChannels,
                      size_t *frames) {
  size_t n = bytes.size() / 4 / clientChannels, breaks = 0;
  *frames = n;
  if (!n) return 0;
  std::vector<uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), w.size() * 4);
  uint32_t first = w[0] / deviceChannels;
  for (size_t f = 0; f < n; ++f)
    for (ULONG c = 0; c < clientChannels; ++c)
      if (w[f * clientChannels + c] != uint32_t((first + f) * deviceChannels + c)) {
        if (breaks++ < 3)
          ADD_FAILURE() << "frame " << f << " channel " << c << ": " << w[f * clientChannels + c] << " instead of "
                        << (first + f) * deviceChannels + c;
      }
  return breaks;
}

TEST_P(DataPathModelTest, CapturedDataReachesTheWdmClientAndTheCaptureRingUnchanged) {
  Plug(GetParam());
  Start();
  tvq7hw::CaptureSource counting;
  counting.kind = tvq7hw::CaptureSource::Counting;
  device_->SetCaptureSource(kCaptureEndpoint, counting);
  device_->SetClockErrorPpm(300);
  // The WDM client takes the first two channels as float (a plain copy of
  // the device's words); the ASIO reads take every channel.
  ClientFormat f{3, 2, 32};
  fake_->SetCapture(f);
  PrepareAsio(true, false, 64);
  StartWdm(TRUE, f);
  ASSERT_EQ(adapter_->StartUsbStreaming(TRUE), STATUS_SUCCESS);
  RunAsioClient(false, kRun);
  EXPECT_EQ(adapter_->StopUsbStreaming(TRUE), STATUS_SUCCESS);
  StopWdm(TRUE);
  // WDM: every frame, in order.
  ASSERT_EQ(fake_->Segments().size(), 1u);
  size_t frames = 0;
  EXPECT_EQ(CountingBreaks(fake_->Segments()[0], 2, captureChannels_, &frames), 0u);
  EXPECT_GT(frames, size_t(kRun / kSecond * 47000));
  EXPECT_EQ(fake_->restarts_.load(), 0u);
  EXPECT_EQ(fake_->advancedBytes_[1].load(), fake_->Segments()[0].size());
  // ASIO: whole buffers of every channel, in order.
  size_t asioFrames = 0;
  EXPECT_EQ(CountingBreaks(captured_, captureChannels_, captureChannels_, &asioFrames), 0u);
  EXPECT_EQ(captured_.size() % (64 * captureFrameBytes_), 0u);
  EXPECT_GT(asioFrames, size_t(kRun / kSecond * 47000));
}

TEST_P(DataPathModelTest, ACaptureQueueRunningEmptyRestartsTheClientAtTheBufferStart) {
  Plug(GetParam());
  Start();
  tvq7hw::CaptureSource counting;
  counting.kind = tvq7hw::CaptureSource::Counting;
  device_->SetCaptureSource(kCaptureEndpoint, counting);
  ClientFormat f{3, captureChannels_, 32};
  fake_->SetCapture(f);
  StartWdm(TRUE, f);
  machine().RunFor(300 * kMillisecond);
  EXPECT_EQ(fake_->restarts_.load(), 0u);
  // The client stops reading: 100 ms of space, then the queue is empty.
  fake_->hold_ = true;
  machine().RunFor(150 * kMillisecond);
  EXPECT_GE(fake_->restarts_.load(), 1u);
  fake_->hold_ = false;
  machine().RunFor(300 * kMillisecond);
  uint64_t restarts = fake_->restarts_;
  machine().RunFor(300 * kMillisecond);
  EXPECT_EQ(fake_->restarts_.load(), restarts);
  StopWdm(TRUE);
  // After the restart the data start at the buffer's start and run on in
  // order: the last piece is whole.
  const auto &last = fake_->Segments().back();
  size_t frames = 0;
  EXPECT_EQ(CountingBreaks(last, captureChannels_, captureChannels_, &frames), 0u);
  EXPECT_GT(frames, size_t(20000));
}

// ---------------------------------------------------------------------------
// WDM and ASIO render together
// ---------------------------------------------------------------------------
// Render only ASIO: the ring is read as each transfer is built. A test
// writer keeps it full, as the write thread does.
TEST_P(DataPathModelTest, WdmAndRenderOnlyAsioAreSummedAsTheConvertersSay) {
  Plug(GetParam());
  Start();
  ClientFormat f{1, 2, 16};
  fake_->SetRender(f, 0x6000);  // 0.75
  StartWdm(FALSE, f);
  PrepareAsio(false, true, 64);
  CAudioRing &ring = adapter_->AsioTransfer()->RenderRing();
  // ASIO: 0.75 on every channel, the ring kept full.
  std::vector<uint8_t> block(ring.Size());
  for (size_t i = 0; i < block.size(); i += 4) {
    float v = 0.75f;
    std::memcpy(&block[i], &v, 4);
  }
  ring.Write(block.data(), ring.Size(), FALSE);
  ring.Start();
  ASSERT_EQ(adapter_->StartUsbStreaming(FALSE), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->SetUpAsioRenderPath(0), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  tvq7sim::Thread writer = machine().StartThread("ring writer", [&] {
    while (!stop) {
      ULONG room = ring.Size() - ring.Fill();
      room -= room % renderFrameBytes_;
      if (room) ring.Write(block.data(), room, FALSE);
      machine().SleepFor(kMillisecond);
    }
  });
  machine().RunFor(kRun);
  stop = true;
  writer.Join();
  auto played = PlayedFromFirstSound();
  ASSERT_GT(played.size(), kMinFrames);
  // Float devices add without clamping: 0.75 + 0.75 = 1.5 where both are;
  // channels only ASIO has carry 0.75.
  size_t both = 0, bad = 0;
  for (size_t j = played.size() / 2; j < played.size(); ++j)
    for (ULONG c = 0; c < renderChannels_; ++c) {
      uint32_t expected = FloatWord(c < 2 ? 1.5f : 0.75f);
      if (played[j][c] == expected) both++;
      else if (bad++ < 5)
        ADD_FAILURE() << "frame " << j << " channel " << c << ": " << std::hex << played[j][c];
    }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(both, size_t(20000));
  EXPECT_EQ(ring.Debt(), 0);
  adapter_->TearDownAsioRenderPath();
  EXPECT_EQ(adapter_->StopUsbStreaming(FALSE), STATUS_SUCCESS);
  StopWdm(FALSE);
}

// ---------------------------------------------------------------------------
// Capture-driven ASIO: output written into queued transfers a margin ahead
// ---------------------------------------------------------------------------
TEST_P(DataPathModelTest, AsioOutputIsWrittenIntoQueuedTransfersInOrder) {
  Plug(GetParam());
  Start();
  PrepareAsio(true, true, 256);
  StartAsio(50);
  CAsioRenderPath *path = adapter_->AsioRenderPath();
  EXPECT_TRUE(path->IsActive());
  EXPECT_EQ(path->Margin(), 420 * LONG(renderFrameBytes_));
  RunAsioClient(true, kRun);
  const ASIO_RENDER_STATISTICS &s = path->Statistics();
  EXPECT_EQ(s.CaptureRingStarts, 1u);
  EXPECT_GT(s.BytesPlaced, uint64_t(kRun / kSecond - 1) * 48000 * renderFrameBytes_);
  EXPECT_EQ(s.BytesLate, 0u);
  EXPECT_EQ(s.NegativeMargins, 0u);
  EXPECT_GE(s.LowestMargin, 0);
  auto played = PlayedFromFirstSound();
  ASSERT_GT(played.size(), kMinFrames);
  size_t bad = 0;
  for (size_t j = 0; j < played.size(); ++j)
    for (ULONG c = 0; c < renderChannels_; ++c)
      if (played[j][c] != FloatWord(OutputSample(j, c, renderChannels_)) && bad++ < 5)
        ADD_FAILURE() << "frame " << j << " channel " << c << ": " << std::hex << played[j][c] << " instead of "
                      << FloatWord(OutputSample(j, c, renderChannels_));
  EXPECT_EQ(bad, 0u);
  EXPECT_GE(written_, played.size());
  StopAsio();
  EXPECT_FALSE(path->IsActive());
}

// ASIO output that comes too late for the transfer playing: the margin goes
// below 0 at a render completion, the bytes are not placed, and the
// transfer plays what it held (here the WDM stream's 0.25).
TEST_P(DataPathModelTest, AsioOutputTooLateLeavesTheTransferAsItWas) {
  Plug(GetParam());
  Start();
  ClientFormat f{1, 2, 16};
  fake_->SetRender(f, 0x2000);  // 0.25
  StartWdm(FALSE, f);
  PrepareAsio(true, true, 256);
  // A margin of about 3 ms.
  StartAsio(10);
  CAsioRenderPath *path = adapter_->AsioRenderPath();
  const ASIO_RENDER_STATISTICS &s = path->Statistics();
  uint64_t before = 0;
  tvq7sim::Thread late = machine().StartThread("late", [&] {
    machine().SleepFor(kRun / 3);
    before = s.NegativeMargins;
    // Capture completions (and with them the ASIO output) come 6 ms late
    // for a while; render transfers go on completing.
    device_->DelayCompletions(kCaptureEndpoint, 40, 6);
  });
  RunAsioClient(true, kRun, 0.5f);
  late.Join();
  EXPECT_GT(s.NegativeMargins, before);
  EXPECT_LT(s.LowestMargin, 0);
  EXPECT_GT(s.BytesLate, 0u);
  auto played = PlayedFromFirstSound();
  size_t first = 0;
  while (first < played.size() && played[first][0] != FloatWord(0.75f)) ++first;
  ASSERT_LT(first, played.size());
  size_t held = 0, both = 0, other = 0;
  for (size_t j = first; j < played.size(); ++j) {
    if (played[j][0] == FloatWord(0.75f)) both++;
    else if (played[j][0] == FloatWord(0.25f)) held++;
    else other++;
  }
  EXPECT_GT(held, 0u);
  EXPECT_GT(both, kMinFrames / 2);
  EXPECT_EQ(other, 0u);
  StopAsio();
  StopWdm(FALSE);
}

// The margin at a render restart: computed again, and the capture ring
// started again from the next render completion; the output goes on.
TEST_P(DataPathModelTest, ARenderRestartComputesTheMarginAgain) {
  Plug(GetParam());
  Start();
  PrepareAsio(true, true, 256);
  StartAsio(50);
  CAsioRenderPath *path = adapter_->AsioRenderPath();
  const ASIO_RENDER_STATISTICS &s = path->Statistics();
  uint64_t placed = 0;
  tvq7sim::Thread restart = machine().StartThread("restart", [&] {
    machine().SleepFor(kRun / 3);
    EXPECT_EQ(s.MarginResets, 1u);
    EXPECT_EQ(s.CaptureRingStarts, 1u);
    // Every render transfer in flight 70 frames late: render restarts.
    device_->DelayCompletions(kRenderEndpoint, 8, 70);
    machine().SleepFor(500 * kMillisecond);
    placed = s.BytesPlaced;
  });
  RunAsioClient(true, kRun + kSecond);
  restart.Join();
  EXPECT_EQ(adapter_->EngineStatistics().Direction[ENGINE_RENDER].Restarts, 1u);
  EXPECT_EQ(s.MarginResets, 2u);
  EXPECT_EQ(s.CaptureRingStarts, 2u);
  EXPECT_GT(s.BytesPlaced, placed + 48000 * renderFrameBytes_ / 2);
  StopAsio();
}

// Native DSD: the ASIO render converter passes the 32-bit words through
// untouched.
TEST_F(DataPathTest, NativeDsdOutputPassesThroughUnchanged) {
  Plug("0A12");
  Start();
  ASSERT_TRUE(adapter_->IsDsdSupported());
  ASSERT_EQ(adapter_->SelectStreamingMode(1), STATUS_SUCCESS);
  PrepareAsio(true, true, 256, true);
  StartAsio(50);
  ASSERT_EQ(adapter_->EngineStatistics().Direction[ENGINE_RENDER].Starts, 1u);
  // Words no arithmetic would leave alone: 0xFFFFFFFF, 0x80000000, patterns.
  const uint32_t kWords[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x69696969u, 0x12345678u, 0xA5A5A5A5u};
  CAudioRing &ring = adapter_->AsioTransfer()->RenderRing();
  EXPECT_EQ(ring.FillByte(), AUDIO_RING_DSD_FILL);
  stopClient_ = false;
  tvq7sim::Thread writer = machine().StartThread("dsd writer", [&] {
    uint64_t word = 0;
    std::vector<uint8_t> block(64 * renderFrameBytes_);
    while (!stopClient_) {
      if (ring.Size() - ring.Fill() >= block.size()) {
        for (size_t i = 0; i < block.size(); i += 4, ++word) std::memcpy(&block[i], &kWords[word % 6], 4);
        ring.Write(block.data(), ULONG(block.size()), TRUE);
      }
      machine().SleepFor(200 * 10);
    }
  });
  RunAsioClient(false, kRun);
  stopClient_ = true;
  writer.Join();
  tvq7hw::PlayedAudio played = device_->PlayedFrames(kRenderEndpoint);
  size_t start = 0;
  while (start < played.samples.size() && uint32_t(played.samples[start]) != kWords[0]) ++start;
  ASSERT_LT(start, played.samples.size());
  // Before the client's words every transfer idles on the ring's fill byte.
  size_t idle = 0;
  for (size_t i = 0; i < start; ++i) idle += uint32_t(played.samples[i]) == 0x96969696u;
  EXPECT_GT(start, 0u);
  EXPECT_EQ(idle, start);
  size_t matched = 0, bad = 0;
  for (size_t i = start; i < played.samples.size(); ++i) {
    if (uint32_t(played.samples[i]) == kWords[(i - start) % 6]) matched++;
    else if (bad++ < 5)
      ADD_FAILURE() << "sample " << i << ": " << std::hex << uint32_t(played.samples[i]);
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(matched, kMinFrames);
  StopAsio();
  adapter_->AsioTransfer()->FreeRings();
  EXPECT_EQ(adapter_->SelectStreamingMode(0), STATUS_SUCCESS);
}

// "USB Margin" overrides the computed margin, whatever the percent.
TEST_P(DataPathModelTest, TheUsbMarginSettingOverridesTheComputedMargin) {
  Plug(GetParam());
  Start();
  g_TransferSettings.UsbMargin = 64;
  PrepareAsio(true, true, 256);
  StartAsio(100);
  EXPECT_EQ(adapter_->AsioRenderPath()->Margin(), 64 * LONG(renderFrameBytes_));
  RunAsioClient(true, kSecond);
  EXPECT_GT(adapter_->AsioRenderPath()->Statistics().BytesPlaced, 0u);
  StopAsio();
  g_TransferSettings.UsbMargin = 0;
}

// Old-fashioned transfers: no margin, the ring is read as each transfer is
// built; the output still reaches the device in order.
TEST_P(DataPathModelTest, OldFashionedTransfersTakeAsioOutputAsTheyAreBuilt) {
  Plug(GetParam());
  tvq7sim::Registry::Current().SetDword(pnp().DeviceParametersKey(pdo_), u"ForceOldFashionedTransfer", 1);
  Start();
  ASSERT_EQ(g_TransferSettings.RenderMsPerTransfer, 2u);
  PrepareAsio(true, true, 256);
  StartAsio(50);
  RunAsioClient(true, kRun);
  const ASIO_RENDER_STATISTICS &s = adapter_->AsioRenderPath()->Statistics();
  EXPECT_EQ(s.BytesPlaced, 0u);
  EXPECT_EQ(s.NegativeMargins, 0u);
  // The ring holds one buffer ahead of transfers built 6 ms before they
  // play: a capture completion late by a latency spike can leave a transfer
  // short (silence, and as many frames dropped later to stay in step). What
  // plays is the output in order, with at most such gaps.
  auto played = PlayedFromFirstSound();
  ASSERT_GT(played.size(), kMinFrames);
  size_t matched = 0, gaps = 0, bad = 0;
  uint64_t next = 0;
  for (size_t j = 0; j < played.size(); ++j) {
    if (played[j][0] == 0) continue;
    float v;
    std::memcpy(&v, &played[j][0], 4);
    uint64_t index = uint64_t(std::lround(double(v) * (1 << 24))) - 1;
    if (index % renderChannels_ || index / renderChannels_ < next) {
      bad++;
      continue;
    }
    uint64_t frame = index / renderChannels_;
    gaps += frame != next;
    next = frame + 1;
    bool whole = true;
    for (ULONG c = 0; c < renderChannels_; ++c) whole &= played[j][c] == FloatWord(OutputSample(frame, c, renderChannels_));
    matched += whole;
    bad += !whole;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_LE(gaps, 4u);
  EXPECT_GT(matched, played.size() * 99 / 100);
  StopAsio();
}

// An integer device: the sum saturates. 16-bit 0x6000 and 24-bit 0x600000
// are both 0x60000000 as 32-bit values; their sum clamps to 0x7FFFFFFF,
// which the device's 24 bits carry as 0x7FFFFF.
TEST_F(DataPathTest, OnAnIntegerDeviceWdmPlusAsioSaturates) {
  Plug("vendor_class");
  Start();
  ASSERT_EQ(renderFrameBytes_, renderChannels_ * 3);
  ClientFormat f{1, 1, 16};  // mono: channel 1 carries ASIO alone
  fake_->SetRender(f, 0x6000);
  StartWdm(FALSE, f);
  PrepareAsio(false, true, 64);
  CAudioRing &ring = adapter_->AsioTransfer()->RenderRing();
  std::vector<uint8_t> block(ring.Size());
  for (size_t i = 0; i + 3 <= block.size(); i += 3) {
    block[i] = 0x00;
    block[i + 1] = 0x00;
    block[i + 2] = 0x60;
  }
  ring.Write(block.data(), ring.Size(), FALSE);
  ring.Start();
  ASSERT_EQ(adapter_->SetUpAsioRenderPath(0), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  tvq7sim::Thread writer = machine().StartThread("ring writer", [&] {
    while (!stop) {
      ULONG room = ring.Size() - ring.Fill();
      room -= room % renderFrameBytes_;
      if (room) ring.Write(block.data(), room, FALSE);
      machine().SleepFor(kMillisecond);
    }
  });
  machine().RunFor(kRun * 2 / 3 + kSecond / 3);
  stop = true;
  writer.Join();
  tvq7hw::PlayedAudio played = device_->PlayedFrames(kRenderEndpoint);
  ASSERT_GT(played.Frames(), kMinFrames / 2);
  size_t saturated = 0, bad = 0;
  for (size_t j = played.Frames() / 2; j < played.Frames(); ++j) {
    int32_t both = played.samples[j * played.channels], alone = played.samples[j * played.channels + 1];
    if (both == 0x7FFFFF && alone == 0x600000) saturated++;
    else if (bad++ < 5)
      ADD_FAILURE() << "frame " << j << ": " << std::hex << both << " " << alone;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(saturated, kMinFrames / 8);
  adapter_->TearDownAsioRenderPath();
  StopWdm(FALSE);
}

// The queues count what they hold, and take nothing once the device is
// going away.
TEST_F(DataPathTest, QueuesAreRefusedAfterRemoval) {
  Plug("0A12");
  // A second device keeps the driver loaded after the first one goes.
  tvq7hw::AudioDevice other(*model_);
  ASSERT_EQ(controller_->Plug(other), STATUS_SUCCESS);
  Start();
  PDEVICE_OBJECT otherPdo = controller_->FunctionPdo(other, tvq7sim::ToU16(model_->hardwareId.c_str()));
  ASSERT_NE(otherPdo, nullptr);
  ASSERT_EQ(pnp().DeviceArrived(otherPdo), STATUS_SUCCESS);
  std::vector<uint8_t> data(960);
  adapter_->QueueRenderData(data.data(), 480);
  adapter_->QueueRenderData(data.data() + 480, 480);
  adapter_->QueueRenderData(nullptr, 480);
  adapter_->QueueRenderData(data.data(), 0);
  EXPECT_EQ(adapter_->RenderQueuedBytes(), 960u);
  adapter_->FlushRenderData();
  EXPECT_EQ(adapter_->RenderQueuedBytes(), 0u);
  CUSBAudioAdapter *adapter = adapter_;
  adapter->AddRef();
  adapter->SetMiniport(original_);
  adapter_ = nullptr;
  controller_->Unplug(*device_);
  adapter->QueueRenderData(data.data(), 480);
  adapter->QueueCaptureBuffer(data.data(), 480, FALSE);
  EXPECT_EQ(adapter->RenderQueuedBytes(), 0u);
  adapter->Release();
  controller_->Unplug(other);
}

INSTANTIATE_TEST_SUITE_P(Models, DataPathModelTest, ::testing::Values("0A12", "0A14"));

}  // namespace
