// The numeric passes through region nodes: fori loops, scans (both members of
// a group) and while loops inside a graph, against central differences of
// the whole graph; and the refusals of derived loop kinds.

#include <gtest/gtest.h>

#include "numeric_cases.h"
#include "plan_test_support.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;
using numeric_cases::bind;
using numeric_cases::close;
using numeric_cases::f64;
using plan_testing::values;

// next = sin(c)·w + i·s, output = sum(c)·s, over c [2], i [], w [2], s [].
TensorExecutionPlan loop_body(bool scan) {
  // The names c and i are the carry and index that the fori and scan plans bind through their last
  // two arguments; w and s are filled from the capture maps that the region cases pass.
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, TensorDType::F64);
  NodeId i = body.input_typed("i", {}, TensorDType::F64);
  NodeId w = body.input_typed("w", {2}, TensorDType::F64);
  NodeId s = body.input_typed("s", {}, TensorDType::F64);
  NodeId next = body.add(body.mul(body.sin(c), w), body.mul(i, s));
  NodeId output = body.mul(body.sum(c), s);
  // A scan plan takes both results, with next as the new carry and output as the per-step value
  // behind the scan's second result; a fori plan takes next alone.
  return scan ? plan_over(body, {next, output}) : plan_over(body, {next});
}

// One case per region kind: build adds a region node over the inputs x, w and s and returns a
// scalar, and reverse set to false means the vjp is expected to be refused.
struct RegionCase {
  const char* name;
  std::function<NodeId(TensorIr&, NodeId x, NodeId w, NodeId s)> build;
  bool reverse = true;
};

// The order matters: AWhileLoopWithoutCotangentIsAccepted takes element 3 as the while case.
std::vector<RegionCase> region_cases() {
  return {
      {"fori",
       [](TensorIr& g, NodeId x, NodeId w, NodeId s) {
         // The loop starts from x·x and its result is multiplied by x again, so x reaches the
         // output both through the carry and directly.
         NodeId loop =
             g.fori(g.mul(x, x), TensorForiExecutionPlan::create(1, 4, loop_body(false), "c", "i"),
                    {{"w", w}, {"s", s}});
         return g.sum(g.mul(loop, x));
       }},
      {"scan with both results",
       [](TensorIr& g, NodeId x, NodeId w, NodeId s) {
         // Both the carry and the outputs are squared into the sum, so the reverse pass gets a
         // cotangent for each result of the scan.
         auto [carry, outputs] =
             g.scan(x, TensorScanExecutionPlan::create(0, 3, loop_body(true), "c", "i"),
                    {{"w", w}, {"s", s}});
         return g.add(g.sum(g.mul(carry, carry)), g.sum(g.mul(outputs, outputs)));
       }},
      {"scan outputs only",
       [](TensorIr& g, NodeId x, NodeId w, NodeId s) {
         // The carry is dropped, so only the outputs receive a cotangent.
         auto [carry, outputs] =
             g.scan(x, TensorScanExecutionPlan::create(0, 3, loop_body(true), "c", "i"),
                    {{"w", w}, {"s", s}});
         (void)carry;
         return g.sum(g.mul(outputs, outputs));
       }},
      {"while",
       [](TensorIr& g, NodeId x, NodeId w, NodeId s) {
         // Halve and shift until the sum drops to 1 or below.
         TensorIr predicate;
         NodeId pc = predicate.input_typed("c", {2}, TensorDType::F64);
         predicate.input_typed("w", {2}, TensorDType::F64);
         // The loop goes on while sum(c) > 1.
         NodeId p = predicate.compare(predicate.sum(pc), predicate.scalar_constant(1.0),
                                      TensorComparison::Greater);
         TensorIr body;
         NodeId bc = body.input_typed("c", {2}, TensorDType::F64);
         NodeId bw = body.input_typed("w", {2}, TensorDType::F64);
         // At the test point the carry starts at x+3 = {3.3, 2.6} and w·w = {0.04, 0.0625}, so the
         // sums run 5.9, 3.0525, 1.62875 and then 0.916875, which ends the loop after three steps
         // at a value not near the threshold.
         NodeId next = body.add(body.mul(bc, body.scalar_constant(0.5)), body.mul(bw, bw));
         NodeId loop = g.while_loop(g.add(x, g.scalar_constant(3.0)),
                                    TensorWhileExecutionPlan::create(plan_over(predicate, {p}),
                                                                     plan_over(body, {next}), "c"),
                                    {{"w", w}});
         return g.sum(g.mul(g.mul(loop, loop), s));
       },
       false},
  };
}

TEST(NumericRegions, PassesMatchCentralDifferences) {
  const TensorValueMap inputs =
      bind({{"x", f64({2}, {0.3, -0.4})}, {"w", f64({2}, {0.2, 0.25})}, {"s", f64({}, {0.6})}});
  const TensorValueMap tangents =
      bind({{"x", f64({2}, {1, -0.5})}, {"w", f64({2}, {0.3, 0.2})}, {"s", f64({}, {-0.7})}});
  for (const RegionCase& c : region_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, TensorDType::F64);
    NodeId w = g.input_typed("w", {2}, TensorDType::F64);
    NodeId s = g.input_typed("s", {}, TensorDType::F64);
    const NodeId out = c.build(g, x, w, s);
    // Forward mode is checked for every case, the while loop included.
    EXPECT_TRUE(close(g.jvp(out, inputs, tangents).second,
                      numeric_cases::central_difference_tangent(g, out, inputs, tangents)));
    if (!c.reverse) {
      // rfind with start 0 returns 0 only when the message begins with this text; anything may
      // follow it.
      EXPECT_EQ(error_message([&] {
                  g.vjp(out, inputs, f64({}, {1}));
                }).rfind("reverse-mode differentiation through while_loop is not supported", 0),
                0u);
      continue;
    }
    // With a scalar output and cotangent 1, the reference is the plain gradient of the graph.
    const TensorValueMap want =
        numeric_cases::central_difference_gradient(g, out, inputs, f64({}, {1}));
    const TensorValueMap got = g.vjp(out, inputs, f64({}, {1}));
    // The loop runs over the reference, so every input it names must be in got, because at throws
    // on a missing entry.
    for (const auto& [name, gradient] : want) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(close(got.at(name), gradient));
    }
  }
}

TEST(NumericRegions, AWhileLoopWithoutCotangentIsAccepted) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId w = g.input_typed("w", {2}, TensorDType::F64);
  NodeId s = g.input_typed("s", {}, TensorDType::F64);
  NodeId loop_sum = region_cases()[3].build(g, x, w, s);
  // stop_gradient keeps the while loop off the cotangent path, so only sum(x·x) contributes: 2x =
  // {0.6, -0.8}.
  NodeId out = g.add(g.stop_gradient(loop_sum), g.sum(g.mul(x, x)));
  const TensorValueMap inputs =
      bind({{"x", f64({2}, {0.3, -0.4})}, {"w", f64({2}, {0.2, 0.25})}, {"s", f64({}, {0.6})}});
  EXPECT_EQ(values(g.vjp(out, inputs, f64({}, {1})).at("x")), (std::vector<double>{0.6, -0.8}));
}

}  // namespace
}  // namespace karvel::tensor_ir
