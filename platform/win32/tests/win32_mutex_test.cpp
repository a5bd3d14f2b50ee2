// Mutexes of the user-mode stand-in (ownership, recursion, names, waits on
// several objects, abandonment) and the device power query on a file handle.
#include "win32_fixture.h"

namespace {

struct Holder {
  HANDLE mutex;
  HANDLE took;     // set once the thread owns the mutex
  HANDLE release;  // set to make it release (null: it ends owning it)
  DWORD waitResult;
  int64_t tookAt;
  Win32Rig *rig;
};

DWORD WINAPI HoldMutex(LPVOID p) {
  auto *h = static_cast<Holder *>(p);
  h->waitResult = WaitForSingleObject(h->mutex, INFINITE);
  h->tookAt = h->rig->NowMs();
  SetEvent(h->took);
  if (h->release) {
    WaitForSingleObject(h->release, INFINITE);
    ReleaseMutex(h->mutex);
  }
  return 0;
}

DWORD WINAPI TryRelease(LPVOID p) {
  SetLastError(0);
  return ReleaseMutex(static_cast<HANDLE>(p)) ? 0 : GetLastError();
}

DWORD WINAPI PollMutex(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }

DWORD RunThread(LPTHREAD_START_ROUTINE body, LPVOID parameter) {
  HANDLE t = CreateThread(nullptr, 0, body, parameter, 0, nullptr);
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  return code;
}

TEST_F(Win32Test, AMutexHasOneOwnerWhoMayTakeItAgain) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // The owner takes it again at once; nobody else can take or release it.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(RunThread(PollMutex, m), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(RunThread(TryRelease, m), DWORD(ERROR_NOT_OWNER));

  Holder h = {m, CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr, 0, 0, rig_.get()};
  h.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, HoldMutex, &h, 0, nullptr);
  Sleep(10);
  EXPECT_TRUE(ReleaseMutex(m));  // once of twice: still owned
  EXPECT_EQ(WaitForSingleObject(h.took, 10), DWORD(WAIT_TIMEOUT));
  const int64_t released = rig_->NowMs();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(h.took, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(h.waitResult, WAIT_OBJECT_0);
  EXPECT_EQ(h.tookAt, released);
  // Now the thread owns it: the old owner cannot release it.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  EXPECT_EQ(WaitForSingleObject(m, 5), DWORD(WAIT_TIMEOUT));
  SetEvent(h.release);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(h.took);
  CloseHandle(h.release);
  CloseHandle(m);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Win32Test, AMutexWhoseOwnerEndedIsAbandonedToTheNextWaiter) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  Holder h = {m, CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr, 0, 0, rig_.get()};
  HANDLE t = CreateThread(nullptr, 0, HoldMutex, &h, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(h.waitResult, WAIT_OBJECT_0);
  // Ended owning it: the next waiter gets it, told so once.
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {other, m};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(RunThread(PollMutex, m), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m) == FALSE && GetLastError() == ERROR_NOT_OWNER);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));

  // A wait for all objects reports it too.
  h.waitResult = 0;
  ResetEvent(h.took);
  CloseHandle(t);
  t = CreateThread(nullptr, 0, HoldMutex, &h, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
  SetEvent(other);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(h.took);
  CloseHandle(other);
  CloseHandle(m);
}

TEST_F(Win32Test, WaitsOnSeveralObjectsTakeAMutexOnlyWhenTheyEnd) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Holder h = {m, CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, 0,
              rig_.get()};
  HANDLE t = CreateThread(nullptr, 0, HoldMutex, &h, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(h.took, INFINITE), WAIT_OBJECT_0);
  HANDLE both[2] = {e, m};
  // All: the event alone does not end it, and the event is left as it is.
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), DWORD(WAIT_TIMEOUT));
  // Any: the signalled event wins; the mutex is not taken.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  SetEvent(h.release);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  // Owned now: counted as signalled in both kinds of wait, after any object
  // before it that is signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(RunThread(PollMutex, m), WAIT_OBJECT_0);  // free (that thread ends owning it)
  CloseHandle(t);
  CloseHandle(h.took);
  CloseHandle(h.release);
  CloseHandle(e);
  CloseHandle(m);
}

TEST_F(Win32Test, ANamedMutexIsOneObjectAndItsNameItsOwn) {
  const char16_t *name = u"Local\\tvq7 test mutex";
  HANDLE a = CreateMutexW(nullptr, TRUE, name);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // The second creation opens the first; its initial owner does not apply.
  HANDLE b = CreateMutexW(nullptr, TRUE, name);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(RunThread(PollMutex, opened), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_FALSE(ReleaseMutex(opened));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  // Events and mutexes share the namespace.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvq7 test event name");
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\tvq7 test event name"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Local\\tvq7 test event name"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(event);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(opened);
  // Gone with its last handle.
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Win32Test, TheDevicePowerStateOfAFileHandle) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BOOL on = FALSE;
  EXPECT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_TRUE(on);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetDevicePowerState(e, &on));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(e);
  CloseHandle(h);
  EXPECT_FALSE(GetDevicePowerState(h, &on));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
