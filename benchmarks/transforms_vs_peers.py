"""The function transforms against numpy and jax, side by side (run by hand).

    make bench-compare

Three cases, each printed with the median time per road and the ratio to the
peer (below 1 is faster than the peer):

1. a jitted chain of 8 elementwise operations over 1M float32 and float64
   elements, against the same expression in numpy and under `jax.jit`;
2. the value and gradient of a 2-layer MLP loss (batch 64, 784 -> 128 -> 10,
   tanh, mean squared error), against `jax.jit(jax.value_and_grad(...))`;
3. tracing and compiling a function of 1,000 elementwise operations, against
   `jax.jit(...).lower(...).compile()`.

jax is optional: without it only the numpy columns are printed.
"""

import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1")

import numpy as np  # noqa: E402

import _karvel as k  # noqa: E402

try:
    import jax  # noqa: E402
    import jax.numpy as jnp  # noqa: E402

    jax.config.update("jax_enable_x64", True)
except ImportError:  # the peer is optional
    jax = None


def median_time(fn, repeat=9, budget=0.3):
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, int(budget / once / repeat))
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def tensor_of(array, dtype):
    return k.Tensor._from_buffer(np.ascontiguousarray(array), dtype)


def row(name, ours, peers):
    cells = [f"{name:<34}", f"karvel {ours * 1e3:9.3f} ms"]
    for peer, seconds in peers:
        if seconds is None:
            continue
        cells.append(f"{peer} {seconds * 1e3:9.3f} ms  ratio {ours / seconds:7.3g}")
    print("  ".join(cells))


# ---- 1. an 8-operation elementwise chain ----


def chain(x, y):
    # 8 operations: mul, add, sin, mul, sub, tanh, mul, add
    return ((x * y + 0.5).sin() * y - x).tanh() * 0.25 + y


def chain_numpy(x, y):
    return np.tanh(np.sin(x * y + 0.5) * y - x) * 0.25 + y


def bench_chain():
    n = 1 << 20
    rng = np.random.default_rng(0)
    for np_dtype, k_dtype in ((np.float32, k.float32), (np.float64, k.float64)):
        x = rng.standard_normal(n).astype(np_dtype)
        y = rng.standard_normal(n).astype(np_dtype)
        jitted = k.tensor_jit_fn(chain, [("x", [n], k_dtype), ("y", [n], k_dtype)])
        values = {"x": tensor_of(x, k_dtype), "y": tensor_of(y, k_dtype)}
        ours = median_time(lambda: jitted(values))
        theirs = median_time(lambda: chain_numpy(x, y))
        jax_time = None
        if jax is not None:
            jx, jy = jnp.asarray(x), jnp.asarray(y)
            jfn = jax.jit(lambda a, b: jnp.tanh(jnp.sin(a * b + 0.5) * b - a) * 0.25 + b)
            jax_time = median_time(lambda: jfn(jx, jy).block_until_ready())
        row(f"elementwise chain [{n}] {np.dtype(np_dtype).name}", ours, [("numpy", theirs), ("jax", jax_time)])


# ---- 2. value and gradient of a 2-layer MLP ----


def mlp_loss(w1, b1, w2, b2, x, t):
    h = (x.matmul(w1) + b1).tanh()
    d = h.matmul(w2) + b2 - t
    return (d * d).mean()


def bench_mlp():
    rng = np.random.default_rng(1)
    shapes = {"w1": (784, 128), "b1": (128,), "w2": (128, 10), "b2": (10,), "x": (64, 784), "t": (64, 10)}
    arrays = {n: (rng.standard_normal(s) * 0.05).astype(np.float64) for n, s in shapes.items()}
    names = ["w1", "b1", "w2", "b2", "x", "t"]
    fn = k.tensor_value_and_grad_fn(mlp_loss, [(n, list(shapes[n])) for n in names])
    values = {n: tensor_of(arrays[n], k.float64) for n in names}
    ours = median_time(lambda: fn(values))
    jax_time = None
    if jax is not None:

        def jloss(w1, b1, w2, b2, x, t):
            h = jnp.tanh(x @ w1 + b1)
            d = h @ w2 + b2 - t
            return jnp.mean(d * d)

        jfn = jax.jit(jax.value_and_grad(jloss, argnums=(0, 1, 2, 3, 4, 5)))
        jargs = [jnp.asarray(arrays[n]) for n in names]
        jax_time = median_time(lambda: jax.block_until_ready(jfn(*jargs)))
    row("MLP value_and_grad (64x784x128x10)", ours, [("jax", jax_time)])


# ---- 3. trace and compile time ----

# Each compile gets a fresh constant, so that no compilation cache of either
# side serves a repeated program.
_COUNTER = [0]


def fresh_scale():
    _COUNTER[0] += 1
    return 0.999 - _COUNTER[0] * 1e-9


def make_long_chain(scale):
    def long_chain(x):
        for _ in range(250):  # 4 operations a step: 1,000 in all
            x = (x * scale + 0.001).sin() - x * 0.5
        return x

    return long_chain


def bench_compile():
    ours = median_time(lambda: k.tensor_jit_fn(make_long_chain(fresh_scale()), [("x", [16])]), repeat=5, budget=1.0)
    jax_time = None
    if jax is not None:
        spec = jax.ShapeDtypeStruct((16,), jnp.float64)

        def jax_compile():
            scale = fresh_scale()

            def jlong(x):
                for _ in range(250):
                    x = jnp.sin(x * scale + 0.001) - x * 0.5
                return x

            return jax.jit(jlong).lower(spec).compile()

        jax_time = median_time(jax_compile, repeat=3, budget=3.0)
    row("trace + compile, 1,000 operations", ours, [("jax", jax_time)])


def main():
    print(f"jax: {jax.__version__ if jax is not None else 'not installed'}")
    bench_chain()
    bench_mlp()
    bench_compile()


if __name__ == "__main__":
    main()
