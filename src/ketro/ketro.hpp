// The module's internal interface, one header per concern:
//   module.hpp     module state, classes, exceptions, argument parsing
//   runtime.hpp    the runtime, its lock and operation scope, anchors, memory
//   protect.hpp    protected calls (protect, run_light), stack room, safe pushes
//   errors.hpp     Lua errors to Python exceptions and back
//   call_path.hpp  calling Lua from Python
//   proxy.hpp      Lua values in Python: proxies, conversion, iteration
//   guards.hpp     scopes: interpreter lock, recursion depth, stack top, thread
//   wrapped.hpp    Python values in Lua, the python module, Lua entry points
#pragma once

#include "module.hpp"
#include "runtime.hpp"
#include "protect.hpp"
#include "errors.hpp"
#include "call_path.hpp"
#include "proxy.hpp"
#include "guards.hpp"
#include "wrapped.hpp"
