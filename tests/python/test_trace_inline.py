import numpy as np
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


def test_inline_batched_maps_what_depends_on_mapped_bindings():
    callee = TensorTraceGraph()
    p = callee.input("p", [3])
    q = callee.input("q", [3])
    both, only_q = p * q, q.exp()
    caller = TensorTraceGraph()
    bp = caller.input("bp", [4, 3])
    uq = caller.input("uq", [3])
    (mapped, flag), (unmapped, flag2) = callee._inline_batched(
        ["p", "q"], [bp, uq], [True, False], 4, [both, only_q])
    assert (mapped.shape, flag) == ([4, 3], True)
    assert (unmapped.shape, flag2) == ([3], False)
    assert not mapped._batched
    rows = np.arange(12.0).reshape(4, 3)
    (value,) = caller._compile_cpu([mapped], ["bp", "uq"])(
        [Tensor([4, 3], rows.ravel().tolist()), Tensor([3], [1.0, 2.0, 3.0])])
    np.testing.assert_array_equal(np.asarray(value.to_flat_list()).reshape(4, 3), rows * [1, 2, 3])


def test_inline_batched_refusals_in_order():
    callee = TensorTraceGraph()
    p = callee.input("p", [3])
    out = p.exp()
    caller = TensorTraceGraph()
    bp = caller.input("bp", [4, 3])
    other = TensorTraceGraph().input("o", [4, 3])
    cases = [
        (lambda: callee._inline_batched(["p"], [bp], [True], 4, [bp]),
         "a traced output belongs to a different graph; a tracer escaped from another trace"),
        (lambda: callee._inline_batched(["p"], [bp], [True, False], 4, [out]),
         "1 callee inputs with 1 bindings and 2 mapped flags"),
        (lambda: callee._inline_batched([], [], [], 4, [out]), "vmap needs at least one traced binding"),
        (lambda: callee._inline_batched(["p", "q"], [bp, other], [True, True], 4, [out]),
         "the bindings of a vmap splice belong to different traces"),
        (lambda: callee._inline_batched(["p"], [callee.input("p")], [False], 4, [out]),
         "a staged graph cannot be inlined into itself"),
        (lambda: callee._inline_batched(["p", "p"], [bp, bp], [True, True], 4, [out]),
         'callee input "p" is bound twice'),
        (lambda: callee._inline_batched(["p"], [bp], [True], 0, [out]),
         "vmap requires a batch size above zero"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_custom_rules_freeze_staged_graphs_and_wrap_calls():
    forward = TensorTraceGraph()
    a = forward.input("a", [3])
    square = a * a
    backward = TensorTraceGraph()
    residual = backward.input("res", [3])
    cotangent = backward.input("ct", [3])
    grad = residual * cotangent * 2.0
    stranger = TensorTraceGraph().input("s", [3])
    # Without a tangent graph its names and outputs are never looked at.
    rule = TensorTraceGraph._custom_rule(
        "sq", forward, ["a"], 1, [square, a], backward, ["res"], ["ct"], [grad],
        None, "ignored", [stranger], False, output_names=["x"])
    assert repr(rule) == "CustomRule(sq)"
    assert type(rule).__name__ == "CustomRule"
    forward.input("late", [1])  # the rule keeps its snapshot
    caller = TensorTraceGraph()
    z = caller.input("z", [3])
    (called,) = forward._custom_call(rule, ["a"], [z], [square])
    assert called.shape == [3]
    assert "custom(" in caller.lower_text().splitlines()[called.node_id]
    assert caller._prefers_reverse_mode and caller._has_reverse_only_custom_rule
    (value,) = caller._compile_cpu([called], ["z"])([Tensor([3], [1.0, 2.0, 3.0])])
    assert value.to_flat_list() == [1.0, 4.0, 9.0]
    with pytest.raises(TypeError) as info:
        forward._custom_call(rule, ["a"], [2.0], [square])
    assert str(info.value) == "a custom rule operand must be a TraceTensor or a Tensor, got float"
    with pytest.raises(ValueError, match=r"^custom rule sq takes 1 operands and 1 outputs, got 2 and 1$"):
        forward._custom_call(rule, ["a", "late"], [z, caller.input("l", [1])], [square])
    rule_forward_only = TensorTraceGraph._custom_rule(
        "sq", forward, ["a"], 1, [square, a], backward, ["res"], ["ct"], [grad],
        None, None, None, False, prefer_reverse=False)
    c2 = TensorTraceGraph()
    forward._custom_call(rule_forward_only, ["a"], [c2.input("z", [3])], [square])
    assert not c2._prefers_reverse_mode
    with pytest.raises(ValueError, match=f"^{FOREIGN}$"):
        TensorTraceGraph._custom_rule(
            "sq", forward, ["a"], 1, [square, stranger], backward, ["res"], ["ct"], [grad],
            None, None, None, False)
    with pytest.raises(ValueError, match="^custom rule sq has no forward input for operand"):
        TensorTraceGraph._custom_rule(
            "sq", forward, ["nope"], 1, [square, a], backward, ["res"], ["ct"], [grad],
            None, None, None, False)
