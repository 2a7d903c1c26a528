// The kernel road and the graph road of eager operations must agree: for
// every case the kernel road takes, the one-operation graph gives the same
// dtype, weak flag, shape and bits; where the kernel road declines, the
// public operation's outcome is the graph road's.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/text.h"
#include "tensor/dispatch.h"
#include "tensor/eager_ops.h"
#include "tensor/one_op.h"
#include "test_util.h"

namespace karvel::tensor {
namespace {

using tensor_ir::BinaryMathKind;
using testing::error_message;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the tensor from the flat values, converts it with astype, and only then sets the weak
// flag, so the flag always matches the argument. Callers pass exactly element_count(shape) values,
// taken from the front of kLeft or kRight.
PyTensor make(Shape shape, std::vector<double> data, TensorDType dtype, bool weak) {
  PyTensor t = PyTensor::from_shape_data(std::move(shape), std::move(data)).astype(dtype);
  t.weak = weak;
  return t;
}

// Same dtype, weak flag, shape and element bits (any NaN matches any NaN).
void expect_same(const PyTensor& a, const PyTensor& b, const std::string& what) {
  // dtype and shape use ASSERT, so the element loop below runs only when both already agree. Equal
  // shapes then mean x and y have the same length.
  ASSERT_EQ(a.dtype, b.dtype) << what;
  EXPECT_EQ(a.weak, b.weak) << what;
  ASSERT_EQ(a.shape, b.shape) << what;
  const std::vector<double> x = a.storage.to_vec();
  const std::vector<double> y = b.storage.to_vec();
  for (size_t i = 0; i < x.size(); ++i) {
    // The two roads may produce different NaN bit patterns, so any pair of NaNs counts as equal. A
    // NaN on only one side still falls through to the bit comparison and fails.
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    // Comparing bit patterns separates -0.0 from 0.0, which a plain floating-point equality would
    // treat as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(x[i]), std::bit_cast<uint64_t>(y[i]))
        << what << " element " << i << ": " << x[i] << " vs " << y[i];
  }
}

// Pairs the kernel-road selector with the graph-road traced operation for one public name. Both
// are applied to the same operands.
struct BinaryCase {
  const char* name;
  EagerKernel kernel;
  TracedBinary op;
};

// Lists eleven cases. "greater" uses its own kernel but goes through the generic arithmetic path
// on the graph road, while the comparisons go through Compare on both roads.
std::vector<BinaryCase> binary_cases() {
  using K = EagerKernel;
  using T = TracedBinary;
  return {
      {"add", K::Add{}, T{T::Arithmetic{"add"}}},
      {"sub", K::Sub{}, T{T::Arithmetic{"sub"}}},
      {"mul", K::Mul{}, T{T::Arithmetic{"mul"}}},
      {"div", K::Div{}, T{T::Arithmetic{"div"}}},
      {"greater", K::Greater{}, T{T::Arithmetic{"greater"}}},
      {"pow", K::BinaryMath{BinaryMathKind::Pow}, T{T::Arithmetic{"pow"}}},
      {"fmod", K::BinaryMath{BinaryMathKind::Fmod}, T{T::Arithmetic{"fmod"}}},
      {"atan2", K::BinaryMath{BinaryMathKind::Atan2}, T{T::Arithmetic{"atan2"}}},
      {"less", K::Compare{TensorComparison::Less}, T{T::Compare{TensorComparison::Less}}},
      {"equal", K::Compare{TensorComparison::Equal}, T{T::Compare{TensorComparison::Equal}}},
      {"not_equal", K::Compare{TensorComparison::NotEqual},
       T{T::Compare{TensorComparison::NotEqual}}},
  };
}

// The values are paired by position with kRight: 1.5/0.0 divides by zero, -0.0 meets -0.0, NaN
// meets 1.0, inf meets -inf, and 0.1/0.1 shows float32 rounding. Six values fill the largest
// shape, {2, 3}. Smaller shapes take a prefix.
const std::vector<double> kLeft{1.5, -0.0, kNaN, kInf, -2.0, 0.1};
const std::vector<double> kRight{0.0, -0.0, 1.0, -kInf, 3.0, 0.1};

TEST(EagerRoads, BinaryKernelMatchesGraphForEveryDtypeWeakFlagAndShape) {
  struct Shapes {
    Shape left, right;
  };
  // Covers equal shapes, a trailing-axis broadcast of {3} against {2, 3}, and a rank-0 operand on
  // the right and then on the left.
  const Shapes shapes[] = {{{2, 3}, {2, 3}}, {{2, 3}, {3}}, {{2, 3}, {}}, {{}, {2, 3}}};
  for (const BinaryCase& c : binary_cases()) {
    for (TensorDType dtype : {TensorDType::F32, TensorDType::F64, TensorDType::Bool}) {
      // weak is read as two bits: bit 0 makes the left operand weak and bit 1 the right. For
      // example, weak = 2 gives a strong left and a weak right.
      for (int weak = 0; weak < 4; ++weak) {
        for (const Shapes& s : shapes) {
          const uint64_t nl = element_count(s.left), nr = element_count(s.right);
          PyTensor l = make(s.left, {kLeft.begin(), kLeft.begin() + nl}, dtype, weak & 1);
          PyTensor r = make(s.right, {kRight.begin(), kRight.begin() + nr}, dtype, weak & 2);
          const std::string what =
              fmt::format("{} {} weak {} {}x{}", c.name, tensor_ir::dtype_text(dtype), weak,
                          s.left.size(), s.right.size());
          // An empty optional means the kernel road declined this dtype, weak-flag or shape
          // combination.
          std::optional<PyTensor> fast = binary_kernel(l, r, c.kernel);
          std::string graph_error;
          std::optional<PyTensor> graph;
          // A graph-road refusal, such as arithmetic on bool, is recorded as text instead of
          // failing the test. It is then compared with the public operation's error.
          try {
            graph = evaluate_eager(
                l, r, [&](const TraceTensor& a, const TraceTensor& b) { return c.op.apply(a, b); });
          } catch (const Error& e) {
            graph_error = e.what();
          }
          // Only an answered kernel road forces the graph road to succeed and match bit for bit. A
          // declined kernel road adds nothing to check here.
          if (fast) {
            ASSERT_TRUE(graph) << what << ": " << graph_error;
            expect_same(*fast, *graph, what);
          }
          // The public operation is whichever road answers; its error is the graph's.
          const std::string public_error = error_message([&] { binary_op(l, r, c.kernel, c.op); });
          // error_message yields "<no error>" when the call returns normally, so a successful
          // graph road requires the public operation to succeed too.
          EXPECT_EQ(public_error, graph ? "<no error>" : graph_error) << what;
        }
      }
    }
  }
}

TEST(EagerRoads, MatmulKernelMatchesGraphAndDeclinesNothingTheGraphAccepts) {
  struct Shapes {
    Shape left, right;
  };
  // The shapes cover plain 2-D, a batched left or right operand, batch broadcasting of 1 against 2
  // and of {2,1} against {3}, and the smallest case, {1, 1}.
  const Shapes shapes[] = {{{2, 3}, {3, 4}},       {{2, 2, 3}, {3, 4}},       {{2, 3}, {2, 3, 4}},
                           {{1, 2, 3}, {2, 3, 4}}, {{2, 1, 2, 3}, {3, 3, 2}}, {{1, 1}, {1, 1}}};
  const TracedBinary op{TracedBinary::Matmul{}};
  for (const Shapes& s : shapes) {
    for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
      std::vector<double> a(element_count(s.left)), b(element_count(s.right));
      // The left values step from -0.7 by 0.1 and cross zero. The right values are 1/(1+i).
      // Neither set is exact in binary, so any difference in summation order between the roads
      // shows in the bits.
      for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1 * static_cast<double>(i) - 0.7;
      for (size_t i = 0; i < b.size(); ++i) b[i] = 1.0 / (1.0 + static_cast<double>(i));
      PyTensor l = make(s.left, a, dtype, false), r = make(s.right, b, dtype, true);
      const std::string what = fmt::format("{} @ {}", text::shape(s.left), text::shape(s.right));
      PyTensor graph = evaluate_eager(
          l, r, [&](const TraceTensor& x, const TraceTensor& y) { return op.apply(x, y); });
      std::optional<PyTensor> fast = binary_kernel(l, r, EagerKernel::Matmul{});
      // Unlike the elementwise test, the matmul kernel must accept every float case here; a
      // decline fails at once.
      ASSERT_TRUE(fast) << what;
      expect_same(*fast, graph, what);
    }
  }
}

TEST(EagerRoads, ScalarKernelMatchesGraphWithNumbersOnEitherSide) {
  const char* names[] = {"add", "sub", "mul", "div", "pow", "fmod", "atan2", "greater"};
  // 0.1 is inexact in float32, -0.0 tests the sign of zero, NaN and -inf test propagation, and
  // 1e300 overflows float32.
  const double numbers[] = {0.1, -0.0, 2.0, kNaN, -kInf, 1e300};
  for (const char* name : names) {
    for (TensorDType dtype : {TensorDType::F32, TensorDType::F64, TensorDType::Bool}) {
      for (bool weak : {false, true}) {
        for (Shape shape : {Shape{2, 3}, Shape{}}) {
          PyTensor t =
              make(shape, {kLeft.begin(), kLeft.begin() + element_count(shape)}, dtype, weak);
          for (double number : numbers) {
            for (bool left : {false, true}) {
              const std::string what =
                  fmt::format("{} {} weak {} rank {} number {} left {}", name,
                              tensor_ir::dtype_text(dtype), weak, shape.size(), number, left);
              // With the number on the left, fmod and atan2 are not offered to the kernel road at
              // all. Every other name, and every right-hand use, is looked up through
              // scalar_kernel and dereferenced.
              const bool recordable =
                  !left || (std::string_view(name) != "fmod" && std::string_view(name) != "atan2");
              std::optional<PyTensor> fast =
                  recordable ? scalar_kernel_road(t, *scalar_kernel(name), left, number)
                             : std::nullopt;
              // The kernel road must decline every bool operand and every weak float32 operand.
              // Whatever else it declines is left to the graph comparison.
              if (dtype == TensorDType::Bool || (dtype == TensorDType::F32 && weak)) {
                EXPECT_FALSE(fast) << what;
              }
              std::optional<PyTensor> graph;
              std::string graph_error;
              try {
                graph = evaluate_eager(t, [&](const TraceTensor& x) {
                  return left ? TraceTensor::scalar_left_binary(x, name, number)
                              : TraceTensor::scalar_binary(x, name, number);
                });
              } catch (const Error& e) {
                graph_error = e.what();
              }
              // A graph failure is allowed only where the kernel road declined. The public
              // scalar_arithmetic must then raise the graph's exact message.
              if (!graph) {
                // Only the roads the kernel never takes may fail here.
                EXPECT_FALSE(fast) << what;
                EXPECT_EQ(error_message([&] { scalar_arithmetic(t, name, left, number); }),
                          graph_error)
                    << what;
                continue;
              }
              if (fast) expect_same(*fast, *graph, what);
              // The public operation must match the graph whether or not the kernel road answered.
              expect_same(scalar_arithmetic(t, name, left, number), *graph, what);
            }
          }
        }
      }
    }
  }
}

TEST(EagerRoads, UnaryAndComparisonKernelsMatchGraph) {
  const std::vector<double> values{0.5, -0.0, kNaN, kInf, -1.5, 2.5};
  for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    for (bool weak : {false, true}) {
      PyTensor t = make({2, 3}, values, dtype, weak);
      // Walks every UnaryMathKind by casting 0 up to kUnaryMathKindCount - 1.
      for (int k = 0; k < tensor_ir::kUnaryMathKindCount; ++k) {
        const auto kind = static_cast<UnaryMathKind>(k);
        std::optional<PyTensor> fast = unary_kernel(t, EagerKernel::UnaryMath{kind});
        // The unary kernel must answer for both float dtypes and both weak flags, unlike the
        // binary and scalar kernels.
        ASSERT_TRUE(fast);
        PyTensor graph = evaluate_eager(
            t, [&](const TraceTensor& x) { return TraceTensor::unary_math_tensor(x, kind); });
        expect_same(*fast, graph, std::string(tensor_ir::unary_math_name(kind)));
      }
      expect_same(
          *unary_kernel(t, EagerKernel::Sqrt{}),
          evaluate_eager(t, [](const TraceTensor& x) { return TraceTensor::sqrt_tensor(x); }),
          "sqrt");
      // isnan must equal the graph's classify_tensor with its flag set to true.
      expect_same(
          isnan(t),
          evaluate_eager(
              t, [](const TraceTensor& x) { return TraceTensor::classify_tensor(x, true); }),
          "isnan");
      // Casts 0..5 to TensorComparison, covering six enumerator values.
      for (int k = 0; k < 6; ++k) {
        const auto kind = static_cast<TensorComparison>(k);
        for (double number : {0.1, -0.0, kNaN}) {
          PyTensor graph = evaluate_eager(t, [&](const TraceTensor& x) {
            return TraceTensor::compare_scalar(x, kind, number);
          });
          std::optional<PyTensor> fast =
              scalar_kernel_road(t, EagerKernel::Compare{kind}, false, number, true);
          // A weak float32 operand is declined here just as on the binary and scalar roads.
          if (dtype == TensorDType::F32 && weak) {
            EXPECT_FALSE(fast);
          } else {
            ASSERT_TRUE(fast);
            // A float32 operand compares with the number rounded to float32 on
            // the kernel road; the graph promotes the weak number to float32
            // the same way.
            expect_same(*fast, graph, "compare");
          }
        }
      }
    }
  }
}

TEST(EagerRoads, ReductionsMatchGraph) {
  for (TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    for (bool weak : {false, true}) {
      // 1e16 next to 0.1, 0.2, 0.3 and 1.0 makes the sum depend on the order of addition. A
      // different reduction order on either road would therefore change the bits.
      PyTensor t = make({2, 3}, {0.1, 0.2, 0.3, -0.0, 1e16, 1.0}, dtype, weak);
      for (bool mean : {false, true}) {
        for (bool keep : {false, true}) {
          // nullopt reduces over all axes. {0} and {-1} each pick one axis, with -1 counted from
          // the end.
          const std::vector<Axes> selections{std::nullopt, std::vector<int64_t>{0},
                                             std::vector<int64_t>{-1}};
          for (const Axes& axes : selections) {
            PyTensor graph = evaluate_eager(t, [&](const TraceTensor& x) {
              return TraceTensor::reduce_axes_tensor(x, axes, keep, mean);
            });
            expect_same(reduction(t, axes, keep, mean), graph, "reduction");
          }
        }
      }
      // The reduction reports an out-of-range axis with the graph builder's message for rank 2.
      EXPECT_EQ(error_message([&] { reduction(t, std::vector<int64_t>{2}, false, false); }),
                "axis 2 is out of bounds for rank 2");
    }
  }
}

TEST(EagerRoads, LogicalAndWhereKernelsMatchGraph) {
  // A weak {2, 2} bool mask broadcast against a strong {2} bool operand.
  PyTensor a = make({2, 2}, {1, 0, 1, 0}, TensorDType::Bool, true);
  PyTensor b = make({2}, {1, 0}, TensorDType::Bool, false);
  for (bool is_and : {true, false}) {
    PyTensor graph = evaluate_eager(a, b, [&](const TraceTensor& x, const TraceTensor& y) {
      return TraceTensor::logical_tensor(x, y, is_and);
    });
    expect_same(logical(a, b, is_and), graph, "logical");
    // When both operands are weak, the logical result is weak as well.
    PyTensor both_weak = b;
    both_weak.weak = true;
    EXPECT_TRUE(logical(a, both_weak, is_and).weak);
  }
  PyTensor on_true = make({2, 2}, {1, 2, 3, 4}, TensorDType::F32, false);
  // A weak rank-0 float64 operand, standing in for a plain number.
  PyTensor number = make({}, {0.1}, TensorDType::F64, true);
  PyTensor graph = evaluate_eager(
      a, on_true, number, [](const TraceTensor& m, const TraceTensor& t, const TraceTensor& f) {
        return TraceTensor::where_tensor(m, t, f);
      });
  expect_same(try_where(a, on_true, number), graph, "where with a number");
  // The strong float32 branch decides the result: the weak float64 number does not make it weak.
  EXPECT_FALSE(graph.weak);
  // The same check with the number as the true branch, since the kernel may treat the two branch
  // positions differently.
  expect_same(try_where(a, number, on_true),
              evaluate_eager(a, number, on_true,
                             [](const TraceTensor& m, const TraceTensor& t, const TraceTensor& f) {
                               return TraceTensor::where_tensor(m, t, f);
                             }),
              "where with a number first");
}

TEST(EagerRoads, ScalarCastTo) {
  PyTensor number = make({}, {0.1}, TensorDType::F64, true);
  // A weak rank-0 float64 is cast to the float32 target. The value is rounded through float32, so
  // 0.1 becomes static_cast<double>(0.1f).
  std::optional<EagerOperand> cast = scalar_cast_to(number, false, TensorDType::F32);
  ASSERT_TRUE(cast);
  const auto& scalar = std::get<EagerOperand::Scalar>(cast->operand);
  EXPECT_EQ(scalar.value, static_cast<double>(0.1f));
  EXPECT_EQ(scalar.dtype, TensorDType::F32);
  // The cast is declined when the second argument is true, when the target is Bool, when the
  // tensor has rank 1, or when it is strong.
  EXPECT_FALSE(scalar_cast_to(number, true, TensorDType::F32));
  EXPECT_FALSE(scalar_cast_to(number, false, TensorDType::Bool));
  EXPECT_FALSE(scalar_cast_to(make({1}, {0.1}, TensorDType::F64, true), false, TensorDType::F32));
  EXPECT_FALSE(scalar_cast_to(make({}, {0.1}, TensorDType::F64, false), false, TensorDType::F32));
}

TEST(EagerRoads, GraphRoadStartsFreshAndLeavesOperandsShared) {
  PyTensor t = make({2}, {1, 2}, TensorDType::F64, false);
  // Records how many holders share the storage before the graph road runs, so the test can confirm
  // none are left behind.
  const long holders = t.storage.use_count();
  // Bool operands of fmod and negative are refused with the graph's bool_refusal message for that
  // name.
  EXPECT_EQ(
      error_message([&] { scalar_math(make({1}, {1}, TensorDType::Bool, false), "fmod", 2); }),
      tensor_trace::bool_refusal("fmod"));
  EXPECT_EQ(error_message([&] { negative(make({1}, {1}, TensorDType::Bool, false)); }),
            tensor_trace::bool_refusal("negative"));
  // Both calls see node ids 0 and 1, so each evaluation starts a new graph. Passing the same
  // tensor twice still gives two separate input nodes in one graph.
  for (int call = 0; call < 2; ++call) {
    PyTensor sum = evaluate_eager(t, t, [](const TraceTensor& a, const TraceTensor& b) {
      EXPECT_EQ(a.node_id, 0u);
      EXPECT_EQ(b.node_id, 1u);
      EXPECT_EQ(a.graph, b.graph);
      return TraceTensor::binary(a, b, "add");
    });
    EXPECT_EQ(sum.storage.to_vec(), (std::vector<double>{2, 4}));
  }
  // The storage's holder count returns to its starting value, so no graph built by the road keeps
  // a reference to the operand.
  EXPECT_EQ(t.storage.use_count(), holders);
}

}  // namespace
}  // namespace karvel::tensor
