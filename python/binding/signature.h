#pragma once
// Text signatures and the one argument parser built from them.
//
// Every built-in function, method and constructor carries a docstring that
// begins with its signature, "name(a, b=None, *, c=1)\n--\n\n", which the
// interpreter turns into `__text_signature__`. The same text drives argument
// parsing: it is parsed once, when the function object is made, into a
// `Signature`, and every call binds its arguments against it without
// allocating.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.h"

namespace karvel::binding {

struct Parameter {
  enum class Kind { PositionalOrKeyword, KeywordOnly, VarPositional };
  std::string name;
  Kind kind = Kind::PositionalOrKeyword;
  bool has_default = false;
  // The default as a Python object; null for the default "..." (the argument
  // is simply absent and reaches the converter as a null pointer).
  Object default_value;
  Object interned;  // the name, interned, to match keyword names by identity first
};

// The positional arguments gathered by a "*name" parameter (borrowed).
struct VarArgs {
  PyObject* const* items = nullptr;
  size_t size = 0;
  PyObject* operator[](size_t index) const { return items[index]; }
  PyObject* const* begin() const { return items; }
  PyObject* const* end() const { return items + size; }
  // The arguments as a new tuple.
  Object tuple() const;
};

struct Signature {
  std::string name;           // the function's name, as called
  std::string doc;            // the whole docstring, signature line included
  bool has_receiver = false;  // a leading "$self", "$type" or "$module"
  std::vector<Parameter> parameters;
  size_t positional = 0;  // parameters that may be given by position (before "*" or "*name")
  size_t required = 0;    // leading positional parameters without a default
  bool var_positional = false;

  // Parses the signature line of `doc`; a malformed signature is a panic
  // (a fault in the binding code, found the first time the function is made).
  static Signature parse(std::string_view doc);

  // Binds a vectorcall-style argument list: `slots` receives one borrowed
  // reference per parameter (the default, or null for an absent "..." default),
  // `varargs` the surplus positional arguments when the signature has "*name".
  // Raises the interpreter's style of TypeError for missing, surplus, unknown
  // and duplicate arguments.
  void bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots,
            VarArgs* varargs) const;
  // The same for a tuple and an optional dict (constructors and `__call__`).
  void bind(PyObject* args, PyObject* kwargs, PyObject** slots, VarArgs* varargs) const;

 private:
  // Binds the positional arguments; returns how many went to named parameters.
  size_t bind_positional(PyObject* const* items, size_t nargs, PyObject** slots,
                         VarArgs* varargs) const;
  void bind_keyword(PyObject* name, PyObject* value, size_t nargs_bound, PyObject** slots) const;
  void finish(PyObject** slots) const;
};

}  // namespace karvel::binding
