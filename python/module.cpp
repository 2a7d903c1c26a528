#include <Python.h>

namespace {

int exec_module(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.6.1");
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_karvel", "", 0, nullptr, slots};

}  // namespace

PyMODINIT_FUNC PyInit__karvel() {
  return PyModuleDef_Init(&definition);
}
