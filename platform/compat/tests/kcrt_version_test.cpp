/*
 * Checks VersionReaches against a table of running versions and NTDDI values with hand-written
 * expected answers. Each row runs as its own parameterized test, so one wrong row does not hide
 * the others.
 */
#include "kcrt_version.h"

#include <gtest/gtest.h>

namespace {

using tvq7kcrt::OsVersion;
using tvq7kcrt::VersionReaches;

struct VersionCase {
  OsVersion os;
  unsigned long ntddi;
  bool reaches;
};

class VersionReachesTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionReachesTest, ComparesLikeTheWdkHelper) {
  const VersionCase &c = GetParam();
  // The build is streamed before std::hex, so only the NTDDI value prints in hexadecimal.
  EXPECT_EQ(VersionReaches(c.os, c.ntddi), c.reaches)
      << c.os.Major << "." << c.os.Minor << " sp" << c.os.ServicePackMajor << " build "
      << c.os.Build << " against 0x" << std::hex << c.ntddi;
}

// Fields are major, minor, service pack, build; before major version 10 the build plays no part in
// the comparison.
const OsVersion kWin7{6, 1, 0, 7600};
const OsVersion kWin7Sp1{6, 1, 1, 7601};
const OsVersion kWin81{6, 3, 0, 9600};
const OsVersion kWin10First{10, 0, 0, 10240};
const OsVersion kWin10_1809{10, 0, 0, 17763};
const OsVersion kWin10_22H2{10, 0, 0, 19045};

// Build 17763 meets release 6, whose first build is 17763, but not release 7, which needs 18362.
// Release 0xFFFF lies past the table and yields false before any lookup. Version 11 wins on major
// alone, even with build 1.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionReachesTest,
    ::testing::Values(
        // Major and minor decide first.
        VersionCase{kWin7, 0x06010000, true}, VersionCase{kWin7, 0x06020000, false},
        VersionCase{kWin81, 0x06020000, true}, VersionCase{kWin81, 0x0A000000, false},
        VersionCase{kWin10First, 0x06020000, true}, VersionCase{kWin10First, 0x06030000, true},
        // Service packs before Windows 10.
        VersionCase{kWin7, 0x06010100, false}, VersionCase{kWin7Sp1, 0x06010100, true},
        // Windows 10 releases by first build.
        VersionCase{kWin10First, 0x0A000000, true}, VersionCase{kWin10First, 0x0A000001, false},
        VersionCase{kWin10_1809, 0x0A000006, true}, VersionCase{kWin10_1809, 0x0A000007, false},
        VersionCase{kWin10_22H2, 0x0A000008, true},
        // A release the table does not know is not claimed.
        VersionCase{kWin10_22H2, 0x0A000009, false}, VersionCase{kWin10_22H2, 0x0A00FFFF, false},
        // A later major version reaches every Windows 10 release.
        VersionCase{OsVersion{11, 0, 0, 1}, 0x0A000009, true}));

}  // namespace
