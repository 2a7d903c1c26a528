#pragma once
// Helpers shared by the tests of the matrix value and of scalar trace graphs:
// a matrix written as rows, the bit pattern of a float64 (signs of zero and
// last bits are part of every result), the message of a failing call, and
// the operation names of a node list.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "trace/trace.h"

namespace karvel::matrix::testing {

inline PyMatrix m(std::vector<std::vector<double>> rows) {
  return PyMatrix::from_rows(std::move(rows));
}

inline uint64_t bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

// The message of the karvel::Error that `f` throws, or "<no error>".
template <typename F>
std::string message(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

inline std::vector<std::string> op_names(std::span<const trace::TraceNode> nodes) {
  std::vector<std::string> names;
  for (const trace::TraceNode& node : nodes) names.emplace_back(trace::trace_op_name(node.op));
  return names;
}

}  // namespace karvel::matrix::testing
