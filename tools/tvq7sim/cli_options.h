// What several commands parse alike: numbers on the command line, and the
// device a command plugs (a built-in model or a descriptor dump).
#pragma once

#include <string>

namespace tvq7hw {
struct DeviceDescriptors;
struct DeviceProfile;
}  // namespace tvq7hw

namespace tvq7tool {

// The whole text as a number; false for an empty text or trailing characters.
bool ParseDouble(const char *s, double *out);
// Decimal, 0x hex or 0 octal, no sign.
bool ParseUnsigned(const char *s, unsigned long long *out);

// `--device FILE` when given, else `--model NAME` (default 0A12). On failure
// one line on standard error, "tvq7sim COMMAND: reason", and false.
bool LoadDeviceChoice(const char *command, const std::string &modelName, const std::string &deviceFile,
                      tvq7hw::DeviceDescriptors *descriptors, tvq7hw::DeviceProfile *profile);

}  // namespace tvq7tool
