"""Fixtures shared by the tests of Python values seen from Lua."""
import textwrap

import pytest


@pytest.fixture
def has_integers(lua):
    """True when the linked Lua has an integer number subtype (5.3 and later)."""
    return tuple(lua.LUA_VERSION) >= (5, 3)


@pytest.fixture
def lua_pcall(rt):
    """Run a Lua statement inside pcall; return (ok, error value).

    The values given after the statement are reachable as args[1], args[2]..."""
    def run(statement, *args, runtime=None):
        r = runtime if runtime is not None else rt
        code = ("local args = {...}\n"
                "return pcall(function()\n%s\nend)" % statement)
        result = r.execute(code, *args)
        if not isinstance(result, tuple):
            result = (result, None)
        return result
    return run


@pytest.fixture
def run_isolated(subprocess_run, module_name):
    """Run code in a fresh interpreter with `lua` bound to the module under test.

    Returns the lines written to stdout; a crash or a non-zero exit fails."""
    def run(code):
        full = "import ketro.%s as lua\n%s" % (module_name, textwrap.dedent(code))
        proc = subprocess_run(full)
        assert proc.returncode == 0, (
            "exit status %r\nstdout:\n%s\nstderr:\n%s"
            % (proc.returncode, proc.stdout, proc.stderr))
        return proc.stdout.splitlines()
    return run
