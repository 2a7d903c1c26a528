/*
 * Tests for TensorScanExecutionPlan. They check the order in which create runs its checks, the
 * shapes and external captures it derives from the body, and the derivative cache that copies
 * share and with_body replaces. Evaluation threads the carry through steps lower .. upper - 1 and
 * stacks each step's second output on a new leading axis. Validation of the carry and captures
 * runs before any step, so zero-step scans still fail on bad inputs and then on having nothing to
 * stack.
 */
#include <gtest/gtest.h>

#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// (c * w + i, sum(c) * i): the next carry and a scalar per-step output.
TensorExecutionPlan weighted_body() {
  // The body's outputs are ordered next carry, then per-step output, as a scan requires; w is
  // neither carry nor index, so it becomes the one external capture.
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId i = graph.input_typed("i", {}, F::F64);
  NodeId w = graph.input_typed("w", {2}, F::F64);
  NodeId next = graph.add(graph.mul(c, w), i);
  NodeId output = graph.mul(graph.sum(c), i);
  return plan_over(graph, {next, output});
}

TEST(ScanPlan, ConstructionChecksInOrder) {
  // A shared body builder that returns the carry unchanged and c * i as the per-step output.
  auto pair = [](TensorIr& g, NodeId c, NodeId i) { return std::make_pair(c, g.mul(c, i)); };
  TensorIr bool_graph;
  NodeId bc = bool_graph.input_typed("c", {2}, F::F64);
  NodeId mask = bool_graph.input_typed("m", {2}, F::Bool);
  // A bool input m, used only inside a where, so the graph itself is valid and only the scan's
  // dtype rule rejects it.
  TensorExecutionPlan masked = plan_over(bool_graph, {bool_graph.where_select(mask, bc, bc), bc});
  TensorIr wide_graph;
  NodeId wc = wide_graph.input_typed("c", {2}, F::F64);
  // The index input has shape {1} instead of a scalar; this is the one defect in an otherwise
  // valid body.
  NodeId wi = wide_graph.input_typed("i", {1}, F::F64);
  TensorExecutionPlan wide = plan_over(wide_graph, {wc, wide_graph.add(wc, wi)});
  TensorExecutionPlan one_output = scan_body({2}, pair);
  // Truncating the output list to one leaves a body whose only output is the carry.
  one_output.output_node_ids.resize(1);
  TensorExecutionPlan no_outputs = scan_body({2}, pair);
  no_outputs.output_node_ids.clear();
  struct Case {
    const char* what;
    uint64_t lower, upper;
    TensorExecutionPlan body;
    std::string carry, index;
    std::string message;
  };
  // Each case breaks one rule, and the listed order follows the checks' order; the "names" case
  // uses the output-less body, so its message shows names are checked before the body.
  const Case cases[] = {
      {"bounds", 5, 2, scan_body({2}, pair), "c", "i", "scan requires upper >= lower, got 2 < 5"},
      // Equal names fail before the body is examined.
      {"names", 0, 2, no_outputs, "c", "c", "scan carry and index captures must differ"},
      {"no outputs", 0, 2, no_outputs, "c", "i",
       "multi-result region requires at least one output"},
      {"one output", 0, 2, one_output, "c", "i", "scan body must return exactly carry and output"},
      {"no carry", 0, 2, scan_body({2}, pair), "k", "i", "scan body does not capture carry \"k\""},
      {"next carry shape", 0, 2,
       scan_body({2}, [](TensorIr& g, NodeId c, NodeId) { return std::make_pair(g.sum(c), c); }),
       "c", "i", "scan body next carry shape does not match carry shape"},
      {"bool input", 0, 2, masked, "c", "i",
       "scan input \"m\" has dtype bool; loop regions accept only floating values, so convert "
       "masks explicitly with astype"},
      {"carry dtype", 0, 2,
       scan_body(
           {2}, [](TensorIr& g, NodeId c, NodeId) { return std::make_pair(g.cast(c, F::F32), c); }),
       "c", "i",
       "scan body returns dtype f32 for carry \"c\" of dtype f64; convert it explicitly with "
       "astype"},
      {"bool output", 0, 2,
       scan_body({2},
                 [](TensorIr& g, NodeId c, NodeId i) {
                   return std::make_pair(c, g.compare(c, i, TensorComparison::Less));
                 }),
       "c", "i",
       "scan outputs must have a floating dtype, got bool; convert bool values explicitly with "
       "astype"},
      {"index shape", 0, 2, wide, "c", "i", "scan index capture must be scalar"},
  };
  // SCOPED_TRACE tags a failing comparison with the case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_message([&] {
                TensorScanExecutionPlan::create(c.lower, c.upper, c.body, c.carry, c.index);
              }),
              c.message);
  }
}

TEST(ScanPlan, ShapesCapturesAndCaches) {
  // create(3, 7) runs indices 3, 4, 5 and 6: four steps, so the scalar per-step output stacks to
  // {4}.
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(3, 7, weighted_body(), "c", "i");
  EXPECT_EQ(plan.external_captures, (TensorCaptureShapes{{"w", {2}}}));
  EXPECT_EQ(plan.carry_shape(), (Shape{2}));
  EXPECT_EQ(plan.output_shape(), (Shape{4}));
  TensorScanExecutionPlan copy = plan;
  EXPECT_EQ(copy.derivatives, plan.derivatives);
  // with_body builds a new plan with a new derivatives object, so cached derivatives of the old
  // body cannot leak into it.
  TensorScanExecutionPlan rebuilt = plan.with_body(weighted_body());
  EXPECT_NE(rebuilt.derivatives, plan.derivatives);
  EXPECT_EQ(rebuilt.output_shape(), (Shape{4}));
  // A zero-step scan is accepted; its outputs have a leading extent 0.
  TensorScanExecutionPlan empty = TensorScanExecutionPlan::create(5, 5, weighted_body(), "c", "i");
  EXPECT_EQ(empty.output_shape(), (Shape{0}));
}

TEST(ScanPlan, EvaluateStacksOneOutputPerStep) {
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(3, 7, weighted_body(), "c", "i");
  // "extra" is not a body input; an unused capture is tolerated rather than rejected.
  const TensorValueMap captures = bind({{"w", f64({2}, {1, 2})}, {"extra", scalar(0)}});
  TensorScanResult result = plan.evaluate(f64({2}, {1, 0}), captures);
  // Carries: [1, 0] -> [4, 3] -> [8, 10] -> [13, 25] -> [19, 56]; outputs
  // sum(c) * i for i = 3 .. 6.
  EXPECT_EQ(values(result.final_carry), (std::vector<double>{19, 56}));
  EXPECT_EQ(result.outputs.shape(), (Shape{4}));
  EXPECT_EQ(values(result.outputs), (std::vector<double>{1 * 3, 7 * 4, 18 * 5, 38 * 6}));

  // Per-step outputs of rank 2 stack on a new leading axis.
  TensorScanExecutionPlan matrix = TensorScanExecutionPlan::create(
      0, 2,
      scan_body({2},
                [](TensorIr& g, NodeId c, NodeId i) {
                  // Row for step i is c + i reshaped to {1, 2}: step 0 gives [0, 10], then the
                  // carry becomes [1, 11] and step 1 gives [2, 12].
                  NodeId row = g.reshape(g.add(c, i), {1, 2});
                  return std::make_pair(g.add(c, g.scalar_constant(1.0)), row);
                }),
      "c", "i");
  TensorScanResult stacked = matrix.evaluate(f64({2}, {0, 10}), {});
  // Two steps of {1, 2} rows stack to {2, 1, 2}.
  EXPECT_EQ(stacked.outputs.shape(), (Shape{2, 1, 2}));
  EXPECT_EQ(values(stacked.outputs), (std::vector<double>{0, 10, 2, 12}));
}

TEST(ScanPlan, ValidationAndZeroSteps) {
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(0, 2, weighted_body(), "c", "i");
  const TensorValueMap captures = bind({{"w", f64({2}, {1, 2})}});
  // validate checks the carry shape first: {3} against the body's {2}.
  EXPECT_EQ(error_message([&] {
              plan.validate(f64({3}, {0, 0, 0}), captures);
            }),
            "scan initial carry shape does not match body carry shape");
  // An absent capture and one of the wrong shape get the same message.
  EXPECT_EQ(error_message([&] {
              plan.validate(f64({2}, {0, 0}), {});
            }),
            "scan external capture \"w\" has an invalid shape");
  EXPECT_EQ(error_message([&] {
              plan.validate(f64({2}, {0, 0}), bind({{"w", scalar(1)}}));
            }),
            "scan external capture \"w\" has an invalid shape");
  // Dtypes play no part.
  plan.validate(DynamicTensor::from_f32({2}, {0, 0}), captures);
  // evaluate runs the same validation before any step.
  EXPECT_EQ(error_message([&] {
              plan.evaluate(f64({3}, {0, 0, 0}), captures);
            }),
            "scan initial carry shape does not match body carry shape");

  // Zero steps: the inputs are validated, then stacking has nothing.
  TensorScanExecutionPlan empty = TensorScanExecutionPlan::create(4, 4, weighted_body(), "c", "i");
  // Even with no steps, the captures are validated first, so the absent w is reported before
  // anything else.
  EXPECT_EQ(error_message([&] {
              empty.evaluate(f64({2}, {0, 0}), {});
            }),
            "scan external capture \"w\" has an invalid shape");
  // With valid inputs, zero steps produce no outputs to stack; evaluate, jvp and runtime_vjp all
  // stop on that.
  EXPECT_EQ(error_message([&] {
              empty.evaluate(f64({2}, {0, 0}), captures);
            }),
            "scan requires at least one output");
  EXPECT_EQ(error_message([&] {
              empty.jvp(f64({2}, {0, 0}), f64({2}, {0, 0}), captures, captures);
            }),
            "scan requires at least one output");
  EXPECT_EQ(error_message([&] {
              empty.runtime_vjp(f64({2}, {0, 0}), captures, f64({2}, {1, 1}),
                                DynamicTensor::filled({1}, 0.0));
            }),
            "scan requires at least one output");

  // Step inputs: the index as a float64 scalar, the carry replacing a capture
  // of its name.
  TensorValueMap inputs = plan.inputs(f64({2}, {5, 6}), 11, bind({{"c", scalar(0)}}));
  EXPECT_EQ(values(inputs.at("c")), (std::vector<double>{5, 6}));
  EXPECT_EQ(values(inputs.at("i")), (std::vector<double>{11}));
  EXPECT_EQ(inputs.at("i").dtype(), F::F64);
}

}  // namespace
}  // namespace karvel::tensor_ir
