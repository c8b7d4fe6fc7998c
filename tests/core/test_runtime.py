"""LuaRuntime construction: options, their validation, and teardown."""
import gc
import weakref

import pytest

from module_facts import COUNTING_ALLOCATOR

OPTION_NAMES = [
    "encoding", "source_encoding", "attribute_filter", "attribute_handlers",
    "register_eval", "unpack_returned_tuples", "register_builtins",
    "overflow_handler", "max_memory", "string_hash_seed",
]

INIT_FAILED = "Failed to initialise Lua runtime"

HANDLERS_MSG = "attribute_handlers must be a sequence of two callables"
EXCLUSIVE_MSG = "attribute_filter and attribute_handlers are mutually exclusive"
NON_ASCII_MSG = "byte string input has unknown encoding, only ASCII is allowed"


def getter(obj, name):
    return "got-" + name


def setter(obj, name, value):
    pass


def overflow(n):
    return "overflowed"


def all_options(**changes):
    opts = dict(
        encoding="UTF-8",
        source_encoding="UTF-8",
        attribute_filter=None,
        attribute_handlers=(getter, setter),
        register_eval=False,
        unpack_returned_tuples=True,
        register_builtins=False,
        overflow_handler=overflow,
        max_memory=10**7,
        string_hash_seed=12345,
    )
    opts.update(changes)
    return opts


@pytest.mark.parametrize("form", ["keywords", "positional"])
@pytest.mark.parametrize("variant", ["handlers", "filter"])
def test_create_and_destroy_with_every_option(lua, module_name, form, variant):
    opts = all_options()
    if variant == "filter":
        opts.update(attribute_filter=lambda o, n, s: n, attribute_handlers=None)
    assert list(opts) == OPTION_NAMES
    make = (lambda: lua.LuaRuntime(**opts)) if form == "keywords" else \
        (lambda: lua.LuaRuntime(*opts.values()))
    if not module_name in COUNTING_ALLOCATOR:
        with pytest.raises(lua.LuaError) as ei:
            make()
        assert ei.value.args == (INIT_FAILED,)
        return
    rt = make()
    assert rt.eval("1+1") == 2
    assert rt.eval("python.eval") is None
    assert rt.eval("python.builtins") is None
    assert rt.eval("python.none") is None
    assert rt.get_max_memory() == 10**7
    assert rt.eval("...", 2**64) == "overflowed"
    assert rt.eval("select('#', (...)())", lambda: (1, 2)) == 2
    if variant == "handlers":
        assert rt.eval("(...).name", object()) == "got-name"
    del rt
    gc.collect()


def test_defaults(rt):
    assert rt.eval("'abc'") == "abc"
    assert rt.eval("string.byte('\u00e9')") == 0xC3  # source is UTF-8
    assert rt.eval("python.eval") is eval
    import builtins
    assert rt.eval("python.builtins") is builtins
    assert rt.eval("debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION") is None
    assert rt.get_max_memory() is None
    assert rt.get_memory_used() is None


def test_bad_call_signatures(lua):
    with pytest.raises(TypeError):
        lua.LuaRuntime(*([None] * 11))
    with pytest.raises(TypeError):
        lua.LuaRuntime(no_such_option=1)
    with pytest.raises(TypeError):
        lua.LuaRuntime("UTF-8", encoding="UTF-8")


# -- encodings ---------------------------------------------------------------

@pytest.mark.parametrize("kwargs, text_result, byte_of_e_acute", [
    ({}, "abc", 0xC3),
    ({"encoding": None}, b"abc", 0xC3),
    ({"encoding": "latin-1"}, "abc", 0xE9),
    ({"encoding": bytearray(b"latin-1")}, "abc", 0xE9),
    ({"encoding": "latin-1", "source_encoding": ""}, "abc", 0xE9),
    ({"encoding": "latin-1", "source_encoding": "UTF-8"}, "abc", 0xC3),
    ({"encoding": None, "source_encoding": "latin-1"}, b"abc", 0xE9),
    ({"encoding": "", "source_encoding": None}, None, 0xC3),
    ({"encoding": b"ascii\x00\xff"}, "abc", None),
])
def test_encoding_options(lua, kwargs, text_result, byte_of_e_acute):
    rt = lua.LuaRuntime(**kwargs)
    if byte_of_e_acute is not None:
        assert rt.eval("string.byte('\u00e9')") == byte_of_e_acute
    if text_result is not None:
        assert rt.eval("'abc'") == text_result


def test_encoding_used_for_results(lua):
    rt = lua.LuaRuntime(encoding="latin-1")
    assert rt.eval("string.char(233)") == "\u00e9"
    rt = lua.LuaRuntime(encoding=None)
    assert rt.eval("string.char(233)") == b"\xe9"


@pytest.mark.parametrize("value, exc, message", [
    (5, ValueError, "expected string, got <class 'int'>"),
    (memoryview(b"ascii"), ValueError, "expected string, got <class 'memoryview'>"),
    (b"asc\x80ii", ValueError, NON_ASCII_MSG),
    (bytearray(b"\xff"), ValueError, NON_ASCII_MSG),
    ("\u00e9", UnicodeEncodeError, None),
])
def test_bad_encoding_names(lua, value, exc, message):
    for option in ("encoding", "source_encoding"):
        with pytest.raises(exc) as ei:
            lua.LuaRuntime(**{option: value})
        assert type(ei.value) is exc
        if message is not None:
            assert ei.value.args == (message,)


def test_unknown_codec_is_accepted_until_used(lua):
    rt = lua.LuaRuntime(encoding="no-such-codec")
    with pytest.raises(LookupError):
        rt.eval("1")  # the source encoding follows the string encoding
    rt = lua.LuaRuntime(encoding="no-such-codec", source_encoding="UTF-8")
    assert rt.eval("1") == 1
    with pytest.raises(LookupError):
        rt.eval("'x'")


# -- truth-valued options ----------------------------------------------------

class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("value, registered", [
    (True, True), (False, False), (None, False), ("", False), (Truthy(True), True),
])
def test_register_eval_and_builtins_by_truth(lua, value, registered):
    import builtins
    rt = lua.LuaRuntime(register_eval=value)
    assert rt.eval("python.eval") is (eval if registered else None)
    assert rt.eval("python.builtins") is builtins
    rt = lua.LuaRuntime(register_builtins=value)
    assert rt.eval("python.builtins") is (builtins if registered else None)
    assert rt.eval("python.eval") is eval
    assert rt.eval("python.none") is None


@pytest.mark.parametrize("option", ["register_eval", "unpack_returned_tuples",
                                    "register_builtins"])
def test_failing_truth_test_propagates(lua, option):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError(option)

    with pytest.raises(ZeroDivisionError) as ei:
        lua.LuaRuntime(**{option: Bad()})
    assert ei.value.args == (option,)


@pytest.mark.parametrize("value, spread", [(True, True), (False, False), (None, False), (2, True)])
def test_unpack_returned_tuples(lua, value, spread):
    rt = lua.LuaRuntime(unpack_returned_tuples=value)
    count = rt.eval("select('#', (...)())", lambda: (1, 2, 3))
    assert count == (3 if spread else 1)


# -- attribute hooks -----------------------------------------------------------

def test_attribute_filter_must_be_callable(lua):
    with pytest.raises(ValueError) as ei:
        lua.LuaRuntime(attribute_filter=5)
    assert ei.value.args == ("attribute_filter must be callable",)


def _pair_generator():
    yield getter
    yield setter


@pytest.mark.parametrize("handlers, active", [
    ((getter, setter), True),
    ([getter, setter], True),
    ((getter, None), True),
    ((None, None), False),
    ((), False),
    ("generator", True),
], ids=["tuple", "list", "getter-only", "none-pair", "empty-tuple", "generator"])
def test_accepted_attribute_handlers(lua, handlers, active):
    if handlers == "generator":
        handlers = _pair_generator()

    class Obj:
        foo = "attr"

    rt = lua.LuaRuntime(attribute_handlers=handlers)
    assert rt.eval("(...).foo", Obj()) == ("got-foo" if active else "attr")


@pytest.mark.parametrize("handlers", [
    (getter,),
    (getter, setter, getter),
    5,
    (getter, 5),
    "ab",
    iter([getter]),
], ids=["one", "three", "int", "second-not-callable", "str", "iter-one"])
def test_rejected_attribute_handlers(lua, handlers):
    with pytest.raises(ValueError) as ei:
        lua.LuaRuntime(attribute_handlers=handlers)
    assert ei.value.args == (HANDLERS_MSG,)


def test_attribute_handlers_other_errors_propagate(lua):
    class Exploding:
        def __iter__(self):
            raise KeyError("iteration")

    with pytest.raises(KeyError):
        lua.LuaRuntime(attribute_handlers=Exploding())

    class BadTruth:
        def __bool__(self):
            raise ZeroDivisionError()

    with pytest.raises(ZeroDivisionError):
        lua.LuaRuntime(attribute_handlers=BadTruth())


@pytest.mark.parametrize("handlers", [(getter, None), (None, setter), (getter, setter)])
def test_filter_and_handlers_exclude_each_other(lua, handlers):
    with pytest.raises(ValueError) as ei:
        lua.LuaRuntime(attribute_filter=lambda o, n, s: n, attribute_handlers=handlers)
    assert ei.value.args == (EXCLUSIVE_MSG,)


def test_filter_with_empty_handlers_is_accepted(lua):
    calls = []

    def attr_filter(obj, name, is_setting):
        calls.append((name, is_setting))
        return "real"

    class Obj:
        real = 42

    rt = lua.LuaRuntime(attribute_filter=attr_filter, attribute_handlers=(None, None))
    assert rt.eval("(...).alias", Obj()) == 42
    assert calls == [("alias", False)]


def test_handlers_see_reads_and_writes(lua):
    seen = []

    def get(obj, name):
        seen.append(("get", name))
        return name.upper()

    def put(obj, name, value):
        seen.append(("set", name, value))

    class Obj:
        pass

    rt = lua.LuaRuntime(attribute_handlers=(get, put))
    assert rt.execute("local o = ...; o.bar = 5; return o.foo", Obj()) == "FOO"
    assert seen == [("set", "bar", 5), ("get", "foo")]


# -- overflow handler ------------------------------------------------------------

REGISTRY_HANDLER = "debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION"


def test_overflow_handler_must_be_callable(lua):
    with pytest.raises(ValueError) as ei:
        lua.LuaRuntime(overflow_handler=5)
    assert ei.value.args == ("overflow_handler must be callable",)


def test_overflow_handler_from_constructor(lua):
    rt = lua.LuaRuntime(overflow_handler=overflow)
    assert rt.eval(REGISTRY_HANDLER) is overflow
    assert rt.eval("...", 2**64) == "overflowed"


def test_set_overflow_handler(rt, lua):
    assert rt.set_overflow_handler(overflow) is None
    assert rt.eval(REGISTRY_HANDLER) is overflow
    rt.set_overflow_handler(overflow_handler=None)
    assert rt.eval(REGISTRY_HANDLER) is None
    with pytest.raises(OverflowError):
        rt.eval("...", 2**64)


def test_set_overflow_handler_rejects_non_callable(rt):
    rt.set_overflow_handler(overflow)
    with pytest.raises(ValueError) as ei:
        rt.set_overflow_handler(5)
    assert ei.value.args == ("overflow_handler must be callable",)
    assert rt.eval(REGISTRY_HANDLER) is overflow


def test_set_overflow_handler_signature(rt):
    with pytest.raises(TypeError):
        rt.set_overflow_handler()
    with pytest.raises(TypeError):
        rt.set_overflow_handler(None, None)
    with pytest.raises(TypeError):
        rt.set_overflow_handler(handler=None)


def test_lua_function_as_overflow_handler(rt):
    fn = rt.eval("function(n) return 'from lua' end")
    rt.set_overflow_handler(fn)
    assert rt.eval("type(%s)" % REGISTRY_HANDLER) == "function"
    assert rt.eval("...", 2**70) == "from lua"


def test_overflow_handler_from_other_runtime(lua, rt):
    rt.set_overflow_handler(overflow)
    other = lua.LuaRuntime().eval("function(n) return 0 end")
    with pytest.raises(lua.LuaError) as ei:
        rt.set_overflow_handler(other)
    assert ei.value.args == ("cannot mix objects from different Lua runtimes",)
    assert rt.eval(REGISTRY_HANDLER) is overflow


def test_set_overflow_handler_doc(lua):
    assert lua.LuaRuntime.set_overflow_handler.__doc__ == (
        "LuaRuntime.set_overflow_handler(self, overflow_handler)\n\n"
        "Set the overflow handler function that is called on failures to pass "
        "large numbers to Lua."
    )


def test_subclass_override_is_called_once(lua):
    calls = []

    class Runtime(lua.LuaRuntime):
        def set_overflow_handler(self, handler):
            # The python module is already there when this runs.
            calls.append((handler, self.eval("type(python)")))
            super().set_overflow_handler(handler)

    Runtime()
    assert calls == [(None, "table")]
    del calls[:]
    rt = Runtime(overflow_handler=overflow)
    assert calls == [(overflow, "table")]
    assert rt.eval(REGISTRY_HANDLER) is overflow


def test_subclass_override_that_ignores_the_handler(lua):
    class Runtime(lua.LuaRuntime):
        def set_overflow_handler(self, handler):
            return "ignored"

    rt = Runtime(overflow_handler=overflow)
    assert rt.eval(REGISTRY_HANDLER) is None


def test_subclass_override_failure_fails_construction(lua):
    class Runtime(lua.LuaRuntime):
        def set_overflow_handler(self, handler):
            raise KeyError("override")

    with pytest.raises(KeyError) as ei:
        Runtime()
    assert ei.value.args == ("override",)


def test_override_runs_before_memory_baseline(lua, module_name):
    class Runtime(lua.LuaRuntime):
        def set_overflow_handler(self, handler):
            super().set_overflow_handler(handler)
            self.execute("big = string.rep('x', 200000)")

    if not module_name in COUNTING_ALLOCATOR:
        with pytest.raises(lua.LuaError):
            Runtime(max_memory=0)
        return
    rt = Runtime(max_memory=0)
    assert rt.get_memory_used() < 100000 < rt.get_memory_used(total=True)


def test_subclass_init_receives_the_arguments(lua):
    seen = []

    class Runtime(lua.LuaRuntime):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    rt = Runtime(None, register_eval=False)
    assert seen == [((None,), {"register_eval": False})]
    assert rt.eval("'x'") == b"x"
    assert rt.eval("python.eval") is None


# -- memory options ---------------------------------------------------------------

class Comparable:
    """Passes the comparison with 0 and converts to the given int (if any)."""

    def __init__(self, as_int=None):
        self.as_int = as_int

    def __gt__(self, other):
        return True

    def __lt__(self, other):
        return False

    def __int__(self):
        if self.as_int is None:
            raise TypeError("no int")
        return self.as_int


class NoInt:
    def __gt__(self, other):
        return True

    def __lt__(self, other):
        return False


@pytest.mark.parametrize("max_memory, limit", [
    (0, 0), (-5, 0), (1000, 1000), (1000.9, 1000), (True, 1), (Comparable(777), 777),
])
def test_max_memory_values(lua, module_name, max_memory, limit):
    if not module_name in COUNTING_ALLOCATOR:
        with pytest.raises(lua.LuaError):
            lua.LuaRuntime(max_memory=max_memory)
        return
    rt = lua.LuaRuntime(max_memory=max_memory)
    assert rt.get_max_memory() == limit
    assert rt.get_memory_used() == 0


@pytest.mark.parametrize("max_memory, exc, message", [
    ("1000", TypeError, None),
    (object(), TypeError, None),
    (NoInt(), TypeError, "an integer is required"),
    (Comparable(-3), OverflowError, "can't convert negative value to size_t"),
    (2**64, OverflowError, None),
])
def test_bad_max_memory(lua, module_name, max_memory, exc, message):
    if not module_name in COUNTING_ALLOCATOR:
        exc, message = lua.LuaError, INIT_FAILED  # the state is made first
    with pytest.raises(exc) as ei:
        lua.LuaRuntime(max_memory=max_memory)
    if message is not None:
        assert ei.value.args == (message,)


@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1, True, 7.9, Comparable(3)])
def test_string_hash_seed_accepted(lua, module_name, seed):
    if not module_name in COUNTING_ALLOCATOR:
        with pytest.raises(lua.LuaError) as ei:
            lua.LuaRuntime(string_hash_seed=seed)
        assert ei.value.args == (INIT_FAILED,)
        return
    rt = lua.LuaRuntime(string_hash_seed=seed)
    assert rt.eval("'a' .. 'b'") == "ab"
    # A seed alone turns on counting without a limit.
    assert rt.get_max_memory() == 0
    assert rt.get_memory_used() == rt.get_memory_used(total=True) > 0


@pytest.mark.parametrize("seed, exc, message", [
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    (2**64, OverflowError, "value too large to convert to unsigned int"),
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    ("1", TypeError, "an integer is required"),
    (object(), TypeError, "an integer is required"),
])
def test_bad_string_hash_seed(lua, seed, exc, message):
    # Checked before any Lua state exists, so the same on every build.
    with pytest.raises(exc) as ei:
        lua.LuaRuntime(string_hash_seed=seed)
    assert type(ei.value) is exc
    assert ei.value.args == (message,)


# -- teardown -------------------------------------------------------------------------

def test_destroying_runtime_releases_wrapped_objects(lua):
    class Obj:
        pass

    rt = lua.LuaRuntime()
    obj = Obj()
    ref = weakref.ref(obj)
    rt.execute("keep = ...", obj)
    del obj
    gc.collect()
    assert ref() is not None  # Lua still holds it
    del rt
    gc.collect()
    assert ref() is None


def test_failed_construction_releases_wrapped_objects(lua):
    class Obj:
        pass

    holder = {}

    class Runtime(lua.LuaRuntime):
        def set_overflow_handler(self, handler):
            obj = Obj()
            holder["ref"] = weakref.ref(obj)
            self.execute("keep = ...", obj)
            raise KeyError("fail")

    with pytest.raises(KeyError):
        Runtime()
    gc.collect()
    assert holder["ref"]() is None


def test_many_runtimes(lua):
    for _ in range(50):
        rt = lua.LuaRuntime()
        assert rt.eval("1") == 1
    del rt
    gc.collect()
