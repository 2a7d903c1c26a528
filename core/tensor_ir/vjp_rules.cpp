// The reverse rule of every operation, in the order of the operation list.
// Each rule reads the visited node n, its cotangent g and the rebuilt ids of
// its operands (x' = sweep.rebuilt(x)), builds its nodes in the order written
// and then adds the contributions into the operands' slots, operand by
// operand, unless the rule says otherwise.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/derivative_builders.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir::vjp {
namespace {

// The rules of the region kinds.
void region_rule(Sweep& s, NodeId n, NodeId g, const RegionNode& region);
void scan_group_rule(Sweep& s, const region_kind::Scan& scan, const RegionNode& region);
void custom_group_rule(Sweep& s, const ops::Custom& custom);

}  // namespace

// Each branch appends its nodes in the order written. The lambdas r, zero and axis only shorten
// rebuilt ids, 0.0 scalars and axis casts.
void apply_reverse_rule(Sweep& s, NodeId n, NodeId g) {
  TensorIr& ir = s.graph;
  const TensorNode& node = s.source_node(n);
  auto r = [&](NodeId id) { return s.rebuilt(id); };
  auto zero = [&] { return ir.scalar_constant(0.0); };
  auto axis = [](uint64_t a) { return static_cast<int64_t>(a); };

  std::visit(
      Overloaded{
          [&](const ops::Input&) {},
          [&](const ops::ScalarConstant&) {},
          [&](const ops::Constant&) {},
          [&](const ops::Cast& o) {
            // The cotangent is cast back to the input's dtype; a bool input receives nothing.
            TensorDType input_dtype = s.source_node(o.input).dtype;
            if (input_dtype == TensorDType::Bool) return;
            s.acc(o.input, ir.cast(g, input_dtype));
          },
          [&](const ops::Add& o) {
            // reduce sums a broadcast back onto each operand. For example, an output of shape [3,
            // 4] with lhs of shape [4] sums g over axis 0.
            NodeId a = s.reduce(g, n, o.lhs);
            NodeId b = s.reduce(g, n, o.rhs);
            s.acc(o.lhs, a);
            s.acc(o.rhs, b);
          },
          [&](const ops::Sub& o) {
            NodeId a = s.reduce(g, n, o.lhs);
            NodeId z = zero();
            NodeId m = ir.sub(z, g);
            NodeId b = s.reduce(m, n, o.rhs);
            s.acc(o.lhs, a);
            s.acc(o.rhs, b);
          },
          [&](const ops::Div& o) {
            // For x / y: the lhs gets g / y, and the rhs gets -(g / y)(x / y) = -g x / y^2. Both
            // are built before either is reduced.
            NodeId a = ir.div(g, r(o.rhs));
            NodeId q = ir.div(r(o.lhs), r(o.rhs));
            NodeId p = ir.mul(a, q);
            NodeId z = zero();
            NodeId b = ir.sub(z, p);
            a = s.reduce(a, n, o.lhs);
            b = s.reduce(b, n, o.rhs);
            s.acc(o.lhs, a);
            s.acc(o.rhs, b);
          },
          [&](const ops::Mul& o) {
            // Product rule: each operand gets g times the other rebuilt operand.
            NodeId a = ir.mul(g, r(o.rhs));
            NodeId b = ir.mul(g, r(o.lhs));
            a = s.reduce(a, n, o.lhs);
            b = s.reduce(b, n, o.rhs);
            s.acc(o.lhs, a);
            s.acc(o.rhs, b);
          },
          [&](const ops::Greater&) {},
          [&](const ops::Compare&) {},
          [&](const ops::Where& o) {
            // The condition routes g to the branch it chose and zero to the other; the condition
            // itself gets no cotangent.
            NodeId z = zero();
            NodeId t = ir.where_select(r(o.condition), g, z);
            NodeId f = ir.where_select(r(o.condition), z, g);
            t = s.reduce(t, n, o.on_true);
            f = s.reduce(f, n, o.on_false);
            s.acc(o.on_true, t);
            s.acc(o.on_false, f);
          },
          [&](const ops::Region& o) { region_rule(s, n, g, *o.region); },
          [&](const ops::Sum& o) { s.acc(o.input, symbolic_broadcast_like(ir, g, r(o.input))); },
          [&](const ops::SumAxis& o) {
            s.acc(o.input, symbolic_expand_reduced_axis(ir, g, r(o.input), o.axis));
          },
          [&](const ops::ExtremumAxis& o) {
            // The rebuilt result marks the extremal positions; the kind is not needed.
            s.acc(o.input, ir.extremum_axis_vjp(r(o.input), r(n), g, o.axis));
          },
          [&](const ops::Matmul& o) {
            // For A B: gA = g B^T and gB = A^T g. The products are reduced from their own rebuilt
            // shapes, so batch axes that were broadcast are summed away.
            NodeId lt = symbolic_transpose_last_two(ir, r(o.lhs), s.shape(o.lhs));
            NodeId rt = symbolic_transpose_last_two(ir, r(o.rhs), s.shape(o.rhs));
            NodeId a = ir.matmul(g, rt);
            NodeId b = ir.matmul(lt, g);
            a = symbolic_reduce_to_shape(ir, a, ir.node_shape(a), s.shape(o.lhs));
            b = symbolic_reduce_to_shape(ir, b, ir.node_shape(b), s.shape(o.rhs));
            s.acc(o.lhs, a);
            s.acc(o.rhs, b);
          },
          [&](const ops::Solve& o) {
            // For X = A^-1 B: gB = A^-T g and gA = -gB X^T, where r(n) is the rebuilt X. A^T is
            // built inline with the last two axes swapped.
            const size_t rank = s.shape(o.matrix).size();
            std::vector<int64_t> axes(rank);
            for (size_t i = 0; i < rank; ++i) axes[i] = static_cast<int64_t>(i);
            if (rank >= 2) std::swap(axes[rank - 1], axes[rank - 2]);
            NodeId at = ir.transpose(r(o.matrix), axes);
            NodeId b = ir.solve(at, g);
            NodeId xt = symbolic_transpose_last_two(ir, r(n), s.shape(n));
            NodeId q = ir.matmul(b, xt);
            NodeId z = zero();
            NodeId a = ir.sub(z, q);
            s.acc(o.matrix, a);
            s.acc(o.rhs, b);
          },
          [&](const ops::Cholesky& o) {
            s.acc(o.input, ir.cholesky_ad({r(o.input), g}, CholeskyAdKind::Vjp));
          },
          [&](const ops::CholeskyAd& o) {
            // Differentiates a Cholesky AD node again, with zeros shaped like g as the fourth
            // input. For a Jvp node, the first input gets VjpJvp and the second gets Vjp of g. For
            // a Vjp node, the first input gets VjpJvp and the second gets Jvp of g.
            NodeId z = symbolic_full_like(ir, g, 0.0);
            NodeId first = o.inputs[0];
            NodeId second = o.inputs[1];
            NodeId c1, c2;
            if (o.kind == CholeskyAdKind::Jvp) {
              c1 = ir.cholesky_ad({r(first), r(second), g, z}, CholeskyAdKind::VjpJvp);
              c2 = ir.cholesky_ad({r(first), g}, CholeskyAdKind::Vjp);
            } else {
              c1 = ir.cholesky_ad({r(first), g, r(second), z}, CholeskyAdKind::VjpJvp);
              c2 = ir.cholesky_ad({r(first), g}, CholeskyAdKind::Jvp);
            }
            s.acc(first, c1);
            s.acc(second, c2);
          },
          [&](const ops::Triangular& o) { s.acc(o.input, ir.triangular(g, o.lower)); },
          [&](const ops::Linalg& o) {
            // A nullopt cotangent, such as DetSign's, adds nothing.
            std::optional<NodeId> c = ir.linalg_vjp(r(o.input), r(n), g, o.kind);
            if (c) s.acc(o.input, *c);
          },
          [&](const ops::Sqrt& o) {
            NodeId d = ir.sqrt_derivative(r(o.input), 1);
            NodeId c = ir.mul(g, d);
            s.acc(o.input, s.reduce(c, n, o.input));
          },
          [&](const ops::SqrtDerivative& o) {
            // order + 1 would not fit in 32 bits, so this order is refused.
            if (o.order == UINT32_MAX) throw Error("sqrt derivative order overflows u32");
            NodeId d = ir.sqrt_derivative(r(o.input), o.order + 1);
            NodeId c = ir.mul(g, d);
            s.acc(o.input, s.reduce(c, n, o.input));
          },
          [&](const ops::Reshape& o) { s.acc(o.input, ir.reshape(g, s.shape(o.input))); },
          [&](const ops::Mean& o) {
            // Every input element gets g divided by the element count; for a [2, 3] input that is
            // g / 6.
            NodeId b = symbolic_broadcast_like(ir, g, r(o.input));
            uint64_t count = element_count(s.shape(o.input));
            NodeId c = ir.scalar_constant(1.0 / static_cast<double>(count));
            s.acc(o.input, ir.mul(b, c));
          },
          [&](const ops::MeanAxis& o) {
            NodeId e = symbolic_expand_reduced_axis(ir, g, r(o.input), o.axis);
            // Divides by the reduced axis's extent; an extent of 4 gives g / 4 at each position
            // along it.
            double extent = static_cast<double>(s.shape(o.input)[o.axis]);
            NodeId c = ir.scalar_constant(1.0 / extent);
            s.acc(o.input, ir.mul(e, c));
          },
          [&](const ops::Powi& o) {
            // x^0 is constant, so it gets no cotangent. Otherwise the input gets k x^(k-1) g; for
            // exponent 3 that is 3 x^2 g.
            if (o.exponent == 0) return;
            NodeId c = ir.scalar_constant(static_cast<double>(o.exponent));
            NodeId p = ir.powi(r(o.input), o.exponent - 1);
            NodeId q = ir.mul(c, p);
            NodeId c2 = ir.mul(g, q);
            s.acc(o.input, s.reduce(c2, n, o.input));
          },
          [&](const ops::Transpose& o) {
            // Transposes g by the inverse permutation; axes {1, 2, 0} invert to {2, 0, 1}.
            std::vector<uint64_t> inverse = inverse_permutation(o.axes);
            std::vector<int64_t> axes(inverse.begin(), inverse.end());
            s.acc(o.input, ir.transpose(g, axes));
          },
          [&](const ops::UnaryMath& o) {
            // The chain is built from both the input and the rebuilt result; a nullopt means no
            // contribution.
            UnaryChain chain = ir.unary_math_chain(o.kind, r(o.input), r(n));
            std::optional<NodeId> c = ir.apply_unary_chain(chain, g);
            if (c) s.acc(o.input, s.reduce(*c, n, o.input));
          },
          [&](const ops::BinaryMath& o) {
            // A rank-0 scalar constant operand (through casts too) gets no
            // cotangent, and its partial derivative is not built.
            bool left = !s.source.scalar_constant_value(o.lhs).has_value();
            bool right = !s.source.scalar_constant_value(o.rhs).has_value();
            const NodeId operands[2] = {o.lhs, o.rhs};
            // The sink receives position 0 for lhs and 1 for rhs, and reduces each contribution to
            // that operand's shape.
            BinaryMathSink sink([&](int position, NodeId c) {
              NodeId operand = operands[position];
              s.acc(operand, s.reduce(c, n, operand));
            });
            ir.binary_math_vjp(o.kind, r(o.lhs), r(o.rhs), r(n), g, left, right, sink);
          },
          [&](const ops::StopGradient&) {},
          [&](const ops::CumSum& o) { s.acc(o.input, ir.cumsum(g, axis(o.axis), !o.reverse)); },
          [&](const ops::Concat& o) {
            // Hands each input its window of g along the concat axis. Extents 2 and 3 take [0, 2)
            // and [2, 5).
            uint64_t offset = 0;
            for (NodeId x : o.inputs) {
              uint64_t extent = s.shape(x)[o.axis];
              s.acc(x, ir.slice(g, o.axis, offset, extent));
              offset += extent;
            }
          },
          [&](const ops::Slice& o) {
            // Pads g back into the input's shape at `start`, zero elsewhere.
            s.acc(o.input, ir.pad_slice(g, s.shape(o.input), o.axis, o.start));
          },
          [&](const ops::PadSlice& o) {
            // Cuts the input's extent out of g, starting at `start`.
            s.acc(o.input, ir.slice(g, o.axis, o.start, s.shape(o.input)[o.axis]));
          },
          [&](const ops::Gather& o) {
            // The scatter-add already holds the earlier contributions, so it
            // replaces the slot instead of being added to it.
            std::optional<NodeId>& slot = s.cotangents[o.input];
            NodeId base;
            if (slot) {
              base = *slot;
            } else {
              // With no earlier cotangent, the base is a scalar zero in g's dtype, broadcast to
              // the input's shape.
              TensorDType dtype = ir.node_dtype(g);
              NodeId zero_scalar = ir.push_node(ops::ScalarConstant{0.0}, Shape{}, dtype, false);
              base = ir.broadcast_to(zero_scalar, s.shape(o.input));
            }
            NodeId result = ir.gather_cotangent(base, g, o.indices, o.axis);
            s.cotangents[o.input] = result;
          },
          [&](const ops::ScatterAdd& o) {
            // The base has the output's shape and gets g unchanged; the updates get g gathered at
            // the same indices.
            NodeId u = ir.gather(g, o.indices, o.axis);
            s.acc(o.base, g);
            s.acc(o.updates, u);
          },
          [&](const ops::Broadcast& o) { s.acc(o.input, s.reduce(g, n, o.input)); },
          [&](const ops::Custom& o) { custom_group_rule(s, o); },
      },
      node.op);
}

namespace {

void region_rule(Sweep& s, NodeId n, NodeId g, const RegionNode& region) {
  TensorIr& ir = s.graph;
  std::visit(
      Overloaded{
          [&](const region_kind::Cond& k) {
            // The predicate's rebuilt id selects the branch; captures receive cotangents through
            // the shared table.
            symbolic_vjp_cond(ir, s.rebuilt(k.predicate), *k.branches, region.captures, s.values, g,
                              s.cotangents, n);
          },
          [&](const region_kind::While&) {
            throw Error(
                "reverse-mode differentiation through while_loop is not supported because its "
                "trip count is data dependent; use forward mode (jvp) or rewrite it as a bounded "
                "fori_loop whose body masks finished iterations with where");
          },
          [&](const region_kind::Fori& k) {
            // The fori node's source id numbers the group of its reverse nodes.
            symbolic_vjp_fori(ir, *k.loop_plan, region.captures, s.values, k.carry,
                              s.rebuilt(k.carry), g, s.cotangents, n);
          },
          [&](const region_kind::ForiJvp& k) {
            // The namespace embeds source id n, so each differentiated node gets its own names.
            std::string name_space = fmt::format("__karvel_fori_jvp_vjp_{}", n);
            symbolic_vjp_fori_jvp(ir, name_space, region.captures, region.tangent_captures,
                                  s.values, k.carry, k.carry_tangent, g, *k.loop_plan,
                                  s.cotangents);
          },
          [&](const region_kind::ForiVjp& k) {
            // Visited from the highest id down: n is the highest member that
            // has a cotangent.
            if (!s.loop_vjp_groups_done.insert(k.group).second) return;
            // Only the first member reached, the highest-numbered one, builds the group's reverse
            // pass.
            std::string name_space = fmt::format("__karvel_fori_vjp_vjp_{}", n);
            symbolic_vjp_fori_vjp(ir, name_space, s.source, s.values, k.group, k.carry,
                                  k.output_cotangent, *k.loop_plan, region.captures, s.cotangents);
          },
          [&](const region_kind::ForiVjpJvp&) {
            // Refused, like the ScanVjpJvp case below.
            throw Error("symbolic VJP through a Fori VJP JVP result is not implemented");
          },
          [&](const region_kind::Scan& k) { scan_group_rule(s, k, region); },
          [&](const region_kind::ScanVjp& k) {
            // Same once-per-group guard as ForiVjp.
            if (!s.loop_vjp_groups_done.insert(k.group).second) return;
            std::string name_space = fmt::format("__karvel_scan_vjp_vjp_{}", n);
            symbolic_vjp_scan_vjp(ir, name_space, s.source, s.values, k.group, k.carry,
                                  k.final_carry_cotangent, k.output_cotangent, *k.scan_plan,
                                  region.captures, s.cotangents);
          },
          [&](const region_kind::ScanVjpJvp&) {
            throw Error("symbolic VJP through a Scan VJP JVP result is not implemented");
          },
      },
      region.kind);
}

// Zeros of `shape` in `dtype`, the constant broadcast even to its own shape.
NodeId typed_zeros(TensorIr& ir, TensorDType dtype, bool weak, Shape shape) {
  // The scalar takes the given dtype and weak flag before broadcasting.
  NodeId zero = ir.push_node(ops::ScalarConstant{0.0}, Shape{}, dtype, weak);
  return ir.broadcast_to(zero, std::move(shape));
}

void scan_group_rule(Sweep& s, const region_kind::Scan& scan, const RegionNode& region) {
  // The first member visited differentiates the whole group; later members return at the insert.
  const uint64_t q = scan.group;
  if (!s.scan_groups_done.insert(q).second) return;
  TensorIr& ir = s.graph;
  std::optional<NodeId> carry_cotangent;
  std::optional<NodeId> output_cotangent;
  const TensorNodeList& nodes = *s.source.nodes;
  // Scans every source node for Scan members of group q and takes each member's cotangent, or
  // zeros of its shape. A second outputs member or a second carry member throws.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    auto* op = std::get_if<ops::Region>(&nodes[id].op);
    if (!op) continue;
    auto* member = std::get_if<region_kind::Scan>(&op->region->kind);
    if (!member || member->group != q) continue;
    NodeId cotangent = s.cotangents[id]
                           ? *s.cotangents[id]
                           : typed_zeros(ir, nodes[id].dtype, nodes[id].weak, nodes[id].shape);
    if (member->target == TensorScanTarget::Outputs) {
      if (output_cotangent) {
        throw Error(fmt::format("symbolic Scan group {} has multiple output results", q));
      }
      output_cotangent = cotangent;
    } else {
      if (carry_cotangent) {
        throw Error(fmt::format("symbolic Scan group {} has multiple carry results", q));
      }
      carry_cotangent = cotangent;
    }
  }
  const TensorScanExecutionPlan& plan = *scan.scan_plan;
  // A group with no carry member gets zeros of the plan's carry dtype and shape.
  if (!carry_cotangent) {
    TensorDType dtype = plan.body.plan.input_dtype(plan.carry_name);
    carry_cotangent = typed_zeros(ir, dtype, false, plan.carry_shape());
  }
  if (!output_cotangent) {
    const std::vector<NodeId>& outputs = plan.body.plan.output_node_ids;
    TensorDType dtype = plan.body.plan.node_dtype(outputs.size() > 1 ? outputs[1] : ~NodeId{0});
    output_cotangent = typed_zeros(ir, dtype, false, plan.output_shape());
  }
  // One reverse scan covers the whole group and adds into the cotangents of its captures and
  // carry.
  symbolic_vjp_scan(ir, plan, region.captures, s.values, scan.carry, s.rebuilt(scan.carry),
                    *carry_cotangent, *output_cotangent, s.cotangents, q);
}

void custom_group_rule(Sweep& s, const ops::Custom& custom) {
  const uint64_t q = custom.group;
  // Runs once per custom group, like scan groups.
  if (!s.custom_groups_done.insert(q).second) return;
  auto forward = s.custom_forward.find(q);
  if (forward == s.custom_forward.end()) {
    throw Error(fmt::format("custom group {} has no forward values", q));
  }
  const std::vector<NodeId>& forward_ids = forward->second;
  const TensorCustomRule& rule = *custom.rule;
  // Indexed by output position and filled from the slots of the group's members; positions with no
  // member stay empty.
  std::vector<std::optional<NodeId>> cotangents(rule.output_count);
  for (const TensorCustomGroup& group : s.custom_groups) {
    if (group.group != q) continue;
    for (const auto& [output, member] : group.members) cotangents[output] = s.cotangents[member];
  }
  std::vector<NodeId> filled;
  filled.reserve(cotangents.size());
  // Empty positions become zeros shaped like forward output i. This relies on the first
  // output_count forward ids being the outputs.
  for (uint64_t i = 0; i < cotangents.size(); ++i) {
    filled.push_back(cotangents[i] ? *cotangents[i]
                                   : symbolic_full_like(s.graph, forward_ids[i], 0.0));
  }
  std::span<const NodeId> residuals(forward_ids);
  // The ids after the outputs are the residuals the backward splice reads.
  residuals = residuals.subspan(rule.output_count);
  std::vector<std::optional<NodeId>> operand_cotangents =
      rule.splice_backward(s.graph, residuals, filled);
  // Bounded by both lengths, so extra entries on either side are ignored; nullopt entries are
  // skipped.
  for (size_t i = 0; i < custom.operands.size() && i < operand_cotangents.size(); ++i) {
    if (operand_cotangents[i]) s.acc(custom.operands[i], *operand_cotangents[i]);
  }
}

}  // namespace
}  // namespace karvel::tensor_ir::vjp
