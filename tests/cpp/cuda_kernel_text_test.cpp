// Whole kernel texts, byte for byte: each node kernel is taken from the
// program of a plan that holds only its operands and the node itself, so the
// per-node dispatch is checked along with the template.

#include <gtest/gtest.h>

#include "test_util.h"

#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda_optimizer/optimizer_source.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cuda {
namespace {

// Short alias so each `input_typed` call reads as a plain float32 declaration; every input built
// in this file uses it.
constexpr TensorDType F32 = TensorDType::F32;

// The text the program adds after its fixed header for the plan of `node`.
std::string kernel_text(const TensorIr& g, NodeId node) {
  // The expected prefix is these five fixed sources in exactly this order. The prefix check
  // compares bytes, so any change to their order or content in the program fails every kernel test
  // at once.
  std::string header = cuda_powi_helper_source() + optimizer::cuda_optimizer_source() +
                       cuda_transpose_copy_source() + cuda_linalg_helpers_first_block() +
                       cuda_linalg_helpers_second_block();
  // Renders the full program for a plan whose only target is `node`. Whatever the program emits
  // after the header is what each golden string below has to match.
  std::string program = cuda_program_source(::karvel::testing::plan_over(g, {node}), {});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void. A header mismatch is therefore reported while the tail is still returned and
  // compared, so one run shows both failures.
  EXPECT_EQ(program.substr(0, header.size()), header);
  // The tail starts right after the header, which is why each golden string begins directly at the
  // node's own text. If the program were shorter than the header, `std::string::substr` would
  // throw `std::out_of_range` here.
  return program.substr(header.size());
}

// Derivative order 1 of sqrt: for positive input the kernel computes `0.5f * powf(x, -0.5f)`, so x
// = 4 gives 0.5 * 0.5 = 0.25. Zero input yields 0.0f and negative input takes the separate
// bit-pattern branch, so powf is only reached for positive values.
TEST(CudaKernelText, ElementwiseUnarySqrtDerivative) {
  TensorIr g;
  // Operands are built inside the lambda so that only the returned node id stays in scope. The
  // same pattern repeats in every single-node test below.
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3}, F32);
    return g.sqrt_derivative(x, 1);
  }();
  // Kernel names embed the node id, and ids follow creation order: input x is 0, so the derivative
  // is 1. The ASSERT stops the test before the text comparison if that numbering shifts, because
  // every golden name would then be wrong.
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) out[index] = ((input[index] == 0.0f) ? 0.0f : ((input[index] < 0.0f) ? __int_as_float(0x7fc00000) : (0.5f * powf(input[index], -0.5f))));
}
)golden");
}

// Broadcast compare of {2,3} against {2,1}. lhs has the output shape and is read at `index`
// directly. rhs drops the column and keeps only the row, `((index / 3) % 2) * 1`, so index 4 (row
// 1, column 1) reads rhs[1]. The boolean result is stored as 1.0f or 0.0f.
TEST(CudaKernelText, ElementwiseBinaryCompareBroadcast) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3}, F32);
    NodeId c = g.input_typed("c", {2, 1}, F32);
    return g.compare(x, c, TensorComparison::GreaterEqual);
  }();
  // Inputs x and c take ids 0 and 1, so the compare node is 2 and its kernel is named
  // `karvel_node_2`.
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_2(const float* lhs, const float* rhs, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) out[index] = ((lhs[index] >= rhs[((index / 3ULL) % 2ULL) * 1ULL]) ? 1.0f : 0.0f);
}
)golden");
}

// Three-way broadcast into a {2,3} output. condition {2,1} is read by row, `(index / 3) % 2`;
// on_true already has the output shape and is read at `index`; on_false {3} is read by column,
// `index % 3`. Index 5 (row 1, column 2) reads condition[1], on_true[5] and on_false[2]. Any
// nonzero condition selects on_true.
TEST(CudaKernelText, ElementwiseSelectBroadcast) {
  TensorIr g;
  NodeId node = [&] {
    NodeId c = g.input_typed("c", {2, 1}, F32);
    NodeId x = g.input_typed("x", {2, 3}, F32);
    NodeId y = g.input_typed("y", {3}, F32);
    return g.where_select(c, x, y);
  }();
  ASSERT_EQ(node, 3u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_3(const float* condition, const float* on_true, const float* on_false, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) out[index] = ((condition[((index / 3ULL) % 2ULL) * 1ULL] != 0.0f) ? on_true[index] : on_false[((index / 1ULL) % 3ULL) * 1ULL]);
}
)golden");
}

// A constant has no operands, so its node is 0 and the kernel takes only `out` and `count`. 0.1 is
// not exactly representable as a float, and the emitted text keeps the double literal and casts
// it, `((float)0.1)`.
TEST(CudaKernelText, ElementwiseFillOfAnInexactConstant) {
  TensorIr g;
  NodeId node = [&] { return g.scalar_constant(0.1); }();
  ASSERT_EQ(node, 0u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_0(float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) out[index] = ((float)0.1);
}
)golden");
}

// This value is a power of two, so it is exact in float. It is printed as a float literal with the
// same digits and an f suffix instead of a cast. Together with the 0.1 test this pins which branch
// the constant printer takes.
TEST(CudaKernelText, ElementwiseFillOfASmallPowerOfTwo) {
  TensorIr g;
  NodeId node = [&] { return g.scalar_constant(9.5367431640625e-7); }();
  ASSERT_EQ(node, 0u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_0(float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) out[index] = 9.5367431640625e-7f;
}
)golden");
}

// Tiled matmul of 40x33 by 33x36. Each thread owns four outputs, at (row, col), (row, col+16),
// (row+16, col) and (row+16, col+16), so 16x16 thread positions cover a 32x32 tile; it likewise
// loads four entries of each shared tile. With inner 33, tile_count = (33+31)/32 = 2. The second
// tile holds only lhs column 32 and rhs row 32; every other slot is zero-filled, so the fixed
// 32-step k loop adds only zeros past the edge. Rows 40 and cols 36 are not multiples of 32, which
// exercises every load and store guard.
TEST(CudaKernelText, MatmulTiledRank2) {
  TensorIr g;
  NodeId node = [&] {
    NodeId a = g.input_typed("a", {40, 33}, F32);
    NodeId b = g.input_typed("b", {33, 36}, F32);
    return g.matmul(a, b);
  }();
  // Inputs a and b take ids 0 and 1, so the matmul is node 2.
  ASSERT_EQ(node, 2u);
  // The first `__syncthreads` in the golden text keeps any thread from reading a tile before all
  // four loads are done. The second keeps the next tile's loads from overwriting entries another
  // thread is still multiplying.
  EXPECT_EQ(kernel_text(g, node), R"golden(
extern "C" __global__ void karvel_node_2(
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
)golden");
}

// Batched matmul of a {3,4,5} by b {2,1,5,6}. The batch shapes broadcast to {2,3}, so the output
// has 2*3*4*6 = 144 elements, which appear as a literal in the guard. The batch index is split
// innermost first: coordinate_1 mod 3, then coordinate_0 mod 2. lhs has only the size-3 batch
// axis, so only coordinate_1 adds to lhs_batch. rhs's size-1 axis contributes nothing and its
// coordinate_0 adds with stride 1. For example, batch_index 4 gives coordinate_1 1 and
// coordinate_0 1, so lhs_batch 1 and rhs_batch 1.
TEST(CudaKernelText, MatmulNaiveBatchedBroadcast) {
  TensorIr g;
  NodeId node = [&] {
    NodeId a = g.input_typed("a", {3, 4, 5}, F32);
    NodeId b = g.input_typed("b", {2, 1, 5, 6}, F32);
    return g.matmul(a, b);
  }();
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_2(const float* lhs, const float* rhs, float* out, unsigned long long rows, unsigned long long inner, unsigned long long cols) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index >= 144ULL) return;
unsigned long long matrix_size = rows * cols; unsigned long long batch_index = index / matrix_size;
unsigned long long row = (index % matrix_size) / cols; unsigned long long col = index % cols;
unsigned long long lhs_remaining = batch_index; unsigned long long lhs_batch = 0ULL; unsigned long long lhs_coordinate_1 = lhs_remaining % 3ULL; lhs_remaining /= 3ULL; lhs_batch += lhs_coordinate_1 * 1ULL; unsigned long long lhs_coordinate_0 = lhs_remaining % 2ULL; lhs_remaining /= 2ULL;
unsigned long long rhs_remaining = batch_index; unsigned long long rhs_batch = 0ULL; unsigned long long rhs_coordinate_1 = rhs_remaining % 3ULL; rhs_remaining /= 3ULL; unsigned long long rhs_coordinate_0 = rhs_remaining % 2ULL; rhs_remaining /= 2ULL; rhs_batch += rhs_coordinate_0 * 1ULL;
float value = 0.0f;
for (unsigned long long k = 0; k < inner; ++k) value += lhs[lhs_batch * rows * inner + row * inner + k] * rhs[rhs_batch * inner * cols + k * cols + col];
out[index] = value;
}
)golden");
}

// Rank-2 matmul of 31x64 by 64x64 gives 31*64 = 1984 outputs. With no batch axes, the
// decomposition lines shrink to bare declarations and both batch offsets stay 0, so each thread
// computes one plain dot product over k. This shape gets the one-thread-per-output form, while the
// 40x33 case above gets the tiled form.
TEST(CudaKernelText, MatmulNaiveRank2) {
  TensorIr g;
  NodeId node = [&] {
    NodeId a = g.input_typed("a", {31, 64}, F32);
    NodeId b = g.input_typed("b", {64, 64}, F32);
    return g.matmul(a, b);
  }();
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_2(const float* lhs, const float* rhs, float* out, unsigned long long rows, unsigned long long inner, unsigned long long cols) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index >= 1984ULL) return;
unsigned long long matrix_size = rows * cols; unsigned long long batch_index = index / matrix_size;
unsigned long long row = (index % matrix_size) / cols; unsigned long long col = index % cols;
unsigned long long lhs_remaining = batch_index; unsigned long long lhs_batch = 0ULL;
unsigned long long rhs_remaining = batch_index; unsigned long long rhs_batch = 0ULL;
float value = 0.0f;
for (unsigned long long k = 0; k < inner; ++k) value += lhs[lhs_batch * rows * inner + row * inner + k] * rhs[rhs_batch * inner * cols + k * cols + col];
out[index] = value;
}
)golden");
}

// Whole-tensor sum of 24 elements. Each thread loads one element, or 0 past count, and the stride
// then halves from 128 to 1 folding `partial`. Thread 0 then atomically adds its block's total to
// `out[0]`. The 256-entry shared array and starting stride 128 assume 256-thread blocks. Each
// block adds to whatever `out[0]` already holds.
TEST(CudaKernelText, ReductionSum) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.sum(x);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
__shared__ float partial[256];
unsigned int thread = threadIdx.x;
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + thread;
partial[thread] = index < count ? input[index] : 0.0f;
__syncthreads();
for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {
if (thread < stride) partial[thread] += partial[thread + stride];
__syncthreads();
}
if (thread == 0U) atomicAdd(out, partial[0]);
}
)golden");
}

// Mean over all elements: the same block tree, but each block divides its own partial sum by the
// total count before its atomic add. The shares from all blocks therefore add up to the mean; with
// 24 elements in one block, `out` receives sum / 24.
TEST(CudaKernelText, ReductionMean) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.mean(x);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
__shared__ float partial[256];
unsigned int thread = threadIdx.x;
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + thread;
partial[thread] = index < count ? input[index] : 0.0f;
__syncthreads();
for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {
if (thread < stride) partial[thread] += partial[thread + stride];
__syncthreads();
}
if (thread == 0U) atomicAdd(out, partial[0] / (float)count);
}
)golden");
}

// Sum over axis 1 of {2,3,4}, giving a {2,4} output with one thread per output. `base` maps an
// output index to outer*12 + inner, and k walks with stride 4 (the product of the axes after axis
// 1) for 3 steps. For example, index 5 is outer 1, inner 1, so base 13, and it reads input 13, 17
// and 21.
TEST(CudaKernelText, ReductionSumAxisShort) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.sum_axis(x, 1);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index >= count) return;
unsigned long long base = ((index / 4ULL) % 2ULL) * 12ULL + ((index / 1ULL) % 4ULL) * 1ULL; float value = 0.0f;
for (unsigned long long k = 0; k < 3ULL; ++k) value += input[base + k * 4ULL];
out[index] = value;
}
)golden");
}

// Mean over the last axis, of length 255, so the stride is 1 and each thread reads 255 contiguous
// values. base = outer*765 + middle*255; index 4, for instance, gives 1*765 + 1*255 = 1020. The
// float sum is divided by 255.0f. This length still gets the per-thread loop, while the length-256
// and length-300 cases below get the block form.
TEST(CudaKernelText, ReductionMeanAxisShortLastAxis) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 255}, F32);
    return g.mean_axis(x, 2);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index >= count) return;
unsigned long long base = ((index / 3ULL) % 2ULL) * 765ULL + ((index / 1ULL) % 3ULL) * 255ULL; float value = 0.0f;
for (unsigned long long k = 0; k < 255ULL; ++k) value += input[base + k * 1ULL];
out[index] = value / 255.0f;
}
)golden");
}

// Long mean over axis 1 of {2,300}. Each block handles one output, with `index` = blockIdx.x. Its
// 256 threads stride by 256 over the 300 values and accumulate in double. If any finite lane's
// magnitude exceeds the printed constant divided by 300, the shared flag `extreme` is set. In that
// case thread 0 redoes the sum serially in float and divides by 300, and every thread returns
// before the tree. Otherwise the tree folds the double partials, and the result is divided in
// double and then cast.
TEST(CudaKernelText, ReductionMeanAxisLong) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 300}, F32);
    return g.mean_axis(x, 1);
  }();
  ASSERT_EQ(node, 1u);
  // Thread 0 clears `extreme`, and the first `__syncthreads` publishes that before any lane can
  // set it. All threads read the flag only after the second barrier, so they agree on which branch
  // to take.
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
    unsigned long long index = blockIdx.x;
    if (index >= count) return;
    unsigned int thread = threadIdx.x;
    unsigned long long base = ((index / 1ULL) % 2ULL) * 300ULL;
    __shared__ double partial[256];
    __shared__ unsigned int extreme;
    if (thread == 0U) extreme = 0U;
    __syncthreads();
    double value = 0.0;
    for (unsigned long long k = thread; k < 300ULL; k += 256ULL) {
        float lane = input[base + k * 1ULL];
        if (isfinite(lane) && fabsf(lane) > 3.4028234663852886e38f / (float)300ULL) atomicExch(&extreme, 1U);
        value += (double)lane;
    }
    partial[thread] = value;
    __syncthreads();
    if (extreme) {
        if (thread == 0U) {
            float serial = 0.0f;
            for (unsigned long long k = 0; k < 300ULL; ++k) serial += input[base + k * 1ULL];
            out[index] = serial / 300.0f;
        }
        return;
    }
    for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {
        if (thread < stride) partial[thread] += partial[thread + stride];
        __syncthreads();
    }
    if (thread == 0U) out[index] = (float)(partial[0] / (double)300ULL);
}
)golden");
}

// Rank-1 sum over 256 values. There are no outer axes, so `base` is the literal 0ULL. Each
// thread's strided loop runs exactly once, because k + 256 already reaches the length. Being a
// sum, neither the serial fallback nor the final cast divides anything.
TEST(CudaKernelText, ReductionSumAxisLongRankOne) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {256}, F32);
    return g.sum_axis(x, 0);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
    unsigned long long index = blockIdx.x;
    if (index >= count) return;
    unsigned int thread = threadIdx.x;
    unsigned long long base = 0ULL;
    __shared__ double partial[256];
    __shared__ unsigned int extreme;
    if (thread == 0U) extreme = 0U;
    __syncthreads();
    double value = 0.0;
    for (unsigned long long k = thread; k < 256ULL; k += 256ULL) {
        float lane = input[base + k * 1ULL];
        if (isfinite(lane) && fabsf(lane) > 3.4028234663852886e38f / (float)256ULL) atomicExch(&extreme, 1U);
        value += (double)lane;
    }
    partial[thread] = value;
    __syncthreads();
    if (extreme) {
        if (thread == 0U) {
            float serial = 0.0f;
            for (unsigned long long k = 0; k < 256ULL; ++k) serial += input[base + k * 1ULL];
            out[index] = serial;
        }
        return;
    }
    for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {
        if (thread < stride) partial[thread] += partial[thread + stride];
        __syncthreads();
    }
    if (thread == 0U) out[index] = (float)(partial[0]);
}
)golden");
}

// Max over axis 0 of {2,3,4}, short form, with one thread per element of the {3,4} output. It
// seeds from the first element and folds only k = 1, since the axis has size 2 and stride 12. A
// NaN lane always replaces the value, and a NaN value is never replaced by a non-NaN lane, so NaN
// propagates. On equal values, a +0 lane replaces a -0 value, so max(-0, +0) is +0. Index 5, for
// example, compares input[5] with input[17].
TEST(CudaKernelText, ReductionMaxAxisShort) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.extremum_axis(x, 0, TensorExtremum::Max);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= count) return;
    unsigned long long base = ((index / 4ULL) % 3ULL) * 4ULL + ((index / 1ULL) % 4ULL) * 1ULL;
    float value = input[base];
    for (unsigned long long k = 1ULL; k < 2ULL; ++k) {
        float lane = input[base + k * 12ULL];
        value = (isnan(lane) || lane > value || (lane == value && signbit(value) && !signbit(lane))) ? lane : value;
    }
    out[index] = value;
}
)golden");
}

// Long min over axis 0 of {300,2}, with a stride of 2 because one size-2 axis follows. Each thread
// seeds from element `thread`, which is in range for every thread because the 256 threads do not
// exceed the 300 elements. It then folds `thread + 256` while that is below 300, so only threads 0
// to 43 see a second element. The tree uses the same rule with the sign test reversed, so on equal
// values -0 wins over +0.
TEST(CudaKernelText, ReductionMinAxisLong) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {300, 2}, F32);
    return g.extremum_axis(x, 0, TensorExtremum::Min);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
    unsigned long long index = blockIdx.x;
    if (index >= count) return;
    unsigned int thread = threadIdx.x;
    unsigned long long base = ((index / 1ULL) % 2ULL) * 1ULL;
    __shared__ float partial[256];
    float value = input[base + (unsigned long long)thread * 2ULL];
    for (unsigned long long k = thread + 256ULL; k < 300ULL; k += 256ULL) {
        float lane = input[base + k * 2ULL];
        value = (isnan(lane) || lane < value || (lane == value && !signbit(value) && signbit(lane))) ? lane : value;
    }
    partial[thread] = value;
    __syncthreads();
    for (unsigned int width = 128U; width > 0U; width >>= 1U) {
        if (thread < width) {
            value = (isnan(partial[thread + width]) || partial[thread + width] < value || (partial[thread + width] == value && !signbit(value) && signbit(partial[thread + width]))) ? partial[thread + width] : value;
            partial[thread] = value;
        }
        __syncthreads();
    }
    if (thread == 0U) out[index] = partial[0];
}
)golden");
}

// Long max over axis 1 of {2,256}. The strided loop starts at `thread + 256`, which already equals
// the length, so it never runs and each thread enters the tree holding exactly one element.
TEST(CudaKernelText, ReductionMaxAxisLong) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 256}, F32);
    return g.extremum_axis(x, 1, TensorExtremum::Max);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
    unsigned long long index = blockIdx.x;
    if (index >= count) return;
    unsigned int thread = threadIdx.x;
    unsigned long long base = ((index / 1ULL) % 2ULL) * 256ULL;
    __shared__ float partial[256];
    float value = input[base + (unsigned long long)thread * 1ULL];
    for (unsigned long long k = thread + 256ULL; k < 256ULL; k += 256ULL) {
        float lane = input[base + k * 1ULL];
        value = (isnan(lane) || lane > value || (lane == value && signbit(value) && !signbit(lane))) ? lane : value;
    }
    partial[thread] = value;
    __syncthreads();
    for (unsigned int width = 128U; width > 0U; width >>= 1U) {
        if (thread < width) {
            value = (isnan(partial[thread + width]) || partial[thread + width] > value || (partial[thread + width] == value && signbit(value) && !signbit(partial[thread + width]))) ? partial[thread + width] : value;
            partial[thread] = value;
        }
        __syncthreads();
    }
    if (thread == 0U) out[index] = partial[0];
}
)golden");
}

// Broadcast of {3} to {2,3}: only the last output coordinate, `index % 3`, selects the input, so
// index 4 reads input[1].
TEST(CudaKernelText, MovementBroadcast) {
  TensorIr g;
  NodeId node = [&] {
    NodeId v = g.input_typed("v", {3}, F32);
    return g.broadcast_to(v, {2, 3});
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) out[index] = input[((index / 1ULL) % 3ULL) * 1ULL];
}
)golden");
}

// Transpose of {2,3} with permutation {1,0}, giving a {3,2} output. The output row `(index / 2) %
// 3` indexes input axis 1 with stride 1, and the output column `index % 2` indexes input axis 0
// with stride 3. Index 3 is output (1,1) and reads input[1 + 3] = input[4].
TEST(CudaKernelText, MovementTranspose) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3}, F32);
    return g.transpose(x, std::vector<int64_t>{1, 0});
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
\
                        unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
                        if (index < count) out[index] = input[((index / 2ULL) % 3ULL) * 1ULL + ((index / 1ULL) % 2ULL) * 3ULL];
}
)golden");
}

// Permutation {2,0,1} of {2,3,4}, giving a {4,2,3} output. The first output axis comes from input
// axis 2 (stride 1), the second from axis 0 (stride 12) and the third from axis 1 (stride 4).
// Index 7 is output (1,0,1) and reads input[1 + 0 + 4] = input[5].
TEST(CudaKernelText, MovementTransposeRank3) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.transpose(x, std::vector<int64_t>{2, 0, 1});
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
\
                        unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
                        if (index < count) out[index] = input[((index / 6ULL) % 4ULL) * 1ULL + ((index / 3ULL) % 2ULL) * 12ULL + ((index / 1ULL) % 3ULL) * 4ULL];
}
)golden");
}

// Lower triangle over the last two axes of {2,3,4}, one 3x4 matrix per batch: `local` = index %
// 12, row = local / 4, column = local % 4. Entries with row >= column are kept and the rest are
// zeroed. Index 13 is local 1 (row 0, column 1), so it becomes 0. A non-square matrix works
// because only row and column are compared.
TEST(CudaKernelText, MovementTriangularLower) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.triangular(x, true);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
\
                        unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
                        if (index < count) { unsigned long long local = index % 12ULL; unsigned long long row = local / 4ULL; unsigned long long column = local % 4ULL; out[index] = (row >= column) ? input[index] : 0.0f; }
}
)golden");
}

// Upper triangle of a 3x3 matrix keeps entries with row <= column. Index 3 is row 1, column 0, so
// it is zeroed, while index 4, on the diagonal, is copied.
TEST(CudaKernelText, MovementTriangularUpper) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {3, 3}, F32);
    return g.triangular(x, false);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
\
                        unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
                        if (index < count) { unsigned long long local = index % 9ULL; unsigned long long row = local / 3ULL; unsigned long long column = local % 3ULL; out[index] = (row <= column) ? input[index] : 0.0f; }
}
)golden");
}

// The output keeps two of the five positions on axis 1, starting at 1, so each outer block holds
// 2*3 = 6 elements. Index 7 is outer 1, rem 1, and reads input[(1*5 + 1)*3 + 1] = input[19], which
// is x[1][1][1].
TEST(CudaKernelText, MovementSlice) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 5, 3}, F32);
    return g.slice(x, 1, 1, 2);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) { unsigned long long outer = index / 6ULL; unsigned long long rem = index % 6ULL; out[index] = input[(outer * 5ULL + 1ULL) * 3ULL + rem]; }
}
)golden");
}

// Padding axis 1 from 3 to 5 with an offset of 1. Output coordinates 1 to 3 read input row
// coordinate - 1, and coordinates 0 and 4 become 0.0f. Index 25 is outer 1, coordinate 1, inner 1,
// and reads input[(3 + 0)*4 + 1] = input[13], which is x[1][0][1].
TEST(CudaKernelText, MovementPadSlice) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.pad_slice(x, {2, 5, 4}, 1, 1);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) { unsigned long long outer = index / 20ULL; unsigned long long rem = index % 20ULL; unsigned long long coordinate = rem / 4ULL; unsigned long long inner_index = rem % 4ULL; out[index] = coordinate >= 1ULL && coordinate < 4ULL ? input[(outer * 3ULL + coordinate - 1ULL) * 4ULL + inner_index] : 0.0f; }
}
)golden");
}

// Concatenation along axis 1 of widths 2 and 3 gives 5. No axes follow, so inner_index is always
// 0. Coordinates below 2 read input_0; the rest read input_1 at coordinate - 2. The last bound
// equals the full width 5, so no element is left unwritten. Index 8 is outer 1, coordinate 3, and
// reads input_1[(1*3 + 1)*1] = input_1[4].
TEST(CudaKernelText, MovementConcat) {
  TensorIr g;
  NodeId node = [&] {
    NodeId a = g.input_typed("a", {2, 2}, F32);
    NodeId b = g.input_typed("b", {2, 3}, F32);
    return g.concat({a, b}, 1);
  }();
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_2(const float* input_0, const float* input_1, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index >= count) return;
unsigned long long outer_index = index / 5ULL;
unsigned long long remainder = index % 5ULL;
unsigned long long coordinate = remainder / 1ULL;
unsigned long long inner_index = remainder % 1ULL;
if (coordinate < 2ULL) out[index] = input_0[(outer_index * 2ULL + (coordinate - 0ULL)) * 1ULL + inner_index];
else if (coordinate < 5ULL) out[index] = input_1[(outer_index * 3ULL + (coordinate - 2ULL)) * 1ULL + inner_index];
}
)golden");
}

// Gather on axis 1 with indices {2,0,2}. The indices become a `__device__` table named after the
// node, and the duplicate 2 simply reads the same row twice. Index 13 is outer 1, position 0, lane
// 1, so it looks up table entry 2 and reads input[(3 + 2)*4 + 1] = input[21].
TEST(CudaKernelText, MovementGather) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {2, 3, 4}, F32);
    return g.gather(x, ::karvel::testing::index_list({2, 0, 2}), 1);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(kernel_text(g, node),
            R"golden(__device__ const unsigned int karvel_node_1_indices[3] = {2,0,2};
extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) { unsigned long long outer = index / 12ULL; unsigned long long rem = index % 12ULL; unsigned long long position = rem / 4ULL; unsigned long long lane = rem % 4ULL; out[index] = input[(outer * 3ULL + karvel_node_1_indices[position]) * 4ULL + lane]; }
}
)golden");
}

// Scatter-add on axis 0 with indices {2,0,2}. The destinations are inverted into grouped lists:
// `offsets` bounds row r's range and `sources` lists the update rows in ascending order. Row 0
// gets update row 1, row 1 gets nothing and so equals base, and row 2 gets update rows 0 and 2.
// Each output element reads base and adds its own list serially, with no atomics and in a fixed
// order.
TEST(CudaKernelText, MovementScatterAdd) {
  TensorIr g;
  NodeId node = [&] {
    NodeId b = g.input_typed("b", {3, 2}, F32);
    NodeId u = g.input_typed("u", {3, 2}, F32);
    return g.scatter_add(b, u, ::karvel::testing::index_list({2, 0, 2}), 0);
  }();
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(kernel_text(g, node),
            R"golden(__device__ const unsigned int karvel_node_2_offsets[4] = {0,1,1,3};
__device__ const unsigned int karvel_node_2_sources[3] = {1,0,2};
extern "C" __global__ void karvel_node_2(const float* base, const float* updates, float* out, unsigned long long count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index >= count) return;
unsigned long long outer = index / 6ULL; unsigned long long row = (index / 2ULL) % 3ULL; unsigned long long lane = index % 2ULL;
float value = base[index];
for (unsigned int k = karvel_node_2_offsets[row]; k < karvel_node_2_offsets[row + 1ULL]; ++k) value = value + updates[(outer * 3ULL + karvel_node_2_sources[k]) * 2ULL + lane];
out[index] = value;
}
)golden");
}

TEST(CudaKernelText, MovementCumSumReverse) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {3, 4, 5}, F32);
    return g.cumsum(x, 1, true);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long line = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (line >= count / 4ULL) return;
long long position = (long long)((line / 5ULL) * 4ULL * 5ULL + line % 5ULL + 3ULL * 5ULL);
float running = input[position];
out[position] = running;
for (unsigned long long k = 1ULL; k < 4ULL; ++k) { position += -5LL; running = __fadd_rn(running, input[position]); out[position] = running; }
}
)golden");
}

// Forward cumsum over the last axis: 12 lines of 5 contiguous elements. Each line starts at line*5
// and steps by +1. The `line % 1ULL` and `+ 0ULL` terms are the degenerate inner and start terms
// of the same template.
TEST(CudaKernelText, MovementCumSumForward) {
  TensorIr g;
  NodeId node = [&] {
    NodeId x = g.input_typed("x", {3, 4, 5}, F32);
    return g.cumsum(x, 2, false);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
unsigned long long line = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (line >= count / 5ULL) return;
long long position = (long long)((line / 1ULL) * 5ULL * 1ULL + line % 1ULL + 0ULL);
float running = input[position];
out[position] = running;
for (unsigned long long k = 1ULL; k < 5ULL; ++k) { position += 1LL; running = __fadd_rn(running, input[position]); out[position] = running; }
}
)golden");
}

// Batched Cholesky of a {2,3,3} input, one block per matrix. Pointers advance by blockIdx.x*9, and
// `count` is reassigned to the per-matrix size. The output is zeroed first, so the upper triangle
// stays 0. For each column, thread 0 forms the diagonal as sqrtf of the input minus the sum of
// squares of that row's earlier entries. After a barrier, the rows below are filled in parallel by
// dividing by that diagonal. The barriers are needed because each entry uses the diagonal and all
// earlier columns.
TEST(CudaKernelText, CholeskyFactor) {
  TensorIr g;
  NodeId node = [&] {
    NodeId a = g.input_typed("a", {2, 3, 3}, F32);
    return g.cholesky(a);
  }();
  ASSERT_EQ(node, 1u);
  EXPECT_EQ(
      kernel_text(g, node),
      R"golden(extern "C" __global__ void karvel_node_1(const float* input, float* out, unsigned long long count) {
    const unsigned long long offset = (unsigned long long)blockIdx.x * 3ULL * 3ULL;
    input += offset; out += offset; count = 3ULL * 3ULL;
    for (unsigned long long i = threadIdx.x; i < count; i += blockDim.x) out[i] = 0.0f;
    __syncthreads();
    for (unsigned long long column = 0; column < 3ULL; ++column) {
        if (threadIdx.x == 0U) {
            float reduced = input[column * 3ULL + column];
            for (unsigned long long k = 0; k < column; ++k) reduced = __fsub_rn(reduced, __fmul_rn(out[column * 3ULL + k], out[column * 3ULL + k]));
            out[column * 3ULL + column] = sqrtf(reduced);
        }
        __syncthreads();
        for (unsigned long long row = column + 1 + threadIdx.x; row < 3ULL; row += blockDim.x) {
            float reduced = input[row * 3ULL + column];
            for (unsigned long long k = 0; k < column; ++k) reduced = __fsub_rn(reduced, __fmul_rn(out[row * 3ULL + k], out[column * 3ULL + k]));
            out[row * 3ULL + column] = __fdiv_rn(reduced, out[column * 3ULL + column]);
        }
        __syncthreads();
    }
}
)golden");
}

// Forward-mode Cholesky: each Jet carries a value `v` and a tangent `d`, seeded from `input` and
// `other`. It runs the same column schedule as the plain factor, but on Jets held in `scratch`,
// with count Jets per batch (factor 1). Only the tangent part reaches `out`. `root(a, 0)` gives v
// = sqrt(a.v) and d = a.d times the order-1 derivative; with a.v = 4 and a.d = 1 that is v = 2 and
// d = 0.5*0.5 = 0.25.
TEST(CudaKernelText, CholeskyJvp) {
  TensorIr g;
  NodeId node = [&] {
    NodeId i0 = g.input_typed("i0", {2, 3, 3}, F32);
    NodeId i1 = g.input_typed("i1", {2, 3, 3}, F32);
    return g.cholesky_ad({i0, i1}, CholeskyAdKind::Jvp);
  }();
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(kernel_text(g, node), R"golden(namespace karvel_node_2_helpers {
struct Jet { float v,d; };
static_assert(sizeof(Jet)==2U*sizeof(float), "Jet layout");
__device__ float addf(float a,float b){return __fadd_rn(a,b);}
__device__ float mulf(float a,float b){return __fmul_rn(a,b);}
__device__ float subf(float a,float b){return __fsub_rn(a,b);}
__device__ float divf(float a,float b){return __fdiv_rn(a,b);}
__device__ Jet add(Jet a,Jet b){Jet c;c.v=addf(a.v,b.v);c.d=addf(a.d,b.d);return c;}
__device__ Jet neg(Jet a){a.v=-a.v;a.d=-a.d;return a;}
__device__ Jet sub(Jet a,Jet b){return add(a,neg(b));}
__device__ Jet mul(Jet a,Jet b){Jet c;c.v=mulf(a.v,b.v);c.d=addf(mulf(a.d,b.v),mulf(a.v,b.d));return c;}
__device__ Jet divide(Jet a,Jet b){Jet c;c.v=divf(a.v,b.v);c.d=divf(subf(a.d,mulf(c.v,b.d)),b.v);return c;}
__device__ float derivative(float x,int order){if(x==0.0f)return 0.0f;if(x<0.0f)return __int_as_float(0x7fc00000);float coefficient=1.0f;for(int i=0;i<order;++i)coefficient=mulf(coefficient,0.5f-(float)i);return mulf(coefficient,powf(x,0.5f-(float)order));}
__device__ Jet root(Jet a,int order){Jet c;c.v=order==0?sqrtf(a.v):derivative(a.v,order);c.d=mulf(a.d,derivative(a.v,order+1));return c;}
}
extern "C" __global__ void karvel_node_2(const float* input,const float* other,float* out,float* scratch){
using namespace karvel_node_2_helpers;
const unsigned long long n=3ULL,count=n*n,tid=threadIdx.x,stride=blockDim.x;
Jet* values=(Jet*)scratch;
unsigned long long batch_offset=(unsigned long long)blockIdx.x*count;input+=batch_offset;other+=batch_offset;out+=batch_offset;values+=(unsigned long long)blockIdx.x*count*1;
for(unsigned long long i=tid;i<count;i+=stride){values[i]=Jet{};out[i]=0.0f;}
__syncthreads();
for(unsigned long long col=0;col<n;++col){
if(tid==0U){unsigned long long row=col,i=row*n+col;Jet reduced{};reduced.v=input[i];reduced.d=other[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));values[i]=root(reduced,0);out[i]=values[i].d;}
__syncthreads();
for(unsigned long long row=col+1+tid;row<n;row+=stride){unsigned long long i=row*n+col;Jet reduced{};reduced.v=input[i];reduced.d=other[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));values[i]=divide(reduced,values[col*n+col]);out[i]=values[i].d;}
__syncthreads();
}
}
)golden");
}

// Reverse-mode Cholesky with a one-float Jet. `scratch` holds count values plus count residuals
// per batch (factor 2). The forward pass saves each entry's pre-root or pre-divide residual.
// `cotangents` aliases `out`, which works only because the static_assert pins the Jet to one
// float. The aliased cotangents are seeded with the lower triangle of `other`, where i % n <= i /
// n. The backward loop runs j from n-1 down to 0. Each step updates the entries below the
// diagonal, then row j, then the diagonal through the order-1 root derivative. `__syncthreads`
// separates each step.
TEST(CudaKernelText, CholeskyVjp) {
  TensorIr g;
  NodeId node = [&] {
    NodeId i0 = g.input_typed("i0", {2, 3, 3}, F32);
    NodeId i1 = g.input_typed("i1", {2, 3, 3}, F32);
    return g.cholesky_ad({i0, i1}, CholeskyAdKind::Vjp);
  }();
  ASSERT_EQ(node, 2u);
  EXPECT_EQ(kernel_text(g, node), R"golden(namespace karvel_node_2_helpers {
struct Jet { float v; };
static_assert(sizeof(Jet)==1U*sizeof(float), "Jet layout");
__device__ float addf(float a,float b){return __fadd_rn(a,b);}
__device__ float mulf(float a,float b){return __fmul_rn(a,b);}
__device__ float subf(float a,float b){return __fsub_rn(a,b);}
__device__ float divf(float a,float b){return __fdiv_rn(a,b);}
__device__ Jet add(Jet a,Jet b){Jet c;c.v=addf(a.v,b.v);return c;}
__device__ Jet neg(Jet a){a.v=-a.v;return a;}
__device__ Jet sub(Jet a,Jet b){return add(a,neg(b));}
__device__ Jet mul(Jet a,Jet b){Jet c;c.v=mulf(a.v,b.v);return c;}
__device__ Jet divide(Jet a,Jet b){Jet c;c.v=divf(a.v,b.v);return c;}
__device__ float derivative(float x,int order){if(x==0.0f)return 0.0f;if(x<0.0f)return __int_as_float(0x7fc00000);float coefficient=1.0f;for(int i=0;i<order;++i)coefficient=mulf(coefficient,0.5f-(float)i);return mulf(coefficient,powf(x,0.5f-(float)order));}
__device__ Jet root(Jet a,int order){Jet c;c.v=order==0?sqrtf(a.v):derivative(a.v,order);return c;}
}
extern "C" __global__ void karvel_node_2(const float* input,const float* other,float* out,float* scratch){
using namespace karvel_node_2_helpers;
const unsigned long long n=3ULL,count=n*n,tid=threadIdx.x,stride=blockDim.x;
Jet* values=(Jet*)scratch;
unsigned long long batch_offset=(unsigned long long)blockIdx.x*count;input+=batch_offset;other+=batch_offset;out+=batch_offset;values+=(unsigned long long)blockIdx.x*count*2;
Jet* residuals=values+count;
Jet* cotangents=(Jet*)out;
for(unsigned long long i=tid;i<count;i+=stride){values[i]=Jet{};out[i]=0.0f;cotangents[i]=Jet{};cotangents[i].v=(i%n<=i/n?other[i]:0.0f);}
__syncthreads();
for(unsigned long long col=0;col<n;++col){
if(tid==0U){unsigned long long row=col,i=row*n+col;Jet reduced{};reduced.v=input[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));residuals[i]=reduced;values[i]=root(reduced,0);}
__syncthreads();
for(unsigned long long row=col+1+tid;row<n;row+=stride){unsigned long long i=row*n+col;Jet reduced{};reduced.v=input[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));residuals[i]=reduced;values[i]=divide(reduced,values[col*n+col]);}
__syncthreads();
}
__shared__ Jet shared_reduced;
for(unsigned long long jj=n;jj>0;--jj){
const unsigned long long j=jj-1,diagonal=j*n+j;
for(unsigned long long r=j+1+tid;r<n;r+=stride){unsigned long long i=r*n+j;Jet upstream=cotangents[i];Jet reduced=divide(upstream,values[diagonal]);Jet contribution=neg(mul(reduced,divide(residuals[i],values[diagonal])));out[i]=reduced.v;for(unsigned long long k=j;k>0;--k){unsigned long long inner=k-1;cotangents[r*n+inner]=add(cotangents[r*n+inner],mul(neg(reduced),values[j*n+inner]));}cotangents[i]=reduced;residuals[i]=contribution;}
__syncthreads();
for(unsigned long long t=tid;t<=j;t+=stride){if(t<j){Jet acc=cotangents[j*n+t];for(unsigned long long r=n-1;r>j;--r)acc=add(acc,mul(neg(cotangents[r*n+j]),values[r*n+t]));cotangents[j*n+t]=acc;}else{Jet acc=cotangents[diagonal];for(unsigned long long r=n-1;r>j;--r)acc=add(acc,residuals[r*n+j]);cotangents[diagonal]=acc;}}
__syncthreads();
if(tid==0U){Jet reduced=mul(cotangents[diagonal],root(residuals[diagonal],1));out[diagonal]=reduced.v;shared_reduced=reduced;}
__syncthreads();
for(unsigned long long k=tid;k<j;k+=stride){Jet product=neg(shared_reduced);cotangents[j*n+k]=add(cotangents[j*n+k],mul(product,values[j*n+k]));cotangents[j*n+k]=add(cotangents[j*n+k],mul(product,values[j*n+k]));}
__syncthreads();
}
}
)golden");
}

// Second-order Cholesky with four-part Jets: v, and d and e from `other` and `third`, plus h from
// `fourth`. In `mul` and `divide`, h gains the d-by-e cross terms, and `root` adds d*e times the
// order+2 derivative. The factor runs the same forward column schedule, with count Jets of scratch
// per batch, and only the h part is written to `out`.
TEST(CudaKernelText, CholeskyMixed) {
  TensorIr g;
  NodeId node = [&] {
    NodeId i0 = g.input_typed("i0", {2, 3, 3}, F32);
    NodeId i1 = g.input_typed("i1", {2, 3, 3}, F32);
    NodeId i2 = g.input_typed("i2", {2, 3, 3}, F32);
    NodeId i3 = g.input_typed("i3", {2, 3, 3}, F32);
    return g.cholesky_ad({i0, i1, i2, i3}, CholeskyAdKind::Mixed);
  }();
  ASSERT_EQ(node, 4u);
  EXPECT_EQ(kernel_text(g, node), R"golden(namespace karvel_node_4_helpers {
struct Jet { float v,d,e,h; };
static_assert(sizeof(Jet)==4U*sizeof(float), "Jet layout");
__device__ float addf(float a,float b){return __fadd_rn(a,b);}
__device__ float mulf(float a,float b){return __fmul_rn(a,b);}
__device__ float subf(float a,float b){return __fsub_rn(a,b);}
__device__ float divf(float a,float b){return __fdiv_rn(a,b);}
__device__ Jet add(Jet a,Jet b){Jet c;c.v=addf(a.v,b.v);c.d=addf(a.d,b.d);c.e=addf(a.e,b.e);c.h=addf(a.h,b.h);return c;}
__device__ Jet neg(Jet a){a.v=-a.v;a.d=-a.d;a.e=-a.e;a.h=-a.h;return a;}
__device__ Jet sub(Jet a,Jet b){return add(a,neg(b));}
__device__ Jet mul(Jet a,Jet b){Jet c;c.v=mulf(a.v,b.v);c.d=addf(mulf(a.d,b.v),mulf(a.v,b.d));c.e=addf(mulf(a.e,b.v),mulf(a.v,b.e));c.h=addf(addf(mulf(a.h,b.v),mulf(a.d,b.e)),addf(mulf(a.e,b.d),mulf(a.v,b.h)));return c;}
__device__ Jet divide(Jet a,Jet b){Jet c;c.v=divf(a.v,b.v);c.d=divf(subf(a.d,mulf(c.v,b.d)),b.v);c.e=divf(subf(a.e,mulf(c.v,b.e)),b.v);c.h=divf(subf(subf(subf(a.h,mulf(c.d,b.e)),mulf(c.e,b.d)),mulf(c.v,b.h)),b.v);return c;}
__device__ float derivative(float x,int order){if(x==0.0f)return 0.0f;if(x<0.0f)return __int_as_float(0x7fc00000);float coefficient=1.0f;for(int i=0;i<order;++i)coefficient=mulf(coefficient,0.5f-(float)i);return mulf(coefficient,powf(x,0.5f-(float)order));}
__device__ Jet root(Jet a,int order){Jet c;c.v=order==0?sqrtf(a.v):derivative(a.v,order);c.d=mulf(a.d,derivative(a.v,order+1));c.e=mulf(a.e,derivative(a.v,order+1));c.h=addf(mulf(a.h,derivative(a.v,order+1)),mulf(a.d,mulf(a.e,derivative(a.v,order+2))));return c;}
}
extern "C" __global__ void karvel_node_4(const float* input,const float* other,const float* third,const float* fourth,float* out,float* scratch){
using namespace karvel_node_4_helpers;
const unsigned long long n=3ULL,count=n*n,tid=threadIdx.x,stride=blockDim.x;
Jet* values=(Jet*)scratch;
unsigned long long batch_offset=(unsigned long long)blockIdx.x*count;input+=batch_offset;other+=batch_offset;out+=batch_offset;values+=(unsigned long long)blockIdx.x*count*1;
third+=batch_offset;fourth+=batch_offset;
for(unsigned long long i=tid;i<count;i+=stride){values[i]=Jet{};out[i]=0.0f;}
__syncthreads();
for(unsigned long long col=0;col<n;++col){
if(tid==0U){unsigned long long row=col,i=row*n+col;Jet reduced{};reduced.v=input[i];reduced.d=other[i];reduced.e=third[i];reduced.h=fourth[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));values[i]=root(reduced,0);out[i]=values[i].h;}
__syncthreads();
for(unsigned long long row=col+1+tid;row<n;row+=stride){unsigned long long i=row*n+col;Jet reduced{};reduced.v=input[i];reduced.d=other[i];reduced.e=third[i];reduced.h=fourth[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));values[i]=divide(reduced,values[col*n+col]);out[i]=values[i].h;}
__syncthreads();
}
}
)golden");
}

// Reverse-over-forward Cholesky with two-part Jets. `scratch` holds values, residuals and
// cotangents per batch, so the factor is 3. The cotangents live in scratch rather than aliasing
// `out`, because a Jet here is two floats. Their value and tangent are seeded from `third` and
// `fourth`. The forward pass carries tangents from `other`, the backward schedule matches the
// plain reverse-mode kernel, and `out` receives the tangent part `d` of each result.
TEST(CudaKernelText, CholeskyVjpJvp) {
  TensorIr g;
  NodeId node = [&] {
    NodeId i0 = g.input_typed("i0", {2, 3, 3}, F32);
    NodeId i1 = g.input_typed("i1", {2, 3, 3}, F32);
    NodeId i2 = g.input_typed("i2", {2, 3, 3}, F32);
    NodeId i3 = g.input_typed("i3", {2, 3, 3}, F32);
    return g.cholesky_ad({i0, i1, i2, i3}, CholeskyAdKind::VjpJvp);
  }();
  ASSERT_EQ(node, 4u);
  EXPECT_EQ(kernel_text(g, node), R"golden(namespace karvel_node_4_helpers {
struct Jet { float v,d; };
static_assert(sizeof(Jet)==2U*sizeof(float), "Jet layout");
__device__ float addf(float a,float b){return __fadd_rn(a,b);}
__device__ float mulf(float a,float b){return __fmul_rn(a,b);}
__device__ float subf(float a,float b){return __fsub_rn(a,b);}
__device__ float divf(float a,float b){return __fdiv_rn(a,b);}
__device__ Jet add(Jet a,Jet b){Jet c;c.v=addf(a.v,b.v);c.d=addf(a.d,b.d);return c;}
__device__ Jet neg(Jet a){a.v=-a.v;a.d=-a.d;return a;}
__device__ Jet sub(Jet a,Jet b){return add(a,neg(b));}
__device__ Jet mul(Jet a,Jet b){Jet c;c.v=mulf(a.v,b.v);c.d=addf(mulf(a.d,b.v),mulf(a.v,b.d));return c;}
__device__ Jet divide(Jet a,Jet b){Jet c;c.v=divf(a.v,b.v);c.d=divf(subf(a.d,mulf(c.v,b.d)),b.v);return c;}
__device__ float derivative(float x,int order){if(x==0.0f)return 0.0f;if(x<0.0f)return __int_as_float(0x7fc00000);float coefficient=1.0f;for(int i=0;i<order;++i)coefficient=mulf(coefficient,0.5f-(float)i);return mulf(coefficient,powf(x,0.5f-(float)order));}
__device__ Jet root(Jet a,int order){Jet c;c.v=order==0?sqrtf(a.v):derivative(a.v,order);c.d=mulf(a.d,derivative(a.v,order+1));return c;}
}
extern "C" __global__ void karvel_node_4(const float* input,const float* other,const float* third,const float* fourth,float* out,float* scratch){
using namespace karvel_node_4_helpers;
const unsigned long long n=3ULL,count=n*n,tid=threadIdx.x,stride=blockDim.x;
Jet* values=(Jet*)scratch;
unsigned long long batch_offset=(unsigned long long)blockIdx.x*count;input+=batch_offset;other+=batch_offset;out+=batch_offset;values+=(unsigned long long)blockIdx.x*count*3;
third+=batch_offset;fourth+=batch_offset;
Jet* residuals=values+count;
Jet* cotangents=residuals+count;
for(unsigned long long i=tid;i<count;i+=stride){values[i]=Jet{};out[i]=0.0f;cotangents[i]=Jet{};cotangents[i].v=third[i];cotangents[i].d=fourth[i];}
__syncthreads();
for(unsigned long long col=0;col<n;++col){
if(tid==0U){unsigned long long row=col,i=row*n+col;Jet reduced{};reduced.v=input[i];reduced.d=other[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));residuals[i]=reduced;values[i]=root(reduced,0);}
__syncthreads();
for(unsigned long long row=col+1+tid;row<n;row+=stride){unsigned long long i=row*n+col;Jet reduced{};reduced.v=input[i];reduced.d=other[i];for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+k]));residuals[i]=reduced;values[i]=divide(reduced,values[col*n+col]);}
__syncthreads();
}
__shared__ Jet shared_reduced;
for(unsigned long long jj=n;jj>0;--jj){
const unsigned long long j=jj-1,diagonal=j*n+j;
for(unsigned long long r=j+1+tid;r<n;r+=stride){unsigned long long i=r*n+j;Jet upstream=cotangents[i];Jet reduced=divide(upstream,values[diagonal]);Jet contribution=neg(mul(reduced,divide(residuals[i],values[diagonal])));out[i]=reduced.d;for(unsigned long long k=j;k>0;--k){unsigned long long inner=k-1;cotangents[r*n+inner]=add(cotangents[r*n+inner],mul(neg(reduced),values[j*n+inner]));}cotangents[i]=reduced;residuals[i]=contribution;}
__syncthreads();
for(unsigned long long t=tid;t<=j;t+=stride){if(t<j){Jet acc=cotangents[j*n+t];for(unsigned long long r=n-1;r>j;--r)acc=add(acc,mul(neg(cotangents[r*n+j]),values[r*n+t]));cotangents[j*n+t]=acc;}else{Jet acc=cotangents[diagonal];for(unsigned long long r=n-1;r>j;--r)acc=add(acc,residuals[r*n+j]);cotangents[diagonal]=acc;}}
__syncthreads();
if(tid==0U){Jet reduced=mul(cotangents[diagonal],root(residuals[diagonal],1));out[diagonal]=reduced.d;shared_reduced=reduced;}
__syncthreads();
for(unsigned long long k=tid;k<j;k+=stride){Jet product=neg(shared_reduced);cotangents[j*n+k]=add(cotangents[j*n+k],mul(product,values[j*n+k]));cotangents[j*n+k]=add(cotangents[j*n+k],mul(product,values[j*n+k]));}
__syncthreads();
}
}
)golden");
}

// Pins each fixed header text byte for byte; `kernel_text` strips exactly these pieces.
// `karvel_powi` uses square-and-multiply: exponent 5 (binary 101) multiplies the result by base,
// then squares base twice, then multiplies by base^4, giving base^5.
TEST(CudaKernelText, HeaderTexts) {
  EXPECT_EQ(
      cuda_powi_helper_source(),
      R"golden(__device__ __forceinline__ float karvel_powi(float base, unsigned int exponent) {
float result = 1.0f;
while (exponent != 0U) { if ((exponent & 1U) != 0U) result *= base; base *= base; exponent >>= 1U; }
return result;
}
)golden");
  // Transposes each rows x columns matrix in a batch: element `local` goes to column*rows + row
  // within its batch. With rows 2 and columns 3, index 4 is row 1, column 1, and is written to
  // output[1*2 + 1] = output[3].
  EXPECT_EQ(
      cuda_transpose_copy_source(),
      R"golden(extern "C" __global__ void karvel_transpose_copy(const float* input, float* output, unsigned long long batch, unsigned long long rows, unsigned long long columns) {
\
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
    unsigned long long size = rows * columns;
\
    if (index < batch * size) { unsigned long long base = index - index % size; unsigned long long local = index % size; unsigned long long row = local / columns; unsigned long long column = local % columns; output[base + column * rows + row] = input[index]; }
}
)golden");
  // In `karvel_lu_slogdet`, one thread per batch sums log|u| over the diagonal in double. The sign
  // flips for each negative diagonal entry and for each pivot that differs from i + 1, since
  // pivots are 1-based. Any non-finite diagonal entry selects the invalid branch and any zero
  // entry the singular one, which yields a sign of 0.0f. `karvel_symmetric_part` averages each
  // entry with its transposed partner. `karvel_eigenvector_signs` negates a column when its
  // largest-magnitude entry is negative; because the comparison is strict, ties keep the earliest
  // row.
  EXPECT_EQ(cuda_linalg_helpers_first_block(), R"golden(
extern "C" __global__ void karvel_lu_slogdet(const float* factor, const int* pivots, float* out, unsigned long long batch, unsigned long long n, int want_sign) {
    unsigned long long b = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (b >= batch) return;
    const float* lu = factor + b * n * n;
    double sign = 1.0;
    double log_abs = 0.0;
    int singular = 0;
    int invalid = 0;
    for (unsigned long long i = 0; i < n; ++i) {
        float u = lu[i * n + i];
        if (!isfinite(u)) invalid = 1;
        else if (u == 0.0f) singular = 1;
        else { if (u < 0.0f) sign = -sign; log_abs += log(fabs((double)u)); }
        if (pivots[b * n + i] != (int)(i + 1)) sign = -sign;
    }
    float result;
    if (invalid) result = __int_as_float(0x7fc00000);
    else if (singular) result = want_sign ? 0.0f : -__int_as_float(0x7f800000);
    else result = want_sign ? (float)sign : (float)log_abs;
    out[b] = result;
}

extern "C" __global__ void karvel_symmetric_part(const float* input, float* output, unsigned long long batch, unsigned long long n) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    unsigned long long size = n * n;
    if (index >= batch * size) return;
    unsigned long long base = index - index % size;
    unsigned long long row = (index % size) / n;
    unsigned long long column = index % n;
    output[index] = 0.5f * (input[index] + input[base + column * n + row]);
}

extern "C" __global__ void karvel_eigenvector_signs(float* vectors, unsigned long long batch, unsigned long long n) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * n) return;
    float* matrix = vectors + (index / n) * n * n;
    unsigned long long column = index % n;
    unsigned long long largest = 0;
    for (unsigned long long row = 1; row < n; ++row) {
        if (fabsf(matrix[row * n + column]) > fabsf(matrix[largest * n + column])) largest = row;
    }
    if (matrix[largest * n + column] < 0.0f) {
        for (unsigned long long row = 0; row < n; ++row) matrix[row * n + column] = -matrix[row * n + column];
    }
}
)golden");
  // `karvel_column_major_load` moves each row-major batch into a column-major layout at the given
  // per-batch stride: with m 2 and n 3, local 4 (row 1, column 1) lands at offset 1 + 1*2 = 3.
  // `karvel_qr_signs` records -1 for a negative diagonal entry and 1 otherwise. `karvel_qr_r`
  // keeps the upper triangle, j >= i, scaled by its row's sign. `karvel_qr_q` scales only the
  // first k columns. `karvel_svd_signs` flips a column of u and the matching row of vh together,
  // so their product is unchanged.
  EXPECT_EQ(cuda_linalg_helpers_second_block(), R"golden(
extern "C" __global__ void karvel_column_major_load(const float* input, float* factor, unsigned long long batch, unsigned long long m, unsigned long long n, unsigned long long stride) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * m * n) return;
    unsigned long long b = index / (m * n);
    unsigned long long local = index % (m * n);
    factor[b * stride + local / n + (local % n) * m] = input[index];
}

extern "C" __global__ void karvel_qr_signs(const float* factor, float* signs, unsigned long long batch, unsigned long long m, unsigned long long k, unsigned long long stride) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * k) return;
    unsigned long long b = index / k;
    unsigned long long i = index % k;
    signs[index] = factor[b * stride + i + i * m] < 0.0f ? -1.0f : 1.0f;
}

extern "C" __global__ void karvel_qr_r(const float* factor, const float* signs, float* out, unsigned long long batch, unsigned long long m, unsigned long long n, unsigned long long k, unsigned long long stride) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * k * n) return;
    unsigned long long b = index / (k * n);
    unsigned long long local = index % (k * n);
    unsigned long long i = local / n;
    unsigned long long j = local % n;
    out[index] = j >= i ? signs[b * k + i] * factor[b * stride + i + j * m] : 0.0f;
}

extern "C" __global__ void karvel_qr_q(const float* factor, const float* signs, float* out, unsigned long long batch, unsigned long long m, unsigned long long columns, unsigned long long k, unsigned long long stride) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * m * columns) return;
    unsigned long long b = index / (m * columns);
    unsigned long long local = index % (m * columns);
    unsigned long long i = local / columns;
    unsigned long long j = local % columns;
    float value = factor[b * stride + i + j * m];
    out[index] = j < k ? signs[b * k + j] * value : value;
}

extern "C" __global__ void karvel_svd_signs(float* u, float* vh, unsigned long long batch, unsigned long long m, unsigned long long u_columns, unsigned long long n, unsigned long long vh_rows, unsigned long long k) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * k) return;
    unsigned long long b = index / k;
    unsigned long long j = index % k;
    float* left = u + b * m * u_columns;
    float* right = vh + b * vh_rows * n;
    unsigned long long largest = 0;
    for (unsigned long long row = 1; row < m; ++row) {
        if (fabsf(left[row * u_columns + j]) > fabsf(left[largest * u_columns + j])) largest = row;
    }
    if (left[largest * u_columns + j] < 0.0f) {
        for (unsigned long long row = 0; row < m; ++row) left[row * u_columns + j] = -left[row * u_columns + j];
        for (unsigned long long column = 0; column < n; ++column) right[j * n + column] = -right[j * n + column];
    }
}
)golden");
}

// `cuda_float64_source` prepends a double-precision `atomicAdd` and then appends its argument
// unchanged. The prepended function is compiled only when `__CUDA_ARCH__` is below 600. It retries
// `atomicCAS` until no other thread has changed the bits between the read and the swap, and
// returns the old value.
TEST(CudaKernelText, AtomicAddFallbackOfTheFloat64Program) {
  EXPECT_EQ(cuda_float64_source("atomicAdd(out, partial[0]);"),
            std::string(R"golden(#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 600
__device__ double atomicAdd(double* address, double value) {
unsigned long long* bits = (unsigned long long*)address;
unsigned long long old = *bits, assumed;
do {
assumed = old;
old = atomicCAS(bits, assumed, __double_as_longlong(value + __longlong_as_double(assumed)));
} while (assumed != old);
return __longlong_as_double(old);
}
#endif
)golden") + "atomicAdd(out, partial[0]);");
}

// Fusion of a compare, powi and select into one kernel. Node ids follow creation order: x 0, y 1,
// the extra input 2, compare 3, powi 4 and select 5. Fused values are named by node id, so there
// is no `karvel_value_2` line. x is read with the full {2,3} strides and y by column, `index % 3`.
// The third input pointer's offset helper returns the constant 0 and no value line reads it. The
// result is written once per element.
TEST(CudaKernelText, SingleFusedUnit) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, F32);
  NodeId y = g.input_typed("y", {3}, F32);
  // Declared only so it takes id 2, which leaves a gap in the fused value names; nothing built
  // afterwards uses it.
  g.input_typed("unused", {1}, F32);
  NodeId test = g.compare(x, y, TensorComparison::LessEqual);
  NodeId square = g.powi(y, 2);
  NodeId z = g.where_select(test, square, x);
  // Three inputs plus compare and powi come first, so the select is node 5. The golden value names
  // and the fused kernel's contents depend on that numbering.
  ASSERT_EQ(z, 5u);
  TensorExecutionPlan plan = ::karvel::testing::plan_over(g, {z});
  // Set after `plan_over` so that `cuda_source` emits the single `karvel_fused_elementwise`
  // kernel. The golden text then starts with its own multi-line powi helper rather than the header
  // that `kernel_text` strips.
  plan.fused_elementwise_output = true;
  EXPECT_EQ(
      plan.cuda_source(),
      R"golden(__device__ __forceinline__ float karvel_powi(float base, unsigned int exponent) {
float result = 1.0f;
while (exponent != 0U) {
if ((exponent & 1U) != 0U) result *= base;
base *= base;
exponent >>= 1U;
}
return result;
}
__device__ __forceinline__ unsigned long long karvel_offset_0(unsigned long long index) { return ((index / 3ULL) % 2ULL) * 3ULL + ((index / 1ULL) % 3ULL) * 1ULL; }
__device__ __forceinline__ unsigned long long karvel_offset_1(unsigned long long index) { return ((index / 1ULL) % 3ULL) * 1ULL; }
__device__ __forceinline__ unsigned long long karvel_offset_2(unsigned long long index) { return 0ULL; }
extern "C" __global__ void karvel_fused_elementwise(const float* input_0, const float* input_1, const float* input_2, float* output, unsigned long long count) {
const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
if (index < count) {
        const float karvel_value_0 = input_0[karvel_offset_0(index)];
        const float karvel_value_1 = input_1[karvel_offset_1(index)];
        const float karvel_value_3 = ((karvel_value_0 <= karvel_value_1) ? 1.0f : 0.0f);
        const float karvel_value_4 = karvel_powi(karvel_value_1, 2U);
        const float karvel_value_5 = ((karvel_value_3 != 0.0f) ? karvel_value_4 : karvel_value_0);
        output[index] = karvel_value_5;
    }
}
)golden");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
