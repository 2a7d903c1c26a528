// Module loading as a driver does it: the PTX checked against the driver's
// ISA version and the device's compute capability and assembled for the
// device, each kernel's resources from the assembler, blocks bounded by the
// registers they need, the JIT options, and the assembler's cache.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulated_device.h"

namespace {

using EmulatorModules = EmulatedDevice;

// Every value stays live until the final sum: a block of 1024 threads needs
// more registers than the device has for it unless the JIT bounds them.
const char* const kRegisterHog = R"(
extern "C" __global__ void hog(float* out, const float* in, int n) {
  float v[96];
#pragma unroll
  for (int i = 0; i < 96; ++i) v[i] = in[threadIdx.x + i * n];
#pragma unroll
  for (int r = 0; r < 3; ++r) {
#pragma unroll
    for (int i = 0; i < 96; ++i) v[i] = v[i] * v[(i + 1) % 96] + v[(i + 17) % 96];
  }
  float s = 0.0f;
#pragma unroll
  for (int i = 0; i < 96; ++i) s += v[i] * (float)(i + 1);
  out[threadIdx.x] = s;
}
)";

// Small kernels with one resource each: constant memory, a local array
// indexed at run time, static shared memory. (The emulation's host compiler
// has no constant memory space: there the table is ordinary memory.)
const char* const kResourceKernels = R"(
#ifndef __constant__
#define __constant__
#endif
__constant__ float table[16];
extern "C" __global__ void lookup(float* out, int k) {
  out[threadIdx.x] = table[(threadIdx.x + k) & 15];
}
extern "C" __global__ void scratch(float* out, const float* in, int k) {
  float local[32];
  for (int i = 0; i < 32; ++i) local[(i * k + threadIdx.x) & 31] = in[i * blockDim.x + threadIdx.x];
  out[threadIdx.x] = local[(threadIdx.x + k) & 31];
}
extern "C" __global__ void staged(float* out, const float* in) {
  __shared__ double tile[40];
  tile[threadIdx.x] = in[threadIdx.x];
  __syncthreads();
  out[threadIdx.x] = (float)tile[39 - threadIdx.x];
}
)";

#define REQUIRE_REGISTER_MODEL() \
  if (const char* missing = karvel_emu_register_model_missing()) GTEST_SKIP() << missing

// The kernel resources `ptxas -v` reports for an image, run here on its own.
struct Reported {
  int registers = -1;
  int shared = 0, stack = 0;
};

std::map<std::string, Reported> ptxas_report(const std::string& image,
                                             const std::string& options = "") {
  std::map<std::string, Reported> kernels;
#ifdef KARVEL_PTXAS
  char file[] = "/tmp/karvel_emu_module_testXXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) return kernels;
  FILE* out = fdopen(fd, "w");
  std::fputs(image.c_str(), out);
  std::fclose(out);
  std::string command =
      std::string(KARVEL_PTXAS) + " -arch=sm_80 -v " + options + " -o /dev/null " + file + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (size_t n = pipe ? std::fread(buffer, 1, sizeof buffer, pipe) : 0) text.append(buffer, n);
  if (pipe) pclose(pipe);
  std::remove(file);
  std::string current;
  std::smatch m;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, std::regex("Function properties for (\\w+)"))) {
      current = m[1];
    } else if (std::regex_search(line, m, std::regex("(\\d+) bytes stack frame"))) {
      kernels[current].stack = std::stoi(m[1]);
    } else if (std::regex_search(line, m, std::regex("entry function '(\\w+)'"))) {
      current = m[1];
    } else if (std::regex_search(line, m, std::regex("Used (\\d+) registers"))) {
      kernels[current].registers = std::stoi(m[1]);
      if (std::regex_search(line, m, std::regex("(\\d+) bytes smem"))) {
        kernels[current].shared = std::stoi(m[1]);
      }
    }
  }
#endif
  return kernels;
}

int attribute(CUfunction f, int which) {
  int value = -12345;
  EXPECT_CU(cuFuncGetAttribute(&value, which, f), kSuccess);
  return value;
}

// The .version of a PTX text as major * 10 + minor.
int ptx_version(const std::string& ptx) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(ptx, m, std::regex("\n\\.version (\\d+)\\.(\\d)")));
  return m.empty() ? 0 : std::stoi(m[1]) * 10 + std::stoi(m[2]);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A driver refuses PTX of a newer ISA than its own, for a newer device than
// the one it runs, or that does not assemble; the refusal comes from the
// load, with the documented status, and loads nothing.
TEST_F(EmulatorModules, LoadingRefusesWhatADriverRefuses) {
  const std::string good = handed_on_image(kTestKernels);
  const int version = ptx_version(good);
  struct Case {
    const char* what;
    std::string image;
    int driver_version;
    int status;
    const char* fault;
  };
  const std::string newer =
      ".version " + std::to_string(version / 10) + "." + std::to_string(version % 10);
  const Case cases[] = {
      {"an ISA beyond every driver", replaced(good, newer, ".version 99.9"), 0,
       kUnsupportedPtxVersion,
       "PTX ISA version 99.9 is newer than 9.0, the newest that a CUDA "
       "13.0 driver loads"},
      {"NVRTC's PTX on a CUDA 12.4 driver", good, 12040, kUnsupportedPtxVersion,
       "the newest that a CUDA 12.4 driver loads"},
      {"a newer device", replaced(good, ".target sm_80", ".target sm_90"), 0, kNoBinaryForGpu,
       "PTX target sm_90 is beyond the device's compute capability 8.0"},
      {"an architecture-specific newer device", replaced(good, ".target sm_80", ".target sm_90a"),
       0, kNoBinaryForGpu, "PTX target sm_90a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    karvel_emu_set_driver_version(c.driver_version);
    CUmodule module = nullptr;
    EXPECT_CU(cuModuleLoadData(&module, c.image.c_str()), c.status);
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(std::string(karvel_emu_last_fault()).find(c.fault), std::string::npos)
        << karvel_emu_last_fault();
  }
  EXPECT_EQ(karvel_emu_counter("module_load"), 0);
  EXPECT_EQ(karvel_emu_counter("ptxas"), 0) << "a header refusal assembles nothing";

  // The same PTX loads on a driver new enough for it, and an older target
  // loads on the newer device.
  for (int driver : {13000, 13010}) {
    karvel_emu_set_driver_version(driver);
    CUmodule module = nullptr;
    ASSERT_CU(cuModuleLoadData(&module, good.c_str()));
    ASSERT_CU(cuModuleUnload(module));
  }
  CUmodule older = nullptr;
  ASSERT_CU(cuModuleLoadData(&older, replaced(good, ".target sm_80", ".target sm_75").c_str()));
  ASSERT_CU(cuModuleUnload(older));
}

TEST_F(EmulatorModules, TheDriverVersionIsSettable) {
  int version = 0;
  ASSERT_CU(cuDriverGetVersion(&version));
  EXPECT_EQ(version, 13000);
  karvel_emu_set_driver_version(12040);
  EXPECT_EQ(karvel_emu_driver_version(), 12040);
  ASSERT_CU(cuDriverGetVersion(&version));
  EXPECT_EQ(version, 12040);
  karvel_emu_set_driver_version(0);
  ASSERT_CU(cuDriverGetVersion(&version));
  EXPECT_EQ(version, 13000);
  karvel_emu_set_driver_version(11080);
  karvel_emu_reset();
  EXPECT_EQ(karvel_emu_driver_version(), 13000);
}

// What the assembler refuses is CUDA_ERROR_INVALID_PTX, with its message in
// the error log a caller gives cuModuleLoadDataEx.
TEST_F(EmulatorModules, PtxTheAssemblerRefusesIsInvalid) {
  REQUIRE_REGISTER_MODEL();
  const std::string good = handed_on_image(kTestKernels);
  const std::string broken = replaced(good, ".entry scale(", ".entry scale( {{");
  CUmodule module = nullptr;
  EXPECT_CU(cuModuleLoadData(&module, broken.c_str()), kInvalidPtx);
  EXPECT_NE(std::string(karvel_emu_last_fault()).find("ptxas refused the module's PTX"),
            std::string::npos);

  char error_log[4096] = "untouched", info_log[64] = "untouched";
  CUjit_option keys[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES,
                         CU_JIT_INFO_LOG_BUFFER, CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES};
  void* values[] = {error_log, reinterpret_cast<void*>(uintptr_t{sizeof error_log}), info_log,
                    reinterpret_cast<void*>(uintptr_t{sizeof info_log})};
  EXPECT_CU(cuModuleLoadDataEx(&module, broken.c_str(), 4, keys, values), kInvalidPtx);
  EXPECT_NE(std::string(error_log).find("syntax error"), std::string::npos) << error_log;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values[1]), std::string(error_log).size());
}

// Each kernel's attributes are what the assembler reports for it on the
// emulated device, and the PTX and binary versions are the module's.
TEST_F(EmulatorModules, FunctionAttributesAreTheAssemblersReport) {
  REQUIRE_REGISTER_MODEL();
  const std::string image = handed_on_image(kResourceKernels);
  const auto reported = ptxas_report(image);
  CUmodule module = nullptr;
  ASSERT_CU(cuModuleLoadData(&module, image.c_str()));
  struct Expected {
    const char* name;
    int shared, constant;
    bool local;
  };
  for (const Expected& e : {Expected{"lookup", 0, 64, false}, Expected{"scratch", 0, 64, true},
                            Expected{"staged", 320, 64, false}}) {
    SCOPED_TRACE(e.name);
    CUfunction f = nullptr;
    ASSERT_CU(cuModuleGetFunction(&f, module, e.name));
    ASSERT_TRUE(reported.count(e.name));
    const Reported& r = reported.at(e.name);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_NUM_REGS), r.registers);
    EXPECT_GT(r.registers, 0);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES), e.shared);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES), r.shared);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES), e.constant);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES), r.stack);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES) > 0, e.local);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK), 1024);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_PTX_VERSION), ptx_version(image));
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_BINARY_VERSION), 80);
  }

  // The documented refusals.
  CUfunction lookup = nullptr;
  ASSERT_CU(cuModuleGetFunction(&lookup, module, "lookup"));
  int value = -1;
  EXPECT_CU(cuFuncGetAttribute(nullptr, CU_FUNC_ATTRIBUTE_NUM_REGS, lookup), kInvalidValue);
  for (int unknown : {-1, 7, 1000}) {
    EXPECT_CU(cuFuncGetAttribute(&value, unknown, lookup), kInvalidValue) << unknown;
  }
  EXPECT_CU(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, nullptr), kInvalidHandle);
  EXPECT_CU(
      cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, reinterpret_cast<CUfunction>(module)),
      kInvalidHandle);
  ASSERT_CU(cuModuleUnload(module));
  EXPECT_CU(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, lookup), kInvalidHandle);
  EXPECT_EQ(value, -1);
}

// A block's registers are allocated per warp in units of 256 and must fit
// in the 64 Ki registers of a block: a kernel of many registers is refused
// at 1024 threads and runs with fewer, or at 1024 once the JIT bounds its
// registers for that block size.
TEST_F(EmulatorModules, BlocksAreBoundedByTheirRegisters) {
  REQUIRE_REGISTER_MODEL();
  const std::string image = handed_on_image(kRegisterHog);
  const unsigned n = 1024;
  CUdeviceptr in = alloc(96 * n * sizeof(float)), out = alloc(n * sizeof(float));
  ASSERT_CU(cuMemsetD8_v2(in, 0, 96 * n * sizeof(float)));
  int stride = n;
  void* args[] = {&out, &in, &stride};
  auto launch = [&](CUfunction f, unsigned threads) {
    int status = cuLaunchKernel(f, 1, 1, 1, threads, 1, 1, 0, nullptr, args, nullptr);
    if (status == kSuccess) status = cuCtxSynchronize();
    return status;
  };

  CUmodule unbounded = nullptr;
  ASSERT_CU(cuModuleLoadData(&unbounded, image.c_str()));
  CUfunction hog = nullptr;
  ASSERT_CU(cuModuleGetFunction(&hog, unbounded, "hog"));
  const int registers = attribute(hog, CU_FUNC_ATTRIBUTE_NUM_REGS);
  ASSERT_GT(registers, 64) << "the kernel no longer needs many registers";
  const int per_warp = (registers * 32 + 255) / 256 * 256;
  const int most = 65536 / per_warp * 32;
  EXPECT_EQ(attribute(hog, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK), most);
  EXPECT_CU(launch(hog, 1024), kLaunchOutOfResources);
  EXPECT_NE(std::string(karvel_emu_last_fault()).find("more than the 65536 of a block"),
            std::string::npos)
      << karvel_emu_last_fault();
  EXPECT_CU(launch(hog, most + 1), kLaunchOutOfResources);
  EXPECT_CU(launch(hog, most), kSuccess);
  EXPECT_CU(cuLaunchKernel(hog, 1, 1, 1, 32, most / 32, 1, 0, nullptr, args, nullptr), kSuccess);
  EXPECT_EQ(karvel_emu_counter("launch:hog"), 2);

  // Bounded by the JIT for blocks of 1024 threads (as karvel loads its
  // modules), or by a register cap: the same kernel launches at 1024, its
  // registers spilled to local memory. The block size is written back.
  struct Bound {
    CUjit_option option;
    uintptr_t value, written_back;
    const char* ptxas_options;
  };
  for (const Bound& b : {Bound{CU_JIT_THREADS_PER_BLOCK, 1024, 1024, "--maxntid 1024"},
                         Bound{CU_JIT_THREADS_PER_BLOCK, 4096, 1024, "--maxntid 1024"},
                         Bound{CU_JIT_MAX_REGISTERS, 40, 40, "--maxrregcount 40"}}) {
    SCOPED_TRACE(b.ptxas_options);
    CUjit_option keys[] = {b.option};
    void* values[] = {reinterpret_cast<void*>(b.value)};
    CUmodule bounded = nullptr;
    ASSERT_CU(cuModuleLoadDataEx(&bounded, image.c_str(), 1, keys, values));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(values[0]), b.written_back);
    CUfunction f = nullptr;
    ASSERT_CU(cuModuleGetFunction(&f, bounded, "hog"));
    const Reported r = ptxas_report(image, b.ptxas_options).at("hog");
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_NUM_REGS), r.registers);
    EXPECT_LE(r.registers, 64);
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES), r.stack);
    EXPECT_GT(r.stack, 0) << "bounded registers spill";
    EXPECT_EQ(attribute(f, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK), 1024);
    EXPECT_CU(launch(f, 1024), kSuccess);
    ASSERT_CU(cuModuleUnload(bounded));
  }
  ASSERT_CU(cuModuleUnload(unbounded));
}

// The JIT options other than the register bounds and the logs are refused,
// and so is an option list without its arrays.
TEST_F(EmulatorModules, UnknownJitOptionsAreRefused) {
  const std::string image = handed_on_image(kTestKernels);
  CUmodule module = nullptr;
  for (int unknown : {2, 7, 8, 9, 14, -1}) {
    CUjit_option keys[] = {CU_JIT_THREADS_PER_BLOCK, unknown};
    void* values[] = {reinterpret_cast<void*>(uintptr_t{256}), nullptr};
    EXPECT_CU(cuModuleLoadDataEx(&module, image.c_str(), 2, keys, values), kInvalidValue)
        << unknown;
  }
  CUjit_option keys[] = {CU_JIT_MAX_REGISTERS};
  void* values[] = {reinterpret_cast<void*>(uintptr_t{32})};
  EXPECT_CU(cuModuleLoadDataEx(&module, image.c_str(), 1, nullptr, values), kInvalidValue);
  EXPECT_CU(cuModuleLoadDataEx(&module, image.c_str(), 1, keys, nullptr), kInvalidValue);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(karvel_emu_counter("module_load"), 0);
  ASSERT_CU(cuModuleLoadDataEx(&module, image.c_str(), 0, nullptr, nullptr));
  ASSERT_CU(cuModuleUnload(module));
}

// The verbose info log holds the assembler's report of the module.
TEST_F(EmulatorModules, TheVerboseInfoLogHoldsTheResourceReport) {
  REQUIRE_REGISTER_MODEL();
  char info_log[8192] = "untouched";
  CUjit_option keys[] = {CU_JIT_LOG_VERBOSE, CU_JIT_INFO_LOG_BUFFER,
                         CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES};
  void* values[] = {reinterpret_cast<void*>(uintptr_t{1}), info_log,
                    reinterpret_cast<void*>(uintptr_t{sizeof info_log})};
  CUmodule module = nullptr;
  ASSERT_CU(cuModuleLoadDataEx(&module, handed_on_image(kTestKernels).c_str(), 3, keys, values));
  EXPECT_NE(std::string(info_log).find("Compiling entry function 'scale' for 'sm_80'"),
            std::string::npos)
      << info_log;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values[2]), std::string(info_log).size());
  ASSERT_CU(cuModuleUnload(module));

  // A buffer too small takes what fits, terminated.
  char small[8] = "";
  void* small_values[] = {reinterpret_cast<void*>(uintptr_t{1}), small,
                          reinterpret_cast<void*>(uintptr_t{sizeof small})};
  ASSERT_CU(
      cuModuleLoadDataEx(&module, handed_on_image(kTestKernels).c_str(), 3, keys, small_values));
  EXPECT_EQ(std::string(small), "ptxas i");
  ASSERT_CU(cuModuleUnload(module));
}

// A module is assembled once: a second load of the same PTX with the same
// options is answered from the cache (also in a later run: it is on disk),
// and other options are another assembly.
TEST_F(EmulatorModules, TheAssemblerRunsOncePerPtxAndOptions) {
  REQUIRE_REGISTER_MODEL();
  // A comment no earlier run has seen makes this PTX new to the cache.
  const std::string image =
      handed_on_image(kTestKernels) + "// run " +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n";
  auto load = [&](unsigned threads) {
    CUmodule module = nullptr;
    CUjit_option keys[] = {CU_JIT_THREADS_PER_BLOCK};
    void* values[] = {reinterpret_cast<void*>(uintptr_t{threads})};
    if (threads) {
      EXPECT_CU(cuModuleLoadDataEx(&module, image.c_str(), 1, keys, values), kSuccess);
    } else {
      EXPECT_CU(cuModuleLoadData(&module, image.c_str()), kSuccess);
    }
    CUfunction f = nullptr;
    EXPECT_CU(cuModuleGetFunction(&f, module, "scale"), kSuccess);
    EXPECT_CU(cuModuleGetFunction(&f, module, "fill"), kSuccess);
    EXPECT_CU(cuModuleUnload(module), kSuccess);
  };
  load(0);
  EXPECT_EQ(karvel_emu_counter("ptxas"), 1) << "one assembly for the module, not one per kernel";
  load(0);
  EXPECT_EQ(karvel_emu_counter("ptxas"), 1);
  load(1024);
  EXPECT_EQ(karvel_emu_counter("ptxas"), 2);
  load(1024);
  load(0);
  EXPECT_EQ(karvel_emu_counter("ptxas"), 2);
  EXPECT_EQ(karvel_emu_counter("module_load"), 5);
}

// A kernel in the handed-on source but not in the PTX is not in the module.
TEST_F(EmulatorModules, AKernelMissingFromThePtxIsNotFound) {
  REQUIRE_REGISTER_MODEL();
  const std::string image = handed_on_image(kTestKernels);
  const std::string extra =
      "extern \"C\" __global__ void extra(float* out) { out[threadIdx.x] = 1.0f; }\n";
  const std::string marker = "// karvel-emulator-source-end";
  const std::string grown = replaced(image, marker, "// " + extra + marker);
  CUmodule module = nullptr;
  ASSERT_CU(cuModuleLoadData(&module, grown.c_str()));
  CUfunction f = nullptr;
  EXPECT_CU(cuModuleGetFunction(&f, module, "extra"), kNotFound);
  EXPECT_CU(cuModuleGetFunction(&f, module, "scale"), kSuccess);
  ASSERT_CU(cuModuleUnload(module));
}

}  // namespace
