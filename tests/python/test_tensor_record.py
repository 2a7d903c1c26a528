import math
import struct

import pytest

from _karvel import Tensor, TensorView, bool_, dtype, float32, float64


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_rank_zero_and_attributes():
    t = Tensor([], [5.0])
    assert t.shape == [] and t.ndim == 0 and t.dtype == float64
    u = Tensor([2, 3], range(6))
    assert u.shape == [2, 3] and u.ndim == 2
    first = u.shape
    first.append(9)
    assert u.shape == [2, 3] and u.shape is not u.shape
    assert u.dtype == u.dtype and u.dtype is not u.dtype
    assert isinstance(u.dtype, dtype)


@pytest.mark.parametrize(
    "shape, data, message",
    [
        ([2, 0], [], "tensor extents must be greater than zero"),
        ([2, 3], [1, 2, 3], "tensor data length 3 does not match shape [2, 3] with 6 elements"),
        ([2**32, 2**32], [], "tensor element count overflows usize"),
        ([0, 2**63, 4], [], "tensor extents must be greater than zero"),
    ],
)
def test_constructor_value_errors(shape, data, message):
    with pytest.raises(ValueError) as info:
        Tensor(shape, data)
    assert str(info.value) == message


def test_constructor_argument_errors_in_order():
    with pytest.raises(TypeError) as info:
        Tensor([1], [1.0], "float32")
    assert "dtype" in info.value.__notes__[0]
    with pytest.raises(OverflowError):
        Tensor([-1], [1.0])
    with pytest.raises(TypeError) as info:
        Tensor("ab", ["x"], "float32")
    assert "shape" in info.value.__notes__[0]
    with pytest.raises(TypeError) as info:
        Tensor([1], ["x"], "float32")
    assert "data" in info.value.__notes__[0]


def test_dtype_conversion_on_construction():
    b = Tensor([3], [0.5, -0.0, math.nan], dtype=bool_)
    assert b.dtype == bool_ and b.to_flat_list() == [1.0, 0.0, 1.0]
    f = Tensor(shape=[1], data=[0.1], dtype=float32)
    assert f.dtype == float32
    assert f.astype(float64).to_flat_list() == [0.10000000149011612]
    assert Tensor([1], [True], None).dtype == float64


def test_astype_and_hash():
    t = Tensor([2], [1.5, 0.0])
    same = t.astype(float64)
    assert same is not t and same.to_flat_list() == t.to_flat_list()
    assert t.astype(bool_).to_flat_list() == [1.0, 0.0]
    assert t.astype(float32).astype(float64).to_flat_list() == [1.5, 0.0]
    with pytest.raises(TypeError):
        t.astype("float32")
    u = Tensor([2], [1.5, 0.0])
    assert hash(t) == id(t) and hash(u) != hash(t)
    assert Tensor.astype.__text_signature__ == "($self, dtype)"
    assert Tensor.astype.__doc__ == "Converts to `dtype` with round-to-nearest-even (exact for widening)."


def test_class_docstring_and_surface():
    assert Tensor.__doc__.startswith("Eager host tensor with physical storage")
    assert Tensor.__text_signature__ == "(shape, data, dtype=None)"
    with pytest.raises(TypeError):
        len(Tensor([2], [1, 2]))
    with pytest.raises(TypeError):
        TensorView()
