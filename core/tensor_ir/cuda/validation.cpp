// Whether a plan can run on CUDA: every loop node either lowers to one device
// kernel or runs host-driven, and a float64 program holds no float32 node.
//
// A loop counts as lowerable only when its kernel text can be written: the
// lowerability checks look at one target's body plans, but the kernel
// generators render more than that (a scan's carry plans, every target of a
// group), so the decision also writes the kernel that the program would carry
// for the node and drops it: within a plan, the kernel of the node's whole
// group. A plan that passes validation therefore always generates.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda_host_loop/host_loop.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir::cuda {

namespace {

// The kernel of one loop node of its own, under a placeholder id: grouped
// kinds get the kernel of their single target.
void write_loop_kernel(const RegionNode& region) {
  constexpr NodeId kAnyId = 0;
  std::visit(
      Overloaded{
          [](const region_kind::Cond&) {},
          [](const region_kind::While&) {},
          [&](const region_kind::Fori& k) {
            cuda_fori_node_kernel_source(kAnyId, *k.loop_plan, region.captures);
          },
          [&](const region_kind::ForiJvp& k) {
            cuda_fori_jvp_node_kernel_source(kAnyId, *k.loop_plan, region.captures);
          },
          [&](const region_kind::ForiVjp& k) {
            cuda_fori_vjp_node_kernel_source(kAnyId, *k.loop_plan, region.captures, k.target);
          },
          [&](const region_kind::ForiVjpJvp& k) {
            cuda_fori_vjp_jvp_node_kernel_source(kAnyId, *k.plan, region.captures, k.target);
          },
          [&](const region_kind::Scan& k) {
            cuda_scan_node_kernel_source(kAnyId, *k.scan_plan, region.captures);
          },
          [&](const region_kind::ScanVjp& k) {
            cuda_scan_vjp_node_kernel_source(kAnyId, *k.scan_plan, region.captures, k.target);
          },
          [&](const region_kind::ScanVjpJvp& k) {
            cuda_scan_vjp_jvp_group_kernel_source(kAnyId, *k.plan, region.captures,
                                                  std::span(&k.target, 1));
          },
      },
      region.kind);
}

// The check of each loop kind; throws the reason.
void check_kind(const RegionNode& region) {
  std::visit(Overloaded{
                 [](const region_kind::Cond&) {},
                 [](const region_kind::While&) {
                   throw Error("while_loop has a data-dependent trip count");
                 },
                 [](const region_kind::Fori& k) { cuda_fori_body_is_lowerable(*k.loop_plan); },
                 [](const region_kind::ForiJvp& k) { cuda_fori_jvp_is_lowerable(*k.loop_plan); },
                 [](const region_kind::ForiVjp& k) { cuda_fori_vjp_plan(*k.loop_plan, k.target); },
                 [](const region_kind::ForiVjpJvp& k) { cuda_fori_vjp_jvp_is_lowerable(*k.plan); },
                 [](const region_kind::Scan& k) { cuda_scan_body_is_lowerable(*k.scan_plan); },
                 [](const region_kind::ScanVjp& k) { cuda_scan_vjp_plans(*k.scan_plan, k.target); },
                 [](const region_kind::ScanVjpJvp& k) { cuda_scan_vjp_jvp_is_lowerable(*k.plan); },
             },
             region.kind);
}

const RegionNode* loop_region(const TensorOp& op) {
  const auto* node = std::get_if<ops::Region>(&op);
  if (!node || std::holds_alternative<region_kind::Cond>(node->region->kind)) return nullptr;
  return node->region.get();
}

// Runs `write` after the kind's check; an error of either is the reason.
template <typename Write>
CudaLoopLowering decide(const RegionNode& region, Write write) {
  try {
    check_kind(region);
    write();
  } catch (const Error& e) {
    return {CudaLoopLowering::Outcome::NotLowerable, e.what()};
  }
  return {CudaLoopLowering::Outcome::Lowerable, {}};
}

std::optional<CudaValidationError> validate_nodes(const TensorExecutionPlan& plan) {
  const TensorNodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* op = std::get_if<ops::Region>(&nodes[id].op);
    if (!op) continue;
    const RegionNode& region = *op->region;
    if (std::holds_alternative<region_kind::Cond>(region.kind)) {
      for (const TensorExecutionPlan* branch : region.regions()) {
        if (auto error = validate_nodes(*branch)) return error;
      }
      continue;
    }
    std::string label(region.label());
    if (const auto* k = std::get_if<region_kind::ScanVjpJvp>(&region.kind)) {
      try {
        cuda_scan_vjp_jvp_group(plan, k->group);
      } catch (const Error& e) {
        return CudaValidationError{
            label,
            fmt::format("CUDA {} node {} has invalid group bindings: {}", label, id, e.what())};
      }
    }
    CudaLoopLowering lowering = cuda_fused_loop_lowering(plan, id);
    if (lowering.outcome != CudaLoopLowering::Outcome::NotLowerable) continue;
    std::optional<CudaValidationError> host = host_loop::validate_cuda_host_loop(nodes[id].op);
    if (!host) continue;
    return CudaValidationError{
        label,
        fmt::format(
            "CUDA {} node {} cannot lower to a device loop: {}{}", label, id, lowering.reason,
            fmt::format("; its host-driven region loop cannot lower either: {}", host->message))};
  }
  return std::nullopt;
}

}  // namespace

CudaLoopLowering cuda_fused_loop_lowering(const TensorOp& op) {
  const RegionNode* region = loop_region(op);
  if (!region) return {CudaLoopLowering::Outcome::NotCandidate, {}};
  return decide(*region, [&] { write_loop_kernel(*region); });
}

CudaLoopLowering cuda_fused_loop_lowering(const TensorExecutionPlan& plan, NodeId id) {
  const RegionNode* region = loop_region((*plan.nodes)[id].op);
  if (!region) return {CudaLoopLowering::Outcome::NotCandidate, {}};
  return decide(*region, [&] { cuda_loop_group_kernel_source(plan, id); });
}

std::optional<CudaValidationError> validate_cuda_plan(const TensorExecutionPlan& plan) {
  return validate_nodes(plan);
}

std::optional<CudaValidationError> validate_cuda_float64_plan(const TensorExecutionPlan& plan) {
  const TensorNodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (nodes[id].dtype == TensorDType::F32) {
      return CudaValidationError{
          "float32",
          fmt::format("CUDA precision=\"float64\" cannot execute float32 node {} ({}): the "
                      "float64 lowering runs every floating node in double; cast the value to "
                      "float64 or use the default precision",
                      id, cuda_op_name(nodes[id].op))};
    }
    if (const auto* op = std::get_if<ops::Region>(&nodes[id].op)) {
      for (const TensorExecutionPlan* inner : op->region->regions()) {
        if (auto error = validate_cuda_float64_plan(*inner)) return error;
      }
    }
  }
  return std::nullopt;
}

}  // namespace karvel::tensor_ir::cuda
