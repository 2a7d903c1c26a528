#pragma once
// One converter per C++ type, from a Python argument and to a Python result.
//
// Argument converters refuse a wrong Python type with TypeError
// "'{}' object is not an instance of '{}'" and an integer outside the range of
// its parameter with OverflowError; the argument parser attaches the note
// "while processing '{}'" with the parameter's name.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/class.h"
#include "binding/errors.h"
#include "binding/signature.h"

namespace karvel::binding {

// Plain conversions, shared by the converters below.
double to_double(PyObject* object);
bool to_bool(PyObject* object);
int64_t to_int64(PyObject* object);
uint64_t to_uint64(PyObject* object);
uint32_t to_uint32(PyObject* object);
int32_t to_int32(PyObject* object);
std::string_view to_string_view(PyObject* object);
// The items of a list, tuple or other sequence that is not a str or bytes
// object, as a list or tuple (the argument itself when it already is one).
Object to_sequence(PyObject* object);

template <typename T, typename = void>
struct Converter;

template <>
struct Converter<PyObject*> {
  static constexpr bool accepts_absent = true;
  static PyObject* convert(PyObject* object) { return object; }
};
template <>
struct Converter<Object> {
  static constexpr bool accepts_absent = true;
  static Object convert(PyObject* object) { return Object::borrow(object); }
};
template <>
struct Converter<double> {
  static double convert(PyObject* object) { return to_double(object); }
};
template <>
struct Converter<bool> {
  static bool convert(PyObject* object) { return to_bool(object); }
};
template <>
struct Converter<int64_t> {
  static int64_t convert(PyObject* object) { return to_int64(object); }
};
template <>
struct Converter<uint64_t> {
  static uint64_t convert(PyObject* object) { return to_uint64(object); }
};
template <>
struct Converter<uint32_t> {
  static uint32_t convert(PyObject* object) { return to_uint32(object); }
};
template <>
struct Converter<int32_t> {
  static int32_t convert(PyObject* object) { return to_int32(object); }
};
template <>
struct Converter<std::string> {
  static std::string convert(PyObject* object) { return std::string(to_string_view(object)); }
};
template <>
struct Converter<std::string_view> {
  // Valid while the argument lives, that is, for the whole call.
  static std::string_view convert(PyObject* object) { return to_string_view(object); }
};

// None, or an argument left out with the default "...", is nullopt.
template <typename T>
struct Converter<std::optional<T>> {
  static constexpr bool accepts_absent = true;
  static std::optional<T> convert(PyObject* object) {
    if (!object || object == Py_None) return std::nullopt;
    return Converter<T>::convert(object);
  }
};

template <typename T>
struct Converter<std::vector<T>> {
  static std::vector<T> convert(PyObject* object) {
    Object sequence = to_sequence(object);
    std::vector<T> result;
    result.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(sequence.get())));
    // Converting an item may run Python code (`__index__`, `__float__`) that
    // changes a list argument: the size and items are read afresh each time,
    // and the item is held while it is converted.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
      Object item = Object::borrow(PySequence_Fast_GET_ITEM(sequence.get(), i));
      result.push_back(Converter<T>::convert(item.get()));
    }
    return result;
  }
};

// Instances of bound classes, by reference; a pointer also accepts None.
template <Bound T>
struct Converter<T&> {
  static T& convert(PyObject* object) { return unwrap<T>(object); }
};
template <Bound T>
struct Converter<const T&> {
  static const T& convert(PyObject* object) { return unwrap<T>(object); }
};
template <Bound T>
struct Converter<T*> {
  static constexpr bool accepts_absent = true;
  static T* convert(PyObject* object) {
    if (!object || object == Py_None) return nullptr;
    return &unwrap<T>(object);
  }
};
template <Bound T>
struct Converter<const T*> {
  static constexpr bool accepts_absent = true;
  static const T* convert(PyObject* object) { return Converter<T*>::convert(object); }
};

template <typename T>
concept AcceptsAbsent = requires {
  requires Converter<T>::accepts_absent;
};

// ---- results ----

template <typename T>
Object to_python(T&& value);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace detail

template <typename T>
Object to_python(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Object>) {
    return Object(std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, bool>) {
    return Object::borrow(value ? Py_True : Py_False);
  } else if constexpr (std::is_floating_point_v<V>) {
    return check(PyFloat_FromDouble(static_cast<double>(value)));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return check(PyLong_FromLongLong(static_cast<long long>(value)));
  } else if constexpr (std::is_integral_v<V>) {
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return str(std::string_view(value));
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!value) return none();
    return to_python(*std::forward<T>(value));
  } else if constexpr (detail::IsVector<V>::value) {
    Object list = check(PyList_New(static_cast<Py_ssize_t>(value.size())));
    for (size_t i = 0; i < value.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(value[i]).release());
    }
    return list;
  } else if constexpr (Bound<V>) {
    return make_instance<V>(std::forward<T>(value));
  } else {
    static_assert(sizeof(V) == 0, "no conversion of this type to Python");
  }
}

}  // namespace karvel::binding
