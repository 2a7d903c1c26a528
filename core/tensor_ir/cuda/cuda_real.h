#pragma once
// The element type of the CUDA backend: one generic backend serves float32
// and float64 plans through `CudaReal<float>` and `CudaReal<double>`. Every
// kernel text is generated in single precision; the float64 instance turns
// the finished translation unit into double precision with one rewrite.

#include <string>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir::cuda {

// The double-precision form of a single-precision translation unit. Throws
// "CUDA float64 lowering cannot rewrite the single-precision identifier {} of
// a generated kernel" for a single-precision name it does not know how to widen.
std::string cuda_float64_source(std::string text);

template <typename T>
struct CudaReal;

template <>
struct CudaReal<float> {
  // Borrowed from a float32 storage without a signalling NaN, else converted.
  static HostElements<float> host_values(const HostTensorStorage& storage) {
    return storage.to_f32();
  }
  static HostTensorStorage host_storage(std::vector<float> values, TensorDType dtype) {
    return HostTensorStorage::from_f32(std::move(values), dtype);
  }
  static std::string program_source(std::string text) { return text; }
};

template <>
struct CudaReal<double> {
  static HostElements<double> host_values(const HostTensorStorage& storage) {
    return storage.to_f64();
  }
  static HostTensorStorage host_storage(std::vector<double> values, TensorDType dtype) {
    return HostTensorStorage::from_f64(std::move(values), dtype);
  }
  static std::string program_source(std::string text) {
    return cuda_float64_source(std::move(text));
  }
};

}  // namespace karvel::tensor_ir::cuda
