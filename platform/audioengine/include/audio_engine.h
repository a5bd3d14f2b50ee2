// A stand-in for the Windows audio engine as a wave filter meets it: it finds
// the filter by its KSCATEGORY_AUDIO device interface, opens a render or a
// capture pin in a format the filter offers and streams through it.
//
//   tvq7ae::AudioEngine engine(options);          // how to list interfaces
//   tvq7ae::StreamRequest r;                       // client format, mode
//   r.client = {48000, 2, 16, false};
//   r.exclusive = true;
//   r.render = [&](uint8_t *bytes, size_t frames) { ... return frames given; };
//   std::string error;
//   auto stream = engine.Open(r, &error);         // pin opened, running
//   engine.RunUntil([&] { return done; });        // periodic writes and reads
//
// Shared mode: the pin is opened in the engine's mix format at the device's
// current rate (stereo; the widest PCM the filter offers there); the client's
// float audio is converted to the mix channels and resampled (libsamplerate).
// Exclusive mode: the pin is opened in the client's own format when the
// filter offers it (the device rate is changed first when it differs), and
// bytes go through as they are.
//
// Every period the engine reads each pin's position, keeps render data a
// lead ahead of it and capture reads queued, and counts glitches: the
// position going backwards, data not taken in time (render requests still
// queued when the position reached them, capture records marked
// discontinuous) and silence inserted (the render position reached the end
// of the data while the client still had some).
#pragma once

#include "ksuser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvq7ae {

struct Format {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;     // container bits
  bool isFloat = false;   // 32-bit IEEE float
  uint32_t BlockAlign() const { return channels * (bits / 8u); }
  std::string Describe() const;  // "48000 Hz, 2 ch, 16-bit PCM"
  bool operator==(const Format &o) const {
    return rate == o.rate && channels == o.channels && bits == o.bits && isFloat == o.isFloat;
  }
};

struct Glitches {
  uint64_t positionBackwards = 0;
  uint64_t notTakenInTime = 0;
  uint64_t silenceInserted = 0;
  uint64_t Total() const { return positionBackwards + notTakenInTime + silenceInserted; }
};

struct EngineOptions {
  // Device-interface paths ("\\?\...") of a class, as SetupAPI lists them.
  std::function<std::vector<std::u16string>(const GUID &category)> listInterfaces;
  // Changes the device rate; by default through the driver's private channel
  // next to the filter ("\asio" in place of the filter's reference).
  std::function<bool(const std::u16string &filterPath, uint32_t rate, std::string *error)> changeRate;
  uint32_t periodMs = 10;
  uint32_t renderLeadMs = 100;   // render data kept queued ahead of the position
  uint32_t captureQueueMs = 60;  // capture reads kept queued
};

struct StreamRequest {
  bool capture = false;
  bool exclusive = false;
  Format client;
  // Exclusive: the pin's bytes. Shared: float frames, client channels
  // interleaved, at the client rate. Render returns the frames it gave
  // (0 at the end); capture receives what was recorded.
  std::function<size_t(uint8_t *bytes, size_t frames)> renderBytes;
  std::function<size_t(float *samples, size_t frames)> renderFloat;
  std::function<void(const uint8_t *bytes, size_t frames)> captureBytes;
  std::function<void(const float *samples, size_t frames)> captureFloat;
  // After each period while running: the position reported, in pin frames.
  std::function<void(uint64_t frames)> onPosition;
  // The pin's cyclic buffer the client asks for (0: the stream's own); the
  // stream may keep its own when it cannot take it.
  uint32_t bufferMs = 0;
  // Render: every chunk as it goes to the pin, in the pin's format.
  std::function<void(const uint8_t *bytes, size_t frames)> onPinBytes;
};

class Stream;

// The device rate through the driver's private channel next to the filter.
bool ChangeRateThroughChannel(const std::u16string &filterPath, uint32_t rate, std::string *error);

class AudioEngine {
 public:
  explicit AudioEngine(EngineOptions options);
  ~AudioEngine();
  AudioEngine(const AudioEngine &) = delete;
  AudioEngine &operator=(const AudioEngine &) = delete;

  // The first wave filter ("...\wave_<rate>") and its rate; empty when none.
  std::u16string FindFilter(uint32_t *rate = nullptr) const;

  // Opens, prepares and starts a pin for the request; null and *error when
  // the filter offers no fitting format or refuses the pin.
  Stream *Open(const StreamRequest &request, std::string *error);
  void Close(Stream *stream);  // stops and closes the pin

  // One period: positions, writes and reads of every open stream.
  void Service();
  // Periods until done() says so (or every stream has ended, or timeoutMs).
  bool RunUntil(const std::function<bool()> &done, uint32_t timeoutMs = 0xFFFFFFFF);

  const EngineOptions &Options() const { return options_; }

 private:
  EngineOptions options_;
  std::vector<std::unique_ptr<Stream>> streams_;
};

class Stream {
 public:
  ~Stream();
  const Format &PinFormat() const { return pin_; }
  bool Capture() const { return request_.capture; }
  bool Ended() const { return ended_; }       // render: the client's last data played
  uint64_t ClientFrames() const { return clientFrames_; }  // frames the client gave or got
  uint64_t PinFrames() const { return pinBytes_ / pin_.BlockAlign(); }  // frames through the pin
  const Glitches &GlitchCounts() const { return glitches_; }
  uint64_t LastPosition() const { return lastPosition_; }  // bytes
  uint32_t BufferBytes() const { return bufferBytes_; }     // the pin's cyclic buffer
  // Pin requests of the stream's own (for tests of bad input).
  HANDLE PinHandle() const { return handle_; }
  const std::u16string &FilterPath() const { return filter_; }
  // Stops the pin early (the client ends).
  void Stop();
  long PullForResampler(float **data);  // the render resampler's input

 private:
  friend class AudioEngine;
  struct Io;
  Stream() = default;
  bool Start(std::string *error);
  void Service(uint32_t periodMs, uint32_t leadMs, uint32_t queueMs);
  void ServiceRender(uint64_t position, uint32_t leadMs, uint32_t periodMs);
  void ServiceCapture(uint32_t queueMs, uint32_t periodMs);
  size_t Produce(uint8_t *bytes, size_t frames);          // pin-format render frames
  void Consume(const uint8_t *bytes, size_t frames);      // pin-format capture frames

  StreamRequest request_;
  Format pin_;
  std::u16string filter_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool running_ = false;
  bool sourceEnded_ = false;
  bool ended_ = false;
  uint64_t pinBytes_ = 0;
  uint64_t clientFrames_ = 0;
  uint64_t lastPosition_ = 0;
  bool havePosition_ = false;
  bool starved_ = false;
  uint32_t bufferBytes_ = 0;
  Glitches glitches_;
  std::vector<std::unique_ptr<Io>> io_;     // in flight, in the order queued (capture)
  std::vector<std::unique_ptr<Io>> spare_;
  bool clientEnded_ = false;
  // Shared-mode conversion state.
  void *resampler_ = nullptr;
  std::vector<float> clientBuffer_, mixBuffer_;
};

}  // namespace tvq7ae
