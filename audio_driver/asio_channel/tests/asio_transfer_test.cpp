// The channel's transfer state behind read and write requests from the I/O
// manager, on devices of each read/write method.
#include "asio_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/io.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Consecutive values, wrapping past 255, make a lost or misplaced byte show in a comparison.
Bytes Counting(ULONG n, UCHAR first) {
  Bytes b(n);
  for (ULONG i = 0; i < n; ++i) b[i] = UCHAR(first + i);
  return b;
}

// Atomic because a completion may run on the write thread while the test reads.
struct Result {
  std::atomic<int> completions{0};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<ULONG_PTR> information{0};
};

// Puts the transfer behind a device so that the I/O manager prepares each buffer. Only one fixture
// can be live at a time, because Dispatch finds it through current_.
class TransferTest : public tvq7sim::MachineTest {
 protected:
  // Closing the file sends a cleanup through Dispatch, which still needs the transfer, the device
  // and current_; hence the file goes first.
  void TearDown() override {
    file_.Close();
    transfer_.reset();
    if (device_) IoDeleteDevice(device_);
    current_ = nullptr;
  }
  // A device of the given read/write method whose reads and writes go to
  // the transfer as the channel's dispatch hands them over.
  void MakeDevice(ULONG flags) {
    current_ = this;
    transfer_ = std::make_unique<CAsioTransfer>();
    for (auto &f : driver_.MajorFunction) f = Dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\AsioTransferTest");
    ASSERT_EQ(IoCreateDevice(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    // These flags decide what a request carries: a system buffer, an MDL, or with 0 just the
    // caller's address.
    device_->Flags |= flags;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(tvq7sim::File::Open(u"\\Device\\AsioTransferTest", &file_), STATUS_SUCCESS);
  }
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (sp->MajorFunction == IRP_MJ_READ)
      status = current_->transfer_->Read(device, irp, NormalPagePriority | MdlMappingNoExecute);
    else if (sp->MajorFunction == IRP_MJ_WRITE)
      status = current_->transfer_->Write(device, irp, NormalPagePriority | MdlMappingNoExecute);
    else if (sp->MajorFunction == IRP_MJ_CLEANUP)
      current_->transfer_->CancelFile(sp->FileObject);
    // A pending IRP belongs to the transfer and may already be complete, so it must not be touched
    // here.
    if (status == STATUS_PENDING) return status;
    if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  // The callback shares ownership of the result, so a late completion still has somewhere to
  // write. The buffer is only borrowed and must outlive the request.
  std::shared_ptr<Result> Submit(bool read, Bytes &buffer) {
    auto r = std::make_shared<Result>();
    auto done = [r](const tvq7sim::IoResult &io) {
      r->information = io.information;
      r->status = io.status;
      r->completions++;
    };
    if (read)
      file_.SubmitRead(buffer.data(), ULONG(buffer.size()), done);
    else
      file_.SubmitWrite(buffer.data(), ULONG(buffer.size()), done);
    return r;
  }
  // Serves at the highest level the rings allow, where nothing may block or touch pageable memory.
  void ServeAtDispatch() {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    transfer_->ServeReads();
    KeLowerIrql(irql);
  }

  static TransferTest *current_;
  DRIVER_OBJECT driver_ = {};
  PDEVICE_OBJECT device_ = nullptr;
  std::unique_ptr<CAsioTransfer> transfer_;
  tvq7sim::File file_;
};

TransferTest *TransferTest::current_ = nullptr;

TEST_F(TransferTest, RequestsForADirectionWithoutItsRingAreRefused) {
  MakeDevice(DO_DIRECT_IO);
  Bytes b(8);
  auto r = Submit(true, b);
  EXPECT_EQ(r->status, STATUS_INVALID_DEVICE_REQUEST);
  auto w = Submit(false, b);
  EXPECT_EQ(w->status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(w->information, 0u);
}

TEST_F(TransferTest, ACallersRawPointerIsNeverTaken) {
  MakeDevice(0);  // neither buffered nor direct: only the caller's address
  // Both rings exist, so the refusals below come from the missing mapped address and not from a
  // missing ring.
  ASSERT_EQ(transfer_->CaptureRing().Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(transfer_->RenderRing().Allocate(NonPagedPoolNx, 64, 4, 0, FALSE), STATUS_SUCCESS);
  Bytes b(8);
  EXPECT_EQ(Submit(true, b)->status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Submit(false, b)->status, STATUS_UNSUCCESSFUL);
  // Nothing to map, nothing refused.
  Bytes none;
  auto w = Submit(false, none);
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 0u);
}

class TransferMethods : public TransferTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(TransferMethods, AReadIsServedFromTheCaptureRingThroughTheDevicesMethod) {
  MakeDevice(GetParam());
  ASSERT_EQ(transfer_->CaptureRing().Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  Bytes b(12);
  auto r = Submit(true, b);
  // The capture ring is not started yet, so the read stays queued and the waiting flag is set.
  ServeAtDispatch();
  EXPECT_TRUE(transfer_->IsWaiting());
  transfer_->CaptureRing().Start();
  Bytes data = Counting(12, 40);
  transfer_->CaptureRing().Write(data.data(), 12, TRUE);
  ServeAtDispatch();
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->information, 12u);
  EXPECT_EQ(b, data);
}

INSTANTIATE_TEST_SUITE_P(BufferedAndDirect, TransferMethods, ::testing::Values(ULONG(DO_BUFFERED_IO), ULONG(DO_DIRECT_IO)));

TEST_F(TransferTest, WithACaptureRingAWriteGoesStraightIntoTheRenderRing) {
  MakeDevice(DO_DIRECT_IO);
  // Nothing passes through the capture ring; that it is allocated is what sends writes directly to
  // the render ring.
  ASSERT_EQ(transfer_->CaptureRing().Allocate(NonPagedPoolNx, 64, 4, 0, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(transfer_->RenderRing().Allocate(NonPagedPoolNx, 16, 4, 0, FALSE), STATUS_SUCCESS);
  Bytes w = Counting(24, 0);
  auto r = Submit(false, w);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->information, 16u);  // what the ring took; the rest is owed
  EXPECT_EQ(transfer_->RenderRing().Debt(), 8);
  // Bytes dropped against a negative debt count as taken.
  transfer_->RenderRing().Start();
  Bytes out(40);
  transfer_->RenderRing().Read(out.data(), 40, TRUE);  // 8 owed + 16 stored, 16 short
  // The debt falls from 8 to 0 as the fill bytes are delivered, then to -16 for the part of the 40
  // bytes not supplied.
  EXPECT_EQ(transfer_->RenderRing().Debt(), -16);
  auto r2 = Submit(false, w);
  EXPECT_EQ(r2->information, 24u);  // 16 dropped, 8 stored
  EXPECT_EQ(transfer_->RenderRing().Fill(), 8u);
}

TEST_F(TransferTest, RenderOnlyWritesWaitForTheWriteThreadAndStopEndsThem) {
  MakeDevice(DO_DIRECT_IO);
  ASSERT_EQ(transfer_->RenderRing().Allocate(NonPagedPoolNx, 16, 4, 0, FALSE), STATUS_SUCCESS);
  // With 8 of 16 bytes taken by the initial fill, the first write brings the ring to 12 and the
  // second stores 4, leaving 8 to wait.
  transfer_->RenderRing().Reset(8);
  ASSERT_EQ(transfer_->StartWriteThread(), STATUS_SUCCESS);
  Bytes w1 = Counting(4, 1), w2 = Counting(12, 5);
  auto r1 = Submit(false, w1);
  auto r2 = Submit(false, w2);
  LARGE_INTEGER ms;
  // Negative means relative: a delay of one simulated millisecond lets the write thread run.
  ms.QuadPart = -tvq7sim::kMillisecond;
  KeDelayExecutionThread(KernelMode, FALSE, &ms);
  EXPECT_EQ(r1->status, STATUS_SUCCESS);  // fitted behind the initial fill
  EXPECT_EQ(r2->completions, 0);          // 4 of 12 stored: the ring is full and started
  EXPECT_TRUE(transfer_->RenderRing().IsStarted());
  transfer_->StopRequests();
  EXPECT_EQ(r2->status, STATUS_CANCELLED);
  // The 4 bytes already stored are not reported.
  EXPECT_EQ(r2->information, 0u);
  transfer_->ResetRings();
  // The fill is the initial 8 again, not the 16 bytes held before the stop.
  EXPECT_EQ(transfer_->RenderRing().Fill(), 8u);
  EXPECT_FALSE(transfer_->RenderRing().IsStarted());
  // Both values differ from those expected after FreeRings, so the last checks show that it puts
  // the mode back.
  transfer_->SetMode(1, 3);
  transfer_->FreeRings();
  EXPECT_FALSE(transfer_->RenderRing().IsAllocated());
  EXPECT_EQ(transfer_->Dsd(), 0);
  EXPECT_EQ(transfer_->FormatTag(), 1);
}

}  // namespace
