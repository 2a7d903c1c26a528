// Failures of host-driven loops: every driver failure on the loop's road
// reported with its own message (found by failing each call of an entry point
// in turn), the plan running again afterwards, nothing left allocated; loop
// nodes that do not fit their compiled loop; and group members that share a
// target.

#include <gtest/gtest.h>

#include <set>

#include "cuda_host_loop_cases.h"

namespace karvel::cuda_testing::host_loops {
namespace {

using tensor_ir::cuda::CudaHostLoop;
using tensor_ir::cuda::CudaSlot;
using tensor_ir::cuda::DeviceBuffer;

// The text before the driver's error: "failed to ... : CUDA_ERROR_...".
std::string without_driver_error(const std::string& message) {
  size_t cut = message.find(": CUDA_ERROR");
  return cut == std::string::npos ? message : message.substr(0, cut);
}

// Fails call 1, 2, ... of `entry` in one execution each, until an execution
// no longer reaches the armed call, and collects the messages.
std::set<std::string> messages_failing_each_call(const CudaExecutionPlan<double>& device,
                                                 const TensorExecutionPlan& plan,
                                                 const char* entry) {
  TensorValueMap inputs = table_inputs(plan);
  std::vector<DynamicTensor> want = host_results(plan, inputs);
  std::set<std::string> messages;
  for (long long call = 1; call < 400; ++call) {
    karvel_emu_inject_failure(entry, call, 1);
    std::string message =
        ::karvel::testing::error_message([&] { checked([&] { device.execute_many(inputs); }); });
    const bool reached = karvel_emu_counter("injected_failure") == 1;
    karvel_emu_reset();
    if (!reached) break;
    if (!message.empty()) messages.insert(without_driver_error(message));
  }
  // The plan runs after every failure.
  std::vector<DynamicTensor> got = checked([&] { return device.execute_many(inputs); });
  for (size_t k = 0; k < want.size(); ++k) expect_agrees(got[k], want[k], 1e-12, entry);
  return messages;
}

TEST(CudaHostLoopFailures, EveryDriverFailureOnTheLoopsRoadIsReported) {
  const long long live = karvel_emu_live_allocations(-1);
  {
    TensorExecutionPlan reverse = loop_cases()[2].plan(TensorDType::F64, 4);  // fori_vjp
    CudaExecutionPlan<double> device = compile_for_device<double>(reverse);
    std::set<std::string> seen;
    for (const char* entry : {"cuMemcpyHtoDAsync_v2", "cuMemcpyDtoDAsync_v2", "cuMemsetD8Async",
                              "cuGraphLaunch", "cuGraphExecMemcpyNodeSetParams"}) {
      seen.merge(messages_failing_each_call(device, reverse, entry));
    }
    for (const char* expected :
         {"failed to upload CUDA loop indices", "failed to copy a CUDA loop buffer",
          "failed to bind CUDA loop region input \"c\"", "failed to copy a CUDA loop region output",
          "failed to clear a CUDA loop buffer", "failed to allocate CUDA node 18446744073709551615",
          "failed to launch a CUDA loop region graph",
          "failed to retarget a CUDA loop graph copy"}) {
      EXPECT_TRUE(seen.contains(expected)) << expected;
    }
    // No recording failure reaches the caller.
    for (const std::string& message : seen) {
      EXPECT_EQ(message.find("record"), std::string::npos) << message;
      EXPECT_EQ(message.find("graph lacks"), std::string::npos) << message;
    }

    TensorExecutionPlan looping = while_plan(TensorDType::F64);
    CudaExecutionPlan<double> whiles = compile_for_device<double>(looping);
    EXPECT_TRUE(messages_failing_each_call(whiles, looping, "cuMemcpyDtoHAsync_v2")
                    .contains("failed to read CUDA While node 2 predicate"));
  }
  EXPECT_EQ(karvel_emu_live_allocations(-1), live);
}

TEST(CudaHostLoopFailures, CompileFailuresNameTheLoopNode) {
  TensorExecutionPlan plan = loop_cases()[0].plan(TensorDType::F64, 4);  // fori node 2
  // The parent's module loads first, then the body region's.
  karvel_emu_inject_failure("cuModuleLoadDataEx", 2, 1);
  EXPECT_TRUE(::karvel::testing::error_message([&] { compile_for_device<double>(plan); })
                  .starts_with("CUDA loop node 2 region cannot lower: failed to load CUDA device "
                               "program: "));
  karvel_emu_reset();
  karvel_emu_inject_failure("cuStreamCreate", 1, 1);
  EXPECT_TRUE(::karvel::testing::error_message([&] {
                compile_for_device<double>(plan);
              }).starts_with("failed to create the CUDA loop node 2 capture stream: "));
  karvel_emu_reset();
}

// A compiled loop handed a node it was not compiled for.
TEST(CudaHostLoopFailures, NodesThatDoNotFitTheCompiledLoop) {
  TensorExecutionPlan fori = loop_cases()[0].plan(TensorDType::F64, 2);
  CudaExecutionPlan<double> device = compile_for_device<double>(fori);
  const CudaHostLoop<double>& loop = *device.host_loops.at(2);
  TensorExecutionPlan looping = while_plan(TensorDType::F64);  // x 0, s 1, while 2
  std::vector<CudaSlot<double>> slots(3);
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { loop.execute(looping, 2, slots, device.stream); }); }),
            "CUDA operand node 1 is missing its buffer");
  DeviceBuffer<double> s;
  ASSERT_EQ(DeviceBuffer<double>::allocate(device.stream, 1, s), 0);
  slots[1] = std::move(s);
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { loop.execute(looping, 2, slots, device.stream); }); }),
            "CUDA host-driven loop node 2 does not match its compiled regions");
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { loop.execute(looping, 0, slots, device.stream); }); }),
            "CUDA host-driven loop node has no captures");
}

// Two Carry members in one scan group: the loop runs once and cannot serve both.
TEST(CudaHostLoopFailures, AScanGroupRepeatingATargetFails) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, TensorDType::F64);
  NodeId w = g.input_typed("w", {3}, TensorDType::F64);
  auto [carry, outputs] = g.scan(x, scan_plan(TensorDType::F64, 3), {{"w", w}});
  const tensor_ir::TensorNode copy = g.node(carry);
  NodeId again = g.push_node(copy.op, copy.shape, copy.dtype, copy.weak);
  TensorExecutionPlan plan = plan_over(g, {carry, again});
  CudaExecutionPlan<double> device = compile_for_device<double>(plan);
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { device.execute_many(table_inputs(plan)); }); }),
            "CUDA Scan group repeats target Carry");
  (void)outputs;
}

// Members of one group that name the same target each receive the gradient.
TEST(CudaHostLoopFailures, GroupMembersSharingATargetEachReceiveTheGradient) {
  for (uint64_t n : {0, 6}) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2, 3}, TensorDType::F64);
    NodeId cot = g.input_typed("cot", {2, 3}, TensorDType::F64);
    NodeId w = g.input_typed("w", {3}, TensorDType::F64);
    auto plan = fori_plan(TensorDType::F64, n);
    auto member = [&](tensor_ir::TensorForiVjpTarget target) {
      return g.fori_vjp(x, cot, plan, {{"w", w}}, std::move(target), 1);
    };
    NodeId w1 = member(tensor_ir::TensorForiVjpTarget::external("w"));
    NodeId c1 = member(tensor_ir::TensorForiVjpTarget::carry());
    NodeId w2 = member(tensor_ir::TensorForiVjpTarget::external("w"));
    NodeId c2 = member(tensor_ir::TensorForiVjpTarget::carry());
    TensorExecutionPlan whole = plan_over(g, {w1, c1, w2, c2});
    TensorValueMap inputs = table_inputs(whole);
    std::vector<DynamicTensor> want = host_results(whole, inputs);
    CudaExecutionPlan<double> device = compile_for_device<double>(whole);
    std::vector<DynamicTensor> got = checked([&] { return device.execute_many(inputs); });
    for (size_t k = 0; k < want.size(); ++k) {
      expect_agrees(got[k], want[k], 1e-12,
                    "n=" + std::to_string(n) + " member " + std::to_string(k));
    }
  }
}

// A forward-over-reverse plan without the tangent input of a cotangent fails
// once the forward tape is recorded, before any reverse step.
TEST(CudaHostLoopFailures, AMissingCotangentTangentFailsAfterTheTape) {
  const TensorDType d = TensorDType::F64;
  {
    TensorIr g;
    NodeId x = g.input_typed("x", {2, 3}, d);
    NodeId w = g.input_typed("w", {3}, d);
    auto plan = tensor_ir::TensorForiVjpJvpExecutionPlan::create(fori_plan(d, 4), "ns");
    plan.tangent_names.erase(plan.cotangent_name);
    tensor_ir::TensorForiVjpJvpBindings b{{{"w", w}}, {{"w", w}}, x, x, x, x};
    TensorExecutionPlan whole =
        plan_over(g, {g.fori_vjp_jvp(plan, b, tensor_ir::TensorForiVjpTarget::carry(), 1)});
    CudaExecutionPlan<double> device = compile_for_device<double>(whole);
    EXPECT_EQ(::karvel::testing::error_message(
                  [&] { checked([&] { device.execute(table_inputs(whole)); }); }),
              "CUDA Fori VJP JVP has no cotangent tangent");
  }
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, d);
  NodeId w = g.input_typed("w", {3}, d);
  NodeId stacked = g.input_typed("stacked", {4, 2, 3}, d);
  auto plan = tensor_ir::TensorScanVjpJvpExecutionPlan::create(scan_plan(d, 4), "ns");
  plan.tangent_names.erase(plan.carry_cotangent_name);
  plan.tangent_names.erase(plan.output_cotangent_name);
  tensor_ir::TensorScanVjpJvpBindings b{{{"w", w}}, {{"w", w}}, x, x, x, x, stacked, stacked};
  TensorExecutionPlan whole =
      plan_over(g, {g.scan_vjp_jvp(plan, b, tensor_ir::TensorScanVjpTarget::carry(), 1)});
  CudaExecutionPlan<double> device = compile_for_device<double>(whole);
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { device.execute(table_inputs(whole)); }); }),
            fmt::format("CUDA Scan VJP JVP has no tangent input for {}",
                        ::karvel::text::quoted(plan.carry_cotangent_name)));
}

// A forward-mode tangent name for a primal without a tangent value (the node
// builders refuse such plans; a hand-edited plan reaches the loop): it fails
// before any region runs.
TEST(CudaHostLoopFailures, ATangentNameWithoutATangentValueFailsBeforeAnyRegionRuns) {
  const TensorDType d = TensorDType::F64;
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, d);
  NodeId w = g.input_typed("w", {3}, d);
  auto plan = tensor_ir::TensorForiVjpJvpExecutionPlan::create(fori_plan(d, 4), "ns");
  plan.tangent_names.emplace("i", "__i_tangent");  // the loop index has no tangent value
  tensor_ir::TensorForiVjpJvpBindings b{{{"w", w}}, {{"w", w}}, x, x, x, x};
  TensorExecutionPlan whole =
      plan_over(g, {g.fori_vjp_jvp(plan, b, tensor_ir::TensorForiVjpTarget::carry(), 1)});
  CudaExecutionPlan<double> device = compile_for_device<double>(whole);
  CounterDelta delta({"launch"});
  EXPECT_EQ(::karvel::testing::error_message(
                [&] { checked([&] { device.execute(table_inputs(whole)); }); }),
            "CUDA loop JVP lacks tangent capture \"i\"");
  EXPECT_EQ(delta["launch"], 0);
}

// A scan of no steps has an empty stacked output: it fails as on the other
// roads, before any device work.
TEST(CudaHostLoopFailures, AnEmptyScanFails) {
  TensorExecutionPlan plan = loop_cases()[4].plan(TensorDType::F64, 0);
  CounterDelta delta({"launch", "alloc"});
  EXPECT_EQ(::karvel::testing::error_message([&] {
              checked([&] { compile_for_device<double>(plan).execute_many(table_inputs(plan)); });
            }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(delta["launch"], 0);
}

}  // namespace
}  // namespace karvel::cuda_testing::host_loops
