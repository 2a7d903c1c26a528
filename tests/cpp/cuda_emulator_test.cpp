// Generated kernels run on the host emulation and compared with the CPU
// plans, node by node, over the shared table of plans. Text comparison cannot
// find a wrong offset, stride or launch assumption; this does.

#ifdef KARVEL_CUDA_EMULATOR

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "cuda_plan_cases.h"
#include "emulator.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda/fusion_regions.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir::cuda {
namespace {

using cuda_emulator::Dim3;
using cuda_emulator::EmulatedModule;
using cuda_testing::PlanCase;

template <typename T>
constexpr T kUnwritten = std::numeric_limits<T>::quiet_NaN();

Dim3 lanes(uint64_t count, unsigned block = 1024) {
  return Dim3{static_cast<unsigned>((count + block - 1) / block), 1, 1};
}

// Runs every node of a plan as the executor would: node kernels with their
// launch shapes, host-side copies for the nodes that have no kernel.
template <typename T>
class NodeRunner {
 public:
  NodeRunner(const EmulatedModule& module, const TensorExecutionPlan& plan,
             const std::function<bool(const cuda_testing::EmulatedLaunch&)>& launch_node)
      : module_(module), plan_(plan), launch_node_(launch_node), values_(plan.node_count()) {}

  std::vector<T>& value(NodeId id) { return values_[id]; }

  void run(const std::map<std::string, std::vector<double>>& inputs) {
    const TensorNodeList& nodes = *plan_.nodes;
    for (NodeId id = 0; id < nodes.size(); ++id) run_node(id, nodes[id], inputs);
  }

 private:
  // Every buffer of a launch sits between two guard bands of a fixed bit
  // pattern; a kernel that writes outside its buffers changes one.
  static constexpr size_t kGuard = 64;
  static constexpr unsigned char kGuardByte = 0xa5;

  struct Guarded {
    std::vector<T> storage;
    T* data() { return storage.data() + kGuard; }
    explicit Guarded(const std::vector<T>& values) : storage(values.size() + 2 * kGuard) {
      std::memset(storage.data(), kGuardByte, storage.size() * sizeof(T));
      std::copy(values.begin(), values.end(), data());
    }
    bool intact() const {
      auto band_intact = [](const T* band) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(band);
        return std::all_of(bytes, bytes + kGuard * sizeof(T),
                           [](unsigned char b) { return b == kGuardByte; });
      };
      return band_intact(storage.data()) && band_intact(storage.data() + storage.size() - kGuard);
    }
  };

  void launch(NodeId id, Dim3 grid, Dim3 block, std::vector<NodeId> operands,
              std::vector<void*> extra) {
    std::vector<Guarded> buffers;
    buffers.reserve(operands.size() + 1);
    for (NodeId operand : operands) buffers.emplace_back(values_[operand]);
    buffers.emplace_back(values_[id]);
    std::vector<T*> pointers;
    for (Guarded& buffer : buffers) pointers.push_back(buffer.data());
    std::vector<void*> args;
    for (T*& pointer : pointers) args.push_back(&pointer);
    for (void* e : extra) args.push_back(e);
    std::string name = cuda_node_function_name(id);
    module_.launch(name, grid, block, args);
    for (size_t i = 0; i < buffers.size(); ++i) {
      EXPECT_TRUE(buffers[i].intact()) << name << " wrote outside buffer " << i;
    }
    std::copy(buffers.back().data(), buffers.back().data() + values_[id].size(),
              values_[id].begin());
  }

  void run_node(NodeId id, const TensorNode& node,
                const std::map<std::string, std::vector<double>>& inputs) {
    uint64_t count = element_count(node.shape);
    // Outputs start as NaN, as recycled device memory may hold anything: an
    // element a kernel fails to write shows.
    values_[id].assign(count, kUnwritten<T>);
    if (launch_node_) {
      std::vector<void*> buffers;
      for (std::vector<T>& value : values_) buffers.push_back(value.data());
      if (launch_node_({module_, plan_, id, std::is_same_v<T, double>, std::move(buffers)})) return;
    }
    auto copy_of = [&](NodeId input) { values_[id] = values_[input]; };
    std::visit(
        Overloaded{
            [&](const ops::Input& o) {
              const auto& given = inputs.at(o.name);
              values_[id].assign(given.begin(), given.end());
            },
            [&](const ops::Cast& o) { copy_of(o.input); },
            [&](const ops::Reshape& o) { copy_of(o.input); },
            [&](const ops::StopGradient& o) { copy_of(o.input); },
            [&](const ops::ScalarConstant&) {
              T* out = values_[id].data();
              module_.launch(cuda_node_function_name(id), lanes(count), {1024}, {&out, &count});
            },
            [&](const ops::Sum& o) { whole(id, o.input); },
            [&](const ops::Mean& o) { whole(id, o.input); },
            [&](const ops::SumAxis& o) { axis(id, o.input, o.axis, count); },
            [&](const ops::MeanAxis& o) { axis(id, o.input, o.axis, count); },
            [&](const ops::ExtremumAxis& o) { axis(id, o.input, o.axis, count); },
            [&](const ops::Matmul& o) {
              const Shape& lhs = (*plan_.nodes)[o.lhs].shape;
              const Shape& rhs = (*plan_.nodes)[o.rhs].shape;
              uint64_t rows = node.shape[node.shape.size() - 2], cols = node.shape.back();
              uint64_t inner = lhs.back();
              if (cuda_matmul_uses_tiles(lhs, rhs, node.shape)) {
                launch(id,
                       Dim3{static_cast<unsigned>((cols + 31) / 32),
                            static_cast<unsigned>((rows + 31) / 32), 1},
                       Dim3{16, 16, 1}, {o.lhs, o.rhs}, {&rows, &inner, &cols});
              } else {
                launch(id, lanes(count), {1024}, {o.lhs, o.rhs}, {&rows, &inner, &cols});
              }
            },
            [&](const ops::Cholesky& o) {
              uint64_t n = node.shape.back();
              launch(id, lanes(count / (n * n), 1), {256}, {o.input}, {&count});
            },
            [&](const ops::CholeskyAd& o) {
              uint64_t n = node.shape.back();
              uint64_t matrices = count / (n * n);
              uint64_t per = o.kind == CholeskyAdKind::Vjp      ? 2
                             : o.kind == CholeskyAdKind::VjpJvp ? 3 * 2
                             : o.kind == CholeskyAdKind::Mixed  ? 4
                                                                : 2;
              std::vector<T> scratch(matrices * n * n * per, kUnwritten<T>);
              T* scratch_pointer = scratch.data();
              launch(id, lanes(matrices, 1), {256}, o.inputs, {&scratch_pointer});
            },
            [&](const ops::Where& o) {
              launch(id, lanes(count), {1024}, {o.condition, o.on_true, o.on_false}, {&count});
            },
            [&](const ops::Concat& o) { launch(id, lanes(count), {1024}, o.inputs, {&count}); },
            [&](const ops::ScatterAdd& o) {
              launch(id, lanes(count), {1024}, {o.base, o.updates}, {&count});
            },
            [&](const auto& o) {
              using Op = std::decay_t<decltype(o)>;
              if constexpr (requires { o.lhs; }) {
                launch(id, lanes(count), {1024}, {o.lhs, o.rhs}, {&count});
              } else if constexpr (requires { o.input; }) {
                launch(id, lanes(count), {1024}, {o.input}, {&count});
              } else {
                FAIL() << "no emulated launch for " << typeid(Op).name();
              }
            },
        },
        node.op);
  }

  void whole(NodeId id, NodeId input) {
    values_[id].assign(1, T(0));  // the launch contract: blocks add into a zeroed output
    uint64_t count = values_[input].size();
    launch(id, lanes(count, 256), {256}, {input}, {&count});
  }

  void axis(NodeId id, NodeId input, uint64_t axis, uint64_t count) {
    uint64_t extent = (*plan_.nodes)[input].shape[axis];
    if (extent <= 255) {
      launch(id, lanes(count), {1024}, {input}, {&count});
    } else {
      launch(id, Dim3{static_cast<unsigned>(count), 1, 1}, {256}, {input}, {&count});
    }
  }

  const EmulatedModule& module_;
  const TensorExecutionPlan& plan_;
  const std::function<bool(const cuda_testing::EmulatedLaunch&)>& launch_node_;
  std::vector<std::vector<T>> values_;
};

bool close(double device, double host, double tolerance) {
  if (std::isnan(device) || std::isnan(host)) return std::isnan(device) && std::isnan(host);
  if (std::isinf(device) || std::isinf(host)) return device == host;
  return std::fabs(device - host) <= tolerance * std::max(1.0, std::fabs(host));
}

std::map<std::string, std::vector<double>> case_inputs(const TensorExecutionPlan& plan) {
  std::map<std::string, std::vector<double>> inputs;
  for (const TensorNode& node : *plan.nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) {
      inputs[input->name] = cuda_testing::input_values(input->name, node.shape);
    }
  }
  return inputs;
}

TensorValueMap host_inputs(const std::map<std::string, std::vector<double>>& inputs,
                           const TensorExecutionPlan& plan, TensorDType dtype) {
  TensorValueMap map;
  for (const TensorNode& node : *plan.nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) {
      const auto& values = inputs.at(input->name);
      if (dtype == TensorDType::F64) {
        map.emplace(input->name, DynamicTensor(node.shape, values));
      } else {
        map.emplace(input->name, DynamicTensor::from_f32(
                                     node.shape, std::vector<float>(values.begin(), values.end())));
      }
    }
  }
  return map;
}

template <typename T>
void check_case(const PlanCase& c) {
  constexpr TensorDType dtype = std::is_same_v<T, float> ? TensorDType::F32 : TensorDType::F64;
  const double tolerance = std::is_same_v<T, float> ? 2e-5 : 1e-12;
  if (c.refusal) GTEST_SKIP() << "validation refuses " << c.name;
  TensorExecutionPlan plan = c.plan(dtype);
  EmulatedModule module(CudaReal<T>::program_source(c.source(dtype)));
  auto inputs = case_inputs(plan);
  TensorValueMap host = host_inputs(inputs, plan, dtype);
  TensorIr graph = plan.graph_view();
  auto compare = [&](NodeId id, const std::vector<T>& device, const std::string& what) {
    std::vector<double> expected = graph.evaluate(id, host).storage().to_vec();
    ASSERT_EQ(device.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(close(device[i], expected[i], tolerance))
          << c.name << " " << what << " element " << i << ": device " << device[i] << " host "
          << expected[i];
    }
  };

  if (c.single_fused) {
    std::vector<std::vector<T>> buffers;
    std::vector<T*> pointers;
    std::vector<void*> args;
    for (NodeId id = 0; id < plan.node_count(); ++id) {
      if (auto* input = std::get_if<ops::Input>(&(*plan.nodes)[id].op)) {
        const auto& v = inputs.at(input->name);
        buffers.emplace_back(v.begin(), v.end());
      }
    }
    uint64_t count = element_count((*plan.nodes)[plan.output_node_id].shape);
    std::vector<T> out(count, kUnwritten<T>);
    for (auto& b : buffers) pointers.push_back(b.data());
    pointers.push_back(out.data());
    for (T*& p : pointers) args.push_back(&p);
    args.push_back(&count);
    module.launch("karvel_fused_elementwise", lanes(count), {1024}, args);
    compare(plan.output_node_id, out, "karvel_fused_elementwise");
    return;
  }

  // Once more with the threads of every block resumed last to first: the
  // same values, or some kernel lacks a barrier.
  module.set_reverse_order(true);
  NodeRunner<T> reversed(module, plan, c.launch_node);
  reversed.run(inputs);
  module.set_reverse_order(false);
  for (NodeId id = 0; id < plan.node_count(); ++id) {
    compare(id, reversed.value(id), cuda_node_function_name(id) + " (threads reversed)");
  }
  NodeRunner<T> runner(module, plan, c.launch_node);
  runner.run(inputs);
  for (NodeId id = 0; id < plan.node_count(); ++id) {
    compare(id, runner.value(id), cuda_node_function_name(id));
  }
  if (!c.fusion_regions) return;
  std::vector<TensorFusionRegion> regions = plan.fusion_regions();
  ASSERT_FALSE(regions.empty()) << c.name;
  for (const TensorFusionRegion& region : regions) {
    uint64_t count = element_count((*plan.nodes)[region.output_node_id].shape);
    std::vector<T> out(count, kUnwritten<T>);
    std::vector<T*> pointers;
    for (NodeId input : region.input_node_ids) pointers.push_back(runner.value(input).data());
    pointers.push_back(out.data());
    std::vector<void*> args;
    for (T*& p : pointers) args.push_back(&p);
    args.push_back(&count);
    std::string name = "karvel_fused_region_" + std::to_string(region.output_node_id);
    module.launch(name, lanes(count), {1024}, args);
    compare(region.output_node_id, out, name);
  }
}

class CudaEmulatedPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CudaEmulatedPlans, Float32KernelsMatchTheCpuPlan) {
  check_case<float>(GetParam());
}

TEST_P(CudaEmulatedPlans, Float64RewrittenKernelsMatchTheCpuPlan) {
  check_case<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Plans, CudaEmulatedPlans, ::testing::ValuesIn(cuda_testing::plan_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvel::tensor_ir::cuda

#endif  // KARVEL_CUDA_EMULATOR
