#pragma once
// The lane kernels of the eager fast road. An operand is read through a lane
// source (`Lanes`) as a run of float64 values; a kernel applies its element
// function lane by lane and writes every value once, converted to the result
// dtype (`store`).
//
// Everything that varies per call (lane kinds, result dtype, element
// function) is resolved once, before the loop: each combination becomes its
// own straight loop over contiguous slices that the compiler can vectorise,
// with no per-element dispatch.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir::eager {

// The lane source of one operand: lane i of a slice source is its element i
// read as float64 (float32 widened exactly, a bool byte as 1.0 or 0.0); a
// scalar source reads as its value at every lane. The first three tags equal
// the tags of the HostTensorStorage variants.
struct Lanes {
  struct F64 {
    std::span<const double> values;
  };
  struct F32 {
    std::span<const float> values;
  };
  struct Bool {
    std::span<const uint8_t> bytes;
  };
  struct Scalar {
    double value;
  };
  using Variant = std::variant<F64, F32, Bool, Scalar>;

  Variant source;

  // The slice lanes of a storage's own list, borrowed.
  static Lanes of(const HostTensorStorage& storage);
};

namespace detail {

// Lane readers: one small function object per lane kind, inlined into loops.
struct ReadF64 {
  const double* p;
  double operator()(std::size_t i) const { return p[i]; }
};
struct ReadF32 {
  const float* p;
  double operator()(std::size_t i) const { return static_cast<double>(p[i]); }
};
struct ReadBool {
  const uint8_t* p;
  double operator()(std::size_t i) const { return p[i] != 0 ? 1.0 : 0.0; }
};
struct ReadScalar {
  double v;
  double operator()(std::size_t) const { return v; }
};

// Calls f with the reader of the lane source's kind; every slice must hold at
// least `count` elements (the lane evaluator guarantees exactly that).
template <class F>
decltype(auto) with_reader(const Lanes& lanes, std::size_t count, F&& f) {
  auto check = [count](std::size_t size) {
    if (size < count) throw Panic("lane source is shorter than the element count");
  };
  switch (lanes.source.index()) {
    case 0: {
      auto s = std::get<Lanes::F64>(lanes.source).values;
      check(s.size());
      return f(ReadF64{s.data()});
    }
    case 1: {
      auto s = std::get<Lanes::F32>(lanes.source).values;
      check(s.size());
      return f(ReadF32{s.data()});
    }
    case 2: {
      auto s = std::get<Lanes::Bool>(lanes.source).bytes;
      check(s.size());
      return f(ReadBool{s.data()});
    }
    default:
      return f(ReadScalar{std::get<Lanes::Scalar>(lanes.source).value});
  }
}

// A buffer of exactly `count` elements. Running out of memory is a
// std::bad_alloc, also for a count beyond what a vector can describe.
template <class T>
std::vector<T> output_buffer(std::size_t count) {
  std::vector<T> out;
  if (count > out.max_size()) throw std::bad_alloc();
  out.resize(count);
  return out;
}

}  // namespace detail

// The store rule of one float64 value: F64 keeps it, F32 rounds it to the
// nearest float32 (ties to even; a NaN stays a quiet NaN, a finite value
// beyond the range becomes an infinity of its sign), Bool is 1 for a value
// that is not 0.0 (NaN included), else 0.
inline float store_f32(double v) {
  return static_cast<float>(v);
}
inline uint8_t store_bool(double v) {
  return v == 0.0 ? 0 : 1;
}

// Writes value_at(0) .. value_at(count - 1) once, in index order, into a
// storage of the result dtype's variant allocated once at its final length.
template <class ValueAt>
HostTensorStorage store(std::size_t count, TensorDType dtype, ValueAt value_at) {
  switch (dtype) {
    case TensorDType::F64: {
      auto out = detail::output_buffer<double>(count);
      double* p = out.data();
      for (std::size_t i = 0; i < count; ++i) p[i] = value_at(i);
      return HostTensorStorage::from_f64(std::move(out), TensorDType::F64);
    }
    case TensorDType::F32: {
      auto out = detail::output_buffer<float>(count);
      float* p = out.data();
      for (std::size_t i = 0; i < count; ++i) p[i] = store_f32(value_at(i));
      return HostTensorStorage::from_f32(std::move(out), TensorDType::F32);
    }
    case TensorDType::Bool: {
      auto out = detail::output_buffer<uint8_t>(count);
      uint8_t* p = out.data();
      for (std::size_t i = 0; i < count; ++i) p[i] = store_bool(value_at(i));
      return HostTensorStorage::from_bool(std::move(out));
    }
  }
  throw Panic("invalid result dtype");
}

namespace detail {

// Lanes per block of a pass that may stop early: a stopped pass has done at
// most one block of work past the point where it could tell.
inline constexpr std::size_t kBlockLanes = 512;

// store, one block at a time: fill(p, start, end, convert) writes lanes
// start .. end - 1 of the buffer p, converting each value with convert, and
// returns true to end the pass, which then gives no value (the buffer is freed).
template <class T, class Fill, class Convert>
bool fill_blocks(T* p, std::size_t count, Fill& fill, Convert convert) {
  for (std::size_t start = 0; start < count; start += kBlockLanes) {
    const std::size_t end = count - start < kBlockLanes ? count : start + kBlockLanes;
    if (fill(p, start, end, convert)) return false;
  }
  return true;
}

template <class Fill>
std::optional<HostTensorStorage> store_blocks(std::size_t count, TensorDType dtype, Fill fill) {
  switch (dtype) {
    case TensorDType::F64: {
      auto out = output_buffer<double>(count);
      if (!fill_blocks(out.data(), count, fill, [](double v) { return v; })) return {};
      return HostTensorStorage::from_f64(std::move(out), TensorDType::F64);
    }
    case TensorDType::F32: {
      auto out = output_buffer<float>(count);
      if (!fill_blocks(out.data(), count, fill, store_f32)) return {};
      return HostTensorStorage::from_f32(std::move(out), TensorDType::F32);
    }
    case TensorDType::Bool: {
      auto out = output_buffer<uint8_t>(count);
      if (!fill_blocks(out.data(), count, fill, store_bool)) return {};
      return HostTensorStorage::from_bool(std::move(out));
    }
  }
  throw Panic("invalid result dtype");
}

}  // namespace detail

// binary_lanes for the arithmetic kernels, which give no value when both
// operands hold a NaN (at any lanes). The NaN test rides along in the same
// loop as the arithmetic, so each operand is read once; a block that
// completes the condition ends the pass.
template <class F>
std::optional<HostTensorStorage> arithmetic_lanes(const Lanes& lhs, const Lanes& rhs,
                                                  std::size_t count, F f, TensorDType dtype) {
  return detail::with_reader(lhs, count, [&](auto a) {
    return detail::with_reader(rhs, count, [&](auto b) {
      bool nan_a = false;
      bool nan_b = false;
      auto fill = [&](auto* p, std::size_t start, std::size_t end, auto convert) {
        // Selects rather than integer flags keep the tests in vector registers.
        double seen_a = 0.0;
        double seen_b = 0.0;
        for (std::size_t i = start; i < end; ++i) {
          const double x = a(i);
          const double y = b(i);
          p[i] = convert(f(x, y));
          seen_a = x != x ? 1.0 : seen_a;
          seen_b = y != y ? 1.0 : seen_b;
        }
        nan_a = nan_a || seen_a != 0.0;
        nan_b = nan_b || seen_b != 0.0;
        return nan_a && nan_b;
      };
      return detail::store_blocks(count, dtype, fill);
    });
  });
}

// The store rule over a finished list of values.
inline HostTensorStorage store(std::span<const double> values, TensorDType dtype) {
  const double* p = values.data();
  return store(values.size(), dtype, [p](std::size_t i) { return p[i]; });
}

// f(lane i) for every lane, stored in the result dtype.
template <class F>
HostTensorStorage unary_lanes(const Lanes& lanes, std::size_t count, F f, TensorDType dtype) {
  return detail::with_reader(lanes, count, [&](auto a) {
    return store(count, dtype, [a, f](std::size_t i) { return f(a(i)); });
  });
}

// f(lane i of lhs, lane i of rhs) for every lane, stored in the result dtype.
// The left value always comes from lhs, whichever side a scalar stands on.
template <class F>
HostTensorStorage binary_lanes(const Lanes& lhs, const Lanes& rhs, std::size_t count, F f,
                               TensorDType dtype) {
  return detail::with_reader(lhs, count, [&](auto a) {
    return detail::with_reader(rhs, count, [&](auto b) {
      return store(count, dtype, [a, b, f](std::size_t i) { return f(a(i), b(i)); });
    });
  });
}

// on_true's lane where the condition holds, else on_false's, stored in the
// result dtype. A bool condition holds where its byte is nonzero; any other
// where its lane value is not 0.0 (NaN holds, both zeros do not).
HostTensorStorage select_lanes(const Lanes& condition, const Lanes& on_true, const Lanes& on_false,
                               std::size_t count, TensorDType dtype);

// The inner routine of select_lanes for a condition test chosen by the caller.
template <class Test>
HostTensorStorage select(Test test, const Lanes& on_true, const Lanes& on_false, std::size_t count,
                         TensorDType dtype) {
  return detail::with_reader(on_true, count, [&](auto t) {
    return detail::with_reader(on_false, count, [&](auto f) {
      return store(count, dtype, [test, t, f](std::size_t i) { return test(i) ? t(i) : f(i); });
    });
  });
}

// The sum of the lanes in index order from -0.0, in float64.
double sum_lanes(const Lanes& lanes, std::size_t count);

}  // namespace karvel::tensor_ir::eager
