// The carry tape of the reverse device loops: when checkpoints pay off, how
// many slots the buffer holds, the exact texts, and (on the host emulation)
// that a backward sweep restores the carry of every step within its slots.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "cuda_nvrtc_support.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_loops.h"

#ifdef KARVEL_CUDA_EMULATOR
#include "emulator.h"
#endif

namespace karvel::tensor_ir::cuda {
namespace {

using V = std::vector<uint64_t>;

// With a block, the tape holds ceil(n / block) checkpoint slots plus block replay slots, where n =
// upper - lower. For 10..17 with block 3 that is ceil(7 / 3) + 3 = 6, and for 0..101 with block 11
// it is 10 + 11 = 21. Without a block it holds n + 1 slots, so the empty loop 0..0 still needs 1
// slot for its initial carry.
TEST(CudaCarryTape, CheckpointsOnlyWhenTheySaveSlots) {
  const V carry{2, 3};
  // No captures at all, so only the loop length decides whether a block is chosen.
  const TensorCaptureShapes none;
  struct Row {
    uint64_t lower, upper;
    std::optional<uint64_t> block;
    std::optional<uint64_t> slots;
  };
  for (const Row& row : std::vector<Row>{{0, 0, std::nullopt, 1},
                                         {4, 9, std::nullopt, 6},  // n = 5: 2 + 3 is not below 5
                                         {0, 6, 3, 5},
                                         {10, 17, 3, 6},  // n = 7: ceil(7 / 3) + 3
                                         {0, 100, 10, 20},
                                         {0, 101, 11, 21}}) {
    // No step-output shape is passed, and the last flag is on, as a fori loop would ask.
    auto block = cuda_loop_checkpoint_block(row.lower, row.upper, carry, none, std::nullopt, true);
    EXPECT_EQ(block, row.block) << row.lower << ".." << row.upper;
    // The slot count is taken from the returned block, so a row without a block also checks the n
    // + 1 count.
    EXPECT_EQ(cuda_loop_tape_states(row.lower, row.upper, block), row.slots)
        << row.lower << ".." << row.upper;
  }
  // Without a block every step is taped.
  EXPECT_EQ(cuda_loop_tape_states(0, 100, std::nullopt), 101u);
}

// Checkpoints stay on only while every capture and any step output has the carry's exact shape and
// the flag is set. A broadcast capture, a clear flag, or a step shape with an extra axis or
// permuted axes each gives no block.
TEST(CudaCarryTape, AnythingBesidesTheLaneTurnsCheckpointsOff) {
  const V carry{2, 3};
  const TensorCaptureShapes same{{"w", {2, 3}}};
  const TensorCaptureShapes broadcast{{"a", {2, 3}}, {"b", {3}}};
  EXPECT_EQ(cuda_loop_checkpoint_block(0, 100, carry, same, V{2, 3}, true), 10u);
  EXPECT_EQ(cuda_loop_checkpoint_block(0, 100, carry, same, std::nullopt, false), std::nullopt);
  EXPECT_EQ(cuda_loop_checkpoint_block(0, 100, carry, broadcast, std::nullopt, true), std::nullopt);
  EXPECT_EQ(cuda_loop_checkpoint_block(0, 100, carry, same, V{4, 2, 3}, true), std::nullopt);
  EXPECT_EQ(cuda_loop_checkpoint_block(0, 100, carry, same, V{3, 2}, true), std::nullopt);
  // A scalar carry with a scalar capture counts as the same shape, so it still gets a block for
  // 100 steps.
  EXPECT_EQ(cuda_loop_checkpoint_block(0, 100, V{}, TensorCaptureShapes{{"s", {}}}, V{}, true),
            10u);
}

// Bounds that run backwards, and slot counts that cannot fit in 64 bits, yield nullopt rather than
// a wrapped number.
TEST(CudaCarryTape, BackwardBoundsAndOverflowGiveNoSlots) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(cuda_loop_checkpoint_block(5, 4, V{2}, {}, std::nullopt, true), std::nullopt);
  EXPECT_EQ(cuda_loop_tape_states(5, 4, std::nullopt), std::nullopt);
  EXPECT_EQ(cuda_loop_tape_states(5, 4, 3), std::nullopt);
  // 0..max has n = max steps, so n + 1 slots would wrap to zero.
  EXPECT_EQ(cuda_loop_tape_states(0, max, std::nullopt), std::nullopt);
  // Block 1 needs max checkpoints plus 1 replay slot, which also overflows.
  EXPECT_EQ(cuda_loop_tape_states(0, max, 1), std::nullopt);
  // 1..max has max - 1 steps, so n + 1 is exactly max and still fits.
  EXPECT_EQ(cuda_loop_tape_states(1, max, std::nullopt), max);
  // A block of no steps cannot be replayed: the tape keeps every step.
  EXPECT_EQ(cuda_loop_tape_states(0, 10, 0), 11u);
  // A zero block is treated as no block in the emitted text too, which also avoids a division by
  // zero in the generated code.
  EXPECT_EQ(cuda_loop_tape_source(0, 10, "count", "s", std::nullopt, 0),
            cuda_loop_tape_source(0, 10, "count", "s", std::nullopt, std::nullopt));
}

// Slot 0 holds the initial carry, and slot step - lower + 1 holds the carry after each step.
// Restore reads slot step - lower, which is the carry entering that step. For 0..0 the loop body
// never runs, so only slot 0 is written.
TEST(CudaCarryTape, TextWithoutCheckpoints) {
  auto [forward, restore] =
      cuda_loop_tape_source(0, 0, "count", "STEP", std::nullopt, std::nullopt);
  EXPECT_EQ(forward,
            "carry_tape[(0ULL) * count + index] = carry;\n"
            "for (unsigned long long step = 0ULL; step < 0ULL; ++step) { float loop_index = "
            "(float)step; carry = STEP; carry_tape[(step - 0ULL + 1ULL) * count + index] = carry; "
            "}\n");
  EXPECT_EQ(restore, "carry = carry_tape[(step - 0ULL) * count + index];");
}

// The forward sweep saves the carry after every third step at slot offset / 3, but never after the
// final step. The restore text runs once per step of a descending sweep. At the last step of each
// block it reloads that block's checkpoint into replay slot 3 = ceil(7 / 3) and replays the
// block's earlier steps into the slots after it. Every step then reads its own entering carry from
// that area. For step 8: block_start = (6 / 3) * 3 + 2 = 8, and block_end stays 9, so the last
// block holds one step and reads checkpoint (8 - 2) / 3 = 2.
TEST(CudaCarryTape, TextWithCheckpoints) {
  auto [forward, restore] = cuda_loop_tape_source(2, 9, "carry_count", "STEP", std::nullopt, 3);
  EXPECT_EQ(forward,
            "carry_tape[(0ULL) * carry_count + index] = carry;\n"
            "for (unsigned long long step = 2ULL; step < 9ULL; ++step) { float loop_index = "
            "(float)step; carry = STEP; unsigned long long offset = step - 2ULL + 1ULL; if (offset "
            "% 3ULL == 0ULL && step + 1ULL < 9ULL) { carry_tape[(offset / 3ULL) * carry_count + "
            "index] = carry; } }\n");
  EXPECT_EQ(restore,
            "unsigned long long block_start = (step - 2ULL) / 3ULL * 3ULL + 2ULL; unsigned long "
            "long block_end = 9ULL; if (9ULL - block_start > 3ULL) block_end = block_start + 3ULL; "
            "if (step + 1ULL == block_end) { carry = carry_tape[((block_start - 2ULL) / 3ULL) * "
            "carry_count + index]; carry_tape[(3ULL) * carry_count + index] = carry; for (unsigned "
            "long long replay = block_start; replay + 1ULL < block_end; ++replay) { float "
            "loop_index = (float)replay; carry = STEP; carry_tape[(3ULL + replay - block_start + "
            "1ULL) * carry_count + index] = carry; } } carry = carry_tape[(3ULL + step - "
            "block_start) * carry_count + index];");
}

// With a tangent, both new values are computed into temporaries before either is assigned, so T
// still sees the carry from before the step. The tangent tape mirrors the carry tape slot for
// slot. For 0..6 with block 3 the replay area starts at slot 2.
TEST(CudaCarryTape, TextWithATangent) {
  auto [forward, restore] = cuda_loop_tape_source(1, 2, "count", "P", "T", std::nullopt);
  EXPECT_EQ(forward,
            "carry_tape[(0ULL) * count + index] = carry; carry_tangent_tape[(0ULL) * count + "
            "index] = carry_tangent;\n"
            "for (unsigned long long step = 1ULL; step < 2ULL; ++step) { float loop_index = "
            "(float)step; float checkpoint_next = P; float checkpoint_next_tangent = T; carry = "
            "checkpoint_next; carry_tangent = checkpoint_next_tangent; carry_tape[(step - 1ULL + "
            "1ULL) * count + index] = carry; carry_tangent_tape[(step - 1ULL + 1ULL) * count + "
            "index] = carry_tangent; }\n");
  EXPECT_EQ(restore,
            "carry = carry_tape[(step - 1ULL) * count + index]; carry_tangent = "
            "carry_tangent_tape[(step - 1ULL) * count + index];");
  auto [checkpointed, replay] = cuda_loop_tape_source(0, 6, "count", "P", "T", 3);
  EXPECT_NE(replay.find("{ float loop_index = (float)replay; float checkpoint_next = P; float "
                        "checkpoint_next_tangent = T; carry = checkpoint_next; carry_tangent = "
                        "checkpoint_next_tangent; carry_tape[(2ULL + replay - block_start + 1ULL) "
                        "* count + index] = carry; carry_tangent_tape[(2ULL + replay - "
                        "block_start + 1ULL) * count + index] = carry_tangent; }"),
            std::string::npos)
      << replay;
  EXPECT_NE(checkpointed.find("carry_tangent_tape[(offset / 3ULL) * count + index]"),
            std::string::npos);
}

// A probe kernel: the forward sweep, then a backward sweep that writes the
// restored carry (and tangent) of every step to `visited`.
std::string probe_source(uint64_t lower, uint64_t upper, std::optional<uint64_t> block) {
  // The step halves the carry and adds loop_index, and the tangent's step reads the old carry, so
  // this recurrence is not symmetric. The backward loop decrements before its body, so the
  // unsigned step reaches lower without wrapping below it. visited interleaves the carry and
  // tangent of each (step, lane) pair.
  auto [forward, restore] = cuda_loop_tape_source(
      lower, upper, "count", "carry * 0.5f + loop_index", "carry_tangent * 0.5f - carry", block);
  return fmt::format(
      "extern \"C\" __global__ void karvel_tape_probe(const float* initial_carry, float* "
      "carry_tape, float* carry_tangent_tape, float* visited, unsigned long long count) {{\n"
      "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
      "if (index >= count) return;\n"
      "float carry = initial_carry[index];\n"
      "float carry_tangent = 1.0f;\n"
      "{}"
      "for (unsigned long long step = {}ULL; step > {}ULL;) {{ --step; float loop_index = "
      "(float)step; {} visited[2 * ((step - {}ULL) * count + index)] = carry; visited[2 * ((step "
      "- {}ULL) * count + index) + 1] = carry_tangent; }}\n"
      "}}\n",
      forward, upper, lower, restore, lower, lower);
}

// One probe case: the loop bounds and the checkpoint block, if any.
struct ProbeRow {
  uint64_t lower, upper;
  std::optional<uint64_t> block;
};

// The first three rows are taped step by step. The next five take whatever block the checkpoint
// rule picks for a three-lane carry with a matching step shape.
std::vector<ProbeRow> probe_rows() {
  std::vector<ProbeRow> rows{{0, 0, std::nullopt}, {0, 1, std::nullopt}, {3, 8, std::nullopt}};
  for (auto [lower, upper] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, 6}, {2, 9}, {5, 21}, {0, 30}, {7, 107}}) {
    rows.push_back({lower, upper, cuda_loop_checkpoint_block(lower, upper, V{3}, {}, V{3}, true)});
  }
  // Any block length works, the last block shorter or not.
  for (uint64_t block : {1, 2, 3, 4, 5, 9, 10, 11}) rows.push_back({1, 11, block});
  return rows;
}

// Every probe must compile, and its PTX must expose exactly the one entry point. The test is
// skipped, not failed, when NVRTC cannot be loaded.
TEST(CudaCarryTape, ProbeKernelsCompileWithNvrtc) {
  auto& nvrtc = cuda_testing::Nvrtc::instance();
  if (!nvrtc.available()) GTEST_SKIP() << "NVRTC cannot be opened (tried " << nvrtc.tried() << ")";
  for (const ProbeRow& row : probe_rows()) {
    std::string log;
    auto ptx = nvrtc.ptx(probe_source(row.lower, row.upper, row.block), log);
    ASSERT_TRUE(ptx) << log;
    EXPECT_EQ(cuda_testing::Nvrtc::entries(*ptx), std::set<std::string>{"karvel_tape_probe"});
  }
}

#ifdef KARVEL_CUDA_EMULATOR
// One block of 1024 threads covers the 3 lanes, and the extra threads return at the index check.
// The reference loop recomputes, on the host, the carry and tangent entering each step. These must
// equal exactly what the backward sweep restored.
TEST(CudaCarryTape, TheBackwardSweepRestoresEveryStepWithinTheTape) {
  const uint64_t count = 3;
  const float sentinel = 12345.0f;
  for (const ProbeRow& row : probe_rows()) {
    SCOPED_TRACE(fmt::format("{}..{} block {}", row.lower, row.upper, row.block.value_or(0)));
    cuda_emulator::EmulatedModule module(probe_source(row.lower, row.upper, row.block));
    // All probe rows have forward bounds and small counts, so the slot count is always present.
    uint64_t slots = *cuda_loop_tape_states(row.lower, row.upper, row.block);
    uint64_t steps = row.upper - row.lower;
    std::vector<float> initial{0.25f, -1.5f, 3.0f};
    // One guard slot past the end catches a write outside the tape.
    std::vector<float> tape((slots + 1) * count, sentinel), tangents((slots + 1) * count, sentinel);
    // The extra element past 2 * steps * count is a guard for stray visited writes.
    std::vector<float> visited(2 * steps * count + 1, sentinel);
    const float* initial_pointer = initial.data();
    float* tape_pointer = tape.data();
    float* tangent_pointer = tangents.data();
    float* visited_pointer = visited.data();
    uint64_t lanes = count;
    module.launch("karvel_tape_probe", {1, 1, 1}, {1024, 1, 1},
                  {&initial_pointer, &tape_pointer, &tangent_pointer, &visited_pointer, &lanes});
    for (uint64_t lane = 0; lane < count; ++lane) {
      float carry = initial[lane], tangent = 1.0f;
      for (uint64_t step = row.lower; step < row.upper; ++step) {
        uint64_t at = 2 * ((step - row.lower) * count + lane);
        ASSERT_EQ(visited[at], carry) << "carry of step " << step << " lane " << lane;
        ASSERT_EQ(visited[at + 1], tangent) << "tangent of step " << step << " lane " << lane;
        // next is computed before the tangent update, and carry is assigned after it, so the
        // tangent uses the carry from before the step, as the kernel's temporaries do.
        float next = carry * 0.5f + static_cast<float>(step);
        tangent = tangent * 0.5f - carry;
        carry = next;
      }
    }
    // Only the guard slot past the tape is checked; slots inside the tape are scratch space.
    for (uint64_t k = slots * count; k < tape.size(); ++k) {
      EXPECT_EQ(tape[k], sentinel);
      EXPECT_EQ(tangents[k], sentinel);
    }
    // An untouched last element shows no write landed past the steps × lanes pairs.
    EXPECT_EQ(visited.back(), sentinel);
  }
}
#endif

}  // namespace
}  // namespace karvel::tensor_ir::cuda
