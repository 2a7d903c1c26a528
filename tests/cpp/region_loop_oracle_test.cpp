// Loop reverse passes against central differences of the forward loop, over
// one table of small loop bodies. The sweep (step order, the carries that
// checkpoints and tapes hand back, the accumulation of capture gradients) is
// checked with a per-step gradient taken by central differences of the body
// plan itself, so that the oracle and the pass share nothing but the body.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// Half-width h of every central difference (f(x + h) - f(x - h)) / 2h in this file.
constexpr double kStep = 1e-6;

// Returns t with only element k shifted by delta, keeping the shape and reading the values as
// doubles.
DynamicTensor nudged(const DynamicTensor& t, uint64_t k, double delta) {
  std::vector<double> v = values(t);
  v[k] += delta;
  return DynamicTensor(t.shape(), std::move(v));
}

// Sum of elementwise products over the flattened values; b is read at every index of a.
double dot(const DynamicTensor& a, const DynamicTensor& b) {
  std::vector<double> x = values(a), y = values(b);
  double total = 0;
  for (size_t k = 0; k < x.size(); ++k) total += x[k] * y[k];
  return total;
}

// The gradient of f (a scalar function of named inputs) by central
// differences with respect to every name in `names`.
TensorValueMap central_gradient(const std::function<double(const TensorValueMap&)>& f,
                                const TensorValueMap& at, const std::vector<std::string>& names) {
  // For each name, every element is nudged by plus and minus kStep while all other inputs stay
  // fixed. That costs two calls of f per element, and each gradient takes the shape of its input.
  TensorValueMap gradients;
  for (const std::string& name : names) {
    const DynamicTensor& x = at.at(name);
    std::vector<double> g(x.element_count());
    for (uint64_t k = 0; k < g.size(); ++k) {
      TensorValueMap plus = at, minus = at;
      plus.insert_or_assign(name, nudged(x, k, kStep));
      minus.insert_or_assign(name, nudged(x, k, -kStep));
      // For f(x) = x^2 at x = 3: (3 + h)^2 - (3 - h)^2 = 12h, and dividing by 2h gives 6.
      g[k] = (f(plus) - f(minus)) / (2 * kStep);
    }
    gradients.insert_or_assign(name, DynamicTensor(x.shape(), std::move(g)));
  }
  return gradients;
}

void expect_close(const DynamicTensor& actual, const DynamicTensor& expected,
                  const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  std::vector<double> a = values(actual), e = values(expected);
  for (size_t k = 0; k < a.size(); ++k) {
    // The tolerance is absolute near zero and relative for large values: for e = 100 the allowance
    // is about 1e-3.
    EXPECT_NEAR(a[k], e[k], 1e-5 * (1 + std::abs(e[k]))) << what << " element " << k;
  }
}

// Loops of every length around the checkpoint threshold, from lower 2.
const uint64_t kStepCounts[] = {0, 1, 5, 6, 7, 10};

TEST(LoopReverseOracle, ForiSweepMatchesCentralDifferencesOfTheLoop) {
  const DynamicTensor carry = f64({2}, {0.4, -0.3});
  const DynamicTensor cotangent = f64({2}, {1.3, -0.8});
  for (const LoopBody& body : loop_bodies()) {
    for (uint64_t n : kStepCounts) {
      SCOPED_TRACE(std::string(body.name) + " n=" + std::to_string(n));
      TensorForiExecutionPlan plan =
          TensorForiExecutionPlan::create(2, 2 + n, loop_plan_body(body, false), "c", "i");
      // Per-step gradient: central differences of one body step.
      std::vector<double> visited;
      // Records the step's index, then differentiates dot(g, next carry) with respect to c, w and
      // s at the step's inputs. This is one step's vector-Jacobian product against the incoming
      // cotangent g.
      TensorForiStepGradient step = [&](TensorValueMap inputs, DynamicTensor g) {
        visited.push_back(inputs.at("i").storage().get(0));
        // execute_cpu returns the body's single output, the next carry.
        auto f = [&](const TensorValueMap& at) { return dot(g, plan.body.plan.execute_cpu(at)); };
        return central_gradient(f, inputs, {"c", "w", "s"});
      };
      TensorValueMap at = loop_captures();
      at.insert_or_assign("c", carry);
      // Reads the initial carry from the "c" entry and passes the whole map, carry included, as
      // externals.
      auto loop = [&](const TensorValueMap& m) {
        TensorValueMap externals = m;
        DynamicTensor c = externals.at("c");
        return dot(cotangent, plan.evaluate(c, externals));
      };
      // The reference is the gradient of cotangent · loop(c, w, s) at the starting point, shared
      // by all three roads below.
      const TensorValueMap expected = central_gradient(loop, at, {"c", "w", "s"});

      // One column per road of the reverse pass.
      const std::pair<const char*, std::function<TensorForiVjpResult()>> roads[] = {
          {"differenced steps",
           [&] { return plan.value_and_vjp_with(carry, loop_captures(), cotangent, step); }},
          {"numeric steps",
           [&] { return plan.runtime_value_and_vjp(carry, loop_captures(), cotangent); }},
          {"symbolic steps", [&] { return plan.value_and_vjp(carry, loop_captures(), cotangent); }},
      };
      for (const auto& [road, run] : roads) {
        SCOPED_TRACE(road);
        TensorForiVjpResult result = run();
        expect_close(result.value, plan.evaluate(carry, loop_captures()), "value");
        expect_close(result.carry_cotangent, expected.at("c"), "carry");
        // Only the captures w and s get gradients; the carry's gradient comes back separately as
        // carry_cotangent, and the index gets none.
        ASSERT_EQ(result.gradients.size(), 2u);
        expect_close(result.gradients.at("w"), expected.at("w"), "w");
        expect_close(result.gradients.at("s"), expected.at("s"), "s");
        for (const auto& [name, gradient] : result.gradients) {
          EXPECT_EQ(gradient.dtype(), F::F64) << name;
        }
      }
      // Steps from the last to the first, each once.
      ASSERT_EQ(visited.size(), n);
      // The sweep runs backwards: for n = 5 the indices are 6, 5, 4, 3, 2.
      for (uint64_t k = 0; k < n; ++k) EXPECT_EQ(visited[k], double(2 + n - 1 - k));
    }
  }
}

TEST(LoopReverseOracle, ScanSweepMatchesCentralDifferencesOfTheScan) {
  const DynamicTensor carry = f64({2}, {0.4, -0.3});
  const DynamicTensor carry_cotangent = f64({2}, {1.3, -0.8});
  for (const LoopBody& body : loop_bodies()) {
    for (uint64_t n : kStepCounts) {
      if (n == 0) continue;  // a zero-step scan has no outputs
      SCOPED_TRACE(std::string(body.name) + " n=" + std::to_string(n));
      TensorScanExecutionPlan plan =
          TensorScanExecutionPlan::create(2, 2 + n, loop_plan_body(body, true), "c", "i");
      // Shape of the stacked per-step outputs, which sets the size of their cotangent.
      const Shape outputs_shape = plan.output_shape();
      std::vector<double> rows(element_count(outputs_shape));
      // The cotangent repeats 0.5, 0.25, 0, -0.25, -0.5 every five elements, so different rows
      // weigh the outputs differently.
      for (size_t k = 0; k < rows.size(); ++k) rows[k] = 0.5 - 0.25 * double(k % 5);
      const DynamicTensor output_cotangent(outputs_shape, rows);

      std::vector<double> visited;
      // Each call gets the carry cotangent g and that step's output cotangent o. It differentiates
      // dot(g, next carry) + dot(o, step output) with respect to c, w and s.
      TensorScanStepGradient step = [&](TensorValueMap inputs, DynamicTensor g, DynamicTensor o) {
        visited.push_back(inputs.at("i").storage().get(0));
        auto f = [&](const TensorValueMap& at) {
          std::vector<DynamicTensor> out = plan.body.plan.evaluate_many(at);
          return dot(g, out[0]) + dot(o, out[1]);
        };
        return central_gradient(f, inputs, {"c", "w", "s"});
      };
      TensorValueMap at = loop_captures();
      at.insert_or_assign("c", carry);
      auto scan = [&](const TensorValueMap& m) {
        TensorScanResult r = plan.evaluate(m.at("c"), m);
        // A scalar objective that pairs each cotangent with its part of the scan result, so its
        // gradient is the expected VJP.
        return dot(carry_cotangent, r.final_carry) + dot(output_cotangent, r.outputs);
      };
      const TensorValueMap expected = central_gradient(scan, at, {"c", "w", "s"});

      const std::pair<const char*, std::function<TensorScanVjpResult()>> roads[] = {
          {"differenced steps",
           [&] {
             // This road uses the differenced step callback above; the two roads after it compute
             // the steps themselves.
             return plan.value_and_vjp_internal(carry, loop_captures(), carry_cotangent,
                                                output_cotangent, step);
           }},
          {"numeric steps",
           [&] {
             return plan.runtime_vjp(carry, loop_captures(), carry_cotangent, output_cotangent);
           }},
          {"symbolic steps",
           [&] { return plan.vjp(carry, loop_captures(), carry_cotangent, output_cotangent); }},
      };
      for (const auto& [road, run] : roads) {
        SCOPED_TRACE(road);
        TensorScanVjpResult result = run();
        expect_close(result.carry_cotangent, expected.at("c"), "carry");
        ASSERT_EQ(result.gradients.size(), 2u);
        expect_close(result.gradients.at("w"), expected.at("w"), "w");
        expect_close(result.gradients.at("s"), expected.at("s"), "s");
      }
      // As for fori, the step callback runs once per step, from the last index down.
      ASSERT_EQ(visited.size(), n);
      for (uint64_t k = 0; k < n; ++k) EXPECT_EQ(visited[k], double(2 + n - 1 - k));
    }
  }
}

// ---- forward mode ----

// The directional derivative of f along `direction` by central differences.
DynamicTensor central_directional(const std::function<DynamicTensor(double)>& f) {
  // Computes (f(h) - f(-h)) / 2h on tensors. Each caller's f moves every input along its tangent
  // at once, so the result is the full directional derivative.
  return f(kStep).sub(f(-kStep)).mul(DynamicTensor({}, {1 / (2 * kStep)}));
}

TEST(LoopForwardOracle, ForiAndScanTangentsMatchCentralDifferences) {
  const DynamicTensor carry = f64({2}, {0.4, -0.3});
  const DynamicTensor carry_tangent = f64({2}, {0.7, 0.2});
  const TensorValueMap tangents = bind({{"w", f64({2}, {-0.5, 0.3})}, {"s", scalar(0.9)}});
  // Shifts every capture by h times its tangent; tangents must hold each capture name, or at()
  // throws.
  auto moved = [&](double h) {
    TensorValueMap m;
    for (const auto& [name, value] : loop_captures()) {
      m.insert_or_assign(name, value.add(tangents.at(name).mul(scalar(h))));
    }
    return m;
  };
  auto moved_carry = [&](double h) { return carry.add(carry_tangent.mul(scalar(h))); };
  for (const LoopBody& body : loop_bodies()) {
    for (uint64_t n : kStepCounts) {
      SCOPED_TRACE(std::string(body.name) + " n=" + std::to_string(n));
      TensorForiExecutionPlan fori =
          TensorForiExecutionPlan::create(2, 2 + n, loop_plan_body(body, false), "c", "i");
      // The expected carry tangent, taken from fori evaluated on moved carry and captures.
      DynamicTensor expected =
          central_directional([&](double h) { return fori.evaluate(moved_carry(h), moved(h)); });
      const std::pair<const char*, std::function<std::pair<DynamicTensor, DynamicTensor>()>>
          roads[] = {
              {"numeric steps",
               [&] { return fori.runtime_jvp(carry, carry_tangent, loop_captures(), tangents); }},
              {"symbolic steps",
               [&] { return fori.jvp(carry, carry_tangent, loop_captures(), tangents); }},
          };
      for (const auto& [road, run] : roads) {
        SCOPED_TRACE(road);
        auto [value, tangent] = run();
        // Values are compared exactly, not within a tolerance: both JVP roads must match plain
        // evaluation to the last bit.
        EXPECT_EQ(values(value), values(fori.evaluate(carry, loop_captures())));
        expect_close(tangent, expected, "carry tangent");
      }
      // The fori part runs for n = 0 too, but a zero-step scan has no outputs, so the scan part
      // stops here.
      if (n == 0) continue;
      TensorScanExecutionPlan scan =
          TensorScanExecutionPlan::create(2, 2 + n, loop_plan_body(body, true), "c", "i");
      // The scan has a single forward road, checked on both the carry tangent and the output
      // tangents.
      TensorScanJvpResult result = scan.jvp(carry, carry_tangent, loop_captures(), tangents);
      TensorScanResult plain = scan.evaluate(carry, loop_captures());
      EXPECT_EQ(values(result.final_carry), values(plain.final_carry));
      EXPECT_EQ(values(result.outputs), values(plain.outputs));
      expect_close(result.final_carry_tangent, central_directional([&](double h) {
                     return scan.evaluate(moved_carry(h), moved(h)).final_carry;
                   }),
                   "scan carry tangent");
      expect_close(result.output_tangents, central_directional([&](double h) {
                     return scan.evaluate(moved_carry(h), moved(h)).outputs;
                   }),
                   "scan output tangents");
    }
  }
}

TEST(LoopReverseOracle, SweepFailuresAndUntouchedCaptures) {
  // First table body, three steps i = 0, 1, 2.
  TensorForiExecutionPlan plan =
      TensorForiExecutionPlan::create(0, 3, loop_plan_body(loop_bodies()[0], false), "c", "i");
  const DynamicTensor carry = f64({2}, {1, 2});
  // A step whose gradients lack the carry.
  EXPECT_EQ(error_message([&] {
              // A step returning an empty map gives no carry gradient, and the sweep fails.
              plan.value_and_vjp_with(
                  carry, loop_captures(), carry,
                  [](TensorValueMap, DynamicTensor) { return TensorValueMap{}; });
            }),
            "fori loop body did not return a carry gradient");
  // A step that names only the carry: every capture keeps its zero gradient;
  // a gradient for the index is ignored.
  TensorForiVjpResult result = plan.value_and_vjp_with(
      carry, loop_captures(), f64({2}, {1, 1}), [](TensorValueMap, DynamicTensor g) {
        return bind({{"c", g.mul(scalar(2))}, {"i", scalar(5)}});
      });
  EXPECT_EQ(values(result.carry_cotangent), (std::vector<double>{8, 8}));
  EXPECT_EQ(values(result.gradients.at("w")), (std::vector<double>{0, 0}));
  EXPECT_EQ(values(result.gradients.at("s")), (std::vector<double>{0}));
  // The stray "i" leaves no entry: only w and s remain.
  EXPECT_EQ(result.gradients.size(), 2u);

  // Zero steps: the output cotangent comes back unchanged, with zeros.
  TensorForiExecutionPlan empty =
      TensorForiExecutionPlan::create(3, 3, loop_plan_body(loop_bodies()[0], false), "c", "i");
  // Lower equals upper, so no steps run and the carry [1, 2] is the value.
  TensorForiVjpResult none = empty.value_and_vjp(carry, loop_captures(), f64({2}, {4, 5}));
  EXPECT_EQ(values(none.value), (std::vector<double>{1, 2}));
  EXPECT_EQ(values(none.carry_cotangent), (std::vector<double>{4, 5}));
  EXPECT_EQ(values(none.gradients.at("w")), (std::vector<double>{0, 0}));
  // ... and the body's gradient plan is never built.
  EXPECT_EQ(empty.derivatives->vjp.get(), nullptr);

  // Scan: the cotangents are checked after the forward replay.
  TensorScanExecutionPlan scan =
      TensorScanExecutionPlan::create(0, 3, loop_plan_body(loop_bodies()[0], true), "c", "i");
  int steps = 0;
  TensorScanStepGradient counting = [&](TensorValueMap, DynamicTensor g, DynamicTensor) {
    ++steps;
    return bind({{"c", g}});
  };
  EXPECT_EQ(error_message([&] {
              // A [1] carry cotangent against the [2] carry fails, while the output cotangent [3]
              // is valid.
              scan.value_and_vjp_internal(carry, loop_captures(), f64({1}, {1}),
                                          DynamicTensor::filled({3}, 1.0), counting);
            }),
            "scan cotangent shapes do not match outputs");
  EXPECT_EQ(error_message([&] {
              // Here the carry cotangent is valid, but four output rows do not match the three
              // steps.
              scan.value_and_vjp_internal(carry, loop_captures(), carry,
                                          DynamicTensor::filled({4}, 1.0), counting);
            }),
            "scan cotangent shapes do not match outputs");
  // A forward replay failure comes first: a capture of the wrong shape is
  // caught by validation, before everything.
  EXPECT_EQ(error_message([&] {
              // A scalar w fails validation with the scan's own wording before any step runs.
              scan.value_and_vjp_internal(carry, bind({{"w", scalar(1)}, {"s", scalar(1)}}),
                                          scalar(1), scalar(1), counting);
            }),
            "scan external capture \"w\" has an invalid shape");
  // counting never ran in the three failures above, so steps is still 0.
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(error_message([&] {
              // A step map without "c" fails the scan with its own message.
              scan.value_and_vjp_internal(
                  carry, loop_captures(), carry, DynamicTensor::filled({3}, 1.0),
                  [](TensorValueMap, DynamicTensor, DynamicTensor) { return TensorValueMap{}; });
            }),
            "scan body has no carry gradient");
  // counting passes g through unchanged and names no capture. So the carry cotangent [1, 2] comes
  // back as given, s keeps a zero gradient, and steps rises by exactly 3.
  TensorScanVjpResult untouched = scan.value_and_vjp_internal(
      carry, loop_captures(), carry, DynamicTensor::filled({3}, 1.0), counting);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(values(untouched.gradients.at("s")), (std::vector<double>{0}));
  EXPECT_EQ(values(untouched.carry_cotangent), (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace karvel::tensor_ir
