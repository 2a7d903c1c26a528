#pragma once
// The derivative formulas that reverse and forward mode share: the unary and
// binary maths kinds, max/min over an axis, the square-root derivative node,
// the cotangent of a gather and typed zeros. Both modes call these builders,
// so a formula and its guards exist once. The builders are members of
// `TensorIr` (declared in tensor_ir.h); this header holds their small value
// types.
//
// Every constant a formula mentions is a fresh weak rank-0 float64 node, so
// it takes the dtype of the tensor it meets. In a product of a tangent or
// cotangent with a derivative factor the tangent or cotangent is the left
// operand.

#include <cstdint>
#include <functional>

#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

// How a tangent or cotangent t becomes the contribution of a unary maths
// node: not at all, t * f, 0 - t * f, or t / f.
struct UnaryChain {
  enum class Form : uint8_t { NoDerivative, Multiply, NegatedMultiply, Divide };
  Form form = Form::NoDerivative;
  NodeId factor = 0;
};

// The positions of a max/min over one axis: `indicator` is 1 where an element
// equals its lane's extremum (0 elsewhere, in the input's dtype), `count` the
// number of such elements per lane, `kept` the input shape with extent 1 at
// the axis.
struct ExtremumIndicators {
  NodeId indicator = 0;
  NodeId count = 0;
  Shape kept;
};

// Receives the partial cotangent of one binary-maths operand (position 0 for
// the left, 1 for the right) right after it is built.
class BinaryMathSink {
 public:
  explicit BinaryMathSink(std::function<void(int position, NodeId contribution)> receive)
      : receive_(std::move(receive)) {}
  void operator()(int position, NodeId contribution) { receive_(position, contribution); }

 private:
  std::function<void(int, NodeId)> receive_;
};

}  // namespace karvel::tensor_ir
