#pragma once
// Owned references and Python errors carried through C++.
//
// Every CPython call that can fail is wrapped so that a failure becomes a C++
// exception (`Error`) holding the interpreter's exception; it unwinds to the
// call boundary (`guard`), which hands it back to the interpreter. No C++
// exception ever crosses into CPython.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace karvel::binding {

// A strong reference, released on destruction.
class Object {
 public:
  Object() = default;
  static Object steal(PyObject* ptr) noexcept {
    Object object;
    object.ptr_ = ptr;
    return object;
  }
  static Object borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return steal(ptr);
  }
  Object(const Object& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Object() { Py_XDECREF(ptr_); }

  PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

// A Python exception on its way to the interpreter: either an exception class
// with the one argument it is instantiated with when raised, or an exception
// already made (typically fetched from the interpreter after a failed call).
class Error {
 public:
  // Takes over the interpreter's current exception; one must be set.
  static Error fetch() noexcept;
  // `type` raised with `message` as its one argument.
  static Error with_message(PyObject* type, std::string_view message);
  // An exception instance raised as it is.
  static Error from_instance(Object instance) noexcept;
  // `type` raised with `argument` (a class is instantiated only when raised).
  Error(Object type, Object argument) noexcept
      : type_(std::move(type)), value_(std::move(argument)) {}

  // Attaches a note (`BaseException.add_note`); a failure to do so is ignored,
  // the error itself stays as it was.
  void add_note(std::string_view note) noexcept;
  // Sets this error as the interpreter's current exception.
  void restore() && noexcept;

  // The exception type, for checks in tests and callers that branch on it.
  PyObject* type() const noexcept { return type_.get(); }

 private:
  Error() = default;
  bool normalize() noexcept;

  Object type_;
  Object value_;
  Object traceback_;
  bool instance_ = false;  // value_ is an instance of type_
  bool fetched_ = false;   // taken from the interpreter, restored as it was
};

// The result of a CPython call that returns a new reference or null on failure.
inline Object check(PyObject* result) {
  if (!result) throw Error::fetch();
  return Object::steal(result);
}
// The result of a CPython call that returns a negative status on failure.
inline int check_status(int status) {
  if (status < 0) throw Error::fetch();
  return status;
}

Object str(std::string_view text);
// UTF-8 view of a str object; valid while the object lives.
std::string_view utf8(PyObject* text);
// The class name of an object's type, without any module prefix ("dtype", "str").
std::string type_name(PyObject* object);
// `NotImplemented`, for binary and comparison slots that decline an operand.
inline Object not_implemented() noexcept {
  return Object::borrow(Py_NotImplemented);
}
inline Object none() noexcept {
  return Object::borrow(Py_None);
}

}  // namespace karvel::binding
