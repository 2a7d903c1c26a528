// The float64 form of generated CUDA C and the element-type conversions.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

#include "tensor_ir/cuda_real/cuda_real.h"

namespace karvel::tensor_ir::cuda {
namespace {

using ::karvel::testing::error_message;

TEST(CudaFloat64Rewrite, GeneratedPiecesBecomeDouble) {
  struct Case {
    const char* single;
    const char* twin;
  } cases[] = {
      {"float result = 1.0f;", "double result = 1.0;"},
      {"__device__ float addf(float a,float b){return __fadd_rn(a,b);}",
       "__device__ double addf(double a,double b){return __dadd_rn(a,b);}"},
      {"coefficient=mulf(coefficient,0.5f-(float)i);",
       "coefficient=mulf(coefficient,0.5-(double)i);"},
      {"if(x<0.0f)return __int_as_float(0x7fc00000);",
       "if(x<0.0)return __longlong_as_double(0x7ff8000000000000LL);"},
      {"-__int_as_float(0x7f800000)", "-__longlong_as_double(0x7ff0000000000000LL)"},
      {"fabsf(lane) > 3.4028234663852886e38f / (float)",
       "fabs(lane) > 1.7976931348623157e308 / (double)"},
      {"while (exponent != 0U)", "while (exponent != 0U)"},
      {"sincosf(x) __expf(y) __log10f(z) __fmaf_rz(a) __fmaf_rnx(b) __fadd_r(c)",
       "sincos(x) exp(y) log10(z) __fma_rz(a) __fmaf_rnx(b) __fadd_r(c)"},
      {"0xfF 0XAf 1.5e-3f 2E+5F 256 .5f 1e5", "0xfF 0XAf 1.5e-3 2E+5 256 .5 1e5"},
      {"/* float expf */ // float x\n\"float 1.0f\" 'f' floaty float_",
       "/* float expf */ // float x\n\"float 1.0f\" 'f' floaty float_"},
      {"/**/ float /*/ float */ float", "/**/ double /*/ float */ double"},
      {"\"unterminated float", "\"unterminated float"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cuda_float64_source(c.single), c.twin) << c.single;
}

TEST(CudaFloat64Rewrite, RefusedIdentifiersAndAtomicFallback) {
  auto message = [](const char* text) { return error_message([&] { cuda_float64_source(text); }); };
  EXPECT_EQ(message("x = __int_as_float(1);"),
            "CUDA float64 lowering cannot rewrite the single-precision identifier "
            "\"__int_as_float\" of a generated kernel");
  for (const char* id :
       {"FLT_MAX", "__saturatef", "float4", "make_float2", "__float2int_rn", "__ull2float_rd"}) {
    EXPECT_NE(message(id), "<no error>") << id;
  }
  // A refused name inside a literal or comment is left alone.
  EXPECT_EQ(cuda_float64_source("\"FLT_MAX\" // float4"), "\"FLT_MAX\" // float4");

  std::string with = cuda_float64_source("atomicAdd(out, a); atomicAdd(out, b);");
  ASSERT_EQ(with.rfind("#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 600\n", 0), 0u);
  EXPECT_EQ(with.size(), 391u + std::string("atomicAdd(out, a); atomicAdd(out, b);").size());
  EXPECT_EQ(with.find("#if", 1), std::string::npos);
  EXPECT_EQ(cuda_float64_source("atomicExch(p, 1U);"), "atomicExch(p, 1U);");
}

TEST(CudaReal, HostValuesAndStorage) {
  float signalling = std::bit_cast<float>(0x7fa00001u);
  HostTensorStorage clean = HostTensorStorage::from_f32({1.0f, 2.5f}, TensorDType::F32);
  EXPECT_TRUE(CudaReal<float>::host_values(clean).is_borrowed());
  HostTensorStorage noisy = HostTensorStorage::from_f32({1.0f, signalling}, TensorDType::F32);
  auto quiet = CudaReal<float>::host_values(noisy);
  EXPECT_FALSE(quiet.is_borrowed());
  EXPECT_EQ(std::bit_cast<uint32_t>(quiet[0]), std::bit_cast<uint32_t>(1.0f));
  EXPECT_TRUE(std::isnan(quiet[1]));
  EXPECT_NE(std::bit_cast<uint32_t>(quiet[1]) & 0x00400000u, 0u);
  HostTensorStorage wide = HostTensorStorage::from_f64({0.1, 2.0}, TensorDType::F64);
  EXPECT_TRUE(CudaReal<double>::host_values(wide).is_borrowed());
  EXPECT_FALSE(CudaReal<double>::host_values(clean).is_borrowed());

  HostTensorStorage narrowed = CudaReal<double>::host_storage({0.1}, TensorDType::F32);
  EXPECT_EQ(narrowed.get(0), static_cast<double>(0.1f));
  HostTensorStorage truth =
      CudaReal<double>::host_storage({std::nan(""), 0.0, -2.0}, TensorDType::Bool);
  EXPECT_EQ(truth.get(0), 1.0);
  EXPECT_EQ(truth.get(1), 0.0);
  EXPECT_EQ(truth.get(2), 1.0);
  EXPECT_EQ(CudaReal<float>::program_source("float x = 1.0f;"), "float x = 1.0f;");
  EXPECT_EQ(CudaReal<double>::program_source("float x = 1.0f;"), "double x = 1.0;");
}

// cuBLAS entry points of our own that record what they were given.
struct GemmCall {
  std::string entry;
  void* handle = nullptr;
  int transa = -1, transb = -1, m = 0, n = 0, k = 0;
  double alpha = 0, beta = 0;
  const void* a = nullptr;
  const void* b = nullptr;
  void* c = nullptr;
  int lda = 0, ldb = 0, ldc = 0;
  long long stride_a = 0, stride_b = 0, stride_c = 0;
  int batch = 0;
};
GemmCall last_gemm;

template <typename T>
int fake_gemm(void* handle, int transa, int transb, int m, int n, int k, const T* alpha, const T* a,
              int lda, const T* b, int ldb, const T* beta, T* c, int ldc) {
  last_gemm = {sizeof(T) == 4 ? "S" : "D",
               handle,
               transa,
               transb,
               m,
               n,
               k,
               *alpha,
               *beta,
               a,
               b,
               c,
               lda,
               ldb,
               ldc};
  return 0;
}

template <typename T>
int fake_batched(void* handle, int transa, int transb, int m, int n, int k, const T* alpha,
                 const T* a, int lda, long long stride_a, const T* b, int ldb, long long stride_b,
                 const T* beta, T* c, int ldc, long long stride_c, int batch) {
  last_gemm = {sizeof(T) == 4 ? "S batched" : "D batched",
               handle,
               transa,
               transb,
               m,
               n,
               k,
               *alpha,
               *beta,
               a,
               b,
               c,
               lda,
               ldb,
               ldc,
               stride_a,
               stride_b,
               stride_c,
               batch};
  return 13;  // an execution failure is handed back unchanged
}

class GemmLoader final : public DynamicLoader {
 public:
  int lookups = 0;
  void* open(const char*, std::string&) override { return nullptr; }
  void close(void*) override {}
  void* symbol(void*, const char* name) override {
    ++lookups;
    std::string entry(name);
    if (entry == "cublasSgemm_v2") return reinterpret_cast<void*>(&fake_gemm<float>);
    if (entry == "cublasDgemm_v2") return reinterpret_cast<void*>(&fake_gemm<double>);
    if (entry == "cublasSgemmStridedBatched") return reinterpret_cast<void*>(&fake_batched<float>);
    return nullptr;  // no double batched entry in this library
  }
};

TEST(CudaReal, GemmPassesCublasArgumentsInOrderThroughTheElementTypesEntry) {
  GemmLoader loader;
  ScopedDynamicLoader scoped(loader);
  int library = 0, raw_handle = 0;
  CublasHandle handle{&raw_handle, nullptr, nullptr, &library};
  float a[1], b[1], c[1];
  CudaGemmConfig<float> config{
      CublasOperation::T, CublasOperation::N, 2, 3, 4, 1.5f, 5, 6, 0.25f, 7};
  EXPECT_EQ(CudaReal<float>::gemm(handle, config, a, b, c), 0);
  EXPECT_EQ(last_gemm.entry, "S");
  EXPECT_EQ(last_gemm.handle, &raw_handle);
  EXPECT_EQ((std::vector<int>{last_gemm.transa, last_gemm.transb, last_gemm.m, last_gemm.n,
                              last_gemm.k, last_gemm.lda, last_gemm.ldb, last_gemm.ldc}),
            (std::vector<int>{1, 0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(last_gemm.alpha, 1.5);
  EXPECT_EQ(last_gemm.beta, 0.25);
  EXPECT_EQ(last_gemm.a, a);
  EXPECT_EQ(last_gemm.b, b);
  EXPECT_EQ(last_gemm.c, c);
  // The entry point is looked up once per handle.
  CudaReal<float>::gemm(handle, config, a, b, c);
  EXPECT_EQ(loader.lookups, 1);

  double x[1], y[1], z[1];
  EXPECT_EQ(
      CudaReal<double>::gemm(
          handle, {CublasOperation::N, CublasOperation::T, 1, 1, 1, 2.0, 1, 1, 0.0, 1}, x, y, z),
      0);
  EXPECT_EQ(last_gemm.entry, "D");
  EXPECT_EQ(last_gemm.transb, 1);

  CudaGemmStridedBatchedConfig<float> batched{config, 9, 100, 200, 300};
  EXPECT_EQ(CudaReal<float>::gemm_strided_batched(handle, batched, a, b, c), 13);
  EXPECT_EQ(last_gemm.entry, "S batched");
  EXPECT_EQ((std::vector<long long>{last_gemm.stride_a, last_gemm.stride_b, last_gemm.stride_c,
                                    last_gemm.batch}),
            (std::vector<long long>{100, 200, 300, 9}));
  EXPECT_EQ(last_gemm.ldc, 7);
  // A library without the entry point answers CUBLAS_STATUS_NOT_INITIALIZED.
  EXPECT_EQ(CudaReal<double>::gemm_strided_batched(handle, {{}, 1, 0, 0, 0}, x, y, z), 1);
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
