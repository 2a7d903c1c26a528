// Recording into a scalar trace graph: ids, operand lists, the shape rules
// and their messages, the same-graph rule, the node sequences of scalar
// division and powers, and the poisoned lock.

#include <gtest/gtest.h>

#include <cmath>

#include "scalar_trace_test_util.h"

namespace karvel::trace {
namespace {

using matrix::testing::message;
using matrix::testing::op_names;

TEST(TraceGraphRecord, InputsAndOperandLists) {
  TraceGraph graph;
  TraceMatrix a = graph.add_input("x", 2, 3);
  // Repeated names are accepted; each call records a new node with the next id.
  TraceMatrix b = graph.add_input("x", 2, 3);
  // An empty name and a zero-row shape are both accepted.
  TraceMatrix empty = graph.add_input("", 0, 5);
  EXPECT_EQ(a.node_id, 0u);
  EXPECT_EQ(b.node_id, 1u);
  EXPECT_EQ(empty.rows, 0u);
  TraceMatrix square = a.try_mul(a);
  TraceMatrix joined = TraceMatrix::try_concat(std::vector<TraceMatrix>{a, a, b}, 0);
  std::vector<TraceNode> nodes = graph.nodes();
  EXPECT_EQ(trace_op_inputs(nodes[square.node_id].op), (std::vector<NodeId>{0, 0}));
  // Operand lists keep order and repeats: a twice, then b.
  EXPECT_EQ(trace_op_inputs(nodes[joined.node_id].op), (std::vector<NodeId>{0, 0, 1}));
  EXPECT_TRUE(trace_op_inputs(nodes[0].op).empty());
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].id, i);
}

TEST(TraceGraphRecord, ElementwiseShapes) {
  TraceGraph graph;
  auto in = [&](uint64_t r, uint64_t c) { return graph.add_input("v", r, c); };
  struct Case {
    uint64_t lr, lc, rr, rc, r, c;
  };
  for (const Case& k :
       std::vector<Case>{{2, 3, 1, 3, 2, 3}, {2, 1, 1, 3, 2, 3}, {1, 3, 0, 3, 0, 3}}) {
    TraceMatrix sum = in(k.lr, k.lc).try_add(in(k.rr, k.rc));
    EXPECT_EQ(sum.rows, k.r);
    EXPECT_EQ(sum.cols, k.c);
  }
  const size_t before = graph.nodes().size();
  EXPECT_EQ(message([&] { in(2, 3).try_sub(in(3, 2)); }),
            "incompatible trace sub shapes: (2, 3) and (3, 2)");
  // A refused operation records no node of its own; only the two input nodes made for it remain.
  EXPECT_EQ(graph.nodes().size(), before + 2);  // the two inputs, nothing more
  // The inner dimensions must match: 3 columns against 2 rows.
  EXPECT_EQ(message([&] { in(2, 3).try_matmul(in(2, 3)); }),
            "incompatible trace matmul shapes: (2, 3) x (2, 3)");
  TraceMatrix product = in(2, 3).try_matmul(in(3, 4));
  EXPECT_EQ(product.rows, 2u);
  EXPECT_EQ(product.cols, 4u);
  // where: branches first, then the mask against them.
  TraceMatrix chosen = TraceMatrix::try_where(in(2, 1), in(1, 3), in(2, 3));
  EXPECT_EQ(chosen.rows, 2u);
  EXPECT_EQ(chosen.cols, 3u);
  // The mask's 3 rows cannot meet the branches' combined 2 rows; the message shows the mask
  // against that combined shape.
  EXPECT_EQ(message([&] { TraceMatrix::try_where(in(3, 1), in(1, 3), in(2, 3)); }),
            "incompatible trace where shapes: (3, 1) and (2, 3)");
}

TEST(TraceGraphRecord, ReductionsReshapeAndConcat) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 3);
  EXPECT_EQ(x.try_sum(std::nullopt).rows, 1u);
  EXPECT_EQ(x.try_sum(0).cols, 3u);
  EXPECT_EQ(x.try_mean(1).rows, 2u);
  EXPECT_EQ(message([&] { x.try_sum(2); }), "axis must be 0 or 1, got 2");
  EXPECT_EQ(x.try_reshape(3, 2).rows, 3u);
  EXPECT_EQ(message([&] { x.try_reshape(3, 3); }),
            "cannot reshape trace matrix with 6 elements to (3, 3)");
  // The requested sizes multiply to 3·2^64, which is 0 in 64-bit arithmetic; the request is still
  // refused and the message prints both dimensions as given.
  EXPECT_EQ(message([&] { x.try_reshape(uint64_t{1} << 33, uint64_t{3} << 31); }),
            "cannot reshape trace matrix with 6 elements to (8589934592, 6442450944)");
  // Zero elements reshape to zero elements, so 0x5 becomes 0x7.
  EXPECT_EQ(graph.add_input("e", 0, 5).try_reshape(0, 7).cols, 7u);
  TraceMatrix t = x.try_transpose();
  EXPECT_EQ(t.rows, 3u);

  std::vector<TraceMatrix> none;
  EXPECT_EQ(message([&] { TraceMatrix::try_concat(none, 0); }),
            "trace concat requires at least one input");
  std::vector<TraceMatrix> rows{x, graph.add_input("r", 1, 3)};
  // Along axis 0, 2 rows and 1 row stack to 3.
  EXPECT_EQ(TraceMatrix::try_concat(rows, 0).rows, 3u);
  EXPECT_EQ(message([&] { TraceMatrix::try_concat(rows, 1); }),
            "concat axis 1 requires matching row counts");
  // The axis is rejected before the row counts are compared.
  EXPECT_EQ(message([&] { TraceMatrix::try_concat(rows, 5); }), "axis must be 0 or 1, got 5");
  std::vector<TraceMatrix> cols{x, graph.add_input("c", 2, 1)};
  EXPECT_EQ(TraceMatrix::try_concat(cols, 1).cols, 4u);
  std::vector<TraceMatrix> bad{x, graph.add_input("d", 2, 2)};
  EXPECT_EQ(message([&] { TraceMatrix::try_concat(bad, 0); }),
            "concat axis 0 requires matching column counts");
}

TEST(TraceGraphRecord, OperandsOfAnotherGraphComeFirst) {
  TraceGraph one, other;
  TraceMatrix x = one.add_input("x", 2, 3);
  TraceMatrix y = other.add_input("y", 3, 2);
  // x is 2x3 and y 3x2, so most of these would also fail on shape; the graph check comes first.
  for (const char* name : {"add", "sub", "mul", "div", "gt", "matmul"}) {
    std::string expected =
        std::string("trace ") + name + " operands must belong to the same trace graph";
    EXPECT_EQ(message([&] {
                const std::string op = name;
                if (op == "add") x.try_add(y);
                if (op == "sub") x.try_sub(y);
                if (op == "mul") x.try_mul(y);
                if (op == "div") x.try_div(y);
                if (op == "gt") x.try_gt(y);
                if (op == "matmul") x.try_matmul(y);
              }),
              expected);
  }
  EXPECT_EQ(message([&] { TraceMatrix::try_where(x, x, y); }),
            "trace where operands must belong to the same trace graph");
  std::vector<TraceMatrix> mixed{x, y};
  // Even with the invalid axis 9, the graph message is given, so membership is checked before the
  // axis.
  EXPECT_EQ(message([&] { TraceMatrix::try_concat(mixed, 9); }),
            "trace concat operands must belong to the same trace graph");
  // Neither graph gained a node from the refused calls.
  EXPECT_EQ(other.nodes().size(), 1u);
  EXPECT_EQ(one.nodes().size(), 1u);
}

TEST(TraceGraphRecord, ScalarFormsAndPowers) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 2);
  TraceMatrix neg = x.try_mul_scalar(-1.0);
  EXPECT_EQ(op_names(graph.nodes()), (std::vector<std::string>{"input", "scalar_constant", "mul"}));
  EXPECT_EQ(trace_op_inputs(graph.nodes()[neg.node_id].op), (std::vector<NodeId>{0, 1}));

  // A divisor records its rounded reciprocal; one whose reciprocal overflows
  // is divided by directly.
  TraceGraph g2;
  TraceMatrix z = g2.add_input("z", 1, 1);
  // 4.0 has the exact reciprocal 0.25, recorded as a constant and multiplied.
  z.try_div_scalar(4.0);
  // The reciprocal of 1e-310 would exceed the largest double, so the constant keeps 1e-310 and a
  // div is recorded.
  z.try_div_scalar(1e-310);
  std::vector<TraceNode> nodes = g2.nodes();
  EXPECT_EQ(op_names(g2.nodes()), (std::vector<std::string>{"input", "scalar_constant", "mul",
                                                            "scalar_constant", "div"}));
  EXPECT_EQ(std::get<op::ScalarConstant>(nodes[1].op).value, 0.25);
  EXPECT_EQ(std::get<op::ScalarConstant>(nodes[3].op).value, 1e-310);

  TraceGraph g3;
  TraceMatrix p = g3.add_input("p", 1, 1);
  // A power of 1 returns p itself and records nothing.
  EXPECT_EQ(p.try_power(1).node_id, 0u);
  EXPECT_EQ(g3.nodes().size(), 1u);
  p.try_power(3);  // mul(p, p), then mul(that, p)
  std::vector<TraceNode> chain = g3.nodes();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(trace_op_inputs(chain[1].op), (std::vector<NodeId>{0, 0}));
  EXPECT_EQ(trace_op_inputs(chain[2].op), (std::vector<NodeId>{1, 0}));
  // A power of 0 ends with a constant node.
  p.try_power(0);
  EXPECT_EQ(op_names(g3.nodes()).back(), "scalar_constant");

  // Up to the chain limit one mul per step; beyond it about 2 log2 n nodes.
  TraceGraph g4;
  TraceMatrix q = g4.add_input("q", 1, 1);
  q.try_power(matrix::kPowerChainLimit);
  // The input plus kPowerChainLimit - 1 muls gives exactly kPowerChainLimit nodes.
  EXPECT_EQ(g4.nodes().size(), matrix::kPowerChainLimit);
  TraceGraph g5;
  g5.add_input("q", 1, 1).try_power(4000000000U);
  // 4000000000 is below 2^32, so at most 32 squarings and 32 multiplies follow the input.
  EXPECT_LE(g5.nodes().size(), 1u + 2 * 32);
}

TEST(TraceGraphRecord, PoisonedLockFailsEveryLaterUse) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 1);
  // The Panic thrown inside the callback leaves lock_state and poisons the graph.
  EXPECT_THROW(graph.lock_state([](TraceGraphState&) -> int { throw Panic("broken"); }), Panic);
  EXPECT_EQ(message([&] { graph.add_input("y", 1, 1); }), "trace graph lock was poisoned");
  // Recording through a TraceMatrix of the graph fails the same way as calls on the graph itself.
  EXPECT_EQ(message([&] { x.try_tanh(); }), "trace graph lock was poisoned");
  EXPECT_EQ(message([&] { graph.compile_cpu(0); }), "trace graph lock was poisoned");
  EXPECT_EQ(message([&] { graph.describe(); }), "trace graph lock was poisoned");
  // An ordinary error does not poison.
  TraceGraph healthy;
  healthy.add_input("x", 1, 1);
  // No node 7 exists, so this throws an ordinary Error.
  EXPECT_THROW(healthy.compile_cpu(7), Error);
  // The graph still records, and the new input takes id 1.
  EXPECT_EQ(healthy.add_input("y", 1, 1).node_id, 1u);
}

TEST(TraceGraphRecord, ForeignOutputsAreRefused) {
  TraceGraph fresh, old;
  TraceMatrix kept = old.add_input("x", 1, 1);
  EXPECT_EQ(message([&] { check_trace_output(fresh, kept); }),
            "a traced output belongs to a different trace graph; a TraceMatrix escaped from "
            "another trace");
  // The same matrix passes against the graph that recorded it.
  EXPECT_NO_THROW(check_trace_output(old, kept));
}

}  // namespace
}  // namespace karvel::trace
