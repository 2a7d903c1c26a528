#pragma once
// The callable classes of the CPU function transforms. Each holds its frozen
// plans immutably; instances are made only by their builder functions.

#include <string>
#include <vector>

#include "binding/binding.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::python {

using tensor_ir::TensorCondExecutionPlan;
using tensor_ir::TensorExecutionPlan;

#define KARVEL_PLAN_CALLABLE(Name)                  \
  struct Name {                                     \
    TensorExecutionPlan plan;                       \
    static const binding::ClassDef& python_class(); \
  }
KARVEL_PLAN_CALLABLE(TensorJitFunction);
KARVEL_PLAN_CALLABLE(TensorVjpFunction);
KARVEL_PLAN_CALLABLE(TensorJvpFunction);
KARVEL_PLAN_CALLABLE(TensorGradScalarFunction);
KARVEL_PLAN_CALLABLE(TensorValueAndGradFunction);
#undef KARVEL_PLAN_CALLABLE

#define KARVEL_NAMED_INPUT_CALLABLE(Name)           \
  struct Name {                                     \
    TensorExecutionPlan plan;                       \
    std::string input_name;                         \
    static const binding::ClassDef& python_class(); \
  }
KARVEL_NAMED_INPUT_CALLABLE(TensorJacobianFunction);
KARVEL_NAMED_INPUT_CALLABLE(TensorHessianScalarFunction);
KARVEL_NAMED_INPUT_CALLABLE(TensorHvpScalarFunction);
#undef KARVEL_NAMED_INPUT_CALLABLE

#define KARVEL_COND_CALLABLE(Name)                  \
  struct Name {                                     \
    TensorCondExecutionPlan plan;                   \
    static const binding::ClassDef& python_class(); \
  }
KARVEL_COND_CALLABLE(TensorCondFunction);
KARVEL_COND_CALLABLE(TensorCondJvpFunction);
KARVEL_COND_CALLABLE(TensorCondValueAndGradFunction);
#undef KARVEL_COND_CALLABLE

// The builders, in the module's registration order.
// tensor_grad_scalar_fn, tensor_value_and_grad_fn, tensor_hessian_scalar_fn,
// tensor_hvp_scalar_fn, tensor_jit_fn (transforms_jit.cpp).
void append_gradient_functions(std::vector<const PyMethodDef*>& definitions);
// tensor_cond, tensor_cond_fn, tensor_cond_jvp_fn, tensor_cond_value_and_grad_fn
// (transforms_cond.cpp).
void append_cond_functions(std::vector<const PyMethodDef*>& definitions);
// tensor_fori_loop, tensor_fori_loop_region, tensor_while_loop_region,
// tensor_scan_region, tensor_scan (transforms_regions.cpp).
void append_region_functions(std::vector<const PyMethodDef*>& definitions);
// tensor_vjp_fn, tensor_jvp_fn, tensor_jacobian_fn (transforms_jit.cpp).
void append_derivative_tail_functions(std::vector<const PyMethodDef*>& definitions);

}  // namespace karvel::python
