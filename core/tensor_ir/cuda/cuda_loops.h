#pragma once
// Device loops: a fori or scan node whose body is a per-lane elementwise
// computation runs as one kernel with one thread per carry lane, in its
// forward, reverse and forward-over-reverse forms. Every per-lane quantity is
// one CUDA float expression rendered from a plan; the kernels paste them into
// fixed templates. Failures throw karvel::Error with their message.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region/region_types.h"

namespace karvel::tensor_ir::cuda {

// ---- Loop-body scalar expressions (loop_expressions.cpp) ----

// How an input of a rendered plan reaches the kernel: a text pasted as is
// ("carry", "cotangent", ...), or the capture array "capture_{}" at the
// element the lane reaches by broadcasting.
struct CudaElementwiseInput {
  struct Expression {
    std::string text;
  };
  struct Capture {
    uint64_t position;
  };
  std::variant<Expression, Capture> value;
  static CudaElementwiseInput expression(std::string text) { return {Expression{std::move(text)}}; }
  static CudaElementwiseInput capture(uint64_t position) { return {Capture{position}}; }
};
using CudaElementwiseBindings = std::map<std::string, CudaElementwiseInput, std::less<>>;
using CudaCapturePositions = std::map<std::string, uint64_t, std::less<>>;

// One half of a packed scan carry: the half number and the lanes per half.
struct CudaHalf {
  uint64_t half;
  uint64_t lanes;
  auto operator<=>(const CudaHalf&) const = default;
};

// Memoised statements of one rendering: every node once per half context.
class CudaScalarExpressionBuilder {
 public:
  std::optional<std::string> lookup(NodeId node, std::optional<CudaHalf> half) const;
  std::string emit(NodeId node, std::optional<CudaHalf> half, const std::string& expression);
  // "([&]() -> float { statements return result; }())"
  std::string finish(const std::string& result) const;

 private:
  std::map<std::pair<NodeId, std::optional<CudaHalf>>, std::string> memo_;
  std::vector<std::string> statements_;
};

std::string cuda_fori_body_expression(const TensorForiExecutionPlan& plan, NodeId node,
                                      const CudaCapturePositions& positions,
                                      std::span<const uint64_t> lane_shape);
std::string cuda_scan_body_expression_in_half(const TensorScanExecutionPlan& plan, NodeId node,
                                              const CudaCapturePositions& positions,
                                              std::span<const uint64_t> lane_shape,
                                              std::string_view carry_variable,
                                              std::optional<CudaHalf> half);
std::string cuda_elementwise_plan_expression_with_index(const TensorExecutionPlan& plan,
                                                        NodeId node,
                                                        const CudaElementwiseBindings& bindings,
                                                        std::span<const uint64_t> lane_shape,
                                                        std::string_view index);
uint64_t cuda_scan_packed_stride(std::span<const uint64_t> reference,
                                 std::span<const uint64_t> packed);
std::string cuda_scan_packed_half_lane(uint64_t half, uint64_t lanes);
bool cuda_scan_uses_packed_halves(const TensorExecutionPlan& plan);
bool cuda_shapes_match_without_leading_units(std::span<const uint64_t> a,
                                             std::span<const uint64_t> b);

// ---- Lowerability (loop_lowerability.cpp) ----

void cuda_fori_body_is_lowerable(const TensorForiExecutionPlan& plan);
void cuda_scan_body_is_lowerable(const TensorScanExecutionPlan& plan);

// ---- Forward kernels (loop_kernels.cpp) ----

CudaCapturePositions cuda_capture_positions(const TensorCaptureList& captures);
std::string cuda_fori_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                         const TensorCaptureList& captures);
std::string cuda_scan_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                         const TensorCaptureList& captures);
std::string cuda_fori_jvp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                             const TensorCaptureList& captures);
std::pair<std::string, std::string> cuda_fori_jvp_expressions(const TensorForiExecutionPlan& plan,
                                                              const TensorCaptureList& captures);
std::map<std::string, std::string, std::less<>> cuda_fori_jvp_tangent_names(
    const TensorForiExecutionPlan& plan);
void cuda_fori_jvp_is_lowerable(const TensorForiExecutionPlan& plan);

// ---- Reverse plans and groups (loop_reverse_plans.cpp) ----

TensorExecutionPlan cuda_fori_vjp_plan(const TensorForiExecutionPlan& plan,
                                       const TensorForiVjpTarget& target);
TensorExecutionPlan cuda_scan_vjp_plan(const TensorScanExecutionPlan& plan,
                                       const TensorScanVjpTarget& target, uint64_t output,
                                       std::string_view cotangent_name);
std::pair<TensorExecutionPlan, TensorExecutionPlan> cuda_scan_vjp_plans(
    const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target);
std::optional<NodeId> cuda_scan_direct_broadcast_output_input(const TensorScanExecutionPlan& plan);
NodeId cuda_vjp_elementwise_output_node(const TensorNodeList& nodes, NodeId output,
                                        std::span<const uint64_t> target_shape,
                                        std::span<const uint64_t> lane_shape);

template <typename Target>
struct CudaLoopGroupMember {
  NodeId node;
  const Target* target;
};
std::vector<CudaLoopGroupMember<TensorForiVjpTarget>> cuda_fori_vjp_group(
    const TensorExecutionPlan& plan, uint64_t group);
std::vector<CudaLoopGroupMember<TensorScanVjpTarget>> cuda_scan_vjp_group(
    const TensorExecutionPlan& plan, uint64_t group);
std::vector<CudaLoopGroupMember<TensorScanVjpTarget>> cuda_scan_vjp_jvp_group(
    const TensorExecutionPlan& plan, uint64_t group);

// ---- Carry tape (loop_tape.cpp) ----

std::optional<uint64_t> cuda_loop_checkpoint_block(
    uint64_t lower, uint64_t upper, std::span<const uint64_t> carry_shape,
    const TensorCaptureShapes& external_captures,
    std::optional<std::span<const uint64_t>> step_output_shape, bool enabled);
std::optional<uint64_t> cuda_loop_tape_states(uint64_t lower, uint64_t upper,
                                              std::optional<uint64_t> block);
// (forward text, restore text)
std::pair<std::string, std::string> cuda_loop_tape_source(
    uint64_t lower, uint64_t upper, std::string_view count_name, std::string_view step,
    std::optional<std::string_view> tangent_step, std::optional<uint64_t> block);

// ---- Reverse kernels (loop_vjp_kernels.cpp) ----

std::string cuda_fori_vjp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                             const TensorCaptureList& captures,
                                             const TensorForiVjpTarget& target);
std::string cuda_scan_vjp_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                             const TensorCaptureList& captures,
                                             const TensorScanVjpTarget& target);
std::string cuda_fori_vjp_group_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                              const TensorCaptureList& captures,
                                              std::span<const TensorForiVjpTarget> targets);
std::string cuda_scan_vjp_group_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                              const TensorCaptureList& captures,
                                              std::span<const TensorScanVjpTarget> targets);

// ---- Forward over reverse (loop_vjp_jvp.cpp) ----

void cuda_fori_vjp_jvp_is_lowerable(const TensorForiVjpJvpExecutionPlan& plan);
void cuda_scan_vjp_jvp_is_lowerable(const TensorScanVjpJvpExecutionPlan& plan);
TensorExecutionPlan cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(
    const TensorScanVjpJvpExecutionPlan& plan, const TensorScanVjpTarget& target);
std::string cuda_fori_vjp_jvp_node_kernel_source(NodeId id,
                                                 const TensorForiVjpJvpExecutionPlan& plan,
                                                 const TensorCaptureList& captures,
                                                 const TensorForiVjpTarget& target);
std::string cuda_scan_vjp_jvp_group_kernel_source(NodeId id,
                                                  const TensorScanVjpJvpExecutionPlan& plan,
                                                  const TensorCaptureList& captures,
                                                  std::span<const TensorScanVjpTarget> targets);

// The loop kernel that the program carries for the group of loop node `id`
// (program_source.cpp): the group's kernel under its first member's name, or
// the node's own kernel for the kinds without groups; empty for Cond and While.
std::string cuda_loop_group_kernel_source(const TensorExecutionPlan& plan, NodeId id);

// ---- Validation (validation.cpp) ----

// The refused operation's name and the message.
struct CudaValidationError {
  std::string op;
  std::string message;
  bool operator==(const CudaValidationError&) const = default;
};
std::optional<CudaValidationError> validate_cuda_plan(const TensorExecutionPlan& plan);
std::optional<CudaValidationError> validate_cuda_float64_plan(const TensorExecutionPlan& plan);

// Not a loop, a loop that lowers to one device kernel, or one that does not (with why).
struct CudaLoopLowering {
  enum class Outcome : uint8_t { NotCandidate, Lowerable, NotLowerable };
  Outcome outcome;
  std::string reason;
};
// The loop node alone: a grouped kind counts as a group of its own target.
CudaLoopLowering cuda_fused_loop_lowering(const TensorOp& op);
// Loop node `id` within its plan: a grouped kind must also give the kernel of
// its whole group, as the program generator writes it. Validation decides by
// this form, so a plan that passes it always generates.
CudaLoopLowering cuda_fused_loop_lowering(const TensorExecutionPlan& plan, NodeId id);

}  // namespace karvel::tensor_ir::cuda
