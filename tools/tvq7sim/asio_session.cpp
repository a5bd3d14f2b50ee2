/*
 * Plays the part of an ASIO host on the driver's channel: it opens the device path, claims it,
 * sets rate and format, streams with overlapped reads and writes, and checks the audio that comes
 * back. RunAsioSession builds a Session, whose Run goes through Prepare, Stream and Stop on the
 * calling thread. Channel wraps the handle, and a Record is one buffer in flight. With capture on,
 * finished reads pace the loop and each is followed by a write if render is on; with render alone,
 * finished writes pace it. Refuse keeps the first failure in the result.
 */
#include "asio_session.h"

#include <windows.h>

#include <cstring>
#include <memory>

#include "asio_protocol.h"

namespace tvq7tool {

namespace {

// A read or write stays in flight no longer than this in simulated time
// before the run counts as stalled.
constexpr DWORD kIoPatienceMs = 1000;

int64_t NowUs() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // The arithmetic is done in double, so the product with a million cannot overflow a 64-bit
  // integer. A count of 30,000,000 at 10,000,000 Hz gives 3,000,000 us.
  return int64_t(double(count.QuadPart) * 1e6 / double(frequency.QuadPart));
}

// One device buffer with its own OVERLAPPED and manual-reset event.
struct Record {
  std::vector<uint8_t> data;
  OVERLAPPED ov;
  bool pending = false;
  uint64_t firstFrame = 0;

  explicit Record(size_t bytes) : data(bytes) {
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~Record() {
    if (ov.hEvent) CloseHandle(ov.hEvent);
  }
  // Clears the OVERLAPPED for the next transfer but keeps its event, which the record owns until
  // its destructor. It must not run while a transfer is in flight, since the system still writes
  // to the structure then.
  void Rearm() {
    HANDLE e = ov.hEvent;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = e;
    ResetEvent(e);
  }
};

class Channel {
 public:
  ~Channel() { Close(); }
  bool Open(const std::u16string &path) {
    // FILE_FLAG_OVERLAPPED lets several reads and writes be in flight on the one handle; every
    // request then needs an OVERLAPPED of its own.
    handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    std::memset(&control_, 0, sizeof control_);
    control_.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!control_.hEvent) {
      // The error is saved across CloseHandle, which may change it, because Refuse reads
      // GetLastError after Open has failed.
      DWORD e = GetLastError();
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
      SetLastError(e);
      return false;
    }
    return true;
  }
  bool Close() {
    // The handle value doubles as the open flag, so the destructor's call after an explicit Close
    // does nothing and returns true.
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    BOOL ok = CloseHandle(handle_);
    CloseHandle(control_.hEvent);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }
  HANDLE Handle() const { return handle_; }

  // A control request, waited for as the ASIO driver's channel does.
  bool Control(DWORD code, const void *in, DWORD inLength, void *out, DWORD outLength, DWORD *got = nullptr) {
    // One OVERLAPPED serves all control requests, so only one can run at a time. Each call waits
    // for its own to end, with no time limit.
    HANDLE e = control_.hEvent;
    std::memset(&control_, 0, sizeof control_);
    control_.hEvent = e;
    ResetEvent(e);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(handle_, code, const_cast<void *>(in), inLength, out, outLength, &n, &control_);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    ok = GetOverlappedResult(handle_, &control_, &n, TRUE);
    if (got) *got = n;
    return ok != FALSE;
  }

  bool Issue(Record &r, bool read) {
    r.Rearm();
    DWORD n = 0;
    BOOL ok = read ? ReadFile(handle_, r.data.data(), DWORD(r.data.size()), &n, &r.ov)
                   : WriteFile(handle_, r.data.data(), DWORD(r.data.size()), &n, &r.ov);
    // ERROR_IO_PENDING is the normal answer for a transfer that has been queued. One that finishes
    // at once is marked pending as well, so both kinds are collected through Wait.
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    r.pending = true;
    return true;
  }

  // Waits for a record's transfer: 1 done (*bytes, *error 0 or the Win32
  // error it ended with), 0 not within the patience.
  int Wait(Record &r, DWORD *bytes, DWORD *error) {
    // The wait on the event is what bounds the time; the GetOverlappedResult below finds the event
    // already set and returns at once. On a time-out pending stays true, so the end of Stream
    // waits for the record again.
    if (WaitForSingleObject(r.ov.hEvent, kIoPatienceMs) != WAIT_OBJECT_0) return 0;
    DWORD n = 0;
    *error = GetOverlappedResult(handle_, &r.ov, &n, TRUE) ? 0 : GetLastError();
    *bytes = n;
    r.pending = false;
    return 1;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED control_;
};

class Session {
 public:
  explicit Session(const AsioSessionOptions &o) : o_(o) {}

  AsioSessionResult Run() {
    // Stop also runs after a failed Prepare, because some of the steps may already have been
    // taken; the three flags tell it which.
    if (!Prepare()) {
      Stop();
      return r_;
    }
    Stream();
    Stop();
    return r_;
  }

 private:
  bool Refuse(const char *where) {
    // Only the first failure is kept, so an error during the clean-up cannot hide its cause.
    // Callers that hold the error in a variable put it back with SetLastError first. The return
    // value is always false, so a caller can return it directly.
    if (r_.refusedAt.empty()) {
      r_.refusedAt = where;
      r_.error = GetLastError();
    }
    return false;
  }

  bool Prepare() {
    if (!channel_.Open(o_.channelPath)) return Refuse("open");
    if (!channel_.Control(IOCTL_ASIO_CLAIM, nullptr, 0, nullptr, 0)) return Refuse("claim");
    claimed_ = true;
    ULONG rate = o_.rate, resetWord = 0;
    if (!channel_.Control(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof rate, &resetWord, sizeof resetWord))
      return Refuse("set_sample_rate");
    ULONG urb = 0;
    // Only informative: when this request fails, urbSize keeps its default and the session goes
    // on.
    if (channel_.Control(IOCTL_ASIO_GET_URB_SIZE, nullptr, 0, &urb, sizeof urb)) r_.urbSize = urb;
    // Float when the device offers it at the rate, else integer PCM.
    AsioFormatQuery q;
    bool found = false;
    for (USHORT tag : {USHORT(ASIO_FORMAT_TAG_IEEE_FLOAT), USHORT(ASIO_FORMAT_TAG_PCM)}) {
      // q is both input and output of the query, so it is cleared for each try and nothing from a
      // failed one is carried over.
      std::memset(&q, 0, sizeof q);
      q.FormatTag = tag;
      q.SampleRate = o_.rate;
      if (channel_.Control(IOCTL_ASIO_QUERY_FORMAT, &q, sizeof q, &q, sizeof q)) {
        found = true;
        r_.formatTag = tag;
        break;
      }
    }
    if (!found) return Refuse("query_format");
    r_.renderChannels = q.RenderChannels;
    r_.renderBits = q.RenderBitsPerSample;
    r_.captureChannels = q.CaptureChannels;
    r_.captureBits = q.CaptureBitsPerSample;
    // Directions are dropped only when both were asked for. A single requested direction stays on
    // and has to pass the format check below.
    if (o_.adaptDirections && o_.capture && o_.render) {
      if (!q.CaptureChannels) o_.capture = false;
      if (!q.RenderChannels) o_.render = false;
    }
    r_.capture = o_.capture;
    r_.render = o_.render;
    const bool isFloat = r_.formatTag == ASIO_FORMAT_TAG_IEEE_FLOAT;
    // Bits per sample become bytes per sample, so 24 gives 3 and 32 gives 4.
    in_ = SignalFormat{q.CaptureChannels, q.CaptureBitsPerSample / 8, isFloat, 0};
    out_ = SignalFormat{q.RenderChannels, q.RenderBitsPerSample / 8, isFloat, 0};
    if ((o_.capture && !in_.Valid()) || (o_.render && !out_.Valid())) {
      // No system call failed here, so the error that Refuse will read is set by hand.
      SetLastError(ERROR_NOT_SUPPORTED);
      return Refuse("query_format");
    }
    AsioPrepareRequest p;
    std::memset(&p, 0, sizeof p);
    p.FramesPerBuffer = o_.bufferFrames;
    p.InputActive = o_.capture ? 1 : 0;
    p.OutputActive = o_.render ? 1 : 0;
    // A percentage of 0 or more from the options is used as given; a negative one asks for the
    // value computed from rate and buffer size.
    r_.percent = o_.percent >= 0 ? uint32_t(o_.percent) : AsioBufferPercent(o_.rate, o_.bufferFrames);
    p.BufferSizePercent = r_.percent;
    p.Dsd = 0;
    p.FormatTag = r_.formatTag;
    if (!channel_.Control(IOCTL_ASIO_PREPARE, &p, sizeof p, nullptr, 0)) return Refuse("prepare");
    // Each flag is set only after its request succeeded, so Stop undoes just what was done.
    prepared_ = true;
    if (!channel_.Control(IOCTL_ASIO_START, nullptr, 0, nullptr, 0)) return Refuse("start");
    running_ = true;
    return true;
  }

  void Note(bool read, const Record &rec, DWORD bytes, DWORD error) {
    if (!o_.traceIo) return;
    AsioIoEvent e;
    e.timeUs = NowUs();
    e.read = read;
    e.bytes = bytes;
    e.firstFrame = rec.firstFrame;
    e.status = error;
    r_.io.push_back(e);
  }

  // A finished read: what came back goes to the checker.
  bool ReadDone(Record &rec) {
    DWORD bytes = 0, error = 0;
    if (!channel_.Wait(rec, &bytes, &error)) return Refuse("stalled");
    Note(true, rec, bytes, error);
    r_.reads++;
    if (error) {
      r_.failedIo++;
      SetLastError(error);
      return Refuse("read");
    }
    // The count comes from the bytes returned, not from the buffer size: 2048 bytes at 8 bytes per
    // frame are 256 frames.
    const uint32_t frames = bytes / in_.FrameBytes();
    r_.framesRead += frames;
    // The checker does not exist yet for the first buffer; Stream creates it and feeds that one
    // itself. The frames written so far go along with each buffer.
    if (checker_) checker_->Feed(rec.data.data(), frames, writer_ ? writer_->FramesWritten() : 0);
    return true;
  }

  bool WriteDone(Record &rec) {
    DWORD bytes = 0, error = 0;
    if (!channel_.Wait(rec, &bytes, &error)) return Refuse("stalled");
    // Write has already traced the transfer when it was issued, so the completion is added only
    // when it failed or came back short.
    if (error || bytes != rec.data.size()) Note(false, rec, bytes, error);
    r_.writes++;
    if (error) {
      r_.failedIo++;
      SetLastError(error);
      return Refuse("write");
    }
    // A short write is counted but does not end the run.
    if (bytes != rec.data.size()) r_.shortWrites++;
    return true;
  }

  bool Write(Record &rec) {
    // The record's previous write must have ended before Fill overwrites its data, because the
    // system may still be reading the buffer.
    if (rec.pending && !WriteDone(rec)) return false;
    rec.firstFrame = writer_->Fill(rec.data.data(), o_.bufferFrames);
    r_.framesWritten += o_.bufferFrames;
    Note(false, rec, DWORD(rec.data.size()), 0);
    if (!channel_.Issue(rec, false)) {
      r_.failedIo++;
      return Refuse("write");
    }
    return true;
  }

  void Stream() {
    const size_t a = o_.bufferFrames;
    std::unique_ptr<Record> in[2], out[2];
    for (int h = 0; h < 2; ++h) {
      if (o_.capture) in[h] = std::make_unique<Record>(a * in_.FrameBytes());
      if (o_.render) out[h] = std::make_unique<Record>(a * out_.FrameBytes());
    }
    if (o_.render) writer_ = std::make_unique<SignalWriter>(out_);
    if (o_.onStage) o_.onStage(0);
    const ULONGLONG start = GetTickCount64();
    // Adding 0.5 rounds to the nearest millisecond: 0.25 seconds give 250.
    const ULONGLONG end = start + ULONGLONG(o_.seconds * 1000.0 + 0.5);
    ULONGLONG lastProgress = start;
    bool ok = true;
    if (o_.capture) {
      // Two reads in flight; each one back is a buffer switch: the next read
      // goes into the same record, then this switch's output is written.
      for (int h = 0; h < 2 && ok; ++h) {
        if (!channel_.Issue(*in[h], true)) ok = Refuse("read");
      }
      int cur = 0, half = 0;
      while (ok && GetTickCount64() < end) {
        // Waits for the reads in the order they were issued, so the buffers reach the checker in
        // stream order.
        if (!ReadDone(*in[cur])) {
          ok = false;
          break;
        }
        if (!checker_) {
          // The first buffer back: the capture format is known to run now.
          SignalFormat f = in_;
          // The callback is asked only for the device's counting pattern, and only now that a
          // buffer has come back.
          if (o_.capturePattern == SignalPattern::DeviceCounting && o_.captureBits) f.bits = o_.captureBits();
          checker_ = std::make_unique<SignalChecker>(f, o_.capturePattern);
          checker_->Feed(in[cur]->data.data(), uint32_t(in[cur]->data.size() / in_.FrameBytes()),
                         writer_ ? writer_->FramesWritten() : 0);
        }
        if (!channel_.Issue(*in[cur], true)) {
          ok = Refuse("read");
          break;
        }
        // The half written here was last issued two switches ago; if that write is still in
        // flight, Write waits for it first.
        if (o_.render && !Write(*out[half])) {
          ok = false;
          break;
        }
        half ^= 1;
        cur ^= 1;
        if (o_.progress && GetTickCount64() - lastProgress >= 1000) {
          lastProgress = GetTickCount64();
          o_.progress(double(lastProgress - start) / 1000.0);
        }
      }
    } else if (o_.render) {
      // Output only: both halves primed, then each write back is a switch.
      for (int h = 0; h < 2 && ok; ++h) ok = Write(*out[h]);
      int cur = 0;
      while (ok && GetTickCount64() < end) {
        // WriteDone clears pending, so the Write after it does not wait a second time and refills
        // the same record at once.
        if (!WriteDone(*out[cur]) || !Write(*out[cur])) {
          ok = false;
          break;
        }
        cur ^= 1;
        if (o_.progress && GetTickCount64() - lastProgress >= 1000) {
          lastProgress = GetTickCount64();
          o_.progress(double(lastProgress - start) / 1000.0);
        }
      }
    }
    r_.simulatedSeconds = double(GetTickCount64() - start) / 1000.0;
    if (o_.onStage) o_.onStage(1);
    // Stop as the ASIO driver does: this thread's I/O cancelled, then STOP
    // (which ends whatever is still queued).
    CancelIo(channel_.Handle());
    // Every record still pending is waited for, because its buffer and OVERLAPPED are freed when
    // this method returns. The error a cancelled transfer ends with is ignored; only one that does
    // not end in time is noted as stalled.
    for (int h = 0; h < 2; ++h) {
      for (Record *rec : {in[h].get(), out[h].get()}) {
        if (!rec || !rec->pending) continue;
        DWORD bytes = 0, error = 0;
        if (!channel_.Wait(*rec, &bytes, &error)) Refuse("stalled");
      }
    }
    // Without a capture buffer there is no checker, and the result's check fields keep their
    // defaults.
    if (checker_) {
      r_.checked = true;
      r_.identical = checker_->Identical();
      r_.breaks = checker_->Breaks();
      r_.badFrames = checker_->BadFrames();
      r_.leadingSilence = checker_->LeadingSilence();
      r_.framesMatched = checker_->FramesMatched();
      r_.roundTripMin = checker_->MinRoundTrip();
      r_.roundTripMax = checker_->MaxRoundTrip();
      r_.firstBreak = checker_->FirstBreak();
    }
  }

  void Stop() {
    bool clean = true;
    // Undoes the steps in reverse order. The request stands to the left of &&, so it is sent even
    // when an earlier one failed.
    if (running_) clean = channel_.Control(IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0) && clean;
    if (prepared_) clean = channel_.Control(IOCTL_ASIO_UNPREPARE, nullptr, 0, nullptr, 0) && clean;
    if (claimed_) clean = channel_.Control(IOCTL_ASIO_RELEASE, nullptr, 0, nullptr, 0) && clean;
    clean = channel_.Close() && clean;
    // A session that was refused anywhere does not count as closed cleanly, even if every step of
    // the clean-up succeeded.
    r_.closedCleanly = clean && r_.refusedAt.empty();
  }

  // A copy of its own, because Prepare may switch a direction off without changing the caller's
  // options.
  AsioSessionOptions o_;
  AsioSessionResult r_;
  Channel channel_;
  bool claimed_ = false, prepared_ = false, running_ = false;
  SignalFormat in_, out_;
  std::unique_ptr<SignalWriter> writer_;
  std::unique_ptr<SignalChecker> checker_;
};

// Carries the options to the thread by pointer and the result back by value. It lives on the stack
// of RunAsioSessionOnThread, which waits for the thread to end.
struct ThreadJob {
  const AsioSessionOptions *options;
  AsioSessionResult result;
};

DWORD WINAPI SessionThread(LPVOID p) {
  ThreadJob *job = static_cast<ThreadJob *>(p);
  job->result = RunAsioSession(*job->options);
  return 0;
}

}  // namespace

uint32_t AsioBufferPercent(uint32_t rate, uint32_t bufferFrames) {
  // The smallest buffer grows with the rate's multiple of 44100 or 48000: 96000 gives 2 and so 128
  // frames. Rates below 44100 and those that fit neither family use 1.
  uint32_t multiple = rate < 44100 ? 1 : rate % 44100 == 0 ? rate / 44100 : rate % 48000 == 0 ? rate / 48000 : 1;
  const uint32_t smallest = 64 * multiple, largest = 4096;
  // Returning here keeps the unsigned subtraction below from wrapping and the divisor from being
  // 0.
  if (bufferFrames <= smallest || smallest >= largest) return 0;
  if (bufferFrames >= largest) return 100;
  // At 96000 with 512 frames this is 384 * 100 / 3968, which is cut to 9.
  return (bufferFrames - smallest) * 100 / (largest - smallest);
}

AsioSessionResult RunAsioSession(const AsioSessionOptions &options) { return Session(options).Run(); }

AsioSessionResult RunAsioSessionOnThread(const AsioSessionOptions &options) {
  ThreadJob job{&options, {}};
  HANDLE thread = CreateThread(nullptr, 0, SessionThread, &job, 0, nullptr);
  if (!thread) {
    job.result.refusedAt = "thread";
    job.result.error = GetLastError();
    return job.result;
  }
  // The wait has no limit because the thread uses job and options until it ends; returning earlier
  // would leave it with dangling pointers.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return job.result;
}

}  // namespace tvq7tool
