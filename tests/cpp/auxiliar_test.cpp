/*
 * Exercises the class and group registry through small widget classes driven from Lua scripts. Two
 * classes share one method table and one group, so the same call can succeed or fail depending on
 * the class an object was given. Scripts return an empty string on success and the error text
 * otherwise, which the tests compare or search. Each test gets a fresh Lua state with the classes
 * already registered.
 */
#include "auxiliar.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lua_state.hpp"

namespace {

int widget_poke(lua_State* L) {
  require_class(L, "widget{open}", 1);
  lua_pushliteral(L, "poked");
  return 1;
}

int widget_any(lua_State* L) {
  require_group(L, "widget{any}", 1);
  lua_pushliteral(L, "any");
  return 1;
}

// Passing any value outside the group, such as 1, makes the over-long name appear in the error
// text.
int widget_long_group(lua_State* L) {
  require_group(L, "a-group-name-that-is-far-longer-than-thirty-five-characters", 1);
  return 0;
}

int widget_flag(lua_State* L) {
  lua_pushboolean(L, require_boolean(L, 1));
  return 1;
}

// Makes a widget in the class named by argument 1.
int widget_new(lua_State* L) {
  const char* class_name = luaL_checkstring(L, 1);
  lua_newuserdata(L, 16);
  assign_class(L, class_name, -1);
  return 1;
}

const luaL_Reg kWidgetMethods[] = {
    {"poke", widget_poke},
    {"any", widget_any},
    {"__tostring", describe_object},
    {nullptr, nullptr},
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    define_class(L, "widget{open}", kWidgetMethods);
    define_class(L, "widget{shut}", kWidgetMethods);
    join_group(L, "widget{open}", "widget{any}");
    join_group(L, "widget{shut}", "widget{any}");
    lua_register(L, "new", widget_new);
    lua_register(L, "long_group", widget_long_group);
    lua_register(L, "flag", widget_flag);
  }
  LuaState L;
};

TEST_F(Registry, ClassFieldAndMetamethodsLiveWhereTheyBelong) {
  // Plain methods are reached by indexing the object, while names such as __tostring stay in the
  // metatable alone. Group membership is a true flag in that metatable.
  EXPECT_EQ("", L.run("w = new('widget{open}')\n"
                      "assert(w.class == 'widget{open}')\n"
                      "assert(w.__tostring == nil and getmetatable(w).__tostring)\n"
                      "assert(getmetatable(w)['widget{any}'] == true)\n"
                      "assert(w:poke() == 'poked' and w:any() == 'any')"));
  EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Registry, TostringShowsClassAndAddress) {
  EXPECT_EQ("", L.run("w = new('widget{open}')\n"
                      "local s = tostring(w)\n"
                      "assert(s:match('^widget{open}: 0x%x+$'), s)"));
  // Calling the metamethod directly on a plain table gets past Lua's own dispatch and reaches the
  // check inside describe_object.
  EXPECT_EQ("", L.run("local m = getmetatable(new('widget{open}')).__tostring\n"
                      "local ok, e = pcall(m, {})\n"
                      "assert(e == \"invalid object passed to 'auxiliar:__tostring'\", e)"));
}

TEST_F(Registry, WrongClassNamesTheRequiredClass) {
  const std::string e = L.run("local w = new('widget{shut}')\nw:poke()");
  EXPECT_NE(std::string::npos, e.find("widget{open} expected, got userdata")) << e;
}

TEST_F(Registry, WrongGroupIsAnArgumentError) {
  // The dot call makes io.stdout argument 1: it is a userdata with a metatable of its own, but not
  // a member of the group.
  const std::string e = L.run("local w = new('widget{shut}')\nw.any(io.stdout)");
  EXPECT_NE(std::string::npos, e.find("bad argument #1 to 'any' (widget{any} expected)")) << e;
  // The message keeps the first 35 characters of the group name, so it ends in "tha".
  const std::string cut = L.run("long_group(1)");
  EXPECT_NE(std::string::npos, cut.find("(a-group-name-that-is-far-longer-tha expected)")) << cut;
}

// Neither a number nor a table without a metatable may raise, and the final stack check shows that
// a failed probe leaves nothing behind.
TEST_F(Registry, ProbeGroupNeverRaises) {
  lua_pushnumber(L, 3);
  EXPECT_EQ(nullptr, probe_group(L, "widget{any}", -1));
  lua_newtable(L);
  EXPECT_EQ(nullptr, probe_group(L, "widget{any}", -1));
  lua_pop(L, 2);
  EXPECT_EQ(0, lua_gettop(L));
}

// The global w keeps the object alive across the redefinition. Its new method is widget_any, which
// requires the group, so the test also shows that membership survives without a second join_group.
TEST_F(Registry, RedefiningAClassReplacesMethodsOfLiveObjects) {
  EXPECT_EQ("", L.run("w = new('widget{open}')"));
  const luaL_Reg other[] = {{"other", widget_any}, {nullptr, nullptr}};
  define_class(L, "widget{open}", other);
  EXPECT_EQ("", L.run("assert(w.poke == nil and w:other() == 'any')"));
}

TEST_F(Registry, BooleanRequired) {
  EXPECT_EQ("", L.run("assert(flag(false) == false and flag(true) == true)"));
  // 1 counts as true in Lua, yet require_boolean must reject it instead of converting.
  const std::string e = L.run("flag(1)");
  EXPECT_NE(std::string::npos, e.find("boolean expected, got number")) << e;
}

}  // namespace
