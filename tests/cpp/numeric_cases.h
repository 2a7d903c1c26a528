/*
 * Shared fixtures for testing numeric derivatives of tensor graphs. Each Case pairs a name, a
 * builder that fills a TensorIr and returns its output node, and the named input values the
 * builder's inputs expect. elementary_cases covers broadcasting arithmetic, selection, reductions,
 * matmul, solve, Cholesky, elementwise math, shape changes, indexing and casts. The two
 * central-difference functions evaluate the graph directly to produce reference gradients and
 * tangents, and close compares any result with them under a mixed absolute and relative tolerance.
 * cotangent_for fixes one cotangent per output shape, so every method under test sees the same
 * weights.
 */
#pragma once
// A table of small graphs with input values, shared by the tests of the
// numeric derivative roads, and a float64 central-difference reference that
// every road is compared with.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"
#include "test_util.h"

namespace karvel::tensor_ir::numeric_cases {

// One test graph. build adds nodes to the graph it is given and returns the output node. inputs
// must bind every name that build declares with input_typed.
struct Case {
  std::string name;
  // Builds the graph and returns its output; inputs are declared in it.
  std::function<NodeId(TensorIr&)> build;
  // Keyed by input name, matching the names in build.
  TensorValueMap inputs;
};

// Wraps explicit values, for cases that need particular numbers such as a matrix known to be
// invertible.
inline DynamicTensor f64(Shape shape, std::vector<double> data) {
  return DynamicTensor(std::move(shape), std::move(data));
}

// Deterministic, well-spread values: no ties, no zeros, moderate magnitudes.
inline DynamicTensor spread(Shape shape, double offset = 0.0) {
  // Worked with offset 0: element 0 is 0.3; element 1 is 0.3 + 0.37 - 0.05 = 0.62; element 2 is
  // 0.3 + 0.74 - 0.2 = 0.84; element 3 is 0.3 + 1.11 - 0.1 = 1.31.
  const uint64_t n = element_count(shape);
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) {
    // The i*i % 7 term is between 0 and 6, so it subtracts at most 0.30, which is less than the
    // 0.37 step. The values therefore rise strictly and never tie.
    v[i] = 0.3 + offset + 0.37 * static_cast<double>(i) - 0.05 * static_cast<double>(i * i % 7);
  }
  return DynamicTensor(std::move(shape), std::move(v));
}

// insert_or_assign means a repeated name keeps its last value.
inline TensorValueMap bind(std::initializer_list<std::pair<const char*, DynamicTensor>> items) {
  TensorValueMap map;
  for (const auto& [name, value] : items) map.insert_or_assign(name, value);
  return map;
}

// Wraps the positions in a shared pointer to a const vector, the form gather and scatter_add take.
inline TensorIndexList indices(std::vector<uint64_t> values) {
  return std::make_shared<const std::vector<uint64_t>>(std::move(values));
}

// Graphs of float64 inputs without regions, custom rules or linear-algebra
// decompositions: every road of the numeric subsystem handles them.
inline std::vector<Case> elementary_cases() {
  std::vector<Case> cases;
  cases.push_back({"broadcasting arithmetic",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {2, 3}, TensorDType::F64);
                     NodeId y = g.input_typed("y", {3}, TensorDType::F64);
                     // y of shape [3] broadcasts over the last axis of x, and the final sum
                     // reduces to a scalar.
                     return g.sum(g.add(g.sub(g.mul(x, y), x), g.mul(y, y)));
                   },
                   bind({{"x", spread({2, 3})}, {"y", spread({3}, 0.5)}})});
  cases.push_back({"division",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {3}, TensorDType::F64);
                     NodeId y = g.input_typed("y", {2, 3}, TensorDType::F64);
                     NodeId one = g.scalar_constant(1.0);
                     // The denominator y*y + 1 is at least 1, so the division never meets zero. x
                     // of shape [3] broadcasts over the [2, 3] denominator.
                     return g.div(x, g.add(g.mul(y, y), one));
                   },
                   bind({{"x", spread({3})}, {"y", spread({2, 3}, -1.0)}})});
  cases.push_back({"where and comparisons",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {4}, TensorDType::F64);
                     NodeId zero = g.scalar_constant(1.0);
                     NodeId c = g.compare(x, zero, TensorComparison::Greater);
                     // The comparison is against the constant 1.0. With spread({4}) the values are
                     // 0.3, 0.62, 0.84 and 1.31, so only the last one takes x*x and the others
                     // take 1 - x.
                     return g.where_select(c, g.mul(x, x), g.sub(zero, x));
                   },
                   bind({{"x", spread({4})}})});
  cases.push_back({"reductions",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {2, 3, 2}, TensorDType::F64);
                     NodeId a = g.sum_axis(x, 1);
                     // The axis -1 counts from the end and means the last axis, so sum_axis gives
                     // [2, 2], the mean gives [2, 3], max over axis 2 gives [2, 3] and min over
                     // axis 0 gives [3, 2].
                     NodeId b = g.mean_axis(g.mul(x, x), -1);
                     NodeId m = g.extremum_axis(x, 2, TensorExtremum::Max);
                     NodeId n = g.extremum_axis(x, 0, TensorExtremum::Min);
                     // Each reduction is folded to a scalar so the output stays a single value.
                     return g.add(g.add(g.sum(g.mul(a, a)), g.mean(b)),
                                  g.add(g.sum(g.mul(m, m)), g.mean(n)));
                   },
                   bind({{"x", spread({2, 3, 2})}})});
  cases.push_back({"batched matmul",
                   [](TensorIr& g) {
                     NodeId a = g.input_typed("a", {2, 2, 3}, TensorDType::F64);
                     NodeId b = g.input_typed("b", {3, 2}, TensorDType::F64);
                     // a carries a batch of two [2, 3] matrices, and b of shape [3, 2] multiplies
                     // each one to give [2, 2, 2].
                     NodeId p = g.matmul(a, b);
                     return g.mul(p, p);
                   },
                   bind({{"a", spread({2, 2, 3})}, {"b", spread({3, 2}, -0.7)}})});
  cases.push_back(
      {"solve",
       [](TensorIr& g) {
         NodeId a = g.input_typed("a", {3, 3}, TensorDType::F64);
         NodeId b = g.input_typed("b", {3, 2}, TensorDType::F64);
         return g.solve(a, b);
       },
       bind({{"a", f64({3, 3}, {4, 1, 0.5, -1, 3, 0.25, 0.5, 0.2, 2})}, {"b", spread({3, 2})}})});
  cases.push_back({"cholesky",
                   [](TensorIr& g) {
                     NodeId a = g.input_typed("a", {3, 3}, TensorDType::F64);
                     // a + aᵀ is symmetric. With these values it is [[6, 0.6, 0.6], [0.6, 5, 0.1],
                     // [0.6, 0.1, 4]], diagonally dominant with a positive diagonal, hence
                     // positive definite, so the Cholesky factor exists.
                     NodeId sym = g.add(a, g.transpose(a, std::nullopt));
                     return g.cholesky(sym);
                   },
                   bind({{"a", f64({3, 3}, {3, 0.5, 0.2, 0.1, 2.5, 0.3, 0.4, -0.2, 2})}})});
  cases.push_back(
      {"powers and roots",
       [](TensorIr& g) {
         NodeId x = g.input_typed("x", {3}, TensorDType::F64);
         NodeId s = g.sqrt(x);
         // The node is pushed directly with push_node, not through a builder method. The offset
         // 0.4 makes the inputs 0.7, 1.02 and 1.24, all positive, so the square root is defined.
         NodeId d = g.push_node(ops::SqrtDerivative{x, 1}, {3}, TensorDType::F64, false);
         // The exponents 3, 1 and 0 cover the general case, the identity and the constant one.
         return g.add(g.add(g.powi(x, 3), g.powi(s, 1)), g.add(d, g.powi(x, 0)));
       },
       bind({{"x", spread({3}, 0.4)}})});
  cases.push_back({"unary math",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {3}, TensorDType::F64);
                     // The offset 0.2 gives 0.5, 0.82 and 1.04, all positive, so log is defined.
                     // Floor is piecewise constant away from integers.
                     NodeId a = g.add(g.exp(x), g.sin(x));
                     NodeId b = g.add(g.tanh(x), g.log(x));
                     NodeId c = g.add(g.cos(x), g.unary_math(x, UnaryMathKind::Floor));
                     return g.add(g.add(a, b), g.add(c, g.unary_math(x, UnaryMathKind::Arctan)));
                   },
                   bind({{"x", spread({3}, 0.2)}})});
  cases.push_back({"binary math",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {3}, TensorDType::F64);
                     NodeId y = g.input_typed("y", {3}, TensorDType::F64);
                     NodeId two = g.scalar_constant(2.0);
                     // The x values are positive, which keeps pow(x, y) real for fractional y.
                     NodeId p = g.add(g.pow(x, y), g.pow(x, two));
                     return g.add(p, g.add(g.atan2(x, y), g.fmod(y, x)));
                   },
                   bind({{"x", f64({3}, {0.7, 1.3, 2.2})}, {"y", f64({3}, {1.9, 0.6, 5.1})}})});
  cases.push_back({"shape operations",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {2, 3}, TensorDType::F64);
                     NodeId y = g.input_typed("y", {2, 1}, TensorDType::F64);
                     NodeId t = g.transpose(x, std::vector<int64_t>{1, 0});
                     NodeId r = g.reshape(t, {6});
                     NodeId b = g.broadcast_to(y, {2, 3});
                     // Concatenating [2, 3], [2, 3] and [2, 1] along axis 1 gives [2, 7].
                     NodeId c = g.concat({x, b, y}, 1);
                     NodeId s = g.slice(c, 1, 1, 4);
                     // The padded result is [2, 7] again, so p has the same extents as c.
                     NodeId p = g.pad_slice(s, {2, 7}, 1, 2);
                     // r of shape [6] is reshaped to [3, 2] before the triangular mask is applied.
                     NodeId tri = g.triangular(g.reshape(r, {3, 2}), true);
                     return g.add(g.sum(g.mul(p, p)), g.sum(g.mul(tri, tri)));
                   },
                   bind({{"x", spread({2, 3})}, {"y", spread({2, 1}, 0.3)}})});
  cases.push_back({"indexing and running sums",
                   [](TensorIr& g) {
                     NodeId x = g.input_typed("x", {3, 2}, TensorDType::F64);
                     NodeId u = g.input_typed("u", {2, 2}, TensorDType::F64);
                     // Index 2 appears twice, so row 2 of x feeds two gathered rows.
                     NodeId gathered = g.gather(x, indices({2, 0, 2}), 0);
                     // Both index entries are 1, so both rows of u are added into the same row of
                     // x.
                     NodeId scattered = g.scatter_add(x, u, indices({1, 1}), 0);
                     NodeId c = g.cumsum(scattered, 0, true);
                     NodeId d = g.cumsum(x, 1, false);
                     return g.add(g.sum(g.mul(gathered, gathered)),
                                  g.add(g.sum(g.mul(c, c)), g.sum(g.mul(d, x))));
                   },
                   bind({{"x", spread({3, 2})}, {"u", spread({2, 2}, 1.0)}})});
  cases.push_back({"casts",
                   [](TensorIr& g) {
                     // A round trip through bool is piecewise constant.
                     NodeId x = g.input_typed("x", {3}, TensorDType::F64);
                     // None of the inputs 0.5, 1.5 and -2.0 is zero, so each one sits away from
                     // the jump of the bool cast.
                     NodeId flag = g.cast(g.cast(x, TensorDType::Bool), TensorDType::F64);
                     return g.add(g.mul(x, x), g.mul(flag, x));
                   },
                   bind({{"x", f64({3}, {0.5, 1.5, -2.0})}})});
  return cases;
}

// A float64 cotangent of the output's shape, the same for every road.
inline DynamicTensor cotangent_for(const Shape& shape) {
  // The fixed offset gives every method under test the same cotangent for a given shape.
  return spread(shape, 0.1);
}

// The gradient of <cotangent, f> by central differences with step h, per input.
inline TensorValueMap central_difference_gradient(const TensorIr& graph, NodeId output,
                                                  const TensorValueMap& inputs,
                                                  const DynamicTensor& cotangent, double h = 1e-6) {
  auto objective = [&](const TensorValueMap& at) {
    const std::vector<double> y = graph.evaluate(output, at).storage().to_vec();
    const std::vector<double> c = cotangent.storage().to_vec();
    double total = 0.0;
    // The weight index wraps by c.size(), so a shorter cotangent repeats; a one-element cotangent
    // weights every output by its single value. c must not be empty.
    for (size_t i = 0; i < y.size(); ++i) total += y[i] * c[i % c.size()];
    return total;
  };
  TensorValueMap gradients;
  for (const auto& [name, value] : inputs) {
    std::vector<double> base = value.storage().to_vec();
    std::vector<double> grad(base.size());
    for (size_t i = 0; i < base.size(); ++i) {
      // Each element is moved by +h and by -h separately while all others stay at base. This costs
      // two graph evaluations per element.
      TensorValueMap plus = inputs;
      TensorValueMap minus = inputs;
      std::vector<double> p = base;
      std::vector<double> m = base;
      p[i] += h;
      m[i] -= h;
      plus.insert_or_assign(name, DynamicTensor(value.shape(), p));
      minus.insert_or_assign(name, DynamicTensor(value.shape(), m));
      // The quotient (f(x + h) - f(x - h)) / 2h has an error that shrinks with h squared.
      grad[i] = (objective(plus) - objective(minus)) / (2.0 * h);
    }
    gradients.insert_or_assign(name, DynamicTensor(value.shape(), grad));
  }
  return gradients;
}

// The directional derivative of f along the tangents by central differences.
inline DynamicTensor central_difference_tangent(const TensorIr& graph, NodeId output,
                                                const TensorValueMap& inputs,
                                                const TensorValueMap& tangents, double h = 1e-6) {
  auto shifted = [&](double step) {
    TensorValueMap at = inputs;
    for (const auto& [name, value] : inputs) {
      auto t = tangents.find(name);
      if (t == tangents.end()) continue;
      // Each input moves by step times its tangent; inputs with no tangent stay fixed.
      at.insert_or_assign(name, value.add(t->second.scale(step)));
    }
    return graph.evaluate(output, at);
  };
  // The result is (f(x + h t) - f(x - h t)) / 2h, with the output's shape.
  return shifted(h).sub(shifted(-h)).scale(1.0 / (2.0 * h));
}

inline ::testing::AssertionResult close(const DynamicTensor& got, const DynamicTensor& want,
                                        double tolerance = 1e-5) {
  // A shape mismatch fails before any element is compared.
  if (got.shape() != want.shape()) return ::testing::AssertionFailure() << "shapes differ";
  const std::vector<double> a = got.storage().to_vec();
  const std::vector<double> b = want.storage().to_vec();
  for (size_t i = 0; i < a.size(); ++i) {
    // The bound is tolerance times (1 + |want|): nearly absolute near zero and relative for large
    // values. For want = 100 and 1e-5 it allows 1.01e-3. The negated <= also fails when either
    // value is NaN.
    if (!(std::fabs(a[i] - b[i]) <= tolerance * (1.0 + std::fabs(b[i])))) {
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace karvel::tensor_ir::numeric_cases
