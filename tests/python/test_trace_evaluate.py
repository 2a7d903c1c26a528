import numpy as np
import pytest

from _karvel import Tensor, TensorTraceGraph, bool_, float32


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def flat(t):
    return np.asarray(t.to_flat_list())


def needs_numeric_forward_mode(graph):
    """Skips while the host forward mode is not built yet."""
    probe = graph.input("__probe", [])
    try:
        graph.evaluate_jvp(probe.node_id, {"__probe": tensor(1.0)}, {})
    except ValueError as error:
        if "is not available" in str(error):
            pytest.skip(str(error))


@pytest.fixture
def quadratic():
    """f(a, b) = sum(sin(a) * b), with an unused input and a bool input."""
    graph = TensorTraceGraph()
    b = graph.input("b", [3])
    a = graph.input("a", [3])
    graph.input("unused", [2])
    graph.input("c", [1], bool_)
    return graph, (a.sin() * b).sum()


REST = {"unused": tensor([5.0, 6.0]), "c": tensor([1.0], bool_)}


def test_evaluate_and_its_errors(quadratic):
    graph, out = quadratic
    a, b = np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0, 3.0])
    value = graph.evaluate(out.node_id, {"a": tensor(a), "b": tensor(b), **REST})
    assert flat(value)[0] == pytest.approx(np.sum(np.sin(a) * b), abs=1e-15)
    with pytest.raises(ValueError, match="^node 99 does not exist$"):
        graph.evaluate(99, {})
    with pytest.raises(ValueError, match='^missing input "a"$'):
        graph.evaluate(out.node_id, {"b": tensor(b), **REST})
    with pytest.raises(ValueError, match=r'^input "a" has shape \[2\], expected \[3\]$'):
        graph.evaluate(out.node_id, {"a": tensor([1, 2]), "b": tensor(b), **REST})
    with pytest.raises(TypeError):
        graph.evaluate(out.node_id, [("a", tensor(a))])
    with pytest.raises(OverflowError):
        graph.evaluate(-1, {})
    literal = TensorTraceGraph()
    weak = literal.input("x", []) * 0 + 2.0
    assert literal.evaluate(weak.node_id, {"x": tensor(1.0)}).to_flat_list() == [2.0]


def test_reverse_mode_against_closed_form(quadratic):
    graph, out = quadratic
    a, b = np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0, 3.0])
    inputs = {"a": tensor(a), "b": tensor(b), **REST}
    gradients = graph.evaluate_vjp(out.node_id, inputs, tensor(2.0))
    assert list(gradients) == ["a", "b", "unused"]
    np.testing.assert_allclose(flat(gradients["a"]), 2 * np.cos(a) * b, rtol=1e-14)
    np.testing.assert_allclose(flat(gradients["b"]), 2 * np.sin(a), rtol=1e-14)
    assert gradients["unused"].to_flat_list() == [0.0, 0.0]
    value, again = graph.evaluate_value_and_vjp(out.node_id, inputs, tensor(2.0))
    assert value.to_flat_list() == graph.evaluate(out.node_id, inputs).to_flat_list()
    assert {k: v.to_flat_list() for k, v in again.items()} == {
        k: v.to_flat_list() for k, v in gradients.items()}


def test_forward_mode(quadratic):
    graph, out = quadratic
    needs_numeric_forward_mode(TensorTraceGraph())
    a, b = np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0, 3.0])
    inputs = {"a": tensor(a), "b": tensor(b), **REST}
    value, tangent = graph.evaluate_jvp(out.node_id, inputs, {"a": tensor([1.0, 0.0, 0.0])})
    assert flat(tangent)[0] == pytest.approx(np.cos(0.1) * 1.0, abs=1e-15)
    _, zero = graph.evaluate_jvp(out.node_id, inputs, {})
    assert zero.to_flat_list() == [0.0]
    graph.evaluate_jvp(out.node_id, inputs, {"c": tensor([0.0], bool_)})
    with pytest.raises(ValueError, match='^cannot differentiate with respect to bool input "c"; bool values have no tangent$'):
        graph.evaluate_jvp(out.node_id, inputs, {"c": tensor([1.0], bool_)})


def test_second_order():
    graph = TensorTraceGraph()
    needs_numeric_forward_mode(TensorTraceGraph())
    x = graph.input("x", [3])
    squares = (x * x).sum()
    inputs = {"x": tensor([1.0, 2.0, 3.0])}
    try:
        graph.hessian_scalar(squares.node_id, "x", inputs)
    except ValueError as error:
        if "is not available" in str(error):
            pytest.skip(str(error))
    assert graph.hessian_scalar(squares.node_id, "x", inputs) == [
        [2.0, 0.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 2.0]]
    with pytest.raises(ValueError, match=r"^hessian_scalar requires a scalar output, got shape \[3\]$"):
        graph.hessian_scalar((x * x).node_id, "x", inputs)
    hvp = graph.hvp_scalar(squares.node_id, "x", inputs, tensor([1.0, 0.0, 2.0]))
    assert hvp.to_flat_list() == [2.0, 0.0, 4.0]
    with pytest.raises(ValueError, match=r'^input tangent shape \[2\] does not match input "x" shape \[3\]$'):
        graph.hvp_scalar(squares.node_id, "x", inputs, tensor([1.0, 0.0]))


def test_float32_results_keep_their_dtype():
    graph = TensorTraceGraph()
    x = graph.input("x", [2], float32)
    y = x * 2
    value = graph.evaluate(y.node_id, {"x": tensor([1.5, 2.5], float32)})
    assert value.dtype == float32 and value.to_flat_list() == [3.0, 5.0]
