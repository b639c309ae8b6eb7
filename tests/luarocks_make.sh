#!/bin/sh
# Builds each rock (netwire, declparse) alone with `luarocks make` from a copy of the source
# tree into a fresh tree of its own, for one Lua version (5.1, 5.3, 5.4); requires each of the
# library's modules from that tree alone and checks that none of the other library's is
# there; then `luarocks test` runs one test file of the library, which shows its test section
# at work:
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
for library in netwire declparse; do
  tree="$work/tree-$library"
  rockspec=$(ls $library-*.rockspec)
  log="$work/$library.log"
  luarocks --lua-version "$version" make --tree "$tree" "$rockspec" >"$log" 2>&1 ||
    { cat "$log"; exit 1; }
  for interp in "$@"; do
    for module in $(cat "$source/tests/installed_modules.txt"); do
      case $module in orrery*) owner=declparse ;; *) owner=netwire ;; esac
      if LUA_CPATH="$tree/lib/lua/$version/?.so" LUA_PATH="$tree/share/lua/$version/?.lua" \
         "$interp" -e "require '$module'" 2>/dev/null; then
        [ $owner = $library ] ||
          { echo "the $library rock holds $module, a module of $owner"; exit 1; }
      elif [ $owner = $library ]; then
        echo "require '$module' failed under $interp from the $library tree"; exit 1
      fi
    done
    echo "$interp: the modules of $library, and only those, load from its LuaRocks tree"
  done
  case $library in
    netwire) sample=lua/url_test.lua ;;
    declparse) sample=lua/orrery_lex_test.lua ;;
  esac
  luarocks --lua-version "$version" test --tree "$tree" "$rockspec" -- "$sample" >"$log" 2>&1 ||
    { cat "$log"; exit 1; }
  echo "luarocks test runs the tests of $library"
done
# The installed command runs from the tree's bin folder.
"$work/tree-declparse/bin/idl2json" --classic "$source/tests/fixtures/idl/tree/sample.idl" |
  grep -q '^\[{"file":' || { echo "idl2json from the LuaRocks tree failed"; exit 1; }
echo "idl2json runs from the LuaRocks tree"
