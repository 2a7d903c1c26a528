/*
 * Runs one eager operation by capturing each operand as a constant of a fresh shared graph,
 * recording the output with the given recorder, and evaluating only that output node on the host.
 */
#include "tensor/one_op.h"

#include <memory>
#include <vector>

#include "support/error.h"

namespace karvel::tensor {

PyTensor evaluate_eager_all(std::span<const PyTensor* const> operands, Recorder record) {
  auto graph = std::make_shared<tensor_trace::SharedTraceGraph>();
  std::vector<TraceTensor> tracers;
  tracers.reserve(4);
  for (const PyTensor* operand : operands) {
    tracers.push_back(TraceTensor::capture(graph, operand->to_dynamic_tensor(), operand->weak));
  }
  const TraceTensor output = record(tracers);
  tracers.clear();
  return graph->with([&](tensor_ir::TensorIr& ir) {
    PyTensor result = PyTensor::from_dynamic_tensor(ir.evaluate(output.node_id, {}));
    // from_dynamic_tensor always yields a strong tensor, so the output node's weak flag is copied
    // over afterwards.
    result.weak = ir.node_weak(output.node_id);
    return result;
  });
}

}  // namespace karvel::tensor
