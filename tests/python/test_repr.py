import numpy as np
import pytest

import _karvel as k


@pytest.mark.parametrize(
    "shape, values, dtype, text",
    [
        ([3], [1, 2, 3], k.float32, "Tensor([1., 2., 3.], dtype=float32)"),
        ([], [3.5], None, "Tensor(3.5, dtype=float64)"),
        ([3], [1, 0, 1], k.bool_, "Tensor([True, False, True], dtype=bool)"),
        ([2], [0.1, 0.25], k.float32, "Tensor([0.1 , 0.25], dtype=float32)"),
        ([3], [float("nan"), 1, float("inf")], None, "Tensor([nan,  1., inf], dtype=float64)"),
        ([2, 2], [1.5, 2.0, 3.25, -4.0], None,
         "Tensor([[ 1.5 ,  2.  ],\n        [ 3.25, -4.  ]], dtype=float64)"),
    ],
)  # fmt: skip
def test_repr_and_str_are_the_same_text(shape, values, dtype, text):
    t = k.Tensor(shape, values, dtype)
    assert repr(t) == text
    assert str(t) == text


def test_float32_prints_its_own_shortest_text_but_lists_the_widened_value():
    t = k.Tensor([1], [0.1], k.float32)
    assert repr(t) == "Tensor([0.1], dtype=float32)"
    assert t.tolist() == [0.10000000149011612]


def test_a_large_tensor_is_summarised():
    t = k.Tensor._from_buffer(np.arange(2000.0))
    assert repr(t) == (
        "Tensor([0.000e+00, 1.000e+00, 2.000e+00, ..., 1.997e+03, 1.998e+03,\n"
        "        1.999e+03], dtype=float64)"
    )
