"""Buffer import, nested sequences, Python values and buffer export, through
the test hooks of the binding test extension. numpy is the reference.

Imports come back as (shape, dtype code, values as floats, storage address);
dtype codes: 0 float32, 1 float64, 2 bool."""

import gc
import math
import struct

import numpy as np
import pytest

import _karvel_binding_test as bt

F32, F64, BOOL = 0, 1, 2
NUMPY_OF = {F32: np.float32, F64: np.float64, BOOL: np.bool_}

PyBUF_SIMPLE = 0
PyBUF_WRITABLE = 0x1
PyBUF_FORMAT = 0x4
PyBUF_ND = 0x8
PyBUF_STRIDES = 0x10 | PyBUF_ND
PyBUF_F_CONTIGUOUS = 0x40 | PyBUF_STRIDES
PyBUF_C_CONTIGUOUS = 0x20 | PyBUF_STRIDES

BYTE_ORDER_MESSAGE = (
    "buffer element format {} is not in native byte order; convert it first, for example with "
    'numpy.asarray(a, dtype=a.dtype.newbyteorder("="))'
)
UNSUPPORTED_MESSAGE = (
    "unsupported buffer element format {}; karvel accepts float64, float32, bool, and integer "
    "data in native byte order"
)


def imported(value, dtype=None):
    result = bt.from_buffer(value, dtype)
    assert result is not None
    shape, code, values, _ = result
    return shape, code, values


def reference(array, code):
    """The values numpy gives when the elements are widened to float64 first
    and then stored in the target dtype."""
    wide = np.asarray(array).astype(np.float64)
    if code == BOOL:
        return (wide != 0).astype(np.float64).ravel().tolist()
    return wide.astype(NUMPY_OF[code]).astype(np.float64).ravel().tolist()


# ---- buffer import ----

SOURCE_DTYPES = [
    np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
    np.float32, np.float64, np.bool_,
]  # fmt: skip
DEFAULT_CODE = {np.float32: F32, np.bool_: BOOL}


@pytest.mark.parametrize("source", SOURCE_DTYPES)
@pytest.mark.parametrize("target", [None, F32, F64, BOOL])
def test_every_accepted_source_type_converts_like_numpy(source, target):
    rng = np.random.default_rng(7)
    if source is np.bool_:
        array = rng.integers(0, 2, size=(3, 4)).astype(np.bool_)
    elif np.issubdtype(source, np.integer):
        info = np.iinfo(source)
        array = rng.integers(info.min, info.max, size=(3, 4), dtype=source, endpoint=True)
        array[0, :3] = [0, info.max, info.min]
    else:
        array = (rng.standard_normal((3, 4)) * 1e3).astype(source)
        array[0, :3] = [0.0, np.nan, -np.inf]
    shape, code, values = imported(array, target)
    expected_code = DEFAULT_CODE.get(source, F64) if target is None else target
    assert (shape, code) == ([3, 4], expected_code)
    np.testing.assert_array_equal(values, reference(array, expected_code))


def test_64_bit_integers_round_to_float64_first():
    big = np.array([2**53 + 1, 2**63 - 1, 2**24 + 1], dtype=np.int64)
    assert imported(big)[2] == [2.0**53, 2.0**63, 2.0**24 + 1]
    # To float32 the value is rounded twice: first to float64, then to float32.
    tricky = np.array([2**53 + 2**29 + 1], dtype=np.int64)  # float64: 2**53 + 2**29, a float32 tie
    once = float(np.float32(np.float64(tricky[0])))
    assert imported(tricky, F32)[2] == [once]
    assert imported(np.array([2**64 - 1], dtype=np.uint64))[2] == [2.0**64]


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.T,
        lambda a: a[:, ::2],
        lambda a: a[::-1, 1:],
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(np.float32).T,
        lambda a: a.astype(np.int16)[::2].T,
        lambda a: (a > 5).T,
    ],
    ids=["transposed", "strided", "reversed", "fortran", "f32-transposed", "i16", "bool"],
)
def test_non_contiguous_buffers_read_in_row_major_order(make):
    view = make(np.arange(12.0).reshape(3, 4))
    shape, code, values = imported(view)
    assert shape == list(view.shape)
    assert values == np.asarray(view, dtype=np.float64).ravel().tolist()


def test_zero_dimensional_buffers_give_scalars():
    assert imported(np.array(3.5)) == ([], F64, [3.5])
    assert imported(np.array(True)) == ([], BOOL, [1.0])
    assert imported(np.array(7, dtype=np.int16), F32) == ([], F32, [7.0])
    assert imported(np.float32(0.1)) == ([], F32, [float(np.float32(0.1))])
    # The one-element view is made with memoryview.cast, which refuses a
    # non-native format before any check of the import itself.
    with pytest.raises(ValueError, match="memoryview: destination format"):
        bt.from_buffer(np.array(1.0, dtype=">f8"))


def test_bytes_and_other_exporters():
    assert imported(b"ab") == ([2], F64, [97.0, 98.0])
    assert imported(bytearray(b"\x00\x05"), BOOL) == ([2], BOOL, [0.0, 1.0])
    assert imported(memoryview(b"\x01\x02\x03\x04").cast("i")) == (
        [1],
        F64,
        [float(struct.unpack("i", b"\x01\x02\x03\x04")[0])],
    )
    import array

    assert imported(array.array("l", [-1, 2])) == ([2], F64, [-1.0, 2.0])


def test_objects_without_a_buffer_give_no_result():
    for value in ([1.0, 2.0], 3.0, "text", None, object()):
        assert bt.from_buffer(value) is None


def test_an_import_is_a_private_copy():
    array = np.arange(4.0)
    _, _, values, address = bt.from_buffer(array)
    assert address != array.ctypes.data
    array[0] = 99.0
    assert values[0] == 0.0


@pytest.mark.parametrize(
    "array",
    [np.zeros((0,)), np.zeros((2, 0)), np.zeros((0, 3), dtype=np.int32), np.zeros(0, dtype=bool)],
)
def test_zero_extents_are_refused(array):
    with pytest.raises(ValueError) as info:
        bt.from_buffer(array)
    assert str(info.value) == "tensor extents must be greater than zero"


@pytest.mark.parametrize(
    "fmt, size, expected",
    [
        (">d", 8, BYTE_ORDER_MESSAGE.format('">d"')),
        ("!i", 4, BYTE_ORDER_MESSAGE.format('"!i"')),
        (">B", 1, BYTE_ORDER_MESSAGE.format('">B"')),
        (">?", 1, BYTE_ORDER_MESSAGE.format('">?"')),
        (">2d", 16, UNSUPPORTED_MESSAGE.format('">2d"')),
        ("Zd", 16, UNSUPPORTED_MESSAGE.format('"Zd"')),
        ("2f", 8, UNSUPPORTED_MESSAGE.format('"2f"')),
        ("<n", 8, UNSUPPORTED_MESSAGE.format('"<n"')),  # n exists only in native form
        ('x"\\', 1, UNSUPPORTED_MESSAGE.format('"x\\"\\\\"')),
        ("e", 2, "float16 data is not supported; convert it to float32 or float64 first"),
        ("<e", 2, "float16 data is not supported; convert it to float32 or float64 first"),
    ],
)
def test_formats_that_cannot_be_imported_raise_type_error(fmt, size, expected):
    with pytest.raises(TypeError) as info:
        bt.from_buffer(bt.raw_exporter(bytes(2 * size), fmt, size))
    assert str(info.value) == expected


def test_numpy_arrays_of_refused_kinds():
    cases = [
        (np.zeros(2, dtype=">f8"), BYTE_ORDER_MESSAGE.format('">d"')),
        (np.zeros(2, dtype=np.float16), "float16 data is not supported; convert it to float32 or float64 first"),
        (np.zeros(2, dtype=np.complex128), UNSUPPORTED_MESSAGE.format('"Zd"')),
        (np.array(["ab"]), UNSUPPORTED_MESSAGE.format('"2w"')),
    ]  # fmt: skip
    for array, message in cases:
        with pytest.raises(TypeError) as info:
            bt.from_buffer(array)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "fmt, size, data, expected",
    [
        ("<d", 8, struct.pack("<2d", 1.5, -2.0), [1.5, -2.0]),
        ("=i", 4, struct.pack("<2i", 7, -9), [7.0, -9.0]),
        ("<l", 4, struct.pack("<2i", 3, 4), [3.0, 4.0]),  # standard l is 4 bytes
        ("@L", 8, struct.pack("<2Q", 2**40, 1), [2.0**40, 1.0]),  # native L is 8 bytes
        ("c", 1, b"AB", [65.0, 66.0]),
        ("N", 8, struct.pack("<2Q", 5, 6), [5.0, 6.0]),
    ],
)
def test_native_and_little_endian_codes_are_accepted(fmt, size, data, expected):
    assert imported(bt.raw_exporter(data, fmt, size))[2] == expected


@pytest.mark.parametrize(
    "fmt, size, type_name",
    [("i", 8, "i32"), ("<q", 4, "i64"), ("B", 2, "u8"), ("f", 8, "f32"), ("d", 4, "f64")],
)
def test_item_size_that_does_not_match_the_format_is_a_buffer_error(fmt, size, type_name):
    with pytest.raises(BufferError) as info:
        bt.from_buffer(bt.raw_exporter(bytes(16), fmt, size))
    assert str(info.value) == f"buffer contents are not compatible with {type_name}"


@pytest.mark.parametrize(
    "dtype, target, type_name",
    [
        (np.float64, None, "f64"),
        (np.float64, F32, "f64"),
        (np.float32, None, "f32"),
        (np.int32, None, "i32"),
        (np.uint16, BOOL, "u16"),
        (np.int64, None, "i64"),
    ],
)
def test_misaligned_memory_is_a_buffer_error(dtype, target, type_name):
    array = np.frombuffer(bytes(1 + 4 * np.dtype(dtype).itemsize), dtype=dtype, offset=1)
    with pytest.raises(BufferError) as info:
        bt.from_buffer(array, target)
    assert str(info.value) == f"buffer contents are insufficiently aligned for {type_name}"
    # Single bytes have no alignment to keep.
    assert imported(np.frombuffer(bytes(3), dtype=np.int8, offset=1)) == ([2], F64, [0.0, 0.0])


# ---- nested sequences ----


def nested(value, dtype=None):
    shape, code, values, _ = bt.from_nested(value, dtype)
    return shape, code, values


@pytest.mark.parametrize(
    "value, expected",
    [
        (3.5, ([], F64, [3.5])),
        (True, ([], BOOL, [1.0])),
        ([True, False], ([2], BOOL, [1.0, 0.0])),
        ([True, 1], ([2], F64, [1.0, 1.0])),
        ([True, 1.0], ([2], F64, [1.0, 1.0])),
        ([[1, 2], (3, 4)], ([2, 2], F64, [1.0, 2.0, 3.0, 4.0])),
        (((1,), (2,)), ([2, 1], F64, [1.0, 2.0])),
        ([np.float32(0.5), np.True_], ([2], F64, [0.5, 1.0])),  # numpy scalars are leaves
        (2**70, ([], F64, [2.0**70])),
    ],
)
def test_nested_sequences_infer_shape_and_dtype(value, expected):
    assert nested(value) == expected


def test_requested_dtype_converts_the_elements():
    assert nested([0.1], F32) == ([1], F32, [float(np.float32(0.1))])
    assert nested([0.0, 2.0, math.nan], BOOL) == ([3], BOOL, [0.0, 1.0, 1.0])
    assert nested([True, False], F64) == ([2], F64, [1.0, 0.0])


@pytest.mark.parametrize(
    "value, message",
    [
        ([], "cannot build a tensor from an empty sequence: tensor extents must be greater than zero"),
        ([[]], "cannot build a tensor from an empty sequence: tensor extents must be greater than zero"),
        ([[1], []], "nested sequence is ragged: the first elements imply shape [2, 1], but an element at depth 1 does not match it"),
        ([[1, 2], [3]], "nested sequence is ragged: the first elements imply shape [2, 2], but an element at depth 1 does not match it"),
        ([[1, 2], 3], "nested sequence is ragged: the first elements imply shape [2, 2], but an element at depth 1 does not match it"),
        ([1, [2]], "nested sequence is ragged: the first elements imply shape [2], but an element at depth 1 does not match it"),
    ],
)  # fmt: skip
def test_empty_and_ragged_sequences_raise_value_error(value, message):
    with pytest.raises(ValueError) as info:
        bt.from_nested(value)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, type_name",
    [(["a"], "str"), ([None], "NoneType"), ([10**400], "int"), ([[1.0, np.zeros(2)]], "ndarray")],
)
def test_leaves_that_are_not_numbers_raise_type_error(value, type_name):
    with pytest.raises(TypeError) as info:
        bt.from_nested(value)
    assert str(info.value) == (
        f"cannot convert an element of type {type_name} to a tensor value; "
        "nested sequences must hold Python numbers"
    )


def test_errors_of_the_sequence_protocols_propagate():
    class BadLength(list):
        def __len__(self):
            raise KeyError("length")

    class BadIteration(list):
        def __iter__(self):
            raise KeyError("iteration")

    with pytest.raises(KeyError, match="length"):
        bt.from_nested(BadLength([1.0]))
    with pytest.raises(KeyError, match="iteration"):
        bt.from_nested([BadIteration([1.0])])


def test_a_list_that_contains_itself_is_refused():
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError) as info:
        bt.from_nested(looped)
    assert str(info.value) == "cannot build a tensor from a sequence nested more than 64 levels deep"


def test_nesting_depth_limit():
    value = 1.0
    for _ in range(64):
        value = [value]
    assert nested(value) == ([1] * 64, F64, [1.0])
    with pytest.raises(ValueError, match="more than 64 levels deep"):
        bt.from_nested([value])


def test_a_small_ragged_input_does_not_reserve_its_implied_size():
    # First elements imply 2 * 10**18 elements; the walk finds the ragged
    # element after two leaves, long before any such buffer could be used.
    leaf_row = [0.0, 0.0]
    middle = [leaf_row, 5.0] + [leaf_row] * (10**6 - 2)
    outer = [[middle] * 10**6] * 10**6
    with pytest.raises(ValueError) as info:
        bt.from_nested(outer)
    assert str(info.value) == (
        "nested sequence is ragged: the first elements imply shape [1000000, 1000000, 1000000, 2], "
        "but an element at depth 3 does not match it"
    )


# ---- Python values ----


def test_nested_list_and_single_item():
    assert bt.to_list([], [0.5], F64) == 0.5
    assert bt.to_list([], [0.0], BOOL) is False
    assert bt.to_list([2, 3], [0, 1, 2, 3, 4, 5], F64) == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    assert bt.to_list([3], [1, 0, 2], BOOL) == [True, False, True]
    widened = float(np.float32(0.1))
    assert bt.to_list([1], [widened], F32) == [0.10000000149011612]
    assert bt.single_item([1, 1], [2.5], F64) == 2.5
    assert bt.single_item([1], [1.0], BOOL) is True
    with pytest.raises(ValueError) as info:
        bt.single_item([2, 3], [0.0] * 6, F64)
    assert str(info.value) == "item() requires a tensor with exactly one element, got shape [2, 3]"


# ---- buffer export ----


def test_export_of_a_float64_matrix():
    probe = bt.export_probe([2, 3], [1, 2, 3, 4, 5, 6], F64)
    view = memoryview(probe)
    assert (view.format, view.itemsize, view.shape, view.strides) == ("d", 8, (2, 3), (24, 8))
    assert view.readonly and view.c_contiguous
    assert view.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    view.release()


@pytest.mark.parametrize(
    "code, fmt, size, values, expected",
    [
        (F32, "f", 4, [0.1, 2.0], [float(np.float32(0.1)), 2.0]),
        (BOOL, "?", 1, [1.0, 0.0, 3.0], [True, False, True]),
    ],
)
def test_export_formats(code, fmt, size, values, expected):
    view = memoryview(bt.export_probe([len(values)], values, code))
    assert (view.format, view.itemsize, view.tolist()) == (fmt, size, expected)


def test_export_of_a_scalar():
    view = memoryview(bt.export_probe([], [2.5], F64))
    assert (view.ndim, view.shape, view.strides, view.nbytes) == (0, (), (), 8)
    assert view[()] == 2.5


def test_export_honours_the_request_flags():
    probe = bt.export_probe([2, 3], [0.0] * 6, F32)
    assert bt.export_with_flags(probe, PyBUF_SIMPLE) == (1, None, None, None, 24)
    assert bt.export_with_flags(probe, PyBUF_FORMAT) == (1, None, None, "f", 24)
    assert bt.export_with_flags(probe, PyBUF_ND) == (2, (2, 3), None, None, 24)
    assert bt.export_with_flags(probe, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == (
        2,
        (2, 3),
        (12, 4),
        "f",
        24,
    )


def test_writable_requests_are_refused():
    probe = bt.export_probe([2], [1.0, 2.0], F64)
    for flags in (PyBUF_WRITABLE, PyBUF_WRITABLE | PyBUF_STRIDES | PyBUF_FORMAT):
        with pytest.raises(BufferError) as info:
            bt.export_with_flags(probe, flags)
        assert str(info.value) == (
            "Tensor buffers are read-only; use numpy.array(tensor) for a writable copy"
        )
    assert probe.holders() == 1  # the refused requests hold nothing


@pytest.mark.parametrize("shape", [[5], [1, 5], [], [1, 5, 1]])
def test_fortran_requests_are_served_when_both_layouts_coincide(shape):
    count = math.prod(shape)
    probe = bt.export_probe(shape, [0.0] * count, F64)
    assert bt.export_with_flags(probe, PyBUF_F_CONTIGUOUS)[0] == len(shape)


def test_fortran_requests_for_a_matrix_are_refused():
    probe = bt.export_probe([2, 3], [0.0] * 6, F64)
    with pytest.raises(BufferError) as info:
        bt.export_with_flags(probe, PyBUF_F_CONTIGUOUS)
    assert str(info.value) == "Tensor buffers are C-contiguous, not Fortran-contiguous"


def test_null_view_is_refused():
    with pytest.raises(BufferError) as info:
        bt.export_to_null_view(bt.export_probe([1], [1.0], F64))
    assert str(info.value) == "buffer view pointer is null"


def test_numpy_reads_the_storage_without_a_copy():
    probe = bt.export_probe([2, 2], [1.0, 2.0, 3.0, 4.0], F64)
    array = np.asarray(probe)
    assert array.ctypes.data == probe.address()
    assert not array.flags.writeable
    np.testing.assert_array_equal(array, [[1.0, 2.0], [3.0, 4.0]])
    assert np.asarray(bt.export_probe([2], [1.0, 0.0], BOOL)).dtype == np.bool_


def test_each_view_holds_the_storage_until_released():
    probe = bt.export_probe([3], [1.0, 2.0, 3.0], F64)
    first, second = memoryview(probe), memoryview(probe)
    assert probe.holders() == 3
    first.release()
    assert probe.holders() == 2
    del probe
    gc.collect()
    # The last name of the exporter is gone; the view still reads its data.
    assert second.tolist() == [1.0, 2.0, 3.0]
    second.release()
