// Hyper-dual evaluation: every node of a graph computed once as a four-part
// value (value, tangent along u, tangent along v, mixed second-order term),
// x + ε₁u + ε₂v + ε₁ε₂w with ε₁² = ε₂² = 0. One rule per operation, in the
// order of the operation variant; fori loops run their body once per step.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/cholesky/cholesky_rules.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/linalg/linalg.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

namespace {

// This is a linear scan for `CholeskyAd` nodes. `evaluate_mixed_with_input_mixed` uses it to
// expand such nodes before evaluating, because `rule` panics on them.
bool has_cholesky_derivative(const TensorNodeList& nodes) {
  for (const TensorNode& node : nodes) {
    if (std::holds_alternative<ops::CholeskyAd>(node.op)) return true;
  }
  return false;
}

// Applies a linear kernel to each part in the order value, u, v, mixed.
template <class F>
MixedTangent each_part(const MixedTangent& x, F&& f) {
  // The four parts go through the same kernel, so this is correct only for kernels that are linear
  // in their operand (reshape, sum, slice, ...).
  DynamicTensor value = f(x.value);
  DynamicTensor u = f(x.tangent_u);
  DynamicTensor v = f(x.tangent_v);
  DynamicTensor w = f(x.mixed);
  return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
}

// This is the two-operand form. It pairs the operands part by part, so it fits only operations
// that are jointly linear, such as add, sub and `where` with a fixed condition.
template <class F>
MixedTangent each_part(const MixedTangent& a, const MixedTangent& b, F&& f) {
  DynamicTensor value = f(a.value, b.value);
  DynamicTensor u = f(a.tangent_u, b.tangent_u);
  DynamicTensor v = f(a.tangent_v, b.tangent_v);
  DynamicTensor w = f(a.mixed, b.mixed);
  return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
}

// The bilinear rule: nine products and five sums, in this order.
template <class B>
MixedTangent bilinear(const MixedTangent& a, const MixedTangent& b, B&& product) {
  // The rule expands (a + ε₁aᵤ + ε₂aᵥ + ε₁ε₂a_w)(b + ...). Because ε₁² = ε₂² = 0, the ε₁ε₂
  // coefficient collects four cross terms. Example: a = b = x with x = 3, u = v = 1, w = 0 gives
  // value 9, u = 6, v = 6, w = 2.
  DynamicTensor value = product(a.value, b.value);
  DynamicTensor u = product(a.tangent_u, b.value).add(product(a.value, b.tangent_u));
  DynamicTensor v = product(a.tangent_v, b.value).add(product(a.value, b.tangent_v));
  DynamicTensor w = product(a.mixed, b.value)
                        .add(product(a.tangent_u, b.tangent_v))
                        .add(product(a.tangent_v, b.tangent_u))
                        .add(product(a.value, b.mixed));
  return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
}

// A function of one operand from its value and its first and second
// derivative factors.
MixedTangent one_operand(const MixedTangent& x, DynamicTensor value, const DynamicTensor& d1,
                         const DynamicTensor& d2) {
  // This is the chain rule on hyper-duals: u = f′·xᵤ, v = f′·xᵥ, w = f′·x_w + f″·xᵤ·xᵥ. Example: f
  // = x² at x = 3 with xᵤ = xᵥ = 1 and x_w = 0 gives d1 = 6, d2 = 2, so w = 2.
  DynamicTensor u = x.tangent_u.mul(d1);
  DynamicTensor v = x.tangent_v.mul(d1);
  DynamicTensor w1 = x.mixed.mul(d1);
  DynamicTensor uv = x.tangent_u.mul(x.tangent_v);
  DynamicTensor w2 = uv.mul(d2);
  return MixedTangent{std::move(value), std::move(u), std::move(v), w1.add(w2)};
}

[[noreturn]] void refuse(const char* message) {
  throw Error(message);
}

// The evaluator holds references to the graph and to all seed maps, so they must outlive `run`.
// `entries_` is indexed by `NodeId` and filled in id order.
class MixedEvaluation {
 public:
  MixedEvaluation(const TensorIr& graph, const TensorValueMap& inputs,
                  const TensorValueMap& u_seeds, const TensorValueMap& v_seeds,
                  const TensorValueMap& mixed_seeds)
      : graph_(graph),
        inputs_(inputs),
        u_seeds_(u_seeds),
        v_seeds_(v_seeds),
        mixed_seeds_(mixed_seeds) {}

  // Nodes are evaluated in ascending id order, so every operand must have a smaller id than its
  // user. `at` throws on any forward reference.
  std::vector<MixedTangent> run() {
    const TensorNodeList& nodes = *graph_.nodes;
    entries_.reserve(nodes.size());
    for (NodeId id = 0; id < nodes.size(); ++id) {
      const TensorNode& node = nodes[id];
      MixedTangent entry = rule(node);
      // Only the value is cast to the node dtype. The derivative parts keep whatever dtype the
      // rule produced.
      entry.value = std::move(entry.value).into_dtype(node.dtype);
      entries_.push_back(std::move(entry));
    }
    // The entries are moved out, so this evaluator is spent after a single `run`.
    return std::move(entries_);
  }

 private:
  // This index check catches operands that are not evaluated yet, since later entries do not exist
  // when a node is visited.
  const MixedTangent& at(NodeId id) const {
    if (id >= entries_.size()) throw Error(fmt::format("node {} has no evaluated value", id));
    return entries_[id];
  }

  // This is used for nodes whose output carries no derivative. The value is kept, and the three
  // derivative parts are zero tensors of the node's shape.
  MixedTangent zero_parts(DynamicTensor value, const Shape& shape) const {
    DynamicTensor u = DynamicTensor::filled(shape, 0.0);
    DynamicTensor v = DynamicTensor::filled(shape, 0.0);
    DynamicTensor w = DynamicTensor::filled(shape, 0.0);
    return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
  }

  MixedTangent rule(const TensorNode& node) {
    const Shape& shape = node.shape;
    return std::visit(
        Overloaded{
            [&](const ops::Input& o) {
              // An input missing from a seed map gets a zero part of its own shape. Unseeded
              // inputs are therefore constants along that direction.
              DynamicTensor value = input_value(inputs_, o.name, shape);
              DynamicTensor u = input_tangent_or_zero(u_seeds_, o.name, shape);
              DynamicTensor v = input_tangent_or_zero(v_seeds_, o.name, shape);
              DynamicTensor w = input_tangent_or_zero(mixed_seeds_, o.name, shape);
              return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::ScalarConstant& o) {
              // A scalar constant is rank zero, and all three of its derivative parts share one
              // zero tensor.
              const DynamicTensor zero = DynamicTensor::filled(Shape{}, 0.0);
              return MixedTangent{DynamicTensor::filled(Shape{}, o.value), zero, zero, zero};
            },
            [&](const ops::Constant& o) { return zero_parts(constant_tensor(o), shape); },
            [&](const ops::Cast& o) {
              const MixedTangent& x = at(o.input);
              // A bool result is piecewise constant: its derivative parts are
              // zero, whatever the operand's derivatives are.
              if (node.dtype == TensorDType::Bool)
                return zero_parts(x.value.astype(node.dtype), shape);
              return each_part(x, [&](const DynamicTensor& p) { return p.astype(node.dtype); });
            },
            [&](const ops::Add& o) {
              return each_part(
                  at(o.lhs), at(o.rhs),
                  [](const DynamicTensor& a, const DynamicTensor& b) { return a.add(b); });
            },
            [&](const ops::Sub& o) {
              return each_part(
                  at(o.lhs), at(o.rhs),
                  [](const DynamicTensor& a, const DynamicTensor& b) { return a.sub(b); });
            },
            [&](const ops::Div& o) {
              const MixedTangent& a = at(o.lhs);
              const MixedTangent& b = at(o.rhs);
              // This is the quotient rule in recursive form: q = a/b, qᵤ = (aᵤ − q·bᵤ)/b, and q_w
              // subtracts qᵤ·bᵥ, qᵥ·bᵤ and q·b_w from a_w before dividing by b. Example: a = 1, b
              // = x = 2, bᵤ = bᵥ = 1, b_w = 0 gives q = 0.5, qᵤ = −0.25, q_w = 0.25 = 2/x³.
              DynamicTensor q = a.value.div(b.value);
              DynamicTensor qu = a.tangent_u.sub(q.mul(b.tangent_u)).div(b.value);
              DynamicTensor qv = a.tangent_v.sub(q.mul(b.tangent_v)).div(b.value);
              DynamicTensor qm = a.mixed.sub(qu.mul(b.tangent_v))
                                     .sub(qv.mul(b.tangent_u))
                                     .sub(q.mul(b.mixed))
                                     .div(b.value);
              return MixedTangent{std::move(q), std::move(qu), std::move(qv), std::move(qm)};
            },
            [&](const ops::Mul& o) {
              return bilinear(
                  at(o.lhs), at(o.rhs),
                  [](const DynamicTensor& a, const DynamicTensor& b) { return a.mul(b); });
            },
            [&](const ops::Greater& o) {
              const MixedTangent& a = at(o.lhs);
              const MixedTangent& b = at(o.rhs);
              // A comparison is piecewise constant, so its derivative parts are zero and only the
              // operands' values are read.
              return zero_parts(a.value.greater(b.value), shape);
            },
            [&](const ops::Compare& o) {
              const MixedTangent& a = at(o.lhs);
              const MixedTangent& b = at(o.rhs);
              return zero_parts(a.value.compare(b.value, o.kind), shape);
            },
            [&](const ops::Where& o) {
              // Only the condition's value matters. The same mask selects each of the four parts,
              // so the condition's own derivative parts are never read.
              const DynamicTensor& c = at(o.condition).value;
              return each_part(at(o.on_true), at(o.on_false),
                               [&](const DynamicTensor& t, const DynamicTensor& f) {
                                 return DynamicTensor::where_select(c, t, f);
                               });
            },
            [&](const ops::Region& o) { return region(region_payload(o)); },
            [&](const ops::Sum& o) {
              return each_part(at(o.input), [](const DynamicTensor& p) { return p.sum_all(); });
            },
            [&](const ops::SumAxis& o) {
              // `reduce_axis` takes a scale factor. A plain sum passes 1.0, and `MeanAxis` passes
              // 1/n.
              return each_part(at(o.input),
                               [&](const DynamicTensor& p) { return p.reduce_axis(o.axis, 1.0); });
            },
            [&](const ops::ExtremumAxis& o) {
              const MixedTangent& x = at(o.input);
              // Each derivative part goes through `extremum_axis_tangent` with the same operand
              // value and reduced result `y`. The selection is fixed by the value, so even the
              // mixed part is handled like a first-order tangent.
              DynamicTensor y = x.value.reduce_extremum_axis(o.axis, o.kind);
              DynamicTensor u = x.value.extremum_axis_tangent(y, x.tangent_u, o.axis);
              DynamicTensor v = x.value.extremum_axis_tangent(y, x.tangent_v, o.axis);
              DynamicTensor w = x.value.extremum_axis_tangent(y, x.mixed, o.axis);
              return MixedTangent{std::move(y), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::Matmul& o) {
              return bilinear(
                  at(o.lhs), at(o.rhs),
                  [](const DynamicTensor& a, const DynamicTensor& b) { return a.matmul(b); });
            },
            [&](const ops::Solve& o) { return solve(at(o.matrix), at(o.rhs)); },
            [&](const ops::Cholesky& o) {
              // The value comes from a direct factorization. Tangents u and v each use the Jvp
              // rule with (matrix, tangent), and the mixed part uses the Mixed rule, whose
              // operands are ordered matrix, u, v, mixed.
              const MixedTangent& x = at(o.input);
              DynamicTensor value = x.value.cholesky();
              const DynamicTensor* ju[] = {&x.value, &x.tangent_u};
              DynamicTensor u = cholesky::evaluate_with_rules(CholeskyAdKind::Jvp, ju, false);
              const DynamicTensor* jv[] = {&x.value, &x.tangent_v};
              DynamicTensor v = cholesky::evaluate_with_rules(CholeskyAdKind::Jvp, jv, false);
              const DynamicTensor* m[] = {&x.value, &x.tangent_u, &x.tangent_v, &x.mixed};
              DynamicTensor w = cholesky::evaluate_with_rules(CholeskyAdKind::Mixed, m, false);
              return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::CholeskyAd&) -> MixedTangent {
              // Expanded before the evaluation starts.
              throw Panic("Cholesky derivative node reached the hyper-dual evaluator");
            },
            [&](const ops::Triangular& o) {
              return each_part(at(o.input),
                               [&](const DynamicTensor& p) { return p.triangular(o.lower); });
            },
            [&](const ops::Linalg& o) {
              // The derivative parts come from `evaluate_linalg_derivative`, which differentiates
              // a one-node graph symbolically. `kLinalgDirection` takes two operands, and the
              // second-order mode takes four in the order shown.
              const MixedTangent& x = at(o.input);
              DynamicTensor value = linalg::evaluate(o.kind, x.value);
              const DynamicTensor* du[] = {&x.value, &x.tangent_u};
              DynamicTensor u = evaluate_linalg_derivative(o.kind, kLinalgDirection, du);
              const DynamicTensor* dv[] = {&x.value, &x.tangent_v};
              DynamicTensor v = evaluate_linalg_derivative(o.kind, kLinalgDirection, dv);
              const DynamicTensor* dm[] = {&x.value, &x.tangent_u, &x.tangent_v, &x.mixed};
              DynamicTensor w = evaluate_linalg_derivative(o.kind, kLinalgSecondOrder, dm);
              return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::Sqrt& o) {
              const MixedTangent& x = at(o.input);
              // Sqrt uses `one_operand` with the first and second derivatives of sqrt evaluated at
              // the operand value.
              DynamicTensor d1 = x.value.sqrt_derivative(1);
              DynamicTensor d2 = x.value.sqrt_derivative(2);
              return one_operand(x, x.value.sqrt(), d1, d2);
            },
            [&](const ops::SqrtDerivative& o) {
              const MixedTangent& x = at(o.input);
              // Orders up to order + 2 are needed, and order + 2 must stay within u32. Example:
              // UINT32_MAX − 2 passes because order + 2 equals UINT32_MAX exactly, while
              // UINT32_MAX − 1 is rejected.
              if (o.order >= UINT32_MAX - 1) throw Error("sqrt derivative order overflows u32");
              DynamicTensor d1 = x.value.sqrt_derivative(o.order + 1);
              DynamicTensor d2 = x.value.sqrt_derivative(o.order + 2);
              return one_operand(x, x.value.sqrt_derivative(o.order), d1, d2);
            },
            [&](const ops::Reshape& o) {
              return each_part(at(o.input),
                               [&](const DynamicTensor& p) { return p.reshape(shape); });
            },
            [&](const ops::Mean& o) {
              return each_part(at(o.input), [](const DynamicTensor& p) { return p.mean_all(); });
            },
            [&](const ops::MeanAxis& o) {
              const MixedTangent& x = at(o.input);
              // The mean is a scaled sum with factor 1/n for the axis length n. For example, an
              // axis of length 4 gives a factor of 0.25, applied alike to all four parts.
              const double factor = 1.0 / static_cast<double>(x.value.shape().at(o.axis));
              return each_part(
                  x, [&](const DynamicTensor& p) { return p.reduce_axis(o.axis, factor); });
            },
            [&](const ops::Powi& o) { return powi(at(o.input), o.exponent, shape); },
            [&](const ops::Transpose& o) {
              return each_part(at(o.input),
                               [&](const DynamicTensor& p) { return p.transpose(o.axes); });
            },
            [&](const ops::UnaryMath& o) {
              return unary_math::numeric_mixed(o.kind, at(o.input), shape);
            },
            [&](const ops::BinaryMath& o) {
              const MixedTangent& a = at(o.lhs);
              const MixedTangent& b = at(o.rhs);
              // An operand whose node is a scalar constant is flagged inactive, and the flags are
              // passed to the binary rule together with both operands.
              const std::array<bool, 2> active = {!graph_.scalar_constant_value(o.lhs).has_value(),
                                                  !graph_.scalar_constant_value(o.rhs).has_value()};
              return binary_math::numeric_mixed(o.kind, a, b, active, shape);
            },
            [&](const ops::StopGradient& o) {
              const MixedTangent& x = at(o.input);
              // The value passes through unchanged, but all derivative parts are zero, so nothing
              // flows back along u, v or the mixed direction.
              const DynamicTensor zero = DynamicTensor::filled(shape, 0.0);
              return MixedTangent{x.value, zero, zero, zero};
            },
            [&](const ops::CumSum& o) {
              const MixedTangent& x = at(o.input);
              // The value is accumulated in the node dtype, while the three derivative parts are
              // accumulated in F64.
              DynamicTensor value = x.value.cumsum_axis(o.axis, o.reverse, node.dtype);
              DynamicTensor u = x.tangent_u.cumsum_axis(o.axis, o.reverse, TensorDType::F64);
              DynamicTensor v = x.tangent_v.cumsum_axis(o.axis, o.reverse, TensorDType::F64);
              DynamicTensor w = x.mixed.cumsum_axis(o.axis, o.reverse, TensorDType::F64);
              return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::Concat& o) {
              // A pointer to member selects one part of every operand, so the four concatenations
              // use the same operand order and axis.
              const auto part = [&](DynamicTensor MixedTangent::*member) {
                std::vector<DynamicTensor> parts;
                parts.reserve(o.inputs.size());
                for (NodeId operand : o.inputs) parts.push_back(at(operand).*member);
                return DynamicTensor::concat(parts, o.axis);
              };
              DynamicTensor value = part(&MixedTangent::value);
              DynamicTensor u = part(&MixedTangent::tangent_u);
              DynamicTensor v = part(&MixedTangent::tangent_v);
              DynamicTensor w = part(&MixedTangent::mixed);
              return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::Slice& o) {
              return each_part(at(o.input), [&](const DynamicTensor& p) {
                return p.slice_axis(o.axis, o.start, o.length);
              });
            },
            [&](const ops::PadSlice& o) {
              return each_part(at(o.input), [&](const DynamicTensor& p) {
                return p.pad_slice(shape, o.axis, o.start);
              });
            },
            [&](const ops::Gather& o) {
              return each_part(at(o.input), [&](const DynamicTensor& p) {
                return p.gather_axis(*o.indices, o.axis);
              });
            },
            [&](const ops::ScatterAdd& o) {
              const MixedTangent& base = at(o.base);
              const MixedTangent& updates = at(o.updates);
              // Scatter-add is linear in base and updates together, so every part is scattered
              // with the same indices and axis. The value uses the node dtype, and the derivative
              // parts use F64.
              const auto scatter = [&](const DynamicTensor& b, const DynamicTensor& u,
                                       TensorDType type) {
                return b.scatter_add_axis(u, *o.indices, o.axis, type, false);
              };
              DynamicTensor value = scatter(base.value, updates.value, node.dtype);
              DynamicTensor u = scatter(base.tangent_u, updates.tangent_u, TensorDType::F64);
              DynamicTensor v = scatter(base.tangent_v, updates.tangent_v, TensorDType::F64);
              DynamicTensor w = scatter(base.mixed, updates.mixed, TensorDType::F64);
              return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
            },
            [&](const ops::Broadcast& o) {
              return each_part(at(o.input),
                               [&](const DynamicTensor& p) { return p.broadcast_to_shape(shape); });
            },
            [&](const ops::Custom& o) -> MixedTangent {
              // Custom rules have no hyper-dual form here, so any graph containing one fails in
              // this evaluator. The rule name is empty when the node has no rule.
              throw Error(fmt::format(
                  "{} has a custom differentiation rule, which only the symbolic transforms "
                  "(karvel.grad, karvel.vjp, karvel.jvp, ...) apply",
                  o.rule ? o.rule->name : std::string()));
            },
        },
        node.op);
  }

  // For n = 0 the result is constant, so all three derivative parts are zero. Otherwise d1 =
  // n·xⁿ⁻¹ and d2 = n(n−1)·xⁿ⁻². The n == 1 branch is needed because n − 2 would wrap around in
  // unsigned arithmetic. Example: n = 3, x = 2 gives 8, d1 = 12, d2 = 12.
  static MixedTangent powi(const MixedTangent& x, uint32_t n, const Shape& shape) {
    if (n == 0) {
      DynamicTensor value = x.value.powi(0);
      DynamicTensor u = DynamicTensor::filled(shape, 0.0);
      DynamicTensor v = DynamicTensor::filled(shape, 0.0);
      DynamicTensor w = DynamicTensor::filled(shape, 0.0);
      return MixedTangent{std::move(value), std::move(u), std::move(v), std::move(w)};
    }
    DynamicTensor value = x.value.powi(n);
    DynamicTensor d1 = x.value.powi(n - 1).scale(static_cast<double>(n));
    DynamicTensor d2 =
        n == 1 ? DynamicTensor::filled(shape, 0.0)
               : x.value.powi(n - 2).scale(static_cast<double>(n - 1) * static_cast<double>(n));
    return one_operand(x, std::move(value), d1, d2);
  }

  static MixedTangent solve(const MixedTangent& a, const MixedTangent& b) {
    // When the factor-reusing path yields a result, that result is returned. Otherwise the parts
    // are computed below with a separate solve each.
    if (std::optional<MixedTangent> replay = solve_reusing_finite_factor(a, b)) {
      return std::move(*replay);
    }
    // These equations come from differentiating A·x = b. A·xᵤ = bᵤ − Aᵤ·x, and likewise for v. The
    // mixed equation also subtracts the cross terms Aᵤ·xᵥ and Aᵥ·xᵤ along with A_w·x, and every
    // system is solved against the undifferentiated A.
    DynamicTensor x0 = a.value.solve(b.value);
    DynamicTensor xu = a.value.solve(b.tangent_u.sub(a.tangent_u.matmul(x0)));
    DynamicTensor xv = a.value.solve(b.tangent_v.sub(a.tangent_v.matmul(x0)));
    DynamicTensor xm = a.value.solve(
        b.mixed.sub(a.mixed.matmul(x0)).sub(a.tangent_u.matmul(xv)).sub(a.tangent_v.matmul(xu)));
    return MixedTangent{std::move(x0), std::move(xu), std::move(xv), std::move(xm)};
  }

  const MixedTangent& mixed_entry(NodeId id) const {
    if (id >= entries_.size()) {
      throw Error(fmt::format("node {} has no evaluated mixed value", id));
    }
    return entries_[id];
  }

  // Among the region kinds, only plain `Fori` is evaluated. Every other kind throws `Error`
  // through `refuse`.
  MixedTangent region(const RegionNode& region) {
    return std::visit(
        Overloaded{
            [&](const region_kind::Cond&) -> MixedTangent {
              refuse("mixed second-order differentiation through Cond regions is not implemented");
            },
            [&](const region_kind::While&) -> MixedTangent {
              refuse(
                  "reverse-mode differentiation through while_loop is not supported because its "
                  "trip count is data dependent; use forward mode (jvp) or rewrite it as a bounded "
                  "fori_loop whose body masks finished iterations with where");
            },
            [&](const region_kind::Fori& k) { return fori(k, region.captures); },
            [&](const region_kind::ForiJvp&) -> MixedTangent {
              refuse("mixed differentiation through Fori JVP results is not implemented");
            },
            [&](const region_kind::ForiVjp&) -> MixedTangent {
              refuse(
                  "mixed second-order differentiation through Fori VJP results is not "
                  "implemented");
            },
            [&](const region_kind::ForiVjpJvp&) -> MixedTangent {
              refuse("mixed differentiation through Fori VJP JVP results is not implemented");
            },
            [&](const region_kind::Scan&) -> MixedTangent {
              refuse("mixed second-order differentiation through Scan regions is not implemented");
            },
            [&](const region_kind::ScanVjp&) -> MixedTangent {
              refuse(
                  "mixed second-order differentiation through Scan VJP results is not "
                  "implemented");
            },
            [&](const region_kind::ScanVjpJvp&) -> MixedTangent {
              refuse("mixed differentiation through Scan VJP JVP results is not implemented");
            },
        },
        region.kind);
  }

  // The carry's four parts seed the state. Captures are split into four maps, one per part, and
  // stay the same on every step. Each step evaluates the body recursively on hyper-duals. If lower
  // ≥ upper, the loop body never runs and the carry is returned unchanged.
  MixedTangent fori(const region_kind::Fori& k, const TensorCaptureList& captures) {
    MixedTangent state = mixed_entry(k.carry);
    TensorValueMap values, us, vs, ws;
    for (const auto& [name, id] : captures) {
      const MixedTangent& c = mixed_entry(id);
      values.insert_or_assign(name, c.value);
      us.insert_or_assign(name, c.tangent_u);
      vs.insert_or_assign(name, c.tangent_v);
      ws.insert_or_assign(name, c.mixed);
    }
    const TensorForiExecutionPlan& plan = *k.loop_plan;
    const TensorExecutionPlan& body = plan.body.plan;
    // The body graph view is built once and reused on every iteration.
    const TensorIr body_graph = body.graph_view();
    for (uint64_t i = plan.lower; i < plan.upper; ++i) {
      // Only the value inputs receive the step index `i`, because the loop index has no
      // derivative. The tangent maps are built from the state parts and captures alone.
      TensorValueMap step_values = plan.body_inputs(state.value, i, values);
      TensorValueMap step_u = plan.body_tangents(state.tangent_u, us);
      TensorValueMap step_v = plan.body_tangents(state.tangent_v, vs);
      TensorValueMap step_w = plan.body_tangents(state.mixed, ws);
      state = body_graph.evaluate_mixed_with_input_mixed(body.output_node_id, step_values, step_u,
                                                         step_v, step_w);
    }
    return state;
  }

  const TensorIr& graph_;
  const TensorValueMap& inputs_;
  const TensorValueMap& u_seeds_;
  const TensorValueMap& v_seeds_;
  const TensorValueMap& mixed_seeds_;
  std::vector<MixedTangent> entries_;
};

}  // namespace

MixedTangent TensorIr::evaluate_mixed_with_input_mixed(NodeId output, const TensorValueMap& inputs,
                                                       const TensorValueMap& u_seeds,
                                                       const TensorValueMap& v_seeds,
                                                       const TensorValueMap& mixed_seeds) const {
  // The output id is validated before any expansion, so the remapped lookup below starts from a
  // valid id.
  if (output >= node_count()) throw Error(fmt::format("node {} does not exist", output));
  if (has_cholesky_derivative(*nodes)) {
    // The graph is expanded once, and evaluation recurses on the expanded graph. The output id is
    // translated through the remap table, and the same seed maps are passed along.
    auto [expanded, table] = expand_cholesky_derivatives(*this);
    if (output >= table.size()) throw Error(fmt::format("node {} does not exist", output));
    return expanded.evaluate_mixed_with_input_mixed(table[output], inputs, u_seeds, v_seeds,
                                                    mixed_seeds);
  }
  std::vector<MixedTangent> entries =
      MixedEvaluation(*this, inputs, u_seeds, v_seeds, mixed_seeds).run();
  if (output >= entries.size()) throw Error(fmt::format("output node {} has no value", output));
  // The requested entry is returned; the other nodes' entries are discarded with the vector.
  return entries[output];
}

MixedTangent TensorIr::evaluate_mixed(NodeId output, const TensorValueMap& inputs,
                                      const TensorValueMap& u_seeds,
                                      const TensorValueMap& v_seeds) const {
  // With an empty mixed-seed map, every input's mixed part is zero, so only the u and v seeds
  // drive the second-order term.
  return evaluate_mixed_with_input_mixed(output, inputs, u_seeds, v_seeds, TensorValueMap{});
}

}  // namespace karvel::tensor_ir
