// Second derivatives of a scalar output with respect to one input: the
// Hessian-vector product and the dense Hessian, each by the symbolic
// Hessian-vector-product graph where that is safe (always through
// conditionals, fori loops and scans, otherwise when a magnitude analysis
// shows it stays finite) and by hyper-dual evaluation otherwise.

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <set>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {

namespace {

// Magnitudes pass when finite and strictly below the largest finite float64
// divided by 16.
constexpr double kMagnitudeLimit = DBL_MAX / 16.0;

// NaN and infinities fail. Negative numbers pass because only the upper limit is checked, and
// callers pass magnitudes.
bool passes(double x) {
  return std::isfinite(x) && x < kMagnitudeLimit;
}

// Exponentiation by squaring, with n=0 giving 1. For x=3 and n=5: result=3 and base=9, then
// base=81, then result=243. The base is not squared after the last bit, which avoids one needless
// multiply that could overflow.
double integer_power(double x, uint32_t n) {
  double result = 1.0;
  double base = x;
  while (n > 0) {
    if (n & 1u) result *= base;
    n >>= 1;
    if (n > 0) base *= base;
  }
  return result;
}

// A `Cond`, `Fori` or `Scan` region forces the symbolic path; `While` and other region kinds do
// not.
bool needs_symbolic_regions(const TensorNodeList& nodes) {
  for (const TensorNode& node : nodes) {
    const auto* region = std::get_if<ops::Region>(&node.op);
    if (region == nullptr) continue;
    const RegionKind& kind = region_payload(*region).kind;
    if (std::holds_alternative<region_kind::Cond>(kind) ||
        std::holds_alternative<region_kind::Fori>(kind) ||
        std::holds_alternative<region_kind::Scan>(kind)) {
      return true;
    }
  }
  return false;
}

// A tensor with no elements counts as finite.
bool all_finite(const DynamicTensor& t) {
  for (double x : t.storage().iter()) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Reads element 0; callers use it on results whose output `common_checks` has required to be
// scalar.
double only_element(const DynamicTensor& t) {
  return t.storage().get(0);
}

// Any input node carrying this name with bool dtype is rejected, and the output must be rank-0.
void common_checks(const TensorIr& graph, NodeId output, std::string_view name,
                   const char* operation) {
  for (const TensorNode& node : *graph.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input != nullptr && input->name == name && node.dtype == TensorDType::Bool) {
      throw Error(fmt::format(
          "cannot differentiate with respect to bool input {}; bool values have no tangent",
          text::quoted(name)));
    }
  }
  const TensorNode& out = graph.node(output);
  if (!out.shape.empty()) {
    throw Error(fmt::format("{} requires a scalar output, got shape {}", operation,
                            text::shape(out.shape)));
  }
}

TensorValueMap seed(std::string_view name, DynamicTensor value) {
  TensorValueMap map;
  map.insert_or_assign(std::string(name), std::move(value));
  return map;
}

}  // namespace

// Underscores are appended until the name is unused. For example, base "t" with inputs "t" and
// "t_" yields "t__".
std::string fresh_tensor_input_name(std::span<const TensorNode> nodes, std::string_view base) {
  std::set<std::string, std::less<>> taken;
  for (const TensorNode& node : nodes) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) taken.insert(input->name);
  }
  std::string name(base);
  while (taken.count(name)) name += '_';
  return name;
}

// Accepts only float64 graphs built from the listed operations, with all float64, finite inputs.
// It then evaluates the graph and keeps per-node bounds in id order: a is the largest value
// magnitude, and b and c bound the first and second derivatives along a unit direction. Any bound
// that fails `passes` after multiplying by `scale` rejects the graph.
bool TensorIr::supports_finite_symbolic_second_order(std::span<const TensorNode> nodes,
                                                     const TensorValueMap& inputs, double scale) {
  for (const TensorNode& node : nodes) {
    if (node.dtype != TensorDType::F64) return false;
    const bool allowed =
        std::visit(Overloaded{
                       [](const ops::Input&) { return true; },
                       [](const ops::ScalarConstant&) { return true; },
                       [](const ops::Constant&) { return true; },
                       [](const ops::Add&) { return true; },
                       [](const ops::Sub&) { return true; },
                       [](const ops::Mul&) { return true; },
                       [](const ops::Sum&) { return true; },
                       [](const ops::SumAxis&) { return true; },
                       [](const ops::Matmul&) { return true; },
                       [](const ops::Reshape&) { return true; },
                       [](const ops::Mean&) { return true; },
                       [](const ops::MeanAxis&) { return true; },
                       [](const ops::Powi&) { return true; },
                       [](const ops::Transpose&) { return true; },
                       [](const ops::UnaryMath& o) {
                         // Only these four unary kinds have the fixed derivative bounds used in
                         // the bound pass below.
                         return o.kind == UnaryMathKind::Exp || o.kind == UnaryMathKind::Sin ||
                                o.kind == UnaryMathKind::Cos || o.kind == UnaryMathKind::Tanh;
                       },
                       [](const auto&) { return false; },
                   },
                   node.op);
    if (!allowed) return false;
  }
  for (const auto& [name, value] : inputs) {
    // Every entry in the input map is checked, including names the graph does not read.
    if (value.dtype() != TensorDType::F64 || !all_finite(value)) return false;
  }
  const std::vector<DynamicTensor> values = evaluate_tensor_nodes(nodes, inputs);

  struct Bounds {
    double a, b, c;
  };
  std::vector<Bounds> bounds;
  bounds.reserve(nodes.size());
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const DynamicTensor& value = values[id];
    // An empty tensor leaves a at 0.
    double a = 0.0;
    for (double x : value.storage().iter()) {
      if (!std::isfinite(x)) return false;
      a = std::max(a, std::fabs(x));
    }
    double b = 0.0;
    double c = 0.0;
    // m is set only by `Powi` and `UnaryMath`; it holds the squared first-derivative bound of the
    // operand, so that term is checked on its own.
    double m = 0.0;
    bool fails = false;
    // `bounds` holds only earlier nodes, so `.at` throws if an operand id is not smaller than the
    // current one.
    const auto l = [&](NodeId operand) { return bounds.at(operand); };
    std::visit(Overloaded{
                   [&](const ops::Input&) {
                     // Each input starts with a unit first-derivative bound and no second
                     // derivative. The tangent's size enters later through `scale`.
                     b = 1.0;
                     c = 0.0;
                   },
                   [&](const ops::Add& o) {
                     b = l(o.lhs).b + l(o.rhs).b;
                     c = l(o.lhs).c + l(o.rhs).c;
                   },
                   [&](const ops::Sub& o) {
                     b = l(o.lhs).b + l(o.rhs).b;
                     c = l(o.lhs).c + l(o.rhs).c;
                   },
                   [&](const ops::Mul& o) {
                     const Bounds x = l(o.lhs);
                     const Bounds y = l(o.rhs);
                     // Product-rule bounds. Example: x.a=2 and y.a=3, both b=1 and c=0, give b =
                     // 2+3 = 5 and c = 2·1·1 = 2.
                     b = x.a * y.b + x.b * y.a;
                     c = 2.0 * x.b * y.b + x.c * y.a + x.a * y.c;
                   },
                   [&](const ops::Matmul& o) {
                     const Bounds x = l(o.lhs);
                     const Bounds y = l(o.rhs);
                     // Each output entry sums k products, where k is the lhs's last dimension. An
                     // lhs of shape 2x3 multiplies both bounds by 3.
                     const double k = static_cast<double>(values[o.lhs].shape().back());
                     b = (x.a * y.b + x.b * y.a) * k;
                     c = (2.0 * x.b * y.b + x.c * y.a + x.a * y.c) * k;
                   },
                   [&](const ops::Sum& o) {
                     const double n = static_cast<double>(values[o.input].element_count());
                     b = n * l(o.input).b;
                     c = n * l(o.input).c;
                   },
                   [&](const ops::Mean& o) {
                     // The bound uses the same n-fold growth as `Sum`, without dividing by n, so
                     // it is at least as large as a mean's real growth.
                     const double n = static_cast<double>(values[o.input].element_count());
                     b = n * l(o.input).b;
                     c = n * l(o.input).c;
                   },
                   [&](const ops::SumAxis& o) {
                     // Reducing one axis multiplies the bounds by that axis's length.
                     const double e = static_cast<double>(values[o.input].shape().at(o.axis));
                     b = e * l(o.input).b;
                     c = e * l(o.input).c;
                   },
                   [&](const ops::MeanAxis& o) {
                     const double e = static_cast<double>(values[o.input].shape().at(o.axis));
                     b = e * l(o.input).b;
                     c = e * l(o.input).c;
                   },
                   [&](const ops::Reshape& o) {
                     b = l(o.input).b;
                     c = l(o.input).c;
                   },
                   [&](const ops::Transpose& o) {
                     b = l(o.input).b;
                     c = l(o.input).c;
                   },
                   [&](const ops::Powi& o) {
                     // A zero exponent leaves b and c at 0.
                     if (o.exponent == 0) return;
                     const Bounds x = l(o.input);
                     const double k = static_cast<double>(o.exponent);
                     // The bounds are d1 = k·a^(k-1) and d2 = k(k-1)·a^(k-2) on the operand's
                     // magnitude. For k=3 and a=2: d1=12 and d2=24, so with x.b=1 and x.c=0 this
                     // gives b=12 and c=24.
                     const double d1 = k * integer_power(x.a, o.exponent - 1);
                     const double d2 =
                         o.exponent == 1 ? 0.0 : (k - 1.0) * k * integer_power(x.a, o.exponent - 2);
                     if (!passes(d1) || !passes(d2)) {
                       fails = true;
                       return;
                     }
                     b = d1 * x.b;
                     c = d2 * (x.b * x.b) + d1 * x.c;
                     m = x.b * x.b;
                   },
                   [&](const ops::UnaryMath& o) {
                     const Bounds x = l(o.input);
                     // The factors bound the first and second derivatives. Sin and cos use 1, and
                     // tanh uses 2 for its second derivative. Exp uses a, this node's own largest
                     // value, because exp equals its own derivatives.
                     double f1 = 1.0;
                     double f2 = 1.0;
                     if (o.kind == UnaryMathKind::Tanh) f2 = 2.0;
                     if (o.kind == UnaryMathKind::Exp) f1 = f2 = a;
                     b = f1 * x.b;
                     c = f2 * (x.b * x.b) + f1 * x.c;
                     m = x.b * x.b;
                   },
                   // Constants have no derivative.
                   [](const auto&) {},
               },
               nodes[id].op);
    if (fails) return false;
    // `scale` is the tangent's largest magnitude for `hvp_scalar` and 1 for `hessian_scalar`.
    if (!passes(a) || !passes(scale * b) || !passes(scale * c) || !passes(scale * m)) return false;
    bounds.push_back(Bounds{a, b, c});
  }
  return true;
}

TensorHvpGraph TensorIr::scalar_hvp_graph(NodeId output, std::string_view input_name) const {
  std::string cotangent_name = fresh_tensor_input_name(*nodes, "__karvel_hvp_cotangent");
  // The VJP is seeded through a fresh scalar input, so binding it to 1 yields the plain gradient.
  SymbolicVjp vjp = symbolic_vjp(output, cotangent_name);
  auto gradient = vjp.gradients.find(input_name);
  if (gradient == vjp.gradients.end()) {
    throw Error(fmt::format("input {} does not exist", text::quoted(input_name)));
  }
  // The name is chosen against the VJP graph, which already contains the cotangent input, so the
  // two fresh names never collide. The JVP of the gradient node along this tangent input is the
  // Hessian-vector product node.
  std::string tangent_name = fresh_tensor_input_name(*vjp.graph.nodes, "__karvel_hvp_tangent");
  auto [graph, value, tangent] = vjp.graph.symbolic_jvp_with_tangent_inputs(
      gradient->second, {{std::string(input_name), tangent_name}});
  (void)value;
  return TensorHvpGraph{std::move(cotangent_name), std::move(graph), tangent,
                        std::move(tangent_name)};
}

DynamicTensor TensorIr::symbolic_hvp_scalar_through_regions(NodeId output,
                                                            std::string_view input_name,
                                                            const TensorValueMap& inputs,
                                                            DynamicTensor tangent) const {
  TensorHvpGraph hvp = scalar_hvp_graph(output, input_name);
  TensorValueMap bound = inputs;
  // Binding the cotangent to 1 and the tangent to v makes the product node evaluate to H·v. The
  // graph is rebuilt on every call.
  bound.insert_or_assign(hvp.cotangent_name, DynamicTensor::filled(Shape{}, 1.0));
  bound.insert_or_assign(hvp.tangent_name, std::move(tangent));
  return hvp.graph.evaluate(hvp.product, bound);
}

std::vector<std::vector<double>> TensorIr::symbolic_hessian_scalar_through_regions(
    NodeId output, std::string_view input_name, const TensorValueMap& inputs,
    std::span<const uint64_t> input_shape) const {
  // One Hessian-vector product is taken per basis direction, so n inputs cost n graph builds and
  // evaluations.
  const Shape shape(input_shape.begin(), input_shape.end());
  const uint64_t n = element_count(shape);
  std::vector<std::vector<double>> products;
  products.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    products.push_back(symbolic_hvp_scalar_through_regions(output, input_name, inputs,
                                                           DynamicTensor::one_hot(shape, i))
                           .storage()
                           .to_vec());
  }
  // Entry (j, i) is component j of the product with basis direction i.
  std::vector<std::vector<double>> rows(n, std::vector<double>(n, 0.0));
  // For n=2, products[0] is H·e0. Its component j lands in rows[j][0].
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t i = 0; i < n; ++i) rows[j][i] = products[i].at(j);
  }
  return rows;
}

DynamicTensor TensorIr::hvp_scalar(NodeId output, std::string_view input_name,
                                   const TensorValueMap& inputs, DynamicTensor tangent) const {
  common_checks(*this, output, input_name, "hvp_scalar");
  const Shape input_shape = node(input_node_id(input_name)).shape;
  if (tangent.shape() != input_shape) {
    throw Error(fmt::format("input tangent shape {} does not match input {} shape {}",
                            text::shape(tangent.shape()), text::quoted(input_name),
                            text::shape(input_shape)));
  }
  // Graphs holding `Cond`, `Fori` or `Scan` regions always take the symbolic route, with no
  // finiteness check on the result.
  if (needs_symbolic_regions(*nodes)) {
    return symbolic_hvp_scalar_through_regions(output, input_name, inputs, std::move(tangent));
  }
  const uint64_t k = element_count(input_shape);
  // Single-element inputs and non-float64 or non-finite tangents skip the symbolic attempt. A
  // symbolic result that is not entirely finite falls through to hyper-dual evaluation.
  if (k >= 2 && tangent.dtype() == TensorDType::F64 && all_finite(tangent)) {
    double scale = 1.0;
    // The scale starts at 1, so a tangent whose elements are all smaller than 1 in magnitude is
    // bounded as if it were 1.
    for (double x : tangent.storage().iter()) scale = std::max(scale, std::fabs(x));
    if (supports_finite_symbolic_second_order(*nodes, inputs, scale)) {
      DynamicTensor symbolic =
          symbolic_hvp_scalar_through_regions(output, input_name, inputs, tangent);
      if (all_finite(symbolic)) return symbolic;
    }
  }
  // Fallback: k mixed evaluations. Each pairs basis direction e_j with the tangent v, giving
  // component j as e_jᵀ·H·v.
  std::vector<double> product(k);
  const TensorValueMap v_seeds = seed(input_name, std::move(tangent));
  for (uint64_t j = 0; j < k; ++j) {
    const MixedTangent result = evaluate_mixed(
        output, inputs, seed(input_name, DynamicTensor::one_hot(input_shape, j)), v_seeds);
    product[j] = only_element(result.mixed);
  }
  return DynamicTensor(input_shape, std::move(product));
}

std::vector<std::vector<double>> TensorIr::hessian_scalar(NodeId output,
                                                          std::string_view input_name,
                                                          const TensorValueMap& inputs) const {
  common_checks(*this, output, input_name, "hessian_scalar");
  const Shape input_shape = node(input_node_id(input_name)).shape;
  const uint64_t k = element_count(input_shape);
  if (needs_symbolic_regions(*nodes)) {
    std::vector<std::vector<double>> rows;
    rows.reserve(k);
    // Row i holds the product with basis direction i.
    for (uint64_t i = 0; i < k; ++i) {
      rows.push_back(symbolic_hvp_scalar_through_regions(output, input_name, inputs,
                                                         DynamicTensor::one_hot(input_shape, i))
                         .storage()
                         .to_vec());
    }
    return rows;
  }
  std::vector<std::vector<double>> rows(k, std::vector<double>(k, 0.0));
  // The HVP graph is built once and only the tangent binding changes per column. One non-finite
  // column abandons the symbolic attempt, and the mixed evaluation below overwrites every entry.
  if (k >= 2 && supports_finite_symbolic_second_order(*nodes, inputs, 1.0)) {
    TensorHvpGraph hvp = scalar_hvp_graph(output, input_name);
    TensorValueMap bound = inputs;
    bound.insert_or_assign(hvp.cotangent_name, DynamicTensor::filled(Shape{}, 1.0));
    bool complete = true;
    for (uint64_t i = 0; i < k && complete; ++i) {
      bound.insert_or_assign(hvp.tangent_name, DynamicTensor::one_hot(input_shape, i));
      const DynamicTensor column = hvp.graph.evaluate(hvp.product, bound);
      if (!all_finite(column)) {
        complete = false;
        break;
      }
      for (uint64_t m = 0; m < k; ++m) rows[m][i] = column.storage().get(m);
    }
    if (complete) return rows;
  }
  // Fallback with k² mixed evaluations; entry (a,b) uses seeds e_a and e_b. For example, k=3 takes
  // 9 evaluations.
  for (uint64_t a = 0; a < k; ++a) {
    const TensorValueMap u_seeds = seed(input_name, DynamicTensor::one_hot(input_shape, a));
    for (uint64_t b = 0; b < k; ++b) {
      const MixedTangent result = evaluate_mixed(
          output, inputs, u_seeds, seed(input_name, DynamicTensor::one_hot(input_shape, b)));
      rows[a][b] = only_element(result.mixed);
    }
  }
  return rows;
}

DynamicTensor numeric_hvp_scalar(const TensorIr& graph, NodeId output, std::string_view input_name,
                                 const TensorValueMap& inputs, DynamicTensor input_tangent) {
  return graph.hvp_scalar(output, input_name, inputs, std::move(input_tangent));
}

std::vector<std::vector<double>> numeric_hessian_scalar(const TensorIr& graph, NodeId output,
                                                        std::string_view input_name,
                                                        const TensorValueMap& inputs) {
  return graph.hessian_scalar(output, input_name, inputs);
}

}  // namespace karvel::tensor_ir
