#!/bin/sh
# Input-size scaling of the functions that take peer- or caller-sized text (socket.url,
# socket.tp's reply reader, the mime codecs and filters, orrery's preprocessor, lexer and
# parser), under lua5.1 and luajit: each case at BYTES and 2*BYTES, the least CPU time of
# ROUNDS rounds; a ratio above LIMIT marks a case superlinear and fails the run.
#   bench/scaling/run.sh [BYTES] [ROUNDS] [LIMIT] [CASE-SUBSTRING]
# BUILD=dir measures another build tree (for example one of an older commit).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bytes=${1:-1048576}
rounds=${2:-3}
limit=${3:-3}
build=${BUILD:-"$root/build"}
if [ -z "$BUILD" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
export LUA_CPATH="$build/lua/?.so;;"
# Away from the source tree, whose socket/*.lua the interpreter's "./?.lua" would load instead
# of the chunks the build embeds.
cd "$here"
status=0
for interp in lua5.1 luajit; do
  command -v "$interp" >/dev/null || continue
  "$interp" "$here/scaling.lua" "$bytes" "$rounds" "$limit" ${4:+"$4"} || status=1
done
exit $status
