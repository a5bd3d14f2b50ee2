// Files from user mode on the stand-in: opening a device interface,
// synchronous and overlapped requests by every transfer method, pending,
// cancelling and closing, and the errors Windows reports for each.
#include "io_client.h"
#include "win32_fixture.h"

namespace {

// Asks the driver for the name it saw at open. `room` is the output length in bytes and must not
// exceed the 128 bytes that `name` holds. The byte count is halved to get UTF-16 units, and it is
// used even when the call fails, so a short output still returns its partial name. `ok` and
// `error` are optional; the error is read before anything else can change it.
std::u16string NameOf(HANDLE h, DWORD room = 128, BOOL *ok = nullptr, DWORD *error = nullptr) {
  char16_t name[64] = {};
  DWORD got = 0;
  BOOL r = DeviceIoControl(h, IOCTL_IODRV_GET_NAME, nullptr, 0, name, room, &got, nullptr);
  if (ok) *ok = r;
  if (error) *error = r ? 0 : GetLastError();
  return std::u16string(name, got / 2);
}

// Opens the same device with several tails after the interface path and asks the driver for the
// name each time. An empty tail must give an empty name, not a default one.
TEST_F(Win32Test, ThePathAfterTheInterfaceReachesTheDriverAsTheFileName) {
  std::u16string path = rig_->Plug("BUFFERED");
  ASSERT_FALSE(path.empty());
  // The plugged path ends in a six-character tail. Cutting it off leaves the bare interface path
  // that the cases below extend.
  ASSERT_EQ(path.substr(path.size() - 6), u"\\iodrv");
  std::u16string base = path.substr(0, path.size() - 6);
  struct Case {
    std::u16string suffix, name;
  } cases[] = {{u"\\iodrv", u"\\iodrv"}, {u"\\asio", u"\\asio"}, {u"\\iodrv\\more", u"\\iodrv\\more"}, {u"", u""}};
  for (const Case &c : cases) {
    HANDLE h = Open(base + c.suffix, true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(NameOf(h), c.name);
    EXPECT_TRUE(CloseHandle(h));
  }
  // The "\\.\" form names the same object.
  HANDLE h = Open(u"\\\\.\\" + path.substr(4), false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(Win32Test, OpenFailuresReportTheirWin32Errors) {
  std::u16string path = rig_->Plug("BUFFERED");
  struct Case {
    std::u16string path;
    DWORD error;
  } cases[] = {
      {u"\\\\?\\ROOT#none#0000#{5b1f0e6a-8f43-4c1e-9a0b-2d7c4e6f1a10}\\iodrv", ERROR_FILE_NOT_FOUND},
      {u"C:\\file.txt", ERROR_PATH_NOT_FOUND},
      {u"relative", ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    // Clearing the last error first proves that the value read afterwards was set by this failed
    // open and not left by an earlier case.
    SetLastError(0);
    EXPECT_EQ(Open(c.path, true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  // The path is good here; the creation disposition of 0 is what is refused, since the valid
  // values start at 1.
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Win32Test, AShortOutputGetsWhatFitsWithMoreData) {
  HANDLE h = Open(rig_->Plug("BUFFERED"), false);
  BOOL ok;
  DWORD error;
  // The name is "\iodrv", 12 bytes; 6 fit.
  EXPECT_EQ(NameOf(h, 6, &ok, &error), u"\\io");
  // Six bytes hold three UTF-16 units, so the call fails and still delivers data. This differs
  // from the echo requests, where a short output fails with nothing written.
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, DWORD(ERROR_MORE_DATA));
  CloseHandle(h);
}

// --- control requests by method ------------------------------------------------

struct EchoCase {
  const char *name;
  DWORD code;
  DWORD inLength, outLength;
  // Passes a null input pointer while `inLength` stays as given, so the length promises bytes that
  // are not there.
  bool nullInput;
  BOOL ok;
  DWORD error;  // when not ok
  DWORD bytes;  // when ok
};

// The parameter says whether the handle is opened overlapped. The same table must hold for both
// kinds.
class Echo : public Win32Test, public ::testing::WithParamInterface<bool> {};

// Runs one table of requests over a single handle. A refused request must not disturb the ones
// after it, because the handle is not reopened between cases.
TEST_P(Echo, EveryMethodMovesTheCallersBytesAndRefusesBadLengths) {
  const bool overlapped = GetParam();
  HANDLE h = Open(rig_->Plug("BUFFERED"), overlapped);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const EchoCase cases[] = {
      {"buffered", IOCTL_IODRV_ECHO_BUFFERED, 5, 8, false, TRUE, 0, 5},
      {"buffered exact", IOCTL_IODRV_ECHO_BUFFERED, 8, 8, false, TRUE, 0, 8},
      {"buffered short output", IOCTL_IODRV_ECHO_BUFFERED, 8, 4, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      {"buffered nothing", IOCTL_IODRV_ECHO_BUFFERED, 0, 0, false, TRUE, 0, 0},
      {"buffered null input", IOCTL_IODRV_ECHO_BUFFERED, 4, 8, true, FALSE, ERROR_NOACCESS, 0},
      {"out direct", IOCTL_IODRV_ECHO_OUT_DIRECT, 5, 8, false, TRUE, 0, 5},
      {"out direct short output", IOCTL_IODRV_ECHO_OUT_DIRECT, 8, 4, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      {"out direct no output", IOCTL_IODRV_ECHO_OUT_DIRECT, 4, 0, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      {"out direct null input", IOCTL_IODRV_ECHO_OUT_DIRECT, 4, 8, true, FALSE, ERROR_NOACCESS, 0},
      {"neither", IOCTL_IODRV_ECHO_NEITHER, 5, 8, false, TRUE, 0, 5},
      {"neither short output", IOCTL_IODRV_ECHO_NEITHER, 8, 4, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      // Raw pointers reach the driver unprobed; this one checks them.
      {"neither null input", IOCTL_IODRV_ECHO_NEITHER, 4, 8, true, FALSE, ERROR_INVALID_USER_BUFFER, 0},
      {"unknown code", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS), 4, 8, false, FALSE,
       ERROR_INVALID_FUNCTION, 0},
  };
  for (const EchoCase &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char out[8];
    // The fill value 0xEE does not occur in the input, so any byte the request writes can be told
    // from one it left alone.
    std::memset(out, 0xEE, sizeof(out));
    Overlapped ov;
    // Starts at a count no case expects, so a request that succeeds without storing its length is
    // noticed.
    DWORD got = 77;
    BOOL ok = DeviceIoControl(h, c.code, c.nullInput ? nullptr : in, c.inLength, out, c.outLength, &got,
                              overlapped ? &ov : nullptr);
    DWORD error = ok ? 0 : GetLastError();
    // An overlapped request may finish at once or stay pending. Waiting here folds both outcomes
    // into the same `ok`, `error` and `got`, so the checks below need not know which one happened.
    if (overlapped && !ok && error == ERROR_IO_PENDING) {
      ok = GetOverlappedResult(h, &ov, &got, TRUE);
      error = ok ? 0 : GetLastError();
    }
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(out[0], 0xEE) << "a failed request returns no bytes";
      continue;
    }
    EXPECT_EQ(got, c.bytes);
    // The driver echoes the input reversed, which a plain copy or an untouched buffer could not
    // imitate. With 5 bytes in, out[0] is in[4] = 5 and out[4] is in[0] = 1.
    for (DWORD i = 0; i < c.bytes; ++i) EXPECT_EQ(out[i], in[c.inLength - 1 - i]) << i;
    // The output may be longer than the reply: with 5 bytes in and room for 8, out[5] to out[7]
    // must keep the fill.
    for (DWORD i = c.bytes; i < sizeof(out); ++i) EXPECT_EQ(out[i], 0xEE) << "untouched past the reply " << i;
  }
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(SynchronousAndOverlapped, Echo, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Overlapped" : "Sync"; });

// With this method the second buffer also carries data to the driver. The input adds up to 1+2+3 =
// 6 and the other buffer to 10+20+30+40+50 = 150, over 3+5 = 8 bytes, so the statistics show that
// both arrived whole.
TEST_F(Win32Test, InDirectHandsTheDriverTheOutputBufferToRead) {
  HANDLE h = Open(rig_->Plug("BUFFERED"), false);
  unsigned char in[3] = {1, 2, 3}, data[5] = {10, 20, 30, 40, 50};
  ASSERT_TRUE(Sync(h, IOCTL_IODRV_SUM_IN_DIRECT, in, sizeof(in), data, sizeof(data)));
  IODRV_STATS s = Stats(h);
  EXPECT_EQ(s.LastWriteLength, 8u);
  EXPECT_EQ(s.LastWriteSum, 6u + 150u);
  CloseHandle(h);
}

// Checks access in both directions: a write-only handle cannot read or send the code that needs
// read access, and a read-only handle cannot write. Each refusal is paired with a request that the
// same handle may make.
TEST_F(Win32Test, ControlCodesThatNeedAccessAreRefusedOnAHandleWithout) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE writeOnly = Open(path, false, GENERIC_WRITE);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Sync(writeOnly, IOCTL_IODRV_READ_ACCESS, nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  unsigned char b[4];
  DWORD got;
  EXPECT_FALSE(ReadFile(writeOnly, b, sizeof(b), &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(WriteFile(writeOnly, b, sizeof(b), &got, nullptr));
  // This second open succeeds while the first handle is still open because `Open` shares both
  // reading and writing.
  HANDLE readOnly = Open(path, false, GENERIC_READ);
  EXPECT_TRUE(Sync(readOnly, IOCTL_IODRV_READ_ACCESS, nullptr, 0));
  EXPECT_FALSE(WriteFile(readOnly, b, sizeof(b), &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseHandle(writeOnly);
  CloseHandle(readOnly);
}

// --- reads and writes by the device's method -----------------------------------

class ReadWrite : public Win32Test, public ::testing::WithParamInterface<const char *> {};

// Repeats the same reads and writes for each transfer method. The caller must see the same bytes,
// counts and errors whichever one the device uses.
TEST_P(ReadWrite, ReadsAndWritesGoThroughTheMethodTheDeviceAsksFor) {
  std::u16string path = rig_->Plug(GetParam());
  HANDLE h = Open(path, false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The driver reports its method as a number: 0 for BUFFERED, 1 for DIRECT and 2 for NEITHER.
  const ULONG method = std::string(GetParam()) == "BUFFERED" ? 0 : std::string(GetParam()) == "DIRECT" ? 1 : 2;
  EXPECT_EQ(Stats(h).ReadMethod, method);

  // A synchronous handle reads from its current position on.
  unsigned char b[6];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, b, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  // Each byte read is the low byte of its file offset. The first read covers offsets 0 to 3, so
  // the next one, carrying on from there, begins with 4.
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[3], 3);
  ASSERT_TRUE(ReadFile(h, b, 4, &got, nullptr));
  EXPECT_EQ(b[0], 4);
  // Nothing to read is success with no bytes.
  got = 9;
  // `got` was set to 9 beforehand, so the zero below must have been stored by this call.
  EXPECT_TRUE(ReadFile(h, b, 0, &got, nullptr));
  EXPECT_EQ(got, 0u);
  // A null buffer with a nonzero length is refused with the same error for all three methods,
  // unlike the null input of the NEITHER echo, which the driver itself refuses with another error.
  EXPECT_FALSE(ReadFile(h, nullptr, 4, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));

  // The bytes add up to 1+2+3+4+250 = 260, which does not fit in one byte, so a sum kept in 8 bits
  // would show as 4.
  unsigned char w[5] = {1, 2, 3, 4, 250};
  ASSERT_TRUE(WriteFile(h, w, sizeof(w), &got, nullptr));
  EXPECT_EQ(got, 5u);
  IODRV_STATS s = Stats(h);
  EXPECT_EQ(s.LastWriteLength, 5u);
  EXPECT_EQ(s.LastWriteSum, 260u);
  CloseHandle(h);

  // An overlapped handle reads from the OVERLAPPED's offset.
  HANDLE o = Open(path, true);
  Overlapped ov;
  // Offset 0x1F0 gives a first byte of 0xF0, and the sixth byte, at 0x1F5, gives 0xF5. A read that
  // ignored the offset would start with 0.
  ov.ov.Offset = 0x1F0;
  BOOL ok = ReadFile(o, b, 6, &got, &ov);
  if (!ok) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(o, &ov, &got, TRUE));
  }
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(b[0], 0xF0);
  EXPECT_EQ(b[5], 0xF5);
  EXPECT_TRUE(ov.Signalled());
  // InternalHigh holds the transferred byte count once the request has ended, the same number that
  // GetOverlappedResult returns.
  EXPECT_EQ(ov.ov.InternalHigh, 6u);
  CloseHandle(o);
}

INSTANTIATE_TEST_SUITE_P(Methods, ReadWrite, ::testing::Values("BUFFERED", "DIRECT", "NEITHER"));

// --- pending, cancelling, closing ------------------------------------------------

TEST_F(Win32Test, APendingReadReportsIoPendingUntilTheDriverEndsIt) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, true);
  HANDLE control = Open(path, false);
  // The mode is set through a second handle but governs reads on the first one too. The second
  // handle is synchronous and has no held request of its own, so it stays free to query and
  // release.
  SetMode(control, IODRV_MODE_HOLD);
  unsigned char b[8] = {};
  Overlapped ov;
  SetEvent(ov.ov.hEvent);  // the request resets it
  DWORD got = 99;
  EXPECT_FALSE(ReadFile(h, b, sizeof(b), &got, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov.ov));
  EXPECT_FALSE(ov.Signalled());
  // With the wait flag FALSE this only polls, and a request still in flight is reported as
  // incomplete instead of blocking the test.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  EXPECT_EQ(Stats(control).Held, 1u);

  // Without input the held read ends successfully. The event and the result are ready as soon as
  // this call returns, so the checks after it do not wait.
  ASSERT_TRUE(Sync(control, IOCTL_IODRV_RELEASE, nullptr, 0));
  EXPECT_TRUE(ov.Signalled());
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov.ov));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(b[7], 7);

  // Ended with an error status: the error comes through GetOverlappedResult.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_IODRV_HOLD, nullptr, 0, b, 4, &got, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  // Given as input to the release, this status becomes the one the held request ends with. It maps
  // to ERROR_BUSY, as the status table at the end of these tests also expects.
  ULONG busy = 0x80000011;
  ASSERT_TRUE(Sync(control, IOCTL_IODRV_RELEASE, &busy, sizeof(busy)));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  CloseHandle(h);
  CloseHandle(control);
}

TEST_F(Win32Test, AnErrorAtOnceLeavesTheOverlappedAndItsEventAlone) {
  HANDLE h = Open(rig_->Plug("BUFFERED"), true);
  Overlapped ov;
  SetEvent(ov.ov.hEvent);
  DWORD got = 5;
  EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                               0, nullptr, 0, &got, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  // The status field was set to pending when the request started and is not updated by a failure
  // reported at once. Code that polls it would wait forever, so the return value has to be checked
  // first.
  EXPECT_EQ(ov.ov.Internal, ULONG_PTR(STATUS_PENDING));
  EXPECT_FALSE(ov.Signalled());  // reset when the request started, never set
  // Success at once is reported both ways.
  unsigned char in[2] = {1, 2}, out[2];
  // The OVERLAPPED can be reused because the failed request is over. Starting this one resets the
  // event again, and its success then sets it.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_IODRV_ECHO_BUFFERED, in, 2, out, 2, &got, &ov));
  EXPECT_EQ(got, 2u);
  EXPECT_TRUE(ov.Signalled());
  EXPECT_EQ(ov.ov.Internal, 0u);
  CloseHandle(h);
}

// With no event in the OVERLAPPED, the file handle itself serves as the signal: unsignalled while
// the request runs and signalled when it ends. That can only be told apart with one request at a
// time on the handle.
TEST_F(Win32Test, ARequestWithoutAnEventSignalsItsFileHandle) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, true);
  HANDLE control = Open(path, false);
  // The delay keeps the read pending long enough for the unsignalled state of the handle to be
  // observed.
  SetMode(control, IODRV_MODE_DELAY, 3);
  unsigned char b[4];
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  EXPECT_FALSE(ReadFile(h, b, sizeof(b), nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
  DWORD got = 0;
  // With a null hEvent this waits on the file handle, so it must be the same handle the read was
  // issued on.
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_OBJECT_0));
  CloseHandle(h);
  CloseHandle(control);
}

TEST_F(Win32Test, RequestsEndInSimulatedTimeAndWaitsTimeOutInIt) {
  std::u16string path = rig_->Plug("DIRECT");
  HANDLE h = Open(path, true);
  HANDLE control = Open(path, false);
  SetMode(control, IODRV_MODE_DELAY, 5);
  unsigned char b[4];
  Overlapped ov;
  int64_t start = rig_->NowMs();
  EXPECT_FALSE(ReadFile(h, b, sizeof(b), nullptr, &ov));
  // The read needs at least 5 ms, so a 2 ms wait has to time out, and the simulated clock must
  // have moved by exactly those 2 ms.
  EXPECT_EQ(WaitForSingleObject(ov.ov.hEvent, 2), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(rig_->NowMs() - start, 2);
  EXPECT_EQ(WaitForSingleObject(ov.ov.hEvent, 100), DWORD(WAIT_OBJECT_0));
  // The driver's timer fires on the clock tick (15.625 ms) after its 5 ms.
  EXPECT_GE(rig_->NowMs() - start, 5);
  // The upper bound allows the 5 ms delay plus one clock tick, rounded up from 15.625 to 16.
  EXPECT_LE(rig_->NowMs() - start, 5 + 16);
  DWORD got = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(got, 4u);
  CloseHandle(h);
  CloseHandle(control);
}

// Holds three reads on one handle, cancels the middle one by its OVERLAPPED, then the other two
// with a null pointer. Every cancelled read must report the abort through its own OVERLAPPED.
TEST_F(Win32Test, CancelIoExCancelsOneRequestOrAllAndSaysWhenThereIsNone) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, true);
  HANDLE control = Open(path, false);
  SetMode(control, IODRV_MODE_HOLD);
  unsigned char b1[4], b2[4], b3[4];
  Overlapped o1, o2, o3;
  ASSERT_FALSE(ReadFile(h, b1, 4, nullptr, &o1));
  ASSERT_FALSE(ReadFile(h, b2, 4, nullptr, &o2));
  ASSERT_FALSE(ReadFile(h, b3, 4, nullptr, &o3));
  EXPECT_TRUE(CancelIoEx(h, &o2));
  DWORD got;
  // Cancelling only asks for the end of the request, so the result is fetched with a wait before
  // the buffer and OVERLAPPED may be considered free.
  EXPECT_FALSE(GetOverlappedResult(h, &o2, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(o1.Signalled());
  // The request has already ended, so naming it again finds nothing to cancel, even though two
  // other reads are still held on the handle.
  EXPECT_FALSE(CancelIoEx(h, &o2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  EXPECT_FALSE(GetOverlappedResult(h, &o1, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(GetOverlappedResult(h, &o3, &got, TRUE));
  // One cancelled by name and two by the null pointer make 3.
  EXPECT_EQ(Stats(control).Cancelled, 3u);
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  EXPECT_TRUE(CancelIo(h));  // nothing of this thread's: still success
  CloseHandle(h);
  CloseHandle(control);
}

struct ThreadRead {
  HANDLE file;
  // Belongs to the creating thread, which must keep it and this struct alive until the read has
  // ended.
  OVERLAPPED *ov;
  unsigned char buffer[4];
  HANDLE issued;
};

// Issues one read and returns, so that the request belongs to a thread other than the one that
// later calls CancelIo. The result of ReadFile is not looked at, as the driver is holding reads by
// then.
DWORD WINAPI IssueRead(LPVOID p) {
  auto *t = static_cast<ThreadRead *>(p);
  ReadFile(t->file, t->buffer, 4, nullptr, t->ov);
  SetEvent(t->issued);
  return 0;
}

TEST_F(Win32Test, CancelIoCancelsOnlyTheCallingThreadsRequests) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, true);
  HANDLE control = Open(path, false);
  SetMode(control, IODRV_MODE_HOLD);
  Overlapped mine, theirs;
  ThreadRead t = {h, &theirs.ov, {}, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, IssueRead, &t, 0, nullptr);
  // The other thread's read must be in flight before CancelIo is called. Otherwise finding it
  // unsignalled afterwards would prove nothing.
  ASSERT_EQ(WaitForSingleObject(t.issued, INFINITE), WAIT_OBJECT_0);
  unsigned char b[4];
  ASSERT_FALSE(ReadFile(h, b, 4, nullptr, &mine));
  EXPECT_TRUE(CancelIo(h));
  DWORD got;
  EXPECT_FALSE(GetOverlappedResult(h, &mine, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(theirs.Signalled());
  // CancelIoEx is not bound to the calling thread, so it can end the read that CancelIo passed
  // over. This has to happen before `t` and `theirs` go out of scope.
  EXPECT_TRUE(CancelIoEx(h, &theirs.ov));
  EXPECT_FALSE(GetOverlappedResult(h, &theirs, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(t.issued);
  CloseHandle(h);
  CloseHandle(control);
}

TEST_F(Win32Test, CloseHandleSendsCleanupThenCloseAndEndsWhatIsInFlight) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE control = Open(path, false);
  HANDLE h = Open(path, true);
  SetMode(control, IODRV_MODE_HOLD);
  unsigned char b[4];
  Overlapped ov;
  ASSERT_FALSE(ReadFile(h, b, 4, nullptr, &ov));
  // The counters cover the whole device, so the test compares them before and after the close
  // instead of expecting fixed totals.
  IODRV_STATS before = Stats(control);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(ov.Signalled());
  DWORD got;
  // The file handle is already closed, so null is passed. That works here because the request has
  // ended and its result is read from the OVERLAPPED without waiting.
  EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  IODRV_STATS after = Stats(control);
  EXPECT_EQ(after.Cleanups, before.Cleanups + 1);
  EXPECT_EQ(after.Closes, before.Closes + 1);
  // Shows that the driver's cleanup ended the read. The caller sees the same abort error when a
  // read is cancelled, so only this counter tells the two apart.
  EXPECT_EQ(after.CleanedUp, before.CleanedUp + 1);
  EXPECT_EQ(after.LastCloseBeforeCleanup, 0u);

  // The handle is gone.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(h, b, 4, &got, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The output is null with length 0 as well, yet the error is about the handle, so the handle is
  // checked first.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_IODRV_GET_STATS, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CancelIo(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(control);
}

// In this mode the driver's cleanup leaves the read held. The close must then cancel it and wait
// for its end before the driver sees the close, which is why `Cancelled` rises and `CleanedUp`
// stays 0.
TEST_F(Win32Test, WhatCleanupLeavesInFlightIsCancelledBeforeTheClose) {
  std::u16string path = rig_->Plug("DIRECT");
  HANDLE control = Open(path, false);
  HANDLE h = Open(path, true);
  SetMode(control, IODRV_MODE_HOLD_PAST_CLEANUP);
  unsigned char b[4];
  Overlapped ov;
  ASSERT_FALSE(ReadFile(h, b, 4, nullptr, &ov));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(ov.Signalled());
  DWORD got;
  EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  IODRV_STATS s = Stats(control);
  EXPECT_EQ(s.Cancelled, 1u);
  EXPECT_EQ(s.CleanedUp, 0u);
  EXPECT_EQ(s.Closes, 1u);  // the handle's close came once its last request had ended
  EXPECT_EQ(s.LastCloseBeforeCleanup, 0u);
  CloseHandle(control);
}

TEST_F(Win32Test, TheEndOfTheProcessCancelsWhatIsInFlightThenClosesEveryHandle) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, true);
  HANDLE control = Open(path, false);
  SetMode(control, IODRV_MODE_HOLD);
  unsigned char b[4];
  // A plain OVERLAPPED is used because the `Overlapped` wrapper would close its event in its
  // destructor, after the end of the process had already closed it.
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // goes with the process too
  ASSERT_FALSE(ReadFile(h, b, 4, nullptr, &ov));
  tvq7sim::win32::EndProcess();
  EXPECT_EQ(tvq7sim::win32::OpenHandleCount(), 0u);
  EXPECT_FALSE(CloseHandle(ov.hEvent));
  EXPECT_EQ(ov.Internal, ULONG_PTR(0xC0000120));  // cancelled, not cleaned up
  // A new handle sees what the driver saw.
  HANDLE after = Open(path, false);
  IODRV_STATS s = Stats(after);
  EXPECT_EQ(s.Cancelled, 1u);
  EXPECT_EQ(s.CleanedUp, 0u);
  // One cleanup and one close for each of `h` and `control`. The handle opened to ask is still
  // open and so is not counted among the closes.
  EXPECT_EQ(s.Cleanups, 2u);
  EXPECT_EQ(s.Closes, 2u);
  CloseHandle(after);
}

TEST_F(Win32Test, ACompletionRoutineRunsOnlyInAnAlertableWaitOfItsThread) {
  std::u16string path = rig_->Plug("BUFFERED");
  HANDLE h = Open(path, true);
  // The routine is a lambda without captures, as it must convert to a plain function pointer, so
  // it can report only through static variables. The count is set to zero below in case the test
  // runs more than once in a process.
  static int calls;
  static DWORD bytes, error;
  calls = 0;
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  unsigned char w[3] = {1, 2, 3};
  auto routine = [](DWORD e, DWORD n, LPOVERLAPPED) {
    ++calls;
    error = e;
    bytes = n;
  };
  ASSERT_TRUE(WriteFileEx(h, w, sizeof(w), &ov, routine));
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The write has been issued, but this wait is not alertable, so its routine must stay queued.
  EXPECT_EQ(WaitForSingleObject(stop, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(calls, 0);
  // `stop` is never set, so only the queued routine can end this infinite wait.
  EXPECT_EQ(WaitForMultipleObjectsEx(1, &stop, FALSE, INFINITE, TRUE), DWORD(WAIT_IO_COMPLETION));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(error, DWORD(ERROR_SUCCESS));
  // The routine was used up by the wait before, so another alertable wait runs nothing and simply
  // times out.
  EXPECT_EQ(WaitForMultipleObjectsEx(1, &stop, FALSE, 1, TRUE), DWORD(WAIT_TIMEOUT));
  // One that ends while the thread waits wakes the wait.
  HANDLE control = Open(path, false);
  SetMode(control, IODRV_MODE_DELAY, 4);
  int64_t start = rig_->NowMs();
  // `ov` and `w` can be used again because the routine for the first write has already run.
  ASSERT_TRUE(WriteFileEx(h, w, sizeof(w), &ov, routine));
  // Being alertable is not enough: the write takes at least 4 ms, so nothing is queued yet after 2
  // ms and the count stays at 1.
  EXPECT_EQ(WaitForSingleObjectEx(stop, 2, TRUE), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(WaitForSingleObjectEx(stop, INFINITE, TRUE), DWORD(WAIT_IO_COMPLETION));
  EXPECT_GE(rig_->NowMs() - start, 4);  // on the clock tick after the driver's 4 ms
  EXPECT_LE(rig_->NowMs() - start, 4 + 16);
  EXPECT_EQ(calls, 2);
  CloseHandle(control);
  // Ex forms need an overlapped handle.
  HANDLE sync = Open(rig_->Plug("BUFFERED"), false);
  EXPECT_FALSE(WriteFileEx(sync, w, sizeof(w), &ov, routine));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(sync);
  CloseHandle(stop);
  CloseHandle(h);
}

TEST_F(Win32Test, TheSameClientCodeAsTheWindowsProgramRunsHere) {
  std::u16string path = rig_->Plug("BUFFERED");
  // An empty string means success; on failure the comparison prints the client's own account of
  // what went wrong.
  EXPECT_EQ(RunIoClient(path.c_str()), "");
}

// --- what a careless driver meets ------------------------------------------------

TEST_F(Win32Test, ADriverThatKeepsAUserPointerFindsTheBufferGoneAfterTheRequest) {
  HANDLE h = Open(rig_->Plug("NEITHER"), false);
  // A known pattern in a heap buffer that outlives both requests, so whatever the driver finds
  // later cannot be explained by the test having freed it.
  std::vector<unsigned char> user(64, 0x11);
  DWORD got;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_IODRV_FAULT_KEEP_POINTER, nullptr, 0, user.data(), DWORD(user.size()), &got,
                              nullptr));
#if defined(__SANITIZE_ADDRESS__)
  // The threadsafe style runs the test again from its start in a child process, so the setup above
  // is repeated there before the statement that must die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsigned char seen[16];
  EXPECT_DEATH(Sync(h, IOCTL_IODRV_FAULT_READ_KEPT, nullptr, 0, seen, sizeof(seen)), "heap-use-after-free");
#else
  // The caller's buffer is still there, but the driver's pointer is not to it.
  unsigned char seen[16];
  ASSERT_TRUE(Sync(h, IOCTL_IODRV_FAULT_READ_KEPT, nullptr, 0, seen, sizeof(seen)));
  // If the kept pointer still led to the caller's buffer, all 16 bytes would be 0x11.
  EXPECT_NE(std::vector<unsigned char>(seen, seen + 16), std::vector<unsigned char>(16, 0x11));
#endif
  CloseHandle(h);
}

#if defined(__SANITIZE_ADDRESS__)
// Built only with the address sanitizer, because the expected death is its report. `small` lies on
// the stack, so a heap overflow in that report concerns the buffer the driver was given and not
// the caller's array.
TEST_F(Win32Test, ADriverThatTrustsALengthRunsPastTheSystemBuffer) {
  HANDLE h = Open(rig_->Plug("BUFFERED"), false);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsigned char small[8];
  EXPECT_DEATH(Sync(h, IOCTL_IODRV_FAULT_TRUST_LENGTH, small, sizeof(small), small, sizeof(small)),
               "heap-buffer-overflow");
  CloseHandle(h);
}
#endif

// --- status to error -------------------------------------------------------------

TEST(Win32Errors, EachStatusDriversReturnMapsToItsWin32Error) {
  struct Case {
    // Kept unsigned because the values from 0x80000000 up do not fit a signed 32-bit integer
    // without narrowing; the cast comes at the call.
    uint32_t status;
    DWORD error;
  } cases[] = {
      {0x00000000, ERROR_SUCCESS},           {0x00000103, ERROR_IO_PENDING},
      {0x80000005, ERROR_MORE_DATA},         {0x80000011, ERROR_BUSY},
      {0xC0000001, ERROR_GEN_FAILURE},       {0xC0000005, ERROR_NOACCESS},
      {0xC0000008, ERROR_INVALID_HANDLE},    {0xC000000D, ERROR_INVALID_PARAMETER},
      {0xC000000E, ERROR_FILE_NOT_FOUND},    {0xC0000010, ERROR_INVALID_FUNCTION},
      {0xC0000022, ERROR_ACCESS_DENIED},     {0xC0000023, ERROR_INSUFFICIENT_BUFFER},
      {0xC0000034, ERROR_FILE_NOT_FOUND},    {0xC000003A, ERROR_PATH_NOT_FOUND},
      {0xC0000056, ERROR_ACCESS_DENIED},     {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
      {0xC000009D, ERROR_NOT_READY},         {0xC00000BB, ERROR_NOT_SUPPORTED},
      {0xC00000E8, ERROR_INVALID_USER_BUFFER}, {0xC0000120, ERROR_OPERATION_ABORTED},
      {0xC0000184, ERROR_BAD_COMMAND},       {0xC00002B6, ERROR_DEVICE_REMOVED},
      {0xC0001234, ERROR_MR_MID_NOT_FOUND},
  };
  // The mapping is many to one: 0xC000000E and 0xC0000034 both give ERROR_FILE_NOT_FOUND, so a
  // status cannot be recovered from its error. The last entry, 0xC0001234, checks the fallback for
  // a status without a mapping. The status is printed in hex on a mismatch to show which row
  // failed.
  for (const Case &c : cases)
    EXPECT_EQ(tvq7sim::win32::Win32ErrorFromStatus(int32_t(c.status)), c.error) << std::hex << c.status;
}

}  // namespace
