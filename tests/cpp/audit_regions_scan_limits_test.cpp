// Scan nodes whose step count makes the stacked outputs unaddressable are
// refused when they are appended; a zero-step scan keeps its empty stack.

#include <cstdint>
#include <new>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;

// (carry * 2, carry) over [lower, upper): one [2] output per step.
TensorScanExecutionPlan doubling_scan(uint64_t lower, uint64_t upper) {
  TensorIr body;
  NodeId carry = body.input_typed("carry", {2}, TensorDType::F64);
  NodeId next = body.mul(carry, body.scalar_constant(2.0));
  return TensorScanExecutionPlan::create(lower, upper, plan_over(body, {next, carry}), "carry",
                                         "index");
}

TEST(AuditScanLimits, StackedOutputsMustBeAddressable) {
  const uint64_t max = UINT64_MAX;
  for (auto [lower, upper] : {std::pair<uint64_t, uint64_t>{0, uint64_t{1} << 63},
                              {0, max},
                              {7, (uint64_t{1} << 63) + 7}}) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, TensorDType::F64);
    const size_t before = g.node_count();
    EXPECT_EQ(error_message([&] { g.scan(x, doubling_scan(lower, upper), {}); }),
              "tensor element count overflows usize")
        << lower << ".." << upper;
    EXPECT_EQ(g.node_count(), before);
  }
  // The largest stack that fits, and the zero-step scan's empty stack.
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  auto [carry, outputs] = g.scan(x, doubling_scan(0, (uint64_t{1} << 63) - 1), {});
  EXPECT_EQ(g.node(outputs).shape, (Shape{(uint64_t{1} << 63) - 1, 2}));
  auto [empty_carry, empty] = g.scan(x, doubling_scan(4, 4), {});
  EXPECT_EQ(g.node(empty).shape, (Shape{0, 2}));
  EXPECT_EQ(g.node(empty_carry).shape, (Shape{2}));
}

TEST(AuditScanLimits, AStackTooLargeToHoldRunsOutOfMemory) {
  const TensorScanExecutionPlan plan = doubling_scan(0, uint64_t{1} << 62);
  DynamicTensor carry = DynamicTensor::filled({2}, 1.0);
  EXPECT_THROW(plan.evaluate(carry, {}), std::bad_alloc);
  EXPECT_THROW(plan.jvp(carry, DynamicTensor::filled({2}, 0.0), {}, {}), std::bad_alloc);
}

}  // namespace
}  // namespace karvel::tensor_ir
