// The converter routines for any x86-64 processor.
#include "converter_kernels.h"

namespace {
constexpr CONVERTER_TABLE kTable = CONVERTER_TABLE_FOR(Pcm24);
}  // namespace

const CONVERTER_SET g_ConvertersSse2 = {"sse2", &kTable, &kPassThroughPair};
