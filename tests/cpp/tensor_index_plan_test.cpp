/*
 * Checks the front end of tensor indexing: build_index_plan turning index items into per-axis
 * ranges, single positions and gather offsets, plus the checks that infer_reshape and
 * normalize_axis_indices apply to reshape and gather arguments. FakeSlices supplies slice bounds
 * in place of the interpreter, resolving each slice by its ordinal with Python-style clamping.
 * plan() builds a resolver from the given slice triples and passes it to build_index_plan. The
 * error tests fix the order in which refusals are reported, not just their text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tensor/index_plan.h"
#include "test_util.h"

namespace karvel::tensor {
namespace {

using testing::error_message;
using Item = IndexItem;

// Python's slice resolution for the cases below: (start, stop, step) with
// None written as the sentinel kNone, clamped like PySlice_AdjustIndices.
constexpr int64_t kNone = INT64_MIN;
struct PySliceLike {
  int64_t start, stop, step;
};

// Answers the plan builder's request for the bounds of the ordinal-th slice item against one axis
// extent. Item::Slice{k} refers to slices_[k], and at() throws for an ordinal with no entry.
class FakeSlices final : public SliceResolver {
 public:
  explicit FakeSlices(std::vector<PySliceLike> slices) : slices_(std::move(slices)) {}
  SliceBounds resolve(size_t ordinal, uint64_t extent) override {
    const PySliceLike s = slices_.at(ordinal);
    const int64_t n = static_cast<int64_t>(extent);
    // A missing step defaults to 1. A zero step falls through with a count of 0.
    const int64_t step = s.step == kNone ? 1 : s.step;
    auto clamp = [&](int64_t v, bool is_start) {
      // A missing bound takes the end that matches the step's direction: 0 and n going forward, n
      // - 1 and -1 going backward.
      if (v == kNone) return step > 0 ? (is_start ? 0 : n) : (is_start ? n - 1 : -1);
      // A negative bound counts from the end once. If it is still negative, it is clamped to
      // before the first element; if it is n or more, it is clamped to the last end for that
      // direction.
      if (v < 0) v += n;
      if (v < 0) return step > 0 ? int64_t{0} : int64_t{-1};
      if (v >= n) return step > 0 ? n : n - 1;
      return v;
    };
    const int64_t start = clamp(s.start, true), stop = clamp(s.stop, false);
    int64_t count = 0;
    // The count for a positive step. For example, {1, None, 2} on extent 5 gives start 1, stop 5
    // and count (5 - 1 - 1) / 2 + 1 = 2, so elements 1 and 3.
    if (step > 0 && start < stop) count = (stop - start - 1) / step + 1;
    // The count for a negative step. For example, {3, 0, -2} on extent 5 gives (3 - 0 - 1) / 2 + 1
    // = 2, so elements 3 and 1.
    if (step < 0 && stop < start) count = (start - stop - 1) / (-step) + 1;
    // Returns start, step and count, the shape build_index_plan expects from any resolver.
    return {start, step, count};
  }

 private:
  std::vector<PySliceLike> slices_;
};

// The resolver lives only for this call, so build_index_plan has to finish with it before
// returning.
IndexPlan plan(std::vector<Item> items, Shape shape, std::vector<PySliceLike> slices = {}) {
  FakeSlices resolver(std::move(slices));
  return build_index_plan(items, shape, resolver);
}

TEST(IndexPlan, SlicesBecomeRangesAndGathers) {
  IndexPlan forward = plan({{Item::Slice{0}}}, {5}, {{1, kNone, 2}});
  ASSERT_EQ(forward.axes.size(), 1u);
  // With step 2 the plan keeps the covering range [1, 4) and then gathers offsets 0 and 2 inside
  // it, which picks elements 1 and 3.
  const auto& range = std::get<IndexAxis::Range>(forward.axes[0].step);
  EXPECT_EQ(range.start, 1u);
  EXPECT_EQ(range.stop, 4u);
  ASSERT_EQ(forward.gathers.size(), 1u);
  EXPECT_EQ(forward.gathers[0].offsets, (std::vector<uint64_t>{0, 2}));
  // For a negative step the range still runs upward, from 1, and the gather offsets {2, 0} list
  // the elements in reverse: 3 and then 1.
  IndexPlan backward = plan({{Item::Slice{0}}}, {5}, {{3, 0, -2}});
  EXPECT_EQ(std::get<IndexAxis::Range>(backward.axes[0].step).start, 1u);
  EXPECT_EQ(backward.gathers[0].offsets, (std::vector<uint64_t>{2, 0}));
  IndexPlan reversed = plan({{Item::Slice{0}}}, {5}, {{kNone, kNone, -1}});
  EXPECT_EQ(reversed.gathers[0].offsets, (std::vector<uint64_t>{4, 3, 2, 1, 0}));
  EXPECT_FALSE(reversed.output_shape);
}

TEST(IndexPlan, NewAxesEllipsisAndIntegers) {
  IndexPlan p = plan({{Item::NewAxis{}}, {Item::Slice{0}}}, {5, 4}, {{1, 3, kNone}});
  // The new axis adds a leading 1. The slice keeps 2 of 5, and the untouched axis keeps 4. A step
  // of 1 needs no gather.
  EXPECT_EQ(p.output_shape, (Shape{1, 2, 4}));
  EXPECT_TRUE(p.gathers.empty());
  // The ellipsis stretches over the first two axes, so the integer lands on the third.
  IndexPlan e = plan({{Item::Ellipsis{}}, {Item::Integer{0}}}, {2, 3, 4});
  ASSERT_EQ(e.axes.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<IndexAxis::Range>(e.axes[1].step));
  EXPECT_EQ(std::get<IndexAxis::Index>(e.axes[2].step).position, 0u);
  IndexPlan empty_ellipsis =
      plan({{Item::Integer{0}}, {Item::Ellipsis{}}, {Item::Integer{-1}}}, {2, 3});
  // Here the ellipsis covers no axis, and -1 on extent 3 becomes position 2.
  EXPECT_EQ(std::get<IndexAxis::Index>(empty_ellipsis.axes[1].step).position, 2u);
  EXPECT_TRUE(plan({}, {2, 3}).axes.empty());
  // A gather's axis counts result axes before new ones are inserted.
  IndexPlan g =
      plan({{Item::Integer{1}}, {Item::NewAxis{}}, {Item::Slice{0}}}, {3, 5}, {{kNone, kNone, 2}});
  EXPECT_EQ(g.gathers[0].axis, 0u);
}

TEST(IndexPlan, ErrorsInCheckOrder) {
  EXPECT_EQ(error_message([] {
              plan({{Item::Ellipsis{}}, {Item::Ellipsis{}}}, {2});
            }),
            "an index can only have a single ellipsis ('...')");
  EXPECT_EQ(error_message([] {
              // The index count is checked before item types, so three items on a rank-2 tensor
              // report the count even though one item is unsupported.
              plan({{Item::Unsupported{}}, {Item::Integer{0}}, {Item::Integer{0}}}, {2, 2});
            }),
            "too many indices for tensor of rank 2: got 3");
  EXPECT_EQ(error_message([] { plan({{Item::Integer{4}}}, {4}); }),
            "index 4 is out of bounds for axis 0 with extent 4");
  EXPECT_EQ(error_message([] { plan({{Item::Integer{-5}}}, {4}); }),
            "index -5 is out of bounds for axis 0 with extent 4");
  EXPECT_EQ(error_message([] {
              // INT64_MIN is printed as given, not after any wrap-around.
              plan({{Item::Integer{0}}, {Item::Integer{INT64_MIN}}}, {4, 4});
            }),
            "index -9223372036854775808 is out of bounds for axis 1 with extent 4");
  EXPECT_EQ(error_message([] {
              // start 2 with stop 2 resolves to a count of 0, which the plan refuses.
              plan({{Item::Slice{0}}}, {4}, {{2, 2, kNone}});
            }),
            "Tensor indexing currently rejects empty slices");
  EXPECT_EQ(error_message([] {
              // The unsupported item is reported before the out-of-range integer 9 that follows
              // it.
              plan({{Item::Unsupported{}}, {Item::Integer{9}}}, {2, 2});
            }),
            "Tensor indexing supports integers, slices, None, and ... only");
  // Bounds failures throw IndexError and unsupported items throw TypeError.
  EXPECT_THROW(plan({{Item::Integer{9}}}, {2}), IndexError);
  EXPECT_THROW(plan({{Item::Unsupported{}}}, {2}), TypeError);
}

TEST(ReshapeArguments, InferOneExtent) {
  // The single -1 is solved from the element count: 6 / 2 = 3.
  EXPECT_EQ(infer_reshape(std::vector<int64_t>{2, -1}, 6), (Shape{2, 3}));
  EXPECT_EQ(infer_reshape(std::vector<int64_t>{-1}, 6), (Shape{6}));
  EXPECT_EQ(infer_reshape(std::vector<int64_t>{0, 6}, 6), (Shape{0, 6}));
  // An empty argument list with size 1 gives a rank-0 shape.
  EXPECT_EQ(infer_reshape(std::vector<int64_t>{}, 1), Shape{});
  EXPECT_EQ(error_message([] {
              infer_reshape(std::vector<int64_t>{4, -1}, 6);
            }),
            "cannot reshape an array of size 6 into shape [4, -1]");
  EXPECT_EQ(error_message([] {
              infer_reshape(std::vector<int64_t>{0, -1}, 6);
            }),
            "cannot reshape an array of size 6 into shape [0, -1]");
  EXPECT_EQ(error_message([] {
              // A product of known extents that overflows is reported as an ordinary size
              // mismatch, with the arguments echoed as given.
              infer_reshape(std::vector<int64_t>{INT64_MAX, INT64_MAX, -1}, 6);
            }),
            "cannot reshape an array of size 6 into shape [9223372036854775807, "
            "9223372036854775807, -1]");
  EXPECT_EQ(error_message([] {
              infer_reshape(std::vector<int64_t>{-1, 2, -1}, 6);
            }),
            "reshape can only infer one dimension (-1)");
  EXPECT_EQ(error_message([] {
              // The negative extent -3 is reported before the two -1 entries that follow it.
              infer_reshape(std::vector<int64_t>{2, -3, -1, -1}, 6);
            }),
            "negative reshape extent -3");
}

TEST(AxisIndices, NormalisedInOrder) {
  // Negative indices wrap against the extent, so -1 becomes 2 for extent 3. Duplicates and order
  // are kept.
  EXPECT_EQ(normalize_axis_indices(std::vector<int64_t>{-1, 0, 2, 0}, 3),
            (std::vector<uint64_t>{2, 0, 2, 0}));
  EXPECT_EQ(error_message([] { normalize_axis_indices(std::vector<int64_t>{}, 3); }),
            "gather/scatter indices must not be empty");
  EXPECT_EQ(error_message([] {
              // The first out-of-range index is reported: 3 comes before -4.
              normalize_axis_indices(std::vector<int64_t>{0, 3, -4}, 3);
            }),
            "index 3 is out of bounds for axis extent 3");
  EXPECT_EQ(error_message([] { normalize_axis_indices(std::vector<int64_t>{-4}, 3); }),
            "index -4 is out of bounds for axis extent 3");
}

}  // namespace
}  // namespace karvel::tensor
