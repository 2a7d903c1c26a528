import pytest

from _karvel import Tensor, TensorTraceGraph, float32
from karvel._errors import TracerError

FOREIGN = "a traced output belongs to a different graph; a tracer escaped from another trace"


def staged_axpy():
    """f(a, x) = a * x + 1 staged into a graph of its own."""
    callee = TensorTraceGraph()
    a = callee.input("a", [])
    x = callee.input("x", [3])
    return callee, a * x + 1.0


def evaluate(graph, output, **inputs):
    (value,) = graph._compile_cpu([output], list(inputs))(list(inputs.values()))
    return value.to_flat_list()


def test_inline_binds_tracers_numbers_and_tensors():
    callee, out = staged_axpy()
    caller = TensorTraceGraph()
    x = caller.input("x", [3])
    (y,) = callee._inline(["a", "x"], [2, x], [out])
    assert y.shape == [3]
    assert evaluate(caller, y, x=Tensor([3], [1, 2, 3])) == [3.0, 5.0, 7.0]
    (z,) = callee._inline(["x", "a"], [x, Tensor([], [3.0])], [out])
    assert evaluate(caller, z, x=Tensor([3], [1, 1, 1])) == [4.0, 4.0, 4.0]
    count = callee._node_count
    callee._inline(["a", "x"], [True, x], [out])
    assert callee._node_count == count


def test_inline_without_traced_bindings_uses_the_innermost_trace():
    callee, out = staged_axpy()
    with pytest.raises(ValueError, match="^inlining needs at least one traced binding$"):
        callee._inline(["a", "x"], [2.0, Tensor([3], [1, 2, 3])], [out])
    caller = TensorTraceGraph()
    caller._begin_trace()
    try:
        before = caller._node_count
        assert callee._inline(["a", "x"], [2.0, Tensor([3], [1, 2, 3])], []) == []
        assert caller._node_count > before
        (y,) = callee._inline(["a", "x"], [2.0, Tensor([3], [1, 2, 3])], [out])
    finally:
        caller._end_trace()
    assert evaluate(caller, y) == [3.0, 5.0, 7.0]


def test_number_bindings_are_cast_to_the_input_dtype():
    callee = TensorTraceGraph()
    s = callee.input("s", [], float32)
    v = callee.input("v", [2])
    callee.input("t", [1])
    caller = TensorTraceGraph()
    anchor = caller.input("anchor", [1])
    before = caller._node_count
    (y,) = callee._inline(["s", "t"], [1.5, anchor], [s])
    assert y.dtype == float32
    assert [line.split(" = ")[1].split("(")[0].split("[")[0]
            for line in caller.lower_text().splitlines()[before:]] == ["constant", "cast"]
    with pytest.raises(ValueError, match="the shape and dtype must match"):
        callee._inline(["v", "t"], [1.0, anchor], [v])
    # Tensors are not cast.
    with pytest.raises(ValueError, match="the shape and dtype must match"):
        callee._inline(["s", "t"], [Tensor([], [1.0]), anchor], [s])


@pytest.mark.parametrize(
    "binding, type_name",
    [("text", "str"), ([1.0], "list"), (None, "NoneType")],
)
def test_inline_refuses_other_bindings(binding, type_name):
    callee, out = staged_axpy()
    x = TensorTraceGraph().input("x", [3])
    with pytest.raises(TypeError) as info:
        callee._inline(["a", "x"], [binding, x], [out])
    assert str(info.value) == (
        f"an inline binding must be a TraceTensor, a Tensor, or a Python number, got {type_name}"
    )


def test_inline_refusals_in_order():
    callee, out = staged_axpy()
    caller = TensorTraceGraph()
    x = caller.input("x", [3])
    other_output = caller.input("o", [1])
    with pytest.raises(ValueError, match=f"^{FOREIGN}$"):
        callee._inline(["a", "x"], [1.0, x], [other_output])
    with pytest.raises(ValueError, match="^2 callee inputs with 1 bindings$"):
        callee._inline(["a", "x"], [x], [out])
    with pytest.raises(ValueError, match=r'^callee input "x" is bound twice$'):
        callee._inline(["x", "x"], [x, x], [out])
    with pytest.raises(ValueError, match="^a staged graph cannot be inlined into itself$"):
        callee._inline(["a", "x"], [1.0, callee.input("x")], [out])
    with pytest.raises(ValueError, match=r'^inline leaves callee input "a" unbound$'):
        callee._inline(["x"], [x], [out])
    with pytest.raises(OverflowError):
        callee._inline(["a", "x"], [10**400, x], [out])
    # Two tracers of unrelated graphs cannot meet.
    stranger = TensorTraceGraph().input("s", [])
    with pytest.raises(TracerError):
        callee._inline(["a", "x"], [stranger, x], [out])


def test_traced_bindings_of_nested_traces_are_lifted_into_the_inner_one():
    callee, out = staged_axpy()
    outer, inner = TensorTraceGraph(), TensorTraceGraph()
    a = outer.input("a", [])
    x = inner.input("x", [3])
    outer._begin_trace()
    inner._begin_trace()
    try:
        (y,) = callee._inline(["a", "x"], [a, x], [out])
        assert inner._lift(y).node_id == y.node_id
    finally:
        captures = inner._end_trace()
        outer._end_trace()
    assert [name for name, _ in captures] == ["__karvel_capture/0"]
