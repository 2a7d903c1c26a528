// The CUDA fusion regions of a plan, over small plans built node by node.

#include <gtest/gtest.h>

#include "tensor_ir/cuda/fusion_regions.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::plan_over;

struct Region {
  std::vector<NodeId> nodes;
  std::vector<NodeId> inputs;
  NodeId output;
  bool operator==(const Region&) const = default;
};

std::vector<Region> regions_of(const TensorIr& graph, std::vector<NodeId> outputs) {
  std::vector<Region> result;
  for (const TensorFusionRegion& region : plan_over(graph, std::move(outputs)).fusion_regions()) {
    result.push_back({region.node_ids, region.input_node_ids, region.output_node_id});
  }
  return result;
}

TEST(FusionRegions, ChainsWithConstantsInlined) {
  // x * 2 -> exp: one region; the constant is neither member nor input.
  TensorIr graph;
  NodeId x = graph.input_typed("x", {3}, TensorDType::F64);
  NodeId two = graph.scalar_constant(2.0);
  NodeId y = graph.mul(x, two);
  NodeId z = graph.exp(y);
  EXPECT_EQ(regions_of(graph, {z}), (std::vector<Region>{{{y, z}, {x}, z}}));

  // log is not fusable: the product is a root alone and is dropped.
  TensorIr logged;
  NodeId lx = logged.input_typed("x", {3}, TensorDType::F64);
  NodeId product = logged.mul(lx, logged.scalar_constant(2.0));
  EXPECT_TRUE(regions_of(logged, {logged.log(product)}).empty());

  // A division cuts the chain.
  TensorIr divided;
  NodeId a = divided.input_typed("a", {3}, TensorDType::F64);
  NodeId b = divided.input_typed("b", {3}, TensorDType::F64);
  EXPECT_TRUE(regions_of(divided, {divided.exp(divided.div(a, b))}).empty());
}

TEST(FusionRegions, SharedValuesBecomeInputs) {
  // a = x + 1 read twice by b = a * a: one consumer, so [a, b] with input x.
  TensorIr square;
  NodeId x = square.input_typed("x", {2}, TensorDType::F64);
  NodeId a = square.add(x, square.scalar_constant(1.0));
  NodeId b = square.mul(a, a);
  EXPECT_EQ(regions_of(square, {b}), (std::vector<Region>{{{a, b}, {x}, b}}));

  // a read by two fusable roots, each with a single-use fusable operand: a
  // is an input of both regions.
  TensorIr shared;
  NodeId sx = shared.input_typed("x", {2}, TensorDType::F64);
  NodeId sa = shared.add(sx, shared.scalar_constant(1.0));
  NodeId p = shared.sqrt(sx);
  NodeId q = shared.exp(sx);
  NodeId r1 = shared.mul(sa, p);
  NodeId r2 = shared.sub(sa, q);
  NodeId total = shared.add(shared.sum(r1), shared.sum(r2));
  std::vector<Region> found = regions_of(shared, {total});
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], (Region{{p, r1}, {sx, sa}, r1}));
  EXPECT_EQ(found[1], (Region{{q, r2}, {sx, sa}, r2}));
}

TEST(FusionRegions, RegionsWithAnInnerOutputAreDropped) {
  TensorIr graph;
  NodeId x = graph.input_typed("x", {2}, TensorDType::F64);
  NodeId a = graph.add(x, graph.scalar_constant(1.0));
  NodeId b = graph.mul(a, a);
  EXPECT_TRUE(regions_of(graph, {b, a}).empty());
  EXPECT_EQ(regions_of(graph, {b, b}).size(), 1u);  // the root itself may be an output
}

TEST(FusionRegions, NotRootWhenAFusableConsumerExists) {
  // w -> e = exp(w) -> a = e + 1, with a read by two fusable nodes: neither e
  // nor a is a root and a is collected by no region, so e is never collected.
  TensorIr graph;
  NodeId w = graph.input_typed("w", {2}, TensorDType::F64);
  NodeId e = graph.exp(w);
  NodeId a = graph.add(e, graph.scalar_constant(1.0));
  NodeId left = graph.mul(a, graph.scalar_constant(3.0));
  NodeId right = graph.sub(a, graph.scalar_constant(3.0));
  std::vector<Region> found =
      regions_of(graph, {graph.matmul(graph.reshape(left, {1, 2}), graph.reshape(right, {2, 1}))});
  for (const Region& region : found) {
    EXPECT_EQ(std::count(region.nodes.begin(), region.nodes.end(), e), 0);
    EXPECT_EQ(std::count(region.nodes.begin(), region.nodes.end(), a), 0);
  }
}

TEST(FusionRegions, FusableOperations) {
  EXPECT_TRUE(cuda_fusable(ops::UnaryMath{0, UnaryMathKind::Tanh}));
  EXPECT_FALSE(cuda_fusable(ops::UnaryMath{0, UnaryMathKind::Log1p}));
  EXPECT_TRUE(cuda_fusable(ops::BinaryMath{0, 1, BinaryMathKind::Fmod}));
  EXPECT_FALSE(cuda_fusable(ops::BinaryMath{0, 1, BinaryMathKind::Atan2}));
  EXPECT_FALSE(cuda_fusable(ops::Div{0, 1}));
  EXPECT_FALSE(cuda_fusable(ops::StopGradient{0}));
}

}  // namespace
}  // namespace karvel::tensor_ir
