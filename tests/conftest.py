"""Shared fixtures: every behaviour is checked against every built module."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

# The suite's own helper modules (module_facts) import from here.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from module_facts import MODULES, modules_under_test  # noqa: E402


MODULE_NAMES = modules_under_test()


@pytest.fixture(params=MODULE_NAMES, scope="session")
def module_name(request):
    return request.param


@pytest.fixture(scope="session")
def facts(module_name):
    """What the module under test is (module_facts.MODULES)."""
    return MODULES[module_name]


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


def run_script(path, *args, timeout=120, env=None):
    """Run the script at path with args in a fresh interpreter, as
    run_python does with a string of code."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, str(path), *map(str, args)],
        capture_output=True, text=True, timeout=timeout, env=full_env,
    )


@pytest.fixture
def subprocess_run():
    return run_python


@pytest.fixture
def script_run():
    return run_script
