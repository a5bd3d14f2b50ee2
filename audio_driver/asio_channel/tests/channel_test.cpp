// The private channel from user mode, as the ASIO driver and the control
// panel use it: a built-in model plugged, the driver started by Plug and
// Play, the "\asio" path made from the wave filter's interface path, and
// control requests, reads and writes through kernel32, with the Win32
// errors GetLastError gives.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asio_protocol.h"
#include "channel_rig.h"
#include "tvq7sim/win32.h"

namespace {

// What one DeviceIoControl call left behind. bytes is kept on failure as well, because a failing
// request can still hand data back: a rate change refused as busy returns four bytes.
struct Outcome {
  bool ok = false;
  DWORD error = 0;  // GetLastError when not ok
  DWORD bytes = 0;
};

// Builds a request that prepares cleanly by default: both directions, 64 frames, tag 1. The memset
// comes first so that no field goes to the driver with stack contents. The parameter order is not
// the order of the assignments: percent comes last, after dsd and tag, which matters to the rows
// of the prepare table that pass five values.
AsioPrepareRequest PrepareRequest(ULONG frames = 64, ULONG in = 1, ULONG out = 1, USHORT dsd = 0, USHORT tag = 1,
                                  ULONG percent = 50) {
  AsioPrepareRequest r;
  std::memset(&r, 0, sizeof(r));
  r.FramesPerBuffer = frames;
  r.InputActive = in;
  r.OutputActive = out;
  r.BufferSizePercent = percent;
  r.Dsd = dsd;
  r.FormatTag = tag;
  return r;
}

// Each test gets a rig of its own and calls Plug before Open, since Open uses the path that Plug
// stores. A test has to close its handles itself: TearDown counts what is still open and fails the
// test for it.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { rig_ = std::make_unique<ChannelRig>(); }
  // The order carries the check: handles are counted first, then the device goes, and only then
  // must the pool be empty, since the engine may keep blocks as long as the device is there. It
  // dereferences rig_ and leaves it null, so code that calls it by hand must make a new rig before
  // it runs again.
  void TearDown() override {
    EXPECT_EQ(tvq7sim::win32::OpenHandleCount(), 0u) << "handles left open";
    rig_->Unplug();
    EXPECT_EQ(rig_->StreamingPoolBlocks(), 0u) << "pool left after the device went";
    EXPECT_EQ(rig_->Violations(), std::vector<std::string>{}) << rig_->ViolationDetails();
    rig_.reset();
  }

  // The settings are device values in place before the driver starts, such as "IN URB Size" 8. A
  // failed ASSERT returns from this helper only, not from the test, so callers go on to check the
  // handle that Open gives them.
  void Plug(const std::string &model = "0A12", const std::vector<std::pair<std::u16string, uint32_t>> &settings = {}) {
    ASSERT_EQ(rig_->Plug(model, settings), 0) << model;
    path_ = rig_->ChannelPath();
    ASSERT_FALSE(path_.empty());
  }

  // Shares read and write so that two handles can be open at once, as the two-application tests
  // need. Pass true for tests that leave a read pending: on a handle without FILE_FLAG_OVERLAPPED
  // the ReadFile itself would block until the read ends. The caller owns the handle and checks it
  // for INVALID_HANDLE_VALUE.
  HANDLE Open(bool overlapped = false) {
    return CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  static Outcome Control(HANDLE h, DWORD code, const void *in = nullptr, DWORD inLength = 0, void *out = nullptr,
                         DWORD outLength = 0) {
    Outcome o;
    // Clears an error left by an earlier call, so a failure that sets none shows as 0 and not as
    // the old code.
    SetLastError(0);
    // The const_cast is there because DeviceIoControl takes its input as a plain void pointer. The
    // byte count goes straight into the outcome whether or not the call succeeds.
    o.ok = DeviceIoControl(h, code, const_cast<void *>(in), inLength, out, outLength, &o.bytes, nullptr) != FALSE;
    o.error = o.ok ? 0 : GetLastError();
    return o;
  }
  static Outcome Control(HANDLE h, DWORD code, const AsioPrepareRequest &r) {
    return Control(h, code, &r, sizeof(r));
  }

  // Takes a fresh handle from open to the state (1..4).
  void Drive(HANDLE h, int state, const AsioPrepareRequest &r = PrepareRequest()) {
    // The states are 1 open, 2 claimed, 3 prepared and 4 running, and the steps add up: state 3
    // runs claim and prepare, state 1 sends nothing. The handle must be in state 1 with no other
    // handle holding the claim, because a claim from any later state fails.
    if (state >= 2) {
      ASSERT_TRUE(Control(h, IOCTL_ASIO_CLAIM).ok);
    }
    if (state >= 3) {
      ASSERT_TRUE(Control(h, IOCTL_ASIO_PREPARE, r).ok) << GetLastError();
    }
    if (state >= 4) {
      ASSERT_TRUE(Control(h, IOCTL_ASIO_START).ok) << GetLastError();
    }
  }

  // A second of capture: no read of this size fills before the test ends it,
  // whether or not the capture path serves reads.
  DWORD LongRead() { return 48000 * rig_->RingState(true).frameBytes; }

  std::unique_ptr<ChannelRig> rig_;
  // The channel path from the last Plug. It stays good across a sample rate change, although the
  // wave filter's own path changes with the rate.
  std::u16string path_;
};

// An OVERLAPPED with its own manual-reset event.
struct Overlapped {
  // The driver and the system write here until the request ends, so this object and the data
  // buffer must both outlive a pending request.
  OVERLAPPED ov;
  Overlapped() {
    std::memset(&ov, 0, sizeof(ov));
    // Manual reset, so a wait or a poll does not use up the signal and the event can be looked at
    // again. It starts unsignalled, which lets a test show that a read refused at once never set
    // it.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // Closes the event without waiting for a request, so a test has to see its pending read end
  // before this object leaves scope.
  ~Overlapped() { CloseHandle(ov.hEvent); }
  // A zero timeout makes this a poll: it tells whether the request has ended without waiting for
  // it.
  bool Signalled() { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  // Lets &ov go directly to ReadFile and WriteFile. The price is that & no longer gives the
  // address of the wrapper; code that wants an Overlapped pointer has to use std::addressof.
  OVERLAPPED *operator&() { return &ov; }
};

// --- every code in every state ------------------------------------------------

struct ControlCase {
  const char *name;
  // Drive brings a fresh handle here before the request is sent.
  int state;  // the handle's state before (1..4)
  DWORD code;
  // A length of 0 also sends a null pointer for that buffer.
  DWORD inLength, outLength;
  DWORD error;  // 0: success
  DWORD bytes;
  // For a refused request this equals the state before, which shows that the refusal moved
  // nothing.
  int after;  // the channel's state after
};

// The two function numbers that the table expects to be unknown to the channel, both as buffered
// requests.
constexpr DWORD kFunction805 = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kFunction80F = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The transfer method sits in the low two bits of a control code, so this value, 0x22201B, differs
// from the claim code although the function number is the same. It shows that the channel compares
// the whole code and not just the number.
constexpr DWORD kClaimNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_NEITHER, FILE_ANY_ACCESS);

// Short rows pass one byte too few, such as 21 of 22. "prepare short open" gives ERROR_GEN_FAILURE
// while "prepare short" gives ERROR_INVALID_PARAMETER, so the state is checked before the length.
// The output word of a rate change is optional: no buffer gives 0 bytes, and a buffer of 8 still
// gives 4. A setting write returns 0 bytes even when it is given room for 4. A refused state
// change is always ERROR_GEN_FAILURE here, because one handle alone cannot meet another owner.
const ControlCase kControlCases[] = {
    // Codes for any state.
    {"rate range", 1, IOCTL_ASIO_GET_RATE_RANGE, 0, 8, 0, 8, 1},
    {"rate range claimed", 2, IOCTL_ASIO_GET_RATE_RANGE, 0, 8, 0, 8, 2},
    {"rate range prepared", 3, IOCTL_ASIO_GET_RATE_RANGE, 0, 8, 0, 8, 3},
    {"rate range running", 4, IOCTL_ASIO_GET_RATE_RANGE, 0, 8, 0, 8, 4},
    {"rate range short", 1, IOCTL_ASIO_GET_RATE_RANGE, 0, 7, ERROR_INVALID_PARAMETER, 0, 1},
    {"query format", 1, IOCTL_ASIO_QUERY_FORMAT, 22, 22, 0, 22, 1},
    {"query format claimed", 2, IOCTL_ASIO_QUERY_FORMAT, 22, 22, 0, 22, 2},
    {"query format prepared", 3, IOCTL_ASIO_QUERY_FORMAT, 22, 22, 0, 22, 3},
    {"query format running", 4, IOCTL_ASIO_QUERY_FORMAT, 22, 22, 0, 22, 4},
    {"query format short input", 1, IOCTL_ASIO_QUERY_FORMAT, 21, 22, ERROR_INVALID_PARAMETER, 0, 1},
    {"query format short output", 4, IOCTL_ASIO_QUERY_FORMAT, 22, 21, ERROR_INVALID_PARAMETER, 0, 4},
    {"get rate", 1, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, 0, 4, 1},
    {"get rate claimed", 2, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, 0, 4, 2},
    {"get rate prepared", 3, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, 0, 4, 3},
    {"get rate running", 4, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, 0, 4, 4},
    {"get rate short", 3, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 3, ERROR_INVALID_PARAMETER, 0, 3},
    // The current rate again: nothing to change in any state.
    {"set rate", 1, IOCTL_ASIO_SET_SAMPLE_RATE, 4, 4, 0, 4, 1},
    {"set rate claimed", 2, IOCTL_ASIO_SET_SAMPLE_RATE, 4, 0, 0, 0, 2},
    {"set rate prepared", 3, IOCTL_ASIO_SET_SAMPLE_RATE, 4, 8, 0, 4, 3},
    {"set rate running", 4, IOCTL_ASIO_SET_SAMPLE_RATE, 4, 4, 0, 4, 4},
    {"set rate short", 1, IOCTL_ASIO_SET_SAMPLE_RATE, 3, 0, ERROR_INVALID_PARAMETER, 0, 1},
    {"dsd support", 1, IOCTL_ASIO_GET_DSD_SUPPORT, 0, 4, 0, 4, 1},
    {"dsd support claimed", 2, IOCTL_ASIO_GET_DSD_SUPPORT, 0, 4, 0, 4, 2},
    {"dsd support prepared", 3, IOCTL_ASIO_GET_DSD_SUPPORT, 0, 4, 0, 4, 3},
    {"dsd support running", 4, IOCTL_ASIO_GET_DSD_SUPPORT, 0, 4, 0, 4, 4},
    {"dsd support short", 2, IOCTL_ASIO_GET_DSD_SUPPORT, 0, 3, ERROR_INVALID_PARAMETER, 0, 2},
    {"urb size", 1, IOCTL_ASIO_GET_URB_SIZE, 0, 4, 0, 4, 1},
    {"urb size claimed", 2, IOCTL_ASIO_GET_URB_SIZE, 0, 4, 0, 4, 2},
    {"urb size prepared", 3, IOCTL_ASIO_GET_URB_SIZE, 0, 4, 0, 4, 3},
    {"urb size running", 4, IOCTL_ASIO_GET_URB_SIZE, 0, 4, 0, 4, 4},
    {"urb size short", 4, IOCTL_ASIO_GET_URB_SIZE, 0, 3, ERROR_INVALID_PARAMETER, 0, 4},
    // No "IN URB Size" stored: the registry's status.
    {"read urb setting absent", 1, IOCTL_ASIO_READ_URB_SIZE_SETTING, 0, 4, ERROR_FILE_NOT_FOUND, 0, 1},
    {"read urb setting absent running", 4, IOCTL_ASIO_READ_URB_SIZE_SETTING, 0, 4, ERROR_FILE_NOT_FOUND, 0, 4},
    {"read urb setting short", 2, IOCTL_ASIO_READ_URB_SIZE_SETTING, 0, 3, ERROR_INVALID_PARAMETER, 0, 2},
    {"write urb setting", 1, IOCTL_ASIO_WRITE_URB_SIZE_SETTING, 4, 0, 0, 0, 1},
    {"write urb setting claimed", 2, IOCTL_ASIO_WRITE_URB_SIZE_SETTING, 4, 0, 0, 0, 2},
    {"write urb setting prepared", 3, IOCTL_ASIO_WRITE_URB_SIZE_SETTING, 4, 0, 0, 0, 3},
    {"write urb setting running", 4, IOCTL_ASIO_WRITE_URB_SIZE_SETTING, 4, 4, 0, 0, 4},
    {"write urb setting short", 3, IOCTL_ASIO_WRITE_URB_SIZE_SETTING, 3, 0, ERROR_INVALID_PARAMETER, 0, 3},
    // The state machine.
    {"claim", 1, IOCTL_ASIO_CLAIM, 0, 0, 0, 0, 2},
    {"claim claimed", 2, IOCTL_ASIO_CLAIM, 0, 0, ERROR_GEN_FAILURE, 0, 2},
    {"claim prepared", 3, IOCTL_ASIO_CLAIM, 0, 0, ERROR_GEN_FAILURE, 0, 3},
    {"claim running", 4, IOCTL_ASIO_CLAIM, 0, 0, ERROR_GEN_FAILURE, 0, 4},
    {"prepare open", 1, IOCTL_ASIO_PREPARE, 20, 0, ERROR_GEN_FAILURE, 0, 1},
    {"prepare", 2, IOCTL_ASIO_PREPARE, 20, 0, 0, 0, 3},
    {"prepare prepared", 3, IOCTL_ASIO_PREPARE, 20, 0, ERROR_GEN_FAILURE, 0, 3},
    {"prepare running", 4, IOCTL_ASIO_PREPARE, 20, 0, ERROR_GEN_FAILURE, 0, 4},
    {"prepare short", 2, IOCTL_ASIO_PREPARE, 19, 0, ERROR_INVALID_PARAMETER, 0, 2},
    {"prepare short open", 1, IOCTL_ASIO_PREPARE, 19, 0, ERROR_GEN_FAILURE, 0, 1},
    {"start open", 1, IOCTL_ASIO_START, 0, 0, ERROR_GEN_FAILURE, 0, 1},
    {"start claimed", 2, IOCTL_ASIO_START, 0, 0, ERROR_GEN_FAILURE, 0, 2},
    {"start", 3, IOCTL_ASIO_START, 0, 0, 0, 0, 4},
    {"start running", 4, IOCTL_ASIO_START, 0, 0, ERROR_GEN_FAILURE, 0, 4},
    {"stop open", 1, IOCTL_ASIO_STOP, 0, 0, ERROR_GEN_FAILURE, 0, 1},
    {"stop claimed", 2, IOCTL_ASIO_STOP, 0, 0, ERROR_GEN_FAILURE, 0, 2},
    {"stop prepared", 3, IOCTL_ASIO_STOP, 0, 0, ERROR_GEN_FAILURE, 0, 3},
    {"stop", 4, IOCTL_ASIO_STOP, 0, 0, 0, 0, 3},
    {"unprepare open", 1, IOCTL_ASIO_UNPREPARE, 0, 0, ERROR_GEN_FAILURE, 0, 1},
    {"unprepare claimed", 2, IOCTL_ASIO_UNPREPARE, 0, 0, ERROR_GEN_FAILURE, 0, 2},
    {"unprepare", 3, IOCTL_ASIO_UNPREPARE, 0, 0, 0, 0, 2},
    {"unprepare running", 4, IOCTL_ASIO_UNPREPARE, 0, 0, ERROR_GEN_FAILURE, 0, 4},
    {"release open", 1, IOCTL_ASIO_RELEASE, 0, 0, ERROR_GEN_FAILURE, 0, 1},
    {"release", 2, IOCTL_ASIO_RELEASE, 0, 0, 0, 0, 1},
    {"release prepared", 3, IOCTL_ASIO_RELEASE, 0, 0, ERROR_GEN_FAILURE, 0, 3},
    {"release running", 4, IOCTL_ASIO_RELEASE, 0, 0, ERROR_GEN_FAILURE, 0, 4},
    // Codes the channel does not have.
    {"function 0x805", 1, kFunction805, 4, 4, ERROR_INVALID_FUNCTION, 0, 1},
    {"function 0x805 running", 4, kFunction805, 0, 0, ERROR_INVALID_FUNCTION, 0, 4},
    {"function 0x80F", 2, kFunction80F, 0, 4, ERROR_INVALID_FUNCTION, 0, 2},
    {"claim's number, another method", 1, kClaimNeither, 0, 0, ERROR_INVALID_FUNCTION, 0, 1},
};

TEST_F(ChannelTest, EveryCodeInEveryState) {
  Plug();
  for (const ControlCase &c : kControlCases) {
    SCOPED_TRACE(c.name);
    // A successful write row leaves 48000 in the key, and the "absent" rows need the value
    // missing. Deleting it for each row keeps the result independent of the order of the table.
    rig_->DeleteDeviceValue(u"IN URB Size");
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Drive(h, c.state);
    // Input: a prepare request, a format query for the current rate, or the
    // current rate; the rest of the buffer is what the driver may write.
    unsigned char in[64], out[64];
    std::memset(in, 0, sizeof(in));
    std::memset(out, 0xEE, sizeof(out));
    AsioPrepareRequest prepare = PrepareRequest();
    AsioFormatQuery query;
    std::memset(&query, 0, sizeof(query));
    // Tag 1 at 48000 Hz is a format the device has, so a query row fails only for its lengths.
    query.FormatTag = 1;
    query.SampleRate = 48000;
    ULONG rate = 48000;
    if (c.code == IOCTL_ASIO_PREPARE) std::memcpy(in, &prepare, sizeof(prepare));
    if (c.code == IOCTL_ASIO_QUERY_FORMAT) std::memcpy(in, &query, sizeof(query));
    // Setting writes borrow the same word as the rate, so 48000 is what the key must hold
    // afterwards. For the rate itself, 48000 is the rate already in force, which is why the
    // running rows succeed and are not busy.
    if (c.code == IOCTL_ASIO_SET_SAMPLE_RATE || c.code == IOCTL_ASIO_WRITE_URB_SIZE_SETTING)
      std::memcpy(in, &rate, sizeof(rate));
    Outcome o = Control(h, c.code, c.inLength ? in : nullptr, c.inLength, c.outLength ? out : nullptr, c.outLength);
    EXPECT_EQ(o.ok, c.error == 0);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(rig_->ChannelState(), c.after);
    // The reply carries no data for this code, so the stored value is read through the rig to see
    // that the write took place.
    if (c.code == IOCTL_ASIO_WRITE_URB_SIZE_SETTING && c.error == 0) {
      uint32_t stored = 0;
      EXPECT_TRUE(rig_->DeviceValue(u"IN URB Size", &stored));
      EXPECT_EQ(stored, rate);
    }
    // Closing walks the handle back, whatever it reached.
    EXPECT_TRUE(CloseHandle(h));
    // State 1 is also what the rig reports when no handle is open at all; it means that nobody
    // holds the claim.
    EXPECT_EQ(rig_->ChannelState(), 1);
    EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
    EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
  }
}

TEST_F(ChannelTest, WhatTheInformationCodesReturn) {
  // The value is stored before the start, so the size in force and the stored setting both begin
  // at 8. They part company below, when a write changes the stored one to 1 and leaves 8 in force.
  Plug("0A12", {{u"IN URB Size", 8}});
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  AsioRateRange range = {0, 0};
  ASSERT_TRUE(Control(h, IOCTL_ASIO_GET_RATE_RANGE, nullptr, 0, &range, sizeof(range)).ok);
  EXPECT_EQ(range.MinimumRate, 44100u);
  EXPECT_EQ(range.MaximumRate, 768000u);
  ULONG value = 0;
  ASSERT_TRUE(Control(h, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &value, sizeof(value)).ok);
  EXPECT_EQ(value, 48000u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_GET_DSD_SUPPORT, nullptr, 0, &value, sizeof(value)).ok);
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_GET_URB_SIZE, nullptr, 0, &value, sizeof(value)).ok);
  EXPECT_EQ(value, 8u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_READ_URB_SIZE_SETTING, nullptr, 0, &value, sizeof(value)).ok);
  EXPECT_EQ(value, 8u);

  // A new setting is stored, read back, and waits for the next start.
  value = 1;
  ASSERT_TRUE(Control(h, IOCTL_ASIO_WRITE_URB_SIZE_SETTING, &value, sizeof(value)).ok);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_READ_URB_SIZE_SETTING, nullptr, 0, &value, sizeof(value)).ok);
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_GET_URB_SIZE, nullptr, 0, &value, sizeof(value)).ok);
  EXPECT_EQ(value, 8u);

  // Formats: both directions at a rate the device has; a rate it lacks fails.
  AsioFormatQuery q;
  std::memset(&q, 0, sizeof(q));
  // Tag 3 selects float samples, hence 32 bits expected in both directions. The same buffer serves
  // as input and output, so the reply overwrites the query.
  q.FormatTag = 3;
  q.SampleRate = 96000;
  Outcome o = Control(h, IOCTL_ASIO_QUERY_FORMAT, &q, sizeof(q), &q, sizeof(q));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.bytes, 22u);
  EXPECT_GT(ULONG(q.RenderChannels), 0u);
  EXPECT_EQ(ULONG(q.RenderBitsPerSample), 32u);
  EXPECT_GT(ULONG(q.CaptureChannels), 0u);
  EXPECT_EQ(ULONG(q.CaptureBitsPerSample), 32u);
  // Only the rate is set again; the other fields are whatever the first reply left in q.
  q.SampleRate = 32000;
  o = Control(h, IOCTL_ASIO_QUERY_FORMAT, &q, sizeof(q), &q, sizeof(q));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(o.bytes, 0u);
  CloseHandle(h);
}

// --- two applications ----------------------------------------------------------

TEST_F(ChannelTest, ASecondClaimIsBusyUntilTheFirstHandleCloses) {
  // Both handles are opened before anything is claimed: opening takes nothing, and ownership
  // begins with the claim.
  Plug();
  HANDLE first = Open(), second = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  Drive(first, 4);
  // A claim against another owner gives ERROR_BUSY, while claiming again on the owner's own handle
  // gives ERROR_GEN_FAILURE. An application can therefore tell "in use elsewhere" from a call out
  // of order.
  Outcome o = Control(second, IOCTL_ASIO_CLAIM);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, DWORD(ERROR_BUSY));
  // The other handle stays open (state 1): its state-bound codes fail, the
  // others work, and the owner's stream runs on.
  EXPECT_EQ(Control(second, IOCTL_ASIO_STOP).error, DWORD(ERROR_GEN_FAILURE));
  ULONG rate = 0;
  EXPECT_TRUE(Control(second, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate)).ok);
  EXPECT_EQ(rig_->ChannelState(), 4);
  // A rate change while the owner streams is busy, and the word still comes back.
  unsigned char buffer[8];
  std::memset(buffer, 0xEE, sizeof(buffer));
  rate = 96000;
  std::memcpy(buffer, &rate, sizeof(rate));
  // The buffer is input and output at once: four bytes go in and there is room for eight. It held
  // 96000 before the call, so a zero in the first word can only have come back from the driver.
  // The call fails and still reports 4 bytes, so a failed outcome here does not mean an untouched
  // buffer.
  o = Control(second, IOCTL_ASIO_SET_SAMPLE_RATE, buffer, 4, buffer, 8);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, DWORD(ERROR_BUSY));
  EXPECT_EQ(o.bytes, 4u);
  ULONG word = 0xFFFFFFFF;
  std::memcpy(&word, buffer, sizeof(word));
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(rig_->SampleRate(), 48000u);

  // The owner closes while still running, without stop, unprepare or release. The close has to do
  // all three, or the claim on the next handle would stay busy.
  ASSERT_TRUE(CloseHandle(first));
  EXPECT_EQ(rig_->ChannelState(), 1);
  EXPECT_TRUE(Control(second, IOCTL_ASIO_CLAIM).ok);
  // Going on to prepare shows that the rings and the streaming mode were let go too, not just the
  // claim.
  EXPECT_TRUE(Control(second, IOCTL_ASIO_PREPARE, PrepareRequest()).ok);
  CloseHandle(second);
}

TEST_F(ChannelTest, ARateChangeFromTheChannelWhenNothingStreams) {
  Plug();
  // This handle never claims: changing the rate needs no ownership, only that nothing streams.
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  unsigned char buffer[8];
  ULONG rate = 96000;
  std::memcpy(buffer, &rate, sizeof(rate));
  Outcome o = Control(h, IOCTL_ASIO_SET_SAMPLE_RATE, buffer, 4, buffer, 8);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.bytes, 4u);
  EXPECT_EQ(rig_->SampleRate(), 96000u);
  uint32_t stored = 0;
  // The new rate must reach the "SampleRate" value as well, since that is what the next start
  // reads.
  EXPECT_TRUE(rig_->DeviceValue(u"SampleRate", &stored));
  EXPECT_EQ(stored, 96000u);
  // The filter is back under its new name; the channel path stays the same.
  EXPECT_NE(rig_->WavePath().find(u"\\wave_96000"), std::u16string::npos);
  EXPECT_EQ(rig_->ChannelPath(), path_);
  // A rate the device lacks.
  rate = 22050;
  std::memcpy(buffer, &rate, sizeof(rate));
  // Refused with no output buffer at all. The rate from the first change must survive, so 96000 is
  // expected below and not the 48000 the device started with.
  o = Control(h, IOCTL_ASIO_SET_SAMPLE_RATE, buffer, 4, nullptr, 0);
  EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(rig_->SampleRate(), 96000u);
  CloseHandle(h);
}

// --- prepare -------------------------------------------------------------------

struct PrepareCase {
  const char *name;
  const char *model;
  // Also the rate used for the format query after the prepare, so that the frame sizes belong to
  // the rate in force.
  uint32_t rate;  // "SampleRate" before the start
  AsioPrepareRequest request;
  DWORD error;
  // Zero means that there is no ring in that direction, and then the ring's other fields are not
  // checked. The test turns frames into bytes with the frame size the channel reports.
  uint32_t captureFrames, renderFrames;  // ring sizes in frames
  // The byte that stands for silence: 0x00 for the PCM and float rows, 0x96 for DSD. In a one-bit
  // stream silence needs as many ones as zeros, and 0x96 is 10010110.
  uint8_t fillByte;
  // Nonzero only in rows with both directions, where it equals the requested frames; a ring for
  // render alone starts empty.
  uint32_t initialFrames;  // stored in the render ring at once
  uint32_t oldFashioned = 0;  // "ForceOldFashionedTransfer" before the start
};

// Ring sizes here are three times the larger of the requested frames and a floor in milliseconds.
// With capture the floor is 1 ms rounded up: 44100 Hz with 32 frames gives 3 * 45 = 135, and with
// 256 frames 3 * 256 = 768. Render alone has a floor of 8 ms, so 3 * 384 = 1152, or 2 ms with
// old-fashioned transfers, so 3 * 96 = 288. Bad counts and directions give
// ERROR_INVALID_PARAMETER; formats or directions the device lacks give ERROR_INVALID_FUNCTION.
// 0x40000000 frames tripled still fit 32 bits, but no longer once multiplied by a frame of two or
// more bytes.
const PrepareCase kPrepareCases[] = {
    {"44100 Hz, 32 frames", "0A12", 44100, PrepareRequest(32), 0, 135, 135, 0x00, 32},
    {"44100 Hz, 256 frames", "0A12", 44100, PrepareRequest(256), 0, 768, 768, 0x00, 256},
    {"render only, 48000 Hz, 64 frames", "0A12", 48000, PrepareRequest(64, 0, 1), 0, 0, 1152, 0x00, 0},
    {"render only, 48000 Hz, 512 frames", "0A14", 48000, PrepareRequest(512, 0, 1), 0, 0, 1536, 0x00, 0},
    {"render only, old-fashioned transfers", "0A12", 48000, PrepareRequest(64, 0, 1), 0, 0, 288, 0x00, 0, 1},
    {"old-fashioned transfers with capture", "0A12", 48000, PrepareRequest(64), 0, 192, 192, 0x00, 64, 1},
    {"capture only, 96000 Hz, 64 frames", "0A12", 96000, PrepareRequest(64, 1, 0), 0, 288, 0, 0x00, 0},
    {"float, 192000 Hz, 128 frames", "0A14", 192000, PrepareRequest(128, 1, 1, 0, 3), 0, 576, 576, 0x00, 128},
    {"DSD", "0A12", 48000, PrepareRequest(64, 1, 1, 1, 1), 0, 192, 192, 0x96, 64},
    {"frames 0", "0A12", 48000, PrepareRequest(0), ERROR_INVALID_PARAMETER, 0, 0, 0, 0},
    {"no direction", "0A12", 48000, PrepareRequest(64, 0, 0), ERROR_INVALID_PARAMETER, 0, 0, 0, 0},
    {"tag 0", "0A12", 48000, PrepareRequest(64, 1, 1, 0, 0), ERROR_INVALID_FUNCTION, 0, 0, 0, 0},
    {"tag 2", "0A12", 48000, PrepareRequest(64, 1, 1, 0, 2), ERROR_INVALID_FUNCTION, 0, 0, 0, 0},
    {"DSD with tag 3", "0A12", 48000, PrepareRequest(64, 1, 1, 1, 3), ERROR_INVALID_FUNCTION, 0, 0, 0, 0},
    {"mode 2", "0A12", 48000, PrepareRequest(64, 1, 1, 2, 1), ERROR_INVALID_FUNCTION, 0, 0, 0, 0},
    {"DSD on a device without it", "0A14", 48000, PrepareRequest(64, 1, 1, 1, 1), ERROR_INVALID_FUNCTION, 0, 0, 0,
     0},
    {"capture on a render-only device", "uac2_render_only", 48000, PrepareRequest(64, 1, 1),
     ERROR_INVALID_FUNCTION, 0, 0, 0, 0},
    {"render-only device", "uac2_render_only", 48000, PrepareRequest(64, 0, 1), 0, 0, 1152, 0x00, 0},
    {"frames beyond any ring", "0A12", 48000, PrepareRequest(0xFFFFFFFF), ERROR_INVALID_PARAMETER, 0, 0, 0, 0},
    {"frames beyond any ring, render only", "0A12", 48000, PrepareRequest(0x40000000, 0, 1),
     ERROR_INVALID_PARAMETER, 0, 0, 0, 0},
};

// Each row runs on its own rig, because the rate, the transfer setting and the model are fixed
// before the driver starts. The fixture's TearDown is called by hand after each row, so handle,
// pool and violation checks apply to every one of them.
TEST_F(ChannelTest, PrepareSizesTheRingsOrRefuses) {
  for (const PrepareCase &c : kPrepareCases) {
    SCOPED_TRACE(c.name);
    // Null from the second row on, after the TearDown at the end of the loop; the first row uses
    // the rig from SetUp.
    if (!rig_) rig_ = std::make_unique<ChannelRig>();
    std::vector<std::pair<std::u16string, uint32_t>> settings = {{u"SampleRate", c.rate},
                                                                 {u"ForceOldFashionedTransfer", c.oldFashioned}};
    // Turns native DSD off for this model, which is what makes it the device without DSD in the
    // table. Its other rows do not ask for DSD.
    if (std::string(c.model) == "0A14") settings.push_back({u"DSDNativeModeSupported", 0});
    Plug(c.model, settings);
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Control(h, IOCTL_ASIO_CLAIM).ok);
    Outcome o = Control(h, IOCTL_ASIO_PREPARE, c.request);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.bytes, 0u);
    ChannelRig::Ring capture = rig_->RingState(true), render = rig_->RingState(false);
    if (c.error) {
      // A refused prepare keeps the claim, so the application can try again on the same handle.
      EXPECT_EQ(rig_->ChannelState(), 2);
      EXPECT_EQ(capture.size, 0u);
      EXPECT_EQ(render.size, 0u);
      // Nothing held: a good prepare follows.
      AsioPrepareRequest good = c.request;
      // Replaces every field that a failing row may have spoilt but leaves the percent. Capture is
      // asked for only where the model has it; on the render-only one even a good request would be
      // refused otherwise.
      good.FramesPerBuffer = 64;
      good.InputActive = std::string(c.model) != "uac2_render_only";
      good.OutputActive = 1;
      good.Dsd = 0;
      good.FormatTag = 1;
      EXPECT_TRUE(Control(h, IOCTL_ASIO_PREPARE, good).ok);
    } else {
      EXPECT_EQ(rig_->ChannelState(), 3);
      // Frame sizes as the format query reports them for the prepared tag.
      AsioFormatQuery q;
      std::memset(&q, 0, sizeof(q));
      q.FormatTag = c.request.FormatTag;
      q.SampleRate = c.rate;
      ASSERT_TRUE(Control(h, IOCTL_ASIO_QUERY_FORMAT, &q, sizeof(q), &q, sizeof(q)).ok);
      // Bits times channels over eight: two channels of 32 bits make 8 bytes a frame, so 192
      // frames make a ring of 1536 bytes. For a direction that is absent both sides of the size
      // check are zero.
      const uint32_t captureFrame = q.CaptureChannels * q.CaptureBitsPerSample / 8;
      const uint32_t renderFrame = q.RenderChannels * q.RenderBitsPerSample / 8;
      EXPECT_EQ(capture.size, c.captureFrames * captureFrame);
      EXPECT_EQ(render.size, c.renderFrames * renderFrame);
      if (c.captureFrames) {
        EXPECT_EQ(capture.frameBytes, captureFrame);
        EXPECT_EQ(capture.fillByte, c.fillByte);
        EXPECT_EQ(capture.fill, 0u);
      }
      if (c.renderFrames) {
        EXPECT_EQ(render.frameBytes, renderFrame);
        EXPECT_EQ(render.fillByte, c.fillByte);
        EXPECT_EQ(render.fill, c.initialFrames * renderFrame);
        // The ring is filled ahead but nothing has begun to take from it; that waits for the
        // start.
        EXPECT_FALSE(render.started);
      }
      EXPECT_EQ(rig_->PreparedDsd(), c.request.Dsd);
      EXPECT_EQ(rig_->PreparedTag(), c.request.FormatTag);
      if (c.initialFrames) {
        // Takes the bytes themselves, since the fill level alone would not show that the ring
        // holds the right silence, for example 0x96 for DSD.
        std::vector<uint8_t> silence = rig_->TakeRenderRing();
        EXPECT_EQ(silence.size(), size_t(c.initialFrames) * renderFrame);
        EXPECT_EQ(silence, std::vector<uint8_t>(silence.size(), c.fillByte));
      }
      // Unprepare gives everything back: the mode too.
      EXPECT_TRUE(Control(h, IOCTL_ASIO_UNPREPARE).ok);
      EXPECT_EQ(rig_->RingState(false).size, 0u);
      // Dsd 0 and tag 1 are the resting mode. Without this reset a DSD or float prepare would
      // leave its format behind for the next user of the device.
      EXPECT_EQ(rig_->PreparedDsd(), 0u);
      EXPECT_EQ(rig_->PreparedTag(), 1u);
    }
    // Has to come before TearDown, which counts open handles. In the refused rows this also undoes
    // the good prepare.
    CloseHandle(h);
    TearDown();
  }
  rig_ = std::make_unique<ChannelRig>();  // for the fixture's own tear-down
}

TEST_F(ChannelTest, PrepareRereadsTheMarginAndKeepsThePercent) {
  Plug("0A12", {{u"USB Margin", 40}});
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_CLAIM).ok);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_PREPARE, PrepareRequest(64, 1, 1, 0, 1, 150)).ok);
  EXPECT_EQ(rig_->UsbMarginInForce(), 40u);
  // The request asked for 150 percent; the channel caps it at 100. The 30 asked for below is taken
  // as it is.
  EXPECT_EQ(rig_->BufferPercent(), 100u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_UNPREPARE).ok);
  // Gone from the key: the last value read stays in force.
  rig_->DeleteDeviceValue(u"USB Margin");
  ASSERT_TRUE(Control(h, IOCTL_ASIO_PREPARE, PrepareRequest(64, 1, 1, 0, 1, 30)).ok);
  EXPECT_EQ(rig_->UsbMarginInForce(), 40u);
  EXPECT_EQ(rig_->BufferPercent(), 30u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_UNPREPARE).ok);
  // A new value is taken at the next prepare with both rings.
  rig_->SetDeviceValue(u"USB Margin", 64);
  // A render-only prepare does not read the margin again, so the old 40 stays although the key now
  // says 64. The prepare with both directions that follows picks it up.
  ASSERT_TRUE(Control(h, IOCTL_ASIO_PREPARE, PrepareRequest(64, 0, 1)).ok);
  EXPECT_EQ(rig_->UsbMarginInForce(), 40u);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_UNPREPARE).ok);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_PREPARE, PrepareRequest(64, 1, 1)).ok);
  EXPECT_EQ(rig_->UsbMarginInForce(), 64u);
  CloseHandle(h);
}

TEST_F(ChannelTest, ARenderOnlyDeviceReportsNoCaptureFormat) {
  Plug("uac2_render_only");
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  AsioFormatQuery q;
  // Filled with 0xEE so that the zeros expected for capture must have been written by the driver
  // and were not there before.
  std::memset(&q, 0xEE, sizeof(q));
  q.FormatTag = 1;
  q.SampleRate = 48000;
  ASSERT_TRUE(Control(h, IOCTL_ASIO_QUERY_FORMAT, &q, sizeof(q), &q, sizeof(q)).ok);
  EXPECT_GT(ULONG(q.RenderChannels), 0u);
  EXPECT_GT(ULONG(q.RenderBitsPerSample), 0u);
  EXPECT_EQ(ULONG(q.CaptureChannels), 0u);
  EXPECT_EQ(ULONG(q.CaptureBitsPerSample), 0u);
  CloseHandle(h);
}

// --- start, reads and writes ---------------------------------------------------

TEST_F(ChannelTest, StartStreamsBothDirectionsAndStopEndsThem) {
  Plug();
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Drive(h, 3);
  // Preparing alone starts no USB traffic; the users appear with the start and go with the stop.
  EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_START).ok);
  EXPECT_TRUE(rig_->AsioRunning());
  EXPECT_GT(rig_->UsbStreamingUsers(true), 0);
  EXPECT_GT(rig_->UsbStreamingUsers(false), 0);
  // Taken after the start and compared after the sleep, so that the counts prove transfers go on
  // completing and not just that some were submitted. The bounds for 200 ms are loose, so a slow
  // machine does not fail the test.
  const uint64_t capture = rig_->Completions(true), render = rig_->Completions(false);
  Sleep(200);
  EXPECT_GT(rig_->Completions(true), capture + 100);
  EXPECT_GT(rig_->Completions(false), render + 10);
  ASSERT_TRUE(Control(h, IOCTL_ASIO_STOP).ok);
  EXPECT_FALSE(rig_->AsioRunning());
  EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
  EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
  // Stopped rings start over with their initial fill.
  EXPECT_EQ(rig_->RingState(false).fill, 64 * rig_->RingState(false).frameBytes);
  EXPECT_EQ(rig_->RingState(true).fill, 0u);
  // And start again.
  ASSERT_TRUE(Control(h, IOCTL_ASIO_START).ok);
  Sleep(50);
  EXPECT_GT(rig_->UsbStreamingUsers(true), 0);
  // Closes while the second run is going, so the close itself has to end the stream in both
  // directions.
  CloseHandle(h);
  EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
  EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
}

TEST_F(ChannelTest, ReadsBeforeStartFailAndReadsQueuedAtStopAreCancelled) {
  Plug();
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Drive(h, 3);
  // Taken once the handle is prepared, because the frame size comes from the capture ring. The
  // short length is one buffer of 64 frames; the long one cannot fill during the test.
  const DWORD bytes = 64 * rig_->RingState(true).frameBytes, longBytes = LongRead();
  std::vector<uint8_t> a(longBytes), b(longBytes);
  Overlapped ova, ovb;
  EXPECT_FALSE(ReadFile(h, a.data(), bytes, nullptr, &ova));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  // A read refused at once never becomes pending, so its event stays unset and the same structure
  // can be used again after the start.
  EXPECT_FALSE(ova.Signalled());
  EXPECT_FALSE(WriteFile(h, a.data(), bytes, nullptr, &ovb));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));

  ASSERT_TRUE(Control(h, IOCTL_ASIO_START).ok);
  // Two reads queued: the driver returns pending and leaves them alone.
  EXPECT_FALSE(ReadFile(h, a.data(), longBytes, nullptr, &ova));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_FALSE(ReadFile(h, b.data(), longBytes, nullptr, &ovb));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  Sleep(20);
  EXPECT_FALSE(ova.Signalled());
  EXPECT_EQ(DWORD(ova.ov.Internal), 0x103u);  // STATUS_PENDING: nobody completed it
  // A write with a capture ring goes straight into the render ring (which
  // nobody takes from before the first read is complete).
  std::vector<uint8_t> out(bytes, 0x5A);
  Overlapped ovw;
  DWORD written = 0;
  // Returns TRUE even on an overlapped handle: with a capture ring the data is copied during the
  // call, and the write never becomes pending.
  EXPECT_TRUE(WriteFile(h, out.data(), bytes, &written, &ovw));
  EXPECT_EQ(written, bytes);
  // The ring already held 64 frames of silence, and the write adds 64 more. With 8-byte frames
  // that is 512 + 512 = 1024 bytes, twice one buffer. The sum relies on capture and render frames
  // having the same size, as bytes was worked out from the capture ring.
  EXPECT_EQ(rig_->RingState(false).fill, 2 * bytes);

  ASSERT_TRUE(Control(h, IOCTL_ASIO_STOP).ok);
  // std::addressof is needed because & on the wrapper gives the inner OVERLAPPED and not the
  // wrapper itself.
  for (Overlapped *ov : {std::addressof(ova), std::addressof(ovb)}) {
    ASSERT_EQ(WaitForSingleObject(ov->ov.hEvent, 1000), WAIT_OBJECT_0);
    // Starts at a value no result would have, so the zero checked below must have been written by
    // the call.
    DWORD got = 77;
    EXPECT_FALSE(GetOverlappedResult(h, &ov->ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(got, 0u);
  }
  // Stopped: reads fail again.
  EXPECT_FALSE(ReadFile(h, a.data(), bytes, nullptr, &ova));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  CloseHandle(h);
}

TEST_F(ChannelTest, ACancelledReadEndsAndOthersStayQueued) {
  Plug();
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Drive(h, 4);
  const DWORD bytes = LongRead();
  std::vector<uint8_t> a(bytes), b(bytes);
  Overlapped ova, ovb;
  EXPECT_FALSE(ReadFile(h, a.data(), bytes, nullptr, &ova));
  EXPECT_FALSE(ReadFile(h, b.data(), bytes, nullptr, &ovb));
  // Names one OVERLAPPED, so only that read is cancelled. A call with null here would cancel every
  // read on the handle, and the check on the second one would fail.
  EXPECT_TRUE(CancelIoEx(h, &ova.ov));
  ASSERT_EQ(WaitForSingleObject(ova.ov.hEvent, 1000), WAIT_OBJECT_0);
  DWORD got = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &ova.ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(ovb.Signalled());
  // Closing the handle ends the other one.
  CloseHandle(h);
  ASSERT_EQ(WaitForSingleObject(ovb.ov.hEvent, 1000), WAIT_OBJECT_0);
  // The file handle is gone by now, so GetOverlappedResult cannot be asked. The final status is
  // read from the structure, which stays valid because it and its event belong to the test.
  EXPECT_EQ(DWORD(ovb.ov.Internal), 0xC0000120u);  // STATUS_CANCELLED
  EXPECT_EQ(rig_->ChannelState(), 1);
}

TEST_F(ChannelTest, RenderOnlyWritesGoThroughTheWriteThread) {
  Plug();
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Drive(h, 4, PrepareRequest(64, 0, 1));
  const ChannelRig::Ring ring = rig_->RingState(false);
  // The same 1152 frames as in the prepare table. The size also shows that 64 more frames fit, so
  // the write below does not have to wait for room.
  ASSERT_EQ(ring.size, 1152 * ring.frameBytes);
  const DWORD bytes = 64 * ring.frameBytes;
  std::vector<uint8_t> out(bytes, 0x33);
  Overlapped ov;
  DWORD written = 0;
  // With render alone the write may end during the call or later on another thread. Both are
  // right, so the test accepts either and checks only the byte count.
  BOOL done = WriteFile(h, out.data(), bytes, &written, &ov);
  if (!done) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(WaitForSingleObject(ov.ov.hEvent, 1000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(h, &ov.ov, &written, FALSE));
  }
  EXPECT_EQ(written, bytes);
  // Reads have no ring here.
  std::vector<uint8_t> in(bytes);
  Overlapped ovr;
  EXPECT_FALSE(ReadFile(h, in.data(), bytes, nullptr, &ovr));
  // Not ERROR_GEN_FAILURE: this handle is the running owner, and what it lacks is a capture ring.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
  EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
}

TEST_F(ChannelTest, OnlyTheRunningOwnerReadsAndWrites) {
  Plug();
  HANDLE owner = Open(true), other = Open(true);
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  Drive(owner, 4);
  const DWORD bytes = 64 * rig_->RingState(true).frameBytes;
  std::vector<uint8_t> buffer(bytes, 0x11);
  // One structure serves both requests, since each is refused at once and none is left pending.
  Overlapped ov;
  EXPECT_FALSE(ReadFile(other, buffer.data(), bytes, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  // Taken between the two requests while the owner runs. It holds still because no read completes
  // here, so a change could only come from the other handle's write.
  const uint32_t fill = rig_->RingState(false).fill;
  EXPECT_FALSE(WriteFile(other, buffer.data(), bytes, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(rig_->RingState(false).fill, fill);
  CloseHandle(other);
  CloseHandle(owner);
}

// Reads issued over and over while the owner starts and stops and another
// handle asks questions: every read ends (served never, the data paths are
// not in this test), none outlives the stop it raced with.
struct Reader {
  HANDLE handle;
  DWORD bytes;
  // Set by the test thread and read by the reader, hence atomic. The counters are plain integers:
  // only the reader changes them, and the test reads them after waiting for the thread to end.
  std::atomic<bool> quit{false};
  // cancelled counts reads ended by a stop, refused those issued while stopped. Whatever fits
  // neither goes into other, which the test expects to stay 0.
  int cancelled = 0, refused = 0, other = 0;
};

DWORD WINAPI ReadUntilTold(LPVOID p) {
  auto *r = static_cast<Reader *>(p);
  std::vector<uint8_t> buffer(r->bytes);
  Overlapped ov;
  while (!r->quit) {
    // Success at once would mean that a second of audio had been there, so it counts as
    // unexpected.
    if (ReadFile(r->handle, buffer.data(), r->bytes, nullptr, &ov)) {
      ++r->other;
      continue;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      // A stop ends it; the owner stops at least every few milliseconds.
      if (WaitForSingleObject(ov.ov.hEvent, 1000) != WAIT_OBJECT_0) {
        ++r->other;
        CancelIoEx(r->handle, &ov.ov);
        // Waits without limit after the cancel, because the system may write to the buffer and the
        // structure until the read has ended. Going round the loop or returning earlier would
        // reuse or free memory still in use.
        WaitForSingleObject(ov.ov.hEvent, INFINITE);
        continue;
      }
      DWORD got = 0;
      if (!GetOverlappedResult(r->handle, &ov.ov, &got, FALSE) && GetLastError() == ERROR_OPERATION_ABORTED)
        ++r->cancelled;
      else
        ++r->other;
    } else if (error == ERROR_GEN_FAILURE) {
      ++r->refused;
      // The channel is stopped at this moment; the pause keeps the loop from spinning until the
      // next start.
      Sleep(1);
    } else {
      ++r->other;
    }
  }
  return 0;
}

// Drives the second handle, which never owns the channel. Its counters follow the same rule as the
// reader's: written by the thread, read once it has ended.
struct Asker {
  HANDLE handle;
  std::atomic<bool> quit{false};
  int busy = 0, answered = 0, other = 0;
};

DWORD WINAPI AskUntilTold(LPVOID p) {
  auto *a = static_cast<Asker *>(p);
  while (!a->quit) {
    ULONG rate = 0;
    DWORD n = 0;
    // This code works in any state, so it has to succeed with the same rate on each round,
    // whatever start or stop is going on.
    if (DeviceIoControl(a->handle, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate), &n, nullptr) &&
        rate == 48000)
      ++a->answered;
    else
      ++a->other;
    // Must fail as busy each time: the owner holds its claim through both start and stop. A claim
    // that got through would count as other and fail the test.
    if (!DeviceIoControl(a->handle, IOCTL_ASIO_CLAIM, nullptr, 0, nullptr, 0, &n, nullptr) &&
        GetLastError() == ERROR_BUSY)
      ++a->busy;
    else
      ++a->other;
    Sleep(1);
  }
  return 0;
}

TEST_F(ChannelTest, ReadsRacingStartsAndStopsAllEnd) {
  Plug();
  HANDLE owner = Open(true), other = Open();
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // The claim is taken before the threads run; otherwise the asker could win it and the owner's
  // starts would fail. It also gives LongRead a ring to take the frame size from.
  Drive(owner, 3);
  Reader reader;
  reader.handle = owner;
  reader.bytes = LongRead();
  Asker asker;
  asker.handle = other;
  HANDLE threads[2] = {CreateThread(nullptr, 0, ReadUntilTold, &reader, 0, nullptr),
                       CreateThread(nullptr, 0, AskUntilTold, &asker, 0, nullptr)};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Control(owner, IOCTL_ASIO_START).ok);
    // Runs last 3, 4 or 5 ms and pauses 1 or 2 ms. The two cycles have different lengths, so stops
    // meet the reader at different points of its loop.
    Sleep(3 + i % 3);
    ASSERT_TRUE(Control(owner, IOCTL_ASIO_STOP).ok);
    Sleep(1 + i % 2);
  }
  // Told to quit only after the last stop, so a read still pending has been cancelled and a new
  // one is refused. The reader therefore cannot hang on a read that nothing ends.
  reader.quit = true;
  asker.quit = true;
  // Five seconds leave room for one full timeout in the reader. The threads must be over before
  // the counters are read and the handles they use are closed.
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 5000), WAIT_OBJECT_0);
  EXPECT_GT(reader.cancelled, 0);
  EXPECT_GT(reader.refused, 0);
  EXPECT_EQ(reader.other, 0);
  EXPECT_GT(asker.busy, 0);
  EXPECT_GT(asker.answered, 0);
  EXPECT_EQ(asker.other, 0);
  CloseHandle(threads[0]);
  CloseHandle(threads[1]);
  CloseHandle(other);
  CloseHandle(owner);
  EXPECT_EQ(rig_->ChannelState(), 1);
}

// --- cleanup ---------------------------------------------------------------------

TEST_F(ChannelTest, ClosingFromEveryStateLeavesTheDeviceClaimable) {
  Plug();
  // The engine keeps what it set up at its first start until the device goes.
  HANDLE warm = Open();
  ASSERT_NE(warm, INVALID_HANDLE_VALUE);
  Drive(warm, 4);
  CloseHandle(warm);
  // The reference for the rounds below. It is taken after the warm run, so what the engine keeps
  // does not look like a leak.
  const size_t pool = rig_->StreamingPoolBlocks();
  for (int state = 1; state <= 4; ++state) {
    for (bool pendingRead : {false, true}) {
      // A read can be queued only while running, which leaves five rounds: one for each of states
      // 1 to 3 and two for state 4.
      if (pendingRead && state != 4) continue;
      SCOPED_TRACE(state);
      HANDLE h = Open(true);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      Drive(h, state);
      Overlapped ov;
      // LongRead takes its size from the capture ring, which exists only from prepare on, so the
      // other states use a token size.
      std::vector<uint8_t> buffer(state == 4 ? LongRead() : 64);
      if (pendingRead) {
        EXPECT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), nullptr, &ov));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
      }
      EXPECT_TRUE(CloseHandle(h));
      if (pendingRead) {
        ASSERT_EQ(WaitForSingleObject(ov.ov.hEvent, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(DWORD(ov.ov.Internal), 0xC0000120u);  // STATUS_CANCELLED
      }
      EXPECT_EQ(rig_->ChannelState(), 1);
      EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
      EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
      EXPECT_EQ(rig_->RingState(true).size, 0u);
      EXPECT_EQ(rig_->RingState(false).size, 0u);
      // A DSD prepare needs the device to itself: nothing of the last one is held.
      HANDLE next = Open();
      ASSERT_NE(next, INVALID_HANDLE_VALUE);
      Drive(next, 3, PrepareRequest(64, 1, 1, 1, 1));
      EXPECT_TRUE(CloseHandle(next));
      // Compared after the DSD round as well, so neither the close under test nor the one after it
      // may add a block.
      EXPECT_EQ(rig_->StreamingPoolBlocks(), pool);
    }
  }
}

// --- removal ---------------------------------------------------------------------

TEST_F(ChannelTest, AfterRemovalEveryRequestMeetsAClosedDevice) {
  Plug();
  HANDLE owner = Open(true), other = Open();
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  Drive(owner, 4);
  const DWORD bytes = LongRead();
  std::vector<uint8_t> buffer(bytes);
  Overlapped queued;
  EXPECT_FALSE(ReadFile(owner, buffer.data(), bytes, nullptr, &queued));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));

  // The handles stay open across this, so everything below is sent on handles the channel accepted
  // earlier.
  rig_->QueryRemoveThenCancel();
  // Removal stopped the stream, ended the queued read and gave the rings back.
  ASSERT_EQ(WaitForSingleObject(queued.ov.hEvent, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(DWORD(queued.ov.Internal), 0xC0000120u);  // STATUS_CANCELLED
  EXPECT_FALSE(rig_->AsioRunning());
  EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
  EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
  EXPECT_EQ(rig_->RingState(true).size, 0u);

  // Chosen to fail in different ways on a live device: a working query, a claim, two calls out of
  // state and an unknown code. One answer for all of them shows that the removal check comes
  // before the code and the state are looked at.
  const DWORD codes[] = {IOCTL_ASIO_GET_SAMPLE_RATE, IOCTL_ASIO_CLAIM, IOCTL_ASIO_STOP, IOCTL_ASIO_RELEASE, kFunction805};
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    ULONG value = 0;
    Outcome o = Control(other, code, nullptr, 0, &value, sizeof(value));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, DWORD(ERROR_ACCESS_DENIED));  // STATUS_DELETE_PENDING
    EXPECT_EQ(o.bytes, 0u);
  }
  Overlapped ov;
  EXPECT_FALSE(ReadFile(owner, buffer.data(), bytes, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(WriteFile(owner, buffer.data(), bytes, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // No new handle either.
  HANDLE late = Open();
  EXPECT_EQ(late, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Closing still succeeds although requests are refused; TearDown needs both handles gone before
  // it unplugs.
  EXPECT_TRUE(CloseHandle(owner));
  EXPECT_TRUE(CloseHandle(other));
}

TEST_F(ChannelTest, SurpriseRemovalWhileStreaming) {
  Plug();
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Drive(h, 4);
  std::vector<uint8_t> buffer(LongRead());
  Overlapped queued;
  EXPECT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), nullptr, &queued));
  // Gives the stream time to get going, so the removal meets transfers in flight and not a start
  // that has only just returned.
  Sleep(30);
  rig_->SurpriseRemoval();
  ASSERT_EQ(WaitForSingleObject(queued.ov.hEvent, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(DWORD(queued.ov.Internal), 0xC0000120u);  // STATUS_CANCELLED
  EXPECT_EQ(rig_->UsbStreamingUsers(true), 0);
  EXPECT_EQ(rig_->UsbStreamingUsers(false), 0);
  EXPECT_EQ(Control(h, IOCTL_ASIO_STOP).error, DWORD(ERROR_ACCESS_DENIED));
  // The application closes its handle; cleanup meets the closed gate.
  EXPECT_TRUE(CloseHandle(h));
  // Unplugs after the close, so the device goes only once the last handle has gone. TearDown calls
  // Unplug again, so the rig has to accept a second call.
  rig_->Unplug();
}

TEST_F(ChannelTest, TheHandleTellsWhetherTheDeviceIsPowered) {
  Plug();
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BOOL on = FALSE;
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_TRUE(on);
  // The numbers are DEVICE_POWER_STATE values, which start at 0 for unspecified; D0 is therefore 1
  // and D3 is 4.
  ASSERT_EQ(rig_->SetDevicePower(4), 0);  // D3
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_FALSE(on);
  ASSERT_EQ(rig_->SetDevicePower(1), 0);  // D0
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_TRUE(on);
  CloseHandle(h);
}

// --- request routing now that the channel exists ----------------------------------

TEST_F(ChannelTest, ASecondCreateOnOneFileLeavesTheFirstContext) {
  Plug();
  bool kept = false;
  // The cast makes the signed status comparable with the unsigned literal. The second create has
  // to fail without touching the context of the first, or the close of that file could no longer
  // find what to release.
  EXPECT_EQ(uint32_t(rig_->SecondCreateOnOneFile(&kept)), 0xC0000001u);  // STATUS_UNSUCCESSFUL
  EXPECT_TRUE(kept);
  EXPECT_EQ(rig_->ChannelState(), 1);  // the handle's close released its claim
}

}  // namespace
