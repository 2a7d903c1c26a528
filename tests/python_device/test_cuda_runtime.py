"""The CUDA entry points compute on the emulated device: jitted functions,
compiled programs and the CUDA plan object, checked against the CPU road.
Every test gives back all the device memory it took once its plans are
dropped, and no run uses a per-buffer event."""

import ctypes
import functools
import gc
import operator

import numpy as np
import pytest

from _karvel import Compiler, Tensor, TensorTraceGraph, float32, tensor_jit_cuda_fn, tensor_jit_fn


@pytest.fixture(autouse=True)
def device_given_back(emulator):
    gc.collect()
    start = emulator.live_allocations()
    yield
    gc.collect()
    assert emulator.live_allocations() == start
    for kind in ("event_create", "event_record", "event_wait"):
        assert emulator.counter(kind) == 0, kind


def f32(shape, values):
    return Tensor(shape, values).astype(float32)


def close(device, host, tol=1e-5):
    return np.allclose(np.asarray(device), np.asarray(host), rtol=tol, atol=tol)


def model(x, w):
    return ((x @ w).exp() * 0.5).sum(axis=1)


SPECS = [("x", [3, 4], float32), ("w", [4, 2], float32)]


@pytest.fixture
def inputs():
    rng = np.random.default_rng(7)
    return {
        "x": f32([3, 4], rng.uniform(-1, 1, 12).tolist()),
        "w": f32([4, 2], rng.uniform(-1, 1, 8).tolist()),
    }


def test_tensor_jit_cuda_fn_matches_the_cpu(inputs):
    plan = tensor_jit_cuda_fn(model, SPECS)
    expected = Compiler().trace(model, SPECS).compile()(inputs)
    assert repr(plan).startswith("TensorCudaExecutionPlan(node_count=")
    assert plan.device_buffer_count == 0
    for _ in range(3):
        value = plan(inputs)
        assert value.dtype == float32 and value.shape == [3]
        assert close(value.to_flat_list(), expected.to_flat_list())
    assert plan.evaluate(inputs).to_flat_list() == plan(inputs).to_flat_list()
    assert plan.device_buffer_count > 0


def test_program_compile_cuda_and_its_errors(inputs):
    program = Compiler().trace(model, SPECS)
    executable = program.compile("cuda")
    assert executable.target == "cuda"
    assert close(executable(inputs).to_flat_list(), program.compile()(inputs).to_flat_list())
    with pytest.raises(ValueError, match='^missing input "w"$'):
        executable({"x": inputs["x"]})
    with pytest.raises(ValueError, match=r'^input "w" has shape \[2\], expected \[4, 2\]$'):
        executable({"x": inputs["x"], "w": f32([2], [1, 2])})
    # A failed call leaves the executable usable.
    assert close(executable(inputs).to_flat_list(), program.compile()(inputs).to_flat_list())
    with pytest.raises(ValueError, match="^failed to create CUDA context: CUDA_ERROR_INVALID_DEVICE"):
        program.compile("cuda", device_ordinal=9)


def test_graph_compile_cuda():
    graph = TensorTraceGraph()
    x = graph.input("x", [5], float32)
    y = (x * x + 1.0).sqrt()
    plan = graph.compile_cuda(y.node_id)
    values = [0.5, -1.0, 2.0, 3.0, -4.0]
    assert close(plan({"x": f32([5], values)}).to_flat_list(), np.sqrt(np.square(values) + 1.0))


def test_retained_inputs_and_copies_between_plans(inputs):
    plan = tensor_jit_cuda_fn(model, SPECS)
    other = tensor_jit_cuda_fn(model, SPECS)
    with pytest.raises(ValueError, match='^CUDA input "w" has not been initialized$'):
        plan.retained_input("w")
    plan.evaluate_device(inputs, ["w"])
    assert plan.retained_input("w").to_flat_list() == inputs["w"].to_flat_list()
    # The resident w is used, not the new host value.
    changed = {"x": inputs["x"], "w": f32([4, 2], [0.0] * 8)}
    plan.evaluate_device(changed, ["w"])
    assert plan.retained_input("w").to_flat_list() == inputs["w"].to_flat_list()
    other.evaluate_device(changed, ["w"])
    plan.sync_retained_input_to("w", other)
    assert other.retained_input("w").to_flat_list() == inputs["w"].to_flat_list()
    plan.sync_retained_input_to("w", plan)
    plan.synchronize()
    assert plan.benchmark_device(inputs, 2, ["w"]) >= 0.0


def test_float64_programs_run_in_double():
    graph = TensorTraceGraph()
    x = graph.input("x", [4])
    loss = (x * 3.0).sum()
    staged = graph._compile([loss], ["x"], target="cuda", precision="float64")
    host = graph._compile([loss], ["x"])
    values = [Tensor([4], [0.1, 0.2, 0.3, 0.4])]
    for _ in range(2):
        assert staged(values)[0].to_flat_list() == host(values)[0].to_flat_list()


def test_cuda_transform_callables_run_on_the_device():
    import _karvel as k

    vmapped = k.tensor_vmap_cuda_fn(lambda x, w: (x * w).sum() * 2.0, [("x", [3]), ("w", [3])], 4)
    x = Tensor([4, 3], [float(i) for i in range(12)])
    w = Tensor([4, 3], [1.0] * 12)
    assert vmapped({"x": x, "w": w}).to_flat_list() == [6.0, 24.0, 42.0, 60.0]
    value_and_grad = k.tensor_value_and_grad_cuda_fn(
        lambda x, w: (x * w).sum(), [("x", [3]), ("w", [3])], ["w"]
    )
    value, grads = value_and_grad({"x": Tensor([3], [1, 2, 3]), "w": Tensor([3], [1, 1, 1])})
    assert value.to_flat_list() == [6.0] and grads["w"].to_flat_list() == [1.0, 2.0, 3.0]


def test_multi_output_programs_return_every_output():
    graph = TensorTraceGraph()
    x = graph.input("x", [2, 3])
    executable = graph._as_program([x.sum(), x * 2.0]).compile("cuda")
    values = executable({"x": Tensor([2, 3], [1, 2, 3, 4, 5, 6])})
    assert [v.to_flat_list() for v in values] == [[21.0], [2, 4, 6, 8, 10, 12]]
    one = graph._as_program([x.sum()]).compile("cuda")
    assert [v.to_flat_list() for v in one({"x": Tensor([2, 3], [1] * 6)})] == [[6.0]]


# A launch of 2^32 or more elements is refused before any kernel runs (the
# kernels index in 32 bits). The run's buffers go back to the plan, which
# fails the same way again, and the device serves the next call.
def test_a_launch_beyond_u32_elements_is_refused(emulator):
    start = emulator.live_allocations()
    plan = tensor_jit_cuda_fn(lambda x: x.broadcast_to([65536, 65537]).sum(), [("x", [])])
    launches = emulator.counter("launch")
    for _ in range(2):
        with pytest.raises(ValueError) as failure:
            plan({"x": Tensor([], [1.0])})
        assert str(failure.value) == "CUDA node 1 launch exceeds u32 element count"
    assert emulator.counter("launch") == launches
    assert emulator.live_allocations() - start == plan.device_buffer_count
    del plan
    gc.collect()
    assert emulator.live_allocations() == start
    small = tensor_jit_cuda_fn(lambda x: x.broadcast_to([3, 4]).sum(), [("x", [])])
    assert small({"x": Tensor([], [2.0])}).to_flat_list() == [24.0]


# A driver older than the NVRTC refuses the PTX it makes: the error names both
# CUDA versions and what to install; with the driver's own version back, the
# same function compiles and runs.
def test_a_driver_older_than_nvrtc_says_so(emulator, inputs):
    major, minor = ctypes.c_int(), ctypes.c_int()
    assert ctypes.CDLL("libnvrtc.so").nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)) == 0
    if (major.value, minor.value) <= (12, 4):
        pytest.skip("NVRTC is not newer than CUDA 12.4")
    emulator.set_driver_version(12040)
    with pytest.raises(ValueError) as failure:
        tensor_jit_cuda_fn(model, SPECS)
    assert str(failure.value) == (
        "failed to load CUDA device program: CUDA_ERROR_UNSUPPORTED_PTX_VERSION (the provided PTX was "
        "compiled with an unsupported toolchain.); the driver supports CUDA 12.4 but NVRTC comes from "
        f"CUDA {major.value}.{minor.value}: install a driver at least as new as that toolkit, or an NVRTC "
        "as old as the driver"
    )
    emulator.set_driver_version(0)
    expected = Compiler().trace(model, SPECS).compile()(inputs)
    assert close(tensor_jit_cuda_fn(model, SPECS)(inputs).to_flat_list(), expected.to_flat_list())


def sines_and_tanhs(*xs):
    total = functools.reduce(operator.add, [x.sin() for x in xs] + [x.cos() for x in xs])
    return functools.reduce(operator.mul, [x.tanh() for x in xs[:31]], total)


# The sines and cosines of 32 inputs summed and multiplied by 31 tanh factors
# fuse into one kernel whose 1024-thread blocks fit a device only because the
# driver compiles the module for such blocks: it runs and matches the CPU.
def test_a_fused_kernel_of_many_live_inputs_runs(emulator):
    if emulator.register_model_missing():
        pytest.skip(emulator.register_model_missing())
    specs = [(f"x{i}", [6], float32) for i in range(32)]
    feed = {
        f"x{i}": f32([6], (1.2 + 0.05 * i + 0.4 * np.sin(np.arange(6) + 0.3 * i)).tolist()) for i in range(32)
    }
    got = tensor_jit_cuda_fn(sines_and_tanhs, specs)(feed)
    assert emulator.counter("launch:karvel_fused_elementwise") == 1
    assert close(got.to_flat_list(), tensor_jit_fn(sines_and_tanhs, specs)(feed).to_flat_list())
