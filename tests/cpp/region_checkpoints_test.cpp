/*
 * Tests carry checkpointing over int64 carries in TensorCarryCheckpoints and TensorCarryBlocks.
 * forward runs every step once and keeps the carry entering the first step of each block of
 * block_size steps. pop_block then hands blocks back from last to first, recomputing each block's
 * carries from its checkpoint, so a reverse pass sees every step's entering carry. CountingStep
 * adds k + 1 at step k, so the carry entering step k is the triangular number entering(k), and the
 * checks compare against that.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/region/checkpoints.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using Checkpoints = TensorCarryCheckpoints<int64_t>;

TEST(CarryCheckpoints, BlockRule) {
  struct Case {
    uint64_t n;
    std::optional<uint64_t> b;
  };
  // Worked through the rule below: for n = 6, b = 3 and blocks = 2, and 2 + 3 < 6, so 3; for n =
  // 5, b = 3 and blocks = 2, but 5 is not below 5, so nullopt.
  const Case cases[] = {
      {0, std::nullopt},
      {1, std::nullopt},
      {2, std::nullopt},
      {3, std::nullopt},
      {4, std::nullopt},
      {5, std::nullopt},
      {6, 3},
      {7, 3},
      {9, 3},
      {10, 4},
      {12, 4},
      {13, 4},
      {16, 4},
      {17, 5},
      {25, 5},
      {26, 6},
      {30, 6},
      {100, 10},
      {101, 11},
      {1000, 32},
      // The largest count: ceil(sqrt(2^64 - 1)) is 2^32, without overflow.
      {UINT64_MAX, uint64_t{1} << 32},
      // Around a large perfect square: (2^32 - 1)^2 and one past it.
      {0xFFFFFFFE00000001ull, 0xFFFFFFFFull},
      {0xFFFFFFFE00000002ull, uint64_t{1} << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Checkpoints::block_size(c.n), c.b);
  }
  // Every n up to 2000 against the rule written with a floating square root.
  for (uint64_t n = 1; n <= 2000; ++n) {
    // b ends as the smallest value with b*b >= n, the ceiling of the square root; it is at most 45
    // here, so b*b cannot overflow.
    uint64_t b = 1;
    while (b * b < n) ++b;
    const uint64_t blocks = (n + b - 1) / b;
    const std::optional<uint64_t> expected =
        blocks + b < n ? std::optional<uint64_t>(b) : std::nullopt;
    ASSERT_EQ(Checkpoints::block_size(n), expected) << n;
  }
}

// A step that adds k + 1 to the carry, so the carry entering step k is known
// in closed form, and records every offset it is called with.
struct CountingStep {
  std::vector<uint64_t>* calls;
  int64_t operator()(int64_t carry, uint64_t k) const {
    calls->push_back(k);
    return carry + static_cast<int64_t>(k) + 1;
  }
};

// The carry entering step k from 0: 1 + 2 + ... + k.
int64_t entering(uint64_t k) {
  // k*(k+1) is always even, so the division is exact.
  return static_cast<int64_t>(k * (k + 1) / 2);
}

TEST(CarryCheckpoints, ForwardAndBlocksVisitEveryStepOnceWithItsCarry) {
  for (uint64_t n : {6, 7, 10, 16, 17, 101}) {
    SCOPED_TRACE(n);
    const uint64_t b = *Checkpoints::block_size(n);
    std::vector<uint64_t> forward_calls;
    auto [final_carry, checkpoints] = Checkpoints::forward(0, n, b, CountingStep{&forward_calls});
    EXPECT_EQ(final_carry, entering(n));
    EXPECT_EQ(forward_calls.size(), n);
    const uint64_t blocks = (n + b - 1) / b;
    ASSERT_EQ(checkpoints.checkpoints().size(), blocks);
    // Checkpoint j holds the carry entering step j*b, the first step of block j.
    for (uint64_t j = 0; j < blocks; ++j) EXPECT_EQ(checkpoints.checkpoints()[j], entering(j * b));
    EXPECT_EQ(checkpoints.block_length(), b);
    EXPECT_EQ(checkpoints.step_count(), n);

    std::vector<uint64_t> recompute_calls;
    std::vector<uint64_t> visited;
    while (auto block = checkpoints.pop_block(CountingStep{&recompute_calls})) {
      const auto& [start, carries] = *block;
      // Each block is walked backwards while blocks come last first, so visited runs from n-1 down
      // to 0.
      for (uint64_t i = carries.size(); i-- > 0;) {
        EXPECT_EQ(carries[i], entering(start + i));
        visited.push_back(start + i);
      }
    }
    ASSERT_EQ(visited.size(), n);
    for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(visited[i], n - 1 - i);
    // A block's first carry is its checkpoint, so only its other steps are recomputed; for n = 7
    // and b = 3, blocks of 3, 3 and 1 steps recompute 2 + 2 + 0 = 4 = 7 - 3.
    EXPECT_EQ(recompute_calls.size(), n - blocks);
  }
}

TEST(CarryCheckpoints, SixAndSevenSteps) {
  std::vector<uint64_t> calls;
  auto [carry6, six] = Checkpoints::forward(0, 6, 3, CountingStep{&calls});
  auto first = six.pop_block(CountingStep{&calls});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 3u);
  EXPECT_EQ(first->second, (std::vector<int64_t>{entering(3), entering(4), entering(5)}));
  auto second = six.pop_block(CountingStep{&calls});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 0u);
  EXPECT_EQ(second->second.size(), 3u);
  EXPECT_FALSE(six.pop_block(CountingStep{&calls}));
  // Six forward steps, then two recomputed steps in each of the two blocks.
  EXPECT_EQ(calls.size(), 6u + 4u);

  // n = 7: the last block holds one step and recomputes nothing.
  calls.clear();
  auto [carry7, seven] = Checkpoints::forward(0, 7, 3, CountingStep{&calls});
  EXPECT_EQ(seven.checkpoints(), (std::vector<int64_t>{entering(0), entering(3), entering(6)}));
  calls.clear();
  auto last = seven.pop_block(CountingStep{&calls});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, 6u);
  EXPECT_EQ(last->second, (std::vector<int64_t>{entering(6)}));
  EXPECT_TRUE(calls.empty());
}

TEST(CarryCheckpoints, AFailingStepEndsThePass) {
  auto failing = [](int64_t carry, uint64_t k) -> int64_t {
    if (k == 4) throw Error("step 4 failed");
    return carry + 1;
  };
  EXPECT_EQ(error_message([&] { Checkpoints::forward(0, 9, 3, failing); }), "step 4 failed");
  // During recomputation the removed checkpoint is lost.
  auto [carry, checkpoints] =
      Checkpoints::forward(0, 9, 3, [](int64_t c, uint64_t) { return c + 1; });
  EXPECT_TRUE(checkpoints.pop_block(failing));  // block 6..8 does not reach step 4
  // Block 3..5 recomputes step 3 from its checkpoint, then step 4 throws.
  EXPECT_EQ(error_message([&] { checkpoints.pop_block(failing); }), "step 4 failed");
  // Of the three checkpoints, one went with the finished block and one with the failed block,
  // leaving block 0's.
  EXPECT_EQ(checkpoints.checkpoints().size(), 1u);
}

TEST(CarryBlocks, TapeBelowTheThresholdCheckpointsAbove) {
  for (uint64_t n : {0, 1, 5, 6, 10}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> calls;
    auto [final_carry, blocks] = TensorCarryBlocks<int64_t>::record(0, n, CountingStep{&calls});
    EXPECT_EQ(final_carry, entering(n));
    std::vector<uint64_t> starts;
    uint64_t visited = 0;
    while (auto block = blocks.next(CountingStep{&calls})) {
      starts.push_back(block->first);
      for (uint64_t i = 0; i < block->second.size(); ++i) {
        EXPECT_EQ(block->second[i], entering(block->first + i));
      }
      visited += block->second.size();
    }
    EXPECT_EQ(visited, n);
    // Up to five steps the whole tape is kept from the forward pass, so the n forward calls are
    // the only ones; for 6 and 10 steps the blocks follow block_size 3 and 4 and come back last
    // first.
    if (n <= 5) {
      EXPECT_EQ(starts, std::vector<uint64_t>{0});  // one block, the whole tape
      EXPECT_EQ(calls.size(), n);
    } else if (n == 6) {
      EXPECT_EQ(starts, (std::vector<uint64_t>{3, 0}));
    } else {
      EXPECT_EQ(starts, (std::vector<uint64_t>{8, 4, 0}));
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
