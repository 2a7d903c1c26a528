// Dtype promotion and the elementwise builders: which casts coercion appends,
// which dtype and weak flag a result gets, and the messages of every refusal.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::index_list;

// The nodes appended from `from` on, as "name dtype[ weak]" joined by ", ".
std::string appended(const TensorIr& ir, NodeId from) {
  // The text is empty when nothing was appended, which is how rows below assert that a builder
  // left the graph unchanged.
  std::string out;
  for (NodeId id = from; id < ir.node_count(); ++id) {
    const TensorNode& n = ir.node(id);
    if (!out.empty()) out += ", ";
    // Each node prints as its op name and dtype text, for example "cast f32" for a Cast node of
    // dtype F32.
    out += std::string(tensor_op_name(n.op)) + " " + std::string(dtype_text(n.dtype));
    if (n.weak) out += " weak";
  }
  return out;
}

// There is one operand kind per dtype, each in a strong and a weak form.
enum class Kind { F32, F32Weak, F64, F64Weak, Bool, BoolWeak };

// Strong kinds are shape-{2} Input nodes added with push_node, so the fixed names "a", "b" and "c"
// can repeat in one graph without a duplicate-name error. Weak kinds are rank-0 scalar constants,
// so every pair of kinds broadcasts.
NodeId make(TensorIr& ir, Kind kind) {
  switch (kind) {
    case Kind::F32:
      return ir.push_node(ops::Input{"a"}, {2}, TensorDType::F32, false);
    case Kind::F32Weak:
      return ir.push_node(ops::ScalarConstant{1}, {}, TensorDType::F32, true);
    case Kind::F64:
      return ir.push_node(ops::Input{"b"}, {2}, TensorDType::F64, false);
    case Kind::F64Weak:
      // scalar_constant itself yields a weak rank-0 F64 node, as a later test checks.
      return ir.scalar_constant(1.0);
    case Kind::Bool:
      return ir.push_node(ops::Input{"c"}, {2}, TensorDType::Bool, false);
    case Kind::BoolWeak:
      return ir.push_node(ops::ScalarConstant{1}, {}, TensorDType::Bool, true);
  }
  // This line is reached only for a value outside the enum.
  return 0;
}

// The refusal of an operation that is not defined on bool values.
std::string not_for_bool(const std::string& op) {
  // The message names the op and points to the logical functions and astype.
  return op +
         " is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
         "convert explicitly with astype";
}
// The dtypes are named in the order the operands are judged, so for add the lhs comes first.
std::string mismatch(const char* op, const char* a, const char* b) {
  return std::string(op) + " operands have mismatched dtypes " + a + " and " + b +
         "; convert one of them explicitly with astype";
}

// Every pair of operand kinds through `add`: the appended nodes (coercion
// casts, then the result) and the error, if any. A bool's own weak flag
// never matters.
TEST(TensorIrPromotion, EveryDtypeAndWeakCombination) {
  // Each row holds two operand kinds, the expected appended node text, and the expected error or
  // "<no error>".
  struct Row {
    Kind lhs, rhs;
    std::string nodes;
    std::string error;
  };
  const std::string ok = "<no error>";
  // Strong beats weak: the weak side is cast to the strong dtype. Two strong floats of different
  // dtypes, or two weak ones, are refused before anything is appended. A bool joining a strong
  // float is cast to that float; otherwise it becomes weak f64, so beside a weak f32 the cast
  // stays appended and the pair then fails as f64 against f32. Two bools are refused outright.
  std::vector<Row> rows = {
      {Kind::F32, Kind::F32, "add f32", ok},
      {Kind::F32, Kind::F32Weak, "add f32", ok},
      {Kind::F32, Kind::F64, "", mismatch("add", "f32", "f64")},
      {Kind::F32, Kind::F64Weak, "cast f32, add f32", ok},
      {Kind::F32, Kind::Bool, "cast f32, add f32", ok},
      {Kind::F32, Kind::BoolWeak, "cast f32, add f32", ok},
      {Kind::F32Weak, Kind::F32, "add f32", ok},
      {Kind::F32Weak, Kind::F32Weak, "add f32 weak", ok},
      {Kind::F32Weak, Kind::F64, "cast f64, add f64", ok},
      {Kind::F32Weak, Kind::F64Weak, "", mismatch("add", "f32", "f64")},
      {Kind::F32Weak, Kind::Bool, "cast f64 weak", mismatch("add", "f32", "f64")},
      {Kind::F32Weak, Kind::BoolWeak, "cast f64 weak", mismatch("add", "f32", "f64")},
      {Kind::F64, Kind::F32, "", mismatch("add", "f64", "f32")},
      {Kind::F64, Kind::F32Weak, "cast f64, add f64", ok},
      {Kind::F64, Kind::F64, "add f64", ok},
      {Kind::F64, Kind::F64Weak, "add f64", ok},
      {Kind::F64, Kind::Bool, "cast f64, add f64", ok},
      {Kind::F64, Kind::BoolWeak, "cast f64, add f64", ok},
      {Kind::F64Weak, Kind::F32, "cast f32, add f32", ok},
      {Kind::F64Weak, Kind::F32Weak, "", mismatch("add", "f64", "f32")},
      {Kind::F64Weak, Kind::F64, "add f64", ok},
      {Kind::F64Weak, Kind::F64Weak, "add f64 weak", ok},
      {Kind::F64Weak, Kind::Bool, "cast f64 weak, add f64 weak", ok},
      {Kind::F64Weak, Kind::BoolWeak, "cast f64 weak, add f64 weak", ok},
      {Kind::Bool, Kind::F32, "cast f32, add f32", ok},
      {Kind::Bool, Kind::F32Weak, "cast f64 weak", mismatch("add", "f64", "f32")},
      {Kind::Bool, Kind::F64, "cast f64, add f64", ok},
      {Kind::Bool, Kind::F64Weak, "cast f64 weak, add f64 weak", ok},
      {Kind::Bool, Kind::Bool, "", not_for_bool("add")},
      {Kind::Bool, Kind::BoolWeak, "", not_for_bool("add")},
      {Kind::BoolWeak, Kind::F32, "cast f32, add f32", ok},
      {Kind::BoolWeak, Kind::F32Weak, "cast f64 weak", mismatch("add", "f64", "f32")},
      {Kind::BoolWeak, Kind::F64, "cast f64, add f64", ok},
      {Kind::BoolWeak, Kind::F64Weak, "cast f64 weak, add f64 weak", ok},
      {Kind::BoolWeak, Kind::Bool, "", not_for_bool("add")},
      {Kind::BoolWeak, Kind::BoolWeak, "", not_for_bool("add")},
  };
  // Six kinds on each side make 36 pairs, so the count catches a dropped or doubled row.
  ASSERT_EQ(rows.size(), 36u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // A fresh graph per row keeps node ids and appended text independent of earlier rows.
    TensorIr ir;
    NodeId lhs = make(ir, row.lhs);
    NodeId rhs = make(ir, row.rhs);
    // Nodes from this id onward are the ones the builder appended.
    NodeId first = ir.node_count();
    // error_message yields "<no error>" when the call returns normally.
    std::string error = error_message([&] { ir.add(lhs, rhs); });
    EXPECT_EQ(error, row.error) << "row " << i;
    EXPECT_EQ(appended(ir, first), row.nodes) << "row " << i;
    if (error == ok) {
      // The result reads the coerced operands, lhs first: each is the
      // original operand or a cast appended here that reads it.
      const auto& add = std::get<ops::Add>(ir.node(ir.node_count() - 1).op);
      // After coercion, both operands of the result share one dtype.
      EXPECT_EQ(ir.node_dtype(add.lhs), ir.node_dtype(add.rhs)) << "row " << i;
      for (auto [used, original] : {std::pair{add.lhs, lhs}, std::pair{add.rhs, rhs}}) {
        // An operand left unchanged needs no further check. A replaced one must be a Cast appended
        // by this call whose input is the original operand.
        if (used == original) continue;
        ASSERT_GE(used, first) << "row " << i;
        EXPECT_EQ(std::get<ops::Cast>(ir.node(used).op).input, original) << "row " << i;
      }
    }
  }
}

// sub, mul and div apply add's dtype rule and report their own names in the refusal.
TEST(TensorIrPromotion, ArithmeticBuildersShareTheRuleUnderTheirNames) {
  TensorIr ir;
  NodeId f32 = make(ir, Kind::F32);
  NodeId f64 = make(ir, Kind::F64);
  NodeId b = make(ir, Kind::Bool);
  EXPECT_EQ(error_message([&] { ir.sub(f32, f64); }), mismatch("sub", "f32", "f64"));
  EXPECT_EQ(error_message([&] { ir.mul(f64, f32); }), mismatch("mul", "f64", "f32"));
  EXPECT_EQ(error_message([&] { ir.div(f32, f64); }), mismatch("div", "f32", "f64"));
  // Greater yields 1 or 0 in the operands' dtype, and refuses two bools.
  NodeId g = ir.greater(f32, f32);
  // greater on two F32 nodes gives an F32 result, not Bool.
  EXPECT_EQ(ir.node_dtype(g), TensorDType::F32);
  EXPECT_TRUE(std::holds_alternative<ops::Greater>(ir.node(g).op));
  EXPECT_EQ(error_message([&] { ir.greater(b, b); }), not_for_bool("greater"));
  // Operands are checked in order, then broadcast before coercion.
  EXPECT_EQ(error_message([&] { ir.add(90, 91); }), "node 90 does not exist");
  // With the lhs found, the missing rhs is the one named.
  EXPECT_EQ(error_message([&] { ir.add(f32, 91); }), "node 91 does not exist");
  NodeId m = ir.input_typed("m", {2, 3}, TensorDType::F32);
  NodeId n = ir.input_typed("n", {3, 2}, TensorDType::F64);
  // [2, 3] and [3, 2] differ on both axes. The shape error wins over the f32-against-f64 dtype
  // mismatch the same pair would also raise.
  EXPECT_EQ(error_message([&] { ir.add(m, n); }),
            "cannot broadcast tensor shapes [2, 3] and [3, 2]");
  NodeId row = ir.input_typed("row", {3}, TensorDType::F32);
  // [3] aligns with the trailing axis of [2, 3] and repeats over the first, giving [2, 3].
  EXPECT_EQ(ir.node_shape(ir.mul(m, row)), (Shape{2, 3}));
}

TEST(TensorIrPromotion, ScalarConstantsAndTheirValues) {
  TensorIr ir;
  // scalar_constant makes a rank-0 weak F64 node whose value reads back exactly.
  NodeId c = ir.scalar_constant(2.5);
  EXPECT_EQ(ir.node_shape(c), Shape{});
  EXPECT_EQ(ir.node_dtype(c), TensorDType::F64);
  EXPECT_TRUE(ir.node_weak(c));
  EXPECT_EQ(ir.scalar_constant_value(c), 2.5);

  NodeId tenth = ir.scalar_constant(0.1);
  // scalar_constant_value follows the cast and rounds to f32, so 0.1 comes back as float 0.1
  // widened to double, which differs from double 0.1.
  NodeId as_f32 = ir.cast(tenth, TensorDType::F32);
  EXPECT_EQ(ir.scalar_constant_value(as_f32), static_cast<double>(0.1f));
  EXPECT_NE(ir.scalar_constant_value(as_f32), 0.1);
  // Widening back to F64 keeps the rounded value; the precision lost in the f32 cast is not
  // recovered.
  NodeId back = ir.cast(as_f32, TensorDType::F64);
  EXPECT_EQ(ir.scalar_constant_value(back), static_cast<double>(0.1f));
  // A Bool-dtype Cast node is pushed directly, because ir.cast to Bool lowers to a comparison
  // instead. Its folded value is 1.0 for a nonzero input.
  NodeId as_bool = ir.push_node(ops::Cast{c}, {}, TensorDType::Bool, false);
  EXPECT_EQ(ir.scalar_constant_value(as_bool), 1.0);
  NodeId nan = ir.scalar_constant(std::numeric_limits<double>::quiet_NaN());
  // NaN is nonzero, so it folds to true (1.0).
  NodeId nan_bool = ir.push_node(ops::Cast{nan}, {}, TensorDType::Bool, false);
  EXPECT_EQ(ir.scalar_constant_value(nan_bool), 1.0);
  NodeId zero = ir.scalar_constant(-0.0);
  // Negative zero equals zero, so it folds to false (0.0).
  NodeId zero_bool = ir.push_node(ops::Cast{zero}, {}, TensorDType::Bool, false);
  EXPECT_EQ(ir.scalar_constant_value(zero_bool), 0.0);

  // Only rank-0 constants fold: the same ScalarConstant op with shape {1} gives no value.
  NodeId ranked = ir.push_node(ops::ScalarConstant{1.0}, {1}, TensorDType::F64, true);
  EXPECT_EQ(ir.scalar_constant_value(ranked), std::nullopt);
  NodeId x = ir.input_typed("x", {}, TensorDType::F64);
  // An input, and any cast of it, is not a constant.
  EXPECT_EQ(ir.scalar_constant_value(x), std::nullopt);
  EXPECT_EQ(ir.scalar_constant_value(ir.cast(x, TensorDType::F32)), std::nullopt);
  // An id past the end gives no value rather than the "does not exist" error.
  EXPECT_EQ(ir.scalar_constant_value(1000), std::nullopt);
}

TEST(TensorIrPromotion, CastsAndTheirBoolLowering) {
  TensorIr ir;
  NodeId x = make(ir, Kind::F32);
  NodeId first = ir.node_count();
  // Casting to the node's own dtype still appends a Cast node, and that node is strong.
  NodeId same = ir.cast(x, TensorDType::F32);
  EXPECT_EQ(appended(ir, first), "cast f32");
  EXPECT_FALSE(ir.node_weak(same));

  first = ir.node_count();
  // A float-to-Bool cast is lowered to x != cast(0.0): a weak F64 zero constant, a cast of it to
  // x's dtype, and a NotEqual comparison that becomes the result.
  NodeId mask = ir.cast(x, TensorDType::Bool);
  EXPECT_EQ(appended(ir, first), "constant f64 weak, cast f32, not_equal bool");
  const auto& nonzero = std::get<ops::Compare>(ir.node(mask).op);
  EXPECT_EQ(nonzero.kind, TensorComparison::NotEqual);
  EXPECT_EQ(nonzero.lhs, x);
  EXPECT_EQ(nonzero.rhs, first + 1);
  EXPECT_EQ(std::get<ops::Cast>(ir.node(first + 1).op).input, first);
  EXPECT_EQ(std::get<ops::ScalarConstant>(ir.node(first).op).value, 0.0);
  // The rank-0 zero broadcasts against x, so the mask keeps x's shape {2}.
  EXPECT_EQ(ir.node_shape(mask), (Shape{2}));

  NodeId b = make(ir, Kind::Bool);
  first = ir.node_count();
  // Bool to Bool needs no comparison and appends a plain Cast.
  ir.cast(b, TensorDType::Bool);
  EXPECT_EQ(appended(ir, first), "cast bool");
  // A weak input gives a strong cast.
  NodeId w = ir.scalar_constant(3.0);
  EXPECT_FALSE(ir.node_weak(ir.cast(w, TensorDType::F64)));
  EXPECT_EQ(error_message([&] { ir.cast(99, TensorDType::F32); }), "node 99 does not exist");
}

// compare coerces its operands but, unlike add, has no step that refuses two weak floats of
// different dtypes. Its result is Bool and strong.
TEST(TensorIrPromotion, ComparisonsAreBoolAndNeverWeak) {
  TensorIr ir;
  NodeId a = make(ir, Kind::F32Weak);
  NodeId b = make(ir, Kind::F64Weak);
  NodeId first = ir.node_count();
  NodeId c = ir.compare(a, b, TensorComparison::Less);
  // Weak f32 against weak f64 appends only the comparison, with no cast; the same pair through add
  // is refused just below.
  EXPECT_EQ(appended(ir, first), "less bool");
  EXPECT_EQ(error_message([&] { ir.add(a, b); }), mismatch("add", "f32", "f64"));

  NodeId p = make(ir, Kind::Bool);
  NodeId q = make(ir, Kind::Bool);
  first = ir.node_count();
  // Two bools may be compared, although add refuses them.
  ir.compare(p, q, TensorComparison::Equal);
  EXPECT_EQ(appended(ir, first), "equal bool");
  NodeId f32 = make(ir, Kind::F32);
  NodeId f64 = make(ir, Kind::F64);
  // Two strong floats of different dtypes are still refused, under the comparison's own name.
  EXPECT_EQ(error_message([&] { ir.compare(f32, f64, TensorComparison::GreaterEqual); }),
            mismatch("greater_equal", "f32", "f64"));
  EXPECT_FALSE(ir.node_weak(c));
}

TEST(TensorIrPromotion, SelectionTakesItsDtypeFromTheBranches) {
  TensorIr ir;
  // The condition here is F64, not Bool, and it is accepted as is.
  NodeId cond = ir.input_typed("cond", {2}, TensorDType::F64);
  NodeId p = make(ir, Kind::Bool);
  NodeId q = make(ir, Kind::Bool);
  NodeId both_bool = ir.where_select(cond, p, q);
  EXPECT_EQ(ir.node_dtype(both_bool), TensorDType::Bool);

  NodeId f = make(ir, Kind::F32);
  NodeId first = ir.node_count();
  // The branches are coerced like add's operands: the strong Bool on_true is cast to F32 to match
  // f, and the condition is left untouched.
  NodeId mixed = ir.where_select(cond, p, f);
  EXPECT_EQ(appended(ir, first), "cast f32, where f32");
  const auto& where = std::get<ops::Where>(ir.node(mixed).op);
  EXPECT_EQ(where.condition, cond);
  EXPECT_EQ(where.on_false, f);

  NodeId w1 = ir.scalar_constant(1.0);
  NodeId w2 = ir.scalar_constant(2.0);
  // Two weak branches give a weak result.
  EXPECT_TRUE(ir.node_weak(ir.where_select(cond, w1, w2)));
  NodeId wide = ir.input_typed("wide", {3, 1}, TensorDType::F64);
  // The condition {2}, the on_true branch {3, 1} and the scalar on_false broadcast together to {3,
  // 2}.
  EXPECT_EQ(ir.node_shape(ir.where_select(cond, wide, w1)), (Shape{3, 2}));
  EXPECT_EQ(error_message([&] { ir.where_select(cond, p, 77); }), "node 77 does not exist");
}

TEST(TensorIrPromotion, LogicalFunctionsRequireBoolOperands) {
  TensorIr ir;
  NodeId f = make(ir, Kind::F32);
  NodeId p = make(ir, Kind::Bool);
  NodeId q = make(ir, Kind::Bool);
  // The first operand's dtype is judged before the second is looked up.
  EXPECT_EQ(error_message([&] { ir.logical_and(f, 999); }),
            "logical_and requires bool operands, got dtype f32; build a mask with a comparison or "
            "convert explicitly with astype");
  // With a Bool lhs, the F32 rhs is the dtype named.
  EXPECT_EQ(error_message([&] { ir.logical_or(p, f); }),
            "logical_or requires bool operands, got dtype f32; build a mask with a comparison or "
            "convert explicitly with astype");
  // A missing lhs is reported as a lookup error before any dtype check.
  EXPECT_EQ(error_message([&] { ir.logical_and(999, p); }), "node 999 does not exist");

  // logical_and lowers to where(p, q, p): q where p holds, otherwise p itself, which is false
  // there.
  NodeId both = ir.logical_and(p, q);
  const auto& and_where = std::get<ops::Where>(ir.node(both).op);
  EXPECT_EQ((std::vector<NodeId>{and_where.condition, and_where.on_true, and_where.on_false}),
            (std::vector<NodeId>{p, q, p}));
  // logical_or lowers to where(p, p, q): p, which is true there, where p holds, otherwise q.
  NodeId either = ir.logical_or(p, q);
  const auto& or_where = std::get<ops::Where>(ir.node(either).op);
  EXPECT_EQ((std::vector<NodeId>{or_where.condition, or_where.on_true, or_where.on_false}),
            (std::vector<NodeId>{p, p, q}));

  NodeId first = ir.node_count();
  // logical_not appends a bool constant, then an Equal comparison of p against it: two nodes in
  // all.
  ir.logical_not(p);
  EXPECT_EQ(appended(ir, first), "constant bool, equal bool");
  EXPECT_EQ(error_message([&] { ir.logical_not(f); }),
            "logical_not requires bool operands, got dtype f32; build a mask with a comparison or "
            "convert explicitly with astype");
}

TEST(TensorIrPromotion, NanAndFinitePredicates) {
  TensorIr ir;
  NodeId x = make(ir, Kind::F64);
  NodeId b = make(ir, Kind::Bool);
  NodeId first = ir.node_count();
  // isnan lowers to x != x, which holds only for NaN.
  NodeId nan = ir.isnan(x);
  EXPECT_EQ(appended(ir, first), "not_equal bool");
  const auto& compare = std::get<ops::Compare>(ir.node(nan).op);
  EXPECT_EQ(compare.lhs, x);
  EXPECT_EQ(compare.rhs, x);
  first = ir.node_count();
  // isfinite compares x - x, which is NaN for infinite or NaN x, for equality with an appended
  // weak F64 constant, adding three nodes.
  ir.isfinite(x);
  EXPECT_EQ(appended(ir, first), "sub f64, constant f64 weak, equal bool");
  // Both predicates refuse Bool with the floating-operand wording, not the bool-operation message.
  EXPECT_EQ(error_message([&] { ir.isfinite(b); }),
            "isfinite requires a floating operand, got dtype bool");
  EXPECT_EQ(error_message([&] { ir.isnan(b); }),
            "isnan requires a floating operand, got dtype bool");
}

TEST(TensorIrPromotion, MathsBuilders) {
  TensorIr ir;
  NodeId x = make(ir, Kind::F32);
  NodeId w = make(ir, Kind::F64Weak);
  NodeId b = make(ir, Kind::Bool);
  // exp appends a UnaryMath node of kind Exp.
  NodeId e = ir.exp(x);
  EXPECT_EQ(std::get<ops::UnaryMath>(ir.node(e).op).kind, UnaryMathKind::Exp);
  // A weak operand gives a weak unary result.
  EXPECT_TRUE(ir.node_weak(ir.tanh(w)));
  EXPECT_EQ(error_message([&] { ir.unary_math(b, UnaryMathKind::Arcsin); }),
            not_for_bool("arcsin"));
  // Bool is refused by the maths functions even beside a numeric operand.
  EXPECT_EQ(error_message([&] { ir.pow(b, x); }), not_for_bool("pow"));
  // add accepts the same pair by casting the bool, so refusing pow is specific to the maths
  // builders.
  EXPECT_EQ(error_message([&] { ir.add(b, x); }), "<no error>");
  // lhs is judged before rhs is looked up.
  EXPECT_EQ(error_message([&] { ir.pow(b, 999); }), not_for_bool("pow"));
  // A Bool rhs is refused as well as a Bool lhs.
  EXPECT_EQ(error_message([&] { ir.fmod(x, b); }), not_for_bool("fmod"));
  // Since x is not bool, atan2's missing rhs surfaces as a lookup error.
  EXPECT_EQ(error_message([&] { ir.atan2(x, 999); }), "node 999 does not exist");
  NodeId first = ir.node_count();
  // The weak f64 w is cast to the strong x's F32, as add does.
  ir.atan2(x, w);
  EXPECT_EQ(appended(ir, first), "cast f32, atan2 f32");
  EXPECT_EQ(error_message([&] { ir.fmod(x, make(ir, Kind::F64)); }),
            mismatch("fmod", "f32", "f64"));

  EXPECT_EQ(error_message([&] { ir.sqrt(b); }), not_for_bool("sqrt"));
  // sqrt keeps its operand's dtype.
  EXPECT_EQ(ir.node_dtype(ir.sqrt(x)), TensorDType::F32);
  // The exponent is checked before the operand is looked at.
  EXPECT_EQ(error_message([&] { ir.powi(999, 1u << 31); }),
            "powi exponent must fit in a signed 32-bit integer");
  // An exponent of 0 is accepted and stored unchanged.
  EXPECT_EQ(std::get<ops::Powi>(ir.node(ir.powi(x, 0)).op).exponent, 0u);
  // 2^31 - 1 is the largest exponent accepted; 2^31, one above it, was refused.
  EXPECT_EQ(error_message([&] { ir.powi(x, (1u << 31) - 1); }), "<no error>");
  EXPECT_EQ(error_message([&] { ir.powi(b, 2); }), not_for_bool("powi"));
  // stop_gradient accepts Bool and keeps its dtype.
  NodeId stopped = ir.stop_gradient(b);
  EXPECT_EQ(ir.node_dtype(stopped), TensorDType::Bool);
}

TEST(TensorIrPromotion, DerivationNeedsAValueOperand) {
  TensorIr ir;
  // push_derived takes dtype and weak flag from the op's value operand. A ScalarConstant has none,
  // and the error names it by its op name "constant".
  EXPECT_EQ(error_message([&] { ir.push_derived(ops::ScalarConstant{1.0}, {}); }),
            "constant has no value operand to derive a dtype from");
  // Custom results follow their value operand only.
  NodeId v = make(ir, Kind::F64Weak);
  NodeId b = make(ir, Kind::Bool);
  // Custom's value operand is v, so the result is weak F64 whatever the Bool operand b is. A null
  // rule is accepted here.
  NodeId c = ir.push_derived(ops::Custom{v, {b}, nullptr, 0, 0}, {});
  EXPECT_EQ(ir.node_dtype(c), TensorDType::F64);
  EXPECT_TRUE(ir.node_weak(c));
}

TEST(TensorIrPromotion, ConcatPromotesEveryInputTogether) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  NodeId w = ir.push_node(ops::ScalarConstant{1.0}, {1}, TensorDType::F64, true);
  NodeId b = ir.input_typed("b", {3}, TensorDType::Bool);
  NodeId first = ir.node_count();
  // w (weak F64, {1}), x (F32, {2}) and b (Bool, {3}) promote together to strong F32, and the
  // extents 1 + 2 + 3 give 6.
  NodeId c = ir.concat({w, x, b}, 0);
  EXPECT_EQ(appended(ir, first), "cast f32, cast f32, concat f32");
  // The bool is converted first (directly), then the weak literal; each
  // replaces its own operand in the list.
  EXPECT_EQ(std::get<ops::Cast>(ir.node(first).op).input, b);
  EXPECT_EQ(std::get<ops::Cast>(ir.node(first + 1).op).input, w);
  const auto& concat = std::get<ops::Concat>(ir.node(c).op);
  // Each cast takes its operand's slot, so the list keeps the order w, x, b.
  EXPECT_EQ(concat.inputs, (std::vector<NodeId>{first + 1, x, first}));
  EXPECT_EQ(ir.node_shape(c), (Shape{6}));
}

TEST(TensorIrPromotion, ConstantsShareTheirTensor) {
  TensorIr ir;
  auto values = std::make_shared<const DynamicTensor>(
      DynamicTensor::from_f32({2, 1}, std::vector<float>{1.0f, 2.0f}));
  NodeId c = ir.constant(values, true);
  // The node holds the very tensor object passed in, not a copy.
  EXPECT_EQ(std::get<ops::Constant>(ir.node(c).op).value.get(), values.get());
  EXPECT_EQ(ir.node_shape(c), (Shape{2, 1}));
  // Shape and dtype come from the tensor, while the weak flag comes from the argument.
  EXPECT_EQ(ir.node_dtype(c), TensorDType::F32);
  EXPECT_TRUE(ir.node_weak(c));
  NodeId m = ir.constant(std::make_shared<const DynamicTensor>(
                             DynamicTensor::from_bool({3}, std::vector<uint8_t>{1, 0, 1})),
                         false);
  EXPECT_EQ(ir.node_dtype(m), TensorDType::Bool);
  EXPECT_FALSE(ir.node_weak(m));
}

// What each promoting builder leaves in the graph when it fails: shape
// failures come before coercion and append nothing; coercion casts appended
// before the derivation refuses the operands stay, unreferenced.
TEST(TensorIrPromotion, WhatAFailingBuilderLeavesAppended) {
  TensorIr ir;
  NodeId cond = ir.input_typed("cond", {2, 2}, TensorDType::F64);
  NodeId f32 = ir.input_typed("x", {2, 2}, TensorDType::F32);
  NodeId b = ir.input_typed("b", {2, 2}, TensorDType::Bool);
  // weak_f32 matches the {2, 2} shape so only its dtype decides its rows. weak_square and weak_row
  // cannot pair with {2, 2}, so their rows fail on shape.
  NodeId weak_f32 = ir.push_node(ops::ScalarConstant{1}, {2, 2}, TensorDType::F32, true);
  NodeId weak_square = ir.push_node(ops::ScalarConstant{1}, {3, 3}, TensorDType::F64, true);
  NodeId weak_row = ir.push_node(ops::ScalarConstant{1}, {3}, TensorDType::F64, true);
  const std::string ok = "<no error>";
  struct Row {
    std::function<void()> build;
    std::string error;
    std::string nodes;
  };
  std::vector<Row> rows = {
      // Bool joins a weak f32 as a weak f64; the derivation then refuses.
      {[&] { ir.greater(b, weak_f32); }, mismatch("greater", "f64", "f32"), "cast f64 weak"},
      {[&] { ir.where_select(cond, b, weak_f32); }, mismatch("where", "f64", "f32"),
       "cast f64 weak"},
      {[&] {
         // The mismatch follows list order: the weak f32 first, then the bool, which has been cast
         // to weak f64.
         ir.concat({weak_f32, b}, 0);
       },
       mismatch("concat", "f32", "f64"), "cast f64 weak"},
      {[&] {
         // scatter_add coerces base and updates like add, and the bool base's cast stays behind
         // after the refusal.
         ir.scatter_add(b, weak_f32, index_list({0, 1}), 0);
       },
       mismatch("scatter_add", "f64", "f32"), "cast f64 weak"},
      {[&] {
         // Two bool operands are refused before coercion, so nothing is appended.
         ir.scatter_add(b, b, index_list({0, 1}), 0);
       },
       not_for_bool("scatter_add"), ""},
      {[&] { ir.matmul(b, weak_f32); }, mismatch("matmul", "f64", "f32"), "cast f64 weak"},
      {[&] { ir.solve(weak_f32, b); }, mismatch("solve", "f32", "f64"), "cast f64 weak"},
      // A comparison has no derivation step, so the same operands succeed.
      {[&] { ir.compare(b, weak_f32, TensorComparison::Less); }, ok, "cast f64 weak, less bool"},
      // Shape checks run before coercion.
      {[&] { ir.add(f32, weak_row); }, "cannot broadcast tensor shapes [2, 2] and [3]", ""},
      {[&] { ir.compare(f32, weak_row, TensorComparison::Equal); },
       "cannot broadcast tensor shapes [2, 2] and [3]", ""},
      {[&] { ir.where_select(cond, f32, weak_row); },
       "cannot broadcast tensor shapes [2, 2] and [3]", ""},
      {[&] { ir.binary_math(f32, weak_row, BinaryMathKind::Pow); },
       "cannot broadcast tensor shapes [2, 2] and [3]", ""},
      {[&] {
         // Concat refuses because the other axis differs, 2 against 3.
         ir.concat({f32, weak_square}, 0);
       },
       "cannot concatenate shapes [2, 2] and [3, 3] along axis 0", ""},
      {[&] { ir.scatter_add(f32, weak_square, index_list({0}), 0); },
       "scatter updates shape [3, 3] is incompatible with base shape [2, 2], axis 0, and 1 indices",
       ""},
      {[&] { ir.matmul(f32, weak_square); },
       "cannot matmul tensor shapes [2, 2] and [3, 3]: inner dimensions 2 and 3 differ", ""},
      {[&] { ir.solve(f32, weak_square); },
       "solve requires matrix shape [2, 2] and right-hand side shape [3, 3] to agree on rows", ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // All rows share one graph. Counting from the node count before each call isolates that row's
    // appended nodes, and no later row reads leftovers from earlier ones.
    NodeId first = ir.node_count();
    EXPECT_EQ(error_message(rows[i].build), rows[i].error) << "row " << i;
    EXPECT_EQ(appended(ir, first), rows[i].nodes) << "row " << i;
  }
}

// The elementwise builders look their operands up before judging anything
// else, in argument order, and append nothing for a missing one.
TEST(TensorIrPromotion, MissingOperandsAppendNothing) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  NodeId b = ir.input_typed("b", {2}, TensorDType::Bool);
  // Each row pairs a builder with the id its error must name: the first missing id in argument
  // order, such as 52 for greater(52, 53) and 55 for where_select(55, x, 56).
  std::vector<std::pair<std::function<void()>, NodeId>> rows = {
      {[&] { ir.cast(50, TensorDType::Bool); }, 50},
      {[&] { ir.sub(x, 51); }, 51},
      {[&] { ir.greater(52, 53); }, 52},
      {[&] { ir.compare(b, 54, TensorComparison::NotEqual); }, 54},
      {[&] { ir.where_select(55, x, 56); }, 55},
      {[&] { ir.where_select(b, 57, x); }, 57},
      {[&] { ir.logical_or(b, 58); }, 58},
      {[&] { ir.logical_not(59); }, 59},
      {[&] { ir.isnan(60); }, 60},
      {[&] { ir.isfinite(61); }, 61},
      {[&] { ir.unary_math(62, UnaryMathKind::Round); }, 62},
      {[&] { ir.binary_math(63, b, BinaryMathKind::Fmod); }, 63},
      {[&] { ir.sqrt(64); }, 64},
      {[&] { ir.powi(65, 3); }, 65},
      {[&] { ir.stop_gradient(66); }, 66},
  };
  for (const auto& [build, id] : rows) {
    size_t before = ir.node_count();
    EXPECT_EQ(error_message(build), "node " + std::to_string(id) + " does not exist");
    // A failed lookup leaves the node count exactly where it was.
    EXPECT_EQ(ir.node_count(), before) << id;
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
