#pragma once
// The CUDA fusion regions of a plan: chains of elementwise nodes that run as
// one kernel each. Every member but the root has exactly one consumer, which
// is itself a member, so the members form a tree of single-use values hanging
// from the root, the only member whose value the kernel writes. Scalar
// constants met inside a region are inlined by the kernel: neither members
// nor inputs. The partition depends on the plan alone and is recomputed
// freely (the executor does it at every run).

#include <unordered_set>
#include <vector>

#include "tensor_ir/plan.h"

namespace karvel::tensor_ir {

struct TensorFusionRegion {
  std::vector<NodeId> node_ids;        // ascending
  std::vector<NodeId> input_node_ids;  // ascending, disjoint from node_ids
  NodeId output_node_id = 0;           // the root
};

// Whether a node of this operation can be computed inside a region kernel.
bool cuda_fusable(const TensorOp& op);

// The recursive step of the partition: visits `node` for `root`, adding to
// the member and input sets.
void collect_fusion_region_nodes(const TensorNodeList& nodes,
                                 const std::vector<std::vector<NodeId>>& consumers, NodeId root,
                                 NodeId node, std::unordered_set<NodeId>& members,
                                 std::unordered_set<NodeId>& inputs);

}  // namespace karvel::tensor_ir
