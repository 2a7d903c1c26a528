"""karvel in a few seconds: train a small network, then jit, vmap and a Hessian.

Run it with `make demo`. Everything below runs on the CPU.
"""

import time

from karvel import (
    Adam,
    Tensor,
    tensor_hessian_scalar_fn,
    tensor_jit_fn,
    tensor_value_and_grad_fn,
    tensor_vmap_fn,
)

start = time.perf_counter()

# ---- 1. A small regression problem from karvel's own random functions ----
# y = sin(3x) + noise, sampled at 128 points of [-1, 1].
N, HIDDEN = 128, 32
data_key, noise_key, init_key = Tensor.split_key(2024, 3)
x = Tensor.random_uniform([N, 1], data_key, -1.0, 1.0)
y = (x * 3.0).sin() + Tensor.random_normal([N, 1], noise_key, 0.0, 0.05)

# ---- 2. An MLP, 1 -> 32 -> 32 -> 1 with tanh, written with ordinary operators ----
keys = Tensor.split_key(init_key, 3)
params = {
    "w1": Tensor.glorot_normal([1, HIDDEN], keys[0]),
    "b1": Tensor.zeros([HIDDEN]),
    "w2": Tensor.glorot_normal([HIDDEN, HIDDEN], keys[1]),
    "b2": Tensor.zeros([HIDDEN]),
    "w3": Tensor.glorot_normal([HIDDEN, 1], keys[2]),
    "b3": Tensor.zeros([1]),
}


def predict(x, w1, b1, w2, b2, w3, b3):
    hidden = (x @ w1 + b1).tanh()
    hidden = (hidden @ w2 + b2).tanh()
    return hidden @ w3 + b3


def loss(x, y, w1, b1, w2, b2, w3, b3):
    error = predict(x, w1, b1, w2, b2, w3, b3) - y
    return (error * error).mean()


parameter_specs = [(name, value.shape) for name, value in params.items()]

# ---- 3. Train: the loss is traced once into a graph, differentiated
# symbolically and compiled; every step is one call of the compiled plan ----
value_and_grad = tensor_value_and_grad_fn(loss, [("x", [N, 1]), ("y", [N, 1])] + parameter_specs)
adam = Adam(learning_rate=0.01)
print("training a 1-32-32-1 MLP on y = sin(3x) + noise")
for step in range(301):
    value, grads = value_and_grad({"x": x, "y": y, **params})
    params = adam.step(params, grads)  # gradients of x and y are ignored
    if step % 50 == 0:
        print(f"  step {step:3d}  mean squared error {value.item():.5f}")

# ---- 4. jit: the trained predictor as one compiled plan ----
predictor = tensor_jit_fn(predict, [("x", [5, 1])] + parameter_specs)
grid = Tensor.linspace(-1.0, 1.0, 5).reshape(5, 1)
fitted = predictor({"x": grid, **params})
truth = (grid * 3.0).sin()
print("\njit: the trained network on 5 points of [-1, 1]")
for point, got, want in zip(grid.to_flat_list(), fitted.to_flat_list(), truth.to_flat_list()):
    print(f"  x = {point:+.2f}  network {got:+.4f}  sin(3x) {want:+.4f}")
final_error = ((fitted - truth) * (fitted - truth)).mean().item()
print(f"  mean squared error against sin(3x): {final_error:.5f}")

# ---- 5. vmap: a per-example function mapped over a batch axis ----
norms = tensor_vmap_fn(lambda v: (v * v).sum().sqrt(), [("v", [3])], 4)
batch = Tensor([4, 3], [3, 4, 0, 1, 2, 2, 0, 0, 5, 1, 1, 1])
print("\nvmap: the norm of each of 4 rows")
print("  ", norms({"v": batch}).to_flat_list())

# ---- 6. A Hessian: second derivatives of a scalar function ----
# f(v) = v0^2 v1 + sin(v2); its Hessian at (1, 2, 0) is [[4, 2, 0], [2, 0, 0], [0, 0, 0]].
hessian = tensor_hessian_scalar_fn(lambda v: v[0] * v[0] * v[1] + v[2].sin(), [("v", [3])], "v")
print("\nHessian of v0^2 v1 + sin(v2) at (1, 2, 0)")
for row in hessian({"v": Tensor([3], [1.0, 2.0, 0.0])}):
    print("  ", row)

print(f"\ndone in {time.perf_counter() - start:.2f} s")
