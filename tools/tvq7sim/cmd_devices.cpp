// tvq7sim devices: plugs one device, lets Plug and Play load the driver
// package for it, and prints what Windows would show of it: the drivers of
// its functions, the device interfaces, the audio function's hardware key,
// and what was left behind once the device was removed.
//
//   tvq7sim devices [--model NAME | --device FILE] [--full-speed]
//
// Exit codes: 0 done, 2 the driver refused the device, 1 bad arguments or an
// unusable file.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "driver_rig.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/registry.h"

namespace tvq7tool {

namespace {

std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Q(const std::u16string &s) { return Quote(tvq7sim::ToUtf8(s)); }

// The switch has no default, so a compiler can warn when DeviceState gains a value. Control gets
// past it for a value outside the cases, which is then printed as "unknown".
const char *StateName(tvq7sim::DeviceState s) {
  switch (s) {
    case tvq7sim::DeviceState::Added: return "added";
    case tvq7sim::DeviceState::Started: return "started";
    case tvq7sim::DeviceState::StartFailed: return "start_failed";
    case tvq7sim::DeviceState::Removed: return "removed";
    case tvq7sim::DeviceState::SurpriseRemoved: return "surprise_removed";
    case tvq7sim::DeviceState::Deleted: return "deleted";
  }
  return "unknown";
}

const char *TypeName(ULONG type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_NONE";
  }
}

// A value's data as JSON: numbers for DWORDs, text for strings, hex otherwise.
std::string Data(const tvq7sim::Registry::Value &v) {
  // The size is checked along with the type because the copy reads exactly four bytes. A DWORD of
  // another length falls through to the hex form instead of being misread.
  if (v.type == REG_DWORD && v.data.size() == 4) {
    ULONG d;
    memcpy(&d, v.data.data(), 4);
    return std::to_string(d);
  }
  // An odd byte count cannot be whole UTF-16 units, so such a string is shown as hex. Otherwise
  // the bytes 41 00 42 00 00 00 give three units, the trailing zero is dropped, and the result is
  // "AB".
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.data.size() % 2 == 0) {
    std::u16string s(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    return Q(s);
  }
  // Whatever was not decoded above ends here, REG_MULTI_SZ and REG_QWORD included. Each byte gives
  // two digits, so empty data yields an empty JSON string.
  std::string hex;
  for (uint8_t b : v.data) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return Quote(hex);
}

// The stream decides the exit code: help asked for goes to stdout and gives 0, while the text
// shown after a bad argument goes to stderr and gives 1.
int Usage(FILE *out) {
  fprintf(out,
          "usage: tvq7sim devices [--model NAME | --device FILE] [--full-speed]\n\n"
          "Plugs one simulated device, lets Plug and Play install the driver package from its\n"
          "INF (a device the INF does not name gets the audio driver bound by hand), prints\n"
          "the drivers, device interfaces and the audio function's hardware key, then removes\n"
          "the device and reports the pool and verifier findings left behind.\n\n"
          "  --model NAME   a built-in model (0A12, the default, or 0A14) or test device\n"
          "  --device FILE  a descriptor dump: raw (device then configuration descriptor)\n"
          "                 or `lsusb -v` text\n"
          "  --full-speed   attach at full speed (default: high speed for bcdUSB 2.00 and up)\n\n"
          "exit codes: 0 done, 2 the driver refused the device, 1 bad arguments or file\n");
  return out == stdout ? 0 : 1;
}

}  // namespace

// Collects the JSON pieces as strings while the device is plugged, then unplugs it, shuts Plug and
// Play down, and only after that measures the pool and prints. That order lets one object describe
// both the live device and what it left behind.
int DevicesMain(int argc, char **argv) {
  std::string modelName, deviceFile;
  bool fullSpeed = false;
  // An option that needs a value matches its branch only if another argument follows, so a
  // trailing --model is reported as incomplete. Help returns at once, before later arguments are
  // looked at.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--full-speed") {
      fullSpeed = true;
    } else if ((arg == "--model" || arg == "--device") && i + 1 < argc) {
      (arg == "--model" ? modelName : deviceFile) = argv[++i];
    } else {
      fprintf(stderr, "tvq7sim devices: unknown or incomplete option '%s'\n\n", arg.c_str());
      return Usage(stderr);
    }
  }
  if (!modelName.empty() && !deviceFile.empty()) {
    fprintf(stderr, "tvq7sim devices: --model and --device exclude each other\n");
    return 1;
  }
  tvq7hw::DeviceDescriptors descriptors;
  tvq7hw::DeviceProfile profile;
  if (!LoadDeviceChoice("devices", modelName, deviceFile, &descriptors, &profile)) return 1;
  // A device declaring bcdUSB 0x0110 is attached at full speed even without the option; 0x0200 and
  // above get high speed unless --full-speed was given.
  bool highSpeed = !fullSpeed && descriptors.BcdUsb() >= 0x0200;

  tvq7sim::Machine machine;
  std::vector<std::string> violations;
  machine.SetViolationHandler([&violations](const tvq7sim::Violation &v) { violations.push_back(v.Describe()); });
  // Baseline for the leak figure, taken before the controller, the device or the driver exist, so
  // that what the machine itself holds is not counted.
  size_t poolBefore = machine.PoolBytesOutstanding();
  int exitCode = 0;
  // Declared outside the block because they are filled while the rig is alive and printed after it
  // is gone.
  std::string drivers, interfaces, deviceKey, error;
  {
    tvq7sim::HostController controller;
    tvq7hw::AudioDevice::Options options;
    options.speed = highSpeed ? tvq7sim::UsbSpeed::High : tvq7sim::UsbSpeed::Full;
    options.profile = profile;
    options.keepSamples = false;
    tvq7hw::AudioDevice device(descriptors, options);
    // The rig refers to the controller and the device, so it is declared last and destroyed first.
    // Two kinds of failure come out of it: Error() ends the command with 1 and no JSON, while a
    // failing StartStatus() still gets the full report and exit code 2.
    AudioDriverRig rig(controller, device, descriptors.configuration);
    error = rig.Error();
    if (error.empty()) {
      tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
      for (const auto &f : controller.Functions(device)) {
        std::u16string service;
        tvq7sim::Registry::Value v;
        std::u16string enumKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + pnp.InstancePath(f.pdo);
        auto serviceValue = tvq7sim::Registry::Current().GetValue(enumKey, u"Service");
        // At least one UTF-16 unit must be present before the data is read as text. A missing or
        // empty Service value leaves service empty, which the output below shows as a null name
        // and the state "no_driver".
        if (serviceValue && serviceValue->data.size() >= 2) {
          service.assign(reinterpret_cast<const char16_t *>(serviceValue->data.data()), serviceValue->data.size() / 2);
          while (!service.empty() && service.back() == 0) service.pop_back();
        }
        // The comma goes in front of each entry but the first, so the list needs no trimming at
        // its end and an empty list stays valid JSON.
        drivers += std::string(drivers.empty() ? "" : ",") + "\n    {\"device\": " +
                   Q(f.hardwareIds.empty() ? u"" : f.hardwareIds[0]) +
                   ", \"name\": " + (service.empty() ? std::string("null") : Q(service)) + ", \"state\": " +
                   Quote(service.empty() ? "no_driver" : StateName(pnp.StateOf(f.pdo))) +
                   ", \"bound_by_hand\": " + (f.pdo == rig.Pdo() && rig.BoundByHand() ? "true" : "false") + "}";
      }
      for (const auto &e : pnp.AllInterfaces()) {
        interfaces += std::string(interfaces.empty() ? "" : ",") + "\n    {\"category\": " +
                      Q(tvq7sim::GuidToString(e.classGuid)) + ", \"path\": " + Q(e.symbolicLink) +
                      ", \"enabled\": " + (e.enabled ? "true" : "false") + "}";
      }
      if (rig.Pdo()) {
        tvq7sim::Registry &r = tvq7sim::Registry::Current();
        tvq7sim::Registry::Key key;
        if (NT_SUCCESS(r.OpenKey(pnp.DeviceParametersKey(rig.Pdo()), &key))) {
          tvq7sim::Registry::Value v;
          // The loop has no count to go by: it asks for index 0, 1, 2 and so on until
          // EnumerateValue returns a failure status. If the key could not be opened, device_key is
          // printed as an empty object.
          for (ULONG i = 0; NT_SUCCESS(r.EnumerateValue(key, i, &v)); ++i)
            deviceKey += std::string(deviceKey.empty() ? "" : ",") + "\n    " + Q(v.name) + ": {\"type\": " +
                         Quote(TypeName(v.type)) + ", \"data\": " + Data(v) + "}";
        }
      }
      if (!NT_SUCCESS(rig.StartStatus())) exitCode = 2;
    }
    rig.Unplug();
  }
  // Runs on the error path too, and before the pool is read again, so memory released during
  // shutdown does not show up as leaked.
  tvq7sim::Pnp::Current().Shutdown();
  if (!error.empty()) {
    fprintf(stderr, "tvq7sim devices: %s\n", error.c_str());
    for (const std::string &v : violations) fprintf(stderr, "tvq7sim devices: verifier: %s\n", v.c_str());
    return 1;
  }
  size_t poolAfter = machine.PoolBytesOutstanding();
  // Both sizes are unsigned. With 1000 bytes before and 900 after, a plain subtraction would wrap
  // to a huge number; the test gives 0 instead.
  size_t leaked = poolAfter > poolBefore ? poolAfter - poolBefore : 0;
  printf("{\n  \"drivers\": [%s\n  ],\n  \"interfaces\": [%s\n  ],\n  \"device_key\": {%s\n  },\n"
         "  \"pool_leaked_bytes\": %zu,\n  \"verifier_violations\": %zu\n}\n",
         drivers.c_str(), interfaces.c_str(), deviceKey.c_str(), leaked, violations.size());
  // The JSON carries just the number of violations. Their text goes to stderr, so that stdout
  // stays one parseable object.
  for (const std::string &v : violations) fprintf(stderr, "tvq7sim devices: verifier: %s\n", v.c_str());
  return exitCode;
}

}  // namespace tvq7tool
