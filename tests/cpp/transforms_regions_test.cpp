// Region bodies and region nodes of the traced control flow, without Python:
// body inputs, carry retention, input retention of conditional branches,
// capture bindings, batch admission, and the values the appended nodes take.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/error.h"
#include "transforms/regions.h"

namespace karvel::transforms {
namespace {

using tensor_ir::DynamicTensor;
using tensor_ir::TensorDType;
using tensor_ir::TensorIr;
using tensor_ir::TensorValueMap;

std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

// Copies the tensor's data into a vector so that whole results compare with EXPECT_EQ.
std::vector<double> values_of(const DynamicTensor& tensor) {
  auto data = tensor.data();
  return std::vector<double>(data.begin(), data.end());
}

// Evaluates the node inside its own graph's IR. The inputs are taken by value, so the caller's map
// is left untouched.
DynamicTensor evaluate(const TraceTensor& output, TensorValueMap inputs) {
  return output.graph->with([&](TensorIr& ir) { return ir.evaluate(output.node_id, inputs); });
}

// Builds a node in the graph of like and wraps it with like's batch axis and the new node's shape,
// so the result inherits the batching of like, not of the operands body uses.
TraceTensor record(const TraceTensor& like, const std::function<NodeId(TensorIr&)>& body) {
  return like.graph->with([&](TensorIr& ir) {
    NodeId id = body(ir);
    return TraceTensor{like.batch_axis, ir.node_shape(id), like.graph, id};
  });
}

TEST(TransformsRegions, LoopBodyKeepsItsCarryOnlyWhenNeeded) {
  TensorTraceGraph body;
  TraceTensor carry = body.add_input("__karvel_fori_carry", {2}, TensorDType::F64);
  TraceTensor operand = body.add_input("__karvel_fori_capture_0", {2}, TensorDType::F64);
  // Reads the carry: compiled once, nothing appended.
  TraceTensor uses =
      record(carry, [&](TensorIr& ir) { return ir.mul(carry.node_id, operand.node_id); });
  // The node count is recorded so the test can check whether compile_loop_body appends nodes.
  size_t with_use = body.node_count();
  TensorExecutionPlan plan = compile_loop_body(body.graph, uses.node_id, "__karvel_fori_carry");
  EXPECT_EQ(body.node_count(), with_use);
  // The returned names are sorted, not listed in the order they were added, so the capture comes
  // before the carry.
  EXPECT_EQ(region_input_names(plan),
            (std::vector<std::string>{"__karvel_fori_capture_0", "__karvel_fori_carry"}));
  // Ignores it: a where on the constant zero keeps it as an input.
  TraceTensor ignores = record(operand, [&](TensorIr& ir) { return ir.exp(operand.node_id); });
  // For an output that does not read the carry, compile_loop_body appends at least two nodes, so
  // the carry is still listed as a plan input.
  plan = compile_loop_body(body.graph, ignores.node_id, "__karvel_fori_carry");
  EXPECT_GT(body.node_count(), with_use + 1);
  EXPECT_EQ(region_input_names(plan),
            (std::vector<std::string>{"__karvel_fori_capture_0", "__karvel_fori_carry"}));
  TensorValueMap inputs;
  inputs.emplace("__karvel_fori_carry", DynamicTensor({2}, {7.0, 8.0}));
  inputs.emplace("__karvel_fori_capture_0", DynamicTensor({2}, {0.0, 1.0}));
  // The carry values 7 and 8 have no effect. The result is exp(0) = 1 and exp(1).
  EXPECT_EQ(values_of(plan.evaluate(inputs)), (std::vector<double>{1.0, std::exp(1.0)}));
}

// Sorting by bytes puts capture_10 before capture_2, since the character 1 sorts below 2. It also
// puts capture before carry, since p sorts below r.
TEST(TransformsRegions, InputNamesAreInByteOrder) {
  TensorTraceGraph body;
  std::vector<TraceTensor> inputs;
  for (const char* name : {"__karvel_scan_carry", "__karvel_scan_index", "__karvel_scan_capture_2",
                           "__karvel_scan_capture_10"}) {
    inputs.push_back(body.add_input(name, {}, TensorDType::F64));
  }
  TraceTensor sum = record(inputs[0], [&](TensorIr& ir) {
    return ir.add(ir.add(inputs[0].node_id, inputs[1].node_id),
                  ir.add(inputs[2].node_id, inputs[3].node_id));
  });
  EXPECT_EQ(region_input_names(compile_cpu_region({sum, body.graph}).plan),
            (std::vector<std::string>{"__karvel_scan_capture_10", "__karvel_scan_capture_2",
                                      "__karvel_scan_carry", "__karvel_scan_index"}));
}

// For a fori region the body inputs are the scalar F64 index, then the carry, then the operands in
// the order given.
TEST(TransformsRegions, ForiNodeRunsItsBodyOverTheBounds) {
  TensorTraceGraph parent;
  TraceTensor init = parent.add_input("x", {2}, TensorDType::F64);
  TraceTensor unread = parent.add_input("u", {2}, TensorDType::F64);
  TraceTensor scale = parent.add_input("s", {2}, TensorDType::F64);
  // u is passed as an operand even though the body never reads it.
  TraceTensor operands[] = {unread, scale};
  TensorTraceGraph body;
  std::vector<TraceTensor> inputs = add_bounded_loop_inputs(kForiRegion, body, init, operands);
  ASSERT_EQ(inputs.size(), 4u);  // index, carry, then the operands
  EXPECT_TRUE(inputs[0].shape.empty());
  EXPECT_EQ(inputs[0].dtype(), TensorDType::F64);
  // carry * s + index
  TraceTensor next = record(inputs[1], [&](TensorIr& ir) {
    return ir.add(ir.mul(inputs[1].node_id, inputs[3].node_id), inputs[0].node_id);
  });
  TensorExecutionPlan plan = compile_loop_body(body.graph, next.node_id, kForiRegion.carry);
  // The bounds 1 and 4 run the body for index 1, 2 and 3. Worked for s = 2: 1*2+1 = 3, 3*2+2 = 8,
  // 8*2+3 = 19. For s = 0.5: 2*0.5+1 = 2, 2*0.5+2 = 3, 3*0.5+3 = 4.5.
  TraceTensor out = append_fori(1, 4, init, operands, std::move(plan));
  EXPECT_EQ(out.shape, (Shape{2}));
  TensorValueMap values;
  values.emplace("x", DynamicTensor({2}, {1.0, 2.0}));
  values.emplace("u", DynamicTensor({2}, {0.0, 0.0}));
  values.emplace("s", DynamicTensor({2}, {2.0, 0.5}));
  // c = ((c * s + 1) * s + 2) * s + 3
  EXPECT_EQ(values_of(evaluate(out, values)), (std::vector<double>{19.0, 4.5}));
}

// admit_bounded_loop checks the batching of the carry and operands before a scan or fori node is
// appended.
TEST(TransformsRegions, BatchAdmissionOfTheBoundedLoops) {
  TensorTraceGraph graph;
  TraceTensor batched = graph.add_batched_input("b", {4, 3}, TensorDType::F64);
  TraceTensor other_batch = graph.add_batched_input("o", {3, 3}, TensorDType::F64);
  TraceTensor scalar_batch = graph.add_batched_input("z", {4}, TensorDType::F64);
  // Clearing the shape leaves this batched tensor with no leading dimension to compare against the
  // carry's batch size.
  scalar_batch.shape = {};
  TraceTensor plain = graph.add_input("p", {3}, TensorDType::F64);
  TraceTensor off_axis = batched;
  // Marks a copy of batched as batched on axis 1, which is not the canonical axis.
  off_axis.batch_axis = 1;
  // This input belongs to a temporary, separate graph, so mixing it with the others must be
  // refused.
  TraceTensor stranger = TensorTraceGraph().add_input("s", {3}, TensorDType::F64);
  struct Case {
    TraceTensor init;
    std::vector<TraceTensor> operands;
    std::string message;
  };
  // The first case shows that an unbatched carry with a batched operand is rejected before the
  // operand's axis is looked at. Batch sizes are compared against the carry's 4, so [3, 3] and the
  // shapeless scalar_batch fail. Mixing unbatched and batched operands from one graph is allowed.
  const Case cases[] = {
      {plain, {off_axis}, "tensor_scan_region requires a vmapped carry when an operand is vmapped"},
      {off_axis, {}, "tensor_scan_region only supports canonical batch axis zero"},
      {batched, {off_axis}, "tensor_scan_region only supports canonical batch axis zero"},
      {batched,
       {other_batch},
       "tensor_scan_region vmapped operands must share the carry batch size"},
      {batched,
       {scalar_batch},
       "tensor_scan_region vmapped operands must share the carry batch size"},
      {batched, {plain, stranger}, "cannot combine TraceTensor values from different graphs"},
      {batched, {plain, batched}, "<no error>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { admit_bounded_loop(kScanRegion, c.init, c.operands); }), c.message);
  }
  // The fori region goes through the same checks and reports its own region name.
  EXPECT_EQ(message_of([&] { admit_bounded_loop(kForiRegion, off_axis, {}); }),
            "tensor_fori_loop_region only supports canonical batch axis zero");
  TraceTensor one[] = {batched};
  // With an unbatched carry and a batched operand, admit_while refuses the while loop.
  EXPECT_EQ(message_of([&] { admit_while(plain, one); }),
            "the tensor_vmap_* helpers cannot batch a while_loop; karvel.vmap batches it, stopping "
            "each batch element at its own trip count");
  // The first argument of admit_cond is the predicate, and its shape [3] is not scalar.
  EXPECT_EQ(message_of([&] { admit_cond(plain, {}); }),
            "tensor_cond predicate must be scalar, got shape [3]");
}

TEST(TransformsRegions, ScanOfABatchedCarryKeepsTheBatchInFront) {
  TensorTraceGraph parent;
  TraceTensor init = parent.add_batched_input("x", {4, 3}, TensorDType::F64);
  TensorTraceGraph body;
  std::vector<TraceTensor> inputs = add_bounded_loop_inputs(kScanRegion, body, init, {});
  // The body's carry input keeps batch axis 0 from init, while the index stays unbatched.
  EXPECT_EQ(inputs[1].batch_axis, std::optional<uint64_t>(0));
  EXPECT_FALSE(inputs[0].batch_axis.has_value());
  // next carry = carry + 1, output = carry[:, :2] * index
  TraceTensor next = record(
      inputs[1], [&](TensorIr& ir) { return ir.add(inputs[1].node_id, ir.scalar_constant(1.0)); });
  TraceTensor output = record(inputs[1], [&](TensorIr& ir) {
    return ir.mul(ir.slice(inputs[1].node_id, 1, 0, 2), inputs[0].node_id);
  });
  TensorExecutionPlan plan = compile_scan_body(body.graph, next.node_id, output.node_id);
  // Bounds 0 and 5 give five steps with index 0 to 4. append_scan returns the final carry and the
  // per-step outputs, stacked after the batch axis as [4, 5, 2].
  auto [carry, stacked] = append_scan(0, 5, init, {}, std::move(plan));
  EXPECT_EQ(carry.shape, (Shape{4, 3}));
  EXPECT_EQ(stacked.shape, (Shape{4, 5, 2}));
  EXPECT_EQ(stacked.batch_axis, std::optional<uint64_t>(0));
  std::vector<double> xs(12);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i);
  TensorValueMap values;
  values.emplace("x", DynamicTensor({4, 3}, xs));
  std::vector<double> got = values_of(evaluate(stacked, values));
  for (size_t b = 0; b < 4; ++b) {
    for (size_t step = 0; step < 5; ++step) {
      for (size_t j = 0; j < 2; ++j) {
        // At step s the carry is x + s, so each element is (x[b, j] + s) * s. Worked: b = 1, step
        // 2, j = 0 reads got[14], which is (3 + 2) * 2 = 10.
        EXPECT_EQ(got[(b * 5 + step) * 2 + j], (xs[b * 3 + j] + step) * step);
      }
    }
  }
}

}  // namespace
}  // namespace karvel::transforms
