// The graph model: the primitive append, node access, named inputs, and the
// debug forms that other subsystems write into their messages.

#include "tensor_ir/tensor_ir.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/structure_form.h"

namespace karvel::tensor_ir {
namespace {

// Copy-on-write: the pointee is copied when another holder shares it. The
// lists are always created non-const, so writing through the private copy is
// sound.
template <typename T>
T& exclusive(std::shared_ptr<const T>& shared) {
  // A null holder gets a fresh empty container instead of being dereferenced, so a write through
  // it never reads through a null pointer.
  if (!shared) {
    shared = std::make_shared<T>();
  } else if (shared.use_count() != 1) {
    shared = std::make_shared<T>(*shared);
  }
  // The reference is good only for this one write: a copy of the graph made afterwards shares the
  // container again, so every later write must call exclusive again.
  return const_cast<T&>(*shared);
}

// Maps null to a fresh empty container, so every later read through `*nodes` or `*input_nodes`
// finds a real object; the second constructor relies on this.
template <typename T>
std::shared_ptr<const T> or_empty(std::shared_ptr<const T> shared) {
  return shared ? std::move(shared) : std::make_shared<T>();
}

}  // namespace

// Every value other than Sum, including one outside the enum, is written as "Mean".
std::string_view replica_reduction_debug(TensorReplicaReduction reduction) {
  return reduction == TensorReplicaReduction::Sum ? "Sum" : "Mean";
}

// Both containers start empty and held only by this graph, so the first push_node writes in place
// without a copy.
TensorIr::TensorIr()
    : nodes(std::make_shared<TensorNodeList>()), input_nodes(std::make_shared<TensorInputMap>()) {}

// Null arguments become empty containers. Non-null ones are shared, so while the caller still
// holds them the first append copies them before writing.
TensorIr::TensorIr(std::shared_ptr<const TensorNodeList> node_list,
                   std::shared_ptr<const TensorInputMap> input_map)
    : nodes(or_empty(std::move(node_list))), input_nodes(or_empty(std::move(input_map))) {}

// The id is the current size, read before the copy-on-write step; the copy has the same size, so a
// list of 5 nodes gives id 5 either way.
NodeId TensorIr::push_node(TensorOp op, Shape shape, TensorDType dtype, bool weak) {
  NodeId id = nodes->size();
  // The node list is made exclusive before the map, so a failed map copy leaves the map untouched.
  TensorNodeList& list = exclusive(nodes);
  // Reserve before touching the input map so that running out of memory
  // leaves both lists as they were.
  if (list.size() == list.capacity()) list.reserve(std::max<size_t>(16, list.size() * 2));
  if (auto* input = std::get_if<ops::Input>(&op)) {
    // insert_or_assign rebinds a name that is already present to the newest Input. input_node_id
    // instead scans for the first such node, so for a repeated name the two answers differ.
    exclusive(input_nodes).insert_or_assign(input->name, id);
  }
  // The reserve above leaves room for this push_back, so the list does not reallocate here after
  // the map has changed.
  list.push_back(TensorNode{std::move(op), std::move(shape), dtype, weak});
  return id;
}

const TensorNode& TensorIr::node(NodeId id) const {
  // The returned reference points into the shared list; an append to this graph that reallocates
  // or copies the list leaves it pointing at storage the graph no longer uses.
  if (id >= nodes->size()) throw Error(fmt::format("node {} does not exist", id));
  return (*nodes)[id];
}

TensorDType TensorIr::node_dtype(NodeId id) const {
  // Each accessor goes through node(), so an unknown id throws the same "does not exist" error;
  // node_shape returns a copy of the shape.
  return node(id).dtype;
}
bool TensorIr::node_weak(NodeId id) const {
  return node(id).weak;
}
Shape TensorIr::node_shape(NodeId id) const {
  return node(id).shape;
}

NodeId TensorIr::input_typed(std::string name, Shape shape, TensorDType dtype) {
  // The element count is discarded; any error it raises for the shape comes before the
  // duplicate-name check and before anything is appended.
  element_count(shape);
  // The string_view lookup avoids building a key string; it works because the hash is transparent
  // and the map compares with std::equal_to<>.
  if (input_nodes->contains(std::string_view(name))) {
    throw Error(fmt::format("input {} already exists", text::quoted(name)));
  }
  // Declared inputs are never weak, whatever their dtype.
  return push_node(ops::Input{std::move(name)}, std::move(shape), dtype, false);
}

NodeId TensorIr::input_node_id(std::string_view name) const {
  const TensorNodeList& list = *nodes;
  // A scan in id order, not a map lookup, so for a name bound twice through push_node it returns
  // the lowest id; the cost grows with the node count.
  for (NodeId id = 0; id < list.size(); ++id) {
    auto* input = std::get_if<ops::Input>(&list[id].op);
    if (input && input->name == name) return id;
  }
  throw Error(fmt::format("input {} does not exist", text::quoted(name)));
}

// ---- Debug forms ----

namespace {

std::string id_list(std::span<const uint64_t> ids) {
  // Node ids, axes and index positions all share this list form.
  return text::list(ids);
}

}  // namespace

std::string constant_debug(const TensorConstant& constant) {
  // A null constant is written as "TensorConstant(None)" instead of being read.
  if (!constant) return "TensorConstant(None)";
  return fmt::format("TensorConstant({})",
                     format_tensor_type(constant->shape(), constant->dtype()));
}

std::string op_debug(const TensorOp& op) {
  // There is one lambda per operation, and every lambda returns std::string, so std::visit has one
  // result type. An operation that no lambda accepts fails to compile.
  return std::visit(
      Overloaded{
          [](const ops::Input& o) {
            return StructureForm("Input").field("name", text::quoted(o.name)).finish();
          },
          [](const ops::ScalarConstant& o) {
            return StructureForm("ScalarConstant")
                .field("value", text::float_debug(o.value))
                .finish();
          },
          [](const ops::Constant& o) {
            return StructureForm("Constant").field("value", constant_debug(o.value)).finish();
          },
          [](const ops::Cast& o) { return StructureForm("Cast").field("input", o.input).finish(); },
          [](const ops::Add& o) {
            return StructureForm("Add").field("lhs", o.lhs).field("rhs", o.rhs).finish();
          },
          [](const ops::Sub& o) {
            return StructureForm("Sub").field("lhs", o.lhs).field("rhs", o.rhs).finish();
          },
          [](const ops::Div& o) {
            return StructureForm("Div").field("lhs", o.lhs).field("rhs", o.rhs).finish();
          },
          [](const ops::Mul& o) {
            return StructureForm("Mul").field("lhs", o.lhs).field("rhs", o.rhs).finish();
          },
          [](const ops::Greater& o) {
            return StructureForm("Greater").field("lhs", o.lhs).field("rhs", o.rhs).finish();
          },
          [](const ops::Compare& o) {
            return StructureForm("Compare")
                .field("lhs", o.lhs)
                .field("rhs", o.rhs)
                .field("kind", comparison_debug(o.kind))
                .finish();
          },
          [](const ops::Where& o) {
            return StructureForm("Where")
                .field("condition", o.condition)
                .field("on_true", o.on_true)
                .field("on_false", o.on_false)
                .finish();
          },
          [](const ops::Region& o) {
            // Regions are not a StructureForm: the region's own debug text goes inside
            // "Region(...)", or "None" when the pointer is null.
            return fmt::format("Region({})", o.region ? region_node_debug(*o.region) : "None");
          },
          [](const ops::Sum& o) { return StructureForm("Sum").field("input", o.input).finish(); },
          [](const ops::SumAxis& o) {
            // Integer fields such as axis use the integral overload of field and print in decimal,
            // for example "SumAxis { input: 2, axis: 1 }".
            return StructureForm("SumAxis").field("input", o.input).field("axis", o.axis).finish();
          },
          [](const ops::ExtremumAxis& o) {
            return StructureForm("ExtremumAxis")
                .field("input", o.input)
                .field("axis", o.axis)
                .field("kind", extremum_debug(o.kind))
                .finish();
          },
          [](const ops::Matmul& o) {
            return StructureForm("Matmul").field("lhs", o.lhs).field("rhs", o.rhs).finish();
          },
          [](const ops::Solve& o) {
            return StructureForm("Solve").field("matrix", o.matrix).field("rhs", o.rhs).finish();
          },
          [](const ops::Cholesky& o) {
            return StructureForm("Cholesky").field("input", o.input).finish();
          },
          [](const ops::CholeskyAd& o) {
            return StructureForm("CholeskyAd")
                .field("inputs", id_list(o.inputs))
                .field("kind", cholesky_ad_debug(o.kind))
                .finish();
          },
          [](const ops::Triangular& o) {
            // Booleans go through bool_form because the integral overload of field excludes bool;
            // without it the call would not compile.
            return StructureForm("Triangular")
                .field("input", o.input)
                .field("lower", bool_form(o.lower))
                .finish();
          },
          [](const ops::Linalg& o) {
            return StructureForm("Linalg")
                .field("input", o.input)
                .field("kind", linalg_debug(o.kind))
                .finish();
          },
          [](const ops::Sqrt& o) { return StructureForm("Sqrt").field("input", o.input).finish(); },
          [](const ops::SqrtDerivative& o) {
            // The order is a uint32_t and prints through the integral overload, for example
            // "order: 2".
            return StructureForm("SqrtDerivative")
                .field("input", o.input)
                .field("order", o.order)
                .finish();
          },
          [](const ops::Reshape& o) {
            return StructureForm("Reshape").field("input", o.input).finish();
          },
          [](const ops::Mean& o) { return StructureForm("Mean").field("input", o.input).finish(); },
          [](const ops::MeanAxis& o) {
            return StructureForm("MeanAxis").field("input", o.input).field("axis", o.axis).finish();
          },
          [](const ops::Powi& o) {
            return StructureForm("Powi")
                .field("input", o.input)
                .field("exponent", o.exponent)
                .finish();
          },
          [](const ops::Transpose& o) {
            return StructureForm("Transpose")
                .field("input", o.input)
                .field("axes", id_list(o.axes))
                .finish();
          },
          [](const ops::UnaryMath& o) {
            return StructureForm("UnaryMath")
                .field("input", o.input)
                .field("kind", unary_math_debug(o.kind))
                .finish();
          },
          [](const ops::BinaryMath& o) {
            return StructureForm("BinaryMath")
                .field("lhs", o.lhs)
                .field("rhs", o.rhs)
                .field("kind", binary_math_debug(o.kind))
                .finish();
          },
          [](const ops::StopGradient& o) {
            return StructureForm("StopGradient").field("input", o.input).finish();
          },
          [](const ops::CumSum& o) {
            return StructureForm("CumSum")
                .field("input", o.input)
                .field("axis", o.axis)
                .field("reverse", bool_form(o.reverse))
                .finish();
          },
          [](const ops::Concat& o) {
            return StructureForm("Concat")
                .field("inputs", id_list(o.inputs))
                .field("axis", o.axis)
                .finish();
          },
          [](const ops::Slice& o) {
            return StructureForm("Slice")
                .field("input", o.input)
                .field("axis", o.axis)
                .field("start", o.start)
                .field("length", o.length)
                .finish();
          },
          [](const ops::PadSlice& o) {
            return StructureForm("PadSlice")
                .field("input", o.input)
                .field("axis", o.axis)
                .field("start", o.start)
                .finish();
          },
          [](const ops::Gather& o) {
            // A null index list prints "[]", the same text as an empty one, so the two cannot be
            // told apart here.
            return StructureForm("Gather")
                .field("input", o.input)
                .field("indices", o.indices ? id_list(*o.indices) : "[]")
                .field("axis", o.axis)
                .finish();
          },
          [](const ops::ScatterAdd& o) {
            return StructureForm("ScatterAdd")
                .field("base", o.base)
                .field("updates", o.updates)
                .field("indices", o.indices ? id_list(*o.indices) : "[]")
                .field("axis", o.axis)
                .finish();
          },
          [](const ops::Broadcast& o) {
            return StructureForm("Broadcast").field("input", o.input).finish();
          },
          [](const ops::Custom& o) {
            // A null rule prints "None"; value, output and group are plain integers.
            return StructureForm("Custom")
                .field("value", o.value)
                .field("operands", id_list(o.operands))
                .field("rule", o.rule ? custom_rule_debug(*o.rule) : "None")
                .field("output", o.output)
                .field("group", o.group)
                .finish();
          },
      },
      op);
}

std::string node_debug(const TensorNode& node) {
  // Nested debug texts are inserted as field values without quoting, so an op's braces appear
  // verbatim inside the node's form.
  return StructureForm("TensorNode")
      .field("op", op_debug(node.op))
      .field("shape", text::shape(node.shape))
      .field("dtype", dtype_debug(node.dtype))
      .field("weak", bool_form(node.weak))
      .finish();
}

std::string ir_debug(const TensorIr& ir) {
  // The map has no order of its own; sorting by name keeps the text stable.
  std::vector<std::pair<std::string_view, NodeId>> inputs(ir.input_nodes->begin(),
                                                          ir.input_nodes->end());
  // Pairs sort by name and then by id; names are unique map keys, so the id never decides the
  // order.
  std::sort(inputs.begin(), inputs.end());
  return StructureForm("TensorIr")
      .field("nodes", list_form(*ir.nodes, node_debug))
      .field("input_nodes", map_form(inputs, [](NodeId id) { return std::to_string(id); }))
      .finish();
}

std::optional<fusion::FusedKernel> TensorIr::fused_kernel(NodeId output,
                                                          std::span<const NodeId> operands) const {
  // The whole node list is passed, not a copy; whether a kernel exists is decided entirely by
  // fusion::fused_kernel.
  return fusion::fused_kernel(*nodes, output, operands);
}

}  // namespace karvel::tensor_ir
