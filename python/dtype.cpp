#include "dtype.h"

#include <cstring>

#include "module.h"
#include "support/siphash.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor_ir::TensorDType;

// The `name` and repr texts, indexed by code.
struct Texts {
  const char* name;
  const char* repr;
};
constexpr Texts kTexts[] = {
    {"float32", "karvel.float32"},
    {"float64", "karvel.float64"},
    {"bool", "karvel.bool_"},
};

const Texts& texts(TensorDType dtype) {
  return kTexts[static_cast<size_t>(dtype)];
}

std::string name(const PyDType& self) {
  return texts(self.dtype()).name;
}

std::string str(const PyDType& self) {
  return std::string(tensor_ir::dtype_text(self.dtype()));
}

std::string repr(const PyDType& self) {
  return dtype_repr(self.dtype());
}

// SipHash-1-3 under the zero key of the code as 8 little-endian bytes: the
// same number in every process, whatever the interpreter's hash seed.
int64_t hash(const PyDType& self) {
  unsigned char bytes[8] = {self.code, 0, 0, 0, 0, 0, 0, 0};
  uint64_t value = siphash13(bytes, sizeof bytes, 0, 0);
  int64_t result;
  std::memcpy(&result, &value, sizeof result);
  return result;  // the slot wrapper turns -1 into -2
}

Object compare(const PyDType& self, PyObject* other, int op) {
  const PyDType* that = binding::instance_of<PyDType>(other);
  if (!that) return binding::not_implemented();
  if (op == Py_EQ) return binding::to_python(self.code == that->code);
  if (op == Py_NE) return binding::to_python(self.code != that->code);
  return binding::not_implemented();
}

}  // namespace

const binding::ClassDef& PyDType::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "dtype";
    d.module = "karvel";
    d.doc =
        "Element type object exposed as `karvel.float32`, `karvel.float64`, and\n"
        "`karvel.bool_`.\n"
        "\n"
        "Objects compare and hash by their dtype, so they can be used as dictionary\n"
        "keys and compared with `==`. `str()` gives the short IR spelling\n"
        "(`\"f32\"`/`\"f64\"`/`\"bool\"`) used by `kernel_ir()` records.";
    d.getters = {binding::getter<&name>("name")};
    d.slots = {
        binding::slot(Py_tp_repr, &binding::unary<&repr>),
        binding::slot(Py_tp_str, &binding::unary<&str>),
        binding::slot(Py_tp_hash, &binding::hash<&hash>),
        binding::slot(Py_tp_richcompare, &binding::richcompare<&compare>),
    };
    return d;
  }();
  return definition;
}

Object make_dtype(TensorDType dtype) {
  return binding::make_instance<PyDType>(PyDType{static_cast<uint8_t>(dtype)});
}

std::string dtype_repr(TensorDType dtype) {
  return texts(dtype).repr;
}

void register_dtype(binding::ModuleBuilder& module) {
  module.add_class<PyDType>();
  module.add("float32", make_dtype(TensorDType::F32).get());
  module.add("float64", make_dtype(TensorDType::F64).get());
  module.add("bool_", make_dtype(TensorDType::Bool).get());
}

}  // namespace karvel::python
