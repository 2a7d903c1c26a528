import _karvel

# Every public name of the module, in registration order.
EXPECTED_ALL = [
    "Compiler", "Program", "Executable", "Matrix", "Adam",
    "sum_gradients",
    "dtype", "float32", "float64", "bool_",
    "greater", "greater_equal", "less", "less_equal", "equal", "not_equal",
    "logical_and", "logical_or", "logical_not", "isnan", "isfinite",
    "Tensor", "TensorView", "TensorTraceGraph", "TraceTensor", "TensorTraceResult",
    "TensorCpuExecutionPlan", "TensorCudaExecutionPlan", "TensorMlxExecutionPlan",
    "TensorCudaAdamOptimizer", "TensorMlxAdamOptimizer",
    "TensorGradScalarFunction", "TensorValueAndGradFunction", "TensorHessianScalarFunction",
    "TensorHvpScalarFunction", "TensorJitFunction", "TensorCondFunction",
    "TensorCondJvpFunction", "TensorCondValueAndGradFunction", "TensorBatchJitFunction",
    "TensorBatchValueAndGradFunction", "TensorBatchMlxValueAndGradFunction",
    "TensorBatchCudaJitFunction", "TensorBatchCudaValueAndGradFunction",
    "TensorCudaValueAndGradFunction", "TensorMlxValueAndGradFunction", "TensorVjpFunction",
    "TensorJvpFunction", "TensorJacobianFunction",
    "TraceGraph", "TraceMatrix", "TraceResult", "CpuExecutionPlan", "GradFunction",
    "GradScalarFunction", "GradScalarTransform", "ValueAndGradFunction", "VjpFunction",
    "JacobianFunction", "JacobiansFunction", "JvpFunction", "JitFunction", "JitTransform",
    "trace", "grad", "grad_fn", "grad_scalar_fn", "value_and_grad_fn", "vjp_fn",
    "jacobian_fn", "jacobians_fn", "jvp_fn", "grad_scalar", "jit",
    "trace_tensor", "tensor_grad_scalar_fn", "tensor_value_and_grad_fn",
    "tensor_hessian_scalar_fn", "tensor_hvp_scalar_fn", "tensor_jit_fn", "tensor_cond",
    "tensor_cond_fn", "tensor_cond_jvp_fn", "tensor_cond_value_and_grad_fn",
    "tensor_jit_batch_fn", "tensor_jit_batch_cuda_fn", "tensor_value_and_grad_batch_fn",
    "tensor_value_and_grad_batch_cuda_fn", "tensor_value_and_grad_batch_mlx_fn",
    "tensor_fori_loop", "tensor_fori_loop_region", "tensor_while_loop_region",
    "tensor_scan_region", "tensor_scan",
    "TensorVmapFunction", "TensorVmapHvpScalarFunction", "TensorVmapCudaFunction",
    "TensorVmapCudaHvpScalarFunction", "TensorVmapCudaJvpFunction", "TensorVmapMlxFunction",
    "TensorVmapMlxJvpFunction", "TensorVmapMlxVjpFunction", "TensorVmapVjpFunction",
    "TensorVmapJvpFunction", "TensorVmapCudaVjpFunction",
    "tensor_vmap_fn", "tensor_jit_cuda_fn", "tensor_value_and_grad_cuda_fn",
    "tensor_value_and_grad_data_parallel_cuda_fn", "tensor_value_and_grad_mlx_fn",
    "mlx_adam_loss_optimizer", "tensor_vmap_cuda_fn", "tensor_vmap_mlx_fn",
    "tensor_vmap_vjp_fn", "tensor_vmap_vjp_mlx_fn", "tensor_vmap_vjp_cuda_fn",
    "tensor_vmap_jvp_fn", "tensor_vmap_jvp_mlx_fn", "tensor_vmap_jvp_cuda_fn",
    "tensor_vmap_hvp_scalar_fn", "tensor_vmap_hvp_scalar_cuda_fn", "tensor_vjp_fn",
    "tensor_jvp_fn", "tensor_jacobian_fn", "cuda_adam_step", "cuda_adam_optimizer",
    "cuda_adam_vjp_optimizer", "cuda_adam_loss_optimizer",
    "where", "concat", "stack", "einsum",
]  # fmt: skip

PRIVATE_FUNCTIONS = ["_cuda_trainer_optimizer", "_mlx_trainer_optimizer"]
NEVER_REGISTERED = ["CustomRule", "StagedExecutable", "TensorCudaDataParallelValueAndGradFunction"]


def test_expected_list_is_complete_and_distinct():
    assert len(EXPECTED_ALL) == 132
    assert len(set(EXPECTED_ALL)) == 132


def test_all_is_the_registration_order_of_what_exists():
    # Names not built yet are simply absent; what is there keeps its place.
    present = [name for name in EXPECTED_ALL if hasattr(_karvel, name)]
    assert _karvel.__all__ == present
    assert {"dtype", "float32", "float64", "bool_"} <= set(present)
    if len(present) == len(EXPECTED_ALL):
        for name in PRIVATE_FUNCTIONS:
            assert getattr(_karvel, name).__name__ == name


def test_star_import_gives_exactly_all():
    namespace = {}
    exec("from _karvel import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(_karvel.__all__)


def test_version_docstring_and_private_names():
    assert _karvel.__version__ == "0.6.1"
    assert _karvel.__doc__ == ""
    for name in ["__version__", *PRIVATE_FUNCTIONS]:
        assert name not in _karvel.__all__
    for name in NEVER_REGISTERED:
        assert not hasattr(_karvel, name)


def test_registered_objects_carry_their_own_names():
    for name in _karvel.__all__:
        value = getattr(_karvel, name)
        if isinstance(value, type):
            assert value.__name__ == name
        elif callable(value):
            assert value.__name__ == name
            assert value.__self__ is _karvel
            assert value.__text_signature__ is not None


def test_constants_are_dtype_instances_with_codes_in_order():
    assert [type(getattr(_karvel, n)) for n in ("float32", "float64", "bool_")] == [_karvel.dtype] * 3
    assert [str(getattr(_karvel, n)) for n in ("float32", "float64", "bool_")] == [
        "f32",
        "f64",
        "bool",
    ]


def test_import_works_in_a_fresh_interpreter_without_the_package(run_python):
    # The extension on its own: nothing is imported at import time.
    result = run_python(
        "import sys, _karvel\n"
        "print(_karvel.__version__, 'karvel' in sys.modules, 'numpy' in sys.modules)"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0.6.1", "False", "False"]


def test_package_reexports_the_module(run_python, package_dir):
    result = run_python(
        "import karvel, _karvel\n"
        "assert karvel.__all__ == _karvel.__all__\n"
        "assert all(getattr(karvel, n) is getattr(_karvel, n) for n in _karvel.__all__)\n"
        "print(karvel.__version__, karvel.float32)",
        paths=[package_dir],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0.6.1", "f32"]
