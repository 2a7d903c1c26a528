"""Every road through a traced control-flow region must agree.

One table of small functions of two float64 inputs x and y, each holding
cond, fori or scan regions (nested, zero-trip, ignoring the carry or an
operand, operands bound twice, results reused). For each function:

- the jitted plan equals the trace graph's reference evaluation, bit for bit;
- the numeric gradient (plan reverse mode) agrees with central differences,
  and the symbolic gradient graph with the numeric gradient;
- numeric and symbolic forward mode agree with each other and with the
  gradient;
- the symbolic Hessian, forward over reverse and reverse over reverse,
  agrees with central differences of the symbolic gradient and, block by
  block, with the numeric Hessian;
- the first- and second-order derivative graphs, batched over two examples
  with every input mapped or one side unmapped, equal the unbatched graph
  run per example, bit for bit.
"""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, TensorTraceGraph

fori = k.tensor_fori_loop_region
scan = k.tensor_scan_region
cond = k.tensor_cond

SPECS = [("x", [2]), ("y", [2])]
POINT = {"x": np.array([0.3, 0.4]), "y": np.array([1.2, 0.7])}


def tensor(values):
    array = np.asarray(values, dtype=np.float64)
    return Tensor(list(array.shape), array.ravel().tolist())


def arr(t):
    return np.asarray(t.numpy())


def both(r):
    carry, outputs = r
    return carry.sum() + (outputs * outputs).sum()


CASES = {
    "fori ignores its carry": lambda x, y: fori(0, 3, lambda i, c, b: b.sin() * i, x, [y]).sum() + x.sum(),
    "fori ignores its operand": lambda x, y: fori(0, 3, lambda i, c, b: c.sin(), x, [y]).sum() * y.sum(),
    "fori zero trips": lambda x, y: (fori(2, 2, lambda i, c, b: (c * b).sin(), x, [y]) * y).sum(),
    "fori constant body": lambda x, y: fori(0, 3, lambda i, c: c * 0.0 + 1.0, x, []).sum() + (x * y).sum(),
    "fori reads its index": lambda x, y: (fori(0, 8, lambda i, c, b: c * 0.5 + i * b, x, [y]) ** 2).sum(),
    "fori operand bound twice": lambda x, y: fori(0, 3, lambda i, c, a, b: (c * a * b).sin() + c, x, [y, y]).sum(),
    "fori carry also an operand": lambda x, y: fori(0, 3, lambda i, c, a: (c * a).sin() + a, x, [x]).sum() + y.sum(),
    "fori checkpointed (40 steps)": lambda x, y: fori(
        0, 40, lambda i, c, b: (c * b).sin() * 0.5 + c * 0.5, x, [y]).sum(),
    "fori offset bounds": lambda x, y: fori(5, 12, lambda i, c, b: (c * b).sin() * 0.5 + c * 0.01 * i, x, [y]).sum(),
    "fori result reused": lambda x, y: (lambda c: (c * c).sum() + (c * x).sum() + (c * y).sum())(
        fori(0, 7, lambda i, c, b: (c * b).sin() + c * 0.5, x, [y])),
    "two foris": lambda x, y: fori(0, 3, lambda i, c, b: (c * b).sin() + c, x, [y]).sum()
    * fori(0, 2, lambda i, c, b: (c * b).cos(), y, [x]).sum(),
    "scan ignores its carry": lambda x, y: both(scan(0, 3, lambda i, c, b: (b * 2.0, b.sin() * i), x, [y])),
    "scan output ignores carry": lambda x, y: both(scan(0, 7, lambda i, c, b: ((c * b).sin(), b * i), x, [y])),
    "scan outputs only": lambda x, y: (scan(0, 7, lambda i, c, b: ((c * b).sin() + c * 0.5, c * c), x, [y])[1]
                                       * 2.0).sum(),
    "scan carry only": lambda x, y: (scan(0, 7, lambda i, c, b: ((c * b).sin() + c * 0.5, c * c), x, [y])[0]
                                     * 2.0).sum(),
    "scan scalar outputs": lambda x, y: (scan(0, 6, lambda i, c, b: ((c * b).sin() + c * 0.5, (c * c).sum()),
                                              x, [y])[1] ** 2).sum(),
    "scan one step": lambda x, y: both(scan(3, 4, lambda i, c, b: ((c * b).sin(), c * b * i), x, [y])),
    "scan matrix outputs": lambda x, y: both(scan(
        0, 6, lambda i, c, b: ((c * b).sin() + c * 0.5, c.reshape([2, 1]) * b.reshape([1, 2])), x, [y])),
    "scan result and inputs reused": lambda x, y: (lambda r: (r[0] * y).sum() + (r[1] * x).sum() + (x * y * y).sum())(
        scan(0, 3, lambda i, c, b: ((c * b).sin() + c, c * b), x, [y])),
    "cond true branch ignores an operand": lambda x, y: cond(
        x.sum() > 0.0, lambda a, b: b.sin().sum(), lambda a, b: (a * b).sum(), [x, y]),
    "cond constant branch": lambda x, y: cond(
        x.sum() < 0.0, lambda a, b: b.sin().sum(), lambda a, b: a.sum() * 0.0 + 3.0, [x, y]) * y.sum(),
    "cond operand bound twice": lambda x, y: cond(
        x.sum() > 0.0, lambda a, b: (a * b).sin().sum(), lambda a, b: a.sum(), [x, x]) + y.sum(),
    "cond in cond": lambda x, y: cond(
        x.sum() > 0.0,
        lambda a, b: cond(b.sum() > 1.0, lambda u: (u * u).sum(), lambda u: u.sum(), [a * b]),
        lambda a, b: a.sum(), [x, y]),
    "fori in cond": lambda x, y: cond(
        x.sum() > 0.0, lambda a, b: fori(0, 3, lambda i, c, e: (c * e).sin() + c, a, [b]).sum(),
        lambda a, b: a.sum(), [x, y]),
    "scan in cond": lambda x, y: cond(
        x.sum() > 0.0, lambda a, b: both(scan(0, 3, lambda i, c, e: ((c * e).sin() + c, c * e), a, [b])),
        lambda a, b: a.sum(), [x, y]),
    "cond in scan": lambda x, y: both(scan(0, 4, lambda i, c, b: (lambda n: (n, n * b))(
        cond(c.sum() > 1.0, lambda u, v: u * v, lambda u, v: u.sin() + v, [c, b])), x, [y])),
    "cond in fori": lambda x, y: fori(0, 4, lambda i, c, b: cond(
        c.sum() > 1.0, lambda u, v: u * v * 0.5, lambda u, v: (u + v).sin() + u, [c, b]), x, [y]).sum(),
    "fori in fori in fori": lambda x, y: fori(0, 2, lambda i, c, b: fori(0, 2, lambda j, d, e: fori(
        0, 2, lambda m, u, v: (u * v).sin() + u * 0.5, d, [e]), c, [b]), x, [y]).sum(),
    "scan in scan": lambda x, y: (scan(0, 3, lambda i, c, b: (lambda r: (r[0] * 0.9, r[1].sum(axis=0) * c))(
        scan(0, 2, lambda j, d, e: ((d * e).sin() + d, d * e), c, [b])), x, [y])[1] ** 2).sum(),
    "fori in scan": lambda x, y: (lambda r: r[0].sum() * r[1].sum())(scan(0, 3, lambda i, c, b: (lambda cc: (
        cc, cc * b))(fori(0, 3, lambda j, d, e: (d * e).sin() + d * 0.5, c, [b])), x, [y])),
}


def trace(function):
    graph = TensorTraceGraph()
    x, y = graph.input("x", [2]), graph.input("y", [2])
    return graph, function(x, y)


def central_differences(value_of, point, step):
    flat = np.concatenate([point["x"], point["y"]])
    columns = []
    for e in np.eye(flat.size):
        up, down = flat + step * e, flat - step * e
        columns.append((value_of(up[:2], up[2:]) - value_of(down[:2], down[2:])) / (2 * step))
    return np.array(columns)


def assert_batched_equals_per_example(graph, outputs, names, rng):
    batch = 2
    values = {n: POINT.get(n[-1], np.zeros(2)) + rng.normal(size=(batch, 2)) * 0.1 for n in names}
    single = graph._compile_cpu(outputs, names)
    everything = (True,) * len(names)
    for mapped in [everything, (True,) + (False,) * (len(names) - 1), (False,) + (True,) * (len(names) - 1)]:
        caller = TensorTraceGraph()
        bindings = [caller.input("b" + n, ([batch] if m else []) + [2]) for n, m in zip(names, mapped)]
        results = graph._inline_batched(names, bindings, list(mapped), batch, outputs)
        feed = lambda b: [tensor(values[n][b] if m else values[n][0]) for n, m in zip(names, mapped)]
        stacked = [tensor(values[n] if m else values[n][0]) for n, m in zip(names, mapped)]
        got = caller._compile_cpu([r for r, _ in results], ["b" + n for n in names])(stacked)
        per_example = [single(feed(b)) for b in range(batch)]
        for j, (_, is_mapped) in enumerate(results):
            expected = np.stack([arr(p[j]) for p in per_example])
            value = arr(got[j])
            if not is_mapped:
                value = np.broadcast_to(value, expected.shape)
            assert value.shape == expected.shape, (mapped, j)
            np.testing.assert_array_equal(value, expected, err_msg=f"mapped {mapped}, output {j}")


@pytest.mark.parametrize("name", list(CASES))
def test_region_roads_agree(name):
    function = CASES[name]
    feeds = {n: tensor(v) for n, v in POINT.items()}
    graph, out = trace(function)

    jit = k.tensor_jit_fn(function, SPECS)
    value = arr(jit(feeds))
    np.testing.assert_array_equal(arr(graph.evaluate(out.node_id, feeds)), value)

    # Reverse mode: numeric against central differences, symbolic against numeric.
    loss, grads = k.tensor_value_and_grad_fn(function, SPECS)(feeds)
    np.testing.assert_array_equal(arr(loss), value)
    numeric = np.concatenate([arr(grads["x"]), arr(grads["y"])])
    of = lambda xv, yv: float(arr(jit({"x": tensor(xv), "y": tensor(yv)})))
    differences = central_differences(of, POINT, 1e-6)
    np.testing.assert_allclose(numeric, differences, rtol=1e-6, atol=1e-6 * max(1.0, np.abs(numeric).max()))
    derived, _, symbolic = graph._symbolic_vjp([out], [None], [])
    gradient = derived._compile_cpu([symbolic["x"], symbolic["y"]], ["x", "y"])
    sym = np.concatenate([arr(g) for g in gradient([feeds["x"], feeds["y"]])])
    np.testing.assert_allclose(sym, numeric, rtol=1e-12, atol=1e-12 * max(1.0, np.abs(numeric).max()))

    # Forward mode, numeric and symbolic.
    direction = {"x": np.array([0.7, -0.2]), "y": np.array([0.1, 0.5])}
    tangents = {n: tensor(v) for n, v in direction.items()}
    numeric_tangent = float(arr(k.tensor_jvp_fn(function, SPECS)(feeds, tangents)[1]))
    forward, _, tangent_out = graph._symbolic_jvp([out], {"x": "dx", "y": "dy"})
    symbolic_tangent = float(arr(forward._compile_cpu([tangent_out[0]], ["x", "y", "dx", "dy"])(
        [feeds["x"], feeds["y"], tangents["x"], tangents["y"]])[0]))
    along = numeric @ np.concatenate([direction["x"], direction["y"]])
    assert numeric_tangent == pytest.approx(along, rel=1e-10, abs=1e-10)
    assert symbolic_tangent == pytest.approx(numeric_tangent, rel=1e-12, abs=1e-12)

    # Second order: forward over reverse and reverse over reverse.
    over, _, hessian_tangents = derived._symbolic_jvp([symbolic["x"], symbolic["y"]], {"x": "dx", "y": "dy"})
    forward_over = over._compile_cpu(list(hessian_tangents), ["x", "y", "dx", "dy"])
    v, w = derived.input("dx", [2]), derived.input("dy", [2])
    twice, _, second = derived._symbolic_vjp([(symbolic["x"] * v).sum() + (symbolic["y"] * w).sum()], [None], [])
    reverse_over = twice._compile_cpu([second["x"], second["y"]], ["x", "y", "dx", "dy"])
    rows_fwd, rows_rev = [], []
    for e in np.eye(4):
        seeds = [feeds["x"], feeds["y"], tensor(e[:2]), tensor(e[2:])]
        rows_fwd.append(np.concatenate([arr(t) for t in forward_over(seeds)]))
        rows_rev.append(np.concatenate([arr(t) for t in reverse_over(seeds)]))
    by_gradient = lambda xv, yv: np.concatenate([arr(g) for g in gradient([tensor(xv), tensor(yv)])])
    hessian = central_differences(by_gradient, POINT, 1e-5)
    scale = max(1.0, np.abs(hessian).max())
    np.testing.assert_allclose(np.array(rows_fwd), hessian, atol=1e-5 * scale)
    np.testing.assert_allclose(np.array(rows_rev), hessian, atol=1e-5 * scale)
    for input_name, block in (("x", slice(0, 2)), ("y", slice(2, 4))):
        try:
            exact = np.array(k.tensor_hessian_scalar_fn(function, SPECS, input_name)(feeds))
        except ValueError as error:  # the frozen plan does not read that input
            assert "does not exist" in str(error)
            continue
        np.testing.assert_allclose(exact, np.array(rows_fwd)[block, block], rtol=1e-10, atol=1e-10 * scale)

    rng = np.random.default_rng(0)
    assert_batched_equals_per_example(derived, [symbolic["x"], symbolic["y"]], ["x", "y"], rng)
    assert_batched_equals_per_example(over, list(hessian_tangents), ["x", "y", "dx", "dy"], rng)
    assert_batched_equals_per_example(twice, [second["x"], second["y"]], ["x", "y", "dx", "dy"], rng)


def sine_of_square_rule(rematerialize):
    """sin(a * a) with its own reverse and forward rules, frozen from graphs."""
    forward = TensorTraceGraph()
    a = forward.input("a", [2])
    value = (a * a).sin()
    backward = TensorTraceGraph()
    residual, cotangent = backward.input("res", [2]), backward.input("ct", [2])
    gradient = (residual * residual).cos() * residual * 2.0 * cotangent
    tangent_graph = TensorTraceGraph()
    primal, tangent = tangent_graph.input("a", [2]), tangent_graph.input("ta", [2])
    tangent_out = (primal * primal).cos() * primal * 2.0 * tangent
    rule = TensorTraceGraph._custom_rule(
        "sqsin", forward, ["a"], 1, [value, a], backward, ["res"], ["ct"], [gradient],
        tangent_graph, ["ta"], [tangent_out], rematerialize)

    def call(operand):
        (result,) = forward._custom_call(rule, ["a"], [operand], [value])
        return result

    return call


CUSTOM_CASES = {
    "custom rule in a fori body": lambda call: lambda x, y: fori(
        0, 3, lambda i, c, b: call(c * b) + c * 0.5, x, [y]).sum(),
    "custom rule in a checkpointed fori body": lambda call: lambda x, y: fori(
        0, 8, lambda i, c, b: call(c * b) * 0.5 + c * 0.5, x, [y]).sum(),
    "custom rule in a scan body": lambda call: lambda x, y: both(
        scan(0, 3, lambda i, c, b: (call(c * b) + c * 0.5, call(c)), x, [y])),
    "custom rule in a branch": lambda call: lambda x, y: cond(
        x.sum() > 0.0, lambda u, v: call(u * v).sum(), lambda u, v: u.sum(), [x, y]),
}


@pytest.mark.parametrize("rematerialize", [False, True], ids=["kept", "rematerialized"])
@pytest.mark.parametrize("name", list(CUSTOM_CASES))
def test_custom_rules_inside_regions_through_the_symbolic_roads(name, rematerialize):
    # Numeric differentiation refuses custom rules, so only the symbolic roads
    # are compared here: with central differences of the plan, and with each
    # other.
    function = CUSTOM_CASES[name](sine_of_square_rule(rematerialize))
    jit = k.tensor_jit_fn(function, SPECS)
    graph, out = trace(function)
    derived, _, symbolic = graph._symbolic_vjp([out], [None], [])
    gradient = derived._compile_cpu([symbolic["x"], symbolic["y"]], ["x", "y"])
    by_gradient = lambda xv, yv: np.concatenate([arr(g) for g in gradient([tensor(xv), tensor(yv)])])
    of = lambda xv, yv: float(arr(jit({"x": tensor(xv), "y": tensor(yv)})))
    sym = by_gradient(POINT["x"], POINT["y"])
    np.testing.assert_allclose(sym, central_differences(of, POINT, 1e-6), rtol=1e-6, atol=1e-8)

    direction = np.array([0.7, -0.2, 0.1, 0.5])
    forward, _, tangent_out = graph._symbolic_jvp([out], {"x": "dx", "y": "dy"})
    tangent = float(arr(forward._compile_cpu([tangent_out[0]], ["x", "y", "dx", "dy"])(
        [tensor(POINT["x"]), tensor(POINT["y"]), tensor(direction[:2]), tensor(direction[2:])])[0]))
    assert tangent == pytest.approx(sym @ direction, rel=1e-12, abs=1e-12)

    over, _, hessian_tangents = derived._symbolic_jvp([symbolic["x"], symbolic["y"]], {"x": "dx", "y": "dy"})
    forward_over = over._compile_cpu(list(hessian_tangents), ["x", "y", "dx", "dy"])
    rows = np.array([np.concatenate([arr(t) for t in forward_over(
        [tensor(POINT["x"]), tensor(POINT["y"]), tensor(e[:2]), tensor(e[2:])])]) for e in np.eye(4)])
    hessian = central_differences(by_gradient, POINT, 1e-5)
    np.testing.assert_allclose(rows, hessian, atol=1e-5 * max(1.0, np.abs(hessian).max()))

    rng = np.random.default_rng(0)
    assert_batched_equals_per_example(graph, [out], ["x", "y"], rng)
    assert_batched_equals_per_example(derived, [symbolic["x"], symbolic["y"]], ["x", "y"], rng)
    assert_batched_equals_per_example(over, list(hessian_tangents), ["x", "y", "dx", "dy"], rng)
