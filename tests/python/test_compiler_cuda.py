"""The CUDA and MLX training entries up to the device: every check that comes
before it, in order, and then the driver-missing (or MLX-unavailable) end."""

import pytest

from _karvel import (
    TensorCudaAdamOptimizer,
    TensorCudaExecutionPlan,
    TensorMlxAdamOptimizer,
    Tensor,
    TensorTraceGraph,
    bool_,
    cuda_adam_loss_optimizer,
    cuda_adam_optimizer,
    cuda_adam_step,
    cuda_adam_vjp_optimizer,
    mlx_adam_loss_optimizer,
    tensor_jit_cuda_fn,
    tensor_value_and_grad_data_parallel_cuda_fn,
)
import _karvel
from karvel._errors import UnsupportedOperationError

DRIVER = (
    "^CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to "
    'use device="cuda"$'
)
MLX = "^MLX backend is unavailable: "
SEED = "__karvel_loss_cotangent"


@pytest.fixture
def loss():
    graph = TensorTraceGraph()
    x = graph.input("x", [4, 2])
    w = graph.input("w", [2])
    b = graph.input("b", [])
    graph.input("mask", [2], bool_)
    return ((x * w).sum(axis=1) + b).sum(), graph


def test_classes_have_no_constructor():
    for cls in [TensorCudaExecutionPlan, TensorCudaAdamOptimizer, TensorMlxAdamOptimizer]:
        with pytest.raises(TypeError):
            cls()
    assert not hasattr(_karvel, "TensorCudaDataParallelValueAndGradFunction")


def test_cuda_compiles_stop_at_the_driver(loss):
    with pytest.raises(ValueError, match=DRIVER):
        tensor_jit_cuda_fn(lambda x: x + 1.0, [("x", [2])])
    with pytest.raises(OverflowError):
        tensor_jit_cuda_fn(lambda x: x, [("x", [2])], device_ordinal=-1)
    traced, graph = loss
    with pytest.raises(ValueError, match=DRIVER):
        graph.compile_cuda(traced.node_id)


def test_per_parameter_adam_checks():
    for builder in [cuda_adam_step, cuda_adam_optimizer]:
        with pytest.raises(ValueError, match="^cuda_adam_step requires at least one parameter gradient plan$"):
            builder({}, {"x": 1}, 0.1)
        with pytest.raises(
            TypeError, match="^cuda_adam_step plans must map parameter names to TensorCudaExecutionPlan values$"
        ):
            builder({"w": "plan"}, {}, 0.1)
        with pytest.raises(TypeError):
            builder([], {}, 0.1)
        with pytest.raises(TypeError):
            builder({}, [], 0.1)
        with pytest.raises(TypeError):
            builder({"w": "plan"}, {}, 0.1, retained_input_names="w")


def test_loss_optimizer_checks_in_order(loss):
    traced, graph = loss
    with pytest.raises(TypeError, match="^cuda_adam_loss_optimizer loss must be a TraceTensor or TensorTraceResult$"):
        cuda_adam_loss_optimizer(5, ["w"], {}, 0.1)
    cases = [
        ([], "^CUDA value-and-grad requires at least one parameter name$"),
        (["w", "b", "w"], '^duplicate parameter name "w"$'),
        (["mask"], '^cannot differentiate with respect to bool input "mask"; bool values have no tangent$'),
        (["z"], '^parameter "z" is not declared in the loss trace$'),
        (["w", "b"], DRIVER),
    ]
    for names, message in cases:
        with pytest.raises(ValueError, match=message):
            cuda_adam_loss_optimizer(traced, names, {"x": 1}, 0.1)
    vector = graph.input("v", [3])
    with pytest.raises(ValueError, match=r"^CUDA value-and-grad requires a scalar output, got shape \[3\]$"):
        cuda_adam_loss_optimizer(vector * 2.0, ["v"], {}, 0.1)
    with pytest.raises(ValueError, match="^CUDA value-and-grad requires at least one parameter name$"):
        cuda_adam_loss_optimizer(vector * 2.0, [], {}, 0.1)
    clash = TensorTraceGraph()
    seeded = clash.input(SEED, [])
    with pytest.raises(ValueError, match="conflicts with an existing input"):
        cuda_adam_loss_optimizer(seeded * 2.0, [SEED], {}, 0.1)


def test_trainer_checks_in_order(loss):
    traced, _ = loss

    def trainer(optimizer="adam", beta1=0.9, precision=None, loss=traced, lr=0.1, clip=None):
        return _karvel._cuda_trainer_optimizer(
            loss, ["w"], {}, [], optimizer, lr, beta1, 0.999, 1e-8, 0.0, clip, precision, 0
        )

    with pytest.raises(ValueError, match='^device optimizer must be "adam" or "sgd", got "Adam"$'):
        trainer(optimizer="Adam", loss=5)
    with pytest.raises(ValueError, match=r"^device Adam beta1 and beta2 must be in \[0, 1\)$"):
        trainer(beta1=1.0)
    with pytest.raises(ValueError, match="^device optimizer learning_rate must be finite and nonnegative$"):
        trainer(lr=float("nan"))
    with pytest.raises(ValueError, match="^device optimizer clip_norm must be positive and finite$"):
        trainer(clip=0.0)
    with pytest.raises(ValueError, match='^precision must be None or "float64", got "float32"$'):
        trainer(precision="float32")
    with pytest.raises(TypeError, match="^Trainer loss must be a TraceTensor or TensorTraceResult$"):
        trainer(loss=5)
    # SGD skips the Adam rules and reaches the device.
    with pytest.raises(ValueError, match=DRIVER):
        trainer(optimizer="sgd", beta1=2.0)
    with pytest.raises(ValueError, match=DRIVER):
        trainer(precision="float64")
    doc = _karvel._cuda_trainer_optimizer.__doc__
    assert doc.startswith("The executor behind `karvel.optim.Trainer(..., device=\"cuda\")`.\n\n")
    assert doc.endswith("It is private: `Trainer` is the public entry.")


def test_vjp_optimizer_checks(loss):
    traced, graph = loss
    with pytest.raises(ValueError, match="^cuda_adam_vjp_optimizer requires at least one symbolic VJP result$"):
        cuda_adam_vjp_optimizer({}, {}, 0.1)
    with pytest.raises(
        TypeError, match="^cuda_adam_vjp_optimizer gradients must map parameter names to TensorTraceResult values$"
    ):
        cuda_adam_vjp_optimizer({"w": traced}, {}, 0.1)
    grads = traced.symbolic_vjp("g")
    other = traced.symbolic_vjp("h")
    with pytest.raises(ValueError, match="^cuda_adam_vjp_optimizer gradients must originate from one symbolic VJP graph$"):
        cuda_adam_vjp_optimizer({"w": grads["w"], "b": other["b"]}, {}, 0.1)
    with pytest.raises(ValueError, match=DRIVER):
        cuda_adam_vjp_optimizer({"w": grads["w"], "b": grads["b"]}, {}, 0.1)


def test_data_parallel_checks_in_order():
    fn = tensor_value_and_grad_data_parallel_cuda_fn

    def loss(x, w):
        return (x * w).sum()

    specs = [("x", [8, 3]), ("w", [3])]
    cases = [
        (dict(input_specs=[(SEED, [])], device_ordinals=[0]), f'^tensor_value_and_grad_data_parallel_cuda_fn reserves input name "{SEED}"$'),
        (dict(device_ordinals=[0], reduction="avg"), "^CUDA data-parallel value-and-grad requires at least two device ordinals$"),
        (dict(reduction="Mean"), "^CUDA data-parallel reduction must be 'sum' or 'mean'$"),
        (dict(mapped_input_names=[]), "^CUDA data-parallel value-and-grad requires at least one mapped input$"),
        (dict(mapped_input_names=["w"]), "^CUDA data-parallel value-and-grad only supports replicated parameter gradients; mapped inputs cannot be requested parameters$"),
        (dict(input_specs=[("x", [8, 3]), ("x", [3])]), '^duplicate CUDA data-parallel input name "x"$'),
        (dict(mapped_input_names=["z", "x"]), r'^CUDA data-parallel mapped inputs must be declared in input_specs: \{"x", "z"\}$'),
        (dict(input_specs=[("x", []), ("w", [3])]), '^CUDA data-parallel mapped input "x" must have rank at least one$'),
        (dict(input_specs=[("x", [10, 3]), ("w", [3])], device_ordinals=[0, 1, 2]), '^CUDA data-parallel mapped input "x" batch extent 10 is not divisible by 3 replicas$'),
    ]  # fmt: skip
    for overrides, message in cases:
        arguments = dict(input_specs=specs, parameter_names=["w"], mapped_input_names=["x"], device_ordinals=[0, 1])
        arguments.update(overrides)
        with pytest.raises(ValueError, match=message):
            fn(loss, **arguments)
    seen = []

    def recording(x, w):
        seen.append(list(x.shape))
        return (x * w).sum()

    with pytest.raises(ValueError, match=DRIVER):
        fn(recording, specs, ["w"], ["x"], [0, 1])
    assert seen == [[4, 3]]  # the traced function sees one shard
    # The backend checks its ordinals before it looks for the driver.
    with pytest.raises(ValueError, match="^CUDA data-parallel device ordinals must be unique$"):
        fn(loss, specs, ["w"], ["x"], [1, 1])
    assert fn.__doc__.endswith("be replicated and are therefore the only gradients all-reduced by NCCL.")


def test_mlx_builders(loss):
    traced, graph = loss
    with pytest.raises(TypeError, match="^mlx_adam_loss_optimizer loss must be a TraceTensor or TensorTraceResult$"):
        mlx_adam_loss_optimizer(5, ["w"], {}, 0.1)
    vector = graph.input("v", [3])
    with pytest.raises(ValueError, match="^MLX value-and-grad requires at least one parameter name$"):
        mlx_adam_loss_optimizer(vector * 1.0, [], {}, 0.1)
    with pytest.raises(ValueError, match=r"^MLX value-and-grad requires a scalar output, got shape \[3\]$"):
        mlx_adam_loss_optimizer(vector * 1.0, ["v"], {}, 0.1)
    with pytest.raises(ValueError, match='^duplicate parameter name "w"$'):
        mlx_adam_loss_optimizer(traced, ["w", "w"], {}, 0.1)
    with pytest.raises(ValueError, match='^parameter "z" is not declared in the loss trace$'):
        mlx_adam_loss_optimizer(traced, ["z"], {}, 0.1)
    seed = "__karvel_mlx_loss_cotangent"
    with pytest.raises(ValueError, match=f'^mlx_adam_loss_optimizer reserves input name "{seed}"$'):
        mlx_adam_loss_optimizer(traced, ["w"], {seed: Tensor([], [1.0])}, 0.1)
    with pytest.raises(ValueError, match=MLX):
        mlx_adam_loss_optimizer(traced, ["w"], {"x": Tensor([], [1.0])}, 0.1)

    def trainer(optimizer="adam", loss=traced, inputs=None):
        return _karvel._mlx_trainer_optimizer(
            loss, ["w"], inputs or {}, [], optimizer, 0.1, 0.9, 0.999, 1e-8, 0.0, None
        )

    with pytest.raises(ValueError, match='^device optimizer must be "adam" or "sgd", got "rmsprop"$'):
        trainer(optimizer="rmsprop", loss=5)
    with pytest.raises(TypeError, match="^Trainer loss must be a TraceTensor or TensorTraceResult$"):
        trainer(loss=5)
    with pytest.raises(ValueError, match=f'^Trainer reserves input name "{seed}"$'):
        trainer(inputs={seed: Tensor([], [1.0])})
    with pytest.raises(ValueError, match=MLX):
        trainer()
