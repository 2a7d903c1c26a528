// The plan's read-only accessors, its two derived views (IR text and kernel
// program) and the node remap of plan compilation.

#include "tensor_ir/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/placement.h"
#include "tensor_ir/structure_form.h"

namespace karvel::tensor_ir {

namespace {

const TensorNode* plan_node(const TensorExecutionPlan& plan, NodeId id) {
  // Returns null for a missing node list or an out-of-range id; callers turn that into their own
  // Error.
  if (!plan.nodes || id >= plan.nodes->size()) return nullptr;
  return &(*plan.nodes)[id];
}

// A missing map, an unknown name and an id past the node list all produce the same error.
const TensorNode& input_node(const TensorExecutionPlan& plan, std::string_view name) {
  if (plan.input_nodes) {
    auto it = plan.input_nodes->find(name);
    if (it != plan.input_nodes->end()) {
      if (const TensorNode* node = plan_node(plan, it->second)) return *node;
    }
  }
  throw Error(fmt::format("execution plan input {} does not exist", text::quoted(name)));
}

}  // namespace

TensorDType TensorExecutionPlan::node_dtype(NodeId id) const {
  const TensorNode* node = plan_node(*this, id);
  if (!node) throw Error(fmt::format("execution plan node {} does not exist", id));
  return node->dtype;
}

TensorDType TensorExecutionPlan::input_dtype(std::string_view name) const {
  return input_node(*this, name).dtype;
}

Shape TensorExecutionPlan::input_shape(std::string_view name) const {
  return input_node(*this, name).shape;
}

TensorDType TensorExecutionPlan::output_dtype() const {
  // Delegating means a bad output id is reported with the generic node message, unlike
  // output_shape.
  return node_dtype(output_node_id);
}

Shape TensorExecutionPlan::output_shape() const {
  const TensorNode* node = plan_node(*this, output_node_id);
  if (!node) throw Error("execution plan output node does not exist");
  return node->shape;
}

std::string TensorExecutionPlan::lower_text() const {
  return graph_view().lower_text();
}

TensorKernelProgram TensorExecutionPlan::kernel_ir() const {
  TensorKernelProgram program;
  program.output_node_id = output_node_id;
  // node_count is zero when `nodes` is null, so the loop body only runs when a list exists.
  const size_t count = node_count();
  program.nodes.reserve(count);
  for (size_t id = 0; id < count; ++id) {
    const TensorNode& node = (*nodes)[id];
    TensorKernelNode record;
    // Ids follow positions, and placement is always unplaced; both satisfy the matching rules in
    // TensorKernelProgram::problem.
    record.id = id;
    record.op = std::string(tensor_op_name(node.op));
    record.shape = node.shape;
    record.dtype = node.dtype;
    record.layout = node.shape.empty() ? "scalar" : "row_major_contiguous";
    record.placement = TensorPlacement::unplaced();
    record.effect = std::holds_alternative<ops::Input>(node.op) ? "input" : "pure";
    // The alias is the reshape's input, matching the kernel check's rule that a reshape aliases
    // its first operand.
    if (auto* reshape = std::get_if<ops::Reshape>(&node.op)) record.alias_of = reshape->input;
    record.inputs = tensor_op_inputs(node.op);
    if (auto* input = std::get_if<ops::Input>(&node.op)) record.name = input->name;
    program.nodes.push_back(std::move(record));
  }
  return program;
}

namespace {

std::string role_debug(const FusionRole& role) {
  if (role.is_node()) return "Node";
  if (role.is_member()) return "Member";
  // Neither node nor member means the role is a root, printed with its region index.
  return fmt::format("Root({})", *role.root_region());
}

std::string fusion_debug(const CpuFusionPlan& fusion) {
  return StructureForm("CpuFusionPlan")
      .field("roles", list_form(fusion.roles, role_debug))
      .field("regions", list_form(fusion.regions,
                                  [](const FusedRegion& region) {
                                    return StructureForm("FusedRegion")
                                        .field("consumed", text::list(region.consumed))
                                        .finish();
                                  }))
      .finish();
}

}  // namespace

std::string TensorExecutionPlan::debug_text() const {
  // Static so that list_form can refer to an empty list when the plan has no nodes.
  static const TensorNodeList kNoNodes;
  // The map's own order is unspecified; print by name so the text is stable.
  std::vector<std::pair<std::string_view, NodeId>> inputs;
  if (input_nodes) inputs.assign(input_nodes->begin(), input_nodes->end());
  // Pairs are sorted by name and then by id, so the debug text does not depend on the hash order.
  std::sort(inputs.begin(), inputs.end());
  return StructureForm("TensorExecutionPlan")
      .field("nodes", list_form(nodes ? *nodes : kNoNodes, node_debug))
      .field("input_nodes", map_form(inputs, [](NodeId id) { return std::to_string(id); }))
      .field("output_node_id", output_node_id)
      .field("output_node_ids", text::list(output_node_ids))
      .field("fused_elementwise_output", bool_form(fused_elementwise_output))
      .field("cpu_fusion", cpu_fusion ? fusion_debug(*cpu_fusion) : std::string("None"))
      .finish();
}

TensorNodeRemap::TensorNodeRemap(size_t node_count, size_t kept_count)
    : hashed_(kept_count * 2 < node_count) {
  if (hashed_) {
    map_.reserve(kept_count);
  } else {
    // Dense slots start as kAbsent, which get reports as absent.
    dense_.assign(node_count, kAbsent);
  }
}

void TensorNodeRemap::insert(NodeId source, NodeId target) {
  if (hashed_) {
    // A repeated source overwrites its earlier target, and the dense path does the same.
    map_.insert_or_assign(source, target);
    return;
  }
  // The dense table grows on demand for sources past node_count; new slots are filled with
  // kAbsent.
  if (source >= dense_.size()) dense_.resize(source + 1, kAbsent);
  dense_[source] = target;
}

}  // namespace karvel::tensor_ir
