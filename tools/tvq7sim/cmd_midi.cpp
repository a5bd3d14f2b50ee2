// tvq7sim midi: plugs a device, lets Plug and Play start the MIDI driver on
// its MIDI function, has the device echo every packet back on its cable,
// writes a standard MIDI file to one render cable through the MIDI port and
// reads the capture cable back.
//
//   tvq7sim midi --file F.mid [--model NAME | --device FILE] [--cable N] [--fast] [--full-speed]
//
// Exit codes: 0 done (see "identical"), 1 bad arguments, an unusable MIDI
// file or descriptor dump, 2 the driver did not start on the device.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "midi_events.h"
#include "midi_file.h"
#include "midi_function_host.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/portcls_midi.h"

// The MIDI driver's entry point (linked in, loaded by the PnP stand-in).
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tvq7tool {

namespace {

// Pool tags of the MIDI driver besides MIDI_POOL_TAG: "PcCr" and "USBA".
const ULONG kObjectTag = (ULONG)'P' | ((ULONG)'c' << 8) | ((ULONG)'C' << 16) | ((ULONG)'r' << 24);
// The first letter sits in the lowest byte, so the value is 0x41425355 and its bytes read "USBA"
// in little-endian memory. Pool tags are compared as whole numbers when leaks are counted, so the
// byte order matters.
const ULONG kUsbTag = (ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'B' << 16) | ((ULONG)'A' << 24);

const char kUsage[] =
    "usage: tvq7sim midi --file F.mid [--model NAME | --device FILE] [--cable N] [--fast] [--full-speed]\n\n"
    "  --file F.mid   a standard MIDI file (type 0 or 1); every track merged in time order,\n"
    "                 meta events dropped, system exclusive kept\n"
    "  --model NAME   a built-in model: 0A14 (default, two cables each way) or 0A12\n"
    "  --device FILE  a descriptor dump (raw, or lsusb -v text); its MIDIStreaming function is used\n"
    "  --cable N      render and capture cable (default 0)\n"
    "  --fast         write as fast as the device takes it instead of at the file's tempo\n"
    "  --full-speed   attach at full speed\n\n"
    "Prints one JSON object; exit 0 done, 1 bad arguments or input, 2 the driver did not start.\n";

// What the tool needs to know of the device's MIDIStreaming interface.
struct MidiFunction {
  // Zero means not found. It cannot clash with a real result, because endpoint 0 is the control
  // endpoint and has no endpoint descriptor of its own.
  uint8_t in = 0, out = 0;  // endpoint addresses
  int renderCables = 0, captureCables = 0;
};

// Walks the configuration descriptor in order and gathers jacks and endpoints from the first
// matching interface, stopping at the next interface descriptor. Returns false unless both
// directions were found; the counts in f may be partly filled by then.
bool FindMidiStreaming(const tvq7hw::Bytes &config, MidiFunction *f) {
  bool inside = false, found = false;
  for (const auto &d : tvq7hw::SplitDescriptors(config)) {
    if (d.type == tvq7hw::desc::kInterface) {
      if (found && inside) break;  // its own block ends here
      // Alternate setting 0 of an interface with class 1 (audio), subclass 3 (MIDIStreaming) and
      // protocol 0.
      inside = d.at(3) == 0 && d.at(5) == 1 && d.at(6) == 3 && d.at(7) == 0 && !found;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    // Counts the embedded jacks (type 1) and ignores external ones. Directions are seen from the
    // device: an embedded IN jack, subtype 2, takes what the host sends and so is a render cable,
    // while an OUT jack, subtype 3, is a capture cable.
    if (d.type == 0x24 && (d.subtype() == 2 || d.subtype() == 3) && d.at(3) == 1)
      ++(d.subtype() == 2 ? f->renderCables : f->captureCables);
    // Bit 7 of the address gives the direction: 0x81 is stored as in, 0x01 as out. With several
    // endpoints in one direction the last one stays.
    if (d.type == 0x05) (d.at(2) & 0x80 ? f->in : f->out) = d.at(2);
  }
  return found && f->in && f->out;
}

std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if ((unsigned char)c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Reports on both streams, so a caller that parses stdout still gets a JSON object, and returns
// the exit code for its caller to pass on. It cleans nothing up; whoever calls it has to unplug
// and shut down first where that is needed.
int Refused(const std::string &why, NTSTATUS status) {
  fprintf(stderr, "tvq7sim midi: %s (0x%08X)\n", why.c_str(), (unsigned)status);
  printf("{\"error\": %s, \"status\": \"0x%08X\"}\n", Quote(why).c_str(), (unsigned)status);
  return 2;
}

// For each byte of the expanded stream, the index of the written byte it
// stands for (an inserted status byte stands for the data byte after it).
std::vector<size_t> ExpansionSources(const std::vector<uint8_t> &s) {
  // Must follow the same rules as ExpandRunningStatus, since its result is indexed by positions in
  // that stream. For 90 3C 40 3E 40 the expanded stream is 90 3C 40 90 3E 40 and the result is 0 1
  // 2 3 3 4: the repeated 90 shares index 3 with the 3E that called for it.
  std::vector<size_t> src;
  uint8_t running = 0;
  int needed = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t b = s[i];
    // Real-time bytes may fall in the middle of a message, so they leave both running and needed
    // as they are.
    if (b >= 0xF8) {
      src.push_back(i);
      continue;
    }
    if (b & 0x80) {
      // A channel status becomes the running status; F0 to F7 cancel it. With running at 0, the
      // data bytes of a system exclusive map one to one. Program change (Cn) and channel pressure
      // (Dn) take one data byte, other channel messages two.
      running = b < 0xF0 ? b : 0;
      needed = running ? ((running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0 ? 1 : 2) : 0;
      src.push_back(i);
      continue;
    }
    // The previous message is complete and yet a data byte follows, so a new message starts under
    // running status and gets an extra entry for its inserted status byte.
    if (needed == 0 && running) {
      src.push_back(i);
      needed = (running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0 ? 1 : 2;
    }
    src.push_back(i);
    if (needed) --needed;
  }
  return src;
}

}  // namespace

// Reads all input before a machine exists, then runs the whole simulation in one block and prints
// after it. The exit code speaks of whether the run took place: a stream that came back changed
// still gives 0 and shows in "identical".
int MidiMain(int argc, char **argv) {
  std::string modelName = "0A14", devicePath, filePath;
  int cable = 0;
  bool fast = false, fullSpeed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--fast") {
      fast = true;
    } else if (arg == "--full-speed") {
      fullSpeed = true;
    } else if ((arg == "--model" || arg == "--device" || arg == "--file" || arg == "--cable") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--model") modelName = value;
      if (arg == "--device") devicePath = value;
      if (arg == "--file") filePath = value;
      if (arg == "--cable") {
        char *end = nullptr;
        long n = strtol(value.c_str(), &end, 10);
        // Text after the number, as in "3x", leaves *end non-zero. An empty value has to be tested
        // by itself, because strtol then stops on the terminator at once. Cable numbers end at 15
        // because a USB MIDI packet has four bits for them.
        if (value.empty() || *end || n < 0 || n > 15) {
          fprintf(stderr, "tvq7sim midi: --cable wants a number from 0 to 15, not '%s'\n", value.c_str());
          return 1;
        }
        cable = int(n);
      }
    } else {
      fprintf(stderr, "tvq7sim midi: unknown or incomplete option '%s'\n\n%s", arg.c_str(), kUsage);
      return 1;
    }
  }
  if (filePath.empty()) {
    fprintf(stderr, "tvq7sim midi: --file is required\n\n%s", kUsage);
    return 1;
  }
  MidiFile file;
  std::string error;
  if (!ReadMidiFile(filePath, &file, &error)) {
    fprintf(stderr, "tvq7sim midi: %s\n", error.c_str());
    return 1;
  }

  tvq7hw::DeviceDescriptors descriptors;
  tvq7hw::AudioDevice::Options options;
  // A device file takes precedence over the model name, which has a default and so is never empty
  // on its own. A file brings descriptors alone; the profile keeps its default.
  if (!devicePath.empty()) {
    tvq7hw::LoadResult loaded = tvq7hw::LoadDescriptorFile(devicePath);
    if (!loaded) {
      fprintf(stderr, "tvq7sim midi: %s\n", loaded.error.ToString().c_str());
      return 1;
    }
    descriptors = loaded.descriptors;
  } else {
    const tvq7hw::DeviceModel *model = tvq7hw::FindModel(modelName);
    if (!model) {
      fprintf(stderr, "tvq7sim midi: unknown model '%s'\n", modelName.c_str());
      return 1;
    }
    descriptors = model->descriptors;
    options.profile = model->profile;
  }
  // Bytes 2 and 3 hold bcdUSB, low byte first, so 00 02 is 0x0200. A descriptor too short to hold
  // them counts as 0, which selects full speed.
  uint16_t bcdUSB = descriptors.device.size() >= 4 ? uint16_t(descriptors.device[2] | descriptors.device[3] << 8) : 0;
  options.speed = fullSpeed || bcdUSB < 0x0200 ? tvq7sim::UsbSpeed::Full : tvq7sim::UsbSpeed::High;
  MidiFunction fn;
  if (!FindMidiStreaming(descriptors.configuration, &fn))
    return Refused("the device has no MIDIStreaming interface with IN and OUT endpoints", STATUS_NOT_SUPPORTED);
  // The echo returns on the cable it went out on, so the number has to exist in both directions.
  // With two cables each way, 0 and 1 are accepted.
  if (cable >= fn.renderCables || cable >= fn.captureCables) {
    fprintf(stderr, "tvq7sim midi: cable %d: the device has %d render and %d capture cables\n", cable,
            fn.renderCables, fn.captureCables);
    return 1;
  }

  int exitCode = 0;
  std::string json;
  {
    tvq7sim::Machine machine;
    tvq7sim::portcls::RegisterMidiPort();
    tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
    std::string infError;
    NTSTATUS status = pnp.InstallInf(TVQ7MIDI_INF, "/unused", &infError, DriverEntry);
    if (!NT_SUCCESS(status)) return Refused("the driver package did not install: " + infError, status);
    tvq7sim::HostController controller;
    tvq7hw::AudioDevice device(descriptors, options);
    status = controller.Plug(device);
    if (!NT_SUCCESS(status)) return Refused("the hub refused the device", status);
    std::vector<tvq7sim::UsbFunctionInfo> functions = controller.Functions(device);
    const tvq7sim::UsbFunctionInfo *midi = tvq7sim::FindMidiFunction(functions, descriptors.configuration);
    if (!midi) {
      controller.Unplug(device);
      tvq7sim::Pnp::Current().Shutdown();
      return Refused("no function of the device holds its MIDIStreaming interface", STATUS_NO_SUCH_DEVICE);
    }
    // The INF names the models' MIDI functions; any other device's is bound by hand.
    PDEVICE_OBJECT pdo = midi->pdo;
    status = midi->arrivalStatus;
    // Binding by hand happens for whatever is not running after arrival, and the second
    // DeviceArrived then starts it. From here on status holds the first failure: each following
    // step is skipped once it is set, and one cleanup path serves them all.
    if (pnp.StateOf(pdo) != tvq7sim::DeviceState::Started) {
      status = pnp.BindDriver(pdo, u"tvq7midi");
      if (NT_SUCCESS(status)) status = pnp.DeviceArrived(pdo);
    }
    PDEVICE_OBJECT fdo = pnp.TopOf(pdo);
    std::unique_ptr<tvq7sim::portcls::MidiPin> out, in;
    if (NT_SUCCESS(status)) status = tvq7sim::portcls::MidiPin::Open(fdo, u"Midi", ULONG(cable), &out);
    if (NT_SUCCESS(status)) {
      // Capture stream pins are numbered after one block of renderCables and one of captureCables.
      // With two cables each way, cable 1 renders on pin 1 and captures on pin 2 + 2 + 1 = 5.
      ULONG capturePin = ULONG(fn.renderCables + fn.captureCables + cable);
      status = tvq7sim::portcls::MidiPin::Open(fdo, u"Midi", capturePin, &in);
    }
    if (NT_SUCCESS(status)) status = out->SetState(KSSTATE_RUN);
    if (NT_SUCCESS(status)) status = in->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
      // Both pins are closed before the device is unplugged and the drivers shut down, the same
      // order as after a good run.
      out.reset();
      in.reset();
      controller.Unplug(device);
      pnp.Shutdown();
      return Refused("the MIDI driver did not start on the device", status);
    }

    // The device sends every packet back on its cable once it has gone out
    // at 31250 baud.
    device.SetMidiEcho(true);

    // Written as the file says, from 10 ms on.
    const LONGLONG start = machine.Now() + 10 * tvq7sim::kMillisecond;
    // The machine's time counts 100 ns units, hence 1e7 per second: an event at 1.5 s is stamped
    // start + 15,000,000. With --fast all events carry the same stamp and the device's own pace
    // sets the speed.
    for (const MidiFileEvent &e : file.events)
      out->Write(e.bytes, fast ? start : start + LONGLONG(e.seconds * 1e7));
    // Upper bound for the wait, in simulated time, so that the loop ends even if bytes stay
    // pending for good. At 31250 baud a byte takes ten bits, so the extra 120 seconds have room
    // for about 375,000 bytes.
    const LONGLONG limit = start + LONGLONG(file.durationSeconds * 1e7) + 120 * tvq7sim::kSecond;
    size_t lastRead = 0;
    LONGLONG quietSince = machine.Now();
    // What should come back. It differs from the written bytes where the file uses running status,
    // because each USB MIDI packet carries a message with its status byte.
    const std::vector<uint8_t> expanded = ExpandRunningStatus(file.Stream());
    while (machine.Now() < limit) {
      machine.RunFor(tvq7sim::kMillisecond);
      size_t read = in->ReceivedByteCount();
      // A newly read byte or anything still pending restarts the quiet period, so a long rest in
      // the music does not end the loop while writes are outstanding.
      if (read != lastRead || out->PendingBytes()) {
        lastRead = read;
        quietSince = machine.Now();
      } else if (machine.Now() > start && machine.Now() - quietSince > 200 * tvq7sim::kMillisecond) {
        // Nothing pending and nothing new for 200 ms: the missing bytes are taken as lost, and the
        // comparison below reports where the stream ends.
        break;
      }
      // The normal way out. Even with the full count back, it waits 20 ms more so that surplus
      // bytes are seen and counted as a difference.
      if (read >= expanded.size() && !out->PendingBytes() && machine.Now() - quietSince > 20 * tvq7sim::kMillisecond)
        break;
    }

    // Results.
    std::vector<uint8_t> written = file.Stream();
    std::vector<tvq7sim::portcls::MidiBytes> readChunks = in->Received(), writtenChunks = out->Written();
    std::vector<uint8_t> readBytes;
    std::vector<LONGLONG> readTimes, writeTimes;
    for (const auto &c : readChunks)
      for (uint8_t b : c.bytes) {
        readBytes.push_back(b);
        readTimes.push_back(c.time);
      }
    // Each byte gets the time of its chunk, so that writeTimes can be indexed by the byte
    // positions ExpansionSources returns.
    for (const auto &c : writtenChunks)
      for (size_t k = 0; k < c.bytes.size(); ++k) writeTimes.push_back(c.time);
    long long firstDifference = -1;
    size_t common = std::min(readBytes.size(), expanded.size());
    for (size_t k = 0; k < common && firstDifference < 0; ++k)
      if (readBytes[k] != expanded[k]) firstDifference = (long long)k;
    // The shared part matches but one stream is longer, so the difference lies where the shorter
    // one ends: 10 bytes read of 12 expected gives 10.
    if (firstDifference < 0 && readBytes.size() != expanded.size()) firstDifference = (long long)common;
    std::vector<size_t> sources = ExpansionSources(written);
    double maxLatencyMs = 0;
    for (size_t k = 0; k < common && k < sources.size(); ++k) {
      // Guards the lookup when the port took fewer bytes than the file holds. Each read byte is
      // timed against the written byte it stems from, and the largest delay is kept.
      if (sources[k] >= writeTimes.size()) break;
      double ms = double(readTimes[k] - writeTimes[sources[k]]) / double(tvq7sim::kMillisecond);
      maxLatencyMs = std::max(maxLatencyMs, ms);
    }
    size_t packetsSent = device.MidiReceived(fn.out).size();

    // Pins, device and drivers go before the pool is inspected, so what remains under the three
    // tags was not released by any of those steps. Allocations under other tags are left out of
    // the figure.
    out.reset();
    in.reset();
    controller.Unplug(device);
    pnp.Shutdown();
    const ULONG tags[] = {MIDI_POOL_TAG, kObjectTag, kUsbTag};
    size_t leaked = 0;
    for (const auto &a : machine.PoolAllocations())
      if (std::find(std::begin(tags), std::end(tags), a.tag) != std::end(tags)) leaked += a.size;

    char text[1024];
    snprintf(text, sizeof text,
             "{\"bytes_written\": %zu, \"bytes_read\": %zu, \"identical\": %s, \"packets_sent\": %zu, "
             "\"first_difference\": %s, \"max_latency_ms\": %.3f, \"pool_leaked_bytes\": %zu, "
             "\"verifier_violations\": %zu}",
             written.size(), readBytes.size(), firstDifference < 0 ? "true" : "false", packetsSent,
             firstDifference < 0 ? "null" : std::to_string(firstDifference).c_str(), maxLatencyMs, leaked,
             machine.ViolationCount());
    // Copied out because the text is printed after the block, once the machine has been destroyed.
    json = text;
  }
  printf("%s\n", json.c_str());
  return exitCode;
}

}  // namespace tvq7tool
