"""Lua tables as named arguments: unpacks_lua_table and unpacks_lua_table_method."""
import functools

import pytest

OUT_OF_RANGE = "table index out of range"
BAD_KEY = "table key is neither an integer nor a string"


def record(*args, **kwargs):
    """Example function: returns what it was called with."""
    return args, kwargs


@pytest.fixture
def decorated(lua):
    return lua.unpacks_lua_table(record)


@pytest.fixture
def call_from_lua(rt, decorated):
    """Run the Lua call `call` with f being the decorated function."""
    def run(call):
        return rt.eval("function(f) return %s end" % call)(decorated)
    return run


@pytest.mark.parametrize("call, args, kwargs", [
    ("f{1, 2, x=3}", (1, 2), {"x": 3}),
    ("f{x=1, y=2}", (), {"x": 1, "y": 2}),
    ("f{}", (), {}),
    ("f(1, 2)", (1, 2), {}),
    ("f()", (), {}),
    ("f{1, 2, nil}", (1, 2), {}),
    ("f{'a', {}, b=true}", ("a", "TABLE"), {"b": True}),
    ("f{[1]=10, [2]=20}", (10, 20), {}),
    ("f{[1.0]=10}", (10,), {}),
    ("f{python.none, 2}", (None, 2), {}),
])
def test_calls_from_lua(call_from_lua, call, args, kwargs):
    got_args, got_kwargs = call_from_lua(call)
    got_args = tuple("TABLE" if type(a).__name__ == "_LuaTable" else a
                     for a in got_args)
    assert got_args == args
    assert got_kwargs == kwargs


def test_table_and_other_argument_pass_unchanged(call_from_lua):
    args, kwargs = call_from_lua("f({1, x=2}, 1)")
    assert kwargs == {}
    assert len(args) == 2
    assert type(args[0]).__name__ == "_LuaTable"
    assert args[0][1] == 1 and args[0].x == 2
    assert args[1] == 1


@pytest.mark.parametrize("call, exception, message", [
    ("f{[0]=1}", IndexError, OUT_OF_RANGE),
    ("f{[-1]=1}", IndexError, OUT_OF_RANGE),
    ("f{1, [5]=1}", IndexError, OUT_OF_RANGE),
    ("f{[1.5]=1}", TypeError, BAD_KEY),
    ("f{[true]=1}", TypeError, BAD_KEY),
    ("f{[{}]=1}", TypeError, BAD_KEY),
    ("f{[print]=1}", TypeError, BAD_KEY),
])
def test_bad_keys(call_from_lua, call, exception, message):
    with pytest.raises(exception) as exc:
        call_from_lua(call)
    assert type(exc.value) is exception
    assert str(exc.value) == message


def test_keys_given_from_python(rt, decorated):
    # a wrapped Python object as key counts by its own type
    call = rt.eval("function(f, k) local t = {} t[k] = 'v' return f(t) end")
    assert call(decorated, 1) == (("v",), {})
    assert call(decorated, "name") == ((), {"name": "v"})
    with pytest.raises(TypeError) as exc:
        call(decorated, (1,))
    assert str(exc.value) == BAD_KEY


def test_encoding_none(lua):
    rt = lua.LuaRuntime(encoding=None)
    f = lua.unpacks_lua_table(record)
    assert rt.eval("function(f) return f{x='a', 'b'} end")(f) == ((b"b",), {"x": b"a"})


def test_invalid_string_key(rt, lua, decorated):
    with pytest.raises(UnicodeDecodeError):
        rt.eval("function(f) return f{['\\255'] = 1} end")(decorated)
    assert rt.eval("1 + 1") == 2


def test_metamethods_are_ignored(rt, decorated):
    t = rt.eval("""setmetatable({1, y=2}, {
        __len = function() return 5 end,
        __index = function() return 'x' end,
        __pairs = function() error('not used') end})""")
    assert decorated(t) == ((1,), {"y": 2})


# ---- called from Python ---------------------------------------------------------

def test_called_from_python_with_a_table(rt, decorated):
    assert decorated(rt.table(1, 2, x=3)) == ((1, 2), {"x": 3})


def test_called_from_python_without_a_table(rt, decorated):
    t = rt.table(1)
    assert decorated(1, 2) == ((1, 2), {})
    assert decorated() == ((), {})
    assert decorated([1]) == (([1],), {})
    args, kwargs = decorated(t, 1)
    assert args[0] is t and kwargs == {}


def test_wrapper_refuses_keywords(decorated):
    with pytest.raises(TypeError) as exc:
        decorated(x=1)
    assert str(exc.value) == "wrapper() got an unexpected keyword argument 'x'"
    with pytest.raises(TypeError) as exc:
        decorated(1, y=2)
    assert str(exc.value) == "wrapper() got an unexpected keyword argument 'y'"


def test_python_args_with_keywords_reaches_wrapper(rt, decorated):
    call = rt.eval("function(f) return f(python.args{1, x=2}) end")
    with pytest.raises(TypeError) as exc:
        call(decorated)
    assert str(exc.value) == "wrapper() got an unexpected keyword argument 'x'"
    assert rt.eval("function(f) return f(python.args{1, 2}) end")(decorated) == ((1, 2), {})


def test_exception_of_decorated_function_passes_unchanged(rt, lua):
    error = LookupError("inner")

    @lua.unpacks_lua_table
    def fail(**kwargs):
        raise error

    with pytest.raises(LookupError) as exc:
        rt.eval("function(f) f{x=1} end")(fail)
    assert exc.value is error


def test_runtime_usable_after_failure(rt, decorated):
    t = rt.eval("{[0] = 1}")
    with pytest.raises(IndexError):
        decorated(t)
    # the lock was released and the stack is clean
    assert rt.eval("1 + 1") == 2
    assert decorated(rt.table(5)) == ((5,), {})


# ---- methods ----------------------------------------------------------------------

@pytest.fixture
def Obj(lua):
    class Obj:
        @lua.unpacks_lua_table_method
        def method(self, *args, **kwargs):
            """Method docstring."""
            return self, args, kwargs

        @lua.unpacks_lua_table
        def plain(self, *args, **kwargs):
            return self, args, kwargs

    return Obj


@pytest.mark.parametrize("call", ["o:method{1, x=2}", "o.method{1, x=2}"])
def test_method_from_lua(rt, Obj, call):
    o = Obj()
    assert rt.eval("function(o) return %s end" % call)(o) == (o, (1,), {"x": 2})


def test_method_from_lua_with_plain_decorator(rt, Obj):
    o = Obj()
    self, args, kwargs = rt.eval("function(o) return o:plain{1, x=2} end")(o)
    assert self is o and kwargs == {}
    assert len(args) == 1 and type(args[0]).__name__ == "_LuaTable"


def test_method_from_python(rt, Obj):
    o = Obj()
    assert o.method(rt.table(1, x=2)) == (o, (1,), {"x": 2})
    assert o.method(1, 2) == (o, (1, 2), {})
    assert Obj.method(o, rt.table(3)) == (o, (3,), {})
    assert Obj.method(self=o) == (o, (), {})


def test_method_wrapper_argument_errors(Obj):
    o = Obj()
    with pytest.raises(TypeError) as exc:
        o.method(x=1)
    assert str(exc.value) == "wrapper() got an unexpected keyword argument 'x'"
    with pytest.raises(TypeError) as exc:
        Obj.method()
    assert "wrapper()" in str(exc.value)


# ---- the decorators themselves ----------------------------------------------------

@pytest.mark.parametrize("decorator", ["unpacks_lua_table", "unpacks_lua_table_method"])
def test_wraps_metadata(lua, decorator):
    def example(a, b=1):
        """Example docstring."""

    wrapper = getattr(lua, decorator)(example)
    assert wrapper is not example
    for attr in functools.WRAPPER_ASSIGNMENTS:
        if hasattr(example, attr):
            assert getattr(wrapper, attr) == getattr(example, attr), attr
    assert wrapper.__name__ == "example"
    assert wrapper.__doc__ == "Example docstring."
    assert wrapper.__wrapped__ is example


@pytest.mark.parametrize("decorator, argname", [
    ("unpacks_lua_table", "func"),
    ("unpacks_lua_table_method", "meth"),
])
def test_decorator_arguments(lua, decorator, argname):
    deco = getattr(lua, decorator)
    wrapper = deco(**{argname: record})
    assert wrapper.__wrapped__ is record
    with pytest.raises(TypeError):
        deco()
    with pytest.raises(TypeError):
        deco(record, record)


def test_decorators_are_exported(lua):
    assert "unpacks_lua_table" in lua.__all__
    assert "unpacks_lua_table_method" in lua.__all__


def test_unpacks_lua_table_docstring(lua):
    assert lua.unpacks_lua_table.__doc__.rstrip().split("\n") == [
        "unpacks_lua_table(func)",
        "",
        "A decorator to make the decorated function receive kwargs",
        "when it is called from Lua with a single Lua table argument.",
        "",
        "Python functions wrapped in this decorator can be called from Lua code",
        "as ``func(foo, bar)``, ``func{foo=foo, bar=bar}`` and ``func{foo, bar=bar}``.",
        "",
        "WARNING: avoid using this decorator for functions where the",
        "first argument can be a Lua table.",
        "",
        "WARNING: be careful with ``nil`` values.  Depending on the context,",
        'passing ``nil`` as a parameter can mean either "omit a parameter"',
        'or "pass None".  This even depends on the Lua version.  It is',
        "possible to use ``python.none`` instead of ``nil`` to pass None values",
        "robustly.",
    ]


def test_unpacks_lua_table_method_docstring(lua):
    assert lua.unpacks_lua_table_method.__doc__.rstrip().split("\n") == [
        "unpacks_lua_table_method(meth)",
        "",
        "This is :func:`unpacks_lua_table` for methods",
        "(i.e. it knows about the 'self' argument).",
    ]
