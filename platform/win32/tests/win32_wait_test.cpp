// Events, waits, sleeps and threads of the user-mode stand-in, in simulated
// time.
#include "win32_fixture.h"

#include <algorithm>

namespace {

// Zero timeouts turn each wait into a poll, so the test reads an event's state without blocking.
// The auto-reset event starts set, and the first successful poll uses that up.
TEST_F(Win32Test, ManualAndAutoResetEventsWakeAsOnWindows) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_TIMEOUT));  // taken by the wait
  CloseHandle(manual);
  CloseHandle(automatic);
}

// The events are manual-reset, so a satisfied wait leaves them set and the later waits can build
// on the earlier SetEvent calls.
TEST_F(Win32Test, WaitsForAnyOrAllAndTimeOutsTakeSimulatedTime) {
  HANDLE e[3];
  for (HANDLE &h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int64_t start = rig_->NowMs();
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 25), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(rig_->NowMs() - start, 25);
  SetEvent(e[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  // Only e[2] is set here, so waiting for all three runs into its timeout, while the wait for any
  // above returned index 2.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 10), DWORD(WAIT_TIMEOUT));
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0);  // the lowest index wins
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  start = rig_->NowMs();
  Sleep(40);
  EXPECT_EQ(rig_->NowMs() - start, 40);
  // Ties the tick count to the rig's clock: it may run ahead of the simulated milliseconds but not
  // behind them.
  EXPECT_GE(GetTickCount64(), ULONGLONG(start + 40));
  for (HANDLE h : e) CloseHandle(h);
}

// Runs each bad wait with a zero timeout, so that a call wrongly accepted would return a different
// result instead of blocking the test.
TEST_F(Win32Test, BadWaitsFailWithTheirErrors) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  struct Case {
    const char *name;
    DWORD count;
    HANDLE handles[2];
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no objects", 0, {e, e}, FALSE, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, {e, closed}, FALSE, ERROR_INVALID_HANDLE},
      {"never a handle", 1, {reinterpret_cast<HANDLE>(0x7777), e}, FALSE, ERROR_INVALID_HANDLE},
      {"the same object twice for all", 2, {e, e}, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error left by the previous case, which could otherwise pass for this one's.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The array has just two handles, so the count has to be refused before the handles are read.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, cases[0].handles, FALSE, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(e);
}

TEST_F(Win32Test, ANamedEventIsOneObjectForEveryoneWhoCreatesIt) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvq7 test event");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // Asks for an auto-reset event that starts set, the opposite of the first call in both respects,
  // so the waits below show whose settings count.
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"Local\\tvq7 test event");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_NE(a, b);
  EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_TIMEOUT));  // the first creator's state and kind
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  // A second successful wait proves the event manual-reset; an auto-reset one would have been used
  // up by the first.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\tvq7 test event");
  ASSERT_NE(opened, nullptr);
  // A reset through the third handle must show through the first, since all three name one object.
  ResetEvent(opened);
  EXPECT_EQ(WaitForSingleObject(a, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(opened);
  CloseHandle(a);
  CloseHandle(b);
  // Opening does not create, so once the three handles are closed the name is no longer found.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\tvq7 test event"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  HANDLE c = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvq7 test event");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));  // gone with its last handle
  CloseHandle(c);
}

struct Worker {
  HANDLE go, done;
  DWORD sleepMs;
  int64_t wokeAt;
  Win32Rig *rig;
};

// Stores the wake time before it sets done, so a thread that has waited for done can read wokeAt.
// The exit code 42 is what the test looks for.
DWORD WINAPI WorkerBody(LPVOID p) {
  auto *w = static_cast<Worker *>(p);
  WaitForSingleObject(w->go, INFINITE);
  Sleep(w->sleepMs);
  w->wokeAt = w->rig->NowMs();
  SetEvent(w->done);
  return 42;
}

TEST_F(Win32Test, UserThreadsRunAndWaitInSimulatedTime) {
  Worker w = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), 30, 0,
              rig_.get()};
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, WorkerBody, &w, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  // The worker is still blocked on go, or has not begun, so its exit code cannot be final yet.
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  // Passes 10 ms before go is set. The start time is taken after that, so these 10 ms do not count
  // towards the 30 ms sleep.
  EXPECT_EQ(WaitForSingleObject(t, 10), DWORD(WAIT_TIMEOUT));
  int64_t start = rig_->NowMs();
  SetEvent(w.go);
  HANDLE both[2] = {w.done, t};
  // Waiting for done alone would not do: the thread sets it before returning, and the exit code is
  // final only when the thread handle is signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(w.wokeAt - start, 30);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(t);
  CloseHandle(w.go);
  CloseHandle(w.done);
}

DWORD WINAPI WaitForever(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

TEST_F(Win32Test, AThreadWhoseHandleIsClosedRunsOn) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, WaitForever, go, 0, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  // Gives the thread time to reach its wait; the second sleep lets it return before the event it
  // waits on is closed.
  Sleep(5);
  SetEvent(go);
  Sleep(5);
  CloseHandle(go);
}

void CALLBACK CountApc(ULONG_PTR counter) { ++*reinterpret_cast<int *>(counter); }

TEST_F(Win32Test, QueuedCallsRunInTheNextAlertableWaitOnly) {
  int count = 0;
  ASSERT_TRUE(QueueUserAPC(CountApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&count)));
  // A plain Sleep is not alertable, so the queued call stays queued and count remains 0.
  Sleep(1);
  EXPECT_EQ(count, 0);
  // The queued call ends even an infinite sleep. If it had been lost, the test would hang here.
  EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD(WAIT_IO_COMPLETION));
  EXPECT_EQ(count, 1);
  int64_t start = rig_->NowMs();
  // With the queue empty again, an alertable sleep lasts its full time and returns 0.
  EXPECT_EQ(SleepEx(7, TRUE), 0u);
  EXPECT_EQ(rig_->NowMs() - start, 7);
}

}  // namespace

namespace {

TEST_F(Win32Test, HandlesOfAMachineThatEndedAreInvalidOnTheNext) {
  HANDLE file = Open(rig_->Plug("BUFFERED"), true);
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  rig_.reset();  // the machine ends with both still open
  // The old rig is gone before this line. Assignment without the reset would build the new rig
  // first and destroy the old one afterwards, with two machines alive at once.
  rig_ = std::make_unique<Win32Rig>();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  DWORD got;
  EXPECT_FALSE(DeviceIoControl(file, IOCTL_IODRV_GET_STATS, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // New handles of the new machine work, and the old ones are dropped quietly.
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(fresh));
}

}  // namespace

namespace {

// The three counters are changed only inside the section: inside counts the threads there now,
// most records its highest value, and entries counts completed passes.
struct Shared {
  CRITICAL_SECTION cs;
  int inside = 0;
  int most = 0;
  int entries = 0;
};

// Takes the section twice per pass, so it must leave twice before another thread gets in. Sleeping
// while inside invites the other threads to try, and any overlap would raise most above 1.
DWORD WINAPI UseSection(LPVOID p) {
  auto *s = static_cast<Shared *>(p);
  for (int i = 0; i < 5; ++i) {
    EnterCriticalSection(&s->cs);
    EnterCriticalSection(&s->cs);  // again, from the owner
    s->most = std::max(s->most, ++s->inside);
    Sleep(2);  // held across a wait in simulated time
    --s->inside;
    ++s->entries;
    LeaveCriticalSection(&s->cs);
    LeaveCriticalSection(&s->cs);
    Sleep(1);
  }
  return 0;
}

TEST_F(Win32Test, ACriticalSectionAdmitsOneThreadAtATimeAndItsOwnerAgain) {
  Shared s;
  InitializeCriticalSection(&s.cs);
  HANDLE t[3];
  for (HANDLE &h : t) h = CreateThread(nullptr, 0, UseSection, &s, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, t, TRUE, INFINITE), WAIT_OBJECT_0);
  // Three threads make five passes each, which gives 15.
  EXPECT_EQ(s.entries, 15);
  EXPECT_EQ(s.most, 1);
  // Held by this thread, refused to another.
  EnterCriticalSection(&s.cs);
  // The attempt has to come from another thread, because the owner would be let in again. Its BOOL
  // result becomes the thread's exit code.
  struct Try {
    static DWORD WINAPI Body(LPVOID p) { return TryEnterCriticalSection(static_cast<CRITICAL_SECTION *>(p)); }
  };
  HANDLE other = CreateThread(nullptr, 0, Try::Body, &s.cs, 0, nullptr);
  WaitForSingleObject(other, INFINITE);
  // Starts at 1 so that a failed GetExitCodeThread cannot look like a refusal.
  DWORD code = 1;
  GetExitCodeThread(other, &code);
  EXPECT_EQ(code, 0u);
  // The owner's second entry succeeds, which is why two leaves follow.
  EXPECT_TRUE(TryEnterCriticalSection(&s.cs));
  LeaveCriticalSection(&s.cs);
  LeaveCriticalSection(&s.cs);
  for (HANDLE h : t) CloseHandle(h);
  CloseHandle(other);
  DeleteCriticalSection(&s.cs);
}

}  // namespace
