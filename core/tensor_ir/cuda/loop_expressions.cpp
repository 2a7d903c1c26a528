// Per-lane CUDA expressions of loop bodies. A device loop evaluates its body
// once per step and lane, so every body value becomes one `const float`
// statement inside an immediately invoked lambda; the memo makes each shared
// subexpression one statement (and one register) per step, not a copy per use.
//
// Three renderers share the statement builder: fori bodies, scan bodies (with
// the two halves of a packed carry), and plain elementwise plans whose inputs
// the caller binds to kernel texts or capture arrays.

#include <fmt/format.h>

#include <algorithm>

#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir::cuda {

// The memo is keyed by node and half together, so one node rendered for each half of a packed
// carry gets a separate statement per half.
std::optional<std::string> CudaScalarExpressionBuilder::lookup(NodeId node,
                                                               std::optional<CudaHalf> half) const {
  auto it = memo_.find({node, half});
  if (it == memo_.end()) return std::nullopt;
  return it->second;
}

// Names come from the statement count rather than the node id, so they stay unique within a
// builder even when one node is emitted for several halves. The memo entry then sends later
// lookups to this name. Statements run in the order they are pushed, so a node's operands must be
// emitted before it.
std::string CudaScalarExpressionBuilder::emit(NodeId node, std::optional<CudaHalf> half,
                                              const std::string& expression) {
  std::string name = fmt::format("karvel_body_value_{}", statements_.size());
  statements_.push_back(fmt::format("const float {} = {};", name, expression));
  memo_.insert_or_assign({node, half}, name);
  return name;
}

// Wraps the statements in an immediately invoked lambda that captures by reference, producing a
// single float expression whose temporaries stay local to it. For one statement "const float
// karvel_body_value_0 = carry;" and the result karvel_body_value_0, the text is ([&]() -> float {
// const float karvel_body_value_0 = carry; return karvel_body_value_0; }()).
std::string CudaScalarExpressionBuilder::finish(const std::string& result) const {
  return fmt::format("([&]() -> float {{ {} return {}; }}())", fmt::join(statements_, "\n"),
                     result);
}

namespace {

enum class RendererKind : uint8_t { Fori, Scan, Plan };

// What one top-level rendering reads: the plan, how its inputs are bound, the
// lane shape, and the texts of its messages.
struct LoopRenderer {
  RendererKind kind = RendererKind::Plan;
  const TensorExecutionPlan* plan = nullptr;
  // The index space of one lane; capture reads broadcast an input's shape against it.
  std::span<const uint64_t> lane_shape;
  // Fori and scan: the loop's names and the capture positions.
  std::string_view carry_name;
  std::string_view index_name;
  // Maps capture input names to the k of their capture_k arrays; Plan mode does not read it.
  const CudaCapturePositions* positions = nullptr;
  // Scan only: the carry's name in the generated code, suffixed with the half number when a half
  // is requested.
  std::string_view carry_variable;
  // Plan: the input bindings and the lane index text.
  const CudaElementwiseBindings* bindings = nullptr;
  // Plan only: the index text used for capture reads.
  std::string_view lane_index = "index";
  // One builder per rendering, so statement numbering starts at zero for each top-level
  // expression.
  CudaScalarExpressionBuilder builder;

  // Valid only after plan is set, which every entry point does before rendering.
  const TensorNodeList& nodes() const { return *plan->nodes; }

  Error missing_node(NodeId node) const {
    switch (kind) {
      case RendererKind::Fori:
        return Error(fmt::format("CUDA Fori body node {} is missing", node));
      case RendererKind::Scan:
        return Error(fmt::format("CUDA Scan body node {} is missing", node));
      case RendererKind::Plan:
        break;
    }
    return Error(fmt::format("CUDA elementwise plan node {} is missing", node));
  }

  Error unsupported(const TensorOp& op) const {
    switch (kind) {
      case RendererKind::Fori:
        return Error(
            fmt::format("CUDA Fori body {} is not elementwise-lowerable", cuda_op_name(op)));
      case RendererKind::Scan:
        return Error(
            fmt::format("CUDA Scan body {} is not elementwise-lowerable", cuda_op_name(op)));
      case RendererKind::Plan:
        break;
    }
    return Error(fmt::format("CUDA Fori VJP body uses unsupported {} operation", cuda_op_name(op)));
  }

  // "capture_{k}[offset]" for a capture input node read at `index`.
  std::string capture_read(uint64_t position, NodeId input, std::string_view index) const {
    const Shape& shape = nodes()[input].shape;
    return fmt::format("capture_{}[{}]", position,
                       cuda_offset_expression_with_index(lane_shape, shape, index));
  }

  // In Plan mode an input resolves only through its binding, looked up by name. An Expression
  // binding is pasted as it stands, and a Capture binding reads its array at lane_index. In loop
  // modes the carry name maps to the carry variable, the index name to loop_index, and every other
  // name must be a parent capture.
  std::string input_expression(NodeId id, const ops::Input& input, std::optional<CudaHalf> half) {
    if (kind == RendererKind::Plan) {
      auto it = bindings->find(input.name);
      if (it == bindings->end()) {
        throw Error(
            fmt::format("CUDA elementwise plan input {} has no binding", text::quoted(input.name)));
      }
      return std::visit(Overloaded{
                            [](const CudaElementwiseInput::Expression& e) { return e.text; },
                            [&](const CudaElementwiseInput::Capture& c) {
                              return capture_read(c.position, id, lane_index);
                            },
                        },
                        it->second.value);
    }
    if (input.name == carry_name) {
      if (kind == RendererKind::Scan && half) {
        return fmt::format("{}_{}", carry_variable, half->half);
      }
      // A fori body reads its carry as the literal carry. A scan body uses the whole carry
      // variable when no half is requested.
      return std::string(kind == RendererKind::Scan ? carry_variable : "carry");
    }
    if (input.name == index_name) return "loop_index";
    auto it = positions->find(input.name);
    if (it == positions->end()) {
      throw Error(fmt::format("CUDA {} body input {} has no parent capture binding",
                              kind == RendererKind::Fori ? "Fori" : "Scan",
                              text::quoted(input.name)));
    }
    // A capture read within a half is indexed at that half's lane rather than the current one, so
    // the capture lines up with the half being computed.
    if (half)
      return capture_read(it->second, id, cuda_scan_packed_half_lane(half->half, half->lanes));
    return capture_read(it->second, id, "index");
  }

  // Input number h of a concatenation that splits the packed carry axis.
  std::string packed_concat(NodeId id, const ops::Concat& concat, std::optional<CudaHalf> half) {
    if (!half) throw Error("CUDA Scan packed-pair concat requires half-aware lowering");
    const Shape& shape = nodes()[id].shape;
    uint64_t reference_count = element_count(lane_shape);
    uint64_t count = element_count(shape);
    bool aligned = concat.inputs.size() == 2 && concat.axis == 0;
    if (aligned && reference_count != count) {
      aligned = !shape.empty() && shape.size() <= lane_shape.size();
      size_t lead = lane_shape.size() - shape.size();
      for (size_t i = 0; aligned && i < shape.size(); ++i) {
        aligned = shape[i] == 1 || shape[i] == lane_shape[lead + i];
      }
      aligned = aligned && lane_shape[lead] == 2;
    }
    if (aligned) aligned = cuda_scan_packed_stride(lane_shape, shape) == half->lanes;
    if (!aligned) {
      throw Error(fmt::format(
          "CUDA Scan concat {} is not aligned with the packed carry axis of reference {}",
          text::shape(shape), text::shape(lane_shape)));
    }
    return render(concat.inputs[half->half], half);
  }

  // Cast, reshape, stop-gradient, broadcast and custom alias their operand's statement, because
  // each lane computes one float and indexing is resolved at the inputs. Slice and concat are
  // accepted only in Scan mode. Every other operation goes through cuda_loop_formula, with
  // operands rendered in the same half.
  std::string operation_expression(NodeId id, std::optional<CudaHalf> half) {
    const TensorOp& op = nodes()[id].op;
    auto operand = [&](NodeId input) { return render(input, half); };
    return std::visit(
        Overloaded{
            [&](const ops::Input& o) { return input_expression(id, o, half); },
            [&](const ops::ScalarConstant& o) {
              // Non-finite constants are refused only in Plan mode; loop bodies pass every
              // constant to the literal formatter.
              if (kind == RendererKind::Plan && !std::isfinite(o.value)) throw unsupported(op);
              return cuda_scalar_literal(o.value);
            },
            [&](const ops::Cast& o) { return operand(o.input); },
            [&](const ops::Reshape& o) { return operand(o.input); },
            [&](const ops::StopGradient& o) { return operand(o.input); },
            [&](const ops::Broadcast& o) { return operand(o.input); },
            [&](const ops::Custom& o) { return operand(o.value); },
            [&](const ops::Slice& o) -> std::string {
              if (kind != RendererKind::Scan) throw unsupported(op);
              if (!half) throw Error("CUDA Scan packed-pair slice requires half-aware lowering");
              // The slice's start becomes the half number for rendering its input, so carry and
              // capture reads inside it go to that half.
              return render(o.input, CudaHalf{o.start, half->lanes});
            },
            [&](const ops::Concat& o) -> std::string {
              if (kind != RendererKind::Scan) throw unsupported(op);
              return packed_concat(id, o, half);
            },
            [&](const auto&) -> std::string {
              auto formula = cuda_loop_formula(op, operand);
              if (!formula) throw unsupported(op);
              return *formula;
            },
        },
        op);
  }

  // The statement name of node `id` in `half`, rendering its operands first.
  std::string render(NodeId id, std::optional<CudaHalf> half) {
    if (auto name = builder.lookup(id, half)) return *name;
    if (id >= nodes().size()) throw missing_node(id);
    std::string expression = operation_expression(id, half);
    return builder.emit(id, half, expression);
  }

  std::string top(NodeId id, std::optional<CudaHalf> half) {
    std::string name = render(id, half);
    return builder.finish(name);
  }
};

}  // namespace

// Fori rendering uses no half. carry_variable stays empty because a fori body reads its carry as
// carry.
std::string cuda_fori_body_expression(const TensorForiExecutionPlan& plan, NodeId node,
                                      const CudaCapturePositions& positions,
                                      std::span<const uint64_t> lane_shape) {
  LoopRenderer renderer;
  renderer.kind = RendererKind::Fori;
  renderer.plan = &plan.body.plan;
  renderer.lane_shape = lane_shape;
  renderer.carry_name = plan.carry_name;
  renderer.index_name = plan.index_name;
  renderer.positions = &positions;
  return renderer.top(node, std::nullopt);
}

std::string cuda_scan_body_expression_in_half(const TensorScanExecutionPlan& plan, NodeId node,
                                              const CudaCapturePositions& positions,
                                              std::span<const uint64_t> lane_shape,
                                              std::string_view carry_variable,
                                              std::optional<CudaHalf> half) {
  LoopRenderer renderer;
  renderer.kind = RendererKind::Scan;
  renderer.plan = &plan.body.plan;
  renderer.lane_shape = lane_shape;
  renderer.carry_name = plan.carry_name;
  renderer.index_name = plan.index_name;
  renderer.positions = &positions;
  renderer.carry_variable = carry_variable;
  return renderer.top(node, half);
}

// Plan mode ignores carry names, index names and capture positions, and every input it reaches
// must have a binding.
std::string cuda_elementwise_plan_expression_with_index(const TensorExecutionPlan& plan,
                                                        NodeId node,
                                                        const CudaElementwiseBindings& bindings,
                                                        std::span<const uint64_t> lane_shape,
                                                        std::string_view index) {
  LoopRenderer renderer;
  renderer.kind = RendererKind::Plan;
  renderer.plan = &plan;
  renderer.lane_shape = lane_shape;
  renderer.bindings = &bindings;
  renderer.lane_index = index;
  return renderer.top(node, std::nullopt);
}

// Gives the distance in flat lane index between the two halves of a packed value. If the packed
// value covers every lane, the halves are the two halves of the flat range. Otherwise the stride
// is the product of the reference's trailing dims that match the packed axes after the first.
// Examples: reference {2,3} with packed {2,3} gives 3, and reference {4,2,3} with packed {2,3}
// gives 3.
uint64_t cuda_scan_packed_stride(std::span<const uint64_t> reference,
                                 std::span<const uint64_t> packed) {
  uint64_t reference_count = element_count(reference);
  uint64_t packed_count = element_count(packed);
  if (reference_count == packed_count) return reference_count / 2;
  if (reference.size() < packed.size()) {
    throw Error("CUDA Scan packed reference has lower rank than the carry");
  }
  size_t trailing = packed.empty() ? 0 : packed.size() - 1;
  return element_count(reference.subspan(reference.size() - trailing));
}

// Moves index to the same position within its block in half `half`. With lanes 3 and index 4, (4 /
// 3) % 2 is 1, so half 0 gives 4 - 3 + 0 = 1 and half 1 gives 4 - 3 + 3 = 4.
std::string cuda_scan_packed_half_lane(uint64_t half, uint64_t lanes) {
  return fmt::format("(index - ((index / {}ULL) % 2ULL) * {}ULL + {}ULL)", lanes, lanes,
                     half * lanes);
}

// Any Concat or Slice anywhere in the list, whether reached or not, means the scan body must be
// rendered per half.
bool cuda_scan_uses_packed_halves(const TensorExecutionPlan& plan) {
  if (!plan.nodes) return false;
  for (const TensorNode& node : *plan.nodes) {
    if (std::holds_alternative<ops::Concat>(node.op) || std::holds_alternative<ops::Slice>(node.op))
      return true;
  }
  return false;
}

// Compares shapes after dropping leading 1s from each, so {1,1,3} matches {3} but {3,1} does not.
bool cuda_shapes_match_without_leading_units(std::span<const uint64_t> a,
                                             std::span<const uint64_t> b) {
  auto strip = [](std::span<const uint64_t> s) {
    size_t i = 0;
    while (i < s.size() && s[i] == 1) ++i;
    return s.subspan(i);
  };
  auto x = strip(a), y = strip(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace karvel::tensor_ir::cuda
