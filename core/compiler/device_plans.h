#pragma once
// The device plans as the function transforms hold them: a value handle on a
// compiled CUDA plan (copies share the plan and its device state), and the
// device value-and-gradient programs of a traced scalar loss.

#include <optional>

#include "compiler/compiler.h"
#include "compiler/cuda_seam.h"
#include "compiler/value_and_grad.h"

namespace karvel::compiler {
using RetainedInputNames = NameSet;
}  // namespace karvel::compiler
