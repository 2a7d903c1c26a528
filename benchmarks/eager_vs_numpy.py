"""Eager tensor operations against numpy, side by side (run by hand).

    make bench-compare   (or: PYTHONPATH=build/python:python OPENBLAS_NUM_THREADS=1 python benchmarks/eager_vs_numpy.py)

Prints, for float32 and float64, the median time of each case for karvel and
numpy and their ratio (karvel / numpy; below 1 is faster than numpy).
"""

import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _karvel import Tensor, float32, float64  # noqa: E402


def median_time(fn, repeat=15, budget=0.2):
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
    return Tensor(list(array.shape), array.ravel().tolist(), dtype)


def cases(np_dtype, k_dtype):
    rng = np.random.default_rng(0)
    out = []
    for n in (16, 1024, 1 << 20):
        a = rng.standard_normal(n).astype(np_dtype)
        b = rng.standard_normal(n).astype(np_dtype)
        ta, tb = tensor_of(a, k_dtype), tensor_of(b, k_dtype)
        out.append((f"a + b  [{n}]", lambda ta=ta, tb=tb: ta + tb, lambda a=a, b=b: a + b))
        out.append((f"a * b  [{n}]", lambda ta=ta, tb=tb: ta * tb, lambda a=a, b=b: a * b))
    m = rng.standard_normal((1000, 1000)).astype(np_dtype)
    tm = tensor_of(m, k_dtype)
    out.append(("a.exp()  [1000, 1000]", lambda: tm.exp(), lambda: np.exp(m)))
    out.append(("a.sum()  [1000, 1000]", lambda: tm.sum(), lambda: m.sum()))
    out.append(("a.sum(axis=0)  [1000, 1000]", lambda: tm.sum(axis=0), lambda: m.sum(axis=0)))
    for n in (64, 256):
        x = rng.standard_normal((n, n)).astype(np_dtype)
        y = rng.standard_normal((n, n)).astype(np_dtype)
        tx, ty = tensor_of(x, k_dtype), tensor_of(y, k_dtype)
        out.append((f"a @ b  [{n}, {n}]", lambda tx=tx, ty=ty: tx @ ty, lambda x=x, y=y: x @ y))
    out.append(("a[1:, ::2]  [1000, 1000]", lambda: tm[1:, ::2], lambda: m[1:, ::2].copy()))
    values = rng.standard_normal(1000).tolist()
    out.append(("Tensor(shape, list)  [1000]", lambda: Tensor([1000], values, k_dtype),
                lambda: np.array(values, dtype=np_dtype)))
    tv = tensor_of(np.asarray(values, dtype=np_dtype), k_dtype)
    av = np.asarray(values, dtype=np_dtype)
    out.append(("t.tolist()  [1000]", lambda: tv.tolist(), lambda: av.tolist()))
    return out


def main():
    print(f"numpy {np.__version__}, python {sys.version.split()[0]}, "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}")
    header = f"{'dtype':8} {'case':32} {'karvel':>12} {'numpy':>12} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for name, np_dtype, k_dtype in (("float32", np.float32, float32), ("float64", np.float64, float64)):
        for label, ours, theirs in cases(np_dtype, k_dtype):
            t_ours = median_time(ours)
            t_theirs = median_time(theirs)
            print(f"{name:8} {label:32} {t_ours * 1e6:10.2f}us {t_theirs * 1e6:10.2f}us "
                  f"{t_ours / t_theirs:7.2f}")


if __name__ == "__main__":
    main()
