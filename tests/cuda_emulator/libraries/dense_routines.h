#pragma once
// The numerics of the emulated cuBLAS and cuSOLVER, as plain host functions
// over column-major arrays. The solver routines call the reference LAPACK of
// the system (never karvel's own host linear algebra), so a device result
// compared with karvel's CPU result compares two independent computations.
//
// Every routine works on memory it is handed and returns LAPACK's info: 0 on
// success, -i when argument i is invalid, positive for a numerical outcome
// (a zero pivot, no convergence).

#include <cstdint>

namespace karvel::emu {

// C = alpha op(A) op(B) + beta C for one column-major matrix, with the
// reference BLAS rules: beta == 0 never reads C (so whatever C held, NaN
// included, is overwritten), alpha == 0 or k == 0 never reads A or B, and
// m == 0 or n == 0 touches nothing. Each entry sums its k products in order.
template <typename T>
void gemm_column_major(bool transpose_a, bool transpose_b, int m, int n, int k, T alpha, const T* a,
                       int lda, const T* b, int ldb, T beta, T* c, int ldc);

// The size checks of a cuBLAS GEMM: a transpose code other than N, T or C, a
// negative extent, or a leading dimension below max(1, rows of the operand as
// stored) is invalid.
bool gemm_arguments_valid(int transa, int transb, int m, int n, int k, int lda, int ldb, int ldc);

// The span of elements a column-major operand of `rows` x `columns` with
// leading dimension `ld` occupies: (columns - 1) ld + rows, or 0 when empty.
std::int64_t column_major_extent(int rows, int columns, int ld);

namespace dense {

// Workspace sizes the emulated cuSOLVER reports, in elements (at least 1).
template <typename T>
int getrf_workspace(int m, int n);
template <typename T>
int geqrf_workspace(int m, int n);
template <typename T>
int orgqr_workspace(int m, int n, int k);
template <typename T>
int syevd_workspace(bool vectors, int n);
template <typename T>
int gesvdj_workspace(bool econ, int m, int n);

// LU with partial pivoting; 1-based pivots; a positive info is the first exactly
// zero pivot, and the factorisation still completes.
template <typename T>
int getrf(int m, int n, T* a, int lda, int* pivots);
// Solves op(A) X = B with getrf's factors; `trans` is 'N', 'T' or 'C'.
template <typename T>
int getrs(char trans, int n, int nrhs, const T* a, int lda, const int* pivots, T* b, int ldb);
// Householder QR: R in the upper triangle, reflectors below it, scalars in tau.
template <typename T>
int geqrf(int m, int n, T* a, int lda, T* tau);
// The first n columns of Q from k reflectors of geqrf (m >= n >= k).
template <typename T>
int orgqr(int m, int n, int k, T* a, int lda, const T* tau);
// Symmetric eigendecomposition of the `uplo` triangle ('L' or 'U'): ascending
// eigenvalues in w; with vectors, A becomes the eigenvectors in its columns.
template <typename T>
int syevd(bool vectors, char uplo, int n, T* a, int lda, T* w);

// Singular value decomposition A = U diag(S) V^T, with V (not V^T) returned
// column-major. econ: U is m x min(m, n) and V n x min(m, n); otherwise U is
// m x m and V n x n. A is destroyed. Singular values come in descending order.
// A matrix with a NaN or an infinity does not converge: info min(m, n) + 1
// and NaN outputs.
template <typename T>
int gesvd(bool vectors, bool econ, int m, int n, T* a, int lda, T* s, T* u, int ldu, T* v, int ldv);

}  // namespace dense
}  // namespace karvel::emu
