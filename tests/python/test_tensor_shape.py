import math

import numpy as np
import pytest

from _karvel import Tensor, bool_, float32, float64

BOOL_MSG = "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly with astype"


def vals(t):
    return t.to_flat_list()


def grid(shape, dtype=None):
    return Tensor(shape, list(range(int(np.prod(shape)))), dtype)


# ---- reshape, broadcast_to, transpose ----

def test_reshape_forms_share_storage():
    t = grid([6])
    for r in (t.reshape(2, 3), t.reshape((2, 3)), t.reshape([2, -1])):
        assert r.shape == [2, 3] and vals(r) == vals(t)
    assert t.reshape(-1).shape == [6]
    assert Tensor([1], [3.0]).reshape([]).shape == []


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((4, -1), ValueError, "cannot reshape an array of size 6 into shape [4, -1]"),
        ((0, -1), ValueError, "cannot reshape an array of size 6 into shape [0, -1]"),
        ((-1, -1), ValueError, "reshape can only infer one dimension (-1)"),
        ((2, -2), ValueError, "negative reshape extent -2"),
        ((), TypeError, "reshape expects ints or a single sequence of ints"),
        (("23",), TypeError, "reshape expects ints or a single sequence of ints"),
        ((2, 3.0), TypeError, "reshape expects ints or a single sequence of ints"),
        ((0, 6), ValueError, "tensor extents must be greater than zero"),
        ((4,), ValueError, "cannot reshape tensor with 6 elements to shape [4]"),
    ],
)
def test_reshape_errors(args, kind, message):
    with pytest.raises(kind) as info:
        grid([6]).reshape(*args)
    assert str(info.value) == message


def test_broadcast_and_transpose():
    row = Tensor([3], [1, 2, 3])
    assert vals(row.broadcast_to([2, 3])) == [1, 2, 3, 1, 2, 3]
    for target, message in [([1], "cannot broadcast tensor shape [3] to [1]"), ([4], "cannot broadcast tensor shapes [3] and [4]")]:
        with pytest.raises(ValueError) as info:
            row.broadcast_to(target)
        assert str(info.value) == message
    t = grid([2, 3, 4])
    assert t.T.shape == t.transpose().shape == [4, 3, 2]
    assert vals(t.T) == np.arange(24.0).reshape(2, 3, 4).T.ravel().tolist()
    assert t.transpose((0, -1, 1)).shape == [2, 4, 3]
    assert vals(row.T) == vals(row) and row.T.shape == [3]
    with pytest.raises(ValueError) as info:
        t.transpose([0, 1])
    assert str(info.value) == "transpose axes must have length 3, got 2"
    with pytest.raises(ValueError, match="are not a permutation"):
        t.transpose([0, 0, 1])
    with pytest.raises(TypeError):
        t.transpose("012")


# ---- indexing ----

def test_indexing_against_numpy():
    t = grid([3, 4])
    a = np.arange(12.0).reshape(3, 4)
    keys = [1, (-1, 2), (slice(None), slice(1, 3)), slice(None, None, -1), (slice(None), slice(None, None, 2)),
            (None, 1), None, (Ellipsis, None), (), Ellipsis, (slice(3, 0, -2),), (0, Ellipsis, 1),
            (slice(1, None, 2), slice(-1, None, -3)), (slice(-100, 100),)]
    for key in keys:
        got = t[key]
        expected = a[key]
        assert got.shape == list(expected.shape), key
        assert vals(got) == expected.ravel().tolist(), key
    # An index is read through the index protocol, so True is position 1.
    assert vals(t[True]) == vals(t[1])


def test_index_errors_in_check_order():
    t = grid([3, 4])
    cases = [
        (3, IndexError, "index 3 is out of bounds for axis 0 with extent 3"),
        (-4, IndexError, "index -4 is out of bounds for axis 0 with extent 3"),
        ((0, 0, 0), IndexError, "too many indices for tensor of rank 2: got 3"),
        ((Ellipsis, 0, 0, 0), IndexError, "too many indices for tensor of rank 2: got 3"),
        ((Ellipsis, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')"),
        ((Ellipsis, Ellipsis, 0, 0, 0), IndexError, "an index can only have a single ellipsis ('...')"),
        (slice(1, 1), ValueError, "Tensor indexing currently rejects empty slices"),
        ([0, 1], TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        (0.5, TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        (2**70, TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ((5, 0.5), IndexError, "index 5 is out of bounds for axis 0 with extent 3"),
        ((0.5, 5), TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ((slice(None, None, 0), 9), ValueError, "slice step cannot be zero"),
        ((0, slice(2, 2)), ValueError, "Tensor indexing currently rejects empty slices"),
    ]
    for key, kind, message in cases:
        with pytest.raises(kind) as info:
            t[key]
        assert str(info.value) == message, key


def test_indexing_keeps_dtype_and_weak_flag():
    b = Tensor([4], [1, 0, 0, 1], bool_)
    r = b[::-2]
    assert r.dtype == bool_ and vals(r) == [1.0, 0.0]
    f = grid([4], float32)[1::2]
    assert f.dtype == float32 and vals(f) == [1.0, 3.0]


# ---- reductions ----

def test_reductions_shapes_and_values():
    t = Tensor([2, 3], [1, 2, 3, 4, 5, 6])
    a = np.arange(1.0, 7.0).reshape(2, 3)
    assert t.sum().shape == [] and vals(t.sum()) == [21.0]
    assert t.sum(keepdims=True).shape == [1, 1]
    assert vals(t.sum(axis=-1)) == a.sum(axis=-1).tolist()
    assert t.sum(axis=(0, 1)).shape == [] and t.sum(axis=[1, 0], keepdims=True).shape == [1, 1]
    assert vals(t.mean(axis=[1])) == a.mean(axis=1).tolist()
    assert vals(t.mean(axis=[0, 1])) == [3.5]
    assert t.sum(axis=0, keepdims=True).shape == [1, 3]
    assert vals(t.sum(axis=())) == vals(t) and t.prod(axis=[]).shape == [2, 3]
    mask = Tensor([2], [1, 0], bool_)
    assert vals(mask.sum(axis=())) == [1.0, 0.0] and mask.sum(axis=()).dtype == bool_
    assert vals(t.max(axis=0)) == [4, 5, 6] and vals(t.min()) == [1.0]
    c = Tensor([2, 3, 4], list(range(24)))
    assert vals(c.max(axis=(0, 2))) == np.arange(24.0).reshape(2, 3, 4).max(axis=(0, 2)).tolist()
    assert c.max(axis=(0, 2), keepdims=True).shape == [1, 3, 1]
    assert vals(Tensor([5], [2, 3, 4, 5, 6]).prod()) == [720.0]
    assert vals(Tensor([3], [0, 0, 0]).norm()) == [0.0]
    assert vals(Tensor([2], [3e200, 4e200]).norm())[0] == pytest.approx(5e200)
    assert vals(Tensor([2], [1e-200, 1e-200]).norm())[0] == pytest.approx(math.sqrt(2) * 1e-200)
    assert vals(Tensor([2], [1.0, math.inf]).norm()) == [math.inf]
    assert math.isnan(vals(Tensor([2], [1.0, math.nan]).norm())[0])
    m = Tensor([2, 3], [1, 0, 1, 1, 1, 1], bool_)
    assert vals(m.any()) == [1.0] and vals(m.all()) == [0.0]
    assert vals(Tensor([2], [0, 0], bool_).any()) == [0.0]
    r = m.all(axis=1, keepdims=True)
    assert r.shape == [2, 1] and r.dtype == bool_ and vals(r) == [0.0, 1.0]
    assert t.astype(float32).sum(axis=1).dtype == float32


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda t: t.sum(axis=2), ValueError, "axis 2 is out of bounds for rank 2"),
        (lambda t: t.sum(axis=-3), ValueError, "axis -3 is out of bounds for rank 2"),
        (lambda t: t.mean(axis=(0, -2)), ValueError, "reduction axes must be unique"),
        (lambda t: t.max(axis=(0, 0)), ValueError, "reduction axes must be unique"),
        (lambda t: t.sum(axis="0"), TypeError, "axis must be None, an integer, or a sequence of integers"),
        (lambda t: t.sum(axis=[0.5]), TypeError, "axis must be None, an integer, or a sequence of integers"),
        (lambda t: t.astype(bool_).sum(), ValueError, BOOL_MSG.format("sum")),
        (lambda t: t.astype(bool_).mean(axis=0), ValueError, BOOL_MSG.format("mean_axis")),
        (lambda t: t.astype(bool_).max(axis=()), ValueError, BOOL_MSG.format("max")),
        (lambda t: t.astype(bool_).max(axis=5), ValueError, BOOL_MSG.format("max")),
        (lambda t: t.astype(bool_).norm(), ValueError, BOOL_MSG.format("norm")),
        (lambda t: t.astype(bool_).prod(), ValueError, BOOL_MSG.format("prod")),
        (lambda t: t.astype(float32).any(), ValueError, "any requires bool operands, got dtype f32; build a mask with a comparison or convert explicitly with astype"),
        (lambda t: t.sum(keepdims=1), TypeError, None),
    ],
)
def test_reduction_errors(call, kind, message):
    t = Tensor([2, 3], [1, 2, 3, 4, 5, 6])
    with pytest.raises(kind) as info:
        call(t)
    if message is not None:
        assert str(info.value) == message


# ---- gather, scatter_add, cumsum ----

def test_gather_scatter_cumsum():
    t = Tensor([3, 2], [0, 1, 2, 3, 4, 5])
    assert vals(t.gather([2, 0, 2])) == [4, 5, 0, 1, 4, 5]
    g = t.gather([-1], axis=1)
    assert g.shape == [3, 1] and vals(g) == [1, 3, 5]
    assert Tensor([2], [1, 0], bool_).gather([1]).dtype == bool_
    base = Tensor([3], [0, 0, 0])
    assert vals(base.scatter_add([0, 0, 2], Tensor([3], [1.0, 2.0, 5.0]))) == [3.0, 0.0, 5.0]
    assert Tensor([2], [0, 0], float32).scatter_add([0, 1], Tensor([2], [1, 0], bool_)).dtype == float32
    c = Tensor([2, 2], [1, 2, 3, 4])
    assert c.cumsum().shape == [4] and vals(c.cumsum()) == [1, 3, 6, 10]
    assert vals(c.cumsum(axis=0)) == [1, 2, 4, 6]
    assert vals(c.cumsum(axis=-1, reverse=True)) == [3, 2, 7, 4]
    cases = [
        (lambda: t.gather([]), ValueError, "gather/scatter indices must not be empty"),
        (lambda: t.gather([3]), IndexError, "index 3 is out of bounds for axis extent 3"),
        (lambda: t.gather([0], axis=2), ValueError, "axis 2 is out of bounds for rank 2"),
        (lambda: t.gather("xx", axis=2), ValueError, "axis 2 is out of bounds for rank 2"),
        (lambda: t.gather("01"), TypeError, "indices must be a sequence of integers"),
        (lambda: t.gather([0.5]), TypeError, "indices must be a sequence of integers"),
        (lambda: t.scatter_add([0, 1, 2], Tensor([2, 2], [1, 2, 3, 4])), ValueError,
         "scatter updates shape [2, 2] is incompatible with base shape [3, 2], axis 0, and 3 indices"),
        (lambda: Tensor([2], [1, 0], bool_).scatter_add([0], Tensor([1], [1], bool_)), ValueError, BOOL_MSG.format("scatter_add")),
        (lambda: c.cumsum(axis=2), ValueError, "axis 2 is out of bounds for rank 2"),
        (lambda: c.astype(bool_).cumsum(), ValueError, BOOL_MSG.format("cumsum")),
        (lambda: c.cumsum(reverse=1), TypeError, None),
        (lambda: t.scatter_add([0], 1.0), TypeError, None),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as info:
            call()
        if message is not None:
            assert str(info.value) == message


# ---- linear algebra ----

def test_linear_algebra():
    a = Tensor([2, 2], [2, 0, 0, 4])
    assert vals(a.solve(Tensor([2, 1], [2, 4]))) == [1.0, 1.0]
    tri = Tensor([2, 2], [2, 9, 1, 4])
    b = Tensor([2, 1], [2, 6])
    assert vals(tri.solve_triangular(b)) == [1.0, 1.25]
    np.testing.assert_allclose(vals(tri.solve_triangular(b, lower=False)), np.linalg.solve([[2, 9], [0, 4]], [2, 6]))
    np.testing.assert_allclose(vals(tri.solve_triangular(b, transpose=True)), np.linalg.solve([[2, 1], [0, 4]], [2, 6]))
    np.testing.assert_allclose(vals(Tensor([2, 2], [4, 2, 2, 3]).cholesky()), [2, 0, 1, math.sqrt(2)])
    assert vals(Tensor([2, 3], [1, 2, 3, 4, 5, 6]).tril()) == [1, 0, 0, 4, 5, 0]
    assert vals(Tensor([2, 3], [1, 2, 3, 4, 5, 6]).triu()) == [1, 2, 3, 0, 5, 6]
    assert Tensor([5, 2, 3], list(range(30)))._linalg("svd_s").shape == [5, 2]
    assert Tensor([4, 2], list(range(8)))._linalg("qr_r").shape == [2, 2]
    assert vals(Tensor([2, 2], [1, 1e-13 + 2, 2, 5]).cholesky())[0] == 1.0
    cases = [
        (lambda: a.solve(Tensor([2], [2, 4])), ValueError, "solve requires matrix and right-hand side tensors of the same rank, at least two, got [2, 2] and [2]"),
        (lambda: a.solve(Tensor([3, 1], [1, 2, 3])), ValueError, "solve requires matrix shape [2, 2] and right-hand side shape [3, 1] to agree on rows"),
        (lambda: Tensor([2, 2, 2], [1] * 8).solve(Tensor([1, 2, 1], [1, 2])), ValueError, "solve requires matrix shape [2, 2, 2] and right-hand side shape [1, 2, 1] to have the same batch axes"),
        (lambda: Tensor([2, 2], [1, 2, 2, 4]).solve(b), ValueError, "solve requires a non-singular coefficient matrix"),
        (lambda: Tensor([2, 2], [1, 2, 0, 1]).cholesky(), ValueError, "cholesky requires a symmetric coefficient matrix"),
        (lambda: Tensor([2, 2], [1, 2, 2, 1]).cholesky(), ValueError, "cholesky requires a positive-definite coefficient matrix"),
        (lambda: Tensor([2, 3], [1] * 6).cholesky(), ValueError, "cholesky requires a stack of square matrices [..., n, n], got [2, 3]"),
        (lambda: Tensor([2, 2], [1, 0, 0, 1], bool_).cholesky(), ValueError, "cholesky requires a floating-point tensor"),
        (lambda: Tensor([3], [1, 2, 3]).tril(), ValueError, "triangular projection requires at least rank two, got [3]"),
        (lambda: Tensor([2, 3], [1] * 6)._linalg("det_sign"), ValueError, "det_sign requires a stack of square matrices [..., n, n], got [2, 3]"),
        (lambda: a._linalg("lu"), ValueError, 'unknown linalg kind "lu"'),
        (lambda: a._linalg(3), TypeError, None),
        (lambda: a.solve_triangular(b, lower=1), TypeError, None),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as info:
            call()
        if message is not None:
            assert str(info.value) == message
