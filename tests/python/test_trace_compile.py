import pytest

from _karvel import Tensor, TensorTraceGraph, float32
from karvel._errors import UnsupportedOperationError

FOREIGN = "a traced output belongs to a different graph; a tracer escaped from another trace"


@pytest.fixture
def traced():
    graph = TensorTraceGraph()
    x = graph.input("x", [3])
    w = graph.input("w", [3])
    loss = (x * w).sum()
    x * 100.0  # no output depends on it
    return graph, x, w, loss


def test_staged_executable_binds_inputs_by_position(traced):
    graph, x, w, loss = traced
    staged = graph._compile_cpu([loss, x + 1.0], ["x", "w"])
    assert repr(staged) == "StagedExecutable(inputs=2, outputs=2)"
    assert staged.node_count < graph._node_count
    names = staged.input_names
    assert names == ["x", "w"] and names is not staged.input_names
    total, shifted = staged([Tensor([3], [1, 2, 3]), Tensor([3], [4, 5, 6])])
    assert total.to_flat_list() == [32.0]
    assert shifted.to_flat_list() == [2.0, 3.0, 4.0]
    with pytest.raises(ValueError, match="^staged program expects 2 inputs, got 1$"):
        staged([Tensor([3], [1, 2, 3])])
    # Nodes appended after compiling do not reach the executable.
    graph.input("late", [1])
    assert staged(inputs=[Tensor([3], [1, 1, 1]), Tensor([3], [1, 1, 1])])[0].to_flat_list() == [3.0]


def test_compile_checks_in_order(traced):
    graph, x, w, loss = traced
    other = TensorTraceGraph().input("y", [1])
    with pytest.raises(ValueError, match=f"^{FOREIGN}$"):
        graph._compile([other], ["y"], target="CPU")
    with pytest.raises(ValueError, match="^unknown compilation target$"):
        graph._compile([loss], ["x", "w"], target="CPU")
    with pytest.raises(ValueError) as info:
        graph._compile([loss], ["x", "w"], precision="float32")
    assert str(info.value) == 'precision must be None or "float64", got "float32"'
    with pytest.raises(ValueError, match="^execution plan requires at least one output$"):
        graph._compile([], ["x"])
    staged = graph._compile([loss], ["x", "w"], precision="float64")
    assert staged([Tensor([3], [1, 1, 1]), Tensor([3], [2, 2, 2])])[0].to_flat_list() == [6.0]


def test_targets_this_build_lacks(traced):
    graph, x, w, loss = traced
    with pytest.raises(UnsupportedOperationError) as info:
        graph._compile([loss], ["x", "w"], target="mlx")
    assert (str(info.value), info.value.op, info.value.device) == (
        "mlx target is unavailable in this build", "jit", "mlx")
    with pytest.raises(UnsupportedOperationError) as info:
        graph._compile([loss], ["x", "w"], target="mlx", precision="float64")
    assert (info.value.op, info.value.device) == ("float64", "mlx")
    with pytest.raises(ValueError, match="^CUDA driver library is unavailable"):
        graph._compile([loss], ["x", "w"], target="cuda")


def test_names_are_checked_only_when_called(traced):
    graph, x, w, loss = traced
    staged = graph._compile_cpu([loss], ["a", "w"])
    with pytest.raises(ValueError, match='^missing input "x"$'):
        staged([Tensor([3], [1, 1, 1]), Tensor([3], [1, 1, 1])])


def test_duplicate_input_names_are_refused(traced):
    # A repeated name would bind only the later tensor.
    graph, x, w, loss = traced
    for compile_ in (graph._compile, graph._compile_cpu):
        with pytest.raises(ValueError, match='^staged program input name "x" is given more than once$'):
            compile_([loss], ["x", "x"])


def test_float32_graph_runs(traced):
    graph = TensorTraceGraph()
    x = graph.input("x", [2], float32)
    staged = graph._compile_cpu([x * 2], ["x"])
    (out,) = staged([Tensor([2], [1.5, 2.5], float32)])
    assert out.dtype == float32 and out.to_flat_list() == [3.0, 5.0]


def test_single_output_compile_refusals(traced):
    graph, x, w, loss = traced
    with pytest.raises(ValueError, match="^node 99 does not exist$"):
        graph.compile_cpu(99)
    with pytest.raises(ValueError, match="^CUDA driver library is unavailable"):
        graph.compile_cuda(loss.node_id)
    with pytest.raises(ValueError, match="^CUDA driver library is unavailable"):
        loss.compile_cuda(device_ordinal=1)
    with pytest.raises(OverflowError):
        graph.compile_cpu(-1)
    other = TensorTraceGraph().input("y", [1])
    with pytest.raises(ValueError, match=f"^{FOREIGN}$"):
        graph._as_program([loss, other])
