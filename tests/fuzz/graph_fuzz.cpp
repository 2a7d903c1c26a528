// Random graphs through the public builders, evaluated on every road and
// compared bit for bit: node by node on the source graph, the compiled plan
// with its fused regions, the same plan without fusion (release and keep-all
// modes), the single-output plan, the eager kernel of every node that has
// one, and the fused kernel of the source graph where it has one. Graphs hold
// region nodes too (conditionals, fori and while loops, scans) whose bodies
// are small random graphs of their own. The symbolic reverse and forward
// graphs of the output go through the same roads, bit for bit, and are
// compared with the numeric reverse and forward passes within a tolerance
// where every value is moderate. Built with clang and libFuzzer under
// AddressSanitizer and UndefinedBehaviorSanitizer (cmake -DKARVEL_FUZZ=ON;
// make fuzz). A builder that refuses its operands is skipped; a road that
// disagrees, fails where the reference succeeded, panics or crashes stops the
// run with the graph.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "tensor_ir/eager/eager_kernel.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vjp.h"

namespace {

using namespace karvel::tensor_ir;  // NOLINT(google-build-using-namespace)

// Graphs stop growing at the first value larger than this, and broadcasts
// stay within it, so that a run never spends its memory on one graph.
constexpr uint64_t kMaxElements = 1024;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values every graph meets often: NaNs of both signs (and a signalling one),
// signed zeros, infinities, subnormals of both widths, values float32 rounds,
// ties of rounding, and large magnitudes.
const double kValues[] = {kNaN,      -kNaN, std::bit_cast<double>(uint64_t{0x7ff0'0000'0000'0001}),
                          0.0,       -0.0,  kInf,
                          -kInf,     1.0,   -1.0,
                          0.5,       2.5,   -3.5,
                          1.0 / 3.0, 1e-40, 5e-324,
                          0.1,       2.0,   -2.0,
                          7.0,       1e30,  3.4028235677973366e38,
                          1e300,     0.75,  -0.25};

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : byte() % n; }
  double value() {
    const uint8_t b = byte();
    if (b < 200) return kValues[b % std::size(kValues)];
    // A raw float64 from the next eight bytes.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    return std::bit_cast<double>(bits);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

TensorDType dtype_of(uint8_t b) {
  switch (b % 3) {
    case 0:
      return TensorDType::F64;
    case 1:
      return TensorDType::F32;
    default:
      return TensorDType::Bool;
  }
}

Shape small_shape(Bytes& in) {
  Shape shape(in.below(4));
  for (uint64_t& e : shape) e = 1 + in.below(3);
  return shape;
}

DynamicTensor tensor_of(Bytes& in, const Shape& shape, TensorDType dtype) {
  std::vector<double> data(element_count(shape));
  for (double& v : data) v = in.value();
  if (dtype == TensorDType::F32 && (in.byte() & 3) == 0) {
    // Raw float32 patterns: NaN payloads of both signs, the smallest
    // subnormal, -0, the largest finite value, infinity, a rounded third.
    // No signalling NaN: the host kernels quiet one when they widen it,
    // while a node that the plan compiler settles as its operand (a cast,
    // reshape or broadcast that changes nothing) hands it on unchanged.
    const uint32_t patterns[] = {0x7fc0'1234, 0xffc0'0001, 0x7fc0'0001, 0x0000'0001,
                                 0x8000'0000, 0x7f7f'ffff, 0x7f80'0000, 0x3eaa'aaab};
    std::vector<float> floats(data.size());
    for (float& f : floats) {
      const uint8_t b = in.byte();
      f = b < 128 ? std::bit_cast<float>(patterns[b % std::size(patterns)])
                  : static_cast<float>(in.value());
    }
    return DynamicTensor::from_f32(shape, std::move(floats));
  }
  if (dtype == TensorDType::Bool) {
    // Bytes as outside data may hold them, not only 0 and 1.
    std::vector<uint8_t> bytes(data.size());
    for (uint8_t& b : bytes) b = in.byte() % 4;
    return DynamicTensor::from_bool(shape, std::move(bytes));
  }
  return DynamicTensor(shape, std::move(data)).into_dtype(dtype);
}

[[noreturn]] void report(const TensorIr& ir, const std::string& what) {
  std::fprintf(stderr, "graph fuzz: %s\n%s\n", what.c_str(), ir.lower_text().c_str());
  std::abort();
}

std::vector<uint64_t> raw_bits(const DynamicTensor& t) {
  std::vector<uint64_t> out;
  const HostTensorStorage& s = t.storage();
  if (const auto* v = s.f64()) {
    for (double x : *v) out.push_back(std::bit_cast<uint64_t>(x));
  } else if (const auto* v = s.f32()) {
    for (float x : *v) out.push_back(std::bit_cast<uint32_t>(x));
  } else if (const auto* v = s.bools()) {
    for (uint8_t x : *v) out.push_back(x);
  }
  return out;
}

void expect_same(const TensorIr& ir, const DynamicTensor& got, const DynamicTensor& want,
                 const std::string& road) {
  if (got.dtype() != want.dtype() || got.shape() != want.shape() ||
      raw_bits(got) != raw_bits(want)) {
    std::string text = road + " differs from node-by-node evaluation:";
    const auto g = raw_bits(got), w = raw_bits(want);
    for (size_t i = 0; i < std::max(g.size(), w.size()); ++i)
      text += " " + std::to_string(i < g.size() ? g[i] : 0) + "/" +
              std::to_string(i < w.size() ? w[i] : 0);
    report(ir, text);
  }
}

// ---- Region nodes ----
//
// Bodies are small graphs over the carry "c" (shape and dtype of the carry),
// the index "i" (a scalar of the carry's dtype, as the tracing helpers give
// it) and one capture "w" bound to a node of the outer graph whose shape
// broadcasts to the carry's. Every step keeps the carry's shape; the result
// is cast back to its dtype.

struct BodyInputs {
  NodeId carry;
  std::optional<NodeId> index;
  NodeId capture;
};

NodeId body_expression(TensorIr& g, Bytes& in, const BodyInputs& at, TensorDType dtype) {
  const Shape shape = g.node_shape(at.carry);
  NodeId v = at.carry;
  for (uint64_t k = 1 + in.below(4); k > 0; --k) {
    NodeId other = at.capture;
    switch (in.below(3)) {
      case 0:
        break;
      case 1:
        other = at.index.value_or(at.carry);
        break;
      default:
        other = g.scalar_constant(in.value());
    }
    switch (in.below(7)) {
      case 0:
        v = g.add(v, other);
        break;
      case 1:
        v = g.mul(v, other);
        break;
      case 2:
        v = g.sub(other, v);
        break;
      case 3:
        v = g.div(v, other);
        break;
      case 4:
        v = g.unary_math(v, static_cast<UnaryMathKind>(in.below(24)));
        break;
      case 5:
        v = g.where_select(g.greater(v, other), v, other);
        break;
      default:
        v = g.add(v, g.broadcast_to(g.sum(v), shape));
    }
  }
  if (g.node_dtype(v) != dtype) v = g.cast(v, dtype);
  return v;
}

// The capture: a node of the outer graph that broadcasts to the carry's
// shape (a scalar or one of that shape), else the carry itself.
NodeId capture_for(const TensorIr& ir, NodeId candidate, NodeId carry) {
  const Shape& shape = ir.node_shape(candidate);
  if (shape.empty() || shape == ir.node_shape(carry)) return candidate;
  return carry;
}

// Every external capture of a body bound to the one capture node.
TensorCaptureList bind_captures(const TensorCaptureShapes& captures, NodeId capture) {
  TensorCaptureList list;
  for (const auto& [name, shape] : captures) list.emplace_back(name, capture);
  return list;
}

NodeId build_cond(TensorIr& ir, Bytes& in, NodeId x, NodeId w_node, NodeId p_node) {
  const TensorDType dtype = ir.node_dtype(x);
  const auto branch = [&] {
    TensorIr g;
    const NodeId c = g.input_typed("c", ir.node_shape(x), dtype);
    const NodeId w = g.input_typed("w", ir.node_shape(w_node), ir.node_dtype(w_node));
    const std::string names[] = {"c", "w"};
    // Both branches take both inputs, read or not.
    return compile_region(g, g.retain_inputs(names, body_expression(g, in, {c, {}, w}, dtype)));
  };
  TensorExecutionPlan on_true = branch();
  TensorExecutionPlan on_false = branch();
  TensorCondExecutionPlan plan =
      TensorCondExecutionPlan::create(std::move(on_true), std::move(on_false));
  TensorCaptureList captures{{"c", x}, {"w", w_node}};
  NodeId predicate = p_node;
  if (ir.node_dtype(predicate) != TensorDType::Bool || !ir.node_shape(predicate).empty()) {
    predicate =
        ir.greater(ir.sum(ir.cast(predicate, TensorDType::F64)), ir.scalar_constant(in.value()));
  }
  return ir.cond_with_captures(predicate, std::move(plan), std::move(captures));
}

NodeId build_fori_or_scan(TensorIr& ir, Bytes& in, NodeId x, NodeId w_node, bool scan) {
  const TensorDType dtype = ir.node_dtype(x);
  TensorIr g;
  const NodeId c = g.input_typed("c", ir.node_shape(x), dtype);
  const NodeId i = g.input_typed("i", {}, dtype);
  const NodeId w = g.input_typed("w", ir.node_shape(w_node), ir.node_dtype(w_node));
  const NodeId next = body_expression(g, in, {c, i, w}, dtype);
  const uint64_t lower = in.below(3);
  const uint64_t upper = lower + in.below(4);
  if (!scan) {
    TensorForiExecutionPlan plan =
        TensorForiExecutionPlan::create(lower, upper, compile_region(g, next), "c", "i");
    TensorCaptureList captures = bind_captures(plan.external_captures, w_node);
    return ir.fori(x, std::move(plan), std::move(captures));
  }
  const NodeId output = in.byte() & 1 ? g.sum(next) : body_expression(g, in, {next, i, w}, dtype);
  const NodeId outputs[] = {next, output};
  TensorScanExecutionPlan plan =
      TensorScanExecutionPlan::create(lower, upper, compile_region_many(g, outputs).plan, "c", "i");
  TensorCaptureList captures = bind_captures(plan.external_captures, w_node);
  auto [carry, stacked] = ir.scan(x, std::move(plan), std::move(captures));
  return in.byte() & 1 ? carry : stacked;
}

// A while loop that always ends: the carry is a float64 vector whose first
// element counts the trips up to a bound of at most three; the body changes
// the rest.
NodeId build_while(TensorIr& ir, Bytes& in, NodeId x, NodeId w_node) {
  const uint64_t n = element_count(ir.node_shape(x));
  const NodeId flat = ir.reshape(ir.cast(x, TensorDType::F64), {n});
  const NodeId start = ir.reshape(ir.scalar_constant(0.0), {1});
  const NodeId carry = ir.concat({start, flat}, 0);
  const NodeId capture = ir.node_shape(w_node).empty() ? w_node : ir.sum(w_node);
  const double bound = static_cast<double>(in.below(4));

  TensorIr body;
  const NodeId c = body.input_typed("c", {n + 1}, TensorDType::F64);
  const NodeId w = body.input_typed("w", {}, ir.node_dtype(capture));
  const NodeId count = body.add(body.slice(c, 0, 0, 1), body.scalar_constant(1.0));
  const NodeId rest = body_expression(body, in, {body.slice(c, 0, 1, n), {}, w}, TensorDType::F64);
  const NodeId next = body.concat({count, rest}, 0);

  TensorIr predicate;
  const NodeId pc = predicate.input_typed("c", {n + 1}, TensorDType::F64);
  const NodeId more = predicate.compare(predicate.sum(predicate.slice(pc, 0, 0, 1)),
                                        predicate.scalar_constant(bound), TensorComparison::Less);
  TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(compile_region(predicate, more),
                                                                   compile_region(body, next), "c");
  TensorCaptureList captures = bind_captures(plan.external_captures, capture);
  return ir.while_loop(carry, std::move(plan), std::move(captures));
}

// One builder call chosen by the input; the node's id, or none when the
// builder refuses the operands.
std::optional<NodeId> build_one(TensorIr& ir, Bytes& in) {
  const uint64_t count = ir.node_count();
  // Recent nodes are picked more often, so chains grow.
  const auto pick = [&]() -> NodeId {
    const uint8_t b = in.byte();
    if (b & 1) return count - 1 - (b >> 1) % std::min<uint64_t>(count, 4);
    return (b >> 1) % count;
  };
  const auto rank_of = [&](NodeId id) { return ir.node_shape(id).size(); };
  const uint8_t op = in.byte();
  switch (op % 48) {
    case 0:
      return ir.add(pick(), pick());
    case 1:
      return ir.sub(pick(), pick());
    case 2:
      return ir.mul(pick(), pick());
    case 3:
      return ir.div(pick(), pick());
    case 4:
      return ir.greater(pick(), pick());
    case 5:
      return ir.compare(pick(), pick(), static_cast<TensorComparison>(in.below(6)));
    case 6:
      return ir.where_select(pick(), pick(), pick());
    case 7:
      return ir.logical_and(pick(), pick());
    case 8:
      return ir.logical_or(pick(), pick());
    case 9:
      return ir.logical_not(pick());
    case 10:
      return ir.isnan(pick());
    case 11:
      return ir.isfinite(pick());
    case 12:
    case 13:
    case 14:
      return ir.unary_math(pick(), static_cast<UnaryMathKind>(in.below(24)));
    case 15:
      return ir.binary_math(pick(), pick(), static_cast<BinaryMathKind>(in.below(3)));
    case 16:
      return ir.sqrt(pick());
    case 17: {
      const uint32_t exponents[] = {0, 1, 2, 3, 5, 8, 31, 0x7fff'ffff, 0x8000'0000, 0xffff'ffff};
      return ir.powi(pick(), exponents[in.below(std::size(exponents))]);
    }
    case 18:
      return ir.stop_gradient(pick());
    case 19:
      return ir.cast(pick(), dtype_of(in.byte()));
    case 20:
    case 21:
      return ir.scalar_constant(in.value());
    case 22: {
      const Shape shape = small_shape(in);
      const DynamicTensor value = tensor_of(in, shape, dtype_of(in.byte()));
      return ir.constant(std::make_shared<const DynamicTensor>(value), in.byte() & 1);
    }
    case 23: {
      // A target the operand broadcasts to: one or two leading axes, and
      // extents of 1 widened.
      const NodeId x = pick();
      Shape target = ir.node_shape(x);
      uint64_t n = element_count(target);
      const auto widen = [&](uint64_t e) {
        if (n * e > kMaxElements) return uint64_t{1};
        n *= e;
        return e;
      };
      for (uint64_t& e : target)
        if (e == 1) e = widen(1 + in.below(3));
      for (uint64_t k = in.below(3); k > 0; --k)
        target.insert(target.begin(), widen(1 + in.below(3)));
      return ir.broadcast_to(x, std::move(target));
    }
    case 24: {
      const NodeId x = pick();
      const Shape& s = ir.node_shape(x);
      Shape target{element_count(s)};
      if (in.byte() & 1) target.insert(target.begin(), 1);
      return ir.reshape(x, std::move(target));
    }
    case 25:
      return ir.sum(pick());
    case 26:
      return ir.mean(pick());
    case 27: {
      const NodeId x = pick();
      return ir.sum_axis(x, static_cast<int64_t>(in.below(rank_of(x) + 1)) - 1);
    }
    case 28: {
      const NodeId x = pick();
      return ir.mean_axis(x, static_cast<int64_t>(in.below(rank_of(x) + 1)));
    }
    case 29: {
      const NodeId x = pick();
      return ir.extremum_axis(x, static_cast<int64_t>(in.below(rank_of(x) + 1)),
                              in.byte() & 1 ? TensorExtremum::Max : TensorExtremum::Min);
    }
    case 30: {
      const NodeId x = pick();
      return ir.cumsum(x, static_cast<int64_t>(in.below(rank_of(x) + 1)), in.byte() & 1);
    }
    case 31:
      return ir.transpose(pick(), std::nullopt);
    case 32: {
      const NodeId x = pick();
      const uint64_t axis = in.below(rank_of(x) + 1);
      return ir.slice(x, axis, in.below(3), 1 + in.below(2));
    }
    case 33: {
      const NodeId a = pick();
      return ir.concat({a, pick()}, static_cast<int64_t>(in.below(rank_of(a) + 1)));
    }
    case 34: {
      const NodeId x = pick();
      auto indices = std::make_shared<std::vector<uint64_t>>(1 + in.below(3));
      for (uint64_t& i : *indices) i = in.below(3);
      return ir.gather(x, std::move(indices), in.below(rank_of(x) + 1));
    }
    case 35:
      return ir.matmul(pick(), pick());
    case 36: {
      const NodeId x = pick();
      return ir.prod_axis(x, static_cast<int64_t>(in.below(rank_of(x) + 1)));
    }
    case 37:
      return ir.triangular(pick(), in.byte() & 1);
    case 39: {
      const NodeId x = pick();
      return ir.linalg(x, static_cast<LinalgKind>(in.below(12)));
    }
    case 40:
      return ir.solve(pick(), pick());
    case 41:
      return ir.cholesky(pick());
    case 42: {
      const NodeId x = pick();
      Shape target = ir.node_shape(x);
      if (target.empty()) return std::nullopt;
      const uint64_t axis = in.below(target.size());
      const uint64_t extra = 1 + in.below(2);
      target[axis] += extra;
      return ir.pad_slice(x, std::move(target), axis, in.below(extra + 1));
    }
    case 43: {
      const NodeId base = pick();
      const Shape& shape = ir.node_shape(base);
      if (shape.empty()) return std::nullopt;
      const uint64_t axis = in.below(shape.size());
      auto indices = std::make_shared<std::vector<uint64_t>>(1 + in.below(3));
      for (uint64_t& i : *indices) i = in.below(shape[axis]);
      const NodeId updates = ir.gather(base, indices, axis);
      return ir.scatter_add(base, ir.mul(updates, pick()), std::move(indices), axis);
    }
    case 44: {
      const NodeId x = pick();
      const NodeId w = capture_for(ir, pick(), x);
      return build_cond(ir, in, x, w, pick());
    }
    case 45:
    case 46: {
      const NodeId x = pick();
      return build_fori_or_scan(ir, in, x, capture_for(ir, pick(), x), op % 48 == 46);
    }
    case 47: {
      const NodeId x = pick();
      return build_while(ir, in, x, capture_for(ir, pick(), x));
    }
    case 38: {
      const Shape shape = small_shape(in);
      return ir.input_typed("in" + std::to_string(count), shape, dtype_of(in.byte()));
    }
    default:
      return ir.scalar_constant(in.value());
  }
}

// The eager kernel standing for a node, when there is one.
std::optional<EagerKernel> eager_kernel_of(const TensorOp& op) {
  if (std::holds_alternative<ops::Add>(op)) return EagerKernel{EagerKernel::Add{}};
  if (std::holds_alternative<ops::Sub>(op)) return EagerKernel{EagerKernel::Sub{}};
  if (std::holds_alternative<ops::Mul>(op)) return EagerKernel{EagerKernel::Mul{}};
  if (std::holds_alternative<ops::Div>(op)) return EagerKernel{EagerKernel::Div{}};
  if (std::holds_alternative<ops::Greater>(op)) return EagerKernel{EagerKernel::Greater{}};
  if (const auto* c = std::get_if<ops::Compare>(&op))
    return EagerKernel{EagerKernel::Compare{c->kind}};
  if (std::holds_alternative<ops::Where>(op)) return EagerKernel{EagerKernel::Where{}};
  if (std::holds_alternative<ops::Sqrt>(op)) return EagerKernel{EagerKernel::Sqrt{}};
  if (const auto* u = std::get_if<ops::UnaryMath>(&op))
    return EagerKernel{EagerKernel::UnaryMath{u->kind}};
  if (const auto* b = std::get_if<ops::BinaryMath>(&op))
    return EagerKernel{EagerKernel::BinaryMath{b->kind}};
  if (std::holds_alternative<ops::Sum>(op)) return EagerKernel{EagerKernel::Sum{}};
  if (const auto* s = std::get_if<ops::SumAxis>(&op))
    return EagerKernel{EagerKernel::SumAxis{s->axis}};
  if (std::holds_alternative<ops::Mean>(op)) return EagerKernel{EagerKernel::Mean{}};
  if (const auto* m = std::get_if<ops::MeanAxis>(&op))
    return EagerKernel{EagerKernel::MeanAxis{m->axis}};
  if (std::holds_alternative<ops::Matmul>(op)) return EagerKernel{EagerKernel::Matmul{}};
  return std::nullopt;
}

// Every node with an eager kernel, run on the reference values of its
// operands (rank-0 operands sometimes as Python numbers).
void check_eager(const TensorIr& ir, const std::vector<DynamicTensor>& reference, Bytes& in) {
  const TensorNodeList& nodes = *ir.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const std::optional<EagerKernel> kernel = eager_kernel_of(nodes[id].op);
    if (!kernel) continue;
    const std::vector<NodeId> operand_ids = tensor_op_inputs(nodes[id].op);
    std::vector<EagerOperand> operands;
    for (NodeId operand : operand_ids) {
      const DynamicTensor& value = reference[operand];
      if (value.shape().empty() && (in.byte() & 1)) {
        operands.push_back(EagerOperand::scalar(value.storage().get(0), value.dtype()));
      } else {
        operands.push_back(EagerOperand::tensor(value));
      }
    }
    // A graph may pair operands that no eager call pairs (a weak float32
    // with a weak float64 in a comparison): the kernel refuses those, and
    // only those.
    const std::string refused =
        "eager kernel " + kernel->debug() + " does not accept these operand dtypes";
    std::optional<DynamicTensor> got;
    try {
      got = kernel->evaluate(operands);
    } catch (const karvel::Error& e) {
      const bool mixed = operands.size() >= 2 && operands[operands.size() - 1].dtype() !=
                                                     operands[operands.size() - 2].dtype();
      if (mixed && e.what() == refused) continue;
      report(ir, "eager kernel " + kernel->debug() + " of node " + std::to_string(id) +
                     " failed: " + e.what());
    }
    expect_same(ir, *got, reference[id], "eager kernel of node " + std::to_string(id));
  }
}

// The fused kernel of the source graph itself (no simplification or
// folding first), over every other node as an operand, when the output's
// region is the whole graph's only fused work.
void check_fused_kernel(const TensorIr& ir, const std::vector<DynamicTensor>& reference,
                        NodeId output) {
  std::vector<NodeId> operands;
  for (NodeId id = 0; id < output; ++id) operands.push_back(id);
  const std::optional<fusion::FusedKernel> kernel = ir.fused_kernel(output, operands);
  if (!kernel) return;
  std::vector<std::optional<fusion::ResolvedInput>> resolved;
  for (NodeId id : operands) resolved.push_back(fusion::ResolvedInput::of(reference[id]));
  try {
    // No value when a step met two NaNs: the caller then takes the host road.
    if (const std::optional<DynamicTensor> value = kernel->evaluate(resolved))
      expect_same(ir, *value, reference[output], "fused kernel");
  } catch (const karvel::Error& e) {
    report(ir, std::string("fused kernel failed: ") + e.what());
  }
}

// ---- Derivatives ----

// Whether every element is finite and of moderate size, where the symbolic
// and numeric passes, which round in different orders, stay comparable.
bool tame(const DynamicTensor& t) {
  if (t.dtype() == TensorDType::Bool) return true;
  for (uint64_t i = 0; i < element_count(t.shape()); ++i) {
    const double v = t.storage().get(i);
    if (!std::isfinite(v) || std::abs(v) > 1e3) return false;
  }
  return true;
}

// Tangents and cotangents of moderate size, so that the comparison with the
// numeric passes is reached whenever the graph's own values are moderate.
DynamicTensor direction_of(Bytes& in, const Shape& shape, TensorDType dtype) {
  const double steps[] = {0.5, -0.25, 1.0, -2.0, 0.125, 3.0, -0.75, 1.5};
  std::vector<double> data(element_count(shape));
  for (double& v : data) v = steps[in.below(std::size(steps))];
  return DynamicTensor(shape, std::move(data)).into_dtype(dtype);
}

// Symbolic and numeric derivatives agree within a tolerance scaled by the
// larger magnitude; a graph with any float32 value rounds far more, also
// where its output is widened to float64.
void expect_close(const TensorIr& ir, const DynamicTensor& symbolic, const DynamicTensor& numeric,
                  const std::string& what) {
  // The passes may give a zero derivative in different float dtypes (a
  // comparison's tangent is float64 zeros in the numeric pass): values are
  // compared, not dtypes.
  if (symbolic.shape() != numeric.shape()) {
    report(ir, what + ": symbolic and numeric results differ in shape");
  }
  if (!tame(symbolic) || !tame(numeric)) return;
  bool narrow = false;
  for (const TensorNode& node : *ir.nodes) narrow = narrow || node.dtype == TensorDType::F32;
  const double tolerance = narrow ? 1e-3 : 1e-9;
  for (uint64_t i = 0; i < element_count(symbolic.shape()); ++i) {
    const double a = symbolic.storage().get(i), b = numeric.storage().get(i);
    if (std::abs(a - b) > tolerance * (1.0 + std::max(std::abs(a), std::abs(b)))) {
      char text[96];
      std::snprintf(text, sizeof text, ": symbolic %.17g against numeric %.17g at element ", a, b);
      report(ir, what + text + std::to_string(i));
    }
  }
}

void run_roads(const TensorIr& ir, const std::vector<NodeId>& outputs, const TensorValueMap& inputs,
               Bytes& in, bool derivatives);

// The symbolic reverse and forward graphs of the output, on every road bit for
// bit; against the numeric passes where the graph's values are moderate. A
// transform that refuses the graph (an operation without a rule) is skipped.
void check_derivatives(const TensorIr& ir, NodeId output, const TensorValueMap& inputs,
                       const std::vector<DynamicTensor>& reference, Bytes& in) {
  const TensorNode& out = ir.node(output);
  if (out.dtype == TensorDType::Bool) return;
  std::map<std::string, std::string, std::less<>> tangent_names;
  TensorValueMap tangents;
  for (const TensorNode& node : *ir.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input == nullptr || node.dtype == TensorDType::Bool) continue;
    tangent_names.emplace(input->name, input->name + "__tangent");
    tangents.insert_or_assign(input->name, direction_of(in, node.shape, node.dtype));
  }
  if (tangent_names.empty()) return;
  bool moderate = true;
  for (const DynamicTensor& value : reference) moderate = moderate && tame(value);

  const std::string cotangent_name = "__cotangent";
  const DynamicTensor cotangent = direction_of(in, out.shape, out.dtype);
  std::optional<SymbolicVjp> vjp;
  try {
    vjp = ir.symbolic_vjp(output, cotangent_name);
  } catch (const karvel::Error&) {
  }
  if (vjp && !vjp->gradients.empty()) {
    std::vector<NodeId> gradients;
    for (const auto& [name, id] : vjp->gradients) gradients.push_back(id);
    TensorValueMap with_cotangent = inputs;
    with_cotangent.insert_or_assign(cotangent_name, cotangent);
    run_roads(vjp->graph, gradients, with_cotangent, in, false);
    if (moderate) {
      try {
        const std::vector<DynamicTensor> symbolic =
            evaluate_tensor_nodes(*vjp->graph.nodes, with_cotangent);
        const TensorValueMap numeric = ir.vjp(output, inputs, cotangent);
        for (const auto& [name, id] : vjp->gradients) {
          const auto found = numeric.find(name);
          if (found == numeric.end()) report(ir, "numeric reverse pass has no gradient of " + name);
          expect_close(ir, symbolic[id], found->second, "gradient of " + name);
        }
      } catch (const karvel::Error&) {
        // A numeric pass may refuse what the symbolic one builds (or the
        // reverse); only values both give are compared.
      }
    }
  }

  std::optional<SymbolicJvp> jvp;
  const NodeId requested[] = {output};
  try {
    jvp = ir.symbolic_jvp_many_with_tangent_inputs(requested, tangent_names);
  } catch (const karvel::Error&) {
  }
  if (!jvp) return;
  TensorValueMap with_tangents = inputs;
  for (const auto& [name, value] : tangents)
    with_tangents.insert_or_assign(name + "__tangent", value);
  std::vector<NodeId> results = jvp->value_outputs;
  results.insert(results.end(), jvp->tangent_outputs.begin(), jvp->tangent_outputs.end());
  run_roads(jvp->graph, results, with_tangents, in, false);
  if (!moderate) return;
  try {
    const std::vector<DynamicTensor> symbolic =
        evaluate_tensor_nodes(*jvp->graph.nodes, with_tangents);
    const auto [value, tangent] = ir.jvp(output, inputs, tangents);
    expect_close(ir, symbolic[jvp->tangent_outputs[0]], tangent, "tangent");
  } catch (const karvel::Error&) {
  }
}

void run_roads(const TensorIr& ir, const std::vector<NodeId>& outputs, const TensorValueMap& inputs,
               Bytes& in, bool derivatives) {
  std::optional<std::vector<DynamicTensor>> reference;
  try {
    reference = evaluate_tensor_nodes(*ir.nodes, inputs);
  } catch (const karvel::Error&) {
    // Some node of the graph has no value (a kernel refused it). The other
    // roads still run, for crashes and panics, but nothing is compared: a
    // plan evaluates only what its outputs need.
  }
  const auto attempt = [&](const char* road, auto&& f) {
    try {
      f();
    } catch (const karvel::Error& e) {
      if (reference) report(ir, std::string(road) + " failed: " + e.what());
    }
  };
  attempt("compile", [&] {
    const TensorExecutionPlan plan = compile_plan(ir, outputs, false).plan;
    const std::vector<NodeId>& ids = plan.output_node_ids;
    attempt("fused plan", [&] {
      const std::vector<DynamicTensor> fused = plan.evaluate_many(inputs);
      for (size_t i = 0; reference && i < outputs.size(); ++i)
        expect_same(ir, fused[i], (*reference)[outputs[i]], "fused plan");
    });
    attempt("plan without fusion", [&] {
      const TensorValueTable unfused =
          evaluate_tensor_nodes_fused(*plan.nodes, inputs, ids, nullptr);
      for (size_t i = 0; reference && i < outputs.size(); ++i) {
        if (!unfused[ids[i]]) report(ir, "plan without fusion has no output value");
        expect_same(ir, *unfused[ids[i]], (*reference)[outputs[i]], "plan without fusion");
      }
    });
    attempt("plan in keep-all mode", [&] {
      const std::vector<DynamicTensor> all = evaluate_tensor_nodes(*plan.nodes, inputs);
      for (size_t i = 0; reference && i < outputs.size(); ++i)
        expect_same(ir, all[ids[i]], (*reference)[outputs[i]], "plan in keep-all mode");
    });
  });
  attempt("single-output plan", [&] {
    const DynamicTensor single = compile_cpu(ir, outputs[0]).evaluate(inputs);
    if (reference) expect_same(ir, single, (*reference)[outputs[0]], "single-output plan");
  });
  if (reference) {
    check_eager(ir, *reference, in);
    check_fused_kernel(ir, *reference, outputs[0]);
    if (derivatives) check_derivatives(ir, outputs[0], inputs, *reference, in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  TensorIr ir;
  TensorValueMap inputs;
  // One to three inputs first, so every operation has operands.
  for (uint64_t k = 1 + in.below(3); k > 0; --k) {
    const Shape shape = small_shape(in);
    const TensorDType dtype = dtype_of(in.byte());
    const std::string name = "x" + std::to_string(ir.node_count());
    ir.input_typed(name, shape, dtype);
    inputs.insert_or_assign(name, tensor_of(in, shape, dtype));
  }
  for (uint64_t steps = 0; steps < 32 && !in.empty(); ++steps) {
    try {
      const uint64_t before = ir.node_count();
      const std::optional<NodeId> id = build_one(ir, in);
      // An input declared on the way gets its value here.
      if (id && ir.node_count() == before + 1) {
        if (const auto* input = std::get_if<ops::Input>(&(*ir.nodes)[*id].op)) {
          const TensorNode& node = (*ir.nodes)[*id];
          inputs.insert_or_assign(input->name, tensor_of(in, node.shape, node.dtype));
        }
      }
      if (id && element_count(ir.node_shape(*id)) > kMaxElements) break;
    } catch (const karvel::Error&) {
      // The builder refused these operands: try the next operation.
    }
  }
  std::vector<NodeId> outputs{ir.node_count() - 1};
  for (uint64_t k = in.below(3); k > 0; --k) outputs.push_back(in.below(ir.node_count()));
  run_roads(ir, outputs, inputs, in, true);
  return 0;
}
