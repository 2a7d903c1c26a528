// Test hooks over the data exchange routines (python/interop), reachable
// from Python before a tensor class wraps them: imports are described as
// (shape, dtype code, values, storage address), and `ExportProbe` exports a
// host tensor through the same get/release buffer routines a tensor uses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "interop.h"
#include "repr.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace {

using karvel::binding::Object;
using karvel::tensor_ir::DynamicTensor;
using karvel::tensor_ir::HostTensorStorage;
using karvel::tensor_ir::TensorDType;
namespace binding = karvel::binding;
namespace interop = karvel::python::interop;

std::optional<TensorDType> dtype_of(std::optional<int64_t> code) {
  if (!code) return std::nullopt;
  return static_cast<TensorDType>(*code);
}

Object describe(const DynamicTensor& tensor) {
  std::vector<double> values = tensor.storage().to_vec();
  const void* address =
      std::visit([](const auto& list) -> const void* { return list.values.data(); },
                 tensor.storage().variant());
  return binding::check(
      Py_BuildValue("(NiNK)", binding::to_python(tensor.shape()).release(),
                    static_cast<int>(tensor.dtype()), binding::to_python(values).release(),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address))));
}

Object from_buffer(PyObject* value, std::optional<int64_t> dtype) {
  std::optional<DynamicTensor> tensor = interop::tensor_from_buffer(value, dtype_of(dtype));
  if (!tensor) return binding::none();
  return describe(*tensor);
}

Object from_nested(PyObject* value, std::optional<int64_t> dtype) {
  return describe(interop::tensor_from_nested(value, dtype_of(dtype)));
}

Object to_list(std::vector<uint64_t> shape, std::vector<double> values, int64_t dtype) {
  return interop::nested_list(shape, values, static_cast<TensorDType>(dtype));
}

Object single_item(std::vector<uint64_t> shape, std::vector<double> values, int64_t dtype) {
  return interop::single_item(shape, values, static_cast<TensorDType>(dtype));
}

DynamicTensor make_tensor(std::vector<uint64_t> shape, std::vector<double> values, int64_t dtype) {
  return DynamicTensor::from_storage(
      std::move(shape),
      HostTensorStorage::from_f64(std::move(values), static_cast<TensorDType>(dtype)));
}

Object tensor_repr(std::vector<uint64_t> shape, std::vector<double> values, int64_t dtype) {
  return karvel::python::repr::tensor_repr(make_tensor(std::move(shape), std::move(values), dtype));
}

// A host tensor that exports its storage like a tensor does.
struct ExportProbe {
  DynamicTensor tensor;
  static const binding::ClassDef& python_class();
};

int probe_get_buffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  const DynamicTensor& tensor = binding::instance_of<ExportProbe>(self)->tensor;
  return interop::get_buffer(self, view, flags, tensor.shape(), tensor.storage());
}

// Holders of the probe's element list: the probe itself plus one per open view.
int64_t probe_holders(const ExportProbe& self) {
  return self.tensor.storage().use_count();
}

// The address of the probe's first element, to check that exports share it.
uint64_t probe_address(const ExportProbe& self) {
  return reinterpret_cast<uintptr_t>(
      std::visit([](const auto& list) -> const void* { return list.values.data(); },
                 self.tensor.storage().variant()));
}

const binding::ClassDef& ExportProbe::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "ExportProbe";
    d.methods = {binding::method<&probe_holders>("holders($self)\n--\n\n"),
                 binding::method<&probe_address>("address($self)\n--\n\n")};
    d.slots = {
        binding::slot(Py_bf_getbuffer, &probe_get_buffer),
        binding::slot(Py_bf_releasebuffer, &interop::release_buffer),
    };
    return d;
  }();
  return definition;
}

ExportProbe export_probe(std::vector<uint64_t> shape, std::vector<double> values, int64_t dtype) {
  return ExportProbe{make_tensor(std::move(shape), std::move(values), dtype)};
}

// Calls the export with chosen flags and, on success, releases the view
// again; returns (ndim, shape or None, strides or None, format or None, len).
Object export_with_flags(PyObject* probe, int flags) {
  Py_buffer view{};
  binding::check_status(PyObject_GetBuffer(probe, &view, flags));
  auto tuple_of = [](const Py_ssize_t* values, int n) -> Object {
    if (values == nullptr) return binding::none();
    Object tuple = binding::check(PyTuple_New(n));
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, PyLong_FromSsize_t(values[i]));
    return tuple;
  };
  Object result = binding::check(Py_BuildValue(
      "(iNNNn)", view.ndim, tuple_of(view.shape, view.ndim).release(),
      tuple_of(view.strides, view.ndim).release(),
      view.format ? binding::str(view.format).release() : binding::none().release(), view.len));
  PyBuffer_Release(&view);
  return result;
}

// The null-view refusal, which no Python consumer can reach.
void export_to_null_view(PyObject* probe) {
  const DynamicTensor& tensor = binding::unwrap<ExportProbe>(probe).tensor;
  if (interop::get_buffer(probe, nullptr, PyBUF_SIMPLE, tensor.shape(), tensor.storage()) < 0) {
    throw binding::Error::fetch();
  }
}

// A one-dimensional buffer with any format text and item size, for the
// formats and layouts no common exporter produces.
struct RawExporter {
  std::string data;
  std::string format;
  Py_ssize_t item_size;
  Py_ssize_t extent;
  static const binding::ClassDef& python_class();
};

int raw_get_buffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  RawExporter& raw = *binding::instance_of<RawExporter>(self);
  view->buf = raw.data.data();
  view->obj = Py_NewRef(self);
  view->len = static_cast<Py_ssize_t>(raw.data.size());
  view->itemsize = raw.item_size;
  view->readonly = 1;
  view->ndim = 1;
  view->format = raw.format.data();
  view->shape = &raw.extent;
  view->strides = &raw.item_size;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

const binding::ClassDef& RawExporter::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "RawExporter";
    d.slots = {binding::slot(Py_bf_getbuffer, &raw_get_buffer)};
    return d;
  }();
  return definition;
}

RawExporter raw_exporter(PyObject* bytes, std::string format, int64_t item_size) {
  if (!PyBytes_Check(bytes)) binding::throw_conversion_error(bytes, "bytes");
  std::string data(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  const auto extent = static_cast<Py_ssize_t>(data.size()) / item_size;
  return RawExporter{std::move(data), std::move(format), item_size, extent};
}

}  // namespace

void register_interop_hooks(binding::ModuleBuilder& module) {
  module.add_function(binding::function<&from_buffer>("from_buffer(value, dtype=None)\n--\n\n"));
  module.add_function(binding::function<&from_nested>("from_nested(value, dtype=None)\n--\n\n"));
  module.add_function(binding::function<&to_list>("to_list(shape, values, dtype)\n--\n\n"));
  module.add_function(binding::function<&single_item>("single_item(shape, values, dtype)\n--\n\n"));
  module.add_function(binding::function<&tensor_repr>("tensor_repr(shape, values, dtype)\n--\n\n"));
  module.add_class<RawExporter>();
  module.add_function(
      binding::function<&raw_exporter>("raw_exporter(data, format, item_size)\n--\n\n"));
  module.add_class<ExportProbe>();
  module.add_function(
      binding::function<&export_probe>("export_probe(shape, values, dtype)\n--\n\n"));
  module.add_function(
      binding::function<&export_with_flags>("export_with_flags(probe, flags)\n--\n\n"));
  module.add_function(
      binding::function<&export_to_null_view>("export_to_null_view(probe)\n--\n\n"));
}
