#include "emulator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef KARVEL_CUDA_SHIM_HEADER
#error "the build defines KARVEL_CUDA_SHIM_HEADER as the path of cuda_shim.h"
#endif
#ifndef KARVEL_EMULATOR_MODULE_CACHE
#error "the build defines KARVEL_EMULATOR_MODULE_CACHE as the folder of compiled modules"
#endif

namespace karvel::cuda_emulator {

namespace {

std::string trim(std::string text) {
  size_t begin = text.find_first_not_of(" \t\n");
  size_t end = text.find_last_not_of(" \t\n");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("g++ refused the emulated module:\n" + output);
  return output;
}

// The static shared bytes of each kernel, from the module's symbols: the
// shared variables sit between the section's start and stop symbols; a
// function's own are named _ZZ<length><function>E..., the others belong to
// every kernel.
std::map<std::string, size_t> shared_bytes_by_kernel(const std::string& library,
                                                     const std::vector<std::string>& kernels) {
  std::map<std::string, size_t> bytes;
  for (const std::string& name : kernels) bytes[name] = 0;
  std::istringstream symbols(run("nm -S --defined-only " + library));
  struct Symbol {
    uint64_t address, size;
    std::string name;
  };
  std::vector<Symbol> sized;
  uint64_t start = 0, stop = 0;
  for (std::string line; std::getline(symbols, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string field; fields >> field;) parts.push_back(field);
    if (parts.size() == 3 && parts[2] == "__start_karvel_emu_shared") {
      start = std::stoull(parts[0], nullptr, 16);
    } else if (parts.size() == 3 && parts[2] == "__stop_karvel_emu_shared") {
      stop = std::stoull(parts[0], nullptr, 16);
    } else if (parts.size() == 4) {
      sized.push_back(
          {std::stoull(parts[0], nullptr, 16), std::stoull(parts[1], nullptr, 16), parts[3]});
    }
  }
  for (const Symbol& symbol : sized) {
    if (symbol.address < start || symbol.address >= stop) continue;
    std::string owner;
    if (symbol.name.rfind("_ZZ", 0) == 0) {
      size_t digits = 3;
      while (digits < symbol.name.size() &&
             std::isdigit(static_cast<unsigned char>(symbol.name[digits]))) {
        ++digits;
      }
      if (digits > 3) {
        size_t length = std::stoul(symbol.name.substr(3, digits - 3));
        owner = symbol.name.substr(digits, length);
      }
    }
    for (auto& [name, total] : bytes) {
      if (owner.empty() || owner == name) total += symbol.size;
    }
  }
  return bytes;
}

}  // namespace

std::map<std::string, std::vector<std::string>> kernel_signatures(const std::string& source) {
  std::map<std::string, std::vector<std::string>> kernels;
  static const std::regex head(R"(extern "C" __global__ void ([A-Za-z_][A-Za-z0-9_]*)\(([^)]*)\))");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), head);
       it != std::sregex_iterator(); ++it) {
    std::vector<std::string> types;
    std::stringstream params((*it)[2].str());
    std::string param;
    while (std::getline(params, param, ',')) {
      param = trim(param);
      if (param.empty()) continue;
      size_t name =
          param.find_last_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
      types.push_back(trim(param.substr(0, name + 1)));
    }
    kernels[(*it)[1]] = std::move(types);
  }
  return kernels;
}

EmulatedModule::EmulatedModule(const std::string& source, bool contract) {
  auto signatures = kernel_signatures(source);
  std::string unit = "#include \"" KARVEL_CUDA_SHIM_HEADER "\"\n" + source + "\n";
  for (const auto& [name, types] : signatures) {
    unit += "extern \"C\" void karvel_emu_trampoline_" + name + "(void** a) { " + name + "(";
    for (size_t i = 0; i < types.size(); ++i) {
      unit += (i ? ", *(" : "*(") + types[i] + "*)a[" + std::to_string(i) + "]";
    }
    unit += "); }\n";
    // The sizes of the parameters, so that a launch can copy the values.
    unit += "extern \"C\" const unsigned long karvel_emu_sizes_" + name + "[] = {";
    for (const std::string& type : types) unit += "sizeof(" + type + "), ";
    unit += "0};\n";
  }
  namespace fs = std::filesystem;
  fs::path cache = KARVEL_EMULATOR_MODULE_CACHE;
  fs::create_directories(cache);
  char key[17];
  // The shim is part of the key: a cached module built over an older shim
  // must not be reused.
  static const std::string shim = [] {
    std::ifstream file(KARVEL_CUDA_SHIM_HEADER);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  const std::string fp_flags = contract ? "-ffp-contract=fast -mfma" : "-ffp-contract=off";
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(cache_key_hash(fp_flags + shim + unit)));
  fs::path library = cache / (std::string(key) + ".so");
  if (!fs::exists(library)) {
    fs::path file = cache / (std::string(key) + "." + std::to_string(getpid()) + ".cpp");
    std::ofstream(file) << unit;
    fs::path partial = cache / (std::string(key) + "." + std::to_string(getpid()) + ".so");
    run("g++ -std=c++17 -O2 " + fp_flags + " -fno-fast-math -shared -fPIC -w -o " +
        partial.string() + " " + file.string());
    fs::rename(partial, library);
    fs::remove(file);
  }
  std::vector<std::string> names;
  for (const auto& [name, types] : signatures) names.push_back(name);
  std::map<std::string, size_t> shared = shared_bytes_by_kernel(library.string(), names);
  library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  launcher_ = reinterpret_cast<decltype(launcher_)>(dlsym(library_, "karvel_emu_launch"));
  set_reverse_ =
      reinterpret_cast<decltype(set_reverse_)>(dlsym(library_, "karvel_emu_set_reverse"));
  for (auto& [name, types] : signatures) {
    auto* trampoline = reinterpret_cast<void (*)(void**)>(
        dlsym(library_, ("karvel_emu_trampoline_" + name).c_str()));
    auto* sizes =
        static_cast<const unsigned long*>(dlsym(library_, ("karvel_emu_sizes_" + name).c_str()));
    if (!trampoline || !sizes) throw std::runtime_error("missing trampoline of " + name);
    std::vector<size_t> bytes(sizes, sizes + types.size());
    kernels_[name] = Kernel{trampoline, std::move(types), std::move(bytes), shared[name]};
  }
}

EmulatedModule::~EmulatedModule() {
  if (library_) dlclose(library_);
}

void EmulatedModule::launch(const std::string& name, Dim3 grid, Dim3 block,
                            std::vector<void*> args) const {
  auto it = kernels_.find(name);
  if (it == kernels_.end()) throw std::runtime_error("no kernel named " + name);
  if (args.size() != it->second.types.size()) {
    throw std::runtime_error("kernel " + name + " takes " +
                             std::to_string(it->second.types.size()) + " arguments");
  }
  if (launcher_(it->second.trampoline, args.data(), grid.x, grid.y, grid.z, block.x, block.y,
                block.z) != 0) {
    throw std::runtime_error("emulated launch of " + name + " failed");
  }
}

void EmulatedModule::set_reverse_order(bool reverse) const {
  set_reverse_(reverse ? 1 : 0);
}

const std::vector<std::string>& EmulatedModule::parameter_types(const std::string& name) const {
  return kernels_.at(name).types;
}

const std::vector<size_t>& EmulatedModule::parameter_sizes(const std::string& name) const {
  return kernels_.at(name).sizes;
}

size_t EmulatedModule::static_shared_bytes(const std::string& name) const {
  return kernels_.at(name).static_shared;
}

uint64_t cache_key_hash(const std::string& text) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace karvel::cuda_emulator
