import pytest

from _karvel import Tensor, TensorTraceGraph, TraceTensor, bool_


def listing(graph):
    return graph.lower_text().splitlines()


def test_eager_left_operand_is_captured_on_the_left():
    graph = TensorTraceGraph()
    x = graph.input("x", [2])
    t = Tensor([2], [1.0, 2.0])
    y = t + x
    assert isinstance(y, TraceTensor)
    constant, add = listing(graph)[-2:]
    assert constant.startswith(f"%{y.node_id - 1} = constant")
    assert add.startswith(f"%{y.node_id} = add(%{y.node_id - 1}, %0)")
    z = x + t
    assert listing(graph)[z.node_id].startswith(f"%{z.node_id} = add(%0, %{z.node_id - 1})")


@pytest.mark.parametrize(
    "call, op",
    [
        (lambda t, x: t - x, "sub"),
        (lambda t, x: t * x, "mul"),
        (lambda t, x: t / x, "div"),
        (lambda t, x: t.maximum(x), "where"),
        (lambda t, x: t.minimum(x), "where"),
        (lambda t, x: t.reshape(1, 2) @ x.reshape(2, 1), "matmul"),
        (lambda t, x: t > x, "compare"),
        (lambda t, x: t.fmod(x), "fmod"),
    ],
)
def test_eager_operations_on_tracers_record(call, op):
    graph = TensorTraceGraph()
    x = graph.input("x", [2])
    result = call(Tensor([2], [3.0, 4.0]), x)
    assert isinstance(result, TraceTensor)
    assert f"= {op}(" in listing(graph)[result.node_id]


def test_eager_operand_joins_the_tracer_graph_not_the_innermost_trace():
    outer, inner = TensorTraceGraph(), TensorTraceGraph()
    x = outer.input("x", [2])
    outer._begin_trace()
    inner._begin_trace()
    try:
        before = inner._node_count
        y = Tensor([2], [1.0, 1.0]) + x
        assert inner._node_count == before
        assert outer._lift(y).node_id == y.node_id
    finally:
        inner._end_trace()
        outer._end_trace()


def test_failed_recording_keeps_the_captured_constant():
    graph = TensorTraceGraph()
    x = graph.input("x", [2])
    before = graph._node_count
    with pytest.raises(ValueError, match=r"^cannot broadcast tensor shapes \[3\] and \[2\]$"):
        Tensor([3], [1.0, 2.0, 3.0]) + x
    assert graph._node_count == before + 1
    assert listing(graph)[-1].split(" = ")[1].startswith("constant")


def test_bool_tensor_logic_with_tracer():
    graph = TensorTraceGraph()
    m = graph.input("m", [2], bool_)
    mask = Tensor([2], [1.0, 0.0], bool_)
    assert (mask & m).dtype == bool_
    assert (mask | m).dtype == bool_
