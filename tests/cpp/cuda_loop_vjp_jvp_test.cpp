// Forward over reverse on the device: which ForiVjpJvp and ScanVjpJvp plans
// lower to one kernel, the output-path directional plan of a scan whose step
// output broadcasts from the carry, and what the kernels refuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda_loop_vjp_test_fixtures.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {
namespace {

using namespace loop_vjp_testing;
using ::karvel::testing::error_message;
using FT = TensorForiVjpTarget;
using ST = TensorScanVjpTarget;

// c' = c * w + i over carry [4], w of shape `w_shape`.
TensorForiExecutionPlan fori_over(const Shape& w_shape) {
  // The body adds the loop index i to c * w, so i feeds the body but is never a capture. Bounds 0
  // and 3 run steps 0, 1 and 2.
  TensorIr g;
  NodeId c = g.input_typed("c", {4}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", w_shape, F::F64);
  return TensorForiExecutionPlan::create(0, 3, plan_over(g, {g.add(g.mul(c, w), i)}), "c", "i");
}

TEST(CudaForiVjpJvp, LowerabilityAndItsMessages) {
  auto plan = TensorForiVjpJvpExecutionPlan::create(fori_over({4}), "ns");
  // A [4] capture matches the [4] carry, so the plan lowers.
  EXPECT_NO_THROW(cuda_fori_vjp_jvp_is_lowerable(plan));
  // Captures must have the carry's shape exactly: lanes never meet.
  EXPECT_EQ(
      error_message([&] {
        // On a Fori kernel a [1] capture is refused, unlike the scan case further down, where it
        // broadcasts.
        cuda_fori_vjp_jvp_is_lowerable(TensorForiVjpJvpExecutionPlan::create(fori_over({1}), "ns"));
      }),
      "CUDA Fori VJP JVP capture \"w\" shape [1] must match carry shape [4]");
  // Copies of the plan are edited one field at a time, so each refusal comes from exactly one
  // missing or extra entry.
  auto no_cotangent_tangent = plan;
  // Erasing the tangent entry keyed by the cotangent name leaves the reverse sweep with no
  // cotangent tangent input.
  no_cotangent_tangent.tangent_names.erase(plan.cotangent_name);
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_jvp_is_lowerable(no_cotangent_tangent); }),
            "CUDA Fori VJP JVP has no cotangent tangent name");
  auto index_tangent = plan;
  // A tangent for the loop index is refused because i names no capture.
  index_tangent.tangent_names.emplace("i", "ns_index_tangent");
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_jvp_is_lowerable(index_tangent); }),
            "CUDA Fori VJP JVP has no capture \"i\"");
}

TEST(CudaForiVjpJvp, KernelRefusals) {
  auto plan = TensorForiVjpJvpExecutionPlan::create(fori_over({4}), "ns");
  // w is the only capture bound, so it takes capture_0 and its tangent takes capture_1.
  TensorCaptureList captures = {{"w", 3}};
  std::string text = cuda_fori_vjp_jvp_node_kernel_source(8, plan, captures, FT::external("w"));
  // Two captures' worth of parameters: the capture, then its tangent.
  EXPECT_NE(text.find("karvel_node_8(const float* capture_0, const float* capture_1, const float* "
                      "initial_carry, "),
            std::string::npos);
  // The capture target ends by storing its accumulated gradient, followed by the same spliced
  // closing brace as the golden VJP-JVP kernel.
  EXPECT_NE(text.find("            out[index] = gradient;\n\\\n        }\n"), std::string::npos);
  // A tangent input whose capture the node does not bind.
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_jvp_node_kernel_source(8, plan, {}, FT::carry()); }),
            "CUDA Fori VJP JVP has no capture \"w\"");
  auto no_w = plan;
  no_w.gradient_tangent_plans.erase("w");
  EXPECT_EQ(error_message([&] {
              cuda_fori_vjp_jvp_node_kernel_source(8, no_w, captures, FT::external("w"));
            }),
            "CUDA Fori VJP JVP has no directional gradient plan for \"w\"");
  auto no_carry = plan;
  // The carry's directional plan, keyed by the carry name c, is required even though only w is
  // targeted.
  no_carry.gradient_tangent_plans.erase("c");
  EXPECT_EQ(error_message([&] {
              cuda_fori_vjp_jvp_node_kernel_source(8, no_carry, captures, FT::external("w"));
            }),
            "CUDA Fori VJP JVP has no carry directional gradient plan");
}

TEST(CudaScanVjpJvp, LowerabilityAndTheDirectionalPlan) {
  // A scalar-like capture broadcasts on a scan.
  auto broadcast_capture =
      TensorScanVjpJvpExecutionPlan::create(scan_broadcast_plan(0, 2, {1}), "ns");
  // A [1] capture lowers on a scan, where the kernels read it at element 0 in every lane.
  EXPECT_NO_THROW(cuda_scan_vjp_jvp_is_lowerable(broadcast_capture));
  auto equal = TensorScanVjpJvpExecutionPlan::create(scan_equal_plan(0, 2), "ns");
  EXPECT_NO_THROW(cuda_scan_vjp_jvp_is_lowerable(equal));
  auto index_tangent = equal;
  index_tangent.tangent_names.emplace("i", "ns_index_tangent");
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_jvp_is_lowerable(index_tangent); }),
            "CUDA Scan VJP JVP has no capture \"i\"");
  auto stray = equal;
  // An entry keyed by the index in carry_gradient_tangent_plans is refused just like an index
  // tangent, even though it holds a valid plan copied from w's.
  stray.carry_gradient_tangent_plans.emplace("i", equal.carry_gradient_tangent_plans.at("w"));
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_jvp_is_lowerable(stray); }),
            "CUDA Scan VJP JVP has no capture \"i\"");

  EXPECT_EQ(error_message([&] {
              // The direct-broadcast directional plan applies only when the step output has more
              // lanes than the carry, so the equal-lane plan is refused.
              cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(equal, ST::carry());
            }),
            "CUDA Scan VJP JVP direct-broadcast directional plan requires unequal output lanes");
  EXPECT_EQ(error_message([&] {
              cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(broadcast_capture,
                                                                         ST::external("zz"));
            }),
            "CUDA Scan VJP JVP body has no output gradient for \"zz\"");
  // The plan differentiates the carry-shaped operand: its cotangent has the carry's lanes.
  TensorExecutionPlan directional =
      cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(broadcast_capture, ST::carry());
  EXPECT_EQ(directional.output_shape(), (Shape{3}));
  EXPECT_EQ(directional.input_shape(broadcast_capture.output_cotangent_name), (Shape{3}));
}

TEST(CudaScanVjpJvp, GroupKernelStoresAndRefusals) {
  // Carry [4]; captures of shape [4] and [1].
  TensorIr g;
  NodeId c = g.input_typed("c", {4}, F::F64);
  g.input_typed("i", {}, F::F64);
  NodeId a = g.input_typed("a", {4}, F::F64);
  NodeId b = g.input_typed("b", {1}, F::F64);
  NodeId next = g.add(g.mul(c, a), b);
  // The step output next * a has the carry's shape, so the text reads output cotangents at row
  // step times carry_count plus index rather than gathering.
  auto scan = TensorScanExecutionPlan::create(0, 2, plan_over(g, {next, g.mul(next, a)}), "c", "i");
  auto plan = TensorScanVjpJvpExecutionPlan::create(scan, "ns");
  TensorCaptureList captures = {{"a", 5}, {"b", 6}};
  std::vector<ST> targets = {ST::carry(), ST::external("a"), ST::external("b")};
  // Three targets give out_0 to out_2 and one accumulator per position, the carry's included.
  std::string text = cuda_scan_vjp_jvp_group_kernel_source(9, plan, captures, targets);
  EXPECT_NE(text.find("float* out_0, float* out_1, float* out_2, unsigned long long carry_count, "
                      "unsigned long long output_count) {\n"),
            std::string::npos);
  EXPECT_NE(text.find("float gradient_0 = 0.0f; float gradient_1 = 0.0f; float gradient_2 = "
                      "0.0f; \n"),
            std::string::npos);
  EXPECT_NE(text.find("float output_cotangent_step = output_cotangent[(step - 0ULL) * "
                      "carry_count + index]; float output_cotangent_tangent_step = "
                      "output_cotangent_tangent[(step - 0ULL) * carry_count + index]; "),
            std::string::npos);
  // The carry target writes carry_cotangent_tangent, the [4] capture a stores its per-lane
  // gradient_1, and the [1] capture b adds gradient_2 atomically into its single element.
  EXPECT_NE(text.find("\nout_0[index] = carry_cotangent_tangent; out_1[index] = gradient_1; "
                      "atomicAdd(out_2 + 0ULL, gradient_2); \n}\n"),
            std::string::npos);

  EXPECT_EQ(error_message([&] { cuda_scan_vjp_jvp_group_kernel_source(9, plan, captures, {}); }),
            "CUDA Scan VJP JVP group has no targets");
  std::vector<ST> unknown = {ST::external("zz")};
  EXPECT_EQ(
      error_message([&] { cuda_scan_vjp_jvp_group_kernel_source(9, plan, captures, unknown); }),
      "CUDA Scan VJP JVP has no capture \"zz\"");
  std::vector<ST> just_a = {ST::external("a")};
  // Each call removes one directional plan from either the carry path or the output path, then
  // renders a group that targets only a.
  auto without = [&](bool carry_path, const std::string& name) {
    auto edited = plan;
    (carry_path ? edited.carry_gradient_tangent_plans : edited.output_gradient_tangent_plans)
        .erase(name);
    return error_message(
        [&] { cuda_scan_vjp_jvp_group_kernel_source(9, edited, captures, just_a); });
  };
  EXPECT_EQ(without(true, "a"), "CUDA Scan VJP JVP has no carry directional plan for \"a\"");
  EXPECT_EQ(without(false, "a"), "CUDA Scan VJP JVP has no output directional plan for \"a\"");
  // Both paths need plans for a and for the carry c, even when only a is targeted.
  EXPECT_EQ(without(true, "c"), "CUDA Scan VJP JVP has no carry directional carry plan");
  EXPECT_EQ(without(false, "c"), "CUDA Scan VJP JVP has no output directional carry plan");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
