// Several user threads throw random requests, lengths, cancels and closes at
// the I/O test driver at once; every request must end exactly once, as
// Windows reports it, with nothing left behind.
#include <random>
#include <vector>

#include "win32_fixture.h"

namespace {

// One request with its own buffers. Its OVERLAPPED and out buffer may be written until the request
// ends, so a slot must neither move nor be reused while busy.
struct Slot {
  OVERLAPPED ov;
  unsigned char in[64];
  unsigned char out[64];
  bool busy = false;
};

struct Worker {
  std::u16string path;
  unsigned seed;
  int ops;
  int failures = 0;  // calls that reported what Windows would not
  int issued = 0, ended = 0;
};

// True once the request has ended in any way: a cancelled or failed request counts as much as a
// successful one, and only ERROR_IO_INCOMPLETE means it is still running.
bool Ended(HANDLE h, Slot &s, bool wait) {
  DWORD got;
  if (GetOverlappedResult(h, &s.ov, &got, wait ? TRUE : FALSE)) return true;
  DWORD e = GetLastError();
  return e != ERROR_IO_INCOMPLETE;
}

DWORD WINAPI RandomClient(LPVOID p) {
  auto *w = static_cast<Worker *>(p);
  std::mt19937 rng(w->seed);
  // The workers open the same device with share mode 0; the driver creates it non-exclusive and
  // DispatchCreate makes no sharing check.
  HANDLE h = CreateFileW(w->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    w->failures++;
    return 1;
  }
  std::vector<Slot> slots(6);
  for (Slot &s : slots) s.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto reap = [&](bool wait) {
    for (Slot &s : slots)
      if (s.busy && Ended(h, s, wait)) {
        s.busy = false;
        w->ended++;
      }
  };
  for (int i = 0; i < w->ops; ++i) {
    Slot &s = slots[rng() % slots.size()];
    if (s.busy) {
      if (!Ended(h, s, false)) {
        // Half the time a busy slot is cancelled, but it stays busy until a later look sees the
        // end, so a cancel does not count as an end by itself.
        if (rng() % 2) CancelIoEx(h, &s.ov);
        continue;
      }
      s.busy = false;
      w->ended++;
    }
    // Clears all but hEvent, the last member, so the slot keeps its one event for all its
    // requests.
    std::memset(&s.ov, 0, offsetof(OVERLAPPED, hEvent));
    // Lengths run from 0 to 64, the size of the buffers, so out is often shorter than in and the
    // echo codes refuse the request.
    DWORD inLength = rng() % 65, outLength = rng() % 65, got = 0;
    BOOL ok = FALSE;
    switch (rng() % 8) {
      case 0:
        ok = ReadFile(h, s.out, outLength, &got, &s.ov);
        break;
      case 1:
        ok = WriteFile(h, s.in, inLength, &got, &s.ov);
        break;
      case 2:
        ok = DeviceIoControl(h, IOCTL_IODRV_ECHO_BUFFERED, s.in, inLength, s.out, outLength, &got, &s.ov);
        break;
      case 3:
        ok = DeviceIoControl(h, IOCTL_IODRV_ECHO_OUT_DIRECT, s.in, inLength, s.out, outLength, &got, &s.ov);
        break;
      case 4:
        ok = DeviceIoControl(h, IOCTL_IODRV_ECHO_NEITHER, rng() % 4 ? s.in : nullptr, inLength, s.out, outLength,
                             &got, &s.ov);
        break;
      case 5:
        ok = DeviceIoControl(h, IOCTL_IODRV_HOLD, nullptr, 0, s.out, outLength, &got, &s.ov);
        break;
      case 6: {
        IODRV_MODE_REQUEST m = {ULONG(rng() % 4), ULONG(rng() % 3)};
        ok = DeviceIoControl(h, IOCTL_IODRV_SET_MODE, &m, sizeof(m), nullptr, 0, &got, &s.ov);
        break;
      }
      default:
        if (rng() % 3 == 0) {
          // Close with whatever is in flight, and start again.
          reap(false);
          CloseHandle(h);
          reap(true);  // the close ended the rest
          for (Slot &t : slots)
            if (t.busy) w->failures++;
          h = CreateFileW(w->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
          if (h == INVALID_HANDLE_VALUE) {
            w->failures++;
            return 1;
          }
        } else {
          CancelIo(h);
        }
        continue;
    }
    // A synchronous success is collected through the OVERLAPPED just like a pending request. A
    // call refused outright starts nothing and leaves the slot free.
    if (ok || GetLastError() == ERROR_IO_PENDING) {
      s.busy = true;
      w->issued++;
    }
    if (rng() % 5 == 0) Sleep(rng() % 3);
  }
  // Release what the driver holds, then everything ends.
  HANDLE control = CreateFileW(w->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The worker issues nothing more, so one release reaches all it still has held. RELEASE takes
  // the requests of all handles, which lets this second, synchronous handle free those of h.
  IODRV_MODE_REQUEST m = {IODRV_MODE_AT_ONCE, 0};
  DWORD got;
  DeviceIoControl(control, IOCTL_IODRV_SET_MODE, &m, sizeof(m), nullptr, 0, &got, nullptr);
  DeviceIoControl(control, IOCTL_IODRV_RELEASE, nullptr, 0, nullptr, 0, &got, nullptr);
  CloseHandle(control);
  reap(true);
  CloseHandle(h);
  for (Slot &s : slots) CloseHandle(s.ov.hEvent);
  return 0;
}

TEST_F(Win32Test, RandomRequestsCancelsAndClosesFromSeveralThreadsEachEndOnce) {
  std::u16string path = rig_->Plug("DIRECT");
  unsigned base = 1;
  if (const char *s = std::getenv("TVQ7_SEED")) base = unsigned(std::strtoul(s, nullptr, 10));
  // Sized before the threads start, as each thread keeps a pointer to its element.
  std::vector<Worker> workers(4);
  std::vector<HANDLE> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    // Base 1 gives the seeds 7919 to 7922, one per thread; setting TVQ7_SEED to the printed base
    // repeats the same random sequences.
    workers[i] = Worker{path, base * 7919 + unsigned(i), 1500};
    threads.push_back(CreateThread(nullptr, 0, RandomClient, &workers[i], 0, nullptr));
  }
  ASSERT_EQ(WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0)
      << "seed " << base;
  for (const Worker &w : workers) {
    EXPECT_EQ(w.failures, 0) << "seed " << base;
    EXPECT_EQ(w.issued, w.ended) << "seed " << base;
    EXPECT_GT(w.issued, 50);
  }
  for (HANDLE t : threads) CloseHandle(t);
}

}  // namespace
