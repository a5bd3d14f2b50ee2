// The Windows build compiles the same compile-time checks against the real
// headers.
#include "wide_text_checks.h"
