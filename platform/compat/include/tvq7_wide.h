// Wide text for both builds. WCHAR is 16 bits on Windows (wchar_t) and in the
// Linux stand-in (char16_t, because Linux's wchar_t is 32 bits). Write every
// wide literal as WIDE("text") and never call the C library's wcs* routines:
// use the Rtl string routines (kernel) or the project's own helpers instead.
#pragma once

#if defined(_WIN32)
#define TVQ7_WIDE_(s) L##s
#else
#define TVQ7_WIDE_(s) u##s
#endif
#define WIDE(s) TVQ7_WIDE_(s)
