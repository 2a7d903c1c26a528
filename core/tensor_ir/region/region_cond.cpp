// The conditional plan: two branch bodies with identical captures and equal
// output shape and floating dtype; at run time only the selected one runs.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// The checks run in this order: output shapes, captures, a bool result on the true branch, output
// dtypes, and then capture dtypes. A bool result from the false branch alone is caught by the
// dtype comparison.
TensorCondExecutionPlan TensorCondExecutionPlan::create(TensorExecutionPlan on_true,
                                                        TensorExecutionPlan on_false) {
  TensorCondExecutionPlan plan{TensorRegion::create(std::move(on_true)),
                               TensorRegion::create(std::move(on_false))};
  const Shape true_shape = plan.on_true.output_shape();
  const Shape false_shape = plan.on_false.output_shape();
  if (true_shape != false_shape) {
    throw Error(fmt::format("conditional branch output shapes differ: {} versus {}",
                            text::shape(true_shape), text::shape(false_shape)));
  }
  if (plan.on_true.captures != plan.on_false.captures) {
    throw Error("conditional branches must capture identical named inputs and shapes");
  }
  const TensorExecutionPlan& t = plan.on_true.plan;
  const TensorExecutionPlan& f = plan.on_false.plan;
  if (t.node_dtype(t.output_node_id) == TensorDType::Bool) {
    throw Error(
        "conditional branches must return a floating dtype, got bool; convert bool results "
        "explicitly with astype");
  }
  const TensorDType true_dtype = t.output_dtype();
  const TensorDType false_dtype = f.output_dtype();
  if (true_dtype != false_dtype) {
    throw Error(fmt::format("conditional branch output dtypes differ: {} versus {}",
                            dtype_text(true_dtype), dtype_text(false_dtype)));
  }
  // The captures were already found identical, so walking the true branch's names covers both
  // branches.
  for (const auto& [name, shape] : plan.on_true.captures) {
    if (t.input_dtype(name) != f.input_dtype(name)) {
      throw Error(
          fmt::format("conditional branches capture {} with different dtypes", text::quoted(name)));
    }
  }
  return plan;
}

DynamicTensor TensorCondExecutionPlan::evaluate(bool flag, const TensorValueMap& inputs) const {
  // Only the selected branch executes; the other is never evaluated.
  return (flag ? on_true : on_false).plan.execute_cpu(inputs);
}

std::pair<DynamicTensor, DynamicTensor> TensorCondExecutionPlan::jvp(
    bool flag, const TensorValueMap& inputs, const TensorValueMap& tangents) const {
  return (flag ? on_true : on_false).plan.jvp(inputs, tangents);
}

// The reverse pass of the selected branch is computed numerically on its graph view, not through
// the plan itself.
std::pair<DynamicTensor, TensorValueMap> TensorCondExecutionPlan::value_and_vjp(
    bool flag, const TensorValueMap& inputs, DynamicTensor cotangent) const {
  const TensorExecutionPlan& branch = (flag ? on_true : on_false).plan;
  return numeric_value_and_vjp(branch.graph_view(), branch.output_node_id, inputs,
                               std::move(cotangent));
}

}  // namespace karvel::tensor_ir
