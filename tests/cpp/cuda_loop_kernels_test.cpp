// Device kernels of whole fori, scan and fori-JVP loops: the exact texts, the
// forward-mode names and bindings, every loop plan of the shared table
// compiled with NVRTC, and (on the host emulation) each loop kernel against
// the CPU plan of the same loop.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <regex>
#include <type_traits>

#include "cuda_nvrtc_support.h"
#include "cuda_plan_cases.h"
#include "test_util.h"

#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"

#ifdef KARVEL_CUDA_EMULATOR
#include "emulator.h"
#endif

namespace karvel::tensor_ir::cuda {
namespace {

using cuda_testing::PlanCase;
using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using F = TensorDType;

constexpr const char* kIndexLine =
    "            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
    "threadIdx.x;\n";

std::string lambda(const std::vector<std::string>& statements, const std::string& result) {
  std::string body;
  for (size_t k = 0; k < statements.size(); ++k) {
    if (k) body += "\n";
    body += fmt::format("const float karvel_body_value_{} = {};", k, statements[k]);
  }
  return "([&]() -> float { " + body + " return " + result + "; }())";
}

TEST(CudaLoopKernels, ForiKernelText) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId product = body.mul(c, body.scalar_constant(0.5));
  NodeId sum = body.add(product, body.input_typed("i", {}, F::F64));
  auto plan = TensorForiExecutionPlan::create(1, 4, plan_over(body, {sum}), "c", "i");
  std::string expression = lambda({"carry", "0.5f", "(karvel_body_value_0 * karvel_body_value_1)",
                                   "loop_index", "(karvel_body_value_2 + karvel_body_value_3)"},
                                  "karvel_body_value_4");
  EXPECT_EQ(cuda_fori_node_kernel_source(7, plan, {}),
            std::string("extern \"C\" __global__ void karvel_node_7(const float* initial_carry, "
                        "float* out, unsigned long long count) {\n\\\n") +
                kIndexLine +
                "\\\n"
                "            if (index >= count) return;\n\\\n"
                "            float carry = initial_carry[index];\n\\\n"
                "            for (unsigned long long step = 1ULL; step < 4ULL; ++step) {\n\\\n"
                "                float loop_index = (float)step;\n\\\n"
                "                carry = " +
                expression +
                ";\n\\\n"
                "            }\n\\\n"
                "            out[index] = carry;\n"
                "}\n");
}

TEST(CudaLoopKernels, ForiCapturesComeFirstByPosition) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  body.input_typed("i", {}, F::F64);
  NodeId next =
      body.add(body.mul(c, body.input_typed("a", {2}, F::F64)), body.input_typed("b", {}, F::F64));
  auto plan = TensorForiExecutionPlan::create(0, 0, plan_over(body, {next}), "c", "i");
  std::string text = cuda_fori_node_kernel_source(3, plan, {{"b", 1}, {"a", 0}});
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "extern \"C\" __global__ void karvel_node_3(const float* capture_0, const float* "
            "capture_1, const float* initial_carry, float* out, unsigned long long count) {");
  EXPECT_NE(text.find("capture_1[index]"), std::string::npos);
  EXPECT_NE(text.find("capture_0[0ULL]"), std::string::npos);
  // No step runs: the initial carry is stored.
  EXPECT_NE(text.find("step < 0ULL"), std::string::npos);

  // A name listed twice is read at its later position.
  EXPECT_EQ(cuda_capture_positions({{"a", 4}, {"b", 5}, {"a", 6}}),
            (CudaCapturePositions{{"a", 2}, {"b", 1}}));
}

TEST(CudaLoopKernels, KernelsPassOnTheBodyCheck) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  body.input_typed("i", {}, F::F64);
  auto erfc = TensorForiExecutionPlan::create(0, 2, plan_over(body, {body.erfc(c)}), "c", "i");
  EXPECT_EQ(error_message([&] { cuda_fori_node_kernel_source(1, erfc, {}); }),
            "body node 2 uses unsupported erfc operation");
  EXPECT_EQ(error_message([&] { cuda_fori_jvp_node_kernel_source(1, erfc, {}); }),
            "body node 2 uses unsupported erfc operation");
  EXPECT_EQ(error_message([&] { cuda_fori_jvp_is_lowerable(erfc); }),
            "body node 2 uses unsupported erfc operation");

  TensorIr scan_body;
  NodeId sc = scan_body.input_typed("c", {4, 3}, F::F64);
  scan_body.input_typed("i", {}, F::F64);
  NodeId low = scan_body.slice(sc, 0, 0, 2);
  NodeId next = scan_body.concat({scan_body.slice(sc, 0, 2, 2), low}, 0);
  auto scan = TensorScanExecutionPlan::create(0, 2, plan_over(scan_body, {next, sc}), "c", "i");
  EXPECT_EQ(error_message([&] { cuda_scan_node_kernel_source(1, scan, {}); }),
            "Scan body node 2 uses unsupported slice operation with shape [2, 3]: Slice { input: "
            "0, axis: 0, start: 0, length: 2 }");
}

TEST(CudaLoopKernels, ScanKernelText) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId i = body.input_typed("i", {}, F::F64);
  NodeId next = body.add(c, i);
  NodeId out = body.mul(c, c);
  auto plan = TensorScanExecutionPlan::create(0, 2, plan_over(body, {next, out}), "c", "i");
  auto step = [](const char* carry) {
    return lambda({carry, "loop_index", "(karvel_body_value_0 + karvel_body_value_1)"},
                  "karvel_body_value_2");
  };
  EXPECT_EQ(
      cuda_scan_node_kernel_source(2, plan, {}),
      std::string("extern \"C\" __global__ void karvel_node_2(const float* initial_carry, float* "
                  "final_carry, float* outputs, unsigned long long carry_count, unsigned long "
                  "long output_count) {\n\\\n") +
          kIndexLine +
          "\\\n"
          "            if (index >= carry_count && index >= output_count) return;\n\\\n"
          "            float carry = index < carry_count ? initial_carry[index] : 0.0f;\n\\\n"
          "            float output_carry = index < output_count ? initial_carry[index] : "
          "0.0f;\n\\\n"
          "            for (unsigned long long step = 0ULL; step < 2ULL; ++step) {\n\\\n"
          "                float loop_index = (float)step;\n\\\n"
          "                if (index < carry_count) { float next_carry = " +
          step("carry") +
          "; carry = next_carry; }\n\\\n"
          "                if (index < output_count) { float scan_output = " +
          lambda({"output_carry", "(karvel_body_value_0 * karvel_body_value_0)"},
                 "karvel_body_value_1") +
          "; outputs[(step - 0ULL) * output_count + index] = scan_output; output_carry = " +
          step("output_carry") +
          "; }\n\\\n"
          "            }\n\\\n"
          "            if (index < carry_count) final_carry[index] = carry;\n"
          "}\n");
}

TEST(CudaLoopKernels, WideScanOutputsReadTheCarryAtTheirBroadcastPosition) {
  TensorIr body;
  NodeId c = body.input_typed("c", {3}, F::F64);
  body.input_typed("i", {}, F::F64);
  NodeId out = body.broadcast_to(c, {2, 3});
  auto plan = TensorScanExecutionPlan::create(0, 1, plan_over(body, {c, out}), "c", "i");
  std::string text = cuda_scan_node_kernel_source(2, plan, {});
  EXPECT_NE(text.find("float output_carry = index < output_count ? "
                      "initial_carry[((index / 1ULL) % 3ULL) * 1ULL] : 0.0f;"),
            std::string::npos)
      << text;
}

TEST(CudaLoopKernels, PackedScanKernelText) {
  // Swaps the halves of a [2] carry; the step output is the carry.
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  body.input_typed("i", {}, F::F64);
  NodeId low = body.slice(c, 0, 0, 1);
  NodeId high = body.slice(c, 0, 1, 1);
  NodeId next = body.concat({high, low}, 0);
  auto plan = TensorScanExecutionPlan::create(0, 1, plan_over(body, {next, c}), "c", "i");
  auto lane = [](int h) {
    return fmt::format("(index - ((index / 1ULL) % 2ULL) * 1ULL + {}ULL)", h);
  };
  auto swapped = [](const std::string& other) {
    return lambda({other, "karvel_body_value_0", "karvel_body_value_1"}, "karvel_body_value_2");
  };
  std::string declarations;
  for (int h = 0; h < 2; ++h) {
    declarations += fmt::format(
        "float carry_{0} = index < carry_count ? initial_carry[{1}] : 0.0f;\n\\\n"
        "            float output_carry_{0} = index < output_count ? initial_carry[{1}] : 0.0f;\n",
        h, lane(h));
  }
  std::string expected =
      std::string(
          "extern \"C\" __global__ void karvel_node_1(const float* initial_carry, float* "
          "final_carry, float* outputs, unsigned long long carry_count, unsigned long "
          "long output_count) {\n\\\n") +
      kIndexLine +
      "\\\n"
      "            if (index >= carry_count && index >= output_count) return;\n\\\n"
      "            " +
      declarations +
      "for (unsigned long long step = 0ULL; step < 1ULL; ++step) {\n\\\n"
      "                float loop_index = (float)step;\n\\\n"
      "                if (index < carry_count) {\n"
      "float next_carry_0 = " +
      swapped("carry_1") + ";\nfloat next_carry_1 = " + swapped("carry_0") +
      ";\ncarry_0 = next_carry_0; carry_1 = next_carry_1; }\n\\\n"
      "                if (index < output_count) { float scan_output = (((index / 1ULL) % 2ULL) "
      "== 0ULL ? " +
      lambda({"output_carry_0"}, "karvel_body_value_0") + " : " +
      lambda({"output_carry_1"}, "karvel_body_value_0") +
      "); outputs[(step - 0ULL) * output_count + index] = scan_output;\n"
      "float next_output_carry_0 = " +
      swapped("output_carry_1") + ";\nfloat next_output_carry_1 = " + swapped("output_carry_0") +
      ";\noutput_carry_0 = next_output_carry_0; output_carry_1 = next_output_carry_1; }\n\\\n"
      "            }\n\\\n"
      "            if (index < carry_count) final_carry[index] = ((index / 1ULL) % 2ULL) == 0ULL "
      "? carry_0 : carry_1;\n"
      "}\n";
  EXPECT_EQ(cuda_scan_node_kernel_source(1, plan, {}), expected);
}

TEST(CudaLoopKernels, ForiJvpTangentNamesSkipTheIndexNumber) {
  auto plan_with = [](const char* carry, const char* index, const char* capture) {
    TensorIr body;
    NodeId c = body.input_typed(carry, {2}, F::F64);
    body.input_typed(index, {}, F::F64);
    NodeId next = body.mul(c, body.input_typed(capture, {2}, F::F64));
    return TensorForiExecutionPlan::create(0, 2, plan_over(body, {next}), carry, index);
  };
  using Names = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(cuda_fori_jvp_tangent_names(plan_with("a", "i", "b")),
            (Names{{"a", "__karvel_cuda_fori_jvp_tangent_0"},
                   {"b", "__karvel_cuda_fori_jvp_tangent_1"}}));
  EXPECT_EQ(cuda_fori_jvp_tangent_names(plan_with("c", "i", "x")),
            (Names{{"c", "__karvel_cuda_fori_jvp_tangent_0"},
                   {"x", "__karvel_cuda_fori_jvp_tangent_2"}}));
  // A body input named like a generated tangent pushes that tangent aside.
  EXPECT_EQ(cuda_fori_jvp_tangent_names(plan_with("c", "i", "__karvel_cuda_fori_jvp_tangent_0")),
            (Names{{"__karvel_cuda_fori_jvp_tangent_0", "__karvel_cuda_fori_jvp_tangent_0_"},
                   {"c", "__karvel_cuda_fori_jvp_tangent_1"}}));
}

TEST(CudaLoopKernels, ForiJvpKernelBindsCaptureTangentsAfterTheCaptures) {
  auto plan = cuda_testing::loop_case_fori(F::F64, {2, 3});
  TensorCaptureList captures{{"w", 0}, {"s", 1}, {"v", 2}};
  std::string text = cuda_fori_jvp_node_kernel_source(9, plan, captures);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "extern \"C\" __global__ void karvel_node_9(const float* capture_0, const float* "
            "capture_1, const float* capture_2, const float* capture_3, const float* capture_4, "
            "const float* capture_5, const float* initial_carry, const float* "
            "initial_carry_tangent, float* out, unsigned long long count) {");
  auto [primal, tangent] = cuda_fori_jvp_expressions(plan, captures);
  EXPECT_EQ(primal.find("carry_tangent"), std::string::npos);
  for (const char* read : {"carry_tangent", "capture_3[index]", "capture_4[0ULL]",
                           "capture_5[((index / 1ULL) % 3ULL) * 1ULL]"}) {
    EXPECT_NE(tangent.find(read), std::string::npos) << read << " in " << tangent;
  }
  std::string tail =
      "                float next_carry = " + primal +
      ";\n\\\n                float next_carry_tangent = " + tangent +
      ";\n\\\n                carry = next_carry;\n\\\n                carry_tangent = "
      "next_carry_tangent;\n\\\n            }\n\\\n            out[index] = carry_tangent;\n}\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("            float carry_tangent = initial_carry_tangent[index];\n\\\n"),
            std::string::npos);

  EXPECT_EQ(error_message([&] {
              cuda_fori_jvp_expressions(plan, {{"w", 0}, {"s", 1}});
            }),
            "CUDA Fori JVP has no capture \"v\"");
  EXPECT_EQ(error_message([&] { cuda_fori_jvp_is_lowerable(plan); }), "<no error>");
}

// ---- Every loop plan of the table compiles ----

std::set<std::string> kernel_names(const std::string& source) {
  std::set<std::string> names;
  static const std::regex head(R"(extern "C" __global__ void ([A-Za-z_][A-Za-z0-9_]*)\()");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), head);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

class CudaLoopPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CudaLoopPlans, RawAndFloat64UnitsCompileWithNvrtc) {
  auto& nvrtc = cuda_testing::Nvrtc::instance();
  if (!nvrtc.available()) GTEST_SKIP() << "NVRTC cannot be opened (tried " << nvrtc.tried() << ")";
  const PlanCase& c = GetParam();
  for (TensorDType dtype : {F::F32, F::F64}) {
    std::string source = c.source(dtype);
    if (dtype == F::F64) source = CudaReal<double>::program_source(source);
    std::string log;
    auto ptx = nvrtc.ptx(source, log);
    ASSERT_TRUE(ptx) << c.name << " " << dtype_text(dtype) << ":\n" << log;
    std::set<std::string> names = kernel_names(source);
    for (const std::string& name : c.expected_kernels) {
      EXPECT_TRUE(names.count(name)) << c.name << " lacks " << name;
    }
    EXPECT_EQ(cuda_testing::Nvrtc::entries(*ptx), names) << c.name << " " << dtype_text(dtype);
  }
}

TEST_P(CudaLoopPlans, EveryLoopNodeLowersAndThePlanValidates) {
  const PlanCase& c = GetParam();
  for (TensorDType dtype : {F::F32, F::F64}) {
    TensorExecutionPlan plan = c.plan(dtype);
    EXPECT_EQ(validate_cuda_plan(plan), std::nullopt) << c.name;
    for (const TensorNode& node : *plan.nodes) {
      if (!std::holds_alternative<ops::Region>(node.op)) continue;
      CudaLoopLowering lowering = cuda_fused_loop_lowering(node.op);
      EXPECT_EQ(lowering.outcome, CudaLoopLowering::Outcome::Lowerable)
          << c.name << ": " << lowering.reason;
    }
  }
}

#ifdef KARVEL_CUDA_EMULATOR

bool close(double device, double host, double tolerance) {
  if (std::isnan(device) || std::isnan(host)) return std::isnan(device) && std::isnan(host);
  return std::fabs(device - host) <= tolerance * std::max(1.0, std::fabs(host));
}

// Runs every loop node's kernel on the emulation with the CPU values of its
// operands and compares what it stores with the CPU value of the node.
template <typename T>
void check_loops(const PlanCase& c) {
  constexpr F dtype = std::is_same_v<T, float> ? F::F32 : F::F64;
  const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
  TensorExecutionPlan plan = c.plan(dtype);
  cuda_emulator::EmulatedModule module(CudaReal<T>::program_source(c.source(dtype)));
  TensorIr graph = plan.graph_view();
  TensorValueMap host;
  for (const TensorNode& node : *plan.nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) {
      auto values = cuda_testing::input_values(input->name, node.shape);
      host.insert_or_assign(
          input->name, dtype == F::F64
                           ? DynamicTensor(node.shape, values)
                           : DynamicTensor::from_f32(
                                 node.shape, std::vector<float>(values.begin(), values.end())));
    }
  }
  auto value = [&](NodeId id) {
    std::vector<double> v = graph.evaluate(id, host).storage().to_vec();
    return std::vector<T>(v.begin(), v.end());
  };
  auto compare = [&](NodeId id, const std::vector<T>& device) {
    std::vector<double> expected = graph.evaluate(id, host).storage().to_vec();
    ASSERT_EQ(device.size(), expected.size()) << c.name << " node " << id;
    for (size_t k = 0; k < expected.size(); ++k) {
      ASSERT_TRUE(close(device[k], expected[k], tolerance))
          << c.name << " node " << id << " element " << k << ": device " << device[k] << " host "
          << expected[k];
    }
  };
  auto lanes = [](uint64_t count) {
    return cuda_emulator::Dim3{static_cast<unsigned>((count + 1023) / 1024), 1, 1};
  };

  size_t loops = 0;
  for (NodeId id = 0; id < plan.node_count(); ++id) {
    auto* region = std::get_if<ops::Region>(&(*plan.nodes)[id].op);
    if (!region) continue;
    ++loops;
    const RegionNode& node = *region->region;
    std::vector<std::vector<T>> buffers;
    for (const auto& [name, bound] : node.captures) buffers.push_back(value(bound));
    const uint64_t count = element_count((*plan.nodes)[id].shape);
    std::visit(Overloaded{
                   [&](const region_kind::Fori& k) {
                     buffers.push_back(value(k.carry));
                     buffers.emplace_back(count);
                     std::vector<T*> pointers;
                     for (auto& b : buffers) pointers.push_back(b.data());
                     std::vector<void*> args;
                     for (T*& p : pointers) args.push_back(&p);
                     uint64_t n = count;
                     args.push_back(&n);
                     module.launch(cuda_node_function_name(id), lanes(count), {1024, 1, 1}, args);
                     compare(id, buffers.back());
                   },
                   [&](const region_kind::ForiJvp& k) {
                     for (const auto& [name, bound] : node.captures) {
                       auto tangent =
                           std::find_if(node.tangent_captures.begin(), node.tangent_captures.end(),
                                        [&](const auto& t) { return t.first == name; });
                       ASSERT_NE(tangent, node.tangent_captures.end());
                       buffers.push_back(value(tangent->second));
                     }
                     buffers.push_back(value(k.carry));
                     buffers.push_back(value(k.carry_tangent));
                     buffers.emplace_back(count);
                     std::vector<T*> pointers;
                     for (auto& b : buffers) pointers.push_back(b.data());
                     std::vector<void*> args;
                     for (T*& p : pointers) args.push_back(&p);
                     uint64_t n = count;
                     args.push_back(&n);
                     module.launch(cuda_node_function_name(id), lanes(count), {1024, 1, 1}, args);
                     compare(id, buffers.back());
                   },
                   [&](const region_kind::Scan& k) {
                     const auto& scan = *k.scan_plan;
                     uint64_t carry_count = element_count(scan.carry_shape());
                     uint64_t output_count = element_count(scan.body.output_shapes[1]);
                     buffers.push_back(value(k.carry));
                     buffers.emplace_back(carry_count);
                     buffers.emplace_back((scan.upper - scan.lower) * output_count);
                     std::vector<T*> pointers;
                     for (auto& b : buffers) pointers.push_back(b.data());
                     std::vector<void*> args;
                     for (T*& p : pointers) args.push_back(&p);
                     args.push_back(&carry_count);
                     args.push_back(&output_count);
                     module.launch(cuda_node_function_name(id),
                                   lanes(std::max(carry_count, output_count)), {1024, 1, 1}, args);
                     compare(id, k.target == TensorScanTarget::Carry ? buffers[buffers.size() - 2]
                                                                     : buffers.back());
                   },
                   [&](const auto&) { FAIL() << "no emulated launch for node " << id; },
               },
               node.kind);
  }
  EXPECT_GT(loops, 0u) << c.name;
}

TEST_P(CudaLoopPlans, Float32LoopKernelsMatchTheCpuPlan) {
  check_loops<float>(GetParam());
}

TEST_P(CudaLoopPlans, Float64RewrittenLoopKernelsMatchTheCpuPlan) {
  check_loops<double>(GetParam());
}

#endif  // KARVEL_CUDA_EMULATOR

INSTANTIATE_TEST_SUITE_P(Loops, CudaLoopPlans, ::testing::ValuesIn(cuda_testing::loop_plan_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvel::tensor_ir::cuda

namespace karvel::tensor_ir::cuda {
namespace {

// One packed-half scan body of a grid: the carry layout, a capture (the
// index, a scalar, a row or a carry-shaped array), how the halves are joined
// (directly, through a deeper layout, or twice) and the step output (the
// carry, the next carry, or either broadcast wider than the carry).
struct PackedScanBody {
  Shape carry;
  int capture, pieces, output;

  std::string name() const {
    return fmt::format("carry {} capture {} pieces {} output {}", text::shape(carry), capture,
                       pieces, output);
  }

  TensorScanExecutionPlan plan(F d) const {
    Shape half = carry, deep, wide = carry;
    half[0] = 1;
    deep = half;
    deep.insert(deep.begin(), 1);
    wide.insert(wide.begin(), 3);
    TensorIr body;
    NodeId c = body.input_typed("c", carry, d);
    NodeId i = body.cast(body.input_typed("i", {}, F::F64), d);
    NodeId k = capture == 0   ? i
               : capture == 1 ? body.input_typed("s", {}, d)
               : capture == 2 ? body.input_typed("v", {carry.back()}, d)
                              : body.input_typed("w", carry, d);
    NodeId low = body.slice(c, 0, 0, 1);
    NodeId high = body.slice(c, 0, 1, 1);
    // A carry-shaped capture is read through its own half.
    NodeId first = body.mul(high, body.node_shape(k) == carry ? body.slice(k, 0, 1, 1) : k);
    NodeId second = body.sub(low, body.mul(i, body.scalar_constant(0.25)));
    NodeId next = 0;
    if (pieces == 0) {
      next = body.concat({first, second}, 0);
    } else if (pieces == 1) {
      next = body.reshape(body.concat({body.reshape(first, deep), body.reshape(second, deep)}, 0),
                          carry);
    } else {
      next = body.mul(body.concat({second, first}, 0), body.concat({first, first}, 0));
    }
    NodeId out = output == 0   ? c
                 : output == 1 ? next
                 : output == 2 ? body.broadcast_to(next, wide)
                               : body.broadcast_to(body.mul(c, k), wide);
    return TensorScanExecutionPlan::create(0, 2, plan_over(body, {next, out}), "c", "i");
  }

  // The scan in a graph whose inputs bind the carry and the captures.
  TensorExecutionPlan outer(F d) const {
    TensorScanExecutionPlan scan = plan(d);
    TensorIr g;
    NodeId x = g.input_typed("x", carry, d);
    TensorCaptureList captures;
    for (const auto& [name, shape] : scan.external_captures) {
      captures.emplace_back(name, g.input_typed(name, shape, d));
    }
    auto [final_carry, outputs] = g.scan(x, scan, captures);
    return plan_over(g, {final_carry, outputs});
  }
};

std::vector<PackedScanBody> packed_scan_grid() {
  std::vector<PackedScanBody> grid;
  for (const Shape& carry : std::vector<Shape>{{2}, {2, 3}, {2, 1, 3}, {2, 2, 2}}) {
    for (int capture = 0; capture < 4; ++capture) {
      for (int pieces = 0; pieces < 3; ++pieces) {
        for (int output = 0; output < 4; ++output) grid.push_back({carry, capture, pieces, output});
      }
    }
  }
  return grid;
}

// What the loop-lowering decision accepts must generate: every grid body that
// passes the scan check also yields its kernel.
TEST(CudaLoopKernels, EveryLowerableScanBodyGenerates) {
  size_t lowerable = 0, refused = 0;
  for (const PackedScanBody& body : packed_scan_grid()) {
    auto plan = body.plan(F::F64);
    if (error_message([&] { cuda_scan_body_is_lowerable(plan); }) != "<no error>") {
      ++refused;
      continue;
    }
    ++lowerable;
    TensorCaptureList captures;
    for (const auto& [name, shape] : plan.external_captures) captures.emplace_back(name, 0);
    EXPECT_EQ(error_message([&] { cuda_scan_node_kernel_source(5, plan, captures); }), "<no error>")
        << body.name();
  }
  EXPECT_GT(lowerable, 100u);
  EXPECT_GT(refused, 0u);
}

#ifdef KARVEL_CUDA_EMULATOR
// A sample of the lowerable grid bodies runs on the emulation against the CPU.
TEST(CudaLoopKernels, SampledPackedScanBodiesMatchTheCpuPlan) {
  size_t seen = 0;
  for (const PackedScanBody& body : packed_scan_grid()) {
    auto plan = body.plan(F::F64);
    if (error_message([&] { cuda_scan_body_is_lowerable(plan); }) != "<no error>") continue;
    if (seen++ % 16 != 0) continue;
    PlanCase c{body.name(), [body](F d) { return body.outer(d); }, {}, false, {}};
    check_loops<float>(c);
    check_loops<double>(c);
  }
}
#endif

}  // namespace
}  // namespace karvel::tensor_ir::cuda
