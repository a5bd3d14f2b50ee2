// tvq7sim selfcheck: boots a simulated machine and sends a token around a
// system thread, a timer DPC and a work item, then checks that each hop took
// its time on the simulated clock, that nothing tripped the verifier and
// that no pool is left.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wdm.h>

#include <chrono>
#include <string>

#include "commands.h"
#include "tvq7sim/machine.h"

namespace {

constexpr LONGLONG kHold = 10 * tvq7sim::kMillisecond;  // each holder keeps the token this long
constexpr ULONG kTag = 'Tokn';

struct Token {
  ULONG round;
  LONGLONG sentAt;
};

struct Ring {
  LONG roundsWanted = 0;
  LONG rounds = 0;
  LONG lateHops = 0;  // hops that took less than their hold time, or (virtual) more
  bool exact = true;
  Token *token = nullptr;
  NPAGED_LOOKASIDE_LIST tokens;
  KEVENT toThread;
  KTIMER timer;
  KDPC dpc;
  WORK_QUEUE_ITEM work;
  KIRQL dpcIrql = PASSIVE_LEVEL, workIrql = HIGH_LEVEL;
};

void CheckHop(Ring *r, LONGLONG expected) {
  LONGLONG took = (LONGLONG)KeQueryInterruptTime() - r->token->sentAt;
  if (took < expected || (r->exact && took != expected)) r->lateHops++;
  r->token->sentAt = (LONGLONG)KeQueryInterruptTime();
}

void Hold() {
  LARGE_INTEGER interval;
  interval.QuadPart = -kHold;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID WorkHop(PVOID context) {
  Ring *r = (Ring *)context;
  r->workIrql = KeGetCurrentIrql();
  CheckHop(r, 0);
  Hold();
  KeSetEvent(&r->toThread, 0, FALSE);
}

VOID DpcHop(PKDPC, PVOID context, PVOID, PVOID) {
  Ring *r = (Ring *)context;
  r->dpcIrql = KeGetCurrentIrql();
  CheckHop(r, 2 * kHold);
  ExInitializeWorkItem(&r->work, WorkHop, r);
  ExQueueWorkItem(&r->work, DelayedWorkQueue);
}

VOID ThreadHop(PVOID context) {
  Ring *r = (Ring *)context;
  for (;;) {
    KeWaitForSingleObject(&r->toThread, Executive, KernelMode, FALSE, nullptr);
    if (r->token) {
      CheckHop(r, kHold);
      ExFreeToNPagedLookasideList(&r->tokens, r->token);
      r->token = nullptr;
    }
    if (r->rounds == r->roundsWanted) PsTerminateSystemThread(STATUS_SUCCESS);
    r->token = (Token *)ExAllocateFromNPagedLookasideList(&r->tokens);
    if (!r->token) PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    r->token->round = (ULONG)++r->rounds;
    r->token->sentAt = (LONGLONG)KeQueryInterruptTime();
    Hold();
    LARGE_INTEGER due;
    due.QuadPart = -kHold;
    KeSetTimer(&r->timer, due, &r->dpc);
  }
}

int Help() {
  printf(
      "usage: tvq7sim selfcheck [--real-time] [--seconds N]\n"
      "  --real-time  follow the wall clock instead of the virtual one\n"
      "  --seconds N  simulated seconds to run (default 60, or 1 in real time)\n%s",
      tvq7tool::kExitCodesHelp);
  return tvq7tool::kExitDone;
}

}  // namespace

namespace tvq7tool {

int SelfcheckMain(int argc, char **argv) {
  bool realTime = false;
  double seconds = -1;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--real-time")) {
      realTime = true;
    } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      char *end = nullptr;
      seconds = strtod(argv[++i], &end);
      if (end == argv[i] || *end) seconds = 0;  // not a number
      if (!(seconds > 0 && seconds <= 86400)) {
        fprintf(stderr, "selfcheck: --seconds wants a number from 0 to 86400\n");
        return kExitUsage;
      }
    } else if (!strcmp(argv[i], "--help")) {
      return Help();
    } else {
      fprintf(stderr, "selfcheck: unknown option '%s'\n", argv[i]);
      return kExitUsage;
    }
  }
  if (seconds < 0) seconds = realTime ? 1 : 60;

  tvq7sim::MachineOptions options;
  options.clock = realTime ? tvq7sim::ClockMode::RealTime : tvq7sim::ClockMode::Virtual;
  auto wallStart = std::chrono::steady_clock::now();
  bool ok = true;
  Ring r;
  size_t violations = 0, poolLeft = 0;
  LONGLONG simulated = 0;
  NTSTATUS created;
  {
    tvq7sim::Machine machine(options);
    r.exact = !realTime;
    r.roundsWanted = (LONG)(seconds * tvq7sim::kSecond / (3 * kHold));
    ExInitializeNPagedLookasideList(&r.tokens, nullptr, nullptr, POOL_NX_ALLOCATION, sizeof(Token),
                                    kTag, 0);
    KeInitializeEvent(&r.toThread, SynchronizationEvent, FALSE);
    KeInitializeTimer(&r.timer);
    KeInitializeDpc(&r.dpc, DpcHop, &r);
    HANDLE handle = nullptr;
    created = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadHop, &r);
    if (NT_SUCCESS(created)) {
      PVOID thread = nullptr;
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
      KeSetEvent(&r.toThread, 0, FALSE);
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(thread);
      ZwClose(handle);
    }
    simulated = machine.Now();
    ExDeleteNPagedLookasideList(&r.tokens);
    violations = machine.ViolationCount();
    poolLeft = machine.PoolAllocations().size();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  printf("tvq7sim selfcheck (%s clock)\n", realTime ? "real-time" : "virtual");
  printf("  simulated time:      %.3f s in %.3f s of wall time\n", (double)simulated / tvq7sim::kSecond,
         wall);
  printf("  token rounds:        %ld of %ld (system thread -> timer DPC -> work item)\n",
         (long)r.rounds, (long)r.roundsWanted);
  printf("  hops off their time: %ld\n", (long)r.lateHops);
  printf("  DPC IRQL:            %u, work item IRQL: %u\n", r.dpcIrql, r.workIrql);
  printf("  verifier findings:   %zu\n", violations);
  printf("  pool left:           %zu block(s)\n", poolLeft);
  ok = NT_SUCCESS(created) && r.rounds == r.roundsWanted && r.lateHops == 0 &&
       r.dpcIrql == DISPATCH_LEVEL && r.workIrql == PASSIVE_LEVEL && violations == 0 &&
       poolLeft == 0 &&
       (realTime ? simulated >= 3 * kHold * r.roundsWanted : simulated == 3 * kHold * r.roundsWanted);
  printf("selfcheck %s\n", ok ? "passed" : "FAILED");
  return ok ? kExitDone : kExitRefused;
}

}  // namespace tvq7tool
