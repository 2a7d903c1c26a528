// The differential check of batching: for a table of small graphs, the
// batched graph evaluated on a stack of B examples equals the unbatched graph
// evaluated on each example, bit for bit, for B = 1 and B = 3, with operands
// mapped on one side only, bool operands, conditionals, loops (and their
// derivative groups) and custom rules. An output that depends on no mapped
// input comes back unmapped and equals every example's value.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "plan_test_support.h"
#include "test_util.h"

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

using plan_testing::same_bits;
using F = TensorDType;

// How an input's values are made: spread values with signed zeros and
// fractions that do not round exactly, strictly positive values, symmetric
// positive definite matrices (trailing two axes), or bools.
enum class Values { Spread, Positive, Spd, Bool };

// One callee input: its name is used for the callee input, the caller input and the key in the
// value maps, and its shape is the shape of one example, without any batch axis.
struct InputSpec {
  std::string name;
  Shape shape;
  F dtype = F::F64;
  // A mapped input gets a leading batch axis in the caller and a separate value per example. An
  // unmapped one is bound once and every example reads the same value.
  bool mapped = true;
  Values values = Values::Spread;
};

using Build = std::function<std::vector<NodeId>(TensorIr&, const std::vector<NodeId>&)>;

// One row of the differential table. The build function receives the callee graph and the callee
// input NodeIds in the order of `inputs`, and returns the outputs to compare.
struct VmapCase {
  std::string name;
  std::vector<InputSpec> inputs;
  Build build;
};

// Prepends the batch axis. For example, batch 3 with shape {2, 3} gives {3, 2, 3}, and a scalar
// shape {} gives {3}.
Shape with_batch(uint64_t batch, const Shape& shape) {
  Shape out{batch};
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

// The values of `count` examples of one input stacked on a leading axis, or
// of one example when `count` is 0.
DynamicTensor make_values(const InputSpec& spec, uint64_t count, uint64_t seed) {
  // The number of elements in one example. Example b fills the block starting at b * per, which is
  // row b along the leading axis of the stacked shape.
  const uint64_t per = element_count(spec.shape);
  // A count of 0 marks an unmapped input: one example is generated, and no batch axis is added
  // when the shape is chosen below.
  const uint64_t examples = count == 0 ? 1 : count;
  std::vector<double> data(per * examples);
  for (uint64_t b = 0; b < examples; ++b) {
    for (uint64_t i = 0; i < per; ++i) {
      // t is fixed by the seed, the example and the element index, so runs repeat exactly while
      // inputs and examples still differ. For example, seed 1, b = 0 and i = 0 give t = 132.
      const double t = static_cast<double>(seed * 131 + b * 17 + i * 7 + 1);
      double v = 0;
      switch (spec.values) {
        case Values::Spread:
          v = std::sin(t) * 2.5 + (i % 5 == 3 ? -0.0 : 0.0);
          // Every element with (b + i) % 11 == 4 becomes -0.0, for example b = 0, i = 4 or b = 1,
          // i = 3. Negative zeros therefore reach the ops, and the bit-for-bit check sees any
          // change in the sign of a zero.
          if ((b + i) % 11 == 4) v = -0.0;
          break;
        case Values::Positive:
          // The range is [0.25, 1.75], so these inputs can feed sqrt, pow bases, divisors and the
          // unary math kinds that need positive operands.
          v = 0.25 + std::fabs(std::sin(t)) * 1.5;
          break;
        case Values::Bool:
          // The value is generated as 1.0 or 0.0 and turned into the input's dtype by into_dtype
          // at the end.
          v = std::sin(t) > 0.0 ? 1.0 : 0.0;
          break;
        case Values::Spd: {
          // n is the length of the trailing axis. row and col locate the element inside its
          // trailing n x n matrix: i / n % n drops the leading axes. For example, n = 3 and i = 7
          // give row 2 and col 1.
          const uint64_t n = spec.shape.back();
          const uint64_t row = (i / n) % n, col = i % n;
          // sym depends on row + col, so entries (r, c) and (c, r) are equal and the matrix is
          // symmetric. The seed and b make each input and example a different matrix.
          const double sym = std::sin(static_cast<double>(seed + b * 5 + row + col) * 0.7);
          // The diagonal is at least n + 1, while each off-diagonal entry is at most 0.3 in
          // magnitude. The symmetric matrix is strictly diagonally dominant with a positive
          // diagonal, hence positive definite, which is what cholesky and solve need.
          v = row == col ? static_cast<double>(n) + 1.0 + std::fabs(sym) : 0.3 * sym;
          break;
        }
      }
      data[b * per + i] = v;
    }
  }
  Shape shape = count == 0 ? spec.shape : with_batch(count, spec.shape);
  // Values are always generated as doubles and then converted, so F32 and Bool inputs use the same
  // formulas as F64 ones.
  return DynamicTensor(std::move(shape), std::move(data)).into_dtype(spec.dtype);
}

// Takes row b along axis 0 and reshapes away the unit axis. For example, {3, 2, 3} with b = 1 is
// sliced to {1, 2, 3} and reshaped to {2, 3}.
DynamicTensor example(const DynamicTensor& stacked, uint64_t b) {
  Shape shape(stacked.shape().begin() + 1, stacked.shape().end());
  return stacked.slice_axis(0, b, 1).reshape(std::move(shape));
}

// Builds the callee from the specs and batches it into a caller with inline_batched. It checks
// each result's mapped flag, shape and dtype, then evaluates the caller once on stacked values and
// the callee once per example, and compares them bit for bit.
void check_case(const VmapCase& c, uint64_t batch) {
  // Failures then name both the case and the batch size, because each case runs with several batch
  // sizes.
  SCOPED_TRACE(::testing::Message() << c.name << " with B = " << batch);
  TensorIr callee;
  std::vector<NodeId> callee_inputs;
  for (const InputSpec& spec : c.inputs) {
    // Callee inputs take the per-example shape. Their NodeIds, in spec order, are the `in` vector
    // that build receives.
    callee_inputs.push_back(callee.input_typed(spec.name, spec.shape, spec.dtype));
  }
  const std::vector<NodeId> outputs = c.build(callee, callee_inputs);

  // Stacked values for mapped inputs, one shared value for the others.
  TensorValueMap stacked;
  TensorIr caller;
  TensorBatchBindings bindings;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const InputSpec& spec = c.inputs[i];
    // The seed is i + 1, so two inputs of the same shape and kind still get different values.
    const uint64_t count = spec.mapped ? batch : 0;
    stacked.insert_or_assign(spec.name, make_values(spec, count, i + 1));
    // A mapped caller input has the leading batch axis and an unmapped one keeps the callee shape.
    // The mapped flag in TensorBatched tells inline_batched which is which.
    const Shape shape = spec.mapped ? with_batch(batch, spec.shape) : spec.shape;
    bindings.insert_or_assign(
        spec.name, TensorBatched{caller.input_typed(spec.name, shape, spec.dtype), spec.mapped});
  }
  // There is one result per callee output, in the same order. Each result holds the caller node
  // and whether it carries a batch axis.
  const std::vector<TensorBatched> results =
      caller.inline_batched(callee, bindings, batch, outputs);
  ASSERT_EQ(results.size(), outputs.size());

  // An output is mapped exactly when it reaches a mapped input; a region
  // reads all of its captures, but its batcher may keep a result unmapped
  // that depends on none of the mapped ones.
  bool has_region = false;
  // Checks whether any callee node holds an ops::Region op. If one does, the mapped-flag check
  // below is relaxed.
  for (const TensorNode& node : *callee.nodes) {
    has_region = has_region || std::holds_alternative<ops::Region>(node.op);
  }
  std::vector<NodeId> caller_outputs;
  for (size_t k = 0; k < outputs.size(); ++k) {
    // reach is indexed by NodeId and marks every callee node that output k depends on.
    const std::vector<bool> reach = callee.reachable_from(std::span(&outputs[k], 1));
    bool depends = false;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      // The output depends on batching if it reaches at least one input that is mapped.
      depends = depends || (c.inputs[i].mapped && reach[callee_inputs[i]]);
    }
    // With regions, only one direction is required: an output reaching no mapped input must be
    // unmapped, but a region's batcher may leave a result unmapped even though it reaches one.
    if (has_region) {
      EXPECT_TRUE(depends || !results[k].mapped) << "output " << k;
    } else {
      // Without regions, the mapped flag must match the dependency exactly.
      EXPECT_EQ(results[k].mapped, depends) << "output " << k;
    }
    const Shape& shape = callee.node(outputs[k]).shape;
    // A mapped result is the callee shape with the batch axis prepended. An unmapped result has
    // exactly the callee shape.
    EXPECT_EQ(caller.node(results[k].node).shape,
              results[k].mapped ? with_batch(batch, shape) : shape);
    EXPECT_EQ(caller.node(results[k].node).dtype, callee.node(outputs[k]).dtype);
    caller_outputs.push_back(results[k].node);
  }

  // The batched graph is compiled once and evaluated once on all stacked inputs, producing every
  // output together.
  const TensorExecutionPlan batched_plan = compile_plan(caller, caller_outputs, false).plan;
  const std::vector<DynamicTensor> batched = batched_plan.evaluate_many(stacked);
  // The unbatched callee plan is compiled once and reused for every example.
  const TensorExecutionPlan plan = compile_plan(callee, outputs, false).plan;
  for (uint64_t b = 0; b < batch; ++b) {
    TensorValueMap inputs;
    for (const InputSpec& spec : c.inputs) {
      const DynamicTensor& value = stacked.at(spec.name);
      // Each example sees the same values the batched graph saw: row b of each mapped input and
      // the whole value of each shared one.
      inputs.insert_or_assign(spec.name, spec.mapped ? example(value, b) : value);
    }
    const std::vector<DynamicTensor> want = plan.evaluate_many(inputs);
    for (size_t k = 0; k < outputs.size(); ++k) {
      // An unmapped result has no batch axis, so its single value must equal every example's
      // output.
      const DynamicTensor got = results[k].mapped ? example(batched[k], b) : batched[k];
      EXPECT_TRUE(same_bits(got, want[k])) << "output " << k << ", example " << b;
    }
  }
}

// Builds a spec with a leading batch axis. shared below builds one that every example reads
// unchanged.
InputSpec mapped(std::string name, Shape shape, F dtype = F::F64, Values values = Values::Spread) {
  return {std::move(name), std::move(shape), dtype, true, values};
}
InputSpec shared(std::string name, Shape shape, F dtype = F::F64, Values values = Values::Spread) {
  return {std::move(name), std::move(shape), dtype, false, values};
}

// A rule computing (x * y + sin(x), x * x) with residual x and an explicit
// backward and tangent graph; the call's value is its forward graph spliced.
std::shared_ptr<const TensorCustomRule> product_rule() {
  TensorIr forward;
  NodeId x = forward.input_typed("x", {3}, F::F64);
  NodeId y = forward.input_typed("y", {3}, F::F64);
  NodeId out0 = forward.add(forward.mul(x, y), forward.sin(x));
  NodeId out1 = forward.mul(x, x);
  TensorIr backward;
  NodeId res = backward.input_typed("res_x", {3}, F::F64);
  NodeId ct0 = backward.input_typed("ct0", {3}, F::F64);
  backward.input_typed("ct1", {3}, F::F64);
  NodeId dx = backward.mul(ct0, backward.cos(res));
  TensorCustomTangent tangent{TensorIr(), {"tx", std::nullopt}, {}, {}};
  NodeId tx0 = tangent.graph.input_typed("x", {3}, F::F64);
  NodeId tx = tangent.graph.input_typed("tx", {3}, F::F64);
  tangent.outputs = {tangent.graph.mul(tx, tangent.graph.cos(tx0)), tangent.graph.mul(tx, tx0)};
  return std::make_shared<const TensorCustomRule>(
      TensorCustomRule::create("product", forward, {"x", "y"}, 2, {out0, out1, x}, backward,
                               {"res_x"}, {"ct0", "ct1"}, {dx, std::nullopt}, tangent, false));
}

// Splices the rule's forward graph for x = in[0] and y = in[1], then makes the custom node from
// the spliced values and the operands. It returns the sum of both call outputs and the second
// output alone, so one output mixes the two results and the other passes a result straight
// through.
std::vector<NodeId> custom_call(TensorIr& g, const std::vector<NodeId>& in) {
  auto rule = product_rule();
  std::vector<NodeId> operands{in[0], in[1]};
  std::vector<NodeId> forward = rule->splice_forward(g, operands);
  std::vector<NodeId> calls = g.custom(rule, {forward[0], forward[1]}, operands);
  return {g.add(calls[0], calls[1]), calls[1]};
}

// A conditional over captures a: f64[3], b: f64[3] and m: bool[3] whose
// branches compute where(m, 2a + b, a) and sin(a) - b.
NodeId conditional(TensorIr& g, NodeId predicate, NodeId a, NodeId b, NodeId m) {
  // Both branches declare the same captures a, b and m, so one capture binding serves both branch
  // plans.
  auto branch = [](bool on_true) {
    TensorIr body;
    NodeId x = body.input_typed("a", {3}, F::F64);
    NodeId y = body.input_typed("b", {3}, F::F64);
    NodeId mask = body.input_typed("m", {3}, F::Bool);
    // on_false adds cast(m) * 0, which keeps m an input of that branch. Both plans therefore take
    // the same three captures.
    NodeId out =
        on_true ? body.where_select(mask, body.add(body.mul(x, body.scalar_constant(2.0)), y), x)
                : body.add(body.sub(body.sin(x), y),
                           body.mul(body.cast(mask, F::F64), body.scalar_constant(0.0)));
    // Capture shapes come from the compiled plan's input nodes, keyed by input name.
    TensorExecutionPlan plan = compile_region(body, out);
    TensorCaptureShapes captures;
    for (const auto& [name, id] : *plan.input_nodes)
      captures.emplace(name, (*plan.nodes)[id].shape);
    return TensorRegion{std::move(plan), std::move(captures)};
  };
  // Captures are bound by name to the caller's nodes. The predicate is whatever node the case
  // passes, Bool or F64, and scalar in every case here.
  return g.cond_with_captures(predicate, TensorCondExecutionPlan{branch(true), branch(false)},
                              {{"a", a}, {"b", b}, {"m", m}});
}

// A conditional whose on_true branch reads only a and whose on_false branch
// reads only b (both f64[3]).
NodeId one_sided_conditional(TensorIr& g, NodeId predicate, NodeId a, NodeId b) {
  auto branch = [](bool on_true) {
    TensorIr body;
    NodeId x = body.input_typed("a", {3}, F::F64);
    NodeId y = body.input_typed("b", {3}, F::F64);
    NodeId zero = body.scalar_constant(0.0);
    // Each branch reads its unused input only through sum times zero. Each branch plan therefore
    // takes both a and b, while its value depends on only one of them.
    NodeId out =
        on_true ? body.add(body.exp(x), body.mul(body.sum(y), zero))
                : body.add(body.mul(y, body.scalar_constant(3.0)), body.mul(body.sum(x), zero));
    // The unread branch input stays alive through a product with zero.
    return compile_region(body, out);
  };
  return g.cond_with_captures(predicate,
                              TensorCondExecutionPlan::create(branch(true), branch(false)),
                              {{"a", a}, {"b", b}});
}

// Loop bodies over a carry c: f64[2], the index i and a capture w: f64[2].
TensorExecutionPlan fori_body() {
  // The body computes c * w + i * 0.25. Its carry reads the capture w, so a mapped w reaches the
  // carry.
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId i = body.input_typed("i", {}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  return compile_region(body, body.add(body.mul(c, w), body.mul(i, body.scalar_constant(0.25))));
}

// Next carry c * 0.5 + i, per-step output sin(c) * w (the carry never reads w).
TensorExecutionPlan scan_body() {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId i = body.input_typed("i", {}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  NodeId next = body.add(body.mul(c, body.scalar_constant(0.5)), i);
  NodeId out = body.mul(body.sin(c), w);
  // The outputs are ordered next carry first, then the per-step output.
  return compile_region_many(body, std::vector<NodeId>{next, out}).plan;
}

NodeId fori_loop(TensorIr& g, NodeId carry, NodeId w) {
  // The strings "c" and "i" name the body inputs that receive the carry and the index. w is bound
  // as a capture.
  return g.fori(carry, TensorForiExecutionPlan::create(1, 4, fori_body(), "c", "i"), {{"w", w}});
}

// While sum(c) < limit: c = c * 1.5 + 0.25 (limit a capture f64[]).
TensorWhileExecutionPlan while_plan() {
  // The predicate graph computes sum(c) < limit and the body grows c. The cases feed only positive
  // carries, which grow by at least 0.25 per element each step, so the sum eventually passes the
  // limit.
  TensorIr predicate;
  NodeId pc = predicate.input_typed("c", {2}, F::F64);
  NodeId limit = predicate.input_typed("limit", {}, F::F64);
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId grown = body.add(body.mul(c, body.scalar_constant(1.5)), body.scalar_constant(0.25));
  return TensorWhileExecutionPlan::create(
      compile_region(predicate,
                     predicate.compare(predicate.sum(pc), limit, TensorComparison::Less)),
      compile_region(body, grown), "c");
}

std::vector<VmapCase> cases() {
  // Wraps a builder that returns one NodeId into a Build that returns a one-element vector.
  auto one = [](auto f) -> Build {
    return
        [f](TensorIr& g, const std::vector<NodeId>& in) { return std::vector<NodeId>{f(g, in)}; };
  };
  auto index = [](std::vector<uint64_t> v) { return karvel::testing::index_list(std::move(v)); };
  std::vector<VmapCase> table =
      {
          // ---- broadcast family ----
          {"add mapped [3] + unmapped [2, 3]",
           {mapped("a", {3}), shared("b", {2, 3})},
           one([](TensorIr& g, auto& in) { return g.add(in[0], in[1]); })},
          {"add scalars, one mapped",
           {mapped("a", {}), shared("b", {})},
           one([](TensorIr& g, auto& in) { return g.add(in[0], in[1]); })},
          {"sub, div, mul with a weak literal and an unmapped scalar",
           {mapped("a", {2, 3}), shared("s", {}, F::F64, Values::Positive)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             NodeId half = g.scalar_constant(0.5);
             // mul(s, s) reads only the unmapped input, so this output must come back unmapped.
             return std::vector<NodeId>{g.sub(in[0], half), g.div(in[0], in[1]),
                                        g.mul(in[1], in[0]), g.mul(in[1], in[1])};
           }},
          {"f32 arithmetic, mapped on the right only",
           {shared("a", {2, 1}, F::F32), mapped("b", {3}, F::F32)},
           one([](TensorIr& g, auto& in) { return g.div(in[0], g.sub(in[1], in[0])); })},
          {"greater and every comparison",
           {mapped("a", {4}), shared("b", {4})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // greater is checked next to compare with every comparison kind.
             std::vector<NodeId> out{g.greater(in[0], in[1])};
             for (auto kind : {TensorComparison::Greater, TensorComparison::GreaterEqual,
                               TensorComparison::Less, TensorComparison::LessEqual,
                               TensorComparison::Equal, TensorComparison::NotEqual}) {
               // The operands are reversed to (b, a), which puts the unmapped operand on the left.
               out.push_back(g.compare(in[1], in[0], kind));
             }
             return out;
           }},
          {"where with a mapped bool condition",
           {mapped("c", {2, 3}, F::Bool, Values::Bool), shared("t", {3}), shared("f", {2, 1})},
           one([](TensorIr& g, auto& in) { return g.where_select(in[0], in[1], in[2]); })},
          {"where with an unmapped condition and one mapped branch",
           {shared("c", {3}, F::Bool, Values::Bool), mapped("t", {2, 3}), shared("f", {})},
           one([](TensorIr& g, auto& in) { return g.where_select(in[0], in[1], in[2]); })},
          {"bool logic, mapped on one side",
           {mapped("p", {3}, F::Bool, Values::Bool), shared("q", {3}, F::Bool, Values::Bool)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // logical_not(q) depends only on the shared input, so it must stay unmapped.
             return std::vector<NodeId>{g.logical_and(in[0], in[1]), g.logical_or(in[1], in[0]),
                                        g.logical_not(in[0]), g.logical_not(in[1])};
           }},
          {"binary math, both sides",
           {mapped("a", {3}, F::F64, Values::Positive), shared("b", {2, 3})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // pow gets the positive mapped a as its base. atan2 and fmod take the mapped operand
             // as their second argument against a wider {2, 3} shared operand.
             return std::vector<NodeId>{g.pow(in[0], in[1]), g.atan2(in[1], in[0]),
                                        g.fmod(in[1], in[0])};
           }},
          {"broadcast_to", {mapped("a", {3})}, one([](TensorIr& g, auto& in) {
             // Each example broadcasts to {2, 3}, so the batched node has to produce {B, 2, 3}.
             return g.broadcast_to(in[0], {2, 3});
           })},
          {"matmul, mapped lhs and unmapped rhs",
           {mapped("a", {2, 3}), shared("b", {3, 4})},
           one([](TensorIr& g, auto& in) { return g.matmul(in[0], in[1]); })},
          {"matmul, unmapped stacked lhs and mapped rhs",
           {shared("a", {2, 2, 3}), mapped("b", {3, 4})},
           one([](TensorIr& g, auto& in) { return g.matmul(in[0], in[1]); })},
          {"matmul, both mapped",
           {mapped("a", {2, 3}, F::F32), mapped("b", {3, 2}, F::F32)},
           one([](TensorIr& g, auto& in) { return g.matmul(in[0], in[1]); })},
          // ---- unary family ----
          {"casts",
           {mapped("a", {3}), mapped("p", {3}, F::Bool, Values::Bool)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // Casting spread values to Bool includes the -0.0 entries.
             return std::vector<NodeId>{g.cast(in[0], F::F32), g.cast(in[1], F::F64),
                                        g.cast(in[0], F::Bool)};
           }},
          {"sqrt, derivatives, powi and stop_gradient",
           {mapped("a", {2, 2}, F::F64, Values::Positive)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             return std::vector<NodeId>{
                 g.sqrt(in[0]), g.push_node(ops::SqrtDerivative{in[0], 2}, {2, 2}, F::F64, false),
                 g.powi(in[0], 3), g.stop_gradient(in[0])};
           }},
          {"every unary math kind",
           {mapped("a", {4}, F::F64, Values::Positive)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             std::vector<NodeId> out;
             // The operands lie in [0.25, 1.75], so halving gives [0.125, 0.875].
             NodeId unit = g.div(in[0], g.scalar_constant(2.0));  // inside (0, 1) for arcsin
             for (int k = 0; k < kUnaryMathKindCount; ++k) {
               const auto kind = static_cast<UnaryMathKind>(k);
               // Arccosh instead gets a + 1, which lies in [1.25, 2.75].
               NodeId operand =
                   kind == UnaryMathKind::Arccosh ? g.add(in[0], g.scalar_constant(1.0)) : unit;
               // Every UnaryMathKind from 0 up to the count is converted with static_cast and
               // checked.
               out.push_back(g.unary_math(operand, kind));
             }
             return out;
           }},
          {"reshape and triangular",
           {mapped("a", {2, 3})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // Flattens {2, 3} to six elements, keeps four and reshapes them to a 2 x 2 matrix for
             // triangular.
             NodeId square = g.reshape(g.slice(g.reshape(in[0], {6}), 0, 0, 4), {2, 2});
             return std::vector<NodeId>{g.reshape(in[0], {3, 2}), g.triangular(square, true),
                                        g.triangular(square, false)};
           }},
          {"linear-algebra kinds of a symmetric matrix",
           {mapped("m", {3, 3}, F::F64, Values::Spd)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             std::vector<NodeId> out;
             for (int k = 0; k < kLinalgKindCount; ++k) {
               // Each LinalgKind from 0 up to kLinalgKindCount is applied to the same SPD input.
               out.push_back(g.linalg(in[0], static_cast<LinalgKind>(k)));
             }
             return out;
           }},
          {"cholesky", {mapped("m", {3, 3}, F::F64, Values::Spd)}, one([](TensorIr& g, auto& in) {
             return g.cholesky(in[0]);
           })},
          {"cholesky derivative, mapped matrix and unmapped direction",
           {mapped("m", {2, 2}, F::F64, Values::Spd), shared("d", {2, 2})},
           one(
               [](TensorIr& g, auto& in) {
                 // The derivative node is pushed directly, with a mapped matrix and a shared
                 // direction.
                 return g.push_node(ops::CholeskyAd{{in[0], in[1]}, CholeskyAdKind::Jvp}, {2, 2},
                                    F::F64, false);
               })},
          // ---- reductions over every axis ----
          // `Mean` is batched as a mean over one axis, which scales each element
          // before adding; see FullMeanScalesEachElement below.
          {"full sums",
           {mapped("a", {2, 3}), mapped("p", {4}, F::F32)},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // Full sums are checked for both F64 and F32 inputs.
             return std::vector<NodeId>{g.sum(in[0]), g.sum(in[1])};
           }},
          {"reductions over each axis",
           {mapped("a", {2, 3})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             std::vector<NodeId> out;
             // Both axes of the {2, 3} input each get six reductions, giving twelve outputs.
             for (int64_t axis : {0, 1}) {
               out.push_back(g.sum_axis(in[0], axis));
               out.push_back(g.mean_axis(in[0], axis));
               out.push_back(g.extremum_axis(in[0], axis, TensorExtremum::Max));
               out.push_back(g.extremum_axis(in[0], axis, TensorExtremum::Min));
               out.push_back(g.cumsum(in[0], axis, false));
               out.push_back(g.cumsum(in[0], axis, true));
             }
             return out;
           }},
          // ---- shape operations ----
          {
              "transposes",
              {mapped("a", {2, 3, 4})},
              [](TensorIr& g, const std::vector<NodeId>& in) {
                // One transpose uses an explicit permutation and the other passes nullopt.
                return std::vector<NodeId>{g.transpose(in[0], std::vector<int64_t>{2, 0, 1}),
                                           g.transpose(in[0], std::nullopt)};
              }},
          {"slice and pad_slice on each axis",
           {mapped("a", {3, 4})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             return std::vector<NodeId>{g.slice(in[0], 0, 1, 2), g.slice(in[0], 1, 2, 2),
                                        g.pad_slice(in[0], {5, 4}, 0, 1),
                                        g.pad_slice(in[0], {3, 7}, 1, 3)};
           }},
          {"concat of mapped and unmapped inputs on each axis",
           {mapped("a", {2, 3}), shared("b", {2, 3}), shared("c", {1, 3})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // The third concat reads only shared inputs, so it must stay unmapped.
             return std::vector<NodeId>{g.concat({in[0], in[1]}, 1), g.concat({in[2], in[0]}, 0),
                                        g.concat({in[1], in[2]}, 0)};
           }},
          {"gather on each axis",
           {mapped("a", {3, 4})},
           [index](TensorIr& g, const std::vector<NodeId>& in) {
             // The index {2, 0, 2} repeats row 2, so gather copies one row twice.
             return std::vector<NodeId>{g.gather(in[0], index({2, 0, 2}), 0),
                                        g.gather(in[0], index({3, 1}), 1)};
           }},
          {"scatter_add with a mapped base or mapped updates",
           {shared("base", {4, 2}), mapped("up", {3, 2}), mapped("base2", {4, 2}),
            shared("up2", {2, 2})},
           [index](TensorIr& g, const std::vector<NodeId>& in) {
             // Duplicate indices, {1, 3, 1} and {0, 0}, make scatter_add add two updates into the
             // same row. Accumulation order therefore matters for bit equality.
             return std::vector<NodeId>{g.scatter_add(in[0], in[1], index({1, 3, 1}), 0),
                                        g.scatter_add(in[2], in[3], index({0, 0}), 0)};
           }},
          // ---- linear solves ----
          {"solve, mapped matrix and unmapped rhs",
           {mapped("m", {3, 3}, F::F64, Values::Spd), shared("r", {3, 2})},
           one([](TensorIr& g, auto& in) { return g.solve(in[0], in[1]); })},
          {"solve, unmapped matrix and mapped rhs",
           {shared("m", {3, 3}, F::F64, Values::Spd), mapped("r", {3, 1})},
           one([](TensorIr& g, auto& in) { return g.solve(in[0], in[1]); })},
          {"solve, both mapped",
           {mapped("m", {2, 2}, F::F32, Values::Spd), mapped("r", {2, 2}, F::F32)},
           one([](TensorIr& g, auto& in) { return g.solve(in[0], in[1]); })},
          // ---- constants and unmapped outputs ----
          {"constants feed batched nodes; an unmapped output stays unmapped",
           {mapped("a", {2}), shared("u", {2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto tensor = std::make_shared<const DynamicTensor>(
                 DynamicTensor(Shape{2}, std::vector<double>{0.1, -3.0}));
             NodeId c = g.constant(tensor, false);
             // mul reads the mapped input and the constant. add(u, c) and u read only shared nodes
             // and must stay unmapped. in[0] returned directly must stay mapped.
             return std::vector<NodeId>{g.mul(in[0], c), g.add(in[1], c), in[0], in[1]};
           }},
          // ---- conditionals with a per-example predicate ----
          {"cond, mapped bool predicate and mapped captures",
           {mapped("a", {3}), shared("b", {3}), mapped("m", {3}, F::Bool, Values::Bool)},
           one([](TensorIr& g, auto& in) {
             // The predicate is computed from the mapped a, so it differs per example.
             NodeId predicate = g.greater(g.sum(in[0]), g.scalar_constant(0.0));
             return conditional(g, predicate, in[0], in[1], in[2]);
           })},
          {"cond, mapped floating predicate and unmapped captures",
           {mapped("p", {}), shared("a", {3}), shared("b", {3}),
            shared("m", {3}, F::Bool, Values::Bool)},
           one([](TensorIr& g, auto& in) { return conditional(g, in[0], in[1], in[2], in[3]); })},
          {"cond, unmapped predicate, one branch reads a mapped capture",
           {shared("p", {}, F::Bool, Values::Bool), mapped("a", {3}), shared("b", {3})},
           one([](TensorIr& g, auto& in) {
             // The predicate is shared but the captured a is mapped, so the result reaches
             // batching only through a branch.
             return one_sided_conditional(g, in[0], in[1], in[2]);
           })},
          {"cond, unmapped predicate, the other branch reads a mapped capture",
           {shared("p", {}, F::Bool, Values::Bool), shared("a", {3}), mapped("b", {3})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             // The negated predicate makes the two calls take opposite branches, so for either
             // predicate value one of them takes the branch that reads the mapped b.
             NodeId t = g.logical_not(in[0]);
             return std::vector<NodeId>{one_sided_conditional(g, in[0], in[1], in[2]),
                                        one_sided_conditional(g, t, in[1], in[2])};
           }},
          // ---- loops ----
          {"fori, mapped carry and unmapped capture",
           {mapped("c", {2}), shared("w", {2})},
           one([](TensorIr& g, auto& in) { return fori_loop(g, in[0], in[1]); })},
          {"fori, unmapped carry and a mapped capture that reaches it",
           {shared("c", {2}), mapped("w", {2})},
           one([](TensorIr& g, auto& in) { return fori_loop(g, in[0], in[1]); })},
          {"fori JVP, mapped tangent capture only",
           {shared("c", {2}), shared("w", {2}), shared("tc", {2}), mapped("tw", {2})},
           one([](TensorIr& g, auto& in) {
             // The arguments are the carry, the carry tangent, the plan, the captures and the
             // capture tangents. Only the tangent of w is mapped.
             return g.fori_jvp(in[0], in[2],
                               TensorForiExecutionPlan::create(1, 4, fori_body(), "c", "i"),
                               {{"w", in[1]}}, {{"w", in[3]}});
           })},
          {"fori VJP group, unmapped operands and one mapped capture",
           {shared("c", {2}), mapped("w", {2}), shared("ct", {2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto plan = TensorForiExecutionPlan::create(1, 4, fori_body(), "c", "i");
             // Both VJP nodes pass the same group value, taken as the node count before either is
             // pushed. The two targets therefore form one derivative group.
             const uint64_t group = g.node_count();
             NodeId carry = g.fori_vjp(in[0], in[2], plan, {{"w", in[1]}},
                                       TensorForiVjpTarget::carry(), group);
             NodeId w = g.fori_vjp(in[0], in[2], plan, {{"w", in[1]}},
                                   TensorForiVjpTarget::external("w"), group);
             return std::vector<NodeId>{carry, w};
           }},
          {"scan, per-step outputs mapped, carry unmapped",
           {shared("c", {2}), mapped("w", {2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto [carry, outputs] =
                 g.scan(in[0], TensorScanExecutionPlan::create(0, 3, scan_body(), "c", "i"),
                        {{"w", in[1]}});
             // The outputs are carry first and the stacked per-step outputs second. The next case
             // reverses this order.
             return std::vector<NodeId>{carry, outputs};
           }},
          {"scan, mapped carry",
           {mapped("c", {2}), shared("w", {2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto [carry, outputs] =
                 g.scan(in[0], TensorScanExecutionPlan::create(2, 4, scan_body(), "c", "i"),
                        {{"w", in[1]}});
             return std::vector<NodeId>{outputs, carry};
           }},
          {"scan VJP group, unmapped stacked cotangent",
           {mapped("c", {2}), shared("w", {2}), shared("fc", {2}), shared("oc", {3, 2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto plan = TensorScanExecutionPlan::create(0, 3, scan_body(), "c", "i");
             // The bindings are the captures, the initial carry, the final-carry cotangent and the
             // stacked per-step cotangent, with shape {3, 2} for this scan.
             TensorScanVjpBindings bindings{{{"w", in[1]}}, in[0], in[2], in[3]};
             const uint64_t group = g.node_count();
             return std::vector<NodeId>{
                 g.scan_vjp(plan, bindings, TensorScanVjpTarget::external("w"), group),
                 g.scan_vjp(plan, bindings, TensorScanVjpTarget::carry(), group)};
           }},
          {"fori VJP JVP group, mapped cotangent tangent only",
           {shared("c", {2}), shared("w", {2}), shared("tc", {2}), shared("tw", {2}),
            shared("ct", {2}), mapped("ctt", {2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto plan = TensorForiVjpJvpExecutionPlan::create(
                 TensorForiExecutionPlan::create(1, 4, fori_body(), "c", "i"),
                 "__karvel_fori_vjp_jvp_7");
             TensorForiVjpJvpBindings bindings{{{"w", in[1]}}, {{"w", in[3]}}, in[0],
                                               in[2],          in[4],          in[5]};
             const uint64_t group = g.node_count();
             return std::vector<NodeId>{
                 g.fori_vjp_jvp(plan, bindings, TensorForiVjpTarget::carry(), group),
                 g.fori_vjp_jvp(plan, bindings, TensorForiVjpTarget::external("w"), group)};
           }},
          {"scan VJP JVP group, mapped carry and unmapped stacked cotangents",
           {mapped("c", {2}), shared("w", {2}), shared("tc", {2}), mapped("tw", {2}),
            shared("fc", {2}), shared("fct", {2}), shared("oc", {3, 2}), mapped("oct", {3, 2})},
           [](TensorIr& g, const std::vector<NodeId>& in) {
             auto plan = TensorScanVjpJvpExecutionPlan::create(
                 TensorScanExecutionPlan::create(0, 3, scan_body(), "c", "i"),
                 "__karvel_scan_vjp_jvp_7");
             TensorScanVjpJvpBindings bindings{{{"w", in[1]}}, {{"w", in[3]}}, in[0], in[2],
                                               in[4],          in[5],          in[6], in[7]};
             const uint64_t group = g.node_count();
             return std::vector<NodeId>{
                 g.scan_vjp_jvp(plan, bindings, TensorScanVjpTarget::external("w"), group),
                 g.scan_vjp_jvp(plan, bindings, TensorScanVjpTarget::carry(), group)};
           }},
          {"while, per-example limit and an unmapped carry",
           {shared("c", {2}, F::F64, Values::Positive),
            mapped("limit", {}, F::F64, Values::Positive)},
           one([](TensorIr& g, auto& in) {
             // The mapped limit is scaled per example, so the stopping point of the loop can
             // differ from example to example while the carry is shared.
             NodeId limit = g.mul(in[1], g.scalar_constant(20.0));
             return g.while_loop(in[0], while_plan(), {{"limit", limit}});
           })},
          {"while, mapped carry and a shared limit",
           {mapped("c", {2}, F::F64, Values::Positive), shared("limit", {})},
           one([](TensorIr& g, auto& in) {
             // The shared limit is s * s + 6, which is at least 6. Mapped carries each run against
             // the same bound.
             NodeId limit = g.add(g.mul(in[1], in[1]), g.scalar_constant(6.0));
             return g.while_loop(in[0], while_plan(), {{"limit", limit}});
           })},
          // ---- custom rules ----
          {"custom rule, both operands mapped", {mapped("x", {3}), mapped("y", {3})}, custom_call},
          {"custom rule, one operand mapped", {shared("x", {3}), mapped("y", {3})}, custom_call},
      };
  return table;
}

TEST(VmapDifferential, BatchedGraphEqualsEveryExampleBitForBit) {
  for (const VmapCase& c : cases()) {
    // B = 1 checks a batch axis of length one, and B = 3 checks several distinct examples.
    for (uint64_t batch : {1u, 3u}) check_case(c, batch);
  }
}

// A full mean is batched as a mean over the flattened example, and a mean
// over an axis multiplies each element by 1/N before adding while a full
// mean multiplies the sum: the batched value is that of the axis form, which
// can differ from the unbatched full mean in the last bit. Likewise a full
// sum of negative zeros is -0.0 unbatched but +0.0 batched, the axis sum
// starting from +0.0.
TEST(VmapDifferential, FullMeanScalesEachElement) {
  TensorIr callee;
  NodeId a = callee.input_typed("a", {2, 3}, F::F64);
  std::vector<NodeId> outputs{callee.mean(a), callee.sum(a)};
  TensorIr caller;
  NodeId stack = caller.input_typed("a", {2, 2, 3}, F::F64);
  // results[0] is the batched mean and results[1] is the batched sum, both mapped because a is
  // mapped.
  auto results = caller.inline_batched(callee, {{"a", {stack, true}}}, 2, outputs);
  // Example 0 holds mixed values. Example 1 is all -0.0, which exposes the sign of the batched
  // sum.
  const std::vector<double> data = {0.1,  0.7,  -2.3, 1.9,  0.3,  5.5,
                                    -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  TensorValueMap inputs{{"a", DynamicTensor(Shape{2, 2, 3}, data)}};
  const auto plan = compile_plan(caller, std::vector{results[0].node, results[1].node}, false).plan;
  const std::vector<DynamicTensor> got = plan.evaluate_many(inputs);
  for (uint64_t b = 0; b < 2; ++b) {
    double mean = 0.0, sum = 0.0;
    for (uint64_t i = 0; i < 6; ++i) {
      // Reproduces the axis form: each element is multiplied by 1/6 and added to a running total
      // that starts at +0.0.
      mean = data[b * 6 + i] * (1.0 / 6.0) + mean;
      // The running sum also starts at +0.0. Since -0.0 + +0.0 is +0.0, example 1's expected sum
      // is +0.0.
      sum = data[b * 6 + i] + sum;
    }
    EXPECT_EQ(std::bit_cast<uint64_t>(got[0].storage().get(b)), std::bit_cast<uint64_t>(mean));
    EXPECT_EQ(std::bit_cast<uint64_t>(got[1].storage().get(b)), std::bit_cast<uint64_t>(sum));
  }
  // The sign is checked on its own as well: example 1's batched sum must be +0.0 even though every
  // input element is -0.0.
  EXPECT_FALSE(std::signbit(got[1].storage().get(1)));
}

}  // namespace
}  // namespace karvel::tensor_ir
