import ctypes
import sys
import sysconfig
import types

import pytest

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


def test_all_is_the_whole_registration_order():
    assert _karvel.__all__ == EXPECTED_ALL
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


# ---- the module definition and its exec step, reached through the entry point ----


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(ModuleDefSlot)),
    ]


PY_MOD_EXEC = 2
PY_MOD_GIL = 4


@pytest.fixture
def definition():
    if sysconfig.get_config_var("Py_GIL_DISABLED") or sysconfig.get_config_var("Py_TRACE_REFS"):
        pytest.skip("object header layout differs in this interpreter build")
    library = ctypes.PyDLL(_karvel.__file__)
    library.PyInit__karvel.restype = ctypes.c_void_p
    return ModuleDef.from_address(library.PyInit__karvel())


def slots_of(definition):
    slots = []
    index = 0
    while True:
        slot = definition.m_slots[index]
        slots.append((slot.slot, slot.value))
        if slot.slot == 0:
            return slots
        index += 1


def exec_step(definition):
    exec_slot = slots_of(definition)[0]
    assert exec_slot[0] == PY_MOD_EXEC
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(exec_slot[1])


def test_definition_fields_and_slots_in_order(definition):
    assert definition.m_name == b"_karvel"
    assert definition.m_doc == b""
    assert definition.m_size == 0
    assert definition.m_methods is None
    kinds = [kind for kind, _ in slots_of(definition)]
    if sys.version_info >= (3, 13):
        assert kinds == [PY_MOD_EXEC, PY_MOD_GIL, 0]
        assert slots_of(definition)[1][1] == 1  # the lock is declared not used
    else:
        assert kinds == [PY_MOD_EXEC, 0]


def test_exec_step_refuses_an_object_that_is_not_a_module(definition):
    with pytest.raises(TypeError) as info:
        exec_step(definition)(object())
    assert str(info.value) == "'object' object is not an instance of 'module'"


def test_exec_step_fills_a_fresh_module_like_the_import(definition):
    module = types.ModuleType("_karvel")
    assert exec_step(definition)(module) == 0
    assert module.__all__ == _karvel.__all__
    assert module.__version__ == "0.6.1"
    assert module.float32 == _karvel.float32 and module.float32 is not _karvel.float32
    # Registered classes are built once and shared.
    assert module.dtype is _karvel.dtype


def test_exec_step_stops_at_the_first_failure(definition):
    module = types.ModuleType("_karvel")
    module.__all__ = ()
    with pytest.raises(TypeError, match="^module __all__ is not a list$"):
        exec_step(definition)(module)
    # `__version__` is a plain attribute and came first; no later name is placed.
    assert module.__version__ == "0.6.1"
    assert module.__all__ == ()
    assert not any(hasattr(module, name) for name in _karvel.__all__)
