// PTX checks at module load and the toolkit assembler's resource report.

#include "ptx_assembler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "emu_internal.h"
#include "emulator.h"

#ifndef KARVEL_EMULATOR_PTXAS_CACHE
#error "the build defines KARVEL_EMULATOR_PTXAS_CACHE as the folder of assembler results"
#endif

extern char** environ;

namespace karvel::emu {

namespace {

// The first CUDA release to load each PTX ISA version, newest first (the PTX
// ISA release history of the CUDA documentation; 12.6 brought no new ISA).
struct Release {
  int driver;  // 1000 * major + 10 * minor
  int ptx;     // major * 10 + minor
};
constexpr Release kReleases[] = {
    {13010, 91}, {13000, 90}, {12090, 88}, {12080, 87}, {12070, 86}, {12050, 85}, {12040, 84},
    {12030, 83}, {12020, 82}, {12010, 81}, {12000, 80}, {11080, 78}, {11070, 77}, {11060, 76},
    {11050, 75}, {11040, 74}, {11030, 73}, {11020, 72}, {11010, 71}, {11000, 70}, {10020, 65},
    {10010, 64}, {10000, 63}, {9020, 62},  {9010, 61},  {9000, 60},  {8000, 50},  {7050, 43},
    {7000, 42},  {6050, 41},  {6000, 40},  {5050, 32},  {5000, 31},  {4010, 30},  {4000, 23},
    {3020, 22},  {3010, 21},  {3000, 20},  {2020, 14},  {2010, 13},  {2000, 12},  {1010, 11},
    {1000, 10},
};

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// "9.0" as 90; nullopt unless it is digits, a dot and one digit.
std::optional<int> version_number(const std::string& text) {
  static const std::regex form(R"((\d{1,3})\.(\d))");
  std::smatch match;
  if (!std::regex_match(text, match, form)) return std::nullopt;
  return std::stoi(match[1]) * 10 + std::stoi(match[2]);
}

// "sm_80", "sm_90a", "compute_86" as 80, 90, 86.
std::optional<int> target_number(const std::string& text) {
  static const std::regex form(R"((?:sm|compute)_(\d{2,3})[a-z]?)");
  std::smatch match;
  if (!std::regex_match(text, match, form)) return std::nullopt;
  return std::stoi(match[1]);
}

#ifdef KARVEL_PTXAS
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::filesystem::path cache_folder() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path folder = KARVEL_EMULATOR_PTXAS_CACHE;
  fs::create_directories(folder, error);
  if (!error && access(folder.c_str(), W_OK) == 0) return folder;
  return fs::temp_directory_path();
}

// The assembler's file and its modification time: a toolkit updated in place
// must not be answered from the cache of the old one.
std::string assembler_identity() {
  struct stat info {};
  stat(KARVEL_PTXAS, &info);
  return fmt::format("{} {}", KARVEL_PTXAS, static_cast<long long>(info.st_mtime));
}

// Runs the assembler with its output (both streams) to `output`; its exit
// status, or -1 when it could not be started.
int run_assembler(const std::vector<std::string>& arguments, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernels of the assembler's verbose report:
//   ptxas info    : 0 bytes gmem, 64 bytes cmem[3]
//   ptxas info    : Compiling entry function 'k' for 'sm_80'
//   ptxas info    : Function properties for k
//       8 bytes stack frame, 4 bytes spill stores, 4 bytes spill loads
//   ptxas info    : Used 10 registers, used 1 barriers, 256 bytes smem, 376 bytes cmem[0]
// User constants are the module's bank 3; bank 0 holds the parameters.
std::map<std::string, KernelResources> read_report(const std::string& log) {
  static const std::regex entry(R"(Compiling entry function '([^']+)')");
  static const std::regex properties(R"(Function properties for (\S+))");
  static const std::regex frame(
      R"((\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads)");
  static const std::regex used(R"(Used (\d+) registers)");
  static const std::regex shared(R"((\d+) bytes smem)");
  static const std::regex user_constants(R"(bytes gmem.*?(\d+) bytes cmem\[3\])");
  std::map<std::string, KernelResources> kernels;
  std::map<std::string, KernelResources> frames;  // of every function, entry or not
  std::string current, described;
  size_t constants = 0;
  std::istringstream lines(log);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, user_constants)) {
      constants = std::stoull(match[1]);
    } else if (std::regex_search(line, match, entry)) {
      current = match[1];
      kernels[current];
    } else if (std::regex_search(line, match, properties)) {
      described = match[1];
    } else if (std::regex_search(line, match, frame) && !described.empty()) {
      KernelResources& r = frames[described];
      r.local_bytes = std::stoull(match[1]);
      r.spill_store_bytes = std::stoull(match[2]);
      r.spill_load_bytes = std::stoull(match[3]);
      described.clear();
    } else if (std::regex_search(line, match, used) && !current.empty()) {
      KernelResources& r = kernels[current];
      r.registers = std::stoi(match[1]);
      if (std::regex_search(line, match, shared)) r.shared_bytes = std::stoull(match[1]);
      current.clear();
    }
  }
  for (auto& [name, r] : kernels) {
    if (auto it = frames.find(name); it != frames.end()) {
      r.local_bytes = it->second.local_bytes;
      r.spill_store_bytes = it->second.spill_store_bytes;
      r.spill_load_bytes = it->second.spill_load_bytes;
    }
    r.constant_bytes = constants;
  }
  return kernels;
}

#endif

}  // namespace

int newest_ptx_version(int driver_version) {
  for (const Release& release : kReleases) {
    if (driver_version >= release.driver) return release.ptx;
  }
  return 0;
}

PtxHeader read_ptx_header(const std::string& ptx) {
  PtxHeader header;
  std::istringstream lines(ptx);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line.rfind("//", 0) == 0) continue;
    std::istringstream words(line);
    std::string directive, value;
    words >> directive >> value;
    if (!value.empty() && value.back() == ',') value.pop_back();
    if (directive == ".version" && header.version_text.empty()) {
      header.version_text = value;
      header.version = version_number(value);
    } else if (directive == ".target" && header.target_text.empty()) {
      header.target_text = value;
      header.target = target_number(value);
    } else if (directive == ".version" || directive == ".target" || directive == ".address_size") {
      continue;
    } else {
      break;  // the header directives come first
    }
  }
  return header;
}

int max_threads_for_registers(int registers) {
  long long per_warp = block_registers(registers, kWarpSize);
  long long warps = per_warp > 0 ? kRegistersPerBlock / per_warp : 1024 / kWarpSize;
  return static_cast<int>(std::min<long long>(warps * kWarpSize, 1024));
}

long long block_registers(int registers, unsigned long long threads) {
  long long per_warp =
      (static_cast<long long>(registers) * kWarpSize + kRegisterAllocationUnit - 1) /
      kRegisterAllocationUnit * kRegisterAllocationUnit;
  long long warps = static_cast<long long>((threads + kWarpSize - 1) / kWarpSize);
  return per_warp * warps;
}

const char* register_model_missing() {
  static const std::string reason = [] {
    std::string text;
#ifdef KARVEL_PTXAS
    if (access(KARVEL_PTXAS, X_OK) != 0) {
      text = fmt::format("ptxas {} (found at configure time) is not executable", KARVEL_PTXAS);
    }
#else
    text = "ptxas was not found at configure time";
#endif
    if (!text.empty()) {
      std::fprintf(stderr, "karvel-emu: %s; modules load unassembled, without the register model\n",
                   text.c_str());
    }
    return text;
  }();
  return reason.empty() ? nullptr : reason.c_str();
}

Assembly assemble(const std::string& ptx, const AssemblyOptions& options) {
  Assembly result;
#ifdef KARVEL_PTXAS
  namespace fs = std::filesystem;
  std::vector<std::string> arguments = {KARVEL_PTXAS,
                                        fmt::format("-arch=sm_{}", kComputeCapability), "-v"};
  if (options.threads_per_block) {
    arguments.push_back("--maxntid");
    arguments.push_back(std::to_string(options.threads_per_block));
  }
  if (options.max_registers) {
    arguments.push_back("--maxrregcount");
    arguments.push_back(std::to_string(options.max_registers));
  }
  arguments.push_back("-o");
  arguments.push_back("/dev/null");
  static const std::string identity = assembler_identity();
  std::string key_text = identity;
  for (const std::string& argument : arguments) key_text += " " + argument;
  char key[17];
  std::snprintf(
      key, sizeof key, "%016llx",
      static_cast<unsigned long long>(cuda_emulator::cache_key_hash(key_text + "\n" + ptx)));
  fs::path folder = cache_folder();
  fs::path cached = folder / (std::string(key) + ".ptxas");
  // A cached result: "status N" and the assembler's messages.
  std::string text = read_file(cached);
  if (text.rfind("status ", 0) != 0) {
    // Named for the process and the call: loads in other processes and
    // threads may assemble the same PTX at the same time.
    static std::atomic<unsigned> calls{0};
    std::string unique = fmt::format("{}.{}.{}", key, getpid(), calls++);
    fs::path input = folder / (unique + ".ptx"), output = folder / (unique + ".log");
    std::ofstream(input, std::ios::binary) << ptx;
    arguments.push_back(input.string());
    count("ptxas");
    int status = run_assembler(arguments, output.string());
    std::string log = read_file(output);
    std::error_code ignored;
    fs::remove(input, ignored);
    fs::remove(output, ignored);
    text = fmt::format("status {}\n{}", status, log);
    if (status >= 0) {
      // Written aside and renamed: a concurrent reader sees all of it or none.
      fs::path partial = folder / (unique + ".partial");
      std::ofstream(partial, std::ios::binary) << text;
      fs::rename(partial, cached, ignored);
      if (ignored) fs::remove(partial, ignored);
    }
  }
  size_t newline = text.find('\n');
  int status = std::atoi(text.c_str() + 7);
  result.log = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  if (status == -1) result.log = fmt::format("ptxas {} could not be run", KARVEL_PTXAS);
  result.ok = status == 0;
  if (result.ok) result.kernels = read_report(result.log);
#else
  (void)ptx;
  (void)options;
#endif
  return result;
}

}  // namespace karvel::emu
