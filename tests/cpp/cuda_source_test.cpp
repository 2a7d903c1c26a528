// Generated CUDA C of node kernels, the program header and the fused
// kernels, checked against the exact texts the executor relies on.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "test_util.h"

#include "optim/device_optimizer_config.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda/fusion_regions.h"
#include "tensor_ir/cuda_optimizer/optimizer_source.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cuda {
namespace {

using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using F = TensorDType;

// cuda_scalar_literal writes a plain literal with an f suffix for 0.25, 2.0, -0.25, 123456.75,
// 2^-20, 2^-14 and 2^60. It wraps 0.1, 1e-5, 0.0001, 1e16, 1.5e16 and 9999999999999998.0 in a
// (float) cast of the double text. A negative zero keeps its sign in either form.
TEST(CudaLiteral, ExactFloatsKeepTheSuffixOthersGoThroughACast) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.25, "0.25f"},
      {2.0, "2.0f"},
      {-0.0, "-0.0f"},
      {0.1, "((float)0.1)"},
      {1e20, "((float)1e20)"},
      {0.0001, "((float)0.0001)"},
      {1e-5, "((float)1e-5)"},
      {std::ldexp(1.0, -20), "9.5367431640625e-7f"},
      {-0.25, "-0.25f"},
      {123456.75, "123456.75f"},
      // The positional range ends at 1e16 and starts at 1e-4.
      {1e16, "((float)1e16)"},
      {9999999999999998.0, "((float)9999999999999998.0)"},
      {std::ldexp(1.0, 60), "1.152921504606847e18f"},
      {std::ldexp(1.0, -14), "6.103515625e-5f"},
      {1.5e16, "((float)1.5e16)"},
  };
  // Streaming c.value after the assertion names the failing input when a case breaks.
  for (const Case& c : cases) EXPECT_EQ(cuda_scalar_literal(c.value), c.text) << c.value;
}

// Each order multiplies the coefficient by the previous exponent and lowers the exponent by one.
// Order 0 is 1.0 times x^0.5, order 1 is 0.5 times x^-0.5, order 2 is 0.5 * -0.5 = -0.25 times
// x^-1.5, and order 3 is -0.25 * -1.5 = 0.375 times x^-2.5. Order 0 also returns 0.0f at zero and
// the __int_as_float value for negative x.
TEST(CudaFormula, SqrtDerivativeWorkedOrders) {
  EXPECT_EQ(cuda_sqrt_derivative_expression("x", 0),
            "((x == 0.0f) ? 0.0f : ((x < 0.0f) ? __int_as_float(0x7fc00000) : (1.0f * powf(x, "
            "0.5f))))");
  // Higher orders are matched only on their power term, so the guards around it can change without
  // breaking these checks.
  EXPECT_NE(cuda_sqrt_derivative_expression("x", 1).find("(0.5f * powf(x, -0.5f))"),
            std::string::npos);
  EXPECT_NE(cuda_sqrt_derivative_expression("x", 2).find("(-0.25f * powf(x, -1.5f))"),
            std::string::npos);
  EXPECT_NE(cuda_sqrt_derivative_expression("x", 3).find("(0.375f * powf(x, -2.5f))"),
            std::string::npos);
}

TEST(CudaFormula, OperationsAndTheOperandRenderers) {
  std::vector<std::string> ab{"a", "b"};
  EXPECT_EQ(*cuda_node_formula(ops::Compare{0, 1, TensorComparison::Equal}, 3, ab),
            "((a == b) ? 1.0f : 0.0f)");
  EXPECT_EQ(*cuda_node_formula(ops::Div{0, 1}, 3, ab), "(a / b)");
  EXPECT_EQ(*cuda_node_formula(ops::Powi{0, 3}, 3, {"x"}), "karvel_powi(x, 3U)");
  EXPECT_EQ(*cuda_node_formula(ops::Powi{0, 0}, 3, {"x"}), "karvel_powi(x, 0U)");
  EXPECT_EQ(*cuda_node_formula(ops::UnaryMath{0, UnaryMathKind::Round}, 3, {"x"}), "rintf(x)");
  EXPECT_EQ(*cuda_node_formula(ops::Where{0, 1, 2}, 3, {"c", "t", "f"}), "((c != 0.0f) ? t : f)");
  EXPECT_EQ(*cuda_node_formula(ops::BinaryMath{0, 1, BinaryMathKind::Atan2}, 3, ab),
            "atan2f(a, b)");
  // Cast, Reshape and Sum yield an empty optional rather than a formula, so callers must handle
  // those ops another way.
  EXPECT_FALSE(cuda_node_formula(ops::Cast{0}, 3, {"x"}));
  EXPECT_FALSE(cuda_node_formula(ops::Reshape{0}, 3, {"x"}));
  EXPECT_FALSE(cuda_node_formula(ops::Sum{0}, 3, {"x"}));
  // An Add given one name for two operands throws, naming node 7 and the missing operand index 1.
  EXPECT_EQ(error_message([] {
              cuda_node_formula(ops::Add{0, 1}, 7, {"a"});
            }),
            "CUDA node 7 reads a missing operand 1");
  // cuda_loop_formula takes a renderer from node id to operand text. Here Erfc has no loop formula
  // while Erf maps to erff.
  auto name = [](NodeId id) { return fmt::format("v{}", id); };
  EXPECT_FALSE(cuda_loop_formula(ops::UnaryMath{0, UnaryMathKind::Erfc}, name));
  EXPECT_EQ(*cuda_loop_formula(ops::UnaryMath{0, UnaryMathKind::Erf}, name), "erff(v0)");
  // cuda_scalar_expression names operands karvel_value_<id>, the same names the fused region
  // kernels declare for each node.
  EXPECT_EQ(*cuda_scalar_expression(ops::Mul{0, 1}), "(karvel_value_0 * karvel_value_1)");
}

// The operand's axes line up with the output's trailing axes. For output [2,3] and operand [3],
// the single axis has output stride 1 and extent 3. For operand [2,1], the size-1 axis is dropped
// and axis 0 uses output stride 3 with extent 2. An operand [1] always reads offset 0, and an
// operand [6] with the output's six elements reads the index name itself.
TEST(CudaOffset, BroadcastOperandOffsets) {
  EXPECT_EQ(cuda_offset_expression_with_index(Shape{2, 3}, Shape{3}, "index"),
            "((index / 1ULL) % 3ULL) * 1ULL");
  EXPECT_EQ(cuda_offset_expression_with_index(Shape{2, 3}, Shape{2, 1}, "index"),
            "((index / 3ULL) % 2ULL) * 1ULL");
  EXPECT_EQ(cuda_offset_expression_with_index(Shape{2, 3}, Shape{1}, "index"), "0ULL");
  EXPECT_EQ(cuda_offset_expression_with_index(Shape{4}, Shape{1}, "index"), "0ULL");
  EXPECT_EQ(cuda_offset_expression_with_index(Shape{2, 3}, Shape{6}, "i"), "i");
}

// A plan over the graph's nodes as built (no simplification).
struct Graph {
  // The graph under construction; node ids are handed out in creation order, which the expected
  // messages and kernel names below depend on.
  TensorIr g;
  TensorExecutionPlan plan(NodeId output) const { return plan_over(g, {output}); }
};

// Node kernels run one thread per element, and threads with index at or past count do nothing.
// Here x=0, y=1, sum=2 and e=3. The [3] rhs of the add reads through the same broadcast offset as
// in CudaOffset.
TEST(CudaNodeKernels, BinaryUnaryFillAndSelect) {
  Graph t;
  NodeId x = t.g.input_typed("x", {2, 3}, F::F32);
  NodeId y = t.g.input_typed("y", {3}, F::F32);
  NodeId sum = t.g.add(x, y);
  NodeId e = t.g.exp(sum);
  auto plan = t.plan(e);
  EXPECT_EQ(cuda_elementwise_node_kernel(plan, sum, "k", 6),
            "extern \"C\" __global__ void k(const float* lhs, const float* rhs, float* out, "
            "unsigned long long count) {\n"
            "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
            "threadIdx.x;\n"
            "if (index < count) out[index] = (lhs[index] + rhs[((index / 1ULL) % 3ULL) * "
            "1ULL]);\n}\n");
  // A unary node reads input[index] directly because its input has the same element count.
  EXPECT_EQ(cuda_elementwise_node_kernel(plan, e, "u", 6),
            "extern \"C\" __global__ void u(const float* input, float* out, unsigned long long "
            "count) {\n"
            "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
            "threadIdx.x;\n"
            "if (index < count) out[index] = expf(input[index]);\n}\n");
  // Passing 5 as the count of the six-element exp node is refused, with the message naming node 3.
  EXPECT_EQ(error_message([&] { cuda_elementwise_node_kernel(plan, e, "u", 5); }),
            "CUDA unary node 3 changes element count without reshape");
  // An input node has no formula, so asking for its kernel throws.
  EXPECT_EQ(error_message([&] { cuda_elementwise_node_kernel(plan, x, "u", 6); }),
            "CUDA node 0 has no elementwise formula");
  // The fill value follows the cuda_scalar_literal rules: 0.5 becomes 0.5f, 0.1 goes through a
  // cast, and -0.0 keeps its sign. NaN and infinity throw instead of producing text.
  EXPECT_EQ(cuda_fill_kernel("f", 0.5),
            "extern \"C\" __global__ void f(float* out, unsigned long long count) {\n"
            "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
            "threadIdx.x;\n"
            "if (index < count) out[index] = 0.5f;\n}\n");
  EXPECT_NE(cuda_fill_kernel("f", 0.1).find("= ((float)0.1);"), std::string::npos);
  EXPECT_NE(cuda_fill_kernel("f", -0.0).find("= -0.0f;"), std::string::npos);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(error_message([&] { cuda_fill_kernel("f", bad); }),
              "CUDA device program does not support non-finite constants");
  }
}

// For this 64x64 product the generator returns the tiled template with its name placeholder
// replaced. The 22 characters are KARVEL_MATMUL_FUNCTION and the 13 are karvel_node_2, so the
// length is 2880 - 22 + 13 = 2871.
TEST(CudaMatmul, TiledTemplateAndBatchedNaiveKernel) {
  Graph t;
  NodeId a = t.g.input_typed("a", {64, 64}, F::F32);
  NodeId b = t.g.input_typed("b", {64, 64}, F::F32);
  NodeId c = t.g.matmul(a, b);
  std::string tiled = cuda_matmul_kernel(t.plan(c), c, "karvel_node_2", 4096);
  // The template is 2880 bytes around its 22-character name placeholder.
  EXPECT_EQ(tiled.size(), 2880u - 22u + 13u);
  // rfind with start position 0 can only match at the beginning, so this checks that the text
  // opens with a newline and then the signature.
  EXPECT_EQ(tiled.rfind("\nextern \"C\" __global__ void karvel_node_2(\n    const float* lhs,", 0),
            0u);
  EXPECT_EQ(tiled.find("KARVEL_MATMUL_FUNCTION"), std::string::npos);

  // A [31,64] by [64,64] product gets the per-element kernel instead. Its early-return bound
  // 1984ULL is the count 31 * 64 passed in.
  Graph s;
  NodeId sa = s.g.input_typed("a", {31, 64}, F::F32);
  NodeId sb = s.g.input_typed("b", {64, 64}, F::F32);
  NodeId sc = s.g.matmul(sa, sb);
  std::string naive = cuda_matmul_kernel(s.plan(sc), sc, "k", 31 * 64);
  EXPECT_NE(naive.find("if (index >= 1984ULL) return;\n"), std::string::npos);
  EXPECT_NE(naive.find("unsigned long long lhs_remaining = batch_index; unsigned long long "
                       "lhs_batch = 0ULL;\n"),
            std::string::npos);

  // Batch axes: lhs [3, r, k] aligns with the last output batch axis.
  Shape out_batch{2, 3};
  // batch_index is peeled from the last output batch axis to the first by modulo and division. lhs
  // [3,4,5] has the batch shape [3], which aligns with output axis 1 (extent 3) and is added with
  // stride 1. Output axis 0 (extent 2) has no lhs axis, so its coordinate is computed but never
  // added.
  EXPECT_EQ(cuda_matmul_batch_offset_source("lhs", out_batch, Shape{3, 4, 5}),
            "unsigned long long lhs_remaining = batch_index; unsigned long long lhs_batch = 0ULL; "
            "unsigned long long lhs_coordinate_1 = lhs_remaining % 3ULL; lhs_remaining /= 3ULL; "
            "lhs_batch += lhs_coordinate_1 * 1ULL; unsigned long long lhs_coordinate_0 = "
            "lhs_remaining % 2ULL; lhs_remaining /= 2ULL;");
  // rhs [2,1,5,6] has the batch shape [2,1]. Its size-1 axis is broadcast, so coordinate_1 is not
  // added, and axis 0 is added with stride 1 because the axis after it has extent 1.
  EXPECT_EQ(cuda_matmul_batch_offset_source("rhs", out_batch, Shape{2, 1, 5, 6}),
            "unsigned long long rhs_remaining = batch_index; unsigned long long rhs_batch = 0ULL; "
            "unsigned long long rhs_coordinate_1 = rhs_remaining % 3ULL; rhs_remaining /= 3ULL; "
            "unsigned long long rhs_coordinate_0 = rhs_remaining % 2ULL; rhs_remaining /= 2ULL; "
            "rhs_batch += rhs_coordinate_0 * 1ULL;");
  // A rank-one operand has no matrix to multiply and is refused.
  EXPECT_EQ(error_message([&] { cuda_matmul_batch_offset_source("lhs", out_batch, Shape{3}); }),
            "CUDA matmul lhs input must have rank at least two");
  // An rhs with one batch axis against an output with no batch axes is refused, since its batch
  // axes could not be aligned.
  EXPECT_EQ(error_message([&] {
              cuda_matmul_batch_offset_source("rhs", Shape{}, Shape{2, 3, 4});
            }),
            "CUDA matmul rhs batch rank exceeds output batch rank");
}

// The recogniser matches tanh(add(matmul(x, w), b)) with the add's operands in either order. It
// returns the three input ids 0, 1, 2 followed by 8, 4 and 5, the extents of the [8,4] by [4,5]
// product. A bias of [5] or a full [8,5] is not matched.
TEST(CudaMatmul, BiasTanhRecogniser) {
  auto build = [](Shape bias_shape, bool bias_first) {
    Graph t;
    NodeId x = t.g.input_typed("x", {8, 4}, F::F32);
    NodeId w = t.g.input_typed("w", {4, 5}, F::F32);
    NodeId b = t.g.input_typed("b", bias_shape, F::F32);
    NodeId p = t.g.matmul(x, w);
    NodeId s = bias_first ? t.g.add(b, p) : t.g.add(p, b);
    return cuda_matmul_bias_tanh_epilogue(t.plan(t.g.tanh(s)));
  };
  auto found = build({1, 5}, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (CudaMatmulBiasTanh{0, 1, 2, 8, 4, 5}));
  EXPECT_TRUE(build({1, 5}, true));
  EXPECT_FALSE(build({5}, false));
  EXPECT_FALSE(build({8, 5}, false));

  // The product's operands and the bias must be plan inputs, and the plan
  // must have the one output.
  Graph t;
  NodeId x = t.g.input_typed("x", {8, 4}, F::F32);
  NodeId w = t.g.input_typed("w", {4, 5}, F::F32);
  NodeId b = t.g.input_typed("b", {1, 5}, F::F32);
  // With exp(x) as the left factor, the product reads a computed node rather than a plan input, so
  // nothing is recognised.
  NodeId computed = t.g.tanh(t.g.add(t.g.matmul(t.g.exp(x), w), b));
  EXPECT_FALSE(cuda_matmul_bias_tanh_epilogue(t.plan(computed)));
  NodeId plain = t.g.tanh(t.g.add(t.g.matmul(x, w), b));
  ASSERT_TRUE(cuda_matmul_bias_tanh_epilogue(t.plan(plain)));
  // Adding x as a second plan output breaks the single-output requirement even though the
  // expression itself matches.
  EXPECT_FALSE(cuda_matmul_bias_tanh_epilogue(plan_over(t.g, {plain, x})));
}

// The output index is split over the kept output shape [2,4]. Output axis 0 (stride 4, extent 2)
// maps to input stride 12, and output axis 1 (stride 1, extent 4) maps to input stride 1. Reducing
// [5] to a scalar starts at 0.
TEST(CudaReductions, BaseFoldAndForms) {
  EXPECT_EQ(cuda_axis_reduction_base(4, Shape{2, 3, 4}, Shape{2, 4}, 1),
            "((index / 4ULL) % 2ULL) * 12ULL + ((index / 1ULL) % 4ULL) * 1ULL");
  EXPECT_EQ(cuda_axis_reduction_base(4, Shape{5}, Shape{}, 0), "0ULL");
  // The shape check expects the reduced axis removed, so the kept-dimension shape [2,1] is
  // rejected and [2] is named as expected.
  EXPECT_EQ(error_message([] {
              cuda_axis_reduction_base(4, Shape{2, 3}, Shape{2, 1}, 1);
            }),
            "CUDA axis reduction node 4 has shape [2, 1], expected [2]");
  // Axis 2 is out of range for a rank-two input.
  EXPECT_EQ(error_message([] {
              cuda_axis_reduction_base(4, Shape{2, 3}, Shape{2}, 2);
            }),
            "CUDA axis reduction node 4 has an invalid axis");
  // A NaN lane always replaces the running value, so NaN propagates through the fold. Equal values
  // are split by sign: Max moves from -0 to +0, and Min moves from +0 to -0.
  EXPECT_EQ(cuda_extremum_fold(TensorExtremum::Max, "value", "lane"),
            "value = (isnan(lane) || lane > value || (lane == value && signbit(value) && "
            "!signbit(lane))) ? lane : value;");
  EXPECT_EQ(cuda_extremum_fold(TensorExtremum::Min, "value", "lane"),
            "value = (isnan(lane) || lane < value || (lane == value && !signbit(value) && "
            "signbit(lane))) ? lane : value;");

  // Reduces a [2, extent] input along axis 1. An extent of 255 yields no shared memory, and 256
  // yields a 256-double shared buffer. The 300 mean holds both a serial branch dividing in float
  // and a shared branch dividing the double partial sum. The extent 3 mean divides by 3.0f.
  auto kernel = [](uint64_t extent, bool mean) {
    Graph t;
    NodeId x = t.g.input_typed("x", {2, extent}, F::F32);
    NodeId r = mean ? t.g.mean_axis(x, 1) : t.g.sum_axis(x, 1);
    return cuda_reduction_kernel(t.plan(r), r, "k");
  };
  EXPECT_EQ(kernel(255, false).find("__shared__"), std::string::npos);
  EXPECT_NE(kernel(256, false).find("__shared__ double partial[256];"), std::string::npos);
  std::string long_mean = kernel(300, true);
  EXPECT_NE(long_mean.find("out[index] = serial / 300.0f;"), std::string::npos);
  EXPECT_NE(long_mean.find("out[index] = (float)(partial[0] / (double)300ULL);"),
            std::string::npos);
  EXPECT_NE(kernel(3, true).find("out[index] = value / 3.0f;\n"), std::string::npos);
}

// The transpose of [2,3] gives [3,2]. Output axis 0 (stride 2, extent 3) reads input axis 1 at
// stride 1, and output axis 1 (stride 1, extent 2) reads input axis 0 at stride 3. The expected
// text keeps the backslash-newline and indentation exactly as the generator emits them.
TEST(CudaMovement, TransposeConcatGatherScatterCumsum) {
  Graph t;
  NodeId x = t.g.input_typed("x", {2, 3}, F::F32);
  NodeId tr = t.g.transpose(x, std::vector<int64_t>{1, 0});
  auto plan = t.plan(tr);
  EXPECT_EQ(cuda_movement_kernel(plan, tr, "k"),
            "extern \"C\" __global__ void k(const float* input, float* out, unsigned long long "
            "count) {\n\\\n                        unsigned long long index = (unsigned long "
            "long)blockIdx.x * blockDim.x + threadIdx.x;\n\\\n                        if (index < "
            "count) out[index] = input[((index / 2ULL) % 3ULL) * 1ULL + ((index / 1ULL) % 2ULL) "
            "* 3ULL];\n}\n");
  // Copies the node list, swaps in a new input shape and new transpose axes, and plans over the
  // copy, so the transpose node keeps its original shape [3,2] while its input and axes vary.
  auto with_axes = [&](Shape in, std::vector<uint64_t> axes) {
    TensorNodeList nodes = *t.g.nodes;
    nodes[x].shape = in;
    std::get<ops::Transpose>(nodes[tr].op).axes = std::move(axes);
    TensorExecutionPlan bad = plan;
    bad.nodes = std::make_shared<const TensorNodeList>(nodes);
    return error_message([&] { cuda_movement_kernel(bad, tr, "k"); });
  };
  // The first failing position decides: a repeated axis, or a wrong extent.
  EXPECT_EQ(with_axes({2, 2}, {0, 0}),
            "CUDA transpose node 1 has shape [3, 2], expected axes [0, 0] of [2, 2]");
  EXPECT_EQ(with_axes({3, 2}, {0, 0}), "CUDA transpose node 1 has invalid axes [0, 0]");
  EXPECT_EQ(with_axes({2, 3}, {0, 1}),
            "CUDA transpose node 1 has shape [3, 2], expected axes [0, 1] of [2, 3]");
  EXPECT_EQ(with_axes({2, 3}, {0}), "CUDA transpose node 1 has incompatible rank");

  // Concatenating [4,2] and [4,3] along axis 1 picks the input by the coordinate on that axis. The
  // bounds 2ULL and 5ULL are the running ends 2 and 2+3, and each branch subtracts its input's
  // start, 0 or 2. The inner stride is 1 because the axis is the last one.
  Graph c;
  NodeId a = c.g.input_typed("a", {4, 2}, F::F32);
  NodeId b = c.g.input_typed("b", {4, 3}, F::F32);
  NodeId cat = c.g.concat({a, b}, 1);
  std::string concat = cuda_movement_kernel(c.plan(cat), cat, "k");
  EXPECT_NE(concat.find("extern \"C\" __global__ void k(const float* input_0, const float* "
                        "input_1, float* out, unsigned long long count) {\n"),
            std::string::npos);
  EXPECT_NE(concat.find("if (coordinate < 2ULL) out[index] = input_0[(outer_index * 2ULL + "
                        "(coordinate - 0ULL)) * 1ULL + inner_index];\nelse if (coordinate < "
                        "5ULL) out[index] = input_1[(outer_index * 3ULL + (coordinate - 2ULL)) * "
                        "1ULL + inner_index];\n}\n"),
            std::string::npos);

  Graph gs;
  NodeId base = gs.g.input_typed("base", {3, 2}, F::F32);
  NodeId upd = gs.g.input_typed("u", {3, 2}, F::F32);
  auto indices = ::karvel::testing::index_list({2, 0, 2});
  NodeId gathered = gs.g.gather(base, indices, 0);
  NodeId scattered = gs.g.scatter_add(base, upd, indices, 0);
  auto gplan = gs.plan(scattered);
  // 54 is the length of the first line, so the index table is the first thing emitted before the
  // kernel.
  EXPECT_EQ(cuda_movement_kernel(gplan, gathered, "g").substr(0, 54),
            "__device__ const unsigned int g_indices[3] = {2,0,2};\n");
  std::string scatter = cuda_movement_kernel(gplan, scattered, "s");
  // The indices {2,0,2} are grouped by target row. Row 0 receives source 1, row 1 receives
  // nothing, and row 2 receives sources 0 and 2, so the running starts are {0,1,1,3} with one
  // entry more than the three rows.
  EXPECT_EQ(scatter.substr(0, 110),
            "__device__ const unsigned int s_offsets[4] = {0,1,1,3};\n__device__ const unsigned "
            "int s_sources[3] = {1,0,2};\n");
  // An empty list emits no table. An entry of 2^32 does not fit an unsigned int entry and throws.
  EXPECT_EQ(cuda_index_table(std::vector<uint64_t>{}), "");
  EXPECT_EQ(error_message([] {
              cuda_index_table(std::vector<uint64_t>{1, 4294967296ULL});
            }),
            "CUDA index table entry 4294967296 exceeds u32");

  // With the flag set, the kernel starts at row 3 of the [4,5] input (offset 3 * 5) and steps by
  // -5, so it walks axis 0 from its end.
  Graph cs;
  NodeId v = cs.g.input_typed("v", {4, 5}, F::F32);
  NodeId cum = cs.g.cumsum(v, 0, true);
  std::string cumsum = cuda_movement_kernel(cs.plan(cum), cum, "k");
  EXPECT_NE(cumsum.find("+ 3ULL * 5ULL);\n"), std::string::npos);
  EXPECT_NE(cumsum.find("position += -5LL;"), std::string::npos);
}

// These fixed helper texts are compared by length only. Both linalg blocks begin with a newline,
// so each starts on its own line when concatenated.
TEST(CudaHeader, FixedTextsHaveTheirSizes) {
  EXPECT_EQ(cuda_powi_helper_source().size(), 221u);
  EXPECT_EQ(cuda_transpose_copy_source().size(), 570u);
  EXPECT_EQ(cuda_linalg_helpers_first_block().size(), 2177u);
  EXPECT_EQ(cuda_linalg_helpers_second_block().size(), 3174u);
  EXPECT_EQ(cuda_linalg_helpers_first_block().front(), '\n');
  EXPECT_EQ(cuda_linalg_helpers_second_block().front(), '\n');
}

// A plan whose only node is an input yields exactly the five fixed texts in this order, and every
// later check looks at what follows them. In the second plan x=0, half=1, cast=2, reshape=3 and
// m=4. The input, the cast and the reshape get no kernel, and the constant's fill kernel precedes
// the product's.
TEST(CudaProgram, HeaderThenOneKernelPerComputedNode) {
  Graph t;
  NodeId x = t.g.input_typed("x", {2}, F::F32);
  std::string header = cuda_program_source(t.plan(x), {});
  EXPECT_EQ(header, cuda_powi_helper_source() + optimizer::cuda_optimizer_source() +
                        cuda_transpose_copy_source() + cuda_linalg_helpers_first_block() +
                        cuda_linalg_helpers_second_block());
  NodeId half = t.g.scalar_constant(0.5);
  NodeId cast = t.g.cast(x, F::F64);
  NodeId r = t.g.reshape(cast, {2, 1});
  NodeId m = t.g.mul(r, half);
  std::string program = cuda_program_source(t.plan(m), {});
  std::string body = program.substr(header.size());
  EXPECT_EQ(body.find("karvel_node_0"), std::string::npos);
  EXPECT_EQ(body.find("karvel_node_2"), std::string::npos);
  EXPECT_EQ(body.find("karvel_node_3"), std::string::npos);
  size_t fill = body.find("void karvel_node_1(float* out");
  size_t product = body.find("void karvel_node_4(");
  ASSERT_NE(fill, std::string::npos);
  ASSERT_NE(product, std::string::npos);
  EXPECT_LT(fill, product);
  EXPECT_NE(body.find("out[index] = 0.5f;"), std::string::npos);
  // A host-driven node gets no kernel.
  EXPECT_EQ(cuda_program_source(t.plan(m), {4}).substr(header.size()).find("karvel_node_4"),
            std::string::npos);
  EXPECT_EQ(cuda_node_function_name(7), "karvel_node_7");
}

// Operation names are lower snake case, with axis extrema spelled as their kind plus _axis.
TEST(CudaProgram, OperationNames) {
  EXPECT_EQ(cuda_op_name(ops::ScalarConstant{1.0}), "constant");
  EXPECT_EQ(cuda_op_name(ops::Compare{0, 1, TensorComparison::LessEqual}), "less_equal");
  EXPECT_EQ(cuda_op_name(ops::UnaryMath{0, UnaryMathKind::Arccosh}), "arccosh");
  EXPECT_EQ(cuda_op_name(ops::Linalg{0, LinalgKind::SvdVhFull}), "svd_vh_full");
  EXPECT_EQ(cuda_op_name(ops::ExtremumAxis{0, 0, TensorExtremum::Min}), "min_axis");
}

// Each block factors one matrix, so its start is blockIdx.x times 3 * 3 elements.
TEST(CudaCholesky, KernelShapes) {
  std::string factor = cuda_cholesky_kernel("c", 3);
  EXPECT_NE(factor.find("    const unsigned long long offset = (unsigned long long)blockIdx.x * "
                        "3ULL * 3ULL;\n"),
            std::string::npos);
  // The helpers live in a namespace named after the kernel, so several Cholesky kernels can share
  // one program. The Vjp Jet holds one float, and the static_assert pins its size to that many
  // floats.
  std::string vjp = cholesky_backend::ad_source("karvel_node_7", 3, CholeskyAdKind::Vjp);
  EXPECT_EQ(vjp.substr(0, 119),
            "namespace karvel_node_7_helpers {\nstruct Jet { float v; };\nstatic_assert(sizeof(Jet)"
            "==1U*sizeof(float), \"Jet layout\");\n");
  EXPECT_NE(vjp.find("void karvel_node_7(const float* input,const float* other,float* "
                     "out,float* scratch){"),
            std::string::npos);
  EXPECT_NE(vjp.find("values+=(unsigned long long)blockIdx.x*count*2;\n"), std::string::npos);
  EXPECT_NE(vjp.find("Jet* cotangents=(Jet*)out;\n"), std::string::npos);
  // The Mixed form carries four floats per Jet, takes four inputs, and writes only the h component
  // to out.
  std::string mixed = cholesky_backend::ad_source("m", 2, CholeskyAdKind::Mixed);
  EXPECT_NE(mixed.find("struct Jet { float v,d,e,h; };"), std::string::npos);
  EXPECT_NE(mixed.find("const float* third,const float* fourth,float* out"), std::string::npos);
  EXPECT_NE(mixed.find("count*1;\nthird+=batch_offset;fourth+=batch_offset;\n"), std::string::npos);
  EXPECT_NE(mixed.find("out[i]=values[i].h;"), std::string::npos);
}

// In creation order x=0 and the constant is 1, the product is 3 and exp is 4. Each region input
// gets an offset function, and values are declared in id order. The constant, which is neither in
// the node list nor an input, is inlined as 2.0f. The kernel is named after the output node 4.
TEST(CudaFused, RegionKernelOfAChain) {
  Graph t;
  NodeId x = t.g.input_typed("x", {4}, F::F32);
  NodeId two = t.g.scalar_constant(2.0);
  NodeId y = t.g.mul(x, two);
  NodeId z = t.g.exp(y);
  TensorFusionRegion region{{2, 3, 4}, {x}, z};
  // The float64 constant reaches the float32 product through a cast node (2),
  // which passes its value through.
  EXPECT_EQ(t.plan(z).cuda_fusion_region_source(region),
            "__device__ __forceinline__ unsigned long long karvel_region_4_offset_0(unsigned long "
            "long index) { return ((index / 1ULL) % 4ULL) * 1ULL; }\n"
            "extern \"C\" __global__ void karvel_fused_region_4(const float* input_0, float* "
            "output, unsigned long long count) {\n"
            "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
            "threadIdx.x;\n"
            "if (index < count) {\n"
            "        const float karvel_value_0 = input_0[karvel_region_4_offset_0(index)];\n"
            "        const float karvel_value_1 = 2.0f;\n"
            "        const float karvel_value_2 = karvel_value_1;\n"
            "        const float karvel_value_3 = (karvel_value_0 * karvel_value_2);\n"
            "        const float karvel_value_4 = expf(karvel_value_3);\n"
            "        output[index] = karvel_value_4;\n"
            "    }\n}\n");
  // The sum is node 5. A region listing only w must walk back through it, and a sum cannot be
  // inlined, so generation throws.
  NodeId s = t.g.sum(z);
  NodeId w = t.g.add(s, two);
  TensorFusionRegion through_sum{{w}, {x}, w};
  EXPECT_EQ(error_message([&] { t.plan(w).cuda_fusion_region_source(through_sum); }),
            "CUDA fusion region cannot inline sum node 5");
}

// For an output of [2,3], an input of the same shape gets both stride terms, unlike the [6]
// operand in CudaOffset, which reads the index directly.
TEST(CudaFused, OffsetFunctionsAndSingleKernel) {
  auto offset = [](Shape in) { return cuda_broadcast_offset_function_named("f", Shape{2, 3}, in); };
  EXPECT_NE(offset({3}).find("{ return ((index / 1ULL) % 3ULL) * 1ULL; }"), std::string::npos);
  EXPECT_NE(offset({2, 1}).find("{ return ((index / 3ULL) % 2ULL) * 1ULL; }"), std::string::npos);
  EXPECT_NE(offset({}).find("{ return 0ULL; }"), std::string::npos);
  EXPECT_NE(offset({2, 3}).find("{ return ((index / 3ULL) % 2ULL) * 3ULL + ((index / 1ULL) % "
                                "3ULL) * 1ULL; }"),
            std::string::npos);

  // cuda_source throws until fused_elementwise_output is set. Once it is set, every plan input
  // becomes a kernel parameter and gets an offset function, but the unused input 1 is never loaded
  // into a karvel_value.
  Graph t;
  NodeId x = t.g.input_typed("x", {3}, F::F32);
  t.g.input_typed("unused", {3}, F::F32);
  NodeId y = t.g.sqrt(x);
  auto plan = t.plan(y);
  EXPECT_EQ(error_message([&] { plan.cuda_source(); }),
            "CUDA lowering currently requires a pure fused elementwise output graph");
  plan.fused_elementwise_output = true;
  std::string unit = plan.cuda_source();
  EXPECT_NE(unit.find("karvel_fused_elementwise(const float* input_0, const float* input_1, "
                      "float* output, unsigned long long count)"),
            std::string::npos);
  EXPECT_NE(unit.find("karvel_offset_1("), std::string::npos);
  EXPECT_EQ(unit.find("karvel_value_1 "), std::string::npos);
  // The single-kernel path refuses div with its own message, even though cuda_node_formula renders
  // division.
  NodeId q = t.g.div(x, y);
  auto division = t.plan(q);
  division.fused_elementwise_output = true;
  EXPECT_EQ(error_message([&] { division.cuda_source(); }),
            "CUDA lowering does not yet support div");
}

// Each refusal is reached through the smallest graph that triggers it. The single path rejects the
// infinite scalar and the array constant, and the region path gives its own wording.
TEST(CudaFused, EveryRefusalHasItsMessage) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Graph t;
  NodeId x = t.g.input_typed("x", {2}, F::F64);  // 0
  NodeId infinite = t.g.scalar_constant(kInf);   // 1
  NodeId bad = t.g.mul(x, infinite);             // 2
  NodeId table =
      t.g.constant(std::make_shared<const DynamicTensor>(DynamicTensor(Shape{2}, {1.0, 2.0})),
                   false);                // 3
  NodeId with_table = t.g.add(x, table);  // 4
  auto single = [&](NodeId output) {
    auto plan = t.plan(output);
    plan.fused_elementwise_output = true;
    return error_message([&] { plan.cuda_source(); });
  };
  auto region = [&](NodeId output, std::vector<NodeId> inputs) {
    return error_message([&] {
      t.plan(bad).cuda_fusion_region_source(TensorFusionRegion{{}, inputs, output});
    });
  };
  EXPECT_EQ(single(bad), "CUDA lowering does not support non-finite scalar constants");
  EXPECT_EQ(single(with_table), "the fused CUDA kernel does not bind array constants");
  EXPECT_EQ(region(bad, {x}), "CUDA fusion region does not support non-finite scalar constants");
  // Node 9 is past the five nodes. In the input list, 1 exists, so 7 is the first missing id
  // reported.
  EXPECT_EQ(region(9, {x}), "CUDA fusion region output node does not exist");
  EXPECT_EQ(region(bad, {x, 1, 7}), "CUDA fusion region references missing input node 7");
  auto out_of_range = t.plan(bad);
  out_of_range.output_node_id = 9;
  out_of_range.fused_elementwise_output = true;
  EXPECT_EQ(error_message([&] { out_of_range.cuda_source(); }),
            "execution plan output node does not exist");
  // Ids run 0 to 4, so node 5 is the first id past the end.
  EXPECT_EQ(error_message([&] { cuda_dag_statements(*t.plan(bad).nodes, 5, std::nullopt); }),
            "CUDA lowering references missing node 5");
}

TEST(CudaMovement, CumsumRefusesAnAxisOrShapeItCannotWalk) {
  // Each pair pushes a cumsum node directly, one with axis 2 on a rank-two input and one with
  // shape [3,2] against the input's [2,3]. Both get the same refusal when the program is
  // generated.
  for (auto [axis, shape] : {std::pair<uint64_t, Shape>{2, {2, 3}}, {0, {3, 2}}}) {
    Graph t;
    NodeId x = t.g.input_typed("x", {2, 3}, F::F32);
    NodeId id = t.g.push_node(ops::CumSum{x, axis, false}, shape, F::F32, false);
    EXPECT_EQ(error_message([&] { cuda_program_source(t.plan(id), {}); }),
              "CUDA cumsum node 1 has an invalid shape or axis");
  }
}

// validate checks the learning rate first, then clip_norm, betas, epsilon and weight decay,
// stopping at the first failure. Signed zeros and the smallest subnormal 5e-324 show the bounds:
// -0.0 passes the nonnegative checks but fails the positive clip_norm check. The default kind is
// validated with the Adam rules.
TEST(CudaOptimizer, ConfigurationValidationOrderAndMessages) {
  using device_optimizer::DeviceOptimizerConfig;
  using device_optimizer::DeviceOptimizerKind;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const std::string lr = "device optimizer learning_rate must be finite and nonnegative";
  const std::string clip = "device optimizer clip_norm must be positive and finite";
  const std::string betas = "device Adam beta1 and beta2 must be in [0, 1)";
  const std::string eps = "device Adam epsilon must be positive and finite";
  const std::string decay = "device AdamW weight_decay must be finite and nonnegative";
  auto adam = [](auto change) {
    DeviceOptimizerConfig config;
    config.learning_rate = 1e-3;
    change(config);
    return error_message([&] { config.validate(); });
  };
  // error_message returns this text when the call throws nothing.
  const std::string ok = "<no error>";
  struct Case {
    std::function<void(DeviceOptimizerConfig&)> change;
    std::string message;
  };
  std::vector<Case> cases{
      {[](auto&) {}, ok},
      {[](auto& c) { c.learning_rate = 0.0; }, ok},
      {[](auto& c) { c.learning_rate = -0.0; }, ok},
      {[](auto& c) { c.learning_rate = 5e-324; }, ok},
      {[](auto& c) { c.learning_rate = -1e-3; }, lr},
      {[&](auto& c) { c.learning_rate = kInf; }, lr},
      {[&](auto& c) { c.learning_rate = nan; }, lr},
      // The learning rate is looked at first.
      {[](auto& c) {
         c.learning_rate = -1.0;
         c.beta1 = 2.0;
         c.clip_norm = 0.0;
       },
       lr},
      {[](auto& c) { c.clip_norm = 0.0; }, clip},
      {[](auto& c) { c.clip_norm = -0.0; }, clip},
      {[&](auto& c) { c.clip_norm = kInf; }, clip},
      {[](auto& c) { c.clip_norm = 5e-324; }, ok},
      {[](auto& c) { c.beta1 = 1.0; }, betas},
      {[&](auto& c) { c.beta2 = nan; }, betas},
      {[](auto& c) { c.beta1 = -0.1; }, betas},
      {[](auto& c) { c.beta1 = 0.0; }, ok},
      {[&](auto& c) { c.epsilon = kInf; }, eps},
      {[](auto& c) { c.epsilon = 0.0; }, eps},
      {[](auto& c) { c.weight_decay = -1e-3; }, decay},
      {[](auto& c) { c.weight_decay = -0.0; }, ok},
      {[&](auto& c) { c.weight_decay = kInf; }, decay},
      // SGD looks at neither the betas, epsilon nor the weight decay.
      {[](auto& c) {
         c.kind = DeviceOptimizerKind::Sgd;
         c.beta1 = 2.0;
         c.epsilon = 0.0;
         c.weight_decay = -1.0;
       },
       ok},
  };
  // The case index is streamed so a failing row can be found in the list.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(adam(cases[i].change), cases[i].message) << i;
}

// The true form writes the first moment with an explicit 1.0f - beta1, while the false form uses
// one_minus_beta1 and adds weight_decay * value to delta when the decay is nonzero.
// global_norm_blocks is the count divided by 256, rounded up and capped at 256, so 257 gives 2,
// 65536 gives 256 and 0 gives 0.
TEST(CudaOptimizer, UpdateTextsAndLaunchShapes) {
  using namespace optimizer;
  EXPECT_EQ(cuda_sgd_update("parameter[index]", "gradient[index]"),
            "(parameter[index] - (gradient[index] * learning_rate))");
  auto plain = cuda_adam_update(true, "p", "gradient_value", "first_moment[index]", "s");
  EXPECT_EQ(plain.statements.substr(0, plain.statements.find('\n')),
            "    float first = ((beta1 * first_moment[index]) + ((1.0f - beta1) * "
            "gradient_value));");
  auto decoupled = cuda_adam_update(false, "value", "gradient_value", "first_moment[index]", "s");
  EXPECT_EQ(decoupled.statements.substr(0, decoupled.statements.find('\n')),
            "    float first = ((first_moment[index] * beta1) + (gradient_value * "
            "one_minus_beta1));");
  EXPECT_NE(decoupled.statements.find(
                "    if (weight_decay != 0.0f) delta = (delta + (weight_decay * value));\n"),
            std::string::npos);
  EXPECT_EQ(decoupled.parameter, "(value - (delta * learning_rate))");
  for (auto [count, blocks] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 0}, {1, 1}, {256, 1}, {257, 2}, {65536, 256}, {1ULL << 40, 256}}) {
    EXPECT_EQ(global_norm_blocks(count), blocks) << count;
  }
  // The grid width takes the count itself up to the unsigned 32-bit maximum, and one more throws.
  EXPECT_EQ(reduction_config(4294967295ULL).grid[0], 4294967295U);
  EXPECT_EQ(error_message([] { reduction_config(4294967296ULL); }),
            "CUDA global-norm block count exceeds u32");
  // Two calls return the same object, so the optimizer source is built once and held.
  const std::string& text = cuda_optimizer_source();
  EXPECT_EQ(&text, &cuda_optimizer_source());
  size_t last = 0;
  for (const char* name : {"void karvel_sgd(", "void karvel_adam(", "karvel_global_norm_combine(",
                           "void karvel_global_norm_partials(", "void karvel_global_norm_reduce(",
                           "void karvel_device_sgd(", "void karvel_device_adam("}) {
    size_t at = text.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // at + 1 > last means each name starts no earlier than the previous one, so the kernels appear
    // in the listed order.
    EXPECT_GT(at + 1, last) << name;
    last = at;
  }
  // The optimizer source names no per-node kernel, so it can sit in every program header.
  EXPECT_EQ(text.find("karvel_node_"), std::string::npos);
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
