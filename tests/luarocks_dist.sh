#!/bin/sh
# scripts/dist.sh makes the archive and rockspecs of the commit checked out; each rock then
# builds with `luarocks build` outside the clone into a fresh tree, and its modules load:
#   luarocks_dist.sh SOURCE_DIR WORK_DIR LUA_VERSION INTERPRETER
set -e
source=$1 work=$2 version=$3 interp=$4
rm -rf "$work"
mkdir -p "$work"
sh "$source/scripts/dist.sh" "$work/dist" >"$work/dist.log" 2>&1 || { cat "$work/dist.log"; exit 1; }
cd "$work"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
for rockspec in dist/*.rockspec; do
  luarocks --lua-version "$version" build --tree "$work/tree" "$rockspec" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
done
LUA_CPATH="$work/tree/lib/lua/$version/?.so" "$interp" -e "require 'socket.http'; require 'orrery'" ||
  { echo "the rocks built from the archive do not load"; exit 1; }
echo "both rocks build from the archive with luarocks build and load"
