// The I/O test driver's user-mode client as a Windows program: the same
// code the stand-in's tests run, built against the real headers and kernel32.
//   iodrv_client.exe \\?\ROOT#...#{5b1f0e6a-8f43-4c1e-9a0b-2d7c4e6f1a10}\iodrv
#include <windows.h>

#include <cstdio>

#include "io_client.h"

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: iodrv_client DEVICE_PATH\n");
    return 1;
  }
  std::string error = RunIoClient(argv[1]);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("{\"ok\": true}\n");
  return 0;
}
