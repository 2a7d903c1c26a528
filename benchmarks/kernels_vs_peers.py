"""Host kernels against numpy and jax.jit, side by side (run by hand).

    make bench-compare

or directly, with the extension built in build/:

    PYTHONPATH=build/python:python OPENBLAS_NUM_THREADS=1 python benchmarks/kernels_vs_peers.py

Every case runs on one thread. Prints the median time of each case for karvel
and its peer (numpy, or jax.jit where installed) and their ratio (karvel /
peer; below 1 is faster than the peer). KARVEL_BENCH_ROUNDS sets the rounds.
Times are the process's CPU time by default, which a busy shared machine
disturbs far less than the wall clock (every library runs on the one core the
process is pinned to); KARVEL_BENCH_CLOCK=wall measures the wall clock.
"""

import os

# One core for every library: thread pools created later (OpenBLAS, XLA)
# inherit the affinity, whatever their own thread settings say.
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false")

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from _karvel import Tensor, TensorTraceGraph, float32, float64  # noqa: E402

try:
    import jax  # noqa: E402
    import jax.numpy as jnp  # noqa: E402

    jax.config.update("jax_enable_x64", True)
except ImportError:  # the jax columns are left out
    jax = None

ROUNDS = int(os.environ.get("KARVEL_BENCH_ROUNDS", "7"))
CLOCK = os.environ.get("KARVEL_BENCH_CLOCK", "cpu")
now = time.perf_counter if CLOCK == "wall" else time.process_time


def median_time(fn, budget=0.25):
    fn()
    start = now()
    fn()
    once = max(now() - start, 1e-7)
    number = max(1, int(budget / once / ROUNDS))
    samples = []
    for _ in range(ROUNDS):
        start = now()
        for _ in range(number):
            fn()
        samples.append((now() - start) / number)
    return statistics.median(samples)


def tensor_of(array):
    dtype = float32 if array.dtype == np.float32 else float64
    return Tensor._from_buffer(array) if hasattr(Tensor, "_from_buffer") else Tensor(
        list(array.shape), array.ravel().tolist(), dtype)


def chain(x):
    """Eight elementwise operations, the same expression for every library."""
    t = x * 1.5
    t = t + 0.5
    t = t * x
    t = t - 2.0
    t = t * 0.25
    t = t + x
    t = t / 3.0
    return t * t


def fused_chain(dtype):
    graph = TensorTraceGraph()
    x = graph.input("x", [1 << 20], dtype)
    return graph._compile_cpu([chain(x)], ["x"])


def cases():
    rng = np.random.default_rng(0)
    out = []
    for n, dt in ((256, np.float64), (256, np.float32), (1024, np.float64)):
        a = rng.standard_normal((n, n)).astype(dt)
        b = rng.standard_normal((n, n)).astype(dt)
        ta, tb = tensor_of(a), tensor_of(b)
        out.append((f"matmul {n}x{n} {np.dtype(dt).name}", "numpy",
                    lambda ta=ta, tb=tb: ta @ tb, lambda a=a, b=b: a @ b))
    for dt, name in ((np.float32, "float32"), (np.float64, "float64")):
        x = rng.standard_normal(1 << 20).astype(dt)
        tx = tensor_of(x)
        staged = fused_chain(float32 if dt == np.float32 else float64)
        ours = lambda staged=staged, tx=tx: staged([tx])  # noqa: E731
        out.append((f"fused 8-op chain 1M {name}", "numpy", ours, lambda x=x: chain(x)))
        if jax is not None:
            jitted = jax.jit(chain)
            jx = jnp.asarray(x)
            out.append((f"fused 8-op chain 1M {name}", "jax.jit", ours,
                        lambda jx=jx, jitted=jitted: jitted(jx).block_until_ready()))
    m = rng.standard_normal((256, 256))
    sym = m + m.T
    tm, tsym = tensor_of(m), tensor_of(sym)
    out.append(("qr 256x256", "numpy", lambda: tm._linalg("qr_r"),
                lambda: np.linalg.qr(m, mode="r")))
    out.append(("svd 256x256 (values)", "numpy", lambda: tm._linalg("svd_s"),
                lambda: np.linalg.svd(m, compute_uv=False)))
    out.append(("eigh 256x256 (values)", "numpy", lambda: tsym._linalg("eigh_values"),
                lambda: np.linalg.eigvalsh(sym)))
    col = rng.standard_normal((2000, 1))
    tcol = tensor_of(col)
    out.append(("svd_vh_full 2000x1", "numpy", lambda: tcol._linalg("svd_vh_full"),
                lambda: np.linalg.svd(col)[2]))
    a = rng.standard_normal(1 << 20)
    b = rng.standard_normal(1 << 20)
    ta, tb = tensor_of(a), tensor_of(b)
    out.append(("add 1M float64 (eager)", "numpy", lambda: ta + tb, lambda: a + b))
    a32, b32 = a.astype(np.float32), b.astype(np.float32)
    ta32, tb32 = tensor_of(a32), tensor_of(b32)
    out.append(("mul 1M float32 (eager)", "numpy", lambda: ta32 * tb32, lambda: a32 * b32))
    out.append(("max 1M float64", "numpy", lambda: ta.max(), lambda: a.max()))
    sq = rng.standard_normal((1024, 1024))
    tsq = tensor_of(sq)
    out.append(("sum last axis 1024x1024", "numpy", lambda: tsq.sum(1), lambda: sq.sum(1)))
    return out


def main():
    peers = f"numpy {np.__version__}" + (f", jax {jax.__version__}" if jax else ", no jax")
    print(f"{peers}, python {sys.version.split()[0]}, one thread, medians of {ROUNDS} rounds, "
          f"{'wall' if CLOCK == 'wall' else 'CPU'} time")
    header = f"{'case':30} {'peer':8} {'karvel':>11} {'peer':>11} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for label, peer, ours, theirs in cases():
        t_ours = median_time(ours)
        t_theirs = median_time(theirs)
        print(f"{label:30} {peer:8} {t_ours * 1e3:9.3f}ms {t_theirs * 1e3:9.3f}ms "
              f"{t_ours / t_theirs:7.2f}", flush=True)


if __name__ == "__main__":
    main()
