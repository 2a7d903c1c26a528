// Shared support of the device tests; see emulated_device.h.

#include "emulated_device.h"

#include <dlfcn.h>

#include <sstream>
#include <vector>

namespace {

// The NVRTC wrapper of the emulator folder, as a client of the emulated
// device opens it; null when the build found no NVRTC to wrap.
struct Nvrtc {
  int (*create)(void**, const char*, const char*, int, const char* const*, const char* const*);
  int (*compile)(void*, int, const char* const*);
  int (*log_size)(void*, size_t*);
  int (*log)(void*, char*);
  int (*ptx_size)(void*, size_t*);
  int (*ptx)(void*, char*);
  int (*destroy)(void**);
};

const Nvrtc* nvrtc() {
  static const Nvrtc* api = []() -> const Nvrtc* {
    void* library = dlopen(KARVEL_EMULATOR_DIR "/libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto* loaded = new Nvrtc;
    auto get = [library](auto& entry, const char* name) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
      return entry != nullptr;
    };
    bool complete =
        get(loaded->create, "nvrtcCreateProgram") && get(loaded->compile, "nvrtcCompileProgram") &&
        get(loaded->log_size, "nvrtcGetProgramLogSize") && get(loaded->log, "nvrtcGetProgramLog") &&
        get(loaded->ptx_size, "nvrtcGetPTXSize") && get(loaded->ptx, "nvrtcGetPTX") &&
        get(loaded->destroy, "nvrtcDestroyProgram");
    return complete ? loaded : nullptr;
  }();
  return api;
}

// A PTX header and the source block, for a build without NVRTC.
std::string bare_image(const std::string& source, const char* options) {
  std::string image = "//\n// test PTX\n.version 8.0\n.target sm_80\n";
  if (options) image += std::string("\n// karvel-emulator-options: ") + options;
  image += "\n// karvel-emulator-source-begin\n";
  size_t start = 0;
  while (start < source.size()) {
    size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    image += "// " + source.substr(start, end - start) + "\n";
    start = end + 1;
  }
  image += "// karvel-emulator-source-end\n";
  return image;
}

}  // namespace

std::string handed_on_image(const std::string& source, const char* options) {
  const Nvrtc* api = nvrtc();
  if (!api) return bare_image(source, options);
  std::vector<std::string> words = {"--gpu-architecture=compute_80"};
  std::istringstream given(options ? options : "");
  for (std::string word; given >> word;) words.push_back(word);
  std::vector<const char*> arguments;
  for (const std::string& word : words) arguments.push_back(word.c_str());
  void* program = nullptr;
  if (api->create(&program, source.c_str(), "test_kernels.cu", 0, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "nvrtcCreateProgram failed";
    return {};
  }
  size_t size = 0;
  std::string ptx;
  if (api->compile(program, static_cast<int>(arguments.size()), arguments.data()) != 0) {
    api->log_size(program, &size);
    std::string log(size, '\0');
    api->log(program, log.data());
    ADD_FAILURE() << "NVRTC refused the test source:\n" << log;
  } else if (api->ptx_size(program, &size) == 0) {
    ptx.assign(size, '\0');
    api->ptx(program, ptx.data());
    ptx.resize(size ? size - 1 : 0);  // the terminator
  }
  api->destroy(&program);
  if (!options) {
    // An image from before the wrapper handed the options on.
    const std::string marker = "// karvel-emulator-options:";
    size_t line = ptx.find(marker);
    if (line != std::string::npos) ptx.erase(line, ptx.find('\n', line) + 1 - line);
  }
  return ptx;
}

void EmulatedDevice::SetUp() {
  karvel_emu_reset();
  ASSERT_CU(cuInit(0));
  ASSERT_CU(cuDevicePrimaryCtxRetain(&context_, 0));
  ASSERT_CU(cuCtxSetCurrent(context_));
  std::string image = handed_on_image(kTestKernels);
  ASSERT_CU(cuModuleLoadData(&module_, image.c_str()));
  karvel_emu_reset();
}

void EmulatedDevice::TearDown() {
  karvel_emu_reset();
  cuDevicePrimaryCtxRelease_v2(0);
}

CUdeviceptr EmulatedDevice::alloc(size_t bytes) {
  CUdeviceptr address = 0;
  EXPECT_CU(cuMemAlloc_v2(&address, bytes), kSuccess);
  return address;
}

CUfunction EmulatedDevice::kernel(const char* name) {
  CUfunction f = nullptr;
  EXPECT_CU(cuModuleGetFunction(&f, module_, name), kSuccess);
  return f;
}

int EmulatedDevice::launch(CUfunction f, unsigned long long n, void** args, CUstream stream) {
  unsigned blocks = static_cast<unsigned>((n + 255) / 256);
  unsigned threads = n < 256 ? static_cast<unsigned>(n) : 256;
  return cuLaunchKernel(f, blocks, 1, 1, threads, 1, 1, 0, stream, args, nullptr);
}
