"""The CPU vmap transforms and per-example Hessian-vector products: a vmapped
function equals a Python loop over the examples, stacked."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, TensorTraceGraph, bool_


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def arr(t):
    return np.asarray(t.numpy())


def never_called(*args):
    raise AssertionError("the function must not be called")


RNG = np.random.default_rng(3)
B = 4

# (function of one example, specs, in_axes, out_axis)
CASES = {
    "elementwise": (lambda x, w: (x * w).sin() + w.exp(), [("x", [3]), ("w", [3])], [0, None], 0),
    "moved_in_and_out": (lambda x, w: x.reshape([3, 1]) * w, [("x", [3]), ("w", [2])], [1, None], 1),
    "reduction": (lambda x, w: (x * w).sum(axis=0), [("x", [2, 3]), ("w", [3])], [-1, None], 0),
    "matmul": (lambda x, w: x.matmul(w), [("x", [2, 3]), ("w", [3, 2])], [0, 2], -1),
    "both_mapped": (lambda x, w: (x - w).tanh().mean(), [("x", [3]), ("w", [3])], None, 0),
}


def public_value(spec, axis):
    shape = list(spec[1])
    if axis is None:
        return RNG.normal(size=shape)
    shape.insert(axis % (len(shape) + 1), B)
    return RNG.normal(size=shape)


def example(value, axis, b):
    return value if axis is None else np.take(value, b, axis=axis % value.ndim)


def loop_reference(fn, specs, in_axes, out_axis, values):
    axes = in_axes if in_axes is not None else [0] * len(specs)
    jitted = k.tensor_jit_fn(fn, specs)
    outs = []
    for b in range(B):
        feed = {s[0]: tensor(example(values[s[0]], a, b)) for s, a in zip(specs, axes)}
        outs.append(arr(jitted(feed)))
    stacked = np.stack(outs, axis=0)
    return np.moveaxis(stacked, 0, out_axis % stacked.ndim)


@pytest.mark.parametrize("case", CASES)
def test_vmap_equals_a_loop_over_examples(case):
    fn, specs, in_axes, out_axis = CASES[case]
    axes = in_axes if in_axes is not None else [0] * len(specs)
    values = {s[0]: public_value(s, a) for s, a in zip(specs, axes)}
    expected = loop_reference(fn, specs, in_axes, out_axis, values)
    feed = {n: tensor(v) for n, v in values.items()}
    f = k.tensor_vmap_fn(fn, specs, B, in_axes=in_axes, out_axis=out_axis)
    got = arr(f(feed))
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=1e-15)
    j = k.tensor_vmap_jvp_fn(fn, specs, B, in_axes, out_axis)
    v = k.tensor_vmap_vjp_fn(fn, specs, B, in_axes=in_axes, out_axis=out_axis)
    assert f.node_count == j.node_count == v.node_count
    assert repr(f) == f"TensorVmapFunction(node_count={f.node_count})"
    assert repr(v) == f"TensorVmapVjpFunction(node_count={f.node_count})"
    # JVP: tangents in the same public layout, checked by central differences.
    tangents = {n: RNG.normal(size=val.shape) for n, val in values.items()}
    value, tangent = j(feed, {n: tensor(t) for n, t in tangents.items()})
    np.testing.assert_array_equal(arr(value), got)
    h = 1e-6
    up = arr(f({n: tensor(values[n] + h * tangents[n]) for n in values}))
    down = arr(f({n: tensor(values[n] - h * tangents[n]) for n in values}))
    np.testing.assert_allclose(arr(tangent), (up - down) / (2 * h), rtol=1e-6, atol=1e-8)
    # VJP: <cotangent, J t> == <J^T cotangent, t>.
    cotangent = RNG.normal(size=got.shape)
    value, grads = v(feed, tensor(cotangent))
    np.testing.assert_array_equal(arr(value), got)
    assert list(grads) == sorted(grads)
    assert {n: arr(g).shape for n, g in grads.items()} == {n: val.shape for n, val in values.items()}
    lhs = float(np.sum(cotangent * arr(tangent)))
    rhs = sum(float(np.sum(arr(grads[n]) * tangents[n])) for n in values)
    np.testing.assert_allclose(lhs, rhs, rtol=1e-10)


def test_unmapped_results_are_broadcast_to_every_example():
    f = k.tensor_vmap_fn(lambda x, w: w * 2.0, [("x", [2]), ("w", [3])], B, in_axes=[0, None])
    out = arr(f({"x": tensor(np.zeros((B, 2))), "w": tensor([1.0, 2.0, 3.0])}))
    np.testing.assert_array_equal(out, np.tile([2.0, 4.0, 6.0], (B, 1)))
    seen = []
    k.tensor_vmap_fn(lambda x: seen.append(x.shape) or x, [("x", [2])], B, in_axes=[None])
    assert seen == [[2]]


def test_vmap_builder_errors_in_order():
    for builder in (k.tensor_vmap_fn, k.tensor_vmap_jvp_fn, k.tensor_vmap_vjp_fn):
        with pytest.raises(ValueError) as info:
            builder(never_called, [("x", [2])], 0, in_axes=[0, 1])
        assert str(info.value) == "tensor_vmap_fn requires batch_size > 0"
        with pytest.raises(ValueError) as info:
            builder(never_called, [("x", [2]), ("y", [2])], B, in_axes=[0])
        assert str(info.value) == "in_axes has length 1, but function has 2 inputs"
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_hvp_scalar_fn(never_called, [("x", [2])], 0, "x")
    assert str(info.value) == "tensor_vmap_fn requires batch_size > 0"
    calls = []
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_fn(lambda x: calls.append(1) or x, [("x", [2, 2])], B, in_axes=[3])
    assert str(info.value) == "x axis 3 is out of bounds for rank 3" and calls == [1]
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_fn(lambda x: x.sum(), [("x", [2])], B, out_axis=1)
    assert str(info.value) == "out_axes axis 1 is out of bounds for rank 1"
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_fn(lambda x: x.sum(), [("x", [2])], B, out_axis=-2)
    assert str(info.value) == "out_axes axis -2 is out of bounds for rank 1"
    assert k.tensor_vmap_fn(lambda x: x.sum(), [("x", [2])], B, out_axis=-1)({"x": tensor(np.ones((B, 2)))}).shape == [B]
    with pytest.raises(TypeError) as info:
        k.tensor_vmap_fn(lambda x: (x, x), [("x", [2])], B)
    assert str(info.value) == "tensor_vmap_fn function must return a TraceTensor"
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_fn(lambda x: TensorTraceGraph().input("q", [2]), [("x", [2])], B)
    assert str(info.value) == "tensor_vmap_fn function returned a tensor from a different graph"
    with pytest.raises(ValueError, match='input "x" already exists'):
        k.tensor_vmap_fn(never_called, [("x", [2]), ("x", [2])], B)
    for bad, note in (("ab", "in_axes"), ([0.5], "in_axes"), (1.5, "out_axis"), (-1, "batch_size")):
        kwargs = {"in_axes": bad} if note == "in_axes" else {"out_axis": bad} if note == "out_axis" else {}
        size = bad if note == "batch_size" else B
        with pytest.raises((TypeError, OverflowError)) as info:
            k.tensor_vmap_fn(never_called, [("x", [2])], size, **kwargs)
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_vmap_call_layout_errors():
    f = k.tensor_vmap_fn(lambda x, w: x * w, [("x", [3]), ("w", [3])], B, in_axes=[1, None])
    with pytest.raises(ValueError) as info:
        f({"x": tensor(np.ones(4)), "w": tensor(np.ones(3))})
    assert str(info.value) == "cannot move axis 1 to 0 for rank 1"
    with pytest.raises(ValueError) as info:
        f({"w": tensor(np.ones(3))})
    assert str(info.value) == 'missing input "x"'
    with pytest.raises(ValueError, match='^missing input "w"$'):
        f({"x": tensor(np.ones((3, B)))})
    with pytest.raises(TypeError) as info:
        f([])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'inputs'"]
    j = k.tensor_vmap_jvp_fn(lambda x, w: x * w, [("x", [3]), ("w", [3])], B, in_axes=[1, None])
    feed = {"x": tensor(np.ones((3, B))), "w": tensor(np.ones(3))}
    with pytest.raises(ValueError, match='^missing input "x"$'):
        j(feed, {"w": tensor(np.ones(3))})
    v = k.tensor_vmap_vjp_fn(lambda x, w: x * w, [("x", [3]), ("w", [3])], B, in_axes=[1, None], out_axis=1)
    with pytest.raises(TypeError) as info:
        v(feed, {})
    assert str(info.value) == "'dict' object is not an instance of 'Tensor'"
    value, grads = v(feed, tensor(np.ones((3, B))))
    assert arr(value).shape == (3, B)
    assert arr(grads["x"]).shape == (3, B) and arr(grads["w"]).shape == (3,)
    np.testing.assert_array_equal(arr(grads["w"]), [B, B, B])


# ---- per-example HVP ----


def test_vmap_hvp_matches_closed_forms():
    x = RNG.normal(size=(3, B))
    t = RNG.normal(size=(3, B))
    half_squares = k.tensor_vmap_hvp_scalar_fn(lambda x: (x * x).sum(axis=0) * 0.5, [("x", [3])], B, "x", in_axes=[1])
    np.testing.assert_allclose(arr(half_squares({"x": tensor(x)}, tensor(t))), t, rtol=1e-14)
    cubes = k.tensor_vmap_hvp_scalar_fn(lambda x: (x * x * x).sum(axis=0), [("x", [3])], B, "x", in_axes=[1])
    np.testing.assert_allclose(arr(cubes({"x": tensor(x)}, tensor(t))), 6 * x * t, rtol=1e-13)
    assert repr(cubes) == f'TensorVmapHvpScalarFunction(input_name="x", node_count={cubes.node_count})'
    # A caller's value under a reserved name is replaced.
    feed = {"x": tensor(x), "__karvel_vmap_hvp_cotangent": tensor(5.0), "__karvel_vmap_hvp_tangent_x": tensor(x)}
    np.testing.assert_allclose(arr(cubes(feed, tensor(t))), 6 * x * t, rtol=1e-13)


def test_vmap_hvp_matches_per_example_hessians():
    fn = lambda x, w: ((x * w).sin().sum(axis=0) + (x * x).sum(axis=0) * w.sum(axis=0))
    specs = [("x", [3]), ("w", [3])]
    x = RNG.normal(size=(B, 3))
    w = RNG.normal(size=3)
    t = RNG.normal(size=(B, 3))
    h = k.tensor_vmap_hvp_scalar_fn(fn, specs, B, "x", in_axes=[0, None])
    got = arr(h({"x": tensor(x), "w": tensor(w)}, tensor(t)))
    grad = k.tensor_grad_scalar_fn(fn, specs)
    for b in range(B):
        step = 1e-5
        g = lambda xb: arr(grad({"x": tensor(xb), "w": tensor(w)})["x"])
        expected = (g(x[b] + step * t[b]) - g(x[b] - step * t[b])) / (2 * step)
        np.testing.assert_allclose(got[b], expected, rtol=1e-6, atol=1e-8)


def test_vmap_hvp_builder_errors():
    loss = lambda x, w: (x * x).sum(axis=0)
    specs = [("x", [3]), ("w", [3])]
    cases = [
        (lambda x, w: x, specs, "x", None, "tensor_vmap_hvp_scalar_fn requires one scalar output per mapped example, got shape [4, 3]"),
        (lambda x, w: x.sum(axis=0).reshape([1]), specs, "x", None,
         "tensor_vmap_hvp_scalar_fn requires one scalar output per mapped example, got shape [4, 1]"),
        (loss, specs, "q", None, 'input "q" is absent from the trace'),
        (loss, specs, "w", [0, None], 'tensor_vmap_hvp_scalar_fn requires input "w" to be mapped'),
        (lambda x, m: (x * x).sum(axis=0), [("x", [3]), ("m", [3], bool_)], "m", [0, None],
         'cannot differentiate with respect to bool input "m"; bool values have no tangent'),
        (lambda x, c: (x * x).sum(axis=0), [("x", [3]), ("__karvel_vmap_hvp_cotangent", [])], "x", [0, None],
         'tensor_vmap_hvp_scalar_fn reserves input names "__karvel_vmap_hvp_cotangent" and "__karvel_vmap_hvp_tangent_x"'),
    ]
    for fn, sp, name, in_axes, message in cases:
        with pytest.raises(ValueError) as info:
            k.tensor_vmap_hvp_scalar_fn(fn, sp, B, name, in_axes=in_axes)
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_hvp_scalar_fn(loss, specs, B, "x", out_axis=2)
    assert str(info.value) == "out_axes axis 2 is out of bounds for rank 1"
    with pytest.raises(TypeError) as info:
        k.tensor_vmap_hvp_scalar_fn(loss, specs, B, 1)
    assert info.value.__notes__ == ["while processing 'input_name'"]
