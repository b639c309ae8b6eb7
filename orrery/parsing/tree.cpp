/*
 * Holds the table of declaration kinds and builds from it the Lua tables that map kind keys to
 * type names and shared nodes. Each Lua table is made on first request and then kept in the
 * registry, so later parses in the same state get the same table, with whatever entries have been
 * replaced in it. register_tree_tables() hands these same tables out under their public names.
 */
#include "tree.hpp"

#include "tree_fields.hpp"

namespace orrery {

// kind_info() indexes this by the enum's value, so rows must stay in the order of Kind; a row out
// of place gives kinds each other's names.
const KindInfo kKinds[kKindCount] = {
    {"CONST", "const", false},
    {"NATIVE", "native", true},
    {"CHAR", "char", true},
    {"BOOLEAN", "boolean", true},
    {"OCTET", "octet", true},
    {"ANY", "any", true},
    {"OBJECT", "Object", true},
    {"VALUEBASE", "valuebase", true},
    {"STRUCT", "struct", false},
    {"FLOAT", "float", true},
    {"SHORT", "short", true},
    {"DOUBLE", "double", true},
    {"USHORT", "ushort", true},
    {"ULLONG", "ulonglong", true},
    {"ULONG", "ulong", true},
    {"LLONG", "longlong", true},
    {"LDOUBLE", "longdouble", true},
    {"LONG", "long", true},
    {"STRING", "string", true},
    {"EXCEPTION", "except", false},
    {"INTERFACE", "interface", false},
    {"VOID", "void", true},
    {"OPERATION", "operation", false},
    {"TYPEDEF", "typedef", false},
    {"ENUM", "enum", false},
    {"SEQUENCE", "sequence", false},
    {"ATTRIBUTE", "attribute", false},
    {"MODULE", "module", false},
    {"UNION", "union", false},
    {"TYPECODE", "TypeCode", false},
    {"COMPONENT", "component", false},
    {"HOME", "home", false},
    {"FACTORY", "factory", false},
    {"FINDER", "finder", false},
    {"VALUEBOX", "valuebox", false},
    {"VALUETYPE", "valuetype", false},
    {"EVENTTYPE", "eventtype", false},
    {"FIXED", "fixed", true},
    {"INT8", "int8", true},
    {"UINT8", "uint8", true},
    {"MAP", "map", false},
    {"BITSET", "bitset", false},
    {"BITMASK", "bitmask", false},
};

namespace {

// Registry keys: the addresses of these.
char kTypeIdKey;
// Only the addresses matter: they are unique in the process, so they can't clash with other
// registry keys.
char kBasicTypeKey;
char kImplicitTypeKey;

void* key(char& k) { return &k; }

// Pushes the table under `k`, building it with `build` the first time.
void push_cached(lua_State* L, char& k, void (*build)(lua_State*)) {
  // Leaves exactly one value on the stack either way. `build` must push just its table; the pushed
  // copy is what lua_rawset consumes, and the original stays for the caller.
  lua_pushlightuserdata(L, key(k));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  build(L);
  lua_pushlightuserdata(L, key(k));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void build_typeid(lua_State* L) {
  lua_createtable(L, 0, static_cast<int>(kKindCount));
  for (const KindInfo& kind : kKinds) {
    lua_pushstring(L, kind.type_name);
    lua_setfield(L, -2, kind.key);
  }
}

void build_basictype(lua_State* L) {
  lua_createtable(L, 0, 20);
  for (const KindInfo& kind : kKinds) {
    if (!kind.basic) continue;
    lua_createtable(L, 0, 2);
    lua_pushstring(L, kind.type_name);
    lua_setfield(L, -2, field::kNodeType);
    // `kind` refers into kKinds itself, so comparing addresses finds the row.
    if (&kind == &kind_info(Kind::OBJECT)) {
      lua_pushstring(L, kObjectRepId);
      lua_setfield(L, -2, field::kRepId);
    }
    // The finished node is on top and the outer table below it, so this stores the node and pops
    // it.
    lua_setfield(L, -2, kind.key);
  }
}

void build_implicittype(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_createtable(L, 0, 2);
  lua_pushstring(L, type_name(Kind::TYPECODE));
  lua_setfield(L, -2, field::kNodeType);
  lua_pushstring(L, kTypeCodeRepId);
  lua_setfield(L, -2, field::kRepId);
  // Two tables are on the stack here; this puts the node into the outer one, which stays as the
  // result.
  lua_setfield(L, -2, type_key(Kind::TYPECODE));
}

}  // namespace

void push_typeid_table(lua_State* L) { push_cached(L, kTypeIdKey, build_typeid); }
void push_basictype_table(lua_State* L) { push_cached(L, kBasicTypeKey, build_basictype); }
void push_implicittype_table(lua_State* L) { push_cached(L, kImplicitTypeKey, build_implicittype); }

void push_basic_type(lua_State* L, Kind kind) {
  push_basictype_table(L);
  if (kind_info(kind).basic)
    lua_getfield(L, -1, type_key(kind));
  else
    lua_pushnil(L);
  // Drops the table from under the node or nil, leaving one value.
  lua_remove(L, -2);
}

void register_tree_tables(lua_State* L, int index) {
  // The pushes below would shift a relative index, so it is made absolute: with 5 values on the
  // stack, -1 becomes 5. Pseudo-indices, at or below LUA_REGISTRYINDEX, don't depend on the top
  // and stay as they are.
  index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
  push_typeid_table(L);
  lua_setfield(L, index, "TAB_TYPEID");
  push_basictype_table(L);
  lua_setfield(L, index, "TAB_BASICTYPE");
  push_implicittype_table(L);
  lua_setfield(L, index, "TAB_IMPLICITTYPE");
}

}  // namespace orrery
