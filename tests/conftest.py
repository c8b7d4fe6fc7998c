"""Shared fixtures: every behaviour is checked against every built module."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

# The modules that a build on this machine must produce.  luajit20 is built only
# when its source tree is supplied, so it is tested when present and not required.
REQUIRED = ["lua55", "lua54", "lua53", "lua52", "lua51", "luajit21"]
OPTIONAL = ["luajit20"]


def _module_names():
    names = list(REQUIRED)
    extra = os.environ.get("KETRO_REQUIRED_MODULES")
    if extra:
        names = [n for n in extra.split(",") if n]
    for name in OPTIONAL:
        if name in names:
            continue
        try:
            importlib.import_module("ketro." + name)
        except ImportError:
            continue
        names.append(name)
    return names


MODULE_NAMES = _module_names()


@pytest.fixture(params=MODULE_NAMES, scope="session")
def module_name(request):
    return request.param


@pytest.fixture(scope="session")
def lua(module_name):
    """The extension module under test.  A required module that does not
    import makes every test that uses it fail, never skip."""
    return importlib.import_module("ketro." + module_name)


@pytest.fixture
def rt(lua):
    """A fresh runtime with default settings."""
    return lua.LuaRuntime()


def run_python(code, timeout=120, env=None):
    """Run code in a fresh interpreter; returns the CompletedProcess.

    Used for anything that could take the process down (memory limits,
    finalisers, threads), so that an abort shows up as a failed test."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=full_env,
    )


@pytest.fixture
def subprocess_run():
    return run_python
