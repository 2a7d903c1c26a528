// The heaviest kernels the generators make from ordinary programs: a fused
// elementwise region of 32 live inputs with transcendental functions, and the
// derivative kernels of small loops with a few captures. As NVRTC compiles
// them, each needs more than 64 registers per thread, more than a block of
// 1024 threads (the block of every launch) can have: loaded without a bound,
// the device refuses the launch. The runtime has the driver compile its
// modules for 1024-thread blocks, so the same kernels fit (spilling where
// they must), run and agree with the CPU plans.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cuda_loops_device_support.h"

#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda_host_loop/host_loop.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/cuda_real/driver.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::cuda_testing {
namespace {

using ::karvel::testing::plan_over;
using tensor_ir::NodeId;
using tensor_ir::TensorDType;
using namespace tensor_ir::cuda;
namespace api = cuda_api;

constexpr int kMaxThreadsPerBlock = 0;  // CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK
constexpr int kNumRegs = 4;             // CU_FUNC_ATTRIBUTE_NUM_REGS
constexpr unsigned kBlockThreads = 1024;

// cuFuncGetAttribute, which the runtime does not resolve: looked up in the
// driver library the runtime opened.
int function_attribute(api::CUfunction function, int attribute) {
  using Fn = api::CUresult (*)(int*, int, api::CUfunction);
  static const auto get =
      reinterpret_cast<Fn>(dynamic_loader().symbol(cuda_driver_library(), "cuFuncGetAttribute"));
  int value = -1;
  EXPECT_EQ(get ? get(&value, attribute, function) : api::CUDA_ERROR_NOT_FOUND, api::CUDA_SUCCESS);
  return value;
}

// ---- the programs ----

// 32 inputs of 6 elements, all live at once: every sine, then every cosine,
// then 31 tanh factors, then their sum times their product.
TensorExecutionPlan fused_sines_and_tanhs(TensorDType d) {
  TensorIr g;
  std::vector<NodeId> xs, terms;
  for (int k = 0; k < 32; ++k) xs.push_back(g.input_typed(fmt::format("x{}", k), {6}, d));
  for (NodeId x : xs) terms.push_back(g.sin(x));
  for (NodeId x : xs) terms.push_back(g.cos(x));
  std::vector<NodeId> factors;
  for (int k = 0; k < 31; ++k) factors.push_back(g.tanh(xs[k]));
  NodeId result = terms[0];
  for (size_t k = 1; k < terms.size(); ++k) result = g.add(result, terms[k]);
  for (NodeId factor : factors) result = g.mul(result, factor);
  TensorExecutionPlan plan = plan_over(g, {result});
  plan.fused_elementwise_output = true;
  return plan;
}

// c' = sin(c a) tanh(c b) + cos(c + d) exp(-c / 2) + tanh(c d + a) sin(b d)
//      + cos(c c) / (exp(a b) + 1) + i / 100,
// carry and captures a, b, d of shape [2, 3]; a scan also outputs tanh(c a).
TensorExecutionPlan heavy_body(TensorDType d, bool scan) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, d);
  NodeId i = g.input_typed("i", {}, d);
  NodeId a = g.input_typed("a", {2, 3}, d);
  NodeId b = g.input_typed("b", {2, 3}, d);
  NodeId e = g.input_typed("d", {2, 3}, d);
  NodeId t1 = g.mul(g.sin(g.mul(c, a)), g.tanh(g.mul(c, b)));
  NodeId t2 = g.mul(g.cos(g.add(c, e)), g.exp(g.mul(c, g.scalar_constant(-0.5))));
  NodeId t3 = g.mul(g.tanh(g.add(g.mul(c, e), a)), g.sin(g.mul(b, e)));
  NodeId t4 = g.div(g.cos(g.mul(c, c)), g.add(g.exp(g.mul(a, b)), g.scalar_constant(1.0)));
  NodeId next = g.add(g.add(g.add(t1, t2), g.add(t3, t4)), g.mul(i, g.scalar_constant(0.01)));
  if (scan) return plan_over(g, {next, g.tanh(g.mul(c, a))});
  return plan_over(g, {next});
}

constexpr uint64_t kSteps = 3;

struct LoopInputs {
  TensorIr g;
  NodeId x, xt, cot, cott, a, b, d, at;
  tensor_ir::TensorCaptureList captures, tangents;

  explicit LoopInputs(TensorDType type) {
    x = g.input_typed("x", {2, 3}, type);
    xt = g.input_typed("xt", {2, 3}, type);
    cot = g.input_typed("cot", {2, 3}, type);
    cott = g.input_typed("cott", {2, 3}, type);
    a = g.input_typed("a", {2, 3}, type);
    b = g.input_typed("b", {2, 3}, type);
    d = g.input_typed("d", {2, 3}, type);
    at = g.input_typed("at", {2, 3}, type);
    captures = {{"a", a}, {"b", b}, {"d", d}};
    tangents = {{"a", at}, {"b", at}, {"d", at}};
  }
};

tensor_ir::TensorForiExecutionPlan heavy_fori(TensorDType d) {
  return tensor_ir::TensorForiExecutionPlan::create(0, kSteps, heavy_body(d, false), "c", "i");
}

// The gradient of a Fori loop for its carry and every capture: one group,
// one kernel named after its first member.
TensorExecutionPlan value_and_gradient_through_fori(TensorDType d) {
  LoopInputs in(d);
  auto plan = heavy_fori(d);
  using tensor_ir::TensorForiVjpTarget;
  std::vector<NodeId> grads;
  grads.push_back(in.g.fori_vjp(in.x, in.cot, plan, in.captures, TensorForiVjpTarget::carry(), 1));
  for (const char* name : {"a", "b", "d"}) {
    grads.push_back(
        in.g.fori_vjp(in.x, in.cot, plan, in.captures, TensorForiVjpTarget::external(name), 1));
  }
  return plan_over(in.g, grads);
}

// Forward over reverse of a Fori loop: the second derivative along a tangent.
TensorExecutionPlan second_derivative_through_fori(TensorDType d) {
  LoopInputs in(d);
  auto plan = tensor_ir::TensorForiVjpJvpExecutionPlan::create(heavy_fori(d), "ns");
  tensor_ir::TensorForiVjpJvpBindings bindings{in.captures, in.tangents, in.x,
                                               in.xt,       in.cot,      in.cott};
  return plan_over(in.g,
                   {in.g.fori_vjp_jvp(plan, bindings, tensor_ir::TensorForiVjpTarget::carry(), 1)});
}

// A Hessian-vector product through a Scan, for the carry and two captures.
TensorExecutionPlan hessian_vector_product_through_scan(TensorDType d) {
  LoopInputs in(d);
  NodeId stacked = in.g.input_typed("stacked", {kSteps, 2, 3}, d);
  NodeId stackedt = in.g.input_typed("stackedt", {kSteps, 2, 3}, d);
  auto plan = tensor_ir::TensorScanVjpJvpExecutionPlan::create(
      tensor_ir::TensorScanExecutionPlan::create(0, kSteps, heavy_body(d, true), "c", "i"), "ns");
  tensor_ir::TensorScanVjpJvpBindings bindings{in.captures, in.tangents, in.x,    in.xt,
                                               in.cot,      in.cott,     stacked, stackedt};
  using tensor_ir::TensorScanVjpTarget;
  std::vector<NodeId> members;
  members.push_back(in.g.scan_vjp_jvp(plan, bindings, TensorScanVjpTarget::carry(), 1));
  for (const char* name : {"a", "b"}) {
    members.push_back(in.g.scan_vjp_jvp(plan, bindings, TensorScanVjpTarget::external(name), 1));
  }
  return plan_over(in.g, members);
}

struct HeavyCase {
  std::string name;
  std::function<TensorExecutionPlan(TensorDType)> plan;
  bool fused;
  std::vector<TensorDType> dtypes;
};

std::vector<HeavyCase> heavy_cases() {
  return {
      {"fused_sines_and_tanhs", fused_sines_and_tanhs, true, {TensorDType::F32, TensorDType::F64}},
      {"value_and_gradient_through_fori",
       value_and_gradient_through_fori,
       false,
       {TensorDType::F64}},
      {"second_derivative_through_fori", second_derivative_through_fori, false, {TensorDType::F64}},
      {"hessian_vector_product_through_scan",
       hessian_vector_product_through_scan,
       false,
       {TensorDType::F32, TensorDType::F64}},
  };
}

// The heavy kernel: the fused program's, else the first loop node's.
std::string kernel_of(const HeavyCase& c, const TensorExecutionPlan& plan) {
  if (c.fused) return "karvel_fused_elementwise";
  for (NodeId id = 0; id < plan.node_count(); ++id) {
    if (std::holds_alternative<tensor_ir::ops::Region>((*plan.nodes)[id].op)) {
      return fmt::format("karvel_node_{}", id);
    }
  }
  ADD_FAILURE() << "no loop node in " << c.name;
  return "";
}

// The kernel's generated text as the runtime compiles it.
template <typename T>
std::string generated_source(const HeavyCase& c, const TensorExecutionPlan& plan) {
  std::string text =
      c.fused ? plan.cuda_source()
              : cuda_program_source(plan, tensor_ir::host_loop::cuda_host_driven_nodes(plan));
  return CudaReal<T>::program_source(std::move(text));
}

// One argument per parameter of `kernel` in `source`: every pointer the same
// live buffer, every scalar (the element counts among them) zero.
struct LaunchArguments {
  std::vector<uint64_t> values;
  std::vector<void*> pointers;

  LaunchArguments(const std::string& source, const std::string& kernel, api::CUdeviceptr buffer) {
    std::smatch found;
    const std::regex signature("void " + kernel + R"(\(([^)]*)\))");
    EXPECT_TRUE(std::regex_search(source, found, signature)) << kernel;
    const std::string parameters = found[1];
    size_t start = 0;
    while (start < parameters.size()) {
      size_t end = std::min(parameters.find(',', start), parameters.size());
      bool pointer = parameters.substr(start, end - start).find('*') != std::string::npos;
      values.push_back(pointer ? buffer : 0);
      start = end + 1;
    }
    for (uint64_t& value : values) pointers.push_back(&value);
  }
};

template <typename T>
TensorValueMap inputs_of(const TensorExecutionPlan& plan) {
  // Inputs of their own for the fused case (the table's depend on the name's
  // length only), within tanh's steep part so the product stays of order one.
  TensorValueMap inputs = table_inputs(plan);
  for (int k = 0; k < 32; ++k) {
    const std::string name = fmt::format("x{}", k);
    if (!inputs.contains(name)) continue;
    std::vector<double> values;
    for (int i = 0; i < 6; ++i) values.push_back(1.2 + 0.05 * k + 0.4 * std::sin(i + 0.3 * k));
    inputs.insert_or_assign(
        name, cuda_runtime_testing::host_tensor_in(kDType<T>, {6}, std::move(values)));
  }
  return inputs;
}

class CudaRegisterBound : public cuda_runtime_testing::CudaRuntimeTest {
 protected:
  void SetUp() override {
    CudaRuntimeTest::SetUp();
    if (const char* missing = karvel_emu_register_model_missing()) GTEST_SKIP() << missing;
  }

  template <typename T>
  void each_case(const std::function<void(const HeavyCase&)>& check) {
    for (const HeavyCase& c : heavy_cases()) {
      if (std::find(c.dtypes.begin(), c.dtypes.end(), kDType<T>) == c.dtypes.end()) continue;
      SCOPED_TRACE(c.name);
      check(c);
    }
  }
};

// Compiled by the runtime's NVRTC call and loaded with plain cuModuleLoadData
// (no bound), each heavy kernel takes more than 64 registers, fits fewer than
// 1024 threads in a block, and a launch of 1024 threads is refused.
template <typename T>
void expect_refused_without_a_bound(const HeavyCase& c) {
  TensorExecutionPlan plan = c.plan(kDType<T>);
  const std::string kernel = kernel_of(c, plan);
  const std::string source = generated_source<T>(c, plan);
  const std::string ptx = nvrtc_compile_ptx(source);
  SharedCudaContext context;
  ASSERT_EQ(CudaContext::create(0, context), api::CUDA_SUCCESS);
  ASSERT_EQ(context->make_current(), api::CUDA_SUCCESS);
  SharedStream stream = DeviceStream::default_stream(context);
  DeviceBuffer<T> buffer;
  ASSERT_EQ(DeviceBuffer<T>::allocate(stream, 64, buffer), api::CUDA_SUCCESS);
  api::CUmodule module = nullptr;
  ASSERT_EQ(driver_call(cuModuleLoadData_entry(), &module, static_cast<const void*>(ptx.c_str())),
            api::CUDA_SUCCESS)
      << karvel_emu_last_fault();
  api::CUfunction function = nullptr;
  EXPECT_EQ(driver_call(cuModuleGetFunction_entry(), &function, module, kernel.c_str()),
            api::CUDA_SUCCESS);
  if (function) {
    EXPECT_GT(function_attribute(function, kNumRegs), 64) << kernel;
    EXPECT_LT(function_attribute(function, kMaxThreadsPerBlock), static_cast<int>(kBlockThreads));
    LaunchArguments arguments(source, kernel, buffer.device_ptr());
    CounterDelta launches({"launch"});
    EXPECT_EQ(
        launch_kernel(*stream, function, {1, 1}, {kBlockThreads, 1}, arguments.pointers.data()),
        api::CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    EXPECT_EQ(launches["launch"], 0);
  }
  EXPECT_EQ(driver_call(cuModuleUnload_entry(), module), api::CUDA_SUCCESS);
}

TEST_F(CudaRegisterBound, UnboundedTheHeavyKernelsAreRefusedFloat32) {
  each_case<float>(expect_refused_without_a_bound<float>);
}
TEST_F(CudaRegisterBound, UnboundedTheHeavyKernelsAreRefusedFloat64) {
  each_case<double>(expect_refused_without_a_bound<double>);
}

// Float32 bodies call the float32 math functions, which round otherwise than
// the host's; float64 derivative kernels sum in another order, and the device
// fuses multiply-adds.
template <typename T>
constexpr double kTolerance = std::is_same_v<T, float> ? 1e-4 : 1e-12;

// Through the runtime the module is compiled for 1024-thread blocks: the same
// kernel keeps to 64 registers, is launched, and the plan agrees with the CPU.
template <typename T>
void expect_runs_through_the_runtime(const HeavyCase& c) {
  TensorExecutionPlan plan = c.plan(kDType<T>);
  const std::string kernel = kernel_of(c, plan);
  TensorValueMap inputs = inputs_of<T>(plan);
  std::vector<DynamicTensor> expected = host_results(plan, inputs);
  CudaExecutionPlan<T> device = compile_for_device<T>(plan);
  ASSERT_EQ(device.fused_elementwise, c.fused);
  ASSERT_TRUE(device.host_loops.empty());
  api::CUfunction function = nullptr;
  ASSERT_EQ(device.module->function(kernel, function), api::CUDA_SUCCESS);
  EXPECT_LE(function_attribute(function, kNumRegs), 64);
  EXPECT_EQ(function_attribute(function, kMaxThreadsPerBlock), static_cast<int>(kBlockThreads));
  CounterDelta launches({"launch:" + kernel});
  std::vector<DynamicTensor> got = device.execute_many(inputs);
  EXPECT_EQ(launches["launch:" + kernel], 1);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    expect_agrees(got[k], expected[k], kTolerance<T>, fmt::format("output {}", k));
  }
}

TEST_F(CudaRegisterBound, ThroughTheRuntimeTheyRunAndAgreeWithTheCpuFloat32) {
  each_case<float>(expect_runs_through_the_runtime<float>);
}
TEST_F(CudaRegisterBound, ThroughTheRuntimeTheyRunAndAgreeWithTheCpuFloat64) {
  each_case<double>(expect_runs_through_the_runtime<double>);
}

}  // namespace
}  // namespace karvel::cuda_testing
