import re

import pytest

from _karvel import Tensor, TensorTraceGraph, TraceTensor, bool_, float32, float64
from karvel._errors import TracerError

ESCAPED = (
    "a TraceTensor of another trace was combined with this trace, but that trace is not an "
    "enclosing karvel transform that is still tracing: the tracer escaped the function that "
    "created it (through a global, a container, or an attribute) and is used after its trace "
    "ended, or it meets a tensor_* helper or region trace, which cannot capture it; return the "
    "value from the transformed function, or pass it as an argument"
)
BOOL_REFUSAL = (
    "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
    "convert explicitly with astype"
)
CONCRETE = (
    "{} needs a concrete value, but a TraceTensor is symbolic inside a traced function; return "
    "it from the function and convert the result, or keep computing with karvel operations"
)
OPERAND = "expected a TraceTensor, Tensor, or numeric scalar operand"
LEFT_OPERAND = "expected a Tensor or numeric scalar as the left TraceTensor operand"


def exactly(message):
    return "^" + re.escape(message) + "$"


def ops(graph, first=0):
    """The operation names of the graph's nodes from `first` on."""
    lines = graph.lower_text().splitlines()[first:]
    return [line.split(" = ")[1].split("(")[0].split("[")[0].split(" ")[0] for line in lines]


@pytest.fixture
def graph():
    return TensorTraceGraph()


def test_inputs_constants_and_properties(graph):
    assert graph._node_count == 0
    assert graph.lower_text() == ""
    x = graph.input("x", [2, 3])
    assert x.dtype == float64 and x.shape == [2, 3] and isinstance(x.shape, list)
    with pytest.raises(ValueError, match='^input "x" already exists$'):
        graph.input("x", [2, 3])
    again = graph.input("x")
    assert again.node_id == x.node_id and again is not x
    for name in ["x", "missing"]:
        with pytest.raises(ValueError, match="^an existing input cannot be retyped; use astype$"):
            graph.input(name, dtype=float32)
    with pytest.raises(ValueError, match='^input "missing" does not exist$'):
        graph.input("missing")
    s = graph.input("s", [], float32)
    assert s.shape == [] and s.dtype == float32
    assert repr(s) == "TraceTensor(node_id=1, shape=[], dtype=float32)"
    weak = Tensor([2], [1.0, 2.0])
    c1, c2 = graph._constant(weak), graph._constant(weak)
    assert c1.node_id != c2.node_id
    with pytest.raises(TypeError):
        graph._constant([1.0])
    assert graph._has_f32_nodes
    assert not graph._prefers_reverse_mode and not graph._has_reverse_only_custom_rule
    assert TensorTraceGraph.input.__doc__.startswith("Adds an input when `shape` is given")
    with pytest.raises(TypeError):
        TraceTensor()


def test_f32_scan_sees_unused_nodes(graph):
    graph.input("x", [1])
    assert not graph._has_f32_nodes
    graph.input("unused", [1], float32)
    assert graph._has_f32_nodes


@pytest.mark.parametrize(
    "call, placeholder",
    [
        (bool, None),
        (lambda x: x and 1, None),
        (lambda x: not x, None),
        (int, "int()"),
        (float, "float()"),
        (lambda x: [1, 2][x], "an integer index"),
        (lambda x: range(x), "an integer index"),
        (lambda x: x.item(), "item()"),
        (lambda x: x.numpy(), "numpy()"),
        (lambda x: x.tolist(), "tolist()"),
        (lambda x: x.__array__(float64, copy=None), "conversion to a NumPy array"),
    ],
)
def test_concrete_values_are_refused(graph, call, placeholder):
    x = graph.input("x", [])
    with pytest.raises(TracerError) as info:
        call(x)
    if placeholder is None:
        assert str(info.value) == (
            "TraceTensor cannot drive Python control flow; use karvel.where for elementwise "
            "selection or an explicit control-flow primitive"
        )
    else:
        assert str(info.value) == CONCRETE.format(placeholder)


def test_refusals_fall_back_to_builtin_errors_without_the_package(run_python):
    result = run_python(
        "import _karvel\n"
        "x = _karvel.TensorTraceGraph().input('x', [1])\n"
        "for call in (bool, float):\n"
        "    try:\n"
        "        call(x)\n"
        "    except TypeError as error:\n"
        "        print(type(error).__name__)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["TypeError", "TypeError"]


def test_arithmetic_records_weak_constants_on_their_side(graph):
    x = graph.input("x", [2], float32)
    y = x + 1
    assert y.dtype == float32
    assert ops(graph, 1) == ["constant", "cast", "add"]
    z = 3 - x
    listing = graph.lower_text().splitlines()
    assert listing[z.node_id].endswith(f"sub(%{z.node_id - 1}, %0) : tensor<2xf32>")
    assert "constant[value=3]" in listing[z.node_id - 2]
    n = -x
    assert ops(graph, n.node_id) == ["mul"]
    x / 0
    for name in ["add", "sub", "mul", "div"]:
        assert getattr(x, name)(rhs=2.0).dtype == float32
    assert x.gt(1).dtype == float32 and x.greater(1).dtype == bool_
    m = x > 0
    assert (m + 1).dtype == float64
    with pytest.raises(ValueError, match=exactly(BOOL_REFUSAL.format('negative'))):
        -m


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x: x + "a", OPERAND),
        (lambda x: "a" + x, LEFT_OPERAND),
        (lambda x: [1] + x, LEFT_OPERAND),
        (lambda x: x + 10**400, OPERAND),
        (lambda x: x.atan2("a"), OPERAND),
        (lambda x: x.maximum(None), OPERAND),
        (lambda x: x < "a", OPERAND),
        (lambda x: x @ 3, "expected a TraceTensor or Tensor matmul operand"),
        (lambda x: 3 @ x, "expected a TraceTensor or Tensor matmul operand"),
        (lambda x: x.solve(1.0), "solve expects a TraceTensor or Tensor operand"),
        (lambda x: pow(x, 2, 5), "modulo argument is not supported for TraceTensor power"),
        (lambda x: pow(2, x, 5), "modulo argument is not supported for TraceTensor power"),
    ],
)
def test_operand_type_errors(graph, call, message):
    x = graph.input("x", [2, 2])
    with pytest.raises(TypeError) as info:
        call(x)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [lambda x: x % 2, lambda x: x // 2, lambda x: +x, abs])
def test_operators_without_slots(graph, call):
    with pytest.raises(TypeError, match="unsupported operand|bad operand"):
        call(graph.input("x", [2]))


def test_power_chooses_integer_or_general_form(graph):
    x = graph.input("x", [2])
    for exponent, form in [(2, "powi"), (True, "powi"), (2.0, "pow"), (-2, "pow"), (2**32, "pow")]:
        y = x**exponent
        assert ops(graph, y.node_id) == [form], exponent
    assert "constant[value=4294967296]" in graph.lower_text()
    with pytest.raises(ValueError, match="^powi exponent must fit in a signed 32-bit integer$"):
        x**2147483648
    assert ops(graph, (2**x).node_id) == ["pow"]
    assert ops(graph, x.powi(0).node_id) == ["powi"]
    with pytest.raises(OverflowError):
        x.powi(-1)


def test_identity_equality_and_hash(graph):
    x = graph.input("x", [2])
    y = graph.input("y", [2])
    count = graph._node_count
    assert x == x and not (x == y) and x != y and not (x != x)
    assert {x: 1, y: 2}[x] == 1
    assert graph._node_count == count
    assert ops(graph, x.equal(y).node_id) == ["compare"]
    assert (0.5 < x).dtype == bool_


def test_logical_operators(graph):
    x = graph.input("x", [2])
    m = x > 0
    for call in [lambda: m.logical_and(1), lambda: m & True, lambda: True & m]:
        with pytest.raises(TypeError, match="^logical_and expects a TraceTensor or Tensor operand$"):
            call()
    with pytest.raises(ValueError, match="^logical_and requires bool operands, got dtype f64;"):
        x & x
    with pytest.raises(ValueError, match="^logical_not requires bool operands, got dtype f64;"):
        ~x
    captured = m & Tensor([2], [1.0, 0.0], bool_)
    assert captured.dtype == bool_
    assert (m | m).dtype == bool_ and (~m).dtype == bool_
    with pytest.raises(ValueError, match="^isnan requires a floating operand, got dtype bool$"):
        m.isnan()


def test_selection_and_casts(graph):
    m = graph.input("m", [2], bool_)
    a = graph.input("a", [2], float32)
    b = graph.input("b", [2])
    with pytest.raises(ValueError, match="^where operands have mismatched dtypes f32 and f64;"):
        m.where_select(a, b)
    assert m.where_select(a, Tensor([2], [1, 2], float32)).dtype == float32
    with pytest.raises(TypeError, match="^where expects a TraceTensor or Tensor operand$"):
        m.where_select(a, 1.0)
    assert ops(graph, a.astype(float32).node_id) == ["cast"]
    with pytest.raises(TypeError):
        a.astype("float32")


def test_math_methods_and_bool_refusals(graph):
    x = graph.input("x", [3], float32)
    m = x > 0
    names = ["exp", "log", "log1p", "expm1", "erf", "erfc", "sin", "cos", "tanh", "tan",
             "arcsin", "arccos", "arctan", "sinh", "cosh", "arcsinh", "arccosh", "arctanh",
             "log2", "log10", "cbrt", "floor", "ceil", "round"]  # fmt: skip
    for name in names:
        y = getattr(x, name)()
        assert y.dtype == float32 and y.shape == [3]
        assert f"{name}(%0)" in graph.lower_text().splitlines()[y.node_id]
        count = graph._node_count
        with pytest.raises(ValueError, match=exactly(BOOL_REFUSAL.format(name))):
            getattr(m, name)()
        assert graph._node_count == count
    assert ops(graph, x.sqrt().node_id) == ["sqrt"]
    assert m.stop_gradient().dtype == bool_
    fm = x.fmod(2.0)
    assert ops(graph, fm.node_id - 2) == ["constant", "cast", "fmod"]
    count = graph._node_count
    for name in ["fmod", "atan2"]:
        with pytest.raises(ValueError, match=exactly(BOOL_REFUSAL.format(name))):
            getattr(m, name)(2.0)
    assert graph._node_count == count
    assert TraceTensor.fmod.__doc__.splitlines()[-1] == (
        "the quotient truncated toward zero, with the sign of `self`."
    )


def test_composites_and_their_refusals(graph):
    x = graph.input("x", [3])
    m = x > 0
    abs_start = graph._node_count
    x.abs()
    assert ops(graph, abs_start) == ["constant", "greater", "constant", "sub", "where"]
    for name in ["abs", "relu", "sigmoid", "softplus"]:
        count = graph._node_count
        with pytest.raises(ValueError, match=exactly(BOOL_REFUSAL.format(name))):
            getattr(m, name)()
        assert graph._node_count == count
    with pytest.raises(ValueError, match=exactly(BOOL_REFUSAL.format('greater'))):
        m.maximum(m)
    assert x.maximum(3).shape == [3]
    before = graph._node_count
    x.maximum(Tensor([3], [1, 2, 3]))
    assert ops(graph, before)[0] == "constant"


def test_shape_recorders(graph):
    x = graph.input("x", [2, 3, 4])
    assert x.T.shape == [4, 3, 2]
    assert x.transpose((1, 0, 2)).shape == [3, 2, 4]
    with pytest.raises(ValueError, match=r"^transpose axes must have length 3, got 2$"):
        x.transpose([0, 1])
    with pytest.raises(TypeError):
        x.transpose("ab")
    assert x.broadcast_to([5, 2, 3, 4]).shape == [5, 2, 3, 4]
    assert x.slice(-1, 1, 3).shape == [2, 3, 2]
    with pytest.raises(ValueError, match="^slice stop 1 must be greater than or equal to start 3$"):
        x.slice(0, 3, 1)
    assert x.cumsum().shape == [24]
    assert x.cumsum(axis=-1, reverse=True).shape == [2, 3, 4]
    assert x.tril().shape == [2, 3, 4] and x.triu().shape == [2, 3, 4]
    v = graph.input("v", [5])
    with pytest.raises(ValueError, match=r"^triangular projection requires at least rank two, got \[5\]$"):
        v.tril()


def test_reductions(graph):
    x = graph.input("x", [2, 3, 4])
    assert x.sum().shape == []
    assert x.sum(axis=[0, 2]).shape == [3]
    assert x.mean(axis=(0, 2), keepdims=True).shape == [1, 3, 1]
    assert x.mean(-1).shape == [2, 3]
    with pytest.raises(ValueError, match="^reduction axes must be unique$"):
        x.sum(axis=[1, -2])
    with pytest.raises(ValueError, match="^axis 3 is out of bounds for rank 3$"):
        x.max(axis=3)
    for bad in ["0", 1.0, [0, "a"]]:
        with pytest.raises(TypeError, match="^axis must be None, an integer, or a sequence of integers$"):
            x.sum(axis=bad)
    with pytest.raises(TypeError):
        x.sum(keepdims=1)
    assert x.prod(keepdims=True).shape == [1, 1, 1]
    assert x.max(axis=[0, 2]).shape == [3] and x.min().shape == []
    assert x.norm(axis=1).shape == [2, 4]
    m = x > 0
    assert m.any(axis=0).dtype == bool_ and m.all().shape == []
    with pytest.raises(ValueError, match="^any requires bool operands, got dtype f64;"):
        x.any()
    with pytest.raises(ValueError, match=exactly(BOOL_REFUSAL.format('prod'))):
        m.prod()


def test_linear_algebra(graph):
    a = graph.input("a", [2, 3])
    b = graph.input("b", [3, 4])
    assert (a @ b).shape == [2, 4] and a.matmul(b).shape == [2, 4]
    assert (a @ Tensor([3, 1], [1, 2, 3])).shape == [2, 1]
    s = graph.input("s", [3, 3])
    assert s.solve(b).shape == [3, 4]
    assert s.solve_triangular(b, lower=False, transpose=True).shape == [3, 4]
    with pytest.raises(TypeError):
        s.solve_triangular(b, lower=1)
    assert graph.input("stack", [5, 3, 3]).cholesky().shape == [5, 3, 3]
    with pytest.raises(ValueError, match=r"^cholesky requires a stack of square matrices \[\.\.\., n, n\], got \[2, 3\]$"):
        a.cholesky()
    r = graph.input("r", [4, 3])
    assert r._linalg("svd_s").shape == [3]
    assert r._linalg(kind="qr_q_complete").shape == [4, 4]
    with pytest.raises(ValueError, match=r'^unknown linalg kind "svd"$'):
        r._linalg("svd")
    with pytest.raises(ValueError, match=r"^det_sign requires a stack of square matrices"):
        a._linalg("det_sign")


def test_trace_stack_and_lifting():
    a, b = TensorTraceGraph(), TensorTraceGraph()
    x = a.input("x", [2], float32)
    assert not TensorTraceGraph._tracing()
    a._begin_trace()
    b._begin_trace()
    assert TensorTraceGraph._tracing()
    with pytest.raises(ValueError, match="^this graph is not the innermost trace in progress$"):
        a._end_trace()
    inner = b._lift(x)
    assert inner.shape == [2] and inner.dtype == float32
    assert b._lift(a.input("x")).node_id == inner.node_id
    y = b.input("y", [2], float32)
    z = x + y
    with pytest.raises(TracerError) as info:
        a._lift(y)
    assert str(info.value) == ESCAPED
    assert b._lift(z).node_id == z.node_id
    captures = b._end_trace()
    assert [(name, t.node_id) for name, t in captures] == [("__karvel_capture/0", x.node_id)]
    with pytest.raises(TracerError) as info:
        x + y
    assert str(info.value) == ESCAPED
    a._end_trace()
    assert not TensorTraceGraph._tracing()
    with pytest.raises(ValueError, match="^this graph is already being traced$"):
        a._begin_trace()
        a._begin_trace()
    a._end_trace()


def test_tensor_and_view_operands_become_constants(graph):
    x = graph.input("x", [2])
    t = Tensor([2], [1.0, 2.0])
    before = graph._node_count
    x + t
    x + t
    assert ops(graph, before) == ["constant", "add", "constant", "add"]
    view = Tensor([4], [1.0, 2.0, 3.0, 4.0]).slice(0, 0, 2, 2)
    assert (x * view).shape == [2]


def test_tracers_of_one_graph_combine_without_a_trace():
    a = TensorTraceGraph()
    x, y = a.input("x", [2]), a.input("y", [2])
    assert (x * y).shape == [2]
    other = TensorTraceGraph().input("z", [2])
    with pytest.raises(TracerError):
        x + other



def test_indexing_records_slices_gathers_and_reshapes(graph):
    x = graph.input("x", [3, 4])
    start = graph._node_count
    row = x[1]
    assert row.shape == [4] and ops(graph, start) == ["slice", "reshape"]
    start = graph._node_count
    strided = x[:, ::2]
    assert strided.shape == [3, 2]
    assert ops(graph, start) == ["slice", "slice", "gather"]
    start = graph._node_count
    assert x[None].shape == [1, 3, 4] and ops(graph, start) == ["reshape"]
    assert x[..., -1].shape == [3]
    assert x[::-1].shape == [3, 4]
    with pytest.raises(IndexError):
        x[3]
    with pytest.raises(TypeError):
        x["a"]


def test_reshape_gather_scatter(graph):
    x = graph.input("x", [3, 4])
    assert x.reshape(-1).shape == [12] and x.reshape(2, 6).shape == [2, 6]
    assert x.reshape((4, 3)).shape == [4, 3]
    with pytest.raises(TypeError, match="^reshape expects ints or a single sequence of ints$"):
        x.reshape("a")
    assert x.gather([2, 0, 2]).shape == [3, 4]
    assert x.gather([-1], axis=1).shape == [3, 1]
    with pytest.raises(ValueError, match="^axis 2 is out of bounds for rank 2$"):
        x.gather([0], axis=2)
    u = graph.input("u", [2, 4])
    assert x.scatter_add([0, 0], u).shape == [3, 4]
    assert x.scatter_add([0, 1], Tensor([2, 4], [1.0] * 8)).shape == [3, 4]
    with pytest.raises(TypeError, match="^scatter_add expects a TraceTensor or Tensor operand$"):
        x.scatter_add([0], 1.0)
    wide = graph.input("wide", [2, 5])
    with pytest.raises(ValueError, match=r"^scatter updates shape \[2, 5\] is incompatible with base shape \[3, 4\], axis 0, and 2 indices$"):
        x.scatter_add([0, 1], wide)
