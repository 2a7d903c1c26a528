// The emulated cuBLAS: GEMM against a plain triple loop, its argument checks,
// and its place on the handle's stream (deferred work, capture, pointers
// checked when the call is made and again when the work runs).

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "emulated_libraries.h"
#include "tensor_ir/cuda_real/cuda_api.h"

namespace karvel::emu::device_testing {
namespace {

KARVEL_TEST_LIBRARY(Cublas, cublas, "libcublas.so", KARVEL_EMU_CUBLAS_ENTRY_POINTS)

// Column-major operand of `rows` x `columns` with leading dimension `ld`;
// the padding rows hold a marker that the product must leave alone.
constexpr double kPadding = -777.0;

std::vector<double> matrix(int rows, int columns, int ld, int batch, long long stride, int seed) {
  long long size = (batch - 1) * stride + (long long)(columns - 1) * ld + rows;
  std::vector<double> values(size > 0 ? size : 1, kPadding);
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < columns; ++j)
      for (int i = 0; i < rows; ++i)
        values[b * stride + j * ld + i] = ((i * 7 + j * 3 + b * 5 + seed) % 11) - 5.0 + 0.25 * seed;
  return values;
}

// C = alpha op(A) op(B) + beta C by the definition, in double.
std::vector<double> reference(int transa, int transb, int m, int n, int k, double alpha,
                              const std::vector<double>& a, int lda, long long sa,
                              const std::vector<double>& b, int ldb, long long sb, double beta,
                              std::vector<double> c, int ldc, long long sc, int batch) {
  for (int p = 0; p < batch; ++p)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int l = 0; l < k; ++l) {
          double av = transa == CUBLAS_OP_N ? a[p * sa + i + l * lda] : a[p * sa + l + i * lda];
          double bv = transb == CUBLAS_OP_N ? b[p * sb + l + j * ldb] : b[p * sb + j + l * ldb];
          sum += av * bv;
        }
        double& out = c[p * sc + i + j * ldc];
        out = alpha * sum + beta * out;
      }
  return c;
}

template <typename T>
std::vector<T> cast(const std::vector<double>& values) {
  return std::vector<T>(values.begin(), values.end());
}

struct GemmCase {
  int transa, transb, m, n, k;
  int lda_pad, ldb_pad, ldc_pad;  // leading dimension beyond the stored rows
  double alpha, beta;
  int batch = 1;
  long long stride_a = -1, stride_b = -1, stride_c = -1;  // -1: whole blocks apart
};

const GemmCase kGemmCases[] = {
    {CUBLAS_OP_N, CUBLAS_OP_N, 3, 4, 5, 0, 0, 0, 1.0, 0.0},
    {CUBLAS_OP_T, CUBLAS_OP_N, 3, 4, 5, 2, 0, 1, 2.0, 0.5},
    {CUBLAS_OP_N, CUBLAS_OP_T, 2, 3, 4, 0, 3, 2, -1.5, 1.0},
    {CUBLAS_OP_T, CUBLAS_OP_T, 4, 2, 3, 1, 1, 1, 1.0, -2.0},
    {CUBLAS_OP_C, CUBLAS_OP_N, 2, 2, 2, 0, 0, 0, 1.0, 0.0},  // real C is T
    {CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, 4, 4, 4, 3.0, 0.0},
    {CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 4, 0, 0, 0, 0.0, 2.0},  // alpha 0: C scaled only
    {CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 0, 0, 0, 0, 1.0, 3.0},  // k 0: C scaled only
    // Batches: whole blocks apart, A broadcast (stride 0), gaps between blocks.
    {CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, 0, 0, 0, 1.0, 0.0, 3},
    {CUBLAS_OP_T, CUBLAS_OP_N, 2, 3, 4, 1, 0, 0, 1.0, 1.0, 4, 0},
    {CUBLAS_OP_N, CUBLAS_OP_T, 3, 2, 2, 0, 1, 2, 1.0, 0.0, 2, 20, 9, 40},
};

template <typename T>
void run_gemm_case(const GemmCase& c) {
  const int a_rows = c.transa == CUBLAS_OP_N ? c.m : c.k;
  const int a_cols = c.transa == CUBLAS_OP_N ? c.k : c.m;
  const int b_rows = c.transb == CUBLAS_OP_N ? c.k : c.n;
  const int b_cols = c.transb == CUBLAS_OP_N ? c.n : c.k;
  const int lda = std::max(1, a_rows) + c.lda_pad, ldb = std::max(1, b_rows) + c.ldb_pad;
  const int ldc = c.m + c.ldc_pad;
  const long long sa = c.stride_a >= 0 ? c.stride_a : (long long)lda * a_cols;
  const long long sb = c.stride_b >= 0 ? c.stride_b : (long long)ldb * b_cols;
  const long long sc = c.stride_c >= 0 ? c.stride_c : (long long)ldc * c.n;
  const auto a = matrix(a_rows, a_cols, lda, c.batch, sa, 1);
  const auto b = matrix(b_rows, b_cols, ldb, c.batch, sb, 2);
  const auto c0 = matrix(c.m, c.n, ldc, c.batch, sc, 3);
  const auto expected = reference(c.transa, c.transb, c.m, c.n, c.k, c.alpha, a, lda, sa, b, ldb,
                                  sb, c.beta, c0, ldc, sc, c.batch);

  DeviceBuffer<T> da(cast<T>(a)), db(cast<T>(b)), dc(cast<T>(c0));
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublas().cublasCreate_v2(&handle), CUBLAS_STATUS_SUCCESS);
  const T alpha = static_cast<T>(c.alpha), beta = static_cast<T>(c.beta);
  GemmFn<T> plain;
  GemmStridedBatchedFn<T> batched;
  if constexpr (std::is_same_v<T, float>) {
    plain = cublas().cublasSgemm_v2;
    batched = cublas().cublasSgemmStridedBatched;
  } else {
    plain = cublas().cublasDgemm_v2;
    batched = cublas().cublasDgemmStridedBatched;
  }
  const int status = c.batch == 1 && c.stride_a < 0
                         ? plain(handle, c.transa, c.transb, c.m, c.n, c.k, &alpha, da.get(), lda,
                                 db.get(), ldb, &beta, dc.get(), ldc)
                         : batched(handle, c.transa, c.transb, c.m, c.n, c.k, &alpha, da.get(), lda,
                                   sa, db.get(), ldb, sb, &beta, dc.get(), ldc, sc, c.batch);
  ASSERT_EQ(status, CUBLAS_STATUS_SUCCESS);
  const auto got = dc.download();
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-12;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], tolerance * (1 + std::fabs(expected[i])))
        << "element " << i << (expected[i] == kPadding ? " (padding)" : "");
  }
  EXPECT_EQ(cublas().cublasDestroy_v2(handle), CUBLAS_STATUS_SUCCESS);
}

class EmulatedBlas : public EmulatedDeviceTest {
 protected:
  void SetUp() override { ASSERT_EQ(cublas().cublasCreate_v2(&handle), CUBLAS_STATUS_SUCCESS); }
  void TearDown() override { cublas().cublasDestroy_v2(handle); }

  int dgemm(int m, int n, int k, const double* a, int lda, const double* b, int ldb, double* c,
            int ldc, double alpha = 1, double beta = 0) {
    return cublas().cublasDgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, a, lda, b,
                                   ldb, &beta, c, ldc);
  }

  cublasHandle_t handle = nullptr;
};

TEST_F(EmulatedBlas, GemmMatchesTheDefinitionForEveryCase) {
  for (const GemmCase& c : kGemmCases) {
    SCOPED_TRACE(testing::Message() << "transa " << c.transa << " transb " << c.transb << " m "
                                    << c.m << " n " << c.n << " k " << c.k << " batch " << c.batch);
    run_gemm_case<float>(c);
    run_gemm_case<double>(c);
  }
}

TEST_F(EmulatedBlas, BetaZeroOverwritesWhateverTheOutputHeld) {
  // Fresh memory is poisoned with NaN; with beta 0 the product never reads it.
  DeviceBuffer<double> a(std::vector<double>{1, 2, 3, 4}), b(std::vector<double>{1, 0, 0, 1});
  DeviceBuffer<double> c(4);
  ASSERT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(c.download(), (std::vector<double>{1, 2, 3, 4}));
}

TEST_F(EmulatedBlas, ArgumentChecksReturnTheDocumentedStatus) {
  DeviceBuffer<double> a(16), b(16), out(16);
  const double one = 1;
  struct Case {
    int transa, transb, m, n, k, lda, ldb, ldc;
  };
  const Case invalid[] = {
      {3, CUBLAS_OP_N, 2, 2, 2, 2, 2, 2},             // unknown transpose
      {CUBLAS_OP_N, -1, 2, 2, 2, 2, 2, 2},            // unknown transpose
      {CUBLAS_OP_N, CUBLAS_OP_N, -1, 2, 2, 2, 2, 2},  // negative m
      {CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, -1, 2, 2, 2},  // negative k
      {CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 2, 2, 2, 3},   // lda < m
      {CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 3, 2, 3, 2},   // lda < k for op(A) = A^T
      {CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 3, 2, 2, 2},   // ldb < k
      {CUBLAS_OP_N, CUBLAS_OP_T, 2, 3, 2, 2, 2, 2},   // ldb < n for op(B) = B^T
      {CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, 2, 2, 1},   // ldc < m
      {CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, 1, 2, 0},   // ldc < 1 even when empty
  };
  for (const Case& bad : invalid) {
    EXPECT_EQ(cublas().cublasDgemm_v2(handle, bad.transa, bad.transb, bad.m, bad.n, bad.k, &one,
                                      a.get(), bad.lda, b.get(), bad.ldb, &one, out.get(), bad.ldc),
              CUBLAS_STATUS_INVALID_VALUE)
        << bad.transa << " " << bad.transb << " " << bad.m << " " << bad.n << " " << bad.k;
  }
  EXPECT_EQ(
      cublas().cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.get(),
                                         2, 4, b.get(), 2, 4, &one, out.get(), 2, 4, -1),
      CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublas().cublasDgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, nullptr, a.get(), 2,
                                    b.get(), 2, &one, out.get(), 2),
            CUBLAS_STATUS_INVALID_VALUE);
  // The scalars are host values: one in device memory is refused.
  DeviceBuffer<double> device_scalar(std::vector<double>{1.0});
  EXPECT_EQ(cublas().cublasDgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, device_scalar.get(),
                                    a.get(), 2, b.get(), 2, &one, out.get(), 2),
            CUBLAS_STATUS_INVALID_VALUE);
  // Nothing to compute is no error, and queues nothing.
  EXPECT_EQ(dgemm(0, 2, 2, a.get(), 1, b.get(), 2, out.get(), 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(karvel_emu_counter("gemm"), 0);

  cublasHandle_t destroyed = nullptr;
  ASSERT_EQ(cublas().cublasCreate_v2(&destroyed), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublas().cublasDestroy_v2(destroyed), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublas().cublasDgemm_v2(destroyed, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.get(), 2,
                                    b.get(), 2, &one, out.get(), 2),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublas().cublasDestroy_v2(destroyed), CUBLAS_STATUS_NOT_INITIALIZED);
}

// Host pointer mode is the default: alpha and beta are host values read
// during the call. In device mode they are device memory read when the
// product runs, in stream order: what the stream wrote before the product
// counts, what it writes after does not.
TEST_F(EmulatedBlas, PointerModeSaysWhereAlphaAndBetaAreRead) {
  int mode = -1;
  ASSERT_EQ(cublas().cublasGetPointerMode_v2(handle, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_POINTER_MODE_HOST);
  DeviceBuffer<double> a(std::vector<double>{1, 2, 3, 4}), b(std::vector<double>{1, 0, 0, 1});
  DeviceBuffer<double> c(4), scalars(2);  // alpha, beta
  ASSERT_EQ(cublas().cublasSetPointerMode_v2(handle, CUBLAS_POINTER_MODE_DEVICE),
            CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublas().cublasGetPointerMode_v2(handle, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_POINTER_MODE_DEVICE);
  for (int deferred : {0, 1}) {
    SCOPED_TRACE(deferred ? "deferred" : "immediate");
    karvel_emu_set_deferred(deferred);
    c.upload({1, 1, 1, 1});
    const double before[] = {2.0, 10.0}, after[] = {-1.0, -1.0};
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(reinterpret_cast<CUdeviceptr>(scalars.get()), before,
                                   sizeof before, nullptr),
              0);
    ASSERT_EQ(cublas().cublasDgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, scalars.get(),
                                      a.get(), 2, b.get(), 2, scalars.get() + 1, c.get(), 2),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(reinterpret_cast<CUdeviceptr>(scalars.get()), after,
                                   sizeof after, nullptr),
              0);
    EXPECT_EQ(c.download(), (std::vector<double>{12, 14, 16, 18}));
  }
  // Each mode refuses the other's scalars.
  const double one = 1;
  EXPECT_EQ(cublas().cublasDgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.get(), 2,
                                    b.get(), 2, scalars.get(), c.get(), 2),
            CUBLAS_STATUS_INVALID_VALUE);
  ASSERT_EQ(cublas().cublasSetPointerMode_v2(handle, CUBLAS_POINTER_MODE_HOST),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublas().cublasDgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.get(), 2,
                                    b.get(), 2, scalars.get(), c.get(), 2),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2, 2.0, 0.0), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(c.download(), (std::vector<double>{2, 4, 6, 8}));

  EXPECT_EQ(cublas().cublasSetPointerMode_v2(handle, 2), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublas().cublasGetPointerMode_v2(handle, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  cublasHandle_t destroyed = nullptr;
  ASSERT_EQ(cublas().cublasCreate_v2(&destroyed), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublas().cublasDestroy_v2(destroyed), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublas().cublasSetPointerMode_v2(destroyed, CUBLAS_POINTER_MODE_DEVICE),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublas().cublasGetPointerMode_v2(destroyed, &mode), CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST_F(EmulatedBlas, CallsAreCountedWithTheirDimensions) {
  DeviceBuffer<double> a(64), b(64), c(64);
  const double one = 1, zero = 0;
  ASSERT_EQ(
      cublas().cublasDgemmStridedBatched(handle, CUBLAS_OP_T, CUBLAS_OP_N, 2, 3, 4, &one, a.get(),
                                         5, 0, b.get(), 4, 12, &zero, c.get(), 2, 6, 3),
      CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(karvel_emu_counter("gemm"), 1);
  EXPECT_EQ(karvel_emu_counter("gemm:cublasDgemmStridedBatched"), 1);
  auto ops = logged_ops("gemm");
  ASSERT_EQ(ops.size(), 1u);
  std::vector<long long> dims(ops[0].dims, ops[0].dims + ops[0].ndims);
  EXPECT_EQ(dims, (std::vector<long long>{1, 0, 2, 3, 4, 5, 4, 2, 0, 12, 6, 3}));
}

TEST_F(EmulatedBlas, BadPointersFailTheCallOrTheStream) {
  DeviceBuffer<double> a(std::vector<double>(4, 1.0)), b(std::vector<double>(4, 1.0)), c(4);
  // Too short for the product: fails at the call.
  DeviceBuffer<double> short_c(3);
  EXPECT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, short_c.get(), 2),
            CUBLAS_STATUS_EXECUTION_FAILED);
  // Host memory is no device memory.
  std::vector<double> host(4);
  EXPECT_EQ(dgemm(2, 2, 2, host.data(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_EXECUTION_FAILED);

  // Freed after the call but before the queued product runs: the stream
  // reports an illegal address at its synchronisation.
  karvel_emu_set_deferred(1);
  DeviceBuffer<double> doomed(std::vector<double>(4, 1.0));
  ASSERT_EQ(dgemm(2, 2, 2, doomed.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_SUCCESS);
  doomed.release();
  // Destroying another handle on that stream waits for the product but
  // leaves its failure to the stream's own synchronisation.
  cublasHandle_t other = nullptr;
  ASSERT_EQ(cublas().cublasCreate_v2(&other), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublas().cublasDestroy_v2(other), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cuStreamSynchronize(nullptr), 700);
}

TEST_F(EmulatedBlas, TheProductRunsOnTheHandlesStream) {
  CUstream stream = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, 0), 0);
  ASSERT_EQ(cublas().cublasSetStream_v2(handle, library_stream(stream)), CUBLAS_STATUS_SUCCESS);
  cudaStream_t bound = nullptr;
  ASSERT_EQ(cublas().cublasGetStream_v2(handle, &bound), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(bound, library_stream(stream));

  DeviceBuffer<double> a(std::vector<double>{1, 2, 3, 4}), b(std::vector<double>{2, 0, 0, 2});
  DeviceBuffer<double> c(std::vector<double>(4, 0.0));
  karvel_emu_set_deferred(1);
  ASSERT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_SUCCESS);
  // Queued, not run: the device memory still holds the old values.
  EXPECT_EQ(c.peek(), 0.0);
  ASSERT_EQ(cuStreamSynchronize(stream), 0);
  EXPECT_EQ(c.download(), (std::vector<double>{2, 4, 6, 8}));

  // Captured: recorded as a node, run by each launch of the graph with the
  // memory as it is then; the scalars are the ones of the call.
  karvel_emu_set_deferred(0);
  ASSERT_EQ(cuStreamBeginCapture_v2(stream, 0), 0);
  ASSERT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2, 1.0, 1.0), CUBLAS_STATUS_SUCCESS);
  CUgraph graph = nullptr;
  ASSERT_EQ(cuStreamEndCapture(stream, &graph), 0);
  EXPECT_EQ(c.download(), (std::vector<double>{2, 4, 6, 8}));
  CUgraphExec exec = nullptr;
  ASSERT_EQ(cuGraphInstantiateWithFlags(&exec, graph, 0), 0);
  ASSERT_EQ(cuGraphLaunch(exec, stream), 0);
  ASSERT_EQ(cuGraphLaunch(exec, stream), 0);
  ASSERT_EQ(cuStreamSynchronize(stream), 0);
  EXPECT_EQ(c.download(), (std::vector<double>{6, 12, 18, 24}));
  EXPECT_EQ(karvel_emu_counter("captured:gemm"), 1);
  EXPECT_EQ(karvel_emu_counter("replayed:gemm"), 2);
  cuGraphExecDestroy(exec);
  cuGraphDestroy(graph);
  ASSERT_EQ(cublas().cublasSetStream_v2(handle, nullptr), CUBLAS_STATUS_SUCCESS);
  cuStreamDestroy_v2(stream);
}

TEST_F(EmulatedBlas, AStreamOfAnotherDeviceFailsTheProduct) {
  DeviceBuffer<double> a(4), b(4), c(4);
  use_device(1);
  CUstream other = nullptr;
  ASSERT_EQ(cuStreamCreate(&other, 0), 0);
  use_device(0);
  ASSERT_EQ(cublas().cublasSetStream_v2(handle, library_stream(other)), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_EXECUTION_FAILED);
  ASSERT_EQ(cublas().cublasSetStream_v2(handle, nullptr), CUBLAS_STATUS_SUCCESS);
  use_device(1);
  cuStreamDestroy_v2(other);
  use_device(0);
}

TEST_F(EmulatedBlas, AnInjectedFailureFailsExactlyTheChosenCall) {
  DeviceBuffer<double> a(std::vector<double>(4, 1.0)), b(std::vector<double>(4, 1.0)), c(4);
  karvel_emu_inject_failure("cublasDgemm_v2", 2, CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(dgemm(2, 2, 2, a.get(), 2, b.get(), 2, c.get(), 2), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(karvel_emu_counter("gemm"), 2);
}

TEST(EmulatedBlasHandle, CreationNeedsACurrentContext) {
  karvel_emu_reset();
  ASSERT_EQ(cuInit(0), 0);
  ASSERT_EQ(cuCtxSetCurrent(nullptr), 0);
  cublasHandle_t handle = nullptr;
  EXPECT_EQ(cublas().cublasCreate_v2(&handle), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublas().cublasCreate_v2(nullptr), CUBLAS_STATUS_INVALID_VALUE);
}

// The real libraries sit in the system's loader cache: every name karvel
// probes must open the emulated one, or a test would reach the real library.
TEST(EmulatedLibraryFiles, EveryProbedNameOpensTheEmulatedLibrary) {
  const std::pair<const char*, const char*> names[] = {
      {"libcublas.so", "cublasCreate_v2"},       {"libcublas.so.13", "cublasCreate_v2"},
      {"libcublas.so.12", "cublasCreate_v2"},    {"libcublas.so.11", "cublasCreate_v2"},
      {"libcusolver.so", "cusolverDnCreate"},    {"libcusolver.so.13", "cusolverDnCreate"},
      {"libcusolver.so.12", "cusolverDnCreate"}, {"libcusolver.so.11", "cusolverDnCreate"},
      {"libnccl.so", "ncclCommInitAll"},         {"libnccl.so.2", "ncclCommInitAll"},
  };
  char folder[PATH_MAX];
  ASSERT_NE(realpath(KARVEL_EMULATOR_DIR, folder), nullptr);
  for (const auto& [file, symbol] : names) {
    void* library = dlopen(file, RTLD_LAZY);
    ASSERT_NE(library, nullptr) << file;
    Dl_info where{};
    ASSERT_NE(dladdr(dlsym(library, symbol), &where), 0) << file;
    char defined_in[PATH_MAX];
    ASSERT_NE(realpath(where.dli_fname, defined_in), nullptr) << file;
    EXPECT_EQ(std::string(defined_in).rfind(std::string(folder) + "/", 0), 0u)
        << file << " opened " << defined_in;
  }
}

// Every entry point karvel's CUDA bindings resolve is exported by the
// emulated library they resolve it from.
TEST(EmulatedLibraryFiles, EveryEntryPointKarvelResolvesIsExported) {
  auto check = [](const char* file, std::vector<const char*> names) {
    void* library = dlopen(file, RTLD_LAZY);
    ASSERT_NE(library, nullptr) << file;
    for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << file << ": " << name;
  };
#define KARVEL_TEST_NAME(name) #name,
  check("libcuda.so.1", {KARVEL_CUDA_DRIVER_ENTRY_POINTS(KARVEL_TEST_NAME)});
  check("libnvrtc.so", {KARVEL_NVRTC_ENTRY_POINTS(KARVEL_TEST_NAME)});
  check("libcublas.so", {KARVEL_CUBLAS_ENTRY_POINTS(KARVEL_TEST_NAME)});
  check("libcusolver.so", {KARVEL_CUSOLVER_ENTRY_POINTS(KARVEL_TEST_NAME)});
  check("libnccl.so", {KARVEL_NCCL_ENTRY_POINTS(KARVEL_TEST_NAME)});
#undef KARVEL_TEST_NAME
}

}  // namespace
}  // namespace karvel::emu::device_testing
