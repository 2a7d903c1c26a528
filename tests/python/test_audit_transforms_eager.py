"""Audit of the eager Tensor as a new user meets it: conversions of extreme
shapes, which must answer and never take the interpreter down."""

import pytest

import _karvel as k

# Far deeper than the C++ stack can hold one frame per axis.
DEEP_RANK = 200_000


@pytest.fixture(scope="module")
def deep():
    return k.Tensor([1] * DEEP_RANK, [2.5])


def test_tolist_of_a_very_high_rank_tensor_nests_one_list_per_axis(deep):
    value = deep.tolist()
    for _ in range(DEEP_RANK):
        assert isinstance(value, list) and len(value) == 1
        value = value[0]
    assert value == 2.5


def test_repr_of_a_very_high_rank_tensor_opens_and_closes_every_axis(deep):
    text = repr(deep)
    body = "[" * DEEP_RANK + "2.5" + "]" * DEEP_RANK
    assert text == "Tensor(" + body + ",\n       dtype=float64)"


def test_high_rank_layouts_keep_their_separators():
    # Three rows at the outermost axis of a rank-5 tensor: the rows are
    # separated by one newline per inner axis, then the indent.
    t = k.Tensor([3, 1, 1, 1, 1], [1.0, 2.0, 3.0])
    assert repr(t) == (
        "Tensor([[[[[1.]]]],\n\n\n\n"
        "        [[[[2.]]]],\n\n\n\n"
        "        [[[[3.]]]]], dtype=float64)"
    )
    assert t.tolist() == [[[[[1.0]]]], [[[[2.0]]]], [[[[3.0]]]]]
