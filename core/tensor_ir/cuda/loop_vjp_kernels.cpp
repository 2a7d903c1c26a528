// Reverse-mode device loops: one kernel per reverse-mode loop node (or per
// group of them) that runs the loop forward over a carry tape, then sweeps
// the steps backward, one thread per carry lane, propagating the carry
// cotangent and accumulating capture gradients. Captures that broadcast to
// the carry receive their lanes' sums through atomicAdd.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda/loop_reverse_support.h"

namespace karvel::tensor_ir::cuda {

using namespace reverse_loops;

namespace {

// The thread's global index, computed in 64 bits. The cast applies to blockIdx.x before the
// multiply, so the product cannot wrap at 32 bits. Each thread handles one carry lane.
constexpr std::string_view kIndexLine =
    "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;";

// A run of `blanks` spaces. The generated kernel lines are indented by 12, 16, 20 or 24 spaces.
std::string indent(size_t blanks) {
  return std::string(blanks, ' ');
}

// Looks up a capture's shape by name and throws, naming the loop kind given in `label`, if the
// capture is absent. The result refers into `externals`, so it stays valid only while that map
// lives.
const Shape& capture_shape(const TensorCaptureShapes& externals, const std::string& name,
                           std::string_view label) {
  auto it = externals.find(name);
  if (it == externals.end()) {
    throw Error(fmt::format("CUDA {} VJP has no capture {}", label, text::quoted(name)));
  }
  return it->second;
}

// The target's shape: the carry's for `Carry`, the capture's for `External`.
template <typename Target>
const Shape& target_shape(const Target& target, const TensorCaptureShapes& externals,
                          const Shape& carry, std::string_view label) {
  // A null external name marks the carry target.
  if (const std::string* name = target.external_name()) {
    return capture_shape(externals, *name, label);
  }
  return carry;
}

// The store of a capture gradient: plain when the capture has the carry's
// shape, else added into the capture element the lane broadcasts from.
std::string gradient_store(std::string_view out, std::string_view gradient, const Shape& carry,
                           const Shape& capture) {
  // When shapes match, each lane owns its capture element, so a plain store is enough. Otherwise
  // several lanes reduce into one element through the broadcast offset. For example, with carry
  // [4,3] and capture [3], four lanes add into each capture element, so the sum's order across
  // threads is not fixed.
  if (same_shape(capture, carry)) return fmt::format("{}[index] = {};", out, gradient);
  return fmt::format("atomicAdd({} + {}, {});", out,
                     cuda_offset_expression_with_index(carry, capture, "index"), gradient);
}

// Renders node `node` of `plan` as a CUDA expression, with `index` naming the index variable over
// the `lane` shape.
std::string render(const TensorExecutionPlan& plan, NodeId node,
                   const CudaElementwiseBindings& bindings, std::span<const uint64_t> lane,
                   std::string_view index) {
  return cuda_elementwise_plan_expression_with_index(plan, node, bindings, lane, index);
}

// The plan's per-lane contribution for a target of shape `target` over `lane`.
std::string contribution(const TensorExecutionPlan& plan, const Shape& target,
                         std::span<const uint64_t> lane, const CudaElementwiseBindings& bindings,
                         std::string_view index) {
  // cuda_vjp_elementwise_output_node picks the plan node that yields the value for a target of
  // this shape over this lane. That node is then rendered.
  NodeId node = cuda_vjp_elementwise_output_node(*plan.nodes, plan.output_node_id, target, lane);
  return render(plan, node, bindings, lane, index);
}

}  // namespace

namespace reverse_loops {

// Emits the kernel signature, the index line, an early return for threads past `count` (so the
// grid may overshoot), and the load of this lane's initial carry. Lines are joined with kSplice.
std::string reverse_kernel_opening(NodeId id, std::string_view parameters, std::string_view count) {
  const std::string s(kSplice), i12 = indent(12);
  return fmt::format("extern \"C\" __global__ void {}({}) {{", cuda_node_function_name(id),
                     parameters) +
         s + i12 + std::string(kIndexLine) + s + i12 +
         fmt::format("if (index >= {}) return;", count) + s + i12 +
         "float carry = initial_carry[index];" + s;
}

// Walks `reverse` from upper down to lower + 1 and derives step = reverse - 1, so the body sees
// steps upper-1 down to lower. The `reverse > lower` test keeps the unsigned counter from wrapping
// when lower is 0. For example, lower 0 and upper 3 give steps 2, 1, 0. `declarations` lands just
// before the loop, and the tape restore text runs at the top of each step.
std::string reverse_sweep_head(uint64_t lower, uint64_t upper, std::string_view declarations,
                               std::string_view restore_text) {
  const std::string s(kSplice), i12 = indent(12), i16 = indent(16);
  return i12 + std::string(declarations) +
         fmt::format("for (unsigned long long reverse = {}ULL; reverse > {}ULL; --reverse) {{",
                     upper, lower) +
         s + i16 + "unsigned long long step = reverse - 1ULL;" + s + i16 +
         "float loop_index = (float)step;" + s + i16 + std::string(restore_text) + s;
}

}  // namespace reverse_loops

std::string cuda_fori_vjp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                             const TensorCaptureList& captures,
                                             const TensorForiVjpTarget& target) {
  // The plan for this target's per-step contribution, rendered below with the cotangent bound in.
  TensorExecutionPlan gradient_plan = cuda_fori_vjp_plan(plan, target);
  std::optional<TensorExecutionPlan> carry_plan;
  // A carry target's own plan already yields the next cotangent, so the separate carry plan is
  // built only for capture targets, to propagate the cotangent between steps.
  if (!target.is_carry()) carry_plan = cuda_fori_vjp_plan(plan, TensorForiVjpTarget::carry());
  Shape carry = plan.carry_shape();
  // The carry cotangent plan input is bound to the kernel variable `cotangent`, together with the
  // carry, the loop index and the captures.
  CudaElementwiseBindings bindings = region_gradient_bindings(
      plan.carry_name, plan.index_name, kForiCotangent, "cotangent", captures);
  CudaCapturePositions positions = cuda_capture_positions(captures);
  std::string forward =
      cuda_fori_body_expression(plan, plan.body.plan.output_node_id, positions, carry);
  const Shape& shape = target_shape(target, plan.external_captures, carry, "Fori");
  // The contribution is rendered over the carry lane, even for a capture target of another shape.
  std::string step_contribution = contribution(gradient_plan, shape, carry, bindings, "index");

  std::string update, final_statement;
  // For the carry target, each step's contribution becomes the new cotangent, and the value left
  // after the sweep is the initial carry's gradient. For a capture target, `gradient` is added
  // before `cotangent` is overwritten, so each step's term uses that step's incoming cotangent.
  if (target.is_carry()) {
    update = "cotangent = contribution;";
    final_statement = "out[index] = cotangent;";
  } else {
    std::string carry_update =
        render(*carry_plan, carry_plan->output_node_id, bindings, carry, "index");
    update = fmt::format("gradient += contribution;{}{}cotangent = {};", kSplice, indent(16),
                         carry_update);
    const Shape& capture = capture_shape(plan.external_captures, *target.external_name(), "Fori");
    final_statement = gradient_store("out", "gradient", carry, capture);
  }

  // Capture pointers come first, then the fixed buffers, so a launcher must pass arguments in
  // exactly this order.
  std::string parameters = capture_parameters(captures.size()) +
                           "const float* initial_carry, const float* output_cotangent, float* "
                           "carry_tape, float* out, unsigned long long count";
  // The checkpoint block, possibly none, goes to cuda_loop_tape_source. That call returns the
  // forward pass over the tape and the text that restores each step's carry during the reverse
  // sweep.
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      plan.lower, plan.upper, carry, plan.external_captures, std::nullopt, true);
  auto [forward_text, restore_text] =
      cuda_loop_tape_source(plan.lower, plan.upper, "count", forward, std::nullopt, block);

  const std::string s(kSplice), i12 = indent(12), i16 = indent(16);
  std::string text;
  text += reverse_kernel_opening(id, parameters, "count");
  text += i12 + forward_text + "\n";
  // The sweep starts from this lane's cotangent of the final carry.
  text += "float cotangent = output_cotangent[index];" + s;
  text += i12 + "float gradient = 0.0f;" + s;
  text += reverse_sweep_head(plan.lower, plan.upper, "", restore_text);
  text += i16 + fmt::format("float contribution = {};", step_contribution) + s;
  text += i16 + update + s;
  text += i12 + "}" + s;
  text += i12 + final_statement + "\n";
  text += "}\n";
  return text;
}

std::string cuda_scan_vjp_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                             const TensorCaptureList& captures,
                                             const TensorScanVjpTarget& target) {
  // Two plans per target: the contribution reached through the carry cotangent and the one reached
  // through the per-step output cotangent.
  auto [carry_path, output_path] = cuda_scan_vjp_plans(plan, target);
  std::optional<std::pair<TensorExecutionPlan, TensorExecutionPlan>> carry_pair;
  // Capture targets also need the carry's own two paths, to carry the cotangent back across steps.
  if (!target.is_carry()) carry_pair = cuda_scan_vjp_plans(plan, TensorScanVjpTarget::carry());
  Shape carry = plan.carry_shape();
  const TensorExecutionPlan& body = plan.body.plan;
  // The body must have a next-carry output at position 0 and a per-step output at position 1.
  if (body.output_node_ids.size() < 2) throw Error("Scan body output is missing");
  const Shape& output_shape = (*body.nodes)[body.output_node_ids[1]].shape;
  uint64_t carry_count = element_count(carry);
  uint64_t output_count = element_count(output_shape);
  // `equal` chooses how output cotangents are used. When the counts match, the output contribution
  // is rendered once per matching output element inside the output loop. Otherwise the matching
  // elements' cotangents are summed first and rendered once after the loop.
  bool equal = carry_count == output_count;
  const Shape& shape = target_shape(target, plan.external_captures, carry, "Scan");

  CudaCapturePositions positions = cuda_capture_positions(captures);
  std::string forward = cuda_scan_body_expression_in_half(plan, body.output_node_ids[0], positions,
                                                          carry, "carry", std::nullopt);
  CudaElementwiseBindings carry_bindings = region_gradient_bindings(
      plan.carry_name, plan.index_name, kScanCarryCotangent, "carry_cotangent", captures);
  // Maps an output element index `output_index` onto the carry lane it belongs to.
  std::string output_lane = cuda_offset_expression_with_index(output_shape, carry, "output_index");
  CudaElementwiseBindings output_bindings = carry_bindings;
  // The output path sees no carry cotangent. Its output cotangent is either the current element's
  // value or the lane's aggregate, matching the choice described for `equal`.
  output_bindings.erase(output_bindings.find(kScanCarryCotangent));
  output_bindings.insert_or_assign(
      std::string(kScanOutputCotangent),
      CudaElementwiseInput::expression(equal ? "output_cotangent_step"
                                             : "output_cotangent_aggregate"));
  if (equal && !same_shape(output_shape, carry)) {
    // The output element's carry lane is the thread's own inside the output
    // loop, but its carry at the start of `step` is read from the tape.
    output_bindings.insert_or_assign(
        plan.carry_name,
        CudaElementwiseInput::expression(
            fmt::format("carry_tape[(step - {}ULL) * carry_count + {}]", plan.lower, output_lane)));
  }
  // With equal counts, the output path is indexed by `output_index` over the output shape.
  // Otherwise it is indexed by the thread's `index` over the carry.
  std::span<const uint64_t> path_lane =
      equal ? std::span<const uint64_t>(output_shape) : std::span<const uint64_t>(carry);
  std::string_view path_index = equal ? "output_index" : "index";

  std::string carry_contribution = contribution(carry_path, shape, carry, carry_bindings, "index");
  std::string output_contribution =
      contribution(output_path, shape, path_lane, output_bindings, path_index);

  std::string reverse_statement, update, final_statement;
  if (target.is_carry()) {
    update = "carry_cotangent = contribution;";
    final_statement = "out[index] = carry_cotangent;";
  } else {
    // The new carry cotangent is propagated through the carry-to-carry path plus the
    // output-to-carry path. With equal counts, the latter is summed over matching output elements;
    // otherwise it is computed once from the aggregate.
    const auto& [carry_carry_path, carry_output_path] = *carry_pair;
    std::string propagation =
        render(carry_carry_path, carry_carry_path.output_node_id, carry_bindings, carry, "index");
    std::string reverse_contribution =
        contribution(carry_output_path, carry, path_lane, output_bindings, path_index);
    reverse_statement =
        equal ? fmt::format("output_reverse_contribution += {};", reverse_contribution)
              : fmt::format("output_reverse_contribution = {};", reverse_contribution);
    // `gradient` takes the step's contribution before `carry_cotangent` is replaced, so both read
    // the cotangent entering this step.
    update = fmt::format(
        "gradient += contribution;{}{}carry_cotangent = {} + "
        "output_reverse_contribution;",
        kSplice, indent(16), propagation);
    const Shape& capture = capture_shape(plan.external_captures, *target.external_name(), "Scan");
    final_statement = gradient_store("out", "gradient", carry, capture);
  }
  std::string in_loop, after_loop;
  // Only one of `in_loop` and `after_loop` is filled; the other is emitted as an empty line.
  if (equal) {
    in_loop = fmt::format("output_contribution += {};{}{}{}", output_contribution, kSplice,
                          indent(16), reverse_statement);
  } else {
    after_loop = fmt::format("output_contribution = {};{}{}{}", output_contribution, kSplice,
                             indent(16), reverse_statement);
  }

  // Parameter order a launcher must follow: captures, then fixed buffers, then the carry and
  // output element counts.
  std::string parameters = capture_parameters(captures.size()) +
                           "const float* initial_carry, const float* final_carry_cotangent, const "
                           "float* output_cotangent, float* carry_tape, float* out, unsigned long "
                           "long carry_count, unsigned long long output_count";
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      plan.lower, plan.upper, carry, plan.external_captures,
      std::span<const uint64_t>(output_shape), !cuda_scan_uses_packed_halves(body));
  auto [forward_text, restore_text] =
      cuda_loop_tape_source(plan.lower, plan.upper, "carry_count", forward, std::nullopt, block);

  const std::string s(kSplice), i12 = indent(12), i16 = indent(16), i20 = indent(20),
                                i24 = indent(24);
  std::string text;
  text += reverse_kernel_opening(id, parameters, "carry_count");
  text += i12 + forward_text + "\n";
  text += "float carry_cotangent = final_carry_cotangent[index];" + s;
  text += i12 + "float gradient = 0.0f;" + s;
  text += reverse_sweep_head(plan.lower, plan.upper, "", restore_text);
  text += i16 + "float output_contribution = 0.0f;" + s;
  text += i16 + "float output_reverse_contribution = 0.0f;" + s;
  text += i16 + "float output_cotangent_aggregate = 0.0f;" + s;
  // Each thread scans every output element at every step and keeps those whose lane is its own.
  // This costs output_count checks per step.
  text += i16 +
          "for (unsigned long long output_index = 0ULL; output_index < output_count; "
          "++output_index) {" +
          s;
  text += i20 + fmt::format("if ({} == index) {{", output_lane) + s;
  // Output cotangents are stored as one row per step starting at `lower`. For example, with lower
  // 2, step 4, output_count 5 and output_index 1, the element read is at offset 11.
  text += i24 +
          fmt::format(
              "float output_cotangent_step = output_cotangent[(step - {}ULL) * "
              "output_count + output_index];",
              plan.lower) +
          s;
  text += i24 + "output_cotangent_aggregate += output_cotangent_step;" + s;
  text += i24 + in_loop + s;
  text += i20 + "}" + s;
  text += i16 + "}" + s;
  text += i16 + after_loop + s;
  // A step's total contribution is the carry path's term plus the output path's term, whether that
  // was accumulated in the loop or computed after it.
  text +=
      i16 + fmt::format("float contribution = ({} + output_contribution);", carry_contribution) + s;
  text += i16 + update + s;
  text += i12 + "}" + s;
  text += i12 + final_statement + "\n";
  text += "}\n";
  return text;
}

std::string cuda_fori_vjp_group_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                              const TensorCaptureList& captures,
                                              std::span<const TensorForiVjpTarget> targets) {
  // One reverse sweep serves every target. The carry plan is always built because the cotangent
  // propagation is shared by all targets.
  Shape carry = plan.carry_shape();
  TensorExecutionPlan carry_plan = cuda_fori_vjp_plan(plan, TensorForiVjpTarget::carry());
  CudaElementwiseBindings bindings = region_gradient_bindings(
      plan.carry_name, plan.index_name, kForiCotangent, "cotangent", captures);
  CudaCapturePositions positions = cuda_capture_positions(captures);
  std::string forward =
      cuda_fori_body_expression(plan, plan.body.plan.output_node_id, positions, carry);
  std::string carry_update =
      render(carry_plan, carry_plan.output_node_id, bindings, carry, "index");

  std::string declarations, accumulations, finals;
  // Target k writes to parameter out_k. A repeated target gets its own accumulator and output.
  for (size_t k = 0; k < targets.size(); ++k) {
    const std::string* name = targets[k].external_name();
    if (!name) {
      // A carry target needs no accumulator; it receives the cotangent left after the sweep.
      finals += fmt::format("out_{}[index] = cotangent;\n", k);
      continue;
    }
    const Shape& capture = capture_shape(plan.external_captures, *name, "Fori");
    TensorExecutionPlan gradient_plan = cuda_fori_vjp_plan(plan, targets[k]);
    std::string term = contribution(gradient_plan, capture, carry, bindings, "index");
    // Accumulators are declared before the loop through the sweep head's `declarations`, so they
    // persist across steps.
    declarations += fmt::format("float gradient_{} = 0.0f;\n", k);
    accumulations += fmt::format("gradient_{} += {};\n", k, term);
    finals +=
        gradient_store(fmt::format("out_{}", k), fmt::format("gradient_{}", k), carry, capture) +
        "\n";
  }

  std::string parameters =
      capture_parameters(captures.size()) +
      "const float* initial_carry, const float* output_cotangent, float* carry_tape, ";
  // One output pointer per target, in target order, between carry_tape and count.
  for (size_t k = 0; k < targets.size(); ++k) parameters += fmt::format("float* out_{}, ", k);
  parameters += "unsigned long long count";
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      plan.lower, plan.upper, carry, plan.external_captures, std::nullopt, true);
  auto [forward_text, restore_text] =
      cuda_loop_tape_source(plan.lower, plan.upper, "count", forward, std::nullopt, block);

  const std::string s(kSplice), i12 = indent(12), i16 = indent(16);
  std::string text;
  text += reverse_kernel_opening(id, parameters, "count");
  text += i12 + forward_text + "\n";
  text += "float cotangent = output_cotangent[index];" + s;
  text += reverse_sweep_head(plan.lower, plan.upper, declarations, restore_text);
  // Every accumulation reads the step's incoming cotangent, so the cotangent update must come
  // last.
  text += i16 + accumulations + fmt::format("cotangent = {};", carry_update) + s;
  text += i12 + "}" + s;
  // Final stores run after the sweep, in target order. Broadcast captures use atomicAdd, as in
  // gradient_store.
  text += i12 + finals + "}\n";
  return text;
}

std::string cuda_scan_vjp_group_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                              const TensorCaptureList& captures,
                                              std::span<const TensorScanVjpTarget> targets) {
  Shape carry = plan.carry_shape();
  // The carry's two paths drive the shared propagation of `carry_cotangent` for all targets.
  auto [carry_carry_path, carry_output_path] =
      cuda_scan_vjp_plans(plan, TensorScanVjpTarget::carry());
  const TensorExecutionPlan& body = plan.body.plan;
  CudaCapturePositions positions = cuda_capture_positions(captures);
  std::string forward = cuda_scan_body_expression_in_half(plan, body.output_node_ids[0], positions,
                                                          carry, "carry", std::nullopt);
  CudaElementwiseBindings carry_bindings = region_gradient_bindings(
      plan.carry_name, plan.index_name, kScanCarryCotangent, "carry_cotangent", captures);
  CudaElementwiseBindings output_bindings = carry_bindings;
  output_bindings.erase(output_bindings.find(kScanCarryCotangent));
  // Every output path here is bound to `output_cotangent_step`, computed per step by
  // `output_step`.
  output_bindings.insert_or_assign(std::string(kScanOutputCotangent),
                                   CudaElementwiseInput::expression("output_cotangent_step"));
  std::string propagation =
      render(carry_carry_path, carry_carry_path.output_node_id, carry_bindings, carry, "index");
  std::string reverse_contribution =
      render(carry_output_path, carry_output_path.output_node_id, output_bindings, carry, "index");
  if (body.output_node_ids.size() < 2) throw Error("Scan body output is missing");
  const Shape& output_shape = (*body.nodes)[body.output_node_ids[1]].shape;
  bool equal = element_count(output_shape) == element_count(carry);

  const std::string s(kSplice);
  std::string output_step;
  // With equal counts, the output element read is the thread's own `index`, with no lane mapping.
  // Otherwise the step value sums every output element whose lane maps to this thread.
  if (equal) {
    output_step = fmt::format(
        "float output_cotangent_step = output_cotangent[(step - {}ULL) * output_count + "
        "index];\n",
        plan.lower);
  } else {
    output_step = "float output_cotangent_step = 0.0f;" + s + indent(16) +
                  "for (unsigned long long output_index = 0ULL; output_index < output_count; "
                  "++output_index) {" +
                  s + indent(20) +
                  fmt::format("if ({} == index) {{", cuda_offset_expression_with_index(
                                                         output_shape, carry, "output_index")) +
                  s + indent(24) +
                  fmt::format(
                      "output_cotangent_step += output_cotangent[(step - {}ULL) * output_count + "
                      "output_index];",
                      plan.lower) +
                  s + indent(20) + "}" + s + indent(16) + "}\n";
  }

  std::string declarations, accumulations, finals;
  for (size_t k = 0; k < targets.size(); ++k) {
    const std::string* name = targets[k].external_name();
    if (!name) {
      finals += fmt::format("out_{}[index] = carry_cotangent;\n", k);
      continue;
    }
    const Shape& capture = capture_shape(plan.external_captures, *name, "Scan");
    auto [carry_path, output_path] = cuda_scan_vjp_plans(plan, targets[k]);
    std::string carry_term = contribution(carry_path, capture, carry, carry_bindings, "index");
    std::string output_term = contribution(output_path, capture, carry, output_bindings, "index");
    declarations += fmt::format("float gradient_{} = 0.0f;\n", k);
    // Each capture gradient adds both the carry-path and output-path terms, read before
    // `carry_cotangent` is updated.
    accumulations += fmt::format("gradient_{} += ({} + {});\n", k, carry_term, output_term);
    finals +=
        gradient_store(fmt::format("out_{}", k), fmt::format("gradient_{}", k), carry, capture) +
        "\n";
  }

  // Parameters: captures, the fixed input buffers, one out_k per target in target order, then the
  // two counts.
  std::string parameters = capture_parameters(captures.size()) +
                           "const float* initial_carry, const float* final_carry_cotangent, const "
                           "float* output_cotangent, float* carry_tape, ";
  for (size_t k = 0; k < targets.size(); ++k) parameters += fmt::format("float* out_{}, ", k);
  parameters += "unsigned long long carry_count, unsigned long long output_count";
  std::optional<uint64_t> block = cuda_loop_checkpoint_block(
      plan.lower, plan.upper, carry, plan.external_captures,
      std::span<const uint64_t>(output_shape), !cuda_scan_uses_packed_halves(body));
  auto [forward_text, restore_text] =
      cuda_loop_tape_source(plan.lower, plan.upper, "carry_count", forward, std::nullopt, block);

  const std::string i12 = indent(12), i16 = indent(16);
  std::string text;
  text += reverse_kernel_opening(id, parameters, "carry_count");
  text += i12 + forward_text + "\n";
  text += "float carry_cotangent = final_carry_cotangent[index];" + s;
  text += reverse_sweep_head(plan.lower, plan.upper, declarations, restore_text);
  // The new carry cotangent is the carry-to-carry propagation plus the output cotangent's path
  // into the carry. It is computed after the step's output cotangent and all accumulations.
  text += i16 + output_step + accumulations +
          fmt::format("carry_cotangent = ({} + {});", propagation, reverse_contribution) + s;
  text += i12 + "}" + s;
  text += i12 + finals + "}\n";
  return text;
}

}  // namespace karvel::tensor_ir::cuda
