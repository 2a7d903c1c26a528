"""Loops whose bodies no device-loop kernel takes (here: bodies that reduce)
run host-driven on the emulated device: region by region, recorded as CUDA
graphs and replayed. Jitted and differentiated on CUDA, they agree with the
CPU road."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor

SPECS = [("x", [2, 3]), ("y", [3])]
POINT = {"x": [[0.3, -0.4, 0.8], [0.1, 0.6, -0.9]], "y": [1.2, 0.7, -0.5]}


def feeds(point=POINT):
    return {name: Tensor(list(np.shape(v)), np.ravel(v).tolist()) for name, v in point.items()}


def arr(t):
    return np.asarray(t.numpy())


@pytest.fixture
def run(emulator):
    """Calls a device function once and checks that nothing fell back silently:
    a region that starts allocating or synchronising while it is recorded has
    its capture invalidated, and the loop then runs it directly with the same
    results, so only the emulator's counter and fault show it."""

    def call(function, *args):
        invalidated, fault = emulator.counter("capture_invalidated"), emulator.last_fault()
        result = function(*args)
        assert emulator.counter("capture_invalidated") == invalidated, "a region fell back to direct runs"
        assert emulator.last_fault() == fault
        return result

    return call


def step(i, c, b):
    return (c * b).sin() * 0.5 + c * (c.sum() * 0.1) + i * 0.01


def while_doubling(x, y):
    return k.tensor_while_loop_region(lambda c, b: (c * c).sum() < 50.0, lambda c, b: c * 2.0 + b * 0.0, x, [y])


def scanned(x, y):
    carry, outputs = k.tensor_scan_region(0, 5, lambda i, c, b: (step(i, c, b), c * b + c.sum()), x, [y])
    return carry.sum() + (outputs * outputs).sum()


FUNCTIONS = {
    "while": while_doubling,
    "fori": lambda x, y: k.tensor_fori_loop_region(0, 6, step, x, [y]),
    "fori long": lambda x, y: k.tensor_fori_loop_region(2, 30, step, x, [y]),
    "scan": scanned,
}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_jitted_host_driven_loops_match_the_cpu(name, emulator, run):
    function = FUNCTIONS[name]
    expected = arr(k.tensor_jit_fn(function, SPECS)(feeds()))
    plan = k.tensor_jit_cuda_fn(function, SPECS)
    for deferred in [False, False, True]:
        emulator.set_deferred(deferred)
        emulator.set_poison(deferred)
        recorded = emulator.counter("graph_instantiate")
        np.testing.assert_allclose(arr(run(plan, feeds())), expected, rtol=2e-6, atol=2e-6)
        # Each execution records its regions again on their third run.
        assert emulator.counter("graph_instantiate") > recorded


# The gradients' loop nodes (Fori VJP, Scan VJP) run host-driven too, over a
# checkpointed device tape for the long loop.
@pytest.mark.parametrize("name", ["fori", "fori long", "scan"])
def test_differentiated_host_driven_loops_match_the_cpu(name, emulator, run):
    function = lambda x, y: (FUNCTIONS[name](x, y) ** 2).sum()
    loss, grads = k.tensor_value_and_grad_fn(function, SPECS)(feeds())
    device = k.tensor_value_and_grad_cuda_fn(function, SPECS, ["x", "y"])
    for _ in range(2):
        recorded = emulator.counter("graph_instantiate")
        device_loss, device_grads = run(device, feeds())
        assert emulator.counter("graph_instantiate") > recorded
        np.testing.assert_allclose(arr(device_loss), arr(loss), rtol=1e-5)
        for key in ["x", "y"]:
            scale = max(1.0, np.abs(arr(grads[key])).max())
            np.testing.assert_allclose(arr(device_grads[key]), arr(grads[key]), rtol=1e-4, atol=1e-4 * scale)


# Hessian-vector products keep the loops as forward-over-reverse regions
# (Fori VJP JVP, Scan VJP JVP), which run host-driven as well.
@pytest.mark.parametrize("name", ["fori", "scan"])
def test_host_driven_hessian_vector_products_match_the_cpu(name, emulator, run):
    function = lambda x, y: (FUNCTIONS[name](x, y) ** 2).sum()
    batch = {"x": [[0.3, -0.4, 0.8], [0.1, 0.6, -0.9]], "y": [[1.2, 0.7, -0.5], [0.3, 0.2, 0.1]]}
    specs = [("x", [3]), ("y", [3])]
    tangent = Tensor([2, 3], [1.0, 0.5, -0.25, 0.3, 0.2, -1.0])
    expected = arr(k.tensor_vmap_hvp_scalar_fn(function, specs, 2, "x")(feeds(batch), tangent))
    recorded = emulator.counter("graph_instantiate")
    got = arr(run(k.tensor_vmap_hvp_scalar_cuda_fn(function, specs, 2, "x"), feeds(batch), tangent))
    assert emulator.counter("graph_instantiate") > recorded
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-4 * max(1.0, np.abs(expected).max()))
