// Elementwise graphs as one CUDA kernel that computes a whole chain per lane
// in registers: the kernel of one fusion region, and the single-kernel unit
// of a plan whose output is one elementwise graph over its inputs.

#include <fmt/format.h>

#include <cmath>

#include "support/error.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda/fusion_regions.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir {

namespace {

// Each node's per-lane register is named after its node id, so an operand's text is just this
// name; fused_expression and cuda_dag_statements rely on the same spelling.
std::string value_name(NodeId id) {
  return fmt::format("karvel_value_{}", id);
}

// The expression of a node of the single fused kernel, or of a region member
// already checked to be inlinable.
std::string fused_expression(const TensorNode& node, NodeId id) {
  // Inputs read through their own per-input offset function so that a broadcast input is indexed
  // correctly from the output lane. Cast and StopGradient emit no code of their own and alias
  // their operand's register, since every value in the kernel is a float.
  return std::visit(
      Overloaded{
          [&](const ops::Input&) {
            return fmt::format("input_{}[karvel_offset_{}(index)]", id, id);
          },
          [&](const ops::ScalarConstant& o) {
            // Only finite values are accepted; a NaN or infinite constant stops lowering with an
            // error before it reaches the literal formatter.
            if (!std::isfinite(o.value)) {
              throw Error("CUDA lowering does not support non-finite scalar constants");
            }
            return cuda_scalar_literal(o.value);
          },
          [&](const ops::Constant&) -> std::string {
            throw Error("the fused CUDA kernel does not bind array constants");
          },
          [&](const ops::Cast& o) { return value_name(o.input); },
          [&](const ops::StopGradient& o) { return value_name(o.input); },
          [&](const auto& o) -> std::string {
            using Op = std::decay_t<decltype(o)>;
            // The flag starts from a fixed list of operation types. For UnaryMath and BinaryMath
            // it is then replaced by a check of the kind, so those two are accepted for every kind
            // except the ones named.
            bool supported = std::is_same_v<Op, ops::Add> || std::is_same_v<Op, ops::Sub> ||
                             std::is_same_v<Op, ops::Mul> || std::is_same_v<Op, ops::Greater> ||
                             std::is_same_v<Op, ops::Compare> || std::is_same_v<Op, ops::Where> ||
                             std::is_same_v<Op, ops::Sqrt> ||
                             std::is_same_v<Op, ops::SqrtDerivative> ||
                             std::is_same_v<Op, ops::Powi>;
            if constexpr (std::is_same_v<Op, ops::UnaryMath>) {
              supported = o.kind != UnaryMathKind::Log && o.kind != UnaryMathKind::Log1p &&
                          o.kind != UnaryMathKind::Expm1 && o.kind != UnaryMathKind::Erf &&
                          o.kind != UnaryMathKind::Erfc;
            }
            if constexpr (std::is_same_v<Op, ops::BinaryMath>) {
              supported = o.kind != BinaryMathKind::Atan2;
            }
            if (!supported) {
              throw Error(
                  fmt::format("CUDA lowering does not yet support {}", tensor_op_name(node.op)));
            }
            // The optional is dereferenced without a check, so every operation that passes the
            // test above must have a scalar expression.
            return *cuda_scalar_expression(node.op);
          },
      },
      node.op);
}

// Kernel parameters are one const float pointer per input in the given order, then the output
// pointer and the element count, and the launcher must pass arguments in that order. For inputs
// {3, 7} this yields "const float* input_3, const float* input_7, float* output, unsigned long
// long count".
std::string parameter_list(std::span<const NodeId> inputs) {
  std::string text;
  for (NodeId id : inputs) text += fmt::format("const float* input_{}, ", id);
  return text + "float* output, unsigned long long count";
}

}  // namespace

// First marks every node reachable from output by walking operands on an explicit stack, stopping
// at region inputs. Then it emits one const float statement per marked node in ascending id order.
// That order defines each register before it is used only if operands have smaller ids than their
// users. A region input is read from its array instead of being computed.
std::string cuda_dag_statements(const TensorNodeList& nodes, NodeId output,
                                const std::optional<std::set<NodeId>>& region_inputs) {
  std::vector<bool> marked(nodes.size(), false);
  std::vector<NodeId> stack{output};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    if (id >= nodes.size())
      throw Error(fmt::format("CUDA lowering references missing node {}", id));
    // A node with several users is pushed once per user but marked only once, so it gets a single
    // statement.
    if (marked[id]) continue;
    marked[id] = true;
    // Region inputs are leaves: their operands are not visited, so nodes that feed only into them
    // get no statement.
    if (region_inputs && region_inputs->count(id)) continue;
    for (NodeId operand : tensor_op_inputs(nodes[id].op)) stack.push_back(operand);
  }
  std::string text;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (!marked[id]) continue;
    const TensorNode& node = nodes[id];
    std::string expression;
    // The offset function name carries both the region output id and the input id, matching the
    // names that cuda_fusion_region_source declares.
    if (region_inputs && region_inputs->count(id)) {
      expression = fmt::format("input_{}[karvel_region_{}_offset_{}(index)]", id, output, id);
    } else {
      // In region mode each computed node is checked again: scalar constants must be finite, and
      // every other node must pass cuda_fusable. With no region inputs (the single-kernel plan),
      // only fused_expression's own checks apply.
      if (region_inputs) {
        if (auto* constant = std::get_if<ops::ScalarConstant>(&node.op)) {
          if (!std::isfinite(constant->value)) {
            throw Error("CUDA fusion region does not support non-finite scalar constants");
          }
        } else if (!cuda_fusable(node.op)) {
          throw Error(fmt::format("CUDA fusion region cannot inline {} node {}",
                                  tensor_op_name(node.op), id));
        }
      }
      expression = fused_expression(node, id);
    }
    text += fmt::format("        const float karvel_value_{} = {};\n", id, expression);
  }
  // Only the output's register is stored; intermediate values never leave the lane.
  text += fmt::format("        output[index] = karvel_value_{};\n", output);
  return text;
}

// Builds a device function that maps a flat index in the output shape to a flat offset in a
// contiguous input aligned to the trailing axes. Each output axis a with a matching input axis of
// size other than 1 adds its coordinate, (index / product of later output dims) % out[a], times
// the input stride. Example: for out {2,3} and in {3}, the strides are {1}, axis 0 is skipped, and
// axis 1 gives ((index / 1ULL) % 3ULL) * 1ULL.
std::string cuda_broadcast_offset_function_named(std::string_view name,
                                                 std::span<const uint64_t> out,
                                                 std::span<const uint64_t> in) {
  std::vector<uint64_t> strides = contiguous_strides(in);
  size_t p = out.size();
  size_t q = in.size();
  std::vector<std::string> terms;
  for (size_t a = 0; a < p; ++a) {
    // Leading output axes with no input counterpart add nothing, because the input repeats along
    // them.
    if (a < p - q) continue;
    size_t axis = a - (p - q);
    // A size-one input axis is broadcast, so its coordinate is always 0 and it adds no term.
    if (in[axis] == 1) continue;
    uint64_t after = 1;
    for (size_t j = a + 1; j < p; ++j) after *= out[j];
    terms.push_back(fmt::format("((index / {}ULL) % {}ULL) * {}ULL", after, out[a], strides[axis]));
  }
  // A scalar or all-ones input gets the constant offset 0 and reads its single element in every
  // lane.
  std::string expression = terms.empty() ? "0ULL" : fmt::format("{}", fmt::join(terms, " + "));
  return fmt::format(
      "__device__ __forceinline__ unsigned long long {}(unsigned long long index) {{ return {}; }}",
      name, expression);
}

// The statements are built before the input loop, so a missing interior node throws first. Each
// input then gets an offset function keyed by output and input ids, followed by an extern "C"
// kernel named after the output node.
std::string TensorExecutionPlan::cuda_fusion_region_source(const TensorFusionRegion& region) const {
  const TensorNodeList& list = *nodes;
  const NodeId output = region.output_node_id;
  const std::vector<NodeId>& inputs = region.input_node_ids;
  if (output >= list.size()) throw Error("CUDA fusion region output node does not exist");
  std::string statements =
      cuda_dag_statements(list, output, std::set<NodeId>(inputs.begin(), inputs.end()));
  std::string text;
  for (NodeId id : inputs) {
    if (id >= list.size()) {
      throw Error(fmt::format("CUDA fusion region references missing input node {}", id));
    }
    text += cuda_broadcast_offset_function_named(
        fmt::format("karvel_region_{}_offset_{}", output, id), list[output].shape, list[id].shape);
    text += '\n';
  }
  text += fmt::format("extern \"C\" __global__ void karvel_fused_region_{}({}) {{\n", output,
                      parameter_list(inputs));
  // One thread per output element: a 64-bit flat index is formed from block and thread, and
  // threads at or past count do nothing, so the grid may be rounded up.
  text +=
      "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
      "threadIdx.x;\nif (index < count) {\n";
  text += statements;
  text += "    }\n}\n";
  return text;
}

// Lowers the whole plan to a single kernel. Every Input node in the list becomes a parameter in
// ascending id order, even if the output never reaches it. Inputs that are reached read through
// karvel_offset_<id>.
std::string TensorExecutionPlan::cuda_source() const {
  if (!fused_elementwise_output) {
    throw Error("CUDA lowering currently requires a pure fused elementwise output graph");
  }
  const TensorNodeList& nodes = *this->nodes;
  if (output_node_id >= nodes.size()) {
    throw Error("execution plan output node does not exist");
  }
  std::vector<NodeId> inputs;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (std::holds_alternative<ops::Input>(nodes[id].op)) inputs.push_back(id);
  }
  std::string statements = cuda_dag_statements(nodes, output_node_id, std::nullopt);
  // The powi helper is placed ahead of the kernel so that any Powi expression in the statements
  // can call it.
  std::string text =
      "__device__ __forceinline__ float karvel_powi(float base, unsigned int exponent) {\n"
      "float result = 1.0f;\n"
      "while (exponent != 0U) {\n"
      "if ((exponent & 1U) != 0U) result *= base;\n"
      "base *= base;\n"
      "exponent >>= 1U;\n"
      "}\n"
      "return result;\n"
      "}\n";
  for (NodeId id : inputs) {
    text += cuda_broadcast_offset_function_named(fmt::format("karvel_offset_{}", id),
                                                 nodes[output_node_id].shape, nodes[id].shape);
    text += '\n';
  }
  text += fmt::format("extern \"C\" __global__ void karvel_fused_elementwise({}) {{\n",
                      parameter_list(inputs));
  text +=
      "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
      "threadIdx.x;\nif (index < count) {\n";
  text += statements;
  text += "    }\n}\n";
  return text;
}

}  // namespace karvel::tensor_ir
