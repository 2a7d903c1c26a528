// Derivatives of the `Linalg` kinds in both modes, as ordinary graph
// operations (products, solves, transposes, triangular projections,
// elementwise arithmetic), so the derivative graphs run wherever those run.
// A = [..., m, n], k = min(m, n); every step acts on the last two axes.
//
// Node order is part of the result: nested calls are written as separate
// statements so that the nodes are appended in the order of the formulas.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/derivative_builders.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {
namespace {

using K = LinalgKind;

Error not_differentiable(std::string_view kind) {
  return Error(fmt::format(
      "{} is not differentiable: the extra orthonormal columns that complete the basis are not "
      "unique; use the reduced decomposition",
      kind));
}

// The leading extents of a stack followed by `tail`.
Shape with_tail(const Shape& shape, size_t drop, std::initializer_list<uint64_t> tail) {
  // Keeps all but the last `drop` extents and appends `tail`, so `drop` must not exceed the rank;
  // for example shape [b, m, n] with drop 2 and tail {1, 1} gives [b, 1, 1].
  Shape out(shape.begin(), shape.end() - static_cast<std::ptrdiff_t>(drop));
  out.insert(out.end(), tail);
  return out;
}

// The row count m and column count n of the last two axes.
struct Dims {
  uint64_t m;
  uint64_t n;
};

Dims matrix_dims(const Shape& shape) {
  // Ranks 0 and 1 throw, so every caller can index the last two extents.
  if (shape.size() < 2) {
    throw Error(fmt::format("expected a stack of matrices, got shape {}", text::shape(shape)));
  }
  return {shape[shape.size() - 2], shape[shape.size() - 1]};
}

// The refusals of the complete-basis kinds; otherwise the reduced kind they
// behave as.
LinalgKind reduced_kind(LinalgKind kind, Dims d) {
  // A complete basis has extra columns only when it is wider than the reduced one. For example, QR
  // of a 5x3 matrix throws. With n >= m the full U (m x m) and the reduced U (m x min(m, n))
  // coincide, so it is handled as SvdU. QrQComplete comes back unchanged, and the QR rules treat
  // it like QrQ.
  switch (kind) {
    case K::QrQComplete:
      if (d.n < d.m) throw not_differentiable("qr_q_complete");
      return kind;
    case K::SvdUFull:
      if (d.n < d.m) throw not_differentiable("svd_u_full");
      return K::SvdU;
    case K::SvdVhFull:
      if (d.m < d.n) throw not_differentiable("svd_vh_full");
      return K::SvdVh;
    default:
      return kind;
  }
}

// x + x^T: the symmetric part before halving, and the symmetrising step of
// the SVD derivatives.
NodeId plus_transpose(TensorIr& ir, NodeId x) {
  // Builds x^T before the sum, so the transpose node is appended first.
  NodeId xt = ir.matrix_transpose(x);
  return ir.add(x, xt);
}

}  // namespace

// ---- Matrix building blocks ----

NodeId TensorIr::matrix_transpose(NodeId x) {
  // The identity permutation with its last two entries swapped; rank 3 gives {0, 2, 1}, and ranks
  // below 2 keep the identity.
  const size_t rank = node(x).shape.size();
  std::vector<int64_t> axes(rank);
  for (size_t i = 0; i < rank; ++i) axes[i] = static_cast<int64_t>(i);
  if (rank >= 2) std::swap(axes[rank - 1], axes[rank - 2]);
  return transpose(x, axes);
}

NodeId TensorIr::matrix_columns(NodeId x, uint64_t start, uint64_t length) {
  // Takes columns [start, start + length) of the last axis.
  const uint64_t rank = node(x).shape.size();
  return slice(x, rank - 1, start, length);
}

NodeId TensorIr::strictly_lower(NodeId x) {
  // triangular(x, false) keeps the diagonal and everything above it, so the difference holds only
  // the entries strictly below the diagonal.
  NodeId upper = triangular(x, false);
  return sub(x, upper);
}

NodeId TensorIr::symmetric_part(NodeId x) {
  NodeId s = plus_transpose(*this, x);
  NodeId half = scalar_constant(0.5);
  return mul(s, half);
}

// The lower part keeps the diagonal, and the upper part of that keeps only the diagonal; summing
// the last axis then gives [..., n]. For example [[1, 2], [3, 4]] becomes [[1, 0], [0, 4]] and
// then [1, 4].
NodeId TensorIr::matrix_diagonal(NodeId x) {
  NodeId lower = triangular(x, true);
  NodeId diagonal = triangular(lower, false);
  return sum_axis(diagonal, -1);
}

// An n x n identity in the dtype of `like`, with no batch axes; callers rely on broadcasting to
// stack it.
NodeId TensorIr::identity_like(uint64_t n, NodeId like) {
  TensorDType dtype = node(like).dtype;
  std::vector<double> values(n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) values[i * n + i] = 1.0;
  DynamicTensor identity = DynamicTensor(Shape{n, n}, std::move(values)).into_dtype(dtype);
  return constant(std::make_shared<const DynamicTensor>(std::move(identity)), false);
}

// v of shape [..., k] viewed as [..., 1, k] and as [..., k, 1]. After broadcasting, row[i][j] =
// v_j and column[i][j] = v_i.
std::pair<NodeId, NodeId> TensorIr::row_and_column(NodeId v) {
  Shape shape = node(v).shape;
  const uint64_t k = shape.back();
  NodeId row = reshape(v, with_tail(shape, 1, {1, k}));
  NodeId column = reshape(v, with_tail(shape, 1, {k, 1}));
  return {row, column};
}

NodeId TensorIr::solve_right_upper_transposed(NodeId a, NodeId r) {
  // X with X * r^T = a, through r * X^T = a^T.
  NodeId t = matrix_transpose(a);
  NodeId x = solve(r, t);
  return matrix_transpose(x);
}

// p[i][j] = (s_j + s_i)(s_j - s_i) = s_j^2 - s_i^2. Where p is 0, c is 1, so the divisor becomes 1
// and subtracting c turns that entry into 0. For s = [2, 1], p = [[0, -3], [3, 0]], and the result
// is [[0, -1/3], [1/3, 0]].
NodeId TensorIr::svd_gap_reciprocals(NodeId s) {
  const TensorNode& values = node(s);
  if (values.shape.empty()) throw Error("singular values have rank at least one");
  TensorDType dtype = values.dtype;
  auto [row, col] = row_and_column(s);
  // 1/(s_j^2 - s_i^2), and 0 wherever that gap is exactly zero.
  NodeId sum = add(row, col);
  NodeId difference = sub(row, col);
  NodeId p = mul(sum, difference);
  NodeId z = scalar_constant(0.0);
  NodeId e = compare(p, z, TensorComparison::Equal);
  NodeId c = cast(e, dtype);
  NodeId d = add(p, c);
  NodeId one = scalar_constant(1.0);
  NodeId r = div(one, d);
  return sub(r, c);
}

// d[i][j] = w_j - w_i. Adding the identity makes the diagonal 1, and 1/1 - 1 leaves it 0. For w =
// [1, 3] the result is [[0, 0.5], [-0.5, 0]]. Equal eigenvalues off the diagonal still divide by
// zero.
NodeId TensorIr::eigh_gap_reciprocals(NodeId w) {
  const TensorNode& values = node(w);
  if (values.shape.empty()) throw Error("eigenvalues have rank at least one");
  const uint64_t n = values.shape.back();
  auto [row, col] = row_and_column(w);
  // 1/(w_j - w_i) off the diagonal; only the diagonal is guarded.
  NodeId d = sub(row, col);
  NodeId identity = identity_like(n, w);
  NodeId e = add(d, identity);
  NodeId one = scalar_constant(1.0);
  NodeId r = div(one, e);
  return sub(r, identity);
}

// ---- Reduced QR of a tall or square matrix ----

std::pair<NodeId, NodeId> TensorIr::qr_tall_jvp(NodeId q, NodeId r, NodeId da) {
  // r must be square and invertible: n x n here, or the m x m block R1 in the wide case. The steps
  // compute B = dA R^-1, C = Q^T B, L = the strict lower part of C, and W = L - L^T. Then dQ = Q(W
  // - C) + B and dR = (C - W) R, returned as (dQ, dR).
  NodeId rt = matrix_transpose(r);
  NodeId dat = matrix_transpose(da);
  NodeId x = solve(rt, dat);
  NodeId b = matrix_transpose(x);  // dA * R^-1
  NodeId qt = matrix_transpose(q);
  NodeId c = matmul(qt, b);
  NodeId upper = triangular(c, false);
  NodeId l = sub(c, upper);
  NodeId lt = matrix_transpose(l);
  NodeId w = sub(l, lt);
  NodeId wc = sub(w, c);
  NodeId qwc = matmul(q, wc);
  NodeId dq = add(qwc, b);
  NodeId cw = sub(c, w);
  NodeId dr = matmul(cw, r);
  return {dq, dr};
}

// Builds M = Q^T gQ - gR R^T, leaving out the term of any absent cotangent, so a missing gQ gives
// M = 0 - gR R^T. Then N = strictly_lower(M - M^T) - M and G = gQ + Q N. The result X solves X R^T
// = G.
NodeId TensorIr::qr_tall_vjp(NodeId q, NodeId r, std::optional<NodeId> gq,
                             std::optional<NodeId> gr) {
  if (!gq && !gr) throw Error("QR cotangent requires at least one output");
  NodeId qt = matrix_transpose(q);
  std::optional<NodeId> m;
  if (gq) m = matmul(qt, *gq);
  if (gr) {
    NodeId rt = matrix_transpose(r);
    NodeId p = matmul(*gr, rt);
    if (m) {
      m = sub(*m, p);
    } else {
      NodeId zero = scalar_constant(0.0);
      m = sub(zero, p);
    }
  }
  NodeId mt = matrix_transpose(*m);
  NodeId k = sub(*m, mt);
  NodeId lower = strictly_lower(k);
  NodeId nn = sub(lower, *m);
  NodeId g = matmul(q, nn);
  if (gq) g = add(*gq, g);
  return solve_right_upper_transposed(g, r);
}

// ---- Forward rules ----

NodeId TensorIr::linalg_jvp(NodeId a, NodeId u, NodeId da, LinalgKind kind) {
  // a is the input, u the rebuilt output of `kind`, and da the input tangent; the result is the
  // tangent of that one output.
  switch (kind) {
    case K::DetSign:
      // The sign is piecewise constant, so its tangent is zeros shaped like u.
      return symbolic_full_like(*this, u, 0.0);
    case K::LogAbsDet: {
      // The trace of A^-1 dA.
      NodeId x = solve(a, da);
      // Keeps the diagonal of A^-1 dA and sums both matrix axes, so the result has shape [...].
      NodeId lower = triangular(x, true);
      NodeId diagonal = triangular(lower, false);
      NodeId rows = sum_axis(diagonal, -1);
      return sum_axis(rows, -1);
    }
    case K::EighValues:
    case K::EighVectors: {
      // The values rule still needs the vectors, so it rebuilds them from a; the vectors rule
      // already has them as u.
      NodeId v = kind == K::EighValues ? linalg(a, K::EighVectors) : u;
      // G = V^T sym(dA) V; the value tangents are its diagonal.
      NodeId sd = symmetric_part(da);
      NodeId vt = matrix_transpose(v);
      NodeId vts = matmul(vt, sd);
      NodeId g = matmul(vts, v);
      if (kind == K::EighValues) return matrix_diagonal(g);
      NodeId w = linalg(a, K::EighValues);
      // The vector tangent is V (E * G), where E holds the reciprocal eigenvalue gaps.
      NodeId e = eigh_gap_reciprocals(w);
      NodeId eg = mul(e, g);
      return matmul(v, eg);
    }
    case K::QrQ:
    case K::QrR:
    case K::QrQComplete: {
      Dims d = matrix_dims(node(a).shape);
      // Called only for its refusal; with n >= m the complete Q equals the reduced one.
      reduced_kind(kind, d);
      NodeId q = linalg(a, K::QrQ);
      NodeId r = linalg(a, K::QrR);
      if (d.m >= d.n) {
        auto [dq, dr] = qr_tall_jvp(q, r, da);
        return kind == K::QrR ? dr : dq;
      }
      // For wide A (m < n), A = [A1 A2] and R = [R1 R2], where A1 = Q R1 is square. Because R2 =
      // Q^T A2, dR2 = dQ^T A2 + Q^T dA2. For example, with m = 2 and n = 5, R1 takes columns 0 to
      // 1 and A2 takes columns 2 to 4.
      NodeId r1 = matrix_columns(r, 0, d.m);
      NodeId da1 = matrix_columns(da, 0, d.m);
      auto [dq, dr1] = qr_tall_jvp(q, r1, da1);
      if (kind != K::QrR) return dq;
      NodeId a2 = matrix_columns(a, d.m, d.n - d.m);
      NodeId da2 = matrix_columns(da, d.m, d.n - d.m);
      NodeId dqt = matrix_transpose(dq);
      NodeId first = matmul(dqt, a2);
      NodeId qt = matrix_transpose(q);
      NodeId second = matmul(qt, da2);
      NodeId dr2 = add(first, second);
      return concat({dr1, dr2}, -1);
    }
    case K::SvdU:
    case K::SvdS:
    case K::SvdVh:
    case K::SvdUFull:
    case K::SvdVhFull: {
      Dims d = matrix_dims(node(a).shape);
      LinalgKind reduced = reduced_kind(kind, d);
      NodeId uu = linalg(a, K::SvdU);
      NodeId s = linalg(a, K::SvdS);
      NodeId vh = linalg(a, K::SvdVh);
      NodeId v = matrix_transpose(vh);
      NodeId ut = matrix_transpose(uu);
      // P = U^T dA V; the singular value tangents are its diagonal.
      NodeId utda = matmul(ut, da);
      NodeId p = matmul(utda, v);
      if (reduced == K::SvdS) return matrix_diagonal(p);
      NodeId f = svd_gap_reciprocals(s);
      auto [row, col] = row_and_column(s);
      if (reduced == K::SvdU) {
        // x[i][j] = p[i][j] s_j, and dU = U (F * (x + x^T)). When A is tall (n < m), (I - U U^T)
        // dA V is added, with each column j divided by s_j.
        NodeId x = mul(p, row);
        NodeId sym = plus_transpose(*this, x);
        NodeId z = mul(f, sym);
        NodeId du = matmul(uu, z);
        if (d.n >= d.m) return du;
        NodeId b = matmul(da, v);
        NodeId utb = matmul(ut, b);
        NodeId uutb = matmul(uu, utb);
        NodeId y = sub(b, uutb);
        NodeId ys = div(y, s);
        return add(du, ys);
      }
      // x[i][j] = s_i p[i][j], and dV = V (F * (x + x^T)). When A is wide, (I - V V^T) dA^T U / s
      // is added. The sum is transposed into the Vh layout.
      NodeId x = mul(col, p);
      NodeId sym = plus_transpose(*this, x);
      NodeId z = mul(f, sym);
      NodeId dv = matmul(v, z);
      if (d.m >= d.n) return matrix_transpose(dv);
      NodeId dat = matrix_transpose(da);
      NodeId b = matmul(dat, uu);
      NodeId vhb = matmul(vh, b);
      NodeId vvhb = matmul(v, vhb);
      NodeId y = sub(b, vvhb);
      NodeId ys = div(y, s);
      NodeId sum = add(dv, ys);
      return matrix_transpose(sum);
    }
  }
  throw Panic("unknown linalg kind");
}

// ---- Reverse rules ----

std::optional<NodeId> TensorIr::linalg_vjp(NodeId a, NodeId u, NodeId g, LinalgKind kind) {
  // Returns the cotangent of the input a, or nullopt for a kind that passes none back.
  Shape shape = node(a).shape;
  switch (kind) {
    case K::DetSign:
      return std::nullopt;
    case K::LogAbsDet: {
      // g * A^-T, g broadcast as a [..., 1, 1] factor onto the identity.
      NodeId identity = identity_like(shape.back(), a);
      NodeId gr = reshape(g, with_tail(shape, 2, {1, 1}));
      NodeId m = mul(identity, gr);
      NodeId at = matrix_transpose(a);
      return solve(at, m);
    }
    case K::EighValues: {
      NodeId v = linalg(a, K::EighVectors);
      // Scaling column j of V by g_j forms V diag(g); multiplying by V^T gives V diag(g) V^T.
      NodeId gr = reshape(g, with_tail(shape, 2, {1, shape.back()}));
      NodeId vg = mul(v, gr);
      NodeId vt = matrix_transpose(v);
      return matmul(vg, vt);
    }
    case K::EighVectors: {
      NodeId w = linalg(a, K::EighValues);
      NodeId e = eigh_gap_reciprocals(w);
      // Computes sym(V (E * V^T g) V^T), with E taken from the rebuilt eigenvalues.
      NodeId vt = matrix_transpose(u);
      NodeId vtg = matmul(vt, g);
      NodeId h = mul(e, vtg);
      NodeId vh = matmul(u, h);
      NodeId vhvt = matmul(vh, vt);
      return symmetric_part(vhvt);
    }
    case K::QrQ:
    case K::QrR:
    case K::QrQComplete: {
      Dims d = matrix_dims(shape);
      reduced_kind(kind, d);
      NodeId q = linalg(a, K::QrQ);
      NodeId r = linalg(a, K::QrR);
      if (d.m >= d.n) {
        if (kind == K::QrR) return qr_tall_vjp(q, r, std::nullopt, g);
        return qr_tall_vjp(q, r, g, std::nullopt);
      }
      // For wide A, R2 = Q^T A2 sends A2 gR2^T into Q's cotangent and gives A2 the cotangent Q
      // gR2. Q depends on A1 alone, so for Q only A2 gets zeros of shape [..., m, n - m].
      NodeId r1 = matrix_columns(r, 0, d.m);
      if (kind == K::QrR) {
        NodeId gr1 = matrix_columns(g, 0, d.m);
        NodeId gr2 = matrix_columns(g, d.m, d.n - d.m);
        NodeId a2 = matrix_columns(a, d.m, d.n - d.m);
        NodeId gr2t = matrix_transpose(gr2);
        NodeId y = matmul(a2, gr2t);
        NodeId ga1 = qr_tall_vjp(q, r1, y, gr1);
        NodeId ga2 = matmul(q, gr2);
        return concat({ga1, ga2}, -1);
      }
      NodeId ga1 = qr_tall_vjp(q, r1, g, std::nullopt);
      Shape zero_shape = shape;
      zero_shape.back() = d.n - d.m;
      NodeId z = zeros_like_dtype(std::move(zero_shape), a);
      return concat({ga1, z}, -1);
    }
    case K::SvdU:
    case K::SvdS:
    case K::SvdVh:
    case K::SvdUFull:
    case K::SvdVhFull: {
      Dims d = matrix_dims(shape);
      LinalgKind reduced = reduced_kind(kind, d);
      NodeId uu = linalg(a, K::SvdU);
      NodeId s = linalg(a, K::SvdS);
      NodeId vh = linalg(a, K::SvdVh);
      if (reduced == K::SvdS) {
        // Scales column j of U by g_j, giving U diag(g) Vh.
        auto [row, col] = row_and_column(g);
        NodeId ur = mul(uu, row);
        return matmul(ur, vh);
      }
      NodeId f = svd_gap_reciprocals(s);
      auto [row, col] = row_and_column(s);
      if (reduced == K::SvdU) {
        NodeId ut = matrix_transpose(uu);
        // With t1 = U^T g, z = (F * t1 + its transpose), and column j is then scaled by s_j. When
        // A is tall, (g - U t1) with each column divided by s_j is added before the product with
        // Vh.
        NodeId t1 = matmul(ut, g);
        NodeId x = mul(f, t1);
        NodeId sym = plus_transpose(*this, x);
        NodeId z = mul(sym, row);
        NodeId w = matmul(uu, z);
        if (d.n >= d.m) return matmul(w, vh);
        NodeId ut1 = matmul(uu, t1);
        NodeId rest = sub(g, ut1);
        NodeId dd = div(rest, row);
        NodeId sum = add(w, dd);
        return matmul(sum, vh);
      }
      NodeId v = matrix_transpose(vh);
      NodeId gt = matrix_transpose(g);
      // With o = Vh g^T, z = diag(s) sym(F * o). When A is wide, U with each column j divided by
      // s_j, times (g^T - V o)^T, is added.
      NodeId o = matmul(vh, gt);
      NodeId x = mul(f, o);
      NodeId sym = plus_transpose(*this, x);
      NodeId z = mul(col, sym);
      NodeId zvh = matmul(z, vh);
      NodeId w = matmul(uu, zvh);
      if (d.m >= d.n) return w;
      NodeId vo = matmul(v, o);
      NodeId c = sub(gt, vo);
      NodeId dd = div(uu, row);
      NodeId ct = matrix_transpose(c);
      NodeId dct = matmul(dd, ct);
      return add(w, dct);
    }
  }
  throw Panic("unknown linalg kind");
}

}  // namespace karvel::tensor_ir
