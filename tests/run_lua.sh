#!/bin/sh
# Runs a Lua command with the built modules and the test support code on the module paths:
#   run_lua.sh BUILD_DIR INTERPRETER ARGS...
# With NETWIRE_ASAN_RUNTIME set, the sanitizer runtime is preloaded into the interpreter.
build=$1
interp=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
export LUA_CPATH="$build/lua/?.so;;"
export LUA_PATH="$here/support/?.lua;;"
export NETWIRE_SOURCE_DIR="$(dirname "$here")" NETWIRE_BUILD_DIR="$build" NETWIRE_LUA="$interp"
if [ -n "$NETWIRE_ASAN_RUNTIME" ]; then
  export LD_PRELOAD="$NETWIRE_ASAN_RUNTIME"
  # The interpreters are not built with the sanitizers: their allocations are not ours to
  # report, so leak checking stays with the C++ units.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
exec "$interp" "$@"
