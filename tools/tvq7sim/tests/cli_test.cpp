// tvq7sim as a user calls it: every command's exit code (0 done, 1 bad usage
// or unreadable input, 2 the driver refused the device) and the first words
// of its one error line, whatever it is handed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// exitCode keeps -1 when popen fails or the command does not exit normally, so such a run matches
// none of the exit codes the tests expect.
struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `shell` with $SIM, $DIR (a scratch folder), $FIXTURES and $DATA set.
ToolRun Shell(const std::string &dir, const std::string &shell) {
  const std::string errPath = dir + "/stderr";
  // The single quotes keep the popen shell from expanding $SIM and the rest, and the inner bash
  // expands them from its environment. `shell` must therefore hold no single quote itself, which
  // is why the tables below quote with double ones. The redirection covers the whole bash, so
  // complaints from helpers such as mkfifo or sed land in run.err too.
  const std::string command = "SIM='" + std::string(TVQ7SIM_PATH) + "' DIR='" + dir + "' FIXTURES='" +
                              TVQ7_FIXTURES + "' DATA='" + TVQ7_TEST_DATA + "' bash -c '" + shell + "' 2>'" +
                              errPath + "'";
  ToolRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  // Reading to end of file before pclose lets the command write everything; closing the pipe early
  // could kill it with SIGPIPE and change its status.
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  // A tool killed by a signal shows as -1 or, reported through a shell, as 128 plus the signal
  // number: 139 for SIGSEGV. Neither can pass for 0, 1 or 2.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Complete only now that pclose has waited for the command. The next Shell call in the same
  // folder truncates this file.
  run.err = ReadFile(errPath);
  return run;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so this has to be a writable array. The
    // fixed part before them is what the expected error texts below start their paths with.
    char path[] = "/tmp/tvq7sim_cli_XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
  }
  // This removes the open stderr file along with the folder, which POSIX allows.
  void TearDown() override { Shell(dir_, "rm -rf \"$DIR\""); }
  std::string dir_;
};

// AddressSanitizer and ThreadSanitizer map their shadow memory beyond any
// address space limit; they watch the resident size instead.
#if defined(__SANITIZE_ADDRESS__)
#define kMemoryCap "ASAN_OPTIONS=hard_rss_limit_mb=1000"
#elif defined(__SANITIZE_THREAD__)
#define kMemoryCap "TSAN_OPTIONS=hard_rss_limit_mb=1000"
#else
// ulimit counts in KiB, so this is about 1 GB. It is a command of its own and needs the semicolon,
// while the sanitizer variants are assignments in front of $SIM. The limit ends with the bash of
// that one case.
#define kMemoryCap "ulimit -v 1000000;"
#endif

struct Invocation {
  const char *name;
  const char *shell;  // bash, with $SIM, $DIR, $FIXTURES and $DATA
  int exitCode;
  const char *errStart;  // what standard error starts with; "" for nothing at all
};

TEST_F(Cli, ExitCodesAndFirstErrorWords) {
  // All rows share one scratch folder, so each file they create has its own name. Several inputs
  // sit just past a limit: 4294967296 is 2^32, and seq from 1000 to 6461 yields 6461 - 1000 + 1 =
  // 5462 rates, one more than allowed. If the FIFO read hung, timeout would end it with exit code
  // 124 and the row would fail.
  const Invocation table[] = {
      // Input that cannot be a descriptor dump.
      {"directory", "$SIM describe --device \"$DIR\"", 1, "tvq7sim describe: /tmp/tvq7sim_cli_"},
      {"/dev/zero under a memory cap", kMemoryCap " $SIM describe --device /dev/zero", 1,
       "tvq7sim describe: /dev/zero: more than 8388608 bytes"},
      {"FIFO nobody writes to", "mkfifo \"$DIR/fifo\" && timeout 20 $SIM describe --device \"$DIR/fifo\"", 1,
       "tvq7sim describe: /tmp/tvq7sim_cli_"},
      {"unreadable file", "$SIM describe --device /proc/self/mem", 1,
       "tvq7sim describe: /proc/self/mem: Input/output error"},
      {"missing file", "$SIM describe --device \"$DIR/none.bin\"", 1, "tvq7sim describe: /tmp/tvq7sim_cli_"},
      {"huge file", "truncate -s 100M \"$DIR/big\" && $SIM describe --device \"$DIR/big\"", 1,
       "tvq7sim describe: /tmp/tvq7sim_cli_"},
      {"raw dump past the largest configuration",
       "(cat \"$FIXTURES/0A12.bin\"; head -c 65536 /dev/zero) > \"$DIR/long.bin\" && $SIM describe --device "
       "\"$DIR/long.bin\"",
       1, "tvq7sim describe: /tmp/tvq7sim_cli_"},
      {"empty file", ": > \"$DIR/empty\" && $SIM describe --device \"$DIR/empty\"", 1, "tvq7sim describe: /tmp/"},
      // Usage.
      {"no command", "$SIM", 1, "usage: tvq7sim"},
      {"unknown command", "$SIM frobnicate", 1, "tvq7sim: unknown command 'frobnicate'"},
      {"unknown option", "$SIM describe --frobnicate", 1, "tvq7sim describe: unknown or incomplete option"},
      {"option without its value", "$SIM describe --device", 1, "tvq7sim describe: unknown or incomplete option"},
      {"bad number in --rates", "$SIM describe --rates 44100,4x8", 1, "tvq7sim describe: --rates: '4x8' is not"},
      {"zero rate", "$SIM describe --rates 0", 1, "tvq7sim describe: --rates: '0' is not"},
      {"rate past 32 bits", "$SIM describe --rates 4294967296", 1, "tvq7sim describe: --rates: '4294967296' is not"},
      {"more rates than a clock answers", "$SIM describe --rates $(seq -s, 1000 1 6461)", 1,
       "tvq7sim describe: --rates: 5462 rates, more than a clock's answer carries (5461)"},
      {"bad number in --seconds", "$SIM selfcheck --seconds abc", 1, "selfcheck: --seconds wants a number"},
      {"unknown selfcheck option", "$SIM selfcheck --frobnicate", 1, "selfcheck: unknown option"},
      {"both --model and --device", "$SIM describe --model 0A12 --device \"$FIXTURES/0A12.bin\"", 1,
       "tvq7sim describe: --model and --device both"},
      {"unknown model", "$SIM describe --model 0B99", 1, "tvq7sim describe: no model named '0B99'"},
      // Done, and refused.
      {"help", "$SIM --help", 0, ""},
      {"describe help", "$SIM describe --help", 0, ""},
      {"list of models", "$SIM --list-models", 0, ""},
      {"dump through a pipe", "cat \"$FIXTURES/uac1.bin\" | $SIM describe --device /dev/stdin", 0, ""},
      {"device the driver refuses",
       "sed \"s/bTerminalLink           1/bTerminalLink           9/\" \"$DATA/handwritten.lsusb.txt\" > "
       "\"$DIR/refused.txt\" && $SIM describe --device \"$DIR/refused.txt\"",
       2, ""},
  };
  for (const Invocation &c : table) {
    SCOPED_TRACE(c.name);
    ToolRun run = Shell(dir_, c.shell);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (*c.errStart) {
      // Only the start is compared, because the folder's random name follows it. An error text
      // shorter than errStart gives a shorter substring and fails without throwing.
      EXPECT_EQ(run.err.substr(0, strlen(c.errStart)), c.errStart) << run.err;
      // One line, and nothing on standard output unless it is a usage text.
      if (run.err.find("usage:") == std::string::npos && run.err.find("\n\n") == std::string::npos) {
        // The first newline must be the last character. For empty output both sides would be npos
        // and agree, so it is the comparison above that catches a missing message.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      }
      EXPECT_EQ(run.out, "");
    } else {
      // The refused device comes here too, with exit code 2: its report is expected on standard
      // output, and standard error stays empty.
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out, "");
    }
  }
}

// Compares the end of each message where the table test compares the start, so the two meet around
// the random path.
TEST_F(Cli, ReasonsNameTheSystemsError) {
  struct Case {
    const char *shell;
    const char *reason;
  };
  // The sizes follow from the commands: 100M is 100 * 1024 * 1024 = 104857600 bytes, and 65553 is
  // an 18-byte device descriptor plus a configuration of at most 65535 bytes, which the 65536
  // appended zeros exceed by themselves.
  const Case cases[] = {
      {"$SIM describe --device \"$DIR\"", ": Is a directory\n"},
      {"mkfifo \"$DIR/fifo\" && timeout 20 $SIM describe --device \"$DIR/fifo\"", ": nothing to read (a pipe nobody writes to)\n"},
      {"$SIM describe --device \"$DIR/none.bin\"", ": No such file or directory\n"},
      {"truncate -s 100M \"$DIR/big\" && $SIM describe --device \"$DIR/big\"",
       ": the file is 104857600 bytes, more than the 8388608 a descriptor dump can take\n"},
      {"(cat \"$FIXTURES/0A12.bin\"; head -c 65536 /dev/zero) > \"$DIR/long.bin\" && $SIM describe --device "
       "\"$DIR/long.bin\"",
       "more than a device descriptor and the largest configuration (65553)\n"},
      {": > \"$DIR/empty\" && $SIM describe --device \"$DIR/empty\"", ": the file is empty\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shell);
    ToolRun run = Shell(dir_, c.shell);
    EXPECT_EQ(run.exitCode, 1);
    const std::string reason = c.reason;
    // Without this check the subtraction below would wrap for a short message and substr would
    // throw. Being an ASSERT, it also ends the test, leaving the later cases unrun.
    ASSERT_GE(run.err.size(), reason.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - reason.size()), reason) << run.err;
  }
  // Root reads any file whatever its mode; others are told they may not.
  if (geteuid() != 0) {
    // Mode 000 does not hinder TearDown, since deleting a file needs write permission on its
    // folder, not on the file.
    ToolRun run = Shell(dir_, "cp \"$FIXTURES/uac1.bin\" \"$DIR/locked\" && chmod 000 \"$DIR/locked\" && "
                          "$SIM describe --device \"$DIR/locked\"");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(": Permission denied\n"), std::string::npos) << run.err;
  }
}

TEST_F(Cli, HelpListsTheExitCodes) {
  for (const char *shell : {"$SIM --help", "$SIM describe --help", "$SIM selfcheck --help"}) {
    SCOPED_TRACE(shell);
    ToolRun run = Shell(dir_, shell);
    // The sentence must appear unbroken on standard output; wrapping it in the help text would
    // fail this.
    EXPECT_NE(run.out.find("exit codes: 0 done, 1 bad usage or unreadable input, 2 the driver refused the device"),
              std::string::npos)
        << run.out;
  }
}

TEST_F(Cli, ListOfModelsNamesEveryModelAndTestDevice) {
  ToolRun run = Shell(dir_, "$SIM --list-models");
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, Shell(dir_, "$SIM describe --list-models").out);
  // The quotes belong to the searched text, so a longer name that merely contains one of these
  // does not count. Further models in the list do no harm.
  for (const char *name : {"\"0A12\", \"kind\": \"built-in\"", "\"0A14\", \"kind\": \"built-in\"",
                           "\"uac1\", \"kind\": \"test device\"", "\"uac2_clock_selector\"", "\"uac2_render_only\"",
                           "\"vendor_class\""})
    EXPECT_NE(run.out.find(name), std::string::npos) << name;
}

}  // namespace
