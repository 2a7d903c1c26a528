#pragma once
// A CUDA backend for tests of the compile roads: its plans run on the host
// through the CPU evaluator, and it records what it was asked to do.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/cuda_seam.h"
#include "support/error.h"

namespace karvel::compiler {

// A compiled plan that runs on the host, so that the CUDA arms can be run.
class HostCudaPlan final : public CudaPlan {
 public:
  HostCudaPlan(TensorExecutionPlan plan, bool f64) : plan_(std::move(plan)), f64_(f64) {}
  bool is_float64() const override { return f64_; }
  const TensorExecutionPlan& plan() const override { return plan_; }
  uint64_t device_ordinal() const override { return 0; }
  uint64_t fused_region_count() const override { return 0; }
  bool fused_matmul_bias_tanh() const override { return false; }
  bool has_blas() const override { return false; }
  DynamicTensor execute(const TensorValueMap& inputs) override { return plan_.evaluate(inputs); }
  std::vector<DynamicTensor> execute_many(const TensorValueMap& inputs) override {
    return plan_.evaluate_many(inputs);
  }
  std::optional<DynamicTensor> execute_retaining_inner(const TensorValueMap&, const NameSet&,
                                                       bool) override {
    return std::nullopt;
  }
  void execute_retaining_without_output(const TensorValueMap&, const NameSet&) override {}
  DynamicTensor computed_node_to_host(NodeId) override { throw Error("none"); }
  DynamicTensor execute_primary_retaining(const TensorValueMap& inputs, const NameSet&) override {
    return plan_.evaluate(inputs);
  }
  void synchronize() override {}
  DynamicTensor retained_input_to_host(std::string_view) override { throw Error("none"); }
  void sync_retained_input_to(std::string_view, CudaPlan&, std::string_view) override {}
  uint64_t device_buffer_count() override { return 0; }
  void sgd_step_input_from_output(std::string_view, float) override {}
  void adam_step_input_from_output(std::string_view, float, float, float, float) override {}
  void optimizer_step(const GradientNodes&,
                      const device_optimizer::DeviceOptimizerConfig&) override {}
  bool nonfinite_clip_seen() override { return false; }

 private:
  TensorExecutionPlan plan_;
  bool f64_;
};

class FakeBackend final : public CudaBackendSeam {
 public:
  std::optional<CudaRefusal> refusal;
  std::optional<CudaRefusal> float64_refusal;
  std::optional<std::string> compile_failure;
  std::vector<std::string> calls;

  std::optional<CudaRefusal> validate_plan(const TensorExecutionPlan&) override {
    calls.push_back("validate");
    return refusal;
  }
  std::optional<CudaRefusal> validate_float64_plan(const TensorExecutionPlan&) override {
    calls.push_back("validate_float64");
    return float64_refusal;
  }
  SharedCudaPlan compile_float32(TensorExecutionPlan plan, uint64_t ordinal) override {
    calls.push_back("compile_float32 on " + std::to_string(ordinal));
    if (compile_failure) throw Error(*compile_failure);
    return std::make_shared<HostCudaPlan>(std::move(plan), false);
  }
  SharedCudaPlan compile_float64(TensorExecutionPlan plan, uint64_t ordinal) override {
    calls.push_back("compile_float64 on " + std::to_string(ordinal));
    if (compile_failure) throw Error(*compile_failure);
    return std::make_shared<HostCudaPlan>(std::move(plan), true);
  }
  std::shared_ptr<CudaDataParallelPlan> compile_data_parallel(
      TensorExecutionPlan, const std::vector<uint64_t>&) override {
    throw Error("no data parallelism here");
  }
};

}  // namespace karvel::compiler
