// tvq7sim asio: plugs one device with its capture endpoint looping back what
// its render endpoint plays, lets Plug and Play start the driver package,
// and from a user-mode thread does what an ASIO driver does with the private
// channel: opens the "\asio" handle with overlapped I/O, claims it, sets the
// rate, prepares float buffers when the device offers float (else integer
// PCM), starts, and keeps two reads and up to two writes of whole buffers in
// flight, writing a signal whose every frame carries its own number and
// checking what comes back. Then it stops, removes the device and prints one
// JSON object.
//
//   tvq7sim asio [--model NAME | --device FILE] [--full-speed] [--buffer N] [--rate R]
//                [--seconds S] [--capture-only | --render-only] [--percent P]
//                [--usb-margin F] [--loopback-delay F] [--drift-ppm P] [--seed N]
//                [--trace FILE.csv]
//
// Exit codes: 0 done, 2 the driver refused the device or a channel request
// (or a read or write failed while streaming), 1 bad arguments or file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "asio_rig.h"
#include "asio_session.h"
#include "asio_signal.h"
#include "cli_options.h"
#include "commands.h"

namespace tvq7tool {

namespace {

// The same text serves as help on stdout, which counts as success, and as the reply to a bad
// option on stderr, which returns the usage error code.
int Usage(FILE *out) {
  fprintf(out,
          "usage: tvq7sim asio [--model NAME | --device FILE] [--full-speed] [--buffer N] [--rate R]\n"
          "                    [--seconds S] [--capture-only | --render-only] [--percent P]\n"
          "                    [--usb-margin F] [--loopback-delay F] [--drift-ppm P] [--seed N]\n"
          "                    [--trace FILE.csv]\n\n"
          "Plugs one simulated device whose capture endpoint loops back what its render endpoint\n"
          "played, lets Plug and Play start the driver package and streams through the private\n"
          "ASIO channel from a user-mode thread as an ASIO driver does: two reads and up to two\n"
          "writes of whole buffers in flight, writing a signal that numbers every frame and\n"
          "checking what comes back. Prints one JSON object.\n\n"
          "  --model NAME        a built-in model (0A12, the default, or 0A14)\n"
          "  --device FILE       a descriptor dump: raw or `lsusb -v` text\n"
          "  --full-speed        attach at full speed (default: high speed for bcdUSB 2.00 and up)\n"
          "  --buffer N          frames per buffer (default 64)\n"
          "  --rate R            sampling rate in Hz (default 48000)\n"
          "  --seconds S         simulated seconds of streaming (default 10)\n"
          "  --capture-only      input only: the device's counting signal read back\n"
          "  --render-only       output only: the signal checked as the device played it\n"
          "  --percent P         the prepare's buffer-size percent (default: from the buffer size\n"
          "                      between 64 and 4096 frames, as the ASIO driver sends it)\n"
          "  --usb-margin F      store \"USB Margin\" = F frames in the device key first (the\n"
          "                      render margin then ignores the percent)\n"
          "  --loopback-delay F  frames the device's loopback adds (default 0)\n"
          "  --drift-ppm P       the device clock's error against the bus (default 0)\n"
          "  --seed N            the machine's seed (default 1)\n"
          "  --trace FILE        one CSV row per transfer completion, read and write\n\n"
          "exit codes: 0 done, 2 the driver refused the device, a channel request or a transfer,\n"
          "            1 bad arguments or file\n");
  return out == stdout ? kExitDone : kExitUsage;
}

// Returns a finished JSON value, quotes included, so that an unknown format can be a bare null.
// Tag 3 is the standard wave format tag for IEEE float. The larger bit count is taken because a
// direction without a format still holds 0.
std::string FormatName(const AsioSessionResult &r) {
  if (!r.formatTag) return "null";
  if (r.formatTag == 3) return "\"float32\"";
  return "\"pcm" + std::to_string(std::max(r.renderBits, r.captureBits)) + "\"";
}

// Makes a JSON string: quotes and backslashes are escaped, control characters are dropped rather
// than escaped, and other bytes pass through unchanged.
std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Parses the options, builds the simulated machine and rig, runs one session on its own thread and
// gathers the results, then tears the rig down before measuring leaks and printing. A refusal by
// the driver sets the exit code but still leads to the JSON object, with whatever was gathered
// until then. Only bad arguments, an unwritable trace file or a rig setup error return without it.
int AsioMain(int argc, char **argv) {
  AsioRig::Options rigOptions;
  // Empty means not given, which the exclusion test after the loop relies on; the default model is
  // filled in only after that test.
  rigOptions.model.clear();
  std::string traceFile;
  // ParseUnsigned writes this type. The range checks below keep the rate, buffer, delay and margin
  // small enough for the later casts to uint32_t to lose nothing.
  unsigned long long seed = 1, buffer = 64, rate = 48000, percent = 0, delay = 0, usbMargin = 0;
  bool percentGiven = false, captureOnly = false, renderOnly = false;
  double seconds = 10, ppm = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that lacks its value matches none of the value branches and ends in the last else,
    // which reports it as unknown or incomplete.
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--full-speed") {
      rigOptions.fullSpeed = true;
    } else if (arg == "--capture-only") {
      captureOnly = true;
    } else if (arg == "--render-only") {
      renderOnly = true;
    } else if ((arg == "--model" || arg == "--device" || arg == "--trace") && hasValue) {
      (arg == "--model" ? rigOptions.model : arg == "--device" ? rigOptions.deviceFile : traceFile) = argv[++i];
    } else if (arg == "--buffer" && hasValue) {
      if (!ParseUnsigned(argv[++i], &buffer) || !buffer || buffer > 65536) {
        fprintf(stderr, "tvq7sim asio: --buffer wants a number of frames from 1 to 65536\n");
        return kExitUsage;
      }
    } else if (arg == "--rate" && hasValue) {
      if (!ParseUnsigned(argv[++i], &rate) || rate < 8000 || rate > 768000) {
        fprintf(stderr, "tvq7sim asio: --rate wants a sampling rate in Hz from 8000 to 768000\n");
        return kExitUsage;
      }
    } else if (arg == "--seconds" && hasValue) {
      // strtod accepts "nan", and NaN compares false with everything, so the test is written as
      // !(seconds > 0) to turn it away.
      if (!ParseDouble(argv[++i], &seconds) || !(seconds > 0) || seconds > 86400) {
        fprintf(stderr, "tvq7sim asio: --seconds wants a number of seconds above 0 (at most a day)\n");
        return kExitUsage;
      }
    } else if (arg == "--percent" && hasValue) {
      if (!ParseUnsigned(argv[++i], &percent) || percent > 0xFFFFFFFFull) {
        fprintf(stderr, "tvq7sim asio: --percent wants a whole number (above 100 counts as 100)\n");
        return kExitUsage;
      }
      // A percent of 0 is a valid request, so the value alone cannot tell whether the option was
      // there.
      percentGiven = true;
    } else if (arg == "--usb-margin" && hasValue) {
      if (!ParseUnsigned(argv[++i], &usbMargin) || usbMargin > 1000000) {
        fprintf(stderr, "tvq7sim asio: --usb-margin wants a number of frames up to 1000000\n");
        return kExitUsage;
      }
    } else if (arg == "--loopback-delay" && hasValue) {
      if (!ParseUnsigned(argv[++i], &delay) || delay > 1000000) {
        fprintf(stderr, "tvq7sim asio: --loopback-delay wants a number of frames up to 1000000\n");
        return kExitUsage;
      }
    } else if (arg == "--drift-ppm" && hasValue) {
      if (!ParseDouble(argv[++i], &ppm) || ppm < -100000 || ppm > 100000) {
        fprintf(stderr, "tvq7sim asio: --drift-ppm wants a number between -100000 and 100000\n");
        return kExitUsage;
      }
    } else if (arg == "--seed" && hasValue) {
      if (!ParseUnsigned(argv[++i], &seed)) {
        fprintf(stderr, "tvq7sim asio: --seed wants a non-negative whole number\n");
        return kExitUsage;
      }
    } else {
      fprintf(stderr, "tvq7sim asio: unknown or incomplete option '%s'\n\n", arg.c_str());
      return Usage(stderr);
    }
  }
  if (!rigOptions.model.empty() && !rigOptions.deviceFile.empty()) {
    fprintf(stderr, "tvq7sim asio: --model and --device exclude each other\n");
    return kExitUsage;
  }
  if (captureOnly && renderOnly) {
    fprintf(stderr, "tvq7sim asio: --capture-only and --render-only exclude each other\n");
    return kExitUsage;
  }
  if (rigOptions.model.empty() && rigOptions.deviceFile.empty()) rigOptions.model = "0A12";
  // Opened before the simulation, so that a path that cannot be written fails at once and not
  // after a long run.
  FILE *trace = nullptr;
  if (!traceFile.empty()) {
    trace = fopen(traceFile.c_str(), "w");
    if (!trace) {
      fprintf(stderr, "tvq7sim asio: cannot write %s\n", traceFile.c_str());
      return kExitUsage;
    }
  }
  rigOptions.ppm = ppm;
  rigOptions.loopbackDelayFrames = uint32_t(delay);
  // Without a render stream there is nothing to loop back, so capture alone listens to the
  // device's own counting. Render alone has no read side, so the rig is told to keep what the
  // device played for the check after the session.
  rigOptions.capture = captureOnly ? CaptureSignal::DeviceCounting : CaptureSignal::Loopback;
  rigOptions.keepPlayed = renderOnly;
  rigOptions.traceTransfers = trace != nullptr;
  rigOptions.inf = TVQ7AUDIO_INF;
  rigOptions.moduleDir = TVQ7AUDIO_MODULE_DIR;

  const auto wallStart = std::chrono::steady_clock::now();
  SimMachine::Options machineOptions;
  machineOptions.seed = seed;
  // Lives outside the rig's block below, because the pool size and the verifier's findings are
  // read once the rig is gone. The pool is measured here, before the rig exists, as the baseline
  // for the leak figure.
  SimMachine machine(machineOptions);
  const size_t poolBefore = machine.PoolBytes();
  std::string error;
  int exitCode = kExitDone;
  AsioSessionResult result;
  DeviceCounts atStart, atEnd;
  std::string modelName;
  bool played = false, playedIdentical = false;
  uint64_t playedBreaks = 0, playedMatched = 0, playedBad = 0;
  std::string playedFirstBreak;
  std::vector<TransferEvent> transfers;
  {
    // The inner block bounds the rig's lifetime. Everything needed later is copied into the
    // variables declared above it.
    AsioRig rig(rigOptions);
    error = rig.Error();
    modelName = rig.ModelName();
    // A device that did not start is a refusal and not a setup error: the run goes on to the
    // teardown and prints its JSON object with the session's fields at their defaults.
    if (error.empty() && !rig.Started()) {
      fprintf(stderr, "tvq7sim asio: the driver did not start the device: 0x%08x\n", (unsigned)rig.StartStatus());
      exitCode = kExitRefused;
    } else if (error.empty()) {
      // A device with one direction streams that one alone.
      if (!rig.HasRenderEndpoint() && !renderOnly) captureOnly = true;
      if (!rig.HasCaptureEndpoint() && !captureOnly) renderOnly = true;
      // Set again here because captureOnly may have been turned on just above, after the rig was
      // built with the loopback signal.
      if (captureOnly) rig.SetCaptureSignal(CaptureSignal::DeviceCounting);
      std::u16string channel = ChannelPathOf(rig.WaveInterfacePath());
      if (channel.empty()) {
        fprintf(stderr, "tvq7sim asio: the driver published no wave filter interface\n");
        exitCode = kExitRefused;
      } else {
        if (usbMargin) rig.SetDeviceValue(u"USB Margin", uint32_t(usbMargin));
        AsioSessionOptions o;
        o.channelPath = channel;
        o.rate = uint32_t(rate);
        o.bufferFrames = uint32_t(buffer);
        o.seconds = seconds;
        o.capture = !renderOnly;
        o.render = !captureOnly;
        // Clamped to the largest int so that a huge percent cannot turn negative and be taken for
        // -1, which means derive it from the buffer size. For example, 4294967295 is passed as
        // 2147483647.
        o.percent = percentGiven ? int(std::min<unsigned long long>(percent, 0x7FFFFFFF)) : -1;
        o.capturePattern = captureOnly ? SignalPattern::DeviceCounting : SignalPattern::FrameCode;
        // A callback, because the width is asked only once the stream runs. Capturing the rig by
        // reference holds up because the session call below waits for its thread, and the rig
        // outlives that call.
        o.captureBits = [&rig] { return rig.CaptureBits(); };
        uint32_t renderBits = 0;
        // Runs on the session's thread while this one waits, so the locals need no lock. The two
        // snapshots bracket the streaming loop, which keeps events from stopping and unplugging
        // out of the differences taken later. If the session ends before a stage is reached, that
        // snapshot keeps its defaults.
        o.onStage = [&](int stage) {
          if (stage == 0) {
            atStart = rig.Counts();
            renderBits = rig.RenderBits();
          } else {
            atEnd = rig.Counts();
          }
        };
        o.traceIo = trace != nullptr;
        bool progress = false;
        // Stays quiet for the first three wall-clock seconds, so short runs print nothing. After
        // that each call rewrites the same line with a carriage return, and the flag tells the
        // code after the session to end that line.
        o.progress = [&](double s) {
          double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
          if (wall > 3 || progress) {
            progress = true;
            fprintf(stderr, "\rtvq7sim asio: %.0f of %.0f simulated seconds", s, seconds);
          }
        };
        result = RunAsioSessionOnThread(o);
        if (progress) fprintf(stderr, "\n");
        // The partial result is kept: frames, breaks and counts gathered before the refusal still
        // reach the trace and the JSON object.
        if (!result.refusedAt.empty()) {
          fprintf(stderr, "tvq7sim asio: %s failed: Win32 error %u\n", result.refusedAt.c_str(),
                  (unsigned)result.error);
          exitCode = kExitRefused;
        }
        // A format tag of 0 means no format was obtained, and then there is no sample layout to
        // check against.
        if (renderOnly && result.formatTag) {
          // What the device played, checked as the loopback would have.
          SignalFormat f{result.renderChannels, result.renderBits / 8, result.formatTag == 3, 0};
          uint32_t channels = 0;
          std::vector<uint8_t> bytes = rig.Played(f.bytesPerSample, f.isFloat, renderBits, &channels);
          // On an invalid format or a different channel count the check is skipped, played stays
          // false, and the run is reported as not identical.
          if (f.Valid() && channels == f.channels) {
            // Trailing zero frames are cut off because no code of the signal is 0, so the checker
            // would count that silence as a break. Only the tail goes: a silent gap inside the
            // signal is still fed and still counts. A recording of nothing but silence shrinks to
            // 0 frames and never locks.
            size_t frames = bytes.size() / f.FrameBytes();
            // The stop leaves the FIFO to run out in silence.
            while (frames && std::all_of(bytes.begin() + (frames - 1) * f.FrameBytes(),
                                         bytes.begin() + frames * f.FrameBytes(), [](uint8_t b) { return !b; }))
              --frames;
            SignalChecker c(f, SignalPattern::FrameCode);
            // The whole recording goes in at once, with the final written count as the upper bound
            // for the number of the first frame.
            c.Feed(bytes.data(), uint32_t(frames), result.framesWritten);
            played = true;
            playedIdentical = c.Identical();
            playedBreaks = c.Breaks();
            playedBad = c.BadFrames();
            playedMatched = c.FramesMatched();
            playedFirstBreak = c.FirstBreak();
          }
        }
        // Has to happen while the rig still exists; the rows are written after the teardown.
        if (trace) transfers = rig.TakeTransferEvents();
      }
    }
    // Reached on each path through the block, a failed setup included. The device goes first, then
    // the drivers, and the rig itself at the closing brace, so the pool figure taken later covers
    // the full teardown.
    rig.Unplug();
    AsioRig::ShutdownDrivers();
  }
  // A setup error ends the run here without a JSON object. The trace file, already created, is
  // closed first, and the verifier's findings are still shown.
  if (!error.empty()) {
    if (trace) fclose(trace);
    fprintf(stderr, "tvq7sim asio: %s\n", error.c_str());
    for (const std::string &v : machine.Violations()) fprintf(stderr, "tvq7sim asio: verifier: %s\n", v.c_str());
    return kExitUsage;
  }
  if (trace) {
    // Both kinds of row fill the same eight columns and leave empty what they lack: transfers have
    // no signal frame, reads and writes have no FIFO level or start frame. The status is
    // hexadecimal for transfers and a decimal Win32 error for reads and writes.
    fprintf(trace, "time_us,event,bytes,frames,fifo_frames,start_frame,first_signal_frame,status\n");
    // Merged in time order.
    struct Row {
      int64_t t;
      std::string line;
    };
    std::vector<Row> rows;
    for (const TransferEvent &e : transfers) {
      char line[160];
      snprintf(line, sizeof line, "%lld,%s,%u,%u,%u,%u,,0x%08x", (long long)e.timeUs,
               e.capture ? "capture_transfer" : "render_transfer", e.bytes, e.frames, e.fifoFrames, e.startFrame,
               e.status);
      rows.push_back({e.timeUs, line});
    }
    for (const AsioIoEvent &e : result.io) {
      char line[160];
      // Bytes per frame of the direction concerned: 2 channels of 32 bits make 8, so 512 bytes are
      // shown as 64 frames. It is 0 when the session never learned the format, and the row then
      // shows 0 frames instead of dividing by zero.
      const uint32_t fb = e.read ? result.captureChannels * result.captureBits / 8
                                 : result.renderChannels * result.renderBits / 8;
      snprintf(line, sizeof line, "%lld,%s,%u,%u,,,%s,%u", (long long)e.timeUs, e.read ? "read" : "write", e.bytes,
               fb ? e.bytes / fb : 0, e.read ? "" : std::to_string(e.firstFrame).c_str(), e.status);
      rows.push_back({e.timeUs, line});
    }
    // Stable, so rows with the same time keep the order they were added in: transfers before reads
    // and writes, and each kind in its recorded order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.t < b.t; });
    for (const Row &r : rows) fprintf(trace, "%s\n", r.line.c_str());
    fclose(trace);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const size_t poolAfter = machine.PoolBytes();
  // Both sizes are unsigned, so a pool that ended smaller than it began is reported as 0 and does
  // not wrap round.
  const size_t leaked = poolAfter > poolBefore ? poolAfter - poolBefore : 0;
  // Read after the teardown, so findings raised while unplugging and shutting down are included.
  const std::vector<std::string> violations = machine.Violations();

  // Buffers that missed: a break in what came back (a lost, repeated or
  // damaged stretch), a write the ring did not take whole, a transfer that
  // failed, and the device's FIFO running dry while streaming.
  const uint64_t underruns = atEnd.underruns - std::min(atEnd.underruns, atStart.underruns);
  const uint64_t breaks = renderOnly ? playedBreaks : result.breaks;
  // A plain sum, so one hiccup that shows up in two of the terms, say as an underrun and as a
  // signal break, counts twice.
  const uint64_t xruns = breaks + result.shortWrites + result.failedIo + underruns;
  // Render alone takes its verdict from the device's recording and demands at least one matched
  // frame, so an empty or unchecked recording is never called identical.
  const bool identical = renderOnly ? played && playedIdentical && playedMatched > 0 : result.identical;
  // The counting source numbers the device's own frames, not written ones, so capture alone has no
  // round trip to report.
  const bool tripKnown = result.checked && !captureOnly && result.framesMatched > 0;
  const char *mode = captureOnly ? "capture_only" : renderOnly ? "render_only" : "duplex";
  std::string trip = "null", tripMs = "null", tripMax = "null";
  if (tripKnown) {
    trip = std::to_string(result.roundTripMin);
    tripMax = std::to_string(result.roundTripMax);
    char ms[32];
    // Converted with the requested rate: 300 frames at 48000 Hz give 6.250.
    snprintf(ms, sizeof ms, "%.3f", double(result.roundTripMin) * 1000.0 / double(rate));
    tripMs = ms;
  }
  // Values that may be missing are passed as ready-made text, so that either a number or a bare
  // null appears. The temporary strings behind c_str() live until the call returns. A negative
  // debt count prints as null, and a negative start value is raised to 0 before subtracting: an
  // end of 4 with a start of -1 gives 4, not 5.
  printf("{\n  \"model\": %s,\n  \"seed\": %llu,\n  \"mode\": \"%s\",\n  \"rate\": %llu,\n  \"buffer_frames\": %llu,\n"
         "  \"format\": %s,\n  \"percent\": %u,\n  \"urb_size\": %u,\n  \"simulated_seconds\": %.3f,\n"
         "  \"wall_seconds\": %.3f,\n  \"frames_written\": %llu,\n  \"frames_read\": %llu,\n"
         "  \"identical\": %s,\n  \"round_trip_frames\": %s,\n  \"round_trip_frames_max\": %s,\n"
         "  \"round_trip_ms\": %s,\n  \"xruns\": %llu,\n  \"signal_breaks\": %llu,\n  \"bad_frames\": %llu,\n"
         "  \"short_writes\": %llu,\n"
         "  \"failed_transfers\": %llu,\n  \"device_underruns\": %llu,\n  \"late_bytes\": %llu,\n  \"restarts\": %llu,\n"
         "  \"debt_events\": %s,\n  \"capture_debt_events\": %s,\n  \"refused_at\": %s,\n  \"pool_leaked_bytes\": %zu,\n"
         "  \"verifier_violations\": %zu\n}\n",
         Quote(modelName).c_str(), seed, mode, rate, buffer, FormatName(result).c_str(), result.percent,
         result.urbSize, result.simulatedSeconds, wall, (unsigned long long)result.framesWritten,
         (unsigned long long)result.framesRead, identical ? "true" : "false", trip.c_str(), tripMax.c_str(),
         tripMs.c_str(), (unsigned long long)xruns, (unsigned long long)breaks,
         (unsigned long long)(renderOnly ? playedBad : result.badFrames),
         (unsigned long long)result.shortWrites, (unsigned long long)result.failedIo, (unsigned long long)underruns,
         (unsigned long long)(atEnd.lateBytes - std::min(atEnd.lateBytes, atStart.lateBytes)),
         (unsigned long long)(atEnd.restarts - std::min(atEnd.restarts, atStart.restarts)),
         atEnd.debtEvents >= 0 ? std::to_string(atEnd.debtEvents - std::max<int64_t>(0, atStart.debtEvents)).c_str()
                               : "null",
         atEnd.captureDebtEvents >= 0
             ? std::to_string(atEnd.captureDebtEvents - std::max<int64_t>(0, atStart.captureDebtEvents)).c_str()
             : "null",
         result.refusedAt.empty() ? "null" : Quote(result.refusedAt).c_str(), leaked, violations.size());
  // Goes to standard error, like the verifier's findings, so that standard output holds nothing
  // but the JSON object.
  const std::string &firstBreak = renderOnly ? playedFirstBreak : result.firstBreak;
  if (!firstBreak.empty()) fprintf(stderr, "tvq7sim asio: first break: %s\n", firstBreak.c_str());
  for (const std::string &v : violations) fprintf(stderr, "tvq7sim asio: verifier: %s\n", v.c_str());
  // Signal breaks, short writes and verifier findings do not change the exit code; a caller has to
  // read them from the output.
  return exitCode;
}

}  // namespace tvq7tool
