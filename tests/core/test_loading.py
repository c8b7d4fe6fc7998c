"""eval, execute, compile and require: loading Lua code and running it."""
import pytest

import finalisers

LOAD_PREFIX = "error loading code: "
NON_ASCII_MSG = "byte string input has unknown encoding, only ASCII is allowed"

# Lua 5.2 and later honour the load mode; Lua 5.1 and LuaJIT load both kinds.
MODE_ENFORCED = {
    "lua55": True, "lua54": True, "lua53": True, "lua52": True,
    "lua51": False, "luajit21": False, "luajit20": False,
}

# What Lua's require returns besides the module when it loads one from
# package.preload (only Lua 5.4 and later return the loader data).
PRELOAD_EXTRA = {
    "lua55": ":preload:", "lua54": ":preload:", "lua53": None, "lua52": None,
    "lua51": None, "luajit21": None, "luajit20": None,
}


def lua_load_error(rt, code, chunkname, mode=None):
    """The message Lua itself gives when loading code fails."""
    if mode is None:
        return rt.eval("select(2, (loadstring or load)(...))", code, chunkname)
    return rt.eval("select(2, load(...))", code, chunkname, mode)


# -- eval and execute ----------------------------------------------------------

@pytest.mark.parametrize("code, args, expected", [
    ("1+1", (), 2),
    ("1, 2", (), (1, 2)),
    ("...", (1, 2), (1, 2)),
    ("...", (), None),
    ("", (), None),
    ("'abc'", (), "abc"),
    ("select('#', ...)", (None, None, None), 3),
    (b"1+2", (), 3),
    (bytearray(b"2+2"), (), 4),
])
def test_eval(rt, code, args, expected):
    assert rt.eval(code, *args) == expected


@pytest.mark.parametrize("code, args, expected", [
    ("return 1", (), 1),
    ("x = 1", (), None),
    ("return", (), None),
    ("return ...", ("a", "b"), ("a", "b")),
    ("local a, b = ...; return b, a", (1, 2), (2, 1)),
    (b"return 'bytes'", (), "bytes"),
])
def test_execute(rt, code, args, expected):
    assert rt.execute(code, *args) == expected


def test_execute_sets_globals(rt):
    assert rt.execute("x = 1") is None
    assert rt.eval("x") == 1


def test_code_by_keyword(rt):
    assert rt.eval(lua_code="6*7") == 42
    assert rt.execute(lua_code="return 6*7") == 42
    assert rt.compile(lua_code="return 6*7")() == 42


@pytest.mark.parametrize("method", ["eval", "execute"])
def test_bad_call_signatures(rt, method):
    fn = getattr(rt, method)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn("1", unknown=1)
    with pytest.raises(TypeError):
        fn("1", lua_code="1")


def test_bytes_code_is_not_reencoded(lua):
    rt = lua.LuaRuntime(encoding=None)
    assert rt.execute(b"return '\xe9'") == b"\xe9"
    rt = lua.LuaRuntime(source_encoding="latin-1")
    # bytes bypass the source encoding, str goes through it
    assert rt.execute(b"return string.byte('\xc3\xa9', 1, -1)") == (0xC3, 0xA9)
    assert rt.execute("return string.byte('\u00e9', 1, -1)") == 0xE9


def test_code_with_zero_bytes_is_loaded_whole(lua):
    rt = lua.LuaRuntime(encoding=None)
    assert rt.execute(b"return 'a\x00b'") == b"a\x00b"
    # Cut at the zero byte, this would be an unfinished long comment.
    assert rt.execute(b"return 1 --[[\x00]] + 1") == 2
    assert rt.execute("return 1 --[[\x00]] + 1") == 2


def test_source_encoding_failure(lua):
    rt = lua.LuaRuntime(source_encoding="ascii")
    with pytest.raises(UnicodeEncodeError):
        rt.eval("'\u00e9'")
    with pytest.raises(UnicodeEncodeError):
        rt.compile("return '\u00e9'")
    assert rt.eval("'abc'") == "abc"


@pytest.mark.parametrize("bad, type_text", [
    (5, "<class 'int'>"),
    (None, "<class 'NoneType'>"),
    (memoryview(b"1"), "<class 'memoryview'>"),
])
def test_code_of_wrong_type(rt, bad, type_text):
    for method in (rt.eval, rt.execute, rt.compile):
        with pytest.raises(TypeError) as ei:
            method(bad)
        assert ei.value.args == ("Expected string, got " + type_text,)


@pytest.mark.parametrize("method", ["eval", "execute", "compile"])
def test_name_of_wrong_type(rt, method):
    with pytest.raises(TypeError) as ei:
        getattr(rt, method)("1", name=5)
    assert ei.value.args == ("Expected string, got <class 'int'>",)


class BytesName(bytes):
    pass


@pytest.mark.parametrize("method", ["eval", "execute"])
def test_name_of_bytes_subclass_refused_by_eval_and_execute(rt, method):
    with pytest.raises(TypeError):
        getattr(rt, method)("1", name=BytesName(b"chunk"))


def test_name_of_bytes_subclass_accepted_by_compile(lua, rt):
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.compile("x =", name=BytesName(b"chunk"))
    assert ei.value.args == (lua_load_error(rt, "x =", "chunk"),)


def test_argument_checks_in_order(rt):
    # eval and execute check the mode before the code, compile the code first
    with pytest.raises(ValueError) as ei:
        rt.eval(5, mode=5)
    assert ei.value.args == ("expected string, got <class 'int'>",)
    with pytest.raises(TypeError) as ei:
        rt.compile(5, mode=5)
    assert ei.value.args == ("Expected string, got <class 'int'>",)


# -- load failures ----------------------------------------------------------------

def test_eval_of_statement_is_syntax_error(lua, rt):
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.eval("x = 1")
    message = ei.value.args[0]
    assert ei.value.args == (LOAD_PREFIX + lua_load_error(rt, "return x = 1", "<python>"),)
    assert message.startswith(LOAD_PREFIX + '[string "<python>"]:1:')
    assert isinstance(ei.value, lua.LuaError)


@pytest.mark.parametrize("name, shown", [
    (None, '[string "<python>"]:1:'),
    ("chunk", '[string "chunk"]:1:'),
    (b"chunk", '[string "chunk"]:1:'),
    ("=custom", "custom:1:"),
    ("@file.lua", "file.lua:1:"),
])
def test_chunk_name_in_load_errors(lua, rt, name, shown):
    lua_name = "<python>" if name is None else name
    if isinstance(lua_name, bytes):
        lua_name = lua_name.decode()
    expected = lua_load_error(rt, "x =", lua_name)
    assert expected.startswith(shown)
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.execute("x =", name=name)
    assert ei.value.args == (LOAD_PREFIX + expected,)
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.compile("x =", name=name)
    assert ei.value.args == (expected,)


@pytest.mark.parametrize("name", [None, "chunk"])
def test_chunk_name_in_runtime_errors(lua, rt, name):
    rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("\nerror('bad')", name=name)
    shown = '[string "%s"]' % ("<python>" if name is None else name)
    assert ei.value.args == (shown + ":2: bad",)


@pytest.mark.parametrize("kwargs, shown", [
    # chunk names go through the source encoding, messages come back
    # through the string encoding
    ({"encoding": "latin-1", "source_encoding": "UTF-8"}, "\xc3\xa9"),
    ({"encoding": "UTF-8", "source_encoding": "latin-1"}, "\xe9"),
    ({"encoding": "UTF-8"}, "\u00e9"),
])
def test_chunk_name_encoding(lua, kwargs, shown):
    rt = lua.LuaRuntime(**kwargs)
    rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error('bad')", name="=\u00e9")
    assert ei.value.args == (shown + ":1: bad",)


def test_chunk_name_cut_at_zero_byte(lua, rt):
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.execute("x =", name="abc\x00def")
    assert ei.value.args == (LOAD_PREFIX + lua_load_error(rt, "x =", "abc"),)


def test_load_message_decoding_differs_between_eval_and_compile(lua, rt):
    # A chunk name that is not UTF-8 ends up inside Lua's message.
    # eval/execute fall back to latin-1; compile decodes strictly.
    rt_bytes = lua.LuaRuntime(encoding=None)
    raw = rt_bytes.eval("select(2, (loadstring or load)('x =', '\\255'))")
    assert b"\xff" in raw
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.execute("x =", name=b"\xff")
    assert ei.value.args == (LOAD_PREFIX + raw.decode("latin-1"),)
    with pytest.raises(UnicodeDecodeError):
        rt.compile("x =", name=b"\xff")
    # Without an encoding, compile keeps the message as bytes.
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt_bytes.compile("x =", name=b"\xff")
    assert ei.value.args == (raw,)
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt_bytes.execute("x =", name=b"\xff")
    assert ei.value.args == (LOAD_PREFIX + raw.decode("latin-1"),)


def test_memory_marker_in_load_errors(lua, rt):
    # eval/execute test for "not enough memory" at the start of the message,
    # compile anywhere in it.
    msg_start = lua_load_error(rt, "x =", "=not enough memory")
    msg_inside = lua_load_error(rt, "x =", "not enough memory")
    assert msg_start.startswith("not enough memory")
    assert not msg_inside.startswith("not enough memory")

    with pytest.raises(lua.LuaMemoryError) as ei:
        rt.execute("x =", name="=not enough memory")
    assert ei.value.args == (msg_start,)

    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.execute("x =", name="not enough memory")
    assert type(ei.value) is lua.LuaSyntaxError
    assert ei.value.args == (LOAD_PREFIX + msg_inside,)

    with pytest.raises(lua.LuaMemoryError) as ei:
        rt.compile("x =", name="not enough memory")
    assert ei.value.args == (msg_inside,)


# -- a callback's exception while code loads ------------------------------------------

class FromFinaliser(Exception):
    pass


def fail():
    raise FromFinaliser("raised by a finaliser's callback")


LOADS = {
    "eval": lambda rt: rt.eval("1"),
    "execute": lambda rt: rt.execute("return 1"),
    "compile": lambda rt: rt.compile("return 1"),
}

def raised_by(load, rt):
    try:
        load(rt)
    except Exception as exc:
        return exc
    return None


# Where the load runs: from Python, or from a callback inside a call whose
# message handler Lua code replaced.  Each gives what the load raised.
LOAD_PLACES = {
    "top level": lambda rt, load: raised_by(load, rt),
    "inside a handled call": lambda rt, load: rt.execute(
        "debug.traceback = function(m) return 'handled: ' .. tostring(m) end"
        "; return (...)()", lambda: raised_by(load, rt)),
}


@pytest.mark.parametrize("place", list(LOAD_PLACES))
@pytest.mark.parametrize("method", list(LOADS))
def test_callback_exception_while_loading(lua, module_name, method, place):
    # A finaliser that the load's allocations run calls Python code that
    # raises: the load fails with that exception, as a call would.
    rt = lua.LuaRuntime()
    load = LOADS[method]

    arm = finalisers.pending(rt, fail)

    def armed_load(rt):
        arm()
        return load(rt)

    exc = LOAD_PLACES[place](rt, armed_load)
    if module_name in finalisers.ERRORS_RAISED_WHERE_RUN:
        assert isinstance(exc, FromFinaliser), repr(exc)
    else:
        assert exc is None or isinstance(exc, FromFinaliser), repr(exc)
    assert rt.eval("1 + 1") == 2
    # A finaliser left pending runs when the runtime closes, and Lua 5.5
    # warns of its error on stderr: the runtime closes within the test.
    del rt, exc


# -- load mode -----------------------------------------------------------------------

@pytest.fixture
def dumped(lua):
    blob = lua.LuaRuntime(encoding=None).eval("string.dump(function() return 42 end)")
    assert isinstance(blob, bytes) and blob[:1] == b"\x1b"
    return blob


@pytest.mark.parametrize("mode", ["t", b"t", bytearray(b"t")])
def test_binary_chunk_with_text_mode(lua, module_name, rt, dumped, mode):
    if not MODE_ENFORCED[module_name]:
        assert rt.execute(dumped, mode=mode) == 42
        assert rt.compile(dumped, mode=mode)() == 42
        return
    lua_msg = rt_bytes_load_error(lua, dumped, "t")
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.execute(dumped, mode=mode)
    assert ei.value.args == (LOAD_PREFIX + lua_msg,)
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.compile(dumped, mode=mode)
    assert ei.value.args == (lua_msg,)


def rt_bytes_load_error(lua, code, mode):
    rt = lua.LuaRuntime(encoding=None)
    return rt.eval("select(2, load(...))", code, b"<python>", mode.encode()).decode("latin-1")


@pytest.mark.parametrize("mode", [None, "b", "bt", "tb"])
def test_binary_chunk_allowed(rt, dumped, mode):
    assert rt.execute(dumped, mode=mode) == 42
    assert rt.compile(dumped, mode=mode)() == 42


def test_text_chunk_with_binary_mode(lua, module_name, rt):
    if not MODE_ENFORCED[module_name]:
        assert rt.eval("42", mode="b") == 42
        assert rt.execute("return 42", mode="b") == 42
        return
    lua_msg = lua_load_error(rt, "return 42", "<python>", "b")
    for call in (lambda: rt.eval("42", mode="b"),
                 lambda: rt.execute("return 42", mode="b")):
        with pytest.raises(lua.LuaSyntaxError) as ei:
            call()
        assert ei.value.args == (LOAD_PREFIX + lua_msg,)
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.compile("return 42", mode="b")
    assert ei.value.args == (lua_msg,)


@pytest.mark.parametrize("mode", ["t", "bt", b"t"])
def test_text_chunk_allowed(rt, mode):
    assert rt.eval("42", mode=mode) == 42
    assert rt.execute("return 42", mode=mode) == 42
    assert rt.compile("return 42", mode=mode)() == 42


@pytest.mark.parametrize("mode, exc, message", [
    (5, ValueError, "expected string, got <class 'int'>"),
    (1.5, ValueError, "expected string, got <class 'float'>"),
    (b"\xff", ValueError, NON_ASCII_MSG),
    (bytearray(b"t\x80"), ValueError, NON_ASCII_MSG),
    ("\u00e9", UnicodeEncodeError, None),
])
def test_bad_mode(rt, mode, exc, message):
    # Checked on every build, also where Lua ignores the mode.
    for call in (lambda: rt.eval("1", mode=mode),
                 lambda: rt.execute("return 1", mode=mode),
                 lambda: rt.compile("return 1", mode=mode)):
        with pytest.raises(exc) as ei:
            call()
        assert type(ei.value) is exc
        if message is not None:
            assert ei.value.args == (message,)


# -- compile -----------------------------------------------------------------------------

def test_compile_returns_callable_function(lua, module_name, rt):
    fn = rt.compile("return ...")
    assert type(fn).__name__ == "_LuaFunction"
    assert type(fn).__module__ == "ketro." + module_name
    assert fn(1, 2) == (1, 2)
    assert fn() is None
    assert fn("x") == "x"
    assert rt.compile(b"return 7", "name", "t")() == 7


def test_compile_does_not_run_code(rt):
    fn = rt.compile("counter = (counter or 0) + 1; return counter")
    assert rt.eval("counter") is None
    assert fn() == 1
    assert fn() == 2


def test_compile_syntax_error_has_no_prefix(lua, rt):
    with pytest.raises(lua.LuaSyntaxError) as ei:
        rt.compile("x =")
    assert ei.value.args == (lua_load_error(rt, "x =", "<python>"),)
    assert not ei.value.args[0].startswith(LOAD_PREFIX)


def test_compile_runtime_error(lua, rt):
    fn = rt.compile("error('from compiled', 0)")
    rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaError) as ei:
        fn()
    assert ei.value.args == ("from compiled",)


# -- require -------------------------------------------------------------------------------

@pytest.mark.parametrize("name", [5, None, 5.0, bytearray(b"string"), ["string"]])
def test_require_needs_a_string(rt, name):
    with pytest.raises(TypeError) as ei:
        rt.require(name)
    assert ei.value.args == ("modulename must be a string",)


@pytest.mark.parametrize("call", [
    lambda rt: rt.require("string"),
    lambda rt: rt.require(b"string"),
    lambda rt: rt.require(modulename="string"),
], ids=["str", "bytes", "keyword"])
def test_require_loaded_library(lua, rt, call):
    result = call(rt)
    assert not isinstance(result, tuple)
    assert lua.lua_type(result) == "table"
    assert rt.eval("(...) == string", result) is True


def test_require_python_module(rt):
    assert rt.eval("(...) == python", rt.require("python")) is True
    assert rt.eval("package.loaded.python == python") is True


def test_require_fresh_module(lua, module_name, rt):
    rt.execute("package.preload.mymod = function(name) return {name = name} end")
    first = rt.require("mymod")
    extra = PRELOAD_EXTRA[module_name]
    if extra is None:
        module = first
        assert not isinstance(first, tuple)
    else:
        assert isinstance(first, tuple) and len(first) == 2
        module, data = first
        assert data == extra
    assert rt.eval("(...) == package.loaded.mymod", module) is True
    assert rt.eval("package.loaded.mymod.name") == "mymod"
    again = rt.require("mymod")
    assert not isinstance(again, tuple)
    assert rt.eval("(...) == package.loaded.mymod", again) is True


def test_require_missing_module(lua, rt):
    with pytest.raises(lua.LuaError) as ei:
        rt.require("no_such_module_xyz")
    assert type(ei.value) is lua.LuaError
    assert ei.value.args[0].startswith("module 'no_such_module_xyz' not found:")


def test_require_undefined(lua, rt):
    rt.execute("require = nil")
    for name in ("string", "anything"):
        with pytest.raises(lua.LuaError) as ei:
            rt.require(name)
        assert type(ei.value) is lua.LuaError
        assert ei.value.args == ("require is not defined",)


def test_require_not_callable(lua, rt):
    rt.execute("require = 5")
    with pytest.raises(lua.LuaError) as ei:
        rt.require("string")
    assert type(ei.value) is lua.LuaError
    assert ei.value.args != ("require is not defined",)


def test_require_replaced_by_lua_function(rt):
    rt.execute("require = function(name) return 'custom ' .. name, 2 end")
    assert rt.require("x") == ("custom x", 2)


def test_require_without_string_encoding(lua):
    rt = lua.LuaRuntime(encoding=None)
    assert rt.eval("(...) == string", rt.require(b"string")) is True
    with pytest.raises(lua.LuaError):
        rt.require("string")  # a str travels as a wrapped object


def test_require_signature(rt):
    with pytest.raises(TypeError):
        rt.require()
    with pytest.raises(TypeError):
        rt.require("a", "b")


# -- documentation ------------------------------------------------------------------------

@pytest.mark.parametrize("method, sentence", [
    ("eval", "Evaluate a Lua expression passed in a string."),
    ("execute", "Execute a Lua program passed in a string."),
    ("compile", "Compile a Lua program into a callable Lua function."),
    ("require", "Load a Lua library into the runtime."),
])
def test_method_docs(lua, method, sentence):
    doc = getattr(lua.LuaRuntime, method).__doc__
    assert doc.startswith("LuaRuntime.%s(self" % method)
    assert doc.split("\n")[1] == ""
    assert sentence in doc
