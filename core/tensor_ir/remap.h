#pragma once
// Renumbering the node ids inside an operation, the one step every copy of
// nodes into another graph or plan goes through (plan compilation, splicing,
// batching, region-body cloning), and the bindings of graph inlining.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

class TensorNodeRemap;  // plan.h

// A non-owning view of a mapping from old node id to new id; an absent
// result means the old node has no counterpart. Valid while the callable it
// was made from lives (callers pass it straight into the call).
class TensorIdMapping {
 public:
  using Function = std::optional<NodeId> (*)(NodeId);

  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, TensorIdMapping> && !std::is_function_v<F> &&
           std::is_invocable_r_v<std::optional<NodeId>, const F&, NodeId>)
      TensorIdMapping(const F& mapping)  // NOLINT: implicit by design
      : object_(&mapping), call_([](const void* object, Function, NodeId id) {
          return std::optional<NodeId>((*static_cast<const F*>(object))(id));
        }) {}
  TensorIdMapping(Function function)  // NOLINT: implicit by design
      : function_(function), call_([](const void*, Function f, NodeId id) { return f(id); }) {}

  std::optional<NodeId> operator()(NodeId id) const { return call_(object_, function_, id); }

 private:
  const void* object_ = nullptr;
  Function function_ = nullptr;
  std::optional<NodeId> (*call_)(const void*, Function, NodeId);
};

// The operation with every node id rewritten through `mapping` and every
// other field copied (shared parts gain a reference). The first id without a
// counterpart fails with "node {} is missing from execution plan remap".
TensorOp remap_tensor_op(const TensorOp& op, TensorIdMapping mapping);
// A hash map from source id to new id; absent when the id is not a key.
TensorOp remap_tensor_op(const TensorOp& op, const std::unordered_map<NodeId, NodeId>& remap);
// A list indexed by old id; ids beyond its length are absent.
TensorOp remap_tensor_op(const TensorOp& op, std::span<const NodeId> remap);
// The plan compiler's remap.
TensorOp remap_tensor_op(const TensorOp& op, const TensorNodeRemap& remap);

// Callee input name to a node of the graph being inlined into, ordered by
// name (bytewise).
struct TensorInlineBindings : std::map<std::string, NodeId, std::less<>> {
  using std::map<std::string, NodeId, std::less<>>::map;
};

// A callee's input nodes by name, for checking the bindings of an inline.
// Valid while the callee's node list lives.
class TensorCalleeInputs {
 public:
  explicit TensorCalleeInputs(const TensorNodeList& list);
  // The input node `name` binds; fails with "inline binds {}, which is not a
  // callee input" when the callee has no input of that name.
  const TensorNode& bound(std::string_view name) const;

 private:
  const TensorNodeList& list_;
  std::unordered_map<std::string_view, NodeId> ids_;
};

}  // namespace karvel::tensor_ir
