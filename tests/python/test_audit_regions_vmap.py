"""Vectorised regions equal a Python loop over the examples, bit for bit.

The vmap callables trace fori and scan regions over the whole batch; the
batched inline of a graph turns a cond with a per-example predicate into
selection and a while loop with per-example trip counts into a masked loop.
Every result is compared with the unbatched function run on each example and
stacked."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, TensorTraceGraph, bool_, float64

B = 3
SPECS = [("x", [3]), ("w", [3])]


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def arr(t):
    return np.asarray(t.numpy())


def fori_fn(x, w):
    return k.tensor_fori_loop_region(0, 7, lambda i, c, w: (c * w).sin() * 0.9 + c * 0.3 + i, x, [w]).sum(axis=-1)


def scan_fn(x, w):
    c, o = k.tensor_scan_region(2, 6, lambda i, c, w: ((c * w).sin() + c * 0.5, c * c * i), x, [w])
    return c.sum(axis=-1) + o.sum(axis=-1).sum(axis=-1)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    return rng.uniform(0.2, 1.0, (B, 3)), rng.uniform(0.5, 1.5, (B, 3)), rng.normal(size=(B, 3))


@pytest.mark.parametrize("function", [fori_fn, scan_fn], ids=["fori", "scan"])
@pytest.mark.parametrize("w_mapped", [True, False], ids=["w mapped", "w shared"])
def test_vmap_callables_over_regions_equal_a_loop(function, w_mapped, data):
    x, w, tx = data
    w_at = (lambda b: w[b]) if w_mapped else (lambda b: w[0])
    in_axes = [0, 0 if w_mapped else None]
    w_feed = tensor(w if w_mapped else w[0])
    single_jit = k.tensor_jit_fn(function, SPECS)
    expected = np.array([float(arr(single_jit({"x": tensor(x[b]), "w": tensor(w_at(b))}))) for b in range(B)])
    got = arr(k.tensor_vmap_fn(function, SPECS, B, in_axes=in_axes)({"x": tensor(x), "w": w_feed}))
    np.testing.assert_array_equal(got, expected)

    # Reverse mode: the mapped input's gradient per example; a shared input
    # gets the sum over the examples.
    _, grads = k.tensor_vmap_vjp_fn(function, SPECS, B, in_axes=in_axes)(
        {"x": tensor(x), "w": w_feed}, tensor(np.ones(B)))
    single = k.tensor_value_and_grad_fn(function, SPECS)
    per = [single({"x": tensor(x[b]), "w": tensor(w_at(b))})[1] for b in range(B)]
    np.testing.assert_array_equal(arr(grads["x"]), np.stack([arr(p["x"]) for p in per]))
    w_grads = np.stack([arr(p["w"]) for p in per])
    if w_mapped:
        np.testing.assert_array_equal(arr(grads["w"]), w_grads)
    else:
        np.testing.assert_allclose(arr(grads["w"]), w_grads.sum(axis=0), rtol=1e-14)

    # Forward mode, and Hessian-vector products per example.
    tw = np.full(3, 0.25)
    _, tangent = k.tensor_vmap_jvp_fn(function, SPECS, B, in_axes=in_axes)(
        {"x": tensor(x), "w": w_feed}, {"x": tensor(tx), "w": tensor(np.stack([tw] * B) if w_mapped else tw)})
    single_jvp = k.tensor_jvp_fn(function, SPECS)
    expected = [float(arr(single_jvp({"x": tensor(x[b]), "w": tensor(w_at(b))},
                                     {"x": tensor(tx[b]), "w": tensor(tw)})[1])) for b in range(B)]
    np.testing.assert_array_equal(arr(tangent), expected)
    hvp = k.tensor_vmap_hvp_scalar_fn(function, SPECS, B, "x", in_axes=in_axes)({"x": tensor(x), "w": w_feed},
                                                                                tensor(tx))
    single_hvp = k.tensor_hvp_scalar_fn(function, SPECS, "x")
    expected = np.stack([arr(single_hvp({"x": tensor(x[b]), "w": tensor(w_at(b))}, tensor(tx[b])))
                         for b in range(B)])
    np.testing.assert_array_equal(arr(hvp), expected)


def test_vmapped_scan_outputs_move_with_in_axes_and_out_axis(data):
    x, w, _ = data

    def outputs(x, w):
        return k.tensor_scan_region(0, 4, lambda i, c, w: ((c * w).sin() + c * 0.5, c * w), x, [w])[1]

    public_x = x.T.copy()  # the batch on axis 1
    got = arr(k.tensor_vmap_fn(outputs, SPECS, B, in_axes=[1, None], out_axis=2)(
        {"x": tensor(public_x), "w": tensor(w[0])}))
    single = k.tensor_jit_fn(outputs, SPECS)
    expected = np.stack([arr(single({"x": tensor(x[b]), "w": tensor(w[0])})) for b in range(B)], axis=2)
    assert got.shape == (4, 3, B)
    np.testing.assert_array_equal(got, expected)
    cotangent = np.random.default_rng(1).normal(size=(4, 3, B))
    _, grads = k.tensor_vmap_vjp_fn(outputs, SPECS, B, in_axes=[1, None], out_axis=2)(
        {"x": tensor(public_x), "w": tensor(w[0])}, tensor(cotangent))
    single_vjp = k.tensor_vjp_fn(outputs, SPECS)
    per = [single_vjp({"x": tensor(x[b]), "w": tensor(w[0])}, tensor(cotangent[:, :, b]))[1] for b in range(B)]
    np.testing.assert_array_equal(arr(grads["x"]), np.stack([arr(p["x"]) for p in per], axis=1))


def batched_against_examples(callee, names, dtypes, outputs, values, mapped):
    caller = TensorTraceGraph()
    bindings = [caller.input("b" + n, ([B] if m else []) + list(np.shape(values[n][0])), d)
                for n, m, d in zip(names, mapped, dtypes)]
    results = callee._inline_batched(names, bindings, list(mapped), B, outputs)
    feeds = [tensor(values[n] if m else values[n][0], d) for n, m, d in zip(names, mapped, dtypes)]
    got = caller._compile_cpu([r for r, _ in results], ["b" + n for n in names])(feeds)
    single = callee._compile_cpu(outputs, names)
    per = [single([tensor(values[n][b] if m else values[n][0], d) for n, m, d in zip(names, mapped, dtypes)])
           for b in range(B)]
    for j, (_, is_mapped) in enumerate(results):
        expected = np.stack([arr(p[j]) for p in per])
        value = arr(got[j]) if is_mapped else np.broadcast_to(arr(got[j]), expected.shape)
        np.testing.assert_array_equal(value, expected, err_msg=f"mapped {mapped}, output {j}")


MAPPINGS = [(True, True, True, True), (True, False, True, False), (False, True, False, True)]


@pytest.mark.parametrize("mapped", MAPPINGS)
def test_masked_while_and_its_tangent_equal_a_loop(mapped):
    g = TensorTraceGraph()
    x, y = g.input("x", [2]), g.input("y", [2])

    def inner(c, b):
        return k.tensor_while_loop_region(lambda d, e: d.sum() < e.sum() * 2.0, lambda d, e: d + e * 0.5, c, [b])

    # Nested while loops whose trip counts differ per example; the first
    # example runs no outer step at all.
    out = k.tensor_while_loop_region(lambda c, b: c.sum() < 12.0, lambda c, b: inner(c, b) * 1.1 + 1.0, x, [y])
    forward, values, tangents = g._symbolic_jvp([out], {"x": "dx", "y": "dy"})
    data = {"x": np.array([[7.0, 6.0], [0.2, 0.1], [2.0, 1.0]]), "y": np.array([[0.5, 1.5], [1.0, 0.8], [2.0, 0.1]]),
            "dx": np.array([[1.0, 0.0], [0.3, -0.2], [0.5, 0.5]]), "dy": np.array([[0.0, 1.0], [0.1, 0.1], [-1.0, 0.2]])}
    batched_against_examples(forward, ["x", "y", "dx", "dy"], [float64] * 4, [values[0], tangents[0]], data, mapped)


@pytest.mark.parametrize("mapped", [(True, True, True), (True, True, False), (False, True, True), (False, False, True)])
def test_cond_with_a_bool_operand_and_a_per_example_predicate_equals_a_loop(mapped):
    g = TensorTraceGraph()
    x, m, p = g.input("x", [2]), g.input("m", [2], bool_), g.input("p", [])
    out = k.tensor_cond(p > 0.0, lambda a, mm: (mm.astype(float64) * a).sin(), lambda a, mm: a * 2.0, [x, m])
    new, _, grads = g._symbolic_vjp([out.sum()], [None], [])
    data = {"x": np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), "m": np.array([[1, 0], [0, 1], [1, 1]], float),
            "p": np.array([1.0, -1.0, 0.5])}
    dtypes = [float64, bool_, float64]
    batched_against_examples(g, ["x", "m", "p"], dtypes, [out], data, mapped)
    batched_against_examples(new, ["x", "m", "p"], dtypes, [grads["x"]], data, mapped)
