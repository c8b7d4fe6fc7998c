"""What each module is: the one list of modules in the suite."""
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

# The modules that a build on this machine must produce; an optional one is
# tested when it is there.
OPTIONAL = ["luajit20"]
REQUIRED = [name for name in MODULES if name not in OPTIONAL]

INTEGER_SUBTYPE = {name for name, f in MODULES.items() if f.integer_subtype}
COUNTING_ALLOCATOR = {name for name, f in MODULES.items() if f.counting_allocator}
LUAJIT = {name for name, f in MODULES.items() if f.luajit}
