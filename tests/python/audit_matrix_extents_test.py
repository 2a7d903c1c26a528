"""Matrices and traces whose shapes have no elements but a huge extent: every
road finishes at once with the right shape, results too large to hold are
MemoryErrors, and extents that would wrap around are refused."""

import pytest

import _karvel as k
from _karvel import Matrix

HUGE = 2**63


def tall():
    return Matrix([]).reshape(HUGE, 0)


def test_matrix_operations_on_no_elements_finish_at_once():
    a = tall()
    for result in (a + 1, 2 - a, a * a, a / 3.0, a**70, -a, a.gt(0)):
        assert result.shape == (HUGE, 0)
    assert a.sum(axis=0).shape == (1, 0)
    assert a.T.shape == (0, HUGE)
    assert (a @ Matrix([])).shape == (HUGE, 0)
    assert k.concat([a.T, a.T], 0).shape == (0, HUGE)
    with pytest.raises(MemoryError):
        a.sum(axis=1)
    with pytest.raises(MemoryError):
        a.to_list()
    with pytest.raises(MemoryError):
        a.T.sum(axis=0)
    with pytest.raises(ValueError, match="^division by zero scalar is not supported$"):
        a.T.mean(axis=0)
    with pytest.raises(ValueError, match="^concat extent along axis 0 overflows$"):
        k.concat([a, a], 0)


def test_trace_roads_on_no_elements_finish_at_once():
    spec = [("x", (HUGE, 0))]
    values = {"x": tall()}

    def f(x):
        return ((x * 2.0 + 1.0).tanh() / x).sum()

    assert k.jit(spec)(f)(values).to_list() == [[-0.0]]
    gradient = k.grad(f, spec, values, Matrix([[1.0]]))
    assert gradient["x"].shape == (HUGE, 0)
    value, tangent = k.jvp_fn(f, spec)(values, values)
    assert (value.to_list(), tangent.to_list()) == ([[-0.0]], [[-0.0]])
    assert k.jacobian_fn(f, spec)(values).shape == (1, 0)
    with pytest.raises(ValueError, match="^concat extent along axis 0 overflows$"):
        k.trace(lambda x: k.concat([x, x], 0), spec)
