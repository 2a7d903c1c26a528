// The linear-algebra derivative rules beyond what the oracle checks: their
// refusals, the gap matrices at repeated values, and the exact zeros of the
// wide QR rules.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/derivative_builders.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;

// Flattens a tensor's storage into doubles in row-major order.
std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

TEST(LinalgDerivatives, Refusals) {
  // Shared ending of the refusals for the complete QR and full SVD kinds.
  const std::string suffix =
      " is not differentiable: the extra orthonormal columns that complete the basis are not "
      "unique; use the reduced decomposition";
  struct Row {
    LinalgKind kind;
    Shape shape;
    std::string message;
  };
  const Row rows[] = {
      {LinalgKind::QrQComplete, {3, 2}, "qr_q_complete" + suffix},
      {LinalgKind::SvdUFull, {3, 2}, "svd_u_full" + suffix},
      {LinalgKind::SvdVhFull, {2, 3}, "svd_vh_full" + suffix},
      {LinalgKind::QrR, {3}, "expected a stack of matrices, got shape [3]"},
      {LinalgKind::SvdS, {3}, "expected a stack of matrices, got shape [3]"},
  };
  for (const Row& row : rows) {
    TensorIr g;
    NodeId a = g.input_typed("a", row.shape, TensorDType::F64);
    NodeId t = g.input_typed("t", row.shape, TensorDType::F64);
    // Both modes refuse before appending anything.
    EXPECT_EQ(error_message([&] { g.linalg_jvp(a, a, t, row.kind); }), row.message);
    EXPECT_EQ(error_message([&] { g.linalg_vjp(a, a, t, row.kind); }), row.message);
    // Only the two inputs remain after both refusals.
    EXPECT_EQ(g.node_count(), 2u);
  }
  // The complete kinds behave as the reduced ones where they coincide.
  TensorIr g;
  NodeId wide = g.input_typed("a", {2, 3}, TensorDType::F64);
  // A wide [2, 3] input has a 2x2 U whether full or reduced, so the full kind is differentiated
  // there.
  EXPECT_NO_THROW(
      g.linalg_vjp(wide, wide, g.linalg(wide, LinalgKind::SvdUFull), LinalgKind::SvdUFull));
  TensorIr h;
  NodeId q = h.input_typed("q", {3, 3}, TensorDType::F64);
  // The tall QR cotangent needs gQ, gR or both; with neither the call is refused and appends
  // nothing.
  EXPECT_EQ(error_message([&] { h.qr_tall_vjp(q, q, std::nullopt, std::nullopt); }),
            "QR cotangent requires at least one output");
  EXPECT_EQ(h.node_count(), 1u);
  NodeId scalar = h.input_typed("s", {}, TensorDType::F64);
  // Rank-zero inputs are refused by both gap builders before any node is added.
  EXPECT_EQ(error_message([&] { h.svd_gap_reciprocals(scalar); }),
            "singular values have rank at least one");
  EXPECT_EQ(error_message([&] { h.eigh_gap_reciprocals(scalar); }),
            "eigenvalues have rank at least one");
}

// The sign of the determinant is piecewise constant. The VJP returns no contribution and appends
// nothing, while the JVP returns a zero of the batch shape [2] in the input's float32 dtype.
TEST(LinalgDerivatives, DetSignHasNoReverseContributionAndZeroTangent) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 3, 3}, TensorDType::F32);
  NodeId u = g.linalg(a, LinalgKind::DetSign);
  const size_t before = g.node_count();
  EXPECT_FALSE(g.linalg_vjp(a, u, u, LinalgKind::DetSign).has_value());
  EXPECT_EQ(g.node_count(), before);
  NodeId t = g.linalg_jvp(a, u, a, LinalgKind::DetSign);
  EXPECT_EQ(g.node(t).shape, (Shape{2}));
  EXPECT_EQ(g.node(t).dtype, TensorDType::F32);
}

TEST(LinalgDerivatives, GapReciprocalsAtRepeatedValues) {
  TensorIr g;
  NodeId s = g.input_typed("s", {3}, TensorDType::F64);
  NodeId f = g.svd_gap_reciprocals(s);
  NodeId e = g.eigh_gap_reciprocals(s);
  // s = [2, 2, 1] has a repeated pair at positions 0 and 1.
  TensorValueMap inputs{{"s", DynamicTensor(Shape{3}, {2.0, 2.0, 1.0})}};
  // F[i][j] = 1/(s_j^2 - s_i^2), 0 on the diagonal and for the equal pair.
  EXPECT_EQ(values_of(oracle::evaluate(g, f, inputs)),
            (std::vector<double>{0, 0, -1.0 / 3, 0, 0, -1.0 / 3, 1.0 / 3, 1.0 / 3, 0}));
  // E[i][j] = 1/(w_j - w_i): only the diagonal is guarded.
  std::vector<double> ev = values_of(oracle::evaluate(g, e, inputs));
  EXPECT_EQ(ev[0], 0.0);
  // E[0][1] = 1/(2 - 2) is left infinite, E[0][2] = 1/(1 - 2) = -1 and E[2][0] = 1/(2 - 1) = 1.
  EXPECT_TRUE(std::isinf(ev[1]));
  EXPECT_EQ(ev[2], -1.0);
  EXPECT_EQ(ev[6], 1.0);
}

// For a wide [2, 3] input Q is 2x2 and R is 2x3. The third column of the gradient is checked
// separately for each cotangent.
TEST(LinalgDerivatives, WideQrCotangentColumns) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 3}, TensorDType::F64);
  NodeId gq = g.input_typed("gq", {2, 2}, TensorDType::F64);
  NodeId gr = g.input_typed("gr", {2, 3}, TensorDType::F64);
  NodeId q = g.linalg(a, LinalgKind::QrQ);
  NodeId r = g.linalg(a, LinalgKind::QrR);
  NodeId from_q = *g.linalg_vjp(a, q, gq, LinalgKind::QrQ);
  NodeId from_r = *g.linalg_vjp(a, r, gr, LinalgKind::QrR);
  // Q times the 2x1 slice matrix_columns(gr, 2, 1), the reference for the R cotangent's last
  // column.
  NodeId q_times_gr2 = g.matmul(q, g.matrix_columns(gr, 2, 1));
  TensorValueMap inputs{{"a", DynamicTensor(Shape{2, 3}, {2, 1, 0.5, -1, 3, 0.25})},
                        {"gq", DynamicTensor(Shape{2, 2}, {0.3, -0.7, 1.1, 0.4})},
                        {"gr", DynamicTensor(Shape{2, 3}, {0.5, 0.2, -0.9, 0.6, -0.1, 0.8})}};
  std::vector<double> vq = values_of(oracle::evaluate(g, from_q, inputs));
  // Flat indices 2 and 5 are column 2 of the [2, 3] result; the gQ contribution there is exactly
  // 0.
  EXPECT_EQ(vq[2], 0.0);
  EXPECT_EQ(vq[5], 0.0);
  std::vector<double> vr = values_of(oracle::evaluate(g, from_r, inputs));
  std::vector<double> expected = values_of(oracle::evaluate(g, q_times_gr2, inputs));
  // The gR contribution in that column equals the reference exactly, not just within a tolerance.
  EXPECT_EQ(vr[2], expected[0]);
  EXPECT_EQ(vr[5], expected[1]);
}

TEST(LinalgDerivatives, QrTallVjpWithOnlyTheRCotangent) {
  TensorIr g;
  NodeId q = g.input_typed("q", {3, 3}, TensorDType::F32);
  NodeId r = g.input_typed("r", {3, 3}, TensorDType::F32);
  NodeId gr = g.input_typed("gr", {3, 3}, TensorDType::F32);
  g.qr_tall_vjp(q, r, std::nullopt, gr);
  std::string text = g.lower_text();
  // 0 - gR * R^T with a weak scalar zero appended after the product.
  EXPECT_NE(text.find("%3 = transpose(%0"), std::string::npos);
  EXPECT_NE(text.find("%5 = matmul(%2, %4) : tensor<3x3xf32>\n"
                      "%6 = constant[value=0] : tensor<f64>\n"
                      "%7 = cast(%6) : tensor<f32>\n"
                      "%8 = sub(%7, %5) : tensor<3x3xf32>"),
            std::string::npos)
      << text;
}

TEST(LinalgDerivatives, LogAbsDetGradientIsTheInverseTranspose) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 2, 2}, TensorDType::F64);
  NodeId c = g.input_typed("c", {2}, TensorDType::F64);
  NodeId u = g.linalg(a, LinalgKind::LogAbsDet);
  NodeId grad = *g.linalg_vjp(a, u, c, LinalgKind::LogAbsDet);
  TensorValueMap inputs{{"a", DynamicTensor(Shape{2, 2, 2}, {2, 1, 1, 3, 1, 0, 0, 4})},
                        {"c", DynamicTensor(Shape{2}, {1.0, 2.0})}};
  // [[2, 1], [1, 3]]^-T = [[0.6, -0.2], [-0.2, 0.4]]; 2 * diag(1, 0.25).
  std::vector<double> v = values_of(oracle::evaluate(g, grad, inputs));
  const std::vector<double> expected{0.6, -0.2, -0.2, 0.4, 2.0, 0.0, 0.0, 0.5};
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], expected[i], 1e-15) << i;
}

}  // namespace
}  // namespace karvel::tensor_ir
