#pragma once
// Registration of the extension's classes, constants and functions. The
// module body calls these in its fixed order; each module of the extension
// defines the function that registers what it owns.

#include "binding/module.h"

namespace karvel::python {

// Matrix (matrix.cpp).
void register_matrix(binding::ModuleBuilder& module);
// dtype, then the constants float32, float64, bool_ (dtype.cpp).
void register_dtype(binding::ModuleBuilder& module);
// greater ... isfinite, made together and then added (module_functions.cpp).
void register_comparison_functions(binding::ModuleBuilder& module);
// Tensor, then TensorView (tensor.cpp).
void register_tensor(binding::ModuleBuilder& module);
// TensorTraceGraph, TraceTensor, then TensorTraceResult (tensor_trace.cpp).
void register_tensor_trace(binding::ModuleBuilder& module);
// TraceGraph, TraceMatrix, TraceResult, CpuExecutionPlan and the ten
// callable classes GradFunction ... JitTransform (trace.cpp, trace_transforms.cpp).
void register_trace_classes(binding::ModuleBuilder& module);
// trace, grad, grad_fn, ... jit, each made and added in turn (trace_transforms.cpp).
void register_trace_functions(binding::ModuleBuilder& module);

// where, concat, stack, einsum, the last names registered (module_functions.cpp).
void register_array_functions(binding::ModuleBuilder& module);

}  // namespace karvel::python
