// Test producer: the two streams of a wave miniport, as the adapter sees
// them. Registered as the adapter's miniport, it hands regions of its cyclic
// buffers to the adapter as a wave stream does (data path tests, and the
// channel's end-to-end tests that mix WDM and ASIO audio).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "adapter.h"
#include "wave_miniport.h"

namespace tvq7test {

struct ClientFormat {
  USHORT tag;
  ULONG channels;
  ULONG bits;
  ULONG BlockAlign() const { return channels * bits / 8; }
};

// Render sample of stream frame i, channel c (16-bit range, never 0 at i 0).
inline int32_t RenderSample16(uint64_t i, ULONG c) { return int32_t((i * 31 + c * 7919) % 65521) - 32760; }

class FakeMiniport : public IUSBAudioMiniport {
 public:
  explicit FakeMiniport(CUSBAudioAdapter *adapter) : adapter_(adapter) {}
  virtual ~FakeMiniport() = default;

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *object) override {
    *object = this;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  // Render: a cyclic buffer of 100 ms filled by the "audio engine" with the
  // stream's signal as regions are handed over; constant > 0 gives every
  // sample that value instead.
  void SetRender(const ClientFormat &f, int32_t constant = 0) {
    render_ = f;
    renderConstant_ = constant;
    rbuf_.assign(f.BlockAlign() * 4800, 0);
    rOffset_ = 0;
    rFirst_ = true;
    rFrames_ = 0;
  }
  // Capture: a cyclic buffer of 100 ms the "client" reads after each
  // notification and hands back as capture space.
  void SetCapture(const ClientFormat &f) {
    capture_ = f;
    // Not a whole number of transfers: blocks split at the wrap.
    cbuf_.assign(f.BlockAlign() * 4807, 0);
    cWritten_ = cRead_ = 0;
    segments_.assign(1, {});
  }
  void QueueWholeCaptureBuffer() {
    adapter_->QueueCaptureBuffer(cbuf_.data(), ULONG(cbuf_.size()), FALSE);
  }
  void Run(BOOLEAN capture, bool on) { running_[capture ? 1 : 0] = on; }

  STDMETHODIMP_(VOID) NotifyPort(BOOLEAN Capture) override {
    notifies_[Capture ? 1 : 0]++;
    if (Capture && !hold_) ReadCaptured();
  }
  STDMETHODIMP_(VOID) SilenceConsumed(BOOLEAN Capture, PVOID Buffer, ULONG ByteCount) override {
    if (Capture) return;
    std::memset(Buffer, 0, ByteCount);
    silenced_ += ByteCount;
  }
  STDMETHODIMP_(VOID) AdvancePosition(BOOLEAN Capture, ULONG ByteCount, ULONG) override {
    advances_[Capture ? 1 : 0]++;
    advancedBytes_[Capture ? 1 : 0] += ByteCount;
    if (Capture) cWritten_ += ByteCount;
  }
  STDMETHODIMP_(VOID) ResyncPosition(BOOLEAN) override {}
  STDMETHODIMP_(BOOLEAN) EnterStream(BOOLEAN Capture) override {
    if (!running_[Capture ? 1 : 0]) return FALSE;
    inside_++;
    return TRUE;
  }
  STDMETHODIMP_(VOID) LeaveStream(BOOLEAN) override { inside_--; }
  STDMETHODIMP_(VOID) RequeueRender(BOOLEAN Capture, ULONG ByteCount, ULONG) override {
    if (Capture || rbuf_.empty()) return;
    requeues_++;
    if (rFirst_) {  // the first one after pause only starts the clock
      rFirst_ = false;
      return;
    }
    if (!supply_) return;
    const ULONG align = render_.BlockAlign(), size = ULONG(rbuf_.size());
    ULONG frames = ByteCount / align;
    for (ULONG k = 0; k < frames; ++k, ++rFrames_) {
      PUCHAR at = &rbuf_[(rOffset_ + k * align) % size];
      for (ULONG c = 0; c < render_.channels; ++c) {
        int32_t v = renderConstant_ ? renderConstant_ : RenderSample16(rFrames_, c);
        if (render_.bits == 16) {
          int16_t s = int16_t(v);
          std::memcpy(at + c * 2, &s, 2);
        } else {  // 24-bit packed
          int32_t s = v * 256;
          std::memcpy(at + c * 3, &s, 3);
        }
      }
    }
    ULONG bytes = frames * align;
    ULONG first = std::min(bytes, size - rOffset_);
    adapter_->QueueRenderData(&rbuf_[rOffset_], first);
    if (bytes > first) adapter_->QueueRenderData(&rbuf_[0], bytes - first);
    rOffset_ = (rOffset_ + bytes) % size;
  }
  STDMETHODIMP_(VOID) RestartCapture(BOOLEAN Capture) override {
    if (!Capture) return;
    restarts_++;
    // The engine holds its capture queue lock.
    cWritten_ = cRead_ = 0;
    segments_.push_back({});
    adapter_->QueueCaptureBuffer(cbuf_.data(), ULONG(cbuf_.size()), TRUE);
  }
  STDMETHODIMP_(NTSTATUS) UnregisterFilter(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }

  // What the capture client read, in pieces between capture restarts.
  const std::vector<std::vector<uint8_t>> &Segments() const { return segments_; }

  std::atomic<bool> supply_{true};
  std::atomic<bool> hold_{false};
  std::atomic<uint64_t> notifies_[2] = {};
  std::atomic<uint64_t> advances_[2] = {};
  std::atomic<uint64_t> advancedBytes_[2] = {};
  std::atomic<uint64_t> requeues_{0};
  std::atomic<uint64_t> silenced_{0};
  std::atomic<uint64_t> restarts_{0};
  std::atomic<int> inside_{0};

 private:
  void ReadCaptured() {
    const ULONG size = ULONG(cbuf_.size());
    uint64_t pending = cWritten_ - cRead_;
    ULONG at = ULONG(cRead_ % size);
    std::vector<uint8_t> &out = segments_.back();
    for (uint64_t k = 0; k < pending; ++k) out.push_back(cbuf_[(at + k) % size]);
    ULONG n = ULONG(pending);
    ULONG first = std::min(n, size - at);
    if (first) adapter_->QueueCaptureBuffer(&cbuf_[at], first, FALSE);
    if (n > first) adapter_->QueueCaptureBuffer(&cbuf_[0], n - first, FALSE);
    cRead_ += pending;
  }

  CUSBAudioAdapter *adapter_;
  std::atomic<bool> running_[2] = {};
  ClientFormat render_{}, capture_{};
  int32_t renderConstant_ = 0;
  std::vector<uint8_t> rbuf_;
  ULONG rOffset_ = 0;
  bool rFirst_ = true;
  uint64_t rFrames_ = 0;
  std::vector<uint8_t> cbuf_;
  uint64_t cWritten_ = 0, cRead_ = 0;
  std::vector<std::vector<uint8_t>> segments_;
};

}  // namespace tvq7test
