// IRP semantics: stack locations, completion order, pending, synchronous
// requests, reuse, cancellation and the verifier's IRP checks.
#include <cstring>

#include "io_fixture.h"

namespace {

using Log = std::vector<std::string>;

// log, name and result are set by the test; the two seen fields are filled in by Record. IRPs hold
// a pointer to this context, so it has to outlive the completion.
struct RoutineContext {
  Log *log;
  std::string name;
  NTSTATUS result;
  PDEVICE_OBJECT seenDevice = nullptr;
  BOOLEAN seenPending = FALSE;
};

// The result decides what happens next: STATUS_SUCCESS lets completion go on to the layer above,
// STATUS_MORE_PROCESSING_REQUIRED stops it here. The routine notes PendingReturned but does not
// pass it on with IoMarkIrpPending, so as a forwarder's routine it suits only stacks that complete
// at once.
NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto *c = static_cast<RoutineContext *>(context);
  c->log->push_back(c->name);
  c->seenDevice = device;
  c->seenPending = irp->PendingReturned;
  return c->result;
}

// A forwarding layer that watches completion with a routine of its own.
LambdaStack::Dispatch ForwardWithRoutine(RoutineContext *ctx) {
  return [ctx](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
    // The copy must come first. It resets the control flags of the next location, so a routine set
    // before it would not be called.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Record, ctx, TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
  };
}

// A bottom layer that keeps the IRP pending for the test to complete.
LambdaStack::Dispatch Hold(PIRP *held) {
  return [held](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    // The mark belongs to the current stack location and must be made before STATUS_PENDING is
    // returned; the verifier compares the two.
    IoMarkIrpPending(irp);
    *held = irp;
    return STATUS_PENDING;
  };
}

LambdaStack::Dispatch Skip() {
  return [](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
    // The lower driver gets this same stack location again, so there is no place for a routine
    // here, and a pending mark made below counts for this layer as well.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
  };
}

// Sends a driver-allocated IRP whose own routine keeps it (as USB clients do).
struct Originator {
  Log *log;
  RoutineContext ctx;
  PIRP irp;
  // The IRP has as many locations as the stack has devices and none for the sender. That is why
  // the major function and the routine are written to the next location, and why the routine sees
  // a null device. The routine keeps the IRP by returning STATUS_MORE_PROCESSING_REQUIRED, which
  // leaves the destructor to free it. The IRP points at ctx inside this object, so the object must
  // stay where it is.
  explicit Originator(PDEVICE_OBJECT top, Log *l, UCHAR major = IRP_MJ_DEVICE_CONTROL)
      : log(l), ctx{l, "originator", STATUS_MORE_PROCESSING_REQUIRED} {
    irp = IoAllocateIrp(top->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    IoSetCompletionRoutine(irp, Record, &ctx, TRUE, TRUE, TRUE);
  }
  ~Originator() { IoFreeIrp(irp); }
};

TEST_F(IoTest, CompletionRoutinesRunBottomUpWithTheirOwnDevice) {
  Log log;
  RoutineContext middle{&log, "middle", STATUS_SUCCESS}, top{&log, "top", STATUS_SUCCESS};
  LambdaStack stack;
  stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS, 7); });
  PDEVICE_OBJECT mid = stack.Push(ForwardWithRoutine(&middle));
  PDEVICE_OBJECT upper = stack.Push(ForwardWithRoutine(&top));
  EXPECT_EQ(upper->StackSize, 3);
  Originator o(upper, &log);
  // A new IRP stands one past its last location, here 3 + 1. Three calls take it down to 1, and
  // completion walks it back up to 4, which the last check confirms.
  EXPECT_EQ(o.irp->CurrentLocation, 4);
  EXPECT_EQ(IoCallDriver(upper, o.irp), STATUS_SUCCESS);
  EXPECT_EQ(log, (Log{"middle", "top", "originator"}));
  EXPECT_EQ(middle.seenDevice, mid);
  EXPECT_EQ(top.seenDevice, upper);
  // The originator has no stack location and so no device of its own to be passed.
  EXPECT_EQ(o.ctx.seenDevice, nullptr);
  EXPECT_EQ(o.irp->IoStatus.Information, 7u);
  EXPECT_EQ(o.irp->CurrentLocation, 4);
}

TEST_F(IoTest, MoreProcessingRequiredStopsCompletionUntilCompletedAgain) {
  Log log;
  RoutineContext middle{&log, "middle", STATUS_MORE_PROCESSING_REQUIRED}, top{&log, "top", STATUS_SUCCESS};
  LambdaStack stack;
  stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_UNSUCCESSFUL); });
  stack.Push(ForwardWithRoutine(&middle));
  PDEVICE_OBJECT upper = stack.Push(ForwardWithRoutine(&top));
  Originator o(upper, &log);
  IoCallDriver(upper, o.irp);
  EXPECT_EQ(log, (Log{"middle"}));
  // The calls took the location from 4 to 3, 2 and 1. Completion stepped back to 2, ran the middle
  // routine and stopped there.
  EXPECT_EQ(o.irp->CurrentLocation, 2);  // the middle layer owns it again
  o.irp->IoStatus.Status = STATUS_SUCCESS;
  // Completion resumes above location 2, so the middle routine is not run a second time; the
  // routines for locations 3 and 4 are.
  IoCompleteRequest(o.irp, IO_NO_INCREMENT);
  EXPECT_EQ(log, (Log{"middle", "top", "originator"}));
}

// status and cancel describe how the bottom layer completes the IRP, the three flags are what the
// upper layer registers its routine with, and invoked is the expected outcome.
struct InvokeCase {
  NTSTATUS status;
  bool cancel;
  BOOLEAN onSuccess, onError, onCancel;
  bool invoked;
};

class InvokeFlags : public IoTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeFlags, RoutineRunsOnlyWhenItsConditionHolds) {
  const InvokeCase c = GetParam();
  Log log;
  RoutineContext ctx{&log, "routine", STATUS_SUCCESS};
  LambdaStack stack;
  stack.Push([c](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    // Sets the flag directly, without IoCancelIrp, because only the state of the flag at
    // completion matters for the choice.
    if (c.cancel) irp->Cancel = TRUE;
    return CompleteWith(irp, c.status);
  });
  PDEVICE_OBJECT upper = stack.Push([&ctx, c](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Record, &ctx, c.onSuccess, c.onError, c.onCancel);
    return IoCallDriver(lower, irp);
  });
  Originator o(upper, &log);
  IoCallDriver(upper, o.irp);
  // The originator registers for every outcome and so logs in each case. Only the first entry
  // tells whether the routine under test ran.
  EXPECT_EQ(!log.empty() && log.front() == "routine", c.invoked);
  EXPECT_EQ(log.back(), "originator");
}

// A routine runs if the status succeeded and onSuccess is set, or failed and onError is set, or
// the IRP is cancelled and onCancel is set. The sixth row has only onSuccess: STATUS_CANCELLED is
// no success, so nothing runs. In the last row STATUS_BUFFER_OVERFLOW, 0x80000005, is negative as
// an NTSTATUS, so NT_SUCCESS is false and the onError flag is the one that applies.
INSTANTIATE_TEST_SUITE_P(
    Table, InvokeFlags,
    ::testing::Values(InvokeCase{STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
                      InvokeCase{STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
                      InvokeCase{STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
                      InvokeCase{STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, false},
                      InvokeCase{STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
                      InvokeCase{STATUS_CANCELLED, true, TRUE, FALSE, FALSE, false},
                      // A warning status counts as success.
                      InvokeCase{STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true}));

TEST_F(IoTest, PendingPropagatesToTheOriginator) {
  Log log;
  PIRP held = nullptr;
  LambdaStack stack;
  // The bottom layer marks a location it shares with the skipping layer. On completion that mark
  // has to move up to the top layer's own location, although no routine there does it, or the
  // originator would see PendingReturned as false.
  stack.Push(Hold(&held));
  stack.Push(Skip());
  PDEVICE_OBJECT upper = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);  // no routine: the I/O manager marks this location
    return IoCallDriver(lower, irp);
  });
  Originator o(upper, &log);
  EXPECT_EQ(IoCallDriver(upper, o.irp), STATUS_PENDING);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(log.empty());
  CompleteWith(held, STATUS_SUCCESS);
  EXPECT_EQ(log, (Log{"originator"}));
  EXPECT_TRUE(o.ctx.seenPending);
}

TEST_F(IoTest, CompletionAtDispatchLevelIsAllowed) {
  Log log;
  PIRP held = nullptr;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push(Hold(&held));
  Originator o(d, &log);
  IoCallDriver(d, o.irp);
  KIRQL old;
  // IoCompleteRequest may be called up to and including DISPATCH_LEVEL. Besides the log, the empty
  // list of findings in TearDown is what proves this is accepted.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  CompleteWith(held, STATUS_SUCCESS);
  KeLowerIrql(old);
  EXPECT_EQ(log, (Log{"originator"}));
}

// ---------------------------------------------------------------------------
// Synchronous device-control requests
// ---------------------------------------------------------------------------
struct MethodCase {
  ULONG method;
  bool pending;
};

class DeviceControl : public IoTest, public ::testing::WithParamInterface<MethodCase> {};

// Runs one request through a single device for several transfer methods, completed either inside
// the dispatch routine or later from another thread. The dispatch lambda checks where the method
// puts the buffers; the code after the call checks what the caller gets back. The I/O manager
// frees an IRP built this way on completion, so the test does not.
TEST_P(DeviceControl, BuiltRequestCarriesBuffersAndSignalsItsEvent) {
  const MethodCase c = GetParam();
  const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, c.method, FILE_ANY_ACCESS);
  char input[8] = "ping";
  char output[16] = {};
  PIRP held = nullptr;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([&](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(sp->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, code);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, sizeof(input));
    EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, sizeof(output));
    const char *in = nullptr;
    char *out = nullptr;
    switch (c.method) {
      case METHOD_BUFFERED:
        in = out = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_NE(in, input);  // a copy, not the caller's buffer
        break;
      case METHOD_OUT_DIRECT:
        in = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_NE(irp->MdlAddress, nullptr);
        EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof(output));
        out = static_cast<char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        break;
      default:
        in = static_cast<char *>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
        out = static_cast<char *>(irp->UserBuffer);
        EXPECT_EQ(in, input);
        break;
    }
    // Must be checked before the reply is written: with METHOD_BUFFERED, in and out are the same
    // memory.
    EXPECT_STREQ(in, "ping");
    // Nine characters and the terminator make 10 bytes, which fits in the 16 byte output.
    // Information repeats the 10, as it sets how much of the system buffer is copied back.
    std::memcpy(out, "pong-pong", 10);
    irp->IoStatus.Information = 10;
    if (c.pending) {
      IoMarkIrpPending(irp);
      held = irp;
      return STATUS_PENDING;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildDeviceIoControlRequest(code, d, input, sizeof(input), output, sizeof(output), FALSE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS status = IoCallDriver(d, irp);
  if (c.pending) {
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // Completes the request after 5 ms of virtual time. The test thread blocks on the event
    // meanwhile, and the time measured around the wait shows that it really waited for this
    // completion.
    tvq7sim::Thread completer = M().StartThread("completer", [&held] {
      tvq7sim::Machine::Current()->RunFor(5 * tvq7sim::kMillisecond);
      held->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    LONGLONG before = M().Now();
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_GE(M().Now() - before, 5 * tvq7sim::kMillisecond);
    completer.Join();
  } else {
    EXPECT_EQ(status, STATUS_SUCCESS);
    // When the driver completes the request inside its dispatch routine, the event is already
    // signalled by the time IoCallDriver returns, and no wait is needed.
    EXPECT_NE(KeReadStateEvent(&event), 0);
  }
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 10u);
  EXPECT_STREQ(output, "pong-pong");
}

INSTANTIATE_TEST_SUITE_P(Methods, DeviceControl,
                         ::testing::Values(MethodCase{METHOD_BUFFERED, false}, MethodCase{METHOD_BUFFERED, true},
                                           MethodCase{METHOD_OUT_DIRECT, false}, MethodCase{METHOD_NEITHER, false},
                                           MethodCase{METHOD_NEITHER, true}));

TEST_F(IoTest, InternalDeviceControlUsesTheInternalMajorFunction) {
  UCHAR seen = 0xff;
  PVOID argument = nullptr;
  int urb = 0;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([&](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    seen = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    argument = IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
    return CompleteWith(irp, STATUS_SUCCESS);
  });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  // The TRUE argument selects IRP_MJ_INTERNAL_DEVICE_CONTROL in place of the ordinary device
  // control code.
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, d, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  // Before the IRP is sent, its next location is the one the driver will read as its current
  // location, so extra arguments are stored there.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
  EXPECT_EQ(IoCallDriver(d, irp), STATUS_SUCCESS);
  EXPECT_EQ(seen, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(argument, &urb);
}

TEST_F(IoTest, InformationBeyondTheOutputBufferIsClampedAndReported) {
  char output[4] = {};
  char guard[4] = {'g', 'g', 'g', 'g'};
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    std::memset(irp->AssociatedIrp.SystemBuffer, 'x', 4);
    // Claims 64 bytes although the output buffer has 4. The copy back has to stop at 4, and the
    // finding must be taken off the list or TearDown would fail the test.
    return CompleteWith(irp, STATUS_SUCCESS, 64);
  });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), d,
                                           nullptr, 0, output, sizeof(output), FALSE, &event, &iosb);
  IoCallDriver(d, irp);
  EXPECT_TRUE(TakeViolation("IRP information too large"));
  EXPECT_EQ(std::memcmp(output, "xxxx", 4), 0);
  EXPECT_EQ(guard[0], 'g');
}

// A buffered request uses one system buffer for both directions, sized for the larger of the two,
// here 6 bytes. The 2 input bytes are copied in, the driver writes nothing, and an Information of
// 6 sends all 6 back: 1, 2 and then four bytes that were never set.
TEST_F(IoTest, BytesADriverReturnsWithoutWritingThemAreStalePoolNotZeros) {
  unsigned char input[2] = {1, 2}, output[6] = {};
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    return CompleteWith(irp, STATUS_SUCCESS, 6);  // wrote nothing, reports all
  });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), d,
                                           input, sizeof(input), output, sizeof(output), FALSE, &event, &iosb);
  IoCallDriver(d, irp);
  // The input is still there; past it the buffer was never the caller's.
  EXPECT_EQ(output[0], 1);
  EXPECT_EQ(output[1], 2);
  for (int i = 2; i < 6; ++i) EXPECT_NE(output[i], 0) << i;
}

TEST_F(IoTest, ReusedIrpStartsOverWithTheGivenStatus) {
  Log log;
  int calls = 0;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([&calls](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    ++calls;
    return CompleteWith(irp, STATUS_SUCCESS, 3);
  });
  Originator o(d, &log);
  IoCallDriver(d, o.irp);
  // Allowed only because the originator's routine stopped completion and so owns the IRP again.
  // Reuse resets the location and the stack, which is why the major function and the routine are
  // set once more before the second send.
  IoReuseIrp(o.irp, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(o.irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(o.irp->IoStatus.Information, 0u);
  EXPECT_EQ(o.irp->CurrentLocation, o.irp->StackCount + 1);
  IoGetNextIrpStackLocation(o.irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(o.irp, Record, &o.ctx, TRUE, TRUE, TRUE);
  IoCallDriver(d, o.irp);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log, (Log{"originator", "originator"}));
}

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------
VOID CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(IoTest, CancelCallsTheCancelRoutineWhichCompletesTheIrp) {
  Log log;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    // Nothing else keeps a pointer to this IRP, so the cancel routine is the only path that
    // completes it.
    IoSetCancelRoutine(irp, CancelQueued);
    return STATUS_PENDING;
  });
  Originator o(d, &log);
  EXPECT_EQ(IoCallDriver(d, o.irp), STATUS_PENDING);
  // TRUE means a cancel routine was found and called. It ran within this call, so the log can be
  // checked at once.
  EXPECT_TRUE(IoCancelIrp(o.irp));
  EXPECT_EQ(log, (Log{"originator"}));
  EXPECT_EQ(o.irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_TRUE(o.irp->Cancel);
}

TEST_F(IoTest, CancelWithoutCancelRoutineOnlyFlagsTheIrp) {
  Log log;
  PIRP held = nullptr;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push(Hold(&held));
  Originator o(d, &log);
  IoCallDriver(d, o.irp);
  // With no cancel routine set, the call only raises the Cancel flag and returns FALSE. The driver
  // still owns the IRP and has to complete it, as the test does below.
  EXPECT_FALSE(IoCancelIrp(o.irp));
  EXPECT_TRUE(held->Cancel);
  EXPECT_TRUE(log.empty());
  CompleteWith(held, STATUS_CANCELLED);
  EXPECT_EQ(log, (Log{"originator"}));
}

// ---------------------------------------------------------------------------
// Verifier checks
// ---------------------------------------------------------------------------
TEST_F(IoTest, VerifierReportsAnIrpCompletedTwice) {
  Log log;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    CompleteWith(irp, STATUS_SUCCESS);
    return CompleteWith(irp, STATUS_SUCCESS);
  });
  Originator o(d, &log);
  IoCallDriver(d, o.irp);
  EXPECT_TRUE(TakeViolation("IRP completed twice"));
  EXPECT_EQ(log, (Log{"originator"}));
}

// Differs from the test before in ownership: this IRP belongs to the I/O manager, which releases
// it on the first completion, and the second must still be recognised.
TEST_F(IoTest, VerifierReportsACompletedTwiceSynchronousRequest) {
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    CompleteWith(irp, STATUS_SUCCESS);
    return CompleteWith(irp, STATUS_SUCCESS);  // the I/O manager freed it already
  });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  IoCallDriver(d, IoBuildDeviceIoControlRequest(1, d, nullptr, 0, nullptr, 0, FALSE, &event, &iosb));
  EXPECT_TRUE(TakeViolation("IRP completed twice"));
}

// mark says whether the dispatch routine calls IoMarkIrpPending and returned is the status it
// gives back. The two agree only when both or neither say pending.
struct PendingFault {
  const char *name;
  bool mark;
  NTSTATUS returned;
  const char *violation;  // nullptr: none
};

class PendingRules : public IoTest, public ::testing::WithParamInterface<PendingFault> {};

TEST_P(PendingRules, DispatchReturnMustMatchTheMark) {
  const PendingFault c = GetParam();
  Log log;
  PIRP held = nullptr;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([&held, c](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    if (c.mark) IoMarkIrpPending(irp);
    // Kept in every case, even when success is returned, because the test completes the IRP itself
    // after the dispatch routine is back.
    held = irp;
    return c.returned;
  });
  Originator o(d, &log);
  IoCallDriver(d, o.irp);
  CompleteWith(held, STATUS_SUCCESS);
  if (c.violation) {
    EXPECT_TRUE(TakeViolation(c.violation)) << c.name;
  }
  EXPECT_EQ(log, (Log{"originator"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingRules,
    ::testing::Values(PendingFault{"marked and pending", true, STATUS_PENDING, nullptr},
                      PendingFault{"pending unmarked", false, STATUS_PENDING, "STATUS_PENDING without IoMarkIrpPending"},
                      PendingFault{"marked, success", true, STATUS_SUCCESS, "IoMarkIrpPending without STATUS_PENDING"}));

NTSTATUS ForgetToPropagate(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }
// A routine that lets completion continue has to repeat the pending mark on its own layer's
// location, because the I/O manager does this only for layers without a routine.
NTSTATUS Propagate(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Both passes send the same request through a forwarder whose dispatch returns STATUS_PENDING from
// below. With Propagate its location ends up marked and nothing is reported; with
// ForgetToPropagate it stays unmarked. The finding is looked for after the completion, since the
// mark can only be made then.
TEST_F(IoTest, ForwarderWhoseRoutineDoesNotPropagatePendingIsReported) {
  for (bool propagate : {true, false}) {
    Log log;
    PIRP held = nullptr;
    LambdaStack stack;
    stack.Push(Hold(&held));
    PDEVICE_OBJECT upper = stack.Push([propagate](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, propagate ? Propagate : ForgetToPropagate, nullptr, TRUE, TRUE, TRUE);
      return IoCallDriver(lower, irp);
    });
    Originator o(upper, &log);
    EXPECT_EQ(IoCallDriver(upper, o.irp), STATUS_PENDING);
    CompleteWith(held, STATUS_SUCCESS);
    EXPECT_EQ(TakeViolation("STATUS_PENDING without IoMarkIrpPending"), !propagate);
  }
}

TEST_F(IoTest, VerifierReportsIoCallDriverAboveDispatchLevel) {
  int calls = 0;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([&calls](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    ++calls;
    return CompleteWith(irp, STATUS_SUCCESS);
  });
  Log log;
  Originator o(d, &log);
  KIRQL old;
  // IoCallDriver is limited to DISPATCH_LEVEL. Above it the call is refused with an error and the
  // dispatch routine does not run, so the IRP stays with the originator, which frees it.
  KeRaiseIrql(PROFILE_LEVEL, &old);
  NTSTATUS status = IoCallDriver(d, o.irp);
  KeLowerIrql(old);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(TakeViolation("IRQL too high"));
}

TEST_F(IoTest, VerifierReportsFreeingAnIrpStillInUse) {
  Log log;
  PIRP held = nullptr;
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push(Hold(&held));
  Originator o(d, &log);
  IoCallDriver(d, o.irp);
  // Because the free is refused, held remains valid. It can still be completed normally, and the
  // originator frees the IRP afterwards.
  IoFreeIrp(o.irp);  // refused: the lower driver still owns it
  EXPECT_TRUE(TakeViolation("IRP freed while in use"));
  CompleteWith(held, STATUS_SUCCESS);
  EXPECT_EQ(log, (Log{"originator"}));
}

TEST_F(IoTest, VerifierReportsAnIrpFreedTwice) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  IoFreeIrp(irp);
  IoFreeIrp(irp);
  EXPECT_TRUE(TakeViolation("IRP freed twice"));
}

// Each kind of request a driver can make is refused while the injector says
// so, and only that one; the injector sees what was asked and by whom.
TEST_F(IoTest, IrpFailureInjectorRefusesTheRequestsItChooses) {
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  UCHAR buf[4] = {};
  // The names must equal what the injector reports as routine, since they are compared both to
  // choose the refusal and to check the calls seen.
  const std::vector<std::pair<std::string, std::function<PIRP()>>> requests = {
      {"IoAllocateIrp", [&] { return IoAllocateIrp(3, FALSE); }},
      {"IoBuildDeviceIoControlRequest",
       [&] { return IoBuildDeviceIoControlRequest(0x220438, d, nullptr, 0, nullptr, 0, FALSE, &event, &iosb); }},
      {"IoBuildSynchronousFsdRequest",
       [&] { return IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, d, buf, sizeof(buf), nullptr, &event, &iosb); }},
      {"IoBuildAsynchronousFsdRequest",
       [&] { return IoBuildAsynchronousFsdRequest(IRP_MJ_WRITE, d, buf, sizeof(buf), nullptr, &iosb); }},
  };
  // Each round refuses one kind and then makes all four requests. With IoAllocateIrp chosen, for
  // example, only the first result is null, yet the injector must have been asked about all four,
  // in order.
  for (const auto &refused : requests) {
    SCOPED_TRACE(refused.first);
    std::vector<std::string> seen;
    tvq7sim::SetIrpFailureInjector([&](const tvq7sim::IrpRequest &r) {
      seen.push_back(r.routine);
      EXPECT_GE(r.stackSize, 1);
      EXPECT_NE(r.caller, nullptr);
      return refused.first == r.routine;
    });
    for (const auto &request : requests) {
      PIRP irp = request.second();
      EXPECT_EQ(irp == nullptr, request.first == refused.first) << request.first;
      // These IRPs are never sent, so no completion will release them and the test has to.
      if (irp) IoFreeIrp(irp);
    }
    // The injector refers to seen and refused, which belong to this round, so it must be removed
    // before they go out of scope.
    tvq7sim::SetIrpFailureInjector(nullptr);
    std::vector<std::string> names;
    for (const auto &request : requests) names.push_back(request.first);
    EXPECT_EQ(seen, names);
  }
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_NE(irp, nullptr);
  IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------
struct WorkContext {
  KEVENT done;
  KIRQL irql = HIGH_LEVEL;
  PDEVICE_OBJECT device = nullptr;
};

VOID Work(PDEVICE_OBJECT device, PVOID context) {
  auto *c = static_cast<WorkContext *>(context);
  c->irql = KeGetCurrentIrql();
  c->device = device;
  // Signalled last: once the event is set the waiting test may read the other fields.
  KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(IoTest, WorkItemRunsAtPassiveLevelWithItsDevice) {
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, 0); });
  WorkContext c;
  KeInitializeEvent(&c.done, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(d);
  KIRQL old;
  // Queueing from DISPATCH_LEVEL makes the check meaningful, as the routine must run at
  // PASSIVE_LEVEL whatever the caller's level was.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoQueueWorkItem(item, Work, DelayedWorkQueue, &c);
  KeLowerIrql(old);
  KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(c.irql, PASSIVE_LEVEL);
  EXPECT_EQ(c.device, d);
  // The event is set from inside Work, so waking up does not mean Work has returned. The machine
  // runs a little longer before the item is freed.
  M().RunFor(tvq7sim::kMillisecond);
  IoFreeWorkItem(item);
}

}  // namespace

namespace {

// Completion racing the dispatch return: a DPC completes each IRP while the
// forwarding layers may still be on their way back.
struct DpcQueue {
  // Guards list, which the dispatch routine fills and the DPC empties. IRPs are linked through
  // their own ListEntry, so queueing allocates nothing. completed is counted with interlocked
  // operations instead of under the lock.
  KSPIN_LOCK lock = 0;
  LIST_ENTRY list;
  KDPC dpc;
  LONG completed = 0;
};

VOID CompleteQueued(PKDPC, PVOID context, PVOID, PVOID) {
  auto *q = static_cast<DpcQueue *>(context);
  // Drains the whole list, because queueing a DPC that is already queued does nothing and one run
  // may have to serve several IRPs. The lock is dropped before completing, so the completion
  // routines do not run under it.
  for (;;) {
    KeAcquireSpinLockAtDpcLevel(&q->lock);
    PLIST_ENTRY e = IsListEmpty(&q->list) ? nullptr : RemoveHeadList(&q->list);
    KeReleaseSpinLockFromDpcLevel(&q->lock);
    if (!e) return;
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // Counted before the IRP is completed: FreeOwn raises freed during the completion, so when
    // freed reaches 300, completed has reached it too.
    InterlockedIncrement(&q->completed);
    CompleteWith(irp, STATUS_SUCCESS);
  }
}

NTSTATUS Propagating(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// The sender's own routine frees the IRP and must return STATUS_MORE_PROCESSING_REQUIRED, which
// keeps the I/O manager from touching it again. The count goes up before the free, so a full count
// alone does not prove that the last IRP is gone.
NTSTATUS FreeOwn(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  InterlockedIncrement(static_cast<LONG *>(context));
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CompletionsFromADpcRaceDispatchReturnsWithoutFalseReports) {
  DpcQueue q;
  InitializeListHead(&q.list);
  KeInitializeDpc(&q.dpc, CompleteQueued, &q);
  LambdaStack stack;
  stack.Push([&q](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    // The mark must precede the insertion. As soon as the IRP is on the list the DPC may complete
    // and free it on another processor, so nothing after that point may use irp.
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    InsertTailList(&q.list, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&q.lock, old);
    KeInsertQueueDpc(&q.dpc, nullptr, nullptr);
    return STATUS_PENDING;
  });
  stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Propagating, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
  });
  PDEVICE_OBJECT top = stack.Push(Skip());
  LONG freed = 0;
  const LONG kCount = 300;
  for (LONG i = 0; i < kCount; ++i) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, FreeOwn, &freed, TRUE, TRUE, TRUE);
    // STATUS_PENDING is expected even when the IRP has already been completed and freed by now, so
    // only the returned status is looked at and not the IRP.
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  }
  while (InterlockedCompareExchange(&freed, 0, 0) < kCount) M().RunFor(tvq7sim::kMillisecond);
  // The last dispatch may have queued the DPC again while it ran: it must be
  // done before q goes.
  KeFlushQueuedDpcs();
  EXPECT_EQ(InterlockedCompareExchange(&q.completed, 0, 0), kCount);
  // Relies on the flush above as well, since FreeOwn may have counted the last IRP but not yet
  // freed it.
  EXPECT_EQ(tvq7sim::OutstandingIrpsOfModule(reinterpret_cast<const void *>(&FreeOwn)), 0u);
}

}  // namespace

namespace {

// Follows a name from link to device: creating the link, opening through it, sending a request
// with the file object and dropping that object. The filter only passes requests on, so the log is
// written by the named device alone.
TEST_F(IoTest, NamedDeviceIsReachedThroughALinkWithIoGetDeviceObjectPointer) {
  std::vector<std::string> log;
  auto record = [&log](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    log.push_back(major == IRP_MJ_CREATE    ? "create"
                  : major == IRP_MJ_CLEANUP ? "cleanup"
                  : major == IRP_MJ_CLOSE   ? "close"
                                            : "control");
    return CompleteWith(irp, STATUS_SUCCESS);
  };
  LambdaStack stack;
  PDEVICE_OBJECT named = stack.Push(record, 0, u"\\Device\\USBFDO-0");
  PDEVICE_OBJECT filter = stack.Push(Skip());
  UNICODE_STRING deviceName, linkName, openName;
  RtlInitUnicodeString(&deviceName, u"\\Device\\USBFDO-0");
  RtlInitUnicodeString(&linkName, u"\\DosDevices\\HCD0");
  RtlInitUnicodeString(&openName, u"\\??\\HCD0");
  PDEVICE_OBJECT clash = nullptr;
  DRIVER_OBJECT other = {};
  EXPECT_EQ(IoCreateDevice(&other, 0, &deviceName, FILE_DEVICE_CONTROLLER, 0, FALSE, &clash),
            STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(IoCreateSymbolicLink(&linkName, &deviceName), STATUS_SUCCESS);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT target = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&openName, FILE_ALL_ACCESS, &file, &target), STATUS_SUCCESS);
  EXPECT_EQ(target, filter);  // the top of the named device's stack
  EXPECT_EQ(file->DeviceObject, named);
  // The open uses a handle that is closed again before the call returns, which sends the cleanup.
  // The reference held through file delays the close until ObDereferenceObject, after the control
  // request.
  EXPECT_EQ(log, (std::vector<std::string>{"create", "cleanup"}));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(0x220438, target, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  ObDereferenceObject(file);
  EXPECT_EQ(log, (std::vector<std::string>{"create", "cleanup", "control", "close"}));
  EXPECT_EQ(IoDeleteSymbolicLink(&linkName), STATUS_SUCCESS);
  EXPECT_EQ(IoGetDeviceObjectPointer(&openName, FILE_ALL_ACCESS, &file, &target), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, SynchronousFsdReadCopiesBackThroughTheSystemBuffer) {
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push(
      [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // With DO_BUFFERED_IO set on the device, the read goes to a system buffer that is copied
        // to buf on completion. The offset passed to the build call must arrive here unchanged.
        EXPECT_EQ(sp->Parameters.Read.ByteOffset.QuadPart, 512);
        std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB, sp->Parameters.Read.Length);
        return CompleteWith(irp, STATUS_SUCCESS, sp->Parameters.Read.Length);
      },
      DO_BUFFERED_IO);
  UCHAR buf[8] = {};
  LARGE_INTEGER offset;
  offset.QuadPart = 512;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, d, buf, sizeof(buf), &offset, &event, &iosb);
  EXPECT_EQ(IoCallDriver(d, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, sizeof(buf));
  EXPECT_EQ(buf[7], 0xAB);
}

// The initial minor and status differ from the values the test expects, so a callback that never
// filled them in would be noticed.
struct PowerDone {
  KEVENT event;
  UCHAR minor = 0xff;
  POWER_STATE state{};
  NTSTATUS status = STATUS_PENDING;
};

VOID PowerCompleted(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto *d = static_cast<PowerDone *>(context);
  d->minor = minor;
  d->state = state;
  d->status = iosb->Status;
  // The fields are written before the event is set, because the test reads them as soon as its
  // wait ends.
  KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
}

TEST_F(IoTest, RequestedPowerIrpReachesTheStackAndCallsBack) {
  POWER_STATE seen{};
  LambdaStack stack;
  PDEVICE_OBJECT bottom = stack.Push([&seen](PDEVICE_OBJECT self, PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(sp->Parameters.Power.Type, DevicePowerState);
    seen = sp->Parameters.Power.State;
    PoSetPowerState(self, DevicePowerState, seen);
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, STATUS_SUCCESS);
  });
  stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT lower, PIRP irp) {
    // Has to happen while the current stack location still belongs to this layer, that is before
    // the skip and the call down.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
  });
  PowerDone done;
  KeInitializeEvent(&done.event, NotificationEvent, FALSE);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // The request names the bottom device but is sent from the top of its stack, so the forwarding
  // layer sees it first. The outcome arrives through PowerCompleted, not through the return value.
  EXPECT_EQ(PoRequestPowerIrp(bottom, IRP_MN_SET_POWER, d3, PowerCompleted, &done, nullptr), STATUS_PENDING);
  KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(seen.DeviceState, PowerDeviceD3);
  EXPECT_EQ(done.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(done.state.DeviceState, PowerDeviceD3);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  // PoSetPowerState returns the state it replaces. That is D3 here, recorded by the bottom layer's
  // dispatch routine while it handled the request.
  EXPECT_EQ(PoSetPowerState(bottom, DevicePowerState, d0).DeviceState, PowerDeviceD3);  // the previous state
  EXPECT_EQ(PoRequestPowerIrp(bottom, 0x07, d0, PowerCompleted, &done, nullptr),  // no such power minor
            STATUS_INVALID_PARAMETER_2);
}

TEST_F(IoTest, WorkItemQueuedTwiceIsReported) {
  LambdaStack stack;
  PDEVICE_OBJECT d = stack.Push([](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, 0); });
  struct Runs {
    volatile LONG count = 0;
  } runs;
  PIO_WORKITEM item = IoAllocateWorkItem(d);
  auto counted = [](PDEVICE_OBJECT, PVOID context) { InterlockedIncrement(&static_cast<Runs *>(context)->count); };
  // A worker on another processor may take the item between the two calls,
  // which makes the second one legal; try until it is still queued.
  bool reported = false;
  for (int attempt = 0; attempt < 100 && !reported; ++attempt) {
    auto count = [&] { return InterlockedCompareExchange(&runs.count, 0, 0); };
    LONG before = count();
    IoQueueWorkItem(item, counted, DelayedWorkQueue, &runs);
    IoQueueWorkItem(item, counted, DelayedWorkQueue, &runs);
    reported = TakeViolation("work item queued twice");
    // A reported second call queues nothing, so one run is expected; if a worker had already taken
    // the item, both calls count and two are.
    LONG expected = before + (reported ? 1 : 2);
    // Waits until the queued runs are over, so the next attempt starts with the item off the queue
    // and it can finally be freed. The limit of 1000 steps turns a lost run into a failure instead
    // of a hang.
    for (int wait = 0; wait < 1000 && count() < expected; ++wait) M().RunFor(tvq7sim::kMillisecond);
    ASSERT_EQ(count(), expected);
  }
  EXPECT_TRUE(reported);
  IoFreeWorkItem(item);
}

}  // namespace
