// Numeric forward mode: every node's value first, in one evaluation, then
// every node's tangent in id order from its operands' values and tangents.
// One rule per operation, in the order of the operation variant; regions take
// their tangents from the region plans' forward passes.

#include <fmt/format.h>

#include <unordered_map>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cholesky/cholesky_rules.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

namespace {

// Only the `Mixed` and `VjpJvp` kinds count here. `jvp_many` expands the graph when either is
// present, because `cholesky_ad` below handles only `Jvp` and `Vjp`.
bool has_higher_order_cholesky(const TensorNodeList& nodes) {
  for (const TensorNode& node : nodes) {
    if (const auto* ad = std::get_if<ops::CholeskyAd>(&node.op)) {
      if (ad->kind == CholeskyAdKind::Mixed || ad->kind == CholeskyAdKind::VjpJvp) return true;
    }
  }
  return false;
}

// All node values are fixed at construction. Tangents are appended one per node in id order, so a
// node's rule can read tangents only of nodes with smaller ids; `dx` throws otherwise.
class ForwardPass {
 public:
  ForwardPass(const TensorIr& graph, std::vector<DynamicTensor> values,
              const TensorValueMap& tangents)
      : graph_(graph), nodes_(*graph.nodes), values_(std::move(values)), seeds_(tangents) {
    // Exactly one tangent is appended per node, so this reservation covers the whole run.
    tangents_.reserve(nodes_.size());
  }

  void run() {
    // Each tangent is computed before it is appended. While node id is processed, `tangents_`
    // holds ids 0 through id-1.
    for (NodeId id = 0; id < nodes_.size(); ++id) tangents_.push_back(tangent(id, nodes_[id]));
  }

  const std::vector<DynamicTensor>& values() const { return values_; }
  const std::vector<DynamicTensor>& tangents() const { return tangents_; }

 private:
  const DynamicTensor& x(NodeId id) const {
    if (id >= values_.size()) throw Error(fmt::format("node {} has no evaluated value", id));
    return values_[id];
  }
  // The bound is the number of tangents computed so far. Asking for the current node or a later
  // one throws rather than reading garbage.
  const DynamicTensor& dx(NodeId id) const {
    if (id >= tangents_.size()) throw Error(fmt::format("node {} has no evaluated tangent", id));
    return tangents_[id];
  }

  DynamicTensor tangent(NodeId id, const TensorNode& node) {
    // The zero tangent takes the node's declared shape. `ScalarConstant` below uses a rank-0 zero
    // instead.
    const auto zeros = [&] { return DynamicTensor::filled(node.shape, 0.0); };
    return std::visit(
        Overloaded{
            [&](const ops::Input& o) { return input(o, node); },
            [&](const ops::ScalarConstant&) { return DynamicTensor::filled(Shape{}, 0.0); },
            [&](const ops::Constant&) { return zeros(); },
            [&](const ops::Cast& o) {
              // A cast into bool is a step function: converting the tangent
              // would turn every nonzero derivative into 1.
              if (node.dtype == TensorDType::Bool) return zeros();
              return dx(o.input).astype(node.dtype);
            },
            [&](const ops::Add& o) { return dx(o.lhs).add(dx(o.rhs)); },
            [&](const ops::Sub& o) { return dx(o.lhs).sub(dx(o.rhs)); },
            [&](const ops::Div& o) {
              const DynamicTensor& a = x(o.lhs);
              const DynamicTensor& b = x(o.rhs);
              const DynamicTensor q = a.div(b);
              // Quotient rule d(a/b) = (da - (a/b)·db)/b. Example: a=6, b=2, da=1, db=1 gives q=3
              // and (1-3)/2 = -1, which matches (da·b - a·db)/b² = (2-6)/4 = -1.
              return dx(o.lhs).sub(q.mul(dx(o.rhs))).div(b);
            },
            [&](const ops::Mul& o) { return dx(o.lhs).mul(x(o.rhs)).add(x(o.lhs).mul(dx(o.rhs))); },
            [&](const ops::Greater&) { return zeros(); },
            [&](const ops::Compare&) { return zeros(); },
            [&](const ops::Where& o) {
              // The condition's value picks which branch's tangent flows through at each position;
              // the condition itself contributes no tangent.
              return DynamicTensor::where_select(x(o.condition), dx(o.on_true), dx(o.on_false));
            },
            [&](const ops::Region& o) { return region(region_payload(o)); },
            [&](const ops::Sum& o) { return dx(o.input).sum_all(); },
            [&](const ops::SumAxis& o) { return dx(o.input).reduce_axis(o.axis, 1.0); },
            [&](const ops::ExtremumAxis& o) {
              // The input value, the node's own extremum value and the input tangent are handed
              // over together, so the tangent can be taken at the positions that hold the
              // extremum.
              return x(o.input).extremum_axis_tangent(x(id), dx(o.input), o.axis);
            },
            [&](const ops::Matmul& o) {
              // Product rule for matrix products: dA·B + A·dB.
              return dx(o.lhs).matmul(x(o.rhs)).add(x(o.lhs).matmul(dx(o.rhs)));
            },
            [&](const ops::Solve& o) {
              // With X = x(id) solving A·X = B, differentiating gives A·dX = dB - dA·X. That right
              // side is solved against the same matrix.
              return x(o.matrix).solve(dx(o.rhs).sub(dx(o.matrix).matmul(x(id))));
            },
            [&](const ops::Cholesky& o) {
              const DynamicTensor* operands[] = {&x(o.input), &dx(o.input)};
              // The input value and its tangent are passed to the Cholesky rule set under the
              // `Jvp` kind.
              return cholesky::evaluate_with_rules(CholeskyAdKind::Jvp, operands, false);
            },
            [&](const ops::CholeskyAd& o) { return cholesky_ad(o); },
            [&](const ops::Triangular& o) { return dx(o.input).triangular(o.lower); },
            [&](const ops::Linalg& o) {
              const DynamicTensor* operands[] = {&x(o.input), &dx(o.input)};
              return evaluate_linalg_derivative(o.kind, kLinalgDirection, operands);
            },
            [&](const ops::Sqrt& o) { return dx(o.input).mul(x(o.input).sqrt_derivative(1)); },
            [&](const ops::SqrtDerivative& o) {
              // The next line evaluates order+1, which would wrap to 0 at `UINT32_MAX`, so that
              // order is rejected first.
              if (o.order == UINT32_MAX) throw Error("sqrt derivative order overflows u32");
              // The derivative of sqrt's order-n derivative is its order-(n+1) derivative, scaled
              // by the input tangent.
              return dx(o.input).mul(x(o.input).sqrt_derivative(o.order + 1));
            },
            [&](const ops::Reshape& o) { return dx(o.input).reshape(node.shape); },
            [&](const ops::Mean& o) { return dx(o.input).mean_all(); },
            [&](const ops::MeanAxis& o) {
              // `.at` throws on a bad axis. The scale is 1/n for the reduced axis; for example, an
              // axis of length 4 gives 0.25.
              const double n = static_cast<double>(graph_.node(o.input).shape.at(o.axis));
              return dx(o.input).reduce_axis(o.axis, 1.0 / n);
            },
            [&](const ops::Powi& o) {
              // x^0 is constant, so its tangent is zero. Otherwise d(x^k) = k·x^(k-1)·dx; for k=3
              // and x=2 that is 12·dx.
              if (o.exponent == 0) return zeros();
              return dx(o.input)
                  .mul(x(o.input).powi(o.exponent - 1))
                  .scale(static_cast<double>(o.exponent));
            },
            [&](const ops::Transpose& o) { return dx(o.input).transpose(o.axes); },
            [&](const ops::UnaryMath& o) {
              std::optional<DynamicTensor> d =
                  unary_math::numeric_chain(o.kind, dx(o.input), x(o.input), x(id));
              // An empty chain result is taken as a zero tangent of the node's shape.
              return d ? std::move(*d) : zeros();
            },
            [&](const ops::BinaryMath& o) {
              const DynamicTensor& a = x(o.lhs);
              const DynamicTensor& b = x(o.rhs);
              // The total starts as zeros of the output shape, and each operand side that is not
              // skipped adds its contribution.
              DynamicTensor total = zeros();
              const NodeId operands[] = {o.lhs, o.rhs};
              for (int side = 0; side < 2; ++side) {
                // A side that is a scalar constant contributes nothing and its tangent is never
                // read.
                if (graph_.scalar_constant_value(operands[side])) continue;
                const DynamicTensor& d = dx(operands[side]);
                std::optional<DynamicTensor> p = binary_math::numeric_partial(o.kind, side, a, b);
                // An empty partial means the operand tangent is added unscaled, as if the partial
                // were 1.
                total = total.add(p ? d.mul(*p) : d);
              }
              return total;
            },
            [&](const ops::StopGradient&) { return zeros(); },
            [&](const ops::CumSum& o) {
              // The tangent is accumulated along the same axis and direction as the value, in
              // float64.
              return dx(o.input).cumsum_axis(o.axis, o.reverse, TensorDType::F64);
            },
            [&](const ops::Concat& o) {
              std::vector<DynamicTensor> parts;
              parts.reserve(o.inputs.size());
              for (NodeId operand : o.inputs) parts.push_back(dx(operand));
              // Operand tangents are joined in operand order along the same axis, so their
              // positions line up with the value's pieces.
              return DynamicTensor::concat(parts, o.axis);
            },
            [&](const ops::Slice& o) { return dx(o.input).slice_axis(o.axis, o.start, o.length); },
            [&](const ops::PadSlice& o) {
              // The operand tangent is placed into the output shape at the same offset, with zeros
              // elsewhere.
              return dx(o.input).pad_slice(node.shape, o.axis, o.start);
            },
            [&](const ops::Gather& o) { return dx(o.input).gather_axis(*o.indices, o.axis); },
            [&](const ops::ScatterAdd& o) {
              // Both the base tangent and the update tangents pass through the same scatter. The
              // indices are data and carry no tangent.
              return dx(o.base).scatter_add_axis(dx(o.updates), *o.indices, o.axis,
                                                 TensorDType::F64, false);
            },
            [&](const ops::Broadcast& o) { return dx(o.input).broadcast_to_shape(node.shape); },
            [&](const ops::Custom& o) -> DynamicTensor {
              // A node with no rule object reports an empty name in the message.
              throw Error(fmt::format(
                  "{} has a custom differentiation rule, which only the symbolic transforms "
                  "(karvel.grad, karvel.vjp, karvel.jvp, ...) apply",
                  o.rule ? o.rule->name : std::string()));
            },
        },
        node.op);
  }

  // Unlike `input_tangent_or_zero`, a missing seed for a non-bool input throws here. Bool inputs
  // always get zeros, but a seed given for one must be all zero. Accepted seeds need the exact
  // shape and are cast to the input's dtype.
  DynamicTensor input(const ops::Input& o, const TensorNode& node) const {
    auto it = seeds_.find(o.name);
    if (node.dtype == TensorDType::Bool) {
      if (it != seeds_.end()) {
        for (double e : it->second.storage().iter()) {
          if (e != 0.0) {
            throw Error(fmt::format(
                "cannot differentiate with respect to bool input {}; bool values have no tangent",
                text::quoted(o.name)));
          }
        }
      }
      return DynamicTensor::filled(node.shape, 0.0);
    }
    if (it == seeds_.end()) {
      throw Error(fmt::format("missing input tangent {}", text::quoted(o.name)));
    }
    if (it->second.shape() != node.shape) {
      throw Error(fmt::format("input tangent {} has shape {}, expected {}", text::quoted(o.name),
                              text::shape(it->second.shape()), text::shape(node.shape)));
    }
    return it->second.astype(node.dtype);
  }

  // `inputs[0]` and `inputs[1]` supply both values and tangents. A `Jvp` node is differentiated
  // with the `Mixed` rule on (a, d, da, dd). A `Vjp` node uses the `VjpJvp` rule with the order
  // (a, da, d, dd). The two operand orders differ, so the arrays are not interchangeable.
  DynamicTensor cholesky_ad(const ops::CholeskyAd& o) const {
    if (o.inputs.size() < 2) throw Error("invalid Cholesky derivative arity");
    const DynamicTensor& a = x(o.inputs[0]);
    const DynamicTensor& d = x(o.inputs[1]);
    const DynamicTensor& da = dx(o.inputs[0]);
    const DynamicTensor& dd = dx(o.inputs[1]);
    if (o.kind == CholeskyAdKind::Jvp) {
      const DynamicTensor* operands[] = {&a, &d, &da, &dd};
      return cholesky::evaluate_with_rules(CholeskyAdKind::Mixed, operands, false);
    }
    if (o.kind == CholeskyAdKind::Vjp) {
      const DynamicTensor* operands[] = {&a, &da, &d, &dd};
      return cholesky::evaluate_with_rules(CholeskyAdKind::VjpJvp, operands, false);
    }
    // The higher-order kinds are expanded before the pass starts.
    throw Panic("higher-order Cholesky derivative reached the forward pass");
  }

  // Captured values and tangents are looked up by node id. Because `tangents_` holds only earlier
  // nodes, a capture of this node or a later one throws.
  DynamicTensor region(const RegionNode& region) {
    TensorValueMap captures = tensor_cond_capture_values(region.captures, values_);
    TensorValueMap capture_tangents = tensor_cond_capture_values(region.captures, tangents_);
    return std::visit(
        Overloaded{
            [&](const region_kind::Cond& k) {
              // Only the branch chosen by the predicate's value is differentiated; `.second` is
              // the tangent of its result.
              const bool flag = tensor_scalar_predicate(x(k.predicate));
              return k.branches->jvp(flag, captures, capture_tangents).second;
            },
            [&](const region_kind::While& k) {
              // The loop plan's JVP is started from the carry's value and tangent, together with
              // the captures and their tangents.
              return k.loop_plan->jvp(x(k.carry), dx(k.carry), captures, capture_tangents).second;
            },
            [&](const region_kind::Fori& k) {
              return k.loop_plan->runtime_jvp(x(k.carry), dx(k.carry), captures, capture_tangents)
                  .second;
            },
            [&](const region_kind::ForiJvp&) -> DynamicTensor {
              throw Error("JVP through a Fori JVP result is not implemented");
            },
            [&](const region_kind::ForiVjp&) -> DynamicTensor {
              throw Error("JVP through a Fori VJP result is not implemented");
            },
            [&](const region_kind::ForiVjpJvp&) -> DynamicTensor {
              throw Error("JVP through a Fori VJP JVP result is not implemented");
            },
            [&](const region_kind::Scan& k) {
              // Region nodes that share a scan group reuse one JVP run. The first node to arrive
              // computes and caches both the final-carry tangent and the stacked-output tangent,
              // and each node then returns the part named by its target.
              if (!scan_cache_.count(k.group)) {
                TensorScanJvpResult result =
                    k.scan_plan->jvp(x(k.carry), dx(k.carry), captures, capture_tangents);
                scan_cache_.emplace(k.group, std::pair{std::move(result.final_carry_tangent),
                                                       std::move(result.output_tangents)});
              }
              auto it = scan_cache_.find(k.group);
              if (it == scan_cache_.end()) {
                throw Error(
                    fmt::format("scan JVP group {} was not cached after evaluation", k.group));
              }
              return k.target == TensorScanTarget::Carry ? it->second.first : it->second.second;
            },
            [&](const region_kind::ScanVjp&) -> DynamicTensor {
              throw Error("JVP through a Scan VJP result is not implemented");
            },
            [&](const region_kind::ScanVjpJvp&) -> DynamicTensor {
              throw Error("JVP through a Scan VJP JVP result is not implemented");
            },
        },
        region.kind);
  }

  // `graph_`, `nodes_` and `seeds_` are references, so the graph and the tangent map must outlive
  // the pass.
  const TensorIr& graph_;
  const TensorNodeList& nodes_;
  std::vector<DynamicTensor> values_;
  const TensorValueMap& seeds_;
  std::vector<DynamicTensor> tangents_;
  // Per scan group: (tangent of the final carry, tangent of the stacked outputs).
  std::unordered_map<uint64_t, std::pair<DynamicTensor, DynamicTensor>> scan_cache_;
};

}  // namespace

// Every output id is checked before any work. A graph holding higher-order Cholesky nodes is
// expanded, and its outputs are remapped through the returned table. When `direct_solve_jvp`
// applies, its single pair is returned. Otherwise all values are evaluated and the forward pass
// runs.
std::vector<std::pair<DynamicTensor, DynamicTensor>> TensorIr::jvp_many(
    std::span<const NodeId> outputs, const TensorValueMap& inputs,
    const TensorValueMap& tangents) const {
  const TensorNodeList& list = *nodes;
  for (NodeId id : outputs) {
    if (id >= list.size()) throw Error(fmt::format("node {} does not exist", id));
  }
  if (has_higher_order_cholesky(list)) {
    auto [expanded, table] = expand_cholesky_derivatives(*this);
    std::vector<NodeId> mapped;
    for (NodeId id : outputs) {
      if (id >= table.size()) throw Error(fmt::format("node {} does not exist", id));
      mapped.push_back(table[id]);
    }
    return expanded.jvp_many(mapped, inputs, tangents);
  }
  if (auto direct = direct_solve_jvp(outputs, inputs, tangents)) {
    std::vector<std::pair<DynamicTensor, DynamicTensor>> result;
    result.push_back(std::move(*direct));
    return result;
  }
  // Values for every node are computed before any tangent, because rules such as `Div` and `Solve`
  // read their own node's value.
  ForwardPass pass(*this, evaluate_tensor_nodes(list, inputs), tangents);
  pass.run();
  std::vector<std::pair<DynamicTensor, DynamicTensor>> result;
  result.reserve(outputs.size());
  for (NodeId id : outputs) {
    if (id >= pass.values().size()) throw Error(fmt::format("output node {} has no value", id));
    const TensorNode& out = node(id);
    if (id >= pass.tangents().size()) {
      throw Error(fmt::format("output node {} has no tangent", id));
    }
    // Bool outputs, whose tangents come out as zeros, are reported in float64. Every other output
    // keeps its own dtype.
    const TensorDType dtype = out.dtype == TensorDType::Bool ? TensorDType::F64 : out.dtype;
    result.emplace_back(pass.values()[id], pass.tangents()[id].astype(dtype));
  }
  return result;
}

std::pair<DynamicTensor, DynamicTensor> TensorIr::jvp(NodeId output, const TensorValueMap& inputs,
                                                      const TensorValueMap& tangents) const {
  std::vector<std::pair<DynamicTensor, DynamicTensor>> result =
      jvp_many(std::span<const NodeId>(&output, 1), inputs, tangents);
  if (result.empty()) throw Error(fmt::format("output node {} has no value", output));
  return std::move(result.back());
}

std::vector<std::pair<DynamicTensor, DynamicTensor>> numeric_jvp_many(
    const TensorIr& graph, std::span<const NodeId> outputs, const TensorValueMap& inputs,
    const TensorValueMap& input_tangents) {
  return graph.jvp_many(outputs, inputs, input_tangents);
}

std::pair<DynamicTensor, DynamicTensor> numeric_jvp(const TensorIr& graph, NodeId output,
                                                    const TensorValueMap& inputs,
                                                    const TensorValueMap& input_tangents) {
  return graph.jvp(output, inputs, input_tangents);
}

}  // namespace karvel::tensor_ir
