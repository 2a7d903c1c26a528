#pragma once
// What the compile API and the plan objects use of the transforms module:
// the tracing entry, the conversion of a dict of named tensors, the bool
// input check and the conversion of results.

#include "transforms.h"
