"""Train the quickstart's network on a CUDA device.

The same data, network and Adam settings as examples/quickstart.py, but the
loss is traced once into a graph and handed to `cuda_adam_loss_optimizer`,
which differentiates it and compiles loss and gradients into one CUDA
program; the parameters and their Adam moments stay on the device, and every
step is one run of that program followed by the optimizer kernels.

(The private `_karvel._cuda_trainer_optimizer` is the device executor a
trainer is built on: it adds SGD, AdamW's weight decay, gradient clipping,
float64 programs and hyperparameters kept in float64, none of which this
example needs.)

On a machine with an NVIDIA GPU and driver (and NVRTC) run it with
`PYTHONPATH=build/python:python python examples/train_on_device.py`; here
`tools/with-emulated-device python examples/train_on_device.py` runs it on
the emulated device.
"""

import time

from karvel import Tensor, TensorTraceGraph, cuda_adam_loss_optimizer

start = time.perf_counter()

# ---- the quickstart's data and initial parameters ----
N, HIDDEN = 128, 32
data_key, noise_key, init_key = Tensor.split_key(2024, 3)
x = Tensor.random_uniform([N, 1], data_key, -1.0, 1.0)
y = (x * 3.0).sin() + Tensor.random_normal([N, 1], noise_key, 0.0, 0.05)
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


# ---- the loss, traced once ----
graph = TensorTraceGraph()
traced = {"x": graph.input("x", [N, 1]), "y": graph.input("y", [N, 1])}
traced.update({name: graph.input(name, value.shape) for name, value in params.items()})
error = predict(**{k: v for k, v in traced.items() if k != "y"}) - traced["y"]
loss = (error * error).mean()

# ---- Adam on the device, with the quickstart's learning rate ----
optimizer = cuda_adam_loss_optimizer(
    loss=loss,
    parameter_names=list(params),
    inputs={"x": x, "y": y, **params},
    learning_rate=0.01,
    retained_input_names=["x", "y"],  # the data stays on the device too
)
print("training a 1-32-32-1 MLP on y = sin(3x) + noise, on CUDA device 0")
for step in range(301):
    if step % 50 == 0:
        print(f"  step {step:3d}  mean squared error {optimizer.loss().item():.5f}")
    optimizer.step()

trained = optimizer.parameters()
grid = Tensor.linspace(-1.0, 1.0, 5).reshape(5, 1)
fitted = predict(grid, *(trained[name] for name in params))
truth = (grid * 3.0).sin()
print("\nthe trained network on 5 points of [-1, 1]")
for point, got, want in zip(grid.to_flat_list(), fitted.to_flat_list(), truth.to_flat_list()):
    print(f"  x = {point:+.2f}  network {got:+.4f}  sin(3x) {want:+.4f}")
print(f"\ndone in {time.perf_counter() - start:.2f} s")
