import inspect
import threading

import pytest

import _karvel_binding_test as bt


def raises_with_note(exception, message, parameter, call, *args, **kwargs):
    with pytest.raises(exception) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


# ---- argument parsing ----


def test_positional_keyword_and_defaults():
    assert bt.echo(1) == (1, None, 1)
    assert bt.echo(1, 2) == (1, 2, 1)
    assert bt.echo(a=1, b=2, c=3) == (1, 2, 3)
    assert bt.echo(1, c=5) == (1, None, 5)
    assert bt.echo(b=2, a=1) == (1, 2, 1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "echo() missing required argument 'a' (pos 1)"),
        ((), {"b": 2}, "echo() missing required argument 'a' (pos 1)"),
        ((1, 2, 3), {}, "echo() takes at most 2 positional arguments (3 given)"),
        ((1,), {"d": 4}, "echo() got an unexpected keyword argument 'd'"),
        ((1,), {"a": 4}, "argument for echo() given by name ('a') and position (1)"),
        ((1, 2), {"b": 4}, "argument for echo() given by name ('b') and position (2)"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        bt.echo(*args, **kwargs)
    assert str(info.value) == message


def test_argument_errors_through_tuple_and_dict_calls():
    # Constructors bind a tuple and a dict rather than the fast call form.
    with pytest.raises(TypeError, match=r"^Counter\(\) got an unexpected keyword argument 'x'$"):
        bt.Counter(x=1)
    with pytest.raises(TypeError, match=r"^Counter\(\) takes at most 1 positional argument \(2 given\)$"):
        bt.Counter(1, 2)
    assert bt.Counter(start=4).value == 4
    assert bt.Counter().value == 0


def test_keyword_only_parameters_refuse_positions():
    with pytest.raises(TypeError, match="at most 2 positional"):
        bt.echo(1, 2, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'rest'"):
        bt.collect(1, rest=(2,))


def test_no_argument_functions():
    with pytest.raises(TypeError, match=r"^panic_type\(\) takes no positional arguments \(1 given\)$"):
        bt.panic_type(1)


def test_defaults_come_from_the_signature():
    assert bt.defaults() == (-3, 0.001, "cpu", True, None, "absent")
    assert bt.defaults(absent=["x", "y"]) == (-3, 0.001, "cpu", True, None, ["x", "y"])
    assert bt.defaults(7, 2.5, "gpu", False, 9) == (7, 2.5, "gpu", False, 9, "absent")


def test_arguments_are_converted_in_signature_order():
    raises_with_note(
        TypeError, "'str' object is not an instance of 'int'", "integer", bt.defaults, "a", "b"
    )
    raises_with_note(
        TypeError, "'str' object is not an instance of 'float'", "number", bt.defaults, 1, "b", 3
    )


def test_var_positional():
    assert bt.collect(1) == (1, ())
    assert bt.collect(1, 2, 3) == (1, (2, 3))
    with pytest.raises(TypeError, match="missing required argument 'first'"):
        bt.collect()


# ---- converters ----


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class BrokenFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


@pytest.mark.parametrize(
    "function, value, expected",
    [
        (bt.as_double, 1.5, 1.5),
        (bt.as_double, 3, 3.0),
        (bt.as_double, True, 1.0),
        (bt.as_double, Floaty(), 2.5),
        (bt.as_double, Indexy(), 7.0),
        (bt.as_int64, -(2**63), -(2**63)),
        (bt.as_int64, 2**63 - 1, 2**63 - 1),
        (bt.as_int64, True, 1),
        (bt.as_int64, Indexy(), 7),
        (bt.as_uint64, 2**64 - 1, 2**64 - 1),
        (bt.as_uint64, 0, 0),
        (bt.as_uint32, 2**32 - 1, 2**32 - 1),
        (bt.as_uint32, False, 0),
        (bt.as_bool, True, True),
        (bt.as_bool, False, False),
        (bt.as_str, "héllo", "héllo"),
        (bt.as_optional, None, None),
        (bt.as_optional, 5, 5),
        (bt.as_shape, [2, 3], [2, 3]),
        (bt.as_shape, (4,), [4]),
        (bt.as_shape, range(3), [0, 1, 2]),
        (bt.as_shape, [], []),
    ],
)
def test_conversions(function, value, expected):
    result = function(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "function, value, message",
    [
        (bt.as_double, "1.0", "'str' object is not an instance of 'float'"),
        (bt.as_double, None, "'NoneType' object is not an instance of 'float'"),
        (bt.as_int64, 1.0, "'float' object is not an instance of 'int'"),
        (bt.as_uint64, "3", "'str' object is not an instance of 'int'"),
        (bt.as_bool, 1, "'int' object is not an instance of 'bool'"),
        (bt.as_str, b"x", "'bytes' object is not an instance of 'str'"),
        (bt.as_optional, 1.5, "'float' object is not an instance of 'int'"),
        (bt.as_shape, "ab", "'str' object is not an instance of 'Sequence'"),
        (bt.as_shape, 3, "'int' object is not an instance of 'Sequence'"),
        (bt.as_shape, {1: 2}, "'dict' object is not an instance of 'Sequence'"),
        (bt.as_shape, [1, 2.0], "'float' object is not an instance of 'int'"),
        (bt.counter_total, 3, "'int' object is not an instance of 'Counter'"),
        (bt.counter_total, None, "'NoneType' object is not an instance of 'Counter'"),
    ],
)
def test_conversion_errors_name_the_parameter(function, value, message):
    parameter = inspect.signature(function).parameters
    raises_with_note(TypeError, message, next(iter(parameter)), function, value)


@pytest.mark.parametrize(
    "function, value, message",
    [
        (bt.as_int64, 2**63, "integer 9223372036854775808 is out of range for a signed 64-bit integer"),
        (bt.as_int64, -(2**63) - 1, "integer -9223372036854775809 is out of range for a signed 64-bit integer"),
        (bt.as_uint64, -1, "integer -1 is out of range for an unsigned 64-bit integer"),
        (bt.as_uint64, 2**64, "integer 18446744073709551616 is out of range for an unsigned 64-bit integer"),
        (bt.as_uint32, 2**32, "integer 4294967296 is out of range for an unsigned 32-bit integer"),
        (bt.as_uint32, -1, "integer -1 is out of range for an unsigned 32-bit integer"),
        (bt.as_shape, [2, -1], "integer -1 is out of range for an unsigned 64-bit integer"),
    ],
)
def test_integers_out_of_range_raise_overflow_error(function, value, message):
    parameter = next(iter(inspect.signature(function).parameters))
    raises_with_note(OverflowError, message, parameter, function, value)


def test_errors_raised_by_argument_protocols_propagate():
    with pytest.raises(ZeroDivisionError, match="no float here") as info:
        bt.as_double(BrokenFloat())
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(OverflowError):
        bt.as_double(10**400)


# ---- classes ----


def test_class_with_constructor_methods_and_slots():
    counter = bt.Counter(5)
    assert counter.add(3) == 8
    assert counter.value == 8
    assert repr(counter) == "Counter(8)"
    assert repr(bt.Counter) == "<class 'Counter'>"
    assert counter == bt.Counter(8)
    assert counter != bt.Counter(1)
    assert (counter + bt.Counter(2)).value == 10
    assert bt.counter_total(counter) == 8
    assert bt.Counter.zero().value == 0
    assert counter.zero().value == 0  # a static method ignores the instance


def test_not_implemented_answers_fall_back_to_the_interpreter():
    counter = bt.Counter(1)
    assert (counter == 1) is False
    assert (counter != 1) is True
    assert counter.__eq__(1) is NotImplemented
    with pytest.raises(TypeError, match="unsupported operand"):
        counter + 1  # noqa: B018
    with pytest.raises(TypeError):
        counter < bt.Counter(2)  # noqa: B015


def test_instances_are_closed():
    counter = bt.Counter(1)
    assert not hasattr(counter, "__dict__")
    with pytest.raises(AttributeError, match="'Counter' object has no attribute 'other'"):
        counter.other = 1
    with pytest.raises(AttributeError):
        counter.value = 3
    with pytest.raises(AttributeError):
        del counter.value
    with pytest.raises(TypeError):
        bt.Counter.extra = 1


def test_class_without_constructor_cannot_be_called():
    with pytest.raises(TypeError, match="cannot create 'ThreadBound' instances"):
        bt.ThreadBound()


def test_method_receiver_must_be_an_instance():
    with pytest.raises(TypeError):
        bt.Counter.add(3, 1)


# ---- single-thread objects ----


def run_in_thread(function):
    outcome = {}

    def body():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: BLE001
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


@pytest.mark.parametrize(
    "use",
    [
        lambda obj: obj.touch(),
        lambda obj: obj(2),
        lambda obj: bt.touch_thread_bound(obj),
    ],
    ids=["method", "call", "argument"],
)
def test_single_thread_objects_refuse_other_threads(use):
    obj = bt.make_thread_bound()
    assert use(obj) >= 1
    outcome = run_in_thread(lambda: use(obj))
    assert isinstance(outcome.get("error"), RuntimeError)
    assert str(outcome["error"]) == "'ThreadBound' object can only be used on the thread that created it"
    assert use(obj) >= 2  # still usable on its own thread


def test_single_thread_objects_belong_to_their_creating_thread():
    outcome = run_in_thread(lambda: (lambda o: (o.touch(), o.touch()))(bt.make_thread_bound()))
    assert outcome == {"value": (1, 2)}
    made = run_in_thread(bt.make_thread_bound)["value"]
    with pytest.raises(RuntimeError):
        made.touch()


# ---- exception translation ----


@pytest.mark.parametrize(
    "kind, exception",
    [
        ("value", ValueError),
        ("type", TypeError),
        ("index", IndexError),
        ("buffer", BufferError),
        ("bad_alloc", MemoryError),
    ],
)
def test_error_kinds_map_to_builtin_exceptions(kind, exception):
    with pytest.raises(exception) as info:
        bt.raise_kind(kind, "node 3 does not exist")
    assert type(info.value) is exception
    if kind != "bad_alloc":
        assert info.value.args == ("node 3 does not exist",)


@pytest.mark.parametrize(
    "kind, message",
    [("panic", "broken invariant"), ("std", "broken invariant"), ("unknown", "unknown C++ exception")],
)
def test_panics_are_base_exceptions(kind, message):
    panic = bt.panic_type()
    assert issubclass(panic, BaseException)
    assert not issubclass(panic, Exception)
    with pytest.raises(panic) as info:
        bt.raise_kind(kind, "broken invariant")
    assert str(info.value) == message
    # `except Exception` does not catch it.
    with pytest.raises(panic):
        try:
            bt.raise_kind(kind, "broken invariant")
        except Exception:  # noqa: BLE001
            pytest.fail("a panic was caught as an ordinary exception")


def test_panic_class_is_made_once():
    assert bt.panic_type() is bt.panic_type()


def test_messages_pass_unchanged():
    message = 'input "x\\n" has shape [2, 3], expected [3] — ünïcode'
    with pytest.raises(ValueError) as info:
        bt.raise_kind("value", message)
    assert str(info.value) == message


# ---- signatures ----


def test_text_signatures():
    assert bt.echo.__text_signature__ == "(a, b=None, *, c=1)"
    assert str(inspect.signature(bt.echo)) == "(a, b=None, *, c=1)"
    assert bt.Counter.add.__text_signature__ == "($self, amount)"
    assert str(inspect.signature(bt.Counter.add)) == "(self, /, amount)"
    assert str(inspect.signature(bt.Counter(1).add)) == "(amount)"
    assert str(inspect.signature(bt.Counter)) == "(start=0)"
    assert str(inspect.signature(bt.collect)) == "(first, *rest)"
    assert str(inspect.signature(bt.Counter.zero)) == "()"
    assert bt.Counter.add.__doc__ == "Adds and returns the total."
    assert bt.Counter.__doc__ == "A counter that test code can add to."
    assert bt.echo.__name__ == "echo"
    assert bt.echo.__module__ == "_karvel_binding_test"


# ---- borrows ----


@pytest.mark.parametrize(
    "reenter, message",
    [
        (lambda c: c.value, "'Counter' object is already mutably borrowed"),
        (lambda c: repr(c), "'Counter' object is already mutably borrowed"),
        (lambda c: c == c, "'Counter' object is already mutably borrowed"),
        (lambda c: bt.counter_total(c), "'Counter' object is already mutably borrowed"),
        (lambda c: c.add(1), "'Counter' object is already borrowed"),
        (lambda c: c.apply(lambda: None), "'Counter' object is already borrowed"),
    ],
    ids=["getter", "repr", "compare", "argument", "method", "nested"],
)
def test_reentrant_use_during_mutation_is_refused(reenter, message):
    counter = bt.Counter(3)
    with pytest.raises(RuntimeError) as info:
        counter.apply(lambda: reenter(counter))
    assert str(info.value) == message
    # The borrow ends with the call, even when it fails (apply's increment
    # was not undone, since the callback raised).
    assert counter.value == 4
    assert counter.add(1) == 5


def test_shared_borrows_nest():
    counter = bt.Counter(3)
    assert counter.apply(lambda: 7) == 7
    other = bt.Counter(1)
    assert counter.apply(lambda: other.value + bt.counter_total(other)) == 2


def test_call_parses_its_arguments():
    obj = bt.make_thread_bound()
    assert obj(2) == 2
    assert obj(amount=3) == 5
    with pytest.raises(TypeError, match=r"^__call__\(\) missing required argument 'amount' \(pos 1\)$"):
        obj()
    raises_with_note(TypeError, "'str' object is not an instance of 'int'", "amount", obj, "x")


# ---- signature parsing ----

REQUIRED = "<required>"


@pytest.mark.parametrize(
    "doc, expected",
    [
        ("f()\n--\n\n", ("f", False, [])),
        (
            "astype($self, dtype)\n--\n\nConverts.",
            ("astype", True, [("dtype", "positional_or_keyword", REQUIRED)]),
        ),
        (
            'compile(a, target="cpu", n=-3, r=1e-3, f=False, *, o=..., p=None)\n--\n\n',
            (
                "compile",
                False,
                [
                    ("a", "positional_or_keyword", REQUIRED),
                    ("target", "positional_or_keyword", "cpu"),
                    ("n", "positional_or_keyword", -3),
                    ("r", "positional_or_keyword", 1e-3),
                    ("f", "positional_or_keyword", False),
                    ("o", "keyword_only", ...),
                    ("p", "keyword_only", None),
                ],
            ),
        ),
        (
            "reshape($self, *shape)\n--\n\n",
            ("reshape", True, [("shape", "var_positional", REQUIRED)]),
        ),
        (
            "g(a, *, b)\n--\n\n",
            ("g", False, [("a", "positional_or_keyword", REQUIRED), ("b", "keyword_only", REQUIRED)]),
        ),
    ],
)
def test_signature_parsing(doc, expected):
    name, receiver, parameters = bt.parse_signature(doc)
    assert (name, receiver) == expected[:2]
    assert parameters == expected[2]
    for (_, _, value), (_, _, wanted) in zip(parameters, expected[2]):
        assert type(value) is type(wanted)


@pytest.mark.parametrize(
    "doc",
    [
        "f(a, b)",  # no "--" line
        "f(a, b=1, c)\n--\n\n",  # required after a default
        "f(a, a)\n--\n\n",
        "f(a, *, *, b)\n--\n\n",
        "f(**kwargs)\n--\n\n",
        "f(a, $self)\n--\n\n",
        "f(a=[1])\n--\n\n",  # only literals
        "f(1a)\n--\n\n",
        "(a)\n--\n\n",
    ],
)
def test_malformed_signatures_are_panics(doc):
    with pytest.raises(bt.panic_type()):
        bt.parse_signature(doc)


def test_signature_must_match_the_cpp_function():
    bt.check_signature("f(a, b)\n--\n\n", 2, False)
    bt.check_signature("m($self, a)\n--\n\n", 2, True)
    for doc, arity, receiver in [
        ("f(a, b)\n--\n\n", 3, False),
        ("m($self, a)\n--\n\n", 2, False),
        ("f(a, b)\n--\n\n", 3, True),
    ]:
        with pytest.raises(bt.panic_type(), match="does not match its C\\+\\+ function"):
            bt.check_signature(doc, arity, receiver)


# ---- keyword handling and argument protocols ----


def test_receiver_is_positional_only():
    counter = bt.Counter(1)
    with pytest.raises(TypeError) as info:
        counter.add(self=counter, amount=1)
    assert str(info.value) == "add() got an unexpected keyword argument 'self'"
    with pytest.raises(TypeError) as info:
        counter.add(2, amount=1)
    assert str(info.value) == "argument for add() given by name ('amount') and position (1)"
    assert counter.add(amount=2) == 3


def test_sequence_changed_while_its_items_convert():
    items = [1, 2, 3]

    class Shrinks:
        def __index__(self):
            items.clear()
            return 7

    items[1] = Shrinks()
    # The list is read afresh after each item: no item past its new end is read.
    assert bt.as_shape(items) == [1, 7]

    grows = []

    class Grows:
        def __index__(self):
            grows.append(5)
            return 4

    grows.extend([Grows(), 1])
    assert bt.as_shape(grows) == [4, 1, 5]


# ---- placing objects on a module ----


def fresh_module():
    import types

    return types.ModuleType("placed")


def test_add_creates_all_then_appends_and_sets_the_attribute():
    module = fresh_module()
    assert not hasattr(module, "__all__")
    bt.add_to_module(module, "first", 1)
    bt.add_to_module(module, "second", 2)
    assert module.__all__ == ["first", "second"]
    assert (module.first, module.second) == (1, 2)


def test_add_refuses_an_all_that_is_not_a_list():
    module = fresh_module()
    module.__all__ = ("kept",)
    with pytest.raises(TypeError) as info:
        bt.add_to_module(module, "name", 1)
    assert str(info.value) == "module __all__ is not a list"
    assert module.__all__ == ("kept",)
    assert not hasattr(module, "name")


def test_a_group_of_functions_is_made_then_added_in_order():
    module = fresh_module()
    bt.add_group_to_module(module)
    assert module.__all__ == ["echo", "collect"]
    assert module.echo.__self__ is module
    assert module.echo(1) == (1, None, 1)
    assert module.collect(1, 2) == (1, (2,))

    refused = fresh_module()
    refused.__all__ = "no"
    with pytest.raises(TypeError, match="^module __all__ is not a list$"):
        bt.add_group_to_module(refused)
    assert not hasattr(refused, "echo") and not hasattr(refused, "collect")


def test_a_thread_identifier_reused_later_does_not_take_over_an_object():
    # The system reuses a finished thread's identifier for the next thread;
    # the object still belongs to the thread that made it, which is gone.
    made = run_in_thread(bt.make_thread_bound)["value"]
    for _ in range(3):
        outcome = run_in_thread(made.touch)
        assert isinstance(outcome.get("error"), RuntimeError)
