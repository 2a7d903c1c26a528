/*
 * Places objects on a module, in two ways: `add` keeps the module's `__all__` list in step with
 * the attributes it sets, and `set_attribute` sets an attribute without listing it. `__all__` is
 * created as an empty list the first time `add` needs it. Functions are built from method
 * definitions, bound to the module and its name, then added under their own `ml_name`.
 */
#include "binding/module.h"

#include <vector>

namespace karvel::binding {

void ModuleBuilder::add(const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module_);  // borrowed
  if (!dict) throw Error::fetch();
  // Held for the append: making the name may run the collector.
  Object all = Object::borrow(PyDict_GetItemString(dict, "__all__"));
  if (!all) {
    // The new list is stored in the dict before anything is appended, so a later `add` finds it.
    all = check(PyList_New(0));
    check_status(PyDict_SetItemString(dict, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    throw Error::with_message(PyExc_TypeError, "module __all__ is not a list");
  }
  Object text = check(PyUnicode_InternFromString(name));
  check_status(PyList_Append(all.get(), text.get()));
  set_attribute(name, value);
}

void ModuleBuilder::set_attribute(const char* name, PyObject* value) {
  check_status(PyObject_SetAttrString(module_, name, value));
}

Object ModuleBuilder::make_function(const PyMethodDef& definition) {
  Object module_name = check(PyModule_GetNameObject(module_));
  // CPython keeps the `PyMethodDef` pointer, so the definition must outlive the function object.
  return check(
      PyCFunction_NewEx(const_cast<PyMethodDef*>(&definition), module_, module_name.get()));
}

void ModuleBuilder::add_function(const PyMethodDef& definition) {
  Object function = make_function(definition);
  add(definition.ml_name, function.get());
}

void ModuleBuilder::add_functions(std::initializer_list<const PyMethodDef*> definitions) {
  std::vector<Object> functions;
  functions.reserve(definitions.size());
  for (const PyMethodDef* definition : definitions) functions.push_back(make_function(*definition));
  // `index` follows the second loop in the same order as the first, pairing each definition with
  // its made function.
  size_t index = 0;
  for (const PyMethodDef* definition : definitions) {
    add(definition->ml_name, functions[index++].get());
  }
}

}  // namespace karvel::binding
