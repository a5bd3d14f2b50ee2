/*
 * Streams audio through the CUSBAudioCL driver model to a simulated device and gathers figures on
 * how it went. IsoHarness owns the controller, device and model, and StreamLoop borrows the model
 * and device, so the loop must go first. The loop's constructor reads the pipes of the streams, so
 * the harness has to be started and the formats selected before it is built. Run submits the first
 * transfers and waits; from then on the completion callbacks submit the next ones under one lock,
 * until a limit is reached and the last outstanding transfer has retired.
 */
#include "iso_harness.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "tvq7hw/descriptor_builder.h"

namespace isotest {

// ---------------------------------------------------------------------------
// RecordingDevice
// ---------------------------------------------------------------------------
USBD_STATUS RecordingDevice::IsoOut(UCHAR endpoint, ULONGLONG microframe, const uint8_t *data, ULONG length) {
  {
    // Held for the recording only and released before the device's own handling runs.
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) {
      Packet p{microframe, length, {}};
      // Without keepBytes_ the packet still carries its microframe and length, only its bytes stay
      // empty.
      if (keepBytes_) p.bytes.assign(data, data + length);
      packets_.push_back(std::move(p));
    }
  }
  return AudioDevice::IsoOut(endpoint, microframe, data, length);
}

USBD_STATUS RecordingDevice::IsoIn(UCHAR endpoint, ULONGLONG microframe, uint8_t *buffer, ULONG maxLength,
                                   ULONG *actual) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = script_.find(endpoint);
    // A scripted packet answers one read and is then gone; once the queue is empty the device
    // produces its own data again.
    if (it != script_.end() && !it->second.empty()) {
      Scripted s = std::move(it->second.front());
      it->second.pop_front();
      // The copy is bounded but the reported length is not: 12 scripted bytes with a maxLength of
      // 8 copy 8 and report 12, which lets a script play an oversized packet.
      std::copy_n(s.bytes.begin(), std::min<size_t>(s.bytes.size(), maxLength), buffer);
      *actual = ULONG(s.bytes.size());  // the controller cuts what does not fit
      return s.status;
    }
  }
  return AudioDevice::IsoIn(endpoint, microframe, buffer, maxLength, actual);
}

void RecordingDevice::Record(bool keepBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = true;
  keepBytes_ = keepBytes;
  packets_.clear();
}

std::vector<RecordingDevice::Packet> RecordingDevice::Packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the caller can walk it while the device goes on recording.
  return packets_;
}

void RecordingDevice::Script(UCHAR endpoint, std::vector<Scripted> packets) {
  std::lock_guard<std::mutex> lock(mu_);
  auto &q = script_[endpoint];
  // Adds to whatever is still queued for the endpoint, so scripts can be given in several calls.
  for (auto &p : packets) q.push_back(std::move(p));
}

// ---------------------------------------------------------------------------
// Rig devices
// ---------------------------------------------------------------------------
tvq7hw::DeviceModel BuildRigModel(const RigDevice &layout) {
  namespace u2 = tvq7hw::uac2;
  constexpr uint8_t kAudio = 0x01, kControl = 0x01, kStreaming = 0x02, kIp2 = 0x20;
  constexpr uint8_t kRenderClock = 0x10, kCaptureClock = 0x11;
  constexpr USHORT kMaxPacket = 776;  // 97 frames of 8 bytes: 96 kHz at full speed
  // With a shared clock both directions name the render clock, and no second clock source goes
  // into the descriptors, although the profile below still lists both.
  const uint8_t captureClock = layout.sharedClock ? kRenderClock : kCaptureClock;

  tvq7hw::DeviceModel m;
  m.name = "iso rig";
  m.descriptors.device = tvq7hw::DeviceDescriptor(0x0200, 0xEF, 0x02, 0x01, 64, 0x1209, layout.product, 0x0100, 0, 0, 0);
  tvq7hw::ConfigBuilder c;
  c.Interface(0, 0, kAudio, kControl, kIp2);
  c.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  c.Add(u2::ClockSource(kRenderClock, 0x03, 0x07));
  if (layout.capture && !layout.sharedClock) c.Add(u2::ClockSource(kCaptureClock, 0x03, 0x07));
  if (layout.render) {
    // Terminals 1 and 4 are the USB streaming ends of the two paths, and these are the ids the
    // streaming interfaces below link to. Each output terminal names the input terminal that feeds
    // it.
    c.Add(u2::InputTerminal(1, 0x0101, 0, kRenderClock, 2, 3));
    c.Add(u2::OutputTerminal(2, 0x0301, 0, 1, kRenderClock));
  }
  if (layout.capture) {
    c.Add(u2::InputTerminal(3, 0x0201, 0, captureClock, 2, 3));
    c.Add(u2::OutputTerminal(4, 0x0101, 0, 3, captureClock));
  }
  // Interface numbers must be consecutive, so they are handed out as streams are added: capture is
  // interface 2 after render, but 1 without it.
  uint8_t number = 1;
  auto stream = [&](uint8_t terminal, uint8_t endpoint, uint8_t attributes, uint8_t interval, bool feedback) {
    // Alternate 0 has no endpoint and so takes no bandwidth while idle. Alternate 1 then carries
    // 16 bits in 2 bytes and alternate 2 carries 24 bits in 4 bytes.
    c.Interface(number, 0, kAudio, kStreaming, kIp2);
    uint8_t alternate = 1;
    for (auto [subslot, bits] : {std::pair<uint8_t, uint8_t>{2, 16}, {4, 24}}) {
      c.Interface(number, alternate++, kAudio, kStreaming, kIp2);
      c.Add(u2::AsGeneral(terminal, 0, 1, u2::kPcm, 2, 3));
      c.Add(u2::FormatTypeI(subslot, bits));
      c.Endpoint(endpoint, attributes, kMaxPacket, interval);
      c.Add(u2::IsoEndpointGeneral());
      // Attributes 0x11 mark an isochronous endpoint used for explicit feedback; it runs IN
      // although the data endpoint runs OUT.
      if (feedback) c.Endpoint(0x81, 0x11, layout.feedbackPacketSize, layout.feedbackInterval);
    }
    ++number;
  };
  if (layout.render) stream(1, 0x01, layout.renderAttributes, layout.renderInterval, layout.feedback);
  // 0x25 marks the asynchronous data endpoint as an implicit feedback source as well, 0x05 as
  // plain data.
  if (layout.capture) stream(4, 0x82, layout.implicitCapture ? 0x25 : 0x05, 1, false);
  m.descriptors.configuration = c.Build();
  std::vector<tvq7hw::RateRange> rates;
  // Equal minimum and maximum with a step of 0 describe a single discrete rate.
  for (uint32_t r : {44100u, 48000u, 88200u, 96000u}) rates.push_back({r, r, 0});
  m.profile.clocks = {{kRenderClock, rates, 48000}, {kCaptureClock, rates, 48000}};
  return m;
}

// ---------------------------------------------------------------------------
// IsoHarness
// ---------------------------------------------------------------------------
IsoHarness::~IsoHarness() {
  // The model was parsed from a device object of the controller, so it must go while the
  // controller still exists.
  DeleteModel();
  Reset();
}

NTSTATUS IsoHarness::Start(const tvq7hw::DeviceModel &model, UsbSpeed speed, size_t recordFrames,
                           const tvq7sim::HostControllerOptions &controller) {
  // Lets a harness be started again. A start that fails halfway leaves its parts in place for the
  // next Start or the destructor to clean up.
  DeleteModel();
  Reset();
  hc_ = std::make_unique<tvq7sim::HostController>(controller);
  tvq7hw::AudioDevice::Options o;
  o.speed = speed;
  o.profile = model.profile;
  o.recordLimitFrames = recordFrames;
  device_ = std::make_unique<RecordingDevice>(model.descriptors, o);
  NTSTATUS status = hc_->Plug(*device_);
  if (!NT_SUCCESS(status)) return status;
  auto functions = hc_->Functions(*device_);
  if (functions.empty()) return STATUS_NO_SUCH_DEVICE;
  model_ = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBAudioCL();
  if (!model_) return STATUS_INSUFFICIENT_RESOURCES;
  status = model_->ParseDescriptors(functions[0].pdo, 16);
  if (!NT_SUCCESS(status)) return status;
  return model_->Configure();
}

NTSTATUS IsoHarness::SelectFormat(ULONG direction, ULONG rate, ULONG bits, ULONG periodMs, ULONG channels) {
  ULONG matched = 0, container = 0, maxBytes = 0;
  // A synchronous render stream uses the overload that also returns a nominal packet size and its
  // corrections. The outputs are dropped in both cases, as only the status is passed on.
  if (model_->IsRenderSynchronous()) {
    ULONG nominal = 0;
    LONG negative = 0, positive = 0;
    return model_->SelectStreamingFormat(direction, 1, channels, bits, rate, periodMs, &matched, &container, &nominal,
                                         &negative, &positive, &maxBytes);
  }
  return model_->SelectStreamingFormat(direction, 1, channels, bits, rate, periodMs, &matched, &container, &maxBytes);
}

BusTrouble IsoHarness::Trouble() {
  BusTrouble t;
  // All counters stay as BusTrouble initializes them when nothing has been started.
  if (!model_ || !hc_) return t;
  auto add = [&](UCHAR address) {
    tvq7sim::UsbEndpointStats s = hc_->EndpointStats(*device_, address);
    t.lateBytes += s.lateBytes;
    t.asapRestarts += s.asapRestarts;
    t.latePackets += s.latePackets;
    t.packetErrors += s.packetErrors;
  };
  // Adds up data and feedback endpoints of both directions; a stream or pipe that is not there is
  // skipped.
  for (PSTREAMING_INTERFACE stream : {model_->GetRenderStream(), model_->GetCaptureStream()}) {
    if (!stream) continue;
    if (stream->DataPipe) add(stream->DataPipe->EndpointAddress);
    if (stream->FeedbackPipe) add(stream->FeedbackPipe->EndpointAddress);
  }
  return t;
}

void IsoHarness::DeleteModel() {
  delete model_;
  model_ = nullptr;
}

void IsoHarness::Reset() {
  // The controller refers to the plugged device, so it is destroyed before it.
  hc_.reset();
  device_.reset();
}

// ---------------------------------------------------------------------------
// Counting audio
// ---------------------------------------------------------------------------
void FillCounting(uint8_t *buffer, ULONG bytes, ULONG frameBytes, ULONGLONG firstFrame) {
  // Clearing first makes any frame size other than 4 silence, and zeroes the tail when bytes is
  // not a whole number of frames.
  std::fill(buffer, buffer + bytes, uint8_t(0));
  if (frameBytes != 4) return;
  for (ULONG f = 0; f < bytes / 4; ++f) {
    // The left sample is the low 16 bits of the frame number and the right one its complement,
    // both little-endian. Frame 0x1234 gives the bytes 34 12 CB ED. Numbers repeat after 65536
    // frames.
    uint16_t a = uint16_t(firstFrame + f), b = uint16_t(~a);
    buffer[4 * f] = uint8_t(a);
    buffer[4 * f + 1] = uint8_t(a >> 8);
    buffer[4 * f + 2] = uint8_t(b);
    buffer[4 * f + 3] = uint8_t(b >> 8);
  }
}

// The value FillCounting writes for a frame, read as a signed sample: frame 1 is 1 on channel 0
// and 0xFFFE, that is -2, on any other channel.
int32_t CountingSample(ULONGLONG frame, ULONG channel) {
  uint16_t a = uint16_t(frame);
  return int16_t(channel ? uint16_t(~a) : a);
}

// ---------------------------------------------------------------------------
// StreamLoop
// ---------------------------------------------------------------------------
StreamLoop::StreamLoop(CUSBAudioCL &model, RecordingDevice &device, Options options)
    : model_(model), device_(device), options_(options) {
  render_ = model.GetRenderStream();
  capture_ = model.GetCaptureStream();
  KeInitializeEvent(&idle_, NotificationEvent, FALSE);
  KeInitializeSpinLock(&lock_);
  // Needs a render stream with an open data pipe, even when only capture is of interest.
  renderEndpoint_ = render_->DataPipe->EndpointAddress;
  // Leaves eight packets of room beyond the microframes of a transfer, as feedback can ask for
  // more than the nominal size: 2 ms gets 24 packets plus 64 bytes, not 16.
  ULONG renderBytes = (options.renderMs * 8 + 8) * render_->MaxPacketBytes + 64;
  for (ULONG k = 0; k < options.renderTransfers; ++k) {
    // Slots are allocated one by one so that their addresses stay fixed while the vector grows;
    // they serve as the context of the callbacks.
    auto slot = std::make_unique<Slot>();
    slot->loop = this;
    slot->buffer.resize(renderBytes);
    renderSlots_.push_back(std::move(slot));
  }
  if (options.coupled || options.capture) {
    // Every packet may arrive at full size, and high speed has 8 of them per millisecond: 2 ms
    // needs 16 maximum packets.
    ULONG captureBytes = options.captureMs * (model.IsHighSpeed() ? 8 : 1) * capture_->DataPipe->MaximumPacketSize;
    for (ULONG k = 0; k < options.captureTransfers; ++k) {
      auto slot = std::make_unique<Slot>();
      slot->loop = this;
      slot->buffer.resize(captureBytes);
      captureSlots_.push_back(std::move(slot));
    }
  }
  // A coupled loop sizes render from capture and reads no feedback. Otherwise at least one read is
  // kept going, even with feedbackReads at 0.
  if (render_->FeedbackPipe && !options.coupled)
    for (ULONG k = 0; k < std::max(1u, options.feedbackReads); ++k) {
      auto slot = std::make_unique<FeedbackSlot>();
      slot->loop = this;
      slot->buffer.resize(model.GetFeedbackBufferSize());
      feedbackSlots_.push_back(std::move(slot));
    }
}

StreamLoop::~StreamLoop() {
  // Nothing may complete into the slots once they are gone.
  if (outstanding_ != 0) {
    fprintf(stderr, "stream loop: %ld transfers still in flight\n", long(outstanding_));
    abort();
  }
}

// Tells whether new transfers may still go out; a zero renderFrames or runTime switches that limit
// off. The frame limit is checked before a transfer, so the last one may pass it: with 96-frame
// transfers and a limit of 1000, the stream ends at 1056.
bool StreamLoop::Submitting() const {
  if (stopping_) return false;
  if (options_.renderFrames && framesSent >= options_.renderFrames) return false;
  if (options_.runTime && tvq7sim::Machine::Current()->Now() >= stopTime_) return false;
  return true;
}

void StreamLoop::CheckIrql() {
  // The callbacks take the lock with the DPC-level call, which does not raise the IRQL itself, so
  // a completion at any other level is counted as an error.
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++wrongIrql;
}

void StreamLoop::Retire() {
  // The device statistics once submitting stops: the transfers still in
  // flight then play out, and the dry FIFO after the last one is the end of
  // the stream, not an underrun.
  if (!Submitting() && !statsTaken_) {
    statsTaken_ = true;
    statsAtStop = device_.RenderStatistics(renderEndpoint_);
  }
  // Callbacks resubmit before they retire, so the count goes 1, 2, 1 and does not touch 0 while
  // the stream continues. A failed submission also comes here, to take back its own increment. The
  // caller holds lock_.
  if (--outstanding_ == 0 && !Submitting()) {
    statsAtEnd = device_.RenderStatistics(renderEndpoint_);
    finished_ = true;
  }
}

// Completions run on several processors at once: each holds the loop's lock.
void StreamLoop::Lock() { KeAcquireSpinLockAtDpcLevel(&lock_); }

// The event is the last touch: the loop may go as soon as it is set.
void StreamLoop::Unlock() {
  // Decided under the lock and kept in a local, because no member may be read after the event is
  // set. signalled_ makes sure that only one completion sets it.
  const bool done = finished_ && !signalled_;
  if (done) signalled_ = true;
  KeReleaseSpinLockFromDpcLevel(&lock_);
  if (done) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
}

ULONG StreamLoop::NextRenderBytes() {
  ULONG value = 0;
  if (render_->FeedbackPipe) {
    // The value in use is the latest one, copied under the stream's lock.
    KIRQL irql;
    // Taken inside the loop's lock, here and in FeedbackDone; the order of the two must stay the
    // same everywhere. The saved IRQL brings the level back to DISPATCH_LEVEL, not lower.
    KeAcquireSpinLock(&render_->FeedbackLock, &irql);
    render_->FeedbackValue = options_.ignoreFeedback ? model_.GetNominalFeedback(USBAUDIO_DIRECTION_RENDER)
                                                     : render_->LatestFeedbackValue;
    value = render_->FeedbackValue;
    KeReleaseSpinLock(&render_->FeedbackLock, irql);
  }
  // Without a feedback pipe the value passed is 0.
  return model_.GetBytesForFrames(options_.renderMs, value);
}

// Hands the waiting sizes to free slots in the order they were captured. Sizes that find no free
// slot stay queued until a render completion calls this again.
void StreamLoop::SubmitPending() {
  for (auto &slot : renderSlots_) {
    if (pending_.empty()) return;
    if (slot->busy) continue;
    ULONG bytes = pending_.front();
    pending_.pop_front();
    SubmitRender(*slot, bytes);
  }
}

void StreamLoop::SubmitRender(Slot &slot, ULONG bytes) {
  ULONG frameBytes = render_->BytesPerFrame;
  FillCounting(slot.buffer.data(), bytes, frameBytes, framesSent);
  // Gives the next transfer its first frame number, so the counting pattern runs on without a
  // break from one buffer to the next.
  framesSent += bytes / frameBytes;
  renderByteCounts.push_back(bytes);
  slot.busy = true;
  // Counted before the driver gets the transfer, so that each completion finds its own increment.
  ++outstanding_;
  NTSTATUS status = model_.SendIsoOut(slot.buffer.data(), NULL, bytes, options_.renderMs, RenderDone, &slot);
  if (!NT_SUCCESS(status)) {
    ++submitFailures;
    slot.busy = false;
    Retire();
  }
}

void StreamLoop::SubmitCapture(Slot &slot) {
  ++outstanding_;
  NTSTATUS status = model_.RecvIsoIn(slot.buffer.data(), ULONG(slot.buffer.size()), 0, CaptureDone, &slot);
  if (!NT_SUCCESS(status)) {
    ++submitFailures;
    Retire();
  }
}

void StreamLoop::SubmitFeedback(FeedbackSlot &slot) {
  ++outstanding_;
  NTSTATUS status = model_.RecvFeedback(slot.buffer.data(), ULONG(slot.buffer.size()), FeedbackDone, &slot);
  if (!NT_SUCCESS(status)) {
    ++submitFailures;
    Retire();
  }
}

void StreamLoop::Run(tvq7sim::Machine &machine) {
  KIRQL irql;
  // Held across all the first submissions: a completion on another processor waits in Lock until
  // every transfer is counted, and cannot take the stream for finished early.
  KeAcquireSpinLock(&lock_, &irql);
  // Set before any submission, since Submitting compares against it as soon as a transfer fails or
  // completes.
  stopTime_ = machine.Now() + options_.runTime;
  for (auto &slot : feedbackSlots_) SubmitFeedback(*slot);
  if (options_.coupled) {
    // Render starts from nominal transfers; every capture transfer then sizes one more.
    ULONG packets = options_.renderMs * (model_.IsHighSpeed() ? 8 : 1);
    // No capture has arrived yet to size these, so they use the nominal rate: at high speed a 2 ms
    // transfer is 16 nominal packets.
    for (auto &slot : renderSlots_) SubmitRender(*slot, packets * render_->NominalPacketBytes);
    for (auto &slot : captureSlots_) SubmitCapture(*slot);
  } else {
    for (auto &slot : renderSlots_) SubmitRender(*slot, NextRenderBytes());
    for (auto &slot : captureSlots_) SubmitCapture(*slot);
  }
  // The wait below needs an IRQL under DISPATCH_LEVEL, and the callbacks need the lock.
  KeReleaseSpinLock(&lock_, irql);
  KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

VOID StreamLoop::RenderDone(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs) {
  Slot &slot = *static_cast<Slot *>(Context);
  StreamLoop &loop = *slot.loop;
  loop.Lock();
  loop.CheckIrql();
  if (!NT_SUCCESS(Status)) ++loop.renderFailures;
  ++loop.completedRender_;
  // Skips the start-up phase: with 4 render transfers, levels count from the ninth completion on.
  // Levels after submitting stops are left out too, as the FIFO is then draining.
  if (loop.completedRender_ > 2 * loop.options_.renderTransfers && loop.Submitting()) {
    ULONG level = loop.device_.FifoFrames(loop.renderEndpoint_);
    // fifoMin still at ~0u means no level has been taken yet, so this is the first one.
    if (loop.fifoMin == ~0u) loop.fifoAtStart = level;
    loop.fifoAtEnd = level;
    loop.fifoMin = std::min(loop.fifoMin, level);
    loop.fifoMax = std::max(loop.fifoMax, level);
  }
  // Freed before SubmitPending, so that this very slot can take the next queued size.
  slot.busy = false;
  if (loop.options_.coupled) {
    loop.SubmitPending();
  } else if (loop.Submitting()) {
    loop.SubmitRender(slot, loop.NextRenderBytes());
  }
  loop.Retire();
  loop.Unlock();
}

VOID StreamLoop::CaptureDone(NTSTATUS Status, ULONG ByteCount, ULONG StartFrame, PVOID Context, ULONG DurationMs) {
  Slot &slot = *static_cast<Slot *>(Context);
  StreamLoop &loop = *slot.loop;
  loop.Lock();
  loop.CheckIrql();
  if (!NT_SUCCESS(Status)) ++loop.captureFailures;
  ULONG frames = NT_SUCCESS(Status) ? ByteCount / loop.capture_->BytesPerFrame : 0;
  // Data that arrives after submitting has stopped is not counted and sizes no render transfer.
  if (loop.Submitting()) {
    loop.framesCaptured += frames;
    if (loop.options_.coupled) {
      // Converted through frames because the two directions may use different sample sizes: 96
      // captured frames become 768 bytes when a render frame has 8.
      loop.pending_.push_back(frames * loop.render_->BytesPerFrame);
      loop.SubmitPending();
    }
    // Capture slots need no busy flag, as each is resubmitted only from its own completion.
    loop.SubmitCapture(slot);
  }
  loop.Retire();
  loop.Unlock();
}

VOID StreamLoop::FeedbackDone(NTSTATUS Status, ULONG Value, ULONG StartFrame, PVOID Context, ULONG Zero) {
  FeedbackSlot &slot = *static_cast<FeedbackSlot *>(Context);
  StreamLoop &loop = *slot.loop;
  loop.Lock();
  loop.CheckIrql();
  if (NT_SUCCESS(Status)) {
    loop.feedbackValues.push_back(Value);
    // The raw value is kept for the caller, while render gets what the model accepted.
    // NextRenderBytes picks it up at the next render submission; a failed read leaves the previous
    // value in force.
    ULONG accepted = loop.model_.AcceptFeedback(Value);
    KIRQL irql;
    KeAcquireSpinLock(&loop.render_->FeedbackLock, &irql);
    loop.render_->LatestFeedbackValue = accepted;
    KeReleaseSpinLock(&loop.render_->FeedbackLock, irql);
  } else {
    ++loop.feedbackFailures;
  }
  if (loop.Submitting()) loop.SubmitFeedback(slot);
  loop.Retire();
  loop.Unlock();
}

}  // namespace isotest
