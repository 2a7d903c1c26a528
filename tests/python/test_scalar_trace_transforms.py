"""The scalar-layer tracing entry, transforms and callables: what each
builder traces and compiles, what each call returns, the argument rules and
their order, and the reprs; derivatives against central differences."""

import gc

import numpy as np
import pytest

import _karvel as k
from _karvel import Matrix, TraceMatrix


def M(a):
    return Matrix(np.asarray(a, dtype=float).tolist())


def as_array(m):
    return np.array(m.to_list(), dtype=float).reshape(m.shape)


X = np.array([[0.3, -1.2, 0.7], [1.5, 0.2, -0.4]])
Y = np.array([[-0.6, 0.9, 0.1], [0.8, -1.1, 1.3]])


def f_mixed(x, y):
    return ((x * y + 1.0).tanh() @ y.T).sum(axis=1) / 2.0 + (x - y).exp().mean()


def numeric_jacobian(f, specs, values, name):
    plan = k.jit(specs)(f)
    base = as_array(plan(values)).ravel()
    x = values[name]
    flat = as_array(x).ravel()
    columns = []
    for j in range(flat.size):
        up, down = flat.copy(), flat.copy()
        up[j] += 1e-6
        down[j] -= 1e-6
        plus = dict(values, **{name: M(up.reshape(x.shape))})
        minus = dict(values, **{name: M(down.reshape(x.shape))})
        columns.append((as_array(plan(plus)).ravel() - as_array(plan(minus)).ravel()) / 2e-6)
    return np.stack(columns, axis=1).reshape(base.size, flat.size)


SPECS = [("x", (2, 3)), ("y", (2, 3))]
VALUES = {"x": M(X), "y": M(Y)}


def test_trace_calls_the_function_once_with_inputs_in_spec_order():
    seen = []

    def f(x, y):
        seen.append((x.node_id, x.shape, y.node_id, y.shape))
        return x

    result = k.trace(f, [("x", (2, 3)), ("y", (3, 1))])
    assert seen == [(0, (2, 3), 1, (3, 1))]
    assert repr(result) == "TraceResult(output_node_id=0, output_shape=(2, 3))"
    g1, g2 = result.graph, result.graph
    assert g1 is not g2
    result.output.exp()
    assert g1.describe() == g2.describe() and len(g1.describe()) == 3
    # Repeated names give repeated input nodes.
    assert [n["name"] for n in k.trace(lambda a, b: a, [("x", (1, 1))] * 2).graph.ir()] == ["x", "x"]
    assert k.trace.__text_signature__ == "(function, input_specs)"


def test_trace_refusals():
    calls = []

    def f(*args):
        calls.append(args)
        return args[0] if args else None

    for bad in ["x", [["x", (1, 1)]], [("x", [1, 1])], [("x", (1, 1), 3)], [("x", (-1, 1))], 5]:
        with pytest.raises((TypeError, OverflowError)) as info:
            k.trace(f, bad)
        assert info.value.__notes__ == ["while processing 'input_specs'"]
    assert calls == []
    with pytest.raises(TypeError, match="^'float' object is not an instance of 'TraceMatrix'$"):
        k.trace(lambda x: 1.0, [("x", (1, 1))])
    with pytest.raises(TypeError, match="^'None' is not an instance of 'TraceMatrix'$"):
        k.trace(lambda x: None, [("x", (1, 1))])

    class Boom(ValueError):
        pass

    def raises(x):
        raise Boom("inside")

    with pytest.raises(Boom, match="^inside$"):
        k.trace(raises, [("x", (1, 1))])
    with pytest.raises(TypeError):
        k.trace(5, [])


def test_a_matrix_from_another_trace_is_refused():
    kept = []

    def outer(x):
        kept.append(x)
        return x

    k.trace(outer, [("x", (1, 1))])
    # Its node id (0) exists in the fresh graph too; it must not be used there.
    for build in (
        lambda: k.trace(lambda y: kept[0], [("y", (1, 1))]),
        lambda: k.jit([("y", (1, 1))])(lambda y: kept[0]),
        lambda: k.grad_scalar_fn(lambda y: kept[0] * 2.0, [("y", (1, 1))]),
    ):
        with pytest.raises(ValueError, match="^a traced output belongs to a different trace graph"):
            build()
    # Nested traces of their own are fine.
    inner = []

    def nesting(x):
        inner.append(k.trace(lambda z: z * 2.0, [("z", (1, 1))]))
        return x + 1.0

    assert k.jit([("x", (1, 1))])(nesting)({"x": M([[1.0]])}).to_list() == [[2.0]]
    assert inner[0].output.node_id == 2


def test_grad_and_its_callables():
    g = k.grad(lambda x, y: x * y, [("x", (2, 2)), ("y", (2, 2))],
               {"x": M([[1, 2], [3, 4]]), "y": M([[5, 6], [7, 8]])}, M(np.ones((2, 2))))
    assert {n: m.to_list() for n, m in g.items()} == {"x": [[5, 6], [7, 8]], "y": [[1, 2], [3, 4]]}
    gf = k.grad_fn(f_mixed, SPECS, M([[1.0], [1.0]]))
    assert repr(gf) == f"GradFunction(output_node_id={gf_out(gf)}, output_shape=(2, 1))"
    grads = gf(VALUES)
    for name in ("x", "y"):
        expected = numeric_jacobian(f_mixed, SPECS, VALUES, name).sum(axis=0).reshape(2, 3)
        np.testing.assert_allclose(as_array(grads[name]), expected, rtol=1e-6, atol=1e-8)
    vg = k.value_and_grad_fn(f_mixed, SPECS, M([[1.0], [1.0]]))
    value, grads2 = vg(VALUES)
    assert value.to_list() == k.jit(SPECS)(f_mixed)(VALUES).to_list()
    assert grads2["x"].to_list() == grads["x"].to_list()
    vjp = k.vjp_fn(f_mixed, SPECS)
    value3, cot = vjp(values=VALUES, output_cotangent=M([[1.0], [1.0]]))
    assert value3.to_list() == value.to_list() and cot["y"].to_list() == grads["y"].to_list()


def gf_out(callable_object):
    return int(repr(callable_object).split("output_node_id=")[1].split(",")[0])


def test_shape_mismatches_surface_at_each_call():
    gf = k.grad_fn(lambda x: x, [("x", (2, 1))], M([[1.0, 2.0]]))
    with pytest.raises(ValueError, match=r"^output cotangent shape \(1, 2\) does not match output shape \(2, 1\)$"):
        gf({"x": M([[1.0], [2.0]])})
    for build in (k.grad_scalar_fn(lambda x: x, [("x", (2, 2))]), k.grad_scalar([("x", (2, 2))])(lambda x: x)):
        assert isinstance(build, k.GradScalarFunction)
        with pytest.raises(ValueError, match=r"^output cotangent shape \(1, 1\) does not match output shape \(2, 2\)$"):
            build({"x": M(np.ones((2, 2)))})
    with pytest.raises(TypeError) as info:
        k.value_and_grad_fn(lambda x: pytest.fail("traced"), [("x", (1, 1))], 1.0)
    assert info.value.__notes__ == ["while processing 'output_cotangent'"]


def test_grad_scalar_of_a_scalar_loss():
    loss = k.grad_scalar([("x", (2, 3)), ("y", (2, 3))])(lambda x, y: (x * y).sin().sum())
    grads = loss(VALUES)
    np.testing.assert_allclose(as_array(grads["x"]), np.cos(X * Y) * Y, rtol=1e-12)
    np.testing.assert_allclose(as_array(grads["y"]), np.cos(X * Y) * X, rtol=1e-12)
    assert repr(k.grad_scalar([("x", (1, 1))] * 3)) == "GradScalarTransform(input_count=3)"
    # No entry for an input the output does not depend on.
    assert list(k.grad_scalar_fn(lambda x, y: x.sum(), SPECS)(VALUES)) == ["x"]


def test_jvp_fn_against_central_differences():
    jvp = k.jvp_fn(f_mixed, SPECS)
    assert repr(jvp).startswith("JvpFunction(output_node_id=") and "input_count=2" in repr(jvp)
    direction = {"x": M(np.full((2, 3), 0.5)), "y": M(np.full((2, 3), -1.0))}
    value, tangent = jvp(VALUES, direction)
    expected = sum(
        numeric_jacobian(f_mixed, SPECS, VALUES, n) @ as_array(direction[n]).ravel() for n in ("x", "y")
    )
    np.testing.assert_allclose(as_array(tangent).ravel(), expected, rtol=1e-6)
    with pytest.raises(ValueError, match='^missing tangent matrix for "y"$'):
        jvp(VALUES, {"x": direction["x"]})
    with pytest.raises(TypeError) as info:
        jvp([], 5)
    assert info.value.__notes__ == ["while processing 'values'"]


def test_jacobians():
    with pytest.raises(ValueError, match="^jacobian_fn currently supports exactly one input spec$"):
        k.jacobian_fn(lambda: pytest.fail("traced"), [])
    with pytest.raises(ValueError, match="^jacobian_fn currently supports exactly one input spec$"):
        k.jacobian_fn(lambda x, y: pytest.fail("traced"), SPECS)
    identity = k.jacobian_fn(lambda x: x, [("x", (2, 1))])
    assert identity({"x": M([[1.0], [2.0]])}).to_list() == [[1.0, 0.0], [0.0, 1.0]]
    total = k.jacobian_fn(lambda x: x.sum(), [("x", (2, 3))])
    assert total({"x": M(X)}).to_list() == [[1.0] * 6]
    assert repr(total) == "JacobianFunction(output_node_id=1, input_shape=(2, 3), output_shape=(1, 1))"
    jac = k.jacobians_fn(f_mixed, SPECS)
    assert repr(jac) == f"JacobiansFunction(output_node_id={gf_out(jac)}, input_count=2, output_shape=(2, 1))"
    result = jac(VALUES)
    for name in ("x", "y"):
        np.testing.assert_allclose(
            as_array(result[name]), numeric_jacobian(f_mixed, SPECS, VALUES, name), rtol=1e-6, atol=1e-9
        )
    # A wide output (forward passes) agrees with central differences too.
    wide = lambda x: k.concat([x.sin(), x.cos() + 1.0, x], 0)  # noqa: E731
    got = k.jacobians_fn(wide, [("x", (2, 3))])({"x": M(X)})["x"]
    assert got.shape == (18, 6)
    np.testing.assert_allclose(
        as_array(got), numeric_jacobian(wide, [("x", (2, 3))], {"x": M(X)}, "x"), rtol=1e-6, atol=1e-9
    )


def test_jit_transform_and_callables():
    transform = k.jit([("a", (1, 2)), ("b", (1, 2))])
    assert repr(transform) == "JitTransform(input_count=2)"
    add = transform(lambda a, b: a + b)
    mul = transform(lambda a, b: a * b)
    values = {"a": M([[1.0, 2.0]]), "b": M([[3.0, 4.0]])}
    assert add(values).to_list() == [[4.0, 6.0]] and mul(values).to_list() == [[3.0, 8.0]]
    assert repr(add) == "JitFunction(output_node_id=2, output_shape=(1, 2))"
    # Only the inputs the output depends on are needed by a plan.
    assert transform(lambda a, b: a * 2.0)({"a": M([[1.0, 2.0]])}).to_list() == [[2.0, 4.0]]
    with pytest.raises(ValueError, match='^missing input matrix for "b"$'):
        add({"a": M([[1.0, 2.0]])})
    with pytest.raises(TypeError) as info:
        add(values=[1])
    assert info.value.__notes__ == ["while processing 'values'"]
    with pytest.raises(TypeError):
        add(values, 1)
    for cls in (k.JitFunction, k.GradFunction, k.JitTransform, k.VjpFunction):
        with pytest.raises(TypeError):
            cls()


def test_empty_specs_and_compile_failures():
    with pytest.raises(TypeError, match="not an instance of 'TraceMatrix'"):
        k.jit([])(lambda: 1.0)
    graph = k.TraceGraph()
    stray = graph.input("s", (1, 1))
    with pytest.raises(ValueError, match="^a traced output belongs to a different trace graph"):
        k.vjp_fn(lambda: stray, [])


def test_callables_outlive_their_graph():
    fn = k.grad_scalar_fn(lambda x: (x * x).sum(), [("x", (1, 2))])
    gc.collect()
    assert fn({"x": M([[1.0, 2.0]])})["x"].to_list() == [[2.0, 4.0]]
    assert isinstance(k.trace(lambda x: x, [("x", (1, 1))]).output, TraceMatrix)


def test_traced_scalar_division_and_powers_match_the_matrix_class():
    x = M([[1e-300, 0.0, 3.0]])
    divided = k.jit([("x", (1, 3))])(lambda v: v / 1e-310)({"x": x})
    assert divided.to_list() == (x / 1e-310).to_list() == [[1e-300 / 1e-310, 0.0, 3.0 / 1e-310]]
    assert k.jit([("x", (1, 3))])(lambda v: v / 3.0)({"x": x}).to_list() == (x / 3.0).to_list()
    base = M([[1.0000001, -1.0, 0.999]])
    for n in (5, 64, 65, 1000, 4000000000):
        result = k.trace(lambda v: v**n, [("v", (1, 3))])
        assert len(result.graph.ir()) <= max(n, 2 * 32 + 1)
        traced = k.jit([("v", (1, 3))])(lambda v: v**n)({"v": base})
        assert traced.to_list() == (base**n).to_list()
    np.testing.assert_allclose(as_array(base**1000), np.array([[1.0000001, -1.0, 0.999]]) ** 1000, rtol=1e-12)


def test_results_too_large_to_hold_are_memory_errors():
    tall, wide = Matrix([]).reshape(2**33, 0), Matrix([]).reshape(0, 2**31)
    with pytest.raises(MemoryError):
        tall @ wide
    ones = k.jit([("x", (2**33, 2**31))])(lambda x: x**0)
    with pytest.raises(MemoryError):
        ones({})
    with pytest.raises(MemoryError):
        k.jacobian_fn(lambda x: x**0, [("x", (2**33, 2**31))])({})
    # Empty but representable shapes stay fine.
    assert (Matrix([]).reshape(5, 0) @ Matrix([]).reshape(0, 3)).to_list() == [[0.0] * 3] * 5
