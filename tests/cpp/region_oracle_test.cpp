// Region roads as columns of the shared derivative oracle: each graph of the
// table becomes a loop body whose gradient and forward-mode plans are built
// and run as the loop passes run them, checked against central differences
// like every other road.

#include <array>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using region_test::plan_over;

// No input of the table bears this name: every input is differentiated.
constexpr const char* kNoIndex = "__oracle_no_index";

// The case's graph as a region body: every input kept, the output primary.
TensorExecutionPlan body_of(const oracle::OracleCase& c) {
  return plan_over(c.graph, {c.output});
}

TEST(RegionOracle, BodyGradientPlansMatchCentralDifferences) {
  oracle::expect_vjp_road_matches_differences(
      "region body gradient plan", [](const oracle::OracleCase& c, const DynamicTensor& g) {
        TensorExecutionPlan body = body_of(c);
        const NodeId output = body.output_node_id;
        TensorRegionVjpPlan plan = TensorRegionVjpPlan::create(
            body, std::span<const NodeId>(&output, 1), region_captures(body), kNoIndex);
        std::array<DynamicTensor, 1> cotangents{g};
        return plan.evaluate(c.point, cotangents);
      });
}

TEST(RegionOracle, BodyForwardPlansMatchCentralDifferences) {
  oracle::expect_jvp_road_matches_differences(
      "region body forward plan",
      [](const oracle::OracleCase& c, const TensorValueMap& directions) {
        TensorExecutionPlan body = body_of(c);
        TensorRegionJvpPlan plan = TensorRegionJvpPlan::for_loop_body(
            body, body.output_node_id, region_captures(body), kNoIndex);
        // No input plays the carry: every tangent comes from the map.
        return plan.evaluate(c.point, kNoIndex, DynamicTensor({}, {0.0}), directions).second;
      });
}

}  // namespace
}  // namespace karvel::tensor_ir
