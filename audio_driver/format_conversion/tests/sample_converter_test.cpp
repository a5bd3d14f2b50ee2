// Converter tests: every pair in both forms against a plain scalar model of
// the arithmetic, known answers for the individual rules, and the chooser.
#include "sample_converter.h"

#include "converter_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The entries of kFormats are indexed by the SAMPLE_FORMAT_ constants, so their order must follow
// those values. The bytes field is the packed size, 3 for pcm24, and serves as the stride in the
// buffers.
struct Format {
  const char *name;
  ULONG tag;
  ULONG bits;
  size_t bytes;
  bool isFloat;
};

const Format kFormats[SAMPLE_FORMAT_COUNT] = {
    {"pcm16", SAMPLE_TAG_PCM, 16, 2, false},
    {"pcm24", SAMPLE_TAG_PCM, 24, 3, false},
    {"pcm32", SAMPLE_TAG_PCM, 32, 4, false},
    {"float32", SAMPLE_TAG_IEEE_FLOAT, 32, 4, true},
};

// --- the model: each rule written out directly, one sample at a time -------

float AsFloat(const uint8_t *p) {
  // Copying through memcpy allows any address, which matters because some layouts place samples at
  // odd offsets.
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

void PutFloat(uint8_t *p, float f) { std::memcpy(p, &f, 4); }

// Every integer width is scaled so its sign bit lands in bit 31, giving one common 32-bit form. A
// 16-bit 0x7FFF becomes 0x7FFF0000. Multiplication is used because shifting a negative value left
// is not defined in older C++ standards.
int32_t IntCanonical(int fmt, const uint8_t *p) {
  switch (fmt) {
    case SAMPLE_FORMAT_PCM16: return (int32_t)(int16_t)(p[0] | p[1] << 8) * 65536;
    case SAMPLE_FORMAT_PCM24: {
      int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      // Sign extension by hand: 0x800000 has bit 23 set, so it becomes -0x800000, and times 256
      // that is exactly INT32_MIN.
      if (v & 0x800000) v -= 0x1000000;
      return v * 256;
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// The inverse of IntCanonical keeps the upper bytes and drops the rest without rounding. This
// rounds toward minus infinity: -0x81 stored as 24 bits becomes -1. The unsigned copy keeps the
// shifts free of sign effects.
void PutNarrowed(int fmt, uint8_t *p, int32_t c) {
  const uint32_t u = (uint32_t)c;
  if (fmt == SAMPLE_FORMAT_PCM16) {
    p[0] = (uint8_t)(u >> 16);
    p[1] = (uint8_t)(u >> 24);
  } else if (fmt == SAMPLE_FORMAT_PCM24) {
    p[0] = (uint8_t)(u >> 8);
    p[1] = (uint8_t)(u >> 16);
    p[2] = (uint8_t)(u >> 24);
  } else {
    std::memcpy(p, &u, 4);
  }
}

// The cast rounds to the 24 significant bits of a float, while the scaling by a power of two is
// exact. INT32_MAX therefore rounds up to 2147483648 and yields 1.0.
float IntToFloat(int32_t c) { return (float)c * (1.0f / 2147483648.0f); }

// NaN is handled first because it fails both range comparisons and would reach the cast, which is
// undefined for it. The product is formed in double, where it is exact, so 0.99999994f gives
// 0x7FFFFF80 and only values outside the int32_t range are clamped.
int32_t FloatToInt(float f) {
  if (std::isnan(f)) return 0;
  const double x = (double)f * 2147483648.0;
  if (x >= 2147483648.0) return INT32_MAX;
  // The comparison is strict because -1.0 scales to exactly INT32_MIN, which the cast can
  // represent.
  if (x < -2147483648.0) return INT32_MIN;
  return (int32_t)std::trunc(x);
}

// The sum of two 32-bit values cannot overflow 64 bits, so the clamp sees the true sum.
int32_t Clamp64(int64_t v) {
  return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

// This is the operand form of the integer half. A float sample is clamped to full scale here,
// before any sum is made.
int32_t Canonical(int fmt, const uint8_t *p) {
  return kFormats[fmt].isFloat ? FloatToInt(AsFloat(p)) : IntCanonical(fmt, p);
}

// This is the operand form of the float half. Float samples pass through unclamped, so 1.5 stays
// 1.5.
float SampleAsFloat(int fmt, const uint8_t *p) {
  return kFormats[fmt].isFloat ? AsFloat(p) : IntToFloat(IntCanonical(fmt, p));
}

void PutCanonical(int fmt, uint8_t *p, int32_t c) {
  if (kFormats[fmt].isFloat)
    PutFloat(p, IntToFloat(c));
  else
    PutNarrowed(fmt, p, c);
}

// Copying has three cases. Float to float in the float half moves the bits, keeping NaNs and
// values beyond 1.0. Integer to integer in the float half goes through float and so rounds:
// 0x1234FFFF becomes 0x12350000 and is stored in 16 bits as 0x1235. Everything else uses the
// 32-bit integer form, which is why pairs with exactly one float side give the same result in both
// halves.
void ModelCopy(bool floatHalf, int dst, int src, uint8_t *d, const uint8_t *s) {
  const bool dInt = !kFormats[dst].isFloat, sInt = !kFormats[src].isFloat;
  if (floatHalf && !dInt && !sInt) {
    std::memcpy(d, s, 4);
  } else if (floatHalf && dInt && sInt) {
    PutNarrowed(dst, d, FloatToInt(IntToFloat(IntCanonical(src, s))));
  } else {
    PutCanonical(dst, d, Canonical(src, s));
  }
}

// The destination is both an operand and the result, so it is read before it is overwritten. The
// integer half clamps even a float destination, so 0.75 plus 0.75 gives 1.0, while the float half
// stores 1.5.
void ModelMix(bool floatHalf, int dst, int src, uint8_t *d, const uint8_t *s) {
  if (!floatHalf) {
    PutCanonical(dst, d, Clamp64((int64_t)Canonical(dst, d) + Canonical(src, s)));
  } else if (kFormats[dst].isFloat) {
    PutFloat(d, AsFloat(d) + SampleAsFloat(src, s));
  } else {
    // For an integer destination the sum is made in float and clamped only when stored: 0x4000 is
    // 0.5, plus 0.75 gives 1.25, which saturates to 0x7FFF.
    const float sum = IntToFloat(IntCanonical(dst, d)) + SampleAsFloat(src, s);
    PutNarrowed(dst, d, FloatToInt(sum));
  }
}

// --- sample values: the edges of each format and a few ordinary ones ------

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// All four pools must have this many meaningful entries. A shorter initializer would still compile
// and fill the rest with zeros.
constexpr size_t kPool = 12;
const int32_t kPool16[kPool] = {0, 1, -1, 0x7FFF, -0x8000, 0x7000, -0x7000, 0x4000, -0x7FFF, 0x1234, -2, 0x0100};
const int32_t kPool24[kPool] = {0,        1,        -1,       0x7FFFFF, -0x800000, 0x700000,
                                -0x700000, 0x400000, -0x7FFFFF, 0x123456, -2,        0x000100};
// Several entries have low bits that narrower formats must drop. 0x7FFFFFC0 lies halfway between
// two floats and rounds to even, up to 2147483648, so the float half has to saturate it.
const int32_t kPool32[kPool] = {0,          1,           -1,         INT32_MAX,  INT32_MIN,  0x70000000,
                                -0x70000000, 0x1234FFFF, 0x7FFFFFC0, 0x12345679, -0x81,      0x40000000};
// 1e-12f scales to about 0.002 and must truncate to 0. 3e-39f is subnormal, so a copy in the float
// half that flushed it to zero would be noticed.
const float kPoolF[kPool] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.75f, kNaN, kInf, -kInf, 1e-12f, 3e-39f};

// Index i picks an edge value while it is below kPool; larger indices draw from rng. The generator
// advances only in that second case, so the data depends on the seed and on the sequence of
// indices.
void PutPoolValue(int fmt, uint8_t *p, size_t i, std::mt19937 &rng) {
  if (i >= kPool) {  // beyond the edges: ordinary random samples
    const uint32_t r = rng();
    // The divisor is 2 to the 30th, so about half of these floats lie beyond full scale and
    // exercise the clamping.
    if (kFormats[fmt].isFloat)
      PutFloat(p, (float)((int32_t)r) / 1073741824.0f);  // about -2 .. 2
    else
      std::memcpy(p, &r, kFormats[fmt].bytes);
    return;
  }
  switch (fmt) {
    // The pool value is raised to the 32-bit form first because PutNarrowed takes the upper bytes;
    // 0x1234 goes in as 0x12340000 and is stored as 0x1234.
    case SAMPLE_FORMAT_PCM16: PutNarrowed(fmt, p, kPool16[i] * 65536); break;
    case SAMPLE_FORMAT_PCM24: PutNarrowed(fmt, p, kPool24[i] * 256); break;
    case SAMPLE_FORMAT_PCM32: PutNarrowed(fmt, p, kPool32[i]); break;
    default: PutFloat(p, kPoolF[i]); break;
  }
}

// Equal bytes, except that any NaN matches any NaN in float samples.
bool SameSample(int fmt, const uint8_t *a, const uint8_t *b) {
  // NaN payloads may differ between the model and a routine, so they are not compared. Otherwise
  // the bytes must agree, which also tells -0.0 from 0.0.
  if (kFormats[fmt].isFloat && std::isnan(AsFloat(a)) && std::isnan(AsFloat(b))) return true;
  return std::memcmp(a, b, kFormats[fmt].bytes) == 0;
}

// Bytes are printed in memory order, so a 16-bit 0x1234 appears as "3412".
std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

struct Layout {
  ULONG dstChannels, srcChannels, frames;
  size_t dstOffset, srcOffset;  // misalignment of the buffers
};

// The first layout pairs every destination edge value with every source edge
// value; the others add channel mismatches, odd counts, long vector runs and
// misaligned buffers.
const Layout kLayouts[] = {
    {2, 2, kPool * kPool / 2, 0, 0},
    {1, 1, 1, 0, 0},
    {3, 3, 17, 1, 3},
    {33, 33, 5, 2, 1},
    {2, 8, 9, 0, 0},
    {8, 2, 9, 0, 0},
    {5, 3, 11, 3, 2},
    {7, 7, 41, 0, 0},
    {40, 36, 3, 0, 1},
};

// The bytes behind the destination samples hold a fixed pattern, so a vector store that runs past
// the end shows up as a changed byte.
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

// Every routine set this processor can run (each is a separate build of the
// same arithmetic).
std::vector<const CONVERTER_SET *> RunnableSets() {
  std::vector<const CONVERTER_SET *> sets{&g_ConvertersSse2};
  // The second set is added only if the chooser picked it. Running it on a processor without its
  // instructions would fault, so there the tests cover the baseline set alone.
  if (BestConverterSet() != &g_ConvertersSse2) sets.push_back(BestConverterSet());
  return sets;
}

// For each combination the test fills both buffers, computes the expected destination with the
// model, runs the routine, then checks the source, the guard bytes and finally every sample.
TEST(SampleConverter, EveryPairInBothFormsMatchesTheModel) {
  for (const CONVERTER_SET *set : RunnableSets())
  for (int half = 0; half < 2; ++half) {
    const ULONG deviceTag = half ? SAMPLE_TAG_IEEE_FLOAT : SAMPLE_TAG_PCM;
    for (int dst = 0; dst < SAMPLE_FORMAT_COUNT; ++dst) {
      for (int src = 0; src < SAMPLE_FORMAT_COUNT; ++src) {
        for (int mix = 0; mix < 2; ++mix) {
          for (const Layout &l : kLayouts) {
            const Format &df = kFormats[dst], &sf = kFormats[src];
            SCOPED_TRACE(std::string(set->Name) + (half ? " float half " : " integer half ") + (mix ? "mix " : "copy ") + sf.name +
                         " -> " + df.name + " dst/src channels " + std::to_string(l.dstChannels) + "/" +
                         std::to_string(l.srcChannels) + " frames " + std::to_string(l.frames));
            SAMPLE_CONVERTER c;
            ASSERT_EQ(SelectConverterFromSet(set, &c, deviceTag, sf.tag, sf.bits, l.srcChannels, df.tag, df.bits,
                                             l.dstChannels, SAMPLE_CONVERTER_MODE_NORMAL),
                      STATUS_SUCCESS);
            // The seed depends on the half, formats and form but not on the set, so each set gets
            // identical data and a failure can be repeated.
            std::mt19937 rng(1000 * half + 100 * dst + 10 * src + mix);
            const size_t dstBytes = l.frames * l.dstChannels * df.bytes;
            const size_t srcBytes = l.frames * l.srcChannels * sf.bytes;
            // The whole destination buffer starts as guard bytes. Filling the samples afterwards
            // leaves the pattern in the bytes before dstOffset and in the tail.
            Bytes dBuf(l.dstOffset + dstBytes + kGuard, kGuardByte), sBuf(l.srcOffset + srcBytes + kGuard);
            uint8_t *d = dBuf.data() + l.dstOffset;
            uint8_t *s = sBuf.data() + l.srcOffset;
            const size_t samplesD = l.frames * l.dstChannels, samplesS = l.frames * l.srcChannels;
            // The address identifies the first layout, whose 72 frames of 2 channels give 144
            // samples, exactly 12 times 12.
            const bool allPairs = &l == &kLayouts[0];
            // In the first layout the destination value changes every 12 samples while the source
            // value changes at each one, so k = 25 pairs destination value 2 with source value 1.
            // Elsewhere indices 12 to 14 ask for random samples.
            for (size_t k = 0; k < samplesD; ++k)
              PutPoolValue(dst, d + k * df.bytes, allPairs ? k / kPool : k % (kPool + 3), rng);
            // A step of 5 modulo 16 reaches all 16 indices, since the two share no factor, and
            // keeps the source order out of step with the destination's cycle of 15.
            for (size_t k = 0; k < samplesS; ++k)
              PutPoolValue(src, s + k * sf.bytes, allPairs ? k % kPool : (k * 5) % (kPool + 4), rng);

            // The copy is taken after filling and before the run. Mixing needs the old destination
            // values, and channels the source lacks must keep theirs.
            Bytes expected(dBuf);
            uint8_t *e = expected.data() + l.dstOffset;
            const ULONG common = std::min(l.dstChannels, l.srcChannels);
            for (ULONG f = 0; f < l.frames; ++f)
              for (ULONG ch = 0; ch < common; ++ch) {
                // Each side steps by its own channel count. With 2 destination and 8 source
                // channels, frame 1 channel 0 is destination sample 2 and source sample 8.
                uint8_t *ed = e + (f * l.dstChannels + ch) * df.bytes;
                const uint8_t *es = s + (f * l.srcChannels + ch) * sf.bytes;
                if (mix)
                  ModelMix(half, dst, src, ed, es);
                else
                  ModelCopy(half, dst, src, ed, es);
              }
            // The snapshot covers the whole vector, so a stray write into the source's leading or
            // trailing bytes is caught too.
            const Bytes sourceBefore(sBuf);

            if (mix)
              RunMixConverter(&c, d, s, l.frames);
            else
              RunCopyConverter(&c, d, s, l.frames);

            EXPECT_EQ(sBuf, sourceBefore) << "source changed";
            for (size_t i = 0; i < l.dstOffset; ++i) ASSERT_EQ(dBuf[i], kGuardByte) << "write before the buffer";
            for (size_t i = 0; i < kGuard; ++i)
              ASSERT_EQ(d[dstBytes + i], kGuardByte) << "write past the buffer";
            int failures = 0;
            // The scan covers all destination channels, not just the common ones, so a write to an
            // untouched channel is reported. It stops after three mismatches to keep the output
            // readable.
            for (size_t k = 0; k < samplesD && failures < 3; ++k) {
              const uint8_t *got = d + k * df.bytes, *want = e + k * df.bytes;
              if (!SameSample(dst, got, want)) {
                ++failures;
                // The flat index is turned back into a position: with 8 destination channels, k =
                // 19 is frame 2, channel 3. If the source has only 2 channels, there is no source
                // sample to print.
                const size_t frame = k / l.dstChannels, ch = k % l.dstChannels;
                const std::string source =
                    ch < common ? Hex(s + (frame * l.srcChannels + ch) * sf.bytes, sf.bytes) : "(none)";
                ADD_FAILURE() << "frame " << frame << " channel " << ch << ": got " << Hex(got, df.bytes)
                              << " want " << Hex(want, df.bytes) << " source " << source;
              }
            }
          }
        }
      }
    }
  }
}

// Random bit patterns in both buffers (floats of every exponent, NaNs,
// infinities and subnormals included), one long contiguous run per pair.
TEST(SampleConverter, RandomBitPatternsMatchTheModel) {
  // Equal channel counts leave no gaps, so the 4096 samples of each buffer share the index k and
  // the model can run over them in one flat loop.
  constexpr ULONG kChannels = 2, kFrames = 2048;
  for (const CONVERTER_SET *set : RunnableSets())
    for (int half = 0; half < 2; ++half)
      for (int dst = 0; dst < SAMPLE_FORMAT_COUNT; ++dst)
        for (int src = 0; src < SAMPLE_FORMAT_COUNT; ++src)
          for (int mix = 0; mix < 2; ++mix) {
            const Format &df = kFormats[dst], &sf = kFormats[src];
            SCOPED_TRACE(std::string(set->Name) + (half ? " float half " : " integer half ") +
                         (mix ? "mix " : "copy ") + sf.name + " -> " + df.name);
            SAMPLE_CONVERTER c;
            ASSERT_EQ(SelectConverterFromSet(set, &c, half ? SAMPLE_TAG_IEEE_FLOAT : SAMPLE_TAG_PCM, sf.tag, sf.bits,
                                             kChannels, df.tag, df.bits, kChannels, SAMPLE_CONVERTER_MODE_NORMAL),
                      STATUS_SUCCESS);
            const size_t samples = (size_t)kChannels * kFrames;
            // The offset of 50000 keeps these seeds apart from those of the previous test, which
            // stay below 2000.
            std::mt19937 rng(50000 + 1000 * half + 100 * dst + 10 * src + mix);
            Bytes d(samples * df.bytes), s(samples * sf.bytes);
            for (auto &b : d) b = (uint8_t)rng();
            for (auto &b : s) b = (uint8_t)rng();
            Bytes expected(d);
            for (size_t k = 0; k < samples; ++k) {
              if (mix)
                ModelMix(half, dst, src, &expected[k * df.bytes], &s[k * sf.bytes]);
              else
                ModelCopy(half, dst, src, &expected[k * df.bytes], &s[k * sf.bytes]);
            }
            if (mix)
              RunMixConverter(&c, d.data(), s.data(), kFrames);
            else
              RunCopyConverter(&c, d.data(), s.data(), kFrames);
            int failures = 0;
            for (size_t k = 0; k < samples && failures < 3; ++k)
              if (!SameSample(dst, &d[k * df.bytes], &expected[k * df.bytes])) {
                ++failures;
                ADD_FAILURE() << "sample " << k << ": got " << Hex(&d[k * df.bytes], df.bytes) << " want "
                              << Hex(&expected[k * df.bytes], df.bytes) << " source "
                              << Hex(&s[k * sf.bytes], sf.bytes);
              }
          }
}

// --- known answers: the individual rules, with hand-worked results --------

Bytes I16(int32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
// These helpers build little-endian sample bytes by hand, independently of the model's
// PutNarrowed. Bits above the width are dropped, so I16(-0x7000) holds 0x9000.
Bytes I24(int32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16)}; }
Bytes I32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
Bytes F32(float f) {
  Bytes b(4);
  PutFloat(b.data(), f);
  return b;
}

// Each case is one mono sample. The source bytes are in the src format, and the before and
// expected bytes are both in the dst format, so their lengths must match.
struct KnownAnswer {
  const char *what;
  ULONG deviceTag;
  int dst, src;
  bool mix;
  Bytes source, destinationBefore, expected;
};

constexpr int P16 = SAMPLE_FORMAT_PCM16, P24 = SAMPLE_FORMAT_PCM24, P32 = SAMPLE_FORMAT_PCM32,
              FLT = SAMPLE_FORMAT_FLOAT32;
// INT and FH are format tags that also serve as device tags, so the calls below use them in both
// positions.
constexpr ULONG INT = SAMPLE_TAG_PCM, FH = SAMPLE_TAG_IEEE_FLOAT;

// The expected bytes are literals, so an error shared by the model and the routines would still
// show. For "mix 24 saturates", 0x7FFFFF00 plus 0x100 exceeds INT32_MAX, clamps to 0x7FFFFFFF and
// is stored as 0x7FFFFF.
const KnownAnswer kKnownAnswers[] = {
    {"16 to packed 24: low byte 0, little-endian", INT, P24, P16, false, I16(0x7FFF), I24(0), {0x00, 0xFF, 0x7F}},
    {"16 to 32 widens", INT, P32, P16, false, I16(0x7FFF), I32(0), I32(0x7FFF0000)},
    {"24 to 16 keeps the upper bytes", INT, P16, P24, false, I24(0x800000), I16(0), I16(0x8000)},
    {"32 to 16 truncates", INT, P16, P32, false, I32(0x12345678), I16(0), I16(0x1234)},
    {"32 to 24 truncates", INT, P24, P32, false, I32(0x123456FF), I24(0), I24(0x123456)},
    {"float +1.0 to 32 saturates", INT, P32, FLT, false, F32(1.0f), I32(0), I32(0x7FFFFFFF)},
    {"float -1.0 to 32", INT, P32, FLT, false, F32(-1.0f), I32(0), I32(0x80000000)},
    {"float 1.5 to 32", INT, P32, FLT, false, F32(1.5f), I32(0), I32(0x7FFFFFFF)},
    {"float -1.5 to 32", INT, P32, FLT, false, F32(-1.5f), I32(0), I32(0x80000000)},
    {"float NaN to 32", INT, P32, FLT, false, F32(kNaN), I32(1), I32(0)},
    {"float +inf to 16", INT, P16, FLT, false, F32(kInf), I16(0), I16(0x7FFF)},
    {"float 0.5 to 16", INT, P16, FLT, false, F32(0.5f), I16(0), I16(0x4000)},
    {"float truncates toward zero", INT, P32, FLT, false, F32(-1e-12f), I32(5), I32(0)},
    {"float just below 1.0 to 32", INT, P32, FLT, false, F32(0.99999994f), I32(0), I32(0x7FFFFF80)},
    {"16 0x8000 to float", INT, FLT, P16, false, I16(0x8000), F32(0), F32(-1.0f)},
    {"32 max to float rounds to 1.0", INT, FLT, P32, false, I32(0x7FFFFFFF), F32(0), F32(1.0f)},
    {"integer half float to float clamps", INT, FLT, FLT, false, F32(1.5f), F32(0), F32(1.0f)},
    {"integer half float to float clamps below", INT, FLT, FLT, false, F32(-3.0f), F32(0), F32(-1.0f)},
    {"integer half float NaN to float is 0", INT, FLT, FLT, false, F32(kNaN), F32(1), F32(0.0f)},
    {"float half float to float is a plain copy", FH, FLT, FLT, false, F32(1.5f), F32(0), F32(1.5f)},
    {"float half 32 to 16 rounds through float", FH, P16, P32, false, I32(0x1234FFFF), I16(0), I16(0x1235)},
    {"integer half 32 to 16 does not round", INT, P16, P32, false, I32(0x1234FFFF), I16(0), I16(0x1234)},
    {"float half 32 to 32 keeps 24 bits", FH, P32, P32, false, I32(0x12345679), I32(0), I32(0x12345680)},
    {"float half 32 max saturates", FH, P32, P32, false, I32(0x7FFFFFFF), I32(0), I32(0x7FFFFFFF)},
    {"mix 16 saturates up", INT, P16, P16, true, I16(0x7000), I16(0x7000), I16(0x7FFF)},
    {"mix 16 saturates down", INT, P16, P16, true, I16(-0x7000), I16(-0x7000), I16(0x8000)},
    {"mix 24 saturates", INT, P24, P24, true, I24(1), I24(0x7FFFFF), I24(0x7FFFFF)},
    {"mix 32 saturates down", INT, P32, P32, true, I32(0x80000000), I32(0xFFFFFFFF), I32(0x80000000)},
    {"mix adds without saturation", INT, P16, P16, true, I16(0x0100), I16(-0x0300), I16(-0x0200)},
    {"integer half mix into float clamps", INT, FLT, FLT, true, F32(0.75f), F32(0.75f), F32(1.0f)},
    {"float half mix into float does not clamp", FH, FLT, FLT, true, F32(0.75f), F32(0.75f), F32(1.5f)},
    {"float half mix 16 into float", FH, FLT, P16, true, I16(0x4000), F32(0.25f), F32(0.75f)},
    {"float half mix float into 16 saturates", FH, P16, FLT, true, F32(0.75f), I16(0x4000), I16(0x7FFF)},
    {"float half mix NaN into 32 gives 0", FH, P32, FLT, true, F32(kNaN), I32(0x1234), I32(0)},
};

TEST(SampleConverter, KnownAnswers) {
  for (const KnownAnswer &k : kKnownAnswers) {
    SCOPED_TRACE(k.what);
    const Format &df = kFormats[k.dst], &sf = kFormats[k.src];
    SAMPLE_CONVERTER c;
    // This goes through SelectConverter, so only the set chosen for this processor is exercised
    // here.
    ASSERT_EQ(SelectConverter(&c, k.deviceTag, sf.tag, sf.bits, 1, df.tag, df.bits, 1, SAMPLE_CONVERTER_MODE_NORMAL),
              STATUS_SUCCESS);
    // The table is const and mixing writes in place, so the routine works on a copy.
    Bytes d = k.destinationBefore;
    if (k.mix)
      RunMixConverter(&c, d.data(), k.source.data(), 1);
    else
      RunCopyConverter(&c, d.data(), k.source.data(), 1);
    // Comparing hex strings makes a failure print the bytes. An exact comparison is enough because
    // no expected value is a NaN.
    EXPECT_EQ(Hex(d.data(), d.size()), Hex(k.expected.data(), k.expected.size()));
  }
}

TEST(SampleConverter, FewerSourceChannelsLeaveTheRestOfEachFrame) {
  SAMPLE_CONVERTER c;
  ASSERT_EQ(SelectConverter(&c, INT, INT, 16, 2, INT, 16, 8, 0), STATUS_SUCCESS);
  const int16_t src[3 * 2] = {1, 2, 3, 4, 5, 6};
  int16_t dst[3 * 8];
  // The fill values 100 to 123 differ from each other and from the source values 1 to 6, so both a
  // stray write and a misplaced sample are visible.
  for (int i = 0; i < 24; ++i) dst[i] = (int16_t)(100 + i);
  RunCopyConverter(&c, dst, src, 3);
  for (int f = 0; f < 3; ++f)
    for (int ch = 0; ch < 8; ++ch)
      EXPECT_EQ(dst[f * 8 + ch], ch < 2 ? src[f * 2 + ch] : 100 + f * 8 + ch) << f << "/" << ch;

  // The 8-channel result now becomes the source, and only the first two channels of each frame may
  // arrive. A routine that stepped by the destination's channel count would pick up the fill
  // values instead.
  ASSERT_EQ(SelectConverter(&c, INT, INT, 16, 8, INT, 16, 2, 0), STATUS_SUCCESS);
  int16_t narrow[3 * 2] = {};
  RunCopyConverter(&c, narrow, dst, 3);
  for (int f = 0; f < 3; ++f)
    for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(narrow[f * 2 + ch], dst[f * 8 + ch]);
}

// Selection succeeds first, so the routines really are entered. They must test the frame count
// before any load or store.
TEST(SampleConverter, ZeroFramesTouchNothing) {
  for (ULONG deviceTag : {INT, FH})
    for (int dst = 0; dst < SAMPLE_FORMAT_COUNT; ++dst)
      for (int src = 0; src < SAMPLE_FORMAT_COUNT; ++src) {
        SAMPLE_CONVERTER c;
        ASSERT_EQ(SelectConverter(&c, deviceTag, kFormats[src].tag, kFormats[src].bits, 2, kFormats[dst].tag,
                                  kFormats[dst].bits, 2, 0),
                  STATUS_SUCCESS);
        // Null buffers: any access would fault.
        RunMixConverter(&c, nullptr, nullptr, 0);
        RunCopyConverter(&c, nullptr, nullptr, 0);
      }
}

TEST(SampleConverter, PassThroughMovesWordsUnchangedInBothForms) {
  SAMPLE_CONVERTER c;
  ASSERT_EQ(SelectConverter(&c, INT, INT, 32, 2, INT, 32, 2, SAMPLE_CONVERTER_MODE_PASSTHROUGH), STATUS_SUCCESS);
  const uint32_t src[4] = {0x69696969, 0x7FFFFFFF, 0x96969696, 0x00000001};
  // The destination starts non-zero to show that the mix form overwrites here. Adding would turn
  // the third word into 0xA7A7A7A7 instead of 0x96969696.
  uint32_t dst[4] = {0x7FFFFFFF, 0x7FFFFFFF, 0x11111111, 0x22222222};
  RunMixConverter(&c, dst, src, 2);
  EXPECT_EQ(0, std::memcmp(dst, src, sizeof src));
  uint32_t dst2[4] = {};
  RunCopyConverter(&c, dst2, src, 2);
  EXPECT_EQ(0, std::memcmp(dst2, src, sizeof src));
}

// Each row breaks a single requirement, so a missing check cannot hide behind another one. The
// last column is the mode: 0 normal, 1 pass-through, 2 undefined.
TEST(SampleConverter, ChooserRefusals) {
  struct Case {
    const char *what;
    ULONG deviceTag, srcTag, srcBits, dstTag, dstBits, mode;
  } const cases[] = {
      {"pass-through with 24-bit source", INT, INT, 24, INT, 32, 1},
      {"pass-through with 24-bit destination", INT, INT, 32, INT, 24, 1},
      {"pass-through with float device", FH, INT, 32, INT, 32, 1},
      {"pass-through with float source", INT, FH, 32, INT, 32, 1},
      {"8-bit PCM source", INT, INT, 8, INT, 16, 0},
      {"8-bit PCM destination", INT, INT, 16, INT, 8, 0},
      {"64-bit float source", FH, FH, 64, FH, 32, 0},
      {"float of 16 bits", INT, FH, 16, INT, 16, 0},
      {"unknown device tag", 2, INT, 16, INT, 16, 0},
      {"extensible tag is not resolved here", 0xFFFE, INT, 16, INT, 16, 0},
      {"unknown mode", INT, INT, 16, INT, 16, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    SAMPLE_CONVERTER c;
    // A recognisable fill gives the record known contents, so a refusal that stored anything, even
    // zeros, would fail the comparison below.
    std::memset(&c, 0x5A, sizeof c);
    SAMPLE_CONVERTER before = c;
    EXPECT_EQ(SelectConverter(&c, k.deviceTag, k.srcTag, k.srcBits, 2, k.dstTag, k.dstBits, 2, k.mode),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(0, std::memcmp(&c, &before, sizeof c)) << "record changed on failure";
  }
}

TEST(SampleConverter, ChooserUsesTheBestSet) {
  SAMPLE_CONVERTER a, b;
  ASSERT_EQ(SelectConverter(&a, INT, INT, 24, 2, INT, 32, 2, 0), STATUS_SUCCESS);
  ASSERT_EQ(SelectConverterFromSet(BestConverterSet(), &b, INT, INT, 24, 2, INT, 32, 2, 0), STATUS_SUCCESS);
  // Comparing routine addresses is enough to show that both calls picked the same table entry.
  EXPECT_EQ(a.MixRoutine, b.MixRoutine);
  EXPECT_EQ(a.CopyRoutine, b.CopyRoutine);
}

TEST(SampleConverter, ChooserStoresChannelCounts) {
  SAMPLE_CONVERTER c;
  // The counts 3 and 10 differ so that swapped fields would be noticed. An integer device with a
  // float destination is a valid pair in the normal mode.
  ASSERT_EQ(SelectConverter(&c, INT, INT, 16, 3, FH, 32, 10, 0), STATUS_SUCCESS);
  EXPECT_EQ(c.SourceChannels, 3u);
  EXPECT_EQ(c.DestinationChannels, 10u);
  EXPECT_NE(c.MixRoutine, nullptr);
  EXPECT_NE(c.CopyRoutine, nullptr);
}

TEST(SampleConverter, SupportedFormats) {
  struct Case {
    ULONG tag, bits;
    bool supported;
  } const cases[] = {
      {1, 16, true}, {1, 24, true}, {1, 32, true}, {3, 32, true},  {1, 8, false},  {1, 20, false},
      {1, 0, false}, {3, 64, false}, {3, 16, false}, {2, 16, false}, {0xFFFE, 16, false},
  };
  // The comparison with FALSE turns the BOOLEAN into a bool, so any non-zero value counts as
  // supported.
  for (const Case &k : cases) EXPECT_EQ(IsSampleFormatSupported(k.tag, k.bits) != FALSE, k.supported) << k.tag << "/" << k.bits;
}

TEST(SampleConverter, ResetRecordDoesNothing) {
  SAMPLE_CONVERTER c;
  ASSERT_EQ(SelectConverter(&c, INT, INT, 16, 1, INT, 16, 1, 0), STATUS_SUCCESS);
  ResetConverter(&c);
  // Either form would change dst if it still ran: mixing would give 0x1335 and copying 0x1234.
  int16_t src = 0x1234, dst = 0x0101;
  RunMixConverter(&c, &dst, &src, 1);
  RunCopyConverter(&c, &dst, &src, 1);
  EXPECT_EQ(dst, 0x0101);
}

}  // namespace
