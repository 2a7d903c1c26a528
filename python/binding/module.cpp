#include "binding/module.h"

namespace karvel::binding {

void ModuleBuilder::add(const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module_);  // borrowed
  if (!dict) throw Error::fetch();
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (!all) {
    Object list = check(PyList_New(0));
    check_status(PyDict_SetItemString(dict, "__all__", list.get()));
    all = list.get();
  } else if (!PyList_Check(all)) {
    throw Error::with_message(PyExc_TypeError, "module __all__ is not a list");
  }
  Object text = check(PyUnicode_InternFromString(name));
  check_status(PyList_Append(all, text.get()));
  set_attribute(name, value);
}

void ModuleBuilder::set_attribute(const char* name, PyObject* value) {
  check_status(PyObject_SetAttrString(module_, name, value));
}

Object ModuleBuilder::make_function(const PyMethodDef& definition) {
  Object module_name = check(PyModule_GetNameObject(module_));
  return check(
      PyCFunction_NewEx(const_cast<PyMethodDef*>(&definition), module_, module_name.get()));
}

void ModuleBuilder::add_function(const PyMethodDef& definition) {
  Object function = make_function(definition);
  add(definition.ml_name, function.get());
}

}  // namespace karvel::binding
