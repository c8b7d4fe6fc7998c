// The pass of a protected region.  A Lua API call that may raise (it
// allocates, writes a table that Lua code may have reshaped, runs Lua code)
// is made only by a function that takes an InProtected: only the module's
// protected calls and regions make one and hand it to their bodies, so the
// compiler sees that such a function runs under protection.  The direct
// calls themselves are found by tools/lint_lua_api.py, which the test suite
// runs, and which lists the few calls that cannot raise.
#pragma once

struct lua_State;

namespace ketro {

class InProtected {
public:
    // Code that Lua itself runs under protection takes its pass here: a C
    // function that Lua calls (its error goes to the protected call or
    // resumption that reached it), and the body of a frameless region that
    // Lua's own code runs.  Such a function holds nothing with a
    // destructor wherever it may raise: a lua_CFunction is a thin
    // trampoline around work that returns before the error is raised.
    static InProtected entered(lua_State*) { return InProtected(); }

private:
    InProtected() = default;
    friend struct ProtectedPass;
};

// Made by the protected calls and regions of protect.hpp only.
struct ProtectedPass {
    static InProtected give() { return InProtected(); }
};

}  // namespace ketro
