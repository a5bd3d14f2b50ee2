// tvq7sim: runs the driver package on the simulated machine.
#include <stdio.h>
#include <string.h>

#include "commands.h"

namespace {

using tvq7tool::Command;

// One line per command.
const Command kCommands[] = {
    {"selfcheck", "boot a simulated machine and check its clock, threads, DPCs and work items",
     tvq7tool::SelfcheckMain},
#ifdef TVQ7SIM_DESCRIBE
    {"describe", "plug a device and print the audio driver's model of it as JSON", tvq7tool::DescribeMain},
#endif
#ifdef TVQ7SIM_DEVICES
    {"devices", "plug a device, let PnP install the driver package, print drivers, interfaces and keys",
     tvq7tool::DevicesMain},
    {"stream", "plug a device, stream every direction through the driver, print what was played and counted",
     tvq7tool::StreamMain},
#endif
#ifdef TVQ7SIM_PLAY
    {"play", "plug a device, play a sound file through the wave filter and record it back, print what came back",
     tvq7tool::PlayMain},
#endif
#ifdef TVQ7SIM_ASIO
    {"asio", "plug a device, stream through the private ASIO channel from user mode, check the loopback",
     tvq7tool::AsioMain},
#endif
#ifdef TVQ7SIM_MIDI
    {"midi", "plug a device, start the MIDI driver and round-trip a MIDI file through it", tvq7tool::MidiMain},
#endif
};

// Linear search by exact name; null when the command is unknown or its #ifdef left it out of this
// build.
const Command *Find(const char *name) {
  for (const Command &c : kCommands)
    if (!strcmp(name, c.name)) return &c;
  return nullptr;
}

int Usage(FILE *out) {
  fprintf(out, "usage: tvq7sim --version | --list-models | <command> [options]\n\ncommands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %-12s %s\n", c.name, c.summary);
  fprintf(out, "\n'tvq7sim <command> --help' describes a command's options.\n%s", tvq7tool::kExitCodesHelp);
  // The stream decides the exit code: help that was asked for goes to stdout and succeeds, help
  // after a mistake goes to stderr and reports bad usage.
  return out == stdout ? tvq7tool::kExitDone : tvq7tool::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage(stderr);
  if (!strcmp(argv[1], "--version")) {
    printf("tvq7sim %s\n", TVQ7_VERSION);
    return tvq7tool::kExitDone;
  }
  if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) return Usage(stdout);
  // Forwarded to describe as if the user had typed "describe --list-models". In a build without
  // describe the option falls through and is reported as an unknown command.
  if (!strcmp(argv[1], "--list-models") && Find("describe")) {
    // Writable arrays, because argv is char ** and string literals are const.
    char name[] = "describe", option[] = "--list-models";
    char *args[] = {name, option, nullptr};
    return Find("describe")->run(2, args);
  }
  // Shifted by one so that the command sees its own name as argv[0]: "tvq7sim play x" arrives as
  // argc 2 with "play" and "x".
  if (const Command *c = Find(argv[1])) return c->run(argc - 1, argv + 1);
  fprintf(stderr, "tvq7sim: unknown command '%s'\n\n", argv[1]);
  return Usage(stderr);
}
