// Conversions of `Tensor` to Python values: flat lists, the float and truth
// conversions, and (through the interop routines) nested lists, single items,
// NumPy arrays, the buffer export and the repr.

#include <fmt/format.h>

#include <vector>

#include "dtype.h"
#include "interop.h"
#include "repr.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_methods.h"

namespace karvel::python {
namespace {

std::vector<double> to_flat_list(const PyTensor& self) {
  return self.storage.to_vec();
}

double to_float(const PyTensor& self) {
  if (self.element_count() != 1) {
    throw TypeError(
        fmt::format("only single-element tensors can be converted to a Python float, got shape {}",
                    text::shape(self.shape)));
  }
  return self.storage.get(0);
}

PyObject* float_slot(PyObject* self) noexcept {
  return binding::unary<&to_float>(self);
}

// The class has no integer conversion, but without this slot the
// interpreter's int() would fall back to the buffer export and parse the
// element bytes as decimal text, so a float64 whose bytes spell digits
// would convert to an unrelated integer. Refuse as for a plain object.
PyObject* int_slot(PyObject* self) noexcept {
  PyErr_Format(
      PyExc_TypeError,
      "int() argument must be a string, a bytes-like object or a real number, not '%.200s'",
      Py_TYPE(self)->tp_name);
  return nullptr;
}

bool truth(const PyTensor& self) {
  // A float tensor's truth is that of a plain object.
  if (self.dtype != tensor_ir::TensorDType::Bool) return true;
  if (self.element_count() != 1) {
    throw Error(fmt::format(
        "the truth value of a bool tensor with shape {} is ambiguous; use .any() or .all()",
        text::shape(self.shape)));
  }
  return self.storage.get(0) != 0.0;
}

int bool_slot(PyObject* self) noexcept {
  return binding::guard(-1, [&] {
    const PyTensor& tensor = binding::unwrap<PyTensor>(self);
    return truth(tensor) ? 1 : 0;
  });
}

binding::Object item(const PyTensor& self) {
  const auto elements = self.storage.to_f64();
  return interop::single_item(self.shape, elements.span(), self.dtype);
}

binding::Object tolist(const PyTensor& self) {
  const auto elements = self.storage.to_f64();
  return interop::nested_list(self.shape, elements.span(), self.dtype);
}

// numpy.asarray over a read-only memoryview of the tensor's own buffer.
binding::Object numpy_view(PyObject* self, binding::Object& numpy) {
  numpy = binding::check(PyImport_ImportModule("numpy"));
  binding::Object view = binding::check(PyMemoryView_FromObject(self));
  binding::Object asarray = binding::check(PyObject_GetAttrString(numpy.get(), "asarray"));
  return binding::check(PyObject_CallOneArg(asarray.get(), view.get()));
}

binding::Object numpy(PyObject* self) {
  binding::Object module;
  return numpy_view(self, module);
}

binding::Object array(PyObject* self, PyObject* dtype, std::optional<bool> copy) {
  binding::Object module;
  binding::Object array = numpy_view(self, module);
  if (dtype && dtype != Py_None) {
    binding::Object make_dtype = binding::check(PyObject_GetAttrString(module.get(), "dtype"));
    binding::Object wanted = binding::check(PyObject_CallOneArg(make_dtype.get(), dtype));
    binding::Object have = binding::check(PyObject_GetAttrString(array.get(), "dtype"));
    const int same =
        binding::check_status(PyObject_RichCompareBool(have.get(), wanted.get(), Py_EQ));
    if (!same) {
      if (copy && !*copy) {
        binding::Object text = binding::check(PyObject_Str(wanted.get()));
        const PyTensor& tensor = binding::unwrap<PyTensor>(self);
        throw Error(fmt::format("cannot convert a {} tensor to {} without a copy (copy=False)",
                                dtype_repr(tensor.dtype), binding::utf8(text.get())));
      }
      return binding::check(PyObject_CallMethod(array.get(), "astype", "O", wanted.get()));
    }
  }
  if (copy && *copy) return binding::check(PyObject_CallMethod(array.get(), "copy", nullptr));
  return array;
}

int get_buffer_slot(PyObject* self, Py_buffer* view, int flags) noexcept {
  const PyTensor* tensor = as_tensor(self);
  if (!tensor) {
    PyErr_SetString(PyExc_BufferError, "not a Tensor");
    return -1;
  }
  return interop::get_buffer(self, view, flags, tensor->shape, tensor->storage);
}

binding::Object tensor_text(const PyTensor& self) {
  return repr::tensor_repr(self.shape, self.storage);
}

std::optional<tensor_ir::TensorDType> dtype_of(const PyDType* dtype) {
  if (!dtype) return std::nullopt;
  return dtype->dtype();
}

binding::Object from_buffer(PyObject* value, const PyDType* dtype) {
  std::optional<tensor_ir::DynamicTensor> imported =
      interop::tensor_from_buffer(value, dtype_of(dtype));
  if (!imported) return binding::none();
  return make_tensor(PyTensor::from_dynamic_tensor(std::move(*imported)));
}

PyTensor from_nested(PyObject* value, const PyDType* dtype) {
  return PyTensor::from_dynamic_tensor(interop::tensor_from_nested(value, dtype_of(dtype)));
}

}  // namespace

namespace tensor_methods {

void add_conversions(Tables& tables) {
  auto& m = tables.methods;
  m.push_back(
      binding::method<&item>("item($self)\n--\n\n"
                             "The single element as a Python `float` (or `bool` for `bool`\n"
                             "tensors); any shape with exactly one element is accepted."));
  m.push_back(binding::method<&tolist>(
      "tolist($self)\n--\n\n"
      "Nested Python lists (a bare scalar for rank 0); `bool` tensors give\n"
      "Python `bool`s."));
  m.push_back(binding::method<&to_flat_list>("to_flat_list($self)\n--\n\n"));
  m.push_back(binding::method<&numpy>(
      "numpy($self)\n--\n\n"
      "A read-only NumPy array sharing physical storage for every dtype. Imports NumPy\n"
      "on first use; `numpy.array(tensor)` gives a writable copy."));
  m.push_back(binding::method<&array>(
      "__array__($self, dtype=None, copy=None)\n--\n\n"
      "NumPy's array protocol, for NumPy 1.x (`dtype` only) and 2.x\n"
      "(`copy`). Without a dtype change the result is the read-only export\n"
      "(`copy=True` copies it into a writable array); a dtype change gives\n"
      "a fresh writable array, and with `copy=False` raises `ValueError` as\n"
      "NumPy does. Implemented with `asarray` and `astype` only, because\n"
      "NumPy 1.x's `asarray` has no `copy` keyword."));
  m.push_back(binding::static_method<&from_buffer>(
      "_from_buffer(value, dtype=None)\n--\n\n"
      "Backend of `karvel.array` for buffer-protocol objects; `None` when\n"
      "`value` has no buffer (see `interop::tensor_from_buffer`)."));
  m.push_back(binding::static_method<&from_nested>(
      "_from_nested(value, dtype=None)\n--\n\n"
      "Backend of `karvel.array` for Python scalars and nested lists/tuples\n"
      "(see `interop::tensor_from_nested`)."));
  tables.slots.push_back(binding::slot(Py_bf_getbuffer, &get_buffer_slot));
  tables.slots.push_back(binding::slot(Py_bf_releasebuffer, &interop::release_buffer));
  tables.slots.push_back(binding::slot(Py_tp_repr, &binding::unary<&tensor_text>));
  tables.slots.push_back(binding::slot(Py_nb_float, &float_slot));
  tables.slots.push_back(binding::slot(Py_nb_int, &int_slot));
  tables.slots.push_back(binding::slot(Py_nb_bool, &bool_slot));
}

}  // namespace tensor_methods
}  // namespace karvel::python
