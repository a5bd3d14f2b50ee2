// Rtl string and memory routines, the bounded string routines, time,
// version, debug output and trace events.
#include <ntstrsafe.h>
#include <stdarg.h>
#include <stdio.h>

#include "kernel_internal.h"
#include "tvq7_trace.h"

using namespace tvq7sim;

namespace {

// Counts 16-bit units up to the terminator. The C library's wcslen is no substitute where the
// host's wchar_t is 32 bits wide. The pointer must not be null.
size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Both ranges have their capitals 0x20 lower, so 0xE9 becomes 0xC9. Characters beyond Latin-1 come
// back unchanged, and case-insensitive comparison treats their two cases as different.
WCHAR Upcase(WCHAR c) {
  if (c >= u'a' && c <= u'z') return (WCHAR)(c - 0x20);
  // Latin-1 lower-case letters, except the division sign and y-diaeresis.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (WCHAR)(c - 0x20);
  return c;
}

WCHAR Downcase(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return (WCHAR)(c + 0x20);
  // The mirror of Upcase: 0xC9 becomes 0xE9. 0xD7, the multiplication sign, has no lower case, and
  // 0xDF is already a small letter.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return (WCHAR)(c + 0x20);
  return c;
}

// The time routines may be called with no machine current, in which case time reads as zero.
LONGLONG NowOrZero() {
  MachineImpl *impl = CurrentImpl();
  return impl ? impl->CurrentTime() : 0;
}

// Bounded wide output: keeps writing up to cap - 1 characters, remembers
// whether anything was cut.
struct WideSink {
  PWSTR dest;
  // Counts the terminator too and must be at least 1, since Finish writes one even when nothing
  // was stored.
  size_t cap;
  size_t len = 0;
  bool truncated = false;
  // Keeps len at cap - 1 or below, which leaves the last slot for the terminator. With cap 4,
  // "abcd" stores three characters and the fourth sets truncated.
  void Put(WCHAR c) {
    if (len + 1 < cap)
      dest[len++] = c;
    else
      truncated = true;
  }
  void PutNarrow(const char *s, size_t n) {
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would extend
    // to 0xFFE9.
    for (size_t i = 0; i < n; ++i) Put((WCHAR)(unsigned char)s[i]);
  }
  void Finish() { dest[len] = 0; }
};

// printf for WCHAR formats. Numbers go through the C library; %s/%ls/%ws
// take a wide string, %hs/%S a narrow one, %c/%lc a wide character.
void WideFormat(WideSink &out, PCWSTR format, va_list ap) {
  for (PCWSTR p = format; *p; ++p) {
    if (*p != u'%') {
      out.Put(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.Put(u'%');
      continue;
    }
    // Only the flags are added here; width, precision and length are added later, once the
    // conversion is known to be numeric. "%08X" is thus rebuilt from flag 0, width 8 and X.
    std::string directive = "%";
    bool left = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') left = true;
      directive += (char)*p++;
    }
    // -1 means not given. A lone dot gives precision 0, and a negative precision from an argument
    // counts as not given.
    int width = -1, precision = -1;
    if (*p == u'*') {
      width = va_arg(ap, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      width = 0;
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    enum { kInt, kLong, kLongLong, kSize, kShort, kWide, kNarrow } size = kInt;
    // Longer prefixes are tried first: if l were tested before ll, "%lld" would leave an l as the
    // conversion, and I64 would be cut short likewise.
    if (*p == u'l' && p[1] == u'l') {
      size = kLongLong;
      p += 2;
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
      size = kLongLong;
      p += 3;
    } else if (*p == u'l') {
      size = kLong;
      ++p;
    } else if (*p == u'w') {
      size = kWide;
      ++p;
    } else if (*p == u'h') {
      size = kShort;
      ++p;
      if (*p == u'h') ++p;
    } else if (*p == u'z' || *p == u'I') {
      size = kSize;
      ++p;
    }
    WCHAR conv = *p;
    // The format ended inside a directive. Stopping here matters, because the loop's own step
    // would move past the terminator.
    if (!conv) break;
    // Writes the spaces missing to the width: width 8 with 5 characters gives 3. It is called
    // before the text or after it, depending on alignment.
    auto pad = [&](size_t n) {
      for (size_t i = (size_t)(width > 0 ? width : 0); i > n; --i) out.Put(u' ');
    };
    if (conv == u's' || conv == u'S' || conv == u'Z') {
      // Plain %S is narrow, and l or w before it makes it wide again; h makes the string narrow in
      // either case.
      bool narrow = (conv == u'S' && size != kWide && size != kLong) || size == kShort;
      if (conv == u'Z') {
        // Counted string: PUNICODE_STRING (wide unless %hZ).
        if (size == kShort) {
          PANSI_STRING a = va_arg(ap, PANSI_STRING);
          // Counted strings need no terminator, so the length comes from the structure. A null
          // pointer or null Buffer prints as empty.
          size_t n = a && a->Buffer ? a->Length : 0;
          if (precision >= 0 && (size_t)precision < n) n = (size_t)precision;
          if (!left) pad(n);
          out.PutNarrow(a && a->Buffer ? a->Buffer : "", n);
          if (left) pad(n);
        } else {
          PUNICODE_STRING u = va_arg(ap, PUNICODE_STRING);
          // Length is in bytes: 10 means five characters.
          size_t n = u && u->Buffer ? u->Length / sizeof(WCHAR) : 0;
          if (precision >= 0 && (size_t)precision < n) n = (size_t)precision;
          if (!left) pad(n);
          for (size_t i = 0; i < n; ++i) out.Put(u->Buffer[i]);
          if (left) pad(n);
        }
      } else if (narrow) {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        size_t n = 0;
        while (s[n] && (precision < 0 || n < (size_t)precision)) ++n;
        if (!left) pad(n);
        out.PutNarrow(s, n);
        if (left) pad(n);
      } else {
        PCWSTR s = va_arg(ap, PCWSTR);
        if (!s) s = u"(null)";
        size_t n = 0;
        while (s[n] && (precision < 0 || n < (size_t)precision)) ++n;
        if (!left) pad(n);
        for (size_t i = 0; i < n; ++i) out.Put(s[i]);
        if (left) pad(n);
      }
      continue;
    }
    if (conv == u'c' || conv == u'C') {
      // A character passed through variable arguments arrives promoted to int and must be fetched
      // as one.
      WCHAR c = (WCHAR)va_arg(ap, int);
      if (!left) pad(1);
      out.Put(c);
      if (left) pad(1);
      continue;
    }
    if (width >= 0) directive += std::to_string(width);
    if (precision >= 0) directive += "." + std::to_string(precision);
    char buf[128];
    int n = 0;
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        char c = (char)conv;
        if (size == kLongLong || size == kSize || size == kLong) {
          // LONG is 32 bits on Windows, so %ld takes 32 bits there too.
          if (size == kLong) {
            directive += c;
            n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(ap, int));
          } else {
            directive += "ll";
            directive += c;
            n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(ap, long long));
          }
        } else {
          directive += c;
          n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(ap, int));
        }
        break;
      }
      case u'p':
        // Prints 16 upper-case digits as Windows does on 64-bit; flags, width and precision are
        // not applied. 0x1234 comes out as 0000000000001234.
        n = snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(ULONG_PTR)va_arg(ap, void *));
        break;
      case u'f':
      case u'e':
      case u'g':
      case u'E':
      case u'G':
        directive += (char)conv;
        n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(ap, double));
        break;
      default:
        // An unknown conversion is echoed without taking an argument, so the next directive gets
        // the argument that stood in its place.
        out.Put(u'%');
        out.Put(conv);
        continue;
    }
    // snprintf returns the length it wanted, which can exceed the buffer. Capping it at 127 keeps
    // the copy inside buf.
    if (n > 0) out.PutNarrow(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
  }
}

// Size 0 leaves no room even for a terminator. The bounded routines test this first, so they may
// write at least one character afterwards.
bool BadCch(size_t cch) { return cch == 0 || cch > NTSTRSAFE_MAX_CCH; }

// Copies up to max characters or the source's terminator, whichever comes first, and terminates
// dest whenever the size is accepted. The source need not be terminated within max.
template <typename Char>
NTSTATUS CopyN(Char *dest, size_t cchDest, const Char *src, size_t max) {
  if (BadCch(cchDest)) return STATUS_INVALID_PARAMETER;
  size_t i = 0;
  while (i < max && src[i]) {
    // One slot is kept for the terminator. With cchDest 4, "abc" fits, while "abcd" leaves "abc"
    // and reports overflow.
    if (i + 1 >= cchDest) {
      dest[i] = 0;
      return STATUS_BUFFER_OVERFLOW;
    }
    dest[i] = src[i];
    ++i;
  }
  dest[i] = 0;
  return STATUS_SUCCESS;
}

template <typename Char>
NTSTATUS Cat(Char *dest, size_t cchDest, const Char *src) {
  if (BadCch(cchDest)) return STATUS_INVALID_PARAMETER;
  size_t len = 0;
  while (len < cchDest && dest[len]) ++len;
  // No terminator within the stated size means dest holds no valid string to append to. Past this
  // point at least one slot remains, which CopyN needs.
  if (len == cchDest) return STATUS_INVALID_PARAMETER;
  // The copy sees only what is left: 8 slots holding "abc" leave 5, enough for four characters and
  // the terminator.
  return CopyN(dest + len, cchDest - len, src, NTSTRSAFE_MAX_CCH);
}

// Measures a string that must end within cchMax, counting the terminator: "abc" gives 3 with
// cchMax 4 and fails with 3. The result is set to 0 first, so a failure leaves no stale value.
template <typename Char>
NTSTATUS Length(const Char *s, size_t cchMax, size_t *out) {
  if (out) *out = 0;
  if (!s || cchMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t n = 0;
  while (n < cchMax && s[n]) ++n;
  if (n == cchMax) return STATUS_INVALID_PARAMETER;
  if (out) *out = n;
  return STATUS_SUCCESS;
}

NTSTATUS NarrowPrintf(PSTR dest, size_t cchDest, PCSTR format, va_list ap) {
  if (BadCch(cchDest)) return STATUS_INVALID_PARAMETER;
  int n = vsnprintf(dest, cchDest, format, ap);
  if (n < 0) {
    dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // vsnprintf returns the full length without the terminator, so n equal to cchDest already means
  // one character was lost. The part that fits stays in dest.
  return (size_t)n >= cchDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Same contract as NarrowPrintf, on WideFormat: on overflow the text that fits is kept and
// terminated.
NTSTATUS WidePrintf(PWSTR dest, size_t cchDest, PCWSTR format, va_list ap) {
  if (BadCch(cchDest)) return STATUS_INVALID_PARAMETER;
  WideSink sink{dest, cchDest};
  WideFormat(sink, format, ap);
  sink.Finish();
  return sink.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Hands one message to the current machine's trace, stamped with its simulated time. With no
// machine current the message is dropped.
void Record(TraceKind kind, ULONG level, ULONG flags, const char *file, int line,
            std::string message) {
  MachineImpl *impl = CurrentImpl();
  if (!impl) return;
  TraceRecord r;
  r.time = impl->CurrentTime();
  r.kind = kind;
  r.level = level;
  r.flags = flags;
  r.message = std::move(message);
  // DbgPrint output has no source position and passes a null file, which is stored as an empty
  // name.
  r.file = file ? file : "";
  r.line = line;
  impl->AddTrace(std::move(r));
}

std::string VFormat(const char *format, va_list ap) {
  char buf[512];
  va_list copy;
  // A va_list is used up by one vsnprintf call. The first attempt consumes a copy, so ap is still
  // fresh if the message needs a second pass.
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
  // Messages of 512 characters or more are formatted again at their exact length. The extra byte
  // given to vsnprintf is the string's own terminator slot.
  std::string out((size_t)n, '\0');
  vsnprintf(&out[0], (size_t)n + 1, format, ap);
  return out;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Memory and strings
// ---------------------------------------------------------------------------
SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length) {
  const UCHAR *a = (const UCHAR *)Source1, *b = (const UCHAR *)Source2;
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  // The result is the number of equal leading bytes, not an ordering; it equals Length when the
  // blocks match.
  return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString) {
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    // Length is 16 bits and must leave room for the terminator. 65535 - 2 is rounded down to
    // 65532, an even number, so no character is split.
    if (bytes > MAXUSHORT - sizeof(WCHAR)) bytes = (MAXUSHORT - sizeof(WCHAR)) & ~(size_t)1;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
  } else {
    DestinationString->Length = DestinationString->MaximumLength = 0;
  }
  // The string is not copied: Buffer points at the source, which must outlive the descriptor.
  DestinationString->Buffer = (PWSTR)SourceString;
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  // Fails where the plain version would shorten: 32766 characters are 65532 bytes and fit, one
  // more does not. The destination is then left untouched.
  if (SourceString && WideLength(SourceString) * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR))
    return STATUS_NAME_TOO_LONG;
  RtlInitUnicodeString(DestinationString, SourceString);
  return STATUS_SUCCESS;
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
  if (SourceString) {
    size_t n = strlen(SourceString);
    // Caps Length at 65534, so that MaximumLength with the terminator still fits in 16 bits.
    if (n > MAXUSHORT - 1) n = MAXUSHORT - 1;
    DestinationString->Length = (USHORT)n;
    DestinationString->MaximumLength = (USHORT)(n + 1);
  } else {
    DestinationString->Length = DestinationString->MaximumLength = 0;
  }
  DestinationString->Buffer = (PCHAR)SourceString;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  RtlInitString(DestinationString, SourceString);
}

// Copies what fits and gives no sign when the text was cut. A null source or null source Buffer
// leaves an empty string.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString || !SourceString->Buffer) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n = SourceString->Length;
  // Clearing the low bit keeps whole characters when MaximumLength is odd.
  if (n > DestinationString->MaximumLength) n = DestinationString->MaximumLength & ~1;
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  // The terminator is optional: with MaximumLength 10, an 8-byte string gets one and a 10-byte
  // string does not.
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength)
    DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  size_t bytes = WideLength(Source) * sizeof(WCHAR);
  // The append is all or nothing. The sum is computed in size_t, so it cannot wrap at 16 bits.
  if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove((PCHAR)Destination->Buffer + Destination->Length, Source, bytes);
  Destination->Length = (USHORT)(Destination->Length + bytes);
  if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  size_t bytes = Source->Length;
  // Returning early means an empty source may have a null Buffer.
  if (!bytes) return STATUS_SUCCESS;
  if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove((PCHAR)Destination->Buffer + Destination->Length, Source->Buffer, bytes);
  Destination->Length = (USHORT)(Destination->Length + bytes);
  if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return Upcase(SourceCharacter); }
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) { return Downcase(SourceCharacter); }

// Orders by the numeric value of the first differing unit, after upcasing if asked. If one string
// is a prefix of the other the shorter sorts first, so "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
  size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
  size_t n = n1 < n2 ? n1 : n2;
  for (size_t i = 0; i < n; ++i) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = Upcase(a);
      b = Upcase(b);
    }
    if (a != b) return (LONG)a - (LONG)b;
  }
  return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
  // Strings of different length cannot be equal, since upcasing here never changes the length.
  if (String1->Length != String2->Length) return FALSE;
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                               BOOLEAN CaseInSensitive) {
  if (String1->Length > String2->Length) return FALSE;
  // String1 is the prefix. A copy of String2's descriptor, cut to the same length, lets the
  // ordinary comparison run without touching the text.
  UNICODE_STRING head = *String2;
  head.Length = String1->Length;
  return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  // Base 2 needs up to 32 digits for a ULONG, the longest case.
  WCHAR digits[33];
  size_t n = 0;
  // The loop runs at least once, so 0 gives "0". Digits come out lowest first: 26 in base 16
  // yields A then 1, reversed below to "1A".
  do {
    ULONG d = Value % Base;
    digits[n++] = (WCHAR)(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value);
  size_t bytes = n * sizeof(WCHAR);
  // Only the digits have to fit; a terminator is added when there is room. On overflow String is
  // left unchanged.
  if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Length = (USHORT)bytes;
  if (bytes + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// Skips blanks, takes an optional sign and reads digits up to the first character that is none.
// Empty text or text without digits gives 0 with success.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  size_t n = String->Length / sizeof(WCHAR), i = 0;
  const WCHAR *s = String->Buffer;
  while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  if (Base == 0) {
    Base = 10;
    // A prefix is recognized only when Base is 0: "0x1F" then gives 31, but with Base 16 reading
    // stops at the x and gives 0. A leading zero alone does not mean octal, so "017" is 17.
    if (i + 1 < n && s[i] == u'0') {
      WCHAR p = s[i + 1];
      if (p == u'x' || p == u'X') Base = 16;
      else if (p == u'o' || p == u'O') Base = 8;
      else if (p == u'b' || p == u'B') Base = 2;
      if (Base != 10) i += 2;
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  // Arithmetic is modulo 2^32 and overflow is not reported. Negating wraps too, so "-12" gives
  // 0xFFFFFFF4.
  ULONG result = 0;
  for (; i < n; ++i) {
    WCHAR c = Upcase(s[i]);
    ULONG d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    if (d >= Base) break;
    result = result * Base + d;
  }
  *Value = negative ? (ULONG)(0 - result) : result;
  return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // Buffer must be a pool block. One set by RtlInitUnicodeString to a literal would be reported as
  // a bad pool free.
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  // Clearing the fields makes a second call on the same descriptor harmless.
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// ---------------------------------------------------------------------------
// Bounded strings
// ---------------------------------------------------------------------------
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
  return CopyN(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy) {
  if (cchToCopy > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  return CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  // The Cb forms take bytes, and an odd byte is dropped: 9 bytes are 4 characters. A size of 1
  // becomes 0 and is rejected.
  return CopyN(pszDest, cbDest / sizeof(WCHAR), pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
  return Cat(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
  return WidePrintf(pszDest, cchDest, pszFormat, argList);
}
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS status = WidePrintf(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return status;
}
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS status = WidePrintf(pszDest, cbDest / sizeof(WCHAR), pszFormat, ap);
  va_end(ap);
  return status;
}
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t *pcchLength) {
  return Length(psz, cchMax, pcchLength);
}
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t *pcbLength) {
  // A local result is used, so the length can be checked without a place to store it. "abc" with
  // cbMax 8 gives 6 bytes, without the terminator.
  size_t n = 0;
  NTSTATUS status = Length(psz, cbMax / sizeof(WCHAR), &n);
  if (pcbLength) *pcbLength = NT_SUCCESS(status) ? n * sizeof(WCHAR) : 0;
  return status;
}

NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
  return CopyN(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
  // Narrow characters are one byte each, so byte and character limits are the same and no division
  // is needed.
  return CopyN(pszDest, cbDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCatA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
  return Cat(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS status = NarrowPrintf(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return status;
}
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS status = NarrowPrintf(pszDest, cbDest, pszFormat, ap);
  va_end(ap);
  return status;
}
NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t *pcchLength) {
  return Length(psz, cchMax, pcchLength);
}
NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cbMax, size_t *pcbLength) {
  return Length(psz, cbMax, pcbLength);
}

// Unlike RtlCopyUnicodeString, this one reports a cut with STATUS_BUFFER_OVERFLOW and adds no
// terminator.
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  USHORT n = SourceString->Length & ~1;
  NTSTATUS status = STATUS_SUCCESS;
  if (n > DestinationString->MaximumLength) {
    n = DestinationString->MaximumLength & ~1;
    status = STATUS_BUFFER_OVERFLOW;
  }
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  return status;
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  // Relies on Length not exceeding MaximumLength. With 10 and 6 there is room for 4 bytes, so an
  // 8-byte source is cut to 4 and overflow reported.
  size_t room = (DestinationString->MaximumLength - DestinationString->Length) & ~(size_t)1;
  size_t n = SourceString->Length & ~1;
  NTSTATUS status = STATUS_SUCCESS;
  if (n > room) {
    n = room;
    status = STATUS_BUFFER_OVERFLOW;
  }
  memmove((PCHAR)DestinationString->Buffer + DestinationString->Length, SourceString->Buffer, n);
  DestinationString->Length = (USHORT)(DestinationString->Length + n);
  return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...) {
  size_t cch = DestinationString->MaximumLength / sizeof(WCHAR);
  if (cch == 0) return STATUS_INVALID_PARAMETER;
  // Format with room for a terminator, then drop it: counted strings have none.
  std::vector<WCHAR> buffer(cch + 1);
  // The extra slot lets the text fill the destination entirely: MaximumLength 8 holds four
  // characters. Formatting apart also allows an argument to point into the destination.
  WideSink sink{buffer.data(), cch + 1};
  va_list ap;
  va_start(ap, pszFormat);
  WideFormat(sink, pszFormat, ap);
  va_end(ap);
  memcpy(DestinationString->Buffer, buffer.data(), sink.len * sizeof(WCHAR));
  DestinationString->Length = (USHORT)(sink.len * sizeof(WCHAR));
  return sink.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
// The performance counter and the precise queries follow simulated time;
// the interrupt and system time stand still between clock ticks.
static LONGLONG CounterAt(MachineImpl *impl, LONGLONG time) {
  return impl ? impl->owner->PerformanceCounterAt(time) : 0;
}

static LONGLONG TickedNow(MachineImpl *impl) {
  if (!impl) return 0;
  LONGLONG now = impl->CurrentTime();
  LONGLONG tick = impl->resolution.load(std::memory_order_relaxed);
  // Without ticking, or with a tick of 1 or less, time is returned as it is; this also guards the
  // modulo against zero.
  if (!impl->options.clockTicks || tick <= 1) return now;
  // Rounds down to the last tick: with a tick of 156250, time 400000 reads as 312500.
  return now - now % tick;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  MachineImpl *impl = CurrentImpl();
  if (PerformanceFrequency)
    PerformanceFrequency->QuadPart = impl ? impl->options.performanceFrequency : 10000000;
  LARGE_INTEGER now;
  now.QuadPart = CounterAt(impl, NowOrZero());
  return now;
}

ULONGLONG KeQueryInterruptTime(VOID) { return (ULONGLONG)TickedNow(CurrentImpl()); }

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp) {
  MachineImpl *impl = CurrentImpl();
  // Time is read once, and the counter is derived from that same value, so the two results
  // describe one moment.
  LONGLONG now = NowOrZero();
  if (QpcTimeStamp) *QpcTimeStamp = (ULONG64)CounterAt(impl, now);
  return (ULONGLONG)now;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  MachineImpl *impl = CurrentImpl();
  // The ticked part is the time since boot, so system time advances in the same steps as interrupt
  // time.
  CurrentTime->QuadPart = impl ? impl->options.bootSystemTime + TickedNow(impl) : 0;
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
  MachineImpl *impl = CurrentImpl();
  CurrentTime->QuadPart = impl ? impl->options.bootSystemTime + impl->CurrentTime() : 0;
}

// Requests are kept per module; the shortest one holds. The hardware
// offers 0.5 ms at best.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
  MachineImpl *impl = CurrentImpl();
  if (!impl) return DesiredTime;
  // The calling module is the key: a second request replaces its first, and one release withdraws
  // it.
  std::string module = ModuleOf(__builtin_return_address(0));
  std::lock_guard<std::mutex> lock(impl->mu);
  if (SetResolution) {
    // Times are in units of 100 ns, so 5000 is 0.5 ms; a request for 1000 is raised to that.
    LONGLONG want = DesiredTime < 5000 ? 5000 : (LONGLONG)DesiredTime;
    impl->resolutionRequests[module] = want;
  } else {
    impl->resolutionRequests.erase(module);
  }
  // Starting from the default tick means requests can only shorten it. With 156250 as default and
  // requests for 10000 and 5000 the tick is 5000, and withdrawing the latter returns it to 10000.
  LONGLONG effective = impl->options.clockTick;
  for (auto &r : impl->resolutionRequests)
    if (r.second < effective) effective = r.second;
  impl->resolution = effective;
  return (ULONG)effective;
}

// 15.625 ms in units of 100 ns, whatever resolution is set. KeQueryTickCount divides by the same
// number, and the two must agree for callers that multiply them.
ULONG KeQueryTimeIncrement(VOID) { return 156250; }

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
  CurrentCount->QuadPart = NowOrZero() / 156250;
}

// Busy waiting takes no simulated time: the clock moves only while every
// thread waits.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {}

// ---------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
  MachineImpl *impl = CurrentImpl();
  // Stands in when no machine is current. It is declared at function scope because o may refer to
  // it until the end.
  MachineOptions defaults;
  const MachineOptions &o = impl ? impl->options : defaults;
  // The caller fills in the size beforehand, and it tells which of the two structures was passed.
  // With another size nothing is written.
  ULONG size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
    return STATUS_INVALID_PARAMETER;
  lpVersionInformation->dwMajorVersion = o.majorVersion;
  lpVersionInformation->dwMinorVersion = o.minorVersion;
  lpVersionInformation->dwBuildNumber = o.buildNumber;
  lpVersionInformation->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
    PRTL_OSVERSIONINFOEXW ex = (PRTL_OSVERSIONINFOEXW)lpVersionInformation;
    ex->wServicePackMajor = ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = 1;  // VER_NT_WORKSTATION
    ex->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) {
  MachineImpl *impl = CurrentImpl();
  MachineOptions defaults;
  // The machine counts as having every version up to its own, so asking for an older one is true.
  return Version <= (impl ? impl->options : defaults).ntddiVersion;
}

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion) {
  MachineImpl *impl = CurrentImpl();
  MachineOptions defaults;
  const MachineOptions &o = impl ? impl->options : defaults;
  if (MajorVersion) *MajorVersion = o.majorVersion;
  if (MinorVersion) *MinorVersion = o.minorVersion;
  if (BuildNumber) *BuildNumber = o.buildNumber;
  // The service pack text is reported as empty by its length alone; the caller's buffer is not
  // written.
  if (CSDVersion) CSDVersion->Length = 0;
  return FALSE;  // a free build
}

// ---------------------------------------------------------------------------
// Debug output and trace events
// ---------------------------------------------------------------------------
ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::string message = VFormat(Format, ap);
  va_end(ap);
  // DbgPrint names no component or level, so the default component at information level is
  // recorded.
  Record(TraceKind::DbgPrint, DPFLTR_INFO_LEVEL, DPFLTR_DEFAULT_ID, nullptr, 0, std::move(message));
  return STATUS_SUCCESS;
}

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list arglist) {
  // The component id is stored in the record's flags field, so debug output and trace events share
  // one layout.
  Record(TraceKind::DbgPrint, Level, ComponentId, nullptr, 0, VFormat(Format, arglist));
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  ULONG status = vDbgPrintEx(ComponentId, Level, Format, ap);
  va_end(ap);
  return status;
}

VOID DbgBreakPoint(VOID) {
  // Reported as a violation charged to the caller, rather than trapping into a debugger.
  Violate("breakpoint", "DbgBreakPoint reached", __builtin_return_address(0));
}

// Takes the same path as debug output, but is recorded as an event together with its source
// position.
void tvq7_TraceEvent(unsigned level, unsigned flags, const char *file, int line,
                     const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string message = VFormat(format, ap);
  va_end(ap);
  Record(TraceKind::Event, level, flags, file, line, std::move(message));
}

}  // extern "C"
