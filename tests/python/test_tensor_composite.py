import math

import pytest

from _karvel import Tensor, bool_, float32, float64

BOOL_MSG = "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly with astype"


def vals(t):
    return t.to_flat_list()


def signs(xs):
    return [math.copysign(1.0, x) for x in xs]


def test_values_and_signed_zeros():
    x = Tensor([5], [-0.0, -math.inf, math.nan, -2.0, 3.0])
    a = vals(x.abs())
    assert a[0] == 0.0 and signs(a)[0] == 1.0 and a[1] == math.inf and math.isnan(a[2])
    r = vals(x.relu())
    assert signs(r)[:1] == [1.0] and math.isnan(r[2]) and r[3:] == [0.0, 3.0]
    s = vals(Tensor([5], [0.0, math.inf, -math.inf, 1000.0, -1000.0]).sigmoid())
    assert s == [0.5, 1.0, 0.0, 1.0, 0.0]
    assert math.isnan(vals(Tensor([1], [math.nan]).sigmoid())[0])
    sp = vals(Tensor([4], [0.0, math.inf, -math.inf, 1000.0]).softplus())
    assert sp == [math.log(2.0), math.inf, 0.0, 1000.0]
    assert vals(Tensor([1], [-1000.0]).softplus()) == [0.0]
    m = vals(Tensor([2], [0.0, -0.0]).maximum(Tensor([2], [-0.0, 0.0])))
    assert signs(m) == [-1.0, 1.0]
    assert signs(vals(Tensor([2], [0.0, -0.0]).minimum(Tensor([2], [-0.0, 0.0])))) == [-1.0, 1.0]
    nan = vals(Tensor([3], [math.nan, 1.0, math.nan]).maximum(Tensor([3], [1.0, math.nan, math.nan])))
    assert all(math.isnan(v) for v in nan)
    assert vals(Tensor([3], [1.0, 2.0, 3.0]).maximum(2)) == [2.0, 2.0, 3.0]
    assert vals(Tensor([2], [0.5, 2.0]).minimum(True)) == [0.5, 1.0]


def test_repeated_calls_give_the_same_results():
    xs = [Tensor([3, 4], [i * 0.5 - 3 for i in range(12)], dtype) for dtype in (float32, float64)]
    for x in xs:
        for name in ("abs", "relu", "sigmoid", "softplus"):
            first, second = getattr(x, name)(), getattr(x, name)()
            assert first.dtype == x.dtype and vals(first) == vals(second)
        other = x * 0.5
        assert vals(x.maximum(other)) == vals(x.maximum(other))
    # A second tensor of the same signature reuses the kernel with its own values.
    y = Tensor([3, 4], [1.0] * 12, float32)
    assert vals(y.sigmoid()) == [vals(xs[0].sigmoid())[8]] * 12


def test_dtypes_shapes_and_errors():
    b = Tensor([2], [1, 0], bool_)
    r = b.maximum(0.5)
    assert r.dtype == float64 and vals(r) == [1.0, 0.5]
    assert Tensor([3, 1], [1, 2, 3]).maximum(Tensor([4], [0, 1, 2, 3])).shape == [3, 4]
    assert Tensor([], [1.0]).abs().shape == []
    assert Tensor([2], [1.0, 2.0], float32).maximum(Tensor([1], [1.5], float32)).dtype == float32
    cases = [
        (lambda: b.abs(), ValueError, BOOL_MSG.format("abs")),
        (lambda: b.relu(), ValueError, BOOL_MSG.format("relu")),
        (lambda: b.sigmoid(), ValueError, BOOL_MSG.format("sigmoid")),
        (lambda: b.softplus(), ValueError, BOOL_MSG.format("softplus")),
        (lambda: b.maximum(b), ValueError, BOOL_MSG.format("greater")),
        (lambda: Tensor([1], [1], float32).maximum(Tensor([1], [1])), ValueError,
         "greater operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype"),
        (lambda: Tensor([1], [1], float32).minimum(Tensor([1], [1])), ValueError,
         "greater operands have mismatched dtypes f64 and f32; convert one of them explicitly with astype"),
        (lambda: Tensor([2], [1, 2]).maximum(Tensor([3], [1, 2, 3])), ValueError, "cannot broadcast tensor shapes [2] and [3]"),
        (lambda: Tensor([1], [1]).maximum([1]), TypeError, "expected Tensor or numeric scalar operand"),
        (lambda: Tensor([1], [1]).minimum("a"), TypeError, "expected Tensor or numeric scalar operand"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError):
        abs(Tensor([1], [1.0]))
