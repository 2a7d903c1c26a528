import pytest

from _karvel import Tensor, bool_, float32


def test_float_conversion():
    assert float(Tensor([1, 1], [2.5])) == 2.5
    assert float(Tensor([1], [1], bool_)) == 1.0
    with pytest.raises(TypeError) as info:
        float(Tensor([2, 2], [1, 2, 3, 4]))
    assert str(info.value) == "only single-element tensors can be converted to a Python float, got shape [2, 2]"
    with pytest.raises(TypeError):
        int(Tensor([1], [1.0]))


def test_truth_value():
    assert bool(Tensor([], [0.0])) is True
    assert bool(Tensor([3], [0, 0, 0], float32)) is True
    assert bool(Tensor([1], [0], bool_)) is False
    assert bool(Tensor([1, 1], [1], bool_)) is True
    with pytest.raises(ValueError) as info:
        bool(Tensor([2], [1, 0], bool_))
    assert str(info.value) == "the truth value of a bool tensor with shape [2] is ambiguous; use .any() or .all()"


def test_to_flat_list():
    assert Tensor([2], [True, False], bool_).to_flat_list() == [1.0, 0.0]
    assert Tensor([], [4]).to_flat_list() == [4.0]
