import inspect

import numpy as np

import pytest

import _karvel as k

COMPARISONS = ["greater", "greater_equal", "less", "less_equal", "equal", "not_equal"]
LOGICAL = ["logical_and", "logical_or"]
UNARY = ["logical_not", "isnan", "isfinite"]


def tensor(values, dtype=None):
    return k.Tensor([len(values)], values, dtype)


def test_signatures_are_the_docstrings_first_line():
    for name in COMPARISONS + LOGICAL:
        function = getattr(k, name)
        assert str(inspect.signature(function)) == "(lhs, rhs)"
        assert function.__doc__ is None  # nothing after the signature
    for name in UNARY:
        assert str(inspect.signature(getattr(k, name))) == "(value)"


@pytest.mark.parametrize("name", COMPARISONS + LOGICAL)
def test_two_operand_functions_need_a_tensor_operand(name):
    view = tensor([1.0, 2.0]).slice(0, 0, 1)
    for lhs, rhs in [(1.0, 2.0), (view, 1.0), (1.0, view), ([1.0], 1.0), ("a", None)]:
        with pytest.raises(TypeError) as info:
            getattr(k, name)(lhs, rhs)
        assert str(info.value) == f"{name} expects a Tensor or TraceTensor operand"


@pytest.mark.parametrize("name", LOGICAL)
def test_logical_functions_do_not_mirror(name):
    with pytest.raises(TypeError) as info:
        getattr(k, name)(True, tensor([1.0], k.bool_))
    assert str(info.value) == f"{name} expects a Tensor or TraceTensor operand"


@pytest.mark.parametrize("name", UNARY)
def test_unary_functions_need_a_tensor_operand(name):
    for value in (1.0, float("nan"), tensor([1.0]).slice(0, 0, 1), None):
        with pytest.raises(TypeError) as info:
            getattr(k, name)(value)
        assert str(info.value) == f"{name} expects a Tensor or TraceTensor operand"


def test_argument_parsing_comes_first():
    with pytest.raises(TypeError):
        k.greater(tensor([1.0]))
    with pytest.raises(TypeError):
        k.isnan(tensor([1.0]), 2)
    with pytest.raises(TypeError):
        k.less(lhs=tensor([1.0]), other=2.0)


# ---- comparisons reach the methods ----

MIRRORED = {
    "greater": np.greater,
    "greater_equal": np.greater_equal,
    "less": np.less,
    "less_equal": np.less_equal,
    "equal": np.equal,
    "not_equal": np.not_equal,
}


@pytest.mark.parametrize("name", COMPARISONS)
def test_comparisons_with_the_tensor_on_either_side(name):
    values = [0.5, 1.0, 2.0]
    t = tensor(values, k.float32)
    reference = MIRRORED[name]
    left = getattr(k, name)(t, 1.0)
    right = getattr(k, name)(1.0, t)
    assert left.dtype == right.dtype == k.bool_
    assert left.tolist() == reference(np.float32(values), 1.0).tolist()
    assert right.tolist() == reference(1.0, np.float32(values)).tolist()
    # The mirrored method gives the same result as the method called directly.
    mirror = {"greater": "less", "greater_equal": "less_equal", "less": "greater",
              "less_equal": "greater_equal"}.get(name, name)  # fmt: skip
    assert right.tolist() == getattr(t, mirror)(1.0).tolist()


def test_logical_and_predicates_call_the_methods():
    a, b = tensor([1.0, 1.0, 0.0], k.bool_), tensor([1.0, 0.0, 0.0], k.bool_)
    assert k.logical_and(a, b).tolist() == [True, False, False]
    assert k.logical_or(a, b).tolist() == [True, True, False]
    assert k.logical_not(a).tolist() == [False, False, True]
    x = tensor([np.nan, np.inf, 1.0])
    assert k.isnan(x).tolist() == [True, False, False]
    assert k.isfinite(x).tolist() == [False, False, True]


def test_errors_of_the_method_pass_through():
    with pytest.raises(ValueError) as info:
        k.greater(tensor([1.0, 2.0]), tensor([1.0, 2.0, 3.0]))
    assert str(info.value) == "cannot broadcast tensor shapes [2] and [3]"
    with pytest.raises(ValueError, match="^logical_and requires bool operands"):
        k.logical_and(tensor([1.0]), tensor([1.0], k.bool_))


def test_comparisons_of_tracers_record_in_their_trace():
    graph = k.TensorTraceGraph()
    x = graph.input("x", [2])
    t = tensor([1.0, 2.0])
    results = [k.greater(x, 1.0), k.less_equal(2.0, x), k.isnan(x), k.equal(x, t)]
    # An eager tensor's method records into the trace of its traced operand.
    results += [k.equal(t, x), k.greater(t, x), k.logical_and(t > 1.0, x > 1.0)]
    for result in results:
        assert isinstance(result, k.TraceTensor)
        assert result.dtype == k.bool_
    assert "compare" in graph.lower_text()


# ---- where, concat, stack, einsum ----

WHERE_MESSAGE = (
    "where expects three Matrix or TraceMatrix operands, or a Tensor or TraceTensor mask with "
    "Tensor, TraceTensor, or numeric scalar branches"
)


def test_where_with_eager_operands():
    mask = tensor([1.0, 0.0, 1.0], k.bool_)
    values = tensor([1.5, 2.5, 3.5], k.float32)
    result = k.where(mask, values, 0)
    # The number enters as a weak float64 scalar: the float32 branch decides.
    assert isinstance(result, k.Tensor) and result.dtype == k.float32
    assert result.tolist() == np.where([True, False, True], np.float32([1.5, 2.5, 3.5]), 0).tolist()
    assert k.where(mask, 1.0, -1.0).tolist() == [1.0, -1.0, 1.0]


@pytest.mark.parametrize(
    "mask, on_true, on_false",
    [
        (1.0, "t", "t"),
        (True, "t", 0.0),
        ("m", "t", "text"),
        ("m", None, 0.0),
        ("view", "t", "t"),
        ("m", "view", "t"),
    ],
)
def test_where_refuses_operands_of_no_family(mask, on_true, on_false):
    t = tensor([1.0, 2.0])
    m = tensor([1.0, 0.0], k.bool_)
    named = {"t": t, "m": m, "view": t.slice(0, 0, 2)}
    args = [named.get(a, a) if isinstance(a, str) and a in named else a for a in (mask, on_true, on_false)]
    with pytest.raises(TypeError) as info:
        k.where(*args)
    assert str(info.value) == WHERE_MESSAGE


def test_where_records_into_the_trace_of_a_traced_operand():
    graph = k.TensorTraceGraph()
    x = graph.input("x", [2], k.float32)
    mask = tensor([1.0, 0.0], k.bool_)
    result = k.where(mask, x, 0)
    assert isinstance(result, k.TraceTensor)
    assert (result.shape, result.dtype) == ([2], k.float32)
    # A traced mask with eager and view branches.
    traced_mask = graph.input("m", [2], k.bool_)
    t = tensor([1.0, 2.0], k.float32)
    assert k.where(traced_mask, t.slice(0, 0, 2), t).shape == [2]
    with pytest.raises(TypeError) as info:
        k.where(traced_mask, x, "text")
    assert str(info.value) == WHERE_MESSAGE
    with pytest.raises(TypeError) as info:
        k.where(2.0, x, x)  # a mask is never a number
    assert str(info.value) == WHERE_MESSAGE


def test_concat_of_tensors_matches_numpy():
    a = np.arange(6.0).reshape(2, 3)
    b = np.arange(4.0).reshape(2, 2)
    result = k.concat([k.Tensor._from_buffer(a), k.Tensor._from_buffer(b)], 1)
    np.testing.assert_array_equal(np.asarray(result), np.concatenate([a, b], axis=1))
    assert k.concat((tensor([1.0]),), 0).tolist() == [1.0]
    with pytest.raises(ValueError):
        k.concat([k.Tensor._from_buffer(a), k.Tensor._from_buffer(b)], 0)


def test_concat_argument_and_operand_errors():
    t = tensor([1.0])
    with pytest.raises(OverflowError) as info:
        k.concat([t], -1)
    assert info.value.__notes__ == ["while processing 'axis'"]
    with pytest.raises(TypeError) as info:
        k.concat(5, 0)
    assert info.value.__notes__ == ["while processing 'matrices'"]
    with pytest.raises(TypeError) as info:
        k.concat([t, 1.0], 0)
    assert str(info.value) == (
        "concat expects a sequence containing only Matrix, Tensor, TraceMatrix, or TraceTensor "
        "operands"
    )
    # An empty sequence goes to the Matrix operation.
    with pytest.raises(ValueError):
        k.concat([], 0)


def test_concat_with_a_tracer_captures_the_tensors():
    graph = k.TensorTraceGraph()
    x = graph.input("x", [2])
    result = k.concat([tensor([1.0]), x, tensor([2.0, 3.0]).slice(0, 1, 1)], 0)
    assert isinstance(result, k.TraceTensor) and result.shape == [4]
    assert graph.lower_text().count("constant[dense]") == 2
    with pytest.raises(TypeError) as info:
        k.concat([tensor([1.0]), x, 1.0], 0)
    assert str(info.value).startswith("concat expects a sequence containing only")


def test_tracers_of_a_finished_trace_are_refused():
    x = k.TensorTraceGraph().input("x", [2])
    y = k.TensorTraceGraph().input("y", [2])
    for call in (lambda: k.concat([x, y], 0), lambda: k.stack([x, y]), lambda: k.einsum("ij,jk->ik", [x, y])):
        with pytest.raises(TypeError) as info:  # TracerError derives from TypeError
            call()
        assert str(info.value).startswith("a TraceTensor of another trace was combined with this trace")


def test_stack_of_tensors_matches_numpy():
    a, b = np.arange(6.0).reshape(2, 3), -np.arange(6.0).reshape(2, 3)
    ta, tb = k.Tensor._from_buffer(a), k.Tensor._from_buffer(b)
    for axis in (0, 1, 2, -1, -3):
        np.testing.assert_array_equal(np.asarray(k.stack([ta, tb], axis)), np.stack([a, b], axis))
    assert k.stack([ta, tb]).shape == [2, 2, 3]
    with pytest.raises(ValueError) as info:
        k.stack([], 0)
    assert str(info.value) == "stack requires at least one tensor"


def test_stack_operand_kinds():
    t = tensor([1.0, 2.0])
    with pytest.raises(TypeError) as info:
        k.stack([t.slice(0, 0, 2), t.slice(0, 0, 2)])
    assert str(info.value) == "stack expects only Tensor or TraceTensor operands"
    with pytest.raises(TypeError) as info:
        k.stack([t, 1.0])
    assert str(info.value) == "stack expects only Tensor or TraceTensor operands"
    x = k.TensorTraceGraph().input("x", [2])
    # A view is accepted beside a tracer; it is materialised and captured.
    result = k.stack([t.slice(0, 0, 2), x], -1)
    assert isinstance(result, k.TraceTensor) and result.shape == [2, 2]


def test_einsum_is_the_matrix_product():
    rng = np.random.default_rng(5)
    a, b = rng.standard_normal((3, 2, 4)), rng.standard_normal((3, 4, 5))
    ta, tb = k.Tensor._from_buffer(a), k.Tensor._from_buffer(b)
    for equation in ("ij,jk->ik", "...ij,...jk->...ik", " ij , jk -> ik ", "\u3000...ij,\t...jk->...ik\u2028"):
        result = k.einsum(equation, [ta, tb])
        assert isinstance(result, k.Tensor)
        np.testing.assert_array_equal(np.asarray(result), np.asarray(ta.matmul(tb)))
    np.testing.assert_allclose(np.asarray(k.einsum("ij,jk->ik", (ta, tb))), a @ b, rtol=1e-12)
    # The matmul method's dtype rules and errors.
    with pytest.raises(ValueError) as info:
        k.einsum("ij,jk->ik", [tb, ta])
    with pytest.raises(ValueError) as expected:
        tb.matmul(ta)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "equation, operands, exception, message",
    [
        ("ab,bc->ac", "pair", ValueError, "einsum currently supports only 'ij,jk->ik' and '...ij,...jk->...ik'"),
        ("ij,jk->ik", "one", TypeError, "einsum matrix multiplication requires exactly two operands"),
        ("ij,jk->ik", "three", TypeError, "einsum matrix multiplication requires exactly two operands"),
        ("ij,jk->ik", "number", TypeError, "einsum expects two Tensor or TraceTensor operands"),
        ("ij,jk->ik", "views", TypeError, "einsum expects two Tensor or TraceTensor operands"),
    ],
)  # fmt: skip
def test_einsum_errors(equation, operands, exception, message):
    t = k.Tensor([2, 2], [1.0, 2.0, 3.0, 4.0])
    view = t.slice(0, 0, 2)
    lists = {"pair": [t, t], "one": [t], "three": [t, t, t], "number": [t, 2.0], "views": [view, view]}
    with pytest.raises(exception) as info:
        k.einsum(equation, lists[operands])
    assert str(info.value) == message


def test_einsum_checks_the_equation_before_the_operands():
    with pytest.raises(ValueError):
        k.einsum("ij->ji", [])
    with pytest.raises(TypeError) as info:
        k.einsum(b"ij,jk->ik", [])
    assert info.value.__notes__ == ["while processing 'equation'"]
    with pytest.raises(TypeError) as info:
        k.einsum("ij,jk->ik", 3)
    assert info.value.__notes__ == ["while processing 'operands'"]


def test_einsum_with_tracers():
    graph = k.TensorTraceGraph()
    x = graph.input("x", [2, 3])
    t = k.Tensor([3, 1], [1.0, 2.0, 3.0])
    result = k.einsum("ij,jk->ik", [x, t])
    assert isinstance(result, k.TraceTensor) and result.shape == [2, 1]
    assert k.einsum("...ij,...jk->...ik", [k.Tensor([1, 2], [1.0, 2.0]), x]).shape == [1, 3]
    with pytest.raises(TypeError) as info:
        k.einsum("ij,jk->ik", [x, 1.0])
    assert str(info.value) == "einsum expects two Tensor or TraceTensor operands"


def test_array_function_signatures():
    assert str(inspect.signature(k.where)) == "(mask, on_true, on_false)"
    assert str(inspect.signature(k.concat)) == "(matrices, axis)"
    assert str(inspect.signature(k.stack)) == "(tensors, axis=0)"
    assert str(inspect.signature(k.einsum)) == "(equation, operands)"
