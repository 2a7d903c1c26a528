#pragma once
// The key of a batched loop group: which value of the group a region node
// stands for, and the table in which one batched inline keeps every loop
// group it has batched, so that all members of a callee group share one
// batched loop.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <variant>

#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {

struct TensorBatched;  // vmap.h

struct LoopTarget {
  struct Carry {
    bool operator==(const Carry&) const = default;
  };
  struct Outputs {
    bool operator==(const Outputs&) const = default;
  };
  struct External {
    std::string name;
    bool operator==(const External&) const = default;
  };
  std::variant<Carry, Outputs, External> value;

  bool operator==(const LoopTarget&) const = default;
};

// "Carry", "Outputs", "External(\"w\")"
std::string loop_target_text(const LoopTarget& target);

struct LoopTargetHash {
  size_t operator()(const LoopTarget& target) const noexcept;
};

// A kind label ("fori_vjp", "fori_vjp_jvp", "scan", "scan_vjp",
// "scan_vjp_jvp") and the callee group id.
struct LoopGroupKey {
  std::string label;
  uint64_t group = 0;

  bool operator==(const LoopGroupKey&) const = default;
};

struct LoopGroupKeyHash {
  size_t operator()(const LoopGroupKey& key) const noexcept {
    return std::hash<std::string>{}(key.label) * 31 + std::hash<uint64_t>{}(key.group);
  }
};

using LoopGroupMembers = std::unordered_map<LoopTarget, TensorBatched, LoopTargetHash>;
using LoopGroupTable = std::unordered_map<LoopGroupKey, LoopGroupMembers, LoopGroupKeyHash>;

}  // namespace karvel::tensor_ir
