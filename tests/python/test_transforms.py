"""The CPU transforms: jit, VJP, JVP, scalar gradients, Jacobian, Hessian, HVP
and the branch-selected conditionals."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, TensorTraceGraph, bool_, float32, float64


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def arr(t):
    return np.asarray(t.numpy())


def needs(fn, *args):
    """Skips while a service the call needs is still a placeholder."""
    try:
        return fn(*args)
    except ValueError as error:
        if "is not available" in str(error):
            pytest.skip(str(error))
        raise


# ---- a table of functions, each with its specs and a point to look at ----

RNG = np.random.default_rng(7)
SPD = np.array([[4.0, 1.0, 0.5], [1.0, 3.0, 0.2], [0.5, 0.2, 2.0]])


def _cond_region(x, y):
    return k.tensor_cond((x.sum() > 0.0), lambda a, b: (a * b).sin(), lambda a, b: a - b, [x, y])


def _fori_region(x, y):
    return k.tensor_fori_loop_region(0, 3, lambda i, c, b: (c * b).sin() + c, x, [y])


def _scan_region(x, y):
    carry, outputs = k.tensor_scan_region(
        0, 3, lambda i, c, b: (c * b + i, (c * c).sum()), x, [y]
    )
    return carry.sum() + outputs.sum()


def _square_rule():
    # x * x with its own reverse rule (2 x ct), frozen from staged graphs.
    forward = TensorTraceGraph()
    a = forward.input("a", [3])
    square = a * a
    backward = TensorTraceGraph()
    grad = backward.input("res", [3]) * backward.input("ct", [3]) * 2.0
    rule = TensorTraceGraph._custom_rule(
        "sq", forward, ["a"], 1, [square, a], backward, ["res"], ["ct"], [grad], None, None, None, False
    )
    return forward, rule, square


SQUARE_FORWARD, SQUARE_RULE, SQUARE_OUT = _square_rule()


def _custom(x, y):
    (squared,) = SQUARE_FORWARD._custom_call(SQUARE_RULE, ["a"], [x * y], [SQUARE_OUT])
    return squared.sin() + x


FUNCTIONS = {
    "elementwise": (lambda x, y: (x.sin() * y.exp() + x / (y * y + 1.0)).tanh()),
    "reductions": (lambda x, y: (x * x).mean() + (x * y).sum(axis=0)),
    "matmul": (lambda x, y: x.reshape([1, 3]).matmul(y.reshape([3, 1])).reshape([])),
    "solve": (lambda x, y: tensor_constant(x, SPD).solve((x * y).reshape([3, 1])).reshape([3])),
    "log_abs_det": (lambda x, y: (tensor_constant(x, SPD) + x.reshape([3, 1]) * y.reshape([1, 3]))
                    ._linalg("log_abs_det")),
    "cond": _cond_region,
    "fori": _fori_region,
    "scan": _scan_region,
    "unrolled_fori": (lambda x, y: k.tensor_fori_loop(0, 3, lambda i, c: (c * y).sin() + c * i, x)),
    "custom_rule": _custom,
}
SPECS = [("x", (3,)), ("y", [3])]
POINT = {"x": np.array([0.3, -0.7, 1.1]), "y": np.array([0.9, 0.4, -0.5])}


def tensor_constant(like, values):
    # A matrix that follows `like` into its trace (a captured constant there).
    return tensor(values) + like.sum() * 0.0


def values_at(point):
    return {name: tensor(value) for name, value in point.items()}


def evaluate(fn, point):
    return arr(k.tensor_jit_fn(fn, SPECS)(values_at(point))).astype(np.float64)


def central_jacobian(fn, name, point, h=1e-6):
    base = evaluate(fn, point)
    columns = []
    for i in range(point[name].size):
        up = {n: v.copy() for n, v in point.items()}
        down = {n: v.copy() for n, v in point.items()}
        up[name][i] += h
        down[name][i] -= h
        columns.append(((evaluate(fn, up) - evaluate(fn, down)) / (2 * h)).ravel())
    return np.stack(columns, axis=1).reshape(base.size, point[name].size)


# Control-flow regions take tracers only, so they have no eager road.
EAGER_CASES = ["elementwise", "reductions", "matmul", "solve", "log_abs_det"]


@pytest.mark.parametrize("case", EAGER_CASES)
def test_jit_equals_eager_bit_for_bit(case):
    fn = FUNCTIONS[case]
    jitted = needs(lambda: arr(k.tensor_jit_fn(fn, SPECS)(values_at(POINT))))
    eager = arr(fn(*values_at(POINT).values()))
    assert jitted.dtype == eager.dtype and jitted.shape == eager.shape
    assert jitted.tobytes() == eager.tobytes()


@pytest.mark.parametrize("case", FUNCTIONS)
def test_jacobian_and_derivatives_agree_with_central_differences(case):
    fn = FUNCTIONS[case]
    values = values_at(POINT)
    for name in ("x", "y"):
        expected = central_jacobian(fn, name, POINT)
        got = np.asarray(needs(lambda: k.tensor_jacobian_fn(fn, SPECS, name)(values)))
        np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-7)
    output_size = expected.shape[0]
    jx, jy = central_jacobian(fn, "x", POINT), central_jacobian(fn, "y", POINT)
    # VJP with a cotangent, JVP with tangents on both inputs.
    out_shape = evaluate(fn, POINT).shape
    cotangent = RNG.normal(size=output_size)
    value, grads = needs(lambda: k.tensor_vjp_fn(fn, SPECS)(values, tensor(cotangent.reshape(out_shape))))
    np.testing.assert_allclose(arr(grads["x"]), cotangent @ jx, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(arr(grads["y"]), cotangent @ jy, rtol=1e-6, atol=1e-7)
    tx, ty = RNG.normal(size=3), RNG.normal(size=3)
    value, tangent = needs(
        lambda: k.tensor_jvp_fn(fn, SPECS)(values, {"x": tensor(tx), "y": tensor(ty)})
    )
    np.testing.assert_allclose(arr(tangent).ravel(), jx @ tx + jy @ ty, rtol=1e-6, atol=1e-7)
    assert arr(value).tobytes() == arr(k.tensor_jit_fn(fn, SPECS)(values)).tobytes()
    if output_size == 1 and out_shape == ():
        grads = needs(lambda: k.tensor_grad_scalar_fn(fn, SPECS)(values))
        loss, vgrads = needs(lambda: k.tensor_value_and_grad_fn(fn, SPECS)(values))
        assert list(grads) == ["x", "y"] and list(vgrads) == ["x", "y"]
        np.testing.assert_allclose(arr(grads["x"]), jx[0], rtol=1e-6, atol=1e-7)
        assert arr(vgrads["y"]).tobytes() == arr(grads["y"]).tobytes()
        assert arr(loss).shape == ()


SCALAR_CASES = ["elementwise_sum", "matmul", "log_abs_det", "cond", "fori", "scan", "custom_rule"]


def _scalar(case):
    fn = FUNCTIONS.get(case)
    if fn is None:
        return lambda x, y: FUNCTIONS["elementwise"](x, y).sum()
    if case in ("fori", "cond", "custom_rule"):
        return lambda x, y: fn(x, y).sum()
    return fn


@pytest.mark.parametrize("case", SCALAR_CASES)
def test_hessian_and_hvp_agree_with_central_differences(case):
    fn = _scalar(case)
    values = values_at(POINT)
    hessian_fn = k.tensor_hessian_scalar_fn(fn, SPECS, "x")
    hessian = np.asarray(needs(lambda: hessian_fn(values)))
    h = 1e-4
    expected = np.zeros((3, 3))
    grad = k.tensor_grad_scalar_fn(fn, SPECS)
    for i in range(3):
        up = {n: v.copy() for n, v in POINT.items()}
        down = {n: v.copy() for n, v in POINT.items()}
        up["x"][i] += h
        down["x"][i] -= h
        expected[:, i] = (arr(grad(values_at(up))["x"]) - arr(grad(values_at(down))["x"])) / (2 * h)
    np.testing.assert_allclose(hessian, expected, rtol=1e-5, atol=1e-6)
    v = RNG.normal(size=3)
    hvp = arr(needs(lambda: k.tensor_hvp_scalar_fn(fn, SPECS, "x")(values, tensor(v))))
    np.testing.assert_allclose(hvp, expected @ v, rtol=1e-5, atol=1e-6)


# ---- the tracing entry and its argument errors ----


def never_called(*args):
    raise AssertionError("the function must not be called")


def test_trace_tensor_result_of_identity_is_input_node_zero():
    result = k.trace_tensor(lambda x: x, [("x", [2, 3])])
    assert result.output.node_id == 0 and result.output.shape == [2, 3]


@pytest.mark.parametrize(
    "specs, kind, message",
    [
        ([["x", [2]]], TypeError, "tensor input spec must be (name, shape) or (name, shape, dtype) with a karvel dtype"),
        ([("x", [2], "float32")], TypeError, "tensor input spec must be (name, shape) or (name, shape, dtype) with a karvel dtype"),
        ([("x", [2], float32, 1)], TypeError, "tensor input spec must be (name, shape) or (name, shape, dtype) with a karvel dtype"),
        ([("x", "ab")], TypeError, "tensor input spec must be (name, shape) or (name, shape, dtype) with a karvel dtype"),
        ([("x", [2, 0])], ValueError, "tensor extents must be greater than zero"),
        ([("x", [2]), ("x", [3])], ValueError, 'input "x" already exists'),
        ([("x", [2**40, 2**40])], ValueError, "tensor element count overflows usize"),
    ],
)
def test_input_specs_are_refused_before_the_function_runs(specs, kind, message):
    for builder in (k.trace_tensor, k.tensor_jit_fn, k.tensor_vjp_fn, k.tensor_grad_scalar_fn):
        with pytest.raises(kind) as info:
            builder(never_called, specs)
        assert str(info.value) == message
        if kind is TypeError:
            assert info.value.__notes__ == ["while processing 'input_specs'"]


def test_input_specs_must_be_a_sequence():
    with pytest.raises(TypeError) as info:
        k.tensor_jit_fn(never_called, "xy")
    assert info.value.__notes__ == ["while processing 'input_specs'"]


def test_spec_forms_declare_the_same_float64_input():
    graphs = [k.trace_tensor(lambda x: x, [spec]).output for spec in (("x", (2,)), ("x", [2]), ("x", [2], float64))]
    assert [g.shape for g in graphs] == [[2], [2], [2]]
    assert all(g.dtype == float64 for g in graphs)
    assert k.trace_tensor(lambda x: x, [("s", [])]).output.shape == []


@pytest.mark.parametrize(
    "fn, kind, message",
    [
        (lambda x: (x, x), TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: None, TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: tensor([1.0]), TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: TensorTraceGraph().input("z", [2]), ValueError,
         "trace_tensor function returned a tensor from a different graph"),
    ],
)
def test_traced_function_results_are_checked(fn, kind, message):
    with pytest.raises(kind) as info:
        k.tensor_jit_fn(fn, [("x", [2])])
    assert str(info.value) == message


def test_exceptions_of_the_function_propagate_unchanged():
    with pytest.raises(TypeError, match="positional argument"):
        k.tensor_jit_fn(lambda x, y: x, [("x", [1]), ("y", [1]), ("z", [1])])

    class Boom(Exception):
        pass

    def boom(x):
        raise Boom("inside")

    with pytest.raises(Boom):
        k.tensor_value_and_grad_fn(boom, [("x", [1])])
    with pytest.raises(TypeError):
        k.tensor_jit_fn(42, [("x", [1])])


# ---- callables ----


def test_jit_of_identity_returns_the_input():
    f = k.tensor_jit_fn(lambda x: x, [("x", [3])])
    np.testing.assert_array_equal(arr(f({"x": tensor([1.0, 2.0, 3.0])})), [1.0, 2.0, 3.0])


def test_jit_call_argument_and_plan_errors():
    f = k.tensor_jit_fn(lambda x, y: x * 2.0, [("x", [2]), ("y", [2])])
    # y is pruned from the plan; extra names are not read.
    np.testing.assert_array_equal(arr(f({"x": tensor([1.0, 2.0]), "extra": tensor(1.0)})), [2.0, 4.0])
    with pytest.raises(ValueError, match='^missing input "x"$'):
        f({"y": tensor([1.0, 2.0])})
    with pytest.raises(ValueError) as info:
        f({"x": tensor([1.0, 2.0, 3.0])})
    assert str(info.value) == 'input "x" has shape [3], expected [2]'
    with pytest.raises(TypeError) as info:
        f([("x", tensor([1.0, 2.0]))])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'values'"]
    with pytest.raises(TypeError) as info:
        f({1: tensor([1.0, 2.0])})
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert not getattr(info.value, "__notes__", None)
    with pytest.raises(TypeError, match="'float' object is not an instance of 'Tensor'"):
        f({"x": 1.0})
    with pytest.raises(TypeError, match="'TraceTensor' object is not an instance of 'Tensor'"):
        f({"x": TensorTraceGraph().input("x", [2])})
    with pytest.raises(TypeError):
        type(f)()


def test_vjp_and_jvp_calls():
    fn = lambda b, a: (a * b).sum(axis=0)
    specs = [("b", [2]), ("a", [2])]
    v = k.tensor_vjp_fn(fn, specs)
    value, grads = v({"a": tensor([1.0, 2.0]), "b": tensor([3.0, 4.0])}, tensor(2.0))
    assert list(grads) == ["a", "b"]
    np.testing.assert_array_equal(arr(grads["a"]), [6.0, 8.0])
    with pytest.raises(ValueError) as info:
        v({"a": tensor([1.0, 2.0]), "b": tensor([3.0, 4.0])}, tensor([1.0]))
    assert str(info.value) == "output cotangent shape [1] does not match output shape []"
    with pytest.raises(TypeError) as info:
        v({}, [1.0])
    assert info.value.__notes__ == ["while processing 'output_cotangent'"]
    with pytest.raises(TypeError) as info:
        v(1, [1.0])
    assert info.value.__notes__ == ["while processing 'values'"]

    j = k.tensor_jvp_fn(fn, specs)
    with pytest.raises(ValueError, match='^missing input tangent "a"$'):
        j({"a": tensor([1.0, 2.0]), "b": tensor([3.0, 4.0])}, {"b": tensor([1.0, 0.0])})
    with pytest.raises(TypeError) as info:
        j({}, None)
    assert info.value.__notes__ == ["while processing 'input_tangents'"]


def test_bool_outputs_and_inputs():
    v = k.tensor_vjp_fn(lambda x: x > 0.0, [("x", [2])])
    with pytest.raises(ValueError, match="^cannot differentiate a bool output; convert it explicitly with astype$"):
        v({"x": tensor([1.0, -1.0])}, tensor([1.0, 1.0]))
    g = k.tensor_grad_scalar_fn(lambda x: x.sum() > 0.0, [("x", [2])])
    for call in (g, k.tensor_value_and_grad_fn(lambda x: x.sum() > 0.0, [("x", [2])])):
        with pytest.raises(ValueError, match="^cannot differentiate a bool output"):
            call({"x": tensor([1.0, -1.0])})
    fn = lambda x, m: k.where(m, x, x * 2.0)
    specs = [("x", [2]), ("m", [2], bool_)]
    j = k.tensor_jvp_fn(fn, specs)
    vals = {"x": tensor([1.0, 2.0]), "m": tensor([1.0, 0.0], bool_)}
    _, tangent = j(vals, {"x": tensor([1.0, 1.0]), "m": tensor([0.0, 0.0], bool_)})
    np.testing.assert_array_equal(arr(tangent), [1.0, 2.0])
    with pytest.raises(ValueError) as info:
        j(vals, {"x": tensor([1.0, 1.0]), "m": tensor([1.0, 0.0], bool_)})
    assert str(info.value) == 'cannot differentiate with respect to bool input "m"; bool values have no tangent'
    jac = k.tensor_jacobian_fn(fn, specs, "x")(vals)
    assert jac == [[1.0, 0.0], [0.0, 2.0]]
    with pytest.raises(ValueError, match='bool input "m"'):
        k.tensor_jacobian_fn(fn, specs, "m")(vals)


def test_scalar_output_is_required_after_tracing():
    for builder, name in [
        (k.tensor_grad_scalar_fn, "tensor_grad_scalar_fn"),
        (k.tensor_value_and_grad_fn, "tensor_value_and_grad_fn"),
    ]:
        with pytest.raises(ValueError) as info:
            builder(lambda x: x.sum(axis=0).reshape([1]), [("x", [2])])
        assert str(info.value) == f"{name} requires a scalar output, got shape [1]"
    for builder, name in [
        (k.tensor_hessian_scalar_fn, "tensor_hessian_scalar_fn"),
        (k.tensor_hvp_scalar_fn, "tensor_hvp_scalar_fn"),
    ]:
        with pytest.raises(ValueError) as info:
            builder(lambda x: x, [("x", [2, 3])], "x")
        assert str(info.value) == f"{name} requires a scalar output, got shape [2, 3]"


def test_jacobian_shapes_and_input_name_checks():
    j = k.tensor_jacobian_fn(lambda x: (x.reshape([2, 1]) * tensor([1.0, 2.0, 3.0])).sum(axis=0), [("x", [2])], "x")
    assert np.asarray(j({"x": tensor([1.0, 1.0])})).shape == (3, 2)
    ident = k.tensor_jacobian_fn(lambda x: x, [("x", [3])], "x")({"x": tensor([1.0, 2.0, 3.0])})
    assert ident == [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    assert all(type(v) is float for row in ident for v in row)
    j = k.tensor_jacobian_fn(lambda x: (x * x).sum(), [("x", [2, 2])], "x")
    assert j({"x": tensor([[1.0, 2.0], [3.0, 4.0]])}) == [[2.0, 4.0, 6.0, 8.0]]
    assert repr(j) == 'TensorJacobianFunction(input_name="x", node_count=3)'
    with pytest.raises(ValueError) as info:
        k.tensor_jacobian_fn(never_called, [("x", [2])], 'q"')
    assert str(info.value) == 'input "q\\"" is not declared in input_specs'
    with pytest.raises(TypeError) as info:
        k.tensor_jacobian_fn(never_called, [("x", [2])], 3)
    assert info.value.__notes__ == ["while processing 'input_name'"]
    unused = k.tensor_jacobian_fn(lambda x, y: x, [("x", [2]), ("y", [3])], "y")
    assert unused({"x": tensor([1.0, 2.0]), "y": tensor([0.0, 0.0, 0.0])}) == [[0.0] * 3] * 2
    with pytest.raises(ValueError, match='^missing input "y"$'):
        unused({"x": tensor([1.0, 2.0])})
    for builder in (k.tensor_hessian_scalar_fn, k.tensor_hvp_scalar_fn):
        with pytest.raises(ValueError) as info:
            builder(lambda x, y: x.sum(), [("x", [2]), ("y", [2])], "y")
        assert str(info.value) == 'execution plan input "y" does not exist'


def test_reprs_show_the_frozen_plan_node_count():
    fn = lambda x: (x.exp(), (x * x).sum())[1]  # the exp node is dead
    traced = k.trace_tensor(fn, [("x", [2])])
    for builder, name in [
        (k.tensor_jit_fn, "TensorJitFunction"),
        (k.tensor_vjp_fn, "TensorVjpFunction"),
        (k.tensor_jvp_fn, "TensorJvpFunction"),
        (k.tensor_grad_scalar_fn, "TensorGradScalarFunction"),
        (k.tensor_value_and_grad_fn, "TensorValueAndGradFunction"),
    ]:
        f = builder(fn, [("x", [2])])
        text = repr(f)
        count = int(text[len(name) + len("(node_count="):-1])
        assert text == f"{name}(node_count={count})"
        assert count < traced.graph._node_count
    h = k.tensor_hvp_scalar_fn(fn, [("x", [2])], "x")
    assert repr(h).startswith('TensorHvpScalarFunction(input_name="x", node_count=')


def test_gradient_dicts_iterate_in_name_order():
    fn = lambda b, a, c: (a * b + c).sum()
    specs = [("b", [2]), ("a", [2]), ("c", [2])]
    vals = {"c": tensor([1.0, 1.0]), "b": tensor([1.0, 2.0]), "a": tensor([3.0, 4.0])}
    grads = k.tensor_grad_scalar_fn(fn, specs)(vals)
    assert list(grads) == ["a", "b", "c"]
    loss, grads2 = k.tensor_value_and_grad_fn(fn, specs)(vals)
    assert float(loss) == 13.0 and list(grads2) == ["a", "b", "c"]
    with pytest.raises(ValueError, match='^missing input "a"$'):
        k.tensor_grad_scalar_fn(fn, specs)({"b": vals["b"], "c": vals["c"]})


def test_hvp_checks_its_tangent():
    h = k.tensor_hvp_scalar_fn(lambda x: (x * x * x).sum(), [("x", [2])], "x")
    with pytest.raises(TypeError) as info:
        h({"x": tensor([1.0, 2.0])}, [1.0, 0.0])
    assert info.value.__notes__ == ["while processing 'input_tangent'"]
    out = needs(lambda: h({"x": tensor([1.0, 2.0])}, tensor([1.0, 0.0])))
    np.testing.assert_allclose(arr(out), [6.0, 0.0])
    with pytest.raises(ValueError, match="input tangent shape"):
        h({"x": tensor([1.0, 2.0])}, tensor([1.0, 0.0, 0.0]))


# ---- branch-selected conditionals ----


def test_cond_fn_runs_only_the_selected_branch():
    c = k.tensor_cond_fn(lambda x: x * 2.0, lambda x: x - 1.0, [("x", [2])])
    x = {"x": tensor([1.0, 2.0])}
    np.testing.assert_array_equal(arr(c(True, x)), [2.0, 4.0])
    np.testing.assert_array_equal(arr(c(False, x)), [0.0, 1.0])
    np.testing.assert_array_equal(arr(c(np.bool_(True), x)), [2.0, 4.0])
    assert repr(c) == "TensorCondFunction(true_node_count=3, false_node_count=3)"
    assert k.TensorCondFunction.__doc__.startswith("A pair of frozen CPU branch regions")
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError) as info:
            c(bad, x)
        assert info.value.__notes__ == ["while processing 'predicate'"]
    with pytest.raises(TypeError) as info:
        c(True, [])
    assert info.value.__notes__ == ["while processing 'values'"]


def test_cond_builders_check_their_branches():
    def trace_order():
        calls = []

        def branch(tag):
            def fn(x):
                calls.append(tag)
                return x

            return fn

        return calls, branch

    calls, branch = trace_order()
    with pytest.raises(ZeroDivisionError):
        k.tensor_cond_fn(lambda x: 1 / 0, branch("false"), [("x", [2])])
    assert calls == []
    cases = [
        (k.tensor_cond_fn, lambda x: x, lambda x: x.sum(), "tensor_cond_fn branch output shapes differ: [2] versus []"),
        (k.tensor_cond_jvp_fn, lambda x: x, lambda x: x.sum(), "tensor_cond_jvp_fn branch output shapes differ: [2] versus []"),
        (k.tensor_cond_value_and_grad_fn, lambda x: x.sum(), lambda x: x.sum().reshape([1]),
         "tensor_cond_value_and_grad_fn requires scalar branch outputs, got [] and [1]"),
        (k.tensor_cond_fn, lambda x: x, lambda x: x.astype(float32), "conditional branch output dtypes differ: f64 versus f32"),
        (k.tensor_cond_value_and_grad_fn, lambda x: x.sum() > 0.0, lambda x: x.sum() > 1.0,
         "conditional branches must return a floating dtype, got bool; convert bool results explicitly with astype"),
        (k.tensor_cond_fn, lambda x, y: x, lambda x, y: y, "conditional branches must capture identical named inputs and shapes"),
    ]
    for builder, on_true, on_false, message in cases:
        specs = [("x", [2])] if on_true.__code__.co_argcount == 1 else [("x", [2]), ("y", [2])]
        with pytest.raises(ValueError) as info:
            builder(on_true, on_false, specs)
        assert str(info.value) == message


def test_cond_jvp_and_value_and_grad_use_the_selected_branch():
    specs = [("b", [2]), ("a", [2])]
    vag = k.tensor_cond_value_and_grad_fn(lambda b, a: (a * b).sum(), lambda b, a: (a + b * b).sum(), specs)
    vals = {"a": tensor([1.0, 2.0]), "b": tensor([3.0, 4.0])}
    loss, grads = vag(True, vals)
    assert float(loss) == 11.0 and list(grads) == ["a", "b"]
    np.testing.assert_array_equal(arr(grads["b"]), [1.0, 2.0])
    loss, grads = vag(False, vals)
    np.testing.assert_array_equal(arr(grads["b"]), [6.0, 8.0])
    assert repr(vag).startswith("TensorCondValueAndGradFunction(true_node_count=")
    jvp = k.tensor_cond_jvp_fn(lambda b, a: a * b, lambda b, a: a + b, specs)
    value, tangent = jvp(False, vals, {"a": tensor([1.0, 0.0]), "b": tensor([0.0, 1.0])})
    np.testing.assert_array_equal(arr(tangent), [1.0, 1.0])
    with pytest.raises(ValueError, match="missing input tangent"):
        jvp(True, vals, {"a": tensor([1.0, 0.0])})
