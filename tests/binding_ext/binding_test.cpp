// `_karvel_binding_test`: a small module that exercises the binding layer and
// the error routines on their own. Built for the tests only, never installed.

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "support/error.h"

// Hooks over the data exchange routines (interop_hooks.cpp).
void register_interop_hooks(karvel::binding::ModuleBuilder& module);

namespace {

using karvel::binding::Object;
using karvel::binding::VarArgs;
namespace binding = karvel::binding;

// ---- argument parsing and conversion ----

Object echo(PyObject* a, PyObject* b, PyObject* c) {
  // PyTuple_Pack takes new references to all three arguments. A null result is turned into an
  // exception by check.
  return binding::check(PyTuple_Pack(3, a, b, c));
}

Object defaults(int64_t integer, double number, std::string text, bool flag,
                std::optional<int64_t> nothing, std::optional<std::vector<std::string>> absent) {
  // An omitted `absent` is reported as the string "absent", so tests can tell it apart from a
  // passed list.
  Object absent_value = absent ? binding::to_python(*absent) : binding::str("absent");
  // Py_BuildValue's "O" adds its own references, so the temporary objects can be passed by
  // pointer. Their owners outlive the call.
  return binding::check(Py_BuildValue("(LdsOOO)", static_cast<long long>(integer), number,
                                      text.c_str(), flag ? Py_True : Py_False,
                                      binding::to_python(nothing).get(), absent_value.get()));
}

Object collect(PyObject* first, VarArgs rest) {
  // "N" steals the reference, so the tuple of extra arguments is released into the result rather
  // than shared.
  return binding::check(Py_BuildValue("(ON)", first, rest.tuple().release()));
}

// Identity functions that round-trip one argument through the Python-to-C++ conversion and back,
// one for each supported type.
double as_double(double value) {
  return value;
}
int64_t as_int64(int64_t value) {
  return value;
}
uint64_t as_uint64(uint64_t value) {
  return value;
}
uint32_t as_uint32(uint32_t value) {
  return value;
}
bool as_bool(bool value) {
  return value;
}
std::string as_str(std::string value) {
  return value;
}
std::optional<int64_t> as_optional(std::optional<int64_t> value) {
  return value;
}
std::vector<uint64_t> as_shape(std::vector<uint64_t> value) {
  return value;
}

// The parsed form of a signature: (name, has_receiver, [(parameter, kind,
// default)...]); an absent default is the string "<required>", "..." is
// Ellipsis.
Object parse_signature(std::string doc) {
  binding::Signature signature = binding::Signature::parse(doc);
  Object parameters = binding::check(PyList_New(0));
  for (const binding::Parameter& parameter : signature.parameters) {
    // Any kind other than the two named ones is reported as var_positional.
    const char* kind = parameter.kind == binding::Parameter::Kind::PositionalOrKeyword
                           ? "positional_or_keyword"
                       : parameter.kind == binding::Parameter::Kind::KeywordOnly ? "keyword_only"
                                                                                 : "var_positional";
    // There are three cases. No default gives null and is shown as "<required>". A default with no
    // object is the "..." default, shown as Ellipsis. Otherwise the parsed default object is used.
    PyObject* value = !parameter.has_default    ? nullptr
                      : parameter.default_value ? parameter.default_value.get()
                                                : Py_Ellipsis;
    Object default_value = value ? Object::borrow(value) : binding::str("<required>");
    Object entry =
        binding::check(Py_BuildValue("(ssO)", parameter.name.c_str(), kind, default_value.get()));
    // PyList_Append does not steal, so the list takes its own reference and `entry` releases its
    // reference on scope exit.
    binding::check_status(PyList_Append(parameters.get(), entry.get()));
  }
  return binding::check(Py_BuildValue("(sOO)", signature.name.c_str(),
                                      signature.has_receiver ? Py_True : Py_False,
                                      parameters.get()));
}

// Whether a signature suits a C++ function of `arity` parameters.
void check_signature(std::string doc, uint64_t arity, bool receiver) {
  // Leaks one parsed signature per successful call; test use only.
  binding::register_signature(doc.c_str(), arity, receiver);
}

// ---- classes ----

// A value class with a constructor, a method, a getter, equality that
// declines foreign operands, and an addition slot.
struct Counter {
  int64_t value;
  static const binding::ClassDef& python_class();
};

// Bound as the constructor, so Counter(start) builds a Counter with that value.
Counter make_counter(int64_t start) {
  return Counter{start};
}
int64_t counter_add(Counter& self, int64_t amount) {
  self.value += amount;
  return self.value;
}
int64_t counter_value(const Counter& self) {
  return self.value;
}
// Any operand that is not a Counter, and any ordering operator, gets NotImplemented. Python then
// tries the reflected method. For == and != it falls back to identity, and for < and the like it
// raises TypeError.
Object counter_compare(const Counter& self, PyObject* other, int op) {
  const Counter* that = binding::instance_of<Counter>(other);
  if (!that || (op != Py_EQ && op != Py_NE)) return binding::not_implemented();
  return binding::to_python((self.value == that->value) == (op == Py_EQ));
}
Object counter_plus(PyObject* left, PyObject* right) {
  // nb_add is called for either operand order, so either side may be the foreign one, as in
  // Counter + 1 or 1 + Counter. Both sides are therefore checked.
  const Counter* a = binding::instance_of<Counter>(left);
  const Counter* b = binding::instance_of<Counter>(right);
  if (!a || !b) return binding::not_implemented();
  return binding::to_python(Counter{a->value + b->value});
}
std::string counter_repr(const Counter& self) {
  return "Counter(" + std::to_string(self.value) + ")";
}
// Mutates the counter around a call back into Python, which must not see it.
Object counter_apply(Counter& self, PyObject* function) {
  ++self.value;
  Object result = binding::check(PyObject_CallNoArgs(function));
  --self.value;
  return result;
}
Counter counter_zero() {
  return Counter{0};
}

// One string serves as both the class docstring and the constructor's text signature.
constexpr const char* kCounterDoc = "Counter(start=0)\n--\n\nA counter that test code can add to.";

const binding::ClassDef& Counter::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Counter";
    d.doc = kCounterDoc;
    d.constructor = binding::constructor<&make_counter>(kCounterDoc);
    d.methods = {
        binding::method<&counter_add>("add($self, amount)\n--\n\nAdds and returns the total."),
        binding::static_method<&counter_zero>("zero()\n--\n\n"),
        binding::method<&counter_apply>("apply($self, function)\n--\n\n"),
    };
    // A getter only, with no setter, so `value` changes only through add and apply.
    d.getters = {binding::getter<&counter_value>("value")};
    d.slots = {
        binding::slot(Py_tp_richcompare, &binding::richcompare<&counter_compare>),
        binding::slot(Py_nb_add, &binding::binary<&counter_plus>),
        binding::slot(Py_tp_repr, &binding::unary<&counter_repr>),
    };
    return d;
  }();
  return definition;
}

// A free function that takes a Counter argument, to exercise unwrapping a class instance outside a
// method.
int64_t counter_total(const Counter& counter) {
  return counter.value;
}

// A class whose instances belong to the thread that made them.
struct ThreadBound {
  int64_t calls = 0;
  static const binding::ClassDef& python_class();
};

int64_t thread_bound_touch(ThreadBound& self) {
  return ++self.calls;
}
int64_t thread_bound_call(ThreadBound& self, int64_t amount) {
  self.calls += amount;
  return self.calls;
}

const binding::ClassDef& ThreadBound::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "ThreadBound";
    // The class is marked single_thread. Both the touch method and the call slot increment
    // `calls`.
    d.single_thread = true;
    d.methods = {binding::method<&thread_bound_touch>("touch($self)\n--\n\n")};
    d.call = binding::call<&thread_bound_call>("__call__($self, amount)\n--\n\n");
    return d;
  }();
  return definition;
}

// ThreadBound has no constructor, so instances are made only through this function.
ThreadBound make_thread_bound() {
  return ThreadBound{};
}
// The same increment as the touch method, but the instance arrives as an ordinary argument rather
// than as the receiver.
int64_t touch_thread_bound(ThreadBound& object) {
  return ++object.calls;
}

// ---- errors ----

void raise_kind(std::string kind, std::string message, std::string op, std::string device) {
  // Each kind selects one exception type. `op` and `device` are used only for "unsupported".
  // "unknown" throws an int, a type that is not an exception class. Any other kind raises Error
  // naming the kind.
  if (kind == "value") throw karvel::Error(message);
  if (kind == "type") throw karvel::TypeError(message);
  if (kind == "index") throw karvel::IndexError(message);
  if (kind == "buffer") throw karvel::BufferError(message);
  if (kind == "tracer") throw karvel::TracerError(message);
  if (kind == "unsupported") throw karvel::UnsupportedOperationError(message, op, device);
  if (kind == "panic") throw karvel::Panic(message);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "std") throw std::runtime_error(message);
  if (kind == "unknown") throw 42;
  throw karvel::Error("unknown kind " + kind);
}

Object panic_type() {
  // Borrowing adds a reference, so the caller gets its own reference to the type.
  return Object::borrow(binding::panic_exception_type());
}

// The error routines, raised directly (not through a C++ exception) so that
// the tests see exactly what each routine returns.
void tracer_error(std::string message) {
  // Two forms of the tracer error: one from a moved string and one from a literal.
  throw karvel::errors::tracer_error(std::move(message));
}
void tracer_error_literal() {
  throw karvel::errors::tracer_error("a literal message");
}
void unsupported_operation_error(std::string message, std::string op) {
  throw karvel::errors::unsupported_operation_error(std::move(message), op);
}
void device_operation_error(std::string message, std::string op, std::string device) {
  throw karvel::errors::device_operation_error(std::move(message), op, device);
}

// ---- placing objects on a module ----

constexpr const char* kEchoDoc = "echo(a, b=None, *, c=1)\n--\n\n";
constexpr const char* kCollectDoc = "collect(first, *rest)\n--\n\n";

// Wraps a module supplied by the caller, so tests can add objects to any module object.
void add_to_module(PyObject* module, std::string name, PyObject* value) {
  binding::ModuleBuilder(module).add(name.c_str(), value);
}
// Places `echo` and `collect` on `module` as one group.
void add_group_to_module(PyObject* module) {
  // Both functions are handed to add_functions in one call, rather than one at a time as in
  // module_body.
  binding::ModuleBuilder(module).add_functions(
      {&binding::function<&echo>(kEchoDoc), &binding::function<&collect>(kCollectDoc)});
}

void module_body(binding::ModuleBuilder& module) {
  module.add_function(binding::function<&echo>(kEchoDoc));
  // `absent=...` makes a keyword-only parameter whose default is Ellipsis. defaults() reports an
  // empty optional as the string "absent".
  module.add_function(binding::function<&defaults>(
      "defaults(integer=-3, number=1e-3, text=\"cpu\", flag=True, nothing=None, *, "
      "absent=...)\n--\n\n"));
  module.add_function(binding::function<&collect>(kCollectDoc));
  module.add_function(binding::function<&as_double>("as_double(value)\n--\n\n"));
  module.add_function(binding::function<&as_int64>("as_int64(value)\n--\n\n"));
  module.add_function(binding::function<&as_uint64>("as_uint64(value)\n--\n\n"));
  module.add_function(binding::function<&as_uint32>("as_uint32(value)\n--\n\n"));
  module.add_function(binding::function<&as_bool>("as_bool(value)\n--\n\n"));
  module.add_function(binding::function<&as_str>("as_str(value)\n--\n\n"));
  module.add_function(binding::function<&as_optional>("as_optional(value=None)\n--\n\n"));
  module.add_function(binding::function<&as_shape>("as_shape(shape)\n--\n\n"));
  module.add_function(binding::function<&parse_signature>("parse_signature(doc)\n--\n\n"));
  module.add_function(
      binding::function<&check_signature>("check_signature(doc, arity, receiver)\n--\n\n"));
  // Counter is added before counter_total.
  module.add_class<Counter>();
  module.add_function(binding::function<&counter_total>("counter_total(counter)\n--\n\n"));
  module.add_class<ThreadBound>();
  module.add_function(binding::function<&make_thread_bound>("make_thread_bound()\n--\n\n"));
  module.add_function(binding::function<&touch_thread_bound>("touch_thread_bound(object)\n--\n\n"));
  module.add_function(
      binding::function<&raise_kind>("raise_kind(kind, message, op=\"\", device=\"\")\n--\n\n"));
  module.add_function(binding::function<&panic_type>("panic_type()\n--\n\n"));
  module.add_function(
      binding::function<&add_to_module>("add_to_module(module, name, value)\n--\n\n"));
  module.add_function(
      binding::function<&add_group_to_module>("add_group_to_module(module)\n--\n\n"));
  module.add_function(binding::function<&tracer_error>("tracer_error(message)\n--\n\n"));
  module.add_function(binding::function<&tracer_error_literal>("tracer_error_literal()\n--\n\n"));
  module.add_function(binding::function<&unsupported_operation_error>(
      "unsupported_operation_error(message, op)\n--\n\n"));
  module.add_function(binding::function<&device_operation_error>(
      "device_operation_error(message, op, device)\n--\n\n"));
  // The interop hooks are registered last, on the same builder.
  register_interop_hooks(module);
}

int exec_module(PyObject* module) {
  // guard turns any C++ exception into a Python error and returns -1, which is what a Py_mod_exec
  // slot must return on failure.
  return binding::guard(-1, [&] {
    binding::ModuleBuilder builder(module);
    module_body(builder);
    return 0;
  });
}

// A multi-phase init slot table. The {0, nullptr} entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// An m_size of 0 gives the module no per-module state. The module is filled only by the exec slot.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_karvel_binding_test", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__karvel_binding_test() {
  // PyModuleDef_Init only returns the definition. Python then runs exec_module. The PyInit_ name
  // must match the module name "_karvel_binding_test".
  return PyModuleDef_Init(&definition);
}
