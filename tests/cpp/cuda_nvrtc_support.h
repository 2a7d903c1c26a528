#pragma once
// The machine's NVRTC, opened by file name through the loader seam (as the
// runtime opens it) for the compile checks of the generated CUDA C. Only the
// few entry points the checks need are declared.

#include <optional>
#include <regex>
#include <set>
#include <string>

#include "tensor_ir/cuda_real/library.h"

namespace karvel::cuda_testing {

class Nvrtc {
 public:
  // The process-wide instance; `available()` is false when no library opens.
  static Nvrtc& instance() {
    static Nvrtc nvrtc;
    return nvrtc;
  }
  bool available() const { return compile_ != nullptr; }
  const std::string& tried() const { return tried_; }

  // The PTX of `source`, or none with the compile log in `log`.
  std::optional<std::string> ptx(const std::string& source, std::string& log) const {
    void* program = nullptr;
    if (create_(&program, source.c_str(), "karvel.cu", 0, nullptr, nullptr) != 0) {
      log = "nvrtcCreateProgram failed";
      return std::nullopt;
    }
    int status = compile_(program, 0, nullptr);
    size_t log_size = 0;
    log_size_(program, &log_size);
    log.assign(log_size, '\0');
    if (log_size) log_(program, log.data());
    std::optional<std::string> result;
    if (status == 0) {
      size_t size = 0;
      ptx_size_(program, &size);
      std::string text(size, '\0');
      ptx_(program, text.data());
      result = std::move(text);
    }
    destroy_(&program);
    return result;
  }

  // The `.entry` names of a PTX text.
  static std::set<std::string> entries(const std::string& ptx) {
    std::set<std::string> names;
    static const std::regex entry(R"(\.entry\s+([A-Za-z_][A-Za-z0-9_]*))");
    for (auto it = std::sregex_iterator(ptx.begin(), ptx.end(), entry);
         it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1]);
    }
    return names;
  }

 private:
  using Create = int (*)(void**, const char*, const char*, int, const char* const*,
                         const char* const*);
  using Compile = int (*)(void*, int, const char* const*);
  using Size = int (*)(void*, size_t*);
  using Text = int (*)(void*, char*);
  using Destroy = int (*)(void**);

  Nvrtc() {
    tensor_ir::cuda::DynamicLoader& loader = tensor_ir::cuda::dynamic_loader();
    for (const char* file : {"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11",
                             "libnvrtc.so.10", "libnvrtc.so.9"}) {
      tried_ += tried_.empty() ? file : std::string(", ") + file;
      std::string error;
      void* library = loader.open(file, error);
      if (!library) continue;
      auto dlsym = [&loader](void* handle, const char* name) {
        return loader.symbol(handle, name);
      };
      create_ = reinterpret_cast<Create>(dlsym(library, "nvrtcCreateProgram"));
      compile_ = reinterpret_cast<Compile>(dlsym(library, "nvrtcCompileProgram"));
      log_size_ = reinterpret_cast<Size>(dlsym(library, "nvrtcGetProgramLogSize"));
      log_ = reinterpret_cast<Text>(dlsym(library, "nvrtcGetProgramLog"));
      ptx_size_ = reinterpret_cast<Size>(dlsym(library, "nvrtcGetPTXSize"));
      ptx_ = reinterpret_cast<Text>(dlsym(library, "nvrtcGetPTX"));
      destroy_ = reinterpret_cast<Destroy>(dlsym(library, "nvrtcDestroyProgram"));
      if (create_ && compile_ && log_size_ && log_ && ptx_size_ && ptx_ && destroy_) return;
      compile_ = nullptr;
      loader.close(library);
    }
  }

  std::string tried_;
  Create create_ = nullptr;
  Compile compile_ = nullptr;
  Size log_size_ = nullptr;
  Text log_ = nullptr;
  Size ptx_size_ = nullptr;
  Text ptx_ = nullptr;
  Destroy destroy_ = nullptr;
};

}  // namespace karvel::cuda_testing
