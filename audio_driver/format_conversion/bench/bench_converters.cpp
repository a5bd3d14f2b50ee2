// Throughput of every converter pair in both forms, relative to two copies.
//
// Each benchmark converts one packet of kFrames frames. Its counters compare
// the converter's throughput with a reference copy's over the same bytes,
// each reference timed in this same run:
//   ratio_to_memcpy   the C library's memcpy (which may use 256/512-bit moves);
//   ratio_to_copy128  a plain loop of 16-byte loads and stores, the most
//                     kernel code limited to 128-bit registers can do.
// 1.0 = as fast as the reference, 0.5 = half as fast. "The same bytes" is the
// larger of the two buffers of one call (frames x channels x the wider
// sample size); a mix reads that destination as well, which a copy does not.
// The aim is ratio_to_copy128 >= 0.5 for every pair, copy and mix.
//
// --converter_set=sse2|sse41 times that routine set instead of the one the
// driver would choose on this processor.
#include "sample_converter.h"

#include "converter_tables.h"

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>

namespace {

const CONVERTER_SET *g_Set;

// One 8 ms render transfer at 48 kHz.
constexpr ULONG kFrames = 384;

struct Format {
  const char *name;
  ULONG tag, bits;
  size_t bytes;
};
const Format kFormats[SAMPLE_FORMAT_COUNT] = {
    {"pcm16", SAMPLE_TAG_PCM, 16, 2},
    {"pcm24", SAMPLE_TAG_PCM, 24, 3},
    {"pcm32", SAMPLE_TAG_PCM, 32, 4},
    {"float32", SAMPLE_TAG_IEEE_FLOAT, 32, 4},
};

// A 64-byte aligned, zero-padded block (pool blocks of this size are at
// least page aligned).
class AlignedBuffer {
 public:
  AlignedBuffer(size_t bytes, uint8_t fill) : size_(bytes + 64), p_(static_cast<uint8_t *>(std::aligned_alloc(64, (bytes + 127) / 64 * 64))) {
    std::memset(p_, fill, size_);
  }
  ~AlignedBuffer() { std::free(p_); }
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  uint8_t *data() { return p_; }
  uint8_t &operator[](size_t i) { return p_[i]; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t *p_;
};

// Source filled with in-range samples, destination silent.
struct Buffers {
  AlignedBuffer dst, src;
  Buffers(size_t dstBytes, size_t srcBytes, bool floatSource) : dst(dstBytes, 0), src(srcBytes, 0) {
    std::mt19937 rng(7);
    if (floatSource) {
      for (size_t i = 0; i + 4 <= srcBytes; i += 4) {
        float f = (float)((int32_t)rng()) / 4294967296.0f;
        std::memcpy(&src[i], &f, 4);
      }
    } else {
      for (size_t i = 0; i < srcBytes; ++i) src[i] = (uint8_t)rng();
    }
  }
};

// The plain copy with 16-byte loads and stores, the most a routine limited to
// 128-bit registers (all that kernel code may use without saving extended
// state) can do. `bytes` is a multiple of 64 (kFrames is).
void Copy128(uint8_t *dst, const uint8_t *src, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 64) {
    const __m128i *s = reinterpret_cast<const __m128i *>(src + i);
    __m128i *d = reinterpret_cast<__m128i *>(dst + i);
    const __m128i x0 = _mm_loadu_si128(s), x1 = _mm_loadu_si128(s + 1);
    const __m128i x2 = _mm_loadu_si128(s + 2), x3 = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, x0);
    _mm_storeu_si128(d + 1, x1);
    _mm_storeu_si128(d + 2, x2);
    _mm_storeu_si128(d + 3, x3);
    // Keeps the compiler from turning the loop back into a memcpy call.
    asm volatile("" : : "r"(d) : "memory");
  }
}
void Memcpy(uint8_t *dst, const uint8_t *src, size_t bytes) { std::memcpy(dst, src, bytes); }

// Seconds one copy of `bytes` takes with `copy`: the median of several
// batches, each long enough to dwarf the clock's resolution. Each benchmark
// measures both references just before and just after its own loop and uses
// the mean, so a change in the machine's load during the run (other builds
// share it) moves both sides of the ratio alike. Both buffers are warm and
// 64-byte aligned, as the converters' buffers are.
double CopySeconds(void (*copy)(uint8_t *, const uint8_t *, size_t), size_t bytes) {
  AlignedBuffer a(bytes, 1), b(bytes, 2);
  using Clock = std::chrono::steady_clock;
  size_t reps = 1;
  for (;;) {  // grow the batch to about 0.5 ms
    const auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) {
      copy(b.data(), a.data(), bytes);
      benchmark::ClobberMemory();
    }
    if (Clock::now() - t0 > std::chrono::microseconds(500)) break;
    reps *= 2;
  }
  double batches[9];
  for (double &t : batches) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) {
      copy(b.data(), a.data(), bytes);
      benchmark::ClobberMemory();
    }
    t = std::chrono::duration<double>(Clock::now() - t0).count() / (double)reps;
  }
  std::nth_element(batches, batches + 4, batches + 9);
  return batches[4];
}

struct References {
  double memcpySeconds, copy128Seconds;
};
References MeasureReferences(size_t bytes) { return {CopySeconds(Memcpy, bytes), CopySeconds(Copy128, bytes)}; }

// Same bytes, so each throughput ratio is the reference's time over ours.
void Report(benchmark::State &state, size_t bytes, References before, std::chrono::steady_clock::time_point t0) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const References after = MeasureReferences(bytes);
  const double perCall = seconds / (double)state.iterations();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
  state.counters["ratio_to_memcpy"] = 0.5 * (before.memcpySeconds + after.memcpySeconds) / perCall;
  state.counters["ratio_to_copy128"] = 0.5 * (before.copy128Seconds + after.copy128Seconds) / perCall;
}

void BM_Converter(benchmark::State &state, ULONG deviceTag, int dst, int src, bool mix, ULONG channels, ULONG mode) {
  const Format &df = kFormats[dst], &sf = kFormats[src];
  SAMPLE_CONVERTER c;
  if (SelectConverterFromSet(g_Set, &c, deviceTag, sf.tag, sf.bits, channels, df.tag, df.bits, channels, mode) != STATUS_SUCCESS) {
    state.SkipWithError("pair refused");
    return;
  }
  const size_t dstBytes = (size_t)kFrames * channels * df.bytes;
  const size_t srcBytes = (size_t)kFrames * channels * sf.bytes;
  const size_t bytes = std::max(dstBytes, srcBytes);
  Buffers b(dstBytes, srcBytes, src == SAMPLE_FORMAT_FLOAT32);
  const References before = MeasureReferences(bytes);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (mix)
      RunMixConverter(&c, b.dst.data(), b.src.data(), kFrames);
    else
      RunCopyConverter(&c, b.dst.data(), b.src.data(), kFrames);
    benchmark::ClobberMemory();
  }
  Report(state, bytes, before, t0);
}

// Reference: the plain 128-bit copy over 4-byte samples.
void BM_Copy128(benchmark::State &state, ULONG channels) {
  const size_t bytes = (size_t)kFrames * channels * 4;
  Buffers b(bytes, bytes, false);
  const References before = MeasureReferences(bytes);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Copy128(b.dst.data(), b.src.data(), bytes);
    benchmark::ClobberMemory();
  }
  Report(state, bytes, before, t0);
}

void RegisterAll() {
  benchmark::AddCustomContext(
      "ratio_to_memcpy",
      "converter throughput / memcpy throughput over the same bytes (the larger buffer), memcpy timed in this run; "
      "1.0 = as fast as memcpy, 0.5 = half as fast.");
  benchmark::AddCustomContext(
      "ratio_to_copy128",
      "converter throughput / the plain 128-bit copy loop's throughput over the same bytes, timed in this run. "
      "Aim: >= 0.5 for every pair, copy and mix.");
  benchmark::AddCustomContext("frames_per_call", std::to_string(kFrames));
  for (ULONG channels : {2u, 32u}) {
    benchmark::RegisterBenchmark(("reference/copy_128bit/ch" + std::to_string(channels)).c_str(), BM_Copy128,
                                 channels)
        ->UseRealTime();
    for (int half = 0; half < 2; ++half) {
      const ULONG deviceTag = half ? SAMPLE_TAG_IEEE_FLOAT : SAMPLE_TAG_PCM;
      for (int mix = 0; mix < 2; ++mix)
        for (int dst = 0; dst < SAMPLE_FORMAT_COUNT; ++dst)
          for (int src = 0; src < SAMPLE_FORMAT_COUNT; ++src) {
            const std::string name = std::string(mix ? "mix/" : "copy/") + (half ? "float_dev/" : "int_dev/") +
                                     kFormats[src].name + "->" + kFormats[dst].name + "/ch" +
                                     std::to_string(channels);
            benchmark::RegisterBenchmark(name.c_str(), BM_Converter, deviceTag, dst, src, mix != 0, channels,
                                         (ULONG)SAMPLE_CONVERTER_MODE_NORMAL)
                ->UseRealTime();
          }
    }
    for (int mix = 0; mix < 2; ++mix) {
      const std::string name = std::string(mix ? "mix/" : "copy/") + "passthrough/dsd32/ch" + std::to_string(channels);
      benchmark::RegisterBenchmark(name.c_str(), BM_Converter, (ULONG)SAMPLE_TAG_PCM, SAMPLE_FORMAT_PCM32,
                                   SAMPLE_FORMAT_PCM32, mix != 0, channels, (ULONG)SAMPLE_CONVERTER_MODE_PASSTHROUGH)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_Set = BestConverterSet();
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--converter_set=sse2")
      g_Set = &g_ConvertersSse2;
    else if (arg == "--converter_set=sse41")
      g_Set = &g_ConvertersSse41;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  RegisterAll();
  benchmark::AddCustomContext("converter_set", g_Set->Name);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
