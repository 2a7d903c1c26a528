// Compiling a frozen plan for a CUDA device, and running it: the per-run
// protocol around the three run forms (the fixed matmul-bias-tanh kernel, the
// single fused elementwise kernel, the node-by-node device program), region
// runs, primary plans and retained inputs.

#include "tensor_ir/cuda_real/execution_plan.h"

#include <limits>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda_optimizer/optimizer_source.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/shape.h"

namespace karvel::tensor_ir::cuda {

namespace {

// The launch shape is built from a uint32_t element count (see the cast before launch_kernel), so
// larger outputs are refused against this bound before that cast.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// Lock message passed by every access to this plan's own state; the Cond region and the cross-plan
// sync pass their own texts.
constexpr const char* kStatePoisoned = "CUDA execution plan state lock is poisoned";

// Slots of these nodes are skipped by recycle_computed. Input buffers are handed back separately
// by release_inputs, or kept when their name is retained.
bool is_input_or_constant(const TensorOp& op) {
  return std::holds_alternative<ops::Input>(op) || std::holds_alternative<ops::Constant>(op);
}

// Sizes the slot list to the plan; buffers of another plan's list are freed.
template <typename T>
void size_slots(CudaSlots<T>& slots, size_t node_count) {
  // A list already of the plan's size is kept as is, so retained input buffers survive between
  // runs. On a size mismatch, clear drops every slot, and each dropped DeviceBuffer frees its
  // memory in its stream's order.
  if (slots.size() == node_count) return;
  slots.clear();
  slots.resize(node_count);
}

// Every computed value of the previous run goes back to the pool.
template <typename T>
void recycle_computed(const TensorExecutionPlan& plan, CudaExecutionState<T>& state) {
  // The min covers a slot list shorter than the plan, such as the empty list before the first run,
  // and one left longer by another plan.
  const size_t limit = std::min(state.slots.size(), plan.node_count());
  for (NodeId id = 0; id < limit; ++id) {
    if (is_input_or_constant((*plan.nodes)[id].op) || !state.slots[id]) continue;
    // The buffer is moved out and the slot reset, so a stale value of the previous run can no
    // longer be read. The buffer itself goes to the pool for take_cuda_buffer to reuse.
    DeviceBuffer<T> buffer = std::move(*state.slots[id]);
    state.slots[id].reset();
    state.pool.recycle(std::move(buffer));
  }
}

// Copies the whole buffer back to the host. copy_device_to_host returns only once the copy and all
// earlier work on the stream are done, so the vector holds final values. A driver failure throws
// with `what` as its prefix.
template <typename T>
std::vector<T> read_back(const DeviceStream& stream, const DeviceBuffer<T>& buffer,
                         std::string_view what) {
  std::vector<T> values;
  if (CUresult r = copy_device_to_host(stream, buffer, values); r != cuda_api::CUDA_SUCCESS) {
    throw_driver_error(what, r);
  }
  return values;
}

// Input upload of the one-kernel forms.
template <typename T>
void upload_inputs(const CudaExecutionPlan<T>& p, CudaExecutionState<T>& state,
                   const TensorValueMap& inputs, const CudaNameSet& retained) {
  // Sizing first makes every later `state.slots[id]` index valid for this plan's node ids.
  const TensorNodeList& nodes = *p.plan.nodes;
  size_slots(state.slots, nodes.size());
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* input = std::get_if<ops::Input>(&nodes[id].op);
    if (!input) continue;
    // A retained input whose slot already holds a buffer keeps its device values and skips the
    // upload. On the first run the slot is empty, so the input is uploaded once.
    if (retained.contains(input->name) && state.slots[id]) continue;
    // The find result is dereferenced unchecked. run_single_kernel validates the inputs with
    // validate_cuda_program_inputs before calling here.
    HostElements<T> values = CudaReal<T>::host_values(inputs.find(input->name)->second.storage());
    upload_cuda_input(p.stream, state.slots[id], state.pool, values.span(), input->name);
  }
}

// The non-retained inputs go back to the pool after a one-kernel run.
template <typename T>
void release_inputs(const CudaExecutionPlan<T>& p, CudaExecutionState<T>& state,
                    const CudaNameSet& retained) {
  // Only non-retained inputs go back to the pool. Retained ones stay in their slots for the next
  // run, retained_input_to_host and sync_retained_input_to.
  const TensorNodeList& nodes = *p.plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* input = std::get_if<ops::Input>(&nodes[id].op);
    if (input && !retained.contains(input->name)) release_cuda_value(state.slots, state.pool, id);
  }
}

// Runs one of the two one-kernel forms, picked by whether the plan has a matmul epilogue. It
// uploads inputs, gathers parameters (operand pointers, the output pointer, then extents) and
// launches once on the plan stream. It reads the output back only when asked, and finally releases
// the non-retained inputs.
template <typename T>
std::optional<DynamicTensor> run_single_kernel(const CudaExecutionPlan<T>& p,
                                               CudaExecutionState<T>& state,
                                               const TensorValueMap& inputs,
                                               const CudaNameSet& retained, bool read_output) {
  const TensorExecutionPlan& plan = p.plan;
  const TensorNodeList& nodes = *plan.nodes;
  validate_cuda_program_inputs(plan, inputs);
  upload_inputs(p, state, inputs, retained);
  // n is the output element count. For the epilogue it equals rows * cols, the range the kernel's
  // index guard checks.
  const NodeId o = plan.output_node_id;
  const uint64_t n = element_count(plan.output_shape());
  const bool epilogue = p.epilogue.has_value();
  // The fused form is checked before any allocation; the epilogue form is checked after its
  // pointers are gathered. Either way, n fits uint32_t before the cast at launch.
  if (!epilogue && n > kMaxU32) {
    throw Error("CUDA fused elementwise launch exceeds u32 element count");
  }
  // A buffer left in the output slot is reused. Otherwise one of n elements is taken from the
  // pool.
  if (!state.slots[o]) state.slots[o] = take_cuda_buffer(p.stream, state.pool, n, o);
  const char* name = epilogue ? "karvel_matmul_bias_tanh" : "karvel_fused_elementwise";
  cuda_api::CUfunction function = nullptr;
  if (CUresult r = p.module->function(name, function); r != cuda_api::CUDA_SUCCESS) {
    throw_driver_error(epilogue ? "failed to load CUDA matmul epilogue kernel"
                                : "failed to load CUDA fused elementwise kernel",
                       r);
  }
  // Operands are read only from slots below the output id, so each operand node must precede the
  // output in node order.
  std::span<const CudaSlot<T>> earlier(state.slots.data(), o);
  std::vector<cuda_api::CUdeviceptr> pointers;
  std::vector<uint64_t> extents;
  if (epilogue) {
    // The order lhs, rhs, bias, then out, then rows, inner, cols, matches the parameter list of
    // karvel_matmul_bias_tanh.
    for (NodeId id : {p.epilogue->lhs, p.epilogue->rhs, p.epilogue->bias}) {
      pointers.push_back(cuda_value<T>(earlier, id).device_ptr());
    }
    extents = {p.epilogue->rows, p.epilogue->inner, p.epilogue->cols};
  } else {
    // The fused kernel gets one pointer per Input node in ascending node id, then the output
    // pointer, then the single extent n.
    for (NodeId id = 0; id < nodes.size(); ++id) {
      if (std::holds_alternative<ops::Input>(nodes[id].op)) {
        pointers.push_back(cuda_value<T>(earlier, id).device_ptr());
      }
    }
    extents = {n};
  }
  pointers.push_back(state.slots[o]->device_ptr());
  if (epilogue && n > kMaxU32) throw Error("CUDA epilogue launch exceeds u32");
  std::vector<void*> args;
  // args stores addresses of the vectors' elements. Neither vector grows after this, so the
  // addresses stay valid through launch_kernel.
  for (cuda_api::CUdeviceptr& pointer : pointers) args.push_back(&pointer);
  for (uint64_t& extent : extents) args.push_back(&extent);
  // The default launch covers n threads. Surplus threads in the last block fall outside the
  // element range, and the epilogue kernel makes them return.
  CudaLaunchShape shape = cuda_default_launch(static_cast<uint32_t>(n));
  if (CUresult r = launch_kernel(*p.stream, function, shape.grid, shape.block, args.data());
      r != cuda_api::CUDA_SUCCESS) {
    throw_driver_error(epilogue ? "failed to launch CUDA matmul epilogue"
                                : "failed to launch CUDA fused elementwise kernel",
                       r);
  }
  // With read_output false the result stays on the device in its slot. It can be read later
  // through computed_node_to_host until the next run recycles it.
  std::optional<std::vector<T>> values;
  if (read_output) {
    values = read_back(*p.stream, *state.slots[o],
                       epilogue ? "failed to copy CUDA epilogue output"
                                : "failed to copy CUDA fused output to host");
  }
  // Inputs are released after the read-back, which has already waited for the stream. When nothing
  // is read, the release follows the launch on the same stream.
  release_inputs(p, state, retained);
  if (!values) return std::nullopt;
  return cuda_host_tensor<T>(plan, o, std::move(*values));
}

// Runs one thread per output element, computing row = index / cols and col = index % cols. For
// cols = 3, index 4 gives row 1, col 1. It then takes tanhf of the row-column dot product over
// `inner` plus bias[col]. All parameters are float pointers.
const std::string kMatmulBiasTanhSource = R"(
extern "C" __global__ void karvel_matmul_bias_tanh(const float* lhs, const float* rhs, const float* bias, float* out, unsigned long long rows, unsigned long long inner, unsigned long long cols) {
  unsigned long long index = (unsigned long long)blockIdx.x * (unsigned long long)blockDim.x + (unsigned long long)threadIdx.x;
  if (index >= rows * cols) {
    return;
  }
  unsigned long long row = index / cols;
  unsigned long long col = index % cols;
  float accumulator = 0.0f;
  for (unsigned long long k = 0; k < inner; ++k) {
    accumulator += lhs[row * inner + k] * rhs[k * cols + col];
  }
  out[index] = tanhf(accumulator + bias[col]);
}
)";

}  // namespace

// compile_in_context appends this text to the module source when the plan has an epilogue.
const std::string& cuda_matmul_bias_tanh_source() {
  return kMatmulBiasTanhSource;
}

// ---- runs ----

template <typename T>
CudaProgramResources<T> CudaExecutionPlan<T>::resources(bool region_program) const {
  // Bundles the plan's handles for execute_cuda_device_program. cond_branches and host_loops are
  // stored as pointers into this plan, so the bundle must not outlive it.
  CudaProgramResources<T> r;
  r.stream = stream;
  r.module = module;
  r.cond_branches = &cond_branches;
  r.host_loops = &host_loops;
  r.constant_uploads = constant_uploads;
  r.blas = blas;
  r.solver = solver;
  r.region_program = region_program;
  r.walk = walk;
  return r;
}

// Under one hold of the state lock, the previous run's computed values are recycled and the run
// form is chosen. Plans with an epilogue or a fused kernel take the one-kernel path; all others
// run the node-by-node device program.
template <typename T>
std::optional<DynamicTensor> CudaExecutionPlan<T>::execute_retaining_inner(
    const TensorValueMap& inputs, const CudaNameSet& retained, bool read_output) const {
  return with_cuda_state<T>(state, kStatePoisoned, [&](CudaExecutionState<T>& s) {
    recycle_computed(plan, s);
    if (epilogue || fused_elementwise) {
      return run_single_kernel(*this, s, inputs, retained, read_output);
    }
    return execute_cuda_device_program<T>(plan, inputs, resources(false), s.slots, s.pool,
                                          &retained, read_output);
  });
}

template <typename T>
DynamicTensor CudaExecutionPlan<T>::execute(const TensorValueMap& inputs) const {
  // Retains nothing and always reads back, so an empty result can only mean no output was
  // produced.
  std::optional<DynamicTensor> output = execute_retaining_inner(inputs, {}, true);
  if (!output) throw Error("CUDA execution did not materialize an output");
  return std::move(*output);
}

template <typename T>
std::vector<DynamicTensor> CudaExecutionPlan<T>::execute_many(const TensorValueMap& inputs) const {
  // A single-output plan goes through execute. Otherwise the run leaves every output on the
  // device, and each node of output_node_ids is then read back under a second hold of the state.
  if (plan.output_node_ids.size() == 1) return {execute(inputs)};
  execute_retaining_inner(inputs, {}, false);
  return with_cuda_state<T>(state, kStatePoisoned, [&](CudaExecutionState<T>& s) {
    std::vector<DynamicTensor> outputs;
    for (NodeId id : plan.output_node_ids) {
      // An output node the run left without a buffer is reported by id instead of being read.
      if (id >= s.slots.size() || !s.slots[id]) {
        throw Error(fmt::format("CUDA multi-output node {} was not evaluated", id));
      }
      outputs.push_back(cuda_host_tensor<T>(
          plan, id,
          read_back(*stream, *s.slots[id],
                    fmt::format("failed to copy CUDA multi-output node {}", id))));
    }
    return outputs;
  });
}

template <typename T>
void CudaExecutionPlan<T>::execute_retaining_without_output(const TensorValueMap& inputs,
                                                            const CudaNameSet& retained) const {
  // Runs for the effect on the slots only: retained inputs keep their device values and computed
  // values stay readable on the device.
  execute_retaining_inner(inputs, retained, false);
}

// ---- regions, primary plans, retained inputs ----

template <typename T>
DeviceBuffer<T> CudaExecutionPlan<T>::execute_region(const CudaBindings<T>& bindings,
                                                     DeviceBuffer<T> output) const {
  // Runs this plan as a Cond branch. The caller's buffer becomes the output slot, so the program
  // writes into it, and `bindings` supplies the captured outer values. The filled buffer is handed
  // back to the caller.
  return with_cuda_state<T>(
      state, "CUDA Cond region state lock is poisoned", [&](CudaExecutionState<T>& s) {
        const TensorNodeList& nodes = *plan.nodes;
        size_slots(s.slots, nodes.size());
        recycle_computed(plan, s);
        const NodeId o = plan.output_node_id;
        // A Constant output slot is filled by the program itself. The caller's buffer is therefore
        // held aside and the constant is copied into it after the run, leaving the constant's
        // buffer in its slot.
        const bool constant_output = std::holds_alternative<ops::Constant>(nodes[o].op);
        std::optional<DeviceBuffer<T>> held;
        if (constant_output) {
          held = std::move(output);
        } else {
          s.slots[o] = std::move(output);
        }
        CudaProgramResources<T> r = resources(false);
        r.captures = bindings;
        // A region run takes no host inputs, no retained set and no read-back; every value comes
        // through the captures.
        execute_cuda_device_program<T>(plan, {}, r, s.slots, s.pool, nullptr, false);
        if (constant_output) {
          if (!s.slots[o])
            throw Error(fmt::format("CUDA operand node {} is missing its buffer", o));
          // The copy goes into the held buffer from the constant's slot, for the slot's full
          // length.
          if (CUresult c = copy_device_to_device(*stream, *held, *s.slots[o], s.slots[o]->len());
              c != cuda_api::CUDA_SUCCESS) {
            throw_driver_error("failed to copy the CUDA Cond region constant output", c);
          }
          return std::move(*held);
        }
        if (!s.slots[o]) throw Error("CUDA Cond region did not produce its output");
        // Moving the buffer out and clearing the slot keeps the caller's buffer out of the next
        // recycle_computed, which would otherwise put it in this plan's pool.
        DeviceBuffer<T> result = std::move(*s.slots[o]);
        s.slots[o].reset();
        return result;
      });
}

// Multi-output plans build, once under the cache lock, a single-output plan for output_node_id in
// the same context. Each run uploads inputs into this plan's slots, binds the cached plan's inputs
// to them by name, and runs the cached plan as a region into a zeroed buffer.
template <typename T>
DynamicTensor CudaExecutionPlan<T>::execute_primary_retaining(const TensorValueMap& inputs,
                                                              const CudaNameSet& retained) const {
  if (plan.output_node_ids.size() == 1) {
    std::optional<DynamicTensor> output = execute_retaining_inner(inputs, retained, true);
    if (!output) throw Error("CUDA execution did not materialize an output");
    return std::move(*output);
  }
  validate_cuda_program_inputs(plan, inputs);
  if (primary_plan->is_poisoned()) throw Error("CUDA primary plan cache lock is poisoned");
  return primary_plan->with([&](std::shared_ptr<CudaExecutionPlan<T>>& cached) {
    if (!cached) {
      // Compiling with &context makes the cached plan share this plan's context and take the
      // region-compile path, which has no epilogue or fused form.
      TensorExecutionPlan primary = compile_cpu(plan.graph_view(), plan.output_node_id);
      cached = std::make_shared<CudaExecutionPlan<T>>(
          CudaBackend{device_ordinal}.compile_in_context<T>(std::move(primary), &context));
    }
    const CudaExecutionPlan<T>& q = *cached;
    return with_cuda_state<T>(state, kStatePoisoned, [&](CudaExecutionState<T>& s) {
      const TensorNodeList& nodes = *plan.nodes;
      size_slots(s.slots, nodes.size());
      for (NodeId id = 0; id < nodes.size(); ++id) {
        const auto* input = std::get_if<ops::Input>(&nodes[id].op);
        // Same retained rule as upload_inputs: a retained input that already has a buffer is not
        // uploaded again.
        if (!input || (retained.contains(input->name) && s.slots[id])) continue;
        HostElements<T> values =
            CudaReal<T>::host_values(inputs.find(input->name)->second.storage());
        upload_cuda_input(stream, s.slots[id], s.pool, values.span(), input->name);
      }
      CudaBindings<T> bindings;
      for (const TensorNode& node : *q.plan.nodes) {
        const auto* input = std::get_if<ops::Input>(&node.op);
        if (!input) continue;
        // Names are looked up in this plan, whose slots hold the uploaded values; both plans come
        // from the same graph view.
        NodeId id = input_node_id(plan, input->name);
        bindings[input->name] = &cuda_value<T>(std::span<const CudaSlot<T>>(s.slots), id);
      }
      const TensorNode& out_node = (*q.plan.nodes)[q.plan.output_node_id];
      DeviceBuffer<T> output;
      // The output is sized by the cached plan's output node and zeroed on the stream before the
      // region run writes it.
      CUresult r = DeviceBuffer<T>::allocate(stream, element_count(out_node.shape), output);
      if (r == cuda_api::CUDA_SUCCESS) r = memset_zero_async(*stream, output);
      if (r != cuda_api::CUDA_SUCCESS)
        throw_driver_error("failed to allocate CUDA primary output", r);
      // execute_region takes the cached plan's own state lock inside this plan's state, giving the
      // order cache, this state, cached state.
      DeviceBuffer<T> result = q.execute_region(bindings, std::move(output));
      return cuda_host_tensor<T>(q.plan, q.plan.output_node_id,
                                 read_back(*stream, result, "failed to copy CUDA primary output"));
    });
  });
}

template <typename T>
DynamicTensor CudaExecutionPlan<T>::retained_input_to_host(std::string_view name) const {
  // Returns the value currently on the device for a named input: the retained upload or the last
  // one. It throws when no run has uploaded it yet.
  NodeId id = input_node_id(plan, name);
  return with_cuda_state<T>(state, kStatePoisoned, [&](CudaExecutionState<T>& s) {
    if (id >= s.slots.size() || !s.slots[id]) {
      throw Error(fmt::format("CUDA input {} has not been initialized", text::quoted(name)));
    }
    return cuda_host_tensor<T>(
        plan, id,
        read_back(*stream, *s.slots[id],
                  fmt::format("failed to copy CUDA input {} to host", text::quoted(name))));
  });
}

template <typename T>
DynamicTensor CudaExecutionPlan<T>::computed_node_to_host(NodeId node) const {
  // The node id is checked against the plan first. The slot check then separates nodes the last
  // run did not evaluate, or whose buffers were recycled or released.
  if (node >= plan.node_count()) throw Error(fmt::format("CUDA node {} does not exist", node));
  return with_cuda_state<T>(state, kStatePoisoned, [&](CudaExecutionState<T>& s) {
    if (node >= s.slots.size() || !s.slots[node]) {
      throw Error(fmt::format("CUDA node {} has not been evaluated", node));
    }
    return cuda_host_tensor<T>(plan, node,
                               read_back(*stream, *s.slots[node],
                                         fmt::format("failed to copy CUDA node {} to host", node)));
  });
}

template <typename T>
void CudaExecutionPlan<T>::sync_retained_input_to(std::string_view source_name,
                                                  const CudaExecutionPlan& target,
                                                  std::string_view target_name) const {
  // Equal state pointers mean the two plans share one state, so syncing an input onto itself does
  // nothing.
  const bool same_state = state == target.state;
  if (same_state && source_name == target_name) return;
  NodeId source_id = input_node_id(plan, source_name);
  NodeId target_id = input_node_id(target.plan, target_name);
  // Shapes must match exactly. The copy then moves from.len() elements, the source buffer's full
  // length.
  const Shape& source_shape = (*plan.nodes)[source_id].shape;
  const Shape& target_shape = (*target.plan.nodes)[target_id].shape;
  if (source_shape != target_shape) {
    throw Error(fmt::format("CUDA input {} shape {} does not match target input {} shape {}",
                            text::quoted(source_name), text::shape(source_shape),
                            text::quoted(target_name), text::shape(target_shape)));
  }
  auto copy = [&](const CudaSlots<T>& source_slots, CudaSlots<T>& target_slots) {
    if (source_id >= source_slots.size() || !source_slots[source_id]) {
      throw Error(
          fmt::format("CUDA source input {} has not been initialized", text::quoted(source_name)));
    }
    if (target_id >= target_slots.size() || !target_slots[target_id]) {
      throw Error(
          fmt::format("CUDA target input {} has not been initialized", text::quoted(target_name)));
    }
    const DeviceBuffer<T>& from = *source_slots[source_id];
    const DeviceBuffer<T>& to = *target_slots[target_id];
    const CudaContext& a = *from.stream()->context();
    const CudaContext& b = *to.stream()->context();
    // Two distinct context objects are accepted only if device, raw handle and ordinal all agree.
    if (&a != &b &&
        (a.device() != b.device() || a.raw() != b.raw() || a.ordinal() != b.ordinal())) {
      throw Error("CUDA retained-input synchronization requires the same device context");
    }
    // The copy is queued on the target plan's stream and overwrites the target's existing buffer
    // in place.
    if (CUresult r = copy_device_to_device(*target.stream, to, from, from.len());
        r != cuda_api::CUDA_SUCCESS) {
      throw_driver_error(fmt::format("failed to synchronize CUDA input {} to {}",
                                     text::quoted(source_name), text::quoted(target_name)),
                         r);
    }
  };
  // One state (a plan and its clones) is locked once: the copy runs between
  // two of its own slots.
  if (same_state) {
    with_cuda_state<T>(state, "CUDA source execution plan state lock is poisoned",
                       [&](CudaExecutionState<T>& s) { copy(s.slots, s.slots); });
    return;
  }
  // For separate states, the source lock is held while the target lock is taken. The source slot
  // is checked before the target lock is taken, and checked again inside copy.
  with_cuda_state<T>(
      state, "CUDA source execution plan state lock is poisoned", [&](CudaExecutionState<T>& s) {
        if (source_id >= s.slots.size() || !s.slots[source_id]) {
          throw Error(fmt::format("CUDA source input {} has not been initialized",
                                  text::quoted(source_name)));
        }
        with_cuda_state<T>(target.state, "CUDA target execution plan state lock is poisoned",
                           [&](CudaExecutionState<T>& t) { copy(s.slots, t.slots); });
      });
}

template <typename T>
void CudaExecutionPlan<T>::synchronize() const {
  // Blocks until every piece of work queued on the plan's stream has finished, and throws on a
  // driver failure.
  if (CUresult r = stream->synchronize(); r != cuda_api::CUDA_SUCCESS) {
    throw_driver_error("failed to synchronize CUDA execution plan", r);
  }
}

template <typename T>
uint64_t CudaExecutionPlan<T>::device_buffer_count() const {
  if (primary_plan->is_poisoned()) throw Error("CUDA primary plan cache lock is poisoned");
  // Cache, then state, then the primary plan's own cache and state: the
  // count is taken while this plan's state is held, so no run of this plan
  // or its clones falls between its two halves.
  return primary_plan->with([&](std::shared_ptr<CudaExecutionPlan<T>>& cached) {
    return with_cuda_state<T>(state, kStatePoisoned, [&](CudaExecutionState<T>& s) {
      // Counts pooled buffers, occupied slots and, recursively, the cached primary plan's buffers.
      // Buffers of the Cond branch and host-loop plans are not included.
      uint64_t held = s.pool.buffer_count();
      for (const CudaSlot<T>& slot : s.slots) held += slot ? 1 : 0;
      return held + (cached ? cached->device_buffer_count() : 0);
    });
  });
}

// ---- compilation ----

template <typename T>
CudaExecutionPlan<T> CudaBackend::compile_in_context(TensorExecutionPlan plan,
                                                     const SharedCudaContext* parent) const {
  // Refusals come first, then driver and NVRTC availability, all before any context is created.
  if (auto refusal = validate_cuda_plan(plan)) throw Error(std::move(refusal->message));
  ensure_cuda_driver_available();
  ensure_nvrtc_runtime_available();
  const TensorNodeList& nodes = *plan.nodes;
  bool has_cond = false;
  for (const TensorNode& node : nodes) {
    if (const auto* region = std::get_if<ops::Region>(&node.op)) {
      has_cond = has_cond || std::holds_alternative<region_kind::Cond>(region->region->kind);
    }
  }
  const bool region_compile = parent != nullptr;

  CudaExecutionPlan<T> p;
  // The fixed matmul-bias-tanh form is tried only at top level and only when the plan has no Cond.
  if (!has_cond && !region_compile) p.epilogue = cuda_matmul_bias_tanh_epilogue(plan);
  std::vector<TensorFusionRegion> regions = plan.fusion_regions();
  std::set<NodeId> host_driven = host_loop::cuda_host_driven_nodes(plan);

  std::string text;
  // The fused form needs a top-level compile, the plan's fused flag, and an output node in range
  // that is not an Input. If cuda_source throws Error, the general program is built instead.
  if (!region_compile && plan.fused_elementwise_output && plan.output_node_id < nodes.size() &&
      !std::holds_alternative<ops::Input>(nodes[plan.output_node_id].op)) {
    try {
      text = plan.cuda_source() + optimizer::cuda_optimizer_source();
      p.fused_elementwise = true;
    } catch (const Error&) {
      text.clear();  // the general program serves instead
    }
  }
  // Every kernel of the plan goes into one source and so one module: the fused or general program,
  // the epilogue kernel, and one kernel per fusion region.
  if (!p.fused_elementwise) text = cuda_program_source(plan, host_driven);
  if (p.epilogue) text += cuda_matmul_bias_tanh_source();
  for (const TensorFusionRegion& region : regions) text += plan.cuda_fusion_region_source(region);
  p.fused_region_count = regions.size();

  // Region compiles share the parent's context. Top-level compiles retain the device's primary
  // context.
  if (region_compile) {
    p.context = *parent;
  } else if (CUresult r = CudaContext::create(device_ordinal, p.context);
             r != cuda_api::CUDA_SUCCESS) {
    throw_driver_error("failed to create CUDA context", r);
  }
  // All work of the plan is queued on the context's default stream.
  p.stream = DeviceStream::default_stream(p.context);
  text = CudaReal<T>::program_source(std::move(text));
  std::string ptx = nvrtc_compile_ptx(text);
  if (CUresult r = CudaModule::load(p.context, ptx, p.module); r != cuda_api::CUDA_SUCCESS) {
    throw Error(fmt::format("failed to load CUDA device program: {}", module_load_error_text(r)));
  }
  // BLAS and solver handles are optional; when the stream cannot provide them the fields keep
  // their defaults.
  if (auto blas = cuda_blas(p.stream)) p.blas = std::move(*blas);
  if (auto solver = cuda_solver<T>(p.stream)) p.solver = std::move(*solver);

  // Each Cond node gets both branches compiled recursively in this plan's context. A branch error
  // is rethrown with the Cond node's id.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    const auto* cond = region ? std::get_if<region_kind::Cond>(&region->region->kind) : nullptr;
    if (!cond) continue;
    auto branch = [&](bool on_true) {
      try {
        return compile_in_context<T>(cond_branch_plan(*cond->branches, on_true), &p.context);
      } catch (const Error& error) {
        throw Error(fmt::format("CUDA Cond node {} region cannot lower: {}", id, error.what()));
      }
    };
    CudaExecutionPlan<T> on_true = branch(true);
    CudaExecutionPlan<T> on_false = branch(false);
    p.cond_branches.emplace(id, CudaCondBranches<T>{std::move(on_true), std::move(on_false)});
  }
  p.host_loops = compile_cuda_host_loops<T>(*this, p.context, plan, host_driven);

  CudaExecutionState<T> initial;
  // The pool's capacity comes from cuda_pool_frontier_budget of the plan.
  initial.pool.capacity = cuda_pool_frontier_budget(plan);
  // State, primary cache, upload counter and walk are held by shared_ptr, so every copy of this
  // plan shares them.
  p.state = std::make_shared<PoisonLock<CudaExecutionState<T>>>("CUDA execution plan state",
                                                                std::move(initial));
  p.primary_plan = std::make_shared<PoisonLock<std::shared_ptr<CudaExecutionPlan<T>>>>(
      "CUDA primary plan cache");
  p.constant_uploads = std::make_shared<std::atomic<uint64_t>>(0);
  p.walk = std::make_shared<const CudaProgramWalk>(CudaProgramWalk::of(plan));
  p.device_ordinal = device_ordinal;
  // The plan is moved in last, after every step that reads its nodes.
  p.plan = std::move(plan);
  return p;
}

CudaExecutionPlan<double> CudaBackend::compile_float64(TensorExecutionPlan plan) const {
  // The float64 check runs before the shared compile path, which has no knowledge of it.
  if (auto refusal = validate_cuda_float64_plan(plan)) throw Error(std::move(refusal->message));
  return compile_in_context<double>(std::move(plan), nullptr);
}

// Both element types are instantiated here, since the member definitions live only in this file.
template class CudaExecutionPlan<float>;
template class CudaExecutionPlan<double>;
template CudaExecutionPlan<float> CudaBackend::compile_in_context<float>(
    TensorExecutionPlan, const SharedCudaContext*) const;
template CudaExecutionPlan<double> CudaBackend::compile_in_context<double>(
    TensorExecutionPlan, const SharedCudaContext*) const;

}  // namespace karvel::tensor_ir::cuda
