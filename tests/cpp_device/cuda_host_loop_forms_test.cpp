// Host-driven loops on the emulated device against the CPU loop plans: every
// loop kind and derivative form for zero, short, checkpointed and long trip
// counts, on one compiled plan run twice (the second execution records its
// graphs again), then with deferred streams and poisoned memory.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cuda_host_loop_cases.h"

namespace karvel::cuda_testing::host_loops {
namespace {

using tensor_ir::cuda::copy_device_to_host;
using tensor_ir::cuda::copy_host_to_device;
using tensor_ir::cuda::CudaSlot;
using tensor_ir::cuda::DeviceBuffer;

// Float64 derivative forms accumulate in another order than the host's
// numeric passes; float32 bodies call the float32 math functions.
template <typename T>
double tolerance() {
  return std::is_same_v<T, float> ? 1e-4 : 1e-12;
}

template <typename T>
void check_agrees(const TensorExecutionPlan& plan, const TensorValueMap& inputs, double tol,
                  const std::string& what) {
  std::vector<DynamicTensor> expected = host_results(plan, inputs);
  const long long live = karvel_emu_live_allocations(-1);
  {
    CudaExecutionPlan<T> device = compile_for_device<T>(plan);
    ASSERT_EQ(device.host_loops.size(), 1u) << what;
    for (const char* run : {"first run", "second run", "deferred, poisoned run"}) {
      if (std::string(run) == "deferred, poisoned run") {
        karvel_emu_set_deferred(1);
        karvel_emu_set_poison(1);
      }
      std::vector<DynamicTensor> got = checked([&] { return device.execute_many(inputs); });
      ASSERT_EQ(got.size(), expected.size()) << what;
      for (size_t k = 0; k < got.size(); ++k) {
        expect_agrees(got[k], expected[k], tol, what + " " + run + " output " + std::to_string(k));
      }
    }
    karvel_emu_reset();
  }
  EXPECT_EQ(karvel_emu_live_allocations(-1), live) << what << ": dropping the plan left buffers";
}

// Float64 over zero, short, checkpointed and long trip counts; float32 over
// the empty and the checkpointed one.
template <typename T>
void every_form(std::initializer_list<uint64_t> trips) {
  for (const LoopCase& c : loop_cases()) {
    for (uint64_t n : trips) {
      if (c.scan && n == 0) continue;
      TensorExecutionPlan plan = c.plan(kDType<T>, n);
      EXPECT_FALSE(tensor_ir::host_loop::cuda_host_driven_nodes(plan).empty()) << c.name;
      check_agrees<T>(plan, table_inputs(plan), tolerance<T>(), c.name + " n=" + std::to_string(n));
    }
  }
}

TEST(CudaHostLoopForms, EveryFormAgreesWithTheCpuPlanFloat64) {
  every_form<double>({0, 1, 6, 20});
}
TEST(CudaHostLoopForms, EveryFormAgreesWithTheCpuPlanFloat32) {
  every_form<float>({0, 6});
}

// The While body doubles the carry: an elementwise body in the host's order
// agrees to the bit, for zero to several iterations.
template <typename T>
void while_trips() {
  TensorExecutionPlan plan = while_plan(kDType<T>);
  for (int n : {0, 1, 2, 5}) {
    TensorValueMap inputs = table_inputs(plan);
    double squares = 0;
    for (double v : inputs.at("x").storage().to_vec()) squares += v * v;
    // sum(c * c) grows fourfold per iteration: n iterations run below this.
    const double limit = n == 0 ? squares * 0.5 : squares * std::pow(4.0, n) * 0.99;
    inputs.insert_or_assign("s", DynamicTensor({}, {limit}).astype(kDType<T>));
    check_agrees<T>(plan, inputs, 0.0, "while n=" + std::to_string(n));
  }
}

TEST(CudaHostLoopForms, WhileAgreesToTheBitFloat64) {
  while_trips<double>();
}
TEST(CudaHostLoopForms, WhileAgreesToTheBitFloat32) {
  while_trips<float>();
}

// The While of while_plan (predicate sum(c * c) < s, a reduction) run straight
// on slots the test fills: the predicate is read back at every test, and a
// predicate false on entry (s = -0.0) returns a new buffer holding the carry.
TEST(CudaHostLoopForms, WhileReadsItsPredicateBackEveryIteration) {
  TensorExecutionPlan plan = while_plan(TensorDType::F64);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  ASSERT_EQ(device.host_loops.size(), 1u);
  const auto& [node, host_loop] = *device.host_loops.begin();
  auto upload = [&](const std::vector<double>& values) {
    DeviceBuffer<double> buffer;
    EXPECT_EQ(DeviceBuffer<double>::allocate(device.stream, values.size(), buffer), 0);
    EXPECT_EQ(copy_host_to_device(*device.stream, buffer, values.data(), values.size()), 0);
    return buffer;
  };
  const std::vector<double> carry = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0};  // sum of squares 22.75
  for (auto [limit, iterations] : {std::pair{-0.0, 0}, std::pair{22.75, 0}, std::pair{22.76, 1},
                                   std::pair{22.75 * 64 * 0.99, 3}}) {
    SCOPED_TRACE(limit);
    std::vector<CudaSlot<double>> slots(plan.node_count());
    for (NodeId id = 0; id < plan.node_count(); ++id) {
      const auto* input = std::get_if<tensor_ir::ops::Input>(&(*plan.nodes)[id].op);
      if (input) slots[id] = upload(input->name == "x" ? carry : std::vector<double>{limit});
    }
    CounterDelta delta({"call:cuMemcpyDtoHAsync_v2"});
    auto results = checked([&] { return host_loop->execute(plan, node, slots, device.stream); });
    EXPECT_EQ(delta["call:cuMemcpyDtoHAsync_v2"], iterations + 1);
    ASSERT_EQ(results.size(), 1u);
    for (const CudaSlot<double>& slot : slots) {
      if (slot) EXPECT_NE(results[0].second.device_ptr(), slot->device_ptr());
    }
    std::vector<double> got;
    ASSERT_EQ(copy_device_to_host(*device.stream, results[0].second, got), 0);
    std::vector<double> want = carry;
    for (double& v : want) v = std::ldexp(v, iterations);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace karvel::cuda_testing::host_loops
