// Device kernels of whole fori, scan and fori-JVP loops: the exact texts, the
// forward-mode names and bindings, and every lowerable packed-half scan body
// of a grid generating its kernel. (The loop rows of the shared plan table
// compile with NVRTC and run on the host emulation with the other rows.)

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cuda_plan_cases.h"
#include "test_util.h"

#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir::cuda {
namespace {

using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using F = TensorDType;

constexpr const char* kIndexLine =
    "            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + "
    "threadIdx.x;\n";

// Builds the expected text of one body as an immediately invoked lambda: statement k becomes
// `const float karvel_body_value_k = ...`, statements are joined by newlines, and `result` is
// returned. For example, lambda({"carry", "0.5f"}, "karvel_body_value_1") gives "([&]() -> float {
// const float karvel_body_value_0 = carry;\nconst float karvel_body_value_1 = 0.5f; return
// karvel_body_value_1; }())".
std::string lambda(const std::vector<std::string>& statements, const std::string& result) {
  std::string body;
  for (size_t k = 0; k < statements.size(); ++k) {
    // A newline goes between statements only, never before the first, so the joined body starts
    // directly after the opening brace and its space.
    if (k) body += "\n";
    body += fmt::format("const float karvel_body_value_{} = {};", k, statements[k]);
  }
  return "([&]() -> float { " + body + " return " + result + "; }())";
}

// Body nodes c, 0.5, mul, i and add become values 0 to 4 in creation order. The carry input is
// spelled `carry`, the index input `loop_index`, and the F64 inputs and constant are emitted as
// float.
TEST(CudaLoopKernels, ForiKernelText) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId product = body.mul(c, body.scalar_constant(0.5));
  NodeId sum = body.add(product, body.input_typed("i", {}, F::F64));
  // The loop runs from 1 to 4, so the expected loop header starts `step` at 1ULL and stops before
  // 4ULL.
  auto plan = TensorForiExecutionPlan::create(1, 4, plan_over(body, {sum}), "c", "i");
  std::string expression = lambda({"carry", "0.5f", "(karvel_body_value_0 * karvel_body_value_1)",
                                   "loop_index", "(karvel_body_value_2 + karvel_body_value_3)"},
                                  "karvel_body_value_4");
  // Every kernel statement but the last is followed by a line holding a lone backslash, so the
  // exact comparison checks those separator lines as well as the statements.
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

// Capture parameters come before initial_carry and are numbered by their position in the capture
// list, not by the number paired with each name.
TEST(CudaLoopKernels, ForiCapturesComeFirstByPosition) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  body.input_typed("i", {}, F::F64);
  NodeId next =
      body.add(body.mul(c, body.input_typed("a", {2}, F::F64)), body.input_typed("b", {}, F::F64));
  // Start and end are both 0, so the generated loop never runs its body.
  auto plan = TensorForiExecutionPlan::create(0, 0, plan_over(body, {next}), "c", "i");
  // b is listed first and becomes capture_0; a is listed second and becomes capture_1, even though
  // a is paired with 0.
  std::string text = cuda_fori_node_kernel_source(3, plan, {{"b", 1}, {"a", 0}});
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "extern \"C\" __global__ void karvel_node_3(const float* capture_0, const float* "
            "capture_1, const float* initial_carry, float* out, unsigned long long count) {");
  // a has the carry's shape [2], so each lane reads its own element of capture_1.
  EXPECT_NE(text.find("capture_1[index]"), std::string::npos);
  // b is a scalar, so every lane reads element 0 of capture_0.
  EXPECT_NE(text.find("capture_0[0ULL]"), std::string::npos);
  // No step runs: the initial carry is stored.
  EXPECT_NE(text.find("step < 0ULL"), std::string::npos);

  // A name listed twice is read at its later position.
  EXPECT_EQ(cuda_capture_positions({{"a", 4}, {"b", 5}, {"a", 6}}),
            (CudaCapturePositions{{"a", 2}, {"b", 1}}));
}

// Both kernel generators and the JVP check run the same body check and throw its message. Inputs c
// and i are nodes 0 and 1, so erfc is node 2.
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

  // The [4, 3] carry is cut into halves of two rows each. The scan check refuses this at the first
  // slice, node 2, and the message gives the slice's shape and its fields.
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

// The first body output updates the carry and the second is the per-step output. The kernel keeps
// a separate output_carry because the carry and output lane counts can differ. Each step writes
// its output from output_carry before advancing it, at (step - start) * output_count + index, so
// outputs are laid out step by step.
TEST(CudaLoopKernels, ScanKernelText) {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId i = body.input_typed("i", {}, F::F64);
  NodeId next = body.add(c, i);
  NodeId out = body.mul(c, c);
  auto plan = TensorScanExecutionPlan::create(0, 2, plan_over(body, {next, out}), "c", "i");
  // The same next-carry body is emitted twice: once over `carry` for the final carry, and once
  // over `output_carry` so the output lanes can advance on their own.
  auto step = [](const char* carry) {
    return lambda({carry, "loop_index", "(karvel_body_value_0 + karvel_body_value_1)"},
                  "karvel_body_value_2");
  };
  // The output lambda holds only the nodes the output needs, numbered afresh from 0: value_0 is
  // output_carry and value_1 is its square. The next-carry lambda, for its part, has no mul.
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

// The output [2, 3] broadcasts the [3] carry, so output lane k starts from carry element k % 3.
// For example, lane 4 gives (4 / 1) % 3 = 1 and reads initial_carry[1], and lanes 0 to 5 read
// elements 0, 1, 2, 0, 1, 2.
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

// For a packed carry, each thread keeps both halves of its pair as carry_0 and carry_1 (and
// output_carry_0/1), and loads them from its pair's base lane plus the half number.
TEST(CudaLoopKernels, PackedScanKernelText) {
  // Swaps the halves of a [2] carry; the step output is the carry.
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  body.input_typed("i", {}, F::F64);
  NodeId low = body.slice(c, 0, 0, 1);
  NodeId high = body.slice(c, 0, 1, 1);
  NodeId next = body.concat({high, low}, 0);
  auto plan = TensorScanExecutionPlan::create(0, 1, plan_over(body, {next, c}), "c", "i");
  // Address of half h for this thread, as expected: take index, subtract its half number ((index /
  // 1) % 2) * 1, then add h. For example, index 3 loads lane 2 for h = 0 and lane 3 for h = 1.
  auto lane = [](int h) {
    return fmt::format("(index - ((index / 1ULL) % 2ULL) * 1ULL + {}ULL)", h);
  };
  // The slices and the concat turn into plain copies, so each new half is a copy of the other old
  // half. next_carry_0 reads carry_1 because the high half comes first in the concat.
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
  // Both halves are computed into next_ temporaries before either is assigned, so next_carry_1
  // still reads the old carry_0. The step output is the carry itself, and each lane picks its half
  // by its half number.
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

// Tangent numbers follow the position of each body input name in sorted order, and the index
// input's number is left unused. With c, i, x, c is 0, i would be 1, and x gets 2. With a, b, i,
// the index sorts last, so a and b get 0 and 1.
TEST(CudaLoopKernels, ForiJvpTangentNamesSkipTheIndexNumber) {
  // Builds a body that multiplies the carry by one capture, with all three input names chosen by
  // the caller.
  auto plan_with = [](const char* carry, const char* index, const char* capture) {
    TensorIr body;
    NodeId c = body.input_typed(carry, {2}, F::F64);
    body.input_typed(index, {}, F::F64);
    NodeId next = body.mul(c, body.input_typed(capture, {2}, F::F64));
    return TensorForiExecutionPlan::create(0, 2, plan_over(body, {next}), carry, index);
  };
  using Names = std::map<std::string, std::string, std::less<>>;
  // Sorted as a, b, i, so the index holds number 2 and no tangent is numbered 2.
  EXPECT_EQ(cuda_fori_jvp_tangent_names(plan_with("a", "i", "b")),
            (Names{{"a", "__karvel_cuda_fori_jvp_tangent_0"},
                   {"b", "__karvel_cuda_fori_jvp_tangent_1"}}));
  // Sorted as c, i, x, so x gets 2 while 1 stays unused.
  EXPECT_EQ(cuda_fori_jvp_tangent_names(plan_with("c", "i", "x")),
            (Names{{"c", "__karvel_cuda_fori_jvp_tangent_0"},
                   {"x", "__karvel_cuda_fori_jvp_tangent_2"}}));
  // A body input named like a generated tangent pushes that tangent aside.
  EXPECT_EQ(cuda_fori_jvp_tangent_names(plan_with("c", "i", "__karvel_cuda_fori_jvp_tangent_0")),
            (Names{{"__karvel_cuda_fori_jvp_tangent_0", "__karvel_cuda_fori_jvp_tangent_0_"},
                   {"c", "__karvel_cuda_fori_jvp_tangent_1"}}));
}

// The plan comes from the shared plan table with a [2, 3] carry and three captures. The JVP kernel
// takes the primal captures as capture_0 to 2, then their tangents in the same order as capture_3
// to 5, then the carry and carry tangent.
TEST(CudaLoopKernels, ForiJvpKernelBindsCaptureTangentsAfterTheCaptures) {
  auto plan = cuda_testing::loop_case_fori(F::F64, {2, 3});
  TensorCaptureList captures{{"w", 0}, {"s", 1}, {"v", 2}};
  std::string text = cuda_fori_jvp_node_kernel_source(9, plan, captures);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "extern \"C\" __global__ void karvel_node_9(const float* capture_0, const float* "
            "capture_1, const float* capture_2, const float* capture_3, const float* capture_4, "
            "const float* capture_5, const float* initial_carry, const float* "
            "initial_carry_tangent, float* out, unsigned long long count) {");
  // The primal expression never reads a tangent. Each capture tangent is read with the same
  // indexing its capture needs: per lane, element 0, or a modulo-3 row broadcast.
  auto [primal, tangent] = cuda_fori_jvp_expressions(plan, captures);
  EXPECT_EQ(primal.find("carry_tangent"), std::string::npos);
  for (const char* read : {"carry_tangent", "capture_3[index]", "capture_4[0ULL]",
                           "capture_5[((index / 1ULL) % 3ULL) * 1ULL]"}) {
    EXPECT_NE(tangent.find(read), std::string::npos) << read << " in " << tangent;
  }
  // Both next values are computed before either assignment, so the tangent step uses the carry
  // from before the step. Only the carry tangent is stored to `out`.
  std::string tail =
      "                float next_carry = " + primal +
      ";\n\\\n                float next_carry_tangent = " + tangent +
      ";\n\\\n                carry = next_carry;\n\\\n                carry_tangent = "
      "next_carry_tangent;\n\\\n            }\n\\\n            out[index] = carry_tangent;\n}\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("            float carry_tangent = initial_carry_tangent[index];\n\\\n"),
            std::string::npos);

  // With v left out of the capture list, building the expressions fails and names the missing
  // capture.
  EXPECT_EQ(error_message([&] {
              cuda_fori_jvp_expressions(plan, {{"w", 0}, {"s", 1}});
            }),
            "CUDA Fori JVP has no capture \"v\"");
  // This body passes the JVP lowerability check without an error.
  EXPECT_EQ(error_message([&] { cuda_fori_jvp_is_lowerable(plan); }), "<no error>");
}

using cuda_testing::packed_scan_grid;
using cuda_testing::PackedScanBody;

// What the loop-lowering decision accepts must generate: every grid body that
// passes the scan check also yields its kernel.
TEST(CudaLoopKernels, EveryLowerableScanBodyGenerates) {
  // Counts both outcomes, so the test fails if the grid stops covering either accepted or refused
  // bodies.
  size_t lowerable = 0, refused = 0;
  for (const PackedScanBody& body : packed_scan_grid()) {
    auto plan = body.plan(F::F64);
    // Bodies the scan check refuses are counted and skipped; only accepted bodies must generate a
    // kernel.
    if (error_message([&] { cuda_scan_body_is_lowerable(plan); }) != "<no error>") {
      ++refused;
      continue;
    }
    ++lowerable;
    TensorCaptureList captures;
    // Every external capture is passed with 0, since parameter positions come from list order and
    // not from that number.
    for (const auto& [name, shape] : plan.external_captures) captures.emplace_back(name, 0);
    EXPECT_EQ(error_message([&] { cuda_scan_node_kernel_source(5, plan, captures); }), "<no error>")
        << body.name();
  }
  // More than 100 accepted bodies and at least one refused body are required for the grid to have
  // tested anything.
  EXPECT_GT(lowerable, 100u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
