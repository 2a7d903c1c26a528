// The graph model: appends, node access, named inputs, copy-on-write sharing,
// operation queries and the debug forms written into other messages.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::named_rule;

// A default graph has no nodes and an empty name map. Each accessor that takes an id checks it
// against the node count and throws with the same wording, so even id 0 is refused rather than
// read.
TEST(TensorIrGraph, NewGraphIsEmptyAndRejectsEveryId) {
  TensorIr ir;
  EXPECT_EQ(ir.node_count(), 0u);
  EXPECT_TRUE(ir.input_nodes->empty());
  EXPECT_EQ(error_message([&] { ir.node(0); }), "node 0 does not exist");
  EXPECT_EQ(error_message([&] { ir.node_dtype(7); }), "node 7 does not exist");
  EXPECT_EQ(error_message([&] { ir.node_weak(7); }), "node 7 does not exist");
  EXPECT_EQ(error_message([&] { ir.node_shape(7); }), "node 7 does not exist");
}

// push_node returns the new node's id, which equals the node count before the append: 0 for the
// first node and 1 for the second.
TEST(TensorIrGraph, PushNodeReturnsThePreviousCountAndChecksNothing) {
  TensorIr ir;
  EXPECT_EQ(ir.push_node(ops::ScalarConstant{1.0}, {}, TensorDType::F64, true), 0u);
  // Dangling operands and zero extents are the caller's business.
  EXPECT_EQ(ir.push_node(ops::Add{5, 9}, {0, 3}, TensorDType::F32, false), 1u);
  // Both appends count, including the one whose operands name nodes 5 and 9, which were never
  // created.
  EXPECT_EQ(ir.node_count(), 2u);
  // Shape, dtype and weak flag are stored exactly as passed, so the zero extent in {0, 3} is kept.
  EXPECT_EQ(ir.node_shape(1), (Shape{0, 3}));
  EXPECT_EQ(ir.node_dtype(1), TensorDType::F32);
  EXPECT_TRUE(ir.node_weak(0));
}

// input_typed judges the extents first, then the element count, then the name, so a bad shape
// under an existing name reports the shape.
TEST(TensorIrGraph, InputTypedChecksExtentsBeforeDuplicates) {
  TensorIr ir;
  EXPECT_EQ(ir.input_typed("x", {2, 3}, TensorDType::F32), 0u);
  EXPECT_EQ(error_message([&] {
              // Extent 0 is refused for named inputs, although push_node accepted it above.
              ir.input_typed("x", {2, 0}, TensorDType::F32);
            }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(error_message([&] {
              // 2^32 * 2^32 = 2^64, one past the largest 64-bit count, so the product overflows.
              ir.input_typed("y", {1ull << 32, 1ull << 32}, TensorDType::F32);
            }),
            "tensor element count overflows usize");
  // Only now, with a valid shape, does the existing name "x" raise the duplicate error; the
  // differing dtype plays no part.
  EXPECT_EQ(error_message([&] { ir.input_typed("x", {4}, TensorDType::F64); }),
            "input \"x\" already exists");
  // A name containing a quote and a newline is accepted as is on first use.
  EXPECT_EQ(error_message([&] { ir.input_typed("a\"b\n", {4}, TensorDType::F64); }), "<no error>");
  // The message escapes the stored name: the quote becomes \" and the newline \n inside the quoted
  // name.
  EXPECT_EQ(error_message([&] { ir.input_typed("a\"b\n", {4}, TensorDType::F64); }),
            "input \"a\\\"b\\n\" already exists");
  // None of the refused calls appended a node, so only "x" and the escaped-name input exist.
  EXPECT_EQ(ir.node_count(), 2u);

  // An empty name and a rank-0 shape are both accepted, and the resulting input is strong.
  NodeId scalar = ir.input_typed("", {}, TensorDType::Bool);
  EXPECT_EQ(ir.node_shape(scalar), Shape{});
  EXPECT_FALSE(ir.node_weak(scalar));
  EXPECT_EQ(ir.input_node_id(""), scalar);
}

// Appending an Input node directly skips the duplicate check and rebinds the name in input_nodes.
// input_node_id is still expected to return the earlier node, so the map and the lookup can
// disagree.
TEST(TensorIrGraph, RepeatedInputNameRebindsMapButLookupFindsFirst) {
  TensorIr ir;
  NodeId first = ir.input_typed("x", {2}, TensorDType::F32);
  NodeId second = ir.push_node(ops::Input{"x"}, {3}, TensorDType::F64, false);
  EXPECT_EQ(ir.input_nodes->at("x"), second);
  EXPECT_EQ(ir.input_node_id("x"), first);
  // The missing-name message escapes the tab the same way.
  EXPECT_EQ(error_message([&] { ir.input_node_id("missing\t"); }),
            "input \"missing\\t\" does not exist");
}

// Copying a graph shares the node list, and the first write to either copy gives the writer its
// own list.
TEST(TensorIrGraph, CopiesShareUntilWritten) {
  TensorIr a;
  a.input_typed("x", {2}, TensorDType::F32);
  TensorIr b = a;
  // Right after the copy, both graphs point at the same list object.
  EXPECT_EQ(a.nodes.get(), b.nodes.get());

  // b writes while the list is shared, so b detaches. a keeps the original list with one node and
  // a map without "y".
  b.input_typed("y", {2}, TensorDType::F32);
  EXPECT_EQ(a.node_count(), 1u);
  EXPECT_FALSE(a.input_nodes->contains("y"));
  EXPECT_EQ(b.node_count(), 2u);

  // Once b has detached, a is the only holder of its list. a's second node is the constant while
  // b's is still the Input, showing the lists are separate.
  a.scalar_constant(3.0);
  EXPECT_EQ(b.node_count(), 2u);
  EXPECT_TRUE(std::holds_alternative<ops::Input>(b.node(1).op));
  EXPECT_TRUE(std::holds_alternative<ops::ScalarConstant>(a.node(1).op));

  // An unshared list is written in place.
  const TensorNodeList* before = a.nodes.get();
  a.scalar_constant(4.0);
  EXPECT_EQ(a.nodes.get(), before);
}

// A graph can be built over existing node-list and input-map pointers, and it reads the same nodes
// and names.
TEST(TensorIrGraph, GraphViewOverSharedLists) {
  TensorIr ir;
  ir.input_typed("x", {2}, TensorDType::F32);
  TensorIr view(ir.nodes, ir.input_nodes);
  EXPECT_EQ(view.node_count(), 1u);
  EXPECT_EQ(view.input_node_id("x"), 0u);
  // Null pointers for both act as an empty graph, with zero nodes and empty lowered text.
  TensorIr empty(nullptr, nullptr);
  EXPECT_EQ(empty.node_count(), 0u);
  EXPECT_EQ(empty.lower_text(), "");
}

TEST(TensorIrGraph, OperationNamesAndOperands) {
  // Every index is 9, an id no case uses as an operand, so an index value leaking into an operand
  // list would show.
  auto indices = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{9, 9, 9});
  auto rule = named_rule("r");
  struct Case {
    TensorOp op;
    std::string name;
    std::vector<NodeId> inputs;
  };
  // Names come from the variant or, for ExtremumAxis and Linalg, from the kind. Operand lists keep
  // field order and duplicates: Custom lists its value node before its operands, and Concat
  // repeats 4. SqrtDerivative's second field and CumSum's flag are not operands.
  std::vector<Case> cases = {
      {ops::Input{"x"}, "input", {}},
      {ops::ScalarConstant{1.0}, "constant", {}},
      {ops::Constant{nullptr}, "tensor_constant", {}},
      {ops::Compare{1, 2, TensorComparison::GreaterEqual}, "greater_equal", {1, 2}},
      {ops::Where{3, 1, 2}, "where", {3, 1, 2}},
      {ops::SumAxis{4, 0}, "sum_axis", {4}},
      {ops::ExtremumAxis{4, 0, TensorExtremum::Max}, "max_axis", {4}},
      {ops::ExtremumAxis{4, 0, TensorExtremum::Min}, "min_axis", {4}},
      {ops::Solve{5, 6}, "solve", {5, 6}},
      {ops::CholeskyAd{{3, 5, 7, 8}, CholeskyAdKind::Mixed}, "cholesky_ad", {3, 5, 7, 8}},
      {ops::Linalg{2, LinalgKind::SvdVhFull}, "svd_vh_full", {2}},
      {ops::SqrtDerivative{2, 3}, "sqrt_derivative", {2}},
      {ops::UnaryMath{2, UnaryMathKind::Arccosh}, "arccosh", {2}},
      {ops::BinaryMath{2, 1, BinaryMathKind::Atan2}, "atan2", {2, 1}},
      {ops::StopGradient{2}, "stop_gradient", {2}},
      {ops::CumSum{2, 0, true}, "cumsum", {2}},
      {ops::Concat{{4, 2, 4}, 0}, "concat", {4, 2, 4}},
      {ops::PadSlice{2, 0, 1}, "pad_slice", {2}},
      // Index lists are data, never operands.
      {ops::Gather{2, indices, 0}, "gather", {2}},
      {ops::ScatterAdd{1, 2, indices, 0}, "scatter_add", {1, 2}},
      {ops::Custom{7, {1, 2}, rule, 0, 7}, "custom", {7, 1, 2}},
      {ops::Broadcast{3}, "broadcast", {3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tensor_op_name(c.op), c.name);
    // The case name is streamed on failure because a vector mismatch alone does not show which
    // case failed.
    EXPECT_EQ(tensor_op_inputs(c.op), c.inputs) << c.name;
  }
}

// Reachability walks back from the outputs through operand lists and marks each node it reaches.
// Node 1 is read by nothing, so it stays false.
TEST(TensorIrGraph, ReachabilityMarksWhatOutputsNeed) {
  TensorIr ir;
  ir.input_typed("a", {2}, TensorDType::F64);                  // 0
  ir.input_typed("b", {2}, TensorDType::F64);                  // 1
  ir.input_typed("c", {2}, TensorDType::F64);                  // 2
  ir.push_node(ops::Sqrt{0}, {2}, TensorDType::F64, false);    // 3 reads 0
  ir.push_node(ops::Add{2, 3}, {2}, TensorDType::F64, false);  // 4 reads 2, 3
  // Listing node 4 twice still yields one mark per node.
  std::vector<NodeId> outputs{4, 4};
  EXPECT_EQ(tensor_output_reachability(*ir.nodes, outputs),
            (std::vector<bool>{true, false, true, true, true}));
  std::vector<NodeId> none;
  // With no outputs nothing is marked, but the result still has one entry per node.
  EXPECT_EQ(tensor_output_reachability(*ir.nodes, none), std::vector<bool>(5, false));
}

// A 300000-deep chain would exhaust the call stack if walked recursively; both reachability and
// constant folding are expected to loop instead.
TEST(TensorIrGraph, DeepChainsDoNotRecurse) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {1}, TensorDType::F32);
  for (int i = 0; i < 300000; ++i) x = ir.push_node(ops::Sqrt{x}, {1}, TensorDType::F32, false);
  std::vector<NodeId> outputs{x};
  std::vector<bool> live = tensor_output_reachability(*ir.nodes, outputs);
  // The input at the bottom of the chain is reached through every Sqrt.
  EXPECT_TRUE(live[0]);
  // A chain of casts over a constant is read iteratively as well.
  NodeId c = ir.scalar_constant(0.5);
  // scalar_constant_value follows all 300000 casts back to the constant, and 0.5 passes through
  // F64 casts unchanged.
  for (int i = 0; i < 300000; ++i) c = ir.push_node(ops::Cast{c}, {}, TensorDType::F64, false);
  EXPECT_EQ(ir.scalar_constant_value(c), 0.5);
}

// op_debug writes each operation as its variant name followed by its named fields in braces.
TEST(TensorIrGraph, OperationDebugForms) {
  auto indices = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{2, 0});
  // A tensor constant prints only a dtype and shape summary, not its two values.
  auto constant = std::make_shared<const DynamicTensor>(DynamicTensor::from_f32({2}, {1, 2}));
  // The quotes in the rule name are left to custom_rule_debug, whose output is embedded verbatim
  // in the Custom line.
  auto rule = named_rule("my \"rule\"");
  struct Case {
    TensorOp op;
    std::string text;
  };
  // Doubles print 2.0 with its trailing .0, 1e-7 in exponent form, and inf, -inf and NaN as words.
  // Strings are quoted with inner quotes escaped. Gather and ScatterAdd print their index values
  // even though those are not operands.
  std::vector<Case> cases = {
      {ops::Add{3, 4}, "Add { lhs: 3, rhs: 4 }"},
      {ops::ScalarConstant{2.0}, "ScalarConstant { value: 2.0 }"},
      {ops::ScalarConstant{1e-7}, "ScalarConstant { value: 1e-7 }"},
      {ops::ScalarConstant{-INFINITY}, "ScalarConstant { value: -inf }"},
      {ops::Input{"x\"y"}, "Input { name: \"x\\\"y\" }"},
      {ops::Constant{constant}, "Constant { value: TensorConstant(tensor<2xf32>) }"},
      {ops::Compare{1, 2, TensorComparison::NotEqual},
       "Compare { lhs: 1, rhs: 2, kind: NotEqual }"},
      {ops::ExtremumAxis{1, 0, TensorExtremum::Max},
       "ExtremumAxis { input: 1, axis: 0, kind: Max }"},
      {ops::CholeskyAd{{3, 5}, CholeskyAdKind::Vjp}, "CholeskyAd { inputs: [3, 5], kind: Vjp }"},
      {ops::Triangular{1, true}, "Triangular { input: 1, lower: true }"},
      {ops::Linalg{1, LinalgKind::SvdU}, "Linalg { input: 1, kind: SvdU }"},
      {ops::Powi{1, 3}, "Powi { input: 1, exponent: 3 }"},
      {ops::Transpose{1, {1, 0}}, "Transpose { input: 1, axes: [1, 0] }"},
      {ops::UnaryMath{1, UnaryMathKind::Exp}, "UnaryMath { input: 1, kind: Exp }"},
      {ops::BinaryMath{1, 2, BinaryMathKind::Pow}, "BinaryMath { lhs: 1, rhs: 2, kind: Pow }"},
      {ops::CumSum{1, 0, false}, "CumSum { input: 1, axis: 0, reverse: false }"},
      {ops::Slice{1, 0, 2, 3}, "Slice { input: 1, axis: 0, start: 2, length: 3 }"},
      {ops::Gather{1, indices, 0}, "Gather { input: 1, indices: [2, 0], axis: 0 }"},
      {ops::ScatterAdd{1, 2, indices, 1},
       "ScatterAdd { base: 1, updates: 2, indices: [2, 0], axis: 1 }"},
      {ops::Custom{4, {1, 2}, rule, 1, 4},
       "Custom { value: 4, operands: [1, 2], rule: " + custom_rule_debug(*rule) +
           ", output: 1, group: 4 }"},
      {ops::ScalarConstant{0.5}, "ScalarConstant { value: 0.5 }"},
      {ops::ScalarConstant{NAN}, "ScalarConstant { value: NaN }"},
      {ops::ScalarConstant{INFINITY}, "ScalarConstant { value: inf }"},
      {ops::Cast{2}, "Cast { input: 2 }"},
      {ops::Sub{3, 4}, "Sub { lhs: 3, rhs: 4 }"},
      {ops::Div{3, 4}, "Div { lhs: 3, rhs: 4 }"},
      {ops::Mul{3, 4}, "Mul { lhs: 3, rhs: 4 }"},
      {ops::Greater{3, 4}, "Greater { lhs: 3, rhs: 4 }"},
      {ops::Where{1, 2, 3}, "Where { condition: 1, on_true: 2, on_false: 3 }"},
      {ops::Sum{1}, "Sum { input: 1 }"},
      {ops::SumAxis{1, 2}, "SumAxis { input: 1, axis: 2 }"},
      {ops::Matmul{1, 2}, "Matmul { lhs: 1, rhs: 2 }"},
      {ops::Solve{1, 2}, "Solve { matrix: 1, rhs: 2 }"},
      {ops::Cholesky{1}, "Cholesky { input: 1 }"},
      {ops::Sqrt{1}, "Sqrt { input: 1 }"},
      {ops::SqrtDerivative{1, 2}, "SqrtDerivative { input: 1, order: 2 }"},
      {ops::Reshape{1}, "Reshape { input: 1 }"},
      {ops::Mean{1}, "Mean { input: 1 }"},
      {ops::MeanAxis{1, 0}, "MeanAxis { input: 1, axis: 0 }"},
      {ops::StopGradient{1}, "StopGradient { input: 1 }"},
      {ops::Concat{{1, 2}, 0}, "Concat { inputs: [1, 2], axis: 0 }"},
      {ops::PadSlice{1, 0, 2}, "PadSlice { input: 1, axis: 0, start: 2 }"},
      {ops::Broadcast{1}, "Broadcast { input: 1 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(op_debug(c.op), c.text);
  // Replica reductions print their bare kind name.
  EXPECT_EQ(replica_reduction_debug(TensorReplicaReduction::Sum), "Sum");
  EXPECT_EQ(replica_reduction_debug(TensorReplicaReduction::Mean), "Mean");
}

TEST(TensorIrGraph, NodeAndGraphDebugFormsSortInputsByName) {
  TensorIr ir;
  ir.input_typed("zeta", {2, 3}, TensorDType::F32);
  ir.input_typed("alpha", {}, TensorDType::Bool);
  // A node prints its op, its shape as a bracket list, its dtype and its weak flag.
  EXPECT_EQ(node_debug(ir.node(0)),
            "TensorNode { op: Input { name: \"zeta\" }, shape: [2, 3], dtype: F32, weak: false }");
  // Nodes print in id order (zeta is node 0), while the input map prints sorted by name, so alpha
  // comes first.
  EXPECT_EQ(ir_debug(ir),
            "TensorIr { nodes: [TensorNode { op: Input { name: \"zeta\" }, shape: [2, 3], dtype: "
            "F32, weak: false }, TensorNode { op: Input { name: \"alpha\" }, shape: [], dtype: "
            "Bool, weak: false }], input_nodes: {\"alpha\": 1, \"zeta\": 0} }");
  // A default graph prints empty brackets and braces.
  EXPECT_EQ(ir_debug(TensorIr()), "TensorIr { nodes: [], input_nodes: {} }");
}

// The graph's own entry to the fused kernels of eager composite operations.
TEST(TensorIrGraph, FusedKernelOfTheGraph) {
  // fused_kernel builds a kernel for the region rooted at a node, reading only the listed operand
  // nodes.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {3}, TensorDType::F64);
  // out = exp(x * y) reads both inputs through one multiply.
  NodeId out = ir.exp(ir.mul(x, y));
  // The operands are given in the order y, x, the reverse of their node ids.
  const NodeId operands[] = {y, x};
  std::optional<fusion::FusedKernel> kernel = ir.fused_kernel(out, operands);
  ASSERT_TRUE(kernel);
  // For that operand order, positions is expected to be {1, 0}.
  EXPECT_EQ(kernel->positions, (std::vector<uint64_t>{1, 0}));
  EXPECT_FALSE(ir.fused_kernel(x, operands));   // an input roots no region
  EXPECT_FALSE(ir.fused_kernel(99, operands));  // no such node
  const NodeId only_x[] = {x};
  EXPECT_FALSE(ir.fused_kernel(out, only_x));  // y is read but not an operand
}

}  // namespace
}  // namespace karvel::tensor_ir
