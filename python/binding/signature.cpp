/*
 * Parses a docstring's text signature into a `Signature` and binds call arguments against it.
 * `parse` checks the parameter list once, sorts each parameter into positional-or-keyword,
 * keyword-only or "*name", turns literal defaults into objects, and counts positional and required
 * parameters; a malformed signature is a panic. Both `bind` overloads run the same three steps:
 * `bind_positional` fills the leading slots and the `VarArgs` view, `bind_keyword` places each
 * keyword, and `finish` fills defaults and reports what is missing. `slots` must hold one entry
 * per parameter, and every pointer stored in it is borrowed from the call or from the `Signature`.
 */
#include "binding/signature.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "binding/errors.h"
#include "support/error.h"

namespace karvel::binding {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_identifier(std::string_view text) {
  // Letters, digits and underscores are accepted, with no leading digit: "_x1" passes, while "1x",
  // "a-b" and "" fail.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Splits a parameter list at top-level commas (commas inside quotes or
// brackets belong to a default).
std::vector<std::string_view> split_parameters(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(text.substr(start));
  // "()" gives no parts, but a trailing comma keeps an empty last part ("a," gives "a" and ""),
  // which `parse` rejects as an empty parameter.
  if (!last.empty() || !parts.empty()) parts.push_back(last);
  return parts;
}

[[noreturn]] void bad_signature(std::string_view doc, std::string_view why) {
  // The docstring is cut to its first 200 characters and printed in escaped form.
  throw karvel::Panic(fmt::format("malformed text signature {:?}: {}", doc.substr(0, 200), why));
}

// The Python value of a default as written in a signature. Only literals are
// allowed, so that the signature stays the single source of every default.
Object parse_default(std::string_view doc, std::string_view text) {
  if (text == "None") return none();
  if (text == "True") return Object::borrow(Py_True);
  if (text == "False") return Object::borrow(Py_False);
  // "..." maps to a null `Object`, which `finish` leaves in the slot as null.
  if (text == "...") return {};
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    std::string_view body = text.substr(1, text.size() - 2);
    // The body is taken as written, so any escape is rejected rather than misread.
    if (body.find('\\') != std::string_view::npos) bad_signature(doc, "escapes in a default");
    return str(body);
  }
  std::string number(text);
  size_t digits = (number[0] == '-' || number[0] == '+') ? 1 : 0;
  // A lone sign is not integral: "-" has `digits` 1 and size 1. "-12" is integral, while "1.5" and
  // "+" are not.
  bool integral = digits < number.size();
  for (size_t i = digits; i < number.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) integral = false;
  }
  // Integers are read at any size, so a long literal does not overflow.
  if (integral) return check(PyLong_FromString(number.c_str(), nullptr, 10));
  char* end = nullptr;
  // If no number can be read, this raises and returns -1.0, which is cleared and turned into a
  // panic. Otherwise `end` marks the first unread character, so "1e3" gives 1000.0, but "1.5x"
  // stops at 'x' and is rejected below.
  double value = PyOS_string_to_double(number.c_str(), &end, nullptr);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    bad_signature(doc, fmt::format("unsupported default {}", text));
  }
  if (!end || *end != '\0') bad_signature(doc, fmt::format("unsupported default {}", text));
  return check(PyFloat_FromDouble(value));
}

const char* plural(size_t count) {
  return count == 1 ? "" : "s";
}

}  // namespace

Object VarArgs::tuple() const {
  Object result = check(PyTuple_New(static_cast<Py_ssize_t>(size)));
  for (size_t i = 0; i < size; ++i) {
    // `PyTuple_SET_ITEM` steals a reference and the items are borrowed, so each one is increfed
    // first.
    Py_INCREF(items[i]);
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), items[i]);
  }
  return result;
}

Signature Signature::parse(std::string_view doc) {
  Signature signature;
  signature.doc = std::string(doc);
  size_t open = doc.find('(');
  // The list runs from the first '(' to the first ")\n--\n\n", and the name is everything before
  // '('.
  size_t close = doc.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    bad_signature(doc, "expected \"name(...)\\n--\\n\\n\"");
  }
  signature.name = std::string(doc.substr(0, open));
  if (!is_identifier(signature.name)) bad_signature(doc, "bad function name");

  bool keyword_only = false;
  bool seen_default = false;
  std::vector<std::string_view> parts = split_parameters(doc.substr(open + 1, close - open - 1));
  for (size_t index = 0; index < parts.size(); ++index) {
    std::string_view part = parts[index];
    if (part.empty()) bad_signature(doc, "empty parameter");
    // A '$' receiver is not stored, so parameter and slot indices do not count it.
    if (part.front() == '$') {
      if (index != 0) bad_signature(doc, "a receiver must come first");
      signature.has_receiver = true;
      continue;
    }
    // A bare "*" adds no parameter; it only makes every later one keyword-only.
    if (part == "*") {
      if (keyword_only) bad_signature(doc, "a second \"*\"");
      keyword_only = true;
      continue;
    }
    Parameter parameter;
    if (part.front() == '*') {
      // "**name" is rejected, as is "*name" after "*". A "*name" parameter also makes every later
      // parameter keyword-only.
      if (keyword_only || part.starts_with("**")) bad_signature(doc, "unsupported \"*\" parameter");
      parameter.kind = Parameter::Kind::VarPositional;
      part.remove_prefix(1);
      keyword_only = true;
      signature.var_positional = true;
    } else if (keyword_only) {
      parameter.kind = Parameter::Kind::KeywordOnly;
    }
    size_t equals = part.find('=');
    std::string_view name = trim(part.substr(0, equals));
    if (!is_identifier(name)) bad_signature(doc, fmt::format("bad parameter name {}", name));
    parameter.name = std::string(name);
    for (const Parameter& other : signature.parameters) {
      if (other.name == parameter.name) bad_signature(doc, "duplicate parameter");
    }
    if (equals != std::string_view::npos) {
      if (parameter.kind == Parameter::Kind::VarPositional) bad_signature(doc, "default on *args");
      parameter.has_default = true;
      parameter.default_value = parse_default(doc, trim(part.substr(equals + 1)));
    }
    // Only positional-or-keyword parameters count. For "f(a, b=1, *, c)", `positional` is 2 and
    // `required` is 1, and the missing-`c` check is left to `finish`.
    if (parameter.kind == Parameter::Kind::PositionalOrKeyword) {
      if (parameter.has_default) {
        seen_default = true;
      } else if (seen_default) {
        bad_signature(doc, "a required parameter after one with a default");
      } else {
        ++signature.required;
      }
      ++signature.positional;
    }
    // The interned name lets `bind_keyword` match a keyword by pointer before comparing text.
    parameter.interned = check(PyUnicode_InternFromString(parameter.name.c_str()));
    signature.parameters.push_back(std::move(parameter));
  }
  return signature;
}

void Signature::bind_keyword(PyObject* name, PyObject* value, size_t nargs_bound,
                             PyObject** slots) const {
  size_t count = parameters.size();
  // `found == count` means no match yet.
  size_t found = count;
  for (size_t i = 0; i < count; ++i) {
    if (parameters[i].interned.get() == name) {
      found = i;
      break;
    }
  }
  if (found == count) {
    if (!PyUnicode_Check(name)) {
      throw Error::with_message(PyExc_TypeError,
                                fmt::format("{}() keywords must be strings", this->name));
    }
    // A name that cannot be encoded as UTF-8 throws here.
    std::string_view text = utf8(name);
    for (size_t i = 0; i < count; ++i) {
      if (parameters[i].name == text) {
        found = i;
        break;
      }
    }
  }
  // A "*name" parameter cannot be given by keyword, so it is reported as unexpected.
  if (found == count || parameters[found].kind == Parameter::Kind::VarPositional) {
    throw Error::with_message(
        PyExc_TypeError,
        fmt::format("{}() got an unexpected keyword argument '{}'", this->name, utf8(name)));
  }
  // A slot is taken either because a positional argument filled it (index below `nargs_bound`) or
  // because an earlier keyword did.
  if (found < nargs_bound || slots[found]) {
    throw Error::with_message(
        PyExc_TypeError, fmt::format("argument for {}() given by name ('{}') and position ({})",
                                     this->name, parameters[found].name, found + 1));
  }
  slots[found] = value;
}

void Signature::finish(PyObject** slots) const {
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (slots[i]) continue;
    // A "*name" parameter matches no branch below and keeps its null slot; its arguments arrive
    // through `VarArgs`.
    const Parameter& parameter = parameters[i];
    if (parameter.has_default) {
      // The default is borrowed from the `Signature`; for "..." it is null, so the slot stays
      // null.
      slots[i] = parameter.default_value.get();
    } else if (parameter.kind == Parameter::Kind::PositionalOrKeyword) {
      throw Error::with_message(
          PyExc_TypeError,
          fmt::format("{}() missing required argument '{}' (pos {})", name, parameter.name, i + 1));
    } else if (parameter.kind == Parameter::Kind::KeywordOnly) {
      throw Error::with_message(
          PyExc_TypeError,
          fmt::format("{}() missing required keyword-only argument '{}'", name, parameter.name));
    }
  }
}

namespace {

[[noreturn]] void too_many(const Signature& signature, size_t given) {
  // This case arises, e.g., when every parameter is keyword-only.
  if (signature.positional == 0) {
    throw Error::with_message(
        PyExc_TypeError,
        fmt::format("{}() takes no positional arguments ({} given)", signature.name, given));
  }
  throw Error::with_message(
      PyExc_TypeError,
      fmt::format("{}() takes {} {} positional argument{} ({} given)", signature.name,
                  signature.required == signature.positional ? "exactly" : "at most",
                  signature.positional, plural(signature.positional), given));
}

}  // namespace

size_t Signature::bind_positional(PyObject* const* items, size_t nargs, PyObject** slots,
                                  VarArgs* varargs) const {
  size_t bound = nargs;
  // For `f(a, *rest)` called with 4 arguments, `bound` is 1 and `varargs` views the last 3.
  if (nargs > positional) {
    if (!var_positional) too_many(*this, nargs);
    bound = positional;
    varargs->items = items + positional;
    varargs->size = nargs - positional;
  } else if (var_positional) {
    // With "*name" and no surplus, `varargs` is still set, to an empty view. Without "*name" it is
    // never touched.
    varargs->items = items;
    varargs->size = 0;
  }
  for (size_t i = 0; i < bound; ++i) slots[i] = items[i];
  // Every later slot is cleared, so `bind_keyword` and `finish` can tell which are unset; this
  // includes the "*name" slot.
  for (size_t i = bound; i < parameters.size(); ++i) slots[i] = nullptr;
  return bound;
}

void Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots,
                     VarArgs* varargs) const {
  size_t bound = bind_positional(args, nargs, slots, varargs);
  if (kwnames) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < keywords; ++j) {
      // In vectorcall, keyword values follow the positional ones in `args`, in `kwnames` order.
      bind_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + static_cast<size_t>(j)], bound,
                   slots);
    }
  }
  finish(slots);
}

void Signature::bind(PyObject* args, PyObject* kwargs, PyObject** slots, VarArgs* varargs) const {
  size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
  // The address of item 0 is the tuple's item array; with an empty tuple, `nargs` is 0 and nothing
  // is read from it.
  size_t bound = bind_positional(&PyTuple_GET_ITEM(args, 0), nargs, slots, varargs);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) bind_keyword(key, value, bound, slots);
  }
  finish(slots);
}

}  // namespace karvel::binding
