// Solve replay: one Gaussian elimination with row pivoting of a finite dense
// matrix, replayed on every right-hand side that a differentiated solve needs.
// Whenever a number stops being finite, or the matrix is triangular or
// singular, the replay declines and the caller takes its general solve.

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {

namespace {

bool finite_storage(const HostTensorStorage& storage) {
  if (storage.bools() != nullptr) return true;
  const uint64_t n = storage.len();
  for (uint64_t i = 0; i < n; ++i) {
    if (!std::isfinite(storage.get(i))) return false;
  }
  return true;
}

bool all_finite(std::span<const double> values) {
  for (double x : values) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

uint64_t magnitude_bits(double x) {
  return std::bit_cast<uint64_t>(std::fabs(x));
}

}  // namespace

std::optional<SolveReplayPlan> SolveReplayPlan::for_finite_dense(const DynamicTensor& matrix) {
  if (matrix.rank() != 2) return std::nullopt;
  const uint64_t n = matrix.shape()[0];
  if (!finite_storage(matrix.storage())) return std::nullopt;
  if (n == 0) return std::nullopt;
  const HostTensorStorage& s = matrix.storage();
  bool upper_zero = true;
  bool lower_zero = true;
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < n; ++c) {
      if (r == c) continue;
      const bool zero = s.get(r * n + c) == 0.0;
      if (c > r && !zero) upper_zero = false;
      if (c < r && !zero) lower_zero = false;
    }
  }
  // Triangular and diagonal matrices (and every 1×1 one) are left to the
  // general solve.
  if (upper_zero || lower_zero) return std::nullopt;

  SolveReplayPlan plan;
  plan.order = n;
  plan.factors = s.to_vec();
  std::vector<double>& f = plan.factors;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t chosen = i;
    for (uint64_t r = i + 1; r < n; ++r) {
      // The later row wins a tie.
      if (magnitude_bits(f[r * n + i]) >= magnitude_bits(f[chosen * n + i])) chosen = r;
    }
    if (f[chosen * n + i] == 0.0) return std::nullopt;
    plan.pivots.push_back(chosen);
    if (chosen != i) {
      for (uint64_t c = i; c < n; ++c) std::swap(f[i * n + c], f[chosen * n + c]);
    }
    for (uint64_t r = i + 1; r < n; ++r) {
      const double m = f[r * n + i] / f[i * n + i];
      f[r * n + i] = m;
      for (uint64_t c = i + 1; c < n; ++c) f[r * n + c] = f[r * n + c] - f[i * n + c] * m;
    }
  }
  if (!all_finite(f)) return std::nullopt;
  return plan;
}

std::optional<DynamicTensor> SolveReplayPlan::solve_finite(const DynamicTensor& rhs) const {
  if (!finite_storage(rhs.storage())) return std::nullopt;
  const uint64_t n = order;
  const uint64_t k = rhs.rank() >= 2 ? rhs.shape()[1] : 1;
  std::vector<double> x = rhs.storage().to_vec();
  if (x.size() != n * k) return std::nullopt;
  const std::vector<double>& f = factors;
  for (uint64_t i = 0; i < pivots.size(); ++i) {
    const uint64_t p = pivots[i];
    if (p != i) {
      for (uint64_t j = 0; j < k; ++j) std::swap(x[i * k + j], x[p * k + j]);
    }
    for (uint64_t r = i + 1; r < n; ++r) {
      const double m = f[r * n + i];
      for (uint64_t j = 0; j < k; ++j) x[r * k + j] = x[r * k + j] - m * x[i * k + j];
    }
  }
  for (uint64_t i = n; i-- > 0;) {
    for (uint64_t j = 0; j < k; ++j) {
      double value = x[i * k + j];
      for (uint64_t c = i + 1; c < n; ++c) value = value - f[i * n + c] * x[c * k + j];
      x[i * k + j] = value / f[i * n + i];
    }
  }
  if (!all_finite(x)) return std::nullopt;
  return DynamicTensor(rhs.shape(), std::move(x));
}

std::optional<MixedTangent> solve_reusing_finite_factor(const MixedTangent& a,
                                                        const MixedTangent& b) {
  solve_shape(a.value.shape(), b.value.shape());
  std::optional<SolveReplayPlan> plan = SolveReplayPlan::for_finite_dense(a.value);
  if (!plan) return std::nullopt;
  std::optional<DynamicTensor> x0 = plan->solve_finite(b.value);
  if (!x0) return std::nullopt;
  DynamicTensor ru = b.tangent_u.sub(a.tangent_u.matmul(*x0));
  solve_shape(a.value.shape(), ru.shape());
  std::optional<DynamicTensor> xu = plan->solve_finite(ru);
  if (!xu) return std::nullopt;
  DynamicTensor rv = b.tangent_v.sub(a.tangent_v.matmul(*x0));
  solve_shape(a.value.shape(), rv.shape());
  std::optional<DynamicTensor> xv = plan->solve_finite(rv);
  if (!xv) return std::nullopt;
  DynamicTensor rm =
      b.mixed.sub(a.mixed.matmul(*x0)).sub(a.tangent_u.matmul(*xv)).sub(a.tangent_v.matmul(*xu));
  solve_shape(a.value.shape(), rm.shape());
  std::optional<DynamicTensor> xm = plan->solve_finite(rm);
  if (!xm) return std::nullopt;
  return MixedTangent{std::move(*x0), std::move(*xu), std::move(*xv), std::move(*xm)};
}

std::optional<std::pair<DynamicTensor, DynamicTensor>> TensorIr::direct_solve_jvp(
    std::span<const NodeId> outputs, const TensorValueMap& inputs,
    const TensorValueMap& tangents) const {
  const TensorNodeList& list = *nodes;
  if (outputs.size() != 1 || list.empty() || outputs[0] != list.size() - 1) return std::nullopt;
  const TensorNode& last = list.back();
  const auto* solve = std::get_if<ops::Solve>(&last.op);
  if (solve == nullptr) return std::nullopt;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (!std::holds_alternative<ops::Input>(list[i].op)) return std::nullopt;
  }
  const std::vector<DynamicTensor> prefix =
      evaluate_tensor_nodes(std::span<const TensorNode>(list).first(list.size() - 1), inputs);
  if (solve->matrix >= prefix.size() || solve->rhs >= prefix.size()) return std::nullopt;
  const DynamicTensor& a = prefix[solve->matrix];
  const DynamicTensor& b = prefix[solve->rhs];
  solve_shape(a.shape(), b.shape());
  std::optional<SolveReplayPlan> plan = SolveReplayPlan::for_finite_dense(a);
  if (!plan) return std::nullopt;
  std::optional<DynamicTensor> x = plan->solve_finite(b);
  if (!x) return std::nullopt;
  DynamicTensor value = std::move(*x).into_dtype(last.dtype);

  std::optional<DynamicTensor> da;
  std::optional<DynamicTensor> db;
  for (NodeId id = 0; id + 1 < list.size(); ++id) {
    const TensorNode& node = list[id];
    const std::string& name = std::get<ops::Input>(node.op).name;
    auto it = tangents.find(name);
    if (node.dtype == TensorDType::Bool) {
      if (it != tangents.end()) {
        for (double e : it->second.storage().iter()) {
          if (e != 0.0) {
            throw Error(fmt::format(
                "cannot differentiate with respect to bool input {}; bool values have no tangent",
                text::quoted(name)));
          }
        }
      }
      continue;
    }
    if (it == tangents.end()) {
      throw Error(fmt::format("missing input tangent {}", text::quoted(name)));
    }
    if (it->second.shape() != node.shape) {
      throw Error(fmt::format("input tangent {} has shape {}, expected {}", text::quoted(name),
                              text::shape(it->second.shape()), text::shape(node.shape)));
    }
    if (id == solve->matrix) da = it->second.astype(node.dtype);
    if (id == solve->rhs) db = it->second.astype(node.dtype);
  }
  if (!da || !db) return std::nullopt;  // a bool operand: the general path reports it
  DynamicTensor r = db->sub(da->matmul(value));
  std::optional<DynamicTensor> dx = plan->solve_finite(r);
  if (!dx) return std::nullopt;
  return std::pair{std::move(value), std::move(*dx).into_dtype(last.dtype)};
}

}  // namespace karvel::tensor_ir
