// tvq7sim stream: plugs one device, lets Plug and Play start the driver
// package, starts USB streaming in every direction the device has through
// the adapter (as a stream starts it), runs for a while with the device clock
// off by some parts per million, stops, removes the device and prints one
// JSON object with what the device played and recorded and what the engine
// and the verifier saw.
//
//   tvq7sim stream [--model NAME | --device FILE] [--full-speed] [--seconds S]
//                  [--drift-ppm P] [--seed N] [--realtime] [--trace FILE.csv]
//
// Exit codes: 0 done, 2 the driver refused the device or a start, 1 bad
// arguments or an unusable file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "adapter.h"
#include "cli_options.h"
#include "commands.h"
#include "driver_rig.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"

namespace tvq7tool {

namespace {

// The stream passed in also decides the exit code: asked-for help on stdout gives kExitDone, while
// a complaint on stderr gives kExitUsage. Callers can therefore return the result directly.
int Usage(FILE *out) {
  fprintf(out,
          "usage: tvq7sim stream [--model NAME | --device FILE] [--full-speed] [--seconds S]\n"
          "                      [--drift-ppm P] [--seed N] [--realtime] [--trace FILE.csv]\n\n"
          "Plugs one simulated device, lets Plug and Play start the driver package, streams\n"
          "every direction the device has through the driver for S simulated seconds, removes\n"
          "the device and prints what was played, recorded and counted as one JSON object.\n\n"
          "  --model NAME     a built-in model (0A12, the default, or 0A14) or test device\n"
          "  --device FILE    a descriptor dump: raw (device then configuration descriptor)\n"
          "                   or `lsusb -v` text\n"
          "  --full-speed     attach at full speed (default: high speed for bcdUSB 2.00 and up)\n"
          "  --seconds S      simulated seconds of streaming (default 10)\n"
          "  --drift-ppm P    the device clock's error against the bus (default 0)\n"
          "  --seed N         the machine's seed (default 1)\n"
          "  --realtime       follow the wall clock instead of the virtual one\n"
          "  --trace FILE     one CSV row per completed transfer (scripts/plot_stream.py draws it)\n\n"
          "exit codes: 0 done, 2 the driver refused the device or a start, 1 bad arguments or file\n");
  return out == stdout ? kExitDone : kExitUsage;
}

// Shared between StreamMain and the driver's completion callbacks. The device and trace pointers
// are set before the callback is registered and not changed after that; the fields changed while
// streaming are written under the mutex. The object owns neither pointer, and both must stay valid
// until the callback is unregistered.
struct Observer {
  tvq7hw::AudioDevice *device = nullptr;
  // Zero means no render endpoint is known. StreamMain fills it in only after the streams have
  // started, so the first completions trace a FIFO level of 0 and do not touch the minimum and
  // maximum.
  UCHAR renderEndpoint = 0;
  bool watchFifo = false;
  // The minimum starts at the largest value so that the first sample replaces it. If it still
  // holds UINT32_MAX at the end, no sample was taken and the report prints null for both ends of
  // the range.
  uint32_t fifoMin = UINT32_MAX, fifoMax = 0;
  FILE *trace = nullptr;
  ULONG nominalFeedback = 0;
  std::mutex mutex;

  // A static function, because the adapter takes a plain function pointer; the Observer comes back
  // through context. It samples the FIFO level at each completion, so the reported range is what
  // completions saw and not a continuous measurement.
  static VOID Completed(PVOID context, ULONG direction, NTSTATUS status, ULONG bytes, ULONG bytesPerFrame,
                        ULONG startFrame, ULONG feedback) {
    Observer *o = static_cast<Observer *>(context);
    // Capture and render complete on different processors.
    std::lock_guard<std::mutex> lock(o->mutex);
    uint32_t fifo = o->renderEndpoint ? o->device->FifoFrames(o->renderEndpoint) : 0;
    if (o->watchFifo && o->renderEndpoint) {
      o->fifoMin = std::min(o->fifoMin, fifo);
      o->fifoMax = std::max(o->fifoMax, fifo);
    }
    if (o->trace) {
      double ms = double(tvq7sim::Machine::Current()->Now()) / double(tvq7sim::kMillisecond);
      // The values must stay in the order of the header row that StreamMain writes when it opens
      // the file. A transfer reported with 0 bytes per frame gets 0 frames instead of a division
      // by zero; 192 bytes at 4 bytes per frame give 48.
      fprintf(o->trace, "%.3f,%s,%u,%u,%u,%u,%u,0x%08x,%u\n", ms, direction == ENGINE_CAPTURE ? "capture" : "render",
              (unsigned)bytes, (unsigned)(bytesPerFrame ? bytes / bytesPerFrame : 0), (unsigned)fifo,
              (unsigned)feedback, (unsigned)startFrame, (unsigned)status, (unsigned)o->nominalFeedback);
    }
  }
};

}  // namespace

// Options are checked first, then the run happens in an inner block, and the report is printed
// after everything in that block is gone. Once the machine exists there is no early return:
// failures set exitCode or error and fall through the same teardown.
int StreamMain(int argc, char **argv) {
  std::string modelName, deviceFile, traceFile;
  bool fullSpeed = false, realTime = false;
  double seconds = 10, ppm = 0;
  unsigned long long seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but comes last on the line fails this test, falls through to
    // the final else and is reported as incomplete.
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--full-speed") {
      fullSpeed = true;
    } else if (arg == "--realtime") {
      realTime = true;
    } else if ((arg == "--model" || arg == "--device" || arg == "--trace") && hasValue) {
      (arg == "--model" ? modelName : arg == "--device" ? deviceFile : traceFile) = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      // Written as !(seconds > 0) and not seconds <= 0, so that a NaN is rejected too.
      if (!ParseDouble(argv[++i], &seconds) || !(seconds > 0) || seconds > 86400) {
        fprintf(stderr, "tvq7sim stream: --seconds wants a number of seconds above 0 (at most a day)\n");
        return kExitUsage;
      }
    } else if (arg == "--drift-ppm" && hasValue) {
      if (!ParseDouble(argv[++i], &ppm) || ppm < -100000 || ppm > 100000) {
        fprintf(stderr, "tvq7sim stream: --drift-ppm wants a number between -100000 and 100000\n");
        return kExitUsage;
      }
    } else if (arg == "--seed" && hasValue) {
      if (!ParseUnsigned(argv[++i], &seed)) {
        fprintf(stderr, "tvq7sim stream: --seed wants a non-negative whole number\n");
        return kExitUsage;
      }
    } else {
      fprintf(stderr, "tvq7sim stream: unknown or incomplete option '%s'\n\n", arg.c_str());
      return Usage(stderr);
    }
  }
  if (!modelName.empty() && !deviceFile.empty()) {
    fprintf(stderr, "tvq7sim stream: --model and --device exclude each other\n");
    return kExitUsage;
  }
  tvq7hw::DeviceDescriptors descriptors;
  tvq7hw::DeviceProfile profile;
  // Runs before the trace file is opened, so a bad model or dump does not truncate an existing
  // trace.
  if (!LoadDeviceChoice("stream", modelName, deviceFile, &descriptors, &profile)) return kExitUsage;
  FILE *trace = nullptr;
  if (!traceFile.empty()) {
    trace = fopen(traceFile.c_str(), "w");
    if (!trace) {
      fprintf(stderr, "tvq7sim stream: cannot write %s\n", traceFile.c_str());
      return kExitUsage;
    }
    fprintf(trace, "time_ms,direction,bytes,frames,fifo_frames,feedback,start_frame,status,nominal_feedback\n");
  }
  // bcdUSB is binary-coded decimal: 0x0200 attaches at high speed, 0x0110 at full speed. The
  // --full-speed option overrides a 2.00 device but nothing forces an older one up.
  bool highSpeed = !fullSpeed && descriptors.BcdUsb() >= 0x0200;

  tvq7sim::MachineOptions machineOptions;
  machineOptions.clock = realTime ? tvq7sim::ClockMode::RealTime : tvq7sim::ClockMode::Virtual;
  machineOptions.seed = seed;
  auto wallStart = std::chrono::steady_clock::now();
  tvq7sim::Machine machine(machineOptions);
  std::vector<std::string> violations;
  machine.SetViolationHandler([&violations](const tvq7sim::Violation &v) { violations.push_back(v.Describe()); });
  // Baseline for the leak figure, taken before the controller, device and driver exist so that
  // what they allocate counts against them.
  size_t poolBefore = machine.PoolBytesOutstanding();
  int exitCode = kExitDone;
  std::string error, mode = "pattern";
  ULONG rate = 0;
  LONGLONG simulated = 0;
  tvq7hw::RenderStats played, startUp;
  tvq7hw::CaptureStats recorded;
  unsigned long long restarts = 0, lost = 0, lateBytes = 0;
  Observer observer;
  {
    // Declaration order matters: the rig refers to the controller and the device, so it is
    // declared last and destroyed first. The machine lives outside the block and outlasts all
    // three.
    tvq7sim::HostController controller;
    tvq7hw::AudioDevice::Options options;
    options.speed = highSpeed ? tvq7sim::UsbSpeed::High : tvq7sim::UsbSpeed::Full;
    options.profile = profile;
    options.keepSamples = false;
    tvq7hw::AudioDevice device(descriptors, options);
    device.SetClockErrorPpm(ppm);
    AudioDriverRig rig(controller, device, descriptors.configuration);
    error = rig.Error();
    // Two failures are kept apart. A rig error skips streaming and ends without JSON; a missing
    // adapter without an error means the driver refused the device, which gives kExitRefused but
    // still prints the report.
    CUSBAudioAdapter *adapter = error.empty() ? rig.Adapter() : nullptr;
    if (error.empty() && !adapter) {
      fprintf(stderr, "tvq7sim stream: the driver did not start the device: 0x%08x\n", (unsigned)rig.StartStatus());
      exitCode = kExitRefused;
    }
    if (adapter) {
      adapter->GetSampleRate(&rate);
      CUSBAudioCL *model = adapter->Model();
      bool render = model->GetRenderStream() != nullptr, capture = model->GetCaptureStream() != nullptr;
      observer.device = &device;
      observer.trace = trace;
      // The device and trace pointers are filled in above because completions may arrive as soon
      // as a stream starts.
      adapter->SetTransferObserver(Observer::Completed, &observer);
      adapter->AcquireStreaming(capture, render, FALSE);
      NTSTATUS status = STATUS_SUCCESS;
      bool renderStarted = false, captureStarted = false;
      UCHAR captureEndpoint = 0;
      // Render goes first, and capture is tried only if render started or the device has none,
      // since status begins as success. The two flags record what really started, so a capture
      // failure still gets the render stream stopped below.
      if (render) {
        status = adapter->StartStream(FALSE);
        renderStarted = NT_SUCCESS(status);
      }
      if (NT_SUCCESS(status) && capture) {
        status = adapter->StartStream(TRUE);
        captureStarted = NT_SUCCESS(status);
      }
      if (!NT_SUCCESS(status)) {
        fprintf(stderr, "tvq7sim stream: starting USB streaming failed: 0x%08x\n", (unsigned)status);
        exitCode = kExitRefused;
      } else {
        {
          std::lock_guard<std::mutex> lock(observer.mutex);  // completions already run
          if (render && model->GetRenderStream()->DataPipe)
            observer.renderEndpoint = model->GetRenderStream()->DataPipe->EndpointAddress;
          if (adapter->HasExplicitFeedback())
            observer.nominalFeedback = model->GetNominalFeedback(USBAUDIO_DIRECTION_RENDER);
        }
        if (capture && model->GetCaptureStream()->DataPipe)
          captureEndpoint = model->GetCaptureStream()->DataPipe->EndpointAddress;
        // Coupled wins over explicit feedback when both hold. "pattern" is also the initial value,
        // so it is what a run that never streamed reports.
        mode = adapter->IsCoupled() ? "coupled" : adapter->HasExplicitFeedback() ? "explicit_feedback" : "pattern";
        // The FIFO's range once it has filled.
        machine.RunFor(100 * tvq7sim::kMillisecond);
        {
          std::lock_guard<std::mutex> lock(observer.mutex);
          observer.watchFifo = true;
        }
        // Snapshot after the settling time. Its underruns and overruns are subtracted in the
        // report, so 3 at this point and 5 at the end print as 2. The frame counts are printed
        // without such a subtraction.
        if (observer.renderEndpoint) startUp = device.RenderStatistics(observer.renderEndpoint);
        LONGLONG start = machine.Now();
        // Machine time counts in 100 ns units, as the divisions by 1e7 show, so 2.5 seconds adds
        // 25,000,000.
        LONGLONG end = start + LONGLONG(seconds * double(tvq7sim::kSecond));
        bool progress = false;
        // Advances in steps of at most one simulated second so progress can be shown in between.
        // The min keeps the last step from passing the end: 2.5 seconds run as 1, 1 and 0.5.
        while (machine.Now() < end) {
          machine.RunUntil(std::min(end, machine.Now() + tvq7sim::kSecond));
          double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
          // Runs that finish within 3 wall seconds stay quiet. Progress goes to stderr so that
          // stdout holds nothing but the JSON.
          if (wall > 3 || progress) {
            progress = true;
            fprintf(stderr, "\rtvq7sim stream: %.0f of %.0f simulated seconds", double(machine.Now() - start) / 1e7,
                    seconds);
          }
        }
        if (progress) fprintf(stderr, "\n");
        simulated = machine.Now() - start;
        {
          std::lock_guard<std::mutex> lock(observer.mutex);
          // Sampling ends before the stop, or the draining FIFO would pull the minimum down.
          observer.watchFifo = false;
        }
        // What the device counted while streaming (a stop leaves its FIFO to run dry).
        if (observer.renderEndpoint) played = device.RenderStatistics(observer.renderEndpoint);
        if (captureEndpoint) recorded = device.CaptureStatistics(captureEndpoint);
      }
      // Also reached after a failed start, where only the streams that did start are stopped.
      if (captureStarted) adapter->StopStream(TRUE);
      if (renderStarted) adapter->StopStream(FALSE);
      adapter->ReleaseStreaming(capture, render);
      // Unregistered only after the stops, so completions that arrive during them still reach the
      // trace.
      adapter->SetTransferObserver(nullptr, nullptr);
      const ENGINE_STATISTICS &s = adapter->EngineStatistics();
      for (int d = 0; d < 2; ++d) {
        restarts += s.Direction[d].Restarts;
        lost += s.Direction[d].LostTransfers;
      }
      // Asked for while the device is still plugged in and the controller still exists.
      if (observer.renderEndpoint) lateBytes = controller.EndpointStats(device, observer.renderEndpoint).lateBytes;
    }
    rig.Unplug();
  }
  // Comes before the second pool reading, so memory given back by the unplug, the destructors or
  // this shutdown is not counted as leaked.
  tvq7sim::Pnp::Current().Shutdown();
  if (trace) fclose(trace);
  if (!error.empty()) {
    fprintf(stderr, "tvq7sim stream: %s\n", error.c_str());
    for (const std::string &v : violations) fprintf(stderr, "tvq7sim stream: verifier: %s\n", v.c_str());
    return kExitUsage;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  size_t poolAfter = machine.PoolBytesOutstanding();
  // The sizes are unsigned, so a pool that ends smaller than it began must be clamped to 0 or the
  // difference would wrap to a huge number.
  size_t leaked = poolAfter > poolBefore ? poolAfter - poolBefore : 0;
  bool sawFifo = observer.fifoMin != UINT32_MAX;
  // The FIFO limits are passed as strings so that they can be a bare JSON null. The temporary
  // strings behind c_str() live until printf returns.
  printf("{\n  \"mode\": \"%s\",\n  \"rate\": %u,\n  \"seed\": %llu,\n  \"simulated_seconds\": %.3f,\n"
         "  \"wall_seconds\": %.3f,\n  \"frames_played\": %llu,\n  \"frames_recorded\": %llu,\n"
         "  \"underruns\": %llu,\n  \"overruns\": %llu,\n  \"restarts\": %llu,\n  \"lost_transfers\": %llu,\n"
         "  \"late_bytes\": %llu,\n  \"fifo_min_frames\": %s,\n  \"fifo_max_frames\": %s,\n"
         "  \"pool_leaked_bytes\": %zu,\n  \"verifier_violations\": %zu\n}\n",
         mode.c_str(), (unsigned)rate, seed, double(simulated) / 1e7, wall, (unsigned long long)played.framesPlayed,
         (unsigned long long)recorded.framesSent, (unsigned long long)(played.underruns - startUp.underruns),
         (unsigned long long)(played.overruns - startUp.overruns), restarts, lost, lateBytes,
         sawFifo ? std::to_string(observer.fifoMin).c_str() : "null",
         sawFifo ? std::to_string(observer.fifoMax).c_str() : "null", leaked, violations.size());
  // Violations are listed on stderr and counted in the JSON but do not change the exit code; a
  // script has to check verifier_violations itself.
  for (const std::string &v : violations) fprintf(stderr, "tvq7sim stream: verifier: %s\n", v.c_str());
  return exitCode;
}

}  // namespace tvq7tool
