#pragma once
// What the sources of the compile API share among themselves.

#include "binding/binding.h"
#include "compiler/cuda_seam.h"
#include "optim/device_optimizer_config.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

// The plan and optimizer classes, one registration each, so that
// register_plan_classes keeps the module's order across the sources.
void register_cpu_plan_class(binding::ModuleBuilder& module);
void register_cuda_plan_class(binding::ModuleBuilder& module);
void register_mlx_plan_class(binding::ModuleBuilder& module);
void register_cuda_optimizer_class(binding::ModuleBuilder& module);
void register_mlx_optimizer_class(binding::ModuleBuilder& module);

// The float32 CUDA plan of a `TensorCudaExecutionPlan`, or null when the
// object is none.
compiler::SharedCudaPlan cuda_plan_of(PyObject* object);

// A traced loss given as a `TensorTraceResult` or a `TraceTensor` (with its
// own graph); TypeError "{} loss must be a TraceTensor or TensorTraceResult"
// with the operation name.
tensor_trace::TensorTraceResult loss_result(PyObject* loss, std::string_view operation);

// "device optimizer must be \"adam\" or \"sgd\", got {}", then the
// configuration's own rules.
device_optimizer::DeviceOptimizerConfig trainer_optimizer_config(std::string_view optimizer,
                                                                 double learning_rate, double beta1,
                                                                 double beta2, double epsilon,
                                                                 double weight_decay,
                                                                 std::optional<double> clip_norm);

// The private trainer executors, set as attributes outside __all__.
void register_cuda_trainer_function(binding::ModuleBuilder& module);
void register_mlx_trainer_function(binding::ModuleBuilder& module);

}  // namespace karvel::python
