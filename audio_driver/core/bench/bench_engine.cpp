// Streaming engine throughput: each built-in model streams full duplex at
// 192 kHz with all its channels (8 on the 0A14) for 60 simulated seconds on
// the simulated machine, the driver started by Plug and Play. Reports
// simulated seconds per wall-clock second ("sim_s_per_wall_s"); run under
// `valgrind --tool=callgrind` for the instructions the driver spends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "adapter.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"

// Builds a fresh simulated machine for an iteration, plugs one modelled device into it, starts the
// driver and runs a render and a capture stream together. The wall clock is read just before and
// just after RunFor, so setup and shutdown stay out of the reported ratio. Underruns are counted
// by the simulated device and restarts by the driver's engine; both are collected before the
// streams stop. One helper serves both benchmarks, which differ in the model name alone.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

void StreamModel(benchmark::State &state, const char *name) {
  const double simulatedSeconds = 60;
  double wallTotal = 0, simulatedTotal = 0;
  uint64_t underruns = 0, restarts = 0;
  for (auto _ : state) {
    tvq7sim::Machine machine;
    {
      const tvq7hw::DeviceModel *model = tvq7hw::FindModel(name);
      tvq7sim::HostController controller;
      tvq7hw::AudioDevice::Options options;
      options.profile = model->profile;
      options.keepSamples = false;
      tvq7hw::AudioDevice device(model->descriptors, options);
      controller.Plug(device);
      PDEVICE_OBJECT pdo = controller.FunctionPdo(device, tvq7sim::ToU16(model->hardwareId.c_str()));
      tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
      // Written before the device arrives, so that the driver finds 192000 at start and not the
      // 48000 it applies when the value is absent.
      tvq7sim::Registry::Current().SetDword(pnp.DeviceParametersKey(pdo), u"SampleRate", 192000);
      std::string error;
      pnp.InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry);
      if (!NT_SUCCESS(pnp.DeviceArrived(pdo))) {
        state.SkipWithError("the device did not start");
        break;
      }
      PDEVICE_OBJECT fdo = pnp.TopOf(pdo);
      CUSBAudioAdapter *adapter = static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter);
      // FALSE is render and TRUE is capture; the stops below run in the reverse order.
      if (!NT_SUCCESS(adapter->StartStream(FALSE)) || !NT_SUCCESS(adapter->StartStream(TRUE))) {
        state.SkipWithError("streaming did not start");
        break;
      }
      UCHAR renderEndpoint = adapter->Model()->GetRenderStream()->DataPipe->EndpointAddress;
      ULONG rate = 0;
      // Read back from the driver, so the counter shows the rate in use and not the one requested
      // above.
      adapter->GetSampleRate(&rate);
      state.counters["rate"] = rate;
      state.counters["render_frame_bytes"] = adapter->Model()->GetRenderStream()->BytesPerFrame;
      state.counters["capture_frame_bytes"] = adapter->Model()->GetCaptureStream()->BytesPerFrame;
      auto wallStart = std::chrono::steady_clock::now();
      machine.RunFor(LONGLONG(simulatedSeconds) * tvq7sim::kSecond);
      wallTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
      simulatedTotal += simulatedSeconds;
      underruns += device.RenderStatistics(renderEndpoint).underruns;
      const ENGINE_STATISTICS &s = adapter->EngineStatistics();
      // The statistics are a reference into the adapter, so they are read before the device is
      // unplugged.
      restarts += s.Direction[0].Restarts + s.Direction[1].Restarts;
      adapter->StopStream(TRUE);
      adapter->StopStream(FALSE);
      controller.Unplug(device);
      pnp.Shutdown();
    }
  }
  // A run that was skipped before RunFor leaves wallTotal at 0, which must not become a divisor.
  state.counters["sim_s_per_wall_s"] = wallTotal > 0 ? simulatedTotal / wallTotal : 0;
  state.counters["underruns"] = double(underruns);
  state.counters["restarts"] = double(restarts);
}

void BM_Stream0A12(benchmark::State &state) { StreamModel(state, "0A12"); }
void BM_Stream0A14(benchmark::State &state) { StreamModel(state, "0A14"); }

// One iteration already covers the whole simulated minute, so the library must not repeat it to
// gather time.
BENCHMARK(BM_Stream0A12)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Stream0A14)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
