"""Plain helper functions for the tests of Python values seen from Lua."""
import re


def arg_error_pattern(argno, message):
    """A Lua argument error as raised by a native function.

    Some Lua versions put the position of the calling Lua line in front; the
    function name depends on how the Lua version finds it ('?' when it
    cannot).  Lua 5.5 calls the object that a __call metamethod receives an
    "extra argument"."""
    return r"(?:[^\n]*:\d+: )?bad (?:extra )?argument #%d to '[^']*' \(%s\)" % (
        argno, re.escape(message))


def assert_arg_error(text, argno, message):
    assert isinstance(text, str), text
    assert re.fullmatch(arg_error_pattern(argno, message), text), text


def last_frame_code(exc):
    """The code object of the innermost frame of an exception's traceback."""
    tb = exc.__traceback__
    assert tb is not None
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code


# Tells from inside Lua whether the running code is the main thread or a coroutine.
WHERE = """
    local co, ismain = coroutine.running()
    if co == nil or ismain then return 'main' end
    return 'coroutine'
"""
