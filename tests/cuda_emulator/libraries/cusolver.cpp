// The emulated dense cuSOLVER: handles bound to a stream of the emulated
// driver; LU (getrf, getrs), QR (geqrf, orgqr), symmetric eigendecomposition
// (syevd) and Jacobi SVD (gesvdj) in single and double precision, with their
// workspace queries. The numerics are the reference LAPACK's
// (dense_routines.h); this file adds the library's conventions: column-major
// operands in device memory, the caller's workspace, devInfo written in device
// memory by the queued work, and the documented argument checks (an invalid
// argument i returns CUSOLVER_STATUS_INVALID_VALUE and writes -i to devInfo).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "dense_routines.h"
#include "emu_internal.h"
#include "library_api.h"
#include "library_support.h"

// Accepts the dense solver entry points, checks handles, parameter objects and arguments at once,
// and queues the numeric work on the handle's stream. Each export for one precision, stamped out
// for float and double at the end, forwards to a template. That template first consults injected
// failures, then the live-object registry, then the positional argument checks. Workspace queries
// answer at once and log what they were asked. Routines build the device ranges they touch and
// hand a closure to submit, which runs the reference routine on the stream and stores its info in
// devInfo.
KARVEL_EMU_CUSOLVER_ENTRY_POINTS(KARVEL_EMU_DECLARE_EXPORT)

namespace karvel::emu {

// Created by cusolverDnCreate on the thread's current device. The stream starts null, is changed
// only by cusolverDnSetStream, and is resolved afresh on each routine call.
struct cusolverDnContext {
  int device = -1;
  cudaStream_t stream = nullptr;
};

// The Jacobi parameters hold nothing the emulation reads: it computes to
// LAPACK's accuracy whatever the tolerance and sweep limit, and the sort flag
// applies only to the batched form, which it does not offer (gesvdj always
// returns its singular values in descending order).
struct gesvdjInfo {};

namespace {

// Every entry point consults this registry: create inserts, destroy erases, and live() tests
// membership, so a destroyed or never-created pointer is refused before any member is read.
LiveObjects objects;  // handles and gesvdj parameter objects

bool live(const void* object) {
  return objects.contains(object);
}

// The first invalid argument, counted from 1 after the handle, as the
// library reports it in devInfo.
class Arguments {
 public:
  // Only the first failing check is kept, so later checks may run unconditionally. When checks at
  // positions 2 and 5 both fail, first_invalid() reports 2. The first call wins, so callers check
  // in ascending position order.
  void check(bool valid, int position) {
    if (!valid && first_ == 0) first_ = position;
  }
  int first_invalid() const { return first_; }

 private:
  int first_ = 0;
};

// Whatever a routine leaves in its workspace is unspecified; NaN makes a
// caller that reads it back see that at once.
template <typename T>
void scribble(T* workspace, int count) {
  // A negative count fills nothing instead of reaching fill_n.
  std::fill_n(workspace, std::max(count, 0), std::numeric_limits<T>::quiet_NaN());
}

// Checks and queues one routine on the handle's stream. `compute` runs with
// the operands in place and returns LAPACK's info, which is written to
// devInfo unless a test injected another value for this kind of call.
// `dims` are the routine's integer arguments in call order, logged so that
// tests see values that leave the numbers unchanged (a fill mode on a
// symmetric matrix, a vector mode whose vectors are not read, an lwork).
template <typename Compute>
int submit(const char* entry, const char* kind, cusolverDnHandle_t handle, const Arguments& args,
           DeviceRanges ranges, int* info, std::vector<std::int64_t> dims, Compute compute) {
  // The stream is resolved before arguments are checked. A handle whose stream is unusable or
  // belongs to another device fails with EXECUTION_FAILED even when an argument is also invalid,
  // and nothing is queued.
  ResolvedStream stream = resolve_stream(handle->stream);
  if (stream.status != 0 || stream.device != handle->device) {
    return CUSOLVER_STATUS_EXECUTION_FAILED;
  }
  // devInfo is checked on its own so that an argument error can still be reported there. In that
  // case the caller has left the routine's other ranges empty.
  DeviceRanges info_range(handle->device);
  info_range.add(info, 1, sizeof(int));
  if (int bad = args.first_invalid()) {
    if (info_range.valid()) {
      OpInfo op = library_op("solver_info", entry);
      // Validity is checked again when the queued work runs. If devInfo is no longer a valid range
      // by then, the stream reports kIllegalAddress instead of writing.
      enqueue(stream.stream, op, [info_range, info, bad]() -> int {
        if (!info_range.valid()) return kIllegalAddress;
        *info = -bad;
        return 0;
      });
    }
    // The error status is returned whether or not -bad could be queued. When devInfo is not a
    // valid range, nothing is queued at all.
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  // devInfo is added only now, so one validity check covers every pointer the closure touches.
  ranges.add(info, 1, sizeof(int));
  if (!ranges.valid()) return CUSOLVER_STATUS_EXECUTION_FAILED;
  // The injected devInfo is read at submission, not when the work runs, and the closure keeps its
  // own copy.
  std::optional<int> injected = injected_dev_info(kind);
  // Counted by routine ("cusolver:getrf"); the entry point itself is
  // counted by the driver as a call.
  OpInfo op = library_op("cusolver", kind);
  op.dims = std::move(dims);
  // Everything is captured by value because the closure outlives this call. compute holds operand
  // pointers, not data, so the buffers must stay valid until the stream reaches this work.
  int status = enqueue(stream.stream, op, [ranges, info, injected, compute]() -> int {
    if (!ranges.valid()) return kIllegalAddress;
    // compute runs even when a value is injected. Only what lands in devInfo changes, so the
    // operands still hold the computed results.
    int result = compute();
    *info = injected ? *injected : result;
    return 0;
  });
  // Only a failed enqueue maps to EXECUTION_FAILED here. A later kIllegalAddress from the closure
  // is reported by the stream, not by this return value.
  return status == 0 ? CUSOLVER_STATUS_SUCCESS : CUSOLVER_STATUS_EXECUTION_FAILED;
}

// Gives the smallest legal leading dimension. An empty matrix still needs 1, so m = 0 requires lda
// >= 1 and m = 7 requires lda >= 7.
int leading(int rows) {
  return std::max(1, rows);
}

// Logs a successful workspace query of `kind`: its integer arguments in call
// order, then the size it answered.
void log_query(const char* kind, cusolverDnHandle_t handle, std::vector<std::int64_t> dims,
               int lwork) {
  // Queries are logged as cusolver_query and routines as cusolver, so tests can count the two
  // apart.
  OpInfo op = library_op("cusolver_query", kind);
  op.dims = std::move(dims);
  op.dims.push_back(lwork);
  log_op(op, 0, handle->device);
}

// ---- workspace queries ----

template <typename T>
int getrf_buffer_size(const char* entry, cusolverDnHandle_t handle, int m, int n, int lda,
                      int* lwork) {
  // Every entry keeps this order: injected failure, then handle liveness, then arguments. An
  // injected status therefore wins even for a dead handle.
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  // Any bad argument, a null lwork included, gives INVALID_VALUE with nothing logged. A query has
  // no devInfo in which to report a position.
  if (m < 0 || n < 0 || lda < leading(m) || !lwork) return CUSOLVER_STATUS_INVALID_VALUE;
  *lwork = dense::getrf_workspace<T>(m, n);
  log_query("getrf", handle, {m, n, lda}, *lwork);
  return CUSOLVER_STATUS_SUCCESS;
}

template <typename T>
int geqrf_buffer_size(const char* entry, cusolverDnHandle_t handle, int m, int n, int lda,
                      int* lwork) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (m < 0 || n < 0 || lda < leading(m) || !lwork) return CUSOLVER_STATUS_INVALID_VALUE;
  *lwork = dense::geqrf_workspace<T>(m, n);
  log_query("geqrf", handle, {m, n, lda}, *lwork);
  return CUSOLVER_STATUS_SUCCESS;
}

// Requires m >= n >= k >= 0, which also forces m >= 0. For example, m = 5, n = 3, k = 4 fails
// because k exceeds n.
bool orgqr_shape_valid(int m, int n, int k, int lda) {
  return n >= 0 && m >= n && k >= 0 && n >= k && lda >= leading(m);
}

template <typename T>
int orgqr_buffer_size(const char* entry, cusolverDnHandle_t handle, int m, int n, int k, int lda,
                      int* lwork) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (!orgqr_shape_valid(m, n, k, lda) || !lwork) return CUSOLVER_STATUS_INVALID_VALUE;
  *lwork = dense::orgqr_workspace<T>(m, n, k);
  log_query("orgqr", handle, {m, n, k, lda}, *lwork);
  return CUSOLVER_STATUS_SUCCESS;
}

// Only these two modes pass; any other integer is an invalid argument.
bool eig_mode_valid(int jobz) {
  return jobz == CUSOLVER_EIG_MODE_NOVECTOR || jobz == CUSOLVER_EIG_MODE_VECTOR;
}

bool fill_mode_valid(int uplo) {
  return uplo == CUBLAS_FILL_MODE_LOWER || uplo == CUBLAS_FILL_MODE_UPPER;
}

template <typename T>
int syevd_buffer_size(const char* entry, cusolverDnHandle_t handle, int jobz, int uplo, int n,
                      int lda, int* lwork) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (!eig_mode_valid(jobz) || !fill_mode_valid(uplo) || n < 0 || lda < leading(n) || !lwork) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  *lwork = dense::syevd_workspace<T>(jobz == CUSOLVER_EIG_MODE_VECTOR, n);
  log_query("syevd", handle, {jobz, uplo, n, lda}, *lwork);
  return CUSOLVER_STATUS_SUCCESS;
}

// What gesvdj checks of its shape arguments, by position; 0 when all hold.
int gesvdj_first_invalid(int jobz, int econ, int m, int n, int lda, int ldu, int ldv) {
  // Positions follow the argument list after the handle, counting the pointers too. Position 5 is
  // a, 7 and 8 are s and u, and 10 is v, which puts lda at 6, ldu at 9 and ldv at 11.
  Arguments args;
  args.check(eig_mode_valid(jobz), 1);
  args.check(econ == 0 || econ == 1, 2);
  args.check(m >= 0, 3);
  args.check(n >= 0, 4);
  args.check(lda >= leading(m), 6);
  const bool vectors = jobz == CUSOLVER_EIG_MODE_VECTOR;
  // The leading dimensions of U and V are checked only when vectors are requested; with NOVECTOR
  // any ldu and ldv pass.
  args.check(!vectors || ldu >= leading(m), 9);
  args.check(!vectors || ldv >= leading(n), 11);
  return args.first_invalid();
}

template <typename T>
int gesvdj_buffer_size(const char* entry, cusolverDnHandle_t handle, int jobz, int econ, int m,
                       int n, int lda, int ldu, int ldv, int* lwork, gesvdjInfo_t params) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  // Unlike the routine, the query does not say which argument failed. A dead params object here is
  // INVALID_VALUE, not NOT_INITIALIZED.
  if (gesvdj_first_invalid(jobz, econ, m, n, lda, ldu, ldv) != 0 || !lwork || !live(params)) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  *lwork = dense::gesvdj_workspace<T>(econ == 1, m, n);
  log_query("gesvdj", handle, {jobz, econ, m, n, lda, ldu, ldv}, *lwork);
  return CUSOLVER_STATUS_SUCCESS;
}

// ---- routines ----

template <typename T>
int getrf(const char* entry, cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* workspace,
          int* pivots, int* info) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  // Position 3 is the pointer a. The workspace, pivots and devInfo pointers are checked only as
  // device ranges, not as arguments.
  Arguments args;
  args.check(m >= 0, 1);
  args.check(n >= 0, 2);
  args.check(lda >= leading(m), 4);
  DeviceRanges ranges(handle->device);
  // getrf takes no lwork, so the workspace range is sized by the emulation's own rule.
  const int lwork = dense::getrf_workspace<T>(m, n);
  // Ranges are built only once the arguments pass. A negative dimension therefore never reaches
  // column_major_extent, and the invalid-argument path in submit sees an empty range set.
  if (!args.first_invalid()) {
    ranges.add(a, column_major_extent(m, n, lda), sizeof(T));
    ranges.add(workspace, lwork, sizeof(T));
    // LU writes min(m, n) pivots; m = 6, n = 4 needs 4 ints.
    ranges.add(pivots, std::min(m, n), sizeof(int));
  }
  return submit(entry, "getrf", handle, args, ranges, info, {m, n, lda}, [=] {
    // The reference LU never touches the caller's workspace, so the workspace is left holding NaN.
    scribble(workspace, lwork);
    return dense::getrf<T>(m, n, a, lda, pivots);
  });
}

template <typename T>
int getrs(const char* entry, cusolverDnHandle_t handle, int trans, int n, int nrhs, const T* a,
          int lda, const int* pivots, T* b, int ldb, int* info) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  Arguments args;
  // All three transpose codes pass; for real data the conjugate transpose is the transpose.
  args.check(trans == CUBLAS_OP_N || trans == CUBLAS_OP_T || trans == CUBLAS_OP_C, 1);
  args.check(n >= 0, 2);
  args.check(nrhs >= 0, 3);
  args.check(lda >= leading(n), 5);
  args.check(ldb >= leading(n), 8);
  DeviceRanges ranges(handle->device);
  if (!args.first_invalid()) {
    ranges.add(a, column_major_extent(n, n, lda), sizeof(T));
    // pivots is only read, and must hold the n entries that getrf wrote for this factor.
    ranges.add(pivots, n, sizeof(int));
    ranges.add(b, column_major_extent(n, nrhs, ldb), sizeof(T));
  }
  const char op = trans == CUBLAS_OP_N ? 'N' : trans == CUBLAS_OP_T ? 'T' : 'C';
  return submit(entry, "getrs", handle, args, ranges, info, {trans, n, nrhs, lda, ldb},
                [=] { return dense::getrs<T>(op, n, nrhs, a, lda, pivots, b, ldb); });
}

template <typename T>
int geqrf(const char* entry, cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* tau,
          T* workspace, int lwork, int* info) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  Arguments args;
  args.check(m >= 0, 1);
  args.check(n >= 0, 2);
  args.check(lda >= leading(m), 4);
  // The lwork check needs a valid shape to query LAPACK, so it runs only when positions 1 to 4
  // passed. An lwork one below the query's answer reports 7.
  if (!args.first_invalid()) args.check(lwork >= dense::geqrf_workspace<T>(m, n), 7);
  DeviceRanges ranges(handle->device);
  if (!args.first_invalid()) {
    ranges.add(a, column_major_extent(m, n, lda), sizeof(T));
    // tau receives min(m, n) Householder scalars.
    ranges.add(tau, std::min(m, n), sizeof(T));
    ranges.add(workspace, lwork, sizeof(T));
  }
  return submit(entry, "geqrf", handle, args, ranges, info, {m, n, lda, lwork}, [=] {
    // dense::geqrf allocates its own work array, so the caller's workspace only receives NaN. It
    // must still be a valid range of lwork elements.
    scribble(workspace, lwork);
    return dense::geqrf<T>(m, n, a, lda, tau);
  });
}

template <typename T>
int orgqr(const char* entry, cusolverDnHandle_t handle, int m, int n, int k, T* a, int lda,
          const T* tau, T* workspace, int lwork, int* info) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  Arguments args;
  args.check(m >= 0, 1);
  // n must lie in 0..m and k in 0..n; m = 5, n = 6 reports position 2.
  args.check(n >= 0 && n <= m, 2);
  args.check(k >= 0 && k <= n, 3);
  args.check(lda >= leading(m), 5);
  if (!args.first_invalid()) args.check(lwork >= dense::orgqr_workspace<T>(m, n, k), 8);
  DeviceRanges ranges(handle->device);
  if (!args.first_invalid()) {
    ranges.add(a, column_major_extent(m, n, lda), sizeof(T));
    // Only the first k scalars of tau are read.
    ranges.add(tau, k, sizeof(T));
    ranges.add(workspace, lwork, sizeof(T));
  }
  return submit(entry, "orgqr", handle, args, ranges, info, {m, n, k, lda, lwork}, [=] {
    scribble(workspace, lwork);
    return dense::orgqr<T>(m, n, k, a, lda, tau);
  });
}

template <typename T>
int syevd(const char* entry, cusolverDnHandle_t handle, int jobz, int uplo, int n, T* a, int lda,
          T* w, T* workspace, int lwork, int* info) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  Arguments args;
  args.check(eig_mode_valid(jobz), 1);
  args.check(fill_mode_valid(uplo), 2);
  args.check(n >= 0, 3);
  args.check(lda >= leading(n), 5);
  const bool vectors = jobz == CUSOLVER_EIG_MODE_VECTOR;
  // As in geqrf, lwork is compared with the minimum only once the shape is valid, and the minimum
  // depends on jobz.
  if (!args.first_invalid()) args.check(lwork >= dense::syevd_workspace<T>(vectors, n), 8);
  DeviceRanges ranges(handle->device);
  if (!args.first_invalid()) {
    ranges.add(a, column_major_extent(n, n, lda), sizeof(T));
    ranges.add(w, n, sizeof(T));
    ranges.add(workspace, lwork, sizeof(T));
  }
  // uplo has already passed its check, so anything that is not LOWER is UPPER here.
  const char triangle = uplo == CUBLAS_FILL_MODE_LOWER ? 'L' : 'U';
  return submit(entry, "syevd", handle, args, ranges, info, {jobz, uplo, n, lda, lwork}, [=] {
    scribble(workspace, lwork);
    // With vectors, a is overwritten by the eigenvectors; w receives the n eigenvalues.
    return dense::syevd<T>(vectors, triangle, n, a, lda, w);
  });
}

template <typename T>
int gesvdj(const char* entry, cusolverDnHandle_t handle, int jobz, int econ, int m, int n, T* a,
           int lda, T* s, T* u, int ldu, T* v, int ldv, T* workspace, int lwork, int* info,
           gesvdjInfo_t params) {
  if (auto status = injected_failure(entry)) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  Arguments args;
  // The shape checks come first, so a shape error outranks the lwork and params positions.
  if (int bad = gesvdj_first_invalid(jobz, econ, m, n, lda, ldu, ldv)) args.check(false, bad);
  if (!args.first_invalid()) args.check(lwork >= dense::gesvdj_workspace<T>(econ == 1, m, n), 13);
  // This check runs unconditionally. Arguments keeps the earlier position, so a dead params object
  // is reported only when everything before it passed.
  args.check(live(params), 15);
  const bool vectors = jobz == CUSOLVER_EIG_MODE_VECTOR;
  // k is the number of singular values; with m = 5, n = 3 it is 3.
  const int k = std::min(m, n);
  DeviceRanges ranges(handle->device);
  if (!args.first_invalid()) {
    ranges.add(a, column_major_extent(m, n, lda), sizeof(T));
    ranges.add(s, k, sizeof(T));
    if (vectors) {
      // Economy mode shrinks U to m x k and V to n x k: m = 5, n = 3 gives U 5x3 and V 3x3 instead
      // of 5x5 and 3x3.
      ranges.add(u, column_major_extent(m, econ ? k : m, ldu), sizeof(T));
      ranges.add(v, column_major_extent(n, econ ? k : n, ldv), sizeof(T));
    }
    ranges.add(workspace, lwork, sizeof(T));
  }
  return submit(entry, "gesvdj", handle, args, ranges, info,
                {jobz, econ, m, n, lda, ldu, ldv, lwork}, [=] {
                  scribble(workspace, lwork);
                  // U and V are written only when vectors are requested, matching the ranges
                  // checked above.
                  return dense::gesvd<T>(vectors, econ == 1, m, n, a, lda, s, u, ldu, v, ldv);
                });
}

}  // namespace
}  // namespace karvel::emu

using namespace karvel::emu;

int cusolverDnCreate(cusolverDnHandle_t* handle) {
  if (auto status = injected_failure("cusolverDnCreate")) return *status;
  if (!handle) return CUSOLVER_STATUS_INVALID_VALUE;
  // As for cuBLAS: a thread without a current context is refused rather than
  // handed a handle on an arbitrary device.
  int device = current_device();
  if (device < 0) return CUSOLVER_STATUS_NOT_INITIALIZED;
  // The handle keeps the device it was created on, and submit refuses work whose stream resolves
  // to any other device.
  auto* created = new cusolverDnContext{device, nullptr};
  objects.insert(created);
  *handle = created;
  return CUSOLVER_STATUS_SUCCESS;
}

int cusolverDnDestroy(cusolverDnHandle_t handle) {
  if (auto status = injected_failure("cusolverDnDestroy")) return *status;
  // erase fails for a pointer never created or already destroyed. A second destroy therefore
  // returns NOT_INITIALIZED without a second delete.
  if (!objects.erase(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUSOLVER_STATUS_SUCCESS;
}

int cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t stream) {
  if (auto status = injected_failure("cusolverDnSetStream")) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  // The stream is stored as given and resolved only when a routine is submitted, so an unusable
  // stream surfaces there as EXECUTION_FAILED.
  handle->stream = stream;
  return CUSOLVER_STATUS_SUCCESS;
}

int cusolverDnGetStream(cusolverDnHandle_t handle, cudaStream_t* stream) {
  if (auto status = injected_failure("cusolverDnGetStream")) return *status;
  if (!live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (!stream) return CUSOLVER_STATUS_INVALID_VALUE;
  *stream = handle->stream;
  return CUSOLVER_STATUS_SUCCESS;
}

int cusolverDnCreateGesvdjInfo(gesvdjInfo_t* info) {
  if (auto status = injected_failure("cusolverDnCreateGesvdjInfo")) return *status;
  if (!info) return CUSOLVER_STATUS_INVALID_VALUE;
  auto* created = new gesvdjInfo{};
  objects.insert(created);
  *info = created;
  return CUSOLVER_STATUS_SUCCESS;
}

int cusolverDnDestroyGesvdjInfo(gesvdjInfo_t info) {
  if (auto status = injected_failure("cusolverDnDestroyGesvdjInfo")) return *status;
  // Unlike a handle, an unknown parameter object reports INVALID_VALUE.
  if (!objects.erase(info)) return CUSOLVER_STATUS_INVALID_VALUE;
  delete info;
  return CUSOLVER_STATUS_SUCCESS;
}

int cusolverDnXgesvdjSetSortEig(gesvdjInfo_t info, int sort_svd) {
  if (auto status = injected_failure("cusolverDnXgesvdjSetSortEig")) return *status;
  // sort_svd takes any value and nothing is stored.
  if (!live(info)) return CUSOLVER_STATUS_INVALID_VALUE;
  return CUSOLVER_STATUS_SUCCESS;
}

// Each generated export passes its own name as the key for injected failures. The buffer-size
// entries accept matrix pointers but ignore them, because only the shapes decide the size.
#define KARVEL_EMU_SOLVER_PRECISION(P, T)                                                         \
  int cusolverDn##P##getrf_bufferSize(cusolverDnHandle_t handle, int m, int n, T*, int lda,       \
                                      int* lwork) {                                               \
    return getrf_buffer_size<T>("cusolverDn" #P "getrf_bufferSize", handle, m, n, lda, lwork);    \
  }                                                                                               \
  int cusolverDn##P##getrf(cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* workspace,  \
                           int* pivots, int* info) {                                              \
    return getrf<T>("cusolverDn" #P "getrf", handle, m, n, a, lda, workspace, pivots, info);      \
  }                                                                                               \
  int cusolverDn##P##getrs(cusolverDnHandle_t handle, int trans, int n, int nrhs, const T* a,     \
                           int lda, const int* pivots, T* b, int ldb, int* info) {                \
    return getrs<T>("cusolverDn" #P "getrs", handle, trans, n, nrhs, a, lda, pivots, b, ldb,      \
                    info);                                                                        \
  }                                                                                               \
  int cusolverDn##P##geqrf_bufferSize(cusolverDnHandle_t handle, int m, int n, T*, int lda,       \
                                      int* lwork) {                                               \
    return geqrf_buffer_size<T>("cusolverDn" #P "geqrf_bufferSize", handle, m, n, lda, lwork);    \
  }                                                                                               \
  int cusolverDn##P##geqrf(cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* tau,        \
                           T* workspace, int lwork, int* info) {                                  \
    return geqrf<T>("cusolverDn" #P "geqrf", handle, m, n, a, lda, tau, workspace, lwork, info);  \
  }                                                                                               \
  int cusolverDn##P##orgqr_bufferSize(cusolverDnHandle_t handle, int m, int n, int k, const T*,   \
                                      int lda, const T*, int* lwork) {                            \
    return orgqr_buffer_size<T>("cusolverDn" #P "orgqr_bufferSize", handle, m, n, k, lda, lwork); \
  }                                                                                               \
  int cusolverDn##P##orgqr(cusolverDnHandle_t handle, int m, int n, int k, T* a, int lda,         \
                           const T* tau, T* workspace, int lwork, int* info) {                    \
    return orgqr<T>("cusolverDn" #P "orgqr", handle, m, n, k, a, lda, tau, workspace, lwork,      \
                    info);                                                                        \
  }                                                                                               \
  int cusolverDn##P##syevd_bufferSize(cusolverDnHandle_t handle, int jobz, int uplo, int n,       \
                                      const T*, int lda, const T*, int* lwork) {                  \
    return syevd_buffer_size<T>("cusolverDn" #P "syevd_bufferSize", handle, jobz, uplo, n, lda,   \
                                lwork);                                                           \
  }                                                                                               \
  int cusolverDn##P##syevd(cusolverDnHandle_t handle, int jobz, int uplo, int n, T* a, int lda,   \
                           T* w, T* workspace, int lwork, int* info) {                            \
    return syevd<T>("cusolverDn" #P "syevd", handle, jobz, uplo, n, a, lda, w, workspace, lwork,  \
                    info);                                                                        \
  }                                                                                               \
  int cusolverDn##P##gesvdj_bufferSize(cusolverDnHandle_t handle, int jobz, int econ, int m,      \
                                       int n, const T*, int lda, const T*, const T*, int ldu,     \
                                       const T*, int ldv, int* lwork, gesvdjInfo_t params) {      \
    return gesvdj_buffer_size<T>("cusolverDn" #P "gesvdj_bufferSize", handle, jobz, econ, m, n,   \
                                 lda, ldu, ldv, lwork, params);                                   \
  }                                                                                               \
  int cusolverDn##P##gesvdj(cusolverDnHandle_t handle, int jobz, int econ, int m, int n, T* a,    \
                            int lda, T* s, T* u, int ldu, T* v, int ldv, T* workspace, int lwork, \
                            int* info, gesvdjInfo_t params) {                                     \
    return gesvdj<T>("cusolverDn" #P "gesvdj", handle, jobz, econ, m, n, a, lda, s, u, ldu, v,    \
                     ldv, workspace, lwork, info, params);                                        \
  }

// Instantiates the S (float) and D (double) entry points.
KARVEL_EMU_SOLVER_PRECISION(S, float)
KARVEL_EMU_SOLVER_PRECISION(D, double)
