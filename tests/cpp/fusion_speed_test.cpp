// Fused programs whose result register lives in the output itself: values
// that the body keeps reading after writing them, float64 results and
// float32 chains on floats, over ragged tile counts, against the host
// kernels bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "fusion_test_util.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/fusion/step_kernels.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using fusion::build_program;
using testing::Graph;
using testing::same_bits;
using testing::table;

std::vector<double> wave(uint64_t n, double scale) {
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = std::cos(static_cast<double>(i) * scale) * 2.5;
  if (n > 3) {
    v[1] = -0.0;
    v[2] = 4.9e-324;  // a denormal
    v[3] = -INFINITY;
  }
  return v;
}

TEST(FusionSpeed, InPlaceResultsGiveTheHostKernelsBits) {
  for (uint64_t n : {1u, 7u, 256u, 257u, 700u, 1031u}) {
    for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      // t = x * x; u = t + y; v = u * t; w = v - u; out = w / t: every value
      // read again after the step that makes it.
      Graph g;
      const NodeId x = g.input({n}, dtype);
      const NodeId y = g.input({n}, dtype);
      const NodeId t = g.push(ops::Mul{x, x}, {n}, dtype);
      const NodeId u = g.push(ops::Add{t, y}, {n}, dtype);
      const NodeId v = g.push(ops::Mul{u, t}, {n}, dtype);
      const NodeId w = g.push(ops::Sub{v, u}, {n}, dtype);
      const NodeId out = g.push(ops::Div{w, t}, {n}, dtype);
      auto program = build_program(g.nodes, std::vector<NodeId>{t, u, v, w, out});
      ASSERT_TRUE(program);
      const DynamicTensor xv = DynamicTensor({n}, wave(n, 0.41)).into_dtype(dtype);
      const DynamicTensor yv = DynamicTensor({n}, wave(n, 1.7)).into_dtype(dtype);
      auto got = program->evaluate(table(g, {{x, xv}, {y, yv}}));
      ASSERT_TRUE(got);
      const DynamicTensor tv = xv.mul(xv).into_dtype(dtype);
      const DynamicTensor uv = tv.add(yv).into_dtype(dtype);
      const DynamicTensor vv = uv.mul(tv).into_dtype(dtype);
      const DynamicTensor wv = vv.sub(uv).into_dtype(dtype);
      const DynamicTensor want = wv.div(tv).into_dtype(dtype);
      EXPECT_TRUE(same_bits(*got, want)) << "length " << n << " " << dtype_text(dtype);
      // A second run on the same thread gives the same bits.
      auto again = program->evaluate(table(g, {{x, xv}, {y, yv}}));
      ASSERT_TRUE(again);
      EXPECT_TRUE(same_bits(*again, want));
    }
  }
}

struct UnpairedSteps {
  UnpairedSteps() { fusion::detail::force_unpaired_steps(true); }
  ~UnpairedSteps() { fusion::detail::force_unpaired_steps(false); }
};

// The lane forms of the steps, widest first; a form the processor lacks runs
// as the widest one it has.
enum class Form { Avx512, Avx2, Baseline };
const Form kForms[] = {Form::Avx512, Form::Avx2, Form::Baseline};
const char* form_text(Form form) {
  switch (form) {
    case Form::Avx512:
      return "avx512";
    case Form::Avx2:
      return "avx2";
    case Form::Baseline:
      break;
  }
  return "baseline";
}
struct FormForced {
  explicit FormForced(Form form) {
    fusion::detail::force_avx2_lanes(form == Form::Avx2);
    fusion::detail::force_baseline_lanes(form == Form::Baseline);
  }
  ~FormForced() {
    fusion::detail::force_avx2_lanes(false);
    fusion::detail::force_baseline_lanes(false);
  }
};

// A program's result in the baseline form: the plain reference that every
// wider form must match.
std::optional<DynamicTensor> baseline_result(const fusion::FusedProgram& program,
                                             std::span<const std::optional<DynamicTensor>> values) {
  FormForced plain(Form::Baseline);
  return program.evaluate(values);
}

TensorOp arithmetic(int op, NodeId a, NodeId b) {
  switch (op) {
    case 0:
      return ops::Add{a, b};
    case 1:
      return ops::Sub{a, b};
    case 2:
      return ops::Mul{a, b};
    default:
      return ops::Div{a, b};
  }
}

// Lanes with NaNs at chosen places, infinities, signed zeros and a denormal.
std::vector<double> with_nans(uint64_t n, double scale, std::initializer_list<uint64_t> nans) {
  std::vector<double> v = wave(n, scale);
  for (uint64_t i : nans)
    if (i < n) v[i] = NAN;
  return v;
}

// t = first(a, b) read only by out = second(t, c) (or c, t, or t, t): the two
// run as one pair step, which must give the bits and the NaN flag of the two
// steps one after the other, for every pair of +, -, x and / and every kind
// of operand: tiles, a constant and a one-element input (uniforms), float32
// chains on floats and float64.
TEST(FusionSpeed, PairStepsGiveTheBitsOfTheirStepsOneByOne) {
  enum Second { kLeftTile, kLeftUniform, kRightTile, kRightUniform, kBoth };
  // NaN places of x, y and the uniform input: none shared; shared by x and y
  // (the first operation of two tiles raises the flag); a NaN uniform.
  struct Inputs {
    std::initializer_list<uint64_t> x_nans, y_nans;
    double u;
  };
  const Inputs inputs[] = {{{}, {}, -0.75}, {{3, 10}, {10, 17}, 2.5}, {{3}, {17}, NAN}};
  uint64_t paired = 0;
  for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    for (uint64_t n : {5u, 300u}) {
      for (int op1 = 0; op1 < 4; ++op1) {
        for (int op2 = 0; op2 < 4; ++op2) {
          for (int first = 0; first < 3; ++first) {  // tile-tile, tile-uniform, uniform-tile
            for (int second = kLeftTile; second <= kBoth; ++second) {
              Graph g;
              const NodeId x = g.input({n}, dtype);
              const NodeId y = g.input({n}, dtype);
              const NodeId u = g.input({1}, dtype);
              const NodeId k = g.scalar(1.5, dtype);
              const NodeId a = first == 2 ? k : x;
              const NodeId b = first == 1 ? k : y;
              const NodeId t = g.push(arithmetic(op1, a, b), {n}, dtype);
              NodeId l = t;
              NodeId r = t;
              if (second == kLeftTile) r = x;
              if (second == kLeftUniform) r = u;
              if (second == kRightTile) l = y;
              if (second == kRightUniform) l = u;
              const NodeId out = g.push(arithmetic(op2, l, r), {n}, dtype);
              const std::vector<NodeId> members{k, t, out};
              auto program = build_program(g.nodes, members);
              std::optional<fusion::FusedProgram> unpaired;
              {
                UnpairedSteps forced;
                unpaired = build_program(g.nodes, members);
              }
              ASSERT_TRUE(program && unpaired);
              paired += program->body.size() < unpaired->body.size();
              for (const Inputs& in : inputs) {
                const auto table_of = [&] {
                  return table(
                      g, {{x, DynamicTensor({n}, with_nans(n, 0.41, in.x_nans)).into_dtype(dtype)},
                          {y, DynamicTensor({n}, with_nans(n, 1.7, in.y_nans)).into_dtype(dtype)},
                          {u, DynamicTensor({1}, std::vector<double>{in.u}).into_dtype(dtype)}});
                };
                const std::string where =
                    std::string(dtype_text(dtype)) + " n=" + std::to_string(n) + " ops " +
                    std::to_string(op1) + std::to_string(op2) + " forms " + std::to_string(first) +
                    std::to_string(second) + " u=" + std::to_string(in.u);
                const auto want = unpaired->evaluate(table_of());
                for (bool baseline : {false, true}) {
                  // The pair's lanes in their AVX2 and their baseline form.
                  fusion::detail::force_baseline_lanes(baseline);
                  const auto got = program->evaluate(table_of());
                  fusion::detail::force_baseline_lanes(false);
                  ASSERT_EQ(got.has_value(), want.has_value()) << where << " " << baseline;
                  if (got) {
                    EXPECT_TRUE(same_bits(*got, *want)) << where << " " << baseline;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // Every program above but those whose two operations read only uniforms
  // ran a pair step.
  EXPECT_EQ(paired, 2u * 2u * 16u * 3u * 5u);
}

// Single float32 steps on floats and single float64 steps, with a uniform
// on either side (signed zeros, a NaN) and tiles holding NaNs, infinities and
// denormals, in both lane forms: every lane is the float64 result (rounded to
// float32 for float32), and Add and Mul raise the flag exactly where both
// operands are NaN.
TEST(FusionSpeed, SingleStepsGiveTheFloat64Result) {
  const double uniforms[] = {-0.0, 0.0, 1.5, NAN};
  for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    const bool narrow = dtype == TensorDType::F32;
    const auto rounded = [narrow](double v) {
      return narrow ? static_cast<double>(static_cast<float>(v)) : v;
    };
    for (uint64_t n : {5u, 300u}) {
      for (int op = 0; op < 4; ++op) {
        for (double u : uniforms) {
          for (bool uniform_left : {false, true}) {
            Graph g;
            const NodeId x = g.input({n}, dtype);
            const NodeId k = g.scalar(u, dtype);
            const NodeId out =
                g.push(uniform_left ? arithmetic(op, k, x) : arithmetic(op, x, k), {n}, dtype);
            auto program = build_program(g.nodes, std::vector<NodeId>{k, out});
            ASSERT_TRUE(program);
            const std::vector<double> xs = with_nans(n, 0.7, {4, 260});
            const DynamicTensor xv = DynamicTensor({n}, xs).into_dtype(dtype);
            std::vector<double> want(n);
            bool flag = false;
            for (uint64_t i = 0; i < n; ++i) {
              const double a = rounded(uniform_left ? u : xs[i]);
              const double b = rounded(uniform_left ? xs[i] : u);
              want[i] = rounded(op == 0 ? a + b : op == 1 ? a - b : op == 2 ? a * b : a / b);
              flag |= (op == 0 || op == 2) && std::isnan(a) && std::isnan(b);
            }
            const DynamicTensor expected = DynamicTensor({n}, want).into_dtype(dtype);
            for (bool baseline : {false, true}) {
              fusion::detail::force_baseline_lanes(baseline);
              const auto got = program->evaluate(table(g, {{x, xv}}));
              fusion::detail::force_baseline_lanes(false);
              const std::string where = std::string(dtype_text(dtype)) + " op " +
                                        std::to_string(op) + " u=" + std::to_string(u) + " left " +
                                        std::to_string(uniform_left) + " n=" + std::to_string(n) +
                                        " baseline " + std::to_string(baseline);
              ASSERT_EQ(got.has_value(), !flag) << where;
              if (got) {
                EXPECT_TRUE(same_bits(*got, expected)) << where;
              }
            }
          }
        }
      }
    }
  }
}

// A pair whose destination is a register the first instruction reads (free
// again once it has run): the flag must still be raised exactly where an Add
// or Mul has two NaN operands, not where the overwritten operand and the
// other one now both hold NaN.
TEST(FusionSpeed, PairOverwritingAnOperandKeepsTheExactFlag) {
  const uint64_t n = 300;
  for (int op1 : {0, 2}) {
    Graph g;
    const NodeId x = g.input({n});
    const NodeId y = g.input({n});
    const NodeId z = g.input({n});
    const NodeId e = g.exp(x);
    const NodeId t = g.push(arithmetic(op1, e, y), {n}, TensorDType::F64);
    const NodeId out = g.push(ops::Sub{t, z}, {n}, TensorDType::F64);
    const std::vector<NodeId> members{e, t, out};
    auto draft = fusion::draft_program(g.nodes, members);
    ASSERT_TRUE(draft);
    ASSERT_EQ(draft->body.size(), 3u);
    // The subtraction writes the register that held exp(x).
    EXPECT_EQ(std::get<fusion::Source::Register>(draft->body[2].destination().kind).index,
              std::get<fusion::Source::Register>(draft->body[0].destination().kind).index);
    auto program = build_program(g.nodes, members);
    std::optional<fusion::FusedProgram> unpaired;
    {
      UnpairedSteps forced;
      unpaired = build_program(g.nodes, members);
    }
    ASSERT_TRUE(program && unpaired);
    EXPECT_EQ(program->body.size(), 2u);
    // y NaN where exp(x) is not: no Add or Mul meets two NaNs, though the
    // destination lane (the old exp(x)) ends up NaN next to y's NaN. Then a
    // lane where x and y are both NaN raises the flag.
    for (bool both : {false, true}) {
      std::vector<double> xs = wave(n, 0.3);
      std::vector<double> ys = wave(n, 0.9);
      std::vector<double> zs = wave(n, 1.1);
      ys[7] = NAN;
      ys[290] = NAN;
      zs[7] = NAN;
      if (both) xs[290] = NAN;
      const auto values = table(
          g,
          {{x, DynamicTensor({n}, xs)}, {y, DynamicTensor({n}, ys)}, {z, DynamicTensor({n}, zs)}});
      const auto want = unpaired->evaluate(values);
      ASSERT_EQ(want.has_value(), !both);
      for (bool baseline : {false, true}) {
        fusion::detail::force_baseline_lanes(baseline);
        const auto got = program->evaluate(values);
        fusion::detail::force_baseline_lanes(false);
        ASSERT_EQ(got.has_value(), want.has_value()) << op1 << " " << both << " " << baseline;
        if (got) {
          EXPECT_TRUE(same_bits(*got, *want)) << op1 << " " << baseline;
        }
      }
    }
  }
}

// A comparison read only as the condition of the next select runs with it:
// every comparison kind, tiles and uniforms on every side, NaNs, signed
// zeros and ties, in both lane forms, against the two steps one by one
// (bits of the chosen lanes included), for float64 and float32 regions.
TEST(FusionSpeed, CompareSelectStepsGiveTheBitsOfTheirStepsOneByOne) {
  const uint64_t n = 300;
  uint64_t fused = 0;
  for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    for (int kind = 0; kind <= static_cast<int>(TensorComparison::NotEqual); ++kind) {
      for (int compare_form = 0; compare_form < 3; ++compare_form) {  // TT, TU, UT
        for (int select_form = 0; select_form < 4; ++select_form) {   // bit 0: t, bit 1: f uniform
          Graph g;
          const NodeId x = g.input({n}, dtype);
          const NodeId y = g.input({n}, dtype);
          const NodeId k = g.scalar(-0.0, dtype);
          const NodeId u = g.scalar(2.5, dtype);
          const NodeId a = compare_form == 2 ? k : x;
          const NodeId b = compare_form == 1 ? k : y;
          const NodeId c = g.push(ops::Compare{a, b, static_cast<TensorComparison>(kind)}, {n},
                                  TensorDType::Bool);
          const NodeId t = (select_form & 1) != 0 ? u : y;
          const NodeId f = (select_form & 2) != 0 ? k : x;
          const NodeId out = g.push(ops::Where{c, t, f}, {n}, dtype);
          const std::vector<NodeId> members{k, u, c, out};
          auto program = build_program(g.nodes, members);
          std::optional<fusion::FusedProgram> unpaired;
          {
            UnpairedSteps forced;
            unpaired = build_program(g.nodes, members);
          }
          ASSERT_TRUE(program && unpaired);
          // A float32 input is loaded by a step of its own, which may take
          // over a register the comparison reads and so keep the two apart;
          // the float64 inputs are read in place.
          if (dtype == TensorDType::F64) fused += program->body.size() < unpaired->body.size();
          std::vector<double> xs = with_nans(n, 0.41, {3, 10});
          std::vector<double> ys = with_nans(n, 1.7, {10, 17});
          for (uint64_t i = 20; i < 40; ++i) ys[i] = xs[i];  // ties
          ys[41] = 0.0;
          xs[41] = -0.0;
          const auto values = table(g, {{x, DynamicTensor({n}, xs).into_dtype(dtype)},
                                        {y, DynamicTensor({n}, ys).into_dtype(dtype)}});
          const auto want = unpaired->evaluate(values);
          ASSERT_TRUE(want);
          for (bool baseline : {false, true}) {
            fusion::detail::force_baseline_lanes(baseline);
            const auto got = program->evaluate(values);
            fusion::detail::force_baseline_lanes(false);
            ASSERT_TRUE(got);
            EXPECT_TRUE(same_bits(*got, *want))
                << dtype_text(dtype) << " kind " << kind << " forms " << compare_form << select_form
                << " baseline " << baseline;
          }
        }
      }
    }
  }
  EXPECT_EQ(fused, 6u * 3u * 4u);
}

// Steps between a value and its one reader run first when none of them
// writes a register the value's instruction reads; one that does keeps the
// two apart.
TEST(FusionSpeed, StepsBetweenAPairRunFirstUnlessTheyOverwriteItsOperands) {
  const uint64_t n = 300;
  for (bool overwrite : {false, true}) {
    Graph g;
    const NodeId x = g.input({n});
    const NodeId y = g.input({n});
    const NodeId z = g.input({n});
    // overwrite: t reads exp(x)'s register, which exp(z) takes over once t
    // has read it. Otherwise t reads the inputs in place.
    const NodeId e = g.exp(x);
    const NodeId t = g.push(ops::Mul{overwrite ? e : x, y}, {n}, TensorDType::F64);
    const NodeId m = g.exp(z);
    const NodeId out = g.push(ops::Add{t, m}, {n}, TensorDType::F64);
    const std::vector<NodeId> members =
        overwrite ? std::vector<NodeId>{e, t, m, out} : std::vector<NodeId>{t, m, out};
    auto program = build_program(g.nodes, members);
    std::optional<fusion::FusedProgram> unpaired;
    {
      UnpairedSteps forced;
      unpaired = build_program(g.nodes, members);
    }
    ASSERT_TRUE(program && unpaired);
    EXPECT_EQ(program->body.size() + (overwrite ? 0 : 1), unpaired->body.size()) << overwrite;
    const auto values = table(g, {{x, DynamicTensor({n}, wave(n, 0.3))},
                                  {y, DynamicTensor({n}, wave(n, 0.9))},
                                  {z, DynamicTensor({n}, wave(n, 1.3))}});
    const auto want = unpaired->evaluate(values);
    const auto got = program->evaluate(values);
    ASSERT_TRUE(want && got);
    EXPECT_TRUE(same_bits(*got, *want)) << overwrite;
  }
}

// A first value with a reader besides the next instruction, or that is the
// output itself, keeps its own step.
TEST(FusionSpeed, AValueReadTwiceKeepsItsStep) {
  for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    Graph g;
    const NodeId x = g.input({9}, dtype);
    const NodeId t = g.push(ops::Mul{x, x}, {9}, dtype);
    const NodeId v = g.push(ops::Add{t, x}, {9}, dtype);
    const NodeId out = g.push(ops::Sub{v, t}, {9}, dtype);
    auto program = build_program(g.nodes, std::vector<NodeId>{t, v, out});
    ASSERT_TRUE(program);
    // t is read twice; v pairs with the subtraction.
    EXPECT_EQ(program->body.size(), 2u) << dtype_text(dtype);
    const DynamicTensor xv = DynamicTensor({9}, wave(9, 0.3)).into_dtype(dtype);
    auto got = program->evaluate(table(g, {{x, xv}}));
    ASSERT_TRUE(got);
    const DynamicTensor tv = xv.mul(xv).into_dtype(dtype);
    const DynamicTensor want = tv.add(xv).into_dtype(dtype).sub(tv).into_dtype(dtype);
    EXPECT_TRUE(same_bits(*got, want)) << dtype_text(dtype);
  }
}

// Runs of +, -, x and / where each value is read only by the next run as one
// chain step (a value kept in vector registers from the first operation to
// the last): random chains of every length up to past the longest chain step,
// with tiles, one-element inputs and constants (-0.0 among them) on either
// side, a value read twice, an exp(x) operand whose register the chain may
// write over, and NaNs that do and do not meet at an Add or Mul, early and in
// a late tile, over ragged lengths of one to five tiles (a chain of inputs and
// uniforms runs over all of them at once), in every lane form, against the
// steps one by one: the same bits and the same flag.
TEST(FusionSpeed, ChainStepsGiveTheBitsOfTheirStepsOneByOne) {
  std::mt19937_64 rng(57);
  uint64_t chained = 0;
  uint64_t programs = 0;
  for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    for (uint64_t length : {3u, 4u, 7u, 17u, 23u}) {
      for (int trial = 0; trial < 6; ++trial) {
        const uint64_t n = std::array<uint64_t, 6>{300, 37, 1031, 37, 300, 1031}[trial];
        const bool with_exp = trial >= 4 && dtype == TensorDType::F64;
        Graph g;
        const NodeId x = g.input({n}, dtype);
        const NodeId y = g.input({n}, dtype);
        const NodeId u = g.input({1}, dtype);
        const NodeId k = g.scalar(trial % 3 == 0 ? -0.0 : 1.25, dtype);
        std::vector<NodeId> members{k};
        NodeId e = x;
        if (with_exp) {
          e = g.exp(x);
          members.push_back(e);
        }
        const NodeId operands[] = {x, y, u, k, e};
        NodeId value = g.push(arithmetic(static_cast<int>(rng() % 4), e, y), {n}, dtype);
        members.push_back(value);
        for (uint64_t step = 1; step < length; ++step) {
          const NodeId other = operands[rng() % 5];
          const int op = static_cast<int>(rng() % 4);
          switch (rng() % 3) {
            case 0:
              value = g.push(arithmetic(op, value, other), {n}, dtype);
              break;
            case 1:
              value = g.push(arithmetic(op, other, value), {n}, dtype);
              break;
            default:
              value = g.push(arithmetic(op, value, value), {n}, dtype);
              break;
          }
          members.push_back(value);
        }
        auto program = build_program(g.nodes, members);
        std::optional<fusion::FusedProgram> unpaired;
        {
          UnpairedSteps forced;
          unpaired = build_program(g.nodes, members);
        }
        ASSERT_TRUE(program && unpaired);
        ++programs;
        chained += program->body.size() + 2 <= unpaired->body.size();
        struct Nans {
          std::initializer_list<uint64_t> x, y;
          double u;
        };
        // None; NaNs apart; x and y NaN at one lane (also in the fifth
        // tile); a NaN uniform.
        for (const Nans& nans :
             {Nans{{}, {}, 0.5}, Nans{{3, 40}, {17, 290}, -2.0}, Nans{{5, 33}, {5, 33}, 0.75},
              Nans{{1029}, {1029}, 0.75}, Nans{{}, {}, NAN}}) {
          const auto values =
              table(g, {{x, DynamicTensor({n}, with_nans(n, 0.37, nans.x)).into_dtype(dtype)},
                        {y, DynamicTensor({n}, with_nans(n, 1.3, nans.y)).into_dtype(dtype)},
                        {u, DynamicTensor({1}, std::vector<double>{nans.u}).into_dtype(dtype)}});
          const auto want = baseline_result(*unpaired, values);
          for (Form form : kForms) {
            std::optional<DynamicTensor> got;
            {
              FormForced forced(form);
              got = program->evaluate(values);
            }
            const std::string where = std::string(dtype_text(dtype)) + " length " +
                                      std::to_string(length) + " trial " + std::to_string(trial) +
                                      " u " + std::to_string(nans.u) + " " + form_text(form);
            ASSERT_EQ(got.has_value(), want.has_value()) << where;
            if (got) {
              EXPECT_TRUE(same_bits(*got, *want)) << where;
            }
          }
        }
      }
    }
  }
  // Most random programs hold a chain of three or more instructions.
  EXPECT_GT(chained, programs / 2);
}

// A chain over one input and constants, as the benchmarks run it: x * 1.5,
// + 0.5, * x, - 2.0, * 0.25, + x, / 3.0, then squared. The whole chain is one
// step that runs over every tile at once; its forms give the bits of the
// steps one by one at lengths around the block and tile edges, and a spoiled
// AVX-512 form (one bit of one lane flipped) is caught by that comparison.
TEST(FusionSpeed, AChainOfInputsAndConstantsSpansTheTilesInEveryForm) {
  for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    for (uint64_t n : {2u, 15u, 128u, 256u, 257u, 4099u}) {
      Graph g;
      const NodeId x = g.input({n}, dtype);
      std::vector<NodeId> members;
      const auto constant = [&](double value) {
        members.push_back(g.scalar(value, dtype));
        return members.back();
      };
      const auto push = [&](TensorOp op) {
        members.push_back(g.push(std::move(op), {n}, dtype));
        return members.back();
      };
      NodeId t = push(ops::Mul{x, constant(1.5)});
      t = push(ops::Add{t, constant(0.5)});
      t = push(ops::Mul{t, x});
      t = push(ops::Sub{t, constant(2.0)});
      t = push(ops::Mul{t, constant(0.25)});
      t = push(ops::Add{t, x});
      t = push(ops::Div{t, constant(3.0)});
      t = push(ops::Mul{t, t});
      std::sort(members.begin(), members.end());
      auto program = build_program(g.nodes, members);
      std::optional<fusion::FusedProgram> unpaired;
      {
        UnpairedSteps forced;
        unpaired = build_program(g.nodes, members);
      }
      ASSERT_TRUE(program && unpaired);
      ASSERT_EQ(program->body.size(), 1u) << dtype_text(dtype);
      EXPECT_TRUE(program->body.front().spans_tiles());
      EXPECT_TRUE(program->broadcasts.empty());
      // No NaN meets another at an Add or Mul: -infinity would give one, a
      // large value overflows to infinity in float32 instead.
      std::vector<double> xs = wave(n, 0.77);
      if (n > 3) xs[3] = 1e30;
      const auto values = table(g, {{x, DynamicTensor({n}, xs).into_dtype(dtype)}});
      const auto want = baseline_result(*unpaired, values);
      ASSERT_TRUE(want);
      for (Form form : kForms) {
        const std::string where =
            std::string(dtype_text(dtype)) + " n " + std::to_string(n) + " " + form_text(form);
        FormForced forced(form);
        const auto got = program->evaluate(values);
        ASSERT_TRUE(got) << where;
        EXPECT_TRUE(same_bits(*got, *want)) << where;
      }
      if (!fusion::detail::wide512_lanes()) continue;
      fusion::detail::spoil_wide512_chains(true);
      const auto spoiled = program->evaluate(values);
      fusion::detail::spoil_wide512_chains(false);
      ASSERT_TRUE(spoiled);
      EXPECT_FALSE(same_bits(*spoiled, *want)) << dtype_text(dtype) << " n " << n;
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
