// Batched inline as a whole: binding checks, what is spliced unchanged and
// what is batched, the results' flags, and the two shared graph operations
// (unit axes for mapped values, bool reductions).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan_test_support.h"
#include "test_util.h"

#include "tensor_ir/plan.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using plan_testing::values;
using F = TensorDType;

// The callee: a: f64[3], s: f64[] and an unused u: f32[2]; outputs a * s + 0.5
// and s * s.
class VmapInline : public ::testing::Test {
 protected:
  // The callee's inputs come first, so a, s and u are callee nodes 0 to 2, and the constant is
  // made before the multiply that uses it; the copying tests below depend on that order.
  void SetUp() override {
    a = callee.input_typed("a", {3}, F::F64);
    s = callee.input_typed("s", {}, F::F64);
    u = callee.input_typed("u", {2}, F::F32);
    half = callee.scalar_constant(0.5);
    scaled = callee.add(callee.mul(a, s), half);
    square = callee.mul(s, s);

    // The caller's inputs are its only nodes, so stack, one, scalar and scalars are nodes 0 to 3,
    // the numbers that the validation messages quote.
    stack = g.input_typed("stack", {4, 3}, F::F64);
    one = g.input_typed("one", {3}, F::F64);
    scalar = g.input_typed("scalar", {}, F::F64);
    scalars = g.input_typed("scalars", {4}, F::F64);
  }

  // The message of a failing call, which must be a message error that
  // leaves the caller graph unchanged.
  std::string failure(const TensorBatchBindings& bindings, uint64_t batch,
                      std::vector<NodeId> outputs) {
    // The count taken before the call lets a rejected call be checked for nodes left behind.
    const size_t before = g.node_count();
    try {
      g.inline_batched(callee, bindings, batch, outputs);
    } catch (const BatchingError& error) {
      EXPECT_EQ(error.kind(), BatchingError::Kind::Message);
      EXPECT_EQ(g.node_count(), before);
      return error.what();
    }
    // A call that succeeds returns this text, so a case that expects an error fails its comparison
    // and shows a readable value.
    return "<no error>";
  }

  TensorIr callee, g;
  NodeId a, s, u, half, scaled, square;
  NodeId stack, one, scalar, scalars;
};

TEST_F(VmapInline, ValidationFailures) {
  struct Case {
    TensorBatchBindings bindings;
    uint64_t batch;
    std::vector<NodeId> outputs;
    std::string message;
  };
  // The fourth case binds a mapped f64[3] at batch 4, where [4, 3] is needed. The fifth binds [4,
  // 3] unmapped, where [3] is needed. In the sixth, s is also unbound and no output is asked for,
  // but the dtype mismatch of u is what gets reported.
  const std::vector<Case> cases = {
      // The batch size comes before everything, even wrong bindings.
      {{{"zz", {stack, true}}}, 0, {scaled}, "vmap requires a batch size above zero"},
      {{{"a", {stack, true}}, {"zz\n", {one, false}}},
       4,
       {scaled},
       "inline binds \"zz\\n\", which is not a callee input"},
      {{{"a", {300, true}}}, 4, {scaled}, "node 300 does not exist"},
      {{{"a", {one, true}}},
       4,
       {scaled},
       "vmap binds callee input \"a\" (f64[3], mapped) to node 1 (f64[3]); a mapped binding must "
       "have shape [4, *input shape] and an unmapped one the input shape, both with the input "
       "dtype"},
      {{{"a", {stack, false}}},
       4,
       {scaled},
       "vmap binds callee input \"a\" (f64[3], unmapped) to node 0 (f64[4, 3]); a mapped binding "
       "must have shape [4, *input shape] and an unmapped one the input shape, both with the "
       "input dtype"},
      // An input no output reaches is still checked, dtype included; in name order.
      {{{"a", {stack, true}}, {"u", {scalars, false}}},
       4,
       {},
       "vmap binds callee input \"u\" (f32[2], unmapped) to node 3 (f64[4]); a mapped binding "
       "must have shape [4, *input shape] and an unmapped one the input shape, both with the "
       "input dtype"},
      {{{"a", {stack, true}}}, 4, {scaled, 99}, "node 99 does not exist"},
      {{{"a", {stack, true}}}, 4, {scaled}, "inline leaves callee input \"s\" unbound"},
  };
  // Each case goes through failure, so each case also checks the error kind and that the caller
  // kept its node count.
  for (const Case& c : cases) EXPECT_EQ(failure(c.bindings, c.batch, c.outputs), c.message);
}

TEST_F(VmapInline, UnmappedBindingsSpliceEverythingUnchanged) {
  const size_t before = g.node_count();
  // With both bindings unmapped, every callee node that the outputs reach is copied, and the
  // result keeps the per-example shape [3].
  auto out = g.inline_batched(callee, {{"a", {one, false}}, {"s", {scalar, false}}}, 4,
                              std::vector<NodeId>{scaled, square});
  // mul, constant, add, mul: copied in callee order, nothing batched.
  EXPECT_EQ(g.node_count(), before + 4);
  // The add for scaled lands at before + 2 and the multiply for square at before + 3, and neither
  // is flagged as mapped.
  EXPECT_EQ(out, (std::vector<TensorBatched>{{before + 2, false}, {before + 3, false}}));
  EXPECT_EQ(g.node_shape(out[0].node), (Shape{3}));
}

TEST_F(VmapInline, MappedScalarsConstantsAndInputOutputs) {
  const size_t before = g.node_count();
  auto out = g.inline_batched(callee, {{"a", {one, false}}, {"s", {scalars, true}}}, 4,
                              std::vector<NodeId>{scaled, square, s, a});
  // The constant is copied unchanged (still weak); a * s pads s to [4, 1].
  const TensorNodeList& nodes = *g.nodes;
  // The constant is the first node copied because it comes before the multiply in callee order.
  EXPECT_EQ(op_debug(nodes[before].op), op_debug(ops::ScalarConstant{0.5}));
  EXPECT_TRUE(nodes[before].weak);
  // The reshape turns scalars [4] into [4, 1], so it broadcasts against one [3] to give [4, 3]:
  // one row per example.
  EXPECT_EQ(op_debug(nodes[before + 1].op), op_debug(ops::Reshape{scalars}));
  EXPECT_EQ(nodes[before + 1].shape, (Shape{4, 1}));
  // The multiply keeps the callee's operand order: the unmapped one first, then the padded s.
  EXPECT_EQ(op_debug(nodes[before + 2].op), op_debug(ops::Mul{one, before + 1}));
  EXPECT_EQ(nodes[before + 2].shape, (Shape{4, 3}));
  EXPECT_EQ(nodes[out[0].node].shape, (Shape{4, 3}));
  // s * s of a scalar per example needs no unit axis.
  EXPECT_EQ(op_debug(nodes[out[1].node].op), op_debug(ops::Mul{scalars, scalars}));
  EXPECT_EQ(nodes[out[1].node].shape, (Shape{4}));
  // An output that is a callee input is its bound node with the binding's flag.
  EXPECT_EQ(out[2], (TensorBatched{scalars, true}));
  EXPECT_EQ(out[3], (TensorBatched{one, false}));
  EXPECT_TRUE(out[0].mapped && out[1].mapped);

  // Bound values evaluate as the examples would.
  TensorValueMap in{{"one", plan_testing::f64({3}, {1, 2, 3})},
                    {"scalars", plan_testing::f64({4}, {0, 1, -1, 2})}};
  // Row k is [1, 2, 3] * scalars[k] + 0.5. For example, scalars[1] = 1 gives 1.5, 2.5, 3.5, and
  // scalars[3] = 2 gives 2.5, 4.5, 6.5, in row-major order.
  EXPECT_EQ(values(compile_cpu(g, out[0].node).evaluate(in)),
            (std::vector<double>{0.5, 0.5, 0.5, 1.5, 2.5, 3.5, -0.5, -1.5, -2.5, 2.5, 4.5, 6.5}));
}

TEST_F(VmapInline, NoOutputsAppendNothing) {
  const size_t before = g.node_count();
  // Here s stays unbound and no error comes, while the eighth validation case, which asks for
  // scaled, is rejected for leaving s unbound.
  EXPECT_TRUE(g.inline_batched(callee, {{"a", {stack, true}}}, 4, std::vector<NodeId>{}).empty());
  EXPECT_EQ(g.node_count(), before);
}

TEST_F(VmapInline, AGraphCanBatchItself) {
  NodeId doubled = g.add(one, one);
  // Only one is bound, since doubled reaches no other input. The mapped binding is stack, a node
  // of the same graph, so one + one becomes stack + stack.
  auto out = g.inline_batched(g, {{"one", {stack, true}}}, 4, std::vector<NodeId>{doubled});
  EXPECT_EQ(op_debug(g.node(out[0].node).op), op_debug(ops::Add{stack, stack}));
}

TEST(PadBatched, InsertsUnitAxesAfterTheBatchAxis) {
  TensorIr g;
  NodeId x = g.input_typed("x", {5, 3}, F::F32);
  const size_t before = g.node_count();
  // x is [5, 3] with batch axis 5. Padding to three per-example axes adds two unit axes after the
  // batch axis: [5, 1, 1, 3].
  NodeId padded = g.pad_batched(x, 3);
  EXPECT_EQ(g.node_shape(padded), (Shape{5, 1, 1, 3}));
  EXPECT_EQ(op_debug(g.node(padded).op), op_debug(ops::Reshape{x}));
  EXPECT_EQ(g.node_dtype(padded), F::F32);
  // A target rank no greater than the per-example rank of one returns x itself.
  EXPECT_EQ(g.pad_batched(x, 1), x);
  EXPECT_EQ(g.pad_batched(x, 0), x);
  // Only the first call appended a node; the two calls that return x added none.
  EXPECT_EQ(g.node_count(), before + 1);
  EXPECT_EQ(error_message([&] { g.pad_batched(42, 1); }), "node 42 does not exist");
}

TEST(BoolCountReduction, AnyAndAllOverAllElementsOrOneAxis) {
  TensorIr g;
  NodeId p = g.input_typed("p", {2, 3}, F::Bool);
  // The axis is optional. Without one, the reduction covers every element and gives a scalar.
  NodeId any = g.bool_count_reduction("any", p, std::nullopt, false);
  NodeId all = g.bool_count_reduction("all", p, std::nullopt, true);
  NodeId any_rows = g.bool_count_reduction("any", p, 1, false);
  NodeId all_cols = g.bool_count_reduction("all", p, 0, true);
  EXPECT_EQ(g.node_dtype(any), F::Bool);
  EXPECT_EQ(g.node_shape(any), Shape{});
  EXPECT_EQ(g.node_shape(any_rows), (Shape{2}));
  // Each evaluation binds p to a bool tensor built from the bytes, in row-major order.
  auto eval = [&](NodeId node, std::vector<uint8_t> bits) {
    TensorValueMap in{{"p", DynamicTensor::from_bool({2, 3}, std::move(bits))}};
    return values(compile_cpu(g, node).evaluate(in));
  };
  // mixed is [[0, 0, 0], [1, 1, 0]]. Over axis 1, "any" gives row 0 → 0 and row 1 → 1.
  const std::vector<uint8_t> mixed = {0, 0, 0, 1, 1, 0};
  EXPECT_EQ(eval(any, mixed), (std::vector<double>{1}));
  EXPECT_EQ(eval(any, {0, 0, 0, 0, 0, 0}), (std::vector<double>{0}));
  EXPECT_EQ(eval(all, mixed), (std::vector<double>{0}));
  EXPECT_EQ(eval(all, {1, 1, 1, 1, 1, 1}), (std::vector<double>{1}));
  EXPECT_EQ(eval(any_rows, mixed), (std::vector<double>{0, 1}));
  // The rows are [1, 1, 0] and [1, 0, 0]. Over axis 0, "all" gives columns 1&1=1, 1&0=0 and 0&0=0.
  EXPECT_EQ(eval(all_cols, {1, 1, 0, 1, 0, 0}), (std::vector<double>{1, 0, 0}));

  NodeId x = g.input_typed("x", {2}, F::F32);
  // A non-bool operand is rejected rather than converted.
  EXPECT_EQ(error_message([&] { g.bool_count_reduction("any", x, std::nullopt, false); }),
            "any requires bool operands, got dtype f32; build a mask with a comparison or "
            "convert explicitly with astype");
}

TEST(BatchingErrorKinds, UnsupportedNamesTheOperation) {
  BatchingError error = BatchingError::unsupported("cond");
  EXPECT_EQ(error.kind(), BatchingError::Kind::Unsupported);
  EXPECT_EQ(error.op(), "cond");
  EXPECT_STREQ(error.what(),
               "vmap cannot batch a cond node that depends on a mapped argument: it has no "
               "batching rule");
  BatchingError message = BatchingError::message("boom");
  EXPECT_EQ(message.kind(), BatchingError::Kind::Message);
  EXPECT_STREQ(message.what(), "boom");
  // Only errors built with unsupported carry an operation name; a message error's op is empty.
  EXPECT_TRUE(message.op().empty());
}

}  // namespace
}  // namespace karvel::tensor_ir
