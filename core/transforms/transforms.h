#pragma once
// The parts of the function transforms (jit, derivatives, regions) that need
// no Python object: the checks a builder makes on a traced output, the seed
// of scalar-loss gradients, the dense Jacobian assembled from forward passes
// of a frozen plan, and the reading of a conditional's capture names.
//
// Every failure throws karvel::Error with the message the Python layer raises
// as ValueError.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::transforms {

using tensor_ir::DynamicTensor;
using tensor_ir::Shape;
using tensor_ir::TensorExecutionPlan;
using tensor_ir::TensorValueMap;
using tensor_trace::TensorInputSpec;

// "{builder} requires a scalar output, got shape {}" unless `shape` is rank 0.
void require_scalar_output(std::string_view builder, std::span<const uint64_t> shape);

// "input {} is not declared in input_specs" unless a spec carries `name`.
void require_declared_input(std::span<const TensorInputSpec> specs, std::string_view name);

// The cotangent 1.0 that seeds every scalar-loss gradient: a float64 scalar
// whatever the loss's dtype, made afresh for every call.
DynamicTensor seed_cotangent();

// The dense Jacobian of the plan's output with respect to the input
// `input_name`: one row per output element, one column per input element,
// both row-major. One forward pass per input element, every other value held
// at a zero tangent. "missing input {}" when `values` lacks `input_name`.
std::vector<std::vector<double>> dense_jacobian(const TensorExecutionPlan& plan,
                                                std::string_view input_name,
                                                const TensorValueMap& values);

// The operand position named by a conditional branch capture
// "__karvel_cond_capture_{}": "conditional branch capture is not an operand",
// "conditional branch capture index is invalid", "conditional branch capture
// index is out of range".
uint64_t cond_capture_operand(std::string_view name, uint64_t operand_count);

}  // namespace karvel::transforms
