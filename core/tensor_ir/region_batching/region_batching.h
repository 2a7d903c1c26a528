#pragma once
// Batching the plans of region nodes: a compiled plan rebuilt over a leading
// batch axis, a loop body batched until the mapping of its carry is stable,
// and the masked plan of a while loop whose predicate differs per example.
//
// Every failure throws BatchingError (vmap.h).

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {

// Input names, ordered by name.
using TensorNameSet = std::set<std::string, std::less<>>;

// A plan rebuilt over a leading batch axis, with one mapped flag per output.
struct TensorBatchedPlan {
  TensorExecutionPlan plan;
  std::vector<bool> mapped;
};

// A batched loop body: its plan, the mapped flag of each of its outputs and
// the body inputs it was batched with as mapped.
struct BatchedBody {
  TensorExecutionPlan plan;
  std::vector<bool> mapped;
  TensorNameSet mapped_names;
};

// The plan with the inputs named in `mapped_names` carrying the batch axis;
// output i is forced mapped when `required[i]` is set. Compiled as region
// bodies are.
TensorBatchedPlan batch_region_plan(const TensorExecutionPlan& plan,
                                    const TensorNameSet& mapped_names, uint64_t batch_size,
                                    const std::vector<bool>& required);

// A loop body (output 0 the next carry) batched so that the carry's input and
// output agree: when the body maps a carry that came in unmapped, it is
// batched again with the carry mapped.
BatchedBody batch_loop_body(const TensorExecutionPlan& body, const std::string& carry_name,
                            TensorNameSet mapped_names, uint64_t batch_size,
                            bool all_outputs_mapped);

// A while plan over a batched body: a predicate shared by every example
// keeps the plain loop; a per-example predicate makes the carry mapped and
// the loop masked. Returns the plan and the batched body.
std::pair<TensorWhileExecutionPlan, BatchedBody> batch_while_plan(
    const TensorWhileExecutionPlan& plan, TensorNameSet mapped_names, uint64_t batch_size);

// The loop that runs while any example's predicate holds; an example whose
// predicate has turned false keeps its carry.
TensorWhileExecutionPlan masked_while_plan(const TensorExecutionPlan& predicate,
                                           const TensorExecutionPlan& body,
                                           const std::string& carry_name, uint64_t batch_size);

// `shape` behind a leading batch axis of `batch_size`.
Shape with_batch(uint64_t batch_size, const Shape& shape);

// Every input name of the plan but `name`.
TensorNameSet body_inputs_except(const TensorExecutionPlan& plan, std::string_view name);

// `Carry`, then `External` with each capture's name in list order.
std::vector<LoopTarget> fori_targets(const TensorCaptureList& captures);

}  // namespace karvel::tensor_ir
