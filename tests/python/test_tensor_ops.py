import math
import struct

import numpy as np
import pytest

from _karvel import Tensor, bool_, float32, float64

BOOL_MSG = "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly with astype"
MASK_MSG = "{} requires bool operands, got dtype {}; build a mask with a comparison or convert explicitly with astype"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def vals(t):
    return t.to_flat_list()


def test_arithmetic_methods_operators_and_reflection():
    t = Tensor([3], [1.0, 2.0, 4.0])
    assert vals(t + 1) == vals(t.add(1)) == vals(1 + t) == [2.0, 3.0, 5.0]
    assert vals(2 - t) == [1.0, 0.0, -2.0] and vals(t - 2) == [-1.0, 0.0, 2.0]
    assert vals(2 / t) == [2.0, 1.0, 0.5] and vals(t / 2) == [0.5, 1.0, 2.0]
    assert vals(t * True) == vals(t)
    assert vals(Tensor([2], [1.0, 0.0]) / 0.0)[0] == math.inf
    assert math.isnan(vals(Tensor([1], [0.0]) / 0.0)[0])
    u = t
    u += 1
    assert u is not t and vals(t) == [1.0, 2.0, 4.0]
    assert vals(t * np.float64(2.0)) == [2.0, 4.0, 8.0]
    assert vals(t + np.array(1.0)) == [2.0, 3.0, 5.0]


def test_float32_with_numbers_stays_float32():
    f = Tensor([2], [1.0, 2.0], float32)
    r = f + 0.1
    assert r.dtype == float32 and vals(r) == [f32(1.0 + f32(0.1)), f32(2.0 + f32(0.1))]
    assert (0.1 + f).dtype == float32
    # A strong float32 result is not weak: adding a float64 tensor is refused.
    with pytest.raises(ValueError, match="mismatched dtypes f32 and f64"):
        r + Tensor([2], [1.0, 1.0])


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda t: t + "a", TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: "a" - t, TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: t - [1], TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: t / "a", TypeError, "expected Tensor or numeric scalar divisor"),
        (lambda t: t.div("a"), TypeError, "expected Tensor or numeric scalar divisor"),
        (lambda t: "a" / t, TypeError, "expected Tensor or numeric scalar dividend"),
        (lambda t: t + 2**2000, TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: t + np.array([1.0, 2.0]), TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: pow(t, 2, 3), TypeError, "modulo argument is not supported for Tensor power"),
        (lambda t: pow(2, t, 3), TypeError, "modulo argument is not supported for Tensor power"),
        (lambda t: t ** "a", TypeError, "expected a Tensor or numeric scalar exponent"),
        (lambda t: "a" ** t, TypeError, "expected a numeric scalar base"),
        (lambda t: t ** 2147483648, ValueError, "powi exponent must fit in a signed 32-bit integer"),
        (lambda t: t.matmul(2), TypeError, "matmul expects a Tensor operand, got int"),
        (lambda t: t.matmul(1.5), TypeError, "matmul expects a Tensor operand, got float"),
        (lambda t: t.logical_and(True), TypeError, "logical_and expects a Tensor operand, got bool"),
        (lambda t: t.logical_or(1), TypeError, "logical_or expects a Tensor operand, got int"),
        (lambda t: t.solve(1.5), TypeError, "solve expects a Tensor operand, got float"),
        (lambda t: t + Tensor([2], [1, 2]), ValueError, "cannot broadcast tensor shapes [3] and [2]"),
        (lambda t: t.astype(float32) + t, ValueError, "add operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype"),
        (lambda t: t.reshape(1, 3).astype(float32).matmul(Tensor([3, 1], [1, 1, 1])), ValueError, "matmul operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype"),
        (lambda t: -t.astype(bool_), ValueError, BOOL_MSG.format("negative")),
        (lambda t: t.astype(bool_).fmod(2), ValueError, BOOL_MSG.format("fmod")),
        (lambda t: t.astype(bool_).atan2(2), ValueError, BOOL_MSG.format("atan2")),
        (lambda t: t.fmod("a"), TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: t.gt("a"), TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: t.less(None), TypeError, "expected Tensor or numeric scalar operand"),
        (lambda t: t.astype(bool_).cos(), ValueError, "cos requires a floating-point tensor, got bool"),
    ],
)
def test_operand_errors(call, kind, message):
    t = Tensor([3], [1.0, 2.0, 4.0])
    with pytest.raises(kind) as info:
        call(t)
    if kind is ValueError and "requires a floating-point tensor" in message:
        assert "cos" in str(info.value)
    else:
        assert str(info.value) == message


def test_operators_that_decline():
    t = Tensor([2], [1.0, 2.0])
    for op in (lambda: t @ 2, lambda: t & 1, lambda: t | 1, lambda: 1 & t, lambda: +t, lambda: abs(t), lambda: t // 2, lambda: t % 2):
        with pytest.raises(TypeError):
            op()


def test_powers():
    t = Tensor([3], [1.5, -2.0, 3.0])
    assert vals(t ** 2) == vals(t ** 2.0) == [2.25, 4.0, 9.0]
    assert vals(t ** True) == vals(t)
    assert vals(t ** -1) == [1 / 1.5, -0.5, 1 / 3.0]
    assert vals(Tensor([1], [2.0]) ** 4294967296) == [math.inf]
    assert vals(2 ** Tensor([2], [3.0, 0.5])) == [8.0, 2 ** 0.5]
    assert vals(t ** Tensor([3], [2.0, 2.0, 2.0])) == [2.25, 4.0, 9.0]
    assert vals(Tensor([1], [2.0]).powi(3)) == [8.0]
    with pytest.raises(OverflowError):
        t.powi(-1)
    with pytest.raises(ValueError, match="powi exponent must fit in a signed 32-bit integer"):
        t.powi(2147483648)


def test_negation_and_stop_gradient():
    z = -Tensor([2], [0.0, math.inf])
    assert [math.copysign(1.0, x) for x in vals(z)] == [-1.0, -1.0]
    f = -Tensor([1], [2.0], float32)
    assert f.dtype == float32 and vals(f) == [-2.0]
    t = Tensor([2], [1.0, 2.0])
    s = t.stop_gradient()
    assert s is not t and vals(s) == vals(t) and s.dtype == t.dtype


def test_comparisons():
    t = Tensor([3], [1.0, math.nan, 3.0], float32)
    g = t.gt(2.0)
    assert g.dtype == float32 and vals(g) == [0.0, 0.0, 1.0]
    b = t.greater(2.0)
    assert b.dtype == bool_ and vals(b) == [0.0, 0.0, 1.0]
    assert vals(t > 2) == vals(2 < t) == vals(b)
    assert vals(t >= 3) == [0.0, 0.0, 1.0] and vals(t <= 1) == [1.0, 0.0, 0.0]
    assert vals(t.not_equal(t)) == [0.0, 1.0, 0.0]
    assert vals(Tensor([1], [0.1], float32).equal(0.1)) == [1.0]
    mask = Tensor([2], [1, 0], bool_)
    assert vals(mask.equal(mask)) == [1.0, 1.0] and vals(mask.not_equal(mask)) == [0.0, 0.0]
    assert vals(mask.less(1)) == [0.0, 1.0]
    with pytest.raises(ValueError, match="greater is not defined for bool tensors"):
        mask.gt(mask)
    other = Tensor([3], [1.0, math.nan, 3.0], float32)
    assert (t == t) is True and (t == other) is False
    assert (t != other) is True and (t != t) is False
    with pytest.raises(ValueError, match="greater operands have mismatched dtypes f32 and f64"):
        t.greater(Tensor([3], [1, 2, 3]))


def test_logic_and_classification():
    a = Tensor([3], [1, 1, 0], bool_)
    b = Tensor([3], [1, 0, 0], bool_)
    assert vals(a & b) == vals(a.logical_and(b)) == [1.0, 0.0, 0.0]
    assert vals(a | b) == vals(a.logical_or(b)) == [1.0, 1.0, 0.0]
    assert vals(~a) == vals(a.logical_not()) == [0.0, 0.0, 1.0]
    assert vals(a.logical_and(a)) == vals(a)
    f = Tensor([3], [1.0, math.nan, math.inf])
    assert vals(f.isnan()) == [0.0, 1.0, 0.0] and vals(f.isfinite()) == [1.0, 0.0, 0.0]
    for call, message in [
        (lambda: f & a, MASK_MSG.format("logical_and", "f64")),
        (lambda: ~f, MASK_MSG.format("logical_not", "f64")),
        (lambda: a.isnan(), "isnan requires a floating operand, got dtype bool"),
        (lambda: a.isfinite(), "isfinite requires a floating operand, got dtype bool"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_elementwise_math_against_numpy():
    x = np.array([0.5, 1.5, 2.5, -0.5, 0.25, 0.75])
    t = Tensor([2, 3], x.tolist())
    names = ["exp", "log1p", "expm1", "sin", "cos", "tanh", "tan", "arctan", "sinh", "cosh", "arcsinh", "cbrt", "floor", "ceil"]
    for name in names:
        np.testing.assert_allclose(vals(getattr(t, name)()), getattr(np, name)(x), rtol=1e-14, err_msg=name)
    assert vals(Tensor([4], [0.5, 1.5, 2.5, -0.5]).round()) == [0.0, 2.0, 2.0, -0.0]
    logs = vals(Tensor([2], [0.0, -1.0]).log())
    assert logs[0] == -math.inf and math.isnan(logs[1])
    assert math.isnan(vals(Tensor([1], [0.5]).arccosh())[0])
    assert vals(Tensor([2], [5.5, -5.5]).fmod(2)) == [1.5, -1.5]
    assert vals(Tensor([1], [1.0]).atan2(0.0)) == [math.pi / 2]
    assert vals(Tensor([1], [0.0]).atan2(-1.0)) == [math.pi]
    assert vals(Tensor([1], [4.0]).sqrt()) == [2.0] and math.isnan(vals(Tensor([1], [-1.0]).sqrt())[0])
    assert Tensor([1], [1.0], float32).exp().dtype == float32


def test_matmul_and_broadcasting():
    a = Tensor([2, 3], range(6))
    b = Tensor([3, 2], range(6))
    np.testing.assert_array_equal(np.array(vals(a @ b)), (np.arange(6.0).reshape(2, 3) @ np.arange(6.0).reshape(3, 2)).ravel())
    assert vals(a + Tensor([3], [1, 1, 1])) == [1, 2, 3, 4, 5, 6]
    s = Tensor([1], [10.0])
    assert vals(a + s)[0] == 10.0
