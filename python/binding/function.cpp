#include "binding/function.h"

#include <fmt/format.h>

#include "support/error.h"

namespace karvel::binding {

const Signature* register_signature(const char* doc, size_t arity, bool receiver) {
  if (!doc) throw karvel::Panic("one C++ function was bound with two different signatures");
  auto* signature = new Signature(Signature::parse(doc));
  size_t expected = arity - (receiver ? 1 : 0);
  if (signature->has_receiver != receiver || signature->parameters.size() != expected) {
    std::string name = signature->name;
    delete signature;
    throw karvel::Panic(fmt::format(
        "signature of {} does not match its C++ function ({} parameters{}, receiver expected: {})",
        name, expected, receiver ? " after the receiver" : "", receiver));
  }
  return signature;
}

void note_parameter(Error& error, const Signature& signature, size_t index) noexcept {
  try {
    error.add_note(fmt::format("while processing '{}'", signature.parameters[index].name));
  } catch (...) {
    // Out of memory while formatting the note: the error goes out without it.
  }
}

}  // namespace karvel::binding
