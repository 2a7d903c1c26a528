// Reverse-mode and forward-over-reverse device loops run on the host
// emulation and compared with the CPU loop plans' own reverse passes: every
// target alone and as one group, broadcast and carry-shaped captures, equal
// and broadcast scan outputs, short loops and loops long enough for
// checkpoints, in float32 and in the float64 rewrite.

#ifdef KARVEL_CUDA_EMULATOR

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda_loop_vjp_test_fixtures.h"
#include "emulator.h"

#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {

// The float64 form of a unit (declared beside the element type).
std::string cuda_float64_source(std::string text);

namespace {

using namespace loop_vjp_testing;
using cuda_emulator::Dim3;
using cuda_emulator::EmulatedModule;

// For double, the unit text is passed through the float64 rewrite; float units run unchanged.
template <typename T>
std::string unit(std::string text) {
  if constexpr (std::is_same_v<T, double>) return cuda_float64_source(std::move(text));
  return text;
}

// Tolerances are relative and applied with a floor of 1 in expect_matches, so small values are
// compared absolutely.
template <typename T>
constexpr double kTolerance = std::is_same_v<T, double> ? 1e-10 : 2e-4;

// The buffers and counts of one launch, in parameter order.
template <typename T>
class Launch {
 public:
  // A deque keeps earlier returned references valid while later buffers are added, which the
  // callers rely on when they keep output pointers. Each buffer becomes the next pointer argument.
  std::vector<T>& buffer(const std::vector<double>& values) {
    buffers_.emplace_back(values.begin(), values.end());
    order_.push_back(buffers_.size() - 1);
    return buffers_.back();
  }
  std::vector<T>& zeros(uint64_t count) { return buffer(std::vector<double>(count, 0.0)); }
  // Counts always follow every pointer in the argument list, whatever order buffer and count were
  // called in.
  void count(uint64_t value) { counts_.push_back(value); }

  // All pointers are collected before any address is taken, so args never point into a vector that
  // later grows. The grid rounds the lanes up to whole 1024-thread blocks; for 6 lanes that is 1
  // block.
  void run(const EmulatedModule& module, const std::string& name, uint64_t lanes) {
    std::vector<T*> pointers;
    for (size_t k : order_) pointers.push_back(buffers_[k].data());
    std::vector<void*> args;
    for (T*& p : pointers) args.push_back(&p);
    for (uint64_t& c : counts_) args.push_back(&c);
    module.launch(name, Dim3{static_cast<unsigned>((lanes + 1023) / 1024), 1, 1}, Dim3{1024, 1, 1},
                  args);
  }

 private:
  std::deque<std::vector<T>> buffers_;
  std::vector<size_t> order_;
  std::vector<uint64_t> counts_;
};

// The sizes must match first, because a short device buffer would otherwise be indexed out of
// range.
template <typename T>
void expect_matches(const std::vector<T>& device, const DynamicTensor& host,
                    const std::string& what) {
  // Each element may differ by the tolerance times max(1, |expected|).
  std::vector<double> expected = host.storage().to_vec();
  ASSERT_EQ(device.size(), expected.size()) << what;
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(static_cast<double>(device[k]), expected[k],
                kTolerance<T> * std::max(1.0, std::fabs(expected[k])))
        << what << " element " << k;
  }
}

// Values come from values_for keyed on the name, so host and device receive identical inputs for a
// given name.
DynamicTensor tensor(const Shape& shape, const std::string& name) {
  return DynamicTensor(shape, values_for(name, element_count(shape)));
}

// Carry targets have no external name and are labelled "carry".
template <typename Target>
std::string target_label(const Target& target) {
  const std::string* name = target.external_name();
  return name ? *name : "carry";
}

// ---- Fori ----

// Captures listed out of name order, so that positions, not names, number them.
TensorCaptureList fori_captures(const TensorForiExecutionPlan& plan) {
  TensorCaptureList captures;
  // IDs start at 20 and walk external_captures backwards, so the kernel must bind captures by
  // their list position.
  NodeId id = 20;
  for (auto it = plan.external_captures.rbegin(); it != plan.external_captures.rend(); ++it) {
    captures.emplace_back(it->first, id++);
  }
  return captures;
}

template <typename T>
void check_fori_vjp(const TensorForiExecutionPlan& plan, std::vector<TensorForiVjpTarget> targets,
                    bool grouped) {
  // The host reverse pass supplies the expected gradients. The block is chosen with the same
  // arguments the fori kernel is expected to use, so the tape buffer has the size the kernel
  // indexes.
  Shape carry = plan.carry_shape();
  uint64_t lanes = element_count(carry);
  TensorCaptureList captures = fori_captures(plan);
  TensorValueMap externals;
  for (const auto& [name, shape] : plan.external_captures)
    externals.emplace(name, tensor(shape, name));
  DynamicTensor initial = tensor(carry, "carry"), cotangent = tensor(carry, "cotangent");
  TensorForiVjpResult expected = plan.value_and_vjp(initial, externals, cotangent);
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      plan.lower, plan.upper, carry, plan.external_captures, std::nullopt, true);
  uint64_t slots = *cuda_loop_tape_states(plan.lower, plan.upper, block);

  // The kernel arguments are the captures in list order, then the initial carry and cotangent,
  // then the tape, then one output per target in group order, then the lane count. Each output is
  // sized to its capture or, for the carry, to the lanes.
  auto run = [&](std::span<const TensorForiVjpTarget> group, const std::string& text) {
    EmulatedModule module(unit<T>(text));
    Launch<T> launch;
    for (const auto& [name, node] : captures) launch.buffer(externals.at(name).storage().to_vec());
    launch.buffer(initial.storage().to_vec());
    launch.buffer(cotangent.storage().to_vec());
    launch.zeros(slots * lanes);
    std::vector<std::vector<T>*> outs;
    for (const auto& target : group) {
      const std::string* name = target.external_name();
      outs.push_back(&launch.zeros(name ? element_count(plan.external_captures.at(*name)) : lanes));
    }
    launch.count(lanes);
    // The unit is generated for node 3, which is why the launch uses the karvel_node_3 entry.
    launch.run(module, "karvel_node_3", lanes);
    for (size_t k = 0; k < group.size(); ++k) {
      const std::string* name = group[k].external_name();
      expect_matches(*outs[k], name ? expected.gradients.at(*name) : expected.carry_cotangent,
                     target_label(group[k]));
    }
  };
  // A grouped run checks one kernel that writes every target. Otherwise each target gets its own
  // kernel over a one-element span.
  if (grouped) {
    run(targets, cuda_fori_vjp_group_kernel_source(3, plan, captures, targets));
  } else {
    for (const auto& target : targets) {
      run(std::span(&target, 1), cuda_fori_vjp_node_kernel_source(3, plan, captures, target));
    }
  }
}

template <typename T>
class CudaEmulatedLoopVjp : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CudaEmulatedLoopVjp, Reals);

// Targets are listed out of name order. The ranges are empty (2..2), short (0..3) and long (3..14,
// 11 steps). Only the same-shape plan can take checkpoints.
TYPED_TEST(CudaEmulatedLoopVjp, ForiKernelsMatchTheCpuReversePass) {
  using T = TypeParam;
  using Target = TensorForiVjpTarget;
  std::vector<Target> all = {Target::external("w"), Target::carry(), Target::external("s"),
                             Target::external("b")};
  // (lower, upper): empty, short, and long enough for checkpoints where allowed.
  for (auto [lower, upper] : {std::pair<uint64_t, uint64_t>{2, 2}, {0, 3}, {3, 14}}) {
    SCOPED_TRACE(::testing::Message() << lower << ".." << upper);
    for (bool grouped : {false, true}) {
      check_fori_vjp<T>(fori_broadcast_plan(lower, upper), all, grouped);
      check_fori_vjp<T>(fori_same_shape_plan(lower, upper),
                        {Target::carry(), Target::external("w")}, grouped);
    }
  }
}

// ---- Scan ----

template <typename T>
void check_scan_vjp(const TensorScanExecutionPlan& plan, std::vector<TensorScanVjpTarget> targets,
                    bool grouped) {
  // The step-output shape comes from the body's second output node. Its lane count is the second
  // count argument.
  Shape carry = plan.carry_shape();
  const TensorExecutionPlan& body = plan.body.plan;
  Shape step_shape = (*body.nodes)[body.output_node_ids[1]].shape;
  uint64_t lanes = element_count(carry), output_lanes = element_count(step_shape);
  // A placeholder fori plan over 0..0 reuses the reversed capture numbering for the scan's
  // captures.
  TensorCaptureList captures =
      fori_captures(TensorForiExecutionPlan{0, 0, {}, "", "", plan.external_captures});
  TensorValueMap externals;
  for (const auto& [name, shape] : plan.external_captures)
    externals.emplace(name, tensor(shape, name));
  DynamicTensor initial = tensor(carry, "carry"), final_cotangent = tensor(carry, "final");
  DynamicTensor output_cotangent = tensor(plan.output_shape(), "outputs");
  TensorScanVjpResult expected = plan.vjp(initial, externals, final_cotangent, output_cotangent);
  // The step shape takes part in choosing the block, so a scan whose step output differs from the
  // carry is taped step by step.
  std::optional<uint64_t> block =
      cuda_loop_checkpoint_block(plan.lower, plan.upper, carry, plan.external_captures,
                                 std::span<const uint64_t>(step_shape), true);
  uint64_t slots = *cuda_loop_tape_states(plan.lower, plan.upper, block);

  // After the captures come the initial carry, the final-carry cotangent and the stacked output
  // cotangents, then the tape and the outputs. The carry and output lane counts close the list, in
  // that order.
  auto run = [&](std::span<const TensorScanVjpTarget> group, const std::string& text) {
    EmulatedModule module(unit<T>(text));
    Launch<T> launch;
    for (const auto& [name, node] : captures) launch.buffer(externals.at(name).storage().to_vec());
    launch.buffer(initial.storage().to_vec());
    launch.buffer(final_cotangent.storage().to_vec());
    launch.buffer(output_cotangent.storage().to_vec());
    launch.zeros(slots * lanes);
    std::vector<std::vector<T>*> outs;
    for (const auto& target : group) {
      const std::string* name = target.external_name();
      outs.push_back(&launch.zeros(name ? element_count(plan.external_captures.at(*name)) : lanes));
    }
    launch.count(lanes);
    launch.count(output_lanes);
    launch.run(module, "karvel_node_3", lanes);
    for (size_t k = 0; k < group.size(); ++k) {
      const std::string* name = group[k].external_name();
      expect_matches(*outs[k], name ? expected.gradients.at(*name) : expected.carry_cotangent,
                     target_label(group[k]));
    }
  };
  if (grouped) {
    run(targets, cuda_scan_vjp_group_kernel_source(3, plan, captures, targets));
  } else {
    for (const auto& target : targets) {
      run(std::span(&target, 1), cuda_scan_vjp_node_kernel_source(3, plan, captures, target));
    }
  }
}

// Each plan runs with its targets both singly and grouped, over ranges from one step up to 12
// steps.
TYPED_TEST(CudaEmulatedLoopVjp, ScanKernelsMatchTheCpuReversePass) {
  using T = TypeParam;
  using Target = TensorScanVjpTarget;
  for (auto [lower, upper] : {std::pair<uint64_t, uint64_t>{1, 2}, {1, 4}, {0, 12}}) {
    SCOPED_TRACE(::testing::Message() << lower << ".." << upper);
    for (bool grouped : {false, true}) {
      SCOPED_TRACE(grouped ? "grouped" : "single");
      check_scan_vjp<T>(scan_equal_plan(lower, upper),
                        {Target::carry(), Target::external("w"), Target::external("s")}, grouped);
      check_scan_vjp<T>(scan_equal_plan(lower, upper, {2, 3}),
                        {Target::external("w"), Target::carry()}, grouped);
      check_scan_vjp<T>(scan_broadcast_plan(lower, upper), {Target::carry(), Target::external("w")},
                        grouped);
      check_scan_vjp<T>(scan_same_shape_plan(lower, upper),
                        {Target::carry(), Target::external("w")}, grouped);
      check_scan_vjp<T>(scan_reshaped_plan(lower, upper),
                        {Target::external("s"), Target::carry(), Target::external("w")}, grouped);
      check_scan_vjp<T>(scan_broadcast_plan(lower, upper, {1}), {Target::external("w")}, grouped);
    }
  }
}

// The long loops above run the checkpointed tape where every capture (and a
// scan's step output) has the carry's shape.
TEST(CudaEmulatedLoopVjpTape, LongLoopsReplayFromCheckpoints) {
  using FT = TensorForiVjpTarget;
  using ST = TensorScanVjpTarget;
  // "block_start" appears only in the checkpointed restore text, so its presence marks a kernel
  // that replays blocks.
  auto replays = [](const std::string& text) {
    return text.find("block_start") != std::string::npos;
  };
  EXPECT_TRUE(replays(
      cuda_fori_vjp_node_kernel_source(3, fori_same_shape_plan(3, 14), {{"w", 1}}, FT::carry())));
  // A broadcast capture disables checkpoints even on the long loop.
  EXPECT_FALSE(replays(cuda_fori_vjp_node_kernel_source(
      3, fori_broadcast_plan(3, 14), {{"w", 1}, {"b", 2}, {"s", 4}}, FT::carry())));
  EXPECT_TRUE(replays(
      cuda_scan_vjp_node_kernel_source(3, scan_same_shape_plan(0, 12), {{"w", 1}}, ST::carry())));
  // Here the captures include a second capture, s, and the step output has shape {2, 3}; with
  // these inputs no replay is emitted.
  EXPECT_FALSE(replays(cuda_scan_vjp_node_kernel_source(3, scan_equal_plan(0, 12, {2, 3}),
                                                        {{"w", 1}, {"s", 2}}, ST::carry())));
  // Both second-order kernels also replay when the plan they derive from has only same-shape
  // captures.
  auto second = TensorForiVjpJvpExecutionPlan::create(fori_same_shape_plan(2, 13), "ns");
  EXPECT_TRUE(replays(cuda_fori_vjp_jvp_node_kernel_source(3, second, {{"w", 1}}, FT::carry())));
  auto scan_second = TensorScanVjpJvpExecutionPlan::create(scan_same_shape_plan(0, 11), "ns");
  std::vector<ST> targets = {ST::carry()};
  EXPECT_TRUE(replays(cuda_scan_vjp_jvp_group_kernel_source(3, scan_second, {{"w", 1}}, targets)));
}

// ---- Forward over reverse ----

template <typename T>
void check_fori_vjp_jvp(const TensorForiExecutionPlan& loop,
                        const std::vector<TensorForiVjpTarget>& targets) {
  // The expected values come from the CPU forward-over-reverse plan. They are keyed by capture
  // name, or by carry_name for the carry target.
  TensorForiVjpJvpExecutionPlan plan = TensorForiVjpJvpExecutionPlan::create(loop, "ns");
  Shape carry = loop.carry_shape();
  uint64_t lanes = element_count(carry);
  TensorCaptureList captures = fori_captures(loop);
  TensorValueMap externals, tangents;
  for (const auto& [name, shape] : loop.external_captures) {
    externals.emplace(name, tensor(shape, name));
    tangents.emplace(name, tensor(shape, "t" + name));
  }
  DynamicTensor initial = tensor(carry, "carry"), initial_tangent = tensor(carry, "dcarry");
  DynamicTensor cotangent = tensor(carry, "cotangent"), cotangent_tangent = tensor(carry, "dcot");
  TensorValueMap expected =
      plan.jvp(initial, initial_tangent, externals, tangents, cotangent, cotangent_tangent);
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      loop.lower, loop.upper, carry, loop.external_captures, std::nullopt, true);
  uint64_t slots = *cuda_loop_tape_states(loop.lower, loop.upper, block);
  for (const auto& target : targets) {
    // Each target is checked with its own node kernel; this path has no grouped variant.
    EmulatedModule module(unit<T>(cuda_fori_vjp_jvp_node_kernel_source(3, plan, captures, target)));
    Launch<T> launch;
    // All capture values come first, then all capture tangents, both in list order.
    for (const auto& [name, node] : captures) launch.buffer(externals.at(name).storage().to_vec());
    for (const auto& [name, node] : captures) launch.buffer(tangents.at(name).storage().to_vec());
    launch.buffer(initial.storage().to_vec());
    launch.buffer(initial_tangent.storage().to_vec());
    launch.buffer(cotangent.storage().to_vec());
    launch.buffer(cotangent_tangent.storage().to_vec());
    // Two tapes of equal size follow, one for the carry and one for its tangent.
    launch.zeros(slots * lanes);
    launch.zeros(slots * lanes);
    std::vector<T>& out = launch.zeros(lanes);
    launch.count(lanes);
    launch.run(module, "karvel_node_3", lanes);
    const std::string* name = target.external_name();
    expect_matches(out, expected.at(name ? *name : loop.carry_name), target_label(target));
  }
}

TYPED_TEST(CudaEmulatedLoopVjp, ForiVjpJvpKernelMatchesTheCpuPlan) {
  using Target = TensorForiVjpTarget;
  // The ranges cover an empty loop, a short one, and 11 steps long enough for checkpoints.
  for (auto [lower, upper] : {std::pair<uint64_t, uint64_t>{4, 4}, {0, 3}, {2, 13}}) {
    SCOPED_TRACE(::testing::Message() << lower << ".." << upper);
    check_fori_vjp_jvp<TypeParam>(fori_same_shape_plan(lower, upper),
                                  {Target::carry(), Target::external("w")});
  }
}

template <typename T>
void check_scan_vjp_jvp(const TensorScanExecutionPlan& scan,
                        const std::vector<TensorScanVjpTarget>& targets) {
  TensorScanVjpJvpExecutionPlan plan = TensorScanVjpJvpExecutionPlan::create(scan, "ns");
  Shape carry = scan.carry_shape();
  const TensorExecutionPlan& body = scan.body.plan;
  Shape step_shape = (*body.nodes)[body.output_node_ids[1]].shape;
  uint64_t lanes = element_count(carry), output_lanes = element_count(step_shape);
  TensorCaptureList captures =
      fori_captures(TensorForiExecutionPlan{0, 0, {}, "", "", scan.external_captures});
  TensorValueMap externals, tangents;
  for (const auto& [name, shape] : scan.external_captures) {
    externals.emplace(name, tensor(shape, name));
    tangents.emplace(name, tensor(shape, "t" + name));
  }
  DynamicTensor initial = tensor(carry, "carry"), initial_tangent = tensor(carry, "dcarry");
  DynamicTensor final_cotangent = tensor(carry, "final"), final_tangent = tensor(carry, "dfinal");
  DynamicTensor outputs = tensor(scan.output_shape(), "outputs");
  DynamicTensor outputs_tangent = tensor(scan.output_shape(), "doutputs");
  TensorValueMap expected = plan.jvp(initial, initial_tangent, externals, tangents, final_cotangent,
                                     final_tangent, outputs, outputs_tangent);
  std::optional<uint64_t> block =
      cuda_loop_checkpoint_block(scan.lower, scan.upper, carry, scan.external_captures,
                                 std::span<const uint64_t>(step_shape), true);
  uint64_t slots = *cuda_loop_tape_states(scan.lower, scan.upper, block);
  // A single group kernel covers every target at once.
  EmulatedModule module(unit<T>(cuda_scan_vjp_jvp_group_kernel_source(3, plan, captures, targets)));
  Launch<T> launch;
  for (const auto& [name, node] : captures) launch.buffer(externals.at(name).storage().to_vec());
  for (const auto& [name, node] : captures) launch.buffer(tangents.at(name).storage().to_vec());
  // The arguments follow this fixed order: initial carry, its tangent, the final cotangent, its
  // tangent, the output cotangents, and their tangent.
  for (const DynamicTensor* t :
       {&initial, &initial_tangent, &final_cotangent, &final_tangent, &outputs, &outputs_tangent}) {
    launch.buffer(t->storage().to_vec());
  }
  launch.zeros(slots * lanes);
  launch.zeros(slots * lanes);
  std::vector<std::vector<T>*> outs;
  for (const auto& target : targets) {
    const std::string* name = target.external_name();
    outs.push_back(&launch.zeros(name ? element_count(scan.external_captures.at(*name)) : lanes));
  }
  launch.count(lanes);
  launch.count(output_lanes);
  launch.run(module, "karvel_node_3", lanes);
  for (size_t k = 0; k < targets.size(); ++k) {
    const std::string* name = targets[k].external_name();
    expect_matches(*outs[k], expected.at(name ? *name : scan.carry_name), target_label(targets[k]));
  }
}

// The ranges run from a one-step scan to an 11-step one, over equal, reshaped-step, broadcast and
// same-shape plans.
TYPED_TEST(CudaEmulatedLoopVjp, ScanVjpJvpGroupKernelMatchesTheCpuPlan) {
  using Target = TensorScanVjpTarget;
  for (auto [lower, upper] : {std::pair<uint64_t, uint64_t>{2, 3}, {1, 4}, {0, 11}}) {
    SCOPED_TRACE(::testing::Message() << lower << ".." << upper);
    check_scan_vjp_jvp<TypeParam>(scan_equal_plan(lower, upper),
                                  {Target::carry(), Target::external("w"), Target::external("s")});
    check_scan_vjp_jvp<TypeParam>(scan_equal_plan(lower, upper, {2, 3}),
                                  {Target::external("s"), Target::carry()});
    check_scan_vjp_jvp<TypeParam>(scan_broadcast_plan(lower, upper),
                                  {Target::external("w"), Target::carry()});
    check_scan_vjp_jvp<TypeParam>(scan_same_shape_plan(lower, upper),
                                  {Target::external("w"), Target::carry()});
    check_scan_vjp_jvp<TypeParam>(scan_broadcast_plan(lower, upper, {1}),
                                  {Target::carry(), Target::external("w")});
  }
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda

#endif  // KARVEL_CUDA_EMULATOR
