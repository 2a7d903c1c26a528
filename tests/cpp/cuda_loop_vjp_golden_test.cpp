// Whole reverse-mode and forward-over-reverse kernels of small loops, byte
// for byte: the line splices, indentation, parameter lists, tape texts and
// the per-lane expressions in their places.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda_loop_vjp_test_fixtures.h"

#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {
namespace {

using namespace loop_vjp_testing;

// c' = c * w over steps 1 and 2, carry [2], w [2] bound at capture position 0.
TensorForiExecutionPlan product_fori() {
  // The body graph declares the carry, the index and the capture as typed inputs; create later
  // picks out c and i by name, which leaves w as the only capture.
  TensorIr g;
  NodeId c = g.input_typed("c", {2}, F::F64);
  // i is declared only so the plan can name it the loop index; the body never reads it, and the
  // kernels define loop_index each step without using it.
  g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  // The bounds are start 1 and stop 3, exclusive, so the kernels run steps 1 and 2 and keep three
  // tape rows: the initial carry in row 0 and each step's result in row step - 1 + 1.
  return TensorForiExecutionPlan::create(1, 3, plan_over(g, {g.mul(c, w)}), "c", "i");
}

// c' = c * s over steps 0 and 1, step output c * s broadcast to [3, 2].
TensorScanExecutionPlan broadcast_scan() {
  // This has the same body layout as product_fori, but s is scalar, so the scan kernels read it as
  // capture_0[0ULL] in every lane rather than as capture_0[index].
  TensorIr g;
  NodeId c = g.input_typed("c", {2}, F::F64);
  g.input_typed("i", {}, F::F64);
  NodeId s = g.input_typed("s", {}, F::F64);
  // product serves twice: as the next carry and, broadcast to [3, 2], as the step output. That
  // output has six elements against two carry lanes, which is what brings in the gather loop in
  // the scan kernels.
  NodeId product = g.mul(c, s);
  // The run covers steps 0 and 1; with start 0 the tape offsets print as (step - 0ULL).
  return TensorScanExecutionPlan::create(
      0, 2, plan_over(g, {product, g.broadcast_to(product, {3, 2})}), "c", "i");
}

// Each list binds one capture by name, so it becomes capture_0 in the kernel parameters; a VJP-JVP
// kernel takes that capture's tangent as capture_1.
const TensorCaptureList kW = {{"w", 9}};
const TensorCaptureList kS = {{"s", 9}};

// For the carry target, the reverse loop counts reverse down from 3 to 2, so step is 2 and then 1,
// and row step - 1 restores the carry that step started from. The contribution never uses that
// carry, because d(c*w)/dc is w, so out = cotangent * w * w; with w = 2 and an incoming cotangent
// of 1 the lane writes 4.
TEST(CudaLoopVjpGolden, ForiCarryKernel) {
  // Node id 4 names the kernel karvel_node_4. The parameters are the capture, the initial carry,
  // the output cotangent, the tape, one output and the lane count.
  EXPECT_EQ(
      cuda_fori_vjp_node_kernel_source(4, product_fori(), kW, TensorForiVjpTarget::carry()),
      R"cuda(extern "C" __global__ void karvel_node_4(const float* capture_0, const float* initial_carry, const float* output_cotangent, float* carry_tape, float* out, unsigned long long count) {
\
            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
            if (index >= count) return;
\
            float carry = initial_carry[index];
\
            carry_tape[(0ULL) * count + index] = carry;
for (unsigned long long step = 1ULL; step < 3ULL; ++step) { float loop_index = (float)step; carry = ([&]() -> float { const float karvel_body_value_0 = carry;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()); carry_tape[(step - 1ULL + 1ULL) * count + index] = carry; }

float cotangent = output_cotangent[index];
\
            float gradient = 0.0f;
\
            for (unsigned long long reverse = 3ULL; reverse > 1ULL; --reverse) {
\
                unsigned long long step = reverse - 1ULL;
\
                float loop_index = (float)step;
\
                carry = carry_tape[(step - 1ULL) * count + index];
\
                float contribution = ([&]() -> float { const float karvel_body_value_0 = cotangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
\
                cotangent = contribution;
\
            }
\
            out[index] = cotangent;
}
)cuda");
}

// For a capture target, each reverse step adds cotangent * carry, which is d(c*w)/dw at the
// restored carry, before the cotangent is pushed back through * w, so the addition must come
// first. Trace with c = 3, w = 2 and cotangent 1: the tape holds 3, 6, 12; step 2 adds 1 * 6 and
// makes the cotangent 2; step 1 adds 2 * 3; out is 12, which is d(3 * w * w)/dw at w = 2.
TEST(CudaLoopVjpGolden, ForiCaptureKernel) {
  // Apart from the target, the forward half and the parameter list match the carry kernel's text
  // exactly; only the reverse body and the final store differ.
  EXPECT_EQ(
      cuda_fori_vjp_node_kernel_source(4, product_fori(), kW, TensorForiVjpTarget::external("w")),
      R"cuda(extern "C" __global__ void karvel_node_4(const float* capture_0, const float* initial_carry, const float* output_cotangent, float* carry_tape, float* out, unsigned long long count) {
\
            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
            if (index >= count) return;
\
            float carry = initial_carry[index];
\
            carry_tape[(0ULL) * count + index] = carry;
for (unsigned long long step = 1ULL; step < 3ULL; ++step) { float loop_index = (float)step; carry = ([&]() -> float { const float karvel_body_value_0 = carry;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()); carry_tape[(step - 1ULL + 1ULL) * count + index] = carry; }

float cotangent = output_cotangent[index];
\
            float gradient = 0.0f;
\
            for (unsigned long long reverse = 3ULL; reverse > 1ULL; --reverse) {
\
                unsigned long long step = reverse - 1ULL;
\
                float loop_index = (float)step;
\
                carry = carry_tape[(step - 1ULL) * count + index];
\
                float contribution = ([&]() -> float { const float karvel_body_value_0 = cotangent;
const float karvel_body_value_1 = carry;
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
\
                gradient += contribution;
\
                cotangent = ([&]() -> float { const float karvel_body_value_0 = cotangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
\
            }
\
            out[index] = gradient;
}
)cuda");
}

// A group kernel serves several targets from one forward pass and one reverse sweep. Target k
// writes out_k, and only capture targets get an accumulator, named gradient_k after their
// position, so the carry at position 0 writes cotangent straight into out_0.
TEST(CudaLoopVjpGolden, ForiGroupKernel) {
  std::vector<TensorForiVjpTarget> targets = {TensorForiVjpTarget::carry(),
                                              TensorForiVjpTarget::external("w")};
  // The splices differ from the single-target kernels: there is no continuation after gradient_1's
  // declaration or between the two body calls, and the golden text pins that down exactly.
  EXPECT_EQ(
      cuda_fori_vjp_group_kernel_source(4, product_fori(), kW, targets),
      R"cuda(extern "C" __global__ void karvel_node_4(const float* capture_0, const float* initial_carry, const float* output_cotangent, float* carry_tape, float* out_0, float* out_1, unsigned long long count) {
\
            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
            if (index >= count) return;
\
            float carry = initial_carry[index];
\
            carry_tape[(0ULL) * count + index] = carry;
for (unsigned long long step = 1ULL; step < 3ULL; ++step) { float loop_index = (float)step; carry = ([&]() -> float { const float karvel_body_value_0 = carry;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()); carry_tape[(step - 1ULL + 1ULL) * count + index] = carry; }

float cotangent = output_cotangent[index];
\
            float gradient_1 = 0.0f;
for (unsigned long long reverse = 3ULL; reverse > 1ULL; --reverse) {
\
                unsigned long long step = reverse - 1ULL;
\
                float loop_index = (float)step;
\
                carry = carry_tape[(step - 1ULL) * count + index];
\
                gradient_1 += ([&]() -> float { const float karvel_body_value_0 = cotangent;
const float karvel_body_value_1 = carry;
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
cotangent = ([&]() -> float { const float karvel_body_value_0 = cotangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
\
            }
\
            out_0[index] = cotangent;
out_1[index] = gradient_1;
}
)cuda");
}

// Forward over reverse: create with the prefix "ns" adds tangent inputs, so the kernel also takes
// capture_1 as w's tangent, the tangents of the initial carry and of the output cotangent, and a
// second tape for the carry tangent.
TEST(CudaLoopVjpGolden, ForiVjpJvpKernel) {
  auto plan = TensorForiVjpJvpExecutionPlan::create(product_fori(), "ns");
  // Going forward, the tangent of c * w is carry_tangent * w + carry * capture_1. Both next values
  // go into checkpoint temporaries first, so the tangent still reads the old carry. In reverse,
  // next_cotangent and next_cotangent_tangent are likewise both formed before either is assigned.
  // The carry target writes cotangent_tangent, and the text ends with a spliced, indented brace.
  EXPECT_EQ(
      cuda_fori_vjp_jvp_node_kernel_source(5, plan, kW, TensorForiVjpTarget::carry()),
      R"cuda(extern "C" __global__ void karvel_node_5(const float* capture_0, const float* capture_1, const float* initial_carry, const float* initial_carry_tangent, const float* output_cotangent, const float* output_cotangent_tangent, float* carry_tape, float* carry_tangent_tape, float* out, unsigned long long count) {
\
            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
            if (index >= count) return;
\
            float carry = initial_carry[index];
\
            float carry_tangent = initial_carry_tangent[index];
\
            carry_tape[(0ULL) * count + index] = carry; carry_tangent_tape[(0ULL) * count + index] = carry_tangent;
for (unsigned long long step = 1ULL; step < 3ULL; ++step) { float loop_index = (float)step; float checkpoint_next = ([&]() -> float { const float karvel_body_value_0 = carry;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()); float checkpoint_next_tangent = ([&]() -> float { const float karvel_body_value_0 = carry_tangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = carry;
const float karvel_body_value_4 = capture_1[index];
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }()); carry = checkpoint_next; carry_tangent = checkpoint_next_tangent; carry_tape[(step - 1ULL + 1ULL) * count + index] = carry; carry_tangent_tape[(step - 1ULL + 1ULL) * count + index] = carry_tangent; }

float cotangent = output_cotangent[index];
\
            float cotangent_tangent = output_cotangent_tangent[index];
\
            float gradient = 0.0f;
\
            for (unsigned long long reverse = 3ULL; reverse > 1ULL; --reverse) {
\
                unsigned long long step = reverse - 1ULL;
\
                float loop_index = (float)step;
\
                carry = carry_tape[(step - 1ULL) * count + index]; carry_tangent = carry_tangent_tape[(step - 1ULL) * count + index];
\
                gradient += ([&]() -> float { const float karvel_body_value_0 = cotangent_tangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = cotangent;
const float karvel_body_value_4 = capture_1[index];
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }());
\
                float next_cotangent = ([&]() -> float { const float karvel_body_value_0 = cotangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
\
                float next_cotangent_tangent = ([&]() -> float { const float karvel_body_value_0 = cotangent_tangent;
const float karvel_body_value_1 = capture_0[index];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = cotangent;
const float karvel_body_value_4 = capture_1[index];
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }());
\
                cotangent = next_cotangent;
\
                cotangent_tangent = next_cotangent_tangent;
\
            }
\
            out[index] = cotangent_tangent;
\
        }
)cuda");
}

// The scan kernel bounds threads by carry_count, seeds the reverse sweep from
// final_carry_cotangent, and reads output_cotangent in rows of output_count per step. Tape row
// step holds the carry from before that step, since start is 0.
TEST(CudaLoopVjpGolden, ScanCarryKernelGathersBroadcastOutputs) {
  // The gather keeps output element k for lane (k / 1 % 2) * 1, so lane 0 sums elements 0, 2, 4
  // and lane 1 sums 1, 3, 5 of the flattened [3, 2] output. Each step then yields carry_cotangent
  // * s plus that sum times s. With s = 2 and every cotangent 1, step 1 gives 1*2 + 3*2 = 8 and
  // step 0 gives 8*2 + 3*2 = 22.
  EXPECT_EQ(
      cuda_scan_vjp_node_kernel_source(6, broadcast_scan(), kS, TensorScanVjpTarget::carry()),
      R"cuda(extern "C" __global__ void karvel_node_6(const float* capture_0, const float* initial_carry, const float* final_carry_cotangent, const float* output_cotangent, float* carry_tape, float* out, unsigned long long carry_count, unsigned long long output_count) {
\
            unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
\
            if (index >= carry_count) return;
\
            float carry = initial_carry[index];
\
            carry_tape[(0ULL) * carry_count + index] = carry;
for (unsigned long long step = 0ULL; step < 2ULL; ++step) { float loop_index = (float)step; carry = ([&]() -> float { const float karvel_body_value_0 = carry;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()); carry_tape[(step - 0ULL + 1ULL) * carry_count + index] = carry; }

float carry_cotangent = final_carry_cotangent[index];
\
            float gradient = 0.0f;
\
            for (unsigned long long reverse = 2ULL; reverse > 0ULL; --reverse) {
\
                unsigned long long step = reverse - 1ULL;
\
                float loop_index = (float)step;
\
                carry = carry_tape[(step - 0ULL) * carry_count + index];
\
                float output_contribution = 0.0f;
\
                float output_reverse_contribution = 0.0f;
\
                float output_cotangent_aggregate = 0.0f;
\
                for (unsigned long long output_index = 0ULL; output_index < output_count; ++output_index) {
\
                    if (((output_index / 1ULL) % 2ULL) * 1ULL == index) {
\
                        float output_cotangent_step = output_cotangent[(step - 0ULL) * output_count + output_index];
\
                        output_cotangent_aggregate += output_cotangent_step;
\
                        
\
                    }
\
                }
\
                output_contribution = ([&]() -> float { const float karvel_body_value_0 = output_cotangent_aggregate;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }());
\
                
\
                float contribution = (([&]() -> float { const float karvel_body_value_0 = carry_cotangent;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()) + output_contribution);
\
                carry_cotangent = contribution;
\
            }
\
            out[index] = carry_cotangent;
}
)cuda");
}

// s is scalar while the carry has two lanes, so each lane adds its partial gradient_0 into out_0
// at offset 0 with atomicAdd instead of storing it per lane. gradient_0 collects the tangent of
// carry_cotangent * carry plus output_cotangent_aggregate * carry, using carry_tangent from the
// second tape.
TEST(CudaLoopVjpGolden, ScanVjpJvpGroupKernel) {
  auto plan = TensorScanVjpJvpExecutionPlan::create(broadcast_scan(), "ns");
  std::vector<TensorScanVjpTarget> targets = {TensorScanVjpTarget::external("s")};
  // This text packs whole statements onto a few lines without backslash splices, and it names the
  // reverse counter reverse_step. nc and nct are both built from the old cotangents before either
  // is assigned.
  EXPECT_EQ(
      cuda_scan_vjp_jvp_group_kernel_source(7, plan, kS, targets),
      R"cuda(extern "C" __global__ void karvel_node_7(const float* capture_0, const float* capture_1, const float* initial_carry, const float* initial_carry_tangent, const float* final_carry_cotangent, const float* final_carry_cotangent_tangent, const float* output_cotangent, const float* output_cotangent_tangent, float* carry_tape, float* carry_tangent_tape, float* out_0, unsigned long long carry_count, unsigned long long output_count) {
unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; if (index >= carry_count) return;
float carry = initial_carry[index]; float carry_tangent = initial_carry_tangent[index]; carry_tape[(0ULL) * carry_count + index] = carry; carry_tangent_tape[(0ULL) * carry_count + index] = carry_tangent;
for (unsigned long long step = 0ULL; step < 2ULL; ++step) { float loop_index = (float)step; float checkpoint_next = ([&]() -> float { const float karvel_body_value_0 = carry;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()); float checkpoint_next_tangent = ([&]() -> float { const float karvel_body_value_0 = carry_tangent;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = carry;
const float karvel_body_value_4 = capture_1[0ULL];
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }()); carry = checkpoint_next; carry_tangent = checkpoint_next_tangent; carry_tape[(step - 0ULL + 1ULL) * carry_count + index] = carry; carry_tangent_tape[(step - 0ULL + 1ULL) * carry_count + index] = carry_tangent; }

float carry_cotangent = final_carry_cotangent[index]; float carry_cotangent_tangent = final_carry_cotangent_tangent[index]; float gradient_0 = 0.0f; 
for (unsigned long long reverse_step = 2ULL; reverse_step > 0ULL; --reverse_step) { unsigned long long step = reverse_step - 1ULL; float loop_index = (float)step; carry = carry_tape[(step - 0ULL) * carry_count + index]; carry_tangent = carry_tangent_tape[(step - 0ULL) * carry_count + index]; float output_cotangent_aggregate = 0.0f; float output_cotangent_tangent_aggregate = 0.0f; for (unsigned long long output_index = 0ULL; output_index < output_count; ++output_index) { if (((output_index / 1ULL) % 2ULL) * 1ULL == index) { output_cotangent_aggregate += output_cotangent[(step - 0ULL) * output_count + output_index]; output_cotangent_tangent_aggregate += output_cotangent_tangent[(step - 0ULL) * output_count + output_index]; } } gradient_0 += (([&]() -> float { const float karvel_body_value_0 = carry_cotangent_tangent;
const float karvel_body_value_1 = carry;
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = carry_cotangent;
const float karvel_body_value_4 = carry_tangent;
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }()) + ([&]() -> float { const float karvel_body_value_0 = output_cotangent_tangent_aggregate;
const float karvel_body_value_1 = carry;
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = output_cotangent_aggregate;
const float karvel_body_value_4 = carry_tangent;
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }()));  float nc = (([&]() -> float { const float karvel_body_value_0 = carry_cotangent;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }()) + ([&]() -> float { const float karvel_body_value_0 = output_cotangent_aggregate;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1); return karvel_body_value_2; }())); float nct = (([&]() -> float { const float karvel_body_value_0 = carry_cotangent_tangent;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = carry_cotangent;
const float karvel_body_value_4 = capture_1[0ULL];
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }()) + ([&]() -> float { const float karvel_body_value_0 = output_cotangent_tangent_aggregate;
const float karvel_body_value_1 = capture_0[0ULL];
const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);
const float karvel_body_value_3 = output_cotangent_aggregate;
const float karvel_body_value_4 = capture_1[0ULL];
const float karvel_body_value_5 = (karvel_body_value_3 * karvel_body_value_4);
const float karvel_body_value_6 = (karvel_body_value_2 + karvel_body_value_5); return karvel_body_value_6; }())); carry_cotangent = nc; carry_cotangent_tangent = nct; }
atomicAdd(out_0 + 0ULL, gradient_0); 
}
)cuda");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
