// The machine and device behind `tvq7sim asio`, its tests and the channel's
// fuzz target, in plain C++ types so that the user-mode side sees only
// windows.h: a simulated machine, the audio driver package installed, a
// device plugged with its capture endpoint looping back what its render
// endpoint played, and what the machine, the device and the driver counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvq7tool {

// A simulated machine that collects what the verifier reports.
class SimMachine {
 public:
  struct Options {
    uint64_t seed = 1;
    bool realTime = false;
    // One long-lived machine that sits idle between inputs (fuzzing).
    bool noWatchdog = false;
    bool concurrent = false;
  };
  explicit SimMachine(const Options &options);
  ~SimMachine();
  SimMachine(const SimMachine &) = delete;
  SimMachine &operator=(const SimMachine &) = delete;

  uint64_t Seed() const;
  size_t PoolBytes() const;
  size_t ViolationCount() const;
  std::vector<std::string> Violations() const;  // described
  void ClearViolations();
  int64_t NowUs() const;
  // The calling thread sleeps in simulated time while the machine runs.
  void RunForUs(int64_t us);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class CaptureSignal { Loopback, DeviceCounting, Silence };

// One row of the rig's trace: an engine transfer completion, with the
// device's render FIFO at that moment.
struct TransferEvent {
  int64_t timeUs = 0;
  bool capture = false;
  uint32_t bytes = 0, frames = 0, fifoFrames = 0, startFrame = 0, status = 0;
};

struct DeviceCounts {
  uint64_t framesPlayed = 0, framesRecorded = 0;
  uint64_t underruns = 0, overruns = 0, underrunFrames = 0;  // render FIFO, from the first packet on
  uint64_t captureFramesDropped = 0;
  // Render bytes the driver changed after the host controller had read them.
  uint64_t lateBytes = 0;
  uint64_t restarts = 0, lostTransfers = 0;  // the engine's, both directions
  // Times a ring's lenient side could not keep up (-1: not counted).
  int64_t debtEvents = -1;
  int64_t captureDebtEvents = -1;  // of which the capture ring's
};

class AsioRig {
 public:
  struct Options {
    std::string model = "0A12";  // a built-in model, unless deviceFile is set
    std::string deviceFile;      // a descriptor dump
    bool fullSpeed = false;
    double ppm = 0;
    CaptureSignal capture = CaptureSignal::Loopback;
    uint32_t loopbackDelayFrames = 0;
    // Keep what the render endpoint played (for checking render-only runs).
    bool keepPlayed = false;
    // The driver: the module the INF names, from moduleDir (the tool), or
    // the DriverEntry linked into the caller (tests, fuzzing).
    std::string inf;
    std::string moduleDir;
    void *driverEntry = nullptr;
    // Record engine transfer completions (TransferEvents).
    bool traceTransfers = false;
  };
  // Installs the package (once per machine) and plugs the device: the
  // current machine must exist.
  explicit AsioRig(const Options &options);
  ~AsioRig();  // unplugs
  AsioRig(const AsioRig &) = delete;
  AsioRig &operator=(const AsioRig &) = delete;

  // Set when the dump could not be read, the package not installed or the
  // hub refused the device; the rest is then meaningless.
  const std::string &Error() const;
  bool Started() const;         // the audio function started
  uint32_t StartStatus() const;  // its NTSTATUS
  // The wave filter's KSCATEGORY_AUDIO interface path as SetupAPI gives it
  // ("\\?\USB#...#{6994ad04-...}\wave_48000"); empty when there is none.
  std::u16string WaveInterfacePath() const;
  std::string ModelName() const;

  // Significant bits of the sample format the device streams now (0 when
  // not streaming in that direction).
  uint32_t RenderBits() const;
  uint32_t CaptureBits() const;
  // What the render endpoint played since the plug, re-encoded as the
  // channel carries it (little-endian containers of bytesPerSample; PCM
  // left-aligned, float as its raw words). Empty unless keepPlayed.
  // bits: the significant bits it played with (RenderBits while it ran).
  std::vector<uint8_t> Played(uint32_t bytesPerSample, bool isFloat, uint32_t bits, uint32_t *channels) const;
  DeviceCounts Counts() const;
  std::vector<TransferEvent> TakeTransferEvents();

  // Which isochronous data endpoints the device has.
  bool HasRenderEndpoint() const;
  bool HasCaptureEndpoint() const;
  // What the capture endpoint sends from now on.
  void SetCaptureSignal(CaptureSignal signal);

  // The started adapter, for test code that sees the driver (null when
  // not started).
  void *AdapterObject() const;

  // A REG_DWORD in the audio function's hardware key (what an installer or
  // the user sets), e.g. "USB Margin"; false when there is no device key.
  bool SetDeviceValue(const std::u16string &name, uint32_t value);

  // Removes the device (as pulling the cable does).
  void Unplug();
  // Removes every device and unloads the drivers.
  static void ShutdownDrivers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "\\?\...\wave_48000" -> "\\?\...\asio": everything from the last "\wave"
// on replaced. Empty when the path has no "\wave".
std::u16string ChannelPathOf(const std::u16string &waveInterfacePath);

}  // namespace tvq7tool
