// Shape, indexing, reduction and linear-algebra builders: result shapes,
// stored attributes and the messages of every refusal.

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::index_list;

// Gives each test a fresh graph. input() names inputs "in" plus the current node count, so each
// call gets a new name, and the dtype defaults to F32.
class Builders : public ::testing::Test {
 protected:
  NodeId input(Shape shape, TensorDType dtype = TensorDType::F32) {
    return ir.input_typed("in" + std::to_string(ir.node_count()), std::move(shape), dtype);
  }
  TensorIr ir;
};

// The refusal of an operation that is not defined on bool values.
std::string not_for_bool(const std::string& op) {
  // Builds the exact refusal text for a bool operand; the tests compare error messages with it
  // character for character.
  return op +
         " is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
         "convert explicitly with astype";
}

// Every builder looks its operands up first, so a missing id is reported
// before any attribute is judged (each call below would also fail on its
// attributes), and nothing is appended.
TEST_F(Builders, MissingOperandComesFirstAndAppendsNothing) {
  NodeId x = input({2, 3});
  // The fixture holds only one node when this row table is built, so id 99 is unused.
  const NodeId missing = 99;
  using Build = std::function<void(TensorIr&)>;
  std::vector<std::pair<const char*, Build>> rows = {
      {"sum", [&](TensorIr& g) { g.sum(missing); }},
      {"mean", [&](TensorIr& g) { g.mean(missing); }},
      {"sum_axis", [&](TensorIr& g) { g.sum_axis(missing, 7); }},
      {"mean_axis", [&](TensorIr& g) { g.mean_axis(missing, 7); }},
      {"extremum_axis", [&](TensorIr& g) { g.extremum_axis(missing, 7, TensorExtremum::Max); }},
      {"cumsum", [&](TensorIr& g) { g.cumsum(missing, 7, false); }},
      {"prod_axis", [&](TensorIr& g) { g.prod_axis(missing, 7); }},
      {"reshape", [&](TensorIr& g) { g.reshape(missing, {0}); }},
      {"broadcast_to", [&](TensorIr& g) { g.broadcast_to(missing, {0}); }},
      {"transpose", [&](TensorIr& g) { g.transpose(missing, std::vector<int64_t>{9}); }},
      {"slice", [&](TensorIr& g) { g.slice(missing, 9, 9, 9); }},
      {"slice_axis", [&](TensorIr& g) { g.slice_axis(missing, 9, 2, 1); }},
      {"pad_slice", [&](TensorIr& g) { g.pad_slice(missing, {}, 9, 0); }},
      {"concat",
       [&](TensorIr& g) {
         // The missing id comes first; x is listed after it.
         g.concat({missing, x}, 9);
       }},
      {"gather", [&](TensorIr& g) { g.gather(missing, index_list({}), 9); }},
      {"scatter_add base", [&](TensorIr& g) { g.scatter_add(missing, x, index_list({}), 9); }},
      {"scatter_add updates", [&](TensorIr& g) { g.scatter_add(x, missing, index_list({}), 9); }},
      {"matmul lhs", [&](TensorIr& g) { g.matmul(missing, x); }},
      {"matmul rhs", [&](TensorIr& g) { g.matmul(x, missing); }},
      {"solve matrix", [&](TensorIr& g) { g.solve(missing, x); }},
      {"solve rhs", [&](TensorIr& g) { g.solve(x, missing); }},
      {"cholesky", [&](TensorIr& g) { g.cholesky(missing); }},
      {"triangular", [&](TensorIr& g) { g.triangular(missing, true); }},
      {"linalg", [&](TensorIr& g) { g.linalg(missing, LinalgKind::DetSign); }},
  };
  for (const auto& [name, build] : rows) {
    size_t before = ir.node_count();
    // Every row must fail with the lookup message and leave the node count where it was.
    EXPECT_EQ(error_message([&] { build(ir); }), "node 99 does not exist") << name;
    EXPECT_EQ(ir.node_count(), before) << name;
  }
}

// The result takes its operand's dtype and weak flag; a bool operand is kept
// by the data movements and refused, under the operation's name, by the
// arithmetic ones.
TEST_F(Builders, ResultDtypeAndWeakFlagFollowTheOperand) {
  using Build = std::function<NodeId(TensorIr&, NodeId)>;
  // One builder run three times, on a strong float32, a weak float64 and a bool operand.
  // refused_as names the bool refusal.
  struct Row {
    const char* refused_as;  // nullptr: bool is accepted
    Build build;
  };
  std::vector<Row> rows = {
      {"sum", [](TensorIr& g, NodeId x) { return g.sum(x); }},
      {"mean", [](TensorIr& g, NodeId x) { return g.mean(x); }},
      {"sum_axis", [](TensorIr& g, NodeId x) { return g.sum_axis(x, 0); }},
      {"mean_axis", [](TensorIr& g, NodeId x) { return g.mean_axis(x, 1); }},
      {"max_axis",
       [](TensorIr& g, NodeId x) { return g.extremum_axis(x, 0, TensorExtremum::Max); }},
      {"min_axis",
       [](TensorIr& g, NodeId x) { return g.extremum_axis(x, 0, TensorExtremum::Min); }},
      {"cumsum", [](TensorIr& g, NodeId x) { return g.cumsum(x, 1, false); }},
      {"scatter_add",
       [](TensorIr& g, NodeId x) {
         // The repeated index 1 sends both update rows to row 1. The two indices match the
         // updates' leading extent of 2.
         return g.scatter_add(x, x, index_list({1, 1}), 0);
       }},
      {"triangular", [](TensorIr& g, NodeId x) { return g.triangular(x, true); }},
      {"matmul", [](TensorIr& g, NodeId x) { return g.matmul(x, g.transpose(x, std::nullopt)); }},
      {nullptr,
       [](TensorIr& g, NodeId x) {
         return g.reshape(x, {3, 2});
       }},
      {nullptr,
       [](TensorIr& g, NodeId x) {
         return g.broadcast_to(x, {4, 2, 3});
       }},
      {nullptr,
       [](TensorIr& g, NodeId x) {
         return g.transpose(x, std::vector<int64_t>{1, 0});
       }},
      {nullptr, [](TensorIr& g, NodeId x) { return g.slice(x, 1, 1, 2); }},
      {nullptr, [](TensorIr& g, NodeId x) { return g.slice_axis(x, -1, 0, 1); }},
      {nullptr,
       [](TensorIr& g, NodeId x) {
         // Places the {2, 3} operand at rows 1 and 2 of a {5, 3} result along axis 0.
         return g.pad_slice(x, {5, 3}, 0, 1);
       }},
      {nullptr,
       [](TensorIr& g, NodeId x) {
         return g.concat({x, x}, 0);
       }},
      {nullptr,
       [](TensorIr& g, NodeId x) {
         return g.gather(x, index_list({1, 0, 1}), 0);
       }},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Each row builds in its own graph, so the three operands always have the same ids.
    TensorIr g;
    NodeId strong = g.input_typed("x", {2, 3}, TensorDType::F32);
    // A weak constant from a float64 DynamicTensor. The results below must stay float64 and weak.
    NodeId weak =
        g.constant(std::make_shared<DynamicTensor>(DynamicTensor::filled({2, 3}, 1.0)), true);
    NodeId flag = g.input_typed("b", {2, 3}, TensorDType::Bool);
    NodeId s = row.build(g, strong);
    EXPECT_EQ(g.node_dtype(s), TensorDType::F32) << "row " << i;
    EXPECT_FALSE(g.node_weak(s)) << "row " << i;
    NodeId w = row.build(g, weak);
    EXPECT_EQ(g.node_dtype(w), TensorDType::F64) << "row " << i;
    EXPECT_TRUE(g.node_weak(w)) << "row " << i;
    if (row.refused_as) {
      EXPECT_EQ(error_message([&] { row.build(g, flag); }), not_for_bool(row.refused_as))
          << "row " << i;
    } else {
      // The data-movement builders must keep the bool dtype instead of refusing it.
      EXPECT_EQ(g.node_dtype(row.build(g, flag)), TensorDType::Bool) << "row " << i;
    }
  }
}

TEST_F(Builders, AxisReductions) {
  NodeId x = input({2, 3});
  // -1 is normalised and stored as axis 1, and the result drops that axis.
  NodeId s = ir.sum_axis(x, -1);
  EXPECT_EQ(ir.node_shape(s), (Shape{2}));
  EXPECT_EQ(std::get<ops::SumAxis>(ir.node(s).op).axis, 1u);
  EXPECT_EQ(error_message([&] { ir.sum_axis(x, 2); }), "axis 2 is out of bounds for rank 2");
  // The error echoes the axis as given, -3, not a normalised value.
  EXPECT_EQ(error_message([&] { ir.mean_axis(x, -3); }), "axis -3 is out of bounds for rank 2");
  EXPECT_EQ(ir.node_shape(ir.mean_axis(x, 0)), (Shape{3}));
  NodeId m = ir.extremum_axis(x, -2, TensorExtremum::Min);
  EXPECT_EQ(ir.node_shape(m), (Shape{3}));
  EXPECT_EQ(std::get<ops::ExtremumAxis>(ir.node(m).op).axis, 0u);
  // cumsum keeps the full shape and stores the reverse flag.
  NodeId c = ir.cumsum(x, -1, true);
  EXPECT_EQ(ir.node_shape(c), (Shape{2, 3}));
  EXPECT_TRUE(std::get<ops::CumSum>(ir.node(c).op).reverse);

  NodeId b = input({2}, TensorDType::Bool);
  EXPECT_EQ(error_message([&] { ir.sum(b); }), not_for_bool("sum"));
  EXPECT_EQ(error_message([&] { ir.cumsum(b, 0, false); }), not_for_bool("cumsum"));
  // The refusal uses the name max_axis, not the builder's name.
  EXPECT_EQ(error_message([&] { ir.extremum_axis(b, 0, TensorExtremum::Max); }),
            not_for_bool("max_axis"));
  NodeId scalar = input({});
  EXPECT_EQ(ir.node_shape(ir.sum(scalar)), Shape{});
  EXPECT_EQ(ir.node_shape(ir.mean(x)), Shape{});
  // A rank-0 tensor has no axis 0, though a whole-tensor sum of it is allowed.
  EXPECT_EQ(error_message([&] { ir.sum_axis(scalar, 0); }), "axis 0 is out of bounds for rank 0");
}

TEST_F(Builders, ZeroExtentAxesFromUncheckedNodes) {
  // Builders never make zero extents, but push_node accepts them.
  NodeId z = ir.push_node(ops::Input{"z"}, {2, 0}, TensorDType::F64, false);
  // Summing over a zero-length axis is accepted and leaves {2}.
  EXPECT_EQ(ir.node_shape(ir.sum_axis(z, 1)), (Shape{2}));
  // Max, min and prod need at least one element on the reduced axis.
  EXPECT_EQ(error_message([&] { ir.extremum_axis(z, 1, TensorExtremum::Max); }),
            "max/min reduction requires a non-empty reduced axis");
  EXPECT_EQ(error_message([&] { ir.prod_axis(z, 1); }), "prod requires a non-empty reduced axis");
  // The final reshape would be refused, so nothing is appended at all.
  NodeId zz = ir.push_node(ops::Input{"zz"}, {0, 3}, TensorDType::F64, false);
  size_t before = ir.node_count();
  // Axis 1 of {0, 3} is not empty, so this passes the empty-axis check. It then fails when
  // building its result, which would have extent 0.
  EXPECT_EQ(error_message([&] { ir.prod_axis(zz, 1); }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(ir.node_count(), before);
}

// A result whose element count does not fit 64 bits is refused as
// broadcast_to refuses it, before any coercion node is appended.
TEST_F(Builders, ResultElementCountMustFit) {
  // big is 2^32, so {2^32, 1} broadcast against {1, 2^32} has 2^64 elements, one more than 64 bits
  // can count.
  const uint64_t big = uint64_t{1} << 32;
  NodeId column = input({big, 1});
  NodeId row = input({1, big});
  NodeId row64 = input({1, big}, TensorDType::F64);
  // Concatenating two of these along axis 0 gives {4, 2^62}, and gathering five rows gives {5,
  // 2^62}. Both overflow.
  NodeId wide = input({2, uint64_t{1} << 62});
  // The complete Q factor and the full U of a {2^32, 2} matrix are {2^32, 2^32}, which overflows
  // too.
  NodeId tall = input({big, 2});
  NodeId cond = input({big, 1}, TensorDType::Bool);
  using Build = std::function<void(TensorIr&)>;
  std::vector<std::pair<const char*, Build>> rows = {
      {"add", [&](TensorIr& g) { g.add(column, row); }},
      {"sub, before the dtype check", [&](TensorIr& g) { g.sub(column, row64); }},
      {"greater", [&](TensorIr& g) { g.greater(column, row); }},
      {"compare", [&](TensorIr& g) { g.compare(column, row, TensorComparison::Equal); }},
      {"where", [&](TensorIr& g) { g.where_select(cond, row, row); }},
      {"binary_math", [&](TensorIr& g) { g.binary_math(column, row, BinaryMathKind::Pow); }},
      {"matmul", [&](TensorIr& g) { g.matmul(column, row); }},
      {"concat",
       [&](TensorIr& g) {
         g.concat({wide, wide}, 0);
       }},
      {"gather",
       [&](TensorIr& g) {
         g.gather(wide, index_list({0, 1, 0, 1, 0}), 0);
       }},
      {"qr_q_complete", [&](TensorIr& g) { g.linalg(tall, LinalgKind::QrQComplete); }},
      {"svd_u_full", [&](TensorIr& g) { g.linalg(tall, LinalgKind::SvdUFull); }},
      {"broadcast_to",
       [&](TensorIr& g) {
         g.broadcast_to(column, {big, big});
       }},
  };
  for (const auto& [name, build] : rows) {
    const size_t before = ir.node_count();
    EXPECT_EQ(error_message([&] { build(ir); }), "tensor element count overflows usize") << name;
    EXPECT_EQ(ir.node_count(), before) << name;
  }
  // Counts that fit, and zero extents from unchecked nodes, still build.
  EXPECT_EQ(ir.node_shape(ir.add(column, input({1, 1}))), (Shape{big, 1}));
  // A zero extent gives a count of 0, which fits, so the add builds {0, 2^32}.
  NodeId empty = ir.push_node(ops::Input{"empty"}, {0, big}, TensorDType::F32, false);
  EXPECT_EQ(ir.node_shape(ir.add(empty, row)), (Shape{0, big}));
}

TEST_F(Builders, ReshapeAndBroadcast) {
  NodeId x = input({2, 3});
  EXPECT_EQ(ir.node_shape(ir.reshape(x, {3, 2})), (Shape{3, 2}));
  // Reshape needs an equal element count: 6 against 4.
  EXPECT_EQ(error_message([&] { ir.reshape(x, {4}); }),
            "cannot reshape tensor shape [2, 3] to [4]");
  // {0, 6} also differs in count, but the zero-extent refusal is the one reported.
  EXPECT_EQ(error_message([&] {
              ir.reshape(x, {0, 6});
            }),
            "tensor extents must be greater than zero");
  NodeId b = input({2, 3}, TensorDType::Bool);
  EXPECT_EQ(ir.node_dtype(ir.reshape(b, {6})), TensorDType::Bool);

  NodeId v = input({3});
  EXPECT_EQ(ir.node_shape(ir.broadcast_to(v, {2, 3})), (Shape{2, 3}));
  // Broadcasting may not lower the rank.
  EXPECT_EQ(error_message([&] { ir.broadcast_to(x, {3}); }),
            "cannot broadcast tensor shape [2, 3] to [3]");
  NodeId ones = input({2, 1});
  // An extent of 2 cannot shrink to 1. Only an extent of 1 may stretch.
  EXPECT_EQ(error_message([&] {
              ir.broadcast_to(ones, {1, 1});
            }),
            "cannot broadcast tensor shape [2, 1] to [1, 1]");
  NodeId two = input({2});
  // An equal-rank mismatch is reported in the broadcast rule's two-shape form.
  EXPECT_EQ(error_message([&] { ir.broadcast_to(two, {3}); }),
            "cannot broadcast tensor shapes [2] and [3]");
  // The broadcast rule is applied first, so its message wins for a zero
  // extent it refuses.
  EXPECT_EQ(error_message([&] { ir.broadcast_to(v, {0}); }),
            "cannot broadcast tensor shapes [3] and [0]");
  // An extent of 1 would stretch to 0, a value no host tensor can hold.
  NodeId single = input({1});
  EXPECT_EQ(error_message([&] { ir.broadcast_to(single, {0}); }),
            "tensor extents must be greater than zero");
  // 2^62 × 8 × 3 passes 2^64, so the target itself overflows.
  EXPECT_EQ(error_message([&] {
              ir.broadcast_to(v, {1ull << 62, 8, 3});
            }),
            "tensor element count overflows usize");
}

TEST_F(Builders, Transpose) {
  NodeId x = input({2, 3, 4});
  // With no axes given, transpose reverses them, and the shape is reversed to match.
  NodeId t = ir.transpose(x, std::nullopt);
  EXPECT_EQ(std::get<ops::Transpose>(ir.node(t).op).axes, (std::vector<uint64_t>{2, 1, 0}));
  EXPECT_EQ(ir.node_shape(t), (Shape{4, 3, 2}));
  NodeId m = input({2, 3});
  // -1 is stored as 1.
  NodeId u = ir.transpose(m, std::vector<int64_t>{-1, 0});
  EXPECT_EQ(std::get<ops::Transpose>(ir.node(u).op).axes, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(ir.node_shape(u), (Shape{3, 2}));
  EXPECT_EQ(error_message([&] { ir.transpose(m, std::vector<int64_t>{0}); }),
            "transpose axes must have length 2, got 1");
  EXPECT_EQ(error_message([&] {
              ir.transpose(m, std::vector<int64_t>{0, 2});
            }),
            "axis 2 is out of bounds for rank 2");
  // -2 becomes 0, and the permutation check reports the normalised list [0, 0].
  EXPECT_EQ(error_message([&] {
              ir.transpose(m, std::vector<int64_t>{0, -2});
            }),
            "transpose axes [0, 0] are not a permutation of 0..2");
}

TEST_F(Builders, Slices) {
  NodeId x = input({3});
  // Arguments are axis, start and length: one from start 1 keeps elements 1 and 2.
  NodeId s = ir.slice(x, 0, 1, 2);
  EXPECT_EQ(ir.node_shape(s), (Shape{2}));
  EXPECT_EQ(error_message([&] { ir.slice(x, 0, 2, 2); }),
            "invalid slice [2..4) on axis 0 for shape [3]");
  EXPECT_EQ(error_message([&] { ir.slice(x, 1, 0, 1); }),
            "invalid slice [0..1) on axis 1 for shape [3]");
  // The printed stop is start plus length in unsigned 64-bit arithmetic, which wraps to 1.
  EXPECT_EQ(error_message([&] { ir.slice(x, 0, UINT64_MAX, 2); }),
            "invalid slice [18446744073709551615..1) on axis 0 for shape [3]");
  // The window may end exactly at the extent.
  EXPECT_EQ(ir.node_shape(ir.slice(x, 0, 2, 1)), (Shape{1}));

  // Unlike slice, slice_axis takes a stop and refuses one below the start.
  EXPECT_EQ(error_message([&] { ir.slice_axis(x, 0, 2, 1); }),
            "slice stop 1 must be greater than or equal to start 2");
  NodeId m = input({2, 5}, TensorDType::Bool);
  // Axis -1 of {2, 5} with start 1 and stop 4 is stored as axis 1, start 1, length 3.
  NodeId t = ir.slice_axis(m, -1, 1, 4);
  EXPECT_EQ(ir.node_shape(t), (Shape{2, 3}));
  const auto& slice = std::get<ops::Slice>(ir.node(t).op);
  EXPECT_EQ(slice.axis, 1u);
  EXPECT_EQ(slice.start, 1u);
  EXPECT_EQ(slice.length, 3u);
  EXPECT_EQ(ir.node_dtype(t), TensorDType::Bool);
}

// A zero-length window could never hold a value, so the builder refuses it
// (after the bounds check) and appends nothing.
TEST(ZeroLengthSlice, IsRefusedByTheBuilder) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F64);
  // Length 0 through slice and start equal to stop through slice_axis are both refused.
  EXPECT_EQ(error_message([&] { ir.slice(x, 0, 1, 0); }), "slice length must be greater than zero");
  EXPECT_EQ(error_message([&] { ir.slice_axis(x, 0, 2, 2); }),
            "slice length must be greater than zero");
  // Start 4 is past extent 3, so the bounds message comes first even though the length is also 0.
  EXPECT_EQ(error_message([&] { ir.slice(x, 0, 4, 0); }),
            "invalid slice [4..4) on axis 0 for shape [3]");
  // Only the input node remains after the three refusals.
  EXPECT_EQ(ir.nodes->size(), 1u);
}

TEST_F(Builders, PadSlice) {
  NodeId x = input({2, 3});
  // The operand fills positions 2..4 of axis 1 in a {2, 5} result.
  NodeId p = ir.pad_slice(x, {2, 5}, 1, 2);
  EXPECT_EQ(ir.node_shape(p), (Shape{2, 5}));
  // Each of these is refused with the same message: start 3 runs to 6 past 5, another axis
  // differs, the rank differs, axis 2 does not exist, and the start is at the top of the range.
  for (auto [target, axis, start] :
       std::vector<std::tuple<Shape, uint64_t, uint64_t>>{{{2, 5}, 1, 3},
                                                          {{3, 5}, 1, 0},
                                                          {{2, 5, 1}, 1, 0},
                                                          {{2, 5}, 2, 0},
                                                          {{2, 5}, 1, UINT64_MAX}}) {
    EXPECT_EQ(error_message([&] { ir.pad_slice(x, target, axis, start); }),
              "cannot pad tensor shape [2, 3] into " + text::shape(target) + " along axis " +
                  std::to_string(axis));
  }
  EXPECT_EQ(error_message([&] {
              // 2 × 2^63 is 2^64, which overflows before any padding is judged.
              ir.pad_slice(x, {2, 1ull << 63}, 1, 0);
            }),
            "tensor element count overflows usize");
}

TEST_F(Builders, Concat) {
  // An empty list is refused before any other check.
  EXPECT_EQ(error_message([&] { ir.concat({}, 0); }), "concat requires at least one input");
  NodeId a = input({2, 3});
  NodeId b = input({4, 3});
  NodeId c = input({2, 4});
  EXPECT_EQ(ir.node_shape(ir.concat({a, b}, 0)), (Shape{6, 3}));
  EXPECT_EQ(ir.node_shape(ir.concat({a, c}, -1)), (Shape{2, 7}));
  EXPECT_EQ(error_message([&] {
              ir.concat({a, c}, 0);
            }),
            "cannot concatenate shapes [2, 3] and [2, 4] along axis 0");
  EXPECT_EQ(error_message([&] { ir.concat({a, b}, 2); }), "axis 2 is out of bounds for rank 2");
  // Missing ids are reported by the first one found, 50.
  EXPECT_EQ(error_message([&] { ir.concat({a, 50, 60}, 0); }), "node 50 does not exist");
  // A single input still produces a Concat node that lists it.
  NodeId one = ir.concat({a}, 0);
  EXPECT_EQ(std::get<ops::Concat>(ir.node(one).op).inputs, (std::vector<NodeId>{a}));
}

TEST_F(Builders, GatherAndScatter) {
  NodeId x = input({3, 4});
  // Repeated indices are allowed. The axis takes the index count, 3.
  NodeId g = ir.gather(x, index_list({2, 0, 2}), 0);
  EXPECT_EQ(ir.node_shape(g), (Shape{3, 4}));
  EXPECT_EQ(ir.node_shape(ir.gather(x, index_list({1}), 1)), (Shape{3, 1}));
  EXPECT_EQ(error_message([&] { ir.gather(x, index_list({3}), 0); }),
            "gather index 3 is out of bounds for axis 0 with extent 3");
  EXPECT_EQ(error_message([&] { ir.gather(x, index_list({}), 0); }),
            "gather indices must not be empty");
  EXPECT_EQ(error_message([&] { ir.gather(x, index_list({0}), 2); }),
            "gather axis 2 is out of bounds for shape [3, 4]");
  // The index list is stored without a copy.
  TensorIndexList shared = index_list({0, 1});
  NodeId h = ir.gather(x, shared, 1);
  EXPECT_EQ(std::get<ops::Gather>(ir.node(h).op).indices.get(), shared.get());

  NodeId base = input({4, 2});
  NodeId updates = input({3, 2}, TensorDType::F64);
  // A weak float64 constant of shape {3, 2} used as the updates.
  NodeId weak_updates = ir.push_node(ops::ScalarConstant{1}, {3, 2}, TensorDType::F64, true);
  NodeId s = ir.scatter_add(base, weak_updates, index_list({0, 0, 3}), 0);
  EXPECT_EQ(ir.node_shape(s), (Shape{4, 2}));
  // The weak updates take the base's float32 dtype. A strong float64 below is refused instead.
  EXPECT_EQ(ir.node_dtype(s), TensorDType::F32);
  EXPECT_EQ(error_message([&] {
              ir.scatter_add(base, updates, index_list({0, 0, 3}), 0);
            }),
            "scatter_add operands have mismatched dtypes f32 and f64; convert one of them "
            "explicitly with astype");
  NodeId small = input({2, 2});
  EXPECT_EQ(error_message([&] {
              // The updates' axis-0 extent must equal the index count: 2 against 3.
              ir.scatter_add(base, small, index_list({0, 0, 3}), 0);
            }),
            "scatter updates shape [2, 2] is incompatible with base shape [4, 2], axis 0, and 3 "
            "indices");
  // With one index, small mismatches in shape as well, so the index bounds are checked before the
  // updates' shape.
  EXPECT_EQ(error_message([&] { ir.scatter_add(base, small, index_list({4}), 0); }),
            "scatter index 4 is out of bounds for axis 0 with extent 4");
  EXPECT_EQ(error_message([&] { ir.scatter_add(base, small, index_list({}), 0); }),
            "scatter indices must not be empty");
  EXPECT_EQ(error_message([&] { ir.scatter_add(base, small, index_list({0}), 2); }),
            "scatter axis 2 is out of bounds for shape [4, 2]");
  EXPECT_EQ(error_message([&] { ir.scatter_add(base, 99, index_list({0}), 0); }),
            "node 99 does not exist");
}

TEST_F(Builders, ProdAxisPairsPositionsInAFixedTree) {
  NodeId one = input({3, 1});
  size_t before = ir.node_count();
  // A length-1 axis needs no multiplication: one reshape drops it.
  NodeId r = ir.prod_axis(one, 1);
  EXPECT_EQ(ir.node_count() - before, 1u);
  EXPECT_TRUE(std::holds_alternative<ops::Reshape>(ir.node(r).op));
  EXPECT_EQ(ir.node_shape(r), (Shape{3}));

  TensorIr g;
  g.input_typed("x", {5}, TensorDType::F32);
  // For extent 5, each round multiplies the front half by the next half elementwise and carries an
  // odd last element by concat. That takes the length from 5 to 3, then 2, then 1, and a reshape
  // ends at node 14.
  NodeId p = g.prod_axis(0, 0);
  EXPECT_EQ(p, 14u);
  // ((x0*x2)*(x1*x3))*x4
  EXPECT_EQ(g.lower_text(),
            "%0 = input[name=x] : tensor<5xf32>\n"
            "%1 = slice(%0, axis=0, start=0, length=2) : tensor<2xf32>\n"
            "%2 = slice(%0, axis=0, start=2, length=2) : tensor<2xf32>\n"
            "%3 = mul(%1, %2) : tensor<2xf32>\n"
            "%4 = slice(%0, axis=0, start=4, length=1) : tensor<1xf32>\n"
            "%5 = concat(%3, %4) axis=0 : tensor<3xf32>\n"
            "%6 = slice(%5, axis=0, start=0, length=1) : tensor<1xf32>\n"
            "%7 = slice(%5, axis=0, start=1, length=1) : tensor<1xf32>\n"
            "%8 = mul(%6, %7) : tensor<1xf32>\n"
            "%9 = slice(%5, axis=0, start=2, length=1) : tensor<1xf32>\n"
            "%10 = concat(%8, %9) axis=0 : tensor<2xf32>\n"
            "%11 = slice(%10, axis=0, start=0, length=1) : tensor<1xf32>\n"
            "%12 = slice(%10, axis=0, start=1, length=1) : tensor<1xf32>\n"
            "%13 = mul(%11, %12) : tensor<1xf32>\n"
            "%14 = reshape(%13) : tensor<f32>");

  NodeId b = input({2}, TensorDType::Bool);
  before = ir.node_count();
  // The prod bool refusal leaves out the logical hint and is reported before the out-of-range axis
  // 5.
  EXPECT_EQ(error_message([&] { ir.prod_axis(b, 5); }),
            "prod is not defined for bool tensors; convert explicitly with astype");
  EXPECT_EQ(ir.node_count(), before);
  EXPECT_EQ(error_message([&] { ir.prod_axis(one, 2); }), "axis 2 is out of bounds for rank 2");
  NodeId w = ir.push_node(ops::ScalarConstant{2}, {2, 2}, TensorDType::F64, true);
  // A weak operand gives a weak product.
  EXPECT_TRUE(ir.node_weak(ir.prod_axis(w, 0)));
}

TEST_F(Builders, Matmul) {
  struct Case {
    Shape lhs, rhs, result;
  };
  // Batch axes broadcast: {2, 1} against {4} gives {2, 4}, in front of 2 × 5.
  for (const Case& c : std::vector<Case>{{{2, 3}, {3, 4}, {2, 4}},
                                         {{5, 2, 3}, {3, 4}, {5, 2, 4}},
                                         {{2, 1, 2, 3}, {4, 3, 5}, {2, 4, 2, 5}}}) {
    NodeId a = input(c.lhs);
    NodeId b = input(c.rhs);
    EXPECT_EQ(ir.node_shape(ir.matmul(a, b)), c.result);
  }
  NodeId a = input({2, 3});
  NodeId b = input({4, 5});
  EXPECT_EQ(error_message([&] { ir.matmul(a, b); }),
            "cannot matmul tensor shapes [2, 3] and [4, 5]: inner dimensions 3 and 4 differ");
  NodeId v = input({3});
  EXPECT_EQ(error_message([&] { ir.matmul(v, a); }),
            "matmul requires tensors with at least two dimensions, got [3] and [2, 3]");
  NodeId p = input({2, 2}, TensorDType::Bool);
  EXPECT_EQ(error_message([&] { ir.matmul(p, p); }), not_for_bool("matmul"));
  NodeId w = ir.push_node(ops::ScalarConstant{1}, {3, 3}, TensorDType::F64, true);
  // A weak float64 right-hand side takes the strong float32 dtype and is not weak.
  NodeId m = ir.matmul(a, w);
  EXPECT_EQ(ir.node_dtype(m), TensorDType::F32);
  EXPECT_FALSE(ir.node_weak(m));
}

TEST_F(Builders, SolveCholeskyTriangularLinalg) {
  NodeId a = input({3, 3});
  NodeId r = input({3, 2});
  EXPECT_EQ(ir.node_shape(ir.solve(a, r)), (Shape{3, 2}));
  NodeId batched = input({2, 3, 3});
  // solve needs equal ranks, so a batched matrix with an unbatched right-hand side is refused.
  EXPECT_EQ(error_message([&] { ir.solve(batched, r); }),
            "solve requires matrix and right-hand side tensors of the same rank, at least two, "
            "got [2, 3, 3] and [3, 2]");

  EXPECT_EQ(ir.node_shape(ir.cholesky(a)), (Shape{3, 3}));
  EXPECT_EQ(ir.node_shape(ir.cholesky(batched)), (Shape{2, 3, 3}));
  const std::string square =
      "cholesky reference tracing requires a square unbatched rank-2 tensor, got ";
  EXPECT_EQ(error_message([&] { ir.cholesky(input({3, 4})); }), square + "[3, 4]");
  EXPECT_EQ(error_message([&] { ir.cholesky(input({3})); }), square + "[3]");
  EXPECT_EQ(error_message([&] {
              ir.cholesky(input({3, 3}, TensorDType::Bool));
            }),
            "cholesky requires a floating-point tensor");
  // For a bool tensor that is not square, the shape message wins, so cholesky checks the shape
  // before the dtype.
  EXPECT_EQ(error_message([&] {
              ir.cholesky(input({3, 4}, TensorDType::Bool));
            }),
            square + "[3, 4]");

  EXPECT_EQ(error_message([&] { ir.triangular(input({3}), true); }),
            "triangular projection requires at least rank two, got [3]");
  NodeId t = ir.triangular(input({2, 3}), false);
  EXPECT_FALSE(std::get<ops::Triangular>(ir.node(t).op).lower);
  EXPECT_EQ(ir.node_shape(t), (Shape{2, 3}));

  // linalg judges the dtype before the shape; cholesky the other way round.
  EXPECT_EQ(error_message([&] { ir.linalg(input({3}, TensorDType::Bool), LinalgKind::DetSign); }),
            "det_sign requires a floating-point tensor");
  EXPECT_EQ(error_message([&] {
              ir.linalg(input({2, 3}), LinalgKind::DetSign);
            }),
            "det_sign requires a stack of square matrices [..., n, n], got [2, 3]");
  // SvdS gives min(2, 3) = 2 singular values per batch entry, and the float32 dtype is kept.
  NodeId s = ir.linalg(input({4, 2, 3}), LinalgKind::SvdS);
  EXPECT_EQ(ir.node_shape(s), (Shape{4, 2}));
  EXPECT_EQ(ir.node_dtype(s), TensorDType::F32);
}

}  // namespace
}  // namespace karvel::tensor_ir
