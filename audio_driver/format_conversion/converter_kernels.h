// Internal: the converter routines, included by one source file per
// instruction-set level (each gets its own copy; everything here has internal
// linkage so the copies never mix).
//
// A sample format supplies Load (to the canonical 32-bit value) and Store
// (from it), each for one sample and for a step of eight; an operation
// combines them; Run walks the frames in steps of eight and finishes one by
// one. The two widths share one definition of the arithmetic so they give the
// same bits.
#pragma once

#include "converter_tables.h"

#include <stdint.h>
#include <string.h>

#if !defined(__SSE2__)
#error "the converters are written for x86-64 (SSE2 and up)"
#endif
#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#define CONVERT_INLINE inline __attribute__((always_inline))

namespace {

typedef uint8_t u8;

// Eight samples: canonical integers or floats.
struct VI {
  __m128i lo, hi;
};
struct VF {
  __m128 lo, hi;
};

struct Scalar {
  static constexpr SIZE_T kLanes = 1;
};
struct Vector {
  static constexpr SIZE_T kLanes = 8;
};

constexpr float kIntToFloat = 4.656612873077392578125e-10f;  // 2^-31
constexpr float kFloatToInt = 2147483648.0f;                 // 2^31

// --- arithmetic ------------------------------------------------------------

// Integer to float: round to nearest single, then scale (exact).
CONVERT_INLINE float ToFloat(int32_t c) { return (float)c * kIntToFloat; }
CONVERT_INLINE VF ToFloat(VI c) {
  const __m128 k = _mm_set1_ps(kIntToFloat);
  return {_mm_mul_ps(_mm_cvtepi32_ps(c.lo), k), _mm_mul_ps(_mm_cvtepi32_ps(c.hi), k)};
}

// Float to integer: truncation toward zero. The processor's conversion gives
// 0x80000000 for NaN and for anything out of range, which is already right
// below -2^31; at or above 2^31 it is flipped to 0x7FFFFFFF, NaN is masked
// to 0. Truncate takes a value already scaled by 2^31; kNaN is false where
// the value cannot be NaN (it came from integers).
template <bool kNaN, bool kCoarse = false>
CONVERT_INLINE int32_t Truncate(float x) {
  int32_t r = _mm_cvttss_si32(_mm_set_ss(x));
  r ^= -(int32_t)(x >= kFloatToInt);
  if (kNaN) r &= -(int32_t)(x == x);
  return r;
}
//
// kCoarse: only bits 8-31 of the result are used (a 16- or 24-bit
// destination). Then a value at or above 2^31 may give 0x7FFFFF80 instead of
// 0x7FFFFFFF, so one minimum before the conversion replaces the fix-up.
constexpr float kCoarseTop = 2147483520.0f;  // 0x7FFFFF80, the largest float below 2^31
template <bool kNaN, bool kCoarse = false>
CONVERT_INLINE __m128i Truncate4(__m128 x) {
  __m128i r;
  if (kCoarse) {
    r = _mm_cvttps_epi32(_mm_min_ps(x, _mm_set1_ps(kCoarseTop)));
  } else {
    r = _mm_cvttps_epi32(x);
    r = _mm_xor_si128(r, _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(kFloatToInt))));
  }
  if (kNaN) r = _mm_and_si128(r, _mm_castps_si128(_mm_cmpord_ps(x, x)));
  return r;
}
template <bool kNaN, bool kCoarse = false>
CONVERT_INLINE VI Truncate(VF x) {
  return {Truncate4<kNaN, kCoarse>(x.lo), Truncate4<kNaN, kCoarse>(x.hi)};
}

CONVERT_INLINE int32_t ToCanonical(float f) { return Truncate<true>(f * kFloatToInt); }
template <bool kCoarse = false>
CONVERT_INLINE VI ToCanonical(VF f) {
  const __m128 k = _mm_set1_ps(kFloatToInt);
  return Truncate<true, kCoarse>(VF{_mm_mul_ps(f.lo, k), _mm_mul_ps(f.hi, k)});
}

// The same values kept at the canonical scale (2^31 times the float rules'
// values), so the multiplications of a round trip drop out. Same bits: a
// power-of-two scaling is exact and commutes with rounding as long as no
// value is subnormal at the unit scale, and none is (a non-zero integer
// scaled down is at least 2^-31, and its sum with a float is either exactly
// that float or at least 2^-54) -- overflow to infinity saturates either way.
CONVERT_INLINE float Scaled(int32_t c) { return (float)c; }
CONVERT_INLINE VF Scaled(VI c) { return {_mm_cvtepi32_ps(c.lo), _mm_cvtepi32_ps(c.hi)}; }
CONVERT_INLINE float ScaledFloat(float f) { return f * kFloatToInt; }
CONVERT_INLINE VF ScaledFloat(VF f) {
  const __m128 k = _mm_set1_ps(kFloatToInt);
  return {_mm_mul_ps(f.lo, k), _mm_mul_ps(f.hi, k)};
}

// Sum clamped to the 32-bit range: a wrapped sum has the opposite sign of
// both operands, and then the limit takes the sign of either.
CONVERT_INLINE int32_t SaturatingAdd(int32_t a, int32_t b) {
  const uint32_t r = (uint32_t)a + (uint32_t)b;
  const uint32_t overflow = (uint32_t)((int32_t)(((uint32_t)a ^ r) & ((uint32_t)b ^ r)) >> 31);
  const uint32_t limit = (uint32_t)(a >> 31) ^ (uint32_t)INT32_MAX;
  return (int32_t)((r & ~overflow) | (limit & overflow));
}
CONVERT_INLINE __m128i SaturatingAdd4(__m128i a, __m128i b) {
  const __m128i r = _mm_add_epi32(a, b);
#if defined(__SSE4_1__)
  // Sign bit of `overflow` set where a and b agree in sign and r does not;
  // the limit is 0x7FFFFFFF + (a < 0).
  const __m128i overflow = _mm_andnot_si128(_mm_xor_si128(a, b), _mm_xor_si128(a, r));
  const __m128i limit = _mm_add_epi32(_mm_srli_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
  return _mm_castps_si128(
      _mm_blendv_ps(_mm_castsi128_ps(r), _mm_castsi128_ps(limit), _mm_castsi128_ps(overflow)));
#else
  const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, r), _mm_xor_si128(b, r)), 31);
  const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
  return _mm_or_si128(_mm_andnot_si128(overflow, r), _mm_and_si128(overflow, limit));
#endif
}
// The same where b's lower 16 bits are zero (a 16-bit source): no carry
// crosses the halves, so the 16-bit saturating add gives the upper half, and
// a lane it clamped (where it differs from the plain sum) takes the limit of
// its clamped sign.
CONVERT_INLINE __m128i SaturatingAddUpper16(__m128i a, __m128i b) {
  const __m128i r = _mm_adds_epi16(a, b);
  const __m128i exact = _mm_cmpeq_epi32(r, _mm_add_epi32(a, b));
  const __m128i limit = _mm_xor_si128(_mm_srai_epi32(r, 31), _mm_set1_epi32(INT32_MAX));
#if defined(__SSE4_1__)
  return _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(limit), _mm_castsi128_ps(r), _mm_castsi128_ps(exact)));
#else
  return _mm_or_si128(_mm_and_si128(exact, r), _mm_andnot_si128(exact, limit));
#endif
}
CONVERT_INLINE VI SaturatingAdd(VI a, VI b) { return {SaturatingAdd4(a.lo, b.lo), SaturatingAdd4(a.hi, b.hi)}; }

CONVERT_INLINE float Add(float a, float b) { return a + b; }
CONVERT_INLINE VF Add(VF a, VF b) { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }

// --- sample formats ----------------------------------------------------------

struct Pcm16 {
  static constexpr SIZE_T kBytes = 2;
  static constexpr bool kFloat = false;
  static constexpr bool kShuffles16 = false;
  static constexpr bool kStoresLow24 = false;
  static CONVERT_INLINE int32_t Load(const u8 *p, Scalar) {
    int16_t v;
    memcpy(&v, p, 2);
    return (int32_t)((uint32_t)(int32_t)v << 16);
  }
  static CONVERT_INLINE void Store(u8 *p, int32_t c, Scalar) {
    const int16_t v = (int16_t)(c >> 16);
    memcpy(p, &v, 2);
  }
  static CONVERT_INLINE VI Load(const u8 *p, Vector) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i zero = _mm_setzero_si128();
    return {_mm_unpacklo_epi16(zero, v), _mm_unpackhi_epi16(zero, v)};
  }
  static CONVERT_INLINE void Store(u8 *p, VI c, Vector) {
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(c.lo, 16), _mm_srai_epi32(c.hi, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  }
};

// Packed 3-byte samples. Eight of them are three 64-bit words; this form
// uses only SSE2 (a byte-shuffle form replaces the step where available).
struct Pcm24 {
  static constexpr SIZE_T kBytes = 3;
  static constexpr bool kFloat = false;
  // A byte-shuffle form moves eight samples' upper 16 bits directly
  // (LoadUpper16, StoreFrom16).
  static constexpr bool kShuffles16 = false;
  // A byte-shuffle form also stores eight samples from the low three bytes
  // of their lanes (StoreLow24).
  static constexpr bool kStoresLow24 = false;
  static CONVERT_INLINE int32_t Load(const u8 *p, Scalar) {
    return (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24);
  }
  static CONVERT_INLINE void Store(u8 *p, int32_t c, Scalar) {
    const uint32_t v = (uint32_t)c;
    p[0] = (u8)(v >> 8);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 24);
  }
  static CONVERT_INLINE VI Load(const u8 *p, Vector) {
    uint64_t q0, q1, q2;
    memcpy(&q0, p, 8);
    memcpy(&q1, p + 8, 8);
    memcpy(&q2, p + 16, 8);
    const uint32_t c0 = (uint32_t)(q0 << 8);
    const uint32_t c1 = (uint32_t)(q0 >> 16) & 0xFFFFFF00u;
    const uint32_t c2 = ((uint32_t)(q0 >> 40) & 0x00FFFF00u) | (uint32_t)q1 << 24;
    const uint32_t c3 = (uint32_t)q1 & 0xFFFFFF00u;
    const uint32_t c4 = (uint32_t)(q1 >> 24) & 0xFFFFFF00u;
    const uint32_t c5 = ((uint32_t)(q1 >> 48) & 0x0000FF00u) | (uint32_t)q2 << 16;
    const uint32_t c6 = (uint32_t)(q2 >> 8) & 0xFFFFFF00u;
    const uint32_t c7 = (uint32_t)(q2 >> 32) & 0xFFFFFF00u;
    return {_mm_set_epi32((int)c3, (int)c2, (int)c1, (int)c0), _mm_set_epi32((int)c7, (int)c6, (int)c5, (int)c4)};
  }
  static CONVERT_INLINE void Store(u8 *p, VI c, Vector) {
    alignas(16) uint32_t t[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(t), _mm_srli_epi32(c.lo, 8));
    _mm_store_si128(reinterpret_cast<__m128i *>(t + 4), _mm_srli_epi32(c.hi, 8));
    const uint64_t q0 = (uint64_t)t[0] | (uint64_t)t[1] << 24 | (uint64_t)t[2] << 48;
    const uint64_t q1 = (uint64_t)t[2] >> 16 | (uint64_t)t[3] << 8 | (uint64_t)t[4] << 32 | (uint64_t)t[5] << 56;
    const uint64_t q2 = (uint64_t)t[5] >> 8 | (uint64_t)t[6] << 16 | (uint64_t)t[7] << 40;
    memcpy(p, &q0, 8);
    memcpy(p + 8, &q1, 8);
    memcpy(p + 16, &q2, 8);
  }
};

struct Pcm32 {
  static constexpr SIZE_T kBytes = 4;
  static constexpr bool kFloat = false;
  static constexpr bool kShuffles16 = false;
  static constexpr bool kStoresLow24 = false;
  static CONVERT_INLINE int32_t Load(const u8 *p, Scalar) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  static CONVERT_INLINE void Store(u8 *p, int32_t c, Scalar) { memcpy(p, &c, 4); }
  static CONVERT_INLINE VI Load(const u8 *p, Vector) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16))};
  }
  static CONVERT_INLINE void Store(u8 *p, VI c, Vector) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), c.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), c.hi);
  }
};

struct Float32 {
  static constexpr SIZE_T kBytes = 4;
  static constexpr bool kFloat = true;
  static constexpr bool kShuffles16 = false;
  static constexpr bool kStoresLow24 = false;
  // The bits move as 32-bit words.
  static CONVERT_INLINE float LoadFloat(const u8 *p, Scalar) {
    float f;
    memcpy(&f, p, 4);
    return f;
  }
  static CONVERT_INLINE void StoreFloat(u8 *p, float f, Scalar) { memcpy(p, &f, 4); }
  static CONVERT_INLINE VF LoadFloat(const u8 *p, Vector w) {
    const VI v = Pcm32::Load(p, w);
    return {_mm_castsi128_ps(v.lo), _mm_castsi128_ps(v.hi)};
  }
  static CONVERT_INLINE void StoreFloat(u8 *p, VF f, Vector w) {
    Pcm32::Store(p, VI{_mm_castps_si128(f.lo), _mm_castps_si128(f.hi)}, w);
  }
  template <class W>
  static CONVERT_INLINE auto Load(const u8 *p, W w) {
    return ToCanonical(LoadFloat(p, w));
  }
  // Eight canonical values of which only bits 8-31 are used.
  static CONVERT_INLINE VI LoadCoarse(const u8 *p, Vector w) { return ToCanonical<true>(LoadFloat(p, w)); }
  template <class C, class W>
  static CONVERT_INLINE void Store(u8 *p, C c, W w) {
    StoreFloat(p, ToFloat(c), w);
  }
};

// Eight samples' canonical values for a destination that keeps only bits
// 8-31 of them (16 or 24 bits): a float source may then skip a fix-up.
template <class D, class S>
CONVERT_INLINE VI LoadForNarrow(const u8 *p) {
  if constexpr (S::kFloat && D::kBytes < 4)
    return S::LoadCoarse(p, Vector());
  else
    return S::Load(p, Vector());
}

// A sample as float: a float sample as it is, an integer one scaled.
template <class F, class W>
CONVERT_INLINE auto LoadAsFloat(const u8 *p, W w) {
  if constexpr (F::kFloat)
    return F::LoadFloat(p, w);
  else
    return ToFloat(F::Load(p, w));
}

// A sample at the canonical scale, as float.
template <class F, class W>
CONVERT_INLINE auto LoadScaled(const u8 *p, W w) {
  if constexpr (F::kFloat)
    return ScaledFloat(F::LoadFloat(p, w));
  else
    return Scaled(F::Load(p, w));
}

// Eight samples' canonical values shifted down to 16 bits, as 16-bit lanes.
template <class S>
CONVERT_INLINE __m128i Upper16(const u8 *p) {
  if constexpr (S::kBytes == 2) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  } else if constexpr (S::kShuffles16) {
    return S::LoadUpper16(p);
  } else {
    const VI c = LoadForNarrow<Pcm16, S>(p);
    return _mm_packs_epi32(_mm_srai_epi32(c.lo, 16), _mm_srai_epi32(c.hi, 16));
  }
}

// --- operations --------------------------------------------------------------

template <class D, class S>
struct OpBase {
  static constexpr SIZE_T kDst = D::kBytes;
  static constexpr SIZE_T kSrc = S::kBytes;
  static constexpr bool kRaw = false;
};

// Same format: the bytes as they are.
template <class F>
struct CopyRaw : OpBase<F, F> {
  static constexpr bool kRaw = true;
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
    memcpy(d, s, W::kLanes * F::kBytes);
  }
};

// The source's canonical value, widened or narrowed into the destination.
template <class D, class S>
struct CopyDirect : OpBase<D, S> {
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
    if constexpr (W::kLanes > 1 && D::kBytes == 2)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(d), Upper16<S>(s));
    else if constexpr (W::kLanes > 1 && S::kBytes == 2 && D::kShuffles16)
      D::StoreFrom16(d, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
    else if constexpr (W::kLanes > 1)
      D::Store(d, LoadForNarrow<D, S>(s), W());
    else
      D::Store(d, S::Load(s, W()), W());
  }
};

// Integer to integer through single precision (float device format).
template <class D, class S>
struct CopyThroughFloat : OpBase<D, S> {
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
    D::Store(d, Truncate<false, (W::kLanes > 1 && D::kBytes < 4)>(Scaled(S::Load(s, W()))), W());
  }
};

// Canonical values added with saturation.
//
// Into packed 24-bit samples, where the format can store straight from the
// low three bytes of a lane (kStoresLow24): the 32-bit saturating sum of
// d << 8 and the source's canonical value s, shifted down by 8, equals the
// sum d + (s >> 8) clamped to 24 bits (the source's low byte cannot carry
// into bit 8, and each 32-bit limit shifts down to the 24-bit one). The two
// 24-bit values cannot overflow 32 bits, so a minimum and a maximum do the
// saturation.
template <class D, class S>
struct MixDirect : OpBase<D, S> {
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
#if defined(__SSE4_1__)
    if constexpr (W::kLanes > 1 && D::kStoresLow24) {
      const VI a = D::Load(d, W()), b = LoadForNarrow<D, S>(s);
      const __m128i top = _mm_set1_epi32(0x7FFFFF), bottom = _mm_set1_epi32(-0x800000);
      const __m128i lo = _mm_add_epi32(_mm_srai_epi32(a.lo, 8), _mm_srai_epi32(b.lo, 8));
      const __m128i hi = _mm_add_epi32(_mm_srai_epi32(a.hi, 8), _mm_srai_epi32(b.hi, 8));
      D::StoreLow24(d, VI{_mm_max_epi32(_mm_min_epi32(lo, top), bottom), _mm_max_epi32(_mm_min_epi32(hi, top), bottom)});
      return;
    }
#endif
    if constexpr (W::kLanes > 1 && S::kBytes == 2) {
      const VI a = D::Load(d, W()), b = S::Load(s, W());
      D::Store(d, VI{SaturatingAddUpper16(a.lo, b.lo), SaturatingAddUpper16(a.hi, b.hi)}, W());
      return;
    }
    D::Store(d, SaturatingAdd(D::Load(d, W()), S::Load(s, W())), W());
  }
};

// Into a 16-bit destination: the 32-bit saturating sum of d << 16 and the
// source's canonical value, shifted down, equals the 16-bit saturating sum of
// d and the source's upper half (the source's lower half cannot carry into
// the upper one, and each limit maps to the 16-bit limit). So the step
// narrows the source and uses the processor's 16-bit saturating add.
template <class S>
struct MixIntoPcm16 : OpBase<Pcm16, S> {
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
    if constexpr (W::kLanes == 1) {
      MixDirect<Pcm16, S>::template Apply<W>(d, s);
    } else {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_adds_epi16(a, Upper16<S>(s)));
    }
  }
};

// Integer destination, float device format: both sides as float, added in
// single precision, back to integer.
template <class D, class S>
struct MixThroughFloat : OpBase<D, S> {
  static_assert(!D::kFloat, "a float destination sums as float");
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
    D::Store(d, Truncate<S::kFloat, (W::kLanes > 1 && D::kBytes < 4)>(Add(Scaled(D::Load(d, W())), LoadScaled<S>(s, W()))),
             W());
  }
};

// Float destination, float device format: a plain single-precision sum.
template <class S>
struct MixIntoFloat : OpBase<Float32, S> {
  template <class W>
  static CONVERT_INLINE void Apply(u8 *d, const u8 *s) {
    Float32::StoreFloat(d, Add(Float32::LoadFloat(d, W()), LoadAsFloat<S>(s, W())), W());
  }
};

// --- frame walking -----------------------------------------------------------

// Four steps a turn: short loops run well below the processor's throughput.
template <class Op>
CONVERT_INLINE void Samples(u8 *__restrict d, const u8 *__restrict s, SIZE_T count) {
  constexpr SIZE_T kStep = Vector::kLanes;
  SIZE_T i = 0;
  for (; i + 4 * kStep <= count; i += 4 * kStep) {
    Op::template Apply<Vector>(d + i * Op::kDst, s + i * Op::kSrc);
    Op::template Apply<Vector>(d + (i + kStep) * Op::kDst, s + (i + kStep) * Op::kSrc);
    Op::template Apply<Vector>(d + (i + 2 * kStep) * Op::kDst, s + (i + 2 * kStep) * Op::kSrc);
    Op::template Apply<Vector>(d + (i + 3 * kStep) * Op::kDst, s + (i + 3 * kStep) * Op::kSrc);
  }
  for (; i + kStep <= count; i += kStep)
    Op::template Apply<Vector>(d + i * Op::kDst, s + i * Op::kSrc);
  for (; i < count; ++i) Op::template Apply<Scalar>(d + i * Op::kDst, s + i * Op::kSrc);
}

template <class Op>
VOID Run(PVOID Destination, ULONG DestinationChannels, const VOID *Source, ULONG SourceChannels,
         ULONG FrameCount) {
  u8 *d = static_cast<u8 *>(Destination);
  const u8 *s = static_cast<const u8 *>(Source);
  if (FrameCount == 0) return;
  if (DestinationChannels == SourceChannels) {
    // Contiguous frames: one run over every sample.
    const SIZE_T count = (SIZE_T)FrameCount * DestinationChannels;
    if constexpr (Op::kRaw)
      memcpy(d, s, count * Op::kDst);
    else
      Samples<Op>(d, s, count);
    return;
  }
  const SIZE_T common = DestinationChannels < SourceChannels ? DestinationChannels : SourceChannels;
  const SIZE_T dstStride = (SIZE_T)DestinationChannels * Op::kDst;
  const SIZE_T srcStride = (SIZE_T)SourceChannels * Op::kSrc;
  for (ULONG f = 0; f < FrameCount; ++f, d += dstStride, s += srcStride) Samples<Op>(d, s, common);
}

template <class Mix, class Copy>
constexpr CONVERTER_PAIR Pair() {
  return {&Run<Mix>, &Run<Copy>};
}

// Native DSD: 32-bit words moved unchanged, also by the mix form.
constexpr CONVERTER_PAIR kPassThroughPair = Pair<CopyRaw<Pcm32>, CopyRaw<Pcm32>>();

}  // namespace

// The table for a given packed 24-bit implementation P24.
//
// In the float half, pairs of 16- and 24-bit integers use the integer
// routines: such values and their sums are exact in single precision, so
// going through float gives the same bits more slowly.
#define CONVERTER_TABLE_FOR(P24)                                                                         \
  {                                                                                                      \
    {                                                                                                    \
        {Pair<MixIntoPcm16<Pcm16>, CopyRaw<Pcm16>>(), Pair<MixIntoPcm16<P24>, CopyDirect<Pcm16, P24>>(),        \
         Pair<MixIntoPcm16<Pcm32>, CopyDirect<Pcm16, Pcm32>>(),                                          \
         Pair<MixIntoPcm16<Float32>, CopyDirect<Pcm16, Float32>>()},                                     \
        {Pair<MixDirect<P24, Pcm16>, CopyDirect<P24, Pcm16>>(), Pair<MixDirect<P24, P24>, CopyRaw<P24>>(), \
         Pair<MixDirect<P24, Pcm32>, CopyDirect<P24, Pcm32>>(),                                          \
         Pair<MixDirect<P24, Float32>, CopyDirect<P24, Float32>>()},                                     \
        {Pair<MixDirect<Pcm32, Pcm16>, CopyDirect<Pcm32, Pcm16>>(),                                      \
         Pair<MixDirect<Pcm32, P24>, CopyDirect<Pcm32, P24>>(),                                          \
         Pair<MixDirect<Pcm32, Pcm32>, CopyRaw<Pcm32>>(),                                                \
         Pair<MixDirect<Pcm32, Float32>, CopyDirect<Pcm32, Float32>>()},                                 \
        {Pair<MixDirect<Float32, Pcm16>, CopyDirect<Float32, Pcm16>>(),                                  \
         Pair<MixDirect<Float32, P24>, CopyDirect<Float32, P24>>(),                                      \
         Pair<MixDirect<Float32, Pcm32>, CopyDirect<Float32, Pcm32>>(),                                  \
         Pair<MixDirect<Float32, Float32>, CopyDirect<Float32, Float32>>()},                             \
    },                                                                                                   \
    {                                                                                                    \
        {Pair<MixIntoPcm16<Pcm16>, CopyRaw<Pcm16>>(), Pair<MixIntoPcm16<P24>, CopyDirect<Pcm16, P24>>(),        \
         Pair<MixThroughFloat<Pcm16, Pcm32>, CopyThroughFloat<Pcm16, Pcm32>>(),                          \
         Pair<MixThroughFloat<Pcm16, Float32>, CopyDirect<Pcm16, Float32>>()},                           \
        {Pair<MixDirect<P24, Pcm16>, CopyDirect<P24, Pcm16>>(), Pair<MixDirect<P24, P24>, CopyRaw<P24>>(), \
         Pair<MixThroughFloat<P24, Pcm32>, CopyThroughFloat<P24, Pcm32>>(),                              \
         Pair<MixThroughFloat<P24, Float32>, CopyDirect<P24, Float32>>()},                               \
        {Pair<MixThroughFloat<Pcm32, Pcm16>, CopyDirect<Pcm32, Pcm16>>(),                                \
         Pair<MixThroughFloat<Pcm32, P24>, CopyDirect<Pcm32, P24>>(),                                    \
         Pair<MixThroughFloat<Pcm32, Pcm32>, CopyThroughFloat<Pcm32, Pcm32>>(),                          \
         Pair<MixThroughFloat<Pcm32, Float32>, CopyDirect<Pcm32, Float32>>()},                           \
        {Pair<MixIntoFloat<Pcm16>, CopyDirect<Float32, Pcm16>>(),                                        \
         Pair<MixIntoFloat<P24>, CopyDirect<Float32, P24>>(),                                            \
         Pair<MixIntoFloat<Pcm32>, CopyDirect<Float32, Pcm32>>(),                                        \
         Pair<MixIntoFloat<Float32>, CopyRaw<Float32>>()},                                               \
    },                                                                                                   \
  }
