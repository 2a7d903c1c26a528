// Graph capture and replay of host-driven loop regions, counted in the
// emulator: no graph on a region's first two runs, one recording on the
// third (which also does the third run's work), replays from the fourth with
// only the moved copy nodes retargeted; a failed recording falls back to
// direct runs with the same results and never reaches the caller.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "cuda_host_loop_cases.h"

#include "tensor_ir/cuda_host_loop/region_run.h"

namespace karvel::cuda_testing::host_loops {
namespace {

using tensor_ir::cuda::CudaHostLoop;
using tensor_ir::cuda::DeviceBuffer;
using tensor_ir::cuda::DeviceView;
using tensor_ir::cuda::HostRun;
using tensor_ir::cuda::LoopBindings;

const std::vector<std::string> kGraphCounters = {"graph_instantiate", "graph_launch",
                                                 "graph_memcpy_node_update", "replayed:launch",
                                                 "call:cuGraphLaunch"};

TensorExecutionPlan fori_over(uint64_t n) {
  return loop_cases()[0].plan(TensorDType::F64, n);
}

// Runs the plan once more, checking the CPU plan's values, and returns the
// graph counters of that execution.
struct Counts {
  long long instantiated, launched, updated, replayed_launches;
};
Counts execute_counted(const CudaExecutionPlan<double>& device, const TensorExecutionPlan& plan) {
  TensorValueMap inputs = table_inputs(plan);
  CounterDelta delta(kGraphCounters);
  std::vector<DynamicTensor> got = checked([&] { return device.execute_many(inputs); });
  std::vector<DynamicTensor> want = host_results(plan, inputs);
  for (size_t k = 0; k < want.size(); ++k) expect_agrees(got[k], want[k], 1e-12, "output");
  return {delta["graph_instantiate"], delta["graph_launch"], delta["graph_memcpy_node_update"],
          delta["replayed:launch"]};
}

// A Fori body region runs once per iteration. Its carry alternates between
// two pool buffers and its index view moves every iteration, so each replay
// after the recording retargets three copy nodes (carry in, index in, carry
// out); the recording's own launch retargets the index copy, which the
// driver recorded as base plus offset, once.
TEST(CudaHostLoopCapture, ForiRecordsOnItsThirdIterationAndReplaysAfter) {
  struct Row {
    uint64_t n;
    long long instantiated, launched, updated;
  };
  for (Row row :
       {Row{1, 0, 0, 0}, Row{2, 0, 0, 0}, Row{3, 1, 1, 1}, Row{4, 1, 2, 4}, Row{5, 1, 3, 7}}) {
    SCOPED_TRACE(row.n);
    TensorExecutionPlan plan = fori_over(row.n);
    CudaExecutionPlan<double> device = compile_for_device<double>(plan);
    // A new execution records again: the counts repeat.
    for (int execution = 0; execution < 2; ++execution) {
      Counts c = execute_counted(device, plan);
      EXPECT_EQ(c.instantiated, row.instantiated);
      EXPECT_EQ(c.launched, row.launched);
      EXPECT_EQ(c.updated, row.updated);
      EXPECT_EQ(c.replayed_launches > 0, row.n >= 3);
    }
  }
}

// A While of two iterations runs its predicate three times (recorded on the
// last) and its body twice (never recorded); three iterations record both.
TEST(CudaHostLoopCapture, WhileRecordsEachRegionOnItsOwnThirdRun) {
  TensorExecutionPlan plan = while_plan(TensorDType::F64);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  for (auto [iterations, graphs] : {std::pair{2, 1}, std::pair{3, 2}, std::pair{1, 0}}) {
    TensorValueMap inputs = table_inputs(plan);
    double squares = 0;
    for (double v : inputs.at("x").storage().to_vec()) squares += v * v;
    inputs.insert_or_assign("s", DynamicTensor({}, {squares * std::pow(4.0, iterations) * 0.99}));
    CounterDelta delta(kGraphCounters);
    EXPECT_EQ(checked([&] { return device.execute(inputs); }).storage().to_vec(),
              host_results(plan, inputs)[0].storage().to_vec());
    EXPECT_EQ(delta["graph_instantiate"], graphs) << iterations << " iterations";
  }
}

// What `checked` guards against: a region that allocates while it is recorded
// (here done by hand on the loop's capture stream) has its capture
// invalidated, and the check fails the test with both signs of it.
TEST(CudaHostLoopCapture, TheExecutionCheckSeesARecordingThatAllocates) {
  TensorExecutionPlan plan = fori_over(3);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  const tensor_ir::cuda::SharedStream& stream = device.host_loops.begin()->second->capture_stream;
  ASSERT_TRUE(stream);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    checked([&] {
      using namespace tensor_ir::cuda;
      ASSERT_EQ(driver_call(cuStreamBeginCapture_v2_entry(), stream->handle(),
                            cuda_api::CU_STREAM_CAPTURE_MODE_THREAD_LOCAL),
                0);
      DeviceBuffer<double> buffer;
      EXPECT_NE(DeviceBuffer<double>::allocate(stream, 4, buffer), 0);
      cuda_api::CUgraph graph = nullptr;
      EXPECT_EQ(driver_call(cuStreamEndCapture_entry(), stream->handle(), &graph),
                cuda_api::CUDA_ERROR_STREAM_CAPTURE_INVALIDATED);
      EXPECT_EQ(graph, nullptr);
    });
  }
  ASSERT_EQ(failures.size(), 2);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("a capture was invalidated"),
            std::string::npos);
  EXPECT_NE(
      std::string(failures.GetTestPartResult(1).message()).find("the emulator recorded a fault"),
      std::string::npos);
  karvel_emu_reset();
}

// Every discarded recording failure: the region runs directly, the results
// stay right, and the next execution records again.
TEST(CudaHostLoopCapture, AFailedRecordingFallsBackToDirectRuns) {
  TensorExecutionPlan plan = fori_over(4);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  for (const char* entry :
       {"cuStreamBeginCapture_v2", "cuGraphInstantiateWithFlags", "cuGraphGetNodes",
        "cuGraphNodeGetType", "cuGraphMemcpyNodeGetParams", "cublasSetStream_v2"}) {
    SCOPED_TRACE(entry);
    karvel_emu_inject_failure(entry, 1, 1);
    Counts failed = execute_counted(device, plan);
    EXPECT_EQ(karvel_emu_counter("injected_failure"), 1);
    EXPECT_EQ(failed.launched, 0);
    EXPECT_EQ(failed.replayed_launches, 0);
    Counts next = execute_counted(device, plan);
    EXPECT_EQ(next.instantiated, 1);
    EXPECT_EQ(next.launched, 2);
    karvel_emu_reset();
  }
}

// Replay failures do reach the caller.
TEST(CudaHostLoopCapture, ReplayFailuresAreReported) {
  TensorExecutionPlan plan = fori_over(4);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  TensorValueMap inputs = table_inputs(plan);
  karvel_emu_inject_failure("cuGraphLaunch", 2, 1);
  EXPECT_TRUE(::karvel::testing::error_message([&] {
                checked([&] { device.execute(inputs); });
              }).starts_with("failed to launch a CUDA loop region graph: "));
  karvel_emu_reset();
  karvel_emu_inject_failure("cuGraphExecMemcpyNodeSetParams", 2, 1);
  EXPECT_TRUE(::karvel::testing::error_message([&] {
                checked([&] { device.execute(inputs); });
              }).starts_with("failed to retarget a CUDA loop graph copy: "));
  karvel_emu_reset();
  // The plan still runs after both.
  expect_agrees(checked([&] { return device.execute(inputs); }), host_results(plan, inputs)[0],
                1e-12, "after failures");
}

// The region runs of one execution, driven by hand: same buffers, no copy
// node update; one moved buffer, exactly one update; a changed number of
// targets or a binding of another length fails before launching.
TEST(CudaHostLoopCapture, ReplayRetargetsOnlyTheMovedCopies) {
  TensorExecutionPlan plan = fori_over(4);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  const CudaHostLoop<double>& loop = *device.host_loops.begin()->second;
  HostRun<double> run(loop, device.stream);
  DeviceBuffer<double> carry = run.zeros(6), index = run.zeros(1), w = run.zeros(3);
  DeviceBuffer<double> out = run.zeros(6), other = run.zeros(6);
  tensor_ir::cuda::CudaBindings<double> captures{{"w", &w}};
  tensor_ir::cuda::NamedMaps<double> maps{&captures};
  LoopBindings<double> bindings{{"c", DeviceView<double>::whole(carry)},
                                {"i", DeviceView<double>::whole(index)}};
  auto run_once = [&](const DeviceBuffer<double>& target) {
    const DeviceView<double> targets[] = {DeviceView<double>::whole(target)};
    CounterDelta delta(kGraphCounters);
    checked([&] { run.run_into(0, &maps, bindings, targets); });
    return std::pair(delta["graph_instantiate"], delta["graph_memcpy_node_update"]);
  };
  EXPECT_EQ(run_once(out), std::pair(0LL, 0LL));
  EXPECT_EQ(run_once(out), std::pair(0LL, 0LL));
  EXPECT_EQ(run_once(out), std::pair(1LL, 0LL));
  EXPECT_EQ(run_once(out), std::pair(0LL, 0LL));
  EXPECT_EQ(run_once(other), std::pair(0LL, 1LL));

  CounterDelta delta(kGraphCounters);
  const DeviceView<double> none[] = {DeviceView<double>::whole(out)};
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { run.run_into(0, &maps, bindings, std::span(none, 0)); }); }),
            "CUDA loop region graph output count changed");
  LoopBindings<double> shorter{{"c", DeviceView<double>::range(carry, 0, 5)},
                               {"i", DeviceView<double>::whole(index)}};
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { run.run_into(0, &maps, shorter, none); }); }),
            "CUDA loop region input \"c\" has 5 elements, expected 6");
  const DeviceView<double> short_target[] = {DeviceView<double>::range(out, 0, 5)};
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { run.run_into(0, &maps, bindings, short_target); }); }),
            "CUDA loop region output has 5 elements, expected 6");
  EXPECT_EQ(
      ::karvel::testing::error_message([&] { checked([&] { run.run_into(0, &maps, {}, none); }); }),
      "CUDA loop region input \"c\" is not bound");
  EXPECT_EQ(delta["graph_launch"], 0);
}

// A call that fails still counts as a run: a first run failing at its output
// copies leaves the recording on the third call. A replay that cannot bind
// the context reports it and the graph stays usable.
TEST(CudaHostLoopCapture, FailedCallsCountAsRuns) {
  TensorExecutionPlan plan = fori_over(4);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  const CudaHostLoop<double>& loop = *device.host_loops.begin()->second;
  HostRun<double> run(loop, device.stream);
  DeviceBuffer<double> carry = run.zeros(6), index = run.zeros(1), w = run.zeros(3);
  DeviceBuffer<double> out = run.zeros(6);
  tensor_ir::cuda::CudaBindings<double> captures{{"w", &w}};
  tensor_ir::cuda::NamedMaps<double> maps{&captures};
  LoopBindings<double> bindings{{"c", DeviceView<double>::whole(carry)},
                                {"i", DeviceView<double>::whole(index)}};
  const DeviceView<double> targets[] = {DeviceView<double>::whole(out)};
  CounterDelta delta(kGraphCounters);
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { run.run_into(0, &maps, bindings, std::span(targets, 0)); }); }),
            "CUDA loop region has 1 outputs, the loop expected 0");
  checked([&] { run.run_into(0, &maps, bindings, targets); });
  EXPECT_EQ(delta["graph_instantiate"], 0);
  checked([&] { run.run_into(0, &maps, bindings, targets); });
  EXPECT_EQ(delta["graph_instantiate"], 1);
  EXPECT_EQ(delta["graph_launch"], 1);

  // Another thread's work left no context current: the replay must bind it.
  ASSERT_EQ(tensor_ir::cuda::driver_call(tensor_ir::cuda::cuCtxSetCurrent_entry(),
                                         static_cast<cuda_api::CUcontext>(nullptr)),
            0);
  karvel_emu_inject_failure("cuCtxSetCurrent", 1, 201);
  EXPECT_TRUE(::karvel::testing::error_message([&] {
                checked([&] { run.run_into(0, &maps, bindings, targets); });
              }).starts_with("failed to bind the CUDA context: "));
  EXPECT_EQ(karvel_emu_counter("injected_failure"), 1);
  EXPECT_EQ(delta["graph_launch"], 1);
  karvel_emu_reset();
  CounterDelta after(kGraphCounters);
  checked([&] { run.run_into(0, &maps, bindings, targets); });
  EXPECT_EQ(after["graph_launch"], 1);
  EXPECT_EQ(after["graph_instantiate"], 0);
}

// c' = tanh(c . m) + sum(c) * 0.01 + i * 0.001 over [2, 2]: the body's GEMM
// goes through the region's cuBLAS handle.
TensorExecutionPlan matmul_body() {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 2}, TensorDType::F64);
  NodeId i = g.input_typed("i", {}, TensorDType::F64);
  NodeId m = g.input_typed("m", {2, 2}, TensorDType::F64);
  NodeId next = g.add(g.add(g.tanh(g.matmul(c, m)), g.mul(g.sum(c), g.scalar_constant(0.01))),
                      g.mul(i, g.scalar_constant(0.001)));
  return plan_over(g, {next});
}

TensorExecutionPlan matmul_fori(uint64_t n) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 2}, TensorDType::F64);
  NodeId m = g.input_typed("m", {2, 2}, TensorDType::F64);
  auto loop = tensor_ir::TensorForiExecutionPlan::create(0, n, matmul_body(), "c", "i");
  return plan_over(g, {g.fori(x, std::move(loop), {{"m", m}})});
}

// Moving the handle back from the capture stream fails once: the recording
// is dropped, the handle is moved back before the direct run, and with
// deferred streams (where a GEMM left on the capture stream would run after
// the kernels that read it) the results stay right.
TEST(CudaHostLoopCapture, AFailedCublasRebindIsRetriedBeforeTheDirectRun) {
  TensorExecutionPlan plan = matmul_fori(5);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  karvel_emu_set_deferred(1);
  karvel_emu_inject_failure("cublasSetStream_v2", 2, 14);
  CounterDelta delta({"call:cublasSetStream_v2", "graph_launch", "gemm"});
  TensorValueMap inputs = table_inputs(plan);
  expect_agrees(checked([&] { return device.execute(inputs); }), host_results(plan, inputs)[0],
                1e-12, "rebind failed");
  EXPECT_EQ(karvel_emu_counter("injected_failure"), 1);
  EXPECT_EQ(delta["call:cublasSetStream_v2"], 3);  // to capture, back (failed), back again
  EXPECT_EQ(delta["graph_launch"], 0);
  EXPECT_EQ(delta["gemm"], 5);
  karvel_emu_reset();
}

// When the handle cannot be moved back at all, the region runs on the
// capture stream, after a wait for the run's stream and followed by a wait
// for its own: every GEMM stays ordered with the loop's work.
TEST(CudaHostLoopCapture, AHandleLeftOnTheCaptureStreamRunsFenced) {
  TensorExecutionPlan plan = matmul_fori(1);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  const CudaHostLoop<double>& loop = *device.host_loops.begin()->second;
  ASSERT_TRUE(loop.capture_stream);
  HostRun<double> run(loop, device.stream);
  tensor_ir::cuda::set_blas_stream(loop.regions[0].blas, loop.capture_stream);
  run.region_runs[0].blas_on_capture_stream = true;

  const std::vector<double> c = {0.5, -0.25, 1.0, 0.75}, m = {0.3, -0.2, 0.1, 0.4};
  auto upload = [&](const std::vector<double>& values) {
    DeviceBuffer<double> buffer = run.take(values.size());
    EXPECT_EQ(
        tensor_ir::cuda::copy_host_to_device(*run.stream, buffer, values.data(), values.size()), 0);
    return buffer;
  };
  karvel_emu_set_deferred(1);
  DeviceBuffer<double> carry = upload(c), index = upload({3.0}), weights = upload(m);
  DeviceBuffer<double> out = run.take(4);
  tensor_ir::cuda::CudaBindings<double> captures{{"m", &weights}};
  tensor_ir::cuda::NamedMaps<double> maps{&captures};
  LoopBindings<double> bindings{{"c", DeviceView<double>::whole(carry)},
                                {"i", DeviceView<double>::whole(index)}};
  const DeviceView<double> targets[] = {DeviceView<double>::whole(out)};
  karvel_emu_inject_failure("cublasSetStream_v2", 1, 14);
  checked([&] { run.run_into(0, &maps, bindings, targets); });
  EXPECT_TRUE(run.region_runs[0].blas_on_capture_stream);
  std::vector<double> got;
  ASSERT_EQ(tensor_ir::cuda::copy_device_to_host(*run.stream, out, got), 0);
  TensorValueMap host{{"c", DynamicTensor({2, 2}, c)},
                      {"i", DynamicTensor({}, {3.0})},
                      {"m", DynamicTensor({2, 2}, m)}};
  TensorExecutionPlan body = matmul_body();
  expect_agrees(DynamicTensor({2, 2}, got), body.graph_view().evaluate(body.output_node_id, host),
                1e-12, "fenced run");
  // The next run moves the handle back and runs on the run's stream again.
  checked([&] { run.run_into(0, &maps, bindings, targets); });
  EXPECT_FALSE(run.region_runs[0].blas_on_capture_stream);
  karvel_emu_reset();
}

// The handle belongs to the region plan and outlives an execution: one left on
// the capture stream by an earlier execution is found by the next one, whose
// first (direct) run moves it back, or runs fenced when that fails again.
TEST(CudaHostLoopCapture, ANewExecutionFindsTheHandleLeftOnTheCaptureStream) {
  TensorExecutionPlan plan = matmul_fori(5);
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  const CudaHostLoop<double>& loop = *device.host_loops.begin()->second;
  TensorValueMap inputs = table_inputs(plan);
  const DynamicTensor want = host_results(plan, inputs)[0];
  for (bool rebind_fails : {false, true}) {
    SCOPED_TRACE(rebind_fails);
    tensor_ir::cuda::set_blas_stream(loop.regions[0].blas, loop.capture_stream);
    EXPECT_TRUE(HostRun<double>(loop, device.stream).region_runs[0].blas_on_capture_stream);
    karvel_emu_set_deferred(1);
    if (rebind_fails) karvel_emu_inject_failure("cublasSetStream_v2", 1, 14);
    CounterDelta delta({"call:cublasSetStream_v2", "graph_launch"});
    expect_agrees(checked([&] { return device.execute(inputs); }), want, 1e-12,
                  "handle left behind");
    // Moved back before run 1 (twice when the first attempt fails), then to the
    // capture stream and back for the recording on run 3.
    EXPECT_EQ(delta["call:cublasSetStream_v2"], rebind_fails ? 4 : 3);
    EXPECT_EQ(delta["graph_launch"], 3);
    karvel_emu_reset();
  }
}

}  // namespace
}  // namespace karvel::cuda_testing::host_loops
