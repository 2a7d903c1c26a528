// Builder checks, seeds and the dense Jacobian of the function transforms.

#include "transforms/transforms.h"

#include <fmt/format.h>

#include <limits>

#include "support/error.h"
#include "support/text.h"

namespace karvel::transforms {

void require_scalar_output(std::string_view builder, std::span<const uint64_t> shape) {
  if (!shape.empty()) {
    throw Error(
        fmt::format("{} requires a scalar output, got shape {}", builder, text::shape(shape)));
  }
}

void require_declared_input(std::span<const TensorInputSpec> specs, std::string_view name) {
  for (const TensorInputSpec& spec : specs) {
    if (spec.name == name) return;
  }
  throw Error(fmt::format("input {} is not declared in input_specs", text::quoted(name)));
}

DynamicTensor seed_cotangent() {
  return DynamicTensor::filled({}, 1.0);
}

std::vector<std::vector<double>> dense_jacobian(const TensorExecutionPlan& plan,
                                                std::string_view input_name,
                                                const TensorValueMap& values) {
  auto chosen = values.find(input_name);
  if (chosen == values.end()) {
    throw Error(fmt::format("missing input {}", text::quoted(input_name)));
  }
  const Shape input_shape = chosen->second.shape();
  const uint64_t columns = chosen->second.data().size();
  uint64_t rows = 1;
  for (uint64_t extent : plan.output_shape()) rows *= extent;

  std::vector<std::vector<double>> table(rows, std::vector<double>(columns, 0.0));
  // The zero tangents are made once; each pass copies the map, which shares
  // their buffers, so only the unit tangent is new per pass.
  TensorValueMap zeros;
  for (const auto& [name, value] : values) {
    zeros.emplace(name, DynamicTensor::filled(value.shape(), 0.0));
  }
  for (uint64_t column = 0; column < columns; ++column) {
    TensorValueMap tangents = zeros;
    std::vector<double> unit(columns, 0.0);
    unit[column] = 1.0;
    tangents.insert_or_assign(std::string(input_name), DynamicTensor(input_shape, std::move(unit)));
    auto [value, tangent] = plan.jvp(values, tangents);
    auto elements = tangent.data();
    for (uint64_t row = 0; row < rows && row < elements.size(); ++row) {
      table[row][column] = elements[row];
    }
  }
  return table;
}

uint64_t cond_capture_operand(std::string_view name, uint64_t operand_count) {
  constexpr std::string_view prefix = "__karvel_cond_capture_";
  if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) {
    throw Error("conditional branch capture is not an operand");
  }
  std::string_view rest = name.substr(prefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) throw Error("conditional branch capture index is invalid");
  uint64_t index = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') throw Error("conditional branch capture index is invalid");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (index > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      throw Error("conditional branch capture index is invalid");
    }
    index = index * 10 + digit;
  }
  if (index >= operand_count) throw Error("conditional branch capture index is out of range");
  return index;
}

}  // namespace karvel::transforms
