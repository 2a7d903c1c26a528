#pragma once
// Helpers shared by the fusion tests: a node list built by hand, the bitwise
// comparison of two tensors, and the value table a program evaluates.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::testing {

// A node list built by hand: the fused road compiles it, the host kernels
// evaluate it, and nothing else is involved.
struct Graph {
  std::vector<tensor_ir::TensorNode> nodes;

  tensor_ir::NodeId push(tensor_ir::TensorOp op, tensor_ir::Shape shape,
                         tensor_ir::TensorDType dtype) {
    nodes.push_back(tensor_ir::TensorNode{std::move(op), std::move(shape), dtype, false});
    return nodes.size() - 1;
  }
  tensor_ir::NodeId input(tensor_ir::Shape shape,
                          tensor_ir::TensorDType dtype = tensor_ir::TensorDType::F64) {
    return push(tensor_ir::ops::Input{fmt::format("x{}", nodes.size())}, std::move(shape), dtype);
  }
  tensor_ir::NodeId scalar(double v, tensor_ir::TensorDType dtype = tensor_ir::TensorDType::F64) {
    return push(tensor_ir::ops::ScalarConstant{v}, {}, dtype);
  }
  tensor_ir::NodeId exp(tensor_ir::NodeId x) {
    return push(tensor_ir::ops::UnaryMath{x, tensor_ir::UnaryMathKind::Exp}, shape(x), dtype(x));
  }
  tensor_ir::NodeId add(tensor_ir::NodeId a, tensor_ir::NodeId b, tensor_ir::Shape s) {
    return push(tensor_ir::ops::Add{a, b}, std::move(s), dtype(a));
  }
  const tensor_ir::Shape& shape(tensor_ir::NodeId id) const { return nodes[id].shape; }
  tensor_ir::TensorDType dtype(tensor_ir::NodeId id) const { return nodes[id].dtype; }
};

// Whether two tensors have the same shape, dtype and element bits (NaN
// payloads and the sign of zero included).
inline ::testing::AssertionResult same_bits(const tensor_ir::DynamicTensor& got,
                                            const tensor_ir::DynamicTensor& want) {
  using tensor_ir::TensorDType;
  if (got.shape() != want.shape()) return ::testing::AssertionFailure() << "shapes differ";
  if (got.dtype() != want.dtype())
    return ::testing::AssertionFailure() << "dtypes differ: " << tensor_ir::dtype_text(got.dtype())
                                         << " vs " << tensor_ir::dtype_text(want.dtype());
  for (uint64_t i = 0; i < got.element_count(); ++i) {
    bool equal = false;
    switch (got.dtype()) {
      case TensorDType::F64:
        equal = std::bit_cast<uint64_t>((*got.storage().f64())[i]) ==
                std::bit_cast<uint64_t>((*want.storage().f64())[i]);
        break;
      case TensorDType::F32:
        equal = std::bit_cast<uint32_t>((*got.storage().f32())[i]) ==
                std::bit_cast<uint32_t>((*want.storage().f32())[i]);
        break;
      case TensorDType::Bool:
        equal = (*got.storage().bools())[i] == (*want.storage().bools())[i];
        break;
    }
    if (!equal)
      return ::testing::AssertionFailure()
             << "element " << i << ": " << got.storage().get(i) << " vs " << want.storage().get(i);
  }
  return ::testing::AssertionSuccess();
}

// The value table of a graph (one entry per node) holding the given values.
inline std::vector<std::optional<tensor_ir::DynamicTensor>> table(
    const Graph& g, std::vector<std::pair<tensor_ir::NodeId, tensor_ir::DynamicTensor>> values) {
  std::vector<std::optional<tensor_ir::DynamicTensor>> out(g.nodes.size());
  for (auto& [id, v] : values) out[id] = std::move(v);
  return out;
}

}  // namespace karvel::testing
