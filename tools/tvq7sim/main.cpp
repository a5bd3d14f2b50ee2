// tvq7sim: runs the driver package on the simulated machine.
#include <stdio.h>
#include <string.h>

#include "commands.h"

namespace {

using tvq7tool::Command;

const Command kCommands[] = {
    {"selfcheck", "boot a simulated machine and check its clock, threads, DPCs and work items",
     tvq7tool::SelfcheckMain},
#ifdef TVQ7SIM_DESCRIBE
    {"describe", "plug a device and print the audio driver's model of it as JSON", tvq7tool::DescribeMain},
#endif
#ifdef TVQ7SIM_DEVICES
    {"devices", "plug a device, let PnP install the driver package, print drivers, interfaces and keys",
     tvq7tool::DevicesMain},
#endif
#ifdef TVQ7SIM_MIDI
    {"midi", "plug a device, start the MIDI driver and round-trip a MIDI file through it", tvq7tool::MidiMain},
#endif
};

int Usage(FILE *out) {
  fprintf(out, "usage: tvq7sim --version | <command> [options]\n\ncommands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %-12s %s\n", c.name, c.summary);
  fprintf(out, "\n'tvq7sim <command> --help' describes a command's options.\n");
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage(stderr);
  if (!strcmp(argv[1], "--version")) {
    printf("tvq7sim %s\n", TVQ7_VERSION);
    return 0;
  }
  if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) return Usage(stdout);
  for (const Command &c : kCommands)
    if (!strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
  fprintf(stderr, "tvq7sim: unknown command '%s'\n\n", argv[1]);
  return Usage(stderr);
}
