import numpy as np
import pytest

from _karvel import Tensor, TensorTraceGraph, float32

MLX = "^MLX backend is unavailable: "


def t(array):
    return Tensor(list(array.shape), array.ravel().tolist())


def plan_of(function, *shapes):
    graph = TensorTraceGraph()
    inputs = [graph.input(name, shape) for name, shape in shapes]
    return function(*inputs).compile_cpu()


def test_evaluate_and_derivatives_against_numpy():
    plan = plan_of(lambda x, w: (x * w).sum(), ("x", [3]), ("w", [3]))
    x, w = np.array([1.0, 2.0, 3.0]), np.array([0.5, -1.0, 2.0])
    inputs = {"x": t(x), "w": t(w)}
    assert plan.evaluate(inputs).to_flat_list() == [float(x @ w)]
    value, grads = plan.evaluate_vjp(inputs, Tensor([], [2.0]))
    assert value.to_flat_list() == [float(x @ w)]
    assert list(grads) == ["w", "x"]
    np.testing.assert_array_equal(np.asarray(grads["x"]), 2.0 * w)
    np.testing.assert_array_equal(np.asarray(grads["w"]), 2.0 * x)
    again = plan.evaluate_value_and_vjp(inputs, Tensor([], [2.0]))
    assert again[0].to_flat_list() == value.to_flat_list()
    assert {k: v.to_flat_list() for k, v in again[1].items()} == {
        k: v.to_flat_list() for k, v in grads.items()
    }
    value, tangent = plan.evaluate_jvp(inputs, {"x": Tensor([3], [1, 0, 0]), "w": Tensor([3], [0, 0, 1])})
    assert tangent.to_flat_list() == [w[0] + x[2]]
    with pytest.raises(TypeError):
        plan.evaluate_vjp(inputs, 2.0)
    with pytest.raises(TypeError):
        plan.evaluate([1, 2])
    with pytest.raises(ValueError, match='^missing input "w"$'):
        plan.evaluate({"x": t(x)})


def test_data_parallel_reference():
    plan = plan_of(lambda x, w: ((x * w).sum(axis=1) ** 2).mean(), ("x", [4, 2]), ("w", [2]))
    x = np.arange(8.0).reshape(4, 2)
    w = np.array([0.5, -0.25])
    inputs = {"x": t(x), "w": t(w)}
    value, grads = plan.value_and_grad_data_parallel(inputs, ["x", "x"], 2)
    # The mean of the two shard losses is the loss of the whole batch.
    assert value.to_flat_list()[0] == pytest.approx(float(np.mean((x @ w) ** 2)))
    np.testing.assert_allclose(np.asarray(grads["w"]), 2 * (x @ w) @ x / 4)
    summed, _ = plan.value_and_grad_data_parallel(inputs, ["x"], 2, reduction="sum")
    assert summed.to_flat_list()[0] == pytest.approx(2 * float(np.mean((x @ w) ** 2)))
    for reduction in ["Mean", "avg"]:
        with pytest.raises(ValueError, match="^data-parallel reduction must be 'sum' or 'mean'$"):
            plan.value_and_grad_data_parallel({"x": 3}, ["x"], 2, reduction)
    with pytest.raises(ValueError, match="^data-parallel shard_count must be positive$"):
        plan.value_and_grad_data_parallel(inputs, ["x"], 0)
    with pytest.raises(TypeError):
        plan.value_and_grad_data_parallel(inputs, "x", 2)
    with pytest.raises(OverflowError):
        plan.value_and_grad_data_parallel(inputs, ["x"], -1)


def test_kernel_ir_of_a_reshape():
    plan = plan_of(lambda x: x.reshape(6), ("x", [2, 3]))
    assert plan.kernel_ir() == [
        {"id": 0, "op": "input", "shape": [2, 3], "dtype": "f64", "layout": "row_major_contiguous",
         "placement": "unplaced", "effect": "input", "alias_of": None, "inputs": [], "name": "x"},
        {"id": 1, "op": "reshape", "shape": [6], "dtype": "f64", "layout": "row_major_contiguous",
         "placement": "unplaced", "effect": "pure", "alias_of": 0, "inputs": [0]},
    ]  # fmt: skip
    assert list(plan.kernel_ir()[0]) == [
        "id", "op", "shape", "dtype", "layout", "placement", "effect", "alias_of", "inputs", "name"
    ]  # fmt: skip
    assert plan.validate_kernel_ir() is None
    assert plan.buffer_plan() == {
        "slots": [], "node_slots": [None, None], "node_aliases": [None, 0], "output_backing_node_id": 0
    }  # fmt: skip
    assert plan.fusion_regions() == []


def test_inspection_views_of_a_chain():
    plan = plan_of(lambda x: (x * 2.0).exp().sum(), ("x", [4]))
    kinds = [node["op"] for node in plan.kernel_ir()]
    assert kinds[0] == "input" and plan.kernel_ir()[-1]["layout"] == "scalar"
    mul, exp = kinds.index("mul"), kinds.index("unary_math") if "unary_math" in kinds else kinds.index("exp")
    assert plan.fusion_regions() == [{"output_node_id": exp, "node_ids": [mul, exp], "input_node_ids": [0]}]
    buffers = plan.buffer_plan()
    assert list(buffers) == ["slots", "node_slots", "node_aliases", "output_backing_node_id"]
    assert all(list(slot) == ["id", "element_count"] for slot in buffers["slots"])
    assert [slot["id"] for slot in buffers["slots"]] == list(range(len(buffers["slots"])))
    assert plan.output_shape == []
    assert repr(plan) == f"TensorCpuExecutionPlan(node_count={plan.node_count})"
    assert plan.lower_text().count("\n") + 1 == plan.node_count
    assert not hasattr(plan, "__call__")


def test_mlx_plan_object():
    graph = TensorTraceGraph()
    x = graph.input("x", [2])
    plan = (x + 1.0).compile_mlx()
    assert plan.backend == "mlx"
    assert plan.retained_input_names == []
    assert repr(plan) == f"TensorMlxExecutionPlan(node_count={plan.node_count})"
    inputs = {"x": Tensor([2], [1, 2])}
    for call in [plan.evaluate, plan, plan.evaluate_device]:
        with pytest.raises(ValueError, match=MLX):
            call(inputs)
    assert plan.retain_inputs(inputs, []) is None
    with pytest.raises(ValueError, match='^cannot retain "y": it is not a plan input$'):
        plan.retain_inputs({}, ["y"])
    with pytest.raises(ValueError, match='^cannot retain missing input "x"$'):
        plan.retain_inputs({}, ["x"])
    with pytest.raises(ValueError, match=MLX):
        plan.retain_inputs(inputs, ["x"])
    with pytest.raises(TypeError):
        plan.retain_inputs(inputs, "x")
    assert plan.clear_retained_inputs() is None
    assert plan.retained_input_names == []
    assert plan.evaluate_device.__doc__.endswith(
        "Evaluate a fixed MLX plan and synchronize its GPU output without a host readback."
    )


def test_float32_results_keep_their_dtype():
    graph = TensorTraceGraph()
    x = graph.input("x", [2], float32)
    plan = (x * 2.0).compile_cpu()
    assert plan.evaluate({"x": Tensor([2], [1, 2]).astype(float32)}).dtype == float32
