import numpy as np
import pytest

from _karvel import Tensor, TensorTraceGraph, TensorTraceResult, bool_

FOREIGN = "a traced output belongs to a different graph; a tracer escaped from another trace"


def tensor(values):
    array = np.asarray(values, dtype=np.float64)
    return Tensor(list(array.shape), array.ravel().tolist())


def run(graph, outputs, **inputs):
    staged = graph._compile_cpu(outputs, list(inputs))
    return [np.asarray(t.to_flat_list()) for t in staged(list(inputs.values()))]


@pytest.fixture
def traced():
    """y = sum(sin(a) * b) over inputs named b, a, ba and a bool input."""
    graph = TensorTraceGraph()
    b = graph.input("b", [3])
    a = graph.input("a", [3])
    graph.input("ba", [2])
    graph.input("mask", [1], bool_)
    return graph, a, b, (a.sin() * b).sum()


def test_symbolic_vjp_many_against_closed_form(traced):
    graph, a, b, y = traced
    count = graph._node_count
    new, retained, gradients = graph._symbolic_vjp([y], ["ct"], [y, a, y])
    assert graph._node_count == count
    assert list(gradients) == ["a", "b", "ba"]
    assert [t.shape for t in retained] == [[], [3], []]
    assert retained[0].node_id == retained[2].node_id
    av, bv = np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0, 3.0])
    ga, gb, gba, value = run(new, [gradients["a"], gradients["b"], gradients["ba"], retained[0]],
                             a=tensor(av), b=tensor(bv), ba=tensor([1, 1]), ct=tensor(2.0))
    np.testing.assert_allclose(ga, 2 * np.cos(av) * bv, rtol=1e-14)
    np.testing.assert_allclose(gb, 2 * np.sin(av), rtol=1e-14)
    assert gba.tolist() == [0.0, 0.0]
    assert value[0] == pytest.approx(np.sum(np.sin(av) * bv))
    # A None name seeds with ones and adds no input.
    ones, _, grads = graph._symbolic_vjp([y], [None], [])
    assert run(ones, [grads["b"]], a=tensor(av), b=tensor(bv), ba=tensor([1, 1]))[0] == \
        pytest.approx(np.sin(av))


def test_symbolic_vjp_refusals(traced):
    graph, a, b, y = traced
    with pytest.raises(ValueError, match="^2 differentiated outputs with 1 cotangent names$"):
        graph._symbolic_vjp([y, y], ["ct"], [])
    with pytest.raises(ValueError, match="^symbolic VJP requires at least one output$"):
        graph._symbolic_vjp([], [], [])
    stranger = TensorTraceGraph().input("s", [])
    for outputs, retained in [([stranger], []), ([y], [stranger])]:
        with pytest.raises(ValueError, match=f"^{FOREIGN}$"):
            graph._symbolic_vjp(outputs, ["ct"], retained)
    with pytest.raises(ValueError, match='^cotangent input name "a" conflicts with an existing input$'):
        graph._symbolic_vjp([y], ["a"], [])
    with pytest.raises(TypeError):
        graph._symbolic_vjp([y], [3], [])


def test_symbolic_jvp_many(traced):
    graph, a, b, y = traced
    new, values, tangents = graph._symbolic_jvp([y, a], {"a": "da"})
    assert len(values) == len(tangents) == 2 and tangents[1].shape == [3]
    av, bv, da = np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0, 3.0]), np.array([1.0, 0.0, 2.0])
    tangent, identity = run(new, [tangents[0], tangents[1]], a=tensor(av), b=tensor(bv),
                            ba=tensor([1, 1]), da=tensor(da))
    assert tangent[0] == pytest.approx(np.sum(np.cos(av) * bv * da))
    assert identity.tolist() == da.tolist()
    with pytest.raises(ValueError, match="^symbolic JVP requires at least one tangent input$"):
        graph._symbolic_jvp([y], {})
    with pytest.raises(ValueError, match='^tangent input name "a" conflicts with an existing input$'):
        graph._symbolic_jvp([y], {"a": "a"})
    with pytest.raises(ValueError, match='^cannot differentiate with respect to bool input "mask"'):
        graph._symbolic_jvp([y], {"mask": "dm"})
    with pytest.raises(TypeError):
        graph._symbolic_jvp([y], {"a": 1})


def test_trace_results_differentiate_themselves(traced):
    graph, a, b, y = traced
    triple = (a * 3.0).symbolic_jvp("a")
    assert isinstance(triple, TensorTraceResult)
    assert run(triple.graph, [triple.output], a=tensor([5.0, 6.0, 7.0]))[0].tolist() == [3.0, 3.0, 3.0]
    assert triple.output is not triple.output
    with pytest.raises(ValueError, match='^input "zz" does not exist$'):
        y.symbolic_jvp("zz")
    with pytest.raises(ValueError, match='^cannot differentiate with respect to bool input "mask"'):
        y.symbolic_jvp("mask")
    results = y.symbolic_vjp("ct")
    assert list(results) == ["a", "b", "ba"]
    assert results["a"].graph._node_count == results["b"].graph._node_count
    assert results["a"].graph.input("ct").shape == []
    with pytest.raises(ValueError, match='^cotangent input name "b" conflicts with an existing input$'):
        y.symbolic_vjp("b")
    second = results["a"].symbolic_vjp("ct2")
    assert set(second) >= {"a", "b", "ct"}


def test_trace_differentiate_compile_and_call():
    def loss(w, x):
        return ((x @ w).tanh() ** 2).mean()

    graph = TensorTraceGraph()
    w = graph.input("w", [3, 1])
    x = graph.input("x", [4, 3])
    graph._begin_trace()
    try:
        out = loss(w, x)
    finally:
        graph._end_trace()
    derived, (value,), gradients = graph._symbolic_vjp([out], [None], [out])
    staged = derived._compile_cpu([value, gradients["w"]], ["w", "x"])
    rng = np.random.default_rng(0)
    wv, xv = rng.normal(size=(3, 1)), rng.normal(size=(4, 3))
    got_value, got_grad = staged([tensor(wv), tensor(xv)])

    def reference(wm):
        return np.mean(np.tanh(xv @ wm) ** 2)

    assert got_value.to_flat_list()[0] == pytest.approx(reference(wv), rel=1e-12)
    step = 1e-6
    numeric = []
    for i in range(3):
        shift = np.zeros((3, 1))
        shift[i] = step
        numeric.append((reference(wv + shift) - reference(wv - shift)) / (2 * step))
    np.testing.assert_allclose(got_grad.to_flat_list(), numeric, rtol=1e-6, atol=1e-9)
