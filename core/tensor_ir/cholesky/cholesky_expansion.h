#pragma once
// Cholesky derivative nodes in the graph and their expansion into primitive
// operations. `TensorIr::cholesky_ad` builds a `CholeskyAd` node;
// `TensorIr::expanded_cholesky` writes the factorisation entry by entry and
// `TensorIr::expanded_cholesky_ad` obtains each derivative kind by
// differentiating that expansion symbolically. The expansion thus defines what
// each kind computes; `TensorIr::expand_all_cholesky` rewrites a whole graph
// before a transform meets a second-order node.

#include <vector>

#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

struct TensorCholeskyExpansion {
  TensorIr graph;
  // One entry per source node: the id that stands for it in `graph`.
  std::vector<NodeId> remap;
};

}  // namespace karvel::tensor_ir
