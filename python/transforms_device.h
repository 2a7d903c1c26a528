#pragma once
// Registration pieces of the device transforms (transforms_device.cpp,
// transforms_device_vmap.cpp), in the module's order.

#include "binding/binding.h"

namespace karvel::python {

// TensorBatchMlxValueAndGradFunction, TensorBatchCudaJitFunction,
// TensorBatchCudaValueAndGradFunction, TensorCudaValueAndGradFunction,
// TensorMlxValueAndGradFunction.
void register_device_transform_classes(binding::ModuleBuilder& module);
// TensorVmapCudaFunction ... TensorVmapMlxVjpFunction.
void register_device_vmap_classes_head(binding::ModuleBuilder& module);
// TensorVmapCudaVjpFunction.
void register_device_vmap_classes_tail(binding::ModuleBuilder& module);

const PyMethodDef& tensor_jit_batch_cuda_fn_definition();
const PyMethodDef& tensor_value_and_grad_batch_cuda_fn_definition();
const PyMethodDef& tensor_value_and_grad_batch_mlx_fn_definition();
const PyMethodDef& tensor_value_and_grad_cuda_fn_definition();
const PyMethodDef& tensor_value_and_grad_mlx_fn_definition();
const PyMethodDef& tensor_vmap_cuda_fn_definition();
const PyMethodDef& tensor_vmap_jvp_cuda_fn_definition();
const PyMethodDef& tensor_vmap_vjp_cuda_fn_definition();
const PyMethodDef& tensor_vmap_hvp_scalar_cuda_fn_definition();
const PyMethodDef& tensor_vmap_mlx_fn_definition();
const PyMethodDef& tensor_vmap_jvp_mlx_fn_definition();
const PyMethodDef& tensor_vmap_vjp_mlx_fn_definition();

}  // namespace karvel::python
