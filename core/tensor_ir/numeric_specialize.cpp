// Batch-extent specialisation: a compiled plan replayed node by node through
// the graph builders, with the axis-0 extent of every mapped input replaced,
// so every derived shape is recomputed for the smaller batch.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir {

// Nodes are replayed in id order, and each operand is looked up in the table filled so far, so
// every reference resolves when operands precede their users, as compiled plans guarantee. The new
// graph is built from scratch, and table[i] holds the new-graph id that stands for plan node i.
TensorSpecialization TensorExecutionPlan::specialize_mapped_axis_zero(
    const std::set<std::string, std::less<>>& mapped, uint64_t extent) const {
  TensorSpecialization result;
  TensorIr& g = result.graph;
  std::vector<NodeId>& table = result.node_map;
  const TensorNodeList empty;
  // A plan with no node list gives an empty graph and an empty node map.
  const TensorNodeList& list = nodes ? *nodes : empty;
  table.reserve(list.size());
  for (const TensorNode& node : list) {
    const auto at = [&](NodeId old) {
      // An operand id not yet in the table is either a forward reference or out of range; both
      // throw instead of indexing past the table.
      if (old >= table.size()) {
        throw Error(fmt::format("data-parallel specialization operand {} is missing", old));
      }
      return table[old];
    };
    // The shape is taken from the rebuilt operand, not from the plan node, so a changed batch
    // extent carries through: Sqrt over a mapped input of plan shape {8, 3} with extent 2 yields
    // {2, 3}.
    const auto derived = [&](TensorOp op, NodeId operand) {
      return g.push_derived(std::move(op), g.node(operand).shape);
    };
    const NodeId id = std::visit(
        Overloaded{
            [&](const ops::Input& o) {
              Shape shape = node.shape;
              // Only inputs whose name is in `mapped` change; all other inputs keep the plan's
              // shape.
              if (mapped.count(o.name)) {
                // A rank-0 mapped input has no axis 0 to replace, so it is rejected.
                if (shape.empty()) {
                  throw Error(
                      fmt::format("data-parallel mapped input {} must have rank at least one",
                                  text::quoted(o.name)));
                }
                // For example, plan shape {8, 3} with extent 2 becomes {2, 3}.
                shape[0] = extent;
              }
              return g.input_typed(o.name, std::move(shape), node.dtype);
            },
            [&](const ops::ScalarConstant& o) {
              // A scalar constant is rebuilt with an empty shape and keeps its weak flag.
              return g.push_node(o, Shape{}, node.dtype, node.weak);
            },
            [&](const ops::Constant& o) {
              // A tensor constant keeps its stored shape; the batch extent is not applied to it.
              return g.push_node(o, node.shape, node.dtype, node.weak);
            },
            [&](const ops::Cast& o) { return g.cast(at(o.input), node.dtype); },
            [&](const ops::Add& o) { return g.add(at(o.lhs), at(o.rhs)); },
            [&](const ops::Sub& o) { return g.sub(at(o.lhs), at(o.rhs)); },
            [&](const ops::Div& o) { return g.div(at(o.lhs), at(o.rhs)); },
            [&](const ops::Mul& o) { return g.mul(at(o.lhs), at(o.rhs)); },
            [&](const ops::Greater& o) { return g.greater(at(o.lhs), at(o.rhs)); },
            [&](const ops::Compare& o) { return g.compare(at(o.lhs), at(o.rhs), o.kind); },
            [&](const ops::Where& o) {
              return g.where_select(at(o.condition), at(o.on_true), at(o.on_false));
            },
            [&](const ops::Region& o) -> NodeId {
              throw Error(fmt::format("batch specialization does not yet transform {} regions",
                                      o.region->label()));
            },
            [&](const ops::Sum& o) { return g.push_derived(ops::Sum{at(o.input)}, Shape{}); },
            [&](const ops::SumAxis& o) {
              return g.sum_axis(at(o.input), static_cast<int64_t>(o.axis));
            },
            [&](const ops::ExtremumAxis& o) {
              return g.extremum_axis(at(o.input), static_cast<int64_t>(o.axis), o.kind);
            },
            [&](const ops::Matmul& o) { return g.matmul(at(o.lhs), at(o.rhs)); },
            [&](const ops::Solve& o) { return g.solve(at(o.matrix), at(o.rhs)); },
            [&](const ops::Cholesky& o) { return g.cholesky(at(o.input)); },
            [&](const ops::CholeskyAd& o) {
              // The builder checks the arity and that every operand still has
              // the primal's shape; the node takes the primal's dtype.
              std::vector<NodeId> operands;
              operands.reserve(o.inputs.size());
              // Operands are remapped in their original order, because the builder reads them
              // positionally.
              for (NodeId operand : o.inputs) operands.push_back(at(operand));
              return g.cholesky_ad(std::move(operands), o.kind);
            },
            [&](const ops::Triangular& o) { return g.triangular(at(o.input), o.lower); },
            [&](const ops::Linalg& o) { return g.linalg(at(o.input), o.kind); },
            [&](const ops::Sqrt& o) { return derived(ops::Sqrt{at(o.input)}, at(o.input)); },
            [&](const ops::SqrtDerivative& o) {
              return derived(ops::SqrtDerivative{at(o.input), o.order}, at(o.input));
            },
            [&](const ops::Reshape& o) { return g.reshape(at(o.input), node.shape); },
            [&](const ops::Mean& o) { return g.push_derived(ops::Mean{at(o.input)}, Shape{}); },
            [&](const ops::MeanAxis& o) {
              return g.mean_axis(at(o.input), static_cast<int64_t>(o.axis));
            },
            [&](const ops::Powi& o) { return g.powi(at(o.input), o.exponent); },
            [&](const ops::Transpose& o) {
              // The stored axes are converted into the signed vector that the builder takes.
              return g.transpose(at(o.input), std::vector<int64_t>(o.axes.begin(), o.axes.end()));
            },
            [&](const ops::UnaryMath& o) {
              return derived(ops::UnaryMath{at(o.input), o.kind}, at(o.input));
            },
            [&](const ops::BinaryMath& o) { return g.binary_math(at(o.lhs), at(o.rhs), o.kind); },
            [&](const ops::StopGradient& o) {
              return derived(ops::StopGradient{at(o.input)}, at(o.input));
            },
            [&](const ops::CumSum& o) {
              return g.cumsum(at(o.input), static_cast<int64_t>(o.axis), o.reverse);
            },
            [&](const ops::Concat& o) {
              std::vector<NodeId> operands;
              for (NodeId operand : o.inputs) operands.push_back(at(operand));
              return g.concat(std::move(operands), static_cast<int64_t>(o.axis));
            },
            [&](const ops::Slice& o) { return g.slice(at(o.input), o.axis, o.start, o.length); },
            [&](const ops::PadSlice& o) {
              return g.pad_slice(at(o.input), node.shape, o.axis, o.start);
            },
            [&](const ops::Gather& o) { return g.gather(at(o.input), o.indices, o.axis); },
            [&](const ops::ScatterAdd& o) {
              return g.scatter_add(at(o.base), at(o.updates), o.indices, o.axis);
            },
            [&](const ops::Broadcast& o) { return g.broadcast_to(at(o.input), node.shape); },
            [&](const ops::Custom&) -> NodeId {
              throw Error(
                  "batch specialization applies to compiled plans, which have no custom rule "
                  "nodes");
            },
        },
        node.op);
    // A builder may promote operand types, so the dtype it produces is compared with the plan's
    // and a mismatch throws.
    const TensorDType dtype = g.node(id).dtype;
    if (dtype != node.dtype) {
      throw Error(fmt::format("data-parallel specialization changed node dtype from {} to {}",
                              dtype_text(node.dtype), dtype_text(dtype)));
    }
    // Appending once per plan node keeps table index i tied to plan node i, which `at` relies on
    // for later operands.
    table.push_back(id);
  }
  return result;
}

}  // namespace karvel::tensor_ir
