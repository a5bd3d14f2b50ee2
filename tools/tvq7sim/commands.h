// Subcommands of the tvq7sim tool. Each lives in its own file; add its
// function here and its line to the table in main.cpp.
#pragma once

namespace tvq7tool {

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
int MidiMain(int argc, char **argv);      // cmd_midi.cpp

}  // namespace tvq7tool
