// The CPU plan interpreter and the plan entry points: binding inputs,
// release and in-place reuse, the error messages, multi-output evaluation.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "plan_test_support.h"
#include "support/error.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vjp.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace plan_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using karvel::testing::error_message;

TensorValueMap bind(std::string name, DynamicTensor value) {
  TensorValueMap inputs;
  inputs.emplace(std::move(name), std::move(value));
  return inputs;
}

TEST(Interpreter, EmptyNodeListGivesAnEmptyTable) {
  TensorNodeList nodes;
  std::vector<NodeId> outputs{0};
  EXPECT_TRUE(evaluate_tensor_nodes_fused(nodes, {}, outputs, nullptr).empty());
  EXPECT_TRUE(evaluate_tensor_nodes_fused(nodes, {}, std::nullopt, nullptr).empty());
  EXPECT_TRUE(evaluate_tensor_nodes(nodes, {}).empty());
}

TEST(Interpreter, ReleaseModeKeepsOnlyOutputsAndLiveValues) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId unread = ir.exp(x);
  NodeId y = ir.sin(x);
  NodeId z = ir.add(y, y);
  std::vector<NodeId> outputs{z, 99};  // ids beyond the list are ignored
  TensorValueTable table =
      evaluate_tensor_nodes_fused(*ir.nodes, bind("x", f64({2}, {0.5, 1.5})), outputs, nullptr);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_FALSE(table[x].has_value());
  EXPECT_FALSE(table[unread].has_value());
  EXPECT_FALSE(table[y].has_value());
  ASSERT_TRUE(table[z].has_value());
  EXPECT_EQ(values(*table[z]),
            (std::vector<double>{std::sin(0.5) + std::sin(0.5), std::sin(1.5) + std::sin(1.5)}));

  // Keep-all mode holds every value.
  std::vector<DynamicTensor> all =
      evaluate_tensor_nodes(*ir.nodes, bind("x", f64({2}, {0.5, 1.5})));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(values(all[unread]), (std::vector<double>{std::exp(0.5), std::exp(1.5)}));
}

TEST(Interpreter, InputBindingConvertsDtypesAndChecksShapes) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F32);
  TensorExecutionPlan plan = compile_cpu(ir, x);
  DynamicTensor rounded = plan.evaluate(bind("x", f64({3}, {0.1, 1e39, -0.0})));
  EXPECT_TRUE(same_bits(rounded, f32({3}, {0.1f, std::numeric_limits<float>::infinity(), -0.0f})));
  DynamicTensor from_bool = plan.evaluate(bind("x", boolean({3}, {1, 0, 1})));
  EXPECT_TRUE(same_bits(from_bool, f32({3}, {1.0f, 0.0f, 1.0f})));

  EXPECT_EQ(error_message([&] {
              plan.evaluate(bind("x", f64({3, 1}, {1, 2, 3})));
            }),
            "input \"x\" has shape [3, 1], expected [3]");
  EXPECT_EQ(error_message([&] {
              plan.evaluate(bind("y", f64({3}, {1, 2, 3})));
            }),
            "missing input \"x\"");
  EXPECT_EQ(error_message([&] { evaluate_tensor_nodes(*ir.nodes, {}); }), "missing input \"x\"");
}

// In-place reuse must never write into a buffer that someone else holds.
TEST(Interpreter, InPlaceReuseLeavesInputsAndConstantsUntouched) {
  TensorIr ir;
  auto in = [&](const char* name, TensorDType dtype) { return ir.input_typed(name, {3}, dtype); };
  NodeId p = in("p", TensorDType::F64), q = in("q", TensorDType::F64);
  NodeId r = in("r", TensorDType::F64), s = in("s", TensorDType::F64);
  NodeId t = in("t", TensorDType::F64), h = in("h", TensorDType::F32);
  NodeId h2 = in("h2", TensorDType::F32);
  auto constant = std::make_shared<const DynamicTensor>(f64({3}, {4.0, 5.0, 6.0}));
  NodeId c = ir.constant(constant, false);
  // Every left operand below is consumed exactly once.
  std::vector<NodeId> outputs{
      ir.add(p, q),                                                   // an input on the left
      ir.mul(c, r),                                                   // a plan constant on the left
      ir.exp(ir.reshape(s, {1, 3})),                                  // reshape, then unary
      ir.sub(h, ir.cast(ir.scalar_constant(1.0), TensorDType::F32)),  // float32 buffer
      ir.cos(h2),                                                     // float32 unary
      ir.mul(ir.stop_gradient(t), ir.scalar_constant(2.0)),           // stop-gradient chain
  };
  TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;

  const std::vector<std::pair<const char*, DynamicTensor>> originals = {
      {"p", f64({3}, {1.0, -2.0, 0.5})},   {"q", f64({3}, {10.0, 20.0, 30.0})},
      {"r", f64({3}, {2.0, 3.0, -1.0})},   {"s", f64({3}, {0.0, 1.0, -1.0})},
      {"t", f64({3}, {1.5, -0.0, 8.0})},   {"h", f32({3}, {1.5f, 2.5f, -3.5f})},
      {"h2", f32({3}, {0.5f, 1.0f, 2.0f})}};
  TensorValueMap inputs;
  std::vector<DynamicTensor> callers_copies;
  for (const auto& [name, value] : originals) {
    inputs.emplace(name, value);
    callers_copies.push_back(value);
  }
  const std::vector<std::vector<double>> expected = {
      {11.0, 18.0, 30.5},
      {8.0, 15.0, -6.0},
      {1.0, std::exp(1.0), std::exp(-1.0)},
      {0.5, 1.5, -4.5},
      {double(float(std::cos(0.5))), double(float(std::cos(1.0))), double(float(std::cos(2.0)))},
      {3.0, -0.0, 16.0},
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::vector<DynamicTensor> fused = plan.evaluate_many(inputs);
    TensorValueTable unfused =
        evaluate_tensor_nodes_fused(*plan.nodes, inputs, plan.output_node_ids, nullptr);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(values(fused[i]), expected[i]) << i;
      EXPECT_EQ(values(*unfused[plan.output_node_ids[i]]), expected[i]) << i;
    }
    for (size_t i = 0; i < originals.size(); ++i) {
      EXPECT_TRUE(same_bits(inputs.at(originals[i].first), originals[i].second));
      EXPECT_TRUE(same_bits(callers_copies[i], originals[i].second));
    }
    EXPECT_TRUE(same_bits(*constant, f64({3}, {4.0, 5.0, 6.0})));
    ASSERT_EQ(count_ops<ops::Constant>(plan), 1u);
    for (const TensorNode& node : *plan.nodes) {
      if (auto* held = std::get_if<ops::Constant>(&node.op)) {
        EXPECT_TRUE(same_bits(*held->value, f64({3}, {4.0, 5.0, 6.0})));
      }
    }
  }
}

TEST(Interpreter, InPlaceReuseNeverWritesABufferAnotherValueHolds) {
  // A cast to the same dtype shares its operand's buffer. Its only consumer
  // may take it over, but must not write into the buffer that the operand,
  // still awaited by a later node, holds as well.
  TensorNodeList nodes;
  auto push = [&](TensorOp op, Shape shape) {
    nodes.push_back(TensorNode{std::move(op), std::move(shape), TensorDType::F64, false});
    return nodes.size() - 1;
  };
  NodeId x = push(ops::Input{"x"}, {3});
  NodeId a = push(ops::UnaryMath{x, UnaryMathKind::Exp}, {3});
  NodeId c = push(ops::Cast{a}, {3});
  NodeId one = push(ops::ScalarConstant{1.0}, {});
  NodeId d = push(ops::Add{c, one}, {3});  // c consumed once: taken over
  NodeId r = push(ops::Reshape{a}, {3});   // a's last use: taken over
  NodeId e = push(ops::Mul{r, d}, {3});
  std::vector<NodeId> outputs{e};
  TensorValueTable table =
      evaluate_tensor_nodes_fused(nodes, bind("x", f64({3}, {0.0, 1.0, -1.0})), outputs, nullptr);
  std::vector<double> expected;
  for (double v : {0.0, 1.0, -1.0}) expected.push_back(std::exp(v) * (std::exp(v) + 1.0));
  EXPECT_EQ(values(*table[e]), expected);
}

TEST(Interpreter, InPlaceArithmeticMatchesTheKernels) {
  // Square of a value with no other consumer (the same node on both sides),
  // a rank-0 right operand, a [1] right operand against [3] (general kernel),
  // and a value with a second consumer.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F32);
  NodeId one = ir.input_typed("one", {1}, TensorDType::F32);
  NodeId t = ir.exp(x);
  NodeId sq = ir.mul(t, t);
  NodeId u = ir.sin(x);
  NodeId shifted = ir.div(u, ir.cast(ir.scalar_constant(3.0), TensorDType::F32));
  NodeId v = ir.cos(x);
  NodeId by_one = ir.sub(v, one);
  NodeId w = ir.tanh(x);
  NodeId shared = ir.add(ir.mul(w, w), w);
  std::vector<NodeId> outputs{sq, shifted, by_one, shared};
  TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;
  TensorValueMap inputs;
  inputs.emplace("x", f32({3}, {0.25f, -1.0f, 2.0f}));
  inputs.emplace("one", f32({1}, {1.0f}));
  std::vector<DynamicTensor> results = plan.evaluate_many(inputs);
  std::vector<DynamicTensor> reference = evaluate_tensor_nodes(*ir.nodes, inputs);
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same_bits(results[i], reference[outputs[i]]));
  }
  // Independent check of one lane: float32 exp, squared in float64, rounded.
  float e = static_cast<float>(std::exp(0.25));
  EXPECT_EQ(results[0].storage().get(0), double(float(double(e) * double(e))));
}

TEST(Interpreter, InPlaceReuseGivesTheGeneralBitsWhateverTheDtypes) {
  // Hand-made lists whose left operand's dtype differs from the node's: the
  // release road (which may write into the left operand's buffer) must give
  // the bits of the keep-all road (which never does). A float32 buffer that
  // rounded a float64 or bool node's results would lose them: lane 0 sums to
  // 2^-160, which float32 flushes to zero.
  const double tiny = std::ldexp(1.0, -149);  // the smallest float32 subnormal
  const std::vector<double> rhs = {-tiny + std::ldexp(1.0, -160), 1e-10, std::ldexp(1.0, -30)};
  const std::vector<float> lhs32 = {static_cast<float>(tiny), 0.1f, 1.0f};
  struct Case {
    TensorDType lhs;
    TensorDType node;
    bool unary;
  };
  const std::vector<Case> cases = {
      {TensorDType::F32, TensorDType::F64, false},
      {TensorDType::F32, TensorDType::Bool, false},
      {TensorDType::F32, TensorDType::F32, false},
      {TensorDType::F64, TensorDType::F32, false},
      {TensorDType::F64, TensorDType::Bool, false},
      {TensorDType::F32, TensorDType::F64, true},
      {TensorDType::F64, TensorDType::F32, true},
      // A bool left operand: the general kernel for arithmetic, a new
      // float64 buffer for unary math.
      {TensorDType::Bool, TensorDType::F64, false},
      {TensorDType::Bool, TensorDType::F32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << dtype_text(c.lhs) << " operand, " << dtype_text(c.node)
                                      << " node, unary " << c.unary);
    TensorNodeList nodes;
    nodes.push_back(TensorNode{ops::Input{"x"}, {3}, c.lhs, false});
    nodes.push_back(TensorNode{ops::Input{"y"}, {3}, TensorDType::F64, false});
    if (c.unary) {
      nodes.push_back(TensorNode{ops::UnaryMath{0, UnaryMathKind::Exp}, {3}, c.node, false});
    } else {
      nodes.push_back(TensorNode{ops::Add{0, 1}, {3}, c.node, false});
    }
    const DynamicTensor x = f32({3}, lhs32).astype(c.lhs);
    TensorValueMap inputs;
    inputs.emplace("x", x);
    inputs.emplace("y", f64({3}, rhs));
    std::vector<NodeId> outputs{2};
    TensorValueTable released = evaluate_tensor_nodes_fused(nodes, inputs, outputs, nullptr);
    std::vector<DynamicTensor> kept = evaluate_tensor_nodes(nodes, inputs);
    ASSERT_TRUE(released[2].has_value());
    EXPECT_TRUE(same_bits(*released[2], kept[2]));
    // The closed form: every lane computed in float64, stored once in the
    // node's dtype.
    std::vector<double> exact;
    for (size_t k = 0; k < 3; ++k) {
      const double a = c.lhs == TensorDType::Bool ? 1.0 : double(lhs32[k]);
      exact.push_back(c.unary ? std::exp(a) : a + rhs[k]);
    }
    EXPECT_TRUE(same_bits(*released[2], f64({3}, exact).astype(c.node)));
    EXPECT_TRUE(same_bits(inputs.at("x"), x));
  }
}

TEST(Interpreter, InPlaceArithmeticOnTwoNaNsGivesTheKernelsNaN) {
  // Which NaN a sum or product of two NaNs carries is up to the compiled
  // code; the release road (in place) must carry the one the general kernel
  // carries. NaNs with distinct payloads and signs, against a same-shaped
  // and a rank-0 right operand, in float64 and float32 buffers.
  auto nan = [](uint64_t payload, bool negative) {
    return std::bit_cast<double>((negative ? 0xfff8000000000000ULL : 0x7ff8000000000000ULL) |
                                 (payload << 29));
  };
  const std::vector<double> lhs = {nan(1, false), 1.0, nan(2, true), -0.0};
  const std::vector<double> rhs = {nan(3, true), nan(4, false), 2.0, nan(5, false)};
  for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    for (bool scalar_rhs : {false, true}) {
      for (bool add : {true, false}) {
        SCOPED_TRACE(::testing::Message() << dtype_text(dtype) << (scalar_rhs ? " scalar" : "")
                                          << (add ? " add" : " mul"));
        const Shape rhs_shape = scalar_rhs ? Shape{} : Shape{4};
        TensorNodeList nodes;
        nodes.push_back(TensorNode{ops::Input{"x"}, {4}, dtype, false});
        nodes.push_back(TensorNode{ops::Input{"y"}, rhs_shape, dtype, false});
        TensorOp op = add ? TensorOp(ops::Add{0, 1}) : TensorOp(ops::Mul{0, 1});
        nodes.push_back(TensorNode{op, {4}, dtype, false});
        TensorValueMap inputs;
        inputs.emplace("x", f64({4}, lhs).astype(dtype));
        inputs.emplace("y",
                       scalar_rhs ? f64({}, {rhs[0]}).astype(dtype) : f64({4}, rhs).astype(dtype));
        std::vector<NodeId> outputs{2};
        TensorValueTable released = evaluate_tensor_nodes_fused(nodes, inputs, outputs, nullptr);
        std::vector<DynamicTensor> kept = evaluate_tensor_nodes(nodes, inputs);
        ASSERT_TRUE(released[2].has_value());
        EXPECT_TRUE(same_bits(*released[2], kept[2]));
      }
    }
  }
}

TEST(Interpreter, MeanAxisBeyondTheDeclaredRankFailsWithTheKernelsMessage) {
  // A broken list: the axis is checked by the kernel, never used to read
  // past the declared shape.
  TensorNodeList nodes;
  nodes.push_back(TensorNode{ops::Input{"x"}, {2, 3}, TensorDType::F64, false});
  nodes.push_back(TensorNode{ops::MeanAxis{0, 5}, {2}, TensorDType::F64, false});
  EXPECT_EQ(error_message([&] {
              evaluate_tensor_nodes(nodes, bind("x", f64({2, 3}, {1, 2, 3, 4, 5, 6})));
            }),
            "axis 5 is out of bounds for tensor shape [2, 3]");
}

// Region nodes over hand-made lists. The checks below hold whatever the
// region plans and the capture and predicate services do: the interpreter
// gathers a region's arguments in a fixed order and passes every failure of
// those services on unchanged.
class RegionRows : public ::testing::Test {
 protected:
  static constexpr NodeId kMissing = 9;  // beyond every list below

  // x (scalar input), then the region node reading `kind`; captures name
  // node 0 unless `capture` says otherwise.
  static TensorNodeList region_list(RegionKind kind, NodeId capture) {
    auto region = std::make_shared<RegionNode>();
    region->kind = std::move(kind);
    region->captures = {{"c", capture}};
    region->tangent_captures = {{"c", capture}};
    TensorNodeList nodes;
    nodes.push_back(TensorNode{ops::Input{"x"}, {}, TensorDType::F64, false});
    nodes.push_back(TensorNode{ops::Region{region}, {}, TensorDType::F64, false});
    return nodes;
  }
  static TensorValueMap inputs(double x) { return bind("x", f64({}, {x})); }
};

TEST_F(RegionRows, CondReadsThePredicateBeforeAnythingElse) {
  auto branches = std::make_shared<TensorCondExecutionPlan>();
  // A predicate without a value: the interpreter's own message.
  TensorNodeList missing = region_list(region_kind::Cond{kMissing, branches}, kMissing);
  EXPECT_EQ(error_message([&] { evaluate_tensor_nodes(missing, inputs(1.0)); }),
            "node 9 has no evaluated value");
  // A NaN predicate: the predicate check's failure, before the captures
  // (which name a node without a value) are collected.
  TensorNodeList nan = region_list(region_kind::Cond{0, branches}, kMissing);
  const std::string expected =
      error_message([&] { tensor_scalar_predicate(f64({}, {std::nan("")})); });
  EXPECT_EQ(error_message([&] { evaluate_tensor_nodes(nan, inputs(std::nan(""))); }), expected);
  // The same through a plan and its release road.
  TensorExecutionPlan plan;
  plan.nodes = std::make_shared<const TensorNodeList>(nan);
  plan.output_node_id = 1;
  plan.output_node_ids = {1};
  EXPECT_EQ(error_message([&] { plan.evaluate(inputs(std::nan(""))); }), expected);
}

TEST_F(RegionRows, LoopsCollectTheirCapturesBeforeTheirCarries) {
  // Every loop kind names a carry (and tangents, cotangents) without a value
  // and a capture without a value: the capture collection's failure wins.
  auto fori = std::make_shared<TensorForiExecutionPlan>();
  auto scan = std::make_shared<TensorScanExecutionPlan>();
  const NodeId m = kMissing;
  const std::vector<std::pair<const char*, RegionKind>> kinds = {
      {"while", region_kind::While{m, std::make_shared<TensorWhileExecutionPlan>()}},
      {"fori", region_kind::Fori{m, fori}},
      {"fori jvp", region_kind::ForiJvp{m, m, fori}},
      {"fori vjp", region_kind::ForiVjp{m, m, fori, TensorForiVjpTarget::carry(), 3}},
      {"fori vjp jvp",
       region_kind::ForiVjpJvp{m, m, m, m, std::make_shared<TensorForiVjpJvpExecutionPlan>(),
                               TensorForiVjpTarget::external("c"), 3}},
      {"scan", region_kind::Scan{m, scan, TensorScanTarget::Outputs, 3}},
      {"scan vjp", region_kind::ScanVjp{m, m, m, scan, TensorScanVjpTarget::carry(), 3}},
      {"scan vjp jvp",
       region_kind::ScanVjpJvp{m, m, m, m, m, m, std::make_shared<TensorScanVjpJvpExecutionPlan>(),
                               TensorScanVjpTarget::carry(), 3}},
  };
  const std::string expected = error_message([&] {
    TensorValueTable table;
    table.emplace_back(f64({}, {1.0}));
    tensor_forward_capture_values({{"c", m}}, table);
  });
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    TensorNodeList nodes = region_list(kind, m);
    EXPECT_EQ(error_message([&] { evaluate_tensor_nodes(nodes, inputs(1.0)); }), expected);
    std::vector<NodeId> outputs{1};
    EXPECT_EQ(
        error_message([&] { evaluate_tensor_nodes_fused(nodes, inputs(1.0), outputs, nullptr); }),
        expected);
  }
}

TEST(Interpreter, UnaryMathRoundsHalfToEvenAndBoolBecomesFloat) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {4}, TensorDType::F64);
  NodeId rounded = ir.unary_math(x, UnaryMathKind::Round);
  TensorExecutionPlan plan = compile_cpu(ir, rounded);
  EXPECT_EQ(values(plan.evaluate(bind("x", f64({4}, {2.5, 3.5, -2.5, 0.49999999999999994})))),
            (std::vector<double>{2.0, 4.0, -2.0, 0.0}));

  // A bool value consumed by a unary node becomes float64 (in place or not).
  TensorIr b;
  NodeId p = b.input_typed("p", {2}, TensorDType::Bool);
  NodeId unary = b.push_node(ops::UnaryMath{p, UnaryMathKind::Exp}, {2}, TensorDType::F64, false);
  EXPECT_EQ(values(compile_cpu(b, unary).evaluate(bind("p", boolean({2}, {1, 0})))),
            (std::vector<double>{std::exp(1.0), 1.0}));
}

TEST(Interpreter, InPlaceReshapeChecksTheElementCount) {
  // A reshape node whose shape disagrees with its operand's element count
  // (a broken list) fails with the reshape message on either road.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2, 3}, TensorDType::F64);
  NodeId e = ir.exp(x);
  NodeId r = ir.push_node(ops::Reshape{e}, {4}, TensorDType::F64, false);
  std::vector<NodeId> outputs{r};
  EXPECT_EQ(error_message([&] {
              evaluate_tensor_nodes_fused(*ir.nodes, bind("x", f64({2, 3}, {1, 2, 3, 4, 5, 6})),
                                          outputs, nullptr);
            }),
            "cannot reshape tensor with 6 elements to shape [4]");
}

TEST(Interpreter, MissingOperandValue) {
  // An operand that is a fused member of nothing and absent: node 1 reads
  // node 0, which was released because a broken release list did not keep it.
  TensorNodeList nodes;
  nodes.push_back(TensorNode{ops::ScalarConstant{1.0}, {}, TensorDType::F64, false});
  nodes.push_back(TensorNode{ops::Sqrt{5}, {}, TensorDType::F64, false});
  EXPECT_EQ(error_message([&] { evaluate_tensor_nodes(nodes, {}); }),
            "node 5 has no evaluated value");
}

TEST(PlanEntryPoints, EvaluateManyCopiesRepeatsAndMovesTheLast) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId a = ir.exp(x);
  NodeId b = ir.sin(x);
  std::vector<NodeId> outputs{a, b, a};
  TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;
  std::vector<DynamicTensor> results = plan.evaluate_many(bind("x", f64({2}, {0.0, 1.0})));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(same_bits(results[0], results[2]));
  EXPECT_TRUE(results[0].storage().shares_list_with(results[2].storage()));
  EXPECT_EQ(values(results[1]), (std::vector<double>{0.0, std::sin(1.0)}));

  // evaluate and execute_cpu agree, and a second run gives the same bits.
  TensorValueMap inputs = bind("x", f64({2}, {0.5, -0.5}));
  EXPECT_TRUE(same_bits(plan.evaluate(inputs), plan.execute_cpu(inputs)));
  EXPECT_TRUE(same_bits(plan.evaluate(inputs), plan.evaluate(inputs)));
  EXPECT_TRUE(same_bits(plan.evaluate(inputs), plan.evaluate_many(inputs)[0]));
}

TEST(PlanEntryPoints, MultiOutputVjpChecksTheCotangentCount) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  std::vector<NodeId> outputs{ir.exp(x), ir.sin(x), ir.cos(x)};
  TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;
  std::vector<DynamicTensor> two{f64({2}, {1, 1}), f64({2}, {1, 1})};
  EXPECT_EQ(error_message([&] {
              plan.value_and_vjp_many(bind("x", f64({2}, {0, 1})), two);
            }),
            "multi-output plan received 2 cotangents, expected 3");
}

TEST(PlanEntryPoints, OutputWithoutAValue) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  TensorExecutionPlan plan = compile_cpu(ir, ir.exp(x));
  plan.output_node_id = 7;
  plan.output_node_ids = {7};
  EXPECT_EQ(error_message([&] {
              plan.evaluate(bind("x", f64({2}, {0, 1})));
            }),
            "output node 7 has no value");
  EXPECT_EQ(error_message([&] {
              plan.evaluate_many(bind("x", f64({2}, {0, 1})));
            }),
            "output node 7 has no value");
}

TEST(Interpreter, RunningOutOfMemoryIsAnError) {
  KARVEL_SKIP_IMPOSSIBLE_ALLOCATION();
  // A broadcast to 2^45 float64 elements cannot be allocated.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {1, 1}, TensorDType::F64);
  NodeId big = ir.broadcast_to(x, {uint64_t{1} << 23, uint64_t{1} << 22});
  NodeId total = ir.sum(big);
  TensorExecutionPlan plan = compile_cpu(ir, total);
  EXPECT_THROW(plan.evaluate(bind("x", f64({1, 1}, {1.0}))), std::bad_alloc);
}

TEST(Interpreter, FusedNaNFlagFallsBackToTheUnfusedValues) {
  // NaN + NaN inside a fused chain: the fused run declines and the whole
  // plan runs again without fusion.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F32);
  NodeId y = ir.input_typed("y", {3}, TensorDType::F32);
  NodeId out = ir.mul(ir.add(ir.exp(x), y), ir.scalar_constant(2.0));
  TensorExecutionPlan plan = compile_cpu(ir, out);
  TensorValueMap inputs;
  inputs.emplace("x", f32({3}, {std::nanf(""), 0.0f, 1.0f}));
  inputs.emplace("y", f32({3}, {-std::nanf("1"), -0.0f, 2.0f}));
  std::vector<NodeId> outputs{plan.output_node_id};
  TensorValueTable unfused = evaluate_tensor_nodes_fused(*plan.nodes, inputs, outputs, nullptr);
  EXPECT_TRUE(same_bits(plan.evaluate(inputs), *unfused[plan.output_node_id]));
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace plan_testing;

TEST(ReleaseState, CountsEveryOccurrenceKeepsOutputsAndFindsEachGroupsLastNode) {
  auto scan = std::make_shared<TensorScanExecutionPlan>();
  auto region = [&](uint64_t group) {
    auto node = std::make_shared<RegionNode>();
    node->kind = region_kind::Scan{0, scan, TensorScanTarget::Carry, group};
    return TensorNode{ops::Region{node}, {}, TensorDType::F64, false};
  };
  TensorNodeList nodes;
  nodes.push_back(TensorNode{ops::Input{"x"}, {}, TensorDType::F64, false});  // 0
  nodes.push_back(TensorNode{ops::Mul{0, 0}, {}, TensorDType::F64, false});   // 1: x twice
  nodes.push_back(region(7));                                                 // 2
  nodes.push_back(region(8));                                                 // 3
  nodes.push_back(region(7));                                                 // 4
  nodes.push_back(TensorNode{ops::Add{1, 4}, {}, TensorDType::F64, false});   // 5
  const TensorNodeOperands operands(nodes);
  const std::vector<NodeId> outputs{5, 1, 40};  // 40 is beyond the list
  TensorForwardLastUses state(nodes, operands, outputs);
  EXPECT_EQ(state.remaining, (std::vector<uint64_t>{5, 1, 0, 0, 1, 0}));
  EXPECT_EQ(state.kept, (std::vector<uint8_t>{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(state.group_last.size(), 2u);
  EXPECT_EQ(state.group_last.at(7), 4u);
  EXPECT_EQ(state.group_last.at(8), 3u);
}

TEST(ReleaseState, ReleaseDebitsRepeatsAndDropsUnreadValuesAtOnce) {
  TensorNodeList nodes;
  nodes.push_back(TensorNode{ops::Input{"x"}, {}, TensorDType::F64, false});  // 0
  nodes.push_back(TensorNode{ops::Input{"y"}, {}, TensorDType::F64, false});  // 1
  nodes.push_back(TensorNode{ops::Mul{0, 0}, {}, TensorDType::F64, false});   // 2
  nodes.push_back(TensorNode{ops::Add{0, 1}, {}, TensorDType::F64, false});   // 3 (unread)
  nodes.push_back(TensorNode{ops::Sqrt{1}, {}, TensorDType::F64, false});     // 4
  const TensorNodeOperands operands(nodes);
  const std::vector<NodeId> outputs{2, 1};
  TensorForwardLastUses state(nodes, operands, outputs);
  TensorValueTable table;
  for (int i = 0; i < 5; ++i) table.emplace_back(f64({}, {double(i)}));

  // Node 2 reads x twice; x is still awaited by node 3.
  release_consumed_values(state, table, 2, operands.of(2));
  EXPECT_EQ(state.remaining[0], 1u);
  EXPECT_TRUE(table[0].has_value());
  EXPECT_TRUE(table[2].has_value());  // an output, though nobody reads it
  // Node 3: x's last use drops it; y is kept; node 3 itself is unread.
  release_consumed_values(state, table, 3, operands.of(3));
  EXPECT_FALSE(table[0].has_value());
  EXPECT_TRUE(table[1].has_value());
  EXPECT_FALSE(table[3].has_value());
  release_consumed_values(state, table, 4, operands.of(4));
  EXPECT_TRUE(table[1].has_value());
  EXPECT_EQ(state.remaining[1], 0u);
}

TEST(Interpreter, OutputsAreNeverTakenOverInPlace) {
  // Each consumer below reads an output exactly once: the output keeps its
  // own value and buffer.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId e = ir.exp(x);
  NodeId s = ir.sin(x);
  NodeId c = ir.cos(x);
  NodeId consumers[] = {ir.tanh(e), ir.reshape(s, {2, 1}), ir.add(c, ir.scalar_constant(1.0))};
  std::vector<NodeId> outputs{e, s, c, consumers[0], consumers[1], consumers[2]};
  TensorValueTable table =
      evaluate_tensor_nodes_fused(*ir.nodes, bind("x", f64({2}, {0.5, 2.0})), outputs, nullptr);
  EXPECT_EQ(values(*table[e]), (std::vector<double>{std::exp(0.5), std::exp(2.0)}));
  EXPECT_EQ(values(*table[s]), (std::vector<double>{std::sin(0.5), std::sin(2.0)}));
  EXPECT_EQ(table[s]->shape(), (Shape{2}));
  EXPECT_EQ(values(*table[c]), (std::vector<double>{std::cos(0.5), std::cos(2.0)}));
  // Through the C library at run time, as the kernels call it (a folded
  // constant could be rounded differently).
  volatile double half = 0.5, two = 2.0;
  EXPECT_EQ(values(*table[consumers[0]]),
            (std::vector<double>{std::tanh(std::exp(half)), std::tanh(std::exp(two))}));
  EXPECT_EQ(table[consumers[1]]->shape(), (Shape{2, 1}));
  EXPECT_EQ(values(*table[consumers[2]]),
            (std::vector<double>{std::cos(0.5) + 1.0, std::cos(2.0) + 1.0}));
}

TEST(Interpreter, FusedMembersHaveNoEntryInEitherMode) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F64);
  NodeId out = ir.mul(ir.add(ir.exp(x), ir.scalar_constant(1.0)), x);
  TensorExecutionPlan plan = compile_cpu(ir, out);
  ASSERT_TRUE(plan.cpu_fusion);
  ASSERT_FALSE(plan.cpu_fusion->regions.empty());
  const TensorValueMap inputs = bind("x", f64({3}, {0.0, 1.0, -2.0}));
  std::vector<NodeId> outputs{plan.output_node_id};
  for (bool release : {true, false}) {
    SCOPED_TRACE(release);
    TensorValueTable table = evaluate_tensor_nodes_fused(
        *plan.nodes, inputs,
        release ? std::optional<std::span<const NodeId>>(outputs) : std::nullopt,
        plan.cpu_fusion.get());
    ASSERT_EQ(table.size(), plan.node_count());
    for (NodeId id = 0; id < table.size(); ++id) {
      const bool member =
          id < plan.cpu_fusion->roles.size() && plan.cpu_fusion->roles[id].is_member();
      if (member) {
        EXPECT_FALSE(table[id].has_value()) << id;
      } else if (!release) {
        EXPECT_TRUE(table[id].has_value()) << id;  // keep-all holds every other value
      }
    }
    std::vector<double> expected;
    for (double v : {0.0, 1.0, -2.0}) expected.push_back((std::exp(v) + 1.0) * v);
    EXPECT_EQ(values(*table[plan.output_node_id]), expected);
  }
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace plan_testing;

// Nodes pushed without their payload are broken graphs: every road that
// meets one panics instead of reading through a null pointer, whether it
// evaluates, compiles, runs a plan made without compiling, differentiates,
// prints or checks the graph.
TEST(Interpreter, NodesWithoutTheirPayloadPanic) {
  const TensorOp hollow[] = {ops::Constant{nullptr}, ops::Region{nullptr}};
  for (const TensorOp& op : hollow) {
    TensorIr ir;
    NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
    NodeId broken = ir.push_node(op, {2}, TensorDType::F64, false);
    NodeId out = ir.add(x, broken);
    const TensorValueMap inputs = bind("x", f64({2}, {1.0, 2.0}));
    const DynamicTensor ones = f64({2}, {1.0, 1.0});
    std::vector<NodeId> outputs{out};
    TensorExecutionPlan raw;
    raw.nodes = ir.nodes;
    raw.input_nodes = ir.input_nodes;
    raw.output_node_id = out;
    raw.output_node_ids = outputs;
    const std::pair<const char*, std::function<void()>> roads[] = {
        {"node by node", [&] { evaluate_tensor_nodes(*ir.nodes, inputs); }},
        {"node by node, releasing",
         [&] { evaluate_tensor_nodes_fused(*ir.nodes, inputs, outputs, nullptr); }},
        {"compile_cpu", [&] { compile_cpu(ir, out); }},
        {"compile_plan", [&] { compile_plan(ir, outputs, true); }},
        {"plan run", [&] { raw.evaluate(inputs); }},
        {"plan run, many", [&] { raw.evaluate_many(inputs); }},
        {"numeric evaluate", [&] { ir.evaluate(out, inputs); }},
        {"numeric reverse", [&] { ir.vjp(out, inputs, ones); }},
        {"numeric forward", [&] { ir.jvp(out, inputs, bind("x", ones)); }},
        {"hyper-dual", [&] { ir.evaluate_mixed(out, inputs, bind("x", ones), bind("x", ones)); }},
    };
    for (const auto& [road, run] : roads) {
      EXPECT_THROW(run(), Panic) << road << " " << op_debug(op);
    }
    // A region node's text, checks and operands need its payload; a hollow
    // constant has nothing more to show.
    if (std::holds_alternative<ops::Region>(op)) {
      const std::pair<const char*, std::function<void()>> region_roads[] = {
          {"graph text", [&] { ir.lower_text(); }},
          {"MLX check", [&] { raw.validate_mlx(); }},
          {"buffer plan", [&] { raw.buffer_plan(); }},
          {"symbolic reverse", [&] { ir.symbolic_vjp(out, "ct"); }},
          {"symbolic forward", [&] { ir.symbolic_jvp(out, "x"); }},
      };
      for (const auto& [road, run] : region_roads) EXPECT_THROW(run(), Panic) << road;
    } else {
      EXPECT_NE(ir.lower_text().find("constant[dense]"), std::string::npos);
      EXPECT_FALSE(raw.validate_mlx().has_value());
    }
  }
}

// Bool bytes other than 0 and 1 from outside become 1 where the storage is
// made, so the roads that copy bytes and those that convert them agree.
TEST(Interpreter, OutsideBoolBytesReadTheSameOnEveryRoad) {
  TensorIr ir;
  NodeId b = ir.input_typed("b", {4}, TensorDType::Bool);
  NodeId out = ir.stop_gradient(b);
  const TensorValueMap inputs = bind("b", boolean({4}, {0, 2, 255, 1}));
  const std::vector<DynamicTensor> node_by_node = evaluate_tensor_nodes(*ir.nodes, inputs);
  const DynamicTensor planned = compile_cpu(ir, out).execute_cpu(inputs);
  EXPECT_EQ(raw_bits(node_by_node[out]), (std::vector<uint64_t>{0, 1, 1, 1}));
  EXPECT_TRUE(same_bits(planned, node_by_node[out]));
}

}  // namespace
}  // namespace karvel::tensor_ir
