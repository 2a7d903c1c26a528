// Freezing graphs into plans: pruning, local simplification, constant
// folding, constant and structural merging, the plan's accessors and views.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "plan_test_support.h"
#include "support/error.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/placement.h"
#include "tensor_ir/plan_node_pass.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace plan_testing;

// Quiet NaN. It is the fallback return of `folded_scalar` and one of the scalar operands that
// folding must handle.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using karvel::testing::error_message;

// Every single-output compilation in these tests goes through the CPU pipeline.
TensorExecutionPlan compile_one(const TensorIr& ir, NodeId output) {
  return compile_cpu(ir, output);
}

// The single node of a plan that folded to a scalar constant.
double folded_scalar(const TensorExecutionPlan& plan) {
  // Both checks are soft. A plan that did not fold prints its listing, and the NaN returned then
  // fails the caller's equality check whatever value was expected.
  EXPECT_EQ(plan.node_count(), 1u);
  auto* c = node_op<ops::ScalarConstant>(plan, plan.output_node_id);
  EXPECT_NE(c, nullptr) << plan.lower_text();
  return c ? c->value : kNaN;
}

// The two add(x, y) nodes share operands in the same order, so they merge. The plan is x, y, one
// add and a mul that reads that add twice: 4 nodes.
TEST(PlanCompiler, CommonSubexpressionsRespectOperandOrder) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {3}, TensorDType::F64);
  NodeId same = ir.mul(ir.add(x, y), ir.add(x, y));
  NodeId swapped = ir.mul(ir.add(x, y), ir.add(y, x));

  TensorExecutionPlan merged = compile_one(ir, same);
  EXPECT_EQ(merged.node_count(), 4u) << merged.lower_text();
  auto* mul = node_op<ops::Mul>(merged, merged.output_node_id);
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->lhs, mul->rhs);

  // add(y, x) is not merged with add(x, y) even though addition commutes. x, y, two adds and the
  // mul give 5 nodes.
  EXPECT_EQ(compile_one(ir, swapped).node_count(), 5u);
}

TEST(PlanCompiler, PlanOfASingleInput) {
  TensorIr ir;
  // This input never reaches the output, so it is pruned. x is left as the only node, at id 0.
  ir.input_typed("unused", {2}, TensorDType::F64);
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  TensorExecutionPlan plan = compile_one(ir, x);
  EXPECT_EQ(plan.node_count(), 1u);
  EXPECT_EQ(plan.input_nodes->size(), 1u);
  EXPECT_EQ(plan.input_nodes->at("x"), 0u);
  EXPECT_EQ(plan.output_node_ids, std::vector<NodeId>{0});
  EXPECT_EQ(plan.output_node_id, 0u);
  EXPECT_TRUE(plan.fused_elementwise_output);
  EXPECT_EQ(plan.input_dtype("x"), TensorDType::F32);
  EXPECT_EQ(plan.input_shape("x"), (Shape{2}));
  EXPECT_EQ(plan.output_dtype(), TensorDType::F32);
  EXPECT_EQ(plan.output_shape(), (Shape{2}));
  // Asking for the pruned input's shape fails. The name appears in quotes, with inner quotes
  // escaped, as the next check shows.
  EXPECT_EQ(error_message([&] { plan.input_shape("unused"); }),
            "execution plan input \"unused\" does not exist");
  EXPECT_EQ(error_message([&] { plan.input_dtype("a\"b"); }),
            "execution plan input \"a\\\"b\" does not exist");
  EXPECT_EQ(error_message([&] { plan.node_dtype(1); }), "execution plan node 1 does not exist");
}

TEST(PlanCompiler, OutputListErrors) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  // An empty output list is refused. An output id past the graph's last node fails with that id.
  EXPECT_EQ(error_message([&] { compile_plan(ir, {}, false); }),
            "execution plan requires at least one output");
  std::vector<NodeId> outputs{x, 1};
  EXPECT_EQ(error_message([&] { compile_plan(ir, outputs, false); }), "node 1 does not exist");
}

// Outputs {c, a, b, c}. b merges into a, and the repeated c gets the same id twice. The plan holds
// x, y, add and exp, and output_node_id is the first listed output.
TEST(PlanCompiler, RepeatedAndMergedOutputs) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {2}, TensorDType::F64);
  NodeId a = ir.add(x, y);
  NodeId b = ir.add(x, y);
  NodeId c = ir.exp(a);
  std::vector<NodeId> outputs{c, a, b, c};
  CompiledPlan compiled = compile_plan(ir, outputs, false);
  const auto& ids = compiled.plan.output_node_ids;
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[3]);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_EQ(compiled.plan.output_node_id, ids[0]);
  EXPECT_EQ(compiled.output_node_ids, ids);
  EXPECT_FALSE(compiled.plan.fused_elementwise_output);  // more than one output
  EXPECT_EQ(compiled.plan.node_count(), 4u);
}

// Copying a plan shares the node list and the fusion plan by pointer. Evaluating after the
// original is destroyed shows the shared data outlives it.
TEST(PlanCompiler, CloneSharesNodesAndOutlivesTheOriginal) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId y = ir.exp(x);
  std::optional<TensorExecutionPlan> original = compile_one(ir, y);
  TensorExecutionPlan clone = *original;
  EXPECT_EQ(clone.nodes.get(), original->nodes.get());
  EXPECT_EQ(clone.cpu_fusion.get(), original->cpu_fusion.get());
  original.reset();
  TensorValueMap inputs;
  inputs.emplace("x", f64({2}, {0.0, 1.0}));
  // exp(0) = 1 and exp(1) = e.
  EXPECT_EQ(values(clone.evaluate(inputs)), (std::vector<double>{1.0, std::exp(1.0)}));
}

// The [1, 1] input keeps its row-major layout. Reshaping it to {} gives a rank-0 node with scalar
// layout that aliases node 0. The added constant becomes the third plan node.
TEST(PlanCompiler, KernelView) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {1, 1}, TensorDType::F64);
  NodeId r = ir.reshape(x, {});
  NodeId y = ir.add(r, ir.scalar_constant(1.0));
  TensorExecutionPlan plan = compile_one(ir, y);
  TensorKernelProgram program = plan.kernel_ir();
  ASSERT_EQ(program.nodes.size(), plan.node_count());
  EXPECT_EQ(program.output_node_id, plan.output_node_id);
  // `problem()` is empty for a valid program. The streamed text is only evaluated when the check
  // fails.
  EXPECT_FALSE(program.problem().has_value()) << *program.problem();

  const TensorKernelNode& input = program.nodes[0];
  EXPECT_EQ(input.op, "input");
  EXPECT_EQ(input.effect, "input");
  EXPECT_EQ(input.name, std::optional<std::string>("x"));
  EXPECT_EQ(input.layout, "row_major_contiguous");
  EXPECT_FALSE(input.alias_of.has_value());
  EXPECT_TRUE(input.inputs.empty());
  EXPECT_EQ(input.placement.text(), "unplaced");

  const TensorKernelNode& reshape = program.nodes[1];
  EXPECT_EQ(reshape.op, "reshape");
  EXPECT_EQ(reshape.effect, "pure");
  EXPECT_EQ(reshape.layout, "scalar");
  EXPECT_EQ(reshape.alias_of, std::optional<NodeId>(0));
  EXPECT_EQ(reshape.inputs, std::vector<NodeId>{0});
  EXPECT_FALSE(reshape.name.has_value());
}

TEST(PlanCompiler, DebugTextListsTheSixFields) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  TensorExecutionPlan plan = compile_one(ir, x);
  // With one node and no fused regions, the fusion plan holds the single role Node, and every
  // field is printed in the order shown.
  EXPECT_EQ(plan.debug_text(),
            "TensorExecutionPlan { nodes: [" + node_debug((*plan.nodes)[0]) +
                "], input_nodes: {\"x\": 0}, output_node_id: 0, output_node_ids: [0], "
                "fused_elementwise_output: true, cpu_fusion: CpuFusionPlan { roles: [Node], "
                "regions: [] } }");
}

TEST(PlanCompiler, LowerTextMatchesTheGraphOfItsNodes) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  ir.input_typed("dead", {2}, TensorDType::F64);
  NodeId y = ir.mul(ir.exp(x), x);
  TensorExecutionPlan plan = compile_one(ir, y);
  // A graph rebuilt from the plan's node list and input map lowers to the same text. The plan
  // listing therefore is exactly its node list, with the dead input already gone.
  EXPECT_EQ(plan.lower_text(), TensorIr(plan.nodes, plan.input_nodes).lower_text());
  // Compiling again gives the same plan.
  TensorExecutionPlan again = compile_one(ir, y);
  EXPECT_EQ(again.lower_text(), plan.lower_text());
  EXPECT_EQ(again.output_node_ids, plan.output_node_ids);
  EXPECT_EQ(*again.input_nodes, *plan.input_nodes);
}

TEST(PlanCompiler, NodeRemapRepresentations) {
  // With these constructor arguments, the first remap reports itself hashed and the second dense.
  // The loop then checks that both behave the same way.
  TensorNodeRemap hashed(10, 3);
  TensorNodeRemap dense(10, 5);
  EXPECT_TRUE(hashed.is_hashed());
  EXPECT_FALSE(dense.is_hashed());
  for (TensorNodeRemap* remap : {&hashed, &dense}) {
    EXPECT_FALSE(remap->get(4).has_value());
    remap->insert(4, 1);
    // A second insert for the same key replaces the first. Unset keys and keys far past the size
    // both read as none.
    remap->insert(4, 2);  // overwrites
    EXPECT_EQ(remap->get(4), std::optional<NodeId>(2));
    EXPECT_FALSE(remap->get(3).has_value());
    EXPECT_FALSE(remap->get(1000).has_value());
  }
  // Both forms compile the same plan: three of ten nodes reachable, then five.
  TensorIr ir;
  // Ten nodes: x, a chain of four exps, add(x, x), and four dead exps of x. add(x, x) keeps only x
  // and the add, 2 nodes. The end of the chain keeps x and the four exps, 5 nodes.
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId a = x;
  for (int i = 0; i < 4; ++i) a = ir.exp(a);
  NodeId sparse_out = ir.add(x, x);
  for (int i = 0; i < 4; ++i) ir.exp(x);
  EXPECT_EQ(ir.node_count(), 10u);
  EXPECT_EQ(compile_one(ir, sparse_out).node_count(), 2u);
  EXPECT_EQ(compile_one(ir, a).node_count(), 5u);
}

// ---- local simplification ----

TEST(PlanSimplify, CastsReshapesAndBroadcasts) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2, 3}, TensorDType::F64);
  // A cast of a strong value to its own dtype disappears.
  NodeId cast = ir.cast(x, TensorDType::F64);
  // The plan is just x, with the cast gone.
  EXPECT_EQ(compile_one(ir, cast).node_count(), 1u);

  // A reshape chain back to the source's shape settles as the source.
  NodeId back = ir.reshape(ir.reshape(x, {6}), {2, 3});
  EXPECT_EQ(compile_one(ir, back).node_count(), 1u);

  // To a third shape it becomes one reshape of the source.
  NodeId third = ir.reshape(ir.reshape(x, {6}), {3, 2});
  TensorExecutionPlan plan = compile_one(ir, third);
  ASSERT_EQ(plan.node_count(), 2u);
  // The remaining reshape reads x (node 0) directly, skipping the {6} step.
  auto* reshape = node_op<ops::Reshape>(plan, 1);
  ASSERT_NE(reshape, nullptr);
  EXPECT_EQ(reshape->input, 0u);

  NodeId broadcast = ir.broadcast_to(x, {2, 3});
  // Broadcasting to the source's own shape also disappears.
  EXPECT_EQ(compile_one(ir, broadcast).node_count(), 1u);

  // Reshapes to one shape merge; to two shapes they stay apart.
  NodeId twice = ir.add(ir.reshape(x, {3, 2}), ir.reshape(x, {3, 2}));
  // The two reshapes to {3, 2} merge, leaving x, one reshape and the add: 3 nodes.
  EXPECT_EQ(compile_one(ir, twice).node_count(), 3u);
  NodeId two_shapes =
      ir.add(ir.reshape(ir.reshape(x, {3, 2}), {6}), ir.reshape(ir.reshape(x, {2, 3}), {6}));
  // Both inner reshapes collapse onto x, and the two outer ones merge.
  EXPECT_EQ(compile_one(ir, two_shapes).node_count(), 3u);
}

// Casting a weak scalar folds into a single constant of value 2.0, and the folded node is strong,
// not weak.
TEST(PlanSimplify, CastOfAWeakScalarFoldsToAStrongConstant) {
  TensorIr ir;
  NodeId two = ir.scalar_constant(2.0);
  NodeId cast = ir.cast(two, TensorDType::F64);
  TensorExecutionPlan plan = compile_one(ir, cast);
  EXPECT_EQ(folded_scalar(plan), 2.0);
  EXPECT_FALSE((*plan.nodes)[0].weak);
}

// ---- scalar folding ----

const double kSignallingNaN = std::bit_cast<double>(uint64_t{0x7ff0000000000001});

// One scalar fold case. Its op reads operands by the fixed ids that `build` pushes, and `dtype` is
// the folded node's dtype.
struct ScalarFoldCase {
  const char* name;
  TensorOp op;
  TensorDType dtype;
  std::optional<double> expected;  // none: not folded
};

// Each case builds a fresh graph of thirteen operand constants (ids 0..12) plus its own rank-0
// node at id 13. It compiles with that node as the only output and checks the result bit for bit.
TEST(PlanFold, ScalarFolding) {
  // Nodes 0..: operand constants; the case's op reads them.
  auto build = [](const ScalarFoldCase& c) {
    TensorIr ir;
    ir.push_node(ops::ScalarConstant{0.1}, {}, TensorDType::F32, false);   // 0
    ir.push_node(ops::ScalarConstant{0.2}, {}, TensorDType::F32, false);   // 1
    ir.push_node(ops::ScalarConstant{1.0}, {}, TensorDType::F64, false);   // 2
    ir.push_node(ops::ScalarConstant{0.0}, {}, TensorDType::F64, false);   // 3
    ir.push_node(ops::ScalarConstant{-0.0}, {}, TensorDType::F64, false);  // 4
    ir.push_node(ops::ScalarConstant{kNaN}, {}, TensorDType::F64, false);  // 5
    ir.push_node(ops::ScalarConstant{3.0}, {}, TensorDType::F64, false);   // 6
    ir.push_node(ops::ScalarConstant{-1.0}, {}, TensorDType::F64, false);  // 7
    ir.push_node(ops::ScalarConstant{2.0}, {}, TensorDType::F64, false);   // 8
    // Constants whose dtype rounds the value they hold: evaluation reads
    // them as 1.0f, 2^-24 (float32) and 1.0 (bool).
    ir.push_node(ops::ScalarConstant{1.0 + 0x1p-24}, {}, TensorDType::F32, false);      // 9
    // The stored value is more than 2^-24, but as a float32 node it reads as exactly 2^-24.
    ir.push_node(ops::ScalarConstant{0x1p-24 + 0x1p-50}, {}, TensorDType::F32, false);  // 10
    ir.push_node(ops::ScalarConstant{0.5}, {}, TensorDType::Bool, false);               // 11
    ir.push_node(ops::ScalarConstant{kSignallingNaN}, {}, TensorDType::F64, false);     // 12
    // The case's node is rank 0 and takes the case's dtype; the operand constants carry their own.
    NodeId out = ir.push_node(c.op, {}, c.dtype, false);
    return std::make_pair(ir, out);
  };
  // Some outcomes. Dividing by 0.0 or -0.0 does not fold, while dividing by NaN folds to NaN. NaN
  // is unequal to itself, and 0.0 equals -0.0. NaN cast to Bool gives 1 and -0.0 gives 0. Powi 3^5
  // = 243, pow 3^2 = 9 and fmod(3, 2) = 1.
  const std::vector<ScalarFoldCase> cases = {
      {"f32 add rounds", ops::Add{0, 1}, TensorDType::F32, 0.30000001192092896},
      {"f64 sub", ops::Sub{6, 2}, TensorDType::F64, 2.0},
      {"mul", ops::Mul{6, 8}, TensorDType::F64, 6.0},
      {"div", ops::Div{2, 8}, TensorDType::F64, 0.5},
      {"div by zero", ops::Div{2, 3}, TensorDType::F64, std::nullopt},
      {"div by minus zero", ops::Div{2, 4}, TensorDType::F64, std::nullopt},
      {"div by nan folds", ops::Div{2, 5}, TensorDType::F64, kNaN},
      {"not_equal nan", ops::Compare{5, 5, TensorComparison::NotEqual}, TensorDType::Bool, 1.0},
      {"equal nan", ops::Compare{5, 5, TensorComparison::Equal}, TensorDType::Bool, 0.0},
      {"equal zeros", ops::Compare{3, 4, TensorComparison::Equal}, TensorDType::Bool, 1.0},
      {"less_equal", ops::Compare{2, 6, TensorComparison::LessEqual}, TensorDType::Bool, 1.0},
      {"greater nan", ops::Greater{5, 2}, TensorDType::F64, 0.0},
      {"greater", ops::Greater{6, 2}, TensorDType::F64, 1.0},
      {"cast nan to bool", ops::Cast{5}, TensorDType::Bool, 1.0},
      {"cast minus zero to bool", ops::Cast{4}, TensorDType::Bool, 0.0},
      {"powi nan^0", ops::Powi{5, 0}, TensorDType::F64, 1.0},
      {"powi 3^5", ops::Powi{6, 5}, TensorDType::F64, 243.0},
      // Folding gives what the host kernel gives: an odd power starts from x
      // itself, so a signalling NaN keeps its bits.
      {"powi keeps a signalling nan", ops::Powi{12, 1}, TensorDType::F64, kSignallingNaN},
      {"powi negative exponent", ops::Powi{6, 0xfffffffeu}, TensorDType::F64, std::nullopt},
      {"log of -1", ops::UnaryMath{7, UnaryMathKind::Log}, TensorDType::F64, std::nullopt},
      {"log of 0", ops::UnaryMath{3, UnaryMathKind::Log}, TensorDType::F64, std::nullopt},
      {"exp", ops::UnaryMath{2, UnaryMathKind::Exp}, TensorDType::F64, std::exp(1.0)},
      {"round half even", ops::UnaryMath{6, UnaryMathKind::Round}, TensorDType::F64, 3.0},
      {"pow", ops::BinaryMath{6, 8, BinaryMathKind::Pow}, TensorDType::F64, 9.0},
      {"atan2 y first", ops::BinaryMath{2, 3, BinaryMathKind::Atan2}, TensorDType::F64,
       std::atan2(1.0, 0.0)},
      {"fmod", ops::BinaryMath{6, 8, BinaryMathKind::Fmod}, TensorDType::F64, 1.0},
      {"sqrt never folds", ops::Sqrt{6}, TensorDType::F64, std::nullopt},
      // Operands are read as their nodes hold them: 1.0f + 2^-24 is a tie
      // that rounds to 1.0f, where the raw values would give 1 + 2^-23.
      {"f32 operands read in their dtype", ops::Add{9, 10}, TensorDType::F32, 1.0},
      {"bool operand read in its dtype", ops::Cast{11}, TensorDType::F64, 1.0},
  };
  for (const ScalarFoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ir, out] = build(c);
    TensorExecutionPlan plan = compile_one(ir, out);
    auto* folded = node_op<ops::ScalarConstant>(plan, plan.output_node_id);
    // A case with no expected value only checks that the output did not become a ScalarConstant.
    if (!c.expected) {
      EXPECT_EQ(folded, nullptr) << plan.lower_text();
      continue;
    }
    ASSERT_NE(folded, nullptr) << plan.lower_text();
    EXPECT_EQ(plan.node_count(), 1u);
    // Comparing bit patterns makes a NaN match itself, tells 0.0 from -0.0, and keeps the
    // signalling NaN's payload.
    EXPECT_EQ(std::bit_cast<uint64_t>(folded->value), std::bit_cast<uint64_t>(*c.expected))
        << folded->value;
    // A folded plan has one node, so index 0 is the output; its dtype must be the case's.
    EXPECT_EQ((*plan.nodes)[0].dtype, c.dtype);
  }
}

TEST(PlanFold, ScalarFoldingLooksOnlyAtTheOperands) {
  // A node whose operands are rank-0 scalar constants folds whatever shape
  // it declares; evaluating either form gives the same value.
  TensorIr ir;
  NodeId a = ir.push_node(ops::ScalarConstant{1.5}, {}, TensorDType::F64, false);
  NodeId b = ir.push_node(ops::ScalarConstant{2.0}, {}, TensorDType::F64, false);
  // The node declares shape {3} while both operands are rank 0. Folding still applies and yields
  // 1.5 + 2.0 = 3.5.
  NodeId sum = ir.push_node(ops::Add{a, b}, {3}, TensorDType::F64, false);
  TensorExecutionPlan plan = compile_one(ir, sum);
  EXPECT_EQ(folded_scalar(plan), 3.5);
  // The folded plan's result matches evaluating the original, unfolded node list for this output.
  EXPECT_TRUE(same_bits(plan.evaluate({}), evaluate_tensor_nodes(*ir.nodes, {})[sum]));
}

TEST(PlanCompiler, ListingOfAFoldedAndMergedPlan) {
  // 0.1 + 0.2 folds to a weak float64 scalar; its cast to float32 folds to
  // the float32 nearest to 0.30000000000000004; the second copy of the sum
  // and of the product merge with the first; the reshape chain back to the
  // product's shape settles as the product; the weak float64 scalar is
  // dead by then and pruned.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  NodeId tenth = ir.scalar_constant(0.1);
  NodeId fifth = ir.scalar_constant(0.2);
  NodeId sum = ir.add(tenth, fifth);
  NodeId scaled = ir.mul(x, sum);
  NodeId sum_again = ir.add(tenth, fifth);
  NodeId scaled_again = ir.mul(x, sum_again);
  NodeId column = ir.reshape(scaled, {2, 1});
  NodeId back = ir.reshape(column, {2});
  NodeId out = ir.add(back, scaled_again);
  ASSERT_EQ(ir.node_count(), 12u) << ir.lower_text();
  TensorExecutionPlan plan = compile_one(ir, out);
  // %1 is the folded float32 sum. %2 is the one surviving product, since scaled_again merged with
  // scaled. The final add reads %2 twice, because back settled as scaled.
  EXPECT_EQ(plan.lower_text(),
            "%0 = input[name=x] : tensor<2xf32>\n"
            "%1 = constant[value=0.30000001192092896] : tensor<f32>\n"
            "%2 = mul(%0, %1) : tensor<2xf32>\n"
            "%3 = add(%2, %2) : tensor<2xf32>");
  EXPECT_EQ(plan.output_node_ids, std::vector<NodeId>{3});
}

// ---- tensor folding ----

TEST(PlanFold, TensorConstantsFoldWithTheHostKernels) {
  TensorIr ir;
  auto c1 = std::make_shared<const DynamicTensor>(f64({2}, {1.0, -1.0}));
  auto c2 = std::make_shared<const DynamicTensor>(f64({2}, {2.0, 4.0}));
  NodeId a = ir.constant(c1, false);
  NodeId b = ir.constant(c2, false);
  NodeId sum = ir.add(a, b);
  TensorExecutionPlan plan = compile_one(ir, sum);
  ASSERT_EQ(plan.node_count(), 1u) << plan.lower_text();
  auto* folded = node_op<ops::Constant>(plan, 0);
  ASSERT_NE(folded, nullptr);
  // Element by element: 1 + 2 = 3 and -1 + 4 = 3.
  EXPECT_EQ(values(*folded->value), (std::vector<double>{3.0, 3.0}));
  // The operands were released as they died: the plan holds only the sum,
  // and nothing but the test still holds the operand tensors.
  EXPECT_EQ(c1.use_count(), 2);  // the test and the graph

  // An operand that is also requested keeps its tensor: its use as an
  // output counts.
  std::vector<NodeId> both{sum, a};
  // Listing a as a second output keeps its Constant node, and that node still holds the very
  // tensor pointer c1.
  TensorExecutionPlan kept = compile_plan(ir, both, false).plan;
  ASSERT_EQ(kept.node_count(), 2u) << kept.lower_text();
  auto* operand = node_op<ops::Constant>(kept, kept.output_node_ids[1]);
  ASSERT_NE(operand, nullptr) << kept.lower_text();
  EXPECT_EQ(operand->value, c1);

  // Division of a tensor constant by a scalar zero folds to the kernel's
  // infinities; log of a negative tensor element folds to NaN.
  NodeId inf = ir.div(a, ir.scalar_constant(0.0));
  // 1 / 0 = +inf and -1 / 0 = -inf, per element.
  TensorExecutionPlan div_plan = compile_one(ir, inf);
  ASSERT_EQ(div_plan.node_count(), 1u);
  auto divided = values(*node_op<ops::Constant>(div_plan, 0)->value);
  EXPECT_EQ(divided[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(divided[1], -std::numeric_limits<double>::infinity());

  NodeId log = ir.log(a);
  auto logged = values(*node_op<ops::Constant>(compile_one(ir, log), 0)->value);
  // log(1) = 0, and log(-1) is NaN.
  EXPECT_EQ(logged[0], 0.0);
  EXPECT_TRUE(std::isnan(logged[1]));

  // Sum of a constant is not among the folded operations.
  NodeId total = ir.sum(a);
  // The constant and the unfolded sum node remain: 2 nodes.
  EXPECT_EQ(compile_one(ir, total).node_count(), 2u);

  // An input has no constant value.
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  // x, the constant and the add remain unfolded: 3 nodes.
  EXPECT_EQ(compile_one(ir, ir.add(x, a)).node_count(), 3u);

  // A failing kernel only means "not folded".
  auto c3 = std::make_shared<const DynamicTensor>(f64({3}, {1.0, 2.0, 3.0}));
  // The node declares shape {2} but adds a {2} constant to a {3} constant. The host kernel fails,
  // and compilation keeps the Add node instead of throwing.
  NodeId bad = ir.push_node(ops::Add{a, ir.constant(c3, false)}, {2}, TensorDType::F64, false);
  EXPECT_EQ(count_ops<ops::Add>(compile_one(ir, bad)), 1u);
}

TEST(PlanFold, FoldedTensorTakesTheNodeDtype) {
  TensorIr ir;
  auto c = std::make_shared<const DynamicTensor>(f32({2}, {0.1f, 0.2f}));
  NodeId a = ir.constant(c, false);
  NodeId y = ir.mul(a, a);
  TensorExecutionPlan plan = compile_one(ir, y);
  ASSERT_EQ(plan.node_count(), 1u);
  const DynamicTensor& folded = *node_op<ops::Constant>(plan, 0)->value;
  EXPECT_EQ(folded.dtype(), TensorDType::F32);
  // The expected values square each float in double and then round back to float, which is what
  // the F32 node holds.
  EXPECT_TRUE(same_bits(folded, f32({2}, {static_cast<float>(double(0.1f) * double(0.1f)),
                                          static_cast<float>(double(0.2f) * double(0.2f))})));
}

TEST(PlanFold, RunningOutOfMemoryWhileFoldingIsAnError) {
  KARVEL_SKIP_IMPOSSIBLE_ALLOCATION();
  // Two small constants whose broadcast sum needs 2^45 float64 elements.
  TensorIr ir;
  // The two bool constants take one byte per element. Broadcast together, they need 2^23 × 2^22 =
  // 2^45 float64 elements, or 2^48 bytes.
  auto tall = std::make_shared<const DynamicTensor>(
      DynamicTensor::from_bool({uint64_t{1} << 23, 1}, std::vector<uint8_t>(1u << 23, 1)));
  auto wide = std::make_shared<const DynamicTensor>(
      DynamicTensor::from_bool({1, uint64_t{1} << 22}, std::vector<uint8_t>(1u << 22, 1)));
  NodeId a = ir.constant(tall, false);
  NodeId b = ir.constant(wide, false);
  NodeId sum =
      ir.push_node(ops::Add{a, b}, {uint64_t{1} << 23, uint64_t{1} << 22}, TensorDType::F64, false);
  // Unlike a failing kernel, which only leaves the node unfolded, std::bad_alloc passes out of
  // compilation.
  EXPECT_THROW(compile_one(ir, sum), std::bad_alloc);
}

// ---- merging ----

TEST(PlanMerge, ScalarConstantsMergeByBitsDtypeAndWeakFlag) {
  TensorIr ir;
  // Pushes a rank-0 F64 constant with the given weak flag.
  auto scalar = [&](double v, bool weak) {
    return ir.push_node(ops::ScalarConstant{v}, {}, TensorDType::F64, weak);
  };
  // Compiles with both nodes as outputs, so merging is the only way the plan can shrink to one
  // node.
  auto plan_of_pair = [&](NodeId a, NodeId b) {
    std::vector<NodeId> outputs{a, b};
    return compile_plan(ir, outputs, false).plan;
  };
  // Equal weak 1.0s merge, but weak and strong 1.0 stay apart. 0.0 and -0.0 differ in bits and
  // stay apart. Two NaNs with identical bits merge even though NaN != NaN.
  EXPECT_EQ(plan_of_pair(scalar(1.0, true), scalar(1.0, true)).node_count(), 1u);
  EXPECT_EQ(plan_of_pair(scalar(1.0, true), scalar(1.0, false)).node_count(), 2u);
  EXPECT_EQ(plan_of_pair(scalar(0.0, false), scalar(-0.0, false)).node_count(), 2u);
  EXPECT_EQ(plan_of_pair(scalar(kNaN, false), scalar(kNaN, false)).node_count(), 1u);
}

TEST(PlanMerge, TensorConstantsMergeByContent) {
  TensorIr ir;
  // Each call makes a separate tensor, so a and b share content but not the pointer, and they
  // still merge.
  auto make = [] { return std::make_shared<const DynamicTensor>(f32({2}, {1.5f, -0.0f})); };
  NodeId a = ir.constant(make(), false);
  NodeId b = ir.constant(make(), false);
  NodeId weak = ir.constant(make(), true);
  NodeId zero = ir.constant(std::make_shared<const DynamicTensor>(f32({2}, {1.5f, 0.0f})), false);
  NodeId as_f64 = ir.constant(std::make_shared<const DynamicTensor>(f64({2}, {1.5, -0.0})), false);
  auto count = [&](NodeId p, NodeId q) {
    std::vector<NodeId> outputs{p, q};
    return compile_plan(ir, outputs, false).plan.node_count();
  };
  EXPECT_EQ(count(a, b), 1u);
  EXPECT_EQ(count(a, weak), 2u);
  EXPECT_EQ(count(a, zero), 2u);    // -0.0 and 0.0 differ
  EXPECT_EQ(count(a, as_f64), 2u);  // dtypes differ
}

TEST(PlanMerge, StructuralKeys) {
  Shape shape{2, 3};
  auto key = [&](TensorOp op, Shape s) { return pure_tensor_op_key(op, s); };
  // Input and CholeskyAd have no pure key, so structural merging never applies to them.
  EXPECT_FALSE(key(ops::Input{"x"}, shape).has_value());
  EXPECT_FALSE(key(ops::CholeskyAd{{1, 2}, CholeskyAdKind::Jvp}, shape).has_value());
  auto add = key(ops::Add{1, 2}, shape);
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->variant, 4u);
  EXPECT_EQ(add->words, (std::vector<uint64_t>{1, 2}));
  // Reshape words are the input id followed by the shape passed to the key, here 2 and 3.
  EXPECT_EQ(key(ops::Reshape{5}, shape)->words, (std::vector<uint64_t>{5, 2, 3}));
  // Concat words are the axis, the operand count, then the operand ids.
  EXPECT_EQ(key(ops::Concat{{7, 8, 9}, 1}, shape)->words, (std::vector<uint64_t>{1, 3, 7, 8, 9}));
  EXPECT_EQ(key(ops::Powi{1, 0xffffffffu}, shape)->words, (std::vector<uint64_t>{1, 0xffffffffu}));
  // A scalar constant's word is its raw bit pattern, so -0.0 and 0.0 get different keys.
  EXPECT_EQ(key(ops::ScalarConstant{-0.0}, {})->words,
            (std::vector<uint64_t>{0x8000000000000000ULL}));
  // Transpose words are the input, the permutation length, then the permutation.
  EXPECT_EQ(key(ops::Transpose{3, {1, 0}}, shape)->words, (std::vector<uint64_t>{3, 2, 1, 0}));
  EXPECT_EQ(key(ops::CumSum{3, 1, true}, shape)->words, (std::vector<uint64_t>{3, 1, 1}));
}

// ---- custom nodes ----

TEST(PlanCompiler, CustomNodesSurviveOnlyInRegionBodies) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId v = ir.exp(x);
  // Two Custom nodes with identical fields, each over exp(x) and reading x.
  NodeId c1 = ir.push_node(ops::Custom{v, {x}, nullptr, 0, 0}, {2}, TensorDType::F64, false);
  NodeId c2 = ir.push_node(ops::Custom{v, {x}, nullptr, 0, 0}, {2}, TensorDType::F64, false);
  NodeId y = ir.add(c1, c2);

  // In the CPU plan each Custom settles on the exp node. The add then reads exp twice, leaving x,
  // exp and add.
  TensorExecutionPlan cpu = compile_cpu(ir, y);
  EXPECT_EQ(count_ops<ops::Custom>(cpu), 0u);
  EXPECT_EQ(cpu.node_count(), 3u);  // x, exp, add(exp, exp)
  auto* add = node_op<ops::Add>(cpu, cpu.output_node_id);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->lhs, add->rhs);
  EXPECT_NE(node_op<ops::UnaryMath>(cpu, add->lhs), nullptr);

  // A region plan keeps both Custom nodes, unmerged: x, exp, two customs and the add make 5 nodes.
  TensorExecutionPlan region = compile_region(ir, y);
  EXPECT_EQ(count_ops<ops::Custom>(region), 2u);  // never merged
  EXPECT_EQ(region.node_count(), 5u);
}

// ---- element-wise output flag ----

TEST(PlanCompiler, ElementwiseOutputFlag) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F64);
  NodeId affine = ir.add(ir.mul(x, ir.scalar_constant(2.0)), ir.scalar_constant(1.0));
  NodeId divided = ir.div(x, ir.scalar_constant(2.0));
  NodeId logged = ir.log(x);
  NodeId sine = ir.sin(x);
  NodeId summed = ir.add(ir.sum(x), ir.scalar_constant(1.0));
  // The flag is true for the mul-then-add of x and for sin(x). It is false for the div, the log, a
  // plan ending in a sum, and any plan with two outputs.
  EXPECT_TRUE(compile_one(ir, affine).fused_elementwise_output);
  EXPECT_FALSE(compile_one(ir, divided).fused_elementwise_output);
  EXPECT_FALSE(compile_one(ir, logged).fused_elementwise_output);
  EXPECT_TRUE(compile_one(ir, sine).fused_elementwise_output);
  EXPECT_FALSE(compile_one(ir, summed).fused_elementwise_output);
  std::vector<NodeId> two{affine, sine};
  EXPECT_FALSE(compile_plan(ir, two, false).plan.fused_elementwise_output);
}

TEST(PlanCompiler, PlanGuarantees) {
  // Dense ids, operands before users, inputs map exactly the Input nodes.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2, 2}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {2, 2}, TensorDType::F64);
  ir.input_typed("z", {2, 2}, TensorDType::F64);
  NodeId m = ir.matmul(x, ir.transpose(y, std::nullopt));
  NodeId out = ir.add(ir.sum_axis(m, 0), ir.sum_axis(m, 0));
  TensorExecutionPlan plan = compile_one(ir, out);
  for (NodeId id = 0; id < plan.node_count(); ++id) {
    // Every operand id is below its user's id.
    for (NodeId operand : tensor_op_inputs((*plan.nodes)[id].op)) EXPECT_LT(operand, id);
  }
  EXPECT_EQ(plan.input_nodes->size(), 2u);
  // z reaches no output and is pruned, leaving only x and y in the input map.
  EXPECT_EQ(plan.input_nodes->count("z"), 0u);
  auto reach = tensor_output_reachability(*plan.nodes, plan.output_node_ids);
  // Every node left after pruning reaches some output.
  for (bool r : reach) EXPECT_TRUE(r);
  ASSERT_NE(plan.cpu_fusion, nullptr);
  EXPECT_EQ(plan.cpu_fusion->roles.size(), plan.node_count());
}

// ---- rule tables: the exact plan each rule leaves ----

struct ListingCase {
  // `build` pushes nodes into a fresh graph and returns the output; `listing` is the exact lowered
  // text expected.
  const char* name;
  std::function<NodeId(TensorIr&)> build;  // returns the output
  const char* listing;
};

void expect_listings(const std::vector<ListingCase>& cases) {
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr ir;
    NodeId out = c.build(ir);
    TensorExecutionPlan plan = compile_one(ir, out);
    EXPECT_EQ(plan.lower_text(), c.listing);
    // Each listing must also leave the output as the plan's last node.
    EXPECT_EQ(plan.output_node_id, plan.node_count() - 1);
  }
}

TEST(PlanSimplify, ListingPerRule) {
  // Adds a 2x3 F64 input named x.
  auto x23 = [](TensorIr& ir) { return ir.input_typed("x", {2, 3}, TensorDType::F64); };
  expect_listings({
      {"cast to another dtype stays",
       [](TensorIr& ir) {
         return ir.cast(ir.input_typed("x", {2}, TensorDType::F32), TensorDType::F64);
       },
       "%0 = input[name=x] : tensor<2xf32>\n"
       "%1 = cast(%0) : tensor<2xf64>"},
      {"cast of a weak value to its own dtype stays",
       [](TensorIr& ir) {
         NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
         // An add marked weak. Casting it to its own dtype is kept, unlike the strong case
         // earlier.
         NodeId weak = ir.push_node(ops::Add{x, x}, {2}, TensorDType::F64, true);
         return ir.push_node(ops::Cast{weak}, {2}, TensorDType::F64, false);
       },
       "%0 = input[name=x] : tensor<2xf64>\n"
       "%1 = add(%0, %0) : tensor<2xf64>\n"
       "%2 = cast(%1) : tensor<2xf64>"},
      {"cast chain to the source dtype keeps the inner cast",
       [](TensorIr& ir) {
         NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
         NodeId narrow = ir.cast(x, TensorDType::F32);
         // The outer F32-to-F32 cast disappears, and the inner F64-to-F32 cast stays, so the
         // listing holds one cast.
         return ir.push_node(ops::Cast{narrow}, {2}, TensorDType::F32, false);
       },
       "%0 = input[name=x] : tensor<2xf64>\n"
       "%1 = cast(%0) : tensor<2xf32>"},
      {"broadcast to another shape stays",
       [](TensorIr& ir) {
         return ir.broadcast_to(ir.input_typed("x", {2}, TensorDType::F64), {3, 2});
       },
       "%0 = input[name=x] : tensor<2xf64>\n"
       "%1 = broadcast(%0) : tensor<3x2xf64>"},
      {"reshape chain ending at an earlier shape merges with the first reshape",
       [&](TensorIr& ir) {
         NodeId x = x23(ir);
         NodeId flat = ir.reshape(x, {6});
         // reshape(reshape(flat, {3, 2}), {6}) collapses to a reshape of x to {6}. That reshape
         // merges with flat, so the add reads %1 twice.
         return ir.add(flat, ir.reshape(ir.reshape(flat, {3, 2}), {6}));
       },
       "%0 = input[name=x] : tensor<2x3xf64>\n"
       "%1 = reshape(%0) : tensor<6xf64>\n"
       "%2 = add(%1, %1) : tensor<6xf64>"},
      {"reshapes of reshapes read the first source that is not a reshape",
       [&](TensorIr& ir) {
         NodeId x = x23(ir);
         NodeId flat = ir.reshape(x, {6});
         NodeId column = ir.reshape(flat, {6, 1});
         // Both outer reshapes collapse onto x with shape {1, 6} and merge. flat and column are
         // then unread and pruned.
         return ir.add(ir.reshape(flat, {1, 6}), ir.reshape(column, {1, 6}));
       },
       "%0 = input[name=x] : tensor<2x3xf64>\n"
       "%1 = reshape(%0) : tensor<1x6xf64>\n"
       "%2 = add(%1, %1) : tensor<1x6xf64>"},
  });
}

TEST(PlanFold, ScalarFoldsKeepWeakFlagAndMergeAfterFolding) {
  // Folded scalars go on to structural merging: 1.0 + 1.0 and 3.0 - 1.0
  // both become a weak 2.0 and merge; the strong 2.0 stays apart.
  TensorIr ir;
  NodeId one = ir.scalar_constant(1.0);
  NodeId three = ir.scalar_constant(3.0);
  NodeId a = ir.add(one, one);
  NodeId b = ir.sub(three, one);
  NodeId strong = ir.push_node(ops::ScalarConstant{2.0}, {}, TensorDType::F64, false);
  std::vector<NodeId> outputs{a, b, strong};
  // 1.0 + 1.0 and 3.0 - 1.0 both fold to a weak 2.0 and merge at id 0. The strong 2.0 is id 1,
  // giving outputs {0, 0, 1}.
  CompiledPlan compiled = compile_plan(ir, outputs, false);
  EXPECT_EQ(compiled.plan.lower_text(),
            "%0 = constant[value=2] : tensor<f64>\n"
            "%1 = constant[value=2] : tensor<f64>");
  EXPECT_EQ(compiled.output_node_ids, (std::vector<NodeId>{0, 0, 1}));
  EXPECT_TRUE((*compiled.plan.nodes)[0].weak);
  EXPECT_FALSE((*compiled.plan.nodes)[1].weak);

  // A ScalarConstant with a non-empty shape is no rank-0 scalar operand:
  // neither fold applies.
  TensorIr shaped;
  // A ScalarConstant declared with shape {2} is not a rank-0 operand, so the add stays in the
  // listing.
  NodeId filled = shaped.push_node(ops::ScalarConstant{2.0}, {2}, TensorDType::F64, false);
  NodeId sum = shaped.add(filled, shaped.scalar_constant(1.0));
  EXPECT_EQ(compile_one(shaped, sum).lower_text(),
            "%0 = constant[value=2] : tensor<2xf64>\n"
            "%1 = constant[value=1] : tensor<f64>\n"
            "%2 = add(%0, %1) : tensor<2xf64>");
}

struct TensorFoldCase {
  const char* name;
  // Builds the node from the operand constants: a = [1.5, -2.0] (f64),
  // b = [0.5, 4.0] (f64), h = [0.25f, -1.0f] (f32), s = scalar 2.0 (weak f64).
  std::function<NodeId(TensorIr&, NodeId a, NodeId b, NodeId h, NodeId s)> build;
  std::optional<DynamicTensor> expected;  // none: not folded
};

// Each case compiles a fresh graph. It compares the folded output's tensor bit for bit with the
// expected one, and the node's dtype with the expected tensor's dtype.
TEST(PlanFold, TensorFoldingTable) {
  // Worked values. sub: 1.5 - 0.5 = 1 and -2 - 4 = -6. mul by the weak 2.0: 3 and -4. powi 3:
  // 3.375 and -8. pow(b, 2): 0.25 and 16. fmod(b, a): 0.5 and 0. Round: 1.5 → 2, and -2 stays.
  const std::vector<TensorFoldCase> cases = {
      {"sub", [](TensorIr& ir, NodeId a, NodeId b, NodeId, NodeId) { return ir.sub(a, b); },
       f64({2}, {1.0, -6.0})},
      {"mul by scalar",
       [](TensorIr& ir, NodeId a, NodeId, NodeId, NodeId s) { return ir.mul(a, s); },
       f64({2}, {3.0, -4.0})},
      {"greater", [](TensorIr& ir, NodeId a, NodeId b, NodeId, NodeId) { return ir.greater(a, b); },
       f64({2}, {1.0, 0.0})},
      {"compare less_equal",
       [](TensorIr& ir, NodeId a, NodeId b, NodeId, NodeId) {
         return ir.compare(a, b, TensorComparison::LessEqual);
       },
       boolean({2}, {0, 1})},
      {"powi", [](TensorIr& ir, NodeId a, NodeId, NodeId, NodeId) { return ir.powi(a, 3); },
       f64({2}, {3.375, -8.0})},
      {"powi with a negative exponent",
       [](TensorIr& ir, NodeId a, NodeId, NodeId, NodeId) {
         // This exponent leaves the Powi node unfolded.
         return ir.push_node(ops::Powi{a, 0xfffffffdu}, {2}, TensorDType::F64, false);
       },
       std::nullopt},
      {"pow", [](TensorIr& ir, NodeId, NodeId b, NodeId, NodeId s) { return ir.pow(b, s); },
       f64({2}, {0.25, 16.0})},
      {"fmod", [](TensorIr& ir, NodeId a, NodeId b, NodeId, NodeId) { return ir.fmod(b, a); },
       f64({2}, {0.5, 0.0})},
      {"cast to f32",
       [](TensorIr& ir, NodeId a, NodeId, NodeId, NodeId) { return ir.cast(a, TensorDType::F32); },
       f32({2}, {1.5f, -2.0f})},
      {"unary math in float64, stored in the node's f32",
       [](TensorIr& ir, NodeId, NodeId, NodeId h, NodeId) {
         // Exp of the f32 constant in a node declared F32. The expected values apply exp in double
         // and round to float.
         return ir.push_node(ops::UnaryMath{h, UnaryMathKind::Exp}, {2}, TensorDType::F32, false);
       },
       f32({2}, {static_cast<float>(std::exp(0.25)), static_cast<float>(std::exp(-1.0))})},
      {"round half to even",
       [](TensorIr& ir, NodeId a, NodeId, NodeId, NodeId) {
         return ir.unary_math(a, UnaryMathKind::Round);
       },
       f64({2}, {2.0, -2.0})},
      {"sqrt is never folded",
       [](TensorIr& ir, NodeId a, NodeId, NodeId, NodeId) { return ir.sqrt(a); }, std::nullopt},
      {"where is never folded",
       [](TensorIr& ir, NodeId a, NodeId b, NodeId, NodeId) {
         // The comparison feeding the where can fold, but the where itself is never replaced by a
         // Constant.
         return ir.where_select(ir.greater(a, b), a, b);
       },
       std::nullopt},
  };
  for (const TensorFoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr ir;
    NodeId a = ir.constant(std::make_shared<const DynamicTensor>(f64({2}, {1.5, -2.0})), false);
    NodeId b = ir.constant(std::make_shared<const DynamicTensor>(f64({2}, {0.5, 4.0})), false);
    NodeId h = ir.constant(std::make_shared<const DynamicTensor>(f32({2}, {0.25f, -1.0f})), false);
    // s is a weak rank-0 2.0, used as the scalar operand of mul and pow.
    NodeId s = ir.scalar_constant(2.0);
    NodeId out = c.build(ir, a, b, h, s);
    TensorExecutionPlan plan = compile_one(ir, out);
    // This reads the output node rather than node 0, because unfolded cases keep several nodes.
    const TensorNode& node = (*plan.nodes)[plan.output_node_id];
    auto* folded = std::get_if<ops::Constant>(&node.op);
    if (!c.expected) {
      EXPECT_EQ(folded, nullptr) << plan.lower_text();
      continue;
    }
    ASSERT_NE(folded, nullptr) << plan.lower_text();
    EXPECT_EQ(plan.node_count(), 1u) << plan.lower_text();
    EXPECT_TRUE(same_bits(*folded->value, *c.expected));
    EXPECT_EQ(node.dtype, c.expected->dtype());
  }
}

TEST(PlanFold, ReleasedConstants) {
  auto tensor = [](double v) {
    return std::make_shared<const DynamicTensor>(f64({2}, {v, v + 1.0}));
  };
  // A constant folded away is released; a later constant of equal content
  // does not settle on the released node but is appended anew.
  {
    TensorIr ir;
    NodeId c1 = ir.constant(tensor(1.0), false);
    NodeId c2 = ir.constant(tensor(5.0), false);
    NodeId c3 = ir.add(c1, c2);
    NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
    // c1 was released when it folded into c3. again has the same content but gets its own node %2
    // rather than merging with the released one.
    NodeId again = ir.constant(tensor(1.0), false);
    NodeId y = ir.add(x, again);
    std::vector<NodeId> outputs{c3, y};
    TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;
    EXPECT_EQ(plan.lower_text(),
              "%0 = constant[dense] : tensor<2xf64>\n"
              "%1 = input[name=x] : tensor<2xf64>\n"
              "%2 = constant[dense] : tensor<2xf64>\n"
              "%3 = add(%1, %2) : tensor<2xf64>");
    // The folded c3 is {1 + 5, 2 + 6} = {6, 8}.
    EXPECT_EQ(values(*node_op<ops::Constant>(plan, 0)->value), (std::vector<double>{6.0, 8.0}));
    EXPECT_EQ(values(*node_op<ops::Constant>(plan, 2)->value), (std::vector<double>{1.0, 2.0}));
  }
  // A constant that an appended node reads is never released, even when its
  // last counted use is a fold.
  {
    TensorIr ir;
    NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
    NodeId c1 = ir.constant(tensor(1.0), false);
    // y, an appended node, reads c1, so c1 keeps its tensor even though mul(c1, c2) folds into %3.
    NodeId y = ir.add(x, c1);
    NodeId c2 = ir.constant(tensor(5.0), false);
    NodeId c3 = ir.mul(c1, c2);
    std::vector<NodeId> outputs{y, c3};
    TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;
    EXPECT_EQ(plan.lower_text(),
              "%0 = input[name=x] : tensor<2xf64>\n"
              "%1 = constant[dense] : tensor<2xf64>\n"
              "%2 = add(%0, %1) : tensor<2xf64>\n"
              "%3 = constant[dense] : tensor<2xf64>");
    EXPECT_EQ(values(*node_op<ops::Constant>(plan, 1)->value), (std::vector<double>{1.0, 2.0}));
    TensorValueMap inputs;
    inputs.emplace("x", f64({2}, {10.0, 20.0}));
    // x + c1 = {10 + 1, 20 + 2}.
    EXPECT_EQ(values(plan.evaluate(inputs)), (std::vector<double>{11.0, 22.0}));
  }
}

TEST(PlanMerge, FullKeysIncludeDtypeAndWeakFlag) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {2}, TensorDType::F64);
  // Four adds of x and y. Only same matches strong in dtype and weak flag, so only that pair
  // merges, giving output ids {2, 3, 4, 2}.
  NodeId strong = ir.push_node(ops::Add{x, y}, {2}, TensorDType::F64, false);
  NodeId weak = ir.push_node(ops::Add{x, y}, {2}, TensorDType::F64, true);
  NodeId narrow = ir.push_node(ops::Add{x, y}, {2}, TensorDType::F32, false);
  NodeId same = ir.push_node(ops::Add{x, y}, {2}, TensorDType::F64, false);
  std::vector<NodeId> outputs{strong, weak, narrow, same};
  CompiledPlan compiled = compile_plan(ir, outputs, false);
  EXPECT_EQ(compiled.plan.lower_text(),
            "%0 = input[name=x] : tensor<2xf64>\n"
            "%1 = input[name=y] : tensor<2xf64>\n"
            "%2 = add(%0, %1) : tensor<2xf64>\n"
            "%3 = add(%0, %1) : tensor<2xf64>\n"
            "%4 = add(%0, %1) : tensor<2xf32>");
  EXPECT_EQ(compiled.output_node_ids, (std::vector<NodeId>{2, 3, 4, 2}));
}

TEST(PlanMerge, StructuralKeyPayloads) {
  const Shape shape{2, 3};
  auto indices = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{4, 0, 4});
  struct KeyCase {
    const char* name;
    TensorOp op;
    uint64_t variant;
    std::vector<uint64_t> words;
  };
  // Enum attributes appear as plain numbers in the words. Gather words are the input, axis, index
  // count, then the indices. ScatterAdd has two operands first. PadSlice and Broadcast end with
  // the shape {2, 3}.
  const std::vector<KeyCase> cases = {
      {"cast", ops::Cast{7}, 3, {7}},
      {"sub", ops::Sub{1, 2}, 5, {1, 2}},
      {"div", ops::Div{2, 1}, 6, {2, 1}},
      {"greater", ops::Greater{1, 2}, 8, {1, 2}},
      {"compare", ops::Compare{1, 2, TensorComparison::LessEqual}, 9, {1, 2, 3}},
      {"where", ops::Where{1, 2, 3}, 10, {1, 2, 3}},
      {"sum", ops::Sum{4}, 12, {4}},
      {"sum_axis", ops::SumAxis{4, 1}, 13, {4, 1}},
      {"extremum_axis", ops::ExtremumAxis{4, 1, TensorExtremum::Min}, 14, {4, 1, 1}},
      {"matmul", ops::Matmul{1, 2}, 15, {1, 2}},
      {"solve", ops::Solve{1, 2}, 16, {1, 2}},
      {"cholesky", ops::Cholesky{4}, 17, {4}},
      {"triangular", ops::Triangular{4, true}, 19, {4, 1}},
      {"linalg", ops::Linalg{4, LinalgKind::LogAbsDet}, 20, {4, 1}},
      {"sqrt", ops::Sqrt{4}, 21, {4}},
      {"sqrt_derivative", ops::SqrtDerivative{4, 2}, 22, {4, 2}},
      {"mean", ops::Mean{4}, 24, {4}},
      {"mean_axis", ops::MeanAxis{4, 0}, 25, {4, 0}},
      {"unary_math", ops::UnaryMath{4, UnaryMathKind::Log1p}, 28, {4, 2}},
      {"binary_math", ops::BinaryMath{1, 2, BinaryMathKind::Fmod}, 29, {1, 2, 2}},
      {"stop_gradient", ops::StopGradient{4}, 30, {4}},
      {"slice", ops::Slice{4, 1, 2, 3}, 33, {4, 1, 2, 3}},
      {"pad_slice", ops::PadSlice{4, 1, 2}, 34, {4, 1, 2, 2, 3}},
      {"gather", ops::Gather{4, indices, 1}, 35, {4, 1, 3, 4, 0, 4}},
      {"scatter_add", ops::ScatterAdd{1, 2, indices, 0}, 36, {1, 2, 0, 3, 4, 0, 4}},
      {"broadcast", ops::Broadcast{4}, 37, {4, 2, 3}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = pure_tensor_op_key(c.op, shape);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->variant, c.variant);
    EXPECT_EQ(key->words, c.words);
  }
  // Constant and Custom get no pure key, so they never merge structurally.
  EXPECT_FALSE(pure_tensor_op_key(ops::Constant{nullptr}, shape).has_value());
  EXPECT_FALSE(pure_tensor_op_key(ops::Custom{1, {2}, nullptr, 0, 0}, shape).has_value());
}

TEST(PlanCompiler, PassAndPruneMessages) {
  // Ids that a correct compilation never produces: each guard names the id.
  TensorNodeList nodes;
  TensorNodeRemap remap(4, 4);
  // Entry 0 points to id 9 in a new list that is still empty.
  remap.insert(0, 9);  // beyond the (empty) new list
  ConstantIndex constants;
  StructuralKeyMap keys;
  std::vector<uint8_t> referenced(4, 0);
  NodePassContext context{remap, false, nodes, constants, keys, referenced};
  auto pass = [&](TensorOp op) {
    return error_message([&] {
      run_node_pass(TensorNode{std::move(op), {2}, TensorDType::F64, false}, context);
    });
  };
  // Operand 3 has no remap entry. Operand 0 maps to 9, which the cast, reshape and broadcast rules
  // then find missing. No failing pass appends a node.
  EXPECT_EQ(pass(ops::Add{0, 3}), "node 3 is missing from execution plan remap");
  EXPECT_EQ(pass(ops::Cast{0}), "cast source node 9 is missing");
  EXPECT_EQ(pass(ops::Reshape{0}), "reshape source node 9 is missing");
  EXPECT_EQ(pass(ops::Broadcast{0}), "broadcast source node 9 is missing");
  EXPECT_TRUE(nodes.empty());

  // A constant node without a tensor is a broken graph, not a crash.
  TensorIr broken;
  NodeId hollow = broken.push_node(ops::Constant{nullptr}, {2}, TensorDType::F64, false);
  // A Constant holding no tensor makes compilation throw Panic.
  EXPECT_THROW(compile_one(broken, hollow), Panic);

  TensorNodeList list;
  list.push_back(TensorNode{ops::Input{"x"}, {2}, TensorDType::F64, false});
  std::vector<NodeId> beyond{0, 1};
  // Pruning refuses output id 1 of a one-node list and names it.
  EXPECT_EQ(error_message([&] { prune_unreachable_tensor_nodes(list, beyond); }),
            "execution plan output node 1 is missing");
}

TEST(PlanCompiler, InputMapKeepsTheLastNodeOfAName) {
  TensorIr ir;
  NodeId first = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId second = ir.push_node(ops::Input{"x"}, {2}, TensorDType::F64, false);
  // Two Input nodes share the name x. Inputs never merge, so both stay, and the map keeps the
  // later id, 1.
  NodeId out = ir.add(first, second);
  TensorExecutionPlan plan = compile_one(ir, out);
  EXPECT_EQ(plan.node_count(), 3u);  // inputs are never merged
  EXPECT_EQ(plan.input_nodes->size(), 1u);
  EXPECT_EQ(plan.input_nodes->at("x"), 1u);
}

}  // namespace
}  // namespace karvel::tensor_ir
