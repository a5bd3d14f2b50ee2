// Subcommands of the tvq7sim tool. Each lives in its own file; add its
// function here and its line to the table in main.cpp.
#pragma once

namespace tvq7tool {

// Exit codes of every command, as `tvq7sim --help` lists them.
constexpr int kExitDone = 0;
constexpr int kExitUsage = 1;    // bad usage, or input that cannot be read
constexpr int kExitRefused = 2;  // the driver refused the device (selfcheck: a check failed)
inline constexpr char kExitCodesHelp[] =
    "exit codes: 0 done, 1 bad usage or unreadable input, 2 the driver refused the device\n"
    "            (selfcheck: a check failed)\n";

// argv[0] is the subcommand's name. Returns the process exit code.
using CommandMain = int (*)(int argc, char **argv);

struct Command {
  const char *name;
  const char *summary;
  CommandMain run;
};

int SelfcheckMain(int argc, char **argv);
int DescribeMain(int argc, char **argv);  // cmd_describe.cpp
int DevicesMain(int argc, char **argv);   // cmd_devices.cpp
int StreamMain(int argc, char **argv);    // cmd_stream.cpp
int MidiMain(int argc, char **argv);      // cmd_midi.cpp
int PlayMain(int argc, char **argv);      // cmd_play.cpp
int AsioMain(int argc, char **argv);      // cmd_asio.cpp

}  // namespace tvq7tool
