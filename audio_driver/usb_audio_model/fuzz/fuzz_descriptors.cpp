// libFuzzer target: an arbitrary configuration descriptor set, served by a
// scripted device node, through the model's parse, configuration and format
// questions. Any read outside the configuration copy is an AddressSanitizer
// finding; a verifier violation or a pool leak aborts.
//
// Input: a raw device dump as hardware/fixtures holds them, the 18-byte device
// descriptor and then the configuration descriptor set. The device descriptor
// gives the vendor/product pair and bcdUSB; bits of iSerialNumber choose full
// speed (1), a configuration whose wTotalLength is served as it stands (8)
// rather than made consistent, and a fixed sampling rate (0x20);
// bNumConfigurations picks the clock ranges and selector positions the class
// requests answer with.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "fake_usb_bus.h"
#include "tvq7sim/machine.h"
#include "usbaudio.h"

namespace {

struct World {
  World() {
    tvq7sim::MachineOptions options;
    options.traceCapacity = 1000;
    // One machine serves every input, each in no simulated time: time standing
    // still for minutes is how fuzzing looks, not a hang.
    options.watchdogSeconds = 0;
    machine = std::make_unique<tvq7sim::Machine>(options);
    machine->SetViolationHandler([](const tvq7sim::Violation &v) {
      fprintf(stderr, "verifier: %s\n", v.Describe().c_str());
      abort();
    });
    bus = std::make_unique<tvq7test::FakeUsbBus>(tvq7hw::Bytes(18), tvq7hw::Bytes(9));
  }
  std::unique_ptr<tvq7sim::Machine> machine;
  std::unique_ptr<tvq7test::FakeUsbBus> bus;
};

World &TheWorld() {
  static World *world = new World();  // lives for the process
  return *world;
}

void Answers(tvq7test::AudioResponder &audio, uint8_t seed) {
  audio = tvq7test::AudioResponder();
  using S = tvq7test::AudioResponder::Subrange;
  const std::vector<S> tables[4] = {
      {{44100, 48000, 3900}, {88200, 96000, 7800}, {176400, 192000, 15600}},
      {{48000, 48000, 0}},
      {{8000, 768000, 1}},
      {},
  };
  for (int id = 0; id < 256; ++id) {
    audio.ranges[uint8_t(id)] = tables[(seed + id) & 3];
    audio.selectors[uint8_t(id)] = uint8_t(1 + ((seed >> 2) + id) % 3);
    audio.valid[uint8_t(id)] = (seed >> 4) & 1;
  }
  audio.endpointRates[0x81] = audio.endpointRates[0x82] = 48000;
}

void Exercise(CUSBAudioCL &model) {
  model.Configure();
  for (PSTREAMING_INTERFACE s = model.GetStreamingInterfaces(); s; s = s->Next) model.BuildDataRanges(s);
  for (CUSBAudioEntity *e = model.GetFirstEntity(); e; e = e->GetNext()) {
    char name[32];
    e->GetName(name, sizeof name);
    e->GetSourceID(0);
    e->GetSourceID(1);
    if (e->IsTerminal()) static_cast<CUSBAudioTerminal *>(e)->IsConnected();
    if (CUSBAudioClockEntity *clock = e->AsClockEntity()) {
      ULONG a = 0, b = 0;
      clock->GetSampleRateRange(&a, &b, 0, 0xFFFFFFFF);
      clock->IsValid();
      clock->GetCurrentSampleRate(&a);
    }
  }
  for (ULONG direction = 0; direction < 2; ++direction) {
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    model.GetFormatLimits(direction, &channels, &minBits, &maxBits, &minRate, &maxRate);
    model.GetBestFormat(direction, 1, 48000, &channels, &maxBits);
    channels = 2;
    minBits = 16;
    maxBits = 32;
    minRate = 44100;
    maxRate = 96000;
    model.IntersectDataRange(direction, &channels, &maxBits, &minBits, &minRate, &maxRate);
    model.IsClockStable(direction);
    ULONG outChannels, container, maxBytes;
    model.SelectStreamingFormat(direction, 1, 2, 24, 48000, 8, &outChannels, &container, &maxBytes);
    model.SelectStreamingFormat(direction, 1, 0, 0, 0, 8, &outChannels, &container, &maxBytes);
  }
  model.IsSampleRateAvailable(44100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t kDevice = 18;
  if (size < kDevice || size > kDevice + 0xFFFF) return 0;
  World &world = TheWorld();
  tvq7hw::Bytes device(data, data + kDevice);
  tvq7hw::Bytes config(data + kDevice, data + size);
  uint8_t flags = device[16];
  uint8_t seed = device[17];
  // Most inputs keep a consistent total length so the walk is reached.
  if (!(flags & 0x08) && config.size() >= 4) {
    config[2] = uint8_t(config.size());
    config[3] = uint8_t(config.size() >> 8);
  }
  tvq7test::FakeUsbBus::Options options;
  options.highSpeed = (device[2] | (device[3] << 8)) >= 0x0200 && !(flags & 1);
  world.bus->Replace(device, config, options);
  Answers(world.bus->Audio(), seed);

  CUSBAudioCL *model = new (NonPagedPoolNx, USBAUDIO_POOL_TAG) CUSBAudioCL();
  if (NT_SUCCESS(model->ParseDescriptors(world.bus->Pdo(), 16))) {
    Exercise(*model);
    if (flags & 0x20) model->SetFixedSampleRate(48000);
    for (PSTREAMING_INTERFACE s = model->GetStreamingInterfaces(); s; s = s->Next) model->BuildDataRanges(s);
  } else {
    // A refused device is torn down from whatever was built.
    for (PSTREAMING_INTERFACE s = model->GetStreamingInterfaces(); s; s = s->Next) model->BuildDataRanges(s);
  }
  delete model;

  auto counts = world.machine->PoolCountByTag();
  auto it = counts.find(USBAUDIO_POOL_TAG);
  if (it != counts.end() && it->second) {
    fprintf(stderr, "%zu pool blocks of the model left after its destruction\n", it->second);
    abort();
  }
  return 0;
}
