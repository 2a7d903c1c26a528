#pragma once
// Pieces of the tracing classes defined in separate sources: the graph
// methods of evaluation, derivative graphs, inlining, custom rules and
// compilation, and the methods they add to `TensorTraceResult`.

#include <vector>

#include "binding/binding.h"

namespace karvel::python {

// Evaluation, symbolic derivative, inlining, custom-rule and compile methods
// of `TensorTraceGraph` (tensor_trace_staging.cpp).
void append_graph_methods(std::vector<PyMethodDef>& methods);
// symbolic_jvp, symbolic_vjp, compile_cpu, compile_mlx of `TensorTraceResult`.
void append_result_methods(std::vector<PyMethodDef>& methods);
// symbolic_vjp, symbolic_jvp and the compile methods of `TraceTensor`.
void append_tracer_staging_methods(std::vector<PyMethodDef>& methods);
// reshape, gather, scatter_add of `TraceTensor` and its `__getitem__` slot,
// which share the eager tensor's argument parsers (trace_tensor_indexing.cpp).
void append_tracer_indexing_methods(std::vector<PyMethodDef>& methods);
void append_tracer_indexing_slots(std::vector<PyType_Slot>& slots);

}  // namespace karvel::python
