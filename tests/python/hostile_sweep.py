"""Calls every public function, constructor and method with hostile arguments.

Run as a script (test_hostile_sweep.py starts it in a process of its own, so
that a crash or a hang is seen from outside). Every call may fail, but only
with an ordinary exception: a panic (other than the one a dict changed during
iteration is reported with), a SystemError, or a call that does not stop at
the per-call alarm is a fault. Each fault is printed as one JSON line on
stdout; the name of the call in progress goes to stderr first, so a crash
names its call.
"""

import inspect
import json
import math
import os
import resource
import signal
import sys
import time

import numpy as np

import _karvel as k

PER_CALL_SECONDS = 0.25
# A call interrupted by the alarm must stop within this long after it.
STOP_SECONDS = 1.0


class Alarm(Exception):
    pass


class LyingLen:
    """Claims 2^62 items but has three."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index >= 3:
            raise IndexError(index)
        return 1


class LyingIndex:
    """An integer whose value does not fit 64 bits."""

    def __index__(self):
        return 2**80

    def __float__(self):
        return math.nan


class FailingIndex:
    def __index__(self):
        raise ArithmeticError("__index__ fails")

    def __float__(self):
        raise ArithmeticError("__float__ fails")


class LyingIter(list):
    """A list whose iteration raises."""

    def __iter__(self):
        raise ArithmeticError("__iter__ fails")


class ShrinkingList(list):
    """A list that empties itself the first time an item is converted."""

    def __getitem__(self, index):
        value = list.__getitem__(self, index)
        self.clear()
        return value


def zero_stride_rows():
    # 8 bytes posing as a 2^29 x 2^29 float64 array.
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**29, 2**29), strides=(0, 0))


HOSTILE = {
    "None": lambda: None,
    "nan": lambda: math.nan,
    "inf": lambda: -math.inf,
    "2**64": lambda: 2**64,
    "-1": lambda: -1,
    "2**62": lambda: 2**62,
    "str": lambda: "x\x00\udcff",
    "object": lambda: object(),
    "empty list": lambda: [],
    "[None]": lambda: [None],
    "range(2**62)": lambda: range(2**62),
    "lying __len__": LyingLen,
    "lying __index__": LyingIndex,
    "failing __index__": FailingIndex,
    "[lying __index__]": lambda: [LyingIndex(), 1],
    "lying __iter__": lambda: LyingIter([1, 2]),
    "shrinking list": lambda: ShrinkingList([1.0, 2.0, 3.0]),
    "zero-stride view": zero_stride_rows,
    "dict of None": lambda: {"x": None},
    "nan tensor": lambda: k.Tensor([2, 2], [math.nan] * 4),
}


# The address sanitizer stops the process at an allocation it cannot serve
# instead of letting it fail, so there only values that fail before
# allocating are swept.
if "asan" in os.environ.get("LD_PRELOAD", ""):
    del HOSTILE["zero-stride view"]


def tensor():
    return k.Tensor([2, 2], [1.0, 2.0, 3.0, 4.0])


def passthrough(*args):
    return args[-1] if args else None


# A plausible value for a parameter of this name, so that the hostile value
# in another position is reached; unknown names get None.
PLAUSIBLE = {
    "shape": lambda: [2, 2],
    "data": lambda: [1.0, 2.0, 3.0, 4.0],
    "dtype": lambda: k.float64,
    "rows": lambda: 2,
    "cols": lambda: 2,
    "axis": lambda: 0,
    "rhs": tensor,
    "lhs": tensor,
    "x": tensor,
    "y": tensor,
    "value": tensor,
    "tensor": tensor,
    "mask": lambda: k.Tensor([2, 2], [1.0, 0.0, 1.0, 0.0]) > 0.5,
    "on_true": tensor,
    "on_false": tensor,
    "function": lambda: passthrough,
    "body": lambda: passthrough,
    "cond": lambda: passthrough,
    "forward": lambda: passthrough,
    "input_specs": lambda: [("x", [2, 2])],
    "inputs": lambda: {"x": tensor()},
    "values": lambda: {"x": tensor()},
    "input_names": lambda: ["x"],
    "parameter_names": lambda: ["x"],
    "input_name": lambda: "x",
    "name": lambda: "x",
    "batch_size": lambda: 2,
    "in_axes": lambda: None,
    "out_axis": lambda: 0,
    "keepdims": lambda: False,
    "init": lambda: k.TensorTraceGraph().input("x", [2, 2]),
    "operands": lambda: [],
    "lower": lambda: 0,
    "upper": lambda: 2,
    "length": lambda: 2,
    "start": lambda: 0.0,
    "stop": lambda: 1.0,
    "step": lambda: 0.5,
    "num": lambda: 3,
    "count": lambda: 2,
    "key": lambda: 1,
    "learning_rate": lambda: 0.1,
    "matrices": lambda: [tensor(), tensor()],
    "tensors": lambda: [tensor(), tensor()],
    "equation": lambda: "ij,jk->ik",
    "output_node_id": lambda: 0,
    "device_ordinal": lambda: 0,
    "gradient_sets": lambda: [{"x": tensor()}],
    "parameters": lambda: {"x": tensor()},
    "gradients": lambda: {"x": tensor()},
}

def total(x):
    return x.sum()


MATRIX_SPECS = [("x", (2, 2))]
SPECS = [("x", [2, 2])]

# Instances whose methods are swept even where no plausible call makes one.
SEEDS = [
    tensor,
    lambda: k.float64,
    lambda: tensor().slice(0, 0, 1, 1),
    k.TensorTraceGraph,
    lambda: k.TensorTraceGraph().input("x", [2, 2]),
    lambda: k.Compiler().trace(total, SPECS).compile(),
    lambda: k.tensor_grad_scalar_fn(total, SPECS),
    lambda: k.tensor_value_and_grad_fn(total, SPECS),
    lambda: k.tensor_hessian_scalar_fn(total, SPECS, "x"),
    lambda: k.tensor_hvp_scalar_fn(total, SPECS, "x"),
    lambda: k.tensor_vmap_hvp_scalar_fn(total, SPECS, 2, "x"),
    lambda: k.tensor_cond_fn(lambda x: x * 2.0, lambda x: x - 1.0, SPECS),
    lambda: k.tensor_cond_jvp_fn(lambda x: x * 2.0, lambda x: x - 1.0, SPECS),
    lambda: k.tensor_cond_value_and_grad_fn(total, lambda x: x.sum() * 2.0, SPECS),
    lambda: k.tensor_value_and_grad_mlx_fn(total, SPECS, ["x"]),
    lambda: k.trace(lambda x: x * 2.0, MATRIX_SPECS),
    lambda: k.trace(lambda x: x * 2.0, MATRIX_SPECS).output,
    lambda: k.trace(lambda x: x * 2.0, MATRIX_SPECS).graph.compile_cpu(1),
    lambda: k.grad_fn(lambda x: x * 2.0, MATRIX_SPECS, k.Matrix([[1.0, 1.0], [1.0, 1.0]])),
    lambda: k.value_and_grad_fn(
        lambda x: x * 2.0, MATRIX_SPECS, k.Matrix([[1.0, 1.0], [1.0, 1.0]])
    ),
    lambda: k.grad_scalar_fn(lambda x: x.sum(), MATRIX_SPECS),
    lambda: k.vjp_fn(lambda x: x * 2.0, MATRIX_SPECS),
    lambda: k.jacobian_fn(lambda x: x * 2.0, MATRIX_SPECS),
    lambda: k.jacobians_fn(lambda x: x * 2.0, MATRIX_SPECS),
    lambda: k.jvp_fn(lambda x: x * 2.0, MATRIX_SPECS),
    lambda: k.jit(MATRIX_SPECS)(lambda x: x * 2.0),
]

SKIP_ATTRIBUTES = {
    "__new__",
    "__init__",
    "__init_subclass__",
    "__subclasshook__",
    "__getattribute__",
    "__setattr__",
    "__delattr__",
    "__reduce__",
    "__reduce_ex__",
    "__dir__",
    "__format__",
    "__sizeof__",
}


def parameters(callable_):
    try:
        params = list(inspect.signature(callable_).parameters.values())
    except (TypeError, ValueError):
        return None
    names = []
    for p in params:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if p.kind == p.KEYWORD_ONLY:
            continue
        names.append(p.name)
    return names


def required(callable_):
    """The names of the parameters a call must give."""
    try:
        params = inspect.signature(callable_).parameters.values()
    except (TypeError, ValueError):
        return []
    return [
        p.name
        for p in params
        if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
    ]


def plausible(callable_):
    return [PLAUSIBLE.get(n, lambda: None)() for n in required(callable_)]


def argument_lists(names):
    """The hostile value in every position, the others plausible; and in all at once."""
    if names is None:
        names = ["a", "b"]
    for label, make in HOSTILE.items():
        if not names:
            yield f"() {label}", []
            continue
        yield f"all {label}", [make() for _ in names]
        for i, name in enumerate(names):
            args = [PLAUSIBLE.get(n, lambda: None)() for n in names]
            args[i] = make()
            yield f"{name}={label}", args


ACTIVE = False


def on_alarm(signum, frame):
    if ACTIVE:
        raise Alarm()


FAULTS = []
POOL = {}


def report(call, label, kind, detail):
    FAULTS.append({"call": call, "args": label, "fault": kind, "detail": detail[:300]})
    print(json.dumps(FAULTS[-1]), flush=True)


def is_prescribed_panic(error):
    return str(error) in (
        "dictionary changed size during iteration",
        "dictionary keys changed during iteration",
    )


def attempt(call, label, function, args):
    global ACTIVE
    sys.stderr.write(f"{call} {label}\n")
    started = time.monotonic()
    try:
        try:
            ACTIVE = True
            signal.setitimer(signal.ITIMER_REAL, PER_CALL_SECONDS)
            result = function(*args)
        finally:
            ACTIVE = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        POOL.setdefault(type(result), result)
    except Alarm:
        elapsed = time.monotonic() - started
        if elapsed > PER_CALL_SECONDS + STOP_SECONDS:
            report(call, label, "slow stop", f"{elapsed:.2f} s")
    except SystemError as error:
        report(call, label, "SystemError", str(error))
    except MemoryError as error:
        # What could not be held is named, or the user cannot tell which argument asked.
        if not str(error):
            report(call, label, "unnamed MemoryError", "")
    except BaseException as error:  # noqa: BLE001 - every other failure is allowed
        if type(error).__name__ == "PanicException":
            if not is_prescribed_panic(error):
                report(call, label, "panic", str(error))
        elif not isinstance(error, Exception):
            report(call, label, type(error).__name__, str(error))


def public_callables():
    for name in k.__all__:
        obj = getattr(k, name)
        if callable(obj):
            yield name, obj


def methods_of(cls):
    for attribute, raw in vars(cls).items():
        if attribute in SKIP_ATTRIBUTES:
            continue
        if isinstance(raw, staticmethod) or callable(raw):
            yield attribute


def limit_memory(extra=2 << 30):
    """Caps the address space at what is mapped now plus `extra`, so that an
    argument that makes the library take memory it should not fails here
    instead of taking the machine's."""
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.RLIM_INFINITY))


def main():
    limit_memory()
    signal.signal(signal.SIGALRM, on_alarm)
    # The alarm must reach us even if the job that started us blocked it.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
    for make in SEEDS:
        try:
            seed = make()
        except Exception:  # noqa: BLE001 - a seed this build cannot make is left out
            continue
        POOL.setdefault(type(seed), seed)
    for name, obj in public_callables():
        # A plausible call first, so that its result joins the pool.
        attempt(name, "plausible", obj, plausible(obj))
        for label, args in argument_lists(parameters(obj)):
            attempt(name, label, obj, args)
    seen = set()
    while True:
        pending = [cls for cls in POOL if cls not in seen]
        if not pending:
            break
        for cls in pending:
            seen.add(cls)
            if cls.__module__ not in ("_karvel", "builtins") or cls in (
                list, tuple, dict, type(None), float, int, bool, str
            ):
                continue
            instance = POOL[cls]
            for attribute in methods_of(cls):
                bound = getattr(instance, attribute, None)
                if bound is None or not callable(bound):
                    continue
                call = f"{cls.__name__}.{attribute}"
                names = parameters(bound)
                attempt(call, "plausible", bound, plausible(bound))
                for label, args in argument_lists(names):
                    attempt(call, label, bound, args)
    print(json.dumps({"done": True, "types": sorted(c.__name__ for c in seen)}), flush=True)


if __name__ == "__main__":
    main()
