// Every evaluation road gives the same bits: a plan with fusion, the same
// plan without fusion, and node-by-node evaluation of the source graph,
// over a table of small graphs with NaN, signed-zero, infinite, subnormal
// and float32-rounding inputs.

#include "plan_differential.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "plan_test_support.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/fusion/fusion.h"

namespace karvel::tensor_ir::plan_testing {

// The source graph is evaluated node by node for the reference; the plan is compiled once and then
// run three ways, fused through evaluate_many, through evaluate_tensor_nodes_fused with no fusion
// passed, and keep-all over the plan's own nodes.
void expect_same_bits_on_every_road(const TensorIr& graph, std::span<const NodeId> outputs,
                                    const TensorValueMap& inputs) {
  // Indexed by source-graph NodeId, so output i's expected value is reference[outputs[i]], while
  // the plan's results are indexed by the plan's own ids from plan.output_node_ids.
  const std::vector<DynamicTensor> reference = evaluate_tensor_nodes(*graph.nodes, inputs);
  const TensorExecutionPlan plan = compile_plan(graph, outputs, false).plan;
  const std::vector<DynamicTensor> fused = plan.evaluate_many(inputs);
  const TensorValueTable unfused =
      evaluate_tensor_nodes_fused(*plan.nodes, inputs, plan.output_node_ids, nullptr);
  const std::vector<DynamicTensor> keep_all = evaluate_tensor_nodes(*plan.nodes, inputs);
  // Ends this function if the fused plan returns a different count, so the loop never reads past
  // the end of fused.
  ASSERT_EQ(fused.size(), outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "output " << i << "\n" << plan.lower_text());
    const DynamicTensor& want = reference[outputs[i]];
    const NodeId id = plan.output_node_ids[i];
    EXPECT_TRUE(same_bits(fused[i], want)) << "fused plan";
    // A failure returns from the whole function, skipping later outputs and the single-output
    // check, instead of dereferencing an empty entry.
    ASSERT_TRUE(unfused[id].has_value());
    EXPECT_TRUE(same_bits(*unfused[id], want)) << "plan without fusion";
    EXPECT_TRUE(same_bits(keep_all[id], want)) << "plan in keep-all mode";
  }
  // Single-output plans also take the single-output road.
  const TensorExecutionPlan single = compile_cpu(graph, outputs[0]);
  // Only the first output is compiled alone with compile_cpu, and it is compared against the same
  // source reference.
  EXPECT_TRUE(same_bits(single.evaluate(inputs), reference[outputs[0]])) << "single output";
}

namespace {

// Negating kNaN flips only its sign bit, which gives kSpecial a NaN of each sign.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lanes that every case sees: NaNs of both signs, signed zeros, infinities,
// a float32 subnormal, values that float32 rounds, ties of Round.
const std::vector<double> kSpecial = {kNaN,  -kNaN,     -0.0, 0.0,  kInf, -kInf,
                                      1e-40, 1.0 / 3.0, 2.5,  -3.5, 0.1,  1e30};
// Paired lane by lane with kSpecial: NaN meets NaN in lane 0, -inf meets inf in lane 5 (their sum
// is NaN), and 1e30 meets -1e30 in lane 11, whose product -1e60 overflows F32 to -inf but stays
// finite in F64. Both have 12 lanes to fill shape {12} or {3, 4}.
const std::vector<double> kOther = {kNaN,  1.0, -0.0, -0.0, 2.0, kInf,
                                    3e-39, 0.7, -2.5, 0.5,  0.2, -1e30};

// Builds an F64 tensor from the doubles and converts it with into_dtype, so one list of doubles
// serves both F32 and F64 inputs.
DynamicTensor as(TensorDType dtype, Shape shape, std::vector<double> data) {
  return DynamicTensor(std::move(shape), std::move(data)).into_dtype(dtype);
}

// build adds inputs and operations to an empty graph and returns the output ids; inputs supplies
// values under the names build declares.
struct DifferentialCase {
  const char* name;
  std::function<std::vector<NodeId>(TensorIr&)> build;
  std::function<TensorValueMap()> inputs;
};

TensorValueMap two_vectors(TensorDType dtype) {
  TensorValueMap inputs;
  inputs.emplace("x", as(dtype, {12}, kSpecial));
  inputs.emplace("y", as(dtype, {12}, kOther));
  return inputs;
}

// Rebuilt on each call; the loop adds seven cases per float dtype and five fixed cases follow,
// nineteen rows in all.
std::vector<DifferentialCase> cases() {
  std::vector<DifferentialCase> table;
  for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    const bool f32 = dtype == TensorDType::F32;
    auto inputs = [dtype] { return two_vectors(dtype); };
    auto pair = [dtype](TensorIr& ir) {
      return std::make_pair(ir.input_typed("x", {12}, dtype), ir.input_typed("y", {12}, dtype));
    };
    table.push_back({f32 ? "f32 arithmetic chain" : "f64 arithmetic chain",
                     [pair](TensorIr& ir) {
                       auto [x, y] = pair(ir);
                       // Computes (x*y + 0.5 - y/3) * (x - 1); in F32, lane 11's x*y overflows to
                       // -inf, and every road must carry that -inf through to the end.
                       NodeId a = ir.add(ir.mul(x, y), ir.scalar_constant(0.5));
                       NodeId b = ir.sub(a, ir.div(y, ir.scalar_constant(3.0)));
                       return std::vector<NodeId>{ir.mul(b, ir.add(x, ir.scalar_constant(-1.0)))};
                     },
                     inputs});
    table.push_back({f32 ? "f32 NaN operands meet" : "f64 NaN operands meet",
                     [pair](TensorIr& ir) {
                       auto [x, y] = pair(ir);
                       // Lane 0 adds and multiplies NaN with NaN inside a fused chain.
                       NodeId a = ir.add(x, y);
                       // sin(x) and cos(y) are NaN on infinite lanes, and a enters a*a twice, so
                       // one node feeds both operands.
                       NodeId b = ir.mul(ir.sin(x), ir.cos(y));
                       return std::vector<NodeId>{ir.sub(ir.mul(a, a), b)};
                     },
                     inputs});
    table.push_back({f32 ? "f32 unary math" : "f64 unary math",
                     [pair](TensorIr& ir) {
                       auto [x, y] = pair(ir);
                       // kSpecial holds the ties 2.5 and -3.5 in lanes 8 and 9, so Round's tie
                       // rule must match on every road.
                       NodeId r = ir.unary_math(x, UnaryMathKind::Round);
                       NodeId f = ir.unary_math(y, UnaryMathKind::Floor);
                       // In lane 2, x and floor(y) are both -0.0, their sum is -0.0 and log gives
                       // -inf; lane 1 adds -NaN to 1.0.
                       NodeId l = ir.log(ir.add(x, f));
                       NodeId t = ir.tanh(ir.exp(ir.sub(ir.scalar_constant(0.0), y)));
                       // Squaring 1e30 overflows F32 to inf and squaring the subnormal 1e-40 gives
                       // 0, while F64 keeps both finite and nonzero.
                       NodeId s = ir.sqrt(ir.mul(x, x));
                       // r is also returned alone, so a node feeding the combined chain is itself
                       // a plan output.
                       return std::vector<NodeId>{ir.add(ir.add(r, l), ir.mul(t, s)), r};
                     },
                     inputs});
    table.push_back({f32 ? "f32 binary math and powers" : "f64 binary math and powers",
                     [pair](TensorIr& ir) {
                       auto [x, y] = pair(ir);
                       // fmod(x, y) is NaN in lane 2, where both operands are -0.0, so powi(m, 0)
                       // below meets NaN bases.
                       NodeId p = ir.pow(x, y);
                       NodeId a = ir.atan2(y, x);
                       NodeId m = ir.fmod(x, y);
                       NodeId q = ir.powi(ir.add(x, a), 3);
                       NodeId z = ir.powi(m, 0);
                       return std::vector<NodeId>{ir.add(ir.add(p, q), z), ir.mul(m, a)};
                     },
                     inputs});
    table.push_back({f32 ? "f32 comparisons and selection" : "f64 comparisons and selection",
                     [pair](TensorIr& ir) {
                       auto [x, y] = pair(ir);
                       // Under IEEE ordering an unordered lane such as lane 0 gives ne true and le
                       // false, so both is true there while gt is false; both and gt differ
                       // exactly on unordered lanes.
                       NodeId gt = ir.greater(x, y);
                       NodeId ne = ir.compare(x, y, TensorComparison::NotEqual);
                       NodeId le = ir.compare(x, y, TensorComparison::LessEqual);
                       NodeId both = ir.logical_and(ne, ir.logical_not(le));
                       NodeId picked = ir.where_select(both, x, ir.mul(y, gt));
                       NodeId nan = ir.isnan(picked);
                       // Outputs differ in dtype: picked keeps the loop dtype, the isnan result
                       // becomes F32 and the last is F64, so the F32 case widens x inside an
                       // output chain.
                       return std::vector<NodeId>{
                           picked, ir.cast(nan, TensorDType::F32),
                           ir.add(ir.cast(ne, TensorDType::F64), ir.cast(x, TensorDType::F64))};
                     },
                     inputs});
    // Inputs of ranks 2, 1, 1 and 0 broadcast implicitly, and row is also expanded with
    // broadcast_to, so both routes meet in one chain.
    table.push_back({f32 ? "f32 broadcasts" : "f64 broadcasts",
                     [dtype](TensorIr& ir) {
                       NodeId m = ir.input_typed("m", {3, 4}, dtype);
                       NodeId row = ir.input_typed("row", {4}, dtype);
                       NodeId one = ir.input_typed("one", {1}, dtype);
                       NodeId s = ir.input_typed("s", {}, dtype);
                       NodeId a = ir.add(ir.mul(m, row), ir.exp(one));
                       NodeId b = ir.sub(a, ir.mul(s, s));
                       NodeId c = ir.mul(ir.broadcast_to(ir.sin(row), {3, 4}), b);
                       return std::vector<NodeId>{ir.div(c, ir.add(one, s))};
                     },
                     [dtype] {
                       TensorValueMap inputs;
                       inputs.emplace("m", as(dtype, {3, 4}, kSpecial));
                       // Column 0 of row is NaN, so sin(row) makes column 0 of c NaN in every row;
                       // one holds -0.0, so exp(one) is 1 and one + s adds -0.0 to 1/3.
                       inputs.emplace("row", as(dtype, {4}, {kNaN, -0.0, 0.1, 7.0}));
                       inputs.emplace("one", as(dtype, {1}, {-0.0}));
                       inputs.emplace("s", as(dtype, {}, {1.0 / 3.0}));
                       return inputs;
                     }});
    table.push_back({f32 ? "f32 reductions between chains" : "f64 reductions between chains",
                     [dtype](TensorIr& ir) {
                       NodeId m = ir.input_typed("m", {3, 4}, dtype);
                       NodeId e = ir.mul(ir.exp(ir.mul(m, ir.scalar_constant(0.01))), m);
                       // Summing axis 1 gives [3], reshaped to [3, 1]; the axis-0 mean gives [4];
                       // their product broadcasts to [3, 4] before the whole-tensor mean is
                       // subtracted.
                       NodeId rows = ir.sum_axis(e, 1);
                       NodeId mean = ir.mean_axis(e, 0);
                       NodeId r = ir.reshape(ir.add(rows, ir.scalar_constant(1.0)), {3, 1});
                       NodeId out = ir.sub(ir.mul(r, mean), ir.mean(e));
                       return std::vector<NodeId>{out, ir.sum(out)};
                     },
                     [dtype] {
                       TensorValueMap inputs;
                       // Finite values only, with -0.0 and the F32 subnormal 1e-40, so roads
                       // differ only if their sums and means round differently.
                       inputs.emplace("m", as(dtype, {3, 4},
                                              {1.0 / 3.0, -0.0, 2.5, 0.1, 1e-40, 7.0, -3.5, 0.2,
                                               0.7, 9.0, -1.0, 0.3}));
                       return inputs;
                     }});
  }
  table.push_back(
      {"shape and indexing operations between chains",
       [](TensorIr& ir) {
         NodeId m = ir.input_typed("m", {3, 4}, TensorDType::F32);
         NodeId e = ir.mul(ir.exp(ir.mul(m, ir.scalar_constant(0.1))), m);
         NodeId t = ir.transpose(ir.add(e, m), std::nullopt);  // [4, 3]
         NodeId s = ir.slice(t, 0, 1, 2);                      // [2, 3]
         NodeId c = ir.concat({s, ir.sin(s)}, 0);              // [4, 3]
         // Picks 2, 0, 2 along axis 1 of c's three columns, repeating column 2, so the shape stays
         // [4, 3].
         auto picks = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{2, 0, 2});
         NodeId g = ir.gather(c, picks, 1);  // [4, 3]
         NodeId cs = ir.cumsum(ir.mul(g, g), 1, true);
         NodeId mx = ir.extremum_axis(cs, 0, TensorExtremum::Max);  // [3]
         NodeId p = ir.pad_slice(ir.sqrt(mx), {5}, 0, 1);
         // The round trip [4, 3] to [12] and back changes no values but puts two shape nodes
         // before matmul; [4, 3] times m [3, 4] gives [4, 4].
         NodeId mm = ir.matmul(ir.reshape(ir.reshape(g, {12}), {4, 3}), m);
         return std::vector<NodeId>{ir.add(p, ir.scalar_constant(-0.0)),
                                    ir.mul(ir.sub(mm, ir.scalar_constant(1.0)), mm)};
       },
       [] {
         TensorValueMap inputs;
         inputs.emplace("m", as(TensorDType::F32, {3, 4}, kSpecial));
         return inputs;
       }});
  table.push_back(
      {"dtype changes inside chains",
       [](TensorIr& ir) {
         // F64 x is scaled and narrowed to F32, added to F32 y, exponentiated, widened back to F64
         // and compared with x, then cast to Bool and on to F32.
         NodeId x = ir.input_typed("x", {12}, TensorDType::F64);
         NodeId y = ir.input_typed("y", {12}, TensorDType::F32);
         // In lane 6, 1e-40 is a normal F64 but 1e-40/7 narrows to an F32 subnormal; in lane 11,
         // 1e30/7 plus -1e30 is about -8.6e29, whose exp is 0.
         NodeId down = ir.cast(ir.mul(x, ir.scalar_constant(1.0 / 7.0)), TensorDType::F32);
         NodeId mixed = ir.add(down, y);
         NodeId up = ir.cast(ir.exp(mixed), TensorDType::F64);
         NodeId flag = ir.cast(ir.greater(up, x), TensorDType::Bool);
         return std::vector<NodeId>{ir.sub(up, x), flag, ir.cast(flag, TensorDType::F32)};
       },
       [] {
         TensorValueMap inputs;
         inputs.emplace("x", as(TensorDType::F64, {12}, kSpecial));
         inputs.emplace("y", as(TensorDType::F32, {12}, kOther));
         return inputs;
       }});
  table.push_back(
      {"constants folded and kept",
       [](TensorIr& ir) {
         NodeId x = ir.input_typed("x", {3}, TensorDType::F32);
         auto c =
             std::make_shared<const DynamicTensor>(as(TensorDType::F32, {3}, {0.1, -0.0, kNaN}));
         NodeId k = ir.constant(c, false);
         NodeId folded = ir.mul(ir.exp(k), ir.cast(ir.scalar_constant(3.0), TensorDType::F32));
         // The constant k feeds both folded, which depends on constants only, and kept, which also
         // depends on x.
         NodeId kept = ir.add(ir.mul(x, k), folded);
         NodeId weak = ir.add(ir.scalar_constant(0.1), ir.scalar_constant(0.2));
         // Two NaNs of opposite signs meet while folding.
         NodeId nan = ir.scalar_constant(std::numeric_limits<double>::quiet_NaN());
         NodeId minus_nan = ir.scalar_constant(-std::numeric_limits<double>::quiet_NaN());
         // IEEE leaves the sign of a NaN result unspecified, so this compares which sign each road
         // carries through mul and add.
         NodeId nans = ir.add(ir.mul(minus_nan, nan), ir.add(nan, minus_nan));
         auto nan_tensor =
             std::make_shared<const DynamicTensor>(as(TensorDType::F32, {3}, {-kNaN, kNaN, 1.0}));
         NodeId nan_folded =
             ir.mul(ir.constant(nan_tensor, false), ir.cast(nans, TensorDType::F32));
         return std::vector<NodeId>{kept,       ir.div(kept, ir.cast(weak, TensorDType::F32)),
                                    folded,     nans,
                                    nan_folded, ir.add(x, ir.cast(nans, TensorDType::F32))};
       },
       [] {
         TensorValueMap inputs;
         inputs.emplace("x", as(TensorDType::F32, {3}, {1.0 / 3.0, 2.0, -0.0}));
         return inputs;
       }});
  table.push_back(
      {"scalar constants held in a dtype that rounds them",
       [](TensorIr& ir) {
         // Region plans make constants shaped like another node with that
         // node's dtype and the value as given; every road reads them as
         // their dtype holds them (1.0f, 2^-24 and true).
         NodeId x = ir.input_typed("x", {12}, TensorDType::F32);
         // 1 + 2^-24 is exactly halfway between 1.0f and the next float32, so
         // round-to-nearest-even gives 1.0f; 2^-24 + 2^-50 is finer than float32's 24-bit
         // significand and rounds to 2^-24.
         NodeId a = ir.push_node(ops::ScalarConstant{1.0 + 0x1p-24}, {}, TensorDType::F32, false);
         NodeId b =
             ir.push_node(ops::ScalarConstant{0x1p-24 + 0x1p-50}, {}, TensorDType::F32, false);
         NodeId flag = ir.push_node(ops::ScalarConstant{0.1}, {}, TensorDType::Bool, false);
         // In float32, 1.0f + 2^-24 is again a tie giving 1.0f, whereas adding the doubles as
         // given yields 1 + 2^-23 + 2^-50, which rounds to 1 + 2^-23.
         NodeId folded = ir.add(a, b);
         NodeId scaled = ir.add(ir.mul(x, a), b);
         NodeId selected = ir.mul(x, ir.cast(flag, TensorDType::F32));
         // Two float32 NaNs with their own payloads and signs meet while folding.
         auto nan = [&](uint64_t bits) {
           // std::bit_cast keeps the 64-bit pattern exactly, so each payload and sign reaches the
           // node unchanged.
           return ir.push_node(ops::ScalarConstant{std::bit_cast<double>(bits)}, {},
                               TensorDType::F32, false);
         };
         NodeId p = nan(0x7ff8000020000000ULL);
         NodeId q = nan(0xfff8000060000000ULL);
         // add takes p then q while mul takes q then p, so operand order varies between the two
         // NaN outputs.
         return std::vector<NodeId>{folded,       scaled,      selected, ir.div(x, folded),
                                    ir.add(p, q), ir.mul(q, p)};
       },
       [] {
         TensorValueMap inputs;
         inputs.emplace("x", as(TensorDType::F32, {12}, kSpecial));
         return inputs;
       }});
  table.push_back({"shared subexpressions and repeated outputs",
                   [](TensorIr& ir) {
                     NodeId x = ir.input_typed("x", {12}, TensorDType::F64);
                     NodeId y = ir.input_typed("y", {12}, TensorDType::F64);
                     // s1 and s2 are separate nodes with the same sum; the outputs list u twice
                     // plus s2, which also feeds t, so the plan returns a repeated id and an
                     // intermediate node.
                     NodeId s1 = ir.add(x, y);
                     NodeId s2 = ir.add(x, y);
                     NodeId t = ir.mul(s1, s2);
                     NodeId u = ir.mul(ir.sqrt(t), s1);
                     return std::vector<NodeId>{u, t, u, s2};
                   },
                   [] { return two_vectors(TensorDType::F64); }});
  return table;
}

TEST(PlanDifferential, EveryRoadGivesTheSameBits) {
  for (const DifferentialCase& c : cases()) {
    SCOPED_TRACE(c.name);
    TensorIr ir;
    // Each case builds into a fresh TensorIr and calls inputs() anew, so no graph or value map is
    // shared between cases.
    std::vector<NodeId> outputs = c.build(ir);
    expect_same_bits_on_every_road(ir, outputs, c.inputs());
  }
}

TEST(PlanDifferential, SomeCasesActuallyFuse) {
  // The harness is only meaningful if fused regions exist in these plans.
  size_t regions = 0;
  for (const DifferentialCase& c : cases()) {
    TensorIr ir;
    std::vector<NodeId> outputs = c.build(ir);
    // Dereferences cpu_fusion on every compiled plan and sums its region counts over all nineteen
    // cases.
    regions += compile_plan(ir, outputs, false).plan.cpu_fusion->regions.size();
  }
  // The bar is the total only; it does not say which cases fuse.
  EXPECT_GT(regions, 10u);
}

}  // namespace
}  // namespace karvel::tensor_ir::plan_testing
