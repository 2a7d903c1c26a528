#pragma once
// Composite eager operations (abs, relu, sigmoid, softplus, maximum,
// minimum): each is a short fixed sequence of IR operations recorded by the
// tracing layer's composite functions. Evaluated eagerly, the recorded graph
// is compiled into one fused elementwise kernel, kept in a per-thread cache
// keyed by the operation and its operands' signatures, so a repeated call
// runs the kernel directly on the operands' storage without building a graph.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/py_tensor.h"
#include "tensor_ir/fusion/fusion.h"

namespace karvel::tensor {

enum class CompositeKind : uint8_t {
  Relu = 0,
  Abs = 1,
  Sigmoid = 2,
  Softplus = 3,
  Maximum = 4,
  Minimum = 5,
  MaximumScalar = 6,
  MinimumScalar = 7,
};

// The key of a cache entry: the kind, and for the scalar kinds the bit
// pattern of the number (0.0 and -0.0 are different keys).
struct CompositeKey {
  CompositeKind kind;
  uint64_t scalar_bits = 0;

  bool operator==(const CompositeKey& other) const noexcept;
};

struct OperandSignature {
  Shape shape;
  TensorDType dtype;
  bool weak;
};

struct CompositeKernel {
  tensor_ir::fusion::FusedKernel kernel;
  CompositeKey key;
  std::vector<OperandSignature> operands;
  bool weak;  // the result's weak flag, as the graph gave it
};

inline constexpr size_t kCompositeCacheCapacity = 64;

// The calling thread's entries, oldest first (for tests and diagnostics).
const std::vector<CompositeKernel>& composite_cache();

// The eager road of a composite: a cached kernel for this key and operand
// signature when there is one, else the recorded graph, fused when it can be
// (and the kernel cached), evaluated otherwise. `operands` holds one or two
// tensors; the scalar kinds take their number as `scalar`.
PyTensor composite(CompositeKey key, std::span<const PyTensor* const> operands,
                   double scalar = 0.0);

}  // namespace karvel::tensor
