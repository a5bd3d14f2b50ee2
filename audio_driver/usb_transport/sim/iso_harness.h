// The isochronous streaming harness: a simulated audio device plugged into
// the simulated USB stack, the audio function model initialised and
// configured over the device's PDO, and a loop that stands in for the
// streaming engine by keeping transfers in flight from their completions.
// Tests and tvq7sim link it; it is not driver code.
#pragma once

#include <wdm.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "iso.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/machine.h"

namespace isotest {

using tvq7sim::UsbSpeed;

// A device model that also records the render packets it is served and can be
// told what its IN endpoints answer, packet by packet.
class RecordingDevice : public tvq7hw::AudioDevice {
 public:
  struct Packet {
    ULONGLONG microframe;
    ULONG length;
    std::vector<uint8_t> bytes;  // when kept
  };
  struct Scripted {
    std::vector<uint8_t> bytes;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
  };
  using AudioDevice::AudioDevice;

  USBD_STATUS IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) override;
  USBD_STATUS IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength, ULONG *actual) override;

  // Render packets from now on (bytes kept only when keepBytes).
  void Record(bool keepBytes);
  std::vector<Packet> Packets() const;
  // The next IN packets of the endpoint, in order; afterwards the device answers again.
  void Script(UCHAR endpoint, std::vector<Scripted> packets);

 private:
  mutable std::mutex mu_;
  bool recording_ = false, keepBytes_ = false;
  std::vector<Packet> packets_;
  std::map<UCHAR, std::deque<Scripted>> script_;
};

// Descriptor sets of small class 2.0 devices: a render stream (2 channels,
// alternate 1 16-bit, alternate 2 24-bit in 4 bytes) on clock 0x10 with an
// optional feedback endpoint, and an optional capture stream of the same
// formats on its own clock 0x11 or on the render clock.
struct RigDevice {
  bool render = true;
  UCHAR renderAttributes = 0x09;  // adaptive
  UCHAR renderInterval = 1;
  bool feedback = false;
  USHORT feedbackPacketSize = 4;
  UCHAR feedbackInterval = 4;
  bool capture = false;
  bool sharedClock = false;
  bool implicitCapture = false;
  USHORT product = 0x7A10;
};
tvq7hw::DeviceModel BuildRigModel(const RigDevice &layout);

// Render frames with a counting pattern: channel 0 of frame f holds f, channel
// 1 holds ~f (16-bit stereo; other frame sizes are left silent).
void FillCounting(uint8_t *buffer, ULONG bytes, ULONG frameBytes, ULONGLONG firstFrame);
// The sample the device plays for channel c of frame f of that pattern.
int32_t CountingSample(ULONGLONG frame, ULONG channel);

// What the bus saw of a stream's endpoints.
struct BusTrouble {
  ULONGLONG lateBytes = 0;     // OUT bytes written after the controller had read them
  ULONGLONG asapRestarts = 0;  // ASAP transfers that could not follow the one before
  ULONGLONG latePackets = 0;   // packets that missed their frame
  ULONGLONG packetErrors = 0;
  bool Clean() const { return !lateBytes && !asapRestarts && !latePackets && !packetErrors; }
};

// The device, the controller and the model, brought up together.
class IsoHarness {
 public:
  IsoHarness() = default;
  ~IsoHarness();  // unplugs
  IsoHarness(const IsoHarness &) = delete;
  IsoHarness &operator=(const IsoHarness &) = delete;

  // Plugs the device in and brings the model up over its first function; the
  // device keeps the first recordFrames frames it plays.
  NTSTATUS Start(const tvq7hw::DeviceModel &model, UsbSpeed speed, size_t recordFrames,
                 const tvq7sim::HostControllerOptions &controller);
  // The form of SelectStreamingFormat the driver core would use.
  NTSTATUS SelectFormat(ULONG direction, ULONG rate, ULONG bits = 16, ULONG periodMs = 8, ULONG channels = 2);
  // Summed over the stream endpoints of the current formats.
  BusTrouble Trouble();
  // Deletes the model (its buffers go back to pool), then unplugs.
  void DeleteModel();
  void Reset();

  CUSBAudioCL *model() { return model_; }
  RecordingDevice *device() { return device_.get(); }
  tvq7sim::HostController *hc() { return hc_.get(); }

 private:
  std::unique_ptr<tvq7sim::HostController> hc_;
  std::unique_ptr<RecordingDevice> device_;
  CUSBAudioCL *model_ = nullptr;
};

// Stands in for the streaming engine: keeps render transfers in flight,
// resubmitting from each completion, and, with an explicit feedback pipe,
// feedback reads whose latest accepted value each transfer uses (capture
// transfers beside them for full duplex); or, coupled to the capture stream,
// sizes one render transfer from every capture transfer.
class StreamLoop {
 public:
  struct Options {
    ULONG renderTransfers = 8;   // in flight
    ULONG renderMs = 8;          // per render transfer
    ULONG captureTransfers = 8;  // in flight (coupled or capture)
    ULONG captureMs = 1;         // per capture transfer
    ULONGLONG renderFrames = 0;  // stop submitting once this many frames went out (0: by time)
    LONGLONG runTime = 0;        // stop submitting after this much virtual time
    bool coupled = false;
    bool ignoreFeedback = false;  // size every transfer from the nominal value
    bool capture = false;         // not coupled: capture transfers in flight beside render
    ULONG feedbackReads = 4;      // feedback reads in flight
  };
  StreamLoop(CUSBAudioCL &model, RecordingDevice &device, Options options);
  ~StreamLoop();  // aborts the process if transfers are still in flight

  // Primes the transfers and runs until every one has completed.
  void Run(tvq7sim::Machine &machine);

  // What happened.
  ULONGLONG framesSent = 0;       // render frames handed to SendIsoOut
  ULONGLONG framesCaptured = 0;   // capture frames received while submitting
  ULONG renderFailures = 0, captureFailures = 0, feedbackFailures = 0, submitFailures = 0;
  ULONG wrongIrql = 0;
  ULONG fifoMin = ~0u, fifoMax = 0;  // device FIFO at render completions (after the first ones)
  std::vector<ULONG> renderByteCounts;    // B of every render transfer, in order
  std::vector<ULONG> feedbackValues;      // accepted values
  ULONG fifoAtStart = 0, fifoAtEnd = 0;
  tvq7hw::RenderStats statsAtEnd;         // device render statistics when the last transfer completed
  tvq7hw::RenderStats statsAtStop;        // when submitting stopped (after that the FIFO may run dry)

 private:
  struct Slot {
    StreamLoop *loop;
    std::vector<uint8_t> buffer;
    bool busy = false;
  };
  static VOID RenderDone(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs);
  static VOID CaptureDone(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs);
  static VOID FeedbackDone(NTSTATUS Status, ULONG Value, ULONG StartFrame, PVOID Context, ULONG Zero);
  struct FeedbackSlot {
    StreamLoop *loop;
    std::vector<uint8_t> buffer;
  };
  bool Submitting() const;
  // Bytes of the next render transfer sized by the device layer.
  ULONG NextRenderBytes();
  // Coupled: sends the counts capture brought while render slots are free.
  void SubmitPending();
  void SubmitRender(Slot &slot, ULONG bytes);
  void SubmitCapture(Slot &slot);
  void SubmitFeedback(FeedbackSlot &slot);
  void Retire();
  void Lock();
  void Unlock();
  void CheckIrql();

  CUSBAudioCL &model_;
  RecordingDevice &device_;
  Options options_;
  PSTREAMING_INTERFACE render_;
  PSTREAMING_INTERFACE capture_;
  UCHAR renderEndpoint_ = 0;
  LONGLONG stopTime_ = 0;
  std::vector<std::unique_ptr<Slot>> renderSlots_, captureSlots_;
  std::vector<std::unique_ptr<FeedbackSlot>> feedbackSlots_;
  std::deque<ULONG> pending_;
  bool stopping_ = false;
  bool statsTaken_ = false;
  bool finished_ = false, signalled_ = false;
  KSPIN_LOCK lock_;
  ULONG completedRender_ = 0;
  LONG outstanding_ = 0;
  KEVENT idle_;
};

}  // namespace isotest
