// Kernel texts of the reductions. Short axes run one thread per output;
// axes of 256 or more run one block of 256 threads per output. The executor
// picks the launch by the same threshold.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir::cuda {

namespace {

constexpr uint64_t kShortAxisLimit = 255;

std::string whole_reduction(std::string_view name, std::string_view suffix) {
  return fmt::format(
      "extern \"C\" __global__ void {}(const float* input, float* out, unsigned long long count) "
      "{{\n"
      "__shared__ float partial[256];\n"
      "unsigned int thread = threadIdx.x;\n"
      "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + thread;\n"
      "partial[thread] = index < count ? input[index] : 0.0f;\n"
      "__syncthreads();\n"
      "for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {{\n"
      "if (thread < stride) partial[thread] += partial[thread + stride];\n"
      "__syncthreads();\n"
      "}}\n"
      "if (thread == 0U) atomicAdd(out, partial[0]{});\n"
      "}}\n",
      name, suffix);
}

std::string axis_sum(std::string_view name, const std::string& base, uint64_t e, uint64_t s,
                     bool mean) {
  std::string short_suffix = mean ? fmt::format(" / {}.0f", e) : "";
  if (e <= kShortAxisLimit) {
    return fmt::format(
        "extern \"C\" __global__ void {}(const float* input, float* out, unsigned long long count) "
        "{{\n"
        "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
        "if (index >= count) return;\n"
        "unsigned long long base = {}; float value = 0.0f;\n"
        "for (unsigned long long k = 0; k < {}ULL; ++k) value += input[base + k * {}ULL];\n"
        "out[index] = value{};\n"
        "}}\n",
        name, base, e, s, short_suffix);
  }
  std::string long_suffix = mean ? fmt::format(" / (double){}ULL", e) : "";
  return fmt::format(
      "extern \"C\" __global__ void {0}(const float* input, float* out, unsigned long long count) "
      "{{\n"
      "    unsigned long long index = blockIdx.x;\n"
      "    if (index >= count) return;\n"
      "    unsigned int thread = threadIdx.x;\n"
      "    unsigned long long base = {1};\n"
      "    __shared__ double partial[256];\n"
      "    __shared__ unsigned int extreme;\n"
      "    if (thread == 0U) extreme = 0U;\n"
      "    __syncthreads();\n"
      "    double value = 0.0;\n"
      "    for (unsigned long long k = thread; k < {2}ULL; k += 256ULL) {{\n"
      "        float lane = input[base + k * {3}ULL];\n"
      "        if (isfinite(lane) && fabsf(lane) > 3.4028234663852886e38f / (float){2}ULL) "
      "atomicExch(&extreme, 1U);\n"
      "        value += (double)lane;\n"
      "    }}\n"
      "    partial[thread] = value;\n"
      "    __syncthreads();\n"
      "    if (extreme) {{\n"
      "        if (thread == 0U) {{\n"
      "            float serial = 0.0f;\n"
      "            for (unsigned long long k = 0; k < {2}ULL; ++k) serial += input[base + k * "
      "{3}ULL];\n"
      "            out[index] = serial{4};\n"
      "        }}\n"
      "        return;\n"
      "    }}\n"
      "    for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {{\n"
      "        if (thread < stride) partial[thread] += partial[thread + stride];\n"
      "        __syncthreads();\n"
      "    }}\n"
      "    if (thread == 0U) out[index] = (float)(partial[0]{5});\n"
      "}}\n",
      name, base, e, s, short_suffix, long_suffix);
}

std::string axis_extremum(std::string_view name, const std::string& base, uint64_t e, uint64_t s,
                          TensorExtremum kind) {
  std::string fold = cuda_extremum_fold(kind, "value", "lane");
  if (e <= kShortAxisLimit) {
    return fmt::format(
        "extern \"C\" __global__ void {}(const float* input, float* out, unsigned long long count) "
        "{{\n"
        "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
        "threadIdx.x;\n"
        "    if (index >= count) return;\n"
        "    unsigned long long base = {};\n"
        "    float value = input[base];\n"
        "    for (unsigned long long k = 1ULL; k < {}ULL; ++k) {{\n"
        "        float lane = input[base + k * {}ULL];\n"
        "        {}\n"
        "    }}\n"
        "    out[index] = value;\n"
        "}}\n",
        name, base, e, s, fold);
  }
  std::string partial_fold = cuda_extremum_fold(kind, "value", "partial[thread + width]");
  return fmt::format(
      "extern \"C\" __global__ void {}(const float* input, float* out, unsigned long long count) "
      "{{\n"
      "    unsigned long long index = blockIdx.x;\n"
      "    if (index >= count) return;\n"
      "    unsigned int thread = threadIdx.x;\n"
      "    unsigned long long base = {};\n"
      "    __shared__ float partial[256];\n"
      "    float value = input[base + (unsigned long long)thread * {}ULL];\n"
      "    for (unsigned long long k = thread + 256ULL; k < {}ULL; k += 256ULL) {{\n"
      "        float lane = input[base + k * {}ULL];\n"
      "        {}\n"
      "    }}\n"
      "    partial[thread] = value;\n"
      "    __syncthreads();\n"
      "    for (unsigned int width = 128U; width > 0U; width >>= 1U) {{\n"
      "        if (thread < width) {{\n"
      "            {}\n"
      "            partial[thread] = value;\n"
      "        }}\n"
      "        __syncthreads();\n"
      "    }}\n"
      "    if (thread == 0U) out[index] = partial[0];\n"
      "}}\n",
      name, base, s, e, s, fold, partial_fold);
}

}  // namespace

std::string cuda_axis_reduction_base(NodeId id, std::span<const uint64_t> input_shape,
                                     std::span<const uint64_t> output_shape, uint64_t axis) {
  if (axis >= input_shape.size()) {
    throw Error(fmt::format("CUDA axis reduction node {} has an invalid axis", id));
  }
  Shape expected(input_shape.begin(), input_shape.end());
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(axis));
  if (!std::equal(expected.begin(), expected.end(), output_shape.begin(), output_shape.end())) {
    throw Error(fmt::format("CUDA axis reduction node {} has shape {}, expected {}", id,
                            text::shape(output_shape), text::shape(expected)));
  }
  std::vector<uint64_t> strides = contiguous_strides(input_shape);
  std::vector<std::string> terms;
  for (size_t d = 0; d < input_shape.size(); ++d) {
    if (d == axis) continue;
    size_t p = d < axis ? d : d - 1;
    uint64_t after = 1;
    for (size_t j = p + 1; j < output_shape.size(); ++j) after *= output_shape[j];
    terms.push_back(
        fmt::format("((index / {}ULL) % {}ULL) * {}ULL", after, output_shape[p], strides[d]));
  }
  if (terms.empty()) return "0ULL";
  return fmt::format("{}", fmt::join(terms, " + "));
}

std::string cuda_extremum_fold(TensorExtremum kind, std::string_view acc, std::string_view lane) {
  bool max = kind == TensorExtremum::Max;
  std::string sign_test = max ? fmt::format("signbit({}) && !signbit({})", acc, lane)
                              : fmt::format("!signbit({}) && signbit({})", acc, lane);
  return fmt::format("{} = (isnan({}) || {} {} {} || ({} == {} && {})) ? {} : {};", acc, lane, lane,
                     max ? ">" : "<", acc, lane, acc, sign_test, lane, acc);
}

std::string cuda_reduction_kernel(const TensorExecutionPlan& plan, NodeId id,
                                  std::string_view name) {
  const TensorNode& node = (*plan.nodes)[id];
  auto line = [&](NodeId input, uint64_t axis) {
    const Shape& in = (*plan.nodes)[input].shape;
    std::string base = cuda_axis_reduction_base(id, in, node.shape, axis);
    uint64_t stride = contiguous_strides(in)[axis];
    return std::tuple{base, in[axis], stride};
  };
  return std::visit(Overloaded{
                        [&](const ops::Sum&) { return whole_reduction(name, ""); },
                        [&](const ops::Mean&) { return whole_reduction(name, " / (float)count"); },
                        [&](const ops::SumAxis& o) {
                          auto [base, e, s] = line(o.input, o.axis);
                          return axis_sum(name, base, e, s, false);
                        },
                        [&](const ops::MeanAxis& o) {
                          auto [base, e, s] = line(o.input, o.axis);
                          return axis_sum(name, base, e, s, true);
                        },
                        [&](const ops::ExtremumAxis& o) {
                          auto [base, e, s] = line(o.input, o.axis);
                          return axis_extremum(name, base, e, s, o.kind);
                        },
                        [&](const auto&) -> std::string {
                          throw Panic("cuda_reduction_kernel called for a non-reduction node");
                        },
                    },
                    node.op);
}

}  // namespace karvel::tensor_ir::cuda
