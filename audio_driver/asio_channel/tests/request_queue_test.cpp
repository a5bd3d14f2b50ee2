// The channel's request queue and write thread with real requests from the
// I/O manager: reads served from the capture ring only as whole buffers,
// writes copied into the render ring, cancellation at every point.
#include "request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/io.h"

namespace {

using Bytes = std::vector<UCHAR>;
using tvq7sim::kMillisecond;

// Values wrap at 256, so successive chunks can continue one sequence: Counting(10, 0) and then
// Counting(10, 10) read back as 0 to 19. A lost, repeated or reordered byte therefore shows up in
// a plain comparison.
Bytes Counting(ULONG n, UCHAR first) {
  Bytes b(n);
  for (ULONG i = 0; i < n; ++i) b[i] = UCHAR(first + i);
  return b;
}

// What became of one request.
struct Outcome {
  // Counted rather than flagged, so a request completed twice shows as 2.
  std::atomic<int> completions{0};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<ULONG_PTR> information{0};
};

// Fixture with a device of its own whose dispatch routine passes reads and writes to queue_.
// Requests made through File thus reach the queue as IRPs, and the tests play the two ring sides
// by hand. The dispatch routine gets no context pointer, so it finds the running test through
// current_.
class QueueTest : public tvq7sim::MachineTest {
 protected:
  void SetUp() override {
    current_ = this;
    for (auto &f : driver_.MajorFunction) f = Dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\AsioQueueTest");
    ASSERT_EQ(IoCreateDevice(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    // With direct I/O the I/O manager describes the caller's buffer by an MDL, which Dispatch
    // maps. Without the flag MdlAddress would stay null and the queue would be given a null
    // buffer.
    device_->Flags |= DO_DIRECT_IO;
    // IoCreateDevice sets this flag, and opens are refused until it is cleared.
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  void TearDown() override {
    // The files go first, because a cleanup they cause arrives in Dispatch, which needs both the
    // device and current_. Only after that must the queue be empty.
    files_.clear();
    EXPECT_TRUE(queue_.IsEmpty());
    IoDeleteDevice(device_);
    current_ = nullptr;
  }

  static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
      case IRP_MJ_READ:
      case IRP_MJ_WRITE: {
        PVOID buffer = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
        // Read.Length serves writes too, as Length is the first member of both parameter
        // structures. The request is not touched after this call, since the queue may complete it
        // at any moment.
        return current_->queue_.Queue(irp, buffer, sp->Parameters.Read.Length);
      }
      case IRP_MJ_CLEANUP:
        // Ends the file's queued requests before the cleanup request itself is completed below.
        current_->queue_.CancelFile(sp->FileObject);
        break;
      default:
        break;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }

  // Each File is held by pointer, so a reference returned here stays valid when files_ grows.
  tvq7sim::File &NewFile() {
    files_.push_back(std::make_unique<tvq7sim::File>());
    EXPECT_EQ(tvq7sim::File::Open(u"\\Device\\AsioQueueTest", files_.back().get()), STATUS_SUCCESS);
    return *files_.back();
  }

  // Submits a read (or write) of buffer; its end is recorded in *out.
  std::shared_ptr<tvq7sim::File::Request> Submit(tvq7sim::File &f, bool read, Bytes &buffer,
                                                 std::shared_ptr<Outcome> out) {
    std::shared_ptr<tvq7sim::File::Request> request;
    // The lambda holds its own reference to the outcome, so a late completion still has somewhere
    // to write. The counter is raised last: whoever sees completions at 1 also sees the final
    // status and information.
    auto done = [out](const tvq7sim::IoResult &r) {
      out->information = r.information;
      out->status = r.status;
      out->completions++;
    };
    NTSTATUS s = read ? f.SubmitRead(buffer.data(), ULONG(buffer.size()), done, &request)
                      : f.SubmitWrite(buffer.data(), ULONG(buffer.size()), done, &request);
    // Queueing always reports pending; the result comes only through done. The caller's buffer has
    // to outlive the request.
    EXPECT_EQ(s, STATUS_PENDING);
    return request;
  }

  // Runs fn in a DPC, as the capture completion does, and waits for it.
  template <class Fn>
  void AtDispatch(Fn fn) {
    struct Context {
      Fn *fn;
      KEVENT done;
    } context{&fn, {}};
    // The event and the DPC live in this stack frame, so the function must not return before the
    // DPC has set the event, its last act.
    KeInitializeEvent(&context.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
          auto *ctx = static_cast<Context *>(c);
          (*ctx->fn)();
          KeSetEvent(&ctx->done, IO_NO_INCREMENT, FALSE);
        },
        &context);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
  }

  void ServeReads() {
    AtDispatch([this] { queue_.ServeReads(&capture_, &render_, &waiting_); });
  }
  void CaptureWrite(ULONG n, UCHAR first) {
    Bytes data = Counting(n, first);
    // A failed ASSERT leaves only this helper; the test is marked failed but carries on.
    ASSERT_EQ(capture_.Write(data.data(), n, TRUE), n);
  }

  static QueueTest *current_;
  DRIVER_OBJECT driver_ = {};
  PDEVICE_OBJECT device_ = nullptr;
  CAsioRequestQueue queue_;
  CAudioRing capture_, render_;
  LONG volatile waiting_ = 0;
  std::vector<std::unique_ptr<tvq7sim::File>> files_;
};

QueueTest *QueueTest::current_ = nullptr;

TEST_F(QueueTest, ReadsCompleteOnlyOnceTheirWholeBufferIsFilledInOrder) {
  ASSERT_EQ(capture_.Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  capture_.Start();
  tvq7sim::File &f = NewFile();
  Bytes a(16), b(16);
  auto oa = std::make_shared<Outcome>(), ob = std::make_shared<Outcome>();
  Submit(f, true, a, oa);
  Submit(f, true, b, ob);
  CaptureWrite(10, 0);
  ServeReads();
  EXPECT_EQ(oa->completions, 0);
  // Now 20 bytes have arrived: 0 to 15 fill a, and 16 to 19 are left for b, which stays pending
  // with 4 of its 16.
  CaptureWrite(10, 10);
  ServeReads();
  EXPECT_EQ(oa->completions, 1);
  EXPECT_EQ(oa->status, STATUS_SUCCESS);
  EXPECT_EQ(oa->information, 16u);
  EXPECT_EQ(a, Counting(16, 0));
  EXPECT_EQ(ob->completions, 0);
  // With 12 more the total is 32, exactly two buffers, so the ring must end up empty.
  CaptureWrite(12, 20);
  ServeReads();
  EXPECT_EQ(ob->completions, 1);
  EXPECT_EQ(b, Counting(16, 16));
  EXPECT_EQ(capture_.Fill(), 0u);
  EXPECT_EQ(waiting_, 0);
}

TEST_F(QueueTest, NothingIsTakenBeforeTheCaptureRingStartsTheReadWaitsForIt) {
  ASSERT_EQ(capture_.Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  tvq7sim::File &f = NewFile();
  Bytes a(8);
  auto oa = std::make_shared<Outcome>();
  Submit(f, true, a, oa);
  ServeReads();
  // A read that finds the ring not started raises waiting_ and takes nothing.
  EXPECT_EQ(waiting_, 1);
  EXPECT_EQ(oa->completions, 0);
  capture_.Start();
  CaptureWrite(8, 1);
  ServeReads();
  EXPECT_EQ(oa->completions, 1);
  EXPECT_EQ(a, Counting(8, 1));
}

TEST_F(QueueTest, TheRenderRingStartsWithTheFirstCompletedRead) {
  ASSERT_EQ(capture_.Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(render_.Allocate(NonPagedPoolNx, 64, 4, 0, FALSE), STATUS_SUCCESS);
  capture_.Start();
  tvq7sim::File &f = NewFile();
  Bytes a(8);
  auto oa = std::make_shared<Outcome>();
  Submit(f, true, a, oa);
  CaptureWrite(4, 1);
  ServeReads();
  // Half of the read's 8 bytes are there, so it is still pending and the render ring must not run
  // yet.
  EXPECT_FALSE(render_.IsStarted());
  CaptureWrite(4, 5);
  ServeReads();
  EXPECT_EQ(oa->completions, 1);
  EXPECT_TRUE(render_.IsStarted());
}

TEST_F(QueueTest, ACancelledReadEndsOnceWithNoBytesAndTheNextOneIsServed) {
  ASSERT_EQ(capture_.Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  capture_.Start();
  tvq7sim::File &f = NewFile();
  Bytes a(16), b(8);
  auto oa = std::make_shared<Outcome>(), ob = std::make_shared<Outcome>();
  auto ra = Submit(f, true, a, oa);
  Submit(f, true, b, ob);
  CaptureWrite(6, 1);
  ServeReads();  // a holds 6 of its 16
  EXPECT_TRUE(tvq7sim::File::Cancel(ra));
  EXPECT_EQ(oa->completions, 1);
  EXPECT_EQ(oa->status, STATUS_CANCELLED);
  EXPECT_EQ(oa->information, 0u);
  // The request has already ended, so a second cancel finds nothing to do and must not complete it
  // again.
  EXPECT_FALSE(tvq7sim::File::Cancel(ra));
  CaptureWrite(8, 7);
  ServeReads();
  EXPECT_EQ(ob->completions, 1);
  // The 6 bytes already copied for a, 1 to 6, are lost with it and not handed to b, whose data
  // begins at 7.
  EXPECT_EQ(b, Counting(8, 7));
  EXPECT_EQ(oa->completions, 1);
}

TEST_F(QueueTest, CancellingAFileOrEverythingEndsQueuedRequestsWithNoBytes) {
  tvq7sim::File &f1 = NewFile();
  tvq7sim::File &f2 = NewFile();
  Bytes b1(8), b2(8), b3(8);
  auto o1 = std::make_shared<Outcome>(), o2 = std::make_shared<Outcome>(), o3 = std::make_shared<Outcome>();
  Submit(f1, true, b1, o1);
  Submit(f2, true, b2, o2);
  Submit(f2, false, b3, o3);
  EXPECT_EQ(queue_.CancelFile(f1.Object()), 1u);
  EXPECT_EQ(o1->status, STATUS_CANCELLED);
  EXPECT_EQ(o2->completions, 0);
  // Both of f2's requests, the read and the write, are still queued and are counted here.
  EXPECT_EQ(queue_.CancelAll(), 2u);
  EXPECT_EQ(o2->status, STATUS_CANCELLED);
  EXPECT_EQ(o3->status, STATUS_CANCELLED);
  EXPECT_EQ(o3->information, 0u);
  EXPECT_EQ(queue_.CancelAll(), 0u);
  // Closing a handle ends what it left queued (its cleanup).
  Bytes b4(8);
  auto o4 = std::make_shared<Outcome>();
  Submit(f1, true, b4, o4);
  // Closing sends a cleanup through Dispatch, which calls CancelFile for this file object.
  f1.Close();
  EXPECT_EQ(o4->completions, 1);
  EXPECT_EQ(o4->status, STATUS_CANCELLED);
}

TEST_F(QueueTest, WritesAreStoredWholeAndTheFirstThatDoesNotFitStartsTheRing) {
  ASSERT_EQ(render_.Allocate(NonPagedPoolNx, 32, 4, 0, FALSE), STATUS_SUCCESS);
  tvq7sim::File &f = NewFile();
  Bytes w1 = Counting(12, 0), w2 = Counting(12, 12), w3 = Counting(12, 24);
  auto o1 = std::make_shared<Outcome>(), o2 = std::make_shared<Outcome>(), o3 = std::make_shared<Outcome>();
  Submit(f, false, w1, o1);
  Submit(f, false, w2, o2);
  Submit(f, false, w3, o3);
  // The ring holds 32 bytes. Two writes take 24, and the third stores only 8 of its 12, which
  // fills the ring and starts it.
  queue_.ServeWrites(&render_);
  EXPECT_EQ(o1->completions, 1);
  EXPECT_EQ(o1->information, 12u);
  EXPECT_EQ(o2->completions, 1);
  EXPECT_EQ(o3->completions, 0);  // 8 of its 12 stored
  EXPECT_EQ(render_.Fill(), 32u);
  EXPECT_TRUE(render_.IsStarted());
  Bytes out(16);
  EXPECT_EQ(render_.Read(out.data(), 16, TRUE), 16u);
  // Reading 16 made room for the last 4 bytes of the third write. The fill is then 16 + 4 = 20,
  // holding the values 16 to 35.
  queue_.ServeWrites(&render_);
  EXPECT_EQ(o3->completions, 1);
  EXPECT_EQ(o3->information, 12u);
  Bytes rest(20);
  EXPECT_EQ(render_.Read(rest.data(), 20, TRUE), 20u);
  EXPECT_EQ(out, Counting(16, 0));
  EXPECT_EQ(rest, Counting(20, 16));
}

TEST_F(QueueTest, TheWriteThreadFeedsTheRingInOrderUntilStopped) {
  ASSERT_EQ(render_.Allocate(NonPagedPoolNx, 48, 4, 0, FALSE), STATUS_SUCCESS);
  CAsioWriteThread thread;
  ASSERT_EQ(thread.Start(&queue_, &render_), STATUS_SUCCESS);
  EXPECT_TRUE(thread.IsRunning());
  tvq7sim::File &f = NewFile();
  const int kWrites = 20;
  std::vector<Bytes> data;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < kWrites; ++i) {
    // The start value wraps after 16 writes (16 * 16 = 256), so byte i of the whole stream is
    // simply UCHAR(i), as checked at the end.
    data.push_back(Counting(16, UCHAR(i * 16)));
    outcomes.push_back(std::make_shared<Outcome>());
  }
  for (int i = 0; i < kWrites; ++i) Submit(f, false, data[i], outcomes[i]);
  thread.Signal();
  // The render side: 8 bytes a millisecond once started, signalling each time.
  Bytes played;
  while (played.size() < size_t(kWrites) * 16) {
    LARGE_INTEGER ms;
    ms.QuadPart = -kMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
    Bytes out(8);
    ULONG got = render_.Read(out.data(), 8, FALSE);
    played.insert(played.end(), out.begin(), out.begin() + got);
    // Only a read that took bytes makes room, so only then is there something for the write thread
    // to do.
    if (got) thread.Signal();
    // Bounds the loop in machine time: 320 bytes at 8 a millisecond need about 40 reads, so
    // reaching ten seconds means the data has stalled.
    ASSERT_LT(machine().Now(), 10 * tvq7sim::kSecond);
  }
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], UCHAR(i)) << i;
  for (auto &o : outcomes) EXPECT_EQ(o->status, STATUS_SUCCESS);
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  // Stopping a thread that is already stopped must do no harm.
  thread.Stop();
}

TEST_F(QueueTest, CancelsRacingTheServiceEndEveryRequestExactlyOnce) {
  ASSERT_EQ(capture_.Allocate(NonPagedPoolNx, 256, 4, 0, TRUE), STATUS_SUCCESS);
  capture_.Start();
  // A timer DPC plays the capture completion: 12 bytes a millisecond.
  struct Feeder {
    CAudioRing *capture;
    CAsioRequestQueue *queue;
    LONG volatile *waiting;
    KTIMER timer;
    KDPC dpc;
    UCHAR next = 0;
    std::atomic<bool> stop{false};
  } feeder;
  feeder.capture = &capture_;
  feeder.queue = &queue_;
  feeder.waiting = &waiting_;
  KeInitializeTimer(&feeder.timer);
  KeInitializeDpc(
      &feeder.dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto *fd = static_cast<Feeder *>(c);
        Bytes data(12);
        for (auto &b : data) b = fd->next++;
        fd->capture->Write(data.data(), 12, TRUE);
        // No render ring takes part here, so null is passed for it.
        fd->queue->ServeReads(fd->capture, nullptr, fd->waiting);
      },
      &feeder);
  LARGE_INTEGER due;
  due.QuadPart = -kMillisecond;
  KeSetTimerEx(&feeder.timer, due, 1, &feeder.dpc);
  tvq7sim::File &f = NewFile();
  // The fixed seed makes the sizes, cancels and waits the same on every run.
  std::mt19937 rng(7);
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<std::unique_ptr<Bytes>> buffers;
  std::vector<std::shared_ptr<tvq7sim::File::Request>> requests;
  for (int i = 0; i < 300; ++i) {
    buffers.push_back(std::make_unique<Bytes>(4 + rng() % 40));
    outcomes.push_back(std::make_shared<Outcome>());
    requests.push_back(Submit(f, true, *buffers.back(), outcomes.back()));
    // The victim is any request made so far, so the cancel may meet one that is queued, partly
    // filled, already served or already cancelled.
    if (rng() % 3 == 0) tvq7sim::File::Cancel(requests[rng() % requests.size()]);
    if (rng() % 4 == 0) {
      LARGE_INTEGER wait;
      // Waits of nothing, half or one millisecond. The extra -1 keeps the value negative, and so
      // relative, when the random factor is 0.
      wait.QuadPart = -LONGLONG(rng() % 3) * kMillisecond / 2 - 1;
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
  }
  // The order matters: the timer is stopped, then a DPC already queued is flushed out, because
  // feeder lives on this stack. Only then are the remaining reads cancelled, with no service
  // running beside it.
  KeCancelTimer(&feeder.timer);
  KeFlushQueuedDpcs();
  queue_.CancelAll();
  size_t served = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i]->completions, 1) << i;
    NTSTATUS s = outcomes[i]->status;
    EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << i;
    if (s == STATUS_SUCCESS) {
      EXPECT_EQ(outcomes[i]->information, buffers[i]->size());
      ++served;
    } else {
      EXPECT_EQ(outcomes[i]->information, 0u);
    }
  }
  // Guards against a run in which everything was cancelled and the race was never tried.
  EXPECT_GT(served, 0u);
}

}  // namespace
