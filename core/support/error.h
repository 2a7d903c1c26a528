#pragma once
// The error kinds of the system. A failing operation throws `Error` carrying
// the user-facing message and nothing else; the Python boundary maps each kind
// to its exception class. `Panic` is a broken internal invariant: it still
// reaches Python as an exception, never as a crash.

#include <stdexcept>
#include <string>
#include <utility>

namespace karvel {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Python operand or argument of the wrong kind (TypeError).
class TypeError : public Error {
 public:
  using Error::Error;
};

// A position outside its axis (IndexError).
class IndexError : public Error {
 public:
  using Error::Error;
};

// A buffer that cannot be imported or exported (BufferError).
class BufferError : public Error {
 public:
  using Error::Error;
};

// A symbolic value used where a concrete one is needed, or a tracer outside its trace.
class TracerError : public Error {
 public:
  using Error::Error;
};

// An operation a backend, transform or program kind cannot perform.
class UnsupportedOperationError : public Error {
 public:
  UnsupportedOperationError(std::string message, std::string op, std::string device = {})
      : Error(std::move(message)), op_(std::move(op)), device_(std::move(device)) {}
  const std::string& op() const noexcept { return op_; }
  // Empty unless the failure belongs to a particular backend or device.
  const std::string& device() const noexcept { return device_; }

 private:
  std::string op_;
  std::string device_;
};

// A broken invariant inside the system.
class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace karvel
