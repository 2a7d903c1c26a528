// The graph surgery of `TensorTraceGraph` for the transforms layer: host
// evaluation, symbolic derivative graphs, inlining, custom rules and
// compilation.

#include "tensor_trace_internal.h"

namespace karvel::python {

void append_graph_methods(std::vector<PyMethodDef>& methods) {}

void append_result_methods(std::vector<PyMethodDef>& methods) {}

void append_tracer_staging_methods(std::vector<PyMethodDef>& methods) {}

}  // namespace karvel::python
