"""Lua errors as Python exceptions: classes, messages, decoding, traceback
order, and Python exceptions that travel through Lua."""
import traceback

import pytest

HEADER = "stack traceback:"

# The line Lua writes for frames it skipped through tail calls.
TAIL_MARKER = {
    "lua55": "\t(...tail calls...)",
    "lua54": "\t(...tail calls...)",
    "lua53": "\t(...tail calls...)",
    "lua52": "\t(...tail calls...)",
    "lua51": "\t(tail call): ?",
    "luajit21": None,
    "luajit20": None,
}


def is_frame(line):
    rest = line.lstrip()
    return len(rest) < len(line) and rest.startswith("[")


@pytest.fixture
def saving_rt(rt):
    """A runtime whose message handler still is Lua's debug.traceback but
    also keeps the text it produced in the global SAVED."""
    rt.execute("""
        local orig = debug.traceback
        debug.traceback = function(msg)
            -- level 2 skips this wrapper: same frames as Lua's own handler
            local text = orig(msg, 2)
            SAVED = text
            return text
        end
    """)
    return rt


def test_runtime_error_traceback_outermost_first(lua, saving_rt):
    rt = saving_rt
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("local function fail()\n  error('boom')\nend\nfail()\nreturn 1\n")
    assert type(ei.value) is lua.LuaError
    saved = rt.eval("SAVED").split("\n")
    message = ei.value.args[0]
    assert len(ei.value.args) == 1

    # What Lua wrote: innermost first, the error function itself on top.
    assert saved[0] == '[string "<python>"]:2: boom'
    assert saved[1] == HEADER
    frames = saved[2:]
    assert len(frames) >= 3
    assert all(is_frame(f) for f in frames), frames
    assert frames[0].startswith("\t[C]:") and "error" in frames[0]
    assert '[string "<python>"]:2:' in frames[1]
    assert '[string "<python>"]:4:' in frames[2]

    # What Python gets: the same lines, frames outermost first.
    assert message == "\n".join([saved[0], HEADER] + frames[::-1])
    assert not message.endswith("\n")


def test_tail_call_marker_keeps_lua_order(lua, module_name, saving_rt):
    rt = saving_rt
    rt.execute("function f() error('in f') end")
    with pytest.raises(lua.LuaError) as ei:
        rt.eval("f()")  # "return f()" is a tail call
    saved = rt.eval("SAVED")
    lines = saved.split("\n")
    assert lines[0] == '[string "<python>"]:1: in f'
    marker = TAIL_MARKER[module_name]
    if marker is not None:
        assert marker in lines
    section = lines[2:]
    if all(is_frame(line) for line in section):
        expected = "\n".join(lines[:2] + section[::-1])
    else:
        expected = saved
    assert ei.value.args == (expected,)


E = '[string "<python>"]:2: msg'
F1 = "\t[C]: in function 'error'"
F2 = "\t[string \"<python>\"]:2: in function 'f'"
F3 = "\t[string \"<python>\"]:3: in main chunk"
F4 = "\t[C]: in ?"


def join(*lines, sep="\n"):
    return sep.join(lines)


REORDER_CASES = [
    ("worked-example", join(E, HEADER, F1, F2, F3, F4), join(E, HEADER, F4, F3, F2, F1)),
    ("two-frames", join(E, HEADER, F1, F2), join(E, HEADER, F2, F1)),
    ("single-frame", join(E, HEADER, F1), None),
    ("header-only", join(E, HEADER), None),
    ("no-header", join(E, F1, F2, F3), None),
    ("multi-line-message", join("line one", "line two", HEADER, F1, F2),
     join("line one", "line two", HEADER, F2, F1)),
    ("trailing-plain-line-crlf", join(E, HEADER, F1, F2, "tail", sep="\r\n"), None),
    ("trailing-plain-line", join(E, HEADER, F1, F2, F3, "tail"), None),
    ("crlf-reordered", join(E, HEADER, F1, F2, sep="\r\n"), join(E, HEADER, F2, F1)),
    ("final-line-end-dropped", join(E, HEADER, F1, F2) + "\n", join(E, HEADER, F2, F1)),
    ("final-empty-line", join(E, HEADER, F1, F2) + "\n\n", None),
    ("two-sections", join(E, HEADER, F1, F2, "more", HEADER, F3, F4),
     join(E, HEADER, F2, F1, "more", HEADER, F4, F3)),
    ("last-section-single-frame", join(E, HEADER, F1, F2, "more", HEADER, F3), None),
    ("tail-marker-ends-section", join(E, HEADER, F1, F2, "\t(...tail calls...)"), None),
    ("tail-marker-then-frames", join(E, HEADER, F1, "\t(...tail calls...)", F2, F3), None),
    ("indented-non-bracket", join(E, HEADER, F1, F2, "\tx[C]"), None),
    ("space-indentation", join(E, HEADER, "  [C]: a", " \t[string \"x\"]: b"),
     join(E, HEADER, " \t[string \"x\"]: b", "  [C]: a")),
    ("unicode-indentation", join(E, HEADER, "\u3000[C]: a", "\xa0[C]: b", "\x1f[C]: c"),
     join(E, HEADER, "\x1f[C]: c", "\xa0[C]: b", "\u3000[C]: a")),
    ("not-indented", join(E, HEADER, "[C]: a", "[C]: b"), None),
    ("header-with-trailing-blank", join(E, HEADER + " ", F1, F2), None),
    ("header-with-leading-blank", join(E, " " + HEADER, F1, F2), None),
    ("separators", "E\x1c" + HEADER + "\x1d\t[C]: a\x1e\t[C]: b\x85\t[C]: c\u2028\t[C]: d",
     join("E", HEADER, "\t[C]: d", "\t[C]: c", "\t[C]: b", "\t[C]: a")),
    ("vt-ff-boundaries", "E\x0b" + HEADER + "\x0c\t[C]: a\r\t[C]: b",
     join("E", HEADER, "\t[C]: b", "\t[C]: a")),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in REORDER_CASES],
                         ids=[c[0] for c in REORDER_CASES])
def test_traceback_reordering(lua, rt, text, expected):
    # A handler that returns its argument unchanged: the text raised is
    # exactly what the error translation sees.
    rt.execute("debug.traceback = function(m) return m end")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error(..., 0)", text)
    assert type(ei.value) is lua.LuaError
    assert ei.value.args == (text if expected is None else expected,)


def test_reordering_after_latin1_fallback(lua, rt):
    rt.execute("debug.traceback = function(m) return m end")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error(..., 0)", b"\xff\nstack traceback:\n\t[C]: a\n\t[C]: b")
    assert ei.value.args == ("\xff\nstack traceback:\n\t[C]: b\n\t[C]: a",)


# -- error values that are not strings ------------------------------------------------

@pytest.mark.parametrize("code", [
    "error({})",
    "error(setmetatable({}, {__tostring = function() return 'meta' end}))",
    "error(true)",
    "error(print)",
    "error(python.builtins)",
])
def test_non_string_error_value_gives_empty_message(lua, rt, code):
    # Lua's traceback handler passes such values through untouched.
    for setup in ("", "debug.traceback = nil"):
        rt.execute(setup)
        with pytest.raises(lua.LuaError) as ei:
            rt.execute(code)
        assert type(ei.value) is lua.LuaError
        assert ei.value.args == ("",)
        assert str(ei.value) == ""


def test_number_error_value(lua, rt):
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error(42, 0)")
    lines = ei.value.args[0].split("\n")
    assert lines[0] == "42"
    assert lines[1] == HEADER
    rt.execute("debug.traceback = function(m) return m end")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error(42, 0)")
    assert ei.value.args == ("42",)
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error(2.5, 0)")
    assert ei.value.args == ("2.5",)


# -- decoding of messages --------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, lua_text, expected", [
    ({}, r"caf\195\169", "caf\u00e9"),
    ({}, r"\255\254", "\xff\xfe"),
    ({}, r"caf\195\169 \255", "caf\xc3\xa9 \xff"),
    ({"encoding": None}, r"caf\195\169", "caf\xc3\xa9"),
    ({"encoding": "latin-1"}, r"\233", "\u00e9"),
    ({"encoding": "ascii"}, r"\233t\233", "\u00e9t\u00e9"),
    ({"encoding": "utf-16-le"}, r"a\0b\0", "ab"),
    ({"encoding": "utf-16-le"}, r"abc", "abc"),  # odd length: latin-1
])
def test_message_decoding(lua, kwargs, lua_text, expected):
    rt = lua.LuaRuntime(source_encoding="UTF-8", **kwargs)
    rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error('%s', 0)" % lua_text)
    assert ei.value.args == (expected,)
    assert type(ei.value.args[0]) is str


def test_unknown_codec_for_message(lua):
    rt = lua.LuaRuntime(encoding="no-such-codec", source_encoding="UTF-8")
    with pytest.raises(LookupError):
        rt.execute("error('x', 0)")
    assert rt.eval("1") == 1


# -- memory marker -------------------------------------------------------------------------

# Lua 5.4 and later turn error() with exactly Lua's own memory message into
# a real memory error (status LUA_ERRMEM, no message reaches Python).
RAISES_MEMERR_FOR_EXACT_TEXT = {
    "lua55": True, "lua54": True, "lua53": False, "lua52": False,
    "lua51": False, "luajit21": False, "luajit20": False,
}


@pytest.mark.parametrize("code, handler, expected", [
    ("error('oh, not enough memory here', 0)", "none", "oh, not enough memory here"),
    ("error('not enough memory!', 0)", "none", "not enough memory!"),
    ("error('not enough memory')", "none", '[string "<python>"]:1: not enough memory'),
    ("error('xnot enough memory', 0)", "default", None),
])
def test_memory_marker_in_runtime_errors(lua, rt, code, handler, expected):
    if handler == "none":
        rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaMemoryError) as ei:
        rt.execute(code)
    assert isinstance(ei.value, lua.LuaError)
    assert isinstance(ei.value, MemoryError)
    if expected is None:
        assert ei.value.args[0].split("\n")[:2] == ["xnot enough memory", HEADER]
    else:
        assert ei.value.args == (expected,)


@pytest.mark.parametrize("setup", ["", "debug.traceback = nil"])
def test_exact_memory_message(lua, module_name, rt, setup):
    rt.execute(setup)
    with pytest.raises(lua.LuaMemoryError) as ei:
        rt.execute("error('not enough memory', 0)")
    if RAISES_MEMERR_FOR_EXACT_TEXT[module_name]:
        assert ei.value.args == ()
    else:
        assert ei.value.args[0].split("\n")[0] == "not enough memory"


def test_almost_memory_marker_is_plain_error(lua, rt):
    rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error('not enough  memory', 0)")
    assert type(ei.value) is lua.LuaError


# -- Python exceptions raised in callbacks ------------------------------------------------------

@pytest.mark.parametrize("exc", [
    KeyError("from callback"),
    ValueError("v"),
    SystemExit(3),
    KeyboardInterrupt(),
], ids=lambda e: type(e).__name__)
def test_callback_exception_is_raised_unchanged(lua, rt, exc):
    def callback():
        raise exc

    with pytest.raises(type(exc)) as ei:
        rt.eval("(...)()", callback)
    assert ei.value is exc
    names = [frame.name for frame in traceback.extract_tb(ei.tb)]
    assert names[-1] == "callback"
    assert names[0] == "test_callback_exception_is_raised_unchanged"
    # Nothing stays behind: the next failure is an ordinary Lua error.
    rt.execute("debug.traceback = nil")
    with pytest.raises(lua.LuaError) as ei2:
        rt.execute("error('plain', 0)")
    assert ei2.value.args == ("plain",)


def test_callback_exception_caught_and_rethrown_in_lua(lua, rt):
    err = KeyError("caught")

    def callback():
        raise err

    assert rt.execute("local ok, e = pcall(...); return ok, tostring(e)", callback) == (
        False, str(err))
    with pytest.raises(KeyError) as ei:
        rt.execute("local ok, e = pcall(...); error(e)", callback)
    assert ei.value is err
    assert traceback.extract_tb(ei.tb)[-1].name == "callback"


def test_callback_exception_through_nested_lua_functions(lua, rt):
    err = ValueError("deep")

    def callback(x):
        raise err

    with pytest.raises(ValueError) as ei:
        rt.execute("""
            local cb = ...
            local function a() cb(1) end
            local function b() a() end
            b()
        """, callback)
    assert ei.value is err


def test_caught_exception_does_not_leak_into_string_errors(lua, rt):
    def callback():
        raise KeyError("swallowed")

    with pytest.raises(lua.LuaError) as ei:
        rt.execute("pcall(...); error('later', 0)", callback)
    assert type(ei.value) is lua.LuaError
    assert ei.value.args[0].split("\n")[0] == "later"
