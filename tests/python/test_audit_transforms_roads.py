"""Every road that computes the same value must agree, as a user would check.

- Eager operations, the jitted function, an executable compiled through
  `Compiler` and the trace graph's own evaluation give the same dtype, shape
  and bits (or the same error) over a table of operations with NaN, signed
  zeros, infinities, both float dtypes and Python numbers on either side.
- Gradients, Jacobians, Hessians and HVPs agree with float64 central
  differences over a table of functions wider than the elementwise ones
  (linear algebra, indexing with steps, gather/scatter, extrema, cumsum).
- The vmapped gradient equals a loop over the examples, in every layout."""

import math

import numpy as np
import pytest

import _karvel as k

T = k.Tensor
SPECIALS = [0.5, -0.0, 0.0, math.nan, math.inf, -math.inf, -1.5, 2.0, 1e-300, 3.0, -7.25, 1e10]


def special(shape, dtype, offset=0):
    n = int(np.prod(shape)) if shape else 1
    return T(shape, [SPECIALS[(i + offset) % len(SPECIALS)] for i in range(n)], dtype)


def outcome(call):
    try:
        value = call()
    except (ValueError, TypeError) as error:
        return (type(error).__name__, str(error))
    return (value.shape, str(value.dtype), np.asarray(value).tobytes())


def every_road(fn, specs, values):
    """The outcome of `fn` on each road: eager, jit, Compiler, graph evaluate."""
    eager = outcome(lambda: fn(*[values[name] for name, *_ in specs]))
    jit = outcome(lambda: k.tensor_jit_fn(fn, specs)(values))
    compiled = outcome(lambda: k.Compiler().trace(fn, specs).compile()(values))

    def evaluated():
        traced = k.trace_tensor(fn, specs)
        return traced.graph.evaluate(traced.output.node_id, values)

    return eager, jit, compiled, outcome(evaluated)


UNARY = ["exp", "log", "log1p", "expm1", "erf", "erfc", "sin", "cos", "tan", "tanh", "sinh",
         "cosh", "arcsin", "arccos", "arctan", "arcsinh", "arccosh", "arctanh", "log2", "log10",
         "cbrt", "floor", "ceil", "round", "sqrt", "abs", "relu", "sigmoid", "softplus",
         "stop_gradient", "isnan", "isfinite"]  # fmt: skip


@pytest.mark.parametrize("dtype", [k.float64, k.float32])
@pytest.mark.parametrize("shape", [[], [3], [2, 6]])
def test_unary_methods_agree_on_every_road(dtype, shape):
    x = special(shape, dtype)
    specs = [("x", shape, dtype)]
    for name in UNARY:
        roads = every_road(lambda a: getattr(a, name)(), specs, {"x": x})
        assert roads.count(roads[0]) == 4, name


BINARY = {
    "add": lambda a, b: a + b, "sub": lambda a, b: a - b, "mul": lambda a, b: a * b,
    "div": lambda a, b: a / b, "pow": lambda a, b: a ** b, "fmod": lambda a, b: a.fmod(b),
    "atan2": lambda a, b: a.atan2(b), "maximum": lambda a, b: a.maximum(b),
    "minimum": lambda a, b: a.minimum(b), "lt": lambda a, b: a < b, "ge": lambda a, b: a >= b,
    "gt": lambda a, b: a.gt(b), "equal": lambda a, b: k.equal(a, b),
    "where": lambda a, b: k.where(a > b, a, b),
}  # fmt: skip
NUMBERS = [2.0, -0.0, 0.5, math.nan, 3, True, 0.1, 1e-40, 1e300, 16777217]
# A Python number on the left of an operator takes the reflected forms.
REFLECTED = [lambda n, x: n + x, lambda n, x: n - x, lambda n, x: n * x, lambda n, x: n / x,
             lambda n, x: n ** x, lambda n, x: n < x, lambda n, x: n >= x]  # fmt: skip
SHAPES = [([], []), ([3], [3]), ([2, 3], [3]), ([2, 1], [1, 3]), ([], [2, 3])]


@pytest.mark.parametrize("dtype", [k.float64, k.float32])
@pytest.mark.parametrize("shapes", SHAPES)
def test_binary_operations_agree_on_every_road(dtype, shapes):
    sa, sb = shapes
    a, b = special(sa, dtype), special(sb, dtype, 5)
    for name, op in BINARY.items():
        specs = [("a", sa, dtype), ("b", sb, dtype)]
        roads = every_road(op, specs, {"a": a, "b": b})
        assert roads.count(roads[0]) == 4, name
        for number in NUMBERS:
            roads = every_road(lambda x: op(x, number), [("a", sa, dtype)], {"a": a})
            assert roads.count(roads[0]) == 4, (name, number)
    for number in NUMBERS:
        for op in REFLECTED:
            roads = every_road(lambda x: op(number, x), [("a", sa, dtype)], {"a": a})
            assert roads.count(roads[0]) == 4, number


REDUCTIONS = {
    "sum": lambda a: a.sum(), "mean": lambda a: a.mean(), "sum0": lambda a: a.sum(axis=0),
    "mean-1": lambda a: a.mean(axis=-1), "keepdims": lambda a: a.sum(axis=0, keepdims=True),
    "max": lambda a: a.max(), "min-1": lambda a: a.min(axis=-1), "norm": lambda a: a.norm(),
    "prod": lambda a: (a * 0.1).prod(), "cumsum": lambda a: a.cumsum(),
    "cumsum_reverse": lambda a: a.cumsum(0, reverse=True),
    "all": lambda a: (a > -100.0).all(axis=0),
}  # fmt: skip
LINALG = {
    "matmul": lambda p, q: p @ q, "matmul_tanh": lambda p, q: (p @ q).tanh() + 1.0,
    "solve": lambda p, q: p.solve(q), "cholesky": lambda p, q: p.cholesky(),
    "lower": lambda p, q: p.tril().solve_triangular(q, lower=True),
    "upper": lambda p, q: p.triu().solve_triangular(q, lower=False),
    "log_abs_det": lambda p, q: p._linalg("log_abs_det"),
}  # fmt: skip


@pytest.mark.parametrize("dtype", [k.float64, k.float32])
@pytest.mark.parametrize("shape", [[7], [3, 5], [17, 300], [4, 1, 65]])
def test_reductions_agree_on_every_road(dtype, shape):
    # Large enough for the eager kernels' own accumulation loops.
    values = np.random.default_rng(len(shape)).normal(size=shape) * 10.0
    x = T(shape, values.ravel().tolist(), dtype)
    for name, fn in REDUCTIONS.items():
        roads = every_road(fn, [("x", shape, dtype)], {"x": x})
        assert roads.count(roads[0]) == 4, name


@pytest.mark.parametrize("dtype", [k.float64, k.float32])
@pytest.mark.parametrize("n", [1, 6, 70])
def test_matrix_products_and_solves_agree_on_every_road(dtype, n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n))
    p = T([n, n], (a @ a.T + n * np.eye(n)).ravel().tolist(), dtype)
    q = T([n, 3], rng.normal(size=(n, 3)).ravel().tolist(), dtype)
    for name, fn in LINALG.items():
        roads = every_road(fn, [("p", [n, n], dtype), ("q", [n, 3], dtype)], {"p": p, "q": q})
        assert roads.count(roads[0]) == 4, name


def test_weak_operands_yield_to_the_other_dtype_on_every_road():
    # `where` of two Python numbers is a weak float64 tensor: it takes the
    # float32 of a strong operand, on the eager road as in a trace.
    mask = T([2], [1, 0], k.bool_)
    f32 = T([2], [1.0, 2.0], k.float32)
    weak = k.where(mask, 1.0, 0.5)
    for op in BINARY.values():
        eager = outcome(lambda: op(weak, f32))

        def traced(m, b):
            return op(k.where(m, 1.0, 0.5), b)

        jit = outcome(
            lambda: k.tensor_jit_fn(traced, [("m", [2], k.bool_), ("b", [2], k.float32)])(
                {"m": mask, "b": f32}
            )
        )
        assert eager == jit
        assert eager[1] in ("f32", "bool")


# Functions of one input x of shape [9], read as a 3 x 3 matrix where needed.
M = T([3, 3], [4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0])
FUNCTIONS = {
    "matmul": lambda x: ((x.reshape(3, 3) @ x.reshape(3, 3).T) * M).sum(),
    "solve": lambda x: (x.reshape(3, 3) @ x.reshape(3, 3).T + M).solve(M).sum(),
    "cholesky": lambda x: (x.reshape(3, 3) @ x.reshape(3, 3).T + M).cholesky().sum(),
    "solve_triangular": lambda x: (x.reshape(3, 3).tril() + M * 2.0)
    .solve_triangular(x.reshape(3, 3), lower=True)
    .sum(),
    "log_abs_det": lambda x: (x.reshape(3, 3) @ x.reshape(3, 3).T + M)._linalg("log_abs_det"),
    "tril_triu": lambda x: (x.reshape(3, 3).tril() * x.reshape(3, 3).triu()).sum(),
    "stepped_index": lambda x: (x[::-2] * x[1:6] + x[None, 7:2:-1][0]).sum(),
    "gather": lambda x: (x.gather([0, 0, 8, 3]) ** 2).sum(),
    "scatter_add": lambda x: (x.scatter_add([0, 0, 1], x[0:3]) ** 2).sum(),
    "cumsum": lambda x: (x.cumsum(0) ** 2).sum() + x.cumsum(0, reverse=True).prod(),
    "extrema": lambda x: (x * x).max() + x.reshape(3, 3).min(axis=1).sum(),
    "norm_prod": lambda x: x.norm() + x.reshape(3, 3).prod(axis=0).sum(),
    "where_relu_abs": lambda x: k.where(x > 0, x * x, -x).sum() + (x.relu() * x.abs()).sum(),
    "concat_stack": lambda x: (k.concat([x, x * x], 0) ** 2).sum() + k.stack([x, x.sin()], 1).sum(),
    "broadcast_transpose": lambda x: (x.reshape(3, 3).T * x.reshape(3, 3)[0]).sum(),
    "mean_axes": lambda x: (x.reshape(3, 3) ** 3).mean(axis=[0, 1])
    + x.reshape(3, 3).mean(axis=-1).sum(),
    "math": lambda x: (x.atan2(x * x + 1.0) + (x * x).log1p() + x.erf() + x.softplus()).sum(),
}  # fmt: skip
POINT = np.array([0.3, -0.7, 1.1, 0.5, -1.3, 0.9, 2.0, -0.2, 0.6])
SPEC = [("x", [9])]


def tensor(values):
    values = np.asarray(values, dtype=np.float64)
    return T(list(values.shape), values.ravel().tolist())


def central(value_of, point, h):
    return np.array(
        [(value_of(point + h * e) - value_of(point - h * e)) / (2 * h) for e in np.eye(point.size)]
    )


@pytest.mark.parametrize("case", list(FUNCTIONS))
def test_derivatives_agree_with_central_differences(case):
    fn = FUNCTIONS[case]
    jit = k.tensor_jit_fn(fn, SPEC)
    grad = k.tensor_grad_scalar_fn(fn, SPEC)

    def value(p):
        return jit({"x": tensor(p)}).item()

    def gradient(p):
        return np.asarray(grad({"x": tensor(p)})["x"])

    g = gradient(POINT)
    np.testing.assert_allclose(g, central(value, POINT, 1e-6), rtol=1e-6, atol=1e-7)
    jacobian = np.array(k.tensor_jacobian_fn(fn, SPEC, "x")({"x": tensor(POINT)}))
    np.testing.assert_allclose(jacobian[0], g, rtol=1e-12, atol=1e-12)
    hessian = np.array(k.tensor_hessian_scalar_fn(fn, SPEC, "x")({"x": tensor(POINT)}))
    np.testing.assert_allclose(hessian, central(gradient, POINT, 1e-5), rtol=1e-5, atol=1e-6)
    v = np.linspace(-1.0, 1.0, 9)
    hvp = np.asarray(k.tensor_hvp_scalar_fn(fn, SPEC, "x")({"x": tensor(POINT)}, tensor(v)))
    np.testing.assert_allclose(hvp, hessian @ v, rtol=1e-9, atol=1e-10)
    symbolic = k.Compiler().trace(fn, SPEC).vjp("g")["x"].compile()
    np.testing.assert_allclose(
        np.asarray(symbolic({"x": tensor(POINT), "g": T([], [1.0])})), g, rtol=1e-12, atol=1e-12
    )


@pytest.mark.parametrize("in_axes", [[0, 0], [0, None], [None, 0], [-1, 1]])
@pytest.mark.parametrize("case", ["matmul", "solve", "cholesky", "stepped_index", "cumsum"])
def test_vmapped_gradients_equal_a_loop_over_examples(case, in_axes):
    # The function of x also reads a second input w of shape [2, 9].
    def fn(x, w):
        return FUNCTIONS[case](x * w[0] + w[1])

    specs = [("x", [9]), ("w", [2, 9])]
    rng = np.random.default_rng(11)
    batch = 3
    raw = {n: rng.normal(size=([batch] if ax is not None else []) + s) * 0.5
           for (n, s), ax in zip(specs, in_axes)}  # fmt: skip
    public = {n: tensor(raw[n] if ax is None else np.moveaxis(raw[n], 0, ax))
              for (n, _), ax in zip(specs, in_axes)}  # fmt: skip
    value, grads = k.tensor_vmap_vjp_fn(fn, specs, batch, in_axes=in_axes)(
        public, T([batch], [1.0] * batch)
    )
    jit, grad = k.tensor_jit_fn(fn, specs), k.tensor_grad_scalar_fn(fn, specs)
    per = [{n: tensor(raw[n] if ax is None else raw[n][b]) for (n, _), ax in zip(specs, in_axes)}
           for b in range(batch)]  # fmt: skip
    np.testing.assert_allclose(
        np.asarray(value), [jit(p).item() for p in per], rtol=1e-13, atol=1e-13
    )
    loop = [grad(p) for p in per]
    for (name, _), ax in zip(specs, in_axes):
        expected = (
            sum(np.asarray(g[name]) for g in loop)
            if ax is None
            else np.moveaxis(np.stack([np.asarray(g[name]) for g in loop]), 0, ax)
        )
        np.testing.assert_allclose(np.asarray(grads[name]), expected, rtol=1e-12, atol=1e-12)
