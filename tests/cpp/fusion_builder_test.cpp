// The fusion partition and the fused program builder on small graphs: which
// nodes a region absorbs, and the slots, uniforms, instructions and registers
// of the program it compiles to.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fusion_test_util.h"
#include "support/error.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"
#include "test_util.h"

namespace karvel::tensor_ir::fusion {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto F64 = TensorDType::F64;
constexpr auto F32 = TensorDType::F32;
constexpr auto Bool = TensorDType::Bool;

using testing::error_message;
using testing::Graph;

// Short text forms, so that whole programs compare in one assertion.
std::string text_of(const Source& s) {
  // Registers print as r<index>, inputs as in<slot>, and anything else as u<slot>. The last branch
  // reads the variant as Uniform without checking, so std::get throws std::bad_variant_access if
  // Source ever gains another alternative.
  if (auto* r = std::get_if<Source::Register>(&s.kind)) return fmt::format("r{}", r->index);
  if (auto* i = std::get_if<Source::Input>(&s.kind)) return fmt::format("in{}", i->slot);
  return fmt::format("u{}", std::get<Source::Uniform>(s.kind).slot);
}

// Each instruction prints as destination=operation(operands). Unary and binary forms end in
// :dtype, loads show only the input slot number, and the final branch treats every other
// alternative as a select, which prints no dtype.
std::string text_of(const Instruction& in) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Instruction::Load>) {
          return fmt::format("{}=load({})", text_of(x.destination), x.slot);
        } else if constexpr (std::is_same_v<T, Instruction::Unary>) {
          // Names the unary operation: id for identity, the math name, sqrtd<order> or
          // powi<exponent>. The final else catches every alternative not tested before it.
          std::string op = std::visit(
              [](const auto& u) -> std::string {
                using U = std::decay_t<decltype(u)>;
                if constexpr (std::is_same_v<U, FusedUnaryOp::Identity>)
                  return "id";
                else if constexpr (std::is_same_v<U, FusedUnaryOp::UnaryMath>)
                  return std::string(unary_math_name(u.kind));
                else if constexpr (std::is_same_v<U, FusedUnaryOp::SqrtDerivative>)
                  return fmt::format("sqrtd{}", u.order);
                else
                  return fmt::format("powi{}", u.exponent);
              },
              x.op.kind);
          return fmt::format("{}={}({}):{}", text_of(x.destination), op, text_of(x.source),
                             dtype_text(x.dtype));
        } else if constexpr (std::is_same_v<T, Instruction::Binary>) {
          // Binary steps print as op<enum value>.<kind>, so the expected strings below depend on
          // the numeric order of the binary op enum.
          return fmt::format("{}=op{}.{}({},{}):{}", text_of(x.destination), static_cast<int>(x.op),
                             x.kind, text_of(x.lhs), text_of(x.rhs), dtype_text(x.dtype));
        } else {
          return fmt::format("{}=select({},{},{})", text_of(x.destination), text_of(x.condition),
                             text_of(x.on_true), text_of(x.on_false));
        }
      },
      in.kind);
}

// Keeps instruction order, so a whole body compares as one vector.
std::vector<std::string> texts(const std::vector<Instruction>& list) {
  std::vector<std::string> out;
  for (const Instruction& in : list) out.push_back(text_of(in));
  return out;
}

using Strings = std::vector<std::string>;

// ---- program builder ----

TEST(FusionProgramBuilder, Float64InputIsReadInPlaceAndRegistersAreReleasedAfterTheirLastUse) {
  Graph g;
  const NodeId x = g.input({3, 4});
  const NodeId e = g.exp(x);
  const NodeId one = g.scalar(1.0);
  const NodeId y = g.add(e, one, {3, 4});
  // Only the listed ids are members. x is not listed, so it becomes the program's input slot 0.
  auto draft = draft_program(g.nodes, std::vector<NodeId>{e, one, y});
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->inputs.size(), 1u);
  EXPECT_EQ(draft->inputs[0].node, x);
  EXPECT_EQ(draft->inputs[0].shape, (Shape{3, 4}));
  EXPECT_EQ(draft->inputs[0].dtype, F64);
  // A float64 input with the region's own shape is read directly as in0, with no load instruction.
  EXPECT_TRUE(std::holds_alternative<Access::Contiguous>(draft->inputs[0].access.kind));
  // The scalar member is not computed per element. It becomes uniform slot 0 with its value fixed
  // at build time.
  EXPECT_EQ(draft->uniforms, (std::vector<double>{1.0}));
  EXPECT_TRUE(draft->prologue.empty());
  // Register 0 is released only after the addition chose its destination.
  EXPECT_EQ(texts(draft->body), (Strings{"r0=exp(in0):f64", "r1=op0.0(r0,u0):f64"}));
  // Two registers, because exp's r0 is still held when the addition picks its destination r1.
  EXPECT_EQ(draft->registers, 2u);
  EXPECT_EQ(text_of(draft->output), "r1");
  EXPECT_EQ(draft->count, 12u);
  EXPECT_EQ(draft->shape, (Shape{3, 4}));
}

TEST(FusionProgramBuilder, Float32InputIsLoadedAndEveryStepRoundsToFloat32) {
  Graph g;
  const NodeId x = g.input({3, 4}, F32);
  const NodeId e = g.exp(x);
  const NodeId one = g.scalar(0.1, F32);
  const NodeId y = g.add(e, one, {3, 4});
  auto draft = draft_program(g.nodes, std::vector<NodeId>{e, one, y});
  ASSERT_TRUE(draft);
  // The float32 constant is kept as its float32 rounding, widened to double.
  EXPECT_EQ(draft->uniforms, (std::vector<double>{static_cast<double>(0.1f)}));
  // A float32 input needs a load into a register first. After exp reads r0, r0 is free again and
  // receives the sum, so the output ends in r0.
  EXPECT_EQ(texts(draft->body), (Strings{"r0=load(0)", "r1=exp(r0):f32", "r0=op0.0(r1,u0):f32"}));
  EXPECT_EQ(draft->registers, 2u);
  EXPECT_EQ(text_of(draft->output), "r0");
  EXPECT_EQ(draft->dtype, F32);
}

TEST(FusionProgramBuilder, OneElementInputBecomesAUniformFilledByThePrologue) {
  Graph g;
  const NodeId x = g.input({3, 4});
  const NodeId s = g.input({1});
  const NodeId e = g.exp(x);
  const NodeId y = g.add(e, s, {3, 4});
  // s is not a member, so it is an input. Its one element makes it a uniform rather than a
  // per-element operand.
  auto draft = draft_program(g.nodes, std::vector<NodeId>{e, y});
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->inputs.size(), 2u);
  EXPECT_EQ(draft->inputs[1].node, s);
  // The prologue reads input slot 1, which is s, into uniform 0 once per run, before the body
  // loops over the elements.
  EXPECT_EQ(texts(draft->prologue), (Strings{"u0=load(1)"}));
  // The stored uniform is only a placeholder until the prologue overwrites it.
  EXPECT_EQ(draft->uniforms, (std::vector<double>{0.0}));
  EXPECT_EQ(texts(draft->body), (Strings{"r0=exp(in0):f64", "r1=op0.0(r0,u0):f64"}));
}

TEST(FusionProgramBuilder, KnownUniformChainsFoldAtBuildTime) {
  Graph g;
  const NodeId two = g.scalar(2.0);
  const NodeId three = g.scalar(3.0);
  // An empty shape makes the product a scalar. Since both operands are known constants, it can be
  // evaluated while building.
  const NodeId six = g.push(ops::Mul{two, three}, {}, F64);
  const NodeId x = g.input({5});
  const NodeId y = g.add(six, x, {5});
  auto draft = draft_program(g.nodes, std::vector<NodeId>{two, three, six, y});
  ASSERT_TRUE(draft);
  // Folding appends the result 6.0 after the two constants, at slot 2, and the body reads only
  // that slot.
  EXPECT_EQ(draft->uniforms, (std::vector<double>{2.0, 3.0, 6.0}));
  EXPECT_TRUE(draft->prologue.empty());
  EXPECT_EQ(texts(draft->body), (Strings{"r0=op0.0(u2,in0):f64"}));
  EXPECT_EQ(draft->registers, 1u);
}

TEST(FusionProgramBuilder, UniformOperationsWithARuntimeOperandGoToThePrologue) {
  Graph g;
  const NodeId s = g.input({});
  const NodeId two = g.scalar(2.0);
  const NodeId m = g.push(ops::Mul{s, two}, {}, F64);
  const NodeId x = g.input({5});
  const NodeId y = g.add(m, x, {5});
  // s is a runtime scalar, so the product cannot fold. x is not a member either, and both become
  // inputs: s is slot 0, x is slot 1.
  auto draft = draft_program(g.nodes, std::vector<NodeId>{two, m, y});
  ASSERT_TRUE(draft);
  // u0 holds the constant two. The prologue loads s into u1 and computes the product once into u2,
  // so the body needs only one addition.
  EXPECT_EQ(texts(draft->prologue), (Strings{"u1=load(0)", "u2=op2.0(u1,u0):f64"}));
  EXPECT_EQ(texts(draft->body), (Strings{"r0=op0.0(u2,in1):f64"}));
}

TEST(FusionProgramBuilder, AFoldThatMeetsTwoNaNsDeclinesTheRegion) {
  Graph g;
  const NodeId a = g.scalar(kNaN);
  const NodeId b = g.scalar(kNaN);
  const NodeId s = g.push(ops::Add{a, b}, {}, F64);
  const NodeId x = g.input({5});
  const NodeId y = g.push(ops::Sub{x, s}, {5}, F64);
  // When folding the NaN + NaN chain, draft_program returns an empty result instead of a program.
  EXPECT_FALSE(draft_program(g.nodes, std::vector<NodeId>{a, b, s, y}));
  // Subtraction never raises the flag, so the same chain with Sub folds.
  Graph h;
  const NodeId c = h.scalar(kNaN);
  const NodeId d = h.scalar(kNaN);
  const NodeId t = h.push(ops::Sub{c, d}, {}, F64);
  const NodeId z = h.input({5});
  const NodeId w = h.push(ops::Sub{z, t}, {5}, F64);
  auto draft = draft_program(h.nodes, std::vector<NodeId>{c, d, t, w});
  ASSERT_TRUE(draft);
  // The folded NaN − NaN lands in uniform slot 2, after the two constants.
  EXPECT_TRUE(std::isnan(draft->uniforms[2]));
}

TEST(FusionProgramBuilder, ScalarConstantsAreReadInTheirNodesDtype) {
  Graph g;
  const NodeId a = g.scalar(0.1, F32);
  // A Bool scalar is read as a Bool before widening: NaN becomes 1.0 here, and -0.0 becomes 0.0.
  const NodeId b = g.scalar(kNaN, Bool);
  const NodeId c = g.scalar(-0.0, Bool);
  const NodeId d = g.scalar(0.1, F64);
  const NodeId x = g.input({4});
  const NodeId s1 = g.push(ops::Add{x, a}, {4}, F64);
  const NodeId s2 = g.push(ops::Add{s1, b}, {4}, F64);
  const NodeId s3 = g.push(ops::Add{s2, c}, {4}, F64);
  const NodeId s4 = g.push(ops::Add{s3, d}, {4}, F64);
  // Each scalar takes the next uniform slot in member order, so slots 0 to 3 correspond to a, b,
  // c, d.
  auto draft = draft_program(g.nodes, std::vector<NodeId>{a, b, c, d, s1, s2, s3, s4});
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->uniforms.size(), 4u);
  EXPECT_EQ(draft->uniforms[0], static_cast<double>(0.1f));
  EXPECT_EQ(draft->uniforms[1], 1.0);
  EXPECT_EQ(draft->uniforms[2], 0.0);
  EXPECT_EQ(draft->uniforms[3], 0.1);
}

TEST(FusionProgramBuilder, CastsConvertOnlyWhenTheValueCanChange) {
  struct Case {
    TensorDType from, to;
    bool instruction;
  };
  // Widening casts and casts to the same dtype leave no instruction. Narrowing to float32 or to
  // Bool writes one identity step in the target dtype.
  const Case cases[] = {
      {F32, F64, false}, {Bool, F64, false}, {Bool, F32, false}, {F64, F64, false},
      {F32, F32, false}, {F64, F32, true},   {F64, Bool, true},  {F32, Bool, true},
  };
  for (const Case& c : cases) {
    Graph g;
    const NodeId x = g.input({4}, c.from);
    const NodeId e = g.exp(x);
    const NodeId y = g.push(ops::Cast{e}, {4}, c.to);
    auto draft = draft_program(g.nodes, std::vector<NodeId>{e, y});
    ASSERT_TRUE(draft);
    // Any input that is not float64 costs one load instruction before exp can read it.
    const size_t loads = c.from == F64 ? 0 : 1;
    // Body length is loads, plus exp, plus an optional cast. For example, F32 to Bool gives load,
    // exp, id = 3 instructions.
    EXPECT_EQ(draft->body.size(), loads + 1 + (c.instruction ? 1 : 0))
        << dtype_text(c.from) << " -> " << dtype_text(c.to);
    if (c.instruction) {
      // substr(2) drops the destination "rN", which assumes a one-digit register. The cast reads
      // exp's register, which is r1 after a load and r0 without one.
      EXPECT_EQ(text_of(draft->body.back()).substr(2),
                fmt::format("=id(r{}):{}", loads, dtype_text(c.to)));
    }
  }
}

TEST(FusionProgramBuilder, ARootThatOnlyPassesItsInputThroughIsDeclined) {
  Graph g;
  const NodeId x = g.input({4});
  const NodeId a = g.push(ops::StopGradient{x}, {4}, F64);
  const NodeId b = g.push(ops::StopGradient{a}, {4}, F64);
  // b only passes its input through, so the program would just copy in0 and is declined.
  EXPECT_FALSE(draft_program(g.nodes, std::vector<NodeId>{a, b}));
  // The same for a cast to the operand's own dtype, also over a loaded input.
  Graph h;
  const NodeId y = h.input({4}, F32);
  const NodeId s = h.push(ops::StopGradient{y}, {4}, F32);
  const NodeId c = h.push(ops::Cast{s}, {4}, F32);
  // A cast from F32 to F32 writes no instruction, so this root also passes through, even though
  // its input is loaded.
  EXPECT_FALSE(draft_program(h.nodes, std::vector<NodeId>{s, c}));
  // A broadcast root over a read-through value is kept: the program copies it.
  Graph k;
  const NodeId z = k.input({4});
  const NodeId t = k.push(ops::StopGradient{z}, {4}, F64);
  const NodeId w = k.push(ops::Broadcast{t}, {4}, F64);
  auto draft = draft_program(k.nodes, std::vector<NodeId>{t, w});
  ASSERT_TRUE(draft);
  // The output is the input slot itself, read through the StopGradient, so the program uses no
  // registers at all.
  EXPECT_EQ(text_of(draft->output), "in0");
  EXPECT_EQ(draft->registers, 0u);
}

TEST(FusionProgramBuilder, AChainOfUnaryStepsAlternatesBetweenTwoRegisters) {
  Graph g;
  const NodeId x = g.input({8});
  NodeId v = x;
  std::vector<NodeId> members;
  // Four sin steps in a row, each reading only the previous one.
  for (int i = 0; i < 4; ++i) {
    v = g.push(ops::UnaryMath{v, UnaryMathKind::Sin}, {8}, F64);
    members.push_back(v);
  }
  auto draft = draft_program(g.nodes, members);
  ASSERT_TRUE(draft);
  // Each step frees its operand after choosing a destination, so the chain needs two registers
  // however long it grows.
  EXPECT_EQ(texts(draft->body),
            (Strings{"r0=sin(in0):f64", "r1=sin(r0):f64", "r0=sin(r1):f64", "r1=sin(r0):f64"}));
  EXPECT_EQ(draft->registers, 2u);
}

TEST(FusionProgramBuilder, AnOperandReadTwiceIsReleasedOnce) {
  Graph g;
  const NodeId x = g.input({8});
  const NodeId e = g.exp(x);
  // The product reads e twice through one register.
  const NodeId sq = g.push(ops::Mul{e, e}, {8}, F64);
  const NodeId s = g.push(ops::UnaryMath{sq, UnaryMathKind::Sin}, {8}, F64);
  const NodeId t = g.push(ops::UnaryMath{s, UnaryMathKind::Cos}, {8}, F64);
  auto draft = draft_program(g.nodes, std::vector<NodeId>{e, sq, s, t});
  ASSERT_TRUE(draft);
  // r0 is freed once after the multiply. If it were freed twice, the free list would hold r0 twice
  // and could give it to two live values at once.
  EXPECT_EQ(texts(draft->body), (Strings{"r0=exp(in0):f64", "r1=op2.0(r0,r0):f64", "r0=sin(r1):f64",
                                         "r1=cos(r0):f64"}));
  EXPECT_EQ(draft->registers, 2u);
}

// The partition never hands the builder such members; if one arrives, the
// invariant is broken and the builder stops with a panic, not an error.
TEST(FusionProgramBuilder, AMemberThatCannotBeFusedIsAnInternalFault) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId sum = g.push(ops::Sum{x}, {}, F64);
  // An exponent of 0xffff'fffe, which the partition's is_fusable refuses.
  const NodeId negative = g.push(ops::Powi{x, 0xffff'fffeu}, {3}, F64);
  // The two members fail at different checks, so the panic messages differ.
  const std::pair<NodeId, std::string> cases[] = {
      {sum, "internal error: entered unreachable code: Sum { input: 0 } is not fusable"},
      {negative, "internal error: entered unreachable code: checked by is_fusable"},
  };
  for (const auto& [member, message] : cases) {
    try {
      // Unlike draft_program, build_program is expected to throw a Panic for these members rather
      // than return a value.
      build_program(g.nodes, std::vector<NodeId>{member});
      // Reached only if the call returned normally.
      ADD_FAILURE() << "expected a panic for " << member;
    } catch (const Panic& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(FusionProgramBuilder, OperationsMapToTheirInstructions) {
  Graph g;
  const NodeId x = g.input({6});
  const NodeId y = g.input({6});
  // A comparison yields a Bool value that the select then uses as its condition.
  const NodeId c = g.push(ops::Compare{x, y, TensorComparison::LessEqual}, {6}, Bool);
  const NodeId gt = g.push(ops::Greater{x, y}, {6}, F64);
  const NodeId w = g.push(ops::Where{c, gt, x}, {6}, F64);
  const NodeId p = g.push(ops::BinaryMath{w, y, BinaryMathKind::Atan2}, {6}, F64);
  const NodeId q = g.push(ops::Powi{p, 3}, {6}, F64);
  const NodeId r = g.push(ops::SqrtDerivative{q, 2}, {6}, F64);
  // Plain Sqrt prints as sqrtd0, the same form as a square-root derivative of order 0.
  const NodeId s = g.push(ops::Sqrt{r}, {6}, F64);
  const NodeId d = g.push(ops::Div{s, x}, {6}, F64);
  const NodeId e = g.push(ops::Sub{d, y}, {6}, F64);
  auto draft = draft_program(g.nodes, std::vector<NodeId>{c, gt, w, p, q, r, s, d, e});
  ASSERT_TRUE(draft);
  // The select releases r0 then r1; the most recently released is reused first.
  EXPECT_EQ(texts(draft->body),
            (Strings{"r0=op5.3(in0,in1):bool", "r1=op4.0(in0,in1):f64", "r2=select(r0,r1,in0)",
                     "r1=op6.1(r2,in1):f64", "r2=powi3(r1):f64", "r1=sqrtd2(r2):f64",
                     "r2=sqrtd0(r1):f64", "r1=op3.0(r2,in0):f64", "r2=op1.0(r1,in1):f64"}));
  // Three registers: the select needs a fresh destination while its two register operands are
  // still held.
  EXPECT_EQ(draft->registers, 3u);
}

TEST(FusionProgramBuilder, BroadcastInputsGetTheStridesOfTheirOwnShape) {
  Graph g;
  // Shapes {3,1} and {4} both broadcast to {3,4}, so neither input can be read in place.
  const NodeId x = g.input({3, 1}, F64);
  const NodeId y = g.input({4}, F64);
  const NodeId a = g.push(ops::Add{x, y}, {3, 4}, F64);
  const NodeId e = g.exp(a);
  auto draft = draft_program(g.nodes, std::vector<NodeId>{a, e});
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->inputs.size(), 2u);
  for (const InputSlot& slot : draft->inputs) {
    const auto* b = std::get_if<Access::Broadcast>(&slot.access.kind);
    ASSERT_NE(b, nullptr);
    // Strides come from the input's own shape, not from the region's {3,4} shape.
    EXPECT_EQ(b->strides, contiguous_strides(slot.shape));
  }
  // The addition releases r0 then r1; the most recently released is reused first.
  EXPECT_EQ(texts(draft->body),
            (Strings{"r0=load(0)", "r1=load(1)", "r2=op0.0(r0,r1):f64", "r1=exp(r2):f64"}));
}

// ---- float32 chains on floats ----

// Which body instructions keep their value as float32 lanes, as "n"/"d" per
// instruction, then ">n" or ">d" for the output.
std::string narrow_text(const Graph& g, std::vector<NodeId> members) {
  // Returns "declined" when no program is drafted, so a case can expect that outcome too.
  auto draft = draft_program(g.nodes, members);
  if (!draft) return "declined";
  // narrow_forms gives one flag per body instruction plus one for the output. For example, "nnn>n"
  // means three float32 steps and a float32 output.
  const detail::NarrowForms forms = detail::narrow_forms(*draft);
  std::string out;
  for (bool narrow : forms.narrow) out += narrow ? 'n' : 'd';
  return out + (forms.output ? ">n" : ">d");
}

TEST(FusionNarrowForms, Float32ArithmeticOnFloat32ValuesRunsOnFloats) {
  struct Case {
    const char* name;
    std::function<std::vector<NodeId>(Graph&)> build;
    const char* want;
  };
  // All cases share one 300-element shape, so inputs with that shape are contiguous.
  const Shape s{300};
  const Case cases[] = {
      // Load x, x*x, +x: the input is read in place and the chain stays narrow.
      {"chain",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId m = g.push(ops::Mul{x, x}, s, F32);
         // Body: load x, multiply, add. All three stay float32.
         return {m, g.push(ops::Add{m, x}, s, F32)};
       },
       "nnn>n"},
      // A float32 constant, and a float64 one that is a float32 value.
      {"exact uniforms",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId c = g.scalar(0.1, F32);
         const NodeId h = g.scalar(0.5, F64);
         const NodeId m = g.push(ops::Mul{x, c}, s, F32);
         // 0.5 is exact in float32, so the float64 constant still lets the subtraction run on
         // floats.
         return {c, h, m, g.push(ops::Sub{h, m}, s, F32)};
       },
       "nnn>n"},
      // Uniforms filled by the prologue: a float32 one-element input, or a
      // float32 result, is a float32 value; a float64 input is not.
      {"prologue uniforms",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId u = g.input({1}, F32);
         const NodeId v = g.input({}, F64);
         const NodeId w = g.push(ops::Mul{v, v}, {}, F32);
         const NodeId m = g.push(ops::Mul{x, u}, s, F32);
         // The body is load x, multiply, add. The float64 scalar v is only squared in the
         // prologue, into a float32 result.
         return {w, m, g.push(ops::Add{m, w}, s, F32)};
       },
       "nnn>n"},
      {"float64 prologue uniform",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId v = g.input({1}, F64);
         // A float64 one-element input forces both the load and the addition onto float64 lanes.
         return {g.push(ops::Add{x, v}, s, F32)};
       },
       "dd>d"},
      // 0.1 in float64 is no float32 value: the float64 road rounds it once.
      {"inexact uniform",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId c = g.scalar(0.1, F64);
         // Two body steps, load and add, both wide.
         return {c, g.push(ops::Add{x, c}, s, F32)};
       },
       "dd>d"},
      // A reader that needs float64 lanes keeps its operands wide; the
      // division then reads a float64 value, and the load feeds both.
      {"float64 reader",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId m = g.push(ops::Mul{x, x}, s, F32);
         const NodeId e = g.exp(m);
         // Body: load, multiply, exp, divide. exp forces the multiply wide, and the load that also
         // feeds the division goes wide with it.
         return {m, e, g.push(ops::Div{e, x}, s, F32)};
       },
       "dddd>d"},
      // A step that needs float64 lanes at the end of a long chain gives up
      // every float32 form back to the load, and one at its start every
      // form after it.
      {"long chain read by a float64 step",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId c = g.scalar(1.25, F32);
         std::vector<NodeId> members{c};
         NodeId y = x;
         // Even steps multiply by c and odd steps subtract it, giving six float32 steps between
         // the load and exp.
         for (int i = 0; i < 6; ++i)
           members.push_back(
               y = g.push(i % 2 == 0 ? TensorOp{ops::Mul{y, c}} : TensorOp{ops::Sub{y, c}}, s,
                          F32));
         members.push_back(g.exp(y));
         return members;
       },
       "dddddddd>d"},
      {"long chain after a float64 step",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId c = g.scalar(1.25, F32);
         std::vector<NodeId> members{c};
         NodeId y = g.exp(x);
         members.push_back(y);
         // Here exp comes right after the load, and the six steps follow it.
         for (int i = 0; i < 6; ++i)
           members.push_back(
               y = g.push(i % 2 == 0 ? TensorOp{ops::Mul{y, c}} : TensorOp{ops::Sub{y, c}}, s,
                          F32));
         return members;
       },
       "dddddddd>d"},
      // A float64 input read in place is not a float32 value, and a value
      // read by a float64 step is kept as float64 lanes.
      {"float64 operand",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId y = g.input(s, F64);
         const NodeId m = g.push(ops::Mul{x, x}, s, F32);
         // Only x is loaded. y is read in place as float64, so load, multiply and add are all
         // wide.
         return {m, g.push(ops::Add{m, y}, s, F32)};
       },
       "ddd>d"},
      // A float64 result: the widening cast writes no instruction, so the
      // float32 product is the output and must be float64 lanes.
      {"float64 output",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         const NodeId m = g.push(ops::Mul{x, x}, s, F32);
         // The body holds just load and multiply, and the cast adds no instruction.
         return {m, g.push(ops::Cast{m}, s, F64)};
       },
       "dd>d"},
      // A broadcast float32 input is loaded element by element.
      {"broadcast",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input({3, 100}, F32);
         const NodeId r = g.input({100}, F32);
         // Both inputs need broadcast loads, giving two loads plus the addition.
         return {g.push(ops::Add{x, r}, {3, 100}, F32)};
       },
       "ddd>d"},
      // A loaded input that is itself the output keeps the float64 road.
      {"output is a load",
       [&](Graph& g) -> std::vector<NodeId> {
         const NodeId x = g.input(s, F32);
         // The body is the single load, which is also the output.
         return {g.push(ops::Broadcast{x}, s, F32)};
       },
       "d>d"},
  };
  for (const Case& c : cases) {
    Graph g;
    // A fresh graph for each case, so node ids start at zero every time.
    const std::vector<NodeId> members = c.build(g);
    EXPECT_EQ(narrow_text(g, members), c.want) << c.name;
  }
}

// ---- partition ----

std::string roles_text(const CpuFusionPlan& plan) {
  // One letter per node in id order: N for a plain node, M for a node absorbed as a member, and
  // R<k> for the root of region k.
  std::string out;
  for (const FusionRole& role : plan.roles) {
    if (role.is_node())
      out += "N";
    else if (role.is_member())
      out += "M";
    else
      out += fmt::format("R{}", *role.root_region());
  }
  return out;
}

TEST(FusionPartition, AnEmptyPlanHasNoRolesAndNoRegions) {
  // With no nodes and no outputs, both lists stay empty.
  const CpuFusionPlan plan = CpuFusionPlan::build({}, {});
  EXPECT_TRUE(plan.roles.empty());
  EXPECT_TRUE(plan.regions.empty());
}

TEST(FusionPartition, ExpPlusOneFormsOneRegion) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId e = g.exp(x);
  const NodeId one = g.scalar(1.0);
  const NodeId y = g.add(e, one, {3});
  const NodeId outputs[] = {y};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // x stays a node, e and the constant are absorbed, and y roots region 0.
  EXPECT_EQ(roles_text(plan), "NMMR0");
  ASSERT_EQ(plan.regions.size(), 1u);
  // consumed lists the input x together with the absorbed e and one, in node order, and leaves out
  // the root y.
  EXPECT_EQ(plan.regions[0].consumed, (std::vector<NodeId>{x, e, one}));
  EXPECT_EQ(plan.regions[0].program.inputs.size(), 1u);
}

TEST(FusionPartition, OneComputingNodeIsNotARegion) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId one = g.scalar(1.0);
  const NodeId y = g.add(x, one, {3});
  const NodeId outputs[] = {y};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // The only computing node is the addition, and a region of one computation is not built.
  EXPECT_EQ(roles_text(plan), "NNN");
  EXPECT_TRUE(plan.regions.empty());
}

TEST(FusionPartition, AnOutputInsideAChainStartsItsOwnRegion) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId a = g.exp(x);
  const NodeId b = g.exp(a);
  const NodeId c = g.exp(b);
  const NodeId outputs[] = {c, b};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // c's region cannot absorb b (an output); c alone is no region, b with a is.
  EXPECT_EQ(roles_text(plan), "NMR0N");
  // Region 0 is rooted at b and consumes a and its input x.
  EXPECT_EQ(plan.regions[0].consumed, (std::vector<NodeId>{x, a}));
}

TEST(FusionPartition, AValueAlsoReadOutsideTheRegionStaysANode) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId a = g.exp(x);
  const NodeId b = g.exp(a);
  const NodeId s = g.push(ops::Sum{b}, {}, F64);
  const NodeId c = g.exp(b);
  const NodeId d = g.add(c, s, {3});
  const NodeId outputs[] = {d};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // d absorbs c but not b (read by the sum); b then roots a region with a.
  EXPECT_EQ(roles_text(plan), "NMR1NMR0");
  // d's region reads two inputs, b and the sum s.
  EXPECT_EQ(plan.regions[0].program.inputs.size(), 2u);
}

TEST(FusionPartition, AScalarConstantSharedByTwoRegionsBelongsToNeither) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId k = g.scalar(2.0);
  const NodeId a = g.exp(x);
  const NodeId b = g.add(a, k, {3});
  const NodeId s = g.push(ops::Sum{b}, {}, F64);
  const NodeId c = g.exp(x);
  const NodeId d = g.push(ops::Mul{c, k}, {3}, F64);
  const NodeId e = g.add(d, s, {3});
  const NodeId outputs[] = {e};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // k is read by both regions, so it stays a node (the second N) instead of being absorbed.
  EXPECT_EQ(roles_text(plan), "NNMR1NMMR0");
  for (const FusedRegion& region : plan.regions) {
    bool reads_k = false;
    // Each region reads k through one of its input slots.
    for (const InputSlot& slot : region.program.inputs) reads_k |= slot.node == k;
    EXPECT_TRUE(reads_k);
  }
}

TEST(FusionPartition, OnlyOneElementOperandsOfAnotherShapeAreAbsorbed) {
  Graph g;
  const NodeId x = g.input({3, 4});
  const NodeId s = g.input({1});
  const NodeId v = g.input({4});
  const NodeId es = g.exp(s);  // [1]: absorbed
  const NodeId ev = g.exp(v);  // [4]: read with broadcast access
  const NodeId a = g.add(x, es, {3, 4});
  const NodeId b = g.add(a, ev, {3, 4});
  const NodeId outputs[] = {b};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // x, s and v stay nodes. es is absorbed, ev stays a node, a is absorbed, and b roots region 0.
  EXPECT_EQ(roles_text(plan), "NNNMNMR0");
  const auto& inputs = plan.regions[0].program.inputs;
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[2].node, ev);
  // ev is the third input and, having shape {4} against the region's {3,4}, uses broadcast access.
  EXPECT_TRUE(std::holds_alternative<Access::Broadcast>(inputs[2].access.kind));
}

TEST(FusionPartition, PowiWithANegativeExponentIsNeverFused) {
  // Exponents 0 and 3 fuse, while 0xFFFFFFFE does not.
  for (uint32_t exponent : {0u, 3u, 0xFFFFFFFEu}) {
    Graph g;
    const NodeId x = g.input({3});
    const NodeId a = g.exp(x);
    const NodeId p = g.push(ops::Powi{a, exponent}, {3}, F64);
    const NodeId b = g.exp(p);
    const NodeId outputs[] = {b};
    const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
    // A refused Powi splits the chain, leaving every node plain, since each remaining exp would be
    // a lone computation.
    EXPECT_EQ(roles_text(plan), exponent == 0xFFFFFFFEu ? "NNNN" : "NMMR0") << exponent;
    // is_fusable gives the same verdict as the partition for each exponent.
    EXPECT_EQ(is_fusable(g.nodes[p].op), exponent != 0xFFFFFFFEu);
  }
}

TEST(FusionPartition, ShapesWhoseElementCountWrapsAreNeverFused) {
  // Only unchecked nodes can carry such shapes; a region sized from the
  // wrapped count would run on a count of 0 or 1, so none is built and the
  // host kernels report the shape.
  const uint64_t big = uint64_t{1} << 32;
  // Both shapes have dimensions whose product exceeds the 64-bit range.
  for (const Shape& shape : {Shape{big, big}, Shape{big, big, 3}}) {
    Graph g;
    const NodeId x = g.input({1});
    const NodeId wide = g.push(ops::Broadcast{x}, shape, F64);
    const NodeId a = g.exp(wide);
    const NodeId b = g.exp(a);
    const NodeId outputs[] = {b};
    const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
    EXPECT_EQ(roles_text(plan), "NNNN") << shape.size();
    const NodeId members[] = {a, b};
    // Here build_program returns an empty value rather than panicking.
    EXPECT_FALSE(build_program(g.nodes, members).has_value());
  }
  // 3 times its inverse modulo 2^64 wraps to exactly 1: such an operand is
  // not taken for a one-element value.
  Graph g;
  const NodeId x = g.input({2});
  const NodeId wide = g.push(ops::Broadcast{g.input({1})}, {3, 0xAAAA'AAAA'AAAA'AAABull}, F64);
  const NodeId w = g.exp(wide);
  const NodeId a = g.exp(x);
  const NodeId b = g.add(a, w, {2});
  const NodeId outputs[] = {b};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // w stays a plain node even though its wrapped element count is 1.
  EXPECT_TRUE(plan.roles[w].is_node());
  EXPECT_TRUE(plan.regions.empty());
}

TEST(FusionPartition, DeadNodesKeepTheirRole) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId dead1 = g.exp(x);
  const NodeId dead2 = g.exp(dead1);
  const NodeId a = g.exp(x);
  const NodeId b = g.exp(a);
  (void)dead2;
  const NodeId outputs[] = {b};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // dead1 and dead2 are not reachable from b but still get the plain role N.
  EXPECT_EQ(roles_text(plan), "NNNMR0");
  // Liveness marks only x, a and b, the nodes reachable from the output.
  EXPECT_EQ(live_nodes(g.nodes, outputs), (std::vector<bool>{true, false, false, true, true}));
}

TEST(FusionPartition, RegionsAreNumberedFromTheLastRootDown) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId a = g.exp(x);
  const NodeId b = g.exp(a);
  const NodeId s = g.push(ops::Sum{b}, {}, F64);
  const NodeId c = g.exp(s);
  const NodeId d = g.exp(c);
  const NodeId outputs[] = {d};
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes, outputs);
  // d's region is numbered 0 and b's region 1, even though b comes first in id order.
  EXPECT_EQ(roles_text(plan), "NMR1NMR0");
  // Region 0 reads the sum s, which is a node between the two regions.
  EXPECT_EQ(plan.regions[0].program.inputs[0].node, s);
  EXPECT_EQ(plan.regions[1].program.inputs[0].node, x);
}

// ---- fused kernels ----

TEST(FusionKernel, IsBuiltForOneRegionOverTheOperands) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId y = g.input({3});
  const NodeId m = g.push(ops::Greater{x, y}, {3}, F64);
  const NodeId w = g.push(ops::Where{m, x, y}, {3}, F64);
  const NodeId operands[] = {y, x};
  // Builds the region rooted at w, treating exactly the listed operands as its inputs.
  auto kernel = fused_kernel(g.nodes, w, operands);
  ASSERT_TRUE(kernel);
  // The program reads x first, as its input slot 0, and x is operand position 1, hence {1, 0}.
  EXPECT_EQ(kernel->positions, (std::vector<uint64_t>{1, 0}));
  const DynamicTensor xv({3}, {1.0, 5.0, -2.0});
  const DynamicTensor yv({3}, {2.0, 4.0, -3.0});
  // Arguments are passed in operand order (y, x), not in the program's slot order.
  const std::optional<ResolvedInput> args[] = {ResolvedInput::of(yv), ResolvedInput::of(xv)};
  auto out = kernel->evaluate(args);
  ASSERT_TRUE(out);
  // Where x > y it takes x, otherwise y: (1,2) gives 2, (5,4) gives 5, (-2,-3) gives -2.
  EXPECT_EQ(out->data().into_vec(), (std::vector<double>{2.0, 5.0, -2.0}));
}

TEST(FusionKernel, DeclinesGraphsThatAreNotOneRegionOverTheOperands) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId e = g.exp(x);
  const NodeId s = g.push(ops::Sum{e}, {}, F64);
  const NodeId f = g.exp(x);
  const NodeId a = g.add(f, s, {3});
  const NodeId b = g.exp(a);
  const NodeId one = g.scalar(1.0);
  const NodeId c = g.add(x, one, {3});
  const NodeId operands[] = {x};
  EXPECT_FALSE(fused_kernel(g.nodes, s, operands));   // not fusable
  EXPECT_FALSE(fused_kernel(g.nodes, b, operands));   // a live Sum that is no operand
  EXPECT_FALSE(fused_kernel(g.nodes, c, operands));   // one computing member
  // Node id 99 is out of range for this graph.
  EXPECT_FALSE(fused_kernel(g.nodes, 99, operands));  // no such node
  const NodeId with_sum[] = {x, e, s};
  // Listing e and s as operands turns the Sum into a boundary, so b, a and f form one region.
  EXPECT_TRUE(fused_kernel(g.nodes, b, with_sum));
  const NodeId missing[] = {s};
  EXPECT_FALSE(fused_kernel(g.nodes, b, missing));  // x read but not an operand
}

TEST(FusionKernel, AnAbsentOperandIsNotAnArray) {
  Graph g;
  const NodeId x = g.input({3});
  const NodeId e = g.exp(x);
  const NodeId f = g.exp(e);
  const NodeId operands[] = {x};
  auto kernel = fused_kernel(g.nodes, f, operands);
  ASSERT_TRUE(kernel);
  const std::optional<ResolvedInput> absent[] = {std::nullopt};
  // An absent operand is reported with its position.
  EXPECT_EQ(error_message([&] { kernel->evaluate(absent); }),
            "fused kernel operand 0 is not an array");
  // An empty argument list is reported the same way, naming operand 0.
  EXPECT_EQ(error_message([&] { kernel->evaluate({}); }), "fused kernel operand 0 is not an array");
}

}  // namespace
}  // namespace karvel::tensor_ir::fusion
