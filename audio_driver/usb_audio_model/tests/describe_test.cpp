// `tvq7sim describe` against checked-in expected output. Set
// TVQ7_UPDATE_GOLDEN=1 to rewrite the expected files from the current output.
// The wave filter the output ends with is checked with the filter description,
// not here: the expected files hold the model only.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tvq7hw/descriptor_builder.h"

namespace {

struct ToolRun {
  // Stays -1 when the tool could not be started or did not exit by itself, for instance on a
  // signal.
  int exitCode = -1;
  std::string out, err;
};

// Keeps spaces and shell characters literal. The string itself must hold no single quote, which
// would end the quoting.
std::string Quote(const std::string &s) { return "'" + s + "'"; }

// A file that cannot be opened reads as an empty string, so a missing expected file shows up as a
// difference.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the tool through the shell. popen captures standard output only, so standard error goes to
// a temporary file that is read back afterwards.
ToolRun Describe(const std::vector<std::string> &args) {
  char errPath[] = "/tmp/tvq7_describe_err_XXXXXX";
  int fd = mkstemp(errPath);
  // Only the unique name is needed; the shell opens the file again for the redirection.
  close(fd);
  std::string command = Quote(TVQ7SIM_PATH) + " describe";
  for (const std::string &a : args) command += " " + Quote(a);
  command += " 2>" + Quote(errPath);
  ToolRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  // pclose waits for the command to end, so the error file is complete when it is read below.
  int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(errPath);
  unlink(errPath);
  return run;
}

// The output without its closing "filter" member.
std::string ModelPart(const std::string &json) {
  // The match starts at the comma before the member, so the cut removes that too, and the closing
  // brace is put back to keep the JSON whole.
  size_t filter = json.find(",\n  \"filter\": ");
  if (filter == std::string::npos) return json;
  return json.substr(0, filter) + "\n}\n";
}

struct GoldenCase {
  const char *name;  // expected output in describe_golden/<name>.json
  std::vector<std::string> args;
};

std::string Fixture(const char *file) { return std::string(TVQ7_FIXTURES) + "/" + file; }
std::string TestData(const char *file) { return std::string(TVQ7_TEST_DATA) + "/" + file; }

class DescribeGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(DescribeGolden, MatchesExpectedJson) {
  const GoldenCase &c = GetParam();
  ToolRun run = Describe(c.args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string golden = std::string(TVQ7_GOLDEN) + "/" + c.name + ".json";
  // Update mode writes and returns without comparing. The EXPECT checks above report a bad run but
  // do not stop it from being written.
  if (getenv("TVQ7_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << ModelPart(run.out);
    return;
  }
  EXPECT_EQ(ModelPart(run.out), ReadFile(golden)) << "differs from " << golden;
}

// The case name is both the file name and the test name suffix, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, DescribeGolden,
    ::testing::Values(GoldenCase{"0A12", {"--model", "0A12"}}, GoldenCase{"0A12_full_speed", {"--full-speed"}},
                      GoldenCase{"0A14", {"--model", "0A14"}}, GoldenCase{"uac1", {"--device", Fixture("uac1.bin")}},
                      GoldenCase{"uac2_clock_selector", {"--device", Fixture("uac2_clock_selector.lsusb.txt")}},
                      GoldenCase{"vendor_class", {"--device", Fixture("vendor_class.bin")}},
                      GoldenCase{"uac1_format_types", {"--device", TestData("uac1_format_types.lsusb.txt")}},
                      GoldenCase{"uac2_format_types", {"--device", TestData("uac2_format_types.lsusb.txt")}},
                      GoldenCase{"uac2_clock_selector_rates",
                                 {"--device", Fixture("uac2_clock_selector.bin"), "--rates", "44100,48000,88200,96000"}}),
    [](const ::testing::TestParamInfo<GoldenCase> &info) { return std::string(info.param.name); });

TEST(Describe, DefaultIsTheFirstModel) { EXPECT_EQ(Describe({}).out, Describe({"--model", "0A12"}).out); }

// The two dumps must print identical output. The exit code check keeps two failed runs with
// equally empty output from passing.
TEST(Describe, RawAndTextDumpsOfADeviceAgree) {
  for (const char *name : {"uac1", "uac2_clock_selector", "uac2_render_only"}) {
    ToolRun raw = Describe({"--device", Fixture((std::string(name) + ".bin").c_str())});
    ToolRun text = Describe({"--device", Fixture((std::string(name) + ".lsusb.txt").c_str())});
    EXPECT_EQ(raw.exitCode, 0) << name;
    EXPECT_EQ(raw.out, text.out) << name;
  }
}

TEST(Describe, BadInputIsRefusedWithAMessage) {
  char path[] = "/tmp/tvq7_describe_bad_XXXXXX";
  int fd = mkstemp(path);
  // The first two bytes match the length (18) and type (1) of a device descriptor, so the input
  // starts plausibly and goes wrong after that. The terminating zero is not written.
  const char garbage[] = "\x12\x01\x00\x02 not a descriptor dump";
  ASSERT_EQ(write(fd, garbage, sizeof garbage - 1), ssize_t(sizeof garbage - 1));
  close(fd);
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{"--device", path}}, {{"--device", "/nonexistent/device.bin"}}, {{"--model", "0B99"}},
                        {{"--model"}},        {{"--frobnicate"}}};
  for (const Case &c : cases) {
    ToolRun run = Describe(c.args);
    // Bad input means exit code 1, nothing on standard output and a prefixed message on standard
    // error. A readable device that the model refuses exits with 2 instead.
    EXPECT_EQ(run.exitCode, 1) << c.args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("tvq7sim describe: "), std::string::npos) << run.err;
  }
  unlink(path);
}

TEST(Describe, ARefusedDeviceStillPrintsItsModel) {
  // The render interface names terminal 9, which does not exist.
  namespace u2 = tvq7hw::uac2;
  // A small configuration with one clock source, one input terminal and one streaming interface.
  // It is well formed apart from the terminal link, so the refusal comes from the model and not
  // from reading the dump.
  tvq7hw::ConfigBuilder b;
  b.Interface(0, 0, 1, 1, 0x20);
  b.Header(u2::AcHeader(0x08), u2::kAcHeaderLengthOffset);
  b.Add(u2::ClockSource(0x10, 3, 7));
  b.Add(u2::InputTerminal(1, 0x0101, 0, 0x10, 2, 3));
  b.Interface(1, 0, 1, 2, 0x20);
  b.Interface(1, 1, 1, 2, 0x20);
  b.Add(u2::AsGeneral(9, 0, 1, u2::kPcm, 2, 3));
  b.Add(u2::FormatTypeI(2, 16));
  b.Endpoint(0x01, 0x05, 200, 1);
  tvq7hw::DeviceDescriptors d;
  d.device = tvq7hw::DeviceDescriptor(0x0200, 0, 0, 0, 64, 0x1209, 0x7A03, 0x0100, 0, 0, 0);
  d.configuration = b.Build();
  char path[] = "/tmp/tvq7_describe_dev_XXXXXX";
  int fd = mkstemp(path);
  tvq7hw::Bytes raw = d.RawBytes();
  ASSERT_EQ(write(fd, raw.data(), raw.size()), ssize_t(raw.size()));
  close(fd);
  ToolRun run = Describe({"--device", path});
  unlink(path);
  // The refusal still leaves output to inspect: the status, the terminal parsed before the
  // failure, and a null render stream.
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.out.find("\"status\": \"STATUS_NOT_SUPPORTED\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"name\": \"IT(1)\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"render_stream\": null"), std::string::npos) << run.out;
}

}  // namespace

namespace {

// The value after `"key": ` at or after `from`; "" when there is none.
std::string ValueOf(const std::string &json, const std::string &key, size_t from = 0) {
  // The opening quote is part of the search, so asking for "rate" does not stop at "min_rate".
  const std::string k = "\"" + key + "\": ";
  size_t at = json.find(k, from);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = at;
  // Counts open brackets, so commas inside an array or object do not end the value: from "[44100,
  // 48000], ..." the whole array is returned, from "48000, ..." just the number. Strings are not
  // treated specially, so values holding commas or brackets do not suit this scan.
  int depth = 0;
  for (; end < json.size(); ++end) {
    const char c = json[end];
    if (c == '[' || c == '{') depth++;
    if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the enclosing object, so it is left out.
      if (depth == 0) break;
      if (--depth == 0) {
        // The value's own closing bracket is kept.
        ++end;
        break;
      }
    }
    if (c == ',' && depth == 0) break;
  }
  return json.substr(at, end - at);
}

// The search resumes one character after each match, so overlapping matches count too.
size_t Count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(Describe, ClockRatesOfADumpComeFromTheUserOrADefault) {
  struct Case {
    std::vector<std::string> args;
    // An empty firstRange skips the range check.
    const char *ratesFrom, *clockRates, *firstRange;  // first range's rates
    bool modelNote;  // stderr points at the built-in model
  };
  // The list 96000,44100,48000,44100 must come back sorted and without the duplicate. The note
  // about the built-in model is expected only where a 0A12 dump is given without rates.
  const Case cases[] = {
      // The started driver publishes its ranges at its current rate (48000
      // on a device without a stored rate), whatever else the clock offers.
      {{"--model", "0A12"}, "\"model\"", "null", "\"min_rate\": 48000, \"max_rate\": 48000", false},
      {{"--device", Fixture("0A12.bin")}, "\"default\"", "[48000]", "\"min_rate\": 48000, \"max_rate\": 48000", true},
      {{"--device", Fixture("0A12.lsusb.txt")}, "\"default\"", "[48000]", "\"min_rate\": 48000, \"max_rate\": 48000",
       true},
      {{"--device", Fixture("0A12.bin"), "--rates", "96000,44100,48000,44100"}, "\"user\"", "[44100, 48000, 96000]",
       "\"min_rate\": 48000, \"max_rate\": 48000", false},
      {{"--model", "0A12", "--rates", "48000,96000"}, "\"user\"", "[48000, 96000]",
       "\"min_rate\": 48000, \"max_rate\": 48000", false},
      {{"--device", Fixture("uac1.bin")}, "\"descriptors\"", "null", "", false},
  };
  for (const Case &c : cases) {
    // args[3] is the rate list, present only in the cases with four arguments.
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
    ToolRun run = Describe(c.args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ValueOf(run.out, "rates_from"), c.ratesFrom);
    EXPECT_EQ(ValueOf(run.out, "clock_rates"), c.clockRates);
    if (*c.firstRange) {
      EXPECT_NE(run.out.find(c.firstRange), std::string::npos) << run.out;
    }
    // Comparing the two booleans also fails when the note appears where it should not.
    EXPECT_EQ(run.err.find("is the built-in model 0A12") != std::string::npos, c.modelNote) << run.err;
  }
}

TEST(Describe, PinsCountTheRangesTheStreamsList) {
  for (const char *model : {"0A12", "0A14", "uac1", "uac2_clock_selector", "uac2_render_only"}) {
    SCOPED_TRACE(model);
    ToolRun run = Describe({"--model", model});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Streams in order, then the filter's streaming pins: render first.
    std::vector<size_t> listed;
    // The bracket in the search text picks the streams' lists and skips the pins, whose
    // data_ranges is a plain number. Each range has one "min_bits", so counting that key counts
    // the ranges.
    for (size_t at = run.out.find("\"data_ranges\": ["); at != std::string::npos;
         at = run.out.find("\"data_ranges\": [", at + 1))
      listed.push_back(Count(ValueOf(run.out, "data_ranges", at - 1), "\"min_bits\""));
    std::vector<size_t> pins;
    // A pin gives its range count as a number following its kind. stoul throws, and so fails the
    // test, if no number is found.
    for (size_t at = run.out.find("\"kind\": \"streaming\""); at != std::string::npos;
         at = run.out.find("\"kind\": \"streaming\"", at + 1))
      pins.push_back(std::stoul(ValueOf(run.out, "data_ranges", at)));
    // Sorting drops the order, which differs between streams and pins, and compares only the
    // counts.
    std::sort(listed.begin(), listed.end());
    std::sort(pins.begin(), pins.end());
    EXPECT_EQ(listed, pins);
    // Two empty lists would be equal, so this makes sure that something was compared.
    EXPECT_FALSE(listed.empty());
  }
}

TEST(Describe, FloatRangesNameTheirFormat) {
  ToolRun run = Describe({"--model", "0A12"});
  // At one rate the float alternate's range (published as 24-bit PCM) is the
  // 24-bit PCM range the filter publishes once per stream.
  EXPECT_EQ(Count(run.out, "\"min_bits\": 24, \"max_bits\": 24, \"subformat\": \"PCM\", \"ks_subformat\": \"PCM\""), 2u)
      << run.out;
  EXPECT_EQ(Count(run.out, "\"subformat\": \"IEEE_FLOAT\""), 0u) << run.out;
}

}  // namespace
