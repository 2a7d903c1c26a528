// Running fused programs: tiles, uniform outputs, input checks, the NaN flag,
// per-thread scratch frames, and the same bits as unfused evaluation of the
// same plans.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fusion_test_util.h"
#include "support/error.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using fusion::build_program;
using fusion::ResolvedInput;
using testing::error_message;
using testing::Graph;
using testing::same_bits;
using testing::table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto F64 = TensorDType::F64;
constexpr auto F32 = TensorDType::F32;
constexpr auto Bool = TensorDType::Bool;

// Each value is 3*sin(i*scale), so every element lies in [-3, 3] and element 0 is 0.0; passing a
// second scale gives a second input that does not track the first.
std::vector<double> ramp(uint64_t n, double scale = 0.37) {
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i) * scale) * 3.0;
  return v;
}

// ---- tiles ----

TEST(FusionRun, EveryTileLengthGivesTheHostResult) {
  // Lengths of one, just below, at and just above 256 and 512, and 1000, so runs end both on and
  // off those boundaries; every length is tried for float64 and float32 regions alike.
  for (uint64_t n : {1u, 2u, 255u, 256u, 257u, 511u, 512u, 1000u}) {
    for (TensorDType dtype : {F64, F32}) {
      // (exp(x) * x - y) / 3 over float64 or float32 inputs.
      Graph g;
      const NodeId x = g.input({n}, dtype);
      const NodeId y = g.input({n}, dtype);
      const NodeId three = g.push(ops::ScalarConstant{3.0}, {}, dtype);
      const NodeId e = g.push(ops::UnaryMath{x, UnaryMathKind::Exp}, {n}, dtype);
      const NodeId m = g.push(ops::Mul{e, x}, {n}, dtype);
      const NodeId s = g.push(ops::Sub{m, y}, {n}, dtype);
      const NodeId d = g.push(ops::Div{s, three}, {n}, dtype);
      // The scalar constant is listed as a member along with the four element-wise nodes; evaluate
      // returns one tensor, the value of d, which is checked against the host chain below.
      auto program = build_program(g.nodes, std::vector<NodeId>{three, e, m, s, d});
      ASSERT_TRUE(program);
      const DynamicTensor xv = DynamicTensor({n}, ramp(n)).into_dtype(dtype);
      const DynamicTensor yv = DynamicTensor({n}, ramp(n, 1.3)).into_dtype(dtype);
      auto got = program->evaluate(table(g, {{x, xv}, {y, yv}}));
      ASSERT_TRUE(got);
      // The host reference converts to dtype after every step, so a float32 region is rounded at
      // the same points as the fused steps; same_bits then demands identical bit patterns, signed
      // zeros and NaNs included.
      const DynamicTensor ev =
          xv.map_f64(unary_math::value_function(UnaryMathKind::Exp)).into_dtype(dtype);
      const DynamicTensor mv = ev.mul(xv).into_dtype(dtype);
      const DynamicTensor sv = mv.sub(yv).into_dtype(dtype);
      const DynamicTensor want =
          sv.div(DynamicTensor::filled({}, 3.0).into_dtype(dtype)).into_dtype(dtype);
      EXPECT_TRUE(same_bits(*got, want)) << "length " << n << " " << dtype_text(dtype);
    }
  }
}

// a has one element and b is rank zero, so s is uniform; broadcasting it to {2, 300} needs no
// per-element step, which is why the body must be empty. Each element is 0.1 + 0.2 computed in
// float64 and then rounded once to float32.
TEST(FusionRun, AUniformOutputFillsEveryElementWithoutRunningTheBody) {
  Graph g;
  const NodeId a = g.input({1});
  const NodeId b = g.input({});
  const NodeId s = g.push(ops::Add{a, b}, {1}, F64);
  const NodeId y = g.push(ops::Broadcast{s}, {2, 300}, F32);
  auto program = build_program(g.nodes, std::vector<NodeId>{s, y});
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->body.empty());
  auto got =
      program->evaluate(table(g, {{a, DynamicTensor({1}, {0.1})}, {b, DynamicTensor({}, {0.2})}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->shape(), (Shape{2, 300}));
  EXPECT_EQ(got->dtype(), F32);
  for (float v : *got->storage().f32()) EXPECT_EQ(v, static_cast<float>(0.1 + 0.2));
}

// exp(NaN) is NaN and NaN > NaN compares false, so the single Bool byte of the rank-zero result
// must be 0.
TEST(FusionRun, ARankZeroProgram) {
  Graph g;
  const NodeId a = g.input({});
  const NodeId e = g.push(ops::UnaryMath{a, UnaryMathKind::Exp}, {}, F64);
  const NodeId y = g.push(ops::Compare{e, a, TensorComparison::Greater}, {}, Bool);
  auto program = build_program(g.nodes, std::vector<NodeId>{e, y});
  ASSERT_TRUE(program);
  auto got = program->evaluate(table(g, {{a, DynamicTensor({}, {kNaN})}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->shape(), Shape{});
  EXPECT_EQ((*got->storage().bools())[0], 0);
}

// StopGradient followed by a same-shape Broadcast reproduces x bit for bit, yet the output must
// own fresh storage rather than share x's list.
TEST(FusionRun, AnOutputReadStraightFromAFloat64Input) {
  Graph g;
  const NodeId x = g.input({600});
  const NodeId s = g.push(ops::StopGradient{x}, {600}, F64);
  const NodeId y = g.push(ops::Broadcast{s}, {600}, F64);
  auto program = build_program(g.nodes, std::vector<NodeId>{s, y});
  ASSERT_TRUE(program);
  const DynamicTensor xv({600}, ramp(600));
  auto got = program->evaluate(table(g, {{x, xv}}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(same_bits(*got, xv));
  EXPECT_FALSE(got->storage().shares_list_with(xv.storage()));
}

// Worked through lane by lane: NaN - 1 is NaN, giving 1; 1 - 1 is 0; -0.0 - 0.0 is a zero, giving
// 0 whatever its sign; 2 - (-inf) is +inf, giving 1; 0.5 - 0.5 is 0. So a lane is 1 exactly where
// the difference is nonzero or NaN.
TEST(FusionRun, BoolProgramsWriteOneByteZeroOrOne) {
  Graph g;
  const NodeId x = g.input({5});
  const NodeId y = g.input({5});
  const NodeId a = g.push(ops::Sub{x, y}, {5}, Bool);
  const NodeId c = g.push(ops::Cast{a}, {5}, Bool);
  auto program = build_program(g.nodes, std::vector<NodeId>{a, c});
  ASSERT_TRUE(program);
  auto got = program->evaluate(table(g, {{x, DynamicTensor({5}, {kNaN, 1.0, -0.0, 2.0, 0.5})},
                                         {y, DynamicTensor({5}, {1.0, 1.0, 0.0, -kInf, 0.5})}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->storage().bools(), (std::vector<uint8_t>{1, 0, 0, 1, 0}));
}

// The broadcast shape holds 2^31 * 2^30 = 2^61 float64 elements, 2^64 bytes, which cannot be
// allocated, so evaluate must throw std::bad_alloc instead of returning no value.
TEST(FusionRun, AnOutputTooLargeForMemoryIsBadAlloc) {
  Graph g;
  const NodeId a = g.input({1});
  const NodeId e = g.push(ops::UnaryMath{a, UnaryMathKind::Exp}, {1}, F64);
  const NodeId y = g.push(ops::Broadcast{e}, {uint64_t{1} << 31, uint64_t{1} << 30}, F64);
  auto program = build_program(g.nodes, std::vector<NodeId>{e, y});
  ASSERT_TRUE(program);
  EXPECT_THROW(program->evaluate(table(g, {{a, DynamicTensor({1}, {1.0})}})), std::bad_alloc);
  // The thread's scratch frame is intact afterwards.
  EXPECT_TRUE(build_program(g.nodes, std::vector<NodeId>{e})
                  ->evaluate(table(g, {{a, DynamicTensor({1}, {1.0})}})));
}

// ---- inputs ----

TEST(FusionRun, AnInputOfTheWrongShapeOrDtypeFails) {
  // Three unused inputs come first so that x gets node id 3, the number every message below names.
  Graph g;
  g.input({1});
  g.input({1});
  g.input({1});
  const NodeId x = g.input({2, 3});
  const NodeId e = g.push(ops::UnaryMath{x, UnaryMathKind::Exp}, {2, 3}, F64);
  const NodeId y = g.push(ops::UnaryMath{e, UnaryMathKind::Sin}, {2, 3}, F64);
  auto program = build_program(g.nodes, std::vector<NodeId>{e, y});
  ASSERT_TRUE(program);
  const auto f32 = DynamicTensor({2, 3}, ramp(6)).into_dtype(F32);
  EXPECT_EQ(error_message([&] {
              program->evaluate(table(g, {{x, f32}}));
            }),
            "fused region input node 3 has shape [2, 3] and dtype f32, expected [2, 3] and f64");
  const DynamicTensor flat({6}, ramp(6));
  EXPECT_EQ(error_message([&] {
              program->evaluate(table(g, {{x, flat}}));
            }),
            "fused region input node 3 has shape [6] and dtype f64, expected [2, 3] and f64");
  const DynamicTensor scalar({}, {1.0});
  EXPECT_EQ(error_message([&] {
              program->evaluate(table(g, {{x, scalar}}));
            }),
            "fused region input node 3 has shape [] and dtype f64, expected [2, 3] and f64");
  // With no entry for node 3, whether the table is empty or the span itself is empty, the missing
  // value is reported before any shape or dtype check could run.
  EXPECT_EQ(error_message([&] { program->evaluate(table(g, {})); }),
            "node 3 has no evaluated value");
  EXPECT_EQ(error_message([&] { program->evaluate({}); }), "node 3 has no evaluated value");
}

// ---- the NaN flag ----

TEST(FusionRun, ANaNFlagInTheSecondTileYieldsNoValue) {
  // 700 elements, with the poisoned element at index 300 lying past the first tile.
  Graph g;
  const NodeId x = g.input({700});
  const NodeId y = g.input({700});
  const NodeId a = g.push(ops::Add{x, y}, {700}, F64);
  const NodeId e = g.push(ops::UnaryMath{a, UnaryMathKind::Exp}, {700}, F64);
  auto program = build_program(g.nodes, std::vector<NodeId>{a, e});
  ASSERT_TRUE(program);
  std::vector<double> xs = ramp(700);
  std::vector<double> ys = ramp(700, 0.1);
  // Both operands are NaN at the same element, so the Add raises the NaN flag and evaluate yields
  // no value rather than a tensor.
  xs[300] = kNaN;
  ys[300] = kNaN;
  EXPECT_FALSE(
      program->evaluate(table(g, {{x, DynamicTensor({700}, xs)}, {y, DynamicTensor({700}, ys)}})));
  // The program itself is unchanged by a failed run.
  ys[300] = 1.0;
  auto again =
      program->evaluate(table(g, {{x, DynamicTensor({700}, xs)}, {y, DynamicTensor({700}, ys)}}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::isnan(again->storage().get(300)));
}

// a and b are both one-element inputs, so m = a * b is uniform and is computed once ahead of the
// tiles; two NaN operands there must also make the whole run yield no value.
TEST(FusionRun, ANaNFlagInThePrologueYieldsNoValue) {
  Graph g;
  const NodeId a = g.input({});
  const NodeId b = g.input({1});
  const NodeId x = g.input({10});
  const NodeId m = g.push(ops::Mul{a, b}, {1}, F32);
  const NodeId y = g.push(ops::Sub{x, m}, {10}, F64);
  auto program = build_program(g.nodes, std::vector<NodeId>{m, y});
  ASSERT_TRUE(program);
  EXPECT_FALSE(program->evaluate(table(g, {{a, DynamicTensor({}, {kNaN})},
                                           {b, DynamicTensor({1}, {kNaN})},
                                           {x, DynamicTensor({10}, ramp(10))}})));
}

// ---- threads ----

TEST(FusionRun, ThreadsRunProgramsInTheirOwnScratchFrames) {
  // Programs of different frame sizes, run many times on several threads at
  // once, give the results of a single-threaded run.
  std::vector<Graph> graphs(3);
  // Graph k has length 300 + 400k and 2(3k + 1) members, so the three programs have 2, 8 and 14
  // steps over 300, 700 and 1100 elements, and therefore need scratch frames of different sizes.
  std::vector<FusedProgram> programs;
  std::vector<std::vector<std::optional<DynamicTensor>>> tables;
  std::vector<DynamicTensor> expected;
  for (int k = 0; k < 3; ++k) {
    Graph& g = graphs[k];
    const uint64_t n = 300 + 400 * k;
    const NodeId x = g.input({n});
    NodeId v = x;
    std::vector<NodeId> members;
    for (int i = 0; i <= k * 3; ++i) {
      v = g.push(ops::Mul{v, x}, {n}, F64);
      members.push_back(v);
      v = g.push(ops::UnaryMath{v, UnaryMathKind::Sin}, {n}, F64);
      members.push_back(v);
    }
    programs.push_back(*build_program(g.nodes, members));
    tables.push_back(table(g, {{x, DynamicTensor({n}, ramp(n, 0.01 * (k + 1)))}}));
    // The reference results come from a plain run on this thread before any worker thread starts.
    expected.push_back(*programs.back().evaluate(tables.back()));
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread picks k = (t + round) % 3, so in any given round the four threads run different
    // programs side by side; every thread counts only into its own failures slot.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const int k = (t + round) % 3;
        auto got = programs[k].evaluate(tables[k]);
        if (!got || !same_bits(*got, expected[k])) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>(4, 0)));
}

// ---- fused against unfused evaluation ----

// Random element-wise graphs built with the graph builders (promotion, weak
// scalars and broadcasting as users get them), frozen into plans, and run
// with the fusion plan, without it, and node by node on the source graph.
class RandomGraphs {
 public:
  // A fixed seed fixes every draw. build and inputs both draw from rng_, so the input values also
  // depend on the draws build made, and the two must be called in that order to reproduce a case.
  explicit RandomGraphs(uint32_t seed) : rng_(seed) {}

  // Six inputs of differing shapes and dtypes open the pool, so promotion and broadcasting come
  // up. Each of the 14 attempts that the builders reject is dropped, leaving between 6 and 20
  // nodes, and the caller takes pool.back() as the output.
  TensorIr build(std::vector<NodeId>& pool) {
    TensorIr g;
    pool.push_back(g.input_typed("a", {4, 70}, F64));
    pool.push_back(g.input_typed("b", {70}, F32));
    pool.push_back(g.input_typed("c", {4, 1}, F64));
    pool.push_back(g.input_typed("d", {4, 70}, Bool));
    pool.push_back(g.input_typed("s", {}, F32));
    pool.push_back(g.input_typed("t", {1, 70}, F32));
    for (int step = 0; step < 14; ++step) {
      try {
        pool.push_back(random_op(g, pool));
      } catch (const Error&) {
        // An invalid combination for the builders: try another.
      }
    }
    return g;
  }

  TensorValueMap inputs() {
    TensorValueMap m;
    m.emplace("a", DynamicTensor({4, 70}, values(280)));
    m.emplace("b", DynamicTensor({70}, values(70)).into_dtype(F32));
    m.emplace("c", DynamicTensor({4, 1}, values(4)));
    m.emplace("d", DynamicTensor({4, 70}, values(280)).into_dtype(Bool));
    m.emplace("s", DynamicTensor({}, values(1)).into_dtype(F32));
    m.emplace("t", DynamicTensor({1, 70}, values(70)).into_dtype(F32));
    return m;
  }

 private:
  // With 60% probability a node is drawn from the last four; for a pool of four or fewer the range
  // covers the whole pool. The pool is never empty, because build pushes six inputs before the
  // first pick.
  NodeId pick(const std::vector<NodeId>& pool) {
    // Favour recent nodes so that chains grow long.
    std::uniform_int_distribution<size_t> recent(pool.size() > 4 ? pool.size() - 4 : 0,
                                                 pool.size() - 1);
    std::uniform_int_distribution<size_t> any(0, pool.size() - 1);
    return pool[coin(0.6) ? recent(rng_) : any(rng_)];
  }
  bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // About one value in ten comes from the special table, with below(9) choosing uniformly over all
  // nine entries; the rest are uniform in [-4, 4).
  std::vector<double> values(uint64_t n) {
    static const double special[] = {kNaN, -0.0, 0.0, kInf, -kInf, 0.1, 16777217.0, 3e38, 0.5};
    std::vector<double> v(n);
    for (auto& x : v) {
      x = coin(0.1) ? special[below(9)] : std::uniform_real_distribution<double>(-4.0, 4.0)(rng_);
    }
    return v;
  }

  // a and b are drawn before the switch, and the select draws a third node as its condition.
  // below(16) yields 0 to 15, and 15 falls to the broadcast default. Comparison kinds, binary math
  // kinds, dtypes and powi exponents come from the first 6, 3, 3 and 5 values of their ranges.
  NodeId random_op(TensorIr& g, const std::vector<NodeId>& pool) {
    const NodeId a = pick(pool);
    const NodeId b = pick(pool);
    switch (below(16)) {
      case 0:
        return g.add(a, b);
      case 1:
        return g.sub(a, b);
      case 2:
        return g.mul(a, b);
      case 3:
        return g.div(a, b);
      case 4:
        return g.greater(a, b);
      case 5:
        return g.compare(a, b, static_cast<TensorComparison>(below(6)));
      case 6:
        return g.where_select(pick(pool), a, b);
      case 7:
        return g.sqrt(a);
      case 8:
        return g.unary_math(a, static_cast<UnaryMathKind>(below(kUnaryMathKindCount)));
      case 9:
        return g.binary_math(a, b, static_cast<BinaryMathKind>(below(3)));
      case 10:
        return g.powi(a, static_cast<uint32_t>(below(5)));
      case 11:
        return g.cast(a, static_cast<TensorDType>(below(3)));
      case 12:
        return g.stop_gradient(a);
      case 13:
        return g.add(a, g.scalar_constant(coin(0.2) ? kNaN : 1.5));
      case 14:
        return g.mul(g.scalar_constant(coin(0.5) ? 2.0 : -0.0), a);
      default:
        return g.broadcast_to(a, {4, 70});
    }
  }

  std::mt19937 rng_;
};

// Which NaN an addition or multiplication of two NaNs returns is the host
// kernel's choice: the fused step raises its flag, the plan runs again
// without fusion, and every road must then give the host kernel's bits,
// including the road that updates a consumed operand in place.
TEST(FusionDifferential, TwoNaNOperandsGiveTheHostKernelsBits) {
  // Two different NaN bit patterns, so which operand's NaN an Add or Mul passes on shows up in the
  // output bits.
  const double pos = std::bit_cast<double>(uint64_t{0x7ff8'0000'0000'0000});
  const double neg = std::bit_cast<double>(uint64_t{0xfff8'0000'0000'1234});
  const uint64_t n = 300;
  std::vector<double> xs(n), ys(n);
  for (uint64_t i = 0; i < n; ++i) {
    // x cycles through pos, neg and 0.5 with period three, and y alternates neg and pos, so over
    // every six elements each x kind meets each y NaN.
    xs[i] = i % 3 == 0 ? pos : i % 3 == 1 ? neg : 0.5;
    ys[i] = i % 2 == 0 ? neg : pos;
  }
  const DynamicTensor xv({n}, xs), yv({n}, ys);
  const DynamicTensor cos_x = xv.map_f64(unary_math::value_function(UnaryMathKind::Cos));
  const DynamicTensor exp_y = yv.map_f64(unary_math::value_function(UnaryMathKind::Exp));
  for (bool multiply : {false, true}) {
    TensorIr g;
    const NodeId x = g.input_typed("x", {n}, F64);
    const NodeId y = g.input_typed("y", {n}, F64);
    const NodeId lhs = g.cos(x);
    const NodeId rhs = g.exp(y);
    const NodeId out = multiply ? g.mul(lhs, rhs) : g.add(lhs, rhs);
    TensorValueMap inputs;
    inputs.emplace("x", xv);
    inputs.emplace("y", yv);
    // compile_cpu must place cos, exp and the final operation in one region. plan.evaluate is
    // compared with the host kernels, as is node-by-node evaluation of the source graph.
    const TensorExecutionPlan plan = compile_cpu(g, out);
    ASSERT_EQ(plan.cpu_fusion->regions.size(), 1u);
    const DynamicTensor want = multiply ? cos_x.mul(exp_y) : cos_x.add(exp_y);
    EXPECT_TRUE(same_bits(plan.evaluate(inputs), want)) << (multiply ? "mul" : "add");
    EXPECT_TRUE(same_bits(evaluate_tensor_nodes(*g.nodes, inputs)[out], want));
  }
}

// Over 1000 seeds, each plan is evaluated three ways: with its fusion plan, with the same plan
// nodes but no fusion, and node by node on the source graph. All three results must agree bit for
// bit.
TEST(FusionDifferential, FusedPlansGiveTheBitsOfUnfusedAndNodeByNodeEvaluation) {
  int regions = 0;
  int reruns = 0;
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    RandomGraphs gen(seed);
    std::vector<NodeId> pool;
    const TensorIr graph = gen.build(pool);
    const NodeId output = pool.back();
    const TensorValueMap inputs = gen.inputs();
    const TensorExecutionPlan plan = compile_cpu(graph, output);
    regions += static_cast<int>(plan.cpu_fusion->regions.size());

    // Passing nullptr in place of plan.cpu_fusion runs the same plan nodes unfused, so any
    // difference comes from fusion alone.
    const NodeId outputs[] = {plan.output_node_id};
    TensorValueTable fused = evaluate_tensor_nodes_fused(
        *plan.nodes, inputs, std::span<const NodeId>(outputs), plan.cpu_fusion.get());
    TensorValueTable unfused =
        evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::span<const NodeId>(outputs), nullptr);
    const std::vector<DynamicTensor> by_node = evaluate_tensor_nodes(*graph.nodes, inputs);
    ASSERT_TRUE(fused[plan.output_node_id] && unfused[plan.output_node_id]) << "seed " << seed;
    EXPECT_TRUE(same_bits(*fused[plan.output_node_id], *unfused[plan.output_node_id]))
        << "seed " << seed << "\n"
        << plan.lower_text();
    EXPECT_TRUE(same_bits(*fused[plan.output_node_id], by_node[output])) << "seed " << seed << "\n"
                                                                         << graph.lower_text();

    // Every region program on its own, where it yields a value, matches the
    // unfused value of its root.
    const TensorValueTable all =
        evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::nullopt, nullptr);
    // Every node id of the plan is checked; ids that are not a region root are skipped. Each
    // region program reads its inputs from the full unfused table, and a program that returns no
    // value raised the NaN flag, which counts as a rerun rather than a mismatch.
    for (NodeId id = 0; id < plan.nodes->size(); ++id) {
      const auto region = plan.cpu_fusion->roles[id].root_region();
      if (!region) continue;
      auto value = plan.cpu_fusion->regions[*region].program.evaluate(all);
      if (!value) {
        ++reruns;
        continue;
      }
      EXPECT_TRUE(same_bits(*value, *all[id])) << "seed " << seed << " root " << id << "\n"
                                               << plan.lower_text();
    }
  }
  // The generator must actually exercise fusion and the NaN fallback.
  EXPECT_GT(regions, 200);
  EXPECT_GT(reruns, 0);
}

}  // namespace
}  // namespace karvel::tensor_ir
