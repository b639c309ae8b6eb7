// orrery.pre: run(source, options) over the C++ preprocessor, and readfile(path, options), which
// reads a top-level file under the rules #include follows. The work happens on a job kept in
// a userdata, so nothing with a destructor lives in the frame that raises.
#include <algorithm>
#include <cstdint>
#include <new>

#include "chunk.hpp"
#include "lua_object.hpp"
#include "preprocess_support.hpp"
#include "preprocessor.hpp"
#include "siblings.hpp"
#include "source_file.hpp"

namespace orrery {
namespace {

struct PreprocessJob {
  PreprocessOptions options;
  std::string path;
  std::string out;
  std::string error;

  // Frees the memory now rather than at the next collection.
  void release() {
    std::string().swap(out);
    std::string().swap(error);
    std::string().swap(path);
    options = PreprocessOptions();
  }
};

PreprocessJob& push_job(lua_State* L) { return push_object<PreprocessJob>(L, "orrery.pre.job"); }

bool assign(std::string& to, const char* text, size_t length) noexcept {
  try {
    to.assign(text, length);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool add_path(std::vector<std::string>& paths, const char* text, size_t length) noexcept {
  try {
    paths.emplace_back(text, length);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool add_define(std::vector<std::pair<std::string, std::string>>& defines, const char* name,
                size_t name_length, const char* text, size_t text_length) noexcept {
  try {
    defines.emplace_back(std::string(name, name_length), std::string(text, text_length));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool is_macro_name(const char* s, size_t length) {
  if (length == 0 || !pp_is_ident_start(s[0])) return false;
  for (size_t i = 1; i < length; ++i) {
    if (!pp_is_ident_char(s[i])) return false;
  }
  return true;
}

// The option readers raise at `level` (as error() counts it): by default the line that called
// run or readfile; orrery's own functions pass the level of their caller's line.

// `maxoutput`: a number of bytes, at least 1; a value beyond what memory holds means no bound.
void read_max_output(lua_State* L, PreprocessJob& job, int level) {
  lua_getfield(L, 2, "maxoutput");
  if (!lua_isnil(L, -1)) {
    const lua_Number limit = lua_tonumber(L, -1);
    if (lua_type(L, -1) != LUA_TNUMBER || !(limit >= 1)) {
      raise_error_at(L, level, "'maxoutput' must be a positive number");
    }
    const lua_Number largest = static_cast<lua_Number>(SIZE_MAX / 2);
    job.options.max_output = limit >= largest ? SIZE_MAX / 2 : static_cast<size_t>(limit);
  }
  lua_pop(L, 1);
}

// `defines`: NAME -> text, or true for "1" (as -D NAME), or false for none; applied in the
// order of their names, so that a run does not depend on the order of a table traversal.
void read_defines(lua_State* L, PreprocessJob& job, int level) {
  lua_getfield(L, 2, "defines");
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1)) raise_error_at(L, level, "'defines' must be a table");
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table)) {
      size_t name_length = 0;
      const char* name =
          lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &name_length) : nullptr;
      if (!name || !is_macro_name(name, name_length)) {
        raise_error_at(L, level, "'defines' key %s is not a macro name",
                       name ? lua_tostring(L, -2) : luaL_typename(L, -2));
      }
      const int kind = lua_type(L, -1);
      if (kind == LUA_TBOOLEAN) {
        if (lua_toboolean(L, -1) && !add_define(job.options.defines, name, name_length, "1", 1)) {
          raise_memory(L);
        }
      } else if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
        lua_pushvalue(L, -1);  // converting a copy leaves the traversal's key alone
        size_t text_length;
        const char* text = lua_tolstring(L, -1, &text_length);
        if (!add_define(job.options.defines, name, name_length, text, text_length)) {
          raise_memory(L);
        }
        lua_pop(L, 1);
      } else {
        raise_error_at(L, level, "'defines' value of %s must be a string or a boolean", name);
      }
      lua_pop(L, 1);
    }
    std::sort(job.options.defines.begin(), job.options.defines.end());
  }
  lua_pop(L, 1);
}

// Reads the options table at index 2 into the job; raises for values of the wrong type.
void read_options(lua_State* L, PreprocessJob& job, int level) {
  if (lua_isnoneornil(L, 2)) return;
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_getfield(L, 2, "standard");
  job.options.standard = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  // The IDL 4 mode builds on the standard mode: its preprocessor is the standard one.
  lua_getfield(L, 2, "idl4");
  job.options.idl4 = lua_toboolean(L, -1) != 0;
  if (job.options.idl4) job.options.standard = true;
  lua_pop(L, 1);
  read_max_output(L, job, level);
  read_defines(L, job, level);
  lua_getfield(L, 2, "filename");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING) raise_error_at(L, level, "Invalid filename");
    size_t length;
    const char* name = lua_tolstring(L, -1, &length);
    if (!assign(job.options.filename, name, length)) raise_memory(L);
  }
  lua_pop(L, 1);
  lua_getfield(L, 2, "incpath");
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1)) raise_error_at(L, level, "'incpath' must be a table");
    for (int i = 1;; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_isnil(L, -1)) break;
      if (!lua_isstring(L, -1)) {
        raise_error_at(L, level, "'incpath' entry %d is not a string", i);
      }
      size_t length;
      const char* dir = lua_tolstring(L, -1, &length);
      if (!add_path(job.options.incpath, dir, length)) raise_memory(L);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// The level option errors are raised at: the optional argument 3, by default 1 (the caller).
int error_level(lua_State* L) { return static_cast<int>(luaL_optinteger(L, 3, 1)); }

int pre_run(lua_State* L) {
  size_t length;
  const char* source = luaL_checklstring(L, 1, &length);
  const int level = error_level(L);
  lua_settop(L, 2);  // the job goes above the arguments
  PreprocessJob& job = push_job(L);
  read_options(L, job, level);
  const bool ok = preprocess({source, length}, job.options, job.out, job.error);
  const std::string& result = ok ? job.out : job.error;
  lua_pushlstring(L, result.data(), result.size());
  job.release();
  if (!ok) raise_top(L);  // the open error as it stands, without a position
  return 1;
}

// readfile(path, options): the text of the regular file `path`, or nil and "PATH: reason" for a
// file that cannot be opened, is no regular file, or is longer than options.maxoutput.
int pre_readfile(lua_State* L) {
  size_t length;
  const char* path = luaL_checklstring(L, 1, &length);
  const int level = error_level(L);
  lua_settop(L, 2);
  PreprocessJob& job = push_job(L);
  read_options(L, job, level);
  if (!assign(job.path, path, length)) raise_memory(L);
  bool ok = false;
  try {
    ok = read_source_file(job.path, job.options.max_output, job.out, job.error) == SourceRead::Read;
  } catch (const std::bad_alloc&) {
    std::string().swap(job.out);
    job.release();
    raise_memory(L);
  }
  if (ok) {
    lua_pushlstring(L, job.out.data(), job.out.size());
  } else {
    lua_pushnil(L);
    lua_pushlstring(L, job.error.data(), job.error.size());
  }
  job.release();
  return ok ? 1 : 2;
}

const luaL_Reg kFunctions[] = {{"run", pre_run}, {"readfile", pre_readfile}, {nullptr, nullptr}};

}  // namespace
}  // namespace orrery

extern "C" LUA_MODULE_EXPORT int luaopen_orrery_pre(lua_State* L) {
  orrery::preload_siblings(L);
  compat_register(L, "orrery.pre", orrery::kFunctions);
  return 1;
}
