// `Adam` (host moments in float64, one element update per parameter element)
// and `sum_gradients` over the eager tensor's addition. The update itself
// lives in core/optim; this file reads the dicts in the documented order.

#include "optim.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "optim/adam.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor/eager_ops.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor::PyTensor;

struct PyAdam {
  optim::HostAdam adam;
  static const binding::ClassDef& python_class();
};

// An argument that must be a dict (checked when converted, read afterwards).
struct Dict {
  PyObject* dict;
};
// An argument that must be a list.
struct List {
  PyObject* list;
};

}  // namespace
}  // namespace karvel::python

namespace karvel::binding {
template <>
struct Converter<python::Dict> {
  static python::Dict convert(PyObject* object) {
    if (!PyDict_Check(object)) throw_conversion_error(object, "dict");
    return python::Dict{object};
  }
};
template <>
struct Converter<python::List> {
  static python::List convert(PyObject* object) {
    if (!PyList_Check(object)) throw_conversion_error(object, "list");
    return python::List{object};
  }
};
}  // namespace karvel::binding

namespace karvel::python {
namespace {

const PyTensor& tensor_value(PyObject* value) {
  const PyTensor* tensor = as_tensor(value);
  if (!tensor) binding::throw_conversion_error(value, "Tensor");
  return *tensor;
}

// The value under `name` in `dict`, or null.
PyObject* lookup(PyObject* dict, std::string_view name) {
  Object key = binding::str(name);
  PyObject* value = PyDict_GetItemWithError(dict, key.get());
  if (!value && PyErr_Occurred()) throw binding::Error::fetch();
  return value;
}

[[noreturn]] void missing_gradient(std::string_view name) {
  throw Error(fmt::format("missing gradient for {}", text::quoted(name)));
}

// Walks a dict with PyDict_Next; user code run meanwhile (key hashing or
// comparison) must not change it under the walk.
template <typename F>
void for_each_item(PyObject* dict, F&& body) {
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    Object held_key = Object::borrow(key);
    Object held_value = Object::borrow(value);
    body(held_key.get(), held_value.get());
    if (PyDict_GET_SIZE(dict) != size) throw Panic("dictionary changed size during iteration");
  }
}

Object adam_new(double learning_rate, double beta1, double beta2, double epsilon) {
  return binding::make_instance<PyAdam>(
      PyAdam{optim::HostAdam(learning_rate, beta1, beta2, epsilon)});
}

Object adam_step(PyAdam& self, Dict parameters, Dict gradients) {
  // Every entry is checked before anything changes.
  std::vector<optim::AdamEntry> entries;
  for_each_item(parameters.dict, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) binding::throw_conversion_error(key, "str");
    const PyTensor& parameter = tensor_value(value);
    std::string name(binding::utf8(key));
    PyObject* gradient = lookup(gradients.dict, name);
    if (!gradient) missing_gradient(name);
    optim::AdamEntry entry{std::move(name), parameter.to_dynamic_tensor(),
                           tensor_value(gradient).to_dynamic_tensor()};
    self.adam.check(entry);
    entries.push_back(std::move(entry));
  });
  auto updated = self.adam.step(entries);
  Object dict = binding::check(PyDict_New());
  for (auto& [name, value] : updated) {
    Object tensor = make_tensor(PyTensor::from_dynamic_tensor(std::move(value)));
    binding::check_status(PyDict_SetItem(dict.get(), binding::str(name).get(), tensor.get()));
  }
  return dict;
}

Object sum_gradients(List gradient_sets, std::optional<std::vector<std::string>> parameter_names) {
  Py_ssize_t count = PyList_GET_SIZE(gradient_sets.list);
  if (count == 0) throw Error("sum_gradients requires at least one gradient dictionary");
  auto item = [&](Py_ssize_t i) {
    Object set = Object::borrow(PyList_GET_ITEM(gradient_sets.list, i));
    if (!PyDict_Check(set.get())) binding::throw_conversion_error(set.get(), "dict");
    return set;
  };
  Object first = item(0);
  bool names_from_first = !parameter_names.has_value();
  std::vector<std::string> names;
  if (parameter_names) {
    names = std::move(*parameter_names);
  } else {
    for_each_item(first.get(), [&](PyObject* key, PyObject*) {
      if (!PyUnicode_Check(key)) binding::throw_conversion_error(key, "str");
      names.emplace_back(binding::utf8(key));
    });
  }
  std::map<std::string, PyTensor, std::less<>> sums;
  for (const std::string& name : names) {
    PyObject* value = lookup(first.get(), name);
    if (!value) missing_gradient(name);
    sums.insert_or_assign(name, tensor_value(value));
  }
  const tensor_trace::TracedBinary add{tensor_trace::TracedBinary::Arithmetic{"add"}};
  // The list may change while user code runs: its length is read afresh.
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(gradient_sets.list); ++i) {
    Object set = item(i);
    if (names_from_first && PyDict_GET_SIZE(set.get()) != static_cast<Py_ssize_t>(names.size())) {
      throw Error("gradient dictionaries must have identical keys");
    }
    for (auto& [name, sum] : sums) {
      PyObject* value = lookup(set.get(), name);
      if (!value) missing_gradient(name);
      sum = tensor::binary_op(sum, tensor_value(value), tensor_ir::EagerKernel::Add{}, add);
    }
  }
  Object dict = binding::check(PyDict_New());
  for (auto& [name, sum] : sums) {
    Object tensor = make_tensor(std::move(sum));
    binding::check_status(PyDict_SetItem(dict.get(), binding::str(name).get(), tensor.get()));
  }
  return dict;
}

constexpr const char* kAdamDoc =
    "Adam(learning_rate=1e-3, beta1=0.9, beta2=0.999, epsilon=1e-8)\n--\n\n";

}  // namespace

const binding::ClassDef& PyAdam::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Adam";
    d.doc = kAdamDoc;
    d.constructor = binding::constructor<&adam_new>(kAdamDoc);
    d.methods = {binding::method<&adam_step>("step($self, parameters, gradients)\n--\n\n")};
    return d;
  }();
  return definition;
}

void register_optim(binding::ModuleBuilder& module) {
  module.add_class<PyAdam>();
  module.add_function(binding::function<&sum_gradients>(
      "sum_gradients(gradient_sets, parameter_names=None)\n--\n\n"));
}

}  // namespace karvel::python
