// Time-out values for the tests, in the Windows form.
#pragma once

#include <wdm.h>

namespace tvq7test {

// A relative time-out or interval (negative, 100 ns units).
inline LARGE_INTEGER Relative(LONGLONG duration) {
  LARGE_INTEGER t;
  t.QuadPart = -duration;
  return t;
}

}  // namespace tvq7test
