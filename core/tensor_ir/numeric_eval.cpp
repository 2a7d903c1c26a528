// Host evaluation of one graph output, and the value bookkeeping that every
// numeric pass shares: named inputs and tangents, cotangent slots, the
// predicate rule of conditionals and loops, and capture maps.

#include <fmt/format.h>

#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {

// Rejects an out-of-range output id before any node is evaluated. The result is taken from the
// full per-node value vector that `evaluate_tensor_nodes` returns.
DynamicTensor TensorIr::evaluate(NodeId output, const TensorValueMap& inputs) const {
  if (output >= node_count()) throw Error(fmt::format("node {} does not exist", output));
  // Keep-all mode without fusion: every node is evaluated, including those
  // the output does not read, so a missing input is reported either way.
  std::vector<DynamicTensor> values = evaluate_tensor_nodes(*nodes, inputs);
  // This guard catches an evaluator that hands back fewer values than there are nodes.
  if (output >= values.size()) throw Error(fmt::format("output node {} has no value", output));
  return values[output];
}

TensorValueMap TensorIr::vjp(NodeId output, const TensorValueMap& inputs,
                             DynamicTensor cotangent) const {
  // The forward value is still computed by `value_and_vjp`; only the input-cotangent map is kept.
  return value_and_vjp(output, inputs, std::move(cotangent)).second;
}

// The shape must match element by element, with no broadcasting. For example, an expected shape
// {2,3} rejects a given {3,2}, and it also rejects {2,3,1} because the lengths differ.
DynamicTensor input_value(const TensorValueMap& inputs, std::string_view name,
                          std::span<const uint64_t> shape) {
  auto it = inputs.find(name);
  if (it == inputs.end()) throw Error(fmt::format("missing input {}", text::quoted(name)));
  const Shape& actual = it->second.shape();
  if (!std::equal(actual.begin(), actual.end(), shape.begin(), shape.end())) {
    throw Error(fmt::format("input {} has shape {}, expected {}", text::quoted(name),
                            text::shape(actual), text::shape(shape)));
  }
  return it->second;
}

DynamicTensor input_tangent_or_zero(const TensorValueMap& tangents, std::string_view name,
                                    std::span<const uint64_t> shape) {
  auto it = tangents.find(name);
  // An absent name stands for a zero tangent of the expected shape, so callers need to seed only
  // the inputs they differentiate. A present name must match the shape exactly.
  if (it == tangents.end()) return DynamicTensor::filled(Shape(shape.begin(), shape.end()), 0.0);
  const Shape& actual = it->second.shape();
  if (!std::equal(actual.begin(), actual.end(), shape.begin(), shape.end())) {
    throw Error(fmt::format("input tangent {} has shape {}, expected {}", text::quoted(name),
                            text::shape(actual), text::shape(shape)));
  }
  return it->second;
}

// The first contribution is moved into the empty slot; each later one is added in place.
// Cotangents reaching one node from several users therefore sum.
void accumulate(std::optional<DynamicTensor>& slot, DynamicTensor contribution) {
  if (!slot) {
    slot.emplace(std::move(contribution));
    return;
  }
  // add_assign leaves the slot unchanged when the broadcasting sum throws.
  slot->add_assign(contribution);
}

// The predicate must be rank-0, hold one element and be finite. Any nonzero value, such as -3 or
// 0.5, selects true. Because -0.0 compares equal to 0.0, it selects false. NaN throws instead of
// picking a branch.
bool tensor_scalar_predicate(const DynamicTensor& predicate) {
  if (!predicate.shape().empty()) {
    throw Error(fmt::format("conditional predicate must be scalar, got shape {}",
                            text::shape(predicate.shape())));
  }
  if (predicate.element_count() == 0) throw Error("scalar conditional predicate has no value");
  const double value = predicate.storage().get(0);
  if (!std::isfinite(value)) throw Error("conditional predicate must be finite");
  return value != 0.0;
}

namespace {

// Shared failure for both capture builders, so a bad capture id reports the same message.
[[noreturn]] void capture_without_value(NodeId id) {
  throw Error(fmt::format("conditional capture node {} has no evaluated value", id));
}

}  // namespace

// Each capture binds a region-local name to the value at its node id. If a name repeats, the later
// entry overwrites the earlier one through `insert_or_assign`. The forward pass calls this both
// with node values and with node tangents.
TensorValueMap tensor_cond_capture_values(const TensorCaptureList& captures,
                                          std::span<const DynamicTensor> values) {
  TensorValueMap map;
  for (const auto& [name, id] : captures) {
    if (id >= values.size()) capture_without_value(id);
    map.insert_or_assign(name, values[id]);
  }
  return map;
}

// Variant for passes that fill values sparsely: an empty slot is treated like an id past the end.
TensorValueMap tensor_forward_capture_values(const TensorCaptureList& captures,
                                             std::span<const std::optional<DynamicTensor>> values) {
  TensorValueMap map;
  for (const auto& [name, id] : captures) {
    if (id >= values.size() || !values[id]) capture_without_value(id);
    map.insert_or_assign(name, *values[id]);
  }
  return map;
}

}  // namespace karvel::tensor_ir
