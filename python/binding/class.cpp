#include "binding/class.h"

#include <structmember.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "binding/errors.h"

namespace karvel::binding {

PyTypeObject* build_type(const ClassDef& definition, size_t basic_size, destructor dealloc) {
  // The type object keeps pointers into these tables, so they live as long as
  // the process (type objects are never freed).
  auto* methods = new PyMethodDef[definition.methods.size() + 1]();
  std::copy(definition.methods.begin(), definition.methods.end(), methods);
  auto* getters = new PyGetSetDef[definition.getters.size() + 1]();
  std::copy(definition.getters.begin(), definition.getters.end(), getters);
  // A class without a module is named as a built-in one ("<class 'Tensor'>");
  // the spec's name needs a dotted prefix, or the interpreter warns that the
  // type has no __module__.
  auto* name = new std::string(
      fmt::format("{}.{}", definition.module ? definition.module : "builtins", definition.name));

  std::vector<PyType_Slot> slots = definition.slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (definition.doc) slots.push_back({Py_tp_doc, const_cast<char*>(definition.doc)});
  if (!definition.methods.empty()) slots.push_back({Py_tp_methods, methods});
  if (!definition.getters.empty()) slots.push_back({Py_tp_getset, getters});
  if (definition.constructor) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(definition.constructor)});
  }
  if (definition.call) {
    // Instances are called through the vectorcall protocol: no argument tuple
    // or keyword dict is built for a call.
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET,
         static_cast<Py_ssize_t>(offsetof(InstanceHeader, vectorcall)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    slots.push_back({Py_tp_members, members});
    slots.push_back({Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)});
  }
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!definition.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (definition.call) flags |= Py_TPFLAGS_HAVE_VECTORCALL;
  PyType_Spec spec = {name->c_str(), static_cast<int>(basic_size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw Error::fetch();
  if (!definition.module) {
    // Messages that print tp_name ("'Tensor' object has no attribute ...")
    // show the bare name; the buffer it points into is owned by the type.
    auto* heap_type = reinterpret_cast<PyTypeObject*>(type);
    heap_type->tp_name = std::strrchr(heap_type->tp_name, '.') + 1;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

void check_owner_thread(PyObject* object) {
  auto* header = reinterpret_cast<InstanceHeader*>(object);
  if (header->owner_thread && header->owner_thread != PyThread_get_thread_ident()) {
    throw Error::with_message(
        PyExc_RuntimeError,
        fmt::format("'{}' object can only be used on the thread that created it",
                    type_name(object)));
  }
}

void finish_instance(PyObject* object, const ClassDef& definition) noexcept {
  auto* header = reinterpret_cast<InstanceHeader*>(object);
  header->alive = true;
  header->vectorcall = definition.call;
  header->owner_thread = definition.single_thread ? PyThread_get_thread_ident() : 0;
}

void throw_borrowed(PyObject* object, bool exclusive) {
  std::string message =
      exclusive ? fmt::format("'{}' object is already borrowed", type_name(object))
                : fmt::format("'{}' object is already mutably borrowed", type_name(object));
  throw Error::with_message(PyExc_RuntimeError, message);
}

void throw_not_instance(PyObject* object, const char* class_name) {
  throw_conversion_error(object, class_name);
}

}  // namespace karvel::binding
