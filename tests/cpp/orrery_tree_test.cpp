/*
 * Checks the Lua tables behind the tree's types from C++: the key-to-type table, the shared nodes
 * of the basic types, and the tables registered as a module's fields. Each test opens its own
 * LuaState and addresses values by stack position, so fields read along the way are popped or the
 * stack is cut back with lua_settop before the next index is used.
 */
#include <gtest/gtest.h>

#include "lua_state.hpp"
#include "tree.hpp"

namespace {

using orrery::Kind;

// The Lua value at the top as a string, popped.
std::string pop_string(lua_State* L) {
  // The text is copied before the pop, since Lua may collect the string once it is off the stack;
  // a nil or a table gives the marker, so the comparison fails rather than reading a null pointer.
  std::string s = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<not a string>";
  lua_pop(L, 1);
  return s;
}

TEST(Tree, TypeIdTableMapsEveryKey) {
  LuaState L;
  orrery::push_typeid_table(L);
  size_t count = 0;
  // Only the value is popped after each step, because lua_next needs the key to find the next
  // pair; at the end the table is on top again.
  for (lua_pushnil(L); lua_next(L, -2); lua_pop(L, 1)) ++count;
  EXPECT_EQ(orrery::kKindCount, count);
  const std::pair<const char*, const char*> samples[] = {
      {"EXCEPTION", "except"}, {"OBJECT", "Object"},      {"VALUEBASE", "valuebase"},
      {"ULLONG", "ulonglong"}, {"LDOUBLE", "longdouble"}, {"TYPECODE", "TypeCode"},
  };
  for (const auto& [key, type] : samples) {
    lua_getfield(L, -1, key);
    EXPECT_EQ(type, pop_string(L)) << key;
  }
}

TEST(Tree, BasicTypeNodesAreSharedAndReplaceable) {
  LuaState L;
  orrery::push_basic_type(L, Kind::LONG);
  orrery::push_basic_type(L, Kind::LONG);
  // Raw equality of tables is identity, so two separate nodes with the same contents would fail
  // here.
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_getfield(L, -1, "_type");
  EXPECT_EQ("long", pop_string(L));
  lua_settop(L, 0);

  orrery::push_basic_type(L, Kind::OBJECT);
  lua_getfield(L, -1, "repID");
  EXPECT_EQ(orrery::kObjectRepId, pop_string(L));
  orrery::push_basic_type(L, Kind::MODULE);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);

  // A callback's replacement in the table is what later uses get.
  orrery::push_basictype_table(L);
  lua_newtable(L);
  // lua_setfield pops this copy, which keeps the new table at index 2 to compare with the node
  // pushed next.
  lua_pushvalue(L, -1);
  lua_setfield(L, 1, "STRING");
  orrery::push_basic_type(L, Kind::STRING);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_settop(L, 0);

  size_t basic = 0;
  orrery::push_basictype_table(L);
  for (lua_pushnil(L); lua_next(L, -2); lua_pop(L, 1)) ++basic;
  EXPECT_EQ(21u, basic);  // with int8 and uint8, which only the IDL 4 mode names
}

TEST(Tree, ModuleFieldsHoldTheStateTables) {
  LuaState L;
  lua_newtable(L);
  orrery::register_tree_tables(L, -1);
  lua_getfield(L, 1, "TAB_IMPLICITTYPE");
  lua_getfield(L, -1, "TYPECODE");
  lua_getfield(L, -1, "repID");
  EXPECT_EQ(orrery::kTypeCodeRepId, pop_string(L));
  lua_getfield(L, -1, "_type");
  EXPECT_EQ("TypeCode", pop_string(L));
  lua_settop(L, 1);
  lua_getfield(L, 1, "TAB_BASICTYPE");
  orrery::push_basictype_table(L);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
}

}  // namespace
