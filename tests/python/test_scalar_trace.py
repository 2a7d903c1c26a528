"""TraceGraph, TraceMatrix and CpuExecutionPlan from Python: recording
through the operators and methods, the operand rules and their exception
types, the listings as Python objects, and evaluation and derivatives of an
uncompiled graph and of a plan."""

import math
import struct

import pytest

import _karvel as k
from _karvel import Matrix, TraceGraph, TraceMatrix


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def ops(graph):
    return [node["op"] for node in graph.ir()]


@pytest.fixture
def graph():
    return TraceGraph()


def test_inputs_and_repr(graph):
    x = graph.input("x", (2, 3))
    y = graph.input("x", (2, 3))
    assert (x.node_id, y.node_id) == (0, 1)
    assert x.shape == (2, 3)
    assert repr(x) == "TraceMatrix(node_id=0, shape=(2, 3))"
    assert graph.input("", (0, 5)).shape == (0, 5)
    for bad in [[2, 3], (-1, 3), (1, 2, 3), "ab"]:
        with pytest.raises((TypeError, OverflowError)) as info:
            graph.input("z", bad)
        assert info.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError) as info:
        graph.input(3, (1, 1))
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError):
        TraceMatrix()
    assert TraceGraph.__text_signature__ == "()"
    assert TraceGraph.evaluate_jvp.__text_signature__ == (
        "($self, output_node_id, inputs, input_tangents)"
    )


def test_numbers_become_constants_of_the_matrix_shape(graph):
    x = graph.input("x", (2, 3))
    r = x + 1.5
    assert r.node_id == 2
    l = 1.5 + x
    assert ops(graph)[1:] == ["scalar_constant", "add", "scalar_constant", "add"]
    assert graph.ir()[4]["inputs"] == [0, 3]  # the matrix stays on the left
    assert graph.ir()[3]["shape"] == (2, 3)
    assert l.shape == (2, 3)
    3.0 - x
    assert graph.ir()[-1]["inputs"] == [5, 0]
    x - 3.0
    assert graph.ir()[-1]["inputs"] == [0, 7]
    -x
    assert graph.describe()[-2:] == [
        "9 scalar_constant -1 shape=(2, 3)",
        "10 mul inputs=[0, 9] shape=(2, 3)",
    ]
    x.add(True)
    assert graph.ir()[-2]["attrs"] == {"value": 1.0}


def test_operand_rules_and_exception_types(graph):
    x = graph.input("x", (2, 3))
    for op in (lambda: x + "a", lambda: x * [1], lambda: x.gt("a"), lambda: x.sub(None)):
        with pytest.raises(TypeError, match="^expected TraceMatrix or numeric scalar operand$"):
            op()
    with pytest.raises(TypeError, match="^expected TraceMatrix or numeric scalar operand$"):
        x + Matrix([[1.0]])
    with pytest.raises(TypeError, match="^expected Matrix or numeric scalar operand$"):
        Matrix([[1.0]]) + x
    with pytest.raises(TypeError, match="^expected numeric scalar operand$"):
        "a" - x
    with pytest.raises(TypeError, match="^expected TraceMatrix or numeric scalar divisor$"):
        x / "a"
    with pytest.raises(TypeError, match="^expected numeric scalar exponent$"):
        x ** "a"
    with pytest.raises(TypeError, match="^modulo argument is not supported for TraceMatrix power$"):
        pow(x, 2, 5)
    for op in (lambda: 1.0 / x, lambda: 2**x, lambda: x @ 2.0, lambda: 2.0 @ x):
        with pytest.raises(TypeError, match="unsupported operand"):
            op()
    with pytest.raises(TypeError) as info:
        x.matmul(2.0)
    assert info.value.__notes__ == ["while processing 'rhs'"]
    with pytest.raises(TypeError):
        x > 0  # noqa: B015
    with pytest.raises(ValueError, match=r"^incompatible trace add shapes: \(2, 3\) and \(3, 2\)$"):
        x + x.T
    other = TraceGraph().input("y", (3, 2))
    with pytest.raises(ValueError, match="^trace add operands must belong to the same trace graph$"):
        x + other
    with pytest.raises(ValueError, match="^trace matmul operands must belong to the same trace graph$"):
        x @ other


def test_division_and_powers_record_the_expected_nodes(graph):
    x = graph.input("x", (1, 2))
    for zero in (0.0, -0.0, 0, False):
        with pytest.raises(ValueError, match="^division by zero scalar is not supported$"):
            x / zero
    start = len(graph.ir())
    x / 4.0
    assert ops(graph)[start:] == ["scalar_constant", "mul"]
    assert graph.ir()[start]["attrs"] == {"value": 0.25}
    start = len(graph.ir())
    x / x
    assert ops(graph)[start:] == ["div"]
    start = len(graph.ir())
    assert (x**1).node_id == x.node_id and (x**True).node_id == x.node_id
    assert len(graph.ir()) == start
    x**2
    assert ops(graph)[start:] == ["mul"]
    x**2.0
    x**-1
    x**0
    assert graph.describe()[-3:] == [
        f"{start + 1} powf exponent=2 inputs=[0] shape=(1, 2)",
        f"{start + 2} powf exponent=-1 inputs=[0] shape=(1, 2)",
        f"{start + 3} scalar_constant 1 shape=(1, 2)",
    ]


def test_methods_and_shapes(graph):
    x = graph.input("x", (2, 3))
    assert x.sum().shape == (1, 1)
    assert x.sum(axis=0).shape == (1, 3)
    assert x.mean(1).shape == (2, 1)
    with pytest.raises(ValueError, match="^axis must be 0 or 1, got 2$"):
        x.sum(2)
    with pytest.raises(OverflowError):
        x.mean(-1)
    assert x.T.shape == x.transpose().shape == (3, 2)
    assert x.reshape(3, 2).shape == (3, 2)
    with pytest.raises(ValueError, match=r"^cannot reshape trace matrix with 6 elements to \(3, 3\)$"):
        x.reshape(3, 3)
    for name in ("tanh", "exp", "log", "sqrt", "sin", "cos"):
        assert getattr(x, name)().shape == (2, 3)
        assert ops(graph)[-1] == name
    assert (x @ x.T).shape == (2, 2)
    with pytest.raises(ValueError, match=r"^incompatible trace matmul shapes: \(2, 3\) x \(2, 3\)$"):
        x.matmul(x)


def test_where_and_concat_module_functions(graph):
    x = graph.input("x", (2, 3))
    r = graph.input("r", (1, 3))
    chosen = k.where(x.gt(r), x, r)
    assert isinstance(chosen, TraceMatrix) and chosen.shape == (2, 3)
    assert graph.ir()[-1]["inputs"] == [2, 0, 1]
    joined = k.concat([x, r, x], 0)
    assert joined.shape == (5, 3) and graph.ir()[-1]["attrs"] == {"axis": 0}
    with pytest.raises(ValueError, match="^concat axis 1 requires matching row counts$"):
        k.concat([x, r], 1)
    with pytest.raises(ValueError, match="^trace where operands must belong to the same trace graph$"):
        k.where(x, x, TraceGraph().input("o", (2, 3)))
    with pytest.raises(TypeError, match="^where expects three Matrix or TraceMatrix"):
        k.where(x, x, Matrix([[1.0]]))
    with pytest.raises(TypeError, match="^concat expects a sequence containing only"):
        k.concat([x, Matrix([[1.0, 2.0, 3.0]])], 0)


def test_listings(graph):
    x = graph.input("x", (2, 3))
    s = (x * 2.0).sum(axis=0)
    s.mean()
    assert graph.describe()[3:] == [
        "3 sum axis=Some(0) inputs=[2] shape=(1, 3)",
        "4 mean axis=None inputs=[3] shape=(1, 1)",
    ]
    records = graph.ir()
    assert list(records[0]) == ["id", "op", "shape", "inputs", "name"]
    assert records[0] == {"id": 0, "op": "input", "shape": (2, 3), "inputs": [], "name": "x"}
    assert records[1]["attrs"] == {"value": 2.0} and type(records[1]["attrs"]["value"]) is float
    assert records[3]["attrs"] == {"axis": 0} and type(records[3]["attrs"]["axis"]) is int
    assert "attrs" not in records[4]
    assert graph.lower_text().split("\n")[3:] == [
        "%3 = sum(%2) {axis=0} : tensor<1x3xf64>",
        "%4 = mean(%3) : tensor<1x1xf64>",
    ]
    assert graph.lower_text() == graph.lower_text()
    assert TraceGraph().describe() == [] and TraceGraph().lower_text() == ""
    listing = graph.vjp_ir(s.node_id)
    assert listing == [
        {"id": 0, "op": "cotangent_seed", "shape": (1, 3), "inputs": [], "target": 3},
        {"id": 1, "op": "broadcast", "shape": (2, 3), "inputs": [0], "target": 2},
    ]
    assert "target" not in graph.vjp_ir(4)[1]
    with pytest.raises(ValueError, match="^VJP is only implemented for add, sub, mul"):
        graph.vjp_ir(0)
    with pytest.raises(ValueError, match="^output node 5 does not exist$"):
        graph.vjp_ir(5)


def test_graph_evaluation_and_derivatives(graph):
    x = graph.input("x", (1, 1))
    graph.input("z", (1, 1))
    y = x * x
    at = {"x": Matrix([[3.0]]), "z": Matrix([[0.0]])}
    assert graph.evaluate(y.node_id, at).to_list() == [[9.0]]
    value, tangent = graph.evaluate_jvp(y.node_id, at, {"x": Matrix([[1.0]]), "z": Matrix([[0.0]])})
    assert (value.to_list(), tangent.to_list()) == ([[9.0]], [[6.0]])
    assert {n: g.to_list() for n, g in graph.evaluate_vjp(y.node_id, at, Matrix([[1.0]])).items()} == {
        "x": [[6.0]]
    }
    value, grads = graph.evaluate_value_and_vjp(y.node_id, at, Matrix([[2.0]]))
    assert value.to_list() == [[9.0]] and grads["x"].to_list() == [[12.0]]
    # Every node up to the output is evaluated: z needs a value and a tangent.
    with pytest.raises(ValueError, match='^missing input matrix for "z"$'):
        graph.evaluate(y.node_id, {"x": Matrix([[3.0]])})
    with pytest.raises(ValueError, match='^missing tangent matrix for "z"$'):
        graph.evaluate_jvp(y.node_id, at, {"x": Matrix([[1.0]])})
    with pytest.raises(ValueError, match="^output node 3 does not exist$"):
        graph.evaluate_vjp(3, at, Matrix([[1.0]]))
    # The dictionary is converted before the output id is looked at.
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'Matrix'$"):
        graph.evaluate_vjp(3, {"x": 1}, Matrix([[1.0]]))
    with pytest.raises(ValueError, match=r"^output cotangent shape \(1, 2\) does not match output shape \(1, 1\)$"):
        graph.evaluate_vjp(y.node_id, {}, Matrix([[1.0, 2.0]]))
    # Argument types are tested before anything is converted.
    with pytest.raises(TypeError) as info:
        graph.evaluate_jvp(y.node_id, {"x": 1}, [])
    assert info.value.__notes__ == ["while processing 'input_tangents'"]
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'Matrix'$"):
        graph.evaluate(y.node_id, {"x": 1})
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        graph.evaluate(y.node_id, {1: Matrix([[1.0]])})
    with pytest.raises(OverflowError):
        graph.evaluate(-1, at)


def test_compiled_plan(graph):
    a, b, c = (graph.input(n, (1, 2)) for n in "abc")
    d = a + b
    d * c
    plan = graph.compile_cpu(d.node_id)
    assert (plan.node_count, plan.output_node_id, plan.output_shape) == (3, 3, (1, 2))
    assert repr(plan) == "CpuExecutionPlan(output_node_id=3, output_shape=(1, 2))"
    values = {"a": Matrix([[1.0, 2.0]]), "b": Matrix([[3.0, 4.0]])}
    assert plan.evaluate(values).to_list() == [[4.0, 6.0]]
    tangents = {"a": Matrix([[1.0, 0.0]]), "b": Matrix([[0.0, 1.0]])}
    assert [m.to_list() for m in plan.evaluate_jvp(values, tangents)] == [[[4.0, 6.0]], [[1.0, 1.0]]]
    grads = plan.evaluate_vjp(values, Matrix([[1.0, 2.0]]))
    assert sorted(grads) == ["a", "b"] and grads["b"].to_list() == [[1.0, 2.0]]
    value, grads = plan.evaluate_value_and_vjp(values, Matrix([[1.0, 1.0]]))
    assert value.to_list() == [[4.0, 6.0]]
    with pytest.raises(ValueError, match=r"^output cotangent shape \(2, 1\) does not match"):
        plan.evaluate_vjp({}, Matrix([[1.0], [1.0]]))
    with pytest.raises(TypeError) as info:
        plan.evaluate_vjp([], 1.0)
    assert info.value.__notes__ == ["while processing 'inputs'"]
    with pytest.raises(TypeError) as info:
        plan.evaluate_vjp({}, 1.0)
    assert info.value.__notes__ == ["while processing 'output_cotangent'"]
    with pytest.raises(ValueError, match="^output node 9 does not exist$"):
        graph.compile_cpu(9)

    class Sub(dict):
        pass

    assert plan.evaluate(Sub(values)).to_list() == [[4.0, 6.0]]
    with pytest.raises(TypeError):
        k.CpuExecutionPlan()


def test_where_gradient_follows_the_selected_branch(graph):
    c = graph.input("c", (1, 3))
    a = graph.input("a", (1, 3))
    b = graph.input("b", (1, 3))
    out = k.where(c, a, b)
    values = {"c": Matrix([[2.0, math.nan, -0.0]]), "a": Matrix([[1.0] * 3]), "b": Matrix([[2.0] * 3])}
    grads = graph.evaluate_vjp(out.node_id, values, Matrix([[1.0, 1.0, 1.0]]))
    assert grads["a"].to_list() == [[1.0, 1.0, 0.0]]
    assert grads["b"].to_list() == [[0.0, 0.0, 1.0]]
    assert "c" not in grads


def test_names_are_kept_whole():
    name = "a\0b\u00e9"
    graph = TraceGraph()
    x = graph.input(name, (1, 1))
    grads = graph.evaluate_vjp((x * x).node_id, {name: Matrix([[2.0]])}, Matrix([[1.0]]))
    assert list(grads) == [name] and grads[name].to_list() == [[4.0]]
    assert graph.ir()[0]["name"] == name
    with pytest.raises(ValueError) as info:
        graph.evaluate(0, {})
    assert str(info.value) == 'missing input matrix for "a\\0b\u00e9"'
