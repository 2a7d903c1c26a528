// Programs holding reverse-mode and forward-over-reverse loop nodes compile
// with the machine's NVRTC, raw and in the float64 rewrite, and the PTX holds
// exactly the kernels of the text: one per loop node or group, named after
// the group's first member.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "cuda_nvrtc_support.h"
#include "cuda_plan_cases.h"

#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {

// The float64 form of a unit (declared beside the element type).
std::string cuda_float64_source(std::string text);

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

class CudaLoopVjpNvrtc : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CudaLoopVjpNvrtc, ProgramsCompileWithOneKernelPerGroup) {
  const PlanCase& c = GetParam();
  std::string raw = c.source(TensorDType::F32);
  std::set<std::string> names = kernel_names(raw);
  for (const std::string& name : c.expected_kernels) EXPECT_TRUE(names.count(name)) << name;
  // Only the listed loop kernels: later group members carry none.
  std::set<std::string> loops;
  for (const std::string& name : names) {
    if (name.rfind("karvel_node_", 0) == 0) loops.insert(name);
  }
  EXPECT_EQ(loops, std::set<std::string>(c.expected_kernels.begin(), c.expected_kernels.end()));

  Nvrtc& nvrtc = Nvrtc::instance();
  if (!nvrtc.available()) GTEST_SKIP() << "NVRTC cannot be opened (tried " << nvrtc.tried() << ")";
  for (bool float64 : {false, true}) {
    std::string source = float64 ? cuda_float64_source(raw) : raw;
    std::string log;
    auto ptx = nvrtc.ptx(source, log);
    ASSERT_TRUE(ptx) << c.name << (float64 ? " f64" : " f32") << ":\n" << log;
    EXPECT_EQ(Nvrtc::entries(*ptx), kernel_names(source)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, CudaLoopVjpNvrtc,
                         ::testing::ValuesIn(cuda_testing::reverse_loop_plan_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvel::tensor_ir::cuda
