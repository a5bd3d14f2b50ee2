// The Windows side of `tvq7sim play`: an audio client of the audio engine
// stand-in that plays audio through the wave filter's render pin while it
// records the capture pin. Plain C++ types only: this side sees windows.h,
// the machine side (cmd_play.cpp) the kernel headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvq7tool {

struct PlayFormat {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;
  bool isFloat = false;
  std::string Describe() const;
};

struct PlayRequest {
  bool exclusive = false;
  PlayFormat client;            // the file's own format
  std::vector<int32_t> ints;    // exclusive: samples, left-aligned in 32 bits, interleaved
  std::vector<float> floats;    // shared: samples in [-1, 1], interleaved
  uint32_t tailMs = 300;        // recording after the last frame played
  // Device-interface paths of KSCATEGORY_AUDIO, as SetupAPI lists them.
  std::function<std::vector<std::u16string>()> listAudioInterfaces;
  // The device rate's change when the driver's channel is not there to do it.
  std::function<bool(uint32_t rate, std::string *error)> changeRate;
  // Each period while the render pin runs: its position in pin frames.
  std::function<void(uint64_t frames)> onRenderPosition;
  // Each period: frames the client has handed over so far.
  std::function<void(uint64_t frames)> onProgress;
  // Called once both pins run (a test may unplug the device from it).
  std::function<void()> onRunning;
};

struct PlayResult {
  std::string error;       // set when the pins could not be opened
  PlayFormat pin;          // the render pin's format
  PlayFormat capturePin;
  bool hasCapture = false;  // the device has a capture pin and it was opened
  std::vector<uint8_t> playedBytes;    // what went to the render pin
  std::vector<uint8_t> recordedBytes;  // what the capture pin gave (exclusive)
  std::vector<float> recordedFloats;   // the capture client's audio (shared), client channels and rate
  uint64_t framesPlayed = 0;     // client frames
  uint64_t framesRecorded = 0;   // client frames
  uint64_t glitches = 0;
  uint64_t positionBackwards = 0, notTakenInTime = 0, silenceInserted = 0;
};

PlayResult RunPlayClient(const PlayRequest &request);

}  // namespace tvq7tool
