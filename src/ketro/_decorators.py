"""unpacks_lua_table and unpacks_lua_table_method.

Each extension module makes its own pair with make(), around its own
_fix_args_kwargs: that function knows the module's table proxies and turns
a single Lua table argument into positional and keyword arguments.  The
decorators are ordinary Python closures, so that the wrappers behave exactly
like Python functions under functools.wraps.  The wrappers refuse keywords
with their own name: functools.wraps renames them, and Python's own message
would name the decorated function.
"""
from functools import wraps

UNPACKS_DOC = """unpacks_lua_table(func)

A decorator to make the decorated function receive kwargs
when it is called from Lua with a single Lua table argument.

Python functions wrapped in this decorator can be called from Lua code
as ``func(foo, bar)``, ``func{foo=foo, bar=bar}`` and ``func{foo, bar=bar}``.

WARNING: avoid using this decorator for functions where the
first argument can be a Lua table.

WARNING: be careful with ``nil`` values.  Depending on the context,
passing ``nil`` as a parameter can mean either "omit a parameter"
or "pass None".  This even depends on the Lua version.  It is
possible to use ``python.none`` instead of ``nil`` to pass None values
robustly."""

UNPACKS_METHOD_DOC = """unpacks_lua_table_method(meth)

This is :func:`unpacks_lua_table` for methods
(i.e. it knows about the 'self' argument)."""


def make(_fix_args_kwargs):
    """The two decorators of one extension module (see the module doc)."""

    def unpacks_lua_table(func):
        def wrapper(*args, **kw):
            if kw:
                raise TypeError("wrapper() got an unexpected keyword argument '%s'" % next(iter(kw)))
            args, kwargs = _fix_args_kwargs(args)
            return func(*args, **kwargs)
        return wraps(func)(wrapper)

    def unpacks_lua_table_method(meth):
        def wrapper(*args, **kw):
            for key in kw:
                if key != 'self':
                    raise TypeError("wrapper() got an unexpected keyword argument '%s'" % key)
            if 'self' in kw:
                if args:
                    raise TypeError("wrapper() got multiple values for argument 'self'")
                self = kw['self']
            elif args:
                self, args = args[0], args[1:]
            else:
                raise TypeError("wrapper() missing 1 required positional argument: 'self'")
            args, kwargs = _fix_args_kwargs(args)
            return meth(self, *args, **kwargs)
        return wraps(meth)(wrapper)

    for f, doc in ((unpacks_lua_table, UNPACKS_DOC), (unpacks_lua_table_method, UNPACKS_METHOD_DOC)):
        f.__doc__ = doc
        f.__qualname__ = f.__name__
    return unpacks_lua_table, unpacks_lua_table_method
