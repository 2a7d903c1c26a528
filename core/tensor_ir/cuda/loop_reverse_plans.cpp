// The reverse plans of a device loop body (its symbolic VJP for one target,
// compiled and checked to render per lane), the direct-broadcast rule of a
// scan's step output, the per-lane contribution below the reductions of a
// broadcast capture's gradient, and the groups of reverse-mode loop nodes
// that one kernel launch serves.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/loop_reverse_support.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir::cuda {

using namespace reverse_loops;

namespace reverse_loops {

// Produces the same text as the forward kernels' parameter list: one const float pointer per
// capture, each followed by a comma and space, and empty for zero captures.
std::string capture_parameters(uint64_t count) {
  std::string text;
  for (uint64_t k = 0; k < count; ++k) text += fmt::format("const float* capture_{}, ", k);
  return text;
}

// Binds carry and index to the kernel's carry and loop_index, and the cotangent input to the given
// expression text. Each capture is bound to its position from cuda_capture_positions, so a name
// listed twice binds to its last position.
CudaElementwiseBindings region_gradient_bindings(std::string_view carry_name,
                                                 std::string_view index_name,
                                                 std::string_view cotangent_input,
                                                 std::string_view cotangent_text,
                                                 const TensorCaptureList& captures) {
  CudaElementwiseBindings bindings;
  bindings.insert_or_assign(std::string(carry_name), CudaElementwiseInput::expression("carry"));
  bindings.insert_or_assign(std::string(index_name),
                            CudaElementwiseInput::expression("loop_index"));
  bindings.insert_or_assign(std::string(cotangent_input),
                            CudaElementwiseInput::expression(std::string(cotangent_text)));
  for (const auto& [name, position] : cuda_capture_positions(captures)) {
    bindings.insert_or_assign(name, CudaElementwiseInput::capture(position));
  }
  return bindings;
}

}  // namespace reverse_loops

namespace {

// Throws for the first external capture whose shape cannot broadcast to the carry.
void check_captures_broadcast(const TensorCaptureShapes& externals, const Shape& carry) {
  for (const auto& [name, shape] : externals) {
    if (!broadcasts_to(shape, carry)) {
      throw Error(fmt::format("capture {} shape {} cannot broadcast to carry shape {}",
                              text::quoted(name), text::shape(shape), text::shape(carry)));
    }
  }
}

// Carry, index and the reserved cotangent by their kernel names; the
// external captures numbered in name order.
CudaElementwiseBindings check_bindings(std::string_view carry_name, std::string_view index_name,
                                       std::string_view cotangent_name,
                                       const TensorCaptureShapes& externals) {
  CudaElementwiseBindings bindings;
  bindings.insert_or_assign(std::string(carry_name), CudaElementwiseInput::expression("carry"));
  bindings.insert_or_assign(std::string(index_name),
                            CudaElementwiseInput::expression("loop_index"));
  bindings.insert_or_assign(std::string(cotangent_name),
                            CudaElementwiseInput::expression("cotangent"));
  uint64_t position = 0;
  for (const auto& [name, shape] : externals) {
    bindings.insert_or_assign(name, CudaElementwiseInput::capture(position++));
  }
  return bindings;
}

// A target with no external name is the carry and takes the carry shape. A named target takes its
// capture's shape, or throws with the missing text followed by the quoted name.
const Shape& target_shape_or(const TensorCaptureShapes& externals, const std::string* external,
                             const Shape& carry, std::string_view missing) {
  if (!external) return carry;
  auto it = externals.find(*external);
  if (it == externals.end()) throw Error(fmt::format("{} {}", missing, text::quoted(*external)));
  return it->second;
}

}  // namespace

// The body is checked as a fori body, then captures must broadcast to the carry. The cotangent
// name must also be free, so the VJP's cotangent input cannot alias a capture. Only then is the
// VJP of the body output taken and the target's gradient compiled.
TensorExecutionPlan cuda_fori_vjp_plan(const TensorForiExecutionPlan& plan,
                                       const TensorForiVjpTarget& target) {
  cuda_fori_body_is_lowerable(plan);
  Shape carry = plan.carry_shape();
  check_captures_broadcast(plan.external_captures, carry);
  if (plan.body.captures.count(kForiCotangent)) {
    throw Error("CUDA Fori VJP internal cotangent name collides with a body capture");
  }
  const TensorExecutionPlan& body = plan.body.plan;
  SymbolicVjp vjp = body.graph_view().symbolic_vjp(body.output_node_id, kForiCotangent);
  std::string name = target_name(target, plan.carry_name);
  auto gradient = vjp.gradients.find(name);
  if (gradient == vjp.gradients.end()) {
    throw Error(fmt::format("CUDA Fori VJP body has no gradient for {}", text::quoted(name)));
  }
  TensorExecutionPlan reverse = compile_cpu(vjp.graph, gradient->second);
  CudaElementwiseBindings bindings =
      check_bindings(plan.carry_name, plan.index_name, kForiCotangent, plan.external_captures);
  const Shape& target_shape = target_shape_or(plan.external_captures, target.external_name(), carry,
                                              "CUDA Fori VJP has no capture");
  // For a capture target smaller than the carry, the gradient ends in reductions. The node found
  // below them carries the per-lane contribution.
  NodeId contribution =
      cuda_vjp_elementwise_output_node(*reverse.nodes, reverse.output_node_id, target_shape, carry);
  // The contribution is rendered only so that rendering errors throw here. The text is discarded
  // and the compiled reverse plan is returned.
  cuda_elementwise_plan_expression_with_index(reverse, contribution, bindings, carry, "index");
  return reverse;
}

// Output 0 differentiates the next-carry result and output 1 the step output, each against its own
// cotangent input name.
TensorExecutionPlan cuda_scan_vjp_plan(const TensorScanExecutionPlan& plan,
                                       const TensorScanVjpTarget& target, uint64_t output,
                                       std::string_view cotangent_name) {
  cuda_scan_body_is_lowerable(plan);
  Shape carry = plan.carry_shape();
  check_captures_broadcast(plan.external_captures, carry);
  if (plan.body.captures.count(cotangent_name)) {
    throw Error("CUDA Scan VJP internal cotangent name collides with a body capture");
  }
  const TensorExecutionPlan& body = plan.body.plan;
  if (output >= body.output_node_ids.size()) {
    throw Error(fmt::format("CUDA Scan VJP body output {} is missing", output));
  }
  NodeId differentiated = body.output_node_ids[output];
  // When the step output has more lanes than the carry, the VJP is taken of the carry-shaped input
  // of its broadcast, so the lanes are the carry's.
  if (output == 1) {
    if (auto operand = cuda_scan_direct_broadcast_output_input(plan)) differentiated = *operand;
  }
  // This lane shape, not always the carry's, drives both the reduction search and the rendering
  // check.
  Shape lane = (*body.nodes)[differentiated].shape;
  SymbolicVjp vjp = body.graph_view().symbolic_vjp(differentiated, cotangent_name);
  std::string name = target_name(target, plan.carry_name);
  auto gradient = vjp.gradients.find(name);
  if (gradient == vjp.gradients.end()) {
    throw Error(fmt::format("CUDA Scan VJP body has no gradient for {}", text::quoted(name)));
  }
  TensorExecutionPlan reverse = compile_cpu(vjp.graph, gradient->second);
  CudaElementwiseBindings bindings =
      check_bindings(plan.carry_name, plan.index_name, cotangent_name, plan.external_captures);
  const Shape& target_shape = target_shape_or(plan.external_captures, target.external_name(), carry,
                                              "CUDA Scan VJP has no capture");
  NodeId contribution =
      cuda_vjp_elementwise_output_node(*reverse.nodes, reverse.output_node_id, target_shape, lane);
  cuda_elementwise_plan_expression_with_index(reverse, contribution, bindings, lane, "index");
  return reverse;
}

std::pair<TensorExecutionPlan, TensorExecutionPlan> cuda_scan_vjp_plans(
    const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target) {
  // The carry path and the step-output path use distinct cotangent names, so each reverse plan has
  // a single cotangent input.
  TensorExecutionPlan carry_path = cuda_scan_vjp_plan(plan, target, 0, kScanCarryCotangent);
  TensorExecutionPlan output_path = cuda_scan_vjp_plan(plan, target, 1, kScanOutputCotangent);
  return {std::move(carry_path), std::move(output_path)};
}

// Returns nullopt when output and carry have equal element counts. Otherwise the step output node
// must itself be a Broadcast of a node shaped exactly like the carry, whose id is returned; any
// other form throws.
std::optional<NodeId> cuda_scan_direct_broadcast_output_input(const TensorScanExecutionPlan& plan) {
  Shape carry = plan.carry_shape();
  const TensorExecutionPlan& body = plan.body.plan;
  // A scan body always has two outputs; a plan that breaks that is refused
  // rather than read past its output list.
  if (body.output_node_ids.size() < 2) throw Error("Scan body output is missing");
  const TensorNode& output = (*body.nodes)[body.output_node_ids[1]];
  // Equal counts end here even with different shapes: carry [2, 3] with output [6] gives nullopt.
  if (element_count(output.shape) == element_count(carry)) return std::nullopt;
  if (const auto* broadcast = std::get_if<ops::Broadcast>(&output.op)) {
    if (same_shape((*body.nodes)[broadcast->input].shape, carry)) return broadcast->input;
  }
  throw Error(
      "CUDA Scan VJP with unequal output and carry lanes requires a direct broadcast from the "
      "carry shape");
}

// Finds the node holding the per-lane contribution of a gradient whose target broadcasts onto the
// lanes. Equal shapes return the output at once. Otherwise the walk follows Sum, SumAxis and
// Reshape inputs down to the first other node, which must have as many elements as the lane shape.
NodeId cuda_vjp_elementwise_output_node(const TensorNodeList& nodes, NodeId output,
                                        std::span<const uint64_t> target_shape,
                                        std::span<const uint64_t> lane_shape) {
  if (same_shape(target_shape, lane_shape)) return output;
  if (!broadcasts_to(target_shape, lane_shape)) {
    throw Error(fmt::format("CUDA VJP target shape {} cannot broadcast to element shape {}",
                            text::shape(target_shape), text::shape(lane_shape)));
  }
  NodeId current = output;
  while (true) {
    // A node id past the list ends the walk with an error instead of a read past the list.
    if (current >= nodes.size())
      throw Error(fmt::format("CUDA VJP output node {} is missing", current));
    const TensorOp& op = nodes[current].op;
    if (const auto* sum = std::get_if<ops::Sum>(&op)) {
      current = sum->input;
    } else if (const auto* sum_axis = std::get_if<ops::SumAxis>(&op)) {
      current = sum_axis->input;
    } else if (const auto* reshape = std::get_if<ops::Reshape>(&op)) {
      current = reshape->input;
    } else {
      break;
    }
  }
  const TensorNode& stop = nodes[current];
  // With target [3] and lane [2, 3], a gradient that is a SumAxis of a [2, 3] node stops the walk
  // there, and 6 equals 6. Stopping at a [3] node would throw.
  if (element_count(stop.shape) == element_count(lane_shape)) return current;
  throw Error(fmt::format(
      "CUDA broadcast VJP reduction did not expose an elementwise contribution of shape {}; "
      "stopped at {} with shape {}",
      text::shape(lane_shape), op_debug(stop.op), text::shape(stop.shape)));
}

namespace {

// The reverse-mode region nodes of one kind that carry `group`, in node
// order, after checking that they share their bindings.
template <typename Kind, typename Target, typename Same>
std::vector<CudaLoopGroupMember<Target>> loop_group(const TensorExecutionPlan& plan, uint64_t group,
                                                    Same same_bindings, std::string_view label,
                                                    std::string_view mixed) {
  // Each member holds the node id and a pointer to the target stored inside that node's region
  // object, so it stays usable only while that region lives.
  std::vector<CudaLoopGroupMember<Target>> members;
  const RegionNode* first = nullptr;
  const TensorNodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (!region) continue;
    const auto* kind = std::get_if<Kind>(&region->region->kind);
    if (!kind || kind->group != group) continue;
    // The first matching node is the reference, and each later one is compared with it alone. A
    // mismatch throws naming the group and the mixed label.
    if (!first) {
      first = region->region.get();
    } else if (!same_bindings(*first, std::get<Kind>(first->kind), *region->region, *kind)) {
      throw Error(fmt::format("{} group {} mixes incompatible {}", label, group, mixed));
    }
    members.push_back({id, &kind->target});
  }
  // A group id matching no node throws, so callers always receive at least one member.
  if (members.empty()) throw Error(fmt::format("{} group {} has no result nodes", label, group));
  return members;
}

}  // namespace

std::vector<CudaLoopGroupMember<TensorForiVjpTarget>> cuda_fori_vjp_group(
    const TensorExecutionPlan& plan, uint64_t group) {
  // Members may differ in target but must share the carry, the output cotangent and the captures.
  return loop_group<region_kind::ForiVjp, TensorForiVjpTarget>(
      plan, group,
      [](const RegionNode& a, const region_kind::ForiVjp& ka, const RegionNode& b,
         const region_kind::ForiVjp& kb) {
        return ka.carry == kb.carry && ka.output_cotangent == kb.output_cotangent &&
               a.captures == b.captures;
      },
      "CUDA Fori VJP", "loop bindings");
}

std::vector<CudaLoopGroupMember<TensorScanVjpTarget>> cuda_scan_vjp_group(
    const TensorExecutionPlan& plan, uint64_t group) {
  // Scan members must also share the final-carry cotangent.
  return loop_group<region_kind::ScanVjp, TensorScanVjpTarget>(
      plan, group,
      [](const RegionNode& a, const region_kind::ScanVjp& ka, const RegionNode& b,
         const region_kind::ScanVjp& kb) {
        return ka.carry == kb.carry && ka.final_carry_cotangent == kb.final_carry_cotangent &&
               ka.output_cotangent == kb.output_cotangent && a.captures == b.captures;
      },
      "CUDA Scan VJP", "scan bindings");
}

std::vector<CudaLoopGroupMember<TensorScanVjpTarget>> cuda_scan_vjp_jvp_group(
    const TensorExecutionPlan& plan, uint64_t group) {
  // Members of this group must additionally share the carry tangent, the tangents of both
  // cotangents, and the tangent captures.
  return loop_group<region_kind::ScanVjpJvp, TensorScanVjpTarget>(
      plan, group,
      [](const RegionNode& a, const region_kind::ScanVjpJvp& ka, const RegionNode& b,
         const region_kind::ScanVjpJvp& kb) {
        return ka.carry == kb.carry && ka.carry_tangent == kb.carry_tangent &&
               ka.final_carry_cotangent == kb.final_carry_cotangent &&
               ka.final_carry_cotangent_tangent == kb.final_carry_cotangent_tangent &&
               ka.output_cotangent == kb.output_cotangent &&
               ka.output_cotangent_tangent == kb.output_cotangent_tangent &&
               a.captures == b.captures && a.tangent_captures == b.tangent_captures;
      },
      "CUDA Scan VJP JVP", "bindings");
}

}  // namespace karvel::tensor_ir::cuda
