"""The device transforms on a machine without a CUDA driver or MLX: every
check before the device, then the CUDA road stops at the driver-missing
error and the MLX road at the backend's unavailability error."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, bool_

CUDA_MISSING = (
    'CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use device="cuda"'
)
MLX_UNAVAILABLE = "MLX backend is unavailable"


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def never_called(*args):
    raise AssertionError("the function must not be called")


B = 3
SPECS = [("x", [2]), ("y", [2])]
FEED = {"x": tensor(np.ones((B, 2))), "y": tensor(np.ones((B, 2)))}


def raises(kind, message, call, *args, **kwargs):
    with pytest.raises(kind) as info:
        call(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    return info.value


# ---- CUDA vmap and per-example HVP ----


@pytest.mark.parametrize("builder", [k.tensor_vmap_cuda_fn, k.tensor_vmap_jvp_cuda_fn, k.tensor_vmap_vjp_cuda_fn])
def test_cuda_vmap_builders_stop_at_the_driver(builder):
    calls = []
    raises(ValueError, CUDA_MISSING, builder, lambda x, y: calls.append(1) or x * y, SPECS, B, None, 0, 0)
    assert calls == [1]  # traced first, then compiled
    raises(ValueError, "tensor_vmap_fn requires batch_size > 0", builder, never_called, SPECS, 0)
    err = raises(OverflowError, None, builder, never_called, SPECS, B, device_ordinal=-1)
    assert err.__notes__ == ["while processing 'device_ordinal'"]


def test_cuda_vmap_reserved_names_are_refused_before_tracing():
    prefix = "__karvel_cuda_vmap_tangent_"
    raises(ValueError, f'tensor_vmap_jvp_cuda_fn reserves input names beginning with "{prefix}"',
           k.tensor_vmap_jvp_cuda_fn, never_called, [("x", [2]), (prefix + "x", [2])], B)
    # No clash: a name built from an undeclared input, or from a bool input.
    for specs in ([("x", [2]), (prefix + "q", [2])], [("x", [2]), ("m", [2], bool_), (prefix + "m", [2])]):
        raises(ValueError, CUDA_MISSING, k.tensor_vmap_jvp_cuda_fn, lambda *a: a[0], specs, B)
    raises(ValueError, "symbolic JVP requires at least one tangent input",
           k.tensor_vmap_jvp_cuda_fn, lambda m: m.astype(k.float64), [("m", [2], bool_)], B)
    raises(ValueError, 'tensor_vmap_vjp_cuda_fn reserves input name "__karvel_vmap_cotangent"',
           k.tensor_vmap_vjp_cuda_fn, never_called, [("__karvel_vmap_cotangent", [2])], B)
    raises(ValueError, "cannot differentiate a bool output; convert it explicitly with astype",
           k.tensor_vmap_vjp_cuda_fn, lambda x: x > 0.0, [("x", [2])], B)


def test_cuda_hvp_checks_then_stops_at_the_driver():
    loss = lambda x: (x * x * x).sum()
    raises(ValueError, CUDA_MISSING, k.tensor_vmap_hvp_scalar_cuda_fn, loss, [("x", [3])], B, "x", [0])
    raises(ValueError, 'tensor_vmap_hvp_scalar_fn requires input "x" to be mapped',
           k.tensor_vmap_hvp_scalar_cuda_fn, lambda x, y: (y * y).sum(), SPECS, B, "x", [None, 0])
    raises(ValueError, "tensor_vmap_hvp_scalar_fn requires one scalar output per mapped example, got shape [3, 2]",
           k.tensor_vmap_hvp_scalar_cuda_fn, lambda x: x, [("x", [2])], B, "x")
    assert k.tensor_vmap_hvp_scalar_cuda_fn.__doc__.startswith("CUDA variant of [`tensor_vmap_hvp_scalar_fn`]")


# ---- MLX vmap ----


def test_mlx_vmap_builds_and_every_call_stops_at_the_backend():
    fn = lambda x, y: (x * y).sin()
    cpu = k.tensor_vmap_fn(fn, SPECS, B)
    m = k.tensor_vmap_mlx_fn(fn, SPECS, B)
    assert m.node_count == cpu.node_count and m.backend == "mlx"
    assert repr(m) == f"TensorVmapMlxFunction(node_count={m.node_count})"
    err = raises(ValueError, None, m, FEED)
    assert str(err).startswith(MLX_UNAVAILABLE)
    raises(ValueError, 'missing input "x"', m, {"y": FEED["y"]})
    raises(TypeError, "'list' object is not an instance of 'dict'", m, [])

    j = k.tensor_vmap_jvp_mlx_fn(fn, SPECS, B, in_axes=[0, None])
    assert j.backend == "mlx" and repr(j).startswith("TensorVmapMlxJvpFunction(node_count=")
    feed = {"x": tensor(np.ones((B, 2))), "y": tensor(np.ones(2))}
    raises(ValueError, 'missing input tangent "y"', j, feed, {"x": tensor(np.ones((B, 2)))})
    raises(ValueError, 'missing input "x"', j, feed, {"y": tensor(np.ones(2))})
    err = raises(ValueError, None, j, feed, {"x": tensor(np.ones((B, 2))), "y": tensor(np.ones(2))})
    assert str(err).startswith(MLX_UNAVAILABLE)

    v = k.tensor_vmap_vjp_mlx_fn(lambda x, y, m: x * y, [("x", [2]), ("y", [2]), ("m", [2], bool_)], B)
    assert repr(v) == f"TensorVmapMlxVjpFunction(parameter_count=2, node_count={v.node_count})"
    raises(TypeError, "'dict' object is not an instance of 'Tensor'", v, FEED, {})
    err = raises(ValueError, None, v, dict(FEED, m=tensor(np.ones((B, 2)), bool_)), tensor(np.ones((B, 2))))
    assert str(err).startswith(MLX_UNAVAILABLE)


def test_mlx_vmap_reserved_names():
    raises(ValueError, 'tensor_vmap_vjp_mlx_fn reserves input name "__karvel_mlx_loss_cotangent"',
           k.tensor_vmap_vjp_mlx_fn, never_called, [("__karvel_mlx_loss_cotangent", [2])], B)
    k.tensor_vmap_vjp_mlx_fn(lambda c: c * 2.0, [("__karvel_vmap_cotangent", [2])], B)
    raises(ValueError, 'tensor_vmap_jvp_mlx_fn reserves input names beginning with "__karvel_mlx_vmap_tangent_"',
           k.tensor_vmap_jvp_mlx_fn, never_called, [("x", [2]), ("__karvel_mlx_vmap_tangent_x", [2])], B)
    k.tensor_vmap_jvp_mlx_fn(lambda x, t: x + t, [("x", [2]), ("__karvel_cuda_vmap_tangent_x", [2])], B)
    raises(ValueError, "symbolic JVP requires at least one tangent input",
           k.tensor_vmap_jvp_mlx_fn, lambda m: m.astype(k.float64), [("m", [2], bool_)], B)


# ---- device value-and-grad ----


def test_device_value_and_grad_reserved_names_come_before_tracing():
    raises(ValueError, 'tensor_value_and_grad_cuda_fn reserves input name "__karvel_loss_cotangent"',
           k.tensor_value_and_grad_cuda_fn, never_called, [("__karvel_loss_cotangent", [])], ["x"])
    raises(ValueError, 'tensor_value_and_grad_mlx_fn reserves input name "__karvel_mlx_loss_cotangent"',
           k.tensor_value_and_grad_mlx_fn, never_called, [("__karvel_mlx_loss_cotangent", [])], ["x"])
    err = raises(TypeError, None, k.tensor_value_and_grad_cuda_fn, never_called, [("x", [])], "x")
    assert err.__notes__ == ["while processing 'parameter_names'"]
    # The two reserved names differ: each builder accepts the other's and
    # traces (its program is then built by the device layer).
    calls = []
    with pytest.raises(ValueError):
        k.tensor_value_and_grad_mlx_fn(lambda c: calls.append(1) or c, [("__karvel_loss_cotangent", [])], ["c"])
    assert calls == [1]


# ---- device batch callables ----


def test_device_batch_builder_checks_in_order():
    cuda = "tensor_value_and_grad_batch_cuda_fn"
    mlx = "tensor_value_and_grad_batch_mlx_fn"
    jit = "tensor_jit_batch_cuda_fn"
    cases = [
        (k.tensor_jit_batch_cuda_fn, ([],), dict(max_specializations=0), f"{jit} requires at least one input name"),
        (k.tensor_jit_batch_cuda_fn, (["x"],), dict(max_specializations=0), f"{jit} max_specializations must be positive"),
        (k.tensor_jit_batch_cuda_fn, (["x"],), dict(in_axes=[None]), f"{jit} requires at least one mapped input axis"),
        (k.tensor_value_and_grad_batch_cuda_fn, ([], []), {}, f"{cuda} requires at least one input name"),
        (k.tensor_value_and_grad_batch_cuda_fn, (["__karvel_loss_cotangent"], []), {},
         f'{cuda} reserves input name "__karvel_loss_cotangent"'),
        (k.tensor_value_and_grad_batch_cuda_fn, (["x"], []), {}, f"{cuda} requires at least one parameter name"),
        (k.tensor_value_and_grad_batch_cuda_fn, (["x"], ["x"]), dict(max_specializations=0, in_axes=[]),
         f"{cuda} max_specializations must be positive"),
        (k.tensor_value_and_grad_batch_cuda_fn, (["x"], ["x"]), dict(in_axes=[]), f"{cuda} in_axes has length 0, expected 1"),
        (k.tensor_value_and_grad_batch_mlx_fn, ([], []), {}, f"{mlx} requires at least one input name"),
        (k.tensor_value_and_grad_batch_mlx_fn, (["__karvel_mlx_loss_cotangent"], []), {},
         f"{mlx} requires at least one parameter name"),
        # The reserved seed is refused among the inputs at build time.
        (k.tensor_value_and_grad_batch_mlx_fn, (["x", "__karvel_mlx_loss_cotangent"], ["x"]), {},
         f'{mlx} reserves input name "__karvel_mlx_loss_cotangent"'),
        (k.tensor_value_and_grad_batch_mlx_fn, (["x"], ["x"]), dict(max_specializations=0),
         f"{mlx} max_specializations must be positive"),
        (k.tensor_value_and_grad_batch_mlx_fn, (["x"], ["x"]), dict(in_axes=[None]),
         f"{mlx} requires at least one mapped input axis"),
    ]
    for builder, args, kwargs, message in cases:
        raises(ValueError, message, builder, never_called, *args, **kwargs)


def test_device_batch_calls_check_then_stop_at_the_device():
    f = k.tensor_jit_batch_cuda_fn(lambda x: x * 2.0, ["x"], max_specializations=1)
    assert (f.max_specializations, f.specialization_count) == (1, 0)
    raises(ValueError, 'tensor_jit_batch_cuda_fn expects exactly inputs ["x"]', f, {})
    for _ in range(2):  # nothing is cached, so the driver is met again
        raises(ValueError, CUDA_MISSING, f, {"x": tensor(np.ones((4, 2)))})
    assert f.specialization_count == 0
    # The failed calls fixed no shapes.
    raises(ValueError, CUDA_MISSING, f, {"x": tensor(np.ones((4, 5)))})
    g = k.tensor_value_and_grad_batch_cuda_fn(lambda x: x.sum(), ["x"], ["x"])
    with pytest.raises(ValueError):
        g({"x": tensor(np.ones((4, 2)))})
    assert g.specialization_count == 0
    h = k.tensor_value_and_grad_batch_mlx_fn(lambda x: x.sum(), ["x"], ["x"])
    raises(ValueError, 'tensor_value_and_grad_batch_mlx_fn expects exactly inputs ["x"]', h, {"y": tensor(1.0)})
    with pytest.raises(ValueError):
        h({"x": tensor(np.ones((4, 2)))})
    assert h.specialization_count == 0
