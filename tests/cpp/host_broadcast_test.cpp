// Broadcasting elementwise host kernels: arithmetic, comparisons, select,
// in-place accumulation and the unary maps.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/elementwise/scalar_ops.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

// Element (i, j) of a row-major [rows, cols] reference built by a closure.
template <class F>
std::vector<double> table(uint64_t rows, uint64_t cols, F f) {
  std::vector<double> out;
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) out.push_back(f(i, j));
  return out;
}

TEST(HostBroadcast, ArithmeticBroadcastsRowAndColumn) {
  const DynamicTensor col(Shape{2, 1}, {10.0, 20.0});
  const DynamicTensor row(Shape{1, 3}, {1.0, 2.0, 3.0});
  const DynamicTensor sum = col.add(row);
  EXPECT_EQ(sum.shape(), (Shape{2, 3}));
  EXPECT_EQ(sum.dtype(), TensorDType::F64);
  EXPECT_EQ(values(sum), table(2, 3, [](auto i, auto j) { return 10.0 * (i + 1) + (j + 1); }));
  EXPECT_EQ(values(col.sub(row)),
            table(2, 3, [](auto i, auto j) { return 10.0 * (i + 1) - (j + 1.0); }));
  EXPECT_EQ(values(row.mul(col)),
            table(2, 3, [](auto i, auto j) { return (j + 1.0) * (10.0 * (i + 1)); }));
  EXPECT_EQ(values(col.div(row)),
            table(2, 3, [](auto i, auto j) { return 10.0 * (i + 1) / (j + 1.0); }));
}

TEST(HostBroadcast, GeneralWalkMatchesCoordinates) {
  // [2, 1, 3] against [4, 1]: every output (a, b, c) = lhs(a, 0, c) * 100 + rhs(b, 0).
  std::vector<double> l(6), r(4);
  for (int i = 0; i < 6; ++i) l[i] = i;
  for (int i = 0; i < 4; ++i) r[i] = 0.5 + i;
  const DynamicTensor lhs(Shape{2, 1, 3}, l);
  const DynamicTensor rhs(Shape{4, 1}, r);
  const DynamicTensor out = lhs.elementwise(rhs, [](double a, double b) { return a * 100.0 + b; });
  EXPECT_EQ(out.shape(), (Shape{2, 4, 3}));
  std::vector<double> expected;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 3; ++c) expected.push_back(l[a * 3 + c] * 100.0 + r[b]);
  EXPECT_EQ(values(out), expected);
  // A middle axis of extent 1 on one side, full on the other.
  const DynamicTensor mid(Shape{2, 3, 1}, l);
  const DynamicTensor out2 = mid.sub(DynamicTensor(Shape{1, 1, 2}, {0.25, 0.5}));
  std::vector<double> expected2;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 2; ++c) expected2.push_back(l[a * 3 + b] - (c == 0 ? 0.25 : 0.5));
  EXPECT_EQ(values(out2), expected2);
}

TEST(HostBroadcast, ShapeCasesAndErrors) {
  const DynamicTensor scalar(Shape{}, {2.0});
  const DynamicTensor v(Shape{4}, {1, 2, 3, 4});
  EXPECT_EQ(scalar.mul(v).shape(), (Shape{4}));
  EXPECT_EQ(values(scalar.sub(v)), (std::vector<double>{1, 0, -1, -2}));
  EXPECT_EQ(values(v.sub(scalar)), (std::vector<double>{-1, 0, 1, 2}));
  EXPECT_EQ(DynamicTensor(Shape{1, 1}, {1.0}).add(DynamicTensor(Shape{3}, {1, 2, 3})).shape(),
            (Shape{1, 3}));
  // One-element [1] against [2, 2] is broadcast, not the scalar shortcut shape.
  EXPECT_EQ(DynamicTensor(Shape{1}, {1.0}).add(DynamicTensor(Shape{2, 2}, {1, 2, 3, 4})).shape(),
            (Shape{2, 2}));
  EXPECT_EQ(error_message([] {
              DynamicTensor(Shape{2}, {1, 2}).add(DynamicTensor(Shape{3}, {1, 2, 3}));
            }),
            "cannot broadcast tensor shapes [2] and [3]");
}

TEST(HostBroadcast, MixedDtypesComputeInF64) {
  const DynamicTensor f = DynamicTensor::from_f32(Shape{2}, {0.1f, 16777216.0f});
  const DynamicTensor g = DynamicTensor::from_f32(Shape{2}, {0.2f, 1.0f});
  const DynamicTensor s = f.add(g);
  EXPECT_EQ(s.dtype(), TensorDType::F64);
  // float64 sums of the widened values, not float32 sums.
  EXPECT_EQ(values(s), (std::vector<double>{static_cast<double>(0.1f) + static_cast<double>(0.2f),
                                            16777217.0}));
  const DynamicTensor b = DynamicTensor::from_bool(Shape{2}, {1, 1});
  EXPECT_EQ(values(b.add(b)), (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(f.add(b).dtype(), TensorDType::F64);
}

TEST(HostBroadcast, DivisionIsIeee) {
  const DynamicTensor n(Shape{3}, {1.0, -1.0, 0.0});
  const std::vector<double> q = values(n.div(DynamicTensor(Shape{}, {0.0})));
  EXPECT_EQ(q[0], kInf);
  EXPECT_EQ(q[1], -kInf);
  EXPECT_TRUE(std::isnan(q[2]));
}

TEST(HostBroadcast, ComparisonKinds) {
  struct Case {
    TensorComparison kind;
    std::vector<double> expected;  // for pairs (1,2) (2,2) (3,2) (NaN,NaN) (+0,-0)
  };
  const DynamicTensor a(Shape{5}, {1, 2, 3, kNaN, 0.0});
  const DynamicTensor b(Shape{5}, {2, 2, 2, kNaN, -0.0});
  const Case cases[] = {
      {TensorComparison::Greater, {0, 0, 1, 0, 0}},
      {TensorComparison::GreaterEqual, {0, 1, 1, 0, 1}},
      {TensorComparison::Less, {1, 0, 0, 0, 0}},
      {TensorComparison::LessEqual, {1, 1, 0, 0, 1}},
      {TensorComparison::Equal, {0, 1, 0, 0, 1}},
      {TensorComparison::NotEqual, {1, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values(a.compare(b, c.kind)), c.expected) << comparison_name(c.kind);
  }
  EXPECT_EQ(values(a.greater(b)), cases[0].expected);
  EXPECT_EQ(values(DynamicTensor(Shape{}, {kNaN}).greater(DynamicTensor(Shape{}, {-kInf}))),
            (std::vector<double>{0.0}));
}

TEST(HostBroadcast, WhereSelect) {
  const DynamicTensor cond(Shape{3}, {kNaN, -0.0, 2.0});
  const DynamicTensor t(Shape{3}, {1, 2, 3});
  const DynamicTensor f(Shape{3}, {-1, -2, -3});
  EXPECT_EQ(values(DynamicTensor::where_select(cond, t, f)), (std::vector<double>{1, -2, 3}));

  const DynamicTensor c2(Shape{2, 1}, {1.0, 0.0});
  const DynamicTensor t2(Shape{3}, {1, 2, 3});
  const DynamicTensor f2(Shape{1, 3}, {-1, -2, -3});
  const DynamicTensor out = DynamicTensor::where_select(c2, t2, f2);
  EXPECT_EQ(out.shape(), (Shape{2, 3}));
  EXPECT_EQ(values(out), (std::vector<double>{1, 2, 3, -1, -2, -3}));
  // A bool condition and bool branches also give float64.
  const DynamicTensor bc = DynamicTensor::from_bool(Shape{2}, {0, 1});
  EXPECT_EQ(DynamicTensor::where_select(bc, bc, t2.reshape(Shape{3, 1})).shape(), (Shape{3, 2}));
  EXPECT_EQ(error_message([&] {
              DynamicTensor::where_select(c2, t2, DynamicTensor(Shape{4}, {1, 2, 3, 4}));
            }),
            "cannot broadcast tensor shapes [2, 3] and [4]");
}

TEST(HostBroadcast, WhereSelectWalkMatchesCoordinates) {
  // condition [2, 1, 4], on_true [3, 1], on_false [3, 4] give [2, 3, 4]; every
  // operand reuses its element along a different axis.
  std::vector<double> c(8), t(3), f(12);
  for (int i = 0; i < 8; ++i) c[i] = (i * 5) % 3 == 0 ? 0.0 : 1.0;
  for (int i = 0; i < 3; ++i) t[i] = 10.0 + i;
  for (int i = 0; i < 12; ++i) f[i] = -1.0 - i;
  const DynamicTensor out =
      DynamicTensor::where_select(DynamicTensor(Shape{2, 1, 4}, c), DynamicTensor(Shape{3, 1}, t),
                                  DynamicTensor::from_f32(Shape{3, 4}, {f.begin(), f.end()}));
  EXPECT_EQ(out.shape(), (Shape{2, 3, 4}));
  std::vector<double> expected;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int d = 0; d < 4; ++d) expected.push_back(c[a * 4 + d] != 0.0 ? t[b] : f[b * 4 + d]);
  EXPECT_EQ(values(out), expected);
  // Rank 0 throughout.
  EXPECT_EQ(values(DynamicTensor::where_select(DynamicTensor(Shape{}, {0.0}),
                                               DynamicTensor(Shape{}, {1.0}),
                                               DynamicTensor(Shape{}, {2.0}))),
            (std::vector<double>{2.0}));
}

TEST(HostBroadcast, AddAssignInPlaceLeavesSharersAlone) {
  DynamicTensor r(Shape{2}, {1.0, 2.0});
  const DynamicTensor other_holder = r;
  r.add_assign(DynamicTensor(Shape{2}, {10.0, 20.0}));
  EXPECT_EQ(values(r), (std::vector<double>{11.0, 22.0}));
  EXPECT_EQ(values(other_holder), (std::vector<double>{1.0, 2.0}));
  // Unshared now: accumulates into its own list.
  const double* list = r.storage().f64()->data();
  r.add_assign(DynamicTensor::from_bool(Shape{2}, {1, 0}));
  EXPECT_EQ(r.storage().f64()->data(), list);
  EXPECT_EQ(values(r), (std::vector<double>{12.0, 22.0}));
}

TEST(HostBroadcast, AddAssignGeneralPath) {
  DynamicTensor r(Shape{3}, {1, 2, 3});
  r.add_assign(DynamicTensor(Shape{2, 3}, {1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(r.shape(), (Shape{2, 3}));
  EXPECT_EQ(values(r), (std::vector<double>{2, 3, 4, 3, 4, 5}));

  DynamicTensor f = DynamicTensor::from_f32(Shape{2}, {1.0f, 2.0f});
  f.add_assign(DynamicTensor(Shape{2}, {0.5, 0.5}));
  EXPECT_EQ(f.dtype(), TensorDType::F64);
  EXPECT_EQ(values(f), (std::vector<double>{1.5, 2.5}));

  // A NaN operand sends the sum through add(): a new list even though unshared.
  DynamicTensor n(Shape{2}, {1.0, 2.0});
  const double* list = n.storage().f64()->data();
  n.add_assign(DynamicTensor(Shape{2}, {kNaN, 1.0}));
  EXPECT_NE(n.storage().f64()->data(), list);
  EXPECT_TRUE(std::isnan(values(n)[0]));
  EXPECT_EQ(values(n)[1], 3.0);

  DynamicTensor keep(Shape{2}, {1.0, 2.0});
  EXPECT_EQ(error_message([&] {
              keep.add_assign(DynamicTensor(Shape{3}, {1, 2, 3}));
            }),
            "cannot broadcast tensor shapes [2] and [3]");
  EXPECT_EQ(keep.shape(), (Shape{2}));
  EXPECT_EQ(values(keep), (std::vector<double>{1.0, 2.0}));
}

TEST(HostBroadcast, NegAndScale) {
  const DynamicTensor t(Shape{3}, {0.0, -2.5, kNaN});
  const std::vector<double> n = values(t.neg());
  EXPECT_EQ(bits(n[0]), bits(-0.0));
  EXPECT_EQ(n[1], 2.5);
  EXPECT_TRUE(std::signbit(n[2]) && std::isnan(n[2]));
  EXPECT_EQ(values(DynamicTensor::from_bool(Shape{1}, {1}).neg()), (std::vector<double>{-1.0}));
  EXPECT_EQ(values(t.scale(2.0))[1], -5.0);
  EXPECT_EQ(t.scale(2.0).dtype(), TensorDType::F64);
}

TEST(HostBroadcast, Powi) {
  const DynamicTensor t(Shape{4}, {kNaN, kInf, -2.0, 1.5});
  EXPECT_EQ(values(t.powi(0)), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(values(t.powi(3))[2], -8.0);
  EXPECT_EQ(values(t.powi(1))[3], 1.5);
  EXPECT_EQ(values(DynamicTensor(Shape{}, {-1.0}).powi(0x7fffffffu))[0], -1.0);
  // 1.1^13 by square-and-multiply, lowest bit first: x * x^4 * x^8.
  const double x = 1.1;
  const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
  EXPECT_EQ(bits(values(DynamicTensor(Shape{}, {x}).powi(13))[0]), bits((x * x4) * x8));
  EXPECT_EQ(error_message([&] { t.powi(0x80000000u); }),
            "powi exponent must fit in a signed 32-bit integer");
  // An odd exponent starts the running product at x itself (not 1.0 · x), so
  // exponent 1 hands back even a signalling NaN bit for bit.
  const double snan = std::bit_cast<double>(0x7ff0000000000001ull);
  EXPECT_EQ(bits(values(DynamicTensor(Shape{}, {snan}).powi(1))[0]), bits(snan));
  EXPECT_EQ(bits(elementwise::powi(snan, 1)), bits(snan));
  EXPECT_EQ(bits(elementwise::powi(x, 13)), bits((x * x4) * x8));
}

TEST(HostBroadcast, SqrtAndDerivatives) {
  const DynamicTensor t(Shape{5}, {-0.0, -1.0, kInf, 4.0, 2.0});
  const std::vector<double> r = values(t.sqrt());
  EXPECT_EQ(bits(r[0]), 0u);
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_EQ(r[2], kInf);
  EXPECT_EQ(r[3], 2.0);
  EXPECT_EQ(bits(r[4]), bits(std::pow(2.0, 0.5)));

  const DynamicTensor four(Shape{}, {4.0});
  EXPECT_EQ(values(four.sqrt_derivative(1))[0], 0.25);
  EXPECT_EQ(values(four.sqrt_derivative(2))[0], -0.03125);
  EXPECT_EQ(values(four.sqrt_derivative(3))[0], 0.375 * std::pow(4.0, -2.5));
  for (uint32_t k : {0u, 1u, 5u}) {
    EXPECT_EQ(bits(values(DynamicTensor(Shape{}, {-0.0}).sqrt_derivative(k))[0]), 0u);
    EXPECT_TRUE(std::isnan(values(DynamicTensor(Shape{}, {-kInf}).sqrt_derivative(k))[0]));
  }
  // Finite differences of the third derivative give the fourth.
  const double x = 1.7, h = 1e-4;
  const double d3p = values(DynamicTensor(Shape{}, {x + h}).sqrt_derivative(3))[0];
  const double d3m = values(DynamicTensor(Shape{}, {x - h}).sqrt_derivative(3))[0];
  EXPECT_NEAR((d3p - d3m) / (2 * h), values(DynamicTensor(Shape{}, {x}).sqrt_derivative(4))[0],
              1e-6);
  // The square root is pow(x, 0.5), which differs in the last bit from the
  // correctly rounded square root for some inputs; the exponent is read at
  // run time so the compiler cannot fold the reference.
  volatile double half = 0.5;
  const double odd = 0x1.8c39f36234463p-55;
  EXPECT_EQ(bits(values(DynamicTensor(Shape{}, {odd}).sqrt())[0]), bits(std::pow(odd, half)));
  const elementwise::SqrtDerivative d3 = elementwise::SqrtDerivative::of(3);
  EXPECT_EQ(d3.coefficient, 0.375);
  EXPECT_EQ(d3.exponent, -2.5);
  EXPECT_EQ(elementwise::SqrtDerivative::of(2).coefficient, -0.25);
  // A huge order stays cheap and gives the limit of the product.
  const double big = values(DynamicTensor(Shape{}, {1.0}).sqrt_derivative(0xffffffffu))[0];
  EXPECT_TRUE(std::isinf(big));
}

TEST(HostBroadcast, MapF64) {
  const DynamicTensor t = DynamicTensor::from_f32(Shape{2, 1}, {1.0f, 4.0f});
  const double offset = 0.5;
  const DynamicTensor m = t.map_f64([offset](double x) { return x * x + offset; });
  EXPECT_EQ(m.shape(), (Shape{2, 1}));
  EXPECT_EQ(values(m), (std::vector<double>{1.5, 16.5}));
  double (*fn)(double) = [](double x) { return -x; };
  EXPECT_EQ(values(t.map_f64(fn)), (std::vector<double>{-1.0, -4.0}));
}

// Three operands of 2^22 elements each broadcast to 2^66 elements: the
// element count overflows before anything is allocated.
TEST(HostBroadcast, WhereSelectElementCountOverflow) {
  const uint64_t k = uint64_t{1} << 22;
  const DynamicTensor a = DynamicTensor::from_bool(Shape{k, 1, 1}, std::vector<uint8_t>(k, 1));
  const DynamicTensor b = DynamicTensor::from_bool(Shape{1, k, 1}, std::vector<uint8_t>(k, 0));
  const DynamicTensor c = DynamicTensor::from_bool(Shape{1, 1, k}, std::vector<uint8_t>(k, 1));
  EXPECT_EQ(error_message([&] { DynamicTensor::where_select(a, b, c); }),
            "tensor element count overflows usize");
}

// The fixed arithmetic kernels against the same operations done per element,
// on every path of the walk (equal shapes, one-element operand either side,
// general broadcast), with signed zeros, infinities and NaN in the operands.
TEST(HostBroadcast, ArithmeticMatchesScalarOperationsOnEveryPath) {
  const std::vector<double> av{0.0, -0.0, 1.5, -kInf, kInf, 3.0};
  const std::vector<double> bv{-0.0, 0.0, -kInf, kInf, 0.1, kNaN};
  using Op = double (*)(double, double);
  const std::pair<Op, DynamicTensor (DynamicTensor::*)(const DynamicTensor&) const> ops[] = {
      {[](double a, double b) { return a + b; }, &DynamicTensor::add},
      {[](double a, double b) { return a - b; }, &DynamicTensor::sub},
      {[](double a, double b) { return a * b; }, &DynamicTensor::mul},
      {[](double a, double b) { return a / b; }, &DynamicTensor::div},
  };
  for (const auto& [op, kernel] : ops) {
    // Equal shapes.
    const std::vector<double> same =
        values((DynamicTensor(Shape{2, 3}, av).*kernel)(DynamicTensor(Shape{2, 3}, bv)));
    for (size_t i = 0; i < av.size(); ++i) {
      const double want = op(av[i], bv[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(same[i]));
      } else {
        EXPECT_EQ(bits(same[i]), bits(want)) << av[i] << " " << bv[i];
      }
    }
    // Each b element as a one-element lhs / rhs, and [2, 3] against [2, 1].
    for (size_t j = 0; j < bv.size(); ++j) {
      const DynamicTensor one(Shape{}, {bv[j]});
      const std::vector<double> l = values((one.*kernel)(DynamicTensor(Shape{6}, av)));
      const std::vector<double> r = values((DynamicTensor(Shape{6}, av).*kernel)(one));
      for (size_t i = 0; i < av.size(); ++i) {
        const double wl = op(bv[j], av[i]), wr = op(av[i], bv[j]);
        EXPECT_TRUE(std::isnan(wl) ? std::isnan(l[i]) : bits(l[i]) == bits(wl));
        EXPECT_TRUE(std::isnan(wr) ? std::isnan(r[i]) : bits(r[i]) == bits(wr));
      }
    }
    const std::vector<double> col{-0.0, kInf};
    const std::vector<double> g =
        values((DynamicTensor(Shape{2, 3}, av).*kernel)(DynamicTensor(Shape{2, 1}, col)));
    for (size_t i = 0; i < av.size(); ++i) {
      const double want = op(av[i], col[i / 3]);
      EXPECT_TRUE(std::isnan(want) ? std::isnan(g[i]) : bits(g[i]) == bits(want)) << i;
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
