// The audio engine stand-in: filter discovery, format choice, pin set-up and
// the periodic service of its pins (see audio_engine.h).
#include "audio_engine.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

namespace tvq7ae {

namespace {

constexpr DWORD kIoctlAsioSetSampleRate = 0x22200C;  // the driver's private channel

// Declared early because Start hands it to the resampler before its definition appears.
long PullClient(void *context, float **data);

// The part after the last backslash, such as "wave_48000"; empty when the path has no backslash.
std::u16string Reference(const std::u16string &path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
}

// Accepts the prefix in either case followed by decimal digits only, so "WAVE_44100" gives 44100
// while "wave_", "wave_0" and "wave_48000x" are turned down. FindFilter relies on this to skip
// other audio interfaces.
bool RateOfReference(const std::u16string &ref, uint32_t *rate) {
  static const std::u16string prefix = u"wave_";
  if (ref.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (char16_t(tolower(ref[i])) != prefix[i]) return false;
  uint32_t r = 0;
  for (size_t i = prefix.size(); i < ref.size(); ++i) {
    if (ref[i] < u'0' || ref[i] > u'9') return false;
    r = r * 10 + uint32_t(ref[i] - u'0');
  }
  *rate = r;
  return r != 0;
}

// Synchronous property requests on a handle.
bool Property(HANDLE h, const void *in, DWORD inLength, void *out, DWORD outLength, DWORD *got = nullptr,
              DWORD *error = nullptr) {
  DWORD n = 0;
  OVERLAPPED ov = {};
  // Each request has its own event, so a wait here cannot be ended by stream data completing on
  // the same handle.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<void *>(in), inLength, out, outLength, &n, &ov);
  // The wait blocks until the request is over, because the OVERLAPPED and often the buffers too
  // live on the stack of this call chain.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
  // The error is saved before CloseHandle, which may overwrite it.
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(ov.hEvent);
  if (got) *got = n;
  if (error) *error = e;
  return ok != FALSE;
}

KSPROPERTY MakeProperty(const GUID &set, ULONG id, ULONG flags) {
  KSPROPERTY p = {};
  p.Set = set;
  p.Id = id;
  p.Flags = flags;
  return p;
}

// Reads one ULONG property of a pin. The pin count belongs to the filter as a whole, so Open asks
// for it with pin 0.
bool PinValue(HANDLE filter, ULONG pin, ULONG id, ULONG *value) {
  KSP_PIN p = {};
  p.Property = MakeProperty(ksuser::KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET);
  p.PinId = pin;
  return Property(filter, &p, sizeof(p), value, sizeof(*value));
}

// PCM or float is told by the SubFormat of the data format, not by the wave format tag, and bits
// is the container size.
Format FormatOf(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE &f) {
  Format out;
  out.rate = f.WaveFormatExt.Format.nSamplesPerSec;
  out.channels = f.WaveFormatExt.Format.nChannels;
  out.bits = f.WaveFormatExt.Format.wBitsPerSample;
  out.isFloat = KsGuidEqual(f.DataFormat.SubFormat, ksuser::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  return out;
}

// Fills the extensible form for every format, so the kind of sample is carried by SubFormat in
// both places. For 48000 Hz, 2 channels and 16 bits the block is 4 bytes and the byte rate 192000.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeFormat(const Format &f) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE k = {};
  k.DataFormat.FormatSize = sizeof(k);
  k.DataFormat.MajorFormat = ksuser::KSDATAFORMAT_TYPE_AUDIO;
  k.DataFormat.SubFormat = f.isFloat ? ksuser::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : ksuser::KSDATAFORMAT_SUBTYPE_PCM;
  k.DataFormat.Specifier = ksuser::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  k.DataFormat.SampleSize = f.BlockAlign();
  k.WaveFormatExt.Format.wFormatTag = 0xFFFE;
  k.WaveFormatExt.Format.nChannels = f.channels;
  k.WaveFormatExt.Format.nSamplesPerSec = f.rate;
  k.WaveFormatExt.Format.wBitsPerSample = f.bits;
  k.WaveFormatExt.Format.nBlockAlign = WORD(f.BlockAlign());
  k.WaveFormatExt.Format.nAvgBytesPerSec = f.rate * f.BlockAlign();
  // The bytes beyond the 18-byte base record: 2 + 4 + 16 = 22.
  k.WaveFormatExt.Format.cbSize = 22;
  k.WaveFormatExt.wValidBitsPerSample = f.bits;
  k.WaveFormatExt.dwChannelMask = f.channels == 2 ? 3 : 0;
  k.WaveFormatExt.SubFormat = k.DataFormat.SubFormat;
  return k;
}

// The filter's answer for a client range on a pin.
bool Intersect(HANDLE filter, ULONG pin, const KSDATARANGE_AUDIO &range, Format *out, DWORD *error) {
  // The three parts must lie back to back, as the driver gets them as one input block: 32 + 8 + 88
  // = 128 bytes with no gaps.
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM item;
    KSDATARANGE_AUDIO range;
  } q = {};
  q.pin.Property = MakeProperty(ksuser::KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET);
  q.pin.PinId = pin;
  q.item.Size = sizeof(q.item) + sizeof(q.range);
  q.item.Count = 1;
  q.range = range;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE result = {};
  DWORD got = 0;
  if (!Property(filter, &q, sizeof(q), &result, sizeof(result), &got, error)) return false;
  // A shorter answer would leave part of the zeroed result unfilled and FormatOf would read it as
  // a format. *out is written only on success.
  if (got < sizeof(result)) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  *out = FormatOf(result);
  return true;
}

// Equal minimum and maximum pin the range to a single rate. Channels have only an upper limit, so
// the filter may answer with fewer than asked for.
KSDATARANGE_AUDIO Range(uint16_t channels, uint32_t minBits, uint32_t maxBits, uint32_t rate, bool isFloat) {
  KSDATARANGE_AUDIO r = {};
  r.DataRange.FormatSize = sizeof(r);
  r.DataRange.MajorFormat = ksuser::KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = isFloat ? ksuser::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : ksuser::KSDATAFORMAT_SUBTYPE_PCM;
  r.DataRange.Specifier = ksuser::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = channels;
  r.MinimumBitsPerSample = minBits;
  r.MaximumBitsPerSample = maxBits;
  r.MinimumSampleFrequency = r.MaximumSampleFrequency = rate;
  return r;
}

}  // namespace

bool ChangeRateThroughChannel(const std::u16string &filterPath, uint32_t rate, std::string *error) {
  // The last path component is swapped for the channel's name: "...\wave_48000" becomes
  // "...\asio".
  size_t slash = filterPath.rfind(u'\\');
  std::u16string channel = filterPath.substr(0, slash) + u"\\asio";
  HANDLE h = CreateFileW(channel.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = "the driver's channel did not open (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  DWORD reset = 0, got = 0;
  BOOL ok = DeviceIoControl(h, kIoctlAsioSetSampleRate, &rate, sizeof(rate), &reset, sizeof(reset), &got, nullptr);
  // Taken before CloseHandle can change it; it is used only when the request failed.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) *error = "the device refused the rate " + std::to_string(rate) + " (error " + std::to_string(e) + ")";
  return ok != FALSE;
}

namespace {

// Sample conversion between pin bytes and floats in [-1, 1].
float ToFloat(const uint8_t *p, const Format &f) {
  switch (f.bits) {
    // Dividing by 32768 maps the lowest value, 0x8000, to exactly -1.0, and the highest to just
    // below 1.0.
    case 16: return float(int16_t(p[0] | (p[1] << 8))) / 32768.0f;
    case 24: {
      // The three bytes go into the top of the word so that the shift back down carries the sign:
      // FF FF FF becomes 0xFFFFFF00 and then -1.
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return float(v) / 8388608.0f;
    }
    case 32:
      if (f.isFloat) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
      } else {
        int32_t v;
        std::memcpy(&v, p, 4);
        // The division is done in double, so the value is rounded to float just once, at the end.
        return float(double(v) / 2147483648.0);
      }
    default: return 0;
  }
}

// Clamps first, so a loud sample saturates instead of wrapping round. Full scale is 32767 here but
// 32768 in ToFloat, so a round trip is not bit exact: 32767 comes back as 32766. Exclusive mode
// bypasses both functions. A container size not listed leaves the bytes untouched.
void FromFloat(float x, uint8_t *p, const Format &f) {
  double v = std::max(-1.0, std::min(1.0, double(x)));
  switch (f.bits) {
    case 16: {
      int32_t s = int32_t(std::lround(v * 32767.0));
      p[0] = uint8_t(s);
      p[1] = uint8_t(s >> 8);
      break;
    }
    case 24: {
      int32_t s = int32_t(std::lround(v * 8388607.0));
      p[0] = uint8_t(s);
      p[1] = uint8_t(s >> 8);
      p[2] = uint8_t(s >> 16);
      break;
    }
    case 32:
      if (f.isFloat) {
        float y = float(v);
        std::memcpy(p, &y, 4);
      } else {
        int32_t s = int32_t(std::llround(v * 2147483647.0));
        std::memcpy(p, &s, 4);
      }
      break;
    default: break;
  }
}

// Channel map: the same channels where both have them; mono spreads to
// every output channel, many to mono is their average.
void MapChannels(const float *in, uint32_t inCh, float *out, uint32_t outCh, size_t frames) {
  for (size_t f = 0; f < frames; ++f) {
    const float *i = in + f * inCh;
    float *o = out + f * outCh;
    if (inCh == 1) {
      for (uint32_t c = 0; c < outCh; ++c) o[c] = i[0];
    } else if (outCh == 1) {
      float sum = 0;
      for (uint32_t c = 0; c < inCh; ++c) sum += i[c];
      // Averaging rather than adding keeps the result within the range of the inputs: 0.5 and 1.0
      // give 0.75.
      o[0] = sum / float(inCh);
    } else {
      // Surplus inputs are dropped and surplus outputs are silent: stereo into four channels gives
      // left, right, 0, 0.
      for (uint32_t c = 0; c < outCh; ++c) o[c] = c < inCh ? i[c] : 0.0f;
    }
  }
}

}  // namespace

std::string Format::Describe() const {
  return std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch, " + std::to_string(bits) + "-bit " +
         (isFloat ? "float" : "PCM");
}

// ---------------------------------------------------------------------------
// Requests in flight
// ---------------------------------------------------------------------------
struct Stream::Io {
  // The system writes to this OVERLAPPED, the header and the data while a request is in flight, so
  // an Io must neither move nor be freed then. The stream holds them by unique_ptr, so a growing
  // or shifting vector moves only the pointers.
  OVERLAPPED ov = {};
  KSSTREAM_HEADER header = {};
  std::vector<uint8_t> data;
  bool busy = false;
  // Keeps ServiceRender from counting the same overdue request again in each period; Submit clears
  // it.
  bool late = false;
  uint64_t start = 0;  // stream byte of the request's first byte
  Io() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Io() { CloseHandle(ov.hEvent); }
  // Call only on an idle Io whose data is already sized to at least bytes. True means the request
  // was accepted, whether it finished at once or is pending; either way Done must collect it.
  bool Submit(HANDLE pin, bool write, size_t bytes) {
    std::memset(&header, 0, sizeof(header));
    header.Size = sizeof(header);
    header.FrameExtent = ULONG(bytes);
    header.DataUsed = write ? ULONG(bytes) : 0;
    header.Data = data.data();
    // The event is manual-reset and still signalled from the last round; left so, a wait in Stop
    // would return at once.
    ResetEvent(ov.hEvent);
    // Internal holds the status that Done polls, so the old result is cleared before reuse.
    ov.Internal = 0;
    ov.InternalHigh = 0;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, &header,
                              sizeof(header), &got, &ov);
    busy = ok || GetLastError() == ERROR_IO_PENDING;
    late = false;
    return busy;
  }
  // Ended? *ok: it succeeded.
  bool Done(HANDLE pin, bool *ok) {
    // Polls without waiting. An idle Io counts as done and leaves *ok as it was, so callers that
    // read ok must set it beforehand.
    if (!busy) return true;
    if (!HasOverlappedIoCompleted(&ov)) return false;
    DWORD got = 0;
    *ok = GetOverlappedResult(pin, &ov, &got, FALSE) != FALSE;
    busy = false;
    return true;
  }
};

// ---------------------------------------------------------------------------
// AudioEngine
// ---------------------------------------------------------------------------
AudioEngine::AudioEngine(EngineOptions options) : options_(std::move(options)) {
  if (!options_.changeRate) options_.changeRate = ChangeRateThroughChannel;
  // A zero period would turn RunUntil's Sleep into a busy loop and shrink each transfer to a
  // single frame.
  if (!options_.periodMs) options_.periodMs = 10;
}

AudioEngine::~AudioEngine() {
  while (!streams_.empty()) Close(streams_.back().get());
}

// Asks for the list afresh on each call, so Open can call it repeatedly to see the filter return
// under a new name. *rate is left alone when nothing is found.
std::u16string AudioEngine::FindFilter(uint32_t *rate) const {
  if (!options_.listInterfaces) return std::u16string();
  for (const std::u16string &path : options_.listInterfaces(ksuser::KSCATEGORY_AUDIO)) {
    uint32_t r = 0;
    if (RateOfReference(Reference(path), &r)) {
      if (rate) *rate = r;
      return path;
    }
  }
  return std::u16string();
}

Stream *AudioEngine::Open(const StreamRequest &request, std::string *error) {
  uint32_t rate = 0;
  std::u16string path = FindFilter(&rate);
  if (path.empty()) {
    *error = "no wave filter in KSCATEGORY_AUDIO";
    return nullptr;
  }
  if (request.exclusive && request.client.rate != rate) {
    // The client's rate: the device changes first (its filter comes back
    // under the new rate's name).
    if (!options_.changeRate(path, request.client.rate, error)) return nullptr;
    path.clear();
    // Up to 200 tries 10 ms apart, about two seconds. The rate is compared too, since the list may
    // still hold the filter under its old name.
    for (int i = 0; i < 200 && path.empty(); ++i) {
      std::u16string p = FindFilter(&rate);
      if (!p.empty() && rate == request.client.rate) path = p;
      if (path.empty()) Sleep(10);
    }
    if (path.empty()) {
      *error = "the wave filter did not come back at " + std::to_string(request.client.rate) + " Hz";
      return nullptr;
    }
  }
  HANDLE filter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (filter == INVALID_HANDLE_VALUE) {
    *error = "the wave filter did not open (" + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  // The streaming pin of the direction.
  ULONG pins = 0, pin = ULONG(-1);
  // If the count cannot be read, pins stays 0, the loop is skipped and pin keeps its "not found"
  // value of -1.
  if (PinValue(filter, 0, KSPROPERTY_PIN_CTYPES, &pins)) {
    for (ULONG i = 0; i < pins && pin == ULONG(-1); ++i) {
      ULONG flow = 0, communication = 0;
      // A pin that does not answer either question is passed over, and the search goes on with the
      // next.
      if (!PinValue(filter, i, KSPROPERTY_PIN_DATAFLOW, &flow) ||
          !PinValue(filter, i, KSPROPERTY_PIN_COMMUNICATION, &communication))
        continue;
      bool sink = communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH;
      if (sink && flow == (request.capture ? ULONG(KSPIN_DATAFLOW_OUT) : ULONG(KSPIN_DATAFLOW_IN))) pin = i;
    }
  }
  if (pin == ULONG(-1)) {
    CloseHandle(filter);
    *error = std::string("the filter has no ") + (request.capture ? "capture" : "render") + " pin";
    return nullptr;
  }
  Format format;
  DWORD e = 0;
  bool offered;
  // Exclusive bytes are passed on unconverted, so the answer must equal the client's format in
  // every field; a mere fit, such as fewer channels, is refused.
  if (request.exclusive) {
    const Format &c = request.client;
    offered = Intersect(filter, pin, Range(c.channels, c.bits, c.bits, c.rate, c.isFloat), &format, &e) &&
              format == c;
  } else {
    // The mix format: stereo in the widest PCM the filter offers at its rate.
    offered = false;
    // Widest first, and the first success ends the asking. When all three are refused, e holds the
    // error of the 16-bit attempt.
    for (uint32_t bits : {32u, 24u, 16u})
      if (!offered) offered = Intersect(filter, pin, Range(2, bits, bits, rate, false), &format, &e);
  }
  // This handle served only the questions above; KsCreatePin opens the pin by path.
  CloseHandle(filter);
  if (!offered) {
    *error = request.exclusive ? "the filter does not offer " + request.client.Describe()
                               : "the filter offers no mix format at " + std::to_string(rate) + " Hz (error " +
                                     std::to_string(e) + ")";
    return nullptr;
  }
  // Until it joins streams_, the stream belongs to this local pointer, so each early return below
  // runs its destructor, which closes an opened pin and frees a resampler.
  std::unique_ptr<Stream> s(new Stream);
  s->request_ = request;
  s->pin_ = format;
  s->filter_ = path;
  KSPIN_CONNECT connect = {};
  connect.Interface.Set = ksuser::KSINTERFACESETID_Standard;
  connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  connect.Medium.Set = ksuser::KSMEDIUMSETID_Standard;
  connect.PinId = pin;
  connect.Priority.PriorityClass = 0x40000000;  // normal
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE k = MakeFormat(format);
  DWORD status = KsCreatePin(path, &connect, &k.DataFormat, GENERIC_READ | GENERIC_WRITE, &s->handle_);
  if (status) {
    *error = "the pin did not open in " + format.Describe() + " (error " + std::to_string(status) + ")";
    return nullptr;
  }
  if (!s->Start(error)) return nullptr;
  // The engine owns the stream. The returned pointer stays valid when streams_ grows, and ends
  // with Close or with the engine.
  streams_.push_back(std::move(s));
  return streams_.back().get();
}

// Erasing the entry runs the Stream destructor, which stops the pin. A pointer the engine does not
// hold is ignored, and the caller's pointer is dangling afterwards.
void AudioEngine::Close(Stream *stream) {
  for (size_t i = 0; i < streams_.size(); ++i)
    if (streams_[i].get() == stream) {
      streams_.erase(streams_.begin() + long(i));
      return;
    }
}

void AudioEngine::Service() {
  for (auto &s : streams_) s->Service(options_.periodMs, options_.renderLeadMs, options_.captureQueueMs);
}

bool AudioEngine::RunUntil(const std::function<bool()> &done, uint32_t timeoutMs) {
  ULONGLONG start = GetTickCount64();
  for (;;) {
    // Service comes before any test, so even a timeout of 0 gets one period.
    Service();
    if (done && done()) return true;
    // With no open stream this is false, so the loop then waits for done() or the timeout instead
    // of returning success.
    bool all = !streams_.empty();
    for (auto &s : streams_) all = all && s->Ended();
    if (all) return true;
    if (GetTickCount64() - start >= timeoutMs) return false;
    Sleep(options_.periodMs);
  }
}

// ---------------------------------------------------------------------------
// Stream
// ---------------------------------------------------------------------------
Stream::~Stream() {
  // Stop comes before the close because it needs the handle to collect requests still in flight;
  // their buffers are freed only after that.
  Stop();
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  // Closing the handle ended what was still queued.
  io_.clear();
  if (resampler_) src_delete(static_cast<SRC_STATE *>(resampler_));
}

namespace {
bool SetPinState(HANDLE pin, KSSTATE state, DWORD *error) {
  KSPROPERTY p = MakeProperty(ksuser::KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
  return Property(pin, &p, sizeof(p), &state, sizeof(state), nullptr, error);
}
}  // namespace

void Stream::Stop() {
  // Repeated calls do nothing, so the destructor can call this after the client already has.
  if (handle_ == INVALID_HANDLE_VALUE || !running_) return;
  running_ = false;
  DWORD e;
  SetPinState(handle_, KSSTATE_STOP, &e);
  bool ok;
  // Every request must be finished before its buffers can be freed or reused. The wait runs in
  // slices of 100 ms until Done agrees; whether a request succeeded no longer matters.
  for (auto &io : io_)
    while (!io->Done(handle_, &ok)) WaitForSingleObject(io->ov.hEvent, 100);
}

bool Stream::Start(std::string *error) {
  // The buffer: asked for in whole periods, then read back.
  KSPROPERTY framing = MakeProperty(ksuser::KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                    KSPROPERTY_TYPE_SET);
  KSALLOCATOR_FRAMING f = {};
  if (request_.bufferMs) {
    // A whole number of 10 ms periods: at 44100 Hz and 4 bytes a frame that is 441 * 4 = 1764
    // bytes. A request for 25 ms gives 2 periods and one below 10 ms gives 1.
    f.FrameSize = 10 * pin_.rate / 1000 * pin_.BlockAlign();
    f.Frames = std::max<uint32_t>(1, request_.bufferMs / 10);
    DWORD e = 0;
    if (!Property(handle_, &framing, sizeof(framing), &f, sizeof(f), nullptr, &e)) {
      *error = "the pin refused a buffer request (error " + std::to_string(e) + ")";
      return false;
    }
  }
  framing.Flags = KSPROPERTY_TYPE_GET;
  std::memset(&f, 0, sizeof(f));
  // A pin that does not report its buffer is still usable; BufferBytes() then stays 0.
  if (Property(handle_, &framing, sizeof(framing), &f, sizeof(f))) bufferBytes_ = f.Frames * f.FrameSize;
  if (!request_.exclusive) {
    uint32_t from = request_.capture ? pin_.rate : request_.client.rate;
    uint32_t to = request_.capture ? request_.client.rate : pin_.rate;
    // With equal rates resampler_ stays null, which is how Produce and Consume know to skip the
    // conversion.
    if (from != to) {
      int e = 0;
      // Capture pushes each record through as it arrives; render pulls, since Produce must fill a
      // chunk of given size. Channels are mapped before resampling in both directions, hence the
      // client's count for capture and the pin's for render.
      resampler_ = request_.capture ? src_new(SRC_SINC_MEDIUM_QUALITY, request_.client.channels, &e)
                                    : src_callback_new(PullClient, SRC_SINC_MEDIUM_QUALITY, pin_.channels, &e, this);
      if (!resampler_) {
        *error = std::string("no resampler: ") + src_strerror(e);
        return false;
      }
    }
  }
  DWORD e = 0;
  if (!SetPinState(handle_, KSSTATE_PAUSE, &e)) {
    *error = "the pin did not pause (error " + std::to_string(e) + ")";
    return false;
  }
  // Render data queued before the start, so that the first transfers carry it.
  if (!request_.capture) ServiceRender(0, 100, 10);
  if (!SetPinState(handle_, KSSTATE_RUN, &e)) {
    *error = "the pin did not run (error " + std::to_string(e) + ")";
    return false;
  }
  // Set only now: during the first fill above it was false, so ServiceRender counted no glitches
  // and could not end the stream.
  running_ = true;
  return true;
}

void Stream::Service(uint32_t periodMs, uint32_t leadMs, uint32_t queueMs) {
  if (!running_ || ended_) return;
  KSPROPERTY p = MakeProperty(ksuser::KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
  KSAUDIO_POSITION pos = {};
  DWORD error = 0;
  if (!Property(handle_, &p, sizeof(p), &pos, sizeof(pos), nullptr, &error)) {
    // The pin is gone (the device left): the stream ends.
    ended_ = true;
    return;
  }
  uint64_t position = pos.PlayOffset;
  // lastPosition_ follows even a backward step, so one jump back is counted once and later
  // progress is measured from the new place.
  if (havePosition_ && position < lastPosition_) glitches_.positionBackwards++;
  havePosition_ = true;
  lastPosition_ = position;
  if (request_.onPosition) request_.onPosition(position / pin_.BlockAlign());
  if (request_.capture) {
    ServiceCapture(queueMs, periodMs);
  } else {
    ServiceRender(position, leadMs, periodMs);
  }
}

// Position and pinBytes_ are both byte counts from the start of the stream, so their difference is
// the data still to be played. Each call collects finished writes, checks for glitches, tops up to
// the lead and finally tests for the end.
void Stream::ServiceRender(uint64_t position, uint32_t leadMs, uint32_t periodMs) {
  const uint32_t block = pin_.BlockAlign();
  bool ok = true;
  for (auto &io : io_) {
    if (io->Done(handle_, &ok)) continue;
    // The position has passed the first byte of a write that is still pending.
    if (running_ && position > io->start && !io->late) {
      io->late = true;  // the stream played past data the port still had not taken
      glitches_.notTakenInTime++;
    }
  }
  // The position has caught up with all data submitted while the source has not ended. starved_
  // holds through the gap so that it counts once, however many periods it lasts; the pinBytes_
  // test leaves out the time before any data.
  if (running_ && !sourceEnded_ && pinBytes_ && position >= pinBytes_) {
    if (!starved_) glitches_.silenceInserted++;
    starved_ = true;
  } else {
    starved_ = false;
  }
  // At 48000 Hz, 4 bytes a frame, 100 ms of lead and 10 ms periods, the lead is 19200 bytes and a
  // chunk 480 frames, so ten writes fill an empty queue. Multiplying by block last keeps the lead
  // on a frame boundary.
  const uint64_t lead = uint64_t(leadMs) * pin_.rate / 1000 * block;
  const size_t chunkFrames = std::max<size_t>(1, size_t(periodMs) * pin_.rate / 1000);
  while (!sourceEnded_ && pinBytes_ < position + lead) {
    Io *io = nullptr;
    // Render reuses idle entries in place, so io_ is not in stream order here, and it grows only
    // when every entry is busy.
    for (auto &candidate : io_)
      if (!candidate->busy) io = candidate.get();
    if (!io) {
      io_.emplace_back(new Io);
      io = io_.back().get();
    }
    io->data.resize(chunkFrames * block);
    size_t frames = Produce(io->data.data(), chunkFrames);
    // A short chunk is sent at its actual length; only zero frames mean the client has finished.
    if (!frames) {
      sourceEnded_ = true;
      break;
    }
    io->start = pinBytes_;
    if (request_.onPinBytes) request_.onPinBytes(io->data.data(), frames);
    if (!io->Submit(handle_, true, frames * block)) {
      sourceEnded_ = true;  // the pin refuses data: nothing more to do
      break;
    }
    // Advanced only after the pin took the data, so a refused chunk is not waited for at the end.
    pinBytes_ += frames * block;
  }
  // Ended needs both: the position has reached the last byte and every write has completed. A
  // client that gives no data at all ends in the first period.
  if (sourceEnded_ && running_ && position >= pinBytes_) {
    bool idle = true;
    for (auto &io : io_) idle = idle && io->Done(handle_, &ok);
    ended_ = idle;
  }
}

void Stream::ServiceCapture(uint32_t queueMs, uint32_t periodMs) {
  const uint32_t block = pin_.BlockAlign();
  const size_t chunkFrames = std::max<size_t>(1, size_t(periodMs) * pin_.rate / 1000);
  // 60 ms in 10 ms periods makes 6 reads. At least two are kept, so that one can still be filling
  // when another completes.
  const size_t wanted = std::max<size_t>(2, queueMs / std::max<uint32_t>(1, periodMs));
  // Records in the order they were queued.
  bool ok = true;
  // Only the oldest read is tested, and the loop stops at the first unfinished one, so the client
  // gets the records in order.
  while (!io_.empty() && io_.front()->Done(handle_, &ok)) {
    std::unique_ptr<Io> io = std::move(io_.front());
    io_.erase(io_.begin());
    if (!ok) {
      ended_ = true;  // the pin is gone
      return;
    }
    if (io->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) glitches_.notTakenInTime++;
    // Bytes beyond the last whole frame are left out, which keeps pinBytes_ a multiple of the
    // block.
    size_t frames = io->header.DataUsed / block;
    pinBytes_ += frames * block;
    Consume(io->data.data(), frames);
    spare_.push_back(std::move(io));
  }
  while (io_.size() < wanted) {
    std::unique_ptr<Io> io;
    if (!spare_.empty()) {
      io = std::move(spare_.back());
      spare_.pop_back();
    } else {
      io.reset(new Io);
    }
    io->data.assign(chunkFrames * block, 0);
    // The request joins io_ only once accepted; a refused one is not in flight and can be freed on
    // return.
    if (!io->Submit(handle_, false, chunkFrames * block)) {
      ended_ = true;
      return;
    }
    io_.push_back(std::move(io));
  }
}

namespace {
// The resampler's input on the render side: the client's frames mapped to
// the pin's channels.
long PullClient(void *context, float **data) {
  auto *s = static_cast<Stream *>(context);
  return s->PullForResampler(data);
}
}  // namespace

// Called back from within src_callback_read for up to 256 client frames at a time. The resampler
// reads through *data after this returns, so the samples sit in a member that stays untouched
// until the next pull. Returning 0 tells it that the input is over.
long Stream::PullForResampler(float **data) {
  const size_t frames = 256;
  const uint32_t inCh = request_.client.channels, outCh = pin_.channels;
  clientBuffer_.resize(frames * inCh);
  size_t got = sourceEnded_ || !request_.renderFloat ? 0 : request_.renderFloat(clientBuffer_.data(), frames);
  if (!got) clientEnded_ = true;
  clientFrames_ += got;
  // Room for at least one frame, so *data points to real storage even when the client gave
  // nothing.
  mixBuffer_.resize(std::max<size_t>(got, 1) * outCh);
  MapChannels(clientBuffer_.data(), inCh, mixBuffer_.data(), outCh, got);
  *data = mixBuffer_.data();
  return long(got);
}

// Render: the client's frames in the pin's format.
size_t Stream::Produce(uint8_t *bytes, size_t frames) {
  if (request_.exclusive) {
    // The client fills the pin's buffer directly and its frame count is passed on; without a
    // callback the stream ends at once.
    size_t n = request_.renderBytes ? request_.renderBytes(bytes, frames) : 0;
    clientFrames_ += n;
    return n;
  }
  if (!request_.renderFloat) return 0;
  const uint32_t inCh = request_.client.channels, outCh = pin_.channels;
  std::vector<float> mix(frames * outCh);
  size_t made = 0;
  if (!resampler_) {
    clientBuffer_.resize(frames * inCh);
    made = request_.renderFloat(clientBuffer_.data(), frames);
    clientFrames_ += made;
    MapChannels(clientBuffer_.data(), inCh, mix.data(), outCh, made);
  } else {
    const double ratio = double(pin_.rate) / double(request_.client.rate);
    // Pulls through PullClient as often as the chunk needs and keeps unused input for the next
    // call. The ratio is output over input, 48000 / 44100 or about 1.088. Zero, from exhausted
    // input or an error, makes ServiceRender end the stream.
    long n = src_callback_read(static_cast<SRC_STATE *>(resampler_), ratio, long(frames), mix.data());
    made = n > 0 ? size_t(n) : 0;
  }
  const uint32_t bytesPerSample = pin_.bits / 8;
  // i counts single samples across the interleaved channels, so each one advances by the sample's
  // bytes, not by a whole block.
  for (size_t i = 0; i < made * outCh; ++i) FromFloat(mix[i], bytes + i * bytesPerSample, pin_);
  return made;
}

// Capture: the pin's frames to the client.
void Stream::Consume(const uint8_t *bytes, size_t frames) {
  if (!frames) return;
  // Exclusive records go to the client as recorded, and are counted even when no callback is set.
  if (request_.exclusive) {
    clientFrames_ += frames;
    if (request_.captureBytes) request_.captureBytes(bytes, frames);
    return;
  }
  const uint32_t inCh = pin_.channels, outCh = request_.client.channels;
  const uint32_t bytesPerSample = pin_.bits / 8;
  std::vector<float> raw(frames * inCh), mapped(frames * outCh);
  for (size_t i = 0; i < frames * inCh; ++i) raw[i] = ToFloat(bytes + i * bytesPerSample, pin_);
  // Mapped before resampling because the capture resampler was created with the client's channel
  // count.
  MapChannels(raw.data(), inCh, mapped.data(), outCh, frames);
  if (!resampler_) {
    clientFrames_ += frames;
    if (request_.captureFloat) request_.captureFloat(mapped.data(), frames);
    return;
  }
  const double ratio = double(request_.client.rate) / double(pin_.rate);
  // The 16 spare frames leave room when the converter releases samples it held back earlier: 480
  // frames from 48000 to 44100 Hz give 441, with space for 457.
  std::vector<float> out(size_t(double(frames) * ratio + 16) * outCh);
  // The zeroed end_of_input tells the converter that more data follows, so it carries its filter
  // state over to the next record.
  SRC_DATA d = {};
  d.data_in = mapped.data();
  d.input_frames = long(frames);
  d.data_out = out.data();
  d.output_frames = long(out.size() / outCh);
  d.src_ratio = ratio;
  // On a converter error this record is dropped and the stream goes on.
  if (src_process(static_cast<SRC_STATE *>(resampler_), &d)) return;
  // The converter may produce fewer frames than the ratio suggests, even none for early records,
  // so the count it reports is used; the callback can then see 0 frames.
  clientFrames_ += size_t(d.output_frames_gen);
  if (request_.captureFloat) request_.captureFloat(out.data(), size_t(d.output_frames_gen));
}

}  // namespace tvq7ae

// ---------------------------------------------------------------------------
// KsCreatePin
// ---------------------------------------------------------------------------
DWORD KsCreatePin(const std::u16string &filterPath, const KSPIN_CONNECT *connect, const KSDATAFORMAT *format,
                  DWORD access, PHANDLE pin) {
  // FormatSize decides how many bytes are read from format, so it must cover at least the fixed
  // header, and the caller's record must really be that long.
  if (!connect || !format || !pin || format->FormatSize < sizeof(KSDATAFORMAT)) return ERROR_INVALID_PARAMETER;
  *pin = INVALID_HANDLE_VALUE;
  // The connect record and the format follow the pin's name, as hex digits.
  static const char16_t digits[] = u"0123456789ABCDEF";
  // The pin is opened as a name beneath the filter's path, so CreateFileW delivers the whole
  // request in one string.
  std::u16string name = filterPath + u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}";
  // Each byte in memory order becomes two digits, high half first: 0x1A is written "1A". For the
  // engine's pins that is 72 + 104 = 176 bytes, or 352 digits.
  auto append = [&](const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
      name.push_back(digits[b[i] >> 4]);
      name.push_back(digits[b[i] & 15]);
    }
  };
  append(connect, sizeof(*connect));
  append(format, format->FormatSize);
  // Overlapped, since Stream keeps several reads or writes pending on this handle while it asks
  // for the position.
  HANDLE h = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  *pin = h;
  return ERROR_SUCCESS;
}
