// The IDL front-end under arbitrary bytes: preprocessor, lexer and parser through orrery.parse
// (with and without callbacks, in the default and the standard mode), orrery.lex token by token
// over the preprocessed text, and the C++ lexer alone over the raw bytes. The first byte of an
// input picks the way.
//
// #include must not reach the file system: while an input runs, open and fopen answer only the
// few include files below (from memory) and "not found" for everything else, so that what an
// input names never depends on the machine's files and cannot stall the run.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string_view>

#include "lexer.hpp"

extern "C" int luaopen_orrery(lua_State* L);
extern "C" int luaopen_orrery_pre(lua_State* L);
extern "C" int luaopen_orrery_lex(lua_State* L);
extern "C" int luaopen_orrery_sin(lua_State* L);

namespace {

bool g_sandboxed = false;

struct IncludeFile {
  const char* name;  // the last part of the path
  const char* text;
};
const IncludeFile kIncludes[] = {
    {"a.idl",
     "#ifndef A_IDL\n#define A_IDL\n#include \"b.idl\"\nmodule A { typedef B::T U; };\n"
     "#pragma prefix \"a.example\"\ninterface I { void f(in U u); };\n#endif\n"},
    {"b.idl",
     "#ifndef B_IDL\n#define B_IDL\n#define N 4\nmodule B { typedef long T[N]; "
     "const long L = N * 2; };\n#endif\n"},
    {"blank.idl", "\n"},
};

const IncludeFile* find_include(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  for (const IncludeFile& file : kIncludes) {
    if (std::strcmp(base, file.name) == 0) return &file;
  }
  return nullptr;
}

FILE* open_include(const char* path) {
  const IncludeFile* file = find_include(path);
  if (!file) {
    errno = ENOENT;
    return nullptr;
  }
  return fmemopen(const_cast<char*>(file->text), std::strlen(file->text), "r");
}

// A regular file (as fstat sees it) in memory, holding the include's text.
int open_include_descriptor(const char* path) {
  const IncludeFile* file = find_include(path);
  if (!file) {
    errno = ENOENT;
    return -1;
  }
  const int fd = memfd_create("include", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const size_t length = std::strlen(file->text);
  if (write(fd, file->text, length) != static_cast<ssize_t>(length) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

int open_real(const char* symbol, const char* path, int flags, va_list arguments) {
  using Open = int (*)(const char*, int, ...);
  Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, symbol));
  if (flags & (O_CREAT | O_TMPFILE)) return real(path, flags, va_arg(arguments, mode_t));
  return real(path, flags);
}

}  // namespace

// The preprocessor reads files with open(): answered the same way as fopen while sandboxed.
extern "C" int open(const char* path, int flags, ...) {
  if (g_sandboxed) return open_include_descriptor(path);
  va_list arguments;
  va_start(arguments, flags);
  const int fd = open_real("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  if (g_sandboxed) return open_include_descriptor(path);
  va_list arguments;
  va_start(arguments, flags);
  const int fd = open_real("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  if (g_sandboxed) return open_include(path);
  using Open = FILE* (*)(const char*, const char*);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen"));
  return real(path, mode);
}

namespace {

const char kCheckKey = 0;

void preload(lua_State* L, const char* name, lua_CFunction opener) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, opener);
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
}

lua_State* prepare() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  preload(L, "orrery", luaopen_orrery);
  preload(L, "orrery.pre", luaopen_orrery_pre);
  preload(L, "orrery.lex", luaopen_orrery_lex);
  preload(L, "orrery.sin", luaopen_orrery_sin);
  if (luaL_loadfile(L, FUZZ_SOURCE_DIR "/declparse/check.lua") != 0 ||
      luaL_dostring(L, "return require('orrery'), require('orrery.lex')") != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_call(L, 2, 1);
  lua_pushlightuserdata(L, const_cast<char*>(&kCheckKey));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return L;
}

void lex_directly(std::string_view text) {
  orrery::Lexer lexer(text, "raw.idl");
  for (size_t count = 0;; ++count) {
    const int token = lexer.next();
    if (token == orrery::kTokenEnd || token == orrery::kTokenError) return;
    if (count > text.size()) {
      std::fprintf(stderr, "more tokens than bytes\n");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lua_State* L = prepare();
  if (size == 0) return 0;
  const int mode = data[0] % 7;  // the ways in of check.lua; 4 is the lexer alone
  const char* text = reinterpret_cast<const char*>(data + 1);
  if (mode == 4) {
    lex_directly(std::string_view(text, size - 1));
    return 0;
  }
  lua_pushlightuserdata(L, const_cast<char*>(&kCheckKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushinteger(L, mode);
  lua_pushlstring(L, text, size - 1);
  g_sandboxed = true;
  const int status = lua_pcall(L, 2, 0, 0);
  g_sandboxed = false;
  if (status != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  // What the input allocated through Lua goes now: libFuzzer looks for leaks after every input
  // whose allocations and frees do not balance, and that scan costs far more than this.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
