// Cholesky factorisation and its derivative kernels: one matrix per block,
// every arithmetic step a round-to-nearest intrinsic so that the device
// follows one fixed order of operations. The derivative kinds repeat the
// factorisation over truncated Taylor numbers (jets) and, for the reverse
// kinds, run the reverse sweep of the factorisation.

#include <fmt/format.h>

#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {

// Each block factors one n×n row-major matrix, at block index times n*n; the count argument is
// overwritten with n*n, so the launch needs one block per matrix. Only input entries with row ≥
// column are read, and the output is the lower factor L with zeros above the diagonal. Example
// n=2, input [[4,2],[2,5]]: L00=sqrt(4)=2, L10=2/2=1, L11=sqrt(5−1·1)=2. A negative reduced pivot
// makes sqrtf yield NaN, which then spreads down that column.
std::string cuda_cholesky_kernel(std::string_view name, uint64_t n) {
  return fmt::format(
      "extern \"C\" __global__ void {0}(const float* input, float* out, unsigned long long count) "
      "{{\n"
      "    const unsigned long long offset = (unsigned long long)blockIdx.x * {1}ULL * {1}ULL;\n"
      "    input += offset; out += offset; count = {1}ULL * {1}ULL;\n"
      "    for (unsigned long long i = threadIdx.x; i < count; i += blockDim.x) out[i] = 0.0f;\n"
      "    __syncthreads();\n"
      "    for (unsigned long long column = 0; column < {1}ULL; ++column) {{\n"
      "        if (threadIdx.x == 0U) {{\n"
      "            float reduced = input[column * {1}ULL + column];\n"
      "            for (unsigned long long k = 0; k < column; ++k) reduced = __fsub_rn(reduced, "
      "__fmul_rn(out[column * {1}ULL + k], out[column * {1}ULL + k]));\n"
      "            out[column * {1}ULL + column] = sqrtf(reduced);\n"
      "        }}\n"
      "        __syncthreads();\n"
      "        for (unsigned long long row = column + 1 + threadIdx.x; row < {1}ULL; row += "
      "blockDim.x) {{\n"
      "            float reduced = input[row * {1}ULL + column];\n"
      "            for (unsigned long long k = 0; k < column; ++k) reduced = __fsub_rn(reduced, "
      "__fmul_rn(out[row * {1}ULL + k], out[column * {1}ULL + k]));\n"
      "            out[row * {1}ULL + column] = __fdiv_rn(reduced, out[column * {1}ULL + "
      "column]);\n"
      "        }}\n"
      "        __syncthreads();\n"
      "    }}\n"
      "}}\n",
      name, n);
}

namespace cholesky_backend {

// The jet has as many float components as the kind needs: Vjp carries the value only, Jvp and
// VjpJvp add one direction d, and Mixed carries d, e and their cross term h. The forward sweep and
// the reverse sweep use the same jet operations, and every one of them is written with
// round-to-nearest intrinsics.
std::string ad_source(std::string_view name, uint64_t n, CholeskyAdKind kind) {
  const bool vjp = kind == CholeskyAdKind::Vjp;
  const bool mixed = kind == CholeskyAdKind::Mixed;
  const bool vjp_jvp = kind == CholeskyAdKind::VjpJvp;
  const bool reverse = vjp || vjp_jvp;
  const bool has_d = !vjp;  // every kind but Vjp carries a first direction
  std::string ns = fmt::format("{}_helpers", name);
  std::string_view fields = mixed ? "float v,d,e,h;" : vjp ? "float v;" : "float v,d;";
  int components = mixed ? 4 : vjp ? 1 : 2;

  std::string t;
  // The generated static_assert checks that Jet is exactly its floats with no padding, because
  // scratch, and for Vjp also out, are read as Jet arrays.
  t += fmt::format(
      "namespace {} {{\nstruct Jet {{ {} }};\nstatic_assert(sizeof(Jet)=={}U*sizeof(float), \"Jet "
      "layout\");\n",
      ns, fields, components);
  t += "__device__ float addf(float a,float b){return __fadd_rn(a,b);}\n"
       "__device__ float mulf(float a,float b){return __fmul_rn(a,b);}\n"
       "__device__ float subf(float a,float b){return __fsub_rn(a,b);}\n"
       "__device__ float divf(float a,float b){return __fdiv_rn(a,b);}\n";
  t += "__device__ Jet add(Jet a,Jet b){Jet c;c.v=addf(a.v,b.v);";
  if (has_d) t += "c.d=addf(a.d,b.d);";
  if (mixed) t += "c.e=addf(a.e,b.e);c.h=addf(a.h,b.h);";
  t += "return c;}\n__device__ Jet neg(Jet a){a.v=-a.v;";
  if (has_d) t += "a.d=-a.d;";
  if (mixed) t += "a.e=-a.e;a.h=-a.h;";
  t += "return a;}\n__device__ Jet sub(Jet a,Jet b){return add(a,neg(b));}\n"
       "__device__ Jet mul(Jet a,Jet b){Jet c;c.v=mulf(a.v,b.v);";
  if (has_d) t += "c.d=addf(mulf(a.d,b.v),mulf(a.v,b.d));";
  if (mixed) {
    // Product rule for the cross term: (ab)_h = a_h·b + a_d·b_e + a_e·b_d + a·b_h.
    t += "c.e=addf(mulf(a.e,b.v),mulf(a.v,b.e));c.h=addf(addf(mulf(a.h,b.v),mulf(a.d,b.e)),addf("
         "mulf(a.e,b.d),mulf(a.v,b.h)));";
  }
  t += "return c;}\n__device__ Jet divide(Jet a,Jet b){Jet c;c.v=divf(a.v,b.v);";
  // The quotient derivative reuses the rounded quotient c.v, so c_d = (a_d − c·b_d)/b. Example:
  // a=6, b=3, a_d=1, b_d=1 give c=2 and c_d=(1−2)/3=−1/3.
  if (has_d) t += "c.d=divf(subf(a.d,mulf(c.v,b.d)),b.v);";
  if (mixed) {
    t += "c.e=divf(subf(a.e,mulf(c.v,b.e)),b.v);c.h=divf(subf(subf(subf(a.h,mulf(c.d,b.e)),mulf(c."
         "e,b.d)),mulf(c.v,b.h)),b.v);";
  }
  // derivative(x, order) is the order-th derivative of the square root, the product of (0.5−i) for
  // i<order times x^(0.5−order). Example: order 1 at x=4 gives 0.5·4^−0.5=0.25. Zero gives 0 and
  // negatives NaN, as in cuda_sqrt_derivative_expression; root lifts this function to a jet.
  t += "return c;}\n"
       "__device__ float derivative(float x,int order){if(x==0.0f)return 0.0f;if(x<0.0f)return "
       "__int_as_float(0x7fc00000);float coefficient=1.0f;for(int i=0;i<order;++i)coefficient="
       "mulf(coefficient,0.5f-(float)i);return mulf(coefficient,powf(x,0.5f-(float)order));}\n"
       "__device__ Jet root(Jet a,int order){Jet c;c.v=order==0?sqrtf(a.v):derivative(a.v,order);";
  if (has_d) t += "c.d=mulf(a.d,derivative(a.v,order+1));";
  if (mixed) {
    // Chain rule for the cross term: h = a_h·f′ + a_d·a_e·f″, which is why the order+2 derivative
    // is needed.
    t += "c.e=mulf(a.e,derivative(a.v,order+1));c.h=addf(mulf(a.h,derivative(a.v,order+1)),mulf(a."
         "d,mulf(a.e,derivative(a.v,order+2))));";
  }
  t += "return c;}\n}\n";

  // For VjpJvp, input and other seed the matrix value and direction, and third and fourth seed the
  // value and direction of the cotangent of L. For Mixed, third and fourth seed the e and h parts
  // of each reduced entry.
  std::string_view params = (mixed || vjp_jvp) ? "const float* input,const float* other,const "
                                                 "float* third,const float* fourth"
                                               : "const float* input,const float* other";
  t += fmt::format(
      "extern \"C\" __global__ void {}({},float* out,float* scratch){{\nusing namespace "
      "{};\nconst unsigned long long "
      "n={}ULL,count=n*n,tid=threadIdx.x,stride=blockDim.x;\nJet* values=(Jet*)scratch;\n",
      name, params, ns, n);
  // Scratch holds one count-sized Jet region per role for each block: values for every kind,
  // residuals for the reverse kinds, and a separate cotangent region for VjpJvp. Vjp instead lays
  // its one-float cotangents over out.
  int multiplier = vjp ? 2 : vjp_jvp ? 3 : 1;
  t += fmt::format(
      "unsigned long long batch_offset=(unsigned "
      "long long)blockIdx.x*count;input+=batch_offset;other+=batch_offset;out+=batch_offset;"
      "values+=(unsigned long long)blockIdx.x*count*{};\n",
      multiplier);
  if (mixed || vjp_jvp) t += "third+=batch_offset;fourth+=batch_offset;\n";
  if (reverse) {
    t += "Jet* residuals=values+count;\n";
    t += vjp ? "Jet* cotangents=(Jet*)out;\n" : "Jet* cotangents=residuals+count;\n";
  }
  // For Vjp the cotangents alias out, so the zero stored here is overwritten by the seed, which is
  // `other` on or below the diagonal; entries above the diagonal stay zero.
  t += "for(unsigned long long i=tid;i<count;i+=stride){values[i]=Jet{};out[i]=0.0f;";
  if (reverse) {
    t += fmt::format("cotangents[i]=Jet{{}};cotangents[i].v={};",
                     vjp ? "(i%n<=i/n?other[i]:0.0f)" : "third[i]");
  }
  if (vjp_jvp) t += "cotangents[i].d=fourth[i];";
  t += "}\n__syncthreads();\n";

  // The reduced jet is a(row,col) minus the sum over k<col of L(row,k)·L(col,k), taken in jet
  // arithmetic so that every direction follows the value. The reverse kinds keep it in residuals
  // for the backward sweep.
  std::string reduction = "Jet reduced{};reduced.v=input[i];";
  if (has_d) reduction += "reduced.d=other[i];";
  if (mixed) reduction += "reduced.e=third[i];reduced.h=fourth[i];";
  reduction +=
      "for(unsigned long long k=0;k<col;++k)reduced=sub(reduced,mul(values[row*n+k],values[col*n+"
      "k]));";
  if (reverse) reduction += "residuals[i]=reduced;";
  // Jvp stores the first-direction tangent of L and Mixed stores the cross term; the reverse kinds
  // write out only during the reverse sweep.
  std::string_view store = kind == CholeskyAdKind::Jvp     ? "out[i]=values[i].d;"
                           : kind == CholeskyAdKind::Mixed ? "out[i]=values[i].h;"
                                                           : "";
  // Same column order as cuda_cholesky_kernel: thread 0 forms the diagonal with root(…,0) and a
  // barrier follows, because every row below divides by that diagonal jet.
  t += fmt::format(
      "for(unsigned long long col=0;col<n;++col){{\nif(tid==0U){{unsigned long long "
      "row=col,i=row*n+col;{0}values[i]=root(reduced,0);{1}}}\n__syncthreads();\nfor(unsigned long "
      "long row=col+1+tid;row<n;row+=stride){{unsigned long long "
      "i=row*n+col;{0}values[i]=divide(reduced,values[col*n+col]);{1}}}\n__syncthreads();\n}}\n",
      reduction, store);

  if (reverse) {
    std::string_view below = vjp ? "out[i]=reduced.v;" : "out[i]=reduced.d;";
    std::string_view diagonal = vjp ? "out[diagonal]=reduced.v;" : "out[diagonal]=reduced.d;";
    // Columns are revisited from n−1 down to 0. jj counts down from n so that the unsigned index
    // never has to pass below zero, and each column runs three phases separated by barriers.
    t += "__shared__ Jet shared_reduced;\nfor(unsigned long long jj=n;jj>0;--jj){\nconst unsigned "
         "long long j=jj-1,diagonal=j*n+j;\n";
    // Phase one, for each row r>j: the cotangent of L(r,j) divided by L(j,j) is the cotangent of
    // the reduced entry, and so of a(r,j), which goes to out. residual/L(j,j) recomputes L(r,j),
    // so contribution is this row's share of the cotangent of L(j,j). Each product L(r,k)·L(j,k)
    // sends −reduced·L(j,k) to L(r,k) for k<j. The row's residual slot then holds contribution,
    // and cotangents keeps the reduced cotangent for phase two.
    t += fmt::format(
        "for(unsigned long long r=j+1+tid;r<n;r+=stride){{unsigned long long i=r*n+j;Jet "
        "upstream=cotangents[i];Jet reduced=divide(upstream,values[diagonal]);Jet "
        "contribution=neg(mul(reduced,divide(residuals[i],values[diagonal])));{}for(unsigned long "
        "long k=j;k>0;--k){{unsigned long long "
        "inner=k-1;cotangents[r*n+inner]=add(cotangents[r*n+inner],mul(neg(reduced),values[j*n+"
        "inner]));}}cotangents[i]=reduced;residuals[i]=contribution;}}\n__syncthreads();\n",
        below);
    // Phase two, with one thread per t ≤ j: for t<j it adds the other side of the same products,
    // −Σ cot(r,j)·L(r,t) over r>j, into L(j,t). For t=j it gathers the row contributions into the
    // diagonal cotangent. Rows are summed from n−1 downward, a fixed order for each entry.
    t += "for(unsigned long long t=tid;t<=j;t+=stride){if(t<j){Jet acc=cotangents[j*n+t];for("
         "unsigned long long "
         "r=n-1;r>j;--r)acc=add(acc,mul(neg(cotangents[r*n+j]),values[r*n+t]));cotangents[j*n+t]="
         "acc;}else{Jet acc=cotangents[diagonal];for(unsigned long long "
         "r=n-1;r>j;--r)acc=add(acc,residuals[r*n+j]);cotangents[diagonal]=acc;}}\n__syncthreads();"
         "\n";
    // Phase three: thread 0 turns the diagonal cotangent into that of the reduced diagonal through
    // d√x/dx, writes it to out and broadcasts it through shared memory. The diagonal residual is
    // still the forward value, because phase one rewrote only rows below. Each L(j,k) with k<j
    // appears squared in that reduction, so −reduced·L(j,k) is added once per factor.
    t += fmt::format(
        "if(tid==0U){{Jet "
        "reduced=mul(cotangents[diagonal],root(residuals[diagonal],1));{}shared_reduced=reduced;}}"
        "\n__syncthreads();\nfor(unsigned long long k=tid;k<j;k+=stride){{Jet "
        "product=neg(shared_reduced);cotangents[j*n+k]=add(cotangents[j*n+k],mul(product,values[j*"
        "n+k]));cotangents[j*n+k]=add(cotangents[j*n+k],mul(product,values[j*n+k]));}}\n__"
        "syncthreads();\n}}\n",
        diagonal);
  }
  t += "}\n";
  return t;
}

}  // namespace cholesky_backend

}  // namespace karvel::tensor_ir::cuda
