// Fixture of the user-mode tests: a rig machine; every verifier finding the
// test did not take fails it, as does a handle left open.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "iodrv_ioctl.h"
#include "tvq7sim/win32.h"
#include "win32_rig.h"

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override { rig_ = std::make_unique<Win32Rig>(); }
  void TearDown() override {
    EXPECT_EQ(tvq7sim::win32::OpenHandleCount(), 0u) << "handles left open";
    rig_->UnplugAll();
    EXPECT_EQ(rig_->DriverPoolBlocks(), 0u);
    EXPECT_EQ(rig_->Violations(), std::vector<std::string>{}) << rig_->ViolationDetails();
    rig_.reset();
  }

  HANDLE Open(const std::u16string &path, bool overlapped, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // A synchronous control request on its own handle.
  static bool Sync(HANDLE h, DWORD code, const void *in, DWORD inLength, void *out = nullptr, DWORD outLength = 0,
                   DWORD *got = nullptr) {
    DWORD n = 0;
    return DeviceIoControl(h, code, const_cast<void *>(in), inLength, out, outLength, got ? got : &n, nullptr) !=
           FALSE;
  }
  static void SetMode(HANDLE h, ULONG mode, ULONG delayMs = 0) {
    IODRV_MODE_REQUEST m = {mode, delayMs};
    ASSERT_TRUE(Sync(h, IOCTL_IODRV_SET_MODE, &m, sizeof(m)));
  }
  static IODRV_STATS Stats(HANDLE h) {
    IODRV_STATS s;
    std::memset(&s, 0, sizeof(s));
    EXPECT_TRUE(Sync(h, IOCTL_IODRV_GET_STATS, nullptr, 0, &s, sizeof(s)));
    return s;
  }

  std::unique_ptr<Win32Rig> rig_;
};

// An OVERLAPPED with its own manual-reset event.
struct Overlapped {
  OVERLAPPED ov;
  Overlapped() {
    std::memset(&ov, 0, sizeof(ov));
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Overlapped() { CloseHandle(ov.hEvent); }
  bool Signalled() { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  OVERLAPPED *operator&() { return &ov; }
};
