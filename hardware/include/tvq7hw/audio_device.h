// The simulated USB audio/MIDI device: built from a descriptor set, it serves
// the descriptors, answers the standard requests and the audio class requests
// of the entities its descriptors declare, streams isochronous audio from its
// own clock, moves USB-MIDI event packets on bulk endpoints, and injects
// faults on demand.
//
// Time: the device clock runs at the selected rate times (1 + error); sample
// counts are derived from the bus microframe the controller passes in, so a
// test may drive IsoOut / IsoIn / OnFrame directly in a loop over simulated
// frames. A render stream asks the host for frame ticks while its FIFO holds
// frames, so it plays out at its own pace without further packets; a capture
// packet carries only its own service interval's frames (frames of intervals
// nobody polled are lost and counted). The host controller calls everything
// from its own thread; the control methods below (sources, faults,
// inspection) may be called from any thread: one mutex guards the whole state.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/usb_device.h"

namespace tvq7hw {

// What an IN data endpoint sends.
struct CaptureSource {
  enum Kind {
    Silence,   // zeros (the DSD idle pattern 0x69 in native DSD mode)
    Sine,      // frequency, amplitude (fraction of full scale), same on every channel
    Counting,  // sample s of channel c in frame f: (f * channels + c) wrapped to the bit resolution
    Loopback,  // what the render endpoint `loopbackFrom` played `delayFrames` frames earlier
  } kind = Silence;
  double frequency = 1000.0;
  double amplitude = 0.5;
  uint8_t loopbackFrom = 0x01;
  uint32_t delayFrames = 0;
};

// Frames a render endpoint played, one value per channel per frame: PCM
// samples sign-extended from their bit resolution; float and native DSD
// samples as their raw 32-bit words.
struct PlayedAudio {
  uint32_t channels = 0;
  std::vector<int32_t> samples;  // interleaved
  size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

struct RenderStats {
  uint64_t packets = 0;
  uint64_t framesReceived = 0;
  uint64_t framesPlayed = 0;     // including frames past the recording limit
  uint64_t underruns = 0;        // times the FIFO ran dry when a frame was due (once a dry spell)
  uint64_t underrunFrames = 0;   // frames due that were not there (played as silence); a dry
                                 // spell's frames are counted when the next packet comes
  uint64_t overruns = 0;         // packets that did not fit into the FIFO whole
  uint64_t overrunFrames = 0;    // frames dropped for want of room
  uint64_t malformedPackets = 0; // not a whole number of frames, or a bad length header
  uint64_t discardedPackets = 0; // arrived while the stream's clock was not valid
};

struct CaptureStats {
  uint64_t packets = 0;
  uint64_t framesSent = 0;
  uint64_t truncatedPackets = 0;  // less room (transfer or endpoint) than the device clock asked
  uint64_t framesDropped = 0;     // produced but carried by no packet: nobody polled, no room, or a bad packet
  uint64_t packetErrors = 0;      // packets sent with an error (injected, or babble for want of room)
  uint64_t emptyPackets = 0;      // packets with nothing while the stream's clock was not valid
};

struct MidiPacket {
  uint64_t microframe = 0;  // bus microframe it came or went
  uint8_t bytes[4] = {};
};

class AudioDevice : public tvq7sim::UsbDevice {
 public:
  struct Options {
    tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High;
    DeviceProfile profile;
    // Frames kept per render endpoint for PlayedFrames (counting goes on).
    size_t recordLimitFrames = 2'000'000;
    // Off: render endpoints only count frames (no recording, no loopback);
    // for long runs.
    bool keepSamples = true;
    // FIFO per render endpoint, and how much it holds before playing starts.
    uint32_t fifoMilliseconds = 16;
    uint32_t startMilliseconds = 1;
  };

  AudioDevice(DeviceDescriptors descriptors, Options options);
  // A model with its own profile, at the given speed.
  explicit AudioDevice(const DeviceModel &model, tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High);
  ~AudioDevice() override;

  // --- tvq7sim::UsbDevice -------------------------------------------------
  std::vector<uint8_t> DeviceDescriptor() const override;
  std::vector<uint8_t> ConfigurationDescriptor() const override;
  tvq7sim::UsbSpeed Speed() const override;
  bool IsConnected() const override;
  USBD_STATUS Control(const tvq7sim::UsbSetup &setup, uint8_t *data, ULONG *actual) override;
  USBD_STATUS IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) override;
  USBD_STATUS IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength,
                    ULONG *actual) override;
  USBD_STATUS BulkOut(UCHAR endpoint, const uint8_t *data, ULONG length) override;
  USBD_STATUS BulkIn(UCHAR endpoint, uint8_t *buffer, ULONG maxLength, ULONG *actual) override;
  ULONGLONG OnFrame(ULONGLONG frame) override;
  tvq7sim::UsbCompletionFault OnTransferCompleting(UCHAR endpoint) override;
  void OnAttach(tvq7sim::UsbDeviceHost *host) override;
  void OnDetach() override;
  // Suspended, the device's streams stop (the FIFO is dropped); they start
  // again with the first packets after the resume.
  void OnSuspend(bool suspended) override;

  // --- device clock -------------------------------------------------------
  // Error of the device crystal against the bus, in parts per million.
  void SetClockErrorPpm(double ppm);
  // Peak jitter of the sample clock, in nanoseconds (deterministic noise).
  void SetClockJitterNs(uint32_t ns);
  // Current rate of a clock source, or of the stream on `interfaceNumber`
  // (audio 1.0: its endpoint rate); 0 when unknown.
  uint32_t ClockRate(uint8_t clockId) const;
  uint32_t StreamRate(uint8_t interfaceNumber) const;
  // Rate the device consumes or produces on a streaming interface, Hz.
  double TrueRate(uint8_t interfaceNumber) const;
  // An external clock without signal, or a clock that never validates.
  // While a stream's clock is not valid the stream stops: render packets are
  // discarded, capture packets are empty.
  void SetClockValid(uint8_t clockId, bool valid);
  // Explicit feedback as a device measures it: quantised to `quantumLsb`
  // (errors carried over, so the mean is exact) plus a seeded jitter of up to
  // `jitterLsb` either way; with perMicroframe, the value counts samples per
  // microframe whatever the data endpoint's service interval (a quirk).
  void SetFeedbackQuirks(uint32_t quantumLsb, uint32_t jitterLsb, bool perMicroframe = false);

  // --- controls -----------------------------------------------------------
  uint8_t SelectorPin(uint8_t selectorId) const;
  bool Mute(uint8_t unitId, uint8_t channel) const;
  int16_t Volume(uint8_t unitId, uint8_t channel) const;
  void SetVolumeRange(uint8_t unitId, int16_t min, int16_t max, uint16_t res);
  // Jack sense of a terminal with a connector control.
  void SetConnected(uint8_t terminalId, bool connected);

  // --- streaming ----------------------------------------------------------
  uint8_t CurrentConfiguration() const;
  uint8_t AlternateSetting(uint8_t interfaceNumber) const;
  // Last value of the PCM/native DSD vendor request (0 = PCM).
  uint16_t StreamingMode(uint8_t interfaceNumber) const;
  void SetCaptureSource(uint8_t endpoint, const CaptureSource &source);
  PlayedAudio PlayedFrames(uint8_t endpoint) const;
  RenderStats RenderStatistics(uint8_t endpoint) const;
  CaptureStats CaptureStatistics(uint8_t endpoint) const;
  // Frames in the render FIFO now.
  uint32_t FifoFrames(uint8_t endpoint) const;

  // --- MIDI ---------------------------------------------------------------
  // OUT event packets as the device took them (a USB packet is NAKed while
  // the transmit buffer of one of its cables has no room for it: each cable
  // sends 31250 baud, one byte in 320 us).
  std::vector<MidiPacket> MidiReceived(uint8_t endpoint) const;
  // Bytes a cable's transmit buffer holds (default 64).
  void SetMidiTransmitBuffer(uint32_t bytes);
  // Every event packet taken on an OUT endpoint comes back on the bulk IN
  // endpoint of its interface, same cable, once its bytes have gone out at
  // 31250 baud.
  void SetMidiEcho(bool on);
  // How IN packets look: padded to the room with empty event packets (code
  // index 0), and with nothing to send, a zero-length packet instead of a NAK
  // at a seeded rate (1: always).
  void SetMidiInQuirks(bool padWithEmptyEvents, double zeroLengthRate);
  // Sent on the bulk IN endpoint once the bus reaches `microframe`.
  void ScriptMidiIn(uint8_t endpoint, uint64_t microframe, const uint8_t packet[4]);
  size_t MidiPending(uint8_t endpoint) const;

  // --- faults -------------------------------------------------------------
  // The next `count` transfers of the endpoint complete with `status`
  // (endpoint 0: the next control requests fail with it).
  void FailNextTransfers(uint8_t endpoint, uint32_t count, USBD_STATUS status);
  // The next `count` transfers complete `frames` frames late / never.
  void DelayCompletions(uint8_t endpoint, uint32_t count, uint32_t frames);
  void DropCompletions(uint8_t endpoint, uint32_t count);
  // Isochronous IN packets fail at this rate (0 to 1), drawn from the seed
  // (0: the machine's): babble, CRC and data overrun in turn, carrying no
  // data. Isochronous OUT has no handshake: a bad packet is lost on the
  // device (counted as discarded) and the host never hears.
  void SetPacketErrorRate(double rate, uint64_t seed = 0);
  // A bulk or interrupt endpoint answers STALL until the host clears
  // ENDPOINT_HALT; isochronous endpoints have no handshake and never stall.
  void StallEndpoint(uint8_t endpoint);
  bool IsHalted(uint8_t endpoint) const;
  // Gone from the bus: every request fails from now on. With errorFrames,
  // the contacts part first: for that many frames every transaction fails
  // (transaction errors, no answer) before the device is gone.
  void Unplug(uint32_t errorFrames = 0);

  // Control requests seen, in order (for checks of what a driver sent).
  std::vector<tvq7sim::UsbSetup> ControlLog() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  mutable std::mutex mutex_;
};

}  // namespace tvq7hw
