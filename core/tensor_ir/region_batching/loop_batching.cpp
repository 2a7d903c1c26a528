// Batching of loop region nodes: the loop runs once, on batched values, over
// a body plan rebuilt with a leading batch axis.

#include <fmt/format.h>

#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region_batching/region_batching.h"

namespace karvel::tensor_ir {

TensorBatched TensorIr::push_batched_loop(const TensorNode& node, BatchingContext&) {
  const auto* region = std::get_if<ops::Region>(&node.op);
  if (!region || !region->region ||
      std::holds_alternative<region_kind::Cond>(region->region->kind)) {
    throw BatchingError::message(
        fmt::format("{} is not a loop region node", tensor_op_name(node.op)));
  }
  // Rebuilding a loop plan around a batched body needs the loop plan
  // constructors; until then a loop that depends on a mapped value has no
  // batching rule.
  throw BatchingError::unsupported(tensor_op_name(node.op));
}

}  // namespace karvel::tensor_ir
