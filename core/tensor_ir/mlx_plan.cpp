// Whether a frozen plan can be handed to the MLX backend: it cannot represent
// extents beyond a signed 32-bit integer or non-finite scalar constants.

#include <cmath>

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir {

std::optional<MlxValidationError> TensorExecutionPlan::validate_mlx() const {
  // Nested region plans are walked with an explicit stack of (plan, next node).
  std::vector<std::pair<const TensorExecutionPlan*, size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [plan, next] = stack.back();
    if (next >= plan->node_count()) {
      stack.pop_back();
      continue;
    }
    const TensorNode& node = (*plan->nodes)[next++];
    for (uint64_t extent : node.shape) {
      if (extent > 2147483647ULL)
        return MlxValidationError{"shape", "MLX shape extent exceeds i32"};
    }
    if (auto* scalar = std::get_if<ops::ScalarConstant>(&node.op)) {
      if (!std::isfinite(scalar->value)) {
        return MlxValidationError{"constant", "MLX backend does not support non-finite constants"};
      }
    }
    if (auto* region = std::get_if<ops::Region>(&node.op)) {
      const RegionNode& payload = region_payload(*region);
      std::vector<const TensorExecutionPlan*> nested = payload.regions();
      std::vector<const TensorExecutionPlan*> derived = payload.derived_regions();
      nested.insert(nested.end(), derived.begin(), derived.end());
      // Pushed in reverse so that they are visited in order.
      for (auto it = nested.rbegin(); it != nested.rend(); ++it) stack.emplace_back(*it, 0);
    }
  }
  return std::nullopt;
}

}  // namespace karvel::tensor_ir
