// Compiling a scalar graph into a CPU plan: pruning, dense renumbering,
// merging of repeated single-operand nodes, the compile messages, and the
// plan's own evaluation entry points.

#include <gtest/gtest.h>

#include <cmath>

#include "scalar_trace_test_util.h"

namespace karvel::trace {
namespace {

using matrix::testing::m;
using matrix::testing::message;
using matrix::testing::op_names;

TEST(TraceGraphPlan, PrunesAndRenumbers) {
  TraceGraph graph;
  TraceMatrix a = graph.add_input("a", 1, 2);
  TraceMatrix b = graph.add_input("b", 1, 2);
  TraceMatrix c = graph.add_input("c", 1, 2);
  TraceMatrix d = a.try_add(b);
  d.try_mul(c);
  // From a and b only the add is reached; c and the mul recorded after d are pruned.
  CpuExecutionPlan plan = graph.compile_cpu(d.node_id);
  EXPECT_EQ(plan.nodes.size(), 3u);
  // output_node_id keeps the graph's id 3, while output_index is the add's position 2 in the
  // renumbered plan.
  EXPECT_EQ(plan.output_node_id, 3u);
  EXPECT_EQ(plan.output_index, 2u);
  EXPECT_EQ(op_names(plan.nodes), (std::vector<std::string>{"input", "input", "add"}));
  // Only the inputs the output reaches are needed.
  EXPECT_EQ(plan.evaluate({{"a", m({{1, 2}})}, {"b", m({{3, 4}})}}).data,
            (std::vector<double>{4, 6}));
  CpuExecutionPlan input_only = graph.compile_cpu(c.node_id);
  EXPECT_EQ(input_only.nodes.size(), 1u);
  // The lone plan node still keeps c's graph id 2.
  EXPECT_EQ(input_only.output_node_id, 2u);
  // The graph holds nodes 0 to 4.
  EXPECT_EQ(message([&] { graph.compile_cpu(5); }), "output node 5 does not exist");
  // Later recording does not reach an existing plan.
  a.try_exp();
  // The plan keeps its own node list, so the exp recorded after compilation does not appear in it.
  EXPECT_EQ(plan.nodes.size(), 3u);
}

TEST(TraceGraphPlan, MergesRepeatedSingleOperandNodes) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 1);
  TraceMatrix out = x.try_exp().try_add(x.try_exp());
  CpuExecutionPlan plan = graph.compile_cpu(out.node_id);
  EXPECT_EQ(op_names(plan.nodes), (std::vector<std::string>{"input", "exp", "add"}));
  // The second exp merges into the first, so both add operands point at plan node 1.
  EXPECT_EQ(trace_op_inputs(plan.nodes[2].op), (std::vector<NodeId>{1, 1}));
  // Merging cascades through renumbered operands.
  TraceMatrix cascade = x.try_exp().try_tanh().try_mul(x.try_exp().try_tanh());
  // Once the second exp is renumbered onto the first, the two tanh nodes have the same operand and
  // merge as well.
  EXPECT_EQ(op_names(graph.compile_cpu(cascade.node_id).nodes),
            (std::vector<std::string>{"input", "exp", "tanh", "mul"}));
  // powf merges only on identical exponent bits.
  TraceMatrix same = x.try_powf(2.0).try_add(x.try_powf(2.0));
  EXPECT_EQ(graph.compile_cpu(same.node_id).nodes.size(), 3u);
  TraceMatrix signed_zero = x.try_powf(0.0).try_add(x.try_powf(-0.0));
  // 0.0 and -0.0 compare equal as doubles but differ in bits, so both powf nodes stay: input, two
  // powf, add.
  EXPECT_EQ(graph.compile_cpu(signed_zero.node_id).nodes.size(), 4u);
  // Two-operand nodes, reductions and constants never merge.
  TraceMatrix sums = x.try_add(x).try_mul(x.try_add(x));
  // Input, both adds, then the mul: four nodes.
  EXPECT_EQ(graph.compile_cpu(sums.node_id).nodes.size(), 4u);
  TraceMatrix reductions = x.try_sum(0).try_add(x.try_sum(0));
  EXPECT_EQ(graph.compile_cpu(reductions.node_id).nodes.size(), 4u);
  TraceMatrix constants = x.try_scalar_constant(1).try_add(x.try_scalar_constant(1));
  // Constants name no operand, so x is not reached and is pruned; the two unmerged constants and
  // the add make three.
  EXPECT_EQ(graph.compile_cpu(constants.node_id).nodes.size(), 3u);
  // Same kind and operand but another recorded shape: two reshapes stay.
  TraceGraph shaped;
  TraceMatrix v = shaped.add_input("v", 1, 2);
  TraceMatrix outer = v.try_reshape(2, 1).try_matmul(v.try_reshape(1, 2));
  EXPECT_EQ(op_names(shaped.compile_cpu(outer.node_id).nodes),
            (std::vector<std::string>{"input", "reshape", "reshape", "matmul"}));
}

TEST(TraceGraphPlan, InconsistentNodeListsAreReported) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 1);
  TraceMatrix y = x.try_exp();
  // Only node 0 has a new id, so any other operand fails to remap.
  std::map<NodeId, NodeId> ids{{0, 0}};
  EXPECT_EQ(message([&] {
              remap_trace_op(op::Add{0, 4}, ids);
            }),
            "trace node 4 was not remapped before its consumer");
  EXPECT_EQ(message([&] {
              // Operands are checked in order, so 7 is reported before 8.
              remap_trace_op(op::Concat{{0, 0, 7, 8}, 0}, ids);
            }),
            "trace node 7 was not remapped before its consumer");
  // Remapping changes only the operand id and leaves the exponent as it was.
  TraceOp renamed = remap_trace_op(op::Powf{0, 2.5}, {{0, 9}});
  EXPECT_EQ(std::get<op::Powf>(renamed).input, 9u);
  EXPECT_EQ(std::get<op::Powf>(renamed).exponent, 2.5);
  // A graph whose output refers past the end.
  graph.lock_state([](TraceGraphState& state) { state.nodes[1].op = op::Exp{5}; });
  EXPECT_EQ(message([&] { graph.compile_cpu(y.node_id); }), "trace node 5 does not exist");
}

TEST(TraceGraphPlan, DerivativeEntryPointsCheckTheCotangentFirst) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 1);
  TraceMatrix y = x.try_mul(x);
  CpuExecutionPlan plan = graph.compile_cpu(y.node_id);
  // The input map is empty, yet the shape of the cotangent is what fails, so it is checked before
  // any input is read.
  EXPECT_EQ(message([&] { plan.evaluate_vjp_cpu({}, PyMatrix::filled(1, 2, 1)); }),
            "output cotangent shape (1, 2) does not match output shape (2, 1)");
  EXPECT_EQ(message([&] { plan.evaluate_value_and_vjp_cpu({}, PyMatrix::filled(1, 2, 1)); }),
            "output cotangent shape (1, 2) does not match output shape (2, 1)");
  MatrixMap at{{"x", m({{3}, {-2}})}};
  // y = x * x with tangent 1: values {9, 4} and tangents 2·x·1 = {6, -4}.
  auto [value, tangent] = plan.evaluate_jvp_cpu(at, {{"x", m({{1}, {1}})}});
  EXPECT_EQ(value.data, (std::vector<double>{9, 4}));
  EXPECT_EQ(tangent.data, (std::vector<double>{6, -4}));
  auto [same_value, gradients] = plan.evaluate_value_and_vjp_cpu(at, m({{1}, {1}}));
  EXPECT_EQ(same_value.data, value.data);
  // With an all-ones cotangent the gradient of x * x is 2x, {6, -4}, keyed by the input's name.
  EXPECT_EQ(gradients.at("x").data, (std::vector<double>{6, -4}));
}

}  // namespace
}  // namespace karvel::trace
