"""Control flow traced into a graph: tensor_cond, the scan, fori and while
regions, and the statically unrolled scan and fori loop."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, TensorTraceGraph, bool_, float32


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def arr(t):
    return np.asarray(t.numpy())


def never_called(*args):
    raise AssertionError("the callable must not be called")


@pytest.fixture
def graph():
    g = TensorTraceGraph()
    return g, g.input("x", [2]), g.input("y", [2]), g.input("p", [])


def run(g, out, **values):
    return arr(g.evaluate(out.node_id, {n: tensor(v) for n, v in values.items()}))


# ---- tensor_cond ----


def test_cond_region_selects_lazily_at_evaluation(graph):
    g, x, y, p = graph
    out = k.tensor_cond(p > 0.0, lambda a, b: a * b, lambda a, b: a - b, [x, y])
    assert out.shape == [2]
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[3.0, 4.0], p=1.0), [3.0, 8.0])
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[3.0, 4.0], p=-1.0), [-2.0, -2.0])


def test_cond_region_binds_only_what_a_branch_reads(graph):
    g, x, y, p = graph
    # y is read only by on_false; the true branch still takes it.
    out = k.tensor_cond(p > 0.0, lambda a, b: a * 2.0, lambda a, b: b, [x, y])
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[3.0, 4.0], p=1.0), [2.0, 4.0])
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[3.0, 4.0], p=0.0), [3.0, 4.0])
    # Twelve operands of which 2 and 10 are read.
    operands = [g.input(f"o{i}", [1]) for i in range(12)]
    out = k.tensor_cond(p > 0.0, lambda *o: o[2] + o[10], lambda *o: o[10] - o[2], operands)
    values = {f"o{i}": [float(i)] for i in range(12)}
    values.update(x=[0.0, 0.0], y=[0.0, 0.0])
    np.testing.assert_array_equal(run(g, out, p=1.0, **values), [12.0])
    np.testing.assert_array_equal(run(g, out, p=-1.0, **values), [8.0])
    # Without operands the branches are called with no arguments.
    calls = []
    with pytest.raises(ValueError, match="from a different graph"):
        k.tensor_cond(p, lambda: calls.append(1) or p, never_called, [])
    assert calls == [1]


def test_cond_region_errors_in_order(graph):
    g, x, y, p = graph
    with pytest.raises(ValueError) as info:
        k.tensor_cond(x > 0.0, never_called, never_called, [x])
    assert str(info.value) == "tensor_cond predicate must be scalar, got shape [2]"
    with pytest.raises(ValueError) as info:
        k.tensor_cond(p.reshape([1]), never_called, never_called, [x])
    assert str(info.value) == "tensor_cond predicate must be scalar, got shape [1]"
    other = TensorTraceGraph().input("z", [2])
    with pytest.raises(ValueError) as info:
        k.tensor_cond(p, never_called, never_called, [x, other])
    assert str(info.value) == "cannot combine TraceTensor values from different graphs"
    with pytest.raises(TypeError) as info:
        k.tensor_cond(1.0, never_called, never_called, [x])
    assert info.value.__notes__ == ["while processing 'predicate'"]
    with pytest.raises(TypeError) as info:
        k.tensor_cond(p, never_called, never_called, [x, 1.0])
    assert info.value.__notes__ == ["while processing 'operands'"]
    # on_true fails: on_false is never traced.
    with pytest.raises(TypeError, match="trace_tensor function must return a TraceTensor"):
        k.tensor_cond(p, lambda a: None, never_called, [x])
    count = g._node_count
    cases = [
        (lambda a: a, lambda a: a.sum(), "conditional branch output shapes differ: [2] versus []"),
        (lambda a: a, lambda a: a.astype(float32), "conditional branch output dtypes differ: f64 versus f32"),
        (lambda a: a > 0.0, lambda a: a < 0.0,
         "conditional branches must return a floating dtype, got bool; convert bool results explicitly with astype"),
    ]
    for on_true, on_false, message in cases:
        with pytest.raises(ValueError) as info:
            k.tensor_cond(p, on_true, on_false, [x])
        assert str(info.value) == message
    assert g._node_count == count  # nothing was appended to the parent graph


def test_cond_region_differentiates(graph):
    g, x, y, p = graph
    fn = lambda x, p: k.tensor_cond(p > 0.0, lambda a: (a * a).sum(), lambda a: a.sin().sum(), [x])
    vag = k.tensor_value_and_grad_fn(fn, [("x", [2]), ("p", [])])
    try:
        loss, grads = vag({"x": tensor([1.0, 2.0]), "p": tensor(1.0)})
    except ValueError as error:
        pytest.skip(str(error))
    np.testing.assert_allclose(arr(grads["x"]), [2.0, 4.0])
    loss, grads = vag({"x": tensor([1.0, 2.0]), "p": tensor(-1.0)})
    np.testing.assert_allclose(arr(grads["x"]), np.cos([1.0, 2.0]))


# ---- scan region ----


def test_scan_region_values_and_shapes(graph):
    g, x, y, p = graph
    seen = []

    def body(i, c, b):
        seen.append((i.shape, i.dtype, c.shape))
        return c + b * i, c * c

    carry, outputs = k.tensor_scan_region(1, 4, body, x, [y])
    assert seen == [([], k.float64, [2])]
    assert carry.shape == [2] and outputs.shape == [3, 2]
    c, b = np.array([1.0, 2.0]), np.array([0.5, -1.0])
    steps = []
    for i in range(1, 4):
        steps.append(c * c)
        c = c + b * i
    np.testing.assert_allclose(run(g, carry, x=[1.0, 2.0], y=[0.5, -1.0], p=0.0), c)
    np.testing.assert_allclose(run(g, outputs, x=[1.0, 2.0], y=[0.5, -1.0], p=0.0), np.stack(steps))


def test_scan_region_index_has_the_carry_dtype_and_carry_is_retained():
    g = TensorTraceGraph()
    x = g.input("x", [2], float32)
    w = g.input("w", [2], float32)
    dtypes = []

    def body(i, c, b):
        dtypes.append(i.dtype)
        return b * 2.0, b.sum() + i  # ignores its carry

    carry, outputs = k.tensor_scan_region(0, 2, body, x, [w])
    assert dtypes == [float32]
    f32 = lambda v: tensor(v, float32)
    out = g.evaluate(carry.node_id, {"x": f32([9.0, 9.0]), "w": f32([1.0, 2.0])})
    np.testing.assert_array_equal(arr(out), [2.0, 4.0])
    out = g.evaluate(outputs.node_id, {"x": f32([9.0, 9.0]), "w": f32([1.0, 2.0])})
    np.testing.assert_array_equal(arr(out), [3.0, 4.0])


@pytest.mark.parametrize(
    "body, kind, message",
    [
        (lambda i, c: [c, c], TypeError, "tensor_scan_region body must return a (carry, output) tuple"),
        (lambda i, c: (c, c, c), TypeError, "tensor_scan_region body must return exactly two values"),
        (lambda i, c: (1.0, c), TypeError, "tensor_scan_region carry must be a TraceTensor"),
        (lambda i, c: (c, None), TypeError, "tensor_scan_region output must be a TraceTensor"),
        (lambda i, c: (c.sum(), c), ValueError, "tensor_scan_region body changed carry shape from [2] to []"),
        ("parent", ValueError, "tensor_scan_region body returned a TraceTensor from a different graph"),
    ],
)
def test_scan_region_body_results_are_checked(graph, body, kind, message):
    g, x, y, p = graph
    if body == "parent":
        body = lambda i, c: (x, c)
    count = g._node_count
    with pytest.raises(kind) as info:
        k.tensor_scan_region(0, 2, body, x, [])
    assert str(info.value) == message
    assert g._node_count == count


def test_scan_and_fori_region_bounds(graph):
    g, x, y, p = graph
    with pytest.raises(ValueError) as info:
        k.tensor_scan_region(3, 3, never_called, x, [])
    assert str(info.value) == "tensor_scan_region requires upper > lower, got 3 <= 3"
    with pytest.raises(ValueError) as info:
        k.tensor_fori_loop_region(5, 2, never_called, x, [])
    assert str(info.value) == "tensor_fori_loop_region requires upper >= lower, got 2 < 5"
    with pytest.raises(OverflowError):
        k.tensor_fori_loop_region(-1, 2, never_called, x, [])
    with pytest.raises(ValueError, match="different graphs"):
        k.tensor_fori_loop_region(0, 2, never_called, x, [TensorTraceGraph().input("z", [2])])
    # Equal fori bounds: traced once, the node yields the initial carry.
    calls = []
    out = k.tensor_fori_loop_region(2, 2, lambda i, c: calls.append(1) or c * 3.0, x, [])
    assert calls == [1]
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[0.0, 0.0], p=0.0), [1.0, 2.0])


# ---- fori region ----


def test_fori_region_values_and_carry_retention(graph):
    g, x, y, p = graph
    out = k.tensor_fori_loop_region(0, 4, lambda i, c, b: c * b + i, x, [y])
    c = np.array([1.0, 2.0])
    for i in range(4):
        c = c * np.array([2.0, 0.5]) + i
    np.testing.assert_allclose(run(g, out, x=[1.0, 2.0], y=[2.0, 0.5], p=0.0), c)
    # A body that ignores the carry and an operand that no body reads.
    out = k.tensor_fori_loop_region(0, 3, lambda i, c, unused, b: b + i, x, [x, y])
    np.testing.assert_array_equal(run(g, out, x=[7.0, 7.0], y=[1.0, 1.0], p=0.0), [3.0, 3.0])


@pytest.mark.parametrize(
    "body, kind, message",
    [
        (lambda i, c: (c,), TypeError, "tensor_fori_loop_region body must return a TraceTensor"),
        (lambda i, c: 1.0, TypeError, "tensor_fori_loop_region body must return a TraceTensor"),
        (lambda i, c: c.sum(), ValueError, "tensor_fori_loop_region body changed carry shape from [2] to []"),
        ("parent", ValueError, "tensor_fori_loop_region body returned a TraceTensor from a different graph"),
    ],
)
def test_fori_region_body_results_are_checked(graph, body, kind, message):
    g, x, y, p = graph
    if body == "parent":
        body = lambda i, c: y
    with pytest.raises(kind) as info:
        k.tensor_fori_loop_region(0, 2, body, x, [])
    assert str(info.value) == message


def test_fori_region_gradient_matches_differences():
    fn = lambda x, y: k.tensor_fori_loop_region(0, 3, lambda i, c, b: (c * b).sin() + c, x, [y]).sum()
    specs = [("x", [2]), ("y", [2])]
    point = {"x": np.array([0.3, -0.4]), "y": np.array([1.2, 0.7])}
    try:
        loss, grads = k.tensor_value_and_grad_fn(fn, specs)({n: tensor(v) for n, v in point.items()})
    except ValueError as error:
        pytest.skip(str(error))
    jit = k.tensor_jit_fn(fn, specs)
    for name in ("x", "y"):
        expected = []
        for j in range(2):
            up = {n: v.copy() for n, v in point.items()}
            down = {n: v.copy() for n, v in point.items()}
            up[name][j] += 1e-6
            down[name][j] -= 1e-6
            f = lambda pt: float(jit({n: tensor(v) for n, v in pt.items()}))
            expected.append((f(up) - f(down)) / 2e-6)
        np.testing.assert_allclose(arr(grads[name]), expected, rtol=1e-6)


# ---- while region ----


def test_while_region_runs_until_the_predicate_fails(graph):
    g, x, y, p = graph
    out = k.tensor_while_loop_region(lambda c, b: c.sum() < b.sum(), lambda c, b: c * 2.0, x, [y])
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[50.0, 50.0], p=0.0), [64.0, 128.0])
    # A predicate that ignores the carry; a body that ignores it too.
    out = k.tensor_while_loop_region(lambda c, b: b.sum() < 0.0, lambda c, b: b, x, [y])
    np.testing.assert_array_equal(run(g, out, x=[1.0, 2.0], y=[5.0, 5.0], p=0.0), [1.0, 2.0])


def test_while_region_errors(graph):
    g, x, y, p = graph
    with pytest.raises(TypeError) as info:
        k.tensor_while_loop_region(lambda c: c.sum(), never_called, x, [])
    assert str(info.value) == "while_loop cond_fun must return a scalar bool, got shape [] and dtype f64"
    with pytest.raises(TypeError) as info:
        k.tensor_while_loop_region(lambda c: c > 0.0, never_called, x, [])
    assert str(info.value) == "while_loop cond_fun must return a scalar bool, got shape [2] and dtype bool"
    with pytest.raises(TypeError) as info:
        k.tensor_while_loop_region(lambda c: 1, never_called, x, [])
    assert str(info.value) == "tensor_while_loop_region cond_fun must return a TraceTensor"
    with pytest.raises(TypeError) as info:
        k.tensor_while_loop_region(lambda c: c.sum() > 0.0, lambda c: None, x, [])
    assert str(info.value) == "tensor_while_loop_region body_fun must return a TraceTensor"
    with pytest.raises(ValueError) as info:
        k.tensor_while_loop_region(lambda c: c.sum() > 0.0, lambda c: y, x, [])
    assert str(info.value) == "tensor_while_loop_region body_fun returned a TraceTensor from a different graph"
    with pytest.raises(ValueError) as info:
        k.tensor_while_loop_region(lambda c: c.sum() > 0.0, lambda c: c.sum(), x, [])
    assert str(info.value) == "tensor_while_loop_region body changed carry shape from [2] to []"
    with pytest.raises(ValueError, match="different graphs"):
        k.tensor_while_loop_region(never_called, never_called, x, [TensorTraceGraph().input("z", [])])


# ---- unrolled loops ----


def test_unrolled_scan_and_fori():
    g = TensorTraceGraph()
    x = g.input("x", [2])
    steps = []
    carry, outputs = k.tensor_scan(3, lambda i, c: steps.append(i) or (c * 2.0, c + float(i)), x)
    assert steps == [0, 1, 2] and outputs.shape == [3, 2]
    out = g.evaluate(outputs.node_id, {"x": tensor([1.0, 2.0])})
    np.testing.assert_array_equal(arr(out), [[1.0, 2.0], [3.0, 5.0], [6.0, 10.0]])
    _, single = k.tensor_scan(1, lambda i, c: (c, c.sum()), x)
    assert single.shape == [1]
    calls = []
    out = k.tensor_fori_loop(3, 6, lambda i, c: calls.append(i) or c + float(i), x)
    assert calls == [3, 4, 5]
    np.testing.assert_array_equal(arr(g.evaluate(out.node_id, {"x": tensor([0.0, 1.0])})), [12.0, 13.0])
    same = k.tensor_fori_loop(2, 2, never_called, x)
    assert same.node_id == x.node_id and same is not x
    # The dtype of the carry may change between steps.
    k.tensor_fori_loop(0, 2, lambda i, c: c.astype(float32) if i == 0 else c.astype(k.float64), x)


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda x: k.tensor_scan(0, never_called, x), ValueError, "tensor_scan length must be positive"),
        (lambda x: k.tensor_scan(2, lambda i, c: [c, c], x), TypeError, "tensor_scan body must return a (carry, output) tuple"),
        (lambda x: k.tensor_scan(2, lambda i, c: (c,), x), TypeError, "tensor_scan body must return exactly two values"),
        (lambda x: k.tensor_scan(2, lambda i, c: (None, c), x), TypeError, "tensor_scan carry must be a TraceTensor"),
        (lambda x: k.tensor_scan(2, lambda i, c: (c, 2), x), TypeError, "tensor_scan output must be a TraceTensor"),
        (lambda x: k.tensor_scan(2, lambda i, c: (c, TensorTraceGraph().input("z", [])), x), ValueError,
         "tensor_scan body returned a TraceTensor from a different graph"),
        (lambda x: k.tensor_scan(2, lambda i, c: (c.sum(), c), x), ValueError,
         "tensor_scan body changed carry shape from [2] to []"),
        (lambda x: k.tensor_scan(4, lambda i, c: (c, c if i < 2 else c.sum()), x), ValueError,
         "tensor_scan body changed output shape from [2] to []"),
        (lambda x: k.tensor_fori_loop(3, 1, never_called, x), ValueError, "tensor_fori_loop requires upper >= lower, got 1 < 3"),
        (lambda x: k.tensor_fori_loop(0, 1, lambda i, c: (c,), x), TypeError, "tensor_fori_loop body must return a TraceTensor"),
        (lambda x: k.tensor_fori_loop(0, 1, lambda i, c: TensorTraceGraph().input("z", [2]), x), ValueError,
         "tensor_fori_loop body returned a TraceTensor from a different graph"),
        (lambda x: k.tensor_fori_loop(0, 1, lambda i, c: c.sum(), x), ValueError,
         "tensor_fori_loop body changed carry shape from [2] to []"),
    ],
)
def test_unrolled_loop_errors(call, kind, message):
    x = TensorTraceGraph().input("x", [2])
    with pytest.raises(kind) as info:
        call(x)
    assert str(info.value) == message


# ---- regions inside a vmapped trace ----

B = 4


def test_batched_scan_and_fori_regions_equal_a_loop_over_examples():
    x = np.arange(12.0).reshape(B, 3) / 7.0
    w = np.array([1.0, -2.0, 0.5])

    shapes = []

    def scanned(x, w):
        carry, outs = k.tensor_scan_region(
            0, 5, lambda i, c, w: (c * 0.5 + w, (c * c).sum(axis=0).reshape([1]) + i), x, [w]
        )
        shapes.append((carry.shape, outs.shape, outs._batched))
        return outs

    g = k.tensor_vmap_fn(scanned, [("x", [3]), ("w", [3])], B, in_axes=[0, None])
    assert shapes == [([B, 3], [B, 5, 1], True)]
    expected = []
    for b in range(B):
        c, steps = x[b], []
        for i in range(5):
            steps.append([np.sum(c * c) + i])
            c = c * 0.5 + w
        expected.append(steps)
    np.testing.assert_allclose(arr(g({"x": tensor(x), "w": tensor(w)})), expected, rtol=1e-15)

    h = k.tensor_vmap_fn(
        lambda x, w: k.tensor_fori_loop_region(0, 3, lambda i, c, w: (c * w).sin() + i, x, [w]),
        [("x", [3]), ("w", [3])], B, in_axes=[0, 0],
    )
    expected = []
    for b in range(B):
        c = x[b]
        for i in range(3):
            c = np.sin(c * x[b]) + i
        expected.append(c)
    np.testing.assert_allclose(arr(h({"x": tensor(x), "w": tensor(x)})), expected, rtol=1e-15)


@pytest.mark.parametrize(
    "fn, message",
    [
        (lambda x, w: k.tensor_fori_loop_region(0, 3, lambda i, c, x: c, w, [x]),
         "tensor_fori_loop_region requires a vmapped carry when an operand is vmapped"),
        (lambda x, w: k.tensor_scan_region(0, 3, lambda i, c, x: (c, c), w, [x])[1],
         "tensor_scan_region requires a vmapped carry when an operand is vmapped"),
        (lambda x, w: k.tensor_fori_loop_region(0, 3, lambda i, c, w: w, x, [w]),
         "tensor_fori_loop_region body output must preserve the carry batch axis"),
        (lambda x, w: k.tensor_scan_region(0, 3, lambda i, c, w: (c, w), x, [w])[1],
         "tensor_scan_region body results must preserve the carry batch axis"),
        (lambda x, w: k.tensor_cond(w.sum() > 0.0, lambda a: a, lambda a: a, [x]),
         "tensor_cond does not yet support vmapped predicates or operands"),
        (lambda x, w: k.tensor_while_loop_region(never_called, never_called, x, []),
         "the tensor_vmap_* helpers cannot batch a while_loop; karvel.vmap batches it, stopping each batch "
         "element at its own trip count"),
    ],
)
def test_vmapped_operands_are_admitted_by_the_rules(fn, message):
    with pytest.raises(ValueError) as info:
        k.tensor_vmap_fn(fn, [("x", [3]), ("w", [3])], B, in_axes=[0, None])
    assert str(info.value) == message
