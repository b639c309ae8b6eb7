// Kinds of the declaration tree. Every node carries its kind in `_type`, a string from
// TAB_TYPEID. Basic types are one shared node each per Lua state (TAB_BASICTYPE), so every use
// of `long` in every parse is the same table; callbacks may replace those nodes for good.
// TAB_IMPLICITTYPE holds the node that becomes the implicit declaration CORBA::TypeCode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lua_compat.hpp"

namespace orrery {

// The keys of TAB_TYPEID, in the order of kKinds below.
enum class Kind : uint8_t {
  CONST,
  NATIVE,
  CHAR,
  BOOLEAN,
  OCTET,
  ANY,
  OBJECT,
  VALUEBASE,
  STRUCT,
  FLOAT,
  SHORT,
  DOUBLE,
  USHORT,
  ULLONG,
  ULONG,
  LLONG,
  LDOUBLE,
  LONG,
  STRING,
  EXCEPTION,
  INTERFACE,
  VOID,
  OPERATION,
  TYPEDEF,
  ENUM,
  SEQUENCE,
  ATTRIBUTE,
  MODULE,
  UNION,
  TYPECODE,
  COMPONENT,
  HOME,
  FACTORY,
  FINDER,
  VALUEBOX,
  VALUETYPE,
  EVENTTYPE,
  FIXED,
  // IDL 4 (only its mode makes them): the 8-bit integers, maps, bitsets and bitmasks.
  INT8,
  UINT8,
  MAP,
  BITSET,
  BITMASK,
};
constexpr size_t kKindCount = static_cast<size_t>(Kind::BITMASK) + 1;

struct KindInfo {
  const char* key;        // "INTERFACE"
  const char* type_name;  // "interface": the node's `_type`
  bool basic;             // has a shared node in TAB_BASICTYPE
};
extern const KindInfo kKinds[kKindCount];

inline const KindInfo& kind_info(Kind kind) { return kKinds[static_cast<size_t>(kind)]; }
inline const char* type_name(Kind kind) { return kind_info(kind).type_name; }
inline const char* type_key(Kind kind) { return kind_info(kind).key; }

// `_type` of nodes that have no TAB_TYPEID key.
constexpr const char* kArrayType = "array";

// Repository ids the CORBA standard assigns.
constexpr const char* kObjectRepId = "IDL:omg.org/CORBA/Object:1.0";
constexpr const char* kTypeCodeRepId = "IDL:omg.org/CORBA/TypeCode:1.0";

// Push the state's tables (created on first use, kept in the registry for the state's life).
// TAB_TYPEID maps key to `_type`; TAB_BASICTYPE maps the keys of the basic kinds to their
// shared nodes; TAB_IMPLICITTYPE maps TYPECODE to its node. The parser replaces entries of the
// last two in place, so readers must look the node up at each use (push_basic_type does).
void push_typeid_table(lua_State* L);
void push_basictype_table(lua_State* L);
void push_implicittype_table(lua_State* L);

// Pushes the node TAB_BASICTYPE currently holds for a basic kind (nil for a non-basic kind).
void push_basic_type(lua_State* L, Kind kind);

// Sets the fields TAB_TYPEID, TAB_BASICTYPE and TAB_IMPLICITTYPE of the table at `index`.
void register_tree_tables(lua_State* L, int index);

}  // namespace orrery
