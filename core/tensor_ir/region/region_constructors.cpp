// The constructors that append region nodes for compiled plans. Each one
// checks that the caller binds every external input of the plan exactly once,
// by name, to a node of matching shape (and, for the primal forms, dtype), and
// appends only once every check has passed: a failure leaves the graph as it
// was.

#include <memory>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {
namespace {

// The texts of one capture-list check; `{}` placeholders as the messages read.
struct CaptureMessages {
  // Thrown as is when the number of bindings differs from the number of expected names; it takes
  // no arguments.
  std::string count;
  // Formatting callbacks take the quoted capture name.
  std::string (*repeated)(std::string_view prefix, const std::string& name);
  // Each callback receives `prefix` as its first argument. The conditional form ignores it, and so
  // does the unknown-name callback of the fori JVP form.
  std::string (*unknown)(std::string_view prefix, const std::string& name);
  // The bound node's shape comes first and the shape the plan expects second, matching the "has
  // shape {}, expected {}" wording.
  std::string (*shape)(std::string_view prefix, const std::string& name, const Shape& got,
                       const Shape& expected);
  // Inserted where the message reads the role ("fori JVP {} capture ...").
  std::string prefix;
};

// Checks that `captures` binds every name of `expected` exactly once to an
// existing node of the expected shape; `extra` runs on each pair after its
// shape check (the dtype check of the primal forms).
template <class Extra>
void check_captures(const TensorIr& ir, const TensorCaptureList& captures,
                    const TensorCaptureShapes& expected, const CaptureMessages& messages,
                    Extra&& extra) {
  // Comparing sizes first lets the loop skip a separate missing-name pass. With equal counts, no
  // repeats and no unknown names, the bound names are exactly the expected names. For example,
  // with expected {a, b}, the list [a, a] passes the count check but fails as repeated, and [a, c]
  // fails on c as unknown.
  if (captures.size() != expected.size()) throw Error(messages.count);
  // The views point at names owned by `captures`, which outlives this set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(captures.size());
  for (const auto& [name, node] : captures) {
    // `insert` reports false for a name already seen. A name's first occurrence always gets
    // through, so an unknown name is reported as unknown rather than as repeated.
    if (!seen.insert(name).second) {
      throw Error(messages.repeated(messages.prefix, text::quoted(name)));
    }
    auto it = expected.find(name);
    if (it == expected.end()) throw Error(messages.unknown(messages.prefix, text::quoted(name)));
    // Only the shape is checked here. Any dtype rule is left to `extra`.
    const Shape& shape = ir.node(node).shape;
    if (shape != it->second) {
      throw Error(messages.shape(messages.prefix, text::quoted(name), shape, it->second));
    }
    // `extra` runs only after the name and shape checks pass. Anything it throws also stops the
    // loop before the caller appends a node.
    extra(name, node);
  }
}

// Shape-only form, used by the derivative constructors, which bind no dtype check.
void check_captures(const TensorIr& ir, const TensorCaptureList& captures,
                    const TensorCaptureShapes& expected, const CaptureMessages& messages) {
  check_captures(ir, captures, expected, messages, [](const std::string&, NodeId) {});
}

// The messages that read "{kind} capture {} ...", with the kind as a prefix.
CaptureMessages plain_messages(std::string count, std::string kind) {
  // The three captureless lambdas convert to the plain function pointers the struct holds. `kind`
  // becomes the prefix they receive.
  return CaptureMessages{
      std::move(count),
      [](std::string_view kind, const std::string& name) {
        // Reads, for example, "scan capture \"x\" is bound more than once".
        return fmt::format("{} capture {} is bound more than once", kind, name);
      },
      [](std::string_view kind, const std::string& name) {
        // Reads "while loop binds unknown external capture \"x\"".
        return fmt::format("{} binds unknown external capture {}", kind, name);
      },
      [](std::string_view kind, const std::string& name, const Shape& got, const Shape& expected) {
        return fmt::format("{} capture {} has shape {}, expected {}", kind, name, text::shape(got),
                           text::shape(expected));
      },
      std::move(kind),
  };
}

// "fori JVP {role} capture {} ..." with "fori JVP binds unknown external capture {}".
CaptureMessages fori_jvp_messages(std::string_view role) {
  // The role ("primal" or "tangent") is both the prefix and part of the count text. This lets the
  // primal and tangent lists of one JVP report separately.
  return CaptureMessages{
      fmt::format("fori JVP {} captures must bind every external body capture exactly once", role),
      [](std::string_view role, const std::string& name) {
        return fmt::format("fori JVP {} capture {} is bound more than once", role, name);
      },
      [](std::string_view, const std::string& name) {
        // The unknown-name text leaves out the role, so both lists report an unknown name the same
        // way.
        return fmt::format("fori JVP binds unknown external capture {}", name);
      },
      [](std::string_view role, const std::string& name, const Shape& got, const Shape& expected) {
        return fmt::format("fori JVP {} capture {} has shape {}, expected {}", role, name,
                           text::shape(got), text::shape(expected));
      },
      std::string(role),
  };
}

// "{kind} VJP JVP {role} {} ..." for the second-order forms; `prefix` is
// "fori VJP JVP capture" or "scan VJP JVP capture tangent", and so on.
CaptureMessages second_order_messages(std::string_view kind, std::string_view role) {
  // For kind "scan" and role "capture tangent", this gives "scan VJP JVP capture tangent".
  std::string prefix = fmt::format("{} VJP JVP {}", kind, role);
  // The count text pluralises the prefix by appending "s": "scan VJP JVP capture tangents must
  // bind ...".
  return CaptureMessages{
      fmt::format("{}s must bind every external body capture exactly once", prefix),
      [](std::string_view prefix, const std::string& name) {
        return fmt::format("{} {} is bound more than once", prefix, name);
      },
      // The unknown-name message reads "{kind} VJP JVP binds ...": cut the role.
      [](std::string_view prefix, const std::string& name) {
        // The prefix always contains " VJP JVP" because it is built that way above. With "scan VJP
        // JVP capture tangent", `find` returns 4, so the kind is "scan".
        std::string_view kind = prefix.substr(0, prefix.find(" VJP JVP"));
        return fmt::format("{} VJP JVP binds unknown external capture {}", kind, name);
      },
      [](std::string_view prefix, const std::string& name, const Shape& got,
         const Shape& expected) {
        return fmt::format("{} {} has shape {}, expected {}", prefix, name, text::shape(got),
                           text::shape(expected));
      },
      std::move(prefix),
  };
}

// The body's shape for the carry, or `missing` as the error.
const Shape& body_carry_shape(const TensorCaptureShapes& body_captures,
                              const std::string& carry_name, const char* missing) {
  // The carry is bound as a body capture under `carry_name`, so its shape is read from the same
  // map as the other inputs.
  auto it = body_captures.find(carry_name);
  if (it == body_captures.end()) throw Error(missing);
  return it->second;
}

// The node must exist and have `expected` shape, else `message`.
void check_bound_shape(const TensorIr& ir, NodeId node, const Shape& expected,
                       const std::string& message) {
  // The caller builds `message` before the check, so it is formatted even when the shapes match.
  if (ir.node(node).shape != expected) throw Error(message);
}

// Resolves a loop-derivative target to (result shape, body input name).
template <class Target>
std::pair<Shape, std::string> target_binding(const Target& target, const Shape& carry_shape,
                                             const std::string& carry_name,
                                             const TensorCaptureShapes& external_captures,
                                             std::string_view kind) {
  // A null external name selects the carry. Otherwise the target names an external capture, which
  // must be among the loop's external captures.
  const std::string* name = target.external_name();
  // Carry target: the result takes the carry's shape, and the carry name is later used to look up
  // the body input dtype.
  if (name == nullptr) return {carry_shape, carry_name};
  auto it = external_captures.find(*name);
  if (it == external_captures.end()) {
    throw Error(fmt::format("{} has no external capture {}", kind, text::quoted(*name)));
  }
  // The returned name is the body input whose dtype the caller gives the result node.
  return {it->second, *name};
}

// Every constructor calls this last, after all of its checks. Nothing is appended unless every
// check passed.
NodeId push_region(TensorIr& ir, RegionKind kind, TensorCaptureList captures,
                   TensorCaptureList tangent_captures, Shape shape, TensorDType dtype) {
  // The region node is frozen as const behind a shared pointer. The scan constructor shares one
  // plan between two such nodes.
  auto region = std::make_shared<const RegionNode>(
      RegionNode{std::move(kind), std::move(captures), std::move(tangent_captures)});
  return ir.push_node(ops::Region{std::move(region)}, std::move(shape), dtype, false);
}

}  // namespace

// ---- Conditionals and while loops ----

void TensorIr::check_region_binding_dtype(std::string_view role, std::string_view name, NodeId node,
                                          const TensorExecutionPlan& plan) const {
  // Dtypes must match exactly. No implicit conversion is done, and the message points the user to
  // `astype`.
  TensorDType expected = plan.input_dtype(name);
  TensorDType dtype = node_dtype(node);
  if (dtype != expected) {
    throw Error(fmt::format(
        "{} binds {} of dtype {} to a region input of dtype {}; convert it explicitly with astype",
        role, text::quoted(name), dtype_text(dtype), dtype_text(expected)));
  }
}

// Scans the whole node list for `Input` nodes with this name. Any such node with bool dtype is
// refused, and a name with no input node passes.
void TensorIr::ensure_differentiable_input(std::string_view name) const {
  for (const TensorNode& n : *nodes) {
    const auto* input = std::get_if<ops::Input>(&n.op);
    if (input != nullptr && input->name == name && n.dtype == TensorDType::Bool) {
      throw Error(fmt::format(
          "cannot differentiate with respect to bool input {}; bool values have no tangent",
          text::quoted(name)));
    }
  }
}

NodeId TensorIr::cond_with_captures(NodeId predicate, TensorCondExecutionPlan plan,
                                    TensorCaptureList captures) {
  // A scalar predicate has an empty shape, that is, rank 0. A one-element tensor of shape [1] is
  // refused.
  const Shape& predicate_shape = node(predicate).shape;
  if (!predicate_shape.empty()) {
    throw Error(fmt::format("conditional predicate must be scalar, got shape {}",
                            text::shape(predicate_shape)));
  }
  // The true branch supplies the expected captures, the dtype of every binding and the result
  // dtype.
  const TensorExecutionPlan& branch = plan.on_true.plan;
  // The prefix is empty because every callback here ignores it.
  CaptureMessages messages{
      "conditional captures must bind every branch capture exactly once",
      [](std::string_view, const std::string& name) {
        return fmt::format("conditional capture {} is bound more than once", name);
      },
      [](std::string_view, const std::string& name) {
        return fmt::format("conditional binds unknown branch capture {}", name);
      },
      [](std::string_view, const std::string& name, const Shape& got, const Shape& expected) {
        return fmt::format("conditional capture {} has shape {}, expected {}", name,
                           text::shape(got), text::shape(expected));
      },
      {},
  };
  // Names and shapes are checked against the true branch's captures, and each binding's dtype
  // against the true branch plan's inputs.
  check_captures(*this, captures, plan.on_true.captures, messages,
                 [&](const std::string& name, NodeId node) {
                   check_region_binding_dtype("conditional", name, node, branch);
                 });
  Shape shape = plan.output_shape();
  // The result dtype is the dtype of the true branch's output node.
  TensorDType dtype = branch.node_dtype(branch.output_node_id);
  return push_region(*this,
                     region_kind::Cond{predicate, std::make_shared<const TensorCondExecutionPlan>(
                                                      std::move(plan))},
                     std::move(captures), {}, std::move(shape), dtype);
}

NodeId TensorIr::while_loop(NodeId carry, TensorWhileExecutionPlan plan,
                            TensorCaptureList captures) {
  // Copied rather than referenced because the shape is moved into the new node at the end.
  Shape shape = node(carry).shape;
  // The carry must be one of the body's captures. The plan's external captures are the plan's
  // other inputs, which the caller binds through `captures`.
  const Shape& body_shape =
      body_carry_shape(plan.body.captures, plan.carry_name, "while loop carry capture is missing");
  // Shapes must match exactly. For example, a carry of shape [3] against a body carry of [3, 1] is
  // refused.
  if (shape != body_shape) {
    throw Error(fmt::format("while loop carry shape {} does not match loop body carry shape {}",
                            text::shape(shape), text::shape(body_shape)));
  }
  // The external captures cover both the body and the predicate, so the dtype check chooses which
  // plan to read the expected dtype from.
  check_captures(
      *this, captures, plan.external_captures,
      plain_messages("while loop captures must bind every external region capture exactly once",
                     "while loop"),
      [&](const std::string& name, NodeId node) {
        // A capture the body does not read belongs to the predicate.
        const TensorExecutionPlan& reader =
            plan.body.captures.contains(name) ? plan.body.plan : plan.predicate.plan;
        // A name read by the body is checked against the body plan, even if the predicate reads it
        // too.
        check_region_binding_dtype("while loop", name, node, reader);
      });
  // The carry's dtype is checked after the external bindings, so a capture error is reported
  // first.
  check_region_binding_dtype("while loop", plan.carry_name, carry, plan.body.plan);
  // After the check above, this dtype equals the carry node's own dtype.
  TensorDType dtype = plan.body.plan.input_dtype(plan.carry_name);
  return push_region(
      *this,
      region_kind::While{carry, std::make_shared<const TensorWhileExecutionPlan>(std::move(plan))},
      std::move(captures), {}, std::move(shape), dtype);
}

// ---- Fori loops ----

NodeId TensorIr::fori(NodeId carry, TensorForiExecutionPlan plan, TensorCaptureList captures) {
  // Same order as the while loop: carry shape, then bindings with their dtypes, then the carry
  // dtype. The difference is that the body plan alone supplies every expected dtype.
  Shape shape = node(carry).shape;
  const Shape& body_shape =
      body_carry_shape(plan.body.captures, plan.carry_name, "fori loop carry capture is missing");
  if (shape != body_shape) {
    throw Error(fmt::format("fori carry shape {} does not match loop body carry shape {}",
                            text::shape(shape), text::shape(body_shape)));
  }
  const TensorExecutionPlan& body = plan.body.plan;
  // Every external capture is read by the body, so all dtypes come from `body`.
  check_captures(
      *this, captures, plan.external_captures,
      plain_messages("fori loop captures must bind every external body capture exactly once",
                     "fori loop"),
      [&](const std::string& name, NodeId node) {
        check_region_binding_dtype("fori loop", name, node, body);
      });
  // Checked after the captures, as in `while_loop`.
  check_region_binding_dtype("fori loop", plan.carry_name, carry, body);
  // The result has the carry's shape and the body's carry input dtype.
  TensorDType dtype = body.input_dtype(plan.carry_name);
  return push_region(
      *this,
      region_kind::Fori{carry, std::make_shared<const TensorForiExecutionPlan>(std::move(plan))},
      std::move(captures), {}, std::move(shape), dtype);
}

// Checks shapes only; no dtypes are checked.
NodeId TensorIr::fori_jvp(NodeId carry, NodeId carry_tangent, TensorForiExecutionPlan plan,
                          TensorCaptureList captures, TensorCaptureList tangent_captures) {
  Shape shape = node(carry).shape;
  // The carry tangent must have exactly the carry's shape, and it is checked before the carry is
  // compared with the body.
  const Shape& tangent_shape = node(carry_tangent).shape;
  if (tangent_shape != shape) {
    throw Error(fmt::format("fori JVP carry tangent shape {} does not match carry shape {}",
                            text::shape(tangent_shape), text::shape(shape)));
  }
  // Taken from `plan.carry_shape()`, so a missing carry capture is reported by that call, not
  // here.
  Shape body_shape = plan.carry_shape();
  if (shape != body_shape) {
    throw Error(fmt::format("fori JVP carry shape {} does not match loop body carry shape {}",
                            text::shape(shape), text::shape(body_shape)));
  }
  // The primal and tangent lists are each checked against the full external capture set. Both must
  // bind every name once, and a name may appear in both lists.
  check_captures(*this, captures, plan.external_captures, fori_jvp_messages("primal"));
  check_captures(*this, tangent_captures, plan.external_captures, fori_jvp_messages("tangent"));
  // The JVP node's result follows the primal carry: carry shape and body carry input dtype.
  TensorDType dtype = plan.body.plan.input_dtype(plan.carry_name);
  return push_region(
      *this,
      region_kind::ForiJvp{carry, carry_tangent,
                           std::make_shared<const TensorForiExecutionPlan>(std::move(plan))},
      std::move(captures), std::move(tangent_captures), std::move(shape), dtype);
}

NodeId TensorIr::fori_vjp(NodeId carry, NodeId output_cotangent, TensorForiExecutionPlan plan,
                          TensorCaptureList captures, TensorForiVjpTarget target, uint64_t group) {
  // A const copy, because it is passed on to `target_binding` after the plan has been used.
  const Shape carry_shape = node(carry).shape;
  const Shape& body_shape =
      body_carry_shape(plan.body.captures, plan.carry_name, "fori loop carry capture is missing");
  if (carry_shape != body_shape) {
    throw Error("fori VJP carry shape does not match loop body carry shape");
  }
  // The output cotangent has the carry's shape because it is the cotangent of the loop's final
  // carry.
  check_bound_shape(*this, output_cotangent, carry_shape,
                    "fori VJP output cotangent shape does not match carry shape");
  // Only names and shapes are checked. The dtypes of the VJP's bindings are not checked here.
  check_captures(*this, captures, plan.external_captures,
                 plain_messages("fori VJP captures must bind every external body capture exactly "
                                "once",
                                "fori VJP"));
  // The target decides the result. For the carry, it has the carry's shape. For an external
  // capture, it has that capture's shape and is typed by that body input.
  auto [shape, input] =
      target_binding(target, carry_shape, plan.carry_name, plan.external_captures, "fori VJP");
  // `input` is either the carry name or the target's capture name, whichever `target_binding`
  // chose.
  TensorDType dtype = plan.body.plan.input_dtype(input);
  return push_region(
      *this,
      region_kind::ForiVjp{carry, output_cotangent,
                           std::make_shared<const TensorForiExecutionPlan>(std::move(plan)),
                           std::move(target), group},
      std::move(captures), {}, std::move(shape), dtype);
}

NodeId TensorIr::fori_vjp_jvp(TensorForiVjpJvpExecutionPlan plan, TensorForiVjpJvpBindings bindings,
                              TensorForiVjpTarget target, uint64_t group) {
  // The loop plan's body gives the carry shape that every bound node must match.
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  const Shape body_shape = loop.carry_shape();
  // Role and node pairs let one loop check all four bindings and name the failing role. They are
  // checked in the listed order, so the first mismatch is the one reported.
  const std::pair<const char*, NodeId> bound[] = {
      {"carry", bindings.carry},
      {"carry tangent", bindings.carry_tangent},
      {"output cotangent", bindings.output_cotangent},
      {"output cotangent tangent", bindings.output_cotangent_tangent},
  };
  for (const auto& [role, id] : bound) {
    check_bound_shape(
        *this, id, body_shape,
        fmt::format("fori VJP JVP {} shape does not match loop body carry shape", role));
  }
  // The primal and tangent capture lists are checked separately against the same external set,
  // with separate messages.
  check_captures(*this, bindings.captures, loop.external_captures,
                 second_order_messages("fori", "capture"));
  check_captures(*this, bindings.tangent_captures, loop.external_captures,
                 second_order_messages("fori", "capture tangent"));
  // As in `fori_vjp`, the target fixes the result shape and the body input whose dtype the result
  // takes.
  auto [shape, input] =
      target_binding(target, body_shape, loop.carry_name, loop.external_captures, "fori VJP JVP");
  TensorDType dtype = loop.body.plan.input_dtype(input);
  // Every binding and both capture lists are moved into the region, together with the second-order
  // plan and the target.
  return push_region(*this,
                     region_kind::ForiVjpJvp{
                         bindings.carry, bindings.carry_tangent, bindings.output_cotangent,
                         bindings.output_cotangent_tangent,
                         std::make_shared<const TensorForiVjpJvpExecutionPlan>(std::move(plan)),
                         std::move(target), group},
                     std::move(bindings.captures), std::move(bindings.tangent_captures),
                     std::move(shape), dtype);
}

// ---- Scans ----

std::pair<NodeId, NodeId> TensorIr::scan(NodeId carry, TensorScanExecutionPlan plan,
                                         TensorCaptureList captures) {
  // Copied because it is moved into the final-carry node.
  Shape carry_shape = node(carry).shape;
  const Shape& body_shape =
      body_carry_shape(plan.body.captures, plan.carry_name, "scan carry capture is missing");
  if (carry_shape != body_shape) {
    throw Error(fmt::format("scan carry shape {} does not match scan body carry shape {}",
                            text::shape(carry_shape), text::shape(body_shape)));
  }
  const TensorExecutionPlan& body = plan.body.plan;
  // The body plan supplies the dtype of every external binding.
  check_captures(
      *this, captures, plan.external_captures,
      plain_messages("scan captures must bind every external body capture exactly once", "scan"),
      [&](const std::string& name, NodeId node) {
        check_region_binding_dtype("scan", name, node, body);
      });
  check_region_binding_dtype("scan", plan.carry_name, carry, body);
  // The result shape of the stacked per-step outputs, whose leading extent is the step count.
  Shape outputs_shape = plan.output_shape();
  // The step count is the leading extent: a zero-step scan keeps its empty
  // stack, but a count whose stack cannot be addressed is refused here rather
  // than left to fail inside a run.
  if (outputs_shape.front() != 0) element_count(outputs_shape);
  // The final-carry node is typed like the body's carry input.
  TensorDType carry_dtype = body.input_dtype(plan.carry_name);
  // output_shape has found two body outputs; the output list holds as many.
  if (body.output_node_ids.size() < 2) throw Error("scan body output is missing");
  // The second body output is the per-step output. Its dtype types the stacked result.
  TensorDType outputs_dtype = body.node_dtype(body.output_node_ids[1]);

  // Both nodes serve one run of the loop: they share the plan and the group,
  // which is the id of the first.
  const uint64_t group = node_count();
  // One immutable plan is shared by both nodes, so the body is held once.
  auto shared = std::make_shared<const TensorScanExecutionPlan>(std::move(plan));
  // `captures` is copied here because the second node takes the list by move.
  NodeId final_carry =
      push_region(*this, region_kind::Scan{carry, shared, TensorScanTarget::Carry, group}, captures,
                  {}, std::move(carry_shape), carry_dtype);
  NodeId outputs = push_region(
      *this, region_kind::Scan{carry, std::move(shared), TensorScanTarget::Outputs, group},
      std::move(captures), {}, std::move(outputs_shape), outputs_dtype);
  // The final carry comes first and the stacked outputs second, in the order they were pushed.
  return {final_carry, outputs};
}

NodeId TensorIr::scan_vjp(TensorScanExecutionPlan plan, TensorScanVjpBindings bindings,
                          TensorScanVjpTarget target, uint64_t group) {
  // Checks, in order: the carry against the body, the final-carry cotangent against the carry, the
  // output cotangent against the stacked output shape, then the bindings.
  const Shape carry_shape = node(bindings.carry).shape;
  const Shape& body_shape =
      body_carry_shape(plan.body.captures, plan.carry_name, "scan carry capture is missing");
  if (carry_shape != body_shape) {
    throw Error("scan VJP carry shape does not match scan body carry shape");
  }
  check_bound_shape(*this, bindings.final_carry_cotangent, carry_shape,
                    "scan VJP final carry cotangent shape does not match carry shape");
  // The output cotangent must match `plan.output_shape()`, including the leading step extent.
  const Shape& cotangent_shape = node(bindings.output_cotangent).shape;
  if (cotangent_shape != plan.output_shape()) {
    throw Error("scan VJP output cotangent shape does not match scan output shape");
  }
  check_captures(*this, bindings.captures, plan.external_captures,
                 plain_messages("scan VJP captures must bind every external body capture exactly "
                                "once",
                                "scan VJP"));
  // The target selects the carry or an external capture, as in `fori_vjp`.
  auto [shape, input] =
      target_binding(target, carry_shape, plan.carry_name, plan.external_captures, "scan VJP");
  TensorDType dtype = plan.body.plan.input_dtype(input);
  return push_region(*this,
                     region_kind::ScanVjp{
                         bindings.carry, bindings.final_carry_cotangent, bindings.output_cotangent,
                         std::make_shared<const TensorScanExecutionPlan>(std::move(plan)),
                         std::move(target), group},
                     std::move(bindings.captures), {}, std::move(shape), dtype);
}

NodeId TensorIr::scan_vjp_jvp(TensorScanVjpJvpExecutionPlan plan, TensorScanVjpJvpBindings bindings,
                              TensorScanVjpTarget target, uint64_t group) {
  // Checks six bound nodes: four against the body carry shape and two against the stacked output
  // shape.
  const TensorScanExecutionPlan& loop = plan.scan_plan;
  const Shape body_shape =
      body_carry_shape(loop.body.captures, loop.carry_name, "scan carry capture is missing");
  const Shape outputs_shape = loop.output_shape();
  // Each entry holds a pointer to its expected shape, so both shapes share one loop. The pointers
  // refer to locals that live through the loop.
  const std::tuple<const char*, NodeId, const Shape*> bound[] = {
      {"carry", bindings.carry, &body_shape},
      {"carry tangent", bindings.carry_tangent, &body_shape},
      {"final carry cotangent", bindings.final_carry_cotangent, &body_shape},
      {"final carry cotangent tangent", bindings.final_carry_cotangent_tangent, &body_shape},
      {"output cotangent", bindings.output_cotangent, &outputs_shape},
      {"output cotangent tangent", bindings.output_cotangent_tangent, &outputs_shape},
  };
  // The first mismatch in table order is reported, naming its role.
  for (const auto& [role, id, expected] : bound) {
    check_bound_shape(
        *this, id, *expected,
        fmt::format("scan VJP JVP {} shape does not match the Scan result shape", role));
  }
  // Primal and tangent captures each bind the full external set.
  check_captures(*this, bindings.captures, loop.external_captures,
                 second_order_messages("scan", "capture"));
  check_captures(*this, bindings.tangent_captures, loop.external_captures,
                 second_order_messages("scan", "capture tangent"));
  // The result shape and dtype come from the target, with the carry shape taken from the body's
  // captures.
  auto [shape, input] =
      target_binding(target, body_shape, loop.carry_name, loop.external_captures, "scan VJP JVP");
  TensorDType dtype = loop.body.plan.input_dtype(input);
  return push_region(*this,
                     region_kind::ScanVjpJvp{
                         bindings.carry, bindings.carry_tangent, bindings.final_carry_cotangent,
                         bindings.final_carry_cotangent_tangent, bindings.output_cotangent,
                         bindings.output_cotangent_tangent,
                         std::make_shared<const TensorScanVjpJvpExecutionPlan>(std::move(plan)),
                         std::move(target), group},
                     std::move(bindings.captures), std::move(bindings.tangent_captures),
                     std::move(shape), dtype);
}

}  // namespace karvel::tensor_ir
