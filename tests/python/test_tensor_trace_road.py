# An eager tensor meeting a tracer records into the tracer's graph: the
# tensor becomes a constant there and the operation is recorded with it on
# the side the expression puts it.
import pytest

from _karvel import Tensor, TensorTraceGraph, TraceTensor, bool_, float64


def ops(graph, first=0):
    lines = graph.lower_text().splitlines()[first:]
    return [line.split(" = ")[1].split("(")[0].split("[")[0].split(" ")[0] for line in lines]


@pytest.fixture
def graph():
    return TensorTraceGraph()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda t, x: t + x, "add"),
        (lambda t, x: x + t, "add"),
        (lambda t, x: t.mul(x), "mul"),
        (lambda t, x: t - x, "sub"),
        (lambda t, x: t / x, "div"),
        (lambda t, x: t ** x, "pow"),
        (lambda t, x: t.fmod(x), "fmod"),
        (lambda t, x: t.atan2(x), "atan2"),
        (lambda t, x: t.gt(x), "greater"),
        (lambda t, x: t < x, "compare"),
        (lambda t, x: t.equal(x), "compare"),
    ],
)
def test_binary_operations_record_into_the_tracer_graph(graph, call, expected):
    x = graph.input("x", [2])
    t = Tensor([2], [1.0, 2.0])
    before = len(graph.lower_text().splitlines())
    result = call(t, x)
    assert isinstance(result, TraceTensor)
    recorded = ops(graph, before)
    assert recorded[0] == "constant" and expected in recorded


def test_operand_order_and_graph_road_isolation(graph):
    x = graph.input("x", [2])
    t = Tensor([2], [1.0, 2.0])
    before = len(graph.lower_text().splitlines())
    r = t - x
    lines = graph.lower_text().splitlines()[before:]
    constant_id = lines[0].split(" = ")[0]
    assert lines[-1].split("(")[1].startswith(constant_id)
    del r
    # Eager work between eager tensors adds nothing to a graph.
    count = len(graph.lower_text().splitlines())
    assert (t + t).to_flat_list() == [2.0, 4.0]
    assert len(graph.lower_text().splitlines()) == count


def test_matmul_logic_solve_and_extrema_with_tracers(graph):
    x = graph.input("x", [2, 2])
    m = Tensor([2, 2], [2.0, 0.0, 0.0, 4.0])
    assert isinstance(m @ x, TraceTensor)
    assert isinstance(m.matmul(x), TraceTensor)
    assert isinstance(m.solve(x), TraceTensor)
    assert isinstance(m.solve_triangular(x), TraceTensor)
    assert isinstance(m.maximum(x), TraceTensor)
    assert isinstance(m.minimum(x), TraceTensor)
    mask = graph.input("mask", [2], bool_)
    b = Tensor([2], [1, 0], bool_)
    assert isinstance(b & mask, TraceTensor)
    assert isinstance(b | mask, TraceTensor)
    with pytest.raises(ValueError, match="logical_and requires bool operands"):
        Tensor([2], [1.0, 0.0]) & mask
