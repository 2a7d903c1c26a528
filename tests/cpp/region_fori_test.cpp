/*
 * Exercises the fori loop plan that TensorForiExecutionPlan::create builds from bounds, a body
 * plan, a carry name and an index name. The tests cover the order of its construction checks,
 * which body inputs count as external captures, how copies and rebuilt plans treat the shared
 * derivative cache, and the index value and dtype seen at each step. They also cover the input
 * checks of every evaluation and derivative entry point and the tape of carries. Most tests use
 * affine_body, whose single output c * w + i keeps the carry shape [2]. Failures are compared as
 * exact message strings through error_message.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// c * w + i: reads the carry, a capture w of the carry's shape and the index.
NodeId affine(TensorIr& g, NodeId c, NodeId i, NodeId w) {
  // The product is elementwise on two [2] tensors and the scalar index broadcasts in the add, so
  // the result keeps the carry's shape [2] and the body passes the output shape check.
  return g.add(g.mul(c, w), i);
}

// Builds a new graph on every call, so each plan made from it gets its own body. The carry c and
// capture w are [2] f64 and the index i is a scalar f64.
TensorExecutionPlan affine_body() {
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId i = graph.input_typed("i", {}, F::F64);
  NodeId w = graph.input_typed("w", {2}, F::F64);
  return plan_over(graph, {affine(graph, c, i, w)});
}

// Each case breaks one rule while meeting every rule listed before it, so the expected message
// also shows which check create runs first. For example, "bounds" has a valid body and distinct
// names, and only lower 5 above upper 2 fails.
TEST(ForiPlan, ConstructionChecksInOrder) {
  // Identity body: the output is the carry itself, so cases built on it get past every body check
  // and fail only on bounds, names or a missing carry.
  auto same = [](TensorIr&, NodeId c, NodeId) { return c; };
  struct Case {
    const char* what;
    uint64_t lower, upper;
    TensorExecutionPlan body;
    std::string carry, index;
    std::string message;
  };
  // The bool capture m feeds where_select and the output keeps the carry's f64 [2] form, so only
  // the check on input dtypes rejects this body.
  TensorIr bool_graph;
  NodeId bc = bool_graph.input_typed("c", {2}, F::F64);
  NodeId mask = bool_graph.input_typed("m", {2}, F::Bool);
  TensorExecutionPlan masked = plan_over(bool_graph, {bool_graph.where_select(mask, bc, bc)});
  // An index input of shape [1] still gives a [2] result when added to the carry, so the only rule
  // broken is that the index be a scalar.
  TensorIr wide_index;
  NodeId wc = wide_index.input_typed("c", {2}, F::F64);
  NodeId wi = wide_index.input_typed("i", {1}, F::F64);
  TensorExecutionPlan wide = plan_over(wide_index, {wide_index.add(wc, wi)});
  const Case cases[] = {
      {"bounds", 5, 2, fori_body({2}, same), "c", "i",
       "fori loop requires upper >= lower, got 2 < 5"},
      {"names", 0, 2, fori_body({2}, same), "c", "c",
       "fori loop carry and index captures must have different names"},
      {"no carry", 0, 2, fori_body({2}, same), "k", "i",
       "fori loop body does not capture carry \"k\""},
      {"output shape", 0, 2, fori_body({2}, [](TensorIr& g, NodeId c, NodeId) { return g.sum(c); }),
       "c", "i", "fori loop body output shape [] does not match carry shape [2]"},
      {"bool input", 0, 2, masked, "c", "i",
       "fori loop input \"m\" has dtype bool; loop regions accept only floating values, so "
       "convert masks explicitly with astype"},
      {"carry dtype", 0, 2,
       fori_body({2}, [](TensorIr& g, NodeId c, NodeId) { return g.cast(c, F::F32); }), "c", "i",
       "fori loop body returns dtype f32 for carry \"c\" of dtype f64; convert it explicitly "
       "with astype"},
      {"index shape", 0, 2, wide, "c", "i",
       "fori loop index capture must be scalar, got shape [1]"},
  };
  for (const Case& c : cases) {
    // Labels any failed expectation with the case name, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_message([&] {
                TensorForiExecutionPlan::create(c.lower, c.upper, c.body, c.carry, c.index);
              }),
              c.message);
  }
}

TEST(ForiPlan, ExternalCapturesAndFreshCaches) {
  // Bounds 1 to 4 give three steps; the plan is only inspected here, not run.
  TensorForiExecutionPlan plan = TensorForiExecutionPlan::create(1, 4, affine_body(), "c", "i");
  // Only w is external, because c and i are the carry and index that the loop supplies itself.
  EXPECT_EQ(plan.external_captures, (TensorCaptureShapes{{"w", {2}}}));
  EXPECT_EQ(plan.carry_shape(), (Shape{2}));
  // A body without an index input is accepted.
  TensorIr exp_graph;
  NodeId exp_carry = exp_graph.input_typed("c", {}, F::F64);
  // The index name "i" need not appear in the body. This body captures only c, so nothing external
  // remains.
  TensorForiExecutionPlan no_index = TensorForiExecutionPlan::create(
      0, 3, compiled(exp_graph, {exp_graph.exp(exp_carry)}), "c", "i");
  EXPECT_TRUE(no_index.external_captures.empty());
  EXPECT_EQ(no_index.body.captures.size(), 1u);

  // Copies share the derivative cache; with_body and create start afresh.
  TensorForiExecutionPlan copy = plan;
  // A copy compares equal on the derivatives pointer, so both plans share one cache object.
  EXPECT_EQ(copy.derivatives, plan.derivatives);
  // with_body keeps the bounds and both names but gets a cache of its own, so nothing built for
  // the old body is reused.
  TensorForiExecutionPlan rebuilt = plan.with_body(affine_body());
  EXPECT_NE(rebuilt.derivatives, plan.derivatives);
  EXPECT_EQ(rebuilt.lower, 1u);
  EXPECT_EQ(rebuilt.upper, 4u);
  EXPECT_EQ(rebuilt.carry_name, "c");
  EXPECT_EQ(rebuilt.index_name, "i");
  // with_body runs every check of create.
  TensorIr other;
  NodeId d = other.input_typed("d", {2}, F::F64);
  // A body without the carry "c" fails in with_body with create's own message.
  EXPECT_EQ(error_message([&] { plan.with_body(plan_over(other, {d})); }),
            "fori loop body does not capture carry \"c\"");
}

TEST(ForiPlan, EvaluateSeesEveryIndexInTheIndexInputsDtype) {
  // c + i with a float32 index input: the index arrives as float32.
  TensorIr graph;
  NodeId c = graph.input_typed("c", {}, F::F64);
  NodeId i = graph.input_typed("i", {}, F::F32);
  // The body computes c * 10 + i, so each step shifts the carry one decimal place left and appends
  // the index as a digit.
  TensorExecutionPlan body = plan_over(
      graph, {graph.add(graph.mul(c, graph.scalar_constant(10.0)), graph.cast(i, F::F64))});
  // The upper bound is exclusive, so the steps are i = 3, 4, 5. From carry 0 this gives 3, then
  // 34, then 345.
  TensorForiExecutionPlan plan = TensorForiExecutionPlan::create(3, 6, body, "c", "i");
  // ((0 * 10 + 3) * 10 + 4) * 10 + 5
  EXPECT_EQ(values(plan.evaluate(scalar(0), {})), (std::vector<double>{345}));
  // 2^24 + 1 has no float32 form: the body reads 2^24.
  TensorForiExecutionPlan far = TensorForiExecutionPlan::create(16777217, 16777218, body, "c", "i");
  EXPECT_EQ(values(far.evaluate(scalar(0), {})), (std::vector<double>{16777216}));

  TensorForiExecutionPlan affine_plan =
      TensorForiExecutionPlan::create(0, 3, affine_body(), "c", "i");
  // "unused" is not a capture of the body, and evaluate accepts it without complaint.
  const TensorValueMap externals = bind({{"w", f64({2}, {2, -1})}, {"unused", scalar(1)}});
  // c -> 2c + i, -c + i over i = 0, 1, 2.
  EXPECT_EQ(values(affine_plan.evaluate(f64({2}, {1, 1}), externals)),
            (std::vector<double>{2 * (2 * (2 * 1 + 0) + 1) + 2, -(-(-1 + 0) + 1) + 2}));

  // Zero steps: the initial carry comes back, after the checks.
  TensorForiExecutionPlan empty = TensorForiExecutionPlan::create(4, 4, affine_body(), "c", "i");
  EXPECT_EQ(values(empty.evaluate(f64({2}, {7, 8}), externals)), (std::vector<double>{7, 8}));
  // The externals are still validated when there are no steps, so a missing w fails even though
  // the body never runs.
  EXPECT_EQ(error_message([&] {
              empty.evaluate(f64({2}, {7, 8}), {});
            }),
            "missing fori loop external capture \"w\"");
}

TEST(ForiPlan, InputChecks) {
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId a = graph.input_typed("a", {}, F::F64);
  NodeId b = graph.input_typed("b", {2}, F::F64);
  // Body c * a + b, with a scalar external a and an external b of shape [2].
  TensorExecutionPlan body = plan_over(graph, {graph.add(graph.mul(c, a), b)});
  TensorForiExecutionPlan plan = TensorForiExecutionPlan::create(0, 2, body, "c", "i");
  // The first missing name in name order; extra names are ignored.
  EXPECT_EQ(error_message([&] {
              // Externals are checked in name order, so a is reported although b is missing too;
              // the unknown z plays no part.
              plan.validate_external_inputs(bind({{"z", scalar(0)}}));
            }),
            "missing fori loop external capture \"a\"");
  EXPECT_EQ(error_message([&] {
              // Here a is present, but b is a scalar where [2] is expected, so the shape check
              // fails next.
              plan.validate_external_inputs(bind({{"a", scalar(0)}, {"b", scalar(0)}}));
            }),
            "fori loop external capture \"b\" has shape [], expected [2]");
  const TensorValueMap externals = bind({{"a", scalar(2)}, {"b", f64({2}, {0, 1})}});
  EXPECT_EQ(error_message([&] {
              plan.evaluate(f64({3}, {1, 2, 3}), externals);
            }),
            "fori initial carry shape [3] does not match [2]");
  EXPECT_EQ(error_message([&] {
              // The taped evaluation rejects the [3] carry with the same message as plain
              // evaluate.
              plan.evaluate_with_tape(f64({3}, {1, 2, 3}), externals);
            }),
            "fori initial carry shape [3] does not match [2]");
  // Forward mode: tangents are checked like values, then both carry shapes.
  EXPECT_EQ(
      error_message([&] {
        // runtime_jvp checks the tangent map the way it checks externals: the map has a but lacks
        // b.
        plan.runtime_jvp(f64({2}, {1, 2}), f64({2}, {0, 0}), externals, bind({{"a", scalar(0)}}));
      }),
      "missing fori loop external capture \"b\"");
  EXPECT_EQ(error_message([&] {
              // A [2] carry with a [1] tangent fails on one message that covers both carry shapes.
              plan.jvp(f64({2}, {1, 2}), f64({1}, {0}), externals, externals);
            }),
            "fori carry and tangent must both have shape [2]");
  // Reverse mode checks the output cotangent before any body evaluation.
  EXPECT_EQ(error_message([&] {
              // A scalar output cotangent against the [2] carry is rejected before any step runs.
              plan.value_and_vjp(f64({2}, {1, 2}), externals, scalar(1));
            }),
            "fori carry and output cotangent must both have shape [2]");

  // Step inputs: externals, carry and the index as a float64 scalar; step
  // tangents: a float64 zero for the index.
  TensorValueMap inputs = plan.body_inputs(f64({2}, {5, 6}), 9, bind({{"c", scalar(0)}}));
  EXPECT_EQ(values(inputs.at("c")), (std::vector<double>{5, 6}));
  EXPECT_EQ(inputs.at("i").shape(), Shape{});
  EXPECT_EQ(inputs.at("i").dtype(), F::F64);
  EXPECT_EQ(values(inputs.at("i")), (std::vector<double>{9}));
  // The result holds three entries: the carry tangent under c, the given a, and an f64 zero for i.
  TensorValueMap tangents = plan.body_tangents(f64({2}, {1, 1}), bind({{"a", scalar(3)}}));
  EXPECT_EQ(tangents.size(), 3u);
  EXPECT_EQ(values(tangents.at("i")), (std::vector<double>{0}));
  EXPECT_EQ(tangents.at("i").dtype(), F::F64);
}

TEST(ForiPlan, TapeKeepsEveryCarry) {
  // Three steps i = 0, 1, 2 from carry [1, 1] with w = [2, 1].
  TensorForiExecutionPlan plan = TensorForiExecutionPlan::create(0, 3, affine_body(), "c", "i");
  auto [value, tape] = plan.evaluate_with_tape(f64({2}, {1, 1}), bind({{"w", f64({2}, {2, 1})}}));
  // The tape holds the initial carry plus the carry after each step, so n + 1 = 4 entries.
  ASSERT_EQ(tape.size(), 4u);
  EXPECT_EQ(values(tape[0]), (std::vector<double>{1, 1}));
  // Step i = 0 gives [1*2+0, 1*1+0] = [2, 1]. Step i = 1 gives [2*2+1, 1*1+1] = [5, 2], and step i
  // = 2 gives [12, 4].
  EXPECT_EQ(values(tape[1]), (std::vector<double>{2, 1}));
  EXPECT_EQ(values(tape[2]), (std::vector<double>{5, 2}));
  EXPECT_EQ(values(tape[3]), (std::vector<double>{12, 4}));
  // The returned value is the last tape entry.
  EXPECT_EQ(values(value), values(tape[3]));
}

}  // namespace
}  // namespace karvel::tensor_ir
