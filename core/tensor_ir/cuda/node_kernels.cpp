// Kernel texts of elementwise nodes, scalar constants and matrix products.
// One output element per thread; every shape-derived number is a literal.

#include <fmt/format.h>

#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir::cuda {

namespace {

// Each thread's global linear index. The block index is widened to 64 bits before the multiply so
// large launches do not wrap in 32-bit arithmetic. Every one-dimensional kernel text below starts
// with this line and then guards its write with `index < count`.
constexpr std::string_view kIndexLine =
    "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n";

// Looks the node up by id with no bounds check, so the id must name a node in the plan.
const Shape& node_shape(const TensorExecutionPlan& plan, NodeId id) {
  return (*plan.nodes)[id].shape;
}

// An empty term list yields the literal "0ULL". That is the offset when every operand axis has
// size 1: for example, operand {1} read under output {3} always reads element 0.
std::string joined_terms(const std::vector<std::string>& terms) {
  if (terms.empty()) return "0ULL";
  return fmt::format("{}", fmt::join(terms, " + "));
}

}  // namespace

// Builds a CUDA expression that maps a flat index over `indexed` to the flat offset of the
// matching element in a contiguous `operand`, with shapes aligned from the right as in
// broadcasting. When both hold the same number of elements, the index is reused as is. Otherwise
// `operand` must not have a higher rank than `indexed`. Example: indexed {2,3}, operand {2,1}
// gives "((index / 3ULL) % 2ULL) * 1ULL", so index 4 maps to offset 1.
std::string cuda_offset_expression_with_index(std::span<const uint64_t> indexed,
                                              std::span<const uint64_t> operand,
                                              std::string_view index) {
  if (element_count(indexed) == element_count(operand)) return std::string(index);
  size_t d = indexed.size() - operand.size();
  std::vector<uint64_t> strides = contiguous_strides(operand);
  std::vector<std::string> terms;
  for (size_t i = d; i < indexed.size(); ++i) {
    // An operand axis of size 1 is broadcast, so its coordinate adds nothing to the offset.
    if (operand[i - d] == 1) continue;
    uint64_t after = 1;
    // `after` is the product of the indexed dimensions to the right of axis i, which is that
    // axis's stride in the indexed shape.
    for (size_t j = i + 1; j < indexed.size(); ++j) after *= indexed[j];
    // Recovers the coordinate along axis i from the flat index and scales it by the operand's own
    // stride for that axis. The modulus uses the indexed dimension, which matches the operand
    // dimension whenever that dimension is not 1.
    terms.push_back(
        fmt::format("(({} / {}ULL) % {}ULL) * {}ULL", index, after, indexed[i], strides[i - d]));
  }
  return joined_terms(terms);
}

// Emits a one-thread-per-element kernel for an elementwise node. `cuda_node_formula` supplies the
// right-hand side from operand access expressions. An Error is thrown when the op has no formula
// or is not one of the handled kinds.
std::string cuda_elementwise_node_kernel(const TensorExecutionPlan& plan, NodeId id,
                                         std::string_view name, uint64_t count) {
  const TensorNode& node = (*plan.nodes)[id];
  const Shape& shape = node.shape;
  // Operand offsets are always computed against the node's own output shape, so a broadcast
  // operand reads the element that each output position maps to.
  auto offset = [&](NodeId operand) {
    return cuda_offset_expression_with_index(shape, node_shape(plan, operand), "index");
  };
  auto missing_formula = [&]() {
    return Error(fmt::format("CUDA node {} has no elementwise formula", id));
  };
  return std::visit(
      Overloaded{
          [&](const auto& o) -> std::string {
            using Op = std::decay_t<decltype(o)>;
            // Unary ops read `input[index]` directly with no offset expression, which is why the
            // element-count check below must hold.
            if constexpr (std::is_same_v<Op, ops::Sqrt> ||
                          std::is_same_v<Op, ops::SqrtDerivative> ||
                          std::is_same_v<Op, ops::Powi> || std::is_same_v<Op, ops::UnaryMath>) {
              auto formula = cuda_node_formula(node.op, id, {"input[index]"});
              if (!formula) throw missing_formula();
              // Rejects an input whose element count differs from `count`, the count the caller
              // gives for this node. With no offset mapping, such an input would be read out of
              // step with the output.
              if (element_count(node_shape(plan, o.input)) != count) {
                throw Error(
                    fmt::format("CUDA unary node {} changes element count without reshape", id));
              }
              return fmt::format(
                  "extern \"C\" __global__ void {}(const float* input, float* out, unsigned long "
                  "long count) {{\n{}if (index < count) out[index] = {};\n}}\n",
                  name, kIndexLine, *formula);
            } else if constexpr (std::is_same_v<Op, ops::Where>) {
              // Each of the three operands gets its own offset, so condition, on_true and on_false
              // can each broadcast differently against the output.
              auto formula = cuda_node_formula(node.op, id,
                                               {fmt::format("condition[{}]", offset(o.condition)),
                                                fmt::format("on_true[{}]", offset(o.on_true)),
                                                fmt::format("on_false[{}]", offset(o.on_false))});
              if (!formula) throw missing_formula();
              return fmt::format(
                  "extern \"C\" __global__ void {}(const float* condition, const float* on_true, "
                  "const float* on_false, float* out, unsigned long long count) {{\n{}if (index < "
                  "count) out[index] = {};\n}}\n",
                  name, kIndexLine, *formula);
            } else if constexpr (std::is_same_v<Op, ops::Add> || std::is_same_v<Op, ops::Sub> ||
                                 std::is_same_v<Op, ops::Div> || std::is_same_v<Op, ops::Mul> ||
                                 std::is_same_v<Op, ops::Greater> ||
                                 std::is_same_v<Op, ops::Compare> ||
                                 std::is_same_v<Op, ops::BinaryMath>) {
              // Binary arithmetic and comparison ops share one kernel signature. Each side is
              // indexed through its own broadcast offset.
              auto formula = cuda_node_formula(
                  node.op, id,
                  {fmt::format("lhs[{}]", offset(o.lhs)), fmt::format("rhs[{}]", offset(o.rhs))});
              if (!formula) throw missing_formula();
              return fmt::format(
                  "extern \"C\" __global__ void {}(const float* lhs, const float* rhs, float* out, "
                  "unsigned long long count) {{\n{}if (index < count) out[index] = {};\n}}\n",
                  name, kIndexLine, *formula);
            } else {
              // Any other op kind reaching this function is reported as having no elementwise
              // formula.
              throw missing_formula();
            }
          },
      },
      node.op);
}

// Emits a kernel that writes one literal to every element. NaN and infinite values throw before
// formatting, so only finite values reach `cuda_scalar_literal`.
std::string cuda_fill_kernel(std::string_view name, double value) {
  if (!std::isfinite(value)) {
    throw Error("CUDA device program does not support non-finite constants");
  }
  return fmt::format(
      "extern \"C\" __global__ void {}(float* out, unsigned long long count) {{\n{}if (index < "
      "count) out[index] = {};\n}}\n",
      name, kIndexLine, tensor_ir::cuda_scalar_literal(value));
}

// ---- Matmul ----

namespace {

// Row-major matrix product for 2-D operands. Each block computes a 32 by 32 output tile. Each
// thread computes four outputs, offset by 16 in row and column, so a block of 16 by 16 threads
// covers the tile. Loads outside the matrix become zero, so edge tiles add nothing: inner 70 gives
// 3 tiles, and the last holds 6 real columns. The first `__syncthreads` makes the tiles complete
// before they are read. The second stops the next iteration overwriting a tile that other threads
// are still reading.
constexpr std::string_view kTiledMatmul = R"(
extern "C" __global__ void KARVEL_MATMUL_FUNCTION(
    const float* lhs,
    const float* rhs,
    float* out,
    unsigned long long rows,
    unsigned long long inner,
    unsigned long long cols
) {
    __shared__ float lhs_tile[32][32];
    __shared__ float rhs_tile[32][32];
    const unsigned long long row = (unsigned long long)blockIdx.y * 32ULL + threadIdx.y;
    const unsigned long long col = (unsigned long long)blockIdx.x * 32ULL + threadIdx.x;
    float value_00 = 0.0f;
    float value_01 = 0.0f;
    float value_10 = 0.0f;
    float value_11 = 0.0f;
    const unsigned long long tile_count = (inner + 31ULL) / 32ULL;
    for (unsigned long long tile = 0; tile < tile_count; ++tile) {
        const unsigned long long lhs_col = tile * 32ULL + threadIdx.x;
        const unsigned long long rhs_row = tile * 32ULL + threadIdx.y;
        lhs_tile[threadIdx.y][threadIdx.x] = row < rows && lhs_col < inner
            ? lhs[row * inner + lhs_col] : 0.0f;
        lhs_tile[threadIdx.y][threadIdx.x + 16] = row < rows && lhs_col + 16ULL < inner
            ? lhs[row * inner + lhs_col + 16ULL] : 0.0f;
        lhs_tile[threadIdx.y + 16][threadIdx.x] = row + 16ULL < rows && lhs_col < inner
            ? lhs[(row + 16ULL) * inner + lhs_col] : 0.0f;
        lhs_tile[threadIdx.y + 16][threadIdx.x + 16] = row + 16ULL < rows && lhs_col + 16ULL < inner
            ? lhs[(row + 16ULL) * inner + lhs_col + 16ULL] : 0.0f;
        rhs_tile[threadIdx.y][threadIdx.x] = rhs_row < inner && col < cols
            ? rhs[rhs_row * cols + col] : 0.0f;
        rhs_tile[threadIdx.y][threadIdx.x + 16] = rhs_row < inner && col + 16ULL < cols
            ? rhs[rhs_row * cols + col + 16ULL] : 0.0f;
        rhs_tile[threadIdx.y + 16][threadIdx.x] = rhs_row + 16ULL < inner && col < cols
            ? rhs[(rhs_row + 16ULL) * cols + col] : 0.0f;
        rhs_tile[threadIdx.y + 16][threadIdx.x + 16] = rhs_row + 16ULL < inner && col + 16ULL < cols
            ? rhs[(rhs_row + 16ULL) * cols + col + 16ULL] : 0.0f;
        __syncthreads();
        for (unsigned int k = 0; k < 32U; ++k) {
            float lhs_top = lhs_tile[threadIdx.y][k];
            float lhs_bottom = lhs_tile[threadIdx.y + 16][k];
            float rhs_left = rhs_tile[k][threadIdx.x];
            float rhs_right = rhs_tile[k][threadIdx.x + 16];
            value_00 += lhs_top * rhs_left;
            value_01 += lhs_top * rhs_right;
            value_10 += lhs_bottom * rhs_left;
            value_11 += lhs_bottom * rhs_right;
        }
        __syncthreads();
    }
    if (row < rows && col < cols) out[row * cols + col] = value_00;
    if (row < rows && col + 16ULL < cols) out[row * cols + col + 16ULL] = value_01;
    if (row + 16ULL < rows && col < cols) out[(row + 16ULL) * cols + col] = value_10;
    if (row + 16ULL < rows && col + 16ULL < cols) out[(row + 16ULL) * cols + col + 16ULL] = value_11;
}
)";

}  // namespace

// The tiled kernel is chosen only for plain rank-2 products whose rows, inner size and columns are
// all at least 32. Batched and smaller products use the generic kernel.
bool cuda_matmul_uses_tiles(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs,
                            std::span<const uint64_t> out) {
  return out.size() == 2 && lhs.size() == 2 && rhs.size() == 2 && lhs[0] >= 32 && lhs[1] >= 32 &&
         rhs[1] >= 32;
}

// Emits statements that define `{n}_batch`, the index of the operand's matrix for a given
// `batch_index`. It splits `batch_index` into output batch coordinates, last axis first, and sums
// operand strides over right-aligned, non-broadcast axes. Example: output batch {4,3} with operand
// batch {3}, batch_index 7: coordinate_1 = 1 and coordinate_0 = 2, giving `{n}_batch` = 1.
std::string cuda_matmul_batch_offset_source(std::string_view n,
                                            std::span<const uint64_t> output_batch,
                                            std::span<const uint64_t> operand_shape) {
  // The last two axes are the matrix itself, so an operand needs at least two axes.
  if (operand_shape.size() < 2) {
    throw Error(fmt::format("CUDA matmul {} input must have rank at least two", n));
  }
  std::span<const uint64_t> batch = operand_shape.first(operand_shape.size() - 2);
  size_t big_r = output_batch.size();
  size_t r = batch.size();
  // Operand batch axes align with the rightmost output batch axes, so there cannot be more of
  // them.
  if (r > big_r) {
    throw Error(fmt::format("CUDA matmul {} batch rank exceeds output batch rank", n));
  }
  std::vector<uint64_t> strides = contiguous_strides(batch);
  std::string text = fmt::format(
      "unsigned long long {}_remaining = batch_index; unsigned long long {}_batch = 0ULL;", n, n);
  // Counts i down from big_r - 1 to 0. With no output batch axes, no statements are added and
  // `{n}_batch` stays 0.
  for (size_t i = big_r; i-- > 0;) {
    text += fmt::format(
        " unsigned long long {}_coordinate_{} = {}_remaining % {}ULL; {}_remaining /= {}ULL;", n, i,
        n, output_batch[i], n, output_batch[i]);
    // Only the last r output axes have an operand counterpart, and axes of size 1 are broadcast
    // and add no term.
    if (i >= big_r - r) {
      size_t axis = i - (big_r - r);
      if (batch[axis] != 1) {
        text += fmt::format(" {}_batch += {}_coordinate_{} * {}ULL;", n, n, i, strides[axis]);
      }
    }
  }
  return text;
}

// Chooses between the tiled text, with its placeholder replaced by `name`, and a generic kernel.
// The generic kernel uses one thread per output element and bakes `count` in as a literal bound.
// Rows, inner and cols are launch arguments. `std::get` throws if the node is not a Matmul.
std::string cuda_matmul_kernel(const TensorExecutionPlan& plan, NodeId id, std::string_view name,
                               uint64_t count) {
  const TensorNode& node = (*plan.nodes)[id];
  const auto& op = std::get<ops::Matmul>(node.op);
  const Shape& lhs = node_shape(plan, op.lhs);
  const Shape& rhs = node_shape(plan, op.rhs);
  if (cuda_matmul_uses_tiles(lhs, rhs, node.shape)) {
    std::string text(kTiledMatmul);
    constexpr std::string_view placeholder = "KARVEL_MATMUL_FUNCTION";
    // Searching resumes after the inserted name, so a name that itself contains the placeholder is
    // not replaced again.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + name.size())) {
      text.replace(at, placeholder.size(), name);
    }
    return text;
  }
  std::span<const uint64_t> out(node.shape);
  // A rank below 2 gives an empty batch, so the batch helper's own rank check then decides.
  std::span<const uint64_t> batch = out.first(out.size() >= 2 ? out.size() - 2 : 0);
  std::string lhs_batch = cuda_matmul_batch_offset_source("lhs", batch, lhs);
  std::string rhs_batch = cuda_matmul_batch_offset_source("rhs", batch, rhs);
  // The batch indices count whole matrices, so the kernel scales them by `rows * inner` and `inner
  // * cols` to reach each operand's matrix.
  return fmt::format(
      "extern \"C\" __global__ void {}(const float* lhs, const float* rhs, float* out, unsigned "
      "long long rows, unsigned long long inner, unsigned long long cols) {{\n"
      "{}"
      "if (index >= {}ULL) return;\n"
      "unsigned long long matrix_size = rows * cols; unsigned long long batch_index = index / "
      "matrix_size;\n"
      "unsigned long long row = (index % matrix_size) / cols; unsigned long long col = index % "
      "cols;\n"
      "{}\n"
      "{}\n"
      "float value = 0.0f;\n"
      "for (unsigned long long k = 0; k < inner; ++k) value += lhs[lhs_batch * rows * inner + row "
      "* inner + k] * rhs[rhs_batch * inner * cols + k * cols + col];\n"
      "out[index] = value;\n"
      "}}\n",
      name, kIndexLine, count, lhs_batch, rhs_batch);
}

// Recognises a plan whose output is tanh(matmul(a, b) + bias), with the matmul on either side of
// the add. a, b and bias must be Input nodes, every shape must be rank 2 and the bias must be one
// row. It returns nullopt on any mismatch or on an id outside the node list.
std::optional<CudaMatmulBiasTanh> cuda_matmul_bias_tanh_epilogue(const TensorExecutionPlan& plan) {
  const TensorNodeList& nodes = *plan.nodes;
  auto at = [&](NodeId id) -> const TensorNode* {
    return id < nodes.size() ? &nodes[id] : nullptr;
  };
  const TensorNode* output = at(plan.output_node_id);
  if (!output) return std::nullopt;
  auto* tanh = std::get_if<ops::UnaryMath>(&output->op);
  if (!tanh || tanh->kind != UnaryMathKind::Tanh) return std::nullopt;
  const TensorNode* add_node = at(tanh->input);
  if (!add_node) return std::nullopt;
  auto* add = std::get_if<ops::Add>(&add_node->op);
  if (!add) return std::nullopt;
  NodeId product_id, bias_id;
  const TensorNode* lhs_node = at(add->lhs);
  const TensorNode* rhs_node = at(add->rhs);
  // When both add operands are Matmul, the left one is taken as the product.
  if (lhs_node && std::holds_alternative<ops::Matmul>(lhs_node->op)) {
    product_id = add->lhs;
    bias_id = add->rhs;
  } else if (rhs_node && std::holds_alternative<ops::Matmul>(rhs_node->op)) {
    product_id = add->rhs;
    bias_id = add->lhs;
  } else {
    return std::nullopt;
  }
  // A fused epilogue is offered only for plans with exactly one output.
  if (plan.output_node_ids.size() != 1) return std::nullopt;
  const TensorNode* product = at(product_id);
  // `product_id` was chosen only after a Matmul check, so this `std::get` finds the Matmul.
  const auto& matmul = std::get<ops::Matmul>(product->op);
  const TensorNode* a = at(matmul.lhs);
  const TensorNode* b = at(matmul.rhs);
  const TensorNode* bias = at(bias_id);
  if (!a || !b || !bias) return std::nullopt;
  auto is_input = [](const TensorNode* n) { return std::holds_alternative<ops::Input>(n->op); };
  if (!is_input(a) || !is_input(b) || !is_input(bias)) return std::nullopt;
  const Shape& out = output->shape;
  if (out.size() != 2 || add_node->shape.size() != 2 || product->shape.size() != 2 ||
      a->shape.size() != 2 || b->shape.size() != 2) {
    return std::nullopt;
  }
  // The product and the sum must already have the output shape, so no broadcasting is left between
  // them.
  if (add_node->shape != out || product->shape != out) return std::nullopt;
  // The bias must be a single row with one entry per output column: output {64,128} needs bias
  // {1,128}.
  if (bias->shape != Shape{1, out[1]}) return std::nullopt;
  // Fields in order: lhs id, rhs id, bias id, rows, inner (a's column count) and columns.
  return CudaMatmulBiasTanh{matmul.lhs, matmul.rhs, bias_id, out[0], a->shape[1], out[1]};
}

}  // namespace karvel::tensor_ir::cuda
