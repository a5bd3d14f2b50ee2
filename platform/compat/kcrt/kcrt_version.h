// Whether a running kernel's version reaches an NTDDI_* version. Plain C++ so
// it is tested on Linux; the Windows image feeds it RtlGetVersion's answer.
#pragma once

namespace tvq7kcrt {

struct OsVersion {
  unsigned long Major;
  unsigned long Minor;
  unsigned long ServicePackMajor;
  unsigned long Build;
};

// ntddi: 0xMMmmSSss as the NTDDI_* constants. Before Windows 10 the third
// byte is the service pack; from Windows 10 on the low word names a release,
// which is reached when the build is at least that release's first build.
// A release this table does not know is taken as not reached.
inline bool VersionReaches(const OsVersion &os, unsigned long ntddi) {
  unsigned long major = (ntddi >> 24) & 0xFF;
  unsigned long minor = (ntddi >> 16) & 0xFF;
  if (os.Major != major) return os.Major > major;
  if (os.Minor != minor) return os.Minor > minor;
  if (major < 10) return os.ServicePackMajor >= ((ntddi >> 8) & 0xFF);

  static const unsigned long kFirstBuild[] = {
      10240,  // 0x0A000000 first release
      10586,  // 0x0A000001
      14393,  // 0x0A000002
      15063,  // 0x0A000003
      16299,  // 0x0A000004
      17134,  // 0x0A000005
      17763,  // 0x0A000006
      18362,  // 0x0A000007
      19041,  // 0x0A000008
  };
  unsigned long release = ntddi & 0xFFFF;
  if (release >= sizeof(kFirstBuild) / sizeof(kFirstBuild[0])) return false;
  return os.Build >= kFirstBuild[release];
}

}  // namespace tvq7kcrt
