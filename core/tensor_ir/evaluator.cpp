// The CPU plan interpreter and the plan execution entry points.
//
// In-place reuse writes only into a buffer that the evaluation holds alone:
// a value is taken out of the table, and its storage is written in place only
// when that storage has no other holder (a caller's input, a plan constant or
// another table entry each hold one); otherwise it is copied first.
//
// Running out of memory is never turned into an error message or an abort:
// std::bad_alloc propagates to the caller.

#include "tensor_ir/evaluator.h"

#include <fmt/format.h>

#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cholesky/cholesky_rules.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/linalg/linalg.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_eval.h"

namespace karvel::tensor_ir {

namespace {

[[noreturn]] void no_value(NodeId id) {
  throw Error(fmt::format("node {} has no evaluated value", id));
}

const DynamicTensor& value_of(const TensorValueTable& values, NodeId id) {
  if (id >= values.size() || !values[id]) no_value(id);
  return *values[id];
}

DynamicTensor take_value(TensorValueTable& values, NodeId id) {
  if (id >= values.size() || !values[id]) no_value(id);
  DynamicTensor value = std::move(*values[id]);
  values[id].reset();
  return value;
}

std::optional<uint64_t> group_of(const RegionKind& kind) {
  return std::visit(
      Overloaded{
          [](const region_kind::ForiVjp& k) -> std::optional<uint64_t> { return k.group; },
          [](const region_kind::ForiVjpJvp& k) -> std::optional<uint64_t> { return k.group; },
          [](const region_kind::Scan& k) -> std::optional<uint64_t> { return k.group; },
          [](const region_kind::ScanVjp& k) -> std::optional<uint64_t> { return k.group; },
          [](const region_kind::ScanVjpJvp& k) -> std::optional<uint64_t> { return k.group; },
          [](const auto&) -> std::optional<uint64_t> { return std::nullopt; },
      },
      kind);
}

std::optional<uint64_t> region_group(const TensorOp& op) {
  auto* region = std::get_if<ops::Region>(&op);
  if (!region || !region->region) return std::nullopt;
  return group_of(region->region->kind);
}

// ---- in-place element updates ----

// A storage taken out of its tensor, holding the tensor's own reference.
struct OwnedValue {
  Shape shape;
  HostTensorStorage storage;
};

OwnedValue take_apart(DynamicTensor&& tensor) {
  OwnedValue owned{tensor.shape(), tensor.storage()};
  { DynamicTensor dropped(std::move(tensor)); }
  return owned;
}

// The float32 list made private for writing, as make_f64_mut does for float64.
std::vector<float>& make_f32_mut(HostTensorStorage& storage) {
  const auto* list = storage.f32();
  if (storage.use_count() != 1) {
    storage = HostTensorStorage(
        HostTensorStorage::F32{std::make_shared<std::vector<float>>(list->begin(), list->end())});
    list = storage.f32();
  }
  // Every storage list is created non-const; this storage is its only holder.
  return const_cast<std::vector<float>&>(*list);
}

// Element read as float64: a bool byte is 1.0 or 0.0.
inline double widen(double v) {
  return v;
}
inline double widen(float v) {
  return static_cast<double>(v);
}
inline double widen(uint8_t v) {
  return v != 0 ? 1.0 : 0.0;
}

// Calls f with a pointer to the storage's elements in their stored type.
template <class F>
decltype(auto) with_elements(const HostTensorStorage& storage, F&& f) {
  if (const auto* v = storage.f64()) return f(v->data());
  if (const auto* v = storage.f32()) return f(v->data());
  return f(storage.bools()->data());
}

// Applies f to every element of a private float64 or float32 list; a float32
// element is widened and the result rounded back.
template <class F>
void update_in_place(HostTensorStorage& storage, F&& f) {
  if (storage.f64()) {
    std::vector<double>& data = storage.make_f64_mut();
    double* p = data.data();
    const size_t n = data.size();
    for (size_t k = 0; k < n; ++k) p[k] = f(k, p[k]);
  } else {
    std::vector<float>& data = make_f32_mut(storage);
    float* p = data.data();
    const size_t n = data.size();
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<float>(f(k, static_cast<double>(p[k])));
  }
}

enum class ArithOp { Add, Sub, Div, Mul };

// Whether some lane pairs a NaN of `lhs` with a NaN of `rhs` (equal shapes,
// or a one-element right operand).
bool meets_two_nans(const DynamicTensor& lhs, const DynamicTensor& rhs) {
  if (rhs.storage().bools() || lhs.storage().bools()) return false;
  const uint64_t n = lhs.element_count();
  const bool broadcast = rhs.element_count() == 1;
  if (broadcast && !std::isnan(rhs.storage().get(0))) return false;
  return with_elements(lhs.storage(), [&](const auto* a) {
    return with_elements(rhs.storage(), [&](const auto* b) {
      bool found = false;
      if (broadcast) {
        for (uint64_t k = 0; k < n; ++k) found |= std::isnan(widen(a[k]));
      } else {
        for (uint64_t k = 0; k < n; ++k) found |= std::isnan(widen(a[k])) & std::isnan(widen(b[k]));
      }
      return found;
    });
  });
}

// lhs[k] = lhs[k] op rhs[k] (or op rhs[0]) computed in float64, over a private
// list of the left operand's element type.
template <class Op>
void arith_in_place(HostTensorStorage& lhs, const HostTensorStorage& rhs, bool broadcast, Op op) {
  with_elements(rhs, [&](const auto* b) {
    if (broadcast) {
      const double b0 = widen(b[0]);
      update_in_place(lhs, [&](size_t, double a) { return op(a, b0); });
    } else {
      update_in_place(lhs, [&](size_t k, double a) { return op(a, widen(b[k])); });
    }
  });
}

void arith_in_place(ArithOp kind, HostTensorStorage& lhs, const HostTensorStorage& rhs,
                    bool broadcast) {
  switch (kind) {
    case ArithOp::Add:
      return arith_in_place(lhs, rhs, broadcast, [](double a, double b) { return a + b; });
    case ArithOp::Sub:
      return arith_in_place(lhs, rhs, broadcast, [](double a, double b) { return a - b; });
    case ArithOp::Div:
      return arith_in_place(lhs, rhs, broadcast, [](double a, double b) { return a / b; });
    case ArithOp::Mul:
      return arith_in_place(lhs, rhs, broadcast, [](double a, double b) { return a * b; });
  }
}

struct ArithOperands {
  ArithOp op;
  NodeId lhs;
  NodeId rhs;
};

std::optional<ArithOperands> arith_operands(const TensorOp& op) {
  if (auto* o = std::get_if<ops::Add>(&op)) return ArithOperands{ArithOp::Add, o->lhs, o->rhs};
  if (auto* o = std::get_if<ops::Sub>(&op)) return ArithOperands{ArithOp::Sub, o->lhs, o->rhs};
  if (auto* o = std::get_if<ops::Div>(&op)) return ArithOperands{ArithOp::Div, o->lhs, o->rhs};
  if (auto* o = std::get_if<ops::Mul>(&op)) return ArithOperands{ArithOp::Mul, o->lhs, o->rhs};
  return std::nullopt;
}

// ---- the interpreter ----

class Interpreter {
 public:
  Interpreter(std::span<const TensorNode> nodes, const TensorValueMap& inputs,
              std::optional<std::span<const NodeId>> outputs)
      : nodes_(nodes), inputs_(inputs) {
    if (outputs) release_.emplace(nodes, *outputs);
  }

  // The table, or none when a fused region raised its NaN flag.
  std::optional<TensorValueTable> run(const CpuFusionPlan* fusion) {
    values_.reserve(nodes_.size());
    for (NodeId id = 0; id < nodes_.size(); ++id) {
      const TensorNode& node = nodes_[id];
      if (fusion && id < fusion->roles.size()) {
        const FusionRole& role = fusion->roles[id];
        if (role.is_member()) {
          values_.emplace_back();
          continue;
        }
        if (auto region = role.root_region()) {
          const FusedRegion& fused = fusion->regions[*region];
          std::optional<DynamicTensor> value = fused.program.evaluate(values_);
          if (!value) return std::nullopt;
          values_.push_back(std::move(value));
          if (release_) release_consumed_values(*release_, values_, id, fused.consumed);
          continue;
        }
      }
      std::optional<DynamicTensor> value;
      if (release_) value = try_in_place(id, node);
      if (!value) value = dispatch(id, node);
      values_.push_back(std::move(*value).into_dtype(node.dtype));
      if (release_) {
        const std::vector<NodeId> operands = tensor_op_inputs(node.op);
        release_consumed_values(*release_, values_, id, operands);
        if (auto group = region_group(node.op)) {
          auto last = release_->group_last.find(*group);
          if (last != release_->group_last.end() && last->second == id) drop_group(*group);
        }
      }
    }
    return std::move(values_);
  }

 private:
  bool reusable(NodeId x, uint64_t uses) const {
    return x < nodes_.size() && release_->remaining[x] == uses && !release_->kept[x];
  }

  std::optional<DynamicTensor> try_in_place(NodeId id, const TensorNode& node) {
    const TensorOp& op = node.op;
    if (auto* reshape = std::get_if<ops::Reshape>(&op)) {
      if (!reusable(reshape->input, 1)) return std::nullopt;
      return take_value(values_, reshape->input).reshape(node.shape);
    }
    if (auto* stop = std::get_if<ops::StopGradient>(&op)) {
      if (!reusable(stop->input, 1)) return std::nullopt;
      return take_value(values_, stop->input).reshape(node.shape);
    }
    if (auto* unary = std::get_if<ops::UnaryMath>(&op)) {
      if (!reusable(unary->input, 1)) return std::nullopt;
      // A float32 buffer rounds every result to float32, which only the
      // node's own dtype may do.
      const DynamicTensor& x = value_of(values_, unary->input);
      if (x.dtype() == TensorDType::F32 && node.dtype != TensorDType::F32) return std::nullopt;
      UnaryValueFn f = unary_math::value_function(unary->kind);
      DynamicTensor taken = take_value(values_, unary->input);
      if (taken.dtype() == TensorDType::Bool) return taken.map_f64(f);
      OwnedValue owned = take_apart(std::move(taken));
      update_in_place(owned.storage, [f](size_t, double v) { return f(v); });
      return DynamicTensor::from_storage(std::move(owned.shape), std::move(owned.storage));
    }
    auto arith = arith_operands(op);
    if (!arith) return std::nullopt;
    const bool same = arith->lhs == arith->rhs;
    if (!reusable(arith->lhs, same ? 2 : 1)) return std::nullopt;
    const DynamicTensor& lhs = value_of(values_, arith->lhs);
    const DynamicTensor& rhs = value_of(values_, arith->rhs);
    // The buffer keeps the left operand's element type, so it must already be
    // the node's: a bool or a differently typed left operand takes the kernel.
    if (lhs.dtype() == TensorDType::Bool || lhs.dtype() != node.dtype) return std::nullopt;
    if (lhs.shape() != node.shape) return std::nullopt;
    if (!same && rhs.shape() != node.shape && !rhs.shape().empty()) return std::nullopt;

    const ArithOp kind = arith->op;
    // Which of two NaN operands an addition or multiplication returns depends
    // on the order the compiled code happens to use, so a lane that meets two
    // NaNs leaves the node to the general kernel, whose bits every other road
    // reproduces.
    if (!same && (kind == ArithOp::Add || kind == ArithOp::Mul) && meets_two_nans(lhs, rhs)) {
      return std::nullopt;
    }
    OwnedValue owned = take_apart(take_value(values_, arith->lhs));
    if (same) {
      // Both operands are the buffer being written: each lane reads itself.
      switch (kind) {
        case ArithOp::Add:
          update_in_place(owned.storage, [](size_t, double a) { return a + a; });
          break;
        case ArithOp::Sub:
          update_in_place(owned.storage, [](size_t, double a) { return a - a; });
          break;
        case ArithOp::Div:
          update_in_place(owned.storage, [](size_t, double a) { return a / a; });
          break;
        case ArithOp::Mul:
          update_in_place(owned.storage, [](size_t, double a) { return a * a; });
          break;
      }
    } else {
      const DynamicTensor& r = value_of(values_, arith->rhs);
      arith_in_place(kind, owned.storage, r.storage(), r.element_count() == 1);
    }
    return DynamicTensor::from_storage(std::move(owned.shape), std::move(owned.storage));
  }

  const DynamicTensor& operand(NodeId id) const { return value_of(values_, id); }

  DynamicTensor dispatch(NodeId id, const TensorNode& node) {
    return std::visit(
        Overloaded{
            [&](const ops::Input& o) -> DynamicTensor {
              auto it = inputs_.find(o.name);
              if (it == inputs_.end()) {
                throw Error(fmt::format("missing input {}", text::quoted(o.name)));
              }
              if (it->second.shape() != node.shape) {
                throw Error(fmt::format("input {} has shape {}, expected {}", text::quoted(o.name),
                                        text::shape(it->second.shape()), text::shape(node.shape)));
              }
              return it->second;
            },
            [&](const ops::ScalarConstant& o) { return DynamicTensor::filled({}, o.value); },
            [&](const ops::Constant& o) { return *o.value; },
            [&](const ops::Cast& o) { return operand(o.input); },
            [&](const ops::Add& o) { return operand(o.lhs).add(operand(o.rhs)); },
            [&](const ops::Sub& o) { return operand(o.lhs).sub(operand(o.rhs)); },
            [&](const ops::Div& o) { return operand(o.lhs).div(operand(o.rhs)); },
            [&](const ops::Mul& o) { return operand(o.lhs).mul(operand(o.rhs)); },
            [&](const ops::Greater& o) { return operand(o.lhs).greater(operand(o.rhs)); },
            [&](const ops::Compare& o) { return operand(o.lhs).compare(operand(o.rhs), o.kind); },
            [&](const ops::Where& o) {
              return DynamicTensor::where_select(operand(o.condition), operand(o.on_true),
                                                 operand(o.on_false));
            },
            [&](const ops::Region& o) { return evaluate_region(*o.region); },
            [&](const ops::Sum& o) { return operand(o.input).sum_all(); },
            [&](const ops::SumAxis& o) { return operand(o.input).reduce_axis(o.axis, 1.0); },
            [&](const ops::ExtremumAxis& o) {
              return operand(o.input).reduce_extremum_axis(o.axis, o.kind);
            },
            [&](const ops::Matmul& o) { return operand(o.lhs).matmul(operand(o.rhs)); },
            [&](const ops::Solve& o) { return operand(o.matrix).solve(operand(o.rhs)); },
            [&](const ops::Cholesky& o) { return operand(o.input).cholesky(); },
            [&](const ops::CholeskyAd& o) {
              std::vector<const DynamicTensor*> values;
              values.reserve(o.inputs.size());
              for (NodeId input : o.inputs) values.push_back(&operand(input));
              return cholesky::evaluate_with_rules(o.kind, values, true);
            },
            [&](const ops::Triangular& o) { return operand(o.input).triangular(o.lower); },
            [&](const ops::Linalg& o) { return linalg::evaluate(o.kind, operand(o.input)); },
            [&](const ops::Sqrt& o) { return operand(o.input).sqrt(); },
            [&](const ops::SqrtDerivative& o) { return operand(o.input).sqrt_derivative(o.order); },
            [&](const ops::Reshape& o) { return operand(o.input).reshape(node.shape); },
            [&](const ops::Mean& o) { return operand(o.input).mean_all(); },
            [&](const ops::MeanAxis& o) {
              const Shape& declared = nodes_[o.input].shape;
              return operand(o.input).reduce_axis(o.axis,
                                                  1.0 / static_cast<double>(declared[o.axis]));
            },
            [&](const ops::Powi& o) { return operand(o.input).powi(o.exponent); },
            [&](const ops::Transpose& o) { return operand(o.input).transpose(o.axes); },
            [&](const ops::UnaryMath& o) {
              return operand(o.input).map_f64(unary_math::value_function(o.kind));
            },
            [&](const ops::BinaryMath& o) {
              return operand(o.lhs).elementwise(operand(o.rhs),
                                                binary_math::value_function(o.kind));
            },
            [&](const ops::StopGradient& o) { return operand(o.input); },
            [&](const ops::CumSum& o) {
              return operand(o.input).cumsum_axis(o.axis, o.reverse, node.dtype);
            },
            [&](const ops::Concat& o) {
              std::vector<DynamicTensor> values;
              values.reserve(o.inputs.size());
              for (NodeId input : o.inputs) values.push_back(operand(input));
              return DynamicTensor::concat(values, o.axis);
            },
            [&](const ops::Slice& o) {
              return operand(o.input).slice_axis(o.axis, o.start, o.length);
            },
            [&](const ops::PadSlice& o) {
              return operand(o.input).pad_slice(node.shape, o.axis, o.start);
            },
            [&](const ops::Gather& o) {
              static const std::vector<uint64_t> kNone;
              return operand(o.input).gather_axis(o.indices ? *o.indices : kNone, o.axis);
            },
            [&](const ops::ScatterAdd& o) {
              static const std::vector<uint64_t> kNone;
              return operand(o.base).scatter_add_axis(
                  operand(o.updates), o.indices ? *o.indices : kNone, o.axis, node.dtype, false);
            },
            [&](const ops::Broadcast& o) {
              return operand(o.input).broadcast_to_shape(node.shape);
            },
            [&](const ops::Custom& o) { return operand(o.value); },
        },
        node.op);
  }

  // ---- region nodes ----

  TensorValueMap captures(const TensorCaptureList& list) const {
    return tensor_forward_capture_values(list, values_);
  }

  template <class Cache>
  static auto& cached(Cache& cache, uint64_t group, const char* message) {
    auto it = cache.find(group);
    if (it == cache.end()) throw Error(fmt::format(fmt::runtime(message), group));
    return it->second;
  }

  static const DynamicTensor& gradient_entry(const TensorValueMap& map, const std::string& name,
                                             const char* message) {
    auto it = map.find(name);
    if (it == map.end()) throw Error(fmt::format(fmt::runtime(message), text::quoted(name)));
    return it->second;
  }

  DynamicTensor evaluate_region(const RegionNode& region) {
    return std::visit(
        Overloaded{
            [&](const region_kind::Cond& k) {
              const bool predicate = tensor_scalar_predicate(operand(k.predicate));
              TensorValueMap capture_map = captures(region.captures);
              const TensorRegion& branch = predicate ? k.branches->on_true : k.branches->on_false;
              return branch.plan.execute_cpu(capture_map);
            },
            [&](const region_kind::While& k) {
              TensorValueMap capture_map = captures(region.captures);
              return evaluate_while_plan(*k.loop_plan, operand(k.carry), capture_map);
            },
            [&](const region_kind::Fori& k) {
              TensorValueMap capture_map = captures(region.captures);
              return evaluate_fori_plan(*k.loop_plan, operand(k.carry), capture_map);
            },
            [&](const region_kind::ForiJvp& k) {
              TensorValueMap capture_map = captures(region.captures);
              TensorValueMap tangent_map = captures(region.tangent_captures);
              return fori_plan_jvp(*k.loop_plan, operand(k.carry), operand(k.carry_tangent),
                                   capture_map, tangent_map)
                  .second;
            },
            [&](const region_kind::ForiVjp& k) {
              if (!fori_vjp_.count(k.group)) {
                TensorValueMap capture_map = captures(region.captures);
                auto result = fori_plan_value_and_vjp(*k.loop_plan, operand(k.carry), capture_map,
                                                      operand(k.output_cotangent));
                fori_vjp_.insert_or_assign(k.group, std::move(result.second));
              }
              const TensorForiVjpEvaluation& cache =
                  cached(fori_vjp_, k.group, "fori VJP group {} was not cached after evaluation");
              if (const std::string* name = k.target.external_name()) {
                return gradient_entry(cache.capture_gradients, *name,
                                      "fori VJP has no gradient for {}");
              }
              return cache.carry_gradient;
            },
            [&](const region_kind::ForiVjpJvp& k) {
              if (!fori_vjp_jvp_.count(k.group)) {
                TensorValueMap capture_map = captures(region.captures);
                TensorValueMap tangent_map = captures(region.tangent_captures);
                auto result = fori_vjp_jvp_plan_jvp(
                    *k.plan, operand(k.carry), operand(k.carry_tangent), capture_map, tangent_map,
                    operand(k.output_cotangent), operand(k.output_cotangent_tangent));
                fori_vjp_jvp_.insert_or_assign(k.group, std::move(result));
              }
              const TensorForiVjpJvpEvaluation& cache = cached(
                  fori_vjp_jvp_, k.group, "fori VJP JVP group {} was not cached after evaluation");
              const std::string* name = k.target.external_name();
              return gradient_entry(cache.values, name ? *name : k.plan->loop_plan.carry_name,
                                    "fori VJP JVP has no gradient for {}");
            },
            [&](const region_kind::Scan& k) {
              if (!scan_.count(k.group)) {
                TensorValueMap capture_map = captures(region.captures);
                scan_.insert_or_assign(
                    k.group, evaluate_scan_plan(*k.scan_plan, operand(k.carry), capture_map));
              }
              const TensorScanEvaluation& cache =
                  cached(scan_, k.group, "scan group {} was not cached after evaluation");
              return k.target == TensorScanTarget::Carry ? cache.final_carry : cache.outputs;
            },
            [&](const region_kind::ScanVjp& k) {
              if (!scan_vjp_.count(k.group)) {
                TensorValueMap capture_map = captures(region.captures);
                scan_vjp_.insert_or_assign(
                    k.group,
                    scan_plan_vjp(*k.scan_plan, operand(k.carry), capture_map,
                                  operand(k.final_carry_cotangent), operand(k.output_cotangent)));
              }
              const TensorScanVjpEvaluation& cache =
                  cached(scan_vjp_, k.group, "scan VJP group {} was not cached after evaluation");
              if (const std::string* name = k.target.external_name()) {
                return gradient_entry(cache.capture_gradients, *name,
                                      "scan VJP has no gradient for {}");
              }
              return cache.carry_gradient;
            },
            [&](const region_kind::ScanVjpJvp& k) {
              if (!scan_vjp_jvp_.count(k.group)) {
                TensorValueMap capture_map = captures(region.captures);
                TensorValueMap tangent_map = captures(region.tangent_captures);
                scan_vjp_jvp_.insert_or_assign(
                    k.group, scan_vjp_jvp_plan_jvp(
                                 *k.plan, operand(k.carry), operand(k.carry_tangent), capture_map,
                                 tangent_map, operand(k.final_carry_cotangent),
                                 operand(k.final_carry_cotangent_tangent),
                                 operand(k.output_cotangent), operand(k.output_cotangent_tangent)));
              }
              const TensorForiVjpJvpEvaluation& cache = cached(
                  scan_vjp_jvp_, k.group, "Scan VJP JVP group {} was not cached after evaluation");
              const std::string* name = k.target.external_name();
              return gradient_entry(cache.values, name ? *name : k.plan->scan_plan.carry_name,
                                    "Scan VJP JVP has no gradient for {}");
            },
        },
        region.kind);
  }

  void drop_group(uint64_t group) {
    fori_vjp_.erase(group);
    fori_vjp_jvp_.erase(group);
    scan_.erase(group);
    scan_vjp_.erase(group);
    scan_vjp_jvp_.erase(group);
  }

  std::span<const TensorNode> nodes_;
  const TensorValueMap& inputs_;
  std::optional<TensorForwardLastUses> release_;
  TensorValueTable values_;
  std::unordered_map<uint64_t, TensorForiVjpEvaluation> fori_vjp_;
  std::unordered_map<uint64_t, TensorForiVjpJvpEvaluation> fori_vjp_jvp_;
  std::unordered_map<uint64_t, TensorScanEvaluation> scan_;
  std::unordered_map<uint64_t, TensorScanVjpEvaluation> scan_vjp_;
  std::unordered_map<uint64_t, TensorForiVjpJvpEvaluation> scan_vjp_jvp_;
};

}  // namespace

TensorForwardLastUses::TensorForwardLastUses(std::span<const TensorNode> nodes,
                                             std::span<const NodeId> outputs)
    : remaining(nodes.size(), 0), kept(nodes.size(), 0) {
  for (NodeId id = 0; id < nodes.size(); ++id) {
    for (NodeId operand : tensor_op_inputs(nodes[id].op)) {
      if (operand < remaining.size()) ++remaining[operand];
    }
    if (auto group = region_group(nodes[id].op)) group_last.insert_or_assign(*group, id);
  }
  for (NodeId output : outputs) {
    if (output < kept.size()) kept[output] = 1;
  }
}

void release_consumed_values(TensorForwardLastUses& state, TensorValueTable& values, NodeId node,
                             std::span<const NodeId> operands) {
  for (NodeId operand : operands) {
    if (operand >= state.remaining.size()) continue;
    uint64_t& uses = state.remaining[operand];
    if (uses > 0) --uses;
    if (uses == 0 && !state.kept[operand] && operand < values.size()) values[operand].reset();
  }
  if (node < state.remaining.size() && state.remaining[node] == 0 && !state.kept[node] &&
      node < values.size()) {
    values[node].reset();
  }
}

TensorValueTable evaluate_tensor_nodes_fused(std::span<const TensorNode> nodes,
                                             const TensorValueMap& inputs,
                                             std::optional<std::span<const NodeId>> outputs,
                                             const fusion::CpuFusionPlan* fusion) {
  if (fusion) {
    Interpreter fused(nodes, inputs, outputs);
    if (auto table = fused.run(fusion)) return std::move(*table);
    // A fused step met two NaN operands: the whole list runs again unfused,
    // and everything the first attempt computed is discarded.
  }
  Interpreter plain(nodes, inputs, outputs);
  return std::move(*plain.run(nullptr));
}

std::vector<DynamicTensor> evaluate_tensor_nodes(std::span<const TensorNode> nodes,
                                                 const TensorValueMap& inputs) {
  TensorValueTable table = evaluate_tensor_nodes_fused(nodes, inputs, std::nullopt, nullptr);
  std::vector<DynamicTensor> values;
  values.reserve(table.size());
  for (NodeId id = 0; id < table.size(); ++id) {
    if (!table[id]) no_value(id);
    values.push_back(std::move(*table[id]));
  }
  return values;
}

// ---- plan entry points ----

DynamicTensor TensorExecutionPlan::execute_cpu(const TensorValueMap& inputs) const {
  const NodeId output = output_node_id;
  TensorValueTable table = evaluate_tensor_nodes_fused(
      *nodes, inputs, std::span<const NodeId>(&output, 1), cpu_fusion.get());
  if (output >= table.size() || !table[output]) {
    throw Error(fmt::format("output node {} has no value", output));
  }
  return std::move(*table[output]);
}

std::vector<DynamicTensor> TensorExecutionPlan::evaluate_many(const TensorValueMap& inputs) const {
  TensorValueTable table =
      evaluate_tensor_nodes_fused(*nodes, inputs, output_node_ids, cpu_fusion.get());
  std::vector<uint64_t> requests(node_count(), 0);
  for (NodeId id : output_node_ids) {
    if (id < requests.size()) ++requests[id];
  }
  std::vector<DynamicTensor> results;
  results.reserve(output_node_ids.size());
  for (NodeId id : output_node_ids) {
    if (id < requests.size()) --requests[id];
    if (id >= table.size() || !table[id]) {
      throw Error(fmt::format("output node {} has no value", id));
    }
    if (requests[id] > 0) {
      results.push_back(*table[id]);
    } else {
      results.push_back(std::move(*table[id]));
      table[id].reset();
    }
  }
  return results;
}

std::pair<DynamicTensor, DynamicTensor> TensorExecutionPlan::jvp(
    const TensorValueMap& inputs, const TensorValueMap& input_tangents) const {
  return numeric_jvp(graph_view(), output_node_id, inputs, input_tangents);
}

TensorValueMap TensorExecutionPlan::vjp(const TensorValueMap& inputs,
                                        DynamicTensor output_cotangent) const {
  return numeric_value_and_vjp(graph_view(), output_node_id, inputs, std::move(output_cotangent))
      .second;
}

std::pair<DynamicTensor, TensorValueMap> TensorExecutionPlan::value_and_vjp(
    const TensorValueMap& inputs, DynamicTensor output_cotangent) const {
  return numeric_value_and_vjp(graph_view(), output_node_id, inputs, std::move(output_cotangent));
}

std::pair<std::vector<DynamicTensor>, TensorValueMap> TensorExecutionPlan::value_and_vjp_many(
    const TensorValueMap& inputs, std::vector<DynamicTensor> cotangents) const {
  if (cotangents.size() != output_node_ids.size()) {
    throw Error(fmt::format("multi-output plan received {} cotangents, expected {}",
                            cotangents.size(), output_node_ids.size()));
  }
  std::vector<std::pair<NodeId, DynamicTensor>> pairs;
  pairs.reserve(cotangents.size());
  for (size_t i = 0; i < cotangents.size(); ++i) {
    pairs.emplace_back(output_node_ids[i], std::move(cotangents[i]));
  }
  return numeric_value_and_vjp_many(graph_view(), std::move(pairs), inputs);
}

DynamicTensor TensorExecutionPlan::hvp_scalar(std::string_view input_name,
                                              const TensorValueMap& inputs,
                                              DynamicTensor input_tangent) const {
  return numeric_hvp_scalar(graph_view(), output_node_id, input_name, inputs,
                            std::move(input_tangent));
}

std::vector<std::vector<double>> TensorExecutionPlan::hessian_scalar(
    std::string_view input_name, const TensorValueMap& inputs) const {
  return numeric_hessian_scalar(graph_view(), output_node_id, input_name, inputs);
}

}  // namespace karvel::tensor_ir
