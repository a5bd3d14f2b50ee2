// libFuzzer target: a hostile user mode on the private channel. The input
// drives up to three user threads, each opening and closing "\asio" handles
// and sending control codes with any lengths, null, short and overlapping
// buffers, reads and writes of any size, cancels and closes, interleaved in
// simulated time while the device streams. Afterwards the device is removed
// and the driver unloaded: every request must have ended, every handle
// closed, no pool left and the verifier silent, or the input fails.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asio_protocol.h"
#include "asio_rig.h"
#include "linked_driver.h"
#include "tvq7sim/win32.h"

namespace {

using tvq7tool::AsioRig;
using tvq7tool::SimMachine;

constexpr int kThreads = 3;
constexpr int kSlots = 3;       // handles per thread
constexpr int kRecords = 4;     // OVERLAPPED records per thread
constexpr size_t kArena = 64 * 1024;
constexpr int kMaxOps = 160;    // per thread
constexpr DWORD kEndPatienceMs = 2000;

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz_asio_channel: %s\n", what);
  abort();
}

// Bytes of one thread's program; 0 once it runs out.
struct Program {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  bool Done() const { return at >= bytes.size(); }
  uint8_t Byte() { return at < bytes.size() ? bytes[at++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return v;
  }
};

struct Record {
  OVERLAPPED ov;  // first: a completion routine finds its record from it
  bool busy = false;
  int slot = -1;
  // ReadFileEx / WriteFileEx: the event is not used, a completion routine
  // runs in an alertable wait of the thread instead.
  bool ex = false;
  bool exDone = false;
};

VOID WINAPI ExDone(DWORD, DWORD, LPOVERLAPPED ov) { reinterpret_cast<Record *>(ov)->exDone = true; }

// Waits up to ms for a record's transfer to end; true when it has.
bool WaitRecord(Record &r, DWORD ms) {
  if (!r.ex) return WaitForSingleObject(r.ov.hEvent, ms) == WAIT_OBJECT_0;
  const ULONGLONG until = GetTickCount64() + ms;
  for (;;) {
    if (r.exDone) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= until) {
      SleepEx(0, TRUE);
      return r.exDone;
    }
    SleepEx(DWORD(until - now), TRUE);
  }
}

const DWORD kCodes[] = {
    IOCTL_ASIO_GET_RATE_RANGE,  IOCTL_ASIO_QUERY_FORMAT,       IOCTL_ASIO_GET_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE, IOCTL_ASIO_GET_DSD_SUPPORT,    IOCTL_ASIO_CLAIM,
    IOCTL_ASIO_PREPARE,         IOCTL_ASIO_START,              IOCTL_ASIO_STOP,
    IOCTL_ASIO_UNPREPARE,       IOCTL_ASIO_RELEASE,            IOCTL_ASIO_GET_URB_SIZE,
    IOCTL_ASIO_READ_URB_SIZE_SETTING, IOCTL_ASIO_WRITE_URB_SIZE_SETTING,
    TVQ7_ASIO_CTL(5),  // not defined
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_NEITHER, FILE_ANY_ACCESS),
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_OUT_DIRECT, FILE_READ_ACCESS),
    CTL_CODE(0x2F, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS),  // a kernel-streaming request
};
constexpr int kCodeCount = int(sizeof kCodes / sizeof kCodes[0]);

const ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 32000, 12345};

struct Worker {
  std::u16string path;
  Program program;
  std::atomic<HANDLE> slots[kSlots];
  std::unique_ptr<struct Worker> *all = nullptr;  // every worker of the input
  int count = 0;
  bool overlapped[kSlots] = {};
  Record records[kRecords];
  std::vector<uint8_t> arena;
  bool failed = false;
  const char *failure = nullptr;

  Worker() : arena(kArena, 0) {
    for (auto &h : slots) h = INVALID_HANDLE_VALUE;
    for (Record &r : records) {
      std::memset(&r.ov, 0, sizeof r.ov);
      r.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
  }
  ~Worker() {
    for (Record &r : records) CloseHandle(r.ov.hEvent);
  }

  // A place in the arena for `length` bytes, or null, or (rarely) a place
  // that overlaps the previous one.
  uint8_t *Place(uint32_t length, uint8_t how) {
    if (how % 8 == 0) return nullptr;
    size_t room = kArena - std::min<size_t>(length, kArena);
    size_t offset = how % 8 == 1 ? 0 : (size_t(how) * 977) % (room + 1);
    return arena.data() + offset;
  }
  uint32_t Length(uint8_t how) {
    static const uint32_t kLengths[] = {0, 1, 3, 4, 7, 8, 19, 20, 21, 22, 23, 64, 256, 384, 512, 1536, 2048, 4096};
    if (how < 200) return kLengths[how % (sizeof kLengths / sizeof kLengths[0])];
    return program.Word() % (kArena + 1);
  }

  // Ends a record's transfer if it has ended; waits up to `ms` for it.
  bool Reap(Record &r, DWORD ms) {
    if (!r.busy) return true;
    if (!WaitRecord(r, ms)) return false;
    DWORD got = 0;
    HANDLE h = slots[r.slot];
    GetOverlappedResult(h != INVALID_HANDLE_VALUE ? h : nullptr, &r.ov, &got, FALSE);
    r.busy = false;
    return true;
  }
  Record *FreeRecord(uint8_t which) {
    Record &r = records[which % kRecords];
    if (!Reap(r, 0)) return nullptr;
    HANDLE e = r.ov.hEvent;
    std::memset(&r.ov, 0, sizeof r.ov);
    r.ov.hEvent = e;
    ResetEvent(e);
    r.ex = r.exDone = false;
    return &r;
  }

  void Open(uint8_t slot, uint8_t how) {
    std::atomic<HANDLE> &h = slots[slot % kSlots];
    if (h != INVALID_HANDLE_VALUE) return;
    std::u16string p = path;
    if (how % 16 == 14) p += u"x";           // "\asiox": not the channel
    if (how % 16 == 15) p += u"\\more";      // "\asio\more"
    overlapped[slot % kSlots] = how % 4 != 3;
    h = CreateFileW(reinterpret_cast<LPCWSTR>(p.c_str()), how % 32 == 13 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    overlapped[slot % kSlots] ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }

  // Every record of a handle must end once it is closed.
  void Close(int slot) {
    std::atomic<HANDLE> &h = slots[slot];
    if (h == INVALID_HANDLE_VALUE) return;
    CloseHandle(h);
    for (Record &r : records) {
      if (!r.busy || r.slot != slot) continue;
      if (!WaitRecord(r, kEndPatienceMs)) {
        failed = true;
        failure = "a request of a closed handle never ended";
        return;
      }
      r.busy = false;
    }
    h = INVALID_HANDLE_VALUE;
  }

  // Fills a control request's input: fuzz bytes, or (often) a sensible
  // record so that the channel gets as far as streaming.
  void FillInput(DWORD code, uint8_t *in, uint32_t length, uint8_t how) {
    if (!in) return;
    for (uint32_t i = 0; i < length && i < 64; ++i) in[i] = program.Byte();
    if (how % 2) return;
    if (code == IOCTL_ASIO_PREPARE && length >= sizeof(AsioPrepareRequest)) {
      AsioPrepareRequest p;
      static const ULONG kFrames[] = {64, 128, 256, 512, 32, 1024, 48, 4096};
      p.FramesPerBuffer = kFrames[program.Byte() % 8];
      uint8_t dirs = program.Byte() % 3;
      p.InputActive = dirs != 1;
      p.OutputActive = dirs != 0;
      p.BufferSizePercent = program.Byte() % 120;
      p.Dsd = program.Byte() % 8 == 0 ? 1 : 0;
      p.FormatTag = program.Byte() % 2 ? ASIO_FORMAT_TAG_IEEE_FLOAT : ASIO_FORMAT_TAG_PCM;
      std::memcpy(in, &p, sizeof p);
    } else if ((code == IOCTL_ASIO_SET_SAMPLE_RATE) && length >= 4) {
      ULONG rate = kRates[program.Byte() % 8];
      std::memcpy(in, &rate, 4);
    } else if (code == IOCTL_ASIO_QUERY_FORMAT && length >= 6) {
      USHORT tag = program.Byte() % 2 ? 3 : 1;
      ULONG rate = kRates[program.Byte() % 8];
      std::memcpy(in, &tag, 2);
      std::memcpy(in + 2, &rate, 4);
    } else if (code == IOCTL_ASIO_WRITE_URB_SIZE_SETTING && length >= 4) {
      ULONG urb = program.Byte() % 10;
      std::memcpy(in, &urb, 4);
    }
  }

  void Control(uint8_t slot) {
    HANDLE h = slots[slot % kSlots];
    const DWORD code = program.Byte() % 16 == 15 ? program.Word() : kCodes[program.Byte() % kCodeCount];
    const uint8_t inHow = program.Byte(), outHow = program.Byte(), shape = program.Byte();
    uint32_t inLength = Length(inHow), outLength = Length(outHow);
    if (inLength > 4096) inLength %= 4097;
    if (outLength > 4096) outLength %= 4097;
    uint8_t *in = Place(inLength, inHow >> 3);
    uint8_t *out = shape % 4 == 0 ? in : Place(outLength, outHow >> 3);  // in and out the same memory
    if (shape % 4 == 0 && in) outLength = std::min<uint32_t>(outLength, uint32_t(kArena - (in - arena.data())));
    FillInput(code, in, inLength, shape >> 2);
    DWORD got = 0;
    Record *r = overlapped[slot % kSlots] && shape % 8 != 1 ? FreeRecord(shape >> 4) : nullptr;
    BOOL ok = DeviceIoControl(h, code, in, inLength, out, outLength, &got, r ? &r->ov : nullptr);
    if (r && (ok || GetLastError() == ERROR_IO_PENDING)) {
      r->busy = true;
      r->slot = slot % kSlots;
    }
  }

  void Transfer(uint8_t slot, bool read) {
    HANDLE h = slots[slot % kSlots];
    const uint8_t how = program.Byte(), where = program.Byte(), which = program.Byte();
    uint32_t length = Length(how);
    uint8_t *buffer = Place(length, where);
    DWORD got = 0;
    const bool ov = overlapped[slot % kSlots];
    if (!ov) {
      // A synchronous transfer on a synchronous handle: a read of a running
      // channel waits for its data, which comes.
      if (length > 8192) length = 8192;
      if (read) ReadFile(h, buffer, length, &got, nullptr);
      else WriteFile(h, buffer, length, &got, nullptr);
      return;
    }
    Record *r = FreeRecord(which);
    if (!r) return;
    BOOL ok;
    if (which % 8 == 7) {
      r->ex = true;
      ok = read ? ReadFileEx(h, buffer, length, &r->ov, ExDone) : WriteFileEx(h, buffer, length, &r->ov, ExDone);
    } else {
      ok = read ? ReadFile(h, buffer, length, &got, &r->ov) : WriteFile(h, buffer, length, &got, &r->ov);
    }
    if (ok || GetLastError() == ERROR_IO_PENDING) {
      r->busy = true;
      r->slot = slot % kSlots;
    }
  }

  // Claim, prepare and start on one handle: the way into streaming.
  void Stream(uint8_t slot) {
    HANDLE h = slots[slot % kSlots];
    DWORD got = 0;
    ULONG rate = kRates[program.Byte() % 6];
    DeviceIoControl(h, IOCTL_ASIO_CLAIM, nullptr, 0, nullptr, 0, &got, nullptr);
    DeviceIoControl(h, IOCTL_ASIO_SET_SAMPLE_RATE, &rate, 4, nullptr, 0, &got, nullptr);
    uint8_t prepare[sizeof(AsioPrepareRequest)];
    FillInput(IOCTL_ASIO_PREPARE, prepare, sizeof prepare, 0);
    DeviceIoControl(h, IOCTL_ASIO_PREPARE, prepare, sizeof prepare, nullptr, 0, &got, nullptr);
    DeviceIoControl(h, IOCTL_ASIO_START, nullptr, 0, nullptr, 0, &got, nullptr);
  }

  void Run() {
    for (int op = 0; op < kMaxOps && !program.Done() && !failed; ++op) {
      const uint8_t b = program.Byte();
      const uint8_t slot = program.Byte();
      switch (b % 14) {
        case 0: case 1: Open(slot, program.Byte()); break;
        case 2: Close(slot % kSlots); break;
        case 3: case 4: case 5: Control(slot); break;
        case 6: case 7: Transfer(slot, true); break;
        case 8: Transfer(slot, false); break;
        case 9: CancelIo(slots[slot % kSlots]); break;
        case 10: {
          Record &r = records[program.Byte() % kRecords];
          const uint8_t how = program.Byte();
          if (how % 4 == 3 && count > 1) {
            // Another thread's handle: all its requests, from here.
            CancelIoEx(all[how / 4 % count]->slots[slot % kSlots], nullptr);
          } else {
            CancelIoEx(slots[slot % kSlots], how % 4 ? &r.ov : nullptr);
          }
          break;
        }
        case 11: SleepEx(program.Byte() % 24, TRUE); break;
        case 12: Reap(records[slot % kRecords], program.Byte() % 16); break;
        case 13: Stream(slot); break;
      }
    }
    for (int s = 0; s < kSlots && !failed; ++s) Close(s);
    // Records of calls that failed at once, or whose handle was never open.
    for (Record &r : records)
      if (r.busy && !failed && !WaitRecord(r, kEndPatienceMs)) {
        failed = true;
        failure = "a request never ended";
      }
  }

  static DWORD WINAPI Main(LPVOID p) {
    static_cast<Worker *>(p)->Run();
    return 0;
  }
};

// One machine for the process; it sits idle between inputs.
SimMachine *g_machine = nullptr;

SimMachine &Machine() {
  if (!g_machine) {
    SimMachine::Options o;
    o.noWatchdog = true;
    g_machine = new SimMachine(o);
  }
  return *g_machine;
}

}  // namespace

// The replay driver ends the machine (and joins its threads) before it exits;
// libFuzzer never does.
extern "C" void FuzzTargetShutdown() {
  delete g_machine;
  g_machine = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SimMachine &machine = Machine();
  if (size < 2) return 0;
  const size_t poolBefore = machine.PoolBytes();
  machine.ClearViolations();
  const char *failure = nullptr;
  {
    tvq7tool::ResetLinkedAudioDriver();
    AsioRig::Options o;
    o.model = data[0] & 1 ? "0A14" : "0A12";
    o.inf = TVQ7AUDIO_INF;
    o.driverEntry = tvq7tool::LinkedAudioDriverEntry();
    AsioRig rig(o);
    if (!rig.Error().empty() || !rig.Started()) Fail("the device did not start");
    const std::u16string path = tvq7tool::ChannelPathOf(rig.WaveInterfacePath());
    if (path.empty()) Fail("no wave filter interface");
    const int threads = 1 + (data[0] >> 1) % kThreads;
    std::unique_ptr<Worker> workers[kThreads];
    for (int t = 0; t < threads; ++t) {
      workers[t] = std::make_unique<Worker>();
      workers[t]->path = path;
    }
    for (int t = 0; t < threads; ++t) {
      workers[t]->all = workers;
      workers[t]->count = threads;
    }
    for (size_t i = 1; i < size; ++i) workers[(i - 1) % threads]->program.bytes.push_back(data[i]);
    HANDLE handles[kThreads];
    for (int t = 0; t < threads; ++t) {
      handles[t] = CreateThread(nullptr, 0, Worker::Main, workers[t].get(), 0, nullptr);
      if (!handles[t]) Fail("no user thread");
    }
    WaitForMultipleObjects(DWORD(threads), handles, TRUE, INFINITE);
    for (int t = 0; t < threads; ++t) {
      CloseHandle(handles[t]);
      if (workers[t]->failed) failure = workers[t]->failure;
    }
    for (int t = 0; t < threads; ++t) workers[t].reset();
    if (!failure && tvq7sim::win32::OpenHandleCount() != 0) failure = "handles left open";
    rig.Unplug();
    AsioRig::ShutdownDrivers();
  }
  if (failure) Fail(failure);
  if (machine.PoolBytes() != poolBefore) {
    fprintf(stderr, "fuzz_asio_channel: %zu pool bytes left after the driver unloaded\n",
            machine.PoolBytes() - poolBefore);
    abort();
  }
  if (machine.ViolationCount()) {
    for (const std::string &v : machine.Violations()) fprintf(stderr, "fuzz_asio_channel: verifier: %s\n", v.c_str());
    abort();
  }
  return 0;
}
