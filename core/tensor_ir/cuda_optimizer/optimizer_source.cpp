// The text of the optimizer kernels. The element updates come from the same
// generic formula as the host update, printed through CudaSourceArith.

#include "tensor_ir/cuda_optimizer/optimizer_source.h"

#include <fmt/format.h>

#include "support/error.h"

namespace karvel::tensor_ir::optimizer {

std::string CudaSourceArith::add(const std::string& a, const std::string& b) const {
  return fmt::format("({} + {})", a, b);
}
std::string CudaSourceArith::sub(const std::string& a, const std::string& b) const {
  return fmt::format("({} - {})", a, b);
}
std::string CudaSourceArith::mul(const std::string& a, const std::string& b) const {
  return fmt::format("({} * {})", a, b);
}
std::string CudaSourceArith::div(const std::string& a, const std::string& b) const {
  return fmt::format("({} / {})", a, b);
}
std::string CudaSourceArith::sqrt(const std::string& a) const {
  return fmt::format("sqrtf({})", a);
}
std::string CudaSourceArith::one() const {
  return fmt::format("{:.1f}f", 1.0);
}
std::string CudaSourceArith::bind(std::string_view name, const std::string& value) {
  statements_ += fmt::format("    float {} = {};\n", name, value);
  return std::string(name);
}
std::string CudaSourceArith::decay(const std::string& value, const std::string& weight_decay,
                                   const std::string& parameter) {
  statements_ += fmt::format("    if ({} != 0.0f) {} = {};\n", weight_decay, value,
                             add(value, mul(weight_decay, parameter)));
  return value;
}

AdamCoefficients<std::string> CudaSourceArith::coefficients() {
  return {"learning_rate", "beta1",       "beta2",       "one_minus_beta1", "one_minus_beta2",
          "epsilon",       "correction1", "correction2", "weight_decay"};
}

std::string cuda_sgd_update(std::string_view parameter, std::string_view gradient) {
  CudaSourceArith a;
  return a.sub(std::string(parameter), a.mul(std::string(gradient), "learning_rate"));
}

CudaAdamSource cuda_adam_update(bool plain, std::string_view parameter, std::string_view gradient,
                                std::string_view first_moment, std::string_view second_moment) {
  CudaSourceArith a;
  AdamUpdate<std::string> update =
      adam_update(a, CudaSourceArith::coefficients(), plain, std::string(parameter),
                  std::string(gradient), std::string(first_moment), std::string(second_moment));
  return {a.statements(), update.parameter, update.first, update.second};
}

namespace {

constexpr std::string_view kGlobalNorm =
    R"(__device__ __forceinline__ double karvel_global_norm_combine(double total, double value, int square) {
    if (square) return total + value;
    return (value > total || isnan(value)) ? value : total;
}
extern "C" __global__ void karvel_global_norm_partials(const float* gradient, unsigned long long count, const double* scalars, double* partials, unsigned long long offset, int square) {
    __shared__ double block_totals[256];
    double scale = 1.0;
    if (square && isfinite(scalars[0]) && scalars[0] > 0.0) scale = scalars[0];
    double total = 0.0;
    for (unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; index < count; index += (unsigned long long)gridDim.x * blockDim.x) {
        double value = fabs((double)gradient[index]) / scale;
        total = karvel_global_norm_combine(total, square ? value * value : value, square);
    }
    block_totals[threadIdx.x] = total;
    __syncthreads();
    for (unsigned int stride = blockDim.x / 2U; stride > 0U; stride >>= 1U) {
        if (threadIdx.x < stride) block_totals[threadIdx.x] = karvel_global_norm_combine(block_totals[threadIdx.x], block_totals[threadIdx.x + stride], square);
        __syncthreads();
    }
    if (threadIdx.x == 0U) partials[offset + blockIdx.x] = block_totals[0];
}
extern "C" __global__ void karvel_global_norm_reduce(const double* partials, unsigned long long count, double* scalars, double max_norm, int square) {
    __shared__ double block_totals[256];
    double total = 0.0;
    for (unsigned long long index = threadIdx.x; index < count; index += blockDim.x) total = karvel_global_norm_combine(total, partials[index], square);
    block_totals[threadIdx.x] = total;
    __syncthreads();
    for (unsigned int stride = blockDim.x / 2U; stride > 0U; stride >>= 1U) {
        if (threadIdx.x < stride) block_totals[threadIdx.x] = karvel_global_norm_combine(block_totals[threadIdx.x], block_totals[threadIdx.x + stride], square);
        __syncthreads();
    }
    if (threadIdx.x == 0U) {
        double result = block_totals[0];
        if (!square) {
            scalars[0] = result;
        } else {
            double scale = (isfinite(scalars[0]) && scalars[0] > 0.0) ? scalars[0] : 1.0;
            double norm = scale * sqrt(result);
            if (norm <= max_norm) scalars[1] = 1.0;
            else if (isfinite(norm)) scalars[1] = max_norm / norm;
            else scalars[1] = __longlong_as_double(0x7ff8000000000000LL);
            if (!isfinite(norm)) scalars[2] = 1.0;
        }
    }
}
)";

constexpr std::string_view kClipPrologue =
    "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
    "    if (index >= count) return;\n"
    "    float gradient_value = gradient[index];\n"
    "    if (clipped) gradient_value = (float)((double)gradient_value * scalars[1]);\n";

std::string build_source() {
  std::string text;
  text += fmt::format(
      "extern \"C\" __global__ void karvel_sgd(float* parameter, const float* gradient, float "
      "learning_rate, unsigned long long count) {{\n"
      "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
      "    if (index >= count) return;\n"
      "    parameter[index] = {};\n"
      "}}\n",
      cuda_sgd_update("parameter[index]", "gradient[index]"));
  CudaAdamSource adam = cuda_adam_update(true, "parameter[index]", "gradient_value",
                                         "first_moment[index]", "second_moment[index]");
  text += fmt::format(
      "extern \"C\" __global__ void karvel_adam(float* parameter, const float* gradient, float* "
      "first_moment, float* second_moment, float learning_rate, float beta1, float beta2, float "
      "epsilon, float correction1, float correction2, unsigned long long count) {{\n"
      "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
      "    if (index >= count) return;\n"
      "    float gradient_value = gradient[index];\n"
      "{}"
      "    first_moment[index] = {};\n"
      "    second_moment[index] = {};\n"
      "    parameter[index] = {};\n"
      "}}\n",
      adam.statements, adam.first, adam.second, adam.parameter);
  text += kGlobalNorm;
  text += fmt::format(
      "extern \"C\" __global__ void karvel_device_sgd(float* parameter, const float* gradient, "
      "float learning_rate, const double* scalars, int clipped, unsigned long long count) {{\n"
      "{}"
      "    parameter[index] = {};\n"
      "}}\n",
      kClipPrologue, cuda_sgd_update("parameter[index]", "gradient_value"));
  CudaAdamSource device = cuda_adam_update(false, "value", "gradient_value", "first_moment[index]",
                                           "second_moment[index]");
  text += fmt::format(
      "extern \"C\" __global__ void karvel_device_adam(float* parameter, const float* gradient, "
      "float* first_moment, float* second_moment, float learning_rate, float beta1, float beta2, "
      "float one_minus_beta1, float one_minus_beta2, float epsilon, float correction1, float "
      "correction2, float weight_decay, const double* scalars, int clipped, unsigned long long "
      "count) {{\n"
      "{}"
      "    float value = parameter[index];\n"
      "{}"
      "    first_moment[index] = {};\n"
      "    second_moment[index] = {};\n"
      "    parameter[index] = {};\n"
      "}}\n",
      kClipPrologue, device.statements, device.first, device.second, device.parameter);
  return text;
}

}  // namespace

const std::string& cuda_optimizer_source() {
  // A function-local static is initialised once, and concurrent first calls wait for it.
  static const std::string text = build_source();
  return text;
}

uint64_t global_norm_blocks(uint64_t count) {
  uint64_t blocks = count / 256 + (count % 256 != 0 ? 1 : 0);
  return blocks < 256 ? blocks : 256;
}

CudaLaunchConfig reduction_config(uint64_t blocks) {
  if (blocks > 4294967295ULL) throw Error("CUDA global-norm block count exceeds u32");
  return CudaLaunchConfig{{static_cast<uint32_t>(blocks), 1, 1}, {256, 1, 1}, 0};
}

}  // namespace karvel::tensor_ir::optimizer
