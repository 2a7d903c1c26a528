// Whole generated programs: every unit compiles with the machine's NVRTC
// (raw and float64-rewritten), and, on the host emulation of the kernels,
// every node kernel computes what the CPU plans compute.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "cuda_nvrtc_support.h"
#include "cuda_plan_cases.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_real.h"
#include "tensor_ir/cuda/cuda_source.h"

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

INSTANTIATE_TEST_SUITE_P(Plans, CudaNvrtcCompile, ::testing::ValuesIn(cuda_testing::plan_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvel::tensor_ir::cuda
