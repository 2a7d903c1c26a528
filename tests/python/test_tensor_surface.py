from _karvel import Tensor, TensorView

UNARY = ["tanh", "exp", "log", "log1p", "expm1", "erf", "erfc", "tan", "arcsin", "arccos", "arctan", "sinh",
         "cosh", "arcsinh", "arccosh", "arctanh", "log2", "log10", "cbrt", "floor", "ceil", "round", "sqrt",
         "sin", "cos", "stop_gradient", "abs", "relu", "sigmoid", "softplus", "logical_not", "isnan",
         "isfinite", "cholesky", "tril", "triu", "item", "tolist", "to_flat_list", "numpy"]
BINARY = ["add", "sub", "mul", "div", "matmul", "gt", "greater", "greater_equal", "less", "less_equal", "equal",
          "not_equal", "logical_and", "logical_or", "maximum", "minimum", "solve"]
REDUCTIONS = ["sum", "mean", "norm", "prod", "max", "min", "any", "all"]
OTHERS = {
    "astype": "($self, dtype)",
    "atan2": "($self, x)",
    "fmod": "($self, y)",
    "powi": "($self, exponent)",
    "reshape": "($self, *shape)",
    "broadcast_to": "($self, shape)",
    "transpose": "($self, axes=None)",
    "slice": "($self, axis, start, length, step=1)",
    "gather": "($self, indices, axis=0)",
    "scatter_add": "($self, indices, updates, axis=0)",
    "cumsum": "($self, axis=None, reverse=False)",
    "solve_triangular": "($self, rhs, lower=True, transpose=False)",
    "_linalg": "($self, kind)",
    "__array__": "($self, dtype=None, copy=None)",
    "_sgd_update": "($self, gradient, rate)",
    "_adam_update": "($self, gradient, first, second, hyperparameters, weight_decay=0.0)",
    "zeros": "(shape)",
    "ones": "(shape)",
    "full": "(shape, value)",
    "eye": "(rows, cols=None)",
    "arange": "(start, stop, step=1.0)",
    "linspace": "(start, stop, num)",
    "split_key": "(key, count)",
    "fold_in_key": "(key, data)",
    "random_normal": "(shape, key, mean=0.0, stddev=1.0)",
    "random_uniform": "(shape, key, minval=0.0, maxval=1.0, dtype=None)",
    "glorot_normal": "(shape, key)",
    "_from_buffer": "(value, dtype=None)",
    "_from_nested": "(value, dtype=None)",
}


def test_every_method_and_its_text_signature():
    expected = {name: "($self)" for name in UNARY}
    expected.update({name: "($self, rhs)" for name in BINARY})
    expected.update({name: "($self, axis=None, keepdims=False)" for name in REDUCTIONS})
    expected.update(OTHERS)
    assert len(expected) == 94
    methods = {name for name in vars(Tensor) if not name.startswith("__") or name == "__array__"}
    methods -= {"shape", "ndim", "dtype", "T"}
    assert methods == set(expected)
    for name, signature in expected.items():
        assert getattr(Tensor, name).__text_signature__ == signature, name


def test_static_methods_ignore_an_instance():
    t = Tensor([1], [0.0])
    assert t.zeros([2]).shape == [2]
    assert t.split_key(0, 1) == Tensor.split_key(0, 1)


def test_docstrings_beyond_signatures():
    assert Tensor.T.__doc__ == "The tensor with its axes reversed, as `transpose()`."
    assert Tensor.shape.__doc__ is None
    assert Tensor.add.__doc__ is None or Tensor.add.__doc__ == ""
    assert Tensor.stop_gradient.__doc__ == (
        "The value itself: outside a transform nothing is differentiated.\n"
        "Traced code records a `stop_gradient` node with a zero derivative."
    )
    assert TensorView.__doc__ in ("", None)
    assert TensorView.__bases__ == (object,)
    assert TensorView.slice.__text_signature__ == "($self, axis, start, length, step=1)"
