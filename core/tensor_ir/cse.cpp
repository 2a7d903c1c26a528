// Structural keys of operations and content identity of constant tensors:
// what lets the plan compiler keep one node for equal expressions.

#include <bit>
#include <cstring>

#include "tensor_ir/overloaded.h"
#include "tensor_ir/plan_node_pass.h"

namespace karvel::tensor_ir {

namespace {

// A cheap 64-bit word mixer; any hash consistent with key equality will do.
struct WordHasher {
  // Fixed starting state, so equal word sequences always hash equally across runs.
  uint64_t state = 0x243f6a8885a308d3ULL;
  // Each word is folded into the state by an add-and-shift step, then a multiply and an xor-shift
  // spread its bits, so word order changes the result.
  void add(uint64_t word) noexcept {
    state ^= word + 0x9e3779b97f4a7c15ULL + (state << 6) + (state >> 2);
    state *= 0xff51afd7ed558ccdULL;
    state ^= state >> 33;
  }
};

// Exact bit pattern, so 0.0 and -0.0 differ, and NaNs match only when their payloads are
// identical.
uint64_t bits(double value) noexcept {
  return std::bit_cast<uint64_t>(value);
}

}  // namespace

// Hashes every field of the key in a fixed order: variant index, word count, each word, dtype and
// the weak flag. The count in front keeps a shorter word list from colliding with a longer one
// that shares its prefix.
size_t FullNodeKeyHash::operator()(const FullNodeKey& key) const noexcept {
  WordHasher h;
  h.add(key.op.variant);
  h.add(key.op.words.size());
  for (uint64_t word : key.op.words) h.add(word);
  h.add(static_cast<uint64_t>(key.dtype));
  h.add(key.weak ? 1 : 0);
  return static_cast<size_t>(h.state);
}

// Builds a key from the variant index plus words holding operand node ids and attributes; two
// nodes with equal keys compute the same value from the same operands. Returns nothing for ops
// that must never merge.
std::optional<PureTensorOpKey> pure_tensor_op_key(const TensorOp& op, const Shape& shape) {
  PureTensorOpKey key;
  key.variant = op.index();
  std::vector<uint64_t>& w = key.words;
  auto with_shape = [&] { w.insert(w.end(), shape.begin(), shape.end()); };
  // The five ops that return false have no structural identity here: inputs, tensor constants,
  // regions, CholeskyAd and custom ops each stay distinct.
  bool keyed = std::visit(Overloaded{
                              [](const ops::Input&) { return false; },
                              [](const ops::Constant&) { return false; },
                              [](const ops::Region&) { return false; },
                              [](const ops::CholeskyAd&) { return false; },
                              [](const ops::Custom&) { return false; },
                              [&](const ops::ScalarConstant& o) {
                                // Keyed by bit pattern rather than value, so 0.0 and -0.0 are
                                // never merged.
                                w = {bits(o.value)};
                                return true;
                              },
                              [&](const ops::Reshape& o) {
                                // The output shape is appended because the same input can be
                                // reshaped to different shapes.
                                w = {o.input};
                                with_shape();
                                return true;
                              },
                              [&](const ops::Broadcast& o) {
                                // As with Reshape, the target shape is what distinguishes two
                                // broadcasts of one input.
                                w = {o.input};
                                with_shape();
                                return true;
                              },
                              [&](const ops::Solve& o) {
                                w = {o.matrix, o.rhs};
                                return true;
                              },
                              [&](const ops::SumAxis& o) {
                                w = {o.input, o.axis};
                                return true;
                              },
                              [&](const ops::MeanAxis& o) {
                                w = {o.input, o.axis};
                                return true;
                              },
                              [&](const ops::Compare& o) {
                                w = {o.lhs, o.rhs, static_cast<uint64_t>(o.kind)};
                                return true;
                              },
                              [&](const ops::BinaryMath& o) {
                                w = {o.lhs, o.rhs, static_cast<uint64_t>(o.kind)};
                                return true;
                              },
                              [&](const ops::ExtremumAxis& o) {
                                w = {o.input, o.axis, static_cast<uint64_t>(o.kind)};
                                return true;
                              },
                              [&](const ops::CumSum& o) {
                                // The direction flag is a key word, so forward and reverse
                                // cumulative sums of one input stay apart.
                                w = {o.input, o.axis, o.reverse ? 1u : 0u};
                                return true;
                              },
                              [&](const ops::Where& o) {
                                w = {o.condition, o.on_true, o.on_false};
                                return true;
                              },
                              [&](const ops::Triangular& o) {
                                w = {o.input, o.lower ? 1u : 0u};
                                return true;
                              },
                              [&](const ops::Linalg& o) {
                                w = {o.input, static_cast<uint64_t>(o.kind)};
                                return true;
                              },
                              [&](const ops::UnaryMath& o) {
                                w = {o.input, static_cast<uint64_t>(o.kind)};
                                return true;
                              },
                              [&](const ops::SqrtDerivative& o) {
                                w = {o.input, o.order};
                                return true;
                              },
                              [&](const ops::Powi& o) {
                                w = {o.input, o.exponent};
                                return true;
                              },
                              [&](const ops::Slice& o) {
                                w = {o.input, o.axis, o.start, o.length};
                                return true;
                              },
                              [&](const ops::PadSlice& o) {
                                // The padded output shape is appended; with the same input, axis
                                // and start, only that shape tells two pads apart.
                                w = {o.input, o.axis, o.start};
                                with_shape();
                                return true;
                              },
                              [&](const ops::Transpose& o) {
                                w.reserve(o.axes.size() + 2);
                                // The axis count precedes the permutation so the key's length
                                // records how many axes follow.
                                w = {o.input, o.axes.size()};
                                w.insert(w.end(), o.axes.begin(), o.axes.end());
                                return true;
                              },
                              [&](const ops::Concat& o) {
                                w.reserve(o.inputs.size() + 2);
                                // The axis and input count come first, then the input ids in
                                // order, so concatenation order is part of the key.
                                w = {o.axis, o.inputs.size()};
                                w.insert(w.end(), o.inputs.begin(), o.inputs.end());
                                return true;
                              },
                              [&](const ops::Gather& o) {
                                // A null index list is keyed like an empty one, with count 0 and
                                // no index words.
                                const size_t n = o.indices ? o.indices->size() : 0;
                                w.reserve(n + 3);
                                w = {o.input, o.axis, n};
                                if (o.indices)
                                  w.insert(w.end(), o.indices->begin(), o.indices->end());
                                return true;
                              },
                              [&](const ops::ScatterAdd& o) {
                                const size_t n = o.indices ? o.indices->size() : 0;
                                w.reserve(n + 4);
                                // Same layout as Gather with the updates id added, giving n + 4
                                // words.
                                w = {o.base, o.updates, o.axis, n};
                                if (o.indices)
                                  w.insert(w.end(), o.indices->begin(), o.indices->end());
                                return true;
                              },
                              // Cast, Sum, Mean, Sqrt, StopGradient, Cholesky: the input; the
                              // binary arithmetic, Greater and Matmul: lhs, rhs.
                              [&](const auto& o) {
                                // Ops with both lhs and rhs are keyed by the two ids in that
                                // order, so a+b and b+a get different keys.
                                if constexpr (requires { o.lhs; }) {
                                  w = {o.lhs, o.rhs};
                                } else {
                                  w = {o.input};
                                }
                                return true;
                              },
                          },
                          op);
  if (!keyed) return std::nullopt;
  // Keys may be stored long-term, so spare capacity from the reserve calls is released.
  w.shrink_to_fit();
  return key;
}

// Hashes dtype, rank, each extent and then every element's bits, matching what
// tensor_contents_equal compares.
uint64_t tensor_content_hash(const DynamicTensor& tensor) {
  WordHasher h;
  h.add(static_cast<uint64_t>(tensor.dtype()));
  h.add(tensor.shape().size());
  for (uint64_t extent : tensor.shape()) h.add(extent);
  const HostTensorStorage& storage = tensor.storage();
  if (const auto* f64 = storage.f64()) {
    for (double v : *f64) h.add(bits(v));
  } else if (const auto* f32 = storage.f32()) {
    // Widening to float64 first makes this agree with the get(i) comparison used for float32 in
    // tensor_contents_equal.
    for (float v : *f32) h.add(bits(static_cast<double>(v)));
  } else if (const auto* b = storage.bools()) {
    // Any nonzero byte hashes as 1.0, so bool tensors with different nonzero bytes hash alike, as
    // they compare equal.
    for (uint8_t v : *b) h.add(bits(v != 0 ? 1.0 : 0.0));
  }
  return h.state;
}

bool tensor_contents_equal(const DynamicTensor& a, const DynamicTensor& b) {
  // The dtype and shape must match first; the element counts then agree as well.
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
  const uint64_t n = a.element_count();
  if (b.element_count() != n) return false;
  const HostTensorStorage& sa = a.storage();
  const HostTensorStorage& sb = b.storage();
  // Two tensors that share one element list are equal without reading any element.
  if (sa.shares_list_with(sb)) return true;
  if (const auto* fa = sa.f64()) {
    const auto* fb = sb.f64();
    // Bytewise comparison: -0.0 differs from 0.0, and NaNs are equal only when their bits match.
    return fb && std::memcmp(fa->data(), fb->data(), n * sizeof(double)) == 0;
  }
  // Float32 elements compare by their float64 widenings (which quiet a
  // signalling NaN), bool bytes by their value read as 1.0 or 0.0.
  for (uint64_t i = 0; i < n; ++i) {
    // Compares the float64 bit patterns of the values get returns, so float32 NaNs compare by
    // their widened bits.
    if (bits(sa.get(i)) != bits(sb.get(i))) return false;
  }
  return true;
}

}  // namespace karvel::tensor_ir
