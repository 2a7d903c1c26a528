// Cholesky derivative nodes and their expansion into primitive operations.

#include "tensor_ir/cholesky/cholesky_expansion.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/remap.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

// Jvp and Vjp take the matrix plus one other tensor. Every other kind takes four operands,
// matching the bindings in expanded_cholesky_ad.
size_t cholesky_ad_arity(CholeskyAdKind kind) {
  return kind == CholeskyAdKind::Jvp || kind == CholeskyAdKind::Vjp ? 2 : 4;
}

// The rank-2 factorisation, entry by entry and row by row, as rank-0 nodes.
NodeId expanded_cholesky_matrix(TensorIr& ir, NodeId x, uint64_t n) {
  // l holds the lower factor in row-major order, with weak zero constants above the diagonal. Each
  // entry uses only earlier columns of its own row and of row t, so filling row by row defines
  // every operand before it is used. For n = 2: l00 = sqrt(x00), l10 = x10 / l00, l11 = sqrt(x11 -
  // l10*l10).
  std::vector<NodeId> l(n * n);
  for (uint64_t o = 0; o < n; ++o) {
    for (uint64_t t = 0; t < n; ++t) {
      if (t > o) {
        l[o * n + t] = ir.push_node(ops::ScalarConstant{0.0}, Shape{}, TensorDType::F64, true);
        continue;
      }
      // Slicing by row, then by column, then reshaping to rank 0 reads the single entry x[o][t].
      NodeId row = ir.slice(x, 0, o, 1);
      NodeId entry = ir.slice(row, 1, t, 1);
      NodeId e = ir.reshape(entry, Shape{});
      // No pivot check: a non-positive pivot propagates NaN or infinities.
      if (t < o) {
        for (uint64_t i = 0; i < t; ++i) {
          NodeId p = ir.mul(l[o * n + i], l[t * n + i]);
          e = ir.sub(e, p);
        }
        l[o * n + t] = ir.div(e, l[t * n + t]);
      } else {
        for (uint64_t i = 0; i < o; ++i) {
          NodeId p = ir.mul(l[o * n + i], l[o * n + i]);
          e = ir.sub(e, p);
        }
        l[o * n + o] = ir.sqrt(e);
      }
    }
  }
  // Each rank-0 entry is reshaped to [1] and the entries are joined into a row of [n]. Each row is
  // reshaped to [1, n], so the final concat yields [n, n].
  std::vector<NodeId> rows;
  rows.reserve(n);
  for (uint64_t o = 0; o < n; ++o) {
    std::vector<NodeId> entries;
    entries.reserve(n);
    for (uint64_t t = 0; t < n; ++t) entries.push_back(ir.reshape(l[o * n + t], Shape{1}));
    NodeId row = ir.concat(std::move(entries), 0);
    rows.push_back(ir.reshape(row, Shape{1, n}));
  }
  return ir.concat(std::move(rows), 0);
}

}  // namespace

// The arity is checked first, so operands[0] exists. Every operand must have the primal shape, and
// the non-weak result takes the primal's shape and dtype.
NodeId TensorIr::cholesky_ad(std::vector<NodeId> operands, CholeskyAdKind kind) {
  if (operands.size() != cholesky_ad_arity(kind)) {
    throw Error("invalid Cholesky derivative arity");
  }
  const TensorNode& primal = node(operands[0]);
  Shape shape = primal.shape;
  TensorDType dtype = primal.dtype;
  for (NodeId id : operands) {
    if (node(id).shape != shape) throw Error("Cholesky derivative operand shape mismatch");
  }
  return push_node(ops::CholeskyAd{std::move(operands), kind}, std::move(shape), dtype, false);
}

NodeId TensorIr::expanded_cholesky(NodeId x) {
  Shape shape = node(x).shape;
  const size_t rank = shape.size();
  if (rank < 2 || shape[rank - 1] != shape[rank - 2]) {
    throw Error(
        fmt::format("cholesky reference tracing requires a square unbatched rank-2 tensor, got {}",
                    text::shape(shape)));
  }
  const uint64_t n = shape.back();
  if (rank == 2) return expanded_cholesky_matrix(*this, x, n);
  // A stack: each matrix expanded on its own, then reassembled.
  uint64_t b = element_count(std::span<const uint64_t>(shape.data(), rank - 2));
  NodeId x3 = reshape(x, Shape{b, n, n});
  std::vector<NodeId> factors;
  factors.reserve(b);
  for (uint64_t i = 0; i < b; ++i) {
    NodeId slice_i = slice(x3, 0, i, 1);
    NodeId xi = reshape(slice_i, Shape{n, n});
    NodeId li = expanded_cholesky(xi);
    factors.push_back(reshape(li, Shape{1, n, n}));
  }
  NodeId stacked = concat(std::move(factors), 0);
  return reshape(stacked, std::move(shape));
}

// The factorisation is built in a separate graph g over an input named "matrix" and differentiated
// symbolically there. The chosen result is then inlined into this graph with each named input
// bound to an operand. Vjp binds operands[1] as the cotangent. VjpJvp binds direction, cotangent
// and cotangent direction. Jvp binds a direction, and Mixed adds "second" and "mixed".
NodeId TensorIr::expanded_cholesky_ad(std::span<const NodeId> operands, CholeskyAdKind kind) {
  const TensorNode& primal = node(operands[0]);
  Shape shape = primal.shape;
  TensorDType dtype = primal.dtype;
  TensorIr g;
  NodeId matrix = g.input_typed("matrix", shape, dtype);
  NodeId factor = g.expanded_cholesky(matrix);
  TensorInlineBindings bindings{{"matrix", operands[0]}};
  TensorIr spliced;
  NodeId output = 0;
  using Names = std::map<std::string, std::string, std::less<>>;
  switch (kind) {
    case CholeskyAdKind::Vjp:
    case CholeskyAdKind::VjpJvp: {
      SymbolicVjp v = g.symbolic_vjp(factor, "cotangent");
      NodeId gradient = v.gradients.at("matrix");
      if (kind == CholeskyAdKind::Vjp) {
        bindings.emplace("cotangent", operands[1]);
        spliced = std::move(v.graph);
        output = gradient;
        break;
      }
      // This differentiates the gradient forward: "direction" perturbs the matrix and
      // "cotangent_direction" perturbs the cotangent.
      auto [graph, value, tangent] = v.graph.symbolic_jvp_with_tangent_inputs(
          gradient, Names{{"matrix", "direction"}, {"cotangent", "cotangent_direction"}});
      bindings.emplace("direction", operands[1]);
      bindings.emplace("cotangent", operands[2]);
      bindings.emplace("cotangent_direction", operands[3]);
      spliced = std::move(graph);
      output = tangent;
      break;
    }
    case CholeskyAdKind::Jvp:
    case CholeskyAdKind::Mixed: {
      auto [j_graph, j_value, j_tangent] =
          g.symbolic_jvp_with_tangent_inputs(factor, Names{{"matrix", "direction"}});
      bindings.emplace("direction", operands[1]);
      if (kind == CholeskyAdKind::Jvp) {
        spliced = std::move(j_graph);
        output = j_tangent;
        break;
      }
      // A second JVP of the first tangent: "second" perturbs the matrix and "mixed" perturbs the
      // first direction.
      auto [k_graph, k_value, k_tangent] = j_graph.symbolic_jvp_with_tangent_inputs(
          j_tangent, Names{{"matrix", "second"}, {"direction", "mixed"}});
      bindings.emplace("second", operands[2]);
      bindings.emplace("mixed", operands[3]);
      spliced = std::move(k_graph);
      output = k_tangent;
      break;
    }
  }
  std::vector<NodeId> outputs{output};
  // Only one output is requested, so front() is its id in this graph.
  return inline_graph(spliced, bindings, outputs).front();
}

// The graph is copied node by node. Cholesky and CholeskyAd nodes are replaced by their
// expansions, and every other node is copied with its operands remapped. remap is filled in id
// order, so each earlier operand already has its new id.
TensorCholeskyExpansion TensorIr::expand_all_cholesky() const {
  const TensorNodeList& source = *nodes;
  TensorCholeskyExpansion result;
  TensorIr& graph = result.graph;
  std::vector<NodeId>& remap = result.remap;
  remap.reserve(source.size());
  for (NodeId id = 0; id < source.size(); ++id) {
    const TensorNode& node = source[id];
    // Operands precede their node; anything else is a broken graph.
    auto mapped = [&](NodeId operand) -> NodeId {
      if (operand >= id) {
        throw Error(fmt::format("node {} is missing from execution plan remap", operand));
      }
      return remap[operand];
    };
    NodeId replacement;
    if (auto* factor = std::get_if<ops::Cholesky>(&node.op)) {
      replacement = graph.expanded_cholesky(mapped(factor->input));
    } else if (auto* ad = std::get_if<ops::CholeskyAd>(&node.op)) {
      std::vector<NodeId> inputs;
      inputs.reserve(ad->inputs.size());
      for (NodeId operand : ad->inputs) inputs.push_back(mapped(operand));
      replacement = graph.expanded_cholesky_ad(inputs, ad->kind);
    } else {
      // Here an operand that does not precede the node is handed to remap_tensor_op as nullopt
      // instead of throwing, as mapped does.
      TensorOp op = remap_tensor_op(node.op, [&](NodeId operand) -> std::optional<NodeId> {
        if (operand >= id) return std::nullopt;
        return remap[operand];
      });
      replacement = graph.push_node(std::move(op), node.shape, node.dtype, node.weak);
    }
    remap.push_back(replacement);
  }
  return result;
}

}  // namespace karvel::tensor_ir
