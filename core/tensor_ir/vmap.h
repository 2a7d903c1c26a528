#pragma once
// Batching a graph over a leading axis (vmap): the error every batching step
// reports, the bindings and results of a batched inline, and the state one
// batched inline hands to the per-operation rules and the region batchers.
//
// A mapped value carries the batch size B as its leading axis, followed by the
// shape of one example; an unmapped value has the shape of one example and is
// shared by every example. Every node id produced while batching travels with
// its mapped flag.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor_ir/region_batching/loop_target.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

// The error of every batching operation. `Unsupported` names an operation
// that has no batching rule; `Message` carries any other failure's message
// unchanged.
class BatchingError : public Error {
 public:
  enum class Kind : uint8_t { Unsupported, Message };

  // "vmap cannot batch a {} node that depends on a mapped argument: it has no
  // batching rule"
  static BatchingError unsupported(std::string_view op);
  static BatchingError message(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The operation's lower-case name; empty for `Message`.
  const std::string& op() const noexcept { return op_; }

 private:
  BatchingError(Kind kind, std::string message, std::string op)
      : Error(std::move(message)), kind_(kind), op_(std::move(op)) {}

  Kind kind_;
  std::string op_;
};

// Runs `f`, turning any other `Error` into `BatchingError::Message` with the
// same text; a `BatchingError` passes unchanged.
template <class F>
decltype(auto) as_batching_error(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const BatchingError&) {
    throw;
  } catch (const Error& error) {
    throw BatchingError::message(error.what());
  }
}

// A caller node and whether it carries the batch axis.
struct TensorBatched {
  NodeId node = 0;
  bool mapped = false;

  bool operator==(const TensorBatched&) const = default;
};

// Callee input name to the caller node bound to it, ordered by name (bytewise).
struct TensorBatchBindings : std::map<std::string, TensorBatched, std::less<>> {
  using std::map<std::string, TensorBatched, std::less<>>::map;
};

// The batched form of one callee custom group: its caller group and the rule
// all of its members share.
struct TensorCustomBatch {
  uint64_t group = 0;
  std::shared_ptr<const TensorCustomRule> rule;
};

// What one batched inline hands to the per-operation rules and the region
// batchers. The tables live for that one call.
struct BatchingContext {
  // Callee node id to caller node id.
  std::unordered_map<NodeId, NodeId> remap;
  // One flag per callee node: whether its caller node is mapped.
  std::vector<bool> mapped;
  uint64_t batch_size = 0;
  // Callee custom group to its batched form, built at the group's first member.
  std::unordered_map<uint64_t, TensorCustomBatch> custom_batches;
  // Loop groups batched so far (region_batching).
  LoopGroupTable loop_groups;

  // The caller node of a callee node; "node {} is missing from the vmap remap".
  NodeId translate(NodeId callee) const;
  // The caller node with the callee node's mapped flag; same failure.
  TensorBatched lookup(NodeId callee) const;
};

}  // namespace karvel::tensor_ir
