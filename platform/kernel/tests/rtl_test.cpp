// Counted and bounded strings, version queries, debug output and trace events.
#include <ntstrsafe.h>
#include <wdm.h>

#include <string>

#include "tvq7_trace.h"
#include "tvq7sim/gtest_machine.h"

namespace {

// Exercises string, formatting, memory, version and trace routines by calling them and comparing
// statuses, lengths and contents with known answers. Text builds its result from Length alone, so
// a counted string without a terminator can still be compared. The string and memory tests set up
// no machine. The version and trace tests need one to exist before the calls, because those calls
// take no machine argument and answer from the current one. Tables of cases drive the compare,
// integer and version tests.
std::u16string Text(PCUNICODE_STRING s) {
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

class RtlTest : public tvq7sim::MachineTest {};

struct CompareCase {
  const char16_t *a, *b;
  bool caseInsensitive;
  int sign;
};

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, OrdersLikeWindows) {
  const CompareCase &c = GetParam();
  UNICODE_STRING a, b;
  RtlInitUnicodeString(&a, c.a);
  RtlInitUnicodeString(&b, c.b);
  LONG r = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
  // Only the sign of the result is checked, since its size carries no promise. The expression
  // reduces it to -1, 0 or 1: a result of 32 gives 1 - 0 = 1.
  EXPECT_EQ((r > 0) - (r < 0), c.sign);
  // Equality must agree with the ordering under the same case flag, so equal is expected exactly
  // where the sign is 0.
  EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
}

// With case respected, 'a' (0x61) sorts after 'A' (0x41), hence the 1. A string that is a prefix
// of the other sorts first, and the accented pair needs case folding beyond ASCII.
INSTANTIATE_TEST_SUITE_P(Cases, CompareTest,
                         ::testing::Values(CompareCase{u"\\asio", u"\\ASIO", TRUE, 0},
                                           CompareCase{u"\\asio", u"\\ASIO", FALSE, 1},
                                           CompareCase{u"wave", u"wave_", TRUE, -1},
                                           CompareCase{u"", u"", FALSE, 0},
                                           CompareCase{u"\u00e9t\u00e9", u"\u00c9T\u00c9", TRUE, 0},
                                           CompareCase{u"b", u"a", TRUE, 1}));

TEST(UnicodeString, InitCopyAndAppendRespectTheirLimits) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"wave_");
  // Lengths are in bytes: five 2-byte characters make 10, and MaximumLength adds the terminator
  // for 12.
  EXPECT_EQ(s.Length, 10);
  EXPECT_EQ(s.MaximumLength, 12);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);

  WCHAR buffer[8];
  // Starts empty with room for 16 bytes, which is eight characters.
  UNICODE_STRING dest = {0, sizeof buffer, buffer};
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, u"wave_");
  RtlCopyUnicodeString(&dest, &src);
  EXPECT_EQ(Text(&dest), u"wave_");
  // The copy adds a terminator when there is room beyond Length; here index 5 is the first free
  // place.
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"48"), STATUS_SUCCESS);
  EXPECT_EQ(Text(&dest), u"wave_48");
  // Seven characters are in place, so three more would need 20 bytes of 16. The append is refused
  // as a whole and leaves the text as it was, unlike the copy below, which truncates.
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"000"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(&dest), u"wave_48");
  UNICODE_STRING one;
  RtlInitUnicodeString(&one, u"k");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &one), STATUS_SUCCESS);
  EXPECT_EQ(dest.Length, 16);  // full: no room for a terminator, none written
  RtlInitUnicodeString(&src, u"a much longer name");
  RtlCopyUnicodeString(&dest, &src);  // truncates to the destination
  EXPECT_EQ(Text(&dest), u"a much l");

  UNICODE_STRING prefix, whole;
  RtlInitUnicodeString(&prefix, u"\\ASIO");
  RtlInitUnicodeString(&whole, u"\\asio\\x");
  EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &whole, TRUE));
  // With the arguments swapped the supposed prefix is the longer string, which can't match.
  EXPECT_FALSE(RtlPrefixUnicodeString(&whole, &prefix, TRUE));
}

struct IntegerCase {
  ULONG value, base;
  const char16_t *text;
};

class IntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTest, ConvertsBothWays) {
  const IntegerCase &c = GetParam();
  WCHAR buffer[40];
  // Forty characters hold the longest possible result, 32 binary digits, with room to spare.
  UNICODE_STRING s = {0, sizeof buffer, buffer};
  ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(&s), c.text);
  ULONG back = 0;
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &back), STATUS_SUCCESS);
  // Reading the text back in the same base must restore the value, so the two routines check each
  // other.
  EXPECT_EQ(back, c.value);
}

// Covers zero, the largest ULONG, upper-case hex digits and a small base: 5 in base 2 is 4 + 0 +
// 1, written 101. No base prefix is expected in the text.
INSTANTIATE_TEST_SUITE_P(Bases, IntegerTest,
                         ::testing::Values(IntegerCase{0, 10, u"0"}, IntegerCase{48000, 10, u"48000"},
                                           IntegerCase{0xFFFFFFFF, 10, u"4294967295"},
                                           IntegerCase{0x3E0B, 16, u"3E0B"},
                                           IntegerCase{5, 2, u"101"}, IntegerCase{8, 8, u"10"}));

TEST(UnicodeString, ParsingAcceptsPrefixesAndRefusesSmallBuffers) {
  UNICODE_STRING s;
  ULONG v = 0;
  RtlInitUnicodeString(&s, u"  0x1F");
  // Base 0 leaves the choice to the text: the leading spaces are skipped and 0x selects base 16,
  // so 1F gives 16 + 15 = 31.
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 31u);
  RtlInitUnicodeString(&s, u"-2");
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &v), STATUS_SUCCESS);
  // A minus sign is accepted and the result wraps in the unsigned type, giving 4294967294.
  EXPECT_EQ(v, (ULONG)-2);
  RtlInitUnicodeString(&s, u"12");
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 7, &v), STATUS_INVALID_PARAMETER);
  WCHAR two[2];
  UNICODE_STRING small = {0, sizeof two, two};
  // Three digits need 6 bytes and the buffer has 4.
  EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &small), STATUS_BUFFER_OVERFLOW);
}

TEST(StrSafe, CopyCatAndLengthTruncateSafely) {
  WCHAR d[6];
  EXPECT_EQ(RtlStringCchCopyW(d, 6, u"wave"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(d), u"wave");
  // The limit of 6 includes the terminator. After "wave" one place is left, so just the underscore
  // is kept and the cut is reported.
  EXPECT_EQ(RtlStringCchCatW(d, 6, u"_48000"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(d), u"wave_");
  EXPECT_EQ(RtlStringCchCopyW(d, 0, u"x"), STATUS_INVALID_PARAMETER);
  // The Cb form counts bytes: 12 bytes are six characters, five of text and the terminator.
  EXPECT_EQ(RtlStringCbCopyW(d, sizeof d, u"abcdefgh"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(d), u"abcde");
  // Starts at a value no check expects, so a call that leaves it alone is noticed.
  size_t n = 99;
  EXPECT_EQ(RtlStringCbLengthW(u"asio", 100, &n), STATUS_SUCCESS);
  // The Cb length is in bytes and leaves out the terminator: 4 * 2 = 8.
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(RtlStringCbLengthW(u"asio", 8, &n), STATUS_INVALID_PARAMETER);  // no terminator within
  EXPECT_EQ(RtlStringCchLengthW(u"asio", 5, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 4u);
  char a[4];
  EXPECT_EQ(RtlStringCchPrintfA(a, sizeof a, "%d", 12345), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(a, "123");
}

struct PrintfCase {
  const char16_t *format;
  const char16_t *expected;
};

TEST(StrSafe, WidePrintfFormatsWideAndNarrowArguments) {
  WCHAR d[80];
  ASSERT_EQ(RtlStringCchPrintfW(d, 80, u"wave_%u", 48000u), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(d), u"wave_48000");
  // In the wide functions %s takes a wide string, as %ls does, while %hs and %S take narrow ones.
  ASSERT_EQ(RtlStringCchPrintfW(d, 80, u"%s|%ls|%hs|%S", u"w", u"l", "h", "S"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(d), u"w|l|h|S");
  ASSERT_EQ(RtlStringCchPrintfW(d, 80, u"%08X %x %-4d| %5s %c %%", 0x3E0Bu, 255u, -7, u"ab", u'Z'),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(d), u"00003E0B ff -7  |    ab Z %");
  // 1 << 40 does not fit in 32 bits, so it shows that %I64u reads a full 64-bit argument. The
  // precision in %.3s stops the string after three characters.
  ASSERT_EQ(RtlStringCchPrintfW(d, 80, u"%I64u %lld %.3s", 1ULL << 40, -5LL, u"abcdef"),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(d), u"1099511627776 -5 abc");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Midi");
  // %wZ takes a pointer to a UNICODE_STRING, not to its characters.
  ASSERT_EQ(RtlStringCchPrintfW(d, 80, u"[%wZ]", &name), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(d), u"[Midi]");
  EXPECT_EQ(RtlStringCchPrintfW(d, 4, u"%d", 123456), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(d), u"123");

  WCHAR buffer[6];
  UNICODE_STRING u = {0, sizeof buffer, buffer};
  // A counted string needs no terminator, so all six places hold text, where the Cch form would
  // have stopped after five.
  EXPECT_EQ(RtlUnicodeStringPrintf(&u, u"wave_%u", 44100u), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(Text(&u), u"wave_4");
}

TEST(Memory, CompareReportsTheMatchingPrefix) {
  const char a[] = "abcdef", b[] = "abcxef";
  // The result is the number of equal bytes from the start, not an ordering: a, b and c match and
  // index 3 differs.
  EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
  EXPECT_TRUE(RtlEqualMemory(a, b, 3));
}

struct VersionCase {
  ULONG major, minor, build, ntddi;
  bool win8Available;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, AnswersWhatTheMachineWasGiven) {
  const VersionCase &c = GetParam();
  tvq7sim::MachineOptions o;
  o.majorVersion = c.major;
  o.minorVersion = c.minor;
  o.buildNumber = c.build;
  o.ntddiVersion = c.ntddi;
  tvq7sim::Machine m(o);
  RTL_OSVERSIONINFOW info{};
  // The caller states the structure size before the call; the wrong size at the end of this test
  // is refused.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, c.major);
  EXPECT_EQ(info.dwMinorVersion, c.minor);
  EXPECT_EQ(info.dwBuildNumber, c.build);
  // True when the machine's version is at least the one asked about, so a Windows 7 machine
  // answers no here and yes to the next check.
  EXPECT_EQ(RtlIsNtDdiVersionAvailable(NTDDI_WIN8), c.win8Available);
  EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
  info.dwOSVersionInfoSize = 3;
  EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Systems, VersionTest,
                         ::testing::Values(VersionCase{10, 0, 19045, 0x0A00000B, true},
                                           VersionCase{6, 1, 7601, NTDDI_WIN7, false},
                                           VersionCase{6, 2, 9200, NTDDI_WIN8, true}));

TEST_F(RtlTest, DebugPrintAndTraceEventsAreRecordedWithTimeAndSource) {
  // Moves the clock off zero, so the time check at the end can tell a recorded time from a default
  // one.
  machine().RunFor(2 * tvq7sim::kMillisecond);
  DbgPrint("UsbAudio!DriverEntry\n");
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "value %d\n", 7);
  TraceEvents(TRACE_LEVEL_WARNING, 0x10, "submit failed 0x%08x", (unsigned)STATUS_CANCELLED);
  auto trace = machine().Trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].kind, tvq7sim::TraceKind::DbgPrint);
  EXPECT_EQ(trace[0].message, "UsbAudio!DriverEntry\n");
  // For a debug print the flags hold the component id; for a trace event they hold the flags
  // passed by the caller.
  EXPECT_EQ(trace[1].flags, (ULONG)DPFLTR_IHVDRIVER_ID);
  EXPECT_EQ(trace[1].message, "value 7\n");
  EXPECT_EQ(trace[2].kind, tvq7sim::TraceKind::Event);
  EXPECT_EQ(trace[2].level, (ULONG)TRACE_LEVEL_WARNING);
  EXPECT_EQ(trace[2].flags, 0x10u);
  EXPECT_EQ(trace[2].message, "submit failed 0xc0000120");
  // Searched for rather than compared, because the directory in front depends on the build.
  EXPECT_NE(trace[2].file.find("rtl_test.cpp"), std::string::npos);
  EXPECT_GT(trace[2].line, 0);
  EXPECT_EQ(trace[2].time, 2 * tvq7sim::kMillisecond);
  machine().ClearTrace();
  EXPECT_TRUE(machine().Trace().empty());
}

TEST(Trace, BufferKeepsTheNewestRecordsUpToItsCapacity) {
  tvq7sim::MachineOptions o;
  o.traceCapacity = 3;
  tvq7sim::Machine m(o);
  for (int i = 0; i < 5; ++i) TraceEvents(TRACE_LEVEL_VERBOSE, 1, "event %d", i);
  auto trace = m.Trace();
  ASSERT_EQ(trace.size(), 3u);
  // Five events go into three places: 0 and 1 are dropped, and 2, 3 and 4 remain with the oldest
  // in front.
  EXPECT_EQ(trace.front().message, "event 2");
  EXPECT_EQ(trace.back().message, "event 4");
}

}  // namespace
