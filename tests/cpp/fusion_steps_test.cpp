// Every fused step kind against the host kernel of the same operation, bit for
// bit, over a table of awkward values (NaN, both zeros, infinities, values
// that round in float32, subnormals), every result dtype, every operand kind
// (uniform, register, float64 input read in place) and tile boundaries.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fusion_test_util.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/fusion/step_kernels.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using fusion::build_program;
using fusion::kTileLanes;
using fusion::ResolvedInput;
using testing::Graph;
using testing::same_bits;
using testing::table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The table is built once on first call and shared by every test. Its order matters: cyclic and
// value_pairs index into it, and the single NaN sits at the front, which the erase in the uniform
// layouts of the arithmetic test relies on. There are 27 entries: 16777217 is the first integer
// float32 cannot hold, 3e38 is near the float32 maximum, 1e39 overflows float32, 1e-310 is a
// float64 subnormal and -1e-40 a float32 subnormal.
const std::vector<double>& value_table() {
  static const std::vector<double> values = {
      kNaN,   -0.0, 0.0,  kInf,       -kInf,      1.0,    -1.0, 0.1,   1.0 / 3.0,
      2.5,    3.5,  -0.5, 16777217.0, 16777216.0, 3e38,   1e39, -7.0,  5.5,
      1e-310, 0.75, -2.0, 4.0,        1e300,      -1e-40, 0.5,  100.0, -3.25,
  };
  return values;
}

// Builds a float64 tensor and converts it, so an F32 or Bool input holds the table value after one
// host conversion, and the fused program sees exactly what the host kernel sees.
DynamicTensor tensor_of(const Shape& shape, const std::vector<double>& values, TensorDType dtype) {
  return DynamicTensor(shape, values).into_dtype(dtype);
}

// Values long enough for `shape`, taken cyclically from the table.
std::vector<double> cyclic(uint64_t count, uint64_t start = 0) {
  // Wraps with (start + i) modulo the table size, so start may exceed it. For example, count 3
  // with start 26 gives the last entry -3.25, then NaN, then -0.0.
  const auto& table = value_table();
  std::vector<double> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = table[(start + i) % table.size()];
  return out;
}

// Product of the extents: an empty (rank 0) shape gives 1 and any zero extent gives 0.
uint64_t count_of(const Shape& shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

// Compiles `members` (ascending, root last) into a program and runs it on
// the given values of the graph's input nodes.
std::optional<DynamicTensor> run_fused(const Graph& g, std::vector<NodeId> members,
                                       const std::vector<std::optional<DynamicTensor>>& values) {
  // A declined region raises an exception so the test fails loudly instead of comparing nothing.
  // An empty result from evaluate is passed back to the caller, and the flag tests below read that
  // as the NaN flag being raised.
  std::optional<FusedProgram> program = build_program(g.nodes, members);
  if (!program) throw std::runtime_error("the builder declined the region");
  return program->evaluate(values);
}

// Result dtypes under test; the unary, comparison and lane loop tests also use Bool as an input
// dtype.
const TensorDType kDtypes[] = {TensorDType::F64, TensorDType::F32, TensorDType::Bool};

// ---- unary steps ----

TEST(FusionUnaryStep, EveryMathKindMatchesTheHostKernelInEveryDtype) {
  // Walks the kinds by integer index, which relies on UnaryMathKind being numbered contiguously
  // from 0 up to kUnaryMathKindCount.
  for (int k = 0; k < kUnaryMathKindCount; ++k) {
    const auto kind = static_cast<UnaryMathKind>(k);
    for (TensorDType in_dtype : kDtypes) {
      // Only floating results here; the Bool output of unary steps is covered by the casts in
      // EdgeValues and the lane loop test.
      for (TensorDType out_dtype : {TensorDType::F64, TensorDType::F32}) {
        SCOPED_TRACE(fmt::format("{} {} -> {}", unary_math_debug(kind), dtype_text(in_dtype),
                                 dtype_text(out_dtype)));
        // Lengths just under, at and over a tile and several tiles, so partial last tiles are
        // reached.
        for (uint64_t n : {1u, 255u, 256u, 257u, 1000u}) {
          Graph g;
          const NodeId x = g.input({n}, in_dtype);
          const NodeId y = g.push(ops::UnaryMath{x, kind}, {n}, out_dtype);
          // Starting the cycle at k shifts the table per kind, so each awkward value lands on
          // different lanes for different kinds.
          const DynamicTensor xv = tensor_of({n}, cyclic(n, k), in_dtype);
          // The reference applies the same scalar value function on the host and then converts
          // once to the result dtype.
          const DynamicTensor want =
              xv.map_f64(unary_math::value_function(kind)).into_dtype(out_dtype);
          // table maps each input node of g to its value and leaves other nodes empty; same_bits
          // then compares bit patterns, so NaN payloads and the sign of zero must match too.
          auto got = run_fused(g, {y}, table(g, {{x, xv}}));
          ASSERT_TRUE(got.has_value());
          EXPECT_TRUE(same_bits(*got, want)) << "length " << n;
        }
      }
    }
  }
}

TEST(FusionUnaryStep, SqrtDerivativeAndPowiMatchTheHostKernels) {
  for (TensorDType dtype : kDtypes) {
    for (uint32_t order : {0u, 1u, 2u, 5u, 200u}) {
      Graph g;
      const NodeId x = g.input({300}, dtype);
      // Order 0 is built as a plain Sqrt node but still checked against sqrt_derivative(0), so the
      // two must agree bit for bit.
      const NodeId y = order == 0 ? g.push(ops::Sqrt{x}, {300}, dtype)
                                  : g.push(ops::SqrtDerivative{x, order}, {300}, dtype);
      const DynamicTensor xv = tensor_of({300}, cyclic(300), dtype);
      const DynamicTensor want = xv.sqrt_derivative(order).into_dtype(dtype);
      auto got = run_fused(g, {y}, table(g, {{x, xv}}));
      EXPECT_TRUE(same_bits(*got, want)) << "order " << order << " " << dtype_text(dtype);
    }
    // Signalling NaNs too: an odd power keeps their bits as the host does.
    std::vector<double> xs = cyclic(300, 3);
    // Both patterns have an all-ones exponent with the quiet bit clear: a positive one with the
    // smallest payload and a negative one with a higher payload bit set.
    xs[7] = std::bit_cast<double>(uint64_t{0x7ff0'0000'0000'0001});
    xs[8] = std::bit_cast<double>(uint64_t{0xfff4'0000'0000'0000});
    // Exponents cover zero, odd and even powers, large powers that overflow most inputs, and the
    // largest int32 value.
    for (uint32_t exponent : {0u, 1u, 2u, 3u, 7u, 64u, 1025u, 2147483647u}) {
      Graph g;
      const NodeId x = g.input({300}, dtype);
      const NodeId y = g.push(ops::Powi{x, exponent}, {300}, dtype);
      const DynamicTensor xv = tensor_of({300}, xs, dtype);
      const DynamicTensor want = xv.powi(exponent).into_dtype(dtype);
      auto got = run_fused(g, {y}, table(g, {{x, xv}}));
      EXPECT_TRUE(same_bits(*got, want)) << "exponent " << exponent << " " << dtype_text(dtype);
    }
  }
}

TEST(FusionUnaryStep, EdgeValues) {
  // One unary case: builds the op from the input node, the result dtype, a single input value and
  // the expected result.
  struct Case {
    std::function<TensorOp(NodeId)> op;
    TensorDType dtype;
    double x;
    double want;
  };
  // The first four cases are casts: a NaN becomes true, -0.0 becomes false, 16777217 rounds to
  // 16777216 in float32, and 0.1 becomes the widened float32 0.1.
  const Case cases[] = {
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::Bool, kNaN, 1.0},
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::Bool, -0.0, 0.0},
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::F32, 16777217.0, 16777216.0},
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::F32, 0.1, static_cast<double>(0.1f)},
      {[](NodeId x) {
         // Round sends halfway values to the even neighbour: 2.5 gives 2.0 here and 3.5 gives 4.0
         // in the next case.
         return ops::UnaryMath{x, UnaryMathKind::Round};
       },
       TensorDType::F64, 2.5, 2.0},
      {[](NodeId x) {
         return ops::UnaryMath{x, UnaryMathKind::Round};
       },
       TensorDType::F64, 3.5, 4.0},
      {[](NodeId x) {
         // Floor of -0.5 must be -1.0, not -0.0.
         return ops::UnaryMath{x, UnaryMathKind::Floor};
       },
       TensorDType::F64, -0.5, -1.0},
      {[](NodeId x) {
         // Order 1 at 4.0 expects 0.25, which is 1 / (2 * sqrt 4); the next two cases expect +0.0
         // at zero and a NaN at -1.0.
         return ops::SqrtDerivative{x, 1};
       },
       TensorDType::F64, 4.0, 0.25},
      {[](NodeId x) {
         return ops::SqrtDerivative{x, 1};
       },
       TensorDType::F64, 0.0, 0.0},
      {[](NodeId x) {
         return ops::SqrtDerivative{x, 1};
       },
       TensorDType::F64, -1.0, kNaN},
      {[](NodeId x) { return ops::Sqrt{x}; }, TensorDType::F64, -0.0, 0.0},
      {[](NodeId x) {
         // A zero exponent expects 1.0 even for a NaN base.
         return ops::Powi{x, 0};
       },
       TensorDType::F64, kNaN, 1.0},
      {[](NodeId x) {
         return ops::Powi{x, 3};
       },
       TensorDType::F64, 2.0, 8.0},
  };
  // Every case uses a float64 input of three equal lanes and checks each lane.
  for (const Case& c : cases) {
    Graph g;
    const NodeId x = g.input({3}, TensorDType::F64);
    const NodeId y = g.push(c.op(x), {3}, c.dtype);
    auto got = run_fused(g, {y}, table(g, {{x, DynamicTensor({3}, {c.x, c.x, c.x})}}));
    ASSERT_TRUE(got.has_value());
    for (uint64_t i = 0; i < 3; ++i) {
      const double v = got->storage().get(i);
      // A NaN is only checked as a NaN, while other results are compared as raw bits, so +0.0 and
      // -0.0 count as different.
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(v)) << op_debug(g.nodes[y].op) << " of " << c.x;
      } else {
        EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(c.want))
            << op_debug(g.nodes[y].op) << " of " << c.x << " gave " << v;
      }
    }
  }
}

TEST(FusionUnaryStep, UniformSourceFillsEveryLane) {
  // exp of a one-element input is a prologue step; the addition with a tile
  // reads it as a uniform at every lane.
  Graph g;
  // A one-element input makes the exp step run once, ahead of the tile loop.
  const NodeId s = g.input({1}, TensorDType::F64);
  const NodeId x = g.input({300}, TensorDType::F64);
  const NodeId e = g.push(ops::UnaryMath{s, UnaryMathKind::Exp}, {1}, TensorDType::F64);
  const NodeId y = g.push(ops::Add{e, x}, {300}, TensorDType::F64);
  const DynamicTensor sv({1}, {0.5});
  const DynamicTensor xv({300}, cyclic(300));
  // Members are e then y, ascending with the root last, so the program's output is y.
  auto got = run_fused(g, {e, y}, table(g, {{s, sv}, {x, xv}}));
  ASSERT_TRUE(got.has_value());
  // The host reference broadcasts the one-element exp result across the 300 lanes of x.
  const DynamicTensor want = sv.map_f64(unary_math::value_function(UnaryMathKind::Exp)).add(xv);
  EXPECT_TRUE(same_bits(*got, want));
}

// ---- binary steps ----

// The cross product of the value table, as a left and a right operand of n
// elements each; pairs of two NaNs are left out when `skip_nan_pairs`.
std::pair<std::vector<double>, std::vector<double>> value_pairs(bool skip_nan_pairs) {
  // Pairs are enumerated row by row: pair i is (table[i / 27], table[i % 27]). The table holds one
  // NaN, so skipping removes only the (NaN, NaN) pair, leaving 728 pairs instead of 729.
  std::vector<double> a;
  std::vector<double> b;
  for (double x : value_table())
    for (double y : value_table()) {
      if (skip_nan_pairs && std::isnan(x) && std::isnan(y)) continue;
      a.push_back(x);
      b.push_back(y);
    }
  return {a, b};
}

// arith_op, host_arith and arith_name switch or index on this enum, so all three must stay in its
// order.
enum class Arith { Add, Sub, Mul, Div, Pow, Atan2, Fmod };

// Builds the graph op for an Arith value; the fallback after the switch is reached only by values
// outside the enum.
TensorOp arith_op(Arith op, NodeId a, NodeId b) {
  switch (op) {
    case Arith::Add:
      return ops::Add{a, b};
    case Arith::Sub:
      return ops::Sub{a, b};
    case Arith::Mul:
      return ops::Mul{a, b};
    case Arith::Div:
      return ops::Div{a, b};
    case Arith::Pow:
      return ops::BinaryMath{a, b, BinaryMathKind::Pow};
    case Arith::Atan2:
      return ops::BinaryMath{a, b, BinaryMathKind::Atan2};
    case Arith::Fmod:
      return ops::BinaryMath{a, b, BinaryMathKind::Fmod};
  }
  return ops::Add{a, b};
}

// The host counterpart of arith_op, case for case; a new Arith value needs a matching entry in
// both.
DynamicTensor host_arith(Arith op, const DynamicTensor& a, const DynamicTensor& b) {
  switch (op) {
    case Arith::Add:
      return a.add(b);
    case Arith::Sub:
      return a.sub(b);
    case Arith::Mul:
      return a.mul(b);
    case Arith::Div:
      return a.div(b);
    case Arith::Pow:
      return a.elementwise(b, binary_math::value_function(BinaryMathKind::Pow));
    case Arith::Atan2:
      return a.elementwise(b, binary_math::value_function(BinaryMathKind::Atan2));
    case Arith::Fmod:
      return a.elementwise(b, binary_math::value_function(BinaryMathKind::Fmod));
  }
  return a.add(b);
}

// Indexes by the enum value, so the names must follow the enum order.
const char* arith_name(Arith op) {
  const char* names[] = {"add", "sub", "mul", "div", "pow", "atan2", "fmod"};
  return names[static_cast<int>(op)];
}

// Operand layouts: both tiles, a uniform on either side, and both uniform
// (a prologue step of a program whose output is that uniform).
enum class Layout { TileTile, UniformTile, TileUniform, UniformUniform };

TEST(FusionBinaryStep, ArithmeticAndMathMatchTheHostKernelsForEveryLayoutAndDtype) {
  const auto [lhs, rhs] = value_pairs(/*skip_nan_pairs=*/true);
  const uint64_t n = lhs.size();  // over 256: the table crosses a tile boundary
  for (Arith op :
       {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div, Arith::Pow, Arith::Atan2, Arith::Fmod}) {
    for (TensorDType operand_dtype : {TensorDType::F64, TensorDType::F32}) {
      for (TensorDType out_dtype : kDtypes) {
        SCOPED_TRACE(fmt::format("{} {} -> {}", arith_name(op), dtype_text(operand_dtype),
                                 dtype_text(out_dtype)));
        // Tile-tile over the whole table.
        {
          Graph g;
          const NodeId a = g.input({n}, operand_dtype);
          const NodeId b = g.input({n}, operand_dtype);
          const NodeId y = g.push(arith_op(op, a, b), {n}, out_dtype);
          const DynamicTensor av = tensor_of({n}, lhs, operand_dtype);
          const DynamicTensor bv = tensor_of({n}, rhs, operand_dtype);
          auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
          ASSERT_TRUE(got.has_value());
          EXPECT_TRUE(same_bits(*got, host_arith(op, av, bv).into_dtype(out_dtype)));
        }
        // Uniform on one side (every table value in turn), tile on the other.
        for (double u : value_table()) {
          for (bool uniform_left : {true, false}) {
            const uint64_t m = value_table().size();
            std::vector<double> tile = value_table();
            // For Add and Mul, a NaN uniform paired with the table's own NaN would raise the flag
            // and empty the result, so the tile drops its first entry, which is that NaN.
            if ((op == Arith::Add || op == Arith::Mul) && std::isnan(u)) tile.erase(tile.begin());
            const Shape ts{tile.size()};
            (void)m;
            Graph g;
            // A one-element input broadcast across the tile is what the program reads as a
            // uniform.
            const NodeId s = g.input({1}, operand_dtype);
            const NodeId t = g.input(ts, operand_dtype);
            const NodeId y =
                g.push(uniform_left ? arith_op(op, s, t) : arith_op(op, t, s), ts, out_dtype);
            const DynamicTensor sv = tensor_of({1}, {u}, operand_dtype);
            const DynamicTensor tv = tensor_of(ts, tile, operand_dtype);
            auto got = run_fused(g, {y}, table(g, {{s, sv}, {t, tv}}));
            ASSERT_TRUE(got.has_value());
            const DynamicTensor want =
                (uniform_left ? host_arith(op, sv, tv) : host_arith(op, tv, sv))
                    .into_dtype(out_dtype);
            EXPECT_TRUE(same_bits(*got, want)) << "uniform " << u << " left " << uniform_left;
          }
        }
        // Uniform-uniform: both operands one-element inputs, run in the prologue.
        for (uint64_t i = 0; i < n; i += 7) {
          Graph g;
          // A rank 0 and a one-element operand together give a one-element result, so the whole
          // program runs in the prologue.
          const NodeId a = g.input({}, operand_dtype);
          const NodeId b = g.input({1}, operand_dtype);
          const NodeId y = g.push(arith_op(op, a, b), {1}, out_dtype);
          const DynamicTensor av = tensor_of({}, {lhs[i]}, operand_dtype);
          const DynamicTensor bv = tensor_of({1}, {rhs[i]}, operand_dtype);
          auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
          ASSERT_TRUE(got.has_value());
          EXPECT_TRUE(same_bits(*got, host_arith(op, av, bv).into_dtype(out_dtype)))
              << lhs[i] << " and " << rhs[i];
        }
      }
    }
  }
}

TEST(FusionBinaryStep, ComparisonsMatchTheHostKernelAndNeverRound) {
  // NaN pairs are kept here: the assertion below expects every comparison to return a result even
  // when both operands are NaN.
  const auto [lhs, rhs] = value_pairs(/*skip_nan_pairs=*/false);
  const uint64_t n = lhs.size();
  // k = -1 selects the Greater op; 0 to 5 are cast straight to TensorComparison, which assumes six
  // comparison kinds numbered from 0.
  for (int k = -1; k < 6; ++k) {
    for (TensorDType out_dtype : kDtypes) {
      Graph g;
      // Float32 operands, so the table values are compared after their float32 rounding, the same
      // on both sides.
      const NodeId a = g.input({n}, TensorDType::F32);
      const NodeId b = g.input({n}, TensorDType::F32);
      const NodeId y =
          k < 0 ? g.push(ops::Greater{a, b}, {n}, out_dtype)
                : g.push(ops::Compare{a, b, static_cast<TensorComparison>(k)}, {n}, out_dtype);
      const DynamicTensor av = tensor_of({n}, lhs, TensorDType::F32);
      const DynamicTensor bv = tensor_of({n}, rhs, TensorDType::F32);
      const DynamicTensor host =
          k < 0 ? av.greater(bv) : av.compare(bv, static_cast<TensorComparison>(k));
      auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same_bits(*got, host.astype(out_dtype))) << "kind " << k;
    }
  }
}

TEST(FusionBinaryStep, EdgeValuesOfTheFloat32AndBoolFamilies) {
  // One binary case: the op, the result dtype, both operand values and the exact expected bits.
  struct Case {
    Arith op;
    TensorDType dtype;
    double a, b, want;
  };
  // atan2(0, -1) with a float32 result expects pi rounded to float32 and widened back.
  const double pi32 = static_cast<double>(static_cast<float>(M_PI));
  // Worked roundings: 16777216 + 1 is a tie and stays at 16777216, while 16777216 + 3 ties between
  // 16777218 and 16777220 and goes to the even 16777220. 3e38 * 10 is finite in float64 but
  // becomes inf in float32. Bool results are true for any nonzero or NaN value. fmod takes the
  // dividend's sign, and 1 / -0.0 gives -inf.
  const Case cases[] = {
      {Arith::Add, TensorDType::F32, 16777216.0, 1.0, 16777216.0},
      {Arith::Add, TensorDType::F32, 16777216.0, 3.0, 16777220.0},
      {Arith::Div, TensorDType::F32, 1.0, 3.0, 0.3333333432674408},
      {Arith::Mul, TensorDType::F32, 3e38, 10.0, kInf},
      {Arith::Mul, TensorDType::F32, -1.0, 0.0, -0.0},
      {Arith::Div, TensorDType::F32, 1.0, 0.0, kInf},
      {Arith::Add, TensorDType::Bool, 0.5, -0.5, 0.0},
      {Arith::Mul, TensorDType::Bool, -0.0, 5.0, 0.0},
      {Arith::Sub, TensorDType::Bool, kNaN, 1.0, 1.0},
      {Arith::Atan2, TensorDType::Bool, 0.0, -1.0, 1.0},
      {Arith::Atan2, TensorDType::F32, 0.0, -1.0, pi32},
      {Arith::Atan2, TensorDType::F64, 0.0, -1.0, M_PI},
      {Arith::Atan2, TensorDType::F64, -0.0, -1.0, -M_PI},
      {Arith::Fmod, TensorDType::F32, 5.5, 2.0, 1.5},
      {Arith::Fmod, TensorDType::F64, -5.5, 2.0, -1.5},
      {Arith::Fmod, TensorDType::Bool, 4.0, 2.0, 0.0},
      {Arith::Pow, TensorDType::F64, kNaN, 0.0, 1.0},
      {Arith::Div, TensorDType::F64, 1.0, -0.0, -kInf},
  };
  for (const Case& c : cases) {
    Graph g;
    // Operands are always float64 and the result dtype alone varies; only lane 1 of the two is
    // checked.
    const NodeId a = g.input({2}, TensorDType::F64);
    const NodeId b = g.input({2}, TensorDType::F64);
    const NodeId y = g.push(arith_op(c.op, a, b), {2}, c.dtype);
    auto got = run_fused(
        g, {y},
        table(g, {{a, DynamicTensor({2}, {c.a, c.a})}, {b, DynamicTensor({2}, {c.b, c.b})}}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::bit_cast<uint64_t>(got->storage().get(1)), std::bit_cast<uint64_t>(c.want))
        << arith_name(c.op) << " " << dtype_text(c.dtype) << " of " << c.a << ", " << c.b
        << " gave " << got->storage().get(1);
  }
}

// ---- the NaN flag ----

TEST(FusionBinaryStep, OnlyAddAndMulWithTwoNaNOperandsRaiseTheFlag) {
  // Every Arith op, result dtype and layout is run against the same flag expectation.
  for (Arith op :
       {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div, Arith::Pow, Arith::Atan2, Arith::Fmod}) {
    for (TensorDType dtype : kDtypes) {
      for (Layout layout :
           {Layout::TileTile, Layout::UniformTile, Layout::TileUniform, Layout::UniformUniform}) {
        Graph g;
        // lu and ru mark which operand is a one-element input.
        const bool lu = layout == Layout::UniformTile || layout == Layout::UniformUniform;
        const bool ru = layout == Layout::TileUniform || layout == Layout::UniformUniform;
        // 600 lanes span several tiles; with both sides uniform there is a single element.
        const uint64_t n = layout == Layout::UniformUniform ? 1 : 600;
        const NodeId a = g.input({lu ? 1 : n}, TensorDType::F64);
        const NodeId b = g.input({ru ? 1 : n}, TensorDType::F64);
        const NodeId y = g.push(arith_op(op, a, b), {n}, dtype);
        // One lane of the second tile has two NaN operands; elsewhere only
        // one side is NaN, which never raises the flag.
        std::vector<double> av(lu ? 1 : n, 1.0);
        // The right operand is NaN everywhere and the left is NaN only at lane 300 or in its
        // single element. So tile-tile and tile-uniform have two NaNs at lane 300 only,
        // uniform-tile has them at every lane, and uniform-uniform at its one element.
        std::vector<double> bv(ru ? 1 : n, kNaN);
        av[lu ? 0 : 300] = kNaN;
        auto got = run_fused(
            g, {y},
            table(g, {{a, DynamicTensor({lu ? 1 : n}, av)}, {b, DynamicTensor({ru ? 1 : n}, bv)}}));
        // The expectation ignores dtype and layout: the result is empty exactly for Add and Mul.
        const bool raises = op == Arith::Add || op == Arith::Mul;
        EXPECT_EQ(got.has_value(), !raises)
            << arith_name(op) << " " << dtype_text(dtype) << " layout " << static_cast<int>(layout);
      }
    }
  }
}

TEST(FusionBinaryStep, OneNaNOperandOrAnInvalidOperationLeavesTheFlagClear) {
  // Each operation yields a NaN, but none pairs two NaNs through Add or Mul, so each must return a
  // result: inf + -inf, 0 * inf, 0 / 0, one NaN operand, and two NaNs through Sub or Div.
  const std::pair<Arith, std::pair<double, double>> cases[] = {
      {Arith::Add, {kInf, -kInf}}, {Arith::Add, {kNaN, 1.0}},  {Arith::Mul, {0.0, kInf}},
      {Arith::Mul, {1.0, kNaN}},   {Arith::Sub, {kNaN, kNaN}}, {Arith::Div, {kNaN, kNaN}},
      {Arith::Div, {0.0, 0.0}},
  };
  for (const auto& [op, operands] : cases) {
    for (TensorDType dtype : kDtypes) {
      Graph g;
      const NodeId a = g.input({4}, TensorDType::F64);
      const NodeId b = g.input({4}, TensorDType::F64);
      const NodeId y = g.push(arith_op(op, a, b), {4}, dtype);
      auto got = run_fused(g, {y},
                           table(g, {{a, DynamicTensor::filled({4}, operands.first)},
                                     {b, DynamicTensor::filled({4}, operands.second)}}));
      ASSERT_TRUE(got.has_value()) << arith_name(op) << " " << dtype_text(dtype);
      // A Bool result turns the NaN into a truth value, so only float results are checked for NaN.
      if (dtype != TensorDType::Bool) {
        EXPECT_TRUE(std::isnan(got->storage().get(0)));
      }
    }
  }
}

// NaNs of either sign, quiet and signalling, with the smallest and largest
// payloads, and the patterns right beside them: the infinities, the largest
// finite value, both zeros and the smallest subnormals.
const uint64_t kNaNPatterns[] = {
    0x7ff8'0000'0000'0000, 0xfff8'0000'0000'0000, 0x7ff0'0000'0000'0001,
    0xfff0'0000'0000'0001, 0x7fff'ffff'ffff'ffff, 0xffff'ffff'ffff'ffff,
};
// None of these is a NaN; the flag test expects that pairing any of them, even with a NaN, leaves
// a result.
const uint64_t kNearNaNPatterns[] = {
    0x7ff0'0000'0000'0000, 0xfff0'0000'0000'0000, 0x7fef'ffff'ffff'ffff, 0x0000'0000'0000'0000,
    0x8000'0000'0000'0000, 0x0000'0000'0000'0001, 0x8000'0000'0000'0001,
};

TEST(FusionBinaryStep, TheFlagSeesEveryNaNPatternAndNothingElse) {
  // Thirteen patterns in all, giving 169 ordered pairs per lane.
  std::vector<uint64_t> patterns(std::begin(kNaNPatterns), std::end(kNaNPatterns));
  patterns.insert(patterns.end(), std::begin(kNearNaNPatterns), std::end(kNearNaNPatterns));
  const auto is_nan = [](uint64_t bits) { return std::isnan(std::bit_cast<double>(bits)); };
  // Only the two ops the earlier tests show raising the flag.
  for (Arith op : {Arith::Add, Arith::Mul}) {
    for (TensorDType dtype : kDtypes) {
      Graph g;
      const NodeId a = g.input({kTileLanes}, TensorDType::F64);
      const NodeId b = g.input({kTileLanes}, TensorDType::F64);
      const NodeId y = g.push(arith_op(op, a, b), {kTileLanes}, dtype);
      // Built once and evaluated many times, so the test also relies on a program giving the same
      // answer across repeated evaluations.
      const std::optional<FusedProgram> program = build_program(g.nodes, std::vector<NodeId>{y});
      ASSERT_TRUE(program);
      // First, second, a middle and the last lane of one tile; indexing lane 255 needs kTileLanes
      // of at least 256.
      for (uint64_t lane : {0u, 1u, 130u, 255u}) {
        for (uint64_t pa : patterns) {
          for (uint64_t pb : patterns) {
            // Background lanes hold 1.0 and 2.0, never NaN, so only the chosen lane can raise the
            // flag.
            std::vector<double> av(kTileLanes, 1.0), bv(kTileLanes, 2.0);
            av[lane] = std::bit_cast<double>(pa);
            bv[lane] = std::bit_cast<double>(pb);
            const auto got = program->evaluate(table(
                g, {{a, DynamicTensor({kTileLanes}, av)}, {b, DynamicTensor({kTileLanes}, bv)}}));
            // The result must be empty exactly when both patterns are NaN, whatever their sign,
            // quietness or payload.
            EXPECT_EQ(got.has_value(), !(is_nan(pa) && is_nan(pb)))
                << arith_name(op) << " " << dtype_text(dtype) << " lane " << lane << " "
                << fmt::format("{:#x} {:#x}", pa, pb);
          }
        }
      }
    }
  }
}

// ---- select steps ----

TEST(FusionSelectStep, EveryOperandLayoutMatchesTheHostKernel) {
  const uint64_t n = 300;
  std::vector<double> cond = cyclic(n);
  std::vector<double> t = cyclic(n, 5);
  std::vector<double> f = cyclic(n, 11);
  // Bit 4 of code makes the condition uniform, bit 2 the true branch and bit 1 the false branch,
  // giving all eight layouts.
  for (int code = 0; code < 8; ++code) {
    for (double uniform_condition : {0.0, -0.0, 2.0, kNaN}) {
      const bool cu = (code & 4) != 0;
      const bool tu = (code & 2) != 0;
      const bool fu = (code & 1) != 0;
      // -0.0 compares equal to 0.0, so with a tile condition the iterations for 2.0 and NaN are
      // skipped and the others run.
      if (!cu && uniform_condition != 0.0) continue;  // one pass is enough
      Graph g;
      const Shape cs{cu ? 1 : n};
      const Shape tshape{tu ? 1 : n};
      const Shape fshape{fu ? 1 : n};
      const NodeId c = g.input(cs, TensorDType::F64);
      const NodeId a = g.input(tshape, TensorDType::F32);
      const NodeId b = g.input(fshape, TensorDType::F32);
      // The result is a single element only when all three operands are.
      const uint64_t out_n = (cu && tu && fu) ? 1 : n;
      const NodeId y = g.push(ops::Where{c, a, b}, {out_n}, TensorDType::F32);
      const DynamicTensor cv =
          cu ? DynamicTensor({1}, {uniform_condition}) : DynamicTensor(cs, cond);
      // A uniform true branch is NaN and a uniform false branch is -0.0, so a wrong choice or a
      // lost sign shows in the bits.
      const DynamicTensor av =
          tensor_of(tshape, tu ? std::vector<double>{kNaN} : t, TensorDType::F32);
      const DynamicTensor bv =
          tensor_of(fshape, fu ? std::vector<double>{-0.0} : f, TensorDType::F32);
      auto got = run_fused(g, {y}, table(g, {{c, cv}, {a, av}, {b, bv}}));
      ASSERT_TRUE(got.has_value());
      // The host where_select result is converted to float32 for comparison with the float32
      // output.
      const DynamicTensor want =
          DynamicTensor::where_select(cv, av, bv).into_dtype(TensorDType::F32);
      EXPECT_TRUE(same_bits(*got, want)) << "layout " << code << " condition " << uniform_condition;
    }
  }
}

TEST(FusionSelectStep, ConditionsAndBoolRoundingReadEveryBitPattern) {
  // Only the two zeros are false; every NaN and every subnormal is true.
  std::vector<double> cond;
  // Thirteen conditions, one per NaN and near-NaN pattern.
  for (uint64_t bits : kNaNPatterns) cond.push_back(std::bit_cast<double>(bits));
  for (uint64_t bits : kNearNaNPatterns) cond.push_back(std::bit_cast<double>(bits));
  const uint64_t n = cond.size();
  std::vector<double> t(n), f(n);
  for (uint64_t i = 0; i < n; ++i) {
    // True values cycle through the NaN patterns; false values are -0.5, -1.5, -2.5 and so on,
    // never zero or NaN.
    t[i] = std::bit_cast<double>(kNaNPatterns[i % std::size(kNaNPatterns)]);
    f[i] = -static_cast<double>(i) - 0.5;
  }
  Graph g;
  const NodeId c = g.input({n}, TensorDType::F64);
  const NodeId a = g.input({n}, TensorDType::F64);
  const NodeId b = g.input({n}, TensorDType::F64);
  const NodeId w = g.push(ops::Where{c, a, b}, {n}, TensorDType::F64);
  const NodeId e = g.push(ops::Cast{c}, {n}, TensorDType::Bool);
  // c + b with a Bool result: a NaN condition plus a finite value is NaN, so true, and a zero
  // condition plus a nonzero value is also true; no lane has two NaNs.
  const NodeId s = g.push(ops::Add{c, b}, {n}, TensorDType::Bool);
  const DynamicTensor cv({n}, cond), av({n}, t), bv({n}, f);
  const auto values = table(g, {{c, cv}, {a, av}, {b, bv}});
  // The selected value is copied bit for bit, NaN payloads included.
  auto selected = run_fused(g, {w}, values);
  ASSERT_TRUE(selected);
  EXPECT_TRUE(same_bits(*selected, DynamicTensor::where_select(cv, av, bv)));
  auto cast = run_fused(g, {e}, values);
  ASSERT_TRUE(cast);
  // DynamicTensor(cv) converts a copy, so cv is still intact for the sum check.
  EXPECT_TRUE(same_bits(*cast, DynamicTensor(cv).into_dtype(TensorDType::Bool)));
  auto sum = run_fused(g, {s}, values);
  ASSERT_TRUE(sum);
  EXPECT_TRUE(same_bits(*sum, cv.add(bv).into_dtype(TensorDType::Bool)));
}

// ---- loads ----

TEST(FusionLoadStep, BroadcastInputsFollowTheHostBroadcast) {
  struct Case {
    // Two operand shapes and the broadcast shape the host gives them.
    Shape a, b, out;
  };
  // Shapes are aligned from the right: {2,1,3,1} and {5,1,7} line up as {2,1,3,1} against
  // {_,5,1,7} and give {2,5,3,7}; {1,1,129} and {3,1,1} give {3,1,129}.
  const Case cases[] = {
      {{3, 1}, {3, 4}, {3, 4}},
      {{4}, {3, 4}, {3, 4}},
      {{1, 4}, {3, 1}, {3, 4}},
      {{300}, {1}, {300}},
      {{5, 1, 60}, {7, 1}, {5, 7, 60}},
      {{2, 1, 3, 1}, {5, 1, 7}, {2, 5, 3, 7}},
      {{1, 1, 129}, {3, 1, 1}, {3, 1, 129}},
      {{3, 1, 1}, {1, 200, 1}, {3, 200, 1}},
      {{2, 1, 70}, {3, 70}, {2, 3, 70}},
  };
  for (const Case& c : cases) {
    for (TensorDType dtype : kDtypes) {
      Graph g;
      const NodeId a = g.input(c.a, dtype);
      const NodeId b = g.input(c.b, dtype);
      // The result is always float64, and the test expects it to equal the unconverted host sub
      // for every input dtype.
      const NodeId y = g.push(ops::Sub{a, b}, c.out, TensorDType::F64);
      const DynamicTensor av = tensor_of(c.a, cyclic(count_of(c.a), 5), dtype);
      std::vector<double> bvals(count_of(c.b));
      // The right operand holds 0, 1.5, 3.0 and so on, one distinct value per element, so a wrong
      // broadcast index changes the result.
      for (uint64_t i = 0; i < bvals.size(); ++i) bvals[i] = static_cast<double>(i) * 1.5;
      const DynamicTensor bv = tensor_of(c.b, bvals, dtype);
      auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same_bits(*got, av.sub(bv))) << text::shape(c.a) << " and " << text::shape(c.b);
    }
  }
}

// More slots than a run holds inline, several of them broadcast, over three
// tiles: every broadcast cursor moves on its own.
TEST(FusionLoadStep, ManyBroadcastSlotsKeepTheirOwnCursors) {
  // 600 output elements, so the chain runs over more than one tile.
  const Shape out{3, 200};
  // Six inputs, of which five broadcast into {3, 200} in different ways.
  const Shape shapes[] = {{3, 1}, {200}, {1, 200}, {3, 200}, {1}, {3, 1}};
  Graph g;
  std::vector<NodeId> inputs;
  std::vector<std::pair<NodeId, DynamicTensor>> values;
  for (uint64_t k = 0; k < std::size(shapes); ++k) {
    // Inputs alternate between float64 and float32, and each starts the table at a different
    // offset, 5 * k.
    const TensorDType dtype = k % 2 == 0 ? TensorDType::F64 : TensorDType::F32;
    inputs.push_back(g.input(shapes[k], dtype));
    values.emplace_back(inputs.back(),
                        tensor_of(shapes[k], cyclic(count_of(shapes[k]), 5 * k), dtype));
  }
  std::vector<NodeId> members;
  // The chain folds left, ((((i0 - i1) - i2) - i3) - i4) - i5. Members are pushed as they are
  // created, so they stay ascending with the root last, and want folds the host subs in the same
  // order.
  NodeId acc = inputs[0];
  DynamicTensor want = values[0].second;
  for (uint64_t k = 1; k < inputs.size(); ++k) {
    acc = g.push(ops::Sub{acc, inputs[k]}, out, TensorDType::F64);
    members.push_back(acc);
    want = want.sub(values[k].second);
  }
  auto got = run_fused(g, members, table(g, values));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(same_bits(*got, want));
}

TEST(FusionLoadStep, BoolInputsReadAsOneAndZero) {
  Graph g;
  const NodeId a = g.input({4}, TensorDType::Bool);
  const NodeId b = g.input({1}, TensorDType::Bool);
  const NodeId y = g.push(ops::Add{a, b}, {4}, TensorDType::F64);
  // Raw bytes 0, 1, 7 and 255 plus a uniform 2. The expected sums 1, 2, 2, 2 show that every
  // nonzero byte reads as exactly 1.
  const DynamicTensor av = DynamicTensor::from_bool({4}, {0, 1, 7, 255});
  const DynamicTensor bv = DynamicTensor::from_bool({1}, {2});
  auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data().into_vec(), (std::vector<double>{1.0, 2.0, 2.0, 2.0}));
}

// ---- float32 chains on floats ----

// Forces the baseline lane loops for its lifetime.
class BaselineLanes {
 public:
  // Forcing is turned on when the guard is constructed.
  BaselineLanes() { fusion::detail::force_baseline_lanes(true); }
  // Clears forcing unconditionally instead of restoring an earlier setting, so with nested guards
  // the inner destructor ends the forcing.
  ~BaselineLanes() { fusion::detail::force_baseline_lanes(false); }
  // Not copyable, so each guard clears the flag once.
  BaselineLanes(const BaselineLanes&) = delete;
  BaselineLanes& operator=(const BaselineLanes&) = delete;
};

// Float32 values of every magnitude: random bit patterns (subnormals, values
// near overflow, infinities, quiet and signalling NaNs) and, every other one,
// a value within a few binades of 1 so that sums and differences round.
std::vector<float> float32_values(uint64_t n, uint32_t seed) {
  // A seeded mt19937 makes the values the same on every run for a given seed.
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t bits = static_cast<uint32_t>(rng());
    // Odd lanes keep their sign and mantissa bits (mask 0x807fffff) and get a biased exponent of
    // 124 + bits % 7, that is 124 to 130. The magnitude therefore lies in [2^-3, 2^4), for example
    // exponent 127 with a zero mantissa gives 1.0.
    if (i % 2 == 1) bits = (bits & 0x807f'ffff) | ((124 + bits % 7) << 23);
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

TEST(FusionNarrowStep, Float32ArithmeticOnFloatsMatchesTheHostKernelBitForBit) {
  // Two full tiles plus 77 lanes, so the last tile is partial.
  const uint64_t n = 2 * kTileLanes + 77;
  std::vector<float> lhs = float32_values(n, 7);
  std::vector<float> rhs = float32_values(n, 8);
  // Two NaN operands raise the flag; that road is tested on its own.
  for (uint64_t i = 0; i < n; ++i)
    if (std::isnan(lhs[i]) && std::isnan(rhs[i])) rhs[i] = 1.5f;
  // Uniforms: 0.1, -0.0, a value near the float32 maximum, a float32 subnormal, infinity, and a
  // signalling NaN bit pattern (all-ones exponent, quiet bit clear).
  const float uniforms[] = {0.1f,
                            -0.0f,
                            3e38f,
                            1e-42f,
                            std::numeric_limits<float>::infinity(),
                            std::bit_cast<float>(uint32_t{0x7fa0'0001})};
  // Builds a float32 tensor straight from floats, with no float64 rounding step in between.
  const auto f32 = [](Shape shape, std::vector<float> values) {
    return DynamicTensor::from_f32(std::move(shape), std::move(values));
  };
  for (Arith op : {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div}) {
    for (Layout layout : {Layout::TileTile, Layout::UniformTile, Layout::TileUniform}) {
      for (float u : uniforms) {
        // The tile-tile layout has no uniform, so it runs only once, with the first entry.
        if (layout == Layout::TileTile && u != uniforms[0]) continue;
        for (bool baseline : {false, true}) {
          SCOPED_TRACE(fmt::format("{} layout {} uniform {} baseline {}", arith_name(op),
                                   static_cast<int>(layout), u, baseline));
          const bool lu = layout == Layout::UniformTile;
          const bool ru = layout == Layout::TileUniform;
          Graph g;
          const NodeId a = g.input({lu ? 1 : n}, TensorDType::F32);
          const NodeId b = g.input({ru ? 1 : n}, TensorDType::F32);
          const NodeId y = g.push(arith_op(op, a, b), {n}, TensorDType::F32);
          // Against a NaN uniform, the tile keeps no NaN of its own.
          std::vector<float> tl = lhs, tr = rhs;
          if (std::isnan(u)) {
            for (float& v : tl) v = std::isnan(v) ? 1.5f : v;
            for (float& v : tr) v = std::isnan(v) ? 1.5f : v;
          }
          const DynamicTensor av = lu ? f32({1}, {u}) : f32({n}, tl);
          const DynamicTensor bv = ru ? f32({1}, {u}) : f32({n}, tr);
          std::optional<FusedProgram> program = build_program(g.nodes, std::vector<NodeId>{y});
          ASSERT_TRUE(program);
          // The builder must mark both the steps and the output as float32 for this test to cover
          // the narrow path.
          ASSERT_TRUE(program->narrow && program->narrow_output);
          std::optional<DynamicTensor> got;
          // The guard lives only inside this branch, so forcing ends as soon as evaluate returns.
          if (baseline) {
            BaselineLanes forced;
            got = program->evaluate(table(g, {{a, av}, {b, bv}}));
          } else {
            got = program->evaluate(table(g, {{a, av}, {b, bv}}));
          }
          ASSERT_TRUE(got.has_value());
          EXPECT_TRUE(same_bits(*got, host_arith(op, av, bv).into_dtype(TensorDType::F32)));
        }
      }
    }
  }
}

TEST(FusionNarrowStep, AChainOfNarrowStepsMatchesTheHostAtEveryTileLength) {
  // ((x * y - x) / y + 0.5) * x, each step rounded to float32 on the host.
  for (uint64_t n : {1u, 3u, 8u, 255u, 256u, 257u, 700u}) {
    Graph g;
    const NodeId x = g.input({n}, TensorDType::F32);
    const NodeId y = g.input({n}, TensorDType::F32);
    // The 0.5 is a rank 0 float64 constant, so the add reads it as a uniform.
    const NodeId half = g.push(ops::ScalarConstant{0.5}, {}, TensorDType::F64);
    const NodeId m = g.push(ops::Mul{x, y}, {n}, TensorDType::F32);
    const NodeId s = g.push(ops::Sub{m, x}, {n}, TensorDType::F32);
    const NodeId d = g.push(ops::Div{s, y}, {n}, TensorDType::F32);
    const NodeId p = g.push(ops::Add{d, half}, {n}, TensorDType::F32);
    const NodeId z = g.push(ops::Mul{p, x}, {n}, TensorDType::F32);
    // Members are listed ascending with the root z last.
    std::optional<FusedProgram> program =
        build_program(g.nodes, std::vector<NodeId>{half, m, s, d, p, z});
    ASSERT_TRUE(program);
    // One element is a uniform computed in the prologue.
    EXPECT_EQ(program->narrow_output, n > 1);
    // x keeps no NaN, so that no product meets two NaN operands (a NaN of y
    // reaches the last product, whose other operand is x).
    std::vector<float> xs = float32_values(n, 11);
    // NaNs in x become 2.0, so only y can carry a NaN into the chain.
    for (float& v : xs) v = std::isnan(v) ? 2.0f : v;
    const DynamicTensor xv = DynamicTensor::from_f32({n}, xs);
    const DynamicTensor yv = DynamicTensor::from_f32({n}, float32_values(n, 12));
    auto got = program->evaluate(table(g, {{x, xv}, {y, yv}}));
    ASSERT_TRUE(got) << "length " << n;
    // r rounds to float32 after each host step, in the same way as each float32 node of the chain:
    // mul, sub, div, add of 0.5, then the final mul rounded in the comparison below.
    const auto r = [](DynamicTensor t) { return std::move(t).into_dtype(TensorDType::F32); };
    const DynamicTensor want =
        r(r(r(r(xv.mul(yv)).sub(xv)).div(yv)).add(DynamicTensor::filled({}, 0.5))).mul(xv);
    EXPECT_TRUE(same_bits(*got, r(want))) << "length " << n;
  }
}

TEST(FusionNarrowStep, AFloat64UniformThatIsNoFloat32ValueIsRoundedOnlyOnce) {
  // x + 0.1 and x * 0.1 with 0.1 in float64: on floats the constant would be
  // rounded first and many lanes would differ.
  const uint64_t n = 300;
  std::vector<float> xs = float32_values(n, 5);
  const DynamicTensor xv = DynamicTensor::from_f32({n}, xs);
  // The host reference uses 0.1 as a float64 rank 0 tensor, so the exact double takes part before
  // the one rounding to float32.
  const DynamicTensor cv = DynamicTensor::filled({}, 0.1);
  for (Arith op : {Arith::Add, Arith::Mul}) {
    Graph g;
    const NodeId x = g.input({n}, TensorDType::F32);
    const NodeId c = g.push(ops::ScalarConstant{0.1}, {}, TensorDType::F64);
    const NodeId y = g.push(arith_op(op, x, c), {n}, TensorDType::F32);
    // The constant is a member before y, so it is computed in the prologue and read as a uniform.
    auto got = run_fused(g, {c, y}, table(g, {{x, xv}}));
    ASSERT_TRUE(got);
    EXPECT_TRUE(same_bits(*got, host_arith(op, xv, cv).into_dtype(TensorDType::F32)))
        << arith_name(op);
  }
}

TEST(FusionNarrowStep, OnlyAddAndMulWithTwoNaNOperandsRaiseTheFlag) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (Arith op : {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div}) {
    for (bool uniform_left : {false, true}) {
      const uint64_t n = 600;
      Graph g;
      const NodeId a = g.input({uniform_left ? 1 : n}, TensorDType::F32);
      const NodeId b = g.input({n}, TensorDType::F32);
      const NodeId y = g.push(arith_op(op, a, b), {n}, TensorDType::F32);
      // Only one lane, in the second tile, has two NaN operands.
      std::vector<float> av(uniform_left ? 1 : n, 1.0f);
      std::vector<float> bv(n, 2.0f);
      av[uniform_left ? 0 : 300] = nan;
      bv[300] = nan;
      // With a NaN uniform on the left, the right lanes other than lane 300 get distinct finite
      // values 0, 1, 2 and so on; lane 300 is the only one with two NaNs.
      if (uniform_left) {
        for (uint64_t i = 0; i < n; ++i)
          if (i != 300) bv[i] = static_cast<float>(i);
      }
      const DynamicTensor at = DynamicTensor::from_f32({av.size()}, av);
      const DynamicTensor bt = DynamicTensor::from_f32({n}, bv);
      std::optional<FusedProgram> program = build_program(g.nodes, std::vector<NodeId>{y});
      // The program must be narrow, so this covers the float32 flag path rather than the float64
      // one.
      ASSERT_TRUE(program && program->narrow);
      auto got = program->evaluate(table(g, {{a, at}, {b, bt}}));
      const bool raises = op == Arith::Add || op == Arith::Mul;
      ASSERT_EQ(got.has_value(), !raises) << arith_name(op) << " uniform " << uniform_left;
      // Bits are compared only when the flag stayed clear and a result exists.
      if (got) {
        EXPECT_TRUE(same_bits(*got, host_arith(op, at, bt).into_dtype(TensorDType::F32)));
      }
    }
  }
}

// ---- baseline and wide lane loops ----

TEST(FusionLaneLoops, ForcingTheBaselineTurnsTheWideLoopsOff) {
  {
    // While the guard is alive, wide_lanes must report false.
    BaselineLanes baseline;
    EXPECT_FALSE(fusion::detail::wide_lanes());
  }
#if defined(__x86_64__)
  // After the guard ends, on x86-64, wide loops are expected exactly when the processor reports
  // AVX2, as given by the GCC and Clang builtin.
  EXPECT_EQ(fusion::detail::wide_lanes(), __builtin_cpu_supports("avx2") != 0);
#endif
}

// Every step family that has a wide lane loop (loads, unary and binary steps
// with their NaN scans, selects, and the float32 and bool outputs) run over
// the value table once with each form: the bits and the NaN flag must agree.
// Lengths over a tile and of a few lanes exercise the loops' remainders.
TEST(FusionLaneLoops, TheBaselineAndWideFormsGiveTheSameBits) {
  // Without a wide form, both runs would use the same loops and the comparison would show nothing.
  if (!fusion::detail::wide_lanes()) GTEST_SKIP() << "no wide form on this processor";
  const auto [all_lhs, all_rhs] = value_pairs(/*skip_nan_pairs=*/false);
  using MakeOp = std::function<TensorOp(NodeId, NodeId)>;
  // Each entry builds a step from a and b. "where" uses b both as the condition and as the false
  // branch, and the unary entries ignore b.
  const std::vector<std::pair<const char*, MakeOp>> ops = {
      {"add",
       [](NodeId a, NodeId b) {
         return ops::Add{a, b};
       }},
      {"sub",
       [](NodeId a, NodeId b) {
         return ops::Sub{a, b};
       }},
      {"mul",
       [](NodeId a, NodeId b) {
         return ops::Mul{a, b};
       }},
      {"div",
       [](NodeId a, NodeId b) {
         return ops::Div{a, b};
       }},
      {"pow",
       [](NodeId a, NodeId b) {
         return ops::BinaryMath{a, b, BinaryMathKind::Pow};
       }},
      {"greater",
       [](NodeId a, NodeId b) {
         return ops::Greater{a, b};
       }},
      {"not_equal",
       [](NodeId a, NodeId b) {
         return ops::Compare{a, b, TensorComparison::NotEqual};
       }},
      {"where",
       [](NodeId a, NodeId b) {
         return ops::Where{b, a, b};
       }},
      {"exp",
       [](NodeId a, NodeId) {
         return ops::UnaryMath{a, UnaryMathKind::Exp};
       }},
      {"sqrt", [](NodeId a, NodeId) { return ops::Sqrt{a}; }},
      {"powi",
       [](NodeId a, NodeId) {
         return ops::Powi{a, 3};
       }},
      {"cast", [](NodeId a, NodeId) { return ops::Cast{a}; }},
  };
  // The full 729 pairs, then only the first 13, which pair the NaN with the first 13 table values,
  // so the remainder loops of a short run are reached.
  for (uint64_t n : {all_lhs.size(), uint64_t{13}}) {
    const std::vector<double> lhs(all_lhs.begin(), all_lhs.begin() + n);
    const std::vector<double> rhs(all_rhs.begin(), all_rhs.begin() + n);
    for (const auto& [name, make] : ops) {
      for (TensorDType in_dtype : kDtypes) {
        for (TensorDType out_dtype : kDtypes) {
          for (bool uniform_rhs : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {} -> {}, n {}, uniform {}", name, dtype_text(in_dtype),
                                     dtype_text(out_dtype), n, uniform_rhs));
            Graph g;
            const Shape bs{uniform_rhs ? 1 : n};
            const NodeId a = g.input({n}, in_dtype);
            const NodeId b = g.input(bs, in_dtype);
            const NodeId y = g.push(make(a, b), {n}, out_dtype);
            // A second step squares y, so a register written by one step is read by the next
            // within both forms.
            const NodeId z = g.push(ops::Mul{y, y}, {n}, out_dtype);
            const auto values = table(
                g, {{a, tensor_of({n}, lhs, in_dtype)},
                    {b, tensor_of(bs, uniform_rhs ? std::vector<double>{0.1} : rhs, in_dtype)}});
            std::optional<DynamicTensor> baseline;
            {
              BaselineLanes forced;
              // The baseline run is inside its own scope, so the wide run below uses the default
              // loops.
              baseline = run_fused(g, {y, z}, values);
            }
            const std::optional<DynamicTensor> wide = run_fused(g, {y, z}, values);
            // NaN pairs are kept, so Add and Mul can raise the flag; both forms must agree on that
            // before their bits are compared.
            ASSERT_EQ(baseline.has_value(), wide.has_value());
            if (wide) {
              EXPECT_TRUE(same_bits(*wide, *baseline));
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir::fusion {
namespace {

// Returns the message of a Panic thrown by the step, or "no panic"; any other exception propagates
// out of the test.
std::string panic_of(const Step& step, fusion::Run run) {
  try {
    step(run);
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(FusionStepFaults, BrokenInvariantsArePanicsNotErrors) {
  // A float64 binary add of input 0 and uniform 1, with a register as its first source.
  const Instruction add{Instruction::Binary{Source::reg(0), Source::input(0), Source::uniform(1),
                                            BinaryOp::Add, 0, TensorDType::F64}};
  // Compiled for two uniform slots, so the frame holds both uniforms ahead of the lanes.
  const Step step = Step::compile(add, {}, /*uniform_count=*/2);
  // Two uniform slots plus one tile of lanes, all starting at zero.
  std::vector<double> frame(2 + kTileLanes, 0.0);
  const std::vector<float> f32(4, 1.0f);
  const std::vector<double> f64(4, 1.0);
  const Shape shape{4};
  bool nan = false;
  // The same four values offered as a float32 input and as a float64 input; only float64 inputs
  // are read in place.
  const ResolvedInput as_f32[] = {{shape, TensorDType::F32, f32.data(), 4}};
  const ResolvedInput as_f64[] = {{shape, TensorDType::F64, f64.data(), 4}};
  // Run fields in order: inputs, an empty second argument, the shape, the NaN flag, the frame, its
  // length, the offset and the lane count. Each expectation below breaks one argument and pins the
  // message that check produces.
  EXPECT_EQ(panic_of(step, fusion::Run{as_f32, {}, shape, &nan, frame.data(), frame.size(), 0, 4}),
            "internal error: entered unreachable code: only float64 inputs are read in place");
  EXPECT_EQ(panic_of(step, fusion::Run{{}, {}, shape, &nan, frame.data(), frame.size(), 0, 4}),
            "inputs are resolved before a run");
  // A frame length of 1 is too short for the slot the step addresses.
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), 1, 0, 1}),
            "assertion failed: offset < self.frame_len");
  // A frame length of 4 fits the slot but not four lanes past it.
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), 4, 0, 4}),
            "assertion failed: offset + self.len <= self.frame_len");
  // An offset of 2 with four lanes reaches index 6 of a four-element input.
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), frame.size(), 2, 4}),
            "index out of bounds: the len is 4 but the index is 6");
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), frame.size(), 0, 4}),
            "no panic");
  // The valid run leaves 1.0 in the first slot after the two uniforms, which is the input value
  // 1.0 plus uniform 1 at 0.0.
  EXPECT_EQ(frame[2], 1.0);
}

TEST(FusionStepFaults, AnEmptyTileWritesNothing) {
  // Both operands are uniforms, and both are set to NaN below, so any lane the multiply touches
  // raises the flag.
  const Instruction mul{Instruction::Binary{Source::reg(0), Source::uniform(0), Source::uniform(1),
                                            BinaryOp::Mul, 0, TensorDType::F64}};
  const Step step = Step::compile(mul, {}, 2);
  std::vector<double> frame(2 + kTileLanes, -1.0);
  frame[0] = kNaN;
  frame[1] = kNaN;
  bool nan = false;
  // With zero lanes, the step must neither write the frame nor touch the flag.
  fusion::Run run{{}, {}, {}, &nan, frame.data(), frame.size(), 0, 0};
  step(run);
  EXPECT_FALSE(nan);
  EXPECT_EQ(frame[2], -1.0);
  // With one lane, exactly one result is written and the flag is raised by the step itself, before
  // any evaluate.
  run.len = 1;
  step(run);
  EXPECT_TRUE(nan);
  EXPECT_TRUE(std::isnan(frame[2]));
  EXPECT_EQ(frame[3], -1.0);  // one lane written, no more
}

}  // namespace
}  // namespace karvel::tensor_ir::fusion
