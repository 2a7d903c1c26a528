// Every failure a run or a compile can reach, reached through the emulator's
// fault injection where it takes a driver or library failure: the message is
// exact, the next run of the same plan succeeds, and nothing stays allocated
// once the plans are dropped (the fixture checks the emulator's live count).

#include <functional>

#include "cuda_runtime_support.h"

#include "tensor_ir/cuda_real/driver.h"

namespace karvel::cuda_runtime_testing {
namespace {

using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using tensor_ir::cuda::cuda_error_text;
namespace api = cuda_api;

std::string driver_text(int status) {
  return cuda_error_text(static_cast<api::CUresult>(status));
}

struct Injection {
  const char* entry;
  long long call;
  int status;
  std::string message;
};

// Runs `run` with the fault armed, expects `message`, then runs it again.
void expect_injected(const Injection& c, const std::function<void()>& run) {
  SCOPED_TRACE(fmt::format("{} call {}", c.entry, c.call));
  karvel_emu_inject_failure(c.entry, c.call, c.status);
  EXPECT_EQ(error_message(run), c.message);
  EXPECT_EQ(error_message(run), "<no error>");
}

// x [2, 3] → reshape [3, 2] → exp → sum: an input, a copy, a kernel and a
// full reduction, none fused.
TensorExecutionPlan chain_plan() {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, TensorDType::F32);
  NodeId r = g.reshape(x, {3, 2});
  NodeId e = g.exp(r);
  return plan_over(g, {g.sum(e)});
}

using CudaRuntimeFailures = CudaRuntimeTest;

TEST_F(CudaRuntimeFailures, DeviceProgramRunFailures) {
  const std::string untied = "18446744073709551615";
  const Injection cases[] = {
      {"cuMemAllocAsync", 1, 2,
       fmt::format("failed to allocate CUDA node {}: {}", untied, driver_text(2))},
      {"cuMemAllocAsync", 2, 2, fmt::format("failed to allocate CUDA node 1: {}", driver_text(2))},
      {"cuMemsetD8Async", 1, 1,
       fmt::format("failed to allocate CUDA node {}: {}", untied, driver_text(1))},
      {"cuMemcpyHtoDAsync_v2", 1, 1,
       fmt::format("failed to update CUDA input \"x\": {}", driver_text(1))},
      {"cuMemcpyDtoDAsync_v2", 1, 1,
       fmt::format("failed to copy CUDA reshape node 1: {}", driver_text(1))},
      {"cuModuleGetFunction", 1, 500,
       fmt::format("failed to load CUDA node 2 kernel: {}", driver_text(500))},
      {"cuLaunchKernel", 1, 719,
       fmt::format("failed to launch CUDA node exp: {}", driver_text(719))},
      {"cuLaunchKernel", 2, 719,
       fmt::format("failed to launch CUDA node sum: {}", driver_text(719))},
      {"cuMemcpyDtoHAsync_v2", 1, 1,
       fmt::format("failed to copy CUDA program output to host: {}", driver_text(1))},
  };
  TensorExecutionPlan plan = chain_plan();
  TensorValueMap inputs = table_inputs(plan);
  const std::vector<double> expected = plan.evaluate(inputs).storage().to_vec();
  for (const Injection& c : cases) {
    CudaExecutionPlan<float> device = compile<float>(plan);
    expect_injected(c, [&] { device.execute(inputs); });
    std::vector<double> got = device.execute(inputs).storage().to_vec();
    EXPECT_NEAR(got[0], expected[0], 1e-4);
  }
  // A reused output buffer is cleared by the reduction itself.
  CudaExecutionPlan<float> device = compile<float>(plan);
  device.execute(inputs);
  expect_injected({"cuMemsetD8Async", 1, 1,
                   fmt::format("failed to clear CUDA reduction output: {}", driver_text(1))},
                  [&] { device.execute(inputs); });
  EXPECT_EQ(error_message([&] { device.execute({}); }), "missing input \"x\"");
  EXPECT_NEAR(device.execute(inputs).storage().to_vec()[0], expected[0], 1e-4);
}

// A failed launch names the operation by its kind, not by the node id.
TEST_F(CudaRuntimeFailures, LaunchFailuresNameTheOperationKind) {
  using Build = NodeId (*)(TensorIr&, NodeId, NodeId);
  const std::pair<Build, const char*> cases[] = {
      {[](TensorIr& g, NodeId x, NodeId y) {
         return g.compare(x, y, tensor_ir::TensorComparison::Less);
       },
       "less"},
      {[](TensorIr& g, NodeId x, NodeId) {
         return g.extremum_axis(x, 1, tensor_ir::TensorExtremum::Max);
       },
       "max_axis"},
      {[](TensorIr& g, NodeId, NodeId y) {
         return g.extremum_axis(y, 0, tensor_ir::TensorExtremum::Min);
       },
       "min_axis"},
  };
  for (auto [build, name] : cases) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2, 3}, TensorDType::F32);
    NodeId y = g.input_typed("y", {2, 3}, TensorDType::F32);
    TensorExecutionPlan plan = plan_over(g, {build(g, x, y)});
    CudaExecutionPlan<float> device = compile<float>(plan);
    TensorValueMap inputs = table_inputs(plan);
    expect_injected({"cuLaunchKernel", 1, 719,
                     fmt::format("failed to launch CUDA node {}: {}", name, driver_text(719))},
                    [&] { device.execute(inputs); });
    EXPECT_EQ(device.execute(inputs).storage().to_vec(), plan.evaluate(inputs).storage().to_vec());
  }
}

TEST_F(CudaRuntimeFailures, ConstantUploadFailures) {
  TensorIr g;
  NodeId k = g.constant(
      std::make_shared<const DynamicTensor>(DynamicTensor::from_f32({3}, {1, 2, 3})), false);
  NodeId x = g.input_typed("x", {3}, TensorDType::F32);
  TensorExecutionPlan plan = plan_over(g, {g.sum(g.mul(k, x))});
  TensorValueMap inputs = table_inputs(plan);
  for (auto [entry, status] : {std::pair{"cuMemAllocAsync", 2}, {"cuMemcpyHtoDAsync_v2", 1}}) {
    CudaExecutionPlan<float> device = compile<float>(plan);
    expect_injected(
        {entry, 1, status,
         fmt::format("failed to copy CUDA constant node {}: {}", k, driver_text(status))},
        [&] { device.execute(inputs); });
    EXPECT_EQ(device.constant_uploads->load(), 1u);
  }
}

TEST_F(CudaRuntimeFailures, FusionRegionFailures) {
  TensorExecutionPlan plan;
  for (const cuda_testing::PlanCase& c : cuda_testing::node_plan_cases()) {
    if (c.name == "fusion_regions") plan = c.plan(TensorDType::F32);
  }
  ASSERT_FALSE(plan.fusion_regions().empty());
  TensorValueMap inputs = table_inputs(plan);
  // Find the position of the first region launch among the kernel lookups.
  CudaExecutionPlan<float> probe = compile<float>(plan);
  karvel_emu_reset();
  probe.execute_many(inputs);
  std::vector<karvel_emu_op> launches = logged_ops("launch");
  long long position = 0;
  while (position < static_cast<long long>(launches.size()) &&
         std::string_view(launches[position].name).rfind("karvel_fused_region_", 0) != 0) {
    ++position;
  }
  ASSERT_LT(position, static_cast<long long>(launches.size()));
  for (auto [entry, status, words] :
       {std::tuple{"cuModuleGetFunction", 500, "failed to load CUDA fusion region kernel"},
        {"cuLaunchKernel", 719, "failed to launch CUDA fusion region"}}) {
    expect_injected(
        {entry, position + 1, status, fmt::format("{}: {}", words, driver_text(status))},
        [&] { probe.execute_many(inputs); });
  }
}

TEST_F(CudaRuntimeFailures, CublasFailuresAndItsPoisonedLock) {
  for (bool batched : {false, true}) {
    TensorIr g;
    NodeId l = g.input_typed("l", batched ? Shape{2, 3, 4} : Shape{3, 4}, TensorDType::F32);
    NodeId r = g.input_typed("r", {4, 2}, TensorDType::F32);
    TensorExecutionPlan plan = plan_over(g, {g.matmul(l, r)});
    TensorValueMap inputs = table_inputs(plan);
    CudaExecutionPlan<float> device = compile<float>(plan);
    expect_injected({batched ? "cublasSgemmStridedBatched" : "cublasSgemm_v2", 1, 13,
                     batched ? "cuBLAS strided-batched SGEMM failed: CUBLAS_STATUS_EXECUTION_FAILED"
                             : "cuBLAS SGEMM failed: CUBLAS_STATUS_EXECUTION_FAILED"},
                    [&] { device.execute(inputs); });
    EXPECT_THROW(device.blas->with([](auto&) -> int { throw Panic("poisoned by the test"); }),
                 Panic);
    long long gemms = karvel_emu_counter("gemm");
    EXPECT_EQ(error_message([&] { device.execute(inputs); }), "cuBLAS handle lock is poisoned");
    EXPECT_EQ(karvel_emu_counter("gemm"), gemms);
  }
  // The plan's cuSOLVER state is locked by its launchers under its own name.
  CudaExecutionPlan<float> device = compile<float>(chain_plan());
  ASSERT_TRUE(device.solver);
  EXPECT_THROW(device.solver->with([](auto&) -> int { throw Panic("poisoned by the test"); }),
               Panic);
  EXPECT_EQ(error_message([&] { device.solver->with([](auto&) { return 0; }); }),
            "CUSOLVER handle lock is poisoned");
}

TEST_F(CudaRuntimeFailures, SingleKernelFormFailures) {
  TensorIr g;
  NodeId x = g.input_typed("x", {5}, TensorDType::F32);
  NodeId y = g.input_typed("y", {5}, TensorDType::F32);
  TensorExecutionPlan fused = plan_over(g, {g.add(g.mul(x, y), y)});
  fused.fused_elementwise_output = true;
  TensorIr h;
  NodeId a = h.input_typed("a", {2, 3}, TensorDType::F32);
  NodeId w = h.input_typed("w", {3, 4}, TensorDType::F32);
  NodeId b = h.input_typed("b", {1, 4}, TensorDType::F32);
  TensorExecutionPlan epilogue = plan_over(h, {h.tanh(h.add(h.matmul(a, w), b))});
  struct Form {
    TensorExecutionPlan plan;
    const char* load;
    const char* launch;
    const char* copy;
  };
  const Form forms[] = {
      {fused, "failed to load CUDA fused elementwise kernel",
       "failed to launch CUDA fused elementwise kernel",
       "failed to copy CUDA fused output to host"},
      {epilogue, "failed to load CUDA matmul epilogue kernel",
       "failed to launch CUDA matmul epilogue", "failed to copy CUDA epilogue output"},
  };
  for (const Form& form : forms) {
    CudaExecutionPlan<float> device = compile<float>(form.plan);
    ASSERT_TRUE(device.fused_elementwise || device.epilogue);
    TensorValueMap inputs = table_inputs(form.plan);
    for (auto [entry, status, words] : {std::tuple{"cuModuleGetFunction", 500, form.load},
                                        {"cuLaunchKernel", 719, form.launch},
                                        {"cuMemcpyDtoHAsync_v2", 1, form.copy}}) {
      expect_injected({entry, 1, status, fmt::format("{}: {}", words, driver_text(status))},
                      [&] { device.execute(inputs); });
    }
  }
}

TEST_F(CudaRuntimeFailures, ElementCountsBeyondU32) {
  TensorIr g;
  NodeId a = g.input_typed("a", {65536, 1}, TensorDType::F32);
  NodeId b = g.input_typed("b", {1, 65536}, TensorDType::F32);
  NodeId sum = g.add(a, b);  // 2^32 elements
  TensorExecutionPlan plan = plan_over(g, {sum});
  TensorValueMap inputs = table_inputs(plan);
  CudaExecutionPlan<float> device = compile<float>(plan);
  EXPECT_EQ(error_message([&] { device.execute(inputs); }),
            fmt::format("CUDA node {} launch exceeds u32 element count", sum));
  // The same sum inside a fusion region.
  TensorIr r;
  NodeId ra = r.input_typed("a", {65536, 1}, TensorDType::F32);
  NodeId rb = r.input_typed("b", {1, 65536}, TensorDType::F32);
  NodeId region_out = r.exp(r.add(ra, rb));
  TensorExecutionPlan region_plan = plan_over(r, {region_out});
  ASSERT_FALSE(region_plan.fusion_regions().empty());
  CudaExecutionPlan<float> regions = compile<float>(region_plan);
  EXPECT_EQ(error_message([&] { regions.execute(inputs); }),
            fmt::format("CUDA fusion node {} launch exceeds u32 element count", region_out));
  plan.fused_elementwise_output = true;
  CudaExecutionPlan<float> fused = compile<float>(plan);
  ASSERT_TRUE(fused.fused_elementwise);
  EXPECT_EQ(error_message([&] { fused.execute(inputs); }),
            "CUDA fused elementwise launch exceeds u32 element count");
}

TEST_F(CudaRuntimeFailures, CompileFailures) {
  TensorExecutionPlan plan = chain_plan();
  std::string context =
      error_message([&] { CudaBackend{7}.compile_in_context<float>(plan, nullptr); });
  EXPECT_EQ(context, fmt::format("failed to create CUDA context: {}", driver_text(101)));
  const Injection cases[] = {
      {"cuModuleLoadDataEx", 1, 218,
       fmt::format("failed to load CUDA device program: {}", driver_text(218))},
      {"cublasCreate_v2", 1, 1, "failed to initialize cuBLAS: CUBLAS_STATUS_NOT_INITIALIZED"},
      {"cusolverDnCreate", 1, 1, "failed to initialize CUSOLVER: CUSOLVER_STATUS_NOT_INITIALIZED"},
  };
  for (const Injection& c : cases) {
    expect_injected(c, [&] { compile<float>(plan); });
  }
  // Generated programs always compile; a unit NVRTC refuses reports the
  // failing step, its status, the (empty) options and the compiler's log.
  std::string refused = error_message([] { tensor_ir::cuda::nvrtc_compile_ptx("not cuda;"); });
  EXPECT_EQ(refused.rfind("failed to compile CUDA device program with NVRTC: nvrtcCompileProgram "
                          "failed with NVRTC_ERROR_COMPILATION; options: []; log:\n",
                          0),
            0u)
      << refused;
  EXPECT_NE(refused.find("error"), std::string::npos) << refused;
  // A plan with a float32 node is refused by the float64 compile before any
  // library is touched.
  long long loads = karvel_emu_counter("module_load");
  EXPECT_EQ(error_message([&] { compile<double>(plan); }).rfind("CUDA precision=\"float64\"", 0),
            0u);
  EXPECT_EQ(karvel_emu_counter("module_load"), loads);
}

// A driver older than the NVRTC refuses the PTX it makes; the load failure
// names both CUDA versions (or says one is unknown) and what to install. With
// the driver's own version back, the same plan compiles and runs.
TEST_F(CudaRuntimeFailures, PtxNewerThanTheDriverNamesBothVersions) {
  int major = 0, minor = 0;
  ASSERT_EQ(tensor_ir::cuda::nvrtcVersion_entry()(&major, &minor), 0);
  if (major * 1000 + minor * 10 <= 12040) GTEST_SKIP() << "NVRTC is not newer than CUDA 12.4";
  TensorExecutionPlan plan = chain_plan();
  auto refusal = [&](std::string_view driver) {
    return fmt::format(
        "failed to load CUDA device program: {}; the driver supports CUDA {} but NVRTC comes "
        "from CUDA {}.{}: install a driver at least as new as that toolkit, or an NVRTC as old as "
        "the driver",
        driver_text(222), driver, major, minor);
  };
  karvel_emu_set_driver_version(12040);
  EXPECT_EQ(error_message([&] { compile<float>(plan); }), refusal("12.4"));
  karvel_emu_inject_failure("cuDriverGetVersion", 1, 1);
  EXPECT_EQ(error_message([&] { compile<float>(plan); }), refusal("(version unknown)"));
  karvel_emu_set_driver_version(0);
  EXPECT_EQ(error_message([&] { compile<float>(plan).execute(table_inputs(plan)); }), "<no error>");
}

}  // namespace
}  // namespace karvel::cuda_runtime_testing
