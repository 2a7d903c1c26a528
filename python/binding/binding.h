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
