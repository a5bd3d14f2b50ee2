// The machine behind the user-mode tests, in plain C++ types so that the
// tests themselves see only windows.h: a virtual-time machine with the I/O
// test driver installed and devices plugged on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Win32Rig {
 public:
  Win32Rig();
  ~Win32Rig();

  // Plugs a device whose read/write method is "BUFFERED", "DIRECT" or
  // "NEITHER"; returns its interface path as SetupAPI gives it
  // ("\\?\...#{guid}\iodrv").
  std::u16string Plug(const std::string &method);
  void UnplugAll();

  // Verifier findings so far (check names); Take removes one.
  std::vector<std::string> Violations();
  bool TakeViolation(const std::string &check);
  std::string ViolationDetails();  // every finding so far, described
  size_t DriverPoolBlocks();
  int64_t NowMs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
