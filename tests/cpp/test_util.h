#pragma once
// Helpers shared by the C++ tests: the message of a failing call, and small
// fixtures of the graph model that many tests build the same way.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

// The address sanitizer's allocator reports an impossible allocation and stops
// the process instead of throwing std::bad_alloc, so tests that ask for one
// are skipped in that build.
#if defined(__SANITIZE_ADDRESS__)
#define KARVEL_SKIP_IMPOSSIBLE_ALLOCATION() \
  GTEST_SKIP() << "the address sanitizer stops on impossible allocations"
#else
#define KARVEL_SKIP_IMPOSSIBLE_ALLOCATION() static_cast<void>(0)
#endif

namespace karvel::testing {

// The message of the karvel::Error that `f` throws, or "<no error>" when it
// returns normally. Any other exception escapes and fails the test.
template <typename F>
std::string error_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// A shared gather or scatter position list.
inline tensor_ir::TensorIndexList index_list(std::vector<uint64_t> values) {
  return std::make_shared<const std::vector<uint64_t>>(std::move(values));
}

// A plan over a graph's own node list and input map with the given outputs,
// the first being the primary one; nothing is pruned, so every input of the
// graph stays an input of the plan.
inline tensor_ir::TensorExecutionPlan plan_over(const tensor_ir::TensorIr& graph,
                                                std::vector<tensor_ir::NodeId> outputs) {
  tensor_ir::TensorExecutionPlan plan;
  plan.nodes = graph.nodes;
  plan.input_nodes = graph.input_nodes;
  plan.output_node_id = outputs.front();
  plan.output_node_ids = std::move(outputs);
  return plan;
}

// A rule with a name and nothing else, for tests that only carry it along.
inline std::shared_ptr<const tensor_ir::TensorCustomRule> named_rule(std::string name) {
  auto rule = std::make_shared<tensor_ir::TensorCustomRule>();
  rule->name = std::move(name);
  return rule;
}

}  // namespace karvel::testing
