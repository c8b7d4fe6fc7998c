"""What an installed package carries besides its modules, and what a build
says when Lua sources are missing."""
import fnmatch
import glob
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

import ketro
from module_facts import MODULES

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.dirname(os.path.abspath(ketro.__file__))


# -- licences ------------------------------------------------------------------

def test_package_carries_its_licence():
    with open(os.path.join(ROOT, "LICENSE")) as f:
        licence = f.read()
    assert "MIT License" in licence
    with open(os.path.join(PACKAGE, "licenses", "ketro.txt")) as f:
        assert f.read() == licence


def test_every_module_carries_its_luas_notice(module_name, lua):
    # The notice comes from the sources the module was built from: its
    # first line names that release, the rest is Lua's or LuaJIT's licence.
    path = os.path.join(os.path.dirname(lua.__file__), "licenses", module_name + ".txt")
    with open(path) as f:
        head, _, notice = f.read().partition("\n")
    assert head.startswith(f"ketro.{module_name} contains ")
    if MODULES[module_name].luajit:
        assert "LuaJIT" in notice and "Mike Pall" in notice
        assert "2." + module_name[-1] in head
    else:
        assert "Lua.org, PUC-Rio" in notice and "*" not in notice
        assert "5." + module_name[-1] in head
    assert "Permission is hereby granted, free of charge" in notice
    assert "copyright notice and this permission notice shall be" in notice
    assert "WITHOUT WARRANTY OF ANY KIND" in notice


def test_no_module_is_installed_without_a_notice():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    modules = [os.path.basename(p)[:-len(suffix)]
               for p in glob.glob(os.path.join(PACKAGE, "*" + suffix))]
    assert modules
    notices = os.listdir(os.path.join(PACKAGE, "licenses"))
    assert sorted(n + ".txt" for n in modules) == sorted(n for n in notices if n != "ketro.txt")


# -- building without sources ------------------------------------------------------

def build_wheel(tmp_path, sources_dir, **env):
    """pip's normal output of building a wheel of this checkout with Lua
    sources from sources_dir; the build goes to tmp_path."""
    if importlib.util.find_spec("scikit_build_core") is None:
        pytest.skip("scikit-build-core is needed to build")
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("LUA_EXTRA_SOURCES", "KETRO_MODULES", "PIP_VERBOSE")}
    full_env.update(LUA_SOURCES_DIR=str(sources_dir), **env)
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "-C", f"build-dir={tmp_path / 'build'}", "-w", str(tmp_path / "wheel"), ROOT],
        capture_output=True, text=True, timeout=300, env=full_env)
    # CMake wraps long lines of its messages; pip indents them.
    return proc.returncode, " ".join((proc.stdout + proc.stderr).split())


def test_build_without_any_source_fails_saying_where_it_looked(tmp_path):
    missing = tmp_path / "no-such-folder"
    rc, out = build_wheel(tmp_path, missing)
    assert rc != 0
    assert "no Lua source found" in out
    assert f"LUA_SOURCES_DIR: {missing} (no such folder)" in out
    assert "lua5.4_*.orig.tar.*" in out
    assert "make sources; pip install ." in out
    assert "LUA_SOURCES_DIR=/path/to/folder pip install ." in out
    assert not glob.glob(str(tmp_path / "wheel" / "*.whl"))


def lua54_source():
    folder = os.environ.get("LUA_SOURCES_DIR") or os.path.join(ROOT, "build", "lua-sources")
    if os.path.isdir(folder):
        for entry in sorted(os.listdir(folder)):
            if fnmatch.fnmatchcase(entry, "lua5.4_*.orig.tar.*") or fnmatch.fnmatchcase(entry, "lua-5.4*"):
                return os.path.join(folder, entry)
    pytest.skip("no Lua 5.4 source in LUA_SOURCES_DIR")


def test_build_with_some_sources_fails_naming_the_modules_it_would_skip(tmp_path):
    only = tmp_path / "sources"
    only.mkdir()
    source = lua54_source()
    os.symlink(source, only / os.path.basename(source))
    rc, out = build_wheel(tmp_path, only)
    assert rc != 0
    assert "no Lua source for lua55, lua53, lua52, lua51, luajit21, so these" in out
    assert f"LUA_SOURCES_DIR: {only} for a tarball" in out
    assert "KETRO_MODULES=lua54 pip install ." in out
    assert not glob.glob(str(tmp_path / "wheel" / "*.whl"))


@pytest.mark.parametrize("modules", ["lua54,lua6", " lua54 , lua6 "])
def test_build_names_modules_that_are_not_modules(tmp_path, modules):
    rc, out = build_wheel(tmp_path, tmp_path, KETRO_MODULES=modules)
    assert rc != 0
    assert "KETRO_MODULES names lua6, which is not a module" in out


# -- the system packages that make installs ------------------------------------------

# A Python 3.11 in the prefix given, without headers or venv module.
FAKE_PYTHON = """case "$2" in *ensurepip*) exit 1;; esac
printf '3.11\\n%s\\n/nowhere/include\\n'
"""


@pytest.mark.parametrize("uid, python, packages, problem", [
    # Every part there: nothing to do.
    (0, "this", None, None),
    # No compiler (PATH has none), and Debian's Python without its headers
    # and venv module.
    (0, "/usr", "build-essential python3.11-dev python3.11-venv", None),
    (1000, "/usr", "build-essential python3.11-dev python3.11-venv", None),
    # A Python of its own whose parts apt cannot give.
    (0, "/opt/py", None, "(in /opt/py) lacks the headers (Python.h in /nowhere/include)"),
])
def test_make_installs_the_system_packages_it_needs(tmp_path, uid, python, packages, problem):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "apt.log"

    def tool(name, text):
        (bin_dir / name).write_text("#!/bin/sh\n" + text)
        (bin_dir / name).chmod(0o755)

    tool("id", f"echo {uid}\n")
    tool("apt-get", f'echo "$*" >> {log}\n')
    if python == "this":
        # This machine, with only id and apt-get faked.
        env_path = f"{bin_dir}:{os.environ['PATH']}"
        tool_python = sys.executable
    else:
        env_path = str(bin_dir)
        tool("python3", FAKE_PYTHON % python)
        tool_python = "python3"
    proc = subprocess.run(["/bin/bash", os.path.join(ROOT, "tools", "system-packages.sh"), tool_python],
                          capture_output=True, text=True, timeout=60, env={"PATH": env_path})
    calls = log.read_text().splitlines() if log.exists() else []
    if packages is None and problem is None:
        assert (proc.returncode, proc.stdout, proc.stderr, calls) == (0, "", "", [])
    elif problem:
        assert proc.returncode == 1 and calls == []
        assert problem in proc.stderr
    elif uid == 0:
        assert proc.returncode == 0, proc.stderr
        assert calls == ["update -qq", f"install -y -qq {packages}"]
    else:
        assert proc.returncode == 1 and calls == []
        assert f"apt-get install {packages}" in proc.stderr


def test_make_checks_the_system_packages_before_it_builds(tmp_path):
    if shutil.which("make") is None:
        pytest.skip("no make")
    proc = subprocess.run(["make", "-n", "-C", ROOT, f"VENV={tmp_path / 'venv'}", "build"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    steps = [line for line in proc.stdout.splitlines() if not line.startswith("make")]
    assert steps[0].startswith("bash tools/system-packages.sh ")
    assert steps[1].endswith(" -m venv " + str(tmp_path / "venv"))
