#pragma once
// The small value types that region nodes and their constructors share:
// the names of the plans, capture lists, what a scan or loop-derivative node
// yields, and the binding records of the loop-derivative constructors. Kept apart from the region
// node and plan headers so that the graph header can name them cheaply.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {

// The plans that region nodes run (plan.h, region/region_plans.h).
struct TensorExecutionPlan;
struct TensorCondExecutionPlan;
struct TensorWhileExecutionPlan;
struct TensorForiExecutionPlan;
struct TensorScanExecutionPlan;
struct TensorForiVjpJvpExecutionPlan;
struct TensorScanVjpJvpExecutionPlan;

// Pairs (capture name, node id) in the caller's order: each binds one external
// input of a region plan, by name, to a node of the enclosing graph.
using TensorCaptureList = std::vector<std::pair<std::string, NodeId>>;

// What a scan node yields.
enum class TensorScanTarget : uint8_t { Carry = 0, Outputs = 1 };

// What a loop derivative node yields: the cotangent (or its tangent) of the
// initial carry or of one named external capture. The tag keeps the fori and
// scan forms distinct types.
template <typename Tag>
struct LoopVjpTarget {
  struct Carry {};
  struct External {
    std::string name;
  };
  std::variant<Carry, External> value;

  static LoopVjpTarget carry() { return LoopVjpTarget{Carry{}}; }
  static LoopVjpTarget external(std::string name) {
    return LoopVjpTarget{External{std::move(name)}};
  }
  bool is_carry() const noexcept { return std::holds_alternative<Carry>(value); }
  // The capture name of an `External` target, null for `Carry`.
  const std::string* external_name() const noexcept {
    auto* external = std::get_if<External>(&value);
    return external ? &external->name : nullptr;
  }
};
struct ForiVjpTargetTag;
struct ScanVjpTargetTag;
using TensorForiVjpTarget = LoopVjpTarget<ForiVjpTargetTag>;
using TensorScanVjpTarget = LoopVjpTarget<ScanVjpTargetTag>;

// ---- Binding records of the loop-derivative constructors ----
// Node ids of the graph being appended to.

struct TensorScanVjpBindings {
  TensorCaptureList captures;
  NodeId carry = 0;
  NodeId final_carry_cotangent = 0;
  NodeId output_cotangent = 0;
};

struct TensorForiVjpJvpBindings {
  TensorCaptureList captures;
  TensorCaptureList tangent_captures;
  NodeId carry = 0;
  NodeId carry_tangent = 0;
  NodeId output_cotangent = 0;
  NodeId output_cotangent_tangent = 0;
};

struct TensorScanVjpJvpBindings {
  TensorCaptureList captures;
  TensorCaptureList tangent_captures;
  NodeId carry = 0;
  NodeId carry_tangent = 0;
  NodeId final_carry_cotangent = 0;
  NodeId final_carry_cotangent_tangent = 0;
  NodeId output_cotangent = 0;
  NodeId output_cotangent_tangent = 0;
};

}  // namespace karvel::tensor_ir
