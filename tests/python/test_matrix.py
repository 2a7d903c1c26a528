"""The Python class Matrix: its slots, its operand rules and their messages,
and the Matrix arm of the module functions where and concat."""

import math
import struct

import numpy as np
import pytest

import _karvel as k
from _karvel import Matrix


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def test_construction_shape_and_repr():
    assert Matrix([]).shape == (0, 0)
    empty_rows = Matrix([[], []])
    assert empty_rows.shape == (2, 0) and empty_rows.to_list() == [[], []]
    m = Matrix([[1, 2.5, True]])
    assert m.to_list() == [[1.0, 2.5, 1.0]]
    assert all(type(x) is float for x in m.to_list()[0])
    assert repr(m) == str(m) == "Matrix(shape=(1, 3))"
    with pytest.raises(ValueError, match="^ragged matrix rows are not supported$"):
        Matrix([[1, 2], [3]])
    for bad in ["ab", [["a"]], 5, [[1], "x"]]:
        with pytest.raises(TypeError) as info:
            Matrix(bad)
        assert info.value.__notes__ == ["while processing 'rows'"]


def test_class_surface():
    # The docstrings are a text signature with an empty body.
    assert Matrix.__doc__ == "" and Matrix.__text_signature__ == "(rows)"
    assert Matrix.sum.__text_signature__ == "($self, axis=None)"
    assert not Matrix.sum.__doc__
    assert Matrix.reshape.__text_signature__ == "($self, rows, cols)"
    m = Matrix([[1.0]])
    # No rich comparison, hash by identity, no in-place slot, no length.
    assert m != Matrix([[1.0]]) and m == m
    with pytest.raises(TypeError):
        m > 0  # noqa: B015
    with pytest.raises(TypeError):
        len(m)
    with pytest.raises(TypeError):
        +m
    before = m
    m += 1
    assert m is not before and before.to_list() == [[1.0]]
    with pytest.raises(AttributeError):
        m.extra = 1


@pytest.mark.parametrize(
    "op, expected",
    [
        (lambda a, b: a + b, [[11, 12], [21, 22]]),
        (lambda a, b: a - b, [[-9, -8], [-19, -18]]),
        (lambda a, b: a * b, [[10, 20], [20, 40]]),
        (lambda a, b: a.add(b), [[11, 12], [21, 22]]),
        (lambda a, b: a.gt(b), [[0, 0], [0, 0]]),
    ],
)
def test_broadcasting_arithmetic(op, expected):
    a = Matrix([[1, 2]])
    b = Matrix([[10], [20]])
    assert op(a, b).to_list() == expected


def test_broadcast_message_shows_the_operator_twice():
    with pytest.raises(ValueError, match=r"^incompatible \+ shapes: \(1, 2\) \+ \(1, 3\)$"):
        Matrix([[1, 2]]) + Matrix([[1, 2, 3]])
    with pytest.raises(ValueError, match=r"^incompatible / shapes: \(1, 2\) / \(1, 3\)$"):
        Matrix([[1, 2]]) / Matrix([[1, 2, 3]])


def test_numbers_on_either_side():
    m = Matrix([[1, 2], [3, 4]])
    assert (2 - m).to_list() == [[1, 0], [-1, -2]]
    assert (2 + m).to_list() == (m + 2).to_list()
    assert (True * m).to_list() == m.to_list()
    assert m.mul(3).to_list() == [[3, 6], [9, 12]]
    with pytest.raises(TypeError, match="^expected numeric scalar operand$"):
        "a" - m
    with pytest.raises(TypeError, match="^expected Matrix or numeric scalar operand$"):
        m - "a"
    for method in (m.add, m.sub, m.mul, m.gt):
        with pytest.raises(TypeError, match="^expected Matrix or numeric scalar operand$"):
            method("a")
    # An int too large for a float is no number either.
    with pytest.raises(TypeError, match="^expected Matrix or numeric scalar operand$"):
        m + 10**400
    # A class with a reflected operator is not consulted once the matrix is on the left.
    class Other:
        def __radd__(self, other):
            return "reflected"

    with pytest.raises(TypeError, match="^expected Matrix or numeric scalar operand$"):
        m + Other()
    # No reflected division, power or matrix product.
    for op in (lambda: 1 / m, lambda: 2**m, lambda: 3 @ m, lambda: m @ 3):
        with pytest.raises(TypeError, match="unsupported operand"):
            op()
    with pytest.raises(TypeError) as info:
        m.matmul(3)
    assert info.value.__notes__ == ["while processing 'rhs'"]


def test_division():
    m = Matrix([[1, 2]])
    assert (m / 4).to_list() == [[0.25, 0.5]]
    # A product by the rounded reciprocal.
    assert bits((Matrix([[5.0]]) / 3).to_list()[0][0]) == bits(5.0 * (1.0 / 3.0))
    for zero in (0, 0.0, -0.0, False):
        with pytest.raises(ValueError, match="^division by zero scalar is not supported$"):
            m / zero
    with pytest.raises(ValueError, match="^division by zero is not supported$"):
        m / Matrix([[0.0]])
    with pytest.raises(TypeError, match="^expected Matrix or numeric scalar divisor$"):
        m / "x"
    assert math.isnan((m / float("nan")).to_list()[0][0])
    assert [bits(x) for x in (Matrix([[1.0, -1.0]]) / float("inf")).to_list()[0]] == [
        bits(0.0),
        bits(-0.0),
    ]


def test_division_by_a_tiny_number_divides_directly():
    assert (Matrix([[1e-300]]) / 1e-310).to_list() == [[1e-300 / 1e-310]]
    assert (Matrix([[0.0]]) / 1e-310).to_list() == [[0.0]]


def test_power():
    nan = float("nan")
    m = Matrix([[1.5, nan]])
    assert (m**0).to_list() == [[1.0, 1.0]]
    assert (m**True).to_list()[0][0] == 1.5
    x = 1.1
    assert (Matrix([[x]]) ** 3).to_list() == [[(x * x) * x]]
    assert (Matrix([[4.0]]) ** 2.0).to_list() == [[16.0]]
    assert (Matrix([[4.0]]) ** -1).to_list() == [[0.25]]
    assert (Matrix([[2.0]]) ** 4294967296).to_list() == [[math.inf]]
    assert (Matrix([[-1.0]]) ** 4294967295).to_list() == [[-1.0]]
    assert pow(Matrix([[2.0]]), 3, None).to_list() == [[8.0]]
    with pytest.raises(TypeError, match="^modulo argument is not supported for Matrix power$"):
        pow(Matrix([[2.0]]), "x", 5)
    with pytest.raises(TypeError, match="^expected numeric scalar exponent$"):
        Matrix([[2.0]]) ** "x"


def test_negation_and_reductions():
    assert bits((-Matrix([[0.0]])).to_list()[0][0]) == bits(-0.0)
    empty = Matrix([[], []])
    assert bits(empty.sum().to_list()[0][0]) == bits(-0.0)
    assert math.isnan(Matrix([]).mean().to_list()[0][0])
    m = Matrix([[1, 2, 4], [3, 5, 7]])
    assert m.sum().to_list() == [[22.0]]
    assert m.sum(axis=0).to_list() == [[4, 7, 11]]
    assert m.mean(1).to_list() == [[7.0 * (1.0 / 3.0)], [15.0 * (1.0 / 3.0)]]
    # The whole mean is a true division.
    assert Matrix([[0.1, 0.2, 0.4]]).mean().to_list() == [[(0.1 + 0.2 + 0.4) / 3]]
    with pytest.raises(ValueError, match="^division by zero scalar is not supported$"):
        Matrix([[], []]).transpose().mean(axis=0)
    with pytest.raises(ValueError, match="^axis must be 0 or 1, got 2$"):
        m.sum(axis=2)
    with pytest.raises(OverflowError):
        m.sum(axis=-1)
    with pytest.raises(TypeError) as info:
        m.mean(axis=0.0)
    assert info.value.__notes__ == ["while processing 'axis'"]


def test_elementwise_functions_against_numpy():
    values = [[0.5, -0.25, 2.0], [1e-3, 3.0, -0.0]]
    m = Matrix(values)
    a = np.array(values)
    for name in ("tanh", "exp", "sin", "cos"):
        assert getattr(m, name)().to_list() == getattr(np, name)(a).tolist()
    with np.errstate(all="ignore"):
        assert np.array_equal(m.log().to_list(), np.log(a), equal_nan=True)
        assert np.array_equal(m.sqrt().to_list(), np.sqrt(a), equal_nan=True)
    assert bits(m.sqrt().to_list()[1][2]) == bits(-0.0)


def test_shape_methods_and_matmul():
    m = Matrix([[1, 2, 3], [4, 5, 6]])
    assert m.T.to_list() == m.transpose().to_list() == [[1, 4], [2, 5], [3, 6]]
    assert m.reshape(3, 2).to_list() == [[1, 2], [3, 4], [5, 6]]
    with pytest.raises(ValueError, match=r"^cannot reshape matrix with 6 elements to \(4, 2\)$"):
        m.reshape(4, 2)
    with pytest.raises(OverflowError):
        m.reshape(-1, 6)
    assert (m @ m.T).to_list() == (np.array(m.to_list()) @ np.array(m.T.to_list())).tolist()
    with pytest.raises(ValueError, match=r"^incompatible matmul shapes: \(2, 3\) x \(2, 3\)$"):
        m @ m


def test_where_and_concat_of_matrices():
    mask = Matrix([[1.0, 0.0], [float("nan"), -0.0]])
    chosen = k.where(mask, Matrix([[1, 2], [3, 4]]), Matrix([[9]]))
    assert isinstance(chosen, Matrix) and chosen.to_list() == [[1, 9], [3, 9]]
    assert k.concat([Matrix([[1]]), Matrix([[2, 3]])], 1).to_list() == [[1, 2, 3]]
    assert k.concat((Matrix([[1, 2]]), Matrix([[3, 4]])), 0).shape == (2, 2)
    with pytest.raises(ValueError, match="^concat requires at least one matrix$"):
        k.concat([], 0)
    with pytest.raises(ValueError, match="^concat axis 0 requires matching column counts$"):
        k.concat([Matrix([[1]]), Matrix([[2, 3]])], 0)
    with pytest.raises(TypeError, match="^where expects three Matrix or TraceMatrix"):
        k.where(mask, mask, 1.0)
    with pytest.raises(TypeError, match="^concat expects a sequence containing only"):
        k.concat([Matrix([[1]]), 1.0], 0)
