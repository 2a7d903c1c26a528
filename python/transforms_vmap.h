#pragma once
// The vmap transforms' Python side: the batched trace of a Python function,
// the conversion of a call's dict into canonical layout, and the vmap
// callable classes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "tensor_ir/plan.h"
#include "transforms.h"
#include "transforms/vmap.h"

namespace karvel::python {

using tensor_ir::NodeId;
using tensor_ir::TensorExecutionPlan;

// `in_axes`: absent (every input mapped on axis 0) or one entry per input.
using InAxes = std::optional<std::vector<std::optional<int64_t>>>;

struct VmapTrace {
  TensorTraceResult result;  // the result carries batch axis 0 and leads with the batch
  transforms::VmapSignature signature;
};

// Traces `function` once over the whole batch: mapped inputs get the shape
// [batch_size, *S] and a batch marker. "tensor_vmap_fn requires batch_size >
// 0", "tensor_vmap_fn function must return a TraceTensor" (TypeError), the
// signature's axis messages after the function ran.
VmapTrace trace_tensor_vmap_python_function(PyObject* function, std::vector<TensorInputSpec> specs,
                                            uint64_t batch_size, const InAxes& in_axes,
                                            int64_t out_axis);

// The dict's values with every mapped input moved to canonical layout.
TensorValueMap vmap_inputs(const transforms::VmapSignature& signature, const TensorDict& values);
// The result with axis 0 moved to `out_axis`, as a Tensor.
binding::Object vmap_output(uint64_t out_axis, DynamicTensor value);
// Gradients in public layout as a dict in name order.
binding::Object vmap_gradient_dict(const transforms::VmapSignature& signature,
                                   TensorValueMap gradients);

// The plan and layout every CPU vmap callable holds.
struct VmapCpu {
  TensorExecutionPlan plan;
  transforms::VmapSignature signature;
};

struct TensorVmapFunction {
  VmapCpu vmap;
  static const binding::ClassDef& python_class();
};
struct TensorVmapJvpFunction {
  VmapCpu vmap;
  static const binding::ClassDef& python_class();
};
struct TensorVmapVjpFunction {
  VmapCpu vmap;
  static const binding::ClassDef& python_class();
};
struct TensorVmapHvpScalarFunction {
  TensorExecutionPlan plan;
  transforms::VmapSignature signature;
  std::string input_name;
  transforms::VmapHvpGraph names;  // reserved names and input axis; its graph is released
  static const binding::ClassDef& python_class();
};

const PyMethodDef& tensor_vmap_fn_definition();
const PyMethodDef& tensor_vmap_vjp_fn_definition();
const PyMethodDef& tensor_vmap_jvp_fn_definition();
const PyMethodDef& tensor_vmap_hvp_scalar_fn_definition();

}  // namespace karvel::python
