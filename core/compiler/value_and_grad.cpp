#include "compiler/value_and_grad.h"

#include <set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace karvel::compiler {

const char* const kLossCotangentName = "__karvel_loss_cotangent";
const char* const kMlxLossCotangentName = "__karvel_mlx_loss_cotangent";

namespace {

// The derivative graph's outputs: the loss value, then one gradient per
// parameter name in the caller's order.
std::pair<tensor_trace::SymbolicVjpGraph, std::vector<NodeId>> gradient_outputs(
    const tensor_trace::TensorTraceResult& loss, const std::vector<std::string>& parameter_names,
    const char* cotangent_name) {
  tensor_trace::SymbolicVjpGraph vjp = tensor_trace::TensorTraceResult::symbolic_vjp_graph(
      loss.output.node_id, loss.graph, cotangent_name);
  std::vector<NodeId> outputs{vjp.output};
  std::set<std::string_view> seen;
  for (const std::string& name : parameter_names) {
    if (!seen.insert(name).second) {
      throw Error(fmt::format("duplicate parameter name {}", text::quoted(name)));
    }
    // Checked on the trace graph, not the derivative graph.
    loss.graph->with([&](tensor_ir::TensorIr& ir) { ir.ensure_differentiable_input(name); });
    auto gradient = vjp.gradients.find(name);
    if (gradient == vjp.gradients.end()) {
      throw Error(
          fmt::format("parameter {} is not declared in the loss trace", text::quoted(name)));
    }
    outputs.push_back(gradient->second);
  }
  return {std::move(vjp), std::move(outputs)};
}

}  // namespace

std::pair<KarvelMultiOutputProgram, std::vector<std::string>>
build_cuda_scalar_value_and_grad_program(const tensor_trace::TensorTraceResult& loss,
                                         std::vector<std::string> parameter_names) {
  if (parameter_names.empty()) {
    throw Error("CUDA value-and-grad requires at least one parameter name");
  }
  if (!loss.output.shape.empty()) {
    throw Error(fmt::format("CUDA value-and-grad requires a scalar output, got shape {}",
                            text::shape(loss.output.shape)));
  }
  auto [vjp, outputs] = gradient_outputs(loss, parameter_names, kLossCotangentName);
  KarvelMultiOutputProgram program =
      tensor_trace::TensorTraceGraph::into_multi_output_program(vjp.graph, std::move(outputs));
  return {std::move(program), std::move(parameter_names)};
}

std::pair<NodeId, GradientNodes> value_and_named_outputs(const std::vector<NodeId>& outputs,
                                                         std::vector<std::string> names) {
  GradientNodes gradients;
  for (size_t i = 0; i < names.size() && i + 1 < outputs.size(); ++i) {
    gradients.insert_or_assign(std::move(names[i]), outputs[i + 1]);
  }
  return {outputs.front(), std::move(gradients)};
}

CudaBatchValueAndGradPlan compile_cuda_scalar_value_and_grad(
    const tensor_trace::TensorTraceResult& loss, std::vector<std::string> parameter_names,
    uint64_t device_ordinal) {
  auto [program, names] =
      build_cuda_scalar_value_and_grad_program(loss, std::move(parameter_names));
  KarvelMultiOutputExecutable executable =
      KarvelCompiler::compile_many_without_build_check(program, KarvelTarget::Cuda, device_ordinal);
  auto [loss_output, gradients] = value_and_named_outputs(
      executable.executable.frozen_plan().output_node_ids, std::move(names));
  return CudaBatchValueAndGradPlan{cuda_execution_plan(std::move(executable.executable)),
                                   loss_output, std::move(gradients)};
}

MlxBatchValueAndGradPlan compile_mlx_scalar_value_and_grad(
    const tensor_trace::TensorTraceResult& loss, const std::vector<std::string>& parameter_names) {
  if (parameter_names.empty())
    throw Error("MLX value-and-grad requires at least one parameter name");
  if (!loss.output.shape.empty()) {
    throw Error(fmt::format("MLX value-and-grad requires a scalar output, got shape {}",
                            text::shape(loss.output.shape)));
  }
  auto [vjp, outputs] = gradient_outputs(loss, parameter_names, kMlxLossCotangentName);
  GradientNodes gradients;
  for (size_t i = 0; i < parameter_names.size(); ++i) {
    gradients.insert_or_assign(parameter_names[i], outputs[i + 1]);
  }
  NodeId value_node = vjp.output;
  KarvelMultiOutputProgram program =
      tensor_trace::TensorTraceGraph::into_multi_output_program(vjp.graph, std::move(outputs));
  KarvelMultiOutputExecutable executable =
      KarvelCompiler::compile_many_without_build_check(program, KarvelTarget::Mlx, 0);
  return MlxBatchValueAndGradPlan{mlx_execution_plan(std::move(executable.executable)), value_node,
                                  std::move(gradients)};
}

std::pair<DynamicTensor, TensorValueMap> execute_mlx_value_and_grad_plan(
    const MlxBatchValueAndGradPlan& plan, TensorValueMap& inputs) {
  inputs.insert_or_assign(kMlxLossCotangentName, DynamicTensor({}, {1.0}));
  std::vector<NodeId> outputs{plan.loss};
  for (const auto& [name, node] : plan.gradients) outputs.push_back(node);
  std::vector<DynamicTensor> values =
      MlxBackend{}.execute_many(plan.plan.plan, std::move(outputs), inputs);
  if (values.empty()) throw Error("MLX value-and-grad produced no loss");
  TensorValueMap gradients;
  size_t index = 1;
  for (const auto& [name, node] : plan.gradients) {
    if (index >= values.size()) break;
    gradients.insert_or_assign(name, std::move(values[index++]));
  }
  return {std::move(values.front()), std::move(gradients)};
}

}  // namespace karvel::compiler
