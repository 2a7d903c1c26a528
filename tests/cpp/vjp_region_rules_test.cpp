// The symbolic building blocks and the rules of region nodes as graph
// builders: node sequences, generated names, group numbers and refusals.
// Values of differentiated regions are checked by the oracle.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region_rules.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using F = TensorDType;

// Flattens a tensor's storage into doubles in row-major order.
std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

// Builds a body graph from named inputs and compiles the outputs the callback returns into a
// region plan. An input named m is always bool, while every other input takes dtype.
TensorExecutionPlan body_plan(
    const std::vector<std::pair<std::string, Shape>>& inputs,
    const std::function<std::vector<NodeId>(TensorIr&, const std::vector<NodeId>&)>& build,
    F dtype = F::F64) {
  TensorIr g;
  std::vector<NodeId> ids;
  for (const auto& [name, shape] : inputs) {
    ids.push_back(g.input_typed(name, shape, name == "m" ? F::Bool : dtype));
  }
  std::vector<NodeId> outputs = build(g, ids);
  return compile_region_many(g, outputs).plan;
}

// c * w + i, over [0, 3).
TensorForiExecutionPlan fori_plan(bool with_capture = true) {
  std::vector<std::pair<std::string, Shape>> inputs{{"c", {2}}, {"i", {}}};
  if (with_capture) inputs.emplace_back("w", Shape{2});
  // Without the capture the body is sin(c) + i, so the loop has no external inputs.
  TensorExecutionPlan body = body_plan(inputs, [with_capture](TensorIr& g, const auto& v) {
    NodeId next = with_capture ? g.mul(v[0], v[2]) : g.sin(v[0]);
    return std::vector<NodeId>{g.add(next, v[1])};
  });
  // Carry c and index i run from 0 up to 3.
  return TensorForiExecutionPlan::create(0, 3, body, "c", "i");
}

// Counts region nodes whose op name matches, for example cond, fori or fori_vjp.
size_t count_regions(const TensorIr& g, std::string_view op_name) {
  size_t n = 0;
  for (const TensorNode& node : *g.nodes) {
    auto* region = std::get_if<ops::Region>(&node.op);
    n += region && region->region->op_name() == op_name;
  }
  return n;
}

TEST(SymbolicBlocks, ReduceToShape) {
  TensorIr g;
  NodeId x = g.input_typed("x", {4, 2, 3}, F::F64);
  // A target of higher rank is refused before any node is built.
  EXPECT_EQ(error_message([&] {
              symbolic_reduce_to_shape(g, x, {4, 2, 3}, {2, 1, 3, 5});
            }),
            "cannot symbolically reduce tensor shape [4, 2, 3] to higher-rank shape [2, 1, 3, 5]");
  // The trailing [3] matches but the 3 before it cannot come from [4, 2] by summing, so the shape
  // is refused.
  EXPECT_EQ(error_message([&] {
              symbolic_reduce_to_shape(g, x, {4, 2, 3}, {3, 3});
            }),
            "cannot symbolically reduce tensor shape [4, 2, 3] to [3, 3]");
  // Both refusals left the graph as just its input.
  EXPECT_EQ(g.node_count(), 1u);
  // [4, 2, 3] to [1, 3]: the target's 1 sums axis 1, the extra leading axis 0 is summed away, and
  // a reshape restores the 1.
  symbolic_reduce_to_shape(g, x, {4, 2, 3}, {1, 3});
  EXPECT_EQ(g.lower_text().substr(g.lower_text().find("%1 =")),
            "%1 = sum(%0, axis=1) : tensor<4x3xf64>\n"
            "%2 = sum(%1, axis=0) : tensor<3xf64>\n"
            "%3 = reshape(%2) : tensor<1x3xf64>");
  TensorIr h;
  NodeId y = h.input_typed("y", {2, 3}, F::F64);
  // An equal shape still appends one reshape and no sum.
  symbolic_reduce_to_shape(h, y, {2, 3}, {2, 3});
  EXPECT_EQ(h.node_count(), 2u);
  EXPECT_TRUE(std::holds_alternative<ops::Reshape>(h.node(1).op));
}

TEST(SymbolicBlocks, SmallBuilders) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3, 4}, F::F32);
  NodeId v = g.input_typed("v", {2}, F::F64);
  // zeros: one node for a scalar, two otherwise; the weak float64 zero yields
  // to a strong float32 operand.
  NodeId z0 = symbolic_zero_tangent(g, {});
  EXPECT_TRUE(g.node(z0).weak);
  EXPECT_EQ(g.node(z0).dtype, F::F64);
  EXPECT_EQ(g.node(g.add(x, z0)).dtype, F::F32);
  const size_t before = g.node_count();
  // Unlike the scalar zero, filling a shaped tensor takes two nodes.
  symbolic_full_like(g, x, 0.0);
  EXPECT_EQ(g.node_count(), before + 2);
  // accumulate: the first contribution is stored, the second is added on the right.
  SymbolicCotangentTable table(3);
  symbolic_accumulate(g, table, 1, v);
  EXPECT_EQ(table[1], std::optional<NodeId>(v));
  NodeId w = g.input_typed("w", {2}, F::F64);
  symbolic_accumulate(g, table, 1, w);
  auto* add = std::get_if<ops::Add>(&g.node(*table[1]).op);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->lhs, v);
  EXPECT_EQ(add->rhs, w);
  // transpose_last_two and expand_reduced_axis.
  NodeId t = symbolic_transpose_last_two(g, x, {2, 3, 4});
  EXPECT_EQ(std::get<ops::Transpose>(g.node(t).op).axes, (std::vector<uint64_t>{0, 2, 1}));
  EXPECT_EQ(error_message([&] { symbolic_transpose_last_two(g, v, {2}); }),
            "symbolic VJP matmul requires rank-two operands, got shape [2]");
  NodeId reduced = g.input_typed("r", {2, 4}, F::F32);
  // A [2, 4] tensor reduced at axis 1 is expanded back to x's [2, 3, 4].
  NodeId e = symbolic_expand_reduced_axis(g, reduced, x, 1);
  EXPECT_EQ(g.node(e).shape, (Shape{2, 3, 4}));
  // Axis 3 is out of range for rank 3.
  EXPECT_EQ(error_message([&] { symbolic_expand_reduced_axis(g, reduced, x, 3); }),
            "cannot expand symbolic reduced axis 3 for shape [2, 3, 4]");
  NodeId wrong = g.input_typed("q", {2, 3}, F::F32);
  // [2, 3] is not [2, 3, 4] with axis 1 removed.
  EXPECT_EQ(error_message([&] { symbolic_expand_reduced_axis(g, wrong, x, 1); }),
            "cannot expand symbolic reduced tensor shape [2, 3] along axis 1 to [2, 3, 4]");
}

TEST(SymbolicBlocks, PackedPairs) {
  TensorIr g;
  NodeId a = g.input_typed("a", {3}, F::F64);
  NodeId b = g.input_typed("b", {3}, F::F64);
  // Two [3] tensors are packed into one [2, 3] tensor, and unpacking recovers each exactly.
  NodeId packed = symbolic_pack_tensor_pair(g, a, b, {3});
  EXPECT_EQ(g.node(packed).shape, (Shape{2, 3}));
  auto [first, second] = symbolic_unpack_tensor_pair(g, packed, {3});
  TensorValueMap inputs{{"a", DynamicTensor(Shape{3}, {1, 2, 3})},
                        {"b", DynamicTensor(Shape{3}, {4, 5, 6})}};
  EXPECT_EQ(values_of(oracle::evaluate(g, first, inputs)), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(values_of(oracle::evaluate(g, second, inputs)), (std::vector<double>{4, 5, 6}));
  NodeId stacked = g.input_typed("s", {5, 2, 3}, F::F64);
  // The axis form takes [5, 2, 3] to two [5, 3] halves, the pair axis sitting after the leading 5.
  auto [s0, s1] = symbolic_unpack_tensor_pair_axis(g, stacked, {5, 3});
  EXPECT_EQ(g.node(s1).shape, (Shape{5, 3}));
  NodeId flat = g.input_typed("f", {15, 2}, F::F64);
  const size_t before = g.node_count();
  EXPECT_EQ(error_message([&] {
              // A [15, 2] tensor has the right element count for [2, 5, 3] but not the layout, and
              // is refused.
              symbolic_unpack_tensor_pair_axis(g, flat, {5, 3});
            }),
            "symbolic tensor pair slice has an invalid component shape");
  // The refusal comes after four nodes were appended, so callers cannot rely on the graph being
  // left unchanged.
  EXPECT_EQ(g.node_count(), before + 4);
}

TEST(SymbolicBlocks, CloneWithInputReplacements) {
  TensorIr source;
  NodeId x = source.input_typed("x", {2}, F::F64);
  source.input_typed("unused", {2}, F::F64);
  auto rule = karvel::testing::named_rule("r");
  NodeId squared = source.mul(x, x);
  NodeId call = source.push_custom_group(rule, {{0, squared}}, {x})[0];
  NodeId out = source.add(call, x);
  TensorIr target;
  NodeId a = target.input_typed("a", {2}, F::F64);
  // Every input of the source needs a replacement, even one no node reads.
  EXPECT_EQ(error_message([&] {
              symbolic_clone_with_input_replacements(target, *source.nodes, out, {{"x", a}});
            }),
            "symbolic Fori JVP is missing input replacement \"unused\"");
  TensorIr fresh;
  NodeId fa = fresh.input_typed("a", {2}, F::F64);
  EXPECT_EQ(error_message([&] {
              // An output id beyond the source is refused before anything is copied.
              symbolic_clone_with_input_replacements(fresh, *source.nodes, 99, {{"x", fa}});
            }),
            "node 99 does not exist");
  EXPECT_EQ(fresh.node_count(), 1u);
  // Two copies into one graph: independent nodes and distinct custom groups,
  // each numbered by its first copied member.
  std::map<std::string, NodeId, std::less<>> replacements{{"x", fa}, {"unused", fa}, {"extra", 0}};
  NodeId first = symbolic_clone_with_input_replacements(fresh, *source.nodes, out, replacements);
  NodeId second = symbolic_clone_with_input_replacements(fresh, *source.nodes, out, replacements);
  EXPECT_NE(first, second);
  std::vector<uint64_t> groups;
  for (NodeId id = 0; id < fresh.node_count(); ++id) {
    if (auto* c = std::get_if<ops::Custom>(&fresh.node(id).op)) {
      groups.push_back(c->group);
      // Each copied custom node's group equals its own id in the target.
      EXPECT_EQ(c->group, id);
    }
  }
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_NE(groups[0], groups[1]);
  // An output that is an input is its replacement.
  EXPECT_EQ(symbolic_clone_with_input_replacements(fresh, *source.nodes, x, replacements), fa);
}

// A scan with two outputs is one group of two region nodes, carry and stacked. Cloning it twice
// must give each copy a group of its own.
TEST(SymbolicBlocks, CopiesOfALoopGroupGetTheirOwnGroups) {
  TensorExecutionPlan body = body_plan({{"c", {2}}, {"i", {}}}, [](TensorIr& g, const auto& v) {
    return std::vector<NodeId>{g.add(v[0], v[1]), g.sum(v[0])};
  });
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(0, 3, body, "c", "i");
  TensorIr source;
  NodeId c = source.input_typed("c", {2}, F::F64);
  auto [final_carry, stacked] = source.scan(c, plan, {});
  NodeId out = source.add(source.sum(final_carry), source.sum(stacked));
  TensorIr target;
  NodeId x = target.input_typed("x", {2}, F::F64);
  std::map<std::string, NodeId, std::less<>> replacements{{"c", x}};
  NodeId first = symbolic_clone_with_input_replacements(target, *source.nodes, out, replacements);
  NodeId second = symbolic_clone_with_input_replacements(target, *source.nodes, out, replacements);
  std::vector<std::pair<NodeId, uint64_t>> members;
  for (NodeId id = 0; id < target.node_count(); ++id) {
    if (auto* r = std::get_if<ops::Region>(&target.node(id).op)) {
      members.emplace_back(id, std::get<region_kind::Scan>(r->region->kind).group);
    }
  }
  ASSERT_EQ(members.size(), 4u);
  // Members come in pairs: each pair's group is the id of its first member, so the two copies
  // never share a group.
  EXPECT_EQ(members[0].second, members[0].first);
  EXPECT_EQ(members[1].second, members[0].first);
  EXPECT_EQ(members[2].second, members[2].first);
  EXPECT_EQ(members[3].second, members[2].first);
  // Each copy evaluates as the source does: the groups do not share a result.
  TensorValueMap inputs{{"x", DynamicTensor(Shape{2}, {1.0, 2.0})}};
  // first + 10 * second; each copy evaluates to 20, so the total is 220.
  NodeId both = target.add(first, target.mul(second, target.scalar_constant(10.0)));
  // Carries [1, 2] -> [1, 2] -> [2, 3] -> [4, 5]; outputs 3, 3, 5: 9 + 11 = 20.
  EXPECT_EQ(values_of(oracle::evaluate(target, both, inputs)), (std::vector<double>{220.0}));
}

TEST(SymbolicRegionBodies, CondTangentNames) {
  TensorExecutionPlan plan =
      body_plan({{"a", {}}, {"m", {}}, {"x", {}}, {"P_tangent_0", {}}}, [](TensorIr& g, auto v) {
        NodeId s = g.add(g.add(v[0], v[2]), v[3]);
        return std::vector<NodeId>{g.where_select(v[1], s, v[0])};
      });
  TensorRegion region = TensorRegion::create(plan);
  // Float inputs are named in input order and each takes its own index. Bool inputs take none, and
  // a name already present as a body input gets a trailing underscore.
  SymbolicTangentNames names = symbolic_cond_tangent_names(region, "P");
  // Name order: P_tangent_0 (a capture itself), a, m (bool, skipped), x.
  EXPECT_EQ(names,
            (SymbolicTangentNames{
                {"P_tangent_0", "P_tangent_0_"}, {"a", "P_tangent_1"}, {"x", "P_tangent_2"}}));
}

TEST(SymbolicRegionBodies, DerivativePlansKeepEveryInput) {
  // The body reads only a; the value and tangent plans still take a, b and
  // every tangent input, and the gradient plans every input and the cotangent.
  TensorIr body;
  NodeId a = body.input_typed("a", {2}, F::F64);
  body.input_typed("b", {2}, F::F64);
  body.input_typed("m", {2}, F::Bool);
  TensorExecutionPlan plan = karvel::testing::plan_over(body, {body.sin(a)});
  auto [value, tangent] = symbolic_jvp_region(plan, SymbolicTangentNames{{"a", "ta"}, {"b", "tb"}});
  for (const TensorExecutionPlan* p : {&value, &tangent}) {
    for (const char* name : {"a", "b", "m", "ta", "tb"}) {
      EXPECT_TRUE(p->input_nodes->contains(name)) << name;
    }
  }
  // With no tangent names the tangent plan still has the output shape [2].
  auto [zero_value, zero_tangent] = symbolic_jvp_region(plan, {});
  EXPECT_EQ(zero_tangent.output_shape(), (Shape{2}));
  SymbolicPlanMap gradients = symbolic_vjp_region(plan, "ct");
  ASSERT_EQ(gradients.size(), 2u);  // a and b, not the bool m
  for (const auto& [name, gradient] : gradients) {
    for (const char* input : {"a", "b", "m", "ct"}) {
      EXPECT_TRUE(gradient.input_nodes->contains(input)) << name << " " << input;
    }
  }
}

TEST(RegionRules, CondReverseEmitsOneConditionalPerFloatCapture) {
  // The branch body is x * y plus an input whose name is the one the reverse rule generates for
  // node 6.
  TensorExecutionPlan branch = body_plan(
      {{"x", {2}}, {"y", {2}}, {"__karvel_cond_vjp_cotangent_6", {2}}},
      [](TensorIr& g, auto v) { return std::vector<NodeId>{g.add(g.mul(v[0], v[1]), v[2])}; });
  TensorCondExecutionPlan plan = TensorCondExecutionPlan::create(branch, branch);
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId y = g.input_typed("y", {2}, F::F64);
  NodeId z = g.input_typed("z", {2}, F::F64);
  NodeId p = g.compare(g.sum(x), g.scalar_constant(0.0), TensorComparison::Greater);
  // Node 6 is the cond node, so its cotangent input name clashes and takes "_".
  ASSERT_EQ(g.node_count(), 6u);
  NodeId cond =
      g.cond_with_captures(p, plan, {{"y", y}, {"x", x}, {"__karvel_cond_vjp_cotangent_6", z}});
  SymbolicVjp v = g.symbolic_vjp(g.sum(g.mul(cond, x)), "ct");
  EXPECT_EQ(count_regions(v.graph, "cond"), 4u);  // the clone, then y, x, z gradients
  size_t with_cotangent = 0;
  for (const TensorNode& node : *v.graph.nodes) {
    if (auto* r = std::get_if<ops::Region>(&node.op)) {
      auto* k = std::get_if<region_kind::Cond>(&r->region->kind);
      with_cotangent +=
          k && k->branches->on_true.captures.contains("__karvel_cond_vjp_cotangent_6_");
    }
  }
  // The three gradient conds capture the renamed cotangent; the cloned value cond does not.
  EXPECT_EQ(with_cotangent, 3u);
  TensorValueMap inputs{{"x", DynamicTensor(Shape{2}, {1, 2})},
                        {"y", DynamicTensor(Shape{2}, {3, 4})},
                        {"z", DynamicTensor(Shape{2}, {5, 6})},
                        {"ct", DynamicTensor(Shape{}, {1.0})}};
  // d/dx sum((x*y + z) * x) = 2xy + z; d/dy = x^2.
  EXPECT_EQ(values_of(oracle::evaluate(v.graph, v.gradients.at("x"), inputs)),
            (std::vector<double>{11, 22}));
  EXPECT_EQ(values_of(oracle::evaluate(v.graph, v.gradients.at("y"), inputs)),
            (std::vector<double>{1, 4}));
}

// The fori's reverse pass emits one ForiVjp member for the carry and one per float capture. Both
// members are pushed before any Add accumulates them into slots that already hold a cotangent.
TEST(RegionRules, ForiReverseMembersPrecedeTheirAdds) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  NodeId loop = g.fori(x, fori_plan(), {{"w", w}});
  // x and w feed later nodes too, so both slots already hold a cotangent
  // when the loop is visited.
  NodeId out = g.sum(g.add(g.mul(loop, x), w));
  SymbolicVjp v = g.symbolic_vjp(out, "ct");
  std::vector<NodeId> members;
  std::vector<uint64_t> groups;
  std::optional<NodeId> first_add_after;
  for (NodeId id = 0; id < v.graph.node_count(); ++id) {
    auto* region = std::get_if<ops::Region>(&v.graph.node(id).op);
    if (region) {
      if (auto* k = std::get_if<region_kind::ForiVjp>(&region->region->kind)) {
        members.push_back(id);
        groups.push_back(k->group);
      }
    } else if (!members.empty() && !first_add_after &&
               std::holds_alternative<ops::Add>(v.graph.node(id).op)) {
      first_add_after = id;
    }
  }
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1], members[0] + 1);  // no Add between the members
  ASSERT_TRUE(first_add_after.has_value());
  EXPECT_GT(*first_add_after, members[1]);
  // The group is the fori node's source id.
  EXPECT_EQ(groups, (std::vector<uint64_t>{loop, loop}));
  // Without captures: one member.
  TensorIr h;
  NodeId hx = h.input_typed("x", {2}, F::F64);
  SymbolicVjp one = h.symbolic_vjp(h.fori(hx, fori_plan(false), {}), "ct");
  EXPECT_EQ(count_regions(one.graph, "fori_vjp"), 1u);
}

TEST(RegionRules, ForwardModeOfForiAndScanAndWhileShapes) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  NodeId loop = g.fori(x, fori_plan(), {{"w", w}});
  // The loop value is rebuilt as a fori region and its tangent as a separate fori_jvp region.
  auto [graph, value, tangent] = g.symbolic_jvp(loop, "w");
  EXPECT_EQ(count_regions(graph, "fori"), 1u);
  EXPECT_EQ(count_regions(graph, "fori_jvp"), 1u);
  // A scan over [4] carries and [3] outputs in 5 steps: packed [2, 4] carry,
  // [5, 2, 3] stacked pairs, [5, 3] value and tangent.
  TensorExecutionPlan body =
      body_plan({{"c", {4}}, {"i", {}}, {"s", {3}}}, [](TensorIr& g2, const auto& v) {
        return std::vector<NodeId>{g2.mul(v[0], g2.sum(v[2])), g2.mul(v[2], v[1])};
      });
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(0, 5, body, "c", "i");
  TensorIr h;
  NodeId c = h.input_typed("c", {4}, F::F64);
  NodeId s = h.input_typed("s", {3}, F::F64);
  auto [final_carry, stacked] = h.scan(c, plan, {{"s", s}});
  SymbolicJvp jvp = h.symbolic_jvp_many_with_tangent_inputs(
      std::vector<NodeId>{final_carry, stacked}, SymbolicTangentNames{{"s", "ds"}});
  EXPECT_EQ(count_regions(jvp.graph, "scan"), 2u);  // one new group of two nodes
  // The stacked tangent keeps the [5, 3] shape of the stacked values.
  EXPECT_EQ(jvp.graph.node(jvp.tangent_outputs[1]).shape, (Shape{5, 3}));
  const TensorScanExecutionPlan* packed = nullptr;
  for (const TensorNode& node : *jvp.graph.nodes) {
    if (auto* r = std::get_if<ops::Region>(&node.op)) {
      if (auto* k = std::get_if<region_kind::Scan>(&r->region->kind)) {
        packed = k->scan_plan.get();
        // The packed outputs node stacks value and tangent as [5, 2, 3].
        if (k->target == TensorScanTarget::Outputs) EXPECT_EQ(node.shape, (Shape{5, 2, 3}));
      }
    }
  }
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->carry_name, "__karvel_scan_jvp_carry");
  // The packed carry stacks value and tangent of the [4] carry into [2, 4].
  EXPECT_EQ(packed->carry_shape(), (Shape{2, 4}));
  // Body inputs in name order c, i, s: c takes _0, i none, s _2.
  const std::string prefix = "__karvel_scan_jvp_" + std::to_string(stacked - 1);
  EXPECT_TRUE(packed->external_captures.contains(prefix + "_tangent_2"));
  // The captured s itself stays an external input beside its tangent.
  EXPECT_TRUE(packed->external_captures.contains("s"));
}

TEST(RegionRules, ForwardModeOfWhileNamesAndPacks) {
  // The loop continues while sum(x) < b; the body computes 2x + a.
  TensorExecutionPlan predicate = body_plan({{"x", {3}}, {"b", {}}}, [](TensorIr& g, auto v) {
    return std::vector<NodeId>{g.compare(g.sum(v[0]), v[1], TensorComparison::Less)};
  });
  TensorExecutionPlan body = body_plan({{"x", {3}}, {"a", {3}}}, [](TensorIr& g, auto v) {
    return std::vector<NodeId>{g.add(g.mul(v[0], g.scalar_constant(2.0)), v[1])};
  });
  TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(predicate, body, "x");
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, F::F64);
  NodeId a = g.input_typed("a", {3}, F::F64);
  NodeId b = g.input_typed("b", {}, F::F64);
  NodeId loop = g.while_loop(x, plan, {{"a", a}, {"b", b}});
  auto [graph, value, tangent] = g.symbolic_jvp(loop, "a");
  const TensorWhileExecutionPlan* packed = nullptr;
  for (const TensorNode& node : *graph.nodes) {
    if (auto* r = std::get_if<ops::Region>(&node.op)) {
      if (auto* k = std::get_if<region_kind::While>(&r->region->kind)) {
        packed = k->loop_plan.get();
        // The while region carries value and tangent packed as [2, 3].
        EXPECT_EQ(node.shape, (Shape{2, 3}));
      }
    }
  }
  ASSERT_NE(packed, nullptr);
  // Generated names use the while node's id.
  const std::string region = "__karvel_while_jvp_" + std::to_string(loop);
  EXPECT_EQ(packed->carry_name, region + "_carry");
  // a, b, x in name order: a is _0 (read by the body), b is read by the
  // predicate only, x is the carry.
  EXPECT_TRUE(packed->external_captures.contains(region + "_tangent_0"));
  EXPECT_TRUE(packed->external_captures.contains("b"));
  TensorValueMap inputs{{"x", DynamicTensor(Shape{3}, {0.5, 0.5, 0.5})},
                        {"a", DynamicTensor(Shape{3}, {0.1, 0.2, 0.3})},
                        {"b", DynamicTensor(Shape{}, {5.0})}};
  // Two steps: x -> 2x + a -> 4x + 3a (sum 6.6 >= 5); d/da along ones = 3.
  EXPECT_EQ(values_of(oracle::evaluate(graph, tangent, inputs)), (std::vector<double>{3, 3, 3}));
}

TEST(RegionRules, ReverseModeRefusesWhileLoops) {
  TensorExecutionPlan predicate = body_plan({{"x", {}}}, [](TensorIr& g, auto v) {
    return std::vector<NodeId>{g.compare(v[0], g.scalar_constant(3.0), TensorComparison::Less)};
  });
  TensorExecutionPlan body = body_plan({{"x", {}}}, [](TensorIr& g, auto v) {
    return std::vector<NodeId>{g.add(v[0], g.scalar_constant(1.0))};
  });
  TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(predicate, body, "x");
  TensorIr g;
  NodeId x = g.input_typed("x", {}, F::F64);
  NodeId loop = g.while_loop(x, plan, {});
  // A while loop cannot be reversed, so a cotangent that reaches it is refused with advice to use
  // forward mode or a bounded fori.
  EXPECT_EQ(error_message([&] { g.symbolic_vjp(loop, "ct"); }),
            "reverse-mode differentiation through while_loop is not supported because its trip "
            "count is data dependent; use forward mode (jvp) or rewrite it as a bounded fori_loop "
            "whose body masks finished iterations with where");
  // Without a cotangent the loop is only rebuilt.
  NodeId other = g.mul(x, x);
  EXPECT_NO_THROW(g.symbolic_vjp_many(
      std::vector<std::pair<NodeId, SymbolicCotangent>>{{other, SymbolicCotangent::ones()}}));
}

TEST(RegionRules, SecondOrderRuleMessages) {
  // Composes the fixed message for reverse mode over a loop's reverse pass, appending the inner
  // reason.
  EXPECT_STREQ(symbolic_loop_vjp_reverse_error("inner").what(),
               "reverse mode over a loop's reverse pass (a Hessian through the loop) "
               "differentiates the loop body in forward mode: inner");
  // A ForiJvp capture without a tangent capture of the same name is reported
  // after the carry member is pushed and before the second-order plan is built.
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId dx = g.input_typed("dx", {2}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  NodeId dw = g.input_typed("dw", {2}, F::F64);
  // A fori JVP with capture w and tangent capture dw becomes node 4.
  NodeId jvp = g.fori_jvp(x, dx, fori_plan(), {{"w", w}}, {{"w", dw}});
  // Source ids 0 to 4 map to the same ids in the copied target.
  SymbolicValueMap values{0, 1, 2, 3, jvp};
  SymbolicCotangentTable table(5);
  TensorIr target = g;
  // The tangent list names v, not w, so capture w has no tangent. One fori_vjp member is already
  // in the target when the error is raised.
  EXPECT_EQ(error_message([&] {
              symbolic_vjp_fori_jvp(target, "ns", {{"w", 2}}, {{"v", 3}}, values, 0, 1, 4,
                                    fori_plan(), table);
            }),
            "fori JVP capture \"w\" has no tangent");
  EXPECT_EQ(count_regions(target, "fori_vjp"), 1u);
  EXPECT_EQ(error_message([&] {
              // Node 9 lies outside the five-entry value map.
              symbolic_vjp_fori_jvp(target, "ns", {{"w", 2}}, {{"w", 3}}, values, 0, 9, 4,
                                    fori_plan(), table);
            }),
            "node 9 has no symbolic value");
}

// Group 7 has a carry member and a capture member, and a third node is a carry member of group 8.
// The direction collects cotangents from group 7 only.
TEST(RegionRules, LoopDirectionTakesCotangentsOfTheGroup) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  NodeId y = g.input_typed("y", {2}, F::F64);
  TensorForiExecutionPlan plan = fori_plan();
  NodeId carry = g.fori_vjp(x, y, plan, {{"w", w}}, TensorForiVjpTarget::carry(), 7);
  NodeId capture = g.fori_vjp(x, y, plan, {{"w", w}}, TensorForiVjpTarget::external("w"), 7);
  NodeId foreign = g.fori_vjp(x, y, plan, {{"w", w}}, TensorForiVjpTarget::carry(), 8);
  TensorIr target;
  NodeId tx = target.input_typed("x", {2}, F::F64);
  NodeId tw = target.input_typed("w", {2}, F::F64);
  NodeId cotangent = target.input_typed("g", {2}, F::F64);
  // Source ids 0 and 1 map to target x and w. The three loop nodes and y have no value in the
  // target.
  SymbolicValueMap values{
      tx, tw, kNoSymbolicNode, kNoSymbolicNode, kNoSymbolicNode, kNoSymbolicNode};
  SymbolicCotangentTable table(6);
  table[capture] = cotangent;
  // The group 8 carry member holds a cotangent, but it belongs to another group and is ignored.
  table[foreign] = tx;
  SymbolicLoopDirection d = symbolic_loop_vjp_direction(target, g, values, 7, x, {{"w", w}}, table);
  // No member of group 7 targeting the carry has a cotangent: zeros like x.
  EXPECT_TRUE(std::holds_alternative<ops::Broadcast>(target.node(d.carry_direction).op));
  EXPECT_EQ(d.capture_directions, (TensorCaptureList{{"w", cotangent}}));
  // The capture value is w translated through the value map to tw.
  EXPECT_EQ(d.capture_values, (TensorCaptureList{{"w", tw}}));
  (void)carry;
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

TEST(ScanOutputStacking, StepsStackOnANewLeadingAxis) {
  auto stack = [](std::vector<DynamicTensor> steps) {
    return stack_scan_outputs(std::move(steps));
  };
  // An empty list of steps is refused.
  EXPECT_EQ(error_message([&] { stack({}); }), "scan requires at least one output");
  // A single [3] step becomes [1, 3]: a new leading axis of length one.
  EXPECT_EQ(stack({DynamicTensor(Shape{3}, {1, 2, 3})}).shape(), (Shape{1, 3}));
  // Scalar steps stack to a vector of their count.
  DynamicTensor scalars = stack({DynamicTensor(Shape{}, {1}), DynamicTensor(Shape{}, {2})});
  EXPECT_EQ(scalars.shape(), (Shape{2}));
  std::vector<DynamicTensor> steps;
  for (int k = 0; k < 5; ++k) {
    steps.push_back(
        DynamicTensor(Shape{2, 2}, {10.0 * k, 10.0 * k + 1, 10.0 * k + 2, 10.0 * k + 3}));
  }
  DynamicTensor stacked = stack(steps);
  EXPECT_EQ(stacked.shape(), (Shape{5, 2, 2}));
  // Element (3, 1, 0) sits at 3 * 4 + 1 * 2 = 14 and holds 10 * 3 + 2 = 32.
  EXPECT_EQ(values_of(stacked)[3 * 4 + 1 * 2 + 0], 32.0);  // element (3, 1, 0)
  // Equal element counts under another shape are read in row-major order;
  // another count is refused; float32 steps stack as float64.
  DynamicTensor mixed = stack(
      {DynamicTensor(Shape{2, 2}, {1, 2, 3, 4}), DynamicTensor::from_f32(Shape{4}, {5, 6, 7, 8})});
  EXPECT_EQ(mixed.shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(mixed.dtype(), F::F64);
  EXPECT_EQ(values_of(mixed), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The [3] step cannot be reshaped to the first step's [2] with its leading 1, hence the [1, 2]
  // in the message.
  EXPECT_EQ(error_message([&] {
              stack({DynamicTensor(Shape{2}, {1, 2}), DynamicTensor(Shape{3}, {1, 2, 3})});
            }),
            "cannot reshape tensor with 3 elements to shape [1, 2]");
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

// Lists the region nodes of one kind with their ids, in ascending id order.
template <class Kind>
std::vector<std::pair<NodeId, const Kind*>> regions_of(const TensorIr& g) {
  std::vector<std::pair<NodeId, const Kind*>> out;
  for (NodeId id = 0; id < g.node_count(); ++id) {
    if (auto* r = std::get_if<ops::Region>(&g.node(id).op)) {
      if (auto* k = std::get_if<Kind>(&r->region->kind)) out.emplace_back(id, k);
    }
  }
  return out;
}

// Forward mode over a reverse-pass group: two ForiVjp members of group 3 are separated by an
// unrelated sin node. The JVP still rebuilds them as one value group and one tangent group.
TEST(RegionRules, ForwardModeOverAReversePassGroup) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  NodeId y = g.input_typed("y", {2}, F::F64);
  TensorForiExecutionPlan plan = fori_plan();
  NodeId carry = g.fori_vjp(x, y, plan, {{"w", w}}, TensorForiVjpTarget::carry(), 3);
  g.sin(x);
  NodeId capture = g.fori_vjp(x, y, plan, {{"w", w}}, TensorForiVjpTarget::external("w"), 3);
  NodeId out = g.add(carry, capture);
  SymbolicJvp jvp = g.symbolic_jvp_many_with_tangent_inputs(std::vector<NodeId>{out},
                                                            SymbolicTangentNames{{"w", "dw"}});
  auto values = regions_of<region_kind::ForiVjp>(jvp.graph);
  auto tangents = regions_of<region_kind::ForiVjpJvp>(jvp.graph);
  ASSERT_EQ(values.size(), 2u);
  ASSERT_EQ(tangents.size(), 2u);
  // One plan per group, named for the first member reached; the value nodes
  // form one group numbered by the first of them, the tangent nodes another
  // numbered by the node right after it.
  EXPECT_EQ(tangents[0].first, values[0].first + 1);
  for (const auto& [id, kind] : values) EXPECT_EQ(kind->group, values[0].first);
  for (const auto& [id, kind] : tangents) {
    EXPECT_EQ(kind->group, tangents[0].first);
    // The tangent plan's namespace uses the id of the carry member, the first one reached.
    EXPECT_EQ(kind->plan->name_space, "__karvel_fori_vjp_jvp_" + std::to_string(carry));
  }
  EXPECT_TRUE(values[0].second->target.is_carry());
  EXPECT_EQ(*tangents[1].second->target.external_name(), "w");
}

TEST(RegionRules, ReverseModeOverAForwardPass) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId dx = g.input_typed("dx", {2}, F::F64);
  NodeId jvp = g.fori_jvp(x, dx, fori_plan(false), {}, {});
  SymbolicVjp v = g.symbolic_vjp(jvp, "ct");
  // One ForiVjp (the tangent's cotangent), a zero like the cotangent, one
  // ForiVjpJvp (the carry's cotangent), each in its own group.
  auto reverse = regions_of<region_kind::ForiVjp>(v.graph);
  auto second = regions_of<region_kind::ForiVjpJvp>(v.graph);
  ASSERT_EQ(reverse.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(reverse[0].second->group, reverse[0].first);
  EXPECT_EQ(second[0].second->group, second[0].first);
  EXPECT_EQ(v.gradients.at("dx"), reverse[0].first);
  EXPECT_EQ(v.gradients.at("x"), second[0].first);
  // The second-order plan's namespace uses the id of the fori JVP node.
  EXPECT_EQ(second[0].second->plan->name_space, "__karvel_fori_jvp_vjp_" + std::to_string(jvp));
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

TEST(RegionRules, LoopTangentNamesAvoidClashes) {
  // Scan body inputs in name order: R_tangent_0 (a capture), c (the carry),
  // i (the index), j. The candidates count every input, the index included.
  const std::string region = "__karvel_scan_jvp_3";
  TensorExecutionPlan body =
      body_plan({{region + "_tangent_0", {}}, {"c", {2}}, {"i", {}}, {"j", {}}},
                [](TensorIr& g, const auto& v) {
                  NodeId next = g.mul(g.add(v[1], v[2]), g.add(v[0], v[3]));
                  return std::vector<NodeId>{next, g.sum(v[1])};
                });
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(0, 2, body, "c", "i");
  TensorIr g;
  NodeId k = g.input_typed("k", {}, F::F64);
  NodeId c = g.input_typed("c", {2}, F::F64);
  NodeId j = g.input_typed("j", {}, F::F64);
  auto [final_carry, stacked] = g.scan(c, plan, {{region + "_tangent_0", k}, {"j", j}});
  // The scan's first member is node 3, so the generated prefix __karvel_scan_jvp_3 collides with
  // the captured input name.
  ASSERT_EQ(final_carry, 3u);
  SymbolicJvp jvp = g.symbolic_jvp_many_with_tangent_inputs(std::vector<NodeId>{final_carry},
                                                            SymbolicTangentNames{{"j", "dj"}});
  auto scans = regions_of<region_kind::Scan>(jvp.graph);
  ASSERT_FALSE(scans.empty());
  const TensorCaptureShapes& externals = scans[0].second->scan_plan->external_captures;
  EXPECT_TRUE(externals.contains(region + "_tangent_0_"));  // the clash takes "_"
  EXPECT_TRUE(externals.contains(region + "_tangent_3"));   // j, after the index
  EXPECT_FALSE(externals.contains(region + "_tangent_2"));  // the index has none
  // A body input named like the packed carry cannot be re-created.
  TensorExecutionPlan clash = body_plan(
      {{"__karvel_scan_jvp_carry", {}}, {"c", {2}}, {"i", {}}}, [](TensorIr& g2, const auto& v) {
        return std::vector<NodeId>{g2.mul(v[1], v[0]), g2.sum(v[1])};
      });
  TensorScanExecutionPlan bad = TensorScanExecutionPlan::create(0, 2, clash, "c", "i");
  TensorIr h;
  NodeId hc = h.input_typed("c", {2}, F::F64);
  NodeId hs = h.input_typed("s", {}, F::F64);
  NodeId scan = h.scan(hc, bad, {{"__karvel_scan_jvp_carry", hs}}).first;
  // Forward mode is refused because creating the packed carry input would duplicate an existing
  // name.
  EXPECT_EQ(error_message([&] { h.symbolic_jvp(scan, "c"); }),
            "input \"__karvel_scan_jvp_carry\" already exists");
}

}  // namespace
}  // namespace karvel::tensor_ir
