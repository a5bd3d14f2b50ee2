// The converter routines for processors with SSSE3 and SSE4.1 (this file is
// compiled for them): packed 24-bit samples move with byte shuffles, and the
// saturating add uses a blend.
#include "converter_kernels.h"

#include <tmmintrin.h>

namespace {

struct Pcm24Shuffled : Pcm24 {
  using Pcm24::Load;
  using Pcm24::Store;
  static constexpr bool kShuffles16 = true;
  static constexpr bool kStoresLow24 = true;
  // Samples 0-3 from bytes 0-11, samples 4-7 from bytes 12-23 (loaded from
  // offset 8 so nothing past the 24 bytes is read), each into the upper
  // three bytes of its lane.
  static CONVERT_INLINE VI Load(const u8 *p, Vector) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
    const __m128i lo = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i hi = _mm_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    return {_mm_shuffle_epi8(a, lo), _mm_shuffle_epi8(b, hi)};
  }
  // The upper three bytes of each lane: 16 bytes (samples 0-4 and the first
  // byte of 5), then 8 bytes (the rest of 5, 6 and 7).
  static CONVERT_INLINE void Store(u8 *p, VI c, Vector) {
    const __m128i first = _mm_or_si128(
        _mm_shuffle_epi8(c.lo, _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)),
        _mm_shuffle_epi8(c.hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 5)));
    const __m128i rest =
        _mm_shuffle_epi8(c.hi, _mm_setr_epi8(6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), first);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), rest);
  }

  // The same from the low three bytes of each lane.
  static CONVERT_INLINE void StoreLow24(u8 *p, VI c) {
    const __m128i first = _mm_or_si128(
        _mm_shuffle_epi8(c.lo, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)),
        _mm_shuffle_epi8(c.hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4)));
    const __m128i rest =
        _mm_shuffle_epi8(c.hi, _mm_setr_epi8(5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), first);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), rest);
  }

  // Bytes 1-2 of each sample: samples 0-4 from the first 16 bytes, 5-7 from
  // the 16 at offset 8.
  static CONVERT_INLINE __m128i LoadUpper16(const u8 *p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
    return _mm_or_si128(
        _mm_shuffle_epi8(a, _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1)),
        _mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 9, 11, 12, 14, 15)));
  }
  // Eight 16-bit samples with a zero low byte each: 16 bytes (samples 0-4
  // and the zero byte of 5), then 8 bytes.
  static CONVERT_INLINE void StoreFrom16(u8 *p, __m128i v) {
    const __m128i first =
        _mm_shuffle_epi8(v, _mm_setr_epi8(-1, 0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1));
    const __m128i rest =
        _mm_shuffle_epi8(v, _mm_setr_epi8(10, 11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), first);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), rest);
  }
};

constexpr CONVERTER_TABLE kTable = CONVERTER_TABLE_FOR(Pcm24Shuffled);

}  // namespace

const CONVERTER_SET g_ConvertersSse41 = {"sse4.1", &kTable, &kPassThroughPair};
