// Streaming harness speed: simulated seconds per wall-clock second of
// 2-channel 48 kHz full-duplex isochronous streaming on the built-in 0A12
// model (render sized by its feedback, capture beside it).
#include <benchmark/benchmark.h>
#include <wdm.h>

#include <chrono>

#include "iso_harness.h"
#include "tvq7sim/machine.h"

namespace {

void IsoFullDuplex(benchmark::State &state) {
  const LONGLONG slice = 10 * tvq7sim::kSecond;
  double simulated = 0, wall = 0, switches = 0;
  for (auto _ : state) {
    // Built anew for each iteration, so no stream state carries over. The harness is declared
    // after the machine and is therefore destroyed before it.
    tvq7sim::Machine machine;
    isotest::IsoHarness h;
    if (!NT_SUCCESS(h.Start(*tvq7hw::FindModel("0A12"), tvq7sim::UsbSpeed::High, 0,
                            tvq7sim::HostControllerOptions())) ||
        !NT_SUCCESS(h.SelectFormat(USBAUDIO_DIRECTION_CAPTURE, 48000, 16, 1)) ||
        !NT_SUCCESS(h.SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000))) {
      state.SkipWithError("the model did not come up");
      return;
    }
    isotest::StreamLoop::Options o;
    o.capture = true;
    o.runTime = slice;
    {
      // The inner scope ends the stream loop before the model it refers to is deleted below.
      isotest::StreamLoop loop(*h.model(), *h.device(), o);
      // The clocks enclose only the run itself; bringing the model up and tearing it down stay out
      // of both custom counters.
      auto start = std::chrono::steady_clock::now();
      LONGLONG t0 = machine.Now();
      uint64_t s0 = machine.SwitchCount();
      loop.Run(machine);
      switches += double(machine.SwitchCount() - s0);
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      simulated += double(machine.Now() - t0) / tvq7sim::kSecond;
    }
    // Another 100 ms of simulated time passes between the end of the loop and the deletion of the
    // model; it is not counted.
    machine.RunFor(100 * tvq7sim::kMillisecond);
    h.DeleteModel();
    h.Reset();
  }
  // For example, 20 simulated seconds in 0.5 wall-clock seconds report 40.
  state.counters["sim_s_per_wall_s"] = wall > 0 ? simulated / wall : 0;
  state.counters["switches_per_sim_s"] = simulated > 0 ? switches / simulated : 0;
}
BENCHMARK(IsoFullDuplex)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
