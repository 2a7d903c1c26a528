// Operation queries shared by every graph walker: the lower-case name of an
// operation, its operand list and reachability from outputs.

#include <type_traits>

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

// A missing tensor is an internal invariant breach, so this raises Panic rather than a user-facing
// Error.
const DynamicTensor& constant_tensor(const ops::Constant& op) {
  if (!op.value) throw Panic("constant node without a tensor");
  return *op.value;
}

// Used for both the name and the operand walk; a null region is treated as a broken graph.
const RegionNode& region_payload(const ops::Region& op) {
  if (!op.region) throw Panic("region operation without a region node");
  return *op.region;
}

// Most variants map to a fixed name; Compare, Region, Linalg, UnaryMath and BinaryMath take their
// name from their kind or payload. kernel_ir stores these names, and the kernel check compares
// them with "input" and "reshape".
std::string_view tensor_op_name(const TensorOp& op) {
  return std::visit(
      Overloaded{
          [](const ops::Input&) -> std::string_view { return "input"; },
          [](const ops::ScalarConstant&) -> std::string_view { return "constant"; },
          [](const ops::Constant&) -> std::string_view { return "tensor_constant"; },
          [](const ops::Cast&) -> std::string_view { return "cast"; },
          [](const ops::Add&) -> std::string_view { return "add"; },
          [](const ops::Sub&) -> std::string_view { return "sub"; },
          [](const ops::Div&) -> std::string_view { return "div"; },
          [](const ops::Mul&) -> std::string_view { return "mul"; },
          [](const ops::Greater&) -> std::string_view { return "greater"; },
          [](const ops::Compare& o) { return comparison_name(o.kind); },
          [](const ops::Where&) -> std::string_view { return "where"; },
          [](const ops::Region& o) { return region_payload(o).op_name(); },
          [](const ops::Sum&) -> std::string_view { return "sum"; },
          [](const ops::SumAxis&) -> std::string_view { return "sum_axis"; },
          [](const ops::ExtremumAxis& o) -> std::string_view {
            // Any kind other than Max is named "min_axis".
            return o.kind == TensorExtremum::Max ? "max_axis" : "min_axis";
          },
          [](const ops::Matmul&) -> std::string_view { return "matmul"; },
          [](const ops::Solve&) -> std::string_view { return "solve"; },
          [](const ops::Cholesky&) -> std::string_view { return "cholesky"; },
          [](const ops::CholeskyAd&) -> std::string_view { return "cholesky_ad"; },
          [](const ops::Triangular&) -> std::string_view { return "triangular"; },
          [](const ops::Linalg& o) { return linalg_name(o.kind); },
          [](const ops::Sqrt&) -> std::string_view { return "sqrt"; },
          [](const ops::SqrtDerivative&) -> std::string_view { return "sqrt_derivative"; },
          [](const ops::Reshape&) -> std::string_view { return "reshape"; },
          [](const ops::Mean&) -> std::string_view { return "mean"; },
          [](const ops::MeanAxis&) -> std::string_view { return "mean_axis"; },
          [](const ops::Powi&) -> std::string_view { return "powi"; },
          [](const ops::Transpose&) -> std::string_view { return "transpose"; },
          [](const ops::UnaryMath& o) { return unary_math_name(o.kind); },
          [](const ops::BinaryMath& o) { return binary_math_name(o.kind); },
          [](const ops::StopGradient&) -> std::string_view { return "stop_gradient"; },
          [](const ops::CumSum&) -> std::string_view { return "cumsum"; },
          [](const ops::Concat&) -> std::string_view { return "concat"; },
          [](const ops::Slice&) -> std::string_view { return "slice"; },
          [](const ops::PadSlice&) -> std::string_view { return "pad_slice"; },
          [](const ops::Gather&) -> std::string_view { return "gather"; },
          [](const ops::ScatterAdd&) -> std::string_view { return "scatter_add"; },
          [](const ops::Broadcast&) -> std::string_view { return "broadcast"; },
          [](const ops::Custom&) -> std::string_view { return "custom"; },
      },
      op);
}

namespace {

// Hands each operand id of `op` to `f`, in operand order, without building a
// list (the reachability walk visits every node of a graph this way).
template <typename F>
void for_each_op_input(const TensorOp& op, F&& f) {
  // Variants without operands visit nothing. The explicit cases cover operands under other field
  // names, and the generic lambda handles the rest.
  std::visit(Overloaded{
                 [](const ops::Input&) {},
                 [](const ops::ScalarConstant&) {},
                 [](const ops::Constant&) {},
                 [&](const ops::Where& o) {
                   f(o.condition);
                   f(o.on_true);
                   f(o.on_false);
                 },
                 [&](const ops::Region& o) {
                   // Region operands come from the payload, which raises Panic when it is absent.
                   for (NodeId id : region_payload(o).operands()) f(id);
                 },
                 [&](const ops::Solve& o) {
                   f(o.matrix);
                   f(o.rhs);
                 },
                 [&](const ops::CholeskyAd& o) {
                   for (NodeId id : o.inputs) f(id);
                 },
                 [&](const ops::Concat& o) {
                   for (NodeId id : o.inputs) f(id);
                 },
                 [&](const ops::ScatterAdd& o) {
                   f(o.base);
                   f(o.updates);
                 },
                 [&](const ops::Custom& o) {
                   // The value operand is visited before the custom operands.
                   f(o.value);
                   for (NodeId id : o.operands) f(id);
                 },
                 // Every remaining variant reads either lhs and rhs or one input.
                 [&](const auto& o) {
                   // The requires-expression chooses the branch at compile time, so a variant with
                   // neither lhs nor input fails to compile instead of being skipped.
                   if constexpr (requires { o.lhs; }) {
                     f(o.lhs);
                     f(o.rhs);
                   } else {
                     f(o.input);
                   }
                 },
             },
             op);
}

}  // namespace

std::vector<NodeId> tensor_op_inputs(const TensorOp& op) {
  std::vector<NodeId> ids;
  // Operand order is kept and repeats are not removed: Add(x, x) gives {x, x}.
  for_each_op_input(op, [&](NodeId id) { ids.push_back(id); });
  return ids;
}

// A depth-first walk with an explicit stack avoids recursion depth on long chains. For example,
// with outputs {3}, node 3 = Add(1, 2) and node 2 = Sqrt(1), the result is {false, true, true,
// true}. With no outputs, every node stays false.
std::vector<bool> tensor_output_reachability(const TensorNodeList& nodes,
                                             std::span<const NodeId> outputs) {
  std::vector<bool> live(nodes.size(), false);
  std::vector<NodeId> stack(outputs.begin(), outputs.end());
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    // Builders only ever reference existing nodes; a dangling id is a broken graph.
    if (id >= live.size()) throw Panic(fmt::format("node {} does not exist", id));
    // A node pushed more than once is expanded only the first time, which bounds the walk by the
    // number of edges.
    if (live[id]) continue;
    live[id] = true;
    // Ids are range-checked when popped, so an operand past the list reaches the Panic above
    // before any indexing.
    for_each_op_input(nodes[id].op, [&](NodeId operand) { stack.push_back(operand); });
  }
  return live;
}

}  // namespace karvel::tensor_ir
