#pragma once
// Support for the device tests: the driver entry points with the types of
// driver_exports.h (the emulated libcuda is linked in), a fixture that resets the emulator, and a
// small module of test kernels compiled by the NVRTC wrapper.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver_exports.h"
#include "emu_control.h"

KARVEL_EMU_DECLARE_DRIVER_EXPORTS()

// The tests use the driver names and types as a driver client would.
using namespace karvel::emu::abi;

// The driver's status codes the tests name.
enum : int {
  kSuccess = 0,
  kInvalidValue = 1,
  kOutOfMemory = 2,
  kInvalidDevice = 101,
  kInvalidImage = 200,
  kInvalidContext = 201,
  kNoBinaryForGpu = 209,
  kInvalidPtx = 218,
  kUnsupportedPtxVersion = 222,
  kInvalidHandle = 400,
  kNotFound = 500,
  kNotReady = 600,
  kIllegalAddress = 700,
  kLaunchOutOfResources = 701,
  kCaptureUnsupported = 900,
  kCaptureInvalidated = 901,
};

// Test kernels. `accumulate` adds into its output, so it relies on a zeroed
// buffer; `fill` writes `count` elements whatever the buffer's length.
inline const char* const kTestKernels = R"(
extern "C" __global__ void scale(float* out, const float* in, float factor, unsigned long long n) {
  unsigned long long i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] * factor;
}
extern "C" __global__ void accumulate(float* out, const float* in, unsigned long long n) {
  unsigned long long i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = out[i] + in[i];
}
extern "C" __global__ void fill(float* out, float value, unsigned long long count) {
  unsigned long long i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) out[i] = value;
}
extern "C" __global__ void multiply_add(float* out, const float* a, const float* b, const float* c) {
  unsigned i = threadIdx.x;
  out[2 * i] = a[i] * b[i] + c[i];
  out[2 * i + 1] = __fadd_rn(__fmul_rn(a[i], b[i]), c[i]);
}
extern "C" __global__ void shift(float* out, const float* in, int offset, int sync) {
  __shared__ float tile[64];
  unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
  tile[t] = in[base + t];
  if (sync) __syncthreads();
  int from = (int)t + offset;
  out[base + t] = from < 0 || from >= (int)blockDim.x ? 0.0f : tile[from];
}
extern "C" __global__ void shared_leftover(float* out) {
  __shared__ float scratch[64];
  unsigned t = threadIdx.x;
  out[blockIdx.x * blockDim.x + t] = scratch[t];
  __syncthreads();
  scratch[t] = 1.0f;
}
)";

// A PTX image as the NVRTC wrapper returns it: the PTX of the source for the
// emulated device, compiled with the space-separated NVRTC `options`, and the
// source in a trailing comment block. Without the wrapper (no NVRTC at
// configure time) the PTX is a bare header, and with `options` null the
// options line is left out, as in images from before options were handed on.
std::string handed_on_image(const std::string& source, const char* options = nullptr);

// Initialises the driver, makes device 0's primary context current, loads the
// test kernels, and resets the emulator's modes and counters around each test.
class EmulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CUdeviceptr alloc(size_t bytes);
  CUfunction kernel(const char* name);
  // Launches with one block of up to 256 threads per 256 elements.
  int launch(CUfunction f, unsigned long long n, void** args, CUstream stream = nullptr);

  CUcontext context_ = nullptr;
  CUmodule module_ = nullptr;
};

#define EXPECT_CU(status, expected) EXPECT_EQ((status), (expected)) << karvel_emu_last_fault()
#define ASSERT_CU(status) ASSERT_EQ((status), kSuccess) << karvel_emu_last_fault()
