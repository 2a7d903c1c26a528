// Batching of region nodes. Conditionals and loops are batched by rebuilding
// their plans over batched bodies; until those batchers exist every region
// node that depends on a mapped value is reported as unbatchable, under its
// operation name.

#include <fmt/format.h>

#include "support/text.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region_batching/loop_target.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {

std::string loop_target_text(const LoopTarget& target) {
  if (std::holds_alternative<LoopTarget::Carry>(target.value)) return "Carry";
  if (std::holds_alternative<LoopTarget::Outputs>(target.value)) return "Outputs";
  return fmt::format("External({})",
                     text::quoted(std::get<LoopTarget::External>(target.value).name));
}

size_t LoopTargetHash::operator()(const LoopTarget& target) const noexcept {
  const size_t tag = target.value.index();
  if (const auto* external = std::get_if<LoopTarget::External>(&target.value)) {
    return std::hash<std::string>{}(external->name) * 31 + tag;
  }
  return tag;
}

namespace {

[[noreturn]] void unbatchable(const TensorNode& node) {
  throw BatchingError::unsupported(tensor_op_name(node.op));
}

}  // namespace

TensorBatched TensorIr::push_batched_cond(const TensorNode& node, const BatchingContext&) {
  const auto* region = std::get_if<ops::Region>(&node.op);
  if (!region || !region->region ||
      !std::holds_alternative<region_kind::Cond>(region->region->kind)) {
    throw BatchingError::message(
        fmt::format("{} is not a cond region node", tensor_op_name(node.op)));
  }
  unbatchable(node);
}

TensorBatched TensorIr::push_batched_loop(const TensorNode& node, BatchingContext&) {
  const auto* region = std::get_if<ops::Region>(&node.op);
  if (!region || !region->region ||
      std::holds_alternative<region_kind::Cond>(region->region->kind)) {
    throw BatchingError::message(
        fmt::format("{} is not a loop region node", tensor_op_name(node.op)));
  }
  unbatchable(node);
}

}  // namespace karvel::tensor_ir
