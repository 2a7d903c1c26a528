// Column-major GEMM and the reference LAPACK behind the emulated cuSOLVER.

#include "dense_routines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

// The reference LAPACK (Fortran calling convention: every argument by address,
// the hidden lengths of character arguments at the end).
extern "C" {
// These declarations must match the Fortran symbols exactly. Every scalar is passed by pointer,
// and the trailing size_t parameters carry the lengths of the character arguments, 1 in every call
// here.
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void sgetrs_(const char* trans, const int* n, const int* nrhs, const float* a, const int* lda,
             const int* ipiv, float* b, const int* ldb, int* info, std::size_t);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t);
void sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work,
             const int* lwork, int* info);
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau,
             float* work, const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda, const double* tau,
             double* work, const int* lwork, int* info);
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w,
             float* work, const int* lwork, int* iwork, const int* liwork, int* info, std::size_t,
             std::size_t);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info, std::size_t,
             std::size_t);
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a,
             const int* lda, float* s, float* u, const int* ldu, float* vt, const int* ldvt,
             float* work, const int* lwork, int* info, std::size_t, std::size_t);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t, std::size_t);
}

namespace karvel::emu {

// Computes C = alpha * op(A) * op(B) + beta * C on column-major storage, one dot product per
// output element, with no blocking.
template <typename T>
void gemm_column_major(bool transpose_a, bool transpose_b, int m, int n, int k, T alpha, const T* a,
                       int lda, const T* b, int ldb, T beta, T* c, int ldc) {
  // An empty C has nothing to write; k = 0 is handled below by scaling only.
  if (m == 0 || n == 0) return;
  // With transpose_a, op(A)(i, l) is read as A(l, i). For lda = 4, element (1, 2) comes from
  // offset 2 + 1*4 = 6 instead of 1 + 2*4 = 9.
  auto a_at = [&](int i, int l) {
    return transpose_a ? a[l + std::ptrdiff_t(i) * lda] : a[i + std::ptrdiff_t(l) * lda];
  };
  auto b_at = [&](int l, int j) {
    return transpose_b ? b[j + std::ptrdiff_t(l) * ldb] : b[l + std::ptrdiff_t(j) * ldb];
  };
  // When alpha or k is zero the products are skipped entirely, so A and B are never read.
  const bool products = alpha != T(0) && k > 0;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      T& out = c[i + std::ptrdiff_t(j) * ldc];
      // beta == 0 overwrites C without reading it, so NaN already in C does not reach the result.
      const T scaled = beta == T(0) ? T(0) : beta * out;
      if (!products) {
        out = scaled;
        continue;
      }
      T sum = 0;
      for (int l = 0; l < k; ++l) sum += a_at(i, l) * b_at(l, j);
      out = alpha * sum + scaled;
    }
  }
}

template void gemm_column_major<float>(bool, bool, int, int, int, float, const float*, int,
                                       const float*, int, float, float*, int);
template void gemm_column_major<double>(bool, bool, int, int, int, double, const double*, int,
                                        const double*, int, double, double*, int);

bool gemm_arguments_valid(int transa, int transb, int m, int n, int k, int lda, int ldb, int ldc) {
  // Transpose codes 0, 1 and 2 pass; only 0 counts as untransposed in the leading-dimension rules.
  auto known = [](int op) { return op == 0 || op == 1 || op == 2; };
  if (!known(transa) || !known(transb) || m < 0 || n < 0 || k < 0) return false;
  // Untransposed A is stored m x k, so lda >= m; otherwise it is stored k x m and lda >= k. B
  // works the same way, as k x n or n x k.
  if (lda < std::max(1, transa == 0 ? m : k)) return false;
  if (ldb < std::max(1, transb == 0 ? k : n)) return false;
  return ldc >= std::max(1, m);
}

// Counts the elements a column-major matrix spans. Every column but the last takes a full ld and
// the last takes only rows, so rows = 3, columns = 2, ld = 5 gives 1*5 + 3 = 8. An empty dimension
// spans nothing.
std::int64_t column_major_extent(int rows, int columns, int ld) {
  if (rows <= 0 || columns <= 0) return 0;
  // Computed in 64 bits so that columns times ld does not overflow int.
  return std::int64_t(columns - 1) * ld + rows;
}

namespace dense {
namespace {

// The single- and double-precision LAPACK routines behind one name.
template <typename T>
struct Lapack;

// Function pointers resolved at compile time let the templates below call one name for both
// precisions.
template <>
struct Lapack<float> {
  static constexpr auto getrf = sgetrf_;
  static constexpr auto getrs = sgetrs_;
  static constexpr auto geqrf = sgeqrf_;
  static constexpr auto orgqr = sorgqr_;
  static constexpr auto syevd = ssyevd_;
  static constexpr auto gesvd = sgesvd_;
};

template <>
struct Lapack<double> {
  static constexpr auto getrf = dgetrf_;
  static constexpr auto getrs = dgetrs_;
  static constexpr auto geqrf = dgeqrf_;
  static constexpr auto orgqr = dorgqr_;
  static constexpr auto syevd = dsyevd_;
  static constexpr auto gesvd = dgesvd_;
};

// LAPACK answers a workspace query (lwork = -1) in work[0] as a real number.
int queried_size(double answer) {
  // Rounds the real answer up and never goes below 1: 0.0 gives 1 and 36.2 gives 37.
  return std::max(1, static_cast<int>(std::ceil(answer)));
}

template <typename T>
int geqrf_query(int m, int n) {
  // With lwork = -1, LAPACK only writes the optimal size to work[0]. The one-element a and tau are
  // placeholders, but lda must still satisfy max(1, m).
  int lda = std::max(1, m), lwork = -1, info = 0;
  T answer = 0, tau = 0, a = 0;
  Lapack<T>::geqrf(&m, &n, &a, &lda, &tau, &answer, &lwork, &info);
  return queried_size(answer);
}

template <typename T>
int orgqr_query(int m, int n, int k) {
  int lda = std::max(1, m), lwork = -1, info = 0;
  T answer = 0, tau = 0, a = 0;
  Lapack<T>::orgqr(&m, &n, &k, &a, &lda, &tau, &answer, &lwork, &info);
  return queried_size(answer);
}

const char* svd_job(bool vectors, bool econ) {
  // N computes no vectors, S the first min(m, n) columns and A all of them. The same job is used
  // for both U and V^T.
  return !vectors ? "N" : econ ? "S" : "A";
}

template <typename T>
int gesvd_query(bool vectors, bool econ, int m, int n) {
  const char* job = svd_job(vectors, econ);
  // Leading dimensions must be legal for the query even though each dummy holds one element.
  int lda = std::max(1, m), ldu = std::max(1, m), ldvt = std::max(1, n), lwork = -1, info = 0;
  T answer = 0, a = 0, s = 0, u = 0, vt = 0;
  Lapack<T>::gesvd(job, job, &m, &n, &a, &lda, &s, &u, &ldu, &vt, &ldvt, &answer, &lwork, &info, 1,
                   1);
  return queried_size(answer);
}

template <typename T>
bool all_finite(int m, int n, const T* a, int lda) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i)
      if (!std::isfinite(a[i + std::ptrdiff_t(j) * lda])) return false;
  return true;
}

template <typename T>
void fill_nan(int rows, int columns, T* a, int ld) {
  for (int j = 0; j < columns; ++j)
    for (int i = 0; i < rows; ++i)
      a[i + std::ptrdiff_t(j) * ld] = std::numeric_limits<T>::quiet_NaN();
}

}  // namespace

template <typename T>
int getrf_workspace(int m, int n) {
  // LAPACK's LU needs no workspace; the emulation still asks for one column
  // so that a caller that never allocates what the query says is caught.
  return std::max(1, m);
}

template <typename T>
int geqrf_workspace(int m, int n) {
  return geqrf_query<T>(m, n);
}

template <typename T>
int orgqr_workspace(int m, int n, int k) {
  return orgqr_query<T>(m, n, k);
}

template <typename T>
int syevd_workspace(bool vectors, int n) {
  // The documented minimum of the real routine for n > 1.
  if (n <= 1) return 1;
  // n = 3 gives 1 + 18 + 18 = 37 with vectors and 7 without; the element type plays no part.
  return vectors ? 1 + 6 * n + 2 * n * n : 2 * n + 1;
}

template <typename T>
int gesvdj_workspace(bool econ, int m, int n) {
  // Always sized for vectors, so one answer covers both jobz modes.
  return gesvd_query<T>(true, econ, m, n);
}

template <typename T>
int getrf(int m, int n, T* a, int lda, int* pivots) {
  int info = 0;
  // info is 0, or i > 0 when U(i, i) is exactly zero; the factors are written either way.
  Lapack<T>::getrf(&m, &n, a, &lda, pivots, &info);
  return info;
}

template <typename T>
int getrs(char trans, int n, int nrhs, const T* a, int lda, const int* pivots, T* b, int ldb) {
  int info = 0;
  Lapack<T>::getrs(&trans, &n, &nrhs, a, &lda, pivots, b, &ldb, &info, 1);
  return info;
}

template <typename T>
int geqrf(int m, int n, T* a, int lda, T* tau) {
  int info = 0;
  // Allocates its own work array from a fresh query on every call; the caller's workspace is not
  // used.
  std::vector<T> work(geqrf_query<T>(m, n));
  int lwork = static_cast<int>(work.size());
  Lapack<T>::geqrf(&m, &n, a, &lda, tau, work.data(), &lwork, &info);
  return info;
}

template <typename T>
int orgqr(int m, int n, int k, T* a, int lda, const T* tau) {
  int info = 0;
  std::vector<T> work(orgqr_query<T>(m, n, k));
  int lwork = static_cast<int>(work.size());
  Lapack<T>::orgqr(&m, &n, &k, a, &lda, tau, work.data(), &lwork, &info);
  return info;
}

template <typename T>
int syevd(bool vectors, char uplo, int n, T* a, int lda, T* w) {
  // Runs in two passes: a query with lwork = liwork = -1 returns the real and integer work sizes,
  // then the routine runs with exactly those.
  const char* jobz = vectors ? "V" : "N";
  int info = 0, lwork = -1, liwork = -1, iwork_size = 0;
  T work_size = 0;
  Lapack<T>::syevd(jobz, &uplo, &n, a, &lda, w, &work_size, &lwork, &iwork_size, &liwork, &info, 1,
                   1);
  // An argument error from the query is returned before anything is allocated.
  if (info != 0) return info;
  std::vector<T> work(queried_size(work_size));
  // The integer size comes back as an int, so it is only raised to at least 1.
  std::vector<int> iwork(std::max(1, iwork_size));
  lwork = static_cast<int>(work.size());
  liwork = static_cast<int>(iwork.size());
  Lapack<T>::syevd(jobz, &uplo, &n, a, &lda, w, work.data(), &lwork, iwork.data(), &liwork, &info,
                   1, 1);
  return info;
}

template <typename T>
int gesvd(bool vectors, bool econ, int m, int n, T* a, int lda, T* s, T* u, int ldu, T* v,
          int ldv) {
  const int k = std::min(m, n);
  const int u_columns = econ ? k : m;
  const int v_columns = econ ? k : n;
  // On failure, every output the caller asked for is set to NaN and k + 1 is returned as a
  // positive info.
  auto fail = [&] {
    fill_nan(1, k, s, 1);
    if (vectors) {
      fill_nan(m, u_columns, u, ldu);
      fill_nan(n, v_columns, v, ldv);
    }
    return k + 1;
  };
  // With k = 0 there is nothing to compute, and the outputs stay untouched.
  if (k == 0) return 0;
  // Non-finite input is caught before LAPACK sees it and takes the failure path.
  if (!all_finite(m, n, a, lda)) return fail();

  const char* job = svd_job(vectors, econ);
  // LAPACK returns V^T (v_columns x n); the caller wants V, so go through a copy.
  int ldvt = std::max(1, v_columns);
  // Without vectors a one-element buffer is enough, since V^T is not computed for job N.
  std::vector<T> vt(vectors ? std::size_t(ldvt) * n : 1);
  std::vector<T> work(gesvd_query<T>(vectors, econ, m, n));
  // With job N, LAPACK still needs ldu >= 1 and an address, hence ldu_used and u_unused.
  int lwork = static_cast<int>(work.size()), info = 0, ldu_used = vectors ? ldu : 1;
  T u_unused = 0;
  Lapack<T>::gesvd(job, job, &m, &n, a, &lda, s, vectors ? u : &u_unused, &ldu_used, vt.data(),
                   &ldvt, work.data(), &lwork, &info, 1, 1);
  // A positive info, meaning no convergence, takes the NaN path. A negative one is an argument
  // error and is passed through unchanged.
  if (info > 0) return fail();
  if (info < 0) return info;
  if (vectors) {
    // V(i, j) = VT(j, i). With m = 5, n = 3 and econ, v_columns = ldvt = 3, and v at (2, 0) reads
    // vt at offset 0 + 2*3 = 6.
    for (int j = 0; j < v_columns; ++j)
      for (int i = 0; i < n; ++i) v[i + std::ptrdiff_t(j) * ldv] = vt[j + std::ptrdiff_t(i) * ldvt];
  }
  return 0;
}

// Explicit instantiations; each routine exists only for the types passed to this macro.
#define KARVEL_EMU_DENSE_INSTANCES(T)                                        \
  template int getrf_workspace<T>(int, int);                                 \
  template int geqrf_workspace<T>(int, int);                                 \
  template int orgqr_workspace<T>(int, int, int);                            \
  template int syevd_workspace<T>(bool, int);                                \
  template int gesvdj_workspace<T>(bool, int, int);                          \
  template int getrf<T>(int, int, T*, int, int*);                            \
  template int getrs<T>(char, int, int, const T*, int, const int*, T*, int); \
  template int geqrf<T>(int, int, T*, int, T*);                              \
  template int orgqr<T>(int, int, int, T*, int, const T*);                   \
  template int syevd<T>(bool, char, int, T*, int, T*);                       \
  template int gesvd<T>(bool, bool, int, int, T*, int, T*, T*, int, T*, int);

// float and double are the only precisions instantiated.
KARVEL_EMU_DENSE_INSTANCES(float)
KARVEL_EMU_DENSE_INSTANCES(double)

}  // namespace dense
}  // namespace karvel::emu
