/*
 * Plays a buffer of samples through the audio engine's render stream while a capture stream
 * records what comes back. The engine pulls audio through callbacks that share one read position,
 * and hands over recorded data and pin bytes through others that append to the result. Exclusive
 * mode walks a list of formats until both directions open; shared mode opens float streams once.
 * The streams then run until playback ends, plus a tail, and their counters are collected before
 * they are closed.
 */
#include "play_client.h"

#include <algorithm>
#include <cstring>

#include "audio_engine.h"

namespace tvq7tool {

std::string PlayFormat::Describe() const {
  tvq7ae::Format f;
  f.rate = rate;
  f.channels = channels;
  f.bits = bits;
  f.isFloat = isFloat;
  return f.Describe();
}

namespace {

// ToEngine, FromEngine and Describe() copy field by field, so a field added to PlayFormat has to
// be added in all three.
tvq7ae::Format ToEngine(const PlayFormat &p) {
  tvq7ae::Format f;
  f.rate = p.rate;
  f.channels = p.channels;
  f.bits = p.bits;
  f.isFloat = p.isFloat;
  return f;
}

PlayFormat FromEngine(const tvq7ae::Format &f) {
  PlayFormat p;
  p.rate = f.rate;
  p.channels = f.channels;
  p.bits = f.bits;
  p.isFloat = f.isFloat;
  return p;
}

// A left-aligned sample in the pin's container, little-endian.
void PutSample(int32_t v, uint16_t bits, uint8_t *p) {
  // Keeps the top bits of the sample: 0x12345678 at 16 bits becomes 0x1234, stored as 34 12. bits
  // has to be a multiple of 8 from 8 to 32; at 0 the shift would be undefined.
  uint32_t u = uint32_t(v) >> (32 - bits);
  for (int i = 0; i < bits / 8; ++i) p[i] = uint8_t(u >> (8 * i));
}

}  // namespace

PlayResult RunPlayClient(const PlayRequest &request) {
  PlayResult result;
  tvq7ae::EngineOptions options;
  options.listInterfaces = [&](const GUID &) { return request.listAudioInterfaces(); };
  options.changeRate = [&](const std::u16string &filter, uint32_t rate, std::string *error) {
    // Through the driver's private channel, as the control panel does;
    // where that is not there, the tool's own way to the same driver path.
    if (tvq7ae::ChangeRateThroughChannel(filter, rate, error)) return true;
    return request.changeRate && request.changeRate(rate, error);
  };
  tvq7ae::AudioEngine engine(options);
  // Zero channels gives zero frames instead of a division by zero.
  const uint16_t channels = request.client.channels;
  const size_t totalFrames =
      channels ? (request.exclusive ? request.ints.size() : request.floats.size()) / channels : 0;
  // Frames handed over so far, shared by both render callbacks. It never exceeds totalFrames, so
  // the subtraction in them cannot wrap.
  size_t next = 0;

  // Exclusive: the client's format if the filter offers it, else the widest
  // PCM it offers at the client's rate and channels (a lossless widening
  // for integer audio).
  std::vector<PlayFormat> tries;
  if (request.exclusive) {
    tries.push_back(request.client);
    // Tried in this order after the client's own format. A 16-bit integer client gets 24, 32, then
    // 16 again; a 24-bit one gets 24 and 32, never 16, which would cut off bits. A float client
    // gets all three.
    for (uint16_t bits : {uint16_t(24), uint16_t(32), uint16_t(16)}) {
      PlayFormat f = request.client;
      f.isFloat = false;
      f.bits = bits;
      if (bits >= request.client.bits || request.client.isFloat) tries.push_back(f);
    }
  }
  tvq7ae::StreamRequest render;
  render.exclusive = request.exclusive;
  render.onPosition = request.onRenderPosition;
  // Reads result.pin at the time of the call, which is why that is filled in before the render pin
  // is opened.
  render.onPinBytes = [&](const uint8_t *bytes, size_t frames) {
    result.playedBytes.insert(result.playedBytes.end(), bytes, bytes + frames * result.pin.channels *
                                                                     (result.pin.bits / 8));
  };
  tvq7ae::Stream *out = nullptr;
  std::string error;
  uint16_t pinBits = 0;
  // Returns fewer frames than asked for near the end and 0 once all are handed over. pinBits is
  // captured by reference and follows the format being tried.
  render.renderBytes = [&](uint8_t *bytes, size_t frames) -> size_t {
    size_t n = std::min(frames, totalFrames - next);
    const uint32_t sampleBytes = pinBits / 8;
    for (size_t i = 0; i < n * channels; ++i)
      PutSample(request.ints[next * channels + i], pinBits, bytes + i * sampleBytes);
    next += n;
    if (request.onProgress) request.onProgress(next);
    return n;
  };
  render.renderFloat = [&](float *samples, size_t frames) -> size_t {
    size_t n = std::min(frames, totalFrames - next);
    std::memcpy(samples, request.floats.data() + next * channels, n * channels * sizeof(float));
    next += n;
    if (request.onProgress) request.onProgress(next);
    return n;
  };
  tvq7ae::StreamRequest capture;
  capture.capture = true;
  capture.exclusive = request.exclusive;
  capture.captureBytes = [&](const uint8_t *bytes, size_t frames) {
    result.recordedBytes.insert(result.recordedBytes.end(), bytes,
                                bytes + frames * result.capturePin.channels * (result.capturePin.bits / 8));
  };
  capture.captureFloat = [&](const float *samples, size_t frames) {
    result.recordedFloats.insert(result.recordedFloats.end(), samples, samples + frames * channels);
  };
  tvq7ae::Stream *in = nullptr;
  // A device without a capture pin is only played to.
  auto noCapture = [](const std::string &e) { return e.find("has no capture pin") != std::string::npos; };
  if (request.exclusive) {
    for (const PlayFormat &f : tries) {
      // The capture client records in the same format.
      capture.client = ToEngine(f);
      in = engine.Open(capture, &error);
      // Only a missing capture pin lets playback go on alone. Any other failure means this format
      // does not work for recording, so the next is tried.
      if (!in && !noCapture(error)) continue;
      if (in) result.capturePin = FromEngine(in->PinFormat());
      result.hasCapture = in != nullptr;
      render.client = ToEngine(f);
      pinBits = f.bits;
      result.pin = f;
      out = engine.Open(render, &error);
      if (out) break;
      // Both directions must share a format, so a refused render pin takes the capture stream down
      // before the next try.
      if (in) engine.Close(in);
      in = nullptr;
    }
  } else {
    // Shared mode keeps the client's rate and channels but always exchanges 32-bit float.
    capture.client = ToEngine(request.client);
    capture.client.isFloat = true;
    capture.client.bits = 32;
    in = engine.Open(capture, &error);
    if (in || noCapture(error)) {
      if (in) result.capturePin = FromEngine(in->PinFormat());
      result.hasCapture = in != nullptr;
      render.client = capture.client;
      // The mix format, the same both ways.
      uint32_t rate = 48000;
      engine.FindFilter(&rate);
      result.pin = in ? result.capturePin : PlayFormat{rate, 2, 32, false};
      out = engine.Open(render, &error);
    }
  }
  // Also reached when capture failed in shared mode, where render was never opened; error then
  // holds the capture message.
  if (!out) {
    if (in) engine.Close(in);
    result.error = error;
    return result;
  }
  // The format the pin really has replaces the provisional one set before opening.
  result.pin = FromEngine(out->PinFormat());
  if (request.onRunning) request.onRunning();
  engine.RunUntil([&] { return out->Ended(); });
  // The tail of the recording.
  engine.RunUntil([] { return false; }, request.tailMs);
  result.framesPlayed = out->ClientFrames();
  result.framesRecorded = in ? in->ClientFrames() : 0;
  // Counters are summed over both directions and read while the streams are still open.
  for (tvq7ae::Stream *s : {out, in}) {
    if (!s) continue;
    const tvq7ae::Glitches &g = s->GlitchCounts();
    result.positionBackwards += g.positionBackwards;
    result.notTakenInTime += g.notTakenInTime;
    result.silenceInserted += g.silenceInserted;
  }
  result.glitches = result.positionBackwards + result.notTakenInTime + result.silenceInserted;
  engine.Close(out);
  if (in) engine.Close(in);
  return result;
}

}  // namespace tvq7tool
