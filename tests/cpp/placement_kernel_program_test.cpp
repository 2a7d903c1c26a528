/*
 * Tests for device meshes, tensor placements and the kernel-program view of a plan. The mesh and
 * kernel tables each pin which message `validate` reports first. In each case one check fails
 * while every earlier check passes, so reordering the checks changes the expected text. The
 * kernel-program cases start from a fresh copy of a valid three-node program (input, reshape, sum)
 * and break one field each. A final test shows that a program lowered from a compiled CPU plan
 * validates as it is.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/placement.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;

using B = TensorDeviceBackend;

// Builds a CUDA device id from an ordinal. The braces fill the ordinal first, then the backend.
TensorDeviceId cuda(uint64_t ordinal) {
  return {ordinal, B::Cuda};
}

// Builds a mesh from its devices, its axis names and one extent per axis, in that order.
TensorDeviceMesh mesh(std::vector<TensorDeviceId> devices, std::vector<std::string> names,
                      Shape shape) {
  return TensorDeviceMesh{std::move(devices), std::move(names), std::move(shape)};
}

TEST(TensorDeviceMesh, ValidationOrder) {
  // Two extents of 2^40 multiply to 2^80, which is past 64 bits. The product check therefore fires
  // before the zero third extent is looked at.
  const uint64_t big = 1ull << 40;
  struct Case {
    TensorDeviceMesh mesh;
    std::string message;
  };
  const std::vector<Case> cases = {
      {mesh({}, {}, {}), "tensor device mesh requires at least one axis"},
      {mesh({cuda(0)}, {"data"}, {}), "tensor device mesh requires at least one axis"},
      {mesh({cuda(0)}, {"data", "model"}, {1}),
       "tensor device mesh has 2 axis names but 1 shape extents"},
      {mesh({cuda(0)}, {""}, {1}), "tensor device mesh axis names must be non-empty"},
      {mesh({cuda(0)}, {"a", "b", "a"}, {1, 1, 1}), "tensor device mesh axis names must be unique"},
      // The overflow is found before the later zero extent.
      {mesh({}, {"a", "b", "c"}, {big, big, 0}),
       "tensor device mesh shape product overflows usize"},
      {mesh({}, {"a", "b"}, {0, 3}), "tensor device mesh extents must be positive"},
      {mesh({cuda(0), cuda(1), cuda(2)}, {"data", "model"}, {2, 2}),
       "tensor device mesh shape requires 4 devices, got 3"},
      {mesh({cuda(0), cuda(1), cuda(0), cuda(3)}, {"data", "model"}, {2, 2}),
       "tensor device mesh devices must be unique"},
  };
  // Each broken mesh must give exactly its message; "<no error>" or any other text fails the
  // comparison.
  for (const Case& c : cases) EXPECT_EQ(error_message([&] { c.mesh.validate(); }), c.message);
  // The same ordinal on another backend is another device.
  EXPECT_NO_THROW(mesh({cuda(0), {0, B::Cpu}}, {"data"}, {2}).validate());
}

TEST(TensorPlacement, ValidForShape) {
  TensorDeviceMesh pair = mesh({cuda(0), cuda(1)}, {"data"}, {2});
  // Builds a placement over the two-device "data" mesh that shards the given tensor axis along the
  // named mesh axis.
  auto sharded = [&](uint64_t axis, std::string mesh_axis = "data") {
    return TensorPlacement::mesh(pair, TensorMeshSharding{axis, std::move(mesh_axis)});
  };
  // An unplaced tensor passes any shape, even one with a zero extent.
  EXPECT_NO_THROW(TensorPlacement::unplaced().validate_for_shape(Shape{0}));
  // A device is not examined.
  EXPECT_NO_THROW(TensorPlacement::device({99, B::Mlx}).validate_for_shape(Shape{}));
  // A replicated mesh has no sharded tensor axis, so rank 0 passes.
  EXPECT_NO_THROW(TensorPlacement::mesh(pair).validate_for_shape(Shape{}));
  EXPECT_NO_THROW(sharded(0).validate_for_shape(Shape{6, 5}));
  // A zero extent is divisible.
  EXPECT_NO_THROW(sharded(0).validate_for_shape(Shape{0}));
  // For shape {6, 5}, axis 1 has extent 5, and 5 % 2 != 0. Divisibility fails, and the message
  // names both extents.
  EXPECT_EQ(error_message([&] {
              sharded(1).validate_for_shape(Shape{6, 5});
            }),
            "tensor extent 5 on axis 1 is not divisible by mesh axis \"data\" extent 2");
  EXPECT_EQ(error_message([&] { sharded(0).validate_for_shape(Shape{}); }),
            "sharded tensor axis 0 is out of bounds for rank 0");
  EXPECT_EQ(error_message([&] { sharded(0, "model").validate_for_shape(Shape{4}); }),
            "tensor device mesh has no axis \"model\"");
  // An invalid mesh is reported as is.
  TensorPlacement broken = TensorPlacement::mesh(mesh({cuda(0)}, {"data"}, {2}));
  // One device under an extent of 2 makes the mesh itself invalid. The mesh's own message comes
  // back without the placement's wording.
  EXPECT_EQ(error_message([&] { broken.validate_for_shape(Shape{4}); }),
            "tensor device mesh shape requires 2 devices, got 1");
}

TEST(TensorPlacement, TextForms) {
  EXPECT_EQ(device_backend_text(B::Cpu), "cpu");
  EXPECT_EQ(device_backend_text(B::Mlx), "mlx");
  EXPECT_EQ(cuda(1).text(), "cuda:1");
  EXPECT_EQ(TensorPlacement::unplaced().text(), "unplaced");
  EXPECT_EQ(TensorPlacement::device(cuda(0)).text(), "device[cuda:0]");
  TensorDeviceMesh pair = mesh({cuda(0), cuda(1)}, {"data"}, {2});
  EXPECT_EQ(TensorPlacement::mesh(pair).text(), "mesh[cuda:0,cuda:1]{replicated}");
  EXPECT_EQ(TensorPlacement::mesh(pair, TensorMeshSharding{1, "data"}).text(),
            "mesh[cuda:0,cuda:1]{sharded:tensor_axis=1,mesh_axis=data}");
}

// input x: [2, 3]; reshape to [6]; sum to a scalar.
TensorKernelProgram valid_program() {
  // Fills each field the way `validate` expects. An empty shape gets the "scalar" layout and any
  // other shape "row_major_contiguous". Only the input gets the "input" effect and a name, and a
  // reshape aliases its first operand. Each table case below can then break a single rule.
  auto node = [](NodeId id, std::string op, Shape shape, std::vector<NodeId> inputs) {
    TensorKernelNode n;
    n.id = id;
    n.op = std::move(op);
    n.layout = shape.empty() ? "scalar" : "row_major_contiguous";
    n.shape = std::move(shape);
    n.effect = n.op == "input" ? "input" : "pure";
    n.inputs = std::move(inputs);
    if (n.op == "reshape") n.alias_of = n.inputs.front();
    if (n.op == "input") n.name = "x";
    return n;
  };
  TensorKernelProgram program;
  // Ids match positions 0, 1 and 2, and every node reads only earlier nodes.
  program.nodes = {node(0, "input", {2, 3}, {}), node(1, "reshape", {6}, {0}),
                   node(2, "sum", {}, {1})};
  program.output_node_id = 2;
  return program;
}

// In the shape case, a zero extent is reported before the wrong layout. Alias text reads "None" or
// "Some(n)".
TEST(TensorKernelProgram, ValidationMessages) {
  EXPECT_NO_THROW(valid_program().validate());
  struct Case {
    std::function<void(TensorKernelProgram&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.nodes[1].id = 5; }, "kernel node id 5 does not match its position 1"},
      // A zero extent wins over the (also wrong) layout.
      {[](auto& p) { p.nodes[1].shape = {0}, p.nodes[1].layout = "scalar"; },
       "kernel node 1 has a zero tensor extent"},
      {[](auto& p) { p.nodes[2].layout = "row_major_contiguous"; },
       "kernel node 2 has layout \"row_major_contiguous\", expected scalar"},
      {[](auto& p) { p.nodes[1].layout = "strided"; },
       "kernel node 1 has layout \"strided\", expected row_major_contiguous"},
      {[](auto& p) {
         // The sum node is rank 0, so sharding its tensor axis 0 is out of bounds. The placement
         // error appears inside the node message.
         p.nodes[2].placement = TensorPlacement::mesh(TensorDeviceMesh{{cuda(0)}, {"d"}, {1}},
                                                      TensorMeshSharding{0, "d"});
       },
       "kernel node 2 has invalid placement: sharded tensor axis 0 is out of bounds for rank 0"},
      {[](auto& p) { p.nodes[2].effect = "input"; },
       "kernel node 2 has effect \"input\", expected pure"},
      {[](auto& p) { p.nodes[0].effect = "pure"; },
       "kernel node 0 has effect \"pure\", expected input"},
      {[](auto& p) { p.nodes[1].alias_of.reset(); },
       "kernel node 1 has alias None, expected Some(0)"},
      {[](auto& p) { p.nodes[2].alias_of = 1; }, "kernel node 2 has alias Some(1), expected None"},
      {[](auto& p) {
         // Node 2 lists itself as an input. Input 2 does not come before node 2, so it does not
         // dominate.
         p.nodes[2].inputs = {1, 2};
       },
       "kernel node 2 references non-dominating input 2"},
      {[](auto& p) { p.nodes[0].name.reset(); }, "input kernel node 0 has no name"},
      {[](auto& p) { p.output_node_id = 3; }, "kernel output node 3 does not exist"},
      {[](auto& p) { p.nodes.clear(), p.output_node_id = 0; },
       "kernel output node 0 does not exist"},
  };
  // Each case edits its own fresh program, so edits never build up from one case to the next.
  for (const Case& c : cases) {
    TensorKernelProgram program = valid_program();
    c.edit(program);
    EXPECT_EQ(error_message([&] { program.validate(); }), c.message);
  }
  // A reshape without operands expects no alias.
  TensorKernelProgram bare = valid_program();
  // Once its inputs are gone, the reshape has nothing to alias. Clearing the alias too makes the
  // program valid.
  bare.nodes[1].inputs.clear();
  bare.nodes[1].alias_of.reset();
  EXPECT_NO_THROW(bare.validate());
}

// A reshape, a self-multiply and a sum, compiled for the CPU. The kernel program lowered from that
// plan validates, and its first node is the named input.
TEST(TensorKernelProgram, CompiledPlansAlwaysPass) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, TensorDType::F32);
  NodeId r = g.reshape(x, {3, 2});
  NodeId out = g.sum(g.mul(r, r));
  TensorExecutionPlan plan = compile_cpu(g, out);
  TensorKernelProgram program = plan.kernel_ir();
  EXPECT_NO_THROW(program.validate());
  ASSERT_FALSE(program.nodes.empty());
  EXPECT_EQ(program.nodes.front().op, "input");
  EXPECT_EQ(program.nodes.front().name, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace karvel::tensor_ir
