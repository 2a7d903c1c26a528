// The extension module `_karvel`: multi-phase initialisation and the module
// body, which registers every public name in one fixed order. `__all__`
// follows that order; nothing is imported and no state is built here apart
// from the type objects of the registered classes.

#include "module.h"

#include "binding/binding.h"
#include "support/error.h"

namespace karvel::python {
namespace {

constexpr const char* kVersion = "0.6.1";

void module_body(binding::ModuleBuilder& module) {
  module.set_attribute("__version__", binding::str(kVersion).get());
  // Compiler, Program, Executable, Matrix, Adam, sum_gradients come first.
  register_dtype(module);
  // Then, in this order: the comparison and logical functions; the Tensor,
  // tracing, transform and scalar-layer classes; the scalar-layer and tensor
  // transform functions; the vmap classes; the vmap, device and optimizer
  // functions; the private trainer executors (attributes only); and last
  // where, concat, stack, einsum.
}

int exec_module(PyObject* module) {
  return binding::guard(-1, [&] {
    if (!PyModule_Check(module)) binding::throw_conversion_error(module, "module");
    binding::ModuleBuilder builder(module);
    module_body(builder);
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_karvel",
    "",  // an empty docstring, not an absent one
    0,   // no per-module state
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace karvel::python

PyMODINIT_FUNC PyInit__karvel() {
  return PyModuleDef_Init(&karvel::python::definition);
}
