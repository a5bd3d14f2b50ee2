// tvq7sim selfcheck: boots a simulated machine and sends a token around a
// system thread, a timer DPC and a work item, then checks that each hop took
// its time on the simulated clock; then streams 2-channel 48 kHz audio both
// ways over the built-in 0A12 model's isochronous endpoints; and checks that
// nothing tripped the verifier and that no pool is left.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wdm.h>

#include <chrono>
#include <string>

#include "commands.h"
#include "tvq7sim/machine.h"
#ifdef TVQ7SIM_STREAMING
#include "iso_harness.h"
#endif

namespace {

constexpr LONGLONG kHold = 10 * tvq7sim::kMillisecond;  // each holder keeps the token this long
// Pool tag of the tokens.
constexpr ULONG kTag = 'Tokn';

// What travels around the ring. sentAt is the interrupt time of the last hand-over, against which
// the next holder measures its hop.
struct Token {
  ULONG round;
  LONGLONG sentAt;
};

// State shared by the thread, the DPC and the work item. It needs no lock, because each one hands
// on as its last act and then leaves the token alone. It must stay alive until the thread has
// ended.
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
  // Both start at a level the final check rejects, so a hop that never ran can't pass as one that
  // ran at the right IRQL.
  KIRQL dpcIrql = PASSIVE_LEVEL, workIrql = HIGH_LEVEL;
};

// Driver delays and timers end on a clock tick: a hop may take up to one
// tick (and a timer's lateness) more than its hold time, never less.
void CheckHop(Ring *r, LONGLONG expected, int ticks) {
  LONGLONG now = (LONGLONG)KeQueryInterruptTimePrecise(nullptr);
  LONGLONG took = now - r->token->sentAt;
  // With a 1 ms tick and no timer lateness, a hop of 20 ms over two waits may take 20 to 22 ms.
  // The upper bound holds on the virtual clock only.
  LONGLONG slack = ticks * (tvq7sim::Machine::Current()->ClockResolution() +
                            tvq7sim::Machine::Current()->Options().timerLateness);
  if (took < expected || (r->exact && took > expected + slack)) r->lateHops++;
  // The next hop is measured from here, so a late hop does not count against those after it.
  r->token->sentAt = now;
}

// A negative interval is relative to now. The delay blocks, so this may be called from the thread
// and the work item but not from the DPC.
void Hold() {
  LARGE_INTEGER interval;
  interval.QuadPart = -kHold;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID WorkHop(PVOID context) {
  Ring *r = (Ring *)context;
  r->workIrql = KeGetCurrentIrql();
  // Expects no delay between queueing and running: on the virtual clock the hop must take exactly
  // 0, in real time any delay passes.
  CheckHop(r, 0, 0);
  Hold();
  // Comes last, since the thread takes over the token as soon as it wakes.
  KeSetEvent(&r->toThread, 0, FALSE);
}

VOID DpcHop(PKDPC, PVOID context, PVOID, PVOID) {
  Ring *r = (Ring *)context;
  r->dpcIrql = KeGetCurrentIrql();
  // Two waits lie behind this hop, the thread's Hold() and the timer's due time, hence twice the
  // hold and two ticks of slack.
  CheckHop(r, 2 * kHold, 2);
  // The DPC can't block at DISPATCH_LEVEL, so the holding is left to a work item. Its structure
  // can be reused each round because the previous run has handed on by then.
  ExInitializeWorkItem(&r->work, WorkHop, r);
  ExQueueWorkItem(&r->work, DelayedWorkQueue);
}

// Starts and ends each round: takes the token back, frees it, allocates a new one and sends it off
// through the timer. The first wake-up comes from SelfcheckMain with no token yet, so there is no
// hop to check.
VOID ThreadHop(PVOID context) {
  Ring *r = (Ring *)context;
  for (;;) {
    KeWaitForSingleObject(&r->toThread, Executive, KernelMode, FALSE, nullptr);
    if (r->token) {
      CheckHop(r, kHold, 1);
      ExFreeToNPagedLookasideList(&r->tokens, r->token);
      r->token = nullptr;
    }
    // Tested after the token is freed, so the thread never ends with one outstanding.
    if (r->rounds == r->roundsWanted) PsTerminateSystemThread(STATUS_SUCCESS);
    r->token = (Token *)ExAllocateFromNPagedLookasideList(&r->tokens);
    // Ends the ring early; rounds then stays below roundsWanted and the check fails.
    if (!r->token) PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    r->token->round = (ULONG)++r->rounds;
    r->token->sentAt = (LONGLONG)KeQueryInterruptTimePrecise(nullptr);
    Hold();
    LARGE_INTEGER due;
    due.QuadPart = -kHold;
    KeSetTimer(&r->timer, due, &r->dpc);
  }
}

int Help() {
  printf(
      "usage: tvq7sim selfcheck [--real-time] [--seconds N] [--seed S] [--json]\n"
      "  --real-time  follow the wall clock instead of the virtual one\n"
      "  --seconds N  simulated seconds of each check (default 60, or 1 in real time)\n"
      "  --seed S     the machine's seed (default: TVQ7_SEED, else 1)\n"
      "  --json       print one JSON object instead of the report\n%s",
      tvq7tool::kExitCodesHelp);
  return tvq7tool::kExitDone;
}

// ran stays false in a build without streaming, and the overall verdict then ignores the rest.
struct StreamResult {
  bool ran = false, ok = false;
  NTSTATUS status = STATUS_SUCCESS;
  unsigned long long framesSent = 0, framesCaptured = 0, underruns = 0, failures = 0;
  unsigned long long lateBytes = 0, latePackets = 0, asapRestarts = 0;
};

#ifdef TVQ7SIM_STREAMING
// Full duplex on the built-in 0A12 model: render sized by its feedback,
// capture beside it, for `seconds` of simulated time.
// In real time the host's own scheduling may make a transfer late: that is
// reported, not failed.
StreamResult Stream(tvq7sim::Machine &machine, double seconds, bool realTime) {
  StreamResult r;
  r.ran = true;
  const tvq7hw::DeviceModel *model = tvq7hw::FindModel("0A12");
  // ran is already true and ok still false, so a missing model fails the selfcheck.
  if (!model) {
    r.status = STATUS_NOT_FOUND;
    return r;
  }
  isotest::IsoHarness h;
  r.status = h.Start(*model, tvq7sim::UsbSpeed::High, 0, tvq7sim::HostControllerOptions());
  // Each step runs only if the one before it succeeded, so status keeps the first failure.
  if (NT_SUCCESS(r.status)) r.status = h.SelectFormat(USBAUDIO_DIRECTION_CAPTURE, 48000, 16, 1);
  if (NT_SUCCESS(r.status)) r.status = h.SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000);
  if (NT_SUCCESS(r.status)) {
    isotest::StreamLoop::Options o;
    o.capture = true;
    o.runTime = (LONGLONG)(seconds * tvq7sim::kSecond);
    isotest::StreamLoop loop(*h.model(), *h.device(), o);
    loop.Run(machine);
    isotest::BusTrouble t = h.Trouble();
    r.framesSent = loop.framesSent;
    r.framesCaptured = loop.framesCaptured;
    r.underruns = loop.statsAtStop.underruns;
    r.failures = loop.renderFailures + loop.captureFailures + loop.feedbackFailures + loop.submitFailures;
    r.lateBytes = t.lateBytes;
    r.latePackets = t.latePackets;
    r.asapRestarts = t.asapRestarts;
    // 60 s make 2,880,000 frames. The virtual clock needs more than 2,851,200 of them in each
    // direction, real time only more than a tenth.
    const double expected = 48000.0 * seconds;
    // On the wall clock a busy host steals time from the simulated machine:
    // streaming only has to move there.
    const double share = realTime ? 0.1 : 0.99;
    // A callback at the wrong IRQL fails either clock; failed transfers, underruns and bus trouble
    // fail only the virtual one.
    r.ok = loop.wrongIrql == 0 && (realTime || (r.failures == 0 && r.underruns == 0 && t.Clean())) &&
           (double)r.framesSent > share * expected && (double)r.framesCaptured > share * expected;
    // The last completions have run; the model gives its buffers back.
    machine.RunFor(100 * tvq7sim::kMillisecond);
  }
  // Reached after a failed start too. It has to happen before SelfcheckMain counts the pool, or
  // the model's memory would show up as left over.
  h.DeleteModel();
  h.Reset();
  return r;
}
#endif

// Quoted, because many JSON readers keep numbers as doubles and would round a 64-bit value.
std::string Hex(unsigned long long v) {
  char b[32];
  snprintf(b, sizeof b, "\"%016llx\"", v);
  return b;
}

}  // namespace

namespace tvq7tool {

int SelfcheckMain(int argc, char **argv) {
  bool realTime = false, json = false;
  // Negative means not given. The default is chosen after the loop, so --real-time works on either
  // side of the other options.
  double seconds = -1;
  unsigned long long seed = 1;
  // Read before the options, so --seed wins over the environment.
  if (const char *env = getenv("TVQ7_SEED")) seed = strtoull(env, nullptr, 0);
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--real-time")) {
      realTime = true;
    } else if (!strcmp(argv[i], "--json")) {
      json = true;
    } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      char *end = nullptr;
      seconds = strtod(argv[++i], &end);
      if (end == argv[i] || *end) seconds = 0;  // not a number
      // Written as a negated range so that "nan", which strtod accepts, is refused as well; every
      // comparison with it is false.
      if (!(seconds > 0 && seconds <= 86400)) {
        fprintf(stderr, "selfcheck: --seconds wants a number from 0 to 86400\n");
        return kExitUsage;
      }
    } else if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
      char *end = nullptr;
      const char *text = argv[++i];
      seed = strtoull(text, &end, 0);
      // strtoull takes a minus sign and wraps, so "-1" would become the largest seed if it were
      // not refused here.
      if (!*text || *end || *text == '-') {
        fprintf(stderr, "selfcheck: --seed wants a whole number, not '%s'\n", text);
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
  options.seed = seed;
  StreamResult stream;
  unsigned long long traceHash = 0;
  size_t poolBytes = 0;
  // Taken outside the machine's scope, so wall time includes its boot and teardown.
  auto wallStart = std::chrono::steady_clock::now();
  bool ok = true;
  // Declared before the machine, as are the other results, so that they can be read after it is
  // gone.
  Ring r;
  size_t violations = 0, poolLeft = 0;
  LONGLONG simulated = 0, ringTime = 0;
  NTSTATUS created;
  {
    tvq7sim::Machine machine(options);
    r.exact = !realTime;
    // A round lasts three holds, 30 ms: 60 s give 2000 rounds and 1 s gives 33, rounded down.
    r.roundsWanted = (LONG)(seconds * tvq7sim::kSecond / (3 * kHold));
    ExInitializeNPagedLookasideList(&r.tokens, nullptr, nullptr, POOL_NX_ALLOCATION, sizeof(Token),
                                    kTag, 0);
    // A synchronization event resets itself when it releases the waiting thread, so each set
    // stands for one hand-over.
    KeInitializeEvent(&r.toThread, SynchronizationEvent, FALSE);
    KeInitializeTimer(&r.timer);
    KeInitializeDpc(&r.dpc, DpcHop, &r);
    HANDLE handle = nullptr;
    created = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadHop, &r);
    if (NT_SUCCESS(created)) {
      PVOID thread = nullptr;
      // Waiting needs the thread object, not its handle. The reference keeps the object valid
      // after the thread has ended.
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
      // Sets the ring going; the thread waits on this event before its first round.
      KeSetEvent(&r.toThread, 0, FALSE);
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(thread);
      ZwClose(handle);
    }
    // Read before streaming starts, so it covers the ring alone.
    ringTime = machine.Now();
    // The list may still cache freed tokens, which would otherwise be counted as pool left.
    ExDeleteNPagedLookasideList(&r.tokens);
#ifdef TVQ7SIM_STREAMING
    stream = Stream(machine, seconds, realTime);
#endif
    simulated = machine.Now();
    traceHash = machine.TraceHash();
    // Read after both checks, so the findings of ring and streaming are counted together.
    violations = machine.ViolationCount();
    poolLeft = machine.PoolAllocations().size();
    poolBytes = machine.PoolBytesOutstanding();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // The total time has only a lower bound here: 2000 rounds must have taken at least 60 s.
  const bool ringOk = NT_SUCCESS(created) && r.rounds == r.roundsWanted && r.lateHops == 0 &&
                      r.dpcIrql == DISPATCH_LEVEL && r.workIrql == PASSIVE_LEVEL &&
                      ringTime >= 3 * kHold * r.roundsWanted;  // each hop's upper bound is checked as it goes
  ok = ringOk && (!stream.ran || stream.ok) && violations == 0 && poolLeft == 0;
  if (json) {
    printf("{\"passed\": %s, \"seed\": %llu, \"simulated_seconds\": %.6f, \"wall_seconds\": %.3f, "
           "\"trace_hash\": %s, \"verifier_violations\": %zu, \"pool_leaked_bytes\": %zu, "
           "\"token_rounds\": %ld, \"late_hops\": %ld, \"streaming\": {\"ran\": %s, \"passed\": %s, "
           "\"frames_sent\": %llu, \"frames_captured\": %llu, \"underruns\": %llu, \"failed_transfers\": %llu, "
           "\"late_bytes\": %llu, \"late_packets\": %llu, \"asap_restarts\": %llu}}\n",
           ok ? "true" : "false", seed, (double)simulated / tvq7sim::kSecond, wall, Hex(traceHash).c_str(),
           violations, poolBytes, (long)r.rounds, (long)r.lateHops, stream.ran ? "true" : "false",
           stream.ok ? "true" : "false", stream.framesSent, stream.framesCaptured, stream.underruns,
           stream.failures, stream.lateBytes, stream.latePackets, stream.asapRestarts);
    // Goes to stderr, so stdout still holds nothing but the JSON object.
    if (!ok) fprintf(stderr, "selfcheck FAILED (seed %llu)\n", seed);
    return ok ? kExitDone : kExitRefused;
  }

  printf("tvq7sim selfcheck (%s clock, seed %llu)\n", realTime ? "real-time" : "virtual", seed);
  printf("  simulated time:      %.3f s in %.3f s of wall time\n", (double)simulated / tvq7sim::kSecond,
         wall);
  printf("  token rounds:        %ld of %ld (system thread -> timer DPC -> work item)\n",
         (long)r.rounds, (long)r.roundsWanted);
  printf("  hops off their time: %ld\n", (long)r.lateHops);
  printf("  DPC IRQL:            %u, work item IRQL: %u\n", r.dpcIrql, r.workIrql);
  if (stream.ran)
    printf("  streaming:           %llu frames out, %llu in, %llu underruns, %llu failed transfers, "
           "%llu late bytes, %llu late packets, %llu restarts (status 0x%08lX)\n",
           stream.framesSent, stream.framesCaptured, stream.underruns, stream.failures, stream.lateBytes,
           stream.latePackets, stream.asapRestarts, (unsigned long)stream.status);
  printf("  verifier findings:   %zu\n", violations);
  printf("  pool left:           %zu block(s)\n", poolLeft);
  printf("selfcheck %s\n", ok ? "passed" : "FAILED");
  return ok ? kExitDone : kExitRefused;
}

}  // namespace tvq7tool
