#pragma once
// Symbolic reverse mode: a graph and its requested outputs, each with a
// cotangent seed, become a new graph that recomputes the forward values and
// holds one gradient node per floating input. The source graph is only read;
// every node of the result is built through the graph builders, so derived
// nodes pass the same checks as traced ones.
//
// The transform clones the source in id order (vjp.cpp), seeds the requested
// outputs, then sweeps the source from the highest id down, calling one rule
// per operation (vjp_rules.cpp) for each node that has a cotangent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/region_rules.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

// The seed of one requested output: a new input of that name (the caller
// feeds the cotangent through it), or ones of the output's shape and dtype.
struct SymbolicCotangent {
  struct Named {
    std::string name;
  };
  struct Ones {};
  std::variant<Named, Ones> seed;

  static SymbolicCotangent named(std::string name) { return {Named{std::move(name)}}; }
  static SymbolicCotangent ones() { return {Ones{}}; }
};

using SymbolicGradients = std::map<std::string, NodeId, std::less<>>;

struct SymbolicVjpMany {
  TensorIr graph;
  // One entry per source node: its rebuilt id, or kNoSymbolicNode when pruned.
  std::vector<NodeId> value_nodes;
  // One seed node per request, in request order.
  std::vector<NodeId> cotangent_nodes;
  // Every non-bool source input to its gradient node.
  SymbolicGradients gradients;
};

struct SymbolicVjp {
  TensorIr graph;
  NodeId output = 0;
  NodeId cotangent = 0;
  SymbolicGradients gradients;
};

namespace vjp {

// The working state of one reverse-mode call, handed to every rule.
struct Sweep {
  const TensorIr& source;
  TensorIr& graph;
  SymbolicValueMap values = {};
  SymbolicCotangentTable cotangents = {};
  // Source scan group to its (carry result, outputs result) in `graph`.
  std::unordered_map<uint64_t, std::pair<NodeId, NodeId>> scan_groups = {};
  SymbolicGroupMap group_renumbering = {};
  // Source custom group to the ids its forward splice returned.
  std::unordered_map<uint64_t, std::vector<NodeId>> custom_forward = {};
  std::vector<TensorCustomGroup> custom_groups = {};
  // Groups the sweep has already differentiated.
  std::unordered_set<uint64_t> loop_vjp_groups_done = {};
  std::unordered_set<uint64_t> scan_groups_done = {};
  std::unordered_set<uint64_t> custom_groups_done = {};

  const TensorNode& source_node(NodeId id) const { return (*source.nodes)[id]; }
  const Shape& shape(NodeId id) const { return source_node(id).shape; }
  NodeId rebuilt(NodeId id) const { return values[id]; }
  // Adds a contribution into a source node's slot.
  void acc(NodeId id, NodeId contribution) {
    symbolic_accumulate(graph, cotangents, id, contribution);
  }
  // reduce(v, x): a contribution of the visited node's shape summed back to
  // the shape of operand x.
  NodeId reduce(NodeId contribution, NodeId visited, NodeId operand) {
    return symbolic_reduce_to_shape(graph, contribution, shape(visited), shape(operand));
  }
};

// The reverse rule of source node `id` with cotangent `g`.
void apply_reverse_rule(Sweep& sweep, NodeId id, NodeId g);

}  // namespace vjp
}  // namespace karvel::tensor_ir
