#!/usr/bin/env python3
"""Finds Lua API calls that may raise a Lua error outside a protected region.

A Lua error is a longjmp: raised outside any protected call it ends the
process (Lua's panic), and raised inside one it skips every C++ destructor
and Python frame between the call and the protection.  Lua code can reshape
anything it reaches (empty and refill the registry, rehash a table that the
module is filling, lower the memory limit), so "this write never allocates"
is no reason to leave a call unprotected.

The rule, checked here for every C++ file of src/ketro:

  A Lua API call that is not in SAFE below appears only in a function or
  lambda that takes an `InProtected` parameter (a pass that only the
  module's protected calls and regions hand to their bodies; the compiler
  keeps anyone else from making one), or in one that takes its pass with
  `InProtected::entered(...)`: a C function that Lua calls, whose errors go
  to the protected call that reached it, and the body of a protected region
  that Lua's own code runs (see in_protected.hpp).

A call that cannot raise for a reason the list below cannot express carries
the reason on its line, as a comment `// cannot raise: <why>`.

SAFE: calls that touch no table, allocate nothing and run no Lua code, on a
stack with room made for what they push:
  lua_gettop, lua_settop, lua_pop (no to-be-closed slots exist in the
      module's frames), lua_absindex, lua_pushvalue, lua_insert, lua_remove,
      lua_replace, lua_rotate, lua_copy, lua_xmove (values move, room made)
  lua_type, lua_typename, luaL_typename, lua_isnil, lua_istable,
      lua_isuserdata, lua_iscfunction, lua_isnumber, lua_isinteger,
      lua_toboolean, lua_tonumber, lua_tonumberx, lua_tointeger,
      lua_tointegerx, lua_touserdata, lua_tothread, lua_tocfunction,
      lua_topointer, lua_rawequal, lua_status, lua_getstack, lua_gethookmask,
      lua_version, lua_upvalueindex
  lua_pushnil, lua_pushboolean, lua_pushnumber, lua_pushinteger,
      lua_pushlightuserdata (only addresses inside the module, whose LuaJIT
      segment the set-up interns)
  lua_getmetatable, lua_rawget, lua_rawgeti: reads; a missing key gives nil
      and nothing is made
  lua_pcall, lua_pcallk: the protected call itself (the messages Lua
      makes after its region ends are kept interned by the runtime:
      anchor_texts in core/runtime.cpp); lua_newstate,
      luaL_newstate, lua_atpanic: no state to raise in yet; lua_close: runs
      the finalisers protected
Not safe, and so only under a pass: everything else, in particular
  luaL_ref, luaL_unref, lua_rawset(i), lua_settable, lua_setfield: a write
      may rehash the table (the registry too), and the new part is allocated
  lua_tolstring / lua_tostring: a number becomes a string in place
  lua_rawlen / lua_objlen: on Lua 5.1 and LuaJIT a number is converted
  lua_checkstack: Lua 5.1 and LuaJIT grow the stack unprotected
  lua_resume: LuaJIT makes its refusal message unprotected
  lua_gc: a collection runs finalisers
and the module's own wrappers of such calls, which take a pass themselves.

Run it as a script (exit status 1 and one line per finding), or through the
test suite (tests/core/test_lua_api_lint.py).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src" / "ketro"

SAFE = {
    "lua_gettop", "lua_settop", "lua_pop", "lua_absindex", "lua_pushvalue", "lua_insert", "lua_remove",
    "lua_replace", "lua_rotate", "lua_copy", "lua_xmove",
    "lua_type", "lua_typename", "luaL_typename", "lua_isnil", "lua_istable", "lua_isuserdata",
    "lua_iscfunction", "lua_isnumber", "lua_isinteger", "lua_toboolean", "lua_tonumber", "lua_tonumberx",
    "lua_tointeger", "lua_tointegerx", "lua_touserdata", "lua_tothread", "lua_tocfunction", "lua_topointer",
    "lua_rawequal", "lua_status", "lua_getstack", "lua_gethookmask", "lua_version", "lua_upvalueindex",
    "lua_pushnil", "lua_pushboolean", "lua_pushnumber", "lua_pushinteger", "lua_pushlightuserdata",
    "lua_getmetatable", "lua_rawget", "lua_rawgeti",
    "lua_pcall", "lua_pcallk", "lua_newstate", "luaL_newstate", "lua_atpanic", "lua_close",
    # The module's helpers in compat/internals.c that make no Lua object.
    "ketro_stack_room", "ketro_hooks_pause", "ketro_hooks_resume", "ketro_call_slot", "ketro_running_slot",
    "ketro_room_on_suspended", "ketro_light_pcall", "ketro_light_call", "ketro_push_fixed",
    "ketro_push_handler_raw", "ketro_load_buffer", "ketro_jit_global", "ketro_jit_refuse",
    "ketro_jit_count_machine_code", "ketro_jit_memory_hooks", "ketro_jit_collect_soon", "ketro_gc_global",
    "ketro_gc_collect_soon",
    "ketro_push_registry_thread", "ketro_plain_table",
    # The C stack's bounds for the patched Luas (core/process.cpp).
    "ketro_cstack_state", "ketro_cstack_tls_offset",
}

# Lua API names, and the helpers in compat/internals.c (ketro_*) that are
# not plain C++ of the module.
CALL = re.compile(r"\b((?:lua|luaL|luaJIT)_\w+|ketro_\w+)\s*\(")
# A name that follows a type is declared or defined here, not called.
DECLARED = re.compile(r"(?:\b(?:int|void|bool|long|char|size_t|Py_ssize_t|PyObject|lua_State|py_object)\s*\*?"
                      r"|\*)\s*$")
EXEMPT = re.compile(r"//\s*cannot raise:\s*(\S.*)$")
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "static_assert",
           "noexcept", "alignof", "defined"}


def strip(text):
    """Comments and literals blanked out, line structure kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching_open(code, close):
    """Index of the '(' that matches the ')' at close."""
    depth = 0
    for i in range(close, -1, -1):
        if code[i] == ")":
            depth += 1
        elif code[i] == "(":
            depth -= 1
            if depth == 0:
                return i
    return -1


def scopes(code):
    """For each '{': (start, end, protected) of the block it opens.  A
    function or lambda body is protected when its parameters name
    InProtected or its own text takes a pass; a control block or a plain
    brace inherits from the block around it."""
    blocks = []
    stack = []
    for i, c in enumerate(code):
        if c == "{":
            kind = "inherit"
            params = None
            j = i - 1
            while j >= 0 and code[j].isspace():
                j -= 1
            # Skip trailing qualifiers and a return type: ") const", ") -> int", ") noexcept", ") mutable".
            tail = re.search(r"\)\s*(?:const|noexcept|mutable|override|->\s*[\w:<>\*&\s]+?)*\s*$", code[:i])
            if tail:
                close = code.rfind(")", 0, tail.end())
                open_ = matching_open(code, close)
                word = re.search(r"(\w+)\s*$", code[:open_]) if open_ > 0 else None
                before = code[:open_].rstrip()
                if word and word.group(1) in CONTROL:
                    kind = "inherit"
                elif word or before.endswith("]") or before.endswith(">"):
                    kind = "function"
                    params = code[open_:close + 1]
            stack.append([i, kind, params])
        elif c == "}" and stack:
            start, kind, params = stack.pop()
            blocks.append((start, i, kind, params))
    return blocks


def protected_at(blocks, code, pos):
    inner = sorted((b for b in blocks if b[0] < pos < b[1]), key=lambda b: b[0], reverse=True)
    for start, end, kind, params in inner:
        if kind != "function":
            continue
        if "InProtected" in params:
            return True
        return "InProtected::entered(" in code[start:end]
    return False


def own_names(files):
    """lua_* names that the module declares itself: its own functions."""
    own = set()
    for path in files:
        code = strip(path.read_text())
        for m in CALL.finditer(code):
            if m.group(1).startswith("lua_") and DECLARED.search(code[:m.start()][-40:]):
                own.add(m.group(1))
    return own


def findings(root=ROOT):
    result = []
    exemptions = []
    files = sorted(list(root.rglob("*.cpp")) + list(root.rglob("*.hpp")))
    own = own_names(files)
    for path in files:
        text = path.read_text()
        lines = text.split("\n")
        code = strip(text)
        blocks = scopes(code)
        line_starts = [0]
        for line in lines:
            line_starts.append(line_starts[-1] + len(line) + 1)
        for m in CALL.finditer(code):
            name = m.group(1)
            if name in SAFE or name in own or DECLARED.search(code[:m.start()][-40:]):
                continue
            lineno = next(k for k in range(len(line_starts)) if line_starts[k + 1] > m.start()) + 1
            line = lines[lineno - 1]
            rel = path.relative_to(root.parent.parent)
            exempt = EXEMPT.search(line)
            if exempt:
                exemptions.append((str(rel), lineno, name, exempt.group(1)))
                continue
            if not protected_at(blocks, code, m.start()):
                result.append("%s:%d: %s outside a protected region" % (rel, lineno, name))
        result.extend(pass_misuse(path, code, blocks, line_starts))
    return result, exemptions


# Where a pass may come from: the protected regions of protect.hpp make
# them; a C function that Lua calls, or the body of a region that Lua's own
# code runs, takes one with InProtected::entered.
ENTERED_SIGNATURES = {"(lua_State* L)", "(lua_State* L, void* ud)"}


def pass_misuse(path, code, blocks, line_starts):
    out = []
    rel = path.relative_to(path.parents[2]) if len(path.parents) > 2 else path
    def line_of(pos):
        return next(k for k in range(len(line_starts)) if line_starts[k + 1] > pos) + 1
    if path.name not in ("in_protected.hpp", "protect.hpp"):
        for m in re.finditer(r"\bProtectedPass\b", code):
            out.append("%s:%d: a pass made outside protect.hpp" % (rel, line_of(m.start())))
    for m in re.finditer(r"InProtected::entered\s*\(", code):
        inner = sorted((b for b in blocks if b[0] < m.start() < b[1] and b[2] == "function"),
                       key=lambda b: b[0], reverse=True)
        if path.name == "in_protected.hpp":
            continue
        params = " ".join(inner[0][3].split()) if inner else ""
        if params not in ENTERED_SIGNATURES:
            out.append("%s:%d: InProtected::entered in a function that Lua does not call %s"
                       % (rel, line_of(m.start()), params))
    return out


def main():
    bad, exempt = findings()
    for line in bad:
        print(line)
    if "-v" in sys.argv:
        for rel, lineno, name, why in exempt:
            print("%s:%d: %s allowed: %s" % (rel, lineno, name, why))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
