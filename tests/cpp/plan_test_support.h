/*
 * Builds F64, F32 and Bool tensors from plain vectors, compares two tensors exactly, and inspects
 * the node ops of a compiled plan. same_bits checks dtype, then shape, then each element's raw
 * bits from raw_bits, and reports the first mismatch with both values and their hex bits as a
 * GoogleTest assertion result. node_op and count_ops look at the op variant held by plan nodes.
 */
#pragma once
// Small helpers shared by the plan compiler and evaluator tests.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor_ir/evaluator.h"
#include "tensor_ir/plan.h"

namespace karvel::tensor_ir::plan_testing {

inline DynamicTensor f64(Shape shape, std::vector<double> data) {
  return DynamicTensor(std::move(shape), std::move(data));
}
inline DynamicTensor f32(Shape shape, std::vector<float> data) {
  return DynamicTensor::from_f32(std::move(shape), std::move(data));
}
inline DynamicTensor boolean(Shape shape, std::vector<uint8_t> data) {
  return DynamicTensor::from_bool(std::move(shape), std::move(data));
}

// Every element in its stored type as raw bits (float32 elements as their
// 32-bit patterns), so NaN payloads and signed zeros compare exactly.
inline std::vector<uint64_t> raw_bits(const DynamicTensor& t) {
  std::vector<uint64_t> out;
  const HostTensorStorage& s = t.storage();
  // Only F64, F32 and Bool storages are read; any other storage yields an empty vector. F32
  // patterns are zero-extended and bools widened to 64 bits.
  if (auto* v = s.f64()) {
    for (double x : *v) out.push_back(std::bit_cast<uint64_t>(x));
  } else if (auto* v = s.f32()) {
    for (float x : *v) out.push_back(std::bit_cast<uint32_t>(x));
  } else if (auto* v = s.bools()) {
    for (uint8_t x : *v) out.push_back(x);
  }
  return out;
}

inline ::testing::AssertionResult same_bits(const DynamicTensor& a, const DynamicTensor& b) {
  if (a.dtype() != b.dtype()) {
    return ::testing::AssertionFailure()
           << "dtypes differ: " << dtype_text(a.dtype()) << " vs " << dtype_text(b.dtype());
  }
  if (a.shape() != b.shape()) return ::testing::AssertionFailure() << "shapes differ";
  auto ra = raw_bits(a);
  auto rb = raw_bits(b);
  // Returns on the first differing element, so later mismatches go unreported.
  for (size_t i = 0; i < ra.size(); ++i) {
    if (ra[i] != rb[i]) {
      return ::testing::AssertionFailure()
             << "element " << i << " differs: " << a.storage().get(i) << " (bits " << std::hex
             << ra[i] << ") vs " << b.storage().get(i) << " (bits " << rb[i] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<double> values(const DynamicTensor& t) {
  return t.storage().to_vec();
}

template <class Op>
const Op* node_op(const TensorExecutionPlan& plan, NodeId id) {
  // Gives null when the node holds a different op; id must index an existing node.
  return std::get_if<Op>(&(*plan.nodes)[id].op);
}

template <class Op>
size_t count_ops(const TensorExecutionPlan& plan) {
  size_t n = 0;
  for (const TensorNode& node : *plan.nodes) n += std::holds_alternative<Op>(node.op) ? 1 : 0;
  return n;
}

}  // namespace karvel::tensor_ir::plan_testing
