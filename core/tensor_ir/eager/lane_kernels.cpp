#include "tensor_ir/eager/lane_kernels.h"

namespace karvel::tensor_ir::eager {

Lanes Lanes::of(const HostTensorStorage& storage) {
  return std::visit(
      [](const auto& variant) -> Lanes {
        using V = std::decay_t<decltype(variant)>;
        const auto list = variant.values.span();
        if constexpr (std::is_same_v<V, HostTensorStorage::F64>) {
          return Lanes{Lanes::F64{list}};
        } else if constexpr (std::is_same_v<V, HostTensorStorage::F32>) {
          return Lanes{Lanes::F32{list}};
        } else {
          return Lanes{Lanes::Bool{list}};
        }
      },
      storage.variant());
}

HostTensorStorage select_lanes(const Lanes& condition, const Lanes& on_true, const Lanes& on_false,
                               std::size_t count, TensorDType dtype) {
  switch (condition.source.index()) {
    case 0: {
      auto s = std::get<Lanes::F64>(condition.source).values;
      detail::require_lanes(s.size(), count);
      const double* c = s.data();
      return select([c](std::size_t i) { return !(c[i] == 0.0); }, on_true, on_false, count, dtype);
    }
    case 1: {
      auto s = std::get<Lanes::F32>(condition.source).values;
      detail::require_lanes(s.size(), count);
      const float* c = s.data();
      return select([c](std::size_t i) { return !(static_cast<double>(c[i]) == 0.0); }, on_true,
                    on_false, count, dtype);
    }
    case 2: {
      auto s = std::get<Lanes::Bool>(condition.source).bytes;
      detail::require_lanes(s.size(), count);
      const uint8_t* c = s.data();
      return select([c](std::size_t i) { return c[i] != 0; }, on_true, on_false, count, dtype);
    }
    default: {
      // The test is the same at every index: one branch gives every lane.
      const bool holds = !(std::get<Lanes::Scalar>(condition.source).value == 0.0);
      return detail::with_reader(holds ? on_true : on_false, count,
                                 [&](auto branch) { return store(count, dtype, branch); });
    }
  }
}

namespace {

// Scanned in blocks: each block is one straight loop without an exit, which
// the compiler vectorises, and the scan ends with the block that holds the
// first NaN.
template <class T>
bool slice_contains_nan(std::span<const T> values, std::size_t count) {
  detail::require_lanes(values.size(), count);
  constexpr std::size_t kBlock = 256;
  return run_host_lanes(
      [](const T* p, std::size_t count) KARVEL_HOST_LOOP {
        for (std::size_t start = 0; start < count; start += kBlock) {
          const std::size_t end = count - start < kBlock ? count : start + kBlock;
          // A select rather than an integer flag keeps the test in vector
          // registers.
          T seen = 0;
          for (std::size_t i = start; i < end; ++i) seen = p[i] != p[i] ? T{1} : seen;
          if (seen != 0) return true;
        }
        return false;
      },
      values.data(), count);
}

}  // namespace

bool contains_nan(const Lanes& lanes, std::size_t count) {
  switch (lanes.source.index()) {
    case 0:
      return slice_contains_nan(std::get<Lanes::F64>(lanes.source).values, count);
    case 1:
      return slice_contains_nan(std::get<Lanes::F32>(lanes.source).values, count);
    case 2:
      return false;
    default: {
      const double v = std::get<Lanes::Scalar>(lanes.source).value;
      return v != v;
    }
  }
}

bool both_contain_nan(const Lanes& lhs, const Lanes& rhs, std::size_t count) {
  if (std::holds_alternative<Lanes::Scalar>(rhs.source) ||
      std::holds_alternative<Lanes::Bool>(rhs.source)) {
    return contains_nan(rhs, count) && contains_nan(lhs, count);
  }
  return contains_nan(lhs, count) && contains_nan(rhs, count);
}

double sum_lanes(const Lanes& lanes, std::size_t count) {
  return detail::with_reader(lanes, count, [count](auto a) {
    double sum = -0.0;
    for (std::size_t i = 0; i < count; ++i) sum += a(i);
    return sum;
  });
}

}  // namespace karvel::tensor_ir::eager
