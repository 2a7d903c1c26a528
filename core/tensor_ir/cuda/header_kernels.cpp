// The fixed header of every CUDA program: the integer power helper, the
// batched transpose copy and the helper kernels that the device linear
// algebra launches around its solver calls. Nothing here depends on a plan.

#include <string>

#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {

// Square-and-multiply: each set bit of exponent multiplies result by the current base, which is
// squared every step. Exponent 5 (binary 101) gives base times base^4 in three iterations, and
// exponent 0 returns 1.0f.
const std::string& cuda_powi_helper_source() {
  // The function-local static is built on the first call, and the returned reference stays valid
  // for the life of the program.
  static const std::string text =
      "__device__ __forceinline__ float karvel_powi(float base, unsigned int exponent) {\n"
      "float result = 1.0f;\n"
      "while (exponent != 0U) { if ((exponent & 1U) != 0U) result *= base; base *= base; "
      "exponent >>= 1U; }\n"
      "return result;\n"
      "}\n";
  return text;
}

// Transposes the last two axes of a batch of row-major rows x columns matrices, one thread per
// element. Element (row, column) of a matrix moves to column * rows + row within the same matrix.
// For rows 2 and columns 3, local index 4 is row 1, column 1 and lands at 1 * 2 + 1 = 3.
const std::string& cuda_transpose_copy_source() {
  static const std::string text =
      "extern \"C\" __global__ void karvel_transpose_copy(const float* input, float* output, "
      "unsigned long long batch, unsigned long long rows, unsigned long long columns) {\n"
      "\\\n"
      "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
      "threadIdx.x;\n"
      "\\\n"
      "    unsigned long long size = rows * columns;\n"
      "\\\n"
      "    if (index < batch * size) { unsigned long long base = index - index % size; unsigned "
      "long long local = index % size; unsigned long long row = local / columns; unsigned long "
      "long column = local % columns; output[base + column * rows + row] = input[index]; }\n"
      "}\n";
  return text;
}

// LU sign and log-determinant use one thread per matrix over the diagonal of the factor and the
// pivot array. The comparison with i + 1 shows that the pivots are 1-based. Every negative
// diagonal entry and every row swap flips the sign, and log|det| is the sum of log|u| computed in
// double. A non-finite diagonal entry overrides a zero one, and either one replaces the computed
// sign or log. want_sign chooses which of the two is written.
const std::string& cuda_linalg_helpers_first_block() {
  // symmetric_part writes the average of each element and its transpose within its own matrix.
  // eigenvector_signs negates each column whose largest-magnitude entry is negative. The
  // comparison is strict, so on ties the first such row decides.
  static const std::string text = R"(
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
)";
  return text;
}

// column_major_load copies each row-major m x n matrix into a factor buffer whose batch entries
// are stride apart, placing element (r, c) at r + c * m. qr_signs records the sign of each of the
// k diagonal entries of the factor, treating zero as positive. qr_r writes the upper triangle
// multiplied by those signs as a row-major k x n matrix, with zeros below the diagonal.
const std::string& cuda_linalg_helpers_second_block() {
  // qr_q multiplies the first k columns by the same signs. Each sign is 1 or -1, so the product of
  // the Q and R written here equals the unsigned product. svd_signs flips column j of U and row j
  // of Vh together whenever the largest-magnitude entry of U's column j is negative, which leaves
  // U diag(s) Vh unchanged.
  static const std::string text = R"(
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
)";
  return text;
}

}  // namespace karvel::tensor_ir::cuda
