import sys
import types

import pytest

import _karvel_binding_test as bt

MESSAGE = "cannot use a TraceTensor as a concrete value"


@pytest.fixture
def errors_module(monkeypatch):
    """Installs a stand-in for `karvel._errors` and returns it."""

    def install(**attributes):
        module = types.ModuleType("karvel._errors")
        for name, value in attributes.items():
            setattr(module, name, value)
        monkeypatch.setitem(sys.modules, "karvel._errors", module)
        return module

    return install


class Recorded(ValueError):
    """Records the call that made it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args)
        self.kwargs = kwargs


def test_package_classes_are_used_when_present():
    from karvel._errors import TracerError, UnsupportedOperationError

    with pytest.raises(TracerError) as info:
        bt.tracer_error(MESSAGE)
    assert info.value.args == (MESSAGE,)
    with pytest.raises(TracerError) as info:
        bt.tracer_error_literal()
    assert info.value.args == ("a literal message",)

    with pytest.raises(UnsupportedOperationError) as info:
        bt.unsupported_operation_error("jvp is not supported", "jvp")
    assert str(info.value) == "jvp is not supported"
    assert info.value.op == "jvp"
    assert info.value.device is None

    with pytest.raises(UnsupportedOperationError) as info:
        bt.device_operation_error("no driver", "compile", "cuda")
    assert (info.value.op, info.value.device) == ("compile", "cuda")


def test_translator_routes_karvel_errors_through_the_package():
    from karvel._errors import TracerError, UnsupportedOperationError

    with pytest.raises(TracerError, match="^escaped$"):
        bt.raise_kind("tracer", "escaped")
    with pytest.raises(UnsupportedOperationError) as info:
        bt.raise_kind("unsupported", "no batching rule", op="custom")
    assert (info.value.op, info.value.device) == ("custom", None)
    with pytest.raises(UnsupportedOperationError) as info:
        bt.raise_kind("unsupported", "the MLX backend is unavailable", op="run", device="mlx")
    assert (info.value.op, info.value.device) == ("run", "mlx")


def test_device_error_calls_the_class_with_both_keywords(errors_module):
    errors_module(UnsupportedOperationError=Recorded)
    with pytest.raises(Recorded) as info:
        bt.device_operation_error("no driver", "compile", "cuda")
    assert info.value.args == ("no driver",)
    assert info.value.kwargs == {"op": "compile", "device": "cuda"}
    assert list(info.value.kwargs) == ["op", "device"]
    with pytest.raises(Recorded) as info:
        bt.unsupported_operation_error("not here", "vjp")
    assert info.value.kwargs == {"op": "vjp"}


def test_module_missing_gives_builtin_fallbacks(monkeypatch):
    # A None entry makes the import fail as if the module did not exist.
    monkeypatch.setitem(sys.modules, "karvel._errors", None)
    with pytest.raises(TypeError) as info:
        bt.tracer_error(MESSAGE)
    assert type(info.value) is TypeError
    assert info.value.args == (MESSAGE,)
    for call in (
        lambda: bt.unsupported_operation_error("nope", "jvp"),
        lambda: bt.device_operation_error("nope", "jvp", "cuda"),
        lambda: bt.raise_kind("unsupported", "nope", op="jvp"),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert info.value.args == ("nope",)


def test_attributes_missing_give_builtin_fallbacks(errors_module):
    errors_module()
    with pytest.raises(TypeError) as info:
        bt.tracer_error(MESSAGE)
    assert type(info.value) is TypeError
    with pytest.raises(ValueError) as info:
        bt.unsupported_operation_error("nope", "jvp")
    assert type(info.value) is ValueError


def test_tracer_error_that_is_an_instance_gives_type_error(errors_module):
    errors_module(TracerError=RuntimeError("not a class"))
    with pytest.raises(TypeError) as info:
        bt.tracer_error(MESSAGE)
    assert type(info.value) is TypeError
    assert str(info.value) == MESSAGE


def test_constructor_refusing_op_gives_value_error_without_chaining(errors_module):
    class Strict(Exception):
        def __init__(self, message):
            super().__init__(message)

    errors_module(UnsupportedOperationError=Strict)
    with pytest.raises(ValueError) as info:
        bt.unsupported_operation_error("needs a device", "compile")
    assert type(info.value) is ValueError
    assert info.value.args == ("needs a device",)
    # The constructor's own failure is swallowed, not chained.
    assert info.value.__context__ is None
    assert info.value.__cause__ is None


def test_classes_are_looked_up_on_every_raise(errors_module):
    module = errors_module(TracerError=KeyError)
    with pytest.raises(KeyError):
        bt.tracer_error(MESSAGE)
    module.TracerError = LookupError
    with pytest.raises(LookupError) as info:
        bt.tracer_error(MESSAGE)
    assert type(info.value) is LookupError


def test_fallbacks_when_the_extension_is_imported_on_its_own(run_python):
    # No `karvel` package on the path at all.
    result = run_python(
        "import _karvel_binding_test as bt\n"
        "for call, expected in [\n"
        "    (lambda: bt.tracer_error('t'), TypeError),\n"
        "    (lambda: bt.raise_kind('tracer', 't'), TypeError),\n"
        "    (lambda: bt.unsupported_operation_error('u', 'op'), ValueError),\n"
        "    (lambda: bt.device_operation_error('u', 'op', 'cuda'), ValueError),\n"
        "]:\n"
        "    try:\n"
        "        call()\n"
        "    except Exception as error:\n"
        "        assert type(error) is expected, (type(error), expected)\n"
        "        assert error.args in (('t',), ('u',)), error.args\n"
        "        assert error.__context__ is None\n"
        "print('ok')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    # Swallowed failures are not printed either.
    assert result.stderr == ""


def test_a_package_imported_later_is_honoured(run_python, tmp_path):
    package = tmp_path / "karvel"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "_errors.py").write_text(
        "class TracerError(TypeError):\n    pass\n"
        "class UnsupportedOperationError(ValueError):\n"
        "    def __init__(self, message, *, op, device=None):\n"
        "        super().__init__(message)\n"
        "        self.op, self.device = op, device\n"
    )
    result = run_python(
        "import _karvel_binding_test as bt\n"
        "try:\n"
        "    bt.device_operation_error('m', 'run', 'cuda')\n"
        "except Exception as error:\n"
        "    print(type(error).__module__, type(error).__name__, error.op, error.device)\n",
        paths=[tmp_path],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["karvel._errors", "UnsupportedOperationError", "run", "cuda"]


def test_tracer_error_class_is_instantiated_only_when_raised(errors_module):
    made = []

    class Counting(Exception):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    errors_module(TracerError=Counting)
    with pytest.raises(Counting) as info:
        bt.tracer_error(MESSAGE)
    assert made == [(MESSAGE,)]
    assert info.value.args == (MESSAGE,)

    # Lazily raised: a failing constructor surfaces as its own error, not as
    # the built-in fallback.
    class Failing(Exception):
        def __init__(self, message):
            raise RuntimeError("constructor failed")

    errors_module(TracerError=Failing)
    with pytest.raises(RuntimeError, match="^constructor failed$"):
        bt.tracer_error(MESSAGE)


def test_tracer_error_type_that_is_not_an_exception(errors_module):
    # Only being a type is checked; raising it is then refused as the
    # interpreter refuses `raise int(...)`.
    errors_module(TracerError=int)
    with pytest.raises(TypeError) as info:
        bt.tracer_error(MESSAGE)
    assert type(info.value) is TypeError
    assert str(info.value) == "exceptions must derive from BaseException"


def test_unsupported_class_returning_a_non_exception_gives_value_error(errors_module):
    errors_module(UnsupportedOperationError=lambda message, **kwargs: "not an exception")
    with pytest.raises(ValueError) as info:
        bt.unsupported_operation_error("no vmap rule", "vmap")
    assert type(info.value) is ValueError
    assert info.value.args == ("no vmap rule",)
    assert info.value.__context__ is None


def test_unsupported_class_is_called_at_once_with_the_message(errors_module):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return ValueError(*args)

    errors_module(UnsupportedOperationError=record)
    with pytest.raises(ValueError):
        bt.device_operation_error("gone", "run", "cuda")
    assert calls == [(("gone",), {"op": "run", "device": "cuda"})]
