// The tangent rule of every operation, in the order of the operation list.
// Each rule rebuilds the node's value from its operands' values (x.v) and
// builds its tangent from their values and tangents (x.t); the value comes
// first unless the rule says otherwise.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/derivative_builders.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir::jvp {
namespace {

using Pair = std::pair<NodeId, NodeId>;

// Declared ahead so the Region case can call it; it is defined after apply_tangent_rule.
Pair region_rule(Walk& w, NodeId id, const RegionNode& region);

}  // namespace

Pair apply_tangent_rule(Walk& w, NodeId id) {
  TensorIr& ir = w.graph;
  const TensorNode& node = w.source_node(id);
  auto v = [&](NodeId x) { return w.pairs[x].first; };
  auto t = [&](NodeId x) { return w.pairs[x].second; };
  // Source axes are stored unsigned, and the builders take them signed.
  auto axis = [](uint64_t a) { return static_cast<int64_t>(a); };
  // Comparisons and bool values have no tangent: a weak float64 zero of the
  // node's shape, whatever the operands' dtype.
  auto float_zero = [&] { return symbolic_zero_tangent(ir, node.shape); };
  // Used where the value is numeric, so the zero matches the value node's shape and type.
  auto zeros_like = [&](NodeId value) { return symbolic_full_like(ir, value, 0.0); };

  return std::visit(
      Overloaded{
          [&](const ops::Input&) -> Pair { throw Panic("inputs are seeded by the transform"); },
          [&](const ops::ScalarConstant& o) -> Pair {
            // The tangent is a scalar 0.0 with the constant's own dtype and weak flag.
            NodeId value =
                ir.push_node(ops::ScalarConstant{o.value}, Shape{}, node.dtype, node.weak);
            NodeId tangent = ir.push_node(ops::ScalarConstant{0.0}, Shape{}, node.dtype, node.weak);
            return {value, tangent};
          },
          [&](const ops::Constant& o) -> Pair {
            NodeId value = ir.push_node(ops::Constant{o.value}, node.shape, node.dtype, node.weak);
            // Bool constants take the float zero, since a zero of their own dtype would be bool.
            if (node.dtype == TensorDType::Bool) return {value, float_zero()};
            return {value, zeros_like(value)};
          },
          [&](const ops::Cast& o) -> Pair {
            NodeId value = ir.cast(v(o.input), node.dtype);
            // A cast into or out of bool is a comparison or a step function:
            // its derivative is zero, as in reverse mode.
            if (node.dtype == TensorDType::Bool ||
                w.source_node(o.input).dtype == TensorDType::Bool) {
              return {value, float_zero()};
            }
            // Numeric-to-numeric casts apply the same cast to the tangent, so it takes the node's
            // dtype.
            return {value, ir.cast(t(o.input), node.dtype)};
          },
          [&](const ops::Add& o) -> Pair {
            NodeId value = ir.add(v(o.lhs), v(o.rhs));
            return {value, ir.add(t(o.lhs), t(o.rhs))};
          },
          [&](const ops::Sub& o) -> Pair {
            NodeId value = ir.sub(v(o.lhs), v(o.rhs));
            return {value, ir.sub(t(o.lhs), t(o.rhs))};
          },
          [&](const ops::Div& o) -> Pair {
            // (a.t - (a/b) b.t) / b
            NodeId q = ir.div(v(o.lhs), v(o.rhs));
            // Reuses the quotient q as a/b instead of dividing again. For a=6, b=2, a.t=1, b.t=1,
            // the tangent is (1 - 3*1)/2 = -1.
            NodeId m = ir.mul(q, t(o.rhs));
            NodeId s = ir.sub(t(o.lhs), m);
            return {q, ir.div(s, v(o.rhs))};
          },
          [&](const ops::Mul& o) -> Pair {
            // Product rule: a.t*b + a*b.t. Here the tangent products are pushed before the value
            // node.
            NodeId p1 = ir.mul(t(o.lhs), v(o.rhs));
            NodeId p2 = ir.mul(v(o.lhs), t(o.rhs));
            NodeId value = ir.mul(v(o.lhs), v(o.rhs));
            return {value, ir.add(p1, p2)};
          },
          [&](const ops::Greater& o) -> Pair {
            NodeId value = ir.greater(v(o.lhs), v(o.rhs));
            return {value, float_zero()};
          },
          [&](const ops::Compare& o) -> Pair {
            NodeId value = ir.compare(v(o.lhs), v(o.rhs), o.kind);
            return {value, float_zero()};
          },
          [&](const ops::Where& o) -> Pair {
            NodeId value = ir.where_select(v(o.condition), v(o.on_true), v(o.on_false));
            // The same rebuilt condition selects between the tangents; the condition contributes
            // no tangent of its own.
            return {value, ir.where_select(v(o.condition), t(o.on_true), t(o.on_false))};
          },
          [&](const ops::Region& o) -> Pair { return region_rule(w, id, *o.region); },
          [&](const ops::Sum& o) -> Pair {
            NodeId value = ir.sum(v(o.input));
            return {value, ir.sum(t(o.input))};
          },
          [&](const ops::SumAxis& o) -> Pair {
            NodeId value = ir.sum_axis(v(o.input), axis(o.axis));
            return {value, ir.sum_axis(t(o.input), axis(o.axis))};
          },
          [&](const ops::ExtremumAxis& o) -> Pair {
            NodeId u = ir.extremum_axis(v(o.input), axis(o.axis), o.kind);
            // The tangent builder takes the result u alongside the input and its tangent. The axis
            // is passed unconverted here.
            return {u, ir.extremum_axis_jvp(v(o.input), u, t(o.input), o.axis)};
          },
          [&](const ops::Matmul& o) -> Pair {
            // Matrix product rule: A.t B + A B.t, with both terms pushed before the value.
            NodeId p1 = ir.matmul(t(o.lhs), v(o.rhs));
            NodeId p2 = ir.matmul(v(o.lhs), t(o.rhs));
            NodeId value = ir.matmul(v(o.lhs), v(o.rhs));
            return {value, ir.add(p1, p2)};
          },
          [&](const ops::Solve& o) -> Pair {
            // solve(A, rhs.t - A.t X)
            NodeId x = ir.solve(v(o.matrix), v(o.rhs));
            // With X = solve(A, rhs) already built, the tangent solves against rhs.t - A.t X. For
            // A=2, rhs=4, A.t=1 and rhs.t=0, X=2 and the tangent is (0 - 2)/2 = -1.
            NodeId m = ir.matmul(t(o.matrix), x);
            NodeId s = ir.sub(t(o.rhs), m);
            return {x, ir.solve(v(o.matrix), s)};
          },
          [&](const ops::Cholesky& o) -> Pair {
            NodeId value = ir.cholesky(v(o.input));
            // The tangent is a CholeskyAd node of kind Jvp over (A, A.t). Differentiating that
            // node again lands in the CholeskyAd case.
            return {value, ir.cholesky_ad({v(o.input), t(o.input)}, CholeskyAdKind::Jvp)};
          },
          [&](const ops::CholeskyAd& o) -> Pair {
            NodeId a = o.inputs[0];
            NodeId b = o.inputs[1];
            // A Jvp node yields Mixed over (a, b, a.t, b.t); any other kind yields VjpJvp over (a,
            // a.t, b, b.t), a different operand order. Only inputs[0] and inputs[1] feed the
            // tangent, while every input is rebuilt for the value.
            NodeId tangent = o.kind == CholeskyAdKind::Jvp
                                 ? ir.cholesky_ad({v(a), v(b), t(a), t(b)}, CholeskyAdKind::Mixed)
                                 : ir.cholesky_ad({v(a), t(a), v(b), t(b)}, CholeskyAdKind::VjpJvp);
            std::vector<NodeId> values;
            values.reserve(o.inputs.size());
            for (NodeId x : o.inputs) values.push_back(v(x));
            NodeId value = ir.cholesky_ad(std::move(values), o.kind);
            return {value, tangent};
          },
          [&](const ops::Triangular& o) -> Pair {
            NodeId value = ir.triangular(v(o.input), o.lower);
            return {value, ir.triangular(t(o.input), o.lower)};
          },
          [&](const ops::Linalg& o) -> Pair {
            NodeId u = ir.linalg(v(o.input), o.kind);
            return {u, ir.linalg_jvp(v(o.input), u, t(o.input), o.kind)};
          },
          [&](const ops::Sqrt& o) -> Pair {
            NodeId value = ir.sqrt(v(o.input));
            // The tangent is the input tangent times sqrt_derivative of order 1.
            NodeId d = ir.sqrt_derivative(v(o.input), 1);
            return {value, ir.mul(t(o.input), d)};
          },
          [&](const ops::SqrtDerivative& o) -> Pair {
            NodeId value = ir.sqrt_derivative(v(o.input), o.order);
            // Checked before order + 1 is formed, so that sum never wraps.
            if (o.order == UINT32_MAX) throw Error("sqrt derivative order overflows u32");
            NodeId d = ir.sqrt_derivative(v(o.input), o.order + 1);
            return {value, ir.mul(t(o.input), d)};
          },
          [&](const ops::Reshape& o) -> Pair {
            NodeId value = ir.reshape(v(o.input), node.shape);
            return {value, ir.reshape(t(o.input), node.shape)};
          },
          [&](const ops::Mean& o) -> Pair {
            NodeId value = ir.mean(v(o.input));
            return {value, ir.mean(t(o.input))};
          },
          [&](const ops::MeanAxis& o) -> Pair {
            NodeId value = ir.mean_axis(v(o.input), axis(o.axis));
            return {value, ir.mean_axis(t(o.input), axis(o.axis))};
          },
          [&](const ops::Powi& o) -> Pair {
            NodeId value = ir.powi(v(o.input), o.exponent);
            // x^0 is constant, so its tangent is zero. Otherwise the tangent is n * x^(n-1) * x.t;
            // for n=3, x=2, x.t=1 that is 3*4*1 = 12.
            if (o.exponent == 0) return {value, zeros_like(v(o.input))};
            NodeId c = ir.scalar_constant(static_cast<double>(o.exponent));
            NodeId p = ir.powi(v(o.input), o.exponent - 1);
            NodeId m = ir.mul(c, p);
            return {value, ir.mul(t(o.input), m)};
          },
          [&](const ops::Transpose& o) -> Pair {
            // Axes are widened to signed; value and tangent share the same permutation.
            std::vector<int64_t> axes(o.axes.begin(), o.axes.end());
            NodeId value = ir.transpose(v(o.input), axes);
            return {value, ir.transpose(t(o.input), axes)};
          },
          [&](const ops::UnaryMath& o) -> Pair {
            // unary_math_jvp builds both; a missing tangent becomes zeros of the value's shape and
            // type.
            auto [value, tangent] = ir.unary_math_jvp(o.kind, v(o.input), t(o.input));
            if (!tangent) return {value, zeros_like(value)};
            return {value, *tangent};
          },
          [&](const ops::BinaryMath& o) -> Pair {
            return ir.binary_math_jvp(o.kind, v(o.lhs), t(o.lhs), v(o.rhs), t(o.rhs));
          },
          [&](const ops::StopGradient& o) -> Pair {
            // The value passes through, but the tangent is always zeros, even when the input is
            // active.
            NodeId value = ir.stop_gradient(v(o.input));
            if (node.dtype == TensorDType::Bool) return {value, float_zero()};
            return {value, zeros_like(value)};
          },
          [&](const ops::CumSum& o) -> Pair {
            NodeId value = ir.cumsum(v(o.input), axis(o.axis), o.reverse);
            return {value, ir.cumsum(t(o.input), axis(o.axis), o.reverse)};
          },
          [&](const ops::Concat& o) -> Pair {
            // Values and tangents are concatenated in the same operand order, so each tangent
            // piece lines up with its value piece.
            std::vector<NodeId> values, tangents;
            values.reserve(o.inputs.size());
            tangents.reserve(o.inputs.size());
            for (NodeId x : o.inputs) {
              values.push_back(v(x));
              tangents.push_back(t(x));
            }
            NodeId value = ir.concat(std::move(values), axis(o.axis));
            return {value, ir.concat(std::move(tangents), axis(o.axis))};
          },
          [&](const ops::Slice& o) -> Pair {
            NodeId value = ir.slice(v(o.input), o.axis, o.start, o.length);
            return {value, ir.slice(t(o.input), o.axis, o.start, o.length)};
          },
          [&](const ops::PadSlice& o) -> Pair {
            // The target shape comes from the source node and is used for both value and tangent.
            NodeId value = ir.pad_slice(v(o.input), node.shape, o.axis, o.start);
            return {value, ir.pad_slice(t(o.input), node.shape, o.axis, o.start)};
          },
          [&](const ops::Gather& o) -> Pair {
            // Indices are attributes, not operands, so the tangent is gathered with the same
            // indices.
            NodeId value = ir.gather(v(o.input), o.indices, o.axis);
            return {value, ir.gather(t(o.input), o.indices, o.axis)};
          },
          [&](const ops::ScatterAdd& o) -> Pair {
            // Both base and updates tangents are scattered with the value's indices and axis.
            NodeId value = ir.scatter_add(v(o.base), v(o.updates), o.indices, o.axis);
            return {value, ir.scatter_add(t(o.base), t(o.updates), o.indices, o.axis)};
          },
          [&](const ops::Broadcast& o) -> Pair {
            NodeId value = ir.broadcast_to(v(o.input), node.shape);
            return {value, ir.broadcast_to(t(o.input), node.shape)};
          },
          [&](const ops::Custom&) -> Pair {
            throw Panic("custom calls are differentiated by group in the transform");
          },
      },
      node.op);
}

namespace {

// Dispatches on the region kind and passes captures and w.pairs to the matching rule. Named rules
// get a prefix carrying the node id, such as __karvel_cond_jvp_7 for node 7. The three kinds that
// throw are rejected outright.
Pair region_rule(Walk& w, NodeId id, const RegionNode& region) {
  TensorIr& ir = w.graph;
  return std::visit(
      Overloaded{
          [&](const region_kind::Cond& k) -> Pair {
            // Only the predicate's rebuilt value is passed, not its tangent.
            return symbolic_jvp_cond(ir, w.pairs[k.predicate].first, k, region.captures, w.pairs,
                                     fmt::format("__karvel_cond_jvp_{}", id));
          },
          [&](const region_kind::While& k) -> Pair {
            return symbolic_jvp_while(ir, *k.loop_plan, k.carry, region.captures, w.pairs,
                                      fmt::format("__karvel_while_jvp_{}", id));
          },
          [&](const region_kind::Fori& k) -> Pair {
            // Fori is the one supported kind whose rule gets no name prefix.
            return symbolic_jvp_fori(ir, *k.loop_plan, k.carry, region.captures, w.pairs);
          },
          [&](const region_kind::ForiJvp&) -> Pair {
            throw Error("symbolic JVP through a Fori JVP result is not implemented");
          },
          [&](const region_kind::ForiVjp& k) -> Pair {
            // w.fori_vjp_groups persists for the whole walk and is handed to every Fori VJP call.
            return symbolic_jvp_fori_vjp(ir, k, region.captures, w.pairs, w.fori_vjp_groups,
                                         fmt::format("__karvel_fori_vjp_jvp_{}", id));
          },
          [&](const region_kind::ForiVjpJvp&) -> Pair {
            throw Error("symbolic JVP through a Fori VJP JVP result is not implemented");
          },
          [&](const region_kind::Scan& k) -> Pair {
            // One rule call per group, named for the first member visited.
            auto found = w.scan_groups.find(k.group);
            // The first member of a group calls the rule and caches both pairs. The first pair
            // serves the carry target and the second serves any other target. For example, members
            // 10 and 12 of group 3 share one call named __karvel_scan_jvp_10.
            if (found == w.scan_groups.end()) {
              auto result = symbolic_jvp_scan(ir, *k.scan_plan, k.carry, region.captures, w.pairs,
                                              fmt::format("__karvel_scan_jvp_{}", id));
              found = w.scan_groups.emplace(k.group, result).first;
            }
            return k.target == TensorScanTarget::Carry ? found->second.first : found->second.second;
          },
          [&](const region_kind::ScanVjp& k) -> Pair {
            // Like the Fori VJP case, w.scan_vjp_groups persists across calls within one walk.
            return symbolic_jvp_scan_vjp(ir, k, region.captures, w.pairs, w.scan_vjp_groups,
                                         fmt::format("__karvel_scan_vjp_jvp_{}", id));
          },
          [&](const region_kind::ScanVjpJvp&) -> Pair {
            throw Error("symbolic JVP through a Scan VJP JVP result is not implemented");
          },
      },
      region.kind);
}

}  // namespace
}  // namespace karvel::tensor_ir::jvp
