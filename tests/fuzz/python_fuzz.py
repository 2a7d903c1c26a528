"""Random programs of eager tensor operations, run on every Python road.

The fuzzer's bytes decode into a few input tensors (float32, float64 or bool;
0-d, small and empty shapes; NaN, infinities, signed zeros, subnormals) and a
short program of operations on them. The program runs eagerly, through
`tensor_jit_fn`, through an executable compiled by `Compiler` and by
the trace graph's own evaluation; every road
must give the same dtype, shape and bits, or the same error type and text.
A difference raises `Mismatch` with the program's listing; a crash of the
interpreter is a finding by itself.

Run by hand, never in CI: `make fuzz-python FUZZ_SECONDS=300`. With atheris
the search is coverage guided (libFuzzer); without it (or with --random) the
same decoder is fed from Python's `random` with a seed and a time budget.
A reproducer file given as an argument runs once and prints its listing.
"""

import math
import random
import sys
import time

import numpy as np

import _karvel as k

T = k.Tensor
DTYPES = [k.float32, k.float64, k.bool_]
# Inputs lean to floats: most operations refuse bool operands early.
INPUT_DTYPES = [k.float32, k.float64, k.float32, k.float64, k.bool_]
# The larger shapes reach the kernels' vector bodies and their tails.
SHAPES = [[], [1], [3], [2, 3], [3, 1], [1, 3], [2, 1, 3], [3, 3], [17], [5, 13], [2, 3, 11],
          [67], [0], [2, 0]]  # fmt: skip
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0, math.nan, -math.nan, math.inf,
          -math.inf, 1e-40, -1e-45,
          5e-324, 1e-310, 3.4e38, 1e300, -1e10, 16777217.0, 0.1, 2.0, -7.25, 2.5, -0.5,
          1.5]  # fmt: skip
NUMBERS = [2.0, -0.0, 0.5, math.nan, math.inf, 3, -1, 0, True, False, 0.1, 1e-40, 1e300,
           16777217, 1e-320, 2**53 + 1, 10**20, -(2**63), 1.5, -2.5]  # fmt: skip
# NumPy scalars only on the right: on the left, NumPy's own operator takes the
# tensor as an array and answers with an ndarray before karvel is asked.
NP_NUMBERS = [np.float32(0.1), np.float64(-0.0), np.int64(7), np.bool_(True), np.float32("nan")]

UNARY = ["exp", "log", "log1p", "expm1", "erf", "erfc", "sin", "cos", "tan", "tanh", "sinh",
         "cosh", "arcsin", "arccos", "arctan", "arcsinh", "arccosh", "arctanh", "log2", "log10",
         "cbrt", "floor", "ceil", "round", "sqrt", "abs", "relu", "sigmoid", "softplus",
         "stop_gradient", "isnan", "isfinite", "logical_not"]  # fmt: skip
BINARY = [
    ("+", lambda a, b: a + b), ("-", lambda a, b: a - b), ("*", lambda a, b: a * b),
    ("/", lambda a, b: a / b), ("**", lambda a, b: a ** b), ("fmod", lambda a, b: a.fmod(b)),
    ("atan2", lambda a, b: a.atan2(b)), ("maximum", lambda a, b: a.maximum(b)),
    ("minimum", lambda a, b: a.minimum(b)), ("<", lambda a, b: a < b),
    ("<=", lambda a, b: a <= b), (">", lambda a, b: a > b), (">=", lambda a, b: a >= b),
    ("equal", lambda a, b: k.equal(a, b)), ("not_equal", lambda a, b: a.not_equal(b)),
    ("logical_and", lambda a, b: a.logical_and(b)), ("logical_or", lambda a, b: a.logical_or(b)),
    ("&", lambda a, b: a & b), ("|", lambda a, b: a | b), ("@", lambda a, b: a @ b),
]  # fmt: skip
TENSOR_ONLY = ("@", "&", "|", "logical_and", "logical_or")
REFLECTED = [
    ("+", lambda n, a: n + a), ("-", lambda n, a: n - a), ("*", lambda n, a: n * a),
    ("/", lambda n, a: n / a), ("**", lambda n, a: n ** a), ("<", lambda n, a: n < a),
    (">=", lambda n, a: n >= a),
]  # fmt: skip
REDUCTIONS = ["sum", "mean", "max", "min", "prod", "norm", "all", "any"]


class Reader:
    """Draws small choices from the fuzzer's bytes; zeros once they run out."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def left(self):
        return self.at < len(self.data)


def make_input(r, dtype, shape):
    n = int(np.prod(shape)) if shape else 1
    if n == 0:
        # The constructor refuses empty extents; such inputs only reach the
        # roads as traced specs, fed a shape-1 stand-in that each road refuses.
        return None
    if n > 9:
        # Long inputs cycle through the specials from a drawn start and stride.
        start, stride = r.byte(), 1 + r.byte() % 7
        picks = [(start + i * stride) % len(FLOATS) for i in range(n)]
        if dtype == k.bool_:
            return T(shape, [bool(p & 1) for p in picks], dtype)
        return T(shape, [FLOATS[p] for p in picks], dtype)
    if dtype == k.bool_:
        return T(shape, [bool(r.byte() & 1) for _ in range(n)], dtype)
    return T(shape, [r.pick(FLOATS) for _ in range(n)], dtype)


def decode(data):
    """Inputs (name, shape, dtype, tensor) and steps (listing, function of values)."""
    r = Reader(data)
    inputs = []
    for i in range(1 + r.byte() % 3):
        dtype, shape = r.pick(INPUT_DTYPES), r.pick(SHAPES)
        tensor = make_input(r, dtype, shape)
        if tensor is None:
            shape = [1]
            tensor = make_input(r, dtype, shape)
        inputs.append((f"x{i}", shape, dtype, tensor))
    # Eager tensors the program closes over: the traced roads capture them as
    # constants of the graph, on either side of an operation.
    consts = []
    for _ in range(r.byte() % 3):
        dtype, shape = r.pick(INPUT_DTYPES), r.pick(SHAPES[:-2])
        consts.append(make_input(r, dtype, shape))
    steps = []
    count = len(inputs)
    for _ in range(1 + r.byte() % 12):
        if not r.left():
            break
        steps.append(decode_step(r, count, consts))
        count += 1
    return inputs, steps


def decode_step(r, count, consts):
    a, b, c = (r.byte() % count for _ in range(3))
    kind = r.byte() % 15
    if kind == 0:
        name = r.pick(UNARY)
        return f"v{a}.{name}()", lambda v: getattr(v[a], name)()
    if kind == 1:
        name, op = r.pick(BINARY)
        return f"{name}(v{a}, v{b})", lambda v: op(v[a], v[b])
    if kind == 2:
        # Tensor-only operations (matmul, logical_and/or) refuse numbers with
        # messages of their own on each road, so they take no number here.
        name, op = r.pick([entry for entry in BINARY if entry[0] not in TENSOR_ONLY])
        n = r.pick(NUMBERS + NP_NUMBERS)
        return f"{name}(v{a}, {n!r})", lambda v: op(v[a], n)
    if kind == 3:
        name, op = r.pick(REFLECTED)
        n = r.pick(NUMBERS)
        return f"{name}({n!r}, v{a})", lambda v: op(n, v[a])
    if kind == 4:
        # Only tensor branches: a traced where refuses numbers, the eager one takes them.
        if r.byte() & 1:
            return f"where(v{a}, v{b}, v{c})", lambda v: k.where(v[a], v[b], v[c])
        return f"where(v{a} > v{b}, v{c}, v{b})", lambda v: k.where(v[a] > v[b], v[c], v[b])
    if kind == 5:
        name = r.pick(REDUCTIONS)
        axis = r.pick([None, 0, -1, 1])
        keep = bool(r.byte() & 1)
        if axis is None and not keep:
            return f"v{a}.{name}()", lambda v: getattr(v[a], name)()
        return (f"v{a}.{name}(axis={axis}, keepdims={keep})",
                lambda v: getattr(v[a], name)(axis=axis, keepdims=keep))  # fmt: skip
    if kind == 6:
        form = r.byte() % 4
        if form == 0:
            return f"v{a}.reshape(-1)", lambda v: v[a].reshape(-1)
        if form == 1:
            return f"v{a}.reshape(reversed)", lambda v: v[a].reshape(list(reversed(v[a].shape)))
        if form == 2:
            return f"v{a}.T", lambda v: v[a].T
        return f"v{a}.reshape(1, -1)", lambda v: v[a].reshape(1, -1)
    if kind == 7:
        i = r.byte() % 5 - 2
        return f"v{a}[{i}]", lambda v: v[a][i]
    if kind == 8:
        start, stop, step = r.byte() % 4 - 1, r.byte() % 5 - 1, r.pick([1, 2, -1, None])
        start, stop = (None if start == -1 else start), (None if stop == -1 else stop)
        index = slice(start, stop, step)
        if r.byte() & 1:
            return f"v{a}[:, {index}]", lambda v: v[a][:, index]
        return f"v{a}[{index}]", lambda v: v[a][index]
    if kind == 9:
        dtype = r.pick(DTYPES)
        return f"v{a}.astype({dtype})", lambda v: v[a].astype(dtype)
    if kind == 10:
        reverse = bool(r.byte() & 1)
        return f"v{a}.cumsum(0, reverse={reverse})", lambda v: v[a].cumsum(0, reverse=reverse)
    if kind == 11:
        form = r.byte() % 5
        if form == 0:
            return f"-v{a}", lambda v: -v[a]
        if form == 1:
            return f"~v{a}", lambda v: ~v[a]
        if form == 2:
            n = r.byte() % 7 - 3
            return f"v{a}.powi({n})", lambda v: v[a].powi(n)
        if form == 3:
            return f"v{a}.tril()", lambda v: v[a].tril()
        return f"v{a}.triu()", lambda v: v[a].triu()
    if kind == 12:
        shape = r.pick(SHAPES + [[2, 3, 3], [4, 1, 1], [4, 5, 13], [3, 67]])
        return f"v{a}.broadcast_to({shape})", lambda v: v[a].broadcast_to(shape)
    if kind == 13 and consts:
        j = r.byte() % len(consts)
        const = consts[j]
        name, op = r.pick(BINARY)
        text = f"{shown(const)}:{const.dtype}"
        if r.byte() & 1:
            return f"{name}(v{a}, {text})", lambda v: op(v[a], const)
        return f"{name}({text}, v{a})", lambda v: op(const, v[a])
    return f"v{a} @ v{b}", lambda v: v[a] @ v[b]


def program(inputs, steps):
    def fn(*args):
        values = list(args)
        for _, step in steps:
            values.append(step(values))
        return values[-1]

    return fn


def shown(tensor):
    """The values with the sign of each NaN, which repr drops."""
    return "[" + ", ".join(("-nan" if math.copysign(1.0, x) < 0 else "nan") if x != x else repr(x)
                           for x in tensor.to_flat_list()) + "]"  # fmt: skip


def listing(inputs, steps):
    lines = [f"v{i} = {name}: {shape} {dtype} {shown(tensor)}"
             for i, (name, shape, dtype, tensor) in enumerate(inputs)]  # fmt: skip
    lines += [f"v{len(inputs) + i} = {text}" for i, (text, _) in enumerate(steps)]
    return "\n".join(lines)


def outcome(call, loose=False):
    try:
        value = call()
    except Exception as error:  # every error type is compared, not only the expected ones
        return (type(error).__name__, str(error))
    if not isinstance(value, T):
        return ("not a Tensor", type(value).__name__)
    array = np.asarray(value)
    if not loose or array.dtype.kind != "f":
        return (tuple(value.shape), str(value.dtype), array.tobytes())
    canonical = np.where(np.isnan(array), np.nan, array)
    return (tuple(value.shape), str(value.dtype), canonical.tobytes())


# Which NaN comes out of an operation on two NaNs differs between roads by
# design: an eager `n + t` or `n * t` runs as `t + n` or `t * n`, a traced one
# keeps the order. Programs with such a step compare NaNs by value only, as
# every program does with --loose-nan.
LOOSE_NAN = False
ORDER_FREE = ("+(nan", "*(nan")


class Mismatch(AssertionError):
    pass


def roads(inputs, steps):
    fn = program(inputs, steps)
    specs = [(name, shape, dtype) for name, shape, dtype, _ in inputs]
    values = {name: tensor for name, _, _, tensor in inputs}
    loose = LOOSE_NAN or any(text.startswith(ORDER_FREE) for text, _ in steps)
    eager = outcome(lambda: fn(*[tensor for *_, tensor in inputs]), loose)
    jit = outcome(lambda: k.tensor_jit_fn(fn, specs)(values), loose)
    compiled = outcome(lambda: k.Compiler().trace(fn, specs).compile()(values), loose)

    def evaluated():
        traced = k.trace_tensor(fn, specs)
        return traced.graph.evaluate(traced.output.node_id, values)

    return {"eager": eager, "jit": jit, "compiled": compiled,
            "evaluate": outcome(evaluated, loose)}  # fmt: skip


def check(data):
    inputs, steps = decode(data)
    if not steps:
        return
    found = roads(inputs, steps)
    if len(set(found.values())) > 1:
        shown = "\n".join(f"  {road}: {value!r}"[:600] for road, value in found.items())
        raise Mismatch(f"roads disagree on\n{listing(inputs, steps)}\n{shown}")


def run_random(seconds, seed, prefix):
    rng = random.Random(seed)
    end, runs = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        data = rng.randbytes(rng.randrange(4, 200))
        try:
            check(data)
        except Mismatch:
            path = f"{prefix}crash-{seed}-{runs}"
            with open(path, "wb") as out:
                out.write(data)
            print(f"reproducer written to {path}", file=sys.stderr)
            raise
        runs += 1
    print(f"{runs} programs in {seconds} s (seed {seed}), every road agreed")


def main(argv):
    global LOOSE_NAN
    LOOSE_NAN = "--loose-nan" in argv
    argv = [a for a in argv if a != "--loose-nan"]
    if len(argv) == 1 and not argv[0].startswith("-"):
        with open(argv[0], "rb") as f:
            data = f.read()
        inputs, steps = decode(data)
        print(listing(inputs, steps))
        for road, value in roads(inputs, steps).items():
            print(f"{road}: {value!r}"[:600])
        check(data)
        return
    if "--random" not in argv:
        try:
            import atheris
        except ImportError:
            atheris = None
        if atheris is not None:
            atheris.instrument_all()
            atheris.Setup([sys.argv[0]] + argv, check)
            atheris.Fuzz()
            return
    seconds = next((int(a.split("=")[1]) for a in argv if a.startswith("-max_total_time=")), 60)
    seed = next((int(a.split("=")[1]) for a in argv if a.startswith("-seed=")), time.time_ns())
    prefix = next((a.split("=", 1)[1] for a in argv if a.startswith("-artifact_prefix=")), "")
    run_random(seconds, seed, prefix)


if __name__ == "__main__":
    main(sys.argv[1:])
