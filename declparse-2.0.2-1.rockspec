-- declparse: orrery, orrery.pre, orrery.lex, orrery.sin and the idl2json command. In a clone,
-- `luarocks make declparse-2.0.2-1.rockspec` builds it alone with CMake (on every processor;
-- CMAKE_BUILD_PARALLEL_LEVEL sets how many jobs) and installs orrery.so and idl2json;
-- `luarocks test declparse-2.0.2-1.rockspec` then runs its tests.
-- scripts/dist.sh makes a source archive and rockspecs for `luarocks build` from it.
rockspec_format = "3.0"
package = "declparse"
version = "2.0.2-1"
source = {
  url = "git+file:///dev/null",  -- built from a clone with `luarocks make`
}
description = {
  summary = "An OMG IDL front-end for Lua: preprocessor, lexer and parser",
  detailed = [[
An OMG IDL preprocessor, lexer and LL(1) parser, IDL 3 included, returning the declarations
as Lua tables, and idl2json, a command that prints them as JSON.]],
  license = "MIT",
}
dependencies = {
  "lua >= 5.1",
}
build = {
  type = "command",
  build_command = [[
    "$(CMAKE)" -S . -B build.luarocks-declparse -DBUILD_NETWIRE=OFF -DCMAKE_BUILD_TYPE=Release \
      -DNETWIRE_TESTS=OFF -DNETWIRE_BENCH=OFF \
      "-DCMAKE_INSTALL_PREFIX=$(PREFIX)" "-DLUA_INCDIR=$(LUA_INCDIR)" \
      "-DLUA_INSTALL_CDIR=$(LIBDIR)" "-DNETWIRE_INSTALL_BINDIR=$(BINDIR)" \
      "-DNETWIRE_LUA_PROGRAM=$(LUA)" &&
    "$(CMAKE)" --build build.luarocks-declparse --parallel \
      "${CMAKE_BUILD_PARALLEL_LEVEL:-`getconf _NPROCESSORS_ONLN`}"
  ]],
  install_command = [["$(CMAKE)" --install build.luarocks-declparse]],
}
test = {
  type = "command",
  script = "tests/rock_test.lua",
  flags = { "declparse" },
}
