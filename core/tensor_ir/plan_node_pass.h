#pragma once
// The per-node pass of the plan compiler: renumbering, local simplification,
// constant folding and the merging of equal constants and equal operations.
// Internal to the plan compiler; the helpers are exposed for its tests.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tensor_ir/plan.h"

namespace karvel::tensor_ir {

// The structural key of an operation whose operands are already renumbered:
// its variant index and a flat list of payload words.
struct PureTensorOpKey {
  uint64_t variant = 0;
  std::vector<uint64_t> words;
};

// A node's full key: its operation key, dtype and weak flag.
struct FullNodeKey {
  PureTensorOpKey op;
  TensorDType dtype = TensorDType::F64;
  bool weak = false;

  friend bool operator==(const FullNodeKey& a, const FullNodeKey& b) noexcept {
    return a.op.variant == b.op.variant && a.dtype == b.dtype && a.weak == b.weak &&
           a.op.words == b.op.words;
  }
};

struct FullNodeKeyHash {
  size_t operator()(const FullNodeKey& key) const noexcept;
};

using StructuralKeyMap = std::unordered_map<FullNodeKey, NodeId, FullNodeKeyHash>;
// Content hash to the ids of the constants appended with that hash, in order.
using ConstantIndex = std::unordered_map<uint64_t, std::vector<NodeId>>;

// The structural key of an operation, or none for the operations that are
// never merged structurally (Input, Constant, Region, CholeskyAd, Custom).
std::optional<PureTensorOpKey> pure_tensor_op_key(const TensorOp& op, const Shape& shape);

// Hash of a tensor's dtype, extents and element bit patterns (read as float64).
uint64_t tensor_content_hash(const DynamicTensor& tensor);
// Same dtype, same shape and, element by element, the same float64 bit patterns.
bool tensor_contents_equal(const DynamicTensor& a, const DynamicTensor& b);

// Folds an operation of rank-0 scalar constant operands into the float64
// value the node will hold, already brought to the node's dtype; none when
// the operation does not fold.
std::optional<double> fold_scalar_constant_op(const TensorOp& op, TensorDType dtype,
                                              const TensorNodeList& nodes);
// Folds an operation with at least one tensor-constant operand with the host
// kernels; none when it does not fold (a kernel failure included).
std::optional<TensorConstant> fold_tensor_constant_op(const TensorOp& op, TensorDType dtype,
                                                      const TensorNodeList& nodes);

// Everything the pass reads and writes for one compilation.
struct NodePassContext {
  const TensorNodeRemap& remap;
  bool keep_custom_nodes;
  TensorNodeList& nodes;  // the new list
  ConstantIndex& constants;
  StructuralKeyMap& keys;
  std::vector<uint8_t>& referenced;  // one mark per new id
};

// The new id standing for `source`: an existing node of the new list, or a
// node that the pass appends.
NodeId run_node_pass(const TensorNode& source, NodePassContext& context);

}  // namespace karvel::tensor_ir
