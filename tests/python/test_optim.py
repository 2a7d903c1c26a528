import math

import pytest

from _karvel import Adam, Tensor, float32, sum_gradients

HYPER = r"^Adam hyperparameters must be positive and betas must be in \[0, 1\)$"


def powi(base, exponent):
    """base**exponent by binary exponentiation, a product per set bit."""
    result = 1.0
    while True:
        if exponent & 1:
            result *= base
        exponent //= 2
        if exponent == 0:
            return result
        base *= base


def reference_adam(p, grads, lr=1e-3, b1=0.9, b2=0.999, eps=1e-8):
    """Independent float64 re-derivation of the host update, step by step."""
    m = [0.0] * len(p)
    v = [0.0] * len(p)
    p = list(p)
    for t, g in enumerate(grads, start=1):
        c1, c2 = 1.0 - powi(b1, t), 1.0 - powi(b2, t)
        for i in range(len(p)):
            m[i] = b1 * m[i] + (1.0 - b1) * g[i]
            v[i] = b2 * v[i] + ((1.0 - b2) * g[i]) * g[i]
            p[i] = p[i] - (lr * (m[i] / c1)) / (math.sqrt(v[i] / c2) + eps)
    return p


def test_constructor_rules():
    assert Adam.__text_signature__ == "(learning_rate=1e-3, beta1=0.9, beta2=0.999, epsilon=1e-8)"
    Adam(beta1=0.0)
    Adam(learning_rate=1, epsilon=math.inf)
    for kwargs in [
        {"learning_rate": 0.0}, {"beta1": 1.0}, {"beta2": -0.1}, {"epsilon": 0.0},
        {"learning_rate": math.nan}, {"beta2": math.nan},
    ]:  # fmt: skip
        with pytest.raises(ValueError, match=HYPER):
            Adam(**kwargs)
    with pytest.raises(TypeError):
        Adam(learning_rate="fast")


def test_first_step_from_the_defaults():
    adam = Adam()
    new = adam.step({"p": Tensor([], [1.0])}, {"p": Tensor([], [0.5]), "unused": Tensor([], [9.0])})
    assert list(new) == ["p"]
    assert new["p"].to_flat_list() == [1.0 - (0.001 * 0.5) / 0.50000001]
    assert repr(new["p"].to_flat_list()[0]) == "0.99900000002"


def test_steps_match_an_independent_rederivation():
    adam = Adam(learning_rate=0.05, beta1=0.8, beta2=0.99, epsilon=1e-6)
    p = [1.0, -2.0, 0.25]
    grads = [[0.5, -1.0, 0.1], [0.3, 0.2, -0.4], [-0.9, 0.0, 1.5], [0.1, 0.1, 0.1]]
    params = {"w": Tensor([3], p)}
    for g in grads:
        params = adam.step(params, {"w": Tensor([3], g)})
    expected = reference_adam(p, grads, 0.05, 0.8, 0.99, 1e-6)
    assert params["w"].to_flat_list() == expected  # bit for bit


def test_many_steps_match_bit_for_bit():
    # Enough steps that the bias corrections' powers differ from pow() in the
    # last bit for some t: only binary exponentiation matches throughout.
    adam = Adam(learning_rate=0.01, beta1=0.9, beta2=0.999)
    p = [0.5, -1.5]
    grads = [[math.sin(t), math.cos(3 * t)] for t in range(1, 41)]
    params = {"w": Tensor([2], p)}
    for g in grads:
        params = adam.step(params, {"w": Tensor([2], g)})
    assert params["w"].to_flat_list() == reference_adam(p, grads, 0.01, 0.9, 0.999, 1e-8)
    assert any(powi(0.999, t) != 0.999**t for t in range(1, 41))


def test_dtypes_names_and_order():
    adam = Adam(learning_rate=0.1)
    single = Tensor([2], [1.0, 2.0]).astype(float32)
    new = adam.step({"b": single, "a": Tensor([1], [3.0])}, {"a": Tensor([1], [1.0]), "b": Tensor([2], [1.0, 1.0])})
    assert list(new) == ["a", "b"]
    assert new["b"].dtype == float32
    assert new["b"].to_flat_list()[0] == float(
        __import__("numpy").float32(1.0 - (0.1 * 1.0) / (1.0 + 1e-8))
    )
    assert single.to_flat_list() == [1.0, 2.0]  # arguments are not modified
    assert adam.step({}, {}) == {}


def test_validation_changes_nothing():
    adam = Adam(learning_rate=0.1)
    first = adam.step({"w": Tensor([3], [1, 2, 3])}, {"w": Tensor([3], [1, 1, 1])})
    with pytest.raises(ValueError, match='^missing gradient for "v"$'):
        adam.step({"w": Tensor([3], [1, 2, 3]), "v": Tensor([1], [0])}, {"w": Tensor([3], [1, 1, 1])})
    with pytest.raises(ValueError, match='^gradient shape does not match parameter "w"$'):
        adam.step({"w": Tensor([3], [1, 2, 3])}, {"w": Tensor([1, 3], [1, 1, 1])})
    with pytest.raises(ValueError, match='^parameter shape changed for "w"$'):
        adam.step({"w": Tensor([4], [1, 2, 3, 4])}, {"w": Tensor([4], [1, 1, 1, 1])})
    with pytest.raises(TypeError):
        adam.step({"w": [1, 2, 3]}, {"w": Tensor([3], [1, 1, 1])})
    with pytest.raises(TypeError):
        adam.step({1: Tensor([3], [1, 2, 3])}, {})
    with pytest.raises(TypeError):
        adam.step([], {})
    # The failed calls left the step count and moments alone: the second step
    # equals a fresh optimizer's second step; a reshape continues the moments.
    second = adam.step({"w": Tensor([3, 1], first["w"].to_flat_list())}, {"w": Tensor([3, 1], [1, 1, 1])})
    fresh = Adam(learning_rate=0.1)
    p = fresh.step({"w": Tensor([3], [1, 2, 3])}, {"w": Tensor([3], [1, 1, 1])})
    p = fresh.step(p, {"w": Tensor([3], [1, 1, 1])})
    assert second["w"].to_flat_list() == p["w"].to_flat_list()


def test_sum_gradients():
    a = {"x": Tensor([2], [1, 2]), "y": Tensor([], [1.0])}
    b = {"y": Tensor([], [2.0]), "x": Tensor([2], [10, 20])}
    total = sum_gradients([a, b])
    assert list(total) == ["x", "y"]
    assert total["x"].to_flat_list() == [11.0, 22.0] and total["y"].to_flat_list() == [3.0]
    assert sum_gradients([a])["x"].to_flat_list() == [1.0, 2.0]
    # Broadcasting follows Tensor addition.
    assert sum_gradients([{"x": Tensor([2], [1, 2])}, {"x": Tensor([], [1.0])}])["x"].to_flat_list() == [2.0, 3.0]
    with pytest.raises(ValueError, match="^sum_gradients requires at least one gradient dictionary$"):
        sum_gradients([])
    with pytest.raises(ValueError, match="^gradient dictionaries must have identical keys$"):
        sum_gradients([a, {"x": Tensor([2], [1, 2])}])
    with pytest.raises(ValueError, match='^missing gradient for "y"$'):
        sum_gradients([a, {"x": Tensor([2], [1, 2]), "z": Tensor([], [1.0])}])
    only = sum_gradients([a, {"x": Tensor([2], [1, 2])}], parameter_names=["x"])
    assert list(only) == ["x"] and only["x"].to_flat_list() == [2.0, 4.0]
    with pytest.raises(TypeError):
        sum_gradients([a], parameter_names="x")
    with pytest.raises(TypeError):
        sum_gradients((a,))
    with pytest.raises(TypeError):
        sum_gradients([a, [1]])
    with pytest.raises(ValueError):
        sum_gradients([{"x": Tensor([2], [1, 2])}, {"x": Tensor([3], [1, 2, 3])}])
