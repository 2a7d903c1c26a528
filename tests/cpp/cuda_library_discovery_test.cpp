// Library discovery through a loader that tests control: which files exist,
// what the system says about a failure, and which names were tried.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tensor_ir/cuda_real/library.h"
#include "test_util.h"

namespace karvel::tensor_ir::cuda {
namespace {

using karvel::testing::error_message;

int fake_library = 0;

// Present files open (to one shared dummy handle); absent ones fail with the
// given description, or with none when it is empty.
class FakeLoader final : public DynamicLoader {
 public:
  std::set<std::string> present;
  std::string description = "cannot open shared object file: No such file or directory";
  std::map<std::string, void*> symbols;
  std::vector<std::string> tried;
  int open_count = 0;
  int close_count = 0;

  void* open(const char* file, std::string& error) override {
    tried.emplace_back(file);
    if (present.count(file)) {
      ++open_count;
      return &fake_library;
    }
    error = description;
    return nullptr;
  }
  void close(void*) override { ++close_count; }
  void* symbol(void*, const char* name) override {
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : it->second;
  }
};

TEST(CudaLibraryDiscovery, VersionedProbeStopsAtTheFirstThatOpens) {
  FakeLoader loader;
  ScopedDynamicLoader scoped(loader);
  loader.present = {"libcublas.so.12", "libcublas.so.11"};
  EXPECT_TRUE(cuda_library_available("cublas"));
  EXPECT_EQ(loader.tried,
            (std::vector<std::string>{"libcublas.so", "libcublas.so.13", "libcublas.so.12"}));
  EXPECT_EQ(loader.close_count, 1);  // closed again at once

  // Probed down to major version 11 only.
  loader.tried.clear();
  loader.present = {"libcusolver.so.10"};
  EXPECT_FALSE(cuda_library_available("cusolver"));
  EXPECT_EQ(loader.tried, (std::vector<std::string>{"libcusolver.so", "libcusolver.so.13",
                                                    "libcusolver.so.12", "libcusolver.so.11"}));
}

TEST(CudaLibraryDiscovery, DriverCheck) {
  FakeLoader loader;
  ScopedDynamicLoader scoped(loader);
  EXPECT_EQ(error_message([] { ensure_cuda_driver_available(); }),
            "CUDA driver library is unavailable. Install an NVIDIA driver that provides "
            "libcuda.so to use device=\"cuda\"");
  loader.present = {"libcuda.so.1"};
  EXPECT_EQ(error_message([] { ensure_cuda_driver_available(); }), "<no error>");
}

TEST(CudaLibraryDiscovery, NvrtcProbeListsEveryAttempt) {
  FakeLoader loader;
  ScopedDynamicLoader scoped(loader);
  loader.description = "cannot open";
  const std::string prefix =
      "CUDA NVRTC runtime is unavailable. Install the Linux CUDA toolkit that provides "
      "libnvrtc.so and add its library directory to LD_LIBRARY_PATH. Attempted: ";
  EXPECT_EQ(error_message([] { ensure_nvrtc_runtime_available(); }),
            prefix +
                "libnvrtc.so: dlopen failed: cannot open; libnvrtc.so.13: dlopen failed: cannot "
                "open; libnvrtc.so.12: dlopen failed: cannot open; libnvrtc.so.11: dlopen failed: "
                "cannot open; libnvrtc.so.10: dlopen failed: cannot open; libnvrtc.so.9: dlopen "
                "failed: cannot open");

  loader.description.clear();  // the system reported nothing
  EXPECT_EQ(error_message([] { ensure_nvrtc_runtime_available(); }).substr(prefix.size(), 62),
            "libnvrtc.so: dlopen failed, but system did not report the erro");

  // The oldest name still counts, and the failed attempts are not reported.
  loader.present = {"libnvrtc.so.9"};
  loader.tried.clear();
  EXPECT_EQ(error_message([] { ensure_nvrtc_runtime_available(); }), "<no error>");
  EXPECT_EQ(loader.tried.size(), 6u);
  EXPECT_EQ(loader.close_count, 1);
}

TEST(CudaLibraryDiscovery, SystemLoaderReportsWhyAnOpenFailed) {
  DynamicLoader& loader = dynamic_loader();
  std::string error;
  EXPECT_EQ(loader.open("libkarvel_absent_library.so", error), nullptr);
  EXPECT_NE(error.find("libkarvel_absent_library.so"), std::string::npos) << error;
  error.clear();
  void* libc = loader.open("libc.so.6", error);
  ASSERT_NE(libc, nullptr) << error;
  EXPECT_NE(loader.symbol(libc, "malloc"), nullptr);
  loader.close(libc);
}

// ---- the cuBLAS handle ----

struct FakeStream final : CudaStream {
  mutable int made_current = 0;
  void* raw() const override { return const_cast<FakeStream*>(this); }
  void make_context_current() const override { ++made_current; }
};

int create_status = 0;
int set_stream_status = 0;
void* bound_stream = nullptr;
int destroyed = 0;
bool gate_free_while_destroying = false;
int fake_handle = 0;

int fake_create(void** handle) {
  *handle = &fake_handle;
  return create_status;
}
int fake_set_stream(void*, void* stream) {
  bound_stream = stream;
  return set_stream_status;
}
int fake_destroy(void*) {
  ++destroyed;
  // The destroyer holds the exclusive side: another thread cannot take the shared one.
  std::thread([] {
    gate_free_while_destroying = cuda_graph_recording_gate().try_lock_shared();
    if (gate_free_while_destroying) cuda_graph_recording_gate().unlock_shared();
  }).join();
  return 0;
}

class CublasHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_status = 0;
    set_stream_status = 0;
    bound_stream = nullptr;
    destroyed = 0;
    gate_free_while_destroying = true;
    loader.symbols = {{"cublasCreate_v2", reinterpret_cast<void*>(&fake_create)},
                      {"cublasSetStream_v2", reinterpret_cast<void*>(&fake_set_stream)},
                      {"cublasDestroy_v2", reinterpret_cast<void*>(&fake_destroy)}};
  }
  FakeLoader loader;
  ScopedDynamicLoader scoped{loader};
};

TEST_F(CublasHandleTest, AbsentLibraryGivesNoHandleAndReleasesTheStream) {
  auto stream = std::make_shared<FakeStream>();
  std::weak_ptr<FakeStream> watch = stream;
  EXPECT_FALSE(cuda_blas(std::move(stream)).has_value());
  EXPECT_TRUE(watch.expired());
}

TEST_F(CublasHandleTest, HandleBindsTheStreamAndDiesUnderTheExclusiveGate) {
  loader.present = {"libcublas.so.12"};
  auto stream = std::make_shared<FakeStream>();
  std::weak_ptr<FakeStream> watch = stream;
  std::optional<SharedCublas> handle = cuda_blas(stream);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(stream->made_current, 1);
  EXPECT_EQ(bound_stream, stream.get());
  stream.reset();
  EXPECT_FALSE(watch.expired());  // the handle keeps its stream
  handle.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(gate_free_while_destroying);
  EXPECT_TRUE(watch.expired());
}

TEST_F(CublasHandleTest, CreationFailuresNameTheStatus) {
  loader.present = {"libcublas.so"};
  create_status = 3;
  EXPECT_EQ(error_message([] { cuda_blas(std::make_shared<FakeStream>()); }),
            "failed to initialize cuBLAS: CUBLAS_STATUS_ALLOC_FAILED");
  create_status = 0;
  set_stream_status = 7;
  EXPECT_EQ(error_message([] { cuda_blas(std::make_shared<FakeStream>()); }),
            "failed to initialize cuBLAS: CUBLAS_STATUS_INVALID_VALUE");
  EXPECT_EQ(destroyed, 1);  // the half-made handle is not leaked
}

TEST(CudaRecordingGate, GuardsShareTheGate) {
  auto first = cuda_graph_recording_guard();
  auto second = cuda_graph_recording_guard();
  EXPECT_TRUE(first.owns_lock() && second.owns_lock());
  EXPECT_FALSE(cuda_graph_recording_gate().try_lock());
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
