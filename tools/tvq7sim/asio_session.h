// What an ASIO driver does with the private channel, from a user-mode thread
// through kernel32 (the stand-in's, or the real one): open the "\asio" handle
// with overlapped I/O, claim, set the rate, query the format, prepare, start,
// keep two reads and up to two writes of whole buffers in flight while
// writing the known signal and checking what comes back, then stop,
// unprepare, release and close. Plain C++ types only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "asio_signal.h"

namespace tvq7tool {

// A read back (when it ended) or a write (when it was issued; again when it
// ended short or failed).
struct AsioIoEvent {
  int64_t timeUs = 0;
  bool read = false;
  uint32_t bytes = 0;
  uint64_t firstFrame = 0;  // write: number of its first frame of the signal
  uint32_t status = 0;      // Win32 error, 0 for success
};

struct AsioSessionOptions {
  std::u16string channelPath;
  uint32_t rate = 48000;
  uint32_t bufferFrames = 64;
  double seconds = 1.0;
  bool capture = true;  // input active
  bool render = true;   // output active
  // A device without one of the directions streams the other alone.
  bool adaptDirections = true;
  int percent = -1;     // the prepare's buffer-size percent; -1: from the buffer size
  // What the capture side should bring back: the signal written (loopback)
  // or the device's own counting.
  SignalPattern capturePattern = SignalPattern::FrameCode;
  // Significant bits of the capture format, asked once the stream runs (for
  // the device's counting pattern).
  std::function<uint32_t()> captureBits;
  // Wall-clock progress lines (may be empty).
  std::function<void(double simulatedSeconds)> progress;
  bool traceIo = false;
  // Called on the session's thread once the stream has started (0) and once
  // the streaming loop has ended, before anything is stopped (1).
  std::function<void(int stage)> onStage;
};

struct AsioSessionResult {
  // Where the driver said no: "open", "claim", "set_sample_rate",
  // "query_format", "prepare", "start", "read", "write", "stalled" (a read or
  // write that did not end within a second); empty when it ran through.
  std::string refusedAt;
  uint32_t error = 0;  // GetLastError there
  uint16_t formatTag = 0;
  uint32_t renderChannels = 0, renderBits = 0, captureChannels = 0, captureBits = 0;
  uint32_t urbSize = 0;  // packets per capture transfer
  bool capture = false, render = false;  // the directions prepared
  uint32_t percent = 0;
  uint64_t reads = 0, writes = 0;
  uint64_t framesRead = 0, framesWritten = 0;
  uint64_t shortWrites = 0;  // writes the ring did not take whole
  uint64_t failedIo = 0;     // reads or writes that ended with an error while streaming
  double simulatedSeconds = 0;
  // The capture side's check (capture active).
  bool checked = false;
  bool identical = false;
  uint64_t breaks = 0, badFrames = 0, leadingSilence = 0, framesMatched = 0;
  int64_t roundTripMin = 0, roundTripMax = 0;
  std::string firstBreak;
  // Stopping, unpreparing, releasing and closing all succeeded.
  bool closedCleanly = false;
  std::vector<AsioIoEvent> io;
};

// The prepare's buffer-size percent an ASIO driver sends: where the buffer
// size lies between its smallest (64 samples, times the rate's multiple of
// 44100 or 48000) and largest (4096) size.
uint32_t AsioBufferPercent(uint32_t rate, uint32_t bufferFrames);

// Runs on the calling thread (a user-mode thread of the machine).
AsioSessionResult RunAsioSession(const AsioSessionOptions &options);

// Runs it on a user-mode thread of its own and waits for it.
AsioSessionResult RunAsioSessionOnThread(const AsioSessionOptions &options);

}  // namespace tvq7tool
