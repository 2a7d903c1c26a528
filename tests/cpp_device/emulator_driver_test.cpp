// Devices, contexts, error texts and the NVRTC hand-off of the emulated
// device.

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include "emulated_device.h"

namespace {

using EmulatorDriver = EmulatedDevice;

TEST_F(EmulatorDriver, DevicesAndContexts) {
  int count = 0;
  ASSERT_CU(cuDeviceGetCount(&count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(karvel_emu_device_count(), 2);
  int device = -1;
  ASSERT_CU(cuDeviceGet(&device, 1));
  EXPECT_EQ(device, 1);
  EXPECT_CU(cuDeviceGet(&device, 2), kInvalidDevice);
  int value = 0;
  EXPECT_CU(cuDeviceGetAttribute(&value, 75, 2), kInvalidDevice);
  ASSERT_CU(cuDeviceGetAttribute(&value, 1, 0));
  EXPECT_EQ(value, 1024);

  // One primary context per device, with a stable handle.
  CUcontext again = nullptr, other = nullptr;
  ASSERT_CU(cuDevicePrimaryCtxRetain(&again, 0));
  ASSERT_CU(cuDevicePrimaryCtxRetain(&other, 1));
  EXPECT_EQ(again, context_);
  EXPECT_NE(other, context_);
  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));

  // The current context belongs to the thread.
  CUcontext seen = reinterpret_cast<CUcontext>(1);
  std::thread([&] { cuCtxGetCurrent(&seen); }).join();
  EXPECT_EQ(seen, nullptr);
  ASSERT_CU(cuCtxGetCurrent(&seen));
  EXPECT_EQ(seen, context_);

  // A stream of another context is refused.
  ASSERT_CU(cuCtxSetCurrent(other));
  CUstream foreign = nullptr;
  ASSERT_CU(cuStreamCreate(&foreign, 0));
  ASSERT_CU(cuCtxSetCurrent(context_));
  CUdeviceptr p = alloc(4);
  EXPECT_CU(cuMemsetD8Async(p, 0, 4, foreign), kInvalidHandle);
  ASSERT_CU(cuStreamDestroy_v2(foreign));
  ASSERT_CU(cuMemFree_v2(p));

  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(1));

  // A created context is current at once; destroying it frees its memory,
  // and its handle is refused from then on.
  CUcontext created = nullptr;
  ASSERT_CU(cuCtxCreate_v4(&created, nullptr, 0, 1));
  CUcontext top = nullptr;
  ASSERT_CU(cuCtxGetCurrent(&top));
  EXPECT_EQ(top, created);
  unsigned long long before = karvel_emu_live_bytes(1);
  CUdeviceptr q = alloc(4);
  EXPECT_EQ(karvel_emu_live_bytes(1), before + 4);
  ASSERT_CU(cuCtxDestroy_v2(created));
  EXPECT_EQ(karvel_emu_live_bytes(1), before);
  EXPECT_CU(cuCtxSetCurrent(created), 201);
  EXPECT_CU(cuMemFree_v2(q), kInvalidValue);  // freed with its context
  CUcontext now = nullptr;
  ASSERT_CU(cuCtxGetCurrent(&now));
  EXPECT_EQ(now, context_);  // the destroyed context left the thread's stack
}

// Releasing the last reference to a primary context destroys it, as the
// driver documents: its queued work runs, then its memory, modules, streams
// and events go and their handles are refused; the next retain gives a fresh
// context.
TEST_F(EmulatorDriver, TheLastReleaseOfThePrimaryContextResetsIt) {
  CUdeviceptr memory = alloc(16 * sizeof(float));
  CUstream stream = nullptr;
  ASSERT_CU(cuStreamCreate(&stream, 0));
  CUevent event = nullptr;
  ASSERT_CU(cuEventCreate(&event, 0));
  CUfunction fill = kernel("fill");
  float value = 3.0f;
  unsigned long long n = 16;
  void* args[] = {&memory, &value, &n};
  karvel_emu_set_deferred(1);
  ASSERT_CU(cuLaunchKernel(fill, 1, 1, 1, 16, 1, 1, 0, stream, args, nullptr));
  std::vector<float> seen(16, 0.0f);
  ASSERT_CU(cuMemcpyDtoHAsync_v2(seen.data(), memory, 16 * sizeof(float), stream));
  ASSERT_CU(cuEventRecord(event, stream));
  EXPECT_EQ(seen[0], 0.0f) << "queued, not run";

  // Another reference keeps everything.
  CUcontext again = nullptr;
  ASSERT_CU(cuDevicePrimaryCtxRetain(&again, 0));
  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));
  EXPECT_EQ(karvel_emu_live_allocations(0), 1);
  EXPECT_EQ(seen[0], 0.0f) << "still queued";

  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));
  EXPECT_EQ(seen, std::vector<float>(16, 3.0f)) << "queued work runs before the context goes";
  EXPECT_EQ(karvel_emu_live_allocations(0), 0);
  CUdeviceptr more = 0;
  EXPECT_CU(cuMemAlloc_v2(&more, 4), kInvalidContext) << "released: current but unusable";
  EXPECT_CU(cuDevicePrimaryCtxRelease_v2(0), kInvalidContext) << "nothing left to release";

  ASSERT_CU(cuDevicePrimaryCtxRetain(&again, 0));
  ASSERT_CU(cuCtxSetCurrent(again));
  EXPECT_CU(cuMemFree_v2(memory), kInvalidValue);
  CUfunction f = nullptr;
  EXPECT_CU(cuModuleGetFunction(&f, module_, "fill"), kInvalidHandle);
  EXPECT_CU(cuLaunchKernel(fill, 1, 1, 1, 16, 1, 1, 0, nullptr, args, nullptr), kInvalidHandle);
  EXPECT_CU(cuModuleUnload(module_), kInvalidHandle);
  EXPECT_CU(cuStreamSynchronize(stream), kInvalidHandle);
  EXPECT_CU(cuStreamDestroy_v2(stream), kInvalidHandle);
  EXPECT_CU(cuEventRecord(event, nullptr), kInvalidHandle);
  EXPECT_CU(cuEventDestroy_v2(event), kInvalidHandle);

  // The fresh context works, and holds nothing of the old one.
  EXPECT_EQ(karvel_emu_live_allocations(0), 0);
  ASSERT_CU(cuModuleLoadData(&module_, handed_on_image(kTestKernels).c_str()));
  CUdeviceptr fresh = alloc(16 * sizeof(float));
  void* fresh_args[] = {&fresh, &value, &n};
  ASSERT_CU(cuLaunchKernel(kernel("fill"), 1, 1, 1, 16, 1, 1, 0, nullptr, fresh_args, nullptr));
  ASSERT_CU(cuMemcpyDtoH_v2(seen.data(), fresh, 4));
  EXPECT_EQ(seen[0], 3.0f);
  ASSERT_CU(cuMemFree_v2(fresh));
}

TEST_F(EmulatorDriver, ErrorNamesAndDescriptions) {
  struct Text {
    int code;
    const char* name;
    const char* description;
  };
  const Text texts[] = {
      {0, "CUDA_SUCCESS", "no error"},
      {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
      {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
      {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
      {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
      {901, "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED",
       "operation failed due to a previous error during capture"},
  };
  for (const Text& t : texts) {
    const char* text = nullptr;
    ASSERT_CU(cuGetErrorName(t.code, &text));
    EXPECT_STREQ(text, t.name);
    ASSERT_CU(cuGetErrorString(t.code, &text));
    EXPECT_STREQ(text, t.description);
  }
  const char* text = "unchanged";
  EXPECT_CU(cuGetErrorName(12345, &text), kInvalidValue);
  EXPECT_EQ(text, nullptr);
}

// The CUDA C source goes through the real NVRTC (the wrapper keeps its
// compile check) and reaches module loading inside the PTX.
TEST_F(EmulatorDriver, NvrtcHandsTheSourceOnToModuleLoading) {
  void* nvrtc = dlopen(KARVEL_EMULATOR_DIR "/libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL);
  if (!nvrtc) GTEST_SKIP() << "no NVRTC wrapper: " << dlerror();
  using Create =
      int (*)(void**, const char*, const char*, int, const char* const*, const char* const*);
  using Compile = int (*)(void*, int, const char* const*);
  using Size = int (*)(void*, size_t*);
  using Get = int (*)(void*, char*);
  using Destroy = int (*)(void**);
  auto create = reinterpret_cast<Create>(dlsym(nvrtc, "nvrtcCreateProgram"));
  auto compile = reinterpret_cast<Compile>(dlsym(nvrtc, "nvrtcCompileProgram"));
  auto size_of = reinterpret_cast<Size>(dlsym(nvrtc, "nvrtcGetPTXSize"));
  auto get = reinterpret_cast<Get>(dlsym(nvrtc, "nvrtcGetPTX"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(nvrtc, "nvrtcDestroyProgram"));
  ASSERT_TRUE(create && compile && size_of && get && destroy);

  void* program = nullptr;
  ASSERT_EQ(create(&program, kTestKernels, "kernels.cu", 0, nullptr, nullptr), 0);
  const char* options[] = {"--gpu-architecture=compute_80"};
  ASSERT_EQ(compile(program, 1, options), 0);
  size_t size = 0;
  ASSERT_EQ(size_of(program, &size), 0);
  std::string ptx(size, '\0');
  ASSERT_EQ(get(program, ptx.data()), 0);
  ASSERT_EQ(destroy(&program), 0);
  EXPECT_EQ(ptx.find('\0'), size - 1);
  EXPECT_NE(ptx.find(".entry scale"), std::string::npos);

  CUmodule module = nullptr;
  ASSERT_CU(cuModuleLoadData(&module, ptx.c_str()));
  CUfunction fill = nullptr;
  ASSERT_CU(cuModuleGetFunction(&fill, module, "fill"));
  CUdeviceptr out = alloc(4);
  float value = 4.5f, result = 0;
  unsigned long long n = 1;
  void* args[] = {&out, &value, &n};
  ASSERT_CU(cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr));
  ASSERT_CU(cuMemcpyDtoH_v2(&result, out, 4));
  EXPECT_EQ(result, 4.5f);
  EXPECT_EQ(karvel_emu_counter("module_load"), 1);
  EXPECT_EQ(karvel_emu_counter("function_lookup"), 1);

  // A source that the real NVRTC refuses never reaches the device.
  ASSERT_EQ(
      create(&program, "extern \"C\" __global__ void broken( {", "bad.cu", 0, nullptr, nullptr), 0);
  EXPECT_NE(compile(program, 0, nullptr), 0);
  destroy(&program);

  // PTX without the handed-on source cannot be loaded by the emulation.
  EXPECT_CU(cuModuleLoadData(&module, ".version 8.0\n.target sm_80\n"), 200);
  ASSERT_CU(cuMemFree_v2(out));
}

}  // namespace
