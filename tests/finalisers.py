"""A Lua finaliser that calls Python code at a chosen moment: the first
allocation that Lua makes once it is armed."""

# The Luas whose finalisers raise their errors where the allocation that ran
# them was made.  Lua 5.2 and 5.3 raise a message of their own there, Lua
# 5.4, 5.5 and LuaJIT 2.1 only warn.
ERRORS_RAISED_WHERE_RUN = {"lua51", "luajit20"}

# Run with a Python callable as its argument.  Every allocation from now on
# runs a whole collection cycle, and each cycle runs a finaliser that calls
# the callable and, unless that raised, leaves the next one pending.
PENDING_FINALISER = """
    -- a global: the collections must not take the wrapped callable itself
    PENDING_CHECK = ...
    local check = PENDING_CHECK
    local function pend()
        local function finaliser()
            check()
            pend()
        end
        if newproxy then
            getmetatable(newproxy(true)).__gc = finaliser
        else
            setmetatable({}, {__gc = finaliser})
        end
    end
    pend()
    pcall(collectgarbage, 'setpause', 0)
    pcall(collectgarbage, 'setstepmul', 0)
    collectgarbage()
"""


def pending(rt, callback):
    """Leaves a finaliser pending in rt's Lua state; returns `arm`.  After
    arm(), the first allocation calls callback."""
    armed = []

    def check():
        if armed:
            armed.clear()
            callback()

    rt.execute(PENDING_FINALISER, check)
    return lambda: armed.append(True)
