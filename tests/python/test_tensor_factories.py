import math
import struct

import pytest

from _karvel import Tensor, bool_, float32, float64

G = 0x9E3779B97F4A7C15
M64 = (1 << 64) - 1


def mix(z):
    # An independent SplitMix64 output function for the reference streams.
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def output(key, n):
    return mix((key + n * G) & M64)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_zeros_ones_full_eye():
    assert Tensor.zeros([]).to_flat_list() == [0.0] and Tensor.ones([]).shape == []
    assert Tensor.ones([2]).to_flat_list() == [1.0, 1.0]
    nan = Tensor.full([2, 2], math.nan).to_flat_list()
    assert len(nan) == 4 and all(math.isnan(x) for x in nan)
    assert math.copysign(1.0, Tensor.full([1], -0.0).to_flat_list()[0]) == -1.0
    assert Tensor.eye(2, 3).to_flat_list() == [1, 0, 0, 0, 1, 0]
    assert Tensor.eye(3, 2).to_flat_list() == [1, 0, 0, 1, 0, 0]
    assert Tensor.eye(2).shape == [2, 2]
    z = Tensor.zeros([3])
    assert z.dtype == float64 and z.shape == [3]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Tensor.full([3, 0], 1.0), "tensor extents must be greater than zero"),
        (lambda: Tensor.zeros([2**32, 2**32]), "tensor element count overflows usize"),
        (lambda: Tensor.eye(0, 0), "eye rows must be positive"),
        (lambda: Tensor.eye(2, 0), "eye cols must be positive"),
        (lambda: Tensor.eye(2**33, 2**33), "eye element count overflows usize"),
        (lambda: Tensor.arange(0, math.inf), "arange start, stop, and step must be finite"),
        (lambda: Tensor.arange(0, 0, 0), "arange step must not be zero"),
        (lambda: Tensor.arange(0, 0), "arange start, stop, and step do not define a non-empty range"),
        (lambda: Tensor.arange(0, 1, -1), "arange start, stop, and step do not define a non-empty range"),
        (lambda: Tensor.linspace(math.nan, 1, 0), "linspace start and stop must be finite"),
        (lambda: Tensor.linspace(0, 1, 0), "linspace num must be positive"),
    ],
)
def test_factory_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_arange_running_sums_and_linspace_formula():
    assert Tensor.arange(0, 5).to_flat_list() == [0, 1, 2, 3, 4]
    assert Tensor.arange(5, 0, -2).to_flat_list() == [5, 3, 1]
    values = Tensor.arange(0.0, 1.0, 0.1).to_flat_list()
    expected, v = [], 0.0
    while v < 1.0:
        expected.append(v)
        v += 0.1
    assert values == expected and len(values) == 11 and values[3] == 0.30000000000000004
    assert Tensor.linspace(0, 1, 5).to_flat_list() == [0, 0.25, 0.5, 0.75, 1.0]
    ten = Tensor.linspace(1.0, 0.1, 10).to_flat_list()
    assert ten == [((i * (0.1 - 1.0)) / 9.0) + 1.0 for i in range(10)]
    assert ten[-1] == 0.10000000000000009
    assert Tensor.linspace(3.0, 7.0, 1).to_flat_list() == [3.0]
    with pytest.raises(ValueError):
        Tensor.arange(1e16, 2e16, 1.0)
    # A range whose width overflows float64 still ends.
    wide = Tensor.arange(-1e308, 1e308, 1e307).to_flat_list()
    running = [-1e308]
    while running[-1] + 1e307 < 1e308:
        running.append(running[-1] + 1e307)
    assert wide == running


def test_argument_kinds():
    with pytest.raises(TypeError):
        Tensor.arange(0, 1, None)
    with pytest.raises(OverflowError):
        Tensor.eye(-1)
    with pytest.raises(TypeError):
        Tensor.zeros("ab")


def test_split_and_fold_keys():
    assert Tensor.split_key(0, 2) == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4]
    key = 123456789
    assert Tensor.split_key(key, 3) == [output(key, n) for n in (1, 2, 3)]
    assert Tensor.split_key(key, 4)[:3] == Tensor.split_key(key, 3)
    assert Tensor.fold_in_key(key, 7) == mix(((key ^ mix((7 + G) & M64)) + G) & M64)
    assert Tensor.fold_in_key(key, 7) != Tensor.fold_in_key(key, 8)
    with pytest.raises(ValueError, match="split_key count must be positive"):
        Tensor.split_key(1, 0)
    with pytest.raises(OverflowError):
        Tensor.split_key(-1, 2)


def test_random_uniform_streams_and_clamps():
    assert Tensor.random_uniform([2], 0).to_flat_list() == [0.8833108082136426, 0.43152799704850997]
    key, lo, hi = 99, -2.0, 3.0
    got = Tensor.random_uniform([2, 3], key, lo, hi).to_flat_list()
    assert got == [min(math.nextafter(hi, -math.inf), max(lo, ((output(key, i + 1) >> 11) * 2**-53) * (hi - lo) + lo)) for i in range(6)]
    assert got == Tensor.random_uniform([2, 3], key, lo, hi).to_flat_list()
    single = Tensor.random_uniform([4000], 5, dtype=float32)
    assert single.dtype == float32 and max(single.to_flat_list()) <= 0.99999994
    assert Tensor.random_uniform([1], 0, dtype=float32).to_flat_list() == [f32(0.8833108082136426)]
    assert set(Tensor.random_uniform([50], 3, 1.0, 1.0000000001, float32).to_flat_list()) == {1.0}


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, 1), "random_uniform requires finite minval < maxval, got [1, 1)"),
        ((-1e308, 1e308), "random_uniform requires finite minval < maxval, got [-1" + "0" * 308 + ", 1" + "0" * 308 + ")"),
        ((math.nan, 1), "random_uniform requires finite minval < maxval, got [NaN, 1)"),
        ((0, 1, bool_), "random_uniform requires a floating-point dtype"),
        ((1.00000001, 1.00000002, float32), "no float32 value lies in [1.00000001, 1.00000002)"),
    ],
)
def test_random_uniform_errors(args, message):
    with pytest.raises(ValueError) as info:
        Tensor.random_uniform([2], 0, *args)
    assert str(info.value) == message


def test_random_normal_and_glorot():
    assert Tensor.random_normal([2], 0).to_flat_list() == [-0.45275774021745807, 2.65060581207967]
    key = 77
    ref = []
    for i in range(3):
        u1 = ((output(key, 2 * i + 1) >> 11) + 0.5) * 2**-53
        u2 = ((output(key, 2 * i + 2) >> 11) + 0.5) * 2**-53
        ref.append(((math.cos(u2 * 6.283185307179586) * math.sqrt(math.log(u1) * -2.0)) * 2.0) + 1.0)
    assert Tensor.random_normal([3], key, 1.0, 2.0).to_flat_list() == ref
    assert Tensor.random_normal([3], 1, 3.0, 0.0).to_flat_list() == [3.0] * 3
    assert Tensor.random_normal([1], 1, 3.0, -0.0).to_flat_list() == [3.0]
    for mean, stddev in [(0, -1), (math.inf, 1), (0, math.nan)]:
        with pytest.raises(ValueError, match="random_normal mean must be finite"):
            Tensor.random_normal([0], 0, mean, stddev)
    with pytest.raises(ValueError, match="tensor extents must be greater than zero"):
        Tensor.random_normal([0], 0)
    assert Tensor.glorot_normal([3, 5], 4).to_flat_list() == Tensor.random_normal([3, 5], 4, 0, 0.5).to_flat_list()
    with pytest.raises(ValueError) as info:
        Tensor.glorot_normal([2, 3, 4], 0)
    assert str(info.value) == "glorot_normal requires a rank-2 shape, got [2, 3, 4]"
    with pytest.raises(ValueError, match="random_normal mean must be finite"):
        Tensor.glorot_normal([0, 0], 0)
    with pytest.raises(ValueError, match="glorot_normal fan sum overflows usize"):
        Tensor.glorot_normal([2**63, 2**63], 0)


def adam_reference(p, g, m, v, hyper, wd):
    lr, b1, b2, eps, c1, c2 = hyper
    m2 = b1 * m + (1 - b1) * g
    v2 = b2 * v + (1 - b2) * (g * g)
    u = (m2 / c1) / (math.sqrt(v2 / c2) + eps)
    step = u if wd == 0 else wd * p + u
    return p - step * lr, m2, v2


HYPER = (0.001, 0.9, 0.999, 1e-8, 1 - 0.9, 1 - 0.999)


@pytest.mark.parametrize("wd", [0.0, 0.01])
def test_adam_update_matches_formula(wd):
    ps, gs, ms, vs = [1.0, -2.5, 3.0], [0.5, 0.25, -1.0], [0.1, 0.0, 0.2], [0.01, 0.3, 0.0]
    p, m, v = Tensor([3], ps)._adam_update(Tensor([3], gs), Tensor([3], ms), Tensor([3], vs), HYPER, wd)
    ref = [adam_reference(*args, HYPER, wd) for args in zip(ps, gs, ms, vs)]
    assert p.to_flat_list() == [r[0] for r in ref]
    assert m.to_flat_list() == [r[1] for r in ref]
    assert v.to_flat_list() == [r[2] for r in ref]


def test_adam_update_dtypes_infinities_and_errors():
    p32 = Tensor([2], [1.0, 2.0], float32)
    g32 = Tensor([2], [0.5, 0.5], float32)
    p, m, v = p32._adam_update(g32, g32, g32, HYPER)
    assert (p.dtype, m.dtype, v.dtype) == (float32, float64, float64)
    assert p.to_flat_list() == [f32(adam_reference(x, 0.5, 0.5, 0.5, HYPER, 0)[0]) for x in (1.0, 2.0)]
    inf = Tensor([1], [math.inf])
    g = Tensor([1], [0.5])
    assert inf._adam_update(g, g, g, HYPER, 0.0)[0].to_flat_list() == [math.inf]
    assert math.isnan(inf._adam_update(g, g, g, HYPER, 0.01)[0].to_flat_list()[0])
    bool_t = Tensor([1], [1], bool_)
    wrong = Tensor([2], [0, 0], float32)
    cases = [
        ((bool_t, g, g, g, HYPER), TypeError, "Adam update requires floating-point Tensors"),
        ((g, bool_t, g, g, HYPER), TypeError, "Adam update requires floating-point Tensors"),
        ((g, wrong, bool_t, g, HYPER), ValueError, "Adam update shapes must match parameter shape"),
        ((g, g, bool_t, g, HYPER), TypeError, "Adam update requires floating-point Tensors"),
        ((g, g, g, wrong, HYPER), ValueError, "Adam update shapes must match parameter shape"),
        ((g, g, g, g, (0.001, 0.9, 0.999, 1e-8, 0.0, 0.5)), ValueError, "division by zero scalar is not supported"),
    ]
    for (param, *rest), kind, message in cases:
        with pytest.raises(kind) as info:
            param._adam_update(*rest)
        assert str(info.value) == message
    zero = Tensor([1], [0.0])
    with pytest.raises(ValueError) as info:
        zero._adam_update(zero, zero, zero, (0.001, 0.9, 0.999, 0.0, 0.1, 0.001))
    assert str(info.value) == "failed to evaluate tensor /: division by zero is not supported"
    for bad in ([0.1] * 6, (0.1,) * 5):
        with pytest.raises(TypeError):
            g._adam_update(g, g, g, bad)


def test_sgd_update():
    p = Tensor([2], [1.0, 2.0])
    assert p._sgd_update(Tensor([2], [0.5, -1.0]), 0.1).to_flat_list() == [1.0 - 0.5 * 0.1, 2.0 + 1.0 * 0.1]
    p32 = Tensor([1], [1.0], float32)
    r = p32._sgd_update(Tensor([1], [1 / 3]), 0.1)
    assert r.dtype == float32 and r.to_flat_list() == [f32(1.0 - (1 / 3) * 0.1)]
    with pytest.raises(ValueError) as info:
        Tensor([1], [1], bool_)._sgd_update(p, 0.1)
    assert str(info.value).startswith("sgd is not defined for bool tensors")
    with pytest.raises(ValueError, match="gradient shape does not match parameter"):
        p._sgd_update(Tensor([1], [1.0]), 0.1)
    assert p.to_flat_list() == [1.0, 2.0]
