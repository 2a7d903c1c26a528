// The `TraceTensor` members that read index, shape and index-list arguments
// with the parsers the eager tensor shares: reshape, gather, scatter_add and
// `__getitem__`.

#include "tensor_trace_internal.h"

namespace karvel::python {

void append_tracer_indexing_methods(std::vector<PyMethodDef>& methods) {}

void append_tracer_indexing_slots(std::vector<PyType_Slot>& slots) {}

}  // namespace karvel::python
