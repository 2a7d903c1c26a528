#pragma once
// Eager kernels: one tensor operation run at once on host values, for the
// methods and operators of the Python eager tensor, without building a graph.
//
// `EagerKernel::evaluate` checks the operands, offers the operation to the
// lane evaluator (a single pass over operands that share one shape, reading
// the caller's buffers in place) and otherwise runs the broadcasting host
// kernels. Both roads give the same bits for everything the lane road takes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {

// One operand of an eager kernel, borrowed from the caller for one call and
// never kept.
struct EagerOperand {
  // A host tensor: `storage` holds exactly as many elements as `shape`'s
  // extents multiply to (rank 0 is the empty shape).
  struct Tensor {
    std::span<const uint64_t> shape;
    const HostTensorStorage* storage;
  };
  // A Python number. `value` must be exactly representable in `dtype` (a
  // float32 value for F32, 0.0 or 1.0 for Bool): the lane road uses it
  // unchanged while the host road converts it, and only then do they agree.
  struct Scalar {
    double value;
    TensorDType dtype;
  };
  using Variant = std::variant<Tensor, Scalar>;

  Variant operand;

  static EagerOperand tensor(std::span<const uint64_t> shape, const HostTensorStorage& storage) {
    return EagerOperand{Tensor{shape, &storage}};
  }
  static EagerOperand tensor(const DynamicTensor& value) {
    return tensor(value.shape(), value.storage());
  }
  // A borrowed operand must outlive the call; a temporary tensor would not.
  static EagerOperand tensor(const DynamicTensor&& value) = delete;
  static EagerOperand scalar(double value, TensorDType dtype) {
    return EagerOperand{Scalar{value, dtype}};
  }

  // A tensor's dtype follows its storage variant; a scalar's is its field.
  TensorDType dtype() const noexcept;

  // The operand as an owned host tensor: a tensor shares its storage (no
  // element copied); a scalar becomes a rank-0 tensor converted to its dtype.
  DynamicTensor to_tensor() const;
};

// The operation of an eager kernel; the tag is the variant's position.
struct EagerKernel {
  struct Add {};
  struct Sub {};
  struct Mul {};
  struct Div {};
  // 1.0 where lhs > rhs, else 0.0, in the operands' float dtype.
  struct Greater {};
  // The comparison as a bool tensor.
  struct Compare {
    TensorComparison kind;
  };
  // Operands: condition, on_true, on_false.
  struct Where {};
  struct Sqrt {};
  struct UnaryMath {
    UnaryMathKind kind;
  };
  struct BinaryMath {
    BinaryMathKind kind;
  };
  struct Sum {};
  struct SumAxis {
    uint64_t axis;
  };
  struct Mean {};
  struct MeanAxis {
    uint64_t axis;
  };
  struct Matmul {};
  using Variant = std::variant<Add, Sub, Mul, Div, Greater, Compare, Where, Sqrt, UnaryMath,
                               BinaryMath, Sum, SumAxis, Mean, MeanAxis, Matmul>;

  Variant kernel;

  template <class K>
  requires std::is_constructible_v<Variant, K> EagerKernel(K k)
      : kernel(k) {}  // NOLINT(google-explicit-constructor)

  std::size_t tag() const noexcept { return kernel.index(); }

  // The debug form: "Add", "Compare(NotEqual)", "UnaryMath(Exp)", "SumAxis(1)".
  std::string debug() const;

  // Runs the kernel on its operands (in the order condition, on_true,
  // on_false for Where; lhs, rhs for the binary kernels). The result has a
  // new storage that nothing else holds. Throws karvel::Error with "eager
  // kernel {} does not accept these operand dtypes" for a wrong operand count
  // or dtype, "axis {} is out of bounds for shape {}" for a bad MeanAxis axis,
  // or the message of the host kernel that fails.
  DynamicTensor evaluate(std::span<const EagerOperand> operands) const;

  // The fast road: the result when every operand of rank one or more has one
  // and the same shape, else no value (a decline, never an error). `payload`
  // is the kind byte of Compare, UnaryMath and BinaryMath. The operand count
  // must match the kernel.
  static std::optional<DynamicTensor> evaluate_lanes(std::size_t tag, uint8_t payload,
                                                     std::span<const EagerOperand> operands,
                                                     TensorDType result);
};

}  // namespace karvel::tensor_ir
