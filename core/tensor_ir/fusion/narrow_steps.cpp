// Float32 chains on floats: which body values a program keeps as float32
// lanes, and the binary step that computes them. Working on floats skips the
// float64 round trip of every step and moves twice the lanes per instruction.

#include <bit>
#include <cstring>
#include <memory>

#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/fusion/step_kernels.h"

namespace karvel::tensor_ir::fusion::detail {
namespace {

struct NarrowUniform {
  float value;
  float operator[](uint64_t) const { return value; }
};
struct NarrowTile {
  const float* lanes;
  float operator[](uint64_t i) const { return lanes[i]; }
};

template <bool kUniform>
auto read_narrow(const Run& run, const Operand& operand) {
  if constexpr (kUniform) {
    // A float32 value by construction, so the conversion is exact.
    return NarrowUniform{static_cast<float>(uniform_value(run, operand.index))};
  } else {
    return NarrowTile{narrow_lanes(run, operand)};
  }
}

template <class Op, bool kNanCheck, bool kLeftUniform, bool kRightUniform>
class NarrowBinaryStep final : public Step::Impl {
 public:
  NarrowBinaryStep(Operand lhs, Operand rhs, uint64_t destination)
      : lhs_(lhs), rhs_(rhs), destination_(destination) {}

  void run(Run& run) const override {
    const auto a = read_narrow<kLeftUniform>(run, lhs_);
    const auto b = read_narrow<kRightUniform>(run, rhs_);
    float* out = narrow_destination(run, destination_);
    const uint64_t len = run.len;
    if (len == 0) return;
    // As on float64 lanes: only a sum or product of two NaN operands raises
    // the flag, and the operands are scanned only when a NaN was stored.
    const bool stored_nan = run_lanes(
        [](auto a, auto b, float* out, uint64_t len) KARVEL_LANE_LOOP {
          // Eight lanes at a time as explicit vectors, so that the NaN note
          // is one unordered comparison; each iteration reads its operand
          // lanes before it stores.
          typedef float Vec __attribute__((vector_size(32)));
          typedef int32_t Mask __attribute__((vector_size(32)));
          Mask nan = {};
          uint64_t i = 0;
          for (; i + 8 <= len; i += 8) {
            Vec va;
            Vec vb;
            if constexpr (std::is_same_v<decltype(a), NarrowUniform>) {
              for (int l = 0; l < 8; ++l) va[l] = a.value;
            } else {
              std::memcpy(&va, a.lanes + i, sizeof(Vec));
            }
            if constexpr (std::is_same_v<decltype(b), NarrowUniform>) {
              for (int l = 0; l < 8; ++l) vb[l] = b.value;
            } else {
              std::memcpy(&vb, b.lanes + i, sizeof(Vec));
            }
            Vec v;
            Op{}(v, va, vb);
            std::memcpy(out + i, &v, sizeof(Vec));
            if constexpr (kNanCheck) nan |= v != v;
          }
          uint32_t stored = 0;
          for (; i < len; ++i) {
            const float v = Op{}(a[i], b[i]);
            out[i] = v;
            if constexpr (kNanCheck) stored |= nan_sign(v);
          }
          bool any = stored >> 31 != 0;
          for (int l = 0; l < 8; ++l) any |= nan[l] != 0;
          return any;
        },
        a, b, out, len);
    if constexpr (kNanCheck) {
      if (!stored_nan) return;
      const uint32_t both_nan = run_lanes(
          [](auto a, auto b, uint64_t len) KARVEL_LANE_LOOP {
            uint32_t both = 0;
            for (uint64_t i = 0; i < len; ++i) both |= nan_sign(a[i]) & nan_sign(b[i]);
            return both;
          },
          a, b, len);
      if (both_nan >> 31 != 0) *run.nan_flag = true;
    }
  }

 private:
  Operand lhs_;
  Operand rhs_;
  uint64_t destination_;
};

template <class Op, bool kNanCheck>
Step narrow_step(Operand lhs, Operand rhs, uint64_t destination) {
  const bool lu = lhs.kind == Operand::Kind::Uniform;
  const bool ru = rhs.kind == Operand::Kind::Uniform;
  if (lu && ru) fault("internal error: entered unreachable code: a body step reads a tile");
  if (lu)
    return Step(
        std::make_shared<NarrowBinaryStep<Op, kNanCheck, true, false>>(lhs, rhs, destination));
  if (ru)
    return Step(
        std::make_shared<NarrowBinaryStep<Op, kNanCheck, false, true>>(lhs, rhs, destination));
  return Step(
      std::make_shared<NarrowBinaryStep<Op, kNanCheck, false, false>>(lhs, rhs, destination));
}

bool is_narrow_arithmetic(const Instruction& in) {
  const auto* binary = std::get_if<Instruction::Binary>(&in.kind);
  if (binary == nullptr || binary->dtype != TensorDType::F32) return false;
  switch (binary->op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
      return true;
    default:
      return false;
  }
}

// Whether a known float64 value is a float32 value, bit for bit (a signalling
// NaN is not: the conversion would quiet it).
bool is_float32_value(double v) {
  return std::bit_cast<uint64_t>(static_cast<double>(static_cast<float>(v))) ==
         std::bit_cast<uint64_t>(v);
}

// Per uniform slot: whether it holds a float32 value when the body runs.
std::vector<bool> float32_uniforms(const ProgramDraft& draft) {
  std::vector<bool> exact(draft.uniforms.size());
  for (uint64_t u = 0; u < exact.size(); ++u) exact[u] = is_float32_value(draft.uniforms[u]);
  const auto slot_of = [&](const Source& s) -> uint64_t {
    const uint64_t u = std::get<Source::Uniform>(s.kind).slot;
    if (u >= exact.size()) index_fault(u, exact.size());
    return u;
  };
  for (const Instruction& in : draft.prologue) {
    const uint64_t d = slot_of(in.destination());
    exact[d] = std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Instruction::Load>) {
            if (x.slot >= draft.inputs.size()) index_fault(x.slot, draft.inputs.size());
            return draft.inputs[x.slot].dtype != TensorDType::F64;
          } else if constexpr (std::is_same_v<T, Instruction::Unary>) {
            return x.dtype != TensorDType::F64;
          } else if constexpr (std::is_same_v<T, Instruction::Binary>) {
            // Comparisons give 0.0 or 1.0 whatever the dtype.
            return x.dtype != TensorDType::F64 || x.op == BinaryOp::Greater ||
                   x.op == BinaryOp::Compare;
          } else {
            return exact[slot_of(x.on_true)] && exact[slot_of(x.on_false)];
          }
        },
        in.kind);
  }
  return exact;
}

}  // namespace

Step make_narrow_binary_step(BinaryOp op, Operand lhs, Operand rhs, uint64_t destination) {
  switch (op) {
    case BinaryOp::Add:
      return narrow_step<AddOp, true>(lhs, rhs, destination);
    case BinaryOp::Sub:
      return narrow_step<SubOp, false>(lhs, rhs, destination);
    case BinaryOp::Mul:
      return narrow_step<MulOp, true>(lhs, rhs, destination);
    case BinaryOp::Div:
      return narrow_step<DivOp, false>(lhs, rhs, destination);
    default:
      fault("internal error: entered unreachable code: not a float32 arithmetic step");
  }
}

NarrowForms narrow_forms(const ProgramDraft& draft) {
  const std::vector<Instruction>& body = draft.body;
  const uint64_t n = body.size();
  NarrowForms forms;
  forms.narrow.assign(n, false);
  forms.producers.resize(n);

  // The last writer of every register as the body runs, and the readers of
  // every instruction's value.
  constexpr uint64_t kNone = ~uint64_t{0};
  std::vector<uint64_t> writer(draft.registers, kNone);
  std::vector<std::vector<uint64_t>> readers(n);
  const auto producer_of = [&](const Source& s) -> std::optional<uint64_t> {
    const auto* r = std::get_if<Source::Register>(&s.kind);
    if (r == nullptr) return std::nullopt;
    if (r->index >= writer.size()) index_fault(r->index, writer.size());
    if (writer[r->index] == kNone)
      fault("internal error: entered unreachable code: a register is read before it is written");
    return writer[r->index];
  };
  for (uint64_t i = 0; i < n; ++i) {
    for (const Source& s : body[i].sources()) {
      const std::optional<uint64_t> p = producer_of(s);
      forms.producers[i].push_back(p);
      if (p) readers[*p].push_back(i);
    }
    if (const auto* d = std::get_if<Source::Register>(&body[i].destination().kind)) {
      if (d->index >= writer.size()) index_fault(d->index, writer.size());
      writer[d->index] = i;
    }
  }
  const std::optional<uint64_t> output = producer_of(draft.output);

  // Start from every candidate and drop those that break a condition until
  // none does.
  const std::vector<bool> exact = float32_uniforms(draft);
  for (uint64_t i = 0; i < n; ++i) {
    if (is_narrow_arithmetic(body[i])) {
      forms.narrow[i] = true;
    } else if (const auto* load = std::get_if<Instruction::Load>(&body[i].kind)) {
      // A float32 input read element for element; not the output itself,
      // which keeps the conversions of the float64 road.
      if (load->slot >= draft.inputs.size()) index_fault(load->slot, draft.inputs.size());
      const InputSlot& slot = draft.inputs[load->slot];
      forms.narrow[i] = slot.dtype == TensorDType::F32 &&
                        std::holds_alternative<Access::Contiguous>(slot.access.kind) && output != i;
    }
  }
  if (output && draft.dtype != TensorDType::F32) forms.narrow[*output] = false;
  // Whether a candidate meets every condition against the current forms.
  const auto keeps = [&](uint64_t i) {
    const std::vector<Source> sources = body[i].sources();
    for (uint64_t k = 0; k < sources.size(); ++k) {
      if (const auto& p = forms.producers[i][k]) {
        if (!forms.narrow[*p]) return false;
      } else if (const auto* u = std::get_if<Source::Uniform>(&sources[k].kind)) {
        if (!(u->slot < exact.size() && exact[u->slot])) return false;
      } else {
        return false;  // a float64 input read in place
      }
    }
    for (uint64_t j : readers[i])
      if (!forms.narrow[j]) return false;
    return true;
  };
  // Dropping a candidate can only break the conditions of its producers and
  // readers, so only those are looked at again: every candidate is dropped at
  // most once and every drop costs its own edges, which keeps long chains
  // linear. Dropping only ever removes, and a candidate is dropped only when
  // it fails against a superset of what survives, so the survivors are the
  // same whatever the order.
  std::vector<uint64_t> pending;
  for (uint64_t i = n; i-- > 0;)
    if (forms.narrow[i]) pending.push_back(i);
  while (!pending.empty()) {
    const uint64_t i = pending.back();
    pending.pop_back();
    if (!forms.narrow[i] || keeps(i)) continue;
    forms.narrow[i] = false;
    for (const auto& p : forms.producers[i])
      if (p && forms.narrow[*p]) pending.push_back(*p);
    for (uint64_t j : readers[i])
      if (forms.narrow[j]) pending.push_back(j);
  }
  forms.output = output && forms.narrow[*output];
  return forms;
}

}  // namespace karvel::tensor_ir::fusion::detail
