#!/bin/sh
# Installs what is missing, builds and installs into build/demo-prefix, then runs each demo
# under lua5.1 and luajit with nothing but the prefix on the module paths.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
prefix="$root/build/demo-prefix"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null
cmake --install "$root/build" --prefix "$prefix" >/dev/null
export LUA_CPATH="$prefix/lib/lua/5.1/?.so;;"
for interp in lua5.1 luajit; do
  for demo in "$root"/demo/*.lua; do
    echo "== $interp $(basename "$demo")"
    (cd "$root/demo" && "$interp" "$demo")
  done
done
