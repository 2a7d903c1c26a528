#pragma once
// Python classes that hold one C++ value.
//
// A C++ type `T` becomes a Python class by declaring
//
//   static const binding::ClassDef& python_class();
//
// which describes the class (name, docstring, constructor, methods, getters,
// slots). The type object is built from that description with
// `PyType_FromSpec` the first time it is needed and then kept for the life of
// the process. Instances hold the value in place; a class without a
// constructor cannot be called from Python (TypeError), and instances have no
// `__dict__`, so no attribute outside the description can be set.

#include <concepts>
#include <new>
#include <utility>
#include <vector>

#include "binding/object.h"

namespace karvel::binding {

struct ClassDef {
  const char* name = nullptr;    // the Python class name
  const char* module = nullptr;  // shown as "module.name" when given
  // The class docstring; a constructible class starts it with the
  // constructor's signature ("Name(a, b=None)\n--\n\n...").
  const char* doc = nullptr;
  // Instances may be used only on the thread that created them.
  bool single_thread = false;
  newfunc constructor = nullptr;  // see binding::constructor
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyType_Slot> slots;  // number, comparison, hash, repr, buffer ... slots
};

template <typename T>
concept Bound = requires {
  { T::python_class() } -> std::same_as<const ClassDef&>;
};

struct InstanceHeader {
  PyObject_HEAD unsigned long owner_thread;  // non-zero only for single-thread classes
  bool alive;                                // the value has been constructed
};

template <typename T>
struct Instance {
  InstanceHeader header;
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Builds a type object from its description; throws Error on failure.
PyTypeObject* build_type(const ClassDef& definition, size_t basic_size, destructor dealloc);
// RuntimeError unless the calling thread may use the instance.
void check_owner_thread(PyObject* object);
// Marks a freshly allocated instance as constructed and records its owner.
void finish_instance(PyObject* object, const ClassDef& definition) noexcept;

template <typename T>
inline PyTypeObject* type_slot = nullptr;

template <typename T>
void dealloc_instance(PyObject* self) noexcept {
  auto* instance = reinterpret_cast<Instance<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (instance->header.alive) instance->value().~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// The type object of T, built on first use.
template <Bound T>
PyTypeObject* type() {
  if (!type_slot<T>) {
    type_slot<T> = build_type(T::python_class(), sizeof(Instance<T>), &dealloc_instance<T>);
  }
  return type_slot<T>;
}

// The value held by `object`, or null when it is not an instance of T. Does
// not check the owner thread.
template <Bound T>
T* instance_of(PyObject* object) noexcept {
  if (!object || !type_slot<T> || Py_TYPE(object) != type_slot<T>) return nullptr;
  return &reinterpret_cast<Instance<T>*>(object)->value();
}

// The value held by `object` for use on this thread: a conversion error
// naming the class when it is not an instance, RuntimeError when it belongs
// to another thread.
[[noreturn]] void throw_not_instance(PyObject* object, const char* class_name);
template <Bound T>
T& unwrap(PyObject* object) {
  T* value = instance_of<T>(object);
  if (!value) throw_not_instance(object, T::python_class().name);
  if (reinterpret_cast<InstanceHeader*>(object)->owner_thread) check_owner_thread(object);
  return *value;
}

// A new instance of T holding a value built from `args`.
template <Bound T, typename... Args>
Object make_instance(Args&&... args) {
  PyTypeObject* cls = type<T>();
  Object object = check(cls->tp_alloc(cls, 0));
  auto* instance = reinterpret_cast<Instance<T>*>(object.get());
  new (instance->storage) T(std::forward<Args>(args)...);
  finish_instance(object.get(), T::python_class());
  return object;
}

template <typename Function>
PyType_Slot slot(int id, Function* function) {
  return {id, reinterpret_cast<void*>(function)};
}

}  // namespace karvel::binding
