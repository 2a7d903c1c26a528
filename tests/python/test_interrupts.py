"""Long work on the calling thread stops for a signal whose handler raises.

Each case runs in a process of its own with a deadline, so work that does
not stop fails the case instead of hanging the suite.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import _karvel as k
from conftest import build_python_dir

PRELUDE = textwrap.dedent(
    """
    import json, math, signal, time
    import numpy as np
    import _karvel as k
    from _karvel import Tensor

    # The cases rely on Ctrl-C raising KeyboardInterrupt and on both signals
    # being delivered. A process started from a background job or a scheduler
    # inherits SIGINT ignored (and possibly blocked), and the interpreter then
    # installs no handler of its own: set what the cases need.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGALRM})

    class Stop(Exception):
        pass

    def alarm(delay, error):
        def handler(signum, frame):
            if error is None:
                # Returns: the work goes on until the default SIGINT handler,
                # run at a later check, raises KeyboardInterrupt (Ctrl-C).
                signal.raise_signal(signal.SIGINT)
                return
            raise error()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, delay)

    def until_hundred(x):
        # Ends for a finite start; from -inf it never reaches the bound.
        return k.tensor_while_loop_region(lambda c: c.sum() < 100.0, lambda c: c + 1.0, x, [])

    def start(value):
        return {"x": Tensor([3], [value] * 3)}

    def stopped(call, error):
        alarm(0.2, error)
        began = time.monotonic()
        try:
            call()
            name = "returned"
        except BaseException as raised:
            name = type(raised).__name__
        signal.setitimer(signal.ITIMER_REAL, 0)
        return [name, time.monotonic() - began]
    """
)


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run(body):
    environment = dict(os.environ)
    environment["PYTHONPATH"] = str(build_python_dir())
    # Every case starts as a background job's child does, with SIGINT
    # ignored, so the outcome never depends on how the suite was started.
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        env=environment,
        timeout=20,
        check=False,
        preexec_fn=ignore_sigint,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# Calls that would not end.
ENDLESS = {
    "while plan": "k.tensor_jit_fn(until_hundred, [('x', [3])])(start(-math.inf))",
    "while plan gradient": (
        "k.tensor_value_and_grad_fn(lambda x: until_hundred(x).sum(), [('x', [3])])"
        "(start(-math.inf))"
    ),
    "fori plan": (
        "k.tensor_jit_fn(lambda x: k.tensor_fori_loop_region("
        "0, 2**40, lambda i, c: c + 1.0, x, []), [('x', [3])])(start(0.0))"
    ),
    # Reading a long sequence that is indexed lazily.
    "conversion": (
        "Tensor([1], np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**40,), strides=(0,)))"
    ),
}


@pytest.mark.parametrize("name", sorted(ENDLESS))
def test_endless_work_stops_with_the_handlers_exception(name):
    outcomes = run(
        f"""
        print(json.dumps([stopped(lambda: {ENDLESS[name]}, error)
                          for error in (KeyboardInterrupt, Stop, None)]))
        """
    )
    assert [raised for raised, _ in outcomes] == ["KeyboardInterrupt", "Stop", "KeyboardInterrupt"]
    assert all(seconds < 1.2 for _, seconds in outcomes)


def test_interrupted_plan_runs_again():
    outcome = run(
        """
        plan = k.tensor_jit_fn(until_hundred, [("x", [3])])
        first = stopped(lambda: plan(start(-math.inf)), KeyboardInterrupt)[0]
        # 34 steps of +1 take the sum of three zeros past 100.
        print(json.dumps([first, plan(start(0.0)).tolist()]))
        """
    )
    assert outcome == ["KeyboardInterrupt", [34.0, 34.0, 34.0]]


class InterruptedRead:
    """A sequence whose reading is interrupted (Ctrl-C during `__getitem__`)."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise KeyboardInterrupt


def test_interrupt_while_reading_an_argument_is_not_a_type_error():
    t = k.Tensor([2], [1.0, 2.0])
    for call in (
        lambda: t.sum(InterruptedRead()),
        lambda: k.tensor_jit_fn(lambda x: x, [("x", InterruptedRead())]),
    ):
        with pytest.raises(KeyboardInterrupt):
            call()


def test_ctrl_c_stops_a_graph_evaluation_under_its_lock():
    # The graph's lock is held for the whole evaluation, so no Python handler
    # may run there; Ctrl-C still stops it and its handler runs afterwards.
    outcome = run(
        """
        import os, subprocess
        g = k.TensorTraceGraph()
        y = until_hundred(g.input("x", [3]))

        def interrupted():
            subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
            began = time.monotonic()
            try:
                g.evaluate(y.node_id, start(-math.inf))
                name = "returned"
            except BaseException as raised:
                name = type(raised).__name__
            return [name, time.monotonic() - began]

        def stop(signum, frame):
            raise Stop()

        first = interrupted()
        signal.signal(signal.SIGINT, stop)
        second = interrupted()
        print(json.dumps([first, second, g.evaluate(y.node_id, start(0.0)).tolist()]))
        """
    )
    assert [raised for raised, _ in outcome[:2]] == ["KeyboardInterrupt", "Stop"]
    assert all(seconds < 1.2 for _, seconds in outcome[:2])
    assert outcome[2] == [34.0, 34.0, 34.0]
