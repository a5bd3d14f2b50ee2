// A Windows audio client and an ASIO client playing at once, as Windows runs
// them: the device plugged, the audio driver started by Plug and Play, the
// audio engine stand-in playing constant levels on the wave filter's render
// pin while an ASIO client on the "\asio" channel writes the signal that
// numbers every frame. What the device played is checked frame by frame:
// each frame is silence, the WDM levels alone, the ASIO frame alone, or the
// two summed as the device format sums them (a float device adds without
// clamping, an integer one saturates), in the order the clients started and
// stopped. Stopping either client leaves the other's audio as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "asio_rig.h"
#include "asio_session.h"
#include "asio_signal.h"
#include "audio_engine.h"
#include "linked_driver.h"
#include "tvq7sim/win32.h"

namespace {

using tvq7tool::AsioRig;
using tvq7tool::AsioSessionOptions;
using tvq7tool::AsioSessionResult;
using tvq7tool::SignalFormat;
using tvq7tool::SignalPattern;
using tvq7tool::SimMachine;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kAsioMs = 600;
#else
constexpr uint32_t kAsioMs = 1500;
#endif
constexpr uint32_t kWdmAloneMs = 300;
constexpr uint32_t kWideMargin = 288;  // "USB Margin" that streams cleanly under the realistic timing

// The WDM client's levels, 16-bit PCM: +0.25 left, -0.375 right. Signal
// codes near full scale go beyond it once these are added.
constexpr int16_t kLeft = 0x2000, kRight = -0x3000;

bool ExactTiming() {
  const char *schedule = std::getenv("TVQ7_SCHEDULE");
  return !schedule || std::strcmp(schedule, "concurrent") != 0;
}

// One sample of a played frame: PCM as its canonical left-aligned 32-bit
// value, float as itself.
struct Sample {
  int64_t i = 0;
  float f = 0;
};

Sample Read(const SignalFormat &fmt, const uint8_t *p) {
  Sample s;
  if (fmt.isFloat) {
    std::memcpy(&s.f, p, 4);
  } else {
    uint32_t u = 0;
    for (uint32_t b = 0; b < fmt.bytesPerSample; ++b) u |= uint32_t(p[b]) << (8 * (4 - fmt.bytesPerSample + b));
    s.i = int32_t(u);
  }
  return s;
}

void Write(const SignalFormat &fmt, const Sample &s, uint8_t *p) {
  if (fmt.isFloat) {
    std::memcpy(p, &s.f, 4);
  } else {
    const uint32_t u = uint32_t(int32_t(s.i));
    for (uint32_t b = 0; b < fmt.bytesPerSample; ++b) p[b] = uint8_t(u >> (8 * (4 - fmt.bytesPerSample + b)));
  }
}

// The WDM level of channel c as the device carries it.
Sample Level(const SignalFormat &fmt, uint32_t c) {
  const int16_t v = c == 0 ? kLeft : c == 1 ? kRight : 0;
  Sample s;
  s.i = int64_t(v) * 65536;
  s.f = float(v) / 32768.0f;
  return s;
}

// Two contributions summed as the device format sums them; *beyond: the
// exact sum lies outside full scale.
Sample Sum(const SignalFormat &fmt, const Sample &a, const Sample &b, bool *beyond) {
  Sample s;
  if (fmt.isFloat) {
    s.f = a.f + b.f;
    *beyond = s.f > 1.0f || s.f < -1.0f;
  } else {
    const int64_t v = a.i + b.i;
    *beyond = v > INT32_MAX || v < INT32_MIN;
    s.i = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
  }
  return s;
}

// What the device played, as runs of one kind of frame.
enum class Kind { Silence, Wdm, Asio, Mix, Bad };

const char *KindName(Kind k) {
  switch (k) {
    case Kind::Silence: return "silence";
    case Kind::Wdm: return "wdm";
    case Kind::Asio: return "asio";
    case Kind::Mix: return "mix";
    default: return "bad";
  }
}

void PrintTo(Kind k, std::ostream *os) { *os << KindName(k); }

struct Segment {
  Kind kind;
  uint64_t frames;
  uint64_t firstSignalFrame;  // asio and mix runs: the signal frame they start with
};

struct Played {
  std::vector<Segment> runs;
  uint64_t beyondFullScale = 0;  // mixed samples whose exact sum is beyond full scale
  uint64_t clamped = 0;          // of which played at full scale (integer devices)
  float loudest = 0;             // float devices: the largest magnitude played
  std::string firstBad;
  std::string Describe() const {
    std::string s;
    for (const Segment &r : runs) {
      s += std::string(s.empty() ? "" : ", ") + KindName(r.kind) + " " + std::to_string(r.frames);
      if (r.kind == Kind::Asio || r.kind == Kind::Mix) s += " (from signal frame " + std::to_string(r.firstSignalFrame) + ")";
    }
    return s;
  }
};

// Classifies every played frame. The signal goes on frame by frame within a
// session and starts again at frame 1 with the next one; a frame that is
// none of the four is bad.
Played Classify(const uint8_t *bytes, size_t frames, const SignalFormat &fmt) {
  Played out;
  const uint32_t fb = fmt.FrameBytes();
  std::vector<uint8_t> wdm(fb, 0), asio(fb), mix(fb);
  for (uint32_t c = 0; c < fmt.channels && c < 2; ++c) Write(fmt, Level(fmt, c), &wdm[c * fmt.bytesPerSample]);
  const std::vector<uint8_t> silence(fb, 0);
  uint64_t next = 1;  // the signal frame expected next
  auto add = [&](Kind k, uint64_t signalFrame) {
    if (!out.runs.empty() && out.runs.back().kind == k) {
      out.runs.back().frames++;
    } else {
      out.runs.push_back({k, 1, signalFrame});
    }
  };
  for (size_t k = 0; k < frames; ++k) {
    const uint8_t *frame = bytes + k * fb;
    bool matched = false;
    // The next signal frame, or frame 1 of a new session.
    for (uint64_t n : {next, uint64_t(1)}) {
      tvq7tool::SignalFrame(fmt, SignalPattern::FrameCode, n, asio.data());
      if (std::memcmp(frame, asio.data(), fb) == 0) {
        add(Kind::Asio, n);
        next = n + 1;
        matched = true;
        break;
      }
      uint64_t beyond = 0, clamped = 0;
      for (uint32_t c = 0; c < fmt.channels; ++c) {
        const uint8_t *a = &asio[c * fmt.bytesPerSample];
        Sample s = Read(fmt, a);
        if (c < 2) {
          bool over = false;
          s = Sum(fmt, Level(fmt, c), s, &over);
          if (over) {
            beyond++;
            if (!fmt.isFloat && (s.i == INT32_MAX || s.i == INT32_MIN)) clamped++;
          }
        }
        Write(fmt, s, &mix[c * fmt.bytesPerSample]);
      }
      if (std::memcmp(frame, mix.data(), fb) == 0) {
        add(Kind::Mix, n);
        out.beyondFullScale += beyond;
        out.clamped += clamped;
        if (fmt.isFloat) {
          for (uint32_t c = 0; c < 2 && c < fmt.channels; ++c)
            out.loudest = std::max(out.loudest, std::abs(Read(fmt, frame + c * fmt.bytesPerSample).f));
        }
        next = n + 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (std::memcmp(frame, wdm.data(), fb) == 0) {
      add(Kind::Wdm, 0);
    } else if (std::memcmp(frame, silence.data(), fb) == 0) {
      add(Kind::Silence, 0);
    } else {
      if (out.firstBad.empty())
        out.firstBad = "played frame " + std::to_string(k) + " is neither silence, the WDM levels, signal frame " +
                       std::to_string(next) + " nor their sum";
      add(Kind::Bad, 0);
    }
  }
  return out;
}

// An ASIO session on a user-mode thread of its own.
struct AsioThread {
  AsioSessionOptions options;
  AsioSessionResult result;
  std::atomic<bool> streaming{false}, done{false};
  HANDLE thread = nullptr;

  static DWORD WINAPI Main(LPVOID p) {
    AsioThread *t = static_cast<AsioThread *>(p);
    t->result = tvq7tool::RunAsioSession(t->options);
    t->done = true;
    return 0;
  }
  bool Start() {
    auto onStage = options.onStage;
    options.onStage = [this, onStage](int stage) {
      if (onStage) onStage(stage);
      if (stage == 0) streaming = true;
    };
    thread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    return thread != nullptr;
  }
  void Join() {
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
};

struct MixRun {
  bool started = false;
  std::string rigError, error;
  SignalFormat format;
  AsioSessionResult first, second;
  tvq7ae::Format pin;
  tvq7ae::Glitches wdmGlitches;
  bool wdmOpened = false;
  Played played;
  uint64_t lateBytes = 0, underruns = 0;
  size_t openHandles = 0;
  size_t leakedBytes = 0;
  std::vector<std::string> violations;
};

// WDM alone, then with a first ASIO session, alone again once it stopped,
// then with a second session during which the WDM client closes, the ASIO
// client last.
MixRun RunMix(const std::string &model) {
  MixRun run;
  SimMachine::Options mo;
  SimMachine machine(mo);
  const size_t poolBefore = machine.PoolBytes();
  {
    tvq7tool::ResetLinkedAudioDriver();
    AsioRig::Options ro;
    if (model.find('/') != std::string::npos) {
      ro.deviceFile = model;
    } else {
      ro.model = model;
    }
    ro.capture = tvq7tool::CaptureSignal::Silence;
    ro.keepPlayed = true;
    ro.inf = TVQ7AUDIO_INF;
    ro.driverEntry = tvq7tool::LinkedAudioDriverEntry();
    AsioRig rig(ro);
    run.rigError = rig.Error();
    run.started = rig.Started();
    if (run.started) {
      rig.SetDeviceValue(u"USB Margin", kWideMargin);
      tvq7ae::EngineOptions eo;
      const std::u16string filter = rig.WaveInterfacePath();
      eo.listInterfaces = [filter](const GUID &) { return std::vector<std::u16string>{filter}; };
      uint32_t renderBits = 0;
      tvq7tool::DeviceCounts counts;
      {
        tvq7ae::AudioEngine engine(eo);
        // The WDM client: exclusive stereo 16-bit, the same levels for ever.
        tvq7ae::StreamRequest r;
        r.exclusive = true;
        r.client = {48000, 2, 16, false};
        r.renderBytes = [](uint8_t *bytes, size_t frames) {
          for (size_t i = 0; i < frames; ++i) {
            std::memcpy(bytes + i * 4, &kLeft, 2);
            std::memcpy(bytes + i * 4 + 2, &kRight, 2);
          }
          return frames;
        };
        tvq7ae::Stream *wdm = engine.Open(r, &run.error);
        run.wdmOpened = wdm != nullptr;
        if (wdm) {
          run.pin = wdm->PinFormat();
          engine.RunUntil([] { return false; }, kWdmAloneMs);
          AsioThread first, second;
          auto session = [&](AsioThread &t) {
            t.options.channelPath = tvq7tool::ChannelPathOf(filter);
            t.options.bufferFrames = 128;
            t.options.seconds = kAsioMs / 1000.0;
            t.options.onStage = [&](int stage) {
              if (stage == 0) renderBits = rig.RenderBits();
              // Before the last client stops: the FIFO running dry after it is no fault.
              if (stage == 1 && &t == &second) counts = rig.Counts();
            };
            return t.Start();
          };
          if (session(first)) {
            engine.RunUntil([&] { return first.done.load(); });
            first.Join();
          }
          run.first = first.result;
          engine.RunUntil([] { return false; }, kWdmAloneMs);
          if (session(second)) {
            engine.RunUntil([&] { return second.streaming.load() || second.done.load(); });
            engine.RunUntil([] { return false; }, kAsioMs / 3);
            run.wdmGlitches = wdm->GlitchCounts();
            engine.Close(wdm);
            second.Join();
          }
          run.second = second.result;
        }
      }
      run.openHandles = tvq7sim::win32::OpenHandleCount();
      run.lateBytes = counts.lateBytes;
      run.underruns = counts.underruns;
      const AsioSessionResult &s = run.first;
      if (s.formatTag) {
        run.format = SignalFormat{s.renderChannels, s.renderBits / 8, s.formatTag == 3, 0};
        uint32_t channels = 0;
        std::vector<uint8_t> bytes = rig.Played(run.format.bytesPerSample, run.format.isFloat, renderBits, &channels);
        if (run.format.Valid() && channels == run.format.channels) {
          const uint32_t fb = run.format.FrameBytes();
          size_t frames = bytes.size() / fb;
          while (frames && std::all_of(bytes.begin() + (frames - 1) * fb, bytes.begin() + frames * fb,
                                       [](uint8_t b) { return !b; }))
            --frames;
          run.played = Classify(bytes.data(), frames, run.format);
        }
      }
    }
    rig.Unplug();
    AsioRig::ShutdownDrivers();
  }
  const size_t poolAfter = machine.PoolBytes();
  run.leakedBytes = poolAfter > poolBefore ? poolAfter - poolBefore : 0;
  run.violations = machine.Violations();
  return run;
}

class WdmAsioMixTest : public testing::TestWithParam<const char *> {};

TEST_P(WdmAsioMixTest, BothClientsReachTheDeviceSummedAndEachStopsAlone) {
  MixRun r = RunMix(GetParam());
  ASSERT_EQ(r.rigError, "");
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.wdmOpened) << r.error;
  EXPECT_EQ(r.first.refusedAt, "") << "error " << r.first.error;
  EXPECT_EQ(r.second.refusedAt, "") << "error " << r.second.error;
  EXPECT_TRUE(r.first.closedCleanly);
  EXPECT_TRUE(r.second.closedCleanly);
  ASSERT_TRUE(r.format.Valid());
  const Played &p = r.played;
  const std::string device = GetParam();
  std::cout << "[ played   ] " << device.substr(device.rfind('/') + 1) << " (" << r.format.channels << " ch, "
            << (r.format.isFloat ? "float" : std::to_string(r.format.bytesPerSample * 8) + "-bit PCM")
            << "; WDM pin " << r.pin.Describe() << "): " << p.Describe() << "; " << p.beyondFullScale
            << " mixed samples beyond full scale, " << p.clamped << " clamped, loudest " << p.loudest << "\n";
  // The order the clients played in: silence until the first transfer, the
  // WDM levels, both, the levels alone once the first session stopped, both
  // again (the signal from frame 1), then the second session alone after the
  // WDM client closed.
  if (ExactTiming()) {
    EXPECT_EQ(p.firstBad, "");
    std::vector<Kind> kinds;
    for (const Segment &run : p.runs) kinds.push_back(run.kind);
    std::vector<Kind> expected = {Kind::Wdm, Kind::Mix, Kind::Wdm, Kind::Mix, Kind::Asio};
    if (!kinds.empty() && kinds.front() == Kind::Silence) expected.insert(expected.begin(), Kind::Silence);
    ASSERT_EQ(kinds, expected) << p.Describe();
    const size_t off = expected.size() - 5;
    const Segment &wdm1 = p.runs[off], &mix1 = p.runs[off + 1], &wdm2 = p.runs[off + 2], &mix2 = p.runs[off + 3],
              &asio2 = p.runs[off + 4];
    // Each session's signal starts at its first frame and goes on without a
    // frame lost: what was written but still on its way at the stop is all
    // that is missing.
    EXPECT_EQ(mix1.firstSignalFrame, 1u);
    EXPECT_EQ(mix2.firstSignalFrame, 1u);
    EXPECT_EQ(asio2.firstSignalFrame, mix2.firstSignalFrame + mix2.frames);
    EXPECT_LE(mix1.frames, r.first.framesWritten);
    EXPECT_GE(mix1.frames, r.first.framesWritten - std::min<uint64_t>(r.first.framesWritten, 48000 / 10));
    EXPECT_LE(mix2.frames + asio2.frames, r.second.framesWritten);
    EXPECT_GE(mix2.frames + asio2.frames,
              r.second.framesWritten - std::min<uint64_t>(r.second.framesWritten, 48000 / 10));
    // The WDM client alone before, between and (its levels only) nowhere after.
    EXPECT_GE(wdm1.frames, 48000u * kWdmAloneMs / 1000 / 2);
    EXPECT_GE(wdm2.frames, 48000u * kWdmAloneMs / 1000 * 9 / 10);
    EXPECT_GE(asio2.frames, 48000u * kAsioMs / 1000 / 3);
    EXPECT_EQ(r.wdmGlitches.Total(), 0u) << "the ASIO client's start and stop disturbed the WDM stream";
    EXPECT_EQ(r.lateBytes, 0u);
    EXPECT_EQ(r.underruns, 0u);
  } else {
    bool mixed = std::any_of(p.runs.begin(), p.runs.end(), [](const Segment &x) { return x.kind == Kind::Mix; });
    EXPECT_TRUE(mixed) << p.Describe();
  }
  // Sums beyond full scale: a float device plays them as they are, an
  // integer device at full scale.
  EXPECT_GT(p.beyondFullScale, 0u);
  if (r.format.isFloat) {
    EXPECT_EQ(p.clamped, 0u);
    EXPECT_GT(p.loudest, 1.0f);
  } else {
    EXPECT_EQ(p.clamped, p.beyondFullScale);
  }
  EXPECT_EQ(r.openHandles, 0u) << "handles left open";
  EXPECT_EQ(r.leakedBytes, 0u);
  EXPECT_EQ(r.violations, std::vector<std::string>{});
}

// Both built-in models stream float; the render-only test device streams
// 24-bit PCM, where the sums saturate.
INSTANTIATE_TEST_SUITE_P(Models, WdmAsioMixTest,
                         testing::Values("0A12", "0A14", TVQ7_FIXTURES "/uac2_render_only.bin"));

}  // namespace
