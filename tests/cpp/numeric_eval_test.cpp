// Host evaluation of one output and the value bookkeeping of the numeric
// passes: inputs and tangents by name, cotangent slots, the predicate rule
// and capture maps.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plan_test_support.h"
#include "tensor_ir/numeric.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace plan_testing;
using karvel::testing::error_message;

// Checks that TensorIr::evaluate computes one output from inputs bound by name, and pins down the
// free helpers the numeric passes share. input_value and input_tangent_or_zero look a name up and
// check its shape. accumulate adds a contribution into an optional cotangent slot, copying only
// when the buffer is shared. tensor_scalar_predicate turns a scalar tensor into a branch choice.
// The two capture-map builders turn (name, node) pairs into a name-keyed map of already evaluated
// values. Failures are compared by their exact message through error_message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a map holding a single name; tests that need more inputs add them to the returned map
// with emplace.
TensorValueMap bind(std::string name, DynamicTensor value) {
  TensorValueMap inputs;
  inputs.emplace(std::move(name), std::move(value));
  return inputs;
}

TEST(NumericEvaluate, ComputesOneOutputFromNamedInputs) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {2}, TensorDType::F64);
  NodeId out = ir.mul(ir.add(x, y), x);
  TensorValueMap inputs = bind("x", f64({2}, {1.5, -2.0}));
  inputs.emplace("y", f64({2}, {0.25, 4.0}));
  // Elementwise (x + y)·x: the first lane gives (1.5 + 0.25)·1.5 = 2.625, and the second gives (−2
  // + 4)·(−2) = −4.
  EXPECT_EQ(values(ir.evaluate(out, inputs)), (std::vector<double>{(1.5 + 0.25) * 1.5, -4.0}));
}

TEST(NumericEvaluate, InputOutputSharesTheCallersStorage) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F32);
  // The exp node is never requested as an output; it only gives the graph a node after x.
  ir.exp(x);
  TensorValueMap inputs = bind("x", f32({3}, {1, 2, 3}));
  DynamicTensor value = ir.evaluate(x, inputs);
  // Asking for an input node hands back the bound tensor itself, not a copy, and keeps its float32
  // dtype.
  EXPECT_TRUE(value.storage().shares_list_with(inputs.at("x").storage()));
  EXPECT_EQ(value.dtype(), TensorDType::F32);
}

TEST(NumericEvaluate, Errors) {
  TensorIr empty;
  // With no nodes at all, the node id check fails before any input is looked at.
  EXPECT_EQ(error_message([&] { empty.evaluate(0, {}); }), "node 0 does not exist");

  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
  NodeId unused = ir.input_typed("unused", {}, TensorDType::F64);
  (void)unused;
  NodeId e = ir.exp(x);
  // The graph has three nodes (ids 0 to 2), so 7 is out of range.
  EXPECT_EQ(error_message([&] { ir.evaluate(7, {}); }), "node 7 does not exist");
  // Every node is evaluated, so an input the output does not read must be bound too.
  EXPECT_EQ(error_message([&] {
              ir.evaluate(e, bind("x", f64({2}, {0, 1})));
            }),
            "missing input \"unused\"");
  // Here "unused" is bound so that the missing-input check passes and the shape check is reached;
  // x carries [3] where [2] was declared.
  TensorValueMap wrong = bind("x", f64({3}, {0, 1, 2}));
  wrong.emplace("unused", f64({}, {0}));
  EXPECT_EQ(error_message([&] { ir.evaluate(e, wrong); }),
            "input \"x\" has shape [3], expected [2]");
}

TEST(NumericBookkeeping, InputValueChecksNameAndShape) {
  TensorValueMap inputs = bind("a\"b", f64({2, 3}, {1, 2, 3, 4, 5, 6}));
  const Shape shape{2, 3};
  // A name holding a quote is stored as is; only the error message escapes it, so a"b is printed
  // as "a\"b".
  DynamicTensor value = input_value(inputs, "a\"b", shape);
  EXPECT_TRUE(value.storage().shares_list_with(inputs.at("a\"b").storage()));
  EXPECT_EQ(error_message([&] { input_value(inputs, "z", shape); }), "missing input \"z\"");
  const Shape other{3, 2};
  EXPECT_EQ(error_message([&] { input_value(inputs, "a\"b", other); }),
            "input \"a\\\"b\" has shape [2, 3], expected [3, 2]");
  // A difference in rank is reported through the same message as a difference in extent.
  const Shape longer{2, 3, 1};
  EXPECT_EQ(error_message([&] { input_value(inputs, "a\"b", longer); }),
            "input \"a\\\"b\" has shape [2, 3], expected [2, 3, 1]");
}

TEST(NumericBookkeeping, InputTangentOrZero) {
  TensorValueMap tangents = bind("t", f32({2}, {1, 2}));
  const Shape two{2};
  // A present tangent is checked against the expected shape and returned sharing the map's
  // storage.
  DynamicTensor given = input_tangent_or_zero(tangents, "t", two);
  // A given tangent is shared and keeps its dtype.
  EXPECT_EQ(given.dtype(), TensorDType::F32);
  EXPECT_TRUE(given.storage().shares_list_with(tangents.at("t").storage()));
  // An absent one is float64 zeros of the expected shape.
  const Shape matrix{2, 2};
  DynamicTensor zero = input_tangent_or_zero(tangents, "absent", matrix);
  EXPECT_EQ(zero.dtype(), TensorDType::F64);
  EXPECT_EQ(zero.shape(), matrix);
  EXPECT_EQ(values(zero), (std::vector<double>{0, 0, 0, 0}));
  const Shape scalar{};
  // A tangent that is present but has the wrong shape is an error, even though a missing one would
  // have been replaced by zeros.
  EXPECT_EQ(error_message([&] { input_tangent_or_zero(tangents, "t", scalar); }),
            "input tangent \"t\" has shape [2], expected []");
}

TEST(NumericBookkeeping, AccumulateSumsInPlaceOnlyWhenItMay) {
  // An empty slot takes the contribution itself.
  std::optional<DynamicTensor> slot;
  DynamicTensor first = f64({2}, {1, 2});
  const HostTensorStorage kept = first.storage();
  // The first contribution is moved into the empty slot, so the slot and `first` share one buffer.
  accumulate(slot, first);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->storage().shares_list_with(kept));

  // The slot's buffer is shared with `first`, so the sum copies before writing.
  accumulate(slot, f32({2}, {0.5f, 0.25f}));
  // A float32 contribution summed into float64 values: 1 + 0.5 = 1.5 and 2 + 0.25 = 2.25, while
  // `first` still reads 1, 2.
  EXPECT_EQ(values(*slot), (std::vector<double>{1.5, 2.25}));
  EXPECT_EQ(values(first), (std::vector<double>{1, 2}));

  // A private float64 buffer is written in place.
  const double* before = slot->storage().f64()->data();
  accumulate(slot, f64({2}, {1, 1}));
  // The buffer is now owned only by the slot, so the data pointer does not change: 1.5 + 1 = 2.5
  // and 2.25 + 1 = 3.25.
  EXPECT_EQ(slot->storage().f64()->data(), before);
  EXPECT_EQ(values(*slot), (std::vector<double>{2.5, 3.25}));

  // A NaN takes the broadcasting road with the same numbers; broadcasting
  // contributions are summed too.
  accumulate(slot, f64({2}, {kNaN, 1}));
  EXPECT_TRUE(std::isnan(values(*slot)[0]));
  // 2.5 + NaN is NaN, and 3.25 + 1 = 4.25 on the other lane.
  EXPECT_EQ(values(*slot)[1], 4.25);
  std::optional<DynamicTensor> broadcast = f64({2}, {1, 2});
  accumulate(broadcast, f64({}, {10}));
  // A scalar 10 broadcast onto [2] gives 1 + 10 and 2 + 10.
  EXPECT_EQ(values(*broadcast), (std::vector<double>{11, 12}));

  // A failed sum leaves the slot as it was.
  std::optional<DynamicTensor> bad = f64({2}, {1, 2});
  EXPECT_EQ(error_message([&] {
              accumulate(bad, f64({3}, {1, 2, 3}));
            }),
            "cannot broadcast tensor shapes [2] and [3]");
  // Shapes [2] and [3] cannot broadcast, and the slot still holds its old values afterwards.
  EXPECT_EQ(values(*bad), (std::vector<double>{1, 2}));
}

TEST(NumericBookkeeping, ScalarPredicate) {
  struct Case {
    DynamicTensor value;
    std::string expected;  // "true", "false" or the message
  };
  // Any nonzero finite scalar is true, and both signed zeros are false. The scalar check comes
  // before the finiteness check, so {1, 1} holding NaN reports its shape, not the NaN.
  const std::vector<Case> cases = {
      {f64({}, {0.5}), "true"},
      {f64({}, {-0.0}), "false"},
      {f64({}, {0.0}), "false"},
      {f32({}, {-3.0f}), "true"},
      {boolean({}, {1}), "true"},
      {boolean({}, {0}), "false"},
      {f64({}, {kNaN}), "conditional predicate must be finite"},
      {f32({}, {-std::numeric_limits<float>::infinity()}), "conditional predicate must be finite"},
      {f64({}, {kInf}), "conditional predicate must be finite"},
      {f64({1}, {1.0}), "conditional predicate must be scalar, got shape [1]"},
      {f64({1, 1}, {kNaN}), "conditional predicate must be scalar, got shape [1, 1]"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string message =
        error_message([&] { got = tensor_scalar_predicate(c.value) ? "true" : "false"; });
    // error_message yields "<no error>" when the call returns normally, so a case that succeeds is
    // compared by its "true" or "false" string.
    EXPECT_EQ(message == "<no error>" ? got : message, c.expected);
  }
}

TEST(NumericBookkeeping, CaptureMaps) {
  std::vector<DynamicTensor> dense{f64({}, {1}), f64({2}, {2, 3}), f64({}, {4})};
  // Name order, not list order; a repeated name keeps its last pair.
  TensorCaptureList captures{{"b", 0}, {"a", 1}, {"b", 2}};
  // Pairs refer to entries of `dense` by index. "b" appears twice, so its later pair (index 2,
  // value 4) is the one kept.
  TensorValueMap map = tensor_cond_capture_values(captures, dense);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
  // A captured value shares storage with the evaluated tensor it came from.
  EXPECT_TRUE(map.at("a").storage().shares_list_with(dense[1].storage()));
  EXPECT_EQ(values(map.at("b")), (std::vector<double>{4}));
  EXPECT_EQ(error_message([&] {
              // Index 3 is past the end of `dense` (size 3), so "c" has no value.
              tensor_cond_capture_values({{"a", 0}, {"c", 3}}, dense);
            }),
            "conditional capture node 3 has no evaluated value");

  // A table slot may be empty once its value is released. Reading such a slot fails with the same
  // message as an index past the table.
  TensorValueTable table;
  table.emplace_back(f64({}, {1}));
  table.emplace_back(std::nullopt);  // already released
  table.emplace_back(f64({}, {2}));
  EXPECT_EQ(values(tensor_forward_capture_values({{"x", 2}}, table).at("x")),
            (std::vector<double>{2}));
  EXPECT_EQ(error_message([&] {
              tensor_forward_capture_values({{"x", 0}, {"y", 1}}, table);
            }),
            "conditional capture node 1 has no evaluated value");
  EXPECT_EQ(error_message([&] {
              tensor_forward_capture_values({{"x", 9}}, table);
            }),
            "conditional capture node 9 has no evaluated value");
}

}  // namespace
}  // namespace karvel::tensor_ir
