// orrery.pre: run(source, options) over the C++ preprocessor. The work happens on a job kept in
// a userdata, so nothing with a destructor lives in the frame that raises.
#include <new>

#include "chunk.hpp"
#include "preprocessor.hpp"

namespace orrery {
namespace {

struct PreprocessJob {
  PreprocessOptions options;
  std::string out;
  std::string error;

  // Frees the memory now rather than at the next collection.
  void release() {
    std::string().swap(out);
    std::string().swap(error);
    options = PreprocessOptions();
  }
};

const char kJobClass[] = "orrery.pre.job";

int job_gc(lua_State* L) {
  static_cast<PreprocessJob*>(lua_touserdata(L, 1))->~PreprocessJob();
  return 0;
}

PreprocessJob& push_job(lua_State* L) {
  auto* job = new (lua_newuserdata(L, sizeof(PreprocessJob))) PreprocessJob();
  if (luaL_newmetatable(L, kJobClass)) {
    lua_pushcfunction(L, job_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  return *job;
}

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

// Reads `filename` and `incpath` of the options table at index 2 into the job; raises like
// run() itself for values of the wrong type.
void read_options(lua_State* L, PreprocessJob& job) {
  if (lua_isnoneornil(L, 2)) return;
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_getfield(L, 2, "filename");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "Invalid filename");
    size_t length;
    const char* name = lua_tolstring(L, -1, &length);
    if (!assign(job.options.filename, name, length)) luaL_error(L, "not enough memory");
  }
  lua_pop(L, 1);
  lua_getfield(L, 2, "incpath");
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1)) luaL_error(L, "'incpath' must be a table");
    for (int i = 1;; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_isnil(L, -1)) break;
      if (!lua_isstring(L, -1)) luaL_error(L, "'incpath' entry %d is not a string", i);
      size_t length;
      const char* dir = lua_tolstring(L, -1, &length);
      if (!add_path(job.options.incpath, dir, length)) luaL_error(L, "not enough memory");
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

int pre_run(lua_State* L) {
  size_t length;
  const char* source = luaL_checklstring(L, 1, &length);
  lua_settop(L, 2);  // the job goes above the arguments
  PreprocessJob& job = push_job(L);
  read_options(L, job);
  const bool ok = preprocess({source, length}, job.options, job.out, job.error);
  const std::string& result = ok ? job.out : job.error;
  lua_pushlstring(L, result.data(), result.size());
  job.release();
  if (!ok) return lua_error(L);  // the open error as it stands, without a position
  return 1;
}

}  // namespace
}  // namespace orrery

extern "C" LUA_MODULE_EXPORT int luaopen_orrery_pre(lua_State* L) {
  static const luaL_Reg kFunctions[] = {{"run", orrery::pre_run}, {nullptr, nullptr}};
  compat_register(L, "orrery.pre", kFunctions);
  return 1;
}
