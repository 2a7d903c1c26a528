import pytest

from _karvel import Tensor, TensorView, bool_, float32


def grid(shape, dtype=None):
    n = 1
    for e in shape:
        n *= e
    return Tensor(shape, list(range(n)), dtype)


def test_slice_layout_and_repr():
    t = grid([3, 4], float32)
    v = t.slice(1, 0, 2, 2)
    assert isinstance(v, TensorView)
    assert (v.shape, v.strides, v.offset, v.ndim) == ([3, 2], [4, 2], 0, 2)
    assert repr(v) == "TensorView(shape=[3, 2], strides=[4, 2])"
    assert v.to_flat_list() == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]
    w = t.slice(0, 1, 2)
    assert (w.offset, w.shape) == (4, [2, 4])
    x = w.slice(1, 1, 3)
    assert (x.offset, x.shape) == (5, [2, 3])
    assert x.to_flat_list() == [5.0, 6.0, 7.0, 9.0, 10.0, 11.0]


def test_views_compose_and_materialize():
    t = grid([5])
    v = t.slice(0, 1, 2, 2)
    assert (v.strides, v.offset, v.to_flat_list()) == ([2], 1, [1.0, 3.0])
    assert v.slice(0, 1, 1).to_flat_list() == [3.0]
    m = grid([3, 4], float32).slice(1, 1, 2).to_tensor()
    assert m.dtype == float32 and m.shape == [3, 2]
    assert m.to_flat_list() == [1.0, 2.0, 5.0, 6.0, 9.0, 10.0]
    b = Tensor([3], [1, 0, 1], bool_).slice(0, 0, 2)
    assert b.to_flat_list() == [1.0, 0.0] and b.to_tensor().dtype == bool_


@pytest.mark.parametrize(
    "shape, args, message",
    [
        ([], (0, 0, 1), "slice axis 0 is out of bounds for rank 0"),
        ([5], (0, 0, 0), "slice length must be greater than zero"),
        ([5], (0, 0, 1, 0), "slice step must be greater than zero"),
        ([5], (0, 1, 3, 2), "slice start 1, length 3, step 2 is out of bounds for axis 0 with extent 5"),
        ([5], (0, 1, 3, 2**63), "slice bounds overflow usize"),
        ([3, 4], (2, 0, 1), "slice axis 2 is out of bounds for rank 2"),
    ],
)
def test_slice_errors(shape, args, message):
    t = grid(shape) if shape else Tensor([], [1.0])
    with pytest.raises(ValueError) as info:
        t.slice(*args)
    assert str(info.value) == message


def test_step_bounds_and_negative_arguments():
    t = grid([7])
    assert t.slice(0, 0, 3, 3).to_flat_list() == [0.0, 3.0, 6.0]
    assert t.slice(0, 6, 1).to_flat_list() == [6.0]
    with pytest.raises(ValueError):
        t.slice(0, 0, 4, 3)
    with pytest.raises(OverflowError):
        t.slice(0, -1, 1)
