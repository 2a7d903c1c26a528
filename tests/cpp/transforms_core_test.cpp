// The Python-free parts of the function transforms: builder checks, the
// scalar seed, the dense Jacobian from forward passes and the reading of
// conditional capture names.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"
#include "transforms/transforms.h"

namespace karvel::transforms {
namespace {

using tensor_ir::NodeId;
using tensor_ir::TensorDType;
using tensor_ir::TensorIr;

std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

// require_scalar_output takes the output shape. Only the empty shape counts as scalar, so even a
// one-element shape [1] is rejected.
TEST(TransformsChecks, ScalarOutputAndDeclaredInput) {
  EXPECT_NO_THROW(require_scalar_output("tensor_grad_scalar_fn", {}));
  uint64_t one[] = {1};
  uint64_t two_three[] = {2, 3};
  EXPECT_EQ(message_of([&] { require_scalar_output("tensor_grad_scalar_fn", one); }),
            "tensor_grad_scalar_fn requires a scalar output, got shape [1]");
  EXPECT_EQ(message_of([&] { require_scalar_output("tensor_hvp_scalar_fn", two_three); }),
            "tensor_hvp_scalar_fn requires a scalar output, got shape [2, 3]");
  TensorInputSpec specs[] = {{"a", {2}, TensorDType::F64}, {"b", {}, TensorDType::F32}};
  EXPECT_NO_THROW(require_declared_input(specs, "b"));
  // The input name is quoted with escapes in the message, so the newline appears as the two
  // characters backslash and n.
  EXPECT_EQ(message_of([&] { require_declared_input(specs, "c\n"); }),
            "input \"c\\n\" is not declared in input_specs");
}

// seed_cotangent returns a rank-0 F64 tensor holding 1.0.
TEST(TransformsChecks, SeedIsAFreshFloat64One) {
  DynamicTensor seed = seed_cotangent();
  EXPECT_TRUE(seed.shape().empty());
  EXPECT_EQ(seed.dtype(), TensorDType::F64);
  EXPECT_EQ(seed.data()[0], 1.0);
}

// f(x, y) = sin(x) * y + sum(x) over x, y of shape [3]; the Jacobian with
// respect to x is diag(cos(x) * y) + ones, with respect to y diag(sin(x)).
TEST(TransformsDenseJacobian, MatchesTheClosedForm) {
  // dense_jacobian returns one row per output element and one column per element of the chosen
  // input. Entry [r][c] is d out[r] / d input[c]. Because sum(x) is broadcast into every output
  // element, every entry of dx gets an extra 1.
  TensorIr ir;
  NodeId x = ir.input_typed("x", {3}, TensorDType::F64);
  NodeId y = ir.input_typed("y", {3}, TensorDType::F64);
  NodeId out = ir.add(ir.mul(ir.sin(x), y), ir.sum(x));
  TensorExecutionPlan plan = tensor_ir::compile_cpu(ir, out);
  std::vector<double> xs = {0.3, -1.2, 2.0};
  std::vector<double> ys = {1.5, 0.25, -0.75};
  TensorValueMap values;
  values.emplace("x", DynamicTensor({3}, xs));
  values.emplace("y", DynamicTensor({3}, ys));
  // Map entries that the plan does not declare are accepted and ignored.
  values.emplace("unrelated", DynamicTensor({2}, {1.0, 2.0}));
  auto dx = dense_jacobian(plan, "x", values);
  auto dy = dense_jacobian(plan, "y", values);
  ASSERT_EQ(dx.size(), 3u);
  for (size_t row = 0; row < 3; ++row) {
    ASSERT_EQ(dx[row].size(), 3u);
    for (size_t column = 0; column < 3; ++column) {
      // Worked for row 0: the diagonal is 1 + cos(0.3) * 1.5, and the off-diagonal entries are 1.
      double expected_x = 1.0 + (row == column ? std::cos(xs[row]) * ys[row] : 0.0);
      double expected_y = row == column ? std::sin(xs[row]) : 0.0;
      EXPECT_NEAR(dx[row][column], expected_x, 1e-15);
      EXPECT_NEAR(dy[row][column], expected_y, 1e-15);
    }
  }
}

// A scalar output gives a one-row Jacobian. Here x of shape [2, 2] flattens to four columns, and d
// sum(x * x) / dx = 2x gives {2, 4, 6, 8}.
TEST(TransformsDenseJacobian, ScalarOutputsUnreadInputsAndMissingNames) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2, 2}, TensorDType::F64);
  // The unused input is declared, so the compiled plan still expects a value for it.
  ir.input_typed("unused", {3}, TensorDType::F64);
  TensorExecutionPlan plan = tensor_ir::compile_cpu(ir, ir.sum(ir.mul(x, x)));
  TensorValueMap values;
  values.emplace("x", DynamicTensor({2, 2}, {1.0, 2.0, 3.0, 4.0}));
  values.emplace("unused", DynamicTensor({3}, {0.0, 0.0, 0.0}));
  EXPECT_EQ(dense_jacobian(plan, "x", values),
            (std::vector<std::vector<double>>{{2.0, 4.0, 6.0, 8.0}}));
  // An input the output never reads gives a row of zeros with one entry per element.
  EXPECT_EQ(dense_jacobian(plan, "unused", values),
            (std::vector<std::vector<double>>{{0.0, 0.0, 0.0}}));
  // Naming an input that is absent from the map is an error.
  EXPECT_EQ(message_of([&] { dense_jacobian(plan, "absent", values); }),
            "missing input \"absent\"");
  // With x removed, even differentiating with respect to unused fails. Every input of the plan
  // must be present, and the message names x.
  values.erase("x");
  EXPECT_EQ(message_of([&] { dense_jacobian(plan, "unused", values); }), "missing input \"x\"");
}

// cond_capture_operand takes the decimal suffix after the __karvel_cond_capture_ prefix and checks
// it against the operand count given as the second argument. A leading plus sign and leading zeros
// are accepted.
TEST(TransformsCondCapture, ReadsTheOperandPosition) {
  EXPECT_EQ(cond_capture_operand("__karvel_cond_capture_0", 1), 0u);
  EXPECT_EQ(cond_capture_operand("__karvel_cond_capture_10", 12), 10u);
  EXPECT_EQ(cond_capture_operand("__karvel_cond_capture_+3", 4), 3u);
  EXPECT_EQ(cond_capture_operand("__karvel_cond_capture_007", 8), 7u);
  struct Case {
    const char* name;
    const char* message;
  };
  // There are three distinct errors. A wrong or truncated prefix is one. An unparsable suffix is
  // another: empty, a lone sign, a minus sign, trailing letters, or a value one past the largest
  // uint64_t, which overflows. The third is a parsed index that is not below the count of 5.
  const Case cases[] = {
      {"x", "conditional branch capture is not an operand"},
      {"__karvel_cond_captur", "conditional branch capture is not an operand"},
      {"__karvel_scan_capture_1", "conditional branch capture is not an operand"},
      {"__karvel_cond_capture_", "conditional branch capture index is invalid"},
      {"__karvel_cond_capture_+", "conditional branch capture index is invalid"},
      {"__karvel_cond_capture_-1", "conditional branch capture index is invalid"},
      {"__karvel_cond_capture_1a", "conditional branch capture index is invalid"},
      {"__karvel_cond_capture_18446744073709551616", "conditional branch capture index is invalid"},
      {"__karvel_cond_capture_18446744073709551615",
       "conditional branch capture index is out of range"},
      {"__karvel_cond_capture_5", "conditional branch capture index is out of range"},
  };
  // Each name is streamed into the failure output so a failing case can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { cond_capture_operand(c.name, 5); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace karvel::transforms
