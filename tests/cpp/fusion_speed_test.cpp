// Fused programs whose result register lives in the output itself: values
// that the body keeps reading after writing them, float64 results and
// float32 chains on floats, over ragged tile counts, against the host
// kernels bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fusion_test_util.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using fusion::build_program;
using testing::Graph;
using testing::same_bits;
using testing::table;

std::vector<double> wave(uint64_t n, double scale) {
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = std::cos(static_cast<double>(i) * scale) * 2.5;
  if (n > 3) {
    v[1] = -0.0;
    v[2] = 4.9e-324;  // a denormal
    v[3] = -INFINITY;
  }
  return v;
}

TEST(FusionSpeed, InPlaceResultsGiveTheHostKernelsBits) {
  for (uint64_t n : {1u, 7u, 256u, 257u, 700u, 1031u}) {
    for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      // t = x * x; u = t + y; v = u * t; w = v - u; out = w / t: every value
      // read again after the step that makes it.
      Graph g;
      const NodeId x = g.input({n}, dtype);
      const NodeId y = g.input({n}, dtype);
      const NodeId t = g.push(ops::Mul{x, x}, {n}, dtype);
      const NodeId u = g.push(ops::Add{t, y}, {n}, dtype);
      const NodeId v = g.push(ops::Mul{u, t}, {n}, dtype);
      const NodeId w = g.push(ops::Sub{v, u}, {n}, dtype);
      const NodeId out = g.push(ops::Div{w, t}, {n}, dtype);
      auto program = build_program(g.nodes, std::vector<NodeId>{t, u, v, w, out});
      ASSERT_TRUE(program);
      const DynamicTensor xv = DynamicTensor({n}, wave(n, 0.41)).into_dtype(dtype);
      const DynamicTensor yv = DynamicTensor({n}, wave(n, 1.7)).into_dtype(dtype);
      auto got = program->evaluate(table(g, {{x, xv}, {y, yv}}));
      ASSERT_TRUE(got);
      const DynamicTensor tv = xv.mul(xv).into_dtype(dtype);
      const DynamicTensor uv = tv.add(yv).into_dtype(dtype);
      const DynamicTensor vv = uv.mul(tv).into_dtype(dtype);
      const DynamicTensor wv = vv.sub(uv).into_dtype(dtype);
      const DynamicTensor want = wv.div(tv).into_dtype(dtype);
      EXPECT_TRUE(same_bits(*got, want)) << "length " << n << " " << dtype_text(dtype);
      // A second run on the same thread gives the same bits.
      auto again = program->evaluate(table(g, {{x, xv}, {y, yv}}));
      ASSERT_TRUE(again);
      EXPECT_TRUE(same_bits(*again, want));
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
