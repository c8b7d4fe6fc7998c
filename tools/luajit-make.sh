#!/bin/sh
# LuaJIT's make, with the arguments given, and as many jobs as the build
# was given: CMAKE_BUILD_PARALLEL_LEVEL, else the -j of a make that started
# the build, else one per core.  It runs without the flags of that make:
# their jobserver is not passed down this far, their variables are not
# LuaJIT's.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
case $jobs in *[!0-9]*|0*) jobs= ;; esac
if [ -z "$jobs" ]; then
    for flag in ${MAKEFLAGS:-}; do
        case $flag in
            --) break ;;
            -j[1-9]*) case ${flag#-j} in *[!0-9]*) ;; *) jobs=${flag#-j} ;; esac ;;
        esac
    done
fi
[ -n "$jobs" ] || jobs=$(nproc 2>/dev/null || echo 1)
unset MAKEFLAGS MFLAGS MAKEOVERRIDES MAKELEVEL
exec make -j"$jobs" "$@"
