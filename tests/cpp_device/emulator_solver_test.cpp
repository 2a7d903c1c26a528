// The emulated cuSOLVER against the LAPACK conventions, on a table of
// matrices (singular, rank-deficient, repeated eigenvalues, tall, wide, 1x1),
// each result checked by its defining property (P L U = A, Q R = A with Q
// orthonormal, A V = V diag(w), U S V^T = A) and devInfo read back from
// device memory.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "emulated_libraries.h"

namespace karvel::emu::device_testing {
namespace {

KARVEL_TEST_LIBRARY(Cusolver, api, "libcusolver.so", KARVEL_EMU_CUSOLVER_ENTRY_POINTS)

// A dense matrix, column-major with leading dimension `rows`.
struct Matrix {
  int rows = 0, columns = 0;
  std::vector<double> values;

  double& at(int i, int j) { return values[i + std::size_t(j) * rows]; }
  double at(int i, int j) const { return values[i + std::size_t(j) * rows]; }
};

Matrix from_rows(int rows, int columns, std::vector<double> row_major) {
  Matrix m{rows, columns, std::vector<double>(row_major.size())};
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) m.at(i, j) = row_major[i * columns + j];
  return m;
}

Matrix zeros(int rows, int columns) {
  return Matrix{rows, columns, std::vector<double>(std::size_t(rows) * columns, 0.0)};
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix c = zeros(a.rows, b.columns);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < b.columns; ++j)
      for (int l = 0; l < a.columns; ++l) c.at(i, j) += a.at(i, l) * b.at(l, j);
  return c;
}

Matrix transpose(const Matrix& a) {
  Matrix t = zeros(a.columns, a.rows);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.columns; ++j) t.at(j, i) = a.at(i, j);
  return t;
}

// The first `columns` columns of a column-major block with leading dimension `ld`.
Matrix columns_of(const std::vector<double>& block, int rows, int columns, int ld) {
  Matrix m = zeros(rows, columns);
  for (int j = 0; j < columns; ++j)
    for (int i = 0; i < rows; ++i) m.at(i, j) = block[i + std::size_t(j) * ld];
  return m;
}

void expect_near(const Matrix& got, const Matrix& expected, double tolerance, const char* what) {
  ASSERT_EQ(got.rows, expected.rows) << what;
  ASSERT_EQ(got.columns, expected.columns) << what;
  for (int i = 0; i < got.rows; ++i)
    for (int j = 0; j < got.columns; ++j)
      ASSERT_NEAR(got.at(i, j), expected.at(i, j), tolerance)
          << what << " (" << i << ", " << j << ")";
}

void expect_orthonormal_columns(const Matrix& q, double tolerance) {
  Matrix identity = zeros(q.columns, q.columns);
  for (int i = 0; i < q.columns; ++i) identity.at(i, i) = 1;
  expect_near(multiply(transpose(q), q), identity, tolerance, "Q^T Q");
}

struct Case {
  const char* name;
  Matrix a;
};

// The matrices every routine sees.
std::vector<Case> general_cases() {
  return {
      {"1x1", from_rows(1, 1, {-3})},
      {"regular 3x3", from_rows(3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2})},
      {"needs pivoting", from_rows(3, 3, {0, 1, 2, 1, 0, 3, 4, -3, 8})},
      {"singular", from_rows(3, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1})},
      {"rank-deficient", from_rows(3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1})},
      {"zero", zeros(2, 2)},
      {"tall", from_rows(4, 2, {1, 2, 3, 4, 5, 6, 7, 9})},
      {"wide", from_rows(2, 4, {1, 0, 2, -1, 3, 1, 0, 2})},
  };
}

class EmulatedSolver : public EmulatedDeviceTest {
 protected:
  void SetUp() override { ASSERT_EQ(api().cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS); }
  void TearDown() override { api().cusolverDnDestroy(handle); }

  cusolverDnHandle_t handle = nullptr;
  DeviceBuffer<int> info{1};

  int dev_info() const { return info.download()[0]; }
};

// Applies getrf's 1-based row interchanges to the identity: P with P A = L U.
Matrix permutation(const std::vector<int>& pivots, int m) {
  std::vector<int> rows(m);
  for (int i = 0; i < m; ++i) rows[i] = i;
  for (int i = 0; i < int(pivots.size()); ++i) std::swap(rows[i], rows[pivots[i] - 1]);
  Matrix p = zeros(m, m);
  for (int i = 0; i < m; ++i) p.at(i, rows[i]) = 1;
  return p;
}

TEST_F(EmulatedSolver, GetrfFactorsWithOneBasedPivotsAndReportsTheFirstZeroPivot) {
  for (const Case& c : general_cases()) {
    SCOPED_TRACE(c.name);
    const int m = c.a.rows, n = c.a.columns, k = std::min(m, n);
    DeviceBuffer<double> a(c.a.values);
    int lwork = -1;
    ASSERT_EQ(api().cusolverDnDgetrf_bufferSize(handle, m, n, a.get(), m, &lwork),
              CUSOLVER_STATUS_SUCCESS);
    DeviceBuffer<double> work(lwork);
    DeviceBuffer<int> pivots(k);
    ASSERT_EQ(
        api().cusolverDnDgetrf(handle, m, n, a.get(), m, work.get(), pivots.get(), info.get()),
        CUSOLVER_STATUS_SUCCESS);
    const std::vector<int> ipiv = pivots.download();
    for (int p : ipiv) EXPECT_TRUE(p >= 1 && p <= m) << p;

    Matrix lu = columns_of(a.download(), m, n, m);
    Matrix l = zeros(m, k), u = zeros(k, n);
    int first_zero = 0;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        if (i > j && j < k) l.at(i, j) = lu.at(i, j);
        if (i <= j && i < k) u.at(i, j) = lu.at(i, j);
      }
    for (int i = 0; i < k; ++i) {
      l.at(i, i) = 1;
      if (u.at(i, i) == 0 && first_zero == 0) first_zero = i + 1;
    }
    EXPECT_EQ(dev_info(), first_zero);
    expect_near(multiply(l, u), multiply(permutation(ipiv, m), c.a), 1e-12, "L U = P A");
  }
  // Known by hand: one interchange, unit pivots, pivots written 1-based.
  DeviceBuffer<double> swap(from_rows(2, 2, {0, 1, 1, 0}).values), work(2);
  DeviceBuffer<int> pivots(2);
  ASSERT_EQ(
      api().cusolverDnDgetrf(handle, 2, 2, swap.get(), 2, work.get(), pivots.get(), info.get()),
      CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(pivots.download(), (std::vector<int>{2, 2}));
  EXPECT_EQ(dev_info(), 0);
}

TEST_F(EmulatedSolver, GetrsSolvesWithTheFactorsAndWritesItsOwnDevInfo) {
  const Matrix a = from_rows(3, 3, {0, 1, 2, 1, 0, 3, 4, -3, 8});
  const Matrix b = from_rows(3, 2, {1, 0, 2, 1, 3, -1});
  for (int trans : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    SCOPED_TRACE(trans);
    DeviceBuffer<double> factors(a.values), work(3), x(b.values);
    DeviceBuffer<int> pivots(3);
    ASSERT_EQ(api().cusolverDnDgetrf(handle, 3, 3, factors.get(), 3, work.get(), pivots.get(),
                                     info.get()),
              CUSOLVER_STATUS_SUCCESS);
    ASSERT_EQ(api().cusolverDnDgetrs(handle, trans, 3, 2, factors.get(), 3, pivots.get(), x.get(),
                                     3, info.get()),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(dev_info(), 0);
    const Matrix op = trans == CUBLAS_OP_N ? a : transpose(a);
    expect_near(multiply(op, columns_of(x.download(), 3, 2, 3)), b, 1e-12, "op(A) X = B");
  }
  // A singular factorisation leaves a positive devInfo; the solve that
  // follows on the same slot replaces it with its own.
  DeviceBuffer<double> singular(from_rows(2, 2, {1, 2, 2, 4}).values), work(2), x(2);
  DeviceBuffer<int> pivots(2);
  ASSERT_EQ(
      api().cusolverDnDgetrf(handle, 2, 2, singular.get(), 2, work.get(), pivots.get(), info.get()),
      CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(dev_info(), 2);
  ASSERT_EQ(api().cusolverDnDgetrs(handle, CUBLAS_OP_N, 2, 1, singular.get(), 2, pivots.get(),
                                   x.get(), 2, info.get()),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(dev_info(), 0);
}

// geqrf then orgqr, reduced (n columns of Q, or m for a wide matrix) or
// complete (m columns): Q orthonormal, R upper triangular, Q R = A.
TEST_F(EmulatedSolver, OrgqrBuildsQFromGeqrfsReflectors) {
  for (const Case& c : general_cases()) {
    for (bool complete : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (complete ? " complete" : " reduced"));
      const int m = c.a.rows, n = c.a.columns, k = std::min(m, n);
      const int columns = complete ? m : k;
      // Room for every column of Q beside the input's.
      std::vector<double> block(std::size_t(m) * std::max(n, columns), 0.0);
      std::copy(c.a.values.begin(), c.a.values.end(), block.begin());
      DeviceBuffer<double> a(block), tau(k);
      int geqrf_lwork = -1, orgqr_lwork = -1;
      ASSERT_EQ(api().cusolverDnDgeqrf_bufferSize(handle, m, n, a.get(), m, &geqrf_lwork),
                CUSOLVER_STATUS_SUCCESS);
      ASSERT_EQ(api().cusolverDnDorgqr_bufferSize(handle, m, columns, k, a.get(), m, tau.get(),
                                                  &orgqr_lwork),
                CUSOLVER_STATUS_SUCCESS);
      DeviceBuffer<double> work(std::max(geqrf_lwork, orgqr_lwork));
      ASSERT_EQ(api().cusolverDnDgeqrf(handle, m, n, a.get(), m, tau.get(), work.get(), geqrf_lwork,
                                       info.get()),
                CUSOLVER_STATUS_SUCCESS);
      EXPECT_EQ(dev_info(), 0);
      Matrix r = zeros(k, n);
      const Matrix factored = columns_of(a.download(), m, n, m);
      for (int i = 0; i < k; ++i)
        for (int j = i; j < n; ++j) r.at(i, j) = factored.at(i, j);

      ASSERT_EQ(api().cusolverDnDorgqr(handle, m, columns, k, a.get(), m, tau.get(), work.get(),
                                       orgqr_lwork, info.get()),
                CUSOLVER_STATUS_SUCCESS);
      EXPECT_EQ(dev_info(), 0);
      const Matrix q = columns_of(a.download(), m, columns, m);
      expect_orthonormal_columns(q, 1e-12);
      expect_near(multiply(columns_of(q.values, m, k, m), r), c.a, 1e-12, "Q R = A");
    }
  }
}

TEST_F(EmulatedSolver, SyevdGivesAscendingEigenvaluesWithEigenvectorsInColumns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"1x1", from_rows(1, 1, {-2})},
      {"2x2", from_rows(2, 2, {2, 1, 1, 2})},
      {"repeated eigenvalue", from_rows(3, 3, {2, 1, 1, 1, 2, 1, 1, 1, 2})},  // 1, 1, 4
      {"scaled identity", from_rows(3, 3, {5, 0, 0, 0, 5, 0, 0, 0, 5})},
      {"singular", from_rows(3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1})},
  };
  const std::vector<std::vector<double>> eigenvalues = {
      {-2}, {1, 3}, {1, 1, 4}, {5, 5, 5}, {0, 0, 3}};
  for (std::size_t index = 0; index < cases.size(); ++index) {
    for (int uplo : {CUBLAS_FILL_MODE_LOWER, CUBLAS_FILL_MODE_UPPER}) {
      const Case& c = cases[index];
      SCOPED_TRACE(std::string(c.name) + (uplo == CUBLAS_FILL_MODE_LOWER ? " lower" : " upper"));
      const int n = c.a.rows;
      // Only the named triangle is read: the other holds NaN.
      Matrix stored = c.a;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (uplo == CUBLAS_FILL_MODE_LOWER ? i < j : i > j) stored.at(i, j) = nan;
      DeviceBuffer<double> a(stored.values), w(n);
      int lwork = -1;
      ASSERT_EQ(api().cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, uplo, n,
                                                  a.get(), n, w.get(), &lwork),
                CUSOLVER_STATUS_SUCCESS);
      DeviceBuffer<double> work(lwork);
      ASSERT_EQ(api().cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, uplo, n, a.get(), n,
                                       w.get(), work.get(), lwork, info.get()),
                CUSOLVER_STATUS_SUCCESS);
      EXPECT_EQ(dev_info(), 0);
      const std::vector<double> values = w.download();
      for (int i = 0; i < n; ++i) EXPECT_NEAR(values[i], eigenvalues[index][i], 1e-12);
      const Matrix v = columns_of(a.download(), n, n, n);
      expect_orthonormal_columns(v, 1e-12);
      Matrix scaled = v;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) scaled.at(i, j) *= values[j];
      expect_near(multiply(c.a, v), scaled, 1e-12, "A V = V diag(w)");
    }
  }
}

// U S V^T = A with orthonormal U and V, for the economy and full shapes.
void check_svd(const Matrix& a, const std::vector<double>& s, const Matrix& u, const Matrix& v) {
  const int k = std::min(a.rows, a.columns);
  expect_orthonormal_columns(u, 1e-12);
  expect_orthonormal_columns(v, 1e-12);
  Matrix us = columns_of(u.values, a.rows, k, a.rows);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < a.rows; ++i) us.at(i, j) *= s[j];
  expect_near(multiply(us, transpose(columns_of(v.values, a.columns, k, a.columns))), a, 1e-12,
              "U S V^T = A");
}

// The non-batched gesvdj returns its singular values in descending order
// whatever the parameters' sort flag says: the flag is the batched form's.
TEST_F(EmulatedSolver, GesvdjAlwaysSortsDescendingAndGivesBothShapes) {
  for (const Case& c : general_cases()) {
    for (int econ : {1, 0}) {
      for (int sort : {-1, 1, 0}) {  // -1: the flag never set
        SCOPED_TRACE(std::string(c.name) + (econ ? " economy" : " full") + " sort flag " +
                     std::to_string(sort));
        const int m = c.a.rows, n = c.a.columns, k = std::min(m, n);
        const int uc = econ ? k : m, vc = econ ? k : n;
        gesvdjInfo_t params = nullptr;
        ASSERT_EQ(api().cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
        if (sort >= 0) {
          ASSERT_EQ(api().cusolverDnXgesvdjSetSortEig(params, sort), CUSOLVER_STATUS_SUCCESS);
        }
        DeviceBuffer<double> a(c.a.values), s(k), u(std::size_t(m) * uc), v(std::size_t(n) * vc);
        int lwork = -1;
        ASSERT_EQ(api().cusolverDnDgesvdj_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, econ, m, n,
                                                     a.get(), m, s.get(), u.get(), m, v.get(), n,
                                                     &lwork, params),
                  CUSOLVER_STATUS_SUCCESS);
        DeviceBuffer<double> work(lwork);
        ASSERT_EQ(api().cusolverDnDgesvdj(handle, CUSOLVER_EIG_MODE_VECTOR, econ, m, n, a.get(), m,
                                          s.get(), u.get(), m, v.get(), n, work.get(), lwork,
                                          info.get(), params),
                  CUSOLVER_STATUS_SUCCESS);
        ASSERT_EQ(api().cusolverDnDestroyGesvdjInfo(params), CUSOLVER_STATUS_SUCCESS);
        EXPECT_EQ(dev_info(), 0);
        const std::vector<double> values = s.download();
        for (double value : values) EXPECT_GE(value, 0.0);
        EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend()));
        check_svd(c.a, values, columns_of(u.download(), m, uc, m),
                  columns_of(v.download(), n, vc, n));
      }
    }
  }
}

// A matrix gesvdj cannot converge on (here: one holding NaN) reports
// min(m, n) + 1, as the library documents.
TEST_F(EmulatedSolver, GesvdjNonConvergenceIsMinMNPlusOne) {
  gesvdjInfo_t params = nullptr;
  ASSERT_EQ(api().cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DeviceBuffer<double> a(std::vector<double>{1, nan, 2, 3, 4, 5}), s(2), u(6), v(4), work(1000);
  ASSERT_EQ(api().cusolverDnDgesvdj(handle, CUSOLVER_EIG_MODE_VECTOR, 1, 3, 2, a.get(), 3, s.get(),
                                    u.get(), 3, v.get(), 2, work.get(), 1000, info.get(), params),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(dev_info(), 3);
  EXPECT_TRUE(std::isnan(s.download()[0]));
  api().cusolverDnDestroyGesvdjInfo(params);
}

TEST_F(EmulatedSolver, SinglePrecisionRoutinesComputeInSinglePrecision) {
  const Matrix a = from_rows(3, 3, {4, 1, 2, 1, 3, 0, 2, 0, 5});
  DeviceBuffer<float> factors(std::vector<float>(a.values.begin(), a.values.end())), work(64);
  DeviceBuffer<float> x(std::vector<float>{1, 2, 3});
  DeviceBuffer<int> pivots(3);
  ASSERT_EQ(
      api().cusolverDnSgetrf(handle, 3, 3, factors.get(), 3, work.get(), pivots.get(), info.get()),
      CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(api().cusolverDnSgetrs(handle, CUBLAS_OP_N, 3, 1, factors.get(), 3, pivots.get(),
                                   x.get(), 3, info.get()),
            CUSOLVER_STATUS_SUCCESS);
  const std::vector<float> solution = x.download();
  const Matrix product = multiply(a, Matrix{3, 1, {solution[0], solution[1], solution[2]}});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(product.values[i], i + 1.0, 1e-5);

  DeviceBuffer<float> sym(std::vector<float>{2, 1, 1, 2}), w(2);
  int lwork = -1;
  ASSERT_EQ(
      api().cusolverDnSsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, 2,
                                        sym.get(), 2, w.get(), &lwork),
      CUSOLVER_STATUS_SUCCESS);
  DeviceBuffer<float> syevd_work(lwork);
  ASSERT_EQ(api().cusolverDnSsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, 2,
                                   sym.get(), 2, w.get(), syevd_work.get(), lwork, info.get()),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(w.download(), (std::vector<float>{1, 3}));

  // QR and SVD of a tall matrix, checked in double with a float tolerance.
  const Matrix tall = from_rows(3, 2, {1, 2, 3, 4, 5, 7});
  const std::vector<float> tall_values(tall.values.begin(), tall.values.end());
  DeviceBuffer<float> q(tall_values), tau(2), qr_work(256);
  ASSERT_EQ(
      api().cusolverDnSgeqrf(handle, 3, 2, q.get(), 3, tau.get(), qr_work.get(), 256, info.get()),
      CUSOLVER_STATUS_SUCCESS);
  const std::vector<float> factored = q.download();
  Matrix r = zeros(2, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = i; j < 2; ++j) r.at(i, j) = factored[i + 3 * j];
  ASSERT_EQ(api().cusolverDnSorgqr(handle, 3, 2, 2, q.get(), 3, tau.get(), qr_work.get(), 256,
                                   info.get()),
            CUSOLVER_STATUS_SUCCESS);
  const std::vector<float> q_values = q.download();
  expect_near(multiply(Matrix{3, 2, {q_values.begin(), q_values.end()}}, r), tall, 1e-5, "Q R");

  gesvdjInfo_t params = nullptr;
  ASSERT_EQ(api().cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(api().cusolverDnXgesvdjSetSortEig(params, 1), CUSOLVER_STATUS_SUCCESS);
  DeviceBuffer<float> a_svd(tall_values), s(2), u(6), v(4), svd_work(1000);
  ASSERT_EQ(
      api().cusolverDnSgesvdj(handle, CUSOLVER_EIG_MODE_VECTOR, 1, 3, 2, a_svd.get(), 3, s.get(),
                              u.get(), 3, v.get(), 2, svd_work.get(), 1000, info.get(), params),
      CUSOLVER_STATUS_SUCCESS);
  api().cusolverDnDestroyGesvdjInfo(params);
  EXPECT_EQ(dev_info(), 0);
  const std::vector<float> sv = s.download(), uv = u.download(), vv = v.download();
  Matrix us{3, 2, {uv.begin(), uv.end()}};
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) us.at(i, j) *= sv[j];
  EXPECT_GT(sv[0], sv[1]);
  expect_near(multiply(us, transpose(Matrix{2, 2, {vv.begin(), vv.end()}})), tall, 1e-4, "U S V^T");
}

TEST_F(EmulatedSolver, InvalidArgumentsReturnInvalidValueAndANegativeDevInfo) {
  DeviceBuffer<double> a(16), tau(4), work(256), w(4);
  DeviceBuffer<int> pivots(4);
  int lwork = 0;
  gesvdjInfo_t params = nullptr;
  ASSERT_EQ(api().cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
  struct Expectation {
    const char* call;
    int status;
    int dev_info;  // 0: devInfo is not part of the call
  };
  auto check = [&](const Expectation& e, int status) {
    EXPECT_EQ(status, e.status) << e.call;
    if (e.dev_info != 0) {
      EXPECT_EQ(dev_info(), e.dev_info) << e.call;
    }
  };
  check({"getrf lda < m", CUSOLVER_STATUS_INVALID_VALUE, -4},
        api().cusolverDnDgetrf(handle, 3, 3, a.get(), 2, work.get(), pivots.get(), info.get()));
  check({"getrf m < 0", CUSOLVER_STATUS_INVALID_VALUE, -1},
        api().cusolverDnDgetrf(handle, -1, 3, a.get(), 3, work.get(), pivots.get(), info.get()));
  check({"getrs trans", CUSOLVER_STATUS_INVALID_VALUE, -1},
        api().cusolverDnDgetrs(handle, 7, 2, 1, a.get(), 2, pivots.get(), w.get(), 2, info.get()));
  check({"getrs ldb < n", CUSOLVER_STATUS_INVALID_VALUE, -8},
        api().cusolverDnDgetrs(handle, CUBLAS_OP_N, 3, 1, a.get(), 3, pivots.get(), w.get(), 2,
                               info.get()));
  check({"geqrf lwork too small", CUSOLVER_STATUS_INVALID_VALUE, -7},
        api().cusolverDnDgeqrf(handle, 4, 4, a.get(), 4, tau.get(), work.get(), 0, info.get()));
  check(
      {"orgqr n > m", CUSOLVER_STATUS_INVALID_VALUE, -2},
      api().cusolverDnDorgqr(handle, 2, 3, 2, a.get(), 2, tau.get(), work.get(), 256, info.get()));
  check(
      {"orgqr k > n", CUSOLVER_STATUS_INVALID_VALUE, -3},
      api().cusolverDnDorgqr(handle, 4, 2, 3, a.get(), 4, tau.get(), work.get(), 256, info.get()));
  check({"syevd uplo", CUSOLVER_STATUS_INVALID_VALUE, -2},
        api().cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, 5, 2, a.get(), 2, w.get(),
                               work.get(), 256, info.get()));
  check({"syevd lwork too small", CUSOLVER_STATUS_INVALID_VALUE, -8},
        api().cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, 3, a.get(),
                               3, w.get(), work.get(), 1, info.get()));
  check({"gesvdj econ", CUSOLVER_STATUS_INVALID_VALUE, -2},
        api().cusolverDnDgesvdj(handle, CUSOLVER_EIG_MODE_VECTOR, 2, 2, 2, a.get(), 2, w.get(),
                                a.get(), 2, a.get(), 2, work.get(), 256, info.get(), params));
  check({"gesvdj ldv < n", CUSOLVER_STATUS_INVALID_VALUE, -11},
        api().cusolverDnDgesvdj(handle, CUSOLVER_EIG_MODE_VECTOR, 1, 2, 3, a.get(), 2, w.get(),
                                a.get(), 2, a.get(), 2, work.get(), 256, info.get(), params));
  check({"gesvdj_bufferSize lda < m", CUSOLVER_STATUS_INVALID_VALUE, 0},
        api().cusolverDnDgesvdj_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, 1, 3, 2, a.get(), 2,
                                           w.get(), a.get(), 3, a.get(), 2, &lwork, params));
  check({"geqrf_bufferSize n < 0", CUSOLVER_STATUS_INVALID_VALUE, 0},
        api().cusolverDnDgeqrf_bufferSize(handle, 2, -1, a.get(), 2, &lwork));
  check({"getrf on host memory", CUSOLVER_STATUS_EXECUTION_FAILED, 0},
        api().cusolverDnDgetrf(handle, 2, 2, std::vector<double>(4).data(), 2, work.get(),
                               pivots.get(), info.get()));
  api().cusolverDnDestroyGesvdjInfo(params);
  EXPECT_EQ(api().cusolverDnXgesvdjSetSortEig(params, 1), CUSOLVER_STATUS_INVALID_VALUE);
  EXPECT_EQ(karvel_emu_counter("cusolver"), 0);

  cusolverDnHandle_t destroyed = nullptr;
  ASSERT_EQ(api().cusolverDnCreate(&destroyed), CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(api().cusolverDnDestroy(destroyed), CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(
      api().cusolverDnDgetrf(destroyed, 2, 2, a.get(), 2, work.get(), pivots.get(), info.get()),
      CUSOLVER_STATUS_NOT_INITIALIZED);
}

TEST_F(EmulatedSolver, DevInfoIsWrittenByTheQueuedWorkAndCanBeInjected) {
  DeviceBuffer<double> a(from_rows(2, 2, {4, 1, 1, 3}).values), work(2);
  DeviceBuffer<int> pivots(2);
  karvel_emu_set_deferred(1);
  ASSERT_EQ(api().cusolverDnDgetrf(handle, 2, 2, a.get(), 2, work.get(), pivots.get(), info.get()),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(info.peek(), -1);  // still the poison of fresh memory
  EXPECT_EQ(dev_info(), 0);    // the blocking copy ran the queued factorisation
  karvel_emu_set_deferred(0);

  karvel_emu_inject_dev_info("getrf", 7);
  ASSERT_EQ(api().cusolverDnDgetrf(handle, 2, 2, a.get(), 2, work.get(), pivots.get(), info.get()),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(dev_info(), 7);
  ASSERT_EQ(api().cusolverDnDgetrf(handle, 2, 2, a.get(), 2, work.get(), pivots.get(), info.get()),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(dev_info(), 0);
  EXPECT_EQ(karvel_emu_counter("cusolver:getrf"), 3);

  karvel_emu_inject_failure("cusolverDnDgetrf", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(api().cusolverDnDgetrf(handle, 2, 2, a.get(), 2, work.get(), pivots.get(), info.get()),
            CUSOLVER_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(karvel_emu_counter("cusolver:getrf"), 3);
}

}  // namespace
}  // namespace karvel::emu::device_testing
