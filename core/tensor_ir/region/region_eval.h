#pragma once
// Host evaluation of the plans that region nodes run: the services the CPU
// plan interpreter calls for `Region` nodes. Each takes the carry (and
// tangents, cotangents) by value and the capture maps by name.
//
// Every failing call throws karvel::Error with its message.

#include <utility>

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// The gradients of one fori reverse pass, shared by the nodes of a group.
struct TensorForiVjpEvaluation {
  DynamicTensor carry_gradient;
  TensorValueMap capture_gradients;
};

// A forward-over-reverse result: entries keyed by capture name, the carry's
// by the loop plan's carry name.
struct TensorForiVjpJvpEvaluation {
  TensorValueMap values;
};

struct TensorScanEvaluation {
  DynamicTensor final_carry;
  DynamicTensor outputs;  // per-step outputs stacked on a new leading axis
};

struct TensorScanVjpEvaluation {
  DynamicTensor carry_gradient;
  TensorValueMap capture_gradients;
};

// The final carry of a while loop.
DynamicTensor evaluate_while_plan(const TensorWhileExecutionPlan& plan, DynamicTensor carry,
                                  const TensorValueMap& captures);
// The final carry of a fori loop over [lower, upper).
DynamicTensor evaluate_fori_plan(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                 const TensorValueMap& captures);
// (final carry, its tangent).
std::pair<DynamicTensor, DynamicTensor> fori_plan_jvp(const TensorForiExecutionPlan& plan,
                                                      DynamicTensor carry,
                                                      DynamicTensor carry_tangent,
                                                      const TensorValueMap& captures,
                                                      const TensorValueMap& tangent_captures);
// (final carry, gradients of the initial carry and of the captures).
std::pair<DynamicTensor, TensorForiVjpEvaluation> fori_plan_value_and_vjp(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorValueMap& captures,
    DynamicTensor output_cotangent);
TensorForiVjpJvpEvaluation fori_vjp_jvp_plan_jvp(const TensorForiVjpJvpExecutionPlan& plan,
                                                 DynamicTensor carry, DynamicTensor carry_tangent,
                                                 const TensorValueMap& captures,
                                                 const TensorValueMap& tangent_captures,
                                                 DynamicTensor output_cotangent,
                                                 DynamicTensor output_cotangent_tangent);
TensorScanEvaluation evaluate_scan_plan(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                        const TensorValueMap& captures);
TensorScanVjpEvaluation scan_plan_vjp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                      const TensorValueMap& captures,
                                      DynamicTensor final_carry_cotangent,
                                      DynamicTensor output_cotangent);
TensorForiVjpJvpEvaluation scan_vjp_jvp_plan_jvp(
    const TensorScanVjpJvpExecutionPlan& plan, DynamicTensor carry, DynamicTensor carry_tangent,
    const TensorValueMap& captures, const TensorValueMap& tangent_captures,
    DynamicTensor final_carry_cotangent, DynamicTensor final_carry_cotangent_tangent,
    DynamicTensor output_cotangent, DynamicTensor output_cotangent_tangent);

// The numeric forward passes of while loops and scans: (final carry, its
// tangent), and the tangents of (final carry, stacked outputs).
std::pair<DynamicTensor, DynamicTensor> while_plan_jvp(const TensorWhileExecutionPlan& plan,
                                                       DynamicTensor carry,
                                                       DynamicTensor carry_tangent,
                                                       const TensorValueMap& captures,
                                                       const TensorValueMap& tangent_captures);
TensorScanEvaluation scan_plan_jvp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                   DynamicTensor carry_tangent, const TensorValueMap& captures,
                                   const TensorValueMap& tangent_captures);

// The numeric roads of the loop plans, for numeric differentiation of Fori
// and Scan nodes: every body step is differentiated numerically, so no
// derivative plan of the body is built.
std::pair<DynamicTensor, DynamicTensor> fori_plan_runtime_jvp(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, DynamicTensor carry_tangent,
    const TensorValueMap& captures, const TensorValueMap& tangent_captures);
std::pair<DynamicTensor, TensorForiVjpEvaluation> fori_plan_runtime_value_and_vjp(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorValueMap& captures,
    DynamicTensor output_cotangent);
TensorScanVjpEvaluation scan_plan_runtime_vjp(const TensorScanExecutionPlan& plan,
                                              DynamicTensor carry, const TensorValueMap& captures,
                                              DynamicTensor final_carry_cotangent,
                                              DynamicTensor output_cotangent);

}  // namespace karvel::tensor_ir
