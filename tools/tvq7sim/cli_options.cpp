/*
 * Strict number parsing for command lines: the text must be consumed to its end, and the output
 * stays untouched when parsing fails.
 */
#include "cli_options.h"

#include <cstdlib>

namespace tvq7tool {

bool ParseDouble(const char *s, double *out) {
  char *end = nullptr;
  double v = strtod(s, &end);
  if (!*s || *end) return false;
  *out = v;
  return true;
}

bool ParseUnsigned(const char *s, unsigned long long *out) {
  char *end = nullptr;
  if (!*s || *s == '-') return false;
  unsigned long long v = strtoull(s, &end, 0);
  if (*end) return false;
  *out = v;
  return true;
}

}  // namespace tvq7tool
