/*
 * Builds and re-raises `Error` values, and offers small helpers for str objects and type names. An
 * `Error` takes one of three forms: an exception instance (`instance_`), a triple fetched before
 * 3.12 and restored unchanged (`fetched_`), or a lazy class with one argument. `normalize` turns a
 * lazy or fetched error into an instance when it can. `add_note` depends on that, and `restore`
 * hands the error back with the call that matches its form. `restore` is rvalue-qualified because
 * it releases the references it holds.
 */
#include "binding/object.h"

#include <cstring>

namespace karvel::binding {

Error Error::fetch() noexcept {
  Error error;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyErr_GetRaisedException();
  if (value) {
    // From 3.12 the interpreter holds a single exception object, so the type is read from it
    // rather than fetched.
    error.type_ = Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    error.value_ = Object::steal(value);
    error.instance_ = true;
    return error;
  }
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type) {
    error.type_ = Object::steal(type);
    error.value_ = Object::steal(value);
    error.traceback_ = Object::steal(traceback);
    // A fetched value may be unnormalized (a bare argument, or null), so it counts as an instance
    // only when it really is one of `type`.
    error.instance_ = value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type));
    // Restored as fetched, with its traceback: never re-instantiated.
    error.fetched_ = true;
    return error;
  }
#endif
  // Asked to fetch with nothing set: a fault in the caller, reported rather than lost.
  error.type_ = Object::borrow(PyExc_SystemError);
  error.value_ = Object::steal(PyUnicode_FromString("error return without exception set"));
  return error;
}

Error Error::with_message(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  // With "replace", invalid UTF-8 cannot fail the decode; a failure here (memory, say) becomes the
  // error returned instead.
  if (!text) return fetch();
  return Error(Object::borrow(type), Object::steal(text));
}

Error Error::from_instance(Object instance) noexcept {
  Error error;
  error.type_ = Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
  // When the object is not an exception instance, `restore` takes the lazy path and raises its
  // type with the object as the argument.
  error.instance_ = PyExceptionInstance_Check(instance.get());
  error.value_ = std::move(instance);
  return error;
}

bool Error::normalize() noexcept {
  if (instance_) return true;
#if PY_VERSION_HEX < 0x030C0000
  if (fetched_) {
    PyObject* type = type_.release();
    PyObject* value = value_.release();
    PyObject* traceback = traceback_.release();
    // Normalizing may replace all three references, or substitute the error raised while
    // normalizing, so each one is re-owned from the outputs.
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = Object::steal(type);
    value_ = Object::steal(value);
    traceback_ = Object::steal(traceback);
    instance_ = value && PyExceptionInstance_Check(value);
    return instance_;
  }
#endif
  if (!PyExceptionClass_Check(type_.get())) return false;
  PyObject* made =
      value_ ? PyObject_CallOneArg(type_.get(), value_.get()) : PyObject_CallNoArgs(type_.get());
  if (!made || !PyExceptionInstance_Check(made)) {
    // The class cannot be instantiated here; leave the error lazy so that
    // raising it reports the same failure the interpreter would.
    Py_XDECREF(made);
    // Clears the constructor's failure so no exception stays pending while this error is still
    // held.
    PyErr_Clear();
    return false;
  }
  // The type is read from the made object, which can differ from `type_` if the constructor
  // returned a subclass instance.
  type_ = Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(made)));
  value_ = Object::steal(made);
  instance_ = true;
  fetched_ = false;
  return true;
}

void Error::add_note(std::string_view note) noexcept {
  if (!normalize()) return;
  PyObject* text =
      PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  if (!text) {
    PyErr_Clear();
    return;
  }
  PyObject* result = PyObject_CallMethod(value_.get(), "add_note", "O", text);
  Py_DECREF(text);
  // Errors from the note call are cleared, so the error being carried is left as it was.
  if (!result) PyErr_Clear();
  Py_XDECREF(result);
}

void Error::restore() && noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (instance_) {
    // The reference passes to the interpreter, leaving this error empty.
    PyErr_SetRaisedException(value_.release());
    return;
  }
#else
  if (fetched_ || instance_) {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
#endif
  if (!PyExceptionClass_Check(type_.get())) {
    // A lazily raised class that is not an exception (a stand-in package
    // class, say): report it as the interpreter does for such a raise.
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return;
  }
  // A null argument is raised as `Py_None`, which `PyErr_SetObject` treats as a call with no
  // arguments.
  PyErr_SetObject(type_.get(), value_ ? value_.get() : Py_None);
}

Object str(std::string_view text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string_view utf8(PyObject* text) {
  Py_ssize_t size = 0;
  // The UTF-8 buffer is cached on the str object, which is why the view lives only as long as that
  // object.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw Error::fetch();
  return {data, static_cast<size_t>(size)};
}

std::string type_name(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  // For example, "numpy.dtype" gives "dtype", and a name with no dot is returned whole.
  const char* dot = std::strrchr(name, '.');
  return dot ? std::string(dot + 1) : std::string(name);
}

}  // namespace karvel::binding
