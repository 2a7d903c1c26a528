import pytest

from _karvel import Tensor, bool_, float32


def test_float_conversion():
    assert float(Tensor([1, 1], [2.5])) == 2.5
    assert float(Tensor([1], [1], bool_)) == 1.0
    with pytest.raises(TypeError) as info:
        float(Tensor([2, 2], [1, 2, 3, 4]))
    assert str(info.value) == "only single-element tensors can be converted to a Python float, got shape [2, 2]"


def test_no_integer_conversion():
    # The buffer export must not turn int() into a parse of the element
    # bytes: 6.821320051701325e-38 is stored as the ASCII text "12345678".
    import struct

    digits = struct.unpack("d", b"12345678")[0]
    for tensor in (Tensor([1], [1.0]), Tensor([1], [digits]), Tensor([1], [1], bool_)):
        with pytest.raises(TypeError) as info:
            int(tensor)
        assert str(info.value) == "int() argument must be a string, a bytes-like object or a real number, not 'Tensor'"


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


def test_item_and_tolist():
    import numpy as np  # noqa: F401

    assert Tensor([1, 1, 1], [2.5]).item() == 2.5
    assert Tensor([1], [1], bool_).item() is True
    with pytest.raises(ValueError) as info:
        Tensor([2], [1, 2]).item()
    assert str(info.value) == "item() requires a tensor with exactly one element, got shape [2]"
    assert Tensor([2, 2], [1, 2, 3, 4]).tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert Tensor([], [3]).tolist() == 3.0
    assert Tensor([2], [1, 0], bool_).tolist() == [True, False]


def test_numpy_views_and_array_protocol():
    import numpy as np

    t = Tensor([2, 2], [1, 2, 3, 4], float32)
    a = t.numpy()
    assert a.dtype == np.float32 and a.shape == (2, 2) and not a.flags.writeable
    with pytest.raises(ValueError):
        a[0, 0] = 5
    assert np.shares_memory(a, t.numpy())
    same = t.__array__(np.float32, copy=False)
    assert not same.flags.writeable and same.dtype == np.float32
    copied = t.__array__(copy=True)
    assert copied.flags.writeable and not np.shares_memory(copied, a)
    widened = t.__array__(np.float64)
    assert widened.dtype == np.float64 and widened.flags.writeable
    with pytest.raises(ValueError) as info:
        Tensor([1], [1.0]).__array__(np.float32, copy=False)
    assert str(info.value) == "cannot convert a karvel.float64 tensor to float32 without a copy (copy=False)"
    with pytest.raises(TypeError):
        t.__array__(copy=1)
    assert np.array(Tensor([2], [1, 0], bool_)).dtype == np.bool_
    s = Tensor([2], [1.0, 2.0]).stop_gradient()
    assert np.shares_memory(s.numpy(), s.numpy())


def test_import_statics_and_repr():
    import numpy as np

    assert Tensor._from_buffer([1, 2]) is None
    t = Tensor._from_buffer(np.arange(6.0).reshape(2, 3)[:, ::2])
    assert t.shape == [2, 2] and t.to_flat_list() == [0.0, 2.0, 3.0, 5.0]
    assert Tensor._from_nested([[1, 2], [3, 4]], float32).dtype == float32
    assert Tensor._from_nested([True, False]).dtype == bool_
    with pytest.raises(TypeError):
        Tensor._from_nested([1.0], "f32")
    assert repr(Tensor([2], [1.0, 2.5])) == "Tensor([1. , 2.5], dtype=float64)"
