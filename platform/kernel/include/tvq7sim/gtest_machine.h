// GoogleTest support for the simulated machine (header-only, so the platform
// libraries do not depend on GoogleTest).
//
//   class MyTest : public tvq7sim::MachineTest {};
//   TEST_F(MyTest, Something) {
//     machine().RunFor(tvq7sim::kSecond);
//     EXPECT_VIOLATION("wait at raised IRQL", { ...deliberate fault... });
//   }
//
// Every verifier violation fails the running test with the check, the message
// and the call site, unless an expectation scope for that check is open; an
// expectation scope that sees no matching violation fails too.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tvq7sim/machine.h"

namespace tvq7sim {

class ViolationCatcher {
 private:
  struct Expected {
    std::string check;
    int seen;
  };
  struct State {
    std::mutex mu;
    std::vector<Expected> expected;
    std::vector<Violation> seen;
    void Handle(const Violation &v) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(v);
        for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
          if (it->check == v.check) {
            it->seen++;
            return;
          }
        }
      }
      ADD_FAILURE() << v.Describe() << "\n  at " << v.Location();
    }
  };

 public:
  ViolationCatcher() : state_(std::make_shared<State>()) {}

  void Attach(Machine &machine) {
    std::shared_ptr<State> state = state_;
    machine.SetViolationHandler([state](const Violation &v) { state->Handle(v); });
  }

  class Scope {
   public:
    Scope(ViolationCatcher &catcher, std::string check, const char *file, int line)
        : state_(catcher.state_), check_(std::move(check)), file_(file), line_(line) {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->expected.push_back(Expected{check_, 0});
    }
    ~Scope() {
      int seen = 0;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        for (auto it = state_->expected.rbegin(); it != state_->expected.rend(); ++it) {
          if (it->check == check_) {
            seen = it->seen;
            state_->expected.erase(std::next(it).base());
            break;
          }
        }
      }
      if (seen == 0)
        ADD_FAILURE_AT(file_, line_) << "expected verifier violation \"" << check_
                                     << "\" did not occur";
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    std::shared_ptr<State> state_;
    std::string check_;
    const char *file_;
    int line_;
  };

  // Violations seen so far, expected or not.
  std::vector<Violation> Seen() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->seen;
  }

  std::shared_ptr<State> state_;
};

// A test fixture owning the current machine. A failing test prints the
// machine's seed so the run can be replayed (TVQ7_SEED=...).
class MachineTest : public ::testing::Test {
 protected:
  explicit MachineTest(MachineOptions options = MachineOptions())
      : machine_(std::make_unique<Machine>(options)) {
    catcher_.Attach(*machine_);
  }
  ~MachineTest() override {
    uint64_t seed = machine_->Seed();
    bool deterministic = machine_->Deterministic();
    machine_.reset();
    if (HasFailure()) PrintSeed(seed, deterministic);
  }

  static void PrintSeed(uint64_t seed, bool deterministic) {
    std::fprintf(stderr, "[  SEED    ] machine seed %llu (%s schedule); replay with TVQ7_SEED=%llu\n",
                 (unsigned long long)seed, deterministic ? "deterministic" : "concurrent",
                 (unsigned long long)seed);
  }

  Machine &machine() { return *machine_; }
  ViolationCatcher &violations() { return catcher_; }

 private:
  ViolationCatcher catcher_;  // outlives the machine: shutdown may report
  std::unique_ptr<Machine> machine_;
};

}  // namespace tvq7sim

// Runs statement and expects the verifier to report check at least once
// while it runs. Needs a MachineTest fixture (or a violations() member).
#define EXPECT_VIOLATION(check, statement)                                              \
  do {                                                                                  \
    ::tvq7sim::ViolationCatcher::Scope tvq7_violation_scope_(violations(), (check),     \
                                                             __FILE__, __LINE__);       \
    statement;                                                                          \
  } while (0)
