"""The eager Matrix class and every road over a traced function (the graph
evaluated node by node, the compiled plan, jit) give the same bits, signs of
zero and NaNs included, over shapes with empty extents and broadcasting and
over values with zeros of both signs, infinities, NaN and subnormals."""

import struct

import pytest

import _karvel as k
from _karvel import Matrix

SPECIAL = [0.0, -0.0, 1.5, -2.25, float("inf"), -float("inf"), float("nan"), 1e-310, 1e300, 0.5]


def matrix(rows, cols, offset):
    values = [SPECIAL[(offset + i) % len(SPECIAL)] for i in range(rows * cols)]
    return Matrix([values[r * cols : (r + 1) * cols] for r in range(rows)]).reshape(rows, cols)


def bits(m):
    return m.shape, [struct.pack("<d", v) for row in m.to_list() for v in row]


FUNCTIONS = {
    "arithmetic": lambda x, y: (x * y + 1.5) * x - y / 4.0,
    "reflected": lambda x, y: 2.0 - x + (3 * y) * -1,
    "tiny divisor": lambda x, y: x / 1e-310 + y / -3.0,
    "powers": lambda x, y: x**0 + x**3 + (y * 0.5) ** 70 + x**0.5 + y**-1,
    "functions": lambda x, y: x.tanh() * y.exp() + x.log() - y.sqrt() + x.sin() * y.cos(),
    "selection": lambda x, y: k.where(x.gt(y), x, y) + k.where(x, y, x),
    "reductions": lambda x, y: x.sum(axis=0) * y + x.sum() - y.mean() + x.mean(axis=0),
    "row reductions": lambda x, y: x.sum(axis=1) + y,
    "structure": lambda x, y: k.concat([x, y], 0).T.reshape(x.shape[1], 2 * x.shape[0]).T,
    "negation": lambda x, y: -x - -y,
}

SHAPES = [((2, 3), (2, 3)), ((2, 3), (1, 3)), ((3, 1), (3, 1)), ((0, 2), (1, 2)), ((2, 0), (2, 0))]


# The structure case reshapes by the first operand's shape, so both operands
# share one shape there.
CASES = [
    (name, shapes)
    for name in sorted(FUNCTIONS)
    for shapes in SHAPES
    if name != "structure" or shapes[0] == shapes[1]
]


@pytest.mark.parametrize("name, shapes", CASES, ids=str)
def test_eager_graph_plan_and_jit_agree_to_the_bit(name, shapes):
    f = FUNCTIONS[name]
    specs = [("x", shapes[0]), ("y", shapes[1])]
    for offset in range(len(SPECIAL)):
        values = {"x": matrix(*shapes[0], offset), "y": matrix(*shapes[1], offset + 3)}
        try:
            eager = bits(f(values["x"], values["y"]))
        except ValueError as error:
            eager = str(error)
        traced = k.trace(f, specs)
        output = traced.output.node_id
        roads = {
            "graph": lambda: traced.graph.evaluate(output, values),
            "plan": lambda: traced.graph.compile_cpu(output).evaluate(values),
            "jit": lambda: k.jit(specs)(f)(values),
        }
        for road, run in roads.items():
            try:
                result = bits(run())
            except ValueError as error:
                result = str(error)
            if isinstance(eager, str):
                # The traced roads name the failing node around the same message.
                assert isinstance(result, str) and result.endswith(eager), (road, offset)
            else:
                assert result == eager, (road, offset)
