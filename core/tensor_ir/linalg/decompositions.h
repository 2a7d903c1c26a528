#pragma once
// Dense decompositions of one row-major float64 matrix at a time: symmetric
// eigendecomposition (cyclic Jacobi), Householder QR, basis completion and SVD
// (one-sided Jacobi). The algorithms and their accumulation orders are fixed so
// every evaluation road reproduces the same bits; none of them fails: a
// non-finite input or a decomposition that does not converge gives NaN
// everywhere. Results are made unique by fixed conventions: eigenvalues
// ascending, singular values descending, diag R non-negative, and the
// largest-magnitude component of each eigenvector and of each of the first
// min(m, n) left singular vectors non-negative.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace karvel::tensor_ir::linalg {

// An ordered list of vectors of one length.
using VectorList = std::vector<std::vector<double>>;

struct EighResult {
  std::vector<double> values;   // n, ascending
  std::vector<double> vectors;  // n x n row-major; column j belongs to values[j]
};

struct QrResult {
  std::vector<double> q;  // m x c (c = m when complete, else min(m, n))
  std::vector<double> r;  // min(m, n) x n, upper triangular
};

struct SvdResult {
  std::vector<double> u;   // m x u_columns
  std::vector<double> s;   // min(m, n), descending
  std::vector<double> vh;  // v_rows x n
};

struct HestenesResult {
  std::vector<double> values;  // singular values, descending
  VectorList normalized;       // working vectors of positive singular value, unit length
  VectorList accumulators;     // the rotation accumulators, same order
};

// Sweeps the Jacobi eigendecomposition makes before it gives up with NaN.
inline constexpr int kEighMaxSweeps = 64;

// `x` holds n * n values; the input need not be symmetric (its symmetric part
// is decomposed). `max_sweeps` is lowered only by tests that need to reach the
// non-convergence road, which ordinary matrices never take.
EighResult eigh(std::span<const double> x, uint64_t n, int max_sweeps = kEighMaxSweeps);

// The values of eigh (the same bits) without accumulating the vectors.
std::vector<double> eigh_values(std::span<const double> x, uint64_t n);

// `x` holds m * n values.
QrResult qr(std::span<const double> x, uint64_t m, uint64_t n, bool complete);

// The R of qr (the same values) without forming Q.
std::vector<double> qr_r(std::span<const double> x, uint64_t m, uint64_t n);

// Appends vectors (of length `length`) until `list` holds `target`, taken from
// the complete Q of the QR factorisation of the matrix whose columns are the
// given vectors. A list already holding `target` or more is left unchanged.
void complete_basis(VectorList& list, uint64_t length, uint64_t target);

// Rotates pairs of the working vectors (all of one length) until a sweep makes
// no rotation, at most 80 sweeps; nothing when it does not converge.
std::optional<HestenesResult> hestenes(VectorList working, double tolerance);

// `x` holds m * n values; `u_columns` is min(m, n) or m, `v_rows` min(m, n) or n.
SvdResult svd(std::span<const double> x, uint64_t m, uint64_t n, uint64_t u_columns,
              uint64_t v_rows);

// The S of svd (the same bits) without accumulating the rotations or
// forming U and Vh.
std::vector<double> svd_values(std::span<const double> x, uint64_t m, uint64_t n);

}  // namespace karvel::tensor_ir::linalg
