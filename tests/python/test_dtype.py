import pytest

import _karvel
from _karvel import bool_, dtype, float32, float64

CONSTANTS = [
    # constant, name, str, repr
    (float32, "float32", "f32", "karvel.float32"),
    (float64, "float64", "f64", "karvel.float64"),
    (bool_, "bool", "bool", "karvel.bool_"),
]


@pytest.mark.parametrize("value, name, text, representation", CONSTANTS)
def test_texts(value, name, text, representation):
    assert value.name == name
    assert str(value) == text
    assert repr(value) == representation


def test_class_identity_and_docstring():
    assert repr(dtype) == "<class 'karvel.dtype'>"
    assert dtype.__module__ == "karvel"
    assert dtype.__name__ == "dtype"
    assert dtype.__bases__ == (object,)
    assert dtype.__doc__ == (
        "Element type object exposed as `karvel.float32`, `karvel.float64`, and\n"
        "`karvel.bool_`.\n"
        "\n"
        "Objects compare and hash by their dtype, so they can be used as dictionary\n"
        "keys and compared with `==`. `str()` gives the short IR spelling\n"
        '(`"f32"`/`"f64"`/`"bool"`) used by `kernel_ir()` records.'
    )
    public = {name for name in vars(dtype) if not name.startswith("__")}
    assert public == {"name"}


def test_no_constructor():
    with pytest.raises(TypeError):
        dtype()
    with pytest.raises(TypeError):
        dtype(0)


def test_immutable_without_instance_dict():
    assert not hasattr(float32, "__dict__")
    with pytest.raises(AttributeError):
        float32.name = "float64"
    with pytest.raises(AttributeError):
        del float32.name
    with pytest.raises(AttributeError):
        float32.extra = 1
    with pytest.raises(TypeError):
        dtype.name = "x"
    assert float32.name == "float32"


def test_equality_by_code():
    assert float32 == float32
    assert float32 != float64
    assert not (float32 == float64)
    assert float64 != bool_
    # Foreign operands fall back to identity.
    assert (float32 == "f32") is False
    assert (float32 != "f32") is True
    assert (float32 == 0) is False
    assert float32.__eq__("f32") is NotImplemented


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_refused(op):
    assert getattr(float32, op)(float64) is NotImplemented
    with pytest.raises(TypeError):
        float32 < float64  # noqa: B015


def siphash13_zero_key(data: bytes) -> int:
    """Reference SipHash-1-3 with a zero key, written from the algorithm."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask
        v1 = rotl(v1, 13) ^ v0
        v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask
        v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & mask
        v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & mask
        v1 = rotl(v1, 17) ^ v2
        v2 = rotl(v2, 32)

    length = len(data)
    whole = length - length % 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i : i + 8], "little")
        v3 ^= m
        sipround()
        v0 ^= m
    tail = int.from_bytes(data[whole:], "little") | ((length & 0xFF) << 56)
    v3 ^= tail
    sipround()
    v0 ^= tail
    v2 ^= 0xFF
    for _ in range(3):
        sipround()
    value = v0 ^ v1 ^ v2 ^ v3
    return value - (1 << 64) if value >= 1 << 63 else value


@pytest.mark.parametrize("value, code", [(float32, 0), (float64, 1), (bool_, 2)])
def test_hash_is_siphash13_of_the_code(value, code):
    expected = siphash13_zero_key(code.to_bytes(8, "little"))
    assert hash(value) == (-2 if expected == -1 else expected)


def test_hash_matches_the_interpreters_unseeded_bytes_hash(run_python):
    # With hash randomisation off, CPython hashes bytes with the same function.
    result = run_python(
        "import _karvel\n"
        "for c, d in enumerate((_karvel.float32, _karvel.float64, _karvel.bool_)):\n"
        "    assert hash(d) == hash(c.to_bytes(8, 'little')), c\n",
        env={"PYTHONHASHSEED": "0"},
    )
    assert result.returncode == 0, result.stderr


def test_hash_is_the_same_under_every_hash_seed(run_python):
    code = "import _karvel; print(hash(_karvel.float32), hash(_karvel.float64), hash('x'))"
    outputs = []
    for seed in ("1", "2", "12345"):
        result = run_python(code, env={"PYTHONHASHSEED": seed})
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout.split())
    assert len({tuple(o[:2]) for o in outputs}) == 1
    assert outputs[0][:2] == [str(hash(float32)), str(hash(float64))]
    # The interpreter's own str hash does change, so the seeds took effect.
    assert len({o[2] for o in outputs}) > 1


def test_usable_as_dictionary_keys():
    table = {float32: "single", float64: "double", bool_: "bool"}
    assert table[float32] == "single"
    assert len(table) == 3
    assert len({float32, float32, float64}) == 2


def test_module_constants_are_distinct_instances():
    assert _karvel.float32 is float32
    assert len({id(float32), id(float64), id(bool_)}) == 3
