#pragma once
// The binding layer over the CPython C API: owned references and errors,
// text signatures and argument parsing, converters, functions and methods,
// classes holding C++ values, module filling, and the exception translator.

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/function.h"
#include "binding/module.h"
#include "binding/object.h"
#include "binding/signature.h"

namespace karvel::binding {

// A class whose instances are called like functions and print with `Repr`:
// the shape of every transform's result object. `call_doc` holds the call's
// signature ("__call__($self, values)\n--\n\n").
template <auto Call, auto Repr>
ClassDef callable_class(const char* name, const char* call_doc) {
  ClassDef d;
  d.name = name;
  d.call = call<Call>(call_doc);
  d.slots = {slot(Py_tp_repr, &unary<Repr>)};
  return d;
}

}  // namespace karvel::binding
