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
#include <string>
#include <vector>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using fusion::build_program;
using fusion::ResolvedInput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<double>& value_table() {
  static const std::vector<double> values = {
      kNaN,   -0.0, 0.0,  kInf,       -kInf,      1.0,    -1.0, 0.1,   1.0 / 3.0,
      2.5,    3.5,  -0.5, 16777217.0, 16777216.0, 3e38,   1e39, -7.0,  5.5,
      1e-310, 0.75, -2.0, 4.0,        1e300,      -1e-40, 0.5,  100.0, -3.25,
  };
  return values;
}

// A node list built by hand: the fused road compiles it, the host kernels
// evaluate it, and nothing else is involved.
struct Graph {
  std::vector<TensorNode> nodes;

  NodeId push(TensorOp op, Shape shape, TensorDType dtype) {
    nodes.push_back(TensorNode{std::move(op), std::move(shape), dtype, false});
    return nodes.size() - 1;
  }
  NodeId input(Shape shape, TensorDType dtype) {
    return push(ops::Input{fmt::format("x{}", nodes.size())}, std::move(shape), dtype);
  }
  const Shape& shape(NodeId id) const { return nodes[id].shape; }
};

DynamicTensor tensor_of(const Shape& shape, const std::vector<double>& values, TensorDType dtype) {
  return DynamicTensor(shape, values).into_dtype(dtype);
}

// Values long enough for `shape`, taken cyclically from the table.
std::vector<double> cyclic(uint64_t count, uint64_t start = 0) {
  const auto& table = value_table();
  std::vector<double> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = table[(start + i) % table.size()];
  return out;
}

uint64_t count_of(const Shape& shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

::testing::AssertionResult same_bits(const DynamicTensor& got, const DynamicTensor& want) {
  if (got.shape() != want.shape()) return ::testing::AssertionFailure() << "shapes differ";
  if (got.dtype() != want.dtype())
    return ::testing::AssertionFailure()
           << "dtypes differ: " << dtype_text(got.dtype()) << " vs " << dtype_text(want.dtype());
  for (uint64_t i = 0; i < got.element_count(); ++i) {
    bool equal = false;
    switch (got.dtype()) {
      case TensorDType::F64:
        equal = std::bit_cast<uint64_t>((*got.storage().f64())[i]) ==
                std::bit_cast<uint64_t>((*want.storage().f64())[i]);
        break;
      case TensorDType::F32:
        equal = std::bit_cast<uint32_t>((*got.storage().f32())[i]) ==
                std::bit_cast<uint32_t>((*want.storage().f32())[i]);
        break;
      case TensorDType::Bool:
        equal = (*got.storage().bools())[i] == (*want.storage().bools())[i];
        break;
    }
    if (!equal)
      return ::testing::AssertionFailure() << "element " << i << ": fused " << got.storage().get(i)
                                           << ", host " << want.storage().get(i);
  }
  return ::testing::AssertionSuccess();
}

// Compiles `members` (ascending, root last) into a program and runs it on
// the given values of the graph's input nodes.
std::optional<DynamicTensor> run_fused(const Graph& g, std::vector<NodeId> members,
                                       const std::vector<std::optional<DynamicTensor>>& values) {
  std::optional<FusedProgram> program = build_program(g.nodes, members);
  if (!program) throw std::runtime_error("the builder declined the region");
  return program->evaluate(values);
}

std::vector<std::optional<DynamicTensor>> table(const Graph& g,
                                                std::vector<std::pair<NodeId, DynamicTensor>> vs) {
  std::vector<std::optional<DynamicTensor>> values(g.nodes.size());
  for (auto& [id, v] : vs) values[id] = std::move(v);
  return values;
}

const TensorDType kDtypes[] = {TensorDType::F64, TensorDType::F32, TensorDType::Bool};

// ---- unary steps ----

TEST(FusionUnaryStep, EveryMathKindMatchesTheHostKernelInEveryDtype) {
  for (int k = 0; k < kUnaryMathKindCount; ++k) {
    const auto kind = static_cast<UnaryMathKind>(k);
    for (TensorDType in_dtype : kDtypes) {
      for (TensorDType out_dtype : {TensorDType::F64, TensorDType::F32}) {
        SCOPED_TRACE(fmt::format("{} {} -> {}", unary_math_debug(kind), dtype_text(in_dtype),
                                 dtype_text(out_dtype)));
        for (uint64_t n : {1u, 255u, 256u, 257u, 1000u}) {
          Graph g;
          const NodeId x = g.input({n}, in_dtype);
          const NodeId y = g.push(ops::UnaryMath{x, kind}, {n}, out_dtype);
          const DynamicTensor xv = tensor_of({n}, cyclic(n, k), in_dtype);
          const DynamicTensor want =
              xv.map_f64(unary_math::value_function(kind)).into_dtype(out_dtype);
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
      const NodeId y = order == 0 ? g.push(ops::Sqrt{x}, {300}, dtype)
                                  : g.push(ops::SqrtDerivative{x, order}, {300}, dtype);
      const DynamicTensor xv = tensor_of({300}, cyclic(300), dtype);
      const DynamicTensor want = xv.sqrt_derivative(order).into_dtype(dtype);
      auto got = run_fused(g, {y}, table(g, {{x, xv}}));
      EXPECT_TRUE(same_bits(*got, want)) << "order " << order << " " << dtype_text(dtype);
    }
    for (uint32_t exponent : {0u, 1u, 2u, 3u, 7u, 64u, 1025u, 2147483647u}) {
      Graph g;
      const NodeId x = g.input({300}, dtype);
      const NodeId y = g.push(ops::Powi{x, exponent}, {300}, dtype);
      const DynamicTensor xv = tensor_of({300}, cyclic(300, 3), dtype);
      const DynamicTensor want = xv.powi(exponent).into_dtype(dtype);
      auto got = run_fused(g, {y}, table(g, {{x, xv}}));
      EXPECT_TRUE(same_bits(*got, want)) << "exponent " << exponent << " " << dtype_text(dtype);
    }
  }
}

TEST(FusionUnaryStep, EdgeValues) {
  struct Case {
    std::function<TensorOp(NodeId)> op;
    TensorDType dtype;
    double x;
    double want;
  };
  const Case cases[] = {
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::Bool, kNaN, 1.0},
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::Bool, -0.0, 0.0},
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::F32, 16777217.0, 16777216.0},
      {[](NodeId x) { return ops::Cast{x}; }, TensorDType::F32, 0.1, static_cast<double>(0.1f)},
      {[](NodeId x) {
         return ops::UnaryMath{x, UnaryMathKind::Round};
       },
       TensorDType::F64, 2.5, 2.0},
      {[](NodeId x) {
         return ops::UnaryMath{x, UnaryMathKind::Round};
       },
       TensorDType::F64, 3.5, 4.0},
      {[](NodeId x) {
         return ops::UnaryMath{x, UnaryMathKind::Floor};
       },
       TensorDType::F64, -0.5, -1.0},
      {[](NodeId x) {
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
         return ops::Powi{x, 0};
       },
       TensorDType::F64, kNaN, 1.0},
      {[](NodeId x) {
         return ops::Powi{x, 3};
       },
       TensorDType::F64, 2.0, 8.0},
  };
  for (const Case& c : cases) {
    Graph g;
    const NodeId x = g.input({3}, TensorDType::F64);
    const NodeId y = g.push(c.op(x), {3}, c.dtype);
    auto got = run_fused(g, {y}, table(g, {{x, DynamicTensor({3}, {c.x, c.x, c.x})}}));
    ASSERT_TRUE(got.has_value());
    for (uint64_t i = 0; i < 3; ++i) {
      const double v = got->storage().get(i);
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
  const NodeId s = g.input({1}, TensorDType::F64);
  const NodeId x = g.input({300}, TensorDType::F64);
  const NodeId e = g.push(ops::UnaryMath{s, UnaryMathKind::Exp}, {1}, TensorDType::F64);
  const NodeId y = g.push(ops::Add{e, x}, {300}, TensorDType::F64);
  const DynamicTensor sv({1}, {0.5});
  const DynamicTensor xv({300}, cyclic(300));
  auto got = run_fused(g, {e, y}, table(g, {{s, sv}, {x, xv}}));
  ASSERT_TRUE(got.has_value());
  const DynamicTensor want = sv.map_f64(unary_math::value_function(UnaryMathKind::Exp)).add(xv);
  EXPECT_TRUE(same_bits(*got, want));
}

// ---- binary steps ----

// The cross product of the value table, as a left and a right operand of n
// elements each; pairs of two NaNs are left out when `skip_nan_pairs`.
std::pair<std::vector<double>, std::vector<double>> value_pairs(bool skip_nan_pairs) {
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

enum class Arith { Add, Sub, Mul, Div, Pow, Atan2, Fmod };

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
            if ((op == Arith::Add || op == Arith::Mul) && std::isnan(u)) tile.erase(tile.begin());
            const Shape ts{tile.size()};
            (void)m;
            Graph g;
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
  const auto [lhs, rhs] = value_pairs(/*skip_nan_pairs=*/false);
  const uint64_t n = lhs.size();
  for (int k = -1; k < 6; ++k) {
    for (TensorDType out_dtype : kDtypes) {
      Graph g;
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
  struct Case {
    Arith op;
    TensorDType dtype;
    double a, b, want;
  };
  const double pi32 = static_cast<double>(static_cast<float>(M_PI));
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
  for (Arith op :
       {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div, Arith::Pow, Arith::Atan2, Arith::Fmod}) {
    for (TensorDType dtype : kDtypes) {
      for (Layout layout :
           {Layout::TileTile, Layout::UniformTile, Layout::TileUniform, Layout::UniformUniform}) {
        Graph g;
        const bool lu = layout == Layout::UniformTile || layout == Layout::UniformUniform;
        const bool ru = layout == Layout::TileUniform || layout == Layout::UniformUniform;
        const uint64_t n = layout == Layout::UniformUniform ? 1 : 600;
        const NodeId a = g.input({lu ? 1 : n}, TensorDType::F64);
        const NodeId b = g.input({ru ? 1 : n}, TensorDType::F64);
        const NodeId y = g.push(arith_op(op, a, b), {n}, dtype);
        // One lane of the second tile has two NaN operands; elsewhere only
        // one side is NaN, which never raises the flag.
        std::vector<double> av(lu ? 1 : n, 1.0);
        std::vector<double> bv(ru ? 1 : n, kNaN);
        av[lu ? 0 : 300] = kNaN;
        auto got = run_fused(
            g, {y},
            table(g, {{a, DynamicTensor({lu ? 1 : n}, av)}, {b, DynamicTensor({ru ? 1 : n}, bv)}}));
        const bool raises = op == Arith::Add || op == Arith::Mul;
        EXPECT_EQ(got.has_value(), !raises)
            << arith_name(op) << " " << dtype_text(dtype) << " layout " << static_cast<int>(layout);
      }
    }
  }
}

TEST(FusionBinaryStep, OneNaNOperandOrAnInvalidOperationLeavesTheFlagClear) {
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
      if (dtype != TensorDType::Bool) {
        EXPECT_TRUE(std::isnan(got->storage().get(0)));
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
  for (int code = 0; code < 8; ++code) {
    for (double uniform_condition : {0.0, -0.0, 2.0, kNaN}) {
      const bool cu = (code & 4) != 0;
      const bool tu = (code & 2) != 0;
      const bool fu = (code & 1) != 0;
      if (!cu && uniform_condition != 0.0) continue;  // one pass is enough
      Graph g;
      const Shape cs{cu ? 1 : n};
      const Shape tshape{tu ? 1 : n};
      const Shape fshape{fu ? 1 : n};
      const NodeId c = g.input(cs, TensorDType::F64);
      const NodeId a = g.input(tshape, TensorDType::F32);
      const NodeId b = g.input(fshape, TensorDType::F32);
      const uint64_t out_n = (cu && tu && fu) ? 1 : n;
      const NodeId y = g.push(ops::Where{c, a, b}, {out_n}, TensorDType::F32);
      const DynamicTensor cv =
          cu ? DynamicTensor({1}, {uniform_condition}) : DynamicTensor(cs, cond);
      const DynamicTensor av =
          tensor_of(tshape, tu ? std::vector<double>{kNaN} : t, TensorDType::F32);
      const DynamicTensor bv =
          tensor_of(fshape, fu ? std::vector<double>{-0.0} : f, TensorDType::F32);
      auto got = run_fused(g, {y}, table(g, {{c, cv}, {a, av}, {b, bv}}));
      ASSERT_TRUE(got.has_value());
      const DynamicTensor want =
          DynamicTensor::where_select(cv, av, bv).into_dtype(TensorDType::F32);
      EXPECT_TRUE(same_bits(*got, want)) << "layout " << code << " condition " << uniform_condition;
    }
  }
}

// ---- loads ----

TEST(FusionLoadStep, BroadcastInputsFollowTheHostBroadcast) {
  struct Case {
    Shape a, b, out;
  };
  const Case cases[] = {
      {{3, 1}, {3, 4}, {3, 4}},
      {{4}, {3, 4}, {3, 4}},
      {{1, 4}, {3, 1}, {3, 4}},
      {{300}, {1}, {300}},
      {{5, 1, 60}, {7, 1}, {5, 7, 60}},
      {{2, 1, 3, 1}, {5, 1, 7}, {2, 5, 3, 7}},
      {{1, 1, 129}, {3, 1, 1}, {3, 1, 129}},
  };
  for (const Case& c : cases) {
    for (TensorDType dtype : kDtypes) {
      Graph g;
      const NodeId a = g.input(c.a, dtype);
      const NodeId b = g.input(c.b, dtype);
      const NodeId y = g.push(ops::Sub{a, b}, c.out, TensorDType::F64);
      const DynamicTensor av = tensor_of(c.a, cyclic(count_of(c.a), 5), dtype);
      std::vector<double> bvals(count_of(c.b));
      for (uint64_t i = 0; i < bvals.size(); ++i) bvals[i] = static_cast<double>(i) * 1.5;
      const DynamicTensor bv = tensor_of(c.b, bvals, dtype);
      auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same_bits(*got, av.sub(bv))) << text::shape(c.a) << " and " << text::shape(c.b);
    }
  }
}

TEST(FusionLoadStep, BoolInputsReadAsOneAndZero) {
  Graph g;
  const NodeId a = g.input({4}, TensorDType::Bool);
  const NodeId b = g.input({1}, TensorDType::Bool);
  const NodeId y = g.push(ops::Add{a, b}, {4}, TensorDType::F64);
  const DynamicTensor av = DynamicTensor::from_bool({4}, {0, 1, 7, 255});
  const DynamicTensor bv = DynamicTensor::from_bool({1}, {2});
  auto got = run_fused(g, {y}, table(g, {{a, av}, {b, bv}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data().into_vec(), (std::vector<double>{1.0, 2.0, 2.0, 2.0}));
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir::fusion {
namespace {

std::string panic_of(const Step& step, fusion::Run run) {
  try {
    step(run);
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(FusionStepFaults, BrokenInvariantsArePanicsNotErrors) {
  const Instruction add{Instruction::Binary{Source::reg(0), Source::input(0), Source::uniform(1),
                                            BinaryOp::Add, 0, TensorDType::F64}};
  const Step step = Step::compile(add, {}, /*uniform_count=*/2);
  std::vector<double> frame(2 + kTileLanes, 0.0);
  const std::vector<float> f32(4, 1.0f);
  const std::vector<double> f64(4, 1.0);
  const Shape shape{4};
  bool nan = false;
  const ResolvedInput as_f32[] = {{shape, TensorDType::F32, f32.data(), 4}};
  const ResolvedInput as_f64[] = {{shape, TensorDType::F64, f64.data(), 4}};
  EXPECT_EQ(panic_of(step, fusion::Run{as_f32, {}, shape, &nan, frame.data(), frame.size(), 0, 4}),
            "internal error: entered unreachable code: only float64 inputs are read in place");
  EXPECT_EQ(panic_of(step, fusion::Run{{}, {}, shape, &nan, frame.data(), frame.size(), 0, 4}),
            "inputs are resolved before a run");
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), 1, 0, 1}),
            "assertion failed: offset < self.frame_len");
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), 4, 0, 4}),
            "assertion failed: offset + self.len <= self.frame_len");
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), frame.size(), 2, 4}),
            "index out of bounds: the len is 4 but the index is 6");
  EXPECT_EQ(panic_of(step, fusion::Run{as_f64, {}, shape, &nan, frame.data(), frame.size(), 0, 4}),
            "no panic");
  EXPECT_EQ(frame[2], 1.0);
}

TEST(FusionStepFaults, AnEmptyTileWritesNothing) {
  const Instruction mul{Instruction::Binary{Source::reg(0), Source::uniform(0), Source::uniform(1),
                                            BinaryOp::Mul, 0, TensorDType::F64}};
  const Step step = Step::compile(mul, {}, 2);
  std::vector<double> frame(2 + kTileLanes, -1.0);
  frame[0] = kNaN;
  frame[1] = kNaN;
  bool nan = false;
  fusion::Run run{{}, {}, {}, &nan, frame.data(), frame.size(), 0, 0};
  step(run);
  EXPECT_FALSE(nan);
  EXPECT_EQ(frame[2], -1.0);
  run.len = 1;
  step(run);
  EXPECT_TRUE(nan);
  EXPECT_TRUE(std::isnan(frame[2]));
  EXPECT_EQ(frame[3], -1.0);  // one lane written, no more
}

}  // namespace
}  // namespace karvel::tensor_ir::fusion
