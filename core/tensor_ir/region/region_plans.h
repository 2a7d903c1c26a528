#pragma once
// The compiled plans that region nodes run: region bodies (a frozen plan with
// the name and shape of every input it takes), the plans of conditionals,
// while loops, fori loops and scans, the forward-over-reverse loop plans, and
// the derivative cache a loop plan shares between its copies.
//
// Plans are immutable values. Copying one shares the frozen body (node list,
// input map, fusion partition) and copies names, bounds and capture maps; the
// loop plans share their derivative cache, so a derivative body built through
// any copy serves every copy.
//
// Every failing call throws karvel::Error with its message.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir {

// Input name to shape, ordered by name (bytewise).
using TensorCaptureShapes = std::map<std::string, Shape, std::less<>>;

// A body with one result: the plan's primary output. `captures` lists every
// `Input` node of the plan with its shape.
struct TensorRegion {
  TensorExecutionPlan plan;
  TensorCaptureShapes captures;
};

// A body with an ordered list of results (the plan's output list) and the
// shape of each.
struct TensorMultiRegion {
  TensorExecutionPlan plan;
  TensorCaptureShapes captures;
  std::vector<Shape> output_shapes;
};

// Two branch bodies with the same captures (names, shapes, dtypes) and the
// same output shape and dtype.
struct TensorCondExecutionPlan {
  TensorRegion on_true;
  TensorRegion on_false;

  // The shape of the true branch's primary output; "execution plan output
  // node does not exist".
  Shape output_shape() const;
};

struct TensorWhileExecutionPlan {
  TensorRegion predicate;
  TensorRegion body;
  // The body input that receives the carry.
  std::string carry_name;
  // Every input of the predicate or the body other than the carry.
  TensorCaptureShapes external_captures;
};

// The gradient program of a loop body: one output per entry of
// `gradient_node_ids`, in the name order of that map.
struct TensorRegionVjpPlan {
  TensorExecutionPlan plan;
  std::vector<std::string> cotangent_names;
  std::map<std::string, NodeId, std::less<>> gradient_node_ids;
};

// The forward-mode program of a loop body: outputs (value, tangent).
struct TensorRegionJvpPlan {
  TensorExecutionPlan plan;
  std::map<std::string, std::string, std::less<>> tangent_names;
};

// A cell filled at most once with either a value or the message of the build
// that failed. When several threads ask at once, one builds and the others
// wait; the stored result never changes afterwards.
template <class T>
class TensorOnceCell {
 public:
  using Result = std::variant<T, std::string>;

  TensorOnceCell() = default;
  TensorOnceCell(const TensorOnceCell&) = delete;
  TensorOnceCell& operator=(const TensorOnceCell&) = delete;

  // The stored result, or null while the cell is empty.
  const Result* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // Runs `build` (returning a T) on the first request only. A build that
  // throws Error stores its message; any other exception leaves the cell
  // empty and propagates.
  template <class Build>
  const Result& get_or_init(Build&& build) {
    if (const Result* result = get()) return *result;
    std::call_once(once_, [&] {
      try {
        value_.emplace(std::in_place_index<0>, build());
      } catch (const Error& error) {
        value_.emplace(std::in_place_index<1>, error.what());
      }
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  // The stored value, or Error with a copy of the stored message.
  template <class Build>
  const T& get_or_build(Build&& build) {
    const Result& result = get_or_init(std::forward<Build>(build));
    if (const T* value = std::get_if<0>(&result)) return *value;
    throw Error(std::get<1>(result));
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<Result> value_;
};

// The derivative bodies of one loop plan, each built once on first use and
// shared by every copy of the plan. A plan rebuilt around a new body starts a
// fresh cache.
struct TensorLoopDerivatives {
  TensorOnceCell<TensorRegionVjpPlan> vjp;
  TensorOnceCell<TensorRegionJvpPlan> forward_jvp;
};

struct TensorForiExecutionPlan {
  uint64_t lower = 0;
  uint64_t upper = 0;
  TensorRegion body;
  std::string carry_name;
  std::string index_name;
  // Every body input except the carry and the index.
  TensorCaptureShapes external_captures;
  std::shared_ptr<TensorLoopDerivatives> derivatives = std::make_shared<TensorLoopDerivatives>();

  // The body's shape for the carry; "fori loop carry capture is missing".
  Shape carry_shape() const;
};

struct TensorScanExecutionPlan {
  uint64_t lower = 0;
  uint64_t upper = 0;
  // Output 0 is the next carry, output 1 the per-step output.
  TensorMultiRegion body;
  std::string carry_name;
  std::string index_name;
  TensorCaptureShapes external_captures;
  std::shared_ptr<TensorLoopDerivatives> derivatives = std::make_shared<TensorLoopDerivatives>();

  // [upper - lower] followed by the per-step output shape; "scan body output
  // is missing".
  Shape output_shape() const;
};

using TensorPlanMap = std::map<std::string, TensorExecutionPlan, std::less<>>;
using TensorNameMap = std::map<std::string, std::string, std::less<>>;

struct TensorForiVjpJvpExecutionPlan {
  TensorForiExecutionPlan loop_plan;
  // The prefix of every generated input name (printed as `namespace`).
  std::string name_space;
  std::string cotangent_name;
  TensorNameMap tangent_names;
  TensorPlanMap gradient_tangent_plans;
};

struct TensorScanVjpJvpExecutionPlan {
  TensorScanExecutionPlan scan_plan;
  // The prefix of every generated input name (printed as `namespace`).
  std::string name_space;
  std::string carry_cotangent_name;
  std::string output_cotangent_name;
  TensorNameMap tangent_names;
  TensorPlanMap carry_gradient_tangent_plans;
  TensorPlanMap output_gradient_tangent_plans;
  TensorRegionJvpPlan forward_jvp;
};

// ---- Structure forms (beside the ones region_node.h declares) ----
std::string plan_debug(const TensorRegion& region);
std::string plan_debug(const TensorMultiRegion& region);
std::string plan_debug(const TensorRegionVjpPlan& plan);
std::string plan_debug(const TensorRegionJvpPlan& plan);
std::string plan_debug(const TensorLoopDerivatives& derivatives);

// Zeros (or any constant) shaped like a node: a `ScalarConstant` of the value
// with the node's dtype and weak flag, broadcast to its shape when it has rank.
NodeId symbolic_full_like(TensorIr& ir, NodeId node, double value);

}  // namespace karvel::tensor_ir
