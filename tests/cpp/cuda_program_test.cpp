// Whole generated programs: every unit compiles with the machine's NVRTC
// (raw and float64-rewritten), and, on the host emulation of the kernels,
// every node kernel computes what the CPU plans compute.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "cuda_nvrtc_support.h"
#include "cuda_plan_cases.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda/fusion_regions.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir::cuda {
namespace {

using cuda_testing::Nvrtc;
using cuda_testing::PlanCase;

std::set<std::string> kernel_names(const std::string& source) {
  std::set<std::string> names;
  static const std::regex head(R"(extern "C" __global__ void ([A-Za-z_][A-Za-z0-9_]*)\()");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), head);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

class CudaNvrtcCompile : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CudaNvrtcCompile, RawAndFloat64UnitsCompileWithEveryKernel) {
  Nvrtc& nvrtc = Nvrtc::instance();
  if (!nvrtc.available()) GTEST_SKIP() << "NVRTC cannot be opened (tried " << nvrtc.tried() << ")";
  const PlanCase& c = GetParam();
  if (c.refusal) GTEST_SKIP() << "validation refuses " << c.name;
  for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    std::string source = c.source(dtype);
    if (dtype == TensorDType::F64) source = CudaReal<double>::program_source(source);
    std::string log;
    auto ptx = nvrtc.ptx(source, log);
    ASSERT_TRUE(ptx) << c.name << " " << dtype_text(dtype) << ":\n" << log;
    std::set<std::string> expected = kernel_names(source);
    for (const std::string& name : c.expected_kernels) {
      EXPECT_TRUE(expected.count(name)) << c.name << " lacks " << name;
    }
    EXPECT_EQ(Nvrtc::entries(*ptx), expected) << c.name << " " << dtype_text(dtype);
  }
}

// What one node of a plan asks of the generators: its operation, with the
// kind or template form that picks a different text.
std::string generator_form(const TensorExecutionPlan& plan, const TensorNode& node) {
  auto extent = [&](NodeId input, uint64_t axis) { return (*plan.nodes)[input].shape[axis]; };
  return std::visit(
      Overloaded{
          [&](const ops::Compare& o) {
            return fmt::format("compare {}", static_cast<int>(o.kind));
          },
          [&](const ops::UnaryMath&) { return fmt::format("unary {}", cuda_op_name(node.op)); },
          [&](const ops::BinaryMath&) { return fmt::format("binary {}", cuda_op_name(node.op)); },
          [&](const ops::CholeskyAd& o) {
            return fmt::format("cholesky_ad {}", static_cast<int>(o.kind));
          },
          [&](const ops::SumAxis& o) {
            return fmt::format("sum_axis {}", extent(o.input, o.axis) > 255 ? "long" : "short");
          },
          [&](const ops::MeanAxis& o) {
            return fmt::format("mean_axis {}", extent(o.input, o.axis) > 255 ? "long" : "short");
          },
          [&](const ops::ExtremumAxis& o) {
            return fmt::format("{} {}", cuda_op_name(node.op),
                               extent(o.input, o.axis) > 255 ? "long" : "short");
          },
          [&](const ops::Matmul& o) {
            return std::string(cuda_matmul_uses_tiles((*plan.nodes)[o.lhs].shape,
                                                      (*plan.nodes)[o.rhs].shape, node.shape)
                                   ? "matmul tiled"
                                   : "matmul naive");
          },
          [&](const ops::Triangular& o) {
            return std::string(o.lower ? "triangular lower" : "triangular upper");
          },
          [&](const ops::CumSum& o) {
            return std::string(o.reverse ? "cumsum reverse" : "cumsum forward");
          },
          [&](const auto&) { return cuda_op_name(node.op); },
      },
      node.op);
}

// The table reaches every node generator in every form; the loop rows add
// the loop kinds to this list.
TEST(CudaPlanTable, ReachesEveryGenerator) {
  std::set<std::string> reached;
  bool regions = false, single = false;
  for (const PlanCase& c : cuda_testing::plan_cases()) {
    TensorExecutionPlan plan = c.plan(TensorDType::F32);
    for (const TensorNode& node : *plan.nodes) reached.insert(generator_form(plan, node));
    regions |= c.fusion_regions;
    single |= c.single_fused;
    if (!c.fusion_regions) continue;
    for (const TensorFusionRegion& region : plan.fusion_regions()) {
      for (NodeId member : region.node_ids) {
        const TensorOp& op = (*plan.nodes)[member].op;
        if (std::holds_alternative<ops::Cast>(op)) reached.insert("region cast member");
        for (NodeId operand : tensor_op_inputs(op)) {
          if (std::holds_alternative<ops::ScalarConstant>((*plan.nodes)[operand].op)) {
            reached.insert("region inlined constant");
          }
        }
      }
    }
  }
  EXPECT_TRUE(regions);
  EXPECT_TRUE(single);
  std::vector<std::string> expected{
      "constant",
      "add",
      "sub",
      "div",
      "mul",
      "greater",
      "where",
      "sqrt",
      "sqrt_derivative",
      "powi",
      "binary pow",
      "binary atan2",
      "binary fmod",
      "sum",
      "mean",
      "sum_axis short",
      "sum_axis long",
      "mean_axis short",
      "mean_axis long",
      "max_axis short",
      "max_axis long",
      "min_axis short",
      "min_axis long",
      "matmul tiled",
      "matmul naive",
      "cholesky",
      "cholesky_ad 0",
      "cholesky_ad 1",
      "cholesky_ad 2",
      "cholesky_ad 3",
      "broadcast",
      "transpose",
      "triangular lower",
      "triangular upper",
      "slice",
      "pad_slice",
      "concat",
      "gather",
      "scatter_add",
      "cumsum forward",
      "cumsum reverse",
  };
  for (int k = 0; k < 6; ++k) expected.push_back(fmt::format("compare {}", k));
  for (int k = 0; k < kUnaryMathKindCount; ++k) {
    expected.push_back(
        fmt::format("unary {}", cuda_op_name(ops::UnaryMath{0, static_cast<UnaryMathKind>(k)})));
  }
  for (const std::string& form : expected) EXPECT_TRUE(reached.count(form)) << form;
}

// Each computed node of a program has exactly one kernel, in node-id order;
// the nodes the executor handles itself have none. (Loop nodes are left to
// the loop rows: a group's kernel is carried by its first member.)
TEST(CudaPlanTable, OneKernelPerComputedNodeInIdOrder) {
  for (const PlanCase& c : cuda_testing::plan_cases()) {
    if (c.single_fused || c.refusal) continue;
    TensorExecutionPlan plan = c.plan(TensorDType::F32);
    std::string source = cuda_program_source(plan, {});
    std::vector<NodeId> written;
    static const std::regex head(R"(extern "C" __global__ void karvel_node_([0-9]+)\()");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), head);
         it != std::sregex_iterator(); ++it) {
      NodeId id = std::stoull((*it)[1]);
      if (!std::holds_alternative<ops::Region>((*plan.nodes)[id].op)) written.push_back(id);
    }
    std::vector<NodeId> expected;
    for (NodeId id = 0; id < plan.node_count(); ++id) {
      const TensorOp& op = (*plan.nodes)[id].op;
      bool none =
          std::holds_alternative<ops::Input>(op) || std::holds_alternative<ops::Constant>(op) ||
          std::holds_alternative<ops::Cast>(op) || std::holds_alternative<ops::Reshape>(op) ||
          std::holds_alternative<ops::StopGradient>(op) ||
          std::holds_alternative<ops::Custom>(op) || std::holds_alternative<ops::Solve>(op) ||
          std::holds_alternative<ops::Linalg>(op);
      if (!none) expected.push_back(id);
    }
    EXPECT_EQ(written, expected) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, CudaNvrtcCompile, ::testing::ValuesIn(cuda_testing::plan_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvel::tensor_ir::cuda
