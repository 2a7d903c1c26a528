#pragma once
// The host training functions: `Adam` and `sum_gradients`.

#include "binding/binding.h"

namespace karvel::python {

// Adam, then sum_gradients (registered right after Matrix).
void register_optim(binding::ModuleBuilder& module);

}  // namespace karvel::python
