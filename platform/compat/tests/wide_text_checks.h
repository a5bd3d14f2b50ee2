// Compile-time facts about wide text that must hold on both builds: the Linux
// stand-in (WCHAR = char16_t) and the Windows headers (WCHAR = wchar_t).
// Included by the Linux test and compiled on its own in the Windows build.
#pragma once

#include <stddef.h>
#include <wdm.h>

#include "tvq7_wide.h"

namespace wide_text_checks {

template <class A, class B> struct Same { static constexpr bool value = false; };
template <class A> struct Same<A, A> { static constexpr bool value = true; };
template <class T> struct Bare { typedef T type; };
template <class T> struct Bare<const T> { typedef T type; };
template <class T> struct Bare<T &> : Bare<T> {};

static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");
static_assert(static_cast<WCHAR>(-1) > 0, "WCHAR is unsigned");
static_assert(Same<Bare<decltype(WIDE("x")[0])>::type, WCHAR>::value,
              "a WIDE literal is an array of WCHAR");
static_assert(Same<decltype(WIDE('x')), WCHAR>::value, "a WIDE character is a WCHAR");
static_assert(Same<Bare<decltype(*PWSTR())>::type, WCHAR>::value, "PWSTR points to WCHAR");
static_assert(WIDE('x') == 0x78, "");

// Sizes count UTF-16 code units and the terminator.
static_assert(sizeof(WIDE("")) == 2, "");
static_assert(sizeof(WIDE("wave_48000")) == 22, "");

// UTF-16 on both: characters outside Latin-1 and outside the BMP (a surrogate
// pair), written as escapes and as UTF-8 source text alike.
constexpr WCHAR kEscaped[] = WIDE("A\u00e4\u20ac\U0001D11E");
constexpr WCHAR kSource[] = WIDE("Aä€𝄞");
static_assert(sizeof(kEscaped) == 6 * sizeof(WCHAR), "");
static_assert(kEscaped[0] == 0x0041 && kEscaped[1] == 0x00E4 && kEscaped[2] == 0x20AC &&
                  kEscaped[3] == 0xD834 && kEscaped[4] == 0xDD1E && kEscaped[5] == 0,
              "");
static_assert(sizeof(kSource) == sizeof(kEscaped), "");
static_assert(kSource[0] == kEscaped[0] && kSource[1] == kEscaped[1] && kSource[2] == kEscaped[2] &&
                  kSource[3] == kEscaped[3] && kSource[4] == kEscaped[4] && kSource[5] == 0,
              "");

// UNICODE_STRING has the 64-bit layout; lengths are in bytes.
static_assert(sizeof(UNICODE_STRING) == 16, "");
static_assert(offsetof(UNICODE_STRING, Length) == 0, "");
static_assert(offsetof(UNICODE_STRING, MaximumLength) == 2, "");
static_assert(offsetof(UNICODE_STRING, Buffer) == 8, "");

// RTL_CONSTANT_STRING: Length without, MaximumLength with the terminator,
// usable in constant expressions.
constexpr UNICODE_STRING kName = RTL_CONSTANT_STRING(WIDE("wave_48000"));
static_assert(kName.Length == 20 && kName.MaximumLength == 22, "");
static_assert(kName.Buffer[0] == WIDE('w') && kName.Buffer[9] == WIDE('0') && kName.Buffer[10] == 0,
              "");
constexpr UNICODE_STRING kEmpty = RTL_CONSTANT_STRING(WIDE(""));
static_assert(kEmpty.Length == 0 && kEmpty.MaximumLength == 2, "");
constexpr UNICODE_STRING kPair = RTL_CONSTANT_STRING(WIDE("\U0001D11E"));
static_assert(kPair.Length == 4 && kPair.MaximumLength == 6, "");

}  // namespace wide_text_checks
