"""The lint that keeps every Lua API call that may raise inside a protected
region (tools/lint_lua_api.py, which lists the calls that cannot raise)."""
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
where = importlib.util.spec_from_file_location("lint_lua_api", ROOT / "tools" / "lint_lua_api.py")
lint = importlib.util.module_from_spec(where)
where.loader.exec_module(lint)


def test_no_raising_call_outside_a_protected_region():
    bad, exemptions = lint.findings()
    assert bad == []
    # Each call that the list of safe calls does not cover says why.
    assert all(why.strip() for *_, why in exemptions), exemptions


PLANTED = {
    "unprotected": ("void f(lua_State* L) { luaL_unref(L, LUA_REGISTRYINDEX, 3); }", 1),
    "in a body with a pass": ("void f(InProtected, lua_State* L) { lua_rawseti(L, 1, 2); }", 0),
    "in a lambda with a pass": ("void f(lua_State* L) { auto b = [](InProtected, lua_State* L) { luaL_ref(L, 1); }; }", 0),
    "in a lambda without one": ("void f(InProtected, lua_State* L) { auto b = [](lua_State* L) { luaL_ref(L, 1); }; }", 1),
    "in a control block": ("void f(InProtected, lua_State* L) { if (x) { for (;;) { lua_settable(L, 1); } } }", 0),
    "C function": ("int f(lua_State* L) { InProtected::entered(L); return lua_error(L); }", 0),
    "safe call": ("void f(lua_State* L) { lua_pushnil(L); lua_rawgeti(L, 1, 2); }", 0),
    "with a reason": ("void f(lua_State* L) { lua_tolstring(L, 1, 0);  // cannot raise: a string\n}", 0),
    "reason left out": ("void f(lua_State* L) { lua_tolstring(L, 1, 0);  // cannot raise:\n}", 1),
    "pass taken by a helper": ("int f(lua_State* L, int n) { InProtected::entered(L); return lua_error(L); }", 1),
    "pass made by hand": ("void f(lua_State* L) { g(ProtectedPass::give(), L); }", 1),
}


def test_lint_finds_planted_calls(tmp_path):
    src = tmp_path / "src" / "ketro"
    src.mkdir(parents=True)
    for i, (text, _) in enumerate(PLANTED.values()):
        (src / ("case%d.cpp" % i)).write_text(text + "\n")
    bad, _ = lint.findings(src)
    found = {int(line.split(".cpp")[0].rsplit("case", 1)[1]) for line in bad}
    expected = {i for i, (_, n) in enumerate(PLANTED.values()) if n}
    assert found == expected, bad
