/*
 * Plays the device side of a simulated USB audio and MIDI interface: it answers control requests,
 * takes and produces isochronous audio, and exchanges MIDI event packets, all from a parsed
 * configuration descriptor. Parse turns the descriptors into interfaces, alternates and audio
 * entities; control requests then change alternates, clocks, selectors and modes, and
 * RefreshStreams turns the result into active render and capture records keyed by endpoint
 * address. Audio position is computed from bus microframes by Samples, so playback, feedback and
 * capture follow one device clock. The public methods share one State behind mutex_, and State's
 * own methods take no lock, so they need it held. Interfaces offer streams only after
 * SET_CONFIGURATION, and OnFrame keeps FIFOs draining and wakes MIDI endpoints between transfers.
 */
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptor_builder.h"
#include "tvq7sim/machine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>

#include <usbspec.h>

namespace tvq7hw {
namespace {

using tvq7sim::UsbSetup;
using tvq7sim::UsbSpeed;

constexpr uint8_t kCsInterface = desc::kCsInterface;
constexpr uint8_t kCsEndpoint = desc::kCsEndpoint;

// Audio class request codes and control selectors.
constexpr uint8_t kCur = 0x01, kRange = 0x02;                       // 2.0
// Audio 1.0 has separate codes for reading and writing, while 2.0 uses one code and leaves the
// direction to bmRequestType. Class picks the matching code once, in cur.
constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82,   // 1.0
    kGetMax = 0x83, kGetRes = 0x84;
constexpr uint8_t kCsSamFreq = 0x01, kCsClockValid = 0x02, kCxSelector = 0x01;
constexpr uint8_t kFuMute = 0x01, kFuVolume = 0x02, kTeConnector = 0x02;
constexpr uint8_t kEpSamplingFreq = 0x01;
// The volume value that stands for silence. It lies below the default minimum of -32512, so the
// volume request has to exempt it from clamping.
constexpr int16_t kSilence = int16_t(0x8000);

// An endpoint of one alternate setting. The views hold a raw pointer and own no bytes, so the
// configuration they were split from must stay unchanged for as long as State uses them.
struct Endpoint {
  DescriptorView d;
  std::optional<DescriptorView> general;  // class-specific endpoint descriptor after it
  uint8_t address() const { return d.at(2); }
  uint8_t attributes() const { return d.at(3); }
  uint16_t maxPacket() const { return d.u16(4); }
  // Bytes one service interval may carry (high speed: with its extra transactions).
  uint32_t maxPacketBytes(bool highSpeed) const {
    // Bits 0 to 10 are the transaction size and bits 11 and 12 the extra transactions per
    // microframe. A wMaxPacketSize of 0x1400 gives 1024 and 2, so 1024 * 3 = 3072 bytes at high
    // speed.
    const uint32_t size = maxPacket() & 0x7FF;
    return highSpeed ? size * (1 + ((maxPacket() >> 11) & 3)) : size;
  }
  uint8_t interval() const { return d.at(6); }
  // The low two bits of bmAttributes are the transfer type: 1 is isochronous, 2 bulk and 3
  // interrupt.
  bool isIso() const { return (attributes() & 3) == 1; }
  bool isBulkOrInterrupt() const { return (attributes() & 3) >= 2; }
  bool in() const { return address() & 0x80; }
  // For isochronous endpoints, 0 is plain data, 1 is explicit feedback and 2 is data that also
  // serves as implicit feedback. The stream code therefore treats a value other than 1 as audio.
  uint32_t usage() const { return (attributes() >> 4) & 3; }
};

// One alternate setting with the descriptors that followed it, in descriptor order.
struct Alt {
  DescriptorView d;
  std::vector<DescriptorView> classSpecific;  // CS_INTERFACE descriptors after the interface
  std::vector<Endpoint> endpoints;
  uint8_t number() const { return d.at(2); }
  uint8_t alternate() const { return d.at(3); }
  uint8_t cls() const { return d.at(5); }
  uint8_t subclass() const { return d.at(6); }
  // Gives the first class-specific descriptor of that subtype, or nullptr. The pointer leads into
  // classSpecific and would dangle if that vector grew, which happens only during Parse.
  const DescriptorView *Cs(uint8_t subtype) const {
    for (const auto &c : classSpecific)
      if (c.subtype() == subtype) return &c;
    return nullptr;
  }
};

// An interface with its alternates. current is an alternate number, not an index into alts, so it
// goes through Find; mode is the value of the vendor streaming request, with 0 meaning PCM.
struct Interface {
  uint8_t number = 0;
  std::vector<Alt> alts;
  uint8_t current = 0;
  uint16_t mode = 0;
  const Alt *Find(uint8_t alt) const {
    for (const Alt &a : alts)
      if (a.alternate() == alt) return &a;
    return nullptr;
  }
  const Alt *Current() const { return Find(current); }
  // Vendor class 0xFF counts as audio too, so a device that uses the audio layout under its own
  // class is handled alike. The first alternate decides for the whole interface.
  bool IsAudio(uint8_t subclass) const {
    return !alts.empty() && (alts[0].cls() == 0x01 || alts[0].cls() == 0xFF) && alts[0].subclass() == subclass;
  }
};

// Sample layout on the wire. The default has zero fields and fails Valid, which is how FormatOf
// reports missing or short descriptors.
struct Format {
  uint32_t channels = 0, subslot = 0, bits = 0;
  bool pcm = true;  // false: raw words (float, raw data, native DSD)
  uint32_t FrameBytes() const { return channels * subslot; }
  // Streams are activated only with a valid format. That keeps FrameBytes nonzero where packets
  // are divided by it, and keeps the shifts in Decode and Encode in range: 24 bits in 4 bytes
  // passes, 24 bits in 2 bytes does not.
  bool Valid() const { return channels && subslot && subslot <= 4 && bits && bits <= 8 * subslot; }
};

// State of a feature unit. Index 0 of mute and volume is the master channel. Levels are in 1/256
// dB, so the defaults are -127 dB to 0 dB in steps of 0.5 dB.
struct Feature {
  std::vector<uint8_t> mute;
  std::vector<int16_t> volume;
  int16_t min = -127 * 256, max = 0;
  uint16_t res = 128;
};

// A clock source. The 48000 defaults hold for clocks that the device profile does not list.
struct Clock {
  uint32_t rate = 48000;
  std::vector<RateRange> ranges{{48000, 48000, 0}};
  bool valid = true;
};

// Faults of one endpoint, keyed by its address, with key 0 for control transfers. fail, drop and
// delay are counts of transfers still to be hit, while halted lasts until it is cleared.
struct Faults {
  uint32_t fail = 0;
  USBD_STATUS failStatus = USBD_STATUS_SUCCESS;
  uint32_t delay = 0, delayFrames = 0;
  uint32_t drop = 0;
  bool halted = false;
};

// Samples in arrival order; taking from the front is an index step.
class SampleQueue {
 public:
  size_t size() const { return v_.size() - head_; }
  bool empty() const { return size() == 0; }
  void push_back(int32_t x) { v_.push_back(x); }
  int32_t pop_front() { return v_[head_++]; }
  int32_t operator[](size_t i) const { return v_[head_ + i]; }
  // Advances head_ and moves memory only when more than 65536 samples are dead and they make up
  // over half of the vector, which keeps the cost per sample low. With 100000 dead of 150000 the
  // remaining 50000 move to the front. Indices passed to operator[] count from head_, so callers
  // do not notice the move.
  void drop_front(size_t n) {
    head_ += std::min(n, size());
    if (head_ > 65536 && head_ > v_.size() / 2) {
      v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }

 private:
  std::vector<int32_t> v_;
  size_t head_ = 0;
};

// A range matches in three ways: a single value, a step grid counted from min, or, with a zero
// step, just its two ends. For {8000, 48000, 1000} the rate 44100 fails because 36100 is not a
// multiple of 1000; for {44100, 48000, 0} both ends pass and 46000 does not. A miss in one range
// still lets a later range match.
bool RateOffered(const std::vector<RateRange> &ranges, uint32_t rate) {
  for (const RateRange &r : ranges) {
    if (rate < r.min || rate > r.max) continue;
    if (r.min == r.max || (r.res && (rate - r.min) % r.res == 0) || (!r.res && (rate == r.min || rate == r.max)))
      return true;
  }
  return false;
}

// Zero doubles as "none found yet", so an empty list gives 0, which the stream code takes as no
// rate.
uint32_t LowestRate(const std::vector<RateRange> &ranges) {
  uint32_t low = 0;
  for (const RateRange &r : ranges)
    if (!low || r.min < low) low = r.min;
  return low;
}

// Little-endian subslots of 1 to 4 bytes, one call per sample: the common
// sizes without a loop.
uint32_t LoadLittle(const uint8_t *p, uint32_t bytes) {
  switch (bytes) {
    case 2: return uint32_t(p[0]) | uint32_t(p[1]) << 8;
    case 3: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    case 4: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    default: {
      uint32_t raw = 0;
      for (uint32_t i = 0; i < bytes; i++) raw |= uint32_t(p[i]) << (8 * i);
      return raw;
    }
  }
}

void StoreLittle(uint8_t *p, uint32_t bytes, uint32_t raw) {
  switch (bytes) {
    // The cases run from the highest byte down into the two-byte case, so a 4-byte store writes
    // p[3], p[2], p[1] and p[0] without a loop.
    case 4: p[3] = uint8_t(raw >> 24); [[fallthrough]];
    case 3: p[2] = uint8_t(raw >> 16); [[fallthrough]];
    case 2: p[1] = uint8_t(raw >> 8); p[0] = uint8_t(raw); return;
    default:
      for (uint32_t i = 0; i < bytes; i++) p[i] = uint8_t(raw >> (8 * i));
  }
}

// Reads one sample as a signed value of f.bits bits. Words that are not PCM pass through with
// their bits unchanged, since sign extension would alter them.
int32_t Decode(const uint8_t *p, const Format &f) {
  uint32_t raw = LoadLittle(p, f.subslot);
  if (!f.pcm) return int32_t(raw);
  const uint32_t width = 8 * f.subslot;
  // Moving the subslot's top bit to bit 31 and shifting back copies the sign: the 3-byte value
  // 0x800000 becomes -8388608.
  int32_t v = width == 32 ? int32_t(raw) : int32_t(raw << (32 - width)) >> (32 - width);
  // PCM sits in the high bits of its subslot, so the padding is at the bottom: 24 bits in 4 bytes
  // turn 0x12345600 into 0x123456.
  return v >> (width - f.bits);
}

// Inverse of Decode: PCM is shifted up so that the padding bits at the bottom are zero. 0x123456
// as 24 bits in 4 bytes is stored as 0x12345600, low byte first.
void Encode(uint8_t *p, const Format &f, int32_t v) {
  uint32_t raw = uint32_t(v);
  if (f.pcm) raw = uint32_t(v) << (8 * f.subslot - f.bits);
  StoreLittle(p, f.subslot, raw);
}

}  // namespace

// Everything the device remembers. Stream, fault and MIDI records are keyed by endpoint address
// with the direction bit included, the audio entity state by entity ID.
struct AudioDevice::State {
  DeviceDescriptors descriptors;
  Options options;
  tvq7sim::UsbDeviceHost *host = nullptr;
  bool connected = true;
  uint8_t configuration = 0;
  std::map<uint8_t, Interface> interfaces;
  std::map<uint8_t, std::map<uint8_t, DescriptorView>> entities;  // per control interface, by ID
  std::map<uint8_t, bool> uac2;                                   // per control interface
  std::map<uint8_t, Clock> clocks;                                // by clock ID (all functions)
  std::map<uint8_t, uint8_t> selectors;                           // selected pin by ID
  std::map<uint8_t, Feature> features;
  std::map<uint8_t, bool> jacks;                                  // terminal connected
  std::map<uint8_t, uint32_t> endpointRates;                      // audio 1.0
  std::map<uint8_t, Faults> faults;
  std::vector<UsbSetup> controlLog;
  // Error of the device clock against the bus, in parts per billion; positive runs fast.
  int64_t ppb = 0;
  uint32_t jitterNs = 0;
  // Latest microframe seen in a call. It only moves forward, so Now does not run backwards on an
  // older stamp.
  uint64_t nowMicroframe = 0;
  uint64_t tickRequested = ~0ull;  // frame last asked of the host

  // One render stream. Its position is not stored as a time: Consume compares the device frame
  // count with origin and played. The record outlives a closed alternate, which is why statistics
  // and recorded audio can still be read afterwards.
  struct Render {
    bool active = false, started = false;
    bool dry = false;     // the FIFO ran out and nothing has been played since
    Format format;
    uint32_t rate = 0;
    uint8_t interfaceNumber = 0;
    uint64_t base = 0;    // microframe playing began
    uint64_t played = 0;  // frames due since base, taken or missed
    uint64_t origin = 0;  // device frame count when playing began
    bool originKnown = false;
    SampleQueue fifo;     // samples, unless the device only counts
    // The fill level in frames. It is kept in count-only mode too, where fifo stays empty, so use
    // it rather than the size of fifo.
    uint64_t fifoFrames = 0;
    uint32_t capacity = 0;
    RenderStats stats;
    PlayedAudio recorded;
    SampleQueue history;  // for loopback: recent frames with global indices
    // Device frame number of the first frame in history. Captures number their frames on the same
    // scale, which is what lets loopback line the two up.
    uint64_t historyStart = 0;
    uint32_t historyChannels = 0;
  };
  // One capture stream. produced counts frames since base, including those lost, so the source's
  // position follows time rather than delivered data.
  struct Capture {
    bool active = false, started = false;
    Format format;
    uint32_t rate = 0;
    uint8_t interfaceNumber = 0;
    uint64_t base = 0, produced = 0;
    CaptureSource source;
    CaptureStats stats;
  };
  std::map<uint8_t, Render> renders;
  std::map<uint8_t, Capture> captures;
  std::map<uint8_t, std::vector<MidiPacket>> midiOut;
  std::map<uint8_t, std::deque<MidiPacket>> midiIn;

  // Injected faults and quirks.
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  double packetErrorRate = 0;
  uint32_t errorKind = 0;
  uint32_t feedbackQuantum = 0, feedbackJitter = 0;
  bool feedbackPerMicroframe = false;
  // Remainder left by quantising, per feedback endpoint.
  std::map<uint8_t, double> feedbackCarry;
  bool unplugging = false;  // the window of transaction errors before the device is gone
  uint64_t goneAtFrame = 0;
  // MIDI: per OUT endpoint and cable, when the transmitter has sent what it
  // holds (ns of bus time).
  uint32_t midiTxBytes = 64;
  bool midiEcho = false, midiPad = false;
  double midiZeroLengthRate = 0;
  std::map<uint8_t, std::map<uint8_t, uint64_t>> cableFreeAt;
  std::map<uint8_t, bool> midiNaked;  // OUT endpoints that refused a packet

  // Steps a 64-bit counter and scrambles it, so the sequence depends on the seed and the number of
  // draws alone. Error injection, feedback jitter and zero-length MIDI packets draw from this one
  // sequence, so an extra draw in one shifts the others.
  uint64_t Random() {
    uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Scales the top 53 bits by 2^-53, giving a value from 0 up to but not including 1. A rate of
  // 1.0 thus hits on each draw and a rate of 0 on none.
  double Uniform() { return double(Random() >> 11) * (1.0 / 9007199254740992.0); }
  bool ClockValidFor(uint8_t interfaceNumber) const;
  bool IsIsoEndpoint(uint8_t address) const;

  void Parse();
  // Looked up for every packet; fixed once the descriptors are parsed
  // (0: not looked up yet, else the answer + 1).
  mutable uint16_t controlOf[256] = {};
  mutable uint8_t uac2Of[256] = {};
  // The clock source of a streaming interface, as its alternate and the
  // clock selectors make it: looked up again after either changes.
  struct ClockLookup {
    // Starts at 0 while routing starts at 1, so an untouched entry counts as out of date.
    uint64_t generation = 0;
    int16_t clock = -1;  // -1: none that could stop it
  };
  mutable uint64_t routing = 1;  // generation of alternates and selectors
  mutable ClockLookup clockOf[256];
  // Raising routing makes the 256 clock entries stale at once without writing to them; the two
  // plain tables have no generation and must be cleared.
  void ForgetLookups() const {
    std::fill(std::begin(controlOf), std::end(controlOf), uint16_t(0));
    std::fill(std::begin(uac2Of), std::end(uac2Of), uint8_t(0));
    ++routing;
  }
  int16_t ClockOf(uint8_t interfaceNumber) const;
  uint8_t ControlInterfaceOf(uint8_t asInterface) const;
  bool IsUac2(uint8_t asInterface) const;
  const DescriptorView *Entity(uint8_t ac, uint8_t id) const;
  std::optional<uint8_t> ResolveClock(uint8_t ac, uint8_t id, int depth = 0) const;
  uint32_t RateOf(uint8_t interfaceNumber) const;
  Format FormatOf(const Alt &alt, bool uac2, uint16_t mode) const;
  std::vector<RateRange> Uac1Rates(const Alt &alt) const;
  void SelectAlternate(Interface &i, uint8_t alt);
  void RefreshStreams();
  uint64_t Samples(uint32_t rate, uint64_t microframe) const;
  // Microframes per unit of bInterval: one at high speed, a whole frame of eight otherwise.
  uint64_t Unit() const { return options.speed == UsbSpeed::High ? 1 : 8; }
  // Service interval in microframes, 2^(bInterval - 1) units. bInterval 4 at high speed gives 8
  // microframes, as does 1 at full speed. The clamp makes a zero count as 1 and keeps the shift
  // small.
  uint64_t PeriodOf(const Endpoint &e) const {
    const uint8_t i = std::clamp<uint8_t>(e.interval(), 1, 16);
    return (uint64_t(1) << (i - 1)) * Unit();
  }
  const Endpoint *FindEndpoint(uint8_t address, const Alt **alt = nullptr) const;
  void Consume(Render &r, uint64_t until);
  // A render FIFO keeps playing on later frames whether or not more packets come.
  bool WantsTicks(const Render &r) const { return r.active && r.started && (r.fifoFrames || !r.dry); }
  // Drops a repeat of the latest request, since several packets in one frame ask for the same
  // tick. Without a host there is nobody to ask and nothing is remembered.
  void RequestTick(uint64_t frame) {
    if (!host || tickRequested == frame) return;
    tickRequested = frame;
    host->RequestFrameTick(frame);
  }
  void NoteTime(uint64_t microframe) { nowMicroframe = std::max(nowMicroframe, microframe); }
  uint64_t Now() const { return host ? std::max(nowMicroframe, uint64_t(host->CurrentMicroframe())) : nowMicroframe; }

  USBD_STATUS Standard(const UsbSetup &s, uint8_t *data, ULONG *actual);
  USBD_STATUS Class(const UsbSetup &s, uint8_t *data, ULONG *actual);
  USBD_STATUS ClassEndpoint(const UsbSetup &s, uint8_t *data, ULONG *actual);
  USBD_STATUS Vendor(const UsbSetup &s);
};

// Walks the configuration once, attaching each descriptor to the interface or endpoint before it,
// then builds the entity tables from the control interfaces. cur, alt and ep are set again after
// each append, because growing a vector moves its elements.
void AudioDevice::State::Parse() {
  ForgetLookups();
  // Clears the lookups again on leaving, so an answer cached while the tables were half built
  // cannot survive.
  struct Forget {
    const State *s;
    ~Forget() { s->ForgetLookups(); }
  } forget{this};
  Interface *cur = nullptr;
  Alt *alt = nullptr;
  Endpoint *ep = nullptr;
  for (const DescriptorView &v : SplitDescriptors(descriptors.configuration)) {
    // Offset 0 is the configuration descriptor itself.
    if (v.offset == 0) continue;
    if (v.type == desc::kInterface && v.length >= 9) {
      cur = &interfaces[v.at(2)];
      cur->number = v.at(2);
      cur->alts.push_back({v, {}, {}});
      alt = &cur->alts.back();
      ep = nullptr;
    } else if (v.type == desc::kEndpoint && v.length >= 7 && alt) {
      alt->endpoints.push_back({v, std::nullopt});
      ep = &alt->endpoints.back();
    } else if (v.type == kCsInterface && alt && !ep) {
      // Taken only before the alternate's first endpoint; ep is reset when a new interface
      // descriptor starts.
      alt->classSpecific.push_back(v);
    } else if (v.type == kCsEndpoint && ep && !ep->general) {
      // The first class-specific descriptor after an endpoint is kept and later ones are ignored.
      ep->general = v;
    }
  }
  // Entities of every control interface, with their state.
  for (auto &[number, i] : interfaces) {
    if (!i.IsAudio(0x01)) continue;
    const Alt &a = i.alts[0];
    const DescriptorView *header = a.Cs(0x01);
    // Bytes 3 and 4 of the control header hold the audio class version; a missing header or
    // another version is handled as 1.0.
    const bool v2 = header && header->u16(3) == 0x0200;
    uac2[number] = v2;
    for (const DescriptorView &c : a.classSpecific) {
      // Subtype 1 is the header, and a descriptor shorter than 4 bytes has no entity ID.
      if (c.length < 4 || c.subtype() < 0x02) continue;
      const uint8_t id = c.at(3);
      // emplace keeps the first descriptor when two share an ID within one control interface.
      entities[number].emplace(id, c);
      switch (c.subtype()) {
        case 0x02:
        case 0x03:
          jacks[id] = true;
          break;
        case 0x06: {
          // The count includes the master channel. A 2.0 unit has 4 control bytes per channel, so
          // length 18 gives (18 - 6) / 4 = 3: master, left, right. A 1.0 unit states its control
          // size in byte 5, so length 10 with size 1 also gives 3; a size of 0 gives none instead
          // of a division by zero.
          size_t n = v2 ? (c.length >= 6 ? (c.length - 6) / 4 : 0)
                        : (c.length >= 7 && c.at(5) ? (c.length - 7) / c.at(5) : 0);
          Feature &f = features[id];
          f.mute.assign(n, 0);
          f.volume.assign(n, 0);
          break;
        }
        case 0x0A:
          // The lookup alone creates the clock with its defaults.
          if (v2) clocks[id];
          break;
        case 0x0B:
          // Selector pins count from 1.
          if (v2) selectors[id] = 1;
          break;
      }
    }
  }
  // Runs after the descriptor pass so that the profile replaces the default rates.
  for (const ClockProfile &p : options.profile.clocks) {
    Clock &c = clocks[p.clockId];
    if (!p.ranges.empty()) c.ranges = p.ranges;
    c.rate = p.initialRate ? p.initialRate : LowestRate(c.ranges);
  }
}

// Finds the audio control interface with the highest number below the streaming interface. The map
// is in ascending order, so the last match wins: with control interfaces 0 and 3, streaming
// interface 4 belongs to 3. Without one the answer is 0xFF.
uint8_t AudioDevice::State::ControlInterfaceOf(uint8_t asInterface) const {
  if (controlOf[asInterface]) return uint8_t(controlOf[asInterface] - 1);
  uint8_t best = 0xFF;
  for (const auto &[number, i] : interfaces)
    if (number < asInterface && i.IsAudio(0x01)) best = number;
  // Stored plus one, because 0 means not looked up; 0xFF becomes 256, which is why the table is
  // wider than a byte.
  controlOf[asInterface] = uint16_t(best + 1);
  return best;
}

// The cache holds 2 for yes and 1 for no. An interface without a control interface counts as 1.0.
bool AudioDevice::State::IsUac2(uint8_t asInterface) const {
  if (uac2Of[asInterface]) return uac2Of[asInterface] == 2;
  auto it = uac2.find(ControlInterfaceOf(asInterface));
  bool v2 = it != uac2.end() && it->second;
  uac2Of[asInterface] = v2 ? 2 : 1;
  return v2;
}

const DescriptorView *AudioDevice::State::Entity(uint8_t ac, uint8_t id) const {
  auto f = entities.find(ac);
  if (f == entities.end()) return nullptr;
  auto e = f->second.find(id);
  return e == f->second.end() ? nullptr : &e->second;
}

// Follows clock selectors, each through its chosen pin, until it reaches a clock source. The depth
// limit ends a chain in which selectors lead back to one another; an unknown ID or another kind of
// entity also gives no clock.
std::optional<uint8_t> AudioDevice::State::ResolveClock(uint8_t ac, uint8_t id, int depth) const {
  const DescriptorView *e = Entity(ac, id);
  if (!e || depth > 8) return std::nullopt;
  if (e->subtype() == 0x0A) return id;
  if (e->subtype() != 0x0B) return std::nullopt;
  const uint8_t pins = e->at(4);
  auto sel = selectors.find(id);
  const uint8_t pin = sel == selectors.end() ? 1 : sel->second;
  // Source IDs start at byte 5, so pin 2 is read from byte 6. The pin has to be within both the
  // declared count and the descriptor's real length.
  if (pin == 0 || pin > pins || 5u + pin - 1 >= e->length) return std::nullopt;
  return ResolveClock(ac, e->at(5 + pin - 1), depth + 1);
}

// Reads the rate list of a 1.0 format descriptor. Byte 7 is the number of 3-byte rates from byte 8
// on; 0 means a continuous range, given as minimum and maximum. A missing or short descriptor
// gives an empty list, against which no rate is accepted.
std::vector<RateRange> AudioDevice::State::Uac1Rates(const Alt &alt) const {
  std::vector<RateRange> out;
  const DescriptorView *f = alt.Cs(0x02);
  if (!f || f->length < 8) return out;
  const uint8_t n = f->at(7);
  if (n == 0) {
    if (f->length >= 14) out.push_back({f->u24(8), f->u24(11), 1});
  } else {
    // A table cut short yields just its complete entries: with length 14, entries end at bytes 11
    // and 14, and a third, which would end at 17, is left out.
    for (uint8_t k = 0; k < n && 8u + 3u * k + 3u <= f->length; k++) out.push_back({f->u24(8 + 3 * k), f->u24(8 + 3 * k), 0});
  }
  return out;
}

// Follows the current alternate to its terminal and from there to a clock source, remembering the
// result until routing changes. It runs for each audio packet, which is why it is cached.
int16_t AudioDevice::State::ClockOf(uint8_t interfaceNumber) const {
  ClockLookup &l = clockOf[interfaceNumber];
  if (l.generation == routing) return l.clock;
  // Marked current before the search, so a failed search is remembered as well.
  l.generation = routing;
  l.clock = -1;
  auto it = interfaces.find(interfaceNumber);
  const Alt *a = it == interfaces.end() ? nullptr : it->second.Current();
  const DescriptorView *g = a ? a->Cs(0x01) : nullptr;
  if (!g) return l.clock;
  const uint8_t ac = ControlInterfaceOf(interfaceNumber);
  const DescriptorView *t = Entity(ac, g->at(3));
  if (!t || (t->subtype() != 0x02 && t->subtype() != 0x03)) return l.clock;
  // The clock ID is at byte 7 of an input terminal and byte 8 of an output terminal.
  auto clock = ResolveClock(ac, t->at(t->subtype() == 0x02 ? 7 : 8));
  if (clock) l.clock = *clock;
  return l.clock;
}

// An interface stops only when a known clock says it is invalid: 1.0 interfaces and unresolved
// clocks count as running. The flag is read afresh here, so changing it needs no new routing
// generation.
bool AudioDevice::State::ClockValidFor(uint8_t interfaceNumber) const {
  if (!IsUac2(interfaceNumber)) return true;
  const int16_t clock = ClockOf(interfaceNumber);
  if (clock < 0) return true;
  auto c = clocks.find(uint8_t(clock));
  return c == clocks.end() || c->second.valid;
}

// Looks through the alternates whether selected or not, so the answer does not depend on which
// streams are open.
bool AudioDevice::State::IsIsoEndpoint(uint8_t address) const {
  for (const auto &[number, i] : interfaces)
    for (const Alt &a : i.alts)
      for (const Endpoint &e : a.endpoints)
        if (e.address() == address && e.isIso()) return true;
  return false;
}

// Current rate of a streaming interface, or 0 when there is none, which keeps RefreshStreams from
// activating it. For 2.0 the rate belongs to the clock source behind the terminal; for 1.0 it
// belongs to the data endpoint.
uint32_t AudioDevice::State::RateOf(uint8_t interfaceNumber) const {
  auto it = interfaces.find(interfaceNumber);
  if (it == interfaces.end()) return 0;
  const Alt *a = it->second.Current();
  if (!a) return 0;
  const uint8_t ac = ControlInterfaceOf(interfaceNumber);
  if (IsUac2(interfaceNumber)) {
    const DescriptorView *g = a->Cs(0x01);
    if (!g) return 0;
    const DescriptorView *t = Entity(ac, g->at(3));
    if (!t || (t->subtype() != 0x02 && t->subtype() != 0x03)) return 0;
    auto clock = ResolveClock(ac, t->at(t->subtype() == 0x02 ? 7 : 8));
    if (!clock) return 0;
    auto c = clocks.find(*clock);
    return c == clocks.end() ? 0 : c->second.rate;
  }
  for (const Endpoint &e : a->endpoints) {
    if (!e.isIso() || e.usage() != 0) continue;
    auto r = endpointRates.find(e.address());
    // The rate set earlier applies only where this alternate offers it. With 96000 set, an
    // alternate listing 44100 and 48000 runs at 44100; the setting itself stays and applies again
    // in an alternate that has it.
    if (r != endpointRates.end() && RateOffered(Uac1Rates(*a), r->second)) return r->second;
    return LowestRate(Uac1Rates(*a));
  }
  return 0;
}

// Collects the sample layout from the general and format descriptors, whose fields differ between
// the two class versions. The length checks come first because reads past the end give 0 rather
// than fail.
Format AudioDevice::State::FormatOf(const Alt &alt, bool v2, uint16_t mode) const {
  Format f;
  const DescriptorView *g = alt.Cs(0x01), *t = alt.Cs(0x02);
  if (!g || !t) return f;
  if (v2) {
    if (g->length < 11 || t->length < 6) return f;
    f.channels = g->at(10);
    f.subslot = t->at(4);
    f.bits = t->at(5);
    // In 2.0 the format is a bit map, where either PCM bit is enough.
    f.pcm = (g->u32(6) & (uac2::kPcm | uac2::kPcm8)) != 0;
  } else {
    if (g->length < 7 || t->length < 7) return f;
    f.channels = t->at(4);
    f.subslot = t->at(5);
    f.bits = t->at(6);
    f.pcm = g->u16(5) == 1 || g->u16(5) == 2;
  }
  if (mode != 0) f.pcm = false;  // native DSD: 32 one-bit samples per word
  return f;
}

// Number of frames the device clock has counted by the start of a microframe, rounded down. At
// 48000 Hz microframe 8000, one second, gives 48000; with the clock 100 ppm fast it gives 48004.
// Since positions are differences of this absolute count, rounding does not build up from packet
// to packet. The 128-bit type is needed: in these units a signed 64-bit value overflows after
// about nine seconds.
uint64_t AudioDevice::State::Samples(uint32_t rate, uint64_t microframe) const {
  // Device time of the microframe's start in units of 1e-18 s, then frames.
  __int128 t = __int128(microframe) * 125000 * (1000000000LL + ppb);
  if (jitterNs) {
    // The offset is a hash of the microframe, not a random draw, so repeated calls agree and one
    // packet's end equals the next one's start.
    uint64_t h = (microframe + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    // Lies between -jitterNs and +jitterNs, both included.
    const int64_t j = int64_t(h % (2ull * jitterNs + 1)) - int64_t(jitterNs);
    t += __int128(j) * 1000000000LL;
  }
  // Jitter can push the first microframes below zero.
  if (t <= 0) return 0;
  return uint64_t(__int128(rate) * t / (__int128(1000000000000000000LL)));
}

// Searches the selected alternates only, so an endpoint of an alternate that is not selected is
// answered as if it did not exist. The pointers lead into interfaces.
const Endpoint *AudioDevice::State::FindEndpoint(uint8_t address, const Alt **altOut) const {
  for (const auto &[number, i] : interfaces) {
    const Alt *a = i.Current();
    if (!a) continue;
    for (const Endpoint &e : a->endpoints) {
      if (e.address() == address) {
        if (altOut) *altOut = a;
        return &e;
      }
    }
  }
  return nullptr;
}

// The caller has checked that the alternate exists.
void AudioDevice::State::SelectAlternate(Interface &i, uint8_t alt) {
  i.current = alt;
  RefreshStreams();
}

// Brings the stream records in line with the selected alternates and rates.
// A stream whose format or rate changed starts over.
void AudioDevice::State::RefreshStreams() {
  ++routing;  // an alternate or a selector changed
  // Streams are first marked inactive, then those the current alternates still carry are marked
  // active again; whatever stays unmarked is stopped at the end.
  for (auto &[a, r] : renders) r.active = false;
  for (auto &[a, c] : captures) c.active = false;
  if (configuration == 0) return;
  for (auto &[number, i] : interfaces) {
    if (!i.IsAudio(0x02)) continue;
    const Alt *alt = i.Current();
    if (!alt) continue;
    const bool v2 = IsUac2(number);
    const Format f = FormatOf(*alt, v2, i.mode);
    const uint32_t rate = RateOf(number);
    // The first isochronous endpoint that is not a feedback endpoint carries
    // the audio; any other one of the alternate reports the rate.
    for (const Endpoint &e : alt->endpoints) {
      if (!e.isIso() || e.usage() == 1) continue;
      // Without a usable format or rate the endpoint stays inactive, and packets to it are
      // refused.
      if (!f.Valid() || !rate) break;
      if (!e.in()) {
        Render &r = renders[e.address()];
        // A refresh also comes from changes on other interfaces, so a stream with nothing changed
        // keeps its FIFO and its position.
        const bool same = r.format.channels == f.channels && r.format.subslot == f.subslot &&
                          r.format.bits == f.bits && r.format.pcm == f.pcm && r.rate == rate &&
                          r.interfaceNumber == number;
        r.active = true;
        if (!same) {
          r.started = false;
          r.fifo.clear();
          r.fifoFrames = 0;
          r.format = f;
          r.rate = rate;
          r.interfaceNumber = number;
          // The FIFO depth follows the rate, with a floor of 64 frames: 20 ms at 48000 Hz would be
          // 960 frames.
          r.capacity = std::max<uint32_t>(64, uint32_t(uint64_t(rate) * options.fifoMilliseconds / 1000));
          // Recorded samples are interleaved, so they are dropped when the channel count changes;
          // a new rate alone keeps them.
          if (r.recorded.channels != f.channels) {
            r.recorded.samples.clear();
            r.recorded.channels = f.channels;
          }
        }
      } else {
        Capture &c = captures[e.address()];
        const bool same = c.format.channels == f.channels && c.format.subslot == f.subslot &&
                          c.format.bits == f.bits && c.format.pcm == f.pcm && c.rate == rate &&
                          c.interfaceNumber == number;
        c.active = true;
        if (!same) {
          c.started = false;
          c.format = f;
          c.rate = rate;
          c.interfaceNumber = number;
        }
      }
      // Later endpoints of the alternate carry no audio of their own.
      break;
    }
  }
  for (auto &[a, r] : renders)
    if (!r.active) {
      r.started = false;
      r.fifo.clear();
      r.fifoFrames = 0;
      // Clearing the rate makes the comparison above fail when the stream opens again with the
      // same format, so it starts afresh.
      r.rate = 0;
    }
  for (auto &[a, c] : captures)
    if (!c.active) {
      c.started = false;
      c.rate = 0;
    }
}

// Plays the frames the device clock has become due for up to a microframe, taking them from the
// FIFO and counting the rest as underrun. Repeated calls for the same time do nothing, which lets
// both IsoOut and OnFrame call it. At 48000 Hz one millisecond makes 48 frames due: with 40 in the
// FIFO, 40 are played and 8 are missed.
void AudioDevice::State::Consume(Render &r, uint64_t until) {
  const uint64_t startDelay = uint64_t(options.startMilliseconds) * 8;
  if (!r.started || until <= r.base + startDelay) return;
  if (!r.originKnown) {
    // Taken once, at the end of the start delay, so the delay itself is not counted as frames
    // owed.
    r.origin = Samples(r.rate, r.base + startDelay);
    r.originKnown = true;
  }
  const uint64_t origin = r.origin;
  const uint64_t untilSamples = Samples(r.rate, until);
  // Jitter can put the count below origin; the minimum turns that into 0 instead of wrapping
  // around.
  const uint64_t due = untilSamples - std::min(untilSamples, origin);
  if (due <= r.played) return;
  uint64_t n = due - r.played;
  const uint32_t ch = r.format.channels;
  const uint64_t have = r.fifoFrames;
  const uint64_t take = std::min(n, have);
  const uint64_t globalFirst = origin + r.played;
  // History has to be one unbroken run of frames. After a restart or a new channel count the next
  // frame no longer follows the last one, and keeping the old part would give wrong indices.
  if (r.history.empty() || r.historyChannels != ch || r.historyStart + r.history.size() / ch != globalFirst) {
    r.history.clear();
    r.historyChannels = ch;
    r.historyStart = globalFirst;
  }
  r.fifoFrames -= take;
  const bool runsDry = take < n;
  if (runsDry) {
    // One dry spell is one underrun, however many frames it lasts.
    if (!r.dry || take) r.stats.underruns++;
    r.stats.underrunFrames += n - take;
  }
  // Set after the underrun test, which needs the previous state: a call that plays something and
  // then runs out counts as a new underrun.
  r.dry = runsDry;
  // In count-only mode no samples were stored, so there is nothing to record and loopback from
  // this stream gives zeros.
  if (!options.keepSamples) {
    r.stats.framesPlayed += take;
    r.played = due;
    return;
  }
  // The recording stops growing at the limit: for 100 stereo frames with 190 samples stored, 10
  // more are taken.
  const size_t record = std::min<size_t>(take * ch, options.recordLimitFrames * ch -
                                                      std::min(options.recordLimitFrames * ch, r.recorded.samples.size()));
  for (size_t k = 0; k < take * ch; k++) {
    const int32_t v = r.fifo[k];
    r.history.push_back(v);
    if (k < record) r.recorded.samples.push_back(v);
  }
  r.fifo.drop_front(take * ch);
  // Keep about a second beyond the FIFO for loopback.
  const size_t keepFrames = size_t(r.capacity) + r.rate + 65536;
  if (runsDry) {
    // After a long silence only its end can still be looped back.
    uint64_t idleFrames = n - take;
    if (idleFrames > keepFrames) {
      r.history.clear();
      // The start moves so that the last idle frame keeps the number globalFirst + n - 1.
      r.historyStart = globalFirst + n - keepFrames;
      idleFrames = keepFrames;
    }
    // Missed frames are filled in so that later frames keep their numbers. PCM gets zero, other
    // words a fixed pattern.
    const int32_t idle = r.format.pcm ? 0 : 0x69696969;
    for (uint64_t k = 0; k < idleFrames; k++)
      for (uint32_t c = 0; c < ch; c++) r.history.push_back(idle);
  }
  r.stats.framesPlayed += take;
  r.played = due;
  const size_t keep = keepFrames * ch;
  if (r.history.size() > keep) {
    // Whole frames are removed and historyStart moves by the same number, so the remaining indices
    // stay true.
    const size_t extra = (r.history.size() - keep) / ch;
    r.history.drop_front(extra * ch);
    r.historyStart += extra;
  }
}

// Answers the standard requests. What is not handled falls through to a STALL, the normal way for
// a device to refuse a control request.
USBD_STATUS AudioDevice::State::Standard(const UsbSetup &s, uint8_t *data, ULONG *actual) {
  const uint8_t recipient = s.bmRequestType & 0x1F;
  const bool in = s.bmRequestType & 0x80;
  // Cuts the answer to wLength, so a host may ask for just the first bytes; a host-to-device
  // request for data is refused.
  auto reply = [&](const uint8_t *p, size_t n) {
    if (!in) return USBD_STATUS_STALL_PID;
    *actual = ULONG(std::min<size_t>(n, s.wLength));
    if (*actual) std::memcpy(data, p, *actual);
    return USBD_STATUS_SUCCESS;
  };
  switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
      if (recipient != 0) return USBD_STATUS_STALL_PID;
      const uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
      if (type == desc::kDevice) return reply(descriptors.device.data(), descriptors.device.size());
      if (type == desc::kConfiguration) {
        if (index != 0) return USBD_STATUS_STALL_PID;
        return reply(descriptors.configuration.data(), descriptors.configuration.size());
      }
      if (type == desc::kString) {
        if (descriptors.strings.empty()) return USBD_STATUS_STALL_PID;
        if (index == 0) {
          const uint8_t langs[] = {4, desc::kString, 0x09, 0x04};
          return reply(langs, sizeof langs);
        }
        auto it = descriptors.strings.find(index);
        if (it == descriptors.strings.end()) return USBD_STATUS_STALL_PID;
        Bytes b{0, desc::kString};
        for (char16_t c : it->second) {
          // The length field is one byte, so the text is cut at 254 bytes, which is 126 UTF-16
          // units after the two header bytes.
          if (b.size() + 2 > 254) break;
          b.push_back(uint8_t(c));
          b.push_back(uint8_t(c >> 8));
        }
        b[0] = uint8_t(b.size());
        return reply(b.data(), b.size());
      }
      // The device qualifier is built from the device descriptor for devices of USB 2.0 and up.
      // The size test guards the read of byte 17.
      if (type == 0x06 && descriptors.BcdUsb() >= 0x0200 && descriptors.device.size() == 18) {
        const Bytes &d = descriptors.device;
        const uint8_t q[] = {10, 0x06, d[2], d[3], d[4], d[5], d[6], d[7], d[17], 0};
        return reply(q, sizeof q);
      }
      return USBD_STATUS_STALL_PID;
    }
    case USB_REQUEST_GET_STATUS: {
      uint8_t st[2] = {0, 0};
      if (recipient == 0) {
        // Bit 6 of the configuration's bmAttributes, self-powered, is reported as bit 0 of the
        // status.
        st[0] = descriptors.configuration.size() > 7 && (descriptors.configuration[7] & 0x40) ? 1 : 0;
      } else if (recipient == 2) {
        st[0] = faults[uint8_t(s.wIndex)].halted ? 1 : 0;
      }
      return reply(st, 2);
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
      if (recipient == 2 && s.wValue == USB_FEATURE_ENDPOINT_STALL) {
        // The same flag that StallEndpoint sets, so a host clears an injected halt with an
        // ordinary CLEAR_FEATURE.
        faults[uint8_t(s.wIndex)].halted = s.bRequest == USB_REQUEST_SET_FEATURE;
        return USBD_STATUS_SUCCESS;
      }
      // Device features are accepted without effect; other recipients are refused.
      return recipient == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    case USB_REQUEST_SET_ADDRESS:
      return USBD_STATUS_SUCCESS;
    case USB_REQUEST_GET_CONFIGURATION:
      return reply(&configuration, 1);
    case USB_REQUEST_SET_CONFIGURATION: {
      const uint8_t value = s.wValue & 0xFF;
      // Byte 5 is the configuration's own value. Besides it only 0, which unconfigures the device,
      // is accepted.
      const uint8_t mine = descriptors.configuration.size() > 5 ? descriptors.configuration[5] : 1;
      if (value != 0 && value != mine) return USBD_STATUS_STALL_PID;
      // The configuration, alternates and modes are reset before RefreshStreams, which reads them
      // to decide what is active.
      configuration = value;
      for (auto &[n, i] : interfaces) {
        i.current = 0;
        i.mode = 0;
      }
      for (auto &[e, f] : faults) f.halted = false;
      RefreshStreams();
      return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_INTERFACE: {
      auto it = interfaces.find(uint8_t(s.wIndex));
      if (configuration == 0 || it == interfaces.end()) return USBD_STATUS_STALL_PID;
      return reply(&it->second.current, 1);
    }
    case USB_REQUEST_SET_INTERFACE: {
      auto it = interfaces.find(uint8_t(s.wIndex));
      // The check comes before any change, so a refused alternate leaves the running one alone.
      if (configuration == 0 || it == interfaces.end() || !it->second.Find(uint8_t(s.wValue)))
        return USBD_STATUS_STALL_PID;
      SelectAlternate(it->second, uint8_t(s.wValue));
      return USBD_STATUS_SUCCESS;
    }
  }
  return USBD_STATUS_STALL_PID;
}

// Handles requests to an audio entity: wIndex holds the entity ID above the interface number,
// wValue the control selector above the channel. The subtype of the entity decides which controls
// exist; what the descriptor does not allow ends in a STALL.
USBD_STATUS AudioDevice::State::Class(const UsbSetup &s, uint8_t *data, ULONG *actual) {
  const bool in = s.bmRequestType & 0x80;
  const uint8_t ac = s.wIndex & 0xFF, id = s.wIndex >> 8;
  const uint8_t selector = s.wValue >> 8, channel = s.wValue & 0xFF;
  const DescriptorView *e = Entity(ac, id);
  if (!e) return USBD_STATUS_STALL_PID;
  const bool v2 = uac2[ac];
  // GET answers: as many bytes as asked for, at most the value's size.
  auto reply = [&](const Bytes &b) {
    if (!in) return USBD_STATUS_STALL_PID;
    *actual = ULONG(std::min<size_t>(b.size(), s.wLength));
    if (*actual) std::memcpy(data, b.data(), *actual);
    return USBD_STATUS_SUCCESS;
  };
  auto le = [](uint32_t v, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
    return b;
  };
  // Reads an n-byte little-endian argument. Nothing comes back for a GET or when the host sends
  // fewer than n bytes; extra bytes are ignored.
  auto arg = [&](size_t n) -> std::optional<uint32_t> {
    if (in || s.wLength < n) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v |= uint32_t(data[i]) << (8 * i);
    return v;
  };
  // Two-bit control field: 01 read-only, 11 read/write.
  auto allowed = [&](uint32_t bits, unsigned control) {
    // With control bits 0x07, control 0 is 3, readable and writable, and control 1 is 1, readable
    // only.
    const uint32_t b = (bits >> (2 * control)) & 3;
    return in ? (b == 1 || b == 3) : b == 3;
  };
  const uint8_t cur = v2 ? kCur : (in ? kGetCur : kSetCur);

  switch (e->subtype()) {
    case 0x0A: {  // clock source
      if (!v2 || channel != 0) return USBD_STATUS_STALL_PID;
      Clock &c = clocks[id];
      const uint8_t controls = e->at(5);
      if (selector == kCsSamFreq && s.bRequest == kCur) {
        if (!allowed(controls, 0)) return USBD_STATUS_STALL_PID;
        if (in) return reply(le(c.rate, 4));
        auto rate = arg(4);
        // A rate that is not offered is refused and the clock keeps the old one.
        if (!rate || !RateOffered(c.ranges, *rate)) return USBD_STATUS_STALL_PID;
        c.rate = *rate;
        // Streams on this clock take the new rate here and start over.
        RefreshStreams();
        return USBD_STATUS_SUCCESS;
      }
      if (selector == kCsSamFreq && s.bRequest == kRange && in && allowed(controls, 0)) {
        // The answer is a 2-byte count followed by 12 bytes per range, so two ranges make 26
        // bytes. A host that asks for 2 bytes first gets just the count.
        Bytes b = le(uint32_t(c.ranges.size()), 2);
        for (const RateRange &r : c.ranges)
          for (uint32_t v : {r.min, r.max, r.res}) {
            Bytes x = le(v, 4);
            b.insert(b.end(), x.begin(), x.end());
          }
        return reply(b);
      }
      if (selector == kCsClockValid && s.bRequest == kCur && in && allowed(controls, 1))
        return reply({uint8_t(c.valid ? 1 : 0)});
      return USBD_STATUS_STALL_PID;
    }
    case 0x0B: {  // clock selector
      if (!v2 || channel != 0 || selector != kCxSelector || s.bRequest != kCur) return USBD_STATUS_STALL_PID;
      // The control bits follow the list of sources: with 2 pins they are at byte 7. A descriptor
      // too short to hold them allows nothing.
      const uint8_t controls = 4u + e->at(4) + 1u < e->length ? e->at(5 + e->at(4)) : 0;
      if (!allowed(controls, 0)) return USBD_STATUS_STALL_PID;
      if (in) {
        ++routing;  // reading may add the selector at 0
        return reply({selectors[id]});
      }
      auto pin = arg(1);
      if (!pin || *pin == 0 || *pin > e->at(4)) return USBD_STATUS_STALL_PID;
      selectors[id] = uint8_t(*pin);
      // The new source may run at another rate, so the streams behind the selector are worked out
      // again.
      RefreshStreams();
      return USBD_STATUS_SUCCESS;
    }
    case 0x02:
    case 0x03: {  // terminal: connector
      if (!v2 || selector != kTeConnector || s.bRequest != kCur || !in) return USBD_STATUS_STALL_PID;
      // Offset of the terminal's control bits, which differs between input and output terminals;
      // the connector is control 1.
      const size_t at = e->subtype() == 0x02 ? 14 : 9;
      if (!allowed(e->u16(at), 1)) return USBD_STATUS_STALL_PID;
      const uint8_t channels = e->subtype() == 0x02 ? e->at(8) : 2;
      // The answer is a channel count, a 4-byte channel layout and a name index. An unplugged
      // connector reports 0 channels and an empty layout.
      Bytes b = {uint8_t(jacks[id] ? channels : 0)};
      Bytes cfg = le(jacks[id] && e->subtype() == 0x02 ? e->u32(9) : 0, 4);
      b.insert(b.end(), cfg.begin(), cfg.end());
      b.push_back(0);
      return reply(b);
    }
    case 0x06: {  // feature unit
      Feature &f = features[id];
      // Channel 0 is the master, and the vector's size already includes it.
      if (channel >= f.volume.size()) return USBD_STATUS_STALL_PID;
      uint32_t controls = 0;
      if (v2) {
        controls = e->u32(5 + 4 * channel);
      } else {
        // A 1.0 unit gives its control size in byte 5 and the bits from byte 6 on: with size 1,
        // channel 2 is at byte 8. At most 4 bytes are used, as many as controls can hold.
        const uint8_t size = e->at(5);
        for (uint8_t k = 0; k < size && k < 4; k++) controls |= uint32_t(e->at(6 + channel * size + k)) << (8 * k);
      }
      // 2.0 uses two bits per control and depends on the direction, 1.0 a single bit that means
      // present. Control 0 is mute and control 1 volume.
      auto present = [&](unsigned control) { return v2 ? allowed(controls, control) : ((controls >> control) & 1) != 0; };
      if (selector == kFuMute && s.bRequest == cur) {
        if (!present(0)) return USBD_STATUS_STALL_PID;
        if (in) return reply({f.mute[channel]});
        auto v = arg(1);
        if (!v) return USBD_STATUS_STALL_PID;
        f.mute[channel] = *v ? 1 : 0;
        return USBD_STATUS_SUCCESS;
      }
      if (selector != kFuVolume || !present(1)) return USBD_STATUS_STALL_PID;
      if (s.bRequest == cur) {
        if (in) return reply(le(uint16_t(f.volume[channel]), 2));
        auto v = arg(2);
        if (!v) return USBD_STATUS_STALL_PID;
        int16_t level = int16_t(*v);
        // Out-of-range levels are moved to the nearest limit rather than refused, so a read
        // afterwards can differ from what was written.
        if (level != kSilence) level = std::clamp(level, f.min, f.max);
        f.volume[channel] = level;
        return USBD_STATUS_SUCCESS;
      }
      if (v2 && s.bRequest == kRange && in) {
        // One range of minimum, maximum and step, 2 bytes each: 8 bytes with the count.
        Bytes b = le(1, 2);
        for (uint32_t v : {uint32_t(uint16_t(f.min)), uint32_t(uint16_t(f.max)), uint32_t(f.res)}) {
          Bytes x = le(v, 2);
          b.insert(b.end(), x.begin(), x.end());
        }
        return reply(b);
      }
      if (!v2 && in && (s.bRequest == kGetMin || s.bRequest == kGetMax || s.bRequest == kGetRes)) {
        const uint16_t v = s.bRequest == kGetMin ? uint16_t(f.min) : s.bRequest == kGetMax ? uint16_t(f.max) : f.res;
        return reply(le(v, 2));
      }
      return USBD_STATUS_STALL_PID;
    }
  }
  return USBD_STATUS_STALL_PID;
}

// Audio 1.0 sampling frequency of an isochronous data endpoint. Reading it is
// answered for every data endpoint (a device runs each alternate at some
// rate); setting it needs the control in the endpoint's class descriptor.
USBD_STATUS AudioDevice::State::ClassEndpoint(const UsbSetup &s, uint8_t *data, ULONG *actual) {
  const bool in = s.bmRequestType & 0x80;
  const Alt *alt = nullptr;
  const Endpoint *e = FindEndpoint(uint8_t(s.wIndex), &alt);
  // Audio 2.0 sets rates at the clock source, so there the endpoint control does not exist.
  if (!e || !e->isIso() || e->usage() != 0 || (s.wValue >> 8) != kEpSamplingFreq || IsUac2(alt->number()))
    return USBD_STATUS_STALL_PID;
  if (in && s.bRequest == kGetCur) {
    const uint32_t rate = RateOf(alt->number());
    const uint8_t b[3] = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)};
    *actual = std::min<ULONG>(3, s.wLength);
    std::memcpy(data, b, *actual);
    return USBD_STATUS_SUCCESS;
  }
  // Bit 0 of byte 3 in the class-specific endpoint descriptor announces the sampling frequency
  // control.
  if (!in && s.bRequest == kSetCur && s.wLength >= 3 && e->general && (e->general->at(3) & 0x01)) {
    // Three bytes, low byte first: 80 BB 00 is 48000.
    const uint32_t rate = data[0] | (data[1] << 8) | (uint32_t(data[2]) << 16);
    if (!RateOffered(Uac1Rates(*alt), rate)) return USBD_STATUS_STALL_PID;
    endpointRates[e->address()] = rate;
    RefreshStreams();
    return USBD_STATUS_SUCCESS;
  }
  return USBD_STATUS_STALL_PID;
}

// The PCM / native DSD switch: host-to-device, vendor, interface; bRequest 0,
// wValue = mode, wIndex = streaming interface, no data.
USBD_STATUS AudioDevice::State::Vendor(const UsbSetup &s) {
  if (!options.profile.streamingModeRequest || s.bmRequestType != 0x41 || s.bRequest != 0x00 || s.wLength != 0 ||
      s.wValue > 1)
    return USBD_STATUS_STALL_PID;
  auto it = interfaces.find(uint8_t(s.wIndex));
  if (it == interfaces.end() || !it->second.IsAudio(0x02)) return USBD_STATUS_STALL_PID;
  // The mode belongs to the interface, not the alternate, so it survives an alternate change and
  // goes back to 0 with SET_CONFIGURATION.
  it->second.mode = s.wValue;
  // The mode decides whether samples count as PCM, so a stream whose format changes with it starts
  // over.
  RefreshStreams();
  return USBD_STATUS_SUCCESS;
}

// --- AudioDevice ------------------------------------------------------------

AudioDevice::AudioDevice(DeviceDescriptors descriptors, Options options) : s_(std::make_unique<State>()) {
  // Moved into State before Parse runs, because the views made there point into State's own copy
  // of the configuration.
  s_->descriptors = std::move(descriptors);
  s_->options = std::move(options);
  s_->Parse();
}

static AudioDevice::Options OptionsFor(const DeviceModel &model, tvq7sim::UsbSpeed speed) {
  AudioDevice::Options o;
  o.speed = speed;
  o.profile = model.profile;
  return o;
}

AudioDevice::AudioDevice(const DeviceModel &model, tvq7sim::UsbSpeed speed)
    : AudioDevice(model.descriptors, OptionsFor(model, speed)) {}

AudioDevice::~AudioDevice() = default;

// These three take no lock: descriptors and options are set in the constructor and not changed
// afterwards.
std::vector<uint8_t> AudioDevice::DeviceDescriptor() const { return s_->descriptors.device; }
std::vector<uint8_t> AudioDevice::ConfigurationDescriptor() const { return s_->descriptors.configuration; }
tvq7sim::UsbSpeed AudioDevice::Speed() const { return s_->options.speed; }

bool AudioDevice::IsConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_->connected;
}

USBD_STATUS AudioDevice::Control(const UsbSetup &setup, uint8_t *data, ULONG *actual) {
  std::lock_guard<std::mutex> lock(mutex_);
  *actual = 0;
  // Logged before the checks below, so the log also holds requests that failed or came after the
  // device was gone.
  s_->controlLog.push_back(setup);
  if (!s_->connected) return USBD_STATUS_DEV_NOT_RESPONDING;
  if (s_->unplugging) return USBD_STATUS_XACT_ERROR;
  // Injected control failures sit under key 0 and are used up before the request is handled, so a
  // failed request changes no device state.
  Faults &f = s_->faults[0];
  if (f.fail) {
    f.fail--;
    return f.failStatus;
  }
  // Bits 5 and 6 of bmRequestType are the request type, the low five bits the recipient: 1 is an
  // interface and with it an audio entity, 2 an endpoint.
  switch ((setup.bmRequestType >> 5) & 3) {
    case 0: return s_->Standard(setup, data, actual);
    case 1:
      if ((setup.bmRequestType & 0x1F) == 1) return s_->Class(setup, data, actual);
      if ((setup.bmRequestType & 0x1F) == 2) return s_->ClassEndpoint(setup, data, actual);
      return USBD_STATUS_STALL_PID;
    case 2: return s_->Vendor(setup);
  }
  return USBD_STATUS_STALL_PID;
}

// Takes one audio packet: settles what was due before it, stores the frames that fit and plays the
// packet's own interval. Losses show up in the statistics while the host still gets success.
USBD_STATUS AudioDevice::IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) {
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = *s_;
  s.NoteTime(microframe);
  if (!s.connected) return USBD_STATUS_DEV_NOT_RESPONDING;
  auto it = s.renders.find(endpoint);
  if (it == s.renders.end() || !it->second.active) return USBD_STATUS_STALL_PID;
  State::Render &r = it->second;
  r.stats.packets++;
  // No handshake on isochronous OUT: what the device cannot take is lost
  // without the host hearing of it.
  const bool corrupt = s.packetErrorRate > 0 && s.Uniform() < s.packetErrorRate;
  if (s.unplugging || corrupt || !s.ClockValidFor(r.interfaceNumber)) {
    r.stats.discardedPackets++;
    // A corrupt packet is merely lost and the stream goes on, so its frames turn into an underrun
    // later if the FIFO runs empty.
    if (!s.unplugging && !corrupt) {
      // No clock: the stream stops; it starts again once the clock is back.
      r.started = false;
      r.fifo.clear();
      r.fifoFrames = 0;
    }
    return USBD_STATUS_SUCCESS;
  }
  if (!r.started) {
    r.started = true;
    r.dry = false;
    // Playing time counts from the first packet after a start, and the origin is worked out anew
    // from it.
    r.base = microframe;
    r.played = 0;
    r.originKnown = false;
  }
  // Frames due before this packet came are played (or missed) first.
  s.Consume(r, microframe);
  // Packets of a device that prefixes them with their audio byte count.
  if (s.options.profile.outPacketHeader && length) {
    uint32_t count = length >= 4 ? data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24) : ~0u;
    if (count > length - 4) {
      r.stats.malformedPackets++;
      count = length >= 4 ? length - 4 : 0;
    }
    data += length >= 4 ? 4 : length;
    length = count;
  }
  const uint32_t frameBytes = r.format.FrameBytes();
  // A trailing part of a frame marks the packet as malformed, but the whole frames before it are
  // still used.
  if (length % frameBytes) r.stats.malformedPackets++;
  const uint32_t frames = length / frameBytes;
  r.stats.framesReceived += frames;
  // Taken after the first Consume, so the room includes what was played before this packet.
  const uint32_t room = r.capacity - uint32_t(std::min<uint64_t>(r.capacity, r.fifoFrames));
  if (frames > room) {
    r.stats.overruns++;
    r.stats.overrunFrames += frames - room;
  }
  // On an overrun the newest frames are lost; what is already in the FIFO stays in order.
  const uint32_t kept = std::min(frames, room);
  r.fifoFrames += kept;
  if (s.options.keepSamples)
    for (uint32_t k = 0; k < kept; k++)
      for (uint32_t c = 0; c < r.format.channels; c++)
        r.fifo.push_back(Decode(data + k * frameBytes + c * r.format.subslot, r.format));
  // Plays up to the end of the current bus unit, so the frames that just arrived can serve their
  // own interval.
  s.Consume(r, microframe + s.Unit());
  // Ticks let the FIFO run down, and its underrun be noticed, if no further packet comes.
  if (s.WantsTicks(r)) s.RequestTick(microframe / tvq7sim::kMicroframesPerFrame + 1);
  return USBD_STATUS_SUCCESS;
}

// Serves two kinds of endpoint: with an active capture record it sends audio, otherwise it looks
// for a render endpoint in the same alternate and reports the device rate as feedback.
USBD_STATUS AudioDevice::IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength,
                               ULONG *actual) {
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = *s_;
  *actual = 0;
  s.NoteTime(microframe);
  if (!s.connected) return USBD_STATUS_DEV_NOT_RESPONDING;
  if (s.unplugging) return USBD_STATUS_XACT_ERROR;
  const Alt *alt = nullptr;
  const Endpoint *ep = s.FindEndpoint(endpoint, &alt);
  if (!ep || !ep->isIso() || !ep->in()) return USBD_STATUS_STALL_PID;
  // An injected bad packet carries nothing: babble, CRC, data overrun in turn.
  USBD_STATUS injected = USBD_STATUS_SUCCESS;
  if (s.packetErrorRate > 0 && s.Uniform() < s.packetErrorRate) {
    static const USBD_STATUS kinds[] = {USBD_STATUS_BABBLE_DETECTED, USBD_STATUS_CRC, USBD_STATUS_DATA_OVERRUN};
    // errorKind counts on across packets, so the three error kinds take turns.
    injected = kinds[s.errorKind++ % 3];
  }

  auto cap = s.captures.find(endpoint);
  if (cap == s.captures.end() || !cap->second.active) {
    // Explicit feedback (or a 1.0 synch endpoint) of a render alternate:
    // the true device rate in samples per data service interval.
    const Endpoint *data = nullptr;
    for (const Endpoint &e : alt->endpoints)
      if (!data && e.isIso() && e.usage() != 1) data = &e;
    // Feedback makes sense only beside an OUT data endpoint.
    if (!data || data->in()) return USBD_STATUS_STALL_PID;
    if (USBD_ERROR(injected)) return injected;
    const uint32_t rate = s.RateOf(alt->number());
    const bool hs = s.options.speed == UsbSpeed::High;
    // High-speed feedback normally covers the data endpoint's whole service interval; the quirk
    // reports per microframe instead.
    const double intervals = hs && s.feedbackPerMicroframe ? 1.0 : double(s.PeriodOf(*data) / s.Unit());
    const double perInterval = rate * (1.0 + double(s.ppb) * 1e-9) / (hs ? 8000.0 : 1000.0) * intervals;
    // Fixed point, with 16 fraction bits at high speed and 14 at full speed. 48000 Hz is 6 samples
    // per microframe, sent as 0x60000; 44100 Hz at full speed is 44.1 per frame, sent as 722534.
    const double exact = perInterval * (hs ? 65536.0 : 16384.0);
    uint32_t value = uint32_t(std::llround(exact));
    if (s.feedbackQuantum > 1) {
      // A measured count: quantised, the remainder carried into the next.
      double &carry = s.feedbackCarry[endpoint];
      const double v = exact + carry;
      // The carry keeps the average right although single values are coarse: an exact 100 with a
      // quantum of 64 reports 64 and carries 36, then 128 and carries 8.
      const double q = std::floor(v / s.feedbackQuantum) * s.feedbackQuantum;
      carry = v - q;
      value = uint32_t(q);
    }
    if (s.feedbackJitter)
      value = uint32_t(int64_t(value) + int64_t(s.Random() % (2ull * s.feedbackJitter + 1)) - int64_t(s.feedbackJitter));
    // Feedback is 4 bytes at high speed and 3 at full speed, cut to the host's buffer.
    const ULONG n = std::min<ULONG>(hs ? 4 : 3, maxLength);
    for (ULONG i = 0; i < n; i++) buffer[i] = uint8_t(value >> (8 * i));
    *actual = n;
    return USBD_STATUS_SUCCESS;
  }

  State::Capture &c = cap->second;
  if (!s.ClockValidFor(c.interfaceNumber)) {
    // No clock, no samples: empty packets; the stream starts afresh later.
    c.started = false;
    c.stats.packets++;
    c.stats.emptyPackets++;
    return USBD_STATUS_SUCCESS;
  }
  if (!c.started) {
    c.started = true;
    c.base = microframe;
    c.produced = 0;
  }
  // Frame counts are differences of absolute positions, so uneven rates come out right over time:
  // 44100 Hz with 1 ms packets gives nine packets of 44 frames and then one of 45.
  const uint64_t origin = s.Samples(c.rate, c.base);
  const uint64_t start = s.Samples(c.rate, microframe);
  const uint64_t end = s.Samples(c.rate, microframe + s.PeriodOf(*ep));
  const uint64_t from = start - std::min(start, origin);
  const uint64_t due = end - std::min(end, origin);
  // A packet carries its own interval's frames; those of intervals nobody
  // polled are gone.
  if (from > c.produced) {
    c.stats.framesDropped += from - c.produced;
    c.produced = from;
  }
  // Jitter can put the due count at or below what was already produced; the packet is then empty.
  uint64_t frames = due > c.produced ? due - c.produced : 0;
  const uint32_t frameBytes = c.format.FrameBytes();
  // Whole frames that fit in the smaller of the host's buffer and the endpoint's packet size: 294
  // bytes at 6 bytes per frame hold 49.
  const uint64_t fit =
      std::min<uint64_t>(maxLength, ep->maxPacketBytes(s.options.speed == UsbSpeed::High)) / frameBytes;
  const uint64_t first = c.produced;
  // Advanced before the error cases, so lost frames are skipped in the source and not sent late.
  c.produced += frames;
  if (USBD_ERROR(injected)) {
    c.stats.packets++;
    c.stats.packetErrors++;
    c.stats.framesDropped += frames;
    return injected;
  }
  // More than the packet may carry: the device babbles past its end; what
  // landed is there, the packet is an error and its frames are lost.
  bool babble = false;
  if (frames > fit) {
    c.stats.truncatedPackets++;
    c.stats.packetErrors++;
    // The frames that landed in the buffer are counted as dropped too, because the host sees the
    // packet as an error.
    c.stats.framesDropped += frames;
    frames = fit;
    babble = true;
  }
  const Format &f = c.format;
  const State::Render *loop = nullptr;
  if (c.source.kind == CaptureSource::Loopback) {
    // find leaves renders unchanged when the endpoint is unknown; the loop then has no source and
    // yields zeros.
    auto r = s.renders.find(c.source.loopbackFrom);
    if (r != s.renders.end()) loop = &r->second;
  }
  for (uint64_t k = 0; k < frames; k++) {
    const uint64_t index = first + k;
    for (uint32_t ch = 0; ch < f.channels; ch++) {
      int32_t v = 0;
      switch (c.source.kind) {
        case CaptureSource::Silence:
          v = f.pcm ? 0 : (s.interfaces[c.interfaceNumber].mode ? 0x69696969 : 0);
          break;
        case CaptureSource::Sine: {
          // The phase comes from the frame number, so the tone stays in step with time across
          // packets and lost frames.
          const double x = c.source.amplitude * std::sin(2 * M_PI * c.source.frequency * double(index) / c.rate);
          if (f.pcm) {
            // Full scale is the largest positive sample, 32767 for 16 bits.
            v = int32_t(std::lround(x * double((1u << (f.bits - 1)) - 1)));
          } else {
            float fl = float(x);
            // Without PCM the word carries a 32-bit float, so its bits are copied, not converted.
            std::memcpy(&v, &fl, 4);
          }
          break;
        }
        case CaptureSource::Counting: {
          // Numbers samples, not frames: frame 3 of a stereo stream holds 6 and 7.
          const uint64_t n = index * f.channels + ch;
          if (f.pcm && f.bits < 32) {
            // Wraps at the sample width with the sign copied, so in 16 bits the number 32768
            // becomes -32768.
            v = int32_t(uint32_t(n) << (32 - f.bits)) >> (32 - f.bits);
          } else {
            v = int32_t(uint32_t(n));
          }
          break;
        }
        case CaptureSource::Loopback: {
          // Turns the stream's own frame number into the device frame count that history is
          // indexed by. Frames not played yet, already trimmed, or on a channel the render stream
          // lacks stay 0.
          const uint64_t global = origin + index;
          if (loop && loop->historyChannels && global >= c.source.delayFrames) {
            const uint64_t g = global - c.source.delayFrames;
            const uint64_t frameCount = loop->history.size() / loop->historyChannels;
            if (g >= loop->historyStart && g < loop->historyStart + frameCount && ch < loop->historyChannels)
              v = loop->history[(g - loop->historyStart) * loop->historyChannels + ch];
          }
          break;
        }
      }
      Encode(buffer + k * frameBytes + ch * f.subslot, f, v);
    }
  }
  c.stats.packets++;
  // A babbling packet was already counted as dropped.
  if (!babble) c.stats.framesSent += frames;
  *actual = ULONG(frames * frameBytes);
  return babble ? USBD_STATUS_BABBLE_DETECTED : USBD_STATUS_SUCCESS;
}

namespace {
// MIDI bytes an event packet carries, by code index number; 0 and 1 carry
// none a real interface would send (0 is the empty padding packet).
uint32_t MidiBytes(uint8_t header) {
  static const uint8_t kBytes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
  return kBytes[header & 0x0F];
}
constexpr uint64_t kNsPerMidiByte = 320000;  // 10 bits at 31250 baud
constexpr uint64_t kNsPerMicroframe = 125000;
}  // namespace

// Accepts or refuses a packet of MIDI events as a whole. The room on the cables is checked before
// anything is logged or queued, because a refused packet is offered again in full.
USBD_STATUS AudioDevice::BulkOut(UCHAR endpoint, const uint8_t *data, ULONG length) {
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = *s_;
  if (!s.connected) return USBD_STATUS_DEV_NOT_RESPONDING;
  if (s.unplugging) return USBD_STATUS_XACT_ERROR;
  if (s.faults[endpoint].halted) return USBD_STATUS_STALL_PID;
  const Alt *alt = nullptr;
  const Endpoint *ep = s.FindEndpoint(endpoint, &alt);
  if (!ep || !ep->isBulkOrInterrupt() || ep->in()) return USBD_STATUS_STALL_PID;
  const uint64_t now = s.Now();
  const uint64_t nowNs = now * kNsPerMicroframe;
  // Each cable sends at 31250 baud from its own transmit buffer; a packet
  // that does not fit is refused until the buffer has room.
  auto &cables = s.cableFreeAt[endpoint];
  std::map<uint8_t, uint64_t> need;
  // Adds up the bytes per cable, whose number is the high half of the first byte. Fewer than 4
  // bytes at the end are ignored.
  for (ULONG at = 0; at + 4 <= length; at += 4) need[data[at] >> 4] += MidiBytes(data[at]);
  for (const auto &[cable, bytes] : need) {
    const uint64_t freeAt = cables[cable];
    // Bytes still waiting on the cable, rounded up: 1 ms of remaining time is 3.125 bytes and
    // counts as 4.
    const uint64_t held = freeAt > nowNs ? (freeAt - nowNs + kNsPerMidiByte - 1) / kNsPerMidiByte : 0;
    // An idle cable takes the packet whatever its size; otherwise one larger than the buffer would
    // be refused forever.
    if (held && held + bytes > s.midiTxBytes) {
      // OnFrame sees this mark in the next frame and wakes the endpoint, which brings the packet
      // back.
      s.midiNaked[endpoint] = true;
      s.RequestTick(now / tvq7sim::kMicroframesPerFrame + 1);
      return tvq7sim::kUsbNak;
    }
  }
  uint8_t echoTo = 0;
  if (s.midiEcho && alt)
    for (const Endpoint &e : alt->endpoints)
      if (!echoTo && e.isBulkOrInterrupt() && e.in()) echoTo = e.address();
  auto &log = s.midiOut[endpoint];
  for (ULONG at = 0; at + 4 <= length; at += 4) {
    MidiPacket p;
    p.microframe = now;
    std::memcpy(p.bytes, data + at, 4);
    log.push_back(p);
    const uint32_t bytes = MidiBytes(p.bytes[0]);
    // Empty events are logged but take no time on the cable and are not echoed.
    if (!bytes) continue;
    uint64_t &freeAt = cables[p.bytes[0] >> 4];
    // Bytes queue behind those still being sent: a 3-byte message on an idle cable occupies it for
    // 960000 ns.
    freeAt = std::max(freeAt, nowNs) + bytes * kNsPerMidiByte;
    if (echoTo) {
      // Back on the same cable once its bytes have gone out.
      MidiPacket echo = p;
      // Rounded up so the echo does not come before its last byte is out: 960000 ns is 7.68
      // microframes, hence 8.
      echo.microframe = (freeAt + kNsPerMicroframe - 1) / kNsPerMicroframe;
      auto &q = s.midiIn[echoTo];
      // Keeps the queue sorted by time, with equal times in arrival order. BulkIn and OnFrame look
      // at the front alone and depend on this.
      q.insert(std::upper_bound(q.begin(), q.end(), echo,
                                [](const MidiPacket &a, const MidiPacket &b) { return a.microframe < b.microframe; }),
               echo);
      if (s.host) s.host->RequestFrameTick(echo.microframe / tvq7sim::kMicroframesPerFrame);
    }
  }
  return USBD_STATUS_SUCCESS;
}

// Sends the queued events whose time has come, as many whole 4-byte events as fit; the rest wait
// for the next transfer.
USBD_STATUS AudioDevice::BulkIn(UCHAR endpoint, uint8_t *buffer, ULONG maxLength, ULONG *actual) {
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = *s_;
  *actual = 0;
  if (!s.connected) return USBD_STATUS_DEV_NOT_RESPONDING;
  if (s.unplugging) return USBD_STATUS_XACT_ERROR;
  if (s.faults[endpoint].halted) return USBD_STATUS_STALL_PID;
  const Endpoint *ep = s.FindEndpoint(endpoint);
  if (!ep || !ep->isBulkOrInterrupt() || !ep->in()) return USBD_STATUS_STALL_PID;
  auto &q = s.midiIn[endpoint];
  const uint64_t now = s.Now();
  while (!q.empty() && q.front().microframe <= now && *actual + 4 <= maxLength) {
    std::memcpy(buffer + *actual, q.front().bytes, 4);
    *actual += 4;
    q.pop_front();
  }
  if (*actual) {
    // Some interfaces fill the packet up with empty event packets.
    if (s.midiPad)
      while (*actual + 4 <= maxLength) {
        std::memset(buffer + *actual, 0, 4);
        *actual += 4;
      }
    return USBD_STATUS_SUCCESS;
  }
  // Nothing to send: a NAK, or from some interfaces a zero-length packet.
  if (s.midiZeroLengthRate > 0 && s.Uniform() < s.midiZeroLengthRate) return USBD_STATUS_SUCCESS;
  // The transfer stays pending on a NAK; OnFrame wakes the endpoint once an event is due.
  return tvq7sim::kUsbNak;
}

// Does the work that no transfer triggers: finishing an unplug, retrying refused MIDI, draining
// FIFOs and announcing due MIDI input. It returns the next frame it needs, or kNoFrameTick when
// there is nothing to wait for.
ULONGLONG AudioDevice::OnFrame(ULONGLONG frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = *s_;
  const uint64_t mf = frame * 8;
  s.NoteTime(mf);
  ULONGLONG next = tvq7sim::kNoFrameTick;
  if (s.unplugging) {
    if (frame >= s.goneAtFrame) {
      s.unplugging = false;
      s.connected = false;
      if (s.host) s.host->ConnectionChanged();
      return next;
    }
    next = s.goneAtFrame;
  }
  // Refused MIDI OUT packets are offered again.
  for (auto &[ep, naked] : s.midiNaked)
    if (naked) {
      // Cleared before waking, so a packet refused again can set it anew for the following frame.
      naked = false;
      if (s.host) s.host->WakeEndpoint(ep);
    }
  for (auto &[a, r] : s.renders) {
    if (!r.active || !r.started) continue;
    s.Consume(r, mf);
    // A playing FIFO needs the very next frame, so this overrides a later unplug frame.
    if (s.WantsTicks(r)) next = frame + 1;
  }
  for (auto &[ep, q] : s.midiIn) {
    if (q.empty()) continue;
    const uint64_t dueFrame = q.front().microframe / 8;
    if (dueFrame <= frame) {
      if (s.host) s.host->WakeEndpoint(ep);
    } else {
      next = std::min<ULONGLONG>(next, dueFrame);
    }
  }
  return next;
}

// Applies at most one injected fault per completion, failures first, then drops, then delays. With
// one failure and two drops set, the first transfer fails and the next two are dropped.
tvq7sim::UsbCompletionFault AudioDevice::OnTransferCompleting(UCHAR endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  tvq7sim::UsbCompletionFault out;
  auto it = s_->faults.find(endpoint);
  if (it == s_->faults.end()) return out;
  Faults &f = it->second;
  if (f.fail) {
    f.fail--;
    out.kind = tvq7sim::UsbCompletionFault::Fail;
    out.status = f.failStatus;
  } else if (f.drop) {
    f.drop--;
    out.kind = tvq7sim::UsbCompletionFault::Drop;
  } else if (f.delay) {
    f.delay--;
    out.kind = tvq7sim::UsbCompletionFault::Delay;
    out.frames = f.delayFrames;
  }
  return out;
}

void AudioDevice::OnAttach(tvq7sim::UsbDeviceHost *host) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->host = host;
  // Forgets the last request, so that asking the new host for the same frame number is not
  // mistaken for a repeat.
  s_->tickRequested = ~0ull;
}

void AudioDevice::OnDetach() {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->host = nullptr;
  // Without a configuration RefreshStreams leaves the streams inactive, and SET_INTERFACE is
  // refused until the host configures the device again.
  s_->configuration = 0;
  for (auto &[n, i] : s_->interfaces) i.current = 0;
  s_->RefreshStreams();
}

// Suspending stops the streams and empties the FIFOs but leaves the alternates selected. Nothing
// is done on resume: the next packet starts a stream with a new base.
void AudioDevice::OnSuspend(bool suspended) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!suspended) return;
  for (auto &[a, r] : s_->renders) {
    r.started = false;
    r.fifo.clear();
    r.fifoFrames = 0;
  }
  for (auto &[a, c] : s_->captures) c.started = false;
}

void AudioDevice::SetClockErrorPpm(double ppm) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept in parts per billion so that fractions survive as integers: 0.5 ppm becomes 500.
  s_->ppb = std::llround(ppm * 1000.0);
}

void AudioDevice::SetClockJitterNs(uint32_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->jitterNs = ns;
}

uint32_t AudioDevice::ClockRate(uint8_t clockId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->clocks.find(clockId);
  return it == s_->clocks.end() ? 0 : it->second.rate;
}

uint32_t AudioDevice::StreamRate(uint8_t interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_->RateOf(interfaceNumber);
}

// The nominal rate with the clock error applied and the jitter left out: 48000 Hz at +100 ppm is
// 48004.8.
double AudioDevice::TrueRate(uint8_t interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_->RateOf(interfaceNumber) * (1.0 + double(s_->ppb) * 1e-9);
}

void AudioDevice::SetClockValid(uint8_t clockId, bool valid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No refresh is needed, since IsoOut and IsoIn ask for the validity with each packet. An unknown
  // ID gets a new clock with default rates.
  s_->clocks[clockId].valid = valid;
}

uint8_t AudioDevice::SelectorPin(uint8_t selectorId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->selectors.find(selectorId);
  // Pins count from 1, so 0 tells the caller that the selector is unknown.
  return it == s_->selectors.end() ? 0 : it->second;
}

bool AudioDevice::Mute(uint8_t unitId, uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->features.find(unitId);
  return it != s_->features.end() && channel < it->second.mute.size() && it->second.mute[channel];
}

int16_t AudioDevice::Volume(uint8_t unitId, uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->features.find(unitId);
  return it != s_->features.end() && channel < it->second.volume.size() ? it->second.volume[channel] : 0;
}

// Changes the limits for later volume requests and range answers; levels already set are not moved
// into the new range.
void AudioDevice::SetVolumeRange(uint8_t unitId, int16_t min, int16_t max, uint16_t res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Feature &f = s_->features[unitId];
  f.min = min;
  f.max = max;
  f.res = res;
}

void AudioDevice::SetConnected(uint8_t terminalId, bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->jacks[terminalId] = connected;
}

uint8_t AudioDevice::CurrentConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_->configuration;
}

uint8_t AudioDevice::AlternateSetting(uint8_t interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->interfaces.find(interfaceNumber);
  return it == s_->interfaces.end() ? 0 : it->second.current;
}

uint16_t AudioDevice::StreamingMode(uint8_t interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->interfaces.find(interfaceNumber);
  return it == s_->interfaces.end() ? 0 : it->second.mode;
}

void AudioDevice::SetCaptureSource(uint8_t endpoint, const CaptureSource &source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The record may be created here before the stream is first opened, and RefreshStreams leaves
  // the source alone, so it can be set at any time.
  s_->captures[endpoint].source = source;
}

// Returns a copy, so the caller can go through it while the stream plays on.
PlayedAudio AudioDevice::PlayedFrames(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->renders.find(endpoint);
  return it == s_->renders.end() ? PlayedAudio{} : it->second.recorded;
}

RenderStats AudioDevice::RenderStatistics(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->renders.find(endpoint);
  return it == s_->renders.end() ? RenderStats{} : it->second.stats;
}

CaptureStats AudioDevice::CaptureStatistics(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->captures.find(endpoint);
  return it == s_->captures.end() ? CaptureStats{} : it->second.stats;
}

uint32_t AudioDevice::FifoFrames(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->renders.find(endpoint);
  if (it == s_->renders.end() || !it->second.format.channels) return 0;
  return uint32_t(it->second.fifoFrames);
}

std::vector<MidiPacket> AudioDevice::MidiReceived(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->midiOut.find(endpoint);
  return it == s_->midiOut.end() ? std::vector<MidiPacket>{} : it->second;
}

// Queues one event to be sent at a given microframe, in time order. An event already due wakes the
// endpoint at once.
void AudioDevice::ScriptMidiIn(uint8_t endpoint, uint64_t microframe, const uint8_t packet[4]) {
  std::lock_guard<std::mutex> lock(mutex_);
  MidiPacket p;
  p.microframe = microframe;
  std::memcpy(p.bytes, packet, 4);
  auto &q = s_->midiIn[endpoint];
  q.insert(std::upper_bound(q.begin(), q.end(), p,
                            [](const MidiPacket &a, const MidiPacket &b) { return a.microframe < b.microframe; }),
           p);
  // Without a host the event just waits in the queue.
  if (!s_->host) return;
  if (microframe <= s_->Now()) {
    s_->host->WakeEndpoint(endpoint);
  } else {
    s_->host->RequestFrameTick(microframe / 8);  // OnFrame wakes the endpoint then
  }
}

size_t AudioDevice::MidiPending(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->midiIn.find(endpoint);
  return it == s_->midiIn.end() ? 0 : it->second.size();
}

// Sets the count rather than adding to it, so a count of 0 cancels. Control itself uses up the
// count of endpoint 0; OnTransferCompleting uses that of the endpoint it is given.
void AudioDevice::FailNextTransfers(uint8_t endpoint, uint32_t count, USBD_STATUS status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Faults &f = s_->faults[endpoint];
  f.fail = count;
  f.failStatus = status;
}

void AudioDevice::DelayCompletions(uint8_t endpoint, uint32_t count, uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  Faults &f = s_->faults[endpoint];
  f.delay = count;
  f.delayFrames = frames;
}

void AudioDevice::DropCompletions(uint8_t endpoint, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->faults[endpoint].drop = count;
}

void AudioDevice::StallEndpoint(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (s_->IsIsoEndpoint(endpoint)) return;  // no handshake, no STALL
  s_->faults[endpoint].halted = true;
}

void AudioDevice::SetPacketErrorRate(double rate, uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->packetErrorRate = std::clamp(rate, 0.0, 1.0);
  // A seed of 0 takes one from the running simulation, so a whole run can be repeated from the
  // simulation's own seed.
  if (!seed && tvq7sim::Machine::Current()) seed = tvq7sim::Machine::Current()->DeriveSeed("device model");
  // Restarts the shared random sequence, feedback jitter and zero-length MIDI packets included.
  s_->rng = seed ? seed : 1;
}

void AudioDevice::SetFeedbackQuirks(uint32_t quantumLsb, uint32_t jitterLsb, bool perMicroframe) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->feedbackQuantum = quantumLsb;
  s_->feedbackJitter = jitterLsb;
  s_->feedbackPerMicroframe = perMicroframe;
  // The old remainders belong to the previous quantum.
  s_->feedbackCarry.clear();
}

void AudioDevice::SetMidiTransmitBuffer(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->midiTxBytes = std::max<uint32_t>(bytes, 1);
}

void AudioDevice::SetMidiEcho(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->midiEcho = on;
}

void AudioDevice::SetMidiInQuirks(bool padWithEmptyEvents, double zeroLengthRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  s_->midiPad = padWithEmptyEvents;
  s_->midiZeroLengthRate = std::clamp(zeroLengthRate, 0.0, 1.0);
}

bool AudioDevice::IsHalted(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = s_->faults.find(endpoint);
  return it != s_->faults.end() && it->second.halted;
}

// Removes the device at once, or, given errorFrames and a host, first lets transfers fail with
// transaction errors for that many frames. In that case OnFrame completes the removal.
void AudioDevice::Unplug(uint32_t errorFrames) {
  tvq7sim::UsbDeviceHost *host;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host = s_->host;
    if (errorFrames && host && s_->connected) {
      s_->unplugging = true;
      // With the bus in frame 100 and errorFrames 5 the device is gone in frame 105.
      s_->goneAtFrame = s_->Now() / tvq7sim::kMicroframesPerFrame + errorFrames;
      host->RequestFrameTick(s_->goneAtFrame);
      return;
    }
    s_->connected = false;
  }
  // Called after the lock is released, because IsConnected takes mutex_ and the host may ask for
  // the new state right away.
  if (host) host->ConnectionChanged();
}

std::vector<tvq7sim::UsbSetup> AudioDevice::ControlLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_->controlLog;
}

}  // namespace tvq7hw
