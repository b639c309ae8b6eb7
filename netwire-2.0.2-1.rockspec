-- netwire: socket, socket.* (url, tp, http, smtp, ftp, tls, ...), ltn12 and mime. In a clone,
-- `luarocks make netwire-2.0.2-1.rockspec` builds it alone with CMake (on every processor;
-- CMAKE_BUILD_PARALLEL_LEVEL sets how many jobs) and installs socket.so, with ltn12.so and
-- mime.so beside it; `luarocks test netwire-2.0.2-1.rockspec` then runs its tests.
-- scripts/dist.sh makes a source archive and rockspecs for `luarocks build` from it.
rockspec_format = "3.0"
package = "netwire"
version = "2.0.2-1"
source = {
  url = "git+file:///dev/null",  -- built from a clone with `luarocks make`
}
description = {
  summary = "Network access for Lua: TCP, UDP, select, HTTP, SMTP, FTP, TLS, MIME",
  detailed = [[
IPv4 TCP and UDP objects with timeouts and buffered reads, select, name resolution, URL,
line-protocol, HTTP/1.1 (sessions, compressed bodies), SMTP and FTP clients, TLS through
OpenSSL, ltn12 (with gzip and deflate on zlib) and mime.]],
  license = "MIT",
}
dependencies = {
  "lua >= 5.1",
}
-- What the library links, each checked by LuaRocks; a library CMake does not find through
-- pkg-config gets its -D...=$(NAME_DIR) in build_command as well, as OpenSSL does.
external_dependencies = {
  OPENSSL = { header = "openssl/ssl.h" },  -- socket.tls binds OpenSSL 3 (Debian: libssl-dev)
  CARES = { header = "ares.h" },  -- socket.resolver binds c-ares (libc-ares-dev), by pkg-config
  ZLIB = { header = "zlib.h" },  -- ltn12.zlib binds zlib (zlib1g-dev)
}
build = {
  type = "command",
  build_command = [[
    "$(CMAKE)" -S . -B build.luarocks-netwire -DBUILD_DECLPARSE=OFF -DCMAKE_BUILD_TYPE=Release \
      -DNETWIRE_TESTS=OFF -DNETWIRE_BENCH=OFF -DNETWIRE_ALIAS_LINKS=OFF \
      "-DCMAKE_INSTALL_PREFIX=$(PREFIX)" "-DLUA_INCDIR=$(LUA_INCDIR)" \
      "-DLUA_INSTALL_CDIR=$(LIBDIR)" \
      "-DOPENSSL_ROOT_DIR=$(OPENSSL_DIR)" "-DZLIB_ROOT=$(ZLIB_DIR)" &&
    "$(CMAKE)" --build build.luarocks-netwire --parallel \
      "${CMAKE_BUILD_PARALLEL_LEVEL:-`getconf _NPROCESSORS_ONLN`}"
  ]],
  install_command = [["$(CMAKE)" --install build.luarocks-netwire]],
}
test = {
  type = "command",
  script = "tests/rock_test.lua",
  flags = { "netwire" },
}
