#pragma once
// Symbolic forward mode: a graph and requested outputs become a new graph
// that computes each output's value and tangent, given the tangents that a
// seed assigns to the graph's inputs. The transform walks the source in id
// order (jvp.cpp) and calls one rule per operation (jvp_rules.cpp); every
// rule builds a tangent, zeros included.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor_ir/region_rules.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

struct SymbolicJvp {
  TensorIr graph;
  // One entry per requested output, in request order.
  std::vector<NodeId> value_outputs;
  std::vector<NodeId> tangent_outputs;
};

namespace jvp {

// The working state of one forward-mode call, handed to the region rules.
struct Walk {
  const TensorIr& source;
  TensorIr& graph;
  // (value id, tangent id) per visited source node; (none, none) when pruned.
  SymbolicPairTable pairs = {};
  std::unordered_map<uint64_t, std::pair<std::pair<NodeId, NodeId>, std::pair<NodeId, NodeId>>>
      scan_groups = {};
  SymbolicForiVjpMemo fori_vjp_groups = {};
  SymbolicScanVjpMemo scan_vjp_groups = {};

  const TensorNode& source_node(NodeId id) const { return (*source.nodes)[id]; }
};

// The (value, tangent) pair of source node `id`, which is neither an input
// nor a custom call.
std::pair<NodeId, NodeId> apply_tangent_rule(Walk& walk, NodeId id);

// The value and tangent of a one-output result: the last entries of its
// lists. "symbolic JVP transform has no requested value output", "symbolic
// JVP transform has no requested tangent output".
std::tuple<TensorIr, NodeId, NodeId> unpack_single(SymbolicJvp result);
// Each input named in the map gets a new graph input of the mapped name, of
// its shape and dtype; every other input gets no tangent. The map must
// outlive the transform call.
TensorIr::SymbolicJvpSeed tangent_input_seed(
    const std::map<std::string, std::string, std::less<>>& tangent_inputs);

}  // namespace jvp
}  // namespace karvel::tensor_ir
