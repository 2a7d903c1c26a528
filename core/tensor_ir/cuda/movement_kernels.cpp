// Kernel texts of the nodes that move or select data. Gather and scatter
// carry their positions as constant tables built at generation time, so the
// scatter sums each output element's updates in a fixed order without atomics.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir::cuda {

namespace {

// The 64-bit global thread index, with its own trailing newline.
constexpr std::string_view kIndexLine =
    "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n";
// The signature shared by single-input kernels. The doubled brace survives fmt::runtime formatting
// as one `{`.
constexpr std::string_view kHead =
    "extern \"C\" __global__ void {}(const float* input, float* out, unsigned long long count) "
    "{{\n";

// Elements of the axes after `axis`.
uint64_t inner_count(std::span<const uint64_t> shape, uint64_t axis) {
  // For example, shape [2,3,4] with axis 1 gives 4.
  return element_count(shape.subspan(axis + 1));
}

std::string head(std::string_view name) {
  return fmt::format(fmt::runtime(kHead), name);
}

// Checks that `axes` is a permutation of the input axes and that out[d] equals in[axes[d]]. It
// then builds an offset that takes each output coordinate from `index` and multiplies it by the
// stride of the input axis it came from.
std::string transpose(const TensorExecutionPlan& plan, NodeId id, std::string_view name,
                      const ops::Transpose& o) {
  const Shape& out = (*plan.nodes)[id].shape;
  const Shape& in = (*plan.nodes)[o.input].shape;
  if (o.axes.size() != in.size() || in.size() != out.size()) {
    throw Error(fmt::format("CUDA transpose node {} has incompatible rank", id));
  }
  std::vector<bool> seen(in.size(), false);
  for (size_t d = 0; d < o.axes.size(); ++d) {
    uint64_t axis = o.axes[d];
    if (axis >= in.size() || seen[axis]) {
      throw Error(
          fmt::format("CUDA transpose node {} has invalid axes {}", id, text::list(o.axes)));
    }
    seen[axis] = true;
    if (out[d] != in[axis]) {
      throw Error(fmt::format("CUDA transpose node {} has shape {}, expected axes {} of {}", id,
                              text::shape(out), text::list(o.axes), text::shape(in)));
    }
  }
  std::vector<uint64_t> strides = contiguous_strides(in);
  std::vector<std::string> terms;
  // `after` is the product of the output dims after d. For example, with in [2,3], axes [1,0], out
  // [3,2] and strides [3,1], index 3 gives coordinates 1 and 1 and input offset 1 + 3 = 4, which
  // is in[1][1].
  for (size_t d = 0; d < out.size(); ++d) {
    uint64_t after = 1;
    for (size_t j = d + 1; j < out.size(); ++j) after *= out[j];
    terms.push_back(
        fmt::format("((index / {}ULL) % {}ULL) * {}ULL", after, out[d], strides[o.axes[d]]));
  }
  // A rank-0 tensor has no terms, so its single element is read at offset 0.
  std::string offset = terms.empty() ? "0ULL" : fmt::format("{}", fmt::join(terms, " + "));
  // The line is written with its own trailing newline inside `spliced`.
  std::string body = fmt::format("if (index < count) out[index] = input[{}];", offset);
  std::string text = head(name);
  // `{:24}` with an empty argument pads to 24 spaces. The lines are joined by backslash
  // continuations.
  text += fmt::format("\\\n{:24}{}\\\n{:24}{}\n}}\n", "", kIndexLine, "", body);
  return text;
}

std::string concat(const TensorExecutionPlan& plan, NodeId id, std::string_view name,
                   const ops::Concat& o) {
  const Shape& out = (*plan.nodes)[id].shape;
  // `e` is the output's extent on the axis. The inputs' extents are laid end to end along it.
  uint64_t e = out[o.axis];
  uint64_t inner = inner_count(out, o.axis);
  std::vector<std::string> params;
  for (size_t i = 0; i < o.inputs.size(); ++i)
    params.push_back(fmt::format("const float* input_{}", i));
  params.push_back("float* out");
  params.push_back("unsigned long long count");
  std::string body;
  uint64_t start = 0;
  // Each input covers coordinates [start, end) on the axis, and an if / else-if chain picks it.
  // For example, input extents 2 and 3 give ranges [0,2) and [2,5), so coordinate 3 reads input_1
  // at axis position 1.
  for (size_t i = 0; i < o.inputs.size(); ++i) {
    uint64_t ei = (*plan.nodes)[o.inputs[i]].shape[o.axis];
    uint64_t end = start + ei;
    body += fmt::format(
        "{} (coordinate < {}ULL) out[index] = input_{}[(outer_index * {}ULL + (coordinate - "
        "{}ULL)) * {}ULL + inner_index];\n",
        i == 0 ? "if" : "else if", end, i, ei, start, inner);
    start = end;
  }
  return fmt::format(
      "extern \"C\" __global__ void {}({}) {{\n"
      "{}"
      "if (index >= count) return;\n"
      "unsigned long long outer_index = index / {}ULL;\n"
      "unsigned long long remainder = index % {}ULL;\n"
      "unsigned long long coordinate = remainder / {}ULL;\n"
      "unsigned long long inner_index = remainder % {}ULL;\n"
      "{}}}\n",
      name, fmt::join(params, ", "), kIndexLine, e * inner, e * inner, inner, inner, body);
}

// Each thread owns one output element, starting from `base` and adding the update rows listed for
// its row. This avoids atomics.
std::string scatter_add(const TensorExecutionPlan& plan, NodeId id, std::string_view name,
                        const ops::ScatterAdd& o) {
  const Shape& out = (*plan.nodes)[id].shape;
  uint64_t e = out[o.axis];
  uint64_t inner = inner_count(out, o.axis);
  const std::vector<uint64_t>& indices = *o.indices;
  uint64_t k = indices.size();
  // Group the update positions by the row they add into; within a row they
  // stay in increasing order, which fixes the summation order.
  std::vector<uint64_t> offsets(e + 1, 0);
  // Indices at or past `e` are dropped. Counts go one slot later so that the prefix sum turns
  // `offsets` into row start positions.
  for (uint64_t r : indices) {
    if (r < e) offsets[r + 1] += 1;
  }
  for (uint64_t r = 0; r < e; ++r) offsets[r + 1] += offsets[r];
  std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  std::vector<uint64_t> sources(offsets[e], 0);
  // For example, with indices [2,0,2] and e 3, offsets become [0,1,1,3] and sources [1,0,2]. Row 2
  // then sums update positions 0 and 2 in that order.
  for (uint64_t position = 0; position < k; ++position) {
    uint64_t r = indices[position];
    if (r < e) sources[cursor[r]++] = position;
  }
  std::string offset_table = cuda_index_table(offsets);
  std::string source_table = cuda_index_table(sources);
  // The `updates` tensor has k rows on the axis per outer block, and `sources` picks which row to
  // add.
  return fmt::format(
      "__device__ const unsigned int {0}_offsets[{1}] = {{{2}}};\n"
      "__device__ const unsigned int {0}_sources[{3}] = {{{4}}};\n"
      "extern \"C\" __global__ void {0}(const float* base, const float* updates, float* out, "
      "unsigned long long count) {{\n"
      "{5}"
      "if (index >= count) return;\n"
      "unsigned long long outer = index / {6}ULL; unsigned long long row = (index / {7}ULL) % "
      "{8}ULL; unsigned long long lane = index % {7}ULL;\n"
      "float value = base[index];\n"
      "for (unsigned int k = {0}_offsets[row]; k < {0}_offsets[row + 1ULL]; ++k) value = value + "
      "updates[(outer * {3}ULL + {0}_sources[k]) * {7}ULL + lane];\n"
      "out[index] = value;\n"
      "}}\n",
      name, e + 1, offset_table, k, source_table, kIndexLine, e * inner, inner, e);
}

}  // namespace

// Produces a comma-separated decimal list, empty for no entries. Entries above the u32 maximum are
// rejected because the tables are declared unsigned int.
std::string cuda_index_table(std::span<const uint64_t> entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] > 4294967295ULL) {
      throw Error(fmt::format("CUDA index table entry {} exceeds u32", entries[i]));
    }
    if (i) text += ',';
    text += std::to_string(entries[i]);
  }
  return text;
}

std::string cuda_movement_kernel(const TensorExecutionPlan& plan, NodeId id,
                                 std::string_view name) {
  const TensorNode& node = (*plan.nodes)[id];
  const Shape& out = node.shape;
  auto in_shape = [&](NodeId input) -> const Shape& { return (*plan.nodes)[input].shape; };
  return std::visit(
      Overloaded{
          [&](const ops::Broadcast& o) {
            // Each output element reads the input element it broadcasts from.
            return fmt::format("{}{}if (index < count) out[index] = input[{}];\n}}\n", head(name),
                               kIndexLine,
                               cuda_offset_expression_with_index(out, in_shape(o.input), "index"));
          },
          [&](const ops::Transpose& o) { return transpose(plan, id, name, o); },
          [&](const ops::Triangular& o) {
            // The mask applies to the last two axes. `local` is the position within one
            // rows-by-cols matrix, and the lower mode keeps row >= column.
            uint64_t rows = out[out.size() - 2];
            uint64_t cols = out[out.size() - 1];
            std::string body = fmt::format(
                "if (index < count) {{ unsigned long long local = index % {}ULL; unsigned long "
                "long row = local / {}ULL; unsigned long long column = local % {}ULL; out[index] "
                "= ({}) ? input[index] : 0.0f; }}",
                rows * cols, cols, cols, o.lower ? "row >= column" : "row <= column");
            return fmt::format("{}\\\n{:24}{}\\\n{:24}{}\n}}\n", head(name), "", kIndexLine, "",
                               body);
          },
          [&](const ops::Slice& o) {
            uint64_t inner = inner_count(out, o.axis);
            uint64_t ein = in_shape(o.input)[o.axis];
            // `rem` already spans the axis coordinate and the inner lane, so adding start * inner
            // shifts the read to the slice's first position.
            return fmt::format(
                "{}{}if (index < count) {{ unsigned long long outer = index / {}ULL; unsigned long "
                "long rem = index % {}ULL; out[index] = input[(outer * {}ULL + {}ULL) * {}ULL + "
                "rem]; }}\n}}\n",
                head(name), kIndexLine, o.length * inner, o.length * inner, ein, o.start, inner);
          },
          [&](const ops::PadSlice& o) {
            uint64_t inner = inner_count(out, o.axis);
            uint64_t ein = in_shape(o.input)[o.axis];
            uint64_t eout = out[o.axis];
            // Coordinates inside [start, start + ein) read the input shifted back by `start`; the
            // rest are zero.
            return fmt::format(
                "{}{}if (index < count) {{ unsigned long long outer = index / {}ULL; unsigned long "
                "long rem = index % {}ULL; unsigned long long coordinate = rem / {}ULL; unsigned "
                "long long inner_index = rem % {}ULL; out[index] = coordinate >= {}ULL && "
                "coordinate < {}ULL ? input[(outer * {}ULL + coordinate - {}ULL) * {}ULL + "
                "inner_index] : 0.0f; }}\n}}\n",
                head(name), kIndexLine, eout * inner, eout * inner, inner, inner, o.start,
                o.start + ein, ein, o.start, inner);
          },
          [&](const ops::Concat& o) { return concat(plan, id, name, o); },
          [&](const ops::Gather& o) {
            uint64_t inner = inner_count(out, o.axis);
            uint64_t ein = in_shape(o.input)[o.axis];
            uint64_t k = o.indices->size();
            std::string table = cuda_index_table(*o.indices);
            // The table gives the input axis position for each output axis position `position`.
            return fmt::format(
                "__device__ const unsigned int {0}_indices[{1}] = {{{2}}};\n"
                "{3}{4}if (index < count) {{ unsigned long long outer = index / {5}ULL; unsigned "
                "long long rem = index % {5}ULL; unsigned long long position = rem / {6}ULL; "
                "unsigned long long lane = rem % {6}ULL; out[index] = input[(outer * {7}ULL + "
                "{0}_indices[position]) * {6}ULL + lane]; }}\n}}\n",
                name, k, table, head(name), kIndexLine, k * inner, inner, ein);
          },
          [&](const ops::ScatterAdd& o) { return scatter_add(plan, id, name, o); },
          [&](const ops::CumSum& o) {
            const Shape& in = in_shape(o.input);
            if (in != out || o.axis >= out.size()) {
              throw Error(fmt::format("CUDA cumsum node {} has an invalid shape or axis", id));
            }
            uint64_t e = out[o.axis];
            uint64_t inner = inner_count(out, o.axis);
            std::string start =
                o.reverse ? fmt::format("{}ULL * {}ULL", e - 1, inner) : std::string("0ULL");
            // The step is signed so the reverse walk can move `position` backwards.
            std::string step = o.reverse ? fmt::format("-{}LL", inner) : fmt::format("{}LL", inner);
            // __fadd_rn fixes round-to-nearest for each add, and the fixed order keeps the sums
            // repeatable.
            return fmt::format(
                "{}"
                "unsigned long long line = (unsigned long long)blockIdx.x * blockDim.x + "
                "threadIdx.x;\n"
                "if (line >= count / {}ULL) return;\n"
                "long long position = (long long)((line / {}ULL) * {}ULL * {}ULL + line % {}ULL + "
                "{});\n"
                "float running = input[position];\n"
                "out[position] = running;\n"
                "for (unsigned long long k = 1ULL; k < {}ULL; ++k) {{ position += {}; running = "
                "__fadd_rn(running, input[position]); out[position] = running; }}\n"
                "}}\n",
                head(name), e, inner, e, inner, inner, start, e, step);
          },
          [&](const auto&) -> std::string {
            // Reached only for ops that have no movement kernel here.
            throw Panic("cuda_movement_kernel called for a node that moves no data");
          },
      },
      node.op);
}

}  // namespace karvel::tensor_ir::cuda
