#pragma once
// Filling a module object: the two ways of placing an object on it.

#include <initializer_list>

#include "binding/class.h"
#include "binding/function.h"
#include "binding/object.h"

namespace karvel::binding {

class ModuleBuilder {
 public:
  explicit ModuleBuilder(PyObject* module) : module_(module) {}
  PyObject* module() const { return module_; }

  // Appends `name` to the module's `__all__` (made as an empty list when
  // missing; TypeError when it is not a list), then sets the attribute.
  void add(const char* name, PyObject* value);
  // Sets the attribute only.
  void set_attribute(const char* name, PyObject* value);

  // A built-in function bound to this module.
  Object make_function(const PyMethodDef& definition);
  // Makes the function and adds it under its own name.
  void add_function(const PyMethodDef& definition);
  // Makes every function first, then adds them in order: a failure while
  // making one registers none of the group, and a failure while adding one
  // leaves the rest unregistered (the objects made are released either way).
  void add_functions(std::initializer_list<const PyMethodDef*> definitions);
  // Builds T's type object if needed and adds it under its class name.
  template <Bound T>
  void add_class() {
    add(T::python_class().name, reinterpret_cast<PyObject*>(type<T>()));
  }

 private:
  PyObject* module_;
};

}  // namespace karvel::binding
