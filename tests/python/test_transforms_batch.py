"""The CPU batch-specialisation callables."""

import threading

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, bool_, float32


def tensor(values, dtype=None):
    array = np.asarray(values, dtype=np.float64)
    args = (list(array.shape), array.ravel().tolist())
    return Tensor(*args, dtype) if dtype is not None else Tensor(*args)


def arr(t):
    return np.asarray(t.numpy())


def never_called(*args):
    raise AssertionError("the function must not be called")


RNG = np.random.default_rng(11)


def test_jit_batch_traces_once_per_batch_size():
    shapes = []

    def fn(x, w):
        shapes.append(x.shape)
        return (x * w).sin()

    f = k.tensor_jit_batch_fn(fn, ["x", "w"], in_axes=[0, None])
    plain = lambda x, w: (x * w).sin()
    assert (f.max_specializations, f.specialization_count) == (4, 0)
    w = RNG.normal(size=3)
    for b in (2, 3, 2):
        x = RNG.normal(size=(b, 3))
        out = arr(f({"x": tensor(x), "w": tensor(w)}))
        np.testing.assert_array_equal(out, arr(k.tensor_jit_fn(plain, [("x", [b, 3]), ("w", [3])])({"x": tensor(x), "w": tensor(w)})))
    assert f.specialization_count == 2
    assert shapes == [[2, 3], [3, 3]]


def test_value_and_grad_batch_matches_the_plain_gradient():
    fn = lambda w, x: ((x * w).sum(axis=1) * (x * w).sum(axis=1)).mean()
    f = k.tensor_value_and_grad_batch_fn(fn, ["w", "x"], in_axes=[None, 0])
    w = RNG.normal(size=3)
    for b in (5, 2):
        x = RNG.normal(size=(b, 3))
        loss, grads = f({"x": tensor(x), "w": tensor(w)})
        ref_loss, ref = k.tensor_value_and_grad_fn(fn, [("w", [3]), ("x", [b, 3])])({"x": tensor(x), "w": tensor(w)})
        assert arr(loss).shape == () and arr(loss).tobytes() == arr(ref_loss).tobytes()
        assert list(grads) == ["w", "x"]
        for name in grads:
            assert arr(grads[name]).tobytes() == arr(ref[name]).tobytes()
        np.testing.assert_allclose(arr(grads["w"]), 2 * ((x @ w)[:, None] * x).mean(axis=0))
    assert "Creates a bounded-specialization" in k.tensor_value_and_grad_batch_fn.__doc__


@pytest.mark.parametrize(
    "builder, name",
    [(k.tensor_jit_batch_fn, "tensor_jit_batch_fn"), (k.tensor_value_and_grad_batch_fn, "tensor_value_and_grad_batch_fn")],
)
def test_builder_checks_in_order(builder, name):
    cases = [
        (dict(input_names=[], max_specializations=0), f"{name} requires at least one input name"),
        (dict(input_names=["x"], max_specializations=0, in_axes=[]), f"{name} max_specializations must be positive"),
        (dict(input_names=["x", "y"], in_axes=[0]), f"{name} in_axes has length 1, expected 2"),
        (dict(input_names=["x", "y"], in_axes=[None, None]), f"{name} requires at least one mapped input axis"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as info:
            builder(never_called, **kwargs)
        assert str(info.value) == message
    builder(never_called, ["x"], in_axes=[0], batch_axis=5)  # batch_axis is ignored
    with pytest.raises(TypeError) as info:
        builder(never_called, "xy")
    assert info.value.__notes__ == ["while processing 'input_names'"]


def test_call_signature_errors():
    f = k.tensor_jit_batch_fn(lambda x, y: x + y, ["x", "y"])
    good = {"x": tensor(np.ones((8, 2))), "y": tensor(np.ones((8, 2)))}
    for values in ({"x": good["x"]}, {"x": good["x"], "z": good["y"]}, dict(good, z=good["x"])):
        with pytest.raises(ValueError) as info:
            f(values)
        assert str(info.value) == 'tensor_jit_batch_fn expects exactly inputs ["x", "y"]'
    with pytest.raises(ValueError) as info:
        f({"x": tensor(np.ones((8, 2))), "y": tensor(np.ones((4, 2)))})
    assert str(info.value) == 'mapped input "y" has batch size 4, expected 8'
    g = k.tensor_jit_batch_fn(lambda x, s: x * s, ["x", "s"], batch_axis=-1)
    with pytest.raises(ValueError) as info:
        g({"x": tensor(np.ones((2, 3))), "s": tensor(2.0)})
    assert str(info.value) == 'batch axis -1 is out of bounds for input "s" rank 0'
    h = k.tensor_jit_batch_fn(lambda x: x, ["x"], in_axes=[-4])
    with pytest.raises(ValueError) as info:
        h({"x": tensor(np.ones((2, 3, 4)))})
    assert str(info.value) == 'batch axis -4 is out of bounds for input "x" rank 3'
    with pytest.raises(TypeError) as info:
        f([])
    assert info.value.__notes__ == ["while processing 'values'"]


def test_non_batch_shapes_are_fixed_by_the_first_successful_call():
    f = k.tensor_jit_batch_fn(lambda x, w: x * w, ["x", "w"], in_axes=[-1, None])
    np.testing.assert_array_equal(arr(f({"x": tensor(np.ones((3, 2))), "w": tensor(np.ones((3, 1)))})), np.ones((3, 2)))
    with pytest.raises(ValueError) as info:
        f({"x": tensor(np.ones((3, 2))), "w": tensor(np.ones((3, 2)))})
    assert str(info.value) == (
        "tensor_jit_batch_fn only specializes mapped batch axes; expected non-batch shapes [[3], [3, 1]], got [[3], [3, 2]]"
    )
    with pytest.raises(ValueError, match="expected non-batch shapes"):
        f({"x": tensor(np.ones((4, 5))), "w": tensor(np.ones((3, 1)))})


def test_a_failing_first_call_does_not_fix_the_shapes():
    calls = []

    def fn(x):
        calls.append(x.shape)
        if len(calls) == 1:
            raise RuntimeError("first trace fails")
        return x * 2.0

    f = k.tensor_jit_batch_fn(fn, ["x"])
    with pytest.raises(RuntimeError):
        f({"x": tensor(np.ones((2, 5)))})
    assert f.specialization_count == 0
    # Another non-batch shape is still accepted after the failure.
    np.testing.assert_array_equal(arr(f({"x": tensor(np.ones((2, 3)))})), np.full((2, 3), 2.0))
    with pytest.raises(ValueError, match="expected non-batch shapes"):
        f({"x": tensor(np.ones((2, 5)))})
    # A failure of the run does not fix them either: the bool loss builds and
    # fails at every call, whatever its non-batch shape.
    g = k.tensor_value_and_grad_batch_fn(lambda x: x.sum() > 0.0, ["x"])
    for shape in ((2, 5), (2, 3)):
        with pytest.raises(ValueError, match="^cannot differentiate a bool output"):
            g({"x": tensor(np.ones(shape))})
    assert g.specialization_count == 0


def test_capacity_and_scalar_checks():
    f = k.tensor_jit_batch_fn(lambda x: x + 1.0, ["x"], max_specializations=1)
    f({"x": tensor(np.ones((8, 2)))})
    with pytest.raises(ValueError) as info:
        f({"x": tensor(np.ones((16, 2)))})
    assert str(info.value) == "tensor_jit_batch_fn reached max_specializations=1 before batch size 16"
    f({"x": tensor(np.ones((8, 2)))})
    assert f.specialization_count == 1
    g = k.tensor_value_and_grad_batch_fn(lambda x: x.sum().reshape([1]), ["x"])
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            g({"x": tensor(np.ones((2, 2)))})
        assert str(info.value) == "tensor_value_and_grad_batch_fn requires a scalar output, got shape [1]"
    assert g.specialization_count == 0
    dup = k.tensor_jit_batch_fn(never_called, ["x", "x"])
    with pytest.raises(ValueError, match="expects exactly inputs"):
        dup({"x": tensor(np.ones((2, 2)))})


def test_float32_inputs_are_traced_as_float64():
    dtypes = []
    f = k.tensor_jit_batch_fn(lambda x: dtypes.append(x.dtype) or x, ["x"])
    f({"x": tensor(np.ones((2, 2)), float32)})
    assert dtypes == [k.float64]


def test_batch_callables_belong_to_their_thread():
    f = k.tensor_jit_batch_fn(lambda x: x, ["x"])
    errors = []

    def other():
        try:
            f.specialization_count
        except Exception as error:  # the binding layer's own error
            errors.append(error)

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert len(errors) == 1
