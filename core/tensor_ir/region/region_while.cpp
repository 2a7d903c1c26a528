// The while-loop plan: a predicate body and a loop body over one carry,
// both reading fixed external captures, run on the host until the
// predicate fails.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// Builds both regions and then validates them. The body must capture the carry and return the
// carry's shape, its output dtype must suit the carry, and the predicate must yield a scalar bool.
// The external captures of both regions are then gathered.
TensorWhileExecutionPlan TensorWhileExecutionPlan::create(TensorExecutionPlan predicate,
                                                          TensorExecutionPlan body,
                                                          std::string carry_name) {
  // external_captures starts empty and is filled by `enter` below.
  TensorWhileExecutionPlan plan{TensorRegion::create(std::move(predicate)),
                                TensorRegion::create(std::move(body)),
                                std::move(carry_name),
                                {}};
  const TensorRegion& pred = plan.predicate;
  const TensorRegion& loop = plan.body;
  auto carry = loop.captures.find(plan.carry_name);
  if (carry == loop.captures.end()) {
    throw Error(
        fmt::format("while loop body does not capture carry {}", text::quoted(plan.carry_name)));
  }
  const Shape output_shape = loop.output_shape();
  if (output_shape != carry->second) {
    throw Error(fmt::format("while loop body output shape {} does not match carry shape {}",
                            text::shape(output_shape), text::shape(carry->second)));
  }
  check_loop_region_inputs(loop.plan, "while loop");
  check_loop_region_inputs(pred.plan, "while loop predicate");
  check_region_output_dtype(loop.plan, loop.plan.output_node_id, plan.carry_name, "while loop");
  const Shape predicate_shape = pred.output_shape();
  const TensorDType predicate_dtype = pred.plan.output_dtype();
  // An empty shape is a scalar, so any predicate with a rank above zero or a non-bool dtype is
  // rejected.
  if (!predicate_shape.empty() || predicate_dtype != TensorDType::Bool) {
    throw Error(
        fmt::format("while loop predicate must return a scalar bool, got shape {} and dtype {}",
                    text::shape(predicate_shape), dtype_text(predicate_dtype)));
  }
  // Body captures first, then the predicate's; a name both read must agree.
  auto enter = [&](const TensorRegion& region) {
    // When `region` is the body itself, every lookup finds the same entry, so only the predicate
    // pass can fail the check.
    for (const auto& [name, shape] : region.captures) {
      auto in_body = loop.captures.find(name);
      if (in_body != loop.captures.end() &&
          (in_body->second != shape ||
           loop.plan.input_dtype(name) != region.plan.input_dtype(name))) {
        throw Error(
            fmt::format("while loop predicate and body capture {} with different shapes "
                        "or dtypes",
                        text::quoted(name)));
      }
      // The carry is excluded because it is supplied on every iteration. A name read by both
      // regions is inserted twice with the same shape, which the check above guarantees.
      if (name != plan.carry_name) plan.external_captures.insert_or_assign(name, shape);
    }
  };
  enter(loop);
  enter(pred);
  return plan;
}

// Every external capture must be present with its recorded shape. Extra entries in `externals`
// pass through untouched.
TensorValueMap TensorWhileExecutionPlan::region_inputs(DynamicTensor carry,
                                                       const TensorValueMap& externals) const {
  for (const auto& [name, shape] : external_captures) {
    auto it = externals.find(name);
    if (it == externals.end()) {
      throw Error(fmt::format("missing while loop external capture {}", text::quoted(name)));
    }
    if (it->second.shape() != shape) {
      throw Error(fmt::format("while loop external capture {} has shape {}, expected {}",
                              text::quoted(name), text::shape(it->second.shape()),
                              text::shape(shape)));
    }
  }
  auto capture = body.captures.find(carry_name);
  if (capture == body.captures.end()) throw Error("while loop carry capture is missing");
  if (carry.shape() != capture->second) {
    throw Error(fmt::format("while loop carry shape {} does not match {}",
                            text::shape(carry.shape()), text::shape(capture->second)));
  }
  // Copying the externals and then assigning the carry means any external entry that shares the
  // carry's name is replaced.
  TensorValueMap inputs = externals;
  inputs.insert_or_assign(carry_name, std::move(carry));
  return inputs;
}

namespace {

bool predicate_holds(const TensorWhileExecutionPlan& plan, const TensorValueMap& inputs) {
  return tensor_scalar_predicate(plan.predicate.plan.execute_cpu(inputs));
}

// Moves the value out and erases the entry, so the map no longer holds a moved-from tensor.
DynamicTensor take_entry(TensorValueMap& map, const std::string& name, const char* missing) {
  auto it = map.find(name);
  if (it == map.end()) throw Error(missing);
  DynamicTensor value = std::move(it->second);
  map.erase(it);
  return value;
}

}  // namespace

// The predicate is tested before each body run, so a predicate that is false on entry returns the
// carry unchanged.
DynamicTensor TensorWhileExecutionPlan::evaluate(DynamicTensor carry,
                                                 const TensorValueMap& externals) const {
  TensorValueMap inputs = region_inputs(std::move(carry), externals);
  while (predicate_holds(*this, inputs)) {
    DynamicTensor next = body.plan.execute_cpu(inputs);
    inputs.insert_or_assign(carry_name, std::move(next));
  }
  return take_entry(inputs, carry_name, "while loop carry is missing");
}

// The predicate reads only primal values, so the tangent never changes the number of iterations.
// numeric_jvp steps the value and its tangent together through the body graph.
std::pair<DynamicTensor, DynamicTensor> TensorWhileExecutionPlan::jvp(
    DynamicTensor carry, DynamicTensor carry_tangent, const TensorValueMap& externals,
    const TensorValueMap& external_tangents) const {
  if (carry_tangent.shape() != carry.shape()) {
    throw Error("while loop carry tangent shape does not match the carry");
  }
  TensorValueMap inputs = region_inputs(std::move(carry), externals);
  // External tangents and the carry tangent share one map keyed by input name, the form
  // numeric_jvp takes.
  TensorValueMap tangents = external_tangents;
  tangents.insert_or_assign(carry_name, std::move(carry_tangent));
  // The body graph and its output node are fetched once and reused on every iteration.
  const TensorIr graph = body.plan.graph_view();
  const NodeId output = body.plan.output_node_id;
  while (predicate_holds(*this, inputs)) {
    auto [value, tangent] = numeric_jvp(graph, output, inputs, tangents);
    inputs.insert_or_assign(carry_name, std::move(value));
    tangents.insert_or_assign(carry_name, std::move(tangent));
  }
  DynamicTensor value = take_entry(inputs, carry_name, "while loop carry is missing");
  DynamicTensor tangent = take_entry(tangents, carry_name, "while loop carry tangent is missing");
  return {std::move(value), std::move(tangent)};
}

}  // namespace karvel::tensor_ir
