#pragma once
// Built-in functions, methods, getters and slots from plain C++ functions.
//
//   Object greater(PyObject* x1, PyObject* x2);
//   binding::function<&greater>("greater(x1, x2)\n--\n\n")
//
//   Object astype(const PyTensor& self, const PyDType& dtype);
//   binding::method<&astype>("astype($self, dtype)\n--\n\n")
//
// The docstring's signature is parsed once, when the definition is made, and
// must list exactly the C++ function's parameters (a receiver written "$self"
// stands for a method's first C++ parameter). Each call binds its arguments
// with `Signature::bind` (fast call convention, no allocation for positional
// arguments), converts them in signature order with one converter per C++
// parameter type, runs the function and converts its result; any C++
// exception is translated, so none crosses into the interpreter.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/signature.h"
#include "support/error.h"

namespace karvel::binding {

enum class Receiver {
  None,    // a module function: no receiver
  Self,    // a method: the first C++ parameter is the instance
  Static,  // a static method: called on the class, no receiver
};

template <typename F>
struct FunctionTraits;
template <typename R, typename... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  using Arguments = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};
template <typename R, typename... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

// Parses a signature for a function of `arity` C++ parameters (one of which
// is the receiver when `receiver` is true); panics on a mismatch. The result
// lives for the rest of the process.
const Signature* register_signature(const char* doc, size_t arity, bool receiver);
// Adds "while processing '{name}'" to an error raised by a converter.
void note_parameter(Error& error, const Signature& signature, size_t index) noexcept;

template <auto F, Receiver K>
struct Registration {
  static inline const Signature* signature = nullptr;
  static inline PyMethodDef* definition = nullptr;
};

namespace detail {

// What a call holds for a parameter of C++ type A while F runs, and how it
// is passed on: instances of bound classes are held through a Borrow.
template <typename A>
struct Hold {
  using Type = A;
  static A make(PyObject* object) { return Converter<A>::convert(object); }
  static A&& pass(Type& held) { return static_cast<A&&>(held); }
};
template <>
struct Hold<PyObject*> {
  using Type = PyObject*;
  static PyObject* make(PyObject* object) { return object; }
  static PyObject* pass(Type held) { return held; }
};
template <Bound T>
struct Hold<T&> {
  using Type = Borrow<T, true>;
  static Type make(PyObject* object) { return Type(object); }
  static T& pass(Type& held) { return held.get(); }
};
template <Bound T>
struct Hold<const T&> {
  using Type = Borrow<T, false>;
  static Type make(PyObject* object) { return Type(object); }
  static const T& pass(Type& held) { return held.get(); }
};
template <>
struct Hold<VarArgs> {
  using Type = VarArgs;
  static VarArgs pass(Type& held) { return held; }
};
template <>
struct Hold<const VarArgs&> : Hold<VarArgs> {};

template <typename A>
typename Hold<A>::Type convert_parameter(const Signature& signature, size_t index, PyObject* object,
                                         const VarArgs& varargs) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, VarArgs>) {
    return varargs;
  } else {
    if constexpr (!AcceptsAbsent<A>) {
      // Only converters that accept an absent value may have the default "...".
      if (!object) throw karvel::Panic("a required converter was given no argument");
    }
    try {
      return Hold<A>::make(object);
    } catch (Error& error) {
      note_parameter(error, signature, index);
      throw;
    }
  }
}

// Calls F with its receiver (held for the duration of the call) and converts
// the result.
template <auto F, typename... Rest>
Object invoke_with_receiver(PyObject* self, Rest&&... rest) {
  using Traits = FunctionTraits<decltype(F)>;
  using R = typename Traits::Result;
  using Receiver = std::tuple_element_t<0, typename Traits::Arguments>;
  typename Hold<Receiver>::Type held = Hold<Receiver>::make(self);
  if constexpr (std::is_void_v<R>) {
    F(Hold<Receiver>::pass(held), std::forward<Rest>(rest)...);
    return none();
  } else {
    return to_python(F(Hold<Receiver>::pass(held), std::forward<Rest>(rest)...));
  }
}

// Converts the bound arguments and calls F. `Skip` is 1 when F's first
// parameter is the receiver.
template <auto F, size_t Skip>
Object call(const Signature& signature, PyObject* self, PyObject* const* slots,
            const VarArgs& varargs) {
  using Traits = FunctionTraits<decltype(F)>;
  using Arguments = typename Traits::Arguments;
  using R = typename Traits::Result;
  return [&]<size_t... I>(std::index_sequence<I...>)->Object {
    // Braced initialisation converts left to right: the first failure in
    // signature order is the one reported.
    std::tuple<typename Hold<std::tuple_element_t<I + Skip, Arguments>>::Type...> held{
        convert_parameter<std::tuple_element_t<I + Skip, Arguments>>(signature, I, slots[I],
                                                                     varargs)...};
    if constexpr (Skip == 1) {
      return invoke_with_receiver<F>(
          self, Hold<std::tuple_element_t<I + Skip, Arguments>>::pass(std::get<I>(held))...);
    } else if constexpr (std::is_void_v<R>) {
      F(Hold<std::tuple_element_t<I + Skip, Arguments>>::pass(std::get<I>(held))...);
      return none();
    } else {
      return to_python(
          F(Hold<std::tuple_element_t<I + Skip, Arguments>>::pass(std::get<I>(held))...));
    }
  }
  (std::make_index_sequence<Traits::arity - Skip>{});
}

template <auto F, Receiver K>
constexpr size_t skip = K == Receiver::Self ? 1 : 0;

template <auto F, Receiver K>
constexpr size_t slot_count = FunctionTraits<decltype(F)>::arity - skip<F, K> + 1;

template <auto F, Receiver K>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const Signature& signature = *Registration<F, K>::signature;
    PyObject* slots[slot_count<F, K>];
    VarArgs varargs;
    signature.bind(args, static_cast<size_t>(nargs), kwnames, slots, &varargs);
    return call<F, skip<F, K>>(signature, self, slots, varargs).release();
  });
}

// Constructors and `__call__`: tuple and dict arguments.
template <auto F, Receiver K>
PyObject* tuplecall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const Signature& signature = *Registration<F, K>::signature;
    PyObject* slots[slot_count<F, K>];
    VarArgs varargs;
    signature.bind(args, kwargs, slots, &varargs);
    return call<F, skip<F, K>>(signature, self, slots, varargs).release();
  });
}

template <auto F>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return tuplecall<F, Receiver::Static>(nullptr, args, kwargs);
}

template <auto F, Receiver K>
PyMethodDef* define(const char* doc, int flags) {
  using Registered = Registration<F, K>;
  constexpr bool receiver = K == Receiver::Self;
  if (!Registered::signature) {
    Registered::signature = register_signature(doc, FunctionTraits<decltype(F)>::arity, receiver);
    Registered::definition = new PyMethodDef{
        Registered::signature->name.c_str(),
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<F, K>)), flags,
        Registered::signature->doc.c_str()};
  } else if (Registered::signature->doc != doc) {
    register_signature(nullptr, 0, false);  // panics: one C++ function, two signatures
  }
  return Registered::definition;
}

}  // namespace detail

// A module function (its object is made by ModuleBuilder).
template <auto F>
const PyMethodDef& function(const char* doc) {
  return *detail::define<F, Receiver::None>(doc, METH_FASTCALL | METH_KEYWORDS);
}

// A method; F's first parameter is the receiver (`T&`, `const T&` or `PyObject*`).
template <auto F>
PyMethodDef method(const char* doc) {
  return *detail::define<F, Receiver::Self>(doc, METH_FASTCALL | METH_KEYWORDS);
}

// A static method: called on the class, an instance is ignored.
template <auto F>
PyMethodDef static_method(const char* doc) {
  return *detail::define<F, Receiver::Static>(doc, METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
}

// The constructor of a class: F returns the new value (or an Object). `doc`
// is the class docstring, which starts with the constructor's signature.
template <auto F>
newfunc constructor(const char* doc) {
  using Registered = Registration<F, Receiver::Static>;
  if (!Registered::signature) {
    Registered::signature = register_signature(doc, FunctionTraits<decltype(F)>::arity, false);
  }
  return &detail::construct<F>;
}

// `__call__` of instances (ClassDef::call): F's first parameter is the
// receiver; `doc` holds the call's signature ("__call__($self, inputs)\n--\n\n").
template <auto F>
vectorcallfunc call(const char* doc) {
  using Registered = Registration<F, Receiver::Self>;
  if (!Registered::signature) {
    Registered::signature = register_signature(doc, FunctionTraits<decltype(F)>::arity, true);
  }
  return [](PyObject* self, PyObject* const* args, size_t nargsf,
            PyObject* kwnames) noexcept -> PyObject* {
    return detail::fastcall<F, Receiver::Self>(self, args, PyVectorcall_NARGS(nargsf), kwnames);
  };
}

// A read-only property: F takes the receiver and returns the value.
template <auto F>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
  ::getter get = [](PyObject* self, void*) noexcept -> PyObject* {
    return guard<PyObject*>(nullptr,
                            [&] { return detail::invoke_with_receiver<F>(self).release(); });
  };
  return {name, get, nullptr, doc, nullptr};
}

// Slots taking the receiver: repr, str, unary number operators, iteration ...
template <auto F>
PyObject* unary(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] { return detail::invoke_with_receiver<F>(self).release(); });
}

// Binary number slots: either operand may be the instance, so F takes both
// as objects; return `not_implemented()` to decline.
template <auto F>
PyObject* binary(PyObject* left, PyObject* right) noexcept {
  return guard<PyObject*>(nullptr, [&] { return to_python(F(left, right)).release(); });
}

// Rich comparison: F(receiver, other, op); return `not_implemented()` to decline.
template <auto F>
PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return detail::invoke_with_receiver<F>(self, other, op).release(); });
}

// Hash: F(receiver) returns a signed 64-bit value; -1 becomes -2 (the
// interpreter reserves -1 for errors).
template <auto F>
Py_hash_t hash(PyObject* self) noexcept {
  return guard<Py_hash_t>(-1, [&]() -> Py_hash_t {
    using Receiver = std::tuple_element_t<0, typename FunctionTraits<decltype(F)>::Arguments>;
    typename detail::Hold<Receiver>::Type held = detail::Hold<Receiver>::make(self);
    auto value = static_cast<Py_hash_t>(F(detail::Hold<Receiver>::pass(held)));
    return value == -1 ? -2 : value;
  });
}

}  // namespace karvel::binding
