"""numpy interop both ways through the real `Tensor`: buffer export read by
memoryview and numpy, buffer import from every array numpy can produce,
nested sequences and Python values. numpy is the reference."""

import ctypes
import gc

import numpy as np
import pytest

import _karvel as k

NATIVE_DTYPES = {k.float32: np.float32, k.float64: np.float64, k.bool_: np.bool_}


def numpy_dtype(tensor):
    return NATIVE_DTYPES[tensor.dtype]


# ---- export: Tensor -> memoryview / numpy ----


@pytest.mark.parametrize(
    "dtype, fmt, itemsize",
    [(k.float64, "d", 8), (k.float32, "f", 4), (k.bool_, "?", 1)],
)
def test_memoryview_of_a_tensor(dtype, fmt, itemsize):
    t = k.Tensor([2, 3], [1.0, 0.0, 2.5, -1.0, 0.0, 3.0], dtype)
    view = memoryview(t)
    assert (view.format, view.itemsize, view.shape) == (fmt, itemsize, (2, 3))
    assert view.strides == (3 * itemsize, itemsize)
    assert view.readonly and view.c_contiguous and view.obj is t
    expected = np.array([[1.0, 0.0, 2.5], [-1.0, 0.0, 3.0]]).astype(NATIVE_DTYPES[dtype])
    assert view.tolist() == expected.tolist()


def test_numpy_reads_the_tensor_storage_without_a_copy():
    t = k.Tensor([2, 2], [1.0, 2.0, 3.0, 4.0])
    first, second = np.asarray(t), np.asarray(memoryview(t))
    assert np.shares_memory(first, second)
    assert first.dtype == np.float64 and first.shape == (2, 2)
    assert not first.flags.writeable
    np.testing.assert_array_equal(first, [[1.0, 2.0], [3.0, 4.0]])


def test_scalar_tensor_exports_a_zero_dimensional_buffer():
    view = memoryview(k.Tensor([], [2.5]))
    assert (view.ndim, view.shape, view.strides, view.nbytes) == (0, (), (), 8)
    assert np.asarray(k.Tensor([], [2.5])).shape == ()


def test_writable_export_is_refused():
    t = k.Tensor([2], [1.0, 2.0])
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    with pytest.raises(BufferError) as info:
        get_buffer(t, ctypes.addressof(view), 0x1)  # PyBUF_WRITABLE
    assert str(info.value) == (
        "Tensor buffers are read-only; use numpy.array(tensor) for a writable copy"
    )
    # numpy falls back to a read-only array.
    assert not np.frombuffer(t, dtype=np.float64).flags.writeable


def test_a_view_keeps_the_storage_after_the_tensor_is_dropped():
    t = k.Tensor([3], [1.0, 2.0, 3.0], k.float32)
    view = memoryview(t)
    array = np.asarray(k.Tensor([2], [5.0, 6.0]))
    del t
    gc.collect()
    assert view.tolist() == [1.0, 2.0, 3.0]
    assert array.tolist() == [5.0, 6.0]
    view.release()


# ---- import: buffer -> Tensor ----

SOURCES = [
    (np.float64, k.float64), (np.float32, k.float32), (np.bool_, k.bool_),
    (np.int8, k.float64), (np.uint8, k.float64), (np.int16, k.float64), (np.uint16, k.float64),
    (np.int32, k.float64), (np.uint32, k.float64), (np.int64, k.float64), (np.uint64, k.float64),
]  # fmt: skip


@pytest.mark.parametrize("source, default", SOURCES)
@pytest.mark.parametrize("target", [None, k.float32, k.float64, k.bool_])
def test_from_buffer_round_trips_through_numpy(source, default, target):
    rng = np.random.default_rng(3)
    array = (rng.standard_normal((4, 5)) * 100).astype(source)
    t = k.Tensor._from_buffer(array, target)
    assert t.dtype == (target or default)
    assert t.shape == [4, 5]
    wide = array.astype(np.float64)
    expected = (wide != 0) if t.dtype == k.bool_ else wide.astype(numpy_dtype(t))
    np.testing.assert_array_equal(np.asarray(t), expected)


@pytest.mark.parametrize(
    "make",
    [lambda a: a.T, lambda a: a[:, ::-2], lambda a: np.asfortranarray(a), lambda a: a[1]],
    ids=["transposed", "reversed-strided", "fortran", "row"],
)
def test_non_contiguous_arrays_import_in_row_major_order(make):
    view = make(np.arange(12.0, dtype=np.float32).reshape(3, 4))
    np.testing.assert_array_equal(np.asarray(k.Tensor._from_buffer(view)), view)


def test_from_buffer_of_a_tensor_is_an_independent_copy():
    t = k.Tensor([2], [1.0, 0.0], k.bool_)
    copy = k.Tensor._from_buffer(t)
    assert copy.dtype == k.bool_ and copy.tolist() == [True, False]
    assert not np.shares_memory(np.asarray(copy), np.asarray(t))


def test_bool_bytes_other_than_zero_and_one_are_stored_as_one():
    # numpy keeps whatever byte a uint8 view put there; the tensor holds 0 and
    # 1, so the roads that copy bytes and those that convert them agree.
    raw = np.array([0, 2, 255, 1, 0x80, 0], dtype=np.uint8)
    x = k.Tensor([6], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    select = lambda m, x: k.where(m, x, x * 2.0)
    jitted = k.tensor_jit_fn(select, [("m", [6], k.bool_), ("x", [6])])
    as_float = k.tensor_jit_fn(lambda m: m.astype(k.float64), [("m", [6], k.bool_)])
    for source in (raw.view(np.bool_), raw.view(np.bool_)[::-1]):
        t = k.Tensor._from_buffer(source)
        expected = (source.view(np.uint8) != 0).astype(np.uint8)
        assert t.dtype == k.bool_
        assert np.asarray(t).view(np.uint8).tolist() == expected.tolist()
        assert np.asarray(t.astype(k.float64)).tolist() == expected.astype(np.float64).tolist()
        eager = np.asarray(select(t, x))
        assert eager.tobytes() == np.asarray(jitted({"m": t, "x": x})).tobytes()
        assert eager.tolist() == np.where(expected != 0, [1.0, 2, 3, 4, 5, 6], [2.0, 4, 6, 8, 10, 12]).tolist()
        assert np.asarray(as_float({"m": t})).tolist() == expected.astype(np.float64).tolist()


def test_from_buffer_refusals():
    assert k.Tensor._from_buffer([1.0, 2.0]) is None
    with pytest.raises(TypeError, match=r'^buffer element format ">d" is not in native byte order'):
        k.Tensor._from_buffer(np.zeros(2, dtype=">f8"))
    with pytest.raises(TypeError, match="^float16 data is not supported"):
        k.Tensor._from_buffer(np.zeros(2, dtype=np.float16))
    with pytest.raises(ValueError, match="^tensor extents must be greater than zero$"):
        k.Tensor._from_buffer(np.zeros((2, 0)))
    with pytest.raises(BufferError, match="^buffer contents are insufficiently aligned for f64$"):
        k.Tensor._from_buffer(np.frombuffer(bytes(17), dtype=np.float64, offset=1))
    # The little-endian spelling numpy gives explicit byte orders is accepted.
    assert k.Tensor._from_buffer(np.array([1.5], dtype="<f8")).tolist() == [1.5]


# ---- nested sequences and Python values ----


def test_from_nested_and_back():
    t = k.Tensor._from_nested([[1, 2], (3, 4)])
    assert (t.shape, t.dtype, t.tolist()) == ([2, 2], k.float64, [[1.0, 2.0], [3.0, 4.0]])
    assert k.Tensor._from_nested([True, False]).dtype == k.bool_
    assert k.Tensor._from_nested(3.5).tolist() == 3.5
    assert k.Tensor._from_nested([0.1], k.float32).tolist() == [0.10000000149011612]
    np.testing.assert_array_equal(
        np.asarray(k.Tensor._from_nested(np.arange(6.0).reshape(2, 3).tolist())),
        np.arange(6.0).reshape(2, 3),
    )


def test_from_nested_refuses_a_list_that_contains_itself():
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="^cannot build a tensor from a sequence nested more"):
        k.Tensor._from_nested(looped)


def test_tolist_and_item():
    assert k.Tensor([2], [1.0, 0.0], k.bool_).tolist() == [True, False]
    assert k.Tensor([1, 1], [2.5]).item() == 2.5
    with pytest.raises(ValueError) as info:
        k.Tensor([2, 3], [0.0] * 6).item()
    assert str(info.value) == "item() requires a tensor with exactly one element, got shape [2, 3]"
