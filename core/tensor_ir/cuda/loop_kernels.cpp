// Device kernels of whole fori, scan and fori-JVP loops. Every thread owns one
// carry lane and runs all steps for it with the carry in a register, so the
// loop is one launch without synchronisation; the trip bounds are compiled in.
//
// Scan output lanes may outnumber carry lanes (the carry broadcasts onto the
// step output): such a lane keeps its own copy of the carry, taken at its
// broadcast position and advanced by the body rendered on the output shape,
// so it never reads another thread's carry. A scan that slices or joins the
// two halves of a packed [2, ...] carry keeps both halves' values per lane.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {

namespace {

// Each kernel's first statement is the global lane number in 64 bits. blockIdx.x is widened before
// the multiply, so its product with blockDim.x is not formed in 32-bit unsigned arithmetic.
constexpr std::string_view kIndex =
    "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;";

// One piece of generated kernel text. render_lines writes it as blanks spaces, then the text, then
// a newline.
struct Line {
  // Count of leading spaces, so 12 and 16 give the two indentation depths of the kernels.
  size_t blanks;
  std::string text;
  bool splice;  // a line holding a single backslash follows
};

// Joins the lines in order, adding a line holding only a backslash after each line whose splice is
// set. For {12, "}", true} the result is twelve spaces, "}", a newline, then a backslash and a
// newline.
std::string render_lines(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out.append(line.blanks, ' ');
    out += line.text;
    out += '\n';
    if (line.splice) out += "\\\n";
  }
  return out;
}

// A backslash line after every line but the last two.
std::string render_spliced(std::vector<std::pair<size_t, std::string>> lines) {
  std::vector<Line> out;
  for (size_t k = 0; k < lines.size(); ++k) {
    // Splice is set while k + 2 < size. With ten lines, entries 0 through 7 get a backslash line,
    // and entries 8 and 9 do not: in the fori kernel these are the final store and the closing
    // brace.
    out.push_back({lines[k].first, std::move(lines[k].second), k + 2 < lines.size()});
  }
  return render_lines(out);
}

// Emits one pointer parameter per capture, such as "const float* capture_0, const float*
// capture_1, " for two. The trailing comma and space let fixed parameters be appended directly,
// and zero captures give an empty string.
std::string capture_parameters(size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) out += fmt::format("const float* capture_{}, ", k);
  return out;
}

// extern "C" keeps the kernel symbol unmangled, equal to cuda_node_function_name(id). The doubled
// brace in the format string yields the single opening brace of the body.
std::string kernel_head(NodeId id, const std::string& parameters) {
  return fmt::format("extern \"C\" __global__ void {}({}) {{", cuda_node_function_name(id),
                     parameters);
}

// Both scan kernels share this parameter order: the capture pointers, then initial carry, final
// carry, the step-major outputs buffer, and the carry and output lane counts.
std::string scan_parameters(size_t captures) {
  return capture_parameters(captures) +
         "const float* initial_carry, float* final_carry, float* outputs, unsigned long long "
         "carry_count, unsigned long long output_count";
}

// Scan kernel for a carry whose leading axis is 2. Each thread keeps the values of both halves in
// carry_0 and carry_1, and in output_carry_0 and output_carry_1 for its output lane. A slice or
// join of either half therefore reads registers of the same thread.
std::string packed_scan_kernel(NodeId id, const TensorScanExecutionPlan& plan,
                               const TensorCaptureList& captures) {
  const Shape carry = plan.carry_shape();
  const Shape& output = plan.body.output_shapes[1];
  // The kernel uses each stride as the size of one half: (index / half) % 2 picks half 0 or 1.
  // With a stride of 3, lanes 0 to 2 give 0 and lanes 3 to 5 give 1.
  const uint64_t carry_half = cuda_scan_packed_stride(carry, carry);
  const uint64_t output_half = cuda_scan_packed_stride(output, carry);
  const CudaCapturePositions positions = cuda_capture_positions(captures);
  const NodeId next = plan.body.plan.output_node_ids[0];
  const NodeId step_output = plan.body.plan.output_node_ids[1];

  std::string declarations, carry_statements, output_statements;
  // For h = 0 and 1, builds the declarations and update statements of the carry copy and of the
  // output copy. Each is read from the index expression of half h of its own shape.
  for (uint64_t h = 0; h < 2; ++h) {
    std::string carry_lane = cuda_scan_packed_half_lane(h, carry_half);
    std::string output_lane = cuda_scan_packed_half_lane(h, output_half);
    std::string output_offset = cuda_offset_expression_with_index(output, carry, output_lane);
    // The literal backslash line inside this string keeps the spliced form between the two
    // declarations of one half. The whole string is placed before the for statement, so all four
    // registers exist before the loop. The output copy starts from initial_carry at the output
    // lane's broadcast offset in the carry.
    declarations += fmt::format(
        "float carry_{} = index < carry_count ? initial_carry[{}] : 0.0f;\n\\\n            float "
        "output_carry_{} = index < output_count ? initial_carry[{}] : 0.0f;\n",
        h, carry_lane, h, output_offset);
    // Every next_ value is computed before any register is overwritten in the assignment that
    // closes its block. Half 1's update therefore still reads the old carry_0.
    carry_statements +=
        fmt::format("float next_carry_{} = {};\n", h,
                    cuda_scan_body_expression_in_half(plan, next, positions, carry, "carry",
                                                      CudaHalf{h, carry_half}));
    output_statements +=
        fmt::format("float next_output_carry_{} = {};\n", h,
                    cuda_scan_body_expression_in_half(plan, next, positions, output, "output_carry",
                                                      CudaHalf{h, output_half}));
  }
  // The step output follows the half the output lane itself belongs to. Lanes whose (index /
  // output_half) is even use the body evaluated in half 0, odd ones the body in half 1.
  std::string scan_output =
      fmt::format("(((index / {}ULL) % 2ULL) == 0ULL ? {} : {})", output_half,
                  cuda_scan_body_expression_in_half(plan, step_output, positions, output,
                                                    "output_carry", CudaHalf{0, output_half}),
                  cuda_scan_body_expression_in_half(plan, step_output, positions, output,
                                                    "output_carry", CudaHalf{1, output_half}));

  // Splice flags are set by hand here rather than through render_spliced. The two statement blocks
  // hold several newline-separated statements in one entry, and the text before each block is not
  // followed by a backslash line.
  return render_lines({
      {0, kernel_head(id, scan_parameters(captures.size())), true},
      {12, std::string(kIndex), true},
      {12, "if (index >= carry_count && index >= output_count) return;", true},
      {12,
       declarations + fmt::format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {{",
                                  plan.lower, plan.upper),
       true},
      {16, "float loop_index = (float)step;", true},
      {16, "if (index < carry_count) {", false},
      {0, carry_statements + "carry_0 = next_carry_0; carry_1 = next_carry_1; }", true},
      {16,
       fmt::format("if (index < output_count) {{ float scan_output = {}; outputs[(step - {}ULL) * "
                   "output_count + index] = scan_output;",
                   scan_output, plan.lower),
       false},
      {0,
       output_statements +
           "output_carry_0 = next_output_carry_0; output_carry_1 = next_output_carry_1; }",
       true},
      {12, "}", true},
      {12,
       fmt::format("if (index < carry_count) final_carry[index] = ((index / {}ULL) % 2ULL) == "
                   "0ULL ? carry_0 : carry_1;",
                   carry_half),
       false},
      {0, "}", false},
  });
}

}  // namespace

// Maps each capture name to its position in the list, the same k as the capture_k parameter built
// from that list. A name listed twice keeps its last position, because insert_or_assign
// overwrites.
CudaCapturePositions cuda_capture_positions(const TensorCaptureList& captures) {
  CudaCapturePositions positions;
  for (size_t k = 0; k < captures.size(); ++k) positions.insert_or_assign(captures[k].first, k);
  return positions;
}

// cuda_fori_body_is_lowerable throws before any text is built, so an unsupported body yields no
// kernel. The body is rendered once, on the carry shape, since that check requires the body output
// to have the carry's shape.
std::string cuda_fori_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                         const TensorCaptureList& captures) {
  cuda_fori_body_is_lowerable(plan);
  const Shape carry = plan.carry_shape();
  const CudaCapturePositions positions = cuda_capture_positions(captures);
  std::string body =
      cuda_fori_body_expression(plan, plan.body.plan.output_node_id, positions, carry);
  std::string parameters = capture_parameters(captures.size()) +
                           "const float* initial_carry, float* out, unsigned long long count";
  // Each thread runs steps lower to upper - 1 on its own carry register and stores the result.
  // When lower >= upper the loop never runs, and out receives the initial carry unchanged.
  return render_spliced({
      {0, kernel_head(id, parameters)},
      {12, std::string(kIndex)},
      {12, "if (index >= count) return;"},
      {12, "float carry = initial_carry[index];"},
      {12, fmt::format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {{", plan.lower,
                       plan.upper)},
      {16, "float loop_index = (float)step;"},
      {16, fmt::format("carry = {};", body)},
      {12, "}"},
      {12, "out[index] = carry;"},
      {0, "}"},
  });
}

std::string cuda_scan_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                         const TensorCaptureList& captures) {
  cuda_scan_body_is_lowerable(plan);
  // Bodies that use the packed halves go to packed_scan_kernel. All others use one carry register
  // and one output copy per lane.
  if (cuda_scan_uses_packed_halves(plan.body.plan)) return packed_scan_kernel(id, plan, captures);
  const Shape carry = plan.carry_shape();
  const Shape& output = plan.body.output_shapes[1];
  const CudaCapturePositions positions = cuda_capture_positions(captures);
  const NodeId next = plan.body.plan.output_node_ids[0];
  const NodeId step_output = plan.body.plan.output_node_ids[1];
  // The same next-carry node is rendered twice. On the carry shape it reads carry, for carry
  // lanes. On the output shape it reads output_carry, so an output lane advances its own copy
  // instead of reading another thread's carry.
  std::string next_carry =
      cuda_scan_body_expression_in_half(plan, next, positions, carry, "carry", std::nullopt);
  std::string output_carry = cuda_scan_body_expression_in_half(plan, next, positions, output,
                                                               "output_carry", std::nullopt);
  std::string scan_output = cuda_scan_body_expression_in_half(plan, step_output, positions, output,
                                                              "output_carry", std::nullopt);
  // Maps an output lane to its broadcast position in the carry, so that output_carry starts from
  // the carry element that lane broadcasts from.
  std::string offset = cuda_offset_expression_with_index(output, carry, "index");
  // Within the output block, scan_output is read before output_carry is reassigned. The stored
  // value and the next-carry update therefore both see the copy as it stood at the start of the
  // step.
  return render_spliced({
      {0, kernel_head(id, scan_parameters(captures.size()))},
      {12, std::string(kIndex)},
      {12, "if (index >= carry_count && index >= output_count) return;"},
      {12, "float carry = index < carry_count ? initial_carry[index] : 0.0f;"},
      {12, fmt::format("float output_carry = index < output_count ? initial_carry[{}] : 0.0f;",
                       offset)},
      {12, fmt::format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {{", plan.lower,
                       plan.upper)},
      {16, "float loop_index = (float)step;"},
      {16, fmt::format("if (index < carry_count) {{ float next_carry = {}; carry = next_carry; }}",
                       next_carry)},
      {16,
       fmt::format("if (index < output_count) {{ float scan_output = {}; outputs[(step - {}ULL) "
                   "* output_count + index] = scan_output; output_carry = {}; }}",
                   scan_output, plan.lower, output_carry)},
      {12, "}"},
      {12, "if (index < carry_count) final_carry[index] = carry;"},
      {0, "}"},
  });
}

// Makes a fresh input name for the tangent of every body capture except the loop index. The
// counter advances before the index is skipped: with captures iterated as a, i, x, where i is the
// index, a and x get the suffixes 0 and 2.
std::map<std::string, std::string, std::less<>> cuda_fori_jvp_tangent_names(
    const TensorForiExecutionPlan& plan) {
  std::map<std::string, std::string, std::less<>> names;
  std::set<std::string, std::less<>> given;
  uint64_t k = 0;
  for (const auto& [name, shape] : plan.body.captures) {
    uint64_t number = k++;
    if (name == plan.index_name) continue;
    std::string candidate = fmt::format("__karvel_cuda_fori_jvp_tangent_{}", number);
    while (plan.body.captures.count(candidate) || given.count(candidate)) candidate += "_";
    given.insert(candidate);
    names.emplace(name, std::move(candidate));
  }
  return names;
}

// Returns the rendered primal and tangent of one body step. The symbolic JVP is compiled with both
// results as outputs, so both render from one plan with one set of bindings.
std::pair<std::string, std::string> cuda_fori_jvp_expressions(const TensorForiExecutionPlan& plan,
                                                              const TensorCaptureList& captures) {
  cuda_fori_body_is_lowerable(plan);
  const Shape carry = plan.carry_shape();
  const auto tangent_names = cuda_fori_jvp_tangent_names(plan);
  const TensorExecutionPlan& body = plan.body.plan;
  auto [graph, value, tangent] =
      body.graph_view().symbolic_jvp_with_tangent_inputs(body.output_node_id, tangent_names);
  const NodeId outputs[] = {value, tangent};
  CompiledPlan compiled = compile_plan(graph, outputs, false);

  const uint64_t n = captures.size();
  CudaElementwiseBindings bindings;
  // Carry, index and primal captures are bound to the kernel's carry, loop_index and capture_k
  // names before the tangent names are bound.
  bindings.insert_or_assign(plan.carry_name, CudaElementwiseInput::expression("carry"));
  bindings.insert_or_assign(plan.index_name, CudaElementwiseInput::expression("loop_index"));
  for (uint64_t k = 0; k < n; ++k) {
    bindings.insert_or_assign(captures[k].first, CudaElementwiseInput::capture(k));
  }
  for (const auto& [input, tangent_name] : tangent_names) {
    // The carry's tangent reads the carry_tangent register. Every other tangent reads pointer n +
    // position, so tangent pointers follow the n primal pointers in the same order, matching the 2
    // * captures.size() pointers of the JVP kernel.
    if (input == plan.carry_name) {
      bindings.insert_or_assign(tangent_name, CudaElementwiseInput::expression("carry_tangent"));
      continue;
    }
    // A named copy: lambdas capture no structured binding on every compiler.
    const std::string& wanted = input;
    auto position = std::find_if(captures.begin(), captures.end(),
                                 [&](const auto& capture) { return capture.first == wanted; });
    // A body capture absent from the list throws here rather than leaving an unbound name in the
    // rendered text.
    if (position == captures.end()) {
      throw Error(fmt::format("CUDA Fori JVP has no capture {}", text::quoted(input)));
    }
    bindings.insert_or_assign(
        tangent_name,
        CudaElementwiseInput::capture(n + static_cast<uint64_t>(position - captures.begin())));
  }
  // Both expressions are rendered on the carry shape with the lane named index, as in the forward
  // fori kernel.
  std::string primal = cuda_elementwise_plan_expression_with_index(
      compiled.plan, compiled.output_node_ids[0], bindings, carry, "index");
  std::string tangent_expression = cuda_elementwise_plan_expression_with_index(
      compiled.plan, compiled.output_node_ids[1], bindings, carry, "index");
  return {primal, tangent_expression};
}

// Runs the full JVP rendering only for its throws, and the text is discarded. The list holds the
// external capture names with 0 as second member, which cuda_fori_jvp_expressions never reads.
void cuda_fori_jvp_is_lowerable(const TensorForiExecutionPlan& plan) {
  TensorCaptureList captures;
  for (const auto& [name, shape] : plan.external_captures) captures.emplace_back(name, 0);
  cuda_fori_jvp_expressions(plan, captures);
}

std::string cuda_fori_jvp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                             const TensorCaptureList& captures) {
  // Both update expressions read the old carry, so next_carry and next_carry_tangent are computed
  // before either register is overwritten. Only the tangent is stored; the primal carry advances
  // only to feed it.
  auto [primal, tangent] = cuda_fori_jvp_expressions(plan, captures);
  std::string parameters = capture_parameters(2 * captures.size()) +
                           "const float* initial_carry, const float* initial_carry_tangent, float* "
                           "out, unsigned long long count";
  return render_spliced({
      {0, kernel_head(id, parameters)},
      {12, std::string(kIndex)},
      {12, "if (index >= count) return;"},
      {12, "float carry = initial_carry[index];"},
      {12, "float carry_tangent = initial_carry_tangent[index];"},
      {12, fmt::format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {{", plan.lower,
                       plan.upper)},
      {16, "float loop_index = (float)step;"},
      {16, fmt::format("float next_carry = {};", primal)},
      {16, fmt::format("float next_carry_tangent = {};", tangent)},
      {16, "carry = next_carry;"},
      {16, "carry_tangent = next_carry_tangent;"},
      {12, "}"},
      {12, "out[index] = carry_tangent;"},
      {0, "}"},
  });
}

}  // namespace karvel::tensor_ir::cuda
