-- Both libraries in one rock: netwire (socket, socket.*, ltn12, mime) and declparse (orrery,
-- orrery.*). `luarocks make` in a clone builds them with CMake and installs every module where
-- LuaRocks puts C modules (socket.so and orrery.so, with ltn12.so and mime.so beside them).
rockspec_format = "3.0"
package = "netwire-declparse"
version = "2.0.2-1"
source = {
  url = "git+file:///dev/null",  -- built from a clone with `luarocks make`
}
description = {
  summary = "Network access (TCP, UDP, select, HTTP, SMTP, FTP, MIME) and an OMG IDL front-end",
  detailed = [[
netwire: IPv4 TCP and UDP objects with timeouts and buffered reads, select, name resolution,
URL, line-protocol, HTTP/1.1, SMTP and FTP clients, TLS through OpenSSL, ltn12 and mime.
declparse: an OMG IDL preprocessor, lexer and parser (IDL 3 included) returning the
declarations as Lua tables.]],
  license = "MIT",
}
dependencies = {
  "lua >= 5.1",
}
-- socket.tls binds OpenSSL 3 (Debian: libssl-dev); socket.resolver binds c-ares
-- (libc-ares-dev), found through pkg-config.
external_dependencies = {
  OPENSSL = { header = "openssl/ssl.h" },
  CARES = { header = "ares.h" },
}
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    LUA_INCDIR = "$(LUA_INCDIR)",
    LUA_INSTALL_CDIR = "$(LIBDIR)",
    NETWIRE_INSTALL_BINDIR = "$(BINDIR)",
    NETWIRE_TESTS = "OFF",
    NETWIRE_BENCH = "OFF",
    NETWIRE_ALIAS_LINKS = "OFF",
    OPENSSL_ROOT_DIR = "$(OPENSSL_DIR)",
  },
}
