#!/bin/sh
# Builds the rock with `luarocks make` from a copy of the source tree into a fresh tree, then
# requires every installed module from that tree alone, for one Lua version (5.1, 5.3, 5.4):
#   luarocks_make.sh SOURCE_DIR WORK_DIR LUA_VERSION INTERPRETER...
set -e
source=$1 work=$2 version=$3
shift 3
rm -rf "$work"
mkdir -p "$work/src"
# The source without build folders, as a clone has it.
(cd "$source" && tar cf - --exclude='./build*' --exclude=./.git .) | (cd "$work/src" && tar xf -)
cd "$work/src"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
luarocks --lua-version "$version" make --tree "$work/tree" >"$work/luarocks.log" 2>&1 || { cat "$work/luarocks.log"; exit 1; }
modules=$(cat "$source/tests/installed_modules.txt")
for interp in "$@"; do
  for module in $modules; do
    LUA_CPATH="$work/tree/lib/lua/$version/?.so" LUA_PATH="$work/tree/share/lua/$version/?.lua" \
      "$interp" -e "require '$module'" || { echo "require '$module' failed under $interp"; exit 1; }
  done
  echo "$interp: every module loads from the LuaRocks tree"
done
# The installed command runs from the tree's bin folder.
"$work/tree/bin/idl2json" --classic "$source/tests/fixtures/idl/tree/sample.idl" | grep -q '^\[{"file":' ||
  { echo "idl2json from the LuaRocks tree failed"; exit 1; }
echo "idl2json runs from the LuaRocks tree"
