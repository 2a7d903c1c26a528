// Forward over reverse on the device: whether a ForiVjpJvp or ScanVjpJvp
// node lowers to one per-lane kernel, the output-path directional plan of a
// scan whose step output broadcasts from a carry-shaped node, and the two
// kernels. Each lane sweeps (carry, carry tangent) forward over two tapes,
// then (cotangent, cotangent tangent) backward, accumulating the tangents of
// the capture gradients.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda/loop_reverse_support.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir::cuda {

using namespace reverse_loops;

namespace {

// The body's forward-mode plan at `output`, compiled for [value, tangent].
TensorExecutionPlan forward_mode_plan(const TensorExecutionPlan& body, NodeId output,
                                      const TensorNameMap& tangent_inputs) {
  // Binding the three results by position matters: the compiled plan lists the value node first
  // and the tangent node second, so the kernel sources read `output_node_ids[0]` as the next carry
  // and `output_node_ids[1]` as its tangent.
  auto [graph, value, tangent] =
      body.graph_view().symbolic_jvp_with_tangent_inputs(output, tangent_inputs);
  std::vector<NodeId> outputs = {value, tangent};
  return compile_plan(graph, outputs, false).plan;
}

// Carry, index and captures by their kernel names; the carry's tangent as
// "carry_tangent" and the tangent of the capture at position k as capture
// n + k, n being the number of captures.
CudaElementwiseBindings forward_bindings(std::string_view carry_name, std::string_view index_name,
                                         const CudaCapturePositions& positions, uint64_t n,
                                         const TensorNameMap& tangent_inputs,
                                         std::string_view label) {
  // Capture tangents are numbered after all n capture values, matching the 2n capture pointers
  // that `capture_parameters(2 * captures.size())` declares. For example, with n = 3 the tangent
  // of capture 1 is bound to capture 4.
  CudaElementwiseBindings bindings;
  bindings.insert_or_assign(std::string(carry_name), CudaElementwiseInput::expression("carry"));
  bindings.insert_or_assign(std::string(index_name),
                            CudaElementwiseInput::expression("loop_index"));
  for (const auto& [name, k] : positions) {
    bindings.insert_or_assign(name, CudaElementwiseInput::capture(k));
  }
  // Any tangent input that names neither the carry nor a known capture throws. A cotangent's
  // tangent must therefore be kept out of `tangent_inputs` and bound separately.
  for (const auto& [input, tangent] : tangent_inputs) {
    if (input == carry_name) {
      bindings.insert_or_assign(tangent, CudaElementwiseInput::expression("carry_tangent"));
      continue;
    }
    auto position = positions.find(input);
    if (position == positions.end()) {
      throw Error(fmt::format("CUDA {} VJP JVP has no capture {}", label, text::quoted(input)));
    }
    bindings.insert_or_assign(tangent, CudaElementwiseInput::capture(n + position->second));
  }
  return bindings;
}

// The external captures numbered in name order, as the predicates see them.
CudaCapturePositions external_positions(const TensorCaptureShapes& externals) {
  // Positions are numbered in the iteration order of `externals`. The lowering checks use them
  // only to render expressions, while the kernel sources use `cuda_capture_positions(captures)`
  // instead.
  CudaCapturePositions positions;
  uint64_t k = 0;
  for (const auto& [name, shape] : externals) positions.emplace(name, k++);
  return positions;
}

// The cotangent's tangent is dropped because the forward sweep never sees the cotangent.
// `add_fori_gradient_bindings` binds it once the forward expressions are rendered.
TensorNameMap fori_forward_tangents(const TensorForiVjpJvpExecutionPlan& plan) {
  TensorNameMap tangents = plan.tangent_names;
  tangents.erase(plan.cotangent_name);
  return tangents;
}

void add_fori_gradient_bindings(CudaElementwiseBindings& bindings,
                                const TensorForiVjpJvpExecutionPlan& plan) {
  // A missing cotangent tangent is an error for Fori, while the Scan bindings below treat both
  // cotangent tangents as optional.
  auto cotangent_tangent = plan.tangent_names.find(plan.cotangent_name);
  if (cotangent_tangent == plan.tangent_names.end()) {
    throw Error("CUDA Fori VJP JVP has no cotangent tangent name");
  }
  // The plan's cotangent name and the reserved `kForiCotangent` both resolve to the kernel's
  // `cotangent` local, so gradient plans written against either name render the same way.
  bindings.insert_or_assign(plan.cotangent_name, CudaElementwiseInput::expression("cotangent"));
  bindings.insert_or_assign(std::string(kForiCotangent),
                            CudaElementwiseInput::expression("cotangent"));
  bindings.insert_or_assign(cotangent_tangent->second,
                            CudaElementwiseInput::expression("cotangent_tangent"));
}

// Only tangents of body captures are kept, which leaves out both cotangent tangents. They are
// bound later by `add_scan_gradient_bindings`.
TensorNameMap scan_forward_tangents(const TensorScanVjpJvpExecutionPlan& plan) {
  TensorNameMap tangents;
  for (const auto& [input, tangent] : plan.tangent_names) {
    if (plan.scan_plan.body.captures.count(input)) tangents.emplace(input, tangent);
  }
  return tangents;
}

// `aggregate` picks the forms that a direct-broadcast kernel gathers per lane.
void add_scan_gradient_bindings(CudaElementwiseBindings& bindings,
                                const TensorScanVjpJvpExecutionPlan& plan, bool aggregate) {
  // These local names must match the variables declared by the per-step load text in
  // `cuda_scan_vjp_jvp_group_kernel_source`, which differs between the direct-broadcast and step
  // forms.
  std::string output = aggregate ? "output_cotangent_aggregate" : "output_cotangent_step";
  std::string output_tangent =
      aggregate ? "output_cotangent_tangent_aggregate" : "output_cotangent_tangent_step";
  bindings.insert_or_assign(plan.carry_cotangent_name,
                            CudaElementwiseInput::expression("carry_cotangent"));
  bindings.insert_or_assign(plan.output_cotangent_name, CudaElementwiseInput::expression(output));
  bindings.insert_or_assign(std::string(kScanCarryCotangent),
                            CudaElementwiseInput::expression("carry_cotangent"));
  bindings.insert_or_assign(std::string(kScanOutputCotangent),
                            CudaElementwiseInput::expression(output));
  // Each cotangent tangent is bound only when the plan names one; otherwise no binding is added.
  if (auto it = plan.tangent_names.find(plan.carry_cotangent_name);
      it != plan.tangent_names.end()) {
    bindings.insert_or_assign(it->second,
                              CudaElementwiseInput::expression("carry_cotangent_tangent"));
  }
  if (auto it = plan.tangent_names.find(plan.output_cotangent_name);
      it != plan.tangent_names.end()) {
    bindings.insert_or_assign(it->second, CudaElementwiseInput::expression(output_tangent));
  }
}

// "index" is the lane variable that every kernel declares.
std::string lane_expression(const TensorExecutionPlan& plan, NodeId node,
                            const CudaElementwiseBindings& bindings, const Shape& carry) {
  return cuda_elementwise_plan_expression_with_index(plan, node, bindings, carry, "index");
}

// The per-lane contribution of a gradient-tangent plan for a target shape.
std::string contribution_expression(const TensorExecutionPlan& plan, const Shape& target,
                                    const CudaElementwiseBindings& bindings, const Shape& carry) {
  // The node to render is chosen from the plan according to the target shape relative to the
  // carry, and then rendered as a lane expression.
  NodeId node = cuda_vjp_elementwise_output_node(*plan.nodes, plan.output_node_id, target, carry);
  return lane_expression(plan, node, bindings, carry);
}

const Shape& scan_target_shape(const TensorScanExecutionPlan& scan, const std::string& name,
                               const Shape& carry) {
  // The carry name is tested first, so a capture sharing the carry's name would resolve to the
  // carry shape. Names that are neither throw.
  if (name == scan.carry_name) return carry;
  auto it = scan.external_captures.find(name);
  if (it == scan.external_captures.end()) {
    throw Error(fmt::format("CUDA Scan VJP JVP has no capture {}", text::quoted(name)));
  }
  return it->second;
}

const Shape& scan_output_shape(const TensorScanExecutionPlan& scan) {
  const TensorExecutionPlan& body = scan.body.plan;
  // The body's second output is the per-step output, so a body with fewer than two outputs is
  // rejected.
  if (body.output_node_ids.size() < 2) throw Error("Scan body output is missing");
  return (*body.nodes)[body.output_node_ids[1]].shape;
}

}  // namespace

// The check throws on the first problem and otherwise returns nothing. It renders every expression
// the kernel will need and discards the text, so that rendering errors surface here.
void cuda_fori_vjp_jvp_is_lowerable(const TensorForiVjpJvpExecutionPlan& plan) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  cuda_fori_body_is_lowerable(loop);
  Shape carry = loop.carry_shape();
  for (const auto& [name, shape] : loop.external_captures) {
    // Fori captures must match the carry shape exactly; unlike Scan, no broadcasting is allowed.
    if (!same_shape(shape, carry)) {
      throw Error(fmt::format("CUDA Fori VJP JVP capture {} shape {} must match carry shape {}",
                              text::quoted(name), text::shape(shape), text::shape(carry)));
    }
  }
  TensorNameMap tangents = fori_forward_tangents(plan);
  TensorExecutionPlan forward =
      forward_mode_plan(loop.body.plan, loop.body.plan.output_node_id, tangents);
  CudaElementwiseBindings bindings =
      forward_bindings(loop.carry_name, loop.index_name, external_positions(loop.external_captures),
                       loop.external_captures.size(), tangents, "Fori");
  // The forward expressions are rendered before the gradient bindings are added, just as the
  // kernel does, so they cannot refer to the cotangent.
  for (NodeId output : forward.output_node_ids) lane_expression(forward, output, bindings, carry);
  add_fori_gradient_bindings(bindings, plan);
  for (const auto& [name, gradient] : plan.gradient_tangent_plans) {
    lane_expression(gradient, gradient.output_node_id, bindings, carry);
  }
}

// This follows the same render-and-discard pattern as the Fori check. Captures may broadcast to
// the carry here, and the output path is checked in one of two ways depending on whether a
// direct-broadcast operand exists.
void cuda_scan_vjp_jvp_is_lowerable(const TensorScanVjpJvpExecutionPlan& plan) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  cuda_scan_body_is_lowerable(scan);
  Shape carry = scan.carry_shape();
  const Shape& output_shape = scan_output_shape(scan);
  std::optional<NodeId> direct = cuda_scan_direct_broadcast_output_input(scan);
  // Both counts are discarded; the calls are made only for their checks.
  element_count(output_shape);
  element_count(carry);
  for (const auto& [name, shape] : scan.external_captures) {
    // Shapes are aligned on trailing axes. For example, a capture of [4] passes against a carry of
    // [3, 4], while [3] fails because 3 differs from 4.
    if (!broadcasts_to(shape, carry)) {
      throw Error(fmt::format("Scan capture {} shape {} cannot broadcast to carry shape {}",
                              text::quoted(name), text::shape(shape), text::shape(carry)));
    }
  }
  TensorNameMap tangents = scan_forward_tangents(plan);
  const TensorExecutionPlan& body = scan.body.plan;
  TensorExecutionPlan forward = forward_mode_plan(body, body.output_node_ids[0], tangents);
  CudaElementwiseBindings bindings =
      forward_bindings(scan.carry_name, scan.index_name, external_positions(scan.external_captures),
                       scan.external_captures.size(), tangents, "Scan");
  for (NodeId output : forward.output_node_ids) lane_expression(forward, output, bindings, carry);
  // The step forms are bound here even for a direct-broadcast scan; the kernel binds the aggregate
  // forms in that case.
  add_scan_gradient_bindings(bindings, plan, false);
  for (const auto& [name, gradient] : plan.carry_gradient_tangent_plans) {
    contribution_expression(gradient, scan_target_shape(scan, name, carry), bindings, carry);
  }
  // Without a direct-broadcast operand, the stored output-gradient tangent plans are checked. With
  // one, those plans are replaced by directional plans built for the carry and each external
  // capture.
  if (!direct) {
    for (const auto& [name, gradient] : plan.output_gradient_tangent_plans) {
      contribution_expression(gradient, scan_target_shape(scan, name, carry), bindings, carry);
    }
    return;
  }
  std::vector<TensorScanVjpTarget> targets = {TensorScanVjpTarget::carry()};
  for (const auto& [name, shape] : scan.external_captures) {
    targets.push_back(TensorScanVjpTarget::external(name));
  }
  for (const TensorScanVjpTarget& target : targets) {
    TensorExecutionPlan directional =
        cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(plan, target);
    // The shape is looked up by name, so each capture's directional contribution is rendered
    // against that capture's own shape.
    const Shape& shape = scan_target_shape(scan, target_name(target, scan.carry_name), carry);
    contribution_expression(directional, shape, bindings, carry);
  }
}

TensorExecutionPlan cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(
    const TensorScanVjpJvpExecutionPlan& plan, const TensorScanVjpTarget& target) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  std::optional<NodeId> operand = cuda_scan_direct_broadcast_output_input(scan);
  // The plan can only be built when the scan reports a carry-shaped operand that its step output
  // broadcasts from.
  if (!operand) {
    throw Error(
        "CUDA Scan VJP JVP direct-broadcast directional plan requires unequal output lanes");
  }
  std::string name = target_name(target, scan.carry_name);
  // Differentiating the carry-shaped operand makes the cotangent per lane:
  // the sum over the output elements that broadcast from that lane.
  SymbolicVjp vjp = scan.body.plan.graph_view().symbolic_vjp(*operand, plan.output_cotangent_name);
  // The target's gradient is looked up by its name in the body VJP, and a missing entry throws.
  auto gradient = vjp.gradients.find(name);
  if (gradient == vjp.gradients.end()) {
    throw Error(
        fmt::format("CUDA Scan VJP JVP body has no output gradient for {}", text::quoted(name)));
  }
  TensorNameMap tangents;
  // Tangents are kept for body captures and the output cotangent, but not the carry cotangent,
  // because this plan covers only the output path.
  for (const auto& [input, tangent] : plan.tangent_names) {
    if (scan.body.captures.count(input) || input == plan.output_cotangent_name) {
      tangents.emplace(input, tangent);
    }
  }
  auto [graph, value, tangent] =
      vjp.graph.symbolic_jvp_with_tangent_inputs(gradient->second, tangents);
  // Only the tangent of the gradient is compiled; the gradient's value is not needed by the
  // kernel.
  std::vector<NodeId> outputs = {tangent};
  return compile_plan(graph, outputs, false).plan;
}

std::string cuda_fori_vjp_jvp_node_kernel_source(NodeId id,
                                                 const TensorForiVjpJvpExecutionPlan& plan,
                                                 const TensorCaptureList& captures,
                                                 const TensorForiVjpTarget& target) {
  // The lowering check runs again here, so a failure throws before any text is built.
  cuda_fori_vjp_jvp_is_lowerable(plan);
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  Shape carry = loop.carry_shape();
  TensorNameMap tangents = fori_forward_tangents(plan);
  TensorExecutionPlan forward =
      forward_mode_plan(loop.body.plan, loop.body.plan.output_node_id, tangents);
  CudaElementwiseBindings bindings =
      forward_bindings(loop.carry_name, loop.index_name, cuda_capture_positions(captures),
                       captures.size(), tangents, "Fori");
  std::string carry_step = lane_expression(forward, forward.output_node_ids[0], bindings, carry);
  std::string tangent_step = lane_expression(forward, forward.output_node_ids[1], bindings, carry);
  add_fori_gradient_bindings(bindings, plan);
  // The next cotangent always follows the carry path of the VJP, whichever target is requested.
  TensorExecutionPlan reverse = cuda_fori_vjp_plan(loop, TensorForiVjpTarget::carry());
  std::string next_cotangent = lane_expression(reverse, reverse.output_node_id, bindings, carry);
  std::string name = target_name(target, loop.carry_name);
  auto gradient = plan.gradient_tangent_plans.find(name);
  if (gradient == plan.gradient_tangent_plans.end()) {
    throw Error(fmt::format("CUDA Fori VJP JVP has no directional gradient plan for {}",
                            text::quoted(name)));
  }
  std::string gradient_term =
      lane_expression(gradient->second, gradient->second.output_node_id, bindings, carry);
  // The carry's directional plan is required even when the target is a capture, because it
  // advances `cotangent_tangent` in every step.
  auto carry_gradient = plan.gradient_tangent_plans.find(loop.carry_name);
  if (carry_gradient == plan.gradient_tangent_plans.end()) {
    throw Error("CUDA Fori VJP JVP has no carry directional gradient plan");
  }
  std::string next_cotangent_tangent = lane_expression(
      carry_gradient->second, carry_gradient->second.output_node_id, bindings, carry);
  // A carry target stores the cotangent tangent left after the backward sweep, and its accumulated
  // `gradient` is not stored. A capture target stores the sum of its per-step terms.
  std::string store =
      target.is_carry() ? "out[index] = cotangent_tangent;" : "out[index] = gradient;";

  // The 2n capture pointers come first, values and then tangents, in the order `forward_bindings`
  // numbers them. `count` is both the lane bound and the stride of the tapes.
  std::string parameters = capture_parameters(2 * captures.size()) +
                           "const float* initial_carry, const float* initial_carry_tangent, const "
                           "float* output_cotangent, const float* output_cotangent_tangent, float* "
                           "carry_tape, float* carry_tangent_tape, float* out, unsigned long long "
                           "count";
  // Since the lowering check forces every capture to the carry shape, captures never disable
  // checkpointing here. Only `upper < lower` yields no block.
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      loop.lower, loop.upper, carry, loop.external_captures, std::nullopt, true);
  // Passing the tangent step makes both tapes be written and restored, and it makes the advance
  // compute both new values from the old pair.
  auto [forward_text, restore_text] = cuda_loop_tape_source(
      loop.lower, loop.upper, "count", carry_step, std::string_view(tangent_step), block);

  const std::string s(kSplice), i8(8, ' '), i12(12, ' '), i16(16, ' ');
  std::string text;
  text += reverse_kernel_opening(id, parameters, "count");
  text += i12 + "float carry_tangent = initial_carry_tangent[index];" + s;
  text += i12 + forward_text + "\n";
  text += "float cotangent = output_cotangent[index];" + s;
  text += i12 + "float cotangent_tangent = output_cotangent_tangent[index];" + s;
  text += i12 + "float gradient = 0.0f;" + s;
  // The sweep is opened with no extra declarations; `restore_text` reloads `carry` and
  // `carry_tangent` for the step before the body runs.
  text += reverse_sweep_head(loop.lower, loop.upper, "", restore_text);
  // `gradient` accumulates with the current cotangent pair before that pair is advanced.
  text += i16 + fmt::format("gradient += {};", gradient_term) + s;
  // Both new cotangent values are computed before either is assigned, so each one reads the pair
  // from the same step.
  text += i16 + fmt::format("float next_cotangent = {};", next_cotangent) + s;
  text += i16 + fmt::format("float next_cotangent_tangent = {};", next_cotangent_tangent) + s;
  text += i16 + "cotangent = next_cotangent;" + s;
  text += i16 + "cotangent_tangent = next_cotangent_tangent;" + s;
  text += i12 + "}" + s;
  // The store runs once per lane, after the sweep reaches `lower`.
  text += i12 + store + s;
  text += i8 + "}\n";
  return text;
}

// One kernel serves several targets: target i gets its own `gradient_i` accumulator and `out_i`
// pointer, while the forward sweep and the cotangent propagation are shared by all of them.
std::string cuda_scan_vjp_jvp_group_kernel_source(NodeId id,
                                                  const TensorScanVjpJvpExecutionPlan& plan,
                                                  const TensorCaptureList& captures,
                                                  std::span<const TensorScanVjpTarget> targets) {
  if (targets.empty()) throw Error("CUDA Scan VJP JVP group has no targets");
  cuda_scan_vjp_jvp_is_lowerable(plan);
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  Shape carry = scan.carry_shape();
  const Shape& output_shape = scan_output_shape(scan);
  std::optional<NodeId> direct = cuda_scan_direct_broadcast_output_input(scan);
  const TensorExecutionPlan& body = scan.body.plan;
  TensorNameMap tangents = scan_forward_tangents(plan);
  TensorExecutionPlan forward = forward_mode_plan(body, body.output_node_ids[0], tangents);
  CudaElementwiseBindings bindings =
      forward_bindings(scan.carry_name, scan.index_name, cuda_capture_positions(captures),
                       captures.size(), tangents, "Scan");
  std::string carry_step = lane_expression(forward, forward.output_node_ids[0], bindings, carry);
  std::string tangent_step = lane_expression(forward, forward.output_node_ids[1], bindings, carry);
  // The aggregate names are bound exactly when a direct-broadcast operand exists, matching the
  // load text chosen below.
  add_scan_gradient_bindings(bindings, plan, direct.has_value());

  // The carry-path and output-path terms of the carry target are summed into `nc`, the next carry
  // cotangent, inside the reverse loop.
  auto [carry_path, output_path] = cuda_scan_vjp_plans(scan, TensorScanVjpTarget::carry());
  std::string carry_term = lane_expression(carry_path, carry_path.output_node_id, bindings, carry);
  std::string output_term =
      lane_expression(output_path, output_path.output_node_id, bindings, carry);

  std::string declarations, accumulations, stores;
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string name = target_name(targets[i], scan.carry_name);
    const Shape* shape = &carry;
    if (!targets[i].is_carry()) {
      auto external = scan.external_captures.find(name);
      if (external == scan.external_captures.end()) {
        throw Error(fmt::format("CUDA Scan VJP JVP has no capture {}", text::quoted(name)));
      }
      shape = &external->second;
    }
    auto carry_plan = plan.carry_gradient_tangent_plans.find(name);
    if (carry_plan == plan.carry_gradient_tangent_plans.end()) {
      throw Error(fmt::format("CUDA Scan VJP JVP has no carry directional plan for {}",
                              text::quoted(name)));
    }
    TensorExecutionPlan output_plan;
    if (direct) {
      output_plan = cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(plan, targets[i]);
    } else {
      auto found = plan.output_gradient_tangent_plans.find(name);
      if (found == plan.output_gradient_tangent_plans.end()) {
        throw Error(fmt::format("CUDA Scan VJP JVP has no output directional plan for {}",
                                text::quoted(name)));
      }
      output_plan = found->second;
    }
    // Each target's per-step term is the sum of its carry-path and output-path directional
    // contributions.
    std::string term = fmt::format(
        "({} + {})", contribution_expression(carry_plan->second, *shape, bindings, carry),
        contribution_expression(output_plan, *shape, bindings, carry));
    declarations += fmt::format("float gradient_{} = 0.0f; ", i);
    accumulations += fmt::format("gradient_{} += {}; ", i, term);
    // A carry target stores the final `carry_cotangent_tangent` and ignores its `gradient_i`. A
    // capture narrower than the carry receives atomic adds from every lane that broadcasts to the
    // same element. For example, a carry of [3, 4] with a capture of [4] gives each element 3
    // additions.
    if (targets[i].is_carry()) {
      stores += fmt::format("out_{}[index] = carry_cotangent_tangent; ", i);
    } else if (!same_shape(*shape, carry)) {
      stores += fmt::format("atomicAdd(out_{} + {}, gradient_{}); ", i,
                            cuda_offset_expression_with_index(carry, *shape, "index"), i);
    } else {
      stores += fmt::format("out_{}[index] = gradient_{}; ", i, i);
    }
  }

  // The carry's directional plans are required whichever targets are requested, because they form
  // `nct`, which advances `carry_cotangent_tangent`.
  auto carry_carry_plan = plan.carry_gradient_tangent_plans.find(scan.carry_name);
  if (carry_carry_plan == plan.carry_gradient_tangent_plans.end()) {
    throw Error("CUDA Scan VJP JVP has no carry directional carry plan");
  }
  TensorExecutionPlan carry_output_plan;
  if (direct) {
    carry_output_plan = cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(
        plan, TensorScanVjpTarget::carry());
  } else {
    auto found = plan.output_gradient_tangent_plans.find(scan.carry_name);
    if (found == plan.output_gradient_tangent_plans.end()) {
      throw Error("CUDA Scan VJP JVP has no output directional carry plan");
    }
    carry_output_plan = found->second;
  }
  std::string carry_tangent_term = fmt::format(
      "({} + {})",
      lane_expression(carry_carry_plan->second, carry_carry_plan->second.output_node_id, bindings,
                      carry),
      lane_expression(carry_output_plan, carry_output_plan.output_node_id, bindings, carry));

  // With direct broadcast, each lane scans all `output_count` elements of the step's output
  // cotangent and sums those whose carry offset equals its index. The output cotangents are laid
  // out step-major with stride `output_count`.
  std::string load;
  if (direct) {
    load = fmt::format(
        "float output_cotangent_aggregate = 0.0f; float output_cotangent_tangent_aggregate = "
        "0.0f; for (unsigned long long output_index = 0ULL; output_index < output_count; "
        "++output_index) {{ if ({} == index) {{ output_cotangent_aggregate += "
        "output_cotangent[(step - {}ULL) * output_count + output_index]; "
        "output_cotangent_tangent_aggregate += output_cotangent_tangent[(step - {}ULL) * "
        "output_count + output_index]; }} }}",
        cuda_offset_expression_with_index(output_shape, carry, "output_index"), scan.lower,
        scan.lower);
  } else {
    // Otherwise the step output is laid out per lane with stride `carry_count`, and each lane
    // reads its own element for the step.
    load = fmt::format(
        "float output_cotangent_step = output_cotangent[(step - {}ULL) * carry_count + index]; "
        "float output_cotangent_tangent_step = output_cotangent_tangent[(step - {}ULL) * "
        "carry_count + index];",
        scan.lower, scan.lower);
  }

  // `carry_count` bounds the lanes and strides the tapes, and `output_count` strides the output
  // cotangents.
  std::string parameters = capture_parameters(2 * captures.size()) +
                           "const float* initial_carry, const float* initial_carry_tangent, const "
                           "float* final_carry_cotangent, const float* "
                           "final_carry_cotangent_tangent, const float* output_cotangent, const "
                           "float* output_cotangent_tangent, float* carry_tape, float* "
                           "carry_tangent_tape, ";
  for (size_t i = 0; i < targets.size(); ++i) parameters += fmt::format("float* out_{}, ", i);
  parameters += "unsigned long long carry_count, unsigned long long output_count";
  // Checkpointing is disabled when the body uses packed halves, and also when any capture or the
  // step output differs from the carry shape. Broadcast captures accepted by the lowering check
  // therefore turn it off.
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      scan.lower, scan.upper, carry, scan.external_captures,
      std::span<const uint64_t>(output_shape), !cuda_scan_uses_packed_halves(body));
  auto [forward_text, restore_text] = cuda_loop_tape_source(
      scan.lower, scan.upper, "carry_count", carry_step, std::string_view(tangent_step), block);

  std::string text;
  // The opening is written inline, one statement per line with no line splices, instead of through
  // `reverse_kernel_opening`.
  text += fmt::format("extern \"C\" __global__ void {}({}) {{\n", cuda_node_function_name(id),
                      parameters);
  // Lanes past `carry_count` return at once, so the launch may cover more threads than lanes.
  text +=
      "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; if "
      "(index >= carry_count) return;\n";
  text += fmt::format(
      "float carry = initial_carry[index]; float carry_tangent = initial_carry_tangent[index]; "
      "{}\n",
      forward_text);
  text += fmt::format(
      "float carry_cotangent = final_carry_cotangent[index]; float carry_cotangent_tangent = "
      "final_carry_cotangent_tangent[index]; {}\n",
      declarations);
  // The loop counts `reverse_step` down to `lower + 1` and derives `step = reverse_step - 1`, so
  // it never decrements below `lower`. For example, lower 0 and upper 3 visit steps 2, 1 and 0. In
  // each step the carry is restored first, then the output cotangents are loaded, then the
  // accumulators are updated, and only then are the new cotangent pair computed and assigned.
  text += fmt::format(
      "for (unsigned long long reverse_step = {}ULL; reverse_step > {}ULL; --reverse_step) {{ "
      "unsigned long long step = reverse_step - 1ULL; float loop_index = (float)step; {} {} {} "
      "float nc = ({} + {}); float nct = {}; carry_cotangent = nc; carry_cotangent_tangent = "
      "nct; }}\n",
      scan.upper, scan.lower, restore_text, load, accumulations, carry_term, output_term,
      carry_tangent_term);
  text += stores + "\n";
  text += "}\n";
  return text;
}

}  // namespace karvel::tensor_ir::cuda
