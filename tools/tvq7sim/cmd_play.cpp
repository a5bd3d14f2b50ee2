// tvq7sim play: plugs one device with its capture endpoint looped back from
// its render endpoint, lets Plug and Play start the driver package, plays a
// sound file through the wave filter's render pin with the audio engine
// stand-in while a second client records the capture pin, and prints one
// JSON object: the pin format, frames played and recorded, where the played
// audio starts in the recording and whether it came back unchanged
// (exclusive) or how far it is off (shared), the glitches the engine
// counted, the reported position against the device's real playing point,
// and what the verifier saw.
//
//   tvq7sim play FILE [--record OUT] [--exclusive] [--model M | --device F]
//                [--seed N] [--drift-ppm P] [--position-trace FILE.csv] [--unplug-after MS]
//   tvq7sim play --test-signal SECONDS [...]
//
// Exit codes: 0 done, 1 bad arguments or a file it cannot read, 2 the driver
// refused the device or the filter refused the pins.
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <portcls.h>

#include "adapter.h"
#include "cli_options.h"
#include "commands.h"
#include "driver_rig.h"
#include "play_client.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"

namespace tvq7tool {

namespace {

int Usage(FILE *out) {
  fprintf(out,
          "usage: tvq7sim play FILE [--record OUT] [--exclusive] [--model NAME | --device FILE]\n"
          "                    [--seed N] [--drift-ppm P] [--position-trace FILE.csv] [--unplug-after MS]\n"
          "       tvq7sim play --test-signal SECONDS [the same options]\n\n"
          "Plugs one simulated device with its capture endpoint looped back from its render\n"
          "endpoint, plays the sound file (WAV, WAVE_FORMAT_EXTENSIBLE, 16/24/32-bit integer or\n"
          "32-bit float, or anything else libsndfile reads) through the wave filter as a\n"
          "Windows audio client would, records the capture pin at the same time and prints\n"
          "what came back as one JSON object.\n\n"
          "  --exclusive        open the pins in the file's own format (the device rate follows\n"
          "                     it); default: shared mode, the engine's mix format at the\n"
          "                     device's rate, converted and resampled\n"
          "  --record OUT       write what the capture pin recorded as a WAV file\n"
          "  --model NAME       a built-in model (0A12, the default, or 0A14)\n"
          "  --device FILE      a descriptor dump: raw or `lsusb -v` text\n"
          "  --test-signal S    play a built-in signal of S seconds instead of a file\n"
          "  --test-format F    its format: RATE:16, RATE:24, RATE:32 or RATE:float, then :CHANNELS\n"
          "                     if not 2 (48000:24)\n"
          "  --seed N           the machine's seed (default 1)\n"
          "  --drift-ppm P      the device clock's error against the bus (default 0)\n"
          "  --position-trace F one CSV row per period: time, reported and true render position\n"
          "  --unplug-after MS  unplug the device MS milliseconds into the playback\n"
          "  --verbose          the drivers' trace on standard error\n\n"
          "exit codes: 0 done, 1 bad arguments or unreadable file, 2 the device or the filter refused\n");
  return out == stdout ? kExitDone : kExitUsage;
}

// The client's audio: the file's format and its samples.
struct Audio {
  PlayFormat format;
  std::vector<int32_t> ints;  // left-aligned
  std::vector<float> floats;
  // Counted from floats, which both ReadFile and TestSignal fill; ints stay empty when a file is
  // read for shared mode. A format without channels gives 0 instead of a division by zero.
  size_t Frames() const { return format.channels ? floats.size() / format.channels : 0; }
};

// Decodes the file to floats, and for exclusive mode a second time to left-aligned integers, so
// that integer samples are not rounded through float. On failure the file is closed, error is set
// and false is returned.
bool ReadFile(const std::string &path, bool exclusive, Audio *audio, std::string *error) {
  // libsndfile wants the format field to be zero when a file is opened for reading.
  SF_INFO info = {};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // Bounds the buffer sizes computed from the header before anything is allocated. The frame limit
  // is one hour at 768 kHz, which is 16 hours at 48 kHz.
  if (info.channels < 1 || info.channels > 32 || info.samplerate < 1000 || info.samplerate > 768000 ||
      info.frames <= 0 || info.frames > int64_t(768000) * 3600) {
    sf_close(f);
    *error = "cannot read " + path + ": " + (info.frames <= 0 ? "no audio frames" : "unusable channels or rate");
    return false;
  }
  audio->format.rate = uint32_t(info.samplerate);
  audio->format.channels = uint16_t(info.channels);
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: audio->format.bits = 16; break;
    case SF_FORMAT_PCM_32: audio->format.bits = 32; break;
    case SF_FORMAT_FLOAT:
      audio->format.bits = 32;
      audio->format.isFloat = true;
      break;
    default: audio->format.bits = 24; break;  // 24-bit, and what is played as 24-bit (8-bit, compressed, double)
  }
  size_t n = size_t(info.frames) * size_t(info.channels);
  audio->floats.resize(n);
  sf_count_t got = sf_readf_float(f, audio->floats.data(), info.frames);
  if (exclusive) {
    audio->ints.resize(n);
    // The float pass left the read position at the end, so the integer pass has to go back to
    // frame 0.
    sf_seek(f, 0, SEEK_SET);
    sf_count_t gotInts = sf_readf_int(f, audio->ints.data(), info.frames);
    // A damaged file can decode to fewer frames than its header says, and the two passes need not
    // agree. The smaller count is used to trim both vectors, so they describe the same frames.
    if (gotInts < got) got = gotInts;
    audio->ints.resize(size_t(got) * size_t(info.channels));
  }
  sf_close(f);
  if (got <= 0) {
    *error = "cannot read " + path + ": no audio frames could be decoded";
    return false;
  }
  audio->floats.resize(size_t(got) * size_t(info.channels));
  return true;
}

// A built-in test signal: a logarithmic sweep from 100 Hz to 10 kHz at
// -6 dBFS with a 10 ms fade in and out, the left channel a quarter period
// ahead of the right (no two stretches alike, so the recording's offset is
// unambiguous). 48 kHz 24-bit stereo unless told otherwise.
void TestSignal(double seconds, const PlayFormat &format, Audio *audio) {
  audio->format = format;
  // The fraction of a frame is cut off. A signal shorter than one frame period gives empty
  // vectors.
  const size_t frames = size_t(seconds * format.rate);
  const size_t ch = format.channels;
  audio->floats.resize(frames * ch);
  audio->ints.resize(frames * ch);
  // The frequency at time t is f0 * exp(k * t), which reaches f1 at the end. The phase below is
  // the integral of that; multiplying the momentary frequency by t instead would sweep too fast.
  // For one second k is ln 100, about 4.605.
  const double f0 = 100, f1 = 10000, k = std::log(f1 / f0) / seconds;
  const double fadeFrames = format.rate / 100.0;
  for (size_t i = 0; i < frames; ++i) {
    double t = double(i) / format.rate;
    double phase = 2 * M_PI * f0 * (std::exp(k * t) - 1) / k;
    // Distance to the nearer end in fade lengths, capped at 1. At 48 kHz a fade is 480 frames, so
    // frame 240 has half the level and frame 0 is silent, which is why the searches further down
    // skip leading silence.
    double fade = std::min(1.0, std::min(double(i), double(frames - i)) / fadeFrames);
    for (size_t c = 0; c < ch; ++c) {
      double v = 0.5 * fade * std::sin(phase + double(c) * M_PI / 2);
      if (format.isFloat) {
        float x = float(v);
        audio->floats[i * ch + c] = x;
        audio->ints[i * ch + c] = int32_t(std::lround(double(x) * 2147483647.0));
      } else {
        // Exact in the format's own bits.
        double full = double(1u << (format.bits - 1)) - 1;
        // In 24 bits full is 8388607. A v of 0.5 rounds to 4194304, is stored left-aligned as
        // 1073741824, and becomes exactly 0.5 as a float after division by 8388608. Both vectors
        // thus come from the same integer. Shifting as unsigned avoids a left shift of a negative
        // number.
        int32_t s = int32_t(std::lround(v * full));
        audio->ints[i * ch + c] = int32_t(uint32_t(s) << (32 - format.bits));
        audio->floats[i * ch + c] = float(double(s) / (full + 1));
      }
    }
  }
}

// Splits at the colons: "44100:float:6" gives rate 44100, float samples and 6 channels. The rate
// and channels are stored before the bits are checked, so f may be partly changed when false is
// returned.
bool ParseTestFormat(const std::string &text, PlayFormat *f) {
  // RATE:BITS or RATE:float, then optionally :CHANNELS
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long rate = 0, channels = 2;
  if (!ParseUnsigned(text.substr(0, colon).c_str(), &rate) || rate < 8000 || rate > 384000) return false;
  std::string bits = text.substr(colon + 1);
  size_t more = bits.find(':');
  if (more != std::string::npos) {
    if (!ParseUnsigned(bits.substr(more + 1).c_str(), &channels) || channels < 1 || channels > 8) return false;
    bits = bits.substr(0, more);
  }
  f->rate = uint32_t(rate);
  f->channels = uint16_t(channels);
  if (bits == "float") {
    f->bits = 32;
    f->isFloat = true;
    return true;
  }
  // With the text limited to these three words, the stoi below cannot throw.
  if (bits != "16" && bits != "24" && bits != "32") return false;
  f->bits = uint16_t(std::stoi(bits));
  f->isFloat = false;
  return true;
}

// Puts a little-endian sample together and extends its sign by shifting it to the top and back.
// The 24-bit bytes 00 00 80 give 0x800000, then 0x80000000, then -8388608. bits has to be 8, 16,
// 24 or 32.
int32_t SampleOf(const uint8_t *p, uint16_t bits) {
  uint32_t u = 0;
  for (int i = 0; i < bits / 8; ++i) u |= uint32_t(p[i]) << (8 * i);
  int shift = 32 - bits;
  return int32_t(u << shift) >> shift;
}

// Unpacks a packed buffer to right-aligned integers, channels still interleaved. An incomplete
// sample at the end is dropped; bits below 8 would divide by zero.
std::vector<int32_t> Samples(const std::vector<uint8_t> &bytes, uint16_t bits) {
  std::vector<int32_t> out(bytes.size() / (bits / 8));
  for (size_t i = 0; i < out.size(); ++i) out[i] = SampleOf(bytes.data() + i * (bits / 8), bits);
  return out;
}

// Where frames [from, from + count) of `played` start in `recorded`; -1 when
// nowhere.
long long FindExact(const std::vector<int32_t> &played, const std::vector<int32_t> &recorded, size_t channels,
                    size_t from, size_t count) {
  // The result is the place of frame 0 of played, not of the probe: a probe from frame 10 found at
  // 490 gives 480. Callers take any negative result as not found, which includes a match that
  // would put frame 0 before the recording's start.
  size_t pf = played.size() / channels, rf = recorded.size() / channels;
  if (from + count > pf || count == 0) return -1;
  for (size_t at = 0; at + count <= rf; ++at) {
    // Compares all channels of the probe bit for bit and takes the earliest match, so the probe
    // must contain sound that does not repeat.
    if (std::memcmp(&recorded[at * channels], &played[from * channels], count * channels * sizeof(int32_t)) == 0)
      return (long long)at - (long long)from;
  }
  return -1;
}

// The lag of `recorded` against `played` where the two differ least over
// the start of the audio; for audio that went through resamplers.
long long FindClosest(const std::vector<float> &played, const std::vector<float> &recorded, size_t channels,
                      size_t maxLag) {
  size_t pf = played.size() / channels, rf = recorded.size() / channels;
  // From the first sound on: silence matches anywhere.
  size_t start = 0;
  while (start < pf && std::fabs(played[start * channels]) < 1e-4f) ++start;
  // At most 4096 frames are compared, fewer if the audio ends sooner. A window of 0 means channel
  // 0 is silent throughout and there is nothing to align.
  size_t window = std::min<size_t>(4096, pf - start);
  if (!window) return -1;
  double best = 1e300;
  long long lag = -1;
  for (size_t l = 0; l <= maxLag && start + l + window <= rf; ++l) {
    double sum = 0;
    // A candidate is dropped as soon as its sum reaches the best so far, which keeps the search
    // over many lags affordable. Since a later lag must be strictly better, the smallest one wins
    // a tie.
    for (size_t i = 0; i < window * channels && sum < best; ++i) {
      double d = double(recorded[(start + l) * channels + i]) - played[start * channels + i];
      sum += d * d;
    }
    if (sum < best) {
      best = sum;
      lag = (long long)l;
    }
  }
  return lag;
}

// A resampled recording's delay is rarely a whole number of frames: the
// fraction from the squared differences around the best whole lag.
double FractionalLag(const std::vector<float> &played, const std::vector<float> &recorded, size_t channels,
                     size_t lag) {
  size_t pf = played.size() / channels, rf = recorded.size() / channels;
  size_t start = 0;
  while (start < pf && std::fabs(played[start * channels]) < 1e-4f) ++start;
  size_t window = std::min<size_t>(8192, pf - start);
  // Needs a full window one frame before and one frame after the best lag. Without both neighbours
  // no fraction can be worked out, and 0 keeps the whole-frame lag.
  if (lag == 0 || !window || start + lag + 1 + window > rf) return 0;
  double s[3] = {0, 0, 0};
  for (int k = -1; k <= 1; ++k)
    for (size_t i = 0; i < window * channels; ++i) {
      double d = double(recorded[(start + lag + k) * channels + i]) - played[start * channels + i];
      s[k + 1] += d * d;
    }
  // Lays a parabola through the three sums and takes its lowest point. Sums of 9, 1 and 5 give a
  // curve of 12 and a fraction of 0.5 * (9 - 5) / 12, about 0.17, towards the better neighbour. A
  // curve of 0 or less has no minimum.
  double curve = s[0] - 2 * s[1] + s[2];
  if (curve <= 0) return 0;
  double frac = 0.5 * (s[0] - s[2]) / curve;
  return std::max(-0.5, std::min(0.5, frac));
}

// Channel c of x at a fractional frame position: windowed sinc, 64 taps.
double Interpolate(const std::vector<float> &x, size_t channels, size_t c, double position) {
  // Signed, because the taps reach before frame 0 and those indices must compare as negative. Taps
  // outside the data count as silence.
  const long n = long(x.size() / channels);
  long base = long(std::floor(position));
  double frac = position - double(base);
  double sum = 0;
  for (long k = -31; k <= 32; ++k) {
    long i = base + k;
    if (i < 0 || i >= n) continue;
    double t = double(k) - frac;
    // The limit of sin(x)/x at 0, set by hand to avoid dividing by zero. At a whole position the
    // other taps fall on the zeros of the sinc, so the result is the stored sample itself, up to
    // rounding.
    double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
    // Blackman window over 32.5 frames to each side, slightly wider than the farthest tap at 32,
    // so the weights fade out smoothly instead of being cut off.
    double w = 0.42 + 0.5 * std::cos(M_PI * t / 32.5) + 0.08 * std::cos(2 * M_PI * t / 32.5);
    sum += double(x[size_t(i) * channels + c]) * sinc * w;
  }
  return sum;
}

// Exclusive recordings are written in the capture pin's own format, shared ones as float at the
// client's rate and channels, because recordedFloats is what the client received and not what the
// pin delivered.
bool WriteRecording(const std::string &path, const PlayResult &r, bool exclusive, uint32_t clientRate,
                    uint16_t clientChannels, std::string *error) {
  SF_INFO info = {};
  info.samplerate = int(exclusive ? r.capturePin.rate : clientRate);
  info.channels = exclusive ? r.capturePin.channels : clientChannels;
  int sub = SF_FORMAT_FLOAT;
  if (exclusive) sub = r.capturePin.bits == 16 ? SF_FORMAT_PCM_16 : r.capturePin.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
  info.format = SF_FORMAT_WAVEX | sub;  // WAVE_FORMAT_EXTENSIBLE
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (exclusive) {
    std::vector<int32_t> s = Samples(r.recordedBytes, r.capturePin.bits);
    // Samples() returns right-aligned values while libsndfile takes integers at full 32-bit scale.
    // A 16-bit 1 therefore becomes 65536 here, and comes out as 1 again in the 16-bit file.
    for (int32_t &v : s) v = int32_t(uint32_t(v) << (32 - r.capturePin.bits));
    sf_writef_int(f, s.data(), sf_count_t(s.size() / size_t(info.channels)));
  } else {
    sf_writef_float(f, r.recordedFloats.data(), sf_count_t(r.recordedFloats.size() / size_t(info.channels)));
  }
  sf_close(f);
  return true;
}

std::u16string UserPath(const std::u16string &link) {
  // "\??\X" as SetupAPI gives it: "\\?\X".
  if (link.size() > 4 && link.compare(0, 4, u"\\??\\") == 0) return u"\\\\?\\" + link.substr(4);
  return link;
}

// One pair of readings taken at the same machine time. They cannot be compared at once, as the two
// counters start at different frames; the offset between them is worked out after playback.
struct PositionSample {
  LONGLONG time;
  uint64_t reported;
  uint64_t played;  // the device's frames played so far
};

}  // namespace

// Checks arguments and loads the audio first, then plays inside a block that owns the device and
// the rig, and compares after the device is gone. Results needed later are therefore declared
// before the block. Usage and input errors give kExitUsage, a refusing driver or pin kExitRefused.
int PlayMain(int argc, char **argv) {
  std::string file, record, modelName, deviceFile, positionTrace;
  bool exclusive = false, verbose = false;
  double testSeconds = 0, ppm = 0;
  PlayFormat testFormat;
  testFormat.bits = 24;
  unsigned long long seed = 1, unplugAfter = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--exclusive") {
      exclusive = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if ((arg == "--record" || arg == "--model" || arg == "--device" || arg == "--position-trace") &&
               hasValue) {
      (arg == "--record" ? record : arg == "--model" ? modelName : arg == "--device" ? deviceFile : positionTrace) =
          argv[++i];
    } else if (arg == "--test-signal" && hasValue) {
      char *end = nullptr;
      testSeconds = strtod(argv[++i], &end);
      // Written as !(x > 0) so that a NaN is rejected as well; text without a number converts to 0
      // and fails too.
      if (*end || !(testSeconds > 0) || testSeconds > 3600) {
        fprintf(stderr, "tvq7sim play: --test-signal wants a number of seconds above 0 (at most an hour)\n");
        return kExitUsage;
      }
    } else if (arg == "--drift-ppm" && hasValue) {
      char *end = nullptr;
      ppm = strtod(argv[++i], &end);
      if (*end || !(ppm >= -100000 && ppm <= 100000)) {
        fprintf(stderr, "tvq7sim play: --drift-ppm wants a number between -100000 and 100000\n");
        return kExitUsage;
      }
    } else if (arg == "--test-format" && hasValue) {
      if (!ParseTestFormat(argv[++i], &testFormat)) {
        fprintf(stderr, "tvq7sim play: --test-format wants RATE:16, RATE:24, RATE:32 or RATE:float, then :CHANNELS if not 2\n");
        return kExitUsage;
      }
    } else if ((arg == "--seed" || arg == "--unplug-after") && hasValue) {
      if (!ParseUnsigned(argv[++i], arg == "--seed" ? &seed : &unplugAfter)) {
        fprintf(stderr, "tvq7sim play: %s wants a non-negative whole number\n", arg.c_str());
        return kExitUsage;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here, as it is shorter than two characters, and is taken as a file
      // name.
      fprintf(stderr, "tvq7sim play: unknown or incomplete option '%s'\n\n", arg.c_str());
      return Usage(stderr);
    } else if (file.empty()) {
      file = arg;
    } else {
      fprintf(stderr, "tvq7sim play: one file at a time ('%s' is a second)\n", arg.c_str());
      return kExitUsage;
    }
  }
  // True when both sources were given and also when neither was, so exactly one has to be present.
  if (file.empty() == (testSeconds == 0)) {
    fprintf(stderr, "tvq7sim play: give a sound file or --test-signal SECONDS\n");
    return kExitUsage;
  }
  if (!modelName.empty() && !deviceFile.empty()) {
    fprintf(stderr, "tvq7sim play: --model and --device exclude each other\n");
    return kExitUsage;
  }
  Audio audio;
  std::string error;
  if (testSeconds > 0) {
    TestSignal(testSeconds, testFormat, &audio);
  } else if (!ReadFile(file, exclusive, &audio, &error)) {
    fprintf(stderr, "tvq7sim play: %s\n", error.c_str());
    return kExitUsage;
  }
  tvq7hw::DeviceDescriptors descriptors;
  tvq7hw::DeviceProfile profile;
  if (!LoadDeviceChoice("play", modelName, deviceFile, &descriptors, &profile)) return kExitUsage;
  FILE *trace = nullptr;
  if (!positionTrace.empty()) {
    // Opened before the simulation so that an unwritable path is reported without playing first.
    // Each return from here on has to close it.
    trace = fopen(positionTrace.c_str(), "w");
    if (!trace) {
      fprintf(stderr, "tvq7sim play: cannot write %s\n", positionTrace.c_str());
      return kExitUsage;
    }
    fprintf(trace, "time_ms,reported_frames,true_frames,rate\n");
  }

  tvq7sim::MachineOptions machineOptions;
  machineOptions.seed = seed;
  // Host time, used for the progress line alone; all measured results go by the machine's clock.
  auto wallStart = std::chrono::steady_clock::now();
  tvq7sim::Machine machine(machineOptions);
  machine.SetTraceEcho(verbose);
  std::vector<std::string> violations;
  std::mutex violationLock;
  machine.SetViolationHandler([&](const tvq7sim::Violation &v) {
    // The handler appends under a lock so that violations reported from different threads cannot
    // corrupt the vector. The vector is read after playback and shutdown, without the lock.
    std::lock_guard<std::mutex> lock(violationLock);
    violations.push_back(v.Describe());
  });
  size_t poolBefore = machine.PoolBytesOutstanding();
  int exitCode = kExitDone;
  PlayResult result;
  std::vector<PositionSample> positions;
  tvq7hw::PlayedAudio devicePlayed;
  UCHAR renderEndpoint = 0;
  {
    tvq7sim::HostController controller;
    tvq7hw::AudioDevice::Options options;
    options.speed = descriptors.BcdUsb() >= 0x0200 ? tvq7sim::UsbSpeed::High : tvq7sim::UsbSpeed::Full;
    options.profile = profile;
    // The position check aligns the pin's samples with what the device played, so the device has
    // to keep its samples.
    options.keepSamples = true;
    tvq7hw::AudioDevice device(descriptors, options);
    device.SetClockErrorPpm(ppm);
    AudioDriverRig rig(controller, device, descriptors.configuration);
    error = rig.Error();
    // Separates two failures. A rig error leaves adapter null and ends in kExitUsage further down;
    // no error but no adapter means the driver did not start, which is kExitRefused.
    CUSBAudioAdapter *adapter = error.empty() ? rig.Adapter() : nullptr;
    if (error.empty() && !adapter) {
      fprintf(stderr, "tvq7sim play: the driver did not start the device: 0x%08x\n", (unsigned)rig.StartStatus());
      exitCode = kExitRefused;
    }
    if (adapter) {
      CUSBAudioCL *model = adapter->Model();
      // Stays 0 if the device cannot capture. The search below takes isochronous IN endpoints, but
      // not those whose usage bits mark them as feedback: attributes 0x05 qualify, 0x11 do not.
      // The last match stands.
      UCHAR captureEndpoint = 0;
      if (model->GetRenderStream() && model->GetRenderStream()->DataPipe)
        renderEndpoint = model->GetRenderStream()->DataPipe->EndpointAddress;
      // The capture endpoint's address from the descriptors: its pipe is
      // bound only once the stream starts.
      for (const auto &d : tvq7hw::SplitDescriptors(descriptors.configuration))
        if (d.type == tvq7hw::desc::kEndpoint && d.length >= 7 && (d.at(2) & 0x80) && (d.at(3) & 3) == 1 &&
            ((d.at(3) >> 4) & 3) != 1)
          captureEndpoint = d.at(2);
      // Used when the driver has no render pipe bound yet: the first isochronous OUT endpoint is
      // taken, and the !renderEndpoint test keeps later ones from replacing it.
      for (const auto &d : tvq7hw::SplitDescriptors(descriptors.configuration))
        if (!renderEndpoint && d.type == tvq7hw::desc::kEndpoint && d.length >= 7 && !(d.at(2) & 0x80) &&
            (d.at(3) & 3) == 1)
          renderEndpoint = d.at(2);
      if (captureEndpoint) {
        tvq7hw::CaptureSource loop;
        loop.kind = tvq7hw::CaptureSource::Loopback;
        loop.loopbackFrom = renderEndpoint;
        device.SetCaptureSource(captureEndpoint, loop);
      }
      PlayRequest request;
      request.exclusive = exclusive;
      request.client = audio.format;
      // The client gets one form of the audio and an empty vector for the other: integers for
      // exclusive mode, floats for the shared engine to convert.
      request.ints = exclusive ? audio.ints : std::vector<int32_t>();
      request.floats = exclusive ? std::vector<float>() : audio.floats;
      request.listAudioInterfaces = [] {
        std::vector<std::u16string> out;
        for (const auto &e : tvq7sim::Pnp::Current().Interfaces(KSCATEGORY_AUDIO))
          out.push_back(UserPath(e.symbolicLink));
        return out;
      };
      // Holds the adapter as a plain pointer, so it may be called only while the rig keeps the
      // driver loaded. On refusal it explains itself through why and returns false.
      request.changeRate = [adapter](uint32_t rate, std::string *why) {
        NTSTATUS s = adapter->ChangeSampleRate(rate, nullptr);
        if (!NT_SUCCESS(s)) {
          char b[96];
          snprintf(b, sizeof(b), "the device refused the rate %u: 0x%08x", (unsigned)rate, (unsigned)s);
          *why = b;
        }
        return NT_SUCCESS(s);
      };
      LONGLONG started = -1;
      request.onRenderPosition = [&](uint64_t frames) {
        // The first report starts the clock for --unplug-after, so the delay runs from playback
        // and not from the time the device was plugged in. An unplugAfter of 0 means no
        // unplugging.
        if (started < 0) started = machine.Now();
        if (unplugAfter && rig.Plugged() &&
            machine.Now() - started >= LONGLONG(unplugAfter) * tvq7sim::kMillisecond) {
          // The device goes while both pins play.
          rig.Unplug();
          return;
        }
        if (!rig.Plugged()) return;
        // Read in the same call as the reported position, so both belong to one moment. After an
        // unplug nothing is recorded, as there is no device counter left to compare with.
        uint64_t played = renderEndpoint ? device.RenderStatistics(renderEndpoint).framesPlayed : 0;
        positions.push_back(PositionSample{machine.Now(), frames, played});
      };
      const size_t total = audio.Frames();
      bool progress = false;
      double lastShown = 0;
      request.onProgress = [&](uint64_t frames) {
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        // Silent for the first 3 seconds of host time, then at most two updates a second. The
        // carriage return rewrites the same line, and progress remembers that a closing newline is
        // owed.
        if ((wall > 3 || progress) && wall - lastShown >= 0.5) {
          progress = true;
          lastShown = wall;
          fprintf(stderr, "\rtvq7sim play: %.1f of %.1f seconds", double(frames) / audio.format.rate,
                  double(total) / audio.format.rate);
        }
      };
      result = RunPlayClient(request);
      if (progress) fprintf(stderr, "\n");
      if (!result.error.empty()) {
        fprintf(stderr, "tvq7sim play: %s\n", result.error.c_str());
        exitCode = kExitRefused;
      }
      // If the device was unplugged during playback, devicePlayed stays empty and the position
      // error is printed as null.
      if (renderEndpoint && rig.Plugged()) devicePlayed = device.PlayedFrames(renderEndpoint);
    }
    rig.Unplug();
  }
  // Comes before the pool is read, so that what the drivers give back on unloading is not counted
  // as leaked.
  tvq7sim::Pnp::Current().Shutdown();
  if (!error.empty()) {
    fprintf(stderr, "tvq7sim play: %s\n", error.c_str());
    if (trace) fclose(trace);
    return kExitUsage;
  }
  if (exitCode != kExitDone) {
    if (trace) fclose(trace);
    for (const std::string &v : violations) fprintf(stderr, "tvq7sim play: verifier: %s\n", v.c_str());
    return exitCode;
  }
  // What came back.
  const uint16_t channels = result.pin.channels;
  long long offset = -1;
  // Held as ready JSON text, since each can be null or a value and is pasted into the output
  // without quotes. Null means that no comparison was made.
  std::string identical = "null", maxError = "null";
  if (exclusive) {
    std::vector<int32_t> played = Samples(result.playedBytes, result.pin.bits);
    std::vector<int32_t> recorded = Samples(result.recordedBytes, result.capturePin.bits);
    size_t frames = played.size() / channels;
    // Leading silence would match anywhere, so the probe starts at the first frame with sound in
    // one of the first two channels. The index 1 % channels is 1 for two or more channels and 0
    // for mono, which keeps the test inside the frame.
    size_t first = 0;
    while (first < frames && played[first * channels] == 0 && played[first * channels + 1 % channels] == 0) ++first;
    if (first < frames && result.capturePin.bits == result.pin.bits && result.capturePin.channels == channels) {
      // A probe of up to 256 frames finds the offset; the memcmp below then checks the whole
      // signal from there, leading silence included. A recording that ends too early counts as not
      // identical.
      long long at = FindExact(played, recorded, channels, first, std::min<size_t>(256, frames - first));
      if (at >= 0) {
        offset = at;
        size_t rf = recorded.size() / channels;
        bool same = size_t(at) + frames <= rf &&
                    std::memcmp(&recorded[size_t(at) * channels], played.data(), played.size() * sizeof(int32_t)) == 0;
        identical = same ? "true" : "false";
      } else {
        identical = "false";
      }
    } else if (result.hasCapture) {
      identical = "false";
    }  // a device without capture records nothing to compare: null
  } else {
    const std::vector<float> &played = audio.floats;
    const std::vector<float> &recorded = result.recordedFloats;
    const size_t ch = audio.format.channels;
    // Looks for delays of up to half a second, 24000 frames at 48 kHz.
    long long lag = FindClosest(played, recorded, ch, audio.format.rate / 2);
    if (lag >= 0) {
      offset = lag;
      size_t pf = played.size() / ch, rf = recorded.size() / ch;
      double worst = 0;
      // The resamplers' edges aside (their filters' run-in and the flush at
      // the end of input).
      const bool resampled = result.pin.rate != audio.format.rate;
      size_t edge = resampled ? 1024 : 0;
      double frac = resampled ? FractionalLag(played, recorded, ch, size_t(lag)) : 0.0;
      // Leaves out the edges on both sides and stops 32 frames before the recording ends, the
      // reach of Interpolate's forward taps. Without resampling the frames are compared directly,
      // since the lag is then whole.
      for (size_t f = edge; f + edge < pf && f + size_t(lag) + 32 < rf; ++f)
        for (size_t c = 0; c < ch; ++c) {
          double r = resampled ? Interpolate(recorded, ch, c, double(f + size_t(lag)) + frac)
                               : double(recorded[(f + size_t(lag)) * ch + c]);
          worst = std::max(worst, std::fabs(r - double(played[f * ch + c])));
        }
      char b[32];
      snprintf(b, sizeof(b), "%.6g", worst);
      maxError = b;
    }
  }
  // The reported render position against the frames the device played from
  // the pin's first frame on.
  std::string positionError = "null";
  // A device with fewer channels than the pin cannot be lined up frame by frame, so the error
  // stays null. Extra device channels are cut off below, because FindExact needs the same frame
  // layout on both sides.
  if (!result.playedBytes.empty() && devicePlayed.Frames() && devicePlayed.channels >= channels) {
    std::vector<int32_t> played = Samples(result.playedBytes, result.pin.bits);
    if (devicePlayed.channels > channels) {
      // The pin's channels are the device's first ones.
      std::vector<int32_t> first;
      first.reserve(devicePlayed.Frames() * channels);
      for (size_t f = 0; f < devicePlayed.Frames(); ++f)
        for (size_t c = 0; c < channels; ++c) first.push_back(devicePlayed.samples[f * devicePlayed.channels + c]);
      devicePlayed.samples.swap(first);
      devicePlayed.channels = channels;
    }
    size_t frames = played.size() / channels, first = 0;
    while (first < frames && played[first * channels] == 0) ++first;
    long long at = first < frames ? FindExact(played, devicePlayed.samples, channels, first,
                                              std::min<size_t>(256, frames - first))
                                  : -1;
    if (at < 0 && first < frames) {
      // A device side in IEEE float: its raw words as the pin's integers.
      std::vector<int32_t> asInts(devicePlayed.samples.size());
      // Scale from float to the pin's integers: 32768 for 16 bits, so 0.5 becomes 16384. The words
      // are copied with memcpy because they hold float bits in an integer vector.
      const double scale = double(1u << (result.pin.bits - 1));
      for (size_t i = 0; i < asInts.size(); ++i) {
        float f;
        std::memcpy(&f, &devicePlayed.samples[i], sizeof(f));
        asInts[i] = int32_t(std::lround(double(f) * scale));
      }
      at = FindExact(played, asInts, channels, first, std::min<size_t>(256, frames - first));
    }
    if (at >= 0) {
      double worst = 0;
      for (const PositionSample &p : positions) {
        // Reports of 0 or at the end of the audio and beyond are skipped, as the position stands
        // still there while the device's counter may run on.
        if (p.reported == 0 || p.reported >= frames) continue;
        // at is the device frame on which the pin's frame 0 was played. With 5300 frames played
        // and at = 500 the true position is 4800; a report of 4810 is 10 frames off, which at 48
        // kHz is printed as 0.208 ms.
        double truth = double(p.played) - double(at);
        worst = std::max(worst, std::fabs(double(p.reported) - truth));
        if (trace)
          fprintf(trace, "%.3f,%llu,%.0f,%u\n", double(p.time) / double(tvq7sim::kMillisecond),
                  (unsigned long long)p.reported, truth, (unsigned)result.pin.rate);
      }
      char b[32];
      snprintf(b, sizeof(b), "%.3f", worst * 1000.0 / result.pin.rate);
      positionError = b;
    }
  }
  if (trace) fclose(trace);
  // A failed write changes the exit code but does not stop the report, so the measurements are
  // still printed.
  if (!record.empty() && !WriteRecording(record, result, exclusive, audio.format.rate, audio.format.channels, &error)) {
    fprintf(stderr, "tvq7sim play: %s\n", error.c_str());
    exitCode = kExitUsage;
  }
  size_t poolAfter = machine.PoolBytesOutstanding();
  // Clamped at 0 because the sizes are unsigned and the pool may end up smaller than it started.
  size_t leaked = poolAfter > poolBefore ? poolAfter - poolBefore : 0;
  printf("{\"format\": \"%s\", \"mode\": \"%s\", \"frames_played\": %llu, \"frames_recorded\": %llu, "
         "\"offset_frames\": %s, \"identical\": %s, \"max_abs_error\": %s, \"glitches\": %llu, "
         "\"position_backwards\": %llu, \"not_taken_in_time\": %llu, \"silence_inserted\": %llu, "
         "\"position_error_max_ms\": %s, \"pool_leaked_bytes\": %zu, \"verifier_violations\": %zu}\n",
         result.pin.Describe().c_str(), exclusive ? "exclusive" : "shared", (unsigned long long)result.framesPlayed,
         (unsigned long long)result.framesRecorded, offset >= 0 ? std::to_string(offset).c_str() : "null",
         identical.c_str(), maxError.c_str(), (unsigned long long)result.glitches,
         (unsigned long long)result.positionBackwards, (unsigned long long)result.notTakenInTime,
         (unsigned long long)result.silenceInserted, positionError.c_str(), leaked, violations.size());
  // Sent to stderr after the JSON, which itself holds just their count, so that stdout can be
  // parsed as one object.
  for (const std::string &v : violations) fprintf(stderr, "tvq7sim play: verifier: %s\n", v.c_str());
  return exitCode;
}

}  // namespace tvq7tool
