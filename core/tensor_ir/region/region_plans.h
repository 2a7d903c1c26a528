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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

  // Lists the plan's inputs; validates nothing, so a plan whose primary
  // output is not a node fails later in `output_shape`.
  static TensorRegion create(TensorExecutionPlan plan);
  // "execution plan output node does not exist"
  Shape output_shape() const;
};

// A body with an ordered list of results (the plan's output list) and the
// shape of each.
struct TensorMultiRegion {
  TensorExecutionPlan plan;
  TensorCaptureShapes captures;
  std::vector<Shape> output_shapes;

  // "multi-result region requires at least one output", "multi-result region
  // output node {} is missing".
  static TensorMultiRegion create(TensorExecutionPlan plan);
};

// Every `Input` node of a plan with its shape; of two inputs of one name the
// later node supplies the shape.
TensorCaptureShapes region_captures(const TensorExecutionPlan& plan);

// Two branch bodies with the same captures (names, shapes, dtypes) and the
// same output shape and dtype.
struct TensorCondExecutionPlan {
  TensorRegion on_true;
  TensorRegion on_false;

  static TensorCondExecutionPlan create(TensorExecutionPlan on_true, TensorExecutionPlan on_false);
  // The shape of the true branch's primary output; "execution plan output
  // node does not exist".
  Shape output_shape() const;

  // The branch that `flag` selects runs; the other is never touched.
  DynamicTensor evaluate(bool flag, const TensorValueMap& inputs) const;
  // (value, tangent) of the selected branch, differentiated numerically.
  std::pair<DynamicTensor, DynamicTensor> jvp(bool flag, const TensorValueMap& inputs,
                                              const TensorValueMap& tangents) const;
  // (value, gradient of every input by name) of the selected branch.
  std::pair<DynamicTensor, TensorValueMap> value_and_vjp(bool flag, const TensorValueMap& inputs,
                                                         DynamicTensor cotangent) const;
};

struct TensorWhileExecutionPlan {
  TensorRegion predicate;
  TensorRegion body;
  // The body input that receives the carry.
  std::string carry_name;
  // Every input of the predicate or the body other than the carry.
  TensorCaptureShapes external_captures;

  static TensorWhileExecutionPlan create(TensorExecutionPlan predicate, TensorExecutionPlan body,
                                         std::string carry_name);
  // A copy of `externals` (every entry kept) with the carry under
  // `carry_name`, after checking the externals' and the carry's shapes.
  TensorValueMap region_inputs(DynamicTensor carry, const TensorValueMap& externals) const;
  // The carry once the predicate fails; there is no iteration limit.
  DynamicTensor evaluate(DynamicTensor carry, const TensorValueMap& externals) const;
  // (final carry, its tangent): one numeric forward pass of the body per
  // iteration; the predicate sees primal values only.
  std::pair<DynamicTensor, DynamicTensor> jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                                              const TensorValueMap& externals,
                                              const TensorValueMap& external_tangents) const;
};

// The gradient program of a loop body: one output per entry of
// `gradient_node_ids`, in the name order of that map.
struct TensorRegionVjpPlan {
  TensorExecutionPlan plan;
  std::vector<std::string> cotangent_names;
  std::map<std::string, NodeId, std::less<>> gradient_node_ids;

  // Differentiates the body at `results` (one cotangent input per result)
  // and compiles the gradients of every differentiable input but the index.
  static TensorRegionVjpPlan create(const TensorExecutionPlan& body,
                                    std::span<const NodeId> results,
                                    const TensorCaptureShapes& captures,
                                    std::string_view index_name);
  // Gradients by body input name for one step; the cotangents are moved
  // into the input map under their names.
  TensorValueMap evaluate(TensorValueMap inputs, std::span<DynamicTensor> cotangents) const;
};

using TensorNameMap = std::map<std::string, std::string, std::less<>>;

// The forward-mode program of a loop body: outputs (value, tangent).
struct TensorRegionJvpPlan {
  TensorExecutionPlan plan;
  TensorNameMap tangent_names;

  static TensorRegionJvpPlan create(const TensorExecutionPlan& body, NodeId result,
                                    TensorNameMap tangent_names);
  // Every capture but the index and bool inputs gets a tangent input named
  // after its position among the captures.
  static TensorRegionJvpPlan for_loop_body(const TensorExecutionPlan& body, NodeId result,
                                           const TensorCaptureShapes& captures,
                                           std::string_view index_name);
  // (value, tangent) of one step: the carry's tangent is `carry_tangent`,
  // every other input's comes from `capture_tangents`.
  std::pair<DynamicTensor, DynamicTensor> evaluate(TensorValueMap inputs,
                                                   std::string_view carry_name,
                                                   DynamicTensor carry_tangent,
                                                   const TensorValueMap& capture_tangents) const;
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

// What a fori reverse pass yields: the loop's value, the cotangent of the
// initial carry and the gradient of every external capture.
struct TensorForiVjpResult {
  DynamicTensor value;
  DynamicTensor carry_cotangent;
  TensorValueMap gradients;
};

// The gradients of one body step by input name, from its inputs and the
// cotangent of the carry it returns.
using TensorForiStepGradient = std::function<TensorValueMap(TensorValueMap, DynamicTensor)>;

struct TensorForiExecutionPlan {
  uint64_t lower = 0;
  uint64_t upper = 0;
  TensorRegion body;
  std::string carry_name;
  std::string index_name;
  // Every body input except the carry and the index.
  TensorCaptureShapes external_captures;
  std::shared_ptr<TensorLoopDerivatives> derivatives = std::make_shared<TensorLoopDerivatives>();

  static TensorForiExecutionPlan create(uint64_t lower, uint64_t upper, TensorExecutionPlan body,
                                        std::string carry_name, std::string index_name);
  // The same bounds and names around another body, with a fresh cache.
  TensorForiExecutionPlan with_body(TensorExecutionPlan body) const;

  // The body's shape for the carry; "fori loop carry capture is missing".
  Shape carry_shape() const;
  // Every external capture present with its shape; extra names are ignored.
  void validate_external_inputs(const TensorValueMap& externals) const;
  // The checks of a plain run: the externals, then the initial carry's shape
  // ("fori initial carry shape {} does not match {}").
  void validate_start(const DynamicTensor& carry, const TensorValueMap& externals) const;
  // The inputs of one step: the externals, the carry and the index as a
  // float64 scalar.
  TensorValueMap body_inputs(DynamicTensor carry, uint64_t index,
                             const TensorValueMap& externals) const;
  // The tangents of one step: the external tangents, the carry tangent and a
  // zero for the index.
  TensorValueMap body_tangents(DynamicTensor carry_tangent,
                               const TensorValueMap& external_tangents) const;

  DynamicTensor evaluate(DynamicTensor carry, const TensorValueMap& externals) const;
  // (final carry, its tangent) through the body's cached forward-mode plan.
  std::pair<DynamicTensor, DynamicTensor> jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                                              const TensorValueMap& externals,
                                              const TensorValueMap& external_tangents) const;
  // The same, differentiating every step numerically.
  std::pair<DynamicTensor, DynamicTensor> runtime_jvp(
      DynamicTensor carry, DynamicTensor carry_tangent, const TensorValueMap& externals,
      const TensorValueMap& external_tangents) const;

  // The reverse pass with the body's cached gradient plan, or with numeric
  // reverse mode per step, or with any per-step gradient.
  TensorForiVjpResult value_and_vjp(DynamicTensor carry, const TensorValueMap& externals,
                                    DynamicTensor output_cotangent) const;
  TensorForiVjpResult runtime_value_and_vjp(DynamicTensor carry, const TensorValueMap& externals,
                                            DynamicTensor output_cotangent) const;
  TensorForiVjpResult value_and_vjp_with(DynamicTensor carry, const TensorValueMap& externals,
                                         DynamicTensor output_cotangent,
                                         const TensorForiStepGradient& step_gradient) const;
  // (final carry, the carries entering every step followed by the final one).
  std::pair<DynamicTensor, std::vector<DynamicTensor>> evaluate_with_tape(
      DynamicTensor carry, const TensorValueMap& externals) const;

  // The body's derivative plans, built once per cache; a failed build is
  // reported again with its message.
  const TensorRegionJvpPlan& forward_jvp_plan() const;
  const TensorRegionVjpPlan& vjp_plan() const;
};

// What a scan's forward pass yields.
struct TensorScanResult {
  DynamicTensor final_carry;
  DynamicTensor outputs;  // per-step outputs stacked on a new leading axis
};

struct TensorScanJvpResult {
  DynamicTensor final_carry;
  DynamicTensor outputs;
  DynamicTensor final_carry_tangent;
  DynamicTensor output_tangents;
};

// What a scan reverse pass yields: the cotangent of the initial carry and
// the gradient of every external capture.
struct TensorScanVjpResult {
  DynamicTensor carry_cotangent;
  TensorValueMap gradients;
};

// The gradients of one scan body step by input name, from its inputs, the
// cotangent of its next carry and the cotangent of its output.
using TensorScanStepGradient =
    std::function<TensorValueMap(TensorValueMap, DynamicTensor, DynamicTensor)>;

struct TensorScanExecutionPlan {
  uint64_t lower = 0;
  uint64_t upper = 0;
  // Output 0 is the next carry, output 1 the per-step output.
  TensorMultiRegion body;
  std::string carry_name;
  std::string index_name;
  TensorCaptureShapes external_captures;
  std::shared_ptr<TensorLoopDerivatives> derivatives = std::make_shared<TensorLoopDerivatives>();

  static TensorScanExecutionPlan create(uint64_t lower, uint64_t upper, TensorExecutionPlan body,
                                        std::string carry_name, std::string index_name);
  TensorScanExecutionPlan with_body(TensorExecutionPlan body) const;

  // "scan carry capture is missing"
  Shape carry_shape() const;
  // [upper - lower] followed by the per-step output shape; "scan body output
  // is missing".
  Shape output_shape() const;
  // The inputs of the step with absolute index `index`.
  TensorValueMap inputs(DynamicTensor carry, uint64_t index, const TensorValueMap& captures) const;
  // The carry's shape and every external capture's; dtypes are not compared.
  void validate(DynamicTensor carry, const TensorValueMap& captures) const;

  TensorScanResult evaluate(DynamicTensor carry, const TensorValueMap& captures) const;
  // Every step differentiated numerically; the derivative cache is not used.
  TensorScanJvpResult jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                          const TensorValueMap& captures,
                          const TensorValueMap& capture_tangents) const;

  // The reverse pass with the body's cached gradient plan, or numerically.
  TensorScanVjpResult vjp(DynamicTensor carry, const TensorValueMap& captures,
                          DynamicTensor carry_cotangent, DynamicTensor output_cotangent) const;
  TensorScanVjpResult runtime_vjp(DynamicTensor carry, const TensorValueMap& captures,
                                  DynamicTensor carry_cotangent,
                                  DynamicTensor output_cotangent) const;
  TensorScanVjpResult value_and_vjp_internal(DynamicTensor carry, const TensorValueMap& captures,
                                             DynamicTensor carry_cotangent,
                                             DynamicTensor output_cotangent,
                                             const TensorScanStepGradient& step_gradient) const;

  const TensorRegionVjpPlan& vjp_plan() const;
};

using TensorPlanMap = std::map<std::string, TensorExecutionPlan, std::less<>>;

struct TensorForiVjpJvpExecutionPlan {
  TensorForiExecutionPlan loop_plan;
  // The prefix of every generated input name (printed as `namespace`).
  std::string name_space;
  std::string cotangent_name;
  TensorNameMap tangent_names;
  TensorPlanMap gradient_tangent_plans;

  static TensorForiVjpJvpExecutionPlan create(TensorForiExecutionPlan loop_plan,
                                              const std::string& name_space);
  // The tangent of the loop's reverse pass: the carry's entry under the loop
  // plan's carry name, one entry per external capture.
  TensorValueMap jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                     const TensorValueMap& captures, const TensorValueMap& capture_tangents,
                     DynamicTensor output_cotangent, DynamicTensor output_cotangent_tangent) const;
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

  static TensorScanVjpJvpExecutionPlan create(TensorScanExecutionPlan scan_plan,
                                              const std::string& name_space);
  TensorValueMap jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                     const TensorValueMap& captures, const TensorValueMap& capture_tangents,
                     DynamicTensor final_carry_cotangent,
                     DynamicTensor final_carry_cotangent_tangent, DynamicTensor output_cotangent,
                     DynamicTensor output_cotangent_tangent) const;
};

// ---- Loop-body checks shared by the loop plans ----

// `name` with "_" appended while it names one of the captures.
std::string unique_region_input_name(std::string name, const TensorCaptureShapes& captures);
// The cotangent input of each body result of a gradient plan.
std::vector<std::string> loop_cotangent_names(size_t results, const TensorCaptureShapes& captures);
// The tangent input of every capture of a loop body but the index and bool
// inputs, numbered by the capture's position in name order.
TensorNameMap loop_tangent_names(const TensorExecutionPlan& body,
                                 const TensorCaptureShapes& captures, std::string_view index_name);

// "{label} input {} has dtype {}; loop regions accept only floating values,
// so convert masks explicitly with astype" for the first bool input in node order.
void check_loop_region_inputs(const TensorExecutionPlan& plan, std::string_view label);
// "{label} body returns dtype {} for carry {} of dtype {}; convert it
// explicitly with astype"
void check_region_output_dtype(const TensorExecutionPlan& plan, NodeId output,
                               std::string_view carry_name, std::string_view label);
// Each value gains a leading axis of extent 1; the results are concatenated
// along it. "scan requires at least one output" for an empty list.
DynamicTensor stack_scan_outputs(std::vector<DynamicTensor> values);

// ---- Step inputs shared by the fori and scan plans ----

// Every capture of a loop body but the carry and the index.
TensorCaptureShapes loop_external_captures(const TensorCaptureShapes& captures,
                                           std::string_view carry_name,
                                           std::string_view index_name);
// The body inputs of one step: the external values, the carry and the index
// as a scalar.
TensorValueMap loop_step_inputs(const TensorValueMap& externals, const std::string& carry_name,
                                DynamicTensor carry, const std::string& index_name, uint64_t index);
// The body tangents of one step: the index does not vary.
TensorValueMap loop_step_tangents(const TensorValueMap& external_tangents,
                                  const std::string& carry_name, DynamicTensor carry_tangent,
                                  const std::string& index_name);

// ---- Gradient sums shared by the fori and scan reverse passes ----

// One float64 zero accumulator per external capture, in name order.
TensorValueMap zero_gradient_accumulators(const TensorCaptureShapes& captures);
// Adds each capture's step gradient, where the step has one, into its
// accumulator; one without an accumulator fails with "{missing} {} is missing".
void accumulate_step_gradients(TensorValueMap& accumulators, const TensorValueMap& gradients,
                               const TensorCaptureShapes& captures, std::string_view missing);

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
