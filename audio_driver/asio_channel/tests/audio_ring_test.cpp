// The channel's byte ring: allocation, fill, wrap, debt both ways, reset,
// balancing, and a long run against a plain model of what it must hold.
#include "audio_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "tvq7sim/gtest_machine.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Values count up from first and wrap at 256 with the UCHAR cast, so a byte's value tells its
// place in the stream.
Bytes Counting(ULONG n, UCHAR first = 1) {
  Bytes b(n);
  for (ULONG i = 0; i < n; ++i) b[i] = UCHAR(first + i);
  return b;
}

class AudioRingTest : public tvq7sim::MachineTest {
 protected:
  // A started ring of the given direction.
  void Make(CAudioRing &ring, ULONG size, ULONG frame, bool input, UCHAR fill = AUDIO_RING_PCM_FILL) {
    // Make only allocates. Each caller runs Start() where its scenario needs it, since before that
    // a render ring gives nothing and a capture ring takes nothing.
    ASSERT_EQ(ring.Allocate(NonPagedPoolNx, size, frame, fill, input ? TRUE : FALSE), STATUS_SUCCESS);
  }
  size_t RingBlocks() {
    // Only the ring's own tag is counted, so other allocations on the machine do not disturb the
    // figure; 0 means every ring buffer was given back.
    auto counts = machine().PoolCountByTag();
    return counts.count(AUDIO_RING_POOL_TAG) ? counts[AUDIO_RING_POOL_TAG] : 0;
  }
};

TEST_F(AudioRingTest, AllocationIsRoundedTo4BytesFilledAndRefusedTwice) {
  CAudioRing ring;
  EXPECT_FALSE(ring.IsAllocated());
  ASSERT_EQ(ring.Allocate(NonPagedPoolNx, 10, 2, AUDIO_RING_DSD_FILL, FALSE), STATUS_SUCCESS);
  // Size() keeps the requested 10 although the block below is 12 bytes, so the ring wraps at 10
  // and the 2 padding bytes never hold audio.
  EXPECT_EQ(ring.Size(), 10u);
  EXPECT_EQ(ring.Fill(), 0u);
  auto blocks = machine().PoolAllocations();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size, 12u);
  EXPECT_EQ(blocks[0].tag, ULONG(AUDIO_RING_POOL_TAG));
  EXPECT_EQ(tvq7sim::TagToString(blocks[0].tag), "USBA");
  for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(static_cast<const UCHAR *>(blocks[0].address)[i], 0x96) << i;
  // A second Allocate() on a ring that holds a buffer must fail and keep the first block. The
  // count of 1 below shows that the refused call neither leaked nor replaced it.
  EXPECT_EQ(ring.Allocate(NonPagedPoolNx, 10, 2, 0, FALSE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(RingBlocks(), 1u);
  ring.Free();
  EXPECT_EQ(RingBlocks(), 0u);
  EXPECT_EQ(ring.Size(), 0u);
  ring.Free();  // twice is harmless
}

TEST_F(AudioRingTest, AllocationFailuresReportTheirStatus) {
  CAudioRing ring;
  EXPECT_EQ(ring.Allocate(NonPagedPoolNx, 0, 4, 0, TRUE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ring.Allocate(NonPagedPoolNx, 16, 0, 0, TRUE), STATUS_INVALID_PARAMETER);
  // MAXULONG cannot be rounded up to a multiple of 4 within a ULONG: adding 3 would wrap to 2. The
  // size has to be refused as a parameter error, not turned into a tiny block.
  EXPECT_EQ(ring.Allocate(NonPagedPoolNx, MAXULONG, 4, 0, TRUE), STATUS_INVALID_PARAMETER);
  // Fails only requests with the ring's tag, which sets the out-of-memory status apart from the
  // parameter errors above.
  machine().SetPoolFailureInjector([](const tvq7sim::PoolRequest &r) { return r.tag == AUDIO_RING_POOL_TAG; });
  EXPECT_EQ(ring.Allocate(NonPagedPoolNx, 16, 4, 0, TRUE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(ring.IsAllocated());
  machine().SetPoolFailureInjector(nullptr);
}

TEST_F(AudioRingTest, TheDestructorGivesTheBufferBack) {
  {
    // The inner scope ends the ring's life without a call to Free(), so the second count sees the
    // destructor's work alone.
    CAudioRing ring;
    Make(ring, 64, 4, true);
    EXPECT_EQ(RingBlocks(), 1u);
  }
  EXPECT_EQ(RingBlocks(), 0u);
}

// One step of a scripted run on a ring of 16 bytes, 4-byte frames.
struct Step {
  // Start steps ignore length and lenient, and their returned value must be 0 because the loop's
  // got stays 0 for them.
  enum Op { Write, Read, Start } op;
  ULONG length;
  // A lenient side has its shortfall booked as debt for the other side to settle; a strict side
  // just gets a smaller count back.
  bool lenient;
  // Counts settled debt as well as moved bytes: fill bytes handed to a reader and input bytes
  // dropped from a writer are both included.
  ULONG returned;
  ULONG fill;
  // Positive: bytes a writer lost, which the next reads get as fill bytes. Negative: bytes a
  // reader went without, which the next writes drop.
  LONG debt;
};

struct Script {
  const char *name;
  bool input;
  std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and names the case in a failure
// message instead of dumping the object's bytes.
void PrintTo(const Script &s, std::ostream *os) { *os << s.name; }

class AudioRingScript : public AudioRingTest, public ::testing::WithParamInterface<Script> {};

TEST_P(AudioRingScript, ReturnsFillAndDebtAsEachStepSays) {
  const Script &s = GetParam();
  CAudioRing ring;
  Make(ring, 16, 4, s.input);
  UCHAR next = 1;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step &step = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    ULONG got = 0;
    if (step.op == Step::Write) {
      // Data goes on from the previous write, so the whole script is one continuous byte stream.
      Bytes data = Counting(step.length, next);
      got = ring.Write(data.data(), step.length, step.lenient ? TRUE : FALSE);
      next = UCHAR(next + step.length);
    } else if (step.op == Step::Read) {
      // One byte more than requested, preset to 0xEE, catches a read that runs past its length.
      Bytes out(step.length + 1, 0xEE);
      got = ring.Read(out.data(), step.length, step.lenient ? TRUE : FALSE);
      EXPECT_EQ(out[step.length], 0xEE) << "nothing past the request";
    } else {
      ring.Start();
    }
    EXPECT_EQ(got, step.returned);
    EXPECT_EQ(ring.Fill(), step.fill);
    EXPECT_EQ(ring.Debt(), step.debt);
  }
}

using S = Step;
// Reading one script through: in a_debt_larger_than_the_read_is_paid_over_several the ring is full
// at 16 when 10 more bytes are lost, so debt is 10. Two reads of 4 get fill bytes only, debt going
// 6, then 2, with fill still 16. The third read gets 2 fill bytes and 2 stored ones, which leaves
// fill 14. The mirror case is short_lenient_reads_leave_the_writer_bytes_to_drop: a read of 12
// finds 4, debt is -8, and a write of 10 returns 10 but stores only 2.
INSTANTIATE_TEST_SUITE_P(
    Scripts, AudioRingScript,
    ::testing::Values(
        Script{"render_fills_before_start_and_gives_nothing_until_started",
               false,
               {{S::Write, 12, false, 12, 12, 0},
                {S::Read, 8, true, 0, 12, 0},
                {S::Start, 0, false, 0, 12, 0},
                {S::Read, 8, true, 8, 4, 0}}},
        Script{"capture_takes_nothing_before_start_and_reads_any_time",
               true,
               {{S::Write, 8, true, 0, 0, 0},
                {S::Read, 4, false, 0, 0, 0},
                {S::Start, 0, false, 0, 0, 0},
                {S::Write, 8, true, 8, 8, 0},
                {S::Read, 4, false, 4, 4, 0}}},
        Script{"a_full_ring_stores_what_fits_strict_writers_owe_nothing",
               false,
               {{S::Write, 12, false, 12, 12, 0}, {S::Write, 8, false, 4, 16, 0}, {S::Write, 4, false, 0, 16, 0}}},
        Script{"lenient_writers_lose_bytes_the_reader_fills_in",
               false,
               {{S::Start, 0, false, 0, 0, 0},
                {S::Write, 12, true, 12, 12, 0},
                {S::Write, 8, true, 4, 16, 4},
                {S::Read, 6, false, 6, 14, 0},
                {S::Read, 20, false, 14, 0, 0}}},
        Script{"a_debt_larger_than_the_read_is_paid_over_several",
               false,
               {{S::Start, 0, false, 0, 0, 0},
                {S::Write, 16, true, 16, 16, 0},
                {S::Write, 10, true, 0, 16, 10},
                {S::Read, 4, true, 4, 16, 6},
                {S::Read, 4, true, 4, 16, 2},
                {S::Read, 4, true, 4, 14, 0}}},
        Script{"short_lenient_reads_leave_the_writer_bytes_to_drop",
               false,
               {{S::Start, 0, false, 0, 0, 0},
                {S::Write, 4, false, 4, 4, 0},
                {S::Read, 12, true, 4, 0, -8},
                {S::Write, 10, false, 10, 2, 0},
                {S::Read, 2, false, 2, 0, 0}}},
        Script{"shortfalls_of_several_reads_add_up",
               false,
               {{S::Start, 0, false, 0, 0, 0},
                {S::Read, 4, true, 0, 0, -4},
                {S::Read, 4, true, 0, 0, -8},
                {S::Write, 6, false, 6, 0, -2},
                {S::Write, 6, false, 6, 4, 0}}},
        Script{"strict_readers_owe_nothing_for_a_short_read",
               true,
               {{S::Start, 0, false, 0, 0, 0}, {S::Write, 4, true, 4, 4, 0}, {S::Read, 12, false, 4, 0, 0}}}),
    [](const ::testing::TestParamInfo<Script> &i) { return std::string(i.param.name); });

TEST_F(AudioRingTest, BytesComeOutInOrderAcrossTheWrapAndOwedBytesAreFillBytes) {
  CAudioRing ring;
  Make(ring, 10, 2, false, AUDIO_RING_DSD_FILL);
  ring.Start();
  Bytes a = Counting(7, 1), b = Counting(6, 8), out(8);
  EXPECT_EQ(ring.Write(a.data(), 7, FALSE), 7u);
  EXPECT_EQ(ring.Read(out.data(), 5, FALSE), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Counting(5, 1));
  // Two bytes, 6 and 7, are still stored and the next free offset is 7, so three of these six go
  // before the end and three to the start.
  EXPECT_EQ(ring.Write(b.data(), 6, FALSE), 6u);  // wraps at 10
  EXPECT_EQ(ring.Read(out.data(), 8, FALSE), 8u);
  EXPECT_EQ(out, Counting(8, 6));
  // Lost bytes come back as fill bytes ahead of what is stored.
  Bytes c = Counting(14, 20);
  // The ring is empty here, so 10 of the 14 bytes fit and the lenient writer leaves a debt of 4.
  EXPECT_EQ(ring.Write(c.data(), 14, TRUE), 10u);
  EXPECT_EQ(ring.Debt(), 4);
  Bytes d(6);
  EXPECT_EQ(ring.Read(d.data(), 6, FALSE), 6u);
  // The debt is paid first: four fill bytes, then the first two stored ones. The fill bytes hold
  // the place of lost audio, so the reader's byte count stays in step with the writer's.
  EXPECT_EQ(d, (Bytes{0x96, 0x96, 0x96, 0x96, 20, 21}));
}

TEST_F(AudioRingTest, DroppedBytesAreTheBlocksTailTheHeadIsStored) {
  CAudioRing ring;
  Make(ring, 16, 4, false);
  ring.Start();
  Bytes out(8);
  // An empty ring and a lenient reader give a debt of -4, which the next write has to absorb.
  EXPECT_EQ(ring.Read(out.data(), 4, TRUE), 0u);
  Bytes data = Counting(8, 1);
  // All 8 bytes count as taken, yet only 1 to 4 are stored; 5 to 8 are dropped against the debt.
  // The strict read below asks for 8 and gets those 4.
  EXPECT_EQ(ring.Write(data.data(), 8, FALSE), 8u);
  EXPECT_EQ(ring.Read(out.data(), 8, FALSE), 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Counting(4, 1));
}

TEST_F(AudioRingTest, ResetStartsOverWithItsInitialFillOfFillBytes) {
  CAudioRing ring;
  Make(ring, 16, 4, false, AUDIO_RING_DSD_FILL);
  ring.Start();
  Bytes data = Counting(12, 1);
  ring.Write(data.data(), 12, TRUE);
  Bytes out(16);
  // Leaves 10 bytes stored in a started ring, so Reset(8) has old data and a running state to
  // clear.
  ring.Read(out.data(), 2, TRUE);
  ring.Reset(8);
  EXPECT_EQ(ring.Fill(), 8u);
  EXPECT_EQ(ring.Debt(), 0);
  EXPECT_FALSE(ring.IsStarted());
  ring.Start();
  // The initial fill is silence; what is written next follows it.
  ring.Write(data.data(), 4, FALSE);
  // A strict read of 16 gets the 8 initial fill bytes and the 4 written ones, and the missing 4
  // leave no debt.
  EXPECT_EQ(ring.Read(out.data(), 16, FALSE), 12u);
  EXPECT_EQ(out[0], 0x96);
  EXPECT_EQ(out[7], 0x96);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[11], 4);
  // Reset() keeps the last initial fill; one beyond the size is the size.
  ring.Reset();
  EXPECT_EQ(ring.Fill(), 8u);
  ring.Reset(100);
  EXPECT_EQ(ring.Fill(), 16u);
  ring.Start();
  // The clamped initial fill takes the whole ring, so nothing of this write can be stored.
  EXPECT_EQ(ring.Write(data.data(), 4, TRUE), 0u);
  ring.Free();
  ring.Reset(4);  // no buffer: nothing to do
  EXPECT_EQ(ring.Fill(), 0u);
}

// Each loop passes 2100 times 1,048,576, or 2,202,009,600 bytes, beyond MAXLONG at 2,147,483,647.
// Without saturation the sum would change sign, and lost bytes would turn into bytes to drop.
TEST_F(AudioRingTest, ADebtSaturatesInsteadOfWrappingToTheOtherSign) {
  CAudioRing ring;
  Make(ring, 16, 4, true);
  ring.Start();
  Bytes block(1 << 20, 1);
  for (int i = 0; i < 2100; ++i) ring.Write(block.data(), ULONG(block.size()), TRUE);  // ~2.2 GB lost
  EXPECT_EQ(ring.Debt(), MAXLONG);
  CAudioRing render;
  Make(render, 16, 4, false);
  render.Start();
  for (int i = 0; i < 2100; ++i) render.Read(block.data(), ULONG(block.size()), TRUE);
  // The negative limit is -MAXLONG rather than the lowest LONG, so a debt can be negated without
  // overflow.
  EXPECT_EQ(render.Debt(), -MAXLONG);
}

struct BalanceCase {
  const char *name;
  // Starting debts in bytes, with the sign as in Step. A negative one may not go below -4096,
  // because makeDebt reads it in one call into a buffer of that size.
  LONG captureDebt, renderDebt;  // made by lenient writes and reads
  LONG captureAfter, renderAfter;
};

void PrintTo(const BalanceCase &c, std::ostream *os) { *os << c.name; }

class AudioRingBalance : public AudioRingTest, public ::testing::WithParamInterface<BalanceCase> {};

// Capture ring: 16 bytes, 4-byte frames; render ring: 24 bytes, 8-byte frames.
TEST_P(AudioRingBalance, MovesTheSmallerDebtInWholeFramesIntoTheOther) {
  const BalanceCase &c = GetParam();
  CAudioRing capture, render;
  Make(capture, 16, 4, true);
  Make(render, 24, 8, false);
  capture.Start();
  render.Start();
  Bytes big(4096, 0);
  auto makeDebt = [&big](CAudioRing &ring, LONG debt) {
    if (debt > 0) {
      // The first write fills the empty ring exactly, so every byte of the second is lost and the
      // debt equals the requested figure.
      ring.Write(big.data(), ring.Size(), TRUE);
      ring.Write(big.data(), ULONG(debt), TRUE);
      Bytes drain(ring.Size());
      ring.Read(drain.data(), 0, FALSE);
    } else if (debt < 0) {
      // The ring is started and empty, so the whole length of the read is owed.
      ring.Read(big.data(), ULONG(-debt), TRUE);
    }
  };
  makeDebt(capture, c.captureDebt);
  makeDebt(render, c.renderDebt);
  // Checks the setup first, so that a mistake in makeDebt is not taken for one in BalanceDebts.
  ASSERT_EQ(capture.Debt(), c.captureDebt);
  ASSERT_EQ(render.Debt(), c.renderDebt);
  // Debts are compared in frames because the two rings have different frame sizes: one frame is 4
  // bytes in capture and 8 in render. What leaves one side as 5 frames is taken off the other as
  // 40 bytes, not 20.
  CAudioRing::BalanceDebts(&capture, &render);
  EXPECT_EQ(capture.Debt(), c.captureAfter);
  EXPECT_EQ(render.Debt(), c.renderAfter);
}

// Debts move only with opposite signs and when at least one is larger than its own ring. In
// partial_frames_are_cut, 22 bytes exceed the 16-byte capture ring and make 5 whole frames;
// capture ends at 0, its 2 odd bytes gone too, and render goes from 200 to 160. In
// small_debts_stay, 8 and 16 bytes lie within rings of 16 and 24, so both remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioRingBalance,
    ::testing::Values(
        // Capture 5 frames (20 bytes > 16) against render 10 frames: capture moves, 5 frames of 8 bytes.
        BalanceCase{"capture_smaller_moves", 20, -80, 0, -80 + 40},
        // Render 2 frames (16 bytes) against capture 25 frames (100 > 16): render moves as 2 frames of 4.
        BalanceCase{"render_smaller_moves", 100, -16, 100 - 8, 0},
        // Partial frames count down to whole ones.
        BalanceCase{"partial_frames_are_cut", -22, 200, 0, 200 - 40},
        BalanceCase{"same_sign_stays", 40, 40, 40, 40},
        BalanceCase{"small_debts_stay", 8, -16, 8, -16},
        BalanceCase{"one_side_zero_stays", 100, 0, 100, 0}),
    [](const ::testing::TestParamInfo<BalanceCase> &i) { return std::string(i.param.name); });

TEST_F(AudioRingTest, ALongRandomRunMatchesAPlainModel) {
  // The model: the stored bytes as a queue, and the debt.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Fixed seeds make a failing run repeatable from the seed and the assertion alone.
    std::mt19937 rng(seed);
    CAudioRing ring;
    // Gives sizes 48, 59, 70 and 81; with 1-byte frames, wraps fall at changing places within a
    // request.
    const ULONG size = 37 + seed * 11;
    Make(ring, size, 1, false, 0x55);
    ring.Start();
    std::deque<UCHAR> model;
    long long debt = 0;
    UCHAR next = 0;
    for (int i = 0; i < 20000; ++i) {
      // Lengths run from 0 to size + 7, which covers empty requests and ones that cannot fit even
      // an empty ring.
      ULONG n = rng() % (size + 8);
      bool lenient = rng() % 2;
      if (rng() % 2) {
        Bytes data(n);
        for (auto &b : data) b = next++;
        ULONG k = 0;
        // Owed bytes are settled before anything is stored. A new shortfall can arise only when k
        // is less than n, and by then the debt has reached 0, so the two signs never mix.
        if (debt < 0) {
          k = ULONG(std::min<long long>(n, -debt));
          debt += k;
        }
        ULONG m = std::min<ULONG>(n - k, size - ULONG(model.size()));
        if (lenient && m < n - k) debt += n - k - m;
        // Takes data from its head, so both the k dropped bytes and those that did not fit come
        // off the tail.
        for (ULONG j = 0; j < m; ++j) model.push_back(data[j]);
        ASSERT_EQ(ring.Write(data.data(), n, lenient), m + k);
      } else {
        Bytes out(n, 0xEE), expect;
        ULONG k = 0;
        if (debt > 0) {
          // Fill bytes come out ahead of stored ones, so expect starts with k bytes of 0x55 before
          // the queue is touched.
          k = ULONG(std::min<long long>(n, debt));
          debt -= k;
          expect.assign(k, 0x55);
        }
        ULONG m = std::min<ULONG>(n - k, ULONG(model.size()));
        if (lenient && k + m < n) debt -= n - k - m;
        for (ULONG j = 0; j < m; ++j) {
          expect.push_back(model.front());
          model.pop_front();
        }
        ASSERT_EQ(ring.Read(out.data(), n, lenient), k + m);
        ASSERT_EQ(Bytes(out.begin(), out.begin() + k + m), expect);
      }
      ASSERT_EQ(ring.Fill(), model.size());
      ASSERT_EQ(ring.Debt(), debt);
    }
  }
}

// What the streaming tools report as debt events: each time a lenient side
// left a debt; strict sides and balancing never count.
TEST_F(AudioRingTest, EveryShortfallOfALenientSideIsCountedOnce) {
  CAudioRing capture, render;
  Make(capture, 8, 2, true);
  Make(render, 8, 2, false);
  capture.Start();
  render.Start();
  Bytes b = Counting(12), out(12);
  // After each step the counter, not the debt, is the thing checked: it rises by one for a lenient
  // shortfall of whatever length.
  EXPECT_EQ(capture.Write(b.data(), 12, FALSE), 8u);  // strict: no debt, no count
  EXPECT_EQ(capture.DebtEvents(), 0u);
  EXPECT_EQ(capture.Read(out.data(), 8, FALSE), 8u);
  EXPECT_EQ(capture.Write(b.data(), 12, TRUE), 8u);   // 4 lost
  EXPECT_EQ(capture.DebtEvents(), 1u);
  EXPECT_EQ(capture.Write(b.data(), 2, TRUE), 0u);    // still full: 2 more lost
  EXPECT_EQ(capture.DebtEvents(), 2u);
  EXPECT_EQ(render.Read(out.data(), 6, TRUE), 0u);    // empty: 6 owed
  EXPECT_EQ(render.DebtEvents(), 1u);
  EXPECT_EQ(render.Read(out.data(), 6, FALSE), 0u);   // strict reader: nothing counted
  EXPECT_EQ(render.DebtEvents(), 1u);
  // Capture stands at a debt of 6, from 4 and 2 lost bytes, and render at -6. Balancing must leave
  // both counters alone.
  CAudioRing::BalanceDebts(&capture, &render);
  EXPECT_EQ(capture.DebtEvents(), 2u);
  EXPECT_EQ(render.DebtEvents(), 1u);
  // Reset starts the ring over, not its count.
  render.Reset(0);
  EXPECT_EQ(render.DebtEvents(), 1u);
}

}  // namespace
