"""What each module is: the one list of modules in the suite."""
import fnmatch
import importlib
import os
from collections import namedtuple

Facts = namedtuple("Facts", "version integer_subtype counting_allocator luajit")

MODULES = {
    #            Lua version  integer subtype  counting allocator  LuaJIT
    "lua55": Facts((5, 5), True, True, False),
    "lua54": Facts((5, 4), True, True, False),
    "lua53": Facts((5, 3), True, True, False),
    "lua52": Facts((5, 2), False, True, False),
    "lua51": Facts((5, 1), False, True, False),
    "luajit21": Facts((5, 1), False, True, True),
    # Built only from a supplied LuaJIT 2.0 tree; on 64-bit targets it
    # refuses an allocator of ours.
    "luajit20": Facts((5, 1), False, False, True),
}

# The modules that a build on this machine must produce.  An optional one is
# built only from a source given with LUA_SOURCES_DIR or LUA_EXTRA_SOURCES
# (names as the build looks for them); once its source is there, it is
# required too.
OPTIONAL = {"luajit20": ["luajit_2.0*.orig.tar.*", "LuaJIT-2.0*", "luajit-2.0*", "luajit2-2.0*"]}
REQUIRED = [name for name in MODULES if name not in OPTIONAL]

INTEGER_SUBTYPE = {name for name, f in MODULES.items() if f.integer_subtype}
COUNTING_ALLOCATOR = {name for name, f in MODULES.items() if f.counting_allocator}
LUAJIT = {name for name, f in MODULES.items() if f.luajit}


def _source_given(patterns):
    """Whether a source folder of the build holds a tree or tarball that
    one of the patterns names."""
    for var in ("LUA_SOURCES_DIR", "LUA_EXTRA_SOURCES"):
        folder = os.environ.get(var)
        if not folder or not os.path.isdir(folder):
            continue
        for entry in os.listdir(folder):
            if any(fnmatch.fnmatchcase(entry, p) for p in patterns):
                return True
    return False


def modules_under_test():
    """The modules this run tests: every required one (failing, never
    skipping, when it does not import), and each optional one that was
    built or whose source was given."""
    names = list(REQUIRED)
    extra = os.environ.get("KETRO_REQUIRED_MODULES")
    if extra:
        names = [n for n in extra.split(",") if n]
    for name, patterns in OPTIONAL.items():
        if name in names:
            continue
        if not _source_given(patterns):
            try:
                importlib.import_module("ketro." + name)
            except ImportError:
                continue
        names.append(name)
    return names
