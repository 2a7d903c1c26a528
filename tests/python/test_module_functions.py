import inspect

import pytest

import _karvel as k

COMPARISONS = ["greater", "greater_equal", "less", "less_equal", "equal", "not_equal"]
LOGICAL = ["logical_and", "logical_or"]
UNARY = ["logical_not", "isnan", "isfinite"]


def tensor(values, dtype=None):
    return k.Tensor([len(values)], values, dtype)


def test_signatures_are_the_docstrings_first_line():
    for name in COMPARISONS + LOGICAL:
        function = getattr(k, name)
        assert str(inspect.signature(function)) == "(lhs, rhs)"
        assert function.__doc__ is None  # nothing after the signature
    for name in UNARY:
        assert str(inspect.signature(getattr(k, name))) == "(value)"


@pytest.mark.parametrize("name", COMPARISONS + LOGICAL)
def test_two_operand_functions_need_a_tensor_operand(name):
    view = tensor([1.0, 2.0]).slice(0, 0, 1)
    for lhs, rhs in [(1.0, 2.0), (view, 1.0), (1.0, view), ([1.0], 1.0), ("a", None)]:
        with pytest.raises(TypeError) as info:
            getattr(k, name)(lhs, rhs)
        assert str(info.value) == f"{name} expects a Tensor or TraceTensor operand"


@pytest.mark.parametrize("name", LOGICAL)
def test_logical_functions_do_not_mirror(name):
    with pytest.raises(TypeError) as info:
        getattr(k, name)(True, tensor([1.0], k.bool_))
    assert str(info.value) == f"{name} expects a Tensor or TraceTensor operand"


@pytest.mark.parametrize("name", UNARY)
def test_unary_functions_need_a_tensor_operand(name):
    for value in (1.0, float("nan"), tensor([1.0]).slice(0, 0, 1), None):
        with pytest.raises(TypeError) as info:
            getattr(k, name)(value)
        assert str(info.value) == f"{name} expects a Tensor or TraceTensor operand"


def test_argument_parsing_comes_first():
    with pytest.raises(TypeError):
        k.greater(tensor([1.0]))
    with pytest.raises(TypeError):
        k.isnan(tensor([1.0]), 2)
    with pytest.raises(TypeError):
        k.less(lhs=tensor([1.0]), other=2.0)
