#include "tensor_ir/eager/lane_kernels.h"

namespace karvel::tensor_ir::eager {

Lanes Lanes::of(const HostTensorStorage& storage) {
  return std::visit(
      [](const auto& variant) -> Lanes {
        using V = std::decay_t<decltype(variant)>;
        const auto& list = *variant.values;
        if constexpr (std::is_same_v<V, HostTensorStorage::F64>) {
          return Lanes{Lanes::F64{std::span<const double>(list)}};
        } else if constexpr (std::is_same_v<V, HostTensorStorage::F32>) {
          return Lanes{Lanes::F32{std::span<const float>(list)}};
        } else {
          return Lanes{Lanes::Bool{std::span<const uint8_t>(list)}};
        }
      },
      storage.variant());
}

HostTensorStorage select_lanes(const Lanes& condition, const Lanes& on_true, const Lanes& on_false,
                               std::size_t count, TensorDType dtype) {
  switch (condition.source.index()) {
    case 0: {
      auto s = std::get<Lanes::F64>(condition.source).values;
      if (s.size() < count) throw Panic("lane source is shorter than the element count");
      const double* c = s.data();
      return select([c](std::size_t i) { return !(c[i] == 0.0); }, on_true, on_false, count, dtype);
    }
    case 1: {
      auto s = std::get<Lanes::F32>(condition.source).values;
      if (s.size() < count) throw Panic("lane source is shorter than the element count");
      const float* c = s.data();
      return select([c](std::size_t i) { return !(static_cast<double>(c[i]) == 0.0); }, on_true,
                    on_false, count, dtype);
    }
    case 2: {
      auto s = std::get<Lanes::Bool>(condition.source).bytes;
      if (s.size() < count) throw Panic("lane source is shorter than the element count");
      const uint8_t* c = s.data();
      return select([c](std::size_t i) { return c[i] != 0; }, on_true, on_false, count, dtype);
    }
    default: {
      // One branch for every lane; the test is the same at every index.
      const bool holds = !(std::get<Lanes::Scalar>(condition.source).value == 0.0);
      return select([holds](std::size_t) { return holds; }, on_true, on_false, count, dtype);
    }
  }
}

double sum_lanes(const Lanes& lanes, std::size_t count) {
  return detail::with_reader(lanes, count, [count](auto a) {
    double sum = -0.0;
    for (std::size_t i = 0; i < count; ++i) sum += a(i);
    return sum;
  });
}

}  // namespace karvel::tensor_ir::eager
