// The IR listing and the StableHLO export, checked against golden text.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::index_list;

TEST(TensorIrText, ListingOfATracedProduct) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2, 3}, TensorDType::F32);
  NodeId product = ir.mul(x, ir.scalar_constant(2.0));
  ir.sum_axis(product, 1);
  EXPECT_EQ(ir.lower_text(),
            "%0 = input[name=x] : tensor<2x3xf32>\n"
            "%1 = constant[value=2] : tensor<f64>\n"
            "%2 = cast(%1) : tensor<f32>\n"
            "%3 = mul(%0, %2) : tensor<2x3xf32>\n"
            "%4 = sum(%3, axis=1) : tensor<2xf32>");
  EXPECT_EQ(TensorIr().lower_text(), "");
  TensorIr one;
  one.input_typed("y", {}, TensorDType::F64);
  EXPECT_EQ(one.lower_text(), "%0 = input[name=y] : tensor<f64>");
  // A frozen plan lists exactly like a graph over the same nodes.
  EXPECT_EQ(karvel::testing::plan_over(ir, {4}).lower_text(), ir.lower_text());
}

// The operation word of every comparison, decomposition and maths kind, in
// the kinds' code order.
TEST(TensorIrText, KindNamesInLines) {
  const std::vector<std::string> comparisons = {"greater",    "greater_equal", "less",
                                                "less_equal", "equal",         "not_equal"};
  const std::vector<std::string> linalg = {
      "det_sign",      "log_abs_det", "eigh_values", "eigh_vectors", "qr_q",       "qr_r",
      "qr_q_complete", "svd_u",       "svd_s",       "svd_vh",       "svd_u_full", "svd_vh_full"};
  const std::vector<std::string> unary = {
      "exp",     "log",     "log1p",  "expm1",  "erf",    "erfc",  "sin",  "cos",
      "tanh",    "tan",     "arcsin", "arccos", "arctan", "sinh",  "cosh", "arcsinh",
      "arccosh", "arctanh", "log2",   "log10",  "cbrt",   "floor", "ceil", "round"};
  const std::vector<std::string> binary = {"pow", "atan2", "fmod"};
  const std::vector<std::string> cholesky = {"Jvp", "Vjp", "Mixed", "VjpJvp"};
  auto line = [](const TensorOp& op, TensorDType dtype) {
    TensorIr ir;
    ir.push_node(op, {3}, dtype, false);
    return ir.lower_text();
  };
  for (size_t k = 0; k < comparisons.size(); ++k) {
    EXPECT_EQ(line(ops::Compare{1, 2, static_cast<TensorComparison>(k)}, TensorDType::Bool),
              "%0 = compare(%1, %2, kind=" + comparisons[k] + ") : tensor<3xi1>");
  }
  for (size_t k = 0; k < linalg.size(); ++k) {
    EXPECT_EQ(line(ops::Linalg{1, static_cast<LinalgKind>(k)}, TensorDType::F64),
              "%0 = " + linalg[k] + "(%1) : tensor<3xf64>");
  }
  for (size_t k = 0; k < unary.size(); ++k) {
    EXPECT_EQ(line(ops::UnaryMath{1, static_cast<UnaryMathKind>(k)}, TensorDType::F32),
              "%0 = " + unary[k] + "(%1) : tensor<3xf32>");
  }
  for (size_t k = 0; k < binary.size(); ++k) {
    EXPECT_EQ(line(ops::BinaryMath{1, 2, static_cast<BinaryMathKind>(k)}, TensorDType::F32),
              "%0 = " + binary[k] + "(%1, %2) : tensor<3xf32>");
  }
  for (size_t k = 0; k < cholesky.size(); ++k) {
    EXPECT_EQ(line(ops::CholeskyAd{{1, 2}, static_cast<CholeskyAdKind>(k)}, TensorDType::F64),
              "%0 = cholesky_" + cholesky[k] + "([1, 2]) : tensor<3xf64>");
  }
}

// One line per operation template; nodes are appended raw so that every
// template is reached with chosen attributes.
TEST(TensorIrText, EveryOperationLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto constant = std::make_shared<const DynamicTensor>(DynamicTensor::from_f32({2}, {1, 2}));
  auto rule = std::make_shared<TensorCustomRule>();
  rule->name = "say \"hi\"";
  struct Line {
    TensorOp op;
    Shape shape;
    TensorDType dtype;
    std::string text;  // after "%id = "
  };
  using D = TensorDType;
  std::vector<Line> lines = {
      {ops::Input{"raw \"name\""}, {2, 2}, D::F64, "input[name=raw \"name\"] : tensor<2x2xf64>"},
      {ops::ScalarConstant{0.1}, {}, D::F64, "constant[value=0.1] : tensor<f64>"},
      {ops::ScalarConstant{3.0}, {}, D::F32, "constant[value=3] : tensor<f32>"},
      {ops::ScalarConstant{1e-7}, {}, D::F64, "constant[value=0.0000001] : tensor<f64>"},
      {ops::ScalarConstant{1e20},
       {},
       D::F64,
       "constant[value=100000000000000000000] : tensor<f64>"},
      {ops::ScalarConstant{nan}, {}, D::F64, "constant[value=NaN] : tensor<f64>"},
      {ops::ScalarConstant{-INFINITY}, {}, D::F64, "constant[value=-inf] : tensor<f64>"},
      {ops::ScalarConstant{-0.0}, {}, D::F64, "constant[value=-0] : tensor<f64>"},
      {ops::Constant{constant}, {2}, D::F32, "constant[dense] : tensor<2xf32>"},
      {ops::Cast{0}, {2, 2}, D::F32, "cast(%0) : tensor<2x2xf32>"},
      {ops::Add{0, 1}, {2, 2}, D::F64, "add(%0, %1) : tensor<2x2xf64>"},
      {ops::Sub{0, 1}, {2, 2}, D::F64, "sub(%0, %1) : tensor<2x2xf64>"},
      {ops::Div{0, 1}, {2, 2}, D::F64, "div(%0, %1) : tensor<2x2xf64>"},
      {ops::Mul{0, 1}, {2, 2}, D::F64, "mul(%0, %1) : tensor<2x2xf64>"},
      {ops::Greater{0, 1}, {2, 2}, D::F64, "greater(%0, %1) : tensor<2x2xf64>"},
      {ops::Compare{0, 1, TensorComparison::LessEqual},
       {4},
       D::Bool,
       "compare(%0, %1, kind=less_equal) : tensor<4xi1>"},
      {ops::Where{3, 0, 1}, {2, 2}, D::F64, "where(%3, %0, %1) : tensor<2x2xf64>"},
      {ops::Sum{0}, {}, D::F64, "sum(%0) : tensor<f64>"},
      {ops::SumAxis{0, 1}, {2}, D::F64, "sum(%0, axis=1) : tensor<2xf64>"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Max},
       {2},
       D::F64,
       "max(%0, axis=0) : tensor<2xf64>"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Min},
       {2},
       D::F64,
       "min(%0, axis=0) : tensor<2xf64>"},
      {ops::Matmul{0, 0}, {2, 2}, D::F64, "matmul(%0, %0) : tensor<2x2xf64>"},
      {ops::Solve{0, 1}, {2, 2}, D::F64, "solve(%0, %1) : tensor<2x2xf64>"},
      {ops::Cholesky{0}, {2, 2}, D::F64, "cholesky(%0) : tensor<2x2xf64>"},
      {ops::CholeskyAd{{3, 5}, CholeskyAdKind::Jvp},
       {2, 2},
       D::F64,
       "cholesky_Jvp([3, 5]) : tensor<2x2xf64>"},
      {ops::CholeskyAd{{3, 5, 6, 7}, CholeskyAdKind::VjpJvp},
       {2, 2},
       D::F64,
       "cholesky_VjpJvp([3, 5, 6, 7]) : tensor<2x2xf64>"},
      {ops::Triangular{0, true}, {2, 2}, D::F64, "tril(%0) : tensor<2x2xf64>"},
      {ops::Triangular{0, false}, {2, 2}, D::F64, "triu(%0) : tensor<2x2xf64>"},
      {ops::Linalg{0, LinalgKind::QrQComplete},
       {2, 2},
       D::F64,
       "qr_q_complete(%0) : tensor<2x2xf64>"},
      {ops::Sqrt{0}, {2, 2}, D::F64, "sqrt(%0) : tensor<2x2xf64>"},
      {ops::SqrtDerivative{0, 2}, {2, 2}, D::F64, "sqrt_derivative(%0, order=2) : tensor<2x2xf64>"},
      {ops::Reshape{0}, {4}, D::F64, "reshape(%0) : tensor<4xf64>"},
      {ops::Mean{0}, {}, D::F64, "mean(%0) : tensor<f64>"},
      {ops::MeanAxis{0, 1}, {2}, D::F64, "mean(%0, axis=1) : tensor<2xf64>"},
      {ops::Powi{0, 3}, {2, 2}, D::F64, "powi(%0, 3) : tensor<2x2xf64>"},
      {ops::Transpose{0, {1, 0}}, {2, 2}, D::F64, "transpose(%0, axes=[1, 0]) : tensor<2x2xf64>"},
      {ops::UnaryMath{0, UnaryMathKind::Log1p}, {2, 2}, D::F64, "log1p(%0) : tensor<2x2xf64>"},
      {ops::BinaryMath{0, 1, BinaryMathKind::Fmod},
       {2, 2},
       D::F64,
       "fmod(%0, %1) : tensor<2x2xf64>"},
      {ops::StopGradient{0}, {2, 2}, D::F64, "stop_gradient(%0) : tensor<2x2xf64>"},
      {ops::CumSum{0, 1, true},
       {2, 2},
       D::F64,
       "cumsum(%0, axis=1, reverse=true) : tensor<2x2xf64>"},
      {ops::Concat{{1, 2}, 0}, {4, 2}, D::F64, "concat(%1, %2) axis=0 : tensor<4x2xf64>"},
      {ops::Slice{0, 1, 0, 1},
       {2, 1},
       D::F64,
       "slice(%0, axis=1, start=0, length=1) : tensor<2x1xf64>"},
      {ops::PadSlice{0, 0, 1}, {3, 2}, D::F64, "pad_slice(%0, axis=0, start=1) : tensor<3x2xf64>"},
      {ops::Gather{0, index_list({0, 1, 1, 0, 1, 0, 0, 1}), 0},
       {8, 2},
       D::F64,
       "gather(%0, axis=0, indices=[0, 1, 1, 0, 1, 0, 0, 1]) : tensor<8x2xf64>"},
      {ops::Gather{0, index_list({0, 1, 2, 3, 4, 5, 6, 7, 8}), 0},
       {9, 2},
       D::F64,
       "gather(%0, axis=0, indices=[0, 1, 2, 3, 4, 5, 6, 7, ...] (9 total)) : tensor<9x2xf64>"},
      {ops::ScatterAdd{0, 1, index_list({1, 0}), 0},
       {2, 2},
       D::F64,
       "scatter_add(%0, %1, axis=0, indices=[1, 0]) : tensor<2x2xf64>"},
      {ops::Broadcast{1}, {3, 2, 2}, D::F64, "broadcast(%1) : tensor<3x2x2xf64>"},
      {ops::Custom{4, {0, 1}, rule, 1, 9},
       {},
       D::F64,
       "custom(%4) {rule = \"say \\\"hi\\\"\", output = 1, group = 9, operands = [%0, %1]} : "
       "tensor<f64>"},
  };
  TensorIr ir;
  std::string expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    ir.push_node(lines[i].op, lines[i].shape, lines[i].dtype, false);
    if (i > 0) expected += "\n";
    expected.append("%").append(std::to_string(i)).append(" = ").append(lines[i].text);
  }
  EXPECT_EQ(ir.lower_text(), expected);
}

TEST(TensorIrText, TypeAndIndexTexts) {
  EXPECT_EQ(format_tensor_type(Shape{}, TensorDType::F32), "tensor<f32>");
  EXPECT_EQ(format_tensor_type(Shape{2, 3}, TensorDType::F64), "tensor<2x3xf64>");
  EXPECT_EQ(format_tensor_type(Shape{5}, TensorDType::Bool), "tensor<5xi1>");
  EXPECT_EQ(format_tensor_type(Shape{0, 4}, TensorDType::F32), "tensor<0x4xf32>");
  std::vector<uint64_t> none;
  EXPECT_EQ(format_index_list(none), "[]");
  std::vector<uint64_t> two{0, 2};
  EXPECT_EQ(format_index_list(two), "[0, 2]");
  std::vector<uint64_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(format_index_list(ten), "[0, 1, 2, 3, 4, 5, 6, 7, ...] (10 total)");
}

// ---- StableHLO ----

TEST(TensorIrStableHlo, TanhOfOneInput) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  NodeId t = ir.tanh(x);
  EXPECT_EQ(ir.stablehlo_text(t),
            "module {\n"
            "  func.func @main(\n"
            "      %arg0: tensor<2xf32> // x\n"
            "  ) -> tensor<2xf32> {\n"
            "    %v1 = stablehlo.tanh %arg0 : tensor<2xf32>\n"
            "    return %v1 : tensor<2xf32>\n"
            "  }\n"
            "}\n");
  TensorIr only_input;
  only_input.input_typed("x", {2}, TensorDType::F32);
  EXPECT_EQ(only_input.stablehlo_text(x),
            "module {\n"
            "  func.func @main(\n"
            "      %arg0: tensor<2xf32> // x\n"
            "  ) -> tensor<2xf32> {\n"
            "    return %arg0 : tensor<2xf32>\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(error_message([&] { ir.stablehlo_text(2); }), "node 2 does not exist");
}

TEST(TensorIrStableHlo, ArgumentsFollowNodeOrderAndEveryOperationIsWritten) {
  TensorIr ir;
  NodeId b = ir.input_typed("b", {3}, TensorDType::F64);
  NodeId a = ir.input_typed("a", {3}, TensorDType::F32);
  NodeId wide = ir.cast(a, TensorDType::F64);
  NodeId sum = ir.add(b, wide);
  NodeId same = ir.cast(sum, TensorDType::F64);
  NodeId product = ir.mul(same, b);
  NodeId power = ir.pow(product, b);
  EXPECT_EQ(ir.stablehlo_text(power),
            "module {\n"
            "  func.func @main(\n"
            "      %arg0: tensor<3xf64>, // b\n"
            "      %arg1: tensor<3xf32> // a\n"
            "  ) -> tensor<3xf64> {\n"
            "    %v2 = stablehlo.convert %arg1 : (tensor<3xf32>) -> tensor<3xf64>\n"
            "    %v3 = stablehlo.add %arg0, %v2 : tensor<3xf64>\n"
            "    %v4 = stablehlo.convert %v3 : (tensor<3xf64>) -> tensor<3xf64>\n"
            "    %v5 = stablehlo.multiply %v4, %arg0 : tensor<3xf64>\n"
            "    %v6 = stablehlo.power %v5, %arg0 : tensor<3xf64>\n"
            "    return %v6 : tensor<3xf64>\n"
            "  }\n"
            "}\n");
  // Nodes after the output are still visited.
  ir.exp(b);
  EXPECT_EQ(error_message([&] { ir.stablehlo_text(sum); }),
            "StableHLO export does not yet support exp");
}

TEST(TensorIrStableHlo, UnsupportedOperationsAreNamed) {
  struct Case {
    std::string expected;
    NodeId (*build)(TensorIr&, NodeId);
  };
  std::vector<Case> cases = {
      {"constant", [](TensorIr& ir, NodeId x) { return ir.mul(x, ir.scalar_constant(2.0)); }},
      {"tensor_constant",
       [](TensorIr& ir, NodeId) {
         return ir.constant(std::make_shared<const DynamicTensor>(DynamicTensor({2}, {1, 2})),
                            false);
       }},
      {"exp", [](TensorIr& ir, NodeId x) { return ir.exp(x); }},
      {"atan2", [](TensorIr& ir, NodeId x) { return ir.atan2(x, x); }},
      {"sub", [](TensorIr& ir, NodeId x) { return ir.sub(x, x); }},
      {"not_equal", [](TensorIr& ir, NodeId x) { return ir.isnan(x); }},
      // A region node is named by its kind.
      {"fori_vjp",
       [](TensorIr& ir, NodeId x) {
         auto node = std::make_shared<const RegionNode>(RegionNode{
             region_kind::ForiVjp{x, x, nullptr, TensorForiVjpTarget::carry(), 1}, {}, {}});
         return ir.push_node(ops::Region{node}, {2}, TensorDType::F64, false);
       }},
  };
  for (const Case& c : cases) {
    TensorIr ir;
    NodeId x = ir.input_typed("x", {2}, TensorDType::F64);
    NodeId out = c.build(ir, x);
    EXPECT_EQ(error_message([&] { ir.stablehlo_text(out); }),
              "StableHLO export does not yet support " + c.expected);
    // Even an output that does not depend on the unsupported node fails.
    EXPECT_EQ(error_message([&] { ir.stablehlo_text(x); }),
              "StableHLO export does not yet support " + c.expected);
  }
}

TEST(TensorIrStableHlo, BroadcastOperandsAreRefused) {
  TensorIr ir;
  NodeId m = ir.input_typed("m", {2, 3}, TensorDType::F32);
  NodeId v = ir.input_typed("v", {3}, TensorDType::F32);
  NodeId sum = ir.add(m, v);
  EXPECT_EQ(error_message([&] { ir.stablehlo_text(sum); }),
            "StableHLO export cannot write add node 2: broadcast operands are not exported");
  TensorIr product_graph;
  NodeId s = product_graph.input_typed("s", {}, TensorDType::F64);
  NodeId w = product_graph.input_typed("w", {4}, TensorDType::F64);
  NodeId product = product_graph.mul(s, w);
  EXPECT_EQ(error_message([&] { product_graph.stablehlo_text(product); }),
            "StableHLO export cannot write mul node 2: broadcast operands are not exported");
  TensorIr power_graph;
  NodeId p = power_graph.input_typed("p", {4}, TensorDType::F64);
  NodeId e = power_graph.input_typed("e", {1}, TensorDType::F64);
  NodeId power = power_graph.pow(p, e);
  EXPECT_EQ(error_message([&] { power_graph.stablehlo_text(power); }),
            "StableHLO export cannot write pow node 2: broadcast operands are not exported");
}

TEST(TensorIrStableHlo, InputNamesCannotEscapeTheirComment) {
  TensorIr ir;
  ir.input_typed("x\n%v9 = evil\r\t\x01\x7f", {}, TensorDType::F32);
  ir.input_typed("line\xe2\x80\xa8sep \xc2\x85 \"ok\" \\ \xc3\xa9", {}, TensorDType::F32);
  EXPECT_EQ(ir.stablehlo_text(1),
            "module {\n"
            "  func.func @main(\n"
            "      %arg0: tensor<f32>, // x\\n%v9 = evil\\r\\t\\u{1}\\u{7f}\n"
            "      %arg1: tensor<f32> // line\\u{2028}sep \\u{85} \"ok\" \\ \xc3\xa9\n"
            "  ) -> tensor<f32> {\n"
            "    return %arg1 : tensor<f32>\n"
            "  }\n"
            "}\n");
  // The listing keeps names raw.
  EXPECT_EQ(ir.lower_text().substr(0, 26), "%0 = input[name=x\n%v9 = ev");
}

}  // namespace
}  // namespace karvel::tensor_ir
