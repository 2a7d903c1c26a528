// Region runs driven by hand on one execution's run: how region inputs are
// bound (per iteration, or once from the loop-invariant maps), output copies,
// the loop index and the run's own buffers.

#include <gtest/gtest.h>

#include "cuda_host_loop_cases.h"

#include "tensor_ir/cuda_host_loop/region_run.h"

namespace karvel::cuda_testing::host_loops {
namespace {

using ::karvel::testing::error_message;
using tensor_ir::cuda::CudaBindings;
using tensor_ir::cuda::CudaHostLoop;
using tensor_ir::cuda::DeviceBuffer;
using tensor_ir::cuda::DeviceView;
using tensor_ir::cuda::HostRun;
using tensor_ir::cuda::LoopBindings;
using tensor_ir::cuda::LoopIndex;
using tensor_ir::cuda::NamedMaps;
using View = DeviceView<double>;

// The Fori body region of fori_body: inputs c [2, 3], i [], w [3]; one output.
struct CudaHostLoopForiRegion : ::testing::Test {
  TensorExecutionPlan plan = loop_cases()[0].plan(TensorDType::F64, 4);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  const CudaHostLoop<double>& loop = *device.host_loops.begin()->second;
  HostRun<double> run{loop, device.stream};

  DeviceBuffer<double> upload(const std::vector<double>& values) {
    DeviceBuffer<double> buffer = run.take(values.size());
    EXPECT_EQ(
        tensor_ir::cuda::copy_host_to_device(*run.stream, buffer, values.data(), values.size()), 0);
    return buffer;
  }
  std::vector<double> read(const DeviceBuffer<double>& buffer) {
    std::vector<double> values;
    EXPECT_EQ(tensor_ir::cuda::copy_device_to_host(*run.stream, buffer, values), 0);
    return values;
  }

  DeviceBuffer<double> c = upload({0.1, 0.2, 0.3, -0.4, 0.5, 0.6});
  DeviceBuffer<double> i = upload({2.0});
  DeviceBuffer<double> w = upload({1.5, -0.5, 2.0});
  DeviceBuffer<double> out = run.take(6);
  LoopBindings<double> per_iteration{{"c", View::whole(c)}, {"i", View::whole(i)}};

  std::string fails(const NamedMaps<double>* maps, const LoopBindings<double>& bindings,
                    std::vector<View> targets) {
    return error_message([&] { checked([&] { run.run_into(0, maps, bindings, targets); }); });
  }
};

TEST_F(CudaHostLoopForiRegion, InputsAreBoundPerIterationOrOnceFromTheMaps) {
  CudaBindings<double> captures{{"w", &w}};
  NamedMaps<double> maps{&captures};
  // An input named by a binding and a map is bound per iteration on the
  // first run, so a later run must name it again.
  LoopBindings<double> with_w = per_iteration;
  with_w.emplace_back("w", View::whole(w));
  EXPECT_EQ(fails(&maps, with_w, {View::whole(out)}), "<no error>");
  EXPECT_EQ(fails(nullptr, per_iteration, {View::whole(out)}),
            "CUDA loop region input \"w\" is not bound");
}

TEST_F(CudaHostLoopForiRegion, InvariantInputsAreCopiedOnTheFirstRunOnly) {
  CudaBindings<double> captures{{"w", &w}};
  NamedMaps<double> maps{&captures};
  EXPECT_EQ(fails(&maps, per_iteration, {View::whole(out)}), "<no error>");
  std::vector<double> first = read(out);
  // A changed map value is not copied again: the region keeps the first.
  DeviceBuffer<double> other = upload({9.0, 9.0, 9.0});
  CudaBindings<double> changed{{"w", &other}};
  NamedMaps<double> changed_maps{&changed};
  EXPECT_EQ(fails(&changed_maps, per_iteration, {View::whole(out)}), "<no error>");
  EXPECT_EQ(read(out), first);
  LoopBindings<double> with_w = per_iteration;
  with_w.emplace_back("w", View::whole(other));
  EXPECT_EQ(fails(nullptr, with_w, {View::whole(out)}),
            "CUDA loop region input \"w\" changed from loop-invariant to per-iteration");
}

TEST_F(CudaHostLoopForiRegion, LengthsAndCountsMustMatch) {
  CudaBindings<double> captures{{"w", &w}};
  NamedMaps<double> maps{&captures};
  EXPECT_EQ(fails(&maps, per_iteration, {View::whole(out)}), "<no error>");
  EXPECT_EQ(
      fails(nullptr, {{"c", View::range(c, 0, 5)}, {"i", View::whole(i)}}, {View::whole(out)}),
      "CUDA loop region input \"c\" has 5 elements, expected 6");
  EXPECT_EQ(fails(nullptr, per_iteration, {}),
            "CUDA loop region has 1 outputs, the loop expected 0");
  const NodeId output = loop.regions[0].plan.output_node_id;
  EXPECT_EQ(fails(nullptr, per_iteration, {View::range(out, 0, 5)}),
            fmt::format("CUDA loop region output node {} has 6 elements, expected 5", output));
  EXPECT_EQ(fails(nullptr, {}, {View::whole(out)}), "CUDA loop region input \"c\" is not bound");
}

TEST_F(CudaHostLoopForiRegion, LoopIndexAndZeros) {
  EXPECT_EQ(read(LoopIndex<double>::create(run, 2, 5).buffer), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(read(LoopIndex<double>::create(run, 3, 3).buffer), (std::vector<double>{0}));
  // zeros clears a pooled buffer that held other values.
  run.recycle(upload({1, 2, 3, 4}));
  CounterDelta delta({"alloc"});
  EXPECT_EQ(read(run.zeros(4)), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(delta["alloc"], 0);
}

// run_one keeps a region's last output and pools the others.
TEST(CudaHostLoopRegionRun, RunOneKeepsTheLastOutput) {
  TensorExecutionPlan plan = loop_cases()[4].plan(TensorDType::F64, 3);  // scan
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  HostRun<double> run(*device.host_loops.begin()->second, device.stream);
  DeviceBuffer<double> c = run.zeros(6), i = run.zeros(1), w = run.zeros(3);
  CudaBindings<double> captures{{"w", &w}};
  const uint64_t pooled = run.pool.buffer_count();
  DeviceBuffer<double> last = checked([&] {
    return run.run_one(0, &captures, {{"c", View::whole(c)}, {"i", View::whole(i)}});
  });
  EXPECT_EQ(last.len(), 6u);
  EXPECT_EQ(run.pool.buffer_count(), pooled + 1);
}

}  // namespace
}  // namespace karvel::cuda_testing::host_loops
