"""Scans whose step count makes the stacked outputs too large to exist: the
builder refuses a shape whose element count overflows, and a run that
cannot hold its per-step outputs reports memory, not an internal error."""

import numpy as np
import pytest

import _karvel as k
from _karvel import Tensor, TensorTraceGraph


def tensor(values):
    array = np.asarray(values, dtype=np.float64)
    return Tensor(list(array.shape), array.ravel().tolist())


@pytest.mark.parametrize(
    "lower, upper",
    [(0, 2**63), (0, 2**64 - 1), (7, 2**63 + 7)],
)
def test_scan_region_refuses_stacked_outputs_whose_size_overflows(lower, upper):
    g = TensorTraceGraph()
    x = g.input("x", [2])
    count = g._node_count
    with pytest.raises(ValueError) as info:
        k.tensor_scan_region(lower, upper, lambda i, c: (c * 2.0, c + i), x, [])
    assert str(info.value) == "tensor element count overflows usize"
    assert g._node_count == count  # nothing was appended to the parent graph


def test_scan_region_with_a_huge_step_count_runs_out_of_memory_cleanly():
    g = TensorTraceGraph()
    x = g.input("x", [2])
    # One scalar per step: the stacked shape [2**62] is valid, but no machine
    # can hold 2**62 step outputs.
    carry, outputs = k.tensor_scan_region(0, 2**62, lambda i, c: (c * 0.5, c.sum()), x, [])
    assert outputs.shape == [2**62]
    with pytest.raises(MemoryError):
        g.evaluate(outputs.node_id, {"x": tensor([1.0, 2.0])})


def test_scan_region_step_counts_that_fit_still_stack():
    g = TensorTraceGraph()
    x = g.input("x", [2])
    lower = 2**64 - 4
    carry, outputs = k.tensor_scan_region(lower, 2**64 - 1, lambda i, c: (c + 1.0, c * 2.0), x, [])
    assert outputs.shape == [3, 2]
    got = np.asarray(g.evaluate(outputs.node_id, {"x": tensor([1.0, 2.0])}).numpy())
    np.testing.assert_array_equal(got, [[2.0, 4.0], [4.0, 6.0], [6.0, 8.0]])
