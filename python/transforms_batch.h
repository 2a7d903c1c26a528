#pragma once
// The batch-specialisation callables: each traces its function once per
// observed batch size (core/transforms/batch.h keeps the cache) and runs the
// specialisation of the call's batch size.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "transforms.h"
#include "transforms/batch.h"

namespace karvel::python {

// What every batch callable holds besides its cache.
struct BatchFrame {
  std::vector<std::string> input_names;
  transforms::BatchInAxes in_axes;
  binding::Object function;
};

// The common steps of a call: convert the dict, read the signature, check
// the fixed non-batch shapes, find or build the specialisation (`build`
// takes the trace of a miss), run it (`run` takes the entry and the values)
// and fix the non-batch shapes once a call succeeded.
template <typename Entry, typename Build, typename Run>
binding::Object run_batch_call(const BatchFrame& frame, transforms::BatchCache<Entry>& cache,
                               const TensorDict& values, Build&& build, Run&& run) {
  TensorValueMap inputs = extract_tensor_map(values);
  transforms::BatchSignature signature = transforms::batch_specialization_signature(
      inputs, frame.input_names, frame.in_axes, cache.function_name());
  cache.check_static_shapes(signature.static_shapes);
  const Entry* entry = cache.find_or_check_capacity(signature.batch_size);
  bool fresh = false;
  if (!entry) {
    TensorTraceResult traced =
        trace_tensor_python_function(frame.function.get(), std::move(signature.input_specs));
    Entry built = build(traced);
    entry = &cache.insert(signature.batch_size, std::move(built));
    fresh = true;
  }
  try {
    binding::Object result = run(*entry, std::move(inputs));
    cache.commit_static_shapes(std::move(signature.static_shapes));
    return result;
  } catch (...) {
    // Until a call has succeeded nothing is fixed: a specialisation built by
    // a failing first call would otherwise pin its non-batch shapes to its
    // batch size.
    if (fresh && !cache.static_shapes()) cache.erase(signature.batch_size);
    throw;
  }
}

namespace batch_getters {
template <typename T>
uint64_t max_specializations(const T& self) {
  return self.cache.max_specializations();
}
template <typename T>
uint64_t specialization_count(const T& self) {
  return self.cache.specialization_count();
}
}  // namespace batch_getters

// The class of a batch callable `T` whose call is `Call`: every one reads
// its cache's limit and size the same way.
template <typename T, auto Call>
binding::ClassDef batch_class(const char* name) {
  binding::ClassDef d;
  d.name = name;
  d.single_thread = true;
  d.call = binding::call<Call>("__call__($self, values)\n--\n\n");
  d.getters = {binding::getter<&batch_getters::max_specializations<T>>("max_specializations"),
               binding::getter<&batch_getters::specialization_count<T>>("specialization_count")};
  return d;
}

// TensorBatchJitFunction, TensorBatchValueAndGradFunction.
void register_cpu_batch_classes(binding::ModuleBuilder& module);
const PyMethodDef& tensor_jit_batch_fn_definition();
const PyMethodDef& tensor_value_and_grad_batch_fn_definition();

}  // namespace karvel::python
