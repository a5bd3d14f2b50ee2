#include <wdm.h>

#include "tvq7sim/gtest_machine.h"

namespace {
using tvq7sim::kMillisecond;
class Smoke : public tvq7sim::MachineTest {};
TEST_F(Smoke, Sleeps) {
  machine().RunFor(5 * kMillisecond);
  EXPECT_EQ(machine().Now(), 5 * kMillisecond);
}
}  // namespace
